// An in-memory pair of connection tools for the session tests: two ends, each
// a CMObject behind a real tCPIPtr handle, so a packet handler cannot tell
// them from a socket tool. Bytes written at one end arrive at the other.
//
// Switches (per end, for what that end writes or reads):
//  - send side busy: Status reports a pending write and Write refuses, until
//    cleared or until the clock reaches a tick;
//  - split reads: Read hands out at most n bytes per call;
//  - loss, duplication, reordering of whole writes (a packet handler writes
//    one frame per call), by the write's 0-based number;
//  - raw bytes injected into an end's input.
// The clock is shared with the handlers (TestClock::ForHandler): a handler's
// yield advances it by the milliseconds asked, so waits take no real time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "cpi/cpi.h"
#include "session/packet_handler.h"

class TestClock {
public:
    uint64_t micros = 1'000'000;
    uint32_t Ticks() const { return static_cast<uint32_t>(micros * 60 / 1'000'000); }
    void AdvanceMs(uint64_t ms) { micros += ms * 1000; }
    void AdvanceTicks(uint32_t ticks) { micros += uint64_t{ticks} * 1'000'000 / 60 + 1; }
    PacketClock ForHandler();
};

class MemoryEnd;

class MemoryPair {
public:
    // `toolId` picks the tool flags CPI_GetToolFlags reports (TCP: bytes
    // arrive intact); 0 reports none.
    explicit MemoryPair(TestClock& clock, uint16_t toolId = kToolIdTCP);
    ~MemoryPair();

    tCPIPtr Handle(int end) const { return mHandles[end]; }
    MemoryEnd& End(int end) { return *mEnds[end]; }

private:
    std::unique_ptr<MemoryEnd> mEnds[2];
    tCPIPtr mHandles[2] = {nullptr, nullptr};
};

class MemoryEnd : public CMObject {
public:
    MemoryEnd(TestClock& clock, uint16_t toolId);

    // Switches.
    void SetSendBusy(bool busy) { mBusy = busy; }
    void SetSendBusyUntilTick(uint32_t tick) { mBusyUntil = tick; }
    void SetMaxReadChunk(uint32_t bytes) { mMaxRead = bytes; }
    void DropWrite(size_t number) { mDrop.insert(number); }
    void DuplicateWrite(size_t number) { mDuplicate.insert(number); }
    // Holds the write back and delivers it after the next one.
    void DelayWrite(size_t number) { mDelay.insert(number); }
    void InjectIncoming(std::span<const uint8_t> bytes) { mInbox.insert(mInbox.end(), bytes.begin(), bytes.end()); }
    // Drops unread input and every switch; the link opens again.
    void ResetEnd();
    // Closes this end; the peer sees the connection gone.
    void CloseLink();

    // Keep no copy of what is written (benchmarks).
    void SetRecordWrites(bool on) { mRecord = on; }
    // What was written at this end, one entry per Write.
    const std::vector<std::vector<uint8_t>>& Writes() const { return mWrites; }
    size_t InboxSize() const { return mInbox.size() - mInboxStart; }
    bool IsBusy() const;

    // CMObject.
    void Idle() override {}
    CPIErr Initialize() override { return 0; }
    CPIErr Cleanup() override { return 0; }
    CPIErr ChooseCall() override { return -2; }
    CPIErr ChooseListen() override { return -2; }
    CPIErr GetConfig(char*, uint16_t, StringPtr, uint16_t) override { return 0; }
    CPIErr SetConfig(const char*) override { return 0; }
    CPIErr SetConfigFromStream(std::istream&) override { return 0; }
    void Default() override {}
    CPIErr Validate() override { return 0; }
    CPIErr Blondie(char*, uint16_t) override { return 0; }
    CPIErr Open(uint16_t, uint32_t) override { return 0; }
    CPIErr Listen() override { return 0; }
    CPIErr Close(int16_t) override;
    CPIErr Abort() override { return 0; }
    CPIErr Accept(bool) override { return 0; }
    CPIErr CPIErrToStr(int16_t&, StringPtr, uint16_t) override { return 0; }
    void GetStatusText(char* text, uint16_t size) override;
    void GetError(char* text, uint16_t size) override;
    CPIErr Status(int32_t& bytesAvailable, uint32_t& status) override;
    CPIErr Write(const void* data, int32_t& length) override;
    CPIErr Read(void* buffer, int32_t& length) override;
    CPIErr GetInfo(const char*, std::string&) override { return kCPIInfoNotSupported; }
    CPIErr SetThrottleRateInfo(const ThrottleSettings&) override { return kCPINotSupported; }
    CPIErr GetThrottleRateInfo(ThrottleReport&, double) override { return kCPINotSupported; }

private:
    friend class MemoryPair;
    void Deliver(const std::vector<uint8_t>& bytes);
    void Deliver(const uint8_t* bytes, size_t length);

    TestClock& mClock;
    MemoryEnd* mPeer = nullptr;
    std::vector<uint8_t> mInbox;  // unread bytes from mInboxStart on
    size_t mInboxStart = 0;
    bool mOpen = true;
    bool mBusy = false;
    uint32_t mBusyUntil = 0;
    uint32_t mMaxRead = 0;
    std::set<size_t> mDrop, mDuplicate, mDelay;
    std::vector<uint8_t> mHeld;
    bool mHolding = false;
    std::vector<std::vector<uint8_t>> mWrites;
    size_t mWriteCount = 0;
    bool mRecord = true;
};

// A connection for a handler under test: records what the handler asks of it.
class TestConnection : public PacketConnection {
public:
    explicit TestConnection(tCPIPtr transport, bool placedCall = true);

    tCPIPtr transport;
    uint16_t localUser = 1;
    uint16_t remoteUser = 2;
    uint32_t stamp = 0x1234;
    bool disconnecting = false;
    bool placedCall;
    VersionRecord versions;
    bool modemConnectSeen = false;
    bool ptpAckSeen = false;
    bool waiting = true;
    std::vector<uint32_t> disconnectRequests;
    int ackTimerKills = 0;
    struct Routed {
        uint16_t packetClass;
        uint16_t type;
        int16_t id;
        std::vector<uint8_t> payload;
    };
    std::vector<Routed> routed;

    tCPIPtr Transport() const override { return transport; }
    uint16_t LocalUserNumber() const override { return localUser; }
    void SetUserNumbers(uint16_t local, uint16_t remote) override
    {
        localUser = local;
        remoteUser = remote;
    }
    uint32_t ConnectionStamp() const override { return stamp; }
    bool IsDisconnecting() const override { return disconnecting; }
    bool PlacedCall() const override { return placedCall; }
    VersionRecord& Versions() override { return versions; }
    uint32_t ContactId() const override { return 0; }
    bool ModemConnectSeen() const override { return modemConnectSeen; }
    void SetModemConnectSeen() override { modemConnectSeen = true; }
    bool PTPConnectAckSeen() const override { return ptpAckSeen; }
    void SetPTPConnectAckSeen() override { ptpAckSeen = true; }
    void ClearWaiting() override { waiting = false; }
    uint32_t SendRequestDisconnectWithError(uint32_t code) override
    {
        disconnectRequests.push_back(code);
        return 0;
    }
    void KillDisconnectionAcknowledgementTimer() override { ++ackTimerKills; }
    uint32_t MapTransportError(int16_t toolError) override { return 0x60000u | static_cast<uint16_t>(toolError); }
    uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t, uint16_t) override;
    uint32_t RouteSessionPacket(std::span<const uint8_t> frame, uint16_t type) override;
};

// A handler with its connection over one end of a pair, reset and with its
// receive ring set up.
struct TestSide {
    TestSide(MemoryPair& pair, int end, TestClock& clock, bool placedCall);
    TestConnection connection;
    PH handler;
    // A fresh connection record and a reset handler (buffers kept).
    void Reset(bool placedCall);
    // One receive step; returns its result.
    uint32_t Step();
};
