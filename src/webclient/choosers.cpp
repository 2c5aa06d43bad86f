/*
 * Lets the user choose paths to upload, in the system's open-file dialog extended with a list of
 * its own, and a folder to download into. In the upload dialog, UploadDialogHook receives the
 * messages: "Add", a double-clicked file and a drop all end in AddToList, and UpdateButtons then
 * matches the buttons to the list and the selection. "OK" copies the list into the caller's set
 * and closes the system dialog through its "Cancel", so the set and not the dialog's return value
 * carries the answer. The folder last added from is shared by the whole process under a mutex and
 * is where the next upload chooser opens.
 */
#include "webclient/choosers.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/drag_drop.h"
#include "platform/win32/utf.h"
#include "webclient/webclient_strings.h"

using namespace plat::ui;

// ---- The remembered folder

namespace {

// A static inside a function is made on first use, even with several threads calling, so the lock
// is ready however early it is needed.
std::mutex& LastFolderLock()
{
    static std::mutex lock;
    return lock;
}

// Hands out a reference, so the caller must hold LastFolderLock for as long as it uses it.
std::u16string& LastFolder()
{
    static std::u16string folder;
    return folder;
}

// The longest path read from the list or a drop, in characters.
constexpr size_t kMaxListPath = 4160;

}  // namespace

std::u16string UploadChooserLastFolder()
{
    // The returned copy is made before the guard lets go.
    std::lock_guard<std::mutex> guard(LastFolderLock());
    return LastFolder();
}

void SetUploadChooserLastFolder(std::u16string folder)
{
    std::lock_guard<std::mutex> guard(LastFolderLock());
    LastFolder() = std::move(folder);
}

// ---- The open-file dialog wrapper

template <class R>
CFileDlg<R>::CFileDlg(HWND owner, const DialogTemplate* dialogTemplate, int titleString)
{
    mOfn.hwndOwner = owner;
    if (titleString != 0)
        if (const char* title = WebClientString(titleString)) mOfn.title = plat::Utf8ToUtf16Lenient(title);
    if (dialogTemplate) {
        mOfn.templ = dialogTemplate;
        mOfn.flags |= OFN_ENABLETEMPLATE;
    }
    mOfn.filters = {{u"All Files (*.*)", u"*.*"}};
    // Filter indexes count from 1, so this picks the single entry above.
    mOfn.nFilterIndex = 1;
}

// The constructor's body is in this source file alone, so each further result type needs its own
// instantiation here.
template class CFileDlg<json_xwstringset>;

// ---- The upload chooser

namespace {

// Positions and sizes are in dialog units and only a start: Layout moves these controls once the
// system dialog has placed its own.
constexpr DialogItemTemplate kUploadItems[] = {
    {u"SysListView32", u"", kUploadListId, 4, 0, 285, 121,
     LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOLABELWRAP | WS_BORDER},
    {u"Button", u"&Add", kUploadAddId, 305, 12, 50, 14},
    {u"Button", u"&Remove", kUploadRemoveId, 305, 34, 50, 14},
    {u"Button", u"Remove A&ll", kUploadRemoveAllId, 305, 55, 50, 14},
    {u"Button", u"O&K", kUploadOkId, 305, 76, 50, 14},
};

// As a child template it becomes a window inside the system dialog, which is why GetParent of the
// hook window gives the system dialog throughout.
constexpr DialogTemplate kUploadTemplate{
    .fontFace = u"Tahoma",
    .fontSize = 8,
    .cx = 380,
    .cy = 125,
    .style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | DS_CONTROL,
    .items = kUploadItems,
};

// The image list of the chosen paths (bitmap 103: a folder, a file).
constexpr LPARAM kUploadImages = 103;

// Both stay false when the path cannot be examined, so `folder` implies `exists`.
struct PathKind {
    bool exists = false;
    bool folder = false;
};

PathKind Kind(const std::u16string& path)
{
    struct stat st {};
    // stat follows symbolic links: a link to a folder counts as a folder, and a dangling link as
    // not existing.
    if (::stat(plat::Utf16ToUtf8Lenient(path).c_str(), &st) != 0) return {};
    return {true, S_ISDIR(st.st_mode)};
}

HWND FileView(HWND hook)
{
    // The file view is not a direct child of the system dialog but sits inside its lst2 control.
    return GetDlgItem(GetDlgItem(GetParent(hook), lst2), kFileViewId);
}

std::vector<int> SelectedItems(HWND view)
{
    std::vector<int> items;
    // The search begins after the index given, so -1 includes item 0. The indexes come out rising,
    // which the removal in Command relies on.
    for (int i = ListView_GetNextItem(view, -1, LVNI_SELECTED); i >= 0;
         i = ListView_GetNextItem(view, i, LVNI_SELECTED))
        items.push_back(i);
    return items;
}

// Appends a path to the chosen list unless the list holds exactly that text.
void AddToList(HWND list, const std::u16string& path)
{
    if (path.empty()) return;
    const int count = ListView_GetItemCount(list);
    // The comparison is by text only: "/a" and "/a/" would be two entries.
    for (int i = 0; i < count; ++i)
        if (ListView_GetItemText(list, i) == path) return;
    LVITEM item;
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    // An index equal to the count appends at the end.
    item.iItem = count;
    item.text = path;
    // Image 0 is the folder, 1 the file; a path that cannot be examined gets the file image.
    item.iImage = Kind(path).folder ? 0 : 1;
    (void)ListView_InsertItem(list, item);
}

// "&Remove" with a selection in the list; "Remove A&ll" and "O&K" with
// entries; "&Add" with a selection in the file view; the system dialog's
// "Open" only for exactly one selected folder, so that it only enters folders.
void UpdateButtons(HWND hook)
{
    HWND list = GetDlgItem(hook, kUploadListId);
    const bool hasEntries = ListView_GetItemCount(list) > 0;
    (void)EnableWindow(GetDlgItem(hook, kUploadRemoveId), SendMessage(list, LVM_GETSELECTEDCOUNT) > 0);
    (void)EnableWindow(GetDlgItem(hook, kUploadRemoveAllId), hasEntries);
    (void)EnableWindow(GetDlgItem(hook, kUploadOkId), hasEntries);

    HWND view = FileView(hook);
    const std::vector<int> selected = SelectedItems(view);
    (void)EnableWindow(GetDlgItem(hook, kUploadAddId), !selected.empty());
    // Stays false when the item cannot be read, which keeps "Open" disabled. A nonzero lParam in
    // the file view's item marks a folder.
    bool oneFolder = false;
    if (selected.size() == 1) {
        LVITEM item;
        item.mask = LVIF_PARAM;
        item.iItem = selected.front();
        oneFolder = SendMessage(view, LVM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)) != 0 && item.lParam != 0;
    }
    (void)EnableWindow(GetDlgItem(GetParent(hook), IDOK), oneFolder);
}

// The names of the file name field: each quoted name, else the whole text.
std::vector<std::u16string> FieldNames(const std::u16string& field)
{
    // A field without quotes is one name, even with spaces in it; an empty field gives one empty
    // name, which AddChosen skips.
    if (field.find(u'"') == std::u16string::npos) return {field};
    std::vector<std::u16string> names;
    for (size_t open = field.find(u'"'); open != std::u16string::npos;) {
        const size_t close = field.find(u'"', open + 1);
        // A quote without a partner ends the search and what follows it is dropped: "a" "b gives
        // only a.
        if (close == std::u16string::npos) break;
        // For "a.txt" the quotes are at 0 and 6, so 5 characters are taken from position 1.
        names.push_back(field.substr(open + 1, close - open - 1));
        open = field.find(u'"', close + 1);
    }
    return names;
}

// A text of the system dialog (CDM_GETFOLDERPATH, CDM_GETSPEC), however
// long: asked first for the room it needs, then with that room. False when
// the dialog gives none.
bool DialogText(HWND dialog, UINT message, std::u16string& text)
{
    // The answer to the second call must equal the first, so a text whose size changed in between
    // counts as a failure. lParam carries the address of a std::u16string, not of a character
    // buffer.
    const LRESULT needed = SendMessage(dialog, message, 0, 0);
    if (needed <= 0) return false;
    return SendMessage(dialog, message, static_cast<WPARAM>(needed), reinterpret_cast<LPARAM>(&text)) == needed;
}

// Takes folders and files by different ways. Selected folders go into the list straight from the
// file view; a selected item that is no folder only sets filesSelected, and the file names then
// come from the file name field, each checked to exist. With no such item selected the field's
// names are not used. A name met both ways is entered once, as AddToList skips repeats.
void AddChosen(HWND hook)
{
    HWND dialog = GetParent(hook);
    std::u16string folder, field;
    if (!DialogText(dialog, CDM_GETFOLDERPATH, folder) || folder.empty() || !DialogText(dialog, CDM_GETSPEC, field))
        return;  // nothing of the file system is shown
    // Names are appended directly, so "/home/u" needs its slash; the root "/" already has one and
    // stays as it is.
    if (folder.back() != u'/') folder += u'/';
    // Remembered even if nothing is added to the list below.
    SetUploadChooserLastFolder(folder);

    HWND list = GetDlgItem(hook, kUploadListId);
    HWND view = FileView(hook);
    bool filesSelected = false;
    for (int i : SelectedItems(view)) {
        const std::u16string path = folder + ListView_GetItemText(view, i);
        if (Kind(path).folder)
            AddToList(list, path);
        else
            filesSelected = true;
    }
    if (!filesSelected) return;
    for (const std::u16string& name : FieldNames(field))
        if (!name.empty() && Kind(folder + name).exists) AddToList(list, folder + name);
}

// The system dialog's "Open" button in the system dialog's client area.
bool OpenButtonRect(HWND dialog, RECT& rect)
{
    HWND open = GetDlgItem(dialog, IDOK);
    // GetWindowRect answers in screen coordinates; mapping from the null window turns them into
    // the dialog's.
    return GetWindowRect(open, &rect) && MapWindowRect(HWND{}, dialog, &rect);
}

// Places `control` (of `owner`) at `rect`, given in the system dialog's
// client area.
void Place(HWND dialog, HWND control, RECT rect)
{
    if (control == HWND{}) return;
    // MoveWindow expects coordinates of the control's own parent. That is the hook window for the
    // chooser's controls and the system dialog for "Cancel" and the file types, so one call serves
    // both. `rect` is a copy, and the caller's stays unmapped.
    if (!MapWindowRect(dialog, GetParent(control), &rect)) return;
    (void)MoveWindow(control, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

// Lays the chooser out beside the system dialog's controls: the buttons in
// the column of "Open", the file types moved up to its row, and the list
// taking the room of the hidden file name row.
void Layout(HWND hook)
{
    HWND dialog = GetParent(hook);
    RECT open{};
    if (!OpenButtonRect(dialog, open)) return;
    const int t = open.top, h = open.bottom - open.top, l = open.left, w = open.right - open.left;
    // Every button takes the left edge, width and height of "Open". With its top at 10 and a
    // height of 20, the tops below are 37, 85, 112, 160 and 187: gaps of 7 within a group and 28
    // between groups.
    const auto at = [&](int top) { return RECT{l, top, l + w, top + h}; };
    Place(dialog, GetDlgItem(hook, kUploadAddId), at(t + h + 7));
    Place(dialog, GetDlgItem(hook, kUploadRemoveId), at(t + 2 * h + 35));
    Place(dialog, GetDlgItem(hook, kUploadRemoveAllId), at(t + 3 * h + 42));
    Place(dialog, GetDlgItem(dialog, IDCANCEL), at(t + 4 * h + 70));
    Place(dialog, GetDlgItem(hook, kUploadOkId), at(t + 5 * h + 77));

    RECT label{}, types{};
    HWND typeLabel = GetDlgItem(dialog, stc2), typeBox = GetDlgItem(dialog, cmb1);
    if (!GetWindowRect(typeLabel, &label) || !MapWindowRect(HWND{}, dialog, &label) ||
        !GetWindowRect(typeBox, &types) || !MapWindowRect(HWND{}, dialog, &types))
        return;
    Place(dialog, typeLabel, RECT{label.left, t + 3, label.right, t + 3 + (label.bottom - label.top)});
    // Worked out from the box's place before it is moved. When the box already stands in the row
    // of "Open" this is 0, and a repeated layout leaves the list's top where it is.
    const int up = types.top - t;
    Place(dialog, typeBox, RECT{types.left, t, types.right, t + (types.bottom - types.top)});
    HWND list = GetDlgItem(hook, kUploadListId);
    RECT listRect{};
    if (!GetWindowRect(list, &listRect) || !MapWindowRect(HWND{}, dialog, &listRect)) return;
    // Only the top rises, so the list grows by `up`: from a box at 60 and "Open" at 10 it gains
    // 50. Its right edge follows the file types box.
    Place(dialog, list, RECT{listRect.left, listRect.top - up, types.right, listRect.bottom});
}

// Dropped paths go into the list; everything else to the list's own procedure.
void SubclassList(HWND hook, HWND list)
{
    DragAcceptFiles(list, true);
    // The new procedure has to call the old one, which SetWindowProc returns only after the lambda
    // was made. The shared cell is captured empty and filled by the assignment, and lives as long
    // as the lambda does.
    auto original = std::make_shared<WNDPROC>();
    *original =
        SetWindowProc(list, [original, hook](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message != WM_DROPFILES) return CallWindowProc(*original, window, message, wParam, lParam);
            auto drop = reinterpret_cast<HDROP>(wParam);
            // The index 0xFFFFFFFF asks for the number of dropped paths instead of a path.
            const UINT count = DragQueryFile(drop, 0xFFFFFFFF);
            for (UINT i = 0; i < count; ++i) {
                std::u16string path;
                if (DragQueryFile(drop, i, &path) > 0 && path.size() <= kMaxListPath) AddToList(window, path);
            }
            // Releases the drop's data, so it must follow the last query.
            DragFinish(drop);
            UpdateButtons(hook);
            return 1;
        });
}

}  // namespace

// The hook's functions are static and find their chooser through the window's user data.
// WM_INITDIALOG puts it there from lCustData; before that the pointer read in Proc is null, so
// Command checks it before use.
struct UploadDialogHook {
    static INT_PTR Proc(HWND hook, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* chooser = reinterpret_cast<CUploadDlg*>(GetWindowLongPtr(hook, GWLP_USERDATA));
        switch (message) {
            case WM_INITDIALOG: {
                const auto* ofn = reinterpret_cast<const OPENFILENAME*>(lParam);
                (void)SetWindowLongPtr(hook, GWLP_USERDATA, ofn->lCustData);
                // Hiding stc3 and edt1 clears the file name row, whose room Layout gives to the
                // list. The field's text is still read by AddChosen.
                HWND dialog = GetParent(hook);
                (void)SendMessage(dialog, CDM_HIDECONTROL, stc3);
                (void)SendMessage(dialog, CDM_HIDECONTROL, edt1);
                (void)EnableWindow(GetDlgItem(dialog, IDOK), false);
                HWND list = GetDlgItem(hook, kUploadListId);
                (void)SendMessage(list, LVM_SETIMAGELIST, LVSIL_SMALL, kUploadImages);
                if (const char* title = WebClientString(kStrPathColumn)) {
                    LVCOLUMN column;
                    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
                    column.fmt = LVCFMT_IMAGE;
                    column.text = plat::Utf8ToUtf16Lenient(title);
                    RECT client{};
                    (void)GetClientRect(list, &client);
                    // A little narrower than the list: a client width of 300 gives a column of
                    // 290.
                    column.cx = client.right - 10;
                    (void)ListView_InsertColumn(list, 0, column);
                }
                SubclassList(hook, list);
                UpdateButtons(hook);
                return 1;
            }
            case WM_SIZE:
                Layout(hook);
                return 1;
            case WM_NOTIFY: {
                const auto* header = reinterpret_cast<const NMHDR*>(lParam);
                INT_PTR handled = 0;
                if (header && header->code == CDN_INITDONE) Layout(hook);  // the system dialog's controls are placed
                if (header && header->code == CDN_FILEOK) {
                    // A file double-clicked or named: it goes into the list and
                    // the system dialog stays open.
                    (void)PostMessage(hook, WM_COMMAND, kUploadAddId);
                    (void)SetWindowLongPtr(hook, DWLP_MSGRESULT, 1);
                    // Nonzero makes the system dialog look at DWLP_MSGRESULT, where the 1 refuses
                    // to close. "Add" was posted rather than sent, so it runs after this
                    // notification has returned.
                    handled = 1;
                }
                // Runs for every notification whatever its code, so a change of selection reported
                // this way reaches the buttons.
                UpdateButtons(hook);
                return handled;
            }
            case WM_COMMAND:
                // The low word is the control's id; the notification code in the high word is not
                // looked at.
                return Command(hook, chooser, LOWORD(wParam));
            default:
                return 0;
        }
    }

    // Carries out the chooser's own buttons and then refreshes them all. Any other id returns 0,
    // which leaves the command to the system dialog.
    static INT_PTR Command(HWND hook, CUploadDlg* chooser, int id)
    {
        HWND list = GetDlgItem(hook, kUploadListId);
        switch (id) {
            case kUploadAddId:
                AddChosen(hook);
                break;
            case kUploadRemoveId: {
                const std::vector<int> selected = SelectedItems(list);
                // Deleted from the last to the first, as each deletion shifts the items behind it:
                // with 1 and 3 selected, deleting 1 first would turn 3 into 2.
                for (auto it = selected.rbegin(); it != selected.rend(); ++it)
                    (void)SendMessage(list, LVM_DELETEITEM, static_cast<WPARAM>(*it));
                break;
            }
            case kUploadRemoveAllId:
                (void)SendMessage(list, LVM_DELETEALLITEMS);
                break;
            case kUploadOkId: {
                const int count = ListView_GetItemCount(list);
                for (int i = 0; i < count; ++i) {
                    const std::u16string path = ListView_GetItemText(list, i);
                    // The length is checked here as well because paths from "Add" enter the list
                    // without that check; a longer one is left out of the result.
                    if (!path.empty() && path.size() <= kMaxListPath && chooser && chooser->mResult)
                        (void)chooser->mResult->Insert(xwstring(path.c_str()));
                }
                (void)PostMessage(GetParent(hook), WM_COMMAND, IDCANCEL);
                break;
            }
            default:
                return 0;
        }
        UpdateButtons(hook);
        return 1;
    }
};

CUploadDlg::CUploadDlg(HWND owner) : CFileDlg<json_xwstringset>(owner, &kUploadTemplate, kStrUploadTitle)
{
    // Added to the flags, not assigned, since the base constructor has already set
    // OFN_ENABLETEMPLATE.
    mOfn.flags |= OFN_HIDEREADONLY | OFN_ENABLEHOOK | OFN_ALLOWMULTISELECT | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST |
                  OFN_EXPLORER | OFN_ENABLESIZING;
    mOfn.hook = &UploadDialogHook::Proc;
    // The dialog gets this object's address, so the object must stay where it is until DoModal
    // returns.
    mOfn.lCustData = reinterpret_cast<LPARAM>(this);
    mOfn.initialDir = UploadChooserLastFolder();
}

const DialogTemplate& CUploadDlg::Template()
{
    return kUploadTemplate;
}

bool CUploadDlg::DoModal(json_xwstringset& result)
{
    // Borrowed only while the dialog is open; GetOpenFileName returns after it has closed, and the
    // pointer is then cleared.
    mResult = &result;
    mOfn.nMaxFile = 1024;
    // The chooser always ends through "Cancel": only the list counts.
    (void)GetOpenFileName(&mOfn);
    mResult = nullptr;
    // The set is not emptied first, so it must come in empty for true to mean that paths were
    // chosen.
    return !result.empty();
}

// ---- The download folder chooser

CDownloadDlg::CDownloadDlg(HWND owner) : mOwner(owner)
{
    if (const char* title = WebClientString(kStrDownloadTitle)) mTitle = plat::Utf8ToUtf16Lenient(title);
}

bool CDownloadDlg::DoModal(xwstring& folder)
{
    FileOpenDialog picker;
    if (picker.SetTitle(mTitle) < 0) return false;
    uint32_t options = 0;
    // The flag is joined to the options read back, which keeps the picker's defaults.
    if (picker.GetOptions(&options) >= 0) (void)picker.SetOptions(options | FOS_PICKFOLDERS);
    // A cancelled picker does not return S_OK either; `folder` is written only at the very end, so
    // every early return leaves it unchanged.
    if (picker.Show(mOwner) != S_OK) return false;
    std::u16string path;
    // This form of the name is the full path, not the display name.
    if (picker.GetResult(SIGDN_DESKTOPABSOLUTEPARSING, &path) < 0 || path.empty()) return false;
    folder = xwstring(path.c_str());
    return true;
}
