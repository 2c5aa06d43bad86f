// The choosers against real folders: driven by the window model's script (as
// a browser-started host is) and by the test driver (removing entries, the
// button states, dropping paths on the list), with the folder remembered
// between runs; and the drop target of the drag-and-drop variant.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/driver.h"
#include "platform/ui/ui_script.h"
#include "platform/ui/user.h"
#include "support/hang_limit.h"
#include "support/temp_folder.h"
#include "webclient/choosers.h"
#include "webclient/webclient_dnd.h"
#include "webclient_fakes.h"

using namespace plat::ui;
using namespace webtest;

namespace {

std::shared_ptr<User> ScriptedUser(const std::string& text)
{
    std::string error;
    auto script = ParseScript(text, &error);
    EXPECT_TRUE(script) << error;
    return std::make_shared<ScriptUser>(script ? std::move(*script) : plat::ui::Script{});
}

class Choosers : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        SetUploadChooserLastFolder(u"");
        for (const char* file : {"up/a.txt", "up/b.txt", "up/docs/c.txt", "up/docs/deeper/d.txt", "up/.hidden"}) {
            fscore_test::stdfs::create_directories(fscore_test::stdfs::path(P(file)).parent_path());
            fscore_test::Write(P(file), file);
        }
        fscore_test::stdfs::create_directories(P("down"));
    }

    // The upload list as "path|relative" lines without the test's folder.
    std::vector<std::string> Listed(const TestClient& client) const
    {
        std::vector<std::string> lines;
        for (const FileListEntry& e : client.UploadList())
            lines.push_back(std::string(e.file_path.get_utf8()).substr(root_.size() + 1) + "|" +
                            (e.relative_path.get_utf8() ? e.relative_path.get_utf8() : ""));
        return lines;
    }
};

}  // namespace

TEST_F(Choosers, ScriptedChoiceAddsFilesAndFoldersAndRemembersTheFolder)
{
    TestClient client;
    {
        ScopedUser user(ScriptedUser("files\ncd " + P("up") + "\nselect a.txt\nselect docs\nclick Add\nclick OK\n"));
        EXPECT_TRUE(client.Request(R"({"type":"Request","code":"SelectFilesToUpload"})"));
    }
    EXPECT_EQ(Listed(client),
              (std::vector<std::string>{"up/a.txt|", "up/docs/c.txt|docs/", "up/docs/deeper/d.txt|docs/deeper/"}));
    EXPECT_EQ(UploadChooserLastFolder(), plat::Utf8ToUtf16Lenient(P("up") + "/"));
    std::vector<std::string> traces = client.logLines;
    EXPECT_NE(std::find(traces.begin(), traces.end(), "DEBUG CVDWebClientBaseWin::SelectFilesToUpload"), traces.end());

    // The next chooser opens in the remembered folder: names alone suffice.
    {
        ScopedUser user(ScriptedUser("files\nselect b.txt\nselect a.txt\nclick Add\nclick OK\n"));
        EXPECT_TRUE(client.Request(R"({"type":"Request","code":"SelectFilesToUpload"})"));
    }
    EXPECT_EQ(client.UploadList().size(), 4u);

    // A double click on a file adds it rather than ending the dialog.
    TestClient other;
    {
        ScopedUser user(ScriptedUser("files\ncd " + P("up/docs") + "\nopen c.txt\nclick OK\n"));
        EXPECT_TRUE(other.Request(R"({"type":"Request","code":"SelectFilesToUpload"})"));
    }
    EXPECT_EQ(Listed(other), (std::vector<std::string>{"up/docs/c.txt|"}));
}

// A folder whose path is longer than 259 characters (the old room for the
// folder the chooser shows) is like any other: its files and folders are
// added, and it is remembered.
TEST_F(Choosers, FilesOfAFolderDeeperThan259CharactersAreAdded)
{
    std::string deep = "up";
    while (P(deep).size() <= 300)
        deep += "/" + std::string(40, 'n');
    for (const std::string& file : {deep + "/a.txt", deep + "/inner/b.txt"}) {
        fscore_test::stdfs::create_directories(fscore_test::stdfs::path(P(file)).parent_path());
        fscore_test::Write(P(file), file);
    }
    TestClient client;
    {
        ScopedUser user(ScriptedUser("files\ncd " + P(deep) + "\nselect a.txt\nselect inner\nclick Add\nclick OK\n"));
        EXPECT_TRUE(client.Request(R"({"type":"Request","code":"SelectFilesToUpload"})"));
    }
    EXPECT_EQ(Listed(client), (std::vector<std::string>{deep + "/a.txt|", deep + "/inner/b.txt|inner/"}));
    for (const auto& message : client.Page())
        EXPECT_NE(message.Code(), "Error") << message.Text("text");
    EXPECT_EQ(UploadChooserLastFolder(), plat::Utf8ToUtf16Lenient(P(deep) + "/"));
}

TEST_F(Choosers, CancelledOrEmptyChoicesAddNothing)
{
    struct Case {
        std::string script;
        const char* note;
    };
    const Case cases[] = {
        {"files\ncd " + P("up") + "\nselect a.txt\nclick Add\nclick Cancel\n", "DEBUG No files selected"},
        {"files\ncd " + P("up") + "\nclick Cancel\n", "DEBUG No files selected"},
        {"", "DEBUG No files selected"},  // nobody answers: the chooser is cancelled
        {"files\ncd " + P("up") + "\nclick OK\n",
         "DEBUG No files selected"},  // O&K is disabled while the list is empty
    };
    for (const Case& c : cases) {
        TestClient client;
        ScopedUser user(ScriptedUser(c.script));
        EXPECT_FALSE(client.Request(R"({"type":"Request","code":"SelectFilesToUpload"})")) << c.script;
        EXPECT_TRUE(client.UploadList().empty());
        EXPECT_TRUE(client.pageTexts.empty());
        EXPECT_EQ(client.Notes().back(), c.note) << c.script;
    }
}

TEST_F(Choosers, TheDriverRemovesEntriesAndTheButtonsFollowTheList)
{
    json_xwstringset chosen;
    bool result = false;
    std::thread chooser([&] {
        ScopedUser patient(std::make_shared<PatientUser>());
        CUploadDlg dialog{HWND{}};
        result = dialog.DoModal(chosen);
    });
    HWND window = driver::WaitForWindow(u"#32770", u"Upload", testlimits::kHangLimit);
    ASSERT_NE(window, HWND{});
    HWND list = driver::FindControlById(window, kUploadListId);
    HWND ok = driver::FindControlById(window, kUploadOkId);
    HWND add = driver::FindControlById(window, kUploadAddId);
    EXPECT_FALSE(driver::IsUsable(ok));
    EXPECT_FALSE(driver::IsUsable(add));
    // The file name row is hidden and "Open" only enters folders.
    EXPECT_FALSE(driver::IsUsable(driver::FindControlById(window, edt1)));
    EXPECT_FALSE(driver::IsUsable(GetDlgItem(window, IDOK)));
    // The buttons form one column below "Open": Add, Remove, Remove All, the
    // system dialog's Cancel, then OK.
    RECT open{};
    ASSERT_TRUE(GetWindowRect(GetDlgItem(window, IDOK), &open));
    int previousTop = open.top;
    for (int id : {kUploadAddId, kUploadRemoveId, kUploadRemoveAllId, IDCANCEL, kUploadOkId}) {
        RECT button{};
        HWND control = id == IDCANCEL ? GetDlgItem(window, IDCANCEL) : driver::FindControlById(window, id);
        ASSERT_TRUE(GetWindowRect(control, &button)) << id;
        EXPECT_EQ(button.left, open.left) << id;
        EXPECT_EQ(button.right - button.left, open.right - open.left) << id;
        EXPECT_GT(button.top, previousTop) << id;
        previousTop = button.top;
    }

    // Paths dropped on the list join it (each once).
    std::vector<std::u16string> dropped = {plat::Utf8ToUtf16Lenient(P("up/a.txt")),
                                           plat::Utf8ToUtf16Lenient(P("up/docs")),
                                           plat::Utf8ToUtf16Lenient(P("up/b.txt"))};
    EXPECT_TRUE(driver::Drag(list, *DragData::Files(dropped)).reached);
    EXPECT_TRUE(driver::Drag(list, *DragData::Files({dropped[0]})).reached);
    EXPECT_EQ(driver::Items(list), dropped);
    EXPECT_TRUE(driver::IsUsable(ok));

    EXPECT_TRUE(driver::Select(list, {0, 2}));
    EXPECT_TRUE(driver::Click(driver::FindControlById(window, kUploadRemoveId)));
    EXPECT_EQ(driver::Items(list), (std::vector<std::u16string>{dropped[1]}));
    EXPECT_FALSE(driver::IsUsable(driver::FindControlById(window, kUploadRemoveId)));
    EXPECT_TRUE(driver::Click(ok));
    chooser.join();
    EXPECT_TRUE(result);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(std::string(chosen.begin()->get_utf8()), P("up/docs"));
}

TEST_F(Choosers, TheFolderChooserKeepsTheEarlierChoiceWhenCancelled)
{
    TestClient client;
    {
        ScopedUser user(ScriptedUser("folder " + P("down") + "\n"));
        EXPECT_TRUE(client.Request(R"({"type":"Request","code":"SelectDownloadLocation"})"));
    }
    EXPECT_EQ(std::string(client.DownloadFolder().get_utf8()), P("down"));
    {
        ScopedUser user(ScriptedUser("folder\n"));
        EXPECT_FALSE(client.Request(R"({"type":"Request","code":"SelectDownloadLocation"})"));
    }
    EXPECT_EQ(std::string(client.DownloadFolder().get_utf8()), P("down"));
    EXPECT_EQ(client.Notes().back(), "DEBUG Selection cancelled");
}

// ---- Dropping on the host's window

namespace {

class DropClient : public CVDWebClientBaseWinDnD {
public:
    DropClient() : CVDWebClientBaseWinDnD(FakeProxyFactory(std::make_shared<ProxyState>())) { CreateLogger(); }
    std::vector<std::string> pageTexts;
    std::vector<std::string> logLines;
    bool NotifyBrowser(const char* text) override
    {
        pageTexts.push_back(text);
        return true;
    }
    void CreateLogger() override
    {
        auto logger = std::make_unique<CLoggerWin>();
        logger->SetCallback(
            [](void* self, const char* record) {
                Message parsed = Parse(record);
                static_cast<DropClient*>(self)->logLines.push_back(parsed.Code() + " " + parsed.Text("text"));
            },
            this);
        SetLogger(std::move(logger));
    }
};

bool DragDropAnswer(const xwstring& answer)
{
    const Message parsed = Parse(answer.get_utf8());
    return json_object_get_boolean(parsed.Get("support_dragdrop"));
}

}  // namespace

TEST_F(Choosers, FilesDroppedOnTheHostsWindowReachTheUploadList)
{
    const HWND window = CreateWindowEx(0, u"Static", u"control", WS_VISIBLE, 0, 0, 200, 100, HWND{}, 0);
    ASSERT_NE(window, HWND{});
    {
        DropClient client;
        client.SetWindow(window);
        xwstring answer;
        ASSERT_TRUE(client.Initialize(answer));
        EXPECT_TRUE(DragDropAnswer(answer));
        // A second registration for the same window is refused.
        ASSERT_TRUE(client.Initialize(answer));
        EXPECT_FALSE(DragDropAnswer(answer));
        EXPECT_EQ(
            client.logLines.back().rfind("WARNING Failed to register plug-in window as a drop target (0x80040101)", 0),
            0u);

        // Text shows no drop; files show the copy effect and are added.
        driver::DragOutcome text = driver::Drag(window, *DragData::Text(u"hello"), false);
        EXPECT_EQ(text.effect, DROPEFFECT_NONE);
        EXPECT_FALSE(client.AcceptsDrag());
        driver::DragOutcome files = driver::Drag(window, *DragData::Files({plat::Utf8ToUtf16Lenient(P("up/docs")),
                                                                           plat::Utf8ToUtf16Lenient(P("up/a.txt"))}));
        EXPECT_EQ(files.effect, DROPEFFECT_COPY);
        EXPECT_EQ(client.UploadList().size(), 3u);
        ASSERT_EQ(client.pageTexts.size(), 1u);
        EXPECT_EQ(Parse(client.pageTexts[0]).Code(), "FilesAddedToUploadList");
        // The same files again add nothing and tell the page nothing.
        (void)driver::Drag(window, *DragData::Files({plat::Utf8ToUtf16Lenient(P("up/a.txt"))}));
        EXPECT_EQ(client.pageTexts.size(), 1u);
    }
    // The object is gone: so is its registration.
    DropClient next;
    next.SetWindow(window);
    EXPECT_TRUE(next.SupportsDragDrop());
    (void)DestroyWindow(window);
}
