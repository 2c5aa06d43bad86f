// The status dialog and its task panels on the headless window model, with an
// application that starts no engine: panels stacked, selected, bound to their
// own task's session and removed; operations on removed panels; progress
// texts; scroll ranges; the log tab with its command states, a record added
// and lines deleted; quitting with the busy question; the About box.
#include "assistant/status_dialog.h"

#include "assistant/assistant_db_env.h"
#include "assistant/browser_notifications.h"

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/driver.h"
#include "platform/ui/gtk/desktop.h"
#include "platform/ui/menu.h"
#include "platform/ui/user.h"
#include "platform/win32/message_loop.h"
#include "database/db_core.h"
#include "records/db_log.h"
#include "runtime/pascal_strings.h"
#include "runtime/text_encodings.h"
#include "runtime/toolbox_misc.h"
#include "session/session_object.h"
#include "session/transfer_task.h"
#include "support/hang_limit.h"
#include "support/log_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

using namespace plat::ui;
using namespace std::chrono_literals;

namespace {

// What the fake application was asked, read after the dialog's thread ran it.
struct AppRecord {
    std::string busy;
    bool shutDown = false;
    size_t startups = 0;
    size_t logLinesAtReady = 0;  // the log lines the dialog held when start-up ended
    std::vector<std::pair<SessionObject*, int32_t>> disconnected;
};

class FakeApplication : public WindowApplication {
public:
    explicit FakeApplication(AppRecord& record) : mRecord(record) {}
    bool Startup() override
    {
        if (++mRecord.startups == 2)
            if (CAssistantDlg* dialog = CAssistantDlg::Current()) mRecord.logLinesAtReady = dialog->LogIds().size();
        return true;
    }
    void ExecuteRequest(const std::string&, int32_t) override {}
    void Shutdown() override { mRecord.shutDown = true; }
    std::string GetBusyText() const override { return mRecord.busy; }
    uint32_t DisconnectTask(SessionObject* session, int32_t contactId) override
    {
        mRecord.disconnected.emplace_back(session, contactId);
        return 0;
    }

private:
    AppRecord& mRecord;
};

// The dialog on a thread of its own, as the program's main thread runs it;
// the test plays the user through the driver and runs the application's calls
// on the dialog's thread (On).
class RunningDialog {
public:
    // Runs `work` on the dialog's thread and answers its result.
    template <class Work>
    auto On(Work work)
    {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        EXPECT_TRUE(mLoop->Post([task] { (*task)(); }));
        return result.get();
    }
    explicit RunningDialog(AppRecord& record)
    {
        std::promise<std::shared_ptr<plat::MessageLoop>> started;
        auto loopFuture = started.get_future();
        mThread = std::thread([this, &record, &started] {
            std::shared_ptr<plat::MessageLoop> loop = plat::MessageLoop::ForCurrentThread();
            CAssistantDlg dialog([&record] { return std::make_unique<FakeApplication>(record); });
            mDialog = &dialog;
            started.set_value(loop);
            mExitCode = dialog.RunModal(*loop);
            mDialog = nullptr;
        });
        mLoop = loopFuture.get();
        mWindow = driver::WaitForWindow(u"#32770", u"Vondrel Web Assistant", testlimits::kHangLimit);
        // Shown minimised at first; the tests look at it restored.
        On([this] {
            (void)ShowWindow(mWindow, SW_RESTORE);
            return 0;
        });
    }
    ~RunningDialog()
    {
        if (mThread.joinable()) {
            Quit();
            mThread.join();
        }
    }
    void Quit() { (void)driver::ChooseMenuItem(mWindow, kMenuExit); }
    int Join()
    {
        mThread.join();
        return mExitCode;
    }

    CAssistantDlg& Dialog() { return *mDialog; }
    HWND Window() const { return mWindow; }

private:
    std::thread mThread;
    std::shared_ptr<plat::MessageLoop> mLoop;
    CAssistantDlg* mDialog = nullptr;
    HWND mWindow{};
    int mExitCode = -1;
};

TransferTask Task(int32_t contact, int32_t direction, const std::string& host, const std::string& port)
{
    TransferTask task;
    task.contactId = contact;
    task.direction = direction;
    task.hostAddr = host;
    task.hostPort = port;
    return task;
}

std::unique_ptr<SessionObject> Session(uint32_t calledClient, const char* method, uintptr_t connection)
{
    auto session = std::make_unique<SessionObject>();
    session->mCalledClient = calledClient;
    PString255 name;
    name.SetCString(method);
    session->SetMethodName(name.GetStringPtr());
    session->mOpenComm = reinterpret_cast<OpenComm*>(connection);
    return session;
}

std::string Utf8(const std::u16string& text)
{
    return UTF8FromUTF16(text);
}

class StatusDialogTest : public assistanttest::AssistantDbTest {
protected:
    AppRecord mRecord;
};

TEST_F(StatusDialogTest, PanelsStackInOrderAreBoundToTheirOwnTaskAndGoAway)
{
    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    CStatusWindow& status = dialog.StatusWindow();
    const std::vector<HWND> panels = run.On([&] {
        dialog.AddTaskPanel(Task(11, 1, "h1", "80"));
        dialog.AddTaskPanel(Task(12, 2, "h2", "81"));
        dialog.AddTaskPanel(Task(13, 0, "h3", "82"));
        std::vector<HWND> out;
        for (TaskPanelView* view : status.Panels())
            out.push_back(view->panel);
        return out;
    });
    ASSERT_EQ(panels.size(), 3u);
    EXPECT_EQ(Utf8(driver::Text(GetDlgItem(panels[0], kPanelTitle))), "Queued download task to h1, port 80");
    EXPECT_EQ(Utf8(driver::Text(GetDlgItem(panels[1], kPanelTitle))), "Queued upload task to h2, port 81");
    EXPECT_EQ(Utf8(driver::Text(GetDlgItem(panels[2], kPanelTitle))), "Queued task to h3, port 82");
    const int height = run.On([&] { return status.PanelSize().cy; });
    ASSERT_GT(height, 0);
    for (int i = 0; i < 3; ++i) {
        RECT rect;
        ASSERT_TRUE(GetWindowRect(panels[i], &rect));
        POINT origin{rect.left, rect.top};
        ASSERT_TRUE(ScreenToClient(status.Window(), &origin));
        EXPECT_EQ(origin.y, i * height) << "panel " << i;
    }
    EXPECT_EQ(run.On([&] { return status.GetSelectedPanel() ? status.GetSelectedPanel()->panel : HWND{}; }), panels[0]);
    EXPECT_EQ(Utf8(driver::Text(GetDlgItem(run.Window(), kDlgDisconnectOrDelete))), "&Disconnect");
    EXPECT_TRUE(driver::IsUsable(GetDlgItem(run.Window(), kDlgDisconnectOrDelete)));

    // The third task's session starts first: it is shown on the third panel,
    // not the first; a session of no known task takes the first free one.
    auto third = Session(13, "UDT", 0x3000);
    auto stray = Session(0, "TCP/IP", 0x1000);
    run.On([&] {
        dialog.UpdateTaskState(0, third.get(), "");
        dialog.UpdateTaskState(0, stray.get(), "");
        dialog.UpdateTaskState(2, third.get(), "Connecting...");
        return 0;
    });
    EXPECT_EQ(Utf8(driver::Text(GetDlgItem(panels[2], kPanelMethod))), "UDT");
    EXPECT_EQ(Utf8(driver::Text(GetDlgItem(panels[0], kPanelMethod))), "TCP/IP");
    EXPECT_EQ(Utf8(driver::Text(GetDlgItem(panels[1], kPanelMethod))), "");

    // The first panel's session ends: it goes, the next one moves up and is selected.
    run.On([&] {
        dialog.UpdateTaskState(1, stray.get(), "");
        return 0;
    });
    EXPECT_FALSE(IsWindow(panels[0]));
    run.On([&] {
        std::vector<TaskPanelView*> left = status.Panels();
        EXPECT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0]->panel, panels[1]);
        EXPECT_EQ(left[0]->index, 0);
        EXPECT_TRUE(left[0]->selected);
        // Operations on a removed panel do nothing.
        dialog.DisconnectPanel(panels[0]);
        dialog.UpdateTaskProgress(0, 1, "x", nullptr, 0x1000);
        // A queued task's panel goes at once; a running one is greyed and its
        // session disconnected.
        dialog.DisconnectPanel(panels[1]);
        dialog.DisconnectPanel(panels[2]);
        dialog.DisconnectPanel(panels[2]);  // once only
        return 0;
    });
    EXPECT_FALSE(IsWindow(panels[1]));
    EXPECT_TRUE(IsWindow(panels[2]));
    EXPECT_FALSE(IsWindowEnabled(panels[2]));
    ASSERT_EQ(mRecord.disconnected.size(), 2u);
    EXPECT_EQ(mRecord.disconnected[0], std::make_pair(static_cast<SessionObject*>(nullptr), 12));
    EXPECT_EQ(mRecord.disconnected[1], std::make_pair(third.get(), 13));
    run.On([&] {
        dialog.UpdateTaskState(1, third.get(), "");
        return 0;
    });
    EXPECT_EQ(run.On([&] { return status.PanelCount(); }), 0);
    EXPECT_FALSE(driver::IsUsable(GetDlgItem(run.Window(), kDlgDisconnectOrDelete)));
}

// Every connection method's name fits the panel's method column, as the
// window model measures it and as the desktop draws it, and the column ends
// before the connection's text begins: "TCP/IP Secure" is not drawn over
// "TCP/IP Secure: 127.0.0.1:...".
TEST_F(StatusDialogTest, EveryMethodNameFitsItsColumnBesideTheConnectionText)
{
    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    const HWND panel = run.On([&] {
        dialog.AddTaskPanel(Task(31, 2, "server", "443"));
        return dialog.StatusWindow().Panels().front()->panel;
    });
    RECT method, title, direction;
    ASSERT_TRUE(GetWindowRect(GetDlgItem(panel, kPanelMethod), &method));
    ASSERT_TRUE(GetWindowRect(GetDlgItem(panel, kPanelTitle), &title));
    ASSERT_TRUE(GetWindowRect(GetDlgItem(panel, kPanelDirection), &direction));
    EXPECT_LE(method.right, title.left);
    EXPECT_LE(direction.right, title.left);
    std::vector<std::string> names;
    for (int16_t index = 1; index <= 10; ++index) {
        unsigned char pascal[256] = {};
        GetIndexedResString(pascal, 3401, index);
        if (pascal[0] != 0) names.emplace_back(reinterpret_cast<const char*>(pascal + 1), pascal[0]);
    }
    ASSERT_NE(std::find(names.begin(), names.end(), "TCP/IP Secure"), names.end());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const int measured = run.On([&] {
            const HWND item = GetDlgItem(panel, kPanelMethod);
            HDC dc = GetDC(item);
            SIZE size{};
            EXPECT_TRUE(GetTextExtentPoint32(dc, UTF16FromUTF8(name), &size));
            (void)ReleaseDC(item, dc);
            return size.cx;
        });
        EXPECT_LE(measured, method.Width());
        // Where the layer can draw, the text as it is drawn (without GTK the
        // image is empty).
        EXPECT_LE(plat::ui::desktop::DrawnText(name, 0, 0xFFFFFF).width, method.Width());
    }
}

// A connection's title longer than its panel (a server's address of any
// length) is not cut at the panel's edge: it shows what fits, ending in "…",
// as the window model measures it and as the desktop draws it; its text
// stays whole. A title that fits is shown as it is.
TEST_F(StatusDialogTest, ALongConnectionTitleEndsInAnEllipsisWithinItsPanel)
{
    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    const std::string host = "files." + std::string(120, 'h') + ".example.com";
    const std::vector<HWND> titles = run.On([&] {
        dialog.AddTaskPanel(Task(41, 1, host, "443"));
        dialog.AddTaskPanel(Task(42, 2, "server", "80"));
        std::vector<HWND> out;
        for (TaskPanelView* view : dialog.StatusWindow().Panels())
            out.push_back(GetDlgItem(view->panel, kPanelTitle));
        return out;
    });
    ASSERT_EQ(titles.size(), 2u);
    const std::string full = "Queued download task to " + host + ", port 443";
    EXPECT_EQ(Utf8(driver::Text(titles[0])), full);

    const DisplayList screen = CaptureDisplay();
    const DisplayItem* title = screen.Find(titles[0]);
    ASSERT_NE(title, nullptr);
    ASSERT_FALSE(title->shown.empty());
    EXPECT_EQ(title->shown.back(), u'\u2026') << Utf8(title->shown);
    const std::string start = Utf8(title->shown.substr(0, title->shown.size() - 1));
    EXPECT_EQ(full.rfind(start, 0), 0u) << start;
    EXPECT_GT(start.size(), std::string("Queued download task to files.").size()) << start;
    const int width = title->client.Width();
    const int measured = run.On([&] {
        HDC dc = GetDC(titles[0]);
        SIZE size{};
        EXPECT_TRUE(GetTextExtentPoint32(dc, title->shown, &size));
        (void)ReleaseDC(titles[0], dc);
        return size.cx;
    });
    EXPECT_LE(measured, width);
    RECT panel;
    ASSERT_TRUE(GetWindowRect(GetParent(titles[0]), &panel));
    EXPECT_LE(title->rect.right, panel.right) << "the title ends within its panel";
    // As the desktop draws it (without GTK the text is left as it is, and
    // DrawnText draws nothing).
    const std::string drawn = plat::ui::desktop::FittedText(full, width);
    EXPECT_LE(plat::ui::desktop::DrawnText(drawn, 0, 0xFFFFFF).width, width) << drawn;
    if (!plat::ui::desktop::DrawnText("x", 0, 0xFFFFFF).rgb.empty()) {
        EXPECT_NE(drawn, full);
        EXPECT_EQ(full.rfind(drawn.substr(0, drawn.size() - 3), 0), 0u) << drawn;
    }

    const DisplayItem* other = screen.Find(titles[1]);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Utf8(other->shown), "Queued upload task to server, port 80");
    EXPECT_EQ(plat::ui::desktop::FittedText("Queued upload task to server, port 80", width),
              "Queued upload task to server, port 80");
}

TEST_F(StatusDialogTest, ProgressShowsItsTextsAndChangesOnlyWhatChanged)
{
    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    auto session = Session(21, "TCP/IP", 0x2100);
    const HWND panel = run.On([&] {
        dialog.AddTaskPanel(Task(21, 2, "server", "443"));
        dialog.UpdateTaskState(0, session.get(), "");
        return dialog.StatusWindow().Panels().front()->panel;
    });
    auto text = [&](int id) { return Utf8(driver::Text(GetDlgItem(panel, id))); };
    auto bar = [&] { return static_cast<int>(SendDlgItemMessage(panel, kPanelProgressBar, PBM_GETPOS)); };
    auto progress = [&](int32_t kind, int32_t code, const char* name, ProgressInfo info) {
        run.On([&] {
            dialog.UpdateTaskProgress(kind, code, name, &info, 0x2100);
            return 0;
        });
    };
    progress(0, 0, nullptr, {});
    EXPECT_EQ(text(kPanelDirection), "Sending:");
    progress(1, 0, nullptr, {});
    EXPECT_EQ(text(kPanelDirection), "Receiving:");
    progress(0, 1, "report.pdf", {});
    EXPECT_EQ(text(kPanelFile), "report.pdf");

    ProgressInfo quarter;
    quarter.fileNumber = 1;
    quarter.fileCount = 3;
    quarter.bytesSoFar = 250ull << 20;
    quarter.totalBytes = 1ull << 30;
    progress(0, 2, nullptr, quarter);
    EXPECT_EQ(bar(), 24) << "250 MiB of 1 GiB, truncated";
    EXPECT_EQ(text(kPanelFileNumber), "(file 1 of 3)");
    const std::string bytes = text(kPanelBytes);
    EXPECT_NE(bytes.find(" of "), std::string::npos) << bytes;
    quarter.fileNumber = 2;
    quarter.bytesSoFar = 256ull << 20;
    progress(0, 2, nullptr, quarter);
    EXPECT_EQ(bar(), 25);
    EXPECT_EQ(text(kPanelFileNumber), "(file 2 of 3)");

    ProgressInfo noTotal;
    noTotal.fileNumber = 2;
    noTotal.bytesSoFar = 2048;
    progress(0, 2, nullptr, noTotal);
    EXPECT_EQ(bar(), 0);
    EXPECT_EQ(text(kPanelBytes), "2.0000K");

    ProgressInfo list;
    list.bytesSoFar = 3;
    list.totalBytes = 10;
    progress(0, 9, nullptr, list);
    EXPECT_EQ(text(kPanelFile), "Building file list...3 of 10");
    list.bytesSoFar = 10;
    progress(0, 9, nullptr, list);
    EXPECT_EQ(text(kPanelFile), "Waiting for acknowledgement...");
    progress(0, 10, nullptr, {});
    EXPECT_EQ(text(kPanelFile), "Waiting for file list...");
    progress(0, 2, nullptr, noTotal);  // another connection's progress: nothing
    run.On([&] {
        dialog.UpdateTaskProgress(0, 1, "other", nullptr, 0x9999);
        return 0;
    });
    EXPECT_EQ(text(kPanelFile), "Waiting for file list...");
    run.On([&] {
        dialog.UpdateTaskState(1, session.get(), "");
        return 0;
    });
}

// Each byte count the page hears carries the bytes line as the panel shows
// it: the first one, before any byte moved, and one whose count did not
// change since the last (a UDT connection reports such counts), too.
TEST_F(StatusDialogTest, EveryProgressThePageHearsCarriesTheBytesLine)
{
    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    auto session = Session(22, "UDT", 0x2200);
    std::vector<std::string> heard;  // the "data_progress" of each "ProgressUpdated", on the dialog's thread
    const HWND panel = run.On([&] {
        CStatusWindow::SetNotificationHookForTesting([&heard](const char* code, const NotificationValues& values) {
            if (std::string(code) == "ProgressUpdated") heard.push_back(values.dataProgress);
        });
        dialog.AddTaskPanel(Task(22, 2, "server", "443"));
        dialog.UpdateTaskState(0, session.get(), "");
        return dialog.StatusWindow().Panels().front()->panel;
    });
    auto progress = [&](uint64_t fileNumber, uint64_t bytes) {
        ProgressInfo info;
        info.fileNumber = fileNumber;
        info.fileCount = 2;
        info.bytesSoFar = bytes;
        info.totalBytes = 4 << 20;
        run.On([&] {
            dialog.UpdateTaskProgress(0, 2, nullptr, &info, 0x2200);
            return 0;
        });
        return Utf8(driver::Text(GetDlgItem(panel, kPanelBytes)));
    };
    const std::string none = progress(1, 0);
    const std::string half = progress(1, 2 << 20);
    EXPECT_EQ(progress(1, 2 << 20), half) << "the same count: the line stays";
    EXPECT_EQ(progress(2, 2 << 20), half) << "the next file, no byte more";
    run.On([&] {
        CStatusWindow::SetNotificationHookForTesting({});
        dialog.UpdateTaskState(1, session.get(), "");
        return 0;
    });
    EXPECT_FALSE(none.empty());
    EXPECT_NE(half, none);
    EXPECT_EQ(heard, (std::vector<std::string>{none, half, half, half}));
}

TEST_F(StatusDialogTest, ScrollRangesFollowTheWindowAndThePanels)
{
    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    CStatusWindow& status = dialog.StatusWindow();
    run.On([&] {
        for (int i = 0; i < 8; ++i)
            dialog.AddTaskPanel(Task(30 + i, 2, "h", "1"));
        const SIZE panel = status.PanelSize();
        // Narrower than a panel and shorter than three: both bars have a range.
        EXPECT_TRUE(MoveWindow(status.Window(), 0, 0, panel.cx / 2 + 20, panel.cy * 3 + 20));
        RECT client;
        EXPECT_TRUE(GetClientRect(status.Window(), &client));
        SCROLLINFO horizontal{.fMask = SIF_ALL}, vertical{.fMask = SIF_ALL};
        EXPECT_TRUE(GetScrollInfo(status.Window(), SB_HORZ, &horizontal));
        EXPECT_TRUE(GetScrollInfo(status.Window(), SB_VERT, &vertical));
        EXPECT_EQ(horizontal.nMax, panel.cx / client.Width());
        EXPECT_EQ(horizontal.nPage, 1u);
        EXPECT_EQ(vertical.nMax, 7);
        EXPECT_EQ(vertical.nPage, static_cast<UINT>(client.Height() / panel.cy));
        status.OnScroll(SB_VERT, SB_PAGEDOWN, 0);
        status.OnScroll(SB_VERT, SB_PAGEDOWN, 0);
        status.OnScroll(SB_VERT, SB_PAGEDOWN, 0);
        EXPECT_EQ(GetScrollPos(status.Window(), SB_VERT), 8 - static_cast<int>(vertical.nPage))
            << "stops at the last page";
        status.OnScroll(SB_VERT, SB_LINEUP, 0);
        EXPECT_EQ(GetScrollPos(status.Window(), SB_VERT), 7 - static_cast<int>(vertical.nPage));
        // Wide and tall enough again: no range, position back to 0.
        EXPECT_TRUE(MoveWindow(status.Window(), 0, 0, panel.cx + 40, panel.cy * 10));
        EXPECT_TRUE(GetScrollInfo(status.Window(), SB_HORZ, &horizontal));
        EXPECT_TRUE(GetScrollInfo(status.Window(), SB_VERT, &vertical));
        EXPECT_EQ(horizontal.nMax, 0);
        EXPECT_EQ(vertical.nMax, 0);
        return 0;
    });
}

TEST_F(StatusDialogTest, TheLogTabListsNewestFirstAndDeletesTheSelectedLines)
{
    for (const char* text : {"first", "second", "third"}) {
        lpb entry{};
        (void)DB_Log_EmptyLPB(&entry);
        entry.severity = 3;
        entry.log_time = 3'000'000'000u;
        std::strcpy(entry.log_message, text);
        ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
    }
    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    const HWND list = dialog.LogList();
    const HWND button = GetDlgItem(run.Window(), kDlgDisconnectOrDelete);
    auto lines = [&] {
        std::vector<std::string> out;
        for (const std::u16string& line : driver::Items(list))
            out.push_back(Utf8(line.substr(line.rfind(u' ') + 1)));
        return out;
    };
    EXPECT_EQ(lines(), (std::vector<std::string>{"third", "second", "first"}));

    ASSERT_TRUE(driver::Select(GetDlgItem(run.Window(), kDlgTabs), {1}));
    EXPECT_EQ(run.On([&] { return dialog.CurrentPage(); }), 2);
    EXPECT_FALSE(driver::IsUsable(button)) << "nothing selected";
    ASSERT_TRUE(driver::Select(list, {0, 1}));
    EXPECT_TRUE(driver::IsUsable(button));
    EXPECT_EQ(Utf8(driver::Text(button)), "&Delete");
    EXPECT_EQ(GetMenuState(GetMenu(run.Window()), kMenuSelectAll, MF_BYCOMMAND) & MF_GRAYED, 0u);

    // A record added while the page is shown becomes the first line.
    lpb added{};
    (void)DB_Log_EmptyLPB(&added);
    added.severity = 3;
    std::strcpy(added.log_message, "fourth");
    ASSERT_EQ(DB_Log_Add(&added, 0, 0, false), 0);
    run.On([&] {
        dialog.AddLogLine(kDB_NotifyAdd, added.id);
        return 0;
    });
    EXPECT_EQ(lines(), (std::vector<std::string>{"fourth", "third", "second", "first"}));
    EXPECT_EQ(Utf8(driver::Items(list)[0]).substr(0, 17), std::string(17, ' ')) << "no time: 17 spaces";

    ASSERT_TRUE(driver::Select(list, {1, 2}));
    ASSERT_TRUE(driver::Click(button));
    EXPECT_EQ(lines(), (std::vector<std::string>{"fourth", "first"}));
    uint32_t count = 0;
    ASSERT_EQ(DB_Log_NumLogs(&count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(driver::IsUsable(button));

    ASSERT_TRUE(driver::ChooseMenuItem(run.Window(), kMenuSelectAll));
    EXPECT_EQ(driver::Selection(list), (std::vector<int>{0, 1}));

    // Back on the status page with no panel: "&Disconnect", disabled; no Select All.
    ASSERT_TRUE(driver::Select(GetDlgItem(run.Window(), kDlgTabs), {0}));
    EXPECT_EQ(Utf8(driver::Text(button)), "&Disconnect");
    EXPECT_FALSE(driver::IsUsable(button));
    EXPECT_NE(GetMenuState(GetMenu(run.Window()), kMenuSelectAll, MF_BYCOMMAND) & MF_GRAYED, 0u);
}

// A record's text holds what was logged, control characters and line
// separators too (a peer's file name with a line feed, say): the tab shows
// each of them as the system log writes it ("\x0A"), on the record's one
// line, and the record itself stays as it was stored.
TEST_F(StatusDialogTest, TheLogTabShowsControlCharactersVisiblyAndLeavesTheRecordAsStored)
{
    const std::string stored = "File \"a\nb\tc\x1b[2J\xc2\x85x\xe2\x80\xa8y\xe2\x80\xa9z\" caf\xc3\xa9 received.";
    const std::string shown =
        "File \"a\\x0Ab\\x09c\\x1B[2J\\xC2\\x85x\\xE2\\x80\\xA8y\\xE2\\x80\\xA9z\" caf\xc3\xa9 received.";
    lpb entry{};
    (void)DB_Log_EmptyLPB(&entry);
    entry.severity = 3;
    entry.log_time = 3'000'000'000u;
    std::strcpy(entry.log_message, stored.c_str());
    ASSERT_EQ(DB_Log_Add(&entry, 0, 0, false), 0);
    RunningDialog run(mRecord);
    const std::vector<std::u16string> items = driver::Items(run.Dialog().LogList());
    ASSERT_EQ(items.size(), 1u);
    const std::string line = Utf8(items[0]);
    EXPECT_TRUE(line.ends_with(" " + shown)) << line;
    lpb read{};
    read.id = entry.id;
    ASSERT_EQ(DB_Log_Retrieve(&read, nullptr), 0);
    EXPECT_EQ(std::string(read.log_message), stored);
}

// A log of 100,000 records: the tab reads only the newest records it shows,
// after start-up has told the waiting clients that it is over.
TEST_F(StatusDialogTest, ALargeLogIsReadAfterStartUpAndOnlyItsNewestRecordsAreKept)
{
    constexpr int kRecords = 100000;
    ASSERT_TRUE(testdb::AddLogRecords(DB_GetDatabaseFilePath(), kRecords));
    uint32_t count = 0;
    ASSERT_EQ(DB_Log_NumLogs(&count), 0);
    ASSERT_EQ(count, static_cast<uint32_t>(kRecords));
    std::vector<uint32_t> newest;
    ASSERT_EQ(DB_Log_FindLogEntriesMatching(newest, kLog_Key_ID, static_cast<uint16_t>(-1), 0, 1, DB_LogFilters{}), 0);
    ASSERT_EQ(newest.size(), 1u);

    RunningDialog run(mRecord);
    CAssistantDlg& dialog = run.Dialog();
    EXPECT_EQ(mRecord.logLinesAtReady, 0u) << "the clients heard that start-up ended before the log was read";
    const std::vector<uint32_t> ids = run.On([&] { return dialog.LogIds(); });
    ASSERT_EQ(ids.size(), CAssistantDlg::kLogLineLimit);
    EXPECT_EQ(ids.front(), newest[0]);
    for (size_t i = 1; i < ids.size(); ++i)
        ASSERT_EQ(ids[i], ids[i - 1] - 1) << "the newest records, newest first, none left out";
    const std::vector<std::u16string> items = driver::Items(dialog.LogList());
    ASSERT_EQ(items.size(), CAssistantDlg::kLogLineLimit);
    EXPECT_EQ(Utf8(items.front().substr(items.front().rfind(u' ') + 1)), "record-" + std::to_string(newest[0]));

    // A record added goes on top; the oldest line shown goes.
    lpb added{};
    (void)DB_Log_EmptyLPB(&added);
    added.severity = 3;
    std::strcpy(added.log_message, "added");
    ASSERT_EQ(DB_Log_Add(&added, 0, 0, false), 0);
    const std::vector<uint32_t> after = run.On([&] {
        dialog.AddLogLine(kDB_NotifyAdd, added.id);
        return dialog.LogIds();
    });
    ASSERT_EQ(after.size(), CAssistantDlg::kLogLineLimit);
    EXPECT_EQ(after.front(), added.id);
    EXPECT_EQ(after.back(), ids[ids.size() - 2]);
    EXPECT_EQ(driver::Items(dialog.LogList()).size(), CAssistantDlg::kLogLineLimit);
}

TEST(StatusDialogArithmetic, TheTopIndexAfterADelete)
{
    const struct {
        int top, lastVisible, first, last, count, expected;
    } cases[] = {
        {10, 20, 5, 7, 30, 4},    // above the view: first - 1
        {10, 20, 8, 12, 30, 5},   // across the top: top - n
        {10, 20, 10, 12, 30, 9},  // starting at the top: first - 1
        {10, 20, 12, 14, 30, 10}, // inside the view: stays
        {10, 20, 22, 25, 30, 13}, // below the view: top + first - lastVisible + 1
        {0, 10, 0, 0, 5, 0},      // never below 0
        {3, 10, 1, 2, 0, 0},      // an empty list
    };
    for (const auto& c : cases)
        EXPECT_EQ(CAssistantDlg::TopIndexAfterDelete(c.top, c.lastVisible, c.first, c.last, c.last - c.first + 1, c.count),
                  c.expected)
            << c.top << " " << c.first << "-" << c.last;
}

TEST_F(StatusDialogTest, QuittingAsksWhileBusyAndEnterDoesNotClose)
{
    mRecord.busy = "There are queued tasks that have not been processed.  Are you sure you want to quit?";
    std::string asked;
    int answer = IDNO;
    ScopedUser user(std::make_shared<FunctionUser>([&](HWND box, ModalKind kind) {
        if (kind != ModalKind::MessageBox) return false;
        asked = Utf8(driver::Text(driver::FindControlById(box, 0xFFFF)));
        return driver::Click(driver::FindControl(box, answer == IDYES ? u"&Yes" : u"&No"));
    }));
    RunningDialog run(mRecord);
    ASSERT_TRUE(driver::PressKey(run.Window(), VK_RETURN));
    EXPECT_TRUE(IsWindow(run.Window())) << "Enter does nothing";
    ASSERT_TRUE(driver::ChooseMenuItem(run.Window(), kMenuExit));
    EXPECT_EQ(asked, mRecord.busy);
    EXPECT_TRUE(IsWindow(run.Window())) << "No keeps it running";
    EXPECT_FALSE(mRecord.shutDown);
    answer = IDYES;
    ASSERT_TRUE(driver::PressKey(run.Window(), VK_ESCAPE));
    EXPECT_EQ(run.Join(), 0);
    EXPECT_TRUE(mRecord.shutDown);
    EXPECT_FALSE(IsWindow(run.Window()));
}

TEST_F(StatusDialogTest, TheAboutBoxShowsTheVersionUnderThePictureCentred)
{
    std::string version;
    RECT box{};
    ScopedUser user(std::make_shared<FunctionUser>([&](HWND window, ModalKind kind) {
        if (kind != ModalKind::Dialog || driver::FindControlById(window, 321) == HWND{}) return false;
        version = Utf8(driver::Text(driver::FindControlById(window, 321)));
        (void)GetWindowRect(window, &box);
        return driver::Click(driver::FindControlById(window, IDOK));
    }));
    RunningDialog run(mRecord);
    ASSERT_TRUE(driver::ChooseMenuItem(run.Window(), kMenuAbout));
    EXPECT_EQ(version, "8.2.0.431");
    // Centred, give or take the pixel an odd size leaves.
    EXPECT_LE(std::abs(box.left + box.right - GetSystemMetrics(SM_CXSCREEN)), 1);
    EXPECT_LE(std::abs(box.top + box.bottom - GetSystemMetrics(SM_CYSCREEN)), 1);
}

}  // namespace

// The drawn width of a text comes from the desktop layer's fonts: what
// fontconfig keeps for the life of the process is not a leak of ours (the
// list the desktop tests' programs are given).
extern "C" const char* __lsan_default_options()
{
    return "suppressions=" VD_SOURCE_DIR "/tests/hosts/nm/desktop-leaks.supp:print_suppressions=0";
}
