#include "cpi/activity_signal.h"

#include <chrono>

// The count goes up before the waiters are looked at, and a waiter registers
// before it looks at the count (both sequentially consistent): either the
// signaller sees the waiter and wakes it under the lock, or the waiter sees
// the new count and does not sleep.

void ActivitySignal::Signal()
{
    mCount.fetch_add(1);
    if (mWaiters.load() == 0) return;
    // The lock orders the signal before a waiter's look at the count or
    // after it has begun to wait; the waiter is told once the lock is free,
    // so that it does not wake into a lock the signaller still holds.
    { std::lock_guard<std::mutex> hold(mLock); }
    mChanged.notify_all();
}

bool ActivitySignal::Wait(uint32_t milliseconds)
{
    uint64_t now = mCount.load();
    if (now == mSeen && milliseconds != 0) {
        mWaiters.fetch_add(1);
        {
            std::unique_lock<std::mutex> hold(mLock);
            mChanged.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return mCount.load() != mSeen; });
        }
        mWaiters.fetch_sub(1);
        now = mCount.load();
    }
    const bool changed = now != mSeen;
    mSeen = now;
    return changed;
}
