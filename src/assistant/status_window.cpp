/*
 * Keeps a stack of task panels in step with transfer sessions. AddPanel makes a dialog child and
 * files its view in mViews; UpdateTaskState then binds a session and its connection to that view,
 * and UpdateTaskProgress finds the view again by connection. Control texts are rewritten mostly
 * when the value remembered in the view differs, and file names and byte counts go on through
 * Raise. Panels() walks the child windows, so Layout, selection and the searches share one order.
 * Create must succeed before panels can be added, and RemovePanel renumbers the views left behind.
 */
#include "assistant/status_window.h"

#include "assistant/assistant_app_common.h"
#include "assistant/browser_notifications.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "runtime/resource_strings.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "runtime/pascal_strings.h"
#include "session/session_object.h"
#include "session/transfer_task.h"

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace plat::ui;

namespace {

// Counts the holders of the window class across every CStatusWindow. It is a plain int without a
// lock, so registering and unregistering belong on one thread.
int gClassRegistrations = 0;

// The method's column takes the longest method name ("TCP/IP Secure") as
// the desktop draws it, so that the connection's text beside it starts
// after it. The connection's text (its server's address may be of any
// length) ends in "…" where the panel ends.
constexpr DialogItemTemplate kPanelItems[] = {
    {u"Static", u"", kPanelMethod, 2, 2, 58, 8, SS_LEFT},
    {u"Static", u"", kPanelDirection, 2, 10, 58, 8, SS_LEFT},
    {u"Static", u"", kPanelTitle, 62, 2, 217, 8, SS_LEFT | SS_ENDELLIPSIS},
    {u"Static", u"", kPanelFile, 62, 10, 103, 8, SS_LEFT},
    {u"Static", u"", kPanelFileNumber, 62, 19, 60, 8, SS_LEFT},
    {u"Static", u"", kPanelBytes, 124, 19, 147, 8, SS_LEFT},
    {u"msctls_progress32", u"", kPanelProgressBar, 169, 10, 103, 8, 0},
};
// Dialog 306.
constexpr DialogTemplate kPanelDialog{.fontFace = u"Tahoma",
                                      .fontSize = 8,
                                      .cx = 282,
                                      .cy = 30,
                                      .style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | DS_CONTROL,
                                      .items = kPanelItems};

// Texts stay UTF-8 throughout this code and become UTF-16 only here, on their way into a control.
std::u16string Wide(const std::string& text)
{
    return UTF16FromUTF8(text);
}

std::string Text(int16_t module, int16_t index)
{
    return GetModuleStdString(module, index);
}

// The browser client of an open connection, or null.
BrowserClient* ClientOf(OpenComm* connection)
{
    // A panel keeps its connection as a bare pointer, so IsOpenConnection is asked before the
    // pointer is followed. The order of the two tests and the call matters.
    return connection && OpenComm::IsOpenConnection(connection) ? connection->GetBrowserClient() : nullptr;
}

// The function-local static gives one hook for the whole process, built on first use. An empty
// function counts as no hook.
std::function<void(const char*, const NotificationValues&)>& NotificationHook()
{
    static std::function<void(const char*, const NotificationValues&)> hook;
    return hook;
}

void Raise(BrowserClient* client, const char* code, const NotificationValues& values)
{
    // The hook is tested before the client, so a notification without a client still reaches the
    // hook. With no hook set, a null client or a missing application drops it silently.
    if (const auto& hook = NotificationHook()) {
        hook(code, values);
        return;
    }
    if (!client) return;
    if (CAssistantAppCommon* application = CAssistantAppCommon::Current())
        application->RaiseToRegisteredClient(client, BrowserNotifications::kCoalesce, code, values);
}

std::string SessionMethodName(SessionObject* session)
{
    // A Str255 holds its length in byte 0 and its characters from byte 1, with no terminator to
    // rely on. The bytes 3, 'T', 'C', 'P' give "TCP".
    Str255 name = {};
    session->GetMethodName(name);
    return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
}

}  // namespace

void CStatusWindow::SetNotificationHookForTesting(std::function<void(const char*, const NotificationValues&)> hook)
{
    NotificationHook() = std::move(hook);
}

CStatusWindow::~CStatusWindow()
{
    // The window goes first because its procedures capture this and may still be called while it
    // is torn down; the views must exist until then. A parent may already have destroyed the
    // window, hence the IsWindow test.
    if (IsWindow(mWindow)) (void)DestroyWindow(mWindow);
    mViews.clear();
    // Tests the stored handle and not IsWindow: the class registration taken in Create has to be
    // given back even if the window is already gone.
    if (mWindow != HWND{}) UnregisterClass();
}

bool CStatusWindow::RegisterClass()
{
    // Only the step from zero registers with the system, and a failure leaves the count untouched.
    // The class itself has just the default procedure; the scrolling behaviour is added per window
    // in Create.
    if (gClassRegistrations == 0) {
        // A system colour used as a class background is passed as its index plus one, by Win32
        // convention.
        WNDCLASS windowClass{.style = 0, .proc = DefWindowProc, .className = kClassName, .background = COLOR_BTNFACE + 1};
        if (plat::ui::RegisterClass(windowClass) == 0) return false;
    }
    ++gClassRegistrations;
    return true;
}

void CStatusWindow::UnregisterClass()
{
    if (gClassRegistrations == 0) return;
    // The system class is dropped when the last holder leaves, so each successful RegisterClass
    // needs exactly one matching call. With three holders, the third call is the one that removes
    // it.
    if (--gClassRegistrations == 0) (void)plat::ui::UnregisterClass(kClassName);
}

bool CStatusWindow::Create(HWND parent, const RECT& rect, UINT style, UINT exStyle)
{
    if (!RegisterClass()) return false;
    mWindow = CreateWindowEx(exStyle, kClassName, u"", style | WS_HSCROLL | WS_VSCROLL, rect.left, rect.top,
                             rect.Width(), rect.Height(), parent, 0);
    if (mWindow == HWND{}) {
        // Gives back the registration taken above, since the destructor does so only when mWindow
        // is set.
        UnregisterClass();
        return false;
    }
    // The lambda captures this, so the object must outlive the window, which the destructor
    // ensures by destroying it. Messages not handled here go on to the procedure that was
    // replaced.
    mBaseProc = SetWindowProc(mWindow, [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        switch (message) {
            case WM_SIZE:
                Layout();
                return 0;
            case WM_VSCROLL:
            case WM_HSCROLL:
                // The low word of wParam is the SB_* request and the high word is the thumb
                // position, which matters only while the thumb is dragged.
                OnScroll(message == WM_VSCROLL ? SB_VERT : SB_HORZ, LOWORD(wParam), HIWORD(wParam));
                return 0;
            default:
                return CallWindowProc(mBaseProc, window, message, wParam, lParam);
        }
    });
    if (!mBaseProc) {
        (void)DestroyWindow(mWindow);
        // Clearing the handle keeps the destructor from unregistering the class a second time.
        mWindow = HWND{};
        UnregisterClass();
        return false;
    }
    (void)ShowScrollBar(mWindow, SB_BOTH, true);
    return true;
}

// ---- panels

std::vector<TaskPanelView*> CStatusWindow::Panels()
{
    // The result is a snapshot of raw pointers owned by mViews. RemovePanel frees one of them, so
    // fetch the list again after a removal. Children without a view are skipped.
    std::vector<TaskPanelView*> panels;
    for (HWND child = GetWindow(mWindow, GW_CHILD); child != HWND{}; child = GetWindow(child, GW_HWNDNEXT))
        if (TaskPanelView* view = View(child)) panels.push_back(view);
    return panels;
}

TaskPanelView* CStatusWindow::View(HWND panel)
{
    const auto found = mViews.find(panel);
    // An entry whose window has been destroyed by other means still sits in the map, but is
    // answered with null.
    return found != mViews.end() && IsWindow(panel) ? found->second.get() : nullptr;
}

TaskPanelView* CStatusWindow::GetSelectedPanel()
{
    for (TaskPanelView* view : Panels())
        if (view->selected) return view;
    return nullptr;
}

// Compares addresses only and never follows the session pointer. A panel not yet bound cannot
// match, because hasSession is tested as well.
TaskPanelView* CStatusWindow::FindBySession(const SessionObject* session)
{
    if (!session) return nullptr;
    for (TaskPanelView* view : Panels())
        if (view->hasSession && view->session == session) return view;
    return nullptr;
}

TaskPanelView* CStatusWindow::FindByConnection(uint64_t connection)
{
    // The number is the connection's address. Zero is turned away because a bound panel whose
    // connection is still null would otherwise match it.
    if (connection == 0) return nullptr;
    for (TaskPanelView* view : Panels())
        if (view->hasSession && reinterpret_cast<uint64_t>(view->connection) == connection) return view;
    return nullptr;
}

void CStatusWindow::SetPanelText(HWND panel, int id, const std::string& text)
{
    (void)SetDlgItemText(panel, id, Wide(text));
}

HWND CStatusWindow::AddPanel(const TransferTask& task)
{
    if (!IsWindow(mWindow)) return HWND{};
    // WM_INITDIALOG arrives during this call, before the panel has a view, so that branch of
    // PanelProc works from the window handle alone.
    const HWND panel = CreateDialogIndirectParam(
        kPanelDialog, mWindow, [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> INT_PTR {
            return PanelProc(window, message, wParam, lParam);
        });
    if (panel == HWND{}) return HWND{};

    // Direction 1 takes string 66 and direction 2 string 65, the reverse of the numeric order; any
    // other direction takes 64.
    const int16_t title = task.direction == 1 ? 66 : task.direction == 2 ? 65 : 64;
    SetPanelText(panel, kPanelTitle, Text(37, title) + task.hostAddr + Text(37, 55) + task.hostPort);
    // The template is in dialog units, whose pixel size depends on the font, so the first panel is
    // measured once and its size serves for all scrolling and placing.
    if (mPanelWidth == 0 && mPanelHeight == 0) {
        RECT client;
        if (GetClientRect(panel, &client)) {
            mPanelWidth = client.Width();
            mPanelHeight = client.Height();
        }
    }
    auto view = std::make_unique<TaskPanelView>();
    view->panel = panel;
    view->taskId = task.contactId;
    // Taken before the insertion, so indexes run from 0 without gaps: with three panels present
    // the new one gets 3. RemovePanel keeps this true by closing the gap.
    view->index = static_cast<int>(mViews.size());
    mViews[panel] = std::move(view);
    // Has to follow the insertion, because Panels() lists only windows that have a view.
    Layout();
    if (!GetSelectedPanel())
        for (TaskPanelView* candidate : Panels())
            if (candidate->index == 0) SelectPanel(candidate->panel);
    return panel;
}

void CStatusWindow::RemovePanel(HWND panel)
{
    TaskPanelView* view = View(panel);
    if (!view) return;
    // Copied now, because the erase below frees the view. The erase comes before DestroyWindow, so
    // messages sent during destruction find no view for this panel.
    const int removed = view->index;
    mViews.erase(panel);
    (void)DestroyWindow(panel);
    Layout();
    for (TaskPanelView* other : Panels())
        if (other->index > removed) --other->index;
    if (!GetSelectedPanel()) {
        TaskPanelView* at = nullptr;
        TaskPanelView* before = nullptr;
        for (TaskPanelView* other : Panels()) {
            if (other->index == removed) at = other;
            if (other->index == removed - 1) before = other;
        }
        // Removing index 2 of 0 to 4 turns 3 into 2, and that panel is chosen. Removing index 4
        // leaves nothing at 4, so 3 is chosen. With no panels left nothing is selected. The root
        // window is told afterwards in each case, even if the selection stayed.
        if (at || before) SelectPanel((at ? at : before)->panel);
    }
    (void)SendMessage(GetAncestor(mWindow, GA_ROOT), WM_APP, 1, 0);
}

// Places the panels as if nothing were scrolled, refits both scroll ranges to the new size, then
// shifts the children by the kept positions. Runs on every size change and whenever a panel is
// added or removed.
void CStatusWindow::Layout()
{
    if (!IsWindow(mWindow)) return;
    RECT client;
    (void)GetClientRect(mWindow, &client);
    const int width = client.Width();
    const int height = client.Height();
    int y = 0;
    int count = 0;
    for (TaskPanelView* view : Panels()) {
        (void)MoveWindow(view->panel, 0, y, std::max(width, mPanelWidth), mPanelHeight, true);
        (void)InvalidateRect(view->panel);
        y += mPanelHeight;
        ++count;
    }

    SCROLLINFO vertical{.fMask = SIF_ALL};
    (void)GetScrollInfo(mWindow, SB_VERT, &vertical);
    vertical.fMask = SIF_ALL;
    vertical.nMin = 0;
    // Vertical positions count panels, not pixels. With 5 panels of height 50 in a height of 120,
    // nMax is 4 and nPage is 2, so the highest position is 3, which shows the last two panels.
    vertical.nMax = height < y ? count - 1 : 0;
    vertical.nPage = mPanelHeight > 0 ? static_cast<UINT>(height / mPanelHeight) : 0;
    const int highest = vertical.nMax - std::max(static_cast<int>(vertical.nPage) - 1, 0);
    if (vertical.nPos > highest && highest >= 0) vertical.nPos = highest;
    (void)SetScrollInfo(mWindow, SB_VERT, vertical);

    SCROLLINFO horizontal{.fMask = SIF_ALL};
    (void)GetScrollInfo(mWindow, SB_HORZ, &horizontal);
    horizontal.fMask = SIF_ALL;
    horizontal.nMin = 0;
    // Horizontal positions count whole window widths. A panel 500 wide in a window 200 wide gives
    // nMax 2, that is offsets of 0, 200 and 400. A zero width is kept out of the division.
    horizontal.nMax = width > 0 && width < mPanelWidth ? mPanelWidth / width : 0;
    horizontal.nPage = 1;
    if (horizontal.nPos > horizontal.nMax) horizontal.nPos = horizontal.nMax;
    (void)SetScrollInfo(mWindow, SB_HORZ, horizontal);

    (void)ScrollWindowEx(mWindow, -horizontal.nPos * width, -vertical.nPos * mPanelHeight,
                         SW_SCROLLCHILDREN | SW_INVALIDATE);
    (void)UpdateWindow(mWindow);
}

void CStatusWindow::OnScroll(int bar, int request, int thumb)
{
    SCROLLINFO info{.fMask = SIF_ALL};
    if (!GetScrollInfo(mWindow, bar, &info)) return;
    const int page = static_cast<int>(info.nPage);
    const int highest = info.nMax - std::max(page - 1, 0);
    int change = 0;
    switch (request) {
        case SB_LINEUP: change = -1; break;
        case SB_LINEDOWN: change = 1; break;
        case SB_PAGEUP: change = -page; break;
        case SB_PAGEDOWN: change = page; break;
        // Expressed as a change so that the clamp below lands on the thumb's own position.
        case SB_THUMBTRACK: change = thumb - info.nPos; break;
        default: break;
    }
    // The upper bound is raised to at least nMin, since highest turns negative when the page
    // exceeds the range and std::clamp needs ordered bounds.
    const int position = std::clamp(info.nPos + change, info.nMin, std::max(highest, info.nMin));
    if (position == info.nPos) return;
    RECT client;
    (void)GetClientRect(mWindow, &client);
    // The same units as in Layout: one panel vertically, one window width horizontally. Going from
    // position 1 to 3 with panels 50 high moves the children by -100.
    const int unit = bar == SB_VERT ? mPanelHeight : client.Width();
    const int delta = (info.nPos - position) * unit;
    (void)ScrollWindowEx(mWindow, bar == SB_VERT ? 0 : delta, bar == SB_VERT ? delta : 0,
                         SW_SCROLLCHILDREN | SW_INVALIDATE);
    info.fMask = SIF_POS;
    info.nPos = position;
    (void)SetScrollInfo(mWindow, bar, info);
}

void CStatusWindow::SelectPanel(HWND panel)
{
    // Checked before the loop, so that a handle without a live panel leaves the present selection
    // alone.
    if (!View(panel)) return;
    for (TaskPanelView* view : Panels()) {
        if (view->panel == panel) {
            if (view->selected) continue;
            view->selected = true;
            (void)InvalidateRect(view->panel);
            (void)SendMessage(GetAncestor(mWindow, GA_ROOT), WM_APP, 1, 0);
        } else if (view->selected) {
            view->selected = false;
            (void)InvalidateRect(view->panel);
        }
    }
}

// ---- a panel's own procedure

INT_PTR CStatusWindow::PanelProc(HWND panel, UINT message, WPARAM, LPARAM)
{
    switch (message) {
        case WM_INITDIALOG: {
            for (int id : {kPanelMethod, kPanelTitle, kPanelDirection, kPanelFile, kPanelFileNumber, kPanelBytes})
                (void)SetDlgItemText(panel, id, u"");
            const HWND bar = GetDlgItem(panel, kPanelProgressBar);
            (void)SendMessage(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
            (void)SendMessage(bar, PBM_SETPOS, 0, 0);
            // A click on the bar selects the panel like a click on the panel.
            auto base = std::make_shared<WNDPROC>();
            *base = SetWindowProc(bar, [panel, base](HWND window, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                if (m == WM_LBUTTONDOWN) return SendMessage(panel, WM_LBUTTONDOWN, 0, 0);
                // The previous procedure is known only once SetWindowProc returns, after this
                // lambda was made. The shared slot lets it be filled in then, and keeps it alive
                // as long as the lambda.
                return CallWindowProc(*base, window, m, w, l);
            });
            return 1;
        }
        case WM_LBUTTONDOWN:
            SelectPanel(panel);
            return 1;
        case WM_PAINT:
            Paint(panel);
            return 1;
        default:
            return 0;
    }
}

void CStatusWindow::Paint(HWND panel)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(panel, &paint);
    if (!dc) return;
    RECT client;
    (void)GetClientRect(panel, &client);
    // The lowest pixel row is kept for a separator line. In a panel 50 high the line is drawn at
    // 49 and the fills cover rows 0 to 48, since a RECT's bottom is exclusive.
    const int bottom = client.bottom - 1;
    (void)MoveToEx(dc, 0, bottom);
    (void)LineTo(dc, std::max(client.Width(), mPanelWidth), bottom);
    RECT area{client.left, client.top, client.right, bottom};
    const TaskPanelView* view = View(panel);
    // The selection is a frame: the whole area is filled with the highlight colour, then the face
    // colour covers a smaller rectangle, leaving 3 pixels at the sides and 2 above and below.
    if (view && view->selected) {
        (void)FillRect(dc, area, GetSysColorBrush(COLOR_HIGHLIGHT));
        area.left += 3;
        area.right -= 3;
        area.top += 2;
        area.bottom -= 2;
    }
    (void)FillRect(dc, area, GetSysColorBrush(COLOR_BTNFACE));
    (void)EndPaint(panel, &paint);
}

// ---- session events and progress

void CStatusWindow::UpdateTaskState(int32_t event, SessionObject* session, const std::string& statusText)
{
    if (!session) return;
    switch (event) {
        case 0: {
            // A repeated event for a bound session must not take a second panel.
            if (FindBySession(session)) return;
            // The panel of the session's own task; a session without one takes
            // the first free panel.
            const int32_t task = static_cast<int32_t>(session->GetCalledClient());
            TaskPanelView* own = nullptr;
            TaskPanelView* first = nullptr;
            for (TaskPanelView* view : Panels()) {
                if (view->hasSession) continue;
                if (!first) first = view;
                // Zero means the session names no task, so it is never matched against a taskId.
                // With panels for 7, 8 and 9 and 7 already bound, a session for 9 takes the third
                // panel and one with 0 takes the panel of 8.
                if (!own && task != 0 && view->taskId == task) own = view;
            }
            TaskPanelView* free = own ? own : first;
            if (!free) return;
            free->hasSession = true;
            free->session = session;
            free->connection = session->GetOpenComm();
            SetPanelText(free->panel, kPanelMethod, SessionMethodName(session));
            return;
        }
        case 1:
            // The handle is passed by value, so it stays valid when RemovePanel frees the view it
            // came from.
            if (TaskPanelView* view = FindBySession(session)) RemovePanel(view->panel);
            return;
        case 2: {
            TaskPanelView* view = FindBySession(session);
            if (!view) return;
            // The connection may have been null when the panel was bound. Until it is filled in,
            // UpdateTaskProgress cannot find this panel.
            if (!view->connection) view->connection = session->GetOpenComm();
            switch (session->GetState()) {
                case SESSION_STATE_CALLING:
                case SESSION_STATE_CONNECTING:
                    SetPanelText(view->panel, kPanelMethod, SessionMethodName(session));
                    SetPanelText(view->panel, kPanelTitle, statusText);
                    return;
                case SESSION_STATE_CONNECTED:
                case SESSION_STATE_AUTHENTICATING:
                case SESSION_STATE_FILEXFER:
                case SESSION_STATE_DISCONNECTING:
                    SetPanelText(view->panel, kPanelTitle, statusText);
                    return;
                default:
                    return;
            }
        }
        default:
            return;
    }
}

// Dispatches on code to one part of the panel. An unknown connection or code does nothing, as do
// codes 2 and 9 without info.
void CStatusWindow::UpdateTaskProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                                       uint64_t connection)
{
    TaskPanelView* view = FindByConnection(connection);
    if (!view) return;
    BrowserClient* client = ClientOf(view->connection);
    switch (code) {
        case 0:
            SetPanelText(view->panel, kPanelDirection, kind == 0 ? Text(4, 55) : kind == 1 ? Text(4, 56) : "");
            return;
        case 1: {
            // Null text becomes an empty name, which both clears the line and is sent on.
            const std::string name = text ? text : "";
            SetPanelText(view->panel, kPanelFile, name);
            Raise(client, "FileNameUpdated", NotificationValues::Text(name));
            return;
        }
        case 2: {
            if (!info) return;
            if (info->fileNumber != view->fileNumber) {
                char number[256] = {};
                (void)FormatModuleStringN(number, 9, 46, sizeof number, static_cast<unsigned long long>(info->fileNumber),
                                          static_cast<unsigned long long>(info->fileCount));
                SetPanelText(view->panel, kPanelFileNumber, number);
                view->fileNumber = info->fileNumber;
            }
            // The ratio is taken in floating point, capped at 100 and truncated: 1536 of 2048
            // bytes gives 75, and 2 of 3 gives 66. An unknown total of 0 stays at 0 percent.
            int percent = 0;
            if (info->totalBytes != 0)
                percent = static_cast<int>(std::min(
                    100.0, static_cast<double>(info->bytesSoFar) / static_cast<double>(info->totalBytes) * 100.0));
            if (percent != view->percent) {
                (void)SendDlgItemMessage(view->panel, kPanelProgressBar, PBM_SETPOS, static_cast<WPARAM>(percent));
                view->percent = percent;
            }
            // The byte text is made when the count changed, or when the
            // panel shows none yet; the page hears the text the panel
            // shows, also when this update did not change it.
            if (view->bytesText.empty() || info->bytesSoFar != view->bytesSoFar) {
                std::string bytes;
                const double kilobytes = static_cast<double>(info->bytesSoFar) / 1024.0;
                char line[256] = {};
                // With a total the line shows both sizes; without one it shows only the kilobytes
                // so far.
                if (info->totalBytes != 0) {
                    char done[32] = {};
                    char total[32] = {};
                    FormatByteSize64(info->bytesSoFar, done, 2);
                    FormatByteSize64(info->totalBytes, total, 2);
                    (void)FormatModuleStringN(line, 9, 45, sizeof line, done, total);
                } else {
                    (void)FormatModuleStringN(line, 9, 18, sizeof line, kilobytes);
                }
                bytes = line;
                if (info->flags & 0x10) {
                    const uint32_t now = GetLocalSeconds();
                    // value3 is used as a start time and must come from the same clock as
                    // GetLocalSeconds. In the first second elapsed is 0, and the rate is left out
                    // instead of dividing by it.
                    const uint32_t elapsed = now - info->value3;
                    if (elapsed != 0) {
                        // Kilobytes per minute: 524288 bytes are 512 KB, and in 30 seconds that
                        // makes 1024.
                        const double rate = kilobytes * 60.0 / static_cast<double>(elapsed);
                        if (rate > 0) {
                            char rateText[64] = {};
                            (void)FormatModuleStringN(rateText, 9, 47, sizeof rateText, rate);
                            bytes += rateText;
                        }
                    }
                }
                SetPanelText(view->panel, kPanelBytes, bytes);
                view->bytesSoFar = info->bytesSoFar;
                view->bytesText = bytes;
            }
            Raise(client, "ProgressUpdated",
                  NotificationValues::Progress(static_cast<int32_t>(info->fileNumber),
                                               static_cast<int32_t>(info->fileCount), view->bytesText, percent));
            return;
        }
        case 9: {
            if (!info) return;
            // Equal counts, 0 of 0 included, show the same text as code 11. The remembered pair
            // starts as 0 and 0, so the first unequal pair always differs from it and gets
            // written.
            if (info->bytesSoFar == info->totalBytes) {
                SetPanelText(view->panel, kPanelFile, Text(9, 104));
            } else if (info->bytesSoFar != view->listDone || info->totalBytes != view->listTotal) {
                char counts[256] = {};
                (void)FormatModuleStringN(counts, 9, 101, sizeof counts,
                                          static_cast<unsigned long long>(info->bytesSoFar),
                                          static_cast<unsigned long long>(info->totalBytes));
                SetPanelText(view->panel, kPanelFile, Text(9, 100) + counts);
                view->listDone = info->bytesSoFar;
                view->listTotal = info->totalBytes;
            }
            return;
        }
        case 10:
            SetPanelText(view->panel, kPanelFile, Text(9, 103));
            return;
        case 11:
            SetPanelText(view->panel, kPanelFile, Text(9, 104));
            return;
        default:
            return;
    }
}
