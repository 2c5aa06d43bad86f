// Two state machines in one process, a call and a listen over the in-memory
// pair with an injected clock: the start-up, authentication, the normal
// protocol with its polling, the disconnect handshake and the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "csm_test_env.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "records/transfer_metadata.h"
#include "session/auth_block.h"
#include "session/csm.h"
#include "session/session_errors.h"
#include "session/session_packets.h"

namespace {

using CSMConnectTest = csmtest::TwoEngines;
using csmtest::kCallerNumber;
using csmtest::kServerNumber;

TEST_F(CSMConnectTest, CallAndListenConnectAuthenticateAndCloseInOrder)
{
    StartListen();
    StartCall();
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothTransferring() || callRecord.ended || listenRecord.ended; }));
    ASSERT_TRUE(BothTransferring()) << "caller ended with " << std::hex << callRecord.endReason << ", listener with "
                                    << listenRecord.endReason;

    // Each side authenticated the other: the listener found the caller's
    // contact, the caller's new contact adopted the server's id.
    EXPECT_EQ(callRecord.connectedClient, serverOnCaller);
    EXPECT_EQ(listenRecord.connectedClient, callerOnServer);
    EXPECT_EQ(Contact(serverOnCaller).mAuthID, kServerNumber ^ kAuthenticationMask);
    EXPECT_EQ(caller->RemoteUser(), 2);
    EXPECT_EQ(listener->RemoteUser(), 1);
    EXPECT_EQ(callRecord.statusText, "TCP/IP: ");

    // An idle connection keeps polling: one packet per 300 ticks and more.
    const uint32_t polled = caller->PollingPacketsSent();
    const uint32_t start = link->clock.Ticks();
    ASSERT_TRUE(csmtest::RunUntil([&] { return link->clock.Ticks() - start > 3 * kPollingIntervalTicks + 10; }));
    EXPECT_GE(caller->PollingPacketsSent() - polled, 3u);
    EXPECT_LE(caller->PollingPacketsSent() - polled, 4u);
    EXPECT_TRUE(BothTransferring());

    // The caller ends in order; the listener acknowledges and closes.
    EXPECT_EQ(caller->Disconnect(0, true), 0u);
    ASSERT_TRUE(csmtest::RunUntil([&] { return callRecord.ended && listenRecord.ended; }));
    caller = listener = nullptr;
    EXPECT_EQ(callRecord.states,
              (std::vector<int32_t>{kOCStateCalling, kOCStateConnecting, kOCStateEstablished, kOCStateAuthenticating,
                                    kOCStateTransferring, kOCStateDisconnecting, kOCStateIdle}));
    EXPECT_EQ(listenRecord.states, (std::vector<int32_t>{kOCStateListening, kOCStateConnecting, kOCStateEstablished,
                                                         kOCStateAuthenticating, kOCStateTransferring, kOCStateIdle}));
    EXPECT_EQ(callRecord.endReason, 0u);
    EXPECT_EQ(listenRecord.endReason, 0u);
    EXPECT_EQ(callRecord.lastCallControlState, kCCS_NOT_CONNECTED);
    EXPECT_EQ(listenRecord.lastCallControlState, kCCS_NOT_CONNECTED);
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
}

TEST_F(CSMConnectTest, SilentPeerIsCaughtByTheInactivityTimeout)
{
    ASSERT_TRUE(ConnectBoth());
    // The listener's packets (its polls among them) no longer arrive.
    link->SetSilent(1, true);
    link->timeScale = 20;  // 100 ms a step: the five minutes pass in 3,000 steps
    const uint32_t start = link->clock.Ticks();
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    const uint32_t waited = link->clock.Ticks() - start;
    EXPECT_EQ(callRecord.endReason, kCM_ERR_RECEIVE_INACTIVITY_TIMEOUT);
    EXPECT_GE(waited, kReceiveInactivitySeconds * 60);
    EXPECT_LT(waited, kReceiveInactivitySeconds * 60 + 120);
    // The caller's close took the link down: the listener saw it go.
    EXPECT_EQ(listenRecord.endReason, kCM_ERR_OTHER_USER_CLOSED);
}

TEST_F(CSMConnectTest, APeerThatStopsReadingIsCaughtByTheWriteTimeoutThoughNoWriteBlocks)
{
    ASSERT_TRUE(ConnectBoth());
    // The caller's send side stays full: its polls, which never block, wait;
    // the listener's still arrive, so nothing is silent.
    link->End(0).SetSendBusy(true);
    link->timeScale = 10;  // 50 ms a step
    const uint32_t start = link->clock.Ticks();
    ASSERT_TRUE(csmtest::RunUntil([&] { return callRecord.ended || link->clock.Ticks() - start > 3 * 3600; }));
    ASSERT_TRUE(callRecord.ended) << "still connected after three write time-outs";
    const uint32_t waited = link->clock.Ticks() - start;
    EXPECT_EQ(callRecord.endReason, kCM_ERR_WRITE_TIMEOUT);
    // Timed from the first poll that found no room.
    EXPECT_GT(waited, 3600u);
    EXPECT_LT(waited, 3600u + kPollingIntervalTicks + 60);
    // The caller's close took the link down: the listener saw it go.
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    EXPECT_EQ(listenRecord.endReason, kCM_ERR_OTHER_USER_CLOSED);
}

TEST_F(CSMConnectTest, TheCallIsOverForThePeerBeforeItsEndReachesIt)
{
    // The request to end and the acknowledgement of the peer's request leave
    // only once the call is over for their side: a peer that has them may
    // call again at once, and is then no second connection.
    for (const bool callerEnds : {true, false}) {
        SCOPED_TRACE(callerEnds ? "the caller ends" : "the listener ends");
        callRecord = {};
        listenRecord = {};
        link.reset();
        link = std::make_unique<csmtest::MemoryLink>();
        ASSERT_TRUE(ConnectBoth());
        CSM* ending = callerEnds ? caller : listener;
        CSM* answering = callerEnds ? listener : caller;
        const int endingEnd = callerEnds ? 0 : 1;
        int requests = 0, acknowledgements = 0;
        bool overAtRequest = false, overAtAcknowledgement = false;
        link->EditFrames(endingEnd, kPS_ReqDisconnect, [&](uint8_t*, size_t) {
            ++requests;
            overAtRequest = ending->mCallOver;
        });
        link->EditFrames(1 - endingEnd, kPS_ReqDisconnectAck, [&](uint8_t*, size_t) {
            ++acknowledgements;
            overAtAcknowledgement = answering->mCallOver;
        });
        EXPECT_FALSE(caller->mCallOver);
        EXPECT_FALSE(listener->mCallOver);
        EXPECT_EQ(ending->Disconnect(0, true), 0u);
        ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
        caller = listener = nullptr;
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(acknowledgements, 1);
        EXPECT_TRUE(overAtRequest);
        EXPECT_TRUE(overAtAcknowledgement);
        EXPECT_EQ(callRecord.endReason, 0u);
        EXPECT_EQ(listenRecord.endReason, 0u);
    }
}

TEST_F(CSMConnectTest, VanishedPeerLeavesNoThreadConnectionOrTransportBehind)
{
    const size_t threadsBefore = CooperativeThread::LiveRecordCountForTesting();
    ASSERT_TRUE(ConnectBoth());
    link->End(1).CloseLink();
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    EXPECT_EQ(callRecord.endReason, kCM_ERR_OTHER_USER_CLOSED);
    EXPECT_EQ(listenRecord.endReason, kCM_ERR_OTHER_USER_CLOSED);
    EXPECT_EQ(callRecord.lastCallControlState, kCCS_NOT_CONNECTED);
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
    // Both threads are given up and freed.
    EXPECT_TRUE(csmtest::RunUntil([&] { return CooperativeThread::LiveRecordCountForTesting() <= threadsBefore; }));
}

TEST_F(CSMConnectTest, UnacknowledgedDisconnectClosesAfterItsTimer)
{
    struct Case {
        uint32_t reason;
        uint32_t atLeast, below;  // ticks from the request to the close
    };
    // A cancellation closes at the next tick; any other reason waits 30 s
    // for the peer's acknowledgement.
    const Case cases[] = {{kKQ_ERR_CANCELLED, 0, 30}, {0, kDisconnectAckTicks, kDisconnectAckTicks + 30}};
    for (const Case& c : cases) {
        callRecord = {};
        listenRecord = {};
        link.reset();  // the old link puts the hooks back first
        link = std::make_unique<csmtest::MemoryLink>();
        ASSERT_TRUE(ConnectBoth());
        link->SetSilent(0, true);  // the request never reaches the listener
        link->timeScale = 10;      // 50 ms a step
        const uint32_t start = link->clock.Ticks();
        EXPECT_EQ(caller->Disconnect(c.reason, true), 0u);
        ASSERT_TRUE(csmtest::RunUntil([&] { return callRecord.ended; }));
        const uint32_t waited = link->clock.Ticks() - start;
        EXPECT_GE(waited, c.atLeast) << std::hex << c.reason;
        EXPECT_LT(waited, c.below) << std::hex << c.reason;
        EXPECT_EQ(callRecord.endReason, c.reason);
        EXPECT_EQ(callRecord.states.end()[-2], kOCStateDisconnecting);
        // The listener learns of the end from the closed link.
        ASSERT_TRUE(csmtest::RunUntil([&] { return listenRecord.ended; }));
        caller = listener = nullptr;
    }
}

// A session packet whose lengths do not fit its payload, from the peer's side
// of the link (no sender, so it is routed whatever its id).
Packet Malformed(uint16_t type)
{
    const FrameOptions options{1, 8192};
    Packet frame;
    switch (type) {
        case kPS_AuthBlock: {
            AuthBlockPayload payload;
            payload.block.assign(kAuthBlockBytes, 0);
            frame = BuildAuthBlock(payload, kVers_Pelton72, options);
            StoreBig16(GetPacketData(frame.data()) + 2, 0x7000);  // block size beyond the payload
            break;
        }
        case kPS_TransferMetadata: {
            const uint8_t text[] = {'{', '}'};
            frame = BuildTransferMetadata(text, options);
            StoreBig32(GetPacketData(frame.data()), 100000);  // text length beyond the payload
            break;
        }
        case kPS_XchgConfig: {
            XchgConfigChunk chunk;
            chunk.totalSize = 3;
            chunk.bytes = {'a', 'b', 'c'};
            frame = BuildXchgConfig(chunk, options);
            StoreBig32(GetPacketData(frame.data()) + 8, 5000);  // chunk length beyond the payload
            break;
        }
        case kPS_AuthACK:
            frame = BuildWordPacket(kPS_AuthACK, 0, options);  // 4 bytes of 20
            break;
        default:
            frame = BuildEmptySessionPacket(type, options);  // no payload at all
            break;
    }
    return frame;
}

TEST_F(CSMConnectTest, PacketThatDoesNotHoldWhatItAnnouncesEndsTheConnection)
{
    for (uint16_t type : {kPS_AuthBlock, kPS_TransferMetadata, kPS_XchgConfig, kPS_AuthACK, kPS_ReqDisconnect,
                          kPS_ReqReauthenticate, kPS_UserInfo}) {
        SCOPED_TRACE(type);
        callRecord = {};
        listenRecord = {};
        link.reset();
        link = std::make_unique<csmtest::MemoryLink>();
        ASSERT_TRUE(ConnectBoth());
        link->InjectFrame(0, Malformed(type));
        ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
        caller = listener = nullptr;
        EXPECT_EQ(callRecord.endReason, kCM_ERR_WE_LOST_INFO) << std::hex << callRecord.endReason;
        EXPECT_EQ(listenRecord.endReason, kCM_ERR_WE_LOST_INFO) << std::hex << listenRecord.endReason;
    }
}

TEST_F(CSMConnectTest, RequestsFromAnotherThreadNeverEnterTheConnection)
{
    // A disconnect or abort asked from this (the main) thread while the
    // connection's own thread runs. Its transport gives the baton away in
    // Close and Abort, as a stream does while its threads end: were the
    // request carried out here, the connection's thread would finish and
    // delete itself while this thread is still inside it. Instead the
    // request returns at once, and only the connection's thread ever enters
    // its transport.
    enum class What { kOpeningCall, kListen, kConnectedCall };
    const struct {
        const char* name;
        What what;
        uint32_t callReason;
    } cases[] = {
        // A call cancelled in its transport's handshake ends cancelled.
        {"disconnect of a call still opening", What::kOpeningCall, kKQ_ERR_CANCELLED},
        {"abort of a listen", What::kListen, 0},
        {"disconnect of a connected call", What::kConnectedCall, 0},
    };
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        callRecord = {};
        listenRecord = {};
        link.reset();
        link = std::make_unique<csmtest::MemoryLink>();
        link->YieldInClose(3);
        switch (c.what) {
            case What::kOpeningCall:
                link->Hold(0, true);
                StartCall();
                ASSERT_TRUE(csmtest::RunUntil([&] { return !callRecord.states.empty(); }));
                ASSERT_EQ(callRecord.states.back(), kOCStateCalling);
                EXPECT_EQ(caller->Disconnect(kKQ_ERR_CANCELLED, true), 0u);
                break;
            case What::kListen:
                link->Hold(1, true);
                StartListen();
                ASSERT_TRUE(csmtest::RunUntil([&] { return !listenRecord.states.empty(); }));
                ASSERT_EQ(listenRecord.states.back(), kOCStateListening);
                EXPECT_EQ(listener->Abort(), 0u);
                break;
            case What::kConnectedCall:
                ASSERT_TRUE(ConnectBoth());
                EXPECT_EQ(caller->Disconnect(0, true), 0u);
                break;
        }
        // Nothing was done here: the request waits for the connection's step.
        EXPECT_EQ((caller ? caller->PendingRequests() : 0) + (listener ? listener->PendingRequests() : 0), 1u);
        ASSERT_TRUE(
            csmtest::RunUntil([&] { return (!caller || callRecord.ended) && (!listener || listenRecord.ended); }));
        if (caller) {
            EXPECT_EQ(callRecord.states.back(), kOCStateIdle);
            EXPECT_EQ(callRecord.endReason, c.callReason) << std::hex << callRecord.endReason;
        }
        if (listener) {
            EXPECT_EQ(listenRecord.states.back(), kOCStateIdle) << testing::PrintToString(listenRecord.states);
        }
        caller = listener = nullptr;
        const auto& entries = link->Entries();
        EXPECT_FALSE(entries.empty());
        EXPECT_EQ(std::count(entries.begin(), entries.end(), self), 0) << "the main thread entered a transport";
    }
}

TEST_F(CSMConnectTest, AStopAskedWhileTheTransportStartsIsNotLost)
{
    // The request comes from this thread while the connection's thread is
    // inside its transport's Listen or Open, which gives the baton away (as a
    // secure tool's does): the listen or call is under way, but its state is
    // not reported yet. The request must still end it.
    for (const bool listen : {true, false}) {
        SCOPED_TRACE(listen ? "abort of a listen" : "disconnect of a call");
        callRecord = {};
        listenRecord = {};
        link.reset();
        link = std::make_unique<csmtest::MemoryLink>();
        link->Hold(listen ? 1 : 0, true);
        link->YieldInStart(3);
        if (listen)
            StartListen();
        else
            StartCall();
        ASSERT_TRUE(csmtest::RunUntil([&] { return !link->Entries().empty(); }));
        if (listen)
            EXPECT_EQ(listener->Abort(), 0u);
        else
            EXPECT_EQ(caller->Disconnect(kKQ_ERR_CANCELLED, true), 0u);
        const csmtest::ConnectionRecord& record = listen ? listenRecord : callRecord;
        ASSERT_TRUE(csmtest::RunUntil([&] { return record.ended; })) << testing::PrintToString(record.states);
        EXPECT_EQ(record.states.back(), kOCStateIdle);
        caller = listener = nullptr;
    }
}

TEST_F(CSMConnectTest, AToolThatRefusesTheAddressOrTheCallFailsWithItsReason)
{
    // The address: the call ends before anything opens, with the tool's text.
    link->RefuseConfiguration(kCPIInvalidConfiguration);
    StartCall();
    ASSERT_TRUE(csmtest::RunUntil([&] { return callRecord.ended; }));
    EXPECT_EQ(callRecord.states.back(), kOCStateIdle);
    EXPECT_EQ(callRecord.errorText, "Connection reports: Invalid configuration");
    EXPECT_EQ(link->End(0).Writes().size(), 0u);
    caller = nullptr;

    // The incoming call: the listener hands the connection over as it
    // arrives, and it ends with the tool's reason without a start-up.
    callRecord = {};
    link->RefuseConfiguration(0);
    link->RefuseAccept(1, kCPIFailed);
    StartListen();
    StartCall();
    ASSERT_TRUE(csmtest::RunUntil([&] { return listenRecord.ended; }));
    EXPECT_EQ(listenRecord.states, (std::vector<int32_t>{kOCStateListening, kOCStateConnecting, kOCStateIdle}));
    char text[256] = {};
    request_module_error_string(listenRecord.endReason, text);
    EXPECT_STREQ(text, "Connection reports: Attempt failed") << std::hex << listenRecord.endReason;
    EXPECT_EQ(link->End(1).Writes().size(), 0u) << "no probe, no packet";
}

// A transfer unit that only writes down what the state machine asks of it
// (in a list it shares: the unit may end after the test's body). Once told
// that the connection ends in order, it reports both halves finished (phase
// 6), as a real unit with nothing to move does.
using UnitSteps = std::shared_ptr<std::vector<std::string>>;
class RecordingUnit final : public TransferUnit {
public:
    explicit RecordingUnit(UnitSteps steps) : mSteps(std::move(steps)) {}
    uint32_t psd_init() override { return Step("init"); }
    uint32_t psd_idle(int32_t& phase) override
    {
        phase = mComplete ? 6 : 0;
        return 0;
    }
    void psd_shutdown() override { (void)Step("shutdown"); }
    uint32_t psd_setup_xfer(uint32_t) override { return Step("setup"); }
    uint32_t psd_start_xfer(uint32_t) override { return Step("start"); }
    void psd_CompleteTransfer() override { mComplete = true; }
    void psd_AbortAsyncRecv() override {}
    void psd_AbortAsyncSend() override {}
    void psd_KillUser(int16_t, bool) override {}
    uint32_t GetTransferError() override { return 0; }
    uint32_t RouteTransferPacket(std::span<const uint8_t>, uint16_t, uint16_t, uint16_t) override { return 0; }

private:
    uint32_t Step(const char* name)
    {
        mSteps->emplace_back(name);
        return 0;
    }
    UnitSteps mSteps;
    bool mComplete = false;
};

// Both sides' units are recording ones (over the link's hooks, which its end
// takes away).
void RecordUnits(const UnitSteps& callSteps, const UnitSteps& listenSteps)
{
    CSMHooks hooks = GetCSMHooks();
    hooks.newTransferUnit = [callSteps, listenSteps](CSM& csm) {
        return std::make_unique<RecordingUnit>(csm.mIsCall ? callSteps : listenSteps);
    };
    (void)SetCSMHooks(hooks);
}

TEST_F(CSMConnectTest, ATakenCallSetsUpItsTransferUnitOnlyOnceTheCallerHasSpoken)
{
    // A call that closes (or stays silent) before its probe and versions
    // costs the listener no transfer unit: its threads and buffers are set
    // up once the start-up has got that far, before the authentication
    // names the transfer's user. A caller sets its unit up before it calls.
    const auto callSteps = std::make_shared<std::vector<std::string>>();
    const auto listenSteps = std::make_shared<std::vector<std::string>>();
    RecordUnits(callSteps, listenSteps);

    // The caller's probe never arrives; then the caller goes.
    link->SetSilent(0, true);
    StartListen();
    StartCall();
    ASSERT_TRUE(csmtest::RunUntil([&] {
        return (!listenRecord.states.empty() && listenRecord.states.back() == kOCStateConnecting) || listenRecord.ended;
    }));
    link->End(0).CloseLink();
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    caller = listener = nullptr;
    EXPECT_EQ(listenRecord.states, (std::vector<int32_t>{kOCStateListening, kOCStateConnecting, kOCStateIdle}));
    EXPECT_EQ(*listenSteps, std::vector<std::string>{});
    EXPECT_EQ(*callSteps, (std::vector<std::string>{"init", "shutdown"}));

    // A whole start-up: set up, then told the user, then started.
    link.reset();
    link = std::make_unique<csmtest::MemoryLink>();
    RecordUnits(callSteps, listenSteps);
    callRecord = {};
    listenRecord = {};
    callSteps->clear();
    ASSERT_TRUE(ConnectBoth());
    EXPECT_EQ(*listenSteps, (std::vector<std::string>{"init", "setup", "start"}));
    EXPECT_EQ(*callSteps, (std::vector<std::string>{"init", "setup", "start"}));
}

TEST_F(CSMConnectTest, AListenerAskedToEndBeforeItsTransferStartsClosesInOrder)
{
    // The caller's acknowledgement of the listener's block is lost: the
    // caller transfers while the listener still authenticates, and the
    // caller's request to end reaches it there. The listener acknowledges
    // and closes; its unit, told that the connection ended in order, reports
    // its transfer finished in the same step. The connection still ends as
    // every connection does, idle with its reason and its close reported.
    RecordUnits(std::make_shared<std::vector<std::string>>(), std::make_shared<std::vector<std::string>>());
    link->EditFrames(0, kPS_AuthACK, [](uint8_t* frame, size_t) { StoreBig16(frame + kPktType, kPS_XchgConfigAck); });
    StartListen();
    StartCall();
    ASSERT_TRUE(csmtest::RunUntil([&] {
        return (!callRecord.states.empty() && callRecord.states.back() == kOCStateTransferring) || BothEnded();
    }));
    ASSERT_EQ(listenRecord.states.back(), kOCStateAuthenticating);
    EXPECT_EQ(caller->Disconnect(0, true), 0u);
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    caller = listener = nullptr;
    EXPECT_EQ(callRecord.states.back(), kOCStateIdle);
    EXPECT_EQ(callRecord.endReason, 0u) << std::hex << callRecord.endReason;
    EXPECT_EQ(listenRecord.states.back(), kOCStateIdle) << testing::PrintToString(listenRecord.states);
    EXPECT_EQ(listenRecord.endReason, 0u) << std::hex << listenRecord.endReason;
    EXPECT_EQ(listenRecord.lastCallControlState, kCCS_NOT_CONNECTED);
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
}

TEST_F(CSMConnectTest, CallerMetadataReachesTheListenerAfterTheAcknowledgement)
{
    StartListen();
    StartCall();
    caller->mMetadataText = R"({"fwd_user":["caller"],"subject":"monthly report"})";
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothTransferring() || callRecord.ended || listenRecord.ended; }));
    ASSERT_TRUE(BothTransferring());
    ASSERT_TRUE(csmtest::RunUntil([&] { return listener->mMetadata != nullptr || listenRecord.ended; }));
    ASSERT_NE(listener->mMetadata, nullptr);
    EXPECT_EQ(listener->mMetadata->ForwardUsers(), std::vector<std::string>{"caller"});
    EXPECT_TRUE(BothTransferring());
}

}  // namespace

namespace {

TEST_F(CSMConnectTest, TheUnitsPacketsWaitInABoundedOutboxWhileTheTransportIsFull)
{
    // Packets handed over by another thread (here the main thread, as a
    // transfer unit's worker would) while the transport takes nothing: the
    // connection keeps many of them, but never much more than its bound, and
    // loses none. Then the transport either gets room again (they all leave,
    // in order, and the waiting worker is told), or the connection is ended
    // with them still held (it ends in order and frees them), or it is asked
    // to disconnect with them still held (they all leave before the request
    // to disconnect, which the peer answers).
    constexpr uint32_t kAbortCode = 0x90008;
    enum Ending { kRoomAgain, kEndedWhileFull, kDisconnectWhileFull };
    for (const Ending ending : {kRoomAgain, kEndedWhileFull, kDisconnectWhileFull}) {
        const bool room = ending == kRoomAgain;
        SCOPED_TRACE(ending == kRoomAgain ? "room again" : ending == kEndedWhileFull ? "ended while full" : "disconnect while full");
        callRecord = {};
        listenRecord = {};
        link.reset();
        link = std::make_unique<csmtest::MemoryLink>();
        ASSERT_TRUE(ConnectBoth());
        MemoryEnd& end = link->End(0);
        end.SetSendBusy(true);
        const size_t writesBefore = end.Writes().size();
        const FrameOptions options = caller->PacketHandler()->Options();
        size_t handed = 0;
        size_t largest = 0;
        while (!caller->TransferSendBusy()) {
            Packet packet = BuildPolling(caller->LocalUserNumber(), options);
            ASSERT_TRUE(packet);
            largest = std::max<size_t>(largest, packet.size());
            ASSERT_EQ(caller->SendTransferPacket(std::move(packet), true), 0u);
            ++handed;
            ASSERT_LE(caller->OutboxBytes(), CSM::kOutboxBound + largest);
        }
        EXPECT_GT(handed, 1u);
        const size_t held = caller->OutboxBytes();
        EXPECT_GE(held, CSM::kOutboxBound);
        (void)caller->WaitForTransferSendSide(0);  // a raise from before, when it held nothing

        // Steps of the connection meanwhile write nothing and drop nothing.
        const uint64_t start = link->clock.micros;
        ASSERT_TRUE(csmtest::RunUntil([&] { return link->clock.micros >= start + 200'000; }));
        EXPECT_EQ(caller->OutboxBytes(), held);
        EXPECT_EQ(end.Writes().size(), writesBefore);
        EXPECT_FALSE(caller->WaitForTransferSendSide(0));

        if (room) {
            end.SetSendBusy(false);
            ASSERT_TRUE(csmtest::RunUntil([&] { return caller->OutboxBytes() == 0; }));
            EXPECT_TRUE(caller->WaitForTransferSendSide(0));
            // Every packet was written, one frame a write, numbered in order.
            const auto& writes = end.Writes();
            ASSERT_GE(writes.size(), writesBefore + handed);
            uint16_t last = 0;
            for (size_t i = writesBefore; i < writes.size(); ++i) {
                ASSERT_GE(writes[i].size(), size_t{kPktPacketId} + 2);
                const uint16_t id = LoadBig16(writes[i].data() + kPktPacketId);
                if (i > writesBefore) {
                    EXPECT_EQ(id, static_cast<uint16_t>(last + 1)) << i;
                }
                last = id;
            }
        }
        if (ending == kDisconnectWhileFull) {
            ASSERT_EQ(caller->Disconnect(0, false), 0u);
            ASSERT_TRUE(csmtest::RunUntil([&] { return link->clock.micros >= start + 400'000; }));
            end.SetSendBusy(false);
            ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
            // Every packet handed over was written before the request.
            const auto& writes = end.Writes();
            size_t before = 0;
            bool requested = false;
            for (size_t i = writesBefore; i < writes.size() && !requested; ++i) {
                ASSERT_GE(writes[i].size(), size_t{kPktType} + 2);
                const uint16_t type = LoadBig16(writes[i].data() + kPktType);
                if (type == kPS_ReqDisconnect)
                    requested = true;
                else if (type == 0 && LoadBig16(writes[i].data() + kPktClass) == 184)
                    ++before;
            }
            EXPECT_TRUE(requested);
            EXPECT_GE(before, handed);  // and the connection's own polls
        } else {
            ASSERT_EQ(caller->Disconnect(kAbortCode, true), 0u);
            ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
        }
        caller = listener = nullptr;
        EXPECT_EQ(callRecord.states.back(), kOCStateIdle);
        EXPECT_EQ(listenRecord.states.back(), kOCStateIdle);
    }
}

}  // namespace
