// Schema creation: the database, one table with its version row, the tables
// every start needs (TABLE_VERSION, SEQUENCE) and the overall version. The
// schema work adds the other tables and the migrations through
// DbManager::SetSchemaSteps.
#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "runtime/dotted_version.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace {

// Writes a table's version row on the given connection (select, then update
// or insert); parameter 1 is the table name, 2 the current, 3 the minimum.
void WriteVersionRow(SAConnection* connection, const DbQueries& queries, const std::string& table,
                     const std::string& curVersion, const std::string& minVersion)
{
    SACommand cmd(connection);
    // The caller still commits on this connection after the row is written, so deleting the
    // command must not hand it back to the pool.
    cmd.SetReturnToConnectionPoolOnDelete(false);
    cmd.setCommandText(queries.Get(kDB_VersionSelectEntryKey).c_str());
    cmd << SAString(table);
    DB_ExecuteSQLCommand(cmd);
    const bool exists = cmd.isResultSet() && cmd.FetchNext();
    // Ends the select's result before the same command takes its next text.
    cmd.Close();
    cmd.setCommandText(queries.Get(exists ? kDB_VersionUpdateEntryKey : kDB_VersionInsertEntryKey).c_str());
    // The update and the insert take the same three values in the same order, so one binding
    // serves both. Nothing is committed here; the caller does that, which lets the row share a
    // transaction with other work.
    cmd << SAString(table) << SAString(curVersion) << SAString(minVersion);
    DB_ExecuteSQLCommand(cmd);
}

}  // namespace

// Each step may be empty; CreateTables, UpdateTables and UpdateVDDatabase test theirs before
// calling it. A step has to be set before the method that runs it, or that method passes over it
// and still returns 0.
void DbManager::SetSchemaSteps(SchemaStep createTables, SchemaStep updateTables, SchemaStep updateDatabase)
{
    mCreateTablesStep = std::move(createTables);
    mUpdateTablesStep = std::move(updateTables);
    mUpdateDatabaseStep = std::move(updateDatabase);
}

// Works on a connection of its own instead of one from GetConnection. On SQLite it only connects
// and disconnects; on a server it also creates the database when the listing lacks its name.
// Failures come back as an error code, not as an exception.
uint32_t DbManager::CreateDb()
{
    try {
        std::string connectString;
        BuildConnectString(connectString, false);
        SAConnection con;
        // SQLite then waits up to 2000 ms for a lock held by another connection before it reports
        // the database as busy.
        if (mSettings.dbmsType == SA_SQLite_Client) con.setOption("BusyTimeout") = "2000";
        con.Connect(connectString.c_str(), mSettings.user.c_str(), mSettings.password.c_str(),
                    static_cast<SAClient_t>(mSettings.dbmsType));
        if (mSettings.dbmsType != SA_SQLite_Client &&
            !CheckDBObjectExists(&con, kDB_ListDatabasesKey, mSettings.databaseName, std::string())) {
            DB_DebugLogLine(20, (mSettings.databaseName + " not found - creating new database.\n").c_str());
            // A database name is an identifier, which SQL does not accept as a bound parameter, so
            // it is joined to the command text.
            SACommand cmd(&con, (mQueries.Get(kDB_CreateDatabaseKey) + " " + mSettings.databaseName).c_str());
            DB_ExecuteSQLCommand(cmd);
            con.Commit();
        }
        con.Disconnect();
        return 0;
    } catch (const SAException& e) {
        CVDSysLogger::Write(2, "DbManager::CreateDb", GetModuleStdString(kMODULE_DB, 99).c_str(), 0x1003E);
        return HandleSaException("DbManager::CreateDb", e, nullptr, nullptr);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// Creates one table and its version row unless the table exists. The versions compared are the
// program's and those in the query store, not the one recorded in the database. Failures leave as
// exceptions, SQL errors among them as the code from HandleSaException.
void DbManager::CreateTable(const char* nameKey, const char* createKey, const char* programVersion,
                            const char* curVersionKey, const char* minVersionKey)
{
    const std::string table = mQueries.Get(nameKey);
    const std::string curText = mQueries.Get(curVersionKey);
    const std::string minText = mQueries.Get(minVersionKey);
    const DottedVersion program(programVersion);
    if (program < DottedVersion(curText)) ThrowIfError(kDB_UnsupportedCurVersion);
    if (program < DottedVersion(minText)) ThrowIfError(kDB_UnsupportedMinVersion);
    // An existing table is left as it is, and so is its version row.
    if (FindTable(table)) return;

    auto con = GetConnection("DbManager::CreateTable");
    SACommand cmd(con);
    {
        // The table and its version row are made in one transaction, so that
        // an interrupted start never leaves a table without its version.
        StDBAutoCommitSetter oneTransaction(con, false);
        try {
            cmd.setCommandText(mQueries.Get(createKey).c_str());
            DB_ExecuteSQLCommand(cmd);
            WriteVersionRow(con, mQueries, table, curText, minText);
            con->Commit();
        } catch (const SAException& e) {
            throw HandleSaException(("CreateTable-" + table).c_str(), e, con, &cmd);
        } catch (...) {
            // Reached by errors that are not SQL exceptions, such as the bare code Get throws for
            // a missing create text. The open transaction is undone before the error travels on.
            con->Rollback();
            throw;
        }
    }
    char line[512];
    // A longer text is cut to 511 characters and still ends in a null.
    std::snprintf(line, sizeof line, "Created Table: %s.%s", mSettings.databaseName.c_str(), table.c_str());
    DB_DebugLogLine(20, line);
}

// Writes and commits one version row. The key need not name a real table: CreateTables also passes
// the key of the overall version's entry.
void DbManager::UpdateVersionTable(const char* nameKey, const std::string& curVersion, const std::string& minVersion)
{
    auto con = GetConnection("DbManager::UpdateVersionTable");
    try {
        WriteVersionRow(con, mQueries, mQueries.Get(nameKey), curVersion, minVersion);
        con->Commit();
    } catch (const SAException& e) {
        throw HandleSaException("DbManager::UpdateVersionTable", e, con, nullptr);
    }
}

uint32_t DbManager::CreateTables()
{
    try {
        // The version table has to come first, because every CreateTable writes a row into it,
        // this call included.
        CreateTable(kDB_VersionTableNameKey, kDB_VersionCreateTableKey, "6.2.0.1", kDB_VersionCurVersionKey,
                    kDB_VersionMinVersionKey);
        CreateTable(kDB_SequenceTableNameKey, kDB_SequenceCreateTableKey, "6.2.0.1", kDB_SequenceCurVersionKey,
                    kDB_SequenceMinVersionKey);
        if (mCreateTablesStep) mCreateTablesStep(*this);
        // Written last, so the overall version is recorded only after every creation step has
        // succeeded. It is written on each run, even when no table was new.
        UpdateVersionTable(kDB_VersionOverallNameKey, mQueries.Get(kDB_OverallCurVersionKey),
                           mQueries.Get(kDB_OverallMinVersionKey));
        return 0;
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t DbManager::UpdateVDDatabase()
{
    try {
        if (mUpdateDatabaseStep) mUpdateDatabaseStep(*this);
        return 0;
    } catch (const SAException& e) {
        return HandleSaException("DbManager::UpdateVDDatabase", e, nullptr, nullptr);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// SQLite cannot change the collation of an existing column, so each table is renamed, created anew
// from its current create text and filled from the old one. Each table has its own transaction: if
// a later one fails, those already converted stay converted. Missing and already converted tables
// are skipped, so the method can be run again.
void DbManager::MakeKeyColumnsCaseBlind()
{
    if (mSettings.dbmsType != SA_SQLite_Client) return;  // the server's collation ignores case already
    struct KeyedTable {
        const char* nameKey;
        const char* createKey;
        const char* keyColumn;
        const char* keep;  // of rows whose keys differ only in case, the one with the highest
    };
    // For sequences the highest next_id must survive, or ids already given out would be given out
    // again: of "Files" with 10 and "files" with 25, the row with 25 stays. The other tables keep
    // the row with the highest rowid.
    static constexpr KeyedTable kTables[] = {
        {kDB_VersionTableNameKey, kDB_VersionCreateTableKey, "table_name", "rowid"},
        {kDB_SequenceTableNameKey, kDB_SequenceCreateTableKey, "sequence_name", "next_id"},
        {kDB_PrefsTableNameKey, kDB_PrefsCreateTableKey, "id", "rowid"},
    };
    auto con = GetConnection("DbManager::MakeKeyColumnsCaseBlind");
    SACommand cmd(con);
    // Collects the first column of every row and closes the result. Both helpers share one
    // command, so a list has to be complete before a statement is run for each of its entries.
    auto rows = [&](const std::string& sql, std::vector<std::string>& out) {
        out.clear();
        cmd.setCommandText(sql.c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            out.push_back(cmd.Field(1).asString().str());
        cmd.Close();
    };
    auto run = [&](const std::string& sql) {
        cmd.setCommandText(sql.c_str());
        DB_ExecuteSQLCommand(cmd);
        cmd.Close();
    };
    try {
        for (const KeyedTable& t : kTables) {
            const std::string table = mQueries.Get(t.nameKey);
            std::vector<std::string> found;
            // The sql column holds the table's own CREATE statement, which shows whether the key
            // column has been converted.
            rows("SELECT sql FROM sqlite_master WHERE type='table' AND name='" + table + "' COLLATE NOCASE", found);
            if (found.empty()) continue;
            std::string ddl = found.front();
            for (char& c : ddl)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // NOCASE anywhere in the statement counts as converted. The create texts in the query
            // files must therefore contain it, or the table would be rebuilt on every run.
            if (ddl.find("NOCASE") != std::string::npos) continue;

            const std::string old = table + "_case_old";
            StDBAutoCommitSetter oneTransaction(con, false);
            try {
                run("ALTER TABLE " + table + " RENAME TO " + old);
                std::vector<std::string> indexes;
                // Indexes follow the renamed table but keep their names, which are unique within a
                // SQLite database, so they would collide with equally named ones made by the
                // create text. Those without sql text belong to PRIMARY KEY or UNIQUE constraints
                // and cannot be dropped; they go with the old table.
                rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND tbl_name='" + old + "'",
                     indexes);
                for (const std::string& index : indexes)
                    run("DROP INDEX \"" + index + "\"");
                run(mQueries.Get(t.createKey));
                std::vector<std::string> oldColumns, newColumns;
                rows("SELECT name FROM pragma_table_info('" + old + "')", oldColumns);
                rows("SELECT name FROM pragma_table_info('" + table + "')", newColumns);
                std::string columns;
                for (const std::string& column : newColumns) {
                    // Only columns known to both tables are copied: old a,b,c and new a,c,d give
                    // "a,c". Here b is lost and d gets its default.
                    if (std::find(oldColumns.begin(), oldColumns.end(), column) == oldColumns.end()) continue;
                    columns += (columns.empty() ? "" : ",") + column;
                }
                // In SQLite a plain column beside a single MAX() comes from the row that holds the
                // maximum, so the inner select yields the rowid of the row to keep in each
                // case-blind group. Without this choice, keys differing only in case would clash
                // in the new table.
                run("INSERT INTO " + table + "(" + columns + ") SELECT " + columns + " FROM " + old +
                    " WHERE rowid IN (SELECT rowid FROM (SELECT rowid, MAX(" + t.keep + ") FROM " + old + " GROUP BY " +
                    t.keyColumn + " COLLATE NOCASE))");
                run("DROP TABLE " + old);
                con->Commit();
            } catch (...) {
                // SQLite's schema changes are transactional, so this also brings back the old
                // table name and the dropped indexes. The outer handler then turns an SQL
                // exception into a code.
                con->Rollback();
                throw;
            }
            DB_DebugLogLine(20, ("Key column of " + table + " made case-blind").c_str());
        }
    } catch (const SAException& e) {
        throw HandleSaException("DbManager::MakeKeyColumnsCaseBlind", e, con, &cmd);
    }
}

// Rewrites characters stored as two three-byte surrogates into the four-byte form of standard
// UTF-8, by way of UTF-16. U+1F600, for example, goes from ED A0 BD ED B8 80 to F0 9F 98 80.
// Rewritten text no longer differs on a second run, so repeating the method is harmless.
void DbManager::StoreStandardUtf8Text()
{
    if (mSettings.dbmsType != SA_SQLite_Client) return;
    struct TextColumn {
        const char* nameKey;
        const char* idColumn;
        const char* textColumn;
    };
    static constexpr TextColumn kColumns[] = {
        {kDB_FilesTableNameKey, "file_id", "name"},
        {kDB_PathsTableNameKey, "id", "path"},
        {kDB_LogMsgsTableNameKey, "id", "log_message"},  // log lines name files too
    };
    auto con = GetConnection("DbManager::StoreStandardUtf8Text");
    SACommand cmd(con);
    try {
        for (const TextColumn& column : kColumns) {
            const std::string table = mQueries.Get(column.nameKey);
            if (!FindTable(table)) continue;
            // Every three-byte surrogate starts with the byte ED (so do some
            // Hangul syllables, which the decoding below leaves as they are).
            const std::string id = column.idColumn, text = column.textColumn;
            // The cast makes instr search bytes; on text it would search characters.
            cmd.setCommandText(("SELECT " + id + ", " + text + " FROM " + table + " WHERE instr(CAST(" + text +
                                " AS BLOB), X'ED') > 0")
                                   .c_str());
            DB_ExecuteSQLCommand(cmd);
            struct Change {
                int64_t id;
                std::string from, to;
            };
            // The changes are gathered first because the same command later runs the updates.
            std::vector<Change> changes;
            while (cmd.isResultSet() && cmd.FetchNext()) {
                Change change{cmd.Field(1).asInt64(), cmd.Field(2).asString().str(), {}};
                std::u16string wide;
                if (!UTF8ToUTF16(change.from, wide)) continue;  // not ours to mend
                UTF16ToStandardUTF8(wide, change.to);
                if (change.to != change.from) changes.push_back(std::move(change));
            }
            cmd.Close();
            if (changes.empty()) continue;
            StDBAutoCommitSetter oneTransaction(con, false);
            // The comparison with the old text leaves a row alone if its text has changed since it
            // was read.
            cmd.setCommandText(
                ("UPDATE " + table + " SET " + text + " = :to WHERE " + id + " = :id AND " + text + " = :from")
                    .c_str());
            for (const Change& change : changes) {
                cmd.Param("to").setAsString() = SAString(change.to);
                cmd.Param("id").setAsInt64() = change.id;
                cmd.Param("from").setAsString() = SAString(change.from);
                DB_ExecuteSQLCommand(cmd);
            }
            con->Commit();
            DB_DebugLogLine(
                20, ("Text of " + std::to_string(changes.size()) + " rows of " + table + " rewritten as standard UTF-8")
                        .c_str());
        }
    } catch (const SAException& e) {
        throw HandleSaException("DbManager::StoreStandardUtf8Text", e, con, &cmd);
    }
}

// CreateSequences runs after the migration step, and also when no step is set.
uint32_t DbManager::UpdateTables()
{
    try {
        if (mUpdateTablesStep) mUpdateTablesStep(*this);
        CreateSequences();
        return 0;
    } catch (const SAException&) {
        // An SQL exception that gets this far is reported by one fixed code, without passing
        // through HandleSaException as in UpdateVDDatabase.
        return kDB_UnhandledSQLException;
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}
