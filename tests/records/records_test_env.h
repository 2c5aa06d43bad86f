// Shared set-up of the record tests: a private application-data folder with
// the project's query files, the record module registered, the database
// started; and a few helpers around the database file.
#pragma once

#include "records/file_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct sqlite3;

namespace rectest {

// Registers a contact store that holds no contacts and starts and stops
// without failing, so that the database starts without the real one.
void RegisterEmptyContactStore();

// Makes a temporary folder from `pattern` (mkdtemp's form), points the
// program's data folder at it and copies the query files into its
// "Databases" folder. The folder, or an empty text when it cannot be made.
std::string MakeDataFolderWithQueries(const char* pattern);

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Stops and starts the database layer on the same folder.
    void Restart();
    std::string DatabaseFile() const { return mDir + "/Databases/sqlite/VdDatabase"; }
    // Runs the sqlite3 command-line program on the database file.
    std::string Sqlite(const std::string& sql) const;

    std::string mDir;
};

// A block for a file to send to `client`, named and placed as given.
fpb MakeBlock(uint32_t client, const std::u16string& folder, const std::u16string& name, uint64_t size = 1000,
              uint32_t priority = 0);

// The notifications the database layer handed on, as the UI callback saw them.
struct Notification {
    uint16_t category, kind;
    uint32_t id;
    notify_data data;
    uint64_t hints;
    std::vector<uint32_t> ids;
    bool hasIds;
};
std::vector<Notification>& Notifications();

}  // namespace rectest
