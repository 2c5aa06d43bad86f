// The database manager: engine choice, connections, errors, table versions,
// schema objects, sequences and stored selections.
#include "database/db_manager.h"

#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "database/schema_tables.h"
#include "runtime/debug_log.h"
#include "runtime/dotted_version.h"
#include "runtime/file_record_services.h"
#include "database/contact_store_services.h"
#include "runtime/module_errors.h"
#include "platform/win32/utf.h"
#include "runtime/resource_strings.h"
#include "runtime/cooperative_thread.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_thread.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>

namespace {

// Set by HandleSaException on the thread whose statement found the database
// locked; taken by DB_TakeBusyFailure.
thread_local bool tBusyFailure = false;
// How long that statement waited for the lock (milliseconds), for its text.
thread_local unsigned tBusyWaitMs = 0;

// How many DbUnderPoolLock scopes the thread is in.
thread_local int tUnderPoolLock = 0;

// A statement that finds the database locked by another connection or
// process pauses between its tries without the cooperative baton, so the
// engine's other threads go on while it waits (a thread that does not hold
// the baton, or holds the pool's lock, just sleeps).
void PauseWhileDatabaseBusy(unsigned milliseconds)
{
    // Both conditions have to hold before the baton is given up. A thread that yielded while
    // inside the pool's lock could let the next baton holder block on that lock, while this thread
    // in turn waits for the baton.
    if (tUnderPoolLock == 0 && CooperativeThread::HoldsBaton())
        CooperativeThread::YieldToAnyThread(milliseconds);
    else
        plat::SleepMs(milliseconds);
}

bool IsBusyCode(int native)
{
    // SQLite's extended result codes keep the primary code in the low byte. SQLITE_BUSY_SNAPSHOT,
    // for example, is 517, and 517 & 0xFF gives 5, so it counts as busy like the plain code.
    const int primary = native & 0xFF;
    return primary == 5 /* SQLITE_BUSY */ || primary == 6 /* SQLITE_LOCKED */;
}

std::string Upper(std::string text)
{
    // Works byte by byte. The cast to unsigned char is needed because std::toupper is undefined
    // for negative values, which a plain char may hold for bytes above 0x7F.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The show-tables rule: the row names the table when the first occurrence of
// the name in it ends at the row's end (case ignored).
bool RowNamesObject(const std::string& row, const std::string& upperName)
{
    // An empty name would be found at position 0 of any row, so empty input is turned away first.
    if (row.empty() || upperName.empty()) return false;
    const std::string upperRow = Upper(row.substr(0, 1023));
    const std::size_t at = upperRow.find(upperName);
    // With the name FILES, the row "vd_files" matches: found at 3, and 3 + 5 is the row's length
    // of 8. "files_old" does not, because 0 + 5 is not 9. Nor does "files_files", since only the
    // first occurrence, at 0, is looked at.
    return at != std::string::npos && at + upperName.size() == upperRow.size();
}

std::string FourCharText(uint32_t code)
{
    std::string text(4, ' ');
    // The highest byte becomes the first character, whatever the byte order of the machine:
    // 0x41424344 gives "ABCD", with shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i)
        text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

}  // namespace

void DB_DebugLogLine(uint32_t mode, const char* text)
{
    if (!debugLog_IsEnabled(kMODULE_DB, mode)) return;  // no line is built for a trace that is off
    std::string line = text ? text : "";
    line += '\n';
    debugLog(kMODULE_DB, mode, line);
}

// Mode 21 is the one under which this code logs its errors, so whether that mode is enabled
// decides whether any of these lines appear.
void DB_LogErrorLine(const char* text)
{
    DB_DebugLogLine(21, text);
}

uint32_t DB_CodeOfCurrentException() noexcept
{
    return CodeOfCurrentException(kDB_UnhandledException);
}

// For use inside a catch handler only: it rethrows the exception being handled to learn its kind,
// and a bare throw with none in flight ends the process. It is noexcept, so it can be called from
// functions that must not throw.
void DB_LogCurrentException(const char* functionName) noexcept
{
    try {
        // No connection is passed, so an SQL failure is logged and classified here but nothing is
        // rolled back.
        const uint32_t code = DbManager::Instance().CodeOfFailure(functionName, nullptr, nullptr);
        char line[512];
        std::snprintf(line, sizeof line, "%s: failed, error 0x%x", functionName ? functionName : "",
                      static_cast<unsigned>(code));
        std::string text = line;
        try {
            // CodeOfFailure has finished its own handling by now, so the bare throw raises the
            // caller's exception again. This second pass is only there to reach the message text
            // of a CVDException, which the numeric code does not carry.
            throw;
        } catch (const CVDException& e) {
            text += " (" + e.GetMessage() + ")";
        } catch (...) {
            // The code says what is known.
        }
        DB_LogErrorLine(text.c_str());
    } catch (...) {
        // Nothing more can be told about a failure that fails its own report.
    }
}

// Sorts whatever exception is in flight into an error code, so that methods returning codes can
// end in a single catch (...). It must be called from within a handler. Only an SAException goes
// through HandleSaException, with its logging and rollback; for any other exception the
// connection's open transaction is left as it is.
uint32_t DbManager::CodeOfFailure(const char* functionName, SAConnection* connection, SACommand* command)
{
    try {
        throw;
    } catch (const SAException& e) {
        return HandleSaException(functionName, e, connection, command);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// ---- StDBAutoCommitSetter -----------------------------------------------------

StDBAutoCommitSetter::StDBAutoCommitSetter(SAConnection* connection, bool wanted)
    : mConnection(connection), mFound(connection->AutoCommit())
{
    // The mode found is read in the initialiser list, before any change, and the connection must
    // not be null. A mode that is neither on nor off counts as different from either wish, so it
    // is set explicitly. mChanged is set after the call has succeeded, so the destructor restores
    // only what was really changed.
    if (wanted && mFound != SA_AutoCommitOn) {
        connection->setAutoCommit(SA_AutoCommitOn);
        mChanged = true;
    } else if (!wanted && mFound != SA_AutoCommitOff) {
        connection->setAutoCommit(SA_AutoCommitOff);
        mChanged = true;
    }
}

StDBAutoCommitSetter::~StDBAutoCommitSetter()
{
    // When the mode was already as wanted, nothing is touched on the way out, so nested setters on
    // one connection leave the restoring to the outermost one that made a change.
    if (!mChanged) return;
    try {
        // SQLite gets only a plain on or off: a found mode that was neither is restored as on.
        // Other engines get back exactly what was found. Errors are swallowed because an exception
        // leaving a destructor would end the process.
        if (DbManager::Instance().GetDBMSType() == SA_SQLite_Client)
            mConnection->setAutoCommit(mFound != SA_AutoCommitOff ? SA_AutoCommitOn : SA_AutoCommitOff);
        else
            mConnection->setAutoCommit(mFound);
    } catch (...) {
    }
}

// ---- Life, settings and connections ------------------------------------------

DbManager& DbManager::Instance()
{
    // Built on first use; C++ guarantees that threads arriving together wait for one construction.
    static DbManager manager;
    return manager;
}

DbManager::DbManager() : mQueries(gQueries), mPool(this)
{
    mDBMSNames = {{1, "ODBC"},     {2, "Oracle"}, {3, "SQL Server"}, {4, "Interbase"},  {5, "SQLBase"}, {6, "DB2"},
                  {7, "Informix"}, {8, "Sybase"}, {9, "MySQL"},      {10, "PostreSQL"}, {11, "SQLite"}};
}

DbManager::~DbManager()
{
    // The pool was given this manager when it was built, so it is emptied in the destructor's
    // body, while the manager's other members still exist.
    mPool.ClearPool(false);
}

const std::string& DbManager::DBMSName(int32_t type) const
{
    // The method returns a reference, so an unknown type needs an empty string that outlives the
    // call. Looking up with find also keeps the map from growing an entry for each unknown number.
    static const std::string none;
    const auto found = mDBMSNames.find(type);
    return found == mDBMSNames.end() ? none : found->second;
}

void DbManager::ResetForTesting()
{
    mPool.ClearPool(false);
    // Only the pointers are dropped; the commands in the slots are not deleted here. The loaded
    // query texts stay as well.
    mStoredCommands.fill(nullptr);
    mSettings = DB_SettingsRecord();
}

// Takes over the settings, loads the query texts and, for SQLite, prepares the database folder.
// Connections read mSettings when they are opened, so this has to come before the first Connect.
// Failures leave as exceptions, with the new settings already in place.
void DbManager::Init(DB_SettingsRecord settings)
{
    mSettings = std::move(settings);
    ThrowIfError(mQueries.LoadConfigFiles(mSettings.queriesFolder, mSettings.overrideQueryFile));
    if (mSettings.dbmsType == SA_SQLite_Client) {
        // The folder name is appended as it stands, so dataFolder must end in a slash: "/data/"
        // becomes "/data/sqlite/". BuildConnectString later uses this extended path, which is why
        // the change is kept in mSettings and not in a local copy.
        mSettings.dataFolder += u"sqlite/";
        // The database folders hold private data: 0700, whatever the umask.
        if (!plat::EnsurePrivateDir(plat::Utf16ToUtf8Lenient(mSettings.dataFolder)))
            ThrowIfError(SET_MODULE_ERROR(kMODULE_FILESYS, -120));
    }
}

// Loads the query texts without touching mSettings, for work that needs the texts but no database
// settings. The file name is fixed here, while Init takes it from the settings.
void DbManager::LoadQueries(const std::u16string& queriesFolder)
{
    mQueries.InitVersionKeys();
    ThrowIfError(mQueries.LoadConfigFiles(queriesFolder, u"queries.cfg"));
}

void DbManager::BuildConnectString(std::string& out, bool withDatabase) const
{
    // For MySQL the host "db1" and the database "main" give "db1@main"; without a host only the
    // database name is appended, so the caller should pass an empty string. For SQLite the result
    // is the file's full path and withDatabase plays no part. Any other engine leaves the string
    // as it was passed.
    if (mSettings.dbmsType == SA_MySQL_Client) {
        if (!mSettings.host.empty()) out = mSettings.host + "@";
        if (withDatabase) out += mSettings.databaseName;
    } else if (mSettings.dbmsType == SA_SQLite_Client) {
        out = plat::Utf16ToUtf8Lenient(mSettings.dataFolder) + mSettings.databaseName;
    }
}

uint32_t DbManager::Connect(SAConnection* connection)
{
    // Without a connection the call is about the pool as a whole, which is asked to open two. With
    // one, only that connection is set up, which is the form in which the engine's options are
    // applied.
    if (!connection) return mPool.OpenConnections(2);
    try {
        std::string connectString;
        BuildConnectString(connectString, true);
        if (mSettings.dbmsType == SA_MySQL_Client) {
            const char one[2] = {1, 0};
            // The options are set before Connect because MySQL's client reads its capability flags
            // and reconnect option while it makes the connection.
            connection->setOption("CLIENT_MULTI_STATEMENTS") = one;
            connection->setOption("CLIENT_MULTI_RESULTS") = one;
            connection->setOption("MYSQL_OPT_RECONNECT") = one;
        } else if (mSettings.dbmsType == SA_SQLite_Client) {
            // The busy timeout is in milliseconds. Between the tries within it the connection
            // calls PauseWhileDatabaseBusy, so a thread waiting for a lock does not hold up the
            // others through the baton.
            connection->setOption("BusyTimeout") = "2000";
            connection->setBusyPause(&PauseWhileDatabaseBusy);
        }
        connection->Connect(connectString.c_str(), mSettings.user.c_str(), mSettings.password.c_str(),
                            static_cast<SAClient_t>(mSettings.dbmsType));
        connection->setIsolationLevel(SA_ANSILevel1);
        connection->setOption("PreFetchRows") = "1000";
    } catch (...) {
        return CodeOfFailure("Connect", connection, nullptr);
    }
    // These statements need an open connection, so they follow Connect. The WAL mode is stored in
    // the database file, but synchronous belongs to the connection and must be set on each new
    // one. In WAL mode NORMAL keeps the database consistent after a power loss, though the last
    // commits may be gone.
    if (mSettings.dbmsType == SA_SQLite_Client) {
        try {
            SACommand cmd(connection);
            // The connection belongs to the caller, who is still setting it up. Without this the
            // command's end would hand it back to the pool.
            cmd.SetReturnToConnectionPoolOnDelete(false);
            cmd.setCommandText("PRAGMA journal_mode=WAL;");
            DB_ExecuteSQLCommand(cmd);
            cmd.setCommandText("PRAGMA synchronous=NORMAL;");
            DB_ExecuteSQLCommand(cmd);
        } catch (...) {
            return CodeOfFailure("Connect", connection, nullptr);
        }
    }
    return 0;
}

// Null closes and then empties the whole pool; otherwise only the given connection is closed, and
// one that is not connected counts as success.
uint32_t DbManager::Disconnect(SAConnection* connection)
{
    try {
        if (!connection) {
            mPool.CloseConnections(false);
            mPool.ClearPool(false);
        } else if (connection->isConnected()) {
            connection->Disconnect();
        }
        return 0;
    } catch (...) {
        return CodeOfFailure("DbManager::Disconnect", connection, nullptr);
    }
}

// Hands out a pooled connection ready for statements: character set chosen and, except on SQLite,
// autocommit off. It does not return an empty lease; failure is an exception, so callers use the
// result without a check. The tag is passed on to the pool.
DbConnectionLease DbManager::GetConnection(const char* tag)
{
    PooledSAConnection* connection = mPool.GetConnection(tag, true);
    if (!connection) ThrowIfError(kDB_NoConnections);
    // The lease takes the connection before the set-up below, so a throw from there passes through
    // the lease's destructor.
    DbConnectionLease lease(connection);
    // The flag lives on the pooled connection, so the character set statement is sent once per
    // connection and not on each lease. It is set only after success; a failed attempt is repeated
    // at the next lease.
    if (!connection->GetConnectionCharacterSetSet()) {
        if (connection->Client() == SA_MySQL_Client) ThrowIfError(SetNamesUTF8ForMySQL(connection));
        connection->SetConnectionCharacterSetSet(true);
    }
    // With autocommit off, changes on these engines take effect only through a Commit. SQLite
    // connections keep the mode they have, and code that needs several statements in one
    // transaction there uses StDBAutoCommitSetter, as AdvanceSequence does.
    if (mSettings.dbmsType != SA_SQLite_Client) connection->setAutoCommit(SA_AutoCommitOff);
    return lease;
}

uint32_t DbManager::SetNamesUTF8ForMySQL(SAConnection* connection)
{
    try {
        SACommand cmd(connection);
        // GetConnection still holds this connection in its lease, so the command must not return
        // it to the pool when it ends.
        cmd.SetReturnToConnectionPoolOnDelete(false);
        cmd.setCommandText(mQueries.Get(kDB_SetNamesUTF8).c_str());
        DB_ExecuteSQLCommand(cmd);
        return 0;
    } catch (...) {
        return CodeOfFailure("DbManager::SetNamesUTF8ForMySQL", connection, nullptr);
    }
}

uint32_t DbManager::KillStalledConnections()
{
    try {
        mPool.KillStalledConnections();
        // Many functions here throw an error code as a bare uint32_t, so such a code is passed on
        // unchanged and only exceptions of other types become kDB_UnhandledException.
        return 0;
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return kDB_UnhandledException;
    }
}

// ---- Statements and errors ----------------------------------------------------

uint32_t DbManager::HandleSaException(const char* functionName, const SAException& exception, SAConnection* connection,
                                      SACommand* command)
{
    // The common end of an SQL failure: it marks a busy database for the thread, logs the text,
    // rolls the connection back and returns the error code. Because of the rollback, a caller that
    // gets a code has lost all uncommitted work on that connection, not just the last statement,
    // and has to start its transaction again.
    uint32_t result = kDB_UnhandledException;
    if (IsBusyCode(exception.ErrNativeCode())) {
        tBusyFailure = true;
        // The wait is taken from the connection now, since DB_LastBusyWaitMs has no connection to
        // ask later. Without a connection the time is unknown and becomes 0.
        tBusyWaitMs = connection ? connection->TakeBusyWaitMs() : 0;
        result = kDB_DatabaseBusy;
    }
    const std::string name = functionName && *functionName ? std::string(functionName) + ": " : std::string();
    try {
        // A lock met in Commit reads "SA_Exception [5]: DbManager::Commit: " followed by the
        // engine's text; an empty or null function name leaves its part out.
        std::string text = "SA_Exception [" + std::to_string(exception.ErrNativeCode()) + "]: " + name +
                           exception.ErrText().str() + "\n";
        if (command) text += "sql: " + command->CommandText().str();
        // On a MySQL connection the code becomes kDB_MySQLError, whatever was chosen above, and no
        // line is written at this point. In the other cases the text is logged and the code stays.
        if (connection && connection->Client() == SA_MySQL_Client)
            result = kDB_MySQLError;
        else
            DB_LogErrorLine(text.c_str());
        if (connection) {
            // A rollback that fails is logged but does not change the result, so the caller learns
            // of the first failure and not of its consequence.
            try {
                connection->Rollback();
            } catch (const SAException& rollback) {
                // The number in brackets is that of the first failure, while the text at the end
                // comes from the rollback. This lets the line be matched with the one logged just
                // before.
                const std::string line = "SA_Exception rolling back from previous exception [" +
                                         std::to_string(exception.ErrNativeCode()) + "]: " + name +
                                         rollback.ErrText().str() + "\n";
                DB_LogErrorLine(line.c_str());
            } catch (...) {
                DB_LogErrorLine("Unhandled exception - Rollback failed.\n");
            }
        }
    } catch (...) {
        // Reached when building or writing the log text itself fails. The rollback may then have
        // been skipped, and the more specific code chosen above is replaced.
        DB_LogErrorLine("Unhandled exception processing SAException\n");
        result = kDB_UnhandledSQLException;
    }
    return result;
}

// Runs one statement and turns failure into a code. It does not commit, so with autocommit off the
// caller follows it with Commit. On an SQL failure the rollback also undoes earlier uncommitted
// statements on the same connection.
uint32_t DbManager::ExecuteSQLCommand(SAConnection* connection, SACommand* command, const char* text)
{
    try {
        command->setCommandText(text);
        DB_ExecuteSQLCommand(*command);
        return 0;
    } catch (...) {
        return CodeOfFailure("DbManager::ExecuteSQLCommand", connection, command);
    }
}

uint32_t DbManager::Commit(SAConnection* connection)
{
    try {
        connection->Commit();
        return 0;
    } catch (...) {
        return CodeOfFailure("DbManager::Commit", connection, nullptr);
    }
}

uint32_t DbManager::UnlockTables(SAConnection* connection)
{
    // The command is built outside the try block so that the handler can still pass it on, and its
    // text appears in the log.
    SACommand cmd(connection);
    try {
        cmd.setCommandText(mQueries.Get(kDB_UnlockTables).c_str());
        DB_ExecuteSQLCommand(cmd);
        return 0;
    } catch (...) {
        return CodeOfFailure("DbManager::UnlockTables", connection, &cmd);
    }
}

void DbManager::SetIDParam(SACommand& command, uint32_t id, const char* name)
{
    // An id of 0 means "none" and is bound as SQL NULL. In a condition, "column = NULL" is true
    // for no row, so this suits values being stored rather than compared.
    if (id == 0)
        command.Param(name).setAsNull();
    else
        command.Param(name).setAsUInt32(id);
}

// ---- Table versions -----------------------------------------------------------

std::string DbManager::GetTableVersion(const char* nameKey)
{
    // Takes the key of a table's name, looks up the name in the query texts and reads its version
    // row. SQL failures leave as a bare uint32_t code, already logged and rolled back; a table
    // without a row leaves as a CVDException with kDB_RecordNotFound, on which CheckOverallVersion
    // relies.
    auto con = GetConnection("DbManager::GetTableVersion");
    const std::string table = mQueries.Get(nameKey);
    SACommand cmd(con);
    try {
        cmd.setCommandText(mQueries.Get(kDB_VersionSelectEntryKey).c_str());
        cmd << SAString(table);
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) return cmd.Field(1).asString().str();
        char message[1024];
        std::snprintf(message, sizeof message, "Cannot find version for table %s.\n", table.c_str());
        DB_DebugLogLine(21, message);
        ThrowVDException("SET_MODULE_ERROR( kMODULE_DB, kDB_RecordNotFound )", "DbManager::GetTableVersion",
                         kDB_RecordNotFound);
    } catch (const CVDException&) {
        throw;
    } catch (const SAException& e) {
        throw HandleSaException("DbManager::GetTableVersion", e, con, &cmd);
    } catch (uint32_t) {
        throw;
    } catch (...) {
        ThrowVDException("SET_MODULE_ERROR(kMODULE_DB, kDB_UnhandledException)", "DbManager::GetTableVersion",
                         kDB_UnhandledException);
    }
}

uint32_t DbManager::CheckOverallVersion()
{
    try {
        // A database without the version table has nothing to compare and passes as 0. The table
        // is looked for first because selecting from an absent one would be an SQL error.
        if (!FindTable(mQueries.Get(kDB_VersionTableNameKey))) return 0;
        std::string stored;
        try {
            stored = GetTableVersion(kDB_VersionOverallNameKey);
        } catch (const CVDException& e) {
            // A database whose first start ended before the overall row was
            // written needs its upgrade, not a refusal at every start.
            if (e.GetCode() == kDB_RecordNotFound) return kDB_OverallNeedsUpgrade;
            throw;
        }
        const DottedVersion current(stored);
        const DottedVersion bound(kDB_OverallUpgradeBoundVersion);
        // Suppose the bound is 3.2. Then a stored 3.1 needs the upgrade, 3.2 and 3.2.7 pass, and
        // 3.3 or 4.0 is too new. Only major and minor count for "too new", so a later third part
        // within the same minor version is accepted.
        if (current < bound) return kDB_OverallNeedsUpgrade;
        if (current.GetMajor() > bound.GetMajor() ||
            (current.GetMajor() == bound.GetMajor() && current.GetMinor() > bound.GetMinor())) {
            char errMsg[512] = {};
            FormatModuleStringN(errMsg, 1, 78, sizeof errMsg, stored.c_str(), kDB_OverallUpgradeBoundVersion);
            DB_DebugLogLine(21, errMsg);
            return kDB_OverallVersionTooNew;
        }
        return 0;
    } catch (const SAException&) {
        return kDB_UnhandledSQLException;
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        // A CVDException rethrown above ends up here and leaves as a thrown code, while the cases
        // before it return theirs. A caller therefore needs a handler as well as a check of the
        // result.
        throw kDB_UnhandledException;
    }
}

// ---- Schema objects -----------------------------------------------------------

bool DbManager::FindTable(const std::string& name)
{
    auto con = GetConnection("DbManager::FindTable");
    SACommand cmd(con);
    // Every failure (no query for the list, no memory) goes to the caller: it
    // must never read as "no such table", which would steer schema creation.
    try {
        cmd.setCommandText(mQueries.Get(kDB_ShowTablesKey).c_str());
        DB_ExecuteSQLCommand(cmd);
        if (!cmd.isResultSet()) return false;
        const std::string upperName = Upper(name.substr(0, 63));
        while (cmd.FetchNext())
            if (RowNamesObject(cmd.Field(1).asString().str(), upperName)) return true;
        return false;
    } catch (const SAException& e) {
        // Called for the log line and the rollback; its code is dropped and the SAException itself
        // goes on to the caller, who may handle it a second time.
        HandleSaException("DbManager::FindTable", e, con, &cmd);
        throw;
    }
}

bool DbManager::CheckDBObjectExists(SAConnection* connection, const char* listKey, const std::string& name,
                                    const std::string& table)
{
    // Declared before the command and outside the if, so that a connection leased here outlives
    // the command that uses it. With a connection from the caller the lease stays empty, which is
    // also the test for who owns the connection.
    DbConnectionLease lease;
    if (!connection) {
        lease = GetConnection("DbManager::CheckDBObjectExists");
        connection = lease.get();
    }
    SACommand cmd(connection);
    if (!lease) cmd.SetReturnToConnectionPoolOnDelete(false);
    // As in FindTable, every failure goes to the caller.
    try {
        std::string text = mQueries.Get(listKey);
        // The key is compared by its characters and not by its address, so a caller may pass an
        // equal string from anywhere. The index list is the only one that needs the table, which
        // is appended to the query text.
        const bool indexes = std::string_view(listKey) == kDB_ShowIndexForTableKey;
        if (indexes) text += " " + table;
        cmd.setCommandText(text.c_str());
        DB_ExecuteSQLCommand(cmd);
        if (!cmd.isResultSet()) return false;
        const std::string upperName = Upper(name.substr(0, 63));
        const bool tables =
            std::string_view(listKey) == kDB_ShowTablesKey || std::string_view(listKey) == kDB_ListDatabasesKey;
        // The object's name is in column 1 for tables and databases. For indexes it is column 3,
        // where MySQL's SHOW INDEX has Key_name. Another list key is refused only once a row has
        // come; an empty result returns false before that.
        while (cmd.FetchNext()) {
            std::string object;
            if (tables)
                object = cmd.Field(1).asString().str();
            else if (indexes)
                object = cmd.Field(3).asBytes().str();
            else
                ThrowVDException("SET_MODULE_ERROR( kMODULE_DB, kDB_ParamErr )", "DbManager::CheckDBObjectExists",
                                 kDB_ParamErr);
            // Assigning from c_str() cuts the name at its first zero byte. A name read as bytes
            // may carry zero padding, and RowNamesObject needs the name to end exactly where the
            // row ends.
            object = object.substr(0, 255).c_str();
            if (!object.empty() && RowNamesObject(object, upperName)) return true;
        }
        return false;
    } catch (const SAException& e) {
        HandleSaException("DbManager::CheckDBObjectExists", e, connection, &cmd);
        throw;
    }
}

void DbManager::DropDBObject(SAConnection* connection, const char* dropKey, const char* listKey,
                             const std::string& name)
{
    // The caller's connection stays the caller's: this command never hands
    // it back to the pool.
    SACommand cmd(connection);
    cmd.SetReturnToConnectionPoolOnDelete(false);
    try {
        // Looking first makes dropping an absent object a quiet success, so a drop that was
        // interrupted can be run again.
        if (CheckDBObjectExists(connection, listKey, name, mSettings.databaseName)) {
            // An object's name cannot be a bound parameter in SQL, so it is joined into the
            // statement unquoted. The callers here take it from the query texts.
            cmd.setCommandText((mQueries.Get(dropKey) + " " + name).c_str());
            DB_ExecuteSQLCommand(cmd);
            // This also commits whatever the caller had pending on the connection. When nothing
            // was dropped, no commit is made.
            connection->Commit();
        }
    } catch (uint32_t) {
        throw;
    } catch (const SAException& e) {
        // A failure inside CheckDBObjectExists has been logged there already and is logged again
        // here under this name. From here on it is a bare uint32_t code, which handlers for
        // SAException no longer catch.
        throw HandleSaException("DbManager::DropDBObject", e, connection, &cmd);
    } catch (...) {
        throw kDB_UnhandledException;
    }
}

void DbManager::DropTable(const char* nameKey)
{
    auto con = GetConnection("DbManager::DropTable");
    try {
        DropDBObject(con, kDB_DropTableKey, kDB_ShowTablesKey, mQueries.Get(nameKey));
    } catch (const SAException& e) {
        throw HandleSaException("DbManager::DropTable", e, con, nullptr);
    }
}

uint32_t DbManager::DropAllTables()
{
    try {
        // DropDBObject commits after each table, so this is not one transaction: a failure midway
        // leaves the earlier tables dropped. Running it again skips those and goes on with the
        // rest.
        auto con = GetConnection("DbManager::DropAllTables");
        try {
            // Every table whose rows hold contact, file, path or transfer ids
            // goes with the main tables: kept rows would name records that the
            // restarted sequences hand out again. TABLE_VERSION and the
            // carriers stay.
            for (const char* key :
                 {kDB_SequenceTableNameKey, kDB_ClientTableNameKey, kDB_FilesTableNameKey, kDB_PathsTableNameKey,
                  kDB_LogTableNameKey, kDB_LogMsgsTableNameKey, kDB_JobTableNameKey, kDB_VarDataTableNameKey,
                  kDB_PrefsTableNameKey, kDB_StatsTableNameKey, kDB_ListsTableNameKey, kDB_PassKeysTableNameKey,
                  kDB_TransfersTableNameKey, kDB_SessionsTableNameKey, kDB_AdminTableNameKey,
                  kDB_BusinessGroupsTableNameKey, kDB_PrivilegesTableNameKey, kDB_AuthenticationTableNameKey,
                  kDB_GroupMembershipTableNameKey})
                DropDBObject(con, kDB_DropTableKey, kDB_ShowTablesKey, mQueries.Get(key));
            con->Commit();
            return 0;
        } catch (const SAException& e) {
            return HandleSaException("DbManager::DropAllTables", e, con, nullptr);
        }
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t DbManager::GetNumRecords(const char* tableKey, uint32_t& count)
{
    try {
        auto con = GetConnection("DbManager::GetNumRecords");
        SACommand cmd(con);
        try {
            cmd.setCommandText((mQueries.Get(kDB_CountRecordsKey) + " " + mQueries.Get(tableKey)).c_str());
            DB_ExecuteSQLCommand(cmd);
            // The count goes through a local, so the caller's variable changes only on success; a
            // failing call leaves it as it was.
            uint32_t value = 0;
            if (cmd.isResultSet() && cmd.FetchNext()) value = cmd.Field(1).asUInt32();
            count = value;
            return 0;
        } catch (const SAException& e) {
            return HandleSaException("DGetNumRecords", e, con, &cmd);
        }
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t DbManager::GetLastInsertID(SACommand& command)
{
    try {
        // Reuses the caller's command, replacing its text, because the last inserted id is kept
        // per connection: asked on another connection, the answer would belong to a different
        // insert or be 0. It has to run before any other insert on the same connection.
        command.setCommandText((mQueries.Get(kDB_LastInsertID) + " ").c_str());
        DB_ExecuteSQLCommand(command);
        uint32_t id = 0;
        if (command.isResultSet() && command.FetchNext()) id = command.Field(1).asUInt32();
        // 0 is what the engine reports when no insert has produced an id, so it becomes an
        // exception and a caller never receives 0 as an id.
        if (id == 0)
            ThrowVDException("SET_MODULE_ERROR( kMODULE_DB, kDB_NoInfoOnInsertErr )", "DbManager::GetLastInsertID",
                             kDB_NoInfoOnInsertErr);
        return id;
    } catch (const CVDException&) {
        throw;
    } catch (uint32_t) {
        throw;
    } catch (const SAException& e) {
        throw HandleSaException("DbManager::GetLastInsertID", e, command.Connection(), &command);
    } catch (...) {
        throw kDB_UnhandledException;
    }
}

uint32_t DbManager::GetNumRowsInResultSet(SACommand&, int64_t& count)
{
    count = 0;
    return kDB_ParamErr;
}

uint32_t DbManager::GetNumRowsAffectedByInsert(SACommand&, int64_t& a, int64_t& b)
{
    a = b = 0;
    return kDB_ParamErr;
}

// ---- Sequences ----------------------------------------------------------------

bool DbManager::CreateSequence(const char* nameKey)
{
    // Returns true only when it made the row. A sequence already there is left alone with its
    // current value, so ids handed out earlier are not given again.
    auto con = GetConnection("DbManager::CreateSequence");
    SACommand cmd(con);
    try {
        const std::string name = mQueries.Get(nameKey);
        cmd.setCommandText(mQueries.Get(kDB_SequenceSelectEntryKey).c_str());
        cmd << SAString(name);
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) return false;
        // The select is closed before the same command gets the insert's text.
        cmd.Close();
        cmd.setCommandText(mQueries.Get(kDB_SequenceInsertEntryKey).c_str());
        cmd << SAString(name);
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        return true;
    } catch (const SAException& e) {
        HandleSaException("DbManager::CreateSequence", e, con, &cmd);
        throw;
    }
}

void DbManager::CreateSequences()
{
    // Can run on a database that already has some of the sequences: CreateSequence adds the absent
    // ones and leaves the others. The first failure ends the loop with its exception, and the rows
    // made before it stay, each having its own commit.
    for (const char* key : {kDB_LogTableNameKey, kDB_ClientTableNameKey, kDB_FilesTableNameKey, kDB_JobTableNameKey,
                            kDB_VarDataTableNameKey, kDB_PathsTableNameKey, kDB_LogTableUpdateSequenceKey,
                            kDB_ClientTableUpdateSequenceKey, kDB_FilesTableUpdateSequenceKey,
                            kDB_JobTableUpdateSequenceKey, kDB_VarDataTableUpdateSequenceKey})
        CreateSequence(key);
}

// Reads the sequence without advancing it. 0 stands both for an absent sequence and for a failure;
// only the log tells them apart.
uint32_t DbManager::GetCurSequenceId(const std::string& name) noexcept
{
    static const char* const me = "DbManager::GetCurSequenceId";
    try {
        auto con = GetConnection(me);
        SACommand cmd(con);
        try {
            cmd.setCommandText(mQueries.Get(kDB_SequenceSelectEntryKey).c_str());
            cmd << SAString(name);
            DB_ExecuteSQLCommand(cmd);
            if (cmd.isResultSet() && cmd.FetchNext()) return cmd.Field("next_id").asUInt32();
            return 0;
        } catch (const SAException& e) {
            (void)HandleSaException(me, e, con, &cmd);
            return 0;
        }
    } catch (...) {
        DB_LogCurrentException(me);
        return 0;
    }
}

// Advances the sequence and returns the new value, or 0 when the sequence has no row. Failures are
// thrown, so that UpdateSequenceId can turn them into 0 and NewRecordID into an exception for its
// caller.
uint32_t DbManager::AdvanceSequence(SAConnection* con, SACommand& cmd, const std::string& name)
{
    const bool sqlite = mSettings.dbmsType == SA_SQLite_Client;
    // On SQLite the update and the read of the new value are one transaction.
    std::optional<StDBAutoCommitSetter> oneTransaction;
    // Without the shared transaction another connection could advance the row between the update
    // and the read, and both would then take the same id. The optional restores the former
    // autocommit mode on every way out, a throw included.
    if (sqlite) oneTransaction.emplace(con, false);
    cmd.setCommandText(mQueries.Get(kDB_SequenceUpdateEntryKey).c_str());
    cmd << SAString(name);
    DB_ExecuteSQLCommand(cmd);
    int64_t value = 0;
    if (sqlite) {
        cmd.setCommandText(mQueries.Get(kDB_SequenceSelectEntryKey).c_str());
        cmd << SAString(name);
        DB_ExecuteSQLCommand(cmd);
        // When the update matched no row there is none to read either, and value stays 0.
        if (cmd.isResultSet() && cmd.FetchNext()) value = cmd.Field("next_id").asInt64();
        cmd.Close();
    } else {
        // MySQL keeps LAST_INSERT_ID() per connection, so another connection's update cannot
        // change what is read here. The column has no alias and is therefore named by the
        // expression itself.
        cmd.setCommandText(mQueries.Get(kDB_SequenceGetLastInsertIDKey).c_str());
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) value = cmd.Field("LAST_INSERT_ID()").asInt64();
    }
    // The value is read with 64 bits so that one past the limit is seen before the cast; the cast
    // alone would turn 4294967296 into 0. The rollback takes the update back, so repeated calls do
    // not drive the stored value further up.
    if (value > kDB_LastSequenceValue) {
        con->Rollback();
        ThrowVDException(("sequence " + name + " has no id left").c_str(), "DbManager::AdvanceSequence",
                         kDB_SequenceExhausted);
    }
    // Committed while autocommit is still off; oneTransaction restores the old mode only after
    // this, when the function returns.
    if (sqlite) con->Commit();
    return static_cast<uint32_t>(value);
}

// Advances the sequence for callers that cannot take an exception. An absent sequence, an
// exhausted one and an SQL failure all give 0, so the result must be checked before it is used as
// an id.
uint32_t DbManager::UpdateSequenceId(const std::string& name) noexcept
{
    static const char* const me = "DbManager::UpdateSequenceId";
    try {
        auto con = GetConnection(me);
        SACommand cmd(con);
        try {
            return AdvanceSequence(con, cmd, name);
        } catch (const SAException& e) {
            (void)HandleSaException(me, e, con, &cmd);
            return 0;
        }
    } catch (...) {
        DB_LogCurrentException(me);
        return 0;
    }
}

const std::string* DbManager::SequenceNameOfKey(const char* nameKey, const char* functionName) noexcept
{
    try {
        // Hands out the address of the query store's own string, so nothing is copied, but the
        // pointer must not be kept across a reload of the query texts.
        return &mQueries.Get(nameKey);
    } catch (uint32_t) {  // no query for the key
        DB_LogCurrentException(functionName);
        return nullptr;
    }
}

uint32_t DbManager::GetCurSequenceIdOfKey(const char* nameKey) noexcept
{
    // The lookup of the key can itself throw, which a noexcept function must not let out, so it
    // goes through SequenceNameOfKey. The name given for the log is that of the plain form, so
    // both forms look alike there.
    const std::string* name = SequenceNameOfKey(nameKey, "DbManager::GetCurSequenceId");
    return name ? GetCurSequenceId(*name) : 0;
}

uint32_t DbManager::UpdateSequenceIdOfKey(const char* nameKey) noexcept
{
    const std::string* name = SequenceNameOfKey(nameKey, "DbManager::UpdateSequenceId");
    return name ? UpdateSequenceId(*name) : 0;
}

// The throwing counterpart of UpdateSequenceId, for making records: it returns a usable id or does
// not return at all.
uint32_t DbManager::NewRecordID(const std::string& name)
{
    static const char* const me = "DbManager::NewRecordID";
    auto con = GetConnection(me);
    SACommand cmd(con);
    uint32_t id = 0;
    try {
        id = AdvanceSequence(con, cmd, name);
    } catch (const SAException& e) {
        throw HandleSaException(me, e, con, &cmd);
    }
    // AdvanceSequence reports an absent row as 0. Letting it through would give the new record the
    // value that means "no record" elsewhere, as in SetIDParam.
    if (id == 0) ThrowVDException(("sequence " + name + " is missing").c_str(), me, kDB_UnhandledException);
    return id;
}

// ---- Stored commands ----------------------------------------------------------

int16_t DbManager::StoreCommand(SACommand* command)
{
    // The lowest free slot is taken and its index is the id. With every slot in use the command is
    // not stored, -1 comes back, and the caller still has the command on its hands. A null command
    // would leave its slot looking free.
    for (int i = 0; i < kStoredCommandSlots; ++i) {
        if (!mStoredCommands[static_cast<std::size_t>(i)]) {
            mStoredCommands[static_cast<std::size_t>(i)] = command;
            return static_cast<int16_t>(i);
        }
    }
    DB_LogErrorLine("No more space to store commands!\n");
    return -1;
}

SACommand* DbManager::GetStoredCommand(int16_t id) const
{
    // Negative ids come here in normal use: -1 is what a DBSelectionID holds before it is set and
    // what StoreCommand returns when full. They give null instead of an access outside the array.
    if (id < 0 || id >= kStoredCommandSlots) return nullptr;
    return mStoredCommands[static_cast<std::size_t>(id)];
}

SACommand* DbManager::RemoveStoredCommand(int16_t id)
{
    if (id < 0 || id >= kStoredCommandSlots) return nullptr;
    SACommand* command = mStoredCommands[static_cast<std::size_t>(id)];
    // Emptying the slot lets the next StoreCommand reuse the number, so an old id kept elsewhere
    // may later name a different command. The command is not deleted; the pointer goes to the
    // caller. Removing the same id twice gives null the second time.
    mStoredCommands[static_cast<std::size_t>(id)] = nullptr;
    return command;
}

// ---- Contact lists kept as variable-length data ------------------------------

uint32_t DbManager::GetOwningContactForVarData(uint32_t varId, SAConnection* connection)
{
    SACommand cmd(connection);
    try {
        std::ostringstream text;
        // The closing nullptr marks the end of the list of keys.
        mQueries.GetJoined(text, kDB_ClientSelectIdKey, kDB_WhereIsNotDeletedKey, kDB_WhereAddVarIDEqualsKey, nullptr);
        cmd.setCommandText(text.str().c_str());
        cmd.Param("var_id").setAsUInt32(varId);
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) return cmd.Field("id").asUInt32();
        return 0;
    } catch (const SAException& e) {
        HandleSaException("DbManager::GetOwningContactForVarData", e, connection, &cmd);
        // A failure gives the same 0 as a record without an owner, so the conversion that calls
        // this goes on as if nobody owned the record.
        return 0;
    } catch (...) {
        return 0;
    }
}

uint32_t DbManager::ConvertVarDataToListsTable(uint32_t dataType)
{
    const char* me = "DbManager::ConvertVarDataToListsTable";
    // Moves one type of contact list from the variable-length data into the lists table: it
    // collects the record ids, writes each record's list for its owner, then deletes the handled
    // records together. An exception on the way skips the deletion, so the old records remain and
    // the conversion can start over.
    try {
        auto con = GetConnection(me);
        SACommand cmd(con);
        try {
            const std::string typeText = FourCharText(dataType);
            cmd.setCommandText(mQueries.Get(kDB_VarDataSelectAllClientRecordsOfTypeKey).c_str());
            cmd.Param("datatype").setAsString() = typeText.c_str();
            DB_ExecuteSQLCommand(cmd);
            // All ids are read before any is handled, because the work below runs further
            // statements on the same connection and the command is needed again for the deletion.
            std::vector<uint32_t> toProcess, toDelete;
            while (cmd.isResultSet() && cmd.FetchNext())
                toProcess.push_back(cmd.Field("id").asUInt32());
            cmd.Close();

            const FileRecordServices& records = GetFileRecordServices();
            // Stores the ids as the list of the contact that owns the record
            // (nothing when no contact owns it).
            const auto updateOwnersList = [&](uint32_t recordId, const std::vector<uint32_t>& ids,
                                              const char* callText) {
                if (const uint32_t owner = GetOwningContactForVarData(recordId, con)) {
                    const int rc = records.DB_Lists_Update(owner, dataType, ids);
                    if (rc != 0) ThrowVDException(callText, me, static_cast<uint32_t>(rc));
                }
            };
            uint32_t result = 0;
            for (uint32_t recordId : toProcess) {
                if (dataType == dbTypeGroupMembers) {
                    void* data = nullptr;
                    uint32_t length = 0;
                    result =
                        static_cast<uint32_t>(records.DB_Var_Retrieve(recordId, dataType, &data, &length, nullptr));
                    // A record that cannot be read is not added to toDelete, so its data stays in
                    // the table.
                    if (result != 0) continue;
                    std::vector<uint32_t> members;
                    if (data) {
                        // The member list is stored as text, decimal ids separated by white space:
                        // "12 7 30" gives 12, 7 and 30. Reading stops at the first thing that is
                        // not a number. The string is built with its length, so the data needs no
                        // closing zero byte.
                        std::istringstream in(std::string(static_cast<const char*>(data), length));
                        unsigned long value = 0;
                        while (in >> value)
                            members.push_back(static_cast<uint32_t>(value));
                        // The buffer from DB_Var_Retrieve is the caller's to release, with free
                        // and not delete.
                        std::free(data);
                    }
                    if (!members.empty())
                        updateOwnersList(recordId, members,
                                         "DB_Lists_Update( ownerID, dbTypeGroupMembers, grouplist )");
                } else if (dataType == dbTypeAvailFwdUsers || dataType == dbTypeEventFilterContacts ||
                           dataType == dbTypeFwdContacts) {
                    std::vector<std::string> names;
                    const int rc = records.DB_Var_RetrieveContactList(recordId, dataType, names);
                    if (rc != 0)
                        ThrowVDException("DB_Var_RetrieveContactList( *iter, dataType, contactList )", me,
                                         static_cast<uint32_t>(rc));
                    std::vector<uint32_t> ids;
                    // These types store contact names, while the lists table holds ids, so the
                    // names are translated first. An empty list needs no lookup.
                    if (!names.empty()) {
                        const uint32_t found = GetContactStoreServices().DB_Client_FindClientIDsByName(names, ids);
                        if (found != 0)
                            ThrowVDException("DB_Client_FindClientIDsByName( contactList, idList )", me, found);
                    }
                    // When no name leads to an id, no list is written, but the record still counts
                    // as handled and is deleted below.
                    if (!ids.empty()) updateOwnersList(recordId, ids, "DB_Lists_Update( ownerID, dataType, idList )");
                } else {
                    // A type not covered above fails at its first record; without any record of
                    // that type the call succeeds and does nothing.
                    ThrowVDException("SET_MODULE_ERROR( kMODULE_DB, kDB_ParamErr )", me, kDB_ParamErr);
                }
                toDelete.push_back(recordId);
            }
            // With no ids the statement would hold an empty list, which MySQL rejects. The type is
            // bound anew because the command has a new text, and it limits the deletion to records
            // of the converted type.
            if (!toDelete.empty()) {
                std::ostringstream text;
                text << mQueries.Get(kDB_VarDataDeleteMultiplePart);
                DB_WriteIDList(text, toDelete);
                text << ") " << mQueries.Get(kDB_WhereAddDataTypeEqualToKey);
                cmd.setCommandText(text.str().c_str());
                cmd.Param("datatype").setAsString() = typeText.c_str();
                DB_ExecuteSQLCommand(cmd);
            }
            return dataType == dbTypeGroupMembers ? result : 0;
        } catch (const SAException& e) {
            return HandleSaException(me, e, con, &cmd);
        }
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// ---- MySQL information ---------------------------------------------------------

uint32_t DbManager::GetDBMSVersion(std::string& out)
{
    try {
        auto con = GetConnection("DbManager::GetDBMSVersion");
        SACommand cmd(con);
        try {
            cmd.setCommandText(mQueries.Get(kDB_GetDBMSVersion).c_str());
            DB_ExecuteSQLCommand(cmd);
            // When the query gives no row, the result is still 0 and the caller's string stays as
            // it was.
            if (cmd.isResultSet() && cmd.FetchNext()) out = cmd.Field(1).asString().str();
            return 0;
        } catch (const SAException& e) {
            return HandleSaException("DbManager::GetDBMSVersion", e, con, &cmd);
        }
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return kDB_UnhandledException;
    }
}

uint32_t DbManager::CheckDBMSVersion()
{
    try {
        std::string text;
        const uint32_t rc = GetDBMSVersion(text);
        if (rc != 0) ThrowVDException("GetDBMSVersion( dbmsVersionStr )", "DbManager::CheckDBMSVersion", rc);
        // Only MySQL has a lower bound: "4.1.22" is refused and "5.7.30" passes, since just the
        // major number counts. For the other engines it is enough that the version could be read.
        if (mSettings.dbmsType == SA_MySQL_Client && DottedVersion(text).GetMajor() < 5)
            ThrowVDException("SET_MODULE_ERROR( kMODULE_DB, kDB_InvalidMySQLVersionFound )",
                             "DbManager::CheckDBMSVersion", kDB_InvalidMySQLVersionFound);
        return 0;
    } catch (const CVDException& e) {
        return e.GetCode();
    } catch (...) {
        return kDB_UnhandledException;
    }
}

uint32_t DbManager::SetQueryCacheType(uint16_t type)
{
    try {
        auto con = GetConnection("DbManager::SetQueryCacheType");
        SACommand cmd(con);
        try {
            // The type is appended as a number, so 1 gives the query text followed by " 1;".
            cmd.setCommandText((mQueries.Get(kDB_SetQueryCacheType) + " " + std::to_string(type) + ";").c_str());
            DB_ExecuteSQLCommand(cmd);
            cmd.Close();
            return 0;
        } catch (const SAException& e) {
            return HandleSaException("DbManager::SetQueryCacheType", e, con, &cmd);
        }
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return kDB_UnhandledException;
    }
}

uint32_t DbManager::GetDBMSStatus(std::map<std::string, uint64_t>& out)
{
    try {
        auto con = GetConnection("DbManager::GetDBMSStatus");
        SACommand cmd(con);
        try {
            // The results of all six queries land in one map. A name that comes up again keeps its
            // first value, since emplace does not overwrite. If a query fails, the entries
            // collected before it stay in the map beside the returned error code.
            for (const char* key : {kDB_ShowCacheStatusKey, kDB_ShowComStatus, kDB_ShowThreads, kDB_ShowConnection,
                                    kDB_ShowOpen, kDB_ShowMax}) {
                cmd.setCommandText(mQueries.Get(key).c_str());
                DB_ExecuteSQLCommand(cmd);
                uint64_t previous = 0;
                while (cmd.isResultSet() && cmd.FetchNext()) {
                    const std::string name = cmd.Field(1).asString().str();
                    uint64_t value = previous;
                    // MySQL reports Compression as ON or OFF, so it is not converted to a number;
                    // its entry takes the value of the row before it, or 0 when it comes first.
                    // Comparing the key by address works because the loop variable was copied from
                    // that very constant.
                    if (!(key == kDB_ShowComStatus && name == "Compression"))
                        value = cmd.Field(2).asNumeric().asUInt64();
                    out.emplace(name, value);
                    previous = value;
                }
            }
            return 0;
        } catch (const SAException& e) {
            return HandleSaException("DbManager::GetDBMSStatus", e, con, &cmd);
        }
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return kDB_UnhandledException;
    }
}

DbUnderPoolLock::DbUnderPoolLock()
{
    // A counter and not a flag, so that scopes can nest: the inner one's end leaves the thread
    // still marked. It belongs to the thread, so a scope must end on the thread that began it.
    ++tUnderPoolLock;
}

DbUnderPoolLock::~DbUnderPoolLock()
{
    --tUnderPoolLock;
}

bool DbUnderPoolLock::Active()
{
    return tUnderPoolLock != 0;
}

bool DB_TakeBusyFailure()
{
    // Reads and clears in one expression. The mark is the thread's own, so no other thread can set
    // it in between.
    return std::exchange(tBusyFailure, false);
}

unsigned DB_LastBusyWaitMs()
{
    // Unlike the busy mark, this is not cleared by reading: it stays until the thread's next busy
    // failure replaces it.
    return tBusyWaitMs;
}

uint32_t DB_RequestWaitMs()
{
    // The initialiser runs once, and threads arriving together wait for it. A later change of the
    // environment has no effect.
    static const uint32_t milliseconds = [] {
#if VD_TEST_SETTINGS
        if (const char* text = std::getenv("VONDREL_TEST_REQUEST_DATABASE_WAIT"); text && *text) {
            char* end = nullptr;
            const unsigned long seconds = std::strtoul(text, &end, 10);
            // "5" gives 5000 and "30" gives 30000. "0" and "31" are out of range, and "5s" is
            // refused because the parse stops at the s. "-1" wraps to a huge number in strtoul and
            // fails the upper bound.
            if (*end == '\0' && seconds >= 1 && seconds <= kDB_RequestWaitMs / 1000)
                return static_cast<uint32_t>(seconds * 1000);
        }
#endif
        return kDB_RequestWaitMs;
    }();
    return milliseconds;
}
