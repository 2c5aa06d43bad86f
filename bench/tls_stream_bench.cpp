// Moves 1 GiB over loopback through a pair of TLS connections (AES-GCM) and
// through a pair of plain TCP stream connections, in the same run, each
// connection driven through the connection tool interface as the session
// layer drives it: one thread writes, one thread reads, each waiting for
// readiness when there is nothing to do. Each prints the process's CPU time
// and context switches per GiB, and the CPU time per GiB of the writing and
// of the reading thread; the TLS figure also gives its throughput as a share
// of the TCP figure of the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpi/cpi.h"
#include "cpi/ssl/ssl_object.h"
#include "cpi/stream_objects.h"
#include "cpi/tcp_library.h"
#include "process_usage.h"
#include "runtime/security_folder_services.h"
#include "runtime/text_encodings.h"

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr int32_t kChunk = 256 * 1024;

struct BenchSecurity {
    std::u16string certificate, key, roots;
};

BenchSecurity& Security()
{
    static BenchSecurity security;
    return security;
}

std::u16string U16(const std::string& text)
{
    std::u16string out;
    (void)UTF8ToUTF16(text, out);
    return out;
}

// A self-signed certificate, trusted through the root folder, for both ends,
// in a temporary folder.
void SetUpSecurity()
{
    static bool done = false;
    if (done) return;
    char pattern[] = "/tmp/vd_tls_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string command = "cd '" + dir +
                                "' && mkdir roots && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem "
                                "-out cert.pem -days 2 -subj /CN=bench.test -addext subjectAltName=DNS:bench.test "
                                ">/dev/null 2>&1 && cp cert.pem roots/ && openssl rehash roots >/dev/null 2>&1";
    // The folder goes when the program ends, however the benchmarks went.
    static std::string made;
    made = dir;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    Security() = {U16(dir + "/cert.pem"), U16(dir + "/key.pem"), U16(dir + "/roots/")};
    SecurityFolderServices services{};
    services.kq_authen_can_attempt_secure_connections = [] { return true; };
    services.kq_authen_get_security_folder_path = [](std::u16string& path, bool) {
        path.assign(1, u'/');
        return 0;
    };
    services.kq_authen_get_rootCAs_folder_path = [](const std::u16string&, std::u16string& path) {
        path = Security().roots;
    };
    services.kq_authen_get_certificate_file_path = [](std::u16string& path) { path = Security().certificate; };
    services.kq_authen_get_private_key_file_path = [](std::u16string& path) { path = Security().key; };
    services.kq_authen_get_private_key_password = [](std::string& password) { password.clear(); };
    (void)RegisterSecurityFolderServices(services);
    InitTCPLibrary();
    RegisterSecureTool();
    done = true;
}

// The calling thread's CPU time so far, in seconds.
double ThreadCpu()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The TCP run's bytes per second, for the TLS run's share of it.
double gTcpBytesPerSecond = 0;

void Pause()
{
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// A connected pair of handles of the tool; false when it cannot be made.
bool MakePair(const char* tool, const std::string& tlsPrefix, tCPIPtr& server, tCPIPtr& client)
{
    int16_t count = 0;
    const CPIToolEntry* table = nullptr;
    (void)CPI_GetToolList(count, table);
    const int16_t index = CPI_FindToolIndex(tool);
    bool failed = false;
    server = CPI_New(index, &failed, nullptr, nullptr, nullptr);
    client = CPI_New(index, &failed, nullptr, nullptr, nullptr);
    if (!server || !client) return false;
    std::string config = tlsPrefix;
    config.append("127.0.0.1#0");
    if (CPI_SetConfig(server, config.c_str()) != 0 || CPI_Listen(server) != 0) return false;
    uint16_t port = 0;
    if (auto* secure = dynamic_cast<SSLObject*>(server->object))
        port = secure->Transport()->LocalPort();
    else
        port = static_cast<NetStreamObject*>(server->object)->LocalPort();
    config = tlsPrefix;
    config.append("127.0.0.1#").append(std::to_string(port));
    if (CPI_SetConfig(client, config.c_str()) != 0 || CPI_Open(client) != 0) return false;
    int32_t available = 0;
    uint32_t status = 0;
    bool accepted = false;
    for (int round = 0; round < 200000; ++round) {
        CPI_Idle(client);
        CPI_Idle(server);
        if (!accepted && CPI_Status(server, available, status) == 0 && (status & cpiStatusIncomingCall)) {
            if (CPI_Accept(server) != 0) return false;
            accepted = true;
        }
        if (accepted && CPI_Status(client, available, status) == 0 && (status & cpiStatusOpen)) return true;
        Pause();
    }
    return false;
}

// Moves the data once per iteration; the throughput in bytes per second.
double MoveGigabyte(benchmark::State& state, const char* tool, const std::string& tlsPrefix)
{
    SetUpSecurity();
    double seconds = 0;
    double writerCpu = 0;
    double readerCpu = 0;
    Usage used;
    for (auto _ : state) {
        tCPIPtr server = nullptr;
        tCPIPtr client = nullptr;
        if (!MakePair(tool, tlsPrefix, server, client)) {
            state.SkipWithError("no connection");
            return 0;
        }
        const Usage before = ProcessUsage();
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> failed{false};
        std::thread writer([&] {
            const double cpuStart = ThreadCpu();
            std::vector<char> data(kChunk, 'x');
            for (uint64_t sent = 0; sent < kTotal && !failed;) {
                int32_t available = 0;
                uint32_t status = 0;
                CPI_Idle(client);
                if (CPI_Status(client, available, status) != 0) failed = true;
                if (status & cpiStatusWritePending) {
                    (void)CPI_WaitForActivity(client, 100);
                    continue;
                }
                int32_t length = kChunk;
                if (CPI_Write(client, data.data(), length) != 0) failed = true;
                sent += static_cast<uint64_t>(kChunk);
            }
            writerCpu += ThreadCpu() - cpuStart;
        });
        const double readerStart = ThreadCpu();
        std::vector<char> buffer(kChunk);
        for (uint64_t received = 0; received < kTotal && !failed;) {
            int32_t available = 0;
            uint32_t status = 0;
            CPI_Idle(server);
            if (CPI_Status(server, available, status) != 0) failed = true;
            if (available <= 0) {
                (void)CPI_WaitForActivity(server, 100);
                continue;
            }
            int32_t length = kChunk;
            if (CPI_Read(server, buffer.data(), length) != 0) failed = true;
            received += static_cast<uint64_t>(length);
        }
        readerCpu += ThreadCpu() - readerStart;
        writer.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Usage after = ProcessUsage();
        used.cpu += after.cpu - before.cpu;
        used.switches += after.switches - before.switches;
        std::thread closing([&] { (void)CPI_Close(client, 0); });
        (void)CPI_Close(server, 0);
        closing.join();
        CPI_Dispose(client);
        CPI_Dispose(server);
        if (failed) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    const double gib = static_cast<double>(state.iterations() * kTotal) / static_cast<double>(1ull << 30);
    if (seconds > 0) state.counters["MiB_per_s"] = gib * 1024 / seconds;
    state.counters["cpu_s_per_GiB"] = used.cpu / gib;
    state.counters["switches_per_GiB"] = used.switches / gib;
    state.counters["writer_cpu_s_per_GiB"] = writerCpu / gib;
    state.counters["reader_cpu_s_per_GiB"] = readerCpu / gib;
    return seconds > 0 ? static_cast<double>(state.iterations() * kTotal) / seconds : 0;
}

void BM_TcpStreamGigabyte(benchmark::State& state)
{
    gTcpBytesPerSecond = MoveGigabyte(state, "TCP/IP", "");
}
// The argument is the encryption type: 4 (AES-128, the default) or 5 (AES-256).
void BM_TlsStreamGigabyte(benchmark::State& state)
{
    const std::string type = std::to_string(state.range(0));
    const double tls = MoveGigabyte(state, "TCP/IP Secure", "bench.test\n" + type + "\n0\n\x07");
    if (gTcpBytesPerSecond > 0) state.counters["pct_of_tcp"] = 100 * tls / gTcpBytesPerSecond;
}

}  // namespace

BENCHMARK(BM_TcpStreamGigabyte)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsStreamGigabyte)->Arg(4)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
