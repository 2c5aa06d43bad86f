// Runs the assistant program as a user would: on empty folders, waits for its
// ready event, asks it to quit, and looks at what it left on disk.
#include "platform/win32/named_event.h"
#include "support/assistant_ready.h"
#include "support/hang_limit.h"
#include "support/log_records.h"
#include "support/program_dirs.h"
#include "support/shell_output.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Assistant {
public:
    Assistant()
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(VD_ASSISTANT_PATH, VD_ASSISTANT_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Assistant()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Sends SIGTERM and answers the exit status (-1 when it did not exit normally).
    int Quit()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Starts the assistant, waits for its ready event and asks it to quit.
void StartAndQuit()
{
    Assistant assistant;
    ASSERT_TRUE(WaitUntilAssistantReady());
    EXPECT_EQ(assistant.Quit(), 0);
}

TEST(AssistantStart, CreatesItsFilesAndQuitsCleanly)
{
    ScopedProgramDirs dirs;
    const std::string data = dirs.root() + "/data";
    ASSERT_NO_FATAL_FAILURE(StartAndQuit());

    const std::string database = data + "/Databases/sqlite/VdDatabase";
    struct stat st {};
    ASSERT_EQ(::stat(database.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data + "/Databases/sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testshell::Output("sqlite3 '" + database + "' 'PRAGMA integrity_check'"), "ok\n");
    EXPECT_EQ(testshell::Output("sqlite3 '" + database + "' 'PRAGMA journal_mode'"), "wal\n");
    EXPECT_TRUE(std::filesystem::exists(data + "/Databases/queries_sqlite.cfg"));
    EXPECT_TRUE(std::filesystem::exists(data + "/Security/openssl.cfg"));
    EXPECT_TRUE(std::filesystem::exists(data + "/Logs/vd_syslog .txt"));

    // A second start finds everything in place.
    StartAndQuit();
}

// A start over a large event log is ready and quits cleanly. (The log tab
// reads only its newest records, after the ready event: StatusDialogTest
// checks both; bench/assistant_start_bench times the start.)
TEST(AssistantStart, StartsAndQuitsOverALargeEventLog)
{
    ScopedProgramDirs dirs;
    const std::string database = dirs.root() + "/data/Databases/sqlite/VdDatabase";
    ASSERT_NO_FATAL_FAILURE(StartAndQuit());
    ASSERT_TRUE(testdb::AddLogRecords(database, 100000));
    ASSERT_NO_FATAL_FAILURE(StartAndQuit());
    EXPECT_EQ(testshell::Output("sqlite3 '" + database + "' 'SELECT count(*) >= 100000 FROM dLOG'"), "1\n")
        << "the start kept the log";
}

// What a killed run left is cleared when the assistant starts. Contacts live
// for one run (every start empties the contact table), so a file that still
// waits to be sent is left over, and is marked deleted; the record of a
// partial file that is gone goes, while a partial file still on disk keeps
// its record. The records are written with the sqlite3 command between two
// starts, as a killed run leaves them.
TEST(AssistantStart, ClearsWhatAKilledRunLeft)
{
    ScopedProgramDirs dirs;
    const std::string database = dirs.root() + "/data/Databases/sqlite/VdDatabase";
    ASSERT_NO_FATAL_FAILURE(StartAndQuit());
    const std::string files = dirs.root() + "/files/";
    std::filesystem::create_directories(files);
    std::FILE* partial = std::fopen((files + "kept.download").c_str(), "w");
    ASSERT_NE(partial, nullptr);
    std::fputs("partial", partial);
    std::fclose(partial);
    int status = -1;
    (void)testshell::Output(
        "sqlite3 '" + database +
            "' \"BEGIN;"
            " INSERT INTO dclient(id, name, access_rights) VALUES (900, 'Temp-123-1', 'C');"
            " INSERT INTO dPATHS(id, path) VALUES (900, '" + files + "'), (901, '');"
            " INSERT INTO dFILES(FILE_ID, FILE_STATUS, NAME, PATH_ID, RELATIVE_PATH_ID, CLIENT_ID, IN_MAIL_FOLDER)"
            " VALUES (900, 100, 'waiting', 900, 901, 900, 0), (901, 100, 'orphan', 900, 901, 999, 0),"
            " (902, 390, 'kept.download', 900, 901, 900, 0), (903, 390, 'gone.download', 900, 901, 900, 0);"
            " COMMIT;\"",
        &status);
    ASSERT_EQ(status, 0);

    ASSERT_NO_FATAL_FAILURE(StartAndQuit());
    EXPECT_EQ(testshell::Output("sqlite3 '" + database +
                                "' 'SELECT FILE_ID, FILE_STATUS FROM dFILES WHERE FILE_ID >= 900 ORDER BY FILE_ID'"),
              "900|800\n901|800\n902|390\n");
    EXPECT_EQ(testshell::Output("sqlite3 '" + database + "' 'SELECT count(*) FROM dclient WHERE id = 900'"), "0\n");
}

// The system log file that the README names keeps a failed start's reason
// past the next start.
TEST(AssistantStart, AFailedStartStaysInTheSystemLogFile)
{
    ScopedProgramDirs dirs;
    const std::string run = dirs.root() + "/run";
    std::ofstream(run) << "not a folder";
    int status = -1;
    const std::string said = testshell::Output(std::string(VD_ASSISTANT_PATH) + " 2>&1", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    ASSERT_NE(said.find("VDAssistant: Start-up failed: "), std::string::npos) << said;

    std::filesystem::remove(run);
    ASSERT_NO_FATAL_FAILURE(StartAndQuit());
    std::ifstream file(dirs.root() + "/data/Logs/vd_syslog .txt");
    std::vector<std::string> lines;
    // Each start opens with the debug log's dated line, one entry like any other.
    for (std::string line; std::getline(file, line);)
        if (line.find(" [debugLog] ------------ ") != std::string::npos || line.find("Start-up failed") != std::string::npos)
            lines.push_back(line.find("Start-up") == std::string::npos
                                ? "start"
                                : line.substr(line.find(' ', line.find(' ') + 1) + 1));  // without the time stamp
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "start");
    EXPECT_EQ(lines[1].rfind("ERROR [VDAssistant] Start-up failed: cannot serve the class ComVDAssistant", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[1].find(run), std::string::npos) << "it names the place: " << lines[1];
    EXPECT_EQ(lines[2], "start") << "the next start";
}

// A start that fails on its database says which file and what is wrong with
// it, and ends at once (nobody started it for a page) with status 1.
TEST(AssistantStart, ADamagedDatabaseIsNamedAndTheStartEnds)
{
    ScopedProgramDirs dirs;
    const std::string folder = dirs.root() + "/data/Databases/sqlite";
    std::filesystem::create_directories(folder);
    std::FILE* file = std::fopen((folder + "/VdDatabase").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 9000; ++i)
        std::fputc('Z', file);
    std::fclose(file);
    int status = 0;
    const std::string said =
        testshell::Output("timeout " + std::to_string(testlimits::kHangLimitSeconds) + " '" +
                              std::string(VD_ASSISTANT_PATH) + "' 2>&1 >/dev/null",
                          &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(said.find("VDAssistant: Start-up failed: The database " + folder +
                        "/VdDatabase cannot be used (file is not a database)."),
              std::string::npos)
        << said;
}

TEST(AssistantStart, ReadyEventDiesWithAKilledAssistant)
{
    ScopedProgramDirs dirs;
    auto assistant = std::make_unique<Assistant>();
    ASSERT_TRUE(WaitUntilAssistantReady());
    auto event = plat::NamedEvent::Open("BWL_ASSISTANT_READY");
    ASSERT_NE(event, nullptr);
    assistant.reset();  // SIGKILL
    EXPECT_FALSE(event->IsSet());
}

}  // namespace
