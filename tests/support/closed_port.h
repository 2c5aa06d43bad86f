// A TCP port on 127.0.0.1 that nobody listens on, for calls that must be
// refused: the system picks a free port and a socket of this object holds it,
// bound but never listening, for as long as the object lives. A connect to
// it is refused at once, and no other program can take the port meanwhile.
// Needs no privilege (unlike a fixed low port). Port() is 0 when no port
// could be had. One owner; not copyable. ListeningPort below listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class ClosedPort {
public:
    ClosedPort() : ClosedPort(-1) {}
    ~ClosedPort()
    {
        if (mFd >= 0) ::close(mFd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    uint16_t Port() const { return mPort; }
    // "127.0.0.1#<port>", the address as a connection's configuration text names it.
    std::string Config() const { return "127.0.0.1#" + std::to_string(mPort); }

protected:
    // With a `backlog` of 0 or more the socket listens (non-blocking), so
    // that calls to the port are taken into its queue.
    explicit ClosedPort(int backlog)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (backlog >= 0 ? SOCK_NONBLOCK : 0), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            (backlog < 0 || ::listen(mFd, backlog) == 0) &&
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            mPort = ntohs(address.sin_port);
    }
    int mFd = -1;

private:
    uint16_t mPort = 0;
};

// A TCP port on 127.0.0.1 that this object listens on and never answers: a
// port another listen cannot take, or a server that must see no call. Port()
// is 0 when no port could be had.
class ListeningPort : public ClosedPort {
public:
    explicit ListeningPort(int backlog = 16) : ClosedPort(backlog) {}
    // True when a call came (and is taken off the queue).
    bool Called() const
    {
        const int call = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (call < 0) return false;
        ::close(call);
        return true;
    }
};
