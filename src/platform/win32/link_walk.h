// The pieces of a walk that takes a path one name at a time from folder
// descriptors and follows a link by reading it, never letting the system
// follow it (HoldFolderStart in win32_files.cpp, LookBelow in held_way.cpp):
// the names of a path, and the target read from the very link a walk opened
// and judged.
//
//     std::vector<std::string> names;
//     plat::SplitNames("a//b/./c", names);  // "a", "b", "c"
//     UniqueFd link(OpenOrdinaryAt(folder, "lnk", O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
//     std::string target;
//     if (plat::ReadLinkTarget(link.Get(), target) == 0) ... SplitNames(target, names) ...
//
// Internal to the platform layer. Threads: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32_files.h"

namespace plat {

// The most links one walk follows, as the system follows at most.
inline constexpr unsigned kMostLinksOnAWay = 40;

// Appends the names of `path` ('/'-separated; empty names and "." left out)
// to `names`, in order. ".." stays a name.
void SplitNames(std::string_view path, std::vector<std::string>& names);

// The target of the link `link` (a descriptor of the link itself, opened
// with O_PATH | O_NOFOLLOW), read from it (readlinkat with an empty name),
// so that it is the target of the link that was opened, whatever stands at
// its name by then: 0 with the target, never empty. The system's error when
// it cannot be read; ERROR_CANT_RESOLVE_FILENAME for an empty target or one
// of PATH_MAX bytes or more. `target` is unspecified on failure.
[[nodiscard]] WinError ReadLinkTarget(int link, std::string& target);

}  // namespace plat
