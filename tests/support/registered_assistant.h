// The system's proxy (libPassgate.so) and the real assistant, registered in
// the test's folders (a ScopedProgramDirs made before) for an in-process
// host that makes the proxy: the proxy starts the assistant with the first
// request, and this object ends whichever assistant serves the runtime folder
// when it goes. A test that uses it needs VD_ASSISTANT_PATH, VD_REGSVR_PATH
// and VD_PASSGATE_LIBRARY and build dependencies on the three programs.
//
//     ScopedProgramDirs dirs;
//     RegisteredAssistant assistant;
//     ASSERT_TRUE(assistant.Registered()) << assistant.Failure();
//     ... a host's request starts the assistant ...
//
// Also: the regular files below a folder, for comparing what went across.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/local_server_peer.h"
#include "support/shell_output.h"
#include "support/temp_folder.h"

class RegisteredAssistant {
public:
    RegisteredAssistant()
    {
        mFailure = testshell::Output(std::string(VD_ASSISTANT_PATH) + " -RegServer 2>&1") +
                   testshell::Output(std::string(VD_REGSVR_PATH) + " " + VD_PASSGATE_LIBRARY + " 2>&1");
    }
    ~RegisteredAssistant() { End(); }
    RegisteredAssistant(const RegisteredAssistant&) = delete;
    RegisteredAssistant& operator=(const RegisteredAssistant&) = delete;

    bool Registered() const { return mFailure.empty(); }
    // What the registration tools said when they failed.
    const std::string& Failure() const { return mFailure; }

    // The assistant serving the runtime folder (VONDREL_RUNTIME_DIR): the
    // program at VD_ASSISTANT_PATH behind one of the object server's sockets
    // there; -1 when none.
    static pid_t Pid()
    {
        namespace fs = std::filesystem;
        const char* folder = std::getenv("VONDREL_RUNTIME_DIR");
        std::error_code ec;
        const fs::path program = fs::canonical(VD_ASSISTANT_PATH, ec);
        for (auto it = fs::directory_iterator(folder ? folder : "", ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("com-", 0) != 0 || !it->is_socket()) continue;
            const pid_t pid = testref::LocalServerPid(it->path().string());
            std::error_code none;
            if (pid > 0 && fs::canonical("/proc/" + std::to_string(pid) + "/exe", none) == program) return pid;
        }
        return -1;
    }

    // Ends it (SIGTERM; SIGKILL when it is still there after a minute). The
    // proxy that started it collects it.
    static void End()
    {
        const pid_t pid = Pid();
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::kill(pid, 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                (void)::kill(pid, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::string mFailure;
};

namespace testref {

// {path below `root`: contents} of every regular file below it; the file
// layer's stream store (".vdstreams" folders, a file's named streams such
// as its creation time) is left out.
inline std::map<std::string, std::string> FilesBelow(const std::string& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && it->path().filename() == ".vdstreams") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            files[fs::relative(it->path(), root).string()] = fscore_test::Read(it->path().string());
        }
    }
    return files;
}

}  // namespace testref
