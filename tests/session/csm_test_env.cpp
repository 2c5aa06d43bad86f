#include "csm_test_env.h"

#include <cstdlib>
#include <filesystem>

#include "assistant/record_modules.h"
#include "contacts/client_block.h"
#include "database/db_core.h"
#include "database/db_manager.h"
#include "runtime/secret_at_rest.h"

namespace csmtest {

void DatabaseTest::SetUp()
{
    char pattern[] = "/tmp/vd-csm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    namespace fs = std::filesystem;
    fs::create_directories(mDir + "/data/Databases");
    fs::create_directories(mDir + "/config");
    for (const char* name : {"queries.cfg", "queries_sqlite.cfg"})
        fs::copy_file(std::string(VD_SOURCE_DIR) + "/src/database/queries/" + name, mDir + "/data/Databases/" + name);
    setenv("VONDREL_DATA_DIR", (mDir + "/data").c_str(), 1);
    setenv("VONDREL_CONFIG_DIR", (mDir + "/config").c_str(), 1);
    ForgetSecretKey();
    RegisterAssistantRecordModules();
    ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    ASSERT_EQ(DB_Initialize(0, nullptr, nullptr), 0u);
}

void DatabaseTest::TearDown()
{
    (void)DB_Shutdown();
    DbManager::Instance().ResetForTesting();
    gDBIsOpen = 0;
    gQueries.Clear();
    ForgetSecretKey();
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
}

uint32_t DatabaseTest::AddContact(const std::string& name, const char* rights, uint32_t authId)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    DB_Client_SetName(&block, name.c_str());
    contacts::CopyField(block.mAccessRights, rights, false);
    block.mAuthID = authId;
    const uint32_t rc = DB_Client_Add(&block, kDB_NOTIFY, true);
    EXPECT_EQ(rc, 0u) << name;
    return rc == 0 ? block.mClientID : 0;
}

cpb DatabaseTest::Contact(uint32_t id, bool includeDeleted)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = id;
    if (DB_Client_Retrieve(&block, includeDeleted) != 0) {
        (void)DB_Client_EmptyCPB(&block);
        block.mClientID = 0;
    }
    return block;
}

}  // namespace csmtest
