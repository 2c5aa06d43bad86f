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
// A case that runs past its limit (testlimits::CaseLimit: the build's, or
// VD_HANG_LIMIT_SECONDS) is ended from outside: the program prints
//
//   hang: Suite.Case ran past the hang limit (600 s)
//
// with where each of its threads stood (their stacks, through gdb when it
// is installed and may attach; a line says why not otherwise), stops the
// processes it started, removes the temporary folders it made (mkdtemp),
// ends those processes and exits with status 1, so that ctest goes on to
// the next program at once instead of at the program's own limit. The same
// limit holds for each stretch between two cases: a suite's set-up and
// tear-down, the global ones, and the program's exit (its destructors, the
// leak check). No case is ended while a debugger is attached.
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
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

// The folders this program made with mkdtemp (below), to be removed when the
// watch ends it: a case ended halfway runs no tear-down, and a road test's
// folder may hold gigabytes. Each with its device and inode, so that only
// the folder made here is removed, never another one of the same name.
struct MadeFolder {
    std::string path;
    dev_t device;
    ino_t inode;
};
std::mutex& MadeLock()
{
    static std::mutex* const lock = new std::mutex;  // never destroyed: used up to the program's end
    return *lock;
}
std::vector<MadeFolder>& MadeFolders()
{
    static std::vector<MadeFolder>* const made = new std::vector<MadeFolder>;
    return *made;
}

// nftw's steps of RemoveMadeFolders: each entry made removable (a folder
// before what it holds), then each removed (what a folder holds first).
int MakeRemovable(const char* path, const struct stat* st, int kind, FTW*)
{
    if (kind != FTW_SL && kind != FTW_SLN) ::chmod(path, S_ISDIR(st->st_mode) ? 0700 : 0600);
    return 0;
}
int RemoveEntry(const char* path, const struct stat*, int, FTW*)
{
    (void)::remove(path);
    return 0;
}

// Never below a mount point that a case left inside a folder (an image it
// mounted): only the folder's own file system is walked.
void RemoveMadeFolders()
{
    std::lock_guard<std::mutex> hold(MadeLock());
    for (const MadeFolder& folder : MadeFolders()) {
        struct stat st {};
        if (::lstat(folder.path.c_str(), &st) != 0 || st.st_dev != folder.device || st.st_ino != folder.inode)
            continue;
        (void)::nftw(folder.path.c_str(), MakeRemovable, 16, FTW_PHYS | FTW_MOUNT);
        (void)::nftw(folder.path.c_str(), RemoveEntry, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
        std::fprintf(stderr, "removed the temporary folder %s%s\n", folder.path.c_str(),
                     ::lstat(folder.path.c_str(), &st) == 0 ? " in part" : "");
    }
}

}  // namespace

// Every mkdtemp of the program (the tests' own and their helpers'): the
// C library's, and the folder noted for RemoveMadeFolders.
extern "C" char* mkdtemp(char* pattern) noexcept
{
    using Real = char* (*)(char*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdtemp"));
    if (real == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    char* const made = real(pattern);
    struct stat st {};
    if (made != nullptr && ::lstat(made, &st) == 0) {
        std::error_code ec;
        const std::filesystem::path path = std::filesystem::absolute(made, ec);
        std::lock_guard<std::mutex> hold(MadeLock());
        MadeFolders().push_back({ec ? std::string(made) : path.string(), st.st_dev, st.st_ino});
    }
    return made;
}

namespace {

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

// Every thread's stack, from gdb attached to this process by a child of it,
// written to standard error as gdb gives it; otherwise a line that says why
// there are none. gdb gets the hang limit, and two minutes at least, to end in.
void PrintStacks()
{
    const std::string pid = std::to_string(::getpid());
    // The child is not a descendant: allow it to attach where Yama asks that.
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::fflush(stderr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "(no stacks: gdb could not be run: %s)\n", std::strerror(errno));
        return;
    }
    const pid_t gdb = ::fork();
    if (gdb < 0) {
        std::fprintf(stderr, "(no stacks: gdb could not be run: %s)\n", std::strerror(errno));
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    if (gdb == 0) {
        // Only what a child of a threaded program may do: descriptors, exec.
        const int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) ::dup2(none, STDIN_FILENO);
        ::dup2(ends[1], STDOUT_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::execlp("gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    std::string said;
    const auto deadline =
        std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(testlimits::kHangLimit, std::chrono::minutes(2));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{ends[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        said.append(buffer, static_cast<size_t>(got));
        std::fwrite(buffer, 1, static_cast<size_t>(got), stderr);
    }
    ::close(ends[0]);
    int status = 0;
    if (::waitpid(gdb, &status, WNOHANG) != gdb) {
        ::kill(gdb, SIGKILL);
        (void)::waitpid(gdb, &status, 0);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && said.empty()) {
        std::fprintf(stderr, "(no stacks: gdb could not be run; is it installed?)\n");
        return;
    }
    // A stack's frames are lines "#0  ..."; gdb that could not attach
    // (ptrace refused) says why and still ends with status 0.
    if (said.rfind("#0 ", 0) == 0 || said.find("\n#0 ") != std::string::npos) return;
    std::string reason;
    for (size_t at = 0; at < said.size();) {
        const size_t end = std::min(said.find('\n', at), said.size());
        const std::string line = said.substr(at, end - at);
        if (line.find("ptrace") != std::string::npos || line.find("attach") != std::string::npos) reason = line;
        at = end + 1;
    }
    std::fprintf(stderr, "(no stacks: gdb could not attach to process %s%s%s)\n", pid.c_str(),
                 reason.empty() ? "" : ": ", reason.c_str());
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

// Ends the program when a case, or the stretch between two cases, runs past
// its limit. Made once and never destroyed: it watches the program's exit
// too, up to its last moment.
class CaseWatch final : public testing::EmptyTestEventListener {
public:
    explicit CaseWatch(std::chrono::milliseconds limit) : mLimit(limit), mThread([this] { Watch(); }) {}
    CaseWatch(const CaseWatch&) = delete;
    CaseWatch& operator=(const CaseWatch&) = delete;

    void OnTestProgramStart(const testing::UnitTest&) override { Begin("the program's start"); }
    void OnEnvironmentsSetUpStart(const testing::UnitTest&) override { Begin("the global set-up"); }
    void OnTestSuiteStart(const testing::TestSuite& suite) override
    {
        Begin("the set-up of suite " + std::string(suite.name()));
    }
    void OnTestStart(const testing::TestInfo& info) override
    {
        Begin(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const testing::TestInfo& info) override
    {
        Begin("the tear-down of suite " + std::string(info.test_suite_name()));
    }
    void OnTestSuiteEnd(const testing::TestSuite&) override { Begin("the program between two suites"); }
    void OnEnvironmentsTearDownStart(const testing::UnitTest&) override { Begin("the global tear-down"); }
    void OnTestProgramEnd(const testing::UnitTest&) override { Begin("the program's exit"); }

private:
    using Clock = std::chrono::steady_clock;

    void Begin(std::string what)
    {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mWhat = std::move(what);
            mStart = Clock::now();
            mArmed = true;
        }
        mChanged.notify_all();
    }

    // When what now runs passes its limit: its start, or the start of its
    // last input (testlimits::NextInput), and the limit.
    Clock::time_point Deadline() const
    {
        const Clock::time_point input{Clock::duration(testlimits::gLastInputAt.load())};
        return std::max(mStart, input) + mLimit;
    }

    void Watch()
    {
        std::unique_lock<std::mutex> hold(mLock);
        for (;;) {
            if (!mArmed) {
                mChanged.wait(hold);
            } else if (Clock::now() < Deadline()) {
                mChanged.wait_until(hold, Deadline());
            } else if (testlimits::DebuggerAttached()) {
                mStart = Clock::now();  // held at a breakpoint, say: no hang
            } else {
                Hang(mWhat);
            }
        }
    }

    [[noreturn]] void Hang(const std::string& what) const
    {
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(mLimit).count();
        std::fprintf(stderr, "hang: %s ran past the hang limit (%lld s); where its threads stood:\n", what.c_str(),
                     seconds);
        ListThreads();
        PrintStacks();
        // The processes it started stand still while its folders go, and
        // only then end: a case waiting on one of them (reading its output)
        // would otherwise wake as it ends and race the removal with its own
        // clean-up, and none of them writes into a folder being removed.
        const std::vector<pid_t> children = Descendants();
        for (const pid_t child : children)
            ::kill(child, SIGSTOP);
        RemoveMadeFolders();
        for (const pid_t child : children)
            ::kill(child, SIGKILL);
        std::fprintf(stderr, "[  FAILED  ] %s (ran past the hang limit)\n", what.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        // At once: the case's threads still run, and what exit handlers would
        // do (a leak check, destructors) would meet them halfway.
        ::_exit(kHangExitCode);
    }

    const std::chrono::milliseconds mLimit;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::string mWhat;           // guarded by mLock
    Clock::time_point mStart;    // guarded by mLock
    bool mArmed = false;         // guarded by mLock
    std::thread mThread;
};

// The address sanitizer's options of the tests: its own defaults, and
// intercept_tls_get_addr=0. With it, the sanitizer guesses the bounds of a
// library's thread-local block (a library loaded with dlopen: a plug-in, the
// proxy) from what stands before the block, as an old C library laid it
// out; where the block falls at the start of a page of its heap (1 place in
// 64, moved by every small allocation before it), it reads its own heap's
// header as the bounds, and the leak check at the program's exit crashes
// ("Tracer caught signal 11"). The test programs have them from the start
// (__asan_default_options); the programs they start, through ASAN_OPTIONS,
// ahead of the options given there, which are read after them and so win.
constexpr const char* kAddressSanitizerOptions = "intercept_tls_get_addr=0";

void PassSanitizerOptionsOn()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string options = given == nullptr || *given == '\0'
                                    ? std::string(kAddressSanitizerOptions)
                                    : std::string(kAddressSanitizerOptions) + ":" + given;
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
}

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

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return kAddressSanitizerOptions;
}
#endif

int main(int argc, char** argv)
{
    PassSanitizerOptionsOn();  // before any thread starts
    // The checks this program runs (tests/hosts/nm/hang_limit.py) keep their
    // waits within the limit of the case that runs them.
    ::setenv("VD_HANG_LIMIT_SECONDS", std::to_string(testlimits::CaseLimit().count()).c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    // Never destroyed (its thread watches the exit); reachable from here to the end.
    static CaseWatch* const watch =
        testlimits::CaseLimit().count() == 0 ? nullptr : new CaseWatch(testlimits::CaseLimit());
    if (watch != nullptr) listeners.Append(watch);
    const int failed = RUN_ALL_TESTS();
    if (watch != nullptr) (void)listeners.Release(watch);  // the watch stays ours
    if (failed != 0) return 1;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0) return 0;
    ListSkipped(unit, SkipsAreFailures());
    return SkipsAreFailures() ? 1 : kSkippedExitCode;
}
