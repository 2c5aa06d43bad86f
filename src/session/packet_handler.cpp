/*
 * Moves packets between the connection's transport and the session and transfer code. Going out,
 * SendPacket numbers and stamps a frame, and comoutb waits for its turn, turns the head to wire
 * order and writes it; non-blocking packets that cannot go yet wait in mPendingSend. Coming in,
 * trans_preidle reads frames straight into the packet buffer or cuts them from the ring, and
 * NuGetPackets checks the order of each numbered packet and hands it to NuRouter. trans_init must
 * run first, then SetUpReceiveRing, which uses the sizes it reads. A lost, repeated or malformed
 * packet is not repaired: it ends in a disconnect request.
 */
#include "session/packet_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "cpi/connection_limits.h"
#include "database/db_core.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/time_dates.h"
#include "session/frame_cutter.h"
#include "session/session_debug.h"
#include "session/session_errors.h"

namespace {

// Written over the user mask of the place where the next frame would have started, when that frame
// went to the front of the buffer instead. Delivery finds the wrap through mWrapPosition, not
// through this value.
constexpr uint32_t kWrapMarker = 0xFFFFFFFFu;
// These bytes past mPacketBufferEnd leave room for the 4-byte marker at mNextPacket + 8 even when
// mNextPacket stands right at that end.
constexpr uint32_t kPacketBufferMargin = 50;
// An id up to this many steps behind the last one received counts as a repeat; a larger distance
// is read as an id ahead. It is a little under half of the 32000 ids.
constexpr int16_t kRecentWindow = 14999;
constexpr uint16_t kConnectionKindAsksForUsers = 14;

// Shared by every PH. 0 means not worked out yet, so storing 0 makes the next WriteTimeoutTicks
// ask for the configured time again.
std::atomic<uint32_t> gWriteTimeoutTicks{0};

// 0 gives 1 and 32000 gives 1, so a numbered packet never carries 0, which stands for unnumbered.
int16_t NextPacketId(int16_t id)
{
    return id >= kMaxPacketId ? 1 : static_cast<int16_t>(id + 1);
}

// Expects the head in host order, so it has to be called before SwapPacketHead on the way out and
// after it on the way in. The level is tested first to spare the parsing when nothing is logged.
void LogPacket(const char* direction, const char* action, const uint8_t* hostFrame)
{
    if (!debugLog_IsEnabled(kDebugModule, 8)) return;
    PacketFields fields;
    ReadPacketFields(hostFrame, fields);
    debugLog_Printf(kDebugModule, 8, "[packet %s]: %22s %-20s [userid:%05d mstrid:%05d len32:0x%08llx]\n", direction,
                    action, GetPacketName(hostFrame), fields.userPacketId, fields.packetId,
                    static_cast<unsigned long long>(static_cast<uint32_t>(fields.length)));
}

}  // namespace

PacketClock DefaultPacketClock()
{
    PacketClock clock;
    clock.ticks = [] { return TickCount60(); };
    clock.micros = [] { return MicrosecondCounter(); };
    clock.yield = [](uint32_t milliseconds) {
        // A cooperative thread must hand over through its own scheduler so that the others can
        // run; any other thread simply sleeps.
        if (CooperativeThread::IsThreadRecord(CooperativeThread::GetCurrentThread())) {
            CooperativeThread::YieldToAnyThread(milliseconds);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        }
    };
    return clock;
}

// ---- construction and reset ----------------------------------------------------

PH::PH(PacketConnection& connection, PacketClock clock) : mConnection(connection), mClock(std::move(clock))
{
    // Functions the caller left empty are filled in one by one, so the rest of the class can call
    // all three without testing them.
    const PacketClock defaults = DefaultPacketClock();
    if (!mClock.ticks) mClock.ticks = defaults.ticks;
    if (!mClock.micros) mClock.micros = defaults.micros;
    if (!mClock.yield) mClock.yield = defaults.yield;
}

PH::~PH()
{
    ClearReceiveBuffers();
}

// Puts the handler back to the state before the first packet and reads the size and time options
// afresh. The ring is only emptied here. When the packet buffer cannot be allocated the function
// returns early, before positions, ids and counters are reset, so the handler must not be used
// after that error.
uint32_t PH::trans_init()
{
    mOwner.Check("PH::trans_init");
    debugLog(kDebugModule, 0, "trans_init\n");
    const auto& options = tPrf_EngineRuntimeConfigOptions::Instance();
    mMaxBlockSize = options.GetMaxPacketDataSize();
    mMaxPacketSize = options.GetMaxIncomingPacketSize();
    mPacketBufferSize = options.GetPacketReceiveBufferSize();
    mTimeSlice = options.GetPacketPassTimeLimit();
    mDataBlockSize = 8192;
    mNegotiatedDataBlockSize = 8192;
    // A buffer of the right size is kept. A failed allocation records 0 as its size, so the next
    // call tries again.
    if (!mPacketBuffer || mPacketBufferAllocated != mPacketBufferSize) {
        mPacketBuffer.reset(new (std::nothrow) uint8_t[mPacketBufferSize]);
        mPacketBufferAllocated = mPacketBuffer ? mPacketBufferSize : 0;
        if (!mPacketBuffer) return kCM_ERR_NO_MEMORY;
    }
    // Equal positions mean an empty buffer, and UINT32_MAX as wrap position means no wrap is
    // waiting. The two rules belong together: NuGetPackets compares mPendingPacket with both.
    mNextPacket = mPendingPacket = 0;
    mWrapPosition = UINT32_MAX;
    ForgetFrameInPlace();
    // A buffer of 65536 bytes is used up to 65486. The test keeps a size of 50 or less from
    // underflowing to a huge end.
    mPacketBufferEnd = mPacketBufferSize > kPacketBufferMargin ? mPacketBufferSize - kPacketBufferMargin : 0;
    mPacketBufferFull = false;
    mPacketBufferHighWater = 0;
    debugLog_Printf(kDebugModule, 15, "[getpkt    ]: BUFFER: start=%p, length=%u bytes\n",
                    static_cast<void*>(mPacketBuffer.get()), mPacketBufferSize);
    // The ring is set up again once the transport is open; a ring of the
    // same size is kept and emptied then.
    if (mRing) mRing->Reset();
    // NewPacket keeps only the bits set here, so a packet asked for users 1 and 2 (mask 3) goes
    // out with mask 1.
    mUserMask = 1;
    mPacketCounter = 0;
    // A reset connection numbers its packets from 1 again; the last id
    // written must start over with it or the first blocking write would wait
    // for an id that never comes.
    mLastPacketSent = 0;
    // With 0 as the last id, NuGetPackets accepts 1 as the first numbered packet: the distance 0 -
    // 1 + 32000 = 31999 is outside the repeat window, and 1 is the next id.
    mLastReceived = 0;
    mBytesSent = mBytesReceived = 0;
    mCounters = ReceiveCounters{};
    // Packets still queued belong to the old numbering and are dropped. Both write flags must be
    // cleared as well, or WriteTimedOut would go on reporting the old connection's time-out.
    mPendingSend.clear();
    mWriteStalled = false;
    mWriteTimeoutSeen = false;
    return 0;
}

uint32_t PH::SetUpReceiveRing()
{
    mOwner.Check("PH::SetUpReceiveRing");
    const auto& options = tPrf_EngineRuntimeConfigOptions::Instance();
    // The largest packet must hold a full transfer block plus 128 bytes beside it, whatever the
    // option says.
    if (mMaxPacketSize < mMaxBlockSize + 128) mMaxPacketSize = mMaxBlockSize + 128;
    // Worked out in 64 bits so that the next line can see an overflow. A packet size of 8320 and 4
    // packets give (8320 + 124) * 4 = 33776 bytes.
    const uint64_t size = (uint64_t{mMaxPacketSize} + 124) * std::max<uint32_t>(1, options.GetConnectBufferPackets());
    if (size > UINT32_MAX) return kCM_ERR_NO_MEMORY;
    ForgetFrameInPlace();
    if (mRing && mRingSize == size && !mRing->IsDisposed()) {
        mRing->Reset();
        mRingHighWater = 0;
        return 0;
    }
    // The old ring goes before the new block is requested, so both are not held at once. If the
    // request then fails there is no ring, and trans_preidle returns before it reads anything.
    if (mRing) mRing->DisposeCircular();
    mRing.reset();
    void* block = std::malloc(static_cast<size_t>(size));
    if (!block) return kCM_ERR_NO_MEMORY;
    auto ring = std::make_unique<RecvCircularBuffer>();
    if (!ring->SetupCircular(block, static_cast<uint32_t>(size))) {
        // The block is freed here only when the ring did not take it; after a successful setup it
        // belongs to the ring.
        std::free(block);
        return kCM_ERR_NO_MEMORY;
    }
    mRing = std::move(ring);
    mRingSize = static_cast<uint32_t>(size);
    mRingHighWater = 0;
    return 0;
}

// Drops received bytes and undelivered frames together, since positions left behind would point at
// frames of the old connection. The packet buffer itself stays allocated. Until SetUpReceiveRing
// runs again, trans_preidle receives nothing.
void PH::ClearReceiveBuffers()
{
    mOwner.Check("PH::ClearReceiveBuffers");
    if (mRing) mRing->DisposeCircular();
    mRing.reset();
    mNextPacket = mPendingPacket = 0;
    mWrapPosition = UINT32_MAX;
    mPacketBufferFull = false;
    ForgetFrameInPlace();
}

// ---- send side -------------------------------------------------------------

void PH::SetWriteTimeoutTicks(uint32_t ticks)
{
    gWriteTimeoutTicks = ticks;
}

uint32_t PH::WriteTimeoutTicks()
{
    uint32_t ticks = gWriteTimeoutTicks.load();
    if (ticks == 0) {
        // Ticks run at 60 a second, so a time-out of 30 seconds is kept as 1800.
        ticks = ConnectionWriteTimeoutSeconds() * 60;
        gWriteTimeoutTicks = ticks;
    }
    return ticks;
}

Packet PH::NewPacket(uint32_t userMask, uint16_t packetClass, uint16_t type, int32_t size) const
{
    debugLog_Printf(kDebugModule, 8, "[send pkt  ]: size (%d plus packetInfo %d) will be %d\n", size, kPacketInfoSize,
                    size + kPacketInfoSize);
    // An empty result is passed on as it is; SendPacket and SendPacketSpecific answer it with
    // kCM_ERR_NO_MEMORY.
    return NewFrame(userMask & mUserMask, packetClass, type, size, mDataBlockSize);
}

// Takes the packet over and gives it the next id before deciding whether it is written or queued,
// so the order of the queue is the order of the ids. A result of 0 for a non-blocking packet may
// mean that it is only queued; a later write error then shows up in trans_preidle or in a later
// blocking send.
uint32_t PH::SendPacket(Packet packet, bool blocking)
{
    mOwner.Check("PH::SendPacket");
    if (!packet) return kCM_ERR_NO_MEMORY;
    uint8_t* frame = packet.data();
    PacketFields fields;
    ReadPacketFields(frame, fields);
    fields.checksum = 0;
    fields.sender = mConnection.LocalUserNumber();
    fields.stamp = mConnection.ConnectionStamp();
    mPacketCounter = NextPacketId(mPacketCounter);
    fields.userPacketId = fields.packetId = mPacketCounter;
    WritePacketFields(frame, fields);

    // A packet sent now would overtake those in the queue, and comoutb would hold it back anyway,
    // because its id is not the next one.
    if (!blocking && !mPendingSend.empty()) {
        LogPacket("out", "non-blocking queue insert for", frame);
        mPendingSend.push_back(std::move(packet));
        return 0;
    }
    if (blocking && !mPendingSend.empty()) {
        // Older queued packets go first.
        const uint32_t older = ProcessPendingQueuePackets(mPacketCounter, true);
        if (older != 0) return older;
    }
    LogPacket("out", "sending orig. packet", frame);
    const uint32_t result = SendPacketRaw(std::move(packet), blocking);
    // Other callers may have queued packets while this one waited and yielded. They are sent here,
    // but their result is dropped because this packet has already been written.
    if (result == 0 && blocking && !mPendingSend.empty()) (void)ProcessPendingQueuePackets(0, true);
    return result;
}

uint32_t PH::SendPacketRaw(Packet packet, bool blocking)
{
    mOwner.Check("PH::SendPacketRaw");
    // The length has to be read before comoutb, which leaves the head in wire order once it gets
    // to the write.
    const int32_t length = GetPacketLength(packet.data());
    LogPacket("out", "sending packet", packet.data());
    const uint32_t result = comoutb(packet, length, blocking);
    // comoutb gives this answer before it touches the head, so the packet is still in host order
    // and can be sent again from the queue. The caller sees success.
    if (result == kCM_ERR_WRITE_PENDING) {
        LogPacket("out", "queueing first nonblocking packet", packet.data());
        mPendingSend.push_back(std::move(packet));
        return 0;
    }
    // The connection may have gone away during the wait. This answer then replaces whatever
    // comoutb returned, such as the time-out that serCompletePrevious reports when the transport
    // disappears.
    if (!mConnection.Transport()) {
        debugLog(kDebugModule, 2, "\t*** no connection!\n");
        return kCM_ERR_CONNECTION_CLOSED;
    }
    return result;
}

// Sends queued packets from the front, up to and including id `limit`, or all of them when it is
// 0. A blocking call waits for each write; a non-blocking one stops with 0 as soon as the
// transport is busy and leaves the rest in order.
uint32_t PH::ProcessPendingQueuePackets(int16_t limit, bool blocking)
{
    mOwner.Check("PH::ProcessPendingQueuePackets");
    bool firstLook = true;
    bool wrapped = false;
    bool queueWrapSeen = false;
    while (!mPendingSend.empty()) {
        const int16_t id = static_cast<int16_t>(LoadHost16(mPendingSend.front().data() + kPktPacketId));
        LogPacket("out", "popped queued packet", mPendingSend.front().data());
        if (firstLook) {
            // The limit may have wrapped past 32000 while older packets wait.
            wrapped = limit != 0 && id > limit;
            firstLook = false;
        } else if (id == 1) {
            queueWrapSeen = true;
        }
        // Without a wrap, limit 10 and ids 8, 9, 11 stop at 11. With limit 3 and ids 31999, 32000,
        // 1, 2, 4 the first id is above the limit, so `wrapped` lets the high ids pass; id 1 sets
        // queueWrapSeen, and from there the plain comparison stops at 4.
        if (limit != 0 && id > limit && (!wrapped || queueWrapSeen)) break;

        if (!blocking) {
            // Only what the transport can take now; the rest waits for the
            // next step, in order.
            tCPIPtr transport = mConnection.Transport();
            uint32_t status = 0;
            if (transport && !CheckCMComplete(transport, &status)) return 0;
        }
        // Taken off the queue before the write, because a blocking wait yields and another caller
        // must not find the same packet at the front.
        Packet packet = std::move(mPendingSend.front());
        mPendingSend.pop_front();
        LogPacket("out", "sending queued packet", packet.data());
        const int32_t length = GetPacketLength(packet.data());
        const uint32_t result = comoutb(packet, length, blocking);
        if (result == kCM_ERR_WRITE_PENDING) {
            // Back to the front, not the end: its id is still the next one due, and the packets
            // behind it would wait for it.
            mPendingSend.push_front(std::move(packet));
            return 0;
        }
        if (result == 0 && !mConnection.Transport()) return kCM_ERR_CONNECTION_CLOSED;
        if (result != 0) {
            debugLog(kDebugModule, 2, "SendPacketRaw() returned an error\n");
            return result;
        }
    }
    return 0;
}

// Called in each trans_preidle with a transport, so queued packets leave without another send. It
// never waits, which keeps the receive step from being held up by a slow write.
uint32_t PH::DrainPendingQueue(tCPIPtr transport)
{
    if (mPendingSend.empty() || !transport) return 0;
    return ProcessPendingQueuePackets(0, false);
}

// Sends outside the numbering: it takes no id from mPacketCounter, keeps the sender the builder
// set and passes the queue by. The first session packets use it, since user numbers are not
// settled yet; a receiver routes packets with sender 0 without an order check. It always blocks.
uint32_t PH::SendPacketSpecific(Packet packet, uint32_t value)
{
    mOwner.Check("PH::SendPacketSpecific");
    (void)value;
    debugLog(kDebugModule, 0, "SendPacketSpecific\n");
    if (!packet) return kCM_ERR_NO_MEMORY;
    if (mConnection.IsDisconnecting()) {
        debugLog(kDebugModule, 2,
                 "\t*** trnCORE.PH::SendPacketSpecific() - call state >= kCCS_DISCONNECTING, not sending...\n");
        return kCM_ERR_CONNECTION_CLOSED;
    }
    const int32_t length = GetPacketLength(packet.data());
    StoreHost16(packet.data() + kPktChecksum, 0);
    StoreHost32(packet.data() + kPktStamp, mConnection.ConnectionStamp());
    LogPacket("out", "sending specific packet", packet.data());
    return comoutb(packet, length, true);
}

bool PH::ChecksumWanted(tCPIPtr transport) const
{
    // A checksum is computed unless the transport promises intact bytes; the option or the debug
    // level can still ask for one. Without it the field stays 0, which CheckPacketCRC on the other
    // side takes as nothing to compare.
    const bool intact = (static_cast<uint16_t>(CPI_GetToolFlags(transport)) & kToolFlagIntactBytes) != 0;
    return !intact || tPrf_EngineRuntimeConfigOptions::Instance().GetAlwaysChecksumPackets() ||
           debugLog_IsEnabled(9, 6);
}

// Writes one frame. Up to the end of the wait the packet is unchanged and may be queued again;
// from SwapPacketHead on it is in wire order and must not be sent a second time. The length is
// passed in because it can no longer be read with the host-order accessors after the swap.
uint32_t PH::comoutb(Packet& packet, int32_t length, bool blocking)
{
    debugLog(kDebugModule, 0, "comoutb\n");
    tCPIPtr transport = mConnection.Transport();
    if (!transport) {
        debugLog(kDebugModule, 0, "comoutb called with no connection!\n");
        return kCM_ERR_CONNECTION_CLOSED;
    }
    // The sum is made in 64 bits so that a length near INT32_MAX cannot overflow. A length of 44
    // needs a block of at least 52 bytes.
    if (length < kPacketInfoSize || static_cast<uint64_t>(length) + kPacketTrailerSize > packet.size()) {
        // A builder's length that does not match its block: never write
        // bytes that are not the packet's.
        return kCM_ERR_WE_LOST_INFO;
    }
    uint8_t* frame = packet.data();
    const int16_t id = static_cast<int16_t>(LoadHost16(frame + kPktPacketId));
    uint32_t status = 0;
    const uint32_t wait = serCompletePrevious(transport, &status, id, blocking);
    if (wait == kCM_ERR_WRITE_TIMEOUT) {
        debugLog(kDebugModule, 2, "Time out during serCompletePrevious\n");
        mWriteTimeoutSeen = true;
        return wait;
    }
    if (wait == kCM_ERR_WRITE_PENDING) return wait;

    SwapPacketHead(frame, true);
    // The sum covers the wire bytes, so the swap comes first. The checksum field lies before the
    // covered range, so it can be stored afterwards, in big-endian form like the rest of the head.
    const uint16_t checksum = ChecksumWanted(transport) ? ComputeFrameChecksum(frame, length) : 0;
    StoreBig16(frame + kPktChecksum, checksum);

    int32_t bytes = length + kPacketTrailerSize;
    // A transport that is neither open nor opening takes nothing: the packet
    // is lost, and saying so is the writer's answer.
    const bool open = (status & (cpiStatusOpening | cpiStatusOpen)) != 0;
    CPIErr error = 0;
    if (open) {
        debugLog_Printf(kDebugModule, 8, "[send pkt  ]: passing %d bytes to CPI_Write()\n", bytes);
        error = CPI_Write(transport, frame, bytes);
    }
    // The id is used up either way: a later packet never waits for it.
    const int16_t sentId = static_cast<int16_t>(LoadBig16(frame + kPktPacketId));
    // Id 1 is accepted whatever came before, because the numbering restarts there: after 32000 the
    // value becomes 1 and the next packet due is 2. An unnumbered packet (0) leaves the value
    // alone once a numbered one has been sent.
    if (sentId == 1 || sentId >= mLastPacketSent) {
        mLastPacketSent = sentId;
    } else {
        debugLog_Printf(kDebugModule, 8, "[send pkt  ]: WARNING - out of order packet ID [%d]\n", sentId);
    }
    if (!open) {
        debugLog(kDebugModule, 2, "comoutb: the connection is not open, nothing written\n");
        return kCM_ERR_CONNECTION_CLOSED;
    }
    if (error == kCPITimedOut) {
        // The transport itself waited the write time-out for room.
        debugLog(kDebugModule, 2, "Time out in CPI_Write during comoutb\n");
        mWriteTimeoutSeen = true;
        return kCM_ERR_WRITE_TIMEOUT;
    }
    if (error != 0) {
        debugLog(kDebugModule, 2, "Error from CPI_Write during comoutb\n");
        return mConnection.MapTransportError(error);
    }
    mBytesSent += static_cast<uint64_t>(length + kPacketTrailerSize);
    return 0;
}

// Waits for two things at once: the transport must have finished its previous write, and all
// packets numbered before `id` must have been through comoutb. Returns 0 when both hold,
// kCM_ERR_WRITE_PENDING at the first failed look if not blocking, and otherwise
// kCM_ERR_WRITE_TIMEOUT. `status` keeps the state of the last look for the caller.
uint32_t PH::serCompletePrevious(tCPIPtr transport, uint32_t* status, int16_t id, bool blocking)
{
    const uint32_t timeout = WriteTimeoutTicks();
    const uint32_t start = mClock.ticks();
    *status = 0;
    bool done = false;
    uint32_t result = 0;
    while (!done) {
        if (!mConnection.Transport()) {
            debugLog(kDebugModule, 2, "serCompletePrevious - itsCSM->theConnection is NULL\n");
            break;
        }
        done = CheckCMComplete(transport, status);
        // After packet 7, id 9 waits here until another thread has sent 8. Ids 0 and -1 have no
        // turn to wait for.
        if (done && id != 0 && id != -1) {
            const int16_t next = NextPacketId(mLastPacketSent);
            done = id == next;
            if (!done)
                debugLog_Printf(kDebugModule, 8,
                                "[send pkt  ]: waiting for another thread to complete, packet ID = %d, "
                                "nextPacketID = %d\n",
                                id, next);
        }
        if (!done && !blocking) {
            // `done` is set so that the test after the loop does not turn this answer into a
            // time-out.
            result = kCM_ERR_WRITE_PENDING;
            done = true;
            break;
        }
        if (done) break;
        // The time-out counts once from the start of the wait, or from the
        // start of a stall that earlier writes already waited through: a
        // transport that took nothing for that long takes nothing more.
        if (mClock.ticks() - start > timeout || WriteTimedOut()) {
            // Leaving with `done` false is what makes the result a time-out; the exit for a
            // vanished transport works the same way.
            debugLog(kDebugModule, 2, "serCompletePrevious - timed out waiting for prevWriteIsComplete\n");
            break;
        }
        // Idling lets the transport move its pending write along, and the yield lets the thread
        // run whose packet is due first.
        CPI_Idle(transport);
        mClock.yield(1);
    }
    if (!done) return kCM_ERR_WRITE_TIMEOUT;
    return result;
}

// Besides answering whether the last write is finished, it keeps the stall clock: the first look
// that finds a write pending starts it, and a finished write stops it. A failed status call counts
// as complete with state 0, so comoutb reports a closed connection and does not wait for a write
// that cannot end.
bool PH::CheckCMComplete(tCPIPtr transport, uint32_t* status)
{
    mOwner.Check("PH::CheckCMComplete");
    debugLog(kDebugModule, 3, "CheckCMComplete\n");
    *status = 0;
    int32_t available = 0;
    uint32_t state = 0;
    if (CPI_Status(transport, available, state) != 0) return true;
    *status = state;
    const bool complete = (state & cpiStatusWritePending) == 0;
    if (complete) {
        mWriteStalled = false;
    } else if (!mWriteStalled) {
        mWriteStalled = true;
        mWriteStallStart = mClock.ticks();
    }
    return complete;
}

bool PH::WriteTimedOut() const
{
    // mWriteTimeoutSeen stays set until trans_init, so after one time-out a later blocking send
    // that is not ready at its first look gives up at once. The unsigned difference stays right
    // when the tick counter wraps.
    return mWriteTimeoutSeen || (mWriteStalled && mClock.ticks() - mWriteStallStart > WriteTimeoutTicks());
}

// ---- receive step ----------------------------------------------------------

void PH::SetReceiveInactivityTimeoutLength(uint32_t seconds)
{
    debugLog(kDebugModule, 0, "SetReceiveInactivityTimeoutLength\n");
    // This sets only the length, in ticks; the deadline moves at the next
    // ResetReceiveInactivityTimeout. 0 seconds turns the check off.
    mInactivityLength = seconds * 60;
}

void PH::ResetReceiveInactivityTimeout()
{
    debugLog(kDebugModule, 3, "ResetReceiveInactivityTimeout\n");
    mInactivityDeadline = mInactivityLength != 0 ? mClock.ticks() + mInactivityLength : 0;
    // A deadline of exactly 0 would read as "none".
    if (mInactivityLength != 0 && mInactivityDeadline == 0) mInactivityDeadline = 1;
}

// One receive step: send what is queued, then take turns reading frames and delivering them until
// the time slice is over or nothing more comes. A nonzero result ends the step at once with
// hadData still false, even if packets were delivered before it. Exceptions are turned into error
// codes so that none leaves the step.
uint32_t PH::trans_preidle(tCPIPtr transport, bool& hadData)
{
    mOwner.Check("PH::trans_preidle");
    hadData = false;
    try {
        if (transport) {
            int32_t available = 0;
            uint32_t state = 0;
            const CPIErr error = CPI_Status(transport, available, state);
            const bool open = error == 0 && (state & (cpiStatusOpening | cpiStatusOpen)) != 0;
            // A closed transport is reported only when it has no bytes left and the packet buffer
            // is empty, so packets that came before the close are still delivered.
            if ((state & cpiStatusDataAvail) == 0 && PacketBufferEmpty() && !open) {
                debugLog(kDebugModule, 2, "trans_preidle: detected connection dropped\n");
                return kCM_ERR_OTHER_USER_CLOSED;
            }
            // Packets queued while the transport was busy leave as soon as it
            // can take them, not with the next blocking send.
            const uint32_t drained = DrainPendingQueue(transport);
            if (drained != 0) return drained;
        }
        if (!mRing || !mPacketBuffer) return 0;

        mStepStart = mClock.micros();
        uint32_t result = 0;
        bool anyData = false;
        // The connection is asked for again in each round because a delivered packet may have
        // closed it. The slice is measured in microseconds.
        while (mConnection.Transport() && static_cast<double>(mClock.micros() - mStepStart) < mTimeSlice) {
            bool stepData = false;
            result = NuPrepModem(transport, mPacketBufferFull, stepData);
            // No data is not a failure here; frames that arrived earlier may still wait in the
            // packet buffer.
            if (result != 0 && result != kCM_NO_DATA_THIS_TIME) return result;
            anyData = anyData || stepData;
            if (mInactivityDeadline != 0) {
                if (stepData) {
                    // Any bytes push the deadline back, even part of a frame. Otherwise the signed
                    // difference tells whether it has passed, also across a wrap of the tick
                    // counter: deadline 100 and tick 101 give 1, which is too late.
                    ResetReceiveInactivityTimeout();
                } else if (static_cast<int32_t>(mClock.ticks() - mInactivityDeadline) > 0) {
                    return kCM_ERR_RECEIVE_INACTIVITY_TIMEOUT;
                }
            }
            if (transport) CPI_Idle(transport);
            bool delivered = false;
            while (!PacketBufferEmpty()) {
                bool gotOne = false;
                const uint32_t got = NuGetPackets(gotOne);
                if (got != 0) return got;
                if (!gotOne || !mConnection.Transport()) break;
                delivered = true;
                if (static_cast<double>(mClock.micros() - mStepStart) >= mTimeSlice) break;
            }
            // Another round is worth it only if a delivery freed room in the buffer; otherwise the
            // loop would spin until the slice ends.
            if (!delivered) break;
        }
        hadData = anyData;
        return 0;
    } catch (...) {
        return CodeOfCurrentException(kCM_ERR_UNEXPECTED_EXCEPTION);
    }
}

// Returns 0 with a positive count, kCM_NO_DATA_THIS_TIME, or an error. `available` is 0 in every
// case but the first.
uint32_t PH::BytesWaiting(tCPIPtr transport, uint32_t& available)
{
    available = 0;
    int32_t count = 0;
    uint32_t state = 0;
    const CPIErr error = CPI_Status(transport, count, state);
    if (error != 0) {
        debugLog(kDebugModule, 2, "Error from CPI_Status.\n");
        return mConnection.MapTransportError(error);
    }
    // A closed transport that still has data passes this test, so its last bytes can be read
    // before the close is reported.
    if ((state & (cpiStatusOpening | cpiStatusOpen | cpiStatusDataAvail)) == 0) {
        debugLog(kDebugModule, 2, "Lost cpiStatusOpen + cpiStatusOpening + cpiStatusDataAvail\n");
        return kCM_ERR_OTHER_USER_CLOSED;
    }
    if ((state & cpiStatusDataAvail) == 0) {
        debugLog(kDebugModule, 3, "No cpiStatusDataAvail.\n");
        ++mCounters.pollsWithoutData;
        return kCM_NO_DATA_THIS_TIME;
    }
    if (count <= 0) {
        debugLog(kDebugModule, 2, "dataAvailable is not positive, but cpiStatusDataAvail is set!\n");
        return kCM_NO_DATA_THIS_TIME;
    }
    available = static_cast<uint32_t>(count);
    return 0;
}

uint32_t PH::ReadTransport(tCPIPtr transport, uint8_t* into, uint32_t wanted, uint32_t& count)
{
    // `read` goes in as the number of bytes wanted and comes back as the number received.
    int32_t read = static_cast<int32_t>(wanted);
    const CPIErr readError = CPI_Read(transport, into, read);
    if (readError != 0) {
        debugLog(kDebugModule, 2, "Error in CPI_Read during NuPrepModem.\n");
        return mConnection.MapTransportError(readError);
    }
    if (read < 0 || static_cast<uint32_t>(read) > wanted) read = 0;  // a tool never gives more than asked
    count = static_cast<uint32_t>(read);
    mBytesReceived += count;
    return 0;
}

// Reads waiting bytes into the ring, as many as fit in one contiguous piece. What does not fit
// stays in the transport for a later step, so nothing is lost when the ring is full.
uint32_t PH::FillSerialBufferFromNetwork(tCPIPtr transport, uint32_t& count, bool& hadData)
{
    count = 0;
    uint32_t wanted = 0;
    if (const uint32_t waiting = BytesWaiting(transport, wanted); waiting != 0) return waiting;
    uint8_t* space = nullptr;
    uint32_t free = 0;
    {
        CircularBuffer::Guard hold(*mRing);
        free = mRing->GetNextContigFreeSpace(&space);
    }
    if (free < wanted) {
        ++mCounters.shortReads;
        if (tPrf_EngineRuntimeConfigOptions::Instance().GetGrowReceiveBuffer() &&
            mRing->Reallocate(mRingSize + wanted, true)) {
            mRingSize += wanted;
            CircularBuffer::Guard hold(*mRing);
            // The free space must be looked up again, since growing the ring can move its block
            // and leave `space` pointing at the old one.
            free = mRing->GetNextContigFreeSpace(&space);
        }
        if (free < wanted) {
            debugLog(kDebugModule, 2, "There is more data to be read than we can fit, so we will read part.\n");
            wanted = free;
        }
    }
    // A full ring is no error: NuPrepModem goes on to cut frames out of it, which makes room.
    if (wanted == 0) return 0;
    if (const uint32_t error = ReadTransport(transport, space, wanted, count); error != 0) return error;
    hadData = true;
    {
        CircularBuffer::Guard hold(*mRing);
        // Until this call the ring does not count the bytes just read, so a failed read above
        // leaves it as it was.
        mRing->CommitReceived(count);
    }
    return 0;
}

// Gets bytes from the transport by one of two ways and leaves whole frames in the packet buffer.
// An empty ring allows direct reading; as long as the ring holds bytes, new ones must go behind
// them or the stream would get out of order.
uint32_t PH::NuPrepModem(tCPIPtr transport, bool& full, bool& hadData)
{
    hadData = false;
    ++mCounters.prepCalls;
    uint32_t fill = kCM_NO_DATA_THIS_TIME;
    if (transport) {
        CPI_Idle(transport);
        // At a frame's start frames are read straight into the packet
        // buffer; after bytes that were not one, through the ring.
        if (mRing->DataAvailable(true) == 0) fill = ReadFramesInPlace(transport, full, hadData);
        if (fill != 0 && fill != kCM_NO_DATA_THIS_TIME) return fill;
        // Asked again rather than handled as an else, because ReadFramesInPlace may just have
        // moved a false head into the ring.
        if (mRing->DataAvailable(true) != 0) {
            uint32_t count = 0;
            fill = FillSerialBufferFromNetwork(transport, count, hadData);
            if (fill != 0 && fill != kCM_NO_DATA_THIS_TIME) return fill;
        }
    }
    // Frames already in the ring are cut out in every step, also when no new
    // bytes came (they may have waited for room in the packet buffer).
    bool cut = false;
    const uint32_t result = CutFramesFromRing(full, cut);
    if (result != 0) return result;
    // If bytes came in this step, a missing-data or closed answer is held back so that the caller
    // delivers first.
    return hadData ? 0 : fill;
}

// Collects a frame over as many calls as it takes; the progress stays in members between steps.
// First the head grows in mHead, then its size is known and a place is found, then the rest goes
// straight to that place. A 52-byte frame arriving as 20 and 32 bytes is read as 20 and 18 for the
// head and 14 for the rest.
uint32_t PH::ReadFramesInPlace(tCPIPtr transport, bool& full, bool& hadData)
{
    const FrameLimits limits{MaxFrameLength(), mPacketBufferEnd};
    bool storedAny = false;
    uint32_t result = 0;
    for (;;) {
        // A frame that found no room keeps its head and size, so the next step comes back here and
        // tries again without reading anything.
        if (!mFrameOpen && mHeadSize != 0) {
            // The head is known: room for the whole frame, or it waits.
            const FramePlacement place = PlaceFrame(
                PacketBufferLayout{mNextPacket, mPendingPacket, PacketBufferEmpty(), mPacketBufferEnd}, mHeadSize);
            if (place.full) {
                debugLog(kDebugModule, 2, "[pktbuf    ]: packet buffer full, the frame waits in the transport.\n");
                full = true;
                break;
            }
            if (place.restart) {
                mNextPacket = mPendingPacket = 0;
                mWrapPosition = UINT32_MAX;
            }
            mFrameOpen = true;
            mFrameAt = place.at;
            // The wrap is only noted for now. mNextPacket does not move until the frame is
            // complete, so NuGetPackets cannot see a half-filled one.
            mFrameWraps = place.wrap;
            std::memcpy(mPacketBuffer.get() + mFrameAt, mHead, mHeadBytes);
            mFrameFilled = mHeadBytes;
        }
        if (mFrameOpen && mFrameFilled == mHeadSize) {
            result = FinishFrameInPlace();
            if (result != 0) return result;
            storedAny = true;
            continue;
        }
        uint32_t available = 0;
        result = BytesWaiting(transport, available);
        if (result != 0) break;
        uint8_t* into = mFrameOpen ? mPacketBuffer.get() + mFrameAt + mFrameFilled : mHead + mHeadBytes;
        // Never past the frame: the head is read up to its largest form (no
        // frame is shorter), the rest up to the frame's end.
        const uint32_t wanted =
            std::min(available, mFrameOpen ? mHeadSize - mFrameFilled : kPacketInfoSize - mHeadBytes);
        uint32_t count = 0;
        if (const uint32_t error = ReadTransport(transport, into, wanted, count); error != 0) return error;
        if (count == 0) {
            result = kCM_NO_DATA_THIS_TIME;
            break;
        }
        hadData = true;
        if (mFrameOpen) {
            mFrameFilled += count;
            continue;
        }
        mHeadBytes += count;
        // The tag is compared as far as it has come, so a wrong byte is noticed at once: 13 54 00
        // is refused after three bytes.
        const uint32_t tagBytes = std::min<uint32_t>(mHeadBytes, sizeof kPacketTag);
        FrameCheck check = std::memcmp(mHead, kPacketTag, tagBytes) == 0 ? FrameCheck::kIncomplete : FrameCheck::kFalseTag;
        uint32_t size = 0;
        if (check != FrameCheck::kFalseTag) check = CheckFrameLength({mHead, mHeadBytes}, mHeadBytes, limits, size);
        if (check == FrameCheck::kFalseTag) {
            // Not a frame's start: the ring's tag search takes the bytes over.
            MoveHeadToRing();
            break;
        }
        if (check == FrameCheck::kBroken) {
            debugLog_Printf(kDebugModule, 6, "[getpkt    ]: INVALID LENGTH [%08u bytes]\n", size);
            ++mCounters.invalidPackets;
            return LostPacket();
        }
        mHeadSize = size;  // 0 while the head is incomplete
    }
    if (storedAny) ++mCounters.stepsWithData;
    if (full) ++mCounters.bufferFullStops;
    // Frames read in this step are delivered first; the transport's state
    // (no more bytes, closed) shows again at the next look.
    return hadData ? 0 : result;
}

uint32_t PH::FinishFrameInPlace()
{
    uint8_t* frame = mPacketBuffer.get() + mFrameAt;
    const uint32_t size = mHeadSize;
    // The progress is cleared before the check, so a frame with a bad checksum does not stay open.
    // The size is saved first, and ForgetFrameInPlace must leave mFrameAt and mFrameWraps alone
    // because they are still read below.
    ForgetFrameInPlace();
    // The check needs wire order, so it comes before the swap. On failure mNextPacket has not
    // moved and the frame is never delivered.
    if (!CheckPacketCRC(frame, static_cast<int32_t>(size) - kPacketTrailerSize)) return FrameCRCError();
    if (mFrameWraps) {
        StoreHost32(mPacketBuffer.get() + mNextPacket + 8, kWrapMarker);
        mWrapPosition = mNextPacket;
    }
    SwapPacketHead(frame, false);
    mNextPacket = mFrameAt + size;
    // Unwrapped, the fill is the distance between the positions: 500 - 200 = 300. Wrapped at 900
    // with 700 pending and 100 next, it is 900 - 700 + 100 = 300.
    const uint32_t used = mNextPacket >= mPendingPacket || mWrapPosition == UINT32_MAX
                              ? mNextPacket - std::min(mNextPacket, mPendingPacket)
                              : mWrapPosition - mPendingPacket + mNextPacket;
    mPacketBufferHighWater = std::max(mPacketBufferHighWater, used);
    debugLog(kDebugModule, 13, "insert packet buffer\n");
    return 0;
}

void PH::MoveHeadToRing()
{
    CircularBuffer::Guard hold(*mRing);
    uint32_t moved = 0;
    // The free space may be split at the ring's end, so the head can need more than one copy.
    while (moved < mHeadBytes) {
        uint8_t* space = nullptr;
        const uint32_t room = std::min(mRing->GetNextContigFreeSpace(&space), mHeadBytes - moved);
        if (room == 0) break;  // the ring is empty here and far larger than a head
        std::memcpy(space, mHead + moved, room);
        mRing->CommitReceived(room);
        moved += room;
    }
    // With the head empty, direct reading can start afresh once the ring has been drained.
    mHeadBytes = mHeadSize = 0;
}

// Logs the failure and returns the error without asking the peer to disconnect, unlike LostPacket;
// the code travels up through trans_preidle to its caller.
uint32_t PH::FrameCRCError()
{
    char text[256] = {};
    GetModuleString(5, 24, text);
    logger(text, mConnection.ContactId(), 0, 0, 1, 0, 0, kCM_ERR_WE_LOST_INFO, 1);
    return kCM_ERR_WE_LOST_INFO;
}

// Takes whole frames out of the ring until no tag is found, a frame is incomplete or the packet
// buffer is full. In the last two cases the frame stays in the ring and is looked at again in the
// next step.
uint32_t PH::CutFramesFromRing(bool& full, bool& storedAny)
{
    uint32_t avail = mRing->DataAvailable(true);
    mRingHighWater = std::max(mRingHighWater, avail);
    const FrameLimits limits{MaxFrameLength(), mPacketBufferEnd};
    uint64_t watch = mClock.micros();
    for (;;) {
        if (static_cast<double>(mClock.micros() - watch) > mTimeSlice / 2) {
            debugLog(kDebugModule, 6, "[data in   ]: Quit prepmodem early due to time limit\n");
            watch = mClock.micros();
        }
        if (!SeekFrameTag(*mRing, avail)) break;

        uint8_t head[kPacketInfoSize];
        uint32_t got = std::min<uint32_t>(avail, kPacketInfoSize);
        // The head is only peeked at, because the frame must stay whole in the ring if it cannot
        // be taken yet.
        mRing->PeekData(head, got);
        uint32_t size = 0;
        const FrameCheck check = CheckFrameLength({head, got}, avail, limits, size);
        if (check == FrameCheck::kIncomplete) {
            debugLog(kDebugModule, 6, "[data in   ]: Don't have all the data for full packet yet.\n");
            break;
        }
        if (check == FrameCheck::kFalseTag) {
            debugLog(kDebugModule, 6, "[data in   ]: Got packet with bad length\n");
            // Only the tag is dropped, since a real frame may begin anywhere after it. Leaving it
            // in place would find the same tag again without end.
            uint32_t drop = sizeof kPacketTag;
            mRing->DiscardData(drop);
            avail -= drop;
            continue;
        }
        if (check == FrameCheck::kBroken) {
            // Shorter than its own head, or larger than the packet buffer
            // could ever hold: a broken stream.
            debugLog_Printf(kDebugModule, 6, "[getpkt    ]: INVALID LENGTH [%08u bytes]\n", size);
            ++mCounters.invalidPackets;
            return LostPacket();
        }

        // Place the frame in the packet buffer; never split it.
        const FramePlacement place =
            PlaceFrame(PacketBufferLayout{mNextPacket, mPendingPacket, PacketBufferEmpty(), mPacketBufferEnd}, size);
        // The positions go back to the front before anything is stored, and the old wrap position
        // must go with them, or delivery could jump at a place that no longer ends the data.
        if (place.restart) {
            mNextPacket = mPendingPacket = 0;
            mWrapPosition = UINT32_MAX;
        }
        if (place.full) {
            debugLog(kDebugModule, 2, "[pktbuf    ]: packet buffer full, the frame waits in the ring.\n");
            full = true;
            mPacketBufferHighWater = std::max(mPacketBufferHighWater, size + avail);
            break;
        }
        if (place.wrap) {
            StoreHost32(mPacketBuffer.get() + mNextPacket + 8, kWrapMarker);
            mWrapPosition = mNextPacket;
        }
        uint8_t* frame = mPacketBuffer.get() + place.at;
        uint32_t copied = size;
        mRing->ReadData(frame, copied, true);
        avail -= size;
        storedAny = true;
        // The frame has already left the ring, so a bad one is gone for good; mNextPacket stays
        // put and the bytes in the packet buffer do not count.
        if (!CheckPacketCRC(frame, static_cast<int32_t>(size) - kPacketTrailerSize)) return FrameCRCError();
        SwapPacketHead(frame, false);
        mNextPacket = place.at + size;
        mPacketBufferHighWater = std::max(mPacketBufferHighWater, size + avail);
        debugLog(kDebugModule, 13, "insert packet buffer\n");
    }
    if (storedAny) ++mCounters.stepsWithData;
    if (full) {
        ++mCounters.bufferFullStops;
        debugLog(kDebugModule, 13, "[pktbuf    ]: stopped because packet buffer is full.\n");
    }
    return 0;
}

// A checksum of 0, in the packet or worked out here, means there is nothing to compare, and the
// frame is accepted. Both values refer to the wire bytes, so the head must not be swapped yet.
bool PH::CheckPacketCRC(const uint8_t* wireFrame, int32_t length)
{
    const uint16_t inPacket = LoadBig16(wireFrame + kPktChecksum);
    if (inPacket == 0) {
        debugLog(kDebugModule, 6, "No checksum on incoming packet, not calculating.\n");
        return true;
    }
    const uint16_t local = ComputeFrameChecksum(wireFrame, length);
    if (local == 0) {
        debugLog(kDebugModule, 6, "Checksum isn't being calculated.\n");
        return true;
    }
    if (local != inPacket) {
        debugLog(kDebugModule, 6, "CRC error in modem\n");
        debugLog_Printf(kDebugModule, 9, "Packet CRC error [local: %04X, pkt: %04X]\n", local, inPacket);
        return false;
    }
    return true;
}

// ---- delivery and routing --------------------------------------------------

uint32_t PH::LostPacket()
{
    // The common answer to a stream that cannot be continued. The result is never 0: either the
    // request's own error or kCM_ERR_WE_LOST_INFO, so a caller that returns it also ends the
    // receive step.
    const uint32_t request = mConnection.SendRequestDisconnectWithError(kCM_ERR_WE_LOST_INFO);
    mConnection.KillDisconnectionAcknowledgementTimer();
    return request != 0 ? request : kCM_ERR_WE_LOST_INFO;
}

// Delivers the packet at mPendingPacket, if there is one. gotOne tells trans_preidle whether to
// call again; it can be true along with an error, because a rejected packet may have been consumed
// first.
uint32_t PH::NuGetPackets(bool& gotOne)
{
    gotOne = false;
    ++mCounters.getPacketsCalls;
    debugLog(kDebugModule, 0, "NuGetPackets\n");
    if (mNextPacket == mPendingPacket) {
        ++mCounters.emptyBufferCalls;
        mPacketBufferFull = false;
        return 0;
    }
    // Needed when the buffer ran empty while a wrapped frame was still being read: the pending
    // position then stood exactly where the wrap was recorded later, and the frame is at the
    // front.
    if (mPendingPacket == mWrapPosition) {
        mPendingPacket = 0;
        mWrapPosition = UINT32_MAX;
    }
    try {
        uint8_t* frame = mPacketBuffer.get() + mPendingPacket;
        LogPacket("in ", "received packet", frame);
        // Kept in 64 bits because the length field may be negative or close to INT32_MAX, and
        // adding the trailer must not overflow before the range test.
        const int64_t size = int64_t{GetPacketLength(frame)} + kPacketTrailerSize;
        if (size < kPacketInfoSize || size > int64_t{MaxFrameLength()} + kPacketTrailerSize) {
            debugLog_Printf(kDebugModule, 6, "[getpkt    ]: INVALID LENGTH [%08lld bytes]\n",
                            static_cast<long long>(size));
            ++mCounters.invalidPackets;
            return LostPacket();
        }
        // NewFrame rounds the payload up to even and the head and trailer are even too, so an odd
        // size shows a damaged length.
        if (size % 2 != 0) {
            debugLog_Printf(kDebugModule, 6, "[getpkt    ]: LENGTH IS ODD [%08lld bytes]\n",
                            static_cast<long long>(size));
            ++mCounters.invalidPackets;
            return LostPacket();
        }
        uint32_t after = mPendingPacket + static_cast<uint32_t>(size);
        // With the wrap at 900, a 52-byte frame at 848 ends there and the next one is read from 0.
        // If `after` equals mNextPacket the buffer is simply empty and the position stays.
        if (after != mNextPacket && after == mWrapPosition) {
            debugLog(kDebugModule, 6, "NuGetPackets - wrapped to start packet buffer.\n");
            after = 0;
            mWrapPosition = UINT32_MAX;
        }
        // Run before NuRouter, so a receive step started from within a handler does not deliver
        // the same packet twice. From then on the space counts as free, and `view` is good only
        // until new frames are stored.
        auto consume = [&] {
            mPendingPacket = after;
            gotOne = true;
            mPacketBufferFull = false;
            ++mCounters.packetsDelivered;
        };
        const std::span<uint8_t> view(frame, static_cast<size_t>(size));
        const uint16_t user = LoadHost16(frame + kPktSender) & 0x3F;
        const uint16_t packetClass = GetPacketClass(frame);
        uint32_t routed = 0;
        if (user > 2) {
            ++mCounters.invalidPackets;
            consume();
            return LostPacket();
        }
        // Packets from before the user numbers are settled carry sender 0 and no id to check, so
        // they are routed without touching mLastReceived.
        if (user == 0) {
            debugLog(kDebugModule, 6, "Received non-specific packet.\n");
            ++mCounters.packetsWithoutUser;
            consume();
            if (packetClass != kClassBadPacket) routed = NuRouter(view);
        } else if (packetClass == kClassAbortPacket) {
            debugLog(kDebugModule, 6, "Received abort packet.\n");
            ++mCounters.abortPackets;
            consume();
            routed = NuRouter(view);
        } else {
            const int16_t id = static_cast<int16_t>(LoadHost16(frame + kPktUserPacketId));
            int32_t behind = int32_t{mLastReceived} - id;
            if (behind < 0) behind += kMaxPacketId;  // ids wrap from 32000 to 1
            // With 5 received last, id 3 is 2 behind and a repeat; with 2 last, id 31999 is -31997
            // + 32000 = 3 behind and a repeat too. Id 6 after 5 gives 31999 and goes on to the
            // next test.
            if (behind >= 0 && behind <= kRecentWindow) {
                debugLog(kDebugModule, 6, "Received a packet we already received.\n");
                ++mCounters.duplicates;
                consume();
                return LostPacket();
            }
            // A gap, such as 8 after 5, is fatal because the packets between will not be sent
            // again.
            if (id != NextPacketId(mLastReceived)) {
                ++mCounters.outOfOrder;
                consume();
                return LostPacket();
            }
            debugLog(kDebugModule, 6, "Received a packet in order.\n");
            // Moved forward before routing, so a delivery nested in the handler expects the
            // following id.
            mLastReceived = id;
            ++mCounters.packetsRouted;
            consume();
            routed = NuRouter(view);
        }
        if (routed != 0) debugLog(kDebugModule, 2, "NuRouter( thePacket ) returned an error\n");
        return routed;
    } catch (...) {
        return CodeOfCurrentException(kCM_ERR_UNEXPECTED_EXCEPTION);
    }
}

// Hands a packet to the code for its class. Results of file-transfer packets are dropped, so a
// failing transfer does not stop the receive step, while those of session, abort and request
// packets go up to trans_preidle. Other formats and unknown classes are skipped without an error.
uint32_t PH::NuRouter(std::span<uint8_t> frame)
{
    debugLog(kDebugModule, 0, "NuRouter\n");
    const uint8_t* head = frame.data();
    if ((LoadHost16(head + kPktFormat) & 0x3) != 1) return 0;
    switch (GetPacketClass(head)) {
        case kClassFileTransfer:
            (void)mConnection.RouteTransferPacket(frame, GetPacketType(head), LoadHost16(head + kPktSender) & 0x3F,
                                                  GetPacketVersion(head));
            return 0;
        case kClassSession:
            return Session_Router(frame);
        case kClassPolling:
            debugLog(kDebugModule, 6, "Received polling packet.\n");
            return 0;
        case kClassAbortPacket:
            return DoAbortPacketIn(frame);
        case kClassRequestPacket:
            return DoRequestPacketIn(frame);
        case kClassNullPacket:
            debugLog(kDebugModule, 6, "Received a Null packet.\n");
            return 0;
        default:
            debugLog(kDebugModule, 6, "Received a packet that we could not route.\n");
            return 0;
    }
}

// Only the connect, user info, disconnect and AuthBlock types can end the receive step with their
// result; for the others it is dropped. Unknown types are ignored.
uint32_t PH::Session_Router(std::span<uint8_t> frame)
{
    debugLog(kDebugModule, 0, "Session_Router\n");
    const uint16_t type = GetPacketType(frame.data());
    switch (type) {
        case kPS_ModemConnect:
            return DoModemConnectIn(frame);
        case kPS_PTPConnectAck:
            return DoPTPConnectAckIn();
        case kPS_UserInfo:
            return DoUserInfoIn(frame);
        case kPS_ReqDisconnect:
        case kPS_ReqDisconnectAck:
        case kPS_AuthBlock:
            return mConnection.RouteSessionPacket(frame, type);
        case kPS_AuthACK:
        case kPS_ReqReauthenticate:
        case kPS_XchgConfig:
        case kPS_XchgConfigAck:
        case kPS_TransferMetadata:
        case kPS_TransferMetadataAck:
            (void)mConnection.RouteSessionPacket(frame, type);
            return 0;
        default:
            return 0;
    }
}

uint32_t PH::DoAbortPacketIn(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "DoAbortPacketIn\n");
    PacketRecoveryPayload payload;
    if (!ReadAbortPacket(frame, payload)) return LostPacket();
    // Counts how far the given-up id lies in front of the last one received. After 5, id 6 is 1
    // ahead and lost; id 5 itself gives 0 + 32000, outside the window, so it has arrived and the
    // notice is ignored. After 31999, id 2 gives 3.
    int32_t ahead = int32_t{payload.packetId} - mLastReceived;
    if (ahead <= 0) ahead += kMaxPacketId;
    // The peer gave up a packet this side has not received yet.
    if (ahead >= 1 && ahead <= kRecentWindow) return LostPacket();
    return 0;
}

// The peer's request is answered with an abort packet naming the same id; on the other side
// DoAbortPacketIn then decides whether the loss matters.
uint32_t PH::DoRequestPacketIn(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "DoRequestPacketIn\n");
    PacketRecoveryPayload payload;
    if (!ReadRequestPacket(frame, payload)) return LostPacket();
    // Packets are not kept once written: the asked-for packet is gone.
    return AbortPacketRequest(payload.user, payload.packetId);
}

uint32_t PH::AbortPacketRequest(uint16_t user, int16_t packetId)
{
    mOwner.Check("PH::AbortPacketRequest");
    debugLog(kDebugModule, 0, "AbortPacketRequest\n");
    debugLog(kDebugModule, 0,
             "trnR.PH::AbortPacketRequest() packet is permanently missing, receiver sending nonblocking packet\n");
    // User 2 becomes mask 2; a number outside 1 to 32 gives 0, since shifting by it would be
    // undefined. The packet is sent non-blocking because this runs inside the receive step, which
    // must not wait for a write.
    return SendPacket(BuildAbortPacket(PacketRecoveryPayload{mConnection.LocalUserNumber(), packetId},
                                       Options(user >= 1 && user <= 32 ? 1u << (user - 1) : 0u)),
                      false);
}

// Returns false for a packet to be thrown away while a transfer is being aborted. Those are the
// file-transfer types that carry new files, blocks or job data; the others, such as pg_psdSendDone
// (59), and all other classes still pass. The size is tested first because the accessors read the
// whole head.
bool PH::ProcessPacketDuringAbort(std::span<const uint8_t> frame) const
{
    if (frame.size() < static_cast<size_t>(kPacketInfoSize)) return false;
    if (GetPacketClass(frame.data()) != kClassFileTransfer) return true;
    switch (GetPacketType(frame.data())) {
        case 57:
        case 58:
        case 60:
        case 75:
        case 76:
        case 77:
        case 78:
            debugLog_Printf(kDebugModule, 15, "[data in   ]: discarding packet %08d [%s] during abort, len=%d bytes\n",
                            static_cast<int16_t>(LoadHost16(frame.data() + kPktPacketId)), GetPacketName(frame.data()),
                            GetPacketLength(frame.data()));
            return false;
        default:
            return true;
    }
}

void PH::DataIsAvailableCallback() const
{
    // Only logs; the bytes are read in the next trans_preidle.
    debugLog(kDebugModule, 15, "[data in   ]: Net in thread kicked us.\n");
}

// ---- the first session packets ---------------------------------------------

uint32_t PH::p2p_SendInitiatePacket()
{
    mOwner.Check("PH::p2p_SendInitiatePacket");
    debugLog(kDebugModule, 0, "p2p_SendInitiatePacket\n");
    // Opens the exchange: the peer answers this packet with a PTPConnectAck in its
    // DoModemConnectIn, which releases the waiting side here in DoPTPConnectAckIn.
    const LocalIdentity local = vers_LocalIdentity();
    ModemConnectPayload payload{local.connectionKind, local.productName,    static_cast<uint16_t>(local.product),
                                local.version,        local.minimumVersion, kOfferedDataBlockSize};
    return SendPacketSpecific(BuildModemConnect(payload, Options()), 0);
}

// Handles the peer's opening packet: settle the block size, acknowledge, then check versions and
// give out user numbers. A repeated packet is acknowledged again but goes no further than that, so
// it cannot change versions or numbers.
uint32_t PH::DoModemConnectIn(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "DoModemConnectIn\n");
    ModemConnectPayload payload;
    if (!ReadModemConnect(frame, payload)) return LostPacket();
    const uint32_t stamp = LoadHost32(frame.data() + kPktStamp);

    uint32_t offered = GetPacketVersion(frame.data()) < 54 ? 512u : payload.offeredBlockSize;
    // Sizes below the classic 512 cannot carry the session packets.
    offered = std::max<uint32_t>(offered, 512);
    // The smaller of both offers wins, and never less than 512: an offer of 300 counts as 512, and
    // so does any offer from a peer below version 54.
    mNegotiatedDataBlockSize = static_cast<int32_t>(std::min<uint32_t>(kOfferedDataBlockSize, offered));
    debugLog_Printf(kDebugModule, 7, "Max. data block size is negotiated to %d bytes\n", mNegotiatedDataBlockSize);

    const uint32_t ack = SendPTPConnectAck(stamp);
    if (ack != 0) return ack;
    if (mConnection.ModemConnectSeen()) {
        debugLog(kDebugModule, 6, "Received extraneous ModemConnect packet.\n");
        return 0;
    }
    mConnection.SetModemConnectSeen();

    VersionRecord& versions = mConnection.Versions();
    int16_t version = payload.version;
    int16_t minimum = payload.minimumVersion;
    // A peer of this kind gets the local identity sent back, and its own version fields are not
    // used: the check below runs with the local user's versions instead.
    if (payload.connectionKind == kConnectionKindAsksForUsers) {
        const uint32_t users = SendModemUsersPacket();
        if (users != 0) return users;
        version = vers_UserVersion(versions, kLocalUser);
        minimum = versions.userMinVersion[kLocalUser];
    }
    if (!vers_CheckCompatibility(versions, kLocalUser, payload.connectionKind, version, minimum))
        return mConnection.SendRequestDisconnectWithError(kCM_ERR_INCOMPATIBLE_PROTOCOL);

    unsigned char name[33] = {};
    // The name is stored with its length in front and cut at 32 characters, which fills the 33
    // bytes completely. Readers must go by the length byte, as a full name has no terminating
    // zero.
    name[0] = static_cast<unsigned char>(std::min<size_t>(payload.productName.size(), 32));
    std::memcpy(name + 1, payload.productName.data(), name[0]);
    vers_SetUserInfo(versions, kRemoteUser, version, minimum, static_cast<int16_t>(payload.product), name);
    // The side that placed the call is user 1. Each end works this out by itself, so no numbers
    // have to be exchanged.
    if (mConnection.PlacedCall()) {
        mConnection.SetUserNumbers(1, 2);
        debugLog(kDebugModule, 7, "Local user number is 1.\n Remote user number is 2.\n");
    } else {
        mConnection.SetUserNumbers(2, 1);
        debugLog(kDebugModule, 7, "Local user number is 2.\n Remote user number is 1.\n");
    }
    return 0;
}

uint32_t PH::SendPTPConnectAck(uint32_t stamp)
{
    debugLog(kDebugModule, 0, "SendPTPConnectAck\n");
    return SendPacketSpecific(BuildEmptySessionPacket(kPS_PTPConnectAck, Options()), stamp);
}

uint32_t PH::SendModemUsersPacket()
{
    mOwner.Check("PH::SendModemUsersPacket");
    debugLog(kDebugModule, 0, "SendModemUsersPacket\n");
    const LocalIdentity local = vers_LocalIdentity();
    ModemUsersPayload payload{local.connectionKind, static_cast<uint16_t>(local.product), local.version,
                              local.minimumVersion, local.productName};
    return SendPacketSpecific(BuildModemUsers(payload, Options()), 0);
}

uint32_t PH::DoPTPConnectAckIn()
{
    debugLog(kDebugModule, 0, "DoPTPConnectAckIn\n");
    if (mConnection.PTPConnectAckSeen()) {
        debugLog(kDebugModule, 6, "Received extraneous PTPConnectAck\n");
        return 0;
    }
    mConnection.SetPTPConnectAckSeen();
    // Only the first acknowledgement ends the wait; a later one must not release a wait that has
    // begun for something else.
    mConnection.ClearWaiting();
    return 0;
}

uint32_t PH::SendUserInfo()
{
    mOwner.Check("PH::SendUserInfo");
    debugLog(kDebugModule, 0, "SendUserInfo\n");
    VersionRecord& versions = mConnection.Versions();
    // The peer's version is stored by DoModemConnectIn, so this packet belongs after it. Peers
    // from version 54 on are told the real block size, older ones a fixed legacy value.
    const int16_t peer = vers_UserVersion(versions, kRemoteUser);
    const UserInfoPayload payload{vers_UserEnvirons(versions, kLocalUser),
                                  peer >= 54 ? mMaxBlockSize : uint32_t{kUserInfoLegacyBlockSize}};
    return SendPacket(BuildUserInfo(payload, peer, Options()), true);
}

uint32_t PH::DoUserInfoIn(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "DoUserInfoIn\n");
    const uint32_t before = mMaxBlockSize;
    UserInfoPayload payload;
    if (!ReadUserInfo(frame, payload)) return LostPacket();
    vers_SetUserEnvirons(mConnection.Versions(), kRemoteUser, payload.environs);
    // A block of less than 512 bytes cannot move a file.
    if (payload.maxBlockSize < 512) return kCM_ERR_BAD_BLOCK_SIZE_NEGOTIATED;
    // The size only ever goes down: 32768 here and 8192 from the peer give 8192, while a larger
    // offer changes nothing. When both sides do this they end at the same value.
    if (payload.maxBlockSize < mMaxBlockSize) mMaxBlockSize = payload.maxBlockSize;
    if (mMaxBlockSize > before) return kCM_ERR_BAD_BLOCK_SIZE_NEGOTIATED;
    debugLog_Printf(kDebugModule, 7, "Transfer block size is negotiated to %u bytes\n", mMaxBlockSize);
    mConnection.ClearWaiting();
    return 0;
}
