// Kernel synchronisation objects: recursive critical sections and events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

// Wait time meaning "no time-out".
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A recursive lock: the thread that holds it may enter it again; it is free
// once every Enter is matched by a Leave.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { mMutex.lock(); }
    void Leave() { mMutex.unlock(); }
    bool TryEnter() { return mMutex.try_lock(); }

    // For use with std::lock_guard / std::unique_lock.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex mMutex;
};

// Holds a critical section for the length of a block. A null section is
// ignored, so the lock can be used on an optional section.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection* section) : mSection(section)
    {
        if (mSection) mSection->Enter();
    }
    explicit CriticalSectionLock(CriticalSection& section) : CriticalSectionLock(&section) {}
    ~CriticalSectionLock()
    {
        if (mSection) mSection->Leave();
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    bool IsHeld() const { return mSection != nullptr; }

private:
    CriticalSection* const mSection;
};

// An unnamed event. A manual-reset event stays signalled until Reset; an
// auto-reset event releases exactly one waiter per Set and then clears itself
// (a Set with no waiter stays pending until the next Wait).
class Event {
public:
    explicit Event(bool manualReset, bool initiallySignalled = false)
        : mManualReset(manualReset), mSignalled(initiallySignalled)
    {
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits up to `milliseconds` (kInfinite: for ever, 0: just test). True when
    // the event was signalled, false on time-out.
    bool Wait(uint32_t milliseconds = kInfinite);

    bool IsManualReset() const { return mManualReset; }

private:
    const bool mManualReset;
    bool mSignalled;
    std::mutex mMutex;
    std::condition_variable mCond;
};

}  // namespace plat
