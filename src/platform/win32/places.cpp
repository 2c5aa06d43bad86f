#include "platform/win32/places.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string Home()
{
    std::string home = Env("HOME");
    return home.empty() ? std::string("/tmp") : home;
}

std::string XdgDir(const char* var, std::string_view fallbackBelowHome)
{
    std::string dir = Env(var);
    if (!dir.empty() && dir.front() == '/') return dir;
    return Home() + "/" + std::string(fallbackBelowHome);
}

[[nodiscard]] bool MakeOne(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

std::string DataDir()
{
    std::string over = Env("VONDREL_DATA_DIR");
    return over.empty() ? XdgDir("XDG_DATA_HOME", ".local/share") + "/VDAssistant" : over;
}

std::string ConfigDir()
{
    std::string over = Env("VONDREL_CONFIG_DIR");
    return over.empty() ? XdgDir("XDG_CONFIG_HOME", ".config") + "/Vondrel" : over;
}

std::string RuntimeDir()
{
    std::string over = Env("VONDREL_RUNTIME_DIR");
    if (!over.empty()) return over;
    std::string xdg = Env("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/vondrel";
    return "/tmp/vondrel-" + std::to_string(::getuid());
}

bool EnsurePrivateDir(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (!MakeOne(path.substr(0, pos))) return false;
    }
    if (!MakeOne(path)) return false;

    // The last level is ours alone: a real folder (not a link), owned by us, 0700.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        errno = EACCES;
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

bool IsPlainObjectName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain) return false;
    }
    return true;
}

std::string EnsuredConfigDir()
{
    std::string dir = ConfigDir();
    return EnsurePrivateDir(dir) ? dir : std::string();
}

std::string EnsuredRuntimeDir()
{
    std::string dir = RuntimeDir();
    return EnsurePrivateDir(dir) ? dir : std::string();
}

}  // namespace plat
