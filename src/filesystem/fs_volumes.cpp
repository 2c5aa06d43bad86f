/*
 * Answers questions about volumes, opens, reads and writes files, and lists folders for callers
 * that hold UTF-16 paths, by turning those paths into native ones for the platform layer or POSIX.
 * A path that cannot be converted is refused before the system is asked. The volume functions that
 * take a path first climb to a parent that exists, so they also answer for a folder not yet made.
 * The open-file functions report classic Mac numbers, the volume functions the fs_ error codes.
 * FSIterator sits on the find functions: its constructor takes the first entry and Next() the
 * following ones, until its status is no longer 0.
 */
#include "filesystem/fs_volumes.h"

#include <cerrno>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesystem/fs_files.h"
#include "filesystem/fs_internal.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/utf.h"
#include "runtime/mac_errors.h"
#include "runtime/text_encodings.h"

using fs_detail::FromNative;
using fs_detail::FromWin;
using fs_detail::ToNative;

namespace {

// The nearest part of a path that exists (the path itself, or a parent).
std::string NearestExisting(std::string path)
{
    struct stat st {};
    // With only "/a" present, "/a/b/c" is cut to "/a/b" and then to "/a". A cut at the first slash
    // keeps that slash, and the break at "/" ends the loop even if the root itself cannot be
    // looked at. A relative path with no slash left gives an empty string, which callers treat as
    // not found.
    while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return std::string();
        path.erase(slash == 0 ? 1 : slash);
        if (path == "/") break;
    }
    return path;
}

[[nodiscard]] uint32_t Space(FSPathArg root, plat::DiskSpace& space)
{
    std::string native;
    if (root.empty() || !ToNative(root.view(), native)) return fs_ErrorFromWinError(plat::ERROR_INVALID_PARAMETER);
    const std::string existing = NearestExisting(native);
    if (existing.empty()) return fs_ErrorFromWinError(plat::ERROR_PATH_NOT_FOUND);
    return FromWin(plat::GetDiskSpace(existing, space));
}

// The volume of the folder held, asked through the system's record of the
// open folder (HeldFolder::Within).
[[nodiscard]] uint32_t SpaceOf(const plat::HeldFolder& folder, plat::DiskSpace& space)
{
    if (!folder.IsOpen()) return fs_ErrorFromWinError(plat::ERROR_INVALID_HANDLE);
    return FromWin(plat::GetDiskSpace(folder.Within(""), space));
}

// For example 6442450944 (0x180000000) becomes high 1 and low 0x80000000.
void Split(uint64_t value, uint32_t& high, uint32_t& low)
{
    high = static_cast<uint32_t>(value >> 32);
    low = static_cast<uint32_t>(value);
}

int16_t Mac(plat::WinError e)
{
    return e == 0 ? noErr : ConvertWinErrorToMacError(e);
}

// Looks at the two generic bits alone; rights given in other bits are ignored and give
// Access::None.
plat::Access AccessOf(uint32_t rights)
{
    const bool read = rights & kFSGenericRead;
    const bool write = rights & kFSGenericWrite;
    if (read && write) return plat::Access::ReadWrite;
    if (write) return plat::Access::Write;
    return read ? plat::Access::Read : plat::Access::None;
}

}  // namespace

// ---------------------------------------------------------------- volumes

uint32_t fs_GetDiskSectorSizeW(FSPathArg root, uint32_t& bytesPerSector)
{
    // Cleared first, so a failure leaves 0 and not the caller's old value.
    bytesPerSector = 0;
    plat::DiskSpace space;
    const uint32_t e = Space(root, space);
    if (e == 0) bytesPerSector = space.sectorSize;
    return e;
}

namespace {

// One byte count of the volume, in two 32-bit halves (0 and 0 on failure).
[[nodiscard]] uint32_t SpaceInHalves(FSPathArg root, uint64_t plat::DiskSpace::*count, uint32_t& high, uint32_t& low)
{
    high = low = 0;
    plat::DiskSpace space;
    const uint32_t e = Space(root, space);
    if (e == 0) Split(space.*count, high, low);
    return e;
}

}  // namespace

// The member pointer picks which count of DiskSpace is split; the capacity function below differs
// in that alone.
uint32_t fs_GetDiskFreeSpace(FSPathArg root, uint32_t& high, uint32_t& low)
{
    return SpaceInHalves(root, &plat::DiskSpace::availableToCaller, high, low);
}

uint32_t fs_GetDiskCapacity(FSPathArg root, uint32_t& high, uint32_t& low)
{
    return SpaceInHalves(root, &plat::DiskSpace::totalBytes, high, low);
}

// Unlike the path form, this never climbs to a parent: a folder that is not open is refused with
// ERROR_INVALID_HANDLE.
uint32_t fs_GetDiskSectorSizeOf(const plat::HeldFolder& folder, uint32_t& bytesPerSector)
{
    plat::DiskSpace space;
    const uint32_t e = SpaceOf(folder, space);
    bytesPerSector = e == 0 ? space.sectorSize : 0;
    return e;
}

uint32_t fs_GetDiskFreeSpaceOf(const plat::HeldFolder& folder, uint32_t& high, uint32_t& low)
{
    plat::DiskSpace space;
    const uint32_t e = SpaceOf(folder, space);
    Split(e == 0 ? space.availableToCaller : 0, high, low);
    return e;
}

// A fixed answer; the system is not asked.
bool fs_IsWindowsXPOrLater(std::string& text)
{
    text = "Windows XP";
    return true;
}

uint32_t fs_GetVolumeID(FSPathArg path)
{
    const std::u16string_view p = path.view();
    // Drive paths are told apart by letter alone, without asking whether the drive exists. "c:"
    // and "C:" both give 0x44480000 + 0x43 = 0x44480043, because the letter is raised to upper
    // case first.
    if (p.size() >= 2 && p[1] == u':') {
        const char16_t letter = fs_detail::AsciiUpper(p[0]);
        if (letter >= u'A' && letter <= u'Z') return 0x44480000u + letter;
    }
    std::string native;
    // A relative path has no volume of its own here and answers 0, as does one that cannot be
    // converted.
    if (p.empty() || p.front() != u'/' || !ToNative(p, native)) return 0;
    const std::string existing = NearestExisting(native);
    struct stat st {};
    if (existing.empty() || ::stat(existing.c_str(), &st) != 0) return 0;
    const uint64_t device = st.st_dev;
    // Folds the 64-bit device number into 32 bits: 0x100000803 gives 0x803 ^ 1 = 0x802. A result
    // of 0 is turned into 1, since 0 tells the caller that the volume is unknown.
    const uint32_t id = static_cast<uint32_t>(device ^ (device >> 32));
    return id == 0 ? 1 : id;
}

// ---------------------------------------------------------------- open files

int16_t fs_OpenFile(FSPathArg path, uint32_t access, FSHandle& handle)
{
    (void)handle.Close();  // a handle reused for another file gives up the first
    // By now the old file is closed, so a refused path leaves the caller without an open file.
    std::string native;
    if (path.empty() || !ToNative(path.view(), native)) return fnfErr;
    return Mac(handle.Open(native, AccessOf(access), plat::Disposition::OpenExisting));
}

int16_t fs_CreateNewFile(FSPathArg path)
{
    std::string native;
    // An unusable path is a bad name here, where fs_OpenFile calls it a missing file.
    if (path.empty() || !ToNative(path.view(), native)) return bdNamErr;
    FSHandle handle;
    return Mac(handle.Open(native, plat::Access::ReadWrite, plat::Disposition::CreateNew));
}

int16_t fs_ReadFile(FSHandle& handle, uint32_t count, uint32_t& read, void* buffer)
{
    read = 0;
    std::size_t got = 0;
    const plat::WinError e = handle.Read(buffer, count, got);
    // Stored before the error is looked at, so the caller learns of bytes that arrived ahead of a
    // failure.
    read = static_cast<uint32_t>(got);
    if (e != 0) return Mac(e);
    // With 40 bytes left, a request for 100 reads 40 and succeeds; the next one reads 0 and gives
    // eofErr. A request for 0 bytes is no end of file.
    return count > 0 && got == 0 ? eofErr : noErr;
}

int16_t fs_WriteFile(FSHandle& handle, uint32_t count, uint32_t& written, const void* buffer)
{
    std::size_t done = 0;
    const plat::WinError e = handle.Write(buffer, count, done);
    // Set on failure too, so a partial write can be told from none.
    written = static_cast<uint32_t>(done);
    return Mac(e);
}

int16_t fs_SetFilePosition(FSHandle& handle, int origin, int32_t distance)
{
    // Checked before the cast, which would otherwise make a SeekOrigin that names no origin.
    if (origin < 0 || origin > 2) return paramErr;
    return Mac(handle.Seek(distance, static_cast<plat::SeekOrigin>(origin)));
}

int16_t fs_GetFilePosition(FSHandle& handle, uint32_t& position)
{
    uint64_t pos = 0;
    const plat::WinError e = handle.Position(pos);
    // The caller's value stays as it was when the position cannot be had.
    if (e == 0) position = static_cast<uint32_t>(pos);
    return Mac(e);
}

int16_t fs_CloseFile(FSHandle& handle)
{
    // Closing a handle that is not open is an error here, while fs_OpenFile ignores the result of
    // its own close.
    if (!handle.IsOpen()) return Mac(plat::ERROR_INVALID_HANDLE);
    return Mac(handle.Close());
}

int16_t fs_GetHandleFileSize(FSHandle& handle, uint64_t& size)
{
    uint64_t value = 0;
    const plat::WinError e = handle.Size(value);
    if (e == 0) size = value;
    return Mac(e);
}

// ---------------------------------------------------------------- thin wrappers

FSHandle fs_CreateFileW(FSPathArg path, uint32_t access, uint32_t /*shareMode*/, void* /*security*/,
                        uint32_t disposition, uint32_t /*flags*/, void* /*templateFile*/, uint32_t* error)
{
    FSHandle handle;
    // Remains the answer when the path is usable but the disposition lies outside 1 to 5.
    plat::WinError e = plat::ERROR_INVALID_PARAMETER;
    std::string native;
    if (path.empty() || !ToNative(path.view(), native)) {
        e = plat::ERROR_PATH_NOT_FOUND;
    } else if (disposition >= kFSCreateNew && disposition <= kFSTruncateExisting) {
        // The order must follow the kFS disposition constants, which start at 1: kFSOpenExisting
        // is 3 and takes index 2.
        static constexpr plat::Disposition kDispositions[] = {
            plat::Disposition::CreateNew, plat::Disposition::CreateAlways, plat::Disposition::OpenExisting,
            plat::Disposition::OpenAlways, plat::Disposition::TruncateExisting};
        e = handle.Open(native, AccessOf(access), kDispositions[disposition - 1]);
    }
    // Written on success as well, when it is 0.
    if (error) *error = e;
    return handle;
}

namespace {

bool HasWildcard(std::string_view name)
{
    return name.find_first_of("*?") != std::string_view::npos;
}

// The next entry whose name matches the find's pattern. A name that is not
// UTF-8 is left out: no UTF-16 name would lead back to it.
bool NextMatch(FSFind& find, plat::FolderEntry& entry)
{
    while (find.reader.Next(entry)) {
        if (!plat::IsValidUtf8(entry.name)) continue;
        // FNM_NOESCAPE makes a backslash an ordinary character. As FNM_PERIOD is not given,
        // wildcards also match a leading dot.
        if (find.pattern == "*" || ::fnmatch(find.pattern.c_str(), entry.name.c_str(), FNM_NOESCAPE) == 0) return true;
    }
    return false;
}

void Fill(const plat::FolderEntry& entry, FSFindData& data)
{
    data.name = FromNative(entry.name);
    data.isFolder = entry.isFolder;
    data.isLink = entry.isLink;
    data.size = entry.size;
}

}  // namespace

FSFindHandle fs_FindFirstFileW(FSPathArg pattern, FSFindData& data)
{
    std::string native;
    if (pattern.empty() || !ToNative(pattern.view(), native)) return nullptr;
    auto find = std::make_unique<FSFind>();
    const auto slash = native.rfind('/');
    const std::string last = slash == std::string::npos ? native : native.substr(slash + 1);
    if (HasWildcard(last)) {
        const std::string folder =
            slash == std::string::npos ? std::string(".") : native.substr(0, slash == 0 ? 1 : slash);
        // On Windows "*.*" also finds names without a dot, while fnmatch would insist on one.
        find->pattern = last == "*.*" ? std::string("*") : last;
        plat::FolderEntry entry;
        // A folder that cannot be opened and one without a match both give null, so the caller
        // cannot tell them apart.
        if (find->reader.Open(folder) != 0 || !NextMatch(*find, entry)) return nullptr;
        Fill(entry, data);
        return find;
    }
    plat::FileInfo info;
    if (plat::GetFileInfo(native, info, false) != 0) return nullptr;
    data.name = FromNative(last);
    data.isFolder = info.isFolder;
    data.isLink = info.isLink;
    data.size = info.size;
    // Makes fs_FindNextFileW end at once, as this find has no folder open to read from.
    find->single = true;
    return find;
}

bool fs_FindNextFileW(FSFind& find, FSFindData& data)
{
    if (find.single) return false;
    plat::FolderEntry entry;
    if (!NextMatch(find, entry)) return false;
    Fill(entry, data);
    return true;
}

bool fs_RemoveDirectoryW(FSPathArg path)
{
    std::string native;
    return !path.empty() && ToNative(path.view(), native) && plat::RemoveFolder(native) == 0;
}

FILE* fs_fopen(FSPathArg path, FSPathArg mode)
{
    std::string native;
    if (path.empty() || mode.empty() || !ToNative(path.view(), native)) return nullptr;
    std::string narrowMode;
    for (const char16_t c : mode.view()) {
        // Mode letters are plain ASCII; refusing the rest keeps the narrowing cast below from
        // turning another character into a valid letter.
        if (c > 0x7F) return nullptr;
        narrowMode += static_cast<char>(c);
    }
    // The plus may stand anywhere after the first letter, so "r+b" and "rb+" both open for reading
    // and writing.
    const bool plus = narrowMode.find('+') != std::string::npos;
    int flags = O_CLOEXEC;
    switch (narrowMode[0]) {
        case 'r':
            flags |= plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return nullptr;
    }
    // Together with the O_CREAT of 'w' or 'a', this makes the open fail when the name already
    // exists.
    if (narrowMode.find('x') != std::string::npos) flags |= O_EXCL;
    // Created private (0600), as every file of the program.
    const int fd = plat::sys::open(native.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    // Only the letters kept here reach fdopen; 'x' has already done its work in the open flags.
    std::string streamMode;
    for (const char c : narrowMode)
        if (c == 'r' || c == 'w' || c == 'a' || c == '+' || c == 'b') streamMode += c;
    FILE* stream = ::fdopen(fd, streamMode.c_str());
    // A failed fdopen does not take over the descriptor, so it must be closed here. After success
    // it belongs to the stream and goes with fclose.
    if (!stream) ::close(fd);
    return stream;
}

// ---------------------------------------------------------------- path specs and iteration

uint32_t fs_MakeSpec(FSPathArg path, FSPathSpec& spec)
{
    bool isFolder = false;
    bool exists = false;
    // A missing path is no error at this point: it comes back through exists, so the spec is
    // filled before the final answer.
    if (const uint32_t e = fs_FileOrFolder(path, isFolder, &exists)) return e;
    spec.path = path.str();
    spec.name.clear();
    if (!path.empty())
        if (const uint32_t e = NameFromPath(path, spec.name)) return e;
    return exists ? 0 : kFSErr_MacFileNotFound;
}

uint32_t fs_GetSpecName(const FSPathSpec& spec, std::u16string& name)
{
    name = spec.name;
    return 0;
}

uint32_t fs_GetSpecNameNarrow(const FSPathSpec& spec, std::string& name)
{
    UTF16ToLatin1(spec.name, name);
    return 0;
}

FSIterator::FSIterator(FSPathSpec spec)
{
    bool isFolder = false;
    bool exists = false;
    if (fs_FileOrFolder(spec.path, isFolder, &exists) != 0) return;
    if (!exists) {
        mStatus = fnfErr;
        return;
    }
    FSFindData data;
    if (isFolder) {
        std::u16string pattern = spec.path;
        fs_AddTrailingSeparator(pattern);
        mFind = fs_FindFirstFileW(pattern + u"*", data);
        // The spec must be moved in before Take(), which builds the current path from mSpec.path.
        mSpec = std::move(spec);
        if (!mFind)
            mStatus = fnfErr;
        else
            Take(data);
    } else {
        mFind = fs_FindFirstFileW(spec.path, data);
        mSpec = std::move(spec);
    }
}

FSIterator::~FSIterator() = default;

// For the folder "/a" and the entry "b.txt" the current path becomes "/a/b.txt".
void FSIterator::Take(const FSFindData& data)
{
    mCurrentPath = mSpec.path;
    fs_AddTrailingSeparator(mCurrentPath);
    mCurrentPath += data.name;
    mCurrentName = data.name;
}

void FSIterator::Next()
{
    FSFindData data;
    if (mFind && fs_FindNextFileW(*mFind, data)) {
        Take(data);
        return;
    }
    // Nothing sets the status back to 0, so the end is final. The last entry's path and name stay
    // readable after it; test Current() before using them.
    mStatus = fnfErr;
}

FSIterator* FSIterator::Current()
{
    return mStatus == 0 ? this : nullptr;
}
