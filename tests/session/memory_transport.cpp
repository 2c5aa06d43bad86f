/*
 * Moves bytes between two in-process ends and applies the faults a test asks for on the way. A
 * handler reaches an end through the function table in its handle; a write is appended to the
 * peer's inbox, and the peer's reads take it from a moving start offset. Drop, duplicate and delay
 * are matched against a write's number, counted over accepted writes since the last reset.
 * TestSide puts a recording connection and a packet handler on one end, so two sides over one pair
 * and one clock can talk when a test steps them in turn.
 */
#include "memory_transport.h"

#include <algorithm>
#include <cstring>

PacketClock TestClock::ForHandler()
{
    PacketClock clock;
    clock.ticks = [this] { return Ticks(); };
    clock.micros = [this] { return micros; };
    // A yield of 0 still moves the clock by 1 ms, so a loop that polls with yield(0) reaches its
    // timeout.
    clock.yield = [this](uint32_t ms) { AdvanceMs(ms == 0 ? 1 : ms); };
    return clock;
}

namespace {

CPIEntryPoints MemoryEntryPoints()
{
    CPIEntryPoints entries;
    entries.Dispose = [](CMObject*) {};  // the pair owns its ends
    entries.Status = [](CMObject* o, int32_t& available, uint32_t& status) { return o->Status(available, status); };
    entries.Idle = [](CMObject* o) { o->Idle(); };
    entries.Read = [](CMObject* o, void* buffer, int32_t& length) { return o->Read(buffer, length); };
    entries.Write = [](CMObject* o, const void* data, int32_t& length) { return o->Write(data, length); };
    entries.Close = [](CMObject* o, int16_t reason) { return o->Close(reason); };
    return entries;
}

}  // namespace

MemoryPair::MemoryPair(TestClock& clock, uint16_t toolId)
{
    for (int i = 0; i < 2; ++i) {
        mEnds[i] = std::make_unique<MemoryEnd>(clock, toolId);
        auto* handle = new CPIConnection;
        std::strcpy(handle->toolName, "CMMEMORY");
        handle->toolId = handle->toolId2 = toolId;
        handle->object = mEnds[i].get();
        handle->entries = MemoryEntryPoints();
        mHandles[i] = handle;
    }
    mEnds[0]->mPeer = mEnds[1].get();
    mEnds[1]->mPeer = mEnds[0].get();
}

MemoryPair::~MemoryPair()
{
    for (tCPIPtr handle : mHandles)
        delete handle;
}

MemoryEnd::MemoryEnd(TestClock& clock, uint16_t toolId) : CMObject(toolId, nullptr, nullptr), mClock(clock) {}

bool MemoryEnd::IsBusy() const
{
    // The end is free again at the tick itself: with 65 set, tick 64 is busy and tick 65 is not.
    return mBusy || mClock.Ticks() < mBusyUntil;
}

// Clears only this end's inbox and switches but reopens both ends, so a fresh pair needs the call
// on each end. Write numbers start at 0 again; the record setting stays.
void MemoryEnd::ResetEnd()
{
    mInbox.clear();
    mInboxStart = 0;
    mOpen = true;
    if (mPeer) mPeer->mOpen = true;
    mBusy = false;
    mBusyUntil = 0;
    mMaxRead = 0;
    mDrop.clear();
    mDuplicate.clear();
    mDelay.clear();
    mHolding = false;
    mWrites.clear();
    mWriteCount = 0;
}

void MemoryEnd::CloseLink()
{
    mOpen = false;
    if (mPeer) mPeer->mOpen = false;
}

CPIErr MemoryEnd::Close(int16_t)
{
    CloseLink();
    return 0;
}

void MemoryEnd::GetStatusText(char* text, uint16_t size)
{
    if (size) text[0] = 0;
}

void MemoryEnd::GetError(char* text, uint16_t size)
{
    if (size) text[0] = 0;
}

CPIErr MemoryEnd::Status(int32_t& bytesAvailable, uint32_t& status)
{
    bytesAvailable = static_cast<int32_t>(InboxSize());
    status = 0;
    if (mOpen) status |= cpiStatusOpen;
    if (InboxSize() > 0) status |= cpiStatusDataAvail;
    if (IsBusy()) status |= cpiStatusWritePending;
    return 0;
}

void MemoryEnd::Deliver(const uint8_t* bytes, size_t length)
{
    if (mPeer) mPeer->mInbox.insert(mPeer->mInbox.end(), bytes, bytes + length);
}

void MemoryEnd::Deliver(const std::vector<uint8_t>& bytes)
{
    Deliver(bytes.data(), bytes.size());
}

CPIErr MemoryEnd::Write(const void* data, int32_t& length)
{
    if (!mOpen) return kCPINotOpen;
    if (IsBusy()) return kCPIAttemptFailed;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Writes refused above take no number, so retries while busy do not shift the numbers a test
    // names.
    const size_t number = mWriteCount++;
    // With recording off, the drop, duplicate and delay switches are not consulted.
    if (!mRecord) {
        Deliver(bytes, static_cast<size_t>(length));
        return 0;
    }
    std::vector<uint8_t> frame(bytes, bytes + length);
    mWrites.push_back(frame);
    if (mDrop.count(number)) return 0;
    // The held frame follows the next delivered write: with number 1 delayed, writes 0, 1, 2
    // arrive as 0, 2, 1. A dropped write does not release it.
    if (mDelay.count(number)) {
        mHeld = frame;
        mHolding = true;
        return 0;
    }
    Deliver(frame);
    if (mDuplicate.count(number)) Deliver(frame);
    if (mHolding) {
        Deliver(mHeld);
        mHolding = false;
    }
    return 0;
}

CPIErr MemoryEnd::Read(void* buffer, int32_t& length)
{
    size_t n = std::min<size_t>(static_cast<size_t>(std::max(length, 0)), InboxSize());
    if (mMaxRead) n = std::min<size_t>(n, mMaxRead);
    if (n) std::memcpy(buffer, mInbox.data() + mInboxStart, n);
    mInboxStart += n;
    // Storage is given up only when everything is read; until then a read just moves the offset
    // and shifts no bytes.
    if (mInboxStart == mInbox.size()) {
        mInbox.clear();
        mInboxStart = 0;
    }
    length = static_cast<int32_t>(n);
    return 0;
}

TestConnection::TestConnection(tCPIPtr transportHandle, bool placed) : transport(transportHandle), placedCall(placed)
{
    vers_init(versions);
    // The answering side swaps the default user numbers, so each side's remote number is the
    // other's local one.
    if (!placed) {
        localUser = 2;
        remoteUser = 1;
    }
}

uint32_t TestConnection::RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t, uint16_t)
{
    const auto payload = PayloadOf(frame);
    routed.push_back(Routed{kClassFileTransfer, type, static_cast<int16_t>(LoadHost16(frame.data() + kPktPacketId)),
                            std::vector<uint8_t>(payload.begin(), payload.end())});
    return 0;
}

uint32_t TestConnection::RouteSessionPacket(std::span<const uint8_t> frame, uint16_t type)
{
    const auto payload = PayloadOf(frame);
    routed.push_back(Routed{kClassSession, type, static_cast<int16_t>(LoadHost16(frame.data() + kPktPacketId)),
                            std::vector<uint8_t>(payload.begin(), payload.end())});
    return 0;
}

TestSide::TestSide(MemoryPair& pair, int end, TestClock& clock, bool placedCall)
    : connection(pair.Handle(end), placedCall), handler(connection, clock.ForHandler())
{
    if (handler.trans_init() != 0 || handler.SetUpReceiveRing() != 0) std::abort();
}

void TestSide::Reset(bool placedCall)
{
    // Assigned in place, so the object the handler was built on keeps its address.
    connection = TestConnection(connection.transport, placedCall);
    if (handler.trans_init() != 0 || handler.SetUpReceiveRing() != 0) std::abort();
}

uint32_t TestSide::Step()
{
    bool hadData = false;
    return handler.trans_preidle(connection.transport, hadData);
}
