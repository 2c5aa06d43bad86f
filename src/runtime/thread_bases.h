// Base classes of the engine's worker threads.
//
// bwl_thread: a cooperative thread (runtime/cooperative_thread.h), created
// asleep; its owner wakes it once the derived object is complete, and its
// body runs only while it holds the baton.
//
// bwl_preemptive_thread: a native thread with a stop flag and an auto-reset
// stop event; it never takes the baton and meets the engine only through
// objects with locks of their own (the circular buffers, events). Its owner
// stops and waits for it before destroying it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/win32/plat_sync.h"
#include "platform/win32/plat_thread.h"
#include "runtime/cooperative_thread.h"
#include "runtime/critical_section.h"

class bwl_thread {
public:
    bwl_thread();
    // Hands the cooperative thread to the disposer; a thread that was never
    // woken is released without running its body.
    virtual ~bwl_thread();
    bwl_thread(const bwl_thread&) = delete;
    bwl_thread& operator=(const bwl_thread&) = delete;

    virtual bool is_valid() const { return mThread != nullptr; }
    virtual void bwl_thread_main() = 0;
    // Yields for 1 ms when more than 100 ms have passed since the last yield.
    virtual void yield_if_due();

    // The first wake starts the body.
    void wake();
    // Called by the thread itself: sleeps until woken.
    void sleep();
    void yield(uint32_t milliseconds);

    CooperativeThreadInfo* thread_record() const { return mThread; }
    uint32_t last_yield() const { return mLastYield; }

    // The thread's stop flag, cleared at construction; the body polls it.
    bool stop_flag() const { return mStop.load(std::memory_order_relaxed); }
    void set_stop_flag(bool stop) { mStop.store(stop, std::memory_order_relaxed); }

    // Tests: replaces the millisecond tick source (none restores the system's).
    using TickSource = uint32_t (*)();
    static void SetTickSourceForTesting(TickSource source);

    static constexpr uint32_t kYieldInterval = 100;  // milliseconds

protected:
    static void thread_begin(void* object);

private:
    static uint32_t Now();

    CooperativeThreadInfo* mThread = nullptr;
    uint32_t mLastYield = 0;
    std::atomic<bool> mStop{false};
};

class bwl_preemptive_thread {
public:
    bwl_preemptive_thread();
    // Closes the stop event and the thread handle; neither stops nor waits.
    virtual ~bwl_preemptive_thread();
    bwl_preemptive_thread(const bwl_preemptive_thread&) = delete;
    bwl_preemptive_thread& operator=(const bwl_preemptive_thread&) = delete;

    virtual void thread_main() = 0;
    // Creates the stop event and starts the thread; false (with a trace and an
    // error event) when the thread cannot be started. Never throws.
    [[nodiscard]] virtual bool init();
    // Waits without time-out until the thread has ended.
    virtual void wait();
    // Asks the thread to stop: the first call sets the stop flag and, when
    // `signal`, signals the stop event; later calls do nothing. Any thread.
    virtual void stop(bool signal);
    // Runs after thread_main on the thread; empty here.
    virtual void thread_exit() {}

    const plat::Thread& thread_handle() const { return mThread; }
    uint64_t thread_id() const { return mThreadId; }
    bool is_finished() const { return mFinished.load(std::memory_order_acquire); }
    bool is_valid() const { return mValid; }
    // The stop flag, read by the body and by the thread's owner.
    bool stop_flag() const { return mStop.load(std::memory_order_acquire); }
    // The body waits on this between pieces of work; none before init.
    plat::Event* stop_event() const { return mStopEvent.get(); }

private:
    void Run();

    CriticalSection mLock;
    plat::Thread mThread;
    uint64_t mThreadId = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFinished{false};
    bool mValid = false;
    std::unique_ptr<plat::Event> mStopEvent;
};
