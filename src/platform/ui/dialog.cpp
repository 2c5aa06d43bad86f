// Dialogs: the dialog class, creation from templates, modal runs, the dialog
// keys and message boxes.
#include "platform/ui/model.h"

#include <algorithm>
#include <cmath>

#include "platform/win32/plat_error.h"
#include "platform/win32/plat_thread.h"

namespace plat::ui {
namespace detail {

namespace {

// Works in double, so the product cannot overflow int, and rounds to the nearest pixel with halves
// away from zero: 7 units across give 7 * 6 / 4 = 10.5, so 11, and -7 gives -11.
int ScaleUnits(int value, int multiplier, int divisor)
{
    return static_cast<int>(std::lround(static_cast<double>(value) * multiplier / divisor));
}
// The scale is fixed and ignores the dialog's font: 4 units across are 6 px and 8 units down are
// 13 px, so a 50 x 14 button becomes 75 x 23 px.
int UnitsToX(int units) { return ScaleUnits(units, 6, 4); }
int UnitsToY(int units) { return ScaleUnits(units, 13, 8); }

}  // namespace

bool IsDialogWindow(HWND window)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    return record && record->isDialog;
}

namespace {

// Creates the window hidden, attaches the procedure, adds the controls, then sends WM_INITDIALOG.
// Every failure returns kNoWindow. A modal dialog comes back still hidden, because RunModalDialog
// decides whether to show it.
HWND CreateDialogCore(const DialogTemplate& dialog, HWND parent, DLGPROC proc, LPARAM param, bool modal)
{
    UINT style = dialog.style;
    UINT exStyle = dialog.exStyle;
    if (style & DS_MODALFRAME) exStyle |= WS_EX_DLGMODALFRAME;
    const bool child = (style & WS_CHILD) != 0;

    // The window's size is the client size from the template plus its frame.
    Window probe;
    probe.style = style & ~WS_MINIMIZE;
    probe.exStyle = exStyle;
    // The frame is measured on a large made-up window: what ClientArea leaves out of the 10000 px
    // on each side is the frame. A client area from 3 to 9997 across would add 3 + 3 = 6 px to the
    // width.
    probe.rect = RECT{0, 0, 10000, 10000};
    RECT area = ClientArea(probe, Model::Get());
    const int width = UnitsToX(dialog.cx) + area.left + (10000 - area.right);
    const int height = UnitsToY(dialog.cy) + area.top + (10000 - area.bottom);
    int x = UnitsToX(dialog.x);
    int y = UnitsToY(dialog.y);
    // A child keeps its template position, relative to its parent. Other dialogs need screen
    // coordinates: centred on the screen, or offset from the parent's client origin.
    if (!child) {
        if (style & DS_CENTER) {
            x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
            y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
        } else if (parent != kNoWindow) {
            POINT origin{x, y};
            if (ClientToScreen(parent, &origin)) x = origin.x, y = origin.y;
        }
    }
    // WS_VISIBLE is held back so that the dialog does not appear before its controls exist and
    // WM_INITDIALOG has run. Messages sent during this call find no dlgProc yet and get
    // DialogProc's default handling.
    HWND window = CreateWindowEx(exStyle, u"#32770", dialog.caption, style & ~WS_VISIBLE, x, y, width, height,
                                 parent, 0, 0);
    if (window == kNoWindow) return kNoWindow;
    const HFONT font = CreatePointFont(dialog.fontSize, dialog.fontFace);
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        if (!record) return kNoWindow;
        // From here on DialogProc passes messages to the caller's procedure, so it can receive
        // some before WM_INITDIALOG.
        record->isDialog = true;
        record->modal = modal;
        record->dlgProc = std::make_shared<const DLGPROC>(std::move(proc));
        record->font = font;
    }
    HWND first = kNoWindow;
    for (const DialogItemTemplate& item : dialog.items) {
        HWND control = CreateWindowEx(item.exStyle, item.className, item.text,
                                      item.style | WS_CHILD | (item.hidden ? 0 : WS_VISIBLE), UnitsToX(item.x),
                                      UnitsToY(item.y), UnitsToX(item.cx), UnitsToY(item.cy), window, item.id);
        // One control that cannot be created fails the whole dialog; destroying the window here
        // keeps a half-built one from being left behind.
        if (control == kNoWindow) {
            (void)DestroyWindow(window);
            return kNoWindow;
        }
        SendMessage(control, WM_SETFONT, static_cast<WPARAM>(font), 0);
        if (first == kNoWindow) first = control;
    }
    SendMessage(window, WM_INITDIALOG, static_cast<WPARAM>(first), param);
    // The procedure may have destroyed the dialog while handling WM_INITDIALOG, so the handle is
    // checked again before use.
    if (!IsWindow(window)) return kNoWindow;
    if ((style & WS_VISIBLE) && !modal) (void)ShowWindow(window, child ? SW_SHOWNA : SW_SHOW);
    return window;
}

}  // namespace

// The procedure is copied under the lock but called outside it, so it can call functions that take
// the model's mutex. The shared pointer keeps it alive even if the window is destroyed during the
// call.
LRESULT DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<const DLGPROC> proc;
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        if (record && record->isDialog) {
            proc = record->dlgProc;
            // Cleared before each call, so an answer left from an earlier message is not returned
            // for this one. A nested message to the same dialog clears it too, so a procedure
            // should set its result last.
            record->msgResult = 0;
        }
    }
    if (proc && *proc) {
        // Non-zero means handled, and the real answer is then read from DWLP_MSGRESULT.
        // WM_INITDIALOG is the exception: its return value is itself the answer.
        if (INT_PTR handled = (*proc)(window, message, wParam, lParam); handled != 0)
            return message == WM_INITDIALOG ? handled : GetWindowLongPtr(window, DWLP_MSGRESULT);
    }
    switch (message) {
    case WM_CLOSE:
        // Closing is turned into a Cancel command, even without a Cancel button. The window is not
        // destroyed here, so a procedure that ignores IDCANCEL keeps the dialog open.
        SendMessage(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), ToLParam(GetDlgItem(window, IDCANCEL)));
        return 0;
    case WM_INITDIALOG:
        return 1;
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

// Returns EndDialog's result, 0 if the dialog was destroyed without one, or -1 if it could not be
// created.
INT_PTR RunModalDialog(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param, ModalKind kind)
{
    // The owner is disabled before the dialog exists, so WM_INITDIALOG sees it so.
    const HWND ownerRoot = owner != kNoWindow ? GetAncestor(owner, GA_ROOT) : kNoWindow;
    bool ownerDisabled = false;
    // An owner that is already disabled, or belongs to another thread, is left alone. The flag
    // makes sure that only a run which disabled the owner enables it again, so a nested dialog
    // does not wake a window its outer dialog has blocked.
    if (ownerRoot != kNoWindow && IsWindowEnabled(ownerRoot) &&
        GetWindowThreadId(ownerRoot) == plat::CurrentThreadId()) {
        (void)EnableWindow(ownerRoot, false);
        ownerDisabled = true;
    }
    const HWND window = CreateDialogCore(dialog, ownerRoot, std::move(proc), param, true);
    // Holding the record keeps ended and endResult readable after the window itself is gone.
    WindowPtr record = FindWindowRecord(window);
    if (!record) {
        if (ownerDisabled) (void)EnableWindow(ownerRoot, true);
        return -1;
    }
    auto ended = [&] {
        std::lock_guard lock(Model::Get().mutex);
        return record->ended || record->gone;
    };
    // If WM_INITDIALOG already called EndDialog, the dialog is never shown.
    if (!ended() && !IsWindowVisible(window)) (void)ShowWindow(window, SW_SHOW);
    (void)RunModalLoop(window, kind, ended);

    INT_PTR result = 0;
    {
        std::lock_guard lock(Model::Get().mutex);
        if (record->ended) result = record->endResult;
    }
    // The owner is enabled before the dialog is destroyed, so that it can take activation when the
    // dialog goes away.
    if (ownerDisabled && IsWindow(ownerRoot)) (void)EnableWindow(ownerRoot, true);
    if (IsWindow(window)) (void)DestroyWindow(window);
    if (ownerRoot != kNoWindow && IsWindowVisible(ownerRoot)) (void)SetForegroundWindow(ownerRoot);
    return result;
}

// The type is compared under BS_TYPEMASK because the style also carries WS_* bits. Without a
// default push button the control with id IDOK is used, and the result may still be kNoWindow.
HWND DefaultButton(HWND dialog)
{
    HWND button = FindDescendant(dialog, [](HWND w) {
        return EqualsIgnoringCase(GetClassName(w), u"Button") &&
               (static_cast<UINT>(GetWindowLongPtr(w, GWL_STYLE)) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    });
    return button != kNoWindow ? button : FindDescendantById(dialog, IDOK);
}

// Returns true if the key was turned into a command. The root window is tried first, so a dialog
// nested in another dialog hands its keys to the outer one; the walk up the parents serves dialogs
// embedded in an ordinary window.
bool DialogKey(HWND window, WPARAM key)
{
    HWND dialog = GetAncestor(window, GA_ROOT);
    if (!IsDialogWindow(dialog)) {
        dialog = window;
        while (dialog != kNoWindow && !IsDialogWindow(dialog))
            dialog = GetAncestor(dialog, GA_PARENT);
        if (dialog == kNoWindow) return false;
    }
    if (key == VK_RETURN) {
        HWND button = DefaultButton(dialog);
        // A disabled button blocks the key, whereas a missing one does not: IDOK is then sent
        // without a control. Escape treats IDCANCEL the same way.
        if (button != kNoWindow && !IsWindowEnabled(button)) return false;
        const int id = button != kNoWindow ? GetDlgCtrlID(button) : IDOK;
        SendMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), BN_CLICKED), ToLParam(button));
        return true;
    }
    if (key == VK_ESCAPE) {
        HWND cancel = FindDescendantById(dialog, IDCANCEL);
        if (cancel != kNoWindow && !IsWindowEnabled(cancel)) return false;
        SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), ToLParam(cancel));
        return true;
    }
    return false;
}

}  // namespace detail

using namespace detail;

INT_PTR DialogBoxIndirectParam(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param)
{
    return RunModalDialog(dialog, owner, std::move(proc), param, ModalKind::Dialog);
}

HWND CreateDialogIndirectParam(const DialogTemplate& dialog, HWND parent, DLGPROC proc, LPARAM param)
{
    return CreateDialogCore(dialog, parent, std::move(proc), param, false);
}

// Only records the result and hides the window. For a modal run, RunModalDialog then sees the flag
// and destroys the dialog; a modeless dialog stays hidden until its creator destroys it.
bool EndDialog(HWND dialog, INT_PTR result)
{
    WindowPtr record = OwnedWindow(dialog);
    if (!record) return false;
    {
        std::lock_guard lock(Model::Get().mutex);
        if (!record->isDialog) return false;
        record->ended = true;
        record->endResult = result;
    }
    (void)ShowWindow(dialog, SW_HIDE);
    return true;
}

bool IsModalDialogRunning(HWND dialog)
{
    WindowPtr record = FindWindowRecord(dialog);
    if (!record) return false;
    std::lock_guard lock(Model::Get().mutex);
    return record->isDialog && record->modal && !record->ended && !record->gone;
}

// Each edge is scaled and rounded by itself, so a mapped width can differ from the scaled width: 1
// to 4 units becomes 2 to 6 px, 4 px wide, while 3 units alone give 5 px.
bool MapDialogRect(HWND dialog, RECT* rect)
{
    if (!rect || !IsWindow(dialog)) return false;
    *rect = RECT{UnitsToX(rect->left), UnitsToY(rect->top), UnitsToX(rect->right), UnitsToY(rect->bottom)};
    return true;
}

bool SetDlgItemText(HWND dialog, int id, std::u16string_view text)
{
    return SetWindowText(GetDlgItem(dialog, id), text);
}

std::u16string GetDlgItemText(HWND dialog, int id)
{
    return GetWindowText(GetDlgItem(dialog, id));
}

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    return SendMessage(GetDlgItem(dialog, id), message, wParam, lParam);
}

int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type)
{
    struct Button {
        int id;
        const char16_t* label;
    };
    std::vector<Button> buttons;
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        buttons = {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
        break;
    case MB_YESNOCANCEL:
        buttons = {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
        break;
    case MB_YESNO:
        buttons = {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
        break;
    case MB_RETRYCANCEL:
        buttons = {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
        break;
    default:
        buttons = {{IDOK, u"OK"}};
        break;
    }
    // The default button's number sits in bits 8 and up: MB_DEFBUTTON2 (0x100) gives index 1. It
    // is capped at the last button, so a third default in a Yes/No box selects No.
    const size_t defaultIndex = std::min<size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
    const char16_t* icon = nullptr;
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
        icon = u"Error";
        break;
    case MB_ICONQUESTION:
        icon = u"Question";
        break;
    case MB_ICONEXCLAMATION:
        icon = u"Exclamation";
        break;
    case MB_ICONINFORMATION:
        icon = u"Information";
        break;
    default:
        break;
    }

    // Layout in dialog units: a character is 4 units wide and a line 8 high.
    constexpr int kMargin = 7, kIcon = 21, kButtonWidth = 50, kButtonHeight = 14, kGap = 4;
    // Only '\n' starts a new line; text is not wrapped. "Yes?\nNo" has 2 lines and a longest line
    // of 4, so it takes 16 x 16 units.
    int lines = 1, longest = 0, current = 0;
    for (char16_t c : text) {
        if (c == u'\n') {
            ++lines;
            current = 0;
        } else {
            longest = std::max(longest, ++current);
        }
    }
    const int textX = kMargin + (icon ? kIcon + kGap : 0);
    const int textWidth = longest * 4;
    const int textHeight = lines * 8;
    // The buttons go below the taller of text and icon: one line gives 7 + 8 + 7 = 22 without an
    // icon and 7 + 21 + 7 = 35 with one.
    const int rowY = kMargin + std::max(textHeight, icon ? kIcon : 0) + kMargin;
    // The last button has no gap after it: two buttons take 2 * 54 - 4 = 104 units, so such a box
    // is at least 118 wide.
    const int rowWidth = static_cast<int>(buttons.size()) * (kButtonWidth + kGap) - kGap;
    const int width = std::max(textX + textWidth + kMargin, rowWidth + 2 * kMargin);

    std::vector<DialogItemTemplate> items;
    if (icon) items.push_back({u"Static", icon, 20, kMargin, kMargin, kIcon, kIcon, 0x3});
    items.push_back({u"Static", text, 0xFFFF, textX, kMargin, textWidth, textHeight, SS_LEFT});
    int x = (width - rowWidth) / 2;
    for (size_t i = 0; i < buttons.size(); ++i) {
        items.push_back({u"Button", buttons[i].label, buttons[i].id, x, rowY, kButtonWidth, kButtonHeight,
                         (i == defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP});
        x += kButtonWidth + kGap;
    }
    DialogTemplate dialog;
    dialog.caption = caption;
    dialog.cx = width;
    dialog.cy = rowY + kButtonHeight + kMargin;
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    dialog.items = items;

    std::vector<int> ids;
    for (const Button& b : buttons)
        ids.push_back(b.id);
    // Takes its own copy of the ids. A command from outside the set is swallowed, so Escape or
    // closing does nothing in a Yes/No box; a box with just OK treats cancelling as OK.
    auto proc = [ids](HWND box, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) return 1;
        if (message != WM_COMMAND) return 0;
        const int id = LOWORD(wParam);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            (void)EndDialog(box, id);
        } else if (id == IDCANCEL && ids.size() == 1 && ids.front() == IDOK) {
            (void)EndDialog(box, IDOK);
        }
        return 1;
    };
    const INT_PTR result = RunModalDialog(dialog, owner, proc, 0, ModalKind::MessageBox);
    // A box that could not be created (-1) returns 0, which is none of the button ids.
    return result < 0 ? 0 : static_cast<int>(result);
}

}  // namespace plat::ui
