/*
 * Gives each contact test a program folder of its own, a running database and a record of the
 * notifications raised. SetUp registers the services and the contact store before it starts the
 * database. Every start passes in RecordAndDeliver, which notes a notification and delivers it
 * within the same call, so a test sees its effects as soon as the store call returns. Sqlite looks
 * at the file from a separate process, past the store's caches.
 */
#include "contacts_env.h"

#include "database/db_core.h"
#include "records/db_lists.h"
#include "records/record_module.h"
#include "runtime/file_record_services.h"
#include "runtime/secret_at_rest.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include "support/query_files.h"

namespace contactstest {

namespace {

void RecordAndDeliver(uint32_t source, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                      const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                      const std::vector<uint32_t>* ids)
{
    Notices().push_back({category, kind, id, hints});
    // The assistant queues these for its main thread; here they are delivered at once.
    DB_CallNotifyProcs(source, category, kind, id, refcon, ts, endTs, hints, ids);
}

}  // namespace

std::vector<Notice>& Notices()
{
    static std::vector<Notice> notices;
    return notices;
}

std::string RunCommand(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

void ContactsTest::SetUp()
{
    mDir = MakeProgramFolderWithQueries("/tmp/vd-contacts-XXXXXX");
    ASSERT_FALSE(mDir.empty());
    ForgetSecretKey();

    RegisterRecordModule();
    FileRecordServices services = GetFileRecordServices();
    FillListServices(services);
    // Replaced after FillListServices, so that the list services cannot overwrite it.
    services.DB_Log_Add = [](lpb*, uint16_t, uint16_t, bool) { return 0; };
    RegisterFileRecordServices(services);
    RegisterContactStore();
    Notices().clear();
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    ASSERT_EQ(StartDatabase(), 0u);
}

uint32_t ContactsTest::StartDatabase()
{
    return DB_Initialize(0, nullptr, RecordAndDeliver);
}

void ContactsTest::StopDatabase()
{
    (void)DB_Shutdown();
    // Clearing this state lets one process start the database again. A test may already have
    // stopped it before TearDown does.
    DbManager::Instance().ResetForTesting();
    gDBIsOpen = 0;
}

void ContactsTest::TearDown()
{
    StopDatabase();
    gQueries.Clear();
    ForgetSecretKey();
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
}

std::string ContactsTest::Sqlite(const std::string& sql) const
{
    // The shell sees the SQL within double quotes, so its string values need single quotes.
    return RunCommand("sqlite3 '" + DatabaseFile() + "' \"" + sql + "\"");
}

uint32_t ContactsTest::AddContact(const std::string& name, const char* rights)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    DB_Client_SetName(&block, name.c_str());
    contacts::CopyField(block.mAccessRights, rights, false);
    const uint32_t rc = DB_Client_Add(&block, kDB_NOTIFY, true);
    // ASSERT_EQ works only in functions returning void, so a failure is noted here and 0 returned.
    EXPECT_EQ(rc, 0u) << name;
    return rc == 0 ? block.mClientID : 0;
}

cpb EmptyBlock()
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    return block;
}

}  // namespace contactstest
