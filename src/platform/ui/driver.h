// The test driver: plays the user of the window model. It finds windows,
// reads their texts and states, and clicks, types, selects, scrolls, presses
// Enter or Escape, chooses menu items, closes windows and drags data, the
// way a person would: a disabled or hidden control cannot be used, and the
// control tells its parent what happened as it would on Windows.
//
// Every call may come from any thread: the action runs on the thread that
// owns the window (at once when that is the calling thread, else through that
// thread's message queue, waiting at most `kDriverTimeout` for it to be
// served). A call answers false (or nothing) when the window does not exist,
// the control is disabled or hidden, the request does not fit the control,
// or the owner thread did not serve it in time.
//
//     std::thread ui([] { DialogBoxIndirectParam(kDialog, {}, Proc); });
//     HWND dialog = driver::WaitForWindow(u"#32770", u"Vondrel Web Assistant", 10s);
//     driver::SelectTab(GetDlgItem(dialog, 105), 1);
//     driver::Click(driver::FindControl(dialog, u"&Delete"));
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/display_list.h"
#include "platform/ui/drag_drop.h"
#include "platform/ui/ui_types.h"

namespace plat::ui::driver {

inline constexpr std::chrono::milliseconds kDriverTimeout{30000};

// ---- Finding windows
// A visible top-level window by class and title (empty: any), topmost first.
HWND FindWindow(std::u16string_view className, std::u16string_view title);
// Waits until such a window exists and is visible; null after `timeout`.
HWND WaitForWindow(std::u16string_view className, std::u16string_view title, std::chrono::milliseconds timeout);
// The first descendant (depth-first, creation order) with this id.
HWND FindControlById(HWND root, int id);
// The first visible descendant whose text matches ignoring '&' and ASCII case.
HWND FindControl(HWND root, std::u16string_view text);

// ---- Reading
std::u16string Text(HWND window);
// Texts of a list box's lines, a list view's items or a tab control's tabs.
std::vector<std::u16string> Items(HWND control);
// The selected lines or items, or the current tab.
std::vector<int> Selection(HWND control);
// Visible, and enabled together with all its ancestors.
bool IsUsable(HWND window);

// ---- Acting
// A button: BM_CLICK (a check box toggles; the parent hears BN_CLICKED).
bool Click(HWND button);
// A click (WM_LBUTTONDOWN, WM_LBUTTONUP) at a point of any window's client area.
bool ClickAt(HWND window, POINT point = {});
// An edit box or combo box: the text replaces its text; EN_CHANGE.
bool Type(HWND edit, std::u16string_view text);
// A list box or list view: exactly these lines become selected (the first one
// only for a single-selection control); LBN_SELCHANGE or LVN_ITEMCHANGED per
// changed item. A tab control: its one index becomes the current tab after
// TCN_SELCHANGING (refused by a non-zero answer), then TCN_SELCHANGE.
bool Select(HWND control, std::vector<int> indexes);
// A double click on a line or item: LBN_DBLCLK or NM_DBLCLK.
bool DoubleClick(HWND control, int index);
// VK_RETURN or VK_ESCAPE to the dialog that holds `window`.
bool PressKey(HWND window, WPARAM key);
// A menu command of the window's menu bar, refused when greyed or disabled.
bool ChooseMenuItem(HWND window, UINT id);
// The close box: WM_CLOSE.
bool Close(HWND window);
// A scroll bar request (SB_LINEDOWN, SB_THUMBTRACK with `position`, ...):
// WM_VSCROLL or WM_HSCROLL.
bool Scroll(HWND window, int bar, int request, int position = 0);
// Resizes a top-level window by its frame: MoveWindow at the same place.
bool Resize(HWND window, int width, int height);

// Minimises or restores a top-level window, as its frame's buttons and the
// desktop's task bar do (SW_MINIMIZE, SW_RESTORE).
bool Minimise(HWND window, bool minimised);

// Runs `action` later on the thread that owns `window` and returns at once:
// a screen layer that must not wait for the window's thread hands it what a
// person did this way. False when the window or its thread is gone (the
// action then never runs).
[[nodiscard]] bool Later(HWND window, std::function<void()> action);

struct DragOutcome {
    bool reached = false;           // a drop target or a window accepting files took part
    uint32_t effect = DROPEFFECT_NONE;  // the target's last answer
    HRESULT result = E_FAIL;        // the result of DragEnter, then of Drop
};
// Drags `data` over the window and, when `drop`, releases it there
// (DragEnter, DragOver, then Drop or DragLeave; or WM_DROPFILES).
DragOutcome Drag(HWND window, DataObject& data, bool drop = true);

// The display list, captured on the calling thread.
DisplayList Screen();

}  // namespace plat::ui::driver
