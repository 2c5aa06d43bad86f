// The SQL kit on real SQLite database files.
#include "platform/sqlkit/sqlkit.h"
#include "sqlite_file_fixture.h"
#include "support/kept_descriptors.h"
#include "support/hang_limit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

class SqlKitTest : public SqliteFileTest {};

TEST_F(SqlKitTest, PragmaTakesEffectWithoutFetchAndFileIsPrivate)
{
    SAConnection con;
    Open(con);
    {
        // The command ends with this block, so the check below asks through a new statement
        // whether the mode really changed.
        SACommand cmd(&con, "PRAGMA journal_mode=WAL;");
        cmd.Execute();  // returns a row that nobody reads
    }
    SACommand check(&con, "PRAGMA journal_mode");
    check.Execute();
    ASSERT_TRUE(check.FetchNext());
    EXPECT_EQ(check.Field(1).asString().str(), "wal");

    struct stat st {};
    ASSERT_EQ(stat(mPath.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A database without a file leaves no file behind.
    SAConnection memory;
    memory.Connect(":memory:", "", "", SA_SQLite_Client);
    Run(memory, "CREATE TABLE t(x)");
    EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST_F(SqlKitTest, ALinkAtTheDatabasePathIsRefused)
{
    // A dangling link: no database appears at its target.
    const std::string target = mDir + "/elsewhere.db";
    // SQLite would normally follow such a link and create the database at its target, which is why
    // the target's absence is checked afterwards.
    ASSERT_EQ(::symlink(target.c_str(), mPath.c_str()), 0);
    SAConnection con;
    try {
        Open(con);
        ADD_FAILURE() << "opened through a link";
    } catch (const SAException& e) {
        // This compares the whole extended code, so ErrNativeCode must not be cut down to the
        // primary SQLITE_CANTOPEN. Tests that accept any variant of an error mask it with 0xFF.
        EXPECT_EQ(e.ErrNativeCode(), SQLITE_CANTOPEN_SYMLINK);
        EXPECT_NE(std::string(e.ErrText().str()).find("symbolic link"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(target));

    // A link to another database: that file is left as it was.
    {
        SAConnection other;
        // The target is opened by its own path, which is no link, and closed again before its size
        // is taken. The link at mPath now leads to a real database.
        other.Connect(target.c_str(), "", "", SA_SQLite_Client);
        Run(other, "CREATE TABLE theirs(x)");
    }
    const auto size = std::filesystem::file_size(target);
    EXPECT_THROW(Open(con), SAException);
    EXPECT_EQ(std::filesystem::file_size(target), size);
}

// A database whose descriptor would take a number kept for UDT's sockets
// does not open (SQLite's own open is refused as out of descriptors), and
// nothing is made or changed on disk.
TEST_F(SqlKitTest, ADatabaseAtNumbersKeptForUdtIsRefusedAndLeftAsItWas)
{
    {
        SAConnection con;
        Open(con);
        Run(con, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    }
    const auto size = std::filesystem::file_size(mPath);
    const std::string fresh = mDir + "/fresh.db";
    // The two paths cover both promises: an existing database keeps its size, and a missing one is
    // not created.
    for (const std::string& path : {mPath, fresh}) {
        SCOPED_TRACE(path);
        SAConnection con;
        // Lives for one round of the loop only, so the ordinary Open after the loop can get a
        // descriptor again.
        const KeptFromLowestFree kept;
        ASSERT_GT(kept.Floor(), 0);
        try {
            con.Connect(path.c_str(), "", "", SA_SQLite_Client);
            ADD_FAILURE() << "opened";
        } catch (const SAException& e) {
            EXPECT_EQ(e.ErrNativeCode() & 0xFF, SQLITE_CANTOPEN);
        }
    }
    EXPECT_EQ(std::filesystem::file_size(mPath), size);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    SAConnection con;
    Open(con);
    SACommand count(&con, "SELECT count(*) FROM t");
    count.Execute();
    ASSERT_TRUE(count.FetchNext());
    EXPECT_EQ(count.Field(1).asInt64(), 1);
}

TEST_F(SqlKitTest, ValuesRoundTrip)
{
    SAConnection con;
    Open(con);
    // Column x has no declared type, so SQLite applies no affinity and keeps each value in the
    // storage class it was bound with. A TEXT column would turn the numbers into text.
    Run(con, "CREATE TABLE v(k INTEGER PRIMARY KEY, x)");
    // The explicit length keeps the bytes after the embedded NUL; without it the string would end
    // after "a".
    const std::string blob("a\0b\xff\x01", 5);
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac \xf0\x9f\x98\x80";

    struct Case {
        const char* name;
        void (*bind)(SAParam&);
        void (*check)(SAField&);
    };
    // The cases hold plain function pointers, and only lambdas without captures convert to those.
    // Static variables can be used in them without a capture.
    static std::string sBlob, sUtf8;
    sBlob = blob;
    sUtf8 = utf8;
    // The two u64 values lie above SQLite's signed 64-bit range and must still come back exactly.
    // Passing through a double, with its 53 bits of precision, would lose the final 1 of
    // 0x8000000000000001.
    const Case cases[] = {
        {"u64 max", [](SAParam& p) { p.setAsUInt64() = std::numeric_limits<uint64_t>::max(); },
         [](SAField& f) { EXPECT_EQ(f.asUInt64(), std::numeric_limits<uint64_t>::max()); }},
        {"u64 high bit", [](SAParam& p) { p.setAsUInt64() = 0x8000000000000001ull; },
         [](SAField& f) { EXPECT_EQ(f.asUInt64(), 0x8000000000000001ull); }},
        {"i64 min", [](SAParam& p) { p.setAsInt64() = std::numeric_limits<int64_t>::min(); },
         [](SAField& f) { EXPECT_EQ(f.asInt64(), std::numeric_limits<int64_t>::min()); }},
        {"u32 max", [](SAParam& p) { p.setAsUInt32(0xFFFFFFFFu); },
         [](SAField& f) {
             EXPECT_EQ(f.asUInt32(), 0xFFFFFFFFu);
             EXPECT_EQ(f.asInt64(), 4294967295LL);  // stored unsigned, not as -1
         }},
        {"u16 max", [](SAParam& p) { p.setAsUInt16() = 65535; }, [](SAField& f) { EXPECT_EQ(f.asUInt16(), 65535); }},
        {"double", [](SAParam& p) { p.setAsDouble() = 0.1; }, [](SAField& f) { EXPECT_DOUBLE_EQ(f.asDouble(), 0.1); }},
        {"blob with NUL", [](SAParam& p) { p.setAsBytes() = SAString(sBlob.data(), sBlob.size()); },
         [](SAField& f) {
             EXPECT_EQ(f.asBytes().str(), sBlob);
             EXPECT_EQ(f.asBytes().GetBinaryLength(), 5u);
         }},
        {"empty blob", [](SAParam& p) { p.setAsBytes() = SAString(); },
         [](SAField& f) {
             // An empty blob and NULL are different values: binding an empty string as bytes must
             // not turn into NULL.
             EXPECT_FALSE(f.isNull());
             EXPECT_TRUE(f.asBytes().IsEmpty());
         }},
        {"utf8 text", [](SAParam& p) { p.setAsString() = sUtf8.c_str(); },
         [](SAField& f) { EXPECT_EQ(f.asString().str(), sUtf8); }},
        {"null", [](SAParam& p) { p.setAsNull(); },
         [](SAField& f) {
             EXPECT_TRUE(f.isNull());
             EXPECT_EQ(f.asULong(), 0u);
             EXPECT_TRUE(f.asString().IsEmpty());
         }},
        {"date-time", [](SAParam& p) { p.setAsDateTime() = SADateTime(2026, 3, 29, 2, 30, 5); },
         [](SAField& f) {
             // In much of Europe the clocks skip 02:30 on this day. A conversion through local
             // time could move the hour there, so the fields must be stored as given.
             EXPECT_EQ(f.asString().str(), "2026-03-29 02:30:05");
             EXPECT_EQ(f.asDateTime(), SADateTime(2026, 3, 29, 2, 30, 5));
         }},
    };
    int key = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a row of its own, so the select below finds exactly one row and its
        // second FetchNext must return false.
        ++key;
        SACommand insert(&con, "INSERT INTO v(k, x) VALUES (:k, :x)");
        insert.Param("k").setAsLong() = key;
        c.bind(insert.Param("x"));
        insert.Execute();
        EXPECT_EQ(insert.RowsAffected(), 1);

        SACommand select(&con, "SELECT x FROM v WHERE k = :k");
        select.Param("k").setAsLong() = key;
        select.Execute();
        ASSERT_TRUE(select.isResultSet());
        ASSERT_TRUE(select.FetchNext());
        c.check(select.Field("x"));
        EXPECT_FALSE(select.FetchNext());
    }
}

TEST_F(SqlKitTest, TextReadersOfOtherTypes)
{
    SAConnection con;
    Open(con);
    // Each column is read as something other than its stored type: a number as text and bytes,
    // text with leading digits as a number, a blob ending in NUL as bytes, and a date of zeros as
    // a date.
    SACommand cmd(&con, "SELECT 42, '17 apples', x'414200', '0000-00-00 00:00:00'");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field(1).asString().str(), "42");
    EXPECT_EQ(cmd.Field(1).asBytes().str(), "42");
    EXPECT_EQ(cmd.Field(2).asULong(), 17u);
    EXPECT_EQ(cmd.Field(3).asBytes().str(), std::string("AB\0", 3));
    const struct tm zero = cmd.Field(4).asDateTime();
    // tm_year counts from 1900, so this accepts any year up to 1900 for a date that has no valid
    // month or day.
    EXPECT_LE(zero.tm_year, 0);
}

TEST_F(SqlKitTest, NamesMatchWithoutRegardToCase)
{
    SAConnection con;
    Open(con);
    Run(con, "CREATE TABLE sequence(sequence_name TEXT, next_id INTEGER)");
    // Each name is spelled differently where it is used: :thedata is bound as theData, :NextValue
    // as nextvalue, and the column next_id is read as NEXT_ID.
    SACommand insert(&con, "insert into sequence(sequence_name, next_id) values (:thedata, :NextValue)");
    insert.Param("theData").setAsString() = "files";
    insert.Param("nextvalue").setAsULong() = 7;
    insert.Execute();

    SACommand select(&con, "select next_id from sequence where sequence_name = :Name");
    select.Param("NAME").setAsString() = "files";
    select.Execute();
    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field("NEXT_ID").asULong(), 7u);
    // An unknown name throws; it neither adds a parameter nor yields an empty field.
    EXPECT_THROW(select.Field("missing"), SAException);
    EXPECT_THROW(select.Param("missing"), SAException);
}

TEST_F(SqlKitTest, NumberedPlaceholdersBindByNumber)
{
    SAConnection con;
    Open(con);
    Run(con, "CREATE TABLE t(name TEXT, cur TEXT, min TEXT)");
    Run(con, "INSERT INTO t VALUES ('a', '1', '1')");
    // This text names columns the table does not have. That raises no error, because the text is
    // replaced before anything is executed.
    SACommand update(&con, "update t set cur_version=:2, min_version=:3 where name=:1");
    update.setCommandText("update t set cur=:2, min=:3 where name=:1");
    ASSERT_EQ(update.GetPlaceHolderCount(), 3);
    EXPECT_EQ(update.GetPlaceHolders()[0].name, "2");
    update << SAString("a") << SAString("6.2.0.1") << SAString("5.0.0.1");
    update.Execute();
    EXPECT_EQ(update.RowsAffected(), 1);

    SACommand select(&con, "SELECT cur, min FROM t WHERE name = 'a'");
    select.Execute();
    ASSERT_TRUE(select.FetchNext());
    EXPECT_EQ(select.Field(1).asString().str(), "6.2.0.1");
    EXPECT_EQ(select.Field(2).asString().str(), "5.0.0.1");
}

TEST_F(SqlKitTest, UnboundParameterIsNullAndPlaceholdersSkipQuotes)
{
    SAConnection con;
    Open(con);
    // A colon inside single quotes, double quotes or a comment starts no placeholder, so only :a
    // and :b count. This text is only parsed; a simpler one replaces it before Execute.
    SACommand cmd(&con, "SELECT :a IS NULL, ':not' || \"x:y\", :b -- :c\n");
    const std::vector<SAPlaceHolder> expected = SACommand::ParsePlaceHolders(cmd.CommandText().str());
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[0].name, "a");
    EXPECT_EQ(expected[1].name, "b");
    cmd.setCommandText("SELECT :a IS NULL, ':not', :b");
    cmd.Param("b").setAsLong() = 3;
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    // Nothing was bound to :a, so it is sent as NULL and IS NULL yields 1.
    EXPECT_EQ(cmd.Field(1).asLong(), 1);
    EXPECT_EQ(cmd.Field(2).asString().str(), ":not");
}

TEST_F(SqlKitTest, EveryStatementOfATextRunsOnce)
{
    SAConnection con;
    Open(con);
    // The fetched row comes from the last statement. Its count of 2 shows that both inserts ran,
    // and ran once; the spaces after the final semicolon do not count as another statement.
    SACommand cmd(&con,
                  "CREATE TABLE a(x); INSERT INTO a VALUES (1); INSERT INTO a VALUES (2); SELECT count(*) FROM a;  ");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field(1).asLong(), 2);
}

TEST_F(SqlKitTest, TransactionsAndAutoCommit)
{
    SAConnection con;
    Open(con);
    EXPECT_EQ(con.AutoCommit(), SA_AutoCommitUnknown);
    EXPECT_NO_THROW(con.Commit());  // nothing open: nothing happens
    EXPECT_NO_THROW(con.Rollback());
    Run(con, "CREATE TABLE t(x)");

    con.setAutoCommit(SA_AutoCommitOff);
    // With auto-commit off, the insert opens a transaction by itself, without a BEGIN from the
    // caller, and leaves it open for Commit or Rollback.
    Run(con, "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(con.InTransaction());
    con.Rollback();
    EXPECT_FALSE(con.InTransaction());

    Run(con, "INSERT INTO t VALUES (2)");
    con.setAutoCommit(SA_AutoCommitOn);  // commits the open transaction
    EXPECT_FALSE(con.InTransaction());
    SACommand count(&con, "SELECT group_concat(x) FROM t");
    count.Execute();
    ASSERT_TRUE(count.FetchNext());
    // Only 2 is left: row 1 went with the rollback, and row 2 was kept by switching auto-commit
    // on.
    EXPECT_EQ(count.Field(1).asString().str(), "2");
}

TEST_F(SqlKitTest, BusyTimeoutWithTwoConnections)
{
    SAConnection writer, other;
    Open(writer);
    Run(writer, "PRAGMA journal_mode=WAL");
    Run(writer, "CREATE TABLE t(x)");
    Open(other, "100");

    writer.setAutoCommit(SA_AutoCommitOff);
    Run(writer, "INSERT INTO t VALUES (1)");  // holds the write lock

    // A reader is not blocked in WAL mode and does not see the open write.
    SACommand read(&other, "SELECT count(*) FROM t");
    read.Execute();
    ASSERT_TRUE(read.FetchNext());
    EXPECT_EQ(read.Field(1).asLong(), 0);
    // Ends the read transaction, so that the write below starts afresh and does not try to upgrade
    // an open read.
    read.Close();

    try {
        Run(other, "INSERT INTO t VALUES (2)");
        FAIL() << "expected a busy error";
    } catch (const SAException& e) {
        // The low byte is SQLite's primary result code, so extended kinds of busy error match too.
        EXPECT_EQ(e.ErrNativeCode() & 0xFF, SQLITE_BUSY);
        EXPECT_FALSE(e.ErrText().IsEmpty());
    }

    // With a timeout of the hang limit the second writer waits for the first
    // to commit, however late that comes.
    SAConnection waiting;
    Open(waiting, std::to_string(testlimits::kHangLimitMs).c_str());
    // Until the join, only this thread touches writer. The insert is checked with EXPECT, not
    // ASSERT, because leaving the test with the thread still joinable would end the process.
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writer.Commit();
    });
    EXPECT_NO_THROW(Run(waiting, "INSERT INTO t VALUES (3)"));
    committer.join();
}

// The pauses a connection's busy wait asked for, on the test's thread, and
// their count for other threads.
std::vector<unsigned> gPauses;
// The vector is not protected against use by several threads, so another thread may look only at
// this counter.
std::atomic<size_t> gPauseCount{0};
// Does the sleeping itself, since the connection hands its pauses over to this function. It is a
// plain function passed by pointer, so its records have to be globals.
void RecordPause(unsigned milliseconds)
{
    gPauses.push_back(milliseconds);
    ++gPauseCount;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TEST_F(SqlKitTest, ABusyWaitPausesThroughItsFunctionUntilTheTimeoutOrTheThreadsDeadline)
{
    SAConnection writer;
    Open(writer);
    Run(writer, "PRAGMA journal_mode=WAL");
    Run(writer, "CREATE TABLE t(x)");
    writer.setAutoCommit(SA_AutoCommitOff);
    Run(writer, "INSERT INTO t VALUES (1)");  // holds the write lock

    using Clock = std::chrono::steady_clock;
    // The connection's own timeout is 400 ms. A deadline set for the thread replaces it in both
    // directions: 150 shortens the wait, 700 lengthens it, and 0 allows none.
    const struct {
        const char* what;
        int deadlineMs;  // the thread's deadline from the start; -1: none
        unsigned atLeastMs;
        unsigned pausedAtMostMs;
    } cases[] = {
        {"the connection's busy timeout", -1, 400, 400},
        {"a deadline before the timeout", 150, 150, 150},
        {"a deadline past the timeout", 700, 700, 700},
        {"a deadline already passed: no wait", 0, 0, 0},
    };
    SAConnection waiting;
    Open(waiting, "400");
    waiting.setBusyPause(&RecordPause);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gPauses.clear();
        const Clock::time_point start = Clock::now();
        std::optional<SABusyDeadline> deadline;
        // The deadline counts from the same start as the elapsed time checked below. The optional
        // keeps it in force until the round ends; for -1 it stays empty, and the connection's
        // timeout applies.
        if (c.deadlineMs >= 0) deadline.emplace(start + std::chrono::milliseconds(c.deadlineMs));
        try {
            Run(waiting, "INSERT INTO t VALUES (2)");
            ADD_FAILURE() << "expected a busy error";
        } catch (const SAException& e) {
            EXPECT_EQ(e.ErrNativeCode() & 0xFF, SQLITE_BUSY);
        }
        // It waited at least until its end (the time may run over on a busy
        // machine, never short), in short pauses that never reach past it.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.atLeastMs));
        unsigned paused = 0;
        for (const unsigned pause : gPauses) {
            // A pause of zero would make the wait spin, and a long one would notice a released
            // lock late.
            EXPECT_TRUE(pause >= 1 && pause <= 20) << pause;
            paused += pause;
        }
        // This adds up the pauses asked for, not the time slept, so a slow machine cannot push it
        // over the bound. The last pause has to be cut to the time remaining.
        EXPECT_LE(paused, c.pausedAtMostMs);
        if (c.deadlineMs == 0) {
            EXPECT_TRUE(gPauses.empty());
        }
    }

    // The lock given up within the deadline, once the write has waited: the
    // write goes through.
    gPauses.clear();
    // Must be reset before the thread starts. A count left from the rounds above would let the
    // committer commit at once, perhaps before the insert had met the lock.
    gPauseCount = 0;
    {
        const SABusyDeadline deadline(Clock::now() + testlimits::kHangLimit);
        // Commits only after the insert has asked for its first pause, which proves that it was
        // blocked. The commit follows even if that wait gives up, so the lock is released either
        // way.
        std::thread committer([&] {
            (void)testlimits::WaitUntil([] { return gPauseCount > 0; }, std::chrono::milliseconds(1));
            writer.Commit();
        });
        EXPECT_NO_THROW(Run(waiting, "INSERT INTO t VALUES (3)"));
        committer.join();
    }
    EXPECT_FALSE(gPauses.empty());
    // Scopes nest, the innermost holding, and end in the order of a stack.
    const Clock::time_point far = Clock::now() + std::chrono::hours(1);
    {
        const SABusyDeadline outer(far);
        {
            // The inner deadline is a minute earlier than the outer one, so the value from Current
            // shows which scope holds. Once the inner scope ends, the outer value must be back.
            const SABusyDeadline inner(far - std::chrono::minutes(1));
            Clock::time_point now;
            ASSERT_TRUE(SABusyDeadline::Current(now));
            EXPECT_EQ(now, far - std::chrono::minutes(1));
        }
        Clock::time_point now;
        ASSERT_TRUE(SABusyDeadline::Current(now));
        EXPECT_EQ(now, far);
    }
    Clock::time_point none;
    // With no scope left, Current returns false, so the deadlines set in the loop above have gone
    // too.
    EXPECT_FALSE(SABusyDeadline::Current(none));
}

TEST_F(SqlKitTest, ConnectionDestroyedBeforeItsCommands)
{
    // Held by pointer so that it can be destroyed while both commands still exist, the reverse of
    // the usual order.
    auto con = std::make_unique<SAConnection>();
    Open(*con);
    SACommand first(con.get(), "SELECT 1 UNION ALL SELECT 2");
    auto second = std::make_unique<SACommand>(con.get(), "SELECT 3");
    first.Execute();  // leaves an open statement behind
    EXPECT_EQ(con->CommandCount(), 2u);
    EXPECT_EQ(con->Command(0), &first);
    // Destroying the connection must close the statement that first left open and detach both
    // commands. After that, fetching reports no row, while executing throws.
    con.reset();
    EXPECT_EQ(first.Connection(), nullptr);
    EXPECT_EQ(second->Connection(), nullptr);
    EXPECT_FALSE(first.FetchNext());
    EXPECT_THROW(first.Execute(), SAException);
    second.reset();  // destroying a detached command is harmless
}

TEST_F(SqlKitTest, ErrorsAndAdditions)
{
    SAConnection mysql;
    try {
        mysql.Connect("db", "root", "", SA_MySQL_Client);
        FAIL();
    } catch (const SAException& e) {
        EXPECT_EQ(e.ErrText().str(), "API client not supported");
    }
    // The client is remembered although the connect failed.
    EXPECT_EQ(mysql.Client(), SA_MySQL_Client);

    SACommand loose;
    SAString out("keep");
    try {
        // A command without a connection has no client to bind for, so this is the library's own
        // error, with native code -1, and not one from SQLite.
        loose.BindParams(0, nullptr, out);
        FAIL();
    } catch (const SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_Library_Error);
        EXPECT_EQ(e.ErrNativeCode(), -1);
        EXPECT_EQ(e.ErrText().str(), "API client not set");
    }

    SAConnection con;
    Open(con);
    // The missing table goes unnoticed until Execute, where SQLite's own message reaches the
    // caller with the table's name in it.
    SACommand cmd(&con, "SELECT * FROM no_such_table WHERE a = :a");
    EXPECT_TRUE(cmd.GetReturnToConnectionPoolOnDelete());
    EXPECT_TRUE(cmd.GetBoundSQLStatement().IsEmpty());
    try {
        cmd.Execute();
        FAIL();
    } catch (const SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_DBMS_API_Error);
        EXPECT_NE(std::string(e.ErrText()).find("no_such_table"), std::string::npos);
    }
    cmd.setCommandText("SELECT 1");
    // The same call that threw without a connection now succeeds, and with no parameters to bind
    // it leaves out untouched.
    cmd.BindParams(0, nullptr, out);
    EXPECT_EQ(out.str(), "keep");
    EXPECT_TRUE(cmd.GetBoundSQLStatement().IsEmpty());
}

// Rows that do not hold what the reader expects (a damaged or foreign
// database) read as defined values, never as undefined conversions.
TEST_F(SqlKitTest, MalformedValuesReadSafely)
{
    SAConnection con;
    Open(con);
    // The literal 1e999 is too large for a double, so SQLite reads it as infinity. The last column
    // looks like a date but has an impossible day and hour.
    SACommand cmd(&con, "SELECT 1e300, -1e300, 1e999, 'abc', x'00ff', NULL, 9e15, '2024-02-31 25:00:00'");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    // Numbers out of range stop at the nearest limit of the type asked for: 1e300 gives the
    // largest int64 here and the largest uint64 below.
    EXPECT_EQ(cmd.Field(1).asInt64(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(cmd.Field(1).asNumeric().asInt64(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(cmd.Field(1).asNumeric().asUInt64(), std::numeric_limits<uint64_t>::max());
    // 1e19 is above the int64 limit of about 9.2e18 but below the uint64 limit of about 1.8e19, so
    // it must not be clamped as a signed number on the way.
    EXPECT_EQ(SANumeric(1e19).asUInt64(), 10000000000000000000ull);
    // The fraction is cut off towards zero; rounding down would give -3.
    EXPECT_EQ(SANumeric(-2.5).asInt64(), -2);
    EXPECT_EQ(cmd.Field(2).asInt64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(cmd.Field(3).asUInt32(), 0xFFFFFFFFu);  // infinity
    EXPECT_EQ(cmd.Field(4).asULong(), 0u);
    // The blob starts with a NUL byte, which must not end the string early: both bytes count.
    EXPECT_EQ(cmd.Field(5).asString().GetLength(), 2u);
    EXPECT_EQ(cmd.Field(6).asUShort(), 0u);
    // Whatever cannot be a date, including numbers far out of range and infinity, reads as the
    // default date.
    const SADateTime zero;
    for (int column : {1, 2, 3, 4, 5, 6, 7, 8})
        EXPECT_EQ(cmd.Field(column).asDateTime(), zero) << column;
}

// SQLite reads a statement text up to its first NUL; the rest is not run,
// and reading it never stalls.
TEST_F(SqlKitTest, TextEndsAtItsFirstNul)
{
    SAConnection con;
    Open(con);
    Run(con, "CREATE TABLE t(x)");
    // The length 50 is 25 characters of the first insert, the NUL, and 24 of the second. Without
    // it the string would stop at the NUL and the test would prove nothing.
    SACommand cmd(&con, SAString(std::string("INSERT INTO t VALUES (7);\0INSERT INTO t VALUES (8)", 50)));
    cmd.Execute();
    SACommand count(&con, "SELECT group_concat(x) FROM t");
    count.Execute();
    ASSERT_TRUE(count.FetchNext());
    EXPECT_EQ(count.Field(1).asString().str(), "7");
    SACommand onlyNul(&con, SAString(std::string("\0SELECT 1", 9)));
    EXPECT_THROW(onlyNul.Execute(), SAException);  // no statement at all
}

TEST(SADateTimeTest, ZeroDateAndConversions)
{
    // The number counts days from 1899-12-30, with the time of day as the fraction: 1.5 is one day
    // and twelve hours later.
    const SADateTime zero(0.0);
    EXPECT_EQ(zero.ToText(), "1899-12-30 00:00:00");
    EXPECT_EQ(SADateTime(1.5).ToText(), "1899-12-31 12:00:00");
    struct tm t {};
    // In struct tm, years count from 1900 and months from 0, so 124 and 1 mean February 2024; day
    // 29 exists because that is a leap year.
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    const SADateTime fromTm(t);
    EXPECT_EQ(fromTm.ToText(), "2024-02-29 23:59:58");
    const struct tm back = fromTm;
    EXPECT_EQ(back.tm_year, 124);
    EXPECT_EQ(back.tm_mday, 29);
    // The weekday was left at 0 in the input, so the 4 must have been worked out from the date.
    EXPECT_EQ(back.tm_wday, 4);  // a Thursday
    SADateTime parsed;
    // Accepts a T between date and time and drops the fraction of a second, so the result equals
    // the value made from whole seconds.
    EXPECT_TRUE(SADateTime::FromText("2024-02-29T23:59:58.123", parsed));
    EXPECT_EQ(parsed, fromTm);
    // Month 13 has the right form but is out of range; it is refused and not carried over into the
    // next year.
    EXPECT_FALSE(SADateTime::FromText("2024-13-01", parsed));
    EXPECT_FALSE(SADateTime::FromText("garbage", parsed));
}

}  // namespace
