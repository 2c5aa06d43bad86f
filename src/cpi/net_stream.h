// NetStream: the buffered byte stream under the TCP and UDT tools.
//
// It turns a blocking socket (a SocketProvider) into the polled interface of
// the connection tools: the caller writes into a send ring and reads from a
// receive ring, and two preemptive threads of the stream move bytes between
// the rings and the socket. An outgoing connect runs on a short-lived connect
// thread and is finished by Idle; listening goes through a listener that
// streams share (cpi/net_stream_listen.h). A NetStreamThrottle caps each
// direction.
//
// Threads: every public operation but Wake and the three marked below runs
// on the owner's (cooperative) thread, one at a time. The receive and send
// threads meet it only through the rings (each with its own lock and event),
// the status word under the status lock, the last error, the throttle and
// the activity signal (WaitForActivity: the owner waits for what its threads
// report instead of sleeping in fixed steps). Waits for threads to stop and
// readiness waits give up the cooperative baton while they wait.
//
// Hand-overs: a write finding the send ring empty (and neither direction
// throttled) gives the socket at once what it has room for, without
// blocking; the rest goes to the ring. The send thread moves what waits in
// the send ring to the socket in calls of up to a quarter of the ring (of the
// transfer settings' largest send while the throttle limits sending); the
// receive thread takes in as much as the free run of the receive ring holds.
// A TLS connection hands its records over piece by piece (WritePart,
// ReadPart): the copies happen outside the ring locks, and each wake of an
// I/O thread moves half a ring.
//
// Ownership: the stream owns its provider (none while a listener it created
// holds it), its rings, its threads and its throttle; the configuration
// belongs to the owner and outlives the stream.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpi/activity_signal.h"
#include "cpi/cpi.h"
#include "cpi/socket_provider.h"
#include "cpi/tcp_library.h"
#include "cpi/throttle.h"
#include "runtime/circular_buffer.h"
#include "runtime/cooperative_thread.h"
#include "runtime/critical_section.h"

class NetStreamListen;
class NetStreamCallThread;
class preemptive_net_in_thread;
class preemptive_net_out_thread;

// How long ShutdownIOThreads waits for each I/O thread before it interrupts
// the socket. Process-wide; tests shorten them.
struct NetStreamTimeouts {
    uint32_t sendThreadMs = 10000;
    uint32_t receiveThreadMs = 10000;
};
NetStreamTimeouts GetNetStreamTimeouts();
void SetNetStreamTimeouts(const NetStreamTimeouts& timeouts);

class NetStream {
public:
    NetStream(TCPConfiguration& configuration, std::unique_ptr<SocketProvider> provider, CPINotifyProc notify,
              CPIContext context);
    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // Finishes a completed connect; wakes an I/O thread the throttle held.
    void Idle();
    // Allocates the rings; 20 when the TCP library has not been started.
    [[nodiscard]] CPIErr Initialize();
    // After Initialize, before the stream opens or listens: grows each ring
    // to at least `size` bytes (rings never shrink); false when a ring could
    // not grow (it keeps its size).
    [[nodiscard]] bool GrowRings(uint32_t size);
    // Stops everything and releases socket and rings; always 0.
    CPIErr Cleanup();
    // Starts a call to the configured address: 4 without an address, 1103
    // for an unknown host (whose text then names it), 4002 when the socket cannot be prepared, 4008
    // when the connect thread cannot start.
    [[nodiscard]] CPIErr Open(uint16_t localPort, uint32_t localAddress);
    // Listens on the configured port (and address, when it is dotted),
    // sharing the listener of an earlier stream on the same interface, port
    // and transport; 2 with the address-in-use code as last error when the
    // port is taken.
    [[nodiscard]] CPIErr Listen();
    // Stops the I/O threads, closes the socket; the status becomes 0. Bytes
    // still in the send ring are dropped. With reason 0 a send under way may
    // finish and the peer gets the time to answer our end of sending (both
    // bounded, NetStreamTimeouts); any other reason is an abort that waits
    // for neither.
    CPIErr Close(int16_t reason);
    // Gives up a pending listen (cancelling the listener); 0.
    CPIErr Abort();
    // Takes the waiting incoming call; 1 when none waits.
    [[nodiscard]] CPIErr Accept(bool cancelListener);
    // The status word and the bytes the receive ring holds; 0. Open is said
    // until no more bytes can arrive: once the send side has ended on an
    // error, the connection still reads as open (and refuses writes) while
    // the receive side takes in what the peer sent before it went, which the
    // same error ends soon after (within 2 s at most).
    [[nodiscard]] CPIErr Status(int32_t& bytesAvailable, uint32_t& status);
    // All bytes or none. With the send ring empty and nothing throttled, the
    // socket takes at once what it has room for (never blocking; a failure
    // ends the send thread as its own failed send would); the rest goes to
    // the ring, and what does not fit the ring to a reserve that is fed in as
    // the ring drains (cpiStatusWritePending stays on until then). 4 when not
    // open, 1 while write-pending or for a negative length.
    [[nodiscard]] CPIErr Write(const void* data, int32_t& length);
    // Up to `length` received bytes; 1 (length 0) when none wait.
    [[nodiscard]] CPIErr Read(void* buffer, int32_t& length);
    // For a writer that hands over many small pieces in a row (the records
    // of a TLS write): puts into the send ring what it has room for now,
    // never sending directly and never into the reserve; `length` becomes
    // the count taken (0 while the ring is full or the reserve of an earlier
    // Write still waits). The send thread is woken once the ring is half
    // full or full, else at the next PushSend, Write, Idle or
    // WaitForActivity. 4 when not open, 1 for a negative length.
    [[nodiscard]] CPIErr WritePart(const void* data, int32_t& length);
    // Wakes the send thread for what WritePart left in the ring.
    void PushSend();
    // As Read, for a reader that takes the bytes in small pieces and comes
    // back until they are gone (TLS records, header and body): a receive
    // thread that waits for room goes on once half the ring is free or the
    // ring is empty, instead of for each piece.
    [[nodiscard]] CPIErr ReadPart(void* buffer, int32_t& length);
    // Waits (baton given up) until the stream may have changed: bytes
    // arrived, room in the send ring after it was full or the ring emptied,
    // the connect finished, a call came in, an I/O thread ended, Wake; true.
    // False after `milliseconds`. While the throttle holds a direction back
    // the wait is short, so that the owner's Idle lets it go on in time.
    bool WaitForActivity(uint32_t milliseconds);
    // Ends WaitForActivity at once. Any thread.
    void Wake() { mActivity.Signal(); }
    CPIErr SetThrottleRateInfo(const ThrottleSettings& settings);
    CPIErr GetThrottleRateInfo(ThrottleReport& report, double intervalMicros);
    // The provider's text for `code` (0: the provider's last error).
    CPIErr CPIErrToStr(int16_t& code, StringPtr text, uint16_t size);
    CPIErr ErrorTextString(int16_t& code, std::string& text);
    // Listening address, "local <-> remote", or "Connecting to ..."; then
    // notifies (kind 2, flag 0).
    void GetStatusText(char* text, uint16_t size);
    // The latest error's text, once (see CMObject::GetError).
    CPIErr GetError(char* text, uint16_t size);
    // The configuration's keys, then "CONREMOTEIPADDR".
    [[nodiscard]] CPIErr GetInfo(const char* key, std::string& answer);

    // Raises `signal` (null: none) whenever bytes arrive, a full send side
    // takes bytes again, a connect ends, a call comes in or an I/O thread
    // stops (CPIReadySignal). Any thread.
    void SetReadySignal(CPIReadySignal* signal) { mReady.store(signal, std::memory_order_release); }

    // Accessors for the connection objects.
    SocketProvider* Provider() const { return mProvider.get(); }
    uint16_t RemotePort() const;
    uint32_t RemoteAddress() const;  // network order
    uint16_t LocalPort() const;
    uint32_t LocalAddress() const;  // network order
    void ListeningText(char* text, uint16_t size) const;
    int32_t LastErrorCode() const { return mLastError.load(std::memory_order_relaxed); }

    // ---- called by the stream's own threads and by a listener's accept thread
    // The listener hands an incoming call over (any thread).
    void IncomingCall(const sockaddr_in& peer);
    // The connect thread reports its result.
    void ConnectDone(int32_t code);
    void RunNetInThread(preemptive_net_in_thread& self);
    void RunNetOutThread(preemptive_net_out_thread& self);

private:
    void OpenCompleted();
    // Both I/O threads run and neither was told to stop.
    bool IOThreadsRunning() const;
    bool SendSideRunning() const;
    // The receive thread runs, and the send thread does too or ended on an
    // error less than 2 s ago.
    bool ReceiveSideOpen() const;
    [[nodiscard]] CPIErr InitIOThreads();
    // Ends the I/O threads and closes the socket (see Close; `abort`: at once).
    void ShutdownIOThreads(bool abort);
    void CheckReserveSendBuffer();
    // A send failed: keeps the provider's error as the stream's.
    void SendFailed(const char* where);
    void LocalAddressStep();
    void SetLastError(int32_t code);
    void ClearStatusBits(uint32_t bits);
    void SetStatusBits(uint32_t bits);
    uint32_t StatusWord() const;
    void FinishConnectThread();
    void Notify(int32_t kind, int32_t flag) const
    {
        if (mNotify) mNotify(kind, flag, mContext);
    }
    // Tells the owner, through both its activity wait and its ready signal.
    void RaiseReady()
    {
        mActivity.Signal();
        if (CPIReadySignal* signal = mReady.load(std::memory_order_acquire)) signal->Raise();
    }

    bool mInitialized = false;
    bool mCleanedUp = false;
    mutable CriticalSection mStatusLock;
    uint32_t mStatus = 0;  // guarded by mStatusLock
    NetStreamListen* mListener = nullptr;
    std::unique_ptr<NetStreamCallThread> mConnectThread;
    std::atomic<bool> mOpenCompleted{false};

    std::unique_ptr<preemptive_net_in_thread> mInThread;
    EventObject mRecvEvent;
    RecvCircularBuffer mRecvRing;
    std::atomic<bool> mRecvWaiting{false};
    // The receive thread found the ring full and waits for room; guarded by
    // the receive ring's lock.
    bool mRecvRoomWanted = false;

    std::unique_ptr<preemptive_net_out_thread> mOutThread;
    EventObject mSendEvent;
    SendCircularBuffer mSendRing;
    std::atomic<bool> mSendWaiting{false};
    // The reserve's bytes still to go are mReserveLength bytes from
    // mReserveStart (moved on as they go, never shifted). Guarded by the
    // send ring's lock.
    std::vector<uint8_t> mReserve;
    size_t mReserveStart = 0;
    size_t mReserveLength = 0;
    size_t mLargestSend = 0;      // per send while the throttle limits sending
    size_t mLargestHandOver = 0;  // per send otherwise
    // WritePart put bytes into an empty ring without waking the send thread
    // (the owner's).
    bool mSendHeld = false;

    std::atomic<CPIReadySignal*> mReady{nullptr};
    std::atomic<int32_t> mLastError{0};
    std::atomic<bool> mSendFailed{false};  // the send thread ended on an error
    std::atomic<int64_t> mSendFailedAt{0};  // when, in steady-clock milliseconds
    std::atomic<bool> mErrorReported{false};
    std::vector<uint32_t> mListenInterfaces;

    // Addresses in network order, ports in host order; guarded by mStatusLock.
    uint32_t mLocalAddress = 0;
    bool mLocalKnown = false;
    uint16_t mLocalPort = 0;
    uint32_t mRemoteAddress = 0;
    uint16_t mRemotePort = 0;
    bool mRemoteKnown = false;
    std::string mUnresolvedName;  // the last name Open found no address for

    TCPConfiguration& mConfiguration;
    std::unique_ptr<SocketProvider> mProvider;
    const CPINotifyProc mNotify;
    const CPIContext mContext;
    NetStreamThrottle mThrottle;
    ActivitySignal mActivity;
};

// Waits up to `milliseconds` (plat::kInfinite: no limit) for `finished` to be
// true, looking again after 0, 1 and 2 ms, then every 5 ms, and giving up the
// cooperative baton meanwhile.
bool WaitUntilFinished(const std::function<bool()>& finished, uint32_t milliseconds);
