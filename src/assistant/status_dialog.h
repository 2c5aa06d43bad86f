// The status dialog, the assistant's only window: its modal loop is the
// program's main loop. It makes the application object and starts it, takes
// what the COM object posts (browser requests, bring-to-front), and shows two
// pages in a tab control: " Status ", the task panels (status_window.h), and
// "   Log   ", the event log's newest records (kLogLineLimit), newest first,
// read once start-up has signalled its end (the ready event). A start-up that failed ends
// the dialog (RunModal answers 1). The Disconnect button
// and the Edit menu disconnect the selected task or delete the selected log
// lines; File/Exit and the close box quit, asking first while transfers are
// busy. SIGINT and SIGTERM quit without asking.
//
//     return AssistantWinMain(argc, argv, [] { return std::make_unique<CAssistantDlg>(); });
//
// The window model is headless: nothing is drawn on a screen; the dialog's
// windows, texts and states are there for the driver (platform/ui/driver.h)
// and the display list. While the dialog runs, its modal loop waits through
// the main thread's message loop, so the local server's sockets, the quit
// signals and the idle steps are served while it waits, with the
// cooperative baton released.
//
// Threads: everything runs on the main thread. Other threads reach the dialog
// by posting (Post* below) or through operations that the idle step executes.
// While the dialog quits (Quitting), updates of panels and of the log return
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assistant/main_window.h"
#include "assistant/status_window.h"
#include "platform/ui/window.h"

class SessionObject;
struct TransferTask;

// What the dialog asks of its application object. The object is the
// process's application (SetAssistantApplication) while it lives.
class WindowApplication : public AssistantApplicationEvents {
public:
    WindowApplication() { SetAssistantApplication(this); }
    ~WindowApplication() override { SetAssistantApplication(nullptr); }
    WindowApplication(const WindowApplication&) = delete;
    WindowApplication& operator=(const WindowApplication&) = delete;

    // Called twice: phase 1 starts the engine, phase 2 ends the start-up
    // and signals the ready event, whether the start succeeded or not. False
    // when start-up failed (the error is logged).
    virtual bool Startup() = 0;
    // One browser request (UTF-8) for the proxy with the advise cookie.
    virtual void ExecuteRequest(const std::string& request, int32_t cookie) = 0;
    // Tells every advised proxy that the assistant quits (through
    // RaiseAssistantQuitting), then stops.
    virtual void Shutdown() = 0;
    // What quitting should ask about; empty: nothing is busy.
    virtual std::string GetBusyText() const { return {}; }
    // Disconnects a task's session, or drops the queued task of the contact.
    virtual uint32_t DisconnectTask(SessionObject* session, int32_t contactId)
    {
        (void)session;
        (void)contactId;
        return 0;
    }
    // "AssistantQuitting" to the proxy of the cookie.
    void RaiseAssistantQuitting(int32_t cookie) override;

protected:
    // RaiseAssistantQuitting for every advised cookie.
    void TellProxiesQuitting();
};

// Ids of the dialog's windows, menu commands and messages.
enum AssistantDialogId : int {
    kDlgDisconnectOrDelete = 316,
    kDlgSeparator = 318,
    kDlgLogList = 104,
    kDlgTabs = 105,
    kMenuExit = 32768,
    kMenuDelete = 32769,
    kMenuSelectAll = 32772,
    kMenuAbout = 32773,
};
inline constexpr plat::ui::UINT kMsgUpdateCommands = plat::ui::WM_APP;
inline constexpr plat::ui::UINT kMsgDeleteLogLines = plat::ui::WM_APP + 1;
inline constexpr plat::ui::UINT kMsgIdle = plat::ui::WM_APP + 2;
inline constexpr plat::ui::UINT kMsgSelectAllLogLines = plat::ui::WM_APP + 3;
inline constexpr plat::ui::UINT kMsgBringToFront = plat::ui::WM_APP + 4;
inline constexpr plat::ui::UINT kMsgBrowserRequest = plat::ui::WM_APP + 5;

class CAssistantDlg : public AssistantMainWindow {
public:
    // The log tab shows at most this many of the newest records; the rest
    // stay in the database, unread.
    static constexpr size_t kLogLineLimit = 1000;

    using ApplicationFactory = std::function<std::unique_ptr<WindowApplication>()>;
    // The dialog of this program runs a CAssistantApp.
    CAssistantDlg();
    explicit CAssistantDlg(ApplicationFactory makeApplication);
    ~CAssistantDlg() override;
    CAssistantDlg(const CAssistantDlg&) = delete;
    CAssistantDlg& operator=(const CAssistantDlg&) = delete;

    // Runs the dialog; 0 after a start-up that succeeded, else 1.
    int RunModal(plat::MessageLoop& loop) override;
    [[nodiscard]] bool PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request) override;
    [[nodiscard]] bool PostBringToFront(int32_t flag) override;
    [[nodiscard]] bool PostClose() override;

    // The dialog while it exists, else null; and whether it is quitting.
    static CAssistantDlg* Current();
    static bool Quitting();

    // ---- the application's entry points (main thread)
    void AddTaskPanel(const TransferTask& task);
    void UpdateTaskProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                            uint64_t connection);
    void UpdateTaskState(int32_t event, SessionObject* session, const std::string& statusText);
    // A change of the event log: kind 1 a record was added (its line goes on
    // top), any other kind reads the whole log again.
    void AddLogLine(uint16_t kind, uint32_t recordId);
    // A DisconnectOp: a panel that is gone, or already disconnecting, is left alone.
    void DisconnectPanel(plat::ui::HWND panel);

    // ---- what the tests look at
    plat::ui::HWND Window() const { return mDialog; }
    plat::ui::HWND LogList() const { return mLogList; }
    CStatusWindow& StatusWindow() { return mStatus; }
    int CurrentPage() const { return mPage; }
    const std::vector<uint32_t>& LogIds() const { return mLogIds; }
    WindowApplication* Application() { return mApplication.get(); }

    // The top index after deleting the selected lines `first` .. `last` (n
    // lines) of a list of `count` lines (left after the delete) whose top
    // line was `top` and whose last visible line was `lastVisible`.
    static int TopIndexAfterDelete(int top, int lastVisible, int first, int last, int n, int count);

    // The About box (modal).
    void ShowAbout();

private:
    intptr_t DialogProc(plat::ui::HWND dialog, plat::ui::UINT message, uintptr_t wParam, intptr_t lParam);
    void OnInitDialog();
    void OnTabSelChange();
    void OnSize();
    void OnUpdateCommands(int page, int count);
    void OnDisconnectOrDelete();
    void OnQuit(bool ask);
    void OnBrowserRequest(int32_t cookie, const char* request);
    void OnBringToFront(int32_t flag);
    void FillLogList();
    void AddLogRecordLine(uint16_t kind, uint32_t recordId);
    void AddLogRecordLineUnguarded(uint16_t kind, uint32_t recordId);
    void InsertLogLine(const std::u16string& line, uint32_t recordId);
    void MeasureLogLine(const std::u16string& line);
    void OnLogSelChange();
    void SelectAllLogLines();
    void DeleteSelectedLogLines();

    ApplicationFactory mMakeApplication;
    std::unique_ptr<WindowApplication> mApplication;
    std::shared_ptr<plat::MessageLoop> mLoop;
    std::shared_ptr<bool> mAlive;  // closures posted to the loop hold it weakly
    plat::ui::HWND mDialog{};
    plat::ui::HWND mTabs{};
    plat::ui::HWND mLogList{};
    plat::ui::WNDPROC mTabsProc;
    plat::ui::WNDPROC mLogListProc;
    CStatusWindow mStatus;
    std::vector<uint32_t> mLogIds;  // the record of each log line, in line order
    uint32_t mLogCount = 0;
    int mPage = -1;
    bool mEnded = false;
    int mExitCode = 0;
};
