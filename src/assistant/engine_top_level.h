// The engine's top level: the one place that starts the engine, gives it its
// idle work and stops it, in a fixed order. The assistant's application
// object, the test peer program and the calling engine of the tests all
// start their engine here.
//
//     kq_callbacks callbacks{};
//     callbacks.sessionEvent = &OnSessionEvent;     // what the caller wants to hear
//     if (uint32_t rc = kq_init(callbacks); rc != 0) ... // nothing is left started
//     ... on the main thread, often: (void)kq_idle();
//     (void)kq_shutdown();
//
// Start order (kq_init), each step after the one before has succeeded:
//   1. the ground: the file layer, "Assistant.cfg" beside the program (optional;
//      an unreadable one is reported and skipped), the preferences, the
//      connection libraries (TCP, UDT, the TLS tool), the creators of the
//      connections' state machine and transfer unit, the program's resources
//      and its support files (extracted into the data folder), the database
//      configuration and the record modules;
//   2. the authentication module (kq_authen_init); 3. the database
//   (DB_Initialize); 4. the preferences again, now from the database; 5. the
//   security set-up: a failure is written to the event log and the start goes
//   on without secure connections (kq_security_status answers it); 6. the
//   cooperative threads (the calling thread takes the baton); 7. the methods
//   registry (CM_init); 8. the session list (kq_session_init); 9. the
//   callbacks and the engine hook table (session_engine_hooks.h: contact
//   updates and the processing of sent and received files); 10. log ageing.
// A failing step is traced, its code returned, and what the steps before it
// started is stopped again in reverse order, so a failed start leaves nothing
// running and nothing open.
//
// Idle step (kq_idle): the authentication module's and the database's idle
// work, the purge of file records marked deleted (status 800, at most every
// 600 s), then log ageing: records older than five days go, at the first idle
// step and then whenever the runtime options' interval (1800 s by default)
// has passed, unless the options switch ageing off.
//
// Stop (kq_shutdown): every session ends, the connections close, the
// cooperative threads end, the authentication module and the database stop;
// every stop runs whatever the others answer, and the last failure is
// returned. Only what kq_init started is stopped.
//
// Threads: kq_init, kq_idle and kq_shutdown on the main thread (it holds the
// baton between them); the file and contact functions on a connection's
// cooperative thread, baton held. Module 7's texts: KQ_RequestErrorString.
#pragma once

#include <cstdint>
#include <string>

#include "database/db_core.h"
#include "runtime/guid.h"
#include "security/security_module.h"
#include "session/open_comm.h"
#include "session/session_object.h"

struct cpb;

// The callbacks the engine hands on (all may be null).
struct kq_callbacks {
    OpenCommProgressProc progress = nullptr;       // kq_session_set_progress_callback
    PasswordRequestProc authentication = nullptr;  // kq_authen_init
    uint32_t databaseValue = 0;                    // DB_Initialize's first argument
    void* databaseCallback = nullptr;              // DB_Initialize's second argument (never called)
    DBNotifyProc databaseChange = nullptr;         // DB_Initialize's change callback
    SessionEventProc sessionEvent = nullptr;       // kq_session_set_event_callback
    void* spare = nullptr;
};

// Module 7 codes of the top level.
inline constexpr uint32_t kKQ_ERR_NOT_INITIALISED = 0x70001;

// 0 or the failing step's code (above). Does nothing (0) while the engine runs.
[[nodiscard]] uint32_t kq_init(const kq_callbacks& callbacks);
// 0, kKQ_ERR_NOT_INITIALISED before kq_init, or the first failing idle step's code.
uint32_t kq_idle();
// 0 or the last failing stop's code.
uint32_t kq_shutdown();
bool kq_is_initialised();
// The security set-up's result at the last kq_init (0: secure connections can be made).
uint32_t kq_security_status();

// ---- log ageing
uint32_t kq_log_age_init();
uint32_t kq_log_age_idle();
void kq_log_age_entries();
void kq_log_age_entries_before(uint32_t cutOff);
inline constexpr uint32_t kLogAgeSeconds = 5 * 86400;

// ---- after a connection
// After a send: the contact's sent files (status 200) become processed (300),
// their bytes are added to the contact's sent total and a summary goes to the
// event log; the contact's re-fire letter 'z' is set when fewer files than
// `expected` (0: not checked) were processed, and cleared when all were or
// none was left. Errors of the count and of reading the contact are returned;
// once files were processed the answer is 0 (a total that cannot be written
// is named in the system log).
uint32_t kq_process_sent_files(uint32_t contactId, uint32_t expected, const GUID& transferId, int32_t summary);
// The walk of kq_process_sent_files: at most 32,767 records a call, in
// chunks, giving up the baton for 1 ms once a second. Byte totals are 64-bit.
struct SentFilesTotals {
    uint32_t processed = 0;
    uint64_t bytes = 0;
    uint64_t seconds = 0;
};
uint32_t kq_process_sent_files_by_client(const cpb& contact, SentFilesTotals& totals);
// After a receive: the bytes go to the contact's received total (a failure is
// named in the system log) and a summary to the event log. Always 0.
uint32_t kq_process_received_files(uint32_t contactId, const uint32_t* ids, int32_t count, double totalBytes,
                                   uint32_t totalSeconds, const GUID& transferId, int32_t summary, int32_t spare);
// Nothing is forwarded in this system; 0.
uint32_t kq_forward_received_files(uint32_t contactId, const uint32_t* ids, int32_t count);
// Records a connection's outcome in the contact (error 0 = success): the time
// of the attempt when asked, then the error's text and (when counted and not
// suppressed) one more failure, or an empty error, no failures and the time of
// the good connection. Never fails towards its caller; failures are logged
// (a database that another connection or program holds locked past the
// statement's wait only in the system log: the call goes on without the
// record).
uint32_t kq_clientdb_connect(uint32_t contactId, uint32_t error, int16_t recordAttempt, int16_t countFailure,
                             uint8_t suppress, uint16_t peerValue);

// The text of a module-7 code into `text` (256 bytes): empty for 0,
// "Internal error." for a code the module does not know.
void KQ_RequestErrorString(uint32_t code, char* text);

// ---- the calls the top level makes (a test may replace any of them)
struct KQEngineCalls {
    uint32_t (*ground)();
    uint32_t (*authenInit)(PasswordRequestProc callback);
    uint32_t (*databaseInit)(uint32_t value, void* callback, DBNotifyProc change);
    int32_t (*prefsInit)();
    uint32_t (*securityInit)();
    bool (*threadsInit)();
    uint32_t (*methodsInit)();
    uint32_t (*sessionsInit)();
    uint32_t (*authenIdle)();
    uint32_t (*databaseIdle)();
    int (*purgeDeletedFiles)();
    int (*purgeLog)(uint32_t cutOff);
    uint32_t (*sessionsShutdown)();
    uint32_t (*methodsShutdown)();
    void (*threadsShutdown)();
    uint32_t (*authenShutdown)();
    uint32_t (*databaseShutdown)();
};
// The engine's own calls.
KQEngineCalls kq_engine_calls();
// Installs `calls` (null entries: the engine's own) and answers the table it replaces.
KQEngineCalls kq_set_engine_calls(const KQEngineCalls& calls);
// The ground step of kq_init as the engine makes it (0 or assistant error 56).
uint32_t kq_init_ground();
