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
    // A process that ends while it is listed fails the listing's next step
    // (ENOENT): what was read so far is what it held.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code gone;
        const std::filesystem::path link = std::filesystem::read_symlink(it->path(), gone);
        if (!gone) open[std::stoi(it->path().filename().string())] = link.string();
    }
    return open;
}

}  // namespace testref
