/*
 * Builds the assistant's status dialog, runs its modal loop and passes messages between the
 * application object, the task panels and the log list. RunModal opens the dialog; its
 * WM_INITDIALOG step creates the child windows, then makes the application and starts it, and
 * OnQuit later shuts it down and releases it. Requests from outside are posted as window messages,
 * accepted only while mDialog is set and mEnded is not, and DialogProc hands them on. The log tab
 * keeps the list box and mLogIds in step, so that a line's index finds its database record.
 */
#include "assistant/status_dialog.h"

#include "assistant/assistant_app.h"
#include "assistant/assistant_module.h"
#include "assistant/browser_notifications.h"
#include "assistant/com_vdassistant.h"
#include "assistant/operation_queue.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/plat_log.h"
#include "records/db_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>

using namespace plat::ui;

namespace {

// Set by the constructor. The destructor clears it only if it still points to the dialog being
// destroyed, so a newer dialog keeps its place.
CAssistantDlg* gDialog = nullptr;
// Set in OnQuit before the application shuts down and reset only by the constructor of the next
// dialog, so updates that arrive after the dialog has ended are still dropped.
bool gQuitting = false;

// ---- resources

constexpr DialogItemTemplate kDialogItems[] = {
    {u"Button", u"DisconnectRemove", kDlgDisconnectOrDelete, 255, 180, 62, 14, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED},
    {u"Static", u"", kDlgSeparator, 7, 7, 310, 8, SS_ETCHEDHORZ},
};
// Dialog 301.
constexpr DialogTemplate kDialog{.caption = u"Vondrel Web Assistant",
                                 .fontFace = u"Tahoma",
                                 .fontSize = 8,
                                 .cx = 324,
                                 .cy = 201,
                                 .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER,
                                 .items = kDialogItems};

constexpr MenuItemTemplate kFileMenu[] = {{u"E&xit", kMenuExit}};
constexpr MenuItemTemplate kEditMenu[] = {{u"&Delete", kMenuDelete, MF_GRAYED},
                                          {u"Select &All", kMenuSelectAll, MF_GRAYED}};
constexpr MenuItemTemplate kHelpMenu[] = {{u"&About Vondrel Web Assistant...", kMenuAbout}};
// Menu 101.
constexpr MenuItemTemplate kMenuBar[] = {{u"&File", 0, MF_POPUP, kFileMenu},
                                         {u"&Edit", 0, MF_POPUP, kEditMenu},
                                         {u"&Help", 0, MF_POPUP, kHelpMenu}};

// How long an assistant whose start failed waits for the request of the page
// it was started for, to tell it why.
constexpr uint32_t kFailedStartAnswerMs = 10000;

constexpr int kAboutPicture = 320;
constexpr int kAboutVersion = 321;
constexpr DialogItemTemplate kAboutItems[] = {
    {u"Static", u"", kAboutPicture, 0, 18, 337, 186, SS_BITMAP},
    {u"Button", u"OK", IDOK, 279, 212, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    {u"Static", u"", kAboutVersion, 5, 216, 99, 9, SS_LEFT},
};
// Dialog 213.
constexpr DialogTemplate kAboutDialog{.caption = u"About Vondrel Web Assistant",
                                      .fontFace = u"MS Sans Serif",
                                      .fontSize = 8,
                                      .cx = 337,
                                      .cy = 233,
                                      .style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                      .items = kAboutItems};
constexpr char16_t kVersionText[] = u"8.2.0.431";

// The id is split into thousands and remainder for the lookup: 502 asks for (0, 502), and 1502
// would ask for (1, 502).
std::u16string ResourceText(int32_t id)
{
    return UTF16FromUTF8(GetModuleStdString(static_cast<int16_t>(id / 1000), static_cast<int16_t>(id % 1000)));
}

// The first byte holds the length and the text follows it, so no terminating zero is needed and at
// most 255 bytes are read.
std::u16string PText(const unsigned char* text)
{
    return UTF16FromUTF8(std::string_view(reinterpret_cast<const char*>(text + 1), text[0]));
}

// "<short date> <time with seconds> <message>"; 17 spaces for a record added
// singly without a time. The message's control characters and line
// separators are shown as the system log writes them ("\x0A"): the record
// keeps the text as it was logged, and its line stays one line.
std::u16string LogLineText(const lpb& record, bool singly)
{
    std::u16string line;
    // Both conditions are needed: a record without a time that comes from a full read (singly
    // false) still gets a formatted date and time, so its line differs from the one it got when
    // added singly.
    if (record.log_time == 0 && singly) {
        line.assign(17, u' ');
    } else {
        // One length byte and up to 255 bytes of text, the most a length-prefixed string can hold.
        unsigned char date[256] = {};
        unsigned char time[256] = {};
        FormatDateText(record.log_time, 0, date);
        FormatTimeText(record.log_time, true, time);
        line = PText(date) + u" " + PText(time);
    }
    return line + u" " + std::u16string(UTF16FromUTF8(CVDSysLogger::VisibleText(record.log_message)));
}

// The database layer's failure (a thrown code) while the log tab read the log.
void LogUnreadableLog(uint32_t code)
{
    char text[80];
    std::snprintf(text, sizeof text, "CAssistantDlg: the event log cannot be read (0x%08X)\n", code);
    plat::DebugOutput(text);
}

// ---- the main thread's loop as the modal loops' wait

// While it lives, the window model's modal loops on this thread wait in the
// message loop: its sockets, signals, timers and posted closures are served
// meanwhile (with the loop's wait hooks, which release the baton), and the
// wait ends when the window queue has work, `until` has come or the modal
// loop's own condition holds. A quit message of the loop ends the modal
// loops (and stays with the loop).
class LoopWaiter {
public:
    // The watch only sets a flag when the window queue's descriptor becomes readable; the messages
    // themselves are taken out by the modal loop once Wait returns. Both closures hold `this`, so
    // the object must stay where it is, which is why copying is deleted.
    explicit LoopWaiter(plat::MessageLoop& loop) : mLoop(loop)
    {
        mWatch = mLoop.WatchFd(MessageQueueFd(), POLLIN, [this](short) { mWindowWork = true; });
        SetThreadWaiter([this](std::optional<TimePoint> until, const std::function<bool()>& done) {
            return Wait(until, done);
        });
    }
    // The thread's waiter goes first, so no modal loop can call Wait on an object whose watch is
    // already gone.
    ~LoopWaiter()
    {
        SetThreadWaiter({});
        mLoop.UnwatchFd(mWatch);
    }
    LoopWaiter(const LoopWaiter&) = delete;
    LoopWaiter& operator=(const LoopWaiter&) = delete;

private:
    // True means the modal loop should look again: there is window work, its own condition holds,
    // or the time has come. False means the loop stopped for another reason, a request to quit,
    // and the modal loop must end.
    bool Wait(std::optional<TimePoint> until, const std::function<bool()>& done)
    {
        // A flag left from the previous wait would end this one at once.
        mWindowWork = false;
        uint32_t timeout = plat::MessageLoop::kForever;
        if (until) {
            // Rounded up, because a wait cut short would look like a quit: with 0.4 ms left,
            // rounding down gives a timeout of 0, the loop returns before `until`, and the last
            // test below answers false. With ceil the timeout is 1 ms. A time already past gives a
            // negative count, which the clamp turns into 0 before the cast to unsigned.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Now()).count();
            timeout = static_cast<uint32_t>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
        }
        if (mLoop.RunUntil([&] { return mWindowWork || (done && done()); }, timeout)) return true;
        // Not done: the time came, or the loop was asked to quit.
        return until && Now() >= *until;
    }

    plat::MessageLoop& mLoop;
    plat::MessageLoop::WatchId mWatch = 0;
    bool mWindowWork = false;
};

}  // namespace

// ---- the application

void WindowApplication::RaiseAssistantQuitting(int32_t cookie)
{
    (void)CComVDAssistant::FireNotify(cookie, AssistantNotificationText("AssistantQuitting").c_str());
}

void WindowApplication::TellProxiesQuitting()
{
    // The ComPtr holds a reference for the whole loop, so the object outlives the notifications
    // even if a proxy lets go of it meanwhile. Without a live object there is nobody to tell.
    if (com::ComPtr<CComVDAssistant> assistant = CComVDAssistant::Live())
        for (uint32_t cookie : assistant->AdvisedCookies())
            RaiseAssistantQuitting(static_cast<int32_t>(cookie));
}

// ---- the dialog

CAssistantDlg::CAssistantDlg() : CAssistantDlg([] { return std::make_unique<CAssistantApp>(); }) {}

// The application is not made here but in OnInitDialog, when the windows it reports to exist.
// Resetting gQuitting lets a dialog made after an earlier one has quit take updates again.
CAssistantDlg::CAssistantDlg(ApplicationFactory makeApplication)
    : mMakeApplication(std::move(makeApplication)), mAlive(std::make_shared<bool>(true))
{
    gDialog = this;
    gQuitting = false;
}

CAssistantDlg::~CAssistantDlg()
{
    // RunModal removes the handler itself when it returns normally; this covers a dialog destroyed
    // on another path, as the handler's closure holds `this`.
    if (mLoop) (void)mLoop->HandleQuitSignals(nullptr);
    if (gDialog == this) gDialog = nullptr;
}

CAssistantDlg* CAssistantDlg::Current()
{
    return gDialog;
}

bool CAssistantDlg::Quitting()
{
    return gQuitting;
}

int CAssistantDlg::RunModal(plat::MessageLoop& loop)
{
    // A shared handle kept for OnInitDialog, which sets its timer and posts its quit through it,
    // and for the destructor.
    mLoop = plat::MessageLoop::ForCurrentThread();
    std::weak_ptr<bool> alive = mAlive;
    // A quit signal is no person at the dialog: it quits without asking.
    if (!loop.HandleQuitSignals([this, alive](int) {
            // The handler may still be called after the dialog is gone; mAlive dies with the
            // dialog, so the weak pointer tells whether `this` may be used.
            if (!alive.expired()) OnQuit(false);
        }))
        std::fprintf(stderr, "VDAssistant: SIGINT and SIGTERM cannot be taken\n");
    {
        // The block ends the waiter before the code after it runs, so the modal loops wait through
        // the message loop only while the dialog is up.
        LoopWaiter waiter(loop);
        const INT_PTR result = DialogBoxIndirectParam(
            kDialog, HWND{}, [this](HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) -> INT_PTR {
                return DialogProc(dialog, message, wParam, lParam);
            });
        // The dialog's result matters only for -1, creation failed. Otherwise the exit code is the
        // one OnInitDialog stored, however the dialog was closed.
        if (result == -1) {
            std::fprintf(stderr, "VDAssistant: the status dialog could not be made\n");
            mExitCode = 1;
        }
    }
    // A quit message (the module's monitor) ended the dialog's loop.
    if (mApplication) OnQuit(false);
    // From here on the Post methods answer false instead of posting to a window that is gone.
    mDialog = HWND{};
    (void)loop.HandleQuitSignals(nullptr);
    return mExitCode;
}

// The text changes owner only when the post succeeds; until then `request` holds it and frees it
// on a failed return. DialogProc frees the text of a message it handles, so the closure given to
// PostMessage may run only for a message that never gets there. The cookie passes through uint32_t
// so that a negative one is not sign-extended: -1 travels as 0xFFFFFFFF and is turned back into -1
// on arrival.
bool CAssistantDlg::PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request)
{
    if (mDialog == HWND{} || mEnded) return false;
    char* text = request.get();
    if (!PostMessage(mDialog, kMsgBrowserRequest, static_cast<WPARAM>(static_cast<uint32_t>(cookie)),
                     reinterpret_cast<LPARAM>(text), [text] { delete[] text; }))
        return false;
    (void)request.release();  // the message owns it now
    return true;
}

bool CAssistantDlg::PostBringToFront(int32_t flag)
{
    return mDialog != HWND{} && !mEnded && PostMessage(mDialog, kMsgBringToFront, static_cast<WPARAM>(flag));
}

// DialogProc has no case for WM_CLOSE and returns 0, which leaves it to the dialog's default
// handling; in Win32 that sends IDCANCEL, so this takes the same asking path as File/Exit.
bool CAssistantDlg::PostClose()
{
    return mDialog != HWND{} && !mEnded && PostMessage(mDialog, WM_CLOSE);
}

// Answers 1 for a message it has dealt with and 0 to leave it to the default handling.
intptr_t CAssistantDlg::DialogProc(HWND dialog, UINT message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
        case WM_INITDIALOG:
            // Stored before OnInitDialog, which uses mDialog as the parent of the windows it
            // creates and as the target of the messages it sends.
            mDialog = dialog;
            OnInitDialog();
            return 1;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    return 1;  // Enter does not close the dialog
                case IDCANCEL:
                case kMenuExit:
                    OnQuit(true);
                    return 1;
                case kDlgDisconnectOrDelete:
                    // A button's notification code 0 is the click (BN_CLICKED); other
                    // notifications of the button are taken without acting on them.
                    if (HIWORD(wParam) == 0) OnDisconnectOrDelete();
                    return 1;
                case kMenuDelete:
                    OnDisconnectOrDelete();
                    return 1;
                case kMenuSelectAll:
                    (void)SendMessage(mLogList, kMsgSelectAllLogLines);
                    return 1;
                case kMenuAbout:
                    ShowAbout();
                    return 1;
                default:
                    return 0;
            }
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // Filtered by sender as well as by code, so another control's notification with the
            // same code does not switch the page.
            if (header && header->idFrom == kDlgTabs && header->code == TCN_SELCHANGE) {
                OnTabSelChange();
                return 1;
            }
            return 0;
        }
        case WM_SIZE:
            OnSize();
            return 1;
        case kMsgUpdateCommands:
            OnUpdateCommands(static_cast<int>(wParam), static_cast<int>(lParam));
            return 1;
        case kMsgIdle:
            return 1;  // the idle work runs on the main loop itself
        case kMsgBringToFront:
            OnBringToFront(static_cast<int32_t>(wParam));
            return 1;
        case kMsgBrowserRequest: {
            // Takes the text over from PostBrowserRequest at once, so it is freed even when the
            // application is already gone or the request throws.
            std::unique_ptr<char[]> request(reinterpret_cast<char*>(lParam));
            OnBrowserRequest(static_cast<int32_t>(static_cast<uint32_t>(wParam)), request.get());
            return 1;
        }
        default:
            return 0;
    }
}

// The order matters: the tab control comes first as parent of both pages, then the pages and the
// menu, then the first page is chosen, and only then is the application made and started, so that
// what it reports during start-up finds its windows.
void CAssistantDlg::OnInitDialog()
{
    (void)ShowWindow(mDialog, SW_SHOWMINNOACTIVE);
    const LPARAM font = static_cast<LPARAM>(SendMessage(mDialog, WM_GETFONT));

    // Created with no size; OnSize places it and the current page, at the latest through the
    // OnTabSelChange call below.
    mTabs = CreateWindowEx(0, u"SysTabControl32", u"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP,
                           0, 0, 0, 0, mDialog, kDlgTabs);
    (void)SendMessage(mTabs, WM_SETFONT, static_cast<WPARAM>(font), 1);
    (void)TabCtrl_InsertItem(mTabs, 0, ResourceText(202).substr(0, 127));
    (void)TabCtrl_InsertItem(mTabs, 1, ResourceText(203).substr(0, 127));
    // The tab control hears its children: the log list's selection changes.
    mTabsProc = SetWindowProc(mTabs, [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        // The list is a child of the tab control, so its notifications arrive here and not at the
        // dialog. OnTabSelChange and SelectAllLogLines send this same message by hand to refresh
        // the commands. Everything else goes on to the control's previous procedure.
        if (message == WM_COMMAND && LOWORD(wParam) == kDlgLogList && HIWORD(wParam) == LBN_SELCHANGE) {
            OnLogSelChange();
            return 0;
        }
        return CallWindowProc(mTabsProc, window, message, wParam, lParam);
    });

    (void)mStatus.Create(mTabs, RECT{}, WS_CHILD, WS_EX_CLIENTEDGE | WS_EX_CONTROLPARENT);

    // Created hidden; OnTabSelChange shows it. The style must stay without sorting, because line i
    // of the list has to be the record mLogIds[i].
    mLogList = CreateWindowEx(WS_EX_CLIENTEDGE, u"ListBox", u"",
                              WS_CHILD | LBS_EXTENDEDSEL | LBS_NOINTEGRALHEIGHT | LBS_HASSTRINGS | LBS_NOTIFY |
                                  LBS_DISABLENOSCROLL | WS_HSCROLL | WS_VSCROLL,
                              0, 0, 0, 0, mTabs, kDlgLogList);
    mLogListProc = SetWindowProc(mLogList, [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == kMsgDeleteLogLines) {
            DeleteSelectedLogLines();
            return 0;
        }
        if (message == kMsgSelectAllLogLines) {
            SelectAllLogLines();
            return 0;
        }
        return CallWindowProc(mLogListProc, window, message, wParam, lParam);
    });

    (void)SetMenu(mDialog, LoadMenuIndirect(kMenuBar));
    // Moves mPage from its initial -1 to the selected tab. It must follow SetMenu, since the
    // update it triggers rewrites an item of the dialog's menu.
    OnTabSelChange();

    mApplication = mMakeApplication();
    const bool phase1 = mApplication->Startup();
    if (phase1) (void)SendMessage(mLogList, WM_SETFONT, static_cast<WPARAM>(font), 0);
    // Phase 2 signals the ready event whatever phase 1 gave.
    const bool phase2 = mApplication->Startup();
    // Phase 2 may succeed after a failed phase 1, so its result alone would hide the failure; both
    // must be true for exit code 0.
    mExitCode = phase1 && phase2 ? 0 : 1;
    std::weak_ptr<bool> alive = mAlive;
    if (mExitCode != 0) {
        // A start that failed ends the program (its reason is logged): an
        // assistant that cannot work would only hold the single-instance
        // mutex and fail every request. Started for a page, it first answers
        // the request the page sends once told that the start is over (the
        // application says why it cannot serve it, then ends the dialog),
        // waiting a few seconds at most.
        const uint32_t answerMs = gVDAssistantModule().StartedForClients() ? kFailedStartAnswerMs : 0;
        const auto quit = [this, alive] {
            if (!alive.expired()) OnQuit(false);
        };
        // The wait needs a loop to set a timer on. Without one, or for an assistant not started
        // for clients, the quit below follows directly.
        if (answerMs != 0 && mLoop) {
            // Shared because the closure needs the timer's id, which is known only once SetTimer
            // has returned. The closure kills its timer before quitting, so it does not fire
            // again; if the application has already ended the dialog, OnQuit finds none left and
            // returns.
            auto timer = std::make_shared<plat::MessageLoop::TimerId>(0);
            *timer = mLoop->SetTimer(answerMs, [this, alive, timer, quit] {
                if (!alive.expired() && mLoop) mLoop->KillTimer(*timer);
                quit();
            });
            // An id of 0 means no timer was set; then the quit is posted at once instead of
            // waiting for a timer that never comes.
            if (*timer != 0) return;
        }
        // Posted so that the dialog ends after WM_INITDIALOG has returned. Only when the loop is
        // missing or refuses the closure does the quit run from inside this method.
        if (!mLoop || !mLoop->Post(quit)) OnQuit(false);
        return;
    }
    // The log list fills once the waiting clients have been told that the
    // start is over; it reads only the newest records, whatever the log's size.
    AddLogRecordLine(0, 0);
}

void CAssistantDlg::OnTabSelChange()
{
    // Tab indexes start at 0 and pages at 1: the status tab is page 1, the log tab page 2. With no
    // tab selected the index is -1 and the page 0, which shows nothing.
    const int page = TabCtrl_GetCurSel(mTabs) + 1;
    if (mPage == 1) (void)ShowWindow(mStatus.Window(), SW_HIDE);
    if (mPage == 2) (void)ShowWindow(mLogList, SW_HIDE);
    // Set before the messages below, because OnUpdateCommands ignores a page that is not current:
    // on a change from 1 to 2, its message for page 2 would otherwise be dropped and the button
    // would keep the status page's label.
    mPage = page;
    if (page == 1) {
        (void)ShowWindow(mStatus.Window(), SW_SHOW);
        (void)SendMessage(mDialog, kMsgUpdateCommands, 1, 0);
    } else if (page == 2) {
        (void)ShowWindow(mLogList, SW_SHOW);
        (void)SendMessage(mTabs, WM_COMMAND, MAKEWPARAM(kDlgLogList, LBN_SELCHANGE), ToLParam(mLogList));
    }
    OnSize();
}

void CAssistantDlg::OnSize()
{
    // A size message can arrive before OnInitDialog has created the tab control.
    if (mTabs == HWND{}) return;
    RECT client;
    (void)GetClientRect(mDialog, &client);
    // For a client area of 500 by 300 the tabs start at (10, 12) and are 480 by 250, ending at y
    // 262; a button 23 high starts at y 267, 10 above the bottom edge. The separator starts at -10
    // and is 520 wide, so both its ends lie outside the window.
    const int width = client.Width();
    const int height = client.Height();
    (void)MoveWindow(GetDlgItem(mDialog, kDlgSeparator), -10, 0, width + 20, 2);
    const HWND button = GetDlgItem(mDialog, kDlgDisconnectOrDelete);
    RECT buttonRect;
    if (GetWindowRect(button, &buttonRect))
        (void)MoveWindow(button, width - 10 - buttonRect.Width(), height - 10 - buttonRect.Height(), buttonRect.Width(),
                         buttonRect.Height());
    (void)MoveWindow(mTabs, 10, 12, width - 20, height - 50);
    const HWND page = mPage == 1 ? mStatus.Window() : mPage == 2 ? mLogList : HWND{};
    if (page == HWND{}) return;
    RECT area;
    (void)GetClientRect(mTabs, &area);
    TabCtrl_AdjustRect(mTabs, false, &area);
    // A margin of 7 on each side within the tab's page area. In a small window this can make the
    // size negative, so the move below takes at least 0.
    area.left += 7;
    area.top += 7;
    area.right -= 7;
    area.bottom -= 7;
    (void)MoveWindow(page, area.left, area.top, std::max(area.Width(), 0), std::max(area.Height(), 0));
}

// The count is used for the log page only, where it is the number of selected lines; the status
// page asks mStatus for its selected panel. The button and the Delete menu item share label and
// state, so both are changed here together.
void CAssistantDlg::OnUpdateCommands(int page, int count)
{
    // A message about the hidden page would put the wrong label on the button. Nothing is lost by
    // dropping it, as OnTabSelChange sends a fresh one when that page is shown.
    if (page != mPage) return;
    bool enabled = false;
    bool selectAll = false;
    std::u16string label;
    if (mPage == 1) {
        label = ResourceText(502);
        enabled = mStatus.GetSelectedPanel() != nullptr;
    } else if (mPage == 2) {
        label = ResourceText(501);
        enabled = count > 0;
        selectAll = true;
    } else {
        return;
    }
    const HWND button = GetDlgItem(mDialog, kDlgDisconnectOrDelete);
    (void)EnableWindow(button, enabled);
    (void)SetWindowText(button, label);
    const HMENU menu = GetMenu(mDialog);
    const UINT grey = MF_GRAYED | MF_DISABLED;
    (void)ModifyMenu(menu, kMenuDelete, MF_BYCOMMAND | MF_STRING | (enabled ? MF_ENABLED : grey), kMenuDelete, label);
    (void)EnableMenuItem(menu, kMenuSelectAll, MF_BYCOMMAND | (selectAll ? MF_ENABLED : grey));
    (void)DrawMenuBar(mDialog);
}

void CAssistantDlg::OnDisconnectOrDelete()
{
    // The disconnect is queued, not done here. The operation carries the panel's handle value and
    // not its view, so a panel removed before the operation runs is simply not found by
    // DisconnectPanel.
    if (mPage == 1) {
        if (TaskPanelView* selected = mStatus.GetSelectedPanel())
            (void)gVDOperationQueue().Push(std::make_unique<DisconnectOp>(
                reinterpret_cast<void*>(static_cast<uintptr_t>(selected->panel))));
    } else if (mPage == 2) {
        (void)EnableWindow(GetDlgItem(mDialog, kDlgDisconnectOrDelete), false);
        (void)SendMessage(mLogList, kMsgDeleteLogLines);
    }
}

void CAssistantDlg::DisconnectPanel(HWND panel)
{
    TaskPanelView* view = mStatus.View(panel);
    // Two clicks can queue two operations for one panel, and the panel may go before either runs.
    // Setting the flag below before anything else makes the second a no-op.
    if (!view || view->disconnecting) return;
    view->disconnecting = true;
    view->selected = false;
    (void)EnableWindow(GetDlgItem(mDialog, kDlgDisconnectOrDelete), false);
    // Session and task id are copied out first, because the branch without a session removes the
    // panel, and `view` must not be used after that. A panel with a session stays, disabled, while
    // the session is being disconnected.
    SessionObject* session = view->hasSession ? view->session : nullptr;
    const int32_t taskId = view->taskId;
    if (session) {
        (void)InvalidateRect(panel);
        (void)EnableWindow(panel, false);
    } else {
        mStatus.RemovePanel(panel);
    }
    // After the quit has released the application there is nothing left to disconnect.
    if (mApplication) (void)mApplication->DisconnectTask(session, taskId);
}

void CAssistantDlg::OnQuit(bool ask)
{
    // Before the application is made, and once a quit is under way, there is nothing to end.
    if (!mApplication || mEnded) return;
    if (ask) {
        // An empty text quits without a question. Any answer but Yes, closing the box included,
        // leaves the dialog running.
        const std::string busy = mApplication->GetBusyText();
        if (!busy.empty() &&
            MessageBox(mDialog, UTF16FromUTF8(busy), u"", MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
            return;
    }
    // Both flags go up before Shutdown: gQuitting makes the panel and log updates it may cause
    // return at once, and mEnded makes the Post methods refuse new messages. The application is
    // released last, when its shutdown is complete.
    gQuitting = true;
    mEnded = true;
    if (IsWindow(mDialog)) (void)EndDialog(mDialog, IDCANCEL);
    mApplication->Shutdown();
    mApplication.reset();
}

void CAssistantDlg::OnBrowserRequest(int32_t cookie, const char* request)
{
    // A request still in the queue when the application has been released is dropped here.
    if (mApplication && request) mApplication->ExecuteRequest(request, cookie);
}

void CAssistantDlg::OnBringToFront(int32_t flag)
{
    // Any value but 0 brings the dialog to the front; 0 puts it behind the other windows without
    // moving, resizing or activating it.
    if (flag != 0)
        (void)SetForegroundWindow(mDialog);
    else
        (void)SetWindowPos(mDialog, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void CAssistantDlg::ShowAbout()
{
    (void)DialogBoxIndirectParam(kAboutDialog, mDialog, [](HWND box, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            const HWND picture = GetDlgItem(box, kAboutPicture);
            const HWND label = GetDlgItem(box, kAboutVersion);
            const HWND ok = GetDlgItem(box, IDOK);
            RECT pictureRect, labelRect, okRect;
            (void)GetWindowRect(picture, &pictureRect);
            (void)GetWindowRect(label, &labelRect);
            (void)GetWindowRect(ok, &okRect);
            // The picture's real size sets the layout, overriding the template's positions. With a
            // picture 400 by 250 and a button 75 by 23, the button goes to x (400 - 75) / 2 = 162
            // and y 250 + 11 = 261, about the middle of the 46-high strip below the picture.
            const int width = pictureRect.Width();
            const int height = pictureRect.Height();
            (void)MoveWindow(picture, 0, 0, width, height);
            (void)SetWindowText(label, kVersionText);
            (void)MoveWindow(label, 0, height + labelRect.Height() / 2, labelRect.Width(), labelRect.Height());
            (void)MoveWindow(ok, (width - okRect.Width()) / 2, height + okRect.Height() / 2, okRect.Width(),
                             okRect.Height());
            // The client area: the picture, and twice the button's height below it.
            RECT frame, client;
            (void)GetWindowRect(box, &frame);
            (void)GetClientRect(box, &client);
            // MoveWindow takes the outer size, so the borders and the caption, frame minus client,
            // are added. If they take 6 by 25, a picture 400 by 250 with a button 23 high gives a
            // box of 406 by 250 + 46 + 25 = 321.
            const int boxWidth = width + frame.Width() - client.Width();
            const int boxHeight = height + 2 * okRect.Height() + frame.Height() - client.Height();
            (void)MoveWindow(box, (GetSystemMetrics(SM_CXSCREEN) - boxWidth) / 2,
                             (GetSystemMetrics(SM_CYSCREEN) - boxHeight) / 2, boxWidth, boxHeight);
            return 1;
        }
        if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            (void)EndDialog(box, LOWORD(wParam));
            return 1;
        }
        return 0;
    });
}

// ---- the application's entry points

void CAssistantDlg::AddTaskPanel(const TransferTask& task)
{
    if (gQuitting) return;
    (void)mStatus.AddPanel(task);
}

void CAssistantDlg::UpdateTaskProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                                       uint64_t connection)
{
    if (gQuitting) return;
    mStatus.UpdateTaskProgress(kind, code, text, info, connection);
}

void CAssistantDlg::UpdateTaskState(int32_t event, SessionObject* session, const std::string& statusText)
{
    if (gQuitting) return;
    mStatus.UpdateTaskState(event, session, statusText);
}

void CAssistantDlg::AddLogLine(uint16_t kind, uint32_t recordId)
{
    // A log change reported before the list has been created is dropped; the full read at the end
    // of OnInitDialog picks that record up.
    if (gQuitting || mLogList == HWND{}) return;
    AddLogRecordLine(kind, recordId);
}

// ---- the log tab

void CAssistantDlg::MeasureLogLine(const std::u16string& line)
{
    HDC dc = GetDC(mLogList);
    // The horizontal scroll range only grows here: deleting the longest line does not shrink it. A
    // line that cannot be measured leaves it as it is.
    SIZE size;
    if (dc && GetTextExtentPoint32(dc, line, &size) &&
        size.cx > static_cast<int>(SendMessage(mLogList, LB_GETHORIZONTALEXTENT)))
        (void)SendMessage(mLogList, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(size.cx));
    if (dc) (void)ReleaseDC(mLogList, dc);
}

void CAssistantDlg::InsertLogLine(const std::u16string& line, uint32_t recordId)
{
    (void)ListBox_InsertString(mLogList, 0, line);
    // Inserted at the front in both places, so that index i still means the same record in the
    // list and in mLogIds.
    mLogIds.insert(mLogIds.begin(), recordId);
    MeasureLogLine(line);
    // The list keeps the newest kLogLineLimit records: the oldest line goes.
    while (mLogIds.size() > kLogLineLimit) {
        (void)SendMessage(mLogList, LB_DELETESTRING, static_cast<WPARAM>(mLogIds.size() - 1));
        mLogIds.pop_back();
    }
}

void CAssistantDlg::FillLogList()
{
    (void)SendMessage(mLogList, LB_RESETCONTENT);
    // Both are emptied before the query, so a failed query leaves an empty list and not lines
    // without ids.
    mLogIds.clear();
    // The newest records first, each appended below the one before: the
    // work is linear in the lines shown, whatever the size of the log.
    const uint32_t shown = std::min<uint32_t>(mLogCount, kLogLineLimit);
    std::vector<uint32_t> ids;
    if (shown == 0 ||
        DB_Log_FindLogEntriesMatching(ids, kLog_Key_ID, static_cast<uint16_t>(-1), 0, shown, DB_LogFilters{}) != 0)
        return;
    mLogIds.reserve(ids.size());
    // Read in batches; a record that cannot be read is left out.
    constexpr size_t kBatch = 200;
    // 450 ids are read as 0 to 199, 200 to 399 and 400 to 449. A batch whose read returns an error
    // is skipped and the following ones are still shown.
    for (size_t first = 0; first < ids.size(); first += kBatch) {
        const std::vector<uint32_t> batch(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kBatch)));
        std::vector<lpb> records;
        if (DB_Log_Retrieve_Multiple(batch, records, nullptr) != 0) continue;
        // The lines follow the order of the ids found by the query, not the order in which the
        // records come back. The map points into `records`, which must not change while the map is
        // in use.
        std::unordered_map<uint32_t, const lpb*> byId;
        for (const lpb& record : records)
            byId[record.id] = &record;
        for (uint32_t id : batch) {
            const auto found = byId.find(id);
            if (found == byId.end()) continue;
            const std::u16string line = LogLineText(*found->second, false);
            (void)ListBox_AddString(mLogList, line);
            // Added only together with its line, so a record left out leaves no gap between the
            // two.
            mLogIds.push_back(id);
            MeasureLogLine(line);
        }
    }
}

// The single way from the dialog to the log's reading code. The database layer reports failures
// both as CVDException and as bare uint32_t codes, and both end here as a debug line. What was
// done before the throw stays, so a failed refill can leave the list empty or partly filled.
void CAssistantDlg::AddLogRecordLine(uint16_t kind, uint32_t recordId)
{
    // The log is the database's: without one (an application that starts no
    // engine) the list stays as it is.
    try {
        AddLogRecordLineUnguarded(kind, recordId);
    } catch (const CVDException& e) {
        LogUnreadableLog(e.GetCode());
    } catch (uint32_t code) {
        LogUnreadableLog(code);
    }
}

void CAssistantDlg::AddLogRecordLineUnguarded(uint16_t kind, uint32_t recordId)
{
    if (kind == kDB_NotifyAdd) {
        lpb record{};
        (void)DB_Log_EmptyLPB(&record);
        record.id = recordId;
        // A record that cannot be read changes neither the count nor the list.
        if (DB_Log_Retrieve(&record, nullptr) != 0) return;
        // Counts the database's records, not the lines shown, so it may pass kLogLineLimit: with
        // 1500 records FillLogList shows 1000.
        ++mLogCount;
        InsertLogLine(LogLineText(record, true), recordId);
        return;
    }
    uint32_t count = 0;
    // A failed count is taken as 0, which empties the list.
    mLogCount = DB_Log_NumLogs(&count) == 0 ? count : 0;
    FillLogList();
}

void CAssistantDlg::OnLogSelChange()
{
    // LB_GETSELCOUNT answers -1 on an error; that is passed on as 0, so the delete command stays
    // disabled.
    const LRESULT selected = SendMessage(mLogList, LB_GETSELCOUNT);
    (void)SendMessage(mDialog, kMsgUpdateCommands, 2, selected > 0 ? selected : 0);
}

void CAssistantDlg::SelectAllLogLines()
{
    const int count = ListBox_GetCount(mLogList);
    // The range's ends travel as two 16-bit values; kLogLineLimit keeps the last index at 999 or
    // less. A list box sends no LBN_SELCHANGE for a selection made by message, so the one below is
    // sent by hand to enable the delete command.
    if (count > 0)
        (void)SendMessage(mLogList, LB_SELITEMRANGE, 1, MAKELPARAM(0, static_cast<uint16_t>(count - 1)));
    (void)SendMessage(mTabs, WM_COMMAND, MAKEWPARAM(kDlgLogList, LBN_SELCHANGE), ToLParam(mLogList));
}

// Picks the new top line so that the view stays near the place of the deletion. The cases are
// tested in order, and each relies on the ones before it having failed.
int CAssistantDlg::TopIndexAfterDelete(int top, int lastVisible, int first, int last, int n, int count)
{
    int index;
    if (top >= last || (top >= first && last >= lastVisible))
        index = first - 1;
    else if (first >= lastVisible)
        index = top + first - lastVisible + 1;
    else if (first < top)
        index = top - n;
    else if (first == top)
        index = first - 1;
    else
        index = top;
    return count <= 0 ? 0 : std::clamp(index, 0, count - 1);
}

void CAssistantDlg::DeleteSelectedLogLines()
{
    // Top line and visible range are taken before anything is deleted, as the reload below empties
    // the list and loses them.
    const int top = static_cast<int>(SendMessage(mLogList, LB_GETTOPINDEX));
    RECT client;
    (void)GetClientRect(mLogList, &client);
    // At least 1, since the height is a divisor and the message may answer 0 or an error. With top
    // 10, a client height of 200 and lines of 16, 12 lines fit and the last visible one is 10 + 12
    // - 1 = 21.
    const int itemHeight = std::max(1, static_cast<int>(SendMessage(mLogList, LB_GETITEMHEIGHT)));
    const int lastVisible = top + client.Height() / itemHeight - 1;
    const std::vector<int> selected = ListBox_GetSelItems(mLogList);
    if (!selected.empty()) {
        // Relies on the selected indexes being in ascending order, as a list box reports them.
        const int first = selected.front();
        const int last = selected.back();
        // From the last selected to the first; a failure leaves that record,
        // the others still go.
        for (auto line = selected.rbegin(); line != selected.rend(); ++line) {
            // Going from the highest index down keeps the remaining ones valid: if a delete leads
            // to a reload through AddLogLine, only lines behind the deleted one move up. The check
            // passes over an index that no longer has a record.
            if (*line < 0 || static_cast<size_t>(*line) >= mLogIds.size()) continue;
            try {
                (void)DB_Log_Delete(mLogIds[static_cast<size_t>(*line)], 0);
            } catch (const CVDException& e) {
                LogUnreadableLog(e.GetCode());
            } catch (uint32_t code) {
                LogUnreadableLog(code);
            }
        }
        // Reads the log again instead of removing lines one by one: records whose delete failed
        // stay visible, and older records move up into the room below kLogLineLimit.
        AddLogRecordLine(0, 0);
        // Counted after the reload, since the new top index must fit the list as it is now.
        const int count = ListBox_GetCount(mLogList);
        (void)SendMessage(mLogList, LB_SETTOPINDEX,
                          static_cast<WPARAM>(TopIndexAfterDelete(top, lastVisible, first, last,
                                                                  static_cast<int>(selected.size()), count)));
    }
    (void)SendMessage(mDialog, kMsgUpdateCommands, 2, 0);
}
