#include "assistant/assistant_app.h"

#include <filesystem>

#include "assistant/com_vdassistant.h"
#include "assistant/engine_top_level.h"
#include "assistant/operation_queue.h"
#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/named_event.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_thread.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "runtime/pascal_strings.h"
#include "runtime/resource_strings.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"
#include "session/session_engine_hooks.h"
#include "session/session_object.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>

namespace {

constexpr uint32_t kEngineStepMs = 250;
constexpr double kEngineStepIntervalUs = kEngineStepMs * 1000.0;
// Progress comes for every block: it wakes the main thread at most this
// often (a later event or the engine step runs what waits meanwhile).
constexpr auto kProgressWakeGap = std::chrono::milliseconds(20);

// The main thread is woken when an engine thread queues an operation: one
// run of the queue is posted at a time, and only while an application
// listens.
class OperationWake {
public:
    void Attach(std::shared_ptr<plat::MessageLoop> loop, std::function<void()> run)
    {
        std::lock_guard<std::mutex> hold(mLock);
        mLoop = std::move(loop);
        mRun = std::move(run);
        mPosted = false;
    }
    void Detach()
    {
        std::lock_guard<std::mutex> hold(mLock);
        mLoop.reset();
        mRun = nullptr;
    }
    // Any thread. Not urgent: skipped within kProgressWakeGap of the last post.
    void Wake(bool urgent)
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mPosted || !mLoop || !mRun) return;
        const auto now = std::chrono::steady_clock::now();
        if (!urgent && now - mLastPost < kProgressWakeGap) return;
        mPosted = mLoop->Post(mRun);
        mLastPost = now;
    }
    // The main thread, as the posted run begins: what is queued from now on
    // posts again.
    void Taken()
    {
        std::lock_guard<std::mutex> hold(mLock);
        mPosted = false;
    }

private:
    std::mutex mLock;
    std::shared_ptr<plat::MessageLoop> mLoop;
    std::function<void()> mRun;
    bool mPosted = false;
    std::chrono::steady_clock::time_point mLastPost;
};

OperationWake& gOperationWake()
{
    static OperationWake wake;
    return wake;
}

void Queue(std::unique_ptr<VDOperation> operation, bool urgent)
{
    gVDOperationQueue().Push(std::move(operation));
    gOperationWake().Wake(urgent);
}
constexpr int32_t kAppLogError = 1;
constexpr unsigned kSysLogError = 2;
constexpr int16_t kTextCouldNotStart = 94;  // "@@ could not start: %s"

void LogStartFailure(const char* text, uint32_t code)
{
    CVDSysLogger::Write(kSysLogError, "CAssistantApp::Startup", text, code);
    std::fprintf(stderr, "VDAssistant: %s (0x%08X)\n", text, code);
}

// Why the database file cannot be used: a file or folder that cannot be
// written (the system's words), else SQLite's; empty when it opens, reads and
// takes a write. Nothing is created or changed.
std::string DatabaseTrouble(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
        return std::string("the file cannot be written: ") + std::strerror(errno);
    if (::access(folder.c_str(), W_OK) != 0) return std::string("its folder cannot be written: ") + std::strerror(errno);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr);
    const std::string why = rc == SQLITE_OK ? "" : db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return why;
}

// What a failed start says, to the user and to the pages: the error's text,
// preceded by the database file and what is wrong with it when the database
// is what failed.
std::string StartFailureText(uint32_t error)
{
    std::string text = ModuleErrorText(error);
    const std::string database = DB_GetDatabaseFilePath();
    if (database.empty()) return text;
    const std::string why = DatabaseTrouble(database);
    if (why.empty()) return text;
    return "The database " + database + " cannot be used (" + why + "). " + text;
}

// ---- the engine's callbacks: operations for the main thread

int32_t OnSessionEvent(int32_t event, SessionObject* session, uint32_t contactId)
{
    Queue(std::make_unique<SessionNotifyOp>(event, session, contactId), true);
    return 0;
}

// A connection's block progress (code 2) comes for every block, and the
// main thread needs only its latest figures: while one waits in the queue,
// later ones replace its figures instead of queueing more. Any other progress
// of the connection (a file's name) is queued behind it, and later figures
// queue anew, so the order of names and figures holds.
class LatestProgressOp;
std::mutex gProgressLock;
std::map<uint64_t, LatestProgressOp*> gWaitingProgress;  // by connection; guarded by gProgressLock

class LatestProgressOp : public ProgressNotification {
public:
    LatestProgressOp(int32_t kind, const ProgressInfo& info, uint64_t connection)
        : ProgressNotification(kind, kBlockProgress, nullptr, &info, connection)
    {
    }
    ~LatestProgressOp() override { StopWaiting(); }

    void Execute(int32_t argument) override
    {
        StopWaiting();  // from here on nothing replaces the figures
        ProgressNotification::Execute(argument);
    }

    static void Raise(int32_t kind, const ProgressInfo& info, uint64_t connection)
    {
        std::unique_ptr<LatestProgressOp> op;
        {
            std::lock_guard<std::mutex> hold(gProgressLock);
            auto waiting = gWaitingProgress.find(connection);
            if (waiting != gWaitingProgress.end() && waiting->second->mKind == kind) {
                waiting->second->mInfo = info;
                return;
            }
            op = std::make_unique<LatestProgressOp>(kind, info, connection);
            gWaitingProgress[connection] = op.get();
        }
        Queue(std::move(op), false);
    }
    // Other progress of the connection: later figures queue behind it.
    static void Interrupt(uint64_t connection)
    {
        std::lock_guard<std::mutex> hold(gProgressLock);
        gWaitingProgress.erase(connection);
    }

    static constexpr int32_t kBlockProgress = 2;

private:
    void StopWaiting()
    {
        std::lock_guard<std::mutex> hold(gProgressLock);
        auto waiting = gWaitingProgress.find(mConnection);
        if (waiting != gWaitingProgress.end() && waiting->second == this) gWaitingProgress.erase(waiting);
    }
};

void OnProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info, uint64_t connection)
{
    if (code == LatestProgressOp::kBlockProgress && info && connection != 0) {
        LatestProgressOp::Raise(kind, *info, connection);
        return;
    }
    LatestProgressOp::Interrupt(connection);
    Queue(std::make_unique<ProgressNotification>(kind, code, text, info, connection), false);
}

void OnDatabaseChange(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                      const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                      const std::vector<uint32_t>* ids)
{
    Queue(std::make_unique<DBNotification>(connection, category, kind, id, refcon, ts, endTs, hints, ids), false);
}

// A connection with a page ended: its page hears "ConnectionClosed" on the
// main thread, after the progress the connection queued before it.
class ClientClosedOp : public VDOperation {
public:
    explicit ClientClosedOp(uint32_t contactId) : mContactId(contactId) {}
    void Execute(int32_t) override
    {
        if (CAssistantAppCommon* application = CAssistantAppCommon::Current())
            application->CloseBrowserClient(mContactId);
    }
    std::ostream& Dump(std::ostream& out) const override
    {
        VDOperation::Dump(out);
        return out << ",ClientClosedOp,contact=" << mContactId << "]";
    }

private:
    uint32_t mContactId;
};

// ---- the operations on the main thread: the status dialog hears them

void HandleSessionNotification(int32_t event, SessionObject* session, uint32_t)
{
    if (!session) return;
    if (CAssistantDlg* dialog = CAssistantDlg::Current()) {
        PString255 status;
        session->GetStatusText(status.GetStringPtr());
        dialog->UpdateTaskState(event, session, status.ToStdString());
    }
    // A session that left the list is deleted here, after its panel went.
    if (event == kSESSION_DESTROYED) kq_session_delete(session);
}

void HandleProgressNotification(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                                uint64_t connection)
{
    if (CAssistantDlg* dialog = CAssistantDlg::Current()) dialog->UpdateTaskProgress(kind, code, text, info, connection);
}

void HandleDBNotification(uint32_t, uint16_t category, uint16_t kind, uint32_t id, uint64_t,
                          const std::vector<uint32_t>*, const std::vector<uint32_t>*, uint64_t,
                          const std::vector<uint32_t>*)
{
    if (category != kDB_LOG_NOTIFY) return;
    if (CAssistantDlg* dialog = CAssistantDlg::Current()) dialog->AddLogLine(kind, id);
}

void HandleDisconnectPanel(void* panel)
{
    if (CAssistantDlg* dialog = CAssistantDlg::Current())
        dialog->DisconnectPanel(static_cast<plat::ui::HWND>(reinterpret_cast<uintptr_t>(panel)));
}

// A connection's end of call for its page; only a client that is still
// registered hears it, and only after everything else of its call: it is
// held until the connection's "ConnectionClosed".
void RaiseConnectionEvent(BrowserClient* client, const char* code)
{
    if (CAssistantAppCommon* application = CAssistantAppCommon::Current())
        application->RaiseToRegisteredClient(client, BrowserNotifications::kAtEnd, code);
}

// A file went across on a connection with a page: its page hears it at
// once, "FileSent" with the file's path, relative path and size (the page
// takes it off its upload list), "FileReceived" with the file's name.
void RaiseFileEvent(BrowserClient* client, uint32_t, uint32_t fileId, const char* code, const char* fullPath,
                    const char* relativePath, double size)
{
    CAssistantAppCommon* application = CAssistantAppCommon::Current();
    if (!application || !client) return;
    if (std::string_view(code) == "FileSent")
        application->RaiseFileToRegisteredClient(client, fileId, code,
                                                 NotificationValues::File(fullPath, relativePath, size));
    else  // the page hears the received file's name
        application->RaiseFileToRegisteredClient(
            client, fileId, code, NotificationValues::Text(std::filesystem::path(fullPath).filename().string()));
}

// A session's connection was created (0) or is ending (1).
void ConnectionStateChanged(SessionObject* session, int32_t state)
{
    try {
        CAssistantAppCommon* application = CAssistantAppCommon::Current();
        OpenComm* connection = session ? session->GetOpenComm() : nullptr;
        if (!application || !connection) return;
        BrowserClient* client = connection->GetBrowserClient();
        if (state == 0) application->RaiseToRegisteredClient(client, BrowserNotifications::kAtOnce, "ConnectionOpened");
        if (state == 1 && application->IsRegisteredClient(client))
            Queue(std::make_unique<ClientClosedOp>(connection->mCalledClient), true);
    } catch (const std::exception& e) {
        // Called by the engine's connection thread, which must go on: the
        // page misses this event, and the log says why.
        CVDSysLogger::Write(kSysLogError, "ConnectionStateChanged", e.what(), 0);
    }
}

}  // namespace

CAssistantApp::CAssistantApp(Stopwatch::Clock clock)
    : CAssistantAppCommon(clock), mClock(clock), mAlive(std::make_shared<bool>(true))
{
}

// A request whose work runs on a cooperative thread of its own: the thread
// fills `task` and then sets `ended`; from then on the main thread owns the
// record (the thread touches nothing of it after).
struct CAssistantApp::RequestUnderWay {
    CAssistantApp* app = nullptr;
    std::string text;
    int32_t cookie = 0;
    std::shared_ptr<plat::MessageLoop> loop;
    std::weak_ptr<bool> alive;
    CooperativeThreadInfo* thread = nullptr;  // none until it starts, or when served without one
    bool started = false;                     // only once its page's earlier requests have ended
    std::unique_ptr<TransferTask> task;
    std::atomic<bool> ended{false};
};

CAssistantApp::~CAssistantApp()
{
    // The work of a request under way uses the application: it ends first
    // (its task is not used).
    WaitForRequests();
    for (const std::unique_ptr<RequestUnderWay>& request : mRequests)
        if (request->thread) CooperativeThread::ScheduleDisposal(request->thread);
    mRequests.clear();
    StopMainLoopWork();
}

// ---- start-up

bool CAssistantApp::Startup()
{
    if (mStartupDone) return mStartupError == 0;
    if (!mPhase1Done) {
        mMainLoop = plat::MessageLoop::ForCurrentThread();
        try {
            mStartupError = StartEngine();
        } catch (...) {
            mStartupError = CodeOfCurrentException(assistant_error::Code(assistant_error::kStartupFailed));
        }
        if (mStartupError != 0) mStartupFailure = StartFailureText(mStartupError);
        mPhase1Done = true;
        return mStartupError == 0;
    }

    // Phase 2: what was queued during phase 1 is old news.
    gVDOperationQueue().Clear();
    if (mStartupError == 0) mStartupError = StartMainLoopWork();
    mStartupDone = true;
    if (plat::NamedEvent* ready = gAssistantReadyEvent(); ready && !ready->Set())
        LogStartFailure("Failed to signal the end of start-up", 0);
    if (mStartupError != 0) {
        if (mStartupFailure.empty()) mStartupFailure = ModuleErrorText(mStartupError);
        const std::string& text = mStartupFailure;
        logger(text.c_str(), 0, 0, 0, kAppLogError, 0, 0, mStartupError, 1);
        LogStartFailure(("Start-up failed: " + text).c_str(), mStartupError);
    } else {
        std::printf("VDAssistant ready: data in %s, database %s\n", plat::DataDir().c_str(),
                    DB_GetDatabaseFilePath().c_str());
    }
    std::fflush(stdout);
    return mStartupError == 0;
}

uint32_t CAssistantApp::StartEngine()
{
    // The assistant's own entries of the engine hook table; the engine's
    // top level adds its entries when it starts.
    SessionEngineHooks hooks = GetSessionEngineHooks();
    hooks.RaiseConnectionEvent = &RaiseConnectionEvent;
    hooks.ConnectionStateChanged = &ConnectionStateChanged;
    hooks.RaiseFileEvent = &RaiseFileEvent;
    (void)RegisterSessionEngineHooks(hooks);
    VDOperationHandlers handlers{};
    handlers.sessionNotification = &HandleSessionNotification;
    handlers.progressNotification = &HandleProgressNotification;
    handlers.dbNotification = &HandleDBNotification;
    handlers.disconnectPanel = &HandleDisconnectPanel;
    (void)RegisterVDOperationHandlers(handlers);

    kq_callbacks callbacks{};
    callbacks.progress = &OnProgress;
    callbacks.databaseChange = &OnDatabaseChange;
    callbacks.sessionEvent = &OnSessionEvent;
    return kq_init(callbacks);
}

void CAssistantApp::StopEngine()
{
    if (const uint32_t rc = kq_shutdown(); rc != 0) LogStartFailure("Shut-down failed", rc);
    // Sessions that ended during the stop are deleted here, and their pages
    // hear "ConnectionClosed".
    RunQueuedOperations(gVDOperationQueue());
}

// ---- the main loop's work

uint32_t CAssistantApp::StartMainLoopWork()
{
    if (!mMainLoop) return assistant_error::Code(assistant_error::kStartupFailed);
    // The main loop sleeps with the baton released, so engine threads run
    // whenever it waits for work; it holds the baton only while it works.
    mMainLoop->SetWaitHooks([] { CooperativeThread::RunPreemptively(); },
                            [] { CooperativeThread::RunCooperatively(); });
    std::weak_ptr<bool> alive = mAlive;
    gOperationWake().Attach(mMainLoop, [this, alive] {
        if (alive.expired()) return;
        gOperationWake().Taken();
        RunOperations();
    });
    mEngineTimer = mMainLoop->SetTimer(kEngineStepMs, [this, alive] {
        if (!alive.expired()) Idle();
    });
    return 0;
}

void CAssistantApp::StopMainLoopWork()
{
    gOperationWake().Detach();
    if (!mMainLoop) return;
    if (mEngineTimer != 0) mMainLoop->KillTimer(mEngineTimer);
    if (mFlushTimer != 0) mMainLoop->KillTimer(mFlushTimer);
    mEngineTimer = mFlushTimer = 0;
    mMainLoop->SetWaitHooks(nullptr, nullptr);
}

void CAssistantApp::DrainOperations()
{
    // Each operation's notifications may go at once (a file's name after a
    // quiet period); the rest wait for their flush.
    while (std::unique_ptr<VDOperation> op = gVDOperationQueue().Pop()) {
        op->Execute(0);
        CAssistantAppCommon::Idle();
    }
}

void CAssistantApp::RunOperations()
{
    DrainOperations();
    // A session that ended may free the token or server that a task waits for.
    if (!mQuitting && mStartupDone && mStartupError == 0) StartPendingTasks();
    ScheduleFlush();
}

void CAssistantApp::ScheduleFlush()
{
    if (!mMainLoop || mFlushTimer != 0 || mQuitting) return;
    const uint64_t waitUs = MicrosecondsToNextFlush();
    if (waitUs == 0) return;
    std::weak_ptr<bool> alive = mAlive;
    mFlushTimer = mMainLoop->SetTimer(static_cast<uint32_t>((waitUs + 999) / 1000), [this, alive] {
        if (alive.expired()) return;
        mMainLoop->KillTimer(mFlushTimer);
        mFlushTimer = 0;
        CAssistantAppCommon::Idle();
        ScheduleFlush();
    });
}

void CAssistantApp::Idle()
{
    const double now = static_cast<double>(mClock ? mClock() : MicrosecondCounter());
    const double elapsed = std::clamp(now - mLastEngineStep, 0.0, 2147483647.0);
    if (elapsed > kEngineStepIntervalUs) {
        mLastEngineStep = now;
        DrainOperations();
        StartPendingTasks();
        (void)kq_idle();
    }
    CAssistantAppCommon::Idle();
    ScheduleFlush();
}

// ---- tasks

bool CAssistantApp::IsTaskReady(const TransferTask& task) const
{
    return !kq_session_token_in_use(task.who) && !kq_session_request_key_in_use(task.hostAddr);
}

uint32_t CAssistantApp::PostCall(const char* methodName, const char* address, const TransferTask& task)
{
    PString255 name;
    name.SetCString(methodName);
    return kq_session_post_call(name.GetStringPtr(), address, task);
}

void CAssistantApp::StartPendingTasks()
{
    if (mStartingTasks) return;
    mStartingTasks = true;
    for (size_t i = 0; i < mPendingTasks.size();) {
        if (IsOfGonePage(*mPendingTasks[i])) {
            DropTask(i, "ConnectionCanceled", "");
            continue;
        }
        if (!IsTaskReady(*mPendingTasks[i])) {
            ++i;
            continue;
        }
        if (const uint32_t error = StartTask(*mPendingTasks[i]); error != 0) {
            const std::string text = ModuleErrorText(error);
            logger(text.c_str(), 0, 0, 0, kAppLogError, 0, 0, error, 1);
            DropTask(i, "Error", text);
            continue;
        }
        mPendingTasks.erase(mPendingTasks.begin() + static_cast<std::ptrdiff_t>(i));
    }
    mStartingTasks = false;
}

bool CAssistantApp::IsOfGonePage(const TransferTask& task) const
{
    return task.browserClient && mGoneCookies.count(task.browserClient->Cookie()) != 0;
}

void CAssistantApp::ProxyGone(int32_t cookie)
{
    if (!mGoneCookies.insert(cookie).second || mStartingTasks) return;  // StartPendingTasks drops them
    for (size_t i = 0; i < mPendingTasks.size();)
        if (IsOfGonePage(*mPendingTasks[i]))
            DropTask(i, "ConnectionCanceled", "");
        else
            ++i;
}

uint32_t CAssistantApp::StartTask(const TransferTask& task)
{
    cpb contact;
    (void)DB_Client_EmptyCPB(&contact);
    contact.mClientID = static_cast<uint32_t>(task.contactId);
    if (DB_Client_Retrieve(&contact, false) != 0) return assistant_error::Code(assistant_error::kDatabase);
    try {
        if (PostCall(contact.mCommMethod, contact.mCommConfig, task) != 0)
            return assistant_error::Code(assistant_error::kCannotPostCall);
    } catch (const CVDException& e) {
        CVDSysLogger::Write(kSysLogError, "CAssistantApp::StartTask", e.GetMessage().c_str(), e.GetCode());
        return assistant_error::Code(assistant_error::kCannotPostCall);
    } catch (uint32_t code) {
        CVDSysLogger::Write(kSysLogError, "CAssistantApp::StartTask", "The call could not be posted", code);
        return assistant_error::Code(assistant_error::kCannotPostCall);
    }
    return 0;
}

void CAssistantApp::DropTask(size_t index, const char* code, const std::string& text)
{
    std::unique_ptr<TransferTask> task = std::move(mPendingTasks[index]);
    mPendingTasks.erase(mPendingTasks.begin() + static_cast<std::ptrdiff_t>(index));
    const uint32_t contactId = static_cast<uint32_t>(task->contactId);
    RaiseToRegisteredClient(task->browserClient, BrowserNotifications::kAtOnce, code, NotificationValues::Text(text));
    (void)RemoveBrowserClient(contactId);
    (void)DB_Client_Delete(contactId, kDB_NOTIFY);
}

void CAssistantApp::CancelPendingTasks()
{
    while (!mPendingTasks.empty())
        DropTask(0, "ConnectionCanceled", "");
}

uint32_t CAssistantApp::DisconnectTask(SessionObject* session, int32_t contactId)
{
    if (session) return session->Disconnect(kSessionCancelledReason, true);
    for (size_t i = 0; i < mPendingTasks.size(); ++i)
        if (mPendingTasks[i]->contactId == contactId) {
            DropTask(i, "ConnectionCanceled", "");
            break;
        }
    return 0;
}

std::string CAssistantApp::GetBusyText() const
{
    if (mStartupError != 0) return {};
    const bool sessions = kq_is_initialised() && kq_session_count() > 0;
    const bool queued = !mPendingTasks.empty();
    if (!sessions && !queued) return {};
    const int16_t first = sessions && queued ? 59 : sessions ? 60 : 61;
    return GetModuleStdString(37, first) + GetModuleStdString(37, 62);
}

// ---- requests and notifications

void CAssistantApp::OnTaskAdded(TransferTask& task)
{
    if (CAssistantDlg* dialog = CAssistantDlg::Current()) dialog->AddTaskPanel(task);
}

void CAssistantApp::ExecuteRequest(const std::string& request, int32_t cookie)
{
    // Once quitting has begun no request is read: nothing would start its
    // call, so the page hears that it cannot be placed, and nothing is made.
    if (mQuitting) {
        TellCannotPostCall(cookie);
        return;
    }
    // An assistant whose start failed serves nothing: the page hears why,
    // and the assistant ends, so that the next request meets a new start.
    if (mStartupDone && mStartupError != 0) {
        char text[1024] = {};
        if (FormatModuleString(text, 37, kTextCouldNotStart, mStartupFailure.c_str()) < 0)
            std::snprintf(text, sizeof text, "%s", mStartupFailure.c_str());
        BrowserClient client(cookie);
        RaiseEvent(&client, BrowserNotifications::kAtOnce, "Error", NotificationValues::Text(text));
        if (CAssistantDlg* dialog = CAssistantDlg::Current()) (void)dialog->PostClose();
        return;
    }
    // A request that was on its way when its page went makes nothing.
    if (mGoneCookies.count(cookie) != 0) return;
    // Once the main loop runs, the request's work runs beside it: a database
    // that another program holds locked holds up that page's requests only.
    // A page's requests are served one after the other, so that it hears
    // what each says in the order it asked.
    if (mMainLoop && CooperativeThread::IsRunning() && CooperativeThread::HoldsBaton()) {
        auto underWay = std::make_unique<RequestUnderWay>();
        underWay->app = this;
        underWay->text = request;
        underWay->cookie = cookie;
        underWay->loop = mMainLoop;
        underWay->alive = mAlive;
        const bool pageBusy = std::any_of(mRequests.begin(), mRequests.end(),
                                          [cookie](const auto& earlier) { return earlier->cookie == cookie; });
        RequestUnderWay& added = *underWay;
        mRequests.push_back(std::move(underWay));
        if (!pageBusy) StartRequest(added);
        return;
    }
    HandleBrowserRequest(request, std::make_unique<BrowserClient>(cookie), 0, 0);
    // Once the engine runs, the new task starts now rather than at the next
    // engine step.
    if (mStartupDone && mStartupError == 0) StartPendingTasks();
}

void CAssistantApp::TellCannotPostCall(int32_t cookie)
{
    const uint32_t code = assistant_error::Code(assistant_error::kCannotPostCall);
    const std::string text = ModuleErrorText(code);
    DB_ToSystemLog(text.c_str(), 0, 0, kAppLogError, code);
    BrowserClient client(cookie);
    RaiseEvent(&client, BrowserNotifications::kAtOnce, "Error", NotificationValues::Text(text));
}

void CAssistantApp::StartRequest(RequestUnderWay& request)
{
    request.started = true;
    if (CooperativeThread::NewCooperativeThread(&CAssistantApp::RunRequest, "browser request", &request, false,
                                                &request.thread) == 0)
        return;
    // Without a thread of its own the request is served here, and taken up
    // as one that ended on its thread.
    request.thread = nullptr;
    RunRequest(&request);
}

void CAssistantApp::RunRequest(void* argument)
{
    auto* request = static_cast<RequestUnderWay*>(argument);
    CAssistantApp* const app = request->app;
    const std::shared_ptr<plat::MessageLoop> loop = request->loop;
    const std::weak_ptr<bool> alive = request->alive;
    request->task = app->PrepareBrowserRequest(request->text, std::make_unique<BrowserClient>(request->cookie), 0, 0);
    request->ended.store(true, std::memory_order_release);
    // The record is the main thread's from here on.
    (void)loop->Post([app, alive] {
        if (!alive.expired()) app->TakeEndedRequests();
    });
}

void CAssistantApp::TakeEndedRequests()
{
    std::set<int32_t> waiting;  // pages with a request under way before the one looked at
    bool added = false;
    for (size_t i = 0; i < mRequests.size();) {
        RequestUnderWay& request = *mRequests[i];
        if (!request.ended.load(std::memory_order_acquire) || waiting.count(request.cookie) != 0) {
            waiting.insert(request.cookie);
            ++i;
            continue;
        }
        std::unique_ptr<RequestUnderWay> ended = std::move(mRequests[i]);
        mRequests.erase(mRequests.begin() + static_cast<std::ptrdiff_t>(i));
        if (ended->thread) CooperativeThread::ScheduleDisposal(ended->thread);
        if (ended->task) {
            AddPreparedTask(std::move(ended->task));
            added = true;
        }
    }
    // The next request of each page whose earlier ones have ended starts;
    // one of a page gone makes nothing, and once quitting has begun none
    // starts (its page hears that its call cannot be placed).
    std::set<int32_t> busy;
    for (size_t i = 0; i < mRequests.size();) {
        RequestUnderWay& request = *mRequests[i];
        if (request.started || busy.count(request.cookie) != 0) {
            busy.insert(request.cookie);
            ++i;
            continue;
        }
        if (mQuitting || mGoneCookies.count(request.cookie) != 0) {
            if (mQuitting && mGoneCookies.count(request.cookie) == 0) TellCannotPostCall(request.cookie);
            mRequests.erase(mRequests.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        busy.insert(request.cookie);
        StartRequest(request);
        ++i;
    }
    if (added && !mQuitting && mStartupDone && mStartupError == 0) StartPendingTasks();
}

void CAssistantApp::WaitForRequests()
{
    const auto underWay = [this] {
        return std::any_of(mRequests.begin(), mRequests.end(),
                           [](const auto& request) {
                               return request->started && !request->ended.load(std::memory_order_acquire);
                           });
    };
    while (underWay())
        CooperativeThread::WithoutBaton([] { plat::SleepMs(10); });
}

void CAssistantApp::SendToBrowser(const BrowserClient& client, const std::string& text)
{
    (void)CComVDAssistant::FireNotify(client.Cookie(), text.c_str());
}

// ---- the end

void CAssistantApp::Shutdown()
{
    mQuitting = true;
    WaitForRequests();
    TakeEndedRequests();
    CancelPendingTasks();
    StopMainLoopWork();
    // Running sessions end first, so their pages hear "ConnectionClosed"
    // before "AssistantQuitting" ends their proxies.
    StopEngine();
    TellProxiesQuitting();
    CloseAssistantReadyEvent();
}
