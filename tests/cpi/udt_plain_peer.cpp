/*
 * Echoes bytes back over sockets made directly with the UDT API. Serve waits for one incoming call
 * and Call makes an outgoing one; both hand the connected socket to Echo on mThread. One object
 * serves one successful Serve or Call, since assigning over a joinable std::thread ends the
 * program.
 */
#include "udt_plain_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <udt/udt.h>

#include <vector>

#include "stream_test_support.h"

namespace {

UDTSOCKET NewSocket(int segment)
{
    UDTSOCKET socket = UDT::socket(AF_INET, SOCK_STREAM, 0);
    // UDT accepts a segment size only before the socket is bound or connected.
    if (socket != UDT::INVALID_SOCK) (void)UDT::setsockopt(socket, 0, UDT_MSS, &segment, sizeof segment);
    return socket;
}

}  // namespace

PlainUdtEcho::~PlainUdtEcho()
{
    // Closing the listener ends an accept still waiting.
    if (mListener != -1) (void)UDT::close(mListener);
    // The thread uses this object's members, so it must end first; once in Echo, it runs until
    // recv or send fails.
    if (mThread.joinable()) mThread.join();
}

uint16_t PlainUdtEcho::Serve()
{
    UDTSOCKET listener = NewSocket(mSegment);
    sockaddr_in address = LoopbackAddress(0);
    int length = sizeof address;
    // Port 0 lets the system choose, so getsockname has to follow bind to learn the port.
    if (listener == UDT::INVALID_SOCK ||
        UDT::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR ||
        UDT::listen(listener, 1) == UDT::ERROR ||
        UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == UDT::ERROR) {
        if (listener != UDT::INVALID_SOCK) (void)UDT::close(listener);
        return 0;
    }
    mListener = listener;
    mThread = std::thread([this, listener] {
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        UDTSOCKET call = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (call != UDT::INVALID_SOCK) Echo(call);
    });
    return ntohs(address.sin_port);
}

bool PlainUdtEcho::Call(uint16_t port)
{
    UDTSOCKET call = NewSocket(mSegment);
    const sockaddr_in address = LoopbackAddress(port);
    if (call == UDT::INVALID_SOCK ||
        UDT::connect(call, reinterpret_cast<const sockaddr*>(&address), sizeof address) == UDT::ERROR) {
        if (call != UDT::INVALID_SOCK) (void)UDT::close(call);
        return false;
    }
    mThread = std::thread([this, call] { Echo(call); });
    return true;
}

void PlainUdtEcho::Echo(int socket)
{
    int agreed = 0;
    int length = sizeof agreed;
    // The handshake settles on the smaller segment size of both ends: 1500 against 1400 gives
    // 1400.
    if (UDT::getsockopt(socket, 0, UDT_MSS, &agreed, &length) != UDT::ERROR) mAgreed.store(agreed);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const int got = UDT::recv(socket, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got <= 0) break;
        // A send may take only part: of 1000 bytes, after 600 the next offers 400 from offset 600.
        for (int sent = 0; sent < got;) {
            const int n = UDT::send(socket, buffer.data() + sent, got - sent, 0);
            if (n <= 0) {
                (void)UDT::close(socket);
                return;
            }
            sent += n;
        }
    }
    (void)UDT::close(socket);
}
