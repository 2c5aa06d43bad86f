// vd_test_assistant: the assistant's entry, its COM class, module and
// status dialog, with an application that answers requests from a
// small script instead of starting the engine. The proxy tests and the
// benchmark register it as the local server of ComVDAssistant.
//
// Requests ({"type": "Request", "code": ...}):
//   "Echo"  "count" notifications {"code": "Echo", "text": "<text>#<i>"}, up to
//           the first that cannot be sent (its proxy was dropped or has gone)
//   "Pid"   one notification {"code": "Pid", "text": "<process id>"}
//   "Call"  "ConnectionOpened", as a call that begins; with "end" also that
//           end ("ConnectionCompleted", ...), without its "ConnectionClosed"
//   "Quit"  quits as on SIGTERM (every advised proxy hears "AssistantQuitting")
//   other   one "Error" notification
// With VD_TEST_ASSISTANT_NO_READY set, start-up never signals the ready event.
// It quits as on SIGTERM once the process that started it has ended, so that
// a test that ends without stopping it leaves nothing running.
#include "assistant/browser_notifications.h"
#include "assistant/com_vdassistant.h"
#include "assistant/program_entry.h"
#include "assistant/status_dialog.h"
#include "platform/win32/message_loop.h"
#include "runtime/json_params.h"
#include "runtime/startup_objects.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

class EchoApplication : public WindowApplication {
public:
    bool Startup() override
    {
        if (!std::getenv("VD_TEST_ASSISTANT_NO_READY"))
            if (plat::NamedEvent* ready = gAssistantReadyEvent()) (void)ready->Set();
        return true;
    }
    void ExecuteRequest(const std::string& request, int32_t cookie) override
    {
        json_object* message = ParseJsonMessage(request);
        json_msg_param<char*> code(message, "code");
        if (code == "Echo") {
            const int count = json_msg_param<int>(message, "count");
            const std::string text = json_msg_param<char*>(message, "text").c_str();
            for (int i = 0; i < count; ++i)
                if (com::FAILED(CComVDAssistant::FireNotify(
                        cookie, AssistantNotificationText("Echo", (text + "#" + std::to_string(i)).c_str()).c_str())))
                    break;
        } else if (code == "Call") {
            (void)CComVDAssistant::FireNotify(cookie, AssistantNotificationText("ConnectionOpened").c_str());
            json_msg_param<char*> end(message, "end");
            if (*end.c_str() != 0)
                (void)CComVDAssistant::FireNotify(cookie, AssistantNotificationText(end.c_str()).c_str());
        } else if (code == "Pid") {
            (void)CComVDAssistant::FireNotify(cookie,
                                              AssistantNotificationText("Pid", std::to_string(::getpid()).c_str()).c_str());
        } else if (code == "Quit") {
            ::kill(::getpid(), SIGTERM);
        } else {
            (void)CComVDAssistant::FireNotify(cookie, AssistantNotificationText("Error", "unknown request").c_str());
        }
        if (message) json_object_put(message);
    }
    void Shutdown() override
    {
        TellProxiesQuitting();
        CloseAssistantReadyEvent();
    }
};

// Asks this process to quit once its parent has gone (it is then another's child).
void QuitWhenOrphaned()
{
    const pid_t parent = ::getppid();
    std::thread([parent] {
        while (::getppid() == parent)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGTERM);
    }).detach();
}

}  // namespace

int main(int argc, char** argv)
{
    (void)plat::BlockQuitSignals();
    QuitWhenOrphaned();
    InitStartupObjects();
    return AssistantWinMain(argc, argv, [] {
        return std::make_unique<CAssistantDlg>([] { return std::make_unique<EchoApplication>(); });
    });
}
