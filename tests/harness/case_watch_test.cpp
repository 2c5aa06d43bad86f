// The main of the test programs (tests/support/test_main.cpp) ends a case
// that runs past the hang limit: the program names the case, shows where its
// threads stood, ends what the case started and exits with a failure. These
// tests run this program again, on a case made to hang, with the limit
// shortened (VD_HANG_LIMIT_SECONDS).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hang_limit.h"
#include "support/process_stat.h"
#include "support/python.h"
#include "support/shell_output.h"
#include "support/spawned_output.h"
#include "support/temp_folder.h"

namespace {

// Set in the program run again: where the hanging case writes the process id
// of the child it starts.
constexpr const char* kChildFileVariable = "VD_CASE_WATCH_CHILD_FILE";
// Set in the program run again: the file where each SIGKILL the program
// sends notes whether what the hanging case made still stood at that
// moment (kill, below).
constexpr const char* kKillsFileVariable = "VD_CASE_WATCH_KILLS";

// The paths the hanging case made, whose removal the kills note, and the
// processes it started, whose kills are noted.
std::mutex& MadeLock()
{
    static std::mutex* const lock = new std::mutex;  // never destroyed: the watch kills up to the exit
    return *lock;
}
std::vector<std::string>& MadePaths()
{
    static std::vector<std::string>* const paths = new std::vector<std::string>;
    return *paths;
}
std::vector<pid_t>& StartedProcesses()
{
    static std::vector<pid_t>* const started = new std::vector<pid_t>;
    return *started;
}
void NoteMade(const std::string& path)
{
    const std::lock_guard<std::mutex> hold(MadeLock());
    MadePaths().push_back(path);
}
void NoteStarted(pid_t process)
{
    const std::lock_guard<std::mutex> hold(MadeLock());
    StartedProcesses().push_back(process);
}

}  // namespace

// Every kill of this program passes here, on to the C library's. In a
// program run again by the tests below, a SIGKILL of a process the hanging
// case started first notes in the kills file which of the paths the case
// made still stand ("stood PATH", one line each), or that none does ("none
// stood"): the watch removes a case's folders while its processes stand
// still, and only then ends them, so at every such SIGKILL they are gone.
// (Its other kills, such as of a gdb that showed the stacks, are not
// noted.) The processes and paths are those noted here, and those the
// case's child file names: a line of digits a process, a line from "/" a
// path.
extern "C" int kill(pid_t pid, int signal) noexcept
{
    using Real = int (*)(pid_t, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "kill"));
    static const char* const kills = std::getenv(kKillsFileVariable);
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (kills != nullptr && signal == SIGKILL) {
        std::vector<std::string> paths;
        std::vector<pid_t> started;
        {
            const std::lock_guard<std::mutex> hold(MadeLock());
            paths = MadePaths();
            started = StartedProcesses();
        }
        if (const char* childFile = std::getenv(kChildFileVariable)) {
            std::ifstream named(childFile);
            for (std::string line; std::getline(named, line);) {
                if (line.starts_with('/'))
                    paths.push_back(line);
                else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                    started.push_back(static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10)));
            }
        }
        if (std::find(started.begin(), started.end(), pid) == started.end()) return real(pid, signal);
        std::string noted;
        for (const std::string& path : paths) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) noted += "stood " + path + "\n";
        }
        if (noted.empty()) noted = "none stood\n";
        const int out = ::open(kills, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            (void)::write(out, noted.data(), noted.size());
            ::close(out);
        }
    }
    return real(pid, signal);
}

namespace {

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
// that would live on, makes a temporary folder as a road test does (its
// path in the child's file, after the child's id), and hangs in a thread the
// case waits for.
TEST(CaseWatchHang, DISABLED_HangsWhileAChildRuns)
{
    const char* childFile = std::getenv(kChildFileVariable);
    ASSERT_NE(childFile, nullptr);
    const pid_t child = testspawn::SpawnWithOutput({"sleep", "100000"}, "/dev/null");
    ASSERT_GT(child, 0);
    NoteStarted(child);
    char folder[] = "/tmp/vd-case-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::mkdir((std::string(folder) + "/inner").c_str(), 0500);  // read-only, as a held folder is
    std::ofstream(childFile) << child << "\n" << folder << "\n";
    std::thread hanging(ReadAPipeNoOneWrites);
    hanging.join();
}

// Run only by the tests below: starts a child and makes a temporary folder
// (mkdtemp), then hangs in a Python check (support/python.h) whose script
// first writes the paths of the check's files, its own and its input's, and
// its process id to the child's file. Whether the folder, and the check's
// files where they were named, still stand as the child, or the check where
// it was named, is killed is noted (kill, above).
TEST(CaseWatchHang, DISABLED_HangsInAPythonCheck)
{
    const pid_t child = testspawn::SpawnWithOutput({"sleep", "100000"}, "/dev/null");
    ASSERT_GT(child, 0);
    NoteStarted(child);
    char folder[] = "/tmp/vd-case-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    NoteMade(folder);
    (void)RunPython(R"PY(
import os, sys, time
with open(os.environ['VD_CASE_WATCH_CHILD_FILE'], 'w') as out:
    out.write(os.path.abspath(sys.argv[0]) + '\n' + os.path.abspath(sys.argv[1]) + '\n' + str(os.getpid()) + '\n')
while True:
    time.sleep(1000)
)PY",
                    "the check's input\n");
}

// Run only by the tests below: what the limits are in the program.
TEST(CaseWatchHang, DISABLED_WritesItsLimits)
{
    const char* childFile = std::getenv(kChildFileVariable);
    ASSERT_NE(childFile, nullptr);
    std::ofstream(childFile) << testlimits::CaseLimit().count() << " " << testlimits::kHangLimitSeconds;
}

// Run only by the tests below: a case that takes longer than the limit
// without hanging, for a program a debugger runs.
TEST(CaseWatchHang, DISABLED_SleepsPastTheLimit)
{
    std::this_thread::sleep_for(std::chrono::seconds(4));
}

// Run only by the tests below: a suite whose set-up hangs.
class CaseWatchHangInSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ReadAPipeNoOneWrites(); }
};
TEST_F(CaseWatchHangInSetUp, DISABLED_NeverRuns) {}

// Run only by the tests below: a program whose exit hangs (a handler the
// case left).
TEST(CaseWatchHang, DISABLED_LeavesAnExitThatHangs)
{
    std::atexit([] { ReadAPipeNoOneWrites(); });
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
    // Runs this program on `name` (a case of CaseWatchHang, or Suite.Case)
    // with the limit `seconds` (none: unset), through `before` (a debugger);
    // its exit status (as waitpid gives it) and its output.
    std::pair<int, std::string> RunCase(const std::string& name, const char* seconds,
                                        std::vector<std::string> before = {})
    {
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {-1, ""};
        if (seconds != nullptr)
            ::setenv("VD_HANG_LIMIT_SECONDS", seconds, 1);
        else
            ::unsetenv("VD_HANG_LIMIT_SECONDS");
        ::setenv(kChildFileVariable, P("child").c_str(), 1);
        ::setenv(kKillsFileVariable, P("kills").c_str(), 1);
        std::vector<std::string> command = std::move(before);
        command.insert(command.end(), {self, "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=" + (name.find('.') == std::string::npos ? "CaseWatchHang." + name : name)});
        const pid_t run = testspawn::SpawnWithOutput(command, P("output"));
        ::unsetenv("VD_HANG_LIMIT_SECONDS");
        ::unsetenv(kChildFileVariable);
        ::unsetenv(kKillsFileVariable);
        int status = -1;
        if (run < 0 || !testlimits::WaitUntil([&] { return ::waitpid(run, &status, WNOHANG) == run; })) {
            if (run > 0) ::kill(run, SIGKILL);
            return {-1, fscore_test::Read(P("output"))};
        }
        return {status, fscore_test::Read(P("output"))};
    }

    // Runs the case `name` of CaseWatchHang, which hangs, with the limit
    // 2 s: the program ends with status 1, naming the case. Its output.
    std::string RunHangingCase(const std::string& name)
    {
        const auto [status, output] = RunCase(name, "2");
        EXPECT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << output;
        EXPECT_NE(output.find("hang: CaseWatchHang." + name + " ran past the hang limit (2 s)"), std::string::npos)
            << output;
        return output;
    }

    // The watch of the case run last ended the processes the case started
    // (one at least) only once the case's folders were gone, each folder and
    // file the case named with them: at each of their SIGKILLs none stood.
    void ExpectEndedOnlyOnceItsFoldersWent(const std::string& output)
    {
        std::istringstream kills(fscore_test::Read(P("kills")));
        int killed = 0;
        for (std::string line; std::getline(kills, line); ++killed)
            EXPECT_EQ(line, "none stood") << "a process was ended before the case's folders were removed\n"
                                          << output;
        EXPECT_GT(killed, 0) << "the watch ended no process of the case\n" << output;
    }
};

TEST_F(CaseWatchTest, ACaseThatHangsEndsAtTheLimitNamingItselfAndWhereItsThreadsStood)
{
    const std::string output = RunHangingCase("DISABLED_HangsWhileAChildRuns");
    EXPECT_NE(output.find("[  FAILED  ] CaseWatchHang.DISABLED_HangsWhileAChildRuns"), std::string::npos) << output;
    // Each thread with its state, and the stack of the one that hung where
    // gdb could attach (scripts/setup.sh --tests installs it); where it
    // could not, a line says so.
    EXPECT_NE(output.find("  thread "), std::string::npos) << output;
    if (output.find("(no stacks: gdb could not ") == std::string::npos)
        EXPECT_NE(output.find("ReadAPipeNoOneWrites"), std::string::npos) << output;
    else
        EXPECT_EQ(output.find("ReadAPipeNoOneWrites"), std::string::npos) << output;

    // The temporary folder it made is gone, read-only folder and all.
    std::istringstream made(fscore_test::Read(P("child")));
    pid_t child = 0;
    std::string folder;
    ASSERT_TRUE(made >> child >> folder) << output;
    EXPECT_FALSE(fscore_test::Exists(folder)) << output;
    ExpectEndedOnlyOnceItsFoldersWent(output);

    // The child it started does not live on (holding ctest's output open).
    EXPECT_TRUE(testlimits::WaitUntil([child] {
        const std::vector<std::string> fields = procstat::Fields(child);
        return fields.empty() || fields[0] == "Z";
    })) << "the case's child " << child << " still runs";
    ::kill(child, SIGKILL);
}

// A case ended inside a Python check leaves none of the check's files, and
// the check is ended only once they are gone.
TEST_F(CaseWatchTest, ACaseThatHangsInAPythonCheckLeavesNoneOfItsFiles)
{
    const std::string output = RunHangingCase("DISABLED_HangsInAPythonCheck");
    // The check's folder is named removed, and is gone with its files (named
    // too where the script got to run before the end).
    const std::string removed = "removed the temporary folder ";
    const size_t at = output.find(removed + "/tmp/vd_pycheck_");
    ASSERT_NE(at, std::string::npos) << output;
    std::istringstream named(output.substr(at + removed.size()));
    std::string folder;
    ASSERT_TRUE(named >> folder) << output;
    EXPECT_FALSE(fscore_test::Exists(folder)) << output;
    std::istringstream made(fscore_test::Read(P("child")));
    for (std::string path; made >> path;) {
        if (path.starts_with('/')) {
            EXPECT_FALSE(fscore_test::Exists(path)) << path << "\n" << output;
        }
    }
    // The check (and the case's own folder) stood still while its folder
    // went: a check ended first would wake the case, whose own clean-up
    // would race the removal.
    ExpectEndedOnlyOnceItsFoldersWent(output);
}

TEST_F(CaseWatchTest, ALoopOfInputsIsLimitedForEachInputAndNotForTheWhole)
{
    const auto [status, output] = RunCase("DISABLED_RunsInputsThatTogetherTakeLongerThanTheLimit", "6");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_EQ(output.find("hang:"), std::string::npos) << output;
}

// What hangs outside a case is ended too, by the same limit.
TEST_F(CaseWatchTest, ASuiteSetUpOrAnExitThatHangsEndsAtTheLimitNamingWhatHung)
{
    const struct {
        const char* name;
        const char* said;
    } rows[] = {
        {"CaseWatchHangInSetUp.DISABLED_NeverRuns", "hang: the set-up of suite CaseWatchHangInSetUp ran past the hang limit (2 s)"},
        {"DISABLED_LeavesAnExitThatHangs", "hang: the program's exit ran past the hang limit (2 s)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [status, output] = RunCase(row.name, "2");
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 1) << output;
        EXPECT_NE(output.find(row.said), std::string::npos) << output;
    }
}

// The limit of a case is the build's, or VD_HANG_LIMIT_SECONDS, longer or
// shorter (0: none); each wait ends at half of it (a day with none).
TEST_F(CaseWatchTest, TheLimitIsTheBuildsOrTheOneGivenAndAWaitEndsWithinIt)
{
    const int build = testlimits::kPlainCaseLimitSeconds * testlimits::kBuildFactor;
    const struct {
        const char* given;
        std::string limits;
    } rows[] = {
        {nullptr, std::to_string(build) + " " + std::to_string(build / 2)},
        {"7", "7 3"},
        {"100000", "100000 50000"},
        {"0", "0 86400"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given == nullptr ? "unset" : row.given);
        const auto [status, output] = RunCase("DISABLED_WritesItsLimits", row.given);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_EQ(fscore_test::Read(P("child")), row.limits);
    }
}

// A program a debugger runs is not ended at the limit (it may be held at a
// breakpoint); the same program without is.
TEST_F(CaseWatchTest, ACaseUnderADebuggerRunsPastTheLimit)
{
    if (testshell::Output("command -v gdb").empty()) GTEST_SKIP() << "needs gdb (scripts/setup.sh --tests)";
    const auto [alone, aloneOutput] = RunCase("DISABLED_SleepsPastTheLimit", "2");
    EXPECT_NE(aloneOutput.find("hang: CaseWatchHang.DISABLED_SleepsPastTheLimit ran past"), std::string::npos)
        << aloneOutput;
    const auto [status, output] = RunCase("DISABLED_SleepsPastTheLimit", "2", {"gdb", "-nx", "-batch", "-ex", "run", "--args"});
    // (The leak check of a sanitizer build gives up under a debugger, after the case.)
    if (output.find("[ RUN      ] CaseWatchHang.DISABLED_SleepsPastTheLimit") == std::string::npos)
        GTEST_SKIP() << "gdb could not run the program here: " << output;
    EXPECT_EQ(output.find("hang:"), std::string::npos) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
