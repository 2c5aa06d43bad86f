// Cooperative threads: one baton shared by the engine's threads.
//
// Engine code runs only while its thread holds the baton, so engine data
// needs no locks of its own. The baton passes between waiting threads in
// strict arrival order. A thread gives it up when it yields, sleeps, ends or
// steps out (RunPreemptively) around a blocking call. The main thread joins
// the regime with CooperativeThread::Initialize.
//
// Baton operations (acquire, release, yield, sleep, run preemptively or
// cooperatively) may be called only by the main thread after Initialize or by
// a thread the layer started; elsewhere they do nothing. Wake may be called
// from any thread.
//
// A thread that holds a lock which baton holders also take never gives the
// baton up nor waits for it: the next holder could block on the lock while
// it keeps the baton, and neither thread would go on. Such a lock is a
// BatonHolderMutex (below); debug builds stop the program at the first baton
// operation that breaks the rule.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/plat_sync.h"
#include "platform/win32/plat_thread.h"
#include "runtime/critical_section.h"
#include "runtime/mac_errors.h"

// Result of NewCooperativeThread when the native thread cannot be started.
inline constexpr OSErr kCooperativeThreadStartErr = -617;

// An unnamed event that may be created and closed again. A manual-reset
// event stays signalled until Reset and releases every waiter; an auto-reset
// event releases exactly one waiter per Set and then clears itself (a Set
// while nobody waits stays pending for the next Wait; a Set while signalled
// does nothing).
//
// Set, Reset and Wait may be called from any thread. Setting an event nobody
// waits for, setting one already signalled and waiting for one that is
// signalled touch one atomic word only (no lock, no system call); a Set that
// finds waiters wakes one of them (auto-reset) or all (manual) under the
// event's lock, and touches nothing after it, so a woken waiter may free the
// event. Create and Close are the owner's, while no other thread uses it.
class EventObject {
public:
    EventObject() = default;
    ~EventObject() { Close(); }
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    // Creates a non-signalled event: auto-reset when autoReset, else manual.
    bool Create(bool autoReset);
    void Close();
    bool Set();
    bool Reset();
    // True when the event was signalled within `milliseconds`
    // (plat::kInfinite: no time-out; 0: just test); false on time-out or
    // without an event.
    bool Wait(uint32_t milliseconds);
    bool IsCreated() const { return mCreated.load(std::memory_order_acquire); }

private:
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kOneWaiter = 2;  // the waiters count above the signal bit

    // Takes the signal when there is one (an auto-reset event clears it).
    bool TryTake();

    std::atomic<uint32_t> mState{0};  // kSignalled | waiters * kOneWaiter
    std::atomic<bool> mCreated{false};
    bool mAutoReset = false;
    std::mutex mLock;  // held by waiters that sleep and by a Set that finds them
    std::condition_variable mWaiters;
};

// A thread's place in the baton queue: signalled once by the thread that
// hands the baton over. Lighter than an event (one atomic word): a waiter
// spins briefly, then sleeps in the kernel; the hand-over makes a system call
// only when the waiter sleeps.
class BatonWaitNode {
public:
    // Before the node is queued (under the layer lock).
    void Reset() { mState.store(kIdle, std::memory_order_relaxed); }
    void Set();
    void Wait();
    // Sleeps without spinning until Set or until `milliseconds` passed
    // (plat::kInfinite: no limit); true when set. May be called again after a
    // time-out without a Reset.
    bool Sleep(uint32_t milliseconds);

    BatonWaitNode* next = nullptr;  // guarded by the layer lock

private:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kSignalled = 1;
    static constexpr uint32_t kSleeping = 2;  // the waiter sleeps in the kernel

    std::atomic<uint32_t> mState{kIdle};
};

// Accumulated time of a thread (holding or waiting for the baton), in
// 100-nanosecond units of the file-time clock.
class CooperativeThreadTimer {
public:
    void Start();
    void Stop();
    uint64_t Total() const;
    uint64_t Lap() const;
    void ClearLap();
    // Reads and clears the lap.
    uint64_t TakeLap();
    // "N milliseconds" of the lap, or "N microseconds" under a millisecond.
    std::string Format() const;

    static double ToSeconds(uint64_t units) { return static_cast<double>(units) / 10'000'000.0; }

private:
    mutable CriticalSection mLock;
    bool mRunning = false;
    uint64_t mTotal = 0;
    uint64_t mLap = 0;
    uint64_t mStart = 0;
};

using CooperativeThreadEntry = void (*)(void* argument);

// The record of one cooperative thread; its address identifies the thread.
struct CooperativeThreadInfo {
    CooperativeThreadEntry entry = nullptr;
    void* argument = nullptr;
    plat::Thread thread;  // guarded by the layer lock; joined by the disposal
    std::atomic<bool> finished{false};
    EventObject wakeEvent;   // manual reset
    BatonWaitNode waitNode;  // this thread's place in the baton queue
    CooperativeThreadTimer runTimer;
    CooperativeThreadTimer waitTimer;
    // Set once anything woke the thread (or it was created awake).
    std::atomic<bool> woken{false};
    // Given up before it was ever woken: the native routine skips the body.
    std::atomic<bool> cancelled{false};
    // Set once the thread held the baton for the first time.
    std::atomic<bool> entered{false};
    // Guarded by the layer lock: the thread sleeps until a Wake (GoToSleep,
    // SleepUntilWoken); a Wake came while it did not (SleepUntilWoken
    // returns at once, GoToSleep discards it).
    bool dozing = false;
    bool wakePending = false;

    std::string GetName() const;
    void SetName(std::string name);

private:
    mutable CriticalSection mNameLock;
    std::string mName;
};

class CooperativeThread {
public:
    // What GetCurrentThread gives a thread that does not belong to the layer.
    static CooperativeThreadInfo* const kNotLayerThread;
    // True for a real record (neither none nor kNotLayerThread).
    static bool IsThreadRecord(const CooperativeThreadInfo* record) { return record && record != kNotLayerThread; }

    // Starts the layer on the calling (main) thread, which takes the baton.
    [[nodiscard]] static bool Initialize();
    // Ends the layer: stops the disposer, waits for and frees every thread
    // record, and gives the baton up. Called on the main thread.
    static void Shutdown();
    static bool IsRunning();

    // Creates a cooperative thread running entry(argument) once it holds the
    // baton; asleep until the first Wake when startAsleep. Returns 0, or
    // kCooperativeThreadStartErr with *out none when the thread cannot start.
    [[nodiscard]] static OSErr NewCooperativeThread(CooperativeThreadEntry entry, const char* name, void* argument, bool startAsleep,
                                      CooperativeThreadInfo** out);
    // The owner gives the record up; it is freed once its thread has ended.
    // A thread that was never woken is cancelled (its body never runs).
    static bool ScheduleDisposal(CooperativeThreadInfo* record);

    static void AcquireThreadLock();
    static void ReleaseThreadLock();
    static void YieldToAnyThread(uint32_t milliseconds);
    // A layer thread gives the baton up and sleeps until a Wake, then
    // queues for the baton again; a wake given before this call is
    // discarded. The main thread never sleeps.
    static void GoToSleep();
    // A layer thread gives the baton up and sleeps until a Wake or until
    // `milliseconds` passed (plat::kInfinite: no limit), then goes on
    // holding the baton; a wake given since its last sleep ended makes it go
    // on at once, keeping the baton. True when woken. Elsewhere (the main
    // thread, outside the layer): false at once.
    static bool SleepUntilWoken(uint32_t milliseconds);
    // Wakes a sleeping thread (or starts one created asleep). Any thread,
    // up to the record's disposal: the disposal waits for a wake under way,
    // and a wake of a record already freed does nothing (unless a new
    // record has since been given its address).
    // The sleeper is placed in the baton queue by the waker, so it wakes
    // once, already holding the baton.
    static void Wake(CooperativeThreadInfo* record);
    static void RunPreemptively();
    static void RunCooperatively();
    // Runs `call` with the baton given up when the caller holds it, and
    // takes the baton back before returning: for blocking calls and for work
    // on objects no other thread enters (a file write, a socket close, the
    // cipher of one's own connection), so that the other threads run
    // meanwhile.
    template <typename Call>
    static auto WithoutBaton(Call&& call);

    // The calling thread's record: none for the main thread, kNotLayerThread
    // for a thread outside the layer.
    static void GetCurrentThread(CooperativeThreadInfo** out);
    static CooperativeThreadInfo* GetCurrentThread();
    static void SetThreadName(CooperativeThreadInfo* record, const char* name);
    // The record's name; empty for none or kNotLayerThread.
    static std::string GetThreadName(const CooperativeThreadInfo* record);
    // True when the calling thread holds the baton.
    static bool HoldsBaton();

    static void DisposeCooperativeThread(CooperativeThreadInfo* record);

    // Tests: threads waiting for the baton, and records not yet freed.
    static size_t WaitingCountForTesting();
    static bool IsWaitingForTesting(const CooperativeThreadInfo* record);
    static size_t LiveRecordCountForTesting();
    // Tests: every record not yet freed, with its name, whether its body
    // began and whether it returned. Any thread (a watchdog names the
    // threads that did not end).
    struct ThreadStateForTesting {
        const CooperativeThreadInfo* record = nullptr;
        std::string name;
        bool started = false;
        bool ended = false;
    };
    static std::vector<ThreadStateForTesting> LiveThreadsForTesting();
    // Tests: threads woken that have not yet held the baton (their native
    // thread has yet to run as far as the baton queue).
    static size_t StartingCountForTesting();

private:
    static void NativeThreadRoutine(CooperativeThreadInfo* record);
    static void ThreadDisposer(void* argument);
};

// ---- Locks that baton holders take
//
// Every lock of a BatonHolderMutex counts for the thread that holds it; a
// ScopedBatonHolderLock counts a region held by other means. In debug builds
// each baton operation of a layer thread that gives the baton up or waits
// for it (acquire, release, yield, sleep, run preemptively or cooperatively,
// and so WithoutBaton and a busy-database pause) stops the program while the
// count is not zero, with a line that names the operation, the thread and
// the count. Release builds count nothing.
//
//   BatonHolderMutex<std::recursive_mutex> mClientsLock;
//   std::lock_guard guard(mClientsLock);   // no yield, sleep, busy pause or wait for the baton here
//
// Threads: the count is the calling thread's own.
class ScopedBatonHolderLock {
public:
    ScopedBatonHolderLock() noexcept { Enter(); }
    ~ScopedBatonHolderLock() { Leave(); }
    ScopedBatonHolderLock(const ScopedBatonHolderLock&) = delete;
    ScopedBatonHolderLock& operator=(const ScopedBatonHolderLock&) = delete;

    // The calling thread holds one such lock more, or one less.
#ifndef NDEBUG
    static void Enter() noexcept;
    static void Leave() noexcept;
#else
    static void Enter() noexcept {}
    static void Leave() noexcept {}
#endif
};

// A mutex (std::mutex, std::recursive_mutex) that baton holders take, for
// std::lock_guard and std::unique_lock.
template <typename Mutex>
class BatonHolderMutex {
public:
    void lock()
    {
        mMutex.lock();
        ScopedBatonHolderLock::Enter();
    }
    bool try_lock()
    {
        if (!mMutex.try_lock()) return false;
        ScopedBatonHolderLock::Enter();
        return true;
    }
    void unlock()
    {
        ScopedBatonHolderLock::Leave();
        mMutex.unlock();
    }

private:
    Mutex mMutex;
};

template <typename Call>
auto CooperativeThread::WithoutBaton(Call&& call)
{
    const bool held = HoldsBaton();
    if (held) RunPreemptively();
    struct TakeBack {
        bool held;
        ~TakeBack()
        {
            if (held) RunCooperatively();
        }
    } takeBack{held};
    return call();
}
