/*
 * Gives a database test its own application-data folder and puts the database layer back
 * afterwards. MakeDataDir registers the fakes before any start can call them, and DataDirTest then
 * loads the configuration but leaves opening the database to Start. The fakes report success, and
 * some of them record their calls in the one Calls() object, which lasts for the whole process and
 * is not cleared here.
 */
#include "db_test_env.h"

#include "database/db_core.h"
#include "database/contact_store_services.h"
#include "runtime/file_record_services.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace dbtest {

namespace {

int Ok()
{
    return 0;
}
int NoFiles(uint32_t* count)
{
    *count = 0;
    return 0;
}
int AddLog(lpb* record, uint16_t, uint16_t, bool)
{
    Calls().loggedMessages.push_back(record->log_message);
    return 0;
}

// The contact store is a later subsystem; these stand in for it.
uint32_t FakeClientInitialize()
{
    ++Calls().initialize;
    return 0;
}
uint32_t FakeClientShutdown()
{
    return 0;
}
uint32_t FakeSetupHostID()
{
    ++Calls().setupHost;
    return 0;
}
uint32_t FakeResetPolling()
{
    ++Calls().resetPolling;
    return 0;
}
uint32_t FakeFindIdsByName(const std::vector<std::string>&, std::vector<uint32_t>&)
{
    return 0;
}

}  // namespace

std::string MakeDataDir()
{
    FileRecordServices fakes{};
    fakes.DB_Lists_Initialize = Ok;
    fakes.DB_Garbage_Initialize = Ok;
    fakes.DB_Garbage_Shutdown = Ok;
    fakes.DB_Files_GetNumRecords = NoFiles;
    fakes.DB_Log_Initialize = Ok;
    fakes.DB_Log_Shutdown = Ok;
    fakes.DB_Log_Add = AddLog;
    RegisterFileRecordServices(fakes);
    (void)RegisterContactStoreServices(
        {FakeClientInitialize, FakeClientShutdown, FakeSetupHostID, FakeResetPolling, FakeFindIdsByName});

    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/vd-db-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    const std::string dir = pattern;
    setenv("VONDREL_DATA_DIR", dir.c_str(), 1);
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/Databases");
    for (const char* name : {"queries.cfg", "queries_sqlite.cfg"})
        fs::copy_file(std::string(VD_SOURCE_DIR) + "/src/database/queries/" + name, dir + "/Databases/" + name);
    return dir;
}

void RemoveDir(const std::string& path)
{
    // Taking an error code keeps a failed removal from throwing during tear-down.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void ResetDatabaseLayer()
{
    (void)DB_Shutdown();  // also between tests that never opened the database
    DbManager::Instance().ResetForTesting();
    // After this a test must run DB_InitializeConfiguration again before it can start the
    // database.
    gQueries.Clear();
    gDBIsOpen = 0;
}

FakeCalls& Calls()
{
    static FakeCalls calls;
    return calls;
}

void DataDirTest::SetUp()
{
    mDir = MakeDataDir();
    ASSERT_FALSE(mDir.empty());
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
}

void DataDirTest::TearDown()
{
    // Shuts the database down first, so its files are closed before the folder goes.
    ResetDatabaseLayer();
    RemoveDir(mDir);
}

uint32_t DataDirTest::Start()
{
    return DB_Initialize(0, nullptr, nullptr);
}

void QueryFolderTest::SetUp()
{
    char pattern[] = "/tmp/vd-queries-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    mQueries.InitVersionKeys();
}

void QueryFolderTest::Write(const std::string& name, const std::string& bytes) const
{
    // Binary mode keeps the line ends exactly as given, and the temporary stream closes at the end
    // of the statement, so the file is complete on return.
    std::ofstream(mDir + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace dbtest
