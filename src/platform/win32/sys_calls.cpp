#include "platform/win32/sys_calls.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/eventfd.h>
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

namespace {

// Opens with `open` (its descriptor, or -1 and errno) while a number below
// the kept range is held, and moves a descriptor that lands in the range onto
// that number: an open that makes a file it cannot tell it made (the target
// of a link that leads nowhere) is never refused once the file is there. -1
// and errno EMFILE, nothing opened, when no such number is free.
template <class OpenFn>
int OpenOnHeldNumber(const OpenFn& open, int flags)
{
    const int held = OrdinaryDescriptor(::eventfd(0, EFD_CLOEXEC));
    if (held < 0) return -1;
    const int fd = open();
    const int floor = KeptDescriptorFloor();
    if (fd < 0 || floor == 0 || fd < floor) {
        const int error = errno;
        (void)::close(held);
        errno = error;
        return fd;
    }
    // Nobody has used the number in the range yet: closing it takes nothing
    // from anyone.
    const int moved = ::dup3(fd, held, (flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0);
    const int error = errno;
    (void)::close(fd);
    if (moved < 0) {
        (void)::close(held);
        errno = error;
        return -1;
    }
    return held;
}

// OpenOrdinary's work with `open(flags, mode)` and `unlink()` of the name.
template <class OpenFn, class UnlinkFn>
int OpenOrdinaryWith(const OpenFn& open, const UnlinkFn& unlink, int flags, mode_t mode)
{
    const SysCallTable& calls = SysCalls();
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    // A file the open makes is told from one that was there (made new, else
    // opened as it is), so that a refused descriptor can take it away again.
    bool made = false;
    int fd = -1;
    if ((flags & O_CREAT) == 0) {
        fd = open(flags, mode);
    } else if ((flags & O_EXCL) != 0) {
        fd = open(flags, mode);
        made = fd >= 0;
    } else {
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = open(flags | O_EXCL, mode);
            made = fd >= 0;
            if (fd >= 0 || errno != EEXIST) break;
            fd = open(flags & ~O_CREAT, mode);
            if (fd >= 0 || errno != ENOENT) break;
        }
        // Still neither (a link that leads nowhere): the open makes the
        // link's target, which the name does not take away again (it would
        // remove the link): its descriptor is never refused.
        if (fd < 0 && errno == ENOENT) {
            fd = OpenOnHeldNumber([&] { return open(flags, mode); }, flags);
            if (fd < 0) return -1;
        }
    }
    if (fd < 0) return -1;
    if (OrdinaryDescriptor(fd) < 0) {
        if (made) (void)unlink();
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

}  // namespace

int OpenOrdinary(const char* path, int flags, mode_t mode)
{
    const SysCallTable& calls = SysCalls();
    const auto open = calls.open.load(std::memory_order_relaxed);
    if (KeptDescriptorFloor() == 0) return open(path, flags, mode);
    return OpenOrdinaryWith([&](int how, mode_t as) { return open(path, how, as); },
                            [&] { return calls.unlink.load(std::memory_order_relaxed)(path); }, flags, mode);
}

int OpenOrdinaryAt(int folder, const char* name, int flags, mode_t mode)
{
    if (KeptDescriptorFloor() == 0) return ::openat(folder, name, flags, mode);
    return OpenOrdinaryWith([&](int how, mode_t as) { return ::openat(folder, name, how, as); },
                            [&] { return ::unlinkat(folder, name, 0); }, flags, mode);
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
                              StartWriteBack, ::renameat, ::unlinkat, ::mkdirat, ::statx};
    return table;
}

}  // namespace plat
