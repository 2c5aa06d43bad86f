// VDAssistant: the user's assistant. As a local server it serves the class
// ComVDAssistant to the browser-side proxies; its main window starts the
// application (the engine: logs, registry keys, file layer, configuration,
// support files, the local database, the connection methods and the session
// list), tells waiting browser-side processes that start-up is over, turns
// their requests into transfers, and runs until it is asked to quit (SIGINT,
// SIGTERM); a terminal that closes (SIGHUP) does not end it.
// "-RegServer" and "-UnregServer" register and unregister it.
#include "assistant/program_entry.h"
#include "assistant/status_dialog.h"
#include "platform/ui/gtk/desktop.h"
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
    // Started by hand in a terminal, the assistant and its transfers go on
    // when the terminal closes.
    (void)plat::IgnoreTerminalHangUp();
    if (AsksForHelp(argc, argv)) {
        std::fputs(kAssistantHelp, stdout);
        return 0;
    }
    if (!KnownCommandLine(argc, argv)) {
        std::fprintf(stderr, "%s\n", kAssistantUsage);
        return 2;
    }
    // A registration step touches the registry store and nothing else: no
    // log file, no named objects, no display. So it never waits for an
    // assistant that is running or quitting, and an uninstall that runs it
    // leaves nothing behind.
    if (ParseServerSwitch(CommandLineText(argc, argv)) != ServerSwitch::None)
        return AssistantWinMain(argc, argv, [] { return std::unique_ptr<AssistantMainWindow>(); });

    CVDSysLogger::Instance();
    debugLog_Open();
    InitStartupObjects();
    // On a desktop the status dialog, its message boxes and the About box are
    // real windows.
    plat::ui::desktop::DesktopSession desktop(plat::ui::desktop::Mode::Windows);
    return AssistantWinMain(argc, argv, [] { return std::make_unique<CAssistantDlg>(); });
}
