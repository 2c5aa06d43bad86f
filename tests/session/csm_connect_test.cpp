// Two state machines in one process, a call and a listen over the in-memory
// pair with an injected clock: the start-up, authentication, the normal
// protocol with its polling, the disconnect handshake and the close.
#include <gtest/gtest.h>

#include "csm_test_env.h"
#include "runtime/cooperative_thread.h"
#include "session/auth_block.h"
#include "session/csm.h"

namespace {

using csmtest::ConnectionRecord;

constexpr uint32_t kCallerNumber = 100;
constexpr uint32_t kServerNumber = 200;

class CSMConnectTest : public csmtest::DatabaseTest {
protected:
    void SetUp() override
    {
        csmtest::DatabaseTest::SetUp();
        ASSERT_TRUE(CooperativeThread::Initialize());
        link = std::make_unique<csmtest::MemoryLink>();
        // The listener knows the caller by the id of the caller's token; the
        // caller's contact for the server is a new one without an id.
        callerOnServer = AddContact("caller", "C", kCallerNumber ^ kAuthenticationMask);
        serverOnCaller = AddContact("server", "S", 0);
    }
    void TearDown() override
    {
        // Whatever still runs is told to end, and the test waits for it.
        if (caller && !callRecord.ended) (void)caller->Disconnect(kKQ_ERR_CANCELLED, true);
        if (listener && !listenRecord.ended) (void)listener->Abort();
        (void)csmtest::RunUntil([&] { return callRecord.ended && listenRecord.ended; });
        link.reset();
        CooperativeThread::Shutdown();
        csmtest::DatabaseTest::TearDown();
    }

    void StartListen(const std::string& token = "J_" + std::to_string(kServerNumber) + "_0")
    {
        listener = csmtest::NewRecordedConnection(listenRecord);
        listener->mState = kOCStateListenRequested;
        listener->mRequestToken = token;
        ASSERT_EQ(listener->StartListenThread("mem#1"), 0u);
    }
    void StartCall(const std::string& token = "J_" + std::to_string(kCallerNumber) + "_0")
    {
        caller = csmtest::NewRecordedConnection(callRecord);
        caller->mState = kOCStateCallRequested;
        caller->mIsCall = 1;
        caller->mRequestToken = token;
        ASSERT_EQ(caller->StartCallThread("mem#0", serverOnCaller), 0u);
    }
    bool BothTransferring()
    {
        return !callRecord.states.empty() && callRecord.states.back() == kOCStateTransferring &&
               !listenRecord.states.empty() && listenRecord.states.back() == kOCStateTransferring;
    }

    std::unique_ptr<csmtest::MemoryLink> link;
    uint32_t callerOnServer = 0;
    uint32_t serverOnCaller = 0;
    CSM* caller = nullptr;
    CSM* listener = nullptr;
    ConnectionRecord callRecord;
    ConnectionRecord listenRecord;
};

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

}  // namespace
