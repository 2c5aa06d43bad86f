// The packet handler PH: one per connection. It builds and numbers packets,
// writes them one at a time through the connection tool handle, keeps the
// packets that could not be written without blocking, and on the receive side
// reassembles frames from the byte stream, checks them, keeps them in order
// and routes them by class and type. At a frame's start the frame is read
// straight into its place in the packet buffer; after bytes that are not a
// frame's start, bytes go through the receive ring and its tag search.
//
// Divisions of packet_handler.cpp: construction and reset; the send side
// (NewPacket, SendPacket, the pending queue, comoutb and the wait for the
// previous write); the receive step (trans_preidle, the ring, the tag search,
// the packet buffer); delivery and routing (NuGetPackets, NuRouter,
// Session_Router, packet recovery); the first session packets (ModemConnect,
// PTPConnectAck, ModemUsers, UserInfo).
//
// Ownership: a Packet given to SendPacket, SendPacketRaw or
// SendPacketSpecific belongs to the handler in every case; queued packets are
// owned by the queue and dropped with the handler. Received frames live in
// the handler's packet buffer and are handed to the routers in place (head in
// host order); a router must not keep the span beyond its call.
//
// Threads: a handler belongs to the thread that made it (a connection's own
// cooperative thread): only that thread enters it, and debug builds check it
// at each entry, naming both threads when another one enters. Other threads
// (the transfer unit's workers) hand their packets to the connection's
// thread instead. No lock of its own. While it waits for the previous write
// it yields through its clock.
//
// Every length read from the wire is checked before it sizes a copy: a frame
// whose length cannot be right, a packet out of order, a payload too short for
// its layout all end the connection with kCM_ERR_WE_LOST_INFO (a lost packet),
// never a crash.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>

#include "cpi/cpi.h"
#include "runtime/circular_buffer.h"
#include "runtime/owning_thread.h"
#include "session/packet_frame.h"
#include "session/protocol_versions.h"
#include "session/session_packets.h"

// What the handler needs of the connection that owns it (the connection
// state machine implements it). None of these may call back into the handler's
// receive step.
class PacketConnection {
public:
    virtual ~PacketConnection() = default;

    // The transport handle; null once the connection is closed.
    virtual tCPIPtr Transport() const = 0;
    // This side's user number in the packet head (1 or 2; 0 before known).
    virtual uint16_t LocalUserNumber() const = 0;
    virtual void SetUserNumbers(uint16_t local, uint16_t remote) = 0;
    // The connection's stamp (a non-zero 16-bit value).
    virtual uint32_t ConnectionStamp() const = 0;
    // True once the call-control state is disconnecting or later.
    virtual bool IsDisconnecting() const = 0;
    // True when this side placed the call.
    virtual bool PlacedCall() const = 0;
    virtual VersionRecord& Versions() = 0;
    // The contact the connection talks to (for the event log).
    virtual uint32_t ContactId() const = 0;

    // Flags of the first packets.
    virtual bool ModemConnectSeen() const = 0;
    virtual void SetModemConnectSeen() = 0;
    virtual bool PTPConnectAckSeen() const = 0;
    virtual void SetPTPConnectAckSeen() = 0;
    virtual void ClearWaiting() = 0;

    // Asks the peer to disconnect with `code`; answers the send's result.
    virtual uint32_t SendRequestDisconnectWithError(uint32_t code) = 0;
    virtual void KillDisconnectionAcknowledgementTimer() = 0;
    // A connection tool error turned into an engine error code.
    virtual uint32_t MapTransportError(int16_t toolError) = 0;

    // File-transfer packets (class 1); the result is not passed on.
    virtual uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t senderUser,
                                         uint16_t formatVersion)
    {
        (void)frame, (void)type, (void)senderUser, (void)formatVersion;
        return 0;
    }
    // Session packets that other layers handle (disconnect, authentication,
    // configuration and metadata packets).
    virtual uint32_t RouteSessionPacket(std::span<const uint8_t> frame, uint16_t type)
    {
        (void)frame, (void)type;
        return 0;
    }
};

// Time and waiting, replaceable by tests. Defaults: TickCount60,
// MicrosecondCounter, and a yield of the cooperative baton (a plain sleep on a
// thread outside the cooperative layer).
struct PacketClock {
    std::function<uint32_t()> ticks;
    std::function<uint64_t()> micros;
    std::function<void(uint32_t milliseconds)> yield;
};
PacketClock DefaultPacketClock();

// Statistics of the receive side.
struct ReceiveCounters {
    uint64_t prepCalls = 0;
    uint64_t pollsWithoutData = 0;
    uint64_t shortReads = 0;
    uint64_t stepsWithData = 0;
    uint64_t bufferFullStops = 0;
    uint64_t packetsDelivered = 0;
    uint64_t getPacketsCalls = 0;
    uint64_t emptyBufferCalls = 0;
    uint64_t invalidPackets = 0;
    uint64_t packetsWithoutUser = 0;
    uint64_t abortPackets = 0;
    uint64_t duplicates = 0;
    uint64_t outOfOrder = 0;
    uint64_t packetsRouted = 0;
};

class PH {
public:
    explicit PH(PacketConnection& connection, PacketClock clock = DefaultPacketClock());
    ~PH();
    PH(const PH&) = delete;
    PH& operator=(const PH&) = delete;

    // ---- reset and buffers
    // Resets the handler for a connection attempt: sizes from the engine
    // options, data block size 8192, an empty packet buffer (allocated on the
    // first reset or when its size changed; kCM_ERR_NO_MEMORY when it cannot
    // be had), an empty ring, counters and packet ids 0.
    [[nodiscard]] uint32_t trans_init();
    // The buffer set-up once the transport is open: an empty receive ring of
    // (max packet size + 124) x ring multiplier bytes (the one there is kept
    // when it has that size). kCM_ERR_NO_MEMORY on failure.
    [[nodiscard]] uint32_t SetUpReceiveRing();
    // Empties the ring and the packet buffer (the connection's close).
    void ClearReceiveBuffers();

    // ---- send side
    // A new frame (FrameOptions of this handler); empty when memory is out.
    Packet NewPacket(uint32_t userMask, uint16_t packetClass, uint16_t type, int32_t size) const;
    FrameOptions Options(uint32_t userMask = 0xFFFFFFFF) const
    {
        return FrameOptions{userMask & mUserMask, mDataBlockSize};
    }
    // Numbers the packet and writes it, or queues it when not blocking and a
    // write is pending. 0 or an error code (kCM_ERR_CONNECTION_CLOSED when the
    // transport is neither open nor opening); the packet is consumed.
    [[nodiscard]] uint32_t SendPacket(Packet packet, bool blocking);
    // Writes one numbered packet; queues it when the write would block.
    [[nodiscard]] uint32_t SendPacketRaw(Packet packet, bool blocking);
    // Writes queued packets in order up to `limit` (0: all). Not blocking, it
    // stops at the first packet the transport cannot take yet (0).
    [[nodiscard]] uint32_t ProcessPendingQueuePackets(int16_t limit, bool blocking = true);
    // Writes an unnumbered packet at once, blocking (ModemConnect,
    // ModemUsers, PTPConnectAck). `value` is kept for the callers' sake.
    [[nodiscard]] uint32_t SendPacketSpecific(Packet packet, uint32_t value);
    // True when the transport has no write pending. The caller has a write
    // due: a transport that cannot take it has stalled since this answer
    // first said so (WriteTimedOut); one that can has not.
    bool CheckCMComplete(tCPIPtr transport, uint32_t* status);
    size_t PendingCount() const { return mPendingSend.size(); }
    // True when writes that were due have found the transport unable to take
    // them for longer than the write time-out, without a break, or a write
    // already ended with kCM_ERR_WRITE_TIMEOUT: the peer no longer reads.
    // Blocking writes then fail at once with kCM_ERR_WRITE_TIMEOUT, and the
    // connection ends with it.
    bool WriteTimedOut() const;

    // The write time-out in ticks (process-wide; 0 gives the standard 60 s,
    // or what cpi/connection_limits.h says).
    static void SetWriteTimeoutTicks(uint32_t ticks);
    static uint32_t WriteTimeoutTicks();

    // ---- receive side
    // One receive step: moves the transport's bytes into the ring, cuts out
    // frames, delivers and routes them within the time slice. `hadData`
    // tells whether bytes arrived. Also writes queued packets when the
    // transport can take them.
    [[nodiscard]] uint32_t trans_preidle(tCPIPtr transport, bool& hadData);
    void SetReceiveInactivityTimeoutLength(uint32_t seconds);
    void ResetReceiveInactivityTimeout();

    // Whether a packet is still processed while a packet abort is under way:
    // false for the file-transfer packets that carry file data (NewFile,
    // NewBlock, OpenResFork, SendOutputConfig, SendJobTicket, NewBlock35,
    // MetaData), true for every other. No receive path calls it yet.
    bool ProcessPacketDuringAbort(std::span<const uint8_t> frame) const;
    // The transport's receive thread has data: only logged; the next
    // receive step reads it.
    void DataIsAvailableCallback() const;

    // ---- the first session packets
    [[nodiscard]] uint32_t p2p_SendInitiatePacket();
    [[nodiscard]] uint32_t SendUserInfo();
    [[nodiscard]] uint32_t SendModemUsersPacket();
    // Sends an abort packet for a permanently missing packet.
    [[nodiscard]] uint32_t AbortPacketRequest(uint16_t user, int16_t packetId);

    // ---- state
    int32_t DataBlockSize() const { return mDataBlockSize; }
    void SetDataBlockSize(int32_t size) { mDataBlockSize = size; }
    int32_t NegotiatedDataBlockSize() const { return mNegotiatedDataBlockSize; }
    uint32_t MaxBlockSize() const { return mMaxBlockSize; }
    void SetMaxBlockSize(uint32_t size) { mMaxBlockSize = size; }
    int16_t LastPacketSent() const { return mLastPacketSent; }
    int16_t LastReceived() const { return mLastReceived; }
    int16_t PacketCounter() const { return mPacketCounter; }
    // Bytes the transport took (a packet that was not written is not counted).
    uint64_t BytesSent() const { return mBytesSent; }
    uint64_t BytesReceived() const { return mBytesReceived; }
    const ReceiveCounters& Counters() const { return mCounters; }
    // Sizes and high-water marks of the receive ring and the packet buffer
    // (the close's statistics).
    uint32_t RingSize() const { return mRingSize; }
    uint32_t RingHighWater() const { return mRingHighWater; }
    uint32_t PacketBufferSize() const { return mPacketBufferSize; }
    uint32_t PacketBufferHighWater() const { return mPacketBufferHighWater; }

private:
    // Send side.
    uint32_t comoutb(Packet& packet, int32_t length, bool blocking);
    uint32_t serCompletePrevious(tCPIPtr transport, uint32_t* status, int16_t id, bool blocking);
    bool ChecksumWanted(tCPIPtr transport) const;
    uint32_t DrainPendingQueue(tCPIPtr transport);

    // Receive side.
    uint32_t NuPrepModem(tCPIPtr transport, bool& full, bool& hadData);
    // 0 with the count of bytes the transport holds, kCM_NO_DATA_THIS_TIME
    // when none, or the error of a closed or failed transport.
    uint32_t BytesWaiting(tCPIPtr transport, uint32_t& available);
    // Reads up to `wanted` bytes into `into`; `count` says how many came.
    uint32_t ReadTransport(tCPIPtr transport, uint8_t* into, uint32_t wanted, uint32_t& count);
    // The ring's way: the transport's bytes go to the ring, frames are cut
    // from there (after bytes that were not a frame's start).
    uint32_t FillSerialBufferFromNetwork(tCPIPtr transport, uint32_t& count, bool& hadData);
    uint32_t CutFramesFromRing(bool& full, bool& hadData);
    // The way while the ring is empty (the stream stands at a frame's
    // start): each frame's head is read on its own, checked and placed as
    // the cutter places frames, and the rest of the frame is read straight
    // into its place in the packet buffer. Bytes that do not start a frame
    // go to the ring. Stops when the transport has no more bytes or the
    // packet buffer no room.
    uint32_t ReadFramesInPlace(tCPIPtr transport, bool& full, bool& hadData);
    // The frame read in place is whole: CRC check, head to host order, stored.
    uint32_t FinishFrameInPlace();
    void MoveHeadToRing();
    void ForgetFrameInPlace()
    {
        mFrameOpen = false;
        mHeadBytes = mHeadSize = mFrameFilled = 0;
    }
    // Logs a frame whose CRC is wrong; answers the error that ends the step.
    uint32_t FrameCRCError();
    bool CheckPacketCRC(const uint8_t* wireFrame, int32_t length);
    uint32_t NuGetPackets(bool& gotOne);
    uint32_t NuRouter(std::span<uint8_t> frame);
    uint32_t Session_Router(std::span<uint8_t> frame);
    uint32_t DoAbortPacketIn(std::span<const uint8_t> frame);
    uint32_t DoRequestPacketIn(std::span<const uint8_t> frame);
    // The lost-packet outcome: asks the peer to disconnect, stops the
    // acknowledgement timer, answers the error to fail the step with.
    uint32_t LostPacket();
    uint32_t MaxFrameLength() const { return 2 * mMaxPacketSize + 152; }
    bool PacketBufferEmpty() const { return mNextPacket == mPendingPacket && !mPacketBufferFull; }

    // First session packets.
    uint32_t DoModemConnectIn(std::span<const uint8_t> frame);
    uint32_t SendPTPConnectAck(uint32_t stamp);
    uint32_t DoPTPConnectAckIn();
    uint32_t DoUserInfoIn(std::span<const uint8_t> frame);

    PacketConnection& mConnection;
    PacketClock mClock;
    OwningThread mOwner;  // the maker

    // Send side.
    // Since when (ticks) writes that were due found the transport unable to
    // take them, while mWriteStalled.
    bool mWriteStalled = false;
    uint32_t mWriteStallStart = 0;
    // A write of this connection ended with kCM_ERR_WRITE_TIMEOUT.
    bool mWriteTimeoutSeen = false;
    int16_t mLastPacketSent = 0;
    int16_t mPacketCounter = 0;
    uint64_t mBytesSent = 0;
    std::deque<Packet> mPendingSend;
    int32_t mDataBlockSize = 8192;
    uint32_t mUserMask = 1;

    // Receive side.
    uint64_t mBytesReceived = 0;
    ReceiveCounters mCounters;
    std::unique_ptr<RecvCircularBuffer> mRing;
    uint32_t mRingSize = 0;
    uint32_t mRingHighWater = 0;
    std::unique_ptr<uint8_t[]> mPacketBuffer;
    uint32_t mPacketBufferSize = 0;
    uint32_t mPacketBufferAllocated = 0;
    uint32_t mPacketBufferEnd = 0;  // end threshold: size - 50
    uint32_t mNextPacket = 0;       // offsets into the packet buffer
    uint32_t mPendingPacket = 0;
    uint32_t mWrapPosition = UINT32_MAX;  // where the wrap marker stands, if any
    bool mPacketBufferFull = false;
    uint32_t mPacketBufferHighWater = 0;
    // The frame being read in place: its head (wire order) as far as read,
    // its size once the head tells it (0 before), and once placed, where it
    // stands, how much of it is there and whether it goes behind a wrap
    // marker.
    uint8_t mHead[kPacketInfoSize] = {};
    uint32_t mHeadBytes = 0;
    uint32_t mHeadSize = 0;
    bool mFrameOpen = false;
    uint32_t mFrameAt = 0;
    uint32_t mFrameFilled = 0;
    bool mFrameWraps = false;
    int32_t mNegotiatedDataBlockSize = 8192;
    uint32_t mMaxPacketSize = 0;
    uint32_t mMaxBlockSize = 0;
    int16_t mLastReceived = 0;
    uint32_t mInactivityLength = 0;
    uint32_t mInactivityDeadline = 0;
    uint64_t mStepStart = 0;
    double mTimeSlice = 500000.0;
};
