// Writing and ageing the event log, side by side with the plain SQLite C API.
//
// One run, one database, the program's settings (WAL, synchronous NORMAL):
//   1. N records through the event logger (logger -> DB_Log_Add with
//      notification: sequence snapshot, row and message in one transaction,
//      sequence step), then the ageing pass over all of them (forced,
//      batches of 200, one transaction each);
//   2. N plain inserts into dLOG and dLOGMSGS, one transaction per record with
//      statements prepared once, then plain deletes of the same rows in
//      batches of 200, one transaction each.
// Usage: log_records_bench [records]   (default 100000)
#include "assistant/record_modules.h"
#include "database/db_core.h"
#include "records/db_log.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Starts the program's database in a new temporary folder, then times four stages in turn: logged
// writes, ageing, plain inserts and plain deletes. The plain stages use a second connection to the
// same file while the program's own database stays open. Their order matters, because rows left by
// the ageing pass would be counted and deleted along with the plain ones. Row counts taken after
// each stage are printed beside the times, to show how much work was really done.
constexpr const char* kMessage = "Received \"report-2026.pdf\" (1843.2000K/min; 1.2 MB in 00:00:01).";

// Goes up two levels from the path the compiler recorded for this source, so /a/bench/x.cpp gives
// /a. The source tree must still be there at run time, as the query files are copied from it.
std::string SourceDir()
{
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Accepts the success codes of prepare and exec (OK) as well as those of step (ROW, DONE), so one
// helper serves all of them.
void Check(int rc, sqlite3* db, const char* what)
{
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
}

uint32_t Count(sqlite3* db)
{
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT count(*) FROM dLOG", -1, &stmt, nullptr), db, "count");
    sqlite3_step(stmt);
    const auto n = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    char pattern[] = "/tmp/vd-logbench-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why pattern is a writable array and not
    // a pointer to a literal.
    const std::string dir = mkdtemp(pattern);
    setenv("VONDREL_DATA_DIR", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/Databases");
    // copy_file without an error_code throws if a source file is missing, so the run stops before
    // the database starts.
    for (const char* name : {"queries.cfg", "queries_sqlite.cfg"})
        std::filesystem::copy_file(SourceDir() + "/src/database/queries/" + name, dir + "/Databases/" + name);
    RegisterAssistantRecordModules();
    // DB_Initialize is reached only when the configuration call has returned 0.
    if (DB_InitializeConfiguration() != 0 || DB_Initialize(0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "database start failed\n");
        return 1;
    }
    const std::string file = DB_GetDatabaseFilePath();

    // ---- The program's path
    auto start = std::chrono::steady_clock::now();
    // i % 50 + 1 cycles through 1 to 50 (i = 49 gives 50, i = 50 gives 1). The plain loop binds
    // the same two values as client_id and file_id.
    for (uint32_t i = 0; i < records; ++i)
        logger(kMessage, i % 50 + 1, i, 2, 3, 0, 0, 0, 1);
    const double programWrite = Seconds(start);

    sqlite3* db = nullptr;
    Check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    sqlite3_busy_timeout(db, 2000);
    Check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), db,
          "pragma");
    const uint32_t written = Count(db);

    // The cut-off lies a day ahead, so records written moments ago already count as old. The plain
    // deletes reuse it.
    const uint32_t cutOff = DB_GetCurrentTimeStamp() + 86400;
    start = std::chrono::steady_clock::now();
    const int aged = DB_Log_Delete_Entries_Older_Than(cutOff, kDB_NOTIFY, true);
    const double programAge = Seconds(start);
    const uint32_t leftAfterAgeing = Count(db);

    // ---- Plain SQLite
    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* message = nullptr;
    // The NULL id leaves the choice of id to SQLite. The six placeholders are bound in column
    // order from error_code to file_id, skipping the literal 0 for meta_data_id.
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO dLOG(id, time_stamp, error_code, severity, entry_type, log_time, client_id, "
                             "meta_data_id, file_id) VALUES (NULL, datetime('now','localtime'), ?, ?, ?, ?, ?, 0, ?)",
                             -1, &row, nullptr),
          db, "prepare row");
    Check(sqlite3_prepare_v2(db, "INSERT INTO dLOGMSGS(id, log_message) VALUES (?, ?)", -1, &message, nullptr), db,
          "prepare message");
    // Converted once outside the timed loop. The string outlives the loop, so it can be bound as
    // SQLITE_STATIC without a copy.
    const std::string logTime = DB_TimeStampToSADateTime(DB_GetCurrentTimeStamp()).ToText();
    start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < records; ++i) {
        Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_bind_int64(row, 1, 0);
        sqlite3_bind_int64(row, 2, 3);
        sqlite3_bind_int64(row, 3, 3);
        sqlite3_bind_text(row, 4, logTime.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(row, 5, i % 50 + 1);
        sqlite3_bind_int64(row, 6, i);
        Check(sqlite3_step(row), db, "insert row");
        sqlite3_reset(row);
        // Ties the message to the row just inserted on this connection. It has to be read before
        // the message insert runs, because that insert changes the last rowid.
        sqlite3_bind_int64(message, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(message, 2, kMessage, -1, SQLITE_STATIC);
        Check(sqlite3_step(message), db, "insert message");
        sqlite3_reset(message);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    const double plainWrite = Seconds(start);
    sqlite3_finalize(row);
    sqlite3_finalize(message);
    const uint32_t plainWritten = Count(db);

    sqlite3_stmt* deleteMessages = nullptr;
    sqlite3_stmt* deleteRows = nullptr;
    // Both deletes choose their batch with the same subquery on dLOG. Ordering by time_stamp and
    // then id makes the choice definite even when many rows share a second.
    Check(sqlite3_prepare_v2(db,
                             "DELETE FROM dLOGMSGS WHERE id IN (SELECT id FROM dLOG WHERE time_stamp<=?1 "
                             "ORDER BY time_stamp, id LIMIT 200)",
                             -1, &deleteMessages, nullptr),
          db, "prepare delete messages");
    Check(sqlite3_prepare_v2(db,
                             "DELETE FROM dLOG WHERE id IN (SELECT id FROM dLOG WHERE time_stamp<=?1 "
                             "ORDER BY time_stamp, id LIMIT 200)",
                             -1, &deleteRows, nullptr),
          db, "prepare delete rows");
    const std::string cutOffText = DB_TimeStampToSADateTime(cutOff).ToText();
    start = std::chrono::steady_clock::now();
    for (;;) {
        Check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_bind_text(deleteMessages, 1, cutOffText.c_str(), -1, SQLITE_STATIC);
        // Messages go first, while their dLOG rows still exist to be selected. With the rows
        // deleted first, this subquery would pick the next 200 and leave the messages of the
        // deleted ones behind.
        Check(sqlite3_step(deleteMessages), db, "delete messages");
        sqlite3_reset(deleteMessages);
        sqlite3_bind_text(deleteRows, 1, cutOffText.c_str(), -1, SQLITE_STATIC);
        Check(sqlite3_step(deleteRows), db, "delete rows");
        sqlite3_reset(deleteRows);
        // sqlite3_changes reports the latest completed delete, here the one on dLOG, so removed
        // messages are not counted.
        const int deleted = sqlite3_changes(db);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        // Only an empty batch ends the loop, after its transaction is committed: 100,000 rows take
        // 500 batches and one more that finds nothing.
        if (deleted == 0) break;
    }
    const double plainDelete = Seconds(start);
    const uint32_t leftAfterPlain = Count(db);
    sqlite3_finalize(deleteMessages);
    sqlite3_finalize(deleteRows);
    sqlite3_close(db);

    std::printf("records: %u\n", records);
    std::printf("write  event logger path : %8.3f s  %9.0f records/s  (%u rows)\n", programWrite,
                records / programWrite, written);
    std::printf("write  plain SQLite       : %8.3f s  %9.0f records/s  (%u rows)\n", plainWrite, records / plainWrite,
                plainWritten);
    // Plain time divided by program time: 10 s against 20 s prints 0.50, and a value above 1 means
    // the program's path was faster.
    std::printf("write  ratio program/plain: %8.2f\n", plainWrite / programWrite);
    std::printf("age    ageing pass        : %8.3f s  (result 0x%X, %u rows left)\n", programAge,
                static_cast<unsigned>(aged), leftAfterAgeing);
    std::printf("age    plain deletes      : %8.3f s  (%u rows left)\n", plainDelete, leftAfterPlain);

    (void)DB_Shutdown();
    // The folder goes last, after the plain connection is closed and the program's database is
    // shut down.
    std::filesystem::remove_all(dir);
    return 0;
}
