// The connection's cache of prepared statements, checked from SQLite's side
// (the statements alive on the handle, from sqlite3_next_stmt, with their run
// and re-prepare counters and bound values) and from the system's (whether the
// database file is still open).
#include "platform/sqlkit/sqlkit.h"
#include "sqlite_file_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Descriptors of this process open on the file: a handle that sqlite3_close
// refused (statements left) keeps its file open.
int OpenDescriptors(const std::string& path)
{
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == path) ++count;
    }
    return count;
}

struct Alive {
    int count = 0;  // statements of this text on the handle
    int runs = 0;   // their runs, summed
    int reprepares = 0;
    bool busy = false;     // one of them is mid-run (not reset)
    std::string expanded;  // the text with the bound values of the last one
};

// The statements alive on a handle, by text.
std::map<std::string, Alive> AliveStatements(SAConnection& con)
{
    std::map<std::string, Alive> out;
    sqlite3* db = con.NativeHandle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
        Alive& a = out[sqlite3_sql(s)];
        ++a.count;
        a.runs += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
        a.reprepares += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
        a.busy = a.busy || sqlite3_stmt_busy(s);
        char* expanded = sqlite3_expanded_sql(s);
        a.expanded = expanded ? expanded : "";
        sqlite3_free(expanded);
    }
    return out;
}

class StatementCacheTest : public SqliteFileTest {
protected:
    void SetUp() override
    {
        SqliteFileTest::SetUp();
        if (HasFatalFailure()) return;
        Open(mCon);
        Run(mCon, "CREATE TABLE t(x INTEGER)");
        Run(mCon, "INSERT INTO t VALUES (1), (2), (3)");
    }

    // All values of column 1, as text.
    static std::vector<std::string> Column(SACommand& cmd)
    {
        std::vector<std::string> out;
        while (cmd.FetchNext())
            out.push_back(cmd.Field(1).isNull() ? "NULL" : cmd.Field(1).asString().str());
        return out;
    }

    SAConnection mCon;
};

TEST_F(StatementCacheTest, ATextIsPreparedOnceAndRunsAgainReset)
{
    const char* sum = "SELECT sum(x) FROM t WHERE x >= :low";
    for (int low = 1; low <= 3; ++low) {
        SACommand cmd(&mCon, sum);
        cmd.Param("low").setAsLong() = low;
        cmd.Execute();
        ASSERT_TRUE(cmd.FetchNext());
        EXPECT_EQ(cmd.Field(1).asLong(), (low == 1 ? 6 : low == 2 ? 5 : 3));
        // Left with its result unread: giving it back resets it.
    }
    auto alive = AliveStatements(mCon);
    ASSERT_EQ(alive.count(sum), 1u);
    EXPECT_EQ(alive[sum].count, 1);
    EXPECT_EQ(alive[sum].runs, 3);
    EXPECT_FALSE(alive[sum].busy);
    // Bindings are cleared: the kept statement holds no value of its last user.
    EXPECT_EQ(alive[sum].expanded, "SELECT sum(x) FROM t WHERE x >= NULL");

    // A reset statement holds no read lock: another connection writes at once.
    SAConnection writer;
    Open(writer, "0");
    EXPECT_NO_THROW(Run(writer, "INSERT INTO t VALUES (4)"));

    // A value left unset by the next user is NULL, not the last user's value.
    SACommand two(&mCon, "SELECT :a, :b");
    two.Param("a").setAsLong() = 5;
    two.Param("b").setAsLong() = 7;
    two.Execute();
    two.setCommandText("SELECT 1");  // gives "SELECT :a, :b" back
    SACommand third(&mCon, "SELECT :a, :b");
    third.Param("a").setAsLong() = 6;
    third.Execute();
    ASSERT_TRUE(third.FetchNext());
    EXPECT_EQ(third.Field(1).asLong(), 6);
    EXPECT_TRUE(third.Field(2).isNull());

    // Each statement of a text of several is kept, and the text runs whole
    // again from the cache.
    for (int i = 0; i < 2; ++i)
        Run(mCon, "INSERT INTO t VALUES (10); INSERT INTO t VALUES (20);");
    SACommand check(&mCon, "SELECT x FROM t ORDER BY x");
    check.Execute();
    EXPECT_EQ(Column(check), (std::vector<std::string>{"1", "2", "3", "4", "10", "10", "20", "20"}));
}

TEST_F(StatementCacheTest, LeastRecentlyUsedIdleStatementsGoFirst)
{
    mCon.setStatementCacheCapacity(2);
    const char* a = "SELECT 1";
    const char* b = "SELECT 2";
    const char* c = "SELECT 3";
    for (const char* text : {a, b, a, c})
        Run(mCon, text);
    auto alive = AliveStatements(mCon);
    EXPECT_EQ(alive.size(), 2u);
    EXPECT_EQ(alive.count(a), 1u);
    EXPECT_EQ(alive.count(c), 1u);
    EXPECT_EQ(alive[a].runs, 2);
    EXPECT_EQ(mCon.CachedStatementCount(), 2u);

    // Statements in use are never finalized by the cache; it shrinks once
    // they come back.
    {
        SACommand one(&mCon, a), two(&mCon, b), three(&mCon, c);
        for (SACommand* cmd : {&one, &two, &three})
            cmd->Execute();
        EXPECT_EQ(AliveStatements(mCon).size(), 3u);
        ASSERT_TRUE(one.FetchNext());
        EXPECT_EQ(one.Field(1).asLong(), 1);
    }
    EXPECT_EQ(AliveStatements(mCon).size(), 2u);

    // Lowering the capacity trims; 0 keeps nothing.
    mCon.setStatementCacheCapacity(1);
    EXPECT_EQ(AliveStatements(mCon).size(), 1u);
    mCon.setStatementCacheCapacity(0);
    Run(mCon, a);
    EXPECT_TRUE(AliveStatements(mCon).empty());
    EXPECT_EQ(mCon.CachedStatementCount(), 0u);
}

TEST_F(StatementCacheTest, NestedCommandsOfOneTextGetStatementsOfTheirOwn)
{
    const char* text = "SELECT x FROM t WHERE x >= :low ORDER BY x";
    SACommand outer(&mCon, text);
    outer.Param("low").setAsLong() = 1;
    outer.Execute();
    ASSERT_TRUE(outer.FetchNext());
    EXPECT_EQ(outer.Field(1).asLong(), 1);
    {
        SACommand inner(&mCon, text);
        inner.Param("low").setAsLong() = 2;
        inner.Execute();
        EXPECT_EQ(Column(inner), (std::vector<std::string>{"2", "3"}));
        EXPECT_EQ(AliveStatements(mCon)[text].count, 2);
    }
    // The outer run went on undisturbed; the inner one's statement is gone.
    EXPECT_EQ(Column(outer), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(AliveStatements(mCon)[text].count, 1);
    outer.Close();
    {
        // The kept statement is lent again, to one user only.
        SACommand first(&mCon, text), second(&mCon, text);
        first.Param("low").setAsLong() = 3;
        second.Param("low").setAsLong() = 1;
        first.Execute();
        second.Execute();
        EXPECT_EQ(Column(first), (std::vector<std::string>{"3"}));
        EXPECT_EQ(Column(second), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(AliveStatements(mCon)[text].count, 3);
    }
    EXPECT_EQ(AliveStatements(mCon)[text].count, 1);
}

TEST_F(StatementCacheTest, KeptStatementsFollowSchemaChanges)
{
    const char* all = "SELECT * FROM t ORDER BY 1";
    SACommand reader(&mCon, all);
    reader.Execute();
    EXPECT_EQ(reader.FieldCount(), 1);
    reader.Close();

    // A change on this connection.
    Run(mCon, "ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'new'");
    reader.Execute();
    ASSERT_EQ(reader.FieldCount(), 2);
    ASSERT_TRUE(reader.FetchNext());
    EXPECT_EQ(reader.Field("y").asString().str(), "new");
    reader.Close();

    // A change by another connection: the table goes and comes back with
    // other columns.
    SAConnection other;
    Open(other);
    Run(other, "DROP TABLE t");
    EXPECT_THROW(reader.Execute(), SAException);
    Run(other, "CREATE TABLE t(a TEXT, b TEXT, c TEXT)");
    Run(other, "INSERT INTO t VALUES ('p', 'q', 'r')");
    reader.Execute();
    ASSERT_EQ(reader.FieldCount(), 3);
    ASSERT_TRUE(reader.FetchNext());
    EXPECT_EQ(reader.Field("c").asString().str(), "r");
    reader.Close();

    // All of it on one statement, prepared again by SQLite each time.
    auto alive = AliveStatements(mCon);
    EXPECT_EQ(alive[all].count, 1);
    EXPECT_GE(alive[all].reprepares, 2);
}

TEST_F(StatementCacheTest, DisconnectFinalizesEveryStatementBeforeClosing)
{
    for (const char* text : {"SELECT 1", "SELECT 2", "SELECT x FROM t"})
        Run(mCon, text);
    SACommand open(&mCon, "SELECT x FROM t ORDER BY x");
    open.Execute();
    ASSERT_TRUE(open.FetchNext());  // mid-result
    EXPECT_EQ(AliveStatements(mCon).size(), 6u);  // SetUp's two as well
    EXPECT_EQ(OpenDescriptors(mPath), 1);

    mCon.Disconnect();
    EXPECT_EQ(OpenDescriptors(mPath), 0);
    EXPECT_EQ(mCon.CachedStatementCount(), 0u);
    EXPECT_THROW(open.Execute(), SAException);

    // Connected again, the command runs from a new statement.
    Open(mCon);
    open.Execute();
    EXPECT_EQ(Column(open), (std::vector<std::string>{"1", "2", "3"}));

    open.Close();
    mCon.Disconnect();
    EXPECT_EQ(OpenDescriptors(mPath), 0);

    // A connection that goes away before its command, with statements kept,
    // closes at once too.
    {
        std::unique_ptr<SACommand> left;
        {
            SAConnection brief;
            Open(brief);
            Run(brief, "SELECT count(*) FROM t");
            left = std::make_unique<SACommand>(&brief, "SELECT x FROM t");
            left->Execute();
            EXPECT_EQ(OpenDescriptors(mPath), 1);
        }
        EXPECT_EQ(OpenDescriptors(mPath), 0);
    }

    // A statement prepared outside the kit keeps the handle open until it is
    // finalized; nothing of the kit's is left behind it.
    Open(mCon);
    Run(mCon, "SELECT 1");
    sqlite3_stmt* foreign = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(mCon.NativeHandle(), "SELECT x FROM t", -1, &foreign, nullptr), SQLITE_OK);
    mCon.Disconnect();
    EXPECT_EQ(OpenDescriptors(mPath), 1);
    EXPECT_EQ(sqlite3_finalize(foreign), SQLITE_OK);
    EXPECT_EQ(OpenDescriptors(mPath), 0);
}

TEST_F(StatementCacheTest, ConnectionsPassedBetweenThreads)
{
    // The way the pool lends connections: one thread at a time, handed over
    // under a lock; a small cache makes the threads evict each other's texts.
    constexpr int kConnections = 2;
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::vector<std::unique_ptr<SAConnection>> connections;
    for (int i = 0; i < kConnections; ++i) {
        connections.push_back(std::make_unique<SAConnection>());
        Open(*connections.back());
        connections.back()->setStatementCacheCapacity(3);
    }
    std::mutex lock;
    std::vector<SAConnection*> idle;
    for (auto& con : connections)
        idle.push_back(con.get());
    std::atomic<int> wrong{0};
    auto work = [&](int seed) {
        for (int round = 0; round < kRounds; ++round) {
            SAConnection* con = nullptr;
            while (!con) {
                std::lock_guard guard(lock);
                if (!idle.empty()) {
                    con = idle.back();
                    idle.pop_back();
                }
            }
            const int pick = (seed + round) % 5;
            const std::string text =
                "SELECT count(*) FROM t WHERE x >= :low AND " + std::to_string(pick) + " = " + std::to_string(pick);
            {
                // Gone, with its statement, before the connection is handed on.
                SACommand cmd(con, text.c_str());
                cmd.Param("low").setAsLong() = pick;
                cmd.Execute();
                const long expected = pick <= 1 ? 3 : 4 - pick;
                if (!cmd.FetchNext() || cmd.Field(1).asLong() != expected) ++wrong;
            }
            std::lock_guard guard(lock);
            idle.push_back(con);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(work, i);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (auto& con : connections)
        EXPECT_LE(con->CachedStatementCount(), 3u);
}

}  // namespace
