// The bound of every wait in the tests that is there only to catch a hang.
// A test waits for the condition it needs (a notification, a process that
// ended, a state it can read), never for a time; such a wait still needs an
// end, so that a hang fails with what was awaited instead of running on.
// The bound is minutes and the same in every build: a loaded machine or a
// sanitizer's slowness never reaches it, only a hang does.
//
//     ASSERT_TRUE(loop->RunUntil([&] { return host.texts.size() >= 3; }, testlimits::kHangLimitMs));
//     ASSERT_TRUE(testlimits::WaitUntil([&] { return ::kill(pid, 0) != 0; }));
//     ASSERT_TRUE(testlimits::RepeatUntil([&] { return ended; }, [] { CooperativeThread::YieldToAnyThread(1); }));
//     { testlimits::HangWatch watch("the close"); EXPECT_EQ(CPI_Close(conn, 0), 0); }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testlimits {

inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::minutes(5);
inline constexpr uint32_t kHangLimitMs = static_cast<uint32_t>(kHangLimit.count());
inline constexpr int kHangLimitSeconds = static_cast<int>(kHangLimitMs / 1000);

// Every test program ends a case that runs past kHangLimit as a whole
// (tests/support/test_main.cpp): it fails with its name and where its
// threads stood, and the program ends there. A case that runs inputs one
// after another, as many as the environment asks (a fuzz loop), calls
// NextInput() before each: the limit then holds for each input, as
// libFuzzer's -timeout does, not for the whole loop.
inline std::atomic<int64_t> gLastInputAt{0};  // steady_clock ticks; 0: none yet

inline void NextInput()
{
    gLastInputAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Runs `pause` (a yield to other threads, a turn of a loop) until `done`
// holds (true) or kHangLimit passed (false).
template <class Done, class Pause>
bool RepeatUntil(Done&& done, Pause&& pause)
{
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pause();
    }
    return true;
}

// Looks at `done` every `step` until it holds (true) or kHangLimit passed
// (false).
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    return RepeatUntil(done, [step] { std::this_thread::sleep_for(step); });
}

// For a call that either returns or hangs, and that the test cannot wait for
// from outside (a close, a join): the program ends (std::abort, with `what`
// on standard error) when the scope is still not left after kHangLimit.
class HangWatch {
public:
    explicit HangWatch(std::string what)
        : mWhat(std::move(what)), mThread([this] {
              std::unique_lock<std::mutex> hold(mLock);
              if (mLeftCondition.wait_for(hold, kHangLimit, [this] { return mLeft; })) return;
              std::fprintf(stderr, "hang: %s did not end within %u ms\n", mWhat.c_str(), kHangLimitMs);
              std::abort();
          })
    {
    }
    ~HangWatch()
    {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mLeft = true;
        }
        mLeftCondition.notify_all();
        mThread.join();
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

private:
    const std::string mWhat;
    std::mutex mLock;
    std::condition_variable mLeftCondition;
    bool mLeft = false;  // guarded by mLock
    std::thread mThread;
};

}  // namespace testlimits
