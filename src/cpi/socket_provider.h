// Socket providers: the blocking socket calls under a NetStream and a shared
// listener, behind one interface for TCP (POSIX sockets, here) and UDT
// (cpi/udt_provider.h).
//
// Every call blocks; the stream's receive, send and connect threads and a
// listener's accept thread make them. A provider has no lock: one thread per
// blocking call. Errors are kept as the provider's last error in the numbers
// the rest of the engine speaks: WinSock numbers for TCP (errno is mapped,
// see WinSockErrorFromErrno), UDT's major * 1000 + minor for UDT.
//
// Stopping threads that block in a provider takes two steps, because closing
// a descriptor does not wake a thread blocked on it: Interrupt() wakes every
// blocked call (the socket stays allocated, its number cannot be reused), and
// Close() releases the socket once every thread that used it has been joined.
//
// Addresses are IPv4 socket addresses (family, port and address in network
// order).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/pascal_strings.h"

class SocketProvider {
public:
    SocketProvider() = default;
    // Does not close the socket: owners close it first.
    virtual ~SocketProvider() = default;
    SocketProvider(const SocketProvider&) = delete;
    SocketProvider& operator=(const SocketProvider&) = delete;

    virtual bool IsOpen() const = 0;
    // The error stored by the latest failing call.
    int32_t LastError() const { return mLastError.load(std::memory_order_relaxed); }
    // 0 TCP, 1 UDT.
    virtual int TransportType() const { return 0; }
    // What NetStream::Listen reports when the port is taken.
    virtual int32_t AddressInUseCode() const = 0;
    // Whether Shutdown(1) sends an end-of-stream the peer can answer.
    virtual bool CanHalfClose() const { return true; }
    // After Recv gave the end of the stream: the error of a reset that ended
    // the connection instead (another thread's call may have taken its
    // report), or 0 for an orderly end.
    virtual int32_t ResetError() const { return 0; }

    // Creates a stream socket for `peer`; a non-zero local port or address
    // (network order) binds it first. 0 or the error (no socket afterwards).
    [[nodiscard]] virtual int32_t SetupSocketForConnect(const sockaddr_in* peer, uint32_t localAddress,
                                                        uint16_t localPort) = 0;
    // Blocking connect; 0 or the error.
    [[nodiscard]] virtual int32_t Connect(const sockaddr_in& peer) = 0;
    // A socket bound to `address` and listening; `port` gets the requested
    // port, or the one the system chose for port 0. 0, or -1 when no
    // listening socket exists afterwards.
    [[nodiscard]] virtual int32_t SetupSocketAndListen(const sockaddr_in& address, uint16_t& port) = 0;
    // Blocking accept: a provider over the new socket, or none on failure.
    virtual std::unique_ptr<SocketProvider> Accept(sockaddr_in& peer) = 0;
    // Sends the first piece, then the second when it has a length; bytes
    // sent, or -1. Never raises SIGPIPE.
    virtual int64_t Send(const void* data1, size_t length1, const void* data2, size_t length2) = 0;
    // Sends what the socket takes at once, never blocking: bytes sent (0 when
    // it has no room now, and always for a provider that only sends
    // blocking), or -1 on error. Never raises SIGPIPE.
    virtual int64_t SendNow(const void* data, size_t length)
    {
        (void)data;
        (void)length;
        return 0;
    }
    // Bytes received; 0 when the peer closed; negative on error.
    virtual int64_t Recv(void* buffer, size_t size) = 0;
    // 0, or an error result (-1 without a buffer).
    virtual int32_t Getsockname(sockaddr_in* address) = 0;
    // 0 receiving, 1 sending, anything else both.
    virtual int32_t Shutdown(int direction) = 0;
    // Wakes every call blocked in this socket; the socket stays allocated.
    virtual void Interrupt() = 0;
    // Releases the socket; 0 without one. Only after the threads that used
    // it have been joined.
    virtual int32_t Close() = 0;
    // The text for `code` (0: the last error) as a length-prefixed string of
    // at most size - 1 characters; untouched or empty when there is none.
    virtual void ErrorText(int16_t& code, StringPtr text, uint16_t size) = 0;

protected:
    // Stores `code` as the last error and returns it.
    int32_t KeepLastError(int32_t code)
    {
        mLastError.store(code, std::memory_order_relaxed);
        return code;
    }
    // Puts `message` into `text` (`size` bytes, at least 1) as ErrorText hands
    // it out: a length byte, then at most size - 1 and 255 characters.
    static void CopyErrorText(std::string_view message, StringPtr text, uint16_t size);

private:
    std::atomic<int32_t> mLastError{0};
};

// ---- TCP over POSIX sockets

// The POSIX calls a TCP provider makes, replaceable by tests (one at a time,
// before providers are in use) to make any of them fail.
struct SocketCalls {
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const sockaddr* address, socklen_t length);
    int (*listen)(int fd, int backlog);
    int (*accept)(int fd, sockaddr* address, socklen_t* length);
    int (*connect)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*recv)(int fd, void* buffer, size_t size, int flags);
    ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
    int (*shutdown)(int fd, int how);
    int (*close)(int fd);
    int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
};
// The calls in force; SetSocketCalls installs a table and returns the old one.
const SocketCalls& GetSocketCalls();
SocketCalls SetSocketCalls(const SocketCalls& calls);
SocketCalls DefaultSocketCalls();

// WinSock numbers of the errno values the socket calls give (10000 + errno
// for the ones without a counterpart); 0 for 0.
int32_t WinSockErrorFromErrno(int error);
// The WinSock number of a resolver failure (getaddrinfo result).
inline constexpr int32_t kWSAHostNotFound = 11001;
inline constexpr int32_t kWSAAddressInUse = 10048;
// The text number of an error code: -1 leaves the text untouched (codes -1 to
// 10), 0 empties it (other codes below 10000), else 10 to 24.
int WinSockTextNumber(int32_t code);
// The text of a text number 10 to 24 (empty for others).
const char* WinSockTextForNumber(int number);

class TCPProvider final : public SocketProvider {
public:
    TCPProvider() = default;
    // Over an accepted socket.
    explicit TCPProvider(int fd) : mFd(fd) {}

    bool IsOpen() const override { return mFd.load(std::memory_order_acquire) != -1; }
    int32_t AddressInUseCode() const override { return kWSAAddressInUse; }

    [[nodiscard]] int32_t SetupSocketForConnect(const sockaddr_in* peer, uint32_t localAddress,
                                                uint16_t localPort) override;
    [[nodiscard]] int32_t Connect(const sockaddr_in& peer) override;
    [[nodiscard]] int32_t SetupSocketAndListen(const sockaddr_in& address, uint16_t& port) override;
    std::unique_ptr<SocketProvider> Accept(sockaddr_in& peer) override;
    int64_t Send(const void* data1, size_t length1, const void* data2, size_t length2) override;
    int64_t SendNow(const void* data, size_t length) override;
    int64_t Recv(void* buffer, size_t size) override;
    int32_t Getsockname(sockaddr_in* address) override;
    int32_t Shutdown(int direction) override;
    void Interrupt() override;
    int32_t Close() override;
    void ErrorText(int16_t& code, StringPtr text, uint16_t size) override;

    int Descriptor() const { return mFd.load(std::memory_order_acquire); }
    // A socket the peer reset is closed (an orderly end leaves it waiting for
    // our close).
    int32_t ResetError() const override;

private:
    // Stores errno's WinSock number as the last error and returns it.
    int32_t RecordLastError();
    void ApplyBufferSizes(int fd);
    void DropSocket();

    std::atomic<int> mFd{-1};
};
