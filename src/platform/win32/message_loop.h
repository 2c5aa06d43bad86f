// A thread's message loop: the stand-in for a Win32 thread's message queue
// and its GetMessage / DispatchMessage loop.
//
// Posted messages are closures, queued in order and run on the loop's thread;
// an event descriptor wakes the loop when the first one arrives. The loop
// also watches descriptors (the local server's sockets), runs timers and,
// when asked, turns SIGINT and SIGTERM into a call on the loop (read through
// a signal descriptor, so nothing runs in a signal handler).
//
//     auto loop = plat::MessageLoop::ForCurrentThread();
//     std::thread worker([loop] { (void)loop->Post([] { UpdateStatus(); }); });
//     (void)loop->HandleQuitSignals([&](int) { (void)loop->PostQuit(0); });
//     int code = loop->Run();   // until a quit message
//
// Threads: Post, PostQuit and the reference-counted handle may be used from
// any thread. Everything else (Run and the other waits, descriptor watches,
// timers, signals, hooks) belongs to the loop's own thread: other threads
// ask for such changes by posting a closure. A loop whose thread has ended
// refuses posts; a closure that never runs is destroyed, which frees what it
// captured (a request buffer, for instance).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts
// from then on, so that they reach the program only through a loop's
// HandleQuitSignals. A program's main calls it before any thread starts.
[[nodiscard]] bool BlockQuitSignals();

// Lets the program outlive the terminal it was started in, as if started
// with setsid or nohup: SIGHUP (the terminal closed) and SIGPIPE (a reader of
// its output gone) are ignored, so a write to a terminal that hung up, or
// to a pipe nobody reads, fails (EIO, EPIPE) and the program goes on. The
// dispositions pass to programs it execs, unless the start resets them.
[[nodiscard]] bool IgnoreTerminalHangUp();

class MessageLoop {
public:
    using Task = std::function<void()>;
    using WatchId = uint64_t;
    using TimerId = uint64_t;
    static constexpr uint32_t kForever = 0xFFFFFFFFu;

    // The calling thread's loop, made on its first use; null only when the
    // system refuses the event descriptor. The thread keeps its loop until it
    // exits; other holders may keep the object, whose posts then fail.
    static std::shared_ptr<MessageLoop> ForCurrentThread();
    // The calling thread's loop when it has made one; null otherwise.
    static MessageLoop* Current();

    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // ---- from any thread

    // Queues the closure behind everything posted before it. False when the
    // loop's thread has ended or the loop cannot be woken; the closure is
    // then destroyed without running.
    [[nodiscard]] bool Post(Task task);
    // Queues a quit message (WM_QUIT) with the code that Run returns.
    [[nodiscard]] bool PostQuit(int exitCode);
    // The identity (plat::CurrentThreadId) of the loop's thread.
    uint64_t ThreadId() const { return mThreadId; }

    // ---- on the loop's thread only

    // Runs posted closures, descriptor handlers and timers until a quit
    // message is taken; returns its code.
    int Run();
    // A modal loop: runs until done() is true (checked before every wait)
    // and answers true, or until a quit message, which it posts again for
    // the loop outside and answers false, or until timeoutMs passed (false).
    bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs = kForever);
    // Runs what is ready now (posted closures, ready descriptors, due
    // timers) without waiting. A quit message taken here is posted again.
    void RunPending();

    // Runs the task once, after the closures posted so far and before the
    // loop next waits (work that is best done once a burst is over, such as
    // writing out what the burst produced).
    void RunWhenIdle(Task task);

    // Calls handler(revents) on the loop whenever poll() reports one of
    // `events` (POLLIN, POLLOUT) or an error or hang-up on fd. The loop does
    // not own fd; unwatch it before closing it. A handler may watch, change
    // and unwatch descriptors, its own included.
    WatchId WatchFd(int fd, short events, std::function<void(short revents)> handler);
    void ChangeFdEvents(WatchId id, short events);
    void UnwatchFd(WatchId id);

    // Calls onTick every intervalMs (at least 1) until KillTimer. A tick that
    // comes late is not repeated to catch up.
    TimerId SetTimer(uint32_t intervalMs, std::function<void()> onTick);
    void KillTimer(TimerId id);

    // Takes SIGINT and SIGTERM through a signal descriptor: each arrival
    // calls onSignal(signal number) on the loop. Blocks both in the calling
    // thread; every other thread of the process must block them as well
    // (pthread_sigmask in main before any thread starts), or the default
    // action may end the process first. False when the descriptor cannot be
    // made. An empty function stops the calls (the signals stay blocked and
    // are read and dropped).
    [[nodiscard]] bool HandleQuitSignals(std::function<void(int signal)> onSignal);

    // Called around every wait that may block (a program releases and
    // takes back a lock held by its main thread here); empty functions
    // remove them.
    void SetWaitHooks(std::function<void()> beforeWait, std::function<void()> afterWait);

private:
    struct Impl;
    MessageLoop();
    void EndThread();
    friend struct LoopHolder;

    std::unique_ptr<Impl> mImpl;
    uint64_t mThreadId = 0;
};

}  // namespace plat
