// Session objects, listen objects and the session list.
//
// A session object stands for one call (outgoing or incoming) from the moment
// the engine is asked for it until the assistant has learnt that it ended; a
// listen object stands for one listener of one connection method. Both hold
// the pointer to their connection object (OpenComm) between its "created"
// and "ending" notifications, follow its state and tell the assistant.
//
// The engine keeps every session in the session list, reached through the
// kq_session_* functions:
//
//   kq_session_set_event_callback(&OnSessionEvent);   // event 0, 1, 2
//   uint32_t rc = kq_session_post_call(name, "host#port", task);
//   ... OnSessionEvent(1, session, contact) -> kq_session_delete(session) ...
//   (void)kq_session_shutdown();                    // at engine stop
//
// Ownership: the list holds the sessions but does not free them:
// kq_session_remove only unlists a session and reports event 1; the assistant
// deletes it with kq_session_delete when it handles that event. A session
// does not own its connection object: the connection's thread deletes it
// after its "ending" notification, which also clears mOpenComm.
//
// A call that fails before its connection runs (unknown method, no object, no
// thread) is unlisted at once with event 1, so nothing waits on a session
// that has no connection. Listen objects receive their connection's
// notifications through ListenObject::OpenCommNotification.
//
// Threads: the list, the sessions, the listen objects and the two stored
// procedures are used under the cooperative baton (the main thread and the
// connection threads); no lock of their own. kq_session_shutdown and the
// listen waits yield the baton.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/pascal_strings.h"
#include "session/open_comm.h"
#include "session/transfer_task.h"

class ListenObject;
class SessionObject;

// ---- error codes of the session list (module 17)

inline constexpr int kMODULE_SESSION = 17;
inline constexpr uint32_t kSession_ERR_NO_MEMORY_CALL = 0x110001;
inline constexpr uint32_t kSession_ERR_NO_MEMORY_INCOMING = 0x110002;
inline constexpr uint32_t kSession_ERR_DEVICE_IN_USE = 0x110004;
inline constexpr uint32_t kSession_ERR_ALREADY_CONNECTED = 0x110005;
inline constexpr uint32_t kSession_ERR_TOO_MANY_SESSIONS = 0x110006;
inline constexpr uint32_t kSession_ERR_NO_MEMORY = 0x110007;

// The reason a shutdown disconnects with (cancelled).
inline constexpr uint32_t kSessionCancelledReason = 0x70008;

// ---- session states

enum SessionState : int32_t {
    SESSION_STATE_NO_ACTIVITY = 0,
    SESSION_STATE_CALLING = 1,
    SESSION_STATE_CONNECTING = 2,
    SESSION_STATE_CONNECTED = 3,
    SESSION_STATE_AUTHENTICATING = 4,
    SESSION_STATE_FILEXFER = 5,
    SESSION_STATE_CONNECTION_HELD = 6,
    SESSION_STATE_DISCONNECTING = 7,
};
// "SESSION_STATE_NO_ACTIVITY" ... ; "* UNKNOWN *" for other values.
const char* SessionStateName(int32_t state);

// Listen status (ListenObject::ListenStatus).
enum ListenStatus : int32_t {
    kListenIdle = 0,
    kListenListening = 1,
    kListenCallHandedOver = 3,
    kListenAborting = 4,
    kListenFailed = 5,
};

// Session events to the assistant: 0 created, 1 removed from the list, 2
// status changed. The contact id is the session's connected contact.
using SessionEventProc = int32_t (*)(int32_t event, SessionObject* session, uint32_t contactId);

// ---- the common base

class OpenCommMgr {
public:
    OpenCommMgr() = default;
    OpenCommMgr(const OpenCommMgr&) = delete;
    OpenCommMgr& operator=(const OpenCommMgr&) = delete;
    virtual ~OpenCommMgr() = default;

    virtual uint32_t Initialize() = 0;
    virtual uint32_t Cleanup() = 0;

    OpenComm* GetOpenComm() const { return mOpenComm; }
    void GetMethodName(StringPtr out) const { PStrCopy(out, mMethodName); }
    void GetStatusText(StringPtr out) const { mStatusText.GetPString(out); }
    void SetMethodName(ConstStringPtr name) { PStrCopy(mMethodName, name); }
    void SetAddress(const char* address) { mAddress = address ? address : ""; }
    // The connection's Blondie, or `size` zero bytes without a connection.
    void GetConfigText(char* text, uint16_t size) const;
    bool SupportsThrottle() const;
    // Empties the status text, then copies the connection's status text.
    void UpdateStatusText();

    OpenComm* mOpenComm = nullptr;  // not owned
    Str255 mMethodName = {};        // Pascal string
    std::string mAddress;           // address or configuration text
    PString255 mStatusText;
    PString255 mErrorText;
};

// ---- sessions

class SessionObject : public OpenCommMgr {
public:
    // State 0; a new GUID text as the session's name.
    SessionObject();

    // Slots in order.
    uint32_t Initialize() override;
    // Logs when the connection is still set; 0.
    uint32_t Cleanup() override;
    // A connection still held is detached (its notifications reach no one).
    ~SessionObject() override;
    virtual void DoExternalSessionNotification(int32_t event);

    // mCalledClient = the request's contact; OpenComm::NewCall.
    [[nodiscard]] uint32_t PostCall(const TransferTask& request);
    // Takes an incoming connection from a listener; 0.
    uint32_t IncomingCall(OpenComm* connection, ListenObject* listener);
    // The connection's Disconnect; 0 without a connection.
    uint32_t Disconnect(uint32_t reason, bool recordAsOwnError);
    void SetProgressCallback(int32_t value1, int32_t value2);
    void SetConnectedClient(uint32_t contactId) { mConnectedClient = contactId; }
    // The notification procedure of a session's connection (the session is
    // the connection's owner).
    static void OpenCommNotification(int32_t event, OpenComm* connection);
    // Follows the connection's state.
    void HandleStateChange();

    int32_t GetState() const { return mSessionState; }
    void SetState(int32_t state);
    void SetTaskID(int32_t value1, int32_t value2);
    void SetListener(ListenObject* listener) { mListener = listener; }
    uint32_t GetCalledClient() const { return mCalledClient; }
    uint32_t GetConnectedClient() const { return mConnectedClient; }
    const std::string& GetName() const { return mSessionName; }
    void SetName(const std::string& name) { mSessionName = name; }
    // The connection's request token, request key and port text; `out` is
    // left as it was without a connection.
    void GetRequestToken(std::string& out) const;
    void GetRequestKey(std::string& out) const;
    void GetRequestPort(std::string& out) const;

    int32_t mSessionState = SESSION_STATE_NO_ACTIVITY;
    ListenObject* mListener = nullptr;  // the listener that received the call; null for a call
    int32_t mProgressRefCon[2] = {0, 0};
    uint32_t mCalledClient = 0;
    uint32_t mConnectedClient = 0;
    uint8_t mWasTransferring = 0;
    int32_t mTaskID[2] = {0, 0};
    std::string mSessionName;  // GUID text
};

// ---- listeners

class ListenObject : public OpenCommMgr {
public:
    // Nothing creates a listen object in the assistant; a server (the test
    // peer) makes one per method and calls PostListen.
    ListenObject(ConstStringPtr methodName, const char* configuration, bool enabled);
    // Abort the listen (AbortListen) first: a listen still open is detached
    // here, and its notifications then reach no one.
    ~ListenObject() override;

    uint32_t Initialize() override;
    uint32_t Cleanup() override;

    // Opens a listen through OpenComm::NewListen. On an error: status
    // failed, disabled, the error's text kept. Returns the result.
    [[nodiscard]] uint32_t PostListen();
    // Aborts the listen in progress and yields until its connection has
    // ended; the connection's Abort result, 0 without a connection.
    uint32_t AbortListen();
    // The listener's reaction to its connection's state.
    void HandleStateChange();
    // The notification procedure of a listen connection (the listen object
    // is the connection's owner): event 0 takes the connection, 2 follows
    // its state, 1 lets it go.
    static void OpenCommNotification(int32_t event, OpenComm* connection);

    void Enable();
    void Disable();
    int32_t ListenStatus() const;
    void GetConfig(StringPtr methodName, std::string& address, bool& enabled) const;
    void SetName(const std::string& name) { mListenerName = name; }
    void SetEnabled(bool enabled) { mEnabled = enabled ? 1 : 0; }
    const std::string& GetName() const { return mListenerName; }

    uint8_t mEnabled = 0;       // listen again after each call
    std::string mListenerName;  // GUID text
    int32_t mListenStatus = kListenIdle;
    int32_t mCallCount = 0;
    uint8_t mCallFlag = 0;
};

// ---- the session list

[[nodiscard]] uint32_t kq_session_init();
// Disconnects every listed session (last first) with kSessionCancelledReason
// and yields until the list is empty; sessions without a connection are
// unlisted at once.
[[nodiscard]] uint32_t kq_session_shutdown();
void kq_session_set_event_callback(SessionEventProc proc);
void kq_session_set_progress_callback(OpenCommProgressProc proc);
// Makes a session, lists it (event 0) and places the call. On an error the
// session is unlisted again (event 1; the assistant deletes it then).
[[nodiscard]] uint32_t kq_session_post_call(ConstStringPtr methodName, const char* address,
                                            const TransferTask& request);
uint32_t kq_session_incoming_call(OpenComm* connection, ListenObject* listener);
// Unlists the session when listed; reports event 1 in any case.
int32_t kq_session_remove(SessionObject* session);
void kq_session_delete(SessionObject* session);
int32_t kq_session_notify(int32_t event, SessionObject* session);
int32_t kq_session_count();
bool kq_session_token_in_use(const std::string& token);
bool kq_session_request_key_in_use(const std::string& key);
SessionObject* kq_session_find_by_contact_id(uint32_t contactId);
bool kq_session_contact_connected(uint32_t contactId);
// Whether a listed session has the id as connected contact and its call is
// not over for the peer (OpenComm::mCallOver): the test by which a login of
// that contact is refused as a second connection. A session whose call the
// peer saw end still counts for kq_session_contact_connected until it goes.
bool kq_session_contact_in_call(uint32_t contactId);
bool kq_session_contact_called(uint32_t contactId);
bool kq_session_contact_disconnecting(uint32_t contactId);
void kq_session_clear_listener(ListenObject* listener);
SessionObject* kq_session_find_by_name(const std::string& name);
// Position 1..count.
SessionObject* kq_session_get(int32_t position);
SessionObject* kq_session_find(SessionObject* session);
bool kq_session_is_listed(const SessionObject* session);
inline uint32_t kq_session_reserved()
{
    return 0;
}
int32_t kq_session_count_state_machines();
int32_t kq_session_count_spare();
int32_t kq_session_count_non_machine();
const int16_t* kq_session_compute_shares(SessionObject* session);
inline bool kq_session_always_true(uint32_t, uint32_t)
{
    return true;
}
// Deletes every temporary contact (named "Temp-" and digits, with '-' and a
// counter's digits after them, as the assistant makes them for browser requests) that no listed session calls
// or talks to. A contact left behind by an earlier run keeps the server's
// authentication id it adopted, and would answer for that server on every
// later call. Then the records a killed transfer left are cleared
// (DB_Files_ClearStaleRecords). Runs at kq_session_init when the database is
// open; 0 or the contact store's or the records' error.
[[nodiscard]] uint32_t kq_session_purge_temporary_contacts();
// True for the name of a temporary contact.
bool kq_session_is_temporary_contact_name(const std::string& name);

// The module-17 text of `code` into `text` (256 bytes, NUL-terminated).
void kq_session_RequestErrorString(uint32_t code, char* text);
