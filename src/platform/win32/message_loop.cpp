/*
 * Runs one thread's queue of closures and, between batches, sleeps in a single poll over an
 * eventfd, an optional signalfd and the watched descriptors, with the nearest timer or deadline as
 * its timeout. Run, RunUntil and RunPending all build on two steps: RunPosted empties the queue
 * and the idle list, then WaitAndDispatch polls and calls signal, descriptor and timer handlers.
 * Posting threads touch the queue and the ended flag under the mutex; watches, timers and hooks
 * have no lock. A thread-local holder ends the loop at thread exit.
 */
#include "platform/win32/message_loop.h"

#include "platform/win32/plat_thread.h"
#include "platform/win32/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace plat {

using Clock = std::chrono::steady_clock;

namespace {

sigset_t QuitSignalSet()
{
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    return quit;
}

}  // namespace

bool BlockQuitSignals()
{
    const sigset_t quit = QuitSignalSet();
    return ::pthread_sigmask(SIG_BLOCK, &quit, nullptr) == 0;
}

bool IgnoreTerminalHangUp()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGHUP, &ignore, nullptr) == 0 && ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

struct MessageLoop::Impl {
    // A queued message: a closure, or a quit message when task is empty.
    struct Item {
        Task task;
        int quitCode = 0;
    };
    struct Watch {
        int fd;
        short events;
        std::shared_ptr<std::function<void(short)>> handler;
    };
    struct Timer {
        Clock::time_point due;
        std::chrono::milliseconds interval;
        std::shared_ptr<std::function<void()>> onTick;
    };

    // Shared with posting threads.
    std::mutex mutex;
    std::deque<Item> queue;
    bool ended = false;
    UniqueFd wake;

    // The loop thread's own.
    bool wakeSignalled = true;  // the event descriptor may hold a count to read
    std::map<WatchId, Watch> watches;
    std::map<TimerId, Timer> timers;
    std::vector<Task> idleTasks;
    // Watches and timers draw from one counter and numbers are not reused, so a stale id finds
    // nothing instead of somebody else's entry.
    uint64_t nextId = 1;
    UniqueFd signals;
    std::function<void(int)> onSignal;
    std::function<void()> beforeWait;
    std::function<void()> afterWait;

    // Takes the next message, if any.
    std::optional<Item> Take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (queue.empty()) return std::nullopt;
        Item item = std::move(queue.front());
        queue.pop_front();
        return item;
    }

    void DrainWake()
    {
        // Skips a system call when poll reported nothing on the eventfd; a needless read fails at
        // once, as the descriptor is non-blocking.
        if (!wakeSignalled) return;
        wakeSignalled = false;
        uint64_t count = 0;
        while (::read(wake.Get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

    // Runs queued closures until the queue is empty or a quit message is
    // taken (whose code is answered), then the idle tasks, and again while
    // they post more.
    std::optional<int> RunPosted()
    {
        // Reading the counter before looking at the queue matters: a post that lands after the
        // read leaves a count behind, so the next poll returns at once. Draining after the queue
        // was found empty could swallow the wake-up of a closure just queued.
        DrainWake();
        for (;;) {
            while (std::optional<Item> item = Take()) {
                if (!item->task) return item->quitCode;
                item->task();
            }
            if (idleTasks.empty()) return std::nullopt;
            // The list is moved out first because a task may call RunWhenIdle; such additions wait
            // for the next pass, after the queue has been emptied again.
            std::vector<Task> idle;
            idle.swap(idleTasks);
            for (Task& task : idle)
                task();
        }
    }

    void RunDueTimers()
    {
        const auto now = Clock::now();
        std::vector<std::pair<TimerId, std::shared_ptr<std::function<void()>>>> due;
        for (auto& [id, timer] : timers) {
            if (timer.due > now) continue;
            // Counts from now, not from the missed due time: a 100 ms timer due at 1000 but seen
            // at 1250 is next due at 1350, with one tick for the whole gap.
            timer.due = now + timer.interval;
            due.emplace_back(id, timer.onTick);
        }
        // Ticks may set or kill timers, so they run from a copied list rather than inside the map
        // walk; the count check skips a timer that an earlier tick killed.
        for (auto& [id, onTick] : due)
            if (timers.count(id)) (*onTick)();
    }

    // Waits for anything to do, at most until `until` (none: for ever), and
    // runs ready descriptors and due timers. Posted closures are left to
    // RunPosted.
    void WaitAndDispatch(std::optional<Clock::time_point> until)
    {
        std::vector<pollfd> fds;
        std::vector<WatchId> ids;
        fds.push_back({wake.Get(), POLLIN, 0});
        if (signals.Ok()) fds.push_back({signals.Get(), POLLIN, 0});
        // Slot 0 is the eventfd and slot 1 the signalfd when there is one, so ids is offset by
        // firstWatch: with signals on, fds[3] belongs to ids[1].
        const size_t firstWatch = fds.size();
        for (const auto& [id, watch] : watches) {
            fds.push_back({watch.fd, watch.events, 0});
            ids.push_back(id);
        }
        for (const auto& [id, timer] : timers)
            if (!until || timer.due < *until) until = timer.due;

        int timeout = -1;
        if (until) {
            // Rounding up keeps poll from returning just short of the due time and spinning: 2.3
            // ms left becomes 3, and 0.4 ms becomes 1, not a non-blocking 0. The cap keeps the
            // value within int; a wait cut short by it is simply repeated by the caller's loop.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        const bool blocking = timeout != 0;
        if (blocking && beforeWait) beforeWait();
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (blocking && afterWait) afterWait();

        if (ready > 0) {
            if (fds[0].revents != 0) wakeSignalled = true;
            if (signals.Ok() && fds[1].revents != 0) ReadSignals();
            for (size_t i = firstWatch; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                auto it = watches.find(ids[i - firstWatch]);
                if (it == watches.end()) continue;  // unwatched by an earlier handler
                auto handler = it->second.handler;  // survives an unwatch inside the call
                (*handler)(fds[i].revents);
            }
        }
        RunDueTimers();
    }

    void ReadSignals()
    {
        signalfd_siginfo info{};
        while (::read(signals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (onSignal) onSignal(static_cast<int>(info.ssi_signo));
        }
    }
};

// The thread's own reference; its end at thread exit ends the loop.
struct LoopHolder {
    std::shared_ptr<MessageLoop> loop;
    ~LoopHolder()
    {
        if (loop) loop->EndThread();
    }
};

namespace {
thread_local LoopHolder tLoop;
}

MessageLoop::MessageLoop() : mImpl(std::make_unique<Impl>()), mThreadId(CurrentThreadId()) {}

MessageLoop::~MessageLoop() = default;

std::shared_ptr<MessageLoop> MessageLoop::ForCurrentThread()
{
    if (tLoop.loop) return tLoop.loop;
    // The constructor is private, so make_shared cannot be used. tLoop is set only once the
    // eventfd exists, so a failed call leaves nothing behind and the next one tries again.
    std::shared_ptr<MessageLoop> loop(new MessageLoop);
    loop->mImpl->wake.Reset(OrdinaryDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    if (!loop->mImpl->wake.Ok()) return nullptr;
    tLoop.loop = loop;
    return loop;
}

MessageLoop* MessageLoop::Current()
{
    return tLoop.loop.get();
}

void MessageLoop::EndThread()
{
    std::deque<Impl::Item> dropped;
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        mImpl->ended = true;
        // Destroying a closure can run destructors that call Post, which locks this same mutex, so
        // the queue is only moved out here.
        dropped.swap(mImpl->queue);
    }
    // What the closures captured is freed here, outside the lock.
    dropped.clear();
    // The eventfd stays open: a poster that queued before ended was set may not have written to it
    // yet.
    mImpl->watches.clear();
    mImpl->timers.clear();
    mImpl->idleTasks.clear();
    mImpl->onSignal = nullptr;
    mImpl->beforeWait = nullptr;
    mImpl->afterWait = nullptr;
}

bool MessageLoop::Post(Task task)
{
    if (!task) return false;
    Impl::Item item{std::move(task), 0};
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        if (mImpl->ended) return false;
        wasEmpty = mImpl->queue.empty();
        mImpl->queue.push_back(std::move(item));
    }
    // The loop's own thread is not waiting: it looks at the queue before it
    // waits. Another thread wakes it when the queue was empty.
    if (!wasEmpty || CurrentThreadId() == mThreadId) return true;
    const uint64_t one = 1;
    for (;;) {
        if (::write(mImpl->wake.Get(), &one, sizeof one) == sizeof one) return true;
        if (errno == EINTR) continue;
        // EAGAIN: the counter is full, so the loop is awake anyway.
        return errno == EAGAIN;
    }
}

bool MessageLoop::PostQuit(int exitCode)
{
    Impl::Item item{Task(), exitCode};
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        if (mImpl->ended) return false;
        mImpl->queue.push_back(std::move(item));
    }
    const uint64_t one = 1;
    while (::write(mImpl->wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    return true;
}

int MessageLoop::Run()
{
    for (;;) {
        if (std::optional<int> quit = mImpl->RunPosted()) return *quit;
        mImpl->WaitAndDispatch(std::nullopt);
    }
}

bool MessageLoop::RunUntil(const std::function<bool()>& done, uint32_t timeoutMs)
{
    std::optional<Clock::time_point> deadline;
    if (timeoutMs != kForever) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A quit outranks done(). It goes to the back of the queue, so the outer loop runs
        // closures already waiting before it sees the quit.
        if (std::optional<int> quit = mImpl->RunPosted()) {
            (void)PostQuit(*quit);
            return false;
        }
        if (done()) return true;
        // Checked after done(), so a timeout of 0 still runs what is posted and tests done() once,
        // without polling.
        if (deadline && Clock::now() >= *deadline) return false;
        mImpl->WaitAndDispatch(deadline);
    }
}

void MessageLoop::RunPending()
{
    if (std::optional<int> quit = mImpl->RunPosted()) {
        (void)PostQuit(*quit);
        return;
    }
    // A deadline of now makes the poll timeout 0, so the wait hooks are not called. The second
    // RunPosted picks up what the handlers just posted.
    mImpl->WaitAndDispatch(Clock::now());
    if (std::optional<int> quit = mImpl->RunPosted()) (void)PostQuit(*quit);
}

void MessageLoop::RunWhenIdle(Task task)
{
    if (task) mImpl->idleTasks.push_back(std::move(task));
}

MessageLoop::WatchId MessageLoop::WatchFd(int fd, short events, std::function<void(short)> handler)
{
    const WatchId id = mImpl->nextId++;
    mImpl->watches[id] = {fd, events, std::make_shared<std::function<void(short)>>(std::move(handler))};
    return id;
}

void MessageLoop::ChangeFdEvents(WatchId id, short events)
{
    if (auto it = mImpl->watches.find(id); it != mImpl->watches.end()) it->second.events = events;
}

void MessageLoop::UnwatchFd(WatchId id)
{
    mImpl->watches.erase(id);
}

MessageLoop::TimerId MessageLoop::SetTimer(uint32_t intervalMs, std::function<void()> onTick)
{
    const TimerId id = mImpl->nextId++;
    // A zero interval would leave the timer always due, and the loop would never block.
    const std::chrono::milliseconds interval(intervalMs == 0 ? 1 : intervalMs);
    mImpl->timers[id] = {Clock::now() + interval, interval, std::make_shared<std::function<void()>>(std::move(onTick))};
    return id;
}

void MessageLoop::KillTimer(TimerId id)
{
    mImpl->timers.erase(id);
}

bool MessageLoop::HandleQuitSignals(std::function<void(int)> onSignal)
{
    if (mImpl->signals.Ok()) {
        mImpl->onSignal = std::move(onSignal);
        return true;
    }
    // A signal must be blocked before a signalfd can deliver it; otherwise its normal disposition
    // acts first.
    if (!BlockQuitSignals()) return false;
    const sigset_t quit = QuitSignalSet();
    UniqueFd fd(OrdinaryDescriptor(::signalfd(-1, &quit, SFD_CLOEXEC | SFD_NONBLOCK)));
    if (!fd.Ok()) return false;
    mImpl->signals = std::move(fd);
    mImpl->onSignal = std::move(onSignal);
    return true;
}

void MessageLoop::SetWaitHooks(std::function<void()> beforeWait, std::function<void()> afterWait)
{
    mImpl->beforeWait = std::move(beforeWait);
    mImpl->afterWait = std::move(afterWait);
}

}  // namespace plat
