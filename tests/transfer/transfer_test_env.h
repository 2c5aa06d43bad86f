// Transfer units without a transport: a connection that keeps the packets a
// unit sends (FakeTransferConnection), and two units joined through a pair of
// them (TransferPair), whose packets the test delivers when it pumps. The
// test's thread joins the cooperative threads and holds the baton; the
// units' transfer threads run whenever it yields.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "session/fake_connection.h"
#include "transfer/fork_access.h"
#include "transfer/transfer_connection.h"
#include "transfer/transfer_unit.h"

namespace transfertest {

class FakeTransferConnection final : public TransferConnection {
public:
    FrameOptions PacketOptions(uint32_t userMask) const override { return FrameOptions{userMask & 1u, 8192}; }
    int32_t NegotiatedDataBlockSize() const override { return 8192; }
    uint32_t MaxBlockSize() const override { return 129876; }
    // Stamps the sender and keeps the packet in the outbox.
    uint32_t SendPacket(Packet packet, bool sendNow) override;
    // Busy while the outbox holds `busyFrom` packets or more (never, unless
    // a test sets it): a transport whose send queue is full until the peer
    // reads.
    bool TransportBusy() override { return outbox.size() >= busyFrom; }
    int16_t CommonVersion() override { return commonVersion; }
    int16_t PeerProduct() override { return 5; }
    uint16_t LocalUser() const override { return localUser; }
    uint16_t RemoteUser() const override { return remoteUser; }
    uint32_t UsersWithVersion(int16_t version) override { return commonVersion >= version ? 3u : 0u; }
    OpenComm& Comm() override { return comm; }
    uint32_t DisconnectError() const override { return disconnectError; }
    void DisconnectWithError(uint32_t error) override
    {
        disconnectError = error;
        disconnects.push_back(error);
    }
    void LostPacket() override { ++lostPackets; }
    uint32_t PollingIdle() override { return 0; }

    // Called with each packet as it is sent (before it joins the outbox):
    // a test looks at the state the packet is sent in.
    std::function<void(const Packet&)> onSend;
    // The types of every packet sent, in order, and those not yet delivered.
    std::vector<uint16_t> sentTypes;
    std::deque<Packet> outbox;
    size_t busyFrom = std::numeric_limits<size_t>::max();

    int16_t commonVersion = 56;
    uint16_t localUser = 1;
    uint16_t remoteUser = 2;
    uint32_t disconnectError = 0;
    std::vector<uint32_t> disconnects;
    int lostPackets = 0;
    FakeConnection comm;
};

// Progress events a unit reported, recorded from its connection record.
struct ProgressLog {
    std::vector<std::pair<int32_t, int32_t>> events;
    size_t Count(int32_t kind, int32_t code) const;
};
// Records the progress events of `connection` into `log` (which must outlive
// the connection's use).
void RecordProgress(OpenComm& connection, ProgressLog& log);

// True while a receive thread of `unit` has work in hand: a request queued
// or under way (also one that waits off the baton: on the disk, for its
// inflating workers, for a buffer), a stop asked for that it has not reached
// yet, a group of files being completed, units held for inflating. Read by
// the baton's holder.
bool ReceiveThreadsAtWork(const FT& unit);
// The same of any of the unit's five threads.
bool ThreadsAtWork(const FT& unit);

// Lets the receive threads of `unit` work until nothing moves: none has work
// in hand (ReceiveThreadsAtWork), and `outbox` (what the unit sends) stays
// still for a few rounds. Bounded by the hang limit.
void SettleReceive(FT& unit, const std::deque<Packet>& outbox);

// Runs `round` (which answers whether it moved something: delivered or read
// a packet) until `quietRounds` rounds in a row moved nothing while none of
// the threads of `units` had work in hand (ThreadsAtWork): what a unit sends
// after work its threads do off the baton (on the disk, in their deflating
// workers) is waited for, however long a loaded machine takes. False when the
// hang limit passed first.
bool SettleRounds(const std::function<bool()>& round, const std::vector<const FT*>& units, int quietRounds);

// The messages logged for a contact, oldest first.
std::vector<std::string> LoggedMessages(uint32_t contact);

// Marks the file now at `path` (UTF-8) as a partial file of the engine's
// own, begun from `source` (a sender's file, its lengths and its
// modification date), as a receive cut off leaves it; false when it cannot.
bool MarkAsOwnPartial(const std::string& path, const PartialSource& source);

// Adds a file record of `contact` at `status` for the file `name` in `folder`
// (UTF-8, with its final separator; no relative path), changed by `edit`
// before it is added; its id.
uint32_t AddFileRecord(uint32_t contact, uint16_t status, const std::string& folder, const std::string& name,
                       uint64_t size = 0, uint32_t priority = 0, const std::function<void(fpb&)>& edit = {});
// The status of the record `id` (a failure to read it fails the test).
uint16_t FileStatus(uint32_t id);

// A caller (user 1) and a listener (user 2), each with its transfer unit.
class TransferPair {
public:
    explicit TransferPair(int16_t commonVersion = 56);
    ~TransferPair();

    FakeTransferConnection& caller() { return *mCaller; }
    FakeTransferConnection& listener() { return *mListener; }
    FT& callerUnit() { return *mCallerUnit; }
    FT& listenerUnit() { return *mListenerUnit; }

    // Delivers every packet waiting in either outbox, and yields so that the
    // transfer threads run, until nothing moved in a few rounds while neither
    // unit's threads had work in hand (SettleRounds); answers the number of
    // packets delivered.
    size_t Pump();
    // Pumps and runs both units' idle steps until `done` holds (within the
    // hang limit); true when it held.
    bool RunUntil(const std::function<bool()>& done);
    // The phases each idle step reported, in order (repeats dropped).
    std::vector<int32_t> callerPhases, listenerPhases;
    ProgressLog callerProgress, listenerProgress;
    // Delivery can be held back per direction.
    bool holdToListener = false;
    bool holdToCaller = false;

private:
    void Idle(FT& unit, std::vector<int32_t>& phases);
    static size_t Deliver(FakeTransferConnection& from, FT& to, bool hold);

    FakeTransferConnection* mCaller;
    FakeTransferConnection* mListener;
    std::unique_ptr<FT> mCallerUnit;
    std::unique_ptr<FT> mListenerUnit;
};

}  // namespace transfertest
