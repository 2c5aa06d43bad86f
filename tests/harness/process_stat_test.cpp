// procstat (tests/support/process_stat.h): a process that ends, and is
// reaped, while a test reads its state reads as gone and never throws.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/hang_limit.h"
#include "support/process_stat.h"

namespace {

// A child that ends at once; the caller reaps it.
pid_t ShortChild()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    return child;
}

// The stat file of a process opened before it was reaped and read after:
// /proc/self/fd/<n> opens the same file again, so the read meets the
// reaped process (ESRCH) however fast the machine is.
TEST(ProcStatTest, AProcessReapedBetweenTheOpenAndTheReadReadsAsGone)
{
    const pid_t child = ShortChild();
    ASSERT_GT(child, 0);
    const int stat = ::open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stat, 0);
    // Not reaped yet, it lies a zombie once it has ended, and reads so.
    ASSERT_TRUE(testlimits::WaitUntil([child] {
        const std::vector<std::string> fields = procstat::Fields(child);
        return !fields.empty() && fields[0] == "Z";
    }));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string reopened = "/proc/self/fd/" + std::to_string(stat);

    std::vector<std::string> fields{"not read"};
    EXPECT_NO_THROW(fields = procstat::FieldsOf(reopened));
    EXPECT_EQ(fields, std::vector<std::string>{});
    std::string text = "not read";
    EXPECT_NO_THROW(text = procstat::ProcText(reopened));
    EXPECT_EQ(text, "");
    EXPECT_EQ(procstat::Fields(child), std::vector<std::string>{}) << "gone after the reaping";
    EXPECT_EQ(procstat::CpuTicks(child, true), 0);
    ::close(stat);
}

// Many children reaped while another thread reads each one's state, as a
// test polls a process it killed: every read gives the state or nothing.
TEST(ProcStatTest, ProcessesReapedWhileAnotherThreadReadsThemNeverThrow)
{
    std::atomic<pid_t> watched{0};
    std::atomic<bool> done{false};
    std::atomic<int> thrown{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            const pid_t pid = watched;
            if (pid <= 0) continue;
            try {
                const std::vector<std::string> fields = procstat::Fields(pid);
                if (!fields.empty() && fields[0].size() != 1) ++thrown;  // not a state
                (void)procstat::CpuTicks(pid, true);
            } catch (...) {
                ++thrown;
            }
            ++reads;
        }
    });
    bool started = true, read = true;
    for (int i = 0; i < 500 && started && read; ++i) {
        const pid_t child = ShortChild();
        started = child > 0;
        if (!started) break;
        watched = child;
        const int seen = reads;
        // Read at least once while it lives or lies a zombie, then reaped
        // under the reader's hands.
        read = testlimits::WaitUntil([&] { return reads > seen + 1; }, std::chrono::milliseconds(0));
        (void)::waitpid(child, nullptr, 0);
    }
    done = true;
    reader.join();
    EXPECT_TRUE(started);
    EXPECT_TRUE(read);
    EXPECT_EQ(thrown, 0);
}

}  // namespace
