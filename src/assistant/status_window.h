// The " Status " page of the status dialog: a scrollable window of the class
// "Assistant:StatusWindow" that stacks one task panel per transfer task, top
// to bottom in the order the tasks were queued. A panel shows where the task
// goes, its connection method, the direction, the current file, its number,
// a progress bar and the bytes moved; the page's progress also reaches the
// task's page as "FileNameUpdated" and "ProgressUpdated" (coalesced).
//
//     CStatusWindow status;
//     status.Create(tab, rect, WS_CHILD, WS_EX_CLIENTEDGE | WS_EX_CONTROLPARENT);
//     status.AddPanel(task);                        // a browser request queued it
//     status.UpdateTaskState(kSESSION_CREATED, session, text);   // its session starts
//     status.UpdateTaskProgress(kind, code, text, &info, connection);
//
// A session is bound to the panel of its own task (the session's called
// contact is the task's contact); only a session whose task has no panel of
// its own takes the first free panel. Every operation names its panel by its
// window, session or connection and checks that the panel still lives, so an
// operation on a removed panel does nothing.
//
// Threads: the main thread only (the window model's owner thread); the
// engine reaches it through operations that the idle step executes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/window.h"
#include "session/open_comm.h"

class SessionObject;
struct NotificationValues;
struct TransferTask;

// Controls of a task panel (dialog 306).
enum TaskPanelControl : int {
    kPanelMethod = 305,
    kPanelDirection = 307,
    kPanelTitle = 308,
    kPanelFile = 309,
    kPanelProgressBar = 310,
    kPanelFileNumber = 311,
    kPanelBytes = 313,
};

// What one panel shows and is bound to.
struct TaskPanelView {
    plat::ui::HWND panel{};
    bool hasSession = false;
    bool selected = false;
    bool disconnecting = false;
    int index = 0;
    int32_t taskId = 0;  // the task's contact
    SessionObject* session = nullptr;
    OpenComm* connection = nullptr;
    uint64_t fileNumber = 0;
    uint64_t listDone = 0;
    uint64_t listTotal = 0;
    int percent = 0;
    uint64_t bytesSoFar = 0;
    std::string bytesText;  // what the bytes line shows, which "ProgressUpdated" carries
};

class CStatusWindow {
public:
    static constexpr char16_t kClassName[] = u"Assistant:StatusWindow";

    CStatusWindow() = default;
    ~CStatusWindow();
    CStatusWindow(const CStatusWindow&) = delete;
    CStatusWindow& operator=(const CStatusWindow&) = delete;

    // The class is registered by the first caller and unregistered by the
    // last; true while it is registered.
    static bool RegisterClass();
    static void UnregisterClass();

    // Creates the window (the class registered first), subclassed for its
    // size and scroll messages, with both scroll bars shown. False, and no
    // window, on failure.
    bool Create(plat::ui::HWND parent, const plat::ui::RECT& rect, plat::ui::UINT style, plat::ui::UINT exStyle);
    plat::ui::HWND Window() const { return mWindow; }

    // A panel for a queued task, titled by its direction, server and port;
    // the first panel becomes the selected one. Null when the panel cannot be
    // made.
    plat::ui::HWND AddPanel(const TransferTask& task);
    // Removes a live panel; the panels below move up, and when none is
    // selected the one now at its place (or the one before) is. A window
    // that is not a live panel: nothing.
    void RemovePanel(plat::ui::HWND panel);
    void Layout();
    // A scroll request (SB_*) on the vertical or horizontal bar.
    void OnScroll(int bar, int request, int thumb);
    // Selects a live panel (and deselects every other); the top-level window
    // hears WM_APP (1, 0) when the selection changed.
    void SelectPanel(plat::ui::HWND panel);

    // Session events: 0 created (binds a panel), 1 destroyed (removes the
    // session's panel), 2 status changed (the method and status texts).
    void UpdateTaskState(int32_t event, SessionObject* session, const std::string& statusText);
    // A connection's progress (kind 0 sending, 1 receiving, 2 processing).
    // Byte counts ("ProgressUpdated") carry the bytes line as the panel
    // shows it after the update, also when the count did not change.
    void UpdateTaskProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                            uint64_t connection);

    // The live panel's view, or null (a removed panel, any other window).
    TaskPanelView* View(plat::ui::HWND panel);
    TaskPanelView* GetSelectedPanel();
    // The live panels in their order.
    std::vector<TaskPanelView*> Panels();
    int PanelCount() const { return static_cast<int>(mViews.size()); }
    plat::ui::SIZE PanelSize() const { return {mPanelWidth, mPanelHeight}; }

    // For tests: every notification a panel raises goes to `hook` (code,
    // values), with or without a page behind the panel, instead of to the
    // page; an empty hook puts the page back. Set on the window's thread.
    static void SetNotificationHookForTesting(std::function<void(const char*, const NotificationValues&)> hook);

    // A panel's window procedure (dialog 306): its painting and clicks.
    intptr_t PanelProc(plat::ui::HWND panel, plat::ui::UINT message, plat::ui::WPARAM wParam, plat::ui::LPARAM lParam);

private:
    TaskPanelView* FindBySession(const SessionObject* session);
    TaskPanelView* FindByConnection(uint64_t connection);
    void Paint(plat::ui::HWND panel);
    void SetPanelText(plat::ui::HWND panel, int id, const std::string& text);

    plat::ui::HWND mWindow{};
    plat::ui::WNDPROC mBaseProc;
    int mPanelWidth = 0;
    int mPanelHeight = 0;
    std::map<plat::ui::HWND, std::unique_ptr<TaskPanelView>> mViews;
};
