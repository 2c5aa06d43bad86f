// The main of the test programs (tests/support/test_main.cpp) ends a case
// that runs past the hang limit: the program names the case, shows where its
// threads stood, ends what the case started and exits with a failure. These
// tests run this program again, on a case made to hang, with the limit
// shortened (VD_HANG_LIMIT_SECONDS, read only by that main).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/hang_limit.h"
#include "support/process_stat.h"
#include "support/spawned_output.h"
#include "support/temp_folder.h"

namespace {

// Set in the program run again: where the hanging case writes the process id
// of the child it starts.
constexpr const char* kChildFileVariable = "VD_CASE_WATCH_CHILD_FILE";

// A wait that never ends: a read of a pipe whose write end stays open and
// unwritten. Not inlined, so that its name stands in the stacks.
[[gnu::noinline]] void ReadAPipeNoOneWrites()
{
    int ends[2];
    if (::pipe(ends) != 0) return;
    char byte = 0;
    while (::read(ends[0], &byte, 1) != 0) {
    }
}

// Run only by the tests below (in a program of their own): starts a child
// that would live on, and hangs in a thread the case waits for.
TEST(CaseWatchHang, DISABLED_HangsWhileAChildRuns)
{
    const char* childFile = std::getenv(kChildFileVariable);
    ASSERT_NE(childFile, nullptr);
    const pid_t child = testspawn::SpawnWithOutput({"sleep", "100000"}, "/dev/null");
    ASSERT_GT(child, 0);
    std::ofstream(childFile) << child;
    std::thread hanging(ReadAPipeNoOneWrites);
    hanging.join();
}

// Run only by the tests below: inputs one after another, each well within
// the limit and all of them together past it.
TEST(CaseWatchHang, DISABLED_RunsInputsThatTogetherTakeLongerThanTheLimit)
{
    for (int input = 0; input < 4; ++input) {
        testlimits::NextInput();
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

class CaseWatchTest : public fscore_test::TempFolderTest {
protected:
    // Runs this program on `name` with the limit `seconds`; its exit status
    // (as waitpid gives it) and its output.
    std::pair<int, std::string> RunCase(const std::string& name, int seconds)
    {
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {-1, ""};
        ::setenv("VD_HANG_LIMIT_SECONDS", std::to_string(seconds).c_str(), 1);
        ::setenv(kChildFileVariable, P("child").c_str(), 1);
        const pid_t run = testspawn::SpawnWithOutput(
            {self, "--gtest_also_run_disabled_tests", "--gtest_filter=CaseWatchHang." + name}, P("output"));
        ::unsetenv("VD_HANG_LIMIT_SECONDS");
        ::unsetenv(kChildFileVariable);
        int status = -1;
        if (run < 0 || !testlimits::WaitUntil([&] { return ::waitpid(run, &status, WNOHANG) == run; })) {
            if (run > 0) ::kill(run, SIGKILL);
            return {-1, fscore_test::Read(P("output"))};
        }
        return {status, fscore_test::Read(P("output"))};
    }
};

TEST_F(CaseWatchTest, ACaseThatHangsEndsAtTheLimitNamingItselfAndWhereItsThreadsStood)
{
    const auto [status, output] = RunCase("DISABLED_HangsWhileAChildRuns", 2);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("hang: CaseWatchHang.DISABLED_HangsWhileAChildRuns ran past the hang limit (2 s)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("[  FAILED  ] CaseWatchHang.DISABLED_HangsWhileAChildRuns"), std::string::npos) << output;
    // Each thread with its state, and the stack of the one that hung.
    EXPECT_NE(output.find("  thread "), std::string::npos) << output;
    EXPECT_NE(output.find("ReadAPipeNoOneWrites"), std::string::npos) << output;

    // The child it started does not live on (holding ctest's output open).
    const std::string childText = fscore_test::Read(P("child"));
    ASSERT_FALSE(childText.empty()) << output;
    const pid_t child = std::stoi(childText);
    EXPECT_TRUE(testlimits::WaitUntil([child] {
        const std::vector<std::string> fields = procstat::Fields(child);
        return fields.empty() || fields[0] == "Z";
    })) << "the case's child " << child << " still runs";
    ::kill(child, SIGKILL);
}

TEST_F(CaseWatchTest, ALoopOfInputsIsLimitedForEachInputAndNotForTheWhole)
{
    const auto [status, output] = RunCase("DISABLED_RunsInputsThatTogetherTakeLongerThanTheLimit", 6);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_EQ(output.find("hang:"), std::string::npos) << output;
}

}  // namespace
