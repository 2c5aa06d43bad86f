// The database core: start and shutdown, statement execution, selections,
// error texts, change notifications, time values and the event logger.
#include "database/db_core.h"

#include "database/db_query_keys.h"
#include "database/schema_tables.h"
#include "filesystem/fs_files.h"
#include "database/contact_store_services.h"
#include "runtime/debug_log.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"
#include "platform/win32/plat_time.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

// Is 1 from the end of a successful DB_InitializeDatabase until DB_Shutdown. DB_CloseDatabase and
// DB_MakeLogRecord do nothing while it has another value.
std::atomic<int16_t> gDBIsOpen{0};
std::atomic<bool> gDBFilesTableWasMissing{false};

namespace {

// 66 years with 17 leap days make 24107 days, times 86400 seconds.
constexpr uint32_t kSecondsFrom1904To1970 = 2082844800u;
// 303 years with 72 leap days (1700, 1800 and 1900 had none) make 110667 days, times 86400
// seconds.
constexpr uint64_t kSecondsFrom1601To1904 = 9561628800ull;

// The three hooks are atomic because they may be set while other threads log or notify. A reader
// loads the pointer once and then tests and calls that copy, so a hook cleared in between cannot
// become a null call.
std::atomic<DBNotifyProc> gUICallback{nullptr};
std::atomic<DBEventRaiser> gEventRaiser{nullptr};
std::atomic<DBBatonHook> gBatonHook{nullptr};
// In local seconds since 1904. The initial 0 makes the first DB_Idle with that log level on write
// its list at once.
uint32_t gLastProcessListTime = 0;
// Empty until DB_InitializeDatabase has built the connect string. The folder lock and the busy
// text are both derived from it.
std::string gDatabaseFilePath;

std::mutex& NotifyLock()
{
    static std::mutex lock;
    return lock;
}
// Hold NotifyLock for every use of this list. Its order is the order in which the procedures are
// called.
std::vector<DBNotifyProc>& NotifyProcs()
{
    static std::vector<DBNotifyProc> procs;
    return procs;
}

void CoreLog(const char* text)
{
    debugLog(kMODULE_DB, 0, text);
}

std::string ConnectionId(const SAConnection* connection)
{
    // "0x", at most 16 hexadecimal digits and the terminator need 19 bytes.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%08llX", TracePointer(connection));
    return buffer;
}

std::u16string Utf16(const std::string& text)
{
    return plat::Utf8ToUtf16Lenient(text);
}

}  // namespace

// ---- Start and shutdown ------------------------------------------------------

std::string DB_GetDatabaseFilePath()
{
    return gDatabaseFilePath;
}

// Locks the folder part of the database path, final slash included: "/data/Databases/a.db" locks
// "/data/Databases/". With no slash in the path, as before the path is set, nothing is locked. A
// lock that fails is logged and start-up goes on without it.
DB_StartupLock::DB_StartupLock()
{
    const std::string path = gDatabaseFilePath;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    if (const plat::WinError e = plat::LockFolder(path.substr(0, slash + 1), mFolder); e != plat::ERROR_SUCCESS)
        debugLog_Printf(kMODULE_DB, 21, "DB_StartupLock: the database folder could not be locked (%u)\n",
                        static_cast<unsigned>(e));
}

// Both results are the same folder: application data "/app" and the name "Databases" give
// "/app/Databases/". They are assigned last, so a failed lookup leaves the caller's strings as
// they were.
uint32_t DB_GetDatabasePathName(std::u16string& dataFolder, std::u16string& queriesFolder)
{
    try {
        CoreLog("DB_GetDatabasePathName\n");
        std::string databases = GetModuleStdString(1, 42);
        if (databases.empty()) databases = "Databases";
        std::u16string path;
        ThrowIfError(fs_ReturnAppDataPathnameW(path));
        if (!path.empty() && path.back() != u'/') path += u'/';
        path += Utf16(databases);
        path += u'/';
        dataFolder = path;
        queriesFolder = path;
        return 0;
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        // An unexpected failure is a failure, not an empty success.
        return kDB_UnhandledException;
    }
}

uint32_t DB_InitializeConfiguration()
{
    // Comes first, so that an error code returned from the steps below can already be turned into
    // text.
    DB_RegisterErrorTexts();
    try {
        std::u16string dataFolder, queriesFolder;
        ThrowIfError(DB_GetDatabasePathName(dataFolder, queriesFolder));
        DbManager::Instance().LoadQueries(queriesFolder);
        return 0;
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return kDB_UnhandledException;
    }
}

uint32_t DB_ReinitializeConfiguration()
{
    return DB_InitializeConfiguration();
}

// Brings the database up in dependency order: settings, folders, the open database, then the
// services that work on its tables. The first failing step ends it with that step's code. A
// failure after DB_InitializeDatabase returns with the database still open, and DB_Shutdown is the
// call that closes it.
uint32_t DB_Initialize(uint32_t, void*, DBNotifyProc uiCallback)
{
    DB_SettingsRecord settings;
    std::u16string dataFolder, queriesFolder;
    CoreLog("DB_Initialize\n");
    // Set before the database is opened, so that a change reported during start-up already reaches
    // the user interface.
    gUICallback = uiCallback;
    const tPrf_EngineRuntimeConfigOptions& options = tPrf_EngineRuntimeConfigOptions::Instance();
    settings.dbmsType = options.GetDBMSType();
    settings.databaseName = options.GetDatabaseName();
    settings.user = options.GetDatabaseUser();
    settings.password = options.GetDatabasePassword();
    settings.host = options.GetDatabaseHost();
    settings.databaseText = options.GetDatabaseText();
    settings.settingsLevel = 13;

    uint32_t rc = DB_GetDatabasePathName(dataFolder, queriesFolder);
    if (rc != 0) return rc;
    rc = DB_InitializeDatabase(settings, dataFolder, queriesFolder);
    if (rc != 0) {
        CoreLog("DB_initialize:Initialize Database failure\n");
        return rc;
    }
    const FileRecordServices& records = GetFileRecordServices();
    rc = static_cast<uint32_t>(records.DB_Garbage_Initialize());
    if (rc != 0) {
        CoreLog("DB_initialize:Initialize garbage failure\n");
        return rc;
    }
    rc = GetContactStoreServices().DB_Client_SetupHostID();
    if (rc != 0) {
        CoreLog("DB_OpenDatabase:Failed to create or locate host record.\n");
        return rc;
    }
    uint32_t count = 0;
    rc = static_cast<uint32_t>(records.DB_Files_GetNumRecords(&count));
    if (rc != 0) {
        CoreLog("DB_Initialize:CountNumFiles failure\n");
        return rc;
    }
    // The flag covers a database whose files table was absent when it was opened, whatever the
    // count says now. The result is dropped, so a failed reset does not fail the start.
    if (count == 0 || gDBFilesTableWasMissing) (void)GetContactStoreServices().DB_Client_ResetAllMailboxPollingDates();
    return 0;
}

// Takes the settings by value because it completes them with the folders and the query file of the
// chosen engine. Inside, failures travel as exceptions; the handlers at the end turn each kind
// into one return code, so no exception leaves the function.
uint32_t DB_InitializeDatabase(DB_SettingsRecord settings, const std::u16string& dataFolder,
                               const std::u16string& queriesFolder)
{
    const char* me = "DB_InitializeDatabase";
    try {
        CoreLog("DB_InitializeDatabase\n");
        DB_InstallSchema();
        ThrowIfError(static_cast<uint32_t>(GetFileRecordServices().DB_Lists_Initialize()));
        // Refused before the manager is set up, so a missing engine type creates and opens
        // nothing.
        if (settings.dbmsType == 0) ThrowIfError(kDB_NoDBMSType);
        settings.queriesFolder = queriesFolder;
        settings.dataFolder = dataFolder;
        // The two engines each get a query file of their own. For any other type the record's
        // value stays as it is.
        if (settings.dbmsType == SA_MySQL_Client) settings.overrideQueryFile = u"queries_mysql.cfg";
        if (settings.dbmsType == SA_SQLite_Client) settings.overrideQueryFile = u"queries_sqlite.cfg";
        DbManager& manager = DbManager::Instance();
        manager.Init(settings);
        std::string path;
        manager.BuildConnectString(path, true);
        // Must be stored before CreateDb: DB_StartupLock and the busy error text read this global
        // and would find it empty.
        gDatabaseFilePath = path;

        uint32_t rc = manager.CreateDb();
        if (rc != 0) ThrowVDException("gDbManager.CreateDb()", me, rc);
        rc = manager.Connect(nullptr);
        if (rc != 0) ThrowVDException("gDbManager.Connect()", me, rc);
        if (settings.dbmsType == SA_MySQL_Client && debugLog_IsEnabled(kMODULE_DB, 35)) DB_LogMySQLSettings();
        manager.MakeKeyColumnsCaseBlind();  // before any version or sequence is read

        DbQueries& queries = gQueries;
        // Has to be asked before CreateTables, which would make the table and hide that it was
        // missing. DB_Initialize uses the answer later to decide on the polling dates.
        gDBFilesTableWasMissing = !manager.FindTable(queries.Get(kDB_FilesTableNameKey));
        manager.FindTable(queries.Get(kDB_ClientTableNameKey));
        manager.FindTable(queries.Get(kDB_PrefsTableNameKey));

        // An existing database is brought to the current version first; CreateTables and
        // UpdateTables then work on the updated schema.
        if (manager.CheckOverallVersion() != 0) {
            rc = manager.UpdateVDDatabase();
            if (rc != 0) ThrowVDException("gDbManager.UpdateVDDatabase()", me, rc);
        }
        rc = manager.CreateTables();
        if (rc != 0) ThrowVDException("gDbManager.CreateTables()", me, rc);
        rc = manager.UpdateTables();
        if (rc != 0) ThrowVDException("gDbManager.UpdateTables()", me, rc);
        manager.StoreStandardUtf8Text();
        // The contact store loads its counts here, so its tables must exist by now. While no store
        // is registered this returns kContactStoreNotAvailable, and the start fails with that
        // code.
        rc = GetContactStoreServices().DB_Client_Initialize();
        if (rc != 0) ThrowVDException("DB_Client_Initialize()", me, rc);
        rc = static_cast<uint32_t>(GetFileRecordServices().DB_Log_Initialize());
        if (rc != 0) ThrowVDException("DB_Log_Initialize()", me, rc);
        // Set last: until then DB_MakeLogRecord refuses, so a message logged during the steps
        // above is not written to a log table that may not be ready.
        gDBIsOpen = 1;
        return 0;
    } catch (const CVDException& e) {
        debugLog_Format(kMODULE_DB, 0, "DB_InitializeDatabase: Error during initialization: \n", e.GetCode());
        return e.GetCode();
    } catch (uint32_t code) {
        debugLog_Format(kMODULE_DB, 0, "DB_InitializeDatabase: Error during initialization: \n", code);
        return code;
    } catch (const SAException&) {
        return kDB_UnhandledSQLException;
    } catch (...) {
        return kDB_UnhandledException;
    }
}

uint32_t DB_CloseDatabase()
{
    // Closing a database that is not open counts as success. The flag is left alone here;
    // DB_Shutdown clears it.
    if (gDBIsOpen != 1) return 0;
    return DbManager::Instance().Disconnect(nullptr);
}

// Stops the users of the database before it disconnects, since they may still need the connection
// for their last work. A failure in one of them does not keep the rest from stopping, and the
// returned code is that of the disconnect alone.
uint32_t DB_Shutdown()
{
    CoreLog("DB_Shutdown\n");
    const FileRecordServices& records = GetFileRecordServices();
    if (records.DB_Garbage_Shutdown() != 0) CoreLog("DB_Shutdown:Garbage shutdown failure\n");
    (void)GetContactStoreServices().DB_Client_Shutdown();
    records.DB_Log_Shutdown();
    const uint32_t rc = DB_CloseDatabase();
    if (rc != 0) CoreLog("DB_Shutdown:Close database failure\n");
    // Cleared even when the disconnect failed, so later messages no longer try to reach the log
    // table.
    gDBIsOpen = 0;
    CoreLog("DB_Shutdown:Exiting\n");
    return rc;
}

uint32_t DB_Idle()
{
    try {
        CoreLog("DB_Idle\n");
        if (debugLog_IsEnabled(kMODULE_DB, 36)) {
            const uint32_t now = GetLocalSeconds();
            // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to
            // 0x00000030 gives 64 seconds. A clock set back gives a huge difference, so the list
            // is written at once and the time starts anew.
            if (static_cast<uint32_t>(now - gLastProcessListTime) >= 60) {
                gLastProcessListTime = now;
                DB_LogMySQLProcessList();
            }
        }
        return 0;
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

void DB_LogMySQLSettings()
{
    CoreLog("DB_LogMySQLSettings\n");
}
void DB_LogMySQLProcessList()
{
    CoreLog("DB_LogMySQLProcessList\n");
}

// ---- Statement execution -------------------------------------------------------

std::string DB_TraceText(const SACommand& command)
{
    // The bound form is preferred; a command that has none yet is shown by its plain text.
    const SAString bound = command.GetBoundSQLStatement();
    return bound.IsEmpty() ? command.CommandText().str() : bound.str();
}

// Runs a statement with the counting and tracing that go with it. An exception from Execute passes
// straight to the caller, so a failed statement is neither counted nor traced here.
void DB_ExecuteSQLCommand(SACommand& command)
{
    // Both levels are read once, before the statement. Were timing switched on while it ran and
    // asked again afterwards, start would still be 0 and the elapsed time would be the whole
    // counter.
    const bool timing = debugLog_IsEnabled(kMODULE_DB, 15);
    const bool tracing = debugLog_IsEnabled(kMODULE_DB, 14);
    uint64_t start = 0;
    if (timing) start = MicrosecondCounter();
    command.Execute();
    DbManager::Instance().IncrementSQLCount();
    if (timing) {
        const double seconds = static_cast<double>(MicrosecondCounter() - start) / 1000000.0;
        if (tracing) {
            std::ostringstream line;
            line << "[DB]  [" << seconds << " secs; con=" << ConnectionId(command.Connection()) << "] "
                 << DB_TraceText(command);
            CVDSysLogger::Write(7, "DB_ExecuteSQLCommand", line.str().c_str(), 0);
        }
        // Needs timing (level 15) as well as level 16, but not tracing. A statement of exactly 5
        // seconds is not reported.
        if (seconds > 5.0 && debugLog_IsEnabled(kMODULE_DB, 16)) DB_ExplainSQLCommand(command);
    } else if (tracing) {
        const std::string line = "[DB]  [con=" + ConnectionId(command.Connection()) + "]: " + DB_TraceText(command);
        CVDSysLogger::Write(7, "DB_ExecuteSQLCommand", line.c_str(), 0);
    }
}

void DB_ExplainSQLCommand(SACommand& command)
{
    // The statement's text, never its values; SQLite's own plan output has
    // no stable columns, so the slow statement is reported as it stands.
    std::string text = DB_TraceText(command);
    // tolower is undefined for negative values, and a char above 0x7F may be negative, hence the
    // cast. Quoted text is lowered too, so the result is fit for the log but not for running
    // again.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CVDSysLogger::Write(7, "DB_ExplainSQLCommand", ("  *=> SLOW SQL: " + text).c_str(), 0);
}

// Builds one statement from several query texts, joined by single spaces. A null key ends the
// list: {a, null, b} runs a alone. Failures reach the caller as exceptions.
void DB_ExecuteSQLCommandByKeysList(uint32_t id, const std::vector<const char*>& keys)
{
    // Declared before the command, so the command is destroyed first and the connection is
    // released after it.
    auto con = DbManager::Instance().GetConnection("DB_ExecuteSQLCommand");
    SACommand cmd(con);
    try {
        std::string text;
        for (const char* key : keys) {
            if (!key) break;
            if (!text.empty()) text += ' ';
            text += gQueries.Get(key);
        }
        cmd.setCommandText(text.c_str());
        // An id of 0 means that the statement has no id parameter; a text that expects one needs a
        // non-zero id.
        if (id != 0) DbManager::Instance().SetIDParam(cmd, id, "id");
        DB_ExecuteSQLCommand(cmd);
    } catch (const CVDException& e) {
        // Reduced to its number, so that this failure arrives as the same type as the plain codes.
        throw e.GetCode();
    } catch (uint32_t) {
        throw;
    } catch (const SAException& e) {
        // A result of 0 means the failure was dealt with, and the function then returns normally.
        // Otherwise the exception thrown from inside this handler does not pass the handlers
        // beside it, so it is not reduced to a number as above.
        const uint32_t code = DbManager::Instance().HandleSaException("DB_ExecuteSQLCommand", e, con, &cmd);
        if (code != 0)
            ThrowVDException("gDbManager.HandleSaException( DB_CUR_FUNCTION_NAME, x, &con, &cmd )",
                             "DB_ExecuteSQLCommand", code);
    } catch (...) {
        throw kDB_UnhandledException;
    }
}

namespace {

// Runs a statement text that the caller built (constant texts and integer
// id lists only) on a pooled connection and lets `read` take its result.
// Failures of the database layer go on as they are, anything else as 0x10025.
template <typename Read>
void RunCallerStatement(const char* function, const std::string& text, Read read)
{
    // Taken outside the try, so a failure to get a connection goes to the caller unchanged. It
    // outlives the command, which is declared after it.
    auto con = DbManager::Instance().GetConnection(function);
    SACommand cmd(con);
    try {
        cmd.setCommandText(text.c_str());
        DB_ExecuteSQLCommand(cmd);
        // Reads while the command is still open; a failure inside the callback is sorted by the
        // same handlers as one of the statement.
        read(cmd);
    } catch (const CVDException&) {
        throw;
    } catch (uint32_t) {
        throw;
    } catch (const SAException&) {
        throw;
    } catch (...) {
        ThrowVDException("SET_MODULE_ERROR( kMODULE_DB, kDB_UnhandledException )", function, kDB_UnhandledException);
    }
}

}  // namespace

// The prefix must end inside an open parenthesis: "... WHERE id IN (" with the ids 3 and 7 becomes
// "... WHERE id IN (3,7)". Matches are appended, so what out already holds stays.
void DB_SelectSQLResultsFromList(const std::string& prefix, const std::vector<uint32_t>& ids,
                                 std::vector<uint32_t>& out)
{
    if (ids.empty()) return;  // "prefix)" is no statement: nothing can match
    std::ostringstream text;
    text << prefix;
    DB_WriteIDList(text, ids);
    text << ")";
    RunCallerStatement("DB_SelectSQLResultsFromList", text.str(), [&](SACommand& cmd) {
        // Columns count from 1, so this takes the first one; a statement without a result set adds
        // nothing.
        while (cmd.isResultSet() && cmd.FetchNext())
            out.push_back(cmd.Field(1).asUInt32());
    });
}

// The count is written after the statement has succeeded; when it throws, the caller's value is
// unchanged.
void DB_ExecuteSQLInsertOrUpdate(const std::string& statement, int64_t& count)
{
    RunCallerStatement("DB_ExecuteSQLInsertOrUpdate", statement,
                       [&](SACommand& cmd) { count = static_cast<int64_t>(cmd.RowsAffected()); });
}

// A return of 0 does not prove that a path was found: with no row, or after an exception outside
// the first two handlers, path keeps what the caller put there. The value is taken from the second
// column.
uint32_t DB_GetDatabaseServerDataDirPath(std::u16string& path)
{
    auto con = DbManager::Instance().GetConnection("DB_GetDatabaseServerDataDirPath");
    SACommand cmd(con);
    try {
        cmd.setCommandText(gQueries.Get(kDB_ShowDataDirKey).c_str());
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) path = Utf16(cmd.Field(2).asString().str());
        return 0;
    } catch (const SAException& e) {
        return DbManager::Instance().HandleSaException("DB_GetDatabaseServerDataDirPath", e, con, &cmd);
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return 0;
    }
}

// ---- Selections ----------------------------------------------------------------

uint32_t DB_FreeSelect(int16_t selectionId)
{
    // The mark for no selection, so a caller can free an id that was never filled in.
    if (selectionId == -1) return 0;
    // Declared outside the try so that the handlers can still delete it after Close has thrown.
    SACommand* command = nullptr;
    try {
        // Takes the command out of the manager's store, and this function then owns it. Freeing
        // the same id again finds nothing and returns kDB_SelectionNotFound, unless the number has
        // been given out anew.
        command = DbManager::Instance().RemoveStoredCommand(selectionId);
        if (!command) ThrowIfError(kDB_SelectionNotFound);
        command->Close();
        delete command;  // gives its connection back to the pool
        return 0;
    } catch (uint32_t code) {
        debugLog_Format(kMODULE_DB, 0, "DB_Log_FreeSelect:Error: \n", code);
        return code;
    } catch (const SAException& e) {
        // The handler reads the command and its connection, so the delete has to come after it.
        const uint32_t code = DbManager::Instance().HandleSaException(
            "DB_FreeSelect", e, command ? command->Connection() : nullptr, command);
        delete command;
        return code;
    } catch (...) {
        delete command;
        return kDB_UnhandledException;
    }
}

// A fallback for a selection that was not freed by hand, for example when an exception left the
// scope. An id of -1 means there is nothing to release.
DBSelectionID::~DBSelectionID()
{
    if (mId == -1) return;
    (void)DB_FreeSelect(mId);  // DB_FreeSelect logs its own failure
    mId = -1;
    CoreLog("FreeSelect was not called, DB connection returned to pool by DB Selection ID destructor");
}

// ---- Text helpers ----------------------------------------------------------------

void DB_AppendWhereOrAnd(std::ostream& out, int& conditionCount)
{
    // The counter must be 0 at the start of each statement. Three conditions in turn are preceded
    // by WHERE, AND and AND.
    out << (conditionCount == 0 ? " WHERE " : " AND ");
    ++conditionCount;
}

// Writes 3, 7 and 9 as "3,7,9". An empty list writes nothing, which would leave "IN ()" in a
// statement, so callers have to deal with that case first.
void DB_WriteIDList(std::ostream& out, const std::vector<uint32_t>& ids)
{
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out << ',';
        out << ids[i];
    }
}

void DB_WriteIDListToStringStream(std::ostringstream& out, const std::vector<uint32_t>& ids)
{
    DB_WriteIDList(out, ids);
}

// The caller owns the vector and gives it back through DB_DeleteIDVector. Coming from a set, the
// ids are ascending and without duplicates.
std::vector<uint32_t>* DB_IDSetToVector(const std::set<uint32_t>& ids)
{
    return new std::vector<uint32_t>(ids.begin(), ids.end());
}

void DB_DeleteIDVector(std::vector<uint32_t>* ids)
{
    delete ids;
}

// ---- Error texts -------------------------------------------------------------------

namespace {

// A database that another connection or program held locked is told as one
// (strings 37103 to 37105): the database file, and for how many whole
// seconds the calling thread's statement waited for it (the lock was there
// before its first try): "more than N seconds", "more than a second", or,
// for a statement tried once without a wait, no time at all. The text names
// no request, since a call's set-up and the engine's own statements meet
// the lock too. A path too long for the 256 bytes keeps its end, the file's
// own name.
void DatabaseBusyText(char* text)
{
    constexpr int16_t kModule = 37;
    constexpr size_t kSize = 256;
    // Whole seconds, rounded down: 1999 ms count as one second, and 999 ms as none.
    const unsigned seconds = DB_LastBusyWaitMs() / 1000;
    const int16_t index = seconds >= 2 ? 103 : seconds == 1 ? 104 : 105;
    std::string path = DB_GetDatabaseFilePath();
    char probe[kSize] = {};
    // A trial run with an empty path measures what the rest of the sentence takes. If it fails,
    // text stays as the caller prepared it.
    const int rest = FormatModuleStringN(probe, kModule, index, kSize, "", static_cast<int>(seconds));
    if (rest < 0) return;
    // If the sentence alone takes 60 bytes, 195 are left for the path. A path of 300 bytes then
    // keeps its last 192 behind the three dots, starting at byte 108.
    const size_t room = kSize - 1 - std::strlen(probe);
    if (path.size() > room && room > 3) {
        size_t from = path.size() - (room - 3);
        // Moves past UTF-8 continuation bytes, so the kept end does not start in the middle of a
        // character.
        while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80)
            ++from;
        path = "..." + path.substr(from);
    }
    (void)FormatModuleStringN(text, kModule, index, kSize, path.c_str(), static_cast<int>(seconds));
}

}  // namespace

// The buffer must hold 256 bytes. It is emptied first, so a code of another module, or one with
// the number 0, gives an empty text.
void DB_RequestErrorString(uint32_t code, char* text)
{
    CoreLog("DB_RequestErrorString\n");
    text[0] = '\0';
    // The upper 16 bits hold the module and the lower 16 the error number: 0x00010025 is module 1,
    // error 37.
    if ((code >> 16) != 1) {
        CoreLog("DB_RequestErrorString: Invalid module\n");
        return;
    }
    const uint32_t n = code & 0xFFFF;
    // Numbers from 1000 up are shown as they are, without a lookup: 0x00010415 gives "MySQL Error
    // 1045; ".
    if (n >= 1000) {
        std::snprintf(text, 256, "MySQL Error %u; %s ", n, "");
        return;
    }
    // Maps the error number to a text id, which is 1000 above the string index: error 4 has id
    // 1022 and so string 22. Several errors may share a text, as 2, 3 and 6 do.
    static const std::map<uint32_t, int> kTextIds = {
        {1, 1026},  {2, 1027},  {3, 1027},  {4, 1022},  {5, 1023},  {6, 1027},  {7, 1024},  {8, 1025},  {9, 1028},
        {10, 1029}, {11, 1030}, {12, 1031}, {13, 1032}, {14, 1033}, {15, 1034}, {16, 1035}, {17, 1036}, {18, 1037},
        {20, 1043}, {21, 1044}, {22, 1045}, {23, 1046}, {37, 1039}, {38, 1069}, {39, 1072}, {40, 1073}, {41, 1074},
        {42, 1075}, {43, 1076}, {44, 1077}, {45, 1078}, {48, 1081}, {49, 1082}, {50, 1083}, {51, 1085}, {52, 1086},
        {53, 1088}, {54, 1089}, {56, 1090}, {57, 1091}, {58, 1092}, {59, 1093}, {60, 1094}, {61, 1098}, {62, 1099},
        {63, 1102}, {64, 1103}, {65, 1114}, {67, 1115}, {68, 1116}};
    if (n == 0) return;
    // Handled ahead of the table because its text carries the path and the waiting time, which a
    // fixed string cannot.
    if (code == kDB_DatabaseBusy) {
        DatabaseBusyText(text);
        return;
    }
    // The text of error 37, the unhandled exception, also serves every number that the table
    // lacks.
    int id = 1039;
    if (n == 37) CoreLog("DB_RequestErrorString: Unhandled exception error\n");
    const auto found = kTextIds.find(n);
    if (found == kTextIds.end())
        CoreLog("DB_RequestErrorString: Unknown error\n");
    else
        id = found->second;
    // SQLite, the only engine, gets the texts too: an error shown without
    // its text helps nobody.
    GetModuleString(1, static_cast<int16_t>(id - 1000), text);
}

void DB_RegisterErrorTexts()
{
    for (const int16_t module : {int16_t{1}, int16_t{2}})
        RegisterModuleTextFunction(module, [](uint32_t code, char* text) { DB_RequestErrorString(code, text); });
}

// ---- Change notifications ----------------------------------------------------------

uint32_t DB_AddNotifyProc(DBNotifyProc proc)
{
    std::lock_guard lock(NotifyLock());
    // Duplicates are not checked: a procedure added twice is called twice for each change and has
    // to be removed twice.
    NotifyProcs().push_back(proc);
    return 0;
}

uint32_t DB_RemoveNotifyProc(DBNotifyProc proc)
{
    std::lock_guard lock(NotifyLock());
    auto& procs = NotifyProcs();
    // Takes out the first match; a procedure that is not in the list is ignored and still gives 0.
    const auto found = std::find(procs.begin(), procs.end(), proc);
    if (found != procs.end()) procs.erase(found);
    return 0;
}

void DB_CallNotifyProcs(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                        const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                        const std::vector<uint32_t>* ids)
{
    // The calls are made on a copy, without the lock, because a procedure may itself add or remove
    // one, and locking this mutex again in the same thread would hang. The price is that a
    // procedure removed by another thread meanwhile can still be called once more.
    std::vector<DBNotifyProc> procs;
    {
        std::lock_guard lock(NotifyLock());
        procs = NotifyProcs();
    }
    for (DBNotifyProc proc : procs)
        proc(connection, category, kind, id, refcon, ts, endTs, hints, ids);
}

void DB_SetUINotifyCallback(DBNotifyProc callback)
{
    gUICallback = callback;
}

void DB_Notify_UI(uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon, const std::vector<uint32_t>* ts,
                  uint64_t hints, const std::vector<uint32_t>* ids, uint32_t connection)
{
    if (DBNotifyProc callback = gUICallback.load())
        callback(connection, category, kind, id, refcon, ts, nullptr, hints, ids);
}

// Fills the first four entries with the next ids of the sequences in a fixed order: client, files,
// log, job. The rows come in an order that depends on the engine, so they are sorted into their
// slots here.
void DB_Does_UI_Need_Rebuild(uint32_t, std::vector<uint32_t>& ts, const void*)
{
    auto con = DbManager::Instance().GetConnection("DB_Does_UI_Need_Rebuild");
    // A longer vector keeps its further entries. The first four are zeroed, so a sequence without
    // a row reads as 0.
    if (ts.size() < 4) ts.resize(4);
    std::fill(ts.begin(), ts.begin() + 4, 0u);
    try {
        SACommand cmd(con);
        cmd.setCommandText(gQueries.Get(kDB_SequenceGetAllEntriesKey).c_str());
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) {
            ts[0] = cmd.Field("next_id").asUInt32();
            const bool sqlite = DbManager::Instance().GetDBMSType() == SA_SQLite_Client;
            // SQLite orders by name (client, files, job, log); the generic
            // text orders client, log, files, job.
            const int order[] = {sqlite ? 1 : 2, sqlite ? 3 : 1, sqlite ? 2 : 3};
            // The first row, client, is already in slot 0. On SQLite the next rows are files, job
            // and log, which go to slots 1, 3 and 2.
            for (int slot : order) {
                if (!cmd.FetchNext()) break;
                ts[static_cast<std::size_t>(slot)] = cmd.Field("next_id").asUInt32();
            }
        }
    } catch (const SAException& e) {
        // No command is passed, since the one declared inside the try is already destroyed here.
        // The caller gets the same code whatever the handler returns.
        DbManager::Instance().HandleSaException("DB_Does_UI_Need_Rebuild", e, con, nullptr);
        throw kDB_UnhandledSQLException;
    } catch (uint32_t) {
        throw;
    } catch (...) {
        throw kDB_UnhandledException;
    }
}

// Brings the three forms of a notification to one list: a null ids stands for the single id, a
// plain list is copied, and a range holds its first and last id, both included. {5, 8} as a range
// appends 5, 6, 7 and 8.
void DB_NotifyIDListToVector(const std::vector<uint32_t>* ids, uint32_t id, uint64_t hints, std::vector<uint32_t>& out)
{
    if (!ids) {
        out.push_back(id);
        return;
    }
    if (!(hints & ID_LIST_IS_RANGE)) {
        out.insert(out.end(), ids->begin(), ids->end());
        return;
    }
    // A range with fewer than two entries, or with its end before its start, adds nothing.
    if (ids->size() < 2) return;
    const uint32_t first = (*ids)[0];
    const uint32_t last = (*ids)[1];
    if (last < first) return;
    // Counted, so that a range ending at 0xFFFFFFFF ends; capped, so that a
    // bad range cannot exhaust memory.
    const uint64_t count = std::min<uint64_t>(uint64_t{last} - first + 1, kDB_MaxNotifyRange);
    // The size is worked out in 64 bits because the full range from 0 to 0xFFFFFFFF has 4294967296
    // ids, one more than 32 bits can hold.
    if (count < uint64_t{last} - first + 1) CoreLog("DB_NotifyIDListToVector: range capped\n");
    for (uint64_t i = 0; i < count; ++i)
        out.push_back(static_cast<uint32_t>(first + i));
}

uint32_t DB_GetNotifySourceID()
{
    return 0;
}

const char* DB_NotifyKindName(uint16_t kind)
{
    static const char* const kNames[] = {"REBUILD", "ADD", "EDIT", "DELETE"};
    // Kinds from 4 up have no name and give an empty string, not null, so the result can be
    // printed as it is.
    return kind < 4 ? kNames[kind] : "";
}

// ---- Time values ----------------------------------------------------------------------
//
// A time stamp counts the seconds of local wall-clock time since 1904. The
// conversions below treat it as such, without a zone, so that a stored
// date-time reads back exactly whatever daylight saving was in force then or
// is in force now.

uint32_t DB_GetCurrentTimeStamp()
{
    return GetLocalSeconds();
}

int64_t DB_TimeStampToTimeT(uint32_t stamp)
{
    // The subtraction wraps in 32 bits before it is widened, so the result is not negative:
    // 2082844801 gives 1, while a stamp of 0 gives 2212122496, a time in 2040. DB_TimeTToTimeStamp
    // undoes both.
    return static_cast<int64_t>(static_cast<uint32_t>(stamp - kSecondsFrom1904To1970));
}

uint32_t DB_TimeTToTimeStamp(int64_t seconds)
{
    // Keeps the low 32 bits, so 2212122496 plus the offset is 4294967296 and comes back as 0.
    return static_cast<uint32_t>(seconds + kSecondsFrom1904To1970);
}

void DB_TimeStampToSADateTime(uint32_t stamp, SADateTime& out)
{
    // A stamp of 0 means no date. It is stored as day zero of the date type, which
    // DB_SADateTimeToTimeStamp reads back as 0.
    if (stamp == 0) {
        out = SADateTime(0.0);
        return;
    }
    // Pure calendar arithmetic: no zone, no daylight rule.
    const plat::CivilTime civil =
        plat::FileTimeToCivil((uint64_t{stamp} + kSecondsFrom1601To1904) * plat::kFileTimeUnitsPerSecond);
    // A stamp of 86400 arrives here as 2 January 1904, 00:00:00.
    out = SADateTime(civil.year, civil.month, civil.day, civil.hour, civil.minute, civil.second);
}

SADateTime DB_TimeStampToSADateTime(uint32_t stamp)
{
    SADateTime value;
    DB_TimeStampToSADateTime(stamp, value);
    return value;
}

uint32_t DB_SADateTimeToTimeStamp(const SADateTime& value)
{
    const struct tm broken = value;
    // tm_year counts from 1900, so the year 1900 and anything before it, such as the value stored
    // for no date, gives 0.
    if (broken.tm_year <= 0) return 0;
    return DB_TmToTimeStamp(broken);
}

// Takes the fields as they stand and leaves out tm_isdst, in keeping with stamps that have no
// zone. The value 0 stands for every date that cannot be expressed.
uint32_t DB_TmToTimeStamp(struct tm value)
{
    plat::CivilTime civil;
    // struct tm counts years from 1900 and months from 0, whereas CivilTime has the full year and
    // months from 1.
    civil.year = value.tm_year + 1900;
    civil.month = value.tm_mon + 1;
    civil.day = value.tm_mday;
    civil.hour = value.tm_hour;
    civil.minute = value.tm_min;
    civil.second = value.tm_sec;
    uint64_t fileTime = 0;
    if (!plat::CivilToFileTime(civil, &fileTime)) return 0;
    const uint64_t seconds = fileTime / plat::kFileTimeUnitsPerSecond;
    // Guards the unsigned subtraction below, which would wrap for dates before 1904. The first
    // second of 1904 itself gives 0 as well, the same as no date.
    if (seconds <= kSecondsFrom1601To1904) return 0;
    const uint64_t stamp = seconds - kSecondsFrom1601To1904;
    // The largest stamp is 6 February 2040, 06:28:15; later dates are held at it and do not wrap
    // round to 1904.
    return stamp > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(stamp);
}

// ---- Event logger -------------------------------------------------------------------------

void DB_SetEventRaiser(DBEventRaiser raiser)
{
    gEventRaiser = raiser;
}
void DB_SetBatonHook(DBBatonHook hook)
{
    gBatonHook = hook;
}

namespace {

// Removes every CR LF pair; lone CR or LF stay.
std::string WithoutCrLf(const char* message)
{
    std::string out;
    for (const char* p = message; *p; ++p) {
        // p[0] is not the terminator here, so p[1] is at worst the terminator and can be read. The
        // pair leaves no space behind: "a\r\nb" becomes "ab".
        if (p[0] == '\r' && p[1] == '\n') {
            ++p;
            continue;
        }
        out += *p;
    }
    return out;
}

// At most `limit` bytes, never cutting a UTF-8 character in two. A character
// has at most three continuation bytes; text that is no UTF-8 there is cut at
// the limit rather than dropped.
std::size_t Utf8Cut(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit) return text.size();
    const auto isContinuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    // text[cut] is the first byte left out, so the cut is good when that byte starts a character.
    // With a limit of 5 and a two-byte character at bytes 4 and 5, cut goes back to 4 and the
    // character is dropped whole.
    std::size_t cut = limit;
    while (cut > 0 && limit - cut < 3 && isContinuation(cut))
        --cut;
    return isContinuation(cut) ? limit : cut;
}

}  // namespace

// Fills a record for DB_Log_Add without storing it. While the database is not open it returns
// false and leaves the record untouched.
bool DB_MakeLogRecord(const char* message, uint32_t clientId, uint32_t fileId, uint16_t entryType, int32_t severity,
                      uint32_t errorCode, lpb& record)
{
    if (gDBIsOpen != 1) return false;
    record = lpb{};
    record.severity = static_cast<uint16_t>(severity);
    record.entry_type = entryType;
    record.client_id = clientId;
    record.file_id = fileId;
    record.error_code = errorCode;
    const std::string text = WithoutCrLf(message ? message : "");
    // Measured after the line breaks are gone, so they take no room from the text; one byte is
    // kept for the terminator.
    const std::size_t length = Utf8Cut(text, sizeof record.log_message - 1);
    std::memcpy(record.log_message, text.data(), length);
    record.log_message[length] = '\0';
    record.log_time = DB_GetCurrentTimeStamp();
    return true;
}

void DB_ToSystemLog(const char* message, uint32_t clientId, uint32_t fileId, int32_t severity, uint32_t errorCode)
{
    // As it stands: the system logger writes its control characters visibly.
    std::string text = message ? message : "";
    // An id of 0 means none. Contact 12 and file 7 add " (contact 12, file 7)", and a file alone
    // adds " (file 7)".
    if (clientId != 0 || fileId != 0) {
        text += " (";
        if (clientId != 0) text += "contact " + std::to_string(clientId) + (fileId != 0 ? ", " : "");
        if (fileId != 0) text += "file " + std::to_string(fileId);
        text += ")";
    }
    // Severity 1 is what logger reports as "Error" and 2 as "Warning"; any other severity gets
    // level 6.
    const unsigned level = severity == 1 ? 2u : severity == 2 ? 4u : 6u;
    CVDSysLogger::Write(level, "logger", text.c_str(), errorCode);
}

// Sends one message to up to three places: the system log, the log table and the event raiser.
// They do not depend on each other, so a database that is closed or failing still leaves the
// system log entry and the event.
void logger(const char* message, uint32_t clientId, uint32_t fileId, uint16_t entryType, int32_t severity,
            uint16_t spare, int32_t fatal, uint32_t errorCode, uint16_t recordFlag)
{
    if (!message) message = "";
    debugLog(7, 1, "logger\n");
    // Every failure is in the system log as well, first: that needs no database.
    if (severity == 1 || severity == 2) DB_ToSystemLog(message, clientId, fileId, severity, errorCode);
    lpb record{};
    // A recordFlag of 0 keeps the message out of the table. If adding the record fails, that goes
    // to the debug log and not back through logger, which could otherwise call itself without end.
    if (recordFlag != 0 && DB_MakeLogRecord(message, clientId, fileId, entryType, severity, errorCode, record)) {
        if (GetFileRecordServices().DB_Log_Add(&record, 1, spare, fatal == 1) != 0)
            debugLog(7, 3, "logger:Error from DB_Log_Add\n");
    }
    if (severity == 1 || severity == 2) {
        // Raised whatever recordFlag says, and with the message as it came in, including line
        // breaks and text beyond the record's length.
        if (DBEventRaiser raiser = gEventRaiser.load()) raiser(clientId, fileId, severity == 1 ? "Error" : "Warning", message);
    }
    // A fatal message does not end the program here; the flag is handed to DB_Log_Add and noted in
    // the debug log.
    if (fatal == 1) debugLog(7, 3, "logger:Fatal error.\n");
}

void logger_by_id(uint32_t errorCode, uint32_t clientId, uint32_t fileId, uint16_t entryType, int32_t severity,
                  uint16_t spare, int32_t fatal, uint16_t recordFlag)
{
    // The size matches the 256 bytes that DB_RequestErrorString may write. Zeroed, so a code for
    // which no text is supplied logs an empty message together with its number.
    char text[256] = {};
    request_module_error_string(errorCode, text);
    logger(text, clientId, fileId, entryType, severity, spare, fatal, errorCode, recordFlag);
}

namespace {

// Holds the cooperative baton (through the hook set at start, if any) for
// the lifetime of the scope.
class BatonScope {
public:
    BatonScope() : mHook(gBatonHook.load())
    {
        if (mHook) mHook(true);
    }
    ~BatonScope()
    {
        if (mHook) mHook(false);
    }
    // A copy would give the baton back a second time when it is destroyed.
    BatonScope(const BatonScope&) = delete;
    BatonScope& operator=(const BatonScope&) = delete;

private:
    // Kept from construction, so the release goes to the hook that did the taking, even if
    // DB_SetBatonHook installs another one meanwhile.
    DBBatonHook mHook;
};

}  // namespace

void logger_cooperative(const char* message, uint32_t clientId, uint32_t fileId, uint16_t entryType, int32_t severity,
                        uint16_t spare, int32_t fatal, uint32_t errorCode, uint16_t recordFlag)
{
    // A named object holds the baton until the function ends and gives it back when logger throws,
    // too.
    BatonScope baton;
    logger(message, clientId, fileId, entryType, severity, spare, fatal, errorCode, recordFlag);
}

void logger_by_id_cooperative(uint32_t errorCode, uint32_t clientId, uint32_t fileId, uint16_t entryType,
                              int32_t severity, uint16_t spare, int32_t fatal, uint16_t recordFlag)
{
    BatonScope baton;
    // Calls the plain variant, since the cooperative one would take the baton a second time while
    // it is held.
    logger_by_id(errorCode, clientId, fileId, entryType, severity, spare, fatal, recordFlag);
}
