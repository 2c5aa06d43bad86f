// The headless window model: windows in one process-wide table, their
// classes and procedures, messages, the per-thread message queue with its
// timers, scroll bars and painting. Nothing is drawn on a screen; what a
// screen would show is read from the display list (display_list.h), and a
// test or script plays the user through the driver (driver.h).
//
//     ATOM atom = RegisterClass({.className = u"Assistant:StatusWindow", .proc = DefWindowProc});
//     HWND w = CreateWindowEx(0, u"Assistant:StatusWindow", u"", WS_CHILD | WS_VISIBLE,
//                             0, 0, 300, 200, parent, 0);
//     WNDPROC old = SetWindowProc(w, [&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
//         if (m == WM_SIZE) Layout();
//         return CallWindowProc(old, h, m, wp, lp);
//     });
//     PostMessage(dialog, WM_APP + 2, 0, 0);   // from any thread
//
// Threads. A window belongs to the thread that created it, and only that
// thread runs its procedure. Posting (PostMessage, PostThreadMessage) works
// from any thread; so do SendMessage (a call from another thread waits until
// the owner has run it, as on Windows), the read-only calls (IsWindow,
// GetWindowText, GetWindowRect, GetScrollInfo, ...), marking a window for
// painting (InvalidateRect) and Get/SetWindowLongPtr. The calls that run a
// window's procedures or change its place, look or timers (CreateWindowEx
// with a parent, DestroyWindow, SetWindowProc, SetWindowText, ShowWindow,
// EnableWindow, MoveWindow, SetWindowPos, ShowScrollBar, SetScrollInfo,
// ScrollWindowEx, SetTimer, KillTimer, UpdateWindow, BeginPaint, SetMenu)
// must come from the owner thread; from another thread they do nothing,
// answer failure and set the last error ERROR_WINDOW_OF_OTHER_THREAD. No
// procedure runs while the model's table lock is held, so a procedure may
// call anything here.
//
// The message loop. Each thread has a message queue (made on first use): the
// messages posted to its windows or to the thread, its timers and the windows
// that wait to be painted. A loop serves it through three calls: wait until
// MessageQueueFd() is readable or NextTimerDue() has come, then Pump().
// RunMessageLoop() is such a loop for a thread that has nothing else to wait
// for. The modal loops of dialogs, message boxes and choosers (dialog.h,
// file_dialog.h) wait through the thread's waiter, which a thread that also
// serves other sources (sockets, signals) replaces with SetThreadWaiter so that
// those keep being served while a modal window is up.
//
// Metrics (fixed, so that code and tests compute the same pixels): screen
// 1920 x 1080; caption 23 px; dialog frame 3 px; menu bar 20 px; border 1 px;
// client edge 2 px; scroll bars 17 px. A minimised top-level window has an
// empty client area. Dialog units: 4 horizontal units = 6 px, 8 vertical units
// = 13 px, whatever the font. Text is measured as fixed-pitch: each UTF-16 unit
// is (point size x 3 / 4) px wide, at least 1, and a line is (point size x 13 / 8)
// px high (6 x 13 for 8-point fonts); list box lines are that high.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui_types.h"

namespace plat::ui {

using ThreadId = uint64_t;  // plat::CurrentThreadId()
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// ---- Window procedures and classes
using WNDPROC = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// The default handling of a message: WM_CLOSE destroys the window;
// WM_SETTEXT, WM_GETTEXT and WM_GETTEXTLENGTH work on the window text;
// WM_SETFONT, WM_GETFONT and WM_SETICON keep their values; WM_PAINT validates
// the window; everything else answers 0.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Calls `proc` (a procedure that SetWindowProc gave back); 0 when it is empty.
LRESULT CallWindowProc(const WNDPROC& proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct WNDCLASS {
    UINT style = 0;           // CS_* (kept, not used)
    WNDPROC proc;             // required
    std::u16string className; // compared ignoring ASCII case
    int background = 0;       // COLOR_* + 1, or 0 (kept, not used)
};

// Registers a window class of this process. Returns its atom, or 0 when the
// name is empty, the procedure is missing (ERROR_INVALID_PARAMETER) or a class
// of that name exists (ERROR_CLASS_ALREADY_EXISTS); the built-in classes
// ("Static", "Button", "Edit", "ListBox", "ComboBox", "SysListView32",
// "SysTabControl32", "msctls_progress32", "#32770") always exist.
[[nodiscard]] ATOM RegisterClass(const WNDCLASS& windowClass);
// Unregisters a class registered here. False when there is none
// (ERROR_CLASS_DOES_NOT_EXIST) or windows of it still exist (ERROR_CLASS_HAS_WINDOWS).
[[nodiscard]] bool UnregisterClass(std::u16string_view className);
// The class name a window was created with ("" for no window).
std::u16string GetClassName(HWND window);

// ---- Creating and destroying windows
struct CREATESTRUCT {
    LPARAM lpCreateParams = 0;
    HWND hwndParent{};
    int id = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT style = 0;
    UINT exStyle = 0;
    std::u16string_view name;
    std::u16string_view className;
};

// Creates a window of a registered class on the calling thread, which owns it
// from then on. A child (WS_CHILD) needs a parent and is placed in the
// parent's client area, behind its older siblings; a top-level window may name
// an owner in `parent` and goes on top of the z-order. The procedure gets
// WM_CREATE (answering -1 refuses the window: it is destroyed and the call
// gives the null handle), then WM_SIZE. A visible top-level window becomes
// the foreground window. Null when the class is unknown
// (ERROR_CANNOT_FIND_WND_CLASS), a child has no parent (ERROR_TLW_WITH_WSCHILD),
// the parent does not exist (ERROR_INVALID_WINDOW_HANDLE) or belongs to
// another thread (ERROR_WINDOW_OF_OTHER_THREAD).
HWND CreateWindowEx(UINT exStyle, std::u16string_view className, std::u16string_view text, UINT style,
                    int x, int y, int width, int height, HWND parent, int id, LPARAM param = 0);

// Destroys a window of the calling thread: first the top-level windows it
// owns, then itself and its children: WM_DESTROY to the window and then to
// its children (parents first), WM_NCDESTROY children first. Its timers,
// drop-target registration and menu go with it; messages still posted to it
// are dropped (their drop actions run). False for no window or another
// thread's window.
[[nodiscard]] bool DestroyWindow(HWND window);

bool IsWindow(HWND window);
// The thread that owns the window; 0 for no window.
ThreadId GetWindowThreadId(HWND window);

// Replaces the window's procedure and gives back the one it replaces, which
// the new one calls for what it does not handle (subclassing). Empty when the
// window does not exist or belongs to another thread.
WNDPROC SetWindowProc(HWND window, WNDPROC proc);

// ---- Messages
// Runs the window's procedure now and gives its result; 0 for no window. From
// another thread the call waits until the owner thread has run it in its loop.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

// Queues the message for the window's thread and returns at once; false when
// the window does not exist or its thread has ended (then `dropped` does not
// run: the caller keeps what it passed). Once queued, `dropped` runs (on
// whichever thread notices) if the message is never delivered, because the
// window is gone or the thread ended first, so that a buffer passed in lParam
// is not lost; after a delivery the receiver owns what it carries.
[[nodiscard]] bool PostMessage(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                               std::function<void()> dropped = {});
// Queues a message for a thread rather than a window. WM_QUIT ends the
// thread's loop (see Pump); other thread messages are handed to the thread's
// hook (SetThreadMessageHook) or dropped. False when the thread has no queue.
[[nodiscard]] bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// Asks the calling thread's loop to end with `exitCode`.
void PostQuitMessage(int exitCode);
// Receives the thread messages (other than WM_QUIT) of the calling thread.
void SetThreadMessageHook(std::function<void(UINT, WPARAM, LPARAM)> hook);

// ---- The calling thread's message queue and its loop
// An event descriptor that is readable while the thread's queue holds work;
// Pump clears it. Owned by the queue; valid while the thread runs.
int MessageQueueFd();

struct PumpResult {
    bool quit = false;  // WM_QUIT was taken from the queue: the loop should end
    int exitCode = 0;
};
// Delivers the messages that were posted before the call, then WM_TIMER for
// each timer that is due, then WM_PAINT to each visible window that waits to
// be painted. Returns quit once per PostQuitMessage.
PumpResult Pump();
// When the earliest timer of the calling thread is due; none without timers.
std::optional<TimePoint> NextTimerDue();

// How the calling thread waits inside modal loops: once, until its queue's
// descriptor is readable or `until` has come. A thread whose loop also serves
// other sources installs its own, which serves them meanwhile; since what it
// runs may end the modal window, it first checks `done` (the modal loop's own
// condition; it may be empty) and does not block when that holds. It answers
// false once its loop was asked to quit (the modal loops then end, and the
// quit stays with that loop). An empty function restores the plain wait.
using ThreadWaiter = std::function<bool(std::optional<TimePoint> until, const std::function<bool()>& done)>;
void SetThreadWaiter(ThreadWaiter waiter);
// Waits once through the thread's waiter; false when its loop is quitting.
bool WaitForWork(std::optional<TimePoint> until, const std::function<bool()>& done = {});

// Pumps and waits until WM_QUIT; returns its exit code.
int RunMessageLoop();

// The time timers are measured against: the steady clock, or in tests a
// clock of their own (an empty function restores the steady clock).
TimePoint Now();
void SetClockForTesting(std::function<TimePoint()> clock);

// ---- Timers (owner thread only)
// Starts or restarts timer `id` of the window: WM_TIMER(id) every
// `milliseconds` (at least 10), delivered by Pump when due; a late timer fires
// once, not once per missed period. Returns id, or 0 on failure.
uintptr_t SetTimer(HWND window, uintptr_t id, UINT milliseconds);
[[nodiscard]] bool KillTimer(HWND window, uintptr_t id);

// ---- Window state
[[nodiscard]] bool SetWindowText(HWND window, std::u16string_view text);
std::u16string GetWindowText(HWND window);
int GetWindowTextLength(HWND window);

// SW_* command. SW_HIDE hides; SW_SHOW, SW_SHOWNA and SW_SHOWNOACTIVATE show
// at the current size; SW_SHOWNORMAL and SW_RESTORE also restore a minimised
// window; SW_SHOWMINIMIZED, SW_MINIMIZE and SW_SHOWMINNOACTIVE show it
// minimised. SW_SHOW, SW_SHOWNORMAL, SW_RESTORE and SW_SHOWMINIMIZED make a
// top-level window the foreground window. Minimising and restoring send
// WM_SIZE. Returns whether the window was visible before.
bool ShowWindow(HWND window, int command);
// True when the window and all its ancestors are visible.
bool IsWindowVisible(HWND window);
bool IsIconic(HWND window);
// Returns whether the window was disabled before.
bool EnableWindow(HWND window, bool enable);
bool IsWindowEnabled(HWND window);

// Moves a window (a child in its parent's client coordinates, a top-level
// window in screen coordinates); a negative size counts as 0; a new size sends
// WM_SIZE. False for no window or another thread's window.
[[nodiscard]] bool MoveWindow(HWND window, int x, int y, int width, int height, bool repaint = true);
// SetWindowPos with HWND_TOP, HWND_BOTTOM or a sibling to go behind, and the
// SWP_* flags NOSIZE, NOMOVE, NOZORDER, NOACTIVATE, SHOWWINDOW, HIDEWINDOW.
[[nodiscard]] bool SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);

// Screen coordinates of the whole window.
[[nodiscard]] bool GetWindowRect(HWND window, RECT* rect);
// The client area, at (0, 0): the window less its caption, menu bar, frame or
// borders and shown scroll bars.
[[nodiscard]] bool GetClientRect(HWND window, RECT* rect);
[[nodiscard]] bool ClientToScreen(HWND window, POINT* point);
[[nodiscard]] bool ScreenToClient(HWND window, POINT* point);
// Converts points from one window's client coordinates to another's (the null
// window stands for the screen).
[[nodiscard]] bool MapWindowPoints(HWND from, HWND to, POINT* points, int count);
[[nodiscard]] bool MapWindowRect(HWND from, HWND to, RECT* rect);

// The parent of a child, the owner of an owned top-level window, else null.
HWND GetParent(HWND window);
HWND GetAncestor(HWND window, UINT flags);  // GA_PARENT, GA_ROOT, GA_ROOTOWNER
// GW_CHILD (first child in creation order), GW_HWNDNEXT, GW_HWNDPREV,
// GW_HWNDFIRST, GW_HWNDLAST (among siblings, top-level windows by z-order,
// top first), GW_OWNER.
HWND GetWindow(HWND window, UINT command);
bool IsChild(HWND parent, HWND window);  // any depth
// The first child with this id (direct children only).
HWND GetDlgItem(HWND parent, int id);
int GetDlgCtrlID(HWND window);

// GWL_STYLE, GWL_EXSTYLE, GWLP_ID, GWLP_USERDATA, and for dialogs
// DWLP_MSGRESULT and DWLP_USER. Set returns the previous value (0 on failure).
LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND window, int index);

// The foreground window is one top-level window of the process (or none).
bool SetForegroundWindow(HWND window);  // takes the root; it goes on top of the z-order
HWND GetForegroundWindow();
// The foreground window when the calling thread owns it, else null.
HWND GetActiveWindow();
// A top-level window (shown or hidden) with that class and title; an empty
// text matches any. The topmost one in the z-order wins.
HWND FindWindow(std::u16string_view className, std::u16string_view title);

// ---- Scroll bars of a window (SB_HORZ, SB_VERT)
// Shows or hides a bar (SB_BOTH for both); a bar keeps its state until this
// or the window style changes it, whatever its range.
bool ShowScrollBar(HWND window, int bar, bool show);
// Sets what fMask names; the position is then limited to nMin .. nMax -
// max(nPage - 1, 0). Returns the position.
int SetScrollInfo(HWND window, int bar, const SCROLLINFO& info, bool redraw = true);
[[nodiscard]] bool GetScrollInfo(HWND window, int bar, SCROLLINFO* info);
int GetScrollPos(HWND window, int bar);
// Scrolls the contents by (dx, dy): with SW_SCROLLCHILDREN the children move
// by that much; with SW_INVALIDATE the window is to be repainted.
bool ScrollWindowEx(HWND window, int dx, int dy, UINT flags);

// ---- Painting
// Painting is recorded: the operations of a window's last WM_PAINT make up its
// entry in the display list. A device context from GetDC measures text; what
// is drawn through it is not kept.
struct PaintOp {
    enum Kind { Fill, Line, Text } kind = Fill;
    RECT rect;             // Fill: the area; Line: from (left, top) to (right, bottom); Text: where
    COLORREF color = 0;
    std::u16string text;   // Text only
    bool operator==(const PaintOp&) const = default;
};

class DeviceContext;
using HDC = DeviceContext*;
struct HBRUSH {
    COLORREF color = 0;
};

struct PAINTSTRUCT {
    HDC hdc = nullptr;
    RECT rcPaint;  // the whole client area
    bool fErase = true;
};

// Marks the whole window as needing WM_PAINT (the rectangle is not used).
bool InvalidateRect(HWND window, const RECT* rect = nullptr, bool erase = true);
// Sends WM_PAINT now when the window waits to be painted.
bool UpdateWindow(HWND window);
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
bool EndPaint(HWND window, const PAINTSTRUCT* paint);
HDC GetDC(HWND window);  // selects the window's font
int ReleaseDC(HWND window, HDC dc);

COLORREF GetSysColor(int index);
HBRUSH GetSysColorBrush(int index);
HBRUSH CreateSolidBrush(COLORREF color);
bool FillRect(HDC dc, const RECT& rect, HBRUSH brush);
// Lines are drawn in black, from the current position to (x, y), which
// becomes the current position.
bool MoveToEx(HDC dc, int x, int y, POINT* previous = nullptr);
bool LineTo(HDC dc, int x, int y);
bool TextOut(HDC dc, int x, int y, std::u16string_view text);
HFONT SelectObject(HDC dc, HFONT font);
[[nodiscard]] bool GetTextExtentPoint32(HDC dc, std::u16string_view text, SIZE* size);

// A font handle for a face and point size (the same pair gives the same
// handle); fonts live as long as the process.
HFONT CreatePointFont(int pointSize, std::u16string_view face);
struct FontInfo {
    std::u16string face;
    int pointSize = 8;
};
FontInfo GetFontInfo(HFONT font);  // the 8-point "MS Shell Dlg" default for an unknown handle

int GetSystemMetrics(int index);

}  // namespace plat::ui
