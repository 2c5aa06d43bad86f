// A UDT call to a port that never answers, run under valgrind by the cpi
// tests: the connect gives up, the socket is closed, and the program waits
// until UDT's own threads have done away with the socket and its UDP
// channel. Any read or write of freed memory on the way (by UDT's threads
// too) makes valgrind fail the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cpi/udt_provider.h"
#include "support/hang_limit.h"

namespace {

// The UDP sockets among this process's descriptors.
int UdpSocketCount()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(std::stoi(entry.path().filename().string()), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
            type == SOCK_DGRAM)
            ++count;
    }
    return count;
}

}  // namespace

int main()
{
    // A UDP port that is bound (no ICMP refusal comes back) and never read.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof peer;
    if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
        ::getsockname(silent, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        std::perror("silent port");
        return 2;
    }

    InitUDTLibrary();
    UDTProvider::SetLingerSeconds(0);
    {
        UDTProvider provider;
        if (provider.SetupSocketForConnect(&peer, 0, 0) != 0) {
            std::fprintf(stderr, "no UDT socket\n");
            return 2;
        }
        if (provider.Connect(peer) == 0) {
            std::fprintf(stderr, "a port that never answers was connected\n");
            return 1;
        }
        (void)provider.Close();
    }
    // UDT removes a closed socket, and then its channel, a few seconds later
    // (more under valgrind on a busy machine): the channel's UDP socket is
    // the last of this process's UDP sockets but the silent port's.
    const auto deadline = std::chrono::steady_clock::now() + testlimits::kHangLimit;
    while (UdpSocketCount() > 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "UDT's channel was still open after %u ms\n", testlimits::kHangLimitMs);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)StUDTLibrary::Set(nullptr);
    ::close(silent);
    return 0;
}
