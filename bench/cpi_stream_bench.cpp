// Moves 1 GiB from memory over loopback through the connection layer and,
// in the same run, through plain sockets of the same transport:
//   TCP NetStream pair   vs  a plain pair of blocking TCP sockets
//   UDT NetStream pair   vs  a plain in-process UDT socket pair (both with the
//                            settings' segment size), and that plain pair
//                            beside one with UDT's own segment size
// and prints throughput, CPU time and context switches per GiB for each;
// then runs a throttled stream and prints the rate the receiving side
// observed beside the configured one. Usage: cpi_stream_bench [MiB to move, default 1024]
// [tcp|udt|throttle: only that part]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpi/cpi.h"
#include "cpi/net_stream.h"
#include "cpi/stream_objects.h"
#include "cpi/tcp_library.h"
#include "cpi/udt_provider.h"
#include "process_usage.h"
#include "runtime/runtime_options.h"
#include "runtime/time_dates.h"

namespace {

// Largest piece handed to one write, and also the margin left at the end of the source buffer, so
// that a full piece from the highest offset stays inside it.
constexpr size_t kChunk = 64 << 10;

// Totals of one run; Print() turns them into figures per GiB.
struct Result {
    double seconds = 0;
    double cpu = 0;
    double switches = 0;
    uint64_t bytes = 0;
};

// Scales by the bytes moved, so runs of different sizes compare: 3 s of CPU for 512 MiB prints as
// 6.00 s per GiB.
void Print(const char* name, const Result& r)
{
    double gib = static_cast<double>(r.bytes) / static_cast<double>(1ull << 30);
    std::printf("%-28s %8.1f MiB/s   %6.2f s CPU per GiB   %7.0f context switches per GiB\n", name,
                static_cast<double>(r.bytes) / (1 << 20) / r.seconds, r.cpu / gib, r.switches / gib);
}

// Runs `body` and takes the difference of the usage counters around it. Both ends of a connection
// live in this process, so the cost covers sender and receiver together. `body` must join its
// threads before it returns, or their work would fall outside the figures.
template <typename Body>
Result Measure(uint64_t bytes, Body body)
{
    Result r;
    r.bytes = bytes;
    const Usage before = ProcessUsage();
    auto start = std::chrono::steady_clock::now();
    body();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage after = ProcessUsage();
    r.cpu = after.cpu - before.cpu;
    r.switches = after.switches - before.switches;
    return r;
}

// ---- through the connection layer

bool PollUntil(tCPIPtr conn, uint32_t bits)
{
    // Gives up after 20,000 rounds with a sleep of 1 ms in each, so after at least 20 s. Idle
    // comes before Status in each round to let the connection advance first. One of the bits in
    // `bits` is enough.
    for (int i = 0; i < 20000; ++i) {
        CPI_Idle(conn);
        int32_t available = 0;
        uint32_t status = 0;
        (void)CPI_Status(conn, available, status);
        if (status & bits) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Connects two streams of the named transport within this process, both driven from the calling
// thread. The result is {server, client}, or two null pointers when a step fails, which callers
// detect by testing the server.
std::pair<tCPIPtr, tCPIPtr> Pair(const char* tool)
{
    tCPIPtr server = CPI_New(CPI_FindToolIndex(tool), nullptr, nullptr, nullptr, nullptr);
    // Port 0 lets the system choose a free port, so runs do not collide on a fixed one.
    if (!server || CPI_SetConfig(server, "127.0.0.1#0") != 0 || CPI_Listen(server) != 0) return {};
    // The port is known once the server listens, so the client's address can be built no earlier
    // than here.
    std::string config = "127.0.0.1#" + std::to_string(dynamic_cast<NetStreamObject*>(server->object)->LocalPort());
    tCPIPtr client = CPI_New(CPI_FindToolIndex(tool), nullptr, nullptr, nullptr, nullptr);
    if (!client || CPI_SetConfig(client, config.c_str()) != 0 || CPI_Open(client) != 0) return {};
    // The server has to take the call before the client is waited for, since this one thread
    // drives both ends.
    if (!PollUntil(server, cpiStatusIncomingCall) || CPI_Accept(server) != 0) return {};
    if (!PollUntil(client, cpiStatusOpen)) return {};
    return {server, client};
}

// Writes `total` bytes into `client` on a thread while this thread reads
// them from `server`, each side as the session layer drives a connection:
// Idle, Status, and a readiness wait when there is nothing to do. The bytes
// read.
uint64_t StreamTransfer(tCPIPtr server, tCPIPtr client, uint64_t total, const std::vector<uint8_t>& source)
{
    std::thread writer([&] {
        uint64_t sent = 0;
        while (sent < total) {
            int32_t available = 0;
            uint32_t status = 0;
            CPI_Idle(client);
            (void)CPI_Status(client, available, status);
            if (!(status & cpiStatusOpen)) return;
            // One write at a time: while the last is pending, wait up to 100 ms and look again.
            // The source is not modified during the transfer, so a pending write can go on reading
            // from it.
            if (status & cpiStatusWritePending) {
                (void)CPI_WaitForActivity(client, 100);
                continue;
            }
            int32_t length = static_cast<int32_t>(std::min<uint64_t>(kChunk, total - sent));
            // `sent` advances when the write is accepted; otherwise the next round offers the same
            // piece again. The offset wraps at 8 MiB less 64 KiB, so after 127 full pieces the
            // data starts again from offset 0. The source must be larger than one piece.
            if (CPI_Write(client, source.data() + (sent % (source.size() - kChunk)), length) == 0) sent += length;
        }
    });
    std::vector<uint8_t> buffer(256 << 10);
    uint64_t received = 0;
    while (received < total) {
        CPI_Idle(server);
        // Carries the buffer's capacity in and the number of bytes read out, so it is set anew in
        // each round.
        int32_t length = static_cast<int32_t>(buffer.size());
        if (CPI_Read(server, buffer.data(), length) == 0 && length > 0)
            received += static_cast<uint64_t>(length);
        else
            (void)CPI_WaitForActivity(server, 100);
    }
    // The thread uses this function's arguments by reference and must have ended before they go.
    writer.join();
    return received;
}

// Measures the transfer alone: connecting comes before the measurement and closing after it. A
// pair that cannot connect ends the program with status 1.
Result ThroughStreams(const char* tool, uint64_t total, const std::vector<uint8_t>& source)
{
    auto [server, client] = Pair(tool);
    if (!server) {
        std::fprintf(stderr, "%s: could not connect\n", tool);
        std::exit(1);
    }
    Result r = Measure(total, [&] { (void)StreamTransfer(server, client, total, source); });
    (void)CPI_Close(client, 0);
    (void)CPI_Close(server, 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
    return r;
}

// ---- plain sockets

Result PlainTcp(uint64_t total, const std::vector<uint8_t>& source)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address asks for port 0; getsockname then writes the chosen port back into it, and the
    // client connects to that same variable.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::exit(1);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept works on one thread because the kernel completes the handshake for
    // a listening socket and queues the connection.
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
    int server = ::accept(listener, nullptr, nullptr);
    Result r = Measure(total, [&] {
        std::thread writer([&] {
            uint64_t sent = 0;
            while (sent < total) {
                size_t n = std::min<uint64_t>(kChunk, total - sent);
                // A send may take less than it was offered, so `sent` grows by what was taken and
                // the next offset follows from it. MSG_NOSIGNAL turns a closed peer into an error
                // return instead of SIGPIPE.
                ssize_t done = ::send(client, source.data() + (sent % (source.size() - kChunk)), n, MSG_NOSIGNAL);
                if (done <= 0) return;
                sent += static_cast<uint64_t>(done);
            }
        });
        std::vector<uint8_t> buffer(256 << 10);
        uint64_t received = 0;
        while (received < total) {
            ssize_t got = ::recv(server, buffer.data(), buffer.size(), 0);
            // Zero means the other end closed, a negative value an error; both end the loop before
            // `total` is reached.
            if (got <= 0) break;
            received += static_cast<uint64_t>(got);
        }
        writer.join();
    });
    ::close(client);
    ::close(server);
    ::close(listener);
    return r;
}

// UDT's own segment size, which its sample programs keep on Linux.
constexpr int kUdtDefaultSegment = 1500;

int SettingsSegment()
{
    return static_cast<int>(tPrf_EngineRuntimeConfigOptions::Instance().GetUDTMaximumSegmentSize());
}

// The UDT counterpart of PlainTcp, with the segment size as a parameter so that the same transfer
// can be run with two sizes.
Result PlainUdtWithSegment(uint64_t total, const std::vector<uint8_t>& source, int mss)
{
    UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    // UDT accepts a segment size only before the socket is bound or connected, so the listener
    // sets it here and the client sets it ahead of its connect.
    UDT::setsockopt(listener, 0, UDT_MSS, &mss, sizeof mss);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (UDT::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR ||
        UDT::listen(listener, 1) == UDT::ERROR ||
        UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == UDT::ERROR)
        std::exit(1);
    UDTSOCKET client = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::setsockopt(client, 0, UDT_MSS, &mss, sizeof mss);
    UDTSOCKET server = UDT::INVALID_SOCK;
    // Accepts on a thread of its own while this one connects. `server` may be read only after the
    // join below.
    std::thread acceptor([&] { server = UDT::accept(listener, nullptr, nullptr); });
    if (UDT::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR) std::exit(1);
    acceptor.join();
    Result r = Measure(total, [&] {
        std::thread writer([&] {
            uint64_t sent = 0;
            while (sent < total) {
                int n = static_cast<int>(std::min<uint64_t>(kChunk, total - sent));
                // Like the TCP send, this may take part of the piece; UDT reports an error as a
                // negative count, which ends the writer.
                int done = UDT::send(
                    client, reinterpret_cast<const char*>(source.data() + (sent % (source.size() - kChunk))), n, 0);
                if (done <= 0) return;
                sent += static_cast<uint64_t>(done);
            }
        });
        std::vector<char> buffer(256 << 10);
        uint64_t received = 0;
        while (received < total) {
            int got = UDT::recv(server, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (got <= 0) break;
            received += static_cast<uint64_t>(got);
        }
        writer.join();
    });
    UDT::close(client);
    UDT::close(server);
    UDT::close(listener);
    return r;
}

// Gives the UDT run the signature that main's compare() takes for a plain transfer, with the
// segment size from the settings.
Result PlainUdt(uint64_t total, const std::vector<uint8_t>& source)
{
    return PlainUdtWithSegment(total, source, SettingsSegment());
}

// ---- throttled stream

void Throttled(const std::vector<uint8_t>& source)
{
    auto [server, client] = Pair("TCP/IP");
    if (!server) std::exit(1);
    constexpr uint64_t kRate = 20ull << 20;  // bytes per second
    ThrottleSettings s;
    // The sending side alone is limited, so the rate seen by the receiver shows how well the
    // sender keeps to it.
    s.sendThrottled = true;
    s.sendBytesPerPeriod = kRate;
    // In microseconds, like the start time below: a period of one second makes the bytes per
    // period equal to the rate per second.
    s.period = 1e6;
    s.sendSlices = 20;
    s.startTime = static_cast<double>(MicrosecondCounter());
    (void)CPI_SetThrottleRateInfo(client, s);
    // Three seconds' worth at the configured rate, 60 MiB, whatever size was given on the command
    // line.
    uint64_t total = 3 * kRate;
    auto start = std::chrono::steady_clock::now();
    uint64_t got = StreamTransfer(server, client, total, source);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 60 MiB in 3.0 s gives 20 MiB/s and a deviation of 0.0%; in 2.9 s it would be about 20.7
    // MiB/s and +3.4%.
    double observed = static_cast<double>(got) / seconds;
    std::printf("throttled TCP stream: configured %.2f MiB/s, receiver observed %.2f MiB/s (%+.1f%%)\n",
                static_cast<double>(kRate) / (1 << 20), observed / (1 << 20),
                100.0 * (observed - static_cast<double>(kRate)) / static_cast<double>(kRate));
    (void)CPI_Close(client, 0);
    (void)CPI_Close(server, 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    // Empty runs all three parts. As the second argument, it needs the size in front of it.
    const std::string only = argc > 2 ? argv[2] : "";
    uint64_t total = mib << 20;
    // Both transports are set up before Pair() looks them up by name.
    InitTCPLibrary();
    InitUDTLibrary();
    std::vector<uint8_t> source(8 << 20);
    // The low byte runs through all 256 values, and the shift adds one more every 512 bytes, so
    // neighbouring 512-byte blocks differ: byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

    std::printf("moving %llu MiB over loopback\n", static_cast<unsigned long long>(mib));
    // The stream pair, then the plain pair of the same transport, side by side.
    // Returns the plain pair's figure.
    auto compare = [&](const char* tool, const char* name, const char* plainName,
                       Result (*plain)(uint64_t, const std::vector<uint8_t>&), const char* transport) {
        // The two runs follow one another, as the usage counters could not tell them apart if they
        // overlapped.
        Result stream = ThroughStreams(tool, total, source);
        Result bare = plain(total, source);
        Print(name, stream);
        Print(plainName, bare);
        // Both moved the same number of bytes, so the inverse ratio of the times is the ratio of
        // the throughputs: 2.0 s plain against 2.5 s through the stream prints 80%.
        std::printf("  NetStream reaches %.0f%% of plain %s\n", 100.0 * bare.seconds / stream.seconds, transport);
        return bare;
    };
    if (only.empty() || only == "tcp")
        (void)compare("TCP/IP", "TCP NetStream pair", "TCP plain blocking sockets", PlainTcp, "TCP");
    if (only.empty() || only == "udt") {
        // Kept because it is also the settings' side of the segment comparison below, which saves
        // a third plain run.
        const Result bare = compare("UDT", "UDT NetStream pair", "UDT plain socket pair", PlainUdt, "UDT");
        // What the settings' segment costs against UDT's own: the packets per
        // byte, and with them the per-packet work of both ends, differ.
        const Result wide = PlainUdtWithSegment(total, source, kUdtDefaultSegment);
        Print("UDT plain pair, 1500 segment", wide);
        // UDT's own segment is the 100% mark here: 4 s with it against 5 s with the settings' size
        // prints 80%.
        std::printf("  plain UDT with the settings' %d-byte segment reaches %.0f%% of UDT's own %d\n",
                    SettingsSegment(), 100.0 * wide.seconds / bare.seconds, kUdtDefaultSegment);
    }
    if (only.empty() || only == "throttle") Throttled(source);
    return 0;
}
