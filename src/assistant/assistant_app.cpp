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
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "runtime/pascal_strings.h"
#include "runtime/resource_strings.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"
#include "session/session_engine_hooks.h"
#include "session/session_object.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

constexpr double kEngineStepIntervalUs = 250000.0;
constexpr auto kIdlerPeriod = std::chrono::milliseconds(5);
constexpr int32_t kAppLogError = 1;
constexpr unsigned kSysLogError = 2;

void LogStartFailure(const char* text, uint32_t code)
{
    CVDSysLogger::Write(kSysLogError, "CAssistantApp::Startup", text, code);
    std::fprintf(stderr, "VDAssistant: %s (0x%08X)\n", text, code);
}

// ---- the engine's callbacks: operations for the main thread

int32_t OnSessionEvent(int32_t event, SessionObject* session, uint32_t contactId)
{
    gVDOperationQueue().Push(std::make_unique<SessionNotifyOp>(event, session, contactId));
    return 0;
}

void OnProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info, uint64_t connection)
{
    gVDOperationQueue().Push(std::make_unique<ProgressNotification>(kind, code, text, info, connection));
}

void OnDatabaseChange(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                      const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                      const std::vector<uint32_t>* ids)
{
    gVDOperationQueue().Push(
        std::make_unique<DBNotification>(connection, category, kind, id, refcon, ts, endTs, hints, ids));
}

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
// registered hears it.
void RaiseConnectionEvent(BrowserClient* client, const char* code)
{
    CAssistantAppCommon* application = CAssistantAppCommon::Current();
    if (application && application->IsRegisteredClient(client))
        application->RaiseEvent(client, BrowserNotifications::kAtOnce, code);
}

// A file went across on a connection with a page: "FileSent" joins the
// client's batch, "FileReceived" goes at once with the file's name.
void RaiseFileEvent(BrowserClient* client, uint32_t, const char* code, const char* fullPath, const char* relativePath,
                    double size)
{
    CAssistantAppCommon* application = CAssistantAppCommon::Current();
    if (!application || !client || !application->IsRegisteredClient(client)) return;
    if (std::string_view(code) == "FileSent")
        application->RaiseEvent(client, BrowserNotifications::kAtOnce, code,
                                NotificationValues::File(fullPath, relativePath, size));
    else  // the page hears the received file's name
        application->RaiseEvent(client, BrowserNotifications::kAtOnce, code,
                                NotificationValues::Text(std::filesystem::path(fullPath).filename().string()));
}

// A session's connection was created (0) or is ending (1).
void ConnectionStateChanged(SessionObject* session, int32_t state)
{
    try {
        CAssistantAppCommon* application = CAssistantAppCommon::Current();
        OpenComm* connection = session ? session->GetOpenComm() : nullptr;
        if (!application || !connection) return;
        BrowserClient* client = connection->GetBrowserClient();
        if (!application->IsRegisteredClient(client)) return;
        if (state == 0) application->RaiseEvent(client, BrowserNotifications::kAtOnce, "ConnectionOpened");
        if (state == 1) application->CloseBrowserClient(connection->mCalledClient);
    } catch (...) {
    }
}

}  // namespace

CAssistantApp::CAssistantApp(Stopwatch::Clock clock)
    : CAssistantAppCommon(clock), mClock(clock), mAlive(std::make_shared<bool>(true))
{
}

CAssistantApp::~CAssistantApp()
{
    StopIdler();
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
        mPhase1Done = true;
        return mStartupError == 0;
    }

    // Phase 2: what was queued during phase 1 is old news.
    gVDOperationQueue().Clear();
    if (mStartupError == 0) mStartupError = StartIdler();
    mStartupDone = true;
    if (plat::NamedEvent* ready = gAssistantReadyEvent(); ready && !ready->Set())
        LogStartFailure("Failed to signal the end of start-up", 0);
    if (mStartupError != 0) {
        const std::string text = ModuleErrorText(mStartupError);
        logger(text.c_str(), 0, 0, 0, kAppLogError, 0, 0, mStartupError, 1);
        LogStartFailure("Start-up failed", mStartupError);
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
    // Sessions that ended during the stop are deleted here.
    RunQueuedOperations(gVDOperationQueue());
}

// ---- the idler

uint32_t CAssistantApp::StartIdler()
{
    if (!mMainLoop) return assistant_error::Code(assistant_error::kStartupFailed);
    // The main loop sleeps with the baton released, so engine threads run
    // whenever it waits for work.
    mMainLoop->SetWaitHooks([] { CooperativeThread::RunPreemptively(); },
                            [] { CooperativeThread::RunCooperatively(); });
    try {
        mIdler = std::thread([this, loop = mMainLoop, alive = std::weak_ptr<bool>(mAlive)] {
            std::unique_lock<std::mutex> hold(mIdlerLock);
            while (!mIdlerWake.wait_for(hold, kIdlerPeriod, [this] { return mStopIdler; })) {
                if (!mIdleRan) continue;
                mIdleRan = false;
                (void)loop->Post([this, alive] {
                    if (!alive.expired()) Idle();
                });
            }
        });
    } catch (...) {
        return assistant_error::Code(assistant_error::kStartupFailed);
    }
    return 0;
}

void CAssistantApp::StopIdler()
{
    {
        std::lock_guard<std::mutex> hold(mIdlerLock);
        mStopIdler = true;
    }
    mIdlerWake.notify_all();
    if (mIdler.joinable()) mIdler.join();
    if (mMainLoop) mMainLoop->SetWaitHooks(nullptr, nullptr);
}

void CAssistantApp::Idle()
{
    const double now = static_cast<double>(mClock ? mClock() : MicrosecondCounter());
    const double elapsed = std::clamp(now - mLastEngineStep, 0.0, 2147483647.0);
    if (elapsed > kEngineStepIntervalUs) {
        mLastEngineStep = static_cast<double>(mClock ? mClock() : MicrosecondCounter());
        RunQueuedOperations(gVDOperationQueue());
        StartPendingTasks();
        (void)kq_idle();
    }
    if (CooperativeThread::IsRunning() && CooperativeThread::HoldsBaton()) CooperativeThread::YieldToAnyThread(1);
    CAssistantAppCommon::Idle();
    std::lock_guard<std::mutex> hold(mIdlerLock);
    mIdleRan = true;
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
    for (size_t i = 0; i < mPendingTasks.size();) {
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
    } catch (...) {
        return assistant_error::Code(assistant_error::kCannotPostCall);
    }
    return 0;
}

void CAssistantApp::DropTask(size_t index, const char* code, const std::string& text)
{
    std::unique_ptr<TransferTask> task = std::move(mPendingTasks[index]);
    mPendingTasks.erase(mPendingTasks.begin() + static_cast<std::ptrdiff_t>(index));
    const uint32_t contactId = static_cast<uint32_t>(task->contactId);
    if (IsRegisteredClient(task->browserClient))
        RaiseEvent(task->browserClient, BrowserNotifications::kAtOnce, code, NotificationValues::Text(text));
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
        BrowserClient client(cookie);
        RaiseEvent(&client, BrowserNotifications::kAtOnce, "Error",
                   NotificationValues::Text(ModuleErrorText(assistant_error::Code(assistant_error::kCannotPostCall))));
        return;
    }
    HandleBrowserRequest(request, std::make_unique<BrowserClient>(cookie), 0, 0);
}

void CAssistantApp::SendToBrowser(const BrowserClient& client, const std::string& text)
{
    (void)CComVDAssistant::FireNotify(client.Cookie(), text.c_str());
}

// ---- the end

void CAssistantApp::Shutdown()
{
    mQuitting = true;
    CancelPendingTasks();
    StopIdler();
    // Running sessions end first, so their pages hear "ConnectionClosed"
    // before "AssistantQuitting" ends their proxies.
    StopEngine();
    TellProxiesQuitting();
    CloseAssistantReadyEvent();
}
