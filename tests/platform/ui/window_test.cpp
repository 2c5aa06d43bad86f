/*
 * Pins down the behaviour of windows as the model keeps them: creation and destruction, classes,
 * subclassing, geometry, tree order, showing, scrolling and the limits on other threads. Message
 * order is checked through a RecordingClass, whose log is cleared after the setup so that a
 * comparison covers a single action. Geometry tests mostly use the built-in "Static" class and
 * compare exact pixels. Top-level windows are mostly held by ScopedWindow and take their children
 * with them, which also lets a recording class unregister at the end of the test.
 */
#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/ui/menu.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/plat_thread.h"
#include "ui_test_support.h"

namespace {

using namespace ui_test;

// Visible from the start, with the 3-px frame and the 23-px caption that the expected client sizes
// allow for.
constexpr UINT kTopStyle = WS_POPUP | WS_CAPTION | WS_VISIBLE;

TEST(UiWindow, CreationAndDestructionSendTheirMessagesInOrder)
{
    RecordingClass cls(u"Test:Lifecycle");
    HWND top = CreateWindowEx(0, cls.Name(), u"top", kTopStyle, 10, 20, 300, 200, {}, 0);
    ASSERT_NE(top, kNoWindow);
    // WM_CREATE, then WM_SIZE with the client size: less the 3-px frame and the 23-px caption.
    std::vector<Received> first = cls.Log();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].message, WM_CREATE);
    // 300 - 2 * 3 = 294 wide and 200 - 2 * 3 - 23 = 171 high.
    EXPECT_EQ(first[1], (Received{top, WM_SIZE, SIZE_RESTORED, MAKELPARAM(294, 171)}));

    HWND child = CreateWindowEx(0, cls.Name(), u"", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, top, 7);
    HWND grandchild = CreateWindowEx(0, cls.Name(), u"", WS_CHILD, 0, 0, 5, 5, child, 8);
    // The parent given is the child, but a popup is owned by a top-level window, so the model goes
    // up to `top`. That is also why destroying `top` takes this window along.
    HWND owned = CreateWindowEx(0, cls.Name(), u"owned", WS_POPUP, 0, 0, 5, 5, child, 0);
    EXPECT_EQ(GetParent(owned), top) << "the owner of a top-level window is the root of the window given";
    // Drops the messages of the four creations; what follows is the destruction alone.
    cls.Clear();

    ASSERT_TRUE(DestroyWindow(top));
    // Owned windows first; WM_DESTROY parents first; WM_NCDESTROY children first.
    EXPECT_EQ(cls.Log({WM_DESTROY, WM_NCDESTROY}), (std::vector<Received>{
                                                       {owned, WM_DESTROY, 0, 0},
                                                       {owned, WM_NCDESTROY, 0, 0},
                                                       {top, WM_DESTROY, 0, 0},
                                                       {child, WM_DESTROY, 0, 0},
                                                       {grandchild, WM_DESTROY, 0, 0},
                                                       {grandchild, WM_NCDESTROY, 0, 0},
                                                       {child, WM_NCDESTROY, 0, 0},
                                                       {top, WM_NCDESTROY, 0, 0},
                                                   }));
    // One call on `top` ended the whole family, children and owned window alike, and a second call
    // finds nothing to destroy.
    for (HWND w : {top, child, grandchild, owned})
        EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(DestroyWindow(top));
}

TEST(UiWindow, CreationFailuresAreReported)
{
    // Answering -1 to WM_CREATE refuses the window; other messages go on to DefWindowProc.
    RecordingClass cls(u"Test:Refuses", [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_CREATE) return -1;
        return std::nullopt;
    });
    RecordingClass plain(u"Test:Plain");
    HWND top = CreateWindowEx(0, plain.Name(), u"", WS_POPUP, 0, 0, 10, 10, {}, 0);
    // Declared after both classes, so the window is gone before they are unregistered.
    ScopedWindow guard(top);

    struct Case {
        const char* what;
        std::u16string_view cls;
        UINT style;
        HWND parent;
        uint32_t error;
    } cases[] = {
        {"unknown class", u"Test:NoSuchClass", WS_POPUP, {}, ERROR_CANNOT_FIND_WND_CLASS},
        {"child without a parent", plain.Name(), WS_CHILD, {}, ERROR_TLW_WITH_WSCHILD},
        {"parent that does not exist", plain.Name(), WS_CHILD, HWND{0xDEAD}, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        // Reset before each case, so that an error left by the case before cannot pass for the
        // expected one.
        plat::SetLastError(0);
        EXPECT_EQ(CreateWindowEx(0, c.cls, u"", c.style, 0, 0, 1, 1, c.parent, 0), kNoWindow) << c.what;
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
    }

    // The window exists while WM_CREATE is handled, so messages are logged for it although the
    // caller gets no handle. Afterwards it must be gone from its parent's children too, which the
    // last check looks at.
    HWND refused = CreateWindowEx(0, cls.Name(), u"", WS_CHILD, 0, 0, 1, 1, top, 3);
    EXPECT_EQ(refused, kNoWindow);
    std::vector<Received> log = cls.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(IsWindow(log.front().window));
    EXPECT_EQ(log.back().message, WM_NCDESTROY) << "a refused window is still taken down properly";
    EXPECT_EQ(GetWindow(top, GW_CHILD), kNoWindow);
}

TEST(UiWindow, ClassesAreRegisteredOnceAndKeptWhileTheyHaveWindows)
{
    // Registered by hand and not through RecordingClass, because the test itself checks when
    // registering and unregistering are refused.
    WNDCLASS cls;
    cls.className = u"Test:Registered";
    cls.proc = DefWindowProc;
    ASSERT_NE(RegisterClass(cls), 0);
    cls.className = u"TEST:REGISTERED";
    EXPECT_EQ(RegisterClass(cls), 0) << "class names ignore case";
    EXPECT_EQ(plat::GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    HWND w = CreateWindowEx(0, u"test:registered", u"", WS_POPUP, 0, 0, 1, 1, {}, 0);
    ASSERT_NE(w, kNoWindow);
    // The window was created with the name in lower case, yet the answer has the spelling used at
    // registration.
    EXPECT_EQ(GetClassName(w), u"Test:Registered");
    EXPECT_FALSE(UnregisterClass(u"Test:Registered"));
    EXPECT_EQ(plat::GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    // With its last window gone the class can be unregistered, once; after that the name is
    // unknown.
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_TRUE(UnregisterClass(u"Test:Registered"));
    EXPECT_FALSE(UnregisterClass(u"Test:Registered"));
    EXPECT_FALSE(UnregisterClass(u"Button")) << "built-in classes stay";
}

TEST(UiWindow, SubclassingChainsProcedures)
{
    // The class answers WM_APP with wParam + 1, a value from which the chained results below can
    // be worked out.
    RecordingClass cls(u"Test:Subclassed", [](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_APP) return static_cast<LRESULT>(wp) + 1;
        return std::nullopt;
    });
    ScopedWindow w(CreateWindowEx(0, cls.Name(), u"", WS_POPUP, 0, 0, 1, 1, {}, 0));
    // This and `original` are declared after `w` and so are gone when its destructor sends the
    // last messages. The subclass procedure refers to both, so the class's own procedure has to be
    // back by then.
    std::vector<UINT> seenFirst;
    WNDPROC original;
    // The lambda needs the procedure that this very call returns, so it captures the variable by
    // reference and reads it when a message arrives.
    original = SetWindowProc(w, [&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        seenFirst.push_back(m);
        if (m == WM_APP + 1) return 42;  // handled here, never reaches the class
        return CallWindowProc(original, h, m, wp, lp) * 10;
    });
    ASSERT_TRUE(original);
    // The class gives 4 + 1 = 5, and the subclass multiplies that by 10.
    EXPECT_EQ(SendMessage(w, WM_APP, 4), 50);
    EXPECT_EQ(SendMessage(w, WM_APP + 1), 42);
    EXPECT_EQ(seenFirst, (std::vector<UINT>{WM_APP, WM_APP + 1}));
    // The subclass saw both messages, but just WM_APP was passed on to the class.
    EXPECT_EQ(cls.Log({WM_APP, WM_APP + 1}).size(), 1u);

    // Putting the original back ends the subclassing.
    (void)SetWindowProc(w, original);
    EXPECT_EQ(SendMessage(w, WM_APP, 4), 5);
}

TEST(UiWindow, ClientAreaLeavesOutFramesMenusAndScrollBars)
{
    constexpr MenuItemTemplate kBar[] = {{u"&File", 1}};
    // The outer size is 300 by 200 throughout. A thin border takes 1 px a side, a modal frame 3, a
    // caption 23 px of height besides its 3-px frame, a menu bar 20 more, and a scroll bar 17. A
    // minimised window has no client area.
    struct Case {
        const char* what;
        UINT style;
        UINT exStyle;
        bool menu;
        SIZE client;
    } cases[] = {
        {"plain popup", WS_POPUP, 0, false, {300, 200}},
        {"caption", WS_POPUP | WS_CAPTION, 0, false, {294, 171}},
        {"caption and menu bar", WS_POPUP | WS_CAPTION, 0, true, {294, 151}},
        {"border", WS_POPUP | WS_BORDER, 0, false, {298, 198}},
        {"modal frame", WS_POPUP, WS_EX_DLGMODALFRAME, false, {294, 194}},
        {"scroll bars", WS_POPUP | WS_VSCROLL | WS_HSCROLL, 0, false, {283, 183}},
        {"minimised", WS_POPUP | WS_CAPTION | WS_MINIMIZE, 0, false, {0, 0}},
    };
    for (const Case& c : cases) {
        ScopedWindow w(CreateWindowEx(c.exStyle, u"Static", u"", c.style, 0, 0, 300, 200, {}, 0));
        // The menu is set after creation, so the client area has to shrink on an existing window.
        if (c.menu) {
            ASSERT_TRUE(SetMenu(w, LoadMenuIndirect(kBar)));
        }
        RECT client;
        ASSERT_TRUE(GetClientRect(w, &client));
        EXPECT_EQ((SIZE{client.Width(), client.Height()}), c.client) << c.what;
    }
    // A child's client edge is 2 px; its scroll bars 17.
    ScopedWindow top(CreateWindowEx(0, u"Static", u"", WS_POPUP, 0, 0, 400, 400, {}, 0));
    HWND child = CreateWindowEx(WS_EX_CLIENTEDGE, u"Static", u"", WS_CHILD | WS_VSCROLL | WS_HSCROLL, 0, 0, 300, 200,
                                top, 1);
    RECT client;
    ASSERT_TRUE(GetClientRect(child, &client));
    // 300 - 2 * 2 - 17 = 279 and 200 - 2 * 2 - 17 = 179.
    EXPECT_EQ((SIZE{client.Width(), client.Height()}), (SIZE{279, 179}));
}

TEST(UiWindow, ChildCoordinatesMapThroughTheParentsClientArea)
{
    // The frame and caption put the client origin of `top` at (100 + 3, 50 + 3 + 23) = (103, 76)
    // on the screen, the base of the positions below.
    ScopedWindow top(CreateWindowEx(0, u"Static", u"", WS_POPUP | WS_CAPTION, 100, 50, 400, 300, {}, 0));
    HWND panel = CreateWindowEx(WS_EX_CLIENTEDGE, u"Static", u"", WS_CHILD, 5, 7, 100, 100, top, 1);
    HWND inner = CreateWindowEx(0, u"Static", u"", WS_CHILD, 10, 20, 30, 40, panel, 2);
    RECT rect;
    ASSERT_TRUE(GetWindowRect(panel, &rect));
    EXPECT_EQ(rect, (RECT{108, 83, 208, 183}));  // 100 + 3 + 5, 50 + 3 + 23 + 7
    ASSERT_TRUE(GetWindowRect(inner, &rect));
    // 108 + 2 + 10 = 120 and 83 + 2 + 20 = 105; the window's own 30 by 40 give the far corner.
    EXPECT_EQ(rect, (RECT{120, 105, 150, 145}));  // inside the panel's 2-px edge

    RECT inTop{0, 0, 30, 40};
    ASSERT_TRUE(MapWindowRect(inner, top, &inTop));
    // On the screen `inner` begins at (120, 105), and taking off the client origin (103, 76)
    // leaves (17, 29). The size is unchanged.
    EXPECT_EQ(inTop, (RECT{17, 29, 47, 69}));
    POINT p{120, 105};
    ASSERT_TRUE(ScreenToClient(inner, &p));
    EXPECT_EQ(p, (POINT{0, 0}));
    // `p` is (0, 0) after the call before, so this yields the client origin of `top` itself.
    ASSERT_TRUE(ClientToScreen(top, &p));
    EXPECT_EQ(p, (POINT{103, 76}));
}

TEST(UiWindow, TreeWalksFollowCreationOrderAndZOrderChanges)
{
    ScopedWindow top(CreateWindowEx(0, u"Static", u"", WS_POPUP, 0, 0, 100, 100, {}, 0));
    HWND a = CreateWindowEx(0, u"Static", u"a", WS_CHILD, 0, 0, 1, 1, top, 1);
    HWND b = CreateWindowEx(0, u"Static", u"b", WS_CHILD, 0, 0, 1, 1, top, 2);
    HWND c = CreateWindowEx(0, u"Static", u"c", WS_CHILD, 0, 0, 1, 1, top, 3);
    // A child of `b` and not of `top`, so it must not turn up in the walk or in a search by id
    // from `top`.
    HWND deep = CreateWindowEx(0, u"Static", u"", WS_CHILD, 0, 0, 1, 1, b, 4);

    // Follows the sibling links afresh at each call, so the same walk shows the order after each
    // change.
    auto walk = [&] {
        std::vector<HWND> order;
        for (HWND w = GetWindow(top, GW_CHILD); w != kNoWindow; w = GetWindow(w, GW_HWNDNEXT))
            order.push_back(w);
        return order;
    };
    EXPECT_EQ(walk(), (std::vector<HWND>{a, b, c}));
    // With SWP_NOMOVE and SWP_NOSIZE the four zeros are ignored and just the order changes.
    ASSERT_TRUE(SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(walk(), (std::vector<HWND>{b, c, a}));
    // The second argument is the window to be placed behind, so `a` moves from the end to the
    // place right after `b`.
    ASSERT_TRUE(SetWindowPos(a, b, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(walk(), (std::vector<HWND>{b, a, c}));
    EXPECT_EQ(GetWindow(a, GW_HWNDPREV), b);
    EXPECT_EQ(GetWindow(c, GW_HWNDFIRST), b);

    EXPECT_EQ(GetDlgItem(top, 3), c);
    EXPECT_EQ(GetDlgItem(top, 4), kNoWindow) << "only direct children";
    EXPECT_TRUE(IsChild(top, deep));
    // `deep` hangs below `b`, a sibling of `a`.
    EXPECT_FALSE(IsChild(a, deep));
    EXPECT_EQ(GetAncestor(deep, GA_ROOT), top.Get());
    EXPECT_EQ(GetAncestor(deep, GA_PARENT), b);
    EXPECT_EQ(GetAncestor(top, GA_PARENT), kNoWindow);
}

TEST(UiWindow, ShowingMinimisingAndTheForegroundWindow)
{
    RecordingClass cls(u"Test:Shown");
    ScopedWindow first(CreateWindowEx(0, cls.Name(), u"first", kTopStyle, 0, 0, 200, 100, {}, 0));
    // Created without WS_VISIBLE, so it starts hidden and `first` keeps the foreground it took
    // when it was created.
    ScopedWindow second(CreateWindowEx(0, cls.Name(), u"second", WS_POPUP | WS_CAPTION, 0, 0, 200, 100, {}, 0));
    EXPECT_EQ(GetForegroundWindow(), first.Get());
    EXPECT_EQ(GetActiveWindow(), first.Get());

    // Shown minimised without activation: visible, minimised, foreground unchanged.
    cls.Clear();
    // ShowWindow answers whether the window was visible before, not whether the call worked: false
    // here, and true for the two later calls.
    EXPECT_FALSE(ShowWindow(second, SW_SHOWMINNOACTIVE));
    EXPECT_TRUE(IsWindowVisible(second));
    EXPECT_TRUE(IsIconic(second));
    EXPECT_EQ(GetForegroundWindow(), first.Get());
    EXPECT_EQ(cls.Log({WM_SIZE}), (std::vector<Received>{{second, WM_SIZE, SIZE_MINIMIZED, 0}}));

    // Restored: its client size comes back and it takes the foreground.
    cls.Clear();
    EXPECT_TRUE(ShowWindow(second, SW_RESTORE));
    EXPECT_FALSE(IsIconic(second));
    // 200 - 2 * 3 = 194 and 100 - 2 * 3 - 23 = 71, the size it would have had without being
    // minimised.
    EXPECT_EQ(cls.Log({WM_SIZE}), (std::vector<Received>{{second, WM_SIZE, SIZE_RESTORED, MAKELPARAM(194, 71)}}));
    EXPECT_EQ(GetForegroundWindow(), second.Get());
    // Taking the foreground also moves the window in front of the other top-level windows.
    EXPECT_EQ(GetWindow(first, GW_HWNDFIRST), second.Get());

    // Sent to the bottom, it stays the foreground window.
    ASSERT_TRUE(SetWindowPos(second, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE));
    // The order of windows and the foreground are separate: `first` is now in front, while
    // `second` stays the foreground window.
    EXPECT_EQ(GetWindow(second, GW_HWNDFIRST), first.Get());
    EXPECT_EQ(GetForegroundWindow(), second.Get());

    // Hidden, it passes the foreground on.
    EXPECT_TRUE(ShowWindow(second, SW_HIDE));
    EXPECT_EQ(GetForegroundWindow(), first.Get());
    // The child has WS_VISIBLE itself; what makes it invisible is its hidden parent.
    HWND child = CreateWindowEx(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, second, 1);
    EXPECT_FALSE(IsWindowVisible(child)) << "a hidden parent hides its children";

    cls.Clear();
    // EnableWindow answers whether the window was disabled before the call. Of the three calls the
    // second changes nothing, so two WM_ENABLE are expected.
    EXPECT_FALSE(EnableWindow(first, false));
    EXPECT_FALSE(IsWindowEnabled(first));
    EXPECT_TRUE(EnableWindow(first, false)) << "answers that it was disabled already";
    EXPECT_TRUE(EnableWindow(first, true));
    EXPECT_EQ(cls.Log({WM_ENABLE}).size(), 2u) << "only real changes are told";
}

TEST(UiWindow, ScrollPositionsStayInTheRange)
{
    ScopedWindow w(CreateWindowEx(0, u"Static", u"", WS_POPUP, 0, 0, 100, 100, {}, 0));
    ASSERT_TRUE(ShowScrollBar(w, SB_BOTH, true));
    // The highest position is max - page + 1 when there is a page, so that the last page ends at
    // max: for 0..10 with page 3 it is 8, and a request for 9 is cut to that. Without a page it is
    // max itself.
    struct Case {
        int min, max;
        UINT page;
        int pos;
        int expected;
    } cases[] = {
        {0, 10, 3, 9, 8},   // the last page ends at max
        {0, 10, 0, 20, 10}, // no page: up to max
        {0, 0, 1, 5, 0},    // nothing to scroll
        {5, 10, 1, 2, 5},   // not below min
        {0, 2, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCROLLINFO info;
        info.fMask = SIF_ALL;
        info.nMin = c.min;
        info.nMax = c.max;
        info.nPage = c.page;
        info.nPos = c.pos;
        // The call returns the position after limiting, and the same value must be read back.
        EXPECT_EQ(SetScrollInfo(w, SB_VERT, info), c.expected) << c.min << ".." << c.max << " page " << c.page;
        EXPECT_EQ(GetScrollPos(w, SB_VERT), c.expected);
    }

    HWND child = CreateWindowEx(0, u"Static", u"", WS_CHILD, 10, 20, 5, 5, w, 1);
    // The child moves with the content, from (10, 20) by (-3, -40) to (7, -20). The popup lies at
    // the screen's origin without a frame, so screen and client coordinates agree.
    ASSERT_TRUE(ScrollWindowEx(w, -3, -40, SW_SCROLLCHILDREN | SW_INVALIDATE));
    RECT rect;
    ASSERT_TRUE(GetWindowRect(child, &rect));
    EXPECT_EQ(rect.left, 7);
    EXPECT_EQ(rect.top, -20);
}

TEST(UiWindow, OtherThreadsPostAndSendButDoNotChangeWindows)
{
    // The answer, twice the wParam, shows that the result of a sent message gets back to the other
    // thread.
    RecordingClass cls(u"Test:Owned", [](HWND, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_APP) return static_cast<LRESULT>(wp) * 2;
        return std::nullopt;
    });
    ScopedWindow w(CreateWindowEx(0, cls.Name(), u"mine", WS_POPUP, 0, 0, 10, 10, {}, 0));

    std::atomic<bool> done{false};
    LRESULT sent = 0;
    // Both start as true, so a false afterwards must come from the calls.
    bool shown = true, renamed = true;
    uint32_t error = 0;
    std::u16string title;
    std::thread other([&] {
        shown = ShowWindow(w, SW_SHOW);
        // Needed to tell a refusal apart, because ShowWindow also answers false for a window that
        // was merely hidden. It is read before another call can change it.
        error = plat::GetLastError();
        renamed = SetWindowText(w, u"theirs");
        title = GetWindowText(w);
        EXPECT_TRUE(PostMessage(w, WM_APP + 1, 1));
        EXPECT_TRUE(PostMessage(w, WM_APP + 1, 2));
        sent = SendMessage(w, WM_APP, 21);  // waits for this thread's loop
        done = true;
    });
    // This thread has to pump before it joins: the other one waits in SendMessage for an answer
    // that is given here, and joining at once would leave both waiting. The deadline makes the
    // loop look at `done` again within 50 ms.
    while (!done) {
        WaitForWork(Now() + std::chrono::milliseconds(50));
        (void)Pump();
    }
    // The plain variables written by the other thread are read after this point.
    other.join();
    Drain();
    EXPECT_FALSE(shown);
    EXPECT_EQ(error, ERROR_WINDOW_OF_OTHER_THREAD);
    EXPECT_FALSE(renamed);
    EXPECT_EQ(title, u"mine");
    EXPECT_FALSE(IsWindowVisible(w));
    // The handler doubled 21. The two posted messages kept their order, and neither the title nor
    // the visibility changed.
    EXPECT_EQ(sent, 42);
    EXPECT_EQ(cls.Log({WM_APP + 1}), (std::vector<Received>{{w, WM_APP + 1, 1, 0}, {w, WM_APP + 1, 2, 0}}));
}

}  // namespace
