// VDAssistant: brings up the engine's ground floor (logs, registry keys, file
// layer, configuration, support files and the local database), tells waiting
// browser-side processes that start-up is over, and runs until it is asked
// to quit (SIGINT or SIGTERM).
#include "assistant/record_modules.h"
#include "assistant/support_cabinet.h"
#include "database/db_core.h"
#include "database/db_prefs.h"
#include "filesystem/fs_files.h"
#include "filesystem/resource_cabinet.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_log.h"
#include "runtime/config_file.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/registry_key.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"
#include "security/security_module.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

constexpr unsigned kErrorLevel = 3;
constexpr uint32_t kSupportFilesError = 0x250038;

void LogError(const char* text, uint32_t code)
{
    CVDSysLogger::Write(kErrorLevel, "VDAssistant", text, code);
    std::fprintf(stderr, "VDAssistant: %s (0x%08X)\n", text, code);
}

// The first phase of the start: everything up to and including the database.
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

// The signals that ask the assistant to quit.
sigset_t QuitSignals()
{
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    return quit;
}

int WaitForQuit()
{
    const sigset_t quit = QuitSignals();
    int signal = 0;
    sigwait(&quit, &signal);
    return signal;
}

}  // namespace

int main()
{
    // Quit requests are taken by WaitForQuit only; block them before any
    // thread starts so that every thread inherits the mask.
    const sigset_t quit = QuitSignals();
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    CVDSysLogger::Instance();
    debugLog_Open();
    InitStartupObjects();
    if (!InitAppRegistryKeys(kAppRegistryRootPath)) LogError("Failed to open the program's registry keys", 0);

    const uint32_t startError = StartEngine();
    // Set whether or not the engine started; waiting processes time out without it.
    if (plat::NamedEvent* ready = gAssistantReadyEvent(); ready && !ready->Set())
        LogError("Failed to signal the end of start-up", 0);
    LogStartupError(startError);
    if (startError != 0)
        LogError("Start-up failed", startError);
    else
        std::printf("VDAssistant ready: data in %s, database %s\n", plat::DataDir().c_str(),
                    DB_GetDatabaseFilePath().c_str());
    std::fflush(stdout);

    WaitForQuit();
    if (startError == 0)
        if (const uint32_t rc = DB_Shutdown(); rc != 0) LogError("Shut-down failed", rc);
    CloseAssistantReadyEvent();
    return startError == 0 ? 0 : 1;
}
