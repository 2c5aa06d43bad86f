#include "runtime/cooperative_thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <ctime>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/win32/plat_time.h"
#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"

namespace {

constexpr uint32_t kLayerMarker = 0x44554445;
constexpr uint32_t kThreadsModule = 40;

// Slot A: the calling thread's record (none for the main thread).
thread_local CooperativeThreadInfo* tRecord = nullptr;
// Slot B: the marker in every thread that belongs to the layer.
thread_local uint32_t tMarker = 0;
#ifndef NDEBUG
// The locks that baton holders take which the thread holds.
thread_local int tBatonHolderLocks = 0;
#endif

struct Layer {
    CriticalSection lock;  // owner, queue, threads, record handles
    BatonWaitNode* owner = nullptr;
    BatonWaitNode* head = nullptr;
    BatonWaitNode* tail = nullptr;
    std::vector<CooperativeThreadInfo*> threads;
    // Every record not yet freed, given up or not: a Wake looks its record up
    // here under the lock, and the disposal takes it out under the lock
    // before freeing it, so a wake from any thread is done with the record
    // before the record goes.
    std::unordered_set<CooperativeThreadInfo*> records;

    CriticalSection disposeLock;
    std::vector<CooperativeThreadInfo*> disposeQueue;

    std::atomic<size_t> liveRecords{0};
    std::atomic<bool> running{false};
    std::atomic<CooperativeThreadInfo*> disposer{nullptr};
    std::unique_ptr<BatonWaitNode> mainNode;
};

// Never destroyed: threads of a program that ends without Shutdown may still
// be parked on it while the process exits.
Layer& TheLayer()
{
    static Layer* layer = new Layer;
    return *layer;
}

// Sleeps while `word` holds `expected` (or until a wake; callers look again).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// As FutexWait, for at most `nanoseconds`.
void FutexWaitFor(std::atomic<uint32_t>& word, uint32_t expected, int64_t nanoseconds)
{
    timespec limit{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &limit, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>& word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool InLayer()
{
    return tMarker == kLayerMarker;
}

// The calling thread's wait node; none outside the layer.
BatonWaitNode* CallerNode()
{
    if (!InLayer()) return nullptr;
    if (tRecord) return &tRecord->waitNode;
    return TheLayer().mainNode.get();
}

// Debug builds: stops the program when the calling thread, which belongs to
// the layer, gives the baton up or waits for it at `step` while it holds a
// lock that baton holders take.
void CheckNoBatonHolderLock([[maybe_unused]] const char* step)
{
#ifndef NDEBUG
    if (tBatonHolderLocks == 0) return;
    const std::string name = tRecord ? tRecord->GetName() : std::string("main");
    std::fprintf(stderr,
                 "CooperativeThread::%s: thread \"%s\" gives the baton up or waits for it while it holds %d lock(s) "
                 "that baton holders take\n",
                 step, name.c_str(), tBatonHolderLocks);
    std::abort();
#endif
}

bool TraceOn(uint32_t mode)
{
    return debugLog_IsEnabled(kThreadsModule, mode);
}

// Traces "[THREADS]: [0x%08llX] <name> <what>" for a cooperative thread, or
// `mainText` for the main thread.
void TraceCaller(uint32_t mode, const char* what, const char* mainText)
{
    if (!TraceOn(mode) || (!tRecord && !*mainText)) return;
    if (tRecord)
        debugLog_Printf(kThreadsModule, mode, "[THREADS]: [0x%08llX] %s %s", TracePointer(tRecord), tRecord->GetName().c_str(),
                        what);
    else
        debugLog_Printf(kThreadsModule, mode, "%s", mainText);
}

void AppendToQueue(Layer& layer, BatonWaitNode* node)
{
    node->next = nullptr;
    if (layer.tail)
        layer.tail->next = node;
    else
        layer.head = node;
    layer.tail = node;
}

BatonWaitNode* PopQueueHead(Layer& layer)
{
    BatonWaitNode* node = layer.head;
    if (node) {
        layer.head = node->next;
        if (!layer.head) layer.tail = nullptr;
        node->next = nullptr;
    }
    return node;
}

bool RemoveFromList(std::vector<CooperativeThreadInfo*>& list, CooperativeThreadInfo* record)
{
    auto found = std::find(list.begin(), list.end(), record);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

// A thread that was created asleep and never woken waits for ever for its
// wake event. Once nobody will wake it any more, it is released without
// running its body.
void CancelIfNeverWoken(CooperativeThreadInfo* record)
{
    if (!record->woken.exchange(true)) {
        record->cancelled.store(true);
        record->wakeEvent.Set();
    }
}

// Takes the next record given up for disposal; none when the queue is empty.
CooperativeThreadInfo* PopDisposal(Layer& layer)
{
    CriticalSectionLock hold(layer.disposeLock);
    if (layer.disposeQueue.empty()) return nullptr;
    CooperativeThreadInfo* record = layer.disposeQueue.back();
    layer.disposeQueue.pop_back();
    return record;
}

// Waits, giving the baton away 1 ms at a time, until the record's thread ended.
void WaitUntilFinished(CooperativeThreadInfo* record)
{
    while (!record->finished.load(std::memory_order_acquire))
        CooperativeThread::YieldToAnyThread(1);
}

}  // namespace

// ---- EventObject -----------------------------------------------------------

bool EventObject::Create(bool autoReset)
{
    mAutoReset = autoReset;
    mState.store(0, std::memory_order_relaxed);
    mCreated.store(true, std::memory_order_release);
    return true;
}

void EventObject::Close()
{
    mCreated.store(false, std::memory_order_release);
}

bool EventObject::Set()
{
    if (!IsCreated()) return false;
    // Signalled already (nothing changes) or nobody waits (the signal stays
    // for the next Wait): one exchange of the word, which publishes what the
    // caller did before.
    uint32_t state = mState.load(std::memory_order_relaxed);
    while ((state & kSignalled) || state < kOneWaiter) {
        if (mState.compare_exchange_weak(state, state | kSignalled, std::memory_order_release, std::memory_order_relaxed))
            return true;
    }
    // Waiters count themselves in under the lock before they look at the
    // signal, so this wake cannot fall between their look and their sleep.
    std::lock_guard<std::mutex> hold(mLock);
    mState.fetch_or(kSignalled, std::memory_order_release);
    if (mAutoReset)
        mWaiters.notify_one();
    else
        mWaiters.notify_all();
    return true;
}

bool EventObject::Reset()
{
    if (!IsCreated()) return false;
    mState.fetch_and(~kSignalled, std::memory_order_release);
    return true;
}

bool EventObject::TryTake()
{
    uint32_t state = mState.load(std::memory_order_acquire);
    while (state & kSignalled) {
        if (!mAutoReset) return true;
        if (mState.compare_exchange_weak(state, state & ~kSignalled, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool EventObject::Wait(uint32_t milliseconds)
{
    if (!IsCreated()) return false;
    if (TryTake()) return true;
    if (milliseconds == 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> hold(mLock);
    mState.fetch_add(kOneWaiter, std::memory_order_relaxed);
    bool taken = false;
    for (;;) {
        if (TryTake()) {
            taken = true;
            break;
        }
        if (milliseconds == plat::kInfinite) {
            mWaiters.wait(hold);
        } else if (mWaiters.wait_until(hold, deadline) == std::cv_status::timeout) {
            taken = TryTake();
            break;
        }
    }
    mState.fetch_sub(kOneWaiter, std::memory_order_relaxed);
    return taken;
}

// ---- BatonWaitNode ---------------------------------------------------------

namespace {

// How long a waiter looks for the baton (a pause between looks, never a
// yield of the processor) before it sleeps in the kernel. A turn with the
// baton is short (blocking calls are made without it), so a hand-over
// between running threads completes within tens of microseconds; waking a
// sleeper takes about as long again, above all in a virtual machine, and
// every thread queued behind it waits meanwhile. With two processors or
// fewer a waiter that looks long would take the processor from the holder:
// there it looks only briefly.
std::chrono::nanoseconds BatonSpinTime()
{
    static const std::chrono::nanoseconds time = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int count = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        return count > 2 ? std::chrono::nanoseconds(std::chrono::microseconds(100))
                         : std::chrono::nanoseconds(std::chrono::microseconds(5));
    }();
    return time;
}

}  // namespace

void BatonWaitNode::Set()
{
    // The node belongs to a thread record, which is freed only under the
    // layer lock the caller holds: the wake after the store is safe.
    if (mState.exchange(kSignalled, std::memory_order_acq_rel) == kSleeping) FutexWakeOne(mState);
}

void BatonWaitNode::Wait()
{
    const auto lookUntil = std::chrono::steady_clock::now() + BatonSpinTime();
    for (unsigned look = 1;; ++look) {
        if (mState.load(std::memory_order_acquire) == kSignalled) return;
        CpuRelax();
        if (look % 32 == 0 && std::chrono::steady_clock::now() >= lookUntil) break;
    }
    uint32_t state = kIdle;
    if (!mState.compare_exchange_strong(state, kSleeping, std::memory_order_acquire, std::memory_order_acquire))
        return;  // signalled meanwhile
    while (mState.load(std::memory_order_acquire) != kSignalled)
        FutexWait(mState, kSleeping);
}

bool BatonWaitNode::Sleep(uint32_t milliseconds)
{
    uint32_t state = kIdle;
    if (!mState.compare_exchange_strong(state, kSleeping, std::memory_order_acquire, std::memory_order_acquire) &&
        state == kSignalled)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (mState.load(std::memory_order_acquire) != kSignalled) {
        if (milliseconds == plat::kInfinite) {
            FutexWait(mState, kSleeping);
            continue;
        }
        const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        FutexWaitFor(mState, kSleeping, left);
    }
    return true;
}

// ---- CooperativeThreadTimer ------------------------------------------------

void CooperativeThreadTimer::Start()
{
    CriticalSectionLock hold(mLock);
    if (!mRunning) {
        mRunning = true;
        mStart = plat::NowFileTime();
    }
}

void CooperativeThreadTimer::Stop()
{
    CriticalSectionLock hold(mLock);
    if (mRunning) {
        mRunning = false;
        const uint64_t now = plat::NowFileTime();
        const uint64_t elapsed = now > mStart ? now - mStart : 0;  // the wall clock may step back
        mLap += elapsed;
        mTotal += elapsed;
    }
}

uint64_t CooperativeThreadTimer::Total() const
{
    CriticalSectionLock hold(mLock);
    return mTotal;
}

uint64_t CooperativeThreadTimer::Lap() const
{
    CriticalSectionLock hold(mLock);
    return mLap;
}

void CooperativeThreadTimer::ClearLap()
{
    CriticalSectionLock hold(mLock);
    mLap = 0;
}

uint64_t CooperativeThreadTimer::TakeLap()
{
    CriticalSectionLock hold(mLock);
    const uint64_t lap = mLap;
    mLap = 0;
    return lap;
}

std::string CooperativeThreadTimer::Format() const
{
    const uint64_t lap = Lap();
    char text[64];
    if (lap < 10'000)
        std::snprintf(text, sizeof text, "%" PRIu64 " microseconds", lap / 10);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " milliseconds", lap / 10'000);
    return text;
}

// ---- CooperativeThreadInfo -------------------------------------------------

std::string CooperativeThreadInfo::GetName() const
{
    CriticalSectionLock hold(mNameLock);
    return mName;
}

void CooperativeThreadInfo::SetName(std::string name)
{
    CriticalSectionLock hold(mNameLock);
    mName = std::move(name);
}

// ---- ScopedBatonHolderLock -------------------------------------------------

#ifndef NDEBUG
void ScopedBatonHolderLock::Enter() noexcept
{
    ++tBatonHolderLocks;
}

void ScopedBatonHolderLock::Leave() noexcept
{
    assert(tBatonHolderLocks > 0 && "a lock that baton holders take was given back twice");
    --tBatonHolderLocks;
}
#endif

// ---- CooperativeThread -----------------------------------------------------

CooperativeThreadInfo* const CooperativeThread::kNotLayerThread =
    reinterpret_cast<CooperativeThreadInfo*>(~uintptr_t{0});

bool CooperativeThread::Initialize()
{
    Layer& layer = TheLayer();
    debugLog_ResString(41, 0, 41, 3);  // "Starting cooperative threads\n"
    if (layer.running.load()) return true;

    layer.mainNode = std::make_unique<BatonWaitNode>();
    tRecord = nullptr;
    tMarker = kLayerMarker;
    AcquireThreadLock();
    layer.running.store(true);
    CooperativeThreadInfo* disposer = nullptr;
    // Without a disposer (its thread could not start) records given up wait
    // for Shutdown, which frees every record; the layer itself still works.
    (void)NewCooperativeThread(ThreadDisposer, "ThreadDisposer", nullptr, true, &disposer);
    layer.disposer.store(disposer);
    return true;
}

bool CooperativeThread::IsRunning()
{
    return TheLayer().running.load();
}

OSErr CooperativeThread::NewCooperativeThread(CooperativeThreadEntry entry, const char* name, void* argument,
                                              bool startAsleep, CooperativeThreadInfo** out)
{
    Layer& layer = TheLayer();
    auto record = std::make_unique<CooperativeThreadInfo>();
    record->entry = entry;
    record->argument = argument;
    record->SetName(name ? name : "");
    record->wakeEvent.Create(false);

    if (TraceOn(2))
        debugLog_Printf(kThreadsModule, 2, "[THREADS]: [0x%08llX] creating new thread [%s]", TracePointer(record.get()),
                        name ? name : "");
    if (!startAsleep) {
        record->woken.store(true);
        record->wakeEvent.Set();
    }

    // The record joins the list and gets its handle under the layer lock; the
    // new thread passes through the lock before it does anything, so the
    // handle is in place before any other thread can see the record finish.
    int error = 0;
    {
        CriticalSectionLock hold(layer.lock);
        CooperativeThreadInfo* raw = record.get();
        if (out) *out = raw;  // in place before the thread can run
        error = plat::StartThread([raw] { NativeThreadRoutine(raw); }, &raw->thread);
        if (error == 0) {
            layer.threads.push_back(raw);
            layer.records.insert(raw);
            ++layer.liveRecords;
            record.release();  // owned by the list until disposal
        }
    }
    if (error == 0) return 0;

    // A record whose thread never started is not left in the list (Shutdown
    // would wait for it for ever) and is freed here.
    if (TraceOn(2)) debugLog_Printf(kThreadsModule, 2, "[UTIL]: *Failed to create cooperative thread, rc=%d", error);
    const std::string report = ">> Failed to create cooperative thread, rc=" + std::to_string(error);
    CVDSysLogger::Write(2, "CooperativeThread::NewCooperativeThread", report.c_str(), 0);
    if (out) *out = nullptr;
    return kCooperativeThreadStartErr;
}

void CooperativeThread::NativeThreadRoutine(CooperativeThreadInfo* record)
{
    {
        CriticalSectionLock passThrough(TheLayer().lock);
    }
    tRecord = record;
    tMarker = kLayerMarker;

    record->wakeEvent.Wait(plat::kInfinite);
    record->wakeEvent.Reset();
    if (!record->cancelled.load()) {
        // The system's thread list (top -H, perf) shows the name the owner
        // gave before the first wake, cut to the 15 bytes it keeps.
        (void)::pthread_setname_np(::pthread_self(), record->GetName().substr(0, 15).c_str());
        AcquireThreadLock();
        record->entered.store(true);
        record->entry(record->argument);
        if (TraceOn(4))
            debugLog_Printf(kThreadsModule, 4, "[THREADS]: [0x%08llX] %s cooperating;thread main completed", TracePointer(record),
                            record->GetName().c_str());
        ReleaseThreadLock();
    }
    tRecord = nullptr;
    tMarker = 0;
    // The last access to the record: from here on it may be freed.
    record->finished.store(true, std::memory_order_release);
}

namespace {

// Acquiring, in three steps: the wait timer starts; the node becomes the
// owner at once or queues (under the layer lock); once it owns the baton the
// timers and traces follow.
void StartWaiting(CooperativeThreadInfo* self)
{
    if (self && TraceOn(2)) self->waitTimer.Start();
}

// Under the layer lock: takes the free baton, or queues the node behind every
// waiting thread. True when the caller must wait on its node.
bool TakeOrQueue(Layer& layer, BatonWaitNode* node)
{
    if (layer.owner) {
        node->Reset();
        AppendToQueue(layer, node);
        return true;
    }
    layer.owner = node;
    return false;
}

void StartedRunning(CooperativeThreadInfo* self)
{
    if (self && TraceOn(2)) {
        self->waitTimer.Stop();
        const double waited = CooperativeThreadTimer::ToSeconds(self->waitTimer.TakeLap());
        if (waited > 5.0)
            debugLog_Printf(kThreadsModule, 2, "[THREADS]: [0x%08llX] %s waited %0.4fs before getting time.", TracePointer(self),
                            self->GetName().c_str(), waited);
    }
    TraceCaller(4, "now running cooperatively", "[THREADS]: [ - main - ] now running cooperatively.");
    if (self && (TraceOn(3) || TraceOn(5))) self->runTimer.Start();
}

void StoppedRunning(CooperativeThreadInfo* self)
{
    if (!TraceOn(3) && !TraceOn(5)) return;
    if (self) {
        self->runTimer.Stop();
        const double ran = CooperativeThreadTimer::ToSeconds(self->runTimer.TakeLap());
        if (TraceOn(3))
            debugLog_Printf(kThreadsModule, 3, "[THREADS]: [0x%08llX] %s cooperating; ran for %0.4fs", TracePointer(self),
                            self->GetName().c_str(), ran);
    } else if (TraceOn(3)) {
        debugLog_Printf(kThreadsModule, 3, "%s", "[THREADS]: [ - main - ]  thread cooperating.");
    }
}

// Under the layer lock: the oldest waiter becomes the owner right here and is
// signalled, so no thread that arrives meanwhile can overtake it; with nobody
// waiting the baton is free.
void HandOver(Layer& layer)
{
    if (BatonWaitNode* next = PopQueueHead(layer)) {
        layer.owner = next;
        next->Set();
    } else {
        layer.owner = nullptr;
    }
}

// Under the layer lock, for a dozing thread's node: it takes the free baton
// (signalled) or queues behind every waiting thread, without a Reset (its
// sleeper may already be in the kernel: only the hand-over's Set wakes it).
void TakeOrQueueAsIs(Layer& layer, BatonWaitNode* node)
{
    if (layer.owner) {
        AppendToQueue(layer, node);
        return;
    }
    layer.owner = node;
    node->Set();
}

// The caller (a layer thread holding the baton) gives it up and sleeps until
// a Wake places its node in the baton queue, or until `milliseconds` passed;
// it goes on holding the baton. With `discardEarlier` a wake given before
// this call does not count. True when woken.
bool Doze(CooperativeThreadInfo* self, uint32_t milliseconds, bool discardEarlier)
{
    Layer& layer = TheLayer();
    BatonWaitNode* node = &self->waitNode;
    StoppedRunning(self);
    bool sleeps = false;
    bool woken = true;
    {
        CriticalSectionLock hold(layer.lock);
        if (discardEarlier) self->wakePending = false;
        assert(layer.owner == node && "the calling thread does not hold the baton");
        if (self->wakePending || layer.owner != node) {
            woken = self->wakePending;
            self->wakePending = false;
        } else {
            HandOver(layer);
            node->Reset();
            self->dozing = true;
            sleeps = true;
        }
    }
    if (!sleeps) {
        StartedRunning(self);
        return woken;
    }
    if (!node->Sleep(milliseconds)) {
        // Nobody woke it in time: it lines up for the baton as any thread;
        // a wake that came meanwhile has already placed it.
        CriticalSectionLock hold(layer.lock);
        if (self->dozing) {
            self->dozing = false;
            woken = false;
            TakeOrQueueAsIs(layer, node);
        }
    }
    (void)node->Sleep(plat::kInfinite);
    StartedRunning(self);
    return woken;
}

}  // namespace

void CooperativeThread::AcquireThreadLock()
{
    BatonWaitNode* node = CallerNode();
    if (!node) return;
    CheckNoBatonHolderLock("AcquireThreadLock");
    Layer& layer = TheLayer();
    StartWaiting(tRecord);
    bool mustWait;
    {
        CriticalSectionLock hold(layer.lock);
        assert(layer.owner != node && "the calling thread already holds the baton");
        if (layer.owner == node) return;
        mustWait = TakeOrQueue(layer, node);
    }
    if (mustWait) node->Wait();  // the releasing thread made this node the owner
    StartedRunning(tRecord);
}

void CooperativeThread::ReleaseThreadLock()
{
    BatonWaitNode* node = CallerNode();
    if (!node) return;
    CheckNoBatonHolderLock("ReleaseThreadLock");
    Layer& layer = TheLayer();
    StoppedRunning(tRecord);
    CriticalSectionLock hold(layer.lock);
    assert(layer.owner == node && "the calling thread does not hold the baton");
    if (layer.owner != node) return;
    HandOver(layer);
}

void CooperativeThread::YieldToAnyThread(uint32_t milliseconds)
{
    if (!InLayer()) return;
    CheckNoBatonHolderLock("YieldToAnyThread");
    TraceCaller(4, "yielding to any thread", "[THREADS]: [ - main - ] yielding to any thread");
    if (milliseconds != 0) {
        ReleaseThreadLock();
        plat::SleepMs(milliseconds);
        AcquireThreadLock();
        return;
    }
    // Without a pause the hand-over and the queueing are one step, so the
    // caller lines up behind exactly the threads that were waiting.
    BatonWaitNode* node = CallerNode();
    Layer& layer = TheLayer();
    StoppedRunning(tRecord);
    StartWaiting(tRecord);
    bool mustWait;
    {
        CriticalSectionLock hold(layer.lock);
        assert(layer.owner == node && "the calling thread does not hold the baton");
        if (layer.owner == node) HandOver(layer);
        mustWait = TakeOrQueue(layer, node);
    }
    if (mustWait) node->Wait();
    StartedRunning(tRecord);
}

void CooperativeThread::GoToSleep()
{
    CooperativeThreadInfo* self = tRecord;
    if (!InLayer() || !self) return;
    CheckNoBatonHolderLock("GoToSleep");
    TraceCaller(4, "going to sleep", "");
    (void)Doze(self, plat::kInfinite, true);
    TraceCaller(4, "woke up", "");
}

bool CooperativeThread::SleepUntilWoken(uint32_t milliseconds)
{
    CooperativeThreadInfo* self = tRecord;
    if (!InLayer() || !self) return false;
    CheckNoBatonHolderLock("SleepUntilWoken");
    return Doze(self, milliseconds, false);
}

void CooperativeThread::Wake(CooperativeThreadInfo* record)
{
    if (record == kNotLayerThread) {
        TraceCaller(4, "tring to wake up unknown thread", "[THREADS]: [ - main - ] tring to wake up unknown thread");
        return;
    }
    if (!record) return;
    if (record == tRecord) {
        TraceCaller(4, "trying to wake up self", "");
        return;
    }
    // The whole wake runs under the layer lock and only on a record not yet
    // freed: the disposal takes the lock before it frees one, so it waits
    // for a wake under way, and a later wake finds the record gone.
    Layer& layer = TheLayer();
    CriticalSectionLock hold(layer.lock);
    if (layer.records.find(record) == layer.records.end()) return;
    if (TraceOn(4)) {
        const std::string name = record->GetName();
        if (tRecord)
            debugLog_Printf(kThreadsModule, 4, "[THREADS]: [0x%08llX] %s waking up another thread [name=%s, id=%08llX]",
                            TracePointer(tRecord), tRecord->GetName().c_str(), name.c_str(), TracePointer(record));
        else if (InLayer())
            debugLog_Printf(kThreadsModule, 4, "[THREADS]: [ - main - ] waking up another thread [name=%s, id=%08llX]",
                            name.c_str(), TracePointer(record));
        else
            debugLog_Printf(kThreadsModule, 4, "[THREADS]: [preemptive] waking up another thread [name=%s, id=%08llX]",
                            name.c_str(), TracePointer(record));
    }
    record->woken.store(true);
    // A dozing thread's node joins the baton queue as it is (a Reset could
    // miss its sleep): its one kernel wake is the hand-over.
    if (record->dozing) {
        record->dozing = false;
        TakeOrQueueAsIs(layer, &record->waitNode);
    } else {
        record->wakePending = true;
    }
    // The first wake of a thread created asleep, and the disposer's. Nobody
    // takes the layer lock while holding the event's lock.
    record->wakeEvent.Set();
}

void CooperativeThread::RunPreemptively()
{
    if (!InLayer()) return;
    CheckNoBatonHolderLock("RunPreemptively");
    TraceCaller(4, "going preemptive", "[THREADS]: [ - main - ]  thread going preemptive.");
    ReleaseThreadLock();
}

void CooperativeThread::RunCooperatively()
{
    if (!InLayer()) return;
    CheckNoBatonHolderLock("RunCooperatively");
    TraceCaller(4, "going cooperative", "[THREADS]: [ - main - ]  thread going cooperative.");
    AcquireThreadLock();
}

void CooperativeThread::GetCurrentThread(CooperativeThreadInfo** out)
{
    *out = GetCurrentThread();
}

CooperativeThreadInfo* CooperativeThread::GetCurrentThread()
{
    if (tRecord) return tRecord;
    return InLayer() ? nullptr : kNotLayerThread;
}

void CooperativeThread::SetThreadName(CooperativeThreadInfo* record, const char* name)
{
    if (IsThreadRecord(record)) record->SetName(name ? name : "");
}

std::string CooperativeThread::GetThreadName(const CooperativeThreadInfo* record)
{
    return IsThreadRecord(record) ? record->GetName() : std::string();
}

bool CooperativeThread::HoldsBaton()
{
    BatonWaitNode* node = CallerNode();
    if (!node) return false;
    CriticalSectionLock hold(TheLayer().lock);
    return TheLayer().owner == node;
}

bool CooperativeThread::ScheduleDisposal(CooperativeThreadInfo* record)
{
    if (!IsThreadRecord(record)) return true;
    Layer& layer = TheLayer();
    {
        CriticalSectionLock hold(layer.lock);
        RemoveFromList(layer.threads, record);
    }
    // Nobody may wake a record that has been given up: one that never ran
    // ends without its body, so the disposer is not held up by it.
    CancelIfNeverWoken(record);
    {
        CriticalSectionLock hold(layer.disposeLock);
        layer.disposeQueue.push_back(record);
    }
    if (CooperativeThreadInfo* disposer = layer.disposer.load()) Wake(disposer);
    return true;
}

void CooperativeThread::ThreadDisposer(void*)
{
    Layer& layer = TheLayer();
    CooperativeThreadInfo* self = tRecord;
    while (layer.running.load()) {
        while (CooperativeThreadInfo* record = PopDisposal(layer)) {
            WaitUntilFinished(record);
            DisposeCooperativeThread(record);
        }
        // Sleep unless work arrived meanwhile. The wake event is reset before
        // the queue is looked at again, so a disposal scheduled by a thread
        // without the baton in between still wakes this loop.
        self->wakeEvent.Reset();
        bool idle;
        {
            CriticalSectionLock hold(layer.disposeLock);
            idle = layer.disposeQueue.empty();
        }
        if (!idle || !layer.running.load()) continue;
        TraceCaller(4, "going to sleep", "");
        ReleaseThreadLock();
        self->wakeEvent.Wait(plat::kInfinite);
        AcquireThreadLock();
        TraceCaller(4, "woke up", "");
    }
}

void CooperativeThread::DisposeCooperativeThread(CooperativeThreadInfo* record)
{
    if (!IsThreadRecord(record)) return;
    if (TraceOn(2) || TraceOn(5)) {
        record->runTimer.Stop();
        debugLog_Printf(kThreadsModule, TraceOn(2) ? 2 : 5,
                        "[THREADS]: cooperative thread [id=%08llX, name=%s] disposed, total time=%0.4fs", TracePointer(record),
                        record->GetName().c_str(), CooperativeThreadTimer::ToSeconds(record->runTimer.Total()));
    }
    plat::Thread thread;
    {
        // From here on no wake enters the record (see Wake).
        CriticalSectionLock hold(TheLayer().lock);
        TheLayer().records.erase(record);
        thread = std::move(record->thread);
    }
    if (thread.IsValid()) thread.Join();  // the thread has finished; this only reaps it
    delete record;
    --TheLayer().liveRecords;
}

void CooperativeThread::Shutdown()
{
    Layer& layer = TheLayer();
    if (!layer.running.load() || !InLayer() || tRecord) return;
    layer.running.store(false);

    if (CooperativeThreadInfo* disposer = layer.disposer) {
        Wake(disposer);
        WaitUntilFinished(disposer);
        {
            CriticalSectionLock hold(layer.lock);
            RemoveFromList(layer.threads, disposer);
        }
        layer.disposer.store(nullptr);
        DisposeCooperativeThread(disposer);
    }

    for (;;) {
        CooperativeThreadInfo* record = nullptr;
        {
            CriticalSectionLock hold(layer.lock);
            if (!layer.threads.empty()) record = layer.threads.front();
        }
        if (!record) record = PopDisposal(layer);
        if (!record) break;
        CancelIfNeverWoken(record);
        WaitUntilFinished(record);
        {
            CriticalSectionLock hold(layer.lock);
            RemoveFromList(layer.threads, record);
        }
        DisposeCooperativeThread(record);
    }

    ReleaseThreadLock();
    {
        CriticalSectionLock hold(layer.lock);
        layer.owner = nullptr;
        layer.head = layer.tail = nullptr;
    }
    tMarker = 0;
    layer.mainNode.reset();
}

size_t CooperativeThread::WaitingCountForTesting()
{
    Layer& layer = TheLayer();
    CriticalSectionLock hold(layer.lock);
    size_t count = 0;
    for (BatonWaitNode* node = layer.head; node; node = node->next)
        ++count;
    return count;
}

size_t CooperativeThread::LiveRecordCountForTesting()
{
    return TheLayer().liveRecords.load();
}

std::vector<CooperativeThread::ThreadStateForTesting> CooperativeThread::LiveThreadsForTesting()
{
    Layer& layer = TheLayer();
    std::vector<ThreadStateForTesting> threads;
    CriticalSectionLock hold(layer.lock);
    for (const CooperativeThreadInfo* record : layer.records)
        threads.push_back({record, record->GetName(), record->entered.load(), record->finished.load()});
    return threads;
}

size_t CooperativeThread::StartingCountForTesting()
{
    Layer& layer = TheLayer();
    CriticalSectionLock hold(layer.lock);
    size_t count = 0;
    for (const CooperativeThreadInfo* record : layer.threads)
        if (record->woken.load() && !record->entered.load() && !record->cancelled.load() && !record->finished.load())
            ++count;
    return count;
}

bool CooperativeThread::IsWaitingForTesting(const CooperativeThreadInfo* record)
{
    Layer& layer = TheLayer();
    CriticalSectionLock hold(layer.lock);
    for (BatonWaitNode* node = layer.head; node; node = node->next)
        if (node == &record->waitNode) return true;
    return false;
}
