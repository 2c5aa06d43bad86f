// vd_test_peer: a listening engine for the end-to-end tests.
//
//   vd_test_peer --folder DIR --method "TCP/IP" --token J_7_9 --caller J_1001_5
//                [--rights CFS] [--contact normal|deleted|none]
//                [--cert PEM --key PEM] [--trust PEM]... [--receive DIR]
//                [--program-config DIR] [--record-wait MS] [--linger MS] [--port N]
//
// It keeps everything below DIR (data, configuration and runtime folders),
// starts the engine's ground floor the way the assistant does (logs, registry
// keys, file layer, preferences, the connection libraries and the TLS tool,
// support files, database, security set-up), adds a contact for the caller
// whose authentication id answers the caller's token, and listens with the
// given method on 127.0.0.1 on a port of the system's choice (--port: on
// that one).
//
// Serving: the files queued for the caller's contact (OFFER) are sent on
// every call, and, with --receive and the right 'R' among the caller's
// rights, the caller's uploads are received into DIR. --program-config names
// the folder that stands in for the program's own: its debugLog.cfg and
// Assistant.cfg are read as the assistant reads them at start.
// --record-wait shortens how long received files wait for a busy database
// to be recorded (the engine's own bound otherwise).
// --linger makes each call that ended hold its session MS milliseconds more
// before it goes (as a server busy with the end of a call does), the listen
// serving new calls meanwhile.
//
// Standard output, one line each (the test reads them):
//   "READY"                 the ground floor is up
//   "PORT <n>"              listening on 127.0.0.1:<n>
//   "CONTACT <id>"          the caller's contact id (0 with --contact none)
//   "STATE <n>"             an incoming connection's state changed to n
//   "CLOSED <reason>"       it went back to idle (reason in hex, 0x00000000: in order)
//   "END <name>"            its session was removed
//   "PROGRESS <kind> <code>" a progress event of the transfer (kinds 0 sending,
//                           1 receiving; codes as OpenComm::UpdateProgress)
//   "FAILED <text>"         the start failed; the program ends with status 1
//   "FAILED listen: <text>" the listen failed (its port taken, say), at the
//                           start or when it listened anew after a call; the
//                           program ends with status 1
//
// Standard input takes commands, one a line:
//   "LISTEN <cert> <key>"      ends the listen, presents that certificate (key
//                              not encrypted) and listens anew on a new port
//                              (with --port: on that one again; a new "PORT"
//                              line follows);
//   "CALLER <contact> <rights>" replaces the caller's contact (normal,
//                              deleted or none; a "CONTACT" line follows);
//   "OFFER <relpath> <path>"   queues the file at <path> (the rest of the
//                              line) for the caller's contact, with <relpath>
//                              as its folder ("." for none); status 100,
//                              "OFFERED <id>" follows; sent on the next call;
//   "HOSTILE <case> <outside>" from the next call on, the transfer unit is a
//                              sender that breaks the rules of <case>
//                              (program/hostile_sender.h; "off" for the
//                              engine's own; <outside> is a folder whose
//                              absolute path it names); "HOSTILE <case>"
//                              follows, then its "HOSTILE-..." lines;
//   "GAP"                      "GAP <ms>" follows: the longest time the
//                              program's main loop, one of the engine's
//                              cooperative threads, waited for its turn since
//                              the last GAP (0 for the first, which starts
//                              the count), less what the program's threads
//                              waited meanwhile for a processor: how long the
//                              engine held the loop up, whatever the load of
//                              the machine.
//   "HOLD <name>"              once a file of that name (the rest of the
//                              line) is being received or sent and a block
//                              of it has come or gone, the engine stops where it is (it
//                              reads nothing more from its callers) until a
//                              "GO" line comes: "HOLD <name>" follows at
//                              once, "HELD" when it stops. A file being sent
//                              stops once what the transfer handed its
//                              connection until then (the file's
//                              announcement, its first block) is in the
//                              transport, which writes it to the socket on
//                              a thread of its own: the caller receives it
//                              while the engine stands still.
//   "CUT"                      shuts down, both ways, every connection the
//                              listen took, as a network that drops them
//                              (the engine reads the end of the stream);
//                              done at once, also while the engine stands
//                              still: "CUT <n>" follows, n the number of
//                              connections;
//   "HOLD-TEARDOWN"            the next connection whose transfer is torn
//                              down (its user killed at the call's end,
//                              before its receive threads stop) stands still
//                              there, giving its turn to the others (the
//                              listen serves new calls meanwhile), until a
//                              "GO" line comes: "HOLD-TEARDOWN" follows at
//                              once, "TEARDOWN-HELD" when it stands.
//   "HOLD-CALL"                the next call the listen takes stands still
//                              as it begins, before this side answers the
//                              caller (its probe, its authentication: the
//                              caller's transfer is not set up yet), and the
//                              engine with it, until a "GO" line comes:
//                              "HOLD-CALL" follows at once, "CALL-HELD" when
//                              it stands. The caller waits for the answer
//                              up to its probe's bound (15 s).
//   "HOLD-LIST"                the next call's file list waits before it
//                              goes: once the caller has begun its transfer
//                              (its receive folder set up, its first
//                              transfer packet here), the connection stands
//                              still, giving its turn to the others, until
//                              a "GO" line comes: "HOLD-LIST" follows at
//                              once, "LIST-HELD" when it stands.
//   "VERDICTS"                 from now on, the caller's answers on the
//                              files this engine sends are said, one line
//                              each: "VERDICT <id> <verdict in hex> <resume
//                              offset>" for each file, then "DECISION
//                              <accept> <code>"; "VERDICTS" follows at once.
// ("GO" and "CUT" are taken as they come, by a thread of their own.)
//
// It stops, cleanly and with status 0, on SIGTERM or SIGINT or when its
// standard input reaches its end. Listening is on loopback only.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ground_floor.h"
#include "hostile_sender.h"
#include "runtime/config_file.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/pascal_strings.h"
#include "runtime/text_encodings.h"
#include "contacts/contact_store.h"
#include "session/auth_block.h"
#include "session/csm.h"
#include "session/open_comm.h"
#include "session/session_object.h"
#include "support/listening_port.h"

namespace {

// ---- options

struct PeerOptions {
    std::string folder;
    std::string method = "TCP/IP";
    std::string token;   // this side's token ("J_<n>_<m>"), for its own authentication block
    std::string caller;  // the caller's token: its contact here answers it
    std::string rights = "CFS";
    std::string contact = "normal";  // normal, deleted or none
    std::string cert;
    std::string key;
    std::vector<std::string> trust;
    std::string receive;  // the receive folder of calls (empty: none)
    std::string programConfig;  // stands in for the program's folder (empty: none)
    uint32_t recordWaitMs = 0;  // 0: the engine's own bound
    int linger = 0;             // milliseconds an ended call holds its session
    uint16_t port = 0;          // the port to listen on (0: the system's choice)
};

// How long, in all, the threads of this process have waited for a
// processor while ready to run (the scheduler's run delay of each, from
// /proc/self/task/<id>/schedstat); 0 where the system does not count it.
// A thread gone since an earlier call takes its part with it.
std::chrono::nanoseconds ProcessorWaits()
{
    std::chrono::nanoseconds total{};
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return total;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[128] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        unsigned long long running = 0, waiting = 0;
        if (n > 0 && std::sscanf(text, "%llu %llu", &running, &waiting) == 2)
            total += std::chrono::nanoseconds(static_cast<long long>(waiting));
    }
    ::closedir(tasks);
    return total;
}

// One line of standard output (from any thread: lines do not mix).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The listening port once known (0 before).
std::atomic<uint16_t> gListenPort{0};

// Shuts down, both ways, the sockets of this process that the listen took:
// those on the listening port that have a peer. How many there were.
int CutConnections()
{
    const uint16_t port = gListenPort.load();
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return 0;
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (port == 0 || fd == ::dirfd(folder) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (::shutdown(fd, SHUT_RDWR) == 0) ++count;
    }
    ::closedir(folder);
    return count;
}

bool ParseOptions(int argc, char** argv, PeerOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--folder")
            options.folder = value;
        else if (name == "--method")
            options.method = value;
        else if (name == "--token")
            options.token = value;
        else if (name == "--caller")
            options.caller = value;
        else if (name == "--rights")
            options.rights = value;
        else if (name == "--contact")
            options.contact = value;
        else if (name == "--cert")
            options.cert = value;
        else if (name == "--key")
            options.key = value;
        else if (name == "--trust")
            options.trust.push_back(value);
        else if (name == "--receive")
            options.receive = value;
        else if (name == "--program-config")
            options.programConfig = value;
        else if (name == "--record-wait")
            options.recordWaitMs = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (name == "--linger")
            options.linger = std::atoi(value.c_str());
        else if (name == "--port") {
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port > 65535) return false;
            options.port = static_cast<uint16_t>(port);
        }
        else
            return false;
    }
    const bool contactKnown = options.contact == "normal" || options.contact == "deleted" || options.contact == "none";
    return !options.folder.empty() && contactKnown && options.cert.empty() == options.key.empty();
}

// ---- stop requests

// Watches SIGTERM and SIGINT (blocked in every thread, read through a signal
// descriptor) and standard input: raises the flag on a signal or the input's
// end, and keeps the input's lines for the main loop.
class StopWatch {
public:
    StopWatch()
    {
        sigset_t quit;
        sigemptyset(&quit);
        sigaddset(&quit, SIGTERM);
        sigaddset(&quit, SIGINT);
        pthread_sigmask(SIG_BLOCK, &quit, nullptr);
        mSignals = ::signalfd(-1, &quit, SFD_CLOEXEC);
        mThread = std::thread([this] { Watch(); });
    }
    ~StopWatch()
    {
        mEnding = true;
        mThread.join();
        if (mSignals >= 0) ::close(mSignals);
    }
    bool Requested() const { return mStop.load(std::memory_order_acquire); }
    // True once after each "GO" line (which is not kept for the main loop:
    // it comes while the engine stands still, the main loop with it).
    bool TakeGo() { return mGo.exchange(false); }
    // The next whole line of input, if one came.
    bool NextLine(std::string& line)
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mLines.empty()) return false;
        line = std::move(mLines.front());
        mLines.pop_front();
        return true;
    }

private:
    void Watch()
    {
        bool inputOpen = true;
        while (!mEnding && !Requested()) {
            pollfd watched[2] = {{mSignals, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
            if (::poll(watched, 2, 50) <= 0) continue;
            if (watched[0].revents & POLLIN) mStop = true;
            if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[256];
                const ssize_t n = ::read(0, buffer, sizeof buffer);
                if (n <= 0) {
                    inputOpen = false;
                    mStop = true;
                    continue;
                }
                mPartial.append(buffer, static_cast<size_t>(n));
                std::lock_guard<std::mutex> hold(mLock);
                for (size_t end; (end = mPartial.find('\n')) != std::string::npos; mPartial.erase(0, end + 1)) {
                    if (mPartial.compare(0, end, "GO") == 0)
                        mGo = true;
                    else if (mPartial.compare(0, end, "CUT") == 0)
                        Say("CUT %d", CutConnections());
                    else
                        mLines.push_back(mPartial.substr(0, end));
                }
            }
        }
    }

    int mSignals = -1;
    std::string mPartial;  // the watch thread's
    std::mutex mLock;
    std::deque<std::string> mLines;  // guarded by mLock
    std::atomic<bool> mStop{false};
    std::atomic<bool> mGo{false};
    std::atomic<bool> mEnding{false};
    std::thread mThread;
};

// ---- the engine

std::string gServerToken;
// The hostile case of the next calls (empty: the engine's own transfer unit)
// and the folder outside every receive folder that it names.
std::string gHostileCase;
std::string gHostileOutside;
std::u16string gReceiveFolder;
int gLingerMs = 0;
// Sessions that ended; deleted by the main loop, outside their notifications.
std::vector<SessionObject*> gEnded;
// The stop requests and the input's lines.
StopWatch* gStopWatch = nullptr;
// "HOLD": the name of the file to stop at, and whether it is being received.
std::string gHoldName;
bool gHoldAtBlock = false;
// "HOLD-TEARDOWN": the next teardown of a transfer stands still.
bool gHoldTeardown = false;
// "HOLD-CALL": the next call taken stands still before it is answered.
bool gHoldCall = false;
// "HOLD-LIST": the next call's list waits; "VERDICTS": the caller's answers
// on the lists sent are said.
bool gHoldList = false;
bool gSayVerdicts = false;

// The session list's events: a new incoming session gets the server token
// (its authentication block is built from it); state changes and ends are
// reported on standard output.
int32_t OnSessionEvent(int32_t event, SessionObject* session, uint32_t)
{
    if (!session) return 0;
    OpenComm* connection = session->GetOpenComm();
    switch (event) {
        case 0:
            if (connection) {
                connection->mRequestToken = gServerToken;
                connection->mRequestWide = gReceiveFolder;
                // A call just taken has not been answered yet (its
                // authentication block is made from the token set here).
                // The baton stays with this thread: nothing of the engine
                // answers meanwhile.
                if (std::exchange(gHoldCall, false)) {
                    Say("CALL-HELD");
                    while (!gStopWatch->TakeGo() && !gStopWatch->Requested())
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            break;
        case 1:
            Say("END %s", session->GetName().c_str());
            gEnded.push_back(session);
            break;
        case 2:
            if (connection) {
                Say("STATE %d", connection->GetState());
                auto* csm = dynamic_cast<CSM*>(connection);
                if (csm && connection->GetState() == kOCStateIdle) {
                    Say("CLOSED 0x%08" PRIX32, csm->GetLastCMStateChangeReason());
                    // The session stays listed while its thread holds on
                    // here; the other threads (the listen among them) go on.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gLingerMs);
                    while (std::chrono::steady_clock::now() < until)
                        CooperativeThread::YieldToAnyThread(10);
                }
            }
            break;
        default:
            break;
    }
    return 0;
}

// Gives the baton away until `connection` has given the transport every
// packet a transfer thread handed it (its outbox and its packet handler's
// queue are empty), while it transfers and no stop is requested. The
// transport's own send thread takes them to the socket from there, baton or
// not. Called by the transfer thread that reports progress.
void HandedOverPacketsSent(OpenComm* connection)
{
    auto* csm = dynamic_cast<CSM*>(connection);
    if (!csm) return;
    auto handedOver = [csm] {
        const PH* handler = csm->PacketHandler();
        return csm->OutboxBytes() != 0 || (handler && handler->PendingCount() != 0);
    };
    while (csm->GetState() == kOCStateTransferring && handedOver() && !gStopWatch->Requested())
        CooperativeThread::YieldToAnyThread(10);
}

// A line per change of event: a transfer reports progress per block, and a
// line for each would fill the pipe to a test that reads the lines only after
// its call (and stop this engine in the middle of the transfer).
void OnProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo*, uint64_t connection)
{
    // A hold keeps the baton of the thread that reports: every thread of the
    // engine stands still until "GO" (or a stop request). A transfer thread
    // that sends hands its packets to the connection's thread, which gives
    // them to the transport only when it has the baton: a hold while sending
    // first lets it (see HandedOverPacketsSent).
    static int32_t holdKind = prog_Receiving;  // the file to stop at is received, or sent
    const bool transfer = kind == prog_Receiving || kind == prog_Sending;
    if (transfer && code == prog_NewFile && !gHoldName.empty() && text && gHoldName == text) {
        gHoldName.clear();
        gHoldAtBlock = true;
        holdKind = kind;
    } else if (kind == holdKind && code == prog_Progress && gHoldAtBlock) {
        gHoldAtBlock = false;
        if (kind == prog_Sending) HandedOverPacketsSent(reinterpret_cast<OpenComm*>(static_cast<uintptr_t>(connection)));
        Say("HELD");
        while (!gStopWatch->TakeGo() && !gStopWatch->Requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Progress comes once a block: a run of it is one line. Every other event
    // (a begin, an end) is a line of its own, also when the same event of
    // the previous connection was the last line.
    static std::pair<int32_t, int32_t> last{-1, -1};
    const bool repeated = code == prog_Progress && last == std::pair{kind, code};
    last = {kind, code};
    if (!repeated) Say("PROGRESS %d %d", kind, code);
}

// Runs before a connection's transfer is torn down: with "HOLD-TEARDOWN"
// the connection's thread gives its turn away until "GO" (or a stop request).
void BeforeTeardown()
{
    if (!std::exchange(gHoldTeardown, false)) return;
    Say("TEARDOWN-HELD");
    while (!gStopWatch->TakeGo() && !gStopWatch->Requested())
        CooperativeThread::YieldToAnyThread(10);
}

// Runs before a call's list goes, when "HOLD-LIST" made it wait: the
// connection's thread gives its turn away until "GO" (or a stop request).
void ListHeld()
{
    Say("LIST-HELD");
    while (!gStopWatch->TakeGo() && !gStopWatch->Requested())
        CooperativeThread::YieldToAnyThread(10);
}

// The listen's address for the method: loopback, on `port` (0: a port of
// the system's choice).
std::string ListenAddress(const PeerOptions& options, uint16_t port)
{
    const std::string transport = "127.0.0.1#" + std::to_string(port);
    // A listener has no expected identity; its caller's chain must verify.
    if (options.method == "TCP/IP Secure") return std::string("Auto-Generated by Vondrel\n4\n0\n\x07") + transport;
    return transport;
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    PeerOptions options;
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (help || !ParseOptions(argc, argv, options)) {
        std::fprintf(help ? stdout : stderr,
                     "usage: %s --folder DIR [--method NAME] [--token J_n_m] [--caller J_n_m] [--rights LETTERS]\n"
                     "          [--contact normal|deleted|none] [--cert PEM --key PEM] [--trust PEM]...\n"
                     "          [--receive DIR] [--program-config DIR] [--record-wait MS] [--linger MS]\n"
                     "          [--port N]\n",
                     argv[0]);
        return help ? 0 : 2;
    }
    StopWatch stop;
    gStopWatch = &stop;
    auto fail = [](const std::string& failed) {
        Say("FAILED %s", failed.c_str());
        peertest::StopGroundFloor();
        return 1;
    };

    peertest::GroundFloorOptions ground{options.folder, options.trust, options.cert, options.key};
    if (const std::string failed = peertest::StartGroundFloor(ground); !failed.empty()) return fail(failed);
    if (!options.programConfig.empty()) {
        debug_log_detail::ReadConfigFile(options.programConfig + "/debugLog.cfg");
        std::string failed;
        if (LoadAssistantConfig(options.programConfig + "/Assistant.cfg", failed) != 0) return fail(failed);
    }
    // The engine's own transfer unit, or the hostile sender on command.
    {
        CSMHooks hooks = GetCSMHooks();
        hooks.newTransferUnit = [recordWaitMs = options.recordWaitMs](CSM& connection) {
            peertest::PeerUnitWatch watch;
            watch.holdList = [] { return std::exchange(gHoldList, false); };
            watch.listHeld = &ListHeld;
            watch.sayVerdicts = [] { return gSayVerdicts; };
            return peertest::MakePeerTransferUnit(
                connection,
                [] {
                    return peertest::HostileChoice{gHostileCase, gHostileOutside};
                },
                [](const std::string& line) { Say("%s", line.c_str()); }, recordWaitMs, &BeforeTeardown,
                std::move(watch));
        };
        (void)SetCSMHooks(hooks);
    }
    uint32_t contact = 0;
    // The caller's contact as the options say; an earlier one is deleted.
    auto addCaller = [&]() {
        if (contact != 0) (void)DB_Client_Delete(contact, 1, 0);
        contact = 0;
        if (options.contact == "none") return true;
        std::string failed;
        const uint32_t authId = ParseAuthenticationToken(options.caller).first ^ kAuthenticationMask;
        contact = peertest::AddContact("Test Caller", options.rights, authId, options.contact == "deleted", failed);
        if (contact == 0) Say("FAILED %s", failed.c_str());
        return contact != 0;
    };
    if (!addCaller()) return fail("the caller's contact");
    Say("READY");
    Say("CONTACT %" PRIu32, contact);

    gServerToken = options.token;
    gLingerMs = options.linger;
    (void)UTF8ToUTF16(options.receive, gReceiveFolder);
    kq_session_set_event_callback(&OnSessionEvent);
    kq_session_set_progress_callback(&OnProgress);
    Str255 method = {};
    method[0] = static_cast<unsigned char>(std::min<size_t>(options.method.size(), 255));
    std::memcpy(method + 1, options.method.data(), method[0]);
    std::unique_ptr<ListenObject> listener;
    uint16_t port = 0;
    // A new listen on a new port (one that fails is said by the main loop).
    auto listen = [&]() {
        if (listener) {
            listener->Disable();
            (void)listener->AbortListen();
        }
        port = 0;
        listener = std::make_unique<ListenObject>(method, ListenAddress(options, options.port).c_str(), true);
        (void)listener->PostListen();
    };
    listen();

    int status = 0;  // 1 once the listen failed
    // The longest wait of this loop for its turn, beyond its own pause and
    // what the program's threads waited for a processor meanwhile; counted
    // from the first GAP on.
    std::chrono::steady_clock::duration longestGap{};
    bool countingGaps = false;
    while (!stop.Requested()) {
        // A listen that could not open (its port taken, say) ends on its own:
        // no port would ever be said, nor any call come.
        if (listener->mListenStatus == kListenFailed) {
            char text[256] = {};
            listener->mErrorText.GetCString(text);
            Say("FAILED listen: %s", text);
            status = 1;
            break;
        }
        if (port == 0 && (port = ListeningPortOf(listener->GetOpenComm())) != 0) {
            // Every later listen (one after each call) keeps the port.
            listener->SetAddress(ListenAddress(options, port).c_str());
            gListenPort = port;
            Say("PORT %u", port);
        }
        const std::chrono::nanoseconds waitsBefore = countingGaps ? ProcessorWaits() : std::chrono::nanoseconds{};
        const auto yielded = std::chrono::steady_clock::now();
        CooperativeThread::YieldToAnyThread(5);
        if (countingGaps) {
            const auto gap = std::chrono::steady_clock::now() - yielded - std::chrono::milliseconds(5);
            longestGap = std::max(longestGap, gap - (ProcessorWaits() - waitsBefore));
        }
        for (SessionObject* ended : gEnded)
            kq_session_delete(ended);
        gEnded.clear();
        std::string line;
        while (stop.NextLine(line)) {
            std::istringstream words(line);
            std::string command, first, second;
            words >> command >> first >> second;
            if (command == "LISTEN" && !first.empty() && !second.empty()) {
                peertest::PresentCertificate(first, second);
                listen();
            } else if (command == "OFFER" && !second.empty()) {
                std::string failed;
                const std::string path = line.substr(line.find(second, command.size() + first.size() + 1));
                if (const uint32_t id = peertest::QueueFile(contact, path, first == "." ? "" : first, failed); id != 0)
                    Say("OFFERED %" PRIu32, id);
                else
                    Say("FAILED %s", failed.c_str());
            } else if (command == "HOSTILE" && (first == "off" || peertest::IsHostileCase(first))) {
                gHostileCase = first == "off" ? "" : first;
                gHostileOutside = second;
                Say("HOSTILE %s", first.c_str());
            } else if (command == "GAP") {
                Say("GAP %lld",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()));
                longestGap = {};
                countingGaps = true;
            } else if (command == "HOLD" && !first.empty()) {
                gHoldName = line.substr(line.find(first, command.size()));
                gHoldAtBlock = false;
                Say("HOLD %s", gHoldName.c_str());
            } else if (command == "HOLD-TEARDOWN") {
                gHoldTeardown = true;
                Say("HOLD-TEARDOWN");
            } else if (command == "HOLD-CALL") {
                gHoldCall = true;
                Say("HOLD-CALL");
            } else if (command == "HOLD-LIST") {
                gHoldList = true;
                Say("HOLD-LIST");
            } else if (command == "VERDICTS") {
                gSayVerdicts = true;
                Say("VERDICTS");
            } else if (command == "CALLER" && !first.empty()) {
                options.contact = first;
                options.rights = second;
                if (addCaller()) Say("CONTACT %" PRIu32, contact);
            } else {
                Say("FAILED unknown command: %s", line.c_str());
            }
        }
    }

    if (listener) {
        listener->Disable();
        (void)listener->AbortListen();
    }
    peertest::StopGroundFloor();
    // Sessions the shutdown ended.
    for (SessionObject* ended : gEnded)
        kq_session_delete(ended);
    gEnded.clear();
    listener.reset();
    return status;
}
