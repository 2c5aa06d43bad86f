// Helpers of the window model's tests: a window class that records what its
// windows receive, windows destroyed at the end of a test, and a clock the
// test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace ui_test {

using namespace plat::ui;

struct Received {
    HWND window{};
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    bool operator==(const Received&) const = default;
};

// A registered class whose windows record every message (then handled by
// DefWindowProc, or by `handler` when it answers).
class RecordingClass {
public:
    using Handler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

    explicit RecordingClass(std::u16string name, Handler handler = {}) : mName(std::move(name)), mHandler(std::move(handler))
    {
        WNDCLASS cls;
        cls.className = mName;
        cls.proc = [this](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            {
                std::lock_guard lock(mMutex);
                mLog.push_back(Received{w, m, wp, lp});
            }
            if (mHandler) {
                if (std::optional<LRESULT> answer = mHandler(w, m, wp, lp)) return *answer;
            }
            return DefWindowProc(w, m, wp, lp);
        };
        EXPECT_NE(RegisterClass(cls), 0);
    }
    ~RecordingClass() { EXPECT_TRUE(UnregisterClass(mName)) << "a window of the class was left behind"; }

    const std::u16string& Name() const { return mName; }

    // The messages received so far that are among `wanted` (all when empty).
    std::vector<Received> Log(std::vector<UINT> wanted = {}) const
    {
        std::lock_guard lock(mMutex);
        std::vector<Received> out;
        for (const Received& r : mLog)
            if (wanted.empty() || std::find(wanted.begin(), wanted.end(), r.message) != wanted.end()) out.push_back(r);
        return out;
    }
    void Clear()
    {
        std::lock_guard lock(mMutex);
        mLog.clear();
    }

private:
    std::u16string mName;
    Handler mHandler;
    mutable std::mutex mMutex;
    std::vector<Received> mLog;
};

// Destroys the window at the end of the scope, when it still exists.
class ScopedWindow {
public:
    explicit ScopedWindow(HWND window = {}) : mWindow(window) {}
    ~ScopedWindow()
    {
        if (IsWindow(mWindow)) (void)DestroyWindow(mWindow);
    }
    ScopedWindow(const ScopedWindow&) = delete;
    ScopedWindow& operator=(const ScopedWindow&) = delete;
    HWND Get() const { return mWindow; }
    operator HWND() const { return mWindow; }

private:
    HWND mWindow;
};

// A clock the test advances; timers are measured against it while it lives.
class ManualClock {
public:
    ManualClock()
    {
        SetClockForTesting([this] { return TimePoint(std::chrono::milliseconds(mNow.load())); });
    }
    ~ManualClock() { SetClockForTesting({}); }
    void Advance(std::chrono::milliseconds by) { mNow += by.count(); }

private:
    std::atomic<long long> mNow{1'000'000};
};

// Delivers everything posted to the calling thread (and what that posts in
// turn), due timers and paints.
inline void Drain()
{
    for (int round = 0; round < 1000; ++round) {
        pollfd waiting{MessageQueueFd(), POLLIN, 0};
        const bool more = ::poll(&waiting, 1, 0) > 0;
        PumpResult result = Pump();
        ASSERT_FALSE(result.quit) << "an unexpected WM_QUIT";
        if (!more) return;
    }
    FAIL() << "the queue never emptied";
}

}  // namespace ui_test
