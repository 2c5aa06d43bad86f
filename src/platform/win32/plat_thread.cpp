/*
 * Runs a function on a pthread and lets its owner wait for it, join it or let it go. StartThread
 * puts the body and identity in a State shared by the Thread object and the new thread; the
 * trampoline runs the body, then sets the finished flag that HasFinished and WaitFor read under
 * the State's mutex. Because both sides hold the State, it lasts until the later of them lets go.
 * Join and Detach release the pthread handle and empty the object.
 */
#include "platform/win32/plat_thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32/plat_error.h"
#include "platform/win32/plat_sync.h"

namespace plat {

namespace {

// Starts at 1 because 0 marks a thread that has no identity yet, and an empty Thread.
std::atomic<uint64_t> gNextThreadId{1};
std::atomic<int> gForcedStartError{0};
thread_local uint64_t tThreadId = 0;

uint64_t NewThreadId()
{
    return gNextThreadId.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

struct Thread::State {
    pthread_t handle{};
    uint64_t id = 0;
    std::function<void()> body;

    std::mutex mutex;
    std::condition_variable cond;
    bool finished = false;
};

namespace {

struct StartArgs {
    std::shared_ptr<Thread::State> state;
};

}  // namespace

// The native routine: adopt the identity, run the body, then report the end.
static void* ThreadTrampoline(void* raw)
{
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
    std::shared_ptr<Thread::State> state = std::move(args->state);
    tThreadId = state->id;
    std::function<void()> body = std::move(state->body);
    body();
    body = nullptr;  // destroy captured objects before the end is reported
    {
        // Set under the mutex so that a waiter cannot check the flag, miss this change and then
        // sleep through the notification.
        std::lock_guard<std::mutex> guard(state->mutex);
        state->finished = true;
    }
    state->cond.notify_all();
    return nullptr;
}

int StartThread(std::function<void()> body, Thread* out)
{
    if (!out) return EINVAL;
    int forced = gForcedStartError.load(std::memory_order_relaxed);
    if (forced != 0) {
        SetLastError(ErrnoToWin32(forced));
        return forced;
    }
    auto state = std::make_shared<Thread::State>();
    state->id = NewThreadId();
    state->body = std::move(body);
    auto args = std::make_unique<StartArgs>(StartArgs{state});
    // The new thread may run before the handle is stored, so the trampoline must not read it. A
    // failure comes back as the return value, not in errno.
    int rc = pthread_create(&state->handle, nullptr, ThreadTrampoline, args.get());
    if (rc != 0) {
        SetLastError(ErrnoToWin32(rc));
        return rc;
    }
    args.release();  // now owned by the thread
    *out = Thread();
    // The assignment above detached any thread *out still held; replacing mState alone would drop
    // that handle unreleased.
    out->mState = std::move(state);
    return 0;
}

Thread::~Thread()
{
    Detach();
}

Thread::Thread(Thread&& other) noexcept : mState(std::move(other.mState)) {}

Thread& Thread::operator=(Thread&& other) noexcept
{
    if (this != &other) {
        Detach();
        mState = std::move(other.mState);
    }
    return *this;
}

uint64_t Thread::Id() const
{
    return mState ? mState->id : 0;
}

bool Thread::HasFinished() const
{
    if (!mState) return false;
    std::lock_guard<std::mutex> guard(mState->mutex);
    return mState->finished;
}

// True reports the end of the body, not of the native thread, so the handle still needs Join or
// Detach afterwards.
bool Thread::WaitFor(uint32_t milliseconds) const
{
    if (!mState) return false;
    std::unique_lock<std::mutex> lock(mState->mutex);
    auto finished = [this] { return mState->finished; };
    if (milliseconds == kInfinite) {
        mState->cond.wait(lock, finished);
        return true;
    }
    return mState->cond.wait_for(lock, std::chrono::milliseconds(milliseconds), finished);
}

void Thread::Join()
{
    if (!mState) return;
    pthread_join(mState->handle, nullptr);
    mState.reset();
}

void Thread::Detach()
{
    if (!mState) return;
    pthread_detach(mState->handle);
    mState.reset();
}

uint64_t CurrentThreadId()
{
    if (tThreadId == 0) tThreadId = NewThreadId();
    return tThreadId;
}

void SleepMs(uint32_t milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetThreadStartFailureForTesting(int errorNumber)
{
    gForcedStartError.store(errorNumber, std::memory_order_relaxed);
}

}  // namespace plat
