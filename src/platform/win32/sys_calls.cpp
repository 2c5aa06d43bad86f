#include "platform/win32/sys_calls.h"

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

}  // namespace

SysCallTable& SysCalls()
{
    static SysCallTable table{Open,        ::close,  ::read,          ::write, CopyRange, ::fsync,
                              ::ftruncate, ::rename, RenameNoReplace, ::link,  ::unlink,  ::mkdir,
                              StartWriteBack};
    return table;
}

}  // namespace plat
