// A page's upload through the assistant beside the engine alone, in one run:
// one file of 1 GiB sent over TCP on 127.0.0.1 to the test peer in server
// mode, first by this program's own engine (the transfer roads benchmark's
// engine-to-engine figure), then by the real assistant, which the proxy's
// test host starts through the registered proxy on a "StartUpload" request.
// Printed: MiB/s, CPU seconds per GiB of both sides together and the highest
// resident memory of each side, the assistant's share of the engine's
// figure, the time from a request to its "ConnectionOpened" (median and
// highest of a series of small uploads), and the idle assistant's CPU.
//
//   assistant_road_bench              1 GiB
//   VD_BENCH_MIB=256 assistant_road_bench
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assistant_run.h"
#include "engine_road.h"
#include "support/assistant_road.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Milliseconds from each request to its "ConnectionOpened", for `count`
// uploads of a small file one after the other.
std::vector<double> TimesToOpened(assistantroad::AssistantRoad& road, const std::string& work, int count)
{
    std::vector<double> times;
    const std::string small = work + "/small.txt", received = work + "/opened";
    roadbench::WriteText(small, 1000);
    fs::create_directories(received);
    PeerProcess peer({"--method", "TCP/IP", "--token", "J_7_9", "--caller", assistantroad::kToken, "--rights", "CFSR",
                      "--receive", received});
    if (peer.Port() == 0) return times;
    const std::string request = assistantroad::UploadRequest({"TCP/IP", peer.Port()}, {{small, ""}});
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (road.Execute(request) != "result 0x00000000") break;
        bool opened = false;
        for (std::string text; !opened && (text = road.Client().NotificationText(60))[0] == '{';)
            opened = text.find("\"ConnectionOpened\"") != std::string::npos;
        if (!opened) break;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        (void)road.UntilClosed(120);
    }
    (void)peer.Stop();
    return times;
}

// The share of one core (percent) that the process uses while nothing
// happens, over 5 s after a second of rest.
double IdleCpuShare(pid_t pid)
{
    if (pid <= 0) return -1.0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = roadbench::CpuOf(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return (roadbench::CpuOf(pid) - before) / seconds * 100.0;
}

}  // namespace

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    const char* mibText = std::getenv("VD_BENCH_MIB");
    const uint64_t size = (mibText ? std::strtoull(mibText, nullptr, 10) : 1024) << 20;
    char pattern[] = "/tmp/vdassistantbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string work = pattern;
    const std::string file = work + "/random.bin";
    roadbench::WriteRandom(file, size);
    std::printf("%llu MiB upload over TCP on 127.0.0.1 to the test peer in server mode\n",
                static_cast<unsigned long long>(size >> 20));

    // The engine alone first: its ground floor points the process's folders
    // into its own, and the assistant's road points them elsewhere after it.
    if (const std::string failed = peertest::CallerEngine::Start(); !failed.empty()) {
        std::fprintf(stderr, "the engine did not start: %s\n", failed.c_str());
        return 1;
    }
    const roadbench::Figure engine = roadbench::EngineRun("TCP/IP", true, roadbench::OneFile(file), work);
    peertest::CallerEngine::Stop();
    roadbench::Print("engine alone (transfer roads)", engine, size, true);

    roadbench::Figure assistant;
    std::vector<double> opened;
    double idleCpu = -1.0;
    {
        assistantroad::AssistantRoad road(
            {VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH});
        if (!road.StartAssistant()) {
            std::fprintf(stderr, "the assistant did not start\n");
            return 1;
        }
        assistant = roadbench::AssistantRun(road, "TCP/IP", true, file, work);
        opened = TimesToOpened(road, work, 10);
        idleCpu = IdleCpuShare(road.AssistantPid());
    }
    roadbench::Print("through the assistant (request to closed)", assistant, size, true);
    if (engine.ok && assistant.ok)
        std::printf("  %-44s %9.2f (goal at least 0.90)\n", "assistant / engine alone",
                    engine.seconds / assistant.seconds);
    if (!opened.empty()) {
        std::vector<double> sorted = opened;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-44s %9.1f ms median, %.1f ms highest (%zu requests)\n", "request to \"ConnectionOpened\"",
                    sorted[sorted.size() / 2], sorted.back(), sorted.size());
    } else {
        std::printf("  %-44s FAILED\n", "request to \"ConnectionOpened\"");
    }
    if (idleCpu >= 0) std::printf("  %-44s %9.2f %% of one core\n", "the idle assistant's CPU", idleCpu);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return engine.ok && assistant.ok ? 0 : 1;
}
