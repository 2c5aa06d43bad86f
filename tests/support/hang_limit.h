// The hang limit of the tests: how long a case may run before it counts as
// a hang, and the bound of every wait in the tests that is there only to
// catch one. A test waits for the condition it needs (a notification, a
// process that ended, a state it can read), never for a time; such a wait
// still needs an end, so that a hang fails with what was awaited instead of
// running on.
//
// The limit of a case is ten minutes in a plain build, and a sanitizer build
// multiplies it by its factor (it runs the same work several times slower):
// a loaded machine or a sanitizer's slowness never reaches it, only a hang
// does. VD_HANG_LIMIT_SECONDS, where set, is the limit of each case instead,
// longer or shorter; 0 turns the limit off, and so does a debugger attached
// when the program starts (a case held at a breakpoint is no hang). Each
// wait of a case ends at half of its case's limit, so that a hang fails at
// the case's own check, with its own message, before the case as a whole
// runs past its limit (tests/support/test_main.cpp). With the limit off, a
// wait ends only after a day.
//
// cmake/VdSuiteTests.cmake reads the numbers below for ctest's own limits.
//
//     ASSERT_TRUE(loop->RunUntil([&] { return host.texts.size() >= 3; }, testlimits::kHangLimitMs));
//     ASSERT_TRUE(testlimits::WaitUntil([&] { return ::kill(pid, 0) != 0; }));
//     ASSERT_TRUE(testlimits::RepeatUntil([&] { return ended; }, [] { CooperativeThread::YieldToAnyThread(1); }));
//     { testlimits::HangWatch watch("the close"); EXPECT_EQ(CPI_Close(conn, 0), 0); }
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testlimits {

inline constexpr int kPlainCaseLimitSeconds = 600;
inline constexpr int kAddressSanitizerFactor = 3;
inline constexpr int kThreadSanitizerFactor = 5;

#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildFactor = kThreadSanitizerFactor;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildFactor = kAddressSanitizerFactor;
#else
inline constexpr int kBuildFactor = 1;
#endif

// Whether a debugger traces this process (TracerPid of /proc/self/status).
inline bool DebuggerAttached()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    return false;
}

// The limit of each case of this program; zero when there is none.
inline std::chrono::seconds CaseLimit()
{
    if (const char* text = std::getenv("VD_HANG_LIMIT_SECONDS")) {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && seconds >= 0) return std::chrono::seconds(seconds);
    }
    if (DebuggerAttached()) return std::chrono::seconds(0);
    return std::chrono::seconds(kPlainCaseLimitSeconds * kBuildFactor);
}

// The bound of a wait: half the case's limit (at least a second), or a day
// with the limit off.
inline std::chrono::milliseconds WaitLimit()
{
    const std::chrono::milliseconds kase = CaseLimit();
    if (kase.count() == 0) return std::chrono::hours(24);
    return std::max<std::chrono::milliseconds>(kase / 2, std::chrono::seconds(1));
}

inline const std::chrono::milliseconds kHangLimit = WaitLimit();
inline const uint32_t kHangLimitMs = static_cast<uint32_t>(kHangLimit.count());
inline const int kHangLimitSeconds = static_cast<int>(kHangLimitMs / 1000);

// Every test program ends a case that runs past its limit (CaseLimit) as a
// whole (tests/support/test_main.cpp): it fails with its name and where its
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
