// NetStream.
//
// Divisions: threads and waits; set-up and clean-up; status, read and write;
// open and the connect thread; listen, accept and abort; I/O threads; texts
// and information.

#include "cpi/net_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cpi/cpi_log.h"
#include "cpi/net_stream_listen.h"
#include "platform/win32/plat_thread.h"
#include "runtime/runtime_options.h"
#include "runtime/thread_bases.h"

// ---- threads and waits

class preemptive_net_in_thread final : public bwl_preemptive_thread {
public:
    explicit preemptive_net_in_thread(NetStream& stream) : mStream(stream) {}
    void thread_main() override { mStream.RunNetInThread(*this); }

private:
    NetStream& mStream;
};

class preemptive_net_out_thread final : public bwl_preemptive_thread {
public:
    explicit preemptive_net_out_thread(NetStream& stream) : mStream(stream) {}
    void thread_main() override { mStream.RunNetOutThread(*this); }

private:
    NetStream& mStream;
};

// Connects the stream's provider to the peer, reports, and ends.
class NetStreamCallThread final : public bwl_preemptive_thread {
public:
    NetStreamCallThread(NetStream& stream, const sockaddr_in& peer) : mStream(stream), mPeer(peer) {}
    void thread_main() override
    {
        SocketProvider* provider = mStream.Provider();
        int32_t code = provider ? provider->Connect(mPeer) : kCPIFailed;
        mStream.ConnectDone(code);
        stop(false);
    }

private:
    NetStream& mStream;
    const sockaddr_in mPeer;
};

namespace {

// How long a readiness wait lasts at most while the throttle holds a
// direction back (its Idle lets it go on).
constexpr uint32_t kThrottleWaitMs = 2;

// The share of a ring (1 / kPartShare) that WritePart gathers before it wakes
// the send thread, and that ReadPart frees before it wakes a receive thread
// waiting for room: each wake moves that much.
constexpr uint32_t kPartShare = 2;

// The least write that the socket takes with the baton given up (Write):
// smaller ones cost less than the hand-over of the baton.
constexpr uint32_t kSendWithoutBaton = 16 * 1024;

// How long after its send side failed a connection still reads as open while
// its receive side runs (NetStream::Status). The error that ended the send
// side ends the receive side too, at once in practice; this bounds the wait
// should it not.
constexpr int64_t kLastWordsMilliseconds = 2000;

int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex gTimeoutsLock;
NetStreamTimeouts gTimeouts;

// Sleeps `milliseconds`, giving the baton to the other engine threads
// meanwhile when the caller holds it.
void PauseMs(uint32_t milliseconds)
{
    if (CooperativeThread::HoldsBaton())
        CooperativeThread::YieldToAnyThread(milliseconds);
    else
        plat::SleepMs(milliseconds);
}


bool ThreadDone(const bwl_preemptive_thread* thread)
{
    return !thread || thread->is_finished();
}

}  // namespace

NetStreamTimeouts GetNetStreamTimeouts()
{
    std::lock_guard<std::mutex> hold(gTimeoutsLock);
    return gTimeouts;
}

void SetNetStreamTimeouts(const NetStreamTimeouts& timeouts)
{
    std::lock_guard<std::mutex> hold(gTimeoutsLock);
    gTimeouts = timeouts;
}

bool WaitUntilFinished(const std::function<bool()>& finished, uint32_t milliseconds)
{
    // A thread told to stop usually ends within moments: look again after
    // 0, 1 and 2 ms first, then every 5 ms.
    uint64_t waited = 0;
    for (uint32_t pause = 0; !finished(); pause = pause < 2 ? pause + 1 : 5) {
        if (milliseconds != plat::kInfinite && waited >= milliseconds) return false;
        PauseMs(pause);
        waited += pause;
    }
    return true;
}

// ---- set-up and clean-up

NetStream::NetStream(TCPConfiguration& configuration, std::unique_ptr<SocketProvider> provider, CPINotifyProc notify,
                     CPIContext context)
    : mConfiguration(configuration), mProvider(std::move(provider)), mNotify(notify), mContext(context)
{
    (void)mRecvEvent.Create(false);
    (void)mSendEvent.Create(false);
}

NetStream::~NetStream()
{
    if (!mCleanedUp) (void)Cleanup();
}

CPIErr NetStream::Initialize()
{
    TCPLibrary* library = StTCPLibrary::Get();
    if (!library || !library->IsStarted()) {
        SetLastError(kCPILibraryNotStarted);
        return kCPILibraryNotStarted;
    }
    mOpenCompleted = false;
    const tPrf_EngineRuntimeConfigOptions& options = tPrf_EngineRuntimeConfigOptions::Instance();
    uint32_t sendSize = std::max<uint32_t>(options.GetSendBufferSize(), 1);
    uint32_t receiveSize = std::max<uint32_t>(options.GetReceiveBufferSize(), 1);
    mLargestSend = std::max<size_t>(static_cast<size_t>(options.GetSegmentSize()) * options.GetSegmentsPerSend(), 1);
    mLargestHandOver = std::max<size_t>(mLargestSend, sendSize / 4);
    void* sendBlock = std::malloc(sendSize);
    void* receiveBlock = sendBlock ? std::malloc(receiveSize) : nullptr;
    if (!sendBlock || !receiveBlock) {
        std::free(sendBlock);
        SetLastError(static_cast<int16_t>(262030 & 0xFFFF));
        return static_cast<int16_t>(262030 & 0xFFFF);
    }
    (void)mSendRing.SetupCircular(sendBlock, sendSize);
    (void)mRecvRing.SetupCircular(receiveBlock, receiveSize);
    mInitialized = true;
    return 0;
}

bool NetStream::GrowRings(uint32_t size)
{
    bool grown = true;
    if (mSendRing.GetLength() < size) grown = mSendRing.Reallocate(size, false);
    if (mRecvRing.GetLength() < size) grown = mRecvRing.Reallocate(size, false) && grown;
    mLargestHandOver = std::max<size_t>(mLargestSend, mSendRing.GetLength() / 4);
    return grown;
}

CPIErr NetStream::Cleanup()
{
    if (mInitialized) {
        if (mListener) (void)Abort();
        (void)Close(0);
        FinishConnectThread();
        if (mProvider && mProvider->IsOpen()) (void)mProvider->Close();
        mProvider.reset();
        mSendRing.DisposeCircular();
        mRecvRing.DisposeCircular();
        std::vector<uint8_t>().swap(mReserve);
        mReserveStart = 0;
        mReserveLength = 0;
        mInitialized = false;
    }
    mCleanedUp = true;
    return 0;
}

// ---- status, read and write

uint32_t NetStream::StatusWord() const
{
    CriticalSectionLock hold(mStatusLock);
    return mStatus;
}

void NetStream::SetStatusBits(uint32_t bits)
{
    CriticalSectionLock hold(mStatusLock);
    mStatus |= bits;
}

void NetStream::ClearStatusBits(uint32_t bits)
{
    CriticalSectionLock hold(mStatusLock);
    mStatus &= ~bits;
}

void NetStream::SetLastError(int32_t code)
{
    // The same error seen again (by both I/O threads) is not a new one.
    if (mLastError.exchange(code, std::memory_order_relaxed) != code)
        mErrorReported.store(false, std::memory_order_relaxed);
}

CPIErr NetStream::Status(int32_t& bytesAvailable, uint32_t& status)
{
    status = StatusWord();
    bytesAvailable = mRecvRing.IsSetUp() ? static_cast<int32_t>(mRecvRing.DataAvailable(true)) : 0;
    if (bytesAvailable > 0) status |= cpiStatusDataAvail;
    if (status & cpiStatusOpen) {
        if (!ReceiveSideOpen()) {
            cpi_log::Stream(this, "NetStream::Status", "[status] one or both of net i/o threads is dead");
            status &= ~cpiStatusOpen;
        } else if (SendSideRunning()) {
            bool full = false;
            uint32_t queued = mSendRing.DataAvailable(true, &full);
            if (queued != 0) status |= cpiStatusSendQueued;
            if (full) status |= cpiStatusWritePending;
        }
    }
    return 0;
}

bool NetStream::IOThreadsRunning() const
{
    return mInThread && mOutThread && !mInThread->stop_flag() && !mOutThread->stop_flag();
}

bool NetStream::SendSideRunning() const
{
    return mOutThread && !mOutThread->stop_flag();
}

bool NetStream::ReceiveSideOpen() const
{
    if (!mInThread || mInThread->stop_flag()) return false;
    if (SendSideRunning()) return true;
    // A send that met the peer's reset ends the send side at once, while
    // the bytes the peer sent before it went (a TLS peer's alert saying why
    // it refused us) may not have reached the receive ring yet: a reader
    // told "closed, nothing left" now would never see them.
    return mSendFailed.load() && SteadyMilliseconds() - mSendFailedAt.load() < kLastWordsMilliseconds;
}

CPIErr NetStream::Read(void* buffer, int32_t& length)
{
    // Data is available exactly when the receive ring holds bytes (the rest
    // of the status word does not change that).
    uint32_t count = 0;
    if (length > 0 && buffer && mRecvRing.IsSetUp()) {
        count = static_cast<uint32_t>(length);
        CircularBuffer::Guard hold(mRecvRing);
        // The receive thread waits for room only when it found the ring full.
        const bool wasFull = mRecvRing.CalcFreeSpaceAvailable() == 0;
        mRecvRing.ReadData(buffer, count, true);
        // A receive thread that waited for room goes on.
        if (count != 0 && (wasFull || mRecvRoomWanted)) {
            mRecvRoomWanted = false;
            (void)mRecvEvent.Set();
        }
    }
    length = static_cast<int32_t>(count);
    return count != 0 ? 0 : kCPIAttemptFailed;
}

CPIErr NetStream::ReadPart(void* buffer, int32_t& length)
{
    uint32_t count = 0;
    if (length > 0 && buffer && mRecvRing.IsSetUp()) {
        // The unread bytes are the owner's until it moves out past them (the
        // receive thread only fills the free run): the copy needs no lock,
        // and the receive thread never waits for it.
        const uint8_t* from = nullptr;
        {
            CircularBuffer::Guard hold(mRecvRing);
            count = std::min(static_cast<uint32_t>(length), mRecvRing.CalcContigDataAvailable());
            from = mRecvRing.GetOut();
        }
        if (count == 0) {
            length = 0;
            return kCPIAttemptFailed;
        }
        std::memcpy(buffer, from, count);
        CircularBuffer::Guard hold(mRecvRing);
        mRecvRing.DiscardData(count);
        if (mRecvRoomWanted &&
            (mRecvRing.CalcFreeSpaceAvailable() >= mRecvRing.GetLength() / kPartShare ||
             mRecvRing.CalcDataAvailable() == 0)) {
            mRecvRoomWanted = false;
            (void)mRecvEvent.Set();
        }
    }
    length = static_cast<int32_t>(count);
    return count != 0 ? 0 : kCPIAttemptFailed;
}

CPIErr NetStream::Write(const void* data, int32_t& length)
{
    // Bytes an earlier WritePart left go first; the send thread takes them
    // with these.
    PushSend();
    int32_t available = 0;
    uint32_t status = 0;
    (void)Status(available, status);
    if (!(status & cpiStatusOpen) || !SendSideRunning()) {
        cpi_log::Stream(this, "NetStream::Write", "*** ERROR ***: Connection not open");
        return kCPINotOpen;
    }
    if (status & cpiStatusWritePending) {
        cpi_log::Stream(this, "NetStream::Write", "*** ERROR ***: Write called when DWPend set");
        return kCPIAttemptFailed;
    }
    if (length < 0) {
        cpi_log::Stream(this, "NetStream::Write", "*** ERROR ***: Write called with request to write < 0 bytes");
        return kCPIAttemptFailed;
    }
    if (length > 0 && !data) return kCPIAttemptFailed;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t wanted = static_cast<uint32_t>(length);
    if (wanted != 0 && !(status & cpiStatusSendQueued) && !mThrottle.Enabled()) {
        // Nothing waits in the send ring, so the send thread is not sending
        // and cannot start before the ring gets bytes, which only this
        // thread puts there: the socket takes at once what it has room for,
        // without a copy into the ring or a hand-over to the send thread.
        // A large send goes with the baton given up: on loopback the call
        // also carries the bytes through the receiving end's stack.
        const int64_t sent = wanted >= kSendWithoutBaton
                                 ? CooperativeThread::WithoutBaton([&] { return mProvider->SendNow(bytes, wanted); })
                                 : mProvider->SendNow(bytes, wanted);
        if (sent < 0) {
            // The send thread ends as if it had met the error, and with it
            // the connection.
            SendFailed("NetStream::Write");
            mOutThread->stop(false);
            CircularBuffer::Guard hold(mSendRing);
            (void)mSendEvent.Set();
            return 0;
        }
        bytes += sent;
        wanted -= static_cast<uint32_t>(sent);
        if (wanted == 0) return 0;
    }
    CircularBuffer::Guard hold(mSendRing);
    uint32_t free = mSendRing.CalcFreeSpaceAvailable();
    uint32_t put = wanted;
    if (free < wanted) {
        put = free;
        size_t rest = wanted - free;
        cpi_log::Stream(this, "NetStream::Write", "BUFFER FULL, %llu in reserve",
                        static_cast<unsigned long long>(rest));
        if (mReserve.size() < rest) mReserve.resize(rest);
        std::memcpy(mReserve.data(), bytes + free, rest);
        mReserveStart = 0;
        mReserveLength = rest;
    }
    // The send thread waits for bytes only when it found the ring empty.
    const bool wasEmpty = mSendRing.DataAvailable(false) == 0;
    if (put != 0) (void)mSendRing.InsertNewData(bytes, put);
    if (put == free && free != 0) {
        cpi_log::Stream(this, "NetStream::Write", "Setting buffer full flag");
        mSendRing.SetFull(true);
    }
    if (wasEmpty) (void)mSendEvent.Set();
    return 0;
}

CPIErr NetStream::WritePart(const void* data, int32_t& length)
{
    const int32_t wanted = length;
    length = 0;
    if (!(StatusWord() & cpiStatusOpen) || !IOThreadsRunning()) return kCPINotOpen;
    if (wanted < 0 || (wanted > 0 && !data)) return kCPIAttemptFailed;
    if (wanted == 0) return 0;
    // The free run is the owner's until it commits it (the send thread only
    // sends the unread bytes): the copy needs no lock, and the send thread
    // never waits for it. What does not fit the run waits for the next call.
    uint8_t* run = nullptr;
    uint32_t put = 0;
    {
        CircularBuffer::Guard hold(mSendRing);
        if (mReserveLength != 0) return 0;
        put = std::min(static_cast<uint32_t>(wanted), mSendRing.GetNextContigFreeSpace(&run));
    }
    if (put == 0) return 0;
    std::memcpy(run, data, put);
    length = static_cast<int32_t>(put);
    CircularBuffer::Guard hold(mSendRing);
    const bool wasEmpty = mSendRing.DataAvailable(false) == 0;
    mSendRing.CommitReceived(put);
    // The send thread waits for bytes only when it found the ring empty.
    if (wasEmpty) mSendHeld = true;
    if (mSendHeld && (mSendRing.IsFull() || mSendRing.DataAvailable(false) >= mSendRing.GetLength() / kPartShare)) {
        mSendHeld = false;
        (void)mSendEvent.Set();
    }
    return 0;
}

void NetStream::PushSend()
{
    if (!mSendHeld) return;
    mSendHeld = false;
    CircularBuffer::Guard hold(mSendRing);
    (void)mSendEvent.Set();
}

void NetStream::SendFailed(const char* where)
{
    cpi_log::Stream(this, where, "send error (%d)", mProvider->LastError());
    mSendFailedAt = SteadyMilliseconds();
    mSendFailed = true;
    SetLastError(mProvider->LastError());
}

// Under the send ring's lock.
void NetStream::CheckReserveSendBuffer()
{
    uint32_t free = mSendRing.CalcFreeSpaceAvailable();
    if (free == 0 || mReserveLength == 0) return;
    size_t move = std::min<size_t>(free, mReserveLength);
    (void)mSendRing.InsertNewData(mReserve.data() + mReserveStart, static_cast<uint32_t>(move));
    if (move == mReserveLength) {
        mReserveStart = 0;
        mReserveLength = 0;
        cpi_log::Stream(this, "NetStream::CheckReserveSendBuffer", "reserve is empty");
        if (move < free) {
            cpi_log::Stream(this, "NetStream::CheckReserveSendBuffer", "clearing buffer full flag");
            mSendRing.SetFull(false);
        } else {
            mSendRing.SetFull(true);
        }
    } else {
        mReserveStart += move;
        mReserveLength -= move;
        cpi_log::Stream(this, "NetStream::CheckReserveSendBuffer", "still have reserve, buf=0x%08llX, amt=%llu",
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mReserve.data() + mReserveStart)),
                        static_cast<unsigned long long>(mReserveLength));
        mSendRing.SetFull(true);
    }
}

void NetStream::Idle()
{
    if (mOpenCompleted.exchange(false)) OpenCompleted();
    PushSend();
    if (mOutThread && mSendWaiting.load()) {
        uint64_t one = 1;
        (void)mThrottle.Ask(NetStreamThrottle::kSendWake, nullptr, one);
        if (one == 1) {
            CircularBuffer::Guard hold(mSendRing);
            (void)mSendEvent.Set();
            mSendWaiting = false;
        }
    }
    if (mInThread && mRecvWaiting.load()) {
        uint64_t one = 1;
        (void)mThrottle.Ask(NetStreamThrottle::kReceiveWake, nullptr, one);
        if (one == 1) {
            CircularBuffer::Guard hold(mRecvRing);
            (void)mRecvEvent.Set();
            mRecvWaiting = false;
        }
    }
}

bool NetStream::WaitForActivity(uint32_t milliseconds)
{
    // Nothing the send thread has not been told of waits while the owner does.
    PushSend();
    // Idle has work: a connect to finish.
    if (mOpenCompleted.load()) return true;
    // A direction the throttle holds goes on at an Idle of the owner.
    if (mSendWaiting.load() || mRecvWaiting.load()) milliseconds = std::min<uint32_t>(milliseconds, kThrottleWaitMs);
    return CooperativeThread::WithoutBaton([this, milliseconds] { return mActivity.Wait(milliseconds); });
}

CPIErr NetStream::SetThrottleRateInfo(const ThrottleSettings& settings)
{
    return mThrottle.SetThrottleRateInfo(settings);
}

CPIErr NetStream::GetThrottleRateInfo(ThrottleReport& report, double intervalMicros)
{
    return mThrottle.GetThrottleRateInfo(report, intervalMicros);
}

// ---- open and the connect thread

CPIErr NetStream::Open(uint16_t localPort, uint32_t localAddress)
{
    cpi_log::Stream(this, "NetStream::Open", "NetStream::Open");
    CPIErr result = kCPIConnectThreadFailed;
    std::string address = mConfiguration.Address();
    if (address.empty()) {
        SetLastError(kCPINotOpen);
        return kCPINotOpen;
    }
    if (!mInitialized || !mProvider || mConnectThread || (StatusWord() & (cpiStatusOpening | cpiStatusOpen))) {
        SetLastError(kCPIFailed);
        return kCPIFailed;
    }
    uint32_t remote = 0;
    if (TCPLibrary::Resolve(address.c_str(), remote) == 0) {
        {
            CriticalSectionLock hold(mStatusLock);
            mUnresolvedName = address;
        }
        SetLastError(kCPIHostNotFound);
        return kCPIHostNotFound;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(mConfiguration.Port());
    peer.sin_addr.s_addr = remote;
    {
        CriticalSectionLock hold(mStatusLock);
        mRemoteAddress = remote;
        mRemotePort = mConfiguration.Port();
        mRemoteKnown = true;
    }
    if (mProvider->SetupSocketForConnect(&peer, localAddress, localPort) != 0) {
        result = kCPIConnectSetupFailed;
    } else {
        SetStatusBits(cpiStatusOpening);
        Notify(kCPINotifyStatusText, 1);
        mConnectThread = std::make_unique<NetStreamCallThread>(*this, peer);
        if (mConnectThread->init()) {
            result = 0;
        } else {
            mConnectThread.reset();
            ClearStatusBits(cpiStatusOpening);
            (void)mProvider->Close();
        }
    }
    if (result != 0) SetLastError(result);
    return result;
}

void NetStream::ConnectDone(int32_t code)
{
    if (code != 0) {
        SetLastError(code);
        ClearStatusBits(cpiStatusOpening);
    } else {
        mOpenCompleted = true;
    }
    RaiseReady();
}

void NetStream::FinishConnectThread()
{
    if (!mConnectThread) return;
    if (!mConnectThread->is_finished() && mProvider) mProvider->Interrupt();
    (void)WaitUntilFinished([this] { return mConnectThread->is_finished(); }, plat::kInfinite);
    mConnectThread->wait();
    mConnectThread.reset();
}

void NetStream::OpenCompleted()
{
    cpi_log::Stream(this, "NetStream::OpenCompleted", "NetStream::OpenCompleted");
    if (mConnectThread) {
        (void)WaitUntilFinished([this] { return mConnectThread->is_finished(); }, plat::kInfinite);
        mConnectThread->wait();
        mConnectThread.reset();
    }
    uint32_t status = StatusWord();
    if (status & cpiStatusOpening) {
        CPIErr code = InitIOThreads();
        if (code != 0) {
            SetLastError(code);
            ClearStatusBits(cpiStatusOpening);
            return;
        }
        {
            CriticalSectionLock hold(mStatusLock);
            mStatus = (mStatus & ~cpiStatusOpening) | cpiStatusOpen;
        }
        LocalAddressStep();
        Notify(kCPINotifyStatusText, 1);
    } else if (!(status & cpiStatusClosed)) {
        (void)Close(0);
    }
}

void NetStream::LocalAddressStep()
{
    sockaddr_in local{};
    bool known = mProvider && mProvider->Getsockname(&local) == 0;
    CriticalSectionLock hold(mStatusLock);
    if (known) {
        mLocalAddress = local.sin_addr.s_addr;
        mLocalPort = ntohs(local.sin_port);
    } else {
        mLocalAddress = mListenInterfaces.empty() ? 0 : mListenInterfaces.front();
        mLocalPort = 0;
    }
    mLocalKnown = true;
}

CPIErr NetStream::Close(int16_t reason)
{
    if (mListener) (void)Abort();
    FinishConnectThread();
    mOpenCompleted = false;
    ShutdownIOThreads(reason != 0);
    CriticalSectionLock hold(mStatusLock);
    mStatus = 0;
    mLocalKnown = false;
    mRemoteKnown = false;
    return 0;
}

// ---- listen, accept and abort

CPIErr NetStream::Listen()
{
    cpi_log::Stream(this, "NetStream::Listen", "NetStream::Listen");
    CPIErr result = kCPIFailed;
    mListenInterfaces.clear();
    uint32_t address = 0;
    in_addr parsed{};
    std::string text = mConfiguration.Address();
    if (!text.empty() && ::inet_aton(text.c_str(), &parsed) != 0) address = parsed.s_addr;
    uint16_t port = mConfiguration.Port();
    // One connection per stream: no listen while a call or a listen is under way.
    if (!mInitialized || !mProvider || mConnectThread || mListener ||
        (StatusWord() & (cpiStatusOpening | cpiStatusOpen))) {
        SetLastError(kCPIFailed);
        Notify(kCPINotifyStatusText, 1);
        return kCPIFailed;
    }
    int type = mProvider->TransportType();
    auto markListening = [this](uint16_t localPort, uint32_t localAddress, bool listening) {
        CriticalSectionLock hold(mStatusLock);
        mLocalPort = listening ? localPort : 0;
        mLocalAddress = listening ? localAddress : 0;
        mLocalKnown = listening;
        if (listening)
            mStatus |= cpiStatusListenPending;
        else
            mStatus &= ~cpiStatusListenPending;
    };
    // Listening before the take-over: a call the listener accepts at once
    // finds this stream waiting.
    markListening(port, address, true);
    bool exists = false;
    NetStreamListen* found = NetStreamListen::TakeOverExistingListen(address, port, type, this, exists);
    if (!found) markListening(0, 0, false);
    TCPLibrary* library = StTCPLibrary::Get();
    if (exists) {
        if (!found) {
            cpi_log::Stream(this, "NetStream::Listen", "port in use (%d)", port);
            SetLastError(mProvider->AddressInUseCode());
        } else {
            if (found->Interface() == 0) {
                if (library) (void)library->InterfaceList(mListenInterfaces);
            } else {
                mListenInterfaces.push_back(found->Interface());
            }
            mListener = found;
            result = 0;
        }
    } else {
        sockaddr_in bind{};
        bind.sin_family = AF_INET;
        bind.sin_port = htons(port);
        bind.sin_addr.s_addr = address;
        uint16_t bound = 0;
        if (mProvider->SetupSocketAndListen(bind, bound) != 0) {
            cpi_log::Stream(this, "NetStream::Listen", "Failed to setup socket and listen");
            SetLastError(mProvider->LastError());
        } else {
            if (address == 0) {
                if (library) (void)library->InterfaceList(mListenInterfaces);
            } else {
                mListenInterfaces.push_back(address);
            }
            markListening(bound, address, true);
            mListener = NetStreamListen::CreateNewListen(std::move(mProvider), bound, this, address);
            if (mListener) {
                result = 0;
            } else {
                cpi_log::Stream(this, "NetStream::Listen", "failed to create Listen object");
                markListening(0, 0, false);
                SetLastError(kCPIFailed);
            }
        }
    }
    Notify(kCPINotifyStatusText, 1);
    return result;
}

void NetStream::IncomingCall(const sockaddr_in& peer)
{
    CriticalSectionLock hold(mStatusLock);
    mRemoteAddress = peer.sin_addr.s_addr;
    mRemotePort = ntohs(peer.sin_port);
    mRemoteKnown = true;
    if (mStatus & cpiStatusListenPending) mStatus = (mStatus & ~cpiStatusListenPending) | cpiStatusIncomingCall;
    RaiseReady();
}

CPIErr NetStream::Accept(bool cancelListener)
{
    cpi_log::Stream(this, "NetStream::Accept", "NetStream::Accept");
    CPIErr result = kCPIAttemptFailed;
    std::unique_ptr<SocketProvider> accepted;
    if ((StatusWord() & cpiStatusIncomingCall) && mListener) accepted = mListener->TakeAcceptedProvider(this);
    if (accepted) {
        // The stream's own provider (unused when it took over another
        // stream's listener) goes; the accepted one takes its place.
        if (mProvider && mProvider->IsOpen()) (void)mProvider->Close();
        mProvider = std::move(accepted);
        // The call is taken: the listener rests for the next owner, or goes.
        if (cancelListener)
            (void)mListener->CancelListen();
        else
            mListener->ForgetStream(this);
        mListener = nullptr;
        const CPIErr started = InitIOThreads();
        {
            CriticalSectionLock hold(mStatusLock);
            mStatus &= ~(cpiStatusOpening | cpiStatusClosed | cpiStatusListenPending | cpiStatusIncomingCall);
            if (started == 0) mStatus |= cpiStatusOpen;
        }
        if (started == 0) {
            LocalAddressStep();
            result = 0;
        } else {
            // No threads, no connection: the call is hung up.
            cpi_log::Stream(this, "NetStream::Accept", "could not start the i/o threads");
            (void)CooperativeThread::WithoutBaton([this] { return mProvider->Close(); });
            SetLastError(started);
            result = started;
        }
    } else {
        cpi_log::Stream(this, "NetStream::Accept", "Bad status");
    }
    Notify(kCPINotifyStatusText, 1);
    return result;
}

CPIErr NetStream::Abort()
{
    cpi_log::Stream(this, "NetStream::Abort", "NetStream::Abort");
    if (mListener) {
        (void)mListener->CancelListen();
        mListener = nullptr;
        CriticalSectionLock hold(mStatusLock);
        mStatus &= ~(cpiStatusIncomingCall | cpiStatusListenPending);
        mLocalPort = 0;
        mLocalAddress = 0;
        mLocalKnown = false;
    }
    return 0;
}

// ---- I/O threads

CPIErr NetStream::InitIOThreads()
{
    cpi_log::Stream(this, "NetStream::InitIOThreads", "NetStream::InitIOThreads");
    // A thread object whose thread never started is dropped at once: only
    // threads that run are waited for.
    mInThread = std::make_unique<preemptive_net_in_thread>(*this);
    if (!mInThread->init()) mInThread.reset();
    if (mInThread) {
        mOutThread = std::make_unique<preemptive_net_out_thread>(*this);
        if (!mOutThread->init()) mOutThread.reset();
    }
    if (mInThread && mOutThread) return 0;
    // The thread that did start must not wait for the peer.
    ShutdownIOThreads(true);
    return kCPIFailed;
}

void NetStream::ShutdownIOThreads(bool abort)
{
    cpi_log::Stream(this, "NetStream::ShutdownIOThreads", "NetStream::ShutdownIOThreads");
    // An abort waits for nothing: blocked calls end at once.
    if (abort && mProvider && mProvider->IsOpen() && (mInThread || mOutThread)) mProvider->Interrupt();
    if (mOutThread) {
        cpi_log::Stream(this, "NetStream::ShutdownIOThreads", "killing the net out thread");
        mOutThread->stop(false);
        CircularBuffer::Guard hold(mSendRing);
        (void)mSendEvent.Set();
    }
    if (mInThread) {
        cpi_log::Stream(this, "NetStream::ShutdownIOThreads", "killing the net in thread");
        mInThread->stop(false);
        CircularBuffer::Guard hold(mRecvRing);
        (void)mRecvEvent.Set();
    }
    NetStreamTimeouts timeouts = GetNetStreamTimeouts();
    bool sendDone = WaitUntilFinished([this] { return ThreadDone(mOutThread.get()); }, timeouts.sendThreadMs);
    SocketProvider* provider = mProvider.get();
    if (sendDone && provider && provider->IsOpen()) {
        if (provider->CanHalfClose()) {
            // Tell the peer we are done and give it the time to answer.
            (void)provider->Shutdown(1);
            if (!WaitUntilFinished([this] { return ThreadDone(mInThread.get()); }, timeouts.receiveThreadMs))
                provider->Interrupt();
        } else if (!ThreadDone(mInThread.get())) {
            provider->Interrupt();
        }
    } else if (provider && provider->IsOpen()) {
        provider->Interrupt();
    }
    (void)WaitUntilFinished([this] { return ThreadDone(mOutThread.get()) && ThreadDone(mInThread.get()); },
                            plat::kInfinite);
    if (mOutThread) mOutThread->wait();
    if (mInThread) mInThread->wait();
    // Every thread that used the socket has ended: now it may go.
    if (provider && provider->IsOpen()) (void)CooperativeThread::WithoutBaton([provider] { return provider->Close(); });
    mOutThread.reset();
    mInThread.reset();
}

void NetStream::RunNetInThread(preemptive_net_in_thread& self)
{
    cpi_log::Stream(this, "NetStream::RunNetInThread", "NetStream::RunNetInThread");
    SocketProvider* provider = mProvider.get();
    while (!self.stop_flag()) {
        uint8_t* region = nullptr;
        uint32_t size = 0;
        {
            CircularBuffer::Guard hold(mRecvRing);
            size = mRecvRing.GetNextContigFreeSpace(&region);
            mRecvRoomWanted = size == 0;
            (void)mRecvEvent.Reset();
        }
        bool received = false;
        if (size != 0) {
            NetStreamThrottle::AskState state;
            uint64_t amount = size;
            (void)mThrottle.Ask(NetStreamThrottle::kReceiveAsk, &state, amount);
            int64_t got = 0;
            if (amount != 0) {
                cpi_log::Stream(this, "NetStream::RunNetInThread", "calling recv(), buf=0x%08llX, amt=%llu",
                                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(region)),
                                static_cast<unsigned long long>(amount));
                got = provider->Recv(region, static_cast<size_t>(amount));
                if (got < 0) {
                    cpi_log::Stream(this, "NetStream::RunNetInThread", "recv failed, err=%llu",
                                    static_cast<unsigned long long>(provider->LastError()));
                    SetLastError(provider->LastError());
                    break;
                }
                if (got == 0) {
                    cpi_log::Stream(this, "NetStream::RunNetInThread", "recv 0 bytes, shutdown gracefully");
                    // A reset that the send side met first leaves the receive
                    // side only the end of the stream: it is still a reset,
                    // reported as one whichever thread ends first.
                    int32_t reset = provider->ResetError();
                    if (reset != 0)
                        SetLastError(reset);
                    else if (!mSendFailed.load())
                        SetLastError(0);
                    break;
                }
                cpi_log::Stream(this, "NetStream::RunNetInThread", "recv, amt=%llu",
                                static_cast<unsigned long long>(got));
                {
                    CircularBuffer::Guard hold(mRecvRing);
                    mRecvRing.CommitReceived(static_cast<uint32_t>(got));
                }
                RaiseReady();
                received = true;
            } else {
                mRecvWaiting = true;
            }
            mThrottle.Report(NetStreamThrottle::kReceiveAsk, state, static_cast<uint64_t>(got));
        }
        if (!received && !self.stop_flag()) (void)mRecvEvent.Wait(plat::kInfinite);
    }
    cpi_log::Stream(this, "NetStream::RunNetInThread", "Exiting RunNetInThread()");
    self.stop(false);
    RaiseReady();
}

void NetStream::RunNetOutThread(preemptive_net_out_thread& self)
{
    cpi_log::Stream(this, "NetStream::RunNetOutThread", "NetStream::RunNetOutThread");
    SocketProvider* provider = mProvider.get();
    while (!self.stop_flag()) {
        CircularBufferPiece pieces[2];
        uint64_t total = 0;
        {
            CircularBuffer::Guard hold(mSendRing);
            int count = mSendRing.GetNextAvailDataBufs(pieces);
            if (count < 2) pieces[1] = CircularBufferPiece{};
            if (count < 1) pieces[0] = CircularBufferPiece{};
            total = static_cast<uint64_t>(pieces[0].length) + pieces[1].length;
            (void)mSendEvent.Reset();
        }
        bool sent = false;
        if (total != 0) {
            NetStreamThrottle::AskState state;
            uint64_t amount = total;
            (void)mThrottle.Ask(NetStreamThrottle::kSendAsk, &state, amount);
            if (amount == 0) mSendWaiting = true;
            // The largest send keeps a throttled direction's sends small and
            // even. Unthrottled, a send hands over up to a quarter of the
            // ring: few calls per byte, and the ring still frees room for
            // the writer while the socket is busy.
            amount = std::min<uint64_t>(amount, state.throttled ? mLargestSend : mLargestHandOver);
            if (amount < pieces[0].length) {
                pieces[0].length = static_cast<uint32_t>(amount);
                pieces[1].length = 0;
            } else {
                pieces[1].length = static_cast<uint32_t>(amount - pieces[0].length);
            }
            if (amount != 0) {
                cpi_log::Stream(this, "NetStream::RunNetOutThread", "calling send(), numBufs=%d, amt=%llu",
                                pieces[1].length ? 2 : 1, static_cast<unsigned long long>(amount));
                int64_t done = provider->Send(pieces[0].start, pieces[0].length, pieces[1].start, pieces[1].length);
                if (done < 0) {
                    SendFailed("NetStream::RunNetOutThread");
                    break;
                }
                cpi_log::Stream(this, "NetStream::RunNetOutThread", "sent=%llu, requested=%llu",
                                static_cast<unsigned long long>(done), static_cast<unsigned long long>(amount));
                bool wasFull = false;
                bool emptied = false;
                {
                    CircularBuffer::Guard hold(mSendRing);
                    wasFull = mSendRing.IsFull();
                    mSendRing.CommitSent(static_cast<uint32_t>(done));
                    if (wasFull) CheckReserveSendBuffer();
                    emptied = mSendRing.DataAvailable(false) == 0;
                }
                mThrottle.Report(NetStreamThrottle::kSendAsk, state, static_cast<uint64_t>(done));
                // A writer waits for room, a closing owner for the ring to empty.
                if (wasFull || emptied) RaiseReady();
                sent = true;
            }
        }
        if (!sent && !self.stop_flag()) (void)mSendEvent.Wait(plat::kInfinite);
    }
    cpi_log::Stream(this, "NetStream::RunNetOutThread", "Exiting RunNetOutThread()");
    self.stop(false);
    RaiseReady();
}

// ---- texts and information

uint16_t NetStream::RemotePort() const
{
    CriticalSectionLock hold(mStatusLock);
    return mRemotePort;
}

uint32_t NetStream::RemoteAddress() const
{
    CriticalSectionLock hold(mStatusLock);
    return mRemoteAddress;
}

uint16_t NetStream::LocalPort() const
{
    CriticalSectionLock hold(mStatusLock);
    return mLocalPort;
}

uint32_t NetStream::LocalAddress() const
{
    CriticalSectionLock hold(mStatusLock);
    return mLocalAddress;
}

namespace {

std::string Dotted(uint32_t address)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

void CopyCut(char* buffer, size_t size, const std::string& text)
{
    if (!buffer || size == 0) return;
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

void NetStream::ListeningText(char* text, uint16_t size) const
{
    std::string line;
    std::string port = "port " + std::to_string(LocalPort());
    if (mListenInterfaces.empty()) {
        line = "loopback only, " + port;
    } else {
        for (uint32_t address : mListenInterfaces)
            line += Dotted(address) + ", ";
        line += port;
    }
    CopyCut(text, size, line);
}

void NetStream::GetStatusText(char* text, uint16_t size)
{
    if (!text || size == 0) return;
    text[0] = '\0';
    uint32_t status = StatusWord();
    if (status & cpiStatusListenPending) {
        ListeningText(text, size);
    } else {
        std::string line;
        {
            CriticalSectionLock hold(mStatusLock);
            std::string remote = Dotted(mRemoteAddress) + ":" + std::to_string(mRemotePort);
            if (status & cpiStatusOpen) {
                if (mLocalKnown && mLocalAddress != 0)
                    line = Dotted(mLocalAddress) + ":" + std::to_string(mLocalPort) + " <-> " + remote;
                else
                    line = remote;
            } else if (status & cpiStatusOpening) {
                line = "Connecting to " + remote;
            }
        }
        CopyCut(text, size, line);
    }
    Notify(kCPINotifyStatusText, 0);
}

CPIErr NetStream::CPIErrToStr(int16_t& code, StringPtr text, uint16_t size)
{
    auto put = [&](std::string_view message) {
        size_t length = std::min<size_t>({message.size(), static_cast<size_t>(size) - 1, 255});
        text[0] = static_cast<unsigned char>(length);
        std::memcpy(text + 1, message.data(), length);
    };
    if (code == kCPIHostNotFound && text && size > 0) {
        // The stream's own code: the system knows no address for the name.
        std::string name;
        {
            CriticalSectionLock hold(mStatusLock);
            name = mUnresolvedName;
        }
        put(name.empty() ? std::string("The host name could not be found.")
                         : "No address could be found for the host name \"" + name + "\".");
    } else if (mProvider) {
        mProvider->ErrorText(code, text, size);
    } else if (code != 0 && text && size > 0) {
        // The provider went to a listener: the TCP texts serve both.
        int number = WinSockTextNumber(code);
        if (number >= 0) put(number == 0 ? "" : WinSockTextForNumber(number));
    }
    return 0;
}

CPIErr NetStream::ErrorTextString(int16_t& code, std::string& out)
{
    Str255 text = {};
    CPIErr result = CPIErrToStr(code, text, sizeof text);
    out.assign(reinterpret_cast<const char*>(text + 1), text[0]);
    return result;
}

CPIErr NetStream::GetError(char* text, uint16_t size)
{
    if (!text || size == 0) return 0;
    text[0] = '\0';
    int32_t last = mLastError.load(std::memory_order_relaxed);
    if (last == 0 || mErrorReported.exchange(true)) return 0;
    int16_t code = static_cast<int16_t>(last);
    std::string work;
    (void)ErrorTextString(code, work);
    CopyCut(text, size, work);
    return 0;
}

CPIErr NetStream::GetInfo(const char* key, std::string& answer)
{
    CPIErr result = mConfiguration.GetInfo(key, answer);
    if (result != kCPIInfoNotSupported || !key || std::strcmp(key, "CONREMOTEIPADDR") != 0) return result;
    uint32_t remote = RemoteAddress();
    if (remote == 0) return kCPIInfoNotAvailable;
    // The four network-order bytes read as a little-endian number.
    const auto* b = reinterpret_cast<const uint8_t*>(&remote);
    uint32_t value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    answer = std::to_string(value);
    return 0;
}
