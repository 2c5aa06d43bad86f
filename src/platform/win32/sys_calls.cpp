#include "platform/win32/sys_calls.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {
namespace {

int Open(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

ssize_t CopyRange(int in, int out, std::size_t count)
{
    return ::copy_file_range(in, nullptr, out, nullptr, count, 0);
}

int RenameNoReplace(const char* from, const char* to)
{
#ifdef SYS_renameat2
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */));
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

int StartWriteBack(int fd, off_t offset, off_t count)
{
    return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

// The lowest descriptor number kept for UDT's sockets; 0: none is.
std::atomic<int> gKeptFloor{0};

}  // namespace

void KeepDescriptorsFrom(int floor)
{
    gKeptFloor.store(floor > 0 ? floor : 0, std::memory_order_relaxed);
}

int KeptDescriptorFloor()
{
    return gKeptFloor.load(std::memory_order_relaxed);
}

int OrdinaryDescriptor(int fd)
{
    const int floor = gKeptFloor.load(std::memory_order_relaxed);
    if (fd < 0 || floor == 0 || fd < floor) return fd;
    // Nobody has used it yet: closing it takes nothing from anyone.
    (void)::close(fd);
    errno = EMFILE;
    return -1;
}

int OpenOrdinary(const char* path, int flags, mode_t mode)
{
    const SysCallTable& calls = SysCalls();
    const auto open = calls.open.load(std::memory_order_relaxed);
    if (KeptDescriptorFloor() == 0) return open(path, flags, mode);
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    // A file the open makes is told from one that was there (made new, else
    // opened as it is), so that a refused descriptor can take it away again.
    bool made = false;
    int fd = -1;
    if ((flags & O_CREAT) == 0) {
        fd = open(path, flags, mode);
    } else if ((flags & O_EXCL) != 0) {
        fd = open(path, flags, mode);
        made = fd >= 0;
    } else {
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = open(path, flags | O_EXCL, mode);
            made = fd >= 0;
            if (fd >= 0 || errno != EEXIST) break;
            fd = open(path, flags & ~O_CREAT, mode);
            if (fd >= 0 || errno != ENOENT) break;
        }
        // Still neither (a link that leads nowhere): the plain open.
        if (fd < 0 && errno == ENOENT) fd = open(path, flags, mode);
    }
    if (fd < 0) return -1;
    if (OrdinaryDescriptor(fd) < 0) {
        if (made) (void)calls.unlink.load(std::memory_order_relaxed)(path);
        errno = EMFILE;
        return -1;
    }
    if (!truncate) return fd;
    // As O_TRUNC does: only a plain file is emptied.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && calls.ftruncate.load(std::memory_order_relaxed)(fd, 0) != 0)) {
        const int error = errno;
        (void)calls.close.load(std::memory_order_relaxed)(fd);
        errno = error;
        return -1;
    }
    return fd;
}

DIR* OpenDirectory(const char* path)
{
    const int fd = OrdinaryDescriptor(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        (void)::close(fd);
        errno = error;
    }
    return dir;
}

SysCallTable& SysCalls()
{
    static SysCallTable table{Open,        ::close,  ::read,          ::write, CopyRange, ::fsync,
                              ::ftruncate, ::rename, RenameNoReplace, ::link,  ::unlink,  ::mkdir,
                              StartWriteBack};
    return table;
}

}  // namespace plat
