// Shared listeners: one listening socket per (interface, port, transport),
// taken over by the streams that listen there one after the other.
//
// The first stream that listens creates the listener, which then owns the
// listening socket and accepts on its own thread. It hands each accepted call
// to the stream that waits on it (NetStream::IncomingCall) and rests until the
// next stream asks it to accept again (RestartListen); the port stays bound
// in between. A stream that listens while the listener accepts for another
// stream, or on any interface where a listener for one interface exists (or
// the other way round), finds the port in use. A waiting stream that aborts
// cancels the listener: the socket is closed and the listener deleted.
//
// Threads: the list of listeners and FindExistingListen, CreateNewListen,
// RestartListen and CancelListen belong to the streams' owners (cooperative
// threads); the accept thread meets them through the listener's lock and
// event. A failing accept is retried after a short pause, never in a spin.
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
    // The listener on (interface, port, type), or none; `conflict` is set
    // when a listener on the same port and type binds any interface while a
    // specific one is asked for, or the other way round.
    static NetStreamListen* FindExistingListen(uint32_t interfaceAddress, uint16_t port, int type, bool& conflict);
    // A listener over `provider` (listening already) with `stream` waiting;
    // none when its thread cannot start (the provider is then closed).
    static NetStreamListen* CreateNewListen(std::unique_ptr<SocketProvider> provider, uint16_t port, NetStream* stream,
                                            uint32_t interfaceAddress);
    // `stream` waits for the next call. True.
    bool RestartListen(NetStream* stream);
    // Closes the socket, ends the accept thread and deletes the listener.
    bool CancelListen();

    // 0 new, 1 accepting, 2 a call was handed over.
    int State() const { return mState.load(std::memory_order_acquire); }
    uint16_t Port() const { return mPort; }
    uint32_t Interface() const { return mInterface; }
    int Type() const { return mType; }
    // The provider of the last accepted call, handed over once.
    std::unique_ptr<SocketProvider> TakeAcceptedProvider();
    void ForgetStream();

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
