// Why a local server cannot be reached, or an in-process server is not
// loaded: looked at from outside, for the texts a page hears when its
// request fails (com_runtime.h).
#include "platform/com/com_runtime.h"

#include "platform/com/com_registrar.h"
#include "platform/win32/places.h"
#include "platform/win32/sys_calls.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace com {

namespace {

// The state letter of a process (proc(5): R, S, D, T, t, Z, ...); 0 when it
// cannot be read.
char ProcessState(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The name in parentheses may hold anything: the state follows its last ')'.
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// "refused to load <path>: <why>" (an in-process server) or "refused to
// start <path>: <why>" (a local server) when the server registered for the
// class is one another user could change; empty when none is registered, it
// is not there, or it may be used.
std::string RefusedServer(REFCLSID clsid, bool inproc)
{
    std::string path;
    if (FAILED(FindServerPath(clsid, inproc, path))) return {};
    std::string why;
    if (plat::IsTrustedPath(path, &why)) return {};
    // A server that is not there is not used either, but nothing refused it.
    if (const int error = errno; error == ENOENT || error == ENOTDIR) return {};
    return std::string(inproc ? "refused to load " : "refused to start ") + path + ": " + why;
}

}  // namespace

bool ProcessIsEnding(int pid)
{
    const char state = pid > 0 ? ProcessState(pid) : 0;
    return state == 0 || state == 'Z' || state == 'X';
}

int LocalServerProcess(const std::string& socketPath)
{
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return -1;
    const int fd = plat::OrdinaryDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int pid = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

std::string LocalServerTrouble(REFCLSID clsid)
{
    const std::string path = LocalServerSocketPath(clsid);
    if (path.empty()) {
        std::string why;
        (void)plat::EnsurePrivateDir(plat::RuntimeDir(), &why);
        return why.empty() ? plat::RuntimeDir() + " cannot be used" : why;
    }
    // Nothing serves the socket: the server could not be started.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return RefusedServer(clsid, false);
    if (!S_ISSOCK(info.st_mode)) return path + " is not its socket: remove it";
    const int pid = LocalServerProcess(path);
    if (pid < 0) return RefusedServer(clsid, false);
    const char state = pid > 0 ? ProcessState(pid) : 0;
    if (state == 'T' || state == 't') return "its process " + std::to_string(pid) + " is stopped";
    return {};
}

std::string InprocServerTrouble(REFCLSID clsid)
{
    return RefusedServer(clsid, true);
}

}  // namespace com
