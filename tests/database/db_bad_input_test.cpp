// Bad input to the database layer: malformed query files, rows that do not
// hold what the program wrote, and a damaged database file. Each gives a
// clear result and never a crash.
#include "db_test_env.h"

#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "runtime/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using DbBadQueryFileTest = dbtest::QueryFolderTest;

TEST_F(DbBadQueryFileTest, MalformedLinesLoadWhatTheyCan)
{
    const std::string lines =
        "kDB_QueriesCfgFileVersionKey=6.2.0.3\n"
        "kDB_Open=WHERE n='never closed\n"
        "kDB_Dup=first\n"
        "kDB_Dup=SECOND\n"
        "=no key at all\n"
        "kDB_Empty=\n"
        "kDB_Bin=\x01\x02\xff" +
        std::string(1, '\0') +
        "TAIL\n"
        "kDB_After=AFTER\n";
    Write("queries.cfg", lines);
    EXPECT_EQ(mQueries.LoadConfigFiles(mDir, std::string("queries.cfg")), 0u);
    EXPECT_EQ(mQueries.Get("kDB_Open"), "where n='never closed");
    EXPECT_EQ(mQueries.Get("kDB_Dup"), "second");   // the later line wins
    EXPECT_EQ(mQueries.Get("kDB_After"), "after");  // the open quote ended with its line
    EXPECT_EQ(mQueries.Get("kDB_Bin").size(), 8u);  // bytes kept, NUL included
    EXPECT_THROW(mQueries.Get("kDB_Empty"), uint32_t);
    EXPECT_THROW(mQueries.Get(nullptr), uint32_t);
}

TEST_F(DbBadQueryFileTest, AnOverLongLineEndsItsFileOnly)
{
    std::string text = "kDB_QueriesCfgFileVersionKey=6.2.0.3\nkDB_Before=before\nkDB_Huge=";
    text.append(ConfigFile::kMaxLineBytes + 16, 'x');
    text += "\nkDB_AfterHuge=after\n";
    Write("queries.cfg", text);
    Write("queries-local.cfg", "kDB_QueriesCfgFileVersionKey=6.2.0.3\nkDB_Local=local\n");
    EXPECT_NE(mQueries.LoadConfig(mDir, "queries.cfg", 0), 0u);
    EXPECT_EQ(mQueries.Get("kDB_Before"), "before");
    EXPECT_FALSE(mQueries.Has("kDB_Huge"));
    EXPECT_FALSE(mQueries.Has("kDB_AfterHuge"));
    // The loader of a whole folder goes on with the next file.
    EXPECT_EQ(mQueries.LoadConfigFiles(mDir, std::string("queries.cfg")), 0u);
    EXPECT_EQ(mQueries.Get("kDB_Local"), "local");
}

TEST_F(DbBadQueryFileTest, BadVersionTextsAreReportedNotFatal)
{
    const struct {
        const char* version;
        uint32_t expected;
    } cases[] = {
        {"6.2.0.3", 0},   {"6.02.0.03", 0}, {"6.2.0.4", 0x1002E}, {"abc", 0x1002E}, {"99999999.2.0.3", 0x1002E},
        {"6.2", 0x1002E}, {"-6.2.0.3", 0},  {"", 0x10032},
    };
    for (const auto& c : cases) {
        Write("queries_sqlite.cfg", std::string("kDB_SQLiteQueriesCfgFileVersionKey=") + c.version + "\nkDB_S=kept\n");
        DbQueries queries;
        EXPECT_EQ(queries.LoadConfig(mDir, "queries_sqlite.cfg", 11), c.expected) << c.version;
        EXPECT_EQ(queries.Get("kDB_S"), "kept") << c.version;
    }
}

TEST_F(DbBadQueryFileTest, OnlyPlainFilesOfTheFolderAreRead)
{
    Write("queries.cfg", "kDB_QueriesCfgFileVersionKey=6.2.0.3\nkDB_A=base\n");
    fs::create_directory(mDir + "/queries-folder.cfg");
    const std::string outside = mDir + "/elsewhere.txt";
    WriteFile(outside, "kDB_A=linked\n");
    fs::create_symlink(outside, mDir + "/queries-link.cfg");
    EXPECT_EQ(DbFindQueryFiles(mDir, "queries.cfg"), (std::vector<std::string>{"queries.cfg"}));
    EXPECT_EQ(mQueries.LoadConfigFiles(mDir, std::string("queries.cfg")), 0u);
    EXPECT_EQ(mQueries.Get("kDB_A"), "base");
    EXPECT_EQ(DbFindQueryFiles(mDir + "/missing", "queries.cfg"), std::vector<std::string>{});
}

class DbBadDataTest : public dbtest::DataDirTest {
protected:
    static void Run(const char* sql)
    {
        auto con = DbManager::Instance().GetConnection("test");
        SACommand cmd(con, sql);
        cmd.Execute();
    }
};

// A file that is no database: the start fails with a code, leaves the file
// as it was and holds no connection.
TEST_F(DbBadDataTest, ANonDatabaseFileFailsTheStartAndIsKept)
{
    fs::create_directories(mDir + "/Databases/sqlite");
    std::string garbage;
    for (int i = 0; i < 64; ++i)
        garbage += "this is not a database file, but something else. ";
    WriteFile(DatabaseFile(), garbage);
    EXPECT_NE(Start(), 0u);
    EXPECT_EQ(gDBIsOpen.load(), 0);
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
    EXPECT_EQ(ReadFile(DatabaseFile()), garbage);
}

// A database whose pages were overwritten: the start fails with a code,
// without crashing, and gives every connection back.
TEST_F(DbBadDataTest, ADamagedDatabaseNeverCrashesTheStart)
{
    ASSERT_EQ(Start(), 0u);
    dbtest::ResetDatabaseLayer();
    const std::string good = ReadFile(DatabaseFile());
    ASSERT_GT(good.size(), 4096u);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"truncated to its header page", good.substr(0, 4096)},
        {"second page overwritten", good.substr(0, 4096) + std::string(4096, '\x5a') + good.substr(8192)},
        {"header overwritten", std::string(100, '\0') + good.substr(100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(DatabaseFile() + "-wal");
        fs::remove(DatabaseFile() + "-shm");
        WriteFile(DatabaseFile(), c.bytes);
        ASSERT_EQ(DB_InitializeConfiguration(), 0u);
        EXPECT_NE(Start(), 0u);
        EXPECT_EQ(gDBIsOpen.load(), 0);
        EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
        dbtest::ResetDatabaseLayer();
    }

    // A write-ahead log that is no log is passed over: the database opens.
    WriteFile(DatabaseFile(), good);
    WriteFile(DatabaseFile() + "-wal", std::string(10000, '\x33'));
    fs::remove(DatabaseFile() + "-shm");
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    EXPECT_EQ(Start(), 0u);
    EXPECT_TRUE(DbManager::Instance().FindTable("TABLE_VERSION"));
}

// A look-up of a table or another object that cannot run (its list has no
// query) fails with that failure's code: it never answers "not there", which
// would send the start into making tables that exist.
TEST_F(DbBadDataTest, ALookUpThatFailsIsAnErrorNotAbsence)
{
    ASSERT_EQ(Start(), 0u);
    DbManager& manager = DbManager::Instance();
    ASSERT_TRUE(manager.FindTable("SEQUENCE"));
    const auto codeOf = [](const std::function<bool()>& lookUp) -> uint32_t {
        try {
            return lookUp() ? 1u : 0u;
        } catch (...) {
            return DB_CodeOfCurrentException();
        }
    };
    // The list of tables loses its query.
    const std::string folder = mDir + "/Databases";
    WriteFile(folder + "/queries_sqlite-broken.cfg", std::string("kDB_SQLiteQueriesCfgFileVersionKey=") +
                                                         gQueries.Get(kDB_SQLiteQueriesCfgFileVersionKey) +
                                                         "\nkDB_ShowTablesKey=\n");
    ASSERT_EQ(gQueries.LoadConfig(folder, "queries_sqlite-broken.cfg", 11), 0u);
    const struct {
        const char* name;
        std::function<bool()> lookUp;
    } cases[] = {
        {"table", [&] { return manager.FindTable("SEQUENCE"); }},
        {"object in the list of tables",
         [&] { return manager.CheckDBObjectExists(nullptr, kDB_ShowTablesKey, "SEQUENCE", ""); }},
        {"object in a list that has no key",
         [&] { return manager.CheckDBObjectExists(nullptr, "kDB_NoSuchListKey", "SEQUENCE", ""); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codeOf(c.lookUp), kDB_NoQueryForKey) << c.name;
    EXPECT_EQ(manager.Pool().BusyCount(), 0u);

    // A start with that file fails with the same code and touches no table.
    dbtest::ResetDatabaseLayer();
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    EXPECT_EQ(Start(), kDB_NoQueryForKey);
    EXPECT_EQ(gDBIsOpen.load(), 0);
}

// Rows written by something else than this program (NULLs, other types,
// very long texts) read as defined values.
TEST_F(DbBadDataTest, MalformedRowsReadAsDefinedValues)
{
    ASSERT_EQ(Start(), 0u);
    DbManager& manager = DbManager::Instance();
    const struct {
        const char* value;
        uint32_t overall;
    } versions[] = {
        {"x'00ff00'", 66},
        {"42", 0x1002D},
        {"1e300", 66},
        {"'6.2.0.3'", 0},
        {"'6.2.0.3 ' || hex(zeroblob(50000))", 0},
        {"'6.2.0.' || hex(zeroblob(50000))", 66},
    };
    for (const auto& v : versions) {
        const std::string sql =
            std::string("UPDATE table_version SET cur_version = ") + v.value + " WHERE table_name = 'overall'";
        Run(sql.c_str());
        EXPECT_EQ(manager.CheckOverallVersion(), v.overall) << v.value;
    }

    const struct {
        const char* value;
        uint32_t current;
        uint32_t next;
    } ids[] = {
        {"'abc'", 0, 1},
        {"1e300", 0xFFFFFFFFu, 0},  // past the last id: none is handed out
        {"-5", 0xFFFFFFFBu, 0xFFFFFFFCu},
        {"x'01'", 0, 1},
    };
    for (const auto& v : ids) {
        const std::string sql =
            std::string("UPDATE sequence SET next_id = ") + v.value + " WHERE sequence_name = 'dpaths'";
        Run(sql.c_str());
        EXPECT_EQ(manager.GetCurSequenceId("dpaths"), v.current) << v.value;
        EXPECT_EQ(manager.UpdateSequenceId("dpaths"), v.next) << v.value;
    }
    std::vector<uint32_t> ts;
    Run("UPDATE sequence SET next_id = 'x' WHERE sequence_name LIKE '%_update'");
    DB_Does_UI_Need_Rebuild(0, ts);
    EXPECT_EQ(ts, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_FALSE(manager.FindTable(std::string(5000, 'x')));
    EXPECT_EQ(manager.Pool().BusyCount(), 0u);
}

// A message that is no UTF-8 is cut at the limit, not dropped.
TEST_F(DbBadDataTest, ALoggedMessageThatIsNoUtf8KeepsItsBytes)
{
    auto& logged = dbtest::Calls().loggedMessages;
    logged.clear();
    gDBIsOpen = 1;
    logger(std::string(2000, '\x80').c_str(), 0, 0, 2, 3, 0, 0, 0, 1);
    logger((std::string(1020, 'x') + "\xf0\x9f\x98\x80").c_str(), 0, 0, 2, 3, 0, 0, 0, 1);
    gDBIsOpen = 0;
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], std::string(1023, '\x80'));
    EXPECT_EQ(logged[1], std::string(1020, 'x'));  // the four-byte character stays whole or goes
}

}  // namespace
