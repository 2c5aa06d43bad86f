// The choosers: the open-file dialog over the real file system, with a
// caller's child dialog and hook, and the folder picker.
#include "platform/ui/file_dialog.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ui/model.h"
#include "platform/win32/places.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/utf.h"

namespace plat::ui {
namespace detail {

namespace {

// The code runs two modal choosers over the real file system. GetOpenFileName hands the caller's
// OPENFILENAME to an OpenFileRun, whose dialog procedure fills a list view from the current
// folder, copies selected names into the name field and turns that field into full paths when the
// user accepts. A caller's hook runs in a child dialog and hears of each step through WM_NOTIFY
// before the result is stored. FileOpenDialog::Show is the smaller folder picker: one edit box,
// checked on OK, whose result GetResult returns later. Both clear a per-thread list of left-out
// picks when they start, so a caller must take that list before the same thread opens another
// chooser.
std::string NativePath(std::u16string_view path)
{
    return plat::Utf16ToUtf8Lenient(path);
}

// stat follows symbolic links, so a link to a folder counts as a folder. An empty path is refused
// before stat is asked. A relative path would be resolved against the working folder, which is why
// callers that take typed folders also test for a leading '/'.
bool IsFolderPath(std::u16string_view path)
{
    struct stat st {};
    return !path.empty() && ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(std::u16string_view path)
{
    struct stat st {};
    return !path.empty() && ::stat(NativePath(path).c_str(), &st) == 0;
}

// An absolute name replaces the folder instead of being appended, so a full path can be typed in
// the name field. The '/' is added only where it is lacking: "/" and "etc" give "/etc", "/srv" and
// "a" give "/srv/a". An empty name gives the folder with a final '/'.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name)
{
    if (!name.empty() && name.front() == u'/') return std::u16string(name);
    std::u16string out(folder);
    if (out.empty() || out.back() != u'/') out += u'/';
    out += name;
    return out;
}

// An absolute folder path in its plain form: no ".", "..", doubled or final
// '/' (except the root itself).
std::u16string PlainFolder(std::u16string_view path)
{
    std::string normal = std::filesystem::path(NativePath(path)).lexically_normal().string();
    // Normalising can leave a final '/': "/srv/data/.." becomes "/srv/", which is trimmed here to
    // "/srv". The size test keeps the root "/" from becoming empty.
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return plat::Utf8ToUtf16Lenient(normal);
}

// Where a chooser opens that was given no folder (or one that is gone): the
// user's home. Never the working folder, which for a program that a browser
// starts is the program's own folder.
std::u16string HomeFolder()
{
    const std::u16string home = plat::Utf8ToUtf16Lenient(plat::HomeDir());
    return !home.empty() && IsFolderPath(home) ? PlainFolder(home) : u"/";
}

// A relative folder is turned down even if it exists, because it would depend on the working
// folder. The caller gets no error, only the home folder, or "/" when there is no usable home.
std::u16string InitialFolder(std::u16string_view wanted)
{
    if (!wanted.empty() && wanted.front() == u'/' && IsFolderPath(wanted)) return PlainFolder(wanted);
    return HomeFolder();
}

// Tries the patterns between semicolons in turn, ignoring case: with "*.zip;*.jar" the name
// "A.JAR" fails the first and matches the second. Empty patterns match nothing, so an empty filter
// hides every file. Spaces around a semicolon are not trimmed and become part of the pattern.
bool MatchesFilter(const std::string& name, std::u16string_view patterns)
{
    size_t start = 0;
    while (start <= patterns.size()) {
        size_t end = patterns.find(u';', start);
        if (end == std::u16string_view::npos) end = patterns.size();
        std::u16string_view one = patterns.substr(start, end - start);
        // "*.*" has to be handled apart, since fnmatch would demand a dot and so leave out a name
        // such as "README".
        if (one == u"*.*" || one == u"*") return true;
        if (!one.empty() && ::fnmatch(NativePath(one).c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The names typed in the file name field: each quoted one, or the whole text.
std::vector<std::u16string> NamesOfSpec(std::u16string_view spec)
{
    std::vector<std::u16string> names;
    // Without a quote the whole text is one name, trimmed of outer spaces but keeping inner ones.
    // Text of spaces alone gives no name.
    if (spec.find(u'"') == std::u16string_view::npos) {
        size_t first = spec.find_first_not_of(u' ');
        size_t last = spec.find_last_not_of(u' ');
        if (first != std::u16string_view::npos) names.emplace_back(spec.substr(first, last - first + 1));
        return names;
    }
    // Quotes are taken in pairs and whatever lies between the pairs is skipped: for "a" "b" the
    // pairs are at 0 and 2, then at 4 and 6. An opening quote without a partner ends the search,
    // and an empty pair adds no name.
    for (size_t open = spec.find(u'"'); open != std::u16string_view::npos; open = spec.find(u'"', open)) {
        size_t close = spec.find(u'"', open + 1);
        if (close == std::u16string_view::npos) break;
        if (close > open + 1) names.emplace_back(spec.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return names;
}

// The size of the standard controls' area in dialog units, not pixels; it must go through
// MapDialogRect before it is mixed with window sizes. The caller's child dialog starts right below
// this height.
constexpr int kStandardWidth = 280;
constexpr int kStandardHeight = 162;

constexpr DialogItemTemplate kOpenDialogItems[] = {
    {u"Static", u"Look &in:", stc4, 7, 7, 40, 8, SS_LEFT},
    {u"ComboBox", u"", cmb2, 50, 5, 222, 12, WS_TABSTOP},
    {u"SHELLDLL_DefView", u"", lst2, 7, 22, 265, 98, 0},
    {u"Static", u"File &name:", stc3, 7, 128, 45, 8, SS_LEFT},
    {u"Edit", u"", edt1, 55, 126, 160, 12, WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP},
    {u"Static", u"Files of &type:", stc2, 7, 144, 45, 8, SS_LEFT},
    {u"ComboBox", u"", cmb1, 55, 142, 160, 12, WS_TABSTOP},
    {u"Button", u"&Open", IDOK, 222, 126, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    {u"Button", u"Cancel", IDCANCEL, 222, 142, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
};

// The state of one run of the open-file dialog. Init builds the view and the child dialog, then
// Proc routes messages: notices from the view fill the name field, and Open either enters a folder
// through Navigate or stores the result. The OPENFILENAME is borrowed, so it must outlive the run,
// and its `files` are written only on acceptance.
class OpenFileRun {
public:
    explicit OpenFileRun(OPENFILENAME* ofn) : mOfn(ofn), mFolder(InitialFolder(ofn->initialDir)) {}

    bool Accepted() const { return mAccepted; }

    INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
    {
        switch (message) {
        case WM_INITDIALOG:
            Init(dialog);
            return 1;
        case WM_SIZE:
            // WM_SIZE can be handled before Init has made the child; LayOutChild then returns
            // without doing anything.
            LayOutChild();
            return 1;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                Open();
            } else if (LOWORD(wParam) == IDCANCEL) {
                (void)EndDialog(mDialog, IDCANCEL);
            }
            return 1;
        case WM_NOTIFY:
            // The view is a child of the container lst2, yet its notices are handled here, so they
            // have to reach the dialog from there.
            return OnViewNotice(reinterpret_cast<const NMHDR*>(lParam));
        case CDM_GETSPEC:
            return GiveText(GetDlgItemText(mDialog, edt1), wParam, lParam);
        case CDM_GETFILEPATH:
            return GiveText(JoinPath(mFolder, GetDlgItemText(mDialog, edt1)), wParam, lParam);
        case CDM_GETFOLDERPATH:
            return GiveText(mFolder, wParam, lParam);
        case CDM_SETCONTROLTEXT: {
            const auto* text = reinterpret_cast<const char16_t*>(lParam);
            (void)SetDlgItemText(mDialog, static_cast<int>(wParam), text ? text : u"");
            return 1;
        }
        case CDM_HIDECONTROL:
            (void)ShowWindow(GetDlgItem(mDialog, static_cast<int>(wParam)), SW_HIDE);
            return 1;
        default:
            return 0;
        }
    }

private:
    void Init(HWND dialog)
    {
        // Set first, because List, Navigate, LayOutChild and Notify work on the members and not on
        // the argument.
        mDialog = dialog;
        HWND container = GetDlgItem(dialog, lst2);
        RECT area{};
        (void)GetClientRect(container, &area);
        mView = CreateWindowEx(WS_EX_CLIENTEDGE, u"SysListView32", u"",
                               WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SHOWSELALWAYS, 0, 0, area.right, area.bottom,
                               container, kFileViewId);
        // The view is created by hand and not from the template, so it must be given the dialog's
        // font explicitly.
        SendMessage(mView, WM_SETFONT, static_cast<WPARAM>(SendMessage(dialog, WM_GETFONT)), 0);
        LVCOLUMN name;
        name.mask = LVCF_TEXT | LVCF_WIDTH;
        name.text = u"Name";
        name.cx = std::max(area.right - 4, 0);
        (void)ListView_InsertColumn(mView, 0, name);

        // Enter in the file view opens what is selected, whatever the Open
        // button's state; Enter in the folder box enters the folder typed.
        mViewProc = SetWindowProc(mView, [this](HWND w, UINT m, WPARAM wp, LPARAM lp) {
            if (m == WM_KEYDOWN && wp == VK_RETURN) {
                ActivateSelection();
                return LRESULT{1};
            }
            return CallWindowProc(mViewProc, w, m, wp, lp);
        });
        mFolderBoxProc = SetWindowProc(GetDlgItem(dialog, cmb2), [this](HWND w, UINT m, WPARAM wp, LPARAM lp) {
            if (m == WM_KEYDOWN && wp == VK_RETURN) {
                std::u16string typed = GetWindowText(w);
                // A relative path or one that is not a folder puts the shown folder back into the
                // box. A successful Navigate writes the box itself, in plain form.
                if (typed.empty() || typed.front() != u'/' || !Navigate(typed))
                    (void)SetWindowText(w, mFolder);
                return LRESULT{1};
            }
            return CallWindowProc(mFolderBoxProc, w, m, wp, lp);
        });

        const auto& filters = mOfn->filters;
        // Turns the 1-based index into a valid position: with three filters, 0 gives the first and
        // 9 gives the last. The empty case is split off because clamp needs an upper bound no
        // smaller than 1.
        const size_t filter = filters.empty() ? 0 : std::clamp<size_t>(mOfn->nFilterIndex, 1, filters.size()) - 1;
        mFilterName = filters.empty() ? u"All Files (*.*)" : filters[filter].first;
        mFilterPatterns = filters.empty() ? u"*.*" : filters[filter].second;
        (void)SetDlgItemText(dialog, cmb1, mFilterName);
        (void)SetDlgItemText(dialog, cmb2, mFolder);
        List();

        // A hook without a template still gets a child dialog, made from an empty template,
        // because notifications are sent to that child.
        if ((mOfn->flags & (OFN_ENABLEHOOK | OFN_ENABLETEMPLATE)) != 0) {
            DialogTemplate child;
            if ((mOfn->flags & OFN_ENABLETEMPLATE) && mOfn->templ) child = *mOfn->templ;
            else child = DialogTemplate{};
            child.caption = u"";
            // The caller's template may be styled as a window of its own. The frame, popup and
            // centring styles are removed so that it can sit inside this dialog as a child.
            child.style = (child.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER)) |
                          WS_CHILD | WS_VISIBLE | DS_CONTROL;
            child.x = 0;
            child.y = kStandardHeight;
            DLGPROC hook = (mOfn->flags & OFN_ENABLEHOOK) ? mOfn->hook : DLGPROC();
            // A template without a hook still needs a procedure; this one leaves every message
            // unhandled.
            if (!hook) hook = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 0; };
            mChildHeight = child.cy;
            mChildWidth = child.cx;
            // The child is made after the first List, so notices caused by that filling find no
            // child and are not passed on. The hook receives the OPENFILENAME in its WM_INITDIALOG
            // and hears CDN_INITDONE only once sizes are settled.
            mChild = CreateDialogIndirectParam(child, dialog, hook, reinterpret_cast<LPARAM>(mOfn));
        }
        // The dialog grows to hold the child dialog.
        RECT frame{}, client{};
        (void)GetWindowRect(dialog, &frame);
        (void)GetClientRect(dialog, &client);
        // Still in dialog units until MapDialogRect: a child of 300 by 60 gives max(280, 300) =
        // 300 wide and 162 + 60 = 222 high.
        RECT wanted{0, 0, std::max(kStandardWidth, mChildWidth), kStandardHeight + mChildHeight};
        (void)MapDialogRect(dialog, &wanted);
        // The wanted size is that of the client area, while MoveWindow takes the whole frame, so
        // the border and caption are added as the difference between the two rectangles.
        const int width = frame.Width() - client.Width() + wanted.right;
        const int height = frame.Height() - client.Height() + wanted.bottom;
        const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
        (void)MoveWindow(dialog, x, y, width, height);
        LayOutChild();
        (void)Notify(CDN_INITDONE);
    }

    // Gives the child all the client area below the standard controls, at full width. The height
    // is held at 0 when the dialog is made shorter than those controls.
    void LayOutChild()
    {
        if (mChild == kNoWindow || !IsWindow(mChild)) return;
        RECT top{0, 0, 0, kStandardHeight};
        (void)MapDialogRect(mDialog, &top);
        RECT client{};
        (void)GetClientRect(mDialog, &client);
        (void)MoveWindow(mChild, 0, top.bottom, client.right, std::max(client.bottom - top.bottom, 0));
    }

    // The length goes back through DWLP_MSGRESULT, while the return value 1 only says that the
    // message was handled. A text of 5 units needs 6; with less room, or no target, nothing is
    // written but the 6 is still reported, so a caller can ask for the size first.
    INT_PTR GiveText(const std::u16string& text, WPARAM room, LPARAM out)
    {
        const auto needed = static_cast<LONG_PTR>(text.size() + 1);
        if (out && room >= static_cast<WPARAM>(needed)) *reinterpret_cast<std::u16string*>(out) = text;
        (void)SetWindowLongPtr(mDialog, DWLP_MSGRESULT, needed);
        return 1;
    }

    // Sends synchronously, so the notice on the stack lives long enough, but a hook must not keep
    // its address. With no child the answer is 0, which Open takes as consent.
    LRESULT Notify(UINT code)
    {
        if (mChild == kNoWindow || !IsWindow(mChild)) return 0;
        OFNOTIFY notice;
        notice.hdr.hwndFrom = mDialog;
        notice.hdr.idFrom = 0;
        notice.hdr.code = code;
        notice.lpOFN = mOfn;
        return SendMessage(mChild, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notice));
    }

    INT_PTR OnViewNotice(const NMHDR* header)
    {
        if (!header || header->hwndFrom != mView) return 0;
        if (header->code == LVN_ITEMCHANGED) {
            const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
            // Only a flip of the selected bit matters. When an item merely gains the focus, both
            // states agree in that bit and the hook is not told.
            if (((change->uNewState ^ change->uOldState) & LVIS_SELECTED) == 0) return 1;
            // The field is filled before the hook is notified, so a CDM_GETSPEC sent from
            // CDN_SELCHANGE sees the new names.
            FillNameField();
            (void)Notify(CDN_SELCHANGE);
        } else if (header->code == NM_DBLCLK) {
            ActivateSelection();
        }
        return 1;
    }

    struct Entry {
        std::u16string name;
        bool folder = false;
    };

    // Reads the selection from the view each time instead of keeping a copy. The folder flag comes
    // back from the lParam that List stored, so the two must agree on its meaning.
    std::vector<Entry> Selected()
    {
        std::vector<Entry> out;
        for (int i = ListView_GetNextItem(mView, -1, LVNI_SELECTED); i >= 0; i = ListView_GetNextItem(mView, i, LVNI_SELECTED)) {
            LVITEM item;
            item.iItem = i;
            if (SendMessage(mView, LVM_GETITEM, 0, reinterpret_cast<LPARAM>(&item)))
                out.push_back(Entry{item.text, item.lParam != 0});
        }
        return out;
    }

    void FillNameField()
    {
        std::vector<std::u16string> files;
        for (const Entry& e : Selected())
            if (!e.folder) files.push_back(e.name);
        // When only folders are selected, or nothing is, the field keeps its text, so a typed name
        // is not lost.
        if (files.empty()) return;
        std::u16string text;
        if (files.size() == 1) {
            text = files.front();
        } else {
            for (const std::u16string& name : files) {
                if (!text.empty()) text += u' ';
                text += u'"' + name + u'"';
            }
        }
        (void)SetDlgItemText(mDialog, edt1, text);
    }

    // Rebuilds the view from mFolder and the filter. A folder that cannot be opened gives an empty
    // view and no message.
    void List()
    {
        std::vector<Entry> entries;
        const std::string folder = NativePath(mFolder);
        if (DIR* dir = plat::OpenDirectory(folder.c_str())) {
            while (dirent* d = ::readdir(dir)) {
                const std::string name = d->d_name;
                // This also drops "." and "..", so the parent is not listed; it is reached by
                // typing ".." in the name field or a path in the folder box.
                if (name.empty() || name.front() == '.') continue;
                std::u16string wide;
                if (!plat::Utf8ToUtf16(name, wide)) continue;
                struct stat st {};
                // The extra '/' is left out at the root. A link whose target is gone fails here
                // and is skipped.
                if (::stat((folder + (folder == "/" ? "" : "/") + name).c_str(), &st) != 0) continue;
                const bool isFolder = S_ISDIR(st.st_mode);
                // Folders bypass the filter, otherwise "*.zip" would hide the way to deeper
                // folders.
                if (!isFolder && !MatchesFilter(name, mFilterPatterns)) continue;
                entries.push_back(Entry{std::move(wide), isFolder});
            }
            ::closedir(dir);
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.folder != b.folder) return a.folder;
            std::u16string la = LowerAscii(a.name), lb = LowerAscii(b.name);
            // Names that differ only in ASCII case fall back to exact order, so "A.txt" comes
            // before "a.txt" and the order does not depend on what readdir returned.
            return la != lb ? la < lb : a.name < b.name;
        });
        (void)SendMessage(mView, LVM_DELETEALLITEMS);
        for (size_t i = 0; i < entries.size(); ++i) {
            LVITEM item;
            item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
            item.iItem = static_cast<int>(i);
            item.text = entries[i].name;
            item.iImage = entries[i].folder ? 0 : 1;
            item.lParam = entries[i].folder ? 1 : 0;
            (void)ListView_InsertItem(mView, item);
        }
    }

    // The one way to change the folder after the start. On failure nothing is touched. On success
    // the folder box, the name field and the view are all updated before the hook hears
    // CDN_FOLDERCHANGE, so it can query the dialog at once.
    bool Navigate(std::u16string_view path)
    {
        if (!IsFolderPath(path)) return false;
        mFolder = PlainFolder(path);
        (void)SetDlgItemText(mDialog, cmb2, mFolder);
        (void)SetDlgItemText(mDialog, edt1, u"");
        List();
        (void)Notify(CDN_FOLDERCHANGE);
        return true;
    }

    void ActivateSelection()
    {
        std::vector<Entry> selected = Selected();
        if (selected.size() == 1 && selected.front().folder) {
            (void)Navigate(JoinPath(mFolder, selected.front().name));
            return;
        }
        Open();
    }

    void Open()
    {
        std::vector<Entry> selected = Selected();
        // A single selected folder wins over whatever the name field holds.
        if (selected.size() == 1 && selected.front().folder) {
            (void)Navigate(JoinPath(mFolder, selected.front().name));
            return;
        }
        const std::u16string spec = GetDlgItemText(mDialog, edt1);
        // Without OFN_ALLOWMULTISELECT the whole text is one name, inner spaces included.
        std::vector<std::u16string> names = (mOfn->flags & OFN_ALLOWMULTISELECT)
                                                ? NamesOfSpec(spec)
                                                : std::vector<std::u16string>{spec};
        std::erase_if(names, [](const std::u16string& n) { return n.empty(); });
        if (names.empty()) return;
        // Lets a typed folder be entered instead of returned: in "/srv/data" the name ".." joins
        // to "/srv/data/..", and Navigate shows "/srv".
        if (names.size() == 1 && IsFolderPath(JoinPath(mFolder, names.front()))) {
            (void)Navigate(JoinPath(mFolder, names.front()));
            return;
        }
        std::vector<std::u16string> files;
        for (const std::u16string& name : names) {
            std::u16string path = JoinPath(mFolder, name);
            // The first missing name stops the whole request, and the dialog stays open with the
            // field unchanged so that it can be corrected.
            if ((mOfn->flags & OFN_FILEMUSTEXIST) && !PathExists(path)) {
                (void)MessageBox(mDialog, name + u"\nFile not found.\nCheck the file name and try again.",
                                 GetWindowText(mDialog), MB_OK | MB_ICONEXCLAMATION);
                return;
            }
            files.push_back(std::move(path));
        }
        // Asked after the names have been checked and joined, so a hook that changes the name
        // field at this point does not alter this result.
        if (Notify(CDN_FILEOK) != 0) return;  // the hook keeps the dialog open

        // Counts the units a NUL-separated result would take. One file needs its path plus 1.
        // Several need the folder once, then each name, each with its NUL, and a final NUL: "/tmp"
        // with "a.txt" and "b.txt" gives 1 + 5 + 6 + 6 = 18.
        size_t room = 1;
        if (files.size() == 1) {
            room += files.front().size();
        } else {
            room += mFolder.size() + 1;
            for (const std::u16string& name : names)
                room += name.size() + 1;
        }
        // A result that is too long ends the dialog as if cancelled, with no message; the caller
        // sees false and no files.
        if (room > mOfn->nMaxFile) {
            (void)EndDialog(mDialog, IDCANCEL);
            return;
        }
        mOfn->files = std::move(files);
        mAccepted = true;
        (void)EndDialog(mDialog, IDOK);
    }

    OPENFILENAME* mOfn;
    std::u16string mFolder;
    std::u16string mFilterName;
    std::u16string mFilterPatterns;
    HWND mDialog{};
    HWND mView{};
    HWND mChild{};
    int mChildWidth = 0;
    int mChildHeight = 0;
    WNDPROC mViewProc;
    WNDPROC mFolderBoxProc;
    bool mAccepted = false;
};

}  // namespace

}  // namespace detail

using namespace detail;

namespace {

// One list per thread: a path noted on another thread would not be seen by the thread that ran the
// dialog.
thread_local std::vector<std::string> tLeftOutPicks;

}  // namespace

void NoteLeftOutPick(std::string path)
{
    tLeftOutPicks.push_back(std::move(path));
}

std::vector<std::string> TakeLeftOutPicks()
{
    // Leaves an empty list behind, so a second call returns nothing until new picks are noted.
    return std::exchange(tLeftOutPicks, {});
}

// Blocks until the dialog ends. `files` is emptied at the start and again on failure, so old paths
// from a reused structure do not survive a cancelled run.
bool GetOpenFileName(OPENFILENAME* ofn)
{
    if (!ofn) return false;
    tLeftOutPicks.clear();
    ofn->files.clear();
    // The dialog procedure holds a share of the run, so the run lasts as long as a copy of that
    // procedure exists.
    auto run = std::make_shared<OpenFileRun>(ofn);
    DialogTemplate dialog;
    dialog.caption = ofn->title.empty() ? std::u16string_view(u"Open") : std::u16string_view(ofn->title);
    dialog.cx = kStandardWidth;
    dialog.cy = kStandardHeight;
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER |
                   ((ofn->flags & OFN_ENABLESIZING) ? WS_THICKFRAME : 0);
    dialog.items = kOpenDialogItems;
    const INT_PTR result = RunModalDialog(
        dialog, ofn->hwndOwner,
        [run](HWND w, UINT m, WPARAM wp, LPARAM lp) { return run->Proc(w, m, wp, lp); }, 0, ModalKind::FileDialog);
    // Both tests must hold: IDOK alone does not prove that Open stored any files.
    if (result == IDOK && run->Accepted()) return true;
    ofn->files.clear();
    return false;
}

HRESULT FileOpenDialog::SetTitle(std::u16string_view title)
{
    mTitle = title;
    return S_OK;
}

HRESULT FileOpenDialog::GetOptions(uint32_t* options)
{
    if (!options) return E_POINTER;
    *options = mOptions;
    return S_OK;
}

// Replaces the whole mask. To add FOS_PICKFOLDERS and keep the other options, read them with
// GetOptions first and set the combined value.
HRESULT FileOpenDialog::SetOptions(uint32_t options)
{
    mOptions = options;
    return S_OK;
}

HRESULT FileOpenDialog::SetFolder(std::u16string_view folder)
{
    mFolder = folder;
    return S_OK;
}

HRESULT FileOpenDialog::Show(HWND owner)
{
    if (!(mOptions & FOS_PICKFOLDERS)) return E_NOTIMPL;
    tLeftOutPicks.clear();
    static constexpr DialogItemTemplate kItems[] = {
        {u"Static", u"Folder:", stc4, 7, 9, 30, 8, SS_LEFT},
        {u"Edit", u"", edt1, 40, 7, 182, 12, WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP},
        {u"Button", u"Select Folder", IDOK, 118, 26, 55, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {u"Button", u"Cancel", IDCANCEL, 177, 26, 45, 14, BS_PUSHBUTTON | WS_TABSTOP},
    };
    DialogTemplate dialog;
    dialog.caption = mTitle.empty() ? std::u16string_view(u"Select Folder") : std::u16string_view(mTitle);
    dialog.cx = 229;
    dialog.cy = 47;
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    dialog.items = kItems;
    const std::u16string initial = InitialFolder(mFolder);
    std::u16string chosen;
    // Captures the locals by reference, which works because RunModalDialog returns only after the
    // dialog has ended.
    auto proc = [&](HWND w, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            (void)SetDlgItemText(w, edt1, initial);
            return 1;
        }
        if (message != WM_COMMAND) return 0;
        if (LOWORD(wParam) == IDOK) {
            std::u16string typed = GetDlgItemText(w, edt1);
            // If the text is not an existing absolute folder, nothing happens: the dialog stays
            // open with the text as typed.
            if (!typed.empty() && typed.front() == u'/' && IsFolderPath(typed)) {
                chosen = PlainFolder(typed);
                (void)EndDialog(w, IDOK);
            }
        } else if (LOWORD(wParam) == IDCANCEL) {
            (void)EndDialog(w, IDCANCEL);
        }
        return 1;
    };
    const INT_PTR result = RunModalDialog(dialog, owner, proc, 0, ModalKind::FolderPicker);
    if (result == -1) return E_FAIL;
    if (result != IDOK) return HRESULT_CANCELLED;
    // Reached only on success, so a cancelled or failed Show keeps the result of an earlier one,
    // and GetResult goes on returning it.
    mResult = std::move(chosen);
    mHasResult = true;
    return S_OK;
}

// The requested form is ignored; the answer is the absolute path in plain form. `path` is left
// untouched on an error.
HRESULT FileOpenDialog::GetResult(uint32_t form, std::u16string* path)
{
    (void)form;
    if (!path) return E_POINTER;
    if (!mHasResult) return E_FAIL;
    *path = mResult;
    return S_OK;
}

}  // namespace plat::ui
