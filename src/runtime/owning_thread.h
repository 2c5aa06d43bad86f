// OwningThread: the one thread an object belongs to, checked at its entries.
//
// An object that one thread owns (a connection's packet handler, its
// transport handle) binds the thread that takes it over, and checks every
// entry. Other threads hand the owner requests instead of entering. In debug
// builds a check from another thread stops the program with a line naming
// the entry, the owner and the intruder; in release builds it costs nothing.
//
//   class Handler {
//       OwningThread mOwner;               // bound to its maker
//   public:
//       void Step() { mOwner.Check("Handler::Step"); ... }
//   };
//   handler.Owner().Bind();                // the thread that takes it over
//
// Threads: Bind, Release and the checks run under the caller's own
// ordering (the cooperative baton); IsCurrent may be asked from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/cooperative_thread.h"

class OwningThread {
public:
    // Bound to the constructing thread, or to none.
    explicit OwningThread(bool bound = true)
    {
        if (bound) Bind();
    }

    // The calling thread becomes the owner.
    void Bind()
    {
        mName = NameOfCurrent();
        mOwner.store(std::this_thread::get_id(), std::memory_order_release);
    }
    // No owner: no check fails until the next Bind.
    void Release() { mOwner.store(std::thread::id(), std::memory_order_release); }

    // True when the calling thread owns the object (or nobody does).
    bool IsCurrent() const
    {
        const std::thread::id owner = mOwner.load(std::memory_order_acquire);
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }

    // Debug builds: stops the program when another thread enters at `entry`.
    void Check([[maybe_unused]] const char* entry) const
    {
#ifndef NDEBUG
        if (IsCurrent()) return;
        std::fprintf(stderr, "%s entered by thread \"%s\"; it belongs to thread \"%s\"\n", entry,
                     NameOfCurrent().c_str(), mName.c_str());
        std::abort();
#endif
    }

private:
    static std::string NameOfCurrent()
    {
        CooperativeThreadInfo* record = CooperativeThread::GetCurrentThread();
        if (CooperativeThread::IsThreadRecord(record)) return CooperativeThread::GetThreadName(record);
        return record == nullptr ? "main" : "outside the cooperative threads";
    }

    std::atomic<std::thread::id> mOwner;
    std::string mName;  // the owner's, for the report
};
