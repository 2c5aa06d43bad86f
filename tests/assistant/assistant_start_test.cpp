// Runs the assistant program as a user would: on empty folders, waits for its
// ready event, asks it to quit, and looks at what it left on disk.
#include "platform/win32/named_event.h"
#include "support/assistant_ready.h"
#include "support/log_records.h"
#include "support/program_dirs.h"
#include "support/shell_output.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    ASSERT_TRUE(WaitUntilAssistantReady(std::chrono::seconds(60)));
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

// A start over a large event log is ready as quickly as over an empty one:
// the log tab reads only its newest records, after the ready event.
TEST(AssistantStart, ALargeEventLogDoesNotHoldUpTheStart)
{
    ScopedProgramDirs dirs;
    const std::string database = dirs.root() + "/data/Databases/sqlite/VdDatabase";
    ASSERT_NO_FATAL_FAILURE(StartAndQuit());
    ASSERT_TRUE(testdb::AddLogRecords(database, 100000));

    const auto began = std::chrono::steady_clock::now();
    Assistant again;
    ASSERT_TRUE(WaitUntilAssistantReady(std::chrono::seconds(60)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    RecordProperty("ReadyAfterMs", std::to_string(took.count()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Loosely: reading the whole log took 14 s at this size.
    EXPECT_LT(took, std::chrono::seconds(10));
#endif
    EXPECT_EQ(again.Quit(), 0);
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
        testshell::Output("timeout 120 '" + std::string(VD_ASSISTANT_PATH) + "' 2>&1 >/dev/null", &status);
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
    ASSERT_TRUE(WaitUntilAssistantReady(std::chrono::seconds(60)));
    auto event = plat::NamedEvent::Open("BWL_ASSISTANT_READY");
    ASSERT_NE(event, nullptr);
    assistant.reset();  // SIGKILL
    EXPECT_FALSE(event->IsSet());
}

}  // namespace
