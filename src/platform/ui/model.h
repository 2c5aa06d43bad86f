// Inside the window model (not for callers): the window table, the window
// records and their control states, the per-thread queues, and the helpers
// the model's files share.
//
// Locking: one table lock (Model::mutex) guards every window record, class,
// menu and font, and the table itself; a queue's own lock guards what is
// posted to it. No procedure, hook or user stand-in is called with either
// lock held, so a procedure may call any public function. Records are held by
// shared_ptr: a call that found a window keeps a valid record even if the
// window is destroyed meanwhile (it is then marked gone).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/display_list.h"
#include "platform/ui/drag_drop.h"
#include "platform/ui/menu.h"
#include "platform/ui/user.h"
#include "platform/ui/window.h"
#include "platform/win32/unique_fd.h"

namespace plat::ui::detail {

// ---- Control states
struct ListBoxState {
    struct Line {
        std::u16string text;
        LPARAM data = 0;
        bool selected = false;
    };
    std::vector<Line> lines;
    int current = -1;  // single selection: the selected line
    int top = 0;
    int extent = 0;
};
struct ListViewState {
    struct Item {
        std::u16string text;
        int image = 0;
        LPARAM param = 0;
        UINT state = 0;
    };
    std::vector<LVCOLUMN> columns;
    std::vector<Item> items;
    LPARAM imageList = 0;
};
struct TabState {
    std::vector<std::u16string> labels;
    int current = -1;
};
struct ProgressState {
    int low = 0, high = 100, position = 0;
};
struct ButtonState {
    WPARAM check = BST_UNCHECKED;
};
using ControlState = std::variant<std::monostate, ListBoxState, ListViewState, TabState, ProgressState, ButtonState>;

struct ScrollBarState {
    int min = 0, max = 0, page = 0, pos = 0, track = 0;
};

struct WindowClass {
    std::u16string name;
    WNDPROC proc;
    UINT style = 0;
    int background = 0;
    ATOM atom = 0;
    bool builtIn = false;
    int windows = 0;
};

struct Menu;
using MenuPtr = std::shared_ptr<Menu>;
struct MenuItem {
    std::u16string text;
    UINT id = 0;
    UINT flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR
    MenuPtr popup;
};
struct Menu {
    HMENU handle{};
    std::vector<MenuItem> items;
    HWND window{};  // the window whose bar it is
};

struct Window {
    HWND handle{};
    ThreadId thread = 0;
    std::shared_ptr<WindowClass> cls;
    std::shared_ptr<const WNDPROC> proc;  // replaced, never changed in place, so a running call keeps its own
    HWND parent{};
    HWND owner{};
    std::vector<HWND> children;  // creation order, unless SetWindowPos changed it
    int id = 0;
    std::u16string text;
    UINT style = 0;
    UINT exStyle = 0;
    RECT rect;  // a child: parent's client coordinates; top-level: screen
    LONG_PTR userData = 0;
    HFONT font{};
    LPARAM icons[2] = {0, 0};
    HMENU menu{};
    ScrollBarState bars[2];  // SB_HORZ, SB_VERT
    ControlState control;
    bool invalid = true;
    std::vector<PaintOp> paint;
    bool destroying = false;
    bool gone = false;
    // Dialogs.
    bool isDialog = false;
    std::shared_ptr<const DLGPROC> dlgProc;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    bool modal = false;
    bool ended = false;
    INT_PTR endResult = 0;
    // Drag and drop.
    DropTarget* dropTarget = nullptr;
};
using WindowPtr = std::shared_ptr<Window>;

// One thread's message queue.
struct ThreadQueue {
    struct Posted {
        HWND window{};  // null: a thread message
        UINT message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        std::function<void()> dropped;
        std::function<void()> task;  // a call run on the thread (SendMessage, the driver)
    };
    struct Timer {
        HWND window{};
        uintptr_t id = 0;
        std::chrono::milliseconds period{};
        TimePoint due;
    };

    ThreadId thread = 0;
    plat::UniqueFd wakeFd;

    std::mutex mutex;  // guards the members below up to `closed`
    std::deque<Posted> posted;
    std::vector<HWND> toPaint;  // windows marked for WM_PAINT (each once)
    bool quit = false;
    int quitCode = 0;
    bool closed = false;

    // Owner thread only.
    std::vector<Timer> timers;
    ThreadWaiter waiter;
    std::function<void(UINT, WPARAM, LPARAM)> threadHook;

    void Wake();
    // Queue lock NOT held.
    void MarkForPaint(HWND window);
    bool HasPosted();
};
using QueuePtr = std::shared_ptr<ThreadQueue>;

class Model {
public:
    static Model& Get();

    std::mutex mutex;
    std::condition_variable changed;  // a window was created, shown or destroyed
    std::unordered_map<HWND, WindowPtr> windows;
    std::vector<HWND> topLevel;  // z-order, top first
    HWND foreground{};
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by lower-case name
    ATOM nextAtom = 0xC000;
    std::unordered_map<HMENU, MenuPtr> menus;
    std::unordered_map<ThreadId, QueuePtr> queues;
    std::vector<FontInfo> fonts;  // handle = index + 1
    std::function<TimePoint()> clock;
    std::shared_ptr<User> user;
    uint64_t nextHandle = 0x10000;

    // Table lock held.
    WindowPtr Find(HWND window) const;
    uint64_t NewHandle() { return nextHandle++; }

private:
    Model();
};

// Table lock NOT held by the caller in everything below.
WindowPtr FindWindowRecord(HWND window);
// The record, when it exists and the calling thread owns it; otherwise null
// with the last error set.
WindowPtr OwnedWindow(HWND window);
QueuePtr CurrentQueue();
QueuePtr QueueOf(ThreadId thread);
// Runs `fn` on the thread that owns `window` and waits for it (at most
// `timeout` when given). False when the window or its thread is gone or the
// time ran out (the task then still runs later if the thread serves it, so
// it must own what it touches).
bool RunOnWindowThread(HWND window, std::function<void()> fn, std::optional<std::chrono::milliseconds> timeout);

// Sends a notification to the parent: WM_COMMAND MAKEWPARAM(id, code) with
// the control, or WM_NOTIFY with the header filled in.
LRESULT NotifyParentCommand(HWND control, uint16_t code);
LRESULT NotifyParent(HWND control, NMHDR* header, UINT code);

// Takes a window out of the table once it has been told (table lock held):
// its drop target and menu go, its parent and the z-order forget it, and the
// foreground passes on.
void RemoveFromTable(Model& model, const WindowPtr& record);
// When `leaving` is the foreground window, the next visible top-level window
// in the z-order takes its place (table lock held).
void PassForeground(Model& model, HWND leaving);

// Non-client sizes and the client rectangle in window coordinates (table lock held).
RECT ClientArea(const Window& window, const Model& model);
// The screen position of a window's client origin (table lock held).
POINT ClientOriginOnScreen(const Window& window, const Model& model);
// The size of a window's client area (table lock held).
SIZE ClientSize(const Window& window, const Model& model);
// Sends WM_SIZE with the current client size.
void SendSize(HWND window);

int TextWidth(HFONT font, std::u16string_view text);
// The same for a font already looked up (what the table lock holder uses).
int TextWidth(const FontInfo& font, std::u16string_view text);
int LineHeight(HFONT font);
HFONT DefaultFont();

// The display-list entry of one window, shown or not.
std::optional<DisplayItem> DescribeWindow(HWND window);

// Sends WM_PAINT to the calling thread's windows that wait for it.
void PaintPending();

// Runs a modal loop for `window` until it ends, is destroyed or WM_QUIT
// comes. True unless WM_QUIT ended it (it is then posted again) or the
// thread's waiter said its own loop is quitting.
bool RunModalLoop(HWND window, ModalKind kind, const std::function<bool()>& done);

// A modal dialog whose loop tells the user stand-in what kind it is.
INT_PTR RunModalDialog(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param, ModalKind kind);
// The default push button of a dialog (BS_DEFPUSHBUTTON among its
// descendants), else its IDOK control; null when there is neither.
HWND DefaultButton(HWND dialog);

// Built-in classes.
LRESULT StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ListViewProc(HWND, UINT, WPARAM, LPARAM);
LRESULT TabProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ProgressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT DialogProc(HWND, UINT, WPARAM, LPARAM);

bool IsDialogWindow(HWND window);

// What the user does to controls (the driver's actions; owner thread).
bool UserSelect(HWND control, const std::vector<int>& indexes);
bool UserDoubleClick(HWND control, int index);
bool UserType(HWND control, std::u16string_view text);
bool DialogKey(HWND dialog, WPARAM key);

// Menus (table lock held).
void DestroyMenuLocked(Model& model, HMENU menu);
std::vector<MenuLine> MenuLines(const Model& model, HMENU menu);
bool MenuCommandEnabled(HMENU menu, UINT id);

// Drag and drop: the registration is dropped with the window (table lock held).
void ForgetDropTarget(Window& window);

// ASCII case folding for class names and for comparisons that ignore case.
std::u16string LowerAscii(std::u16string_view text);
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b);
// The text without '&' (mnemonic markers; "&&" stands for one '&').
std::u16string WithoutMnemonics(std::u16string_view text);

// The first descendant (depth-first, creation order) for which `match` holds.
template <class Match>
HWND FindDescendant(HWND root, const Match& match)
{
    for (HWND child = GetWindow(root, GW_CHILD); child != kNoWindow; child = GetWindow(child, GW_HWNDNEXT)) {
        if (match(child)) return child;
        if (HWND below = FindDescendant(child, match); below != kNoWindow) return below;
    }
    return kNoWindow;
}

inline HWND FindDescendantById(HWND root, int id)
{
    return FindDescendant(root, [&](HWND w) { return GetDlgCtrlID(w) == id; });
}

template <class T>
T* ControlAs(Window& window)
{
    return std::get_if<T>(&window.control);
}

// Reads or changes a control's state under the table lock; false when the
// window is gone or not that kind of control.
template <class T, class Fn>
bool WithControl(HWND window, Fn&& fn)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    if (!record) return false;
    T* state = ControlAs<T>(*record);
    if (!state) return false;
    fn(*state, *record);
    return true;
}

}  // namespace plat::ui::detail
