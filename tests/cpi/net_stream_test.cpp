// NetStream over real loopback sockets, TCP and UDT: bulk integrity, closing
// peers, silent and resetting peers, cancelled connects, shared listeners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cpi/net_stream_listen.h"
#include "cpi/socket_provider.h"
#include "cpi/stream_objects.h"
#include "cpi/udt_provider.h"
#include "platform/win32/plat_thread.h"
#include "runtime/cooperative_thread.h"
#include "runtime/runtime_options.h"
#include "stream_test_support.h"
#include "support/kept_descriptors.h"
#include "support/process_threads.h"

namespace {

using namespace std::chrono_literals;

class Stream : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { StartConnectionLibraries(); }
    bool IsUDT() const { return std::strcmp(GetParam(), "UDT") == 0; }
};

std::string ParamName(const ::testing::TestParamInfo<const char*>& info)
{
    return std::strcmp(info.param, "UDT") == 0 ? "UDT" : "TCP";
}

// Puts `change` into the socket calls for the rest of the scope; the calls
// before come back at its end, also when an assertion ends a test early.
class InjectedSocketCalls {
public:
    explicit InjectedSocketCalls(void (*change)(SocketCalls& calls))
    {
        SocketCalls calls = DefaultSocketCalls();
        change(calls);
        mBefore = SetSocketCalls(calls);
    }
    ~InjectedSocketCalls() { (void)SetSocketCalls(mBefore); }
    InjectedSocketCalls(const InjectedSocketCalls&) = delete;
    InjectedSocketCalls& operator=(const InjectedSocketCalls&) = delete;

private:
    SocketCalls mBefore{};
};

TEST_P(Stream, BulkBothWaysArrivesWholeAndInOrder)
{
    auto [server, client] = ConnectedPair(GetParam());
    ASSERT_NE(server, nullptr);
    PumpSide a, b;
    a.conn = client;
    a.total = IsUDT() ? kBigUdtTransfer : kBigTransfer;
    a.seed = 11;
    b.conn = server;
    b.total = a.total;
    b.seed = 29;
    ASSERT_TRUE(PumpBothWays(a, b)) << "sent " << a.sent << "/" << b.sent << " received " << a.received << "/"
                                    << b.received;
    EXPECT_EQ(a.sentHash.Final(), b.receivedHash.Final());
    EXPECT_EQ(b.sentHash.Final(), a.receivedHash.Final());
    EXPECT_EQ(CPI_Close(client, 0), 0);
    EXPECT_EQ(CPI_Close(server, 0), 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

TEST_P(Stream, WriteBeyondTheRingGoesToTheReserve)
{
    tCPIPtr server = nullptr, client = nullptr;  // not a structured binding: lambdas below capture them
    std::tie(server, client) = ConnectedPair(GetParam());
    ASSERT_NE(server, nullptr);
    // More than the send ring holds: all bytes are taken, the rest waits in
    // the reserve and a second write is refused until it drained.
    std::vector<uint8_t> big(600000);
    ByteSource(7).Fill(big.data(), big.size());
    int32_t length = static_cast<int32_t>(big.size());
    ASSERT_EQ(CPI_Write(client, big.data(), length), 0);
    EXPECT_EQ(length, static_cast<int32_t>(big.size()));
    int32_t available = 0;
    uint32_t status = 0;
    ASSERT_EQ(CPI_Status(client, available, status), 0);
    if (status & cpiStatusWritePending) {
        int32_t one = 1;
        EXPECT_EQ(CPI_Write(client, big.data(), one), 1);
    }
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(70000);
    ASSERT_TRUE(PollUntil(server, [&](uint32_t, int32_t avail) {
        if (avail > 0) {
            int32_t n = static_cast<int32_t>(buffer.size());
            if (CPI_Read(server, buffer.data(), n) == 0) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        return got.size() == big.size();
    }));
    EXPECT_EQ(Sha256Of(got), Sha256Of(big));
    ASSERT_TRUE(
        PollUntil(client, [](uint32_t s, int32_t) { return !(s & (cpiStatusWritePending | cpiStatusSendQueued)); }));
    // Read with a length above what waits returns only what waits.
    int32_t one = 3;
    ASSERT_EQ(CPI_Write(client, "xyz", one), 0);
    ASSERT_TRUE(PollUntil(server, [](uint32_t, int32_t avail) { return avail == 3; }));
    int32_t n = 100;
    ASSERT_EQ(CPI_Read(server, buffer.data(), n), 0);
    EXPECT_EQ(n, 3);
    n = 100;
    EXPECT_EQ(CPI_Read(server, buffer.data(), n), 1);
    EXPECT_EQ(n, 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

TEST_P(Stream, ClosingPeerLeavesItsDataReadableThenReportsTheEnd)
{
    // A closing UDT socket gives up its unsent data after its linger time,
    // which the tests keep short; on a loaded machine the last bytes can take
    // longer than that, so this pair lingers long enough to deliver them.
    const int shortLinger = UDTProvider::LingerSeconds();
    UDTProvider::SetLingerSeconds(60);
    auto [server, client] = ConnectedPair(GetParam());
    UDTProvider::SetLingerSeconds(shortLinger);
    ASSERT_NE(server, nullptr);
    std::vector<uint8_t> data(100000);
    ByteSource(3).Fill(data.data(), data.size());
    int32_t length = static_cast<int32_t>(data.size());
    ASSERT_EQ(CPI_Write(client, data.data(), length), 0);
    ASSERT_TRUE(PollUntil(client, [](uint32_t s, int32_t) { return !(s & cpiStatusSendQueued); }));
    EXPECT_EQ(CPI_Close(client, 0), 0);
    // The server sees the end (no open bit) with every byte still waiting.
    ASSERT_TRUE(PollUntil(server, [](uint32_t s, int32_t) { return !(s & cpiStatusOpen); }));
    int32_t available = 0;
    uint32_t status = 0;
    ASSERT_EQ(CPI_Status(server, available, status), 0);
    EXPECT_EQ(available, static_cast<int32_t>(data.size()));
    EXPECT_TRUE(status & cpiStatusDataAvail);
    std::vector<uint8_t> got(data.size());
    int32_t n = static_cast<int32_t>(got.size());
    ASSERT_EQ(CPI_Read(server, got.data(), n), 0);
    EXPECT_EQ(n, static_cast<int32_t>(data.size()));
    EXPECT_EQ(got, data);
    ASSERT_EQ(CPI_Status(server, available, status), 0);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(status & (cpiStatusOpen | cpiStatusDataAvail), 0u);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

TEST_P(Stream, StatusTextsAndRemoteAddress)
{
    uint16_t port = 0;
    tCPIPtr server = ListenOnLoopback(GetParam(), port);
    ASSERT_NE(server, nullptr);
    char text[128];
    CPI_GetStatusText(server, text, sizeof text);
    EXPECT_EQ(std::string(text), "127.0.0.1, port " + std::to_string(port));
    tCPIPtr client = ConnectToLoopback(GetParam(), port);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(PollUntil(server, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; }));
    ASSERT_EQ(CPI_Accept(server), 0);
    CPI_GetStatusText(client, text, sizeof text);
    std::string line = text;
    EXPECT_NE(line.find(" <-> 127.0.0.1:" + std::to_string(port)), std::string::npos) << line;
    std::string answer;
    ASSERT_EQ(CPI_GetInfo(client, "CONREMOTEIPADDR", answer), 0);
    EXPECT_EQ(answer, std::to_string(0x0100007Fu));  // 127.0.0.1 read little-endian
    CPI_Dispose(client);
    CPI_Dispose(server);
}

// This process's descriptors that are sockets, with the socket each one
// names ("socket:[inode]").
std::map<int, std::string> SocketDescriptors()
{
    std::map<int, std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:", 0) == 0)
            sockets.emplace(std::stoi(entry.path().filename().string()), target);
    }
    return sockets;
}

// Every socket a connection makes (the listening one, the accepted one, the
// caller's, UDT's UDP sockets) is closed on exec: none reaches a child.
TEST_P(Stream, SocketsNeverReachAChildProcess)
{
    // New sockets are told apart by the socket, not by the descriptor's
    // number: UDT closes an earlier test's UDP socket from its own thread a
    // little later, and a socket made here may take that freed number.
    std::set<std::string> before;
    for (const auto& [fd, socket] : SocketDescriptors())
        before.insert(socket);
    auto [server, client] = ConnectedPair(GetParam());
    ASSERT_NE(server, nullptr);
    std::vector<int> made;
    for (const auto& [fd, socket] : SocketDescriptors())
        if (!before.count(socket)) made.push_back(fd);
    EXPECT_GE(made.size(), IsUDT() ? 2u : 3u);
    for (int fd : made) {
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "descriptor " << fd;
    }
    (void)CPI_Close(client, 0);
    (void)CPI_Close(server, 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

// The owner's readiness wait ends when bytes arrive, when the send side
// gets room again, when another thread wakes it, and when the peer goes;
// with nothing happening it runs to its end.
TEST_P(Stream, ReadinessWaitEndsWhenTheConnectionChanges)
{
    tCPIPtr server = nullptr, client = nullptr;  // not a structured binding: lambdas below capture them
    std::tie(server, client) = ConnectedPair(GetParam());
    ASSERT_NE(server, nullptr);
    (void)CPI_WaitForActivity(server, 0);  // what happened while connecting
    (void)CPI_WaitForActivity(client, 0);
    EXPECT_FALSE(CPI_WaitForActivity(server, 50));

    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        int32_t n = 3;
        (void)CPI_Write(client, "abc", n);
    });
    EXPECT_TRUE(CPI_WaitForActivity(server, testlimits::kHangLimitMs));
    writer.join();
    EXPECT_TRUE(PollUntil(server, [](uint32_t, int32_t avail) { return avail == 3; }));

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        CPI_Wake(server);
    });
    EXPECT_TRUE(CPI_WaitForActivity(server, testlimits::kHangLimitMs));
    waker.join();

    // A write beyond the ring leaves the send side full until the peer
    // reads; the wait ends once there is room again.
    std::vector<uint8_t> data(1 << 20, 0x42);
    int32_t length = static_cast<int32_t>(data.size());
    ASSERT_EQ(CPI_Write(client, data.data(), length), 0);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(64 << 10);
        while (reading) {
            CPI_Idle(server);
            int32_t n = static_cast<int32_t>(buffer.size());
            if (CPI_Read(server, buffer.data(), n) != 0) (void)CPI_WaitForActivity(server, 10);
        }
    });
    EXPECT_TRUE(PollUntil(
        client,
        [&](uint32_t s, int32_t) {
            if (!(s & cpiStatusWritePending)) return true;
            EXPECT_TRUE(CPI_WaitForActivity(client, testlimits::kHangLimitMs));
            return false;
        },
        testlimits::kHangLimit));
    reading = false;
    reader.join();

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        (void)CPI_Close(client, 0);
    });
    // (What is still on its way is read: the end shows behind it.)
    std::vector<uint8_t> rest(256 << 10);
    EXPECT_TRUE(PollUntil(
        server,
        [&](uint32_t s, int32_t avail) {
            if (!(s & cpiStatusOpen)) return true;
            int32_t n = static_cast<int32_t>(rest.size());
            if (avail == 0 || CPI_Read(server, rest.data(), n) != 0) {
                EXPECT_TRUE(CPI_WaitForActivity(server, testlimits::kHangLimitMs));
            }
            return false;
        },
        testlimits::kHangLimit));
    closer.join();
    (void)CPI_Close(server, 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

INSTANTIATE_TEST_SUITE_P(Transports, Stream, ::testing::Values("TCP/IP", "UDT"), ParamName);

// ---- TCP-only cases (the kernel's behaviour makes them checkable)

// A plain listening socket on 127.0.0.1 with the given backlog.
int PlainListener(uint16_t& port, int backlog)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress();
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int PlainConnect(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = LoopbackAddress(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

TEST(TcpStream, CloseAgainstASilentPeerEndsAndLeavesNothingBehind)
{
    StartConnectionLibraries();
    const ProcessThreads threads = ThreadsNow();
    const OpenDescriptors descriptors = OpenDescriptorsFrom();
    uint16_t port = 0;
    int listener = PlainListener(port, 4);
    ASSERT_GE(listener, 0);
    tCPIPtr conn = ConnectToLoopback("TCP/IP", port);
    ASSERT_NE(conn, nullptr);
    int silent = ::accept(listener, nullptr, nullptr);  // never reads, never writes
    ASSERT_GE(silent, 0);
    // Fill every buffer on the way so that the send thread blocks in send:
    // more than the socket buffers of both ends hold, so that the bytes reach
    // the peer and the rest still waits.
    std::vector<uint8_t> data(8 << 20, 0x5a);
    int32_t length = static_cast<int32_t>(data.size());
    ASSERT_EQ(CPI_Write(conn, data.data(), length), 0);
    ASSERT_TRUE(testlimits::WaitUntil([&] {
        int queued = 0;
        return ::ioctl(silent, FIONREAD, &queued) == 0 && queued > 0;
    }));
    {
        // The close ends by itself: the send thread's wait for its send is
        // bounded, and then the socket is interrupted.
        testlimits::HangWatch watch("the close against a silent peer");
        EXPECT_EQ(CPI_Close(conn, 0), 0);
    }
    CPI_Dispose(conn);
    ::close(silent);
    ::close(listener);
    // Only what this case made counts: earlier tests' UDT sockets and
    // threads may still be ending beside it.
    EXPECT_EQ(MadeSince(descriptors), std::vector<std::string>{});
    EXPECT_TRUE(NoThreadMadeSince(threads)) << ThreadsMadeSince(threads);
}

TEST(TcpStream, PeerResetInTheMiddleOfASendLeavesTheProcessAlive)
{
    StartConnectionLibraries();
    uint16_t port = 0;
    int listener = PlainListener(port, 4);
    ASSERT_GE(listener, 0);
    tCPIPtr conn = ConnectToLoopback("TCP/IP", port);
    ASSERT_NE(conn, nullptr);
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> data(4 << 20, 0x33);
    int32_t length = static_cast<int32_t>(data.size());
    ASSERT_EQ(CPI_Write(conn, data.data(), length), 0);
    char some[4096];
    (void)::recv(peer, some, sizeof some, 0);
    linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);  // RST
    ASSERT_TRUE(PollUntil(conn, [](uint32_t s, int32_t) { return !(s & cpiStatusOpen); }));
    char error[256];
    CPI_GetError(conn, error, sizeof error);
    EXPECT_STREQ(error, "The connection was refused or reset by the remote host.");
    CPI_GetError(conn, error, sizeof error);
    EXPECT_STREQ(error, "");  // handed out once: a collecting loop ends
    EXPECT_EQ(CPI_Close(conn, 0), 0);
    CPI_Dispose(conn);
    ::close(listener);
}

// The peer says something and resets the connection; our next write meets
// the reset and ends the send side before the receive side has taken in what
// the peer said (its receives are held back here, as a loaded machine can).
// Until those bytes are in, the connection does not read as closed: a reader
// told "closed, nothing left" would never see them (a TLS peer's alert that
// says why it refused us arrives this way).
std::atomic<bool> gHoldRecv{false};
ssize_t HeldRecv(int fd, void* buffer, size_t size, int flags)
{
    while (gHoldRecv.load()) std::this_thread::sleep_for(1ms);
    return ::recv(fd, buffer, size, flags);
}

TEST(TcpStream, BytesThePeerSentBeforeItsResetAreReadThoughASendMetTheResetFirst)
{
    StartConnectionLibraries();
    const InjectedSocketCalls injected([](SocketCalls& calls) { calls.recv = &HeldRecv; });
    uint16_t port = 0;
    int listener = PlainListener(port, 4);
    ASSERT_GE(listener, 0);
    gHoldRecv = true;
    tCPIPtr conn = ConnectToLoopback("TCP/IP", port);
    ASSERT_NE(conn, nullptr);
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::string lastWords = "last words";
    ASSERT_EQ(::send(peer, lastWords.data(), lastWords.size(), 0), static_cast<ssize_t>(lastWords.size()));
    linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);  // RST
    std::this_thread::sleep_for(100ms);
    int32_t length = 5;
    (void)CPI_Write(conn, "hello", length);  // meets the reset
    std::thread release([] {
        std::this_thread::sleep_for(300ms);
        gHoldRecv = false;
    });
    int32_t availableWhenClosed = -1;
    const bool closed = PollUntil(conn, [&](uint32_t s, int32_t available) {
        if (s & cpiStatusOpen) return false;
        availableWhenClosed = available;
        return true;
    });
    release.join();
    ASSERT_TRUE(closed);
    EXPECT_EQ(availableWhenClosed, static_cast<int32_t>(lastWords.size()))
        << "the connection read as closed before the peer's last bytes were in";
    char got[64] = {};
    length = sizeof got;
    EXPECT_EQ(CPI_Read(conn, got, length), 0);
    EXPECT_EQ(std::string(got, std::max(length, 0)), lastWords);
    length = 5;
    EXPECT_EQ(CPI_Write(conn, "again", length), kCPINotOpen);
    EXPECT_EQ(CPI_Close(conn, 0), 0);
    CPI_Dispose(conn);
    ::close(listener);
}

// A write that finds the send ring empty hands its bytes to the socket
// itself, without waiting; what the socket does not take goes through the
// ring. The injected send of the non-waiting calls takes part of them, none,
// or fails.
enum class DirectSend { kPart, kNone, kFail };
std::atomic<DirectSend> gDirectSend{DirectSend::kPart};
std::atomic<int> gDirectSends{0};
ssize_t InjectedSendmsg(int fd, const msghdr* message, int flags)
{
    if (!(flags & MSG_DONTWAIT)) return ::sendmsg(fd, message, flags);
    ++gDirectSends;
    switch (gDirectSend.load()) {
        case DirectSend::kPart: {
            iovec piece = message->msg_iov[0];
            piece.iov_len = std::min<size_t>(piece.iov_len, 1000);
            msghdr cut = *message;
            cut.msg_iov = &piece;
            cut.msg_iovlen = 1;
            return ::sendmsg(fd, &cut, flags);
        }
        case DirectSend::kNone:
            errno = EAGAIN;
            return -1;
        case DirectSend::kFail:
            break;
    }
    errno = ECONNRESET;
    return -1;
}

TEST(TcpStream, WritesTheSocketTakesInPartOrNotAtAllKeepTheirOrder)
{
    StartConnectionLibraries();
    const InjectedSocketCalls injected([](SocketCalls& calls) { calls.sendmsg = &InjectedSendmsg; });
    for (DirectSend mode : {DirectSend::kPart, DirectSend::kNone}) {
        SCOPED_TRACE(static_cast<int>(mode));
        gDirectSend = mode;
        gDirectSends = 0;
        auto [server, client] = ConnectedPair("TCP/IP");
        ASSERT_NE(server, nullptr);
        PumpSide a, b;
        a.conn = client;
        a.total = kBigTransfer;
        a.seed = 5;
        b.conn = server;
        b.total = kBigTransfer / 2;
        b.seed = 17;
        ASSERT_TRUE(PumpBothWays(a, b));
        EXPECT_EQ(a.sentHash.Final(), b.receivedHash.Final());
        EXPECT_EQ(b.sentHash.Final(), a.receivedHash.Final());
        EXPECT_GT(gDirectSends.load(), 0);
        CPI_Dispose(client);
        CPI_Dispose(server);
    }
    // A failed direct send ends the connection with the socket's error, as a
    // failed send of the send thread does.
    gDirectSend = DirectSend::kFail;
    auto [server, client] = ConnectedPair("TCP/IP");
    ASSERT_NE(server, nullptr);
    int32_t length = 5;
    ASSERT_EQ(CPI_Write(client, "hello", length), 0);
    ASSERT_TRUE(PollUntil(client, [](uint32_t s, int32_t) { return !(s & cpiStatusOpen); }));
    char error[256];
    CPI_GetError(client, error, sizeof error);
    EXPECT_STREQ(error, "The connection was refused or reset by the remote host.");
    length = 5;
    EXPECT_EQ(CPI_Write(client, "again", length), kCPINotOpen);
    EXPECT_EQ(CPI_Close(client, 0), 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

// Direct sends by the size of what they carried and whether their caller held
// the cooperative baton.
std::atomic<size_t> gLargeSendsHoldingBaton{0};
std::atomic<size_t> gLargeSendsWithoutBaton{0};
std::atomic<size_t> gSmallSends{0};
ssize_t BatonWatchingSendmsg(int fd, const msghdr* message, int flags)
{
    if (flags & MSG_DONTWAIT) {
        if (message->msg_iov[0].iov_len < 16 * 1024)
            ++gSmallSends;
        else
            ++(CooperativeThread::HoldsBaton() ? gLargeSendsHoldingBaton : gLargeSendsWithoutBaton);
    }
    return ::sendmsg(fd, message, flags);
}

TEST(TcpStream, ALargeDirectSendGoesWithTheBatonGivenUp)
{
    // On loopback the socket call also carries the bytes through the
    // receiving end: the other engine threads run meanwhile. A small send
    // costs less than the hand-over and keeps the baton.
    StartConnectionLibraries();
    const InjectedSocketCalls injected([](SocketCalls& calls) { calls.sendmsg = &BatonWatchingSendmsg; });
    ASSERT_TRUE(CooperativeThread::Initialize());
    struct LayerEnd {
        ~LayerEnd() { CooperativeThread::Shutdown(); }
    } layerEnd;
    tCPIPtr server = nullptr, client = nullptr;  // not a structured binding: lambdas below capture them
    std::tie(server, client) = ConnectedPair("TCP/IP");
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(CooperativeThread::HoldsBaton());
    std::vector<char> bytes(256 * 1024, 'x');
    for (int32_t size : {64 * 1024, 100, 128 * 1024}) {
        int32_t length = size;
        ASSERT_EQ(CPI_Write(client, bytes.data(), length), 0);
        // All of it arrives before the next write, which so finds the send
        // ring empty again.
        size_t received = 0;
        ASSERT_TRUE(PollUntil(server, [&](uint32_t, int32_t available) {
            int32_t got = std::min<int32_t>(available, static_cast<int32_t>(bytes.size()));
            if (got > 0 && CPI_Read(server, bytes.data(), got) == 0) received += static_cast<size_t>(got);
            return received >= static_cast<size_t>(size);
        }));
    }
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
    EXPECT_EQ(gLargeSendsHoldingBaton.load(), 0u);
    EXPECT_GE(gLargeSendsWithoutBaton.load(), 2u);
    EXPECT_GE(gSmallSends.load(), 1u);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

// The piecewise hand-overs of a TLS connection: records sealed into the
// send ring and taken from the receive ring a header and a body at a time.
TEST(TcpStream, PiecesCrossTheRingsWholeWithHeldBytesPassedOnAndAFullReceiveRingRefilled)
{
    StartConnectionLibraries();
    auto [server, client] = ConnectedPair("TCP/IP");
    ASSERT_NE(server, nullptr);
    NetStream* sender = ObjectOf(client)->Stream();
    NetStream* receiver = ObjectOf(server)->Stream();

    // A piece far below half the ring waits in it until the writer's turn
    // ends: an Idle of the writer passes it on, without another write. (The
    // pause lets the new send thread find its ring empty and wait first.)
    std::this_thread::sleep_for(50ms);
    int32_t length = 5;
    ASSERT_EQ(sender->WritePart("hello", length), 0);
    ASSERT_EQ(length, 5);
    CPI_Idle(client);
    ASSERT_TRUE(PollUntil(server, [](uint32_t, int32_t available) { return available == 5; }));
    char word[8] = {};
    length = 8;
    ASSERT_EQ(receiver->ReadPart(word, length), 0);
    EXPECT_EQ(std::string(word, 5), "hello");

    // Pieces of sizes that fit no ring evenly, so that pieces and the
    // reader's header-and-body reads straddle the end of both rings; the
    // reader first lets its ring fill up, then takes it in small pieces
    // that free less than half of it each.
    const uint64_t total = kBigTransfer / 4;
    std::vector<uint8_t> data(total);
    ByteSource(41).Fill(data.data(), data.size());
    const int32_t writes[] = {16406, 1, 70001, 5, 131072 + 3, 999};
    const int32_t reads[] = {5, 16401, 3, 70000};
    uint64_t sent = 0;
    uint64_t received = 0;
    size_t writeTurn = 0;
    size_t readTurn = 0;
    bool filled = false;
    const uint32_t ringSize = tPrf_EngineRuntimeConfigOptions::Instance().GetReceiveBufferSize();
    Sha256 receivedHash;
    std::vector<uint8_t> buffer(70000);
    const auto end = std::chrono::steady_clock::now() + testlimits::kHangLimit;
    while (received < total && std::chrono::steady_clock::now() < end) {
        CPI_Idle(client);
        if (sent < total) {
            int32_t piece = static_cast<int32_t>(std::min<uint64_t>(writes[writeTurn], total - sent));
            ASSERT_EQ(sender->WritePart(data.data() + sent, piece), 0);
            sent += static_cast<uint64_t>(piece);
            // A full ring takes nothing: the writer waits for room, which
            // also passes on what it holds.
            if (piece == 0)
                (void)sender->WaitForActivity(10);
            else
                writeTurn = (writeTurn + 1) % std::size(writes);
        } else {
            sender->PushSend();
        }
        int32_t available = 0;
        uint32_t status = 0;
        CPI_Idle(server);
        ASSERT_EQ(CPI_Status(server, available, status), 0);
        ASSERT_TRUE(status & cpiStatusOpen);
        // The receive ring is full once it holds its whole size.
        filled = filled || available >= static_cast<int32_t>(ringSize) || sent == total;
        if (!filled) continue;
        length = std::min<int32_t>(reads[readTurn], static_cast<int32_t>(buffer.size()));
        if (receiver->ReadPart(buffer.data(), length) == 0) {
            receivedHash.Update(buffer.data(), static_cast<size_t>(length));
            received += static_cast<uint64_t>(length);
            readTurn = (readTurn + 1) % std::size(reads);
        } else {
            (void)receiver->WaitForActivity(10);
        }
    }
    ASSERT_EQ(received, total);
    EXPECT_EQ(receivedHash.Final(), Sha256Of(data));
    EXPECT_EQ(CPI_Close(client, 0), 0);
    EXPECT_EQ(CPI_Close(server, 0), 0);
    CPI_Dispose(client);
    CPI_Dispose(server);
}

// A connect whose handshake the kernel tries again for hours (the most SYN
// retransmissions it allows) rather than for about two minutes: a connect to
// a peer that never answers cannot end on its own within the hang limit.
int PatientConnect(int fd, const sockaddr* address, socklen_t length)
{
    const int retries = 127;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &retries, sizeof retries) != 0) return -1;
    return ::connect(fd, address, length);
}

// The accept queue of a listening socket is full: the kernel drops further
// handshakes.
bool AcceptQueueFull(int listener)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    // Of a listening socket: the queue's length and its limit.
    return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > info.tcpi_sacked;
}

TEST(TcpStream, ConnectWithoutAnswerCanBeCancelled)
{
    StartConnectionLibraries();
    const InjectedSocketCalls injected([](SocketCalls& calls) { calls.connect = &PatientConnect; });
    const ProcessThreads threads = ThreadsNow();
    uint16_t port = 0;
    int listener = PlainListener(port, 0);  // never accepts
    ASSERT_GE(listener, 0);
    // Fill the accept queue; further handshakes then get no answer.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i)
        fillers.push_back(PlainConnect(port));
    ASSERT_TRUE(testlimits::WaitUntil([&] { return AcceptQueueFull(listener); }));
    tCPIPtr conn = NewHandle("TCP/IP");
    ASSERT_NE(conn, nullptr);
    std::string config = "127.0.0.1#" + std::to_string(port);
    ASSERT_EQ(CPI_SetConfig(conn, config.c_str()), 0);
    ASSERT_EQ(CPI_Open(conn), 0);
    EXPECT_FALSE(PollUntil(
        conn, [](uint32_t s, int32_t) { return (s & cpiStatusOpen) != 0; }, 300ms));
    int32_t available = 0;
    uint32_t status = 0;
    ASSERT_EQ(CPI_Status(conn, available, status), 0);
    EXPECT_TRUE(status & cpiStatusOpening);
    {
        // The connect cannot end by itself meanwhile: the close ends it.
        testlimits::HangWatch watch("the close of a connect without answer");
        EXPECT_EQ(CPI_Close(conn, 0), 0);
    }
    ASSERT_EQ(CPI_Status(conn, available, status), 0);
    EXPECT_EQ(status, 0u);
    CPI_Dispose(conn);
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
    EXPECT_TRUE(NoThreadMadeSince(threads)) << ThreadsMadeSince(threads);
}

// UDT's handshake waits a limited time for its answer (a few attempts of
// UDTProvider's own limit each); a close meanwhile ends it at once, with the
// error of a closed connect instead of the time-out's. A connect that ran out
// its attempts before the close came (a starved test thread) checks nothing:
// the round is made again.
TEST(UdtStream, ConnectWithoutAnswerCanBeCancelled)
{
    StartConnectionLibraries();
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // bound, never replies
    sockaddr_in address = LoopbackAddress();
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string config = "127.0.0.1#" + std::to_string(ntohs(address.sin_port));
    // UDT's code of a handshake left unanswered (set-up, time-out).
    const int32_t timedOut = 1001;
    ASSERT_NE(UDTProvider::MessageFor(timedOut).find("time"), std::string::npos) << UDTProvider::MessageFor(timedOut);
    int32_t ended = timedOut;
    int rounds = 0;
    const bool closed = testlimits::RepeatUntil([&] { return ended != timedOut || HasFailure(); }, [&] {
        ++rounds;
        tCPIPtr conn = NewHandle("UDT");
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(CPI_SetConfig(conn, config.c_str()), 0);
        ASSERT_EQ(CPI_Open(conn), 0);
        // The handshake is out: the connect waits for its answer.
        pollfd handshake{udp, POLLIN, 0};
        ASSERT_EQ(::poll(&handshake, 1, static_cast<int>(testlimits::kHangLimitMs)), 1);
        char datagram[2048];
        while (::recv(udp, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
        }
        {
            testlimits::HangWatch watch("the close of a UDT connect without answer");
            EXPECT_EQ(CPI_Close(conn, 0), 0);
        }
        ended = ObjectOf(conn)->Stream()->LastErrorCode();
        int32_t available = 0;
        uint32_t status = 0;
        EXPECT_EQ(CPI_Status(conn, available, status), 0);
        EXPECT_EQ(status, 0u);
        CPI_Dispose(conn);
    });
    EXPECT_TRUE(closed) << "each of " << rounds << " connects ran out its own time before the close ended it";
    EXPECT_NE(ended, timedOut);
    ::close(udp);
}

// A write that finds the send ring empty gives UDT what its send buffer has
// room for. With a peer that reads nothing, the buffers fill; from then on
// the direct send takes nothing instead of waiting for room, and takes again
// once the peer read and acknowledged. The bytes arrive whole and in order.
TEST(UdtStream, DirectSendTakesWhatFitsAndNeverWaitsForRoom)
{
    StartConnectionLibraries();
    UDTProvider listener;
    sockaddr_in address = LoopbackAddress();
    uint16_t port = 0;
    ASSERT_EQ(listener.SetupSocketAndListen(address, port), 0);
    address.sin_port = htons(port);
    std::unique_ptr<SocketProvider> server;
    std::thread accepting([&] {
        sockaddr_in peer{};
        server = listener.Accept(peer);
    });
    UDTProvider client;
    ASSERT_EQ(client.SetupSocketForConnect(&address, 0, 0), 0);
    const int32_t connected = client.Connect(address);
    accepting.join();
    ASSERT_EQ(connected, 0);
    ASSERT_NE(server, nullptr);

    ByteSource source(23);
    Sha256 sentHash;
    std::vector<uint8_t> chunk(1 << 20);
    size_t offset = chunk.size();
    uint64_t sent = 0;
    // Offers the rest of the chunk (a new one when it is used up); bytes taken.
    auto offer = [&] {
        if (offset == chunk.size()) {
            source.Fill(chunk.data(), chunk.size());
            offset = 0;
        }
        const int64_t taken = client.SendNow(chunk.data() + offset, chunk.size() - offset);
        if (taken > 0) {
            sentHash.Update(chunk.data() + offset, static_cast<size_t>(taken));
            offset += static_cast<size_t>(taken);
            sent += static_cast<uint64_t>(taken);
        }
        return taken;
    };
    int64_t taken = 0;
    while ((taken = offer()) > 0 && sent < (1ull << 30)) {
    }
    ASSERT_EQ(taken, 0) << client.LastError();
    EXPECT_GT(sent, chunk.size());
    EXPECT_EQ(offer(), 0);

    // The peer reads what came so far; then the sender's buffer takes again.
    Sha256 receivedHash;
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t received = 0;
    auto receive = [&](uint64_t until) {
        while (received < until) {
            const int64_t got = server->Recv(buffer.data(), buffer.size());
            if (got <= 0) return false;
            receivedHash.Update(buffer.data(), static_cast<size_t>(got));
            received += static_cast<uint64_t>(got);
        }
        return true;
    };
    ASSERT_TRUE(receive(sent));
    ASSERT_TRUE(testlimits::WaitUntil([&] { return (taken = offer()) != 0; }));
    ASSERT_TRUE(receive(sent));
    EXPECT_EQ(receivedHash.Final(), sentHash.Final());

    // A socket closed under it fails the direct send.
    client.Interrupt();
    EXPECT_EQ(client.SendNow(chunk.data(), 1), -1);
    EXPECT_NE(client.LastError(), 0);
    (void)client.Close();
    (void)server->Close();
    (void)listener.Close();
}

// ---- shared listeners

TEST(Listeners, TakeoverAndAddressInUse)
{
    StartConnectionLibraries();
    size_t listeners = NetStreamListen::CountForTesting();
    uint16_t port = 0;
    tCPIPtr first = ListenOnLoopback("TCP/IP", port);
    ASSERT_NE(first, nullptr);
    std::string specific = "127.0.0.1#" + std::to_string(port);
    std::string any = "#" + std::to_string(port);

    // While the first waits for its call the port is in use.
    tCPIPtr second = NewHandle("TCP/IP");
    ASSERT_EQ(CPI_SetConfig(second, specific.c_str()), 0);
    EXPECT_EQ(CPI_Listen(second), 2);
    char error[256];
    CPI_GetError(second, error, sizeof error);
    EXPECT_STREQ(error, "The address is already in use.");
    // Any interface against one interface: a conflict either way.
    tCPIPtr wide = NewHandle("TCP/IP");
    ASSERT_EQ(CPI_SetConfig(wide, any.c_str()), 0);
    EXPECT_EQ(CPI_Listen(wide), 2);
    // Another transport may use the same port number.
    tCPIPtr udt = NewHandle("UDT");
    ASSERT_EQ(CPI_SetConfig(udt, specific.c_str()), 0);
    EXPECT_EQ(CPI_Listen(udt), 0);
    (void)CPI_Abort(udt);
    CPI_Dispose(udt);

    tCPIPtr caller1 = ConnectToLoopback("TCP/IP", port);
    ASSERT_NE(caller1, nullptr);
    ASSERT_TRUE(PollUntil(first, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; }));
    ASSERT_EQ(CPI_Accept(first), 0);
    // The resting listener is taken over; the port stayed bound.
    EXPECT_EQ(CPI_Listen(second), 0);
    EXPECT_EQ(NetStreamListen::CountForTesting(), listeners + 1);
    tCPIPtr caller2 = ConnectToLoopback("TCP/IP", port);
    ASSERT_NE(caller2, nullptr);
    ASSERT_TRUE(PollUntil(second, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; }));
    ASSERT_EQ(CPI_Accept(second), 0);
    // Each accepted stream talks to its own caller.
    int32_t n = 2;
    ASSERT_EQ(CPI_Write(caller2, "c2", n), 0);
    ASSERT_TRUE(PollUntil(second, [](uint32_t, int32_t avail) { return avail == 2; }));
    n = 1;
    ASSERT_EQ(CPI_Write(caller1, "1", n), 0);
    ASSERT_TRUE(PollUntil(first, [](uint32_t, int32_t avail) { return avail == 1; }));

    // A third stream takes the listener over and aborts: the socket goes.
    tCPIPtr third = NewHandle("TCP/IP");
    ASSERT_EQ(CPI_SetConfig(third, specific.c_str()), 0);
    ASSERT_EQ(CPI_Listen(third), 0);
    EXPECT_EQ(CPI_Abort(third), 0);
    EXPECT_EQ(NetStreamListen::CountForTesting(), listeners);
    EXPECT_EQ(CPI_Listen(third), 0);  // a new listener on the same port
    EXPECT_EQ(CPI_Abort(third), 0);
    for (tCPIPtr c : {first, second, third, wide, caller1, caller2})
        CPI_Dispose(c);
    EXPECT_EQ(NetStreamListen::CountForTesting(), listeners);
}

// Stream A waits on a listener that holds a call A has not taken yet. A
// second stream may neither take the listener over nor, by aborting, delete
// it under A; a later call waits in the backlog instead of displacing A's.
// Once A took its call, the second stream takes the listener over and gets
// the later call. (Under AddressSanitizer the old take-over showed as a use
// of freed memory in A's accept.)
TEST_P(Stream, AListenerWithAnUntakenCallKeepsItsOwner)
{
    const char* tool = GetParam();
    size_t listeners = NetStreamListen::CountForTesting();
    uint16_t port = 0;
    tCPIPtr first = ListenOnLoopback(tool, port);
    ASSERT_NE(first, nullptr);
    const std::string specific = "127.0.0.1#" + std::to_string(port);
    tCPIPtr caller1 = ConnectToLoopback(tool, port);
    ASSERT_NE(caller1, nullptr);
    ASSERT_TRUE(PollUntil(first, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; }));
    tCPIPtr caller2 = ConnectToLoopback(tool, port);
    ASSERT_NE(caller2, nullptr);

    tCPIPtr second = NewHandle(tool);
    ASSERT_EQ(CPI_SetConfig(second, specific.c_str()), 0);
    EXPECT_EQ(CPI_Listen(second), 2);
    int32_t available = 0;
    uint32_t status = 0;
    ASSERT_EQ(CPI_Status(second, available, status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(CPI_Abort(second), 0);
    EXPECT_EQ(NetStreamListen::CountForTesting(), listeners + 1);

    ASSERT_EQ(CPI_Accept(first), 0);
    int32_t n = 2;
    ASSERT_EQ(CPI_Write(caller1, "c1", n), 0);
    EXPECT_TRUE(PollUntil(first, [](uint32_t s, int32_t avail) { return (s & cpiStatusOpen) && avail == 2; }));

    // The taken call left the listener free: the second stream gets the
    // call that waited.
    ASSERT_EQ(CPI_Listen(second), 0);
    ASSERT_TRUE(PollUntil(second, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; }));
    ASSERT_EQ(CPI_Accept(second), 0);
    n = 3;
    ASSERT_EQ(CPI_Write(caller2, "c2!", n), 0);
    EXPECT_TRUE(PollUntil(second, [](uint32_t s, int32_t avail) { return (s & cpiStatusOpen) && avail == 3; }));
    // The first connection is still whole.
    n = 1;
    ASSERT_EQ(CPI_Write(first, "!", n), 0);
    EXPECT_TRUE(PollUntil(caller1, [](uint32_t s, int32_t avail) { return (s & cpiStatusOpen) && avail == 1; }));
    for (tCPIPtr c : {first, second, caller1, caller2})
        CPI_Dispose(c);
}

// An accept whose receive and send threads cannot start fails and hangs up
// the call instead of reporting an open connection that moves nothing.
TEST(Listeners, AcceptWithoutItsThreadsFails)
{
    StartConnectionLibraries();
    const ProcessThreads threads = ThreadsNow();
    uint16_t port = 0;
    tCPIPtr server = ListenOnLoopback("TCP/IP", port);
    ASSERT_NE(server, nullptr);
    tCPIPtr caller = ConnectToLoopback("TCP/IP", port);
    ASSERT_NE(caller, nullptr);
    ASSERT_TRUE(PollUntil(server, [](uint32_t s, int32_t) { return (s & cpiStatusIncomingCall) != 0; }));
    plat::SetThreadStartFailureForTesting(EAGAIN);
    const CPIErr accepted = CPI_Accept(server);
    plat::SetThreadStartFailureForTesting(0);
    EXPECT_NE(accepted, 0);
    int32_t available = 0;
    uint32_t status = 0;
    ASSERT_EQ(CPI_Status(server, available, status), 0);
    EXPECT_EQ(status & (cpiStatusOpen | cpiStatusIncomingCall | cpiStatusListenPending), 0u);
    Str255 text = {};
    int16_t code = accepted;
    (void)CPI_ErrToStr(server, code, text, sizeof text);
    EXPECT_NE(text[0], 0);
    // The caller learns that the call ended.
    EXPECT_TRUE(PollUntil(caller, [](uint32_t s, int32_t) { return !(s & cpiStatusOpen); }));
    // The listener rests for the next stream, which takes it over and ends it.
    tCPIPtr next = NewHandle("TCP/IP");
    ASSERT_EQ(CPI_SetConfig(next, ("127.0.0.1#" + std::to_string(port)).c_str()), 0);
    EXPECT_EQ(CPI_Listen(next), 0);
    EXPECT_EQ(CPI_Abort(next), 0);
    for (tCPIPtr c : {caller, server, next})
        CPI_Dispose(c);
    EXPECT_TRUE(NoThreadMadeSince(threads)) << ThreadsMadeSince(threads);
}

// An accept that keeps failing pauses between tries instead of spinning.
std::atomic<int> gFailedAccepts{0};
int FailingAccept(int, sockaddr*, socklen_t*)
{
    ++gFailedAccepts;
    errno = EMFILE;
    return -1;
}

TEST(Listeners, FailingAcceptBacksOff)
{
    StartConnectionLibraries();
    const InjectedSocketCalls injected([](SocketCalls& calls) { calls.accept = &FailingAccept; });
    uint16_t port = 0;
    gFailedAccepts = 0;
    tCPIPtr conn = ListenOnLoopback("TCP/IP", port);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(testlimits::WaitUntil([] { return gFailedAccepts >= 1; }, 1ms));
    // Counted over a stretch of time as long as it turns out: one try per
    // 50 ms at most (a pause that runs long only makes fewer), never
    // thousands.
    const int before = gFailedAccepts.load();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const int tries = gFailedAccepts.load() - before;
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_LE(tries, took / 50ms + 2) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                      << " ms";
    EXPECT_EQ(CPI_Abort(conn), 0);
    CPI_Dispose(conn);
}

}  // namespace
