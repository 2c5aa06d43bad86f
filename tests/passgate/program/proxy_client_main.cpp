// vd_proxy_client: a browser-side host in miniature. It loads the proxy the
// way the hosts do (AssistantProxy from its registered library), prints each
// notification it receives and takes commands from standard input, one a
// line, all on one thread whose message loop also watches its input:
//
//   exec <json>     the proxy's ExecuteRequest            -> "result 0x%08X"
//   ping            a direct client's Ping of the assistant  -> "result ..."
//   front <0|1>     a direct client's BringToFront           -> "result ..."
//   quit            ends
//
// Output lines: "ready" once the proxy is made, "notify <json>" for each
// notification, "result 0x%08X" for each command. With a path argument it
// first opens that file without close-on-exec, as a descriptor that an
// assistant it starts must not inherit.
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/message_loop.h"

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

int32_t OnNotification(const char* utf8, void*)
{
    std::printf("notify %s\n", utf8);
    std::fflush(stdout);
    return 1;
}

void PrintResult(com::HRESULT hr)
{
    std::printf("result 0x%08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
}

com::HRESULT WithAssistant(com::HRESULT (*call)(IComVDAssistant*, int), int argument)
{
    com::ComPtr<IComVDAssistant> assistant;
    com::HRESULT hr = com::CoCreateInstance(CLSID_ComVDAssistant, nullptr, com::CLSCTX_LOCAL_SERVER,
                                            IComVDAssistant::kIid, assistant.PutVoid());
    return com::SUCCEEDED(hr) ? call(assistant.Get(), argument) : hr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && ::open(argv[1], O_RDWR | O_CREAT, 0600) < 0) return 2;
    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) return 3;
    RegisterAssistantInterfaces();
    auto loop = plat::MessageLoop::ForCurrentThread();

    com::ComPtr<IAssistantProxy> proxy;
    const com::HRESULT made = com::CoCreateInstance(CLSID_AssistantProxy, nullptr, com::CLSCTX_INPROC_SERVER,
                                                    IAssistantProxy::kIid, proxy.PutVoid());
    if (com::FAILED(made)) {
        PrintResult(made);
        return 4;
    }
    (void)proxy->SetNotificationCallback(&OnNotification, &proxy);
    std::printf("ready\n");
    std::fflush(stdout);

    std::string input;
    loop->WatchFd(0, POLLIN, [&](short) {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            (void)loop->PostQuit(0);
            return;
        }
        input.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line.rfind("exec ", 0) == 0) {
                PrintResult(proxy->ExecuteRequest(com::Bstr::FromUtf8(line.substr(5))));
            } else if (line == "ping") {
                PrintResult(WithAssistant([](IComVDAssistant* a, int) { return a->Ping(); }, 0));
            } else if (line.rfind("front ", 0) == 0) {
                const int flag = line[6] == '1' ? com::VARIANT_TRUE : com::VARIANT_FALSE;
                PrintResult(WithAssistant(
                    [](IComVDAssistant* a, int f) { return a->BringToFront(static_cast<int16_t>(f)); }, flag));
            } else if (line == "quit") {
                (void)loop->PostQuit(0);
            }
        }
    });
    const int code = loop->Run();
    proxy.Reset();
    com::CoUninitialize();
    return code;
}
