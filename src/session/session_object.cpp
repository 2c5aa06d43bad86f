// Divisions: the list and its procedures; logging; OpenCommMgr; sessions;
// listeners; the kq_session_* functions; error texts.
#include "session/session_object.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "database/db_manager.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/guid.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/sys_logger.h"
#include "session/methods_registry.h"
#include "session/session_engine_hooks.h"

namespace {

constexpr uint32_t kSessionDebug = 17;
constexpr uint32_t kListenDebug = 16;

// The listed sessions in order of creation, as plain pointers, and the two procedures shared by
// them. Taking a session off the list does not free it; that is left to kq_session_delete.
struct SessionList {
    std::vector<SessionObject*> sessions;
    SessionEventProc eventProc = nullptr;
    OpenCommProgressProc progressProc = nullptr;
};

// Built at the first call, so code that runs during static initialisation can use it too.
SessionList& List()
{
    static SessionList list;
    return list;
}

// ---- logging

// The function's name to the system log (debug module 17 mode 1).
void LogSession(const char* name, const char* tag = nullptr)
{
    if (!debugLog_IsEnabled(kSessionDebug, 1)) return;
    std::string text = std::string(name) + "\n";
    CVDSysLogger::Write(7, tag ? tag : name, text.c_str(), 0);
}

void LogListen(const char* name)
{
    if (debugLog_IsEnabled(kListenDebug, 0)) debugLog(kListenDebug, 0, name);
}

std::string NewGuidText()
{
    char text[48] = {};
    (void)CreateGUIDString(text, sizeof text);  // all zeros when the random source fails
    return text;
}

// A connection keeps its owner as a plain integer. OwnerOf turns it back without any check of the
// type, so it may only be used where the owner's type is certain: each class's notification
// procedure casts to its own class. An owner of 0 comes back as null.
uint64_t RefConOf(const void* owner)
{
    return reinterpret_cast<uintptr_t>(owner);
}

template <class T>
T* OwnerOf(const OpenComm* connection)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(connection->mOwnerRefCon));
}

}  // namespace

const char* SessionStateName(int32_t state)
{
    static const char* const kNames[] = {
        "SESSION_STATE_NO_ACTIVITY",     "SESSION_STATE_CALLING",        "SESSION_STATE_CONNECTING",
        "SESSION_STATE_CONNECTED",       "SESSION_STATE_AUTHENTICATING", "SESSION_STATE_FILEXFER",
        "SESSION_STATE_CONNECTION_HELD", "SESSION_STATE_DISCONNECTING",
    };
    // The bound 7 is the last index of the table above; a new state needs both a name there and a
    // higher bound here.
    return state >= 0 && state <= 7 ? kNames[state] : "* UNKNOWN *";
}

// ---- OpenCommMgr

void OpenCommMgr::GetConfigText(char* text, uint16_t size) const
{
    if (!mOpenComm) {
        // Without a connection the whole buffer is zeroed; a null pointer or a size of 0 is left
        // untouched.
        if (text && size > 0) std::memset(text, 0, size);
        return;
    }
    // A nonzero answer counts as a failure, and the text is cut to empty so that the caller does
    // not print what may be half written.
    if (mOpenComm->Blondie(text, size) != 0 && text && size > 0) text[0] = 0;
}

bool OpenCommMgr::SupportsThrottle() const
{
    return mOpenComm && mOpenComm->SupportsThrottle();
}

void OpenCommMgr::UpdateStatusText()
{
    // Cleared first, so that without a connection the text is empty and not that of the last
    // connection.
    mStatusText.Clear();
    if (mOpenComm) mOpenComm->GetStatusText(mStatusText.Data());
}

// ---- sessions

SessionObject::SessionObject() : mSessionName(NewGuidText())
{
    // Runs after mSessionName has been set in the initialiser list, because the log line of
    // SetState contains the name.
    SetState(SESSION_STATE_NO_ACTIVITY);
}

uint32_t SessionObject::Initialize()
{
    LogSession("SessionObject::Initialize");
    return 0;
}

uint32_t SessionObject::Cleanup()
{
    LogSession("SessionObject::Cleanup");
    // Only logs. The connection is neither closed nor detached here; the destructor cuts the link
    // back to this session.
    if (mOpenComm && debugLog_IsEnabled(kSessionDebug, 0))
        debugLog_Printf(kSessionDebug, 0,
                        "\tSessionObject::Cleanup: destroying session object with mOpenComm != NULL [%d]\n", 0);
    return 0;
}

SessionObject::~SessionObject()
{
    LogSession("SessionObject::~SessionObject");
    // A connection that outlives its session must not notify a freed object.
    if (mOpenComm && OpenComm::IsOpenConnection(mOpenComm) && OwnerOf<SessionObject>(mOpenComm) == this)
        mOpenComm->SetOwner(0);
}

void SessionObject::DoExternalSessionNotification(int32_t event)
{
    LogSession("SessionObject::DoExternalSessionNotification");
    GetSessionEngineHooks().ConnectionStateChanged(this, event);
}

uint32_t SessionObject::PostCall(const TransferTask& request)
{
    LogSession("SessionObject::PostCall");
    // Recorded before the call is placed, so that kq_session_contact_called already finds this
    // session during notifications sent from within NewCall. mOpenComm is not set here but by the
    // created notification.
    mCalledClient = static_cast<uint32_t>(request.contactId);
    return OpenComm::NewCall(mMethodName, mAddress.c_str(), request, RefConOf(this));
}

// Takes over a connection that a listener has accepted. `listener` is null when the listener does
// not depend on the end of this call; otherwise it is remembered and may listen again once the
// connection ends.
uint32_t SessionObject::IncomingCall(OpenComm* connection, ListenObject* listener)
{
    LogSession("SessionObject::IncomingCall");
    mOpenComm = connection;
    mListener = listener;
    connection->GetMethodName(mMethodName);
    // Owner and notification procedure have to change together. The connection still names the
    // ListenObject as owner, and the session's procedure would cast that pointer to a
    // SessionObject.
    connection->SetOwner(RefConOf(this));
    connection->SetNotifyProc(&SessionObject::OpenCommNotification);
    connection->SetProgressProc(List().progressProc, mProgressRefCon[0], mProgressRefCon[1]);
    UpdateStatusText();
    return 0;
}

uint32_t SessionObject::Disconnect(uint32_t reason, bool recordAsOwnError)
{
    LogSession("SessionObject::Disconnect");
    return mOpenComm ? mOpenComm->Disconnect(reason, recordAsOwnError) : 0;
}

void SessionObject::SetProgressCallback(int32_t value1, int32_t value2)
{
    LogSession("SessionObject::SetProgressCallback", "SessionObject::SetProgressCallbackRef");
    // Kept even without a connection: the created notification and IncomingCall pass the stored
    // values to the connection when it is bound.
    mProgressRefCon[0] = value1;
    mProgressRefCon[1] = value2;
    if (mOpenComm) mOpenComm->SetProgressProc(List().progressProc, value1, value2);
}

void SessionObject::SetTaskID(int32_t value1, int32_t value2)
{
    mTaskID[0] = value1;
    mTaskID[1] = value2;
}

void SessionObject::SetState(int32_t state)
{
    mSessionState = state;
    // The new state is already stored; only the log line depends on the debug mode.
    if (!debugLog_IsEnabled(kSessionDebug, 4)) return;
    std::string text =
        "[session]: stage change on session " + mSessionName + " - new state is " + SessionStateName(state);
    CVDSysLogger::Write(7, "SESSION_LOG_SESSION_STATE", text.c_str(), 0);
}

void SessionObject::GetRequestToken(std::string& out) const
{
    // Without a connection `out` keeps what the caller had in it, so it should be passed in empty.
    // The same holds for the two getters below.
    if (mOpenComm) out = mOpenComm->mRequestToken;
}

void SessionObject::GetRequestKey(std::string& out) const
{
    if (mOpenComm) out = mOpenComm->mRequestKey;
}

void SessionObject::GetRequestPort(std::string& out) const
{
    if (mOpenComm) out = mOpenComm->mRequestText4;
}

void SessionObject::OpenCommNotification(int32_t event, OpenComm* connection)
{
    LogSession("SessionObject::OpenCommNotification");
    if (debugLog_IsEnabled(kSessionDebug, 3))
        debugLog_Printf(kSessionDebug, 3, "\tSessionObject::OpenCommNotification; event = %d", event);
    SessionObject* session = OwnerOf<SessionObject>(connection);
    // The destructor sets the owner to 0, so a connection that lives longer than its session ends
    // up here.
    if (!session) return;
    switch (event) {
        case kOCEventCreated:
            if (debugLog_IsEnabled(kSessionDebug, 3))
                debugLog_Printf(kSessionDebug, 3,
                                "\tSessionObject::OpenCommNotification; object created; current state = %d",
                                connection->GetState());
            // Only a requested call is bound at this point. A connection coming from a listener is
            // bound in IncomingCall instead.
            if (connection->GetState() != kOCStateCallRequested) return;
            // Set before the hook, the status text and the event procedure run, since they may
            // look at the session's connection.
            session->mOpenComm = connection;
            connection->SetNotifyProc(&SessionObject::OpenCommNotification);
            connection->SetProgressProc(List().progressProc, session->mProgressRefCon[0], session->mProgressRefCon[1]);
            session->DoExternalSessionNotification(kOCEventCreated);
            session->UpdateStatusText();
            (void)kq_session_notify(kOCEventStateChanged, session);
            return;
        case kOCEventEnding: {
            // The hook comes first, while the session is still listed and still has its
            // connection.
            session->DoExternalSessionNotification(kOCEventEnding);
            // A call that ended before any report deleted the contact made
            // for it must not leave that contact behind: a later call to the
            // same server would meet it as the owner of the server's id.
            if (connection->mDeleteTempClient && connection->mCalledClient != 0)
                connection->DeleteTemporaryContact(connection->mCalledClient);
            // Cleared before the removal, so that a Cleanup or destructor run from the event
            // procedure finds no connection.
            session->mOpenComm = nullptr;
            // Copied to a local because kq_session_remove reports event 1, whose receiver may
            // delete the session. Nothing below that call may touch `session`.
            ListenObject* listener = session->mListener;
            if (listener) listener->mListenStatus = kListenIdle;
            (void)kq_session_remove(session);
            // A listener that gave its call away and waited for its end starts again here,
            // provided it is still enabled. A session accepted without a listener skips this.
            if (listener && listener->mEnabled) (void)listener->PostListen();
            return;
        }
        case kOCEventStateChanged:
            // The hook runs before HandleStateChange and so still sees the old session state; the
            // event procedure is called afterwards and sees the new one.
            session->DoExternalSessionNotification(kOCEventStateChanged);
            session->HandleStateChange();
            (void)kq_session_notify(kOCEventStateChanged, session);
            return;
        default:
            return;
    }
}

// Translates the connection's state into the session's. The status text is refreshed first, so it
// follows the connection even for states that leave the session state unchanged.
void SessionObject::HandleStateChange()
{
    LogSession("SessionObject::HandleStateChange");
    UpdateStatusText();
    if (!mOpenComm) return;
    switch (mOpenComm->GetState()) {
        case kOCStateIdle:
            // The flag is set when the transfer state is reached, so a call that failed earlier
            // logs no disconnect line.
            if (mWasTransferring && debugLog_IsEnabled(kSessionDebug, 5))
                debugLog_Printf(kSessionDebug, 5, "[session]: disconnected with contact id=%u", mConnectedClient);
            SetState(SESSION_STATE_NO_ACTIVITY);
            break;
        // The request and the actual calling are one state to the outside.
        case kOCStateCallRequested:
        case kOCStateCalling:
            SetState(SESSION_STATE_CALLING);
            break;
        case kOCStateConnecting:
            SetState(SESSION_STATE_CONNECTING);
            break;
        case kOCStateEstablished:
            // From here on kq_session_notify passes this contact on and
            // kq_session_contact_connected finds the session. It is stored before SetState, so the
            // new state never appears with the old contact.
            mConnectedClient = mOpenComm->GetContactID();
            SetState(SESSION_STATE_CONNECTED);
            break;
        case kOCStateAuthenticating:
            SetState(SESSION_STATE_AUTHENTICATING);
            break;
        case kOCStateTransferring:
            if (debugLog_IsEnabled(kSessionDebug, 5))
                debugLog_Printf(kSessionDebug, 5, "[session]: connected with contact id=%u", mConnectedClient);
            mWasTransferring = 1;
            SetState(SESSION_STATE_FILEXFER);
            break;
        case kOCStateHeld:
            SetState(SESSION_STATE_CONNECTION_HELD);
            break;
        case kOCStateDisconnecting:
            SetState(SESSION_STATE_DISCONNECTING);
            break;
        default:  // 1, 2 and above 10: unchanged
            break;
    }
}

// ---- listeners

ListenObject::ListenObject(ConstStringPtr methodName, const char* configuration, bool enabled)
    : mEnabled(enabled ? 1 : 0), mListenerName(NewGuidText())
{
    LogListen("ListenObject::ListenObject");
    SetMethodName(methodName);
    SetAddress(configuration);
    mStatusText.Clear();  // the idle text of the listen module is empty
}

ListenObject::~ListenObject()
{
    LogListen("ListenObject::~ListenObject");
    // Sessions accepted for this listener point back to it and would post a new listen on it when
    // they end; the pointers are cleared before the object goes away.
    kq_session_clear_listener(this);
    if (mOpenComm && OpenComm::IsOpenConnection(mOpenComm) && OwnerOf<ListenObject>(mOpenComm) == this)
        mOpenComm->SetOwner(0);
}

uint32_t ListenObject::Initialize()
{
    LogListen("ListenObject::Initialize");
    return 0;
}

uint32_t ListenObject::Cleanup()
{
    LogListen("ListenObject::Cleanup");
    return 0;
}

// Starts a listen and returns once its connection is bound or the listen has failed. A start error
// is returned to the caller and also left in the error text and the listen status.
uint32_t ListenObject::PostListen()
{
    LogListen("ListenObject::PostListen");
    // Cleared so that the wait below ends on the new connection and not on a former one.
    mOpenComm = nullptr;
    mErrorText.Clear();
    // Counts the starts since listening last succeeded; HandleStateChange sets it back to 0 in the
    // listening state.
    ++mCallCount;
    uint32_t rc =
        OpenComm::NewListen(mMethodName, mAddress.c_str(), RefConOf(this), &ListenObject::OpenCommNotification);
    if (rc != 0) {
        // The text was cleared above, so one found here was written by a notification during
        // NewListen. It is kept, and only an empty text is filled from the error code.
        if (mErrorText.Length() == 0) {
            char text[256] = {};
            request_module_error_string(rc, text);
            mErrorText.SetCString(text);
        }
        mStatusText.Clear();
        mListenStatus = kListenFailed;
        // Disabled, so that the end of a session still in progress does not start the failed
        // listen again.
        mEnabled = 0;
        return rc;
    }
    // The created notification hands the connection over before NewListen
    // returns; the wait only covers a connection that notifies later.
    while (!mOpenComm && mListenStatus != kListenFailed)
        CooperativeThread::YieldToAnyThread(1);
    return 0;
}

uint32_t ListenObject::AbortListen()
{
    LogListen("ListenObject::AbortListen");
    if (!mOpenComm) return 0;
    // Gives other threads a turn, in which the connection may end or be handed over. The pointer
    // therefore has to be tested again before it is used.
    CooperativeThread::YieldToAnyThread(0);
    if (!mOpenComm) return 0;
    // Set before Abort, because the notifications it causes read this status: with it the end of
    // the listen counts as idle and no error text is taken over.
    mListenStatus = kListenAborting;
    uint32_t rc = mOpenComm->Abort();
    // The pointer is cleared by the ending notification or by the handing over of a call,
    // whichever comes first.
    while (mOpenComm)
        CooperativeThread::YieldToAnyThread(1);
    return rc;
}

void ListenObject::HandleStateChange()
{
    LogListen("ListenObject::HandleStateChange");
    if (!mOpenComm) {
        LogListen("ListenObject::HandleStateChange() state NOT changed ! - mOpenComm is NULL ! return");
        return;
    }
    // A local copy, since the connecting case clears mOpenComm before it passes the connection on.
    OpenComm* connection = mOpenComm;
    try {
        switch (connection->GetState()) {
            case kOCStateIdle:
            case kOCStateDisconnecting:
                // Without an abort the status stays as it is here; the ending notification then
                // decides between idle and failed.
                if (mListenStatus == kListenAborting) {
                    mListenStatus = kListenIdle;
                    mStatusText.Clear();
                }
                break;
            case kOCStateListenRequested:
                mListenStatus = kListenListening;
                break;
            case kOCStateListening:
                // The listen is really open now, so the count of starts made by PostListen begins
                // again.
                mCallCount = 0;
                mCallFlag = 0;
                mListenStatus = kListenListening;
                break;
            case kOCStateConnecting: {
                // An abort asked while the listen's thread was taking this
                // call (it gives the baton up meanwhile) reaches the call,
                // which it ends: the listening is over, no new listen starts.
                const bool aborting = mListenStatus == kListenAborting;
                mListenStatus = kListenCallHandedOver;
                // Cleared before the handover: the connection belongs to the session from then on,
                // and an AbortListen that is waiting can return.
                mOpenComm = nullptr;
                // A connection that takes one call at a time passes this listener along, and the
                // next listen waits until that session ends. One that accepts concurrent calls
                // passes null and, unless an abort is under way, a new listen is posted at once.
                if (!connection->AcceptsConcurrentCalls()) {
                    (void)kq_session_incoming_call(connection, this);
                } else if (aborting) {
                    (void)kq_session_incoming_call(connection, nullptr);
                    mListenStatus = kListenIdle;
                    mStatusText.Clear();
                } else {
                    (void)kq_session_incoming_call(connection, nullptr);
                    mListenStatus = kListenListening;
                    (void)PostListen();
                }
                break;
            }
            default: {
                Str255 text = {};
                connection->GetErrorText(text);
                // States not named above count as a failed listen. When the connection has no
                // error text of its own, string 69 of module 4 stands in, so the failure is not
                // shown without a reason.
                if (text[0] == 0) GetModulePString(4, 69, text);
                mErrorText.SetPString(text);
                mStatusText.Clear();
                mListenStatus = kListenFailed;
                mEnabled = 0;
                break;
            }
        }
    } catch (uint32_t) {
        // Only errors thrown as a plain uint32_t are caught. The code is dropped and the status
        // alone tells of the failure; other exception types go on to the caller.
        mListenStatus = kListenFailed;
    }
}

void ListenObject::OpenCommNotification(int32_t event, OpenComm* connection)
{
    LogListen("ListenObject::OpenCommNotification");
    ListenObject* listener = OwnerOf<ListenObject>(connection);
    if (!listener) return;
    switch (event) {
        case kOCEventCreated:
            // This assignment is what the wait in PostListen looks for.
            if (connection->GetState() == kOCStateListenRequested) listener->mOpenComm = connection;
            return;
        case kOCEventStateChanged:
            // A connection that is no longer the current one, such as a call already handed over,
            // must not change the listener's status.
            if (listener->mOpenComm == connection) listener->HandleStateChange();
            return;
        case kOCEventEnding:
            if (listener->mOpenComm == connection) {
                listener->mOpenComm = nullptr;
                Str255 error = {};
                // Not asked for during an abort: a text would lead into the failed branch, and a
                // deliberate stop would then disable the listener.
                if (listener->mListenStatus != kListenAborting) connection->GetErrorText(error);
                if (error[0] != 0) {
                    // The listen ended on its own with an error (it could not open).
                    listener->mErrorText.SetPString(error);
                    listener->mListenStatus = kListenFailed;
                    listener->mEnabled = 0;
                } else if (listener->mListenStatus != kListenFailed) {
                    // A failure that HandleStateChange has already recorded keeps its status and
                    // text.
                    listener->mListenStatus = kListenIdle;
                }
            }
            return;
        default:
            return;
    }
}

void ListenObject::Enable()
{
    LogListen("ListenObject::Enable");
    // Only sets the flag; listening starts with PostListen.
    mEnabled = 1;
}

void ListenObject::Disable()
{
    LogListen("ListenObject::Disable");
    // Does not stop a listen in progress, which is the work of AbortListen. It keeps the end of a
    // session from posting the next one.
    mEnabled = 0;
}

int32_t ListenObject::ListenStatus() const
{
    LogListen("ListenObject::ListenStatus");
    return mListenStatus;
}

void ListenObject::GetConfig(StringPtr methodName, std::string& address, bool& enabled) const
{
    LogListen("ListenObject::GetConfig");
    PStrCopy(methodName, mMethodName);
    address = mAddress;
    enabled = mEnabled != 0;
}

// ---- the kq_session_* functions

uint32_t kq_session_init()
{
    LogSession("kq_session_init");
    (void)RegisterModuleTextFunction(kMODULE_SESSION, kq_session_RequestErrorString);
    // A failed purge is only logged, so leftover contacts do not keep the session layer from
    // starting.
    if (uint32_t rc = kq_session_purge_temporary_contacts(); rc != 0 && debugLog_IsEnabled(kSessionDebug, 0))
        debugLog_Printf(kSessionDebug, 0, "kq_session_init: temporary contacts not purged (%08x)\n", rc);
    return 0;
}

bool kq_session_is_temporary_contact_name(const std::string& name)
{
    constexpr std::string_view kPrefix = "Temp-";
    // The name must be longer than the prefix, so "Temp-" alone is not temporary.
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    // "Temp-" and the time's digits, then (the assistant's counter) '-' and digits.
    const auto digits = [](std::string_view text) {
        // An empty part is refused, which rules out "Temp-12-" and "Temp--3".
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    const size_t dash = rest.find('-');
    // Splits at the first dash after the prefix. "Temp-1700-3" gives "1700" and "3" and is
    // accepted; "Temp-1-2-3" gives "1" and "2-3", whose dash is no digit, and is refused.
    return dash == std::string_view::npos ? digits(rest) : digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

uint32_t kq_session_purge_temporary_contacts()
{
    LogSession("kq_session_purge_temporary_contacts");
    // Without an open database there is nothing to purge, which counts as success.
    if (gDBIsOpen.load() != 1) return 0;
    // The highest id seen so far, from which the next query goes on. It also moves past contacts
    // that are kept, so they do not come up again.
    uint32_t after = 0;
    for (;;) {
        std::vector<uint32_t> ids;
        uint32_t rc = DB_Client_FindNextClientByID(after, ids, nullptr, false, 200);
        // An empty batch has to end the walk as well: `after` would not move and the same query
        // would repeat forever.
        if (rc == kDB_RecordNotFound || (rc == 0 && ids.empty())) break;
        if (rc != 0) return rc;
        for (uint32_t id : ids) {
            after = std::max(after, id);
            // A contact that a listed session has called or is connected with is still in use and
            // stays.
            if (kq_session_contact_called(id) || kq_session_contact_connected(id)) continue;
            std::string name;
            // A name that cannot be read counts as not temporary: when in doubt the contact is
            // kept.
            if (DB_Client_GetNameByID(id, name) != 0 || !kq_session_is_temporary_contact_name(name)) continue;
            // The first failed deletion ends the purge with its code, before the stale file
            // records are cleared.
            if (uint32_t deleted = DB_Client_Delete(id, 1, 0); deleted != 0) return deleted;
        }
    }
    // What a killed transfer left: files still waiting for contacts that are
    // gone, and the records of partial files that are gone.
    return static_cast<uint32_t>(DB_Files_ClearStaleRecords());
}

uint32_t kq_session_shutdown()
{
    LogSession("kq_session_shutdown");
    auto& sessions = List().sessions;
    // Walks backwards by index because disconnecting can shrink the list meanwhile, which would
    // invalidate an iterator. With three sessions, if the disconnect at index 2 leaves only one,
    // index 1 is skipped and index 0 is still handled.
    for (size_t i = sessions.size(); i-- > 0;) {
        if (i >= sessions.size()) continue;  // a disconnect may end sessions at once
        SessionObject* session = sessions[i];
        if (session->GetOpenComm())
            (void)session->Disconnect(kSessionCancelledReason, true);
        else
            (void)kq_session_remove(session);  // nothing would ever remove it
    }
    // A disconnect need not be finished when it returns; the session leaves the list with its
    // connection's ending notification. The yield lets the connection threads get that far.
    while (!sessions.empty())
        CooperativeThread::YieldToAnyThread(1);
    return 0;
}

void kq_session_set_event_callback(SessionEventProc proc)
{
    List().eventProc = proc;
}

void kq_session_set_progress_callback(OpenCommProgressProc proc)
{
    // Reaches connections bound from now on. One already running keeps its procedure until
    // SetProgressCallback is called for its session.
    List().progressProc = proc;
}

uint32_t kq_session_post_call(ConstStringPtr methodName, const char* address, const TransferTask& request)
{
    LogSession("kq_session_post_call");
    auto* session = new SessionObject();
    session->mListener = nullptr;
    session->SetMethodName(methodName);
    session->SetAddress(address);
    session->SetTaskID(request.taskValues[0], request.taskValues[1]);
    // Listed and announced before the call is placed, so that notifications arriving during
    // PostCall concern a session the list already knows.
    List().sessions.push_back(session);
    (void)kq_session_notify(0, session);

    // The ending notification may run inside this call and remove the session, and the event
    // procedure may even delete it. Afterwards the pointer is therefore first looked up in the
    // list.
    uint32_t rc = session->PostCall(request);
    // A call that failed before its connection ran is unlisted now: nothing
    // else would ever remove it, and a shutdown would wait for it forever.
    if (rc != 0 && kq_session_is_listed(session)) {
        try {
            (void)kq_session_remove(session);
        } catch (const CVDException& e) {
            char text[256] = {};
            kq_session_RequestErrorString(e.GetCode(), text);
            // Callers see one code for a failed removal; the original code lives on only in the
            // choice of the text.
            throw CVDException(text, kOC_ERR_CONNECTION);
        }
    }
    return rc;
}

uint32_t kq_session_incoming_call(OpenComm* connection, ListenObject* listener)
{
    LogSession("kq_session_incoming_call");
    auto* session = new SessionObject();
    // Event 0 follows only after the binding, so its receiver finds the connection in place; for
    // an outgoing call event 0 comes before there is a connection.
    List().sessions.push_back(session);
    (void)session->IncomingCall(connection, listener);
    (void)kq_session_notify(0, session);
    return 0;
}

int32_t kq_session_remove(SessionObject* session)
{
    LogSession("kq_session_remove");
    auto& sessions = List().sessions;
    auto it = std::find(sessions.begin(), sessions.end(), session);
    // A session that is not listed is no error, and its removal is still reported.
    if (it != sessions.end()) sessions.erase(it);
    // Reported after the erase, so lookups made by the event procedure no longer find the session.
    // The answer is that procedure's, or 0 when none is set. The object itself is not freed here.
    return kq_session_notify(1, session);
}

void kq_session_delete(SessionObject* session)
{
    LogSession("kq_session_delete");
    if (!session) return;
    if (!session->GetName().empty()) (void)session->Cleanup();
    delete session;
}

int32_t kq_session_notify(int32_t event, SessionObject* session)
{
    SessionEventProc proc = List().eventProc;
    return proc ? proc(event, session, session ? session->mConnectedClient : 0) : 0;
}

int32_t kq_session_count()
{
    return static_cast<int32_t>(List().sessions.size());
}

namespace {

// Gives the first match in list order, which is the oldest session, or null. The functions that
// answer bool rely on the conversion of that pointer.
template <class Test>
SessionObject* FindSession(Test test)
{
    for (SessionObject* session : List().sessions)
        if (test(*session)) return session;
    return nullptr;
}

}  // namespace

bool kq_session_token_in_use(const std::string& token)
{
    return FindSession([&](const SessionObject& s) { return s.mOpenComm && s.mOpenComm->mRequestToken == token; });
}

bool kq_session_request_key_in_use(const std::string& key)
{
    return FindSession([&](const SessionObject& s) { return s.mOpenComm && s.mOpenComm->mRequestKey == key; });
}

SessionObject* kq_session_find_by_contact_id(uint32_t contactId)
{
    // The two ids have different sources: the called contact comes from the request, the connected
    // one from the connection once it is established.
    return FindSession(
        [&](const SessionObject& s) { return s.mConnectedClient == contactId || s.mCalledClient == contactId; });
}

bool kq_session_contact_connected(uint32_t contactId)
{
    return FindSession([&](const SessionObject& s) { return s.mConnectedClient == contactId; });
}

bool kq_session_contact_in_call(uint32_t contactId)
{
    return FindSession([&](const SessionObject& s) {
        // Unlike kq_session_contact_connected, this leaves out a session whose connection has
        // marked its call as over. A session that has no connection still counts.
        return s.mConnectedClient == contactId && !(s.mOpenComm && s.mOpenComm->mCallOver);
    });
}

bool kq_session_contact_called(uint32_t contactId)
{
    return FindSession([&](const SessionObject& s) { return s.mCalledClient == contactId; });
}

bool kq_session_contact_disconnecting(uint32_t contactId)
{
    return FindSession([&](const SessionObject& s) {
        // Compares only the contact that was called, so a session for an incoming call is not
        // found by its peer.
        return s.mCalledClient == contactId && s.mSessionState == SESSION_STATE_DISCONNECTING;
    });
}

void kq_session_clear_listener(ListenObject* listener)
{
    for (SessionObject* session : List().sessions)
        if (session->mListener == listener) session->mListener = nullptr;
}

SessionObject* kq_session_find_by_name(const std::string& name)
{
    return FindSession([&](const SessionObject& s) { return s.mSessionName == name; });
}

SessionObject* kq_session_get(int32_t position)
{
    auto& sessions = List().sessions;
    // Positions count from 1. With three sessions 1 to 3 are valid, while 0 and 4 give null.
    if (position < 1 || position > static_cast<int32_t>(sessions.size())) return nullptr;
    return sessions[position - 1];
}

SessionObject* kq_session_find(SessionObject* session)
{
    return kq_session_is_listed(session) ? session : nullptr;
}

bool kq_session_is_listed(const SessionObject* session)
{
    auto& sessions = List().sessions;
    // Compares addresses and never follows the pointer, so it can be asked about a session that
    // may already be deleted.
    return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
}

int32_t kq_session_count_state_machines()
{
    int32_t count = 0;
    for (SessionObject* session : List().sessions)
        if (session->mOpenComm && session->mOpenComm->IsStateMachine()) ++count;
    return count;
}

int32_t kq_session_count_spare()
{
    int32_t count = 0;
    for (SessionObject* session : List().sessions)
        if (session->mOpenComm && session->mOpenComm->IsSpare()) ++count;
    return count;
}

int32_t kq_session_count_non_machine()
{
    int32_t count = 0;
    for (SessionObject* session : List().sessions)
        if (!session->mOpenComm || session->mOpenComm->IsCallCapable()) ++count;
    // Takes the state machines out of the call-capable ones. With one session without a connection
    // and three call-capable ones, two of them state machines, the result is 4 - 2 = 2. This
    // relies on state machines being call-capable.
    return count - kq_session_count_state_machines();
}

const int16_t* kq_session_compute_shares(SessionObject* session)
{
    // Null means there is no connection to share for, so callers must test the result.
    if (!session || !session->mOpenComm) return nullptr;
    int32_t total = 0;
    for (SessionObject* listed : List().sessions) {
        OpenComm* connection = listed->mOpenComm;
        // Connections that are disconnecting are left out, so their weight does not reduce the
        // shares of the others.
        if (connection && connection->SupportsThrottle() && connection->GetState() != kOCStateDisconnecting)
            total += connection->GetThrottleWeight();
    }
    // The total includes this session's own weight if it is listed and passed the test above.
    return session->mOpenComm->ComputeShares(total);
}

// ---- error texts

void kq_session_RequestErrorString(uint32_t code, char* text)
{
    int16_t index;
    // Only the code part of the error picks the text: 5 gives string 21, while a code without a
    // case, such as 9, gives the general string 23.
    switch (CodeOfError(code)) {
        case 1:
        case 3:
            index = 16;
            break;
        case 2:
            index = 17;
            break;
        case 4:
            index = 18;
            break;
        case 5:
            index = 21;
            break;
        case 6:
            index = 22;
            break;
        case 7:
            index = 25;
            break;
        default:
            index = 23;
            break;
    }
    // No size is passed along, so the caller must supply a large enough buffer;
    // kq_session_post_call uses 256 bytes.
    GetModuleString(kMODULE_SESSION, index, text);
}
