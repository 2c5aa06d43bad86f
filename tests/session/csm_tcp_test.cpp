// Two state machines over a real TCP connection of the connection tools on
// 127.0.0.1 (a port of the system's choice), with the real clock: the whole
// start-up, the normal protocol and the disconnect handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cpi/net_stream.h"
#include "cpi/tcp_library.h"
#include "csm_test_env.h"
#include "runtime/cooperative_thread.h"
#include "session/auth_block.h"
#include "session/cpi_glue.h"
#include "session/csm.h"
#include "support/hang_limit.h"
#include "support/listening_port.h"

namespace {

using csmtest::ConnectionRecord;

// Gives the baton away (1 ms at a time) until `done` holds (within the hang
// limit).
bool WaitFor(const std::function<bool()>& done)
{
    return testlimits::RepeatUntil(done, [] { CooperativeThread::YieldToAnyThread(1); });
}

class CSMTcpTest : public csmtest::DatabaseTest {
public:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // The library and the connection tools are set up once for the whole process; the thread
        // runtime below is started and shut down with each test.
        static bool started = false;
        if (!started) {
            InitTCPLibrary();
            SetNetStreamTimeouts({500, 500});
            ASSERT_EQ(CPIGlue_Init(), 0u);
            started = true;
        }
        ASSERT_TRUE(CooperativeThread::Initialize());
        // The contact stores the caller's number XORed with the mask, while the call's token
        // carries the plain number.
        callerOnServer = AddContact("caller", "C", csmtest::kCallerNumber ^ kAuthenticationMask);
        serverOnCaller = AddContact("server", "S", 0);
    }
    void TearDown() override
    {
        // An ended connection may have deleted its object already, so the record is asked before
        // the pointer is used.
        if (caller && !callRecord.ended) (void)caller->Disconnect(kKQ_ERR_CANCELLED, true);
        if (listener && !listenRecord.ended) (void)listener->Abort();
        (void)WaitFor([&] { return (!caller || callRecord.ended) && (!listener || listenRecord.ended); });
        // Follows the wait, because the connections need the baton to reach their end.
        CooperativeThread::Shutdown();
        DatabaseTest::TearDown();
    }

    uint32_t callerOnServer = 0;
    uint32_t serverOnCaller = 0;
    // Not owned: a connection deletes itself once it has ended.
    CSM* caller = nullptr;
    CSM* listener = nullptr;
    ConnectionRecord callRecord;
    ConnectionRecord listenRecord;
};

TEST_F(CSMTcpTest, CallAndListenOverLoopbackTcp)
{
    listener = csmtest::NewRecordedConnection(listenRecord);
    listener->mState = kOCStateListenRequested;
    listener->mRequestToken = "J_" + std::to_string(csmtest::kServerNumber) + "_0";
    // Port 0 lets the system choose a free port, which is read back below and put into the
    // caller's address.
    ASSERT_EQ(listener->StartListenThread("127.0.0.1#0"), 0u);
    uint16_t port = 0;
    // The condition stores the port as it tests it; a listener that ended early leaves it at 0,
    // and the next check shows its error text.
    ASSERT_TRUE(WaitFor([&] { return listenRecord.ended || (port = ListeningPortOf(listener)) != 0; }));
    ASSERT_NE(port, 0) << listenRecord.errorText;

    caller = csmtest::NewRecordedConnection(callRecord);
    caller->mState = kOCStateCallRequested;
    caller->mIsCall = 1;
    caller->mRequestToken = "J_" + std::to_string(csmtest::kCallerNumber) + "_0";
    ASSERT_EQ(caller->StartCallThread(("127.0.0.1#" + std::to_string(port)).c_str(), serverOnCaller), 0u);

    auto transferring = [](const ConnectionRecord& r) {
        return !r.states.empty() && r.states.back() == kOCStateTransferring;
    };
    // Either ending stops the wait too, so a failed start-up shows both reasons at once.
    ASSERT_TRUE(WaitFor([&] {
        return (transferring(callRecord) && transferring(listenRecord)) || callRecord.ended || listenRecord.ended;
    }));
    ASSERT_TRUE(transferring(callRecord) && transferring(listenRecord))
        << std::hex << callRecord.endReason << " " << listenRecord.endReason;
    // Both sides share one database; each has to have found the contact that stands for the other.
    EXPECT_EQ(callRecord.connectedClient, serverOnCaller);
    EXPECT_EQ(listenRecord.connectedClient, callerOnServer);

    EXPECT_EQ(caller->Disconnect(0, true), 0u);
    ASSERT_TRUE(WaitFor([&] { return callRecord.ended && listenRecord.ended; }));
    // The objects may be gone from here on, and TearDown must not touch them.
    caller = listener = nullptr;
    EXPECT_EQ(callRecord.endReason, 0u);
    EXPECT_EQ(listenRecord.endReason, 0u);
    EXPECT_EQ(callRecord.states.back(), kOCStateIdle);
    EXPECT_EQ(listenRecord.states.back(), kOCStateIdle);
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
}

}  // namespace
