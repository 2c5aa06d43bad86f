// ActivitySignal: tells one waiting thread that something it polls for may
// have changed, so that it waits for the change instead of sleeping in fixed
// steps.
//
// A connection's I/O threads call Signal whenever the status the owner polls
// may be different (bytes arrived, room in the send ring, the connection came
// up or ended); the owner calls Wait when a poll found nothing to do:
//
//     for (;;) {
//         (void)CPI_Status(conn, available, status);
//         if (/* something to do */) { ... continue; }
//         (void)CPI_WaitForActivity(conn, 100);
//     }
//
// Wait returns at once when a Signal came after the previous Wait returned,
// so nothing that happens between a poll and the wait is lost; a Wait may
// also return for a change the owner has seen already (poll again).
//
// Threads: Signal from any thread, at any time (cheap when nobody waits);
// Wait from one thread at a time, the owner. A Signal still uses the object
// after the waiter may have returned: the owner destroys it only once no
// thread can be inside Signal (its I/O threads joined).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class ActivitySignal {
public:
    // Any thread.
    void Signal();
    // The owner: true when signalled since the previous Wait returned (at
    // once, or within `milliseconds`), false on time-out. Blocks; a caller
    // on a cooperative thread gives up the baton first.
    bool Wait(uint32_t milliseconds);

private:
    std::atomic<uint64_t> mCount{0};
    std::atomic<int> mWaiters{0};
    uint64_t mSeen = 0;  // the owner's
    std::mutex mLock;
    std::condition_variable mChanged;
};
