/*
 * Places calls on the session layer and turns what its callbacks report into one CallOutcome per
 * call. CallTogether points gCalls at its own recorders, posts each call, then yields the baton so
 * that the engine can run; OnSessionEvent and OnProgress fill the recorders until each session is
 * reported removed. Start comes first: it registers both callbacks and makes the folder from which
 * StartPeer takes the caller's certificate. The functions at the end count what the process holds,
 * so that a test can compare before and after a call.
 */
#include "caller_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "contacts/contact_store.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "runtime/text_encodings.h"
#include "security/root_cas.h"
#include "security/security_module.h"
#include "session/csm.h"
#include "session/session_object.h"

namespace peertest {

namespace {

std::string gFolder;
int gContactNumber = 0;

// One call under way: its session (known from its "created" event on) and
// what its session events record.
struct Recorder {
    const CallOptions* options = nullptr;
    CallOutcome* outcome = nullptr;
    SessionObject* session = nullptr;
    // Set by the removal event; CallTogether waits for it and deletes the session only once it is
    // set.
    bool removed = false;
    // Set by CallTogether when it hangs up, so that a call is disconnected at most once.
    bool disconnected = false;
};
// Points at a local vector of CallTogether and is null outside it, so the callbacks test it first
// and only one CallTogether can run at a time.
std::vector<Recorder>* gCalls = nullptr;
// The call being posted: its session's "created" event comes within the post.
Recorder* gPosting = nullptr;
// Removed sessions of calls placed outside Call and CallTogether, deleted by
// Stop (as the assistant deletes what it is told was removed).
std::vector<SessionObject*> gLoose;

// The first byte holds the length: the bytes 2, 'O', 'K' give "OK".
std::string Text(ConstStringPtr text)
{
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

// Repeated states are stored once, so 1, 1, 8 is kept as 1, 8, while a state that comes back later
// is added again. The plain fields are overwritten on each event and end up with the last values
// seen.
void Record(OpenComm* connection, CallOutcome& out)
{
    const int32_t state = connection->GetState();
    if (out.states.empty() || out.states.back() != state) out.states.push_back(state);
    if (auto* csm = dynamic_cast<CSM*>(connection)) {
        const int32_t cc = csm->GetCallControlState();
        if (out.callControlStates.empty() || out.callControlStates.back() != cc) out.callControlStates.push_back(cc);
        // Reason and error text are taken only in the idle state; a call never seen idle keeps
        // reason 0 and an empty text.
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

// The connection arrives as the integer value of its pointer, and is matched against the
// connection each recorded session has at that moment.
void OnProgress(int32_t kind, int32_t code, const char*, const ProgressInfo*, uint64_t connection)
{
    for (size_t i = 0; gCalls && i < gCalls->size(); ++i) {
        Recorder& call = (*gCalls)[i];
        if (call.session && reinterpret_cast<uint64_t>(call.session->GetOpenComm()) == connection)
            call.outcome->progress.emplace_back(kind, code);
    }
}

int32_t OnSessionEvent(int32_t event, SessionObject* session, uint32_t)
{
    // Only the first session created during a post is taken; a later one does not replace it.
    if (event == 0 && gPosting && !gPosting->session) gPosting->session = session;
    bool recorded = false;
    for (size_t i = 0; gCalls && i < gCalls->size(); ++i) {
        Recorder& call = (*gCalls)[i];
        if (call.session != session) continue;
        recorded = true;
        if (event == 2 && session->GetOpenComm()) Record(session->GetOpenComm(), *call.outcome);
        // The state is read here, but the session is not deleted yet: CallTogether still goes
        // through its recorders and deletes after its loop.
        if (event == 1) {
            call.outcome->lastSessionState = session->GetState();
            call.removed = true;
        }
    }
    if (event == 1 && !recorded && session) gLoose.push_back(session);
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
    // mkdtemp writes the final name into this array, so it can't be a constant string.
    char pattern[] = "/tmp/vdcaller-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "no folder";
    gFolder = pattern;
    // Replaces any folder the test put in the options. It exists even if the ground floor then
    // fails to start, and Stop is what removes it.
    options.folder = gFolder;
    const std::string failed = StartGroundFloor(options);
    kq_session_set_event_callback(&OnSessionEvent);
    kq_session_set_progress_callback(&OnProgress);
    return failed;
}

void CallerEngine::Stop()
{
    // Comes before the deletion loop, so that sessions reported removed during the shutdown still
    // join gLoose and are deleted below.
    StopGroundFloor();
    for (SessionObject* session : gLoose)
        kq_session_delete(session);
    gLoose.clear();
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

// The time is checked between yields, so the last yield may run past it; a time of zero does not
// yield at all.
void CallerEngine::Run(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end)
        CooperativeThread::YieldToAnyThread(5);
}

CallOutcome CallerEngine::Call(const CallOptions& options)
{
    return CallTogether({options}).front();
}

std::vector<CallOutcome> CallerEngine::CallTogether(const std::vector<CallOptions>& calls)
{
    // Both vectors get their full size now and must not grow later: the recorders, gPosting and
    // gCalls keep pointers into them.
    std::vector<CallOutcome> outcomes(calls.size());
    std::vector<Recorder> records(calls.size());
    gCalls = &records;
    auto timeout = std::chrono::milliseconds(0);
    for (size_t i = 0; i < calls.size(); ++i) {
        const CallOptions& options = calls[i];
        CallOutcome& outcome = outcomes[i];
        // The longest timeout counts for all calls: with 10 s and 30 s, both may take 30 s.
        timeout = std::max(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
        records[i].options = &options;
        records[i].outcome = &outcome;
        // The server's temporary contact, as a browser request makes it.
        std::string failed;
        // The counter is never reset, so each new temporary contact of the program gets its own
        // name.
        const uint32_t contact = options.contact != 0
                                     ? options.contact
                                     : AddContact("Temp-" + std::to_string(++gContactNumber), "CFS", 0, false, failed);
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
        // Direction 1 goes with a destination folder, 2 without one, so a call with neither
        // uploads nor downloads also has 2.
        task.direction = options.destPath.empty() ? 2 : 1;
        (void)UTF8ToUTF16(options.destPath, task.destPath);
        for (const auto& [id, folder] : options.downloads) {
            DownloadItem item{static_cast<int32_t>(id), {}};
            std::string path = folder;
            // Folder levels are separated by ':' in the task, so "a/b" becomes "a:b".
            std::replace(path.begin(), path.end(), '/', ':');
            (void)UTF8ToUTF16(path, item.path);
            task.downloadItems.push_back(std::move(item));
        }
        Str255 method = {};
        // The length must fit in one byte, so a longer name is cut at 255; "TCP/IP" gives 6
        // followed by its six characters.
        method[0] = static_cast<unsigned char>(std::min<size_t>(options.method.size(), 255));
        std::memcpy(method + 1, options.method.data(), method[0]);

        gPosting = &records[i];
        outcomes[i].postResult = kq_session_post_call(method, options.address.c_str(), task);
        gPosting = nullptr;
    }

    // Counted from the last post, so time spent posting does not shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto allRemoved = [&] {
        return std::all_of(records.begin(), records.end(), [](const Recorder& r) { return r.removed; });
    };
    bool late = false;
    // Runs in two stages. Past the deadline the failure is reported once and the calls still open
    // are cancelled; their removals then have 40 s more to arrive. With a 60 s timeout the loop
    // gives up after 100 s, leaving those calls with ended false.
    while (!allRemoved()) {
        if (std::chrono::steady_clock::now() > deadline) {
            if (!late) ADD_FAILURE() << "a call did not end in time";
            late = true;
            if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(40)) break;
        }
        for (Recorder& call : records) {
            if (call.removed || call.disconnected || !call.session) continue;
            if (late) {
                (void)call.session->Disconnect(kSessionCancelledReason, true);
                call.disconnected = true;
                continue;
            }
            OpenComm* connection = call.session->GetOpenComm();
            // Repeated on each step because the connection may not exist yet on the first; it has
            // to be set before the call is hung up below.
            if (connection && call.options->keepContact) connection->SetDeleteTempClient(0);
            auto* csm = dynamic_cast<CSM*>(connection);
            if (!csm) continue;
            const CallOptions& options = *call.options;
            // A given endWhen replaces the default test entirely; if it never answers true, the
            // call lasts until it ends otherwise or the deadline passes.
            if (options.endWhen ? options.endWhen(*csm) : csm->GetState() == kOCStateTransferring) {
                (void)call.session->Disconnect(options.endReason, true);
                call.disconnected = true;
            }
        }
        CooperativeThread::YieldToAnyThread(5);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        outcomes[i].ended = records[i].removed;
        // A session not reported removed is left alone, since the engine may still be using it.
        if (records[i].removed && records[i].session) kq_session_delete(records[i].session);
        char text[256] = {};
        request_module_error_string(outcomes[i].reason, text);
        outcomes[i].reasonText = text;
    }
    // The recorders die on return; from here on a removed session goes to gLoose instead.
    gCalls = nullptr;
    return outcomes;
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
    // Port 0 skips the import, and the peer is still returned for the test to check.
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

// Each count is compared by itself: one thread more is not made up for by one descriptor fewer.
bool AtMost(const Holdings& now, const Holdings& before)
{
    return now.threads <= before.threads && now.descriptors <= before.descriptors && now.sessions <= before.sessions &&
           now.connections <= before.connections;
}

Holdings SettleToAtMost(const Holdings& before, const std::vector<int>& peerPipes)
{
    // The step refreshes this variable and the condition reads it, so the last count is returned
    // even if it is still above `before`.
    Holdings now = Held(peerPipes);
    (void)testlimits::RepeatUntil([&] { return AtMost(now, before); },
                                  [&] {
                                      CallerEngine::Run(std::chrono::milliseconds(10));
                                      now = Held(peerPipes);
                                  });
    return now;
}

Holdings SteadyHoldings(const std::vector<int>& peerPipes)
{
    // Still for 1.5 s: longer than a round of UDT's own clean-up (once a
    // second), which ends a closed socket's multiplexer (two threads and a
    // UDP socket) some time after an earlier call over UDT.
    Holdings before = Held(peerPipes);
    // Thirty equal counts in a row, 50 ms apart, make the 1.5 s, and any change starts again from
    // 0. After 200 rounds, about 10 s, the last count is returned even if it has not settled.
    for (int still = 0, round = 0; still < 30 && round < 200; ++round) {
        CallerEngine::Run(std::chrono::milliseconds(50));
        const Holdings now = Held(peerPipes);
        still = now == before ? still + 1 : 0;
        before = now;
    }
    return before;
}

}  // namespace peertest
