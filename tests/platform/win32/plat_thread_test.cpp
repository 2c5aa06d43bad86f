/*
 * Checks the life of a plat::Thread: start, identity, waiting, joining, detaching, moving and a
 * start that fails. StartThread fills the object passed to it and returns 0 or an errno value.
 * Results written by a thread body are read after Join, or after an event the body sets, so the
 * reads need no further locking.
 */
#include "platform/win32/plat_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <vector>

#include "platform/win32/plat_error.h"
#include "platform/win32/plat_sync.h"
#include "support/hang_limit.h"

namespace {

TEST(PlatThread, RunsTheBodyWithItsOwnIdAndJoins)
{
    std::atomic<uint64_t> seenId{0};
    plat::Thread thread;
    ASSERT_EQ(plat::StartThread([&] { seenId = plat::CurrentThreadId(); }, &thread), 0);
    ASSERT_TRUE(thread.IsValid());
    // Taken before Join, which leaves the object invalid.
    const uint64_t id = thread.Id();
    thread.Join();
    EXPECT_FALSE(thread.IsValid());
    EXPECT_NE(id, 0u);
    EXPECT_EQ(seenId, id);
    EXPECT_NE(id, plat::CurrentThreadId());
}

TEST(PlatThread, IdsAreUniqueAndStable)
{
    std::set<uint64_t> ids;
    std::vector<plat::Thread> threads(8);
    // Sized up front so that no slot moves while threads run. Each body writes only its own
    // element, which makes a lock unnecessary.
    std::vector<uint64_t> seen(8);
    for (size_t i = 0; i < threads.size(); ++i)
        ASSERT_EQ(plat::StartThread([&seen, i] { seen[i] = plat::CurrentThreadId(); }, &threads[i]), 0);
    for (size_t i = 0; i < threads.size(); ++i) {
        const uint64_t id = threads[i].Id();
        threads[i].Join();
        EXPECT_EQ(seen[i], id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), threads.size());
    EXPECT_EQ(plat::CurrentThreadId(), plat::CurrentThreadId());
}

TEST(PlatThread, WaitForReportsTheEndOfTheBody)
{
    plat::Event go(true);
    plat::Thread thread;
    ASSERT_EQ(plat::StartThread([&] { go.Wait(); }, &thread), 0);
    // The body is blocked on go, so this wait has to run into its timeout.
    EXPECT_FALSE(thread.WaitFor(20));
    EXPECT_FALSE(thread.HasFinished());
    go.Set();
    EXPECT_TRUE(thread.WaitFor(plat::kInfinite));
    EXPECT_TRUE(thread.HasFinished());
    // Waiting for the end does not replace Join; the object still owns the finished thread.
    thread.Join();
}

TEST(PlatThread, DestroyingTheObjectLetsTheThreadRunOn)
{
    // The body holds its own shared copies of both events, as the detached thread may still be
    // inside Set when this test returns.
    auto done = std::make_shared<plat::Event>(true);
    auto go = std::make_shared<plat::Event>(true);
    {
        plat::Thread thread;
        ASSERT_EQ(plat::StartThread(
                      [done, go] {
                          go->Wait();
                          done->Set();
                      },
                      &thread),
                  0);
    }  // detached here
    go->Set();
    // The limit turns a body that never runs into a failed test instead of a hang.
    EXPECT_TRUE(done->Wait(testlimits::kHangLimitMs));
}

TEST(PlatThread, MoveTransfersOwnership)
{
    plat::Thread a;
    ASSERT_EQ(plat::StartThread([] {}, &a), 0);
    const uint64_t id = a.Id();
    plat::Thread b(std::move(a));
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ(b.Id(), id);
    plat::Thread c;
    c = std::move(b);
    EXPECT_EQ(c.Id(), id);
    c.Join();
}

TEST(PlatThread, ForcedStartFailureReportsTheErrorAndStartsNothing)
{
    struct Case {
        int errnoValue;
        uint32_t winError;
    };
    for (const Case& c : {Case{EAGAIN, plat::ERROR_LOCK_VIOLATION}, Case{ENOMEM, plat::ERROR_NOT_ENOUGH_MEMORY}}) {
        plat::SetThreadStartFailureForTesting(c.errnoValue);
        std::atomic<bool> ran{false};
        plat::Thread thread;
        // Cleared so that the code checked below cannot be left over from the previous case.
        plat::SetLastError(0);
        // The same failure is reported twice: as an errno value in the result, and as a Windows
        // number in the last error.
        EXPECT_EQ(plat::StartThread([&] { ran = true; }, &thread), c.errnoValue);
        EXPECT_EQ(plat::GetLastError(), c.winError);
        EXPECT_FALSE(thread.IsValid());
        EXPECT_EQ(thread.Id(), 0u);
        // The forced failure is switched off here, and the start after the loop shows that threads
        // work again.
        plat::SetThreadStartFailureForTesting(0);
        EXPECT_FALSE(ran);
    }
    plat::Thread thread;
    EXPECT_EQ(plat::StartThread([] {}, &thread), 0);
    thread.Join();
}

TEST(PlatThread, SleepWaitsAtLeastTheTimeGiven)
{
    auto start = std::chrono::steady_clock::now();
    plat::SleepMs(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    plat::SleepMs(0);  // only yields
}

}  // namespace
