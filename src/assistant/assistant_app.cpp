#include "assistant/assistant_app.h"

#include "assistant/com_vdassistant.h"
#include "assistant/operation_queue.h"
#include "assistant/record_modules.h"
#include "assistant/support_cabinet.h"
#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "cpi/ssl/ssl_object.h"
#include "cpi/tcp_library.h"
#include "cpi/udt_provider.h"
#include "database/db_core.h"
#include "database/db_prefs.h"
#include "filesystem/fs_files.h"
#include "filesystem/resource_cabinet.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_log.h"
#include "records/file_records.h"
#include "runtime/config_file.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "runtime/pascal_strings.h"
#include "runtime/resource_strings.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"
#include "security/security_module.h"
#include "transfer/transfer_engine.h"
#include "session/csm.h"
#include "session/methods_registry.h"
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

std::string AppErrorText(uint32_t code)
{
    char text[256] = {};
    request_module_error_string(code, text);
    return text;
}

// ---- the engine's callbacks: operations for the main thread

int32_t OnSessionEvent(int32_t event, SessionObject* session, uint32_t contactId)
{
    gVDOperationQueue().Push(std::make_unique<SessionNotifyOp>(event, session, contactId));
    return 0;
}

// On the main thread: a session that left the list is deleted there.
void HandleSessionNotification(int32_t event, SessionObject* session, uint32_t)
{
    if (event == kSESSION_DESTROYED && session) kq_session_delete(session);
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
    else
        application->RaiseEvent(client, BrowserNotifications::kAtOnce, code, NotificationValues::Text(fullPath));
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
        const std::string text = AppErrorText(mStartupError);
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
    fs_Init();
    // The file is optional; one that cannot be read is reported and the
    // start goes on with the options read so far.
    std::string configError;
    if (const uint32_t rc = LoadAssistantConfig(plat::ExecutableDir() + "/Assistant.cfg", configError); rc != 0)
        LogStartFailure(configError.c_str(), rc);
    (void)prf_init();
    InitTCPLibrary();
    InitUDTLibrary();
    RegisterSecureTool();

    RegisterAssistantResources();
    CabinetErrorRecord cabinetError{};
    if (!ExtractResourceCabinet(kAssistantDataCabName, plat::DataDir() + "/", cabinetError)) {
        LogStartFailure("Failed to extract support files from resource CAB",
                        static_cast<uint32_t>(cabinetError.erfOper));
        return assistant_error::Code(assistant_error::kStartupFailed);
    }
    (void)kq_authen_init(nullptr);
    (void)DB_InitializeConfiguration();
    RegisterAssistantRecordModules();
    if (const uint32_t rc = DB_Initialize(0, nullptr, nullptr); rc != 0) return rc;
    mEngineStarted = true;
    // Certificates and keys: a failure is in the event log and leaves secure
    // connections off; the engine starts all the same.
    (void)kq_authen_init_security();
    if (!CooperativeThread::Initialize()) return assistant_error::Code(assistant_error::kStartupFailed);
    // Every connection is a state machine with a transfer unit.
    RegisterStateMachineCreator();
    RegisterTransferEngine();
    if (const uint32_t rc = CM_init(); rc != 0) return rc;
    SessionEngineHooks hooks{};
    hooks.RaiseConnectionEvent = &RaiseConnectionEvent;
    hooks.ConnectionStateChanged = &ConnectionStateChanged;
    hooks.RaiseFileEvent = &RaiseFileEvent;
    (void)RegisterSessionEngineHooks(hooks);
    VDOperationHandlers handlers{};
    handlers.sessionNotification = &HandleSessionNotification;
    (void)RegisterVDOperationHandlers(handlers);
    kq_session_set_event_callback(&OnSessionEvent);
    return kq_session_init();
}

void CAssistantApp::StopEngine()
{
    if (CooperativeThread::IsRunning()) {
        (void)kq_session_shutdown();
        (void)OpenComm::shutdown();
        RunQueuedOperations(gVDOperationQueue());
        CooperativeThread::Shutdown();
    }
    if (mEngineStarted)
        if (const uint32_t rc = DB_Shutdown(); rc != 0) LogStartFailure("Shut-down failed", rc);
    mEngineStarted = false;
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
            const std::string text = AppErrorText(error);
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
    const bool sessions = mEngineStarted && kq_session_count() > 0;
    const bool queued = !mPendingTasks.empty();
    if (!sessions && !queued) return {};
    const int16_t first = sessions && queued ? 59 : sessions ? 60 : 61;
    return GetModuleStdString(37, first) + GetModuleStdString(37, 62);
}

// ---- requests and notifications

void CAssistantApp::ExecuteRequest(const std::string& request, int32_t cookie)
{
    // Once quitting has begun no request is read: nothing would start its
    // call, so the page hears that it cannot be placed, and nothing is made.
    if (mQuitting) {
        BrowserClient client(cookie);
        RaiseEvent(&client, BrowserNotifications::kAtOnce, "Error",
                   NotificationValues::Text(AppErrorText(assistant_error::Code(assistant_error::kCannotPostCall))));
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
