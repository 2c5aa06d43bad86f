/*
 * Drives the open-file dialog, the folder picker and an upload chooser built on them, with
 * scripted steps standing in for a person. A test queues its steps with Play, installs them
 * through a ScopedUser and then makes the modal call. While that call runs, Steps::Act is handed
 * each open window and runs the next step, so everything a test wants to know about the open
 * dialog is captured inside a step and checked after the call returns. Because steps capture
 * locals by reference, those locals have to outlive the modal call.
 */
#include "platform/ui/file_dialog.h"

#include <gtest/gtest.h>

#include <deque>
#include <sys/stat.h>

#include "platform/ui/driver.h"
#include "platform/ui/user.h"
#include "support/temp_folder.h"
#include "ui_test_support.h"
#include "upload_chooser.h"

namespace {

using namespace ui_test;
namespace driver = plat::ui::driver;
using fscore_test::W;

// A folder with two files, a hidden one and two subfolders (one holding a file).
class FileDialogTest : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        fscore_test::Write(P("b.txt"), "b");
        fscore_test::Write(P("A.txt"), "a");
        fscore_test::Write(P("notes.md"), "n");
        fscore_test::Write(P(".hidden"), "h");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-built
        // folder.
        ASSERT_EQ(::mkdir(P("zed").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(P("sub").c_str(), 0700), 0);
        // Has to follow the mkdir of "sub": the file needs its folder, and a mkdir after it would
        // fail with EEXIST.
        fscore_test::Write(P("sub/inner.txt"), "i");
    }

    std::u16string Root() const { return W(root_); }

    // Runs the steps one per turn of the dialog's loop: files and folder
    // choosers get the next step; message boxes are answered with OK.
    struct Steps : User {
        std::deque<std::function<void(HWND)>> steps;
        // Texts of the message boxes in the order they appeared. A test that wants them keeps the
        // pointer Play returns and reads them once the dialog has closed.
        std::vector<std::u16string> messages;
        bool Act(HWND window, ModalKind kind) override
        {
            // A message box uses up no step, so a script lists only what is done in the choosers,
            // even where a box appears in between.
            if (kind == ModalKind::MessageBox) {
                messages.push_back(GetDlgItemText(window, 0xFFFF));
                return driver::PressKey(window, VK_RETURN);
            }
            // Running out of steps is recorded as a failure, and Escape is pressed so that the
            // dialog can close and the test can go on instead of waiting for input that never
            // comes.
            if (steps.empty()) {
                ADD_FAILURE() << "the dialog is still open after the last step";
                return driver::PressKey(window, VK_ESCAPE);
            }
            // The step is taken off the queue before it runs. If it makes Act run again, the inner
            // call finds the following step at the front, and the callable being executed is not
            // destroyed under it.
            auto step = std::move(steps.front());
            steps.pop_front();
            step(window);
            return true;
        }
    };

    std::shared_ptr<Steps> Play(std::deque<std::function<void(HWND)>> steps)
    {
        auto user = std::make_shared<Steps>();
        user->steps = std::move(steps);
        return user;
    }

    // Two lookups are needed because GetDlgItem searches direct children only, and the view sits
    // inside the lst2 control rather than in the dialog itself.
    static HWND View(HWND dialog) { return GetDlgItem(GetDlgItem(dialog, lst2), kFileViewId); }

    // Turns names into row numbers of the current listing. In the root folder the rows are sub,
    // zed, A.txt, b.txt, notes.md, so {A.txt, b.txt, sub} becomes {2, 3, 0}. A failed ASSERT
    // leaves only this helper: the calling step carries on with the selection as it was.
    static void SelectNamed(HWND dialog, std::vector<std::u16string> names)
    {
        std::vector<std::u16string> items = driver::Items(View(dialog));
        std::vector<int> indexes;
        for (const auto& name : names) {
            auto it = std::find(items.begin(), items.end(), name);
            ASSERT_NE(it, items.end()) << plat::Utf16ToUtf8Lenient(name);
            indexes.push_back(static_cast<int>(it - items.begin()));
        }
        ASSERT_TRUE(driver::Select(View(dialog), indexes));
    }
};

TEST_F(FileDialogTest, ListsTheFolderAndTakesTheSelectedFiles)
{
    std::vector<std::u16string> listed, listedTextOnly;
    std::u16string field;
    ScopedUser user(Play({
        [&](HWND d) {
            listed = driver::Items(View(d));
            EXPECT_EQ(GetDlgItemText(d, cmb2), Root());
            EXPECT_EQ(GetWindowText(d), u"Open");
            // The folder is selected along with the files on purpose, to show that it reaches
            // neither the file name field nor the result.
            SelectNamed(d, {u"A.txt", u"b.txt", u"sub"});
            field = GetDlgItemText(d, edt1);
        },
        [&](HWND d) { EXPECT_TRUE(driver::Click(GetDlgItem(d, IDOK))); },
    }));
    OPENFILENAME ofn;
    // The extra "/./" checks that the start folder is normalised: the folder box and the resulting
    // paths are expected to hold plain Root().
    ofn.initialDir = Root() + u"/./";
    ofn.flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST;
    ASSERT_TRUE(GetOpenFileName(&ofn));
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"sub", u"zed", u"A.txt", u"b.txt", u"notes.md"}))
        << "folders first, then files, by name ignoring case; no dot-files";
    EXPECT_EQ(field, u"\"A.txt\" \"b.txt\"") << "the selected files, quoted; folders left out";
    EXPECT_EQ(ofn.files, (std::vector<std::u16string>{Root() + u"/A.txt", Root() + u"/b.txt"}));

    // A filter shows only the files it matches; folders stay.
    ScopedUser again(Play({
        [&](HWND d) {
            listedTextOnly = driver::Items(View(d));
            EXPECT_EQ(GetDlgItemText(d, cmb1), u"Text (*.txt)");
            EXPECT_TRUE(driver::PressKey(d, VK_ESCAPE));
        },
    }));
    OPENFILENAME filtered;
    filtered.initialDir = Root();
    // One filter may hold several patterns separated by semicolons. "*.TXT" has to match A.txt and
    // b.txt, so matching ignores case, while "*.none" matches nothing here. The index below counts
    // from 1, so 2 selects this text filter and not "All".
    filtered.filters = {{u"All", u"*.*"}, {u"Text (*.txt)", u"*.none;*.TXT"}};
    filtered.nFilterIndex = 2;
    EXPECT_FALSE(GetOpenFileName(&filtered));
    EXPECT_TRUE(filtered.files.empty());
    EXPECT_EQ(listedTextOnly, (std::vector<std::u16string>{u"sub", u"zed", u"A.txt", u"b.txt"}));
}

TEST_F(FileDialogTest, OpenEntersFoldersAndTheHookMayKeepTheDialogOpen)
{
    std::vector<UINT> heard;
    int refusals = 1;
    LRESULT shortRoom = 0;
    std::u16string untouched;
    OPENFILENAME ofn;
    ofn.initialDir = Root();
    ofn.flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_FILEMUSTEXIST;
    ofn.hook = [&](HWND hook, UINT message, WPARAM, LPARAM lParam) -> INT_PTR {
        // Only for WM_NOTIFY does lParam point to an OFNOTIFY, so other messages must leave before
        // the cast.
        if (message != WM_NOTIFY) return 0;
        const auto* notice = reinterpret_cast<const OFNOTIFY*>(lParam);
        EXPECT_EQ(notice->hdr.hwndFrom, GetParent(hook));
        EXPECT_EQ(notice->lpOFN, &ofn);
        heard.push_back(notice->hdr.code);
        // Asks with room for 3 characters, which is too few for the path. Each folder change
        // overwrites shortRoom, so the value checked at the end belongs to the last folder
        // entered, "/sub": Root() plus 4 characters plus the NUL, hence size + 5.
        if (notice->hdr.code == CDN_FOLDERCHANGE)
            shortRoom = SendMessage(GetParent(hook), CDM_GETFOLDERPATH, 3, reinterpret_cast<LPARAM>(&untouched));
        // The counter drops only on CDN_FILEOK. The first one sees 1 and is refused, the second
        // sees 0 and goes through.
        if (notice->hdr.code == CDN_FILEOK && refusals-- > 0) {
            (void)SetWindowLongPtr(hook, DWLP_MSGRESULT, 1);
            return 1;
        }
        return 0;
    };
    auto steps = Play({
        [&](HWND d) { EXPECT_TRUE(driver::DoubleClick(View(d), 0)); },  // "sub"
        [&](HWND d) {
            EXPECT_EQ(GetDlgItemText(d, cmb2), Root() + u"/sub");
            EXPECT_EQ(driver::Items(View(d)), (std::vector<std::u16string>{u"inner.txt"}));
            EXPECT_TRUE(driver::DoubleClick(View(d), 0));  // refused by the hook
        },
        [&](HWND d) {
            EXPECT_TRUE(IsModalDialogRunning(d));
            EXPECT_TRUE(driver::Type(GetDlgItem(d, edt1), u"missing.txt"));
            EXPECT_TRUE(driver::PressKey(GetDlgItem(d, edt1), VK_RETURN));  // "File not found"
        },
        [&](HWND d) {
            // The folder box takes a typed folder; one that is no folder is put back.
            HWND box = GetDlgItem(d, cmb2);
            EXPECT_TRUE(driver::Type(box, Root() + u"/nowhere"));
            EXPECT_TRUE(driver::PressKey(box, VK_RETURN));
            EXPECT_EQ(GetWindowText(box), Root() + u"/sub");
            EXPECT_TRUE(driver::Type(box, Root() + u"/sub/../zed/"));
            EXPECT_TRUE(driver::PressKey(box, VK_RETURN));
            EXPECT_EQ(GetWindowText(box), Root() + u"/zed");
        },
        [&](HWND d) {
            // The relative name is resolved against the folder now shown, "/zed", so it leads to
            // "/sub".
            EXPECT_TRUE(driver::Type(GetDlgItem(d, edt1), u"../sub"));
            EXPECT_TRUE(driver::Click(GetDlgItem(d, IDOK)));  // a typed folder is entered
            EXPECT_EQ(GetDlgItemText(d, cmb2), Root() + u"/sub");
            SelectNamed(d, {u"inner.txt"});
            EXPECT_TRUE(driver::PressKey(View(d), VK_RETURN));
        },
    });
    ScopedUser user(steps);
    ASSERT_TRUE(GetOpenFileName(&ofn));
    EXPECT_EQ(ofn.files, (std::vector<std::u16string>{Root() + u"/sub/inner.txt"}));
    EXPECT_EQ(steps->messages,
              (std::vector<std::u16string>{u"missing.txt\nFile not found.\nCheck the file name and try again."}));
    EXPECT_EQ(shortRoom, static_cast<LRESULT>(Root().size() + 5)) << "the size needed, with the final NUL";
    EXPECT_TRUE(untouched.empty()) << "nothing is given when the room is too small";
    EXPECT_EQ(heard.front(), CDN_INITDONE);
    // Both come from inner.txt, first refused and then accepted. The missing file adds none, so
    // the existence check comes before the hook is asked.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), CDN_FILEOK), 2);
    // Entering sub, then zed, then sub again. Neither the start folder nor the rejected "/nowhere"
    // counts as a change.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), CDN_FOLDERCHANGE), 3);
    EXPECT_NE(std::find(heard.begin(), heard.end(), CDN_SELCHANGE), heard.end());
}

TEST_F(FileDialogTest, UploadChooserHookRunsAgainstTheModel)
{
    UploadChooser chooser;
    auto steps = Play({
        [&](HWND d) {
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(d, edt1))) << "the hook hid the file name field";
            // The label is "O&K" but is looked up as "OK", and later as "ok", so FindControl has
            // to ignore both the ampersand and case.
            EXPECT_FALSE(driver::Click(driver::FindControl(d, u"OK"))) << "O&K is disabled while the list is empty";
            EXPECT_FALSE(driver::Click(GetDlgItem(d, IDOK))) << "Open is only for folders";
            SelectNamed(d, {u"A.txt", u"b.txt", u"zed"});
            EXPECT_TRUE(driver::Click(driver::FindControl(d, u"Add")));
        },
        [&](HWND d) {
            HWND list = driver::FindControlById(d, kChosenList);
            // The names were selected as A.txt, b.txt, zed, yet they arrive in the order of the
            // view's rows, where folders come first.
            EXPECT_EQ(driver::Items(list), (std::vector<std::u16string>{Root() + u"/zed", Root() + u"/A.txt",
                                                                         Root() + u"/b.txt"}));
            EXPECT_TRUE(driver::Click(driver::FindControl(d, u"&Add"))) << "adding again adds nothing";
            SelectNamed(d, {u"notes.md"});
            EXPECT_TRUE(driver::DoubleClick(View(d), 4));  // a double click adds instead of closing
        },
        [&](HWND d) {
            HWND list = driver::FindControlById(d, kChosenList);
            EXPECT_EQ(driver::Items(list).size(), 4u);
            EXPECT_TRUE(IsModalDialogRunning(d));
            // Row 0 is the zed folder, so of the four entries the three files remain for the final
            // check.
            EXPECT_TRUE(driver::Select(list, {0}));
            EXPECT_TRUE(driver::Click(driver::FindControl(d, u"Remove")));
            EXPECT_TRUE(driver::Click(driver::FindControl(d, u"ok")));
        },
    });
    ScopedUser user(steps);
    EXPECT_TRUE(chooser.Run({}, Root()));
    EXPECT_FALSE(chooser.dialogResult) << "the chooser always ends through Cancel";
    EXPECT_EQ(chooser.chosen, (std::vector<std::u16string>{Root() + u"/A.txt", Root() + u"/b.txt",
                                                            Root() + u"/notes.md"}));
    EXPECT_EQ(chooser.lastFolder, Root() + u"/");
}

TEST_F(FileDialogTest, ChoosersWithNobodyToAnswerAreCancelled)
{
    ScopedUser nobody(std::make_shared<DefaultUser>());
    OPENFILENAME ofn;
    ofn.initialDir = Root();
    EXPECT_FALSE(GetOpenFileName(&ofn));
    FileOpenDialog picker;
    uint32_t options = 0;
    // The present options are read first so that adding FOS_PICKFOLDERS keeps the others set.
    ASSERT_EQ(picker.GetOptions(&options), S_OK);
    ASSERT_EQ(picker.SetOptions(options | FOS_PICKFOLDERS), S_OK);
    EXPECT_EQ(picker.Show({}), HRESULT_CANCELLED);
    std::u16string folder;
    EXPECT_EQ(picker.GetResult(SIGDN_DESKTOPABSOLUTEPARSING, &folder), E_FAIL);
}

TEST_F(FileDialogTest, AResultLargerThanItsRoomIsRefused)
{
    ScopedUser user(Play({[&](HWND d) {
        SelectNamed(d, {u"A.txt"});
        EXPECT_TRUE(driver::PressKey(d, VK_RETURN));
    }}));
    OPENFILENAME ofn;
    ofn.initialDir = Root();
    ofn.nMaxFile = Root().size() + 6;  // "/A.txt" and its NUL need one more
    // The script has a single step, so the refusal must also end the dialog. If it stayed open,
    // Steps would report a failure.
    EXPECT_FALSE(GetOpenFileName(&ofn));
    EXPECT_TRUE(ofn.files.empty());
}

TEST_F(FileDialogTest, FolderPickerTakesOnlyAnExistingAbsoluteFolder)
{
    struct Case {
        const char* what;
        std::u16string typed;
        HRESULT result;
        std::u16string folder;
    } cases[] = {
        {"a folder", Root() + u"/sub/", S_OK, Root() + u"/sub"},
        {"a folder by a longer way", Root() + u"/zed/../sub", S_OK, Root() + u"/sub"},
        {"no such folder", Root() + u"/nowhere", HRESULT_CANCELLED, u""},
        {"a file", Root() + u"/A.txt", HRESULT_CANCELLED, u""},
        {"a relative path", u"sub", HRESULT_CANCELLED, u""},
    };
    for (const Case& c : cases) {
        std::u16string shownTitle, shownFolder;
        // Each case gets a fresh script. An accepted folder closes the picker in the first step
        // and leaves the second unused; a rejected one keeps it open, and the second step cancels
        // it, which gives HRESULT_CANCELLED.
        ScopedUser user(Play({
            [&](HWND d) {
                shownTitle = GetWindowText(d);
                shownFolder = GetDlgItemText(d, edt1);
                EXPECT_TRUE(driver::Type(GetDlgItem(d, edt1), c.typed));
                EXPECT_TRUE(driver::Click(driver::FindControl(d, u"Select Folder")));
            },
            [&](HWND d) { EXPECT_TRUE(driver::Click(driver::FindControl(d, u"Cancel"))); },
        }));
        FileOpenDialog picker;
        ASSERT_EQ(picker.SetOptions(FOS_PICKFOLDERS), S_OK);
        ASSERT_EQ(picker.SetTitle(u"Download to Folder"), S_OK);
        ASSERT_EQ(picker.SetFolder(Root()), S_OK);
        EXPECT_EQ(picker.Show({}), c.result) << c.what;
        EXPECT_EQ(shownTitle, u"Download to Folder");
        EXPECT_EQ(shownFolder, Root());
        std::u16string folder;
        EXPECT_EQ(picker.GetResult(SIGDN_DESKTOPABSOLUTEPARSING, &folder), c.result == S_OK ? S_OK : E_FAIL) << c.what;
        EXPECT_EQ(folder, c.folder) << c.what;
    }
    FileOpenDialog files;
    // The scripted users of the loop are gone by now, and without FOS_PICKFOLDERS the call is
    // expected to fail rather than wait for an answer.
    EXPECT_EQ(files.Show({}), E_NOTIMPL) << "only folders are picked";
}

}  // namespace
