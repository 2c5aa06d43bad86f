// TCP over POSIX sockets, the errno-to-WinSock map and the error texts.
//
// Divisions: the socket-call seam; WinSock numbers and texts; TCPProvider.

#include "cpi/socket_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "cpi/cpi_log.h"
#include "platform/win32/sys_calls.h"
#include "runtime/runtime_options.h"

// ---- the socket-call seam

namespace {

// A socket at a number UDT's sockets keep is refused as out of descriptors
// (platform/win32/sys_calls.h).
int SysSocket(int domain, int type, int protocol)
{
    // SOCK_CLOEXEC sets the flag as the socket is made, leaving no moment in which another
    // thread's fork and exec could inherit it.
    return plat::OrdinaryDescriptor(::socket(domain, type | SOCK_CLOEXEC, protocol));
}
int SysAccept(int fd, sockaddr* address, socklen_t* length)
{
    return plat::OrdinaryDescriptor(::accept4(fd, address, length, SOCK_CLOEXEC));
}

std::mutex gCallsLock;
SocketCalls gCalls = DefaultSocketCalls();

}  // namespace

SocketCalls DefaultSocketCalls()
{
    // The order must follow the fields of SocketCalls. The compiler would not notice some swaps:
    // bind and connect share a signature, as do listen and shutdown, and accept and getsockname.
    return SocketCalls{&SysSocket, &::bind,     &::listen, &SysAccept,     &::connect,   &::recv,
                       &::sendmsg, &::shutdown, &::close,  &::getsockname, &::setsockopt};
}

const SocketCalls& GetSocketCalls()
{
    // Hands out the live table without gCallsLock; the lock only orders callers of SetSocketCalls
    // among themselves.
    return gCalls;
}

SocketCalls SetSocketCalls(const SocketCalls& calls)
{
    std::lock_guard<std::mutex> hold(gCallsLock);
    SocketCalls before = gCalls;
    gCalls = calls;
    return before;
}

// ---- WinSock numbers and texts

int32_t WinSockErrorFromErrno(int error)
{
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
        case ENFILE:
            return 10024;
        // On Linux EAGAIN has the same value, so this case covers both names.
        case EWOULDBLOCK:
            return 10035;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case EOPNOTSUPP:
            return 10045;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
        // A write to a connection that is already gone gives EPIPE; it is reported as a reset,
        // 10054.
        case EPIPE:
            return 10054;
        case ENOBUFS:
        case ENOMEM:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        default:
            // Keeps the errno readable in the result: EIO, 5 on Linux, becomes 10005.
            return 10000 + error;
    }
}

// Groups many codes under few texts. For example 10048 gives 24, 10054 and 10061 both give 20, 500
// gives 0, and 10013, which has no case of its own, gives the general text 10.
int WinSockTextNumber(int32_t code)
{
    if (code >= -1 && code <= 10) return -1;
    if (code < 10000) return 0;
    switch (code) {
        case 10035:
        case 10036:
        case 10037:
            return 11;
        case 10039:
            return 12;
        case 10048:
            return 24;
        case 10049:
        case 10060:
        case 10064:
        case 10065:
        case 11001:
            return 15;
        case 10050:
        case 10051:
        case 10052:
            return 13;
        case 10053:
        case 10058:
            return 14;
        case 10054:
        case 10061:
            return 20;
        case 10055:
            return 22;
        case 10056:
            return 18;
        case 10057:
            return 19;
        case 10024:
            return 23;
        case 10063:
            return 21;
        case 10091:
        case 10093:
            return 16;
        case 10092:
            return 17;
        default:
            return 10;
    }
}

const char* WinSockTextForNumber(int number)
{
    switch (number) {
        case 10:
            return "A network error occurred.";
        case 11:
            return "The network operation is still in progress.";
        case 12:
            return "No destination address was given.";
        case 13:
            return "The network is down or unreachable.";
        case 14:
            return "The connection was aborted.";
        case 15:
            return "The remote host could not be reached.";
        case 16:
            return "The network system is not ready.";
        case 17:
            return "The network system version is not supported.";
        case 18:
            return "The socket is already connected.";
        case 19:
            return "The socket is not connected.";
        case 20:
            return "The connection was refused or reset by the remote host.";
        case 21:
            return "The name is too long.";
        case 22:
            return "The network system ran out of buffer space.";
        case 23:
            return "The process is out of descriptors: too many connections and files are open.";
        case 24:
            return "The address is already in use.";
        default:
            return "";
    }
}

// ---- SocketProvider

void SocketProvider::CopyErrorText(std::string_view message, StringPtr text, uint16_t size)
{
    // With size 16 the 25 characters of "A network error occurred." are cut to 15, leaving room
    // for the length byte. 255 is the most that byte can hold. A size of 0 would wrap to a huge
    // number here, so ErrorText turns it away first.
    const size_t length = std::min<size_t>({message.size(), static_cast<size_t>(size) - 1, 255});
    text[0] = static_cast<unsigned char>(length);
    std::memcpy(text + 1, message.data(), length);
}

// ---- TCPProvider

namespace {

constexpr socklen_t kAddressLength = sizeof(sockaddr_in);

// Segments leave as they are written. The engine's start-up and keep-alive
// are small requests and answers, which Nagle's algorithm, meeting the peer's
// delayed acknowledgement, would hold back some 40 ms each; the stream's
// send thread already hands the socket whole runs of the ring.
void SendWithoutDelay(int fd)
{
    int one = 1;
    (void)GetSocketCalls().setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Must run before any other call that may change errno, so the failure paths record the error
// first and close the socket afterwards.
int32_t TCPProvider::RecordLastError()
{
    return KeepLastError(WinSockErrorFromErrno(errno));
}

// Called before listen or connect, since TCP settles its window scaling in the handshake and a
// larger receive buffer set later may not take full effect.
void TCPProvider::ApplyBufferSizes(int fd)
{
    int size = static_cast<int>(tPrf_EngineRuntimeConfigOptions::Instance().GetSocketBufferSize());
    // 0 leaves the system's own buffer sizes in force.
    if (size == 0) return;
    const SocketCalls& calls = GetSocketCalls();
    // A refused size is only logged: the socket still works with the size it has, and the last
    // error stays untouched.
    if (calls.setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        cpi_log::Stream(this, "TCPProvider::SetupSocket", "FAILED setsockopt SO_RCVBUF (err = %d)...eating error",
                        WinSockErrorFromErrno(errno));
    if (calls.setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        cpi_log::Stream(this, "TCPProvider::SetupSocket", "FAILED setsockopt SO_SNDBUF (err = %d)...eating error",
                        WinSockErrorFromErrno(errno));
}

void TCPProvider::DropSocket()
{
    int fd = mFd.exchange(-1, std::memory_order_acq_rel);
    if (fd != -1) (void)GetSocketCalls().close(fd);
}

int32_t TCPProvider::SetupSocketForConnect(const sockaddr_in* peer, uint32_t localAddress, uint16_t localPort)
{
    const SocketCalls& calls = GetSocketCalls();
    // Without a peer there is no address family to open a socket for. Setting errno sends this
    // case down the same path as a failed socket call, with 10039 as the result.
    int fd = peer ? calls.socket(peer->sin_family, SOCK_STREAM, 0) : (errno = EDESTADDRREQ, -1);
    if (fd < 0) {
        int32_t code = RecordLastError();
        cpi_log::Stream(this, "TCPProvider::SetupSocketForConnect", "FAILED to create socket (err = %d)", code);
        return code;
    }
    ApplyBufferSizes(fd);
    SendWithoutDelay(fd);
    // Either value alone is enough to bind. An address with port 0 lets the system choose the
    // port, and a port with address 0 binds it on every interface.
    if (localPort != 0 || localAddress != 0) {
        int one = 1;
        // Lets the bind succeed while earlier connections from the same local port still linger in
        // TIME_WAIT.
        if (calls.setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            cpi_log::Stream(this, "TCPProvider::SetupSocketForConnect",
                            "FAILED setsockopt SO_REUSEADDR (err = %d)...eating error", WinSockErrorFromErrno(errno));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The port is swapped from host order here, while the address is stored as given and so
        // must already be in network order.
        local.sin_port = htons(localPort);
        local.sin_addr.s_addr = localAddress;
        if (calls.bind(fd, reinterpret_cast<const sockaddr*>(&local), kAddressLength) != 0) {
            // Recorded before the close below, which could overwrite errno.
            int32_t code = RecordLastError();
            cpi_log::Stream(this, "TCPProvider::SetupSocketForConnect", "FAILED to bind to port %d, err = %d",
                            localPort, code);
            (void)calls.close(fd);
            return code;
        }
    }
    // The descriptor is published only once set-up has succeeded, so a failure leaves IsOpen
    // unchanged and Connect never sees a half-prepared socket.
    mFd.store(fd, std::memory_order_release);
    return 0;
}

int32_t TCPProvider::Connect(const sockaddr_in& peer)
{
    int fd = Descriptor();
    // Connecting without a socket reports 10038 and makes no system call.
    if (fd == -1) return KeepLastError(WinSockErrorFromErrno(ENOTSOCK));
    if (GetSocketCalls().connect(fd, reinterpret_cast<const sockaddr*>(&peer), kAddressLength) == 0) return 0;
    if (errno != EINTR && errno != EINPROGRESS) return RecordLastError();
    // An interrupted connect goes on in the background: wait for its end and
    // read its result, never issue it again.
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        // Waits without a time limit. An error or hang-up ends the poll too, so its return does
        // not yet mean success.
        int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return RecordLastError();
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the background connect: 0 for success, otherwise an errno
    // value. Reading it also clears it.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return RecordLastError();
    if (error == 0) return 0;
    // Puts the outcome where RecordLastError looks, so a refused connection ends as 10061, just as
    // from a direct connect.
    errno = error;
    return RecordLastError();
}

int32_t TCPProvider::SetupSocketAndListen(const sockaddr_in& address, uint16_t& port)
{
    const SocketCalls& calls = GetSocketCalls();
    // Set before anything can fail, so the caller gets the requested port even when the result is
    // -1.
    port = ntohs(address.sin_port);
    int fd = calls.socket(address.sin_family, SOCK_STREAM, 0);
    if (fd < 0) {
        // RecordLastError is evaluated as an argument, so errno is saved before the logging code
        // runs.
        cpi_log::Stream(this, "TCPProvider::SetupSocketAndListen", "FAILED to create socket (%d)", RecordLastError());
        return -1;
    }
    ApplyBufferSizes(fd);
    int one = 1;
    // Allows a listener to return to its port while old connections are in TIME_WAIT. On Linux it
    // does not let two sockets listen on the same address and port.
    if (calls.setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        cpi_log::Stream(this, "TCPProvider::SetupSocketAndListen",
                        "FAILED setsockopt SO_REUSEADDR (err = %d)...eating error", WinSockErrorFromErrno(errno));
    if (calls.bind(fd, reinterpret_cast<const sockaddr*>(&address), kAddressLength) != 0) {
        cpi_log::Stream(this, "TCPProvider::SetupSocketForListen", "FAILED bind (%d)", RecordLastError());
        (void)calls.close(fd);
        return -1;
    }
    if (calls.listen(fd, SOMAXCONN) != 0) {
        cpi_log::Stream(this, "TCPProvider::SetupSocketAndListen", "FAILED listen (%d)", RecordLastError());
        (void)calls.close(fd);
        return -1;
    }
    // The system picked a port during the bind, and only getsockname can tell which. Without it
    // the caller could not announce the port, so a failure here gives up the socket.
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t length = kAddressLength;
        if (calls.getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            cpi_log::Stream(this, "TCPProvider::SetupSocketAndListen", "FAILED getsockname (%d)", RecordLastError());
            (void)calls.close(fd);
            return -1;
        }
        port = ntohs(bound.sin_port);
    }
    // Stored last, so an accept through this provider cannot start before the socket listens.
    mFd.store(fd, std::memory_order_release);
    return 0;
}

std::unique_ptr<SocketProvider> TCPProvider::Accept(sockaddr_in& peer)
{
    int fd = Descriptor();
    if (fd == -1) return nullptr;
    for (;;) {
        // Set anew on each pass, because accept overwrites it with the length of the peer's
        // address.
        socklen_t length = kAddressLength;
        int accepted = GetSocketCalls().accept(fd, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted >= 0) {
            // Set on each accepted socket, as the listening socket is not given this option.
            SendWithoutDelay(accepted);
            return std::make_unique<TCPProvider>(accepted);
        }
        if (errno == EINTR) continue;
        RecordLastError();
        // Also the way out after Interrupt: on Linux, shutting down a listening socket makes a
        // blocked accept fail. RunListenThread then tells a cancel from a passing failure by its
        // own flag.
        return nullptr;
    }
}

int64_t TCPProvider::Send(const void* data1, size_t length1, const void* data2, size_t length2)
{
    // iovec has no const form; sendmsg only reads through these pointers.
    iovec pieces[2] = {{const_cast<void*>(data1), length1}, {const_cast<void*>(data2), length2}};
    msghdr message{};
    message.msg_iov = pieces;
    // An empty second piece is left out, so its pointer may be null.
    message.msg_iovlen = length2 != 0 ? 2 : 1;
    for (;;) {
        // MSG_NOSIGNAL turns a SIGPIPE, which would end the process by default, into EPIPE.
        ssize_t sent = GetSocketCalls().sendmsg(Descriptor(), &message, MSG_NOSIGNAL);
        // The count may fall short of both lengths together. With pieces of 100 and 50 bytes, 120
        // means that the last 30 bytes of the second are still to be sent by the caller.
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        RecordLastError();
        return -1;
    }
}

int64_t TCPProvider::SendNow(const void* data, size_t length)
{
    iovec piece{const_cast<void*>(data), length};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so the socket stays blocking for Send and Recv.
        ssize_t sent = GetSocketCalls().sendmsg(Descriptor(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        // A full send buffer is no failure: 0 tells the caller to try later, and the last error is
        // left alone.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        RecordLastError();
        return -1;
    }
}

int64_t TCPProvider::Recv(void* buffer, size_t size)
{
    for (;;) {
        ssize_t got = GetSocketCalls().recv(Descriptor(), buffer, size, 0);
        // 0 is the end of the stream when size is not 0; ResetError can then tell whether a reset
        // lay behind it.
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        RecordLastError();
        return -1;
    }
}

int32_t TCPProvider::Getsockname(sockaddr_in* address)
{
    if (!address) return -1;
    socklen_t length = kAddressLength;
    // Without a socket the descriptor is -1, so the system call fails with EBADF and 10009 is
    // recorded.
    int result = GetSocketCalls().getsockname(Descriptor(), reinterpret_cast<sockaddr*>(address), &length);
    if (result != 0) RecordLastError();
    return result;
}

int32_t TCPProvider::Shutdown(int direction)
{
    cpi_log::Stream(this, "WinSockProvider::Shutdown", "shutdown %d", direction);
    int fd = Descriptor();
    // With no socket there is nothing to shut down, which counts as success.
    if (fd == -1) return 0;
    int how = direction == 0 ? SHUT_RD : direction == 1 ? SHUT_WR : SHUT_RDWR;
    int result = GetSocketCalls().shutdown(fd, how);
    if (result != 0) RecordLastError();
    return result;
}

int32_t TCPProvider::ResetError() const
{
    tcp_info info{};
    socklen_t length = sizeof info;
    const int fd = Descriptor();
    // If the state cannot be read, the answer is 0, as for an orderly end, and the last error does
    // not change.
    if (fd == -1 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    // After an orderly end by the peer the socket is in CLOSE_WAIT and gives 0; in the closed
    // state it gives 10054.
    return info.tcpi_state == TCP_CLOSE ? WinSockErrorFromErrno(ECONNRESET) : 0;
}

void TCPProvider::Interrupt()
{
    int fd = Descriptor();
    // mFd keeps its value, so Close must still follow to release the descriptor.
    if (fd != -1) (void)GetSocketCalls().shutdown(fd, SHUT_RDWR);
}

int32_t TCPProvider::Close()
{
    // The exchange hands the descriptor to one caller only. A second Close gets -1 and returns 0,
    // and so cannot close a number the system has since given to another file.
    int fd = mFd.exchange(-1, std::memory_order_acq_rel);
    if (fd == -1) return 0;
    // Not repeated on EINTR: Linux has released the descriptor by then, and a second try could hit
    // a reused number.
    int result = GetSocketCalls().close(fd);
    if (result != 0) RecordLastError();
    return result;
}

void TCPProvider::ErrorText(int16_t& code, StringPtr text, uint16_t size)
{
    // The caller's 0 is replaced by the code the text belongs to. The mapped codes, such as 10054
    // or 11001, fit into 16 bits.
    if (code == 0) code = static_cast<int16_t>(LastError());
    int number = WinSockTextNumber(code);
    // Codes from -1 to 10 leave the buffer as it was, so a caller that wants an empty text for
    // them must clear it beforehand.
    if (number < 0 || !text || size == 0) return;
    // Number 0 writes just a length byte of 0; code 10048 writes text 24, cut to fit the buffer.
    CopyErrorText(number == 0 ? "" : WinSockTextForNumber(number), text, size);
}
