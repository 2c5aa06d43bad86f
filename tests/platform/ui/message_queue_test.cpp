/*
 * Exercises the per-thread message queue: posting, quitting, thread messages, timers and the
 * waiter used by modal loops. A typical test registers a recording class, creates a bare popup of
 * it, empties the queue with Drain, posts or advances the clock, and then compares the class's log
 * with what Pump should have delivered. Delivery happens on the thread that owns the window, so
 * other threads here merely post while the test's own thread pumps. Hooks, waiters and clocks are
 * set for a while and reach into a test's locals, so they are taken off again before those locals
 * go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <poll.h>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/user.h"
#include "platform/ui/window.h"
#include "platform/win32/plat_thread.h"
#include "ui_test_support.h"

namespace {

using namespace ui_test;
using namespace std::chrono_literals;

// The timeout of 0 makes poll answer at once, so this tells whether the queue has something now
// and never waits for it. A poll error (-1) counts as not readable.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

TEST(UiQueue, PostedMessagesArriveInOrderAndUndeliveredOnesAreDropped)
{
    // The class is declared before the window, so the window is destroyed first; the class's
    // destructor fails the test if one of its windows is still there.
    RecordingClass cls(u"Test:Posted");
    ScopedWindow w(CreateWindowEx(0, cls.Name(), u"", WS_POPUP, 0, 0, 1, 1, {}, 0));
    HWND gone = CreateWindowEx(0, cls.Name(), u"", WS_POPUP, 0, 0, 1, 1, {}, 0);
    // Whatever the two creations queued is delivered here, so the descriptor and the log below
    // reflect the test's own posts alone.
    Drain();
    cls.Clear();

    // Counts runs of the callback passed with a post. The callback belongs to a message that is
    // not delivered: message 1 is delivered and leaves the count alone, message 2 loses its window
    // and adds one.
    int dropped = 0;
    ASSERT_TRUE(PostMessage(w, WM_APP, 1, 0, [&] { ++dropped; }));
    ASSERT_TRUE(PostMessage(gone, WM_APP, 2, 0, [&] { ++dropped; }));
    ASSERT_TRUE(PostMessage(w, WM_APP, 3));
    EXPECT_TRUE(Readable(MessageQueueFd()));
    // The order matters: message 2 is already queued when its window goes, while message 4 is
    // posted to a handle that is no longer valid and is refused outright.
    ASSERT_TRUE(DestroyWindow(gone));
    EXPECT_FALSE(PostMessage(gone, WM_APP, 4, 0, [&] { ++dropped; })) << "no window: the caller keeps what it passed";
    EXPECT_EQ(cls.Log({WM_APP}).size(), 0u) << "nothing is delivered before the loop pumps";

    EXPECT_FALSE(Pump().quit);
    EXPECT_EQ(cls.Log({WM_APP}), (std::vector<Received>{{w, WM_APP, 1, 0}, {w, WM_APP, 3, 0}}));
    EXPECT_EQ(dropped, 1) << "only the message to the destroyed window was dropped";
    EXPECT_FALSE(Readable(MessageQueueFd()));
}

TEST(UiQueue, QuitComesAfterWhatWasPostedBeforeIt)
{
    RecordingClass cls(u"Test:Quit");
    ScopedWindow w(CreateWindowEx(0, cls.Name(), u"", WS_POPUP, 0, 0, 1, 1, {}, 0));
    Drain();
    ASSERT_TRUE(PostMessage(w, WM_APP, 1));
    // The quit is posted after message 1, and a single Pump reports both: the message is in the
    // log and the result carries exit code 7.
    PostQuitMessage(7);
    PumpResult result = Pump();
    EXPECT_TRUE(result.quit);
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(cls.Log({WM_APP}).size(), 1u);
    EXPECT_FALSE(Pump().quit) << "one quit per PostQuitMessage";

    // Another thread ends this thread's loop; its posts still come first.
    const plat::ui::ThreadId self = plat::CurrentThreadId();
    std::thread other([&] {
        EXPECT_TRUE(PostMessage(w, WM_APP, 2));
        EXPECT_TRUE(PostThreadMessage(self, WM_QUIT, 3));
    });
    // The loop returns the wParam of the WM_QUIT, here 3. It blocks until the other thread has
    // posted, so no further synchronisation is needed before the log is read.
    EXPECT_EQ(RunMessageLoop(), 3);
    other.join();
    EXPECT_EQ(cls.Log({WM_APP}).size(), 2u);
}

TEST(UiQueue, ThreadMessagesGoToTheHookAndAThreadThatEndsDropsItsQueue)
{
    std::vector<UINT> heard;
    // The hook keeps a reference to `heard`, so it is cleared again once the pump has run.
    SetThreadMessageHook([&](UINT m, WPARAM, LPARAM) { heard.push_back(m); });
    ASSERT_TRUE(PostThreadMessage(plat::CurrentThreadId(), WM_APP + 9));
    (void)Pump();
    SetThreadMessageHook({});
    EXPECT_EQ(heard, (std::vector<UINT>{WM_APP + 9}));

    std::atomic<int> dropped{0};
    HWND orphan{};
    plat::ui::ThreadId worker = 0;
    // The worker creates the window and posts to it but never pumps, so the message is still
    // queued when the thread ends. The locals it writes are read after join.
    std::thread t([&] {
        orphan = CreateWindowEx(0, u"Static", u"", WS_POPUP, 0, 0, 1, 1, {}, 0);
        worker = plat::CurrentThreadId();
        EXPECT_TRUE(PostMessage(orphan, WM_APP, 0, 0, [&] { ++dropped; }));
    });
    t.join();
    EXPECT_EQ(dropped, 1) << "what a thread left in its queue is dropped when it ends";
    EXPECT_FALSE(IsWindow(orphan)) << "its windows end with it";
    EXPECT_FALSE(PostThreadMessage(worker, WM_APP));
}

TEST(UiQueue, TimersFireThroughThePumpWhenDue)
{
    // The clock comes first, so the timers are set against it, and it is put back after the window
    // and its timers have gone.
    ManualClock clock;
    RecordingClass cls(u"Test:Timers");
    ScopedWindow w(CreateWindowEx(0, cls.Name(), u"", WS_POPUP, 0, 0, 1, 1, {}, 0));
    Drain();
    EXPECT_FALSE(NextTimerDue());

    const TimePoint start = Now();
    EXPECT_EQ(SetTimer(w, 1, 250), 1u);
    EXPECT_EQ(SetTimer(w, 2, 100), 2u);
    EXPECT_EQ(SetTimer(w, 3, 1), 3u);  // at least 10 ms
    // Timer 3 asked for 1 ms and got the minimum of 10, which makes it the earliest of the three
    // deadlines (10, 100 and 250 ms).
    EXPECT_EQ(NextTimerDue(), start + 10ms);
    (void)Pump();
    EXPECT_TRUE(cls.Log({WM_TIMER}).empty());

    // At 100 ms timer 3 is overdue and timer 2 is just due. Killing timer 3 before the pump means
    // its missed deadline gives no message, and timer 1 has 150 ms left.
    clock.Advance(100ms);
    ASSERT_TRUE(KillTimer(w, 3));
    EXPECT_FALSE(KillTimer(w, 3));
    (void)Pump();
    EXPECT_EQ(cls.Log({WM_TIMER}), (std::vector<Received>{{w, WM_TIMER, 2, 0}}));

    // Late by several periods: each timer fires once, earliest due first.
    cls.Clear();
    // The clock now stands at start + 1100 ms. Timer 2 has been due since 200 ms and timer 1 since
    // 250 ms, hence the order 2, 1.
    clock.Advance(1000ms);
    (void)Pump();
    EXPECT_EQ(cls.Log({WM_TIMER}), (std::vector<Received>{{w, WM_TIMER, 2, 0}, {w, WM_TIMER, 1, 0}}));
    EXPECT_EQ(NextTimerDue(), Now() + 100ms) << "the next period counts from the firing";

    // Restarting a timer moves its deadline; destroying the window ends its timers.
    EXPECT_EQ(SetTimer(w, 2, 500), 2u);
    // Timer 2 now waits 500 ms, so timer 1, which fired at this same moment and has a period of
    // 250 ms, is next.
    EXPECT_EQ(NextTimerDue(), Now() + 250ms);
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_FALSE(NextTimerDue());
}

TEST(UiQueue, ManyThreadsPostingKeepEachThreadsOrder)
{
    RecordingClass cls(u"Test:ManyPosters");
    ScopedWindow w(CreateWindowEx(0, cls.Name(), u"", WS_POPUP, 0, 0, 1, 1, {}, 0));
    Drain();
    cls.Clear();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. It travels
        // as wParam and the running number as lParam.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(PostMessage(w, WM_APP, static_cast<WPARAM>(t), i));
        });
    }
    size_t received = 0;
    while (received < kThreads * kEach) {
        // The deadline makes the wait return after 100 ms at the latest, so the count is looked at
        // again even if nothing wakes the thread.
        WaitForWork(Now() + 100ms);
        (void)Pump();
        received = cls.Log({WM_APP}).size();
    }
    for (auto& p : posters)
        p.join();
    // A thread seen for the first time starts at 0, its first number. Messages of different
    // threads may mix freely; a gap or a swap within one thread shows as a mismatch.
    std::map<WPARAM, LPARAM> next;
    for (const Received& r : cls.Log({WM_APP})) {
        EXPECT_EQ(r.lParam, next[r.wParam]) << "thread " << r.wParam;
        next[r.wParam] = r.lParam + 1;
    }
}

TEST(UiQueue, ModalLoopsWaitThroughTheThreadsWaiterAndEndOnQuit)
{
    ScopedUser patient(std::make_shared<PatientUser>());
    constexpr DialogItemTemplate kItems[] = {{u"Button", u"OK", IDOK, 5, 5, 40, 14, BS_DEFPUSHBUTTON}};
    DialogTemplate dialog;
    dialog.caption = u"Waiting";
    dialog.cx = 100;
    dialog.cy = 40;
    dialog.items = kItems;

    // The waiter stands in for a loop that serves other sources: here it
    // ends the dialog with a WM_QUIT on its third wait.
    int waits = 0;
    // The modal loop calls this whenever it has to wait, and `done` tells whether the dialog has
    // ended. Returning true lets the modal loop go on, so here it is the posted quit that ends it.
    SetThreadWaiter([&](std::optional<TimePoint>, const std::function<bool()>& done) {
        EXPECT_FALSE(done()) << "the dialog is still up";
        if (++waits == 3) PostQuitMessage(5);
        return true;
    });
    INT_PTR result = DialogBoxIndirectParam(dialog, {}, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 0; });
    SetThreadWaiter({});
    EXPECT_EQ(result, 0) << "a dialog ended by WM_QUIT gives 0";
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(FindWindow(u"#32770", u"Waiting"), kNoWindow) << "the dialog is gone";
    PumpResult again = Pump();
    EXPECT_TRUE(again.quit) << "the quit is posted again for the outer loop";
    EXPECT_EQ(again.exitCode, 5);

    // A waiter whose own loop is quitting ends the modal loop at once.
    waits = 0;
    // Answers true on the first wait and false on the second, which is why two waits are counted
    // and no WM_QUIT is left behind.
    SetThreadWaiter([&](std::optional<TimePoint>, const std::function<bool()>&) { return ++waits < 2; });
    result = DialogBoxIndirectParam(dialog, {}, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 0; });
    SetThreadWaiter({});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(waits, 2);
    EXPECT_FALSE(Pump().quit) << "that quit belongs to the other loop";
}

}  // namespace
