// The file road at volume: queueing 10,000 files for one contact (one
// DB_Files_Add per file) and reading that contact's send list (ids in queue
// order, then the records with their paths in batches of 292) out of 100,000
// file records over 100 contacts and several statuses. Beside each, in the
// same run and on the same database settings (WAL, synchronous NORMAL), the
// same work through plain SQLite C API statements: the two path rows, the
// file row and the sequence steps in one transaction per file, and one plain
// SELECT joining the path rows that returns the same columns.
#include "bench_database.h"
#include "database/db_core.h"
#include "records/file_records.h"
#include "records/record_query_keys.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Four benchmarks share one database, built on first use by Db() and kept until the process ends.
// The queueing pair adds rows, one side through the records layer and the other through its own
// SQLite connection, each under its own contact. The reading pair then both list the files of
// kQueueContact. They depend on BM_Records_Queue10000 having run exactly once before them, because
// both check for kQueued records at the end.
constexpr int kQueued = 10000;
constexpr int kBackground = 100000;
// Background records use contacts 1 to 100, so 101 and 102 start with no files and neither
// queueing benchmark adds to the other's list.
constexpr uint32_t kQueueContact = 101;
constexpr uint32_t kPlainContact = 102;

// Accepts several statements separated by semicolons. A failure ends the process, so callers need
// no check of their own.
void Exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
        std::abort();
    }
}

// Opens without the create flag, so the database file must already exist. WAL mode stays with the
// file, but synchronous belongs to the connection and has to be set on each new one. The caller
// closes the handle.
sqlite3* PlainConnection(const std::string& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 2000);
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
    return stmt;
}

struct Database : BenchDatabase {
    // The base constructor runs first, so its file member is ready when Populate opens it.
    // Populate creates no tables and relies on them being there.
    Database() : BenchDatabase("vd-bench-files") { Populate(); }

    // 100,000 records of 100 contacts in statuses 100 to 400, written
    // directly (set-up, not measured).
    void Populate()
    {
        sqlite3* db = PlainConnection(file);
        // One transaction covers all 300,000 inserts (two path rows and one file row per record);
        // otherwise each insert would pay for its own commit.
        Exec(db, "BEGIN IMMEDIATE");
        sqlite3_stmt* path = Prepare(db, "INSERT INTO dpaths(id, path) VALUES (?1, ?2)");
        sqlite3_stmt* row = Prepare(db,
                                    "INSERT INTO dfiles(file_id, time_stamp, path_id, relative_path_id, name, "
                                    "client_id, file_status, output_priority, file_size, date_submitted, transfer_id) "
                                    "VALUES (?1, datetime('now','localtime'), ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                    "datetime('now','localtime'), zeroblob(16))");
        const int statuses[] = {100, 200, 300, 400};
        for (int i = 1; i <= kBackground; ++i) {
            for (int k = 0; k < 2; ++k) {
                // Record i owns path ids 2i-1 (full path) and 2i (relative path): record 1 has 1
                // and 2, record 100,000 has 199,999 and 200,000. The file row below refers to the
                // same pair.
                sqlite3_bind_int(path, 1, 2 * i - 1 + k);
                sqlite3_bind_text(path, 2, k ? "sub/" : "/home/user/documents/", -1, SQLITE_STATIC);
                sqlite3_step(path);
                sqlite3_reset(path);
            }
            const std::string name = "file-" + std::to_string(i) + ".dat";
            sqlite3_bind_int(row, 1, i);
            sqlite3_bind_int(row, 2, 2 * i - 1);
            sqlite3_bind_int(row, 3, 2 * i);
            // SQLite takes a copy here because the binding outlasts name, which is destroyed at
            // the end of each pass.
            sqlite3_bind_text(row, 4, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(row, 5, 1 + i % 100);
            // The contact follows from i % 100 and 4 divides 100, so the records of one contact
            // share a status: contact 1 gets 100, contact 2 gets 200. Each contact has 1,000
            // records.
            sqlite3_bind_int(row, 6, statuses[i % 4]);
            sqlite3_bind_int(row, 7, i % 7);
            sqlite3_bind_int64(row, 8, 1000 + i % 997);
            if (sqlite3_step(row) != SQLITE_DONE) std::abort();
            sqlite3_reset(row);
        }
        sqlite3_finalize(path);
        sqlite3_finalize(row);
        // The rows were inserted with explicit ids, so the counters are moved to the highest id
        // used, 100,000 files and 200,000 paths. Ids drawn from them afterwards start above the
        // background rows.
        const std::string sequences =
            "UPDATE sequence SET next_id=" + std::to_string(kBackground) +
            " WHERE sequence_name='dfiles'; UPDATE sequence SET next_id=" + std::to_string(2 * kBackground) +
            " WHERE sequence_name='dpaths'";
        Exec(db, sequences.c_str());
        // ANALYZE runs once the rows are in, so the query planner has statistics that reflect the
        // full tables.
        Exec(db, "COMMIT; ANALYZE;");
        sqlite3_close(db);
    }
};

// The static is constructed by the first call, and that call pays for the whole set-up. Benchmarks
// therefore call it before their timed loop.
Database& Db()
{
    static Database db;
    return db;
}

fpb Block(uint32_t contact, int i)
{
    fpb b;
    (void)DB_Files_EmptyFPB(&b);
    b.client_id = contact;
    b.file_status = kFileStatusToSend;
    // Sizes run from 1,000 to 5,092 and priorities from 0 to 2. BM_Plain_Queue10000 uses the same
    // formulas, names and paths, so a change here has to be made there too.
    b.file_size = 1000 + static_cast<uint64_t>(i % 4093);
    b.file_size32 = static_cast<uint32_t>(b.file_size);
    b.output_priority = static_cast<uint32_t>(i % 3);
    b.date_submitted = DB_GetCurrentTimeStamp();
    const std::u16string name = u"upload-" + std::u16string(1, char16_t(u'a' + i % 26)) + u".pdf";
    DB_Files_SetNameW(&b, name.c_str());
    DB_Files_SetPathW(&b, u"/home/user/uploads/2026/");
    DB_Files_SetRelativePathW(&b, u"2026/");
    return b;
}

// ---- Queueing ---------------------------------------------------------------------

void BM_Records_Queue10000(benchmark::State& state)
{
    Db();
    for (auto _ : state) {
        for (int i = 0; i < kQueued; ++i) {
            fpb b = Block(kQueueContact, i);
            if (DB_Files_Add(&b, true, 0) != 0) state.SkipWithError("DB_Files_Add failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kQueued);
}

void BM_Plain_Queue10000(benchmark::State& state)
{
    sqlite3* db = PlainConnection(Db().file);
    // Raises the counter and returns its new value in a single statement, so no separate SELECT is
    // needed.
    sqlite3_stmt* step = Prepare(db, "UPDATE sequence SET next_id=next_id+?1 WHERE sequence_name=?2 RETURNING next_id");
    sqlite3_stmt* path = Prepare(db, "INSERT INTO dpaths(id, path) VALUES (?1, ?2)");
    sqlite3_stmt* row = Prepare(
        db,
        "INSERT INTO dfiles(FILE_ID, TIME_STAMP, PATH_ID, relative_path_id, NAME, JOB_ID, CLIENT_ID, FILE_STATUS, "
        "IN_MAIL_FOLDER, HASH, DEL_AFTER_SEND, output_priority, jobticket_id, date_submitted, date_transmitted, "
        "FILE_CREATOR, FILE_TYPE, DATE_CREATED, DATE_MODIFIED, AVN, transmit_time, transmit_error, output_config, "
        "remote_output_config, output_error, forward_to_contact_id, originating_contact, group_id, group_file_id, "
        "group_count, group_count_SENT, META_DATA_ID, forwarding_backlink, CRC, FILE_SIZE, transfer_id, "
        "NAME_PATH_HASH) VALUES (?1, datetime('now','localtime'), ?2, ?3, ?4, 0, ?5, 100, 0, 0, 0, ?6, 0, ?7, "
        "'1899-12-30 00:00:00', 0, 0, '1899-12-30 00:00:00', '1899-12-30 00:00:00', zeroblob(10), 0, 0, '', '', '', "
        "0, '', 0, 0, 0, 0, 0, 0, 0, ?8, zeroblob(16), NULL)");
    // Reserves count ids and returns the last of them: with the counter at 200,000, a count of 2
    // returns 200,002 and the block is 200,001 and 200,002. The value is read before the reset,
    // which discards the row.
    const auto next = [&](const char* name, int count) {
        sqlite3_bind_int(step, 1, count);
        sqlite3_bind_text(step, 2, name, -1, SQLITE_STATIC);
        if (sqlite3_step(step) != SQLITE_ROW) std::abort();
        const int64_t value = sqlite3_column_int64(step, 0);
        sqlite3_reset(step);
        return value;
    };
    for (auto _ : state) {
        for (int i = 0; i < kQueued; ++i) {
            // Counter steps, path rows and file row commit together. IMMEDIATE takes the write
            // lock at the start rather than at the first write.
            Exec(db, "BEGIN IMMEDIATE");
            const int64_t relative = next("dpaths", 2);
            for (int k = 0; k < 2; ++k) {
                sqlite3_bind_int64(path, 1, relative - 1 + k);
                sqlite3_bind_text(path, 2, k ? "2026/" : "/home/user/uploads/2026/", -1, SQLITE_STATIC);
                sqlite3_step(path);
                sqlite3_reset(path);
            }
            const std::string name = "upload-" + std::string(1, char('a' + i % 26)) + ".pdf";
            sqlite3_bind_int64(row, 1, next("dfiles", 1));
            sqlite3_bind_int64(row, 2, relative - 1);
            sqlite3_bind_int64(row, 3, relative);
            sqlite3_bind_text(row, 4, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(row, 5, kPlainContact);
            sqlite3_bind_int(row, 6, i % 3);
            sqlite3_bind_text(row, 7, "2026-12-13 12:00:00", -1, SQLITE_STATIC);
            sqlite3_bind_int64(row, 8, 1000 + i % 4093);
            if (sqlite3_step(row) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_reset(row);
            Exec(db, "COMMIT");
        }
    }
    // Statements are finalized first, since sqlite3_close refuses to close a connection that still
    // has some.
    sqlite3_finalize(step);
    sqlite3_finalize(path);
    sqlite3_finalize(row);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kQueued);
}

// ---- Reading the send list ----------------------------------------------------------

void BM_Records_SendList(benchmark::State& state)
{
    Db();
    std::size_t read = 0;
    for (auto _ : state) {
        DB_FileFilters f{};
        f.client_id = kQueueContact;
        // Equal start and stop narrow the status range to a single status.
        f.file_status_start = f.file_status_stop = kFileStatusToSend;
        f.max_output_priority = 0xFFFFFFFE;
        DB_FileIDList ids;
        if (DB_Files_FindFilesMatching(ids, kFC_Key_PrioritySize, kDB_ASCENDING, 0, 0, f) != 0)
            state.SkipWithError("search failed");
        uint64_t batch = 0;
        (void)DB_Files_GetMaxFileRecordsToRead(&batch);
        // Counts one pass only, so the check after the loop sees the last iteration and not the
        // sum of all five.
        read = 0;
        DB_FPBList records;  // one buffer for every batch, as a reader that keeps it
        for (std::size_t start = 0; start < ids.size(); start += batch) {
            // The last batch is cut at the end of the list: 10,000 ids in batches of 292 give 34
            // full batches and one of 72. Retrieval gets the same sort key and direction as the
            // search.
            const DB_FileIDList part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + batch)));
            records.clear();
            if (DB_Files_Retrieve_Multiple(part, records, kDB_FilesSelectAllKey, kFC_Key_PrioritySize, kDB_ASCENDING) !=
                0)
                state.SkipWithError("read failed");
            read += records.size();
            benchmark::DoNotOptimize(records.data());
        }
    }
    if (read != static_cast<std::size_t>(kQueued)) state.SkipWithError("wrong number of records");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(read));
}

void BM_Plain_SendList(benchmark::State& state)
{
    sqlite3* db = PlainConnection(Db().file);
    // dpaths is joined twice because a file row refers to two path rows. Priority and size repeat
    // together only after 3 * 4,093 = 12,279 files, so within 10,000 the pair is unique and
    // file_id has no ties to break.
    sqlite3_stmt* select =
        Prepare(db,
                "SELECT dfiles.*, dpaths.path, dpaths2.path AS relative_path FROM dfiles, dpaths, dpaths AS dpaths2 "
                "WHERE client_id=?1 AND file_status=100 AND output_priority<=?2 AND dfiles.path_id=dpaths.id AND "
                "dfiles.relative_path_id=dpaths2.id ORDER BY output_priority ASC, file_size ASC, file_id ASC");
    std::size_t read = 0;
    for (auto _ : state) {
        sqlite3_bind_int(select, 1, kQueueContact);
        // The limit needs the 64-bit bind: as a 32-bit int, 0xFFFFFFFE would become -2 and no
        // priority would match.
        sqlite3_bind_int64(select, 2, 0xFFFFFFFE);
        read = 0;
        const int columns = sqlite3_column_count(select);
        while (sqlite3_step(select) == SQLITE_ROW) {
            // Reading every column makes SQLite deliver the values, and the sum gives the compiler
            // a result it cannot drop.
            int64_t sum = 0;
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(select, c) == SQLITE_INTEGER)
                    sum += sqlite3_column_int64(select, c);
                else
                    sum += sqlite3_column_bytes(select, c) + (sqlite3_column_text(select, c) ? 1 : 0);
            }
            benchmark::DoNotOptimize(sum);
            ++read;
        }
        // The statement must be reset before the next iteration can bind to it again.
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (read != static_cast<std::size_t>(kQueued)) state.SkipWithError("wrong number of records");
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(read));
}

}  // namespace

// Registration order matters: the queueing benchmark fills the contact that the reading ones list.
// It is held to one iteration because a second would leave 20,000 files and fail their count
// check. The reading benchmarks change nothing and can repeat.
BENCHMARK(BM_Records_Queue10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_Queue10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Records_SendList)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_SendList)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
