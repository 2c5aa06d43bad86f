// The choosers of the browser side, on the window model: the upload chooser
// (the system's open-file dialog with a child dialog that collects files and
// folders in a list until "O&K") and the download folder chooser (the
// system's folder picker). Both are modal: they return when their window
// closes. Files reach the upload list only through them (and dropping).
//
//   json_xwstringset chosen;
//   CUploadDlg chooser(owner);
//   if (chooser.DoModal(chosen)) host.AddFilesWithChecks(chosen);
//   xwstring folder;
//   if (CDownloadDlg(owner).DoModal(folder)) ...;
//
// The upload chooser, dialog 203 below the system dialog's controls:
//   list 1001 (the chosen paths, a folder's image 0, a file's 1), "&Add" 204,
//   "&Remove" 205, "Remove A&ll" 206, "O&K" 208.
// The system dialog's file name field is hidden and its "Open" only enters
// folders; a double click on a file adds it instead of ending the dialog.
// "&Add" adds the folders and files selected in the file view (the files
// through the names in the file name field); "O&K" hands the list over and
// closes the dialog through "Cancel". Paths dropped on the list are added.
// Each "&Add" remembers the folder shown (with a final '/'); the next upload
// chooser of the process opens there.
//
// Paths compare as they are written (file names are case-sensitive here).
// Threads: a chooser runs on its caller's thread, whose window model serves
// it; the remembered folder may be read from any thread.
#pragma once

#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/file_dialog.h"
#include "runtime/xwstring.h"
#include "webclient/webclient_json.h"

// Control ids of dialog 203, the upload chooser's child dialog.
inline constexpr int kUploadDialogId = 203;
inline constexpr int kUploadListId = 1001;
inline constexpr int kUploadAddId = 204;
inline constexpr int kUploadRemoveId = 205;
inline constexpr int kUploadRemoveAllId = 206;
inline constexpr int kUploadOkId = 208;

// The folder of the last "&Add" in this process, with a final '/'; empty
// before the first.
std::u16string UploadChooserLastFolder();
void SetUploadChooserLastFolder(std::u16string folder);

// The open-file dialog of the system, for a set of results of type R.
template <class R>
class CFileDlg {
public:
    // A template (OFN_ENABLETEMPLATE) and a title string (0: the system's
    // title) are optional; without a filter the dialog shows
    // "All Files (*.*)" with the pattern "*.*".
    CFileDlg(plat::ui::HWND owner, const plat::ui::DialogTemplate* dialogTemplate, int titleString);
    virtual ~CFileDlg() = default;

protected:
    plat::ui::OPENFILENAME mOfn;
};

class CUploadDlg : public CFileDlg<json_xwstringset> {
public:
    explicit CUploadDlg(plat::ui::HWND owner);

    // Runs the chooser into `result` (paths are added to it); true when it
    // holds at least one path afterwards.
    bool DoModal(json_xwstringset& result);

    // Dialog 203.
    static const plat::ui::DialogTemplate& Template();

private:
    friend struct UploadDialogHook;
    json_xwstringset* mResult = nullptr;
};

class CDownloadDlg {
public:
    explicit CDownloadDlg(plat::ui::HWND owner);

    // Runs the system's folder picker; true with the folder's absolute path
    // in `folder`, false (the folder untouched) when it fails or the user
    // cancels.
    bool DoModal(xwstring& folder);

private:
    plat::ui::HWND mOwner;
    std::u16string mTitle;
};
