// The connection pool, its leases and the selections that keep a connection.
#include "db_test_env.h"

#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "support/database_lock.h"
#include "support/hang_limit.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace {

// A temporary lease cannot hand out its connection: it would be returned at
// the end of the statement while the pointer lives on.
static_assert(!std::is_convertible_v<DbConnectionLease&&, SAConnection*>);
static_assert(std::is_convertible_v<DbConnectionLease&, SAConnection*>);

class DbPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mDir = dbtest::MakeDataDir();
        ASSERT_EQ(DB_InitializeConfiguration(), 0u);
        ASSERT_EQ(DB_Initialize(0, nullptr, nullptr), 0u);
    }
    void TearDown() override
    {
        dbtest::ResetDatabaseLayer();
        dbtest::RemoveDir(mDir);
    }
    DbManager& Manager() { return DbManager::Instance(); }
    DbConnectionPool& Pool() { return Manager().Pool(); }

    // Runs `sql`, a write that must fail, on a connection of the pool: the
    // code the manager makes of its failure.
    uint32_t CodeOfAFailedWrite(const std::string& sql)
    {
        auto lease = Manager().GetConnection("test");
        SACommand write(lease, sql.c_str());
        try {
            write.Execute();
            ADD_FAILURE() << "expected a busy error";
        } catch (const SAException& e) {
            return Manager().HandleSaException("test", e, lease, &write);
        }
        return 0;
    }

    std::string mDir;
};

// A cooperative thread that counts its turns until it is told to stop.
struct Ticker {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<int> turns{0};  // counted under the baton; read by any thread
};

void TickUntilStopped(void* argument)
{
    auto* ticker = static_cast<Ticker*>(argument);
    while (!ticker->stop.load()) {
        ++ticker->turns;
        CooperativeThread::YieldToAnyThread(1);
    }
    ticker->ended = true;
    CooperativeThread::ScheduleDisposal(CooperativeThread::GetCurrentThread());
}

// Another program holds the database; this thread keeps the baton meanwhile,
// except where its write waits.
TEST_F(DbPoolTest, AWriteWaitingForABusyDatabaseGivesTheBatonUpExceptUnderThePoolsLock)
{
    ASSERT_TRUE(CooperativeThread::Initialize());
    Ticker ticker;
    CooperativeThreadInfo* record = nullptr;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(&TickUntilStopped, "ticker", &ticker, false, &record), 0);
    ASSERT_TRUE(testlimits::RepeatUntil([&] { return ticker.turns > 0; },
                                        [] { CooperativeThread::YieldToAnyThread(1); }));
    const std::string database = mDir + "/Databases/sqlite/VdDatabase";
    {
        SCOPED_TRACE("a borrower's write: the other threads go on while it waits");
        // The other program commits once the ticker has had three turns
        // since the write began, which only a write that gives the baton up
        // while it waits lets come; the write waits for the commit (the hang
        // limit in place of the busy timeout), and so for the turns.
        DatabaseLock lock(database);
        ASSERT_TRUE(lock.Held());
        auto lease = Manager().GetConnection("test");
        const int before = ticker.turns;
        std::thread committer([&] {
            (void)testlimits::WaitUntil([&] { return ticker.turns >= before + 3; }, std::chrono::milliseconds(1));
            lock.Release();
        });
        {
            const SABusyDeadline deadline(std::chrono::steady_clock::now() + testlimits::kHangLimit);
            try {
                SACommand write(lease, "CREATE TABLE busy_probe_borrower(x)");
                write.Execute();
            } catch (const SAException& e) {
                ADD_FAILURE() << "the database stayed busy: " << e.ErrNativeCode();
            }
        }
        committer.join();
        EXPECT_GE(ticker.turns - before, 3);
    }
    {
        SCOPED_TRACE("a write under the pool's lock: the baton stays");
        DatabaseLock lock(database);
        ASSERT_TRUE(lock.Held());
        auto lease = Manager().GetConnection("test");
        DbUnderPoolLock underLock;
        const int before = ticker.turns;
        const auto start = std::chrono::steady_clock::now();
        try {
            SACommand write(lease, "CREATE TABLE busy_probe_under_lock(x)");
            write.Execute();
            ADD_FAILURE() << "expected a busy error";
        } catch (const SAException& e) {
            EXPECT_EQ(e.ErrNativeCode() & 0xFF, SQLITE_BUSY);
        }
        // The busy timeout of every pooled connection (2 s) ran out.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
        EXPECT_EQ(ticker.turns - before, 0);
    }

    ticker.stop = true;
    EXPECT_TRUE(testlimits::RepeatUntil([&] { return ticker.ended.load(); },
                                        [] { CooperativeThread::YieldToAnyThread(1); }));
    CooperativeThread::Shutdown();
}

// A statement that another program's lock keeps out past its wait fails as
// a locked database, and the text of its code says so: the database and how
// long the statement waited for it, not that database files are missing.
TEST_F(DbPoolTest, AStatementKeptOutByAnotherProgramsLockFailsAsALockedDatabaseAndItsTextSaysSo)
{
    DatabaseLock lock(mDir + "/Databases/sqlite/VdDatabase");
    ASSERT_TRUE(lock.Held());
    (void)DB_TakeBusyFailure();
    const uint32_t code = CodeOfAFailedWrite("CREATE TABLE busy_probe_text(x)");
    EXPECT_EQ(code, kDB_DatabaseBusy);
    EXPECT_TRUE(DB_TakeBusyFailure());
    // The busy timeout of every pooled connection (2 s) ran out.
    const unsigned waited = DB_LastBusyWaitMs();
    EXPECT_GE(waited, 2000u);
    EXPECT_EQ(ModuleErrorText(code), "Could not read or write records because the database " +
                                         DB_GetDatabaseFilePath() +
                                         " was held locked by another connection or program for more than " +
                                         std::to_string(waited / 1000) + " seconds.");
}

// The text of a locked database tells the whole seconds the statement
// waited, in words that fit any statement (a page's request, a call's
// set-up, the engine's own): tried once without a wait, it names no time
// (never "0 seconds"); a wait of one to two seconds is "more than a second".
TEST_F(DbPoolTest, ALockedDatabasesTextTellsTheWholeSecondsWaitedAndNeverZero)
{
    DatabaseLock lock(mDir + "/Databases/sqlite/VdDatabase");
    ASSERT_TRUE(lock.Held());
    const std::string locked = "Could not read or write records because the database " + DB_GetDatabaseFilePath() +
                               " was held locked by another connection or program";
    const struct Case {
        const char* what;
        std::optional<std::chrono::milliseconds> deadline;  // from now; none: the connection's own 2 s
    } cases[] = {
        {"tried once, without a wait", std::chrono::milliseconds(-1000)},
        {"waited a second and a half", std::chrono::milliseconds(1500)},
        {"waited its connection's 2 s", std::nullopt},
    };
    int table = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<SABusyDeadline> bound;
        if (c.deadline) bound.emplace(std::chrono::steady_clock::now() + *c.deadline);
        const uint32_t code = CodeOfAFailedWrite("CREATE TABLE busy_text_" + std::to_string(++table) + "(x)");
        ASSERT_EQ(code, kDB_DatabaseBusy);
        const unsigned seconds = DB_LastBusyWaitMs() / 1000;
        const std::string text = ModuleErrorText(code);
        EXPECT_EQ(text, seconds >= 2   ? locked + " for more than " + std::to_string(seconds) + " seconds."
                        : seconds == 1 ? locked + " for more than a second."
                                       : locked + ".");
        EXPECT_EQ(text.find(" 0 seconds"), std::string::npos);
        if (!c.deadline) {
            EXPECT_GE(seconds, 2u);
        }
    }
}

TEST_F(DbPoolTest, LendingCreatingAndReturning)
{
    EXPECT_EQ(Pool().AvailableCount(), 2u);
    EXPECT_EQ(Pool().BusyCount(), 0u);
    EXPECT_EQ(Pool().OpenCount(), 2);
    {
        auto a = Manager().GetConnection("a");
        auto b = Manager().GetConnection("b");
        auto c = Manager().GetConnection("c");  // created
        EXPECT_EQ(Pool().OpenCount(), 3);
        EXPECT_EQ(Pool().AvailableCount(), 0u);
        EXPECT_EQ(Pool().BusyCount(), 3u);
        EXPECT_NE(a.get(), c.get());
    }
    EXPECT_EQ(Pool().AvailableCount(), 3u);
    EXPECT_EQ(Pool().BusyCount(), 0u);
}

TEST_F(DbPoolTest, CommandsKeepTheConnectionUntilTheLastIsGone)
{
    auto lease = Manager().GetConnection("test");
    SAConnection* con = lease.get();
    auto first = std::make_unique<SACommand>(con, "SELECT 1");
    auto second = std::make_unique<SACommand>(con, "SELECT 2");
    lease.Release();
    EXPECT_TRUE(Pool().IsBusy(con));
    first.reset();
    EXPECT_TRUE(Pool().IsBusy(con));  // outstanding command
    second.reset();
    EXPECT_TRUE(Pool().IsAvailable(con));

    // A command told not to return keeps the connection out.
    auto again = Manager().GetConnection("test");
    con = again.get();
    auto kept = std::make_unique<SACommand>(con, "SELECT 3");
    kept->SetReturnToConnectionPoolOnDelete(false);
    again.Release();
    kept.reset();
    EXPECT_TRUE(Pool().IsBusy(con));

    // Dropping a table on a connection the caller hands in leaves it with
    // the caller, even when nothing else holds it.
    {
        SACommand create(con, "CREATE TABLE scratch(x)");
        create.SetReturnToConnectionPoolOnDelete(false);
        create.Execute();
    }
    Manager().DropDBObject(con, kDB_DropTableKey, kDB_ShowTablesKey, "scratch");
    EXPECT_TRUE(Pool().IsBusy(con));
    EXPECT_FALSE(Manager().FindTable("scratch"));

    Pool().ReturnConnection(con);
    Pool().ReturnConnection(con);  // a second return changes nothing
    EXPECT_EQ(Pool().AvailableCount(), 2u);
    EXPECT_EQ(Pool().BusyCount(), 0u);
    EXPECT_EQ(Pool().OpenCount(), 2);
}

TEST_F(DbPoolTest, ALeaseReturnsOnceWhateverThrows)
{
    const auto borrowThenThrow = [&] {
        auto con = Manager().GetConnection("thrower");
        {
            SACommand cmd(con, "SELECT 1");
            cmd.Execute();
        }  // the command is gone, the lease still holds the connection
        EXPECT_TRUE(Pool().IsBusy(con.get()));
        throw std::runtime_error("failure after the command");
    };
    EXPECT_THROW(borrowThenThrow(), std::runtime_error);
    EXPECT_EQ(Pool().BusyCount(), 0u);
    EXPECT_EQ(Pool().AvailableCount(), 2u);

    // A missing key throws before any command exists: nothing leaks.
    EXPECT_THROW(Manager().GetTableVersion("kDB_NoSuchKey"), uint32_t);
    EXPECT_EQ(Pool().BusyCount(), 0u);

    // Dropping several tables on one borrowed connection keeps it borrowed
    // until the end and returns it once.
    EXPECT_EQ(Manager().DropAllTables(), 0u);
    EXPECT_EQ(Pool().BusyCount(), 0u);
    EXPECT_EQ(Pool().AvailableCount(), 2u);
    EXPECT_FALSE(Manager().FindTable("SEQUENCE"));
}

TEST_F(DbPoolTest, AConnectionComesBackWithoutAnOpenTransaction)
{
    SAConnection* con = nullptr;
    {
        auto lease = Manager().GetConnection("forgetful");
        con = lease.get();
        con->setAutoCommit(SA_AutoCommitOff);
        SACommand cmd(lease, "INSERT INTO sequence(sequence_name, next_id) VALUES ('left_open', 1)");
        cmd.Execute();
        EXPECT_TRUE(con->InTransaction());
    }
    EXPECT_TRUE(Pool().IsAvailable(con));
    EXPECT_FALSE(con->InTransaction());
    EXPECT_EQ(con->AutoCommit(), SA_AutoCommitUnknown);
    EXPECT_EQ(Manager().GetCurSequenceId("left_open"), 0u);
}

TEST_F(DbPoolTest, DeadConnectionIsReconnectedAndStalledOnesReported)
{
    SAConnection* con = nullptr;
    {
        auto lease = Manager().GetConnection("test");
        con = lease.get();
        con->Disconnect();
    }
    EXPECT_TRUE(Pool().IsAvailable(con));
    {
        auto lease = Manager().GetConnection("again");
        auto other = Manager().GetConnection("other");
        EXPECT_TRUE(lease.get() == con || other.get() == con);
        EXPECT_TRUE(lease->isConnected());
        EXPECT_TRUE(other->isConnected());  // the dead one was connected again
        SACommand cmd(other, "SELECT 1");
        EXPECT_NO_THROW(cmd.Execute());

        auto* pooled = static_cast<PooledSAConnection*>(lease.get());
        pooled->SetTimeTaken(1000);
        static_cast<PooledSAConnection*>(other.get())->SetTimeTaken(4000);
        EXPECT_TRUE(Pool().KillStalledConnections(1000 + 3599).empty());
        const auto stalled = Pool().KillStalledConnections(1000 + 3600);
        ASSERT_EQ(stalled.size(), 1u);
        EXPECT_EQ(stalled[0], lease.get());
        EXPECT_TRUE(Pool().IsBusy(lease.get()));  // reported, not deleted under its borrower
    }
    EXPECT_EQ(Pool().BusyCount(), 0u);
}

// Reopening a closed pool when the database cannot be opened (its path is
// a link, which the kit refuses): the error reaches the caller, and the
// connections that did not open are neither counted nor kept.
TEST_F(DbPoolTest, AFailedReopenIsReportedAndItsConnectionsDropped)
{
    auto lease = Manager().GetConnection("lent across the reopening");
    SAConnection* lent = lease.get();
    Pool().CloseConnections(false);
    EXPECT_EQ(Pool().OpenCount(), 0);

    const std::string file = mDir + "/Databases/sqlite/VdDatabase";
    ASSERT_EQ(std::rename(file.c_str(), (file + ".real").c_str()), 0);
    ASSERT_EQ(::symlink("VdDatabase.real", file.c_str()), 0);
    EXPECT_NE(Pool().OpenConnections(2), 0u);
    EXPECT_EQ(Pool().OpenCount(), 0);
    EXPECT_FALSE(Pool().IsOpened());
    EXPECT_EQ(Pool().AvailableCount(), 0u);
    EXPECT_EQ(Pool().BusyCount(), 0u);
    EXPECT_EQ(Pool().GetConnection("none", false), nullptr);

    // The lent one is deleted when given back (a leak checker sees it if not).
    lease.Release();
    EXPECT_FALSE(Pool().IsAvailable(lent));
    EXPECT_EQ(Pool().AvailableCount(), 0u);

    ASSERT_EQ(std::remove(file.c_str()), 0);
    ASSERT_EQ(std::rename((file + ".real").c_str(), file.c_str()), 0);
    EXPECT_EQ(Pool().OpenConnections(2), 0u);
    EXPECT_EQ(Pool().OpenCount(), 2);
    EXPECT_EQ(Pool().AvailableCount(), 2u);
    auto again = Manager().GetConnection("reopened");
    SACommand cmd(again, "SELECT count(*) FROM sequence");
    EXPECT_NO_THROW(cmd.Execute());
}

// A borrower's transaction that cannot be rolled back when the connection
// comes back: the connection is dropped, and its work is not seen.
TEST_F(DbPoolTest, AConnectionWhoseRollbackFailsIsDropped)
{
    SAConnection* con = nullptr;
    {
        auto lease = Manager().GetConnection("rollback refused");
        con = lease.get();
        con->setAutoCommit(SA_AutoCommitOff);
        SACommand cmd(lease, "INSERT INTO sequence(sequence_name, next_id) VALUES ('left_open', 1)");
        cmd.Execute();
        ASSERT_TRUE(con->InTransaction());
        const auto refuseRollback = [](void*, int action, const char* verb, const char*, const char*, const char*) {
            return action == SQLITE_TRANSACTION && verb && std::string(verb) == "ROLLBACK" ? SQLITE_DENY : SQLITE_OK;
        };
        sqlite3_set_authorizer(con->NativeHandle(), refuseRollback, nullptr);
    }
    EXPECT_FALSE(Pool().IsAvailable(con));
    EXPECT_EQ(Pool().BusyCount(), 0u);
    EXPECT_EQ(Pool().AvailableCount(), 1u);
    EXPECT_EQ(Pool().OpenCount(), 1);
    EXPECT_EQ(Manager().GetCurSequenceId("left_open"), 0u);  // closing it rolled the work back
    auto a = Manager().GetConnection("a");
    auto b = Manager().GetConnection("b");  // a new one replaces it
    EXPECT_EQ(Pool().OpenCount(), 2);
}

TEST_F(DbPoolTest, SelectionsKeepTheirConnection)
{
    SAConnection* con = nullptr;
    int16_t slot = -1;
    {
        auto lease = Manager().GetConnection("selection");
        con = lease.get();
        auto* cmd = new SACommand(con, "SELECT next_id FROM sequence");
        cmd->Execute();
        slot = Manager().StoreCommand(cmd);
    }
    EXPECT_EQ(slot, 0);
    EXPECT_TRUE(Pool().IsBusy(con));
    EXPECT_EQ(DB_FreeSelect(slot), 0u);
    EXPECT_TRUE(Pool().IsAvailable(con));
    EXPECT_EQ(DB_FreeSelect(-1), 0u);
    EXPECT_EQ(DB_FreeSelect(slot), 0x10027u);
    {
        DBSelectionID id;
        auto lease = Manager().GetConnection("selection");
        auto* cmd = new SACommand(lease, "SELECT 1");
        id.Set(Manager().StoreCommand(cmd));
    }  // the id frees its forgotten selection
    EXPECT_EQ(Pool().BusyCount(), 0u);

    // 100 slots, lowest free first.
    std::vector<SACommand> commands(101);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(Manager().StoreCommand(&commands[static_cast<std::size_t>(i)]), i);
    EXPECT_EQ(Manager().StoreCommand(&commands[100]), -1);
    EXPECT_EQ(Manager().RemoveStoredCommand(42), &commands[42]);
    EXPECT_EQ(Manager().StoreCommand(&commands[100]), 42);
    for (int16_t i = 0; i < 100; ++i)
        Manager().RemoveStoredCommand(i);
}

// A selection still open at shutdown outlives its connection: freeing it
// afterwards touches nothing that is gone.
TEST_F(DbPoolTest, ASelectionOpenAtShutdownIsFreedSafely)
{
    int16_t slot = -1;
    {
        auto lease = Manager().GetConnection("selection");
        auto* cmd = new SACommand(lease, "SELECT 1 UNION ALL SELECT 2");
        cmd->Execute();
        ASSERT_TRUE(cmd->FetchNext());
        slot = Manager().StoreCommand(cmd);
    }
    ASSERT_GE(slot, 0);
    EXPECT_EQ(DB_Shutdown(), 0u);
    EXPECT_EQ(Pool().BusyCount(), 0u);
    SACommand* orphan = Manager().GetStoredCommand(slot);
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->Connection(), nullptr);
    EXPECT_FALSE(orphan->FetchNext());
    EXPECT_EQ(DB_FreeSelect(slot), 0u);
    EXPECT_EQ(Pool().AvailableCount(), 0u);
}

TEST_F(DbPoolTest, StatementRunners)
{
    const uint32_t before = Manager().SQLCount();
    std::vector<uint32_t> out;
    DB_SelectSQLResultsFromList("SELECT value FROM generate_series(1,9) WHERE value IN(", {}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Manager().SQLCount(), before);  // no statement ran
    {
        auto lease = Manager().GetConnection("setup");
        SACommand cmd(lease, "CREATE TABLE numbers(id INTEGER PRIMARY KEY)");
        cmd.Execute();
        cmd.setCommandText("INSERT INTO numbers VALUES (3),(5),(7)");
        cmd.Execute();
    }
    DB_SelectSQLResultsFromList("SELECT id FROM numbers WHERE id IN(", {5, 7, 9}, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{5, 7}));
    int64_t count = 0;
    DB_ExecuteSQLInsertOrUpdate("DELETE FROM numbers WHERE id > 3", count);
    EXPECT_EQ(count, 2);
    DB_ExecuteSQLCommandByKeys(0, kDB_SequenceGetAllEntriesKey, nullptr);
    EXPECT_THROW(DB_ExecuteSQLCommandByKeys(0, "kDB_NoSuchKey", nullptr), uint32_t);
    try {
        DB_ExecuteSQLInsertOrUpdate("INSERT INTO no_such_table VALUES (1)", count);
        FAIL();
    } catch (const SAException& e) {
        EXPECT_FALSE(e.ErrText().IsEmpty());
    }
    EXPECT_EQ(Pool().BusyCount(), 0u);
    EXPECT_GT(Manager().SQLCount(), before);
}

// Several threads advance one sequence through the pool: every id is handed
// out once.
TEST_F(DbPoolTest, ConcurrentSequenceIdsAreUnique)
{
    EXPECT_FALSE(Manager().CreateSequence(kDB_PathsTableNameKey));  // made by the start
    ASSERT_EQ(Manager().GetCurSequenceId("dPATHS"), 0u);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ids[static_cast<std::size_t>(t)].push_back(Manager().NewRecordID("dPATHS"));
        });
    for (auto& thread : threads)
        thread.join();
    std::set<uint32_t> all;
    for (const auto& list : ids)
        for (uint32_t id : list) {
            EXPECT_NE(id, 0u);
            all.insert(id);
        }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(Manager().GetCurSequenceId("dpaths"), static_cast<uint32_t>(kThreads * kEach));
    EXPECT_EQ(Pool().BusyCount(), 0u);
}

}  // namespace
