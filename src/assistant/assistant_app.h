// The assistant's application object: it starts the engine in two phases,
// runs the engine's idle work on the main thread, starts the transfer tasks
// that browser requests left pending, turns the engine's callbacks into
// operations for the main thread, and stops everything at the end.
//
// The status dialog makes it, calls Startup twice (phase 1, then phase 2,
// which always signals the ready event "BWL_ASSISTANT_READY"), hands it
// requests, asks GetBusyText before quitting, then calls Shutdown and deletes
// it. After phase 2 the main thread's loop does the work as it comes: an
// operation queued by an engine thread wakes it (progress at most every
// 20 ms), a request's task starts at once when it is ready, a coalesced
// notification waits for its own timer, and the engine part of Idle runs on
// a 250 ms timer. Between them the loop sleeps with the cooperative baton
// released, so the engine's threads run undisturbed.
//
// Faults built soundly: a task whose start fails is dropped, its page hears
// "Error" and its client and temporary contact go; a task still pending at
// shut-down tells its page "ConnectionCanceled" and goes the same way; a
// connection's end reaches its page on the main thread, after the progress
// the connection reported before it.
//
// Threads: everything here runs on the main thread, except the engine
// callbacks (they only post operations), the work of requests (a cooperative
// thread each, which posts its end) and what CAssistantAppCommon allows.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assistant/assistant_app_common.h"
#include "assistant/status_dialog.h"

namespace plat {
class MessageLoop;
}
class SessionObject;

class CAssistantApp : public CAssistantAppCommon, public WindowApplication {
public:
    // `clock` (microseconds) replaces the system's counter for Idle's
    // schedule and the notifications (tests).
    explicit CAssistantApp(Stopwatch::Clock clock = nullptr);
    ~CAssistantApp() override;

    // Phase 1 on the first call (the engine starts; a failure is kept as
    // the start-up error), phase 2 on the second (the main loop's work
    // starts when there is no error; the ready event is signalled in any case; an error
    // is logged). Later calls do nothing. True unless start-up failed.
    bool Startup() override;
    // A page's request with its proxy's cookie. Its work that needs the
    // database (PrepareBrowserRequest) runs on a cooperative thread of its
    // own once the main loop runs, so that the main thread goes on serving
    // every page while the request waits for a database another program
    // holds locked (at most CAssistantAppCommon::kRequestDatabaseWaitMs);
    // without the main loop it runs at once. Its task then joins the pending
    // tasks on the main thread (a page's tasks in the order of its requests)
    // and, once the engine runs, the pending tasks that are ready start.
    // Once Shutdown has begun, the page hears "Error" (its call cannot be
    // placed) and nothing is made. After a start that failed, the page hears
    // "Error" with the start's failure ("Vondrel Assistant could not start:
    // ...", naming the database file when that is what failed), nothing is
    // made, and the assistant ends.
    void ExecuteRequest(const std::string& request, int32_t cookie) override;
    // The requests under way end first (each within its bound); then every
    // pending task is cancelled (its page hears "ConnectionCanceled"), the
    // main loop's work stops, the engine stops (running sessions end, so
    // their pages hear "ConnectionClosed"), then every proxy hears
    // "AssistantQuitting".
    void Shutdown() override;

    // To the proxy of the client's cookie, through the live COM object.
    void SendToBrowser(const BrowserClient& client, const std::string& text) override;
    // The idle step (above).
    void Idle() override;

    // What quitting should ask about (active connections, pending tasks,
    // then "  Are you sure you want to quit?"); empty when nothing is busy or
    // start-up failed.
    std::string GetBusyText() const override;
    // With a session: disconnects it as the user's cancel. Without: drops the
    // first pending task of the contact, telling its page
    // "ConnectionCanceled". 0 or the session's error.
    uint32_t DisconnectTask(SessionObject* session, int32_t contactId) override;
    // The page of the cookie has gone: its pending tasks go at once, with
    // their clients, temporary contacts and queued files, and a request of
    // that cookie still on its way makes nothing. A transfer of that page
    // already running goes on to its end: it is the user's upload or
    // download in progress, shown (and cancellable) in the status window, and
    // cutting it would leave half a transfer on the server or on disk.
    void ProxyGone(int32_t cookie) override;

    uint32_t StartupError() const { return mStartupError; }

protected:
    // The new task gets its panel in the status dialog.
    void OnTaskAdded(TransferTask& task) override;
    // The engine's start (0 or the error) and stop; tests run the
    // application over a bare database instead.
    virtual uint32_t StartEngine();
    virtual void StopEngine();
    // True when no session uses the task's token or server address.
    virtual bool IsTaskReady(const TransferTask& task) const;
    // Places the task's call (0 or the engine's error).
    virtual uint32_t PostCall(const char* methodName, const char* address, const TransferTask& task);

    // In list order, starts each pending task that is ready.
    void StartPendingTasks();

private:
    // A request whose work runs on a cooperative thread of its own.
    struct RequestUnderWay;
    // Tells the page of `cookie` (in the system log too) that its request
    // cannot be placed: quitting has begun.
    void TellCannotPostCall(int32_t cookie);
    // Runs the request's work on a cooperative thread of its own (here, when
    // none can be made). Main thread; the page's earlier requests have ended.
    void StartRequest(RequestUnderWay& request);
    static void RunRequest(void* request);
    // Adds the tasks of the requests whose work has ended, each after the
    // earlier requests of its page, starts the next request of each page
    // with none under way, then starts the pending tasks that are ready
    // (once the engine runs).
    void TakeEndedRequests();
    // Waits, the baton given up, until the work of every started request has ended;
    // their tasks are added.
    void WaitForRequests();

    // 0, or error 10 (the contact cannot be read) or 11 (the call cannot be posted).
    uint32_t StartTask(const TransferTask& task);
    // The task goes, with its client (map entry first) and temporary contact;
    // its page hears `code` first ("Error" with `text`, or "ConnectionCanceled").
    void DropTask(size_t index, const char* code, const std::string& text);
    void CancelPendingTasks();
    bool IsOfGonePage(const TransferTask& task) const;
    // The loop's wake for operations and its engine-step timer (phase 2).
    uint32_t StartMainLoopWork();
    void StopMainLoopWork();
    // Runs every queued operation.
    void DrainOperations();
    // DrainOperations, then (once the engine runs) starts the pending tasks
    // that are ready, and arms the flush timer.
    void RunOperations();
    // Arms the flush timer when a coalesced notification waits.
    void ScheduleFlush();

    const Stopwatch::Clock mClock;
    bool mPhase1Done = false;
    bool mStartupDone = false;
    bool mQuitting = false;
    uint32_t mStartupError = 0;
    std::string mStartupFailure;  // what a failed start says
    bool mStartingTasks = false;          // inside StartPendingTasks
    std::set<int32_t> mGoneCookies;       // cookies are never reused
    std::vector<std::unique_ptr<RequestUnderWay>> mRequests;  // in the order they came
    double mLastEngineStep = 0.0;

    std::shared_ptr<plat::MessageLoop> mMainLoop;
    std::shared_ptr<bool> mAlive;  // posted work and timers hold it weakly
    uint64_t mEngineTimer = 0;
    uint64_t mFlushTimer = 0;
};
