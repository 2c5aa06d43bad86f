// The per-thread message queues: posting, the pump, timers, waiting, calls
// run on a window's thread, and the modal loop.
#include "platform/ui/model.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/win32/plat_error.h"
#include "platform/win32/plat_thread.h"
#include "platform/win32/sys_calls.h"

namespace plat::ui {
namespace detail {

// Makes the thread's descriptor readable, which ends a poll on it. Several wakes add up in the
// counter and one read in Pump clears them all.
void ThreadQueue::Wake()
{
    if (!wakeFd.Ok()) return;
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    (void)!::write(wakeFd.Get(), &one, sizeof one);
}

void ThreadQueue::MarkForPaint(HWND window)
{
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        // A window is listed once however often it is invalidated, so one pass of DeliverPaints
        // meets it once.
        if (std::find(toPaint.begin(), toPaint.end(), window) == toPaint.end()) toPaint.push_back(window);
    }
    Wake();
}

// A pending quit counts as work, so that a loop pumps again instead of going to sleep on it.
// Timers and paints do not count.
bool ThreadQueue::HasPosted()
{
    std::lock_guard lock(mutex);
    return !posted.empty() || quit;
}

namespace {

// Ends a thread's queue when the thread ends: its windows leave the table
// without messages (their procedures may use what the thread has already
// torn down), and what is still posted is dropped.
struct QueueHolder {
    QueuePtr queue;
    ~QueueHolder()
    {
        if (!queue) return;
        Model& model = Model::Get();
        {
            std::lock_guard lock(model.mutex);
            std::vector<WindowPtr> own;
            for (auto& [handle, record] : model.windows)
                if (record->thread == queue->thread) own.push_back(record);
            // The records are gathered first, so that RemoveFromTable runs outside the walk over
            // model.windows.
            for (const WindowPtr& record : own)
                RemoveFromTable(model, record);
            model.queues.erase(queue->thread);
        }
        model.changed.notify_all();
        std::deque<ThreadQueue::Posted> left;
        {
            std::lock_guard lock(queue->mutex);
            // Set under the same lock that takes the messages away: a poster that still holds the
            // queue either got its message into `left` or sees `closed` and fails. No message can
            // be stranded in between.
            queue->closed = true;
            left.swap(queue->posted);
            queue->toPaint.clear();
        }
        // Run with no lock held, as these are callers' functions. For a RunOnWindowThread call
        // this is what releases the waiting thread.
        for (ThreadQueue::Posted& p : left)
            if (p.dropped) p.dropped();
    }
};

thread_local QueueHolder tQueue;

}  // namespace

// Creates the thread's queue at its first use and enters it in model.queues, where other threads
// find it. The thread_local holder takes it out again when the thread ends.
QueuePtr CurrentQueue()
{
    if (!tQueue.queue) {
        auto queue = std::make_shared<ThreadQueue>();
        queue->thread = plat::CurrentThreadId();
        // Non-blocking, so that the read in Pump returns at once when no wake is pending.
        queue->wakeFd.Reset(plat::OrdinaryDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        model.queues[queue->thread] = queue;
        tQueue.queue = queue;
    }
    return tQueue.queue;
}

// Null for a thread that has not used its queue yet or has ended.
QueuePtr QueueOf(ThreadId thread)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    auto it = model.queues.find(thread);
    return it == model.queues.end() ? nullptr : it->second;
}

bool RunOnWindowThread(HWND window, std::function<void()> fn, std::optional<std::chrono::milliseconds> timeout)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) return false;
    // Run directly on the window's own thread: waiting there for its own queue would never end.
    if (record->thread == plat::CurrentThreadId()) {
        fn();
        return true;
    }
    QueuePtr queue = QueueOf(record->thread);
    if (!queue) return false;

    struct Call {
        std::mutex mutex;
        std::condition_variable cv;
        enum { Waiting, Running, Done, Dropped, Cancelled } state = Waiting;
    };
    // Shared with the queued task, because a cancelled task stays in the queue after this function
    // has returned.
    auto call = std::make_shared<Call>();
    ThreadQueue::Posted posted;
    posted.task = [call, fn = std::move(fn)] {
        {
            std::lock_guard lock(call->mutex);
            if (call->state == Call::Cancelled) return;
            call->state = Call::Running;
        }
        // Runs without the call's lock, so that a caller whose time is up can see the Running
        // state and go on waiting.
        fn();
        std::lock_guard lock(call->mutex);
        call->state = Call::Done;
        call->cv.notify_all();
    };
    posted.dropped = [call] {
        std::lock_guard lock(call->mutex);
        if (call->state == Call::Waiting) call->state = Call::Dropped;
        call->cv.notify_all();
    };
    {
        std::lock_guard lock(queue->mutex);
        // The thread ended after QueueOf found its queue; nothing would run the task any more.
        if (queue->closed) return false;
        queue->posted.push_back(std::move(posted));
    }
    queue->Wake();

    std::unique_lock lock(call->mutex);
    auto finished = [&] { return call->state == Call::Done || call->state == Call::Dropped; };
    if (timeout) {
        // The limit covers the start of the call, not its end. With 100 ms, a call not started by
        // then is cancelled and gives false; one that started at 90 ms and takes 50 ms is waited
        // for and gives true.
        if (!call->cv.wait_for(lock, *timeout, finished)) {
            if (call->state == Call::Waiting) {
                call->state = Call::Cancelled;
                return false;
            }
            call->cv.wait(lock, finished);  // it runs now: it still refers to our frame
        }
    } else {
        call->cv.wait(lock, finished);
    }
    return call->state == Call::Done;
}

namespace {

void PlainWait(int fd, std::optional<TimePoint> until)
{
    int timeout = -1;
    if (until) {
        // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the timer is
        // due. A time already past gives 0, and a long wait is cut to a minute, after which the
        // caller's loop simply comes round again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeout) < 0 && errno == EINTR) {
    }
}

void DeliverTimers(const QueuePtr& queue)
{
    const TimePoint now = Now();
    // Works on a copy, since a WM_TIMER handler may set or kill timers and so change the vector.
    std::vector<ThreadQueue::Timer> due;
    for (const ThreadQueue::Timer& t : queue->timers)
        if (t.due <= now) due.push_back(t);
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
    for (const ThreadQueue::Timer& t : due) {
        // A timer killed or restarted by an earlier handler is skipped.
        auto live = std::find_if(queue->timers.begin(), queue->timers.end(), [&](const ThreadQueue::Timer& x) {
            return x.window == t.window && x.id == t.id;
        });
        if (live == queue->timers.end() || live->due != t.due) continue;
        // Set before the message goes out, because the handler may kill the timer and leave `live`
        // dangling, or pump and meet it again. Counting from `now` drops missed ticks: a 100 ms
        // timer due at 1000 and delivered at 1350 fires once and is next due at 1450.
        live->due = now + live->period;
        SendMessage(t.window, WM_TIMER, t.id, 0);
    }
}

void DeliverPaints(const QueuePtr& queue)
{
    std::vector<HWND> marked;
    {
        std::lock_guard lock(queue->mutex);
        // The list is taken in one go, so a window marked while these are painted goes into the
        // new list and waits for the next pass.
        marked.swap(queue->toPaint);
    }
    std::vector<HWND> keep;
    for (HWND window : marked) {
        WindowPtr record = FindWindowRecord(window);
        if (!record) continue;
        {
            std::lock_guard lock(Model::Get().mutex);
            // Something else has already painted it since it was marked.
            if (!record->invalid) continue;
        }
        if (!IsWindowVisible(window)) {
            keep.push_back(window);  // painted once it is shown
            continue;
        }
        (void)UpdateWindow(window);
    }
    // Hidden windows go back without a Wake, which would keep the loop running for nothing. One
    // may have been marked again meanwhile, hence the search.
    if (!keep.empty()) {
        std::lock_guard lock(queue->mutex);
        for (HWND window : keep)
            if (std::find(queue->toPaint.begin(), queue->toPaint.end(), window) == queue->toPaint.end())
                queue->toPaint.push_back(window);
    }
}

}  // namespace

// Paints what is marked without delivering messages or timers.
void PaintPending()
{
    DeliverPaints(CurrentQueue());
}

bool RunModalLoop(HWND window, ModalKind kind, const std::function<bool()>& done)
{
    QueuePtr queue = CurrentQueue();
    for (;;) {
        PumpResult result = Pump();
        if (result.quit) {
            // Pump has cleared the quit, so it is posted again for the loop outside this one;
            // nested modal loops thus end one after the other.
            PostQuitMessage(result.exitCode);
            return false;
        }
        if (done()) return true;
        // The user acts only once the queue is empty, so that an action meets the window after its
        // pending messages have been handled.
        if (queue->HasPosted()) continue;
        std::shared_ptr<User> user = GetUser();
        if (user && user->Act(window, kind)) continue;
        // Checked again after the user's turn and before sleeping, since the loop might otherwise
        // wait with its work already done.
        if (done()) return true;
        if (queue->HasPosted()) continue;
        if (!WaitForWork(NextTimerDue(), done)) return false;
    }
}

}  // namespace detail

using namespace detail;

// Finds the queue under the model's lock and releases that before taking the queue's own, so the
// two are not held together. When it returns false, `dropped` has not been called.
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::function<void()> dropped)
{
    QueuePtr queue;
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        if (!record) {
            plat::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        auto it = model.queues.find(record->thread);
        if (it == model.queues.end()) return false;
        queue = it->second;
    }
    bool first;
    {
        std::lock_guard lock(queue->mutex);
        if (queue->closed) return false;
        first = queue->posted.empty();
        queue->posted.push_back(ThreadQueue::Posted{window, message, wParam, lParam, std::move(dropped), {}});
    }
    // The queue's descriptor is readable from its first message on: Pump
    // wakes it again when it leaves messages behind.
    if (first) queue->Wake();
    return true;
}

bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam, LPARAM lParam)
{
    QueuePtr queue = QueueOf(thread);
    if (!queue) return false;
    {
        std::lock_guard lock(queue->mutex);
        if (queue->closed) return false;
        if (message == WM_QUIT) {
            // A quit is a flag and not a queued message, so Pump can hold it back until the posted
            // messages are delivered. A second quit before that replaces the exit code.
            queue->quit = true;
            queue->quitCode = static_cast<int>(wParam);
        } else {
            queue->posted.push_back(ThreadQueue::Posted{kNoWindow, message, wParam, lParam, {}, {}});
        }
    }
    queue->Wake();
    return true;
}

void PostQuitMessage(int exitCode)
{
    (void)PostThreadMessage(CurrentQueue()->thread, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

void SetThreadMessageHook(std::function<void(UINT, WPARAM, LPARAM)> hook)
{
    CurrentQueue()->threadHook = std::move(hook);
}

// For a host that polls by itself: readable means that Pump has work. A timer coming due does not
// make it readable, so the host also needs NextTimerDue as its deadline.
int MessageQueueFd()
{
    return CurrentQueue()->wakeFd.Get();
}

PumpResult Pump()
{
    QueuePtr queue = CurrentQueue();
    // Cleared before the queue is looked at, so a message posted from here on makes the descriptor
    // readable again. Clearing it afterwards could swallow that wake.
    uint64_t count = 0;
    (void)!::read(queue->wakeFd.Get(), &count, sizeof count);

    // Limits this pass to what was there at its start. With three messages and a handler that
    // posts a fourth, three are delivered, timers and paints get their turn, and the fourth waits
    // for the next Pump.
    size_t budget;
    {
        std::lock_guard lock(queue->mutex);
        budget = queue->posted.size();
    }
    // One message at a time, so that a nested loop (a modal dialog opened by
    // a handler) delivers the following ones in their order.
    while (budget-- > 0) {
        ThreadQueue::Posted p;
        {
            std::lock_guard lock(queue->mutex);
            // A nested loop in a handler may have taken the rest already, so the budget can be
            // larger than what is left.
            if (queue->posted.empty()) break;
            p = std::move(queue->posted.front());
            queue->posted.pop_front();
        }
        if (p.task) {
            p.task();
        } else if (p.window == kNoWindow) {
            if (queue->threadHook) {
                queue->threadHook(p.message, p.wParam, p.lParam);
            } else if (p.dropped) {
                p.dropped();
            }
        } else if (!IsWindow(p.window)) {
            // The window went away after the message was posted. `dropped` then runs in place of a
            // delivery, so that whatever the message carries can be released.
            if (p.dropped) p.dropped();
        } else {
            SendMessage(p.window, p.message, p.wParam, p.lParam);
        }
    }
    DeliverTimers(queue);
    DeliverPaints(queue);

    std::unique_lock lock(queue->mutex);
    // Reported only once the queue is empty, and only once, as the flag is cleared here.
    if (queue->quit && queue->posted.empty()) {
        queue->quit = false;
        return PumpResult{true, queue->quitCode};
    }
    const bool left = !queue->posted.empty() || queue->quit;
    lock.unlock();
    if (left) queue->Wake();
    return PumpResult{};
}

// Empty when the thread has no timers, which lets PlainWait sleep without a limit.
std::optional<TimePoint> NextTimerDue()
{
    QueuePtr queue = CurrentQueue();
    std::optional<TimePoint> next;
    for (const ThreadQueue::Timer& t : queue->timers)
        if (!next || t.due < *next) next = t.due;
    return next;
}

void SetThreadWaiter(ThreadWaiter waiter)
{
    CurrentQueue()->waiter = std::move(waiter);
}

bool WaitForWork(std::optional<TimePoint> until, const std::function<bool()>& done)
{
    QueuePtr queue = CurrentQueue();
    // A waiter set for the thread replaces the plain poll and is handed `done` too. If it returns
    // false, the loop that waits ends: RunModalLoop gives false, RunMessageLoop gives 0.
    if (queue->waiter) return queue->waiter(until, done);
    PlainWait(queue->wakeFd.Get(), until);
    return true;
}

int RunMessageLoop()
{
    QueuePtr queue = CurrentQueue();
    for (;;) {
        PumpResult result = Pump();
        if (result.quit) return result.exitCode;
        if (queue->HasPosted()) continue;
        if (!WaitForWork(NextTimerDue())) return 0;
    }
}

// The clock is copied under the lock but called outside it, so a test's clock may itself use the
// model.
TimePoint Now()
{
    std::function<TimePoint()> clock;
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        clock = model.clock;
    }
    return clock ? clock() : Clock::now();
}

void SetClockForTesting(std::function<TimePoint()> clock)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    model.clock = std::move(clock);
}

uintptr_t SetTimer(HWND window, uintptr_t id, UINT milliseconds)
{
    if (!OwnedWindow(window)) return 0;
    QueuePtr queue = CurrentQueue();
    // Periods below 10 ms are raised to 10, so a request for 0 cannot keep a timer due all the
    // time.
    const auto period = std::chrono::milliseconds(std::clamp<UINT>(milliseconds, 10, 0x7FFFFFFF));
    const TimePoint due = Now() + period;
    auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                           [&](const ThreadQueue::Timer& t) { return t.window == window && t.id == id; });
    // The same window and id restart the existing timer. Its changed `due` also makes
    // DeliverTimers skip a tick it had already collected.
    if (it != queue->timers.end()) {
        it->period = period;
        it->due = due;
    } else {
        queue->timers.push_back(ThreadQueue::Timer{window, id, period, due});
    }
    queue->Wake();  // a loop waiting with an older deadline looks again
    return id;
}

bool KillTimer(HWND window, uintptr_t id)
{
    if (!OwnedWindow(window)) return false;
    QueuePtr queue = CurrentQueue();
    // Takes effect even for a tick already collected, since DeliverTimers looks each timer up
    // again before sending. False when there was no such timer.
    return std::erase_if(queue->timers, [&](const ThreadQueue::Timer& t) { return t.window == window && t.id == id; }) > 0;
}

}  // namespace plat::ui
