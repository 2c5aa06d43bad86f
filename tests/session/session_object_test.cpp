/*
 * Checks sessions, listeners and the kq_session_* list against connections that the test moves by
 * hand. A posted call or listen puts a FakeConnection in sStarted; the test changes its state with
 * MoveTo, finishes it with End and looks at what the owner made of it. Events land in gEvents, the
 * hook's reports in gAssistant. Removal only unlists a session: the fixture frees it later through
 * DeleteRemoved, so a test may still read a session whose connection has ended. The shutdown test
 * at the end uses cooperative threads instead of hand-made moves.
 */
#include "session/session_object.h"
#include <chrono>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_connection.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "session/session_engine_hooks.h"
#include "support/hang_limit.h"

namespace {

struct Event {
    int32_t event;
    SessionObject* session;
    uint32_t contact;
};
std::vector<Event> gEvents;
std::vector<std::pair<SessionObject*, int32_t>> gAssistant;  // ConnectionStateChanged

int32_t RecordEvent(int32_t event, SessionObject* session, uint32_t contact)
{
    gEvents.push_back({event, session, contact});
    return 0;
}

// The assistant's part: record the events and delete removed sessions.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gEvents.clear();
        gAssistant.clear();
        kq_session_set_event_callback(&RecordEvent);
        SessionEngineHooks hooks{};
        hooks.ConnectionStateChanged = [](SessionObject* s, int32_t e) { gAssistant.emplace_back(s, e); };
        mPrevious = RegisterSessionEngineHooks(hooks);
        ASSERT_EQ(kq_session_init(), 0u);
        CM_RegisterErrorTexts();
    }
    void TearDown() override
    {
        // End takes the connection out of sStarted, which is what lets this loop finish. The
        // connections must end first: that unlists their sessions, and DeleteRemoved frees only
        // sessions that are no longer listed.
        while (!FakeConnection::sStarted.empty())
            FakeConnection::End(FakeConnection::sStarted.back());
        DeleteRemoved();
        EXPECT_EQ(kq_session_count(), 0);
        kq_session_set_event_callback(nullptr);
        (void)RegisterSessionEngineHooks(mPrevious);
    }
    // Deletes every session reported removed, as the assistant does.
    void DeleteRemoved()
    {
        // Event 1 says that a removal was reported; the list check keeps a session that is still
        // listed from being freed. Deleting here and not in RecordEvent means that no session is
        // freed while it is still reporting.
        for (const Event& e : gEvents)
            if (e.event == 1 && !kq_session_is_listed(e.session)) {
                kq_session_delete(e.session);
                for (Event& later : gEvents)
                    if (later.session == e.session) later.session = nullptr;
            }
    }
    std::vector<int32_t> EventKinds() const
    {
        std::vector<int32_t> kinds;
        for (const Event& e : gEvents)
            kinds.push_back(e.event);
        return kinds;
    }

    FakeMethods methods;
    TransferTask task;
    SessionEngineHooks mPrevious{};
};

}  // namespace

// Two ways to fail. In the first round a start would succeed, but NoSuchMethod is not a known
// method; in the second the method Fake exists and its connection refuses to start. Either way the
// session must not stay listed.
TEST_F(SessionTest, ACallThatFailsBeforeItRunsIsUnlistedAndShutdownDoesNotWait)
{
    for (uint32_t startResult : {0u, kOC_ERR_CALL_THREAD}) {
        gEvents.clear();
        FakeConnection::sStartResult = startResult;
        const char* method = startResult == 0 ? "NoSuchMethod" : "Fake";
        SCOPED_TRACE(method);
        uint32_t expected = startResult == 0 ? kOC_ERR_TOOL_NOT_INSTALLED : kOC_ERR_CALL_THREAD;
        EXPECT_EQ(kq_session_post_call(FakeMethods::Name(method).Data(), "host#1", task), expected);
        EXPECT_EQ(kq_session_count(), 0);
        ASSERT_FALSE(gEvents.empty());
        EXPECT_EQ(gEvents.front().event, 0);
        EXPECT_EQ(gEvents.back().event, 1);  // the assistant learns that it is gone
        EXPECT_TRUE(OpenComm::OpenConnections().empty());
        // No session and no connection is left to wait for. The second round posts again after
        // this shutdown without another kq_session_init.
        EXPECT_EQ(kq_session_shutdown(), 0u);  // returns at once
        DeleteRemoved();
    }
}

TEST_F(SessionTest, ASessionFollowsItsConnectionFromCallToEnd)
{
    task.contactId = 12;
    task.taskValues[0] = 3;
    ASSERT_EQ(kq_session_post_call(FakeMethods::Name().Data(), "host#1", task), 0u);
    ASSERT_EQ(kq_session_count(), 1);
    SessionObject* session = kq_session_get(1);
    ASSERT_EQ(FakeConnection::sStarted.size(), 1u);
    FakeConnection* connection = FakeConnection::sStarted[0];
    EXPECT_EQ(session->GetOpenComm(), connection);
    EXPECT_EQ(session->GetCalledClient(), 12u);
    EXPECT_EQ(session->mTaskID[0], 3);
    EXPECT_EQ(EventKinds(), (std::vector<int32_t>{0, 2}));
    // An event carries the connected contact, not the called one: it is 0 here although contact 12
    // was called, and 40 in the last event, once the connection has a client.
    EXPECT_EQ(gEvents[0].contact, 0u);
    EXPECT_TRUE(kq_session_contact_called(12));
    EXPECT_EQ(kq_session_find_by_contact_id(12), session);
    EXPECT_EQ(kq_session_find_by_name(session->GetName()), session);

    struct Step {
        int32_t connectionState;
        int32_t sessionState;
    };
    // The order matters for the rows that expect no change: Listening follows Calling and must
    // leave SESSION_STATE_CALLING, and 11 follows Disconnecting and must leave
    // SESSION_STATE_DISCONNECTING.
    const Step steps[] = {
        {kOCStateCalling, SESSION_STATE_CALLING},
        {kOCStateListening, SESSION_STATE_CALLING},  // 1 and 2 leave it unchanged
        {kOCStateConnecting, SESSION_STATE_CONNECTING},
        {kOCStateEstablished, SESSION_STATE_CONNECTED},
        {kOCStateAuthenticating, SESSION_STATE_AUTHENTICATING},
        {kOCStateTransferring, SESSION_STATE_FILEXFER},
        {kOCStateHeld, SESSION_STATE_CONNECTION_HELD},
        {kOCStateDisconnecting, SESSION_STATE_DISCONNECTING},
        {11, SESSION_STATE_DISCONNECTING},
        {kOCStateIdle, SESSION_STATE_NO_ACTIVITY},
    };
    connection->mConnectedClient = 40;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.connectionState);
        connection->MoveTo(step.connectionState);
        EXPECT_EQ(session->GetState(), step.sessionState);
    }
    EXPECT_EQ(session->GetConnectedClient(), 40u);
    // The flag outlasts the state that set it; the session has since gone on to
    // SESSION_STATE_NO_ACTIVITY.
    EXPECT_EQ(session->mWasTransferring, 1);
    EXPECT_EQ(gEvents.back().contact, 40u);
    EXPECT_EQ(gAssistant.front().second, 0);

    FakeConnection::End(connection);
    EXPECT_EQ(kq_session_count(), 0);
    EXPECT_EQ(gEvents.back().event, 1);
    EXPECT_EQ(gAssistant.back(), std::make_pair(session, 1));
    // The session is unlisted but not yet freed, so it can be read; its link to the ended
    // connection must be gone.
    EXPECT_EQ(session->GetOpenComm(), nullptr);
}

// kq_session_contact_in_call turns false as soon as mCallOver is set, kq_session_contact_connected
// only when the connection ends. Contact 41 is the control: no session here has it.
TEST_F(SessionTest, ASessionWhoseCallIsOverNoLongerCountsAgainstALogin)
{
    ASSERT_EQ(kq_session_post_call(FakeMethods::Name().Data(), "host#1", task), 0u);
    ASSERT_EQ(FakeConnection::sStarted.size(), 1u);
    FakeConnection* connection = FakeConnection::sStarted[0];
    connection->mConnectedClient = 40;
    connection->MoveTo(kOCStateEstablished);
    EXPECT_TRUE(kq_session_contact_in_call(40));
    EXPECT_FALSE(kq_session_contact_in_call(41));
    // Its end acknowledged: the contact may log in again, while the session
    // is still listed (and its contact still connected) until it goes.
    connection->mCallOver = true;
    EXPECT_FALSE(kq_session_contact_in_call(40));
    EXPECT_TRUE(kq_session_contact_connected(40));
    FakeConnection::End(connection);
    EXPECT_FALSE(kq_session_contact_connected(40));
}

// The key asked for is task.hostAddr, without the #1 of the posted address. J_1_3 differs from the
// token in its last character only, so a match on a prefix would show up.
TEST_F(SessionTest, TokenAndRequestKeyTestsLookAtListedConnections)
{
    task.who = "J_1_2";
    task.hostAddr = "server";
    ASSERT_EQ(kq_session_post_call(FakeMethods::Name().Data(), "server#1", task), 0u);
    EXPECT_TRUE(kq_session_token_in_use("J_1_2"));
    EXPECT_FALSE(kq_session_token_in_use("J_1_3"));
    EXPECT_TRUE(kq_session_request_key_in_use("server"));
    EXPECT_EQ(kq_session_count_state_machines(), 0);
    EXPECT_EQ(kq_session_count_non_machine(), 1);
    std::string token;
    kq_session_get(1)->GetRequestToken(token);
    EXPECT_EQ(token, "J_1_2");
}

TEST_F(SessionTest, RemovingAnUnlistedSessionStillReportsIt)
{
    SessionObject session;
    EXPECT_EQ(kq_session_remove(&session), 0);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].event, 1);
    // This session lives on the stack, so its event 1 record must not reach DeleteRemoved in
    // TearDown, which would delete it.
    gEvents.clear();
}

// A session takes a connection on kOCEventCreated while that connection is in
// kOCStateCallRequested, as in the next test. Here it is already connecting, so neither the
// callback nor the hook hears of it.
TEST_F(SessionTest, ACreatedNotificationOutsideACallRequestIsIgnored)
{
    SessionObject session;
    FakeConnection connection;
    connection.mState = kOCStateConnecting;
    connection.SetOwner(reinterpret_cast<uintptr_t>(&session));
    connection.Notify(kOCEventCreated);
    EXPECT_EQ(session.GetOpenComm(), nullptr);
    EXPECT_TRUE(gEvents.empty());
    EXPECT_TRUE(gAssistant.empty());
}

// The connection holds its owner as a bare integer and cannot notice that the object is gone, so
// the owner's destructor has to set mOwnerRefCon to 0. Both kinds of owner are tried.
TEST_F(SessionTest, AConnectionThatOutlivesItsOwnerNotifiesNoOne)
{
    FakeConnection connection;
    connection.mState = kOCStateCallRequested;
    {
        SessionObject session;
        connection.SetOwner(reinterpret_cast<uintptr_t>(&session));
        connection.Notify(kOCEventCreated);
        EXPECT_EQ(session.GetOpenComm(), &connection);
    }
    EXPECT_EQ(connection.mOwnerRefCon, 0u);
    connection.MoveTo(kOCStateConnecting);  // reaches no freed session
    {
        ListenObject listener(FakeMethods::Name().Data(), "#1", false);
        connection.mState = kOCStateListenRequested;
        connection.SetOwner(reinterpret_cast<uintptr_t>(&listener));
        // The owner is only a number to the connection, so the procedure that turns it back into
        // an object must fit the owner's type.
        connection.SetNotifyProc(&ListenObject::OpenCommNotification);
        connection.Notify(kOCEventCreated);
        EXPECT_EQ(listener.GetOpenComm(), &connection);
    }
    EXPECT_EQ(connection.mOwnerRefCon, 0u);
    connection.MoveTo(kOCStateConnecting);
    EXPECT_EQ(kq_session_count(), 0);
    gEvents.clear();
}

TEST_F(SessionTest, AListenerHandsEachCallToASessionAndListensAgain)
{
    ListenObject listener(FakeMethods::Name().Data(), "#5000", true);
    ASSERT_EQ(listener.PostListen(), 0u);
    ASSERT_EQ(FakeConnection::sStarted.size(), 1u);
    FakeConnection* listening = FakeConnection::sStarted[0];
    EXPECT_EQ(listener.GetOpenComm(), listening);  // reached the listener, no wait
    EXPECT_EQ(listening->mAddress, "#5000");

    listening->MoveTo(kOCStateListening);
    EXPECT_EQ(listener.ListenStatus(), kListenListening);

    listening->mConnectedClient = 8;
    listening->MoveTo(kOCStateConnecting);  // a call came in
    EXPECT_EQ(listener.ListenStatus(), kListenCallHandedOver);
    EXPECT_EQ(listener.GetOpenComm(), nullptr);
    ASSERT_EQ(kq_session_count(), 1);
    SessionObject* session = kq_session_get(1);
    EXPECT_EQ(session->GetOpenComm(), listening);
    EXPECT_EQ(session->mListener, &listener);
    // Nobody was called for an incoming call, so this is 0 where a posted call gives
    // task.contactId.
    EXPECT_EQ(session->GetCalledClient(), 0u);

    listening->MoveTo(kOCStateEstablished);
    EXPECT_EQ(session->GetConnectedClient(), 8u);
    FakeConnection::End(listening);  // the call ends: the listener listens again
    EXPECT_EQ(kq_session_count(), 0);
    // One entry again, but a new connection: the ended one left the list and the listener's next
    // listen joined it.
    ASSERT_EQ(FakeConnection::sStarted.size(), 1u);
    EXPECT_EQ(listener.GetOpenComm(), FakeConnection::sStarted[0]);
    EXPECT_EQ(listener.mCallCount, 1);  // cleared when it listened, counted again

    // A listen that fails to open: status failed, disabled, the error kept.
    FakeConnection* second = FakeConnection::sStarted[0];
    // Set before the move, because the listener takes the text over when the failing state
    // arrives, before End.
    second->error.SetCString("port in use");
    second->MoveTo(11);  // a state a listen never reaches
    EXPECT_EQ(listener.ListenStatus(), kListenFailed);
    EXPECT_EQ(listener.mEnabled, 0);
    EXPECT_EQ(listener.mErrorText.ToStdString(), "port in use");
    FakeConnection::End(second);
    EXPECT_EQ(listener.GetOpenComm(), nullptr);
}

TEST_F(SessionTest, AnAbortAskedWhileACallIsTakenEndsTheListening)
{
    // The listen's thread gives the baton up while it takes a call, so an
    // abort of the listen can be asked before the call is reported; the
    // request reaches the connection that now carries the call. The listening
    // must still end: the call is handed over and no new listen starts (one
    // would never hear the abort, and the abort would wait for it for ever).
    ListenObject listener(FakeMethods::Name().Data(), "#5000", true);
    ASSERT_EQ(listener.PostListen(), 0u);
    ASSERT_EQ(FakeConnection::sStarted.size(), 1u);
    FakeConnection* listening = FakeConnection::sStarted[0];
    listening->concurrent = true;
    listening->MoveTo(kOCStateListening);
    int listensStarted = 0;
    // Runs inside AbortListen, in the place of the listen's thread: the abort is already asked
    // when the call gets reported.
    listening->onAbort = [&] {
        listening->MoveTo(kOCStateConnecting);  // the call is reported
        // Walks a copy, because End removes connections from sStarted during the loop.
        for (FakeConnection* started : std::vector<FakeConnection*>(FakeConnection::sStarted))
            if (started != listening) {
                ++listensStarted;
                FakeConnection::End(started);  // so that the abort's wait ends
            }
    };
    EXPECT_EQ(listener.AbortListen(), 0u);
    EXPECT_EQ(listening->aborts, 1);
    EXPECT_EQ(listensStarted, 0);
    EXPECT_EQ(listener.GetOpenComm(), nullptr);
    // Idle, not kListenCallHandedOver as after an ordinary hand-over: here the abort settles the
    // status.
    EXPECT_EQ(listener.ListenStatus(), kListenIdle);
    ASSERT_EQ(kq_session_count(), 1);  // the call, handed over
    EXPECT_EQ(kq_session_get(1)->GetOpenComm(), listening);
    // The call is still open until TearDown ends it, while the closure refers to locals of this
    // test, so it is taken off in time.
    listening->onAbort = nullptr;
}

// The failure is recorded when the connection ends with an error text set; kOCStateIdle by itself
// leaves the status alone. State 11 in the hand-over test fails the listen at once, before any
// End.
TEST_F(SessionTest, AListenThatEndsWithAnErrorLeavesItWithTheListener)
{
    ListenObject listener(FakeMethods::Name().Data(), "#1", true);
    ASSERT_EQ(listener.PostListen(), 0u);
    FakeConnection* connection = FakeConnection::sStarted.at(0);
    connection->error.SetCString("Couldn't create connection for listening.");
    connection->MoveTo(kOCStateIdle);
    EXPECT_EQ(listener.ListenStatus(), kListenIdle);  // state 0 alone changes nothing
    FakeConnection::End(connection);
    EXPECT_EQ(listener.GetOpenComm(), nullptr);
    EXPECT_EQ(listener.ListenStatus(), kListenFailed);
    EXPECT_EQ(listener.mEnabled, 0);
    EXPECT_EQ(listener.mErrorText.ToStdString(), "Couldn't create connection for listening.");
}

TEST_F(SessionTest, AListenThatCannotStartFails)
{
    ListenObject listener(FakeMethods::Name("Missing").Data(), "#1", true);
    EXPECT_EQ(listener.PostListen(), kOC_ERR_TOOL_NOT_INSTALLED);
    EXPECT_EQ(listener.ListenStatus(), kListenFailed);
    EXPECT_EQ(listener.mEnabled, 0);
    EXPECT_EQ(listener.mErrorText.ToStdString(), "The specified tool is not installed.");
}

// Runs without the fixture, so it calls kq_session_init itself. The upper half of a code is the
// module: 0x110001 has 0x11, or 17, above and error 1 below.
TEST(SessionTexts, ModuleSeventeen)
{
    ASSERT_EQ(kq_session_init(), 0u);
    struct Case {
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0x110001, "Not enough memory to place the call."},
        {0x110003, "Not enough memory to place the call."},
        {0x110005, "A client who was already connected attempted to connect again."},
        {0x110007, "There is not enough memory to perform communications."},
        {0x110009, "An unknown error occurred in the communications session module."},
    };
    for (const Case& c : cases) {
        char text[256] = {};
        request_module_error_string(c.code, text);
        EXPECT_STREQ(text, c.text) << c.code;
    }
    EXPECT_STREQ(SessionStateName(6), "SESSION_STATE_CONNECTION_HELD");
    EXPECT_STREQ(SessionStateName(8), "* UNKNOWN *");
}

// ---- shutdown with connection threads

namespace {

// A connection whose cooperative thread ends the connection some yields
// after it was asked to disconnect.
class ThreadedConnection : public FakeConnection {
public:
    uint32_t StartCallThread(const char* address, uint32_t) override
    {
        mAddress = address;
        CooperativeThreadInfo* record = nullptr;
        OSErr rc = CooperativeThread::NewCooperativeThread(&Run, "test call", this, false, &record);
        if (rc != 0) return kOC_ERR_CALL_THREAD;
        // Run reads mThread only after a disconnect was asked, so setting it once the thread
        // exists is early enough.
        mThread = record;
        return 0;
    }
    // Only leaves the reason for Run to find and returns at once. It must not be 0, which Run
    // takes to mean that nobody has asked.
    uint32_t Disconnect(uint32_t reason, bool) override
    {
        mReason = reason;
        return 0;
    }

private:
    static void Run(void* argument)
    {
        auto* self = static_cast<ThreadedConnection*>(argument);
        self->MoveTo(kOCStateConnecting);
        // Threads here are cooperative: without the yield this loop would keep the thread that is
        // to call Disconnect from running.
        while (self->mReason == 0)
            CooperativeThread::YieldToAnyThread(1);
        self->MoveTo(kOCStateDisconnecting);
        CooperativeThread::YieldToAnyThread(1);
        self->mState = kOCStateIdle;
        self->Notify(kOCEventEnding);
        // mThread must be read before the delete, and nothing may touch self after it. The
        // connection frees itself, so the unique_ptr from Create must have let go of it by then.
        CooperativeThread::ScheduleDisposal(self->mThread);
        delete self;
    }
    uint32_t mReason = 0;
    CooperativeThreadInfo* mThread = nullptr;
};

class ThreadedCreator : public OpenCommCreator {
public:
    ThreadedCreator() : OpenCommCreator(FakeMethods::Name("Threaded").Data()) {}
    std::unique_ptr<OpenComm> Create() override { return std::make_unique<ThreadedConnection>(); }
};

}  // namespace

TEST_F(SessionTest, ShutdownDisconnectsEverySessionAndWaitsForTheirThreads)
{
    ASSERT_TRUE(CooperativeThread::Initialize());
    OpenCommMethods().Append(std::make_unique<ThreadedCreator>());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kq_session_post_call(FakeMethods::Name("Threaded").Data(), "h#1", task), 0u);
    // The call threads start when the machine gets round to them: wait
    // (within the hang limit) until each has moved its session on.
    EXPECT_EQ(kq_session_count(), 3);
    auto allConnecting = [] {
        for (int i = 1; i <= 3; ++i)
            if (kq_session_get(i)->GetState() != SESSION_STATE_CONNECTING) return false;
        return true;
    };
    // Yielding lets the call threads run. The wait makes sure that the shutdown meets threads
    // already waiting in Run, not ones yet to start.
    EXPECT_TRUE(testlimits::RepeatUntil(allConnecting, [] { CooperativeThread::YieldToAnyThread(1); }));
    // Must keep the other threads running until the three connections are gone; the empty list
    // right afterwards shows that it waited.
    ASSERT_EQ(kq_session_shutdown(), 0u);
    EXPECT_EQ(kq_session_count(), 0);
    EXPECT_TRUE(OpenComm::OpenConnections().empty());
    CooperativeThread::Shutdown();
}
