#include "platform/win32/places.h"

#include "platform/win32/plat_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {
namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

// The home of the user's entry in the password database, or empty.
std::string PasswordHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    for (;;) {
        passwd entry {};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return {};
        return found->pw_dir;
    }
}

// $XDG_...: an absolute path; else below the home; empty without a home.
std::string XdgDir(const char* var, std::string_view fallbackBelowHome)
{
    std::string dir = Env(var);
    if (!dir.empty() && dir.front() == '/') return dir;
    const std::string home = HomeDir();
    return home.empty() ? std::string() : home + "/" + std::string(fallbackBelowHome);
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

bool Refuse(std::string* why, const std::string& text, int error)
{
    if (why) *why = text;
    errno = error;
    return false;
}

}  // namespace

std::string HomeDir()
{
    std::string home = Env("HOME");
    if (!home.empty() && home.front() == '/') return home;
    return PasswordHome();
}

std::string DataDir()
{
    std::string over = Env("VONDREL_DATA_DIR");
    if (!over.empty()) return over;
    std::string base = XdgDir("XDG_DATA_HOME", ".local/share");
    return base.empty() ? base : base + "/VDAssistant";
}

std::string ConfigDir()
{
    std::string over = Env("VONDREL_CONFIG_DIR");
    if (!over.empty()) return over;
    std::string base = XdgDir("XDG_CONFIG_HOME", ".config");
    return base.empty() ? base : base + "/Vondrel";
}

std::string RuntimeDir()
{
    std::string over = Env("VONDREL_RUNTIME_DIR");
    if (!over.empty()) return over;
    std::string xdg = Env("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/vondrel";
    return "/tmp/vondrel-" + std::to_string(::getuid());
}

bool EnsurePrivateDir(const std::string& path, std::string* why)
{
    if (path.empty()) return Refuse(why, "no folder (no home for the user)", ENOENT);
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (!MakeOne(path.substr(0, pos))) {
            const int error = errno;
            return Refuse(why, path.substr(0, pos) + ": " + std::strerror(error), error);
        }
    }
    if (!MakeOne(path)) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }

    // The last level is ours alone: a real folder (not a link), owned by us,
    // that nobody else could have written into; closed to 0700.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }
    if (S_ISLNK(st.st_mode)) return Refuse(why, path + " is a link", EACCES);
    if (!S_ISDIR(st.st_mode)) return Refuse(why, path + " is not a folder", EACCES);
    if (st.st_uid != ::getuid())
        return Refuse(why, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")", EACCES);
    if ((st.st_mode & 022) != 0) return Refuse(why, path + " can be written by other users", EACCES);
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }
    return true;
}

bool IsPrivateFile(int fd, const std::string& path, std::string* why)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        return Refuse(why, path + ": " + std::strerror(error), error);
    }
    if (!S_ISREG(st.st_mode)) return Refuse(why, path + " is not a plain file", EACCES);
    if (st.st_uid != ::getuid())
        return Refuse(why, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")", EACCES);
    if ((st.st_mode & 022) != 0) return Refuse(why, path + " can be written by other users", EACCES);
    return true;
}

void ReportRefusedPlace(const std::string& what, const std::string& why)
{
    static std::mutex mutex;
    static auto* said = new std::set<std::string>;
    const std::string text = "Vondrel: refused " + what + ": " + why + "\n";
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!said->insert(text).second) return;
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    DebugOutput(text);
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
    std::string why;
    if (EnsurePrivateDir(dir, &why)) return dir;
    ReportRefusedPlace("the configuration folder", why);
    return {};
}

std::string EnsuredRuntimeDir()
{
    std::string dir = RuntimeDir();
    std::string why;
    if (EnsurePrivateDir(dir, &why)) return dir;
    ReportRefusedPlace("the runtime folder", why);
    return {};
}

}  // namespace plat
