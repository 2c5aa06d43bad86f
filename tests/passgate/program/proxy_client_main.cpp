// vd_proxy_client: a browser-side host in miniature. It loads the proxy the
// way the hosts do (AssistantProxy from its registered library), prints each
// notification it receives and takes commands from standard input, one a
// line, all on one thread whose message loop also watches its input:
//
//   exec <json>     the proxy's ExecuteRequest            -> "result 0x%08X"
//   wait <code>     reads no further command until a notification with that
//                   "code" came (after the commands before it); several
//                   codes joined by '|' wait for whichever comes first
//   ping            a direct client's Ping of the assistant  -> "result ..."
//   front <0|1>     a direct client's BringToFront           -> "result ..."
//   quit            ends
//
// Output lines: "ready" once the proxy is made, "notify <json>" for each
// notification, "result 0x%08X" for each command. It ends at "quit" or at the
// end of its input (once a "wait" before it is over). When the proxy cannot
// be made, or a request does not reach the assistant (no notification will
// come of it), it says why on standard error and ends with status 4 or 1. With a path argument it
// first opens that file without close-on-exec, as a descriptor that an
// assistant it starts must not inherit. --help prints the usage on standard
// output; any other argument that begins with '-' prints it on standard
// error and ends with status 2.
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/message_loop.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// The commands read so far and what the input waits for; the loop's thread.
struct Input {
    std::string pending;  // read, not yet carried out
    std::string awaited;  // the codes a "wait" waits for, '|' between them (empty: none)
    bool ended = false;   // standard input is at its end
};
Input gInput;

void RunCommands();

std::string CodeOf(const char* utf8)
{
    json_object* message = json_tokener_parse(utf8);
    json_object* code = nullptr;
    std::string text;
    if (message && json_object_object_get_ex(message, "code", &code)) text = json_object_get_string(code);
    json_object_put(message);
    return text;
}

// True when `code` is one of the codes the input waits for.
bool Awaited(const std::string& code)
{
    const std::string& codes = gInput.awaited;
    for (size_t begin = 0;;) {
        const size_t end = codes.find('|', begin);
        if (codes.compare(begin, end - begin, code) == 0 && !code.empty()) return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

int32_t OnNotification(const char* utf8, void*)
{
    std::printf("notify %s\n", utf8);
    std::fflush(stdout);
    if (!gInput.awaited.empty() && Awaited(CodeOf(utf8))) {
        gInput.awaited.clear();
        // The next commands run from the loop, not inside the notification.
        (void)plat::MessageLoop::Current()->Post(&RunCommands);
    }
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

com::ComPtr<IAssistantProxy> gProxy;

// Why a call of the proxy failed, in words for the person at the shell.
std::string Why(com::HRESULT hr, bool proxy)
{
    char code[32];
    std::snprintf(code, sizeof code, " (0x%08X)", static_cast<unsigned>(hr));
    std::string text;
    if (hr == com::REGDB_E_CLASSNOTREG) {
        text = proxy ? "the proxy is not registered (vdregsvr <path>/libPassgate.so registers it)"
                     : "the assistant is not registered (VDAssistant -RegServer registers it)";
    } else if (hr == com::E_ACCESSDENIED || hr == com::CO_E_SERVER_EXEC_FAILURE || hr == com::CO_E_APPNOTFOUND) {
        // What keeps the assistant's socket from being reached, where that is known.
        const std::string trouble = proxy ? std::string() : com::LocalServerTrouble(CLSID_ComVDAssistant);
        if (!trouble.empty())
            text = "the assistant cannot be reached: " + trouble;
        else if (hr == com::E_ACCESSDENIED)
            text = std::string(proxy ? "the registered proxy" : "the registered assistant") +
                   " was refused: another user could change its file or a folder on its way (the line above names it)";
        else
            text = "the assistant could not be started";
    } else if (hr == com::RPC_E_TIMEOUT) {
        text = "the assistant did not answer";
    } else if (hr == com::RPC_E_DISCONNECTED || hr == com::CO_E_SERVER_STOPPING) {
        text = "the assistant went away";
    } else if (hr == PASSGATE_E_REQUEST_TOO_LONG) {
        text = "the request is too long";
    } else if (hr == PASSGATE_E_NOT_UNICODE) {
        text = "the request is not valid UTF-8";
    } else {
        text = proxy ? "the proxy could not be made" : "the request did not reach the assistant";
    }
    return text + code;
}

// Carries out the whole lines read, up to a "wait".
void RunCommands()
{
    auto* loop = plat::MessageLoop::Current();
    for (size_t end; gInput.awaited.empty() && (end = gInput.pending.find('\n')) != std::string::npos;) {
        const std::string line = gInput.pending.substr(0, end);
        gInput.pending.erase(0, end + 1);
        if (line.rfind("exec ", 0) == 0) {
            const com::HRESULT hr = gProxy->ExecuteRequest(com::Bstr::FromUtf8(line.substr(5)));
            PrintResult(hr);
            if (com::FAILED(hr)) {
                // Nothing will come of it: waiting for its notifications would wait for ever.
                std::fprintf(stderr, "vd_proxy_client: %s\n", Why(hr, false).c_str());
                gInput.pending.clear();
                (void)loop->PostQuit(1);
                return;
            }
        } else if (line.rfind("wait ", 0) == 0) {
            gInput.awaited = line.substr(5);
        } else if (line == "ping") {
            PrintResult(WithAssistant([](IComVDAssistant* a, int) { return a->Ping(); }, 0));
        } else if (line.rfind("front ", 0) == 0) {
            const int flag = line[6] == '1' ? com::VARIANT_TRUE : com::VARIANT_FALSE;
            PrintResult(WithAssistant(
                [](IComVDAssistant* a, int f) { return a->BringToFront(static_cast<int16_t>(f)); }, flag));
        } else if (line == "quit") {
            (void)loop->PostQuit(0);
            return;
        }
    }
    if (gInput.ended && gInput.awaited.empty()) (void)loop->PostQuit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    static constexpr char kUsage[] =
        "usage: vd_proxy_client [<file to hold open>]\n"
        "  reads commands from standard input, one a line: exec <json>, wait <code>[|<code>...], ping,\n"
        "  front <0|1>, quit; prints \"ready\", \"result 0x...\" for each command and \"notify <json>\"\n"
        "  for each notification\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (argc > 1 && ::open(argv[1], O_RDWR | O_CREAT, 0600) < 0) return 2;
    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) return 3;
    RegisterAssistantInterfaces();
    auto loop = plat::MessageLoop::ForCurrentThread();

    const com::HRESULT made = com::CoCreateInstance(CLSID_AssistantProxy, nullptr, com::CLSCTX_INPROC_SERVER,
                                                    IAssistantProxy::kIid, gProxy.PutVoid());
    if (com::FAILED(made)) {
        PrintResult(made);
        std::fprintf(stderr, "vd_proxy_client: %s\n", Why(made, true).c_str());
        return 4;
    }
    (void)gProxy->SetNotificationCallback(&OnNotification, &gInput);
    std::printf("ready\n");
    std::fflush(stdout);

    plat::MessageLoop::WatchId input = 0;
    input = loop->WatchFd(0, POLLIN, [&](short) {
        char buffer[65536];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            gInput.ended = true;
            loop->UnwatchFd(input);
        } else {
            gInput.pending.append(buffer, static_cast<size_t>(n));
            // A long line is looked through once, not again at every read.
            if (std::memchr(buffer, '\n', static_cast<size_t>(n)) == nullptr) return;
        }
        RunCommands();
    });
    const int code = loop->Run();
    gProxy.Reset();
    com::CoUninitialize();
    return code;
}
