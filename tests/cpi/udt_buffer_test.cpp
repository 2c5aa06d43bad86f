// The UDP socket under a UDT socket, read back from the system: its receive
// buffer has room for UDT's receive window whenever this process may have
// that much, its descriptor number is never one that other descriptors take,
// its end takes nothing from the process's other sockets, and no other
// socket or file of the process ever takes one of UDT's numbers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpi/socket_provider.h"
#include "cpi/udt_provider.h"
#include "filesystem/fs_paths.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/win32_files.h"
#include "stream_test_support.h"
#include "support/kept_descriptors.h"

namespace {

// UDT's receive window is 8192 packets, some 12 MB at its own segment size;
// the system reports a receive buffer at twice the size set.
constexpr int kRoomForUdtWindow = 16 << 20;

// This process's UDP sockets: {descriptor, port}.
std::vector<std::pair<int, uint16_t>> UdpSockets()
{
    std::vector<std::pair<int, uint16_t>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in bound{};
        socklen_t boundLength = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0 && bound.sin_family == AF_INET)
            found.emplace_back(fd, ntohs(bound.sin_port));
    }
    return found;
}

// The descriptor of this process's UDP socket bound to `port`; -1 when
// there is none.
int UdpDescriptorOnPort(uint16_t port)
{
    for (const auto& [fd, bound] : UdpSockets())
        if (bound == port) return fd;
    return -1;
}

// The receive buffer the system reports for a UDP socket of this process
// bound to `port`; 0 when there is none.
int UdpReceiveBufferOnPort(uint16_t port)
{
    const int fd = UdpDescriptorOnPort(port);
    int size = 0;
    socklen_t length = sizeof size;
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
}

// Whether this process may have a UDP receive buffer with room for UDT's
// window: the system's limit allows it, or the process may exceed the limit.
bool MayHaveRoomForUdtWindow()
{
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return false;
    int size = INT_MAX / 2;
    (void)::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int granted = 0;
    socklen_t length = sizeof granted;
    bool room = ::getsockopt(udp, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted >= kRoomForUdtWindow;
    size = kRoomForUdtWindow;
    if (!room && ::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0)
        room = ::getsockopt(udp, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted >= kRoomForUdtWindow;
    ::close(udp);
    return room;
}

// Sets `listener` listening on the loopback at a port of the system's
// choice (`port`) and `caller` up to call it at `address`, not yet connected.
::testing::AssertionResult ListenAndSetUpCall(UDTProvider& listener, UDTProvider& caller, sockaddr_in& address,
                                              uint16_t& port)
{
    address = LoopbackAddress();
    port = 0;
    if (listener.SetupSocketAndListen(address, port) != 0) return ::testing::AssertionFailure() << "no listener";
    address.sin_port = htons(port);
    if (caller.SetupSocketForConnect(&address, 0, 0) != 0) return ::testing::AssertionFailure() << "no caller";
    return ::testing::AssertionSuccess();
}

// Sets the soft open-files limit for the test's time.
class SoftOpenFilesLimit {
public:
    explicit SoftOpenFilesLimit(rlim_t soft)
    {
        mSet = ::getrlimit(RLIMIT_NOFILE, &mBefore) == 0;
        rlimit lowered = mBefore;
        lowered.rlim_cur = std::min(soft, mBefore.rlim_max);
        mSet = mSet && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftOpenFilesLimit()
    {
        if (mSet) (void)::setrlimit(RLIMIT_NOFILE, &mBefore);
    }
    SoftOpenFilesLimit(const SoftOpenFilesLimit&) = delete;
    SoftOpenFilesLimit& operator=(const SoftOpenFilesLimit&) = delete;
    bool IsSet() const { return mSet; }

private:
    rlimit mBefore{};
    bool mSet = false;
};

// UDT's descriptor numbers: 1024 of them from 4096 up, which the open-files
// limit must allow for UDT to have them all.
constexpr rlim_t kUdtNumbersTop = 4096 + 1024;

// Raises the open-files limit, soft and hard, to `wanted` for the rest of the
// process where the hard limit is lower (root may, with CAP_SYS_RESOURCE):
// empty, or why it cannot.
std::string RaiseOpenFilesLimitTo(rlim_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "the open-files limit cannot be read";
    if (limit.rlim_max >= wanted) return {};
    const rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return {};
    return "the hard open-files limit is " + std::to_string(limit.rlim_max) + ", below the " + std::to_string(wanted) +
           " that UDT's descriptor numbers need, and this process may not raise it (" + std::strerror(errno) +
           "; root raises it with ulimit -Hn " + std::to_string(wanted) +
           ", or a nofile line in /etc/security/limits.conf)";
}

// The provider's text for its last error.
std::string ErrorTextOf(UDTProvider& provider)
{
    unsigned char text[256] = {};
    int16_t code = 0;
    provider.ErrorText(code, text, sizeof text);
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

// What the text of a socket refused for want of a number says, under the
// open-files limit in force: how to raise a limit that leaves UDT fewer than
// its numbers, or that they are all in use.
std::string NoNumberFreeSays()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "(the open-files limit cannot be read)";
    if (limit.rlim_cur >= kUdtNumbersTop) return "all 1024 descriptor numbers kept for it are in use";
    return "below the open-files limit, " + std::to_string(limit.rlim_cur) + ". Raise it to " +
           std::to_string(kUdtNumbersTop) + " (ulimit -n " + std::to_string(kUdtNumbersTop) + ";";
}

// Takes every free descriptor number below `floor` while it lives (with
// placeholders of /dev/null).
class NumbersTaken {
public:
    explicit NumbersTaken(int floor)
    {
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) return;
        mTaken.push_back(devNull);
        for (int fd; (fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, 0)) >= 0;) {
            if (fd >= floor) {
                ::close(fd);
                mFull = true;
                break;
            }
            mTaken.push_back(fd);
        }
    }
    ~NumbersTaken()
    {
        for (const int fd : mTaken)
            ::close(fd);
    }
    NumbersTaken(const NumbersTaken&) = delete;
    NumbersTaken& operator=(const NumbersTaken&) = delete;
    // Every number below the floor was taken.
    bool Full() const { return mFull; }

private:
    std::vector<int> mTaken;
    bool mFull = false;
};

}  // namespace

// Both the listening socket (whose UDP socket carries every accepted call)
// and a calling socket: UDT sizes its UDP socket when it takes it over, so a
// size set before that would be lost.
TEST(UdtBuffers, ListeningAndCallingSocketsHaveRoomForTheReceiveWindow)
{
    StartConnectionLibraries();
    if (!MayHaveRoomForUdtWindow())
        GTEST_SKIP() << "a UDP receive buffer of " << kRoomForUdtWindow
                     << " bytes needs root (or a net.core.rmem_max as large)";
    UDTProvider listener;
    UDTProvider caller;
    sockaddr_in address{};
    uint16_t port = 0;
    ASSERT_TRUE(ListenAndSetUpCall(listener, caller, address, port));
    sockaddr_in local{};
    ASSERT_EQ(caller.Getsockname(&local), 0);

    const struct {
        const char* socket;
        uint16_t port;
    } cases[] = {{"listening", port}, {"calling", ntohs(local.sin_port)}};
    for (const auto& c : cases) EXPECT_GE(UdpReceiveBufferOnPort(c.port), kRoomForUdtWindow) << c.socket;

    (void)caller.Close();
    (void)listener.Close();
}

// UDT closes a UDP socket it is done with before it stops the thread that
// reads it, which goes on reading under the same number for a moment. A
// TCP connection that gets that number then loses its first bytes. Here
// UDT connections end over and over while another thread opens connections
// and sends three bytes over each: every one arrives. And in every round
// UDT's UDP sockets sit far from the numbers that new descriptors take, also
// for a process started under an ordinary user's open-files limit (1024),
// with many of them open at once (UDT lets a closed one go only a second or
// two later). UDT has all of its numbers only where the hard open-files
// limit allows them (root raises it here).
TEST(UdtSockets, EndingConnectionsTakeNoBytesFromSocketsOpenedMeanwhile)
{
    StartConnectionLibraries();
    if (const std::string why = RaiseOpenFilesLimitTo(kUdtNumbersTop); !why.empty()) GTEST_SKIP() << why;
    const SoftOpenFilesLimit ordinaryUser(1024);
    ASSERT_TRUE(ordinaryUser.IsSet());
    // The start of UDT, as a program makes it under that limit.
    InitUDTLibrary();
    const int tcpListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tcpListener, 0);
    sockaddr_in tcpAddress = LoopbackAddress();
    socklen_t length = sizeof tcpAddress;
    ASSERT_EQ(::bind(tcpListener, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof tcpAddress), 0);
    ASSERT_EQ(::listen(tcpListener, 16), 0);
    ASSERT_EQ(::getsockname(tcpListener, reinterpret_cast<sockaddr*>(&tcpAddress), &length), 0);

    std::atomic<int> sent{0};
    std::atomic<int> lost{0};
    // Stopped and joined on every way out of the test.
    std::jthread connections([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(caller, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof tcpAddress) != 0) {
                ::close(caller);
                continue;
            }
            const int accepted = ::accept4(tcpListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (::write(caller, "abc", 3) == 3) {
                ++sent;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                // Bytes taken by another reader never come: only that waits
                // out the hang limit.
                pollfd ready{accepted, POLLIN, 0};
                char bytes[3];
                if (::poll(&ready, 1, static_cast<int>(testlimits::kHangLimitMs)) != 1 ||
                    ::recv(accepted, bytes, sizeof bytes, MSG_DONTWAIT) != 3)
                    ++lost;
            }
            ::close(accepted);
            ::close(caller);
        }
    });

    constexpr int kConnections = 150;
    int everyday = 0;  // UDT's UDP sockets among the numbers new descriptors take
    std::string example;
    for (int i = 0; i < kConnections && !HasFatalFailure(); ++i) {
        UDTProvider listener;
        UDTProvider caller;
        sockaddr_in address{};
        uint16_t port = 0;
        ASSERT_TRUE(ListenAndSetUpCall(listener, caller, address, port)) << "round " << i;
        sockaddr_in local{};
        ASSERT_EQ(caller.Getsockname(&local), 0);
        const int fresh = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (const uint16_t udtPort : {port, ntohs(local.sin_port)}) {
            const int udp = UdpDescriptorOnPort(udtPort);
            if (udp > fresh + 32) continue;
            if (everyday++ == 0)
                example = "round " + std::to_string(i) + ": " + std::to_string(udp) + " beside a new descriptor's " +
                          std::to_string(fresh);
        }
        ::close(fresh);
        ASSERT_EQ(caller.Connect(address), 0);
        sockaddr_in peer{};
        std::unique_ptr<SocketProvider> accepted = listener.Accept(peer);
        ASSERT_NE(accepted, nullptr);
        (void)caller.Close();
        (void)accepted->Close();
        (void)listener.Close();
    }
    // UDT lets the UDP sockets go from its own thread, a second or two later:
    // the connections go on until it has.
    EXPECT_TRUE(testlimits::WaitUntil([] { return UdpSockets().empty(); }, std::chrono::milliseconds(100)))
        << "UDT's UDP sockets are still open";
    connections.request_stop();
    connections.join();
    ::close(tcpListener);
    EXPECT_EQ(everyday, 0) << "of " << 2 * kConnections << " UDP sockets, e.g. " << example;
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(lost.load(), 0) << "of " << sent.load();
}

// A UDT socket that finds every number from where UDT's UDP sockets sit
// upward taken, listening or calling, is refused with UDT's code for a UDP
// socket it cannot make (1003), rather than given one among the numbers new
// descriptors take, and so is one under an open-files limit that leaves UDT
// no number at all: the text says which, and how to raise the limit. Once a
// number is free again, it is made.
TEST(UdtSockets, ASocketFindingNoNumberFreeIsRefusedAndMadeOnceOneIs)
{
    StartConnectionLibraries();
    // Earlier tests' UDP sockets go once UDT lets them go, within seconds.
    ASSERT_TRUE(testlimits::WaitUntil([] { return UdpSockets().empty(); }, std::chrono::milliseconds(100)))
        << "UDP sockets of earlier tests are still open";
    UDTProvider holder;
    sockaddr_in address = LoopbackAddress();
    uint16_t port = 0;
    ASSERT_EQ(holder.SetupSocketAndListen(address, port), 0);
    address.sin_port = htons(port);
    const int first = UdpDescriptorOnPort(port);
    ASSERT_GE(first, 0);

    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    std::vector<int> taken;
    for (int fd; (fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, first)) >= 0;)
        taken.push_back(fd);
    const struct {
        const char* socket;
        bool listening;
    } cases[] = {{"listening", true}, {"calling", false}};
    // The case's socket set up on `provider`: 0, or what failed.
    const auto setUp = [&address](const auto& c, UDTProvider& provider) {
        sockaddr_in any = LoopbackAddress();
        uint16_t anyPort = 0;
        return c.listening ? provider.SetupSocketAndListen(any, anyPort)
                           : provider.SetupSocketForConnect(&address, 0, 0);
    };
    // Each refusal under the limit in force.
    const auto expectRefused = [&](const char* why) {
        for (const auto& c : cases) {
            UDTProvider provider;
            EXPECT_NE(setUp(c, provider), 0) << c.socket << why;
            EXPECT_EQ(provider.LastError(), 1003) << c.socket << why;
            EXPECT_NE(ErrorTextOf(provider).find(NoNumberFreeSays()), std::string::npos)
                << c.socket << why << ": " << ErrorTextOf(provider);
            EXPECT_EQ(UdpSockets().size(), 1u) << c.socket << why;
            (void)provider.Close();
        }
    };
    expectRefused(", every number taken");
    for (const int fd : taken)
        ::close(fd);
    ::close(devNull);
    {
        const SoftOpenFilesLimit belowUdtNumbers(static_cast<rlim_t>(first));
        ASSERT_TRUE(belowUdtNumbers.IsSet());
        ASSERT_NE(NoNumberFreeSays().find("open-files limit, " + std::to_string(first) + "."), std::string::npos);
        expectRefused(", the open-files limit below UDT's numbers");
    }

    for (const auto& c : cases) {
        UDTProvider provider;
        EXPECT_EQ(setUp(c, provider), 0) << c.socket;
        (void)provider.Close();
    }
    (void)holder.Close();
}

// A listener asked for the port of an outgoing call gets no share of the
// call's UDP socket: it is refused as the port being in use (a listener that
// shared it would answer no one once the call's handshake is given up). Once
// the call has let the port go, a listener takes it and answers calls there.
TEST(UdtSockets, AListenerOnAnOutgoingCallsPortIsRefusedWhileTheCallHoldsItAndAnswersOnceItIsFree)
{
    StartConnectionLibraries();
    // A port that takes the call's handshake requests and never answers.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in silentAddress = LoopbackAddress();
    socklen_t length = sizeof silentAddress;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&silentAddress), sizeof silentAddress), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&silentAddress), &length), 0);

    UDTProvider call;
    ASSERT_EQ(call.SetupSocketForConnect(&silentAddress, 0, 0), 0);
    sockaddr_in local{};
    ASSERT_EQ(call.Getsockname(&local), 0);
    const uint16_t callPort = ntohs(local.sin_port);

    // Listens at the call's port: the listener, or null when refused (its
    // error in `error`).
    const auto listenAtCallPort = [callPort](int32_t& error) {
        auto listener = std::make_unique<UDTProvider>();
        sockaddr_in at = LoopbackAddress(callPort);
        uint16_t port = 0;
        if (listener->SetupSocketAndListen(at, port) == 0) return listener;
        error = listener->LastError();
        return std::unique_ptr<UDTProvider>();
    };
    // The call holds its port until its close, whenever the listener comes.
    int32_t refusal = 0;
    std::unique_ptr<UDTProvider> listener = listenAtCallPort(refusal);
    EXPECT_TRUE(listener == nullptr) << "the listener shares the UDP socket of a call";
    if (!listener) {
        EXPECT_EQ(refusal, UDTProvider().AddressInUseCode());
    }
    // The call's handshake begins, and is given up.
    int32_t callResult = 0;
    std::thread connecting([&] { callResult = call.Connect(silentAddress); });
    pollfd request{silent, POLLIN, 0};
    EXPECT_EQ(::poll(&request, 1, static_cast<int>(testlimits::kHangLimitMs)), 1) << "no handshake request came";
    call.Interrupt();
    connecting.join();
    EXPECT_NE(callResult, 0);
    (void)call.Close();
    ::close(silent);

    // UDT lets the call's UDP socket go a moment after its close.
    if (!listener) {
        ASSERT_TRUE(testlimits::WaitUntil([&] { return (listener = listenAtCallPort(refusal)) != nullptr; },
                                          std::chrono::milliseconds(50)))
            << "the port stays refused (" << refusal << ")";
    }
    UDTProvider caller;
    sockaddr_in listening = LoopbackAddress(callPort);
    ASSERT_EQ(caller.SetupSocketForConnect(&listening, 0, 0), 0);
    const int32_t connected = caller.Connect(listening);
    EXPECT_EQ(connected, 0) << "the listener at the call's port answers no one";
    if (connected == 0) {
        sockaddr_in peer{};
        std::unique_ptr<SocketProvider> accepted = listener->Accept(peer);
        EXPECT_NE(accepted, nullptr);
        if (accepted) (void)accepted->Close();
    }
    (void)caller.Close();
    (void)listener->Close();
}

// When the process holds every number below UDT's, a new socket or file of
// its own would get one of UDT's: it is closed at once, and its call fails
// as the process being out of descriptors, with a text that says so. UDT's
// own sockets still get their numbers, and once numbers below are free again
// everything opens there.
TEST(UdtSockets, OtherSocketsAndFilesAreRefusedUdtsNumbersAsOutOfDescriptors)
{
    StartConnectionLibraries();
    const int floor = plat::KeptDescriptorFloor();
    ASSERT_GT(floor, 0);
    const std::string folder = TempFolder();
    // Made before the numbers below run out: a listener and a socket that
    // calls it, so that the accept is the only descriptor made after.
    TCPProvider listener;
    sockaddr_in address = LoopbackAddress();
    uint16_t port = 0;
    ASSERT_EQ(listener.SetupSocketAndListen(address, port), 0);
    address.sin_port = htons(port);
    const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(caller, 0);

    std::optional<NumbersTaken> below(std::in_place, floor);
    ASSERT_TRUE(below->Full());

    const auto tcpText = [](int32_t code) {
        int16_t shortCode = static_cast<int16_t>(code);
        Str255 text = {};
        TCPProvider().ErrorText(shortCode, text, sizeof text);
        return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
    };
    const auto fileText = [](plat::WinError error) {
        char text[256] = {};
        fs_RequestErrorString(fs_ErrorFromWinError(error), text);
        return std::string(text);
    };
    const std::string tcpOut = "The process is out of descriptors";
    const std::string fileOut = "Too many files open.";
    const struct {
        const char* what;
        std::function<int32_t()> make;  // the error of the call
        int32_t outOfDescriptors;
        std::function<std::string(int32_t)> text;
        const std::string& says;
    } cases[] = {
        {"a file",
         [&] {
             plat::FileHandle file;
             return static_cast<int32_t>(
                 file.Open(folder + "/new.bin", plat::Access::ReadWrite, plat::Disposition::CreateAlways));
         },
         static_cast<int32_t>(plat::ERROR_TOO_MANY_OPEN_FILES), fileText, fileOut},
        {"a folder held",
         [&] {
             plat::HeldFolder held;
             return static_cast<int32_t>(held.Open(folder));
         },
         static_cast<int32_t>(plat::ERROR_TOO_MANY_OPEN_FILES), fileText, fileOut},
        {"a TCP call",
         [&] {
             TCPProvider call;
             const int32_t error = call.SetupSocketForConnect(&address, 0, 0);
             (void)call.Close();
             return error;
         },
         10024, tcpText, tcpOut},
        {"a TCP listener",
         [&] {
             TCPProvider other;
             sockaddr_in any = LoopbackAddress();
             uint16_t anyPort = 0;
             const int32_t result = other.SetupSocketAndListen(any, anyPort);
             const int32_t error = result == 0 ? 0 : other.LastError();
             (void)other.Close();
             return error;
         },
         10024, tcpText, tcpOut},
        {"an accepted TCP call",
         [&] {
             if (::connect(caller, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
             sockaddr_in peer{};
             std::unique_ptr<SocketProvider> accepted = listener.Accept(peer);
             if (accepted) {
                 (void)accepted->Close();
                 return 0;
             }
             return listener.LastError();
         },
         10024, tcpText, tcpOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What the case made, not what else of the program opens or closes
        // meanwhile (UDT lets the UDP sockets of earlier tests go from a
        // thread of its own).
        const OpenDescriptors before = OpenDescriptorsFrom(floor);
        const int32_t error = c.make();
        EXPECT_EQ(error, c.outOfDescriptors);
        EXPECT_NE(c.text(error).find(c.says), std::string::npos) << c.text(error);
        EXPECT_EQ(MadeSince(before, floor), std::vector<std::string>{}) << "a descriptor stayed at UDT's numbers";
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/new.bin"));

    // UDT's own sockets take their numbers as before.
    {
        UDTProvider udtListener;
        UDTProvider udtCaller;
        sockaddr_in udtAddress{};
        uint16_t udtPort = 0;
        ASSERT_TRUE(ListenAndSetUpCall(udtListener, udtCaller, udtAddress, udtPort));
        EXPECT_GE(UdpDescriptorOnPort(udtPort), floor);
        EXPECT_EQ(udtCaller.Connect(udtAddress), 0);
        sockaddr_in peer{};
        std::unique_ptr<SocketProvider> accepted = udtListener.Accept(peer);
        EXPECT_NE(accepted, nullptr);
        if (accepted) (void)accepted->Close();
        (void)udtCaller.Close();
        (void)udtListener.Close();
    }

    below.reset();
    {
        TCPProvider call;
        EXPECT_EQ(call.SetupSocketForConnect(&address, 0, 0), 0);
        EXPECT_LT(call.Descriptor(), floor);
        (void)call.Close();
        plat::FileHandle file;
        EXPECT_EQ(file.Open(folder + "/new.bin", plat::Access::ReadWrite, plat::Disposition::CreateAlways), 0u);
    }
    ::close(caller);
    (void)listener.Close();
    std::filesystem::remove_all(folder);
}
