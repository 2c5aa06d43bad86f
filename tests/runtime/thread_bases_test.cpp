/*
 * Tests two kinds of thread base class. Cooperative threads are created asleep, run after wake()
 * and let others run by sleeping or yielding, so the test must yield while it waits for them.
 * Preemptive threads start with init(), are asked to end with stop() and are joined with wait().
 * Failed starts are forced through a test hook, and a replaceable tick source makes yield timing
 * exact.
 */
#include "runtime/thread_bases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/plat_thread.h"
#include "runtime/error_line_capture.h"
#include "runtime/sys_logger.h"
#include "support/hang_limit.h"

namespace {

// Starts the cooperative layer for each test and shuts it down afterwards. TearDown runs even when
// an ASSERT ends a test early, so it is the place that clears both test hooks; after the shutdown
// no thread record may remain.
class CooperativeLayer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CooperativeThread::Initialize()); }
    void TearDown() override
    {
        plat::SetThreadStartFailureForTesting(0);
        bwl_thread::SetTickSourceForTesting(nullptr);
        CooperativeThread::Shutdown();
        EXPECT_EQ(CooperativeThread::LiveRecordCountForTesting(), 0u);
    }
    template <class Pred>
    static bool YieldUntil(Pred done)
    {
        // Waiting has to yield on every round, since the cooperative threads make progress only
        // when the test gives up its turn.
        return testlimits::RepeatUntil(done, [] { CooperativeThread::YieldToAnyThread(1); });
    }
};

// Counts in a variable owned by the test, which must be declared before the thread so that it
// outlives it.
class CountingThread : public bwl_thread {
public:
    explicit CountingThread(std::atomic<int>& runs) : mRuns(runs) {}
    void bwl_thread_main() override { ++mRuns; }

private:
    std::atomic<int>& mRuns;
};

TEST_F(CooperativeLayer, BodyRunsOnlyAfterTheFirstWake)
{
    std::atomic<int> runs{0};
    {
        CountingThread thread(runs);
        ASSERT_TRUE(thread.is_valid());
        EXPECT_FALSE(thread.stop_flag());
        // Ten yields give the body ample chance to run, so a count of 0 means it is really asleep.
        for (int i = 0; i < 10; ++i)
            CooperativeThread::YieldToAnyThread(1);
        EXPECT_EQ(runs, 0) << "created asleep";
        thread.wake();
        ASSERT_TRUE(YieldUntil([&] { return runs == 1; }));
        // The count rises before the body has returned, so the end of the thread is awaited
        // separately, while the object still exists.
        ASSERT_TRUE(YieldUntil([&] { return thread.thread_record()->finished.load(); }));
    }
    // The record may go away some time after the destructor, hence the polling.
    EXPECT_TRUE(YieldUntil([] { return CooperativeThread::LiveRecordCountForTesting() == 1; }))
        << "only the disposer is left";
}

TEST_F(CooperativeLayer, DestroyingANeverWokenThreadDoesNotBlockTheDisposer)
{
    std::atomic<int> runs{0};
    delete new CountingThread(runs);  // never woken
    {
        // A second thread must still run, finish and be removed after the first was deleted
        // asleep. The count falls to 1 only when both records are gone.
        CountingThread later(runs);
        later.wake();
        ASSERT_TRUE(YieldUntil([&] { return runs == 1; }));
        ASSERT_TRUE(YieldUntil([&] { return later.thread_record()->finished.load(); }));
    }
    EXPECT_TRUE(YieldUntil([] { return CooperativeThread::LiveRecordCountForTesting() == 1; }));
    EXPECT_EQ(runs, 1) << "the never-woken body did not run";
}

TEST_F(CooperativeLayer, ThreadThatCannotStartIsInvalid)
{
    error_lines::Capturing capturing;
    plat::SetThreadStartFailureForTesting(EAGAIN);
    std::atomic<int> runs{0};
    {
        CountingThread thread(runs);
        EXPECT_FALSE(thread.is_valid());
        // A failed start leaves no record, so thread_record() may be dereferenced only after
        // is_valid() has been checked.
        EXPECT_EQ(thread.thread_record(), nullptr);
        thread.wake();  // harmless
    }
    plat::SetThreadStartFailureForTesting(0);
    EXPECT_EQ(error_lines::Take().size(), 1u);
    EXPECT_EQ(runs, 0);
}

// A controllable tick clock, starting just before the 32-bit wrap.
std::atomic<uint32_t> gTicks{0};
uint32_t FakeTicks()
{
    return gTicks.load();
}

class YieldingThread : public bwl_thread {
public:
    std::vector<bool> yielded;  // one entry per yield_if_due call
    std::vector<uint32_t> advances;

    void bwl_thread_main() override
    {
        for (uint32_t step : advances) {
            gTicks += step;
            // A yield is recognised by the change it makes to last_yield(), so the old value is
            // read after the clock step but before the call.
            const uint32_t before = last_yield();
            yield_if_due();
            yielded.push_back(last_yield() != before);
        }
    }
};

TEST_F(CooperativeLayer, YieldIfDueFiresEveryHundredMillisecondsAcrossTheWrap)
{
    struct Case {
        uint32_t start;
    };
    // The second start wraps on the +100 step: 0xFFFFFF87 plus 150 is 29, and the unsigned
    // difference is still 150. The third wraps already on the first +50.
    for (Case c : {Case{1000}, Case{0xFFFFFFFFu - 120}, Case{0xFFFFFFFFu - 30}}) {
        // The clock is set before the thread exists, so that its first step is measured from
        // c.start.
        gTicks = c.start;
        bwl_thread::SetTickSourceForTesting(FakeTicks);
        YieldingThread thread;
        // +50: not due; +100 (150 in all): due; +50: not; +51: due again.
        thread.advances = {50, 100, 50, 51, 100, 1};
        thread.wake();
        ASSERT_TRUE(YieldUntil([&] { return thread.thread_record()->finished.load(); }));
        // Exactly 100 ticks are not enough. The fifth step reaches 100 since the last yield and
        // does nothing; the sixth makes it 101 and yields.
        EXPECT_EQ(thread.yielded, (std::vector<bool>{false, true, false, true, false, true})) << "start " << c.start;
    }
}

class SleepyThread : public bwl_thread {
public:
    std::atomic<int> sleeps{0};
    std::atomic<int> wakes{0};
    void bwl_thread_main() override
    {
        while (!stop_flag()) {
            ++sleeps;  // seen by others only once sleep() gave the baton up
            sleep();
            ++wakes;
        }
    }
};

TEST_F(CooperativeLayer, SleepAndWakeWithStopFlag)
{
    SleepyThread thread;
    thread.wake();
    for (int round = 1; round <= 3; ++round) {
        // Each wake is sent only after the matching sleep has been counted, which keeps both
        // counters in step with the round.
        ASSERT_TRUE(YieldUntil([&] { return thread.sleeps == round; }));
        thread.wake();
        ASSERT_TRUE(YieldUntil([&] { return thread.wakes == round; }));
    }
    // The flag is set before the wake; otherwise the loop would count the wake and go back to
    // sleep.
    thread.set_stop_flag(true);
    thread.wake();
    ASSERT_TRUE(YieldUntil([&] { return thread.thread_record()->finished.load(); }));
}

// ---- preemptive threads ----------------------------------------------------

class StopWaiter : public bwl_preemptive_thread {
public:
    std::atomic<int> signals{0};
    std::vector<std::string> order;  // written by the thread, read after wait()

    // If stop() comes before the loop is entered, the loop is skipped and the 50 ms wait picks up
    // the signal instead, so the total is 1 either way.
    void thread_main() override
    {
        order.push_back("main");
        while (!stop_flag())
            if (stop_event()->Wait(plat::kInfinite)) ++signals;
        // Anything else pending would show up here.
        if (stop_event()->Wait(50)) ++signals;
    }
    // The hook must run while is_finished() is still false; the text stored in the order list
    // shows if it did not.
    void thread_exit() override { order.push_back(is_finished() ? "finished-too-early" : "exit"); }
};

TEST(PreemptiveThread, StopSignalsOnceAndTheExitHookRunsLast)
{
    StopWaiter thread;
    // The stop event does not exist until init() has run.
    EXPECT_EQ(thread.stop_event(), nullptr);
    ASSERT_TRUE(thread.init());
    EXPECT_TRUE(thread.is_valid());
    EXPECT_NE(thread.thread_id(), 0u);
    thread.stop(true);
    thread.stop(true);
    // The order list is a plain vector, so it may be read only after wait() has returned.
    thread.wait();
    EXPECT_TRUE(thread.is_finished());
    EXPECT_TRUE(thread.stop_flag());
    // One signal for two stop calls: the second call raises nothing new, and a wait uses the
    // signal up.
    EXPECT_EQ(thread.signals, 1);
    EXPECT_EQ(thread.order, (std::vector<std::string>{"main", "exit"}));
}

class Quick : public bwl_preemptive_thread {
public:
    void thread_main() override {}
};

TEST(PreemptiveThread, FailedStartReportsTheErrorNumber)
{
    error_lines::Capturing capturing;
    plat::SetThreadStartFailureForTesting(EAGAIN);
    Quick thread;
    EXPECT_FALSE(thread.init());
    EXPECT_FALSE(thread.is_valid());
    // No fixture resets the hook here, so it is cleared before the first ASSERT, which could leave
    // the test early.
    plat::SetThreadStartFailureForTesting(0);
    auto lines = error_lines::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[bwl_preemptive_thread::init] >> Failed to create bwl_preemptive_thread, rc=" +
                            std::to_string(EAGAIN) + "\n");
    thread.wait();  // nothing to wait for
}

TEST(PreemptiveThread, StopWithoutSignalOnlySetsTheFlag)
{
    class Poller : public bwl_preemptive_thread {
    public:
        std::atomic<bool> sawSignal{false};
        void thread_main() override
        {
            // Polls the flag because stop(false) sends no signal that could end a wait.
            while (!stop_flag())
                plat::SleepMs(1);
            // A zero timeout only looks at the event. It must be unset even though stop(true) was
            // called second.
            sawSignal = stop_event()->Wait(0);
        }
    } thread;
    ASSERT_TRUE(thread.init());
    thread.stop(false);
    thread.stop(true);  // a later call does nothing
    thread.wait();
    EXPECT_FALSE(thread.sawSignal);
}

}  // namespace
