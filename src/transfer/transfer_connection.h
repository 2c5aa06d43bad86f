// What the transfer unit needs of the connection that owns it: its packet
// handler, the protocol versions of both users, the call request's fields and
// progress reports (the OpenComm record), and the ways to end the connection.
//
// The connection state machine provides it (CSMTransferConnection, made by
// the creator of transfer/transfer_engine.h); tests provide their own to run
// a transfer unit without a transport.
//
// Threads: every call comes from the connection's cooperative thread or one of
// the unit's transfer threads, always holding the cooperative baton.
#pragma once

#include <cstdint>
#include <memory>

#include "session/packet_frame.h"
#include "session/session_packets.h"

class OpenComm;
class CSM;

class TransferConnection {
public:
    virtual ~TransferConnection() = default;

    // ---- packets
    // Frame options for a packet to `userMask` (ANDed with the handler's mask)
    // at the handler's data block size.
    virtual FrameOptions PacketOptions(uint32_t userMask) const = 0;
    // The data block size both sides agreed on (RequestSend and AckSend
    // packets are filled up to it).
    virtual int32_t NegotiatedDataBlockSize() const = 0;
    // The largest NewBlock data part the peer takes.
    virtual uint32_t MaxBlockSize() const = 0;
    // Numbers and sends the packet (consumed in every case): with `sendNow`
    // it is written at once, behind older queued packets; without, it is
    // queued when a write is pending. 0 or the packet layer's error.
    [[nodiscard]] virtual uint32_t SendPacket(Packet packet, bool sendNow) = 0;
    // True while the connection holds as many of the unit's packets, not yet
    // written, as it keeps: the unit hands over no more until it has room.
    // A bounded amount in flight, so the transport never waits for the unit
    // between two packets, while memory stays bounded.
    virtual bool TransportBusy() = 0;
    // Waits, giving the cooperative baton up, until the connection has room
    // for more of the unit's packets, at most `milliseconds`; true when the
    // connection said so (look at TransportBusy again: the answer may be
    // stale). Default: false at once (the caller yields instead).
    virtual bool WaitForTransport(uint32_t milliseconds)
    {
        (void)milliseconds;
        return false;
    }
    // Called, again and again, by a thread that waits for the unit's threads
    // to end (the connection's own, at every end of a transfer): the
    // connection sends what they handed it meanwhile, so that a thread that
    // waits for the send side can finish. Default: nothing.
    virtual void ServeWhileWaiting() {}

    // ---- the users
    // The highest common protocol version (kVersionUnknown before the peer's
    // version is known).
    virtual int16_t CommonVersion() = 0;
    virtual int16_t PeerProduct() = 0;
    // This side's and the peer's user numbers in packet heads (1 or 2).
    virtual uint16_t LocalUser() const = 0;
    virtual uint16_t RemoteUser() const = 0;
    // Bit 0: this side's version is at least `version`; bit 1: the peer's.
    virtual uint32_t UsersWithVersion(int16_t version) = 0;

    // ---- the connection
    // The connection record: the call request's fields, progress reports.
    virtual OpenComm& Comm() = 0;
    // The error the connection is ending with (0 while none).
    virtual uint32_t DisconnectError() const = 0;
    // Ends the connection with `error` as this side's reason.
    virtual void DisconnectWithError(uint32_t error) = 0;
    // A transfer packet that does not hold what it announces: the connection
    // ends as for a lost packet (0x5000A).
    virtual void LostPacket() = 0;
    // The keep-alive step of a long loop; 0 or the error that ends it.
    [[nodiscard]] virtual uint32_t PollingIdle() = 0;
};

// The connection state machine as a transfer unit's connection.
std::unique_ptr<TransferConnection> MakeCSMTransferConnection(CSM& connection);
