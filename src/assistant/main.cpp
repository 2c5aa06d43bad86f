// VDAssistant: the user's assistant. As a local server it serves the class
// ComVDAssistant to the browser-side proxies; its main window starts the
// application (the engine: logs, registry keys, file layer, configuration,
// support files, the local database, the connection methods and the session
// list), tells waiting browser-side processes that start-up is over, turns
// their requests into transfers, and runs until it is asked to quit (SIGINT,
// SIGTERM).
// "-RegServer" and "-UnregServer" register and unregister it.
#include "assistant/program_entry.h"
#include "assistant/status_dialog.h"
#include "platform/win32/message_loop.h"
#include "runtime/debug_log.h"
#include "runtime/startup_objects.h"
#include "runtime/sys_logger.h"

#include <cstdio>


int main(int argc, char** argv)
{
    // Quit requests are taken by the main window's loop only; block them
    // before any thread starts so that every thread inherits the mask.
    (void)plat::BlockQuitSignals();
    if (!KnownCommandLine(argc, argv)) {
        std::fprintf(stderr, "%s\n", kAssistantUsage);
        return 2;
    }

    CVDSysLogger::Instance();
    debugLog_Open();
    InitStartupObjects();
    return AssistantWinMain(argc, argv, [] { return std::make_unique<CAssistantDlg>(); });
}
