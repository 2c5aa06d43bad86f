// Judging a received file list: the time the receiver takes to judge a list
// (from its last packet to the decision) and the longest time it holds the
// baton meanwhile, for lists with 10 % and 90 % of their files refused beside
// a list of files all accepted, in the same run. Files are refused as a
// download refuses them (not asked for); a last row gives every file a name
// of two CJK characters, which the CRC index of names cannot tell apart.
//
// The longest hold is what another cooperative thread sees: the longest time
// between two of its turns while the list is judged (and the 99th percentile
// of those times, which a loaded machine's preemptions disturb less). The memory per entry is
// what the list in progress took (the receiver's own count). A last line
// gives the longest gap the watch sees while the baton only passes back and
// forth: what the machine's scheduler alone adds to a hold.
//
//     receive_list_bench [files]
//
// (default 100,000 files)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/utf.h"
#include "receive_test_env.h"
#include "runtime/cooperative_thread.h"
#include "transfer/transfer_unit.h"

namespace {

using Clock = std::chrono::steady_clock;

// The gaps between two turns of a cooperative thread while `measuring` is
// set: each is a time the baton was held elsewhere.
struct HoldWatch {
    std::atomic<bool> measuring{false};
    Clock::time_point last = Clock::now();
    std::vector<Clock::duration> gaps;

    void Turn()
    {
        const auto now = Clock::now();
        if (measuring.load()) gaps.push_back(now - last);
        last = now;
    }
    double LongestMs() const
    {
        const auto longest = gaps.empty() ? Clock::duration{} : *std::max_element(gaps.begin(), gaps.end());
        return std::chrono::duration<double, std::milli>(longest).count();
    }
    double Percentile99Ms() const
    {
        if (gaps.empty()) return 0;
        std::vector<Clock::duration> sorted = gaps;
        const size_t at = sorted.size() * 99 / 100;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
        return std::chrono::duration<double, std::milli>(sorted[at]).count();
    }
};

// Yields until `watch`'s thread has had a turn (it notes the time then).
void FirstTurn(const recvtest::TurnCounter& thread)
{
    while (thread.Turns() == 0)
        CooperativeThread::YieldToAnyThread(0);
}

struct Row {
    const char* what;
    uint32_t refusedPercent;
    bool cjkNames;
};

struct Figures {
    double judgeSeconds = 0;
    double longestHoldMs = 0;
    double p99HoldMs = 0;
    double bytesPerEntry = 0;
    uint32_t refused = 0;
    bool decided = false;
};

// The longest gap a watching thread sees while this thread does nothing but
// pass the baton back for `seconds`: what the machine's scheduler alone
// costs a hand-over.
double IdleGapMs(double seconds)
{
    HoldWatch watch;
    recvtest::TurnCounter thread([&] { watch.Turn(); });
    FirstTurn(thread);
    watch.measuring = true;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds)
        CooperativeThread::YieldToAnyThread(0);
    watch.measuring = false;
    return watch.LongestMs();
}

class ListBench : public recvtest::ReceiveTest {
public:
    void TestBody() override {}
    void Up() { SetUp(); }
    void Down() { TearDown(); }
    double Idle(double seconds) { return IdleGapMs(seconds); }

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
            if (i % 100 >= row.refusedPercent) wanted.push_back({static_cast<int32_t>(i + 1), u""});
        }
        Start();
        Connection().comm.mRequestList = wanted;
        Figures figures;
        HoldWatch watch;
        recvtest::TurnCounter thread([&] { watch.Turn(); });
        Clock::time_point start;
        SendList(files, 1, [&] {
            FirstTurn(thread);
            figures.bytesPerEntry = static_cast<double>(Unit().mRecvListBytes) / count;
            watch.measuring = true;
            start = Clock::now();
        });
        const auto judged = Clock::now() - start;
        CooperativeThread::YieldToAnyThread(0);  // the watch notes the last hold
        watch.measuring = false;
        Read();
        figures.decided = mAnswers.decided && mAnswers.decision.accept == 1;
        for (const auto& [id, entry] : mAnswers.verdicts)
            if (!(entry.verdict & kVerdictAccepted)) ++figures.refused;
        figures.judgeSeconds = std::chrono::duration<double>(judged).count();
        figures.longestHoldMs = watch.LongestMs();
        figures.p99HoldMs = watch.Percentile99Ms();
        return figures;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100'000;
    const Row rows[] = {
        {"all accepted", 0, false},
        {"10 % refused", 10, false},
        {"90 % refused", 90, false},
        {"90 % refused, CJK names", 90, true},
    };
    std::printf("Judging a received list of %u files (from its last packet to the decision)\n", count);
    std::printf("%-26s %8s %11s %19s %12s %17s\n", "list", "refused", "judged in", "longest baton hold", "99th pct",
                "memory per entry");
    int failures = 0;
    for (const Row& row : rows) {
        ListBench bench;
        bench.Up();
        const Figures f = bench.Judge(count, row);
        bench.Down();
        if (!f.decided) ++failures;
        std::printf("%-26s %8u %9.3f s %16.2f ms %9.2f ms %15.0f B%s\n", row.what, f.refused, f.judgeSeconds,
                    f.longestHoldMs, f.p99HoldMs, f.bytesPerEntry, f.decided ? "" : "  (not accepted!)");
        std::fflush(stdout);
    }
    ListBench idle;
    idle.Up();
    std::printf("%-26s %8s %11s %16.2f ms   (the baton only passed back and forth for 1 s)\n", "no list", "-", "-",
                idle.Idle(1.0));
    idle.Down();
    return failures == 0 ? 0 : 1;
}
