#include "caller_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "contacts/contact_store.h"
#include "runtime/text_encodings.h"
#include "security/root_cas.h"
#include "security/security_module.h"

#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "session/csm.h"
#include "session/session_object.h"

namespace peertest {

namespace {

std::string gFolder;
int gContactNumber = 0;

// What the session events of the call under way record.
struct Recorder {
    SessionObject* session = nullptr;
    CallOutcome* outcome = nullptr;
    bool removed = false;
};
Recorder gRecorder;

std::string Text(ConstStringPtr text)
{
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

void Record(OpenComm* connection)
{
    CallOutcome& out = *gRecorder.outcome;
    const int32_t state = connection->GetState();
    if (out.states.empty() || out.states.back() != state) out.states.push_back(state);
    if (auto* csm = dynamic_cast<CSM*>(connection)) {
        const int32_t cc = csm->GetCallControlState();
        if (out.callControlStates.empty() || out.callControlStates.back() != cc) out.callControlStates.push_back(cc);
        if (state == kOCStateIdle) {
            out.reason = csm->GetLastCMStateChangeReason();
            Str255 text = {};
            csm->GetErrorText(text);
            out.errorText = Text(text);
        }
    }
    Str255 method = {};
    connection->GetMethodName(method);
    out.method = Text(method);
    out.connectedClient = connection->mConnectedClient;
    out.secure = connection->mSecure != 0;
    out.peerName = connection->mPeerName;
}

void OnProgress(int32_t kind, int32_t code, const char*, const ProgressInfo*, uint64_t connection)
{
    if (!gRecorder.outcome || !gRecorder.session) return;
    if (reinterpret_cast<uint64_t>(gRecorder.session->GetOpenComm()) != connection) return;
    gRecorder.outcome->progress.emplace_back(kind, code);
}

int32_t OnSessionEvent(int32_t event, SessionObject* session, uint32_t)
{
    if (!gRecorder.outcome) return 0;
    if (gRecorder.session == nullptr && event == 0) gRecorder.session = session;
    if (session != gRecorder.session) return 0;
    if (event == 2 && session->GetOpenComm()) Record(session->GetOpenComm());
    if (event == 1) {
        gRecorder.outcome->lastSessionState = session->GetState();
        gRecorder.removed = true;
    }
    return 0;
}

}  // namespace

bool CallOutcome::reachedTransfer() const
{
    return std::find(states.begin(), states.end(), kOCStateTransferring) != states.end();
}

size_t CallOutcome::ProgressCount(int32_t kind, int32_t code) const
{
    return static_cast<size_t>(std::count(progress.begin(), progress.end(), std::make_pair(kind, code)));
}

std::string LoopbackAddress(const std::string& method, uint16_t port, const std::string& identity)
{
    const std::string transport = "127.0.0.1#" + std::to_string(port);
    if (method == "TCP/IP Secure") return identity + "\n4\n0\n\x07" + transport;
    return transport;
}

std::string CallerEngine::Start(GroundFloorOptions options)
{
    char pattern[] = "/tmp/vdcaller-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "no folder";
    gFolder = pattern;
    options.folder = gFolder;
    const std::string failed = StartGroundFloor(options);
    kq_session_set_event_callback(&OnSessionEvent);
    kq_session_set_progress_callback(&OnProgress);
    return failed;
}

void CallerEngine::Stop()
{
    StopGroundFloor();
    std::error_code ignored;
    if (!gFolder.empty()) std::filesystem::remove_all(gFolder, ignored);
    gFolder.clear();
}

const std::string& CallerEngine::Folder()
{
    return gFolder;
}

void CallerEngine::ForgetContact(uint32_t contact)
{
    EXPECT_EQ(DB_Client_Delete(contact, 1, 0), 0u);
}

void CallerEngine::Run(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end)
        CooperativeThread::YieldToAnyThread(5);
}

CallOutcome CallerEngine::Call(const CallOptions& options)
{
    CallOutcome outcome;
    // The server's temporary contact, as a browser request makes it.
    std::string failed;
    const uint32_t contact = AddContact("Temp-" + std::to_string(++gContactNumber), "CFS", 0, false, failed);
    EXPECT_NE(contact, 0u) << failed;
    outcome.serverContact = contact;
    for (const auto& [path, relPath] : options.uploads) {
        const uint32_t id = QueueFile(contact, path, relPath, failed);
        EXPECT_NE(id, 0u) << failed;
        outcome.queued.push_back(id);
    }

    TransferTask task;
    task.contactId = static_cast<int32_t>(contact);
    task.who = options.token;
    task.sendFlags = 128;
    task.direction = options.destPath.empty() ? 2 : 1;
    (void)UTF8ToUTF16(options.destPath, task.destPath);
    for (const auto& [id, folder] : options.downloads) {
        DownloadItem item{static_cast<int32_t>(id), {}};
        std::string path = folder;
        std::replace(path.begin(), path.end(), '/', ':');
        (void)UTF8ToUTF16(path, item.path);
        task.downloadItems.push_back(std::move(item));
    }
    Str255 method = {};
    method[0] = static_cast<unsigned char>(std::min<size_t>(options.method.size(), 255));
    std::memcpy(method + 1, options.method.data(), method[0]);

    gRecorder = Recorder{nullptr, &outcome, false};
    outcome.postResult = kq_session_post_call(method, options.address.c_str(), task);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool disconnected = false;
    while (!gRecorder.removed) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the call did not end in time";
            if (gRecorder.session && !disconnected) (void)gRecorder.session->Disconnect(kSessionCancelledReason, true);
            disconnected = true;
            if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(40)) break;
        }
        OpenComm* connection = gRecorder.session ? gRecorder.session->GetOpenComm() : nullptr;
        auto* csm = dynamic_cast<CSM*>(connection);
        if (connection && options.keepContact) connection->SetDeleteTempClient(0);
        if (!disconnected && csm) {
            const bool end = options.endWhen ? options.endWhen(*csm) : csm->GetState() == kOCStateTransferring;
            if (end) {
                (void)gRecorder.session->Disconnect(options.endReason, true);
                disconnected = true;
            }
        }
        CooperativeThread::YieldToAnyThread(5);
    }
    outcome.ended = gRecorder.removed;
    if (gRecorder.removed && gRecorder.session) kq_session_delete(gRecorder.session);
    gRecorder = Recorder{};
    char text[256] = {};
    request_module_error_string(outcome.reason, text);
    outcome.reasonText = text;
    return outcome;
}

std::unique_ptr<PeerProcess> StartPeer(const std::string& method, std::vector<std::string> extra)
{
    std::vector<std::string> args = {"--method", method, "--token", kServerToken, "--caller", kCallerToken};
    if (method == "TCP/IP Secure") {
        args.push_back("--trust");
        args.push_back(CallerEngine::Folder() + "/data/Security/vdcert.pem");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<PeerProcess>(args);
    if (peer->Port() != 0 && method == "TCP/IP Secure") {
        EXPECT_EQ(kq_authen_import_root_ca_cert(UTF16FromUTF8(peer->DataDir() + "/Security/vdcert.pem")), 0u);
    }
    return peer;
}

namespace {

// The entries of a /proc folder whose names are not in `leftOut`.
size_t Entries(const char* folder, const std::vector<int>& leftOut = {})
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const int number = std::atoi(entry.path().filename().c_str());
        if (std::find(leftOut.begin(), leftOut.end(), number) == leftOut.end()) ++count;
    }
    return count;
}

}  // namespace

Holdings Held(const std::vector<int>& peerPipes)
{
    return {Entries("/proc/self/task"), Entries("/proc/self/fd", peerPipes), kq_session_count(),
            OpenComm::OpenConnections().size()};
}

std::string Describe(const Holdings& h)
{
    return std::to_string(h.threads) + " threads, " + std::to_string(h.descriptors) + " descriptors, " +
           std::to_string(h.sessions) + " sessions, " + std::to_string(h.connections) + " connections";
}

Holdings SettleTo(const Holdings& before, const std::vector<int>& peerPipes)
{
    Holdings now = Held(peerPipes);
    for (int i = 0; i < 200 && !(now == before); ++i) {
        CallerEngine::Run(std::chrono::milliseconds(10));
        now = Held(peerPipes);
    }
    return now;
}

bool AtMost(const Holdings& now, const Holdings& before)
{
    return now.threads <= before.threads && now.descriptors <= before.descriptors && now.sessions <= before.sessions &&
           now.connections <= before.connections;
}

Holdings SettleToAtMost(const Holdings& before, const std::vector<int>& peerPipes)
{
    Holdings now = Held(peerPipes);
    for (int i = 0; i < 200 && !AtMost(now, before); ++i) {
        CallerEngine::Run(std::chrono::milliseconds(10));
        now = Held(peerPipes);
    }
    return now;
}

Holdings SteadyHoldings(const std::vector<int>& peerPipes)
{
    Holdings before = Held(peerPipes);
    for (int still = 0, round = 0; still < 6 && round < 100; ++round) {
        CallerEngine::Run(std::chrono::milliseconds(50));
        const Holdings now = Held(peerPipes);
        still = now == before ? still + 1 : 0;
        before = now;
    }
    return before;
}

}  // namespace peertest
