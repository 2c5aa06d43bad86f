// io_thread: a cooperative worker thread (runtime/thread_bases.h) with one
// first-in, first-out queue of io_requests and a dispatch table by request
// type.
//
//     class echo_thread : public io_thread {
//     public:
//         echo_thread() : io_thread("echo") {
//             on(WRITE, [this](IoRequestPtr r) { ... });   // handled here
//             forward(SENDINFO, [this] { return mNext; }); // passed on as it is
//             discard(COMPRESS);                           // deleted unhandled
//         }
//     };
//     thread.queue_request(new_io_request(WRITE, ...));   // wakes it
//
// The body pops one request at a time and acts on it by its type's entry: a
// handler takes the request over (it is deleted when the handler lets it go,
// unless the handler passed it on), a forward queues it unchanged to another
// thread, a discard deletes it. A type without an entry takes the table's
// fallback: by default it is logged as an invalid request and deleted. After
// each request the thread yields when 100 ms passed since its last yield. It
// sleeps while its queue is empty. The body takes everything queued in one
// piece and works through it before it looks at the queue again (one lock
// per piece rather than per request); what it has taken still counts as
// queued.
//
// Ending: stop() ends the body at its next check (the handler under way
// returns at its next stop check; queued requests stay queued, unhandled);
// stop_when_idle() ends it once the queue has run empty. A thread that ended
// is not restarted. Deleting the thread deletes what is still queued (which
// releases the buffers those requests carry); the owner deletes a thread only
// once it has exited or was never woken.
//
// Threads: every member runs under the cooperative baton (the queue has a
// critical section of its own all the same, held only while linking). The
// exited flag may be read without the baton.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runtime/critical_section.h"
#include "runtime/thread_bases.h"
#include "transfer/io_request.h"

class io_thread : public bwl_thread {
public:
    using Handler = std::function<void(IoRequestPtr request)>;
    using Target = std::function<io_thread*()>;

    // `name` names the cooperative thread in logs.
    explicit io_thread(const char* name);
    ~io_thread() override;

    // Appends the request and wakes the thread; a null request is ignored.
    void queue_request(IoRequestPtr request);
    // Sets the stop flag and wakes the thread.
    void stop();
    // Sets the stop-when-idle flag and wakes the thread.
    void stop_when_idle();
    bool has_exited() const { return mExited.load(std::memory_order_acquire); }
    size_t queue_count() const;
    const std::string& name() const { return mName; }

    // The start-up check run once all of a unit's threads exist: here, that
    // the cooperative thread was created. Subclasses take their buffers first.
    virtual bool start_up() { return is_valid(); }

    // The first buffer of `list` (among its first `limit`) that is free, now
    // taken; while none is, the thread yields once without a pause, then
    // sleeps until one of those buffers is released (or the thread is
    // stopped, or 10 ms passed) and looks again. None once the stop flag is
    // set or the list is empty. Any layer thread may call it for the
    // object's lists (the connection's thread takes arrival buffers).
    pool_buffer* take_buffer(const std::vector<pool_buffer*>& list, size_t limit = std::numeric_limits<size_t>::max());

    // As the base class's, but the precise clock (tens of nanoseconds a
    // read, as much as the rest of a forwarded request's cost) is consulted
    // at most once per tick of the coarse one (a few nanoseconds; steps of a
    // few milliseconds): a due yield comes at most one coarse step late.
    void yield_if_due() override;

    // The request being handled, for logs (none between requests).
    const io_request* current_request() const { return mCurrent; }

protected:
    void bwl_thread_main() final;
    // Acts on one request by the dispatch table.
    virtual void handle_io_request(IoRequestPtr request);
    // Called by queue_request, on the queuing thread, once the request is
    // queued (by default nothing): for a thread that waits on something else
    // of its own and wants to look at its queue again. Must be safe to call
    // from any thread.
    virtual void request_queued() {}

    // Dispatch-table entries (set by the constructor of a subclass; a later
    // entry for a type replaces the earlier one).
    void on(uint32_t type, Handler handler);
    void forward(uint32_t type, Target target);
    void discard(uint32_t type);
    // What happens to a type without an entry: the handler is given the
    // request (by default: logged as invalid, deleted).
    void otherwise(Handler handler);

    // Logs "[io_request]: invalid io request to <name>" (module 9, mode 10).
    void log_invalid(const io_request& request) const;

private:
    enum class Kind : uint8_t { None, Handle, Forward, Discard };
    struct Action {
        Kind kind = Kind::None;
        Handler handler;
        Target target;
    };

    IoRequestPtr pop();

    std::string mName;
    mutable CriticalSection mQueueLock;
    io_request* mHead = nullptr;  // guarded by mQueueLock
    io_request* mTail = nullptr;  // guarded by mQueueLock
    size_t mCount = 0;            // guarded by mQueueLock
    // Requests the body took from the queue in one piece and has not yet
    // handled, in order: they come before those still queued. The body's own;
    // the count may be read by holders of the baton.
    io_request* mTaken = nullptr;
    std::atomic<size_t> mTakenCount{0};
    uint32_t mCheckedTick = 0;  // the coarse tick of the last precise look
    std::atomic<bool> mExited{false};
    std::atomic<bool> mStopWhenIdle{false};
    // Set while the thread sleeps on its empty queue, and before it begins.
    std::atomic<bool> mSleeping{true};
    const io_request* mCurrent = nullptr;
    std::array<Action, kIoRequestTypeLimit> mActions;
    Handler mOtherwise;
};
