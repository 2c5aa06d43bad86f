/*
 * Unpacks a cabinet held in memory and hands its entries, one at a time, to a visitor or to files
 * below a folder. libmspack does the decompression but sees no real file: the Sys callbacks serve
 * its reads from a MemoryFile over the cabinet and collect its writes in one vector. ForEachEntry
 * sets up that callback table, checks each path and size before extracting, and reuses the vector
 * for the next entry, so the content given to a visitor is good only during the call.
 * ExtractToFolder supplies such a visitor, which reaches each target folder by folder through
 * descriptors.
 */
#include "platform/cabinet/cabinet.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/win32/unique_fd.h"
#include "platform/win32/utf.h"

namespace plat::cab {

// ---------------------------------------------------------------------------
// MemoryFile

std::size_t MemoryFile::Read(void* buffer, std::size_t count)
{
    // Seek and this method keep mPosition at or below the size, so the subtraction cannot wrap.
    // With 10 bytes, position 8 and count 5, it copies 2; at the end it copies 0.
    std::size_t n = std::min(count, mBytes.size() - mPosition);
    if (n > 0) std::memcpy(buffer, mBytes.data() + mPosition, n);
    mPosition += n;
    return n;
}

std::size_t MemoryFile::Write(const void*, std::size_t)
{
    errno = EBADF;
    return 0;
}

std::int64_t MemoryFile::Seek(std::int64_t distance, int origin)
{
    std::int64_t base = 0;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = static_cast<std::int64_t>(mPosition);
            break;
        case 2:
            base = static_cast<std::int64_t>(mBytes.size());
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    std::int64_t target = 0;
    // The sum is checked for overflow before its range. Landing exactly on the end is allowed: of
    // 10 bytes, origin 2 with distance -3 gives 7 and 0 gives 10, while 1 is refused and leaves
    // the position alone.
    if (__builtin_add_overflow(base, distance, &target) || target < 0 ||
        target > static_cast<std::int64_t>(mBytes.size())) {
        errno = EINVAL;
        return -1;
    }
    mPosition = static_cast<std::size_t>(target);
    return target;
}

// ---------------------------------------------------------------------------
// Entry paths

std::optional<std::string> SafeEntryPath(std::string_view stored)
{
    if (stored.empty() || !plat::IsValidUtf8(stored)) return std::nullopt;
    std::string path;
    std::size_t start = 0;
    // The test is <= so that a trailing separator still yields a last, empty part: "a/" is
    // refused, while "dir\a.txt" becomes "dir/a.txt".
    while (start <= stored.size()) {
        std::size_t end = stored.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = stored.size();
        std::string_view part = stored.substr(start, end - start);
        // Also refuses a leading separator (an absolute path): its first part is empty.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        for (char ch : part) {
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed
            // and would count as control characters.
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return std::nullopt;
        }
        if (!path.empty()) path += '/';
        path += part;
        start = end + 1;
    }
    return path;
}

// ---------------------------------------------------------------------------
// libmspack system over memory

namespace {

constexpr char kCabinetName[] = "<cabinet in memory>";
constexpr char kSinkName[] = "<entry in memory>";
// Nothing the program carries comes near this; it only bounds what a
// damaged cabinet can make us allocate.
constexpr std::uint32_t kMaxEntrySize = 256u << 20;
// Reserved before an entry is unpacked. A larger entry grows the vector as its bytes arrive, so a
// false stated size alone costs at most 16 MiB.
constexpr std::size_t kInitialReserve = 16u << 20;

// One open "file" of the decompressor: the cabinet being read or the memory
// an entry is decompressed into.
struct Handle {
    // SysOpen sets either input or output, and the other callbacks tell a reading handle from a
    // writing one by which is set.
    std::unique_ptr<MemoryFile> input;
    std::vector<std::uint8_t>* output = nullptr;
    std::size_t outputLimit = 0;
};

struct MemorySystem {
    mspack_system sys;  // first member: libmspack hands its address back to us
    Bytes cabinet;
    std::vector<std::uint8_t>* sink = nullptr;
    std::size_t sinkLimit = 0;
};

Handle* AsHandle(mspack_file* file)
{
    return reinterpret_cast<Handle*>(file);
}

// The callbacks are called from C: nothing may be thrown through them.
mspack_file* SysOpen(mspack_system* self, const char* name, int mode) noexcept
try {
    auto* ms = reinterpret_cast<MemorySystem*>(self);
    auto handle = std::make_unique<Handle>();
    if (mode == MSPACK_SYS_OPEN_READ && std::strcmp(name, kCabinetName) == 0) {
        handle->input = std::make_unique<MemoryFile>(ms->cabinet);
    } else if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, kSinkName) == 0 && ms->sink) {
        // Empties the vector but keeps its capacity, so entries share one buffer.
        ms->sink->clear();
        handle->output = ms->sink;
        handle->outputLimit = ms->sinkLimit;
    } else {
        return nullptr;  // only the cabinet in memory is ever read
    }
    // The library owns the handle from here until it calls SysClose, which deletes it.
    return reinterpret_cast<mspack_file*>(handle.release());
} catch (...) {
    return nullptr;
}

void SysClose(mspack_file* file)
{
    delete AsHandle(file);
}

int SysRead(mspack_file* file, void* buffer, int bytes)
{
    Handle* h = AsHandle(file);
    if (!h->input || bytes < 0) return -1;
    return static_cast<int>(h->input->Read(buffer, static_cast<std::size_t>(bytes)));
}

int SysWrite(mspack_file* file, void* buffer, int bytes) noexcept
try {
    Handle* h = AsHandle(file);
    if (!h->output || bytes < 0) return -1;
    if (h->output->size() + static_cast<std::size_t>(bytes) > h->outputLimit)
        return -1;  // more than the entry said it holds
    auto* p = static_cast<const std::uint8_t*>(buffer);
    h->output->insert(h->output->end(), p, p + bytes);
    return bytes;
} catch (...) {
    return -1;
}

int SysSeek(mspack_file* file, off_t offset, int mode)
{
    Handle* h = AsHandle(file);
    if (!h->input) return -1;
    int origin = mode == MSPACK_SYS_SEEK_START ? 0 : mode == MSPACK_SYS_SEEK_CUR ? 1 : 2;
    return h->input->Seek(offset, origin) < 0 ? -1 : 0;
}

off_t SysTell(mspack_file* file)
{
    Handle* h = AsHandle(file);
    return h->input ? static_cast<off_t>(h->input->Tell()) : static_cast<off_t>(h->output->size());
}

void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes)
{
    return std::malloc(bytes);
}
void SysFree(void* p)
{
    std::free(p);
}
void SysCopy(void* src, void* dest, size_t bytes)
{
    // The library passes the source first, while memmove takes the destination first.
    std::memmove(dest, src, bytes);
}

struct DecompressorDeleter {
    void operator()(mscab_decompressor* d) const { mspack_destroy_cab_decompressor(d); }
};

// ---------------------------------------------------------------------------
// Writing below the destination without following links

using plat::UniqueFd;

// Opens (making it when missing) the folder `name` inside `parent`; a link
// in its place is refused. A folder it made goes again when its descriptor
// is refused.
UniqueFd OpenSubfolder(int parent, const std::string& name)
{
    // Making comes first and EEXIST is accepted; whatever already has the name is then judged by
    // the openat flags, which take a real directory and no link.
    const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return UniqueFd();
    UniqueFd folder(
        plat::OrdinaryDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!folder.Ok() && made) {
        // unlinkat may overwrite errno, which the caller reports as the reason.
        const int error = errno;
        (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        errno = error;
    }
    return folder;
}

[[nodiscard]] bool WriteAll(int fd, Bytes content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes one entry; errno tells why when it answers false.
[[nodiscard]] bool WriteEntry(int destination, const std::string& path, Bytes content)
{
    // A duplicate, because the loop below replaces folder at each step and closes what it held;
    // the caller's descriptor must stay open for later entries.
    UniqueFd folder(plat::OrdinaryDescriptor(::fcntl(destination, F_DUPFD_CLOEXEC, 0)));
    if (!folder.Ok()) return false;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        // For "a/b/c.txt" this opens a, then b inside a, and leaves "c.txt" as the file name.
        folder = OpenSubfolder(folder.Get(), path.substr(start, slash - start));
        if (!folder.Ok()) return false;
        start = slash + 1;
    }
    std::string name = path.substr(start);
    // Non-blocking, so that a FIFO planted at the name fails at once instead
    // of holding the extraction; only a regular file is written. A file whose
    // descriptor is refused is neither emptied nor left made.
    UniqueFd file(plat::OpenOrdinaryAt(folder.Get(), name.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                                       0600));
    if (!file.Ok()) return false;
    struct stat facts {};
    if (::fstat(file.Get(), &facts) != 0) return false;
    if (!S_ISREG(facts.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // The mode given at opening applies just to a new file and is cut by the umask; fchmod gives
    // an existing file 0600 too.
    if (::fchmod(file.Get(), 0600) != 0 || !WriteAll(file.Get(), content)) return false;
    // Some write errors show up first at close, so its result counts.
    return file.Close() == 0;
}

}  // namespace

bool ForEachEntry(Bytes cabinet, const EntryVisitor& visit, Error& err)
{
    err = Error{};
    std::vector<std::uint8_t> content;
    MemorySystem ms{};
    ms.sys.open = SysOpen;
    ms.sys.close = SysClose;
    ms.sys.read = SysRead;
    ms.sys.write = SysWrite;
    ms.sys.seek = SysSeek;
    ms.sys.tell = SysTell;
    ms.sys.message = SysMessage;
    ms.sys.alloc = SysAlloc;
    ms.sys.free = SysFree;
    ms.sys.copy = SysCopy;
    ms.cabinet = cabinet;
    ms.sink = &content;

    // Declared after ms and content so that it is destroyed before them: destroying the
    // decompressor still calls the free callback in ms.
    std::unique_ptr<mscab_decompressor, DecompressorDeleter> d(mspack_create_cab_decompressor(&ms.sys));
    if (!d) {
        err.library = MSPACK_ERR_NOMEMORY;
        return false;
    }
    mscabd_cabinet* cab = d->open(d.get(), kCabinetName);
    if (!cab) {
        err.library = d->last_error(d.get());
        return false;
    }
    bool ok = true;
    for (mscabd_file* f = cab->files; f && ok; f = f->next) {
        std::optional<std::string> path = SafeEntryPath(f->filename ? f->filename : "");
        if (!path || f->length > kMaxEntrySize) {
            err.library = MSPACK_ERR_DATAFORMAT;
            err.sysError = EINVAL;
            err.entry = f->filename ? f->filename : "";
            ok = false;
            break;
        }
        ms.sinkLimit = f->length;
        content.reserve(std::min<std::size_t>(f->length, kInitialReserve));
        int rc = d->extract(d.get(), f, kSinkName);
        // Too many bytes already failed in SysWrite; this also catches too few, such as 90 bytes
        // for an entry stated as 100.
        if (rc != MSPACK_ERR_OK || content.size() != f->length) {
            err.library = rc != MSPACK_ERR_OK ? rc : MSPACK_ERR_DECRUNCH;
            err.entry = *path;
            ok = false;
            break;
        }
        Entry entry{*path, f->length};
        if (!visit(entry, content)) {
            if (err.entry.empty()) err.entry = *path;
            ok = false;
        }
    }
    // Failures in the loop break instead of returning, so the cabinet is closed here, while the
    // decompressor still exists.
    d->close(d.get(), cab);
    return ok;
}

bool ExtractToFolder(Bytes cabinet, const std::string& destination, const EntryFilter& keep, Error& err)
{
    err = Error{};
    UniqueFd root(plat::OrdinaryDescriptor(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!root.Ok()) {
        err.library = MSPACK_ERR_OPEN;
        err.sysError = errno;
        return false;
    }
    int writeErrno = 0;
    bool ok = ForEachEntry(
        cabinet,
        [&](const Entry& entry, Bytes content) {
            // True for a skipped entry, since false would end the whole walk as a failure.
            if (keep && !keep(entry, content)) return true;
            if (WriteEntry(root.Get(), entry.path, content)) return true;
            // Saved at once, before closing the cabinet can change errno.
            writeErrno = errno;
            return false;
        },
        err);
    // A write failure gets its codes here; for other failures the record made by ForEachEntry
    // stands.
    if (!ok && writeErrno != 0) {
        err.library = MSPACK_ERR_WRITE;
        err.sysError = writeErrno;
    }
    return ok;
}

}  // namespace plat::cab
