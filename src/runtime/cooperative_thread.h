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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/plat_sync.h"
#include "platform/win32/plat_thread.h"
#include "runtime/critical_section.h"
#include "runtime/mac_errors.h"

// Result of NewCooperativeThread when the native thread cannot be started.
inline constexpr OSErr kCooperativeThreadStartErr = -617;

// An unnamed event that may be created and closed again.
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
    // (plat::kInfinite: no time-out); false on time-out or without an event.
    bool Wait(uint32_t milliseconds);
    bool IsCreated() const { return static_cast<bool>(mEvent); }

private:
    std::unique_ptr<plat::Event> mEvent;
};

// A thread's place in the baton queue: signalled once by the thread that
// hands the baton over. Lighter than an event (an atomic word; a waiter spins
// briefly, then sleeps on it), since every hand-over goes through one.
class BatonWaitNode {
public:
    void Reset() { mSignalled.store(0, std::memory_order_relaxed); }
    void Set()
    {
        mSignalled.store(1, std::memory_order_release);
        mSignalled.notify_one();
    }
    void Wait()
    {
        // A hand-over between running threads usually completes within a
        // few microseconds: spin that long before sleeping in the kernel.
        for (int spin = 0; spin < kSpinRounds; ++spin) {
            if (mSignalled.load(std::memory_order_acquire) != 0) return;
            CpuRelax();
        }
        while (mSignalled.load(std::memory_order_acquire) == 0)
            mSignalled.wait(0, std::memory_order_acquire);
    }

    BatonWaitNode* next = nullptr;  // guarded by the layer lock

private:
    static constexpr int kSpinRounds = 256;
    static void CpuRelax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<uint32_t> mSignalled{0};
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
    static void GoToSleep();
    static void Wake(CooperativeThreadInfo* record);
    static void RunPreemptively();
    static void RunCooperatively();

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
    // Tests: threads woken that have not yet held the baton (their native
    // thread has yet to run as far as the baton queue).
    static size_t StartingCountForTesting();

private:
    static void NativeThreadRoutine(CooperativeThreadInfo* record);
    static void ThreadDisposer(void* argument);
};
