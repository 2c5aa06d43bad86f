// Dialogs of the window model: dialog templates as C++ data, modal and
// modeless dialogs with their dialog procedures, and message boxes.
//
//     constexpr DialogItemTemplate kItems[] = {
//         {u"Button", u"OK", IDOK, 279, 212, 50, 14, BS_DEFPUSHBUTTON},
//         {u"Static", u"", 321, 5, 216, 99, 9, SS_LEFT},
//     };
//     constexpr DialogTemplate kAbout{.caption = u"About", .cx = 337, .cy = 233,
//                                     .style = WS_POPUP | WS_CAPTION | DS_MODALFRAME, .items = kItems};
//     INT_PTR id = DialogBoxIndirectParam(kAbout, owner, AboutProc);
//
// A dialog is a window of class "#32770" with its controls as children
// (created in template order, so GW_CHILD and GW_HWNDNEXT walk them in that
// order). Its procedure gets WM_INITDIALOG after the controls exist and
// answers non-zero for the messages it handles; the result of a handled
// message is what the procedure put in DWLP_MSGRESULT (cleared before each
// call), except for WM_INITDIALOG, whose result is the procedure's own. For a
// message it does not handle the dialog does this:
// - WM_CLOSE sends WM_COMMAND IDCANCEL (the dialog procedure decides whether
//   that ends the dialog);
// - everything else answers 0.
// The Enter and Escape keys (driver.h) send WM_COMMAND with the default push
// button's id (BS_DEFPUSHBUTTON, else IDOK) or IDCANCEL, unless that button
// exists and is disabled.
//
// A modal dialog disables its owner (before WM_INITDIALOG), shows itself
// after WM_INITDIALOG unless it is visible already (or has ended), runs a
// nested message loop on the calling thread until EndDialog, then enables the
// owner and destroys itself. When nothing else is to be done, the loop lets
// the user stand-in act (user.h). WM_QUIT ends the loop too: it is posted
// again for the outer loop and the dialog gives 0; so does a thread waiter
// that says its own loop is quitting (window.h).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ui/ui_types.h"
#include "platform/ui/window.h"

namespace plat::ui {

// A dialog procedure: non-zero when it handled the message.
using DLGPROC = std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)>;

// One control of a template. Position and size are in dialog units relative
// to the dialog's client area. The control is created with WS_CHILD added and,
// unless `hidden`, WS_VISIBLE.
struct DialogItemTemplate {
    std::u16string_view className = {};
    std::u16string_view text = {};
    int id = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT style = 0;
    UINT exStyle = 0;
    bool hidden = false;
};

// A dialog: position and size in dialog units (a child dialog relative to its
// parent's client area, a top-level one to the owner's client area or, with
// DS_CENTER, centred on the screen). The font is given to every control.
struct DialogTemplate {
    std::u16string_view caption = {};
    std::u16string_view fontFace = u"MS Shell Dlg";
    int fontSize = 8;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    UINT exStyle = 0;
    std::span<const DialogItemTemplate> items = {};
};

// Runs a modal dialog; gives the value passed to EndDialog, or -1 when the
// dialog could not be created.
INT_PTR DialogBoxIndirectParam(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param = 0);
// Creates a modeless dialog (a child dialog with WS_CHILD in its style) and
// returns it after WM_INITDIALOG; null on failure.
HWND CreateDialogIndirectParam(const DialogTemplate& dialog, HWND parent, DLGPROC proc, LPARAM param = 0);
// Ends a modal dialog with `result` (its loop ends when it next looks); hides
// a modeless one. False for a window that is not a dialog.
[[nodiscard]] bool EndDialog(HWND dialog, INT_PTR result);
// True while a modal dialog runs and has not ended.
bool IsModalDialogRunning(HWND dialog);

// Converts a rectangle from dialog units to pixels.
bool MapDialogRect(HWND dialog, RECT* rect);

[[nodiscard]] bool SetDlgItemText(HWND dialog, int id, std::u16string_view text);
std::u16string GetDlgItemText(HWND dialog, int id);
LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

// A modal message box: the text in a static control (id 0xFFFF), the buttons
// that the MB_* type names ("OK", "Cancel", "&Yes", "&No", "&Retry") with the
// ids IDOK, IDCANCEL, IDYES, IDNO, IDRETRY; the first button is the default
// one unless MB_DEFBUTTON2 or 3 says otherwise. Escape and the close box give
// IDCANCEL when there is a Cancel button, IDOK for a box with only OK, and do
// nothing otherwise. Gives the id of the button pressed, or 0 when the box
// could not be shown. A box with no owner is a top-level window of its own.
int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type);

}  // namespace plat::ui
