// File and folder operations: the layer's set-up, the program's folders,
// existence tests, copy, move, rename and delete (with the files' named
// streams), recursive removal, pruning, counting, dates and shortcuts.
//
// Paths are UTF-16; results are module-3 codes (fs_paths.h). Moves and
// renames never replace an existing target. Deletes, counts and prunes never
// descend through a symbolic link (shortcut): they remove the link itself.
// Folders this layer creates are 0700, files 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "filesystem/fs_paths.h"

namespace plat {
class HeldFolder;
struct HeldStart;
}

// Once per process; later calls do nothing. Sets the separators.
void fs_Init();

// The application-data folder (VONDREL_DATA_DIR, else the per-user data
// folder + "VDAssistant"), with a trailing separator, created when missing.
[[nodiscard]] uint32_t fs_ReturnAppDataPathnameW(std::u16string& path);
// The folder of the running program, without a trailing separator.
[[nodiscard]] uint32_t fs_ReturnAppPathname(std::u16string& path);
[[nodiscard]] uint32_t fs_ReturnAppPathnameW(std::u16string& path);

// ---------------------------------------------------------------- existence and folders

[[nodiscard]] uint32_t fs_FolderExists(FSPathArg path, bool& exists);
[[nodiscard]] uint32_t fs_FolderExistsOrCreate(FSPathArg path, bool* created = nullptr);
[[nodiscard]] inline uint32_t fs_FolderExistsOrCreate(FSPathArg path, bool& created)
{
    return fs_FolderExistsOrCreate(path, &created);
}
// A link on the way to a receive folder that was not followed: another
// user's, or the user's own (or root's) in a folder that others may change.
struct fs_RefusedLink {
    std::u16string link;    // the link, as the path reached it
    uint32_t owner = 0;     // its owner's user id
    std::u16string folder;  // the folder it stands in
    // Empty for another user's link; else what lets others change `folder`
    // (naming it).
    std::u16string othersMayChange;
};
// Holds the receive folder `path` as a receive starts, for every file of
// the receive to be opened beneath it (fs_HoldBelowStart): the folder, or the
// deepest folder of its path that exists, the rest to be made when a file
// first needs it (plat::HoldFolderStart). A link on its way is followed only
// where no other user could have put it: the user's own, or root's, in a
// folder that no one else may change. Any other is refused with
// kFSErr_MacAccessDenied and described in `refused` (whose link is empty
// otherwise). The system's error when it cannot be held.
[[nodiscard]] uint32_t fs_HoldReceiveStart(FSPathArg path, plat::HeldStart& start, fs_RefusedLink& refused);
// Holds the folder that `names` (plain names, fs_NamesBelowFolder) lead to
// below the receive folder held at the start, one name at a time relative to
// the folder before it, making what is missing (0700) and never following a
// link: whatever becomes of any path meanwhile, the folder held lies beneath
// the one held at the start. A link on the way: kFSErr_LinkBelow; a
// hidden name: kFSErr_ReachesHidden; anything else but a folder:
// kFSErr_NotAFile.
[[nodiscard]] uint32_t fs_HoldBelowStart(const plat::HeldStart& start, std::span<const std::u16string> names,
                                         plat::HeldFolder& held);
// Looks at the folder that `names` lead to below the receive folder held at
// the start, as fs_HoldBelowStart reaches it but making nothing, and judging
// a link on the way from descriptors alone (plat::LookBelow), never through
// the receive folder's path: 0 and `exists` with the folder held in `held`
// when each name is a real folder; 0 with nothing held when a name is
// missing or no folder (nothing stands beneath it). A link on the way:
// kFSErr_LinkBelow where the way it makes stays below the receive folder,
// kFSErr_ReachesHidden where it reaches a hidden folder below it,
// kFSErr_LeavesFolder where it leads out of it or to nothing. A hidden name:
// kFSErr_ReachesHidden.
[[nodiscard]] uint32_t fs_LookBelowStart(const plat::HeldStart& start, std::span<const std::u16string> names,
                                         plat::HeldFolder& held, bool& exists);
// What stands in the way where fs_HoldBelowStart answers kFSErr_NotAFile:
// the first name that is neither a folder, a link nor missing
// (plat::FirstNotAFolder), its place among `names` in `at` (npos for one of
// the start's own missing names) and what it is (its st_mode) in `mode`;
// false when none stands there now.
[[nodiscard]] bool fs_NotAFolderBelowStart(const plat::HeldStart& start, std::span<const std::u16string> names,
                                           std::size_t& at, uint32_t& mode);
[[nodiscard]] uint32_t fs_FileExists(FSPathArg path, bool& exists);
// True when a symbolic link stands at `path` (itself, not followed), whether
// or not it leads anywhere.
bool fs_IsLink(FSPathArg path);
// A link counts as what it points to; a broken link does not exist.
[[nodiscard]] uint32_t fs_FileOrFolder(FSPathArg path, bool& isFolder, bool* exists = nullptr);
[[nodiscard]] inline uint32_t fs_FileOrFolder(FSPathArg path, bool& isFolder, bool& exists)
{
    return fs_FileOrFolder(path, isFolder, &exists);
}
bool fs_PathExists(FSPathArg path);
[[nodiscard]] uint32_t fs_SetFileReadOnly(FSPathArg path, bool readOnly);
// Counts the entries of a folder (links count as files and are not entered).
[[nodiscard]] uint32_t fs_CountInFolder(FSPathArg folder, uint32_t& files, uint32_t& folders, bool recurse);
[[nodiscard]] uint32_t fs_CountInFolderNarrow(const char* folder, uint32_t& files, uint32_t& folders);
// Last-write time in local seconds since 1904.
[[nodiscard]] uint32_t fs_LastModificationDate(FSPathArg path, uint32_t& seconds);
[[nodiscard]] uint32_t fs_LastModificationDateInTree(FSPathArg folder, uint32_t& latest, uint32_t& count);
[[nodiscard]] uint32_t fs_TestFolderWriteAccess(FSPathArg folder);

// ---------------------------------------------------------------- copy, move, rename, delete

[[nodiscard]] uint32_t fs_CopyFile(FSPathArg source, FSPathArg destination);
[[nodiscard]] uint32_t fs_MoveFile(FSPathArg source, FSPathArg destination, bool createParent);
// Moves (or copies) `source` into `folder` under `name`; makes a missing
// folder chain; on a name clash without overwrite the file goes into a new
// folder "<target> n" (n below 32000, else 0x3000F). On success `folder` is
// the folder that received the file, with a trailing separator.
[[nodiscard]] uint32_t fs_MoveOrCopyLongPath(FSPathArg source, std::u16string& folder, FSPathArg name, bool& retried, bool copy,
                               bool overwrite);
[[nodiscard]] uint32_t fs_Rename(FSPathArg path, FSPathArg newName);
// Deletes a file (three tries); a read-only file gives 0x30010.
[[nodiscard]] uint32_t fs_DeleteFile(FSPathArg path);
// Removes a folder that holds no file anywhere below it.
[[nodiscard]] uint32_t fs_DeleteFolder(FSPathArg folder);
// Deletes everything inside the folder, keeps the folder; always 0.
[[nodiscard]] uint32_t fs_DeleteFolderContents(FSPathArg folder);
[[nodiscard]] uint32_t fs_DeleteFolderTree(FSPathArg folder);

// Asked, for each direct subfolder of the pruned folder, whether it may go.
using FSPruneCallback = bool (*)(const std::u16string& folder, int64_t argument);
[[nodiscard]] uint32_t fs_PruneEmptyFolders(FSPathArg folder, FSPruneCallback callback, int32_t argument);

// ---------------------------------------------------------------- shortcuts (symbolic links)

// True when the path is a symbolic link.
bool fs_IsShortcutPath(FSPathArg path);
// Follows the link (and links to links, at most 40) to its final target.
// 0, or 0x3FFD5 for a broken link or one that is not a link.
[[nodiscard]] uint32_t fs_ResolveShortcut(FSPathArg shortcut, std::u16string& targetPath, std::u16string& targetName, bool& isFolder);
// The same for a file picked for sending: the link, and each link on the
// way to it and to its target, is followed only where no one but the user or
// root could have put it (plat::RealPathByLinkRule, as fs_NotePickedFile
// takes the way); any other answers kFSErr_MacAccessDenied, described in
// `refused` (whose link is empty otherwise).
[[nodiscard]] uint32_t fs_ResolvePickedShortcut(FSPathArg shortcut, std::u16string& targetPath,
                                                std::u16string& targetName, bool& isFolder, fs_RefusedLink& refused);
// Makes `shortcut` a link to `target`; the description is not kept.
[[nodiscard]] uint32_t fs_CreateShortcut(FSPathArg shortcut, FSPathArg target, FSPathArg description);

// ---------------------------------------------------------------- shell operations

inline constexpr uint32_t kFSShellMove = 1;
inline constexpr uint32_t kFSShellCopy = 2;
inline constexpr uint32_t kFSShellDelete = 3;
inline constexpr uint32_t kFSShellRename = 4;
// A bare classic number: 0, -128 when aborted, else the failure's number.
[[nodiscard]] int16_t fs_ShellFileOperationW(uint32_t operation, FSPathArg source, FSPathArg destination, uint32_t flags = 0);
[[nodiscard]] int16_t fs_ShellFileOperationA(uint32_t operation, const char* source, const char* destination);
[[nodiscard]] uint32_t fs_ShellCopy(FSPathArg source, FSPathArg destination);
