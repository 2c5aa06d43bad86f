/*
 * Gives each log test a new database in its own temporary folder and tears it down afterwards.
 * Setup starts the real database layer with a callback that copies what it reports into one shared
 * list, which the tests read and clear. The helpers reach the same data by two roads: through the
 * program's own connection pool, and through a separate Python process that opens the file itself.
 */
#include "log_test_env.h"
#include "records_test_env.h"

#include "database/db_core.h"
#include "records/db_log.h"
#include "records/record_module.h"
#include "database/contact_store_services.h"
#include "runtime/file_record_services.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace logtest {

namespace {

// The lists arrive as pointers that may be null, so their contents are copied. hasList keeps a
// missing id list apart from an empty one.
void Record(uint32_t, uint16_t category, uint16_t kind, uint32_t id, uint64_t, const std::vector<uint32_t>* ts,
            const std::vector<uint32_t>*, uint64_t hints, const std::vector<uint32_t>* ids)
{
    Notification n;
    n.category = category;
    n.kind = kind;
    n.id = id;
    n.hints = hints;
    n.hasList = ids != nullptr;
    if (ids) n.ids = *ids;
    if (ts) n.sequences = *ts;
    LogNotifications().push_back(n);
}

}  // namespace

std::vector<Notification>& LogNotifications()
{
    static std::vector<Notification> list;
    return list;
}

std::string RunPython(const std::string& program, const std::string& databaseFile)
{
    char script[] = "/tmp/vd-logpy-XXXXXX";
    const int fd = mkstemp(script);
    if (fd < 0) return {};
    close(fd);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts. Error output is joined to the result, so a failing script shows its
    // message in the comparison.
    std::ofstream(script) << program;
    std::string out = testshell::Output(std::string("python3 ") + script + " '" + databaseFile + "' 2>&1");
    unlink(script);
    return out;
}

void Exec(const std::string& sql)
{
    auto con = DbManager::Instance().GetConnection("test");
    SACommand cmd(con, sql.c_str());
    cmd.Execute();
}

std::string Scalar(const std::string& sql)
{
    auto con = DbManager::Instance().GetConnection("test");
    SACommand cmd(con, sql.c_str());
    cmd.Execute();
    // No result set and no row both give an empty string.
    if (!cmd.isResultSet() || !cmd.FetchNext()) return {};
    return cmd.Field(1).asString().str();
}

void LogDbTest::SetUp()
{
    // The record module as the assistant registers it.
    RegisterRecordModule();
    rectest::RegisterEmptyContactStore();

    mDir = rectest::MakeDataFolderWithQueries("/tmp/vd-logs-XXXXXX");
    ASSERT_FALSE(mDir.empty());
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    ASSERT_EQ(DB_Initialize(0, nullptr, Record), 0u);
    DB_SetUINotifyCallback(Record);
    // Drops whatever the start itself reported, so a test sees its own notifications.
    LogNotifications().clear();
    DB_Log_SetAgingMaxRecords(1000);
}

void LogDbTest::TearDown()
{
    (void)DB_Shutdown();
    // The pool and the other global state outlive a test, so they are reset before the folder goes
    // and the next test starts.
    DbManager::Instance().ResetForTesting();
    gQueries.Clear();
    gDBIsOpen = 0;
    DB_SetUINotifyCallback(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
}

std::string LogDbTest::DatabaseFile() const
{
    return mDir + "/Databases/sqlite/VdDatabase";
}

}  // namespace logtest
