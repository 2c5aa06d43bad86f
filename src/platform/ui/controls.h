// The built-in controls of the window model and their messages: static text
// ("Static"), buttons and check boxes ("Button"), edit boxes ("Edit"), list
// boxes ("ListBox"), drop-down boxes ("ComboBox", text only), list views
// ("SysListView32", report view), tab controls ("SysTabControl32") and
// progress bars ("msctls_progress32"). Each is a window class whose procedure
// keeps the control's state, so a control can be subclassed like any window.
//
// A control tells its parent what the user did (the driver plays the user):
// WM_COMMAND with BN_CLICKED, EN_CHANGE, LBN_SELCHANGE or LBN_DBLCLK, and
// WM_NOTIFY with TCN_SELCHANGING / TCN_SELCHANGE, LVN_ITEMCHANGED or
// NM_DBLCLK. As on Windows, changes made through messages notify nobody,
// except that a list view reports every change of an item's state
// (LVN_ITEMCHANGED), whoever made it.
//
// The helpers below (ListBox_InsertString, ...) send the messages; texts in
// and out follow the model's conventions (ui_types.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui_types.h"
#include "platform/ui/window.h"

namespace plat::ui {

// ---- Buttons and check boxes
inline constexpr UINT BS_PUSHBUTTON = 0x0;
inline constexpr UINT BS_DEFPUSHBUTTON = 0x1;
inline constexpr UINT BS_CHECKBOX = 0x2;
inline constexpr UINT BS_AUTOCHECKBOX = 0x3;
inline constexpr UINT BS_TYPEMASK = 0xF;

inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;  // wParam: BST_*
inline constexpr UINT BM_CLICK = 0x00F5;     // a click: an auto check box toggles; the parent hears BN_CLICKED
inline constexpr WPARAM BST_UNCHECKED = 0;
inline constexpr WPARAM BST_CHECKED = 1;
inline constexpr uint16_t BN_CLICKED = 0;

// ---- Static text and edit boxes
inline constexpr UINT SS_LEFT = 0x0;
inline constexpr UINT SS_BITMAP = 0xE;
inline constexpr UINT SS_ETCHEDHORZ = 0x10;
// A static's text that is wider than the static shows its start that fits,
// ending in "…" (EllipsizeEnd, display_list.h); its window text stays whole.
inline constexpr UINT SS_ENDELLIPSIS = 0x4000;
inline constexpr UINT ES_AUTOHSCROLL = 0x80;
inline constexpr uint16_t EN_CHANGE = 0x0300;

// ---- List boxes
// Lines have a text and a value; selection is single (the current line) or,
// with LBS_MULTIPLESEL or LBS_EXTENDEDSEL, any set of lines. The top index is
// at most count - (client height / line height), at least 0.
inline constexpr UINT LBS_NOTIFY = 0x0001;
inline constexpr UINT LBS_MULTIPLESEL = 0x0008;
inline constexpr UINT LBS_HASSTRINGS = 0x0040;
inline constexpr UINT LBS_NOINTEGRALHEIGHT = 0x0100;
inline constexpr UINT LBS_EXTENDEDSEL = 0x0800;
inline constexpr UINT LBS_DISABLENOSCROLL = 0x1000;

inline constexpr UINT LB_ADDSTRING = 0x0180;          // lParam text; index of the new line
inline constexpr UINT LB_INSERTSTRING = 0x0181;       // wParam index (-1: at the end), lParam text
inline constexpr UINT LB_DELETESTRING = 0x0182;       // wParam index; lines left
inline constexpr UINT LB_RESETCONTENT = 0x0184;
inline constexpr UINT LB_SETSEL = 0x0185;             // multiple selection: wParam select, lParam index (-1: all)
inline constexpr UINT LB_SETCURSEL = 0x0186;          // single selection: wParam index (-1: none)
inline constexpr UINT LB_GETSEL = 0x0187;
inline constexpr UINT LB_GETCURSEL = 0x0188;
inline constexpr UINT LB_GETTEXT = 0x0189;            // wParam index, lParam std::u16string*; length or LB_ERR
inline constexpr UINT LB_GETTEXTLEN = 0x018A;
inline constexpr UINT LB_GETCOUNT = 0x018B;
inline constexpr UINT LB_GETTOPINDEX = 0x018E;
inline constexpr UINT LB_GETSELCOUNT = 0x0190;        // LB_ERR for a single-selection list
inline constexpr UINT LB_GETSELITEMS = 0x0191;        // wParam max, lParam std::vector<int>*; count
inline constexpr UINT LB_GETHORIZONTALEXTENT = 0x0193;
inline constexpr UINT LB_SETHORIZONTALEXTENT = 0x0194;
inline constexpr UINT LB_SETTOPINDEX = 0x0197;
inline constexpr UINT LB_GETITEMDATA = 0x0199;
inline constexpr UINT LB_SETITEMDATA = 0x019A;
inline constexpr UINT LB_SELITEMRANGE = 0x019B;       // wParam select, lParam MAKELPARAM(first, last)
inline constexpr UINT LB_GETITEMHEIGHT = 0x01A1;
inline constexpr UINT LB_FINDSTRINGEXACT = 0x01A2;    // wParam start (-1: from the top), lParam text; ignores case
inline constexpr LRESULT LB_ERR = -1;
inline constexpr uint16_t LBN_SELCHANGE = 1;
inline constexpr uint16_t LBN_DBLCLK = 2;

// ---- List views (report view; the first column's text is the item's text)
inline constexpr UINT LVS_REPORT = 0x0001;
inline constexpr UINT LVS_SINGLESEL = 0x0004;
inline constexpr UINT LVS_SHOWSELALWAYS = 0x0008;
inline constexpr UINT LVS_NOLABELWRAP = 0x0080;

inline constexpr UINT LVIF_TEXT = 0x1;
inline constexpr UINT LVIF_IMAGE = 0x2;
inline constexpr UINT LVIF_PARAM = 0x4;
inline constexpr UINT LVIF_STATE = 0x8;
inline constexpr UINT LVIS_FOCUSED = 0x1;
inline constexpr UINT LVIS_SELECTED = 0x2;
inline constexpr LPARAM LVNI_ALL = 0x0;
inline constexpr LPARAM LVNI_SELECTED = 0x2;
inline constexpr UINT LVFI_STRING = 0x2;
inline constexpr UINT LVCF_FMT = 0x1;
inline constexpr UINT LVCF_WIDTH = 0x2;
inline constexpr UINT LVCF_TEXT = 0x4;
inline constexpr int LVCFMT_IMAGE = 0x800;
inline constexpr WPARAM LVSIL_SMALL = 1;

struct LVITEM {
    UINT mask = 0;
    int iItem = 0;
    int iSubItem = 0;
    UINT state = 0;
    UINT stateMask = 0;
    std::u16string text;
    int iImage = 0;
    LPARAM lParam = 0;
};
struct LVCOLUMN {
    UINT mask = 0;
    int fmt = 0;
    int cx = 0;
    std::u16string text;
};
struct LVFINDINFO {
    UINT flags = LVFI_STRING;
    std::u16string text;  // LVFI_STRING: the whole text, ignoring case
};
// WM_NOTIFY block of LVN_ITEMCHANGED and NM_DBLCLK.
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem = -1;
    int iSubItem = 0;
    UINT uNewState = 0;
    UINT uOldState = 0;
    UINT uChanged = 0;
    LPARAM lParam = 0;
};

inline constexpr UINT LVM_SETIMAGELIST = 0x1003;       // wParam LVSIL_*, lParam the list's handle (kept); previous
inline constexpr UINT LVM_GETITEMCOUNT = 0x1004;
inline constexpr UINT LVM_DELETEITEM = 0x1008;
inline constexpr UINT LVM_DELETEALLITEMS = 0x1009;
inline constexpr UINT LVM_GETNEXTITEM = 0x100C;        // wParam start (-1: from the top), lParam LVNI_*
inline constexpr UINT LVM_GETCOLUMNWIDTH = 0x101D;
inline constexpr UINT LVM_SETCOLUMNWIDTH = 0x101E;
inline constexpr UINT LVM_SETITEMSTATE = 0x102B;       // wParam index (-1: all), lParam const LVITEM* (state, stateMask)
inline constexpr UINT LVM_GETITEMSTATE = 0x102C;       // wParam index, lParam mask
inline constexpr UINT LVM_GETSELECTEDCOUNT = 0x1032;
inline constexpr UINT LVM_GETITEM = 0x104B;            // lParam LVITEM* (iItem in, the rest out)
inline constexpr UINT LVM_INSERTITEM = 0x104D;         // lParam const LVITEM*; index or -1
inline constexpr UINT LVM_FINDITEM = 0x1053;           // wParam start (-1: from the top), lParam const LVFINDINFO*
inline constexpr UINT LVM_INSERTCOLUMN = 0x1061;       // wParam index, lParam const LVCOLUMN*
inline constexpr UINT LVM_GETITEMTEXT = 0x1073;        // wParam index, lParam std::u16string*; length
inline constexpr UINT LVM_SETITEMTEXT = 0x1074;        // wParam index, lParam const char16_t*
inline constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);

// ---- Tab controls
// The display area (TCM_ADJUSTRECT) lies 2 px inside the window's left, right
// and bottom edges and below the 21-px row of tabs plus 2 px.
inline constexpr UINT TCIF_TEXT = 0x1;
struct TCITEM {
    UINT mask = TCIF_TEXT;
    std::u16string text;
};
inline constexpr UINT TCM_GETITEMCOUNT = 0x1304;
inline constexpr UINT TCM_DELETEALLITEMS = 0x1309;
inline constexpr UINT TCM_GETCURSEL = 0x130B;
inline constexpr UINT TCM_SETCURSEL = 0x130C;  // no notification; previous selection
inline constexpr UINT TCM_ADJUSTRECT = 0x1328; // wParam false: window to display area; true: back; lParam RECT*
inline constexpr UINT TCM_GETITEM = 0x133C;    // wParam index, lParam TCITEM*
inline constexpr UINT TCM_INSERTITEM = 0x133E; // wParam index, lParam const TCITEM*; index or -1
inline constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
inline constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);  // answering non-zero keeps the selection
inline constexpr int kTabRowHeight = 21;

// ---- Progress bars (range 0 .. 100 at first; the position stays in the range)
inline constexpr UINT PBM_SETRANGE = 0x0401;   // lParam MAKELPARAM(min, max); previous range likewise
inline constexpr UINT PBM_SETPOS = 0x0402;     // previous position
inline constexpr UINT PBM_DELTAPOS = 0x0403;
inline constexpr UINT PBM_SETRANGE32 = 0x0406; // wParam min, lParam max
inline constexpr UINT PBM_GETRANGE = 0x0407;   // wParam true: min, false: max
inline constexpr UINT PBM_GETPOS = 0x0408;

// ---- Helpers
int ListBox_AddString(HWND list, std::u16string_view text);
int ListBox_InsertString(HWND list, int index, std::u16string_view text);
int ListBox_GetCount(HWND list);
std::u16string ListBox_GetText(HWND list, int index);
std::vector<int> ListBox_GetSelItems(HWND list);

int ListView_InsertColumn(HWND list, int index, const LVCOLUMN& column);
int ListView_InsertItem(HWND list, const LVITEM& item);
int ListView_GetItemCount(HWND list);
std::u16string ListView_GetItemText(HWND list, int index);
int ListView_GetNextItem(HWND list, int start, LPARAM flags);
bool ListView_SetItemState(HWND list, int index, UINT state, UINT mask);

int TabCtrl_InsertItem(HWND tab, int index, std::u16string_view text);
int TabCtrl_GetCurSel(HWND tab);
int TabCtrl_SetCurSel(HWND tab, int index);
void TabCtrl_AdjustRect(HWND tab, bool larger, RECT* rect);

}  // namespace plat::ui
