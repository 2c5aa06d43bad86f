// The UDP socket under a UDT socket, read back from the system: its receive
// buffer has room for UDT's receive window whenever this process may have
// that much.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "cpi/udt_provider.h"
#include "stream_test_support.h"

namespace {

// UDT's receive window is 8192 packets, some 12 MB at its own segment size;
// the system reports a receive buffer at twice the size set.
constexpr int kRoomForUdtWindow = 16 << 20;

// The receive buffer the system reports for a UDP socket of this process
// bound to `port`; 0 when there is none.
int UdpReceiveBufferOnPort(uint16_t port)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in bound{};
        socklen_t boundLength = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
            bound.sin_family != AF_INET || ntohs(bound.sin_port) != port)
            continue;
        int size = 0;
        length = sizeof size;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) return size;
    }
    return 0;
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

}  // namespace

// Both the listening socket (whose UDP socket carries every accepted call)
// and a calling socket: UDT sizes its UDP socket when it takes it over, so a
// size set before that would be lost.
TEST(UdtBuffers, ListeningAndCallingSocketsHaveRoomForTheReceiveWindow)
{
    StartConnectionLibraries();
    if (!MayHaveRoomForUdtWindow())
        GTEST_SKIP() << "this process may not have a UDP receive buffer of " << kRoomForUdtWindow << " bytes";
    UDTProvider listener;
    sockaddr_in address = LoopbackAddress();
    uint16_t port = 0;
    ASSERT_EQ(listener.SetupSocketAndListen(address, port), 0);
    address.sin_port = htons(port);
    UDTProvider caller;
    ASSERT_EQ(caller.SetupSocketForConnect(&address, 0, 0), 0);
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
