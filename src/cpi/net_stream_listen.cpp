/*
 * Runs shared listeners: a locked, process-wide list names them, and each one accepts calls on a
 * thread of its own. The accept loop parks a call in mAccepted, tells the waiting stream, then
 * sleeps on mEvent until a restart or a cancel changes the flags under mLock. RestartListen and
 * CancelListen set their flag before the event, so the woken loop sees why it was woken. Where
 * both locks are held, gListLock comes first and mLock second.
 */
#include "cpi/net_stream_listen.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cpi/cpi_log.h"
#include "cpi/net_stream.h"
#include "cpi/socket_provider.h"
#include "platform/win32/plat_thread.h"
#include "runtime/thread_bases.h"

// Holds a plain reference, so the listener must outlive the thread; CancelListen waits for the
// thread before it deletes the listener.
class NetStreamListenThread final : public bwl_preemptive_thread {
public:
    explicit NetStreamListenThread(NetStreamListen& listener) : mListener(listener) {}
    void thread_main() override { mListener.RunListenThread(*this); }

private:
    NetStreamListen& mListener;
};

namespace {

// The live listeners, in creation order. Used by the streams' owners; the
// lock only keeps a test's parallel engines apart.
std::mutex gListLock;
// Callers hold gListLock while they use the returned reference. The list is built on first use, so
// it does not depend on the order of static initialisation.
std::vector<NetStreamListen*>& Listeners()
{
    static std::vector<NetStreamListen*> list;
    return list;
}

}  // namespace

NetStreamListen* NetStreamListen::TakeOverExistingListen(uint32_t interfaceAddress, uint16_t port, int type,
                                                         NetStream* stream, bool& exists)
{
    // Found and taken over under the list's lock: no cancel can come between.
    std::lock_guard<std::mutex> hold(gListLock);
    NetStreamListen* found = nullptr;
    bool conflict = false;
    for (NetStreamListen* listener : Listeners()) {
        if (listener->mPort != port || listener->mType != type) continue;
        if (listener->mInterface == interfaceAddress) {
            found = listener;
            break;
        }
        if (listener->mInterface == 0 || interfaceAddress == 0) {
            conflict = true;
            break;
        }
    }
    cpi_log::Stream(found, "NetStreamListen::FindExistingListen", "interface (%ld), port (%ld), type (%ld) --> found",
                    static_cast<long>(interfaceAddress), static_cast<long>(port), static_cast<long>(type));
    // True with a null result means the port is in use; false means no listener in the list stands
    // in the way.
    exists = found || conflict;
    // Takes mLock while gListLock is held. Code that took the two in the opposite order could
    // deadlock with this.
    return found && found->RestartListen(stream) ? found : nullptr;
}

NetStreamListen* NetStreamListen::CreateNewListen(std::unique_ptr<SocketProvider> provider, uint16_t port,
                                                  NetStream* stream, uint32_t interfaceAddress)
{
    cpi_log::Stream(nullptr, "NetStreamListen::CreateNewListen", "interface (%d), port (%d)",
                    static_cast<int>(interfaceAddress), port);
    // A raw pointer, because the destructor is private and the listener deletes itself in
    // CancelListen.
    auto* listener = new NetStreamListen(std::move(provider), port, stream, interfaceAddress);
    {
        std::lock_guard<std::mutex> hold(gListLock);
        Listeners().push_back(listener);
    }
    listener->mThread = std::make_unique<NetStreamListenThread>(*listener);
    if (!listener->mThread->init()) {
        // Dropping the thread object first makes CancelListen skip its wait for a thread that
        // never ran; it then unlists and deletes the listener.
        listener->mThread.reset();
        (void)listener->CancelListen();
        return nullptr;
    }
    return listener;
}

// mType reads the member mProvider, as the parameter has been moved from by then. This relies on
// mProvider being declared before mType in the class.
NetStreamListen::NetStreamListen(std::unique_ptr<SocketProvider> provider, uint16_t port, NetStream* stream,
                                 uint32_t interfaceAddress)
    : mProvider(std::move(provider)),
      mStream(stream),
      mPort(port),
      mInterface(interfaceAddress),
      mType(mProvider ? mProvider->TransportType() : 0)
{
    cpi_log::Stream(this, "NetStreamListen::NetStreamListen", "NetStreamListen::NetStreamListen");
    (void)mEvent.Create(false);
}

NetStreamListen::~NetStreamListen()
{
    cpi_log::Stream(this, "NetStreamListen::~NetStreamListen", "NetStreamListen::~NetStreamListen");
    // Provider destructors do not close their sockets, so both are closed here, including a call
    // that nobody took.
    if (mAccepted && mAccepted->IsOpen()) (void)mAccepted->Close();
    if (mProvider && mProvider->IsOpen()) (void)mProvider->Close();
}

bool NetStreamListen::RestartListen(NetStream* stream)
{
    cpi_log::Stream(this, "NetStreamListen::RestartListen", "NetStreamListen::RestartListen");
    CriticalSectionLock hold(mLock);
    // State 2 alone is not enough: it lasts until the accept thread wakes and loops. mRestart
    // covers that gap, so a stream that takes over and lets go at once does not open the way for a
    // second restart.
    if (mCancelled || mState.load() != 2 || mStream || mAccepted || mRestart) {
        cpi_log::Stream(this, "NetStreamListen::RestartListen", "busy: owned, accepting or holding an untaken call");
        return false;
    }
    mStream = stream;
    mRestart = true;
    (void)mEvent.Set();
    return true;
}

bool NetStreamListen::CancelListen()
{
    cpi_log::Stream(this, "NetStreamListen::CancelListen", "NetStreamListen::CancelListen");
    {
        // Unlisting comes first, so that no other stream can find the listener while it shuts
        // down.
        std::lock_guard<std::mutex> hold(gListLock);
        auto& list = Listeners();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    {
        CriticalSectionLock hold(mLock);
        // Set before the interrupt: the accept that then fails finds the flag and ends the loop
        // instead of pausing and retrying.
        mCancelled = true;
        mRestart = false;
        mStream = nullptr;
        // Wakes a blocked accept; the socket itself goes once the thread ended.
        if (mProvider) mProvider->Interrupt();
        (void)mEvent.Set();
    }
    // mLock is free again here, because the accept thread needs it to see the cancel and leave.
    if (mThread) {
        (void)WaitUntilFinished([this] { return mThread->is_finished(); }, plat::kInfinite);
        mThread->wait();
        mThread.reset();
    }
    // The pointer is dead for the caller from here on, as are all members.
    delete this;
    return true;
}

std::unique_ptr<SocketProvider> NetStreamListen::TakeAcceptedProvider(const NetStream* owner)
{
    CriticalSectionLock hold(mLock);
    if (owner != mStream) return nullptr;
    // The move empties mAccepted, so a second call returns null and RestartListen no longer sees
    // an untaken call.
    return std::move(mAccepted);
}

void NetStreamListen::ForgetStream(const NetStream* owner)
{
    CriticalSectionLock hold(mLock);
    // A late call from an earlier owner does not match and leaves the present owner in place.
    if (owner == mStream) mStream = nullptr;
}

size_t NetStreamListen::CountForTesting()
{
    std::lock_guard<std::mutex> hold(gListLock);
    return Listeners().size();
}

void NetStreamListen::RunListenThread(NetStreamListenThread& self)
{
    cpi_log::Stream(this, "NetStreamListen::RunListenThread", "NetStreamListen::RunListenThread");
    for (;;) {
        mState = 1;
        cpi_log::Stream(this, "NetStreamListen::RunListenThread", "calling accept");
        sockaddr_in peer{};
        // Accept blocks without mLock; holding it would keep CancelListen from ever reaching its
        // interrupt.
        std::unique_ptr<SocketProvider> accepted = mProvider->Accept(peer);
        if (!accepted) {
            cpi_log::Stream(this, "NetStreamListen::RunListenThread", "accept returned NULL");
            {
                CriticalSectionLock hold(mLock);
                if (mCancelled) break;
                (void)mEvent.Reset();
            }
            // Out of descriptors and the like: pause instead of spinning (a
            // cancel sets the event and ends the pause).
            (void)mEvent.Wait(kAcceptRetryMs);
            continue;
        }
        bool wait;
        {
            CriticalSectionLock hold(mLock);
            // A cancel came between the accept and the lock. No stream is left to take the call,
            // so it is closed here.
            if (mCancelled) {
                (void)accepted->Close();
                break;
            }
            // The previous call was taken before anyone could restart the
            // listener (RestartListen), so none is dropped here.
            mAccepted = std::move(accepted);
            mPeer = peer;
            mState = 2;
            if (mStream) {
                cpi_log::Stream(this, "NetStreamListen::RunListenThread", "notifying (%08llx) of incoming call ",
                                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mStream)));
                // Called under mLock, so no other thread can detach or cancel the stream during
                // the call.
                mStream->IncomingCall(peer);
            }
            (void)mEvent.Reset();
            // The event is reset and the flags are read in one hold of the lock. A restart or
            // cancel that comes later sets the event again, so the wait below returns at once.
            wait = !mRestart && !mCancelled;
        }
        if (wait) (void)mEvent.Wait(plat::kInfinite);
        CriticalSectionLock hold(mLock);
        // Consuming the flag starts exactly one more accept; a wake without it, or with a cancel,
        // ends the thread.
        if (mRestart && !mCancelled) {
            mRestart = false;
            continue;
        }
        break;
    }
    self.stop(false);
}
