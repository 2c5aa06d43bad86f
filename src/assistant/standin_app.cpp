#include "assistant/standin_app.h"

#include "assistant/browser_notifications.h"

#include "assistant/com_vdassistant.h"
#include "assistant/record_modules.h"
#include "assistant/support_cabinet.h"
#include "database/db_core.h"
#include "database/db_prefs.h"
#include "filesystem/fs_files.h"
#include "filesystem/resource_cabinet.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_log.h"
#include "runtime/config_file.h"
#include "runtime/json_params.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "security/security_module.h"

#include <json-c/json.h>

#include <cstdio>

namespace {

constexpr unsigned kErrorLevel = 3;
constexpr uint32_t kSupportFilesError = 0x250038;
constexpr uint32_t kAssistantModule = 0x250000;
enum : uint32_t { kNotJson = 1, kNotARequest = 3, kUnknownMode = 6, kCannotPostCall = 11 };

void LogError(const char* text, uint32_t code)
{
    CVDSysLogger::Write(kErrorLevel, "VDAssistant", text, code);
    std::fprintf(stderr, "VDAssistant: %s (0x%08X)\n", text, code);
}

// Everything up to and including the database.
uint32_t StartEngine()
{
    fs_Init();
    // The file is optional; one that is there but cannot be read is reported
    // and the start goes on with the options read so far.
    std::string configError;
    if (const uint32_t rc = LoadAssistantConfig(plat::ExecutableDir() + "/Assistant.cfg", configError); rc != 0)
        LogError(configError.c_str(), rc);
    prf_init();

    RegisterAssistantResources();
    CabinetErrorRecord cabinetError{};
    if (!ExtractResourceCabinet(kAssistantDataCabName, plat::DataDir() + "/", cabinetError)) {
        LogError("Failed to extract support files from resource CAB", static_cast<uint32_t>(cabinetError.erfOper));
        return kSupportFilesError;
    }
    (void)kq_authen_init(nullptr);
    if (const uint32_t rc = DB_InitializeConfiguration(); rc != 0) return rc;
    RegisterAssistantRecordModules();
    if (const uint32_t rc = DB_Initialize(0, nullptr, nullptr); rc != 0) return rc;
    // Certificates and keys: a failure is written to the event log and leaves
    // secure connections off; the engine starts all the same.
    (void)kq_authen_init_security();
    return 0;
}

// A failed start-up in the event log: the error's text as an error line
// without a contact (written only when the database is open).
void LogStartupError(uint32_t startError)
{
    if (startError == 0) return;
    char text[256] = {};
    request_module_error_string(startError, text);
    logger(text, 0, 0, 0, 1, 0, 0, startError, 1);
}

}  // namespace

// ---- the application

void WindowApplication::RaiseAssistantQuitting(int32_t cookie)
{
    (void)CComVDAssistant::FireNotify(cookie, AssistantNotificationText("AssistantQuitting").c_str());
}

void WindowApplication::TellProxiesQuitting()
{
    if (com::ComPtr<CComVDAssistant> assistant = CComVDAssistant::Live())
        for (uint32_t cookie : assistant->AdvisedCookies())
            RaiseAssistantQuitting(static_cast<int32_t>(cookie));
}

bool StandInApplication::Startup()
{
    // The assistant's own error texts (module 37): string 37000 + code.
    (void)RegisterModuleTextFunction(37, [](uint32_t code, char* text) {
        GetModuleString(37, CodeOfError(code), text);
    });
    mStartError = StartEngine();
    mStarted = mStartError == 0;
    // Set whether or not the engine started; waiting processes time out without it.
    if (plat::NamedEvent* ready = gAssistantReadyEvent(); ready && !ready->Set())
        LogError("Failed to signal the end of start-up", 0);
    LogStartupError(mStartError);
    if (!mStarted)
        LogError("Start-up failed", mStartError);
    else
        std::printf("VDAssistant ready: data in %s, database %s\n", plat::DataDir().c_str(),
                    DB_GetDatabaseFilePath().c_str());
    std::fflush(stdout);
    return mStarted;
}

void StandInApplication::ExecuteRequest(const std::string& request, int32_t cookie)
{
    json_object* message = ParseJsonMessage(request);
    uint32_t error = kCannotPostCall;
    if (!message) {
        error = kNotJson;
    } else if (json_msg_param<char*>(message, "type") != "Request") {
        error = kNotARequest;
    } else {
        json_msg_param<char*> code(message, "code");
        if (code != "StartUpload" && code != "StartDownload") error = kUnknownMode;
    }
    if (message) json_object_put(message);
    RaiseError(cookie, error);
}

void StandInApplication::RaiseError(int32_t cookie, uint32_t code)
{
    char text[256] = {};
    request_module_error_string(kAssistantModule | code, text);
    logger(text, 0, 0, 0, 1, 0, 0, kAssistantModule | code, 1);
    (void)CComVDAssistant::FireNotify(cookie, AssistantNotificationText("Error", text).c_str());
}

void StandInApplication::Shutdown()
{
    TellProxiesQuitting();
    if (mStarted)
        if (const uint32_t rc = DB_Shutdown(); rc != 0) LogError("Shut-down failed", rc);
    mStarted = false;
    CloseAssistantReadyEvent();
}

// ---- the window

StandInMainWindow::StandInMainWindow()
    : StandInMainWindow([] { return std::make_unique<StandInApplication>(); })
{
}

StandInMainWindow::StandInMainWindow(ApplicationFactory makeApplication)
    : mAlive(std::make_shared<bool>(true)), mMakeApplication(std::move(makeApplication))
{
}

StandInMainWindow::~StandInMainWindow()
{
    if (mLoop) (void)mLoop->HandleQuitSignals(nullptr);
}

int StandInMainWindow::RunModal(plat::MessageLoop& loop)
{
    mLoop = plat::MessageLoop::ForCurrentThread();
    std::weak_ptr<bool> alive = mAlive;
    if (!loop.HandleQuitSignals([this, alive](int) {
            if (!alive.expired()) (void)PostClose();
        }))
        LogError("SIGINT and SIGTERM cannot be taken", 0);

    mApplication = mMakeApplication();
    mExitCode = mApplication->Startup() ? 0 : 1;
    // A quit message (the module's monitor) ends the loop too.
    if (!loop.RunUntil([this] { return mEnded; })) OnQuit();
    (void)loop.HandleQuitSignals(nullptr);
    return mExitCode;
}

bool StandInMainWindow::PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request)
{
    if (!mLoop || mEnded) return false;
    std::weak_ptr<bool> alive = mAlive;
    std::shared_ptr<char[]> text(std::move(request));
    return mLoop->Post([this, alive, cookie, text] {
        if (!alive.expired() && mApplication) mApplication->ExecuteRequest(text.get(), cookie);
    });
}

bool StandInMainWindow::PostBringToFront(int32_t flag)
{
    // No window to raise on this system; the request is taken.
    (void)flag;
    return mLoop && !mEnded;
}

bool StandInMainWindow::PostClose()
{
    if (!mLoop) return false;
    std::weak_ptr<bool> alive = mAlive;
    return mLoop->Post([this, alive] {
        if (!alive.expired()) OnQuit();
    });
}

void StandInMainWindow::OnQuit()
{
    if (!mApplication) return;
    mEnded = true;
    mApplication->Shutdown();
    mApplication.reset();
}
