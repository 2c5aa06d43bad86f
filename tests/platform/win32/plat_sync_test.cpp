/*
 * Checks the recursive critical section and both kinds of event by running real threads against
 * them. Section tests probe from a second thread, because the holder could always enter again.
 * Event tests use Wait(0) to read the state without blocking, and infinite waits to count how many
 * threads a Set releases. Short sleeps only make the interesting interleaving likely; the expected
 * results do not depend on them.
 */
#include "platform/win32/plat_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/plat_thread.h"
#include "support/hang_limit.h"

namespace {

TEST(PlatCriticalSection, IsRecursiveAndExcludesOtherThreads)
{
    plat::CriticalSection section;
    section.Enter();
    section.Enter();  // the holder may enter again
    // Starts true so that the false expected below must come from a failed TryEnter.
    std::atomic<bool> otherGotIt{true};
    std::thread([&] { otherGotIt = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    section.Leave();
    std::thread([&] { otherGotIt = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt) << "one Leave must not free a section entered twice";
    section.Leave();
    std::thread([&] {
        otherGotIt = section.TryEnter();
        // The thread that entered has to leave, and it must do so before it ends, since ownership
        // belongs to the thread.
        if (otherGotIt) section.Leave();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(PlatCriticalSection, ScopedLockGuardsAPlainCounter)
{
    plat::CriticalSection section;
    long counter = 0;  // deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                plat::CriticalSectionLock outer(section);
                plat::CriticalSectionLock inner(&section);  // re-entry inside a held block
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 4 threads times 10000 steps. If two threads were ever inside together, lost increments could
    // make the sum smaller.
    EXPECT_EQ(counter, 40000);
}

TEST(PlatCriticalSection, NullSectionLockIsIgnored)
{
    plat::CriticalSectionLock lock(static_cast<plat::CriticalSection*>(nullptr));
    EXPECT_FALSE(lock.IsHeld());
}

TEST(PlatEvent, ManualResetStaysSignalledUntilReset)
{
    // The first argument picks manual reset. The second, left out here, is the initial state,
    // which is unsignalled by default.
    plat::Event event(true);
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    // A second success shows that a wait does not use up a manual-reset signal.
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.Wait(10));
}

TEST(PlatEvent, AutoResetLetsOneWaitThroughPerSet)
{
    plat::Event event(false, true);  // created signalled
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Set();  // two sets without a waiter count once
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    // Reset takes back a set that no wait has consumed yet.
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(PlatEvent, AutoResetReleasesExactlyOneOfManyWaiters)
{
    plat::Event event(false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(plat::kInfinite)) ++released;
        });
    plat::SleepMs(20);  // most likely all waiting by now
    event.Set();
    ASSERT_TRUE(testlimits::WaitUntil([&] { return released >= 1; }, std::chrono::milliseconds(1)));
    plat::SleepMs(50);  // time for a wrong second release to show
    EXPECT_EQ(released, 1);
    // Frees the other three waiters one at a time. Each round waits for the count, 2 on the first,
    // before setting again, because two sets with no wait between them count once and would leave
    // a thread blocked forever at the join.
    for (int i = 1; i < 4; ++i) {
        event.Set();
        ASSERT_TRUE(testlimits::WaitUntil([&] { return released >= i + 1; }, std::chrono::milliseconds(1)));
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 4);
    EXPECT_FALSE(event.Wait(0)) << "every set was consumed";
}

TEST(PlatEvent, ManualResetReleasesEveryWaiter)
{
    plat::Event event(true);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(plat::kInfinite)) ++released;
        });
    // A waiter that arrives after Set still gets through, as the event stays signalled, so the
    // count is 4 either way.
    plat::SleepMs(10);
    event.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 4);
}

TEST(PlatEvent, TimeoutWaitsAboutTheTimeGiven)
{
    plat::Event event(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(50));
    // Only the lower bound is checked, as a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(PlatEvent, SetFromAnotherThreadWakesAnInfiniteWait)
{
    plat::Event event(false);
    std::thread setter([&] {
        plat::SleepMs(10);
        event.Set();
    });
    // Works in either order: if Set comes first, the signal stays pending until this wait takes
    // it.
    EXPECT_TRUE(event.Wait(plat::kInfinite));
    setter.join();
}

}  // namespace

// The waiter frees the event as soon as it is woken: the setter must not touch
// it after the waiter can run (the sanitizer builds catch a late touch).
TEST(PlatEvent, TheWokenWaiterMayFreeTheEventAtOnce)
{
    for (int round = 0; round < 200; ++round) {
        // Even rounds use manual reset and odd rounds auto reset, so both kinds go through the
        // race.
        auto* event = new plat::Event(round % 2 == 0);
        std::thread waiter([event] {
            (void)event->Wait(plat::kInfinite);
            delete event;
        });
        // The last use of event in this thread, since the waiter may already have deleted it when
        // Set returns.
        event->Set();
        waiter.join();
    }
}
