// Values never enter statement text, and the send list and the counts read
// through an index, on new and on upgraded databases.
#include "records_test_env.h"

#include "database/db_core.h"
#include "records/record_query_keys.h"
#include "platform/win32/utf.h"
#include "runtime/text_encodings.h"
#include "support/python.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Collects the prepared text (not the expanded one) of every statement that
// runs on the pool's connections.
class StatementTrace {
public:
    StatementTrace()
    {
        // Borrow enough connections at once that the pool opens them all,
        // and hook each.
        std::vector<DbConnectionLease> leases;
        for (int i = 0; i < 6; ++i)
            leases.push_back(DbManager::Instance().GetConnection("StatementTrace"));
        for (DbConnectionLease& lease : leases) {
            sqlite3* db = lease->NativeHandle();
            sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementTrace::Hook, this);
            mHooked.push_back(db);
        }
    }
    ~StatementTrace()
    {
        for (sqlite3* db : mHooked)
            sqlite3_trace_v2(db, 0, nullptr, nullptr);
    }
    const std::vector<std::string>& Texts() const { return mTexts; }
    void Clear() { mTexts.clear(); }

private:
    static int Hook(unsigned, void* context, void* statement, void*)
    {
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        static_cast<StatementTrace*>(context)->mTexts.push_back(text ? text : "");
        return 0;
    }
    std::vector<sqlite3*> mHooked;
    std::vector<std::string> mTexts;
};

using FileSafetyTest = rectest::RecordsTest;

// A sent file's new status and its log lines are one transaction: all of
// them are written, or (a log row refused) none is and the file waits still.
TEST_F(FileSafetyTest, StatusAndLogLinesAreWrittenTogether)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        fpb b = rectest::MakeBlock(9, u"/sent/", refused ? u"b.txt" : u"a.txt");
        ASSERT_EQ(DB_Files_Add(&b, true, kDB_NOTIFY), 0);
        if (refused) {
            ASSERT_EQ(Sqlite("CREATE TRIGGER refuse BEFORE INSERT ON dLOG BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
                      "");
        }
        std::vector<lpb> logs(2);
        for (size_t i = 0; i < logs.size(); ++i) {
            ASSERT_TRUE(DB_MakeLogRecord(("line " + std::to_string(i)).c_str(), 9, b.file_id, 2, 3, 0, logs[i]));
        }
        b.file_status = kFileStatusSent;
        EXPECT_EQ(DB_Files_EditWithLog(&b, kFileStatusToSend, FILES_STATUS_CHANGED, logs) != 0, refused);

        fpb read{};
        read.file_id = b.file_id;
        ASSERT_EQ(DB_Files_Retrieve(&read), 0);
        EXPECT_EQ(read.file_status, refused ? kFileStatusToSend : kFileStatusSent);
        const std::string id = std::to_string(b.file_id);
        EXPECT_EQ(Sqlite("SELECT m.log_message FROM dLOG l JOIN dLOGMSGS m ON m.id = l.id WHERE l.file_id = " + id +
                         " ORDER BY l.id"),
                  refused ? "" : "line 0\nline 1\n");
        if (!refused) {
            EXPECT_NE(logs[0].id, logs[1].id);
        }
    }
    // A record that is gone is not made again, and takes no log lines.
    fpb gone = rectest::MakeBlock(9, u"/sent/", u"c.txt");
    ASSERT_EQ(DB_Files_Add(&gone, true, kDB_NOTIFY), 0);
    ASSERT_EQ(DB_Files_Delete(gone.file_id, false, kDB_NOTIFY), 0);
    std::vector<lpb> logs(1);
    ASSERT_TRUE(DB_MakeLogRecord("line", 9, gone.file_id, 2, 3, 0, logs[0]));
    gone.file_status = kFileStatusSent;
    EXPECT_EQ(static_cast<uint32_t>(DB_Files_EditWithLog(&gone, kFileStatusToSend, FILES_STATUS_CHANGED, logs)),
              kDB_RecordNotFound);
    fpb read{};
    read.file_id = gone.file_id;
    EXPECT_NE(DB_Files_Retrieve(&read), 0);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dLOG WHERE file_id = " + std::to_string(gone.file_id)), "0\n");
}

TEST_F(FileSafetyTest, TextValuesAreBoundAndComeBackByteExact)
{
    StatementTrace trace;
    const std::u16string names[] = {u"it's",        u"say \"hi\"",
                                    u"back\\slash", u"x;-- DROP TABLE dfiles",
                                    u"two\nlines",  u"\u00e9t\u00e9 \u4e2d\u6587 \U0001F600"};
    const std::u16string folders[] = {u"/o'hara/", u"/q\"/", u"/c:\\w\\", u"/;--/", u"/n\n/", u"/\u00fc\u4e2d/"};
    std::vector<fpb> added;
    for (int i = 0; i < 6; ++i) {
        fpb b = rectest::MakeBlock(9, folders[i], names[i]);
        DB_Files_SetRelativePathW(&b, (folders[i] + u"rel/").c_str());
        ASSERT_EQ(DB_Files_Add(&b, true, kDB_NOTIFY), 0);
        b.file_status = kFileStatusSent;
        ASSERT_EQ(DB_Files_Edit(&b, false), 0);
        added.push_back(b);
    }
    for (const fpb& b : added) {
        fpb read{};
        read.file_id = b.file_id;
        ASSERT_EQ(DB_Files_Retrieve(&read), 0);
        EXPECT_EQ(std::u16string(read.name), std::u16string(b.name));
        EXPECT_EQ(std::u16string(read.path), std::u16string(b.path));
        EXPECT_EQ(std::u16string(read.relative_path), std::u16string(b.relative_path));
        bool found = false;
        ASSERT_EQ(DB_Files_IsFileInDatabase(b.path, b.name, 9, kFileStatusSent, 0, 0, &found), 0);
        EXPECT_TRUE(found);
    }
    // The stored text is the UTF-8 of the names, checked by the sqlite3 program.
    std::string utf8;
    UTF16ToUTF8(names[3], utf8);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles WHERE name='" + utf8 + "'"), "1\n");

    ASSERT_FALSE(trace.Texts().empty());
    for (const std::string& text : trace.Texts()) {
        for (const char* marker : {"it's", "hi", "slash", "DROP", "lines", "hara", "\xC3\xA9"})
            EXPECT_EQ(text.find(marker), std::string::npos) << text;
    }
}

// The query plans of the send list's search and of the per-contact count.
std::vector<std::string> Plans(const std::string& file, const std::vector<std::string>& statements)
{
    std::vector<std::string> plans;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return plans;
    for (const std::string& statement : statements) {
        sqlite3_stmt* stmt = nullptr;
        std::string plan;
        if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + statement).c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3))) + "; ";
        }
        sqlite3_finalize(stmt);
        plans.push_back(plan);
    }
    sqlite3_close(db);
    return plans;
}

std::vector<std::string> RoadStatements()
{
    StatementTrace trace;
    DB_FileFilters f{};
    f.client_id = 7;
    f.file_status_start = f.file_status_stop = kFileStatusToSend;
    f.max_output_priority = 0xFFFFFFFE;
    DB_FileIDList ids;
    EXPECT_EQ(DB_Files_FindFilesMatching(ids, kFC_Key_PrioritySize, kDB_ASCENDING, 0, 0, f), 0);
    uint32_t count = 0;
    EXPECT_EQ(DB_Files_CountFilesToSendToClient(7, &count), 0);
    EXPECT_EQ(DB_Files_CountFilesAllFilesForClient(7, kFileStatusSent, &count, true), 0);
    return trace.Texts();
}

void ExpectIndexed(const std::string& file)
{
    const std::vector<std::string> statements = RoadStatements();
    ASSERT_EQ(statements.size(), 3u);
    for (const std::string& plan : Plans(file, statements)) {
        EXPECT_NE(plan.find("INDEX dfiles_client_status_priority"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
}

TEST_F(FileSafetyTest, SendListAndCountsUseTheIndexOnNewAndUpgradedDatabases)
{
    for (int i = 0; i < 50; ++i) {
        fpb b = rectest::MakeBlock(1 + i % 5, u"/p/", u"n", 10 + i, i % 3);
        ASSERT_EQ(DB_Files_Add(&b, true, 0), 0);
    }
    ExpectIndexed(DatabaseFile());

    // A database of this version that has no such index, and one of an
    // older version of the table: both get it at the next start.
    for (const char* version : {"7.1.0.1", "6.0.0.01"}) {
        SCOPED_TRACE(version);
        ASSERT_EQ(Sqlite(std::string("DROP INDEX dfiles_client_status_priority; UPDATE table_version SET "
                                     "cur_version='") +
                         version + "' WHERE table_name='dfiles'"),
                  "");
        Restart();
        EXPECT_EQ(Sqlite("SELECT cur_version FROM table_version WHERE table_name='dfiles'"), "7.1.0.1\n");
        ExpectIndexed(DatabaseFile());
    }
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles"), "50\n");
}

// Hexadecimal form of bytes, as the reading script prints them.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// File names and folders with characters beyond the Basic Multilingual Plane
// are stored as standard UTF-8: another program reads them, and a search by
// their real bytes finds them. Rows an earlier version stored with each half
// of a surrogate pair as three bytes read back as they were and are rewritten
// in the standard form at the next start.
TEST_F(FileSafetyTest, CharactersBeyondTheBasicPlaneAreStoredAsStandardUtf8)
{
    const std::u16string name = u"\U0001F600 smile \U00010348.txt", folder = u"/home/\U0001D11E/music/";
    const std::u16string relative = u"\U0001F3B5/";
    std::string nameUtf8, folderUtf8, relativeUtf8;
    ASSERT_TRUE(plat::Utf16ToUtf8(name, nameUtf8));
    ASSERT_TRUE(plat::Utf16ToUtf8(folder, folderUtf8));
    ASSERT_TRUE(plat::Utf16ToUtf8(relative, relativeUtf8));
    const std::string stored = Hex(nameUtf8) + "\n" + Hex(folderUtf8) + "\n" + Hex(relativeUtf8) + "\n";
    const std::string readBack =
        "import sqlite3\n"
        "db = sqlite3.connect('" +
        DatabaseFile() +
        "')\n"
        "for (n,) in db.execute('SELECT name FROM dfiles'):\n"
        "    print(n.encode('utf-8').hex())\n"
        "for (p,) in db.execute('SELECT path FROM dpaths ORDER BY id'):\n"
        "    print(p.encode('utf-8').hex())\n";

    fpb b = rectest::MakeBlock(9, folder, name);
    DB_Files_SetRelativePathW(&b, relative.c_str());
    ASSERT_EQ(DB_Files_Add(&b, true, kDB_NOTIFY), 0);
    EXPECT_EQ(testref::RunPython(readBack), stored);

    bool found = false;
    ASSERT_EQ(DB_Files_IsFileInDatabase(folder, name, 9, kFileStatusToSend, 0, 0, &found), 0);
    EXPECT_TRUE(found);
    fpb target{};
    ASSERT_EQ(DB_Files_FindFileIDByNamePathHash(&b, &target), 0);
    EXPECT_EQ(target.file_id, b.file_id);
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dfiles WHERE name='" + nameUtf8 + "'"), "1\n");
    EXPECT_EQ(Sqlite("SELECT count(*) FROM dpaths WHERE path='" + folderUtf8 + "'"), "1\n");

    // The form an earlier version wrote.
    std::string oldName, oldFolder, oldRelative;
    UTF16ToUTF8(name, oldName);
    UTF16ToUTF8(folder, oldFolder);
    UTF16ToUTF8(relative, oldRelative);
    ASSERT_NE(oldName, nameUtf8);
    Sqlite("UPDATE dfiles SET name=CAST(X'" + Hex(oldName) + "' AS TEXT); UPDATE dpaths SET path=CAST(X'" +
           Hex(oldFolder) + "' AS TEXT) WHERE id=(SELECT min(id) FROM dpaths); UPDATE dpaths SET path=CAST(X'" +
           Hex(oldRelative) + "' AS TEXT) WHERE id=(SELECT max(id) FROM dpaths)");
    // A log line of an earlier version names the file in that form too.
    Sqlite("INSERT INTO dlogmsgs(id, log_message) VALUES(77001, CAST(X'" + Hex("Received \"" + oldName + "\"") +
           "' AS TEXT))");
    fpb read{};
    read.file_id = b.file_id;
    ASSERT_EQ(DB_Files_Retrieve(&read), 0);
    EXPECT_EQ(std::u16string(read.name), name);
    EXPECT_EQ(std::u16string(read.path), folder);
    EXPECT_EQ(std::u16string(read.relative_path), relative);
    Restart();
    EXPECT_EQ(testref::RunPython(readBack), stored);
    EXPECT_EQ(testref::RunPython("import sqlite3\n"
                                 "db = sqlite3.connect('" + DatabaseFile() + "')\n"
                                 "for (m,) in db.execute('SELECT log_message FROM dlogmsgs WHERE id=77001'):\n"
                                 "    print(m.encode('utf-8').hex())\n"),
              Hex("Received \"" + nameUtf8 + "\"") + "\n");
    ASSERT_EQ(DB_Files_IsFileInDatabase(folder, name, 9, kFileStatusToSend, 0, 0, &found), 0);
    EXPECT_TRUE(found);
}

}  // namespace
