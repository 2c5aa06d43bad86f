#include "platform/win32/held_way.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/link_walk.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/unique_fd.h"

namespace plat {
namespace {

// A name still to take, and whether a link's target named it.
struct Step {
    std::string name;
    bool fromLink = false;
};

// Puts the names of `path` ('/'-separated; empty names and "." left out) in
// front of `steps`, whose next name is at the back.
void PutInFront(std::string_view path, bool fromLink, std::vector<Step>& steps)
{
    std::vector<std::string> names;
    SplitNames(path, names);
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        steps.push_back({std::move(*name), fromLink});
}

bool SameObject(int fd, const struct stat& other)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// A descriptor of the folder held of one's own (O_PATH), reached through
// the system's record of the open folder; -1 when there is none.
int OpenHeld(const HeldFolder& from)
{
    if (!from.IsOpen()) return -1;
    return OpenOrdinaryAt(AT_FDCWD, from.Within("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

// Where the way of `names` below `from` leads, a link standing on it: the
// names are taken one at a time from descriptors, each link read from the
// link itself, and the way is inside while it runs at or below the folder
// held (known by its device and inode). `below` keeps the real names from
// the folder held to the folder reached while inside.
WayBelow WhereTheLinkLeads(const HeldFolder& from, std::span<const std::string> names)
{
    UniqueFd current(OpenHeld(from));
    if (!current.Ok()) return WayBelow::LinkLeaves;
    struct stat root {};
    if (::fstat(current.Get(), &root) != 0) return WayBelow::LinkLeaves;
    std::vector<Step> steps;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        steps.push_back({*name, false});
    std::vector<std::string> below;
    bool inside = true;
    unsigned links = 0;
    // The rest of the way after a name that is not there, or no folder: new
    // names below the place reached, unless a link's own names go on there.
    auto endsHere = [&](std::string name) {
        if (std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.fromLink; })) return false;
        below.push_back(std::move(name));
        for (auto rest = steps.rbegin(); rest != steps.rend(); ++rest)
            below.push_back(std::move(rest->name));
        steps.clear();
        return true;
    };
    while (!steps.empty()) {
        Step step = std::move(steps.back());
        steps.pop_back();
        if (step.name == "..") {
            if (inside && below.empty())
                inside = false;
            else if (inside)
                below.pop_back();
            const int up = OpenOrdinaryAt(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            if (up < 0) return WayBelow::LinkLeaves;
            current.Reset(up);
            if (!inside && SameObject(current.Get(), root)) inside = true;
            continue;
        }
        const int fd = OpenOrdinaryAt(current.Get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno != ENOENT || step.fromLink || !endsHere(std::move(step.name))) return WayBelow::LinkLeaves;
            break;
        }
        UniqueFd opened(fd);
        struct stat st {};
        if (::fstat(opened.Get(), &st) != 0) return WayBelow::LinkLeaves;
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMostLinksOnAWay) return WayBelow::LinkLeaves;
            std::string target;
            if (ReadLinkTarget(opened.Get(), target) != 0) return WayBelow::LinkLeaves;
            PutInFront(target, true, steps);
            if (target.front() == '/') {
                const int top = OpenOrdinaryAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
                if (top < 0) return WayBelow::LinkLeaves;
                current.Reset(top);
                inside = SameObject(current.Get(), root);
                below.clear();
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!endsHere(std::move(step.name))) return WayBelow::LinkLeaves;
            break;
        }
        current = std::move(opened);
        if (inside) {
            below.push_back(std::move(step.name));
        } else if (SameObject(current.Get(), root)) {
            inside = true;
            below.clear();
        }
    }
    if (!inside) return WayBelow::LinkLeaves;
    const bool hidden =
        std::any_of(below.begin(), below.end(), [](const std::string& name) { return name.front() == '.'; });
    return hidden ? WayBelow::LinkToHidden : WayBelow::LinkStaysBelow;
}

}  // namespace

WinError LookBelow(const HeldFolder& from, std::span<const std::string> names, WayBelow& way, HeldFolder& reached)
{
    way = WayBelow::Missing;
    reached = HeldFolder();
    switch (const WinError e = reached.OpenBelow(from, names, false)) {
        case ERROR_SUCCESS:
            way = WayBelow::Folder;
            return ERROR_SUCCESS;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
            return ERROR_SUCCESS;
        case ERROR_CANT_RESOLVE_FILENAME:
            way = WhereTheLinkLeads(from, names);
            return ERROR_SUCCESS;
        default:
            return e;
    }
}

bool FirstNotAFolder(const HeldFolder& from, std::span<const std::string> names, std::size_t& at, std::uint32_t& mode)
{
    UniqueFd current(OpenHeld(from));
    for (std::size_t i = 0; current.Ok() && i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
        UniqueFd opened(OpenOrdinaryAt(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        struct stat st {};
        if (!opened.Ok() || ::fstat(opened.Get(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        if (!S_ISDIR(st.st_mode)) {
            at = i;
            mode = st.st_mode;
            return true;
        }
        current = std::move(opened);
    }
    return false;
}

}  // namespace plat
