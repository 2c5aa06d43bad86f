#include "runtime/cooperative_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/plat_thread.h"
#include "runtime/error_line_capture.h"
#include "runtime/sys_logger.h"
#include "support/hang_limit.h"

namespace {

// Each test runs with the layer started on the test's thread (the main thread
// of the layer, holding the baton) and shut down afterwards.
class CooperativeThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CooperativeThread::Initialize());
        mBaseRecords = CooperativeThread::LiveRecordCountForTesting();  // the disposer
    }
    void TearDown() override
    {
        plat::SetThreadStartFailureForTesting(0);
        CooperativeThread::Shutdown();
        EXPECT_EQ(CooperativeThread::LiveRecordCountForTesting(), 0u);
        EXPECT_FALSE(CooperativeThread::IsRunning());
    }

    // Gives the baton away until `done` holds (1 ms at a time, within the
    // hang limit).
    template <class Pred>
    bool YieldUntil(Pred done)
    {
        return testlimits::RepeatUntil(done, [] { CooperativeThread::YieldToAnyThread(1); });
    }
    // Keeps the baton and waits until the thread queues for it.
    static bool WaitUntilQueued(CooperativeThreadInfo* record)
    {
        int look = 0;
        return testlimits::RepeatUntil([record] { return CooperativeThread::IsWaitingForTesting(record); },
                                       [&look] { plat::SleepMs(++look < 1000 ? 0 : 1); });
    }
    size_t Extra() const { return CooperativeThread::LiveRecordCountForTesting() - mBaseRecords; }

    size_t mBaseRecords = 0;
};

// A thread body with a label that writes into a shared log under the baton.
struct Labelled {
    std::vector<int>* log;
    int label;
    int rounds;
};

void LogAndYield(void* argument)
{
    auto* me = static_cast<Labelled*>(argument);
    for (int i = 0; i < me->rounds; ++i) {
        me->log->push_back(me->label);
        if (i + 1 < me->rounds) CooperativeThread::YieldToAnyThread(0);
    }
    CooperativeThread::ScheduleDisposal(CooperativeThread::GetCurrentThread());
}

TEST_F(CooperativeThreads, BatonPassesInArrivalOrder)
{
    for (int round = 0; round < 25; ++round) {
        std::vector<int> log;
        std::vector<Labelled> bodies;
        for (int label = 0; label < 4; ++label)
            bodies.push_back({&log, label, 1});
        // Force the arrival order: each thread is queued before the next starts.
        for (size_t i = 0; i < bodies.size(); ++i) {
            CooperativeThreadInfo* record = nullptr;
            ASSERT_EQ(CooperativeThread::NewCooperativeThread(LogAndYield, "fifo", &bodies[i], false, &record), 0);
            ASSERT_NE(record, nullptr);
            ASSERT_TRUE(WaitUntilQueued(record));
        }
        ASSERT_TRUE(YieldUntil([&] { return log.size() == bodies.size(); }));
        EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3})) << "round " << round;
    }
    // Each thread scheduled its own disposal before returning: all are freed.
    EXPECT_TRUE(YieldUntil([&] { return Extra() == 0; }));
}

TEST_F(CooperativeThreads, YieldQueuesBehindEveryWaitingThread)
{
    std::vector<int> log;
    const int kRounds = 30;
    std::vector<Labelled> bodies{{&log, 1, kRounds}, {&log, 2, kRounds}, {&log, 3, kRounds}};
    for (auto& body : bodies) {
        CooperativeThreadInfo* record = nullptr;
        ASSERT_EQ(CooperativeThread::NewCooperativeThread(LogAndYield, "fair", &body, false, &record), 0);
        ASSERT_TRUE(WaitUntilQueued(record));
    }
    for (int i = 0; i < kRounds; ++i) {
        log.push_back(0);  // the main thread takes its turn too
        CooperativeThread::YieldToAnyThread(0);
    }
    std::vector<int> expected;
    for (int i = 0; i < kRounds; ++i)
        expected.insert(expected.end(), {0, 1, 2, 3});
    EXPECT_EQ(log, expected) << ::testing::PrintToString(log);
}

struct Shared {
    long counter = 0;  // deliberately not atomic: the baton is the only guard
    int iterations = 0;
    bool preemptiveSteps = false;
};

void Increment(void* argument)
{
    auto* shared = static_cast<Shared*>(argument);
    for (int i = 0; i < shared->iterations; ++i) {
        const long seen = shared->counter;
        std::this_thread::yield();  // invite the OS to run someone else here
        shared->counter = seen + 1;
        if (i % 5 == 0) CooperativeThread::YieldToAnyThread(0);
        if (shared->preemptiveSteps && i % 17 == 0) {
            CooperativeThread::RunPreemptively();
            std::this_thread::yield();  // "blocking call" outside the baton
            CooperativeThread::RunCooperatively();
        }
    }
    CooperativeThread::ScheduleDisposal(CooperativeThread::GetCurrentThread());
}

TEST_F(CooperativeThreads, OnlyTheBatonHolderRuns)
{
    Shared shared;
    shared.iterations = 400;
    shared.preemptiveSteps = true;
    const int kThreads = 8;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_EQ(CooperativeThread::NewCooperativeThread(Increment, "stress", &shared, false, nullptr), 0);
    Increment(&shared);  // the main thread as well (its ScheduleDisposal(none) does nothing)
    ASSERT_TRUE(YieldUntil([&] { return Extra() == 0; }));
    EXPECT_EQ(shared.counter, long{kThreads + 1} * shared.iterations);
}

TEST_F(CooperativeThreads, YieldWithNobodyWaitingKeepsTheBaton)
{
    CooperativeThread::YieldToAnyThread(0);
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
    CooperativeThread::GoToSleep();  // the main thread never sleeps
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
}

struct Sleeper {
    std::atomic<int> phase{0};
    bool earlyWakeSent = false;  // under the baton
    CooperativeThreadInfo* record = nullptr;
};

void SleepTwice(void* argument)
{
    auto* s = static_cast<Sleeper*>(argument);
    s->phase = 1;
    while (!s->earlyWakeSent)  // the main thread wakes us early meanwhile
        CooperativeThread::YieldToAnyThread(0);
    CooperativeThread::GoToSleep();  // ... which this discards
    s->phase = 2;
    CooperativeThread::GoToSleep();
    s->phase = 3;
    CooperativeThread::GoToSleep();
    s->phase = 4;
}

TEST_F(CooperativeThreads, WakesBeforeSleepAreDiscardedButNotLaterOnes)
{
    Sleeper s;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(SleepTwice, "sleeper", &s, false, &s.record), 0);
    ASSERT_TRUE(YieldUntil([&] { return s.phase == 1; }));
    CooperativeThread::Wake(s.record);  // before its GoToSleep: discarded
    s.earlyWakeSent = true;
    for (int i = 0; i < 20; ++i)
        CooperativeThread::YieldToAnyThread(1);
    EXPECT_EQ(s.phase, 1);

    // Woken right after it gave the baton up in GoToSleep: not lost.
    CooperativeThread::Wake(s.record);
    ASSERT_TRUE(YieldUntil([&] { return s.phase == 2; }));

    // A wake from a thread outside the layer.
    std::thread foreign([&] {
        EXPECT_EQ(CooperativeThread::GetCurrentThread(), CooperativeThread::kNotLayerThread);
        CooperativeThread::Wake(s.record);
    });
    foreign.join();
    ASSERT_TRUE(YieldUntil([&] { return s.phase == 3; }));

    // None, the foreign marker and the caller's own record signal nothing.
    CooperativeThread::Wake(nullptr);
    CooperativeThread::Wake(CooperativeThread::kNotLayerThread);
    for (int i = 0; i < 10; ++i)
        CooperativeThread::YieldToAnyThread(1);
    EXPECT_EQ(s.phase, 3);
    CooperativeThread::Wake(s.record);
    ASSERT_TRUE(YieldUntil([&] { return s.phase == 4; }));
    CooperativeThread::ScheduleDisposal(s.record);
}

struct Dozer {
    std::atomic<int> phase{0};
    bool earlyWakeSent = false;  // under the baton
    bool woken[4] = {};
    bool held[4] = {};
    CooperativeThreadInfo* record = nullptr;
};

void DozeFourTimes(void* argument)
{
    auto* d = static_cast<Dozer*>(argument);
    const uint32_t bounds[4] = {plat::kInfinite, plat::kInfinite, 20, plat::kInfinite};
    for (int i = 0; i < 4; ++i) {
        d->phase = i + 1;
        if (i == 3)
            while (!d->earlyWakeSent)  // woken while it runs: kept for the sleep
                CooperativeThread::YieldToAnyThread(0);
        d->woken[i] = CooperativeThread::SleepUntilWoken(bounds[i]);
        d->held[i] = CooperativeThread::HoldsBaton();
    }
    d->phase = 5;
}

// Each sleep ends holding the baton: on a wake from the layer, on one from
// a thread outside it, on its bound (not woken), and at once on a wake that
// came before it.
TEST_F(CooperativeThreads, SleepUntilWokenEndsOnAnyWakeOrItsBound)
{
    Dozer d;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(DozeFourTimes, "dozer", &d, false, &d.record), 0);
    ASSERT_TRUE(YieldUntil([&] { return d.phase == 1; }));
    CooperativeThread::Wake(d.record);
    ASSERT_TRUE(YieldUntil([&] { return d.phase == 2; }));
    std::thread foreign([&] { CooperativeThread::Wake(d.record); });
    foreign.join();
    ASSERT_TRUE(YieldUntil([&] { return d.phase == 4; }));  // the third sleep ran out by itself
    CooperativeThread::Wake(d.record);
    d.earlyWakeSent = true;
    ASSERT_TRUE(YieldUntil([&] { return d.phase == 5; }));
    EXPECT_TRUE(d.woken[0]);
    EXPECT_TRUE(d.woken[1]);
    EXPECT_FALSE(d.woken[2]);
    EXPECT_TRUE(d.woken[3]);
    for (bool held : d.held)
        EXPECT_TRUE(held);
    EXPECT_FALSE(CooperativeThread::SleepUntilWoken(1));  // the main thread never sleeps
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
    CooperativeThread::ScheduleDisposal(d.record);
}

struct PingPong {
    static constexpr int kRounds = 2000;
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    std::atomic<int> lost{0};
    CooperativeThreadInfo* record = nullptr;
};

void AnswerEachWake(void* argument)
{
    auto* p = static_cast<PingPong*>(argument);
    while (p->answered < PingPong::kRounds) {
        const int asked = p->asked.load();
        if (asked == p->answered) {
            // The asker wakes it after each question: only a lost wake lets
            // the sleep run to its bound, which ends the game.
            if (!CooperativeThread::SleepUntilWoken(10000)) {
                ++p->lost;
                p->answered = PingPong::kRounds;
            }
            continue;
        }
        p->answered = asked;
    }
}

// Wakes from a thread outside the layer, racing with the sleeper giving the
// baton up: none is lost.
TEST_F(CooperativeThreads, NoWakeIsLostAgainstASleepUnderWay)
{
    PingPong p;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(AnswerEachWake, "answer", &p, false, &p.record), 0);
    std::thread asker([&] {
        for (int i = 1; i <= PingPong::kRounds; ++i) {
            p.asked = i;
            CooperativeThread::Wake(p.record);
            while (p.answered < i)
                std::this_thread::yield();
            if (p.lost != 0) break;
        }
    });
    CooperativeThread::RunPreemptively();
    asker.join();
    CooperativeThread::RunCooperatively();
    EXPECT_EQ(p.lost, 0);
    CooperativeThread::ScheduleDisposal(p.record);
}

void WakeSelfThenSleep(void* argument)
{
    auto* s = static_cast<Sleeper*>(argument);
    CooperativeThread::Wake(CooperativeThread::GetCurrentThread());
    s->phase = 1;
    CooperativeThread::GoToSleep();
    s->phase = 2;
}

TEST_F(CooperativeThreads, WakingSelfDoesNothing)
{
    Sleeper s;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(WakeSelfThenSleep, "self", &s, false, &s.record), 0);
    ASSERT_TRUE(YieldUntil([&] { return s.phase == 1; }));
    for (int i = 0; i < 10; ++i)
        CooperativeThread::YieldToAnyThread(1);
    EXPECT_EQ(s.phase, 1);
    CooperativeThread::Wake(s.record);
    ASSERT_TRUE(YieldUntil([&] { return s.phase == 2; }));
    CooperativeThread::ScheduleDisposal(s.record);
}

void CountRun(void* argument)
{
    ++*static_cast<std::atomic<int>*>(argument);
}

TEST_F(CooperativeThreads, DisposalScheduledWithoutTheBatonIsNotLost)
{
    // Records handed to disposal from a thread outside the layer, many times
    // over, while the disposer keeps going to sleep and waking up.
    std::atomic<int> runs{0};
    const int kThreads = 40;
    std::vector<CooperativeThreadInfo*> records(kThreads);
    for (auto& record : records)
        ASSERT_EQ(CooperativeThread::NewCooperativeThread(CountRun, "short", &runs, false, &record), 0);
    ASSERT_TRUE(YieldUntil([&] { return runs == kThreads; }));

    CooperativeThread::RunPreemptively();  // the disposer may run freely now
    std::thread foreign([&] {
        for (auto* record : records) {
            CooperativeThread::ScheduleDisposal(record);
            std::this_thread::yield();
        }
    });
    foreign.join();
    const bool freed = testlimits::WaitUntil([&] { return Extra() == 0; }, std::chrono::milliseconds(1));
    CooperativeThread::RunCooperatively();
    EXPECT_TRUE(freed) << Extra() << " records not freed while the layer still runs";
}

// A thread outside the layer wakes a thread as it ends; its owner gives the
// record up once the wake has returned. Nothing but the wake itself orders the
// two (the flag between them is relaxed), so the disposal must wait for any
// wake still inside the record before it frees it.
TEST_F(CooperativeThreads, AWakeFromOutsideRacingTheEndIsDoneBeforeTheRecordIsFreed)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> runs{0};
        CooperativeThreadInfo* record = nullptr;
        ASSERT_EQ(CooperativeThread::NewCooperativeThread(CountRun, "ending", &runs, false, &record), 0);
        std::atomic<bool> woke{false};
        std::thread waker([&] {
            CooperativeThread::Wake(record);
            woke.store(true, std::memory_order_relaxed);
        });
        while (!woke.load(std::memory_order_relaxed))
            CooperativeThread::YieldToAnyThread(0);
        CooperativeThread::ScheduleDisposal(record);
        EXPECT_TRUE(YieldUntil([&] { return Extra() == 0; }));
        waker.join();
        EXPECT_EQ(runs, 1);
    }
}

TEST_F(CooperativeThreads, NeverWokenThreadIsReleasedWithoutRunning)
{
    std::atomic<int> runs{0};
    CooperativeThreadInfo* asleep = nullptr;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(CountRun, "asleep", &runs, true, &asleep), 0);
    CooperativeThread::ScheduleDisposal(asleep);
    // The disposer is not held up by it: a later record is freed too.
    CooperativeThreadInfo* later = nullptr;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(CountRun, "later", &runs, false, &later), 0);
    ASSERT_TRUE(YieldUntil([&] { return runs == 1; }));
    CooperativeThread::ScheduleDisposal(later);
    EXPECT_TRUE(YieldUntil([&] { return Extra() == 0; }));
    EXPECT_EQ(runs, 1);

    // One still asleep (never given up) when the layer shuts down does not
    // hold up Shutdown either (TearDown).
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(CountRun, "left", &runs, true, nullptr), 0);
}

TEST_F(CooperativeThreads, FailedStartLeavesNoThread)
{
    std::vector<std::string> lines;
    {
        error_lines::Capturing capturing;
        plat::SetThreadStartFailureForTesting(EAGAIN);
        CooperativeThreadInfo* record = reinterpret_cast<CooperativeThreadInfo*>(0x1);
        std::atomic<int> runs{0};
        EXPECT_EQ(CooperativeThread::NewCooperativeThread(CountRun, "doomed", &runs, false, &record),
                  kCooperativeThreadStartErr);
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(Extra(), 0u);
        plat::SetThreadStartFailureForTesting(0);
        lines = error_lines::Take();
    }

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[CooperativeThread::NewCooperativeThread] >> Failed to create cooperative thread, rc=" +
                            std::to_string(EAGAIN) + "\n");
    // Shutdown (TearDown) does not wait for it.
}

void CheckIdentity(void* argument)
{
    auto* ok = static_cast<std::atomic<int>*>(argument);
    CooperativeThreadInfo* self = nullptr;
    CooperativeThread::GetCurrentThread(&self);
    if (CooperativeThread::IsThreadRecord(self) && CooperativeThread::GetThreadName(self) == "named") {
        CooperativeThread::SetThreadName(self, "renamed");
        *ok = CooperativeThread::GetThreadName(self) == "renamed" ? 1 : -1;
    } else {
        *ok = -1;
    }
}

TEST_F(CooperativeThreads, ThreadRecordsAndNames)
{
    EXPECT_EQ(CooperativeThread::GetCurrentThread(), nullptr) << "the main thread has no record";
    EXPECT_EQ(CooperativeThread::GetThreadName(nullptr), "");
    std::atomic<int> ok{0};
    CooperativeThreadInfo* record = nullptr;
    ASSERT_EQ(CooperativeThread::NewCooperativeThread(CheckIdentity, "named", &ok, false, &record), 0);
    ASSERT_TRUE(YieldUntil([&] { return ok != 0; }));
    EXPECT_EQ(ok, 1);
    CooperativeThread::ScheduleDisposal(record);
}

// Every step that gives the baton up or waits for it, taken while the thread
// holds a lock that baton holders take, stops a debug build with a line that
// names the step and the thread (a release build checks nothing).
using HeldLock = BatonHolderMutex<std::recursive_mutex>;

void SleepHoldingTheLock(void* argument)
{
    {
        std::lock_guard guard(*static_cast<HeldLock*>(argument));
        (void)CooperativeThread::SleepUntilWoken(1);
    }
    CooperativeThread::ScheduleDisposal(CooperativeThread::GetCurrentThread());
}

TEST_F(CooperativeThreads, ABatonStepUnderALockThatBatonHoldersTakeStopsADebugBuild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HeldLock lock;
    const struct {
        const char* line;  // what the program says as it stops
        std::function<void()> run;
    } cases[] = {
        {"YieldToAnyThread: thread \"main\"",
         [&] {
             std::lock_guard guard(lock);
             CooperativeThread::YieldToAnyThread(0);
         }},
        {"YieldToAnyThread: thread \"main\"",
         [&] {
             std::lock_guard guard(lock);
             {
                 std::lock_guard again(lock);  // a recursive lock counts as often as it is held
             }
             CooperativeThread::YieldToAnyThread(1);
         }},
        {"RunPreemptively: thread \"main\"",
         [&] {
             std::lock_guard guard(lock);
             (void)CooperativeThread::WithoutBaton([] { return 0; });
         }},
        {"YieldToAnyThread: thread \"main\"",
         [] {
             const ScopedBatonHolderLock held;  // a region held by other means counts the same
             CooperativeThread::YieldToAnyThread(0);
         }},
        {"ReleaseThreadLock: thread \"main\"",
         [&] {
             {
                 std::lock_guard guard(lock);
                 CooperativeThread::ReleaseThreadLock();
             }
             CooperativeThread::AcquireThreadLock();
         }},
        {"RunCooperatively: thread \"main\"",
         [&] {
             CooperativeThread::RunPreemptively();
             std::lock_guard guard(lock);
             CooperativeThread::RunCooperatively();
         }},
        {"AcquireThreadLock: thread \"main\"",
         [&] {
             CooperativeThread::ReleaseThreadLock();
             std::lock_guard guard(lock);
             CooperativeThread::AcquireThreadLock();
         }},
        {"SleepUntilWoken: thread \"sleeper\"",
         [&] {
             ASSERT_EQ(CooperativeThread::NewCooperativeThread(SleepHoldingTheLock, "sleeper", &lock, false, nullptr),
                       0);
             ASSERT_TRUE(YieldUntil([&] { return Extra() == 0; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_DEBUG_DEATH(c.run(), std::string("CooperativeThread::") + c.line);
        EXPECT_TRUE(CooperativeThread::HoldsBaton());
    }
    // The lock given back, the baton moves as ever.
    {
        std::lock_guard guard(lock);
    }
    CooperativeThread::YieldToAnyThread(1);
    (void)CooperativeThread::WithoutBaton([] { return 0; });
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
}

TEST(CooperativeThreadLayer, StartsAgainAfterShutdown)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(CooperativeThread::Initialize());
        EXPECT_TRUE(CooperativeThread::HoldsBaton());
        CooperativeThread::Shutdown();
        EXPECT_EQ(CooperativeThread::LiveRecordCountForTesting(), 0u);
    }
    // Outside the layer the baton operations do nothing.
    CooperativeThread::YieldToAnyThread(0);
    EXPECT_FALSE(CooperativeThread::HoldsBaton());
    EXPECT_EQ(CooperativeThread::GetCurrentThread(), CooperativeThread::kNotLayerThread);
}

}  // namespace

namespace {

TEST(EventObjectTest, ManualAndAutoReset)
{
    EventObject none;
    EXPECT_FALSE(none.Set());
    EXPECT_FALSE(none.Wait(0)) << "no event: failure, not a signal";

    EventObject manual;
    ASSERT_TRUE(manual.Create(false));
    EXPECT_FALSE(manual.Wait(0));
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0)) << "stays signalled until reset";
    manual.Reset();
    EXPECT_FALSE(manual.Wait(1));

    EventObject automatic;
    ASSERT_TRUE(automatic.Create(true));
    automatic.Set();
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0)) << "one waiter per signal";
    automatic.Close();
    EXPECT_FALSE(automatic.IsCreated());
}

// Waits (polling, within the hang limit) until `done` holds.
template <class Pred>
bool EventuallyTrue(Pred done)
{
    return testlimits::WaitUntil(done, std::chrono::milliseconds(1));
}

TEST(EventObjectTest, ASetWhileNobodyWaitsIsKeptForTheNextWaiter)
{
    for (const bool autoReset : {true, false}) {
        EventObject event;
        ASSERT_TRUE(event.Create(autoReset));
        std::thread setter([&] { event.Set(); });
        setter.join();
        bool woke = false;
        std::thread waiter([&] { woke = event.Wait(plat::kInfinite); });
        waiter.join();
        EXPECT_TRUE(woke) << (autoReset ? "auto" : "manual");
        EXPECT_EQ(event.Wait(0), !autoReset) << "an auto-reset event was taken by the waiter";
        // A second Set while signalled adds nothing: one waiter only.
        event.Reset();
        event.Set();
        event.Set();
        EXPECT_TRUE(event.Wait(0));
        EXPECT_EQ(event.Wait(0), !autoReset);
    }
}

TEST(EventObjectTest, AnAutoResetSetReleasesExactlyOneOfTwoWaitersAndAManualSetReleasesAll)
{
    for (const bool autoReset : {true, false}) {
        EventObject event;
        ASSERT_TRUE(event.Create(autoReset));
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&] {
                if (event.Wait(plat::kInfinite)) ++released;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely both asleep by now
        event.Set();
        ASSERT_TRUE(EventuallyTrue([&] { return released >= 1; }));
        if (autoReset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(released, 1) << "one Set, one waiter";
            EXPECT_FALSE(event.Wait(0)) << "the signal was taken";
            event.Set();
        }
        ASSERT_TRUE(EventuallyTrue([&] { return released == 2; }));
        for (auto& waiter : waiters)
            waiter.join();
        EXPECT_EQ(event.Wait(0), !autoReset);
    }
}

TEST(EventObjectTest, AWaitWithATimeOutExpiresAndLeavesTheEventUsable)
{
    EventObject event;
    ASSERT_TRUE(event.Create(true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    // A Set from another thread ends a timed wait early.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        event.Set();
    });
    EXPECT_TRUE(event.Wait(testlimits::kHangLimitMs));
    setter.join();
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventObjectTest, NoSetIsLostBetweenTwoThreadsThatTakeTurns)
{
    // Two auto-reset events passed back and forth: a lost Set hangs the test.
    EventObject ping, pong;
    ASSERT_TRUE(ping.Create(true));
    ASSERT_TRUE(pong.Create(true));
    const int kRounds = 20000;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            ping.Wait(plat::kInfinite);
            pong.Set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.Set();
        ASSERT_TRUE(pong.Wait(plat::kInfinite));
    }
    other.join();
    EXPECT_FALSE(ping.Wait(0));
    EXPECT_FALSE(pong.Wait(0));
}

TEST(EventObjectTest, AWokenWaiterMayFreeTheEventAtOnce)
{
    // The setter touches nothing of the event once the waiter can have it
    // (the address sanitizer build checks).
    for (int round = 0; round < 200; ++round) {
        auto* event = new EventObject;
        ASSERT_TRUE(event->Create(round % 2 == 0));
        std::thread waiter([event] {
            event->Wait(plat::kInfinite);
            delete event;
        });
        if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        event->Set();
        waiter.join();
    }
}

}  // namespace
