// Shared set-up of the log, job and transfer record tests: a private
// application-data folder with the project's query files, a started database
// with the log records registered, and a recorder of change notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace logtest {

struct Notification {
    uint16_t category = 0;
    uint16_t kind = 0;
    uint32_t id = 0;
    uint64_t hints = 0;
    bool hasList = false;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> sequences;
};
std::vector<Notification>& LogNotifications();

// Runs a shell command; its standard output.
std::string RunCommand(const std::string& command);
// Runs a python3 program with the database file as sys.argv[1]; its output.
std::string RunPython(const std::string& program, const std::string& databaseFile);

// Runs one statement on a pooled connection (test data only).
void Exec(const std::string& sql);
// The first column of the first row of a query, as text ("" when no row).
std::string Scalar(const std::string& sql);

class LogDbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string DatabaseFile() const;

    std::string mDir;
};

}  // namespace logtest
