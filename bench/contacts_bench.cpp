// The contact store beside plain SQLite, in one run on one database of 10,000
// contacts: names and access rights by contact id through the client cache
// beside "SELECT ... WHERE id=?", and the finders by authentication id and by
// name beside plain SELECTs with the same WHERE clauses (same schema and
// indexes). The plain side is measured twice: with the statement prepared once
// and reused, and prepared for every query (the store without its connections'
// statement caches). Each finder's rate is also given as a share of the
// prepared-once rate.
//
//   contacts_bench [contacts] [reads]
#include "assistant/record_modules.h"
#include "contacts/contact_store.h"
#include "database/db_core.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Strips two levels from this source's own path, so "/p/bench/contacts_bench.cpp" gives "/p", the
// project root. The path is the one the compiler was given, so the source tree must still be there
// when the benchmark runs.
std::string SourceDir()
{
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Gives the rate back as well as printing it, so that a finder and its plain counterpart can be
// compared by Share().
double Report(const char* what, long count, double seconds)
{
    std::printf("%-58s %10.0f /s  (%.3f s)\n", what, count / seconds, seconds);
    return count / seconds;
}

// The plain rate is the 100 % mark: a finder at 50,000 /s beside a plain 200,000 /s prints 25 %.
void Share(const char* what, double rate, double plainRate)
{
    std::printf("%-58s %10.0f %%\n", what, 100.0 * rate / plainRate);
}

// One query through the SQLite C API; prepared = reuse the statement.
class Plain {
public:
    // Keeps the pointer to the SQL text for later prepares, so the text must outlive the object;
    // the callers here pass string literals. The statement made here serves the prepared mode, and
    // the other mode leaves it idle.
    Plain(sqlite3* db, const char* sql) : mDb(db), mSql(sql) { sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr); }
    ~Plain() { sqlite3_finalize(mStmt); }
    // Runs the query to its end and returns the number of rows. `bind` receives the statement that
    // is about to be stepped, which is a new one on each call when `prepared` is false, so it must
    // set the parameters every time.
    template <typename Bind>
    int Run(bool prepared, Bind&& bind)
    {
        sqlite3_stmt* stmt = mStmt;
        if (!prepared) sqlite3_prepare_v2(mDb, mSql, -1, &stmt, nullptr);
        bind(stmt);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            // Fetching the columns as text makes the plain side pay for taking the values out, as
            // the store's calls hand back values too.
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                (void)sqlite3_column_text(stmt, c);
        }
        if (prepared) {
            // SQLite refuses new bindings on a stepped statement until it is reset. Clearing them
            // also drops the pointer to a text bound with SQLITE_STATIC.
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        } else {
            sqlite3_finalize(stmt);
        }
        return rows;
    }

private:
    // Borrowed: main closes the connection after the last Plain has gone.
    sqlite3* mDb;
    const char* mSql;
    sqlite3_stmt* mStmt = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    const long contacts = argc > 1 ? std::atol(argv[1]) : 10000;
    const long reads = argc > 2 ? std::atol(argv[2]) : 100000;
    char pattern[] = "/tmp/vd-contacts-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    // Both folders are set before the database starts, so that it opens under the temporary folder
    // and the removal at the end takes it away.
    setenv("VONDREL_DATA_DIR", (dir + "/data").c_str(), 1);
    setenv("VONDREL_CONFIG_DIR", (dir + "/config").c_str(), 1);
    std::filesystem::create_directories(dir + "/data/Databases");
    for (const char* name : {"queries.cfg", "queries_sqlite.cfg"})
        std::filesystem::copy_file(SourceDir() + "/src/database/queries/" + name, dir + "/data/Databases/" + name);
    RegisterAssistantRecordModules();
    if (DB_InitializeConfiguration() != 0 || DB_Initialize(0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "database start failed\n");
        return 1;
    }

    // ids[i] and names[i] belong to the same contact; the read loops below pick from them by
    // index.
    std::vector<uint32_t> ids;
    std::vector<std::string> names;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < contacts; ++i) {
        cpb block;
        (void)DB_Client_EmptyCPB(&block);
        char name[64];
        // Contact 42 becomes "Contact 00042" with authentication id 100042. Names and ids are thus
        // distinct, and a finder has one contact to find.
        std::snprintf(name, sizeof name, "Contact %05ld", i);
        DB_Client_SetName(&block, name);
        std::snprintf(block.mAccessRights, sizeof block.mAccessRights, "%s", i % 10 == 0 ? "CFSg" : "CFS");
        block.mAuthID = static_cast<uint32_t>(100000 + i);
        if (DB_Client_Add(&block, kDB_NOTIFY, true) != 0) {
            std::fprintf(stderr, "add %ld failed\n", i);
            return 1;
        }
        // The id is read back from the block after the add has succeeded.
        ids.push_back(block.mClientID);
        names.push_back(name);
    }
    Report("DB_Client_Add (with validation)", contacts, Seconds(start));

    sqlite3* db = nullptr;
    // A second, read-only connection to the file the store has open, so both sides query the same
    // rows.
    sqlite3_open_v2(DB_GetDatabaseFilePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Collects results from the timed calls and is printed at the end, which keeps the compiler
    // from dropping work whose result is otherwise unused.
    long sink = 0;

    // ---- names and access rights by id: one pass fills the cache, then reads
    start = std::chrono::steady_clock::now();
    for (uint32_t id : ids) {
        std::string name;
        char rights[32];
        sink += DB_Client_GetNameByID(id, name) + DB_Client_GetAllAccessRights(id, rights) + name.size();
    }
    Report("client cache: first read of each contact (fills)", contacts, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < reads; ++i) {
        // Goes round the contacts in order: with 10,000 of them, read 10,003 takes index 3.
        const uint32_t id = ids[static_cast<size_t>(i) % ids.size()];
        std::string name;
        char rights[32];
        sink += DB_Client_GetNameByID(id, name) + DB_Client_GetAllAccessRights(id, rights) + name.size();
    }
    Report("client cache: name + access rights by id", reads, Seconds(start));
    for (bool prepared : {true, false}) {
        Plain byId(db, "SELECT name, access_rights FROM dclient WHERE id=?");
        // The clock starts after the constructor's prepare, so the prepared-once figure holds
        // binding, stepping and reset alone.
        start = std::chrono::steady_clock::now();
        for (long i = 0; i < reads; ++i)
            sink += byId.Run(
                prepared, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, ids[static_cast<size_t>(i) % ids.size()]); });
        Report(prepared ? "plain SELECT ... WHERE id=? (prepared once)" : "plain SELECT ... WHERE id=? (prepared each)",
               reads, Seconds(start));
    }

    // ---- finders
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < reads; ++i) {
        uint32_t found = 0;
        // Repeats the formula used when adding: with 10,000 contacts, read 12,345 looks for
        // 102345, which exists.
        sink += DB_Client_FindClientByAuthenID(static_cast<uint32_t>(100000 + i % contacts), &found) + found;
    }
    const double byAuthRate = Report("DB_Client_FindClientByAuthenID", reads, Seconds(start));
    double plainRate = 0;
    for (bool prepared : {true, false}) {
        Plain byAuth(db, "SELECT id, deleted, auth_id FROM dclient WHERE deleted=0 AND auth_id=?");
        start = std::chrono::steady_clock::now();
        for (long i = 0; i < reads; ++i)
            sink += byAuth.Run(prepared, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, 100000 + i % contacts); });
        const double rate =
            Report(prepared ? "plain SELECT by auth_id (prepared once)" : "plain SELECT by auth_id (prepared each)",
                   reads, Seconds(start));
        // Keeps the prepared-once rate as the base for Share(); the later pass that prepares per
        // query must not replace it.
        if (prepared) plainRate = rate;
    }
    Share("finder by auth id / plain prepared once", byAuthRate, plainRate);
    start = std::chrono::steady_clock::now();
    for (long i = 0; i < reads; ++i) {
        uint32_t found = 0;
        sink += DB_Client_FindClientIDByName(names[static_cast<size_t>(i) % names.size()].c_str(), &found) + found;
    }
    const double byNameRate = Report("DB_Client_FindClientIDByName", reads, Seconds(start));
    for (bool prepared : {true, false}) {
        Plain byName(db, "SELECT id, deleted FROM dclient WHERE deleted=0 AND name=?");
        start = std::chrono::steady_clock::now();
        for (long i = 0; i < reads; ++i)
            sink += byName.Run(prepared, [&](sqlite3_stmt* s) {
                const std::string& n = names[static_cast<size_t>(i) % names.size()];
                // SQLITE_STATIC makes SQLite use the string in place without copying. That holds
                // because `names` is not changed any more and outlives the query.
                sqlite3_bind_text(s, 1, n.data(), static_cast<int>(n.size()), SQLITE_STATIC);
            });
        const double rate =
            Report(prepared ? "plain SELECT by name (prepared once)" : "plain SELECT by name (prepared each)", reads,
                   Seconds(start));
        // Reuses the variable of the authentication id pass, whose share has been printed by now.
        if (prepared) plainRate = rate;
    }
    Share("finder by name / plain prepared once", byNameRate, plainRate);

    // The statements were finalized when their loop scopes ended; sqlite3_close would refuse to
    // close with one still open.
    sqlite3_close(db);
    (void)DB_Shutdown();
    // With an error code the removal does not throw, so a leftover folder cannot fail a finished
    // run.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::printf("(checksum %ld)\n", sink);
    return 0;
}
