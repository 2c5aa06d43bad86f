/*
 * Exercises a message loop that belongs to one thread: closures and quit codes queued from any
 * thread, nested loops, watched descriptors, timers, wait hooks and quit signals. The tests queue
 * or register work first and then call Run or RunUntil on the thread that asked for the loop,
 * since callbacks run only while one of these is dispatching. The callbacks capture the test's
 * locals by reference, so they have to finish, or be removed, before the test returns.
 */
#include "platform/win32/message_loop.h"

#include "platform/win32/plat_thread.h"
#include "support/hang_limit.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using plat::MessageLoop;

namespace {

TEST(MessageLoopTest, PostsFromManyThreadsRunOnTheLoopInEachPostersOrder)
{
    auto loop = MessageLoop::ForCurrentThread();
    ASSERT_TRUE(loop);
    constexpr int kThreads = 4, kPosts = 2000;
    // Starts at -1 so that a poster's first closure, i = 0, passes the check against i - 1. The
    // closures touch it on the loop's thread alone, which is why plain ints are enough.
    std::vector<int> last(kThreads, -1);
    std::atomic<int> outOfOrder{0}, offThread{0}, run{0};
    const uint64_t self = plat::CurrentThreadId();

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                ASSERT_TRUE(loop->Post([&, t, i] {
                    if (last[t] != i - 1) ++outOfOrder;
                    last[t] = i;
                    if (plat::CurrentThreadId() != self) ++offThread;
                    // The closure that brings the count to 4 * 2000 = 8000 posts the quit, so the
                    // quit code cannot overtake a closure still to be run.
                    if (++run == kThreads * kPosts) (void)loop->PostQuit(7);
                }));
        });
    EXPECT_EQ(loop->Run(), 7);
    for (auto& p : posters)
        p.join();
    EXPECT_EQ(run, kThreads * kPosts);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(offThread, 0);
}

TEST(MessageLoopTest, QuitEndsRunAndAModalLoopHandsItOutward)
{
    auto loop = MessageLoop::ForCurrentThread();
    std::vector<std::string> seen;
    ASSERT_TRUE(loop->Post([&] { seen.push_back("a"); }));
    ASSERT_TRUE(loop->PostQuit(3));
    // Queued behind the quit, this closure stays in the queue when Run returns 3. The next Run
    // picks it up first, which is why "after quit" is in the list further down.
    ASSERT_TRUE(loop->Post([&] { seen.push_back("after quit"); }));
    EXPECT_EQ(loop->Run(), 3);
    EXPECT_EQ(seen, std::vector<std::string>{"a"});

    // A modal loop inside a closure meets the quit message, posts it again
    // and returns; the outer Run then ends with the same code.
    bool modalDone = false;
    ASSERT_TRUE(loop->Post([&] {
        ASSERT_TRUE(loop->PostQuit(9));
        // The condition cannot become true and no limit is given, so only the quit posted just
        // before can end this inner loop.
        modalDone = loop->RunUntil([] { return false; });
    }));
    EXPECT_EQ(loop->Run(), 9);
    EXPECT_FALSE(modalDone);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "after quit"}));

    bool flag = false;
    ASSERT_TRUE(loop->Post([&] { flag = true; }));
    EXPECT_TRUE(loop->RunUntil([&] { return flag; }, testlimits::kHangLimitMs));
    EXPECT_FALSE(loop->RunUntil([] { return false; }, 20)) << "time-out";
}

TEST(MessageLoopTest, WatchesDescriptorsAndRunsTimers)
{
    auto loop = MessageLoop::ForCurrentThread();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    MessageLoop::WatchId watch = 0;
    // The closure reads the id through a reference to unwatch itself. That works because the
    // assignment is complete before RunUntil dispatches the first callback.
    watch = loop->WatchFd(fds[0], POLLIN, [&](short) {
        char buffer[16];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        if (got.size() >= 3) loop->UnwatchFd(watch);
    });
    std::thread writer([&] {
        for (char c : std::string("xyz")) {
            ASSERT_EQ(::write(fds[1], &c, 1), 1);
            // The pause spreads the three bytes out, so they tend to arrive in separate callbacks
            // and the text has to be gathered across them.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(loop->RunUntil([&] { return got.size() >= 3; }, testlimits::kHangLimitMs));
    writer.join();
    EXPECT_EQ(got, "xyz");

    int ticks = 0;
    MessageLoop::TimerId timer = loop->SetTimer(2, [&] {
        if (++ticks == 3) loop->KillTimer(timer);
    });
    EXPECT_TRUE(loop->RunUntil([&] { return ticks >= 3; }, testlimits::kHangLimitMs));
    // Another 30 ms leaves room for about fifteen ticks of 2 ms, so a timer that survived
    // KillTimer would push the count past 3.
    loop->RunUntil([] { return false; }, 30);
    EXPECT_EQ(ticks, 3) << "a killed timer does not tick";
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(MessageLoopTest, ALoopWhoseThreadEndedRefusesPostsAndFreesThem)
{
    std::shared_ptr<MessageLoop> loop;
    // The shared pointer outlives the thread, so the calls below meet a loop object that still
    // exists but whose thread has ended.
    std::thread([&] { loop = MessageLoop::ForCurrentThread(); }).join();
    ASSERT_TRUE(loop);
    auto buffer = std::make_shared<int>(5);
    std::weak_ptr<int> watch = buffer;
    // The closure owns a copy of the pointer. Once the test drops its own, the weak pointer
    // expires only if the refused closure has been destroyed too.
    EXPECT_FALSE(loop->Post([buffer] { (void)buffer; }));
    buffer.reset();
    EXPECT_TRUE(watch.expired()) << "the closure that never ran was destroyed";
    EXPECT_FALSE(loop->PostQuit(0));
}

TEST(MessageLoopTest, WaitHooksSurroundBlockingWaits)
{
    auto loop = MessageLoop::ForCurrentThread();
    std::atomic<int> before{0}, after{0};
    loop->SetWaitHooks([&] { ++before; }, [&] { ++after; });
    // The quit is posted once the loop is about to block: posted earlier, it
    // would be waiting already when the loop starts, which then never blocks.
    std::thread poster([&] {
        while (before.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)loop->PostQuit(0);
    });
    EXPECT_EQ(loop->Run(), 0);
    poster.join();
    // The hooks refer to this test's counters, so they are taken off before those go out of scope.
    loop->SetWaitHooks(nullptr, nullptr);
    EXPECT_GE(before.load(), 1);
    EXPECT_EQ(before.load(), after.load());
}

// SIGINT and SIGTERM reach the loop as calls, in a child process that
// blocks them as a program's main does.
TEST(MessageLoopTest, QuitSignalsArriveAsCallsOnTheLoop)
{
    for (int signal : {SIGTERM, SIGINT}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on both of its paths, so it does not go on to run the
        // remaining tests.
        if (child == 0) {
            sigset_t quit;
            sigemptyset(&quit);
            sigaddset(&quit, SIGINT);
            sigaddset(&quit, SIGTERM);
            ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);
            auto loop = MessageLoop::ForCurrentThread();
            // The exit code carries the signal number: SIGTERM (15) gives 55 and SIGINT (2) gives
            // 42, while 1 means the setup failed.
            if (!loop || !loop->HandleQuitSignals([&](int s) { (void)loop->PostQuit(40 + s); })) ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            ::_exit(loop->Run());
        }
        ::close(ready[1]);
        char c = 0;
        // Waits until the child has its handler in place. If the setup fails, the child exits
        // without writing and the read returns 0, as the parent has closed its own write end, so
        // the test fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::kill(child, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the signal did not kill the process";
        EXPECT_EQ(WEXITSTATUS(status), 40 + signal);
    }
}

}  // namespace
