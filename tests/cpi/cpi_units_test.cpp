// Tables of the small parts: the throttle (with an injected clock), the
// address configuration, error numbers and texts, the providers' edge cases
// and the session notification record.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpi/socket_provider.h"
#include "cpi/tcp_library.h"
#include "cpi/throttle.h"
#include "cpi/udt_provider.h"
#include "support/closed_port.h"
#include "support/pascal_text.h"
#include "stream_test_support.h"

namespace {

// ---- throttle

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kStart = 5 * kSecond;  // the clock's value when the settings start

struct ThrottleStep {
    uint64_t at;  // microseconds after kStart
    int kind;     // NetStreamThrottle::Kind
    uint64_t ask;
    uint64_t answer;  // expected
    uint64_t report;  // bytes reported after the ask (kinds 0 and 2)
};

struct ThrottleCase {
    const char* name;
    bool send, receive;
    uint64_t perPeriod;
    double period;
    int16_t slices;
    double delay;
    std::vector<ThrottleStep> steps;
};

TEST(Throttle, AnswersByTable)
{
    const ThrottleCase cases[] = {
        {"nothing throttled lets everything through",
         false,
         false,
         0,
         0,
         0,
         0,
         {{0, 0, 4096, 4096, 4096}, {0, 2, 4096, 4096, 4096}, {0, 1, 1, 1, 0}}},
        {"first slice, then a wake-up only when the next slice begins",
         true,
         false,
         100'000,
         1e6,
         10,
         0,
         {{0, 0, 16'060, 10'000, 10'000},
          {1, 1, 1, 0, 0},
          {99'999, 1, 1, 0, 0},
          {100'000, 1, 1, 1, 0},
          {100'000, 0, 16'060, 10'000, 10'000}}},
        {"unused budget carries over",
         true,
         false,
         100'000,
         1e6,
         10,
         0,
         {{350'000, 0, 60'000, 40'000, 40'000}, {350'000, 0, 10, 0, 0}}},
        {"bytes that went over are paid back later",
         true,
         false,
         100'000,
         1e6,
         10,
         0,
         {{0, 0, 10'000, 10'000, 25'000}, {100'000, 0, 10'000, 0, 0}, {200'000, 0, 10'000, 5'000, 0}}},
        {"start delay holds everything back",
         true,
         false,
         100'000,
         1e6,
         10,
         2e6,
         {{0, 0, 100, 0, 0}, {1'999'999, 0, 100, 0, 0}, {2'000'000, 0, 100, 100, 100}}},
        {"receive side alone",
         false,
         true,
         50'000,
         1e6,
         5,
         0,
         {{0, 2, 20'000, 10'000, 10'000}, {0, 0, 20'000, 20'000, 0}, {0, 3, 1, 0, 0}, {200'000, 3, 1, 1, 0}}},
        {"a rate below the slice count still moves a byte per slice",
         true,
         false,
         5,
         1e6,
         10,
         0,
         {{0, 0, 100, 1, 1}, {50'000, 0, 100, 0, 0}, {100'000, 0, 100, 1, 1}}},
        {"a throttle running well past 36 minutes keeps going",
         true,
         false,
         1'000'000,
         1e6,
         1000,
         0,
         {{2'400ull * kSecond, 0, 5'000'000, 5'000'000, 5'000'000},
          {40ull * 60 * kSecond, 0, 10'000'000, 10'000'000, 2'390'000'000ull},
          {40ull * 60 * kSecond, 1, 1, 1, 0},
          {3ull * 3600 * kSecond, 0, 1000, 1000, 1000}}},
    };
    for (const ThrottleCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t now = kStart;
        NetStreamThrottle throttle([&now] { return now; });
        ThrottleSettings s;
        s.sendThrottled = c.send;
        s.receiveThrottled = c.receive;
        s.sendBytesPerPeriod = s.receiveBytesPerPeriod = c.perPeriod;
        s.period = c.period;
        s.sendSlices = s.receiveSlices = c.slices;
        s.sendStartDelay = s.receiveStartDelay = c.delay;
        s.startTime = static_cast<double>(kStart);
        ASSERT_EQ(throttle.SetThrottleRateInfo(s), 0);
        int index = 0;
        for (const ThrottleStep& step : c.steps) {
            SCOPED_TRACE(index++);
            now = kStart + step.at;
            auto kind = static_cast<NetStreamThrottle::Kind>(step.kind);
            NetStreamThrottle::AskState state;
            uint64_t amount = step.ask;
            bool less = throttle.Ask(kind, &state, amount);
            EXPECT_EQ(amount, step.answer);
            EXPECT_EQ(less, step.answer < step.ask);
            if (kind == NetStreamThrottle::kSendAsk || kind == NetStreamThrottle::kReceiveAsk) {
                EXPECT_EQ(state.throttled, kind == NetStreamThrottle::kSendAsk ? c.send : c.receive);
                throttle.Report(kind, state, step.report);
            }
        }
    }
}

TEST(Throttle, CountsReportsAndPercentages)
{
    uint64_t now = kStart;
    NetStreamThrottle throttle([&now] { return now; });
    ThrottleReport report;
    // Nothing throttled: the report is the untouched state.
    ASSERT_EQ(throttle.GetThrottleRateInfo(report, 1e6), 0);
    EXPECT_EQ(report.derived.sendPercent, 0);
    EXPECT_EQ(report.counters.bytesSent, 0u);

    ThrottleSettings s;
    s.sendThrottled = true;
    s.sendBytesPerPeriod = 100'000;
    s.period = 1e6;
    s.sendSlices = 10;
    s.startTime = static_cast<double>(kStart);
    s.reserved2[3] = 0x42;  // passes through
    ASSERT_EQ(throttle.SetThrottleRateInfo(s), 0);
    NetStreamThrottle::AskState state;
    uint64_t amount = 10'000;
    (void)throttle.Ask(NetStreamThrottle::kSendAsk, &state, amount);
    throttle.Report(NetStreamThrottle::kSendAsk, state, 0);                            // nothing moved
    throttle.Report(NetStreamThrottle::kSendAsk, NetStreamThrottle::AskState{}, 500);  // ask said "not throttled"
    throttle.Report(NetStreamThrottle::kSendAsk, state, 49'500);
    ASSERT_EQ(throttle.GetThrottleRateInfo(report, 1e6), 0);
    EXPECT_EQ(report.counters.bytesSent, 49'500u);
    EXPECT_EQ(report.derived.sendPercent, 50);  // 49,500 of 100,000 per second, halves up
    EXPECT_EQ(report.derived.sendBytesPerSlice, 10'000u);
    EXPECT_EQ(report.settings.reserved2[3], 0x42);

    // Continuing settings take the given amounts off the count.
    s.continueSend = true;
    s.sendCountOffset = 40'000;
    ASSERT_EQ(throttle.SetThrottleRateInfo(s), 0);
    ASSERT_EQ(throttle.GetThrottleRateInfo(report, 1e6), 0);
    EXPECT_EQ(report.counters.bytesSent, 9'500u);
    // Settings that enable nothing switch the throttle off; counts stay.
    ASSERT_EQ(throttle.SetThrottleRateInfo(ThrottleSettings{}), 0);
    amount = 123'456;
    EXPECT_FALSE(throttle.Ask(NetStreamThrottle::kSendAsk, &state, amount));
    EXPECT_EQ(amount, 123'456u);
    ASSERT_EQ(throttle.GetThrottleRateInfo(report, 1e6), 0);
    EXPECT_EQ(report.counters.bytesSent, 9'500u);
}

// ---- address configuration and the TCP library

TEST(TcpConfiguration, TextsByTable)
{
    struct Case {
        const char* text;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"10.1.2.3#6000", "10.1.2.3", 6000},
        {"host\t7000", "host", 7000},
        {"neither", "", 50000},
        {"a#123\t456", "a", 123},
        {"h\t9#1", "h", 9},
        {"x#70000", "x", 4464},  // kept as 16 bits, as the text form says
        {"x#abc", "x", 0},
        {"#", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TCPConfiguration config;
        ASSERT_EQ(config.SetConfig(c.text), 0);
        EXPECT_EQ(config.Address(), c.address);
        EXPECT_EQ(config.Port(), c.port);
    }
    TCPConfiguration config;
    char text[32];
    ASSERT_EQ(config.GetConfig(text, sizeof text), 0);
    EXPECT_STREQ(text, "#50000");
    ASSERT_EQ(config.GetConfig(text, 4), 0);
    EXPECT_STREQ(text, "#50");
    std::istringstream in("files.example.org\n 6001");
    ASSERT_EQ(config.SetConfigFromStream(in), 0);
    EXPECT_EQ(config.Address(), "files.example.org");
    EXPECT_EQ(config.Port(), 6001);
}

TEST(TcpConfiguration, InformationKeys)
{
    TCPConfiguration config;
    std::string answer;
    struct Case {
        const char* key;
        CPIErr result;
        const char* answer;
    } cases[] = {{"PORT", 0, "50000"}, {"ADDRESS", 0, ""}, {"port", 12, nullptr}, {"CONREMOTEIPADDR", 12, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        answer = "?";
        EXPECT_EQ(config.GetInfo(c.key, answer), c.result);
        if (c.answer) {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

std::vector<uint32_t> gInterfaces;
int FakeInterfaces(std::vector<uint32_t>& list)
{
    list = gInterfaces;
    return 0;
}

TEST(TcpLibrary, BlondieDottedAndResolve)
{
    InitTCPLibrary();
    TCPLibrary::SetInterfaceSourceForTesting(&FakeInterfaces);
    TCPConfiguration config;
    char text[64] = "junk";
    gInterfaces = {};
    EXPECT_EQ(config.Blondie(text, sizeof text), 2);
    EXPECT_STREQ(text, "");
    gInterfaces = {htonl(0x0A000005), htonl(0xC0A80001)};
    EXPECT_EQ(config.Blondie(text, sizeof text), 0);
    EXPECT_STREQ(text, "10.0.0.5#50000");
    TCPLibrary::SetInterfaceSourceForTesting(nullptr);

    struct Case {
        const char* text;
        bool dotted;
    } cases[] = {{"1.2.3.4", true}, {"", true}, {"::1", true}, {"host", false}, {"10.0.0.x", false}, {"Z", false}};
    for (const Case& c : cases)
        EXPECT_EQ(TCPLibrary::IsDottedAddress(c.text), c.dotted) << c.text;
    uint32_t address = 7;
    EXPECT_EQ(TCPLibrary::Resolve("127.0.0.1", address), 1);
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    address = 7;
    EXPECT_EQ(TCPLibrary::Resolve("no-such-host.invalid", address), 0);
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(TCPLibrary::Resolve("localhost", address), 1);
    EXPECT_THROW(ThrowIfShortError(13), int16_t);
    EXPECT_NO_THROW(ThrowIfShortError(0));
}

// ---- error numbers and texts

TEST(SocketErrors, ErrnoToWinSockToText)
{
    struct Case {
        int error;
        int32_t winsock;
        int textNumber;
    } cases[] = {
        {ECONNRESET, 10054, 20},    {EPIPE, 10054, 20},       {ECONNREFUSED, 10061, 20}, {EADDRINUSE, 10048, 24},
        {EADDRNOTAVAIL, 10049, 15}, {ETIMEDOUT, 10060, 15},   {EHOSTUNREACH, 10065, 15}, {EHOSTDOWN, 10064, 15},
        {ENETDOWN, 10050, 13},      {ENETUNREACH, 10051, 13}, {ENETRESET, 10052, 13},    {ECONNABORTED, 10053, 14},
        {ESHUTDOWN, 10058, 14},     {ENOTCONN, 10057, 19},    {EISCONN, 10056, 18},      {ENOBUFS, 10055, 22},
        {EWOULDBLOCK, 10035, 11},   {EINPROGRESS, 10036, 11}, {EALREADY, 10037, 11},     {EDESTADDRREQ, 10039, 12},
        {ENAMETOOLONG, 10063, 21},  {EMFILE, 10024, 23},      {EINVAL, 10022, 10},       {EPERM, 10001, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(WinSockErrorFromErrno(c.error), c.winsock);
        EXPECT_EQ(WinSockTextNumber(c.winsock), c.textNumber);
        EXPECT_STRNE(WinSockTextForNumber(c.textNumber), "");
    }
    EXPECT_EQ(WinSockErrorFromErrno(0), 0);
    struct Number {
        int32_t code;
        int textNumber;
    } numbers[] = {{-1, -1}, {0, -1}, {10, -1}, {11, 0}, {9999, 0}, {11001, 15}, {10091, 16}, {10093, 16}, {10092, 17}};
    for (const Number& n : numbers)
        EXPECT_EQ(WinSockTextNumber(n.code), n.textNumber) << n.code;
}

TEST(TcpProviderUnit, TextsOfTheLastErrorAndUntouchedSmallCodes)
{
    TCPProvider provider;
    const ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    sockaddr_in peer = LoopbackAddress(closed.Port());
    ASSERT_EQ(provider.SetupSocketForConnect(&peer, 0, 0), 0);
    EXPECT_EQ(provider.Connect(peer), 10061);
    int16_t code = 0;  // 0: the last error
    Str255 text = {};
    provider.ErrorText(code, text, sizeof text);
    EXPECT_EQ(code, 10061);
    EXPECT_EQ(PascalText(text), "The connection was refused or reset by the remote host.");
    Str255 kept = {5, 'k', 'e', 'p', 't', '!'};
    code = 7;
    provider.ErrorText(code, kept, sizeof kept);
    EXPECT_EQ(PascalText(kept), "kept!");
    EXPECT_EQ(provider.Close(), 0);
    EXPECT_EQ(provider.Close(), 0);  // a second close does nothing
    EXPECT_FALSE(provider.IsOpen());
}

TEST(TcpProviderUnit, ListenOnPortZeroAndOneOrTwoBuffers)
{
    TCPProvider listener;
    sockaddr_in address = LoopbackAddress();
    uint16_t port = 0;
    ASSERT_EQ(listener.SetupSocketAndListen(address, port), 0);
    EXPECT_NE(port, 0);
    // Taken while it listens.
    TCPProvider second;
    address.sin_port = htons(port);
    uint16_t again = 0;
    EXPECT_EQ(second.SetupSocketAndListen(address, again), -1);
    EXPECT_EQ(second.LastError(), 10048);
    EXPECT_EQ(listener.Close(), 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TCPProvider a(pair[0]);
    TCPProvider b(pair[1]);
    EXPECT_EQ(a.Send("abc", 3, "zz", 0), 3);
    EXPECT_EQ(a.Send("de", 2, "fg", 2), 4);
    char buffer[16] = {};
    int64_t got = 0;
    while (got < 7)
        got += b.Recv(buffer + got, sizeof buffer - static_cast<size_t>(got));
    EXPECT_EQ(std::string(buffer, 7), "abcdefg");
    EXPECT_EQ(a.Shutdown(1), 0);
    EXPECT_EQ(b.Recv(buffer, sizeof buffer), 0);  // end of stream
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(b.Close(), 0);
}

TEST(UdtProviderUnit, TextsShutdownAndClose)
{
    InitUDTLibrary();
    UDTProvider provider;
    int16_t code = 5011;  // not the stored one: built from major 5, minor 11
    Str255 text = {};
    provider.ErrorText(code, text, sizeof text);
    EXPECT_NE(PascalText(text).find("already listening"), std::string::npos) << PascalText(text);
    EXPECT_EQ(provider.AddressInUseCode(), 5011);
    EXPECT_EQ(provider.TransportType(), 1);

    sockaddr_in address = LoopbackAddress();
    uint16_t port = 0;
    ASSERT_EQ(provider.SetupSocketAndListen(address, port), 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(provider.Shutdown(2), 0);
    EXPECT_TRUE(provider.IsOpen());
    EXPECT_EQ(provider.Close(), 0);
    EXPECT_FALSE(provider.IsOpen());
    EXPECT_EQ(provider.Close(), 0);
}

// A UDP socket bound to 127.0.0.1 at a port the system picks; -1 when none
// could be made.
int BoundLoopbackUdp()
{
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress();
    if (udp >= 0 && ::bind(udp, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return udp;
    if (udp >= 0) ::close(udp);
    return -1;
}

// The port `udp` is bound to; 0 when it has none.
uint16_t BoundPort(int udp)
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (udp < 0 || ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    return ntohs(bound.sin_port);
}

// A UDP relay on 127.0.0.1 in front of a UDT listener: the datagrams of the
// first sender it hears (the first attempt of a call, from a UDP socket of
// its own) are dropped, those of every later sender go on to the listener,
// and the listener's answers go back to the latest sender. Without a
// listener (port 0) it only counts what it hears.
class HandshakeRelay {
public:
    explicit HandshakeRelay(uint16_t listenerPort)
        : mFront(BoundLoopbackUdp()),
          mBack(BoundLoopbackUdp()),
          mListener(LoopbackAddress(listenerPort)),
          mForward(listenerPort != 0),
          mPort(BoundPort(mFront))
    {
        mThread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    ~HandshakeRelay()
    {
        mThread.request_stop();
        mThread.join();
        if (mFront >= 0) ::close(mFront);
        if (mBack >= 0) ::close(mBack);
    }
    HandshakeRelay(const HandshakeRelay&) = delete;
    HandshakeRelay& operator=(const HandshakeRelay&) = delete;

    uint16_t Port() const { return mPort; }
    // The senders heard so far (a call's attempts), and the datagrams of the
    // first one that were dropped.
    int Senders() const { return mSenders.load(); }
    int Dropped() const { return mDropped.load(); }

private:
    void Run(const std::stop_token& stop)
    {
        std::vector<uint16_t> senders;  // by port: every sender is on 127.0.0.1
        sockaddr_in latest{};
        char datagram[65536];
        while (!stop.stop_requested()) {
            pollfd ready[2] = {{mFront, POLLIN, 0}, {mBack, POLLIN, 0}};
            if (::poll(ready, 2, 10) <= 0) continue;
            if (ready[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(mFront, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from),
                                             &length);
                if (n < 0) continue;
                if (std::find(senders.begin(), senders.end(), from.sin_port) == senders.end()) {
                    senders.push_back(from.sin_port);
                    ++mSenders;
                }
                if (from.sin_port == senders.front()) {
                    ++mDropped;
                } else if (mForward) {
                    latest = from;
                    (void)::sendto(mBack, datagram, static_cast<size_t>(n), 0,
                                   reinterpret_cast<const sockaddr*>(&mListener), sizeof mListener);
                }
            }
            if (ready[1].revents & POLLIN) {
                const ssize_t n = ::recv(mBack, datagram, sizeof datagram, 0);
                if (n >= 0 && latest.sin_port != 0)
                    (void)::sendto(mFront, datagram, static_cast<size_t>(n), 0,
                                   reinterpret_cast<const sockaddr*>(&latest), sizeof latest);
            }
        }
    }

    const int mFront, mBack;
    const sockaddr_in mListener;
    const bool mForward;
    const uint16_t mPort;
    std::atomic<int> mSenders{0};
    std::atomic<int> mDropped{0};
    std::jthread mThread;
};

// A handshake left unanswered is tried again on a new socket, so a peer
// whose answer comes later than one attempt waits (2 s: a busy machine, a
// lossy network) is reached all the same; here the first attempt's
// handshakes are lost on the way, and a later attempt's go through. An
// interrupt between or during the attempts ends the call as interrupted,
// not as timed out.
TEST(UdtProviderUnit, ACallTriesTheHandshakeAgainAndAnInterruptEndsIt)
{
    InitUDTLibrary();
    UDTProvider listener;
    uint16_t listening = 0;
    ASSERT_EQ(listener.SetupSocketAndListen(LoopbackAddress(), listening), 0);
    {
        HandshakeRelay relay(listening);
        ASSERT_NE(relay.Port(), 0);
        const sockaddr_in address = LoopbackAddress(relay.Port());
        UDTProvider caller;
        ASSERT_EQ(caller.SetupSocketForConnect(&address, 0, 0), 0);
        ASSERT_EQ(caller.Connect(address), 0);
        EXPECT_GT(relay.Dropped(), 0) << "the first attempt's handshakes were lost";
        EXPECT_GE(relay.Senders(), 2) << "a later attempt got through";
        sockaddr_in from{};
        std::unique_ptr<SocketProvider> accepted = listener.Accept(from);
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(caller.Send("late", 4, nullptr, 0), 4);
        char buffer[8] = {};
        int64_t got = 0;
        while (got < 4) {
            const int64_t now = accepted->Recv(buffer + got, sizeof buffer - static_cast<size_t>(got));
            ASSERT_GT(now, 0);
            got += now;
        }
        EXPECT_EQ(std::string(buffer, 4), "late");
        EXPECT_EQ(accepted->Close(), 0);
        EXPECT_EQ(caller.Close(), 0);
    }
    EXPECT_EQ(listener.Close(), 0);

    // Nobody answers at all: interrupted once its second attempt is under
    // way, the call ends as interrupted and leaves nothing open. (A call
    // whose attempts all ran out before the interrupt came, on a starved
    // test thread, checks nothing: it is made again.)
    const int32_t timedOut = 1001;  // UDT's set-up time-out
    int32_t code = timedOut;
    int rounds = 0;
    (void)testlimits::RepeatUntil([&] { return code != timedOut || HasFailure(); }, [&] {
        ++rounds;
        HandshakeRelay watcher(0);
        ASSERT_NE(watcher.Port(), 0);
        const sockaddr_in nobody = LoopbackAddress(watcher.Port());
        UDTProvider lonely;
        ASSERT_EQ(lonely.SetupSocketForConnect(&nobody, 0, 0), 0);
        std::jthread interrupt([&] {
            (void)testlimits::WaitUntil([&] { return watcher.Senders() >= 2; }, std::chrono::milliseconds(1));
            lonely.Interrupt();
        });
        code = lonely.Connect(nobody);
        interrupt.join();
        EXPECT_FALSE(lonely.IsOpen());
        EXPECT_EQ(lonely.Close(), 0);
    });
    EXPECT_EQ(code, 2001) << UDTProvider::MessageFor(code) << " (" << rounds << " calls)";
}

// A UDT peer on 127.0.0.1 that only answers handshakes, at once and as if
// it accepted the call (the answer completes the handshake; no cookie is
// asked for), and right after the first answer runs `afterAnswer` on its
// own thread.
class HandshakeAnswerer {
public:
    explicit HandshakeAnswerer(std::function<void()> afterAnswer)
        : mSocket(BoundLoopbackUdp()), mPort(BoundPort(mSocket)), mAfterAnswer(std::move(afterAnswer))
    {
        mThread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    ~HandshakeAnswerer()
    {
        mThread.request_stop();
        mThread.join();
        if (mSocket >= 0) ::close(mSocket);
    }
    HandshakeAnswerer(const HandshakeAnswerer&) = delete;
    HandshakeAnswerer& operator=(const HandshakeAnswerer&) = delete;

    uint16_t Port() const { return mPort; }

private:
    void Run(const std::stop_token& stop)
    {
        // A handshake is a control packet of type 0 with twelve words after
        // the four of the header; the answer is the request sent back to its
        // socket (the header's last word), marked as the final answer
        // (request type -1).
        constexpr size_t kWords = 16;
        bool answered = false;
        while (!stop.stop_requested()) {
            pollfd ready{mSocket, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            uint32_t words[kWords + 8] = {};
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(mSocket, words, sizeof words, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n != static_cast<ssize_t>(kWords * 4) || ntohl(words[0]) != 0x80000000u) continue;
            words[3] = words[10];  // to the requester's socket
            words[9] = htonl(static_cast<uint32_t>(-1));
            (void)::sendto(mSocket, words, kWords * 4, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            if (!answered && mAfterAnswer) mAfterAnswer();
            answered = true;
        }
    }

    const int mSocket;
    const uint16_t mPort;
    const std::function<void()> mAfterAnswer;
    std::jthread mThread;
};

// The peer's answer that completes a handshake and an interrupt of the call
// come at once, call after call, the interrupt a few microseconds later each
// time (up to 0.4 ms). UDT's own thread completes a handshake with no lock
// against a close: a socket closed under it ends the process (UDT throws
// through a function that it declared as throwing nothing) or leaves UDT
// using freed memory. Whichever comes first here, the call ends as
// interrupted or connected (or, on a machine too starved for the answer to
// come in time, as unanswered), and the process goes on.
TEST(UdtProviderUnit, AnInterruptAsThePeersAnswerArrivesEndsTheCallCleanly)
{
    InitUDTLibrary();
    int interruptedCalls = 0, calls = 0;
    (void)testlimits::RepeatUntil([&] { return interruptedCalls >= 50 || HasFailure(); }, [&] {
        SCOPED_TRACE("call " + std::to_string(++calls));
        UDTProvider caller;
        const auto delay = std::chrono::microseconds(calls * 7 % 400);
        HandshakeAnswerer peer([&caller, delay] {
            const auto until = std::chrono::steady_clock::now() + delay;
            while (std::chrono::steady_clock::now() < until) {
            }
            caller.Interrupt();
        });
        ASSERT_NE(peer.Port(), 0);
        const sockaddr_in address = LoopbackAddress(peer.Port());
        ASSERT_EQ(caller.SetupSocketForConnect(&address, 0, 0), 0);
        const int32_t code = caller.Connect(address);
        ASSERT_TRUE(code == 0 || code == 2001 || code == 1001) << UDTProvider::MessageFor(code);
        if (code == 2001) {
            ++interruptedCalls;
            EXPECT_FALSE(caller.IsOpen());
        }
        EXPECT_EQ(caller.Close(), 0);
    });
    EXPECT_GE(interruptedCalls, 50) << calls << " calls";
}

}  // namespace
