// Plays a file system that keeps less of a file's identity (no birth times,
// or no generation numbers either) for the life of the object, wherever the
// test's files are: plat::SetIdentityPartsForTesting, put back to both parts
// kept at the end; or one whose inode numbers do not last (LastingInodes).
//
//     const IdentityParts noBirthTimes(false, true);  // as ext4 made with 128-byte inodes
//     const LastingInodes asOnFat(false);
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/win32/win32_files.h"

namespace testid {

class IdentityParts {
public:
    IdentityParts(bool birthTimes, bool generations) { plat::SetIdentityPartsForTesting(birthTimes, generations); }
    ~IdentityParts() { plat::SetIdentityPartsForTesting(true, true); }
    IdentityParts(const IdentityParts&) = delete;
    IdentityParts& operator=(const IdentityParts&) = delete;
};

// Plays file systems that keep lasting inode numbers (`kept`), or none that
// do (as FAT, exFAT and FUSE file systems), for the life of the object:
// plat::SetLastingInodesForTesting, put back to the kinds as they are at the
// end.
class LastingInodes {
public:
    explicit LastingInodes(bool kept) { plat::SetLastingInodesForTesting(kept); }
    ~LastingInodes() { plat::SetLastingInodesForTesting(std::nullopt); }
    LastingInodes(const LastingInodes&) = delete;
    LastingInodes& operator=(const LastingInodes&) = delete;
};

// Whether the file system of `folder` keeps the generation number of a
// file's inode, asked of the system itself (FS_IOC_GETVERSION, not through
// the platform layer): a file is made there to see, and removed.
inline bool KeepsGenerations(const std::string& folder)
{
    const std::string probe = folder + "/generation-probe";
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::uint64_t generation = 0;
    const bool kept = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0 && static_cast<std::uint32_t>(generation) != 0;
    ::close(fd);
    (void)::unlink(probe.c_str());
    return kept;
}

}  // namespace testid
