// Judging a received file list: the time the receiver takes to judge a list
// (from its last packet to the decision) and the longest time it holds the
// baton meanwhile, for lists with 10 % and 90 % of their files refused beside
// a list of files all accepted, in the same run. Files are refused as a
// download refuses them (not asked for); a last row gives every file a name
// of two CJK characters, which the CRC index of names cannot tell apart.
//
// The longest hold is what another cooperative thread sees: the longest time
// it waits for the baton between two of its turns while the list is judged
// (and the 99th percentile of those times, which a loaded machine's
// preemptions disturb less). Beside it, the same wait without the time the
// waiting thread, handed the baton, still waited for a processor (its run
// queue delay, /proc/thread-self/schedstat): the hold itself, which a busy
// machine lengthens only by preempting the holder. Then the longest hold in
// the judging thread's own processor time: the work it did while the other
// thread waited, which a preemption of either thread does not lengthen (on a
// busy machine it may also count work it did off the baton, freeing, while
// the other thread waited for a processor). The memory per entry is what the
// list in progress took (the receiver's own count). A last line gives the
// longest gap the watch sees while the baton only passes back and forth:
// what the machine's scheduler alone adds to a hold.
//
// With --per-file, the decision on a list whose files are all accepted,
// divided by its files, beside its floor: a plain loop of the stats the
// decision of such a file cannot do without, over the same paths after the
// decision (what stands at the file's own name, and at the name its data
// arrives under, links not followed: one fstatat and one statx a file). The
// folder looks the decision makes once per folder are left out of the floor.
// The floor runs in a receive folder of its own, as new to the system as the
// decision's.
// Each size runs `rounds` times, decision and floor in turn, and the median
// of each is shown, in time passed and in the thread's own processor time
// (which a busy machine's preemptions do not lengthen). A list of
// files in one folder, and one of files in folders of 100 (a requested
// download's folders), each at 10,000, 100,000 and 1,000,000 files unless
// sizes are given (--list one or --list folders for one of the two). With
// --only decision (or floor) one side alone runs: the system calls of the
// decision are counted from outside, e.g.
//
//     strace -c -f -e trace=newfstatat,statx receive_list_bench --per-file --rounds 1 --only decision --list one 10000
//
// less the same for 1 file, divided by the files between.
//
//     receive_list_bench [files]
//     receive_list_bench --per-file [--rounds R] [--only decision|floor] [--list one|folders] [files...]
//
// (default 1,048,576 files: the longest list a receiver takes)
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/utf.h"
#include "receive_test_env.h"
#include "runtime/cooperative_thread.h"
#include "transfer/transfer_unit.h"

namespace {

using Clock = std::chrono::steady_clock;

// The time the calling thread has waited on a run queue so far, in
// nanoseconds (the second figure of /proc/thread-self/schedstat), read
// through `fd` (opened by that thread); 0 when it cannot be read.
uint64_t RunQueueDelayNs(int fd)
{
    char text[96] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    char* end = nullptr;
    (void)std::strtoull(text, &end, 10);
    return std::strtoull(end, nullptr, 10);
}

// The processor time a thread has used so far, in seconds.
double ThreadSeconds(clockid_t clock)
{
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How long a cooperative thread waits for the baton each time it gives it
// up while `measuring` is set: from the end of one of its turns to the
// start of the next, its own work (and a preemption of it while it runs)
// left out. The waits go into steps of 10 microseconds allocated once, so
// that its turns cost no allocation; the longest wait without the watching
// thread's own run queue delay; and the processor time the thread that holds
// the baton meanwhile (`holder`) used during each wait.
struct HoldWatch {
    static constexpr size_t kSteps = 100'000;  // 10 microseconds each: 1 s; longer waits count in the last
    explicit HoldWatch(clockid_t holder_) : holder(holder_) {}
    ~HoldWatch()
    {
        if (schedFd >= 0) ::close(schedFd);
    }
    HoldWatch(const HoldWatch&) = delete;
    HoldWatch& operator=(const HoldWatch&) = delete;
    std::atomic<bool> measuring{false};
    clockid_t holder;
    int schedFd = -1;  // the watching thread's schedstat, opened at its first turn
    Clock::time_point waitFrom = Clock::now();
    uint64_t delayFrom = 0;
    double heldFrom = ThreadSeconds(holder);
    std::vector<uint64_t> steps = std::vector<uint64_t>(kSteps + 1);
    uint64_t waits = 0;
    Clock::duration longest{};
    Clock::duration longestWithoutDelay{};
    double longestHeldMs = 0;

    void Turn()
    {
        if (schedFd < 0) schedFd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        if (measuring.load()) {
            const Clock::duration waited = Clock::now() - waitFrom;
            const double held = ThreadSeconds(holder) - heldFrom;
            const auto delay = std::chrono::nanoseconds(RunQueueDelayNs(schedFd) - delayFrom);
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
            ++steps[std::min<size_t>(kSteps, static_cast<size_t>(micros / 10))];
            ++waits;
            longest = std::max(longest, waited);
            if (waited > delay) longestWithoutDelay = std::max<Clock::duration>(longestWithoutDelay, waited - delay);
            longestHeldMs = std::max(longestHeldMs, held * 1000);
        }
        heldFrom = ThreadSeconds(holder);
        delayFrom = RunQueueDelayNs(schedFd);
        waitFrom = Clock::now();
    }
    double LongestMs() const { return std::chrono::duration<double, std::milli>(longest).count(); }
    double LongestWithoutDelayMs() const
    {
        return std::chrono::duration<double, std::milli>(longestWithoutDelay).count();
    }
    double Percentile99Ms() const
    {
        uint64_t seen = 0;
        for (size_t step = 0; step < steps.size(); ++step) {
            seen += steps[step];
            if (seen * 100 >= waits * 99 && waits != 0) return static_cast<double>(step + 1) / 100.0;
        }
        return 0;
    }
};

// The processor-time clock of the calling thread.
clockid_t ThisThreadClock()
{
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    (void)pthread_getcpuclockid(pthread_self(), &clock);
    return clock;
}

// Yields until `watch`'s thread has had a turn from now (it notes the time
// then): what came before, such as the arrival of a list, is no part of a
// hold measured from here.
void FreshTurn(const recvtest::TurnCounter& thread)
{
    const uint64_t before = thread.Turns();
    while (thread.Turns() == before)
        CooperativeThread::YieldToAnyThread(0);
}

struct Row {
    const char* what;
    uint32_t refusedPercent;
    bool cjkNames;
    uint32_t filesPerFolder = 0;  // a requested download's folder for each run of this many files (0: none)
};

// The folder (below the receive folder) a row puts file `i` in; empty for none.
std::string FolderOf(const Row& row, uint32_t i)
{
    return row.filesPerFolder == 0 ? std::string() : "d" + std::to_string(i / row.filesPerFolder);
}

struct Figures {
    double judgeSeconds = 0;
    double judgeCpuSeconds = 0;  // the judging thread's own processor time meanwhile
    double longestHoldMs = 0;
    double longestBatonMs = 0;
    double longestHeldMs = 0;
    double p99HoldMs = 0;
    double bytesPerEntry = 0;
    uint32_t refused = 0;
    bool decided = false;
};

// The longest gap a watching thread sees while this thread does nothing but
// pass the baton back for `seconds`: what the machine's scheduler alone
// costs a hand-over.
struct Gap {
    double longestMs = 0;
    double withoutDelayMs = 0;
};
Gap IdleGap(double seconds)
{
    HoldWatch watch(ThisThreadClock());
    recvtest::TurnCounter thread([&] { watch.Turn(); });
    FreshTurn(thread);
    watch.measuring = true;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds)
        CooperativeThread::YieldToAnyThread(0);
    watch.measuring = false;
    return {watch.LongestMs(), watch.LongestWithoutDelayMs()};
}

class ListBench : public recvtest::ReceiveTest {
public:
    void TestBody() override {}
    void Up() { SetUp(); }
    void Down() { TearDown(); }
    Gap Idle(double seconds) { return IdleGap(seconds); }

    Figures Judge(uint32_t count, const Row& row)
    {
        std::vector<recvtest::SentFile> files;
        std::vector<DownloadItem> wanted;
        files.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            std::string name = "file" + std::to_string(i);
            if (row.cjkNames) {
                const std::u16string wide{static_cast<char16_t>(0x4E00 + i / 1000), static_cast<char16_t>(0x4E00 + i % 1000)};
                (void)plat::Utf16ToUtf8(wide, name);
            }
            files.push_back({name, "", "x", i + 1});
            if (i % 100 >= row.refusedPercent)
                wanted.push_back({static_cast<int32_t>(i + 1), plat::Utf8ToUtf16Lenient(FolderOf(row, i))});
        }
        Start();
        Connection().comm.mRequestList = wanted;
        Figures figures;
        HoldWatch watch(ThisThreadClock());
        recvtest::TurnCounter thread([&] { watch.Turn(); });
        Clock::time_point start;
        const clockid_t self = ThisThreadClock();
        double cpuFrom = 0;
        SendList(files, 1, [&] {
            FreshTurn(thread);
            figures.bytesPerEntry = static_cast<double>(Unit().mRecvListBytes) / count;
            watch.measuring = true;
            cpuFrom = ThreadSeconds(self);
            start = Clock::now();
        });
        const auto judged = Clock::now() - start;
        figures.judgeCpuSeconds = ThreadSeconds(self) - cpuFrom;
        CooperativeThread::YieldToAnyThread(0);  // the watch notes the last hold
        watch.measuring = false;
        Read();
        figures.decided = mAnswers.decided && mAnswers.decision.accept == 1;
        for (const auto& [id, entry] : mAnswers.verdicts)
            if (!(entry.verdict & kVerdictAccepted)) ++figures.refused;
        figures.judgeSeconds = std::chrono::duration<double>(judged).count();
        figures.longestHoldMs = watch.LongestMs();
        figures.longestBatonMs = watch.LongestWithoutDelayMs();
        figures.longestHeldMs = watch.longestHeldMs;
        figures.p99HoldMs = watch.Percentile99Ms();
        return figures;
    }

    // The floor of the accepted files of `row`: the stats the decision
    // cannot do without, over the paths the decision looks at. The paths are
    // made before the clock starts; seconds for all of them, and the
    // thread's processor time in `cpuSeconds`.
    double Floor(uint32_t count, const Row& row, double& cpuSeconds)
    {
        std::vector<std::string> paths;
        paths.reserve(count * size_t{2});
        for (uint32_t i = 0; i < count; ++i) {
            const std::string folder = FolderOf(row, i);
            const std::string path = recv + "/" + (folder.empty() ? "" : folder + "/") + "file" + std::to_string(i);
            paths.push_back(path);
            paths.push_back(path + ".download");
        }
        const clockid_t self = ThisThreadClock();
        const double cpuFrom = ThreadSeconds(self);
        const auto start = Clock::now();
        size_t found = 0;
        for (size_t i = 0; i < paths.size(); i += 2) {
            struct stat st {};
            struct statx sx {};
            found += ::fstatat(AT_FDCWD, paths[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            found += ::statx(AT_FDCWD, paths[i + 1].c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
                             &sx) == 0;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpuSeconds = ThreadSeconds(self) - cpuFrom;
        if (found != 0) std::printf("(the floor found %zu names that should be free)\n", found);
        return seconds;
    }
};

double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// --per-file: the decision per accepted file beside its floor.
int PerFile(int argc, char** argv)
{
    unsigned rounds = 3;
    bool decision = true, floor = true;
    const char* list = nullptr;
    std::vector<uint32_t> sizes;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1u, static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10)));
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            ++i;
            decision = std::strcmp(argv[i], "decision") == 0;
            floor = std::strcmp(argv[i], "floor") == 0;
        } else if (std::strcmp(argv[i], "--list") == 0 && i + 1 < argc) {
            list = argv[++i];
        } else {
            sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
        }
    }
    if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};
    const Row rows[] = {
        {"one folder", 0, false, 0},
        {"folders of 100 files", 0, false, 100},
    };
    std::printf("The decision per accepted file beside its floor (the same files' stats alone), median of %u,\n"
                "in time passed and in the thread's own processor time\n",
                rounds);
    std::printf("%10s  %-22s %14s %12s %12s %12s %8s %8s\n", "files", "list", "decision", "CPU", "floor", "CPU",
                "ratio", "CPU");
    int failures = 0;
    for (const uint32_t count : sizes) {
        if (count == 0) continue;
        for (const Row& row : rows) {
            if (list && (std::strcmp(list, "one") == 0) != (row.filesPerFolder == 0)) continue;
            std::vector<double> decided, decidedCpu, floors, floorsCpu;
            bool allAccepted = true;
            // Each in a receive folder of its own: the system remembers a
            // name it found missing, and a second look at it costs less.
            for (unsigned round = 0; round < rounds; ++round) {
                if (decision) {
                    ListBench bench;
                    bench.Up();
                    const Figures f = bench.Judge(count, row);
                    bench.Down();
                    allAccepted = allAccepted && f.decided && f.refused == 0;
                    decided.push_back(f.judgeSeconds / count * 1e6);
                    decidedCpu.push_back(f.judgeCpuSeconds / count * 1e6);
                }
                if (floor) {
                    ListBench bench;
                    bench.Up();
                    double cpu = 0;
                    floors.push_back(bench.Floor(count, row, cpu) / count * 1e6);
                    floorsCpu.push_back(cpu / count * 1e6);
                    bench.Down();
                }
            }
            const double d = Median(decided), dCpu = Median(decidedCpu);
            const double f = Median(floors), fCpu = Median(floorsCpu);
            std::printf("%10u  %-22s %11.2f µs %9.2f µs %9.2f µs %9.2f µs %8.2f %8.2f%s\n", count, row.what, d, dCpu, f,
                        fCpu, f > 0 ? d / f : 0.0, fCpu > 0 ? dCpu / fCpu : 0.0,
                        allAccepted ? "" : "  (not all accepted!)");
            if (!allAccepted) ++failures;
            std::fflush(stdout);
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--per-file") == 0) return PerFile(argc, argv);
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1u << 20;
    const Row rows[] = {
        {"all accepted", 0, false, 0},
        {"10 % refused", 10, false, 0},
        {"90 % refused", 90, false, 0},
        {"90 % refused, CJK names", 90, true, 0},
    };
    std::printf("Judging a received list of %u files (from its last packet to the decision)\n", count);
    std::printf("%-26s %8s %11s %19s %18s %12s %22s %17s\n", "list", "refused", "judged in", "longest baton hold",
                "w/o run queue wait", "99th pct", "longest hold, CPU time", "memory per entry");
    int failures = 0;
    for (const Row& row : rows) {
        ListBench bench;
        bench.Up();
        const Figures f = bench.Judge(count, row);
        bench.Down();
        if (!f.decided) ++failures;
        std::printf("%-26s %8u %9.3f s %16.2f ms %15.2f ms %9.2f ms %19.2f ms %15.0f B%s\n", row.what, f.refused,
                    f.judgeSeconds, f.longestHoldMs, f.longestBatonMs, f.p99HoldMs, f.longestHeldMs, f.bytesPerEntry,
                    f.decided ? "" : "  (not accepted!)");
        std::fflush(stdout);
    }
    ListBench idle;
    idle.Up();
    const Gap gap = idle.Idle(1.0);
    std::printf("%-26s %8s %11s %16.2f ms %15.2f ms   (the baton only passed back and forth for 1 s)\n", "no list",
                "-", "-", gap.longestMs, gap.withoutDelayMs);
    idle.Down();
    return failures == 0 ? 0 : 1;
}
