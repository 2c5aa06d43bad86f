// Where a way of names below a folder held leads, judged from descriptors
// alone: for a look that must reach nothing through the folder's own path,
// which may lead elsewhere by now (a receive judging its file list beneath
// the folder it holds since the call began).
//
//     plat::HeldFolder reached;
//     plat::WayBelow way = plat::WayBelow::Missing;
//     const std::string names[] = {"shelf", "sub"};
//     if (plat::LookBelow(held, names, way, reached) == 0 && way == plat::WayBelow::Folder)
//         ... plat::LookAtEntry(reached.Within("a.txt"), info) ...
//
// Nothing is made, and nothing is opened but O_PATH descriptors of what
// stands on the way (no data is read, no pipe or device is opened); a link is
// read with readlinkat on the link itself, never followed by the system.
// Threads: any; the folder held is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/win32/win32_files.h"

namespace plat {

// Where the names lead below the folder held.
enum class WayBelow {
    Folder,          // each name is a real folder, none a link: `reached` holds the last
    Missing,         // a name on the way is not there, or is no folder: nothing stands beneath it
    LinkStaysBelow,  // a link stands on the way, and the way leads to the folder held or below it
    LinkToHidden,    // a link stands on the way, and the way leads below the folder held under a
                     // hidden name (one beginning with '.') on its real way there
    LinkLeaves,      // a link stands on the way, and the way leads out of the folder held, or
                     // nowhere: a link to nothing, a loop, more than 40 links, a name that cannot
                     // be looked at
};

// Walks `names` (plain names: no "/", ".", ".." or empty name, else
// ERROR_INVALID_NAME) below `from`, one name at a time relative to the
// folder reached before it, never following a link (HeldFolder::OpenBelow):
// Folder, with the folder held in `reached`, or Missing. Where a link stands
// on the way, the way is resolved from descriptors to tell where it leads
// (links followed one at a time from the very link read, ".." from the
// folder reached, an absolute link from the root), the folder held being
// known by what it is (its device and inode), never by its path; `reached`
// then holds nothing. What lies past a name that is not there is taken as
// new names (as a receive would make them), except where a link's own names
// lead to nothing. Another error of the system's (a folder that may not be
// searched on the plain way): that error, `way` Missing.
[[nodiscard]] WinError LookBelow(const HeldFolder& from, std::span<const std::string> names, WayBelow& way,
                                 HeldFolder& reached);

// The first of `names` below `from` that is neither a folder, a link nor
// missing, taken as HeldFolder::OpenBelow takes them (no link followed,
// nothing made): true with its place among `names` in `at` and what it is
// (its st_mode) in `mode`; false when the way holds none (each name a
// folder, or a link or a missing name first, or a name not plain).
[[nodiscard]] bool FirstNotAFolder(const HeldFolder& from, std::span<const std::string> names, std::size_t& at,
                                   std::uint32_t& mode);

}  // namespace plat
