// nmVDWebClient: the native-messaging host that Chromium starts for the
// extension (argv[1] is the caller's origin). See native_messenger.h.
#include <unistd.h>

#include <memory>

#include "hosts/nm/native_messenger.h"

int main()
{
    return RunNativeMessagingHost(STDIN_FILENO, STDOUT_FILENO, [](NativeMessagingChannel& channel) {
        return std::make_unique<CVDWebClientNativeMessenger>(channel, CreateAssistantProxy);
    });
}
