// Schema creation and upgrade: a new database, fixture databases at older
// table versions built from the layouts, the overall upgrade and failures.
#include "db_test_env.h"
#include "schema_test_util.h"

#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "database/schema_tables.h"
#include "runtime/file_record_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using schematest::CreateWithout;
using schematest::LayoutOf;
using schematest::RawDb;

// Calling the function here builds the map on first use, so this doesn't depend on the order in
// which source files are initialized.
const std::map<std::string, std::string>& kCurrentVersions = schematest::CurrentVersions();

// SetUp() leaves a configured folder without a database. A test then either calls Start() for a
// new one or first writes an old database to DbFile(), and checks the outcome through RawDb, apart
// from the program's own connections. Start() and Restart() return the code of DB_Initialize, 0
// for success.
class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override
    {
        dbtest::ResetDatabaseLayer();
        dbtest::RemoveDir(mDir);
    }
    // Usable again inside a test that needs several databases; the former folder is then removed
    // first. It stops short of starting, so the caller can still prepare the file.
    void Fresh()
    {
        if (!mDir.empty()) TearDown();
        mDir = dbtest::MakeDataDir();
        ASSERT_FALSE(mDir.empty());
        ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    }
    uint32_t Start() { return DB_Initialize(0, nullptr, nullptr); }
    // Acts like a new run of the program on the same folder: the layer is reset and the
    // configuration loaded again, so edited query files take effect too.
    uint32_t Restart()
    {
        dbtest::ResetDatabaseLayer();
        EXPECT_EQ(DB_InitializeConfiguration(), 0u);
        return Start();
    }
    // Tests that rewrite tables stop the program first, so the change isn't made under its open
    // connections.
    void Stop() { dbtest::ResetDatabaseLayer(); }
    std::string DbFile() const { return mDir + "/Databases/sqlite/VdDatabase"; }
    // The folder an old database lies in before the program first runs.
    void MakeDatabaseFolder() const
    {
        std::filesystem::create_directories(mDir + "/Databases/sqlite");
        // permissions() replaces the whole mode by default, so both folders end up open to the
        // owner alone, whatever the umask gave them.
        std::filesystem::permissions(mDir + "/Databases", std::filesystem::perms::owner_all);
        std::filesystem::permissions(mDir + "/Databases/sqlite", std::filesystem::perms::owner_all);
    }

    // The tables exactly as the query files create them, in a memory database.
    static std::map<std::string, std::map<std::string, std::string>> ReferenceColumns()
    {
        // Running the program's own create statements on an empty database gives a reference that
        // follows the query files by itself. Only the columns are of interest, so no rows or
        // versions are written.
        RawDb memory(":memory:");
        std::map<std::string, std::map<std::string, std::string>> columns;
        using namespace schema_families;
        for (const TableFamily* family : {&kVersion,
                                          &kSequence,
                                          &kClient,
                                          &kFiles,
                                          &kLog,
                                          &kLogMsgs,
                                          &kPaths,
                                          &kJob,
                                          &kVarData,
                                          &kPrefs,
                                          &kLists,
                                          &kStats,
                                          &kPassKeys,
                                          &kAdmin,
                                          &kBusinessGroups,
                                          &kPrivileges,
                                          &kAuthentication,
                                          &kGroupMembership,
                                          &kTransfers,
                                          &kSessions})
            EXPECT_TRUE(memory.Exec(gQueries.Get(family->createKey))) << family->createKey << memory.Error();
        // The carriers table has no entry among the families above and is created by its own key;
        // with the 20 families it makes the 21 tables expected below.
        EXPECT_TRUE(memory.Exec(gQueries.Get(kDB_PrefsCreateCellPhoneCarriersTableKey)));
        for (const std::string& table : memory.Tables())
            columns[table] = memory.Columns(table);
        return columns;
    }
    // Every table of the database has the reference's columns (an added
    // column comes last, so the order is not compared).
    void ExpectCurrentSchema(RawDb& db)
    {
        const auto reference = ReferenceColumns();
        // Guards against a reference that came out empty or short, which would make the
        // comparisons below meaningless. A failed ASSERT leaves this helper only, not the test
        // that called it.
        ASSERT_EQ(reference.size(), 21u);
        std::vector<std::string> expectedTables;
        for (const auto& entry : reference)
            expectedTables.push_back(entry.first);
        auto tables = db.Tables();
        // An old database may spell its names in another case. They are folded to lower case and
        // sorted again, so their order is that of the map's keys.
        for (std::string& name : tables)
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::sort(tables.begin(), tables.end());
        EXPECT_EQ(tables, expectedTables);
        // Structured as whole maps, so a missing column, an extra one and a changed default all
        // show up as a difference.
        for (const auto& [table, columns] : reference)
            EXPECT_EQ(db.Columns(table), columns) << table;
    }

    std::string mDir;
};

TEST_F(SchemaTest, NewDatabaseHasEveryTableInItsLayoutAndVersion)
{
    ASSERT_EQ(Start(), 0u);
    {
        // The scope closes this connection before the second start.
        RawDb db(DbFile());
        EXPECT_EQ(db.Versions(), kCurrentVersions);
        ExpectCurrentSchema(db);
        // Column names and their order as the layouts give them.
        for (const auto& layout : schematest::Layouts()) {
            std::vector<std::string> names;
            for (const std::string& column : layout.columns)
                names.push_back(column.substr(0, column.find(' ')));
            // The order can be checked here because the tables are newly created; after an upgrade
            // the added columns would stand at the end.
            EXPECT_EQ(db.ColumnNames(layout.table), names) << layout.table;
        }
        EXPECT_EQ(db.Rows("SELECT name, sms_email FROM cellphone_carriers"),
                  (std::vector<std::vector<std::string>>{{"Cingular", "cingularme.com"}}));
        EXPECT_EQ(db.Value("SELECT count(*) FROM sequence"), "11");
        // WAL mode is stored in the file itself, so a separate connection reports what the program
        // chose.
        EXPECT_EQ(db.Value("PRAGMA journal_mode"), "wal");
        // Rows for the second start.
        ASSERT_TRUE(
            db.Exec("INSERT INTO dclient(id, name) VALUES (1, 'a'); INSERT INTO dpaths VALUES (1, '/x');"
                    "UPDATE sequence SET next_id=4 WHERE sequence_name='dpaths'"));
    }
    // A later start deletes the contact rows, keeps every other row and
    // writes no version but the overall one.
    ASSERT_EQ(Restart(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    EXPECT_EQ(db.Value("SELECT count(*) FROM dclient"), "0");
    EXPECT_EQ(db.Value("SELECT path FROM dpaths WHERE id=1"), "/x");
    // The counter must survive: starting again from 0 would hand out id 1, which the path inserted
    // above already has.
    EXPECT_EQ(db.Value("SELECT next_id FROM sequence WHERE sequence_name='dpaths'"), "4");
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
}

// A database left by older programs, each table at a version of its own,
// built from the layouts of those versions.
TEST_F(SchemaTest, OldTablesUpgradeToTheCurrentSchema)
{
    // The program hasn't run yet, so its folders are made by hand for the old file to lie in.
    MakeDatabaseFolder();
    {
        RawDb db(DbFile());
        // Nothing is removed here: the version table already has its present layout, and the old
        // versions of the other tables are recorded in it.
        const std::string versionTable = CreateWithout(LayoutOf("table_version"), {});
        ASSERT_TRUE(db.Exec(versionTable)) << db.Error();
        // There is no entry for transfers or sessions, and neither table is created below, so the
        // start has to add both as well as upgrade the rest.
        const std::vector<std::pair<std::string, std::string>> versions = {
            {"table_version", "6.1.0.1"}, {"sequence", "5.0.0.02"},      {"dclient", "5.0.0.09"},
            {"dfiles", "5.0.0.14"},       {"dlog", "5.0.0.12"},          {"dlogmsgs", "5.0.0.01"},
            {"dpaths", "5.0.0.01"},       {"djob", "5.0.0.01"},          {"dvardata", "5.0.0.02"},
            {"preferences", "5.0.0.01"},  {"lists", "5.0.2.01"},         {"statistics", "6.0.0.04"},
            {"passkeys", "6.2.0.1"},      {"administrators", "6.1.0.1"}, {"businessgroups", "6.1.0.1"},
            {"dprivileges", "6.1.0.1"},   {"authentication", "6.1.0.1"}, {"groupmembership", "6.1.0.1"},
            {"overall", "6.1.0.1"}};
        // The current and the minimum version are both set to the old value, so the final check
        // also proves that the minimum was brought up to date.
        for (const auto& [table, version] : versions)
            ASSERT_TRUE(
                db.Exec("INSERT INTO table_version VALUES ('" + table + "','" + version + "','" + version + "')"));

        // SEQUENCE before the paths and transfer sequences.
        ASSERT_TRUE(
            db.Exec("CREATE TABLE sequence(sequence_name char(64) not null, next_id integer unsigned not null "
                    "default 0, PRIMARY KEY(sequence_name));"
                    "INSERT INTO sequence VALUES ('dlog', 0), ('dfiles', 5)"));
        // dclient at 5.0.0.09: before the polling, stream, creation date,
        // directory, auto-created, key and salt columns.
        ASSERT_TRUE(db.Exec(
            CreateWithout(LayoutOf("dclient"),
                          {"outgoing_calls_disabled", "mailbox_polling_disabled", "stream_number", "creation_date",
                           "ldap_domain_account_name", "ldap_object_guid", "ldap_contact_info_expire_date",
                           "remote_authentication_method", "auto_created", "ssh_public_key", "login_salt"})))
            << db.Error();
        // With a contact in the table, the count of 0 after the start shows that rows were deleted
        // and not that there were none.
        ASSERT_TRUE(db.Exec("INSERT INTO dclient(id, name) VALUES (3, 'old contact')"));
        // dFILES at 5.0.0.14: before the remote output, transfer id and
        // picked file columns.
        ASSERT_TRUE(
            db.Exec(CreateWithout(LayoutOf("dfiles"), {"remote_output_config", "transfer_id", "picked_file"})));
        // This row is traced through the upgrade: its values must be unchanged afterwards and the
        // added columns filled with their defaults.
        ASSERT_TRUE(db.Exec("INSERT INTO dfiles(file_id, name, file_size) VALUES (5, 'report.pdf', 1234)"));
        // dLOG at 5.0.0.12: ids not yet handed out by the engine.
        ASSERT_TRUE(
            db.Exec("CREATE TABLE dlog(id integer unsigned not null primary key, time_stamp timestamp not null,"
                    "error_code integer unsigned, severity integer unsigned not null, entry_type integer "
                    "unsigned not null, log_time datetime not null, client_id integer unsigned not null default "
                    "0, meta_data_id integer unsigned not null default 0, file_id integer unsigned not null "
                    "default 0);"
                    "INSERT INTO dlog(id, time_stamp, severity, entry_type, log_time) VALUES "
                    "(1, '2020-01-01 10:00:00', 1, 2, '2020-01-01 10:00:00'),"
                    "(2, '2020-01-01 10:00:01', 1, 2, '2020-01-01 10:00:01')"));
        // These tables already have their final columns; their versions are what is old.
        for (const char* table : {"dlogmsgs", "dpaths", "djob", "lists", "statistics", "administrators",
                                  "businessgroups", "dprivileges", "authentication", "groupmembership"})
            ASSERT_TRUE(db.Exec(CreateWithout(LayoutOf(table), {}))) << table;
        ASSERT_TRUE(db.Exec("INSERT INTO dpaths VALUES (1, '/home/u/')"));
        // dVARDATA at 5.0.0.02: no back reference yet.
        ASSERT_TRUE(db.Exec(CreateWithout(LayoutOf("dvardata"), {"back_ref"})));
        // The data begins with a zero byte, so a blob cut short at a NUL would be noticed when it
        // is read back as hex.
        ASSERT_TRUE(db.Exec("INSERT INTO dvardata(id, datatype, data) VALUES (9, 'meta', x'00ff')"));
        // PREFERENCES at 5.0.0.01 with the counters' old names.
        ASSERT_TRUE(
            db.Exec("CREATE TABLE preferences(id char(64) not null, numeric_data bigint, var_data blob);"
                    "CREATE UNIQUE INDEX id_index ON preferences(id);"
                    "INSERT INTO preferences VALUES ('Stats.Transmit.BytesReceived', 5, NULL),"
                    "('Stats.Transmit.BytesSent', 6, NULL), ('Other', 7, x'01')"));
        ASSERT_TRUE(db.Exec(CreateWithout(LayoutOf("cellphone_carriers"), {}) +
                            ";INSERT INTO cellphone_carriers VALUES ('Cingular','cingularme.com'),"
                            "('AT&T','mobile.att.example')"));
        // Two of the types count bytes and are to be renamed to KBytes. The third must keep its
        // name, and the differing numbers 10, 20 and 30 give the rows a fixed order when read
        // back.
        ASSERT_TRUE(db.Exec(
            "INSERT INTO statistics(client_id, time_stamp, type, data) VALUES "
            "(1, '2020-01-01', 'FileXfer_Bytes_Sent', 10), (1, '2020-01-01', 'FileXfer_Bytes_Received_SSL', 20),"
            "(1, '2020-01-01', 'Other', 30)"));
        // passkeys at 6.2.0.1: pass keys not yet unique.
        ASSERT_TRUE(
            db.Exec("CREATE TABLE passkeys(id integer not null primary key autoincrement, client_id integer "
                    "unsigned not null, type char(24) not null, passkey char(99) not null, expiration datetime "
                    "not null);"
                    "INSERT INTO passkeys(id, client_id, type, passkey, expiration) VALUES "
                    "(1, 1, 'TTL', 'k', '2030-01-01'), (2, 2, 'TTL', 'k', '2030-01-01'),"
                    "(3, 3, 'ONCE', 'j', '2030-01-01')"));
    }

    ASSERT_EQ(Start(), 0u);
    // This connection stays open across the later Restart(). It holds no lock between queries,
    // since Rows() finalizes its statement before returning.
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    ExpectCurrentSchema(db);

    EXPECT_EQ(db.Value("SELECT count(*) FROM dclient"), "0");
    EXPECT_EQ(db.Indexes("dclient"),
              (std::set<std::string>{"dclient_auth_stream", "dclient_custom_mailbox", "dclient_mysqlidx01",
                                     "dclient_mysqlidx02", "dclient_mysqlidx03", "dclient_mysqlidx04",
                                     "dclient_mysqlidx05", "dclient_mysqlidx06"}));
    // The three added columns show their defaults: transfer_id has 0, the other two have none and
    // read as null.
    EXPECT_EQ(db.Rows("SELECT file_id, name, file_size, remote_output_config, transfer_id, picked_file FROM dfiles"),
              (std::vector<std::vector<std::string>>{{"5", "report.pdf", "1234", "NULL", "0", "NULL"}}));
    // dLOG rebuilt with AUTOINCREMENT, its rows kept, its sequence repaired.
    EXPECT_EQ(db.Value("SELECT group_concat(id) FROM (SELECT id FROM dlog ORDER BY id)"), "1,2");
    // The statement stored in sqlite_master is the one that created the table, so the word found
    // there proves a rebuild; ALTER TABLE can't add AUTOINCREMENT.
    EXPECT_NE(db.Value("SELECT sql FROM sqlite_master WHERE name='dlog'").find("autoincrement"), std::string::npos);
    // The counter began at 0 although the table had rows 1 and 2; it now stands at the highest id
    // in use.
    EXPECT_EQ(db.Value("SELECT next_id FROM sequence WHERE sequence_name='dlog'"), "2");
    EXPECT_EQ(db.Indexes("dlog"), (std::set<std::string>{"dlog_mysqlidx01", "dlog_mysqlidx02", "ts_type_sev"}));
    EXPECT_EQ(db.Rows("SELECT id, back_ref, hex(data) FROM dvardata"),
              (std::vector<std::vector<std::string>>{{"9", "0", "00FF"}}));
    EXPECT_EQ(db.Rows("SELECT id, numeric_data FROM preferences ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"Other", "7"}, {"Stats.Transmit.KBytesReceived", "5"}, {"Stats.Transmit.KBytesSent", "6"}}));
    // The row was inserted with another address, so the upgrade corrects this one and doesn't
    // merely insert what is missing.
    EXPECT_EQ(db.Value("SELECT sms_email FROM cellphone_carriers WHERE name='AT&T'"), "txt.att.net");
    // The paths and transfer sequences were added once each.
    EXPECT_EQ(db.Value("SELECT count(*) FROM sequence WHERE sequence_name='dpaths' COLLATE NOCASE"), "1");
    EXPECT_EQ(db.Value("SELECT count(*) FROM sequence WHERE sequence_name='xfer_id'"), "1");
    // An existing counter isn't touched when the missing sequences are added.
    EXPECT_EQ(db.Value("SELECT next_id FROM sequence WHERE sequence_name='dfiles'"), "5");
    // The names change but the numbers don't: 10 is still 10 under the KBytes name.
    EXPECT_EQ(db.Rows("SELECT type, data FROM statistics ORDER BY data"),
              (std::vector<std::vector<std::string>>{
                  {"FileXfer_KBytes_Sent", "10"}, {"FileXfer_KBytes_Received_SSL", "20"}, {"Other", "30"}}));
    EXPECT_EQ(db.Indexes("statistics"), (std::set<std::string>{"type_idx"}));
    // The column list is checked as text because the index could exist under the same name with
    // other columns.
    EXPECT_NE(db.Value("SELECT sql FROM sqlite_master WHERE name='type_idx'").find("client_id,data"),
              std::string::npos);
    // Of the two rows with pass key 'k' the older one stays.
    EXPECT_EQ(db.Value("SELECT group_concat(id) FROM (SELECT id FROM passkeys ORDER BY id)"), "1,3");
    // Pass key 'j' belongs to row 3, so this insert must break the new UNIQUE rule and fail.
    EXPECT_FALSE(db.Exec("INSERT INTO passkeys(client_id, type, passkey, expiration) VALUES (4, 'TTL', 'j', '2030')"));
    EXPECT_EQ(db.Value("SELECT path FROM dpaths"), "/home/u/");
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);

    // The next start finds everything current.
    ASSERT_EQ(Restart(), 0u);
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    // Still the two original rows: the rebuild of the log table neither ran again nor doubled
    // them.
    EXPECT_EQ(db.Value("SELECT count(*) FROM dlog"), "2");
}

// A file table of the current version written before its records noted
// what their files were when picked: the column is added at the next start,
// and the records it held note none.
TEST_F(SchemaTest, AFilesTableWithoutThePickedFileColumnGetsItAndItsRecordsNoteNone)
{
    ASSERT_EQ(Start(), 0u);
    Stop();
    {
        RawDb db(DbFile());
        // The version row is left at the current value, so the missing column can't be noticed by
        // comparing versions; the start has to look at the table itself.
        ASSERT_TRUE(db.Exec("ALTER TABLE dfiles DROP COLUMN picked_file;"
                            "INSERT INTO dfiles(file_id, name, file_size) VALUES (7, 'older.bin', 12)"))
            << db.Error();
        // Confirms the setup: the dropped column was the last one, so transfer_id is now at the
        // end.
        ASSERT_EQ(db.ColumnNames("dfiles").back(), "transfer_id");
    }
    ASSERT_EQ(Restart(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    ExpectCurrentSchema(db);
    EXPECT_EQ(db.Rows("SELECT file_id, name, picked_file FROM dfiles"),
              (std::vector<std::vector<std::string>>{{"7", "older.bin", "NULL"}}));
    // A second start finds the column present. Adding it again would fail, since SQLite allows no
    // two columns of one name.
    ASSERT_EQ(Restart(), 0u);
    EXPECT_EQ(db.ColumnNames("dfiles").back(), "picked_file") << "added once";
}

// Tables old enough to be dropped and created anew: the new table already
// has the program's layout, so the layout steps after it do not run, while
// the sequence rows still go into a recreated SEQUENCE. One start suffices.
TEST_F(SchemaTest, RecreatedTablesAreCurrentInOneStart)
{
    ASSERT_EQ(Start(), 0u);
    Stop();
    {
        RawDb db(DbFile());
        ASSERT_TRUE(db.Exec(
            "DROP TABLE dvardata; DROP TABLE dfiles; DROP TABLE sequence; DROP TABLE djob; DROP TABLE dclient;"
            "CREATE TABLE dvardata(id integer unsigned not null, datatype integer not null, data blob);"
            "INSERT INTO dvardata VALUES (1, 1, x'00');"
            "CREATE TABLE dfiles(file_id integer unsigned, name varchar(255), hash integer);"
            "CREATE TABLE sequence(sequence_name char(64) not null, next_id integer unsigned not null, quantity "
            "integer, PRIMARY KEY(sequence_name));"
            "CREATE TABLE djob(id integer, time_stamp timestamp);"
            "CREATE TABLE dclient(id integer, name char(99));"
            "UPDATE table_version SET cur_version='5.0.0.01' WHERE table_name='dvardata';"
            "UPDATE table_version SET cur_version='5.0.0.13' WHERE table_name='dfiles';"
            "UPDATE table_version SET cur_version='5.0.0.00' WHERE table_name IN ('sequence', 'djob');"
            "UPDATE table_version SET cur_version='5.0.0.08' WHERE table_name='dclient';"))
            << db.Error();
    }
    ASSERT_EQ(Restart(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    ExpectCurrentSchema(db);
    // The row inserted above went with the dropped table; at this age no data is carried over.
    EXPECT_EQ(db.Value("SELECT count(*) FROM dvardata"), "0");
    EXPECT_EQ(db.Value("SELECT count(*) FROM sequence WHERE sequence_name IN ('dpaths', 'xfer_id')"), "2");
    // One more than the 11 rows of a new database, so the two counts are not interchangeable.
    EXPECT_EQ(db.Value("SELECT count(*) FROM sequence"), "12");
    // Only the index of the send list, which every start makes sure of.
    EXPECT_EQ(db.Indexes("dfiles"), (std::set<std::string>{"dfiles_client_status_priority"}));
}

TEST_F(SchemaTest, KeysOfAnOlderLayoutMatchWithoutRegardToCase)
{
    ASSERT_EQ(Start(), 0u);
    Stop();
    {
        // The three keyed tables as an older layout made them: keys that
        // compare with regard to case, and names written in another case.
        RawDb db(DbFile());
        // Two sequence rows, 'dPATHS' with 7 and 'DPATHS' with 3, can exist side by side only
        // while the key respects case. The version names are turned to upper case for the same
        // reason. id_index has to be dropped before preferences is rebuilt: index names are unique
        // in a database, and renaming a table keeps its indexes.
        ASSERT_TRUE(db.Exec(
            "ALTER TABLE sequence RENAME TO s0;"
            "CREATE TABLE sequence(sequence_name char(64) not null, next_id integer unsigned not null default 0,"
            " PRIMARY KEY(sequence_name));"
            "INSERT INTO sequence SELECT * FROM s0; DROP TABLE s0;"
            "UPDATE sequence SET sequence_name='dPATHS', next_id=7 WHERE sequence_name='dpaths';"
            "INSERT INTO sequence VALUES ('DPATHS', 3);"
            "ALTER TABLE table_version RENAME TO v0;"
            "CREATE TABLE table_version(table_name char(64) not null, cur_version char(12) not null,"
            " min_version char(12) not null, PRIMARY KEY(table_name));"
            "INSERT INTO table_version SELECT upper(table_name), cur_version, min_version FROM v0; DROP TABLE v0;"
            "DROP INDEX id_index; ALTER TABLE preferences RENAME TO p0;"
            "CREATE TABLE preferences(id char(64) not null, numeric_data bigint unsigned, var_data longblob);"
            "CREATE UNIQUE INDEX id_index ON preferences(id);"
            "INSERT INTO preferences SELECT * FROM p0; DROP TABLE p0;"
            "INSERT INTO preferences(id, numeric_data) VALUES ('Old.Setting', 5);"))
            << db.Error();
    }
    ASSERT_EQ(Restart(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Value("SELECT count(*) FROM sequence WHERE sequence_name='dpaths'"), "1");
    // Of the two rows merged into one, the counter 7 remains and not 3. Falling back to the lower
    // number would hand out ids a second time.
    EXPECT_EQ(db.Value("SELECT next_id FROM sequence WHERE sequence_name='dpaths'"), "7");
    // The row was stored as 'Old.Setting' and the query names no collation, so it matches only if
    // the column itself now ignores case.
    EXPECT_EQ(db.Value("SELECT numeric_data FROM preferences WHERE id='old.setting'"), "5");
    EXPECT_EQ(db.Value("SELECT count(*) FROM table_version WHERE table_name='dfiles'"), "1");
    // Looks at the stored table definition, folded to upper case because the statement may spell
    // the word either way.
    for (const char* table : {"sequence", "table_version", "preferences"})
        EXPECT_NE(
            db.Value(std::string("SELECT upper(sql) FROM sqlite_master WHERE name='") + table + "'").find("NOCASE"),
            std::string::npos)
            << table;
    // Rebuilding the table takes its index with it, so the index must have been created again.
    EXPECT_EQ(db.Indexes("preferences").count("id_index"), 1u);
}

// The overall upgrade, one fresh database per stored overall version.
TEST_F(SchemaTest, OverallUpgradeByStoredVersion)
{
    // Describes the database between the overall upgrade and the steps that follow it: which
    // tables must be there, which must not, and what the overall row then says.
    struct Case {
        const char* stored;  // nullptr: no overall row
        std::set<std::string> present;
        std::set<std::string> absent;
        std::string overallAfter;  // "" : no row
    };
    // These four are dropped before the upgrade, so any of them found afterwards was created by
    // it.
    const std::set<std::string> added = {"administrators", "lists", "statistics", "passkeys"};
    const Case cases[] = {
        {"5.0.0.08", {"administrators", "passkeys", "dfiles"}, {"lists", "statistics"}, "6.2.0.3"},
        {"5.0.1.1", {"administrators", "dfiles"}, {"lists", "statistics", "passkeys"}, "6.2.0.3"},
        {"5.0.0.05", {"administrators", "lists", "statistics", "passkeys", "dfiles"}, {}, "6.2.0.3"},
        {"6.3.0.0", {"dfiles"}, {"administrators", "lists", "statistics", "passkeys"}, "6.2.0.3"},
        // Below 5.0.0.03, or no usable overall version: the main tables go,
        // with every table that holds their ids; TABLE_VERSION stays.
        {"5.0.0.02",
         {"table_version", "cellphone_carriers"},
         {"dfiles", "dpaths", "sequence", "dclient", "passkeys", "transfers", "sessions", "authentication",
          "groupmembership", "administrators", "lists", "statistics"},
         "5.0.0.02"},
        {"", {"table_version"}, {"dfiles", "dpaths", "sequence", "passkeys", "transfers"}, ""},
        {nullptr, {"table_version"}, {"dfiles", "dpaths", "sequence", "passkeys", "transfers"}, ""},
    };
    for (const Case& c : cases) {
        // A new folder per case, since some of them drop the main tables and would change the
        // start of the next.
        Fresh();
        ASSERT_EQ(Start(), 0u);
        {
            RawDb db(DbFile());
            for (const std::string& table : added)
                ASSERT_TRUE(db.Exec("DROP TABLE " + table));
            if (c.stored)
                ASSERT_TRUE(db.Exec(std::string("UPDATE table_version SET cur_version='") + c.stored +
                                    "' WHERE table_name='overall'"));
            else
                ASSERT_TRUE(db.Exec("DELETE FROM table_version WHERE table_name='overall'"));
        }
        EXPECT_NE(DbManager::Instance().CheckOverallVersion(), 0u);
        // Called directly and not through Restart(), because a full start would go on to create
        // the missing tables and hide what this step did alone.
        EXPECT_EQ(DbManager::Instance().UpdateVDDatabase(), 0u) << (c.stored ? c.stored : "none");
        RawDb db(DbFile());
        const auto tables = db.Tables();
        const std::set<std::string> have(tables.begin(), tables.end());
        for (const std::string& table : c.present)
            EXPECT_TRUE(have.count(table)) << c.stored << " " << table;
        for (const std::string& table : c.absent)
            EXPECT_FALSE(have.count(table)) << c.stored << " " << table;
        EXPECT_EQ(db.Value("SELECT cur_version FROM table_version WHERE table_name='overall'"), c.overallAfter);
        // The same start goes on and rebuilds whatever is missing.
        EXPECT_EQ(DbManager::Instance().CreateTables(), 0u);
        EXPECT_EQ(DbManager::Instance().UpdateTables(), 0u);
        EXPECT_EQ(db.Versions(), kCurrentVersions) << (c.stored ? c.stored : "none");
    }
}

// After the main tables are dropped, no row is left that names an id the
// restarted sequences hand out again.
TEST_F(SchemaTest, DroppingTheMainTablesLeavesNoOldIds)
{
    ASSERT_EQ(Start(), 0u);
    Stop();
    {
        RawDb db(DbFile());
        ASSERT_TRUE(
            db.Exec("INSERT INTO dpaths VALUES (1, '/old/');"
                    "INSERT INTO passkeys(client_id, type, passkey, expiration) VALUES (1, 'TTL', 'k', '2030-01-01');"
                    "INSERT INTO transfers VALUES (x'00', 1, 2, '2020-01-01', 's', 'm');"
                    "INSERT INTO authentication VALUES (1, 'CLIENT', 'u', NULL);"
                    "INSERT INTO groupmembership VALUES (1, 'CONTACT', 7);"
                    "UPDATE sequence SET next_id=40 WHERE sequence_name IN ('dpaths', 'dclient');"
                    "UPDATE table_version SET cur_version='5.0.0.02' WHERE table_name='overall';"))
            << db.Error();
    }
    ASSERT_EQ(Restart(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    for (const char* table : {"dpaths", "passkeys", "transfers", "authentication", "groupmembership"})
        EXPECT_EQ(db.Value(std::string("SELECT count(*) FROM ") + table), "0") << table;
    // The row was made anew with 0; had the old table been kept, it would still say 40.
    EXPECT_EQ(db.Value("SELECT next_id FROM sequence WHERE sequence_name='dpaths'"), "0");
}

TEST_F(SchemaTest, AFailedMigrationEndsTheRunAndTheNextStartRecovers)
{
    ASSERT_EQ(Start(), 0u);
    DbManager& manager = DbManager::Instance();
    {
        // statistics recorded before its client column, though it has one:
        // the guarded block fails, drops the table and reports 0x10025.
        RawDb db(DbFile());
        ASSERT_TRUE(
            db.Exec("INSERT INTO statistics(client_id, time_stamp, type) VALUES (1, '2020', 'x');"
                    "UPDATE table_version SET cur_version='6.0.0.00' WHERE table_name='statistics';"
                    "UPDATE table_version SET cur_version='6.2.0.0' WHERE table_name='preferences'"));
    }
    // Called on the running program, so the code of the failed step is seen directly and the state
    // it leaves can be looked at before another start repairs it.
    EXPECT_EQ(manager.UpdateTables(), 0x10025u);
    {
        RawDb db(DbFile());
        EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_master WHERE name='statistics'"), "0");
        // PREFERENCES comes after statistics: it did not run.
        EXPECT_EQ(db.Value("SELECT cur_version FROM table_version WHERE table_name='preferences'"), "6.2.0.0");
        // A table without a version row stops the run with 0x10004.
        ASSERT_TRUE(
            db.Exec("DELETE FROM table_version WHERE table_name='djob';"
                    "UPDATE table_version SET cur_version='6.1.0.1' WHERE table_name='dpaths'"));
    }
    // The code differs from the one above although statistics is still missing, so the absent
    // version row of djob is what stopped this run.
    EXPECT_EQ(manager.UpdateTables(), 0x10004u);
    EXPECT_EQ(manager.Pool().BusyCount(), 0u);
    {
        RawDb db(DbFile());
        // dpaths was set back as a second marker and kept its old version, so it was not upgraded
        // in the stopped run.
        EXPECT_EQ(db.Value("SELECT cur_version FROM table_version WHERE table_name='dpaths'"), "6.1.0.1");
        // Puts back the row that was deleted, with its current versions. The restart then has to
        // deal with the dropped statistics table and the two versions set back.
        ASSERT_TRUE(db.Exec("INSERT INTO table_version VALUES ('djob', '6.2.0.1', '6.1.0.1')"));
    }
    ASSERT_EQ(Restart(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    // The table was created anew, so the row inserted at the start of the test is gone.
    EXPECT_EQ(db.Value("SELECT count(*) FROM statistics"), "0");
}

// statistics from before its client column: both guarded blocks, the
// ownerless rows, the new data columns and every index step run for real.
TEST_F(SchemaTest, StatisticsFromBeforeItsClientColumn)
{
    ASSERT_EQ(Start(), 0u);
    Stop();
    {
        RawDb db(DbFile());
        ASSERT_TRUE(db.Exec("DROP TABLE statistics;" +
                            CreateWithout(LayoutOf("statistics"), {"client_id", "data2", "data3"}) +
                            ";INSERT INTO statistics(time_stamp, type, data) VALUES ('2020', 'KBytes_FileXfer_In', 1),"
                            "('2020', 'FileXfer_Bytes_Sent', 2);"
                            "UPDATE table_version SET cur_version='6.0.0.00' WHERE table_name='statistics'"))
            << db.Error();
    }
    ASSERT_EQ(Restart(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    ExpectCurrentSchema(db);
    // 'KBytes_FileXfer_In' is gone. The other row stays with client 0, the default of the added
    // column; its type now says KBytes while its number is still 2.
    EXPECT_EQ(db.Rows("SELECT client_id, type, data, data2, data3 FROM statistics"),
              (std::vector<std::vector<std::string>>{{"0", "FileXfer_KBytes_Sent", "2", "0", "0"}}));
    EXPECT_EQ(db.Indexes("statistics"), (std::set<std::string>{"client_id_idx", "type_idx"}));
}

// dLOG records 5.0.0.13 as soon as its second index is added; a later step
// that fails leaves that version, and the table with its rows, behind.
TEST_F(SchemaTest, LogKeepsItsInterimVersionWhenALaterStepFails)
{
    ASSERT_EQ(Start(), 0u);
    {
        RawDb db(DbFile());
        ASSERT_TRUE(
            db.Exec("INSERT INTO dlog(time_stamp, severity, entry_type, log_time) VALUES ('t', 1, 1, 't');"
                    "CREATE TABLE dlog_rebuilt(x);"  // makes the rebuild of 5.0.0.15 fail
                    "UPDATE table_version SET cur_version='5.0.0.12' WHERE table_name='dlog'"));
    }
    // The blocked rebuild gives the same code as a failed statistics block, so the code alone
    // doesn't tell which table failed.
    EXPECT_EQ(DbManager::Instance().UpdateTables(), 0x10025u);
    {
        RawDb db(DbFile());
        // Only the current version was set back by the test and moved on by the step; the minimum
        // is still the one written at the first start.
        EXPECT_EQ(db.Versions().at("dlog"), "5.0.0.13/6.1.0.2");
        EXPECT_EQ(db.Value("SELECT count(*) FROM dlog"), "1");
        // The third index, ts_type_sev, is absent because the step that adds it wasn't reached.
        EXPECT_EQ(db.Indexes("dlog"), (std::set<std::string>{"dlog_mysqlidx01", "dlog_mysqlidx02"}));
        ASSERT_TRUE(db.Exec("DROP TABLE dlog_rebuilt"));
    }
    // With both indexes in place no interim version is written again.
    EXPECT_EQ(DbManager::Instance().UpdateTables(), 0u);
    RawDb db(DbFile());
    EXPECT_EQ(db.Versions(), kCurrentVersions);
    EXPECT_EQ(db.Value("SELECT count(*) FROM dlog"), "1");
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
}

// A query file that declares a table newer than the program knows ends
// every start, whether or not the table exists.
TEST_F(SchemaTest, AQueryFileVersionAboveTheProgramsEndsTheStart)
{
    ASSERT_EQ(Start(), 0u);
    std::ofstream(mDir + "/Databases/queries-local.cfg") << "kDB_StatsCurVersionKey=6.3.0.0\n";
    EXPECT_EQ(Restart(), 0x1002Au);
    std::ofstream(mDir + "/Databases/queries-local.cfg") << "kDB_StatsMinVersionKey=6.2.0.2\n";
    EXPECT_EQ(Restart(), 0x1002Bu);
    std::filesystem::remove(mDir + "/Databases/queries-local.cfg");
    // With the override removed the same database starts, so the two refused starts did it no
    // harm.
    EXPECT_EQ(Restart(), 0u);
}

// The lists migration: at exactly 5.0.2.02 three kinds of list move out of
// the variable-length data, below it the group lists, and the version is
// written in every case.
TEST_F(SchemaTest, ListsMigrationMovesTheListsOfItsVersion)
{
    ASSERT_EQ(Start(), 0u);
    // Works on a copy of the registered services and replaces two functions, leaving the others as
    // they are.
    FileRecordServices services = GetFileRecordServices();
    // Reports success with no names. The migration then has nothing to copy, and the test can
    // watch just one thing: which kinds of list it removes from dvardata.
    services.DB_Var_RetrieveContactList = [](uint32_t, uint32_t, std::vector<std::string>& names) {
        names.clear();
        return 0;
    };
    services.DB_Var_Retrieve = [](uint32_t, uint32_t, void** data, uint32_t* length, uint32_t*) {
        *data = nullptr;
        *length = 0;
        return 0;
    };
    // Returns the services in use until now; they are put back at the end so that later tests get
    // the real functions.
    const FileRecordServices previous = RegisterFileRecordServices(services);
    const struct {
        const char* stored;
        const char* remaining;  // list data types still in dVARDATA
    } cases[] = {{"5.0.2.02", "grou"}, {"5.0.2.01", "evnf,fwdU,zov_"}, {"6.2.0.1", "evnf,fwdU,grou,zov_"}};
    // The three cases run on one database, so the rows and the version are set up again each time.
    for (const auto& c : cases) {
        {
            RawDb db(DbFile());
            // var_id 10 ties contact 1 to the four dvardata rows. Each has a different datatype,
            // so what remains tells exactly which were moved.
            ASSERT_TRUE(db.Exec(std::string("DELETE FROM dclient; DELETE FROM dvardata;"
                                            "INSERT INTO dclient(id, var_id) VALUES (1, 10);"
                                            "INSERT INTO dvardata(id, datatype) VALUES (10, 'zov_'), (10, 'fwdU'),"
                                            "(10, 'evnf'), (10, 'grou');"
                                            "UPDATE table_version SET cur_version='") +
                                c.stored + "' WHERE table_name='lists'"))
                << db.Error();
        }
        // Runs this one step directly, as a whole start would delete the contact whose lists are
        // to be moved. It has no result code; a failure would show as an exception.
        EXPECT_NO_THROW(DbSchema::UpdateListsTable(DbManager::Instance())) << c.stored;
        RawDb db(DbFile());
        // The inner query sorts the rows so that the joined text has a fixed order to compare
        // with.
        EXPECT_EQ(db.Value("SELECT group_concat(datatype) FROM (SELECT datatype FROM dvardata ORDER BY datatype)"),
                  c.remaining)
            << c.stored;
        EXPECT_EQ(db.Versions().at("lists"), "6.2.0.1/6.1.0.1") << c.stored;
    }
    RegisterFileRecordServices(previous);
    EXPECT_EQ(DbManager::Instance().Pool().BusyCount(), 0u);
}

// Every statement of the schema's keys prepares against the schema the
// program creates (the ALTER TABLE steps run for real in the tests above).
TEST_F(SchemaTest, SchemaStatementsPrepare)
{
    ASSERT_EQ(Start(), 0u);
    // The keys are collected from the header's text, so a key added there is checked without a
    // change to this test. VD_SOURCE_DIR must be defined by the build as the root of the sources.
    std::ifstream header(std::string(VD_SOURCE_DIR) + "/src/database/db_schema_keys.h");
    const std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
    // The first group is the key's name. Asking for the kDB_ prefix keeps the macro's own
    // definition from matching.
    const std::regex keyPattern("VD_QUERY_KEY\\((kDB_[A-Za-z0-9_]+)\\)");
    sqlite3* db = nullptr;
    // Preparing compiles a statement without running it, so inserts and deletes can be checked on
    // a read-only connection.
    ASSERT_EQ(sqlite3_open_v2(DbFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    int prepared = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), keyPattern); it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1].str();
        ASSERT_TRUE(gQueries.Has(key.c_str())) << key;
        std::string sql = gQueries.Get(key.c_str());
        const std::string head = sql.substr(0, sql.find(' '));
        if (head == "alter" || head == "begin" || head == "where" ||
            !std::isalpha(static_cast<unsigned char>(sql[0])) || std::isdigit(static_cast<unsigned char>(sql[0])))
            continue;
        // Some keys hold a query that is finished just before use. The number of rows or the
        // condition is added here, since the text wouldn't compile without it or wouldn't be
        // checked in full.
        if (key == "kDB_PrefsSelectAllCarriersKey") sql += " 15";
        if (key == "kDB_PrefsSelectNumKey" || key == "kDB_PrefsSelectVarKey") sql += " WHERE id=:id";
        if (sql.find(' ') == std::string::npos) continue;  // a table name
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        // Copied before sqlite3_finalize, because the text belongs to the connection and later
        // calls may replace it.
        const std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        // SQLite checks for an existing table or index while compiling, so a create statement is
        // expected to fail this way on a complete database. It is skipped and not counted.
        if (head == "create" && message.find("already exists") != std::string::npos) continue;
        EXPECT_EQ(rc, SQLITE_OK) << key << ": " << message;
        ++prepared;
    }
    // A floor for the count: if the pattern or the filters above let nothing through, the loop
    // would otherwise pass without having checked a statement.
    EXPECT_GE(prepared, 35);
    sqlite3_close(db);
}

}  // namespace
