// The choosers of the window model: the open-file dialog (with a caller's
// child template and hook procedure) and the folder picker. Both are modal
// windows like any dialog, so the driver can read and press them; the files
// and folders they show are the real file system's. Paths use '/'.
//
// The open-file dialog ("#32770", title `title` or "Open") holds:
//   stc4 "Look &in:" and cmb2, whose text is the folder shown;
//   lst2, the container of the file view: a list view with id 1 listing the
//     folder (folders first, then files that match the filter, each sorted by
//     name ignoring case; names starting with '.' and names that are not
//     UTF-8 are not shown; an item's lParam is 1 for a folder, 0 for a file);
//   stc3 "File &name:" and edt1, the file name field;
//   stc2 "Files of &type:" and cmb1, the filter's name;
//   IDOK "&Open" (the default button) and IDCANCEL "Cancel".
// With OFN_ENABLETEMPLATE the caller's template becomes a child dialog below
// those controls, run by the hook (OFN_ENABLEHOOK), whose WM_INITDIALOG
// carries the OPENFILENAME*; the whole dialog grows to hold it and the child
// gets WM_SIZE whenever the dialog's size changes. The hook talks to the
// dialog (its parent) with CDM_* messages and hears CDN_* notifications.
//
// What the user does:
// - selecting items in the file view puts the selected files' names into
//   the file name field (one name as it is; several each in double quotes,
//   separated by spaces; folders are left out), then CDN_SELCHANGE;
// - "&Open", Enter, or a double click on a file: when exactly one folder is
//   selected (or the field names a folder) the view enters it (CDN_FOLDERCHANGE);
//   otherwise the names of the field, joined to the folder, are the result:
//   the hook hears CDN_FILEOK and keeps the dialog open by answering non-zero
//   (DWLP_MSGRESULT); with OFN_FILEMUSTEXIST every name must exist; without
//   OFN_ALLOWMULTISELECT only one name is taken;
// - a double click on a folder enters it; "Cancel", Escape or the close box
//   end the dialog with nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/ui_types.h"

namespace plat::ui {

// Control ids of the open-file dialog.
inline constexpr int stc2 = 1089;  // "Files of type" label
inline constexpr int stc3 = 1090;  // "File name" label
inline constexpr int stc4 = 1091;  // "Look in" label
inline constexpr int lst2 = 1121;  // file view container (the view is its child 1)
inline constexpr int cmb1 = 1136;  // file types
inline constexpr int cmb2 = 1137;  // folder shown
inline constexpr int edt1 = 1152;  // file name field
inline constexpr int kFileViewId = 1;

inline constexpr UINT OFN_HIDEREADONLY = 0x00000004;
inline constexpr UINT OFN_ENABLEHOOK = 0x00000020;
inline constexpr UINT OFN_ENABLETEMPLATE = 0x00000040;
inline constexpr UINT OFN_ALLOWMULTISELECT = 0x00000200;
inline constexpr UINT OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr UINT OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr UINT OFN_EXPLORER = 0x00080000;
inline constexpr UINT OFN_ENABLESIZING = 0x00800000;

// Messages to the open-file dialog (the hook's parent). The text messages
// give the text's length plus 1 and store it in the std::u16string* of
// lParam when wParam (the caller's buffer size in units, the final NUL
// counted) is large enough; a negative result is a failure.
inline constexpr UINT CDM_GETSPEC = WM_USER + 100;        // the file name field
inline constexpr UINT CDM_GETFILEPATH = WM_USER + 101;    // folder and field joined
inline constexpr UINT CDM_GETFOLDERPATH = WM_USER + 102;  // the folder shown
inline constexpr UINT CDM_SETCONTROLTEXT = WM_USER + 104; // wParam id, lParam const char16_t*
inline constexpr UINT CDM_HIDECONTROL = WM_USER + 105;    // wParam id

// Notifications to the hook (WM_NOTIFY with an OFNOTIFY).
inline constexpr UINT CDN_INITDONE = static_cast<UINT>(-601);
inline constexpr UINT CDN_SELCHANGE = static_cast<UINT>(-602);
inline constexpr UINT CDN_FOLDERCHANGE = static_cast<UINT>(-603);
inline constexpr UINT CDN_FILEOK = static_cast<UINT>(-606);

struct OPENFILENAME {
    HWND hwndOwner{};
    // (shown name, patterns separated by ';') pairs; none means "All Files (*.*)", "*.*".
    std::vector<std::pair<std::u16string, std::u16string>> filters;
    int nFilterIndex = 1;  // 1-based
    std::u16string title;
    std::u16string initialDir;  // none or not a folder: the user's home
    UINT flags = OFN_EXPLORER;
    const DialogTemplate* templ = nullptr;  // OFN_ENABLETEMPLATE
    DLGPROC hook;                           // OFN_ENABLEHOOK
    LPARAM lCustData = 0;
    size_t nMaxFile = 260;  // the room for the result, in units (the joined paths and their NULs)
    // Out: the chosen paths (after a true result).
    std::vector<std::u16string> files;
};

struct OFNOTIFY {
    NMHDR hdr;
    OPENFILENAME* lpOFN = nullptr;
};

// Runs the open-file dialog modally. True when names were chosen (in
// ofn->files); false when cancelled, when the result did not fit nMaxFile, or
// when the dialog could not be made.
bool GetOpenFileName(OPENFILENAME* ofn);

// The folder picker (the file-open dialog object in folder mode). Its window
// ("#32770", the title or "Select Folder") shows the folder in the edit box
// edt1, with "Select Folder" (IDOK) and "Cancel"; "Select Folder" ends it only
// when the box names an existing folder by an absolute path.
inline constexpr uint32_t FOS_PICKFOLDERS = 0x20;
inline constexpr uint32_t SIGDN_DESKTOPABSOLUTEPARSING = 0x80028000;

class FileOpenDialog {
public:
    HRESULT SetTitle(std::u16string_view title);
    HRESULT GetOptions(uint32_t* options);
    HRESULT SetOptions(uint32_t options);
    HRESULT SetFolder(std::u16string_view folder);
    // Runs it modally: S_OK when a folder was chosen, HRESULT_CANCELLED when
    // the user cancelled, E_NOTIMPL without FOS_PICKFOLDERS (only folders are
    // picked here), E_FAIL when the window could not be made.
    HRESULT Show(HWND owner);
    // The folder chosen by the last successful Show (SIGDN_DESKTOPABSOLUTEPARSING
    // is its absolute path); E_FAIL before one.
    HRESULT GetResult(uint32_t form, std::u16string* path);

private:
    std::u16string mTitle;
    std::u16string mFolder;
    uint32_t mOptions = 0;
    std::u16string mResult;
    bool mHasResult = false;
};

// What a chooser on the screen (the desktop layer, which plays the person's
// pick into these dialogs) picked but could not play: a hidden or gone item,
// a name that is not UTF-8, a folder that cannot be shown. The layer notes
// each path as the file system has it, on the dialog's own thread; whoever
// ran the dialog takes them once it returned, to judge and report them as
// picks of its own, so that no pick is dropped without a word. Each dialog
// begins with none.
void NoteLeftOutPick(std::string path);
std::vector<std::string> TakeLeftOutPicks();

}  // namespace plat::ui
