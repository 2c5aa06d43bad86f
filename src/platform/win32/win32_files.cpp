#include "platform/win32/win32_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/win32/link_walk.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/unique_fd.h"

namespace plat {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// The parent part of a path ("" for a bare name, "/" for "/x").
std::string ParentOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string_view NameOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `name` inside `folder` ("" is the current folder).
std::string JoinPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// A short name, unique in this process, for a file being put together.
std::string TempName()
{
    static std::atomic<unsigned> counter{0};
    return ".vdcopy-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::string TempNameIn(std::string_view folder)
{
    return JoinPath(folder, TempName());
}

bool FolderExistsAt(const std::string& path)
{
    struct stat st {};
    return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// errno of a call on `path` as a Windows number: a missing file whose folder is
// missing too is "path not found", as Windows tells them apart.
WinError ErrorFor(int err, const std::string& path)
{
    if (err == ENOENT && !FolderExistsAt(ParentOf(path))) return ERROR_PATH_NOT_FOUND;
    return ErrnoToWin32(err);
}

// Opens a folder for reading ("" is the current folder). followLink false: a
// link in the folder's place is refused, as is anything not a folder
// (ERROR_DIRECTORY).
[[nodiscard]] WinError OpenFolderFd(const std::string& folder, bool followLink, int& fd)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    fd = OrdinaryDescriptor(::open(folder.empty() ? "." : folder.c_str(), flags));
    if (fd >= 0) return ERROR_SUCCESS;
    return errno == ENOTDIR || errno == ELOOP ? ERROR_DIRECTORY : ErrorFor(errno, folder);
}

// A path that names the store's folder or goes through it: never a file of
// the user (the store is reached only through stream paths).
bool NamesStore(std::string_view path)
{
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        if (IsStreamStoreName(path.substr(pos, next - pos))) return true;
        pos = next + 1;
    }
    return false;
}

// Takes the name `to` for the file at `from` on a file system that can
// neither move without replacing nor link (exFAT through FUSE): the name is
// made exclusively, an empty file of this call's own, and `from` is renamed
// over it only while what stands at `to` is still that very file (its device
// and inode number, plain and empty). A file that took the name first, or
// took the place of the one made, is never replaced (EEXIST). When the
// rename fails, the file made goes again, while it is still the one made;
// errno tells why.
int MoveOverOwnPlaceholder(const std::string& from, const std::string& to)
{
    const int fd = sys::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode);
    if (fd < 0) return -1;
    struct stat made {};
    const bool known = ::fstat(fd, &made) == 0;
    int err = known ? 0 : errno;
    (void)sys::close(fd);
    const auto stillMade = [&] {
        struct stat now {};
        return known && ::lstat(to.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_size == 0 &&
               now.st_dev == made.st_dev && now.st_ino == made.st_ino;
    };
    if (known) {
        if (!stillMade()) {
            errno = EEXIST;
            return -1;
        }
        if (sys::rename(from.c_str(), to.c_str()) == 0) return 0;
        err = errno;
    }
    if (stillMade()) (void)sys::unlink(to.c_str());
    errno = err;
    return -1;
}

// Moves without replacing; file systems without RENAME_NOREPLACE get a hard
// link and an unlink for files, and where they have no links either, the
// rename over a name made exclusively (MoveOverOwnPlaceholder); all of them
// never replacing. When the file system offers neither of the first two,
// `noWay` (when given) is set, and a failure is -1 with errno ENOTSUP (not a
// plain file) or the placeholder's own errno.
int MoveEntryNoReplace(const std::string& from, const std::string& to, bool* noWay = nullptr)
{
    if (sys::renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
        if (::lstat(to.c_str(), &st) == 0) {
            errno = EEXIST;
            return -1;
        }
        return sys::rename(from.c_str(), to.c_str());
    }
    if (sys::link(from.c_str(), to.c_str()) == 0) return sys::unlink(from.c_str());
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return -1;
    if (noWay) *noWay = true;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOTSUP;
        return -1;
    }
    return MoveOverOwnPlaceholder(from, to);
}

// The stream store of a folder.
std::string StoreIn(std::string_view folder)
{
    return JoinPath(folder, kStreamStoreName);
}

// The store folder of one stream kind in a file's folder.
std::string StreamFolder(std::string_view file, std::string_view stream)
{
    return JoinPath(StoreIn(ParentOf(file)), stream);
}

// True when an entry of the store (a folder of it, a stream) is of `kind`
// and this user's own, and nobody else may write it.
bool OursAlone(const struct stat& st, mode_t kind)
{
    return PrivacyFaultOf(st.st_mode, st.st_uid, kind) == PrivacyFault::None;
}

// What stands under the name of one of the store's folders.
enum class StoreLook {
    Open,     // a real folder of this user's own that nobody else may write: held
    Missing,  // nothing
    Foreign,  // anything else: a link, a file, a folder another user owns or may write
    Failed,   // no answer (errno tells why)
};

// Holds the folder `name` of the folder open as `at`: opened relative to
// `at` without following a link, and judged on the descriptor itself (a
// folder of this user's own that nobody else may write). With `make` a
// missing folder is made (0700) and then opened and judged the same way, so
// whatever another user put there meanwhile is Foreign.
StoreLook HoldStoreFolder(int at, std::string_view name, bool make, UniqueFd& held)
{
    held.Reset();
    const std::string entry(name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        held.Reset(OrdinaryDescriptor(::openat(at, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        if (held.Ok()) {
            struct stat st {};
            if (::fstat(held.Get(), &st) != 0) {
                const int error = errno;
                held.Reset();
                errno = error;
                return StoreLook::Failed;
            }
            if (OursAlone(st, S_IFDIR)) return StoreLook::Open;
            held.Reset();
            return StoreLook::Foreign;
        }
        if (errno == ENOTDIR || errno == ELOOP) return StoreLook::Foreign;
        if (errno != ENOENT) return StoreLook::Failed;
        if (!make) return StoreLook::Missing;
        if (sys::mkdirAt(at, entry.c_str(), kFolderMode) != 0 && errno != EEXIST) return StoreLook::Failed;
    }
    return StoreLook::Foreign;  // made, and gone again at once: somebody else is at work there
}

// The Windows error of a look at the store that found no store to use: one
// that is not the user's alone is denied, a missing one (or a missing
// folder) is a missing path.
WinError StoreError(StoreLook look)
{
    switch (look) {
        case StoreLook::Open:
            return ERROR_SUCCESS;
        case StoreLook::Missing:
            return ERROR_PATH_NOT_FOUND;
        case StoreLook::Foreign:
            return ERROR_ACCESS_DENIED;
        case StoreLook::Failed:
            break;
    }
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
}

// True when the entry `name` of the stream folder open as `folder` is a
// stream: a plain file of this user's own that nobody else may write.
bool IsStreamAt(int folder, const std::string& name)
{
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && OursAlone(st, S_IFREG);
}

// A folder's stream store, held for the work of one call: the folder as the
// caller names it (links on that path are followed: it is the caller's
// folder, often one held already as /proc/self/fd/N) and the store in it,
// each a descriptor, and the store judged (HoldStoreFolder). Every open,
// create, rename and delete in the store is made relative to these, never
// through a path walked again: whatever another user puts in the store's
// place, or in its folders' places, meanwhile, the work stays inside the
// store that was judged.
class HeldStore {
public:
    // Holds the folder `folder` ("" is the current folder) and its store,
    // made when missing with `make`. A missing folder: Failed, errno ENOENT.
    StoreLook Open(std::string_view folder, bool make)
    {
        store_.Reset();
        const std::string path = folder.empty() ? std::string(".") : std::string(folder);
        folder_.Reset(OrdinaryDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
        if (!folder_.Ok()) return StoreLook::Failed;
        return HoldStoreFolder(folder_.Get(), kStreamStoreName, make, store_);
    }
    bool IsOpen() const { return store_.Ok(); }
    // Holds the folder of `stream` in the store held (made when missing
    // with `make`).
    StoreLook OpenStream(std::string_view stream, bool make, UniqueFd& held) const
    {
        if (!store_.Ok()) {
            held.Reset();
            return StoreLook::Missing;
        }
        return HoldStoreFolder(store_.Get(), stream, make, held);
    }
    // Removes the store's folder of `stream` when it holds nothing.
    void RemoveStreamFolderIfEmpty(std::string_view stream) const
    {
        if (store_.Ok()) (void)sys::unlinkAt(store_.Get(), std::string(stream).c_str(), AT_REMOVEDIR);
    }
    // Removes the store when it holds nothing: only while the store's name
    // still leads to the store held, never a folder put in its place.
    void RemoveIfEmpty() const
    {
        const std::string name(kStreamStoreName);
        struct stat held {};
        struct stat there {};
        if (store_.Ok() && ::fstat(store_.Get(), &held) == 0 &&
            ::fstatat(folder_.Get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino)
            (void)sys::unlinkAt(folder_.Get(), name.c_str(), AT_REMOVEDIR);
    }
    // Removes every empty stream folder, then the store if it is empty.
    void Tidy() const
    {
        for (std::string_view stream : kStreamNames)
            RemoveStreamFolderIfEmpty(stream);
        RemoveIfEmpty();
    }

private:
    UniqueFd folder_;
    UniqueFd store_;
};

// One stream of one file, held: the store of the file's folder, the
// stream's folder in it, and the file's name there.
struct HeldStream {
    HeldStore store;
    UniqueFd folder;
    std::string name;

    // Holds the stream `stream` of `file` (its folders made when missing
    // with `make`).
    StoreLook Open(std::string_view file, std::string_view stream, bool make)
    {
        name = std::string(NameOf(file));
        const StoreLook look = store.Open(ParentOf(file), make);
        if (look != StoreLook::Open) return look;
        return store.OpenStream(stream, make, folder);
    }
    // True when the file has the stream (a plain file of the user's alone).
    bool Present() const { return folder.Ok() && IsStreamAt(folder.Get(), name); }
};

// Removes the stream folders of a file's folder when they hold nothing.
void TidyStore(std::string_view file)
{
    HeldStore store;
    if (store.Open(ParentOf(file), false) == StoreLook::Open) store.Tidy();
}

int OpenFlags(Access access, Disposition disposition)
{
    // Never waits in the open: a pipe without a writer would hold the caller
    // for ever (the flag is taken off again once the file is open).
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    switch (access) {
        case Access::None:
        case Access::Read:
            flags |= O_RDONLY;
            break;
        case Access::Write:
            flags |= O_WRONLY;
            break;
        case Access::ReadWrite:
            flags |= O_RDWR;
            break;
    }
    switch (disposition) {
        case Disposition::CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        case Disposition::CreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        case Disposition::OpenExisting:
            break;
        case Disposition::OpenAlways:
            flags |= O_CREAT;
            break;
        case Disposition::TruncateExisting:
            flags |= O_TRUNC;
            break;
    }
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) == O_RDONLY) {
        // Emptying needs write access on POSIX; Windows asks for it too.
        flags = (flags & ~O_ACCMODE) | O_WRONLY;
    }
    return flags;
}

bool Creates(Disposition d)
{
    return d == Disposition::CreateNew || d == Disposition::CreateAlways || d == Disposition::OpenAlways;
}

void FillInfo(const struct stat& st, FileInfo& info)
{
    info.exists = true;
    info.isFolder = S_ISDIR(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    info.readOnly = (st.st_mode & S_IWUSR) == 0;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mode = st.st_mode;
    info.owner = st.st_uid;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.modified = st.st_mtim;
    info.changed = st.st_ctim;
    info.accessed = st.st_atim;
}

std::timespec TimeOf(const struct statx_timestamp& t)
{
    return std::timespec{static_cast<std::time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// The same from a statx of STATX_BASIC_STATS.
void FillInfo(const struct statx& sx, FileInfo& info)
{
    info.exists = true;
    info.isFolder = S_ISDIR(sx.stx_mode);
    info.isLink = S_ISLNK(sx.stx_mode);
    info.readOnly = (sx.stx_mode & S_IWUSR) == 0;
    info.size = sx.stx_size;
    info.mode = sx.stx_mode;
    info.owner = sx.stx_uid;
    info.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info.inode = sx.stx_ino;
    info.modified = TimeOf(sx.stx_mtime);
    info.changed = TimeOf(sx.stx_ctime);
    info.accessed = TimeOf(sx.stx_atime);
}

// Which parts of an identity the file systems are taken to keep (tests
// play file systems that keep less: SetIdentityPartsForTesting).
std::atomic<bool> gBirthTimesKept{true};
std::atomic<bool> gGenerationsKept{true};

FileIdentity IdentityOf(const struct statx& sx)
{
    FileIdentity id;
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    id.bornKnown = (sx.stx_mask & STATX_BTIME) != 0 && gBirthTimesKept.load(std::memory_order_relaxed);
    if (id.bornKnown) id.born = std::timespec{static_cast<std::time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
    return id;
}

// Adds the generation number of the open file `fd` to its identity, where
// the file system keeps one (FS_IOC_GETVERSION; 0 counts as none).
void AddGeneration(int fd, FileIdentity& id)
{
    if (!gGenerationsKept.load(std::memory_order_relaxed)) return;
    // The request's size says long, but the file systems write an int: the
    // first four bytes of a zeroed buffer hold it either way.
    std::uint64_t buffer = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &buffer) != 0) return;
    std::uint32_t generation = 0;
    std::memcpy(&generation, &buffer, sizeof generation);
    id.generation = generation;
    id.generationKnown = generation != 0;
}

// Reads until `count` bytes or the end (got: how many came in, also before a
// failure).
[[nodiscard]] WinError ReadFully(int fd, void* buffer, std::size_t count, std::size_t& got)
{
    auto* bytes = static_cast<char*>(buffer);
    got = 0;
    while (got < count) {
        const ssize_t n = sys::read(fd, bytes + got, count - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoToWin32(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

// Writes all `count` bytes (written: how many went out before a failure).
[[nodiscard]] WinError WriteFully(int fd, const void* buffer, std::size_t count, std::size_t& written)
{
    const auto* bytes = static_cast<const char*>(buffer);
    written = 0;
    while (written < count) {
        const ssize_t n = sys::write(fd, bytes + written, count - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoToWin32(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

// Copies the bytes of one open descriptor to another, in chunks, telling
// onChunk (when set) after each one.
[[nodiscard]] WinError CopyBytes(int in, int out, const CopyChunkFn& onChunk)
{
    constexpr std::size_t kChunk = 1 << 20;
    struct stat st {};
    const std::uint64_t total = ::fstat(in, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::uint64_t copied = 0;
    bool plainIo = false;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = -1;
        if (!plainIo) {
            n = sys::copyRange(in, out, kChunk);
            if (n < 0 && errno != EINTR) {
                if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                    return ErrnoToWin32(errno);
                plainIo = true;  // fall back to reads and writes
                buffer.resize(kChunk);
                continue;
            }
        } else {
            n = sys::read(in, buffer.data(), buffer.size());
            std::size_t written = 0;
            if (n > 0) {
                if (const WinError e = WriteFully(out, buffer.data(), static_cast<std::size_t>(n), written)) return e;
            }
        }
        if (n == 0) return ERROR_SUCCESS;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoToWin32(errno);
        }
        copied += static_cast<std::uint64_t>(n);
        if (onChunk && !onChunk(copied, std::max(total, copied))) return ERROR_REQUEST_ABORTED;
    }
}

// Removes a file being put together unless it is kept: every way out of a
// copy, an exception from a progress routine included, cleans up.
class PartialFile {
public:
    // withStreams: the streams given to the file go too.
    explicit PartialFile(std::string path, bool withStreams = false) : path_(std::move(path)), streams_(withStreams) {}
    // The entry `name` of the folder open as `folder` (which outlives this).
    PartialFile(int folder, std::string name) : path_(std::move(name)), folder_(folder), streams_(false) {}
    ~PartialFile()
    {
        if (kept_) return;
        if (streams_) (void)DeleteStreams(path_);
        (void)sys::unlinkAt(folder_, path_.c_str(), 0);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    void Keep() { kept_ = true; }

private:
    std::string path_;
    int folder_ = AT_FDCWD;
    bool streams_;
    bool kept_ = false;
};

// Copies one plain file's bytes to a new file (exclusive create), 0600. A
// failed copy (also one that throws) leaves no target.
[[nodiscard]] WinError CopyPlainFile(const std::string& from, const std::string& to, bool exclusive, const CopyChunkFn& onChunk = {})
{
    UniqueFd in(sys::open(from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!in.Ok()) return ErrorFor(errno, from);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd out(sys::open(to.c_str(), flags, kFileMode));
    if (!out.Ok()) return errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFor(errno, to);
    PartialFile partial(to);
    if (const WinError e = CopyBytes(in.Get(), out.Get(), onChunk)) return e;
    if (out.Close() != 0) return ErrnoToWin32(errno);
    partial.Keep();
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- streams

bool IsStreamStoreName(std::string_view name)
{
    return name == kStreamStoreName;
}

bool SplitStreamPath(std::string_view path, std::string* file, std::string* stream)
{
    const std::string_view name = NameOf(path);
    for (std::string_view s : kStreamNames) {
        if (name.size() > s.size() + 1 && name.substr(name.size() - s.size()) == s &&
            name[name.size() - s.size() - 1] == ':') {
            if (file) *file = std::string(path.substr(0, path.size() - s.size() - 1));
            if (stream) *stream = std::string(s);
            return true;
        }
    }
    return false;
}

std::string StreamStorePath(std::string_view file, std::string_view stream)
{
    return JoinPath(StreamFolder(file, stream), NameOf(file));
}

namespace {

// True when the file has this stream: a plain file of the user's alone in
// a store that is (a link in the store is no stream).
bool HasStream(const std::string& file, std::string_view stream)
{
    HeldStream held;
    return held.Open(file, stream, false) == StoreLook::Open && held.Present();
}

// Copies the stream held as `source` to `target` through a temporary name in
// the target's folder, so that a failure never leaves a partial stream.
[[nodiscard]] WinError CopyStream(const HeldStream& source, const HeldStream& target)
{
    UniqueFd in(OpenOrdinaryAt(source.folder.Get(), source.name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!in.Ok()) return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
    if (struct stat st {}; ::fstat(in.Get(), &st) != 0 || !OursAlone(st, S_IFREG)) return ERROR_ACCESS_DENIED;
    const std::string temp = TempName();
    UniqueFd out(OpenOrdinaryAt(target.folder.Get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode));
    if (!out.Ok()) return ErrnoToWin32(errno);
    PartialFile partial(target.folder.Get(), temp);
    if (const WinError e = CopyBytes(in.Get(), out.Get(), {})) return e;
    if (out.Close() != 0) return ErrnoToWin32(errno);
    if (sys::renameAt(target.folder.Get(), temp.c_str(), target.folder.Get(), target.name.c_str()) != 0)
        return ErrnoToWin32(errno);
    partial.Keep();
    return ERROR_SUCCESS;
}

// Gives `to` the stream of `from`, moved or copied. A copy goes through a
// temporary name, so that a failure never leaves a partial stream. A stream
// the source lacks is removed from the target: no stale stream stays attached.
[[nodiscard]] WinError TransferStream(const std::string& from, const std::string& to, std::string_view stream, bool move)
{
    HeldStream source;
    const bool present = source.Open(from, stream, false) == StoreLook::Open && source.Present();
    HeldStream target;
    if (!present) {
        if (target.Open(to, stream, false) == StoreLook::Open)
            (void)sys::unlinkAt(target.folder.Get(), target.name.c_str(), 0);
        return ERROR_SUCCESS;
    }
    if (const StoreLook look = target.Open(to, stream, true); look != StoreLook::Open) return StoreError(look);
    if (move) {
        if (sys::renameAt(source.folder.Get(), source.name.c_str(), target.folder.Get(), target.name.c_str()) == 0)
            return ERROR_SUCCESS;
        if (errno != EXDEV) return ErrnoToWin32(errno);
    }
    if (const WinError e = CopyStream(source, target)) return e;
    if (move) (void)sys::unlinkAt(source.folder.Get(), source.name.c_str(), 0);
    return ERROR_SUCCESS;
}

// Renames the streams of a file renamed within its folder, whose store is
// held as `store`: per stream one look at its folder and, where that is a
// real folder, one at the file's stream, which is renamed (a stale stream
// under the new name is replaced, or removed when the file has none). A
// stream folder or stream that is no real folder or plain file is left
// alone, as everywhere. Every stream is tried; the result is the last
// failure.
[[nodiscard]] WinError RenameStreamsInStore(const HeldStore& store, const std::string& from, const std::string& to)
{
    WinError result = ERROR_SUCCESS;
    const std::string fromName(NameOf(from));
    const std::string toName(NameOf(to));
    for (std::string_view stream : kStreamNames) {
        UniqueFd folder;
        if (store.OpenStream(stream, false, folder) != StoreLook::Open) continue;
        if (IsStreamAt(folder.Get(), fromName)) {
            if (sys::renameAt(folder.Get(), fromName.c_str(), folder.Get(), toName.c_str()) != 0)
                result = ErrnoToWin32(errno);
        } else {
            (void)sys::unlinkAt(folder.Get(), toName.c_str(), 0);
        }
    }
    return result;
}

// Removes every stream of `file` kept in `store` (held); missing streams
// are no error. Only a stream folder that lost a stream is tidied, and the
// store after it.
[[nodiscard]] WinError DeleteStreamsIn(const HeldStore& store, const std::string& file)
{
    WinError result = ERROR_SUCCESS;
    bool removed = false;
    const std::string name(NameOf(file));
    for (std::string_view stream : kStreamNames) {
        UniqueFd folder;
        if (store.OpenStream(stream, false, folder) != StoreLook::Open) continue;
        if (sys::unlinkAt(folder.Get(), name.c_str(), 0) == 0) {
            removed = true;
            store.RemoveStreamFolderIfEmpty(stream);
        } else if (errno != ENOENT && errno != ENOTDIR) {
            result = ErrnoToWin32(errno);
        }
    }
    if (removed) store.RemoveIfEmpty();
    return result;
}

// Moves the streams of a file that has just been moved (replacing any stale
// stream at the target, since the target file did not exist). Every stream
// is tried; the result is the last failure.
[[nodiscard]] WinError MoveStreams(const std::string& from, const std::string& to)
{
    // The source's store is looked at once. Most folders keep no stream:
    // then the file has none, and within one folder that is all.
    const std::string fromFolder = ParentOf(from);
    const std::string toFolder = ParentOf(to);
    HeldStore store;
    const StoreLook look = store.Open(fromFolder, false);
    if (look == StoreLook::Missing || look == StoreLook::Foreign) {
        // Nothing to move; only stale streams under the target's name go.
        HeldStore targetStore;
        if (toFolder != fromFolder && targetStore.Open(toFolder, false) == StoreLook::Open)
            (void)DeleteStreamsIn(targetStore, to);
        return ERROR_SUCCESS;
    }
    // Within one folder the streams stay in the store they were in.
    if (look == StoreLook::Open && toFolder == fromFolder) return RenameStreamsInStore(store, from, to);
    WinError result = ERROR_SUCCESS;
    for (std::string_view stream : kStreamNames) {
        if (const WinError e = TransferStream(from, to, stream, true); e != ERROR_SUCCESS) result = e;
    }
    if (toFolder != fromFolder) TidyStore(from);
    return result;
}

}  // namespace

WinError CopyStreams(const std::string& from, const std::string& to)
{
    for (std::string_view stream : kStreamNames) {
        if (const WinError e = TransferStream(from, to, stream, false); e != ERROR_SUCCESS) return e;
    }
    return ERROR_SUCCESS;
}

WinError DeleteStreams(const std::string& file)
{
    // A folder without a store holds no stream: one look answers. Only
    // folders of the store that are the user's alone are gone through,
    // each held (never delete through a planted link).
    HeldStore store;
    if (store.Open(ParentOf(file), false) != StoreLook::Open) return ERROR_SUCCESS;
    return DeleteStreamsIn(store, file);
}

// ---------------------------------------------------------------- information

WinError GetFileInfo(const std::string& path, FileInfo& info, bool followLinks)
{
    info = FileInfo{};
    std::string file, stream;
    if (SplitStreamPath(path, &file, &stream)) {
        HeldStream held;
        if (const StoreLook look = held.Open(file, stream, false); look != StoreLook::Open) return StoreError(look);
        struct stat st {};
        if (::fstatat(held.folder.Get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToWin32(errno);
        if (!OursAlone(st, S_IFREG)) return ERROR_ACCESS_DENIED;
        FillInfo(st, info);
        return ERROR_SUCCESS;
    }
    struct statx sx {};
    if (sys::statx(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
        return ErrorFor(errno, path);
    FillInfo(sx, info);
    return ERROR_SUCCESS;
}

bool LookAtEntry(const std::string& path, FileInfo& info)
{
    info = FileInfo{};
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
    FillInfo(st, info);
    return true;
}

WinError GetFileIdentity(const std::string& path, FileIdentity& id, bool& isFile, PrivacyFault* privacy)
{
    id = FileIdentity{};
    isFile = false;
    if (privacy) *privacy = PrivacyFault::OtherKind;
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    struct statx sx {};
    if (sys::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                   STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_BTIME, &sx) != 0)
        return ErrnoToWin32(errno);
    isFile = S_ISREG(sx.stx_mode);
    id = IdentityOf(sx);
    if (privacy) *privacy = PrivacyFaultOf(sx.stx_mode, sx.stx_uid, S_IFREG);
    if (isFile && !id.bornKnown) {
        // No birth time here: the generation number tells the file from one
        // made later under its inode number. It is read from the file itself,
        // while that is the file looked at.
        UniqueFd fd(sys::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.Ok() && ::fstat(fd.Get(), &st) == 0 && st.st_dev == id.device && st.st_ino == id.inode)
            AddGeneration(fd.Get(), id);
    }
    return ERROR_SUCCESS;
}

void SetIdentityPartsForTesting(bool birthTimes, bool generations)
{
    gBirthTimesKept.store(birthTimes);
    gGenerationsKept.store(generations);
}

namespace {

// What tests play of the file systems' inode numbers (SetLastingInodesForTesting):
// -1 the kinds as they are, 0 none lasting, 1 all lasting.
std::atomic<int> gLastingInodesPlayed{-1};

}  // namespace

bool KeepsLastingInodes(std::uint64_t fileSystem)
{
    if (const int played = gLastingInodesPlayed.load(std::memory_order_relaxed); played >= 0) return played != 0;
    switch (fileSystem) {
        case MSDOS_SUPER_MAGIC:  // vfat and msdos
        case EXFAT_SUPER_MAGIC:
        case FUSE_SUPER_MAGIC:  // fuse and fuseblk alike
            return false;
        default:
            return true;
    }
}

void SetLastingInodesForTesting(std::optional<bool> played)
{
    gLastingInodesPlayed.store(played ? (*played ? 1 : 0) : -1);
}

// ---------------------------------------------------------------- open files

namespace {

// Keeps `fd`, just opened, as an open file of this layer: only a plain file
// opens for reading or writing (a folder for its attributes), since a pipe,
// socket or device is no file of this layer, and a stream only while it is
// this user's alone; a stream asked to be emptied is emptied then. The
// descriptor is closed on failure.
[[nodiscard]] WinError KeepOpened(int fd, Access access, bool stream, bool emptyStream)
{
    UniqueFd opened(fd);
    struct stat st {};
    const bool fileOrFolder = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    const int status = ::fcntl(fd, F_GETFL);
    if (!fileOrFolder || (S_ISDIR(st.st_mode) && access != Access::None) || (stream && !OursAlone(st, S_IFREG)) ||
        status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        (void)sys::close(opened.Release());
        return ERROR_ACCESS_DENIED;
    }
    if (emptyStream && st.st_size != 0 && sys::ftruncate(fd, 0) != 0) {
        const WinError e = ErrnoToWin32(errno);
        (void)sys::close(opened.Release());
        return e;
    }
    (void)opened.Release();
    return ERROR_SUCCESS;
}

// Opens the stream `stream` of `file` (fd: its descriptor), relative to the
// store's folders held: see FileHandle::Open.
[[nodiscard]] WinError OpenStreamOf(const std::string& file, std::string_view stream, Access access,
                                    Disposition disposition, int& fd)
{
    fd = -1;
    // A store that is not the user's alone takes no stream, and no file is
    // made for one.
    HeldStream held;
    StoreLook look = held.Open(file, stream, false);
    if (look == StoreLook::Foreign) return ERROR_ACCESS_DENIED;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno != ENOENT || !Creates(disposition)) return ErrorFor(errno, file);
        // Never made through a link that leads nowhere.
        const int made = sys::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode);
        if (made < 0) return ErrorFor(errno, file);
        (void)sys::close(made);
        // A new file carries no stream left behind by an earlier one.
        if (const WinError e = DeleteStreams(file)) return e;
    } else if (S_ISDIR(st.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    if (Creates(disposition)) look = held.Open(file, stream, true);
    if (look != StoreLook::Open) return StoreError(look);
    // A stream is a plain file of the store, emptied only once it is known
    // to be the user's alone.
    int flags = OpenFlags(access, disposition) | O_NOFOLLOW;
    const bool empty = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    fd = OpenOrdinaryAt(held.folder.Get(), held.name.c_str(), flags, kFileMode);
    if (fd < 0) return errno == EEXIST ? ERROR_FILE_EXISTS : errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
    const WinError e = KeepOpened(fd, access, true, empty);
    if (e != ERROR_SUCCESS) fd = -1;
    return e;
}

}  // namespace

WinError FileHandle::Open(const std::string& path, Access access, Disposition disposition, bool followLink)
{
    fd_.Reset();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    std::string file, stream;
    if (SplitStreamPath(path, &file, &stream)) {
        if (file.empty() || NamesStore(file)) return ERROR_INVALID_NAME;
        int fd = -1;
        if (const WinError e = OpenStreamOf(file, stream, access, disposition, fd)) return e;
        fd_.Reset(fd);
        return ERROR_SUCCESS;
    }
    if (NamesStore(path)) return ERROR_INVALID_NAME;

    const int flags = OpenFlags(access, disposition) | (followLink ? 0 : O_NOFOLLOW);
    bool madeNew = false;
    int fd = -1;
    if ((flags & O_CREAT) != 0) {
        // Tell a new file from an existing one: a new file gets no stream left
        // behind by a file of the same name that another program removed.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = sys::open(path.c_str(), flags | O_EXCL, kFileMode);
            if (fd >= 0) {
                madeNew = true;
            } else if (errno == EEXIST && (flags & O_EXCL) == 0) {
                fd = sys::open(path.c_str(), flags & ~O_CREAT, kFileMode);
                if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: try again
            }
            break;
        }
    } else {
        fd = sys::open(path.c_str(), flags, kFileMode);
    }
    if (fd < 0) {
        if (errno == EEXIST) return ERROR_FILE_EXISTS;
        if (errno == ELOOP && !followLink) return ERROR_ACCESS_DENIED;
        return ErrorFor(errno, path);
    }
    if (madeNew) {
        if (const WinError e = DeleteStreams(path); e != ERROR_SUCCESS) {
            (void)sys::close(fd);
            (void)sys::unlink(path.c_str());
            return e;
        }
    }
    if (const WinError e = KeepOpened(fd, access, false, false)) return e;
    fd_.Reset(fd);
    return ERROR_SUCCESS;
}

WinError FileHandle::OpenIn(const std::string& folder, const std::string& name, Access access,
                            Disposition disposition, bool alone)
{
    fd_.Reset();
    if (folder.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return ERROR_INVALID_NAME;
    int held = -1;
    if (const WinError e = OpenFolderFd(folder, false, held))
        return e == ERROR_DIRECTORY ? ERROR_ACCESS_DENIED : e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
    const UniqueFd dir(held);
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0) return ErrnoToWin32(errno);
    if (alone && !OursAlone(st, S_IFDIR)) return ERROR_ACCESS_DENIED;
    int flags = OpenFlags(access, disposition) | O_NOFOLLOW | O_NOCTTY;
    const bool empty = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    UniqueFd file(OpenOrdinaryAt(dir.Get(), name.c_str(), flags, kFileMode));
    if (!file.Ok()) {
        if (errno == EEXIST) return ERROR_FILE_EXISTS;
        if (errno == ELOOP) return ERROR_ACCESS_DENIED;
        return ErrnoToWin32(errno);
    }
    const int status = ::fcntl(file.Get(), F_GETFL);
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || (alone && !OursAlone(st, S_IFREG)) || status < 0 ||
        ::fcntl(file.Get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return ERROR_ACCESS_DENIED;
    if (empty && st.st_size != 0 && sys::ftruncate(file.Get(), 0) != 0) return ErrnoToWin32(errno);
    fd_ = std::move(file);
    return ERROR_SUCCESS;
}

WinError FileHandle::Read(void* buffer, std::size_t count, std::size_t& got)
{
    got = 0;
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    return ReadFully(fd_.Get(), buffer, count, got);
}

WinError FileHandle::Write(const void* buffer, std::size_t count, std::size_t& written)
{
    written = 0;
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    return WriteFully(fd_.Get(), buffer, count, written);
}

WinError FileHandle::Seek(std::int64_t distance, SeekOrigin origin, std::uint64_t* newPosition)
{
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(fd_.Get(), static_cast<off_t>(distance), whence);
    if (pos < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrnoToWin32(errno);
    if (newPosition) *newPosition = static_cast<std::uint64_t>(pos);
    return ERROR_SUCCESS;
}

WinError FileHandle::Position(std::uint64_t& position) const
{
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    const off_t pos = ::lseek(fd_.Get(), 0, SEEK_CUR);
    if (pos < 0) return ErrnoToWin32(errno);
    position = static_cast<std::uint64_t>(pos);
    return ERROR_SUCCESS;
}

WinError FileHandle::Size(std::uint64_t& size) const
{
    FileInfo info;
    const WinError e = Info(info);
    if (e == ERROR_SUCCESS) size = info.size;
    return e;
}

WinError FileHandle::SetSize(std::uint64_t size)
{
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    if (size > static_cast<std::uint64_t>(LLONG_MAX)) return ERROR_INVALID_PARAMETER;
    if (sys::ftruncate(fd_.Get(), static_cast<off_t>(size)) != 0) return ErrnoToWin32(errno);
    return ERROR_SUCCESS;
}

void FileHandle::AdviseSequential()
{
    if (fd_.Ok()) (void)::posix_fadvise(fd_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void FileHandle::StartWriteBack(std::uint64_t offset, std::uint64_t count)
{
    if (!fd_.Ok() || offset > static_cast<std::uint64_t>(LLONG_MAX) || count > static_cast<std::uint64_t>(LLONG_MAX))
        return;
    (void)sys::startWriteBack(fd_.Get(), static_cast<off_t>(offset), static_cast<off_t>(count));
}

WinError FileHandle::Info(FileInfo& info) const
{
    info = FileInfo{};
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return ErrnoToWin32(errno);
    FillInfo(st, info);
    return ERROR_SUCCESS;
}

WinError FileHandle::Identity(FileIdentity& id) const
{
    id = FileIdentity{};
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    struct statx sx {};
    if (::statx(fd_.Get(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return ErrnoToWin32(errno);
    id = IdentityOf(sx);
    AddGeneration(fd_.Get(), id);
    return ERROR_SUCCESS;
}

WinError FileHandle::Look(PickedLook& look) const
{
    look = PickedLook{};
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    struct statx sx {};
    if (::statx(fd_.Get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return ErrnoToWin32(errno);
    FillInfo(sx, look.info);
    look.identity = IdentityOf(sx);
    look.isFile = S_ISREG(sx.stx_mode);
    if (look.isFile) AddGeneration(fd_.Get(), look.identity);
    struct statfs fsInfo {};
    if (::fstatfs(fd_.Get(), &fsInfo) == 0) look.fileSystem = static_cast<std::uint64_t>(fsInfo.f_type);
    return ERROR_SUCCESS;
}

WinError FileHandle::Privacy(PrivacyFault& fault) const
{
    fault = PrivacyFault::OtherKind;
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return ErrnoToWin32(errno);
    fault = PrivacyFaultOf(st.st_mode, st.st_uid, S_IFREG);
    return ERROR_SUCCESS;
}

WinError FileHandle::SetNewFileMode()
{
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return ErrnoToWin32(errno);
    if ((st.st_mode & 07777) == kFileMode) return ERROR_SUCCESS;
    return ::fchmod(fd_.Get(), kFileMode) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno);
}

WinError FileHandle::SetModificationTime(const std::timespec& when)
{
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    const struct timespec times[2] = {{0, UTIME_OMIT}, when};
    return ::futimens(fd_.Get(), times) == 0 ? ERROR_SUCCESS : ErrnoToWin32(errno);
}

WinError FileHandle::Flush()
{
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    return sys::fsync(fd_.Get()) == 0 || errno == EINVAL ? ERROR_SUCCESS : ErrnoToWin32(errno);
}

WinError FileHandle::Close()
{
    return fd_.Close() == 0 || errno == EINTR ? ERROR_SUCCESS : ErrnoToWin32(errno);
}

// ---------------------------------------------------------------- held folders

WinError HeldFolder::Open(const std::string& path)
{
    fd_.Reset();
    const int fd = sys::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOTDIR ? ERROR_DIRECTORY : ErrorFor(errno, path);
    fd_.Reset(fd);
    return ERROR_SUCCESS;
}

WinError HeldFolder::OpenByLinkRule(const std::string& path, UntrustedLink& refused)
{
    fd_.Reset();
    UniqueFd reached;
    if (const WinError e = WalkByLinkRule(path, reached, nullptr, refused); e != 0) return e;
    struct stat st {};
    if (::fstat(reached.Get(), &st) != 0) return ErrnoToWin32(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    fd_ = std::move(reached);
    return ERROR_SUCCESS;
}

WinError HeldFolder::RealPath(std::string& path) const
{
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    std::string named(PATH_MAX, '\0');
    const ssize_t n = ::readlink(self.c_str(), named.data(), named.size());
    if (n < 0) return ErrnoToWin32(errno);
    if (static_cast<std::size_t>(n) >= named.size()) return ErrnoToWin32(ENAMETOOLONG);
    named.resize(static_cast<std::size_t>(n));
    // A folder that has no path left is named with a note (" (deleted)"):
    // the path must lead to the folder held.
    struct stat held {};
    struct stat there {};
    if (named.empty() || named.front() != '/' || ::fstat(fd_.Get(), &held) != 0 ||
        ::lstat(named.c_str(), &there) != 0 || held.st_dev != there.st_dev || held.st_ino != there.st_ino)
        return ERROR_PATH_NOT_FOUND;
    path = std::move(named);
    return ERROR_SUCCESS;
}

bool HeldFolder::IsAt(const std::string& path) const
{
    struct stat held {};
    struct stat there {};
    return fd_.Ok() && ::fstat(fd_.Get(), &held) == 0 && ::stat(path.c_str(), &there) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

WinError HeldFolder::Numbers(std::uint64_t& device, std::uint64_t& inode) const
{
    device = inode = 0;
    struct stat held {};
    if (!fd_.Ok()) return ERROR_INVALID_HANDLE;
    if (::fstat(fd_.Get(), &held) != 0) return ErrnoToWin32(errno);
    device = held.st_dev;
    inode = held.st_ino;
    return ERROR_SUCCESS;
}

namespace {

// The folder `name` names in `folder`, opened without following a link.
// Answers as HeldFolder::OpenBelow does for one name.
WinError OpenFolderNoLink(int folder, const std::string& name, UniqueFd& out)
{
    const int fd = OpenOrdinaryAt(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return ErrnoToWin32(errno);
    UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(opened.Get(), &st) != 0) return ErrnoToWin32(errno);
    if (S_ISLNK(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    out = std::move(opened);
    return ERROR_SUCCESS;
}

}  // namespace

WinError HeldFolder::OpenBelow(const HeldFolder& from, std::span<const std::string> names, bool create)
{
    if (!from.fd_.Ok()) return ERROR_INVALID_HANDLE;
    const int dup = OrdinaryDescriptor(::fcntl(from.fd_.Get(), F_DUPFD_CLOEXEC, 0));
    if (dup < 0) return ErrnoToWin32(errno);
    UniqueFd current(dup);
    for (const std::string& name : names) {
        if (!IsPlainName(name)) return ERROR_INVALID_NAME;
        UniqueFd next;
        WinError e = OpenFolderNoLink(current.Get(), name, next);
        if (e == ERROR_FILE_NOT_FOUND && create) {
            if (sys::mkdirAt(current.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToWin32(errno);
            e = OpenFolderNoLink(current.Get(), name, next);
        }
        if (e != ERROR_SUCCESS) return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
        current = std::move(next);
    }
    fd_ = std::move(current);
    return ERROR_SUCCESS;
}

WinError HoldFolderStart(const std::string& path, HeldStart& start, UntrustedLink& refused)
{
    start = HeldStart{};
    UniqueFd reached;
    if (const WinError e = WalkByLinkRule(path, reached, &start.missing, refused); e != 0) {
        start.missing.clear();
        return e;
    }
    struct stat st {};
    if (::fstat(reached.Get(), &st) != 0) return ErrnoToWin32(errno);
    if (!S_ISDIR(st.st_mode)) {
        start.missing.clear();
        return ERROR_DIRECTORY;
    }
    start.folder.fd_ = std::move(reached);
    return ERROR_SUCCESS;
}

WinError LookAtPickedFile(const std::string& path, PickedLook& look, UntrustedLink& refused)
{
    look = PickedLook{};
    UniqueFd reached;
    if (const WinError e = WalkByLinkRule(path, reached, nullptr, refused); e != 0) return e;
    struct statx sx {};
    if (sys::statx(reached.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
                   STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return ErrnoToWin32(errno);
    FillInfo(sx, look.info);
    look.identity = IdentityOf(sx);
    look.isFile = S_ISREG(sx.stx_mode);
    struct statfs fsInfo {};
    if (::fstatfs(reached.Get(), &fsInfo) == 0) look.fileSystem = static_cast<std::uint64_t>(fsInfo.f_type);
    if (look.isFile && !look.identity.bornKnown) {
        // The generation number is read from the file itself, opened again
        // from the entry the walk reached, while it is the file looked at.
        const std::string entry = "/proc/self/fd/" + std::to_string(reached.Get());
        UniqueFd fd(sys::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (fd.Ok() && ::fstat(fd.Get(), &st) == 0 && st.st_dev == look.identity.device &&
            st.st_ino == look.identity.inode)
            AddGeneration(fd.Get(), look.identity);
    }
    return ERROR_SUCCESS;
}

WinError RealPathByLinkRule(const std::string& path, std::string& resolved, UntrustedLink& refused)
{
    resolved.clear();
    UniqueFd reached;
    if (const WinError e = WalkByLinkRule(path, reached, nullptr, refused); e != 0) return e;
    const std::string self = "/proc/self/fd/" + std::to_string(reached.Get());
    std::string named(PATH_MAX, '\0');
    const ssize_t n = ::readlink(self.c_str(), named.data(), named.size());
    if (n < 0) return ErrnoToWin32(errno);
    if (static_cast<std::size_t>(n) >= named.size()) return ErrnoToWin32(ENAMETOOLONG);
    named.resize(static_cast<std::size_t>(n));
    // An entry that has no path left is named with a note (" (deleted)"):
    // the path must lead to the entry reached, itself no link.
    struct stat at {};
    struct stat there {};
    if (named.empty() || named.front() != '/' || ::fstat(reached.Get(), &at) != 0 ||
        ::lstat(named.c_str(), &there) != 0 || at.st_dev != there.st_dev || at.st_ino != there.st_ino)
        return ERROR_PATH_NOT_FOUND;
    resolved = std::move(named);
    return ERROR_SUCCESS;
}

std::string HeldFolder::Within(std::string_view name) const
{
    std::string path = "/proc/self/fd/" + std::to_string(fd_.Get()) + "/";
    path += name;
    return path;
}

std::vector<WinError> FlushSideBySide(std::span<FileHandle> files, unsigned maxFlushes)
{
    std::vector<WinError> results(files.size(), ERROR_SUCCESS);
    std::atomic<std::size_t> next{0};
    // Each flush writes only its own slot of `results`; the joins below
    // order those writes before the caller reads them.
    auto work = [&files, &results, &next] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < files.size();
             i = next.fetch_add(1, std::memory_order_relaxed))
            results[i] = files[i].Flush();
    };
    const std::size_t flushes = std::min<std::size_t>(files.size(), std::max(1u, maxFlushes));
    std::vector<std::thread> helpers;
    if (flushes > 1) {
        helpers.reserve(flushes - 1);
        for (std::size_t t = 1; t < flushes; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no more threads: the ones there (and this one) do the rest
            }
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    return results;
}

// ---------------------------------------------------------------- files and folders

WinError CreateFolder(const std::string& path)
{
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    if (NamesStore(path) || SplitStreamPath(path, nullptr, nullptr)) return ERROR_INVALID_NAME;
    if (::mkdir(path.c_str(), kFolderMode) != 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFor(errno, path);
    return ERROR_SUCCESS;
}

// Empties the folder open as `dirFd` (which this call closes).
[[nodiscard]] static WinError DeleteContentsAt(int dirFd)
{
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        const WinError e = ErrnoToWin32(errno);
        ::close(dirFd);
        return e;
    }
    WinError result = ERROR_SUCCESS;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int fd = ::dirfd(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                OrdinaryDescriptor(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub >= 0) {
                if (const WinError e = DeleteContentsAt(sub); e != ERROR_SUCCESS) result = e;
            }
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) result = ErrnoToWin32(errno);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
            result = ErrnoToWin32(errno);
        }
    }
    ::closedir(dir);
    return result;
}

void RemoveStreamStore(const std::string& folder)
{
    // Everything in the store goes; links in it are removed, never followed,
    // and a link (or file) planted in the store's place goes itself.
    // Both relative to the folder held, the store opened without following
    // a link: nothing but what stands under the store's name is touched.
    const UniqueFd held(OrdinaryDescriptor(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (!held.Ok()) return;
    const std::string name(kStreamStoreName);
    const int fd = OrdinaryDescriptor(::openat(held.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd >= 0) {
        (void)DeleteContentsAt(fd);
        (void)sys::unlinkAt(held.Get(), name.c_str(), AT_REMOVEDIR);
    } else if (errno == ENOTDIR || errno == ELOOP) {
        (void)sys::unlinkAt(held.Get(), name.c_str(), 0);
    }
}

WinError RemoveFolder(const std::string& path)
{
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ErrorFor(errno, path);
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    bool empty = false;
    if (const WinError e = IsFolderEmpty(path, empty); e != ERROR_SUCCESS) return e;
    if (!empty) return ERROR_DIR_NOT_EMPTY;
    RemoveStreamStore(path);
    if (::rmdir(path.c_str()) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(errno);
    return ERROR_SUCCESS;
}

WinError DeleteFile(const std::string& path)
{
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    std::string file, stream;
    if (SplitStreamPath(path, &file, &stream)) {
        HeldStream held;
        if (const StoreLook look = held.Open(file, stream, false); look != StoreLook::Open) return StoreError(look);
        if (sys::unlinkAt(held.folder.Get(), held.name.c_str(), 0) != 0) return ErrnoToWin32(errno);
        held.store.Tidy();
        return ERROR_SUCCESS;
    }
    if (NamesStore(path)) return ERROR_INVALID_NAME;  // streams go only through stream paths
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ErrorFor(errno, path);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
        return ERROR_ACCESS_DENIED;  // read-only, as Windows refuses it
    if (sys::unlink(path.c_str()) != 0) return ErrnoToWin32(errno);
    // The file is gone either way; streams left behind are cleared when a new
    // file takes the name, so a failure here is not the caller's.
    if (!S_ISLNK(st.st_mode)) (void)DeleteStreams(path);
    return ERROR_SUCCESS;
}

namespace {

// The paths of a move: neither empty, nor the store, nor a stream; `from`
// exists (its entry, links not followed, in `st`).
WinError CheckMovePaths(const std::string& from, const std::string& to, struct stat& st)
{
    if (from.empty() || to.empty()) return ERROR_PATH_NOT_FOUND;
    if (NamesStore(from) || NamesStore(to) || SplitStreamPath(from, nullptr, nullptr) ||
        SplitStreamPath(to, nullptr, nullptr))
        return ERROR_INVALID_NAME;
    if (::lstat(from.c_str(), &st) != 0) return ErrorFor(errno, from);
    return ERROR_SUCCESS;
}

}  // namespace

WinError MoveNoReplace(const std::string& from, const std::string& to)
{
    struct stat st {};
    if (const WinError e = CheckMovePaths(from, to, st)) return e;
    const bool plainFile = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);

    bool noWay = false;
    if (MoveEntryNoReplace(from, to, &noWay) == 0) {
        if (!plainFile) return ERROR_SUCCESS;
        const WinError e = MoveStreams(from, to);
        if (e == ERROR_SUCCESS) return ERROR_SUCCESS;
        // The streams could not follow: the file goes back with the streams
        // that did move, and the caller learns why.
        if (MoveEntryNoReplace(to, from) == 0) {
            for (std::string_view stream : kStreamNames) {
                if (HasStream(to, stream)) (void)TransferStream(to, from, stream, true);
            }
            TidyStore(to);
        }
        return e;
    }
    if (errno == EEXIST || errno == ENOTEMPTY) return ERROR_ALREADY_EXISTS;
    if (noWay) return ERROR_NOT_SUPPORTED;
    if (errno != EXDEV) return ErrorFor(errno, to);
    if (!plainFile) return ERROR_NOT_SAME_DEVICE;

    // Another device: copy, then delete the original.
    if (const WinError e = CopyFile(from, to, true); e != ERROR_SUCCESS)
        return e == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : e;
    if (sys::unlink(from.c_str()) != 0) {
        const WinError e = ErrnoToWin32(errno);
        (void)DeleteStreams(to);
        (void)sys::unlink(to.c_str());
        return e;
    }
    return DeleteStreams(from);
}

WinError ReplaceFileAtomically(const std::string& from, const std::string& to)
{
    struct stat st {};
    if (const WinError e = CheckMovePaths(from, to, st)) return e;
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (sys::rename(from.c_str(), to.c_str()) != 0) return ErrorFor(errno, to);
    // The data is in place; the streams follow (the old file's go first).
    (void)DeleteStreams(to);
    return MoveStreams(from, to);
}

WinError CopyFile(const std::string& from, const std::string& to, bool failIfExists, const CopyChunkFn& onChunk)
{
    if (from.empty() || to.empty()) return ERROR_PATH_NOT_FOUND;
    if (NamesStore(to) || SplitStreamPath(to, nullptr, nullptr) || SplitStreamPath(from, nullptr, nullptr))
        return ERROR_INVALID_NAME;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return ErrorFor(errno, from);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    struct stat old {};
    if (::lstat(to.c_str(), &old) == 0) {
        if (failIfExists) return ERROR_FILE_EXISTS;
        if (S_ISDIR(old.st_mode) || (old.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
    }

    // Copy into a temporary name and move it in at the end, so that a failed
    // copy never leaves a partial target.
    const std::string temp = TempNameIn(ParentOf(to));
    if (const WinError e = CopyPlainFile(from, temp, false, onChunk)) return e;
    PartialFile partial(temp, true);
    if (const WinError e = CopyStreams(from, temp)) return e;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) return ErrnoToWin32(errno);
    if ((st.st_mode & S_IWUSR) == 0 && ::chmod(temp.c_str(), kFileMode & ~S_IWUSR) != 0) return ErrnoToWin32(errno);

    const int rc = failIfExists ? MoveEntryNoReplace(temp, to) : sys::rename(temp.c_str(), to.c_str());
    if (rc != 0) return errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFor(errno, to);
    partial.Keep();
    if (const WinError e = MoveStreams(temp, to)) {
        // The data is in place but its streams are not: the copy did not happen.
        (void)DeleteStreams(temp);
        (void)DeleteStreams(to);
        (void)sys::unlink(to.c_str());
        return e;
    }
    return ERROR_SUCCESS;
}

WinError DeleteFolderContents(const std::string& folder)
{
    int fd = -1;
    if (const WinError e = OpenFolderFd(folder, false, fd); e != ERROR_SUCCESS) return e;
    return DeleteContentsAt(fd);
}

WinError SetReadOnly(const std::string& path, bool readOnly)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrorFor(errno, path);
    const mode_t mode = readOnly ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (st.st_mode | S_IWUSR);
    if (::chmod(path.c_str(), mode & 07777) != 0) return ErrnoToWin32(errno);
    return ERROR_SUCCESS;
}

WinError SetModificationTime(const std::string& path, const std::timespec& when)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, when};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return ErrorFor(errno, path);
    return ERROR_SUCCESS;
}

namespace {

// The creation-time stream: seconds (64 bits) and nanoseconds (32 bits), big-endian.
constexpr std::size_t kCreationRecordSize = 12;

std::string CreationStreamOf(const std::string& path)
{
    std::string stream = path;
    stream += ':';
    stream += kCreationTimeStream;
    return stream;
}

}  // namespace

WinError SetCreationTime(const std::string& path, const std::timespec& when)
{
    if (when.tv_nsec < 0 || when.tv_nsec >= 1'000'000'000) return ERROR_INVALID_PARAMETER;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return path.empty() ? ERROR_PATH_NOT_FOUND : ErrorFor(errno, path);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    std::array<std::uint8_t, kCreationRecordSize> record{};
    const auto seconds = static_cast<std::uint64_t>(static_cast<std::int64_t>(when.tv_sec));
    const auto nanoseconds = static_cast<std::uint32_t>(when.tv_nsec);
    for (int i = 0; i < 8; ++i)
        record[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        record[8 + i] = static_cast<std::uint8_t>(nanoseconds >> (24 - 8 * i));
    FileHandle stream;
    if (const WinError e = stream.Open(CreationStreamOf(path), Access::Write, Disposition::CreateAlways)) return e;
    std::size_t written = 0;
    if (const WinError e = stream.Write(record.data(), record.size(), written)) return e;
    return stream.Close();
}

namespace {

// The time a creation record holds; false for a damaged one.
bool CreationFromRecord(const std::uint8_t* record, std::timespec& when)
{
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    for (int i = 0; i < 8; ++i)
        seconds = (seconds << 8) | record[i];
    for (int i = 0; i < 4; ++i)
        nanoseconds = (nanoseconds << 8) | record[8 + i];
    if (nanoseconds >= 1'000'000'000) return false;
    when = std::timespec{static_cast<std::time_t>(static_cast<std::int64_t>(seconds)), static_cast<long>(nanoseconds)};
    return true;
}

// Opens for reading the stream of `file` kept in the store held as `store`:
// -1 when the stream, or its folder, is missing, or no real folder or plain
// file of the user's alone.
int OpenStoredStream(const HeldStore& store, std::string_view stream, std::string_view file)
{
    UniqueFd folder;
    if (store.OpenStream(stream, false, folder) != StoreLook::Open) return -1;
    const std::string name(NameOf(file));
    const int fd = OpenOrdinaryAt(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (struct stat st {}; ::fstat(fd, &st) != 0 || !OursAlone(st, S_IFREG)) {
        (void)sys::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

WinError GetCreationTime(const std::string& path, std::timespec& when)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return path.empty() ? ERROR_PATH_NOT_FOUND : ErrorFor(errno, path);
    FileHandle stream;
    std::array<std::uint8_t, kCreationRecordSize> record{};
    std::size_t got = 0;
    if (!S_ISDIR(st.st_mode) &&
        stream.Open(CreationStreamOf(path), Access::Read, Disposition::OpenExisting) == ERROR_SUCCESS &&
        stream.Read(record.data(), record.size(), got) == ERROR_SUCCESS && got == record.size() &&
        CreationFromRecord(record.data(), when))  // a damaged record is not used
        return ERROR_SUCCESS;
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        when = TimeOf(sx.stx_btime);
    else
        when = st.st_mtim;
    return ERROR_SUCCESS;
}

bool StreamStoreMissing(std::string_view file)
{
    return StreamStoreMissingIn(ParentOf(file));
}

bool StreamStoreMissingIn(std::string_view folder)
{
    struct stat st {};
    return ::lstat(StoreIn(folder).c_str(), &st) != 0 && errno == ENOENT;
}

WinError GetFileWithStreams(const std::string& path, FileWithStreams& out)
{
    out = FileWithStreams{};
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    struct statx sx {};
    if (sys::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return ErrorFor(errno, path);
    FileInfo& info = out.file;
    FillInfo(sx, info);
    out.created = (sx.stx_mask & STATX_BTIME) ? TimeOf(sx.stx_btime) : info.modified;
    out.identity = IdentityOf(sx);
    {
        // The file system's kind of the file looked at: asked of the file
        // the path leads to now, and taken only while that is the one
        // looked at (the same device and inode number).
        UniqueFd now(OpenOrdinaryAt(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0));
        struct stat st {};
        struct statfs fsInfo {};
        if (now.Ok() && ::fstat(now.Get(), &st) == 0 && st.st_dev == info.device && st.st_ino == info.inode &&
            ::fstatfs(now.Get(), &fsInfo) == 0)
            out.fileSystem = static_cast<std::uint64_t>(fsInfo.f_type);
    }
    if (info.isFolder) return ERROR_SUCCESS;

    // Most folders have no store: one failed open tells.
    HeldStore store;
    if (store.Open(ParentOf(path), false) != StoreLook::Open) return ERROR_SUCCESS;
    if (UniqueFd fd(OpenStoredStream(store, kResourceStream, path)); fd.Ok()) {
        struct stat st {};
        if (::fstat(fd.Get(), &st) == 0) {
            out.hasResource = true;
            out.resourceSize = static_cast<std::uint64_t>(st.st_size);
        }
    }
    if (UniqueFd fd(OpenStoredStream(store, kAfpInfoStream, path)); fd.Ok())
        (void)ReadFully(fd.Get(), out.afpInfo.data(), out.afpInfo.size(), out.afpInfoSize);
    if (UniqueFd fd(OpenStoredStream(store, kCreationTimeStream, path)); fd.Ok()) {
        std::array<std::uint8_t, kCreationRecordSize> record{};
        std::timespec given{};
        std::size_t got = 0;
        if (ReadFully(fd.Get(), record.data(), record.size(), got) == ERROR_SUCCESS && got == record.size() &&
            CreationFromRecord(record.data(), given))
            out.created = given;
    }
    return ERROR_SUCCESS;
}

WinError CreateSymlink(const std::string& target, const std::string& link)
{
    if (target.empty() || link.empty()) return ERROR_INVALID_PARAMETER;
    if (NamesStore(link) || SplitStreamPath(link, nullptr, nullptr)) return ERROR_INVALID_NAME;
    if (::symlink(target.c_str(), link.c_str()) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFor(errno, link);
    return ERROR_SUCCESS;
}

WinError ReadSymlink(const std::string& link, std::string& target)
{
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrorFor(errno, link);
    buffer.resize(static_cast<std::size_t>(n));
    target = std::move(buffer);
    return ERROR_SUCCESS;
}

WinError RealPath(const std::string& path, std::string& resolved)
{
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return ErrorFor(errno, path);
    resolved = r;
    std::free(r);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- listings

FolderReader::~FolderReader()
{
    Close();
}

FolderReader::FolderReader(FolderReader&& other) noexcept : dir_(other.dir_), folder_(std::move(other.folder_))
{
    other.dir_ = nullptr;
}

FolderReader& FolderReader::operator=(FolderReader&& other) noexcept
{
    if (this != &other) {
        Close();
        dir_ = other.dir_;
        folder_ = std::move(other.folder_);
        other.dir_ = nullptr;
    }
    return *this;
}

WinError FolderReader::Open(const std::string& folder, bool followLink)
{
    Close();
    int fd = -1;
    if (const WinError e = OpenFolderFd(folder, followLink, fd); e != ERROR_SUCCESS) return e;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const WinError e = ErrnoToWin32(errno);
        ::close(fd);
        return e;
    }
    dir_ = dir;
    folder_ = folder;
    return ERROR_SUCCESS;
}

bool FolderReader::Next(FolderEntry& entry)
{
    if (!dir_) return false;
    DIR* dir = static_cast<DIR*>(dir_);
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) return false;
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || IsStreamStoreName(name)) continue;
        entry = FolderEntry{};
        entry.name = std::string(name);
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        entry.isFolder = S_ISDIR(st.st_mode);
        entry.isFile = S_ISREG(st.st_mode);
        entry.isLink = S_ISLNK(st.st_mode);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        if (entry.isLink) {
            struct stat target {};
            entry.targetIsFolder = ::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        return true;
    }
}

void FolderReader::Close()
{
    if (dir_) {
        ::closedir(static_cast<DIR*>(dir_));
        dir_ = nullptr;
    }
}

WinError ListFolder(const std::string& folder, std::vector<FolderEntry>& entries, bool followLink)
{
    entries.clear();
    FolderReader reader;
    if (const WinError e = reader.Open(folder, followLink); e != ERROR_SUCCESS) return e;
    FolderEntry entry;
    while (reader.Next(entry))
        entries.push_back(std::move(entry));
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return ERROR_SUCCESS;
}

WinError LockFolder(const std::string& folder, UniqueFd& held)
{
    UniqueFd fd(sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Ok()) return ErrnoToWin32(errno);
    while (::flock(fd.Get(), LOCK_EX) != 0)
        if (errno != EINTR) return ErrnoToWin32(errno);
    held = std::move(fd);
    return ERROR_SUCCESS;
}

WinError IsFolderEmpty(const std::string& folder, bool& empty)
{
    FolderReader reader;
    if (const WinError e = reader.Open(folder); e != ERROR_SUCCESS) return e;
    FolderEntry entry;
    empty = !reader.Next(entry);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- volumes

WinError GetDiskSpace(const std::string& path, DiskSpace& space)
{
    space = DiskSpace{};
    struct statvfs vfs {};
    if (::statvfs(path.empty() ? "/" : path.c_str(), &vfs) != 0) return ErrorFor(errno, path);
    const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    space.availableToCaller = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    space.totalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
    space.freeBytes = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
    space.sectorSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(unit, UINT32_MAX));
    space.sectorsPerCluster = 1;
    return ERROR_SUCCESS;
}

std::string ProgramFilePath()
{
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return std::string();
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace plat
