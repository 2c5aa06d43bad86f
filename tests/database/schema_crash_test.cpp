// A first start killed at any point of the schema's creation and migration
// leaves a database that the next start opens and completes.
#include "db_test_env.h"
#include "schema_test_util.h"

#include "database/db_core.h"
#include "database/schema_tables.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fresh() may run many times within one test: it first undoes the previous run, then points mDir
// at a new folder that is configured but holds no started database.
class SchemaCrashTest : public ::testing::Test {
protected:
    void TearDown() override { Clean(); }
    void Fresh()
    {
        Clean();
        mDir = dbtest::MakeDataDir();
        ASSERT_FALSE(mDir.empty());
        ASSERT_EQ(DB_InitializeConfiguration(), 0u);
    }
    // The hook goes first, since the tests' lambdas capture locals by reference and must not be
    // called once those are gone. Clearing mDir makes a second call skip the removal.
    void Clean()
    {
        DbSchema::SetCheckpointHookForTesting(nullptr);
        dbtest::ResetDatabaseLayer();
        if (!mDir.empty()) dbtest::RemoveDir(mDir);
        mDir.clear();
    }
    std::string DbFile() const { return mDir + "/Databases/sqlite/VdDatabase"; }

    std::string mDir;
};

TEST_F(SchemaCrashTest, AStartKilledAtAnyCheckpointStartsCleanlyNextTime)
{
    // The checkpoints of one complete first start.
    std::vector<std::string> checkpoints;
    Fresh();
    DbSchema::SetCheckpointHookForTesting([&](const char* what) { checkpoints.emplace_back(what); });
    ASSERT_EQ(DB_Initialize(0, nullptr, nullptr), 0u);
    ASSERT_GT(checkpoints.size(), 30u);

    for (std::size_t killAt = 0; killAt < checkpoints.size(); ++killAt) {
        // Also drops the recording hook, so checkpoints stays fixed while the loop walks it.
        Fresh();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::size_t seen = 0;
            DbSchema::SetCheckpointHookForTesting([&](const char*) {
                // seen++ compares the count before this call: killAt 0 dies at the first
                // checkpoint, killAt 2 at the third. SIGKILL runs no handlers or destructors, so
                // nothing is tidied up.
                if (seen++ == killAt) kill(getpid(), SIGKILL);
            });
            (void)DB_Initialize(0, nullptr, nullptr);
            _exit(3);  // not reached: the start is killed first
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed at " << checkpoints[killAt];

        ASSERT_EQ(DB_Initialize(0, nullptr, nullptr), 0u) << "killed after " << checkpoints[killAt];
        schematest::RawDb db(DbFile());
        EXPECT_EQ(db.Versions(), schematest::CurrentVersions()) << "killed after " << checkpoints[killAt];
        EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.Value("SELECT count(*) FROM cellphone_carriers"), "1");
        // A new database gets 11 sequence rows; more would mean the second start inserted some
        // again.
        EXPECT_EQ(db.Value("SELECT count(*) FROM sequence"), "11");
    }
}

}  // namespace
