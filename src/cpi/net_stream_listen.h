// Shared listeners: one listening socket per (interface, port, transport),
// taken over by the streams that listen there one after the other.
//
// The first stream that listens creates the listener, which then owns the
// listening socket and accepts on its own thread. It hands each accepted call
// to the stream that waits on it (NetStream::IncomingCall) and rests until the
// next stream asks it to accept again (TakeOverExistingListen); the port
// stays bound in between. A stream that listens while the listener accepts
// for another stream or holds a call that stream has not taken yet, or on any
// interface where a listener for one interface exists (or the other way
// round), finds the port in use. A waiting stream that aborts cancels the
// listener: the socket is closed and the listener deleted.
//
// Ownership: a listener has one owner at a time, the stream that waits on it.
// The owner alone may take its call, cancel it or let it go (ForgetStream,
// once the call is taken); a resting listener without owner can be taken
// over, one that still holds an untaken call cannot. So nothing deletes a
// listener that another stream still names, and no accepted call is ever
// dropped for a later one.
//
// Threads: the list of listeners and TakeOverExistingListen, CreateNewListen
// and CancelListen belong to the streams' owners (cooperative threads); the
// accept thread meets them through the listener's lock and event. A failing
// accept is retried after a short pause, never in a spin.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/cooperative_thread.h"
#include "runtime/critical_section.h"

class NetStream;
class SocketProvider;
class NetStreamListenThread;

class NetStreamListen {
public:
    // Makes `stream` the owner of the resting listener on (interface, port,
    // type) and lets it accept the next call. `exists` is set when that
    // listener is there, or one on the same port and type that binds any
    // interface while a specific one is asked for (or the other way round);
    // the answer is none when there is none or it cannot be taken over (it
    // accepts for its owner, holds a call its owner has not taken yet, or
    // conflicts).
    static NetStreamListen* TakeOverExistingListen(uint32_t interfaceAddress, uint16_t port, int type,
                                                   NetStream* stream, bool& exists);
    // A listener over `provider` (listening already) with `stream` waiting;
    // none when its thread cannot start (the provider is then closed).
    static NetStreamListen* CreateNewListen(std::unique_ptr<SocketProvider> provider, uint16_t port, NetStream* stream,
                                            uint32_t interfaceAddress);
    // `stream` waits for the next call, when the listener rests without
    // owner and without an untaken call; false (nothing changed) otherwise.
    bool RestartListen(NetStream* stream);
    // Closes the socket, ends the accept thread and deletes the listener.
    // Only its owner calls it.
    bool CancelListen();

    // 0 new, 1 accepting, 2 a call was handed over.
    int State() const { return mState.load(std::memory_order_acquire); }
    uint16_t Port() const { return mPort; }
    uint32_t Interface() const { return mInterface; }
    int Type() const { return mType; }
    // The provider of the last accepted call, handed over once to the owner.
    std::unique_ptr<SocketProvider> TakeAcceptedProvider(const NetStream* owner);
    // The owner lets the listener go (after taking its call): it rests
    // without owner until another stream takes it over.
    void ForgetStream(const NetStream* owner);

    void RunListenThread(NetStreamListenThread& self);

    static size_t CountForTesting();
    // The pause after a failing accept.
    static constexpr uint32_t kAcceptRetryMs = 50;

private:
    NetStreamListen(std::unique_ptr<SocketProvider> provider, uint16_t port, NetStream* stream,
                    uint32_t interfaceAddress);
    ~NetStreamListen();

    std::unique_ptr<SocketProvider> mProvider;
    NetStream* mStream = nullptr;  // guarded by mLock
    const uint16_t mPort;
    const uint32_t mInterface;
    const int mType;
    std::atomic<int> mState{0};
    std::unique_ptr<NetStreamListenThread> mThread;
    bool mCancelled = false;  // guarded by mLock
    bool mRestart = false;    // guarded by mLock
    sockaddr_in mPeer{};
    std::unique_ptr<SocketProvider> mAccepted;  // guarded by mLock
    EventObject mEvent;
    CriticalSection mLock;
};
