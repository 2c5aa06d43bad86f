// The UDT socket provider and the process's UDT library.
//
// UDTProvider runs a NetStream and a shared listener over UDT (UDP-based Data
// Transfer) exactly as TCPProvider runs them over TCP. Its errors are UDT's
// codes (major * 1000 + minor) with UDT's own messages; the address-in-use
// code is UDT's duplicate-listen code. UDT has no half-close: Shutdown does
// nothing, and Interrupt closes the UDT socket (UDT never reuses a socket id,
// so a late call of another thread fails cleanly), which wakes blocked calls.
// An outgoing call tries UDT's handshake up to kConnectAttempts times, each
// within 2 s; Interrupt ends it within milliseconds, and the connecting
// thread then lets its socket go, once UDT's own thread can no longer be
// completing its handshake (Connect returns then). An outgoing call's UDP
// socket is its own: a listener asked for its port meanwhile is refused as
// the address in use, never given a share of it. A closing socket lingers
// at most LingerSeconds() for unsent data. The UDP socket under a UDT socket
// is ours; where the process may exceed the system's limit on socket
// buffers, it gets the receive buffer UDT asks for. It takes a descriptor number of UDT's own, from 4096 up
// (far from the lowest free numbers that every other descriptor takes, which
// UDT's late reader of a closed UDP socket would rob): UDTLibrary's start
// raises the soft open-files limit to make room for 1024 of them, within the
// hard limit (below a hard limit of 5120, the top eighth of it is UDT's).
// The numbers are UDT's alone: any other socket or file of the program that
// would get one is closed at once and refused as out of descriptors
// (plat::OrdinaryDescriptor).
// When none of them is free, the socket is refused with UDT's code for a UDP
// socket it cannot make (1003), which the caller may try again a few seconds
// later, once UDT has let closed sockets go; its text then names the
// open-files limit and how to raise it where that limit leaves UDT fewer
// numbers.
//
// The UDT header is included by udt_provider.cpp only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cpi/socket_provider.h"

class UDTProvider final : public SocketProvider {
public:
    UDTProvider() = default;
    // Over an accepted UDT socket.
    explicit UDTProvider(int socket) : mSocket(socket) {}

    bool IsOpen() const override;
    int TransportType() const override { return 1; }
    int32_t AddressInUseCode() const override;
    bool CanHalfClose() const override { return false; }

    [[nodiscard]] int32_t SetupSocketForConnect(const sockaddr_in* peer, uint32_t localAddress,
                                                uint16_t localPort) override;
    [[nodiscard]] int32_t Connect(const sockaddr_in& peer) override;
    [[nodiscard]] int32_t SetupSocketAndListen(const sockaddr_in& address, uint16_t& port) override;
    std::unique_ptr<SocketProvider> Accept(sockaddr_in& peer) override;
    int64_t Send(const void* data1, size_t length1, const void* data2, size_t length2) override;
    // UDT's send blocks only while its send buffer is full, and then takes
    // what fits: with room in the buffer it cannot block. The buffer's room
    // only grows while no other thread sends on the socket (acknowledged
    // data leaves it), which the stream's direct write guarantees.
    int64_t SendNow(const void* data, size_t length) override;
    int64_t Recv(void* buffer, size_t size) override;
    int32_t Getsockname(sockaddr_in* address) override;
    int32_t Shutdown(int direction) override;
    void Interrupt() override;
    int32_t Close() override;
    void ErrorText(int16_t& code, StringPtr text, uint16_t size) override;

    // The longest time a closing UDT socket waits for unsent data.
    static int LingerSeconds();
    static void SetLingerSeconds(int seconds);

    // UDT's message for a code (major * 1000 + minor).
    static std::string MessageFor(int32_t code);

private:
    // How many handshakes a connect tries before it gives up.
    static constexpr int kConnectAttempts = 3;

    int32_t RecordLastError();
    // `reuse`: the socket's port may be shared with another UDT socket of
    // ours that allows it too (UDT_REUSEADDR).
    void ApplyOptions(int socket, bool reuse);
    // A socket for an outgoing call, bound as SetupSocketForConnect asked, on
    // a UDP socket of its own that no other UDT socket shares.
    // `udp` is the UDP socket under it.
    [[nodiscard]] int32_t NewConnectSocket(int& made, int& udp);
    // Gives `socket` a UDP socket of ours bound to `address` (its number in
    // `udp`), or (when `mayShare` and the address is taken) lets UDT share
    // the port of a UDT socket of ours that allows it (`udp` -1). 0, or the
    // error kept: AddressInUseCode() for a port taken and not shared.
    [[nodiscard]] int32_t BindUdtSocket(int socket, const sockaddr_in& address, bool mayShare, int& udp);
    // One handshake, within a limit short of UDT's own. The socket is closed
    // when it fails; `timedOut` tells a handshake left unanswered (the
    // provider stays open for another attempt) from a refusal or an
    // interrupt (the provider is closed).
    [[nodiscard]] int32_t ConnectOnce(const sockaddr_in& peer, bool& timedOut);

    std::atomic<int> mSocket{-1};
    std::atomic<bool> mClosed{false};
    // Guards mConnecting and the hand-over of mSocket between the connecting
    // thread and Interrupt.
    std::mutex mConnectLock;
    bool mConnecting = false;      // a handshake is under way: only ConnectOnce closes the socket
    int mUdp = -1;                 // the UDP socket under an outgoing call's socket (-1: none)
    int mConnectFamily = AF_INET;  // the outgoing call's, kept for each attempt
    uint32_t mLocalAddress = 0;
    uint16_t mLocalPort = 0;
    int mSendBufferPackets = 0;              // UDT's send buffer in packets (0: not yet known); SendNow's
    std::atomic<bool> mNoNumberFree{false};  // the last socket was refused for want of a number
};

// The process's UDT library: a started flag over UDT's own start and end.
class UDTLibrary {
public:
    // Stops UDT's own threads when it was started (at process end, before
    // UDT's globals go), so that none of them outlives them.
    virtual ~UDTLibrary();
    // Makes room for UDT's descriptor numbers (see UDTProvider) and starts UDT.
    virtual void Startup();
    virtual void Cleanup();
    bool IsStarted() const { return mStarted; }

private:
    bool mStarted = false;
};

class StUDTLibrary {
public:
    static UDTLibrary* Get();
    static std::unique_ptr<UDTLibrary> Set(std::unique_ptr<UDTLibrary> library);
};

// Creates and starts the UDT library and keeps it (start-up, after InitTCPLibrary).
void InitUDTLibrary();
