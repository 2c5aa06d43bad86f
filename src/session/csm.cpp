// The connection state machine: threads, the call-control layer, the idle
// step and the state-change reports. Start-up and authentication are in
// csm_startup.cpp, keep-alive, the disconnect handshake and the close in
// csm_close.cpp.
#include "session/csm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <istream>
#include <utility>

#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "runtime/time_dates.h"
#include "runtime/toolbox_misc.h"
#include "session/auth_block.h"
#include "session/cpi_glue.h"
#include "session/methods_registry.h"
#include "session/session_debug.h"
#include "session/session_engine_hooks.h"
#include "session/session_errors.h"
#include "session/session_object.h"

namespace {

// One set of hooks for the whole process, built on first use. Its members start empty, so callers
// outside this pair go through GetCSMHooks, which fills the gaps before handing it out.
CSMHooks& Hooks()
{
    static CSMHooks hooks;
    return hooks;
}

// Works on its own copy and fills just the members that are empty, so a caller of SetCSMHooks may
// replace a single hook and get the defaults for the rest.
CSMHooks Completed(CSMHooks hooks)
{
    if (!hooks.ticks) hooks.ticks = [] { return TickCount60(); };
    if (!hooks.micros) hooks.micros = [] { return MicrosecondCounter(); };
    // This must come before the default yield is filled in below, because it asks whether the
    // caller supplied one. With a caller's yield, a wait of 5 ms becomes yield(5) and the wake-up
    // is not looked at; without one, the wait sleeps on the wake-up and ends early when it is
    // raised.
    if (!hooks.wait) {
        if (hooks.yield)
            hooks.wait = [yield = hooks.yield](uint32_t milliseconds, ConnectionWakeup&) { yield(milliseconds); };
        else
            hooks.wait = [](uint32_t milliseconds, ConnectionWakeup& wakeup) { (void)wakeup.Wait(milliseconds); };
    }
    if (!hooks.yield) hooks.yield = DefaultPacketClock().yield;
    // The default leaves the address argument unused: NewConfiguredTool gives the address to the
    // new transport afterwards, through CPI_SetConfig.
    if (!hooks.newTransport)
        hooks.newTransport = [](ConstStringPtr method, const char*, CPINotifyProc callback, CPIContext context,
                                StringPtr errorText,
                                tCPIPtr& out) { return CPIGlue_New(method, callback, context, errorText, out); };
    return hooks;
}

// Copies a C text into a Str255, cut to 255 bytes.
void SetPString(StringPtr out, const char* text)
{
    // The first byte holds the length, which is why 255 is the limit. The caller must give room
    // for n + 1 bytes, at most 256, and no terminating zero is written.
    const size_t n = std::min<size_t>(std::strlen(text), 255);
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, text, n);
}

std::string PStringText(ConstStringPtr text)
{
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

// Gives null for a value outside the list, which SetCallControlState uses to pick its "not
// recognized" message.
const char* CallStateName(int32_t state)
{
    switch (state) {
        case kCCS_NOT_CONNECTED:
            return "kCCS_NOT_CONNECTED";
        case kCCS_LISTEN_PENDING:
            return "kCCS_LISTEN_PENDING";
        case kCCS_LISTEN_ABORTED:
            return "kCCS_LISTEN_ABORTED";
        case kCCS_CALL_PENDING:
            return "kCCS_CALL_PENDING";
        case kCCS_CALL_ABORTED:
            return "kCCS_CALL_ABORTED";
        case kCCS_CONNECTING:
            return "kCCS_CONNECTING";
        case kCCS_CONNECTION_ESTABLISHED:
            return "kCCS_CONNECTION_ESTABLISHED";
        case kCCS_AUTHENTICATING:
            return "kCCS_AUTHENTICATING";
        case kCCS_CONNECTED:
            return "kCCS_CONNECTED";
        case kCCS_DISCONNECTING:
            return "kCCS_DISCONNECTING";
        case kCCS_DISCONNECTED:
            return "kCCS_DISCONNECTED";
        default:
            return nullptr;
    }
}

// The common answer to a request the current call-control state does not allow, such as a second
// CM_postCall while one is pending, and to a state value the switches do not know.
uint32_t IllegalStateForFunction()
{
    return kCM_ERR_API_NOT_AVAILABLE;
}

// The state machine's creator: one per connection tool.
class CSMCreator final : public OpenCommCreator {
public:
    explicit CSMCreator(ConstStringPtr name) : OpenCommCreator(name) {}
    std::unique_ptr<OpenComm> Create() override
    {
        auto connection = std::make_unique<CSM>();
        // The object is created without arguments, so the tool's name is put in here. DoCall and
        // DoListen later pass it on to choose the transport.
        PStrCopy(connection->mMethodName, mName);
        return connection;
    }
};

}  // namespace

// ---- the wake-up signal --------------------------------------------------------

void ConnectionWakeup::Raise()
{
    {
        // The flag is kept until a Wait takes it, so a raise that comes before the wait is not
        // lost: the next Wait returns true at once. Several raises before one Wait count as one.
        std::lock_guard<std::mutex> hold(mLock);
        mPending = true;
        // Under the lock: the sleeper's record lives while it is set.
        if (mSleeper) CooperativeThread::Wake(mSleeper);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a lock
    // still held here. This reaches a waiter without a cooperative thread record; one with a
    // record is woken through mSleeper above.
    mRaised.notify_one();
}

// Returns true if a raise was pending or came in time, false if the time ran out, and uses up the
// raise. A thread with a cooperative record sleeps through the scheduler; any other thread blocks
// on the condition variable.
bool ConnectionWakeup::Wait(uint32_t milliseconds)
{
    CooperativeThreadInfo* self = CooperativeThread::GetCurrentThread();
    if (CooperativeThread::IsThreadRecord(self)) {
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (std::exchange(mPending, false)) return true;
            // Set under the same lock hold as the check of mPending. A Raise therefore comes
            // either before the check, and is seen by it, or after this line, and finds the
            // sleeper to wake.
            mSleeper = self;
        }
        // A raise between here and the sleep is kept by the thread's record:
        // the sleep then ends at once.
        (void)CooperativeThread::SleepUntilWoken(milliseconds);
        // Raise reads mSleeper under this lock, so once it is cleared no later raise can reach
        // this thread's record. The flag is read again because it, and not the way the sleep
        // ended, decides the answer: a raise just after the timeout still gives true.
        std::lock_guard<std::mutex> hold(mLock);
        mSleeper = nullptr;
        return std::exchange(mPending, false);
    }
    CooperativeThread::RunPreemptively();
    bool raised;
    {
        std::unique_lock<std::mutex> hold(mLock);
        // The predicate keeps a spurious wake-up from ending the wait and returns at once if a
        // raise is already pending. The inner block ends before RunCooperatively, so a Raise on
        // another thread does not have to wait for mLock while that call runs.
        raised = mRaised.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return mPending; });
        mPending = false;
    }
    CooperativeThread::RunCooperatively();
    return raised;
}

// Hands back the former hooks as they were stored, so a caller can restore them later with a
// second call. Members still empty in them are completed again on that call.
CSMHooks SetCSMHooks(const CSMHooks& hooks)
{
    CSMHooks before = Hooks();
    Hooks() = Completed(hooks);
    return before;
}

const CSMHooks& GetCSMHooks()
{
    // An empty ticks hook is the mark of a set that was not completed yet, since Completed leaves
    // none empty. After the first call this test fails and the stored set is returned unchanged.
    if (!Hooks().ticks) Hooks() = Completed(Hooks());
    return Hooks();
}

std::unique_ptr<OpenCommCreator> MakeStateMachineCreator(ConstStringPtr methodName)
{
    return std::make_unique<CSMCreator>(methodName);
}

void RegisterStateMachineCreator()
{
    (void)RegisterOpenCommCreatorFactory(&MakeStateMachineCreator);
}

// ---- construction ----------------------------------------------------------

CSM::CSM() : mHooks(GetCSMHooks())
{
    GetModulePString(16, 14, mStatusText);
    vers_init(mVersions);
}

CSM::~CSM()
{
    // The transfer unit may still route through the handler while it ends.
    mFT.reset();
    mPH.reset();
    // When EndThread deletes the object, CM_shutdown has already released the handle and mCPI is
    // null here. This covers an object destroyed without that path.
    if (mCPI) DisposeConnection(std::exchange(mCPI, nullptr));
}

// ---- slots -------------------------------------------------------------------

uint32_t CSM::Blondie(char* text, uint16_t size)
{
    return CPIGlue_Blondie(mMethodName, mCPI, mCMInitialised != 0, text, size);
}

uint32_t CSM::GetInfo(const char* key, std::string& value)
{
    return CPIGlue_GetInfo(mMethodName, mCPI, mAddress.c_str(), key, value);
}

// From a thread other than the owner the request is queued and the owner woken. The 0 returned
// then means the request was taken, not that the disconnect worked. ServeRequests calls this
// method again on the owner, where it takes effect.
uint32_t CSM::Disconnect(uint32_t reason, bool recordAsOwnError)
{
    if (!mOwner.IsCurrent()) {
        mRequests.push_back(Request{Request::kDisconnect, reason, recordAsOwnError});
        mWakeup.Raise();
        return 0;
    }
    // A call not yet placed simply does not start; one placed whose state is
    // not reported yet is aborted as any other.
    if (mState == kOCStateCallRequested && mCallControlState == kCCS_NOT_CONNECTED) {
        // No event is sent here. CallThread tests mState after serving the requests, finds it is
        // no longer kOCStateCallRequested, skips DoCall and goes to EndThread, which sends the
        // ending event.
        mState = kOCStateIdle;
        return 0;
    }
    return CM_postDisconnect(reason, recordAsOwnError);
}

// Ends the connection with the fixed reason kKQ_ERR_CANCELLED, recorded as this side's own. For a
// listen already placed the reason is not used: CM_postDisconnect goes to CM_abortListen, which
// ends it with 0.
uint32_t CSM::Abort()
{
    if (!mOwner.IsCurrent()) {
        mRequests.push_back(Request{Request::kAbort, 0, false});
        mWakeup.Raise();
        return 0;
    }
    // Likewise for a listen.
    if (mState == kOCStateListenRequested && mCallControlState == kCCS_NOT_CONNECTED) {
        mState = kOCStateIdle;
        return 0;
    }
    return CM_postDisconnect(kKQ_ERR_CANCELLED, true);
}

void CSM::EndForLostPacket()
{
    if (!mOwner.IsCurrent()) {
        // The reason stored here is not read back. ServeRequests calls EndForLostPacket again on
        // the owner, which uses the constant itself.
        mRequests.push_back(Request{Request::kLostPacket, kCM_ERR_WE_LOST_INFO, true});
        mWakeup.Raise();
        return;
    }
    (void)SendRequestDisconnectWithError(kCM_ERR_WE_LOST_INFO);
    KillDisconnectionAcknowledgementTimer();
}

// Must run on the owning thread. Each request is carried out by calling its public method again,
// and on another thread that call would put the request back in the queue, so this loop would not
// end.
void CSM::ServeRequests()
{
    while (!mRequests.empty()) {
        // Copied and removed before it is carried out, so the queue no longer holds the request
        // while its handler changes the connection.
        const Request request = mRequests.front();
        mRequests.pop_front();
        switch (request.kind) {
            case Request::kAbort:
                (void)Abort();
                break;
            case Request::kLostPacket:
                EndForLostPacket();
                break;
            case Request::kDisconnect:
                (void)Disconnect(request.reason, request.recordAsOwnError);
                break;
        }
    }
}

// A packet from another thread, or one behind a waiting outbox, is queued and answered with 0:
// taken, not yet sent. The outbox is emptied as far as possible first, so packets leave in the
// order they were queued. Just a direct send on the owner returns the real result.
uint32_t CSM::SendTransferPacket(Packet packet, bool sendNow)
{
    if (!mOwner.IsCurrent()) {
        QueueInOutbox(std::move(packet), sendNow);
        mWakeup.Raise();
        return 0;
    }
    SendOutbox();
    if (!mOutbox.empty()) {
        // Behind what the transport could not take yet, in order.
        QueueInOutbox(std::move(packet), sendNow);
        return 0;
    }
    if (!mPH) return kCM_ERR_CONNECTION_CLOSED;
    return mPH->SendPacket(std::move(packet), sendNow);
}

void CSM::QueueInOutbox(Packet packet, bool sendNow)
{
    // Counted before the move, since packet.size() says nothing useful afterwards. mOutboxBytes
    // must match the queue's content: added to here, taken from in SendOutbox, and read by
    // LookAtSendSide.
    mOutboxBytes += packet.size();
    mOutbox.emplace_back(std::move(packet), sendNow);
}

bool CSM::TransportTakesMore()
{
    // With nothing to send through, the answer is yes, so that SendOutbox empties the queue rather
    // than holding packets that cannot leave. Without mPH it drops them.
    if (!mPH || !mCPI) return true;
    uint32_t status = 0;
    // Either sign is enough to hold the outbox back: packets still pending in mPH, or a
    // CheckCMComplete that is not true. The result is kept in mTransportFull because WaitForWork
    // needs it at the end of the step.
    mTransportFull = mPH->PendingCount() != 0 || !mPH->CheckCMComplete(mCPI, &status);
    return !mTransportFull;
}

// Without whole, the transport is asked again before each packet, and sending stops at the first
// refusal with the rest still in order. With whole, everything is passed on without asking.
void CSM::SendOutbox(bool whole)
{
    while (!mOutbox.empty() && (whole || TransportTakesMore())) {
        // The packet leaves the queue and the byte count before it is sent. The size has to be
        // subtracted while the packet still holds its data, as the move into SendPacket gives it
        // away.
        auto [packet, sendNow] = std::move(mOutbox.front());
        mOutbox.pop_front();
        mOutboxBytes -= packet.size();
        // The connection's own error handling (the receive step, the close)
        // deals with a failed send, as for any packet the unit writes.
        if (mPH) (void)mPH->SendPacket(std::move(packet), sendNow);
    }
}

void CSM::LookAtSendSide()
{
    // The signal waits for half the bound and not for the first free byte, so a worker that wakes
    // has room for more than one small packet. With a bound of 1000 it is raised at 500 bytes
    // queued, but not at 501.
    if (mOutboxBytes <= kOutboxBound / 2) mSendSideReady.Raise();
}

void CSM::ServeTransferUnit()
{
    // On another thread this does nothing, because the transport is bound to the owning thread and
    // the outbox may be passed to it there alone.
    if (!mOwner.IsCurrent()) return;
    SendOutbox();
    LookAtSendSide();
}

void CSM::WaitForWork(bool again, uint32_t milliseconds)
{
    // Packets the transport took this step make room for the unit's workers.
    LookAtSendSide();
    // The outbox waits for room in the transport, which raises the wake-up
    // when it has some; packets it can take now go at the next step.
    const bool outboxReady = !mOutbox.empty() && !mTransportFull;
    // When there is more to do, the thread gives others a turn and comes straight back. Otherwise
    // it sleeps until the time is up or the wake-up is raised. An outbox held by a full transport
    // does not count as work, or the loop would spin until there was room.
    if (again || !mRequests.empty() || outboxReady)
        mHooks.yield(0);
    else
        mHooks.wait(milliseconds, mWakeup);
}

void CSM::GetStatusText(StringPtr out)
{
    PStrCopy(out, mStatusText);
}

void CSM::GetErrorText(StringPtr out)
{
    PStrCopy(out, mErrorText);
}

bool CSM::AcceptsConcurrentCalls()
{
    // The tool's, also once the connection has closed its transport: a
    // listener must not wait for a call that ended early before it listens
    // again.
    return (mToolFlags & kToolFlagConcurrent) != 0;
}

bool CSM::UsesDatagramTransport()
{
    return mCPI && CPIGlue_IsUDT(mCPI);
}

// More than a query: the first positive answer also moves mThrottleClass from 0 to 1. A class that
// is already set stays as it is.
bool CSM::SupportsThrottle()
{
    if (!mCPI || !CPIGlue_SupportsThrottle(mCPI)) return false;
    if (mThrottleClass == 0) mThrottleClass = 1;
    return true;
}

uint32_t CSM::SetThrottleRateInfo(const ThrottleSettings& rate)
{
    if (mCPI) (void)CPI_SetThrottleRateInfo(mCPI, rate);
    return 0;
}

// Answers 0 with or without a transport. Without one, rate keeps whatever the caller put in it, so
// the caller should set it beforehand.
uint32_t CSM::GetThrottleRateInfo(double intervalMicros, ThrottleReport& rate)
{
    if (mCPI) (void)CPI_GetThrottleRateInfo(mCPI, rate, intervalMicros);
    return 0;
}

uint32_t CSM::ConfigureCall(uint32_t unused, std::string& configuration, bool useDefault)
{
    (void)unused;
    int16_t toolId = 0;
    // The false says this is for a call; ConfigureListen passes true in the same place. toolId is
    // there to fill the parameter and is not used afterwards.
    return CPIGlue_ConfigureMethod(mMethodName, configuration, toolId, false, useDefault, mCPINewFailedErrorMsg);
}

uint32_t CSM::ConfigureListen(std::string& configuration, bool useDefault)
{
    int16_t toolId = 0;
    return CPIGlue_ConfigureMethod(mMethodName, configuration, toolId, true, useDefault, mCPINewFailedErrorMsg);
}

uint32_t CSM::SetConfigFromStream(std::istream& in)
{
    return CPIGlue_SetConfigFromStream(mMethodName, mCPI, in);
}

// All fields the thread reads are set before it is created: the address for DoCall, the direction
// and contact for ContactId and the reports. The state is not set here, and CallThread places the
// call just when it finds kOCStateCallRequested, so that must be in place before the thread runs.
uint32_t CSM::StartCallThread(const char* address, uint32_t contactId)
{
    mAddress = address ? address : "";
    // ContactId tests for this value: 3 marks a placed call, for which the called contact may
    // stand in until the peer is known.
    mDirection = 3;
    mCalledClient = contactId;
    BuildCallingText();
    if (CooperativeThread::NewCooperativeThread(&CSM::CallThread, "CSM::CallThread", this, false, &mThread) != 0)
        return kOC_ERR_CALL_THREAD;
    return 0;
}

uint32_t CSM::StartListenThread(const char* address)
{
    mAddress = address ? address : "";
    // Any direction other than 3 makes ContactId return 0 until mConnectedClient is set, so a
    // listen has no contact before its caller is known.
    mDirection = 1;
    GetModulePString(17, 2, mStatusText);
    if (CooperativeThread::NewCooperativeThread(&CSM::ListenThread, "CSM::ListenThread", this, false, &mThread) != 0)
        return kOC_ERR_LISTEN_THREAD;
    return 0;
}

// An end during the probe gets its own short report: a log line and, if a contact is known, an
// update of that contact. All other reasons go to the base class. CM_StateChange counts on this
// and adds nothing for the two probe reasons.
void CSM::ReportConnectionEnd(uint32_t reason)
{
    if (reason != kCM_ERR_PROBE_TIMEOUT && reason != kCM_ERR_PROBE_CLOSED) {
        OpenComm::ReportConnectionEnd(reason);
        return;
    }
    const uint32_t contact = ContactId();
    logger_by_id(reason, contact, 0, 1, 1, 1, 0, 1);
    if (contact != 0)
        (void)GetSessionEngineHooks().kq_clientdb_connect(contact, reason, 1, static_cast<int16_t>(mAutomatic),
                                                          mPeerFlag != 0, mPeerValue);
}

// The connected client goes before the called one. If contact 7 was called and mConnectedClient is
// 9, this gives 9; while mConnectedClient is still 0 it gives 7 for a call and 0 for a listen.
// Callers take 0 as "no contact to record against".
uint32_t CSM::ContactId() const
{
    if (mConnectedClient != 0) return mConnectedClient;
    return mDirection == 3 ? mCalledClient : 0;
}

// ---- threads -----------------------------------------------------------------

void CSM::CallThread(void* self)
{
    auto* csm = static_cast<CSM*>(self);
    csm->mOwner.Bind();
    csm->ServeRequests();
    // Each part runs just if the one before it succeeded, and every way out leads to EndThread.
    // That call deletes the object, so nothing may use csm after it.
    if (csm->mState == kOCStateCallRequested && csm->DoCall() == 0 && csm->WaitForConnection()) csm->RunConnection();
    csm->EndThread();
}

void CSM::ListenThread(void* self)
{
    auto* csm = static_cast<CSM*>(self);
    csm->mOwner.Bind();
    csm->ServeRequests();
    if (csm->mState == kOCStateListenRequested && csm->DoListen() == 0) {
        // Set once the listen stands and before the first idle step, so they are in place before
        // any call can be accepted.
        csm->mSendFlags = 256;
        csm->mAutoFlag = 0;
        if (csm->WaitForIncomingCall() && csm->WaitForConnection()) csm->RunConnection();
    }
    csm->EndThread();
}

// The order matters: the engines are shut down while all members still exist, the ending event
// goes out while the object is whole, and the object deletes itself last. Both thread functions
// have this as their final statement.
void CSM::EndThread()
{
    ShutdownEngines();
    Notify(kOCEventEnding);
    (void)CooperativeThread::ScheduleDisposal(mThread);
    mThread = nullptr;
    delete this;
}

// Steps the listen until a call arrives or the listen ends. True means the session state has
// reached kOCStateConnecting; an aborted listen leaves the loop as idle and gives false.
bool CSM::WaitForIncomingCall()
{
    // Makes Idle set up the transfer unit later, once the caller is far enough. DoCall has no need
    // of this, as it runs InitializePSD before it places the call.
    mStartTransferOnConnect = 1;
    while (mState == kOCStateListenRequested || mState == kOCStateListening) {
        // A call that came in is taken, and reported, in steps one after the
        // other: the listener learns of it at once.
        const int32_t before = mCallControlState;
        (void)Idle(nullptr);
        WaitForWork(mCallControlState != before, 50);
    }
    return mState == kOCStateConnecting;
}

// Steps the connection through its set-up states and returns true just for kOCStateTransferring.
// Any state not listed, such as idle after a failed call, ends the loop with false, and the thread
// then goes to EndThread.
bool CSM::WaitForConnection()
{
    for (;;) {
        switch (mState) {
            case kOCStateCallRequested:
            case kOCStateCalling:
            case kOCStateConnecting:
            case kOCStateEstablished:
            case kOCStateAuthenticating:
            // A unit that finished before the transfer phase (the peer asked
            // to end while this side still authenticated) holds the
            // connection: its steps close it, and it ends idle as any other.
            case kOCStateHeld:
            case kOCStateDisconnecting: {
                // The call-control state can change inside a step, but that step still reports the
                // old one. Comparing before and after shows that a report is due, and the next
                // step then follows at once instead of after up to 5 ms.
                const int32_t before = mCallControlState;
                bool busy = false;
                (void)Idle(&busy);
                WaitForWork(busy || mCallControlState != before, 5);
                continue;
            }
            default:
                return mState == kOCStateTransferring;
        }
    }
}

void CSM::RunConnection()
{
    // Entered in kOCStateTransferring and left when the session state is idle, which
    // CM_StateChange sets when it reports the closed connection.
    do {
        const int32_t before = mCallControlState;
        bool busy = false;
        (void)Idle(&busy);
        WaitForWork(busy || mCallControlState != before, 5);
    } while (mState != kOCStateIdle);
}

// Runs three steps and stops at the first that fails. Each failure puts the session back to idle,
// and all of them share the tail that logs the error, records it with the contact and reports the
// completion. On success the call is under way, not yet connected.
uint32_t CSM::DoCall()
{
    uint32_t error = CM_init();
    if (error != 0) {
        debugLog(kDebugModule, 2, "CSM::DoCall - CM_init failed!\n");
        SetSessionState(kOCStateIdle);
    } else if ((error = InitializePSD()) != 0) {
        debugLog(kDebugModule, 2, "CSM::DoCall - InitializePSD failed!\n");
        SetSessionState(kOCStateIdle);
    } else if ((error = CM_postCall(mMethodName, mAddress.c_str())) != 0) {
        debugLog(kDebugModule, 2, "CSM::DoCall - CM_postCall failed!\n");
        SetSessionState(kOCStateIdle);
        // SetSessionState has sent an event already, but the error text was not filled in then.
        // The second event lets a receiver that reads GetErrorText see the new text.
        SetErrorTextFromCode(error);
        Notify(kOCEventStateChanged);
    }
    if (error != 0) {
        logger_by_id(error, mCalledClient, 0, 1, 1, 1, 0, 1);
        (void)GetSessionEngineHooks().kq_clientdb_connect(mCalledClient, error, 1, static_cast<int16_t>(mAutomatic),
                                                          mPeerFlag != 0, mPeerValue);
        ReportCompletion(error, mCalledClient);
    }
    return error;
}

// Sets mState directly, so a failure sends one event, after the error text is in place, and leaves
// the status text alone. The log line carries contact 0, and no completion is reported because no
// contact was called.
uint32_t CSM::DoListen()
{
    uint32_t error = CM_init();
    if (error != 0) {
        debugLog(kDebugModule, 2, "CSM::DoListen - CM_init failed!\n");
        mState = kOCStateIdle;
        GetModulePString(16, 19, mErrorText);
        Notify(kOCEventStateChanged);
    } else if ((error = CM_postListen(mMethodName, mAddress.c_str())) != 0) {
        debugLog(kDebugModule, 2, "CSM::DoListen - CM_postListen failed!\n");
        mState = kOCStateIdle;
        SetErrorTextFromCode(error);
        Notify(kOCEventStateChanged);
    }
    if (error != 0) logger_by_id(error, 0, 0, 1, 1, 1, 0, 1);
    return error;
}

void CSM::ShutdownEngines()
{
    // The two flags limit the shutdown to what was really initialised. The transfer unit goes
    // first, while the connection it sends through is still there; CM_shutdown then closes and
    // releases the transport.
    if (mPSDInitialised) {
        if (mFT) mFT->psd_shutdown();
        mPSDInitialised = 0;
    }
    if (mCMInitialised) CM_shutdown();
}

uint32_t CSM::InitializePSD()
{
    // A connection without a transfer unit is a success, but mPSDInitialised stays 0, so Idle and
    // ShutdownEngines pass over the unit's calls.
    if (!mFT) return 0;
    uint32_t error = mFT->psd_init();
    if (error != 0) return error;
    // One idle call reads the phase the unit starts in. With that stored, Idle calls
    // TransferStateChange for later changes and not for the starting phase.
    int32_t phase = 0;
    (void)mFT->psd_idle(phase);
    mLastTransferPhase = phase;
    mPSDInitialised = 1;
    return 0;
}

// ---- call-control layer ------------------------------------------------------

uint32_t CSM::CM_init()
{
    debugLog(kDebugModule, 4, "CSM::CSM()\n");
    PacketClock clock{mHooks.ticks, mHooks.micros, mHooks.yield};
    mPH = std::make_unique<PH>(*this, clock);
    if (mHooks.newTransferUnit) mFT = mHooks.newTransferUnit(*this);
    // On failure both objects are released, mFT before mPH as in the destructor, and
    // mCMInitialised is not set. ShutdownEngines then does not call CM_shutdown for this half-made
    // state.
    if (const uint32_t error = connection_process_init(); error != 0) {
        debugLog(kDebugModule, 2, "CSM::CSM() : connection_process_init failed!\n");
        mFT.reset();
        mPH.reset();
        return error;
    }
    SetCallControlState(kCCS_NOT_CONNECTED);
    mPH->SetReceiveInactivityTimeoutLength(ConnectionInactivitySeconds());
    mCMInitialised = 1;
    return 0;
}

// On success the handle is bound to this thread, configured and the caller's to dispose of. On any
// failure the handle is null and there is nothing left to release.
uint32_t CSM::NewConfiguredTool(ConstStringPtr methodName, const char* address, tCPIPtr& handle)
{
    handle = nullptr;
    uint32_t error = mHooks.newTransport(methodName, address, &CSM::ToolCallback, this, mCPINewFailedErrorMsg, handle);
    // Covers both an error, with or without a handle, and a reported success without a handle. The
    // second becomes kCM_ERR_TOOL_NOT_CREATED, so the caller does not get 0 together with a null
    // handle.
    if (error != 0 || !handle) {
        if (handle) CPI_Dispose(handle);
        handle = nullptr;
        // The message builder gets the low 16 bits of the error: 0x00010005 is passed on as
        // 0x0005.
        return CM_buildNewFailureMessage(methodName, mCPINewFailedErrorMsg,
                                         static_cast<uint16_t>(error != 0 ? error : kCM_ERR_TOOL_NOT_CREATED));
    }
    // The transport is this thread's alone, and wakes it when it has news.
    CPI_BindToCallingThread(handle);
    CPI_SetReadySignal(handle, &mWakeup);
    // Copied into the object because AcceptsConcurrentCalls still needs the flags after the
    // transport has been disposed of.
    mToolFlags = static_cast<uint16_t>(CPI_GetToolFlags(handle));
    if (const CPIErr configured = CPI_SetConfig(handle, address); configured != 0) {
        // An address the tool cannot use fails the call or listen here, with
        // the tool's reason, instead of later with a vaguer one.
        const uint32_t error = cm_CPIErr2moduleError(handle, configured);
        CPI_Dispose(handle);
        handle = nullptr;
        return error;
    }
    return 0;
}

uint32_t CSM::CM_postCall(ConstStringPtr methodName, const char* address)
{
    debugLog(kDebugModule, 4, "CSM::CM_postCall\n");
    // A call can be placed from kCCS_NOT_CONNECTED alone, which is why p2p_IdleCall goes back to
    // that state before it places a failed call a second time.
    if (mCallControlState != kCCS_NOT_CONNECTED) return IllegalStateForFunction();
    tCPIPtr handle = nullptr;
    uint32_t error = NewConfiguredTool(methodName, address, handle);
    if (error != 0) return error;
    mCPI = handle;
    // Every call is allowed (no validation of the contact in this system).
    error = p2p_PostCall(handle);
    if (error == 0) {
        SetCallControlState(kCCS_CALL_PENDING);
        return 0;
    }
    // Cleared before the handle is disposed of, so mCPI does not point to a released transport.
    // The state is still kCCS_NOT_CONNECTED at this point.
    mCPI = nullptr;
    DisposeConnection(handle);
    return error;
}

uint32_t CSM::p2p_PostCall(tCPIPtr handle)
{
    const CPIErr result = CPI_Open(handle);
    // A result of 0 says that opening has begun, not that the peer answered. p2p_IdleCall watches
    // the status flags for that.
    if (result == 0) return 0;
    debugLog(kDebugModule, 2, "CPI_Open Failed.\n");
    return cm_CPIErr2moduleError(handle, result);
}

uint32_t CSM::CM_postListen(ConstStringPtr methodName, const char* address)
{
    debugLog(kDebugModule, 4, "CM_postListen\n");
    if (mCallControlState != kCCS_NOT_CONNECTED) return IllegalStateForFunction();
    tCPIPtr handle = nullptr;
    uint32_t error = NewConfiguredTool(methodName, address, handle);
    if (error != 0) return error;
    error = p2p_PostListen(handle);
    // The state and mCPI are set together once the tool really listens. A failed listen leaves
    // both as they were, and the new handle is released below.
    if (error == 0) {
        SetCallControlState(kCCS_LISTEN_PENDING);
        mCPI = handle;
        return 0;
    }
    // The general "no reason" code is replaced by the one for listens, so the log and the error
    // text speak of a listen. p2p_IdleListen makes the same swap for a listen that fails later.
    if (error == kCM_ERR_FAILURE_NO_REASON) {
        debugLog(kDebugModule, 2, "Listen failed but error code is unknown!  We report failure for unknown reason.\n");
        error = kCM_ERR_LISTEN_NO_REASON;
    }
    DisposeConnection(handle);
    return error;
}

uint32_t CSM::p2p_PostListen(tCPIPtr handle)
{
    int32_t available = 0;
    uint32_t flags = 0;
    CPIErr result = CPI_Status(handle, available, flags);
    // Passing through 16 bits drops the sign extension: a result of -50 is returned as 65486.
    if (result != 0) return static_cast<uint32_t>(static_cast<uint16_t>(result));
    // The endpoint must have none of bits 0, 1 and 13 set before it may listen. Flags of 0x2000 or
    // 0x0001 are refused, while 0x0004 passes. The -50 is widened directly here, so the caller
    // gets 4294967246.
    if (flags & 0x2003) return static_cast<uint32_t>(-50);
    result = CPI_Listen(handle);
    if (result == 0) return 0;
    debugLog(kDebugModule, 2, "p2p_PostListen Failed.\n");
    return cm_CPIErr2moduleError(handle, result);
}

void CSM::p2p_IdleListen()
{
    CPI_Idle(mCPI);
    int32_t available = 0;
    uint32_t flags = 0;
    const CPIErr status = CPI_Status(mCPI, available, flags);
    // An endpoint with no flags at all counts as a failed listen even when the status call itself
    // returned 0.
    if (status != 0 || flags == 0) {
        debugLog(kDebugModule, 2, "Listen failed 1.\n");
        uint32_t error = cm_CPIErr2moduleError(mCPI, status);
        if (error == kCM_ERR_FAILURE_NO_REASON) {
            debugLog(kDebugModule, 2,
                     "Listen failed but error code is unknown!  We report failure for unknown reason.\n");
            error = kCM_ERR_LISTEN_NO_REASON;
        }
        // This disposes of the transport and sets mCPI to null, so the method has to return
        // without touching it again. CM_idleStatus tests mCPI after the call for the same reason.
        p2p_Abort(error, true);
        return;
    }
    if (flags & (cpiStatusIncomingCall | cpiStatusOpen)) {
        const CPIErr accepted = CPI_Accept(mCPI);
        SetCaller(0);
        connection_process_StartupProtocols();
        // A call that could not be taken ends in the next step with the
        // tool's reason, once the listener has seen it arrive (and listens
        // again); it never runs a start-up on a transport that has no call.
        if (accepted != 0) mAcceptFailure = cm_CPIErr2moduleError(mCPI, accepted);
    }
}

void CSM::p2p_IdleCall()
{
    CPI_Idle(mCPI);
    int32_t available = 0;
    uint32_t flags = 0;
    const CPIErr status = CPI_Status(mCPI, available, flags);
    // Tested before the status result, so a transport that has opened goes on to the start-up.
    // Still opening without an error means try again at the next step; everything else below is a
    // failed call.
    if (flags & cpiStatusOpen) {
        SetCaller(1);
        connection_process_StartupProtocols();
        return;
    }
    if ((flags & cpiStatusOpening) && status == 0) return;

    debugLog_Printf(kDebugModule, 2, "Call failed.  Status is: %u\n", flags);
    uint32_t error = 0;
    // After a requested abort the error stays 0, and the second attempt below is left out as well,
    // so a cancelled call is not turned into a tool failure or placed again.
    if (!mAbortRequested) {
        Str255 text = {};
        int16_t code = status;
        (void)CPI_ErrToStr(mCPI, code, text, 256);
        // text[0] is the length byte, so 0 means the tool gave no text. Otherwise the text is
        // stored and its number added to the base: number 3 gives kCM_TOOL_TEXT_BASE + 3.
        // request_module_error_string takes that code below to get the reason for the warning.
        error = text[0] != 0 ? kCM_TOOL_TEXT_BASE + save_module_error_string(status, text) : kCM_ERR_CONNECT_NO_REASON;
    }
    if (!mAbortRequested && CPIGlue_IsUDT(mCPI)) {
        // The call is placed again over TCP/IP to the same address.
        char reason[256] = {};
        request_module_error_string(error, reason);
        char warning[512];
        if (FormatModuleStringN(warning, 37, 82, sizeof warning, reason) >= 0) logger(warning, 0, 0, 2, 2, 0, 0, 0, 1);
        // CM_postCall refuses any other state, so the state must be reset before the call is
        // placed again.
        SetCallControlState(kCCS_NOT_CONNECTED);
        GetIndexedResString(mMethodName, 3401, 2);
        // mOwnerRefCon holds the session object's address as an integer, with 0 for none. The
        // object is told the new method, so its record agrees with the transport now in use.
        if (mIsCall && mOwnerRefCon != 0) {
            auto* owner = reinterpret_cast<SessionObject*>(static_cast<uintptr_t>(mOwnerRefCon));
            owner->SetMethodName(mMethodName);
            owner->SetAddress(mAddress.c_str());
        }
        tCPIPtr failed = std::exchange(mCPI, nullptr);
        (void)CPI_Close(failed, 0);
        DisposeConnection(failed);
        // On success the state is kCCS_CALL_PENDING again and later steps follow the new
        // transport. If this fails too, mCPI is null, and the abort below just sets the state and
        // reports the first transport's error.
        if (CM_postCall(mMethodName, mAddress.c_str()) == 0) return;
    }
    p2p_Abort(error, true);
}

// Ends a listen or a call according to the state it finds, so it must read the state before
// changing it. It reports nothing itself: the next CM_idleStatus picks up the aborted state and
// the reason. A null mCPI is allowed.
void CSM::p2p_Abort(uint32_t reason, bool dispose)
{
    if (mCallControlState == kCCS_LISTEN_PENDING) {
        if (mCPI) (void)CPI_Abort(mCPI);
        SetCallControlState(kCCS_LISTEN_ABORTED);
    } else {
        if (mCPI) (void)CPI_Close(mCPI, 0);
        SetCallControlState(kCCS_CALL_ABORTED);
    }
    if (dispose && mCPI) DisposeConnection(std::exchange(mCPI, nullptr));
    SetLastCMStateChangeReason(reason);
}

uint32_t CSM::CM_abortListen()
{
    debugLog(kDebugModule, 4, "CM_abortListen\n");
    if (mCallControlState == kCCS_LISTEN_PENDING) p2p_Abort(0, true);
    return 0;
}

uint32_t CSM::CM_abortCall(uint32_t reason)
{
    debugLog(kDebugModule, 4, "CM_abortCall\n");
    if (mCallControlState != kCCS_CALL_PENDING) return 0;
    // The handle of a secure tool is closed but kept until CM_shutdown releases it. Other
    // transports are disposed of at once.
    if (mCPI && CPIGlue_IsSecureTool(mCPI)) {
        mAbortRequested = 1;
        p2p_Abort(reason, false);
    } else {
        p2p_Abort(reason, true);
    }
    return 0;
}

// Ends the connection in the way its state calls for. In a state that has already ended it returns
// 0, so a repeated disconnect does no harm.
uint32_t CSM::CM_postDisconnect(uint32_t reason, bool recordAsOwnError)
{
    mOwner.Check("CSM::CM_postDisconnect");
    debugLog(kDebugModule, 4, "CM_postDisconnect\n");
    switch (mCallControlState) {
        case kCCS_LISTEN_PENDING:
            return CM_abortListen();
        case kCCS_CALL_PENDING:
            // A call still in its transport's handshake (a UDT or TLS
            // handshake the peer has not answered yet) ends with the reason
            // as one that was connected does: cancelled is heard as such.
            return CM_abortCall(recordAsOwnError ? reason : 0);
        case kCCS_CONNECTING:
        case kCCS_CONNECTION_ESTABLISHED:
        case kCCS_AUTHENTICATING:
        case kCCS_CONNECTED: {
            const uint32_t result = SendReqDisconnect(reason, recordAsOwnError);
            if (result != 0) {
                // The comparison relies on the disconnecting and disconnected states having the
                // highest values. If the failed request already brought the state that far, the
                // close is under way and is left to finish; if not, the transport is closed at
                // once with the request's error.
                if (mCallControlState >= kCCS_DISCONNECTING) {
                    debugLog(kDebugModule, 1,
                             "CM_postDisconnect; SendReqDisconnect failed and call state is already "
                             "kCCS_DISCONNECTING\n");
                } else {
                    debugLog(kDebugModule, 1, "CM_postDisconnect; SendReqDisconnect failed - calling p2p_close()\n");
                    p2p_close(result, true);
                }
            }
            return result;
        }
        case kCCS_DISCONNECTING:
            // A further request during the disconnect handshake does not start another. It marks a
            // forced stop, and does so just when mUserMayAbort permits it.
            if (mUserMayAbort) mUserForcedStop = 1;
            return 0;
        case kCCS_LISTEN_ABORTED:
        case kCCS_CALL_ABORTED:
        case kCCS_DISCONNECTED:
            return 0;
        default:
            return IllegalStateForFunction();
    }
}

void CSM::CM_shutdown()
{
    mOwner.Check("CSM::CM_shutdown");
    debugLog(kDebugModule, 4, "CM_shutdown\n");
    connection_process_shutdown();
    // A pending listen or call is aborted, and any other state that still has a transport is
    // closed with reason 0. An ended connection whose handle is gone falls through all three.
    if (mCallControlState == kCCS_LISTEN_PENDING) {
        (void)CM_abortListen();
    } else if (mCallControlState == kCCS_CALL_PENDING) {
        (void)CM_abortCall();
    } else if (mCPI) {
        p2p_close(0, true);
    }
    // A handle kept for an aborted secure call is released with the object.
    if (mCPI) DisposeConnection(std::exchange(mCPI, nullptr));
    mCMInitialised = 0;
}

void CSM::SetCallControlState(int32_t state)
{
    // Changes the call-control state alone. The session state and the events follow when the next
    // Idle step notices that the value differs from mLastCallState.
    mCallControlState = state;
    if (!debugLog_IsEnabled(kDebugModule, 1)) return;
    if (const char* name = CallStateName(state))
        debugLog_Printf(kDebugModule, 1, "new cc state is %s\n", name);
    else
        debugLog(kDebugModule, 1, "new cc state is not recognized.\n");
}

// ---- the idle step -------------------------------------------------------------

uint32_t CSM::CM_idleStatus(CSMStateChange& record, int16_t* statusChanged, bool* busy)
{
    debugLog(kDebugModule, 3, "CM_idleStatus\n");
    if (statusChanged) *statusChanged = 0;
    if (busy) *busy = false;
    const int32_t state = mCallControlState;
    // The record holds the state at the start of the step, so a change made in the switch below is
    // reported one step later. If p2p_IdleCall aborts the call now, this step still reports
    // kCCS_CALL_PENDING and the next one kCCS_CALL_ABORTED with its reason.
    record.state = state;
    record.reason = 0;
    record.block.reset();
    switch (state) {
        case kCCS_NOT_CONNECTED:
            break;
        case kCCS_LISTEN_PENDING:
            p2p_IdleListen();
            // The listen may just have failed and released its transport, hence the test of mCPI.
            // The flag is cleared before the text is read, so a notice that comes in during the
            // read is kept for the next step.
            if (mToolStatusChanged && mCPI) {
                mToolStatusChanged = 0;
                CPI_GetStatusText(mCPI, mToolStatusText, sizeof mToolStatusText);
                if (statusChanged) *statusChanged = 1;
            }
            break;
        case kCCS_LISTEN_ABORTED:
        case kCCS_CALL_ABORTED:
        case kCCS_DISCONNECTED:
            // An ended state lasts one step: its reason goes into the record, and the state
            // returns to kCCS_NOT_CONNECTED so that the same end is not reported twice.
            record.reason = GetLastCMStateChangeReason();
            SetCallControlState(kCCS_NOT_CONNECTED);
            break;
        case kCCS_CALL_PENDING:
            p2p_IdleCall();
            break;
        case kCCS_CONNECTING:
            connection_process_idle();
            break;
        case kCCS_CONNECTION_ESTABLISHED:
            // The block is moved out, so this one record carries it. CM_StateChange passes it to
            // kq_session_handle_connection_established, and the state goes on at once.
            record.block = std::move(mReceivedAuthBlock);
            SetCallControlState(kCCS_AUTHENTICATING);
            break;
        case kCCS_AUTHENTICATING:
            // The step in which the acknowledgement is found still reports kCCS_AUTHENTICATING;
            // the connected state is reported by the next one. With mPeerFlag at 1 the connection
            // is ended right away, and the error is set after the request, which itself carries
            // reason 0.
            if (mReceivedAuthAck == 1) {
                SetCallControlState(kCCS_CONNECTED);
                if (mPeerFlag == 1) {
                    (void)CM_postDisconnect(0, false);
                    SetDisconnectError(kCM_ERR_PEER_BUSY);
                }
            }
            connected_idle(busy);
            break;
        case kCCS_CONNECTED:
            // The guard keeps this to one database write per connection, although the step runs
            // many times.
            if (!mConnectedOnce) {
                (void)DB_Client_SetHasSuccessfullyConnected(mConnectedClient, 1);
                mConnectedOnce = 1;
            }
            connected_idle(busy);
            if (mToolStatusChanged && mCPI) {
                mToolStatusChanged = 0;
                CPI_GetStatusText(mCPI, mToolStatusText, sizeof mToolStatusText);
                if (statusChanged) *statusChanged = 1;
            }
            if (mReportToolErrors && mCPI) {
                // The first pass just arms the flag and the errors are collected from the next
                // pass on. ToolCallback sets it back to 0 whenever reporting is switched, so the
                // delay of one step applies again.
                if (!mToolErrorsPending) {
                    mToolErrorsPending = 1;
                } else {
                    CollectToolErrors(mCPI);
                }
            }
            break;
        case kCCS_DISCONNECTING:
            disconnecting_idle();
            break;
        default:
            return IllegalStateForFunction();
    }
    return 0;
}

// One step of the connection. Queued requests come first, so a disconnect takes effect before more
// work; then the outbox, the call-control layer, the report of a changed state and last the
// transfer unit. busy tells the caller that data was handled and another step should follow soon.
uint32_t CSM::Idle(bool* busy)
{
    mOwner.Check("CSM::Idle");
    ServeRequests();
    SendOutbox();
    CSMStateChange record;
    int16_t statusChanged = 0;
    bool hadData = false;
    uint32_t result = CM_idleStatus(record, &statusChanged, &hadData);
    if (busy) *busy = hadData;
    if (result != 0) {
        debugLog(kDebugModule, 2, "CSM::CM_idleStatus reported failure!\n");
        return result;
    }
    if (record.state != mLastCallState) {
        // A call a listener took sets up its transfer unit (its I/O threads
        // and buffer pools) once the caller has got through its probe and
        // versions, before the authentication names the transfer's user: a
        // call that closes or stays silent before that costs no more than its
        // transport.
        if (mStartTransferOnConnect && record.state >= kCCS_CONNECTION_ESTABLISHED &&
            record.state <= kCCS_CONNECTED) {
            // Cleared before the attempt, so a failed set-up is not tried again at the next step.
            mStartTransferOnConnect = 0;
            if (const uint32_t error = InitializePSD(); error != 0) {
                debugLog(kDebugModule, 2, "CSM::DoListen - InitializePSD failed!\n");
                // Set by hand because this path returns before the usual update. The state counts
                // as reported, and the next report is that of the disconnect.
                mLastCallState = record.state;
                (void)CM_postDisconnect(error, true);
                return error;
            }
        }
        result = CM_StateChange(record);
        mLastCallState = record.state;
    } else if (statusChanged) {
        // The state is the same but the tool's text is new. Setting the same state again rebuilds
        // the status text and sends an event.
        SetSessionState(mState);
    }
    // The transfer unit is stepped from connecting through disconnecting, which relies on the
    // numeric order of the session states. A report just above may have made the session idle, and
    // then the unit is left alone.
    if (mState < kOCStateConnecting || mState > kOCStateDisconnecting) return result;
    if (mFT && mPSDInitialised) {
        int32_t phase = 0;
        mFT->StartIdleTimer();
        const uint32_t error = mFT->psd_idle(phase);
        mFT->StopIdleTimer();
        if (error != 0) {
            debugLog(kDebugModule, 2, "CSM::Idle - psd_idle reported error!\n");
        } else if (phase != mLastTransferPhase) {
            result = TransferStateChange(phase);
            mLastTransferPhase = phase;
        }
    }
    // Phase 6 leads here in the same step: TransferStateChange sets the held state, and the
    // connection is then asked to end with reason 0, not as this side's own error.
    if (mState == kOCStateHeld) result = Disconnect(0, false);
    return result;
}

// Phases 0 to 5 change nothing in the session and 6 means the unit has finished. Any other value,
// such as -1 or 7, gives a module error.
uint32_t CSM::TransferStateChange(int32_t phase)
{
    if (phase == 6) {
        // A session that is already disconnecting keeps its state, or Idle would take it for held
        // and ask for the end a second time.
        if (mState != kOCStateDisconnecting) SetSessionState(kOCStateHeld);
        return 0;
    }
    return phase >= 0 && phase <= 5 ? 0 : SET_MODULE_ERROR(kMODULE_KQ, 3);
}

// Turns a call-control state into the session state, its events and its reports. Idle calls it
// when the state differs from the last one reported, so each entry into a state is logged and
// reported once.
uint32_t CSM::CM_StateChange(CSMStateChange& record)
{
    switch (record.state) {
        case kCCS_NOT_CONNECTED:
            SetSessionState(kOCStateIdle);
            return 0;
        case kCCS_LISTEN_PENDING:
            SetSessionState(kOCStateListening);
            return 0;
        case kCCS_LISTEN_ABORTED:
            SetSessionState(kOCStateIdle);
            // A listen that ends with reason 0 or by the user's cancel goes idle quietly, with no
            // log line or error text.
            if (record.reason != 0 && record.reason != kCM_ERR_USER_CANCELLED) {
                logger_by_id(record.reason, 0, 0, 1, 1, record.reason != kCM_ERR_LISTEN_NO_REASON, 0, 1);
                SetErrorTextFromCode(record.reason);
                Notify(kOCEventStateChanged);
            }
            return 0;
        case kCCS_CALL_PENDING:
            SetSessionState(kOCStateCalling);
            return 0;
        case kCCS_CALL_ABORTED:
            SetSessionState(kOCStateIdle);
            if (record.reason == kSessionCancelledReason) {
                // Cancelled (a quit, Disconnect): logged and told to the
                // page as the cancel of a connected call is.
                ReportConnectionEnd(record.reason);
                ReportCompletion(record.reason, mCalledClient);
            } else if (record.reason != 0) {
                logger_by_id(record.reason, mCalledClient, 0, 1, 1, 1, 0, 1);
                SetErrorTextFromCode(record.reason);
                Notify(kOCEventStateChanged);
                (void)GetSessionEngineHooks().kq_clientdb_connect(
                    mCalledClient, record.reason, 1, static_cast<int16_t>(mAutomatic), mPeerFlag != 0, mPeerValue);
                ReportCompletion(record.reason, mCalledClient);
            }
            return 0;
        case kCCS_CONNECTING:
            SetSessionState(kOCStateConnecting);
            return 0;
        case kCCS_CONNECTION_ESTABLISHED:
            SetSessionState(kOCStateEstablished);
            (void)kq_session_handle_connection_established(record);
            return 0;
        case kCCS_AUTHENTICATING:
            SetSessionState(kOCStateAuthenticating);
            return 0;
        case kCCS_CONNECTED: {
            // Remembered for the end of the connection: once it is set, kCCS_DISCONNECTED leads to
            // FinishTransfer unless the reason is one of those listed there.
            mSessionSetUp = true;
            SetSessionState(kOCStateTransferring);
            // Reported before the transfer starts, so the connection is known as connected even if
            // psd_start_xfer then fails.
            ReportConnected();
            if (!mFT) return 0;
            const uint32_t error = mFT->psd_start_xfer(mConnectedClient);
            if (error != 0) debugLog(kDebugModule, 2, "CSM::CM_StateChange: error from psd_start_xfer!\n");
            return error;
        }
        case kCCS_DISCONNECTING:
            SetSessionState(kOCStateDisconnecting);
            return 0;
        case kCCS_DISCONNECTED:
            SetSessionState(kOCStateIdle);
            ReportConnectionEnd(record.reason);
            switch (record.reason) {
                case kCM_ERR_PROBE_TIMEOUT:
                case kCM_ERR_PROBE_CLOSED:
                    // The end report wrote the error line and updated the
                    // contact; a connection that never got past its probe
                    // has no transfer to finish and reports no completion.
                    return 0;
                // These ends are reported with their own reason and skip FinishTransfer, so no
                // files are processed for them.
                case kKQ_ERR_AUTH_FAILED:
                case kKQ_ERR_NOT_ACCEPTING:
                case kKQ_ERR_DIFFERENT_USER:
                case 0x110005:
                    ReportCompletion(record.reason, mCalledClient);
                    return 0;
                default:
                    // A connection that ends before its session was set up
                    // moved nothing: the end's reason (which the end report
                    // logged and recorded with the contact) is its outcome,
                    // never a completion.
                    if (!mSessionSetUp) {
                        // A reason of 0 is replaced, so that an end before the session was set up
                        // is not reported with the code of a success.
                        ReportCompletion(record.reason != 0 ? record.reason : kCM_ERR_CONNECT_NO_REASON,
                                         mCalledClient);
                        return 0;
                    }
                    return FinishTransfer(record.reason);
            }
        default:
            return 0;
    }
}

uint32_t CSM::FinishTransfer(uint32_t reason)
{
    // The connection has closed: the unit's last records wait for the
    // database here, where no peer waits for this side.
    if (mFT) mFT->psd_FinishRecords();
    const uint32_t contact = ContactId();
    // Without a contact there is nothing to record the outcome against, so the files and the
    // completion report are skipped too.
    if (contact == 0) return 0;
    const uint32_t error = mFT ? mFT->GetTransferError() : 0;
    if (error != 0) logger_by_id(error, contact, 0, 2, 1, 1, 0, 0);
    (void)GetSessionEngineHooks().kq_clientdb_connect(
        contact, error, 1, static_cast<int16_t>(mIsCall != 0 && mAutomatic != 0), mPeerFlag != 0, mPeerValue);
    uint32_t result = 0;
    // Files are processed for a peer that is really known. A called contact that did not become
    // mConnectedClient is enough for the record above but not for this.
    if (mConnectedClient != 0) {
        result = ProcessSentFiles();
        // Received files that could not be handed on fail the connection's
        // outcome as well.
        const uint32_t received = ProcessReceivedFiles();
        // Both kinds of file are processed even if the first fails, and the first failure counts:
        // sent 0 and received 5 give 5, sent 3 and received 5 give 3.
        if (result == 0) result = received;
    }
    // A file failure goes before the reason the connection ended with. The method itself returns
    // the file result alone, so an end with a reason and no file failure returns 0.
    ReportCompletion(result != 0 ? result : reason, mCalledClient);
    return result;
}

// ---- state and texts -------------------------------------------------------------

void CSM::SetSessionState(int32_t state)
{
    // Set first, so receivers of the event below see the new state. The event is sent even when
    // the state is the same, which Idle uses to announce a new tool text. A state not listed keeps
    // the former status text.
    mState = state;
    switch (state) {
        case kOCStateIdle:
            GetModulePString(17, 1, mStatusText);
            break;
        case kOCStateListening:
            BuildListeningText();
            break;
        case kOCStateCalling:
            BuildCallingText();
            break;
        case kOCStateConnecting:
        case kOCStateEstablished:
            GetModulePString(17, 10, mStatusText);
            break;
        case kOCStateAuthenticating:
            GetModulePString(17, 8, mStatusText);
            break;
        case kOCStateTransferring:
        case kOCStateHeld:
            BuildConnectedText();
            break;
        case kOCStateDisconnecting:
            GetModulePString(17, 7, mStatusText);
            break;
        default:
            break;
    }
    Notify(kOCEventStateChanged);
}

void CSM::BuildListeningText()
{
    std::string text = GetModuleStdString(17, 2);
    const std::string dots = GetModuleStdString(17, 4);
    // With a tool text of "abc" the result is string 2, then " (abc) ", then string 4; without
    // one, strings 2 and 4 follow each other directly.
    if (mToolStatusText[0] != 0)
        text += " (" + std::string(mToolStatusText) + ") " + dots;
    else
        text += dots;
    SetPString(mStatusText, text.c_str());
}

void CSM::BuildCallingText()
{
    cpb contact;
    (void)DB_Client_EmptyCPB(&contact);
    // The contact number is the key for the lookup, so it is set after the record has been
    // emptied. With number 0, or if the lookup fails, string 9 takes the place of the name.
    contact.mClientID = mCalledClient;
    std::string name;
    if (mCalledClient != 0 && DB_Client_Retrieve(&contact) == 0) {
        name = ClientNameUTF8(&contact).c_str();
    } else {
        debugLog(kDebugModule, 2, "kq_build_calling_text: failed to find client\n");
        name = GetModuleStdString(17, 9);
    }
    SetPString(mStatusText, (GetModuleStdString(17, 3) + name + GetModuleStdString(17, 4)).c_str());
}

void CSM::BuildConnectedText()
{
    SetPString(mStatusText, (PStringText(mMethodName) + ": " + mToolStatusText).c_str());
}

void CSM::SetErrorTextFromCode(uint32_t code)
{
    // Starts as zeros, so a code for which nothing is written gives an empty error text and not
    // stray bytes.
    char text[256] = {};
    request_module_error_string(code, text);
    SetPString(mErrorText, text);
}

// ---- tool callback and errors -------------------------------------------------------

void CSM::ToolCallback(int32_t kind, int32_t flag, CPIContext context)
{
    // The context is the object that NewConfiguredTool passed in. The callback just sets flags;
    // reading the texts and errors is left to CM_idleStatus, in the connection's own step.
    auto* csm = static_cast<CSM*>(context);
    if (!csm) return;
    if (kind == 1) {
        csm->mReportToolErrors = flag != 0;
        csm->mToolErrorsPending = 0;
    } else if (kind == kCPINotifyStatusText) {
        csm->mToolStatusChanged = flag != 0;
    }
}

void CSM::CollectToolErrors(tCPIPtr handle)
{
    // An empty text ends the loop. The limit of 64 keeps a tool that goes on returning texts from
    // holding up the step.
    for (int guard = 0; guard < 64; ++guard) {
        char text[256] = {};
        CPI_GetError(handle, text, sizeof text);
        if (text[0] == 0) break;
        logger(text, mConnectedClient, 0, 1, 2, 0, 0, 0, 1);
    }
}

void CSM::DisposeConnection(tCPIPtr handle)
{
    if (!handle) return;
    // The last errors are read before the dispose, since the handle cannot be used after it. The
    // handle is a parameter because callers have often set mCPI to null by now.
    if (mReportToolErrors) CollectToolErrors(handle);
    CPI_Dispose(handle);
}

uint32_t CSM::MapTransportError(int16_t toolError)
{
    return cm_CPIErr2moduleError(mCPI, toolError);
}

void CSM::SetUserNumbers(uint16_t local, uint16_t remote)
{
    // The 16 bits are kept but read as signed: 40000 is stored as -25536, and converting back to
    // uint16_t gives 40000 again.
    mLocalUser = static_cast<int16_t>(local);
    mRemoteUser = static_cast<int16_t>(remote);
}

uint32_t CSM::RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t senderUser,
                                  uint16_t formatVersion)
{
    // Without a transfer unit the frame is dropped and answered with 0, so the caller does not
    // treat it as an error.
    return mFT ? mFT->RouteTransferPacket(frame, type, senderUser, formatVersion) : 0;
}
