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

#include "platform/win32/unique_fd.h"
#include "platform/win32/win32_files.h"

namespace plat {

// The most links one walk follows, as the system follows at most.
inline constexpr unsigned kMostLinksOnAWay = 40;

// Appends the names of `path` ('/'-separated; empty names and "." left out)
// to `names`, in order. ".." stays a name.
void SplitNames(std::string_view path, std::vector<std::string>& names);

// True for a name that names an entry of a folder: not empty, ".", ".." and
// without "/".
bool IsPlainName(std::string_view name);

// The target of the link `link` (a descriptor of the link itself, opened
// with O_PATH | O_NOFOLLOW), read from it (readlinkat with an empty name),
// so that it is the target of the link that was opened, whatever stands at
// its name by then: 0 with the target, never empty. The system's error when
// it cannot be read; ERROR_CANT_RESOLVE_FILENAME for an empty target or one
// of PATH_MAX bytes or more. `target` is unspecified on failure.
[[nodiscard]] WinError ReadLinkTarget(int link, std::string& target);

// Walks `path` one name at a time from the root through descriptors (a
// relative path from the working folder's own path, judged from the root
// like any other), and follows a link on the way only where no one but this
// process's user (its effective user id) or root could have put it there:
// the link belongs to that user or root, and every folder from the root down
// to the one it stands in, judged on the descriptor held for it, may be
// changed by no one else (OthersCanChangeFolder). Once the walk has entered
// a folder that others may change, no link at or below it is followed,
// whoever owns it: a link's owner says who made it, not who put it there,
// and someone else could have put the folder itself where it stands. After a
// link that is followed, the walk goes on where it leads: an absolute target
// from the root, judged afresh; a relative one from the link's folder,
// keeping the judgement of the way before it. ".." keeps it too (the folder
// above a folder no one else may change is one of those on the way).
//
// `reached` then holds (O_PATH) what the last name leads to: a folder, a
// file, anything but a link. With `missing` given, a name that is not there
// ends the walk instead: the names from it on go to `*missing` (each a plain
// name, else ERROR_PATH_NOT_FOUND) and `reached` holds the deepest folder
// there; without it, a missing name answers the system's error.
// A link not followed: ERROR_ACCESS_DENIED, described in `refused` (whose
// `path` is empty otherwise). Anything but a folder before the last name:
// ERROR_DIRECTORY; over 40 links: ERROR_CANT_RESOLVE_FILENAME.
[[nodiscard]] WinError WalkByLinkRule(const std::string& path, UniqueFd& reached, std::vector<std::string>* missing,
                                      UntrustedLink& refused);

}  // namespace plat
