// The one seam between the platform's file and registry code and the system:
// every open, read, write, flush, close, rename and unlink of those layers goes
// through the table below, so that a test can make any single call fail (a
// full disk in the middle of a copy, an error on close or fsync, a failed
// rename) and check that nothing is left half-written. So do the looks at
// what a path names of the file layer's information calls (GetFileInfo,
// GetFileIdentity, GetFileWithStreams), so that a test can change the name
// at the very moment one of them looks.
//
//     plat::ScopedSysCall noSpace(plat::SysCalls().write,
//         +[](int, const void*, std::size_t) -> ssize_t { errno = ENOSPC; return -1; });
//
// The entries default to the C library's calls. They are atomic, so a thread
// that reads one while a test replaces it sees either the old call or the new
// one; tests replace entries only while no other test runs in the program.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <sys/types.h>

namespace plat {

struct SysCallTable {
    std::atomic<int (*)(const char* path, int flags, mode_t mode)> open;
    std::atomic<int (*)(int fd)> close;
    std::atomic<ssize_t (*)(int fd, void* buffer, std::size_t count)> read;
    std::atomic<ssize_t (*)(int fd, const void* buffer, std::size_t count)> write;
    std::atomic<ssize_t (*)(int in, int out, std::size_t count)> copyRange;  // copy_file_range from the offsets
    std::atomic<int (*)(int fd)> fsync;
    std::atomic<int (*)(int fd, off_t size)> ftruncate;
    std::atomic<int (*)(const char* from, const char* to)> rename;
    std::atomic<int (*)(const char* from, const char* to)> renameNoReplace;  // renameat2(RENAME_NOREPLACE)
    std::atomic<int (*)(const char* from, const char* to)> link;
    std::atomic<int (*)(const char* path)> unlink;
    std::atomic<int (*)(const char* path, mode_t mode)> mkdir;
    // sync_file_range(SYNC_FILE_RANGE_WRITE): starts writing `count` bytes
    // from `offset` (0: to the end) without waiting for them.
    std::atomic<int (*)(int fd, off_t offset, off_t count)> startWriteBack;
    // The same calls relative to folders held open (renameat, unlinkat,
    // mkdirat): the stream store's work goes through these.
    std::atomic<int (*)(int fromFolder, const char* from, int toFolder, const char* to)> renameAt;
    std::atomic<int (*)(int folder, const char* name, int flags)> unlinkAt;
    std::atomic<int (*)(int folder, const char* name, mode_t mode)> mkdirAt;
    // statx(folder, path, flags, mask, out): the information calls' looks
    // at what a path names (AT_SYMLINK_NOFOLLOW in `flags`: a link itself).
    std::atomic<int (*)(int folder, const char* path, int flags, unsigned mask, struct statx* out)> statx;
};

// The live table of this process.
SysCallTable& SysCalls();

// Replaces one entry for the life of the object.
template <class Fn>
class ScopedSysCall {
public:
    ScopedSysCall(std::atomic<Fn>& slot, Fn replacement) : slot_(slot), saved_(slot.exchange(replacement)) {}
    ~ScopedSysCall() { slot_.store(saved_); }
    ScopedSysCall(const ScopedSysCall&) = delete;
    ScopedSysCall& operator=(const ScopedSysCall&) = delete;

private:
    std::atomic<Fn>& slot_;
    Fn saved_;
};

// ---- descriptor numbers kept for UDT
//
// UDT's UDP sockets take descriptor numbers of their own, from a floor far
// above the lowest free numbers (cpi/udt_provider.h): UDT goes on reading and
// writing a number for a moment after it closed it, and a socket of ours that
// got that number would lose its first bytes to UDT or get UDT's datagrams.
// Every descriptor the program makes for its own use (a file, a folder held,
// a socket, an accepted call, an event or pipe, a duplicate) is taken through
// OrdinaryDescriptor as it is made, so that none of them ever lies in that
// range: one that does (the process holds every number below it) is closed
// at once and its call fails as out of descriptors. UDT's own sockets are
// made at the range's numbers on purpose and do not pass here.
//
//     const int fd = plat::OrdinaryDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
//     if (fd < 0) return plat::ErrnoToWin32(errno);  // EMFILE in the range: ERROR_TOO_MANY_OPEN_FILES
//
// The floor is 0 (no range) until UDT is prepared; any thread may read and
// set it.

// Keeps the numbers from `floor` up for UDT's sockets (0: keeps none).
void KeepDescriptorsFrom(int floor);
// The lowest number kept, or 0 when none is.
int KeptDescriptorFloor();
// `fd`, a descriptor the caller has just made and nobody else has seen, when
// it lies below the kept range; else it is closed and the answer is -1 with
// errno EMFILE (the process has no ordinary number left). A failed call's -1
// passes unchanged, errno kept.
[[nodiscard]] int OrdinaryDescriptor(int fd);
// open(path, flags, mode) through the table, its descriptor taken through
// OrdinaryDescriptor. A descriptor refused so leaves the file as it was:
// O_TRUNC empties the file only once its descriptor is taken, and a file the
// open made is removed again (O_CREAT alone tries O_CREAT | O_EXCL first,
// then the file that was there). Through a link that leads nowhere, O_CREAT
// makes the link's target only while an ordinary number is free, and its
// descriptor gets that number. While no numbers are kept, the plain open.
[[nodiscard]] int OpenOrdinary(const char* path, int flags, mode_t mode);
// The same for openat(folder, name, flags, mode) (not through the table).
[[nodiscard]] int OpenOrdinaryAt(int folder, const char* name, int flags, mode_t mode);
// opendir(path) with its descriptor taken through OrdinaryDescriptor: none,
// errno set, when it cannot be opened.
[[nodiscard]] DIR* OpenDirectory(const char* path);

// Shorthands for the callers of the seam. The program's files are opened
// with sys::open (OpenOrdinary).
namespace sys {
[[nodiscard]] inline int open(const char* path, int flags, mode_t mode = 0)
{
    return OpenOrdinary(path, flags, mode);
}
[[nodiscard]] inline int close(int fd)
{
    return SysCalls().close.load(std::memory_order_relaxed)(fd);
}
[[nodiscard]] inline ssize_t read(int fd, void* buffer, std::size_t count)
{
    return SysCalls().read.load(std::memory_order_relaxed)(fd, buffer, count);
}
[[nodiscard]] inline ssize_t write(int fd, const void* buffer, std::size_t count)
{
    return SysCalls().write.load(std::memory_order_relaxed)(fd, buffer, count);
}
[[nodiscard]] inline ssize_t copyRange(int in, int out, std::size_t count)
{
    return SysCalls().copyRange.load(std::memory_order_relaxed)(in, out, count);
}
[[nodiscard]] inline int fsync(int fd)
{
    return SysCalls().fsync.load(std::memory_order_relaxed)(fd);
}
[[nodiscard]] inline int ftruncate(int fd, off_t size)
{
    return SysCalls().ftruncate.load(std::memory_order_relaxed)(fd, size);
}
[[nodiscard]] inline int rename(const char* from, const char* to)
{
    return SysCalls().rename.load(std::memory_order_relaxed)(from, to);
}
[[nodiscard]] inline int renameNoReplace(const char* from, const char* to)
{
    return SysCalls().renameNoReplace.load(std::memory_order_relaxed)(from, to);
}
[[nodiscard]] inline int link(const char* from, const char* to)
{
    return SysCalls().link.load(std::memory_order_relaxed)(from, to);
}
[[nodiscard]] inline int unlink(const char* path)
{
    return SysCalls().unlink.load(std::memory_order_relaxed)(path);
}
[[nodiscard]] inline int mkdir(const char* path, mode_t mode)
{
    return SysCalls().mkdir.load(std::memory_order_relaxed)(path, mode);
}
[[nodiscard]] inline int startWriteBack(int fd, off_t offset, off_t count)
{
    return SysCalls().startWriteBack.load(std::memory_order_relaxed)(fd, offset, count);
}
[[nodiscard]] inline int renameAt(int fromFolder, const char* from, int toFolder, const char* to)
{
    return SysCalls().renameAt.load(std::memory_order_relaxed)(fromFolder, from, toFolder, to);
}
[[nodiscard]] inline int unlinkAt(int folder, const char* name, int flags)
{
    return SysCalls().unlinkAt.load(std::memory_order_relaxed)(folder, name, flags);
}
[[nodiscard]] inline int mkdirAt(int folder, const char* name, mode_t mode)
{
    return SysCalls().mkdirAt.load(std::memory_order_relaxed)(folder, name, mode);
}
[[nodiscard]] inline int statx(int folder, const char* path, int flags, unsigned mask, struct statx* out)
{
    return SysCalls().statx.load(std::memory_order_relaxed)(folder, path, flags, mask, out);
}
}  // namespace sys

}  // namespace plat
