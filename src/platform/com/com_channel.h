// One connection of the local server's socket, on either side, and the
// references to the other side's objects that travel over it. Internal to
// the object server (com_runtime.h is the public face).
//
// Ownership and threads. A channel belongs to the thread whose message loop
// watches its socket (the owner): reading, dispatching incoming calls, the
// tables of exported objects and advise connections, and closing happen
// there. Sending is open to every thread under the channel's write lock, so
// that a server may notify from any thread; bytes that the socket does not
// take at once wait in the outgoing queue, which the owner's loop writes out
// (past OutgoingLimit() the channel is dropped). Closing takes the same
// lock, so no thread writes to a descriptor that was closed.
//
// Incoming frames are handled in arrival order and never re-entrantly: a
// frame that arrives while another is being handled (a nested loop, a call
// made from inside a notification) waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/com_base.h"
#include "platform/com/com_runtime.h"
#include "platform/com/com_values.h"
#include "platform/com/com_wire.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/unique_fd.h"

namespace com::detail {

class Channel : public std::enable_shared_from_this<Channel> {
public:
    enum class Role { Client, Server };

    // Takes a connected socket and watches it on the calling thread's loop.
    // A server channel serves classObject for CreateInstance calls.
    static std::shared_ptr<Channel> Open(plat::UniqueFd socket, Role role, ComPtr<IClassFactory> classObject);
    ~Channel();

    uint64_t Id() const { return mId; }
    Role GetRole() const { return mRole; }
    uint64_t OwnerThread() const { return mOwnerThread; }
    bool IsOwnerThread() const;
    bool IsOpen() const;
    // Open, and no hang-up of the peer waiting to be read (owner thread; no call made).
    bool IsAlive();

    // A two-way call (client, owner thread): sends the call and reads until
    // its answer. results[0] of the answer is returned as the HRESULT and
    // removed. RPC_E_WRONG_THREAD off the owner thread, RPC_E_CALL_REJECTED on
    // a server channel, RPC_E_DISCONNECTED once the connection ends (or the
    // reason the server gave when it refused the connection: wire::Method::
    // Refused), E_INVALIDARG when the arguments exceed the frame limit,
    // RPC_E_TIMEOUT (and the channel closed) when no answer came within
    // CallTimeout().
    HRESULT Call(uint32_t objectId, wire::Method method, std::vector<wire::Value> args,
                 std::vector<wire::Value>& results);
    // The two halves of Call, so that several calls travel together: BeginCall
    // queues the call (written out by the next EndCall) and answers its
    // number, or 0 with the reason in `failure`; EndCall writes out what is
    // queued and reads until that call's answer (answers to the others are
    // kept for their EndCall). Every begun call must be ended.
    uint32_t BeginCall(uint32_t objectId, wire::Method method, std::vector<wire::Value> args, HRESULT& failure);
    HRESULT EndCall(uint32_t callId, std::vector<wire::Value>& results);
    // A one-way frame, from any thread.
    HRESULT Send(uint32_t objectId, wire::Method method, std::vector<wire::Value> args);

    // ---- Marshalling (owner thread)
    // Lends the object to the peer: its entry counts one more reference.
    wire::ObjectRef Export(IUnknown* object, std::vector<GUID> iids);
    // A reference to the peer's object; null when the channel is closed.
    ComPtr<IUnknown> Import(const wire::ObjectRef& ref, const IID& connectionIid = IID_NULL);
    [[nodiscard]] bool ToWire(const Variant& in, wire::Value& out, bool allowObjects);
    [[nodiscard]] bool FromWire(const wire::Value& in, Variant& out);

    // A client channel closes when the last reference that uses it goes.
    void ReferenceAdded();
    void ReferenceDropped();

    // Ends the connection (owner thread; other threads post it). Exports are
    // released and advise connections undone.
    void Close();
    // Writes out what is queued for at most `milliseconds`, then closes.
    void FlushAndClose(uint32_t milliseconds);

    // Each is called once, posted to the owner thread's loop, when the
    // channel has closed; false (nothing kept) when it has closed already.
    // Owner thread.
    bool AddOnClosed(std::function<void()> onClosed);

private:
    struct ExportEntry {
        ComPtr<IUnknown> object;
        uint32_t references = 0;
    };
    struct AdviseRecord {
        uint32_t pointObject;
        ComPtr<IConnectionPoint> point;
        uint32_t cookie;
    };

    Channel(plat::UniqueFd socket, Role role, ComPtr<IClassFactory> classObject);

    // Socket side (owner thread).
    void OnEvents(short revents);
    // Reads what the socket has; false at the end of the stream or an error.
    bool ReadAvailable();
    // Moves complete frames from the input to the incoming queue (and the
    // awaited answer aside); false for a bad frame.
    bool ExtractFrames();
    void DrainIncoming();
    void ScheduleDrain();
    void WriteQueued();
    void WantWrite(bool want);
    void ProtocolError(const std::string& why);
    // What a call on the ended connection answers: the server's reason for
    // refusing it, else RPC_E_DISCONNECTED.
    HRESULT Disconnected() const;
    // Starts or ends the clock of the frame in progress after the input
    // changed (`completed`: a frame ended in this read).
    void TrackPartialFrame(bool completed);

    // Writing (any thread). A corked frame waits in the outgoing queue: a
    // server's owner thread writes what it produced once its loop is idle,
    // a client's EndCall writes its begun calls.
    HRESULT Queue(const wire::Frame& frame, bool cork = false);
    [[nodiscard]] bool SendQueuedLocked();
    void ScheduleFlush();

    // Serving (owner thread).
    void Handle(const wire::Frame& frame);
    void Reply(uint32_t callId, HRESULT hr, std::vector<wire::Value> values = {});
    IUnknown* Lookup(uint32_t objectId);
    void HandleCall(const wire::Frame& frame);
    void HandleRelease(const wire::Frame& frame);
    void HandleInvoke(const wire::Frame& frame, IUnknown* target);

    const uint64_t mId;
    const Role mRole;
    const uint64_t mOwnerThread;
    std::weak_ptr<plat::MessageLoop> mLoop;
    plat::MessageLoop::WatchId mWatch = 0;
    ComPtr<IClassFactory> mClassObject;

    // Guarded by mWriteMutex.
    mutable std::mutex mWriteMutex;
    plat::UniqueFd mSocket;
    bool mClosed = false;
    bool mWriteWanted = false;
    std::deque<std::string> mOut;
    size_t mOutOffset = 0;  // bytes of mOut.front() already written
    size_t mOutBytes = 0;

    // Owner thread only.
    std::string mIn;
    std::deque<wire::Frame> mIncoming;
    bool mDraining = false;
    bool mDrainScheduled = false;
    bool mPeerEnded = false;
    bool mFinished = false;  // Close has run
    HRESULT mRefusal = S_OK;  // the reason a server gave for closing this client's connection
    std::map<uint32_t, std::optional<wire::Frame>> mPending;  // begun calls and the answers come
    bool mFlushScheduled = false;
    uint32_t mNextCall = 1;
    uint32_t mNextExport = 1;
    std::map<uint32_t, ExportEntry> mExports;
    std::map<IUnknown*, uint32_t> mExportIds;
    std::vector<AdviseRecord> mAdvised;
    std::vector<std::function<void()>> mOnClosed;
    // The frame in progress: when its first byte came, and the timer that
    // watches it (0: none).
    std::chrono::steady_clock::time_point mPartialSince{};
    uint64_t mPartialTimer = 0;

    std::atomic<uint32_t> mReferences{0};
};

// What a remote reference offers beyond IDispatch: a call whose answer is
// collected later (com_runtime.h, BeginInvoke).
struct IRemoteCall : IUnknown {
    static constexpr IID kIid{0x7E1D4A90, 0x1C2B, 0x4F3A, {0x9E, 0x51, 0x0B, 0x6C, 0x2D, 0x8A, 0x44, 0x17}};
    // *call is 0 for a one-way member, which is sent at once.
    virtual HRESULT BeginInvoke(DISPID id, std::vector<Variant>& args, uint32_t* call) = 0;
    virtual HRESULT EndInvoke(uint32_t call, Variant* result) = 0;
    // False once the connection has ended or the peer has hung up.
    virtual bool IsAlive() = 0;
    // com_runtime.h, WhenDisconnected.
    virtual bool WhenDisconnected(std::function<void()> onEnded) = 0;
};

// Every channel of the process that is open, by id (for CoUninitialize).
void TrackChannel(const std::shared_ptr<Channel>& channel);
void UntrackChannel(uint64_t id);
std::vector<std::shared_ptr<Channel>> ChannelsOfThread(uint64_t threadId);

// The dispatch interface table (com_runtime.h).
const DispatchInterface* FindDispatchInterface(const IID& iid);

// The caller of the call being served on this thread (CurrentCallerId).
uint64_t CurrentCaller();

// Sets the caller seen by CurrentCallerId for a scope.
class CallerScope {
public:
    explicit CallerScope(uint64_t caller);
    ~CallerScope();

private:
    uint64_t mSaved;
};

}  // namespace com::detail
