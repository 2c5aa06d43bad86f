/*
 * Lets a user gather files and folders from several places in one open-file dialog. Run passes a
 * child template and a hook to GetOpenFileName, with the chooser's own address as custom data; the
 * hook stores that address in its window and finds the chooser there on later commands. Add copies
 * the file view's selection into the child's list, and "O&K" copies the list into `chosen` and
 * closes the dialog through Cancel. The answer of GetOpenFileName therefore says nothing about
 * success, and Run goes by whether `chosen` holds a path. UpdateButtons is called after each
 * change so that the buttons match both selections.
 */
#include "upload_chooser.h"

#include <sys/stat.h>

#include "platform/ui/controls.h"
#include "platform/ui/drag_drop.h"
#include "platform/win32/utf.h"

namespace ui_test {

using namespace plat::ui;

namespace {

constexpr DialogItemTemplate kChooserItems[] = {
    {u"SysListView32", u"", kChosenList, 4, 0, 285, 121, LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOLABELWRAP | WS_BORDER},
    {u"Button", u"&Add", kAddButton, 305, 12, 50, 14},
    {u"Button", u"&Remove", kRemoveButton, 305, 34, 50, 14},
    {u"Button", u"Remove A&ll", kRemoveAllButton, 305, 55, 50, 14},
    {u"Button", u"O&K", kOkButton, 305, 76, 50, 14},
};

// WS_CHILD and DS_CONTROL make this a child that works as part of the dialog around it, so its
// controls join that dialog's keyboard handling.
constexpr DialogTemplate kChooserTemplate{
    .fontFace = u"Tahoma",
    .cx = 380,
    .cy = 125,
    .style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | DS_CONTROL,
    .items = kChooserItems,
};

// A path that cannot be examined counts as no folder. stat follows symbolic links, so a link to a
// folder is a folder here.
bool IsFolder(const std::u16string& path)
{
    struct stat st {};
    return ::stat(plat::Utf16ToUtf8Lenient(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::u16string& path)
{
    struct stat st {};
    return ::stat(plat::Utf16ToUtf8Lenient(path).c_str(), &st) == 0;
}

// The hook's window is a child of the system dialog, so the way to the files goes up to the
// parent, down to its `lst2` control and on to the view inside it.
HWND FileView(HWND hook)
{
    return GetDlgItem(GetDlgItem(GetParent(hook), lst2), kFileViewId);
}

// The search starts at -1, before the first item, so that item 0 can be found too. The result is
// in ascending order, which the removal of items relies on.
std::vector<int> SelectedItems(HWND view)
{
    std::vector<int> out;
    for (int i = ListView_GetNextItem(view, -1, LVNI_SELECTED); i >= 0; i = ListView_GetNextItem(view, i, LVNI_SELECTED))
        out.push_back(i);
    return out;
}

void AddPath(HWND list, const std::u16string& path)
{
    LVFINDINFO find;
    find.text = path;
    // An index of 0 or more means the path is in the list already; a path added twice stays there
    // once.
    if (SendMessage(list, LVM_FINDITEM, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)) >= 0) return;
    LVITEM item;
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = ListView_GetItemCount(list);
    item.text = path;
    // Image 0 stands for folders and image 1 for everything else.
    item.iImage = IsFolder(path) ? 0 : 1;
    (void)ListView_InsertItem(list, item);
}

void UpdateButtons(HWND hook)
{
    HWND list = GetDlgItem(hook, kChosenList);
    const int count = ListView_GetItemCount(list);
    (void)EnableWindow(GetDlgItem(hook, kRemoveButton), SendMessage(list, LVM_GETSELECTEDCOUNT) > 0);
    (void)EnableWindow(GetDlgItem(hook, kRemoveAllButton), count > 0);
    (void)EnableWindow(GetDlgItem(hook, kOkButton), count > 0);
    HWND view = FileView(hook);
    std::vector<int> selected = SelectedItems(view);
    (void)EnableWindow(GetDlgItem(hook, kAddButton), !selected.empty());
    LVITEM item;
    item.iItem = selected.empty() ? -1 : selected.front();
    // The system's "Open" button is enabled for exactly one selected item with a nonzero lParam,
    // taken as the mark of a folder. The size is tested first, so the index -1 of an empty
    // selection is never asked for.
    const bool oneFolder = selected.size() == 1 && SendMessage(view, LVM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)) &&
                           item.lParam != 0;
    (void)EnableWindow(GetDlgItem(GetParent(hook), IDOK), oneFolder);
}

// Folders are taken from the view's selection and files from the dialog's file name text, so
// folders end up in the list before files added by the same click.
void Add(HWND hook, UploadChooser& chooser)
{
    HWND dialog = GetParent(hook);
    std::u16string folder, spec;
    const LRESULT folderLength = SendMessage(dialog, CDM_GETFOLDERPATH, 260, reinterpret_cast<LPARAM>(&folder));
    const LRESULT specLength = SendMessage(dialog, CDM_GETSPEC, 266240, reinterpret_cast<LPARAM>(&spec));
    // A negative answer means failure and a folder length above 260 means it did not fit; either
    // way nothing is added and `lastFolder` keeps its value.
    if (folderLength < 0 || folderLength > 260 || specLength < 0) return;
    // The separator is added when missing, so the root stays "/" and "/tmp" becomes "/tmp/".
    if (folder.empty() || folder.back() != u'/') folder += u'/';
    chooser.lastFolder = folder;

    HWND list = GetDlgItem(hook, kChosenList);
    HWND view = FileView(hook);
    bool filesSelected = false;
    for (int i : SelectedItems(view)) {
        std::u16string path = folder + ListView_GetItemText(view, i);
        if (IsFolder(path)) AddPath(list, path);
        else filesSelected = true;
    }
    if (!filesSelected) return;
    std::vector<std::u16string> names;
    // Text without quotes is one name, spaces included. Otherwise the names stand between pairs of
    // quotes: in "a.txt" "b c.txt" the quotes at 0 and 6 enclose a.txt, and the next pair begins
    // at 8. A quote without a partner ends the search.
    if (spec.find(u'"') == std::u16string::npos) {
        names.push_back(spec);
    } else {
        for (size_t open = spec.find(u'"'); open != std::u16string::npos;) {
            size_t close = spec.find(u'"', open + 1);
            if (close == std::u16string::npos) break;
            names.push_back(spec.substr(open + 1, close - open - 1));
            open = spec.find(u'"', close + 1);
        }
    }
    // Names that do not exist in the folder are passed over without a message.
    for (const std::u16string& name : names)
        if (!name.empty() && Exists(folder + name)) AddPath(list, folder + name);
}

INT_PTR ChooserHook(HWND hook, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null until WM_INITDIALOG has stored the address; the commands that use it come from controls
    // handled after that.
    auto* chooser = reinterpret_cast<UploadChooser*>(GetWindowLongPtr(hook, GWLP_USERDATA));
    switch (message) {
    case WM_INITDIALOG: {
        const auto* ofn = reinterpret_cast<const OPENFILENAME*>(lParam);
        (void)SetWindowLongPtr(hook, GWLP_USERDATA, ofn->lCustData);
        HWND dialog = GetParent(hook);
        (void)SendMessage(dialog, CDM_HIDECONTROL, stc3);
        (void)SendMessage(dialog, CDM_HIDECONTROL, edt1);
        (void)EnableWindow(GetDlgItem(dialog, IDOK), false);
        LVCOLUMN column;
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.fmt = LVCFMT_IMAGE;
        column.text = u"Path";
        RECT client{};
        (void)GetClientRect(GetDlgItem(hook, kChosenList), &client);
        // Ten pixels narrower than the list's client area.
        column.cx = client.right - 10;
        (void)ListView_InsertColumn(GetDlgItem(hook, kChosenList), 0, column);
        UpdateButtons(hook);
        return 1;
    }
    case WM_NOTIFY:
        // A file was opened, by a double click for instance, which would end the dialog. Message
        // result 1 together with the return value 1 keeps it open, and the posted command adds the
        // file once this notification has returned.
        if (reinterpret_cast<const NMHDR*>(lParam)->code == CDN_FILEOK) {
            (void)PostMessage(hook, WM_COMMAND, kAddButton);
            (void)SetWindowLongPtr(hook, DWLP_MSGRESULT, 1);
            UpdateButtons(hook);
            return 1;
        }
        // Other notifications, such as a changed selection, may alter which buttons apply.
        UpdateButtons(hook);
        return 0;
    case WM_COMMAND: {
        HWND list = GetDlgItem(hook, kChosenList);
        switch (LOWORD(wParam)) {
        case kAddButton:
            Add(hook, *chooser);
            break;
        case kRemoveButton: {
            std::vector<int> selected = SelectedItems(list);
            // From the last index to the first, because a deletion moves later items up: with 1
            // and 3 selected, deleting 1 first would turn item 3 into item 2.
            for (auto it = selected.rbegin(); it != selected.rend(); ++it)
                (void)SendMessage(list, LVM_DELETEITEM, static_cast<WPARAM>(*it));
            break;
        }
        case kRemoveAllButton:
            (void)SendMessage(list, LVM_DELETEALLITEMS);
            break;
        case kOkButton:
            // The paths are copied before Cancel is posted, while the list still exists.
            for (int i = 0; i < ListView_GetItemCount(list); ++i)
                chooser->chosen.push_back(ListView_GetItemText(list, i));
            (void)PostMessage(GetParent(hook), WM_COMMAND, IDCANCEL);
            break;
        default:
            return 0;
        }
        UpdateButtons(hook);
        return 1;
    }
    default:
        return 0;
    }
}

}  // namespace

bool UploadChooser::Run(HWND owner, const std::u16string& folder)
{
    // A chooser can be run again, so paths of an earlier run must not count as a result of this
    // one.
    chosen.clear();
    OPENFILENAME ofn;
    ofn.hwndOwner = owner;
    ofn.title = u"Upload";
    ofn.initialDir = folder;
    ofn.flags = OFN_HIDEREADONLY | OFN_ENABLEHOOK | OFN_ALLOWMULTISELECT | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST |
                OFN_EXPLORER | OFN_ENABLESIZING | OFN_ENABLETEMPLATE;
    ofn.templ = &kChooserTemplate;
    ofn.hook = ChooserHook;
    // The hook writes through this address while the dialog is up. GetOpenFileName returns when
    // the dialog has ended, so the chooser outlives that use.
    ofn.lCustData = reinterpret_cast<LPARAM>(this);
    ofn.nMaxFile = 1024;
    dialogResult = GetOpenFileName(&ofn);
    return !chosen.empty();
}

}  // namespace ui_test
