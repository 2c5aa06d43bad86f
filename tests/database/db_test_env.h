// Shared set-up of the database tests: a private application-data folder
// holding the project's query files, and fakes of the record modules.
#pragma once

#include "database/db_queries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/shell_output.h"

namespace dbtest {

// Makes a temporary folder, points VONDREL_DATA_DIR at it and copies the query
// files into its "Databases" folder. Returns the folder.
std::string MakeDataDir();
void RemoveDir(const std::string& path);
// Brings the database layer back to its state at program start.
void ResetDatabaseLayer();

// Counters of the contact store fakes.
struct FakeCalls {
    int initialize = 0;
    int resetPolling = 0;
    int setupHost = 0;
    std::vector<std::string> loggedMessages;
};
FakeCalls& Calls();

// A private application-data folder with the query files loaded, and the
// database layer reset after the test.
class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static uint32_t Start();
    std::string DatabaseFile() const { return mDir + "/Databases/sqlite/VdDatabase"; }

    std::string mDir;
};

// An empty temporary folder for query files and a query store of its own.
class QueryFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { RemoveDir(mDir); }
    void Write(const std::string& name, const std::string& bytes) const;

    std::string mDir;
    DbQueries mQueries;
};

}  // namespace dbtest
