/*
 * A watchdog thread sleeps on a condition variable until the destructor sets the done flag or the
 * bound runs out. On a timeout it compares the live cooperative threads with those recorded at
 * construction, prints the newer ones and aborts.
 */
#include "thread_end_watch.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/cooperative_thread.h"
#include "support/hang_limit.h"

namespace transfertest {

std::chrono::milliseconds ThreadEndBound()
{
    // Text that atol reads as zero or less, such as "abc" or "-5", falls through to the hang
    // limit; "30" gives 30 seconds.
    if (const char* text = std::getenv("VD_THREAD_END_BOUND_S"); text && std::atol(text) > 0)
        return std::chrono::seconds(std::atol(text));
    return testlimits::kHangLimit;
}

ThreadEndWatch::ThreadEndWatch(std::chrono::milliseconds bound, std::string doing) : mDoing(std::move(doing))
{
    for (const auto& thread : CooperativeThread::LiveThreadsForTesting())
        mThreadsBefore.insert(thread.record);
    // Started last: Report reads mThreadsBefore without the lock, so the set must be complete by
    // now.
    mWatchdog = std::thread([this, bound] { Watch(bound); });
}

ThreadEndWatch::~ThreadEndWatch()
{
    {
        // Set under the lock, so the watchdog cannot miss the wake-up between testing mDone and
        // going to sleep.
        std::lock_guard hold(mLock);
        mDone = true;
    }
    mEnded.notify_all();
    mWatchdog.join();
}

void ThreadEndWatch::Doing(std::string doing)
{
    std::lock_guard hold(mLock);
    mDoing = std::move(doing);
}

void ThreadEndWatch::Context(std::string context)
{
    std::lock_guard hold(mLock);
    mContext = std::move(context);
}

void ThreadEndWatch::Watch(std::chrono::milliseconds bound)
{
    std::unique_lock hold(mLock);
    if (mEnded.wait_for(hold, bound, [this] { return mDone; })) return;
    // Report locks mLock itself, and a std::mutex must not be locked twice by one thread.
    hold.unlock();
    Report(bound);
}

void ThreadEndWatch::Report(std::chrono::milliseconds bound)
{
    std::string doing, context;
    {
        std::lock_guard hold(mLock);
        doing = mDoing;
        context = mContext;
    }
    std::string threads;
    for (const auto& thread : CooperativeThread::LiveThreadsForTesting()) {
        if (mThreadsBefore.count(thread.record) != 0) continue;
        const char* state = thread.ended ? "ended, not yet freed" : thread.started ? "not ended" : "asleep since created";
        threads += "\n  " + (thread.name.empty() ? std::string("(unnamed)") : thread.name) + ": " + state;
    }
    std::fprintf(stderr, "%s did not end within %lld ms; threads born since it began:%s\n", doing.c_str(),
                 static_cast<long long>(bound.count()), threads.empty() ? " none" : threads.c_str());
    if (!context.empty()) std::fprintf(stderr, "%s\n", context.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace transfertest
