// A bound of its own on a piece of a test or a fuzz run that must end: a
// transfer unit's threads that wait for each other for ever never come back
// to the caller, so no check after the piece can see them. A watchdog (a
// thread outside the cooperative layer) waits for the piece to end; past the
// bound it writes what the piece was doing and the cooperative threads born
// since the watch began that did not end (name and state: running, asleep
// since creation, or ended and not yet freed) to standard error, and aborts
// the process (libFuzzer keeps the input; a test fails with the report).
//
//     ThreadEndWatch watch(transfertest::ThreadEndBound(), "the sequence");
//     watch.Doing("step 4");
//     ...  // when the scope ends in time, nothing happens
//
// The bound is VD_THREAD_END_BOUND_S seconds when set (the libFuzzer entry
// sets half its -timeout), else the tests' hang limit (support/hang_limit.h):
// far beyond what the work takes on a loaded machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace transfertest {

std::chrono::milliseconds ThreadEndBound();

class ThreadEndWatch {
public:
    ThreadEndWatch(std::chrono::milliseconds bound, std::string doing);
    ~ThreadEndWatch();
    ThreadEndWatch(const ThreadEndWatch&) = delete;
    ThreadEndWatch& operator=(const ThreadEndWatch&) = delete;

    // What the piece is doing now (named in the report); any thread.
    void Doing(std::string doing);
    // Details the report adds (an input's bytes); any thread.
    void Context(std::string context);

private:
    void Watch(std::chrono::milliseconds bound);
    [[noreturn]] void Report(std::chrono::milliseconds bound);

    std::mutex mLock;
    std::condition_variable mEnded;
    bool mDone = false;                     // guarded by mLock
    std::string mDoing;                     // guarded by mLock
    std::string mContext;                   // guarded by mLock
    std::set<const void*> mThreadsBefore;   // the records alive when the watch began
    std::thread mWatchdog;
};

}  // namespace transfertest
