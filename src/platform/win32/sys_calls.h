// The one seam between the platform's file and registry code and the system:
// every open, read, write, flush, close, rename and unlink of those layers goes
// through the table below, so that a test can make any single call fail (a
// full disk in the middle of a copy, an error on close or fsync, a failed
// rename) and check that nothing is left half-written.
//
//     plat::ScopedSysCall noSpace(plat::SysCalls().write,
//         +[](int, const void*, std::size_t) -> ssize_t { errno = ENOSPC; return -1; });
//
// The entries default to the C library's calls. They are atomic, so a thread
// that reads one while a test replaces it sees either the old call or the new
// one; tests replace entries only while no other test runs in the program.
#pragma once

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

// Shorthands for the callers of the seam.
namespace sys {
[[nodiscard]] inline int open(const char* path, int flags, mode_t mode = 0)
{
    return SysCalls().open.load(std::memory_order_relaxed)(path, flags, mode);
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
}  // namespace sys

}  // namespace plat
