// Inserts per second of a typical record statement (a log entry) through the
// connection pool and the SQL kit, one per transaction and batched, beside
// the same statement through the plain SQLite C API on the same database.
#include "bench_database.h"
#include "database/db_core.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Measures how fast one seven-column insert runs by two routes into one database file. The pool
// benchmarks borrow a connection and build a command inside the timed loop, while the plain ones
// open their connection and prepare their statement once before it. Each route has its own BindRow
// overload, and both must bind the same values for the rates to be comparable. The benchmarks
// share the database that Db() makes, so the table keeps growing from one to the next.
constexpr const char* kInsert =
    "INSERT INTO bench_log(client_id, file_id, error_code, log_time, severity, entry_type, message) "
    "VALUES (:client_id, :file_id, :error_code, :log_time, :severity, :entry_type, :message)";
constexpr const char* kMessage = "File \"report-2026.pdf\" sent to contact 'Accounting' (1.2 MB in 0.8 s)";
constexpr int kBatch = 1000;

struct Database : BenchDatabase {
    Database() : BenchDatabase("vd-bench")
    {
        auto con = DbManager::Instance().GetConnection("bench");
        SACommand cmd(con,
                      "CREATE TABLE bench_log(id INTEGER PRIMARY KEY, client_id INTEGER, file_id INTEGER, "
                      "error_code INTEGER, log_time INTEGER, severity INTEGER, entry_type INTEGER, message TEXT)");
        cmd.Execute();
    }
};

// Built on the first call and kept until the program exits, so the table is created once however
// often the benchmark functions are entered.
Database& Db()
{
    static Database db;
    return db;
}

void BindRow(SACommand& cmd, uint32_t i)
{
    // Cycles through 1 to 50: i = 49 gives 50, and i = 50 gives 1 again.
    cmd.Param("client_id").setAsUInt32(i % 50 + 1);
    cmd.Param("file_id").setAsUInt32(i);
    cmd.Param("error_code").setAsUInt32(0);
    cmd.Param("log_time").setAsUInt32(DB_GetCurrentTimeStamp());
    cmd.Param("severity").setAsUInt16() = 3;
    cmd.Param("entry_type").setAsUInt16() = 2;
    cmd.Param("message").setAsString() = kMessage;
}

void BindRow(sqlite3_stmt* stmt, uint32_t i)
{
    // Positions count from 1 and follow the order in which the named parameters first appear in
    // kInsert, so reordering its VALUES list means renumbering here.
    sqlite3_bind_int64(stmt, 1, i % 50 + 1);
    sqlite3_bind_int64(stmt, 2, i);
    sqlite3_bind_int64(stmt, 3, 0);
    sqlite3_bind_int64(stmt, 4, DB_GetCurrentTimeStamp());
    sqlite3_bind_int64(stmt, 5, 3);
    sqlite3_bind_int64(stmt, 6, 2);
    sqlite3_bind_text(stmt, 7, kMessage, -1, SQLITE_TRANSIENT);
}

// As a record module does it: borrow, make the command, bind, run, give back.
void BM_PoolInsertPerTransaction(benchmark::State& state)
{
    // Creates the database and table before timing starts.
    Db();
    uint32_t i = 0;
    for (auto _ : state) {
        auto con = DbManager::Instance().GetConnection("bench");
        SACommand cmd(con, kInsert);
        BindRow(cmd, ++i);
        DB_ExecuteSQLCommand(cmd);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PoolInsertBatched(benchmark::State& state)
{
    Db();
    uint32_t i = 0;
    for (auto _ : state) {
        auto con = DbManager::Instance().GetConnection("bench");
        // Declared after con, so it is destroyed before con on leaving the iteration.
        StDBAutoCommitSetter transaction(con, false);
        SACommand cmd(con, kInsert);
        for (int row = 0; row < kBatch; ++row) {
            BindRow(cmd, ++i);
            DB_ExecuteSQLCommand(cmd);
        }
        con->Commit();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

sqlite3* PlainConnection()
{
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. Calling
    // Db() here also ensures the table exists before the callers prepare kInsert.
    if (sqlite3_open_v2(Db().file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    return db;
}

void BM_PlainInsertPerTransaction(benchmark::State& state)
{
    sqlite3* db = PlainConnection();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    uint32_t i = 0;
    for (auto _ : state) {
        BindRow(stmt, ++i);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
        // The statement must be reset before the next BindRow, since SQLite refuses to bind to one
        // that has been stepped and not reset.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainInsertBatched(benchmark::State& state)
{
    sqlite3* db = PlainConnection();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    uint32_t i = 0;
    for (auto _ : state) {
        // Takes the write lock at once instead of at the first insert.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int row = 0; row < kBatch; ++row) {
            BindRow(stmt, ++i);
            if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_reset(stmt);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // One iteration writes kBatch rows, so 3 iterations count as 3000 items and the rate compares
    // with the single-insert benchmarks.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_PoolInsertPerTransaction);
BENCHMARK(BM_PlainInsertPerTransaction);
BENCHMARK(BM_PoolInsertBatched);
BENCHMARK(BM_PlainInsertBatched);

BENCHMARK_MAIN();
