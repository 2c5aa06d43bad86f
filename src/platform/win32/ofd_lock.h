// Locks on single bytes of a file that belong to the open file (F_OFD_SETLK):
// each open of the file holds its own, two opens in one process exclude each
// other, and the system drops them when the file is closed or its process
// dies. The named kernel objects keep their cross-process state with them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

namespace plat {

// type: F_RDLCK (shared), F_WRLCK (exclusive) or F_UNLCK. With wait the call
// blocks until the lock is granted. False (errno set) when it is not.
[[nodiscard]] inline bool LockFileByte(int fd, uint32_t offset, short type, bool wait = false)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace plat
