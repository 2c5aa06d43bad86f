/*
 * Builds the surroundings in which record tests run against a real database file. SetUp registers
 * the modules, makes the data folder, starts the database and then empties the recorder; TearDown
 * goes the other way. The order matters, because the start relies on the registered modules and on
 * the folder set in the environment. Callback fills the one list that Notifications() hands out,
 * and tests read and clear it there.
 */
#include "records_test_env.h"

#include "database/db_core.h"
#include "records/record_module.h"
#include "database/contact_store_services.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include "support/query_files.h"
#include "support/shell_output.h"

namespace rectest {

namespace {

void Callback(uint32_t, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon, const std::vector<uint32_t>*,
              const std::vector<uint32_t>*, uint64_t hints, const std::vector<uint32_t>* ids)
{
    Notification n{category, kind, id, {}, hints, ids ? *ids : std::vector<uint32_t>{}, ids != nullptr};
    // refcon is a pointer to notify_data only when the hint bit says so. The data is copied here,
    // so a recorded entry does not depend on that pointer later.
    if (refcon && (hints & FILE_NOTIFY_REFCON)) n.data = *reinterpret_cast<const notify_data*>(refcon);
    Notifications().push_back(n);
}

uint32_t StartDatabase()
{
    const uint32_t rc = DB_InitializeConfiguration();
    if (rc != 0) return rc;
    return DB_Initialize(0, nullptr, Callback);
}

void StopDatabase()
{
    (void)DB_Shutdown();  // also after a start that failed
    // The singletons outlive a test, so their state is cleared by hand; otherwise the next start
    // in the same process would meet what this one left.
    DbManager::Instance().ResetForTesting();
    gQueries.Clear();
    gDBIsOpen = 0;
}

}  // namespace

std::vector<Notification>& Notifications()
{
    static std::vector<Notification> list;
    return list;
}

// The contact store is another module; an empty one stands in for it.
void RegisterEmptyContactStore()
{
    // Value-initialised, so a service that is not assigned below starts out empty instead of
    // undefined.
    ContactStoreServices noContacts{};
    noContacts.DB_Client_Initialize = [] { return 0u; };
    noContacts.DB_Client_Shutdown = [] { return 0u; };
    noContacts.DB_Client_SetupHostID = [] { return 0u; };
    noContacts.DB_Client_ResetAllMailboxPollingDates = [] { return 0u; };
    noContacts.DB_Client_FindClientIDsByName = [](const std::vector<std::string>&, std::vector<uint32_t>& ids) {
        ids.clear();
        return 0u;
    };
    (void)RegisterContactStoreServices(noContacts);
}

std::string MakeDataFolderWithQueries(const char* pattern)
{
    std::string folder = pattern;
    // mkdtemp writes the chosen name over the XXXXXX in place, which is why it works on a copy of
    // the pattern.
    if (!mkdtemp(folder.data())) return {};
    setenv("VONDREL_DATA_DIR", folder.c_str(), 1);
    namespace fs = std::filesystem;
    fs::create_directories(folder + "/Databases");
    CopyQueryFiles(folder + "/Databases");
    return folder;
}

void RecordsTest::SetUp()
{
    RegisterRecordModule();
    RegisterEmptyContactStore();
    mDir = MakeDataFolderWithQueries("/tmp/vd-records-XXXXXX");
    ASSERT_FALSE(mDir.empty());
    ASSERT_EQ(StartDatabase(), 0u);
    // Drops whatever the start itself reported, so a test counts only its own notifications.
    Notifications().clear();
}

void RecordsTest::TearDown()
{
    // The database is stopped before its files are removed. GoogleTest also comes here after a
    // failed assertion in SetUp.
    StopDatabase();
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
}

void RecordsTest::Restart()
{
    // The folder, the registrations and the recorded notifications stay, so a test can compare
    // across the restart.
    StopDatabase();
    ASSERT_EQ(StartDatabase(), 0u);
}

std::string RecordsTest::Sqlite(const std::string& sql) const
{
    // The statement stands in double quotes for the shell, so single-quoted SQL texts pass
    // through. Error output joins the result and makes a comparison fail visibly.
    return testshell::Output("sqlite3 '" + DatabaseFile() + "' \"" + sql + "\" 2>&1");
}

fpb MakeBlock(uint32_t client, const std::u16string& folder, const std::u16string& name, uint64_t size,
              uint32_t priority)
{
    fpb block;
    (void)DB_Files_EmptyFPB(&block);
    block.client_id = client;
    block.file_status = kFileStatusToSend;
    block.file_size = size;
    block.file_size32 = static_cast<uint32_t>(size);
    block.output_priority = priority;
    DB_Files_SetNameW(&block, name.c_str());
    DB_Files_SetPathW(&block, folder.c_str());
    DB_Files_SetRelativePathW(&block, u"");
    return block;
}

}  // namespace rectest
