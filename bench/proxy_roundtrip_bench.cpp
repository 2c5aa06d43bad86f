// The browser side's road to the assistant, timed in one run:
//
// - Round trip: the proxy (libPassgate.so, loaded as the hosts load it)
//   passes a request to the assistant's COM class in another process, which
//   answers with one notification; timed from ExecuteRequest to the
//   notification in the host's function (the proxy's Ping before each
//   request included). Beside it: a plain Unix-socket ping-pong between two
//   processes with messages of the same sizes, one request and one answer.
//   The served side is vd_test_assistant, the assistant's entry and COM class
//   with a scripted application, so that only the road is timed.
// - Cold start: a proxy's first request with no assistant running, to the
//   real VDAssistant's ready event (spawn, start-up of the ground floor and
//   the database, advise), on an empty data folder and on an existing one.
//
//   proxy_roundtrip_bench [round trips]
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/message_loop.h"
#include "support/local_server_peer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace com;

const std::string kRequest = R"({"version": "8.2.0x431", "type": "Request", "code": "Echo", "count": 1, "text": "x"})";

void Register(const CLSID& clsid, const char* kind, const char* path, bool apartment = false)
{
    const std::string key = "CLSID\\" + plat::GuidToText(clsid) + "\\" + kind;
    const RegistryEntry script[] = {{key.c_str(), "", path}, {key.c_str(), "ThreadingModel", "Apartment"}};
    if (FAILED(RunRegistryScript(std::span(script, apartment ? 2 : 1), {}, true))) {
        std::fprintf(stderr, "cannot write the registry store\n");
        std::exit(1);
    }
}

struct Host {
    size_t received = 0;
    size_t bytes = 0;
    static int32_t OnNotification(const char* utf8, void* context)
    {
        auto* host = static_cast<Host*>(context);
        ++host->received;
        host->bytes = std::strlen(utf8);
        return 1;
    }
};

ComPtr<IAssistantProxy> NewProxy(Host& host)
{
    ComPtr<IAssistantProxy> proxy;
    if (FAILED(CoCreateInstance(CLSID_AssistantProxy, nullptr, CLSCTX_INPROC_SERVER, IAssistantProxy::kIid,
                                proxy.PutVoid()))) {
        std::fprintf(stderr, "cannot load the proxy\n");
        std::exit(1);
    }
    (void)proxy->SetNotificationCallback(&Host::OnNotification, &host);
    return proxy;
}

// One request and its notification; false when either fails.
bool RoundTrip(IAssistantProxy* proxy, Host& host, plat::MessageLoop& loop, const Bstr& request)
{
    const size_t before = host.received;
    if (proxy->ExecuteRequest(request) != S_OK) return false;
    return loop.RunUntil([&] { return host.received > before; }, 30000);
}

void StopServer(const CLSID& clsid)
{
    const pid_t pid = testref::LocalServerPid(LocalServerSocketPath(clsid));
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A plain Unix-socket ping-pong with another process: a request of
// requestSize bytes, an answer of answerSize bytes.
class PingPong {
public:
    PingPong(size_t requestSize, size_t answerSize) : mOut(requestSize, 'r'), mIn(answerSize, '\0')
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::exit(1);
        mChild = ::fork();
        if (mChild == 0) {
            ::close(pair[0]);
            std::string in(requestSize, '\0'), out(answerSize, 'a');
            while (ReadAll(pair[1], in) && ::write(pair[1], out.data(), out.size()) == ssize_t(out.size())) {
            }
            ::_exit(0);
        }
        ::close(pair[1]);
        mFd = pair[0];
    }
    ~PingPong()
    {
        ::close(mFd);
        ::waitpid(mChild, nullptr, 0);
    }
    bool RoundTrip() { return ::write(mFd, mOut.data(), mOut.size()) == ssize_t(mOut.size()) && ReadAll(mFd, mIn); }

private:
    static bool ReadAll(int fd, std::string& buffer)
    {
        for (size_t got = 0; got < buffer.size();) {
            const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    std::string mOut, mIn;
    pid_t mChild = -1;
    int mFd = -1;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    char pattern[] = "/tmp/vd-proxybench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("VONDREL_DATA_DIR", (root + "/data").c_str(), 1);
    ::setenv("VONDREL_CONFIG_DIR", (root + "/config").c_str(), 1);
    ::setenv("VONDREL_RUNTIME_DIR", (root + "/run").c_str(), 1);

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    RegisterAssistantInterfaces();
    auto loop = plat::MessageLoop::ForCurrentThread();
    Register(CLSID_AssistantProxy, "InprocServer32", VD_PASSGATE_LIBRARY, true);

    // ---- round trip
    Register(CLSID_ComVDAssistant, "LocalServer32", VD_TEST_ASSISTANT_PATH);
    Host host;
    ComPtr<IAssistantProxy> proxy = NewProxy(host);
    const Bstr request = Bstr::FromUtf8(kRequest);
    auto start = Clock::now();
    if (!RoundTrip(proxy.Get(), host, *loop, request)) return 1;
    const double scriptedStartMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (int i = 0; i < 200; ++i)
        (void)RoundTrip(proxy.Get(), host, *loop, request);

    // Blocks of each in turn, so that both see the same load; the medians
    // of the blocks are compared.
    constexpr size_t kBlocks = 10;
    const size_t each = std::max<size_t>(rounds / kBlocks, 1);
    PingPong pingPong(kRequest.size(), host.bytes);
    std::vector<double> ourBlocks, plainBlocks;
    for (size_t block = 0; block < kBlocks; ++block) {
        start = Clock::now();
        for (size_t i = 0; i < each; ++i)
            if (!RoundTrip(proxy.Get(), host, *loop, request)) return 1;
        ourBlocks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(each));
        start = Clock::now();
        for (size_t i = 0; i < each; ++i)
            if (!pingPong.RoundTrip()) return 1;
        plainBlocks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(each));
    }
    const double ours = Median(ourBlocks);
    const double plain = Median(plainBlocks);
    proxy.Reset();
    StopServer(CLSID_ComVDAssistant);

    std::printf("Execute -> notification through the proxy: %.1f us a round trip (%.0f/s; median of %zu blocks of %zu)\n",
                ours, 1e6 / ours, kBlocks, each);
    std::printf("plain Unix-socket ping-pong (%zu-byte request, %zu-byte answer): %.1f us (%.0f/s)\n",
                kRequest.size(), host.bytes, plain, 1e6 / plain);
    std::printf("proxy / ping-pong rate: %.2f (goal: at least 0.5)\n", plain / ours);
    std::printf("first request to the scripted assistant, started on demand: %.1f ms\n", scriptedStartMs);

    // ---- cold start of the real assistant
    Register(CLSID_ComVDAssistant, "LocalServer32", VD_ASSISTANT_PATH);
    for (const char* which : {"empty data folder", "existing data folder"}) {
        Host coldHost;
        ComPtr<IAssistantProxy> cold = NewProxy(coldHost);
        start = Clock::now();
        const bool ok = RoundTrip(cold.Get(), coldHost, *loop, Bstr::FromUtf8(R"({"type": "Request", "code": "x"})"));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("cold start of VDAssistant to its ready event and first answer (%s): %s%.1f ms\n", which,
                    ok ? "" : "FAILED after ", ms);
        cold.Reset();
        StopServer(CLSID_ComVDAssistant);
    }

    CoUninitialize();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
