// Shared set-up of the database tests: a private application-data folder
// holding the project's query files, and fakes of the record modules.
#pragma once

#include <string>
#include <vector>

namespace dbtest {

// Makes a temporary folder, points VONDREL_DATA_DIR at it and copies the query
// files into its "Databases" folder. Returns the folder.
std::string MakeDataDir();
void RemoveDir(const std::string& path);
// Brings the database layer back to its state at program start.
void ResetDatabaseLayer();
// Runs a shell command; its standard output.
std::string RunCommand(const std::string& command);

// Counters of the contact store fakes.
struct FakeCalls {
    int initialize = 0;
    int resetPolling = 0;
    int setupHost = 0;
    std::vector<std::string> loggedMessages;
};
FakeCalls& Calls();

}  // namespace dbtest
