/*
 * Plays a user at windows that live on another thread: finds them, clicks, selects, types, presses
 * keys and reads back what they show. The two threaded tests start a UI thread that owns a window
 * and runs its messages, wait for that window by title, drive it from the test thread, then end
 * the UI thread and join it. What the UI threads write for the tests is either atomic or read only
 * after the join. The last test covers a wait that runs out.
 */
#include "platform/ui/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/ui/menu.h"
#include "platform/ui/user.h"
#include "platform/win32/plat_thread.h"
#include "support/hang_limit.h"
#include "ui_test_support.h"

namespace {

using namespace ui_test;
using namespace std::chrono_literals;
namespace driver = plat::ui::driver;

// Button 316 starts disabled as "DisconnectRemove"; the dialog procedure enables and renames it
// when the tab changes, so the test can try both a refused and an accepted click.
constexpr DialogItemTemplate kStatusItems[] = {
    {u"SysTabControl32", u"", 105, 7, 7, 200, 100, WS_CLIPSIBLINGS},
    {u"Edit", u"", 1152, 7, 110, 100, 12, WS_BORDER},
    {u"Button", u"DisconnectRemove", 316, 150, 110, 62, 14, WS_DISABLED},
    {u"Button", u"Quit", IDCANCEL, 150, 126, 62, 14},
};

// Only the height of the menu bar matters to the test; no item is chosen.
constexpr MenuItemTemplate kLayerItems[] = {{u"E&xit", 1}};
constexpr MenuItemTemplate kLayerMenu[] = {{u"&File", 0, MF_POPUP, kLayerItems}};

// A modal dialog runs on a thread of its own, as the assistant's main window
// does; the test plays the user from its own thread.
TEST(UiDriver, DrivesAModalDialogOwnedByAnotherThread)
{
    ScopedUser patient(std::make_shared<PatientUser>());
    DialogTemplate dialog;
    dialog.caption = u"Driven";
    dialog.cx = 220;
    dialog.cy = 145;
    dialog.items = kStatusItems;

    std::vector<std::string> seen;  // touched only by the dialog's thread until it is joined
    std::atomic<INT_PTR> result{-5};
    std::thread ui([&] {
        result = DialogBoxIndirectParam(dialog, {}, [&](HWND d, UINT m, WPARAM wp, LPARAM lp) -> INT_PTR {
            if (m == WM_INITDIALOG) {
                HWND tab = GetDlgItem(d, 105);
                TabCtrl_InsertItem(tab, 0, u" Status ");
                TabCtrl_InsertItem(tab, 1, u"   Log   ");
            }
            if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == TCN_SELCHANGE) {
                seen.push_back("tab " + std::to_string(TabCtrl_GetCurSel(GetDlgItem(d, 105))));
                (void)EnableWindow(GetDlgItem(d, 316), true);
                (void)SetDlgItemText(d, 316, u"&Delete");
            }
            // The high word is the notification, the low word the control id. Typing "hello" must
            // raise a single EN_CHANGE, as the test expects "typed" just once.
            if (m == WM_COMMAND && HIWORD(wp) == EN_CHANGE) seen.push_back("typed");
            if (m == WM_COMMAND && LOWORD(wp) == 316) seen.push_back("delete");
            if (m == WM_COMMAND && LOWORD(wp) == IDCANCEL) (void)EndDialog(d, 77);
            return 0;
        });
    });

    HWND found = driver::WaitForWindow(u"#32770", u"Driven", testlimits::kHangLimit);
    ASSERT_NE(found, kNoWindow);
    EXPECT_NE(GetWindowThreadId(found), plat::CurrentThreadId());
    EXPECT_FALSE(driver::Click(driver::FindControl(found, u"DisconnectRemove"))) << "disabled";
    EXPECT_TRUE(driver::Select(GetDlgItem(found, 105), {1}));
    EXPECT_TRUE(driver::Type(GetDlgItem(found, 1152), u"hello"));
    EXPECT_EQ(driver::Text(GetDlgItem(found, 1152)), u"hello");
    // Found as "Delete" though the text set is "&Delete": the search passes over the mnemonic
    // mark.
    EXPECT_TRUE(driver::Click(driver::FindControl(found, u"Delete")));

    const DisplayList screen = driver::Screen();
    ASSERT_NE(screen.Find(found), nullptr);
    EXPECT_TRUE(screen.Find(GetDlgItem(found, 316))->enabled);
    EXPECT_EQ(driver::Items(GetDlgItem(found, 105)), (std::vector<std::u16string>{u" Status ", u"   Log   "}));
    EXPECT_EQ(driver::Selection(GetDlgItem(found, 105)), (std::vector<int>{1}));

    // Escape reaches the dialog as WM_COMMAND with IDCANCEL, whose handler ends it with 77.
    EXPECT_TRUE(driver::PressKey(found, VK_ESCAPE));
    // Must come before seen and result are read; the join makes the dialog thread's writes visible
    // here.
    ui.join();
    EXPECT_EQ(result, 77);
    EXPECT_EQ(seen, (std::vector<std::string>{"tab 1", "typed", "delete"}));
    EXPECT_FALSE(IsWindow(found));
    EXPECT_FALSE(driver::Click(GetDlgItem(found, IDCANCEL))) << "the window is gone";
    EXPECT_EQ(SendMessage(found, WM_APP), 0) << "a message to a window that is gone answers 0 at once";
}

// What a screen layer hands over: an action run later on the window's own
// thread (the caller does not wait), minimising and restoring by the frame,
// and the client area the display list gives for drawing.
TEST(UiDriver, AScreenLayerHandsItsActionsToTheWindowsThread)
{
    std::atomic<HWND> window{};
    std::atomic<plat::ui::ThreadId> owner{0};
    std::thread ui([&] {
        // Stored before window, so once the test sees the handle the owner is known too.
        owner = plat::CurrentThreadId();
        HWND w = CreateWindowEx(0, u"#32770", u"Layered", WS_POPUP | WS_CAPTION | WS_VISIBLE, 100, 100, 300, 200, {}, 0);
        (void)SetMenu(w, LoadMenuIndirect(kLayerMenu));
        // Published only after the menu is set. The window is visible, and so can be found, from
        // its creation; waiting for this store keeps the test from measuring a client area without
        // the menu bar.
        window = w;
        (void)RunMessageLoop();
        (void)DestroyWindow(w);
    });
    // Found by its title as soon as it exists, which may be before the
    // thread has said which window it is.
    const HWND w = driver::WaitForWindow(u"#32770", u"Layered", testlimits::kHangLimit);
    ASSERT_NE(w, kNoWindow);
    for (const auto until = std::chrono::steady_clock::now() + testlimits::kHangLimit;
         window.load() == HWND{} && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(window.load(), w);

    std::atomic<plat::ui::ThreadId> ranOn{0};
    // Later returns without waiting, so the test polls ranOn, where 0 means the action has not run
    // yet, up to the hang limit.
    ASSERT_TRUE(driver::Later(w, [&] { ranOn = plat::CurrentThreadId(); }));
    const auto deadline = std::chrono::steady_clock::now() + testlimits::kHangLimit;
    while (ranOn == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ranOn, owner);

    // The client area lies below the caption and the menu bar.
    POINT origin{};
    // Maps the client corner (0, 0) to the screen, the coordinates in which item->client is given.
    ASSERT_TRUE(ClientToScreen(w, &origin));
    RECT client{};
    ASSERT_TRUE(GetClientRect(w, &client));
    const DisplayList screen = driver::Screen();
    const DisplayItem* item = screen.Find(w);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->client, (RECT{origin.x, origin.y, origin.x + client.Width(), origin.y + client.Height()}));
    EXPECT_EQ(item->client.top - item->rect.top, GetSystemMetrics(SM_CYDLGFRAME) + GetSystemMetrics(SM_CYCAPTION) +
                                                      GetSystemMetrics(SM_CYMENU));

    EXPECT_TRUE(driver::Minimise(w, true));
    EXPECT_TRUE(IsIconic(w));
    EXPECT_EQ(driver::Screen().Find(w)->client.Width(), 0) << "a minimised window shows no client area";
    EXPECT_TRUE(driver::Minimise(w, false));
    EXPECT_FALSE(IsIconic(w));
    EXPECT_FALSE(driver::Minimise(GetWindow(w, GW_CHILD), true)) << "only top-level windows";

    // WM_QUIT ends RunMessageLoop, after which the thread destroys its window. The join makes sure
    // that is done before Later is tried on the dead handle.
    ASSERT_TRUE(PostThreadMessage(owner, WM_QUIT));
    ui.join();
    EXPECT_FALSE(driver::Later(w, [] { ADD_FAILURE() << "ran for a window that is gone"; }));
}

TEST(UiDriver, WaitingForAWindowThatNeverComesEnds)
{
    EXPECT_EQ(driver::WaitForWindow(u"#32770", u"Never shown", 20ms), kNoWindow);
}

}  // namespace
