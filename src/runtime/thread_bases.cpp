#include "runtime/thread_bases.h"

#include <atomic>
#include <string>

#include "platform/win32/plat_time.h"
#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"

namespace {

std::atomic<bwl_thread::TickSource> gTickSource{nullptr};

}  // namespace

// ---- bwl_thread ------------------------------------------------------------

bwl_thread::bwl_thread()
{
    CooperativeThreadInfo* record = nullptr;
    if (CooperativeThread::NewCooperativeThread(thread_begin, "bwl_thread::thread_begin", this, true, &record) == 0)
        mThread = record;
}

bwl_thread::~bwl_thread()
{
    if (mThread) CooperativeThread::ScheduleDisposal(mThread);
}

void bwl_thread::SetTickSourceForTesting(TickSource source)
{
    gTickSource.store(source);
}

uint32_t bwl_thread::Now()
{
    TickSource source = gTickSource.load();
    return source ? source() : plat::TickMs32();
}

void bwl_thread::thread_begin(void* object)
{
    auto* self = static_cast<bwl_thread*>(object);
    self->mLastYield = Now();
    self->bwl_thread_main();
}

void bwl_thread::wake()
{
    CooperativeThread::Wake(mThread);
}

void bwl_thread::sleep()
{
    CooperativeThread::GoToSleep();
}

void bwl_thread::yield(uint32_t milliseconds)
{
    CooperativeThread::YieldToAnyThread(milliseconds);
    mLastYield = Now();
}

void bwl_thread::yield_if_due()
{
    // Elapsed time as an unsigned difference, so the test keeps firing when
    // the 32-bit tick count wraps (every 49.7 days).
    if (Now() - mLastYield > kYieldInterval) yield(1);
}

// ---- bwl_preemptive_thread -------------------------------------------------

bwl_preemptive_thread::bwl_preemptive_thread() = default;

bwl_preemptive_thread::~bwl_preemptive_thread()
{
    mValid = false;
    if (mThread.IsValid()) {
        // A thread that has ended is reaped; one still running (its owner did
        // not wait) runs on detached, as a closed handle would.
        if (mFinished.load(std::memory_order_acquire))
            mThread.Join();
        else
            mThread.Detach();
    }
    mStopEvent.reset();
}

bool bwl_preemptive_thread::init()
{
    mStopEvent = std::make_unique<plat::Event>(false);
    // The new thread passes through the lock first, so the handle and the
    // identifier are in place before its body runs.
    CriticalSectionLock hold(mLock);
    const int error = plat::StartThread([this] { Run(); }, &mThread);
    if (error != 0) {
        if (debugLog_IsEnabled(40, 2))
            debugLog_Printf(40, 2, "[UTIL]: *Failed to create bwl_preemptive_thread, errno=%d", error);
        const std::string report = ">> Failed to create bwl_preemptive_thread, rc=" + std::to_string(error);
        CVDSysLogger::Write(2, "bwl_preemptive_thread::init", report.c_str(), 0);
    } else {
        mThreadId = mThread.Id();
    }
    mValid = error == 0;
    return mValid;
}

void bwl_preemptive_thread::Run()
{
    {
        CriticalSectionLock passThrough(mLock);
    }
    thread_main();
    thread_exit();
    mFinished.store(true, std::memory_order_release);
}

void bwl_preemptive_thread::wait()
{
    if (mThread.IsValid()) mThread.WaitFor(plat::kInfinite);
}

void bwl_preemptive_thread::stop(bool signal)
{
    CriticalSectionLock hold(mLock);
    if (mStop.load()) return;
    mStop.store(true, std::memory_order_release);
    if (signal && mStopEvent) mStopEvent->Set();
}
