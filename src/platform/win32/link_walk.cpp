#include "platform/win32/link_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/win32/plat_error.h"
#include "platform/win32/places.h"
#include "platform/win32/sys_calls.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

void SplitNames(std::string_view path, std::vector<std::string>& names)
{
    for (std::size_t pos = 0; pos <= path.size();) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view name = path.substr(pos, slash - pos);
        if (!name.empty() && name != ".") names.emplace_back(name);
        pos = slash + 1;
    }
}

WinError ReadLinkTarget(int link, std::string& target)
{
    target.assign(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) return ErrnoToWin32(errno);
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return ERROR_CANT_RESOLVE_FILENAME;
    target.resize(static_cast<std::size_t>(n));
    return ERROR_SUCCESS;
}

bool IsPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

WinError WalkByLinkRule(const std::string& path, UniqueFd& reached, std::vector<std::string>* missing,
                        UntrustedLink& refused)
{
    reached.Reset();
    refused = UntrustedLink{};
    if (missing) missing->clear();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    std::string full = path;
    if (full.front() != '/') {
        // A relative path is judged from the root like any other.
        std::string here(PATH_MAX, '\0');
        if (::getcwd(here.data(), here.size()) == nullptr) return ErrnoToWin32(errno);
        here.resize(here.find('\0'));
        full = here + "/" + full;
    }
    const uid_t user = ::geteuid();
    UniqueFd current;
    // The folder reached so far, as the walk shows it ("" for the root), and
    // why someone else could change it or a folder on the way to it (empty
    // while no one else could).
    std::string at;
    std::string others;
    auto startAtRoot = [&]() -> WinError {
        const int fd = OpenOrdinary("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) return ErrnoToWin32(errno);
        current.Reset(fd);
        at.clear();
        others = OthersCanChangeFolder(current.Get(), "/", user);
        return ERROR_SUCCESS;
    };
    if (const WinError e = startAtRoot(); e != 0) return e;
    // The names still to take, the next at the back; a link's own names
    // take its place.
    std::vector<std::string> names;
    SplitNames(full, names);
    std::reverse(names.begin(), names.end());
    unsigned links = 0;
    while (!names.empty()) {
        std::string name = std::move(names.back());
        names.pop_back();
        if (name == "..") {
            const int up = OpenOrdinaryAt(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            if (up < 0) return ErrnoToWin32(errno);
            current.Reset(up);
            at = at.substr(0, at.empty() ? 0 : at.rfind('/'));
            continue;
        }
        const int fd = OpenOrdinaryAt(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT && missing) {
            // The rest is made later, below the deepest folder there.
            missing->push_back(std::move(name));
            while (!names.empty()) {
                if (!IsPlainName(names.back())) return ERROR_PATH_NOT_FOUND;
                missing->push_back(std::move(names.back()));
                names.pop_back();
            }
            break;
        }
        if (fd < 0) return ErrnoToWin32(errno);
        UniqueFd opened(fd);
        struct stat st {};
        if (::fstat(opened.Get(), &st) != 0) return ErrnoToWin32(errno);
        const std::string here = at + "/" + name;
        if (S_ISLNK(st.st_mode)) {
            // Only its user or root may have made it, and only they may have
            // put it, or any folder on the way to it, where it stands.
            const bool ownersOwn = st.st_uid == user || st.st_uid == 0;
            if (!ownersOwn || !others.empty()) {
                refused.path = here;
                refused.owner = st.st_uid;
                refused.folder = at.empty() ? "/" : at;
                if (ownersOwn) refused.othersMayChange = others;
                return ERROR_ACCESS_DENIED;
            }
            if (++links > kMostLinksOnAWay) return ERROR_CANT_RESOLVE_FILENAME;
            // The target read from the very link whose owner was judged.
            std::string target;
            if (const WinError e = ReadLinkTarget(opened.Get(), target); e != 0) return e;
            std::vector<std::string> leads;
            SplitNames(target, leads);
            names.insert(names.end(), leads.rbegin(), leads.rend());
            if (target.front() == '/') {
                if (const WinError e = startAtRoot(); e != 0) return e;
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!names.empty()) return ERROR_DIRECTORY;
            reached = std::move(opened);
            return ERROR_SUCCESS;
        }
        current = std::move(opened);
        at = here;
        if (others.empty()) others = OthersCanChangeFolder(current.Get(), at, user);
    }
    reached = std::move(current);
    return ERROR_SUCCESS;
}

}  // namespace plat
