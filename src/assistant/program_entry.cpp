#include "assistant/program_entry.h"

#include "assistant/assistant_module.h"
#include "assistant/com_vdassistant.h"
#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/plat_log.h"
#include "platform/win32/plat_thread.h"
#include "runtime/registry_key.h"
#include "runtime/resource_strings.h"
#include "runtime/sys_logger.h"

#include <cstdio>

namespace {

constexpr const char* kSingleInstanceMutex = "BWL_VDASSISTANT61";
constexpr uint32_t kExitWaitMs = 1000;

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A message box with the exclamation icon and no owner: on this system the
// user sees it on standard error, and the system log keeps it.
void ShowExclamation(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    CVDSysLogger::Write(2, "VDAssistant", text.c_str(), 0);
}

std::string ResourceText(int32_t id, size_t limit)
{
    std::string text(limit + 1, '\0');
    text.resize(static_cast<size_t>(LoadResourceString(id, text.data(), text.size())));
    return text;
}

// Tells the user that the assistant is already running (strings 211 and 212).
void SayAlreadyRunning()
{
    ShowExclamation(ResourceText(211, 127) + ResourceText(212, 255));
}

// A start that cannot go on: the reason on standard error and in the system log.
void SayStartFailed(const std::string& why, uint32_t code)
{
    const std::string text = "Start-up failed: " + why;
    std::fprintf(stderr, "VDAssistant: %s\n", text.c_str());
    CVDSysLogger::Write(2, "VDAssistant", text.c_str(), code);
}

int RunRegistration(ServerSwitch which)
{
    const bool registering = which == ServerSwitch::RegServer;
    const std::string module = plat::ExecutablePath();
    com::HRESULT hr = RegisterAssistantServer(module, registering);
    if (!registering && com::SUCCEEDED(hr)) hr = com::HresultFromWin32(CVDSysLogger::UnregisterEventSource());
    if (com::FAILED(hr)) {
        std::fprintf(stderr, "VDAssistant: %s failed (0x%08X)\n", registering ? "RegServer" : "UnregServer",
                     static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}

}  // namespace

std::string CommandLineText(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    return line;
}

ServerSwitch ParseServerSwitch(std::string_view commandLine)
{
    for (size_t at = commandLine.find_first_of("-/"); at != std::string_view::npos;
         at = commandLine.find_first_of("-/", at + 1)) {
        const std::string_view rest = commandLine.substr(at + 1);
        if (EqualsIgnoringCase(rest, "UnregServer")) return ServerSwitch::UnregServer;
        if (EqualsIgnoringCase(rest, "RegServer")) return ServerSwitch::RegServer;
    }
    return ServerSwitch::None;
}

bool AsksForHelp(int argc, char** argv)
{
    return argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
}

bool KnownCommandLine(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return false;
        argument.remove_prefix(1);
        if (!EqualsIgnoringCase(argument, "RegServer") && !EqualsIgnoringCase(argument, "UnregServer") &&
            !EqualsIgnoringCase(argument, "Embedding") && !EqualsIgnoringCase(argument, "Automation"))
            return false;
    }
    return true;
}

SingleInstance CheckSingleInstance(std::unique_ptr<plat::NamedMutex>& mutex)
{
    bool existed = false;
    mutex = plat::NamedMutex::Create(kSingleInstanceMutex, true, &existed);
    if (!mutex) {
        const uint32_t error = plat::GetLastError();
        SayStartFailed("the single-instance mutex " + std::string(kSingleInstanceMutex) + " cannot be made in " +
                           plat::RuntimeDir() + " (error " + std::to_string(error) + ")",
                       error);
        return SingleInstance::Failed;
    }
    if (!existed) return SingleInstance::First;
    SayAlreadyRunning();
    return SingleInstance::Second;
}

int AssistantWinMain(int argc, char** argv, const MainWindowFactory& makeMainWindow)
{
    if (AsksForHelp(argc, argv)) {
        std::fputs(kAssistantHelp, stdout);
        return 0;
    }
    if (!KnownCommandLine(argc, argv)) {
        std::fprintf(stderr, "%s\n", kAssistantUsage);
        return 2;
    }
    // Quit requests reach the main window through its loop; no thread may
    // take them by default.
    (void)plat::BlockQuitSignals();

    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) return 1;
    RegisterAssistantInterfaces();
    VDAssistantModule& module = gVDAssistantModule();
    std::shared_ptr<plat::MessageLoop> loop = plat::MessageLoop::ForCurrentThread();
    module.Init(loop);

    int exitCode = 0;
    const ServerSwitch which = ParseServerSwitch(CommandLineText(argc, argv));
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.size() > 1 && (EqualsIgnoringCase(argument.substr(1), "Embedding") ||
                                    EqualsIgnoringCase(argument.substr(1), "Automation")))
            module.SetStartedForClients(true);
    }
    if (which != ServerSwitch::None) {
        exitCode = RunRegistration(which);
    } else {
        if (!InitAppRegistryKeys(kAppRegistryRootPath))
            CVDSysLogger::Write(2, "WinMain", "Failed to open the program's registry keys", 0);
        (void)module.StartIdleWatch();
        com::ComPtr<com::IClassFactory> factory = CComVDAssistant::NewClassFactory(module);
        uint32_t registration = 0;
        // A second instance fails here (another process serves the class)
        // and ends at once, before the single-instance check: the first one
        // may not have reached that check yet, and an instance that took the
        // mutex without serving the class would run where no page reaches it.
        // Any other failure to serve the class ends the start: an assistant
        // that no page can reach would only hold the single-instance mutex.
        const com::HRESULT registered = com::CoRegisterClassObject(
            CLSID_ComVDAssistant, factory.Get(), com::CLSCTX_LOCAL_SERVER, com::REGCLS_MULTIPLEUSE, &registration);
        module.Lock();  // for the main window's life

        std::unique_ptr<plat::NamedMutex> instance;
        SingleInstance state = SingleInstance::Second;
        if (registered == com::CO_E_OBJISREG) {
            SayAlreadyRunning();
        } else if (com::FAILED(registered)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(registered));
            const std::string& why = com::ClassRegistrationProblem();
            SayStartFailed("cannot serve the class ComVDAssistant (" + std::string(code) + "): " +
                               (why.empty() ? std::string("no reason given") : why),
                           static_cast<uint32_t>(registered));
            state = SingleInstance::Failed;
        } else {
            state = CheckSingleInstance(instance);
        }
        if (state == SingleInstance::Failed) exitCode = 1;
        if (state == SingleInstance::First) {
            std::unique_ptr<AssistantMainWindow> window = makeMainWindow();
            module.SetMainWindow(window.get());
            exitCode = window->RunModal(*loop);
            module.SetMainWindow(nullptr);
        }

        instance.reset();
        module.Unlock();
        if (registration != 0) (void)com::CoRevokeClassObject(registration);
        // The last second still answers the clients connected (a proxy that
        // heard "AssistantQuitting" lets go); new ones cannot come.
        (void)loop->RunUntil([] { return false; }, kExitWaitMs);
    }

    module.Term();
    CComVDAssistant::Retire();
    com::CoUninitialize();
    return exitCode;
}
