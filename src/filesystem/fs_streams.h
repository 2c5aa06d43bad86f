// Named streams, Finder information and ".rsrc" sidecars.
//
// A file's resource fork lives in its stream ":AFP_Resource", its Finder
// information in the 60-byte stream ":AFP_AfpInfo" (the platform layer keeps
// both in a hidden store beside the file). In sidecar mode the Finder
// information is a 62-byte header in ".rsrc/<name>" next to the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "filesystem/fs_paths.h"
#include "platform/win32/win32_files.h"
#include "runtime/file_record_services.h"

struct fs_RefusedLink;

inline constexpr uint32_t kFSUnknownFourCC = 0x3F3F3F3F;  // '????'
inline constexpr char16_t kFSResourceStreamSuffix[] = u":AFP_Resource";
inline constexpr char16_t kFSAfpInfoStreamSuffix[] = u":AFP_AfpInfo";
inline constexpr char16_t kFSSidecarFolder[] = u".rsrc";
inline constexpr std::size_t kFSAfpInfoSize = 60;
inline constexpr std::size_t kFSSidecarHeaderSize = 62;
// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr uint32_t kFSSeconds1904To1970 = 2082844800u;

// The Finder area of a file: type, creator and flags (10 bytes of data).
struct FinderArea {
    uint32_t type = kFSUnknownFourCC;
    uint32_t creator = kFSUnknownFourCC;
    uint16_t flags = 0;
};

// The two on-disk records, as writers (the transfer engine) lay them out.
std::array<uint8_t, kFSAfpInfoSize> fs_MakeAfpInfo(uint32_t type, uint32_t creator, uint16_t flags);
// createdSeconds1904: the creation date in the engine's seconds since 1904.
std::array<uint8_t, kFSSidecarHeaderSize> fs_MakeSidecarHeader(uint32_t createdSeconds1904, uint32_t type,
                                                               uint32_t creator);
// The sidecar path of a file: "<folder>/.rsrc/<name>".
[[nodiscard]] uint32_t fs_SidecarPath(FSPathArg path, std::u16string& sidecar);

// Sizes (64-bit), type and creator ('????' when unknown) and dates (seconds
// since 1904, local when asked) of a file; the optional outputs may be null.
// kFSErr_FileNotFound for a path that is missing or no plain file (a folder,
// pipe, socket or device).
[[nodiscard]] uint32_t fs_GetFileInformation(FSPathArg path, uint64_t& totalSize, uint32_t& creator, uint32_t& type,
                               uint32_t* created, uint32_t* modified, bool localTime, uint64_t* dataSize = nullptr,
                               uint64_t* resourceSize = nullptr);
// What a sender reads of a file, gathered with the fewest system calls: the
// sizes of its data and of its resource stream (0 when it has none), its
// dates as fs_GetFileInformation gives them, and its Finder information as
// fs_GetTypeAndCreator and fs_GetFinderFlags give it.
struct FSCatalogInformation {
    uint64_t dataSize = 0;
    uint64_t resourceSize = 0;
    uint32_t created = 0;   // seconds since 1904, local when asked
    uint32_t modified = 0;
    FinderArea finder;
    // The file whose size and dates these are, from the same look at it
    // (plat::FileWithStreams::identity); also set when the path leads to a
    // folder, whose information is refused.
    plat::FileIdentity identity;
    // From the same look too (also for a folder): whether it is a plain
    // file, its modification time as the file system gives it, and its file
    // system's kind (plat::FileWithStreams::fileSystem).
    bool isFile = false;
    std::timespec modifiedTime{};
    uint64_t fileSystem = 0;
};
// 0, or the platform's (Windows) error number of the file's own information;
// a folder is no file (ERROR_ACCESS_DENIED), an unconvertible path answers
// ERROR_INVALID_NAME.
[[nodiscard]] uint32_t fs_GetCatalogInformation(FSPathArg path, bool localTime, FSCatalogInformation& out);
// Type and creator from the AfpInfo stream, else from the extension table
// (".TIF", ".PSD", ...); 0x30001 and '????' when neither gives them.
[[nodiscard]] uint32_t fs_GetTypeAndCreator(FSPathArg path, FinderArea& area);
[[nodiscard]] uint32_t fs_GetTypeAndCreator(FSPathArg path, uint32_t& type, uint32_t& creator);
// The Finder flags from the AfpInfo stream (0 when none); always 0.
[[nodiscard]] uint32_t fs_GetFinderFlags(FSPathArg path, FinderArea& area);
[[nodiscard]] uint32_t fs_GetFinderFlags(FSPathArg path, uint16_t& flags);
// Data plus resource-fork size.
[[nodiscard]] uint32_t fs_GetTotalFileSize(FSPathArg path, uint32_t& high, uint32_t& low);
// Type and creator from the sidecar header; untouched when there is none.
[[nodiscard]] uint32_t fs_GetSidecarTypeAndCreator(FSPathArg path, FinderArea& area);
[[nodiscard]] uint32_t fs_GetSidecarTypeAndCreator(FSPathArg path, uint32_t& type, uint32_t& creator);

// The file `path` leads to, noted when a record is made for it: its device
// and inode number, and its birth time and generation number where the file
// system keeps them; on a file system that keeps no lasting inode numbers
// (plat::KeepsLastingInodes) also its size and modification time, and the
// file is told by them (kPickedToldByLook). A link on its way (or at its
// name) is followed only where no one but the user or root could have put
// it (plat::LookAtPickedFile, as a receive folder's way is taken); any other
// answers kFSErr_MacAccessDenied, the link described in `*refused` when
// given (its link is empty otherwise). A path that leads to no plain file answers
// kFSErr_FileNotFound (nothing there) or kFSErr_NotAFile, and `picked` notes
// none.
[[nodiscard]] uint32_t fs_NotePickedFile(FSPathArg path, PickedIdentity& picked, fs_RefusedLink* refused = nullptr);
// Whether `seen`, a look at a file or at an open one, is the file `picked`
// notes. In general: the same device and inode number (no other file has
// them while that one exists), and the same birth time and generation
// number wherever both hold them (a file made later under the inode number
// of one deleted has others). A file told by its look: a plain file on a
// file system that keeps no lasting inode numbers either, of the same size
// and modification time (to the nanosecond), and of the same birth time
// where both hold one; its device and inode number are not asked (they do
// not last there). False when `picked` notes none.
bool fs_IsPickedFile(const PickedIdentity& picked, const plat::PickedLook& seen);
// The same for the catalog look at a file (fs_GetCatalogInformation).
bool fs_IsPickedFile(const PickedIdentity& picked, const FSCatalogInformation& seen);

// Fills a file record for a local file to be queued for a contact. A name of
// more than 255 UTF-16 units, or a folder or relative path of more than 1023,
// is refused with kFSErr_NameTooLong and the record is left as it was. Read
// with its information, the record notes the file the path leads to
// (fs_NotePickedFile, before anything else is read through the path): what
// is sent for it is that file and no other; a link on the way that is not
// followed answers kFSErr_MacAccessDenied, described in `*refused` when
// given.
[[nodiscard]] uint32_t fs_FPBFromPath(FSPathArg path, uint32_t contactId, fpb& record, FSPathArg relativePath,
                                      bool readInformation, fs_RefusedLink* refused = nullptr);
// The callers' form: (…, kind, flag); a non-zero flag reads the information.
[[nodiscard]] uint32_t fs_FPBFromPath(FSPathArg path, uint32_t contactId, fpb& record, FSPathArg relativePath, int kind, int flag);
