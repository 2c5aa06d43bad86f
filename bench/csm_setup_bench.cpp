// Connection set-up over loopback TCP, many times in one run: two connection
// state machines (a listen and a call) from the call's start to both sides in
// the normal packet protocol (probe, versions, user information,
// authentication blocks and their acknowledgement), beside a plain TCP
// connect with one 64-byte round trip on the same machine. The set-up runs
// twice per round: as the connections run (waking when their transport or
// another thread has news) and with fixed sleeps between steps, as they
// waited before.
//
//   csm_setup_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "assistant/record_modules.h"
#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "cpi/tcp_library.h"
#include "database/db_core.h"
#include "runtime/cooperative_thread.h"
#include "session/auth_block.h"
#include "session/cpi_glue.h"
#include "session/csm.h"
#include "support/listening_port.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
    bool transferring = false;
    bool ended = false;
};
std::map<const OpenComm*, Watch*>& Watches()
{
    static std::map<const OpenComm*, Watch*> watches;
    return watches;
}

void Notified(int32_t event, OpenComm* connection)
{
    auto it = Watches().find(connection);
    if (it == Watches().end()) return;
    if (connection->mState == kOCStateTransferring) it->second->transferring = true;
    if (event == kOCEventEnding) {
        it->second->ended = true;
        Watches().erase(it);
    }
}

CSM* NewConnection(Watch& watch)
{
    auto* csm = new CSM;
    const char method[] = "TCP/IP";
    csm->mMethodName[0] = sizeof method - 1;
    std::copy(method, method + sizeof method - 1, csm->mMethodName + 1);
    csm->SetNotifyProc(&Notified);
    Watches()[csm] = &watch;
    return csm;
}

// The main thread waits as the assistant's does, with the baton given up
// (1 ms at a time), so it never competes with the connections for it.
template <class Done>
bool WaitFor(Done done)
{
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > end) return false;
        CooperativeThread::YieldToAnyThread(1);
    }
    return true;
}

// One connection set-up; its seconds, or a negative value on failure.
double OneSetup(uint32_t serverContact)
{
    Watch listenWatch, callWatch;
    CSM* listener = NewConnection(listenWatch);
    listener->mState = kOCStateListenRequested;
    listener->mRequestToken = "J_200_0";
    if (listener->StartListenThread("127.0.0.1#0") != 0) return -1;
    uint16_t port = 0;
    if (!WaitFor([&] { return listenWatch.ended || (port = ListeningPortOf(listener)) != 0; }) || port == 0) return -1;

    CSM* caller = NewConnection(callWatch);
    caller->mState = kOCStateCallRequested;
    caller->mIsCall = 1;
    caller->mRequestToken = "J_100_0";
    const auto start = Clock::now();
    if (caller->StartCallThread(("127.0.0.1#" + std::to_string(port)).c_str(), serverContact) != 0) return -1;
    const bool ok = WaitFor(
        [&] { return (callWatch.transferring && listenWatch.transferring) || callWatch.ended || listenWatch.ended; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!callWatch.ended) (void)caller->Disconnect(0, true);
    (void)WaitFor([&] { return callWatch.ended && listenWatch.ended; });
    return ok && callWatch.transferring ? seconds : -1;
}

// A plain TCP connect, accept and one 64-byte round trip; its seconds.
double OnePlainRoundTrip()
{
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 1) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(server);
        return -1;
    }
    const auto start = Clock::now();
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    double seconds = -1;
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const int accepted = accept(server, nullptr, nullptr);
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[64] = {};
        if (write(client, buffer, sizeof buffer) == 64 && read(accepted, buffer, sizeof buffer) == 64 &&
            write(accepted, buffer, sizeof buffer) == 64 && read(client, buffer, sizeof buffer) == 64)
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        close(accepted);
    }
    close(client);
    close(server);
    return seconds;
}

void Report(const char* what, std::vector<double> samples)
{
    if (samples.empty()) {
        std::printf("%-52s no successful round\n", what);
        return;
    }
    std::sort(samples.begin(), samples.end());
    double total = 0;
    for (double s : samples)
        total += s;
    std::printf("%-52s %5zu rounds  median %9.3f ms  mean %9.3f ms  min %9.3f ms  max %9.3f ms\n", what, samples.size(),
                samples[samples.size() / 2] * 1e3, total / samples.size() * 1e3, samples.front() * 1e3,
                samples.back() * 1e3);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    namespace fs = std::filesystem;
    const std::string dir = fs::temp_directory_path() / ("vd-csm-bench-" + std::to_string(getpid()));
    fs::create_directories(dir + "/data/Databases");
    fs::create_directories(dir + "/config");
    const std::string source = fs::path(__FILE__).parent_path().parent_path().string();
    for (const char* name : {"queries.cfg", "queries_sqlite.cfg"})
        fs::copy_file(source + "/src/database/queries/" + name, dir + "/data/Databases/" + name);
    setenv("VONDREL_DATA_DIR", (dir + "/data").c_str(), 1);
    setenv("VONDREL_CONFIG_DIR", (dir + "/config").c_str(), 1);
    RegisterAssistantRecordModules();
    if (DB_InitializeConfiguration() != 0 || DB_Initialize(0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "database did not start\n");
        return 1;
    }
    auto add = [](const char* name, const char* rights, uint32_t authId) {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        DB_Client_SetName(&block, name);
        contacts::CopyField(block.mAccessRights, rights, false);
        block.mAuthID = authId;
        return DB_Client_Add(&block, kDB_NOTIFY, true) == 0 ? block.mClientID : 0u;
    };
    (void)add("caller", "C", 100 ^ kAuthenticationMask);
    const uint32_t server = add("server", "S", 0);

    InitTCPLibrary();
    if (CPIGlue_Init() != 0 || !CooperativeThread::Initialize()) return 1;

    // The same set-up with the connection threads sleeping their whole
    // bound between steps (the listener 50 ms, a connection 5 ms) whatever
    // the transport reports: how connections waited before they woke on
    // readiness. The rounds of the three kinds alternate, so that the load
    // of the machine weighs on each alike.
    const CSMHooks readiness = GetCSMHooks();
    CSMHooks sleeps = readiness;
    sleeps.wait = [](uint32_t milliseconds, ConnectionWakeup&) { CooperativeThread::YieldToAnyThread(milliseconds); };
    std::vector<double> setups, slept, plain;
    for (int i = 0; i < rounds; ++i) {
        (void)SetCSMHooks(sleeps);
        if (const double s = OneSetup(server); s >= 0) slept.push_back(s);
        (void)SetCSMHooks(readiness);
        if (const double s = OneSetup(server); s >= 0) setups.push_back(s);
        if (const double s = OnePlainRoundTrip(); s >= 0) plain.push_back(s);
    }
    Report("set-up, fixed sleeps between steps (before)", slept);
    Report("set-up, waking on readiness (now)", setups);
    Report("plain TCP connect + one 64-byte round trip", plain);

    CooperativeThread::Shutdown();
    (void)DB_Shutdown();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return setups.size() == static_cast<size_t>(rounds) && slept.size() == static_cast<size_t>(rounds) ? 0 : 1;
}
