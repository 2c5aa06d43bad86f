// The main of every test program: GoogleTest's own, with one difference in
// what the program's exit status says about skipped tests.
//
//   0    every test that ran passed, none was skipped;
//   1    a test failed (or, with VD_NO_SKIPS=1, a test was skipped);
//   77   every test that ran passed and at least one was skipped.
//
// ctest shows 77 as "Skipped" (the suites are registered with
// SKIP_RETURN_CODE 77), so a test whose tool or condition is missing is
// never counted as a pass. CI sets VD_NO_SKIPS=1: there every tool is
// installed, and a skip means a test that did not test what it claims.
//
// A case that runs past the tests' hang limit (testlimits::kHangLimit, or
// the shorter VD_HANG_LIMIT_SECONDS that only the tests of this watch set)
// is ended from outside: the program prints
//
//   hang: Suite.Case ran past the hang limit (300 s)
//
// with where each of its threads stood (their stacks, through gdb when it
// is installed), ends the processes it started, and exits with status 1,
// so that ctest goes on to the next program at once instead of at the
// program's own limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hang_limit.h"
#include "support/process_stat.h"

namespace {

constexpr int kSkippedExitCode = 77;
constexpr int kHangExitCode = 1;

// The limit of each case: the hang limit, or less when VD_HANG_LIMIT_SECONDS
// names a shorter one (never more).
std::chrono::milliseconds CaseLimit()
{
    std::chrono::milliseconds limit = testlimits::kHangLimit;
    if (const char* text = std::getenv("VD_HANG_LIMIT_SECONDS")) {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && seconds > 0 && seconds < testlimits::kHangLimitSeconds)
            limit = std::chrono::seconds(seconds);
    }
    return limit;
}

// The threads of this process, one line each: id, name, state and the kernel
// function it waits in.
void ListThreads()
{
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string task = it->path().string();
        std::string name = procstat::ProcText(task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        const std::vector<std::string> fields = procstat::FieldsOf(task + "/stat");
        std::fprintf(stderr, "  thread %s \"%s\" state %s waiting in %s\n", it->path().filename().c_str(),
                     name.c_str(), fields.empty() ? "?" : fields[0].c_str(),
                     procstat::ProcText(task + "/wchan").c_str());
    }
}

// Every thread's stack, from gdb attached to this process by a child of it;
// false when gdb could not be run. gdb gets the hang limit to end in.
bool PrintStacks()
{
    const std::string pid = std::to_string(::getpid());
    // The child is not a descendant: allow it to attach where Yama asks that.
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::fflush(stderr);
    const pid_t gdb = ::fork();
    if (gdb < 0) return false;
    if (gdb == 0) {
        // Only what a child of a threaded program may do: descriptors, exec.
        const int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) ::dup2(none, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execlp("gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    const bool ended = testlimits::WaitUntil([&] { return ::waitpid(gdb, &status, WNOHANG) == gdb; });
    if (!ended) {
        ::kill(gdb, SIGKILL);
        (void)::waitpid(gdb, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The processes this one started and theirs, as far as they are still its
// descendants.
std::vector<pid_t> Descendants()
{
    std::vector<pid_t> found;
    std::vector<pid_t> parents{::getpid()};
    std::set<pid_t> seen;
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::error_code ec;
        const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
        for (auto it = std::filesystem::directory_iterator(tasks, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::istringstream children(procstat::ProcText(it->path().string() + "/children"));
            for (pid_t child = 0; children >> child;)
                if (seen.insert(child).second) {
                    found.push_back(child);
                    parents.push_back(child);
                }
        }
    }
    return found;
}

// Ends each case that runs past its limit, and with it the program.
class CaseWatch final : public testing::EmptyTestEventListener {
public:
    explicit CaseWatch(std::chrono::milliseconds limit) : mLimit(limit), mThread([this] { Watch(); }) {}
    ~CaseWatch() override
    {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    CaseWatch(const CaseWatch&) = delete;
    CaseWatch& operator=(const CaseWatch&) = delete;

    void OnTestStart(const testing::TestInfo& info) override
    {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mCase = std::string(info.test_suite_name()) + "." + info.name();
            mStart = std::chrono::steady_clock::now();
            mArmed = true;
        }
        mChanged.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mArmed = false;
        }
        mChanged.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;

    // When the case now running passes its limit: its start, or the start of
    // its last input (testlimits::NextInput), and the limit.
    Clock::time_point Deadline() const
    {
        const Clock::time_point input{Clock::duration(testlimits::gLastInputAt.load())};
        return std::max(mStart, input) + mLimit;
    }

    void Watch()
    {
        std::unique_lock<std::mutex> hold(mLock);
        while (!mStop) {
            if (!mArmed) {
                mChanged.wait(hold);
            } else if (Clock::now() < Deadline()) {
                mChanged.wait_until(hold, Deadline());
            } else {
                Hang(mCase);
            }
        }
    }

    [[noreturn]] void Hang(const std::string& name) const
    {
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(mLimit).count();
        std::fprintf(stderr, "hang: %s ran past the hang limit (%lld s); where its threads stood:\n", name.c_str(),
                     seconds);
        ListThreads();
        if (!PrintStacks()) std::fprintf(stderr, "(no stacks: gdb could not be run)\n");
        for (const pid_t child : Descendants())
            ::kill(child, SIGKILL);
        std::fprintf(stderr, "[  FAILED  ] %s (ran past the hang limit)\n", name.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        // At once: the case's threads still run, and what exit handlers would
        // do (a leak check, destructors) would meet them halfway.
        ::_exit(kHangExitCode);
    }

    const std::chrono::milliseconds mLimit;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::string mCase;           // guarded by mLock
    Clock::time_point mStart;    // guarded by mLock
    bool mArmed = false;         // guarded by mLock
    bool mStop = false;          // guarded by mLock
    std::thread mThread;
};

bool SkipsAreFailures()
{
    const char* value = std::getenv("VD_NO_SKIPS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Names each skipped test on standard error, one line each, with the reason
// it gave (scripts/test.sh lists these lines at the end of a run).
void ListSkipped(const testing::UnitTest& unit, bool failures)
{
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite* suite = unit.GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const testing::TestInfo* info = suite->GetTestInfo(t);
            const testing::TestResult* result = info->result();
            if (!info->should_run() || !result->Skipped()) continue;
            std::string reason;
            for (int p = 0; p < result->total_part_count(); ++p) {
                const testing::TestPartResult& part = result->GetTestPartResult(p);
                if (part.skipped() && part.message() != nullptr) reason = part.message();
            }
            // One line: the reason's own line breaks become spaces.
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            std::fprintf(stderr, "%s: %s.%s%s%s\n",
                         failures ? "skipped, which VD_NO_SKIPS=1 counts as a failure" : "skipped", suite->name(),
                         info->name(), reason.empty() ? "" : ": ", reason.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    const std::unique_ptr<CaseWatch> watch = std::make_unique<CaseWatch>(CaseLimit());
    listeners.Append(watch.get());
    const int failed = RUN_ALL_TESTS();
    (void)listeners.Release(watch.get());  // the watch stays ours, and ends here
    if (failed != 0) return 1;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0) return 0;
    ListSkipped(unit, SkipsAreFailures());
    return SkipsAreFailures() ? 1 : kSkippedExitCode;
}
