// Files and folders with the semantics the engine was written against, on
// POSIX descriptors.
//
// Every call answers with a Windows error number (0 for success), mapped from
// errno, so that rules written in Windows numbers keep working.
//
// Besides the plain file system this layer keeps the named streams a file may
// carry (":AFP_Resource", ":AFP_AfpInfo" and the creation time it was given,
// ":VD_CreationTime") in a hidden store beside it:
//     <folder>/.vdstreams/<stream>/<name>
// A path whose last component ends in one of those suffixes ("a.txt:AFP_AfpInfo")
// is routed to the store by FileHandle::Open and GetFileInfo. Moves, copies and
// deletes carry the streams along with the file; folder listings and emptiness
// tests do not show the store. The store is used only while its folders are
// real folders and its streams plain files, each this user's own that nobody
// else may write (places.h, PrivacyFaultOf): a link planted in their place is
// never followed, and what another user made or may write there is neither
// read, written nor deleted (a stream call through it answers
// ERROR_ACCESS_DENIED, a stream behind it counts as missing). So a folder
// that others may write (a team's folder, a drop folder) lends nobody else's
// streams to its files.
//
// Each call that works in the store holds what it works in as descriptors:
// the file's folder (the path given leads to it, links followed: it is the
// caller's folder, often one held as /proc/self/fd/N), the store opened
// relative to it without following a link, and each stream folder relative
// to the store the same way, each judged on its descriptor (a missing one
// that must be there is made with mkdirat and then opened and judged).
// Every open (O_NOFOLLOW), create, rename, delete and removal of a folder in
// the store is then made relative to those descriptors, never through a
// path walked again. So whatever another user puts in the store's place, or
// a stream folder's, between a look and the work (a link into a folder of
// the user's elsewhere), nothing outside the file's folder and the store
// judged is read, made, written, emptied, renamed or deleted; the store is
// removed when empty only while its name still leads to the store held.
// Every open of a file in this layer carries O_NOCTTY (the opens of folders,
// O_DIRECTORY or O_PATH, cannot reach a terminal and do not need it).
//
// Paths are UTF-8. Shortcuts are symbolic links.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/places.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/unique_fd.h"

namespace plat {

// A Windows error number (plat_error.h), 0 for success.
using WinError = std::uint32_t;

// ---------------------------------------------------------------- streams

inline constexpr std::string_view kStreamStoreName = ".vdstreams";
inline constexpr std::string_view kResourceStream = "AFP_Resource";
inline constexpr std::string_view kAfpInfoStream = "AFP_AfpInfo";
// The creation time the engine gave a file (the system keeps its own and
// lets nobody set it): see SetCreationTime.
inline constexpr std::string_view kCreationTimeStream = "VD_CreationTime";
// What a partly received file is a part of: the transfer engine writes the
// sender's modification date of the file here once, before the first byte,
// since every write moves the file's own modification time.
inline constexpr std::string_view kPartialSourceStream = "VD_PartialSource";
inline constexpr std::string_view kStreamNames[] = {kResourceStream, kAfpInfoStream, kCreationTimeStream,
                                                    kPartialSourceStream};

// True for the store's own folder name: listings leave it out and files may
// not be made under that name.
bool IsStreamStoreName(std::string_view name);

// Splits "folder/name:AFP_Resource" into "folder/name" and "AFP_Resource".
// False (outputs untouched) when the path ends in no known stream suffix.
bool SplitStreamPath(std::string_view path, std::string* file, std::string* stream);

// Where the store keeps the stream of a file: "<folder>/.vdstreams/<stream>/<name>".
std::string StreamStorePath(std::string_view file, std::string_view stream);

// True when nothing stands under the store's name in the file's folder: no
// file of the folder has a stream (one look, links not followed).
bool StreamStoreMissing(std::string_view file);
// The same for the folder `folder` itself.
bool StreamStoreMissingIn(std::string_view folder);

// Copies every stream of one file to another (a stream the source lacks is
// removed from the target, so no stale stream stays attached).
[[nodiscard]] WinError CopyStreams(const std::string& from, const std::string& to);
// Removes every stream of the file; missing streams are no error.
[[nodiscard]] WinError DeleteStreams(const std::string& file);
// Removes a folder's whole stream store (streams of files no longer there);
// a link in the store's place is removed itself.
void RemoveStreamStore(const std::string& folder);

// ---------------------------------------------------------------- information

struct FileInfo {
    bool exists = false;
    bool isFolder = false;  // the object itself (a link is not a folder unless followed)
    bool isLink = false;    // only when not following links
    bool readOnly = false;  // the owner cannot write it
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;  // the user id
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::timespec modified{};
    std::timespec changed{};
    std::timespec accessed{};
};

// Information about a path (stream paths are routed to the store). A missing
// path answers ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND with exists == false.
[[nodiscard]] WinError GetFileInfo(const std::string& path, FileInfo& info, bool followLinks = true);
// What stands at `path` itself (links not followed, stream paths not routed),
// in one call of the system: false, with `info` empty, when nothing can be
// looked at there, whatever the reason. (GetFileInfo tells a missing folder
// from a missing name, which costs a look at the folder.)
[[nodiscard]] bool LookAtEntry(const std::string& path, FileInfo& info);

// What tells one file from every other: its device and inode number, and
// its birth time or its inode's generation number. The numbers alone do not:
// a file made after another was deleted may take its inode number at once,
// but never its birth time, nor (where the file system keeps one: ext2/3/4,
// XFS, Btrfs, F2FS) the generation number its inode was given then. A file
// system that keeps neither (tmpfs before birth times, some network file
// systems) gives an identity that is not Known, which matches no file (not
// even itself): whoever needs to know a file again cannot there. A
// generation number of 0 is taken as none (a file system that answers the
// question without keeping one says 0).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::timespec born{};
    bool bornKnown = false;
    std::uint32_t generation = 0;
    bool generationKnown = false;

    bool Known() const { return inode != 0 && (bornKnown || generationKnown); }
    // The same file: both Known, the same device and inode number, and the
    // same birth time and generation number where both identities hold
    // them (at least one of the two on both).
    bool Matches(const FileIdentity& other) const
    {
        if (!Known() || !other.Known() || device != other.device || inode != other.inode) return false;
        bool compared = false;
        if (bornKnown && other.bornKnown) {
            if (born.tv_sec != other.born.tv_sec || born.tv_nsec != other.born.tv_nsec) return false;
            compared = true;
        }
        if (generationKnown && other.generationKnown) {
            if (generation != other.generation) return false;
            compared = true;
        }
        return compared;
    }
};

// The identity of what `path` names, links not followed (a link answers its
// own). A path that names nothing answers the system's error as it gives it
// (ERROR_FILE_NOT_FOUND for a missing name or folder alike: the folder is not
// looked at); `isFile` tells whether it is a plain file (not a link, folder,
// pipe or device), and `privacy` (when given) whether it is a plain file of
// this user's own that nobody else may write (PrivacyFaultOf). One call of
// the system where the file system keeps birth times; where it does not, a
// plain file is opened for reading (never through a link) to read its
// generation number, which is taken only while the file open is the one
// looked at.
[[nodiscard]] WinError GetFileIdentity(const std::string& path, FileIdentity& id, bool& isFile,
                                       PrivacyFault* privacy = nullptr);

// For tests: which parts of an identity the file systems are taken to keep
// (both, by default), so that a file system without birth times, or without
// either part, can be played anywhere. Any thread may set it; the identities
// read after the change see it.
void SetIdentityPartsForTesting(bool birthTimes, bool generations);

// Whether a file system of the kind `fileSystem` (statfs's f_type) keeps a
// file's inode number for as long as the file exists. The FAT file systems
// (vfat and msdos), the kernel's exFAT and every FUSE file system (exfat-fuse,
// sshfs without use_ino, ...) do not: they number an inode as the kernel
// asks for it, so the same unchanged file has another number after its
// inode left the cache (and, once mounted again, perhaps another device).
// There only what the disk keeps tells a file again: its size, its
// modification time and its birth time where kept. Any other kind, and a
// kind not known (0), is taken to keep them.
bool KeepsLastingInodes(std::uint64_t fileSystem);
// For tests: every kind taken to keep lasting inode numbers (true) or none
// (false), so that a FAT or FUSE file system can be played anywhere; nullopt
// puts back the kinds as they are. Any thread may set it; the judgements
// made after the change see it.
void SetLastingInodesForTesting(std::optional<bool> played);

// One look at a file (below).
struct PickedLook;

// ---------------------------------------------------------------- open files

enum class Access : unsigned { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

enum class Disposition {
    CreateNew,         // fails with ERROR_FILE_EXISTS when present
    CreateAlways,      // created or emptied
    OpenExisting,      // fails with ERROR_FILE_NOT_FOUND when missing
    OpenAlways,        // created when missing
    TruncateExisting,  // must exist; emptied
};

enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

// An open file (or stream). Closing happens on destruction at the latest.
// Access::None opens for attributes and size only.
class FileHandle {
public:
    FileHandle() = default;

    // New files and stream folders are made with the private modes (0600, 0700).
    // A stream path whose file is missing creates the file too when the
    // disposition creates, else answers ERROR_FILE_NOT_FOUND; a stream that
    // is not this user's own, or that others may write, answers
    // ERROR_ACCESS_DENIED (as a store that is not: see above). Only a plain
    // file (or a folder, with Access::None) opens: a pipe, socket or device
    // answers ERROR_ACCESS_DENIED at once, never waiting for a writer.
    // followLink false: a link at the path's last component is never
    // followed (ERROR_ACCESS_DENIED), also one put there since the caller
    // last looked; a file this open makes is never made through a link
    // either way (CreateNew refuses any name that is taken, a link too).
    [[nodiscard]] WinError Open(const std::string& path, Access access, Disposition disposition,
                                bool followLink = true);
    // Opens the entry `name` of the folder `folder` as Open does a plain
    // path, for a file kept in a folder beside the user's files that other
    // users may be able to write into: neither the folder nor the entry is
    // followed where it is a link (links above the folder are), only a plain
    // file opens, and with `alone` the folder and the file must be this
    // user's own that nobody else may write (PrivacyFaultOf). Otherwise
    // ERROR_ACCESS_DENIED, and what stands there is left as it was
    // (CreateAlways empties a file only once it passed).
    [[nodiscard]] WinError OpenIn(const std::string& folder, const std::string& name, Access access,
                                  Disposition disposition, bool alone);
    bool IsOpen() const { return fd_.Ok(); }
    int Descriptor() const { return fd_.Get(); }

    // Reads until count bytes or the end; got is what was read.
    [[nodiscard]] WinError Read(void* buffer, std::size_t count, std::size_t& got);
    [[nodiscard]] WinError Write(const void* buffer, std::size_t count, std::size_t& written);
    [[nodiscard]] WinError Seek(std::int64_t distance, SeekOrigin origin, std::uint64_t* newPosition = nullptr);
    [[nodiscard]] WinError Position(std::uint64_t& position) const;
    [[nodiscard]] WinError Size(std::uint64_t& size) const;
    [[nodiscard]] WinError SetSize(std::uint64_t size);
    // Tells the system the file will be read or written from start to end
    // (a larger read-ahead); advice only, never an error.
    void AdviseSequential();
    // Starts writing the file's data to the disk without waiting for it: a
    // Flush of several files each started first waits for their writes
    // together (and the file system can commit them together). Advice only,
    // never an error; durability comes from Flush alone. `count` bytes from
    // `offset`, 0 meaning to the end of the file.
    void StartWriteBack(std::uint64_t offset = 0, std::uint64_t count = 0);
    [[nodiscard]] WinError Info(FileInfo& info) const;
    // The identity of the open file (see FileIdentity): its birth time and
    // its generation number, where the file system keeps them.
    [[nodiscard]] WinError Identity(FileIdentity& id) const;
    // The open file looked at itself in one look, as LookAtPickedFile looks
    // at the entry it reached: its information, its identity (the
    // generation number where the file system keeps one) and its file
    // system's kind.
    [[nodiscard]] WinError Look(PickedLook& look) const;
    // Whether the open file is a plain file of this user's own that nobody
    // else may write, by a look at the open file itself (PrivacyFaultOf).
    [[nodiscard]] WinError Privacy(PrivacyFault& fault) const;
    // Gives the open file the mode a new file is made with (0600) unless it
    // has it already.
    [[nodiscard]] WinError SetNewFileMode();
    // Sets the open file's modification time (futimens: no name is looked
    // up again).
    [[nodiscard]] WinError SetModificationTime(const std::timespec& when);
    [[nodiscard]] WinError Flush();
    [[nodiscard]] WinError Close();

private:
    UniqueFd fd_;
};

struct HeldStart;
struct UntrustedLink;

// A folder held open by what it is, not by its path: a path made with Within
// names an entry of this very folder (through the system's record of the
// open folder, /proc/self/fd), whatever becomes of the folder's own path
// meanwhile (a link put in its place, a rename above it). Such a path goes to
// FileHandle::Open and the other calls of this layer like any other.
class HeldFolder {
public:
    // Holds the folder `path` reaches (links followed). Anything but a folder:
    // ERROR_DIRECTORY.
    [[nodiscard]] WinError Open(const std::string& path);
    // Holds the folder `path` reaches, its way taken as HoldFolderStart takes
    // it (WalkByLinkRule): a link on the way is followed only where no one but
    // this user or root could have put it; any other is refused with
    // ERROR_ACCESS_DENIED and named in `refused`. A missing name answers the
    // system's error; anything but a folder: ERROR_DIRECTORY.
    [[nodiscard]] WinError OpenByLinkRule(const std::string& path, UntrustedLink& refused);
    bool IsOpen() const { return fd_.Ok(); }
    // Where the folder really is now: its path without links, as the system
    // names it. ERROR_PATH_NOT_FOUND when no such path leads to it (removed,
    // or moved while it was asked).
    [[nodiscard]] WinError RealPath(std::string& path) const;
    // The path of `name` in this folder.
    std::string Within(std::string_view name) const;
    // True when `path` (links followed) leads to this very folder.
    bool IsAt(const std::string& path) const;
    // The device and inode number of the folder held (0 and 0 when none is).
    [[nodiscard]] WinError Numbers(std::uint64_t& device, std::uint64_t& inode) const;
    // Holds the folder that `names` lead to below `from`, taking one name at
    // a time relative to the folder reached before it (openat), so that no
    // path is walked again. A link on the way is never followed:
    // ERROR_CANT_RESOLVE_FILENAME; anything else but a folder:
    // ERROR_DIRECTORY. With `create`, a missing folder is made relative to
    // the folder before it (mkdirat, mode 0700) and then opened the same
    // way; one that appeared there meanwhile is taken like any other. The
    // names are plain names (no "/", ".", ".." or empty name:
    // ERROR_INVALID_NAME). No names: the folder `from` holds.
    [[nodiscard]] WinError OpenBelow(const HeldFolder& from, std::span<const std::string> names, bool create);

private:
    friend WinError HoldFolderStart(const std::string& path, HeldStart& start, UntrustedLink& refused);
    UniqueFd fd_;
};

// The folder a receive works beneath, held once as it starts: the deepest
// folder of its path that exists, and the names below it still to be made.
struct HeldStart {
    HeldFolder folder;
    std::vector<std::string> missing;
};
// A link met on the way to a folder that someone besides this process's
// user and root may have put there, and so is not followed.
struct UntrustedLink {
    std::string path;  // the link itself, as its folder was reached
    std::uint32_t owner = 0;
    std::string folder;  // the folder it stands in, as it was reached ("/" for the root)
    // Empty when the link belongs to another user; else what lets someone
    // else change `folder` or a folder on the way to it (OthersCanChangeFolder,
    // naming the first such folder from the root).
    std::string othersMayChange;
};
// Holds the folder `path` names, or the deepest folder of it that exists
// (the names below it go to `start.missing`), resolving the path one name at
// a time from the root through descriptors (a relative path from the working
// folder's own path). A link on the way is followed only where no one but
// this process's user (its effective user id) or root could have put it
// there: the link belongs to that user or root, and every folder from the
// root down to the one it stands in, judged on the descriptor held for it,
// is one nobody else may change (OthersCanChangeFolder: not another's, and
// not writable by others, nor by a group other than the user's own private
// group, unless sticky). Once the way has passed a folder
// that others may change (a team's folder), no link at or below it is
// followed, whoever owns it: any of them may have renamed the user's own
// link, or a folder of the user's holding one, into the path; a link's owner
// says who made it, not who put it there. Any other link is refused with
// ERROR_ACCESS_DENIED and named in `refused`. A name below a missing one is
// never looked at. Anything but a folder on the way: ERROR_DIRECTORY; over
// 40 links: ERROR_CANT_RESOLVE_FILENAME. (The walk: WalkByLinkRule,
// link_walk.h.)
[[nodiscard]] WinError HoldFolderStart(const std::string& path, HeldStart& start, UntrustedLink& refused);

// What the path of a file picked for sending leads to, its way taken as
// HoldFolderStart takes it (WalkByLinkRule): a link on the way, or at the
// picked name itself, is followed only where no one but this user or root
// could have put it; any other is refused with ERROR_ACCESS_DENIED and named
// in `refused`. The look is at the very entry the walk reached (never
// through its path again): its information, its identity (the generation
// number read from the file itself where no birth time is kept, as
// GetFileIdentity reads it) and its file system's kind (statfs's f_type).
struct PickedLook {
    FileInfo info;
    FileIdentity identity;
    bool isFile = false;  // a plain file
    std::uint64_t fileSystem = 0;
};
[[nodiscard]] WinError LookAtPickedFile(const std::string& path, PickedLook& look, UntrustedLink& refused);
// The path without links of what `path` leads to, its way taken as
// LookAtPickedFile takes it: a link on the way, or at its last name, is
// followed only where no one but this user or root could have put it; any
// other is refused with ERROR_ACCESS_DENIED and named in `refused`.
// `resolved` is the path the system gives the very entry the walk reached;
// ERROR_PATH_NOT_FOUND when that path no longer leads to it (moved or
// removed meanwhile).
[[nodiscard]] WinError RealPathByLinkRule(const std::string& path, std::string& resolved, UntrustedLink& refused);

// Flushes several files side by side: their fsyncs wait on the disk
// together instead of one after the other. Up to `maxFlushes` run at once:
// the calling thread and short-lived threads of this call, each taking the
// next file by its index; every thread is joined before the call returns.
// Answers what each file's Flush answered, in the order of `files` (a
// failure concerns its own file only; a handle that is not open answers
// ERROR_INVALID_HANDLE). The handles are this call's while it runs: no other
// thread may use them meanwhile. Threads that cannot be started leave their
// share to the others; a maxFlushes of 0 counts as 1.
[[nodiscard]] std::vector<WinError> FlushSideBySide(std::span<FileHandle> files, unsigned maxFlushes = 8);

// ---------------------------------------------------------------- files and folders

// Creates one folder, mode 0700. Present: ERROR_ALREADY_EXISTS.
[[nodiscard]] WinError CreateFolder(const std::string& path);
// Removes a folder that holds nothing but (perhaps) the stream store.
// Not empty: ERROR_DIR_NOT_EMPTY; not a folder: ERROR_DIRECTORY.
[[nodiscard]] WinError RemoveFolder(const std::string& path);
// Deletes a file or a link (never a folder: ERROR_ACCESS_DENIED) with its streams.
// A read-only file is refused with ERROR_ACCESS_DENIED, as on Windows. A path
// into the store is refused (ERROR_INVALID_NAME): streams go by stream path.
[[nodiscard]] WinError DeleteFile(const std::string& path);
// Moves or renames a file or folder, never replacing an existing target
// (ERROR_ALREADY_EXISTS). The file's streams go with it. A file moved to another
// device is copied and then deleted; a folder gives ERROR_NOT_SAME_DEVICE.
// Where the file system can neither move without replacing nor link (exFAT
// through FUSE), a plain file takes its name by a rename over an empty file
// this call made there exclusively, checked to be still that file just
// before; when even that cannot be done, ERROR_NOT_SUPPORTED and the file
// stays where it was.
[[nodiscard]] WinError MoveNoReplace(const std::string& from, const std::string& to);
// Puts a finished file in the place of an existing one in one atomic step: a
// reader of `to` sees the old file or the new, never neither. Only files (a
// link at `to` is replaced, never followed); both on one device. The old
// file's streams go, the new file's take their place. The one call that
// replaces: every other move and rename refuses an existing target.
[[nodiscard]] WinError ReplaceFileAtomically(const std::string& from, const std::string& to);
// Called after each chunk of data copied; false cancels the copy.
using CopyChunkFn = std::function<bool(std::uint64_t copied, std::uint64_t total)>;
// Copies a file's data, streams, modification time and read-only state.
// failIfExists: an existing target gives ERROR_FILE_EXISTS; else it is replaced.
// A failed or cancelled (ERROR_REQUEST_ABORTED) copy leaves no partial target.
[[nodiscard]] WinError CopyFile(const std::string& from, const std::string& to, bool failIfExists, const CopyChunkFn& onChunk = {});
// Deletes everything inside a folder (read-only files and the stream store
// too) and keeps the folder. Links are removed, never followed, also when one
// replaces a folder while the delete runs. Failures are skipped; the result
// is the last one.
[[nodiscard]] WinError DeleteFolderContents(const std::string& folder);
// Sets or clears the read-only state (the owner's write permission).
[[nodiscard]] WinError SetReadOnly(const std::string& path, bool readOnly);
// Sets the modification time of what `path` leads to (links followed):
// for a file that may be swapped for a link meanwhile, set it through its
// handle (FileHandle::SetModificationTime).
[[nodiscard]] WinError SetModificationTime(const std::string& path, const std::timespec& when);
// Gives a file a creation time, as SetFileTime does on Windows. The system
// cannot change a file's own birth time, so the time is kept in the file's
// stream ":VD_CreationTime" and travels with it like the other streams.
// Folders are refused (ERROR_ACCESS_DENIED).
[[nodiscard]] WinError SetCreationTime(const std::string& path, const std::timespec& when);
// The creation time a file was given, else its birth time where the file
// system keeps one, else its modification time.
[[nodiscard]] WinError GetCreationTime(const std::string& path, std::timespec& when);

// A file's information with its streams, read with the fewest calls: one
// statx of the file (links followed), one open of its folder and one of its
// folder's stream store relative to it, and only where the store is there
// one open of each stream folder and stream, each relative to the one
// before. A store, stream folder or stream that is no real folder or plain
// file (a link, a pipe), or that is not this user's alone, counts as
// missing. Answers as GetFileInfo does for the file itself; the streams of
// a folder are not read.
struct FileWithStreams {
    FileInfo file;
    // The file's identity, from the same look as `file` (its birth time where
    // the file system keeps one; no generation number: nothing is opened for it).
    FileIdentity identity;
    // The kind of the file's file system (statfs's f_type), told of the very
    // file looked at (KeepsLastingInodes judges by it); 0 where it could
    // not be told.
    std::uint64_t fileSystem = 0;
    std::timespec created{};  // as GetCreationTime answers it
    bool hasResource = false;
    std::uint64_t resourceSize = 0;
    std::array<std::uint8_t, 60> afpInfo{};  // the first bytes of ":AFP_AfpInfo"
    std::size_t afpInfoSize = 0;             // how many were there
};
[[nodiscard]] WinError GetFileWithStreams(const std::string& path, FileWithStreams& out);

// Shortcuts. A link is never made under the store's name or a stream name.
[[nodiscard]] WinError CreateSymlink(const std::string& target, const std::string& link);
[[nodiscard]] WinError ReadSymlink(const std::string& link, std::string& target);
// The absolute path with every link resolved (the object must exist).
[[nodiscard]] WinError RealPath(const std::string& path, std::string& resolved);

// ---------------------------------------------------------------- listings

struct FolderEntry {
    std::string name;
    bool isFolder = false;  // a real folder, not a link to one
    bool isFile = false;    // a regular file (not a link, device, pipe or socket)
    bool isLink = false;
    bool targetIsFolder = false;  // a link whose target is a folder
    std::uint64_t size = 0;       // of the entry itself (links not followed)
};

// Reads one folder; ".", ".." and the stream store are never shown.
class FolderReader {
public:
    FolderReader() = default;
    ~FolderReader();
    FolderReader(FolderReader&& other) noexcept;
    FolderReader& operator=(FolderReader&& other) noexcept;
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // followLink false: a link in place of the folder is refused (ERROR_DIRECTORY).
    [[nodiscard]] WinError Open(const std::string& folder, bool followLink = true);
    bool IsOpen() const { return dir_ != nullptr; }
    // False at the end.
    bool Next(FolderEntry& entry);
    void Close();

private:
    void* dir_ = nullptr;  // DIR*
    std::string folder_;
};

// The whole listing, sorted by name (byte order).
[[nodiscard]] WinError ListFolder(const std::string& folder, std::vector<FolderEntry>& entries, bool followLink = true);
// True when the folder shows no entry (the stream store does not count).
[[nodiscard]] WinError IsFolderEmpty(const std::string& folder, bool& empty);
// Takes the exclusive advisory lock (flock) of a folder, waiting while another
// process holds it. The lock lasts while `held` keeps the descriptor: for steps
// that processes sharing a folder must take one at a time.
[[nodiscard]] WinError LockFolder(const std::string& folder, UniqueFd& held);

// ---------------------------------------------------------------- volumes

struct DiskSpace {
    std::uint64_t availableToCaller = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint32_t sectorSize = 0;  // fragment size of the file system
    std::uint32_t sectorsPerCluster = 1;
};
[[nodiscard]] WinError GetDiskSpace(const std::string& path, DiskSpace& space);

// The absolute path of the running program file ("" when unknown).
std::string ProgramFilePath();

}  // namespace plat
