#include "transfer/io_thread.h"

#include <algorithm>

#include "platform/win32/plat_time.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "transfer/transfer_debug.h"

namespace {

bool TraceRequests()
{
    return debugLog_IsEnabled(kTransferDebugModule, 10);
}

// Deletes a chain of requests linked through `next`, in order.
void DeleteChain(io_request* request)
{
    while (request) {
        io_request* next = request->next;
        delete_io_request(request);
        request = next;
    }
}

}  // namespace

io_thread::io_thread(const char* name) : mName(name ? name : "-unknown/main-")
{
    CooperativeThread::SetThreadName(thread_record(), mName.c_str());
    mOtherwise = [this](IoRequestPtr request) { log_invalid(*request); };
}

io_thread::~io_thread()
{
    io_request* left = nullptr;
    {
        CriticalSectionLock hold(mQueueLock);
        left = mHead;
        mHead = mTail = nullptr;
        mCount = 0;
    }
    DeleteChain(mTaken);
    mTaken = nullptr;
    mTakenCount.store(0, std::memory_order_relaxed);
    DeleteChain(left);
}

void io_thread::queue_request(IoRequestPtr request)
{
    if (!request) return;
    io_request* raw = request.release();
    {
        CriticalSectionLock hold(mQueueLock);
        if (TraceRequests())
            debugLog_Printf(kTransferDebugModule, 10,
                            "[io_request]: [%12s]: pushing 0x%08lX [%s] onto queue [head=0x%08lX, count=%lu], buf=0x%08lX",
                            mName.c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(raw)),
                            io_request_type_name(*raw), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mHead)),
                            static_cast<unsigned long>(mCount),
                            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(raw->buffer)));
        raw->next = nullptr;
        if (mTail)
            mTail->next = raw;
        else
            mHead = raw;
        mTail = raw;
        ++mCount;
    }
    // A thread that is busy finds the request when it looks at its queue
    // again; only one that sleeps (or has not begun) needs waking, and only
    // once: the first request after it fell asleep wakes it.
    if (mSleeping.exchange(false, std::memory_order_acq_rel)) wake();
    request_queued();
}

IoRequestPtr io_thread::pop()
{
    // The whole queue is taken in one piece when the requests taken before
    // are used up: the lock is held once per piece, not once per request.
    if (!mTaken) {
        CriticalSectionLock hold(mQueueLock);
        if (!mHead) return {};
        mTaken = mHead;
        mTakenCount.store(mCount, std::memory_order_relaxed);
        mHead = mTail = nullptr;
        mCount = 0;
    }
    io_request* head = mTaken;
    mTaken = head->next;
    mTakenCount.store(mTakenCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    head->next = nullptr;
    return IoRequestPtr(head);
}

size_t io_thread::queue_count() const
{
    CriticalSectionLock hold(mQueueLock);
    return mCount + mTakenCount.load(std::memory_order_relaxed);
}

void io_thread::stop()
{
    set_stop_flag(true);
    wake();
}

void io_thread::stop_when_idle()
{
    mStopWhenIdle.store(true, std::memory_order_release);
    wake();
}

void io_thread::bwl_thread_main()
{
    while (!stop_flag()) {
        IoRequestPtr request = pop();
        if (request) {
            if (TraceRequests())
                debugLog_Printf(kTransferDebugModule, 10, "[io_request]: [%12s]: popped request 0x%08llX [%s], buf=0x%8p",
                                mName.c_str(), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request.get())),
                                io_request_type_name(*request),
                                request->buffer ? static_cast<void*>(request->buffer->bytes) : nullptr);
            mCurrent = request.get();
            handle_io_request(std::move(request));
            mCurrent = nullptr;
            yield_if_due();
        } else if (mStopWhenIdle.load(std::memory_order_acquire)) {
            set_stop_flag(true);
        } else {
            mSleeping.store(true, std::memory_order_release);
            sleep();
            mSleeping.store(false, std::memory_order_release);
            if (debugLog_IsEnabled(40, 4))
                debugLog_Printf(40, 4, "[THREADS]: [0x%08llX] woke up after sleep [%s]",
                                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(thread_record())),
                                mName.c_str());
        }
    }
    mExited.store(true, std::memory_order_release);
}

void io_thread::yield_if_due()
{
    const uint32_t tick = plat::CoarseTickMs32();
    if (tick == mCheckedTick) return;
    mCheckedTick = tick;
    bwl_thread::yield_if_due();
}

void io_thread::handle_io_request(IoRequestPtr request)
{
    const uint32_t type = request->type;
    const Action* action = type < kIoRequestTypeLimit ? &mActions[type] : nullptr;
    if (!action || action->kind == Kind::None) {
        mOtherwise(std::move(request));
        return;
    }
    switch (action->kind) {
        case Kind::Handle:
            action->handler(std::move(request));
            return;
        case Kind::Forward:
            if (io_thread* target = action->target()) target->queue_request(std::move(request));
            return;
        case Kind::Discard:
        case Kind::None:
            return;
    }
}

void io_thread::on(uint32_t type, Handler handler)
{
    if (type < kIoRequestTypeLimit) mActions[type] = Action{Kind::Handle, std::move(handler), {}};
}

void io_thread::forward(uint32_t type, Target target)
{
    if (type < kIoRequestTypeLimit) mActions[type] = Action{Kind::Forward, {}, std::move(target)};
}

void io_thread::discard(uint32_t type)
{
    if (type < kIoRequestTypeLimit) mActions[type] = Action{Kind::Discard, {}, {}};
}

void io_thread::otherwise(Handler handler)
{
    mOtherwise = std::move(handler);
}

void io_thread::log_invalid(const io_request& request) const
{
    (void)request;
    if (TraceRequests()) debugLog_Printf(kTransferDebugModule, 10, "[io_request]: invalid io request to %s", mName.c_str());
}

pool_buffer* io_thread::take_buffer(const std::vector<pool_buffer*>& list, size_t limit)
{
    // Every buffer being in use means that a backlog of them waits for a
    // slower stage (usually the network): the threads that free one get the
    // baton first; when that frees none, the thread sleeps until one of the
    // buffers it may take is released, or it is stopped. It looks again
    // after kBufferWaitMs all the same: the list may change while it sleeps
    // (a hand-over between the halves), and a thread that is not a layer
    // thread cannot sleep (it pauses a millisecond at a time instead).
    constexpr uint32_t kBufferWaitMs = 10;
    CooperativeThreadInfo* self = CooperativeThread::GetCurrentThread();
    const bool canSleep = CooperativeThread::IsThreadRecord(self);
    std::vector<pool_buffer*> watched;
    bool first = true;
    while (!stop_flag()) {
        const size_t n = std::min(limit, list.size());
        if (n == 0) return nullptr;
        for (size_t i = 0; i < n; ++i)
            if (list[i]->take()) return list[i];
        if (first || !canSleep) {
            yield(first ? 0 : 1);
            first = false;
            continue;
        }
        watched.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
        for (pool_buffer* buffer : watched) buffer->waiter = self;
        (void)CooperativeThread::SleepUntilWoken(kBufferWaitMs);
        for (pool_buffer* buffer : watched)
            if (buffer->waiter == self) buffer->waiter = nullptr;
    }
    return nullptr;
}
