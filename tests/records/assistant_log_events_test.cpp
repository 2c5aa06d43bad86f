// The assistant program on an empty data folder records its start-up in the
// event log, which the sqlite3 command reads back.
#include "support/assistant_ready.h"
#include "support/program_dirs.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(AssistantLogEvents, StartUpIsRecordedInTheEventLog)
{
    ScopedProgramDirs dirs;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(VD_ASSISTANT_PATH, VD_ASSISTANT_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool ready = WaitUntilAssistantReady();
    kill(pid, ready ? SIGTERM : SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string database = dirs.root() + "/data/Databases/sqlite/VdDatabase";
    const std::string rows = testshell::Output("sqlite3 -separator '|' '" + database +
                                               "' \"SELECT l.severity, l.entry_type, l.client_id, m.log_message, "
                                               "l.time_stamp >= datetime('now','localtime','-5 minutes') "
                                               "FROM dLOG l JOIN dLOGMSGS m ON m.id = l.id ORDER BY l.id\"");
    // A first start makes this end's key and certificate, and says so.
    EXPECT_EQ(rows,
              "3|9|0|Generating Vondrel Assistant private key file and certificate because one or both of the files "
              "were not found.|1\n"
              "3|9|0|Generating a 2048 bit RSA private key.|1\n");
}

}  // namespace
