// Connections of the local server and remote references.
//
// Divisions: remote references (RemoteObject), the channel's socket side
// (reading, the incoming queue, writing), the two-way call of a client, the
// serving of incoming frames, marshalling, closing, the channel table.
#include "platform/com/com_channel.h"

#include "platform/win32/plat_log.h"
#include "platform/win32/plat_thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace com::detail {
namespace {

// Zero means no connection is being served on this thread; channel ids start at 1, so zero does
// not name one.
thread_local uint64_t tCurrentCaller = 0;
std::atomic<uint64_t> gNextChannelId{1};

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

constexpr size_t kReadChunk = 64 * 1024;
// A corked burst is written out early once it holds this much.
constexpr size_t kCorkBytes = 256 * 1024;
// Frames handed to the socket in one call.
constexpr size_t kMaxIov = 64;

}  // namespace

// ---- remote references

namespace {

// A reference to an object of the peer. One object stands for every
// interface of it: IDispatch, the connection point interfaces and, through
// tear-offs, the dual interfaces of the dispatch table.
class RemoteObject final : public IDispatch,
                           public IConnectionPointContainer,
                           public IConnectionPoint,
                           public IRemoteCall {
public:
    // Each RemoteObject stands for exactly one reference lent by the peer. Interfaces the peer
    // listed are marked known, so that asking for them costs no round trip. ReferenceAdded here
    // pairs with ReferenceDropped in Release.
    RemoteObject(std::shared_ptr<Channel> channel, uint32_t id, const std::vector<GUID>& iids, const IID& connectionIid)
        : mChannel(std::move(channel)), mId(id), mConnectionIid(connectionIid)
    {
        mKnown[IUnknown::kIid] = true;
        for (const GUID& iid : iids)
            mKnown[iid] = true;
        mChannel->ReferenceAdded();
    }

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        // IUnknown is given through the IDispatch base each time, because the class has several
        // IUnknown bases. One fixed address is the object's identity, which Export uses as a key.
        if (iid == IUnknown::kIid) return Offer<IDispatch>(this, out);
        if (iid == IRemoteCall::kIid) return Offer<IRemoteCall>(this, out);
        if (!Answers(iid)) return E_NOINTERFACE;
        if (iid == IDispatch::kIid) return Offer<IDispatch>(this, out);
        if (iid == IConnectionPointContainer::kIid) return Offer<IConnectionPointContainer>(this, out);
        if (iid == IConnectionPoint::kIid) return Offer<IConnectionPoint>(this, out);
        if (const DispatchInterface* info = FindDispatchInterface(iid)) {
            // A dispatch-only interface is the reference's IDispatch itself.
            if (!info->wrap) return Offer<IDispatch>(this, out);
            std::lock_guard<std::mutex> guard(mMutex);
            // One tear-off per interface, made on first request and owned by this map, so asking
            // again gives the same pointer. The reference is counted on the whole object, which
            // must outlive its tear-offs.
            std::unique_ptr<TearOff>& tearOff = mTearOffs[iid];
            if (!tearOff) tearOff = info->wrap(static_cast<IDispatch*>(this));
            if (!tearOff) return E_OUTOFMEMORY;
            AddRef();
            *out = tearOff->Interface();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return mRefs.Add(); }
    ULONG Release() override
    {
        const ULONG left = mRefs.Drop();
        // The peer gets back the one reference it lent; a failed send is ignored, since closing a
        // channel releases its exports anyway. The channel is moved out before the delete because
        // ReferenceDropped needs it once this object, and with it the member, is gone.
        if (left == 0) {
            (void)mChannel->Send(mId, wire::Method::Release, {uint32_t(1)});
            std::shared_ptr<Channel> channel = std::move(mChannel);
            delete this;
            channel->ReferenceDropped();
        }
        return left;
    }

    // ---- IDispatch
    HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override
    {
        if (!id) return E_POINTER;
        for (const DispatchInterface* info : KnownDispatchInterfaces())
            for (const DispatchMember& member : info->members)
                if (EqualsIgnoringAsciiCase(member.name, name)) {
                    *id = member.id;
                    return S_OK;
                }
        return DISP_E_UNKNOWNNAME;
    }

    HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result) override
    {
        (void)flags;
        uint32_t call = 0;
        const HRESULT hr = BeginInvoke(id, args, &call);
        // Success with call 0 means a one-way member: nothing will be answered, so there is no
        // wait and result is left untouched.
        if (FAILED(hr) || call == 0) return hr;
        return EndInvoke(call, result);
    }

    // ---- IRemoteCall
    HRESULT BeginInvoke(DISPID id, std::vector<Variant>& args, uint32_t* call) override
    {
        *call = 0;
        const DispatchMember* member = nullptr;
        for (const DispatchInterface* info : KnownDispatchInterfaces())
            for (const DispatchMember& m : info->members)
                if (m.id == id) member = &m;
        const bool oneWay = member && member->oneWay;
        // A two-way call would make a server wait for its client, and its answer can be read on
        // the owner thread alone. One-way members pass both tests and may be sent from either side
        // and from other threads.
        if (!oneWay && mChannel->GetRole() == Channel::Role::Server) return RPC_E_CALL_REJECTED;
        if (!oneWay && !mChannel->IsOwnerThread()) return RPC_E_WRONG_THREAD;

        std::vector<wire::Value> values{int32_t(id)};
        for (const Variant& arg : args) {
            wire::Value v;
            if (!mChannel->ToWire(arg, v, !oneWay)) return DISP_E_TYPEMISMATCH;
            values.push_back(std::move(v));
        }
        if (oneWay) return mChannel->Send(mId, wire::Method::Invoke, std::move(values));
        // The id must go to EndInvoke, on the owner thread, or its entry in the table of pending
        // calls stays.
        HRESULT failure = S_OK;
        *call = mChannel->BeginCall(mId, wire::Method::Invoke, std::move(values), failure);
        return *call ? S_OK : failure;
    }
    bool IsAlive() override { return mChannel->IsAlive(); }
    bool WhenDisconnected(std::function<void()> onEnded) override
    {
        return mChannel->IsOwnerThread() && mChannel->AddOnClosed(std::move(onEnded));
    }
    HRESULT EndInvoke(uint32_t call, Variant* result) override
    {
        std::vector<wire::Value> results;
        // Call 0 stands for a one-way call and gives S_OK with an empty result. A value that
        // cannot be converted also leaves the result empty, while hr stays as it was.
        const HRESULT hr = call ? mChannel->EndCall(call, results) : S_OK;
        if (result) {
            *result = Variant();
            if (SUCCEEDED(hr) && !results.empty()) (void)mChannel->FromWire(results[0], *result);
        }
        return hr;
    }

    // ---- IConnectionPointContainer
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::vector<wire::Value> results;
        const HRESULT hr = mChannel->Call(mId, wire::Method::FindConnectionPoint, {iid}, results);
        if (FAILED(hr)) return hr;
        const wire::ObjectRef* ref = results.empty() ? nullptr : std::get_if<wire::ObjectRef>(&results[0]);
        if (!ref) return RPC_E_SERVERFAULT;
        // The point is imported with iid as its connection interface, which Advise and
        // GetConnectionInterface rely on. The peer lists IConnectionPoint for it, so the query
        // that follows needs no round trip.
        ComPtr<IUnknown> point = mChannel->Import(*ref, iid);
        if (!point) return RPC_E_DISCONNECTED;
        return point->QueryInterface(IConnectionPoint::kIid, reinterpret_cast<void**>(out));
    }

    // ---- IConnectionPoint
    HRESULT GetConnectionInterface(IID* iid) override
    {
        if (!iid) return E_POINTER;
        *iid = mConnectionIid;
        return mConnectionIid == IID_NULL ? E_UNEXPECTED : S_OK;
    }

    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override
    {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        if (mConnectionIid == IID_NULL) return E_UNEXPECTED;
        if (!mChannel->IsOwnerThread()) return RPC_E_WRONG_THREAD;
        ComPtr<IUnknown> typed;
        if (FAILED(sink->QueryInterface(mConnectionIid, typed.PutVoid()))) return CONNECT_E_CANNOTCONNECT;
        // A server cannot ask a client about interfaces, since its Answers stops at what it was
        // told, so the sink's interfaces must be listed now.
        std::vector<GUID> iids{IUnknown::kIid, mConnectionIid};
        ComPtr<IDispatch> dispatch;
        if (SUCCEEDED(sink->QueryInterface(IDispatch::kIid, dispatch.PutVoid()))) iids.push_back(IDispatch::kIid);
        // The peer's reference is released by the peer, also when Advise fails.
        wire::ObjectRef ref = mChannel->Export(sink, std::move(iids));
        std::vector<wire::Value> results;
        const HRESULT hr = mChannel->Call(mId, wire::Method::Advise, {std::move(ref)}, results);
        if (FAILED(hr)) return hr;
        const uint32_t* given = results.empty() ? nullptr : std::get_if<uint32_t>(&results[0]);
        if (!given) return RPC_E_SERVERFAULT;
        *cookie = *given;
        return hr;
    }

    HRESULT Unadvise(uint32_t cookie) override
    {
        std::vector<wire::Value> results;
        return mChannel->Call(mId, wire::Method::Unadvise, {cookie}, results);
    }

    HRESULT EnumConnections(std::vector<ConnectData>* connections) override
    {
        (void)connections;
        return E_NOTIMPL;
    }

private:
    ~RemoteObject() override = default;

    // Whether the object answers iid: from what the peer said, else (for a
    // client, on its thread) by asking it once.
    bool Answers(REFIID iid)
    {
        {
            // The lock covers the table lookups alone and is released before the round trip below,
            // which may block for the whole call timeout.
            std::lock_guard<std::mutex> guard(mMutex);
            if (auto it = mKnown.find(iid); it != mKnown.end()) return it->second;
            // IDispatch is inferred: a known interface found in the dispatch table implies it,
            // even when the peer did not list it.
            if (iid == IDispatch::kIid)
                for (const auto& [known, yes] : mKnown)
                    if (yes && FindDispatchInterface(known)) return true;
        }
        // This refusal is not remembered, so a client's later query from the owner thread can
        // still ask.
        if (mChannel->GetRole() == Channel::Role::Server || !mChannel->IsOwnerThread()) return false;
        std::vector<wire::Value> results;
        const HRESULT hr = mChannel->Call(mId, wire::Method::QueryInterface, {iid}, results);
        // Timeouts and lost connections say nothing about the interface, so they answer false
        // without being cached. S_OK and E_NOINTERFACE are cached and not asked for again.
        if (hr != S_OK && hr != E_NOINTERFACE) return false;
        std::lock_guard<std::mutex> guard(mMutex);
        mKnown[iid] = hr == S_OK;
        return hr == S_OK;
    }

    std::vector<const DispatchInterface*> KnownDispatchInterfaces()
    {
        std::vector<const DispatchInterface*> found;
        std::lock_guard<std::mutex> guard(mMutex);
        for (const auto& [iid, yes] : mKnown)
            if (const DispatchInterface* info = yes ? FindDispatchInterface(iid) : nullptr) found.push_back(info);
        return found;
    }

    RefCount mRefs;
    std::shared_ptr<Channel> mChannel;
    const uint32_t mId;
    const IID mConnectionIid;
    std::mutex mMutex;  // guards the two tables
    std::map<GUID, bool, GuidLess> mKnown;
    std::map<GUID, std::unique_ptr<TearOff>, GuidLess> mTearOffs;
};

}  // namespace

// ---- the channel's socket side

Channel::Channel(plat::UniqueFd socket, Role role, ComPtr<IClassFactory> classObject)
    : mId(gNextChannelId.fetch_add(1)),
      mRole(role),
      mOwnerThread(plat::CurrentThreadId()),
      mClassObject(std::move(classObject)),
      mSocket(std::move(socket))
{
}

Channel::~Channel() = default;

std::shared_ptr<Channel> Channel::Open(plat::UniqueFd socket, Role role, ComPtr<IClassFactory> classObject)
{
    // The calling thread must have a message loop; the constructor records that thread as the
    // owner, and reads and handlers run there.
    std::shared_ptr<plat::MessageLoop> loop = plat::MessageLoop::ForCurrentThread();
    if (!loop || !socket.Ok()) return nullptr;
    std::shared_ptr<Channel> channel(new Channel(std::move(socket), role, std::move(classObject)));
    channel->mLoop = loop;
    // The watch holds a weak pointer, so the loop does not keep the channel alive; the table entry
    // made by TrackChannel does, until Close removes it.
    std::weak_ptr<Channel> weak = channel;
    channel->mWatch = loop->WatchFd(channel->mSocket.Get(), POLLIN, [weak](short revents) {
        if (std::shared_ptr<Channel> self = weak.lock()) self->OnEvents(revents);
    });
    TrackChannel(channel);
    return channel;
}

bool Channel::IsOwnerThread() const
{
    return plat::CurrentThreadId() == mOwnerThread;
}

bool Channel::IsOpen() const
{
    std::lock_guard<std::mutex> guard(mWriteMutex);
    return !mClosed;
}

bool Channel::IsAlive()
{
    if (mFinished || mPeerEnded || !IsOpen()) return false;
    // Another thread gets its answer from the flags alone. The owner also polls the socket with
    // timeout 0, which finds a hang-up the loop has not read yet.
    if (!IsOwnerThread()) return true;
    pollfd p{mSocket.Get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void Channel::OnEvents(short revents)
{
    // Handlers may close the channel, which drops the table's reference; self keeps the object
    // until this method is done.
    std::shared_ptr<Channel> self = shared_from_this();
    if (revents & POLLOUT) WriteQueued();
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    // Frames that arrived ahead of the peer's end still count, so they are extracted and handled
    // first; DrainIncoming then closes the channel because of mPeerEnded.
    const bool alive = ReadAvailable();
    if (!ExtractFrames()) return;
    if (!alive) mPeerEnded = true;
    DrainIncoming();
}

// Limits how long an unfinished frame may sit in mIn. ExtractFrames calls it at the end of a good
// pass, with completed telling whether at least one whole frame was taken out.
void Channel::TrackPartialFrame(bool completed)
{
    if (mFinished) return;
    std::shared_ptr<plat::MessageLoop> loop = mLoop.lock();
    if (mIn.empty()) {
        if (mPartialTimer != 0 && loop) loop->KillTimer(mPartialTimer);
        mPartialTimer = 0;
        return;
    }
    // The clock starts with a new leftover, and again when a frame was completed, since the rest
    // then belongs to a later frame. Bytes that merely trickle in do not restart it.
    if (completed || mPartialTimer == 0) mPartialSince = std::chrono::steady_clock::now();
    if (mPartialTimer != 0 || !loop) return;
    const uint32_t limit = std::max<uint32_t>(FrameTimeLimit(), 1);
    std::weak_ptr<Channel> weak = shared_from_this();
    // The timer interval is a quarter of the limit, 250 for 1000, and the callback itself compares
    // the time held with the full limit. The max calls keep both values at 1 or more: a limit of 3
    // gives interval 1, not 0.
    mPartialTimer = loop->SetTimer(std::max<uint32_t>(limit / 4, 1), [weak, limit] {
        std::shared_ptr<Channel> self = weak.lock();
        if (!self || self->mIn.empty()) return;
        const auto held = std::chrono::steady_clock::now() - self->mPartialSince;
        if (held >= std::chrono::milliseconds(limit))
            self->ProtocolError("a frame not completed within " + std::to_string(limit) + " ms");
    });
}

// False means the peer ended or the socket failed; true means there is nothing more to read for
// now. The loop needs a non-blocking socket, or the recv after an exactly full buffer could hang.
bool Channel::ReadAvailable()
{
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(mSocket.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            mIn.append(buffer, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer) return true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Cuts mIn into frames: replies go to the call waiting for them, a refusal is noted, the rest goes
// to mIncoming, and no handler runs here. That lets EndCall read while it waits without handlers
// being entered. False means the stream broke a rule and the channel has been closed.
bool Channel::ExtractFrames()
{
    size_t at = 0;
    bool completed = false;
    for (;;) {
        wire::Frame frame;
        size_t used = 0;
        std::string why;
        const wire::DecodeResult result = wire::Decode(mIn.data() + at, mIn.size() - at, frame, used, &why);
        if (result == wire::DecodeResult::NeedMore) break;
        if (result == wire::DecodeResult::Bad) {
            ProtocolError(why);
            return false;
        }
        at += used;
        completed = true;
        if (frame.kind == wire::Kind::OneWay && frame.method == static_cast<uint16_t>(wire::Method::Refused)) {
            // The server tells why it closes the connection: the calls
            // waiting on it fail with that reason.
            const int32_t* why = frame.values.size() == 1 ? std::get_if<int32_t>(&frame.values[0]) : nullptr;
            // A refusal must come from a server and carry one failing code, which Disconnected
            // then reports in place of RPC_E_DISCONNECTED.
            if (mRole != Role::Client || !why || !FAILED(*why)) {
                ProtocolError("a refusal that is not a server's");
                return false;
            }
            mRefusal = *why;
            continue;
        }
        if (frame.kind == wire::Kind::Reply) {
            auto pending = mPending.find(frame.callId);
            // A reply needs a pending call with no answer yet, so an unknown id and a second
            // answer to one call both end the connection.
            if (pending == mPending.end() || pending->second) {
                ProtocolError("an answer to no call");
                return false;
            }
            pending->second = std::move(frame);
        } else {
            mIncoming.push_back(std::move(frame));
        }
    }
    mIn.erase(0, at);
    // A long frame that ended leaves no room held for it.
    if (mIn.empty() && mIn.capacity() > 2 * kReadChunk) std::string().swap(mIn);
    TrackPartialFrame(completed);
    return true;
}

void Channel::DrainIncoming()
{
    // A handler that runs the loop could get here again. The outer drain then keeps sole charge,
    // so frames are handled one at a time in the order they came.
    if (mDraining) return;
    std::shared_ptr<Channel> self = shared_from_this();
    mDraining = true;
    while (!mIncoming.empty() && !mFinished) {
        wire::Frame frame = std::move(mIncoming.front());
        mIncoming.pop_front();
        Handle(frame);
    }
    mDraining = false;
    if (mPeerEnded && !mFinished) Close();
}

// On the owner thread, which is not waiting: the drain runs when its loop
// next runs.
void Channel::ScheduleDrain()
{
    if (mDrainScheduled || mDraining) return;
    std::shared_ptr<plat::MessageLoop> loop = mLoop.lock();
    if (!loop) return;
    mDrainScheduled = true;
    std::weak_ptr<Channel> weak = shared_from_this();
    loop->RunWhenIdle([weak] {
        if (std::shared_ptr<Channel> self = weak.lock()) {
            self->mDrainScheduled = false;
            self->DrainIncoming();
        }
    });
}

// Outgoing frames pass here, from the owner or another thread, and mWriteMutex settles their
// order. S_OK means written or queued, not received. With cork the frame may wait for WriteQueued,
// so that several frames share one sendmsg.
HRESULT Channel::Queue(const wire::Frame& frame, bool cork)
{
    std::string bytes;
    if (!wire::Encode(frame, bytes)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(mWriteMutex);
    if (mClosed) return RPC_E_DISCONNECTED;
    mOutBytes += bytes.size();
    mOut.push_back(std::move(bytes));
    // A corked frame waits only while little is queued.
    if ((!cork || mOutBytes >= kCorkBytes) && !SendQueuedLocked()) return RPC_E_DISCONNECTED;
    if (mOut.empty()) return S_OK;
    if (mRole == Role::Server && mOutBytes > OutgoingLimit()) {
        // A client that does not read: drop it before it costs more memory.
        mClosed = true;
        mOut.clear();
        mOutBytes = 0;
        mOutOffset = 0;
        // Close must run on the owner thread and not inside the handler that may be sending, so it
        // is posted; mClosed already stops further frames. The strong pointer keeps the channel
        // until then.
        if (std::shared_ptr<plat::MessageLoop> loop = mLoop.lock())
            (void)loop->Post([self = shared_from_this()] { self->Close(); });
        plat::DebugOutput("[com] connection " + std::to_string(mId) + " dropped: its client does not read\n");
        return RPC_E_DISCONNECTED;
    }
    if (cork) {
        if (mRole == Role::Server) ScheduleFlush();  // a client's EndCall writes its calls
        return S_OK;
    }
    // POLLOUT is requested once, until WriteQueued sets the flag anew. Another thread does not
    // change the watch itself: it posts WriteQueued to the owner, which requests POLLOUT if bytes
    // remain.
    if (!mWriteWanted) {
        mWriteWanted = true;
        if (IsOwnerThread()) {
            WantWrite(true);
        } else if (std::shared_ptr<plat::MessageLoop> loop = mLoop.lock()) {
            std::weak_ptr<Channel> weak = shared_from_this();
            (void)loop->Post([weak] {
                if (std::shared_ptr<Channel> self = weak.lock()) self->WriteQueued();
            });
        }
    }
    return S_OK;
}

// Writes queued bytes until the socket takes no more; false when the peer
// is gone (the owner closes the channel when it reads the end).
bool Channel::SendQueuedLocked()
{
    while (!mOut.empty()) {
        // Every queued frame in one call (up to kMaxIov of them).
        iovec parts[kMaxIov];
        size_t count = 0;
        for (auto it = mOut.begin(); it != mOut.end() && count < kMaxIov; ++it, ++count) {
            const size_t skip = count == 0 ? mOutOffset : 0;
            parts[count].iov_base = const_cast<char*>(it->data() + skip);
            parts[count].iov_len = it->size() - skip;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(mSocket.Get(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        mOutBytes -= static_cast<size_t>(n);
        while (n > 0) {
            // Takes the n sent bytes off the queue. With frames of 100 and 50, offset 30 and n =
            // 90, the first has 70 left and is removed; the other 20 become the offset into the
            // second, leaving 30 unsent.
            const size_t left = mOut.front().size() - mOutOffset;
            if (static_cast<size_t>(n) < left) {
                mOutOffset += static_cast<size_t>(n);
                break;
            }
            n -= static_cast<ssize_t>(left);
            mOut.pop_front();
            mOutOffset = 0;
        }
    }
    return true;
}

// On the owner thread: writes out what is queued once the loop is idle.
void Channel::ScheduleFlush()
{
    if (mFlushScheduled) return;
    std::shared_ptr<plat::MessageLoop> loop = mLoop.lock();
    if (!loop) return;
    mFlushScheduled = true;
    std::weak_ptr<Channel> weak = shared_from_this();
    loop->RunWhenIdle([weak] {
        if (std::shared_ptr<Channel> self = weak.lock()) {
            self->mFlushScheduled = false;
            self->WriteQueued();
        }
    });
}

// Queue calls this with mWriteMutex held, so taking that mutex here would deadlock.
void Channel::WantWrite(bool want)
{
    if (mFinished) return;
    if (std::shared_ptr<plat::MessageLoop> loop = mLoop.lock())
        loop->ChangeFdEvents(mWatch, want ? short(POLLIN | POLLOUT) : short(POLLIN));
}

void Channel::WriteQueued()
{
    bool broken = false;
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(mWriteMutex);
        if (!mClosed) broken = !SendQueuedLocked();
        pending = !mOut.empty() && !broken && !mClosed;
        mWriteWanted = pending;
    }
    if (broken) {
        // A server that refused the connection has closed it: its reason
        // (and any answer it gave) is still there to read.
        if (mRole == Role::Client && !mFinished) {
            (void)ReadAvailable();
            (void)ExtractFrames();
        }
        Close();
        return;
    }
    // Drops POLLOUT once the queue is empty; otherwise the loop would wake up continually for a
    // writable socket.
    WantWrite(pending);
}

void Channel::ProtocolError(const std::string& why)
{
    plat::DebugOutput("[com] connection " + std::to_string(mId) + " closed: " + why + "\n");
    Close();
}

// ---- the two-way call of a client

HRESULT Channel::Call(uint32_t objectId, wire::Method method, std::vector<wire::Value> args,
                      std::vector<wire::Value>& results)
{
    HRESULT failure = S_OK;
    const uint32_t call = BeginCall(objectId, method, std::move(args), failure);
    if (call == 0) {
        results.clear();
        return failure;
    }
    return EndCall(call, results);
}

// Returns 0 on failure, with the reason in failure; otherwise an id that EndCall needs. Several
// calls may be begun before the first is ended: they are corked and can go out together.
uint32_t Channel::BeginCall(uint32_t objectId, wire::Method method, std::vector<wire::Value> args, HRESULT& failure)
{
    failure = S_OK;
    if (!IsOwnerThread()) failure = RPC_E_WRONG_THREAD;
    else if (mRole == Role::Server) failure = RPC_E_CALL_REJECTED;
    else if (mFinished) failure = Disconnected();
    if (FAILED(failure)) return 0;

    wire::Frame call{wire::Kind::Call, mNextCall++, objectId, static_cast<uint16_t>(method), std::move(args)};
    // 0 means no call, so the counter skips it when it wraps.
    if (mNextCall == 0) mNextCall = 1;
    if (const HRESULT hr = Queue(call, true); FAILED(hr)) {
        failure = hr;
        return 0;
    }
    // Creates the empty slot for the answer. No reply can be missed before this, since replies are
    // read on this same thread and Queue does not read.
    mPending[call.callId];
    return call.callId;
}

// Waits by polling the socket itself, not by running the message loop. Notifications that arrive
// meanwhile are kept in mIncoming and handled later from the loop, so none of their handlers runs
// inside the caller's call.
HRESULT Channel::EndCall(uint32_t callId, std::vector<wire::Value>& results)
{
    results.clear();
    auto pending = mPending.find(callId);
    if (!IsOwnerThread() || pending == mPending.end()) return E_UNEXPECTED;
    std::shared_ptr<Channel> self = shared_from_this();
    const uint32_t limit = CallTimeout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    bool timedOut = false;
    WriteQueued();
    // Close leaves mPending alone, so pending stays usable even when the connection ends during
    // the wait.
    while (!pending->second && !mFinished) {
        bool wantOut = false;
        {
            std::lock_guard<std::mutex> guard(mWriteMutex);
            wantOut = !mOut.empty();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // left is cut to whole milliseconds, so the last fraction of one counts as expired. A poll
        // that ran out comes back here and ends the call.
        if (left <= 0) {
            // The peer may still answer some day; that answer would belong to
            // no call, so the connection ends here.
            timedOut = true;
            ProtocolError("no answer within " + std::to_string(limit) + " ms");
            break;
        }
        // POLLOUT is included while bytes are queued: the peer may need the rest of the call
        // before it can answer.
        pollfd p{mSocket.Get(), short(POLLIN | (wantOut ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)));
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            Close();
            break;
        }
        if (p.revents & POLLOUT) WriteQueued();
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const bool alive = ReadAvailable();
            if (!ExtractFrames()) break;
            // If the answer came before the peer's end, it is kept and the close is left to the
            // drain scheduled below, which first handles queued notifications.
            if (!alive) {
                mPeerEnded = true;
                if (!pending->second) Close();
            }
        }
    }
    std::optional<wire::Frame> answer = std::move(pending->second);
    mPending.erase(pending);
    if (!mIncoming.empty() || mPeerEnded) ScheduleDrain();
    // An answer read before the connection failed is still returned.
    if (!answer) return timedOut ? RPC_E_TIMEOUT : Disconnected();
    results = std::move(answer->values);
    // The first value is the result code, put there by Reply; the caller gets the rest. Values {0,
    // 7} return code 0 with results {7}.
    const int32_t* hr = results.empty() ? nullptr : std::get_if<int32_t>(&results[0]);
    if (!hr) {
        ProtocolError("an answer without a result");
        results.clear();
        return RPC_E_DISCONNECTED;
    }
    const HRESULT code = *hr;
    results.erase(results.begin());
    return code;
}

HRESULT Channel::Disconnected() const
{
    return FAILED(mRefusal) ? mRefusal : RPC_E_DISCONNECTED;
}

HRESULT Channel::Send(uint32_t objectId, wire::Method method, std::vector<wire::Value> args)
{
    // What a server's own thread sends goes out with the rest of its burst.
    const bool cork = mRole == Role::Server && IsOwnerThread();
    return Queue(wire::Frame{wire::Kind::OneWay, 0, objectId, static_cast<uint16_t>(method), std::move(args)}, cork);
}

// ---- serving incoming frames

void Channel::Reply(uint32_t callId, HRESULT hr, std::vector<wire::Value> values)
{
    values.insert(values.begin(), int32_t(hr));
    (void)Queue(wire::Frame{wire::Kind::Reply, callId, 0, 0, std::move(values)}, true);
}

IUnknown* Channel::Lookup(uint32_t objectId)
{
    auto it = mExports.find(objectId);
    return it == mExports.end() ? nullptr : it->second.object.Get();
}

void Channel::Handle(const wire::Frame& frame)
{
    CallerScope caller(mId);
    try {
        if (frame.kind == wire::Kind::Call) {
            if (mRole == Role::Client) {
                Reply(frame.callId, RPC_E_CALL_REJECTED);  // a server never waits for its clients
                return;
            }
            HandleCall(frame);
            return;
        }
        const auto method = static_cast<wire::Method>(frame.method);
        if (method == wire::Method::Release) {
            HandleRelease(frame);
        } else if (method == wire::Method::Invoke) {
            IUnknown* target = Lookup(frame.objectId);
            if (!target) return ProtocolError("a notification for an unknown object");
            HandleInvoke(frame, target);
        } else {
            ProtocolError("an unknown one-way method " + std::to_string(frame.method));
        }
    } catch (...) {
        // No exception may reach the loop. A two-way caller is answered so that it does not wait
        // until its timeout; a failing one-way call has nobody to tell.
        if (frame.kind == wire::Kind::Call && !mFinished) Reply(frame.callId, RPC_E_SERVERFAULT);
    }
}

void Channel::HandleCall(const wire::Frame& frame)
{
    const auto method = static_cast<wire::Method>(frame.method);
    const GUID* iid = frame.values.size() == 1 ? std::get_if<GUID>(&frame.values[0]) : nullptr;
    if (method == wire::Method::CreateInstance) {
        // Object 0 stands for the class object, which was given to Open and is not looked up among
        // the exports.
        if (frame.objectId != 0 || !iid || !mClassObject) return ProtocolError("a malformed CreateInstance");
        ComPtr<IUnknown> object;
        const HRESULT hr = mClassObject->CreateInstance(nullptr, *iid, object.PutVoid());
        if (FAILED(hr) || !object) return Reply(frame.callId, FAILED(hr) ? hr : E_UNEXPECTED);
        return Reply(frame.callId, hr, {Export(object.Get(), {*iid})});
    }
    IUnknown* target = Lookup(frame.objectId);
    if (!target) return ProtocolError("a call for unknown object " + std::to_string(frame.objectId));
    switch (method) {
    case wire::Method::QueryInterface: {
        if (!iid) return ProtocolError("a malformed QueryInterface");
        ComPtr<IUnknown> answered;
        // Just the code goes back. The client uses the RemoteObject it already has for the new
        // interface, so the reference gained here is dropped at return.
        return Reply(frame.callId, target->QueryInterface(*iid, answered.PutVoid()));
    }
    case wire::Method::Invoke:
        return HandleInvoke(frame, target);
    case wire::Method::FindConnectionPoint: {
        if (!iid) return ProtocolError("a malformed FindConnectionPoint");
        ComPtr<IConnectionPointContainer> container;
        HRESULT hr = target->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(*iid, point.Put());
        if (FAILED(hr) || !point) return Reply(frame.callId, FAILED(hr) ? hr : E_UNEXPECTED);
        return Reply(frame.callId, hr, {Export(point.Get(), {IConnectionPoint::kIid})});
    }
    case wire::Method::Advise: {
        const wire::ObjectRef* ref =
            frame.values.size() == 1 ? std::get_if<wire::ObjectRef>(&frame.values[0]) : nullptr;
        if (!ref) return ProtocolError("a malformed Advise");
        // The imported sink hands its reference back to the client when its last holder releases
        // it, which on failure may be this very ComPtr.
        ComPtr<IUnknown> sink = Import(*ref);
        ComPtr<IConnectionPoint> point;
        HRESULT hr = target->QueryInterface(IConnectionPoint::kIid, point.PutVoid());
        uint32_t cookie = 0;
        if (SUCCEEDED(hr)) hr = point->Advise(sink.Get(), &cookie);
        if (FAILED(hr)) return Reply(frame.callId, hr);
        // Recorded so that Close can undo it if the client goes away, and so that Unadvise can
        // tell this channel's connections from others.
        mAdvised.push_back({frame.objectId, point, cookie});
        return Reply(frame.callId, hr, {cookie});
    }
    case wire::Method::Unadvise: {
        const uint32_t* cookie = frame.values.size() == 1 ? std::get_if<uint32_t>(&frame.values[0]) : nullptr;
        if (!cookie) return ProtocolError("a malformed Unadvise");
        // Only a connection made on this channel may be undone through it.
        for (auto it = mAdvised.begin(); it != mAdvised.end(); ++it) {
            if (it->pointObject != frame.objectId || it->cookie != *cookie) continue;
            // point keeps the object while its record is erased; the record goes first so that
            // Close cannot undo the connection a second time.
            ComPtr<IConnectionPoint> point = it->point;
            mAdvised.erase(it);
            return Reply(frame.callId, point->Unadvise(*cookie));
        }
        return Reply(frame.callId, CONNECT_E_NOCONNECTION);
    }
    default:
        return ProtocolError("an unknown method " + std::to_string(frame.method));
    }
}

void Channel::HandleInvoke(const wire::Frame& frame, IUnknown* target)
{
    const bool twoWay = frame.kind == wire::Kind::Call;
    // The first value is the member id and the others are arguments in order: {5, "a", true} calls
    // member 5 with two.
    const int32_t* id = frame.values.empty() ? nullptr : std::get_if<int32_t>(&frame.values[0]);
    if (!id) return ProtocolError("an Invoke without a member");
    std::vector<Variant> args;
    for (size_t i = 1; i < frame.values.size(); ++i) {
        Variant v;
        if (!FromWire(frame.values[i], v)) return ProtocolError("an Invoke with a bad argument");
        args.push_back(std::move(v));
    }
    ComPtr<IDispatch> dispatch;
    HRESULT hr = target->QueryInterface(IDispatch::kIid, dispatch.PutVoid());
    Variant result;
    if (SUCCEEDED(hr)) hr = dispatch->Invoke(*id, DISPATCH_METHOD, args, &result);
    if (!twoWay) return;
    wire::Value value;
    // A failed call, or a result that cannot be sent, is answered with the code alone; the
    // client's EndInvoke then gives an empty Variant.
    if (FAILED(hr) || !ToWire(result, value, true)) return Reply(frame.callId, hr);
    Reply(frame.callId, hr, {std::move(value)});
}

void Channel::HandleRelease(const wire::Frame& frame)
{
    const uint32_t* count = frame.values.size() == 1 ? std::get_if<uint32_t>(&frame.values[0]) : nullptr;
    auto it = mExports.find(frame.objectId);
    // The peer may return between 1 and the number lent: of 3 references, returning 2 leaves 1 and
    // the export stays, while 4 closes the channel before the count could wrap.
    if (!count || it == mExports.end() || *count == 0 || *count > it->second.references)
        return ProtocolError("a release of references that were not lent");
    it->second.references -= *count;
    if (it->second.references > 0) return;
    ComPtr<IUnknown> object = std::move(it->second.object);  // released after the tables are consistent
    // This table is keyed by object, so the id has to be searched for. Both entries must go
    // together, or a later Export could give out an id whose object is gone.
    for (auto id = mExportIds.begin(); id != mExportIds.end(); ++id)
        if (id->second == frame.objectId) {
            mExportIds.erase(id);
            break;
        }
    mExports.erase(it);
}

// ---- marshalling

wire::ObjectRef Channel::Export(IUnknown* object, std::vector<GUID> iids)
{
    // An object may have a different address per interface; its IUnknown is the same each time, so
    // one object gets one id whichever pointer is passed.
    ComPtr<IUnknown> identity;
    (void)object->QueryInterface(IUnknown::kIid, identity.PutVoid());
    IUnknown* key = identity ? identity.Get() : object;
    uint32_t id = 0;
    if (auto found = mExportIds.find(key); found != mExportIds.end()) {
        id = found->second;
    } else {
        id = mNextExport++;
        mExportIds[key] = id;
        mExports[id].object = ComPtr<IUnknown>(key);
    }
    // One count per reference sent. Exporting an object twice gives the same id and a count of 2,
    // and the peer's two RemoteObjects each send back 1.
    ++mExports[id].references;
    return wire::ObjectRef{id, std::move(iids)};
}

ComPtr<IUnknown> Channel::Import(const wire::ObjectRef& ref, const IID& connectionIid)
{
    if (mFinished) return nullptr;
    // Each import makes a separate object, even for a known id, because each must return its own
    // reference. Its count starts at one, hence Adopt; the cast picks one of several IUnknown
    // bases.
    auto* remote = new RemoteObject(shared_from_this(), ref.id, ref.iids, connectionIid);
    return ComPtr<IUnknown>::Adopt(static_cast<IDispatch*>(remote));
}

bool Channel::ToWire(const Variant& in, wire::Value& out, bool allowObjects)
{
    switch (in.GetType()) {
    case Variant::Type::Empty:
        out = std::monostate{};
        return true;
    case Variant::Type::Bool:
        out = *in.AsBool();
        return true;
    case Variant::Type::I4:
        out = *in.AsI4();
        return true;
    case Variant::Type::Bstr:
        out = *in.AsBstr();
        return true;
    case Variant::Type::Dispatch:
    case Variant::Type::Unknown: {
        // Exporting changes tables that belong to the owner thread, and Close, which releases the
        // exports, does its work just once.
        if (!allowObjects || !IsOwnerThread() || mFinished) return false;
        std::vector<GUID> iids{IUnknown::kIid};
        if (in.GetType() == Variant::Type::Dispatch) iids.push_back(IDispatch::kIid);
        out = Export(in.AsObject(), std::move(iids));
        return true;
    }
    }
    return false;
}

bool Channel::FromWire(const wire::Value& in, Variant& out)
{
    if (std::holds_alternative<std::monostate>(in)) {
        out = Variant();
    } else if (const bool* b = std::get_if<bool>(&in)) {
        out = Variant::FromBool(*b);
    } else if (const int32_t* i = std::get_if<int32_t>(&in)) {
        out = Variant::FromI4(*i);
    } else if (const Bstr* text = std::get_if<Bstr>(&in)) {
        out = Variant::FromBstr(*text);
    } else if (const wire::ObjectRef* ref = std::get_if<wire::ObjectRef>(&in)) {
        ComPtr<IUnknown> object = Import(*ref);
        if (!object) return false;
        out = Variant::FromObject(object.Get());
    } else {
        return false;
    }
    return true;
}

void Channel::ReferenceAdded()
{
    mReferences.fetch_add(1);
}

void Channel::ReferenceDropped()
{
    // fetch_sub gives the count before the drop, so 1 means the last reference is gone. That ends
    // a client's connection; a server's does not depend on this count.
    if (mReferences.fetch_sub(1) != 1 || mRole != Role::Client) return;
    if (IsOwnerThread()) {
        Close();
    } else if (std::shared_ptr<plat::MessageLoop> loop = mLoop.lock()) {
        (void)loop->Post([self = shared_from_this()] { self->Close(); });
    }
}

// ---- closing

void Channel::Close()
{
    // The timer, the watch and the tables belong to the owner thread, so other threads post the
    // work there.
    if (!IsOwnerThread()) {
        if (std::shared_ptr<plat::MessageLoop> loop = mLoop.lock())
            (void)loop->Post([self = shared_from_this()] { self->Close(); });
        return;
    }
    if (mFinished) return;
    // Set first, so that a Close reached again from the foreign code called below returns at once.
    mFinished = true;
    std::shared_ptr<Channel> self = shared_from_this();
    std::shared_ptr<plat::MessageLoop> loop = mLoop.lock();
    if (loop) {
        // Unwatched before the socket is closed, since the descriptor's number may be reused
        // straight away.
        loop->UnwatchFd(mWatch);
        if (mPartialTimer != 0) loop->KillTimer(mPartialTimer);
    }
    mPartialTimer = 0;
    std::string().swap(mIn);
    {
        // Senders write under this mutex, so none can be using the descriptor when it closes, and
        // later ones see mClosed.
        std::lock_guard<std::mutex> guard(mWriteMutex);
        mClosed = true;
        mOut.clear();
        mOutBytes = 0;
        mSocket.Reset();
    }
    // The client's connections and references end with it.
    std::vector<AdviseRecord> advised = std::move(mAdvised);
    mAdvised.clear();
    {
        CallerScope caller(mId);
        for (AdviseRecord& record : advised)
            (void)record.point->Unadvise(record.cookie);
    }
    advised.clear();
    // Releasing an export may run its destructor, so the tables are emptied first and the objects
    // let go from a local.
    std::map<uint32_t, ExportEntry> exports = std::move(mExports);
    mExports.clear();
    mExportIds.clear();
    exports.clear();
    mIncoming.clear();
    mClassObject.Reset();
    UntrackChannel(mId);
    // Whoever waits for the end hears it from the loop, never from inside
    // the call or handler that closed the channel.
    std::vector<std::function<void()>> onClosed = std::move(mOnClosed);
    mOnClosed.clear();
    for (std::function<void()>& run : onClosed)
        if (loop) (void)loop->Post(std::move(run));
}

bool Channel::AddOnClosed(std::function<void()> onClosed)
{
    if (!IsOwnerThread() || mFinished) return false;
    mOnClosed.push_back(std::move(onClosed));
    return true;
}

// Gives queued frames up to the stated time to leave, blocking the thread. Whatever is still
// queued at the deadline is dropped by Close.
void Channel::FlushAndClose(uint32_t milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mWriteMutex);
            if (mClosed || mOut.empty()) break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{mSocket.Get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        WriteQueued();
    }
    Close();
}

// ---- the channel table

namespace {

std::mutex gChannelsMutex;
std::map<uint64_t, std::shared_ptr<Channel>>& Channels()
{
    // Allocated once and not destroyed, so it stays usable while other statics are torn down at
    // exit.
    static auto* channels = new std::map<uint64_t, std::shared_ptr<Channel>>;
    return *channels;
}

}  // namespace

void TrackChannel(const std::shared_ptr<Channel>& channel)
{
    std::lock_guard<std::mutex> guard(gChannelsMutex);
    Channels()[channel->Id()] = channel;
}

void UntrackChannel(uint64_t id)
{
    std::shared_ptr<Channel> gone;
    std::lock_guard<std::mutex> guard(gChannelsMutex);
    if (auto it = Channels().find(id); it != Channels().end()) {
        gone = std::move(it->second);
        Channels().erase(it);
    }
    // `gone` is the caller's own channel, which it still holds: freed later.
}

std::vector<std::shared_ptr<Channel>> ChannelsOfThread(uint64_t threadId)
{
    // Returns strong pointers in a copy, so the caller can close the channels without holding the
    // lock, which UntrackChannel takes.
    std::vector<std::shared_ptr<Channel>> found;
    std::lock_guard<std::mutex> guard(gChannelsMutex);
    for (const auto& [id, channel] : Channels())
        if (channel->OwnerThread() == threadId) found.push_back(channel);
    return found;
}

// Scopes nest: serving 9 inside 7 restores 7 when the inner scope ends, and the outermost restores
// 0.
CallerScope::CallerScope(uint64_t caller) : mSaved(tCurrentCaller)
{
    tCurrentCaller = caller;
}

CallerScope::~CallerScope()
{
    tCurrentCaller = mSaved;
}

uint64_t CurrentCaller()
{
    return tCurrentCaller;
}

}  // namespace com::detail
