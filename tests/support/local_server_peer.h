// Looking at a local server from outside: which process serves a socket
// (its peer credentials) and which files a process holds open.
#pragma once

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/com/com_runtime.h"

namespace testref {

// The process that accepts connections on the socket; -1 when none does.
inline pid_t LocalServerPid(const std::string& socketPath)
{
    return static_cast<pid_t>(com::LocalServerProcess(socketPath));
}

// The open descriptors of a process and what each names ("/dev/null",
// "pipe:[1234]", a path).
inline std::map<int, std::string> OpenDescriptors(pid_t pid)
{
    std::map<int, std::string> open;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        open[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), ec).string();
    return open;
}

}  // namespace testref
