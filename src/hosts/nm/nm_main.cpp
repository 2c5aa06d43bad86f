// nmVDWebClient: the native-messaging host that Chromium starts for the
// extension (argv[1] is the caller's origin). See native_messenger.h.
#include <unistd.h>

#include <memory>

#include "hosts/nm/native_messenger.h"
#include "platform/com/com_runtime.h"
#include "platform/ui/gtk/desktop.h"

int main()
{
    // On a desktop the page's choosers are real dialogs.
    plat::ui::desktop::DesktopSession desktop(plat::ui::desktop::Mode::Choosers);
    // The proxy lives in this thread's apartment: its notifications arrive
    // through the thread's loop, which the host runs.
    const bool objects = com::SUCCEEDED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED));
    const int status = RunNativeMessagingHost(STDIN_FILENO, STDOUT_FILENO, [](NativeMessagingChannel& channel) {
        return std::make_unique<CVDWebClientNativeMessenger>(channel, CreateAssistantProxy);
    });
    if (objects) com::CoUninitialize();
    return status;
}
