// Database start on an empty application-data folder, the query files against
// the schema the program creates, versions, sequences and notifications.
#include "db_test_env.h"

#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "runtime/module_errors.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace {

using DbStartTest = dbtest::DataDirTest;

// Returns the permission bits, or 0 when stat fails, so a missing file shows up as a failed
// comparison with 0600.
unsigned Mode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(DbStartTest, FirstStartCreatesPrivateWalDatabase)
{
    ASSERT_EQ(Start(), 0u);
    // SetUp has already run DB_InitializeConfiguration, so Start needs no preparation here.
    EXPECT_EQ(gDBIsOpen.load(), 1);
    EXPECT_TRUE(gDBFilesTableWasMissing.load());
    EXPECT_EQ(dbtest::Calls().resetPolling, 1);
    EXPECT_EQ(DB_GetDatabaseFilePath(), DatabaseFile());
    EXPECT_EQ(Mode(DatabaseFile()), 0600u);
    // SQLite keeps the -wal and -shm files beside the database while a WAL connection is open and
    // normally removes them when the last one closes, so their modes have to be read before
    // DB_Shutdown.
    EXPECT_EQ(Mode(DatabaseFile() + "-wal"), 0600u);
    EXPECT_EQ(Mode(DatabaseFile() + "-shm"), 0600u);
    EXPECT_EQ(Mode(mDir + "/Databases/sqlite"), 0700u);
    EXPECT_EQ(DbManager::Instance().GetSettingsLevel(), 13);
    // Two connections are open and both are idle, so whatever start-up borrowed from the pool has
    // been given back.
    EXPECT_EQ(DbManager::Instance().Pool().AvailableCount(), 2u);
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
    EXPECT_EQ(DbManager::Instance().Pool().OpenCount(), 2);

    // The sqlite3 command-line tool must be installed: it opens the file as a separate process, so
    // these results come from what is on disk and not from the program's own state.
    EXPECT_EQ(testshell::Output("sqlite3 '" + DatabaseFile() + "' 'PRAGMA integrity_check'"), "ok\n");
    EXPECT_EQ(testshell::Output("sqlite3 '" + DatabaseFile() + "' 'PRAGMA journal_mode'"), "wal\n");
    EXPECT_EQ(testshell::Output("sqlite3 '" + DatabaseFile() +
                                "' \"SELECT cur_version FROM table_version WHERE table_name='overall'\""),
              "6.2.0.3\n");
    EXPECT_EQ(testshell::Output("sqlite3 '" + DatabaseFile() + "' 'SELECT count(*) FROM sequence'"), "11\n");

    // A second start finds everything in place.
    dbtest::ResetDatabaseLayer();
    // ResetDatabaseLayer emptied the query store, so the configuration has to be loaded again
    // before Start; for the first start SetUp did this.
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    ASSERT_EQ(Start(), 0u);
    EXPECT_EQ(DbManager::Instance().CheckOverallVersion(), 0u);
    EXPECT_EQ(DB_Shutdown(), 0u);
    EXPECT_EQ(gDBIsOpen.load(), 0);
    EXPECT_EQ(DbManager::Instance().Pool().AvailableCount(), 0u);
}

TEST_F(DbStartTest, NoEngineTypeFailsBeforeConnecting)
{
    DB_SettingsRecord settings;
    std::u16string data, queries;
    ASSERT_EQ(DB_GetDatabasePathName(data, queries), 0u);
    // Default settings name no engine. The call has to fail with 0x10003 early enough that no
    // database file is left behind, and DB_Shutdown must still return 0 after it.
    EXPECT_EQ(DB_InitializeDatabase(settings, data, queries), 0x10003u);
    EXPECT_EQ(gDBIsOpen.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));
    EXPECT_EQ(DB_Shutdown(), 0u);
}

// Every key a source file names is in the query files (MySQL-only keys
// aside), and every complete statement of the files prepares against the
// schema the program creates.
TEST_F(DbStartTest, QueryFilesCoverTheCodeAndPrepare)
{
    ASSERT_EQ(Start(), 0u);
    const std::set<std::string> mysqlOnly = {"kDB_MySQLQueriesCfgFileVersionKey",
                                             "kDB_CreateDatabaseKey",
                                             "kDB_ListDatabasesKey",
                                             "kDB_ShowIndexForTableKey",
                                             "kDB_ShowDataDirKey",
                                             "kDB_GetDBMSVersion",
                                             "kDB_SetQueryCacheType",
                                             "kDB_ShowCacheStatusKey",
                                             "kDB_ShowComStatus",
                                             "kDB_ShowThreads",
                                             "kDB_ShowConnection",
                                             "kDB_ShowOpen",
                                             "kDB_ShowMax",
                                             "kDB_SetNamesUTF8",
                                             "kDB_UnlockTables",
                                             "kDB_SequenceGetLastInsertIDKey",
                                             "kDB_SequenceWriteLock"};
    // Group 1 catches VD_QUERY_KEY(kDB_X) and group 2 the quoted literal "kDB_X". One match fills
    // just one of them, which is why the loop asks which group matched.
    const std::regex keyPattern("VD_QUERY_KEY\\((kDB_[A-Za-z0-9_]+)\\)|\"(kDB_[A-Za-z0-9_]+)\"");
    std::set<std::string> used;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(VD_SOURCE_DIR) + "/src")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The iterator refers into text without copying it, so text must be a named string that
        // outlives the loop.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), keyPattern); it != std::sregex_iterator(); ++it)
            used.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    // Guards against a scan that finds next to nothing, which would let the key check below pass
    // without testing much.
    ASSERT_GT(used.size(), 40u);
    for (const std::string& key : used) {
        if (mysqlOnly.count(key)) continue;
        EXPECT_TRUE(gQueries.Has(key.c_str())) << "missing query key " << key;
    }

    sqlite3* db = nullptr;
    // Read-only is enough, because preparing a statement such as an insert or a drop compiles it
    // against the schema without running it.
    ASSERT_EQ(sqlite3_open_v2(DatabaseFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    int prepared = 0;
    for (const auto& [key, text] : *gQueries.Store()) {
        // With the added semicolon, sqlite3_complete rejects a text whose quote is still open,
        // because the semicolon then falls inside the string.
        if (!sqlite3_complete((text + ";").c_str())) continue;
        // The first word can be compared with lower-case names because loading lowers text outside
        // quotes. A text without a blank is taken whole.
        const std::string head = text.substr(0, text.find(' '));
        static const std::set<std::string> statements = {"select", "insert", "update", "delete",
                                                         "create", "drop",   "pragma"};
        // Skips texts that the code finishes at run time. "select id from" has 14 characters and
        // its first "from" at 10, which is 14 - 4. The head test comes first: it stops an empty
        // text before back() is called, and it ensures at least the 4 characters of "drop", so
        // size() - 4 cannot wrap.
        if (!statements.count(head) || text.back() == '(' || text.find("from") == text.size() - 4) continue;
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr);
        // Copied before the finalize, since a later SQLite call may overwrite the message buffer.
        // Finalizing the null statement of a failed prepare does nothing.
        const std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        // A create statement for something the start already made has been parsed far enough to
        // pass, but it is not counted in prepared.
        if (rc != SQLITE_OK && message.find("already exists") != std::string::npos) continue;
        if (rc != SQLITE_OK && message.find("incomplete input") != std::string::npos) continue;  // a fragment
        EXPECT_EQ(rc, SQLITE_OK) << key << ": " << message;
        ++prepared;
    }
    EXPECT_GE(prepared, 50);  // the create, select and step statements of the schema
    sqlite3_close(db);
}

TEST_F(DbStartTest, VersionsSequencesAndTables)
{
    ASSERT_EQ(Start(), 0u);
    DbManager& manager = DbManager::Instance();
    // SQLite's own "sqlite_sequence" must not pass for SEQUENCE.
    {
        auto con = manager.GetConnection("test");
        // AUTOINCREMENT makes SQLite create its internal sqlite_sequence table, which is still
        // there when SEQUENCE is dropped below.
        SACommand cmd(con, "CREATE TABLE counter(id INTEGER PRIMARY KEY AUTOINCREMENT, x)");
        cmd.Execute();
        cmd.setCommandText("INSERT INTO counter(x) VALUES (1)");
        cmd.Execute();
        EXPECT_EQ(manager.GetLastInsertID(cmd), 1u);
    }
    EXPECT_TRUE(manager.FindTable("sequence"));
    EXPECT_TRUE(manager.FindTable("TABLE_VERSION"));
    // With SEQUENCE gone, FindTable must compare the whole name: a match on part of it would still
    // find sqlite_sequence, just as dLOGX must not be taken for dLOG.
    manager.DropTable(kDB_SequenceTableNameKey);
    EXPECT_FALSE(manager.FindTable("SEQUENCE"));
    EXPECT_TRUE(manager.FindTable("dLOG"));
    EXPECT_FALSE(manager.FindTable("dLOGX"));
    EXPECT_EQ(manager.CreateTables(), 0u);
    EXPECT_TRUE(manager.FindTable("SEQUENCE"));

    EXPECT_TRUE(manager.CreateSequence(kDB_FilesTableNameKey));
    // The second call finds the name in place and returns false, leaving one row.
    EXPECT_FALSE(manager.CreateSequence(kDB_FilesTableNameKey));
    EXPECT_EQ(manager.UpdateSequenceId("dFILES"), 1u);  // names ignore case
    EXPECT_EQ(manager.NewRecordID("dfiles"), 2u);
    // UpdateSequenceId and NewRecordID each advance the counter, giving 1 and then 2.
    // GetCurSequenceId reads the 2 without advancing it, and an unknown name reads as 0.
    EXPECT_EQ(manager.GetCurSequenceId("DFILES"), 2u);
    EXPECT_EQ(manager.GetCurSequenceId("no such"), 0u);

    // Starts at 99 so that an untouched output would be noticed. The expected 1 is the dFILES row:
    // CreateTables brought SEQUENCE back empty, without the 11 rows of a first start.
    uint32_t count = 99;
    EXPECT_EQ(manager.GetNumRecords(kDB_SequenceTableNameKey, count), 0u);
    EXPECT_EQ(count, 1u);

    // Overall version check.
    const struct {
        const char* stored;
        uint32_t expected;
    } cases[] = {{"6.2.0.1", 0},  {"6.2.0.3", 0},   {"6.2.5.0", 0},       {"6.2.0.0", 66},
                 {"6.1.9.9", 66}, {"5.0.0.09", 66}, {"6.3.0.0", 0x1002D}, {"7.0.0.0", 0x1002D}};
    for (const auto& c : cases) {
        manager.UpdateVersionTable(kDB_VersionOverallNameKey, c.stored, c.stored);
        EXPECT_EQ(manager.GetTableVersion(kDB_VersionOverallNameKey), c.stored);
        EXPECT_EQ(manager.CheckOverallVersion(), c.expected) << c.stored;
    }
    // A start that ended before the overall row was written is upgraded, not refused.
    {
        auto con = manager.GetConnection("test");
        SACommand cmd(con, "DELETE FROM table_version WHERE table_name='overall'");
        cmd.Execute();
    }
    EXPECT_EQ(manager.CheckOverallVersion(), 66u);
    try {
        // The same missing row that CheckOverallVersion turns into 66 makes a direct read throw.
        manager.GetTableVersion(kDB_VersionOverallNameKey);
        FAIL();
    } catch (const CVDException& e) {
        EXPECT_EQ(e.GetCode(), 0x10004u);
    }
    // The exception above must not leave a connection marked as busy.
    EXPECT_EQ(manager.Pool().BusyCount(), 0u);
}

TEST_F(DbStartTest, UpdateCountersAndNotifications)
{
    ASSERT_EQ(Start(), 0u);
    {
        auto con = DbManager::Instance().GetConnection("test");
        // The four counters get different values so that a mix-up shows. Without ELSE next_id the
        // CASE would yield NULL for the other sequences.
        SACommand cmd(con,
                      "UPDATE sequence SET next_id = CASE sequence_name WHEN 'client_update' THEN 5 "
                      "WHEN 'files_update' THEN 6 WHEN 'job_update' THEN 7 WHEN 'log_update' THEN 8 ELSE next_id END");
        cmd.Execute();
    }
    std::vector<uint32_t> ts;
    DB_Does_UI_Need_Rebuild(0, ts);
    // The result order is client, files, log, job, so the 8 of log_update comes before the 7 of
    // job_update.
    EXPECT_EQ(ts, (std::vector<uint32_t>{5, 6, 8, 7}));

    // The callback captures nothing and therefore writes to a static. Clearing it keeps a repeated
    // run in one process from seeing old entries.
    static std::vector<std::string> seen;
    seen.clear();
    const DBNotifyProc proc = [](uint32_t, uint16_t category, uint16_t kind, uint32_t id, uint64_t,
                                 const std::vector<uint32_t>*, const std::vector<uint32_t>*, uint64_t,
                                 const std::vector<uint32_t>*) {
        seen.push_back(std::to_string(category) + DB_NotifyKindName(kind) + std::to_string(id));
    };
    // Registering the same callback twice makes two entries. The first call therefore arrives
    // twice as 1ADD7; one removal takes away one entry, so the second call arrives once as
    // 2DELETE9.
    ASSERT_EQ(DB_AddNotifyProc(proc), 0u);
    ASSERT_EQ(DB_AddNotifyProc(proc), 0u);
    DB_CallNotifyProcs(0, 1, 1, 7, 0, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(DB_RemoveNotifyProc(proc), 0u);
    DB_CallNotifyProcs(0, 2, 3, 9, 0, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(DB_RemoveNotifyProc(proc), 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"1ADD7", "1ADD7", "2DELETE9"}));

    // With no UI callback nothing happens; with one, the connection moves first.
    DB_Notify_UI(1, 2, 3, 4, nullptr, 5, nullptr, 6);
    static uint32_t seenConnection = 0;
    DB_SetUINotifyCallback([](uint32_t connection, uint16_t, uint16_t, uint32_t, uint64_t, const std::vector<uint32_t>*,
                              const std::vector<uint32_t>* endTs, uint64_t,
                              const std::vector<uint32_t>*) { seenConnection = connection + (endTs ? 100 : 0); });
    DB_Notify_UI(1, 2, 3, 4, nullptr, 5, nullptr, 6);
    // The connection is the last argument of DB_Notify_UI, here 6, but the first one of the
    // callback. A non-null endTs would have added 100, so 6 also shows that the null list arrived
    // as null.
    EXPECT_EQ(seenConnection, 6u);
    DB_SetUINotifyCallback(nullptr);
}

}  // namespace
