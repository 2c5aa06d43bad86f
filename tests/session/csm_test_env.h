// Shared set-up of the connection state machine tests: a private data and
// configuration folder with the project's query files, a started database
// with the real contact store, and small contact helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contacts/contact_store.h"
#include "memory_transport.h"
#include "session/csm.h"

namespace csmtest {

class DatabaseTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // A new contact (new id) with the rights and authentication id given.
    uint32_t AddContact(const std::string& name, const char* rights, uint32_t authId = 0);
    // The stored record; an empty block (id 0) when it cannot be read.
    cpb Contact(uint32_t id, bool includeDeleted = false);

    std::string mDir;
};

// Connection tools over one in-memory pair for state machines in one process,
// reached by address: "mem#0" is end 0, "mem#1" end 1. While a MemoryLink
// lives, the state machines take their time from its clock (a yield of n ms
// advances it by n ms and gives the baton away at once, so waits take no
// real time; it stands still while a started thread has yet to run) and their transports from the pair. A transport reports nothing
// until it was opened or listened on; then it reports what its end of the
// pair does.
//
// Make it, and the state machines, on the main thread after
// CooperativeThread::Initialize; touch it only while holding the baton.
class MemoryLink {
public:
    explicit MemoryLink(uint16_t toolId = kToolIdTCP);
    ~MemoryLink();
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    MemoryEnd& End(int end) { return mPair.End(end); }
    // Transports of this method are UDT transports whose calls fail at once
    // (they report neither open nor opening).
    void SetFailingMethod(const std::string& method) { mFailingMethod = method; }
    // Writes at this end are taken and dropped: the peer hears nothing.
    void SetSilent(int end, bool silent) { mSwitches.silent[end] = silent; }
    // Transports made from now on refuse their configuration text, or (at
    // this end) the incoming call, with the tool's code.
    void RefuseConfiguration(CPIErr code) { mSwitches.configurationRefusal = code; }
    void RefuseAccept(int end, CPIErr code) { mSwitches.acceptRefusal[end] = code; }
    // The transport at this end stays opening (a call) or listening with no
    // call come in (a listen) while held.
    void Hold(int end, bool hold) { mSwitches.hold[end] = hold; }
    // Close and Abort first mark the transport closed, then give the baton
    // away this many times (as a stream's close does while its threads end).
    void YieldInClose(int times) { mSwitches.closeYields = times; }
    // Open and Listen first mark the transport started, then give the baton
    // away this many times (as a secure tool's do while they set up).
    void YieldInStart(int times) { mSwitches.startYields = times; }
    // The threads that entered a transport of this link, in order.
    const std::vector<std::thread::id>& Entries() const { return mSwitches.entries; }
    // Raw bytes into an end's input, and a frame built in host order turned
    // to wire order and put there (a peer that speaks for itself).
    void Inject(int end, const std::string& bytes);
    void InjectFrame(int end, Packet frame);
    // Session packets of `type` written at this end are changed on their way
    // (the frame in wire order, head included) before the peer gets them.
    using FrameEdit = std::function<void(uint8_t* wireFrame, size_t size)>;
    void EditFrames(int end, uint16_t type, FrameEdit edit)
    {
        mSwitches.editType[end] = type;
        mSwitches.edit[end] = std::move(edit);
    }
    // Transports handed out so far for "<method> <address>".
    int TransportsMade(const std::string& methodAndAddress) const;

    TestClock clock;
    // Each yield of n ms advances the clock by n x timeScale ms (long waits
    // in few steps).
    uint32_t timeScale = 1;

    // What the transports read of the switches above (per end where two).
    struct Switches {
        bool silent[2] = {false, false};
        uint16_t editType[2] = {0, 0};
        FrameEdit edit[2];
        CPIErr configurationRefusal = 0;
        CPIErr acceptRefusal[2] = {0, 0};
        bool hold[2] = {false, false};
        int closeYields = 0;
        int startYields = 0;
        std::vector<std::thread::id> entries;
    };

private:
    MemoryPair mPair;
    CSMHooks mBefore;
    uint16_t mToolId;
    std::string mFailingMethod;
    Switches mSwitches;
    std::vector<std::string> mMade;
};

// What a state machine reported through its notifications, recorded on its
// own thread: each connection state it reached (in order, repeats dropped),
// and the values it ended with.
struct ConnectionRecord {
    std::vector<int32_t> states;
    bool ended = false;
    uint32_t endReason = 0;  // the last call-control reason seen (close or abort)
    uint32_t disconnectError = 0;
    uint32_t connectedClient = 0;
    int32_t lastCallControlState = 0;
    uint32_t pollingPackets = 0;
    int16_t peerFlag = 0;
    uint16_t peerValue = 0;
    std::string statusText;
    std::string errorText;
};

// Makes a state machine for `method` whose notifications fill `record`
// (which must outlive it). The object deletes itself when its thread ends.
CSM* NewRecordedConnection(ConnectionRecord& record, const char* method = "TCP/IP");

// Gives the baton away until `done` holds or the hang limit passed
// (support/hang_limit.h); true when `done` held.
bool RunUntil(const std::function<bool()>& done);

// The caller's and the server's token numbers of TwoEngines.
inline constexpr uint32_t kCallerNumber = 100;
inline constexpr uint32_t kServerNumber = 200;

// Two state machines over one memory link: a listen on "mem#1" with the
// server's token, a call to "mem#0" with the caller's; the server knows the
// caller (right 'C'), the caller's contact for the server has no id yet.
// TearDown ends what still runs and waits for both threads.

class TwoEngines : public DatabaseTest {
public:
    void SetUp() override;
    void TearDown() override;
    void StartListen(const std::string& token = DefaultServerToken());
    void StartCall(const std::string& token = DefaultCallerToken(), const char* method = "TCP/IP");
    bool BothTransferring() const;
    bool BothEnded() const { return callRecord.ended && listenRecord.ended; }
    // Starts the listen and the call and runs both until they transfer (or
    // one of them ended); true when both transfer.
    bool ConnectBoth();
    static std::string DefaultServerToken() { return "J_" + std::to_string(kServerNumber) + "_0"; }
    static std::string DefaultCallerToken() { return "J_" + std::to_string(kCallerNumber) + "_0"; }

    std::unique_ptr<MemoryLink> link;
    uint32_t callerOnServer = 0;
    uint32_t serverOnCaller = 0;
    CSM* caller = nullptr;
    CSM* listener = nullptr;
    ConnectionRecord callRecord;
    ConnectionRecord listenRecord;
};

}  // namespace csmtest
