// Native threads, sleeping and thread identities.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

// A native thread. Destroying the object (like closing a thread handle) does
// not stop the thread: a thread that was neither joined nor detached is
// detached then and runs on to its end.
class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // True while the object refers to a thread that was started and is not
    // yet joined or detached.
    bool IsValid() const { return static_cast<bool>(mState); }
    // The thread's identity, as CurrentThreadId() gives it inside the thread;
    // 0 for an empty object.
    uint64_t Id() const;
    // True once the thread's body has returned (false for an empty object).
    bool HasFinished() const;
    // Waits up to `milliseconds` (kInfinite: for ever) for the body to return;
    // true when it has. The thread stays joinable.
    bool WaitFor(uint32_t milliseconds) const;
    // Waits for the thread to end and releases it; the object becomes empty.
    // Must not be called from the thread itself.
    void Join();
    // Lets the thread run on by itself; the object becomes empty.
    void Detach();

    struct State;  // shared with the running thread (implementation detail)

private:
    friend int StartThread(std::function<void()> body, Thread* out);
    std::shared_ptr<State> mState;
};

// Starts a native thread running `body`. Returns 0 and fills *out on
// success; otherwise the system's error number (errno value, e.g. EAGAIN),
// with the thread-local last error set to the matching Windows error number
// and *out left empty.
[[nodiscard]] int StartThread(std::function<void()> body, Thread* out);

// The calling thread's identity: a process-wide unique number, never 0,
// stable for the thread's life (threads not started here get one on first
// use).
uint64_t CurrentThreadId();

// Sleeps at least `milliseconds`; 0 only offers the processor to others.
void SleepMs(uint32_t milliseconds);

// Tests: while `errorNumber` is not 0, every StartThread fails with it.
// 0 restores normal starts.
void SetThreadStartFailureForTesting(int errorNumber);

}  // namespace plat
