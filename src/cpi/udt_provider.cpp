// The UDT provider: the one source file that includes the UDT header (it puts
// names such as CONNECTED into the global namespace).

#include "cpi/udt_provider.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "cpi/cpi_log.h"
#include "platform/win32/sys_calls.h"
#include "runtime/runtime_options.h"

#if defined(__SANITIZE_THREAD__)
// Debian's UDT library is not built for ThreadSanitizer: its worker threads
// hand buffers over by protocols the sanitizer cannot see, and its globals go
// while its garbage collector still runs at exit. Reports whose stacks lie in
// it are its own; our code stays fully checked. What the library does through
// the sanitizer's interceptors (its copies, frees and the closing of its
// sockets) is not recorded at all: clang's sanitizer fails its own check, and
// ends the process, while it reports a race on a descriptor that the
// library's garbage collector closes. Every program that speaks UDT links
// this file, so each of them (the assistant, the tests, the test peer) gets
// these defaults. The sanitizer asks for them while it starts, before it can
// follow a call: clang's coverage instrumentation (a libFuzzer build) would
// make the function report its entry, so it has none.
#if defined(__clang__)
extern "C" __attribute__((no_sanitize("coverage"))) const char* __tsan_default_suppressions()
#else
extern "C" const char* __tsan_default_suppressions()
#endif
{
    return "race:libudt.so\n"
           "mutex:libudt.so\n"
           "called_from_lib:libudt.so\n";
}
#endif

namespace {

std::atomic<int> gLingerSeconds{3};
constexpr int kUdtAddressLength = static_cast<int>(sizeof(sockaddr_in));
// How long a connect waits for the peer's answer: UDT's own limit is 3 s, and
// a connect must end before it (see Connect).
constexpr auto kConnectLimit = std::chrono::milliseconds(2000);

// UDT asks for a UDP receive buffer that holds its whole receive window,
// and the system cuts the request down to its limit for ordinary processes
// (net.core.rmem_max; the default holds under 200 datagrams). Datagrams that
// come while UDT's receive thread is off the processor then overflow the
// buffer, and UDT's congestion control slows the sender for every one it
// has to send again. A process allowed past the limit gets the size UDT
// asked for; any other keeps what the system granted.
void GrantUdtReceiveBuffer(UDTSOCKET socket, int udp)
{
    int wanted = 0;
    int size = sizeof wanted;
    if (UDT::getsockopt(socket, 0, UDP_RCVBUF, &wanted, &size) == UDT::ERROR || wanted <= 0) return;
    int granted = 0;
    socklen_t length = sizeof granted;
    // The system reports twice the size set (room for its bookkeeping).
    if (::getsockopt(udp, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted / 2 >= wanted) return;
    (void)::setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted);
}

// UDT lets a UDP socket go, once its last UDT socket has gone, from its
// collecting thread (a second or two after the close, later while unsent data
// lingers): it closes the descriptor first and only then stops the threads
// that read and write it. Its receive thread goes on calling recvmsg on that
// number meanwhile, so a socket the process opens in that moment and gets the
// freed number (a TCP connection, a Unix socket) has its first bytes taken and
// lost, and the collecting thread waits on them. New descriptors take the
// lowest free number: UDT's UDP sockets take numbers of their own instead,
// from kUdtFloor up, which other descriptors reach only while the process
// holds that many at once; a freed number there goes only to another of UDT's
// own sockets (a datagram taken there is one UDT sends again). UDT waits on
// its UDP sockets with epoll, never select(), and nothing else uses them, so
// they may lie above FD_SETSIZE. A UDT socket that finds none of these
// numbers free is refused (UDT's own code for a UDP socket it cannot make),
// never given an everyday one: the caller may try again once UDT has let go
// of closed ones. The range is the platform's kept range: every other
// descriptor the program makes is refused there (plat::OrdinaryDescriptor).
constexpr int kUdtFloor = 4096;
// How many numbers the soft open-files limit keeps for UDT above kUdtFloor.
constexpr int kUdtDescriptors = 1024;

// Raises the process's soft open-files limit (never past the hard limit, never
// lowering it) so that it holds kUdtDescriptors numbers above kUdtFloor, and
// gives the range's floor: kUdtFloor, or the top eighth of a hard limit too
// low for that.
int PrepareUdtDescriptorRange()
{
    constexpr rlim_t kWanted = kUdtFloor + kUdtDescriptors;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUdtFloor;
    if (limit.rlim_cur < kWanted) {
        rlimit raised = limit;
        raised.rlim_cur = std::min(limit.rlim_max, kWanted);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur >= kWanted) return kUdtFloor;
    const int top = static_cast<int>(limit.rlim_cur);
    return top - top / 8;
}

// The lowest number of UDT's UDP sockets (the platform's kept range), prepared
// here where UDT was started without UDTLibrary.
int UdtFloor()
{
    int floor = plat::KeptDescriptorFloor();
    if (floor == 0) plat::KeepDescriptorsFrom(floor = PrepareUdtDescriptorRange());
    return floor;
}

// What became of the UDP socket of ours that a UDT socket was to get.
enum class OwnUdpSocket {
    kBound,         // UDT has it
    kAddressInUse,  // the address is taken (perhaps by a UDT socket of ours)
    kNoNumberFree,  // none of UDT's numbers is free
    kNotMade,       // no UDP socket, or its address refused
    kRefused,       // UDT refused it (UDT's last error tells why)
};

// UDT opens its UDP socket without close-on-exec, so it would reach every
// child process, and at the lowest free number. It gets one of ours instead:
// at UDT's numbers, bound to `address`, handed to UDT (which closes it with
// its last socket); `bound` is its number once UDT has it.
OwnUdpSocket BindOwnUdpSocket(UDTSOCKET socket, const sockaddr_in& address, int& bound)
{
    const int made = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (made < 0) return OwnUdpSocket::kNotMade;
    // The fresh descriptor has never been UDT's: closing it is safe.
    const int udp = ::fcntl(made, F_DUPFD_CLOEXEC, UdtFloor());
    ::close(made);
    if (udp < 0) return OwnUdpSocket::kNoNumberFree;
    if (::bind(udp, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const bool inUse = errno == EADDRINUSE;
        ::close(udp);
        return inUse ? OwnUdpSocket::kAddressInUse : OwnUdpSocket::kNotMade;
    }
    // On failure UDT has closed the socket already.
    if (UDT::bind2(socket, udp) == UDT::ERROR) return OwnUdpSocket::kRefused;
    // After UDT's own sizing, which would undo an earlier one.
    GrantUdtReceiveBuffer(socket, udp);
    bound = udp;
    return OwnUdpSocket::kBound;
}

// How long letting go of a handshake waits for UDT's receiving thread to
// take what came before (see QuiesceHandshake): it takes one datagram after
// the other without waiting on anything of ours, so only a process starved
// of processor time comes near this; past it the socket is closed all the
// same.
constexpr auto kQuiesceLimit = std::chrono::seconds(60);

// Waits until nothing is left in `udp`'s receive queue (UDT's receiving
// thread has taken it all), or `until`; false at `until`.
bool WaitUntilTaken(int udp, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        pollfd queue{udp, POLLIN, 0};
        const int ready = ::poll(&queue, 1, 0);
        if (ready == 0 || (ready > 0 && !(queue.revents & POLLIN))) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A UDT socket whose handshake is under way is on its receiving thread's
// list of pending connects, and that thread completes the handshake when
// the peer's answer comes, with no lock that a close takes: an answer it
// took just before a close is completed on a closed socket, and UDT then
// throws through a function it declared as throwing nothing, which ends the
// process; later it uses the socket's freed memory, or waits for UDT's
// global lock while UDT's collector, holding it, waits for the thread, which
// stops every UDT call of the process. So before such a socket is closed,
// `udp` (the UDP socket under it, ours) is connected to itself, which leaves
// it only datagrams from itself (the kernel drops the peer's), and the
// thread is given time to take what came before; then a datagram that names
// no socket (an id UDT never gives) is sent to it. UDT's thread takes one
// datagram after the other, so once that one is taken too, the thread is
// done with every answer, and none can come any more. False when it could
// not be made sure of (the close goes ahead regardless).
bool QuiesceHandshake(int udp)
{
    sockaddr_in self{};
    socklen_t length = sizeof self;
    if (::getsockname(udp, reinterpret_cast<sockaddr*>(&self), &length) != 0 || self.sin_family != AF_INET)
        return false;
    if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(udp, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + kQuiesceLimit;
    // The marker goes into an emptied queue, so that it is not dropped for
    // want of room behind a flood from the peer.
    if (!WaitUntilTaken(udp, until)) return false;
    // A data packet's header (sequence number, message number, time stamp,
    // destination socket), in network order.
    const uint32_t marker[4] = {0, 0, 0, htonl(0x7FFFFFFF)};
    if (::send(udp, marker, sizeof marker, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof marker)) return false;
    return WaitUntilTaken(udp, until);
}

// The text of a socket refused because none of UDT's numbers was free: where
// the open-files limit leaves UDT fewer than its numbers, that limit and how
// to raise it.
std::string NoNumberFreeText()
{
    constexpr rlim_t kWanted = kUdtFloor + kUdtDescriptors;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kWanted)
        return "Could not make a UDP socket for UDT: no descriptor number was free below the open-files limit, " +
               std::to_string(limit.rlim_cur) + ". Raise it to " + std::to_string(kWanted) + " (ulimit -n " +
               std::to_string(kWanted) +
               "; past a lower hard limit, as root or with a nofile line in /etc/security/limits.conf) and start "
               "the program again.";
    return "Could not make a UDP socket for UDT: all " + std::to_string(kUdtDescriptors) +
           " descriptor numbers kept for it are in use. Try again once closed connections have let theirs go.";
}

}  // namespace

int UDTProvider::LingerSeconds()
{
    return gLingerSeconds.load();
}
void UDTProvider::SetLingerSeconds(int seconds)
{
    gLingerSeconds.store(std::max(seconds, 0));
}

std::string UDTProvider::MessageFor(int32_t code)
{
    CUDTException exception(code / 1000, code % 1000, 0);
    return exception.getErrorMessage();
}

bool UDTProvider::IsOpen() const
{
    return mSocket.load(std::memory_order_acquire) != UDT::INVALID_SOCK;
}

int32_t UDTProvider::AddressInUseCode() const
{
    return CUDTException::EDUPLISTEN;
}

int32_t UDTProvider::RecordLastError()
{
    return KeepLastError(UDT::getlasterror().getErrorCode());
}

void UDTProvider::ApplyOptions(int socket, bool reuse)
{
    int mss = static_cast<int>(tPrf_EngineRuntimeConfigOptions::Instance().GetUDTMaximumSegmentSize());
    if (UDT::setsockopt(socket, 0, UDT_MSS, &mss, sizeof mss) == UDT::ERROR)
        cpi_log::Stream(this, "UDTProvider::SetupSocket", "FAILED setsockopt UDT_MSS (err = %d)...eating error",
                        UDT::getlasterror().getErrorCode());
    linger bounded{1, LingerSeconds()};
    (void)UDT::setsockopt(socket, 0, UDT_LINGER, &bounded, sizeof bounded);
    // UDT shares a port among its sockets that all allow it, and allows it
    // unless told otherwise.
    if (UDT::setsockopt(socket, 0, UDT_REUSEADDR, &reuse, sizeof reuse) == UDT::ERROR)
        cpi_log::Stream(this, "UDTProvider::SetupSocket", "FAILED setsockopt UDT_REUSEADDR (err = %d)...eating error",
                        UDT::getlasterror().getErrorCode());
}

int32_t UDTProvider::SetupSocketForConnect(const sockaddr_in* peer, uint32_t localAddress, uint16_t localPort)
{
    if (!peer) {
        int32_t code = KeepLastError(CUDTException::EINVPARAM);
        cpi_log::Stream(this, "UDTProvider::SetupSocketForConnect", "FAILED to create socket (err = %d)", code);
        return code;
    }
    mConnectFamily = peer->sin_family;
    mLocalAddress = localAddress;
    mLocalPort = localPort;
    UDTSOCKET socket = UDT::INVALID_SOCK;
    int udp = -1;
    if (int32_t code = NewConnectSocket(socket, udp); code != 0) return code;
    std::lock_guard<std::mutex> hold(mConnectLock);
    mClosed = false;
    mUdp = udp;
    mSocket.store(socket, std::memory_order_release);
    return 0;
}

int32_t UDTProvider::NewConnectSocket(int& made, int& udp)
{
    UDTSOCKET socket = UDT::socket(mConnectFamily, SOCK_STREAM, 0);
    if (socket == UDT::INVALID_SOCK) {
        int32_t code = RecordLastError();
        cpi_log::Stream(this, "UDTProvider::SetupSocketForConnect", "FAILED to create socket (err = %d)", code);
        return code;
    }
    // The call's UDP socket is its own: a listener that shared it would
    // answer no one once the call's handshake is given up.
    ApplyOptions(socket, false);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(mLocalPort);
    local.sin_addr.s_addr = mLocalAddress;
    if (int32_t code = BindUdtSocket(socket, local, false, udp); code != 0) {
        cpi_log::Stream(this, "UDTProvider::SetupSocketForConnect", "FAILED to bind to port %d, err = %d", mLocalPort,
                        code);
        (void)UDT::close(socket);
        return code;
    }
    made = socket;
    return 0;
}

int32_t UDTProvider::BindUdtSocket(int socket, const sockaddr_in& address, bool mayShare, int& udp)
{
    udp = -1;
    const OwnUdpSocket own = BindOwnUdpSocket(socket, address, udp);
    mNoNumberFree.store(own == OwnUdpSocket::kNoNumberFree, std::memory_order_relaxed);
    switch (own) {
        case OwnUdpSocket::kBound:
            return 0;
        case OwnUdpSocket::kRefused:
            return RecordLastError();
        case OwnUdpSocket::kAddressInUse:
            // UDT shares the port of a UDT socket of ours bound there with the
            // same options that allows it; from any other owner (an outgoing
            // call's socket among them) it refuses it: the port is in use.
            if (mayShare &&
                UDT::bind(socket, reinterpret_cast<const sockaddr*>(&address), kUdtAddressLength) != UDT::ERROR)
                return 0;
            return KeepLastError(AddressInUseCode());
        case OwnUdpSocket::kNoNumberFree:
        case OwnUdpSocket::kNotMade:
            break;
    }
    return KeepLastError(CUDTException::ESOCKFAIL);
}

int32_t UDTProvider::Connect(const sockaddr_in& peer)
{
    // A handshake left unanswered within an attempt's limit is tried again on
    // a new socket: on a busy machine, or over a network that loses
    // datagrams, the peer's answer can come later than one attempt waits.
    for (int attempt = 1;; ++attempt) {
        bool timedOut = false;
        const int32_t code = ConnectOnce(peer, timedOut);
        if (code == 0 || !timedOut || attempt == kConnectAttempts || mClosed.load()) return code;
        cpi_log::Stream(this, "UDTProvider::Connect", "no answer to attempt %d, trying again", attempt);
        UDTSOCKET fresh = UDT::INVALID_SOCK;
        int udp = -1;
        if (NewConnectSocket(fresh, udp) != 0) return code;
        {
            // Interrupt marks the provider closed before it looks for a
            // socket to close: either it finds this one, or this side sees
            // the mark.
            std::lock_guard<std::mutex> hold(mConnectLock);
            if (!mClosed.load()) {
                mSocket.store(fresh);
                mUdp = udp;
                continue;
            }
        }
        (void)UDT::close(fresh);
        return code;
    }
}

int32_t UDTProvider::ConnectOnce(const sockaddr_in& peer, bool& timedOut)
{
    // A blocking UDT connect ignores a close from another thread until its
    // own time-out; connect without blocking and watch the socket's state, so
    // that Interrupt ends the wait within a few milliseconds.
    //
    // The wait ends well before UDT's own limit, and the socket is let go
    // then: once that limit has passed, UDT no longer counts the socket as
    // connecting and its close leaves the socket on the receive thread's list
    // of pending connects, a thread that then reads and writes the socket's
    // freed memory when the socket goes. While the handshake is under way,
    // only this thread closes the socket, and only once UDT's receiving
    // thread is done with it (QuiesceHandshake).
    const UDTSOCKET socket = mSocket.load();
    const int udp = mUdp;
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    bool blocking = false;
    (void)UDT::setsockopt(socket, 0, UDT_RCVSYN, &blocking, sizeof blocking);
    bool interrupted = false;
    {
        std::lock_guard<std::mutex> hold(mConnectLock);
        if (mClosed.load()) {
            interrupted = true;
            mSocket.store(UDT::INVALID_SOCK);
        } else {
            if (UDT::connect(socket, reinterpret_cast<const sockaddr*>(&peer), kUdtAddressLength) == UDT::ERROR)
                return RecordLastError();
            mConnecting = true;
        }
    }
    if (interrupted) {
        // Before the handshake began (Interrupt may have closed the socket
        // already: a second close fails cleanly).
        (void)UDT::close(socket);
        return KeepLastError(CUDTException(2, 1, 0).getErrorCode());
    }
    // The states of a handshake still under way.
    const auto underWay = [](UDTSTATUS state) { return state == CONNECTING || state == OPENED || state == INIT; };
    UDTSTATUS state = UDT::getsockstate(socket);
    while (underWay(state) && !mClosed.load() && std::chrono::steady_clock::now() <= deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state = UDT::getsockstate(socket);
    }
    if (state == CONNECTED) {
        std::lock_guard<std::mutex> hold(mConnectLock);
        mConnecting = false;
        if (!mClosed.load()) {
            blocking = true;
            (void)UDT::setsockopt(socket, 0, UDT_RCVSYN, &blocking, sizeof blocking);
            return 0;
        }
    }
    // No call: the socket goes. One still connecting goes only once no answer
    // of the peer can be in UDT's hands; a connected one (interrupted as it
    // connected) or a failed one at once.
    if (underWay(state) && udp >= 0 && !QuiesceHandshake(udp))
        cpi_log::Stream(this, "UDTProvider::ConnectOnce", "could not make sure the handshake was over (errno %d)",
                        errno);
    {
        std::lock_guard<std::mutex> hold(mConnectLock);
        mConnecting = false;
        mSocket.store(UDT::INVALID_SOCK);
    }
    (void)UDT::close(socket);
    // A handshake left unanswered leaves the provider open for another
    // attempt, unless an interrupt came meanwhile.
    timedOut = underWay(state) && !mClosed.load();
    if (!timedOut) mClosed.store(true);
    return KeepLastError(timedOut ? CUDTException(1, 1, 0).getErrorCode() : CUDTException(2, 1, 0).getErrorCode());
}

int32_t UDTProvider::SetupSocketAndListen(const sockaddr_in& address, uint16_t& port)
{
    port = ntohs(address.sin_port);
    UDTSOCKET socket = UDT::socket(address.sin_family, SOCK_STREAM, 0);
    if (socket == UDT::INVALID_SOCK) {
        cpi_log::Stream(this, "UDTProvider::SetupSocketAndListen", "FAILED to create socket (%d)", RecordLastError());
        return -1;
    }
    ApplyOptions(socket, true);
    int udp = -1;
    if (int32_t code = BindUdtSocket(socket, address, true, udp); code != 0) {
        cpi_log::Stream(this, "UDTProvider::SetupSocketAndListen", "FAILED bind (%d)", code);
        (void)UDT::close(socket);
        return -1;
    }
    if (UDT::listen(socket, 2147483647) == UDT::ERROR) {
        cpi_log::Stream(this, "UDTProvider::SetupSocketAndListen", "FAILED listen (%d)", RecordLastError());
        (void)UDT::close(socket);
        return -1;
    }
    if (port == 0) {
        sockaddr_in bound{};
        int length = kUdtAddressLength;
        if (UDT::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == UDT::ERROR) {
            cpi_log::Stream(this, "UDTProvider::SetupSocketAndListen", "FAILED getsockname (%d)", RecordLastError());
            (void)UDT::close(socket);
            return -1;
        }
        port = ntohs(bound.sin_port);
    }
    mClosed = false;
    mSocket.store(socket, std::memory_order_release);
    return 0;
}

std::unique_ptr<SocketProvider> UDTProvider::Accept(sockaddr_in& peer)
{
    UDTSOCKET socket = mSocket.load();
    if (socket == UDT::INVALID_SOCK) return nullptr;
    int length = kUdtAddressLength;
    UDTSOCKET accepted = UDT::accept(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == UDT::INVALID_SOCK) {
        RecordLastError();
        return nullptr;
    }
    linger bounded{1, LingerSeconds()};
    (void)UDT::setsockopt(accepted, 0, UDT_LINGER, &bounded, sizeof bounded);
    return std::make_unique<UDTProvider>(accepted);
}

int64_t UDTProvider::Send(const void* data1, size_t length1, const void* data2, size_t length2)
{
    UDTSOCKET socket = mSocket.load();
    int sent = UDT::send(socket, static_cast<const char*>(data1), static_cast<int>(length1), 0);
    if (sent < 0) {
        cpi_log::Stream(this, "UDTProvider::Send", "FAILED on first buffer, amount_sent = %d", sent);
        RecordLastError();
        return sent;
    }
    if (static_cast<size_t>(sent) < length1) {
        cpi_log::Stream(this, "UDTProvider::Send", "sent less than requested buf 1, inLen1 = %ld, amount_sent = %ld",
                        static_cast<long>(length1), static_cast<long>(sent));
        return sent;
    }
    if (!data2 || length2 == 0) return sent;
    int sent2 = UDT::send(socket, static_cast<const char*>(data2), static_cast<int>(length2), 0);
    if (sent2 < 0) {
        cpi_log::Stream(this, "UDTProvider::Send", "FAILED on second buffer, amount_sent2 = %d", sent2);
        RecordLastError();
        return sent2;
    }
    if (static_cast<size_t>(sent2) < length2)
        cpi_log::Stream(this, "UDTProvider::Send", "sent less than requested buf 2, inLen2 = %ld, amount_sent2 = %d",
                        static_cast<long>(length2), sent2);
    return static_cast<int64_t>(sent) + sent2;
}

int64_t UDTProvider::SendNow(const void* data, size_t length)
{
    UDTSOCKET socket = mSocket.load();
    if (mSendBufferPackets == 0) {
        // The buffer's capacity in bytes over a packet's payload (the
        // segment agreed with the peer less the IP and UDP headers).
        int capacity = 0;
        int segment = 0;
        int size = sizeof capacity;
        if (UDT::getsockopt(socket, 0, UDT_SNDBUF, &capacity, &size) == UDT::ERROR ||
            (size = sizeof segment, UDT::getsockopt(socket, 0, UDT_MSS, &segment, &size)) == UDT::ERROR) {
            RecordLastError();
            return -1;
        }
        mSendBufferPackets = segment > 28 ? capacity / (segment - 28) : 0;
        if (mSendBufferPackets <= 0) return 0;
    }
    int queued = 0;
    int size = sizeof queued;
    if (UDT::getsockopt(socket, 0, UDT_SNDDATA, &queued, &size) == UDT::ERROR) {
        RecordLastError();
        return -1;
    }
    if (queued >= mSendBufferPackets) return 0;
    const int sent =
        UDT::send(socket, static_cast<const char*>(data), static_cast<int>(std::min<size_t>(length, 1 << 30)), 0);
    if (sent < 0) {
        cpi_log::Stream(this, "UDTProvider::SendNow", "FAILED, amount_sent = %d", sent);
        RecordLastError();
    }
    return sent;
}

int64_t UDTProvider::Recv(void* buffer, size_t size)
{
    int got =
        UDT::recv(mSocket.load(), static_cast<char*>(buffer), static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
    if (got < 0) RecordLastError();
    return got;
}

int32_t UDTProvider::Getsockname(sockaddr_in* address)
{
    if (!address) return -1;
    int length = kUdtAddressLength;
    int result = UDT::getsockname(mSocket.load(), reinterpret_cast<sockaddr*>(address), &length);
    if (result != 0) RecordLastError();
    return result;
}

int32_t UDTProvider::Shutdown(int)
{
    cpi_log::Stream(this, "UDTProvider::Shutdown", "UDTProvider::Shutdown");
    return 0;
}

void UDTProvider::Interrupt()
{
    if (mClosed.exchange(true)) return;
    UDTSOCKET socket = UDT::INVALID_SOCK;
    {
        // A socket whose handshake is under way is let go by the connecting
        // thread, which sees the mark (ConnectOnce).
        std::lock_guard<std::mutex> hold(mConnectLock);
        if (mConnecting) return;
        socket = mSocket.load();
    }
    if (socket != UDT::INVALID_SOCK) (void)UDT::close(socket);
}

int32_t UDTProvider::Close()
{
    UDTSOCKET socket = mSocket.exchange(UDT::INVALID_SOCK);
    if (socket == UDT::INVALID_SOCK) return 0;
    if (mClosed.exchange(true)) return 0;
    int result = UDT::close(socket);
    if (result != 0) RecordLastError();
    return result;
}

void UDTProvider::ErrorText(int16_t& code, StringPtr text, uint16_t size)
{
    if (code == 0) code = static_cast<int16_t>(LastError());
    if (!text || size == 0) return;
    const bool noNumberFree = code == CUDTException::ESOCKFAIL && mNoNumberFree.load(std::memory_order_relaxed);
    CopyErrorText(noNumberFree ? NoNumberFreeText() : MessageFor(code), text, size);
}

// ---- the library

UDTLibrary::~UDTLibrary()
{
    if (mStarted) Cleanup();
}

void UDTLibrary::Startup()
{
    if (mStarted) return;
    plat::KeepDescriptorsFrom(PrepareUdtDescriptorRange());
    (void)UDT::startup();
    mStarted = true;
}

void UDTLibrary::Cleanup()
{
    if (!mStarted) return;
    (void)UDT::cleanup();
    mStarted = false;
}

namespace {

std::mutex gUdtLibraryLock;
std::unique_ptr<UDTLibrary>& HeldUdtLibrary()
{
    static std::unique_ptr<UDTLibrary> library;
    return library;
}

}  // namespace

UDTLibrary* StUDTLibrary::Get()
{
    std::lock_guard<std::mutex> hold(gUdtLibraryLock);
    return HeldUdtLibrary().get();
}

std::unique_ptr<UDTLibrary> StUDTLibrary::Set(std::unique_ptr<UDTLibrary> library)
{
    std::lock_guard<std::mutex> hold(gUdtLibraryLock);
    std::swap(HeldUdtLibrary(), library);
    return library;
}

void InitUDTLibrary()
{
    auto library = std::make_unique<UDTLibrary>();
    library->Startup();
    (void)StUDTLibrary::Set(std::move(library));
}
