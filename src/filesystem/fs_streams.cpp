/*
 * Gets a file's sizes, dates, type, creator and flags from the file itself, its AfpInfo and
 * resource streams (reached by adding a suffix to its path) and its sidecar. A type absent from
 * AfpInfo may come from a table of extensions, depending on the entry point. A second group of
 * functions notes which file was picked, then later tells whether a file seen is still that one.
 * Both meet in fs_FPBFromPath, which splits a path into the record's name and folder, notes the
 * pick and only then reads the file's information. Record layouts are fixed byte offsets that the
 * builders and readers here share, so they must change together.
 */
#include "filesystem/fs_streams.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "filesystem/fs_files.h"
#include "filesystem/fs_internal.h"
#include "runtime/file_record_services.h"
#include "runtime/time_dates.h"

using fs_detail::FromWin;
using fs_detail::Log;
using fs_detail::ToNative;

namespace {

// Stores the high byte first by shifting, so the result depends on neither the host's byte order
// nor the alignment of `at`: 0x504D7367 becomes 50 4D 73 67.
void PutBE32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

void PutBE16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint32_t GetBE32(const uint8_t* at)
{
    // Each byte is widened before the shift: a plain uint8_t promotes to int, and 0x80 or more
    // shifted by 24 would not fit in one.
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

uint16_t GetBE16(const uint8_t* at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// Reads up to `limit` bytes of a file (or stream path); empty when it cannot.
std::vector<uint8_t> ReadHead(std::u16string_view path, std::size_t limit)
{
    std::string native;
    std::vector<uint8_t> bytes(limit);
    plat::FileHandle file;
    std::size_t got = 0;
    // The conditions run left to right, so nothing is opened without a converted path. A failed
    // read also drops a partial count; callers judge which fields exist by the length alone.
    if (!ToNative(path, native) || file.Open(native, plat::Access::Read, plat::Disposition::OpenExisting) != 0 ||
        file.Read(bytes.data(), bytes.size(), got) != 0)
        got = 0;
    bytes.resize(got);
    return bytes;
}

std::u16string StreamPath(std::u16string_view path, const char16_t* suffix)
{
    return std::u16string(path) + suffix;
}

// The file's AfpInfo record as far as it can be read (empty when none).
std::vector<uint8_t> ReadAfpInfo(std::u16string_view path)
{
    return ReadHead(StreamPath(path, kFSAfpInfoStreamSuffix), kFSAfpInfoSize);
}

// Type and creator from an AfpInfo record; false (both untouched) when the
// record is too short to hold them.
bool AfpTypeAndCreator(const std::vector<uint8_t>& afp, uint32_t& type, uint32_t& creator)
{
    // The creator ends at byte 24. The flags take two bytes more, so their readers test for 26
    // separately, and a 24-byte record still gives type and creator.
    if (afp.size() < 24) return false;
    type = GetBE32(&afp[16]);
    creator = GetBE32(&afp[20]);
    return true;
}

// Size of a file or stream; false when it does not exist.
bool SizeOf(std::u16string_view path, uint64_t& size, plat::WinError* error = nullptr)
{
    std::string native;
    plat::FileInfo info;
    // `error` is written on success too (as 0), while `size` is written only on success, so a
    // caller's starting value survives a failure.
    const plat::WinError e = ToNative(path, native) ? plat::GetFileInfo(native, info) : plat::ERROR_INVALID_NAME;
    if (error) *error = e;
    if (e != 0) return false;
    size = info.size;
    return true;
}

// The creation time the file was given (plat::SetCreationTime), else its
// birth time, else the last write.
std::timespec CreationTime(const std::string& native, const std::timespec& modified)
{
    std::timespec created{};
    return plat::GetCreationTime(native, created) == 0 ? created : modified;
}

struct ExtensionRow {
    // Upper case and without the period, as FromExtensionTable prepares the text it compares. A
    // key in another form would never match.
    const char16_t* key;
    uint32_t type;
    uint32_t creator;
};

// Type and creator of files that carry no Finder information.
constexpr ExtensionRow kExtensionTable[] = {
    {u"PMSG", 0x504D7367, 0x494D3031}, {u"RBI", 0x5242494D, 0x334D3136}, {u"TIF", 0x54494646, 0},
    {u"TIFF", 0x54494646, 0},          {u"PSD", 0x38425053, 0},          {u"SCT", 0x2E2E4354, 0},
    {u"EPS", 0x45505346, 0},
};

// Leaves `area` alone when no row matches, so callers set their defaults first. "scan.tif" yields
// ".tif", then "TIF", then type 0x54494646 with creator 0.
bool FromExtensionTable(std::u16string_view path, FinderArea& area)
{
    std::u16string extension;
    fs_GetExtension(path, extension);
    // Fewer than two units is no extension or a lone period, which no key can match.
    if (extension.size() < 2) return false;
    extension.erase(0, 1);
    for (auto& c : extension)
        c = fs_detail::AsciiUpper(c);
    for (const ExtensionRow& row : kExtensionTable) {
        if (extension == row.key) {
            area.type = row.type;
            area.creator = row.creator;
            return true;
        }
    }
    return false;
}

}  // namespace

std::array<uint8_t, kFSAfpInfoSize> fs_MakeAfpInfo(uint32_t type, uint32_t creator, uint16_t flags)
{
    // Starts zero-filled, so bytes not set below stay 0. The version is little-endian, but type,
    // creator and flags are big-endian, as GetBE32 and GetBE16 expect them at 16, 20 and 24.
    std::array<uint8_t, kFSAfpInfoSize> record{};
    record[0] = 'A';
    record[1] = 'F';
    record[2] = 'P';
    record[6] = 0x01;  // version 0x00010000, little-endian
    PutBE32(&record[16], type);
    PutBE32(&record[20], creator);
    PutBE16(&record[24], flags);
    return record;
}

std::array<uint8_t, kFSSidecarHeaderSize> fs_MakeSidecarHeader(uint32_t createdSeconds1904, uint32_t type,
                                                               uint32_t creator)
{
    std::array<uint8_t, kFSSidecarHeaderSize> header{};
    PutBE32(&header[0], 0x03681093);
    PutBE16(&header[8], 0x0102);
    // Moves the date from the 1904 epoch to the 1970 one in unsigned arithmetic: a date one second
    // before 1970 wraps to 0xFFFFFFFF, the bit pattern of -1.
    PutBE32(&header[24], createdSeconds1904 - kFSSeconds1904To1970);
    // fs_GetSidecarTypeAndCreator reads these two fields back from the same offsets.
    PutBE32(&header[32], type);
    PutBE32(&header[36], creator);
    return header;
}

uint32_t fs_SidecarPath(FSPathArg path, std::u16string& sidecar)
{
    std::u16string parent;
    std::u16string name;
    if (const uint32_t e = fs_ParentPath(path, parent)) return e;
    if (const uint32_t e = NameFromPath(path, name)) return e;
    // The parent already ends in a separator, so none is added before the sidecar folder:
    // "/a/b.txt" becomes "/a/", the folder, "/" and "b.txt". On an error above, `sidecar` is left
    // as it was.
    sidecar = parent + kFSSidecarFolder + fs_NativeSeparatorString() + name;
    return 0;
}

uint32_t fs_GetFileInformation(FSPathArg path, uint64_t& totalSize, uint32_t& creator, uint32_t& type,
                               uint32_t* created, uint32_t* modified, bool localTime, uint64_t* dataSize,
                               uint64_t* resourceSize)
{
    // Sizes are cleared before the first check, so a failure reports zero. Type, creator and dates
    // are written only once a regular file has been found.
    totalSize = 0;
    if (dataSize) *dataSize = 0;
    if (resourceSize) *resourceSize = 0;
    if (const uint32_t e = fs_detail::CheckPathArgument(path, "fs_GetFileInformation")) return e;
    std::string native;
    plat::FileInfo info;
    // A path that cannot be converted is reported like a missing file.
    const plat::WinError e =
        ToNative(path.view(), native) ? plat::GetFileInfo(native, info) : plat::ERROR_FILE_NOT_FOUND;
    // A folder, pipe, socket or device is no file (opening a pipe would wait
    // for its writer).
    if (e != 0 || !S_ISREG(info.mode)) {
        Log("fs_GetFileInformation: The file to receive info from does not exists.\n");
        // No error here means that something exists at the path but is not a regular file.
        if (e == 0) return kFSErr_NotAFile;
        return e == plat::ERROR_FILE_NOT_FOUND || e == plat::ERROR_PATH_NOT_FOUND ? kFSErr_FileNotFound : FromWin(e);
    }

    if (created) *created = fs_detail::SecondsSince1904(CreationTime(native, info.modified), localTime);
    if (modified) *modified = fs_detail::SecondsSince1904(info.modified, localTime);

    totalSize = info.size;
    if (dataSize) *dataSize = info.size;
    uint64_t forkSize = 0;
    // A missing resource stream is normal and adds nothing. With 1000 data bytes and a 200-byte
    // stream, the total is 1200 and the parts are 1000 and 200.
    if (SizeOf(StreamPath(path.view(), kFSResourceStreamSuffix), forkSize)) {
        totalSize += forkSize;
        if (resourceSize) *resourceSize = forkSize;
    }

    // Set first because AfpTypeAndCreator writes nothing for a short or absent record. The
    // extension table is not consulted here, unlike in fs_GetTypeAndCreator.
    creator = kFSUnknownFourCC;
    type = kFSUnknownFourCC;
    AfpTypeAndCreator(ReadAfpInfo(path.view()), type, creator);
    return 0;
}

// Returns a Windows error number rather than a module-3 code. File and stream details come from
// one platform call, not from separate lookups by path.
uint32_t fs_GetCatalogInformation(FSPathArg path, bool localTime, FSCatalogInformation& out)
{
    out = FSCatalogInformation{};
    std::string native;
    if (path.empty() || !ToNative(path.view(), native)) return plat::ERROR_INVALID_NAME;
    plat::FileWithStreams read;
    if (const plat::WinError e = plat::GetFileWithStreams(native, read)) return e;
    // Filled before the folder test, so a caller refused with ERROR_ACCESS_DENIED still learns the
    // folder's identity, time and file system. A device or pipe is not refused: it returns 0 with
    // isFile false, which callers must check.
    out.identity = read.identity;
    out.isFile = !read.file.isFolder && S_ISREG(read.file.mode);
    out.modifiedTime = read.file.modified;
    out.fileSystem = read.fileSystem;
    if (read.file.isFolder) return plat::ERROR_ACCESS_DENIED;
    out.dataSize = read.file.size;
    out.resourceSize = read.hasResource ? read.resourceSize : 0;
    out.created = fs_detail::SecondsSince1904(read.created, localTime);
    out.modified = fs_detail::SecondsSince1904(read.file.modified, localTime);
    static_assert(kFSAfpInfoSize <= sizeof read.afpInfo);
    const std::vector<uint8_t> afp(read.afpInfo.begin(), read.afpInfo.begin() + static_cast<std::ptrdiff_t>(read.afpInfoSize));
    // The table is only a fallback; if it has no row either, the finder area keeps its initial
    // type and creator and the call still succeeds.
    if (!AfpTypeAndCreator(afp, out.finder.type, out.finder.creator)) (void)FromExtensionTable(path.view(), out.finder);
    if (afp.size() >= 26) out.finder.flags = GetBE16(&afp[24]);
    return 0;
}

uint32_t fs_GetTypeAndCreator(FSPathArg path, FinderArea& area)
{
    area.type = kFSUnknownFourCC;
    area.creator = kFSUnknownFourCC;
    if (path.empty()) return kFSErr_InvalidParameter;
    // A record long enough wins even if its type is zero. The table needs only the path's text, so
    // a missing file named "x.tif" also gets a type.
    if (AfpTypeAndCreator(ReadAfpInfo(path.view()), area.type, area.creator)) return 0;
    return FromExtensionTable(path.view(), area) ? 0 : kFSErr_Internal;
}

uint32_t fs_GetTypeAndCreator(FSPathArg path, uint32_t& type, uint32_t& creator)
{
    FinderArea area;
    const uint32_t e = fs_GetTypeAndCreator(path, area);
    // Copied back on an error too, when both are kFSUnknownFourCC.
    type = area.type;
    creator = area.creator;
    return e;
}

// Having no flags is not an error: an empty path or a record under 26 bytes gives flags 0 and
// result 0.
uint32_t fs_GetFinderFlags(FSPathArg path, FinderArea& area)
{
    area.flags = 0;
    if (path.empty()) return 0;
    const auto afp = ReadAfpInfo(path.view());
    if (afp.size() >= 26) area.flags = GetBE16(&afp[24]);
    return 0;
}

uint32_t fs_GetFinderFlags(FSPathArg path, uint16_t& flags)
{
    FinderArea area;
    const uint32_t e = fs_GetFinderFlags(path, area);
    flags = area.flags;
    return e;
}

uint32_t fs_GetTotalFileSize(FSPathArg path, uint32_t& high, uint32_t& low)
{
    high = 0;
    low = 0;
    if (path.empty()) return kFSErr_MacFileNotFound;
    uint64_t size = 0;
    plat::WinError e = 0;
    // A missing file is an error, but another failure returns 0 with both halves zero.
    if (!SizeOf(path.view(), size, &e))
        return e == plat::ERROR_FILE_NOT_FOUND || e == plat::ERROR_PATH_NOT_FOUND ? kFSErr_MacFileNotFound : 0;
    uint64_t forkSize = 0;
    if (SizeOf(StreamPath(path.view(), kFSResourceStreamSuffix), forkSize)) size += forkSize;
    // 5 GiB is 0x140000000 bytes, which splits into high 1 and low 0x40000000.
    high = static_cast<uint32_t>(size >> 32);
    low = static_cast<uint32_t>(size);
    return 0;
}

uint32_t fs_GetSidecarTypeAndCreator(FSPathArg path, FinderArea& area)
{
    std::u16string sidecar;
    if (path.empty() || fs_SidecarPath(path, sidecar) != 0) return 0;
    const auto header = ReadHead(sidecar, kFSSidecarHeaderSize);
    // The creator ends at byte 40. A missing or shorter sidecar leaves the caller's type and
    // creator in place, and the result is still 0.
    if (header.size() >= 40) {
        area.type = GetBE32(&header[32]);
        area.creator = GetBE32(&header[36]);
    }
    return 0;
}

uint32_t fs_GetSidecarTypeAndCreator(FSPathArg path, uint32_t& type, uint32_t& creator)
{
    FinderArea area;
    // Seeded with the caller's values, because the call below leaves them unchanged when there is
    // no usable sidecar and they are copied back regardless.
    area.type = type;
    area.creator = creator;
    const uint32_t e = fs_GetSidecarTypeAndCreator(path, area);
    type = area.type;
    creator = area.creator;
    return e;
}

uint32_t fs_NotePickedFile(FSPathArg path, PickedIdentity& picked, fs_RefusedLink* refused)
{
    // Cleared before the first return, so a failure cannot leave parts of an earlier pick behind.
    picked = PickedIdentity{};
    if (refused) *refused = fs_RefusedLink{};
    std::string native;
    if (path.empty() || !ToNative(path.view(), native)) return kFSErr_FileNotFound;
    // The way is walked as a receive folder's is, a link followed only where
    // no one else could have put it, and the file reached is looked at
    // itself, never through its path again.
    plat::PickedLook look;
    plat::UntrustedLink untrusted;
    if (const plat::WinError e = plat::LookAtPickedFile(native, look, untrusted); e != 0) {
        // A refused link is told from an ordinary denied permission by its recorded path. Only the
        // link case fills `refused`; the other goes through FromWin below.
        if (e == plat::ERROR_ACCESS_DENIED && !untrusted.path.empty()) {
            if (refused) *refused = fs_detail::RefusedLinkOf(untrusted);
            return kFSErr_MacAccessDenied;
        }
        return e == plat::ERROR_FILE_NOT_FOUND || e == plat::ERROR_PATH_NOT_FOUND ? kFSErr_FileNotFound : FromWin(e);
    }
    if (!look.isFile) return kFSErr_NotAFile;
    const plat::FileIdentity& id = look.identity;
    picked.flags = kPickedNoted;
    picked.device = id.device;
    picked.inode = id.inode;
    // Recorded only where the file system reports it. The flag keeps an absent birth time from
    // being compared as if it were a real zero.
    if (id.bornKnown) {
        picked.flags |= kPickedBornKnown;
        picked.bornSeconds = static_cast<int64_t>(id.born.tv_sec);
        picked.bornNanoseconds = static_cast<uint32_t>(id.born.tv_nsec);
    }
    // Chooses how IsPicked will compare later: by size and modification time where inode numbers
    // do not last, otherwise by device and inode, with the generation if known.
    if (!plat::KeepsLastingInodes(look.fileSystem)) {
        // Its inode (and with it a generation number) lasts only while the
        // inode is cached: the file is told by what its file system keeps.
        picked.flags |= kPickedToldByLook;
        picked.size = look.info.size;
        picked.modifiedSeconds = static_cast<int64_t>(look.info.modified.tv_sec);
        picked.modifiedNanoseconds = static_cast<uint32_t>(look.info.modified.tv_nsec);
    } else if (id.generationKnown) {
        picked.flags |= kPickedGenerationKnown;
        picked.generation = id.generation;
    }
    return 0;
}

namespace {

// What a look saw of a file, as fs_IsPickedFile compares it.
struct SeenFile {
    // A reference, so the look or catalogue must outlive this object. Both callers build it as a
    // temporary for a single IsPicked call.
    const plat::FileIdentity& identity;
    bool isFile;
    uint64_t size;
    std::timespec modified;
    uint64_t fileSystem;
};

// Compares by the method fixed when the pick was noted, not by what the new look happens to offer.
// A record that was never noted matches nothing.
bool IsPicked(const PickedIdentity& picked, const SeenFile& seen)
{
    if ((picked.flags & kPickedNoted) == 0) return false;
    const plat::FileIdentity& id = seen.identity;
    // A birth time counts against a match only when both sides know it; one missing on either side
    // is no difference.
    const bool bornDiffers = (picked.flags & kPickedBornKnown) != 0 && id.bornKnown &&
                             (picked.bornSeconds != static_cast<int64_t>(id.born.tv_sec) ||
                              picked.bornNanoseconds != static_cast<uint32_t>(id.born.tv_nsec));
    if ((picked.flags & kPickedToldByLook) != 0) {
        // A file seen where inode numbers last is not one picked where they
        // do not: no file goes from one file system to another unchanged.
        if (!seen.isFile || plat::KeepsLastingInodes(seen.fileSystem)) return false;
        // Device and inode are left out, since they may have changed for the same file. The times
        // must agree to the nanosecond: equal size and seconds with 5 against 6 nanoseconds is
        // another file.
        return picked.size == seen.size && picked.modifiedSeconds == static_cast<int64_t>(seen.modified.tv_sec) &&
               picked.modifiedNanoseconds == static_cast<uint32_t>(seen.modified.tv_nsec) && !bornDiffers;
    }
    // Size and modification time are not compared here, so a file edited in place is still the
    // picked one, while a replacement with a new inode is not.
    if (picked.device != id.device || picked.inode != id.inode || bornDiffers) return false;
    // Catches an inode number reused for a new file, which device and inode alone would accept. It
    // is skipped unless both sides know the generation.
    if ((picked.flags & kPickedGenerationKnown) != 0 && id.generationKnown && picked.generation != id.generation)
        return false;
    return true;
}

}  // namespace

bool fs_IsPickedFile(const PickedIdentity& picked, const plat::PickedLook& seen)
{
    return IsPicked(picked, {seen.identity, seen.isFile, seen.info.size, seen.info.modified, seen.fileSystem});
}

bool fs_IsPickedFile(const PickedIdentity& picked, const FSCatalogInformation& seen)
{
    // Passes the data size without the resource stream, because the size noted at the pick was the
    // file's own.
    return IsPicked(picked, {seen.identity, seen.isFile, seen.dataSize, seen.modifiedTime, seen.fileSystem});
}

uint32_t fs_FPBFromPath(FSPathArg path, uint32_t contactId, fpb& record, FSPathArg relativePath, bool readInformation,
                        fs_RefusedLink* refused)
{
    if (refused) *refused = fs_RefusedLink{};
    std::u16string name;
    if (const uint32_t e = NameFromPath(path, name)) return e;
    const std::u16string_view full = path.view();
    // Final separators are skipped before looking for the one that ends the folder. In "/a/b/" the
    // last other character is at 3 and the separator before it at 2, giving folder "/a/" beside
    // the name "b/". A path without a separator before its name gives an empty folder.
    const auto lastNonSep = full.find_last_not_of(fs_NativeSeparator());
    const auto sepBefore = lastNonSep == std::u16string_view::npos ? std::u16string_view::npos
                                                                   : full.rfind(fs_NativeSeparator(), lastNonSep);
    const std::u16string folder(sepBefore == std::u16string_view::npos ? std::u16string_view()
                                                                       : full.substr(0, sepBefore + 1));

    std::u16string relative = relativePath.str();
    fs_AddTrailingSeparator(relative);
    // A name or path that the block cannot hold whole is refused: stored cut,
    // it would name another file or none. So is a name longer than the
    // system takes (NAME_MAX bytes, fewer than 255 units outside ASCII need).
    if (name.size() > 255 || folder.size() > 1023 || relative.size() > 1023) return kFSErr_NameTooLong;
    // The limit here is in bytes: 100 characters of three bytes each pass the test above but need
    // 300 bytes.
    if (std::string native; fs_detail::ToNative(name, native) && native.size() > NAME_MAX) return kFSErr_NameTooLong;

    // Read once, so that time_stamp and date_submitted agree.
    const uint32_t now = GetLocalSeconds();
    record.time_stamp = now;
    record.job_id = 0;
    record.client_id = contactId;
    record.file_status = 100;
    record.in_mail_folder = 0;
    DB_Files_SetNameW(&record, name.c_str());
    DB_Files_SetPathW(&record, folder.c_str());
    DB_Files_SetRelativePathW(&record, relative.c_str());
    record.jobticket_id = 0;
    record.date_submitted = now;
    record.date_transmitted = 0;

    // From here on, a failure is returned with the record's names, paths and dates already filled
    // in.
    uint32_t result = 0;
    record.picked_file = PickedIdentity{};
    if (readInformation) {
        // The way is judged first: nothing is read through a link that is
        // not followed.
        result = fs_NotePickedFile(path, record.picked_file, refused);
        // Runs only after the pick was noted. Without it, file_size and the other fields it fills
        // keep what the caller's record held.
        if (result == 0)
            result = fs_GetFileInformation(path, record.file_size, record.file_creator, record.file_type,
                                           &record.date_created, &record.date_modified, true);
        // A noted identity is kept only if the information was read as well, so a failed record
        // cannot match a file later.
        if (result != 0) record.picked_file = PickedIdentity{};
    }
    // Derived from file_size even when nothing was read, and capped instead of wrapped: 4294967296
    // would otherwise become 0. The value 0xFFFFFFFF therefore means that size or more, and
    // file_size holds the exact one.
    record.file_size32 =
        record.file_size >= (uint64_t{1} << 32) ? 0xFFFFFFFFu : static_cast<uint32_t>(record.file_size);
    return result;
}

// `kind` has no effect, and a nonzero `flag` asks for the file's information. The caller is not
// told which link was refused, only the error code.
uint32_t fs_FPBFromPath(FSPathArg path, uint32_t contactId, fpb& record, FSPathArg relativePath, int /*kind*/, int flag)
{
    return fs_FPBFromPath(path, contactId, record, relativePath, flag != 0);
}
