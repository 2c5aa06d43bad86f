/*
 * Starts, idles and stops the engine, ages its log and books the outcome of transfers and
 * connections in the database. kq_init runs its steps through the table gCalls and sets a flag in
 * gEngine after a part has started; StopStarted reads those flags to stop the same parts in
 * reverse, for a failed start as well as for kq_shutdown. kq_idle works only between a complete
 * start and the stop. The bookkeeping functions are handed to the session code as hooks at the end
 * of kq_init, and they share the contact record, which they read, change and write back.
 */
#include "assistant/engine_top_level.h"

#include "assistant/browser_requests.h"
#include "assistant/record_modules.h"
#include "assistant/support_cabinet.h"
#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "cpi/ssl/ssl_object.h"
#include "cpi/tcp_library.h"
#include "cpi/udt_provider.h"
#include "database/db_prefs.h"
#include "filesystem/fs_files.h"
#include "filesystem/resource_cabinet.h"
#include "platform/win32/places.h"
#include "records/db_log.h"
#include "records/file_queue.h"
#include "records/file_records.h"
#include "runtime/config_file.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/stopwatch.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"
#include "session/auth_block.h"
#include "session/csm.h"
#include "session/methods_registry.h"
#include "session/session_engine_hooks.h"
#include "transfer/transfer_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kTraceModule = 7;
constexpr uint32_t kModeEntry = 1;
constexpr uint32_t kModeIdle = 2;
constexpr uint32_t kModeFailure = 3;
constexpr uint16_t kLogCategory = 7;
constexpr int32_t kLevelError = 1;
constexpr int32_t kLevelWarning = 2;
constexpr int32_t kLevelInformation = 3;
// The letter in a contact's access rights that marks an incomplete batch: kq_process_sent_files
// sets it when fewer or more files were processed than expected and clears it when the numbers
// agree.
constexpr char kRefireLetter = 'z';
// The sent-file walk: records a call, and records a statement.
constexpr uint64_t kSentFilesPerCall = 0x7fff;
constexpr size_t kSentFilesPerChunk = 500;
constexpr uint64_t kClientEditHints = 0x40000;

void Trace(uint32_t mode, const char* text)
{
    debugLog(kTraceModule, mode, text);
}

// What a call records with its contact (its byte totals, its last outcome)
// belongs to the contact, not to the call: where it cannot be written (a
// database another connection or program holds locked, say) the call goes on
// without it, and the system log says why.
void NoteContactRecordFailure(uint32_t rc, uint32_t contactId)
{
    if (rc != 0) DB_ToSystemLog(ModuleErrorText(rc).c_str(), contactId, 0, kLevelWarning, rc);
}

// ---- the engine's own calls

uint32_t SessionsShutdown()
{
    // Without running cooperative threads the session shutdown is skipped, and the 0 counts as a
    // success in StopStarted.
    return CooperativeThread::IsRunning() ? kq_session_shutdown() : 0;
}

void ThreadsShutdown()
{
    if (CooperativeThread::IsRunning()) CooperativeThread::Shutdown();
}

uint32_t DatabaseInit(uint32_t value, void* callback, DBNotifyProc change)
{
    return DB_Initialize(value, callback, change);
}

int PurgeLog(uint32_t cutOff)
{
    return DB_Log_Delete_Entries_Older_Than(cutOff, kDB_NOTIFY, false);
}

// The entries are matched to the members of KQEngineCalls by position, so a new member needs its
// entry at the same place here, and a fill line in kq_set_engine_calls.
constexpr KQEngineCalls kEngineCalls{
    &kq_init_ground,
    &kq_authen_init,
    &DatabaseInit,
    &prf_init,
    [] { return kq_authen_init_security(); },
    [] { return CooperativeThread::Initialize(); },
    [] { return CM_init(); },
    [] { return kq_session_init(); },
    &kq_authen_idle,
    [] { return DB_Idle(); },
    [] { return DB_Garbage_Idle(); },
    &PurgeLog,
    &SessionsShutdown,
    &OpenComm::shutdown,
    &ThreadsShutdown,
    &kq_authen_shutdown,
    &DB_Shutdown,
};

// The table in use. Start, idle and stop go through it, so a replaced entry takes effect at the
// next call, even when the engine is already running.
KQEngineCalls gCalls = kEngineCalls;

// What kq_init started, so that a failed start and kq_shutdown stop exactly that.
struct EngineState {
    // Set as the last act of kq_init and cleared by StopStarted, so a start that fails halfway
    // leaves it false and kq_init can be called again.
    bool initialised = false;
    bool authen = false;
    bool database = false;
    bool threads = false;
    bool methods = false;
    bool sessions = false;
    // The code of a failed security start, or 0. The stop leaves it as it is; the next real start
    // resets it.
    uint32_t securityStatus = 0;
    uint32_t lastAgeingPass = 0;  // local seconds since 1904; 0: never
};
EngineState gEngine;

// The stops of what was started, newest first; each runs whatever the others
// answer. 0 or the last failing stop's code.
uint32_t StopStarted()
{
    uint32_t result = 0;
    // The shutdown call is an argument, so it has already run when this body is entered. The ifs
    // at the call sites are therefore what keeps a part that was not started from being stopped;
    // the test in here comes too late for that.
    auto stop = [&](bool& started, uint32_t code, const char* trace) {
        if (!started) return;
        started = false;
        if (code != 0) {
            Trace(kModeFailure, trace);
            result = code;
        }
    };
    if (gEngine.sessions) stop(gEngine.sessions, gCalls.sessionsShutdown(), "kq_shutdown: kq_session_shutdown reported error.\n");
    if (gEngine.methods) stop(gEngine.methods, gCalls.methodsShutdown(), "kq_shutdown: error in OpenComm::shutdown()\n");
    // The threads stop after the sessions and methods because SessionsShutdown does nothing once
    // they are no longer running. Their shutdown returns no code, so it cannot change the result.
    if (gEngine.threads) {
        gCalls.threadsShutdown();
        gEngine.threads = false;
    }
    if (gEngine.authen) stop(gEngine.authen, gCalls.authenShutdown(), "kq_shutdown: error in kq_authen_shutdown()\n");
    if (gEngine.database) stop(gEngine.database, gCalls.databaseShutdown(), "kq_shutdown: error in db_shutdown.\n");
    gEngine.initialised = false;
    return result;
}

// Returns the code of the step that failed; what the stops answer is dropped, so the caller sees
// the cause and not a later consequence.
uint32_t FailStart(uint32_t code, const char* trace)
{
    Trace(kModeFailure, trace);
    (void)StopStarted();
    return code;
}

void LogGroundFailure(const char* text, uint32_t code)
{
    // kq_init runs the ground before it starts the database, so these failures go to the system
    // log and to stderr.
    CVDSysLogger::Write(2, "kq_init", text, code);
    std::fprintf(stderr, "VDAssistant: %s (0x%08X)\n", text, code);
}

// ---- the engine hook table's entries of this module

uint32_t HookClientConnect(uint32_t contactId, uint32_t error, int16_t recordAttempt, int16_t countFailure,
                           uint8_t suppress, uint16_t peerValue)
{
    return kq_clientdb_connect(contactId, error, recordAttempt, countFailure, suppress, peerValue);
}

void InstallEngineHooks()
{
    // The current table is read first and only four entries are changed, so hooks that others have
    // registered survive the registration.
    SessionEngineHooks hooks = GetSessionEngineHooks();
    hooks.kq_clientdb_connect = &HookClientConnect;
    hooks.kq_process_sent_files = &kq_process_sent_files;
    hooks.kq_process_received_files = &kq_process_received_files;
    hooks.kq_forward_received_files = &kq_forward_received_files;
    (void)RegisterSessionEngineHooks(hooks);
}

// "Sent 3 file(s) at 12.0000 K/min (  36.0000K in  0:00:03)." and its kin.
void LogTransferSummary(uint32_t contactId, int16_t fullText, int16_t shortText, uint32_t count, uint64_t bytes,
                        uint64_t seconds, bool full)
{
    char size[32] = {};
    char duration[16] = {};
    FormatByteSize64(bytes, size, 4);
    FormatSecondsHMS(static_cast<uint32_t>(std::min<uint64_t>(seconds, UINT32_MAX)), duration);
    // Kilobytes per minute: 36864 bytes in 180 seconds are 36 K in 3 minutes, hence 12. A transfer
    // of 0 seconds shows a rate of 0 instead of dividing by zero.
    const double rate = seconds == 0 ? 0.0 : (static_cast<double>(bytes) / 1024.0) / (static_cast<double>(seconds) / 60.0);
    char text[256] = {};
    if (full)
        (void)FormatModuleStringN(text, 7, fullText, sizeof text, static_cast<long>(count), rate, size, duration);
    else
        (void)FormatModuleStringN(text, 7, shortText, sizeof text, static_cast<long>(count), size);
    logger(text, contactId, 0, kLogCategory, kLevelInformation, 0, 0, 0, 1);
}

// Sets or clears the contact's re-fire letter and writes the record when it changed.
uint32_t SetRefireTrigger(cpb& contact, bool on)
{
    // A contact that already has the wanted state is not written, which spares a database edit
    // after each ordinary batch.
    if (DB_Client_HasAccessRight(kRefireLetter, contact.mAccessRights) == on) return 0;
    (void)DB_Client_SetAccessRight(kRefireLetter, on ? 1 : 0, contact.mAccessRights);
    const uint32_t rc = DB_Client_Edit(&contact, 1, 0);
    if (rc != 0) Trace(kModeFailure, "kq_process_sent_files: error from client edit\n");
    return rc;
}

}  // namespace

// ---- the calls

KQEngineCalls kq_engine_calls()
{
    return kEngineCalls;
}

KQEngineCalls kq_set_engine_calls(const KQEngineCalls& calls)
{
    const KQEngineCalls before = gCalls;
    gCalls = calls;
    // A null entry falls back to the engine's own call, not to the one set before. A caller can
    // thus replace a single call with an otherwise empty table, go back to the defaults with a
    // wholly empty one, or undo its change by passing in the returned table.
    auto fill = [](auto& entry, auto fallback) {
        if (!entry) entry = fallback;
    };
    fill(gCalls.ground, kEngineCalls.ground);
    fill(gCalls.authenInit, kEngineCalls.authenInit);
    fill(gCalls.databaseInit, kEngineCalls.databaseInit);
    fill(gCalls.prefsInit, kEngineCalls.prefsInit);
    fill(gCalls.securityInit, kEngineCalls.securityInit);
    fill(gCalls.threadsInit, kEngineCalls.threadsInit);
    fill(gCalls.methodsInit, kEngineCalls.methodsInit);
    fill(gCalls.sessionsInit, kEngineCalls.sessionsInit);
    fill(gCalls.authenIdle, kEngineCalls.authenIdle);
    fill(gCalls.databaseIdle, kEngineCalls.databaseIdle);
    fill(gCalls.purgeDeletedFiles, kEngineCalls.purgeDeletedFiles);
    fill(gCalls.purgeLog, kEngineCalls.purgeLog);
    fill(gCalls.sessionsShutdown, kEngineCalls.sessionsShutdown);
    fill(gCalls.methodsShutdown, kEngineCalls.methodsShutdown);
    fill(gCalls.threadsShutdown, kEngineCalls.threadsShutdown);
    fill(gCalls.authenShutdown, kEngineCalls.authenShutdown);
    fill(gCalls.databaseShutdown, kEngineCalls.databaseShutdown);
    return before;
}

// ---- start, idle, stop

uint32_t kq_init_ground()
{
    fs_Init();
    std::string configError;
    // A configuration that cannot be loaded is only reported and the start goes on. The data
    // folder and the support files below are different: without them the start ends with
    // kStartupFailed.
    if (const uint32_t rc = LoadAssistantConfig(plat::ExecutableDir() + "/Assistant.cfg", configError); rc != 0)
        LogGroundFailure(configError.c_str(), rc);
    (void)prf_init();
    InitTCPLibrary();
    InitUDTLibrary();
    RegisterSecureTool();
    RegisterStateMachineCreator();
    RegisterTransferEngine();
    RegisterAssistantResources();
    // Everything below lives in the data folder: one that is not the
    // user's alone is neither read nor written.
    const std::string dataDir = plat::DataDir();
    std::string why;
    if (!plat::EnsurePrivateDir(dataDir, &why)) {
        LogGroundFailure(("The data folder cannot be used: " + why).c_str(),
                         static_cast<uint32_t>(kCabErr_TargetFile));
        return assistant_error::Code(assistant_error::kStartupFailed);
    }
    CabinetErrorRecord cabinetError{};
    if (!ExtractResourceCabinet(kAssistantDataCabName, dataDir + "/", cabinetError)) {
        std::string text = "Failed to extract support files from resource CAB into " + dataDir;
        // erfType is read as an errno value here; 0 means there is no system error to add to the
        // text.
        if (cabinetError.erfType != 0) text += std::string(": ") + std::strerror(cabinetError.erfType);
        LogGroundFailure(text.c_str(), static_cast<uint32_t>(cabinetError.erfOper));
        return assistant_error::Code(assistant_error::kStartupFailed);
    }
    (void)DB_InitializeConfiguration();
    RegisterAssistantRecordModules();
    return 0;
}

uint32_t kq_init(const kq_callbacks& callbacks)
{
    Trace(kModeEntry, "kq_init\n");
    // A second call while the engine runs succeeds without doing anything; its callbacks are not
    // taken over.
    if (gEngine.initialised) return 0;
    (void)RegisterModuleTextFunction(kMODULE_KQ, &KQ_RequestErrorString);
    gEngine.securityStatus = 0;

    // From here on each flag is set only after its step has succeeded. When methodsInit fails, for
    // example, FailStart stops the threads, the database and the authentication, but not the
    // methods. A failure of the ground finds no flag set and stops nothing.
    if (const uint32_t rc = gCalls.ground(); rc != 0) return FailStart(rc, "kq_init: start-up of the ground failed.\n");
    if (const uint32_t rc = gCalls.authenInit(callbacks.authentication); rc != 0)
        return FailStart(rc, "kq_init: kq_authen_init reports failure.\n");
    gEngine.authen = true;
    if (const uint32_t rc = gCalls.databaseInit(callbacks.databaseValue, callbacks.databaseCallback,
                                                callbacks.databaseChange);
        rc != 0)
        return FailStart(rc, "kq_init: DB_Initialize reports failure.\n");
    gEngine.database = true;
    (void)gCalls.prefsInit();
    if (const uint32_t rc = gCalls.securityInit(); rc != 0) {
        // Not fatal: the engine runs without secure connections.
        Trace(kModeFailure, "kq_init: kq_authen_init_security reports failure.\n");
        // Kept for kq_security_status, the way for a caller to learn of this failure, since
        // kq_init itself can still return 0.
        gEngine.securityStatus = rc;
        logger(ModuleErrorText(rc).c_str(), 0, 0, kLogCategory, kLevelError, 0, 0, rc, 1);
    }
    if (!gCalls.threadsInit())
        return FailStart(assistant_error::Code(assistant_error::kStartupFailed),
                         "kq_init: the cooperative threads could not start.\n");
    gEngine.threads = true;
    if (const uint32_t rc = gCalls.methodsInit(); rc != 0) return FailStart(rc, "kq_init: CM_init reports failure.\n");
    gEngine.methods = true;
    if (const uint32_t rc = gCalls.sessionsInit(); rc != 0)
        return FailStart(rc, "kq_init: kq_session_init reports failure.\n");
    gEngine.sessions = true;
    kq_session_set_event_callback(callbacks.sessionEvent);
    kq_session_set_progress_callback(callbacks.progress);
    InstallEngineHooks();
    if (const uint32_t rc = kq_log_age_init(); rc != 0)
        return FailStart(rc, "kq_init: kq_log_age_init reports failure.\n");
    gEngine.initialised = true;
    return 0;
}

uint32_t kq_idle()
{
    Trace(kModeIdle, "kq_idle\n");
    if (!gEngine.initialised) {
        Trace(kModeFailure, "kq_idle: called without initialization.\n");
        return kKQ_ERR_NOT_INITIALISED;
    }
    // The steps run in a fixed order and the first failure ends the call, so the steps behind it
    // wait for a later call, which begins again with this one.
    if (const uint32_t rc = gCalls.authenIdle(); rc != 0) {
        Trace(kModeFailure, "kq_idle: error on kq_authen_idle.\n");
        return rc;
    }
    if (const uint32_t rc = gCalls.databaseIdle(); rc != 0) {
        Trace(kModeFailure, "kq_idle: error on db_idle.\n");
        return rc;
    }
    // Records of deleted contacts and files (status 800) go; a failure is
    // tried again at the next step.
    if (const int rc = gCalls.purgeDeletedFiles(); rc != 0) {
        Trace(kModeFailure, "kq_idle: error on the purge of deleted files.\n");
        return static_cast<uint32_t>(rc);
    }
    // Asked at every idle step, so a changed option takes effect without a restart. It holds back
    // only the ageing from here; a direct call of kq_log_age_entries still purges.
    if (tPrf_RuntimeConfigOptions::Instance().GetLogAgeingDisabled()) return 0;
    if (const uint32_t rc = kq_log_age_idle(); rc != 0) {
        Trace(kModeFailure, "kq_idle: error on kq_log_age_idle.\n");
        return rc;
    }
    return 0;
}

uint32_t kq_shutdown()
{
    Trace(kModeEntry, "kq_shutdown\n");
    // Can be called after a failed start or a second time: the flags are then already false,
    // nothing is stopped and the answer is 0.
    return StopStarted();
}

bool kq_is_initialised()
{
    return gEngine.initialised;
}

uint32_t kq_security_status()
{
    return gEngine.securityStatus;
}

// ---- log ageing

uint32_t kq_log_age_init()
{
    Trace(kModeEntry, "kq_log_age_init\n");
    // 0 stands for "never", so the first idle step after a start makes a pass at once instead of
    // waiting for the interval.
    gEngine.lastAgeingPass = 0;
    return 0;
}

uint32_t kq_log_age_idle()
{
    Trace(kModeIdle, "kq_log_age_idle\n");
    const uint32_t now = GetLocalSeconds();
    const int32_t interval = tPrf_RuntimeConfigOptions::Instance().GetLogAgeingInterval();
    // The difference is taken in 64 bits with a sign because the local clock can be set back. With
    // a last pass at 1000 and now at 400 it is -600 and no pass starts; in unsigned 32 bits it
    // would be 4294966696 and start one.
    if (gEngine.lastAgeingPass == 0 || static_cast<int64_t>(now) - gEngine.lastAgeingPass >= interval)
        kq_log_age_entries();
    return 0;
}

void kq_log_age_entries()
{
    Trace(kModeEntry, "kq_log_age_entries\n");
    const uint32_t now = GetLocalSeconds();
    // Noted before the purge and whatever its result, so a purge that fails is tried again after
    // the interval and not at every idle step.
    gEngine.lastAgeingPass = now;
    // The test keeps the unsigned subtraction from wrapping: a clock below the log age gives a
    // cut-off of 0, where a wrapped value near 4294967295 would make nearly every entry count as
    // old.
    kq_log_age_entries_before(now > kLogAgeSeconds ? now - kLogAgeSeconds : 0);
}

void kq_log_age_entries_before(uint32_t cutOff)
{
    // A failed purge is only traced. Nothing is returned, so kq_log_age_idle answers 0 in this
    // case too.
    if (const int rc = gCalls.purgeLog(cutOff); rc != 0 && debugLog_IsEnabled(kTraceModule, 0))
        debugLog_Printf(kTraceModule, 0, "kq_log_age_entries: Error from log purge, err = %d\n", rc);
}

// ---- after a connection

uint32_t kq_process_sent_files(uint32_t contactId, uint32_t expected, const GUID& transferId, int32_t summary)
{
    (void)transferId;
    Trace(kModeEntry, "kq_process_sent_files\n");
    if (contactId == 0) {
        Trace(kModeFailure, "kq_process_sent_files: called with no clientID\n");
        return 0;
    }
    uint32_t count = 0;
    if (const int rc = DB_Files_CountFilesAllFilesForClient(contactId, kFileStatusSent, &count, true); rc != 0) {
        Trace(kModeFailure, "kq_process_sent_files: error from DB_Files_CountFilesAllFilesForClient()\n");
        return static_cast<uint32_t>(rc);
    }
    cpb contact;
    (void)DB_Client_EmptyCPB(&contact);
    // The block is emptied first and the id put in afterwards, because DB_Client_Retrieve takes
    // the contact to read from this member.
    contact.mClientID = contactId;
    if (const uint32_t rc = DB_Client_Retrieve(&contact); rc != 0) {
        Trace(kModeFailure, "kq_process_sent_files: error from DB_Client_Retrieve()\n");
        return rc;
    }
    if (count == 0) {
        Trace(kModeFailure, "kq_process_sent_files: no files to move\n");
        // With nothing left to move, a letter from an earlier incomplete batch is cleared. Here
        // the result of the edit is the function's answer, whereas the edit after a processed
        // batch is ignored.
        if (!DB_Client_HasAccessRight(kRefireLetter, contact.mAccessRights)) return 0;
        Trace(kModeFailure, "kq_process_sent_files: no files but resetting re-fire trigger");
        return SetRefireTrigger(contact, false);
    }

    SentFilesTotals totals;
    (void)kq_process_sent_files_by_client(contact, totals);
    // The result of the walk is dropped, but the totals hold only the records that were moved on,
    // so the bytes and the summary stay right when some chunks failed.
    if (totals.processed > 0) {
        NoteContactRecordFailure(DB_Client_IncrementBytesTransferred(contactId, totals.bytes, kDB_BytesWereSent),
                                 contactId);
        // The summary needs a successful lookup as well as a contact that is no group; if the
        // lookup fails, none is written.
        bool group = false;
        if (DB_Client_IsGroup(contactId, &group) == 0 && !group)
            LogTransferSummary(contactId, 52, 117, totals.processed, totals.bytes, totals.seconds, summary != 0);
    }
    // An expected count of 0 leaves the letter alone. Otherwise 5 expected and 3 processed set it,
    // and 5 of 5 clear it. The contact is read afresh because its byte totals may have changed
    // above, and editing the older copy could write the former values back.
    if (expected != 0) {
        (void)DB_Client_EmptyCPB(&contact);
        contact.mClientID = contactId;
        if (DB_Client_Retrieve(&contact) != 0)
            Trace(kModeFailure, "kq_process_sent_files: error from client retrieve\n");
        else
            (void)SetRefireTrigger(contact, expected != totals.processed);
    }
    return 0;
}

uint32_t kq_process_sent_files_by_client(const cpb& contact, SentFilesTotals& totals)
{
    Trace(kModeEntry, "kq_process_sent_files_by_client\n");
    DB_FileFilters filter{};
    filter.client_id = contact.mClientID;
    // Equal start and stop values narrow the range to the one status, so records that an earlier
    // call moved on are not found and counted again.
    filter.file_status_start = kFileStatusSent;
    filter.file_status_stop = kFileStatusSent;
    filter.max_output_priority = kDB_NoPriorityBound;
    DB_FileIDList ids;
    if (const int rc = DB_Files_FindFilesMatching(ids, kFC_Key_None, kDB_ASCENDING, 0, kSentFilesPerCall, filter); rc != 0)
        return static_cast<uint32_t>(rc);

    // One statement per chunk moves its records on (and tells the user
    // interface, old status 200, new 300); the baton goes to the other
    // threads for a moment once a second.
    Stopwatch watch;
    watch.Mark();
    int result = 0;
    for (size_t first = 0; first < ids.size(); first += kSentFilesPerChunk) {
        if (watch.SinceMark() >= 1'000'000.0) {
            watch.Mark();
            // The yield is only for a thread that holds the baton; a caller without it goes
            // straight on with the next chunk.
            if (CooperativeThread::HoldsBaton()) CooperativeThread::YieldToAnyThread(1);
        }
        // 1200 ids give chunks of 500, 500 and 200; the min keeps the end of the last one inside
        // the list.
        const DB_FileIDList chunk(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                  ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kSentFilesPerChunk)));
        DB_FPBList blocks;
        // The sizes and times are read before the status changes, so a chunk that cannot be read
        // keeps its sent status and is found again by a later call.
        if (const int rc = DB_Files_Retrieve_Multiple(chunk, blocks, nullptr, kFC_Key_None, kDB_ASCENDING); rc != 0) {
            // A failing chunk does not stop the ones after it; the function returns the code of
            // the last failure.
            result = rc;
            continue;
        }
        if (const int rc = DB_Files_ChangeStatusMultiple(contact.mClientID, chunk, kFileStatusSentProcessed,
                                                         kFileStatusSent, kDB_NOTIFY, FILES_STATUS_CHANGED);
            rc != 0) {
            Trace(kModeFailure, "kq_process_sent_files_by_client: Error in DB_Files_Edit\n");
            result = rc;
            continue;
        }
        // Counted only after both steps have succeeded. A failed chunk therefore leaves processed
        // below the expected number, and kq_process_sent_files sets the re-fire letter.
        for (const fpb& block : blocks) {
            ++totals.processed;
            totals.bytes += block.file_size;
            totals.seconds += block.transmit_time;
        }
    }
    return static_cast<uint32_t>(result);
}

uint32_t kq_process_received_files(uint32_t contactId, const uint32_t* ids, int32_t count, double totalBytes,
                                   uint32_t totalSeconds, const GUID& transferId, int32_t summary, int32_t spare)
{
    (void)ids;
    (void)transferId;
    (void)spare;
    Trace(kModeEntry, "kq_process_received_files\n");
    if (count <= 0) return 0;
    // Converting a negative double to an unsigned type is undefined, so anything not above 0, a
    // NaN included, becomes 0.
    const uint64_t bytes = totalBytes > 0 ? static_cast<uint64_t>(totalBytes) : 0;
    NoteContactRecordFailure(DB_Client_IncrementBytesTransferred(contactId, bytes, kDB_BytesWereReceived), contactId);
    LogTransferSummary(contactId, 53, 118, static_cast<uint32_t>(count), bytes, totalSeconds, summary != 0);
    return 0;
}

uint32_t kq_forward_received_files(uint32_t, const uint32_t*, int32_t)
{
    Trace(kModeEntry, "kq_forward_received_files\n");
    return 0;
}

uint32_t kq_clientdb_connect(uint32_t contactId, uint32_t error, int16_t recordAttempt, int16_t countFailure,
                             uint8_t suppress, uint16_t peerValue)
{
    (void)peerValue;
    // Each path returns 0: trouble with the record is logged here and does not become an error of
    // the connection.
    Trace(kModeEntry, "kq_clientdb_connect\n");
    cpb contact;
    (void)DB_Client_EmptyCPB(&contact);
    contact.mClientID = contactId;
    if (const uint32_t rc = DB_Client_Retrieve(&contact); rc != 0) {
        Trace(kModeFailure, "kq_clientdb_connect: error from client retrieve\n");
        logger_by_id(rc, contactId, 0, kLogCategory, kLevelError, 0, 0, 1);
        return 0;
    }
    const uint32_t now = DB_GetCurrentTimeStamp();
    if (recordAttempt) contact.mLastConnAttempt = now;
    if (error != 0) {
        const std::string text = ModuleErrorText(error);
        // The field is cleared whole and at most its size less one is copied, so a long text is
        // cut and the last byte stays 0 as the terminator.
        std::memset(contact.mLastErr, 0, sizeof contact.mLastErr);
        std::memcpy(contact.mLastErr, text.data(), std::min(text.size(), sizeof contact.mLastErr - 1));
        // The error text is stored for each failure, but the count rises only when the caller asks
        // for it and suppress is 0.
        if (countFailure && !suppress) ++contact.mFailedCount;
    } else {
        // A success wipes the traces of earlier failures, so mFailedCount holds the counted
        // failures since the last good connection.
        std::memset(contact.mLastErr, 0, sizeof contact.mLastErr);
        contact.mFailedCount = 0;
        contact.mLastConn = now;
    }
    // A locked database gets a warning in the system log, any other failure an error through
    // logger_by_id. DB_Client_OnConnected is reached only once the record has been written.
    if (const uint32_t rc = DB_Client_Edit(&contact, 1, kClientEditHints); rc == kDB_DatabaseBusy) {
        Trace(kModeFailure, "kq_clientdb_connect: the database is locked\n");
        NoteContactRecordFailure(rc, contactId);
    } else if (rc != 0) {
        Trace(kModeFailure, "kq_clientdb_connect: error from client edit\n");
        logger_by_id(rc, contactId, 0, kLogCategory, kLevelError, 0, 0, 1);
    } else {
        (void)DB_Client_OnConnected(contactId);
    }
    return 0;
}

// ---- texts

void KQ_RequestErrorString(uint32_t code, char* text)
{
    // Set first so that a code whose low 16 bits are 0 yields an empty text. The caller must
    // supply a buffer with room for the string.
    text[0] = 0;
    const uint32_t own = code & 0xFFFFu;
    if (own == 0) return;
    int16_t index = 0;
    // Turns the error number into the index of a text in string module 7: 0x00070005 has the
    // number 5 and gets text 9. Numbers 1 to 3 share text 7, which also serves the numbers without
    // a case, such as 10; those are traced as well.
    switch (own) {
        case 1:
        case 2:
        case 3: index = 7; break;
        case 4: index = 8; break;
        case 5: index = 9; break;
        case 6: index = 10; break;
        case 7: index = 12; break;
        case 8: index = 15; break;
        case 9: index = 13; break;
        case 11: index = 16; break;
        case 12: index = 17; break;
        case 13: index = 18; break;
        case 14: index = 19; break;
        case 15: index = 20; break;
        case 16: index = 100; break;
        case 17: index = 21; break;
        case 24: index = 94; break;
        case 25: index = 101; break;
        case 26: index = 106; break;
        case 104: index = 104; break;
        default:
            Trace(0, "KQ_RequestErrorString: Unknown error.\n");
            index = 7;
            break;
    }
    (void)GetModuleString(7, index, text);
}
