/*
 * Carries out the program's file and folder work on a POSIX system while reporting results in
 * Windows and Mac style codes. A path comes in as an FSPathArg, is turned into its native form by
 * Native or ToNative, goes to the plat layer or lstat, and a plat error comes back through FromWin
 * or a specific kFSErr code. The shell operations at the end return 16-bit Mac numbers instead.
 * Whether links are followed differs by purpose: existence tests follow them, while deletion,
 * moving and tree walks treat a link as an item of its own. The functions keep no state between
 * calls apart from the once flag of fs_Init, which registers the error texts.
 */
#include "filesystem/fs_files.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "filesystem/fs_internal.h"
#include "filesystem/vd_copy_files.h"
#include "platform/win32/held_way.h"
#include "platform/win32/places.h"
#include "platform/win32/sys_calls.h"
#include "runtime/mac_errors.h"
#include "runtime/module_errors.h"
#include "runtime/time_dates.h"

using fs_detail::FromNative;
using fs_detail::FromWin;
using fs_detail::Log;
using fs_detail::Logf;
using fs_detail::ToNative;

namespace {

// Native form of a path argument known to be present; false for a path no
// system name stands for.
bool Native(FSPathArg path, std::string& native)
{
    return ToNative(path.view(), native);
}

// Stops at one character so that the root stays "/": "/a//" becomes "/a", and an empty path stays
// empty.
std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Avoids a doubled separator: "/" and "a" give "/a", "/d" and "a" give "/d/a". An empty folder
// gives the bare name, not a path from the root.
std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// lstat: what the path itself is (a link is not followed).
bool Lstat(const std::string& path, struct stat& st)
{
    return ::lstat(path.c_str(), &st) == 0;
}

// A link to a folder answers false, and so does a path that lstat cannot read.
bool IsRealFolder(const std::string& path)
{
    struct stat st {};
    return Lstat(path, st) && S_ISDIR(st.st_mode);
}

// A given path that names a real folder (not a link to one): true and its
// native form without trailing separators.
bool RealFolderNative(FSPathArg folder, std::string& native)
{
    if (folder.empty() || !Native(folder, native)) return false;
    // Must come before the test: lstat on "link/" resolves the link, so a link to a folder would
    // pass as a real folder and a delete could then work on its target.
    native = WithoutTrailingSlash(std::move(native));
    return IsRealFolder(native);
}

// What a given path names (links followed); false when it names nothing or
// no system path stands for it.
bool InfoOf(FSPathArg path, plat::FileInfo& info, bool dropTrailingSeparators)
{
    std::string native;
    if (path.empty() || !Native(path, native)) return false;
    // Decides whether "/a/b/" is looked up as "/a/b" or with its slash kept. The folder tests drop
    // the slash; the file test passes the path on as given.
    return plat::GetFileInfo(dropTrailingSeparators ? WithoutTrailingSlash(native) : native, info) == 0;
}

}  // namespace

// ---------------------------------------------------------------- set-up and the program's folders

void fs_Init()
{
    static std::once_flag once;
    // Repeated or concurrent calls register the text functions once, and a second caller waits
    // until the first has finished.
    std::call_once(once, [] {
        fs_SetAlternateSeparator(false);
        RegisterModuleTextFunction(kMODULE_FILESYS,
                                   [](uint32_t code, char* text) { fs_RequestErrorString(code, text); });
        RegisterModuleTextFunction(kMODULE_ADDFILES,
                                   [](uint32_t code, char* text) { fs_AddFilesErrorString(code, text); });
    });
}

// Makes sure that the data folder exists before handing it out. The result ends with a separator,
// so a file name can be appended directly; path is written only on success.
uint32_t fs_ReturnAppDataPathnameW(std::u16string& path)
{
    const std::string folder = plat::DataDir();
    if (folder.empty()) {
        Log("fs_ReturnAppDataPathnameW: SHGetFolderPathW failed - folder does not exist.\n");
        return kFSErr_Internal;
    }
    if (!plat::EnsurePrivateDir(folder)) {
        Log("fs_FolderExistsOrCreate: CreateDirectory failed.\n");
        return fs_ErrorFromWinError(plat::ErrnoToWin32(errno));
    }
    path = FromNative(folder);
    fs_AddTrailingSeparator(path);
    return 0;
}

// Gives the folder that holds the running program, found by cutting its path at the last slash.
// Unlike the data folder, the result carries no separator at its end.
uint32_t fs_ReturnAppPathname(std::u16string& path)
{
    const std::string program = plat::ProgramFilePath();
    const auto slash = program.rfind('/');
    if (program.empty() || slash == std::string::npos) {
        Log("fs_ReturnAppPathname: GetModuleFileName failed.\n");
        return kFSErr_Internal;
    }
    // A program directly in the root would otherwise give an empty folder: "/app" gives "/", while
    // "/opt/x/app" gives "/opt/x".
    path = FromNative(slash == 0 ? std::string("/") : program.substr(0, slash));
    return 0;
}

uint32_t fs_ReturnAppPathnameW(std::u16string& path)
{
    return fs_ReturnAppPathname(path);
}

// ---------------------------------------------------------------- existence and folders

uint32_t fs_FolderExists(FSPathArg path, bool& exists)
{
    exists = false;
    if (path.empty()) {
        Log("fs_FolderExists: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    plat::FileInfo info;
    // A path that names nothing, or that has no native form, is a plain "no" with result 0; only
    // an empty path is an error. A link to a folder counts as a folder.
    exists = InfoOf(path, info, true) && info.isFolder;
    return 0;
}

// Makes missing parents as well. created becomes true only when this call made the last folder, so
// it stays false for a folder that was already there and on failure.
uint32_t fs_FolderExistsOrCreate(FSPathArg path, bool* created)
{
    if (created) *created = false;
    if (path.empty()) {
        Log("fs_FolderExistsOrCreate: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    std::u16string copy = path.str();
    // The length test keeps the root separator, which would otherwise be cut down to an empty path
    // and refused.
    if (copy.size() > 1) fs_RemoveTrailingSeparator(copy);
    bool exists = false;
    if (const uint32_t e = fs_FolderExists(copy, exists)) return e;
    if (exists) return 0;

    std::string native;
    if (!ToNative(copy, native)) {
        Log("fs_FolderExistsOrCreate: CreateDirectory failed.\n");
        return fs_ErrorFromWinError(plat::ERROR_INVALID_NAME);
    }
    // The search begins at 1 to skip the leading slash: for "/a/b/c" it makes "/a", then "/a/b".
    // Failures are ignored because these parents mostly exist already; a parent that is really
    // missing makes the final CreateFolder below fail, and that is the error reported.
    for (std::size_t pos = native.find('/', 1); pos != std::string::npos; pos = native.find('/', pos + 1))
        (void)plat::CreateFolder(native.substr(0, pos));
    const plat::WinError e = plat::CreateFolder(native);
    if (e != 0) {
        Log("fs_FolderExistsOrCreate: CreateDirectory failed.\n");
        return FromWin(e);
    }
    if (created) *created = true;
    return 0;
}

uint32_t fs_FileExists(FSPathArg path, bool& exists)
{
    // Only a missing path is an error here. An empty path that is present gives exists = false
    // with result 0, because InfoOf rejects it.
    exists = false;
    if (path.missing()) {
        Log("fs_FileExists: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    plat::FileInfo info;
    exists = InfoOf(path, info, false) && !info.isFolder;
    return 0;
}

fs_RefusedLink fs_detail::RefusedLinkOf(const plat::UntrustedLink& untrusted)
{
    // Turns the native paths of the refusal into the program's form and keeps the owner as it is.
    fs_RefusedLink refused;
    refused.link = FromNative(untrusted.path);
    refused.owner = untrusted.owner;
    refused.folder = FromNative(untrusted.folder);
    refused.othersMayChange = FromNative(untrusted.othersMayChange);
    return refused;
}

uint32_t fs_HoldReceiveStart(FSPathArg path, plat::HeldStart& start, fs_RefusedLink& refused)
{
    // Cleared first so that the details of an earlier refusal never accompany this call's result.
    refused = fs_RefusedLink{};
    std::string native;
    if (path.empty() || !Native(path, native)) return kFSErr_InvalidParameter;
    plat::UntrustedLink untrusted;
    const plat::WinError e = plat::HoldFolderStart(native, start, untrusted);
    // Access can also be denied for ordinary reasons. Only a filled-in untrusted.path shows that a
    // link was refused, so only then are the link's details given; other denials go through
    // FromWin.
    if (e == plat::ERROR_ACCESS_DENIED && !untrusted.path.empty()) {
        refused = fs_detail::RefusedLinkOf(untrusted);
        return kFSErr_MacAccessDenied;
    }
    return e == plat::ERROR_DIRECTORY ? kFSErr_NotAFile : FromWin(e);
}

namespace {

// The names from the folder held at the start to the folder `names` leads
// to below the receive folder (the missing names of the start first), in
// their system form: 0, or the code of a name no receive makes.
uint32_t NamesBelowStart(const plat::HeldStart& start, std::span<const std::u16string> names,
                         std::vector<std::string>& all)
{
    // The missing names of the start come first because the held folder is the last one that
    // exists: missing "a" with names "b", "c" gives "a", "b", "c". Only the entries of names are
    // checked below.
    all = start.missing;
    for (const std::u16string& name : names) {
        if (name.empty()) return kFSErr_NameEmpty;
        // Refusing a leading dot also rules out "." and "..", so no name can stay in place or
        // climb above the held folder.
        if (name.front() == u'.') return kFSErr_ReachesHidden;
        // The element is added before it is converted, so after a failure the list holds a partial
        // entry and must not be used.
        if (!Native(name, all.emplace_back())) return kFSErr_NameIllegal;
    }
    return 0;
}

// Gives three codes the meaning they have on a walk below a held folder: a link on the way,
// something that is not a folder, an illegal name. Anything else, success included, goes through
// FromWin.
uint32_t FromHeldWay(plat::WinError e)
{
    switch (e) {
        case plat::ERROR_CANT_RESOLVE_FILENAME: return kFSErr_LinkBelow;
        case plat::ERROR_DIRECTORY: return kFSErr_NotAFile;
        case plat::ERROR_INVALID_NAME: return kFSErr_NameIllegal;
        default: return FromWin(e);
    }
}

}  // namespace

uint32_t fs_HoldBelowStart(const plat::HeldStart& start, std::span<const std::u16string> names, plat::HeldFolder& held)
{
    std::vector<std::string> all;
    // The names are checked before held is touched, so a bad name leaves the caller's held folder
    // as it was.
    if (const uint32_t e = NamesBelowStart(start, names, all); e != 0) return e;
    return FromHeldWay(held.OpenBelow(start.folder, all, true));
}

uint32_t fs_LookBelowStart(const plat::HeldStart& start, std::span<const std::u16string> names, plat::HeldFolder& held,
                           bool& exists)
{
    exists = false;
    // Emptied before anything can fail, so an early return leaves no folder held from a previous
    // call.
    held = plat::HeldFolder();
    std::vector<std::string> all;
    if (const uint32_t e = NamesBelowStart(start, names, all); e != 0) return e;
    plat::WayBelow way = plat::WayBelow::Missing;
    if (const plat::WinError e = plat::LookBelow(start.folder, all, way, held); e != 0) return FromHeldWay(e);
    // A missing folder is a success with exists left false, while a link on the way is an error
    // that tells where it leads. LinkLeaves drops out to the final return, as would a value not
    // listed, so an unknown outcome is refused rather than accepted.
    switch (way) {
        case plat::WayBelow::Folder:
            exists = true;
            return 0;
        case plat::WayBelow::Missing:
            return 0;
        case plat::WayBelow::LinkStaysBelow:
            return kFSErr_LinkBelow;
        case plat::WayBelow::LinkToHidden:
            return kFSErr_ReachesHidden;
        case plat::WayBelow::LinkLeaves:
            break;
    }
    return kFSErr_LeavesFolder;
}

bool fs_NotAFolderBelowStart(const plat::HeldStart& start, std::span<const std::u16string> names, std::size_t& at,
                             uint32_t& mode)
{
    std::vector<std::string> all;
    std::size_t found = 0;
    if (NamesBelowStart(start, names, all) != 0 || !plat::FirstNotAFolder(start.folder, all, found, mode)) return false;
    // Turns the index in the joined list into one in names. With two missing names, found = 3
    // gives at = 1; found = 1 lies in the start's own missing part, which the caller did not name,
    // and gives npos.
    at = found < start.missing.size() ? std::string::npos : found - start.missing.size();
    return true;
}

bool fs_IsLink(FSPathArg path)
{
    // The path is looked up as given, without following the link. fs_IsShortcutPath makes the same
    // test after dropping trailing slashes.
    std::string native;
    plat::FileInfo info;
    return !path.empty() && Native(path, native) && plat::GetFileInfo(native, info, false) == 0 && info.isLink;
}

uint32_t fs_FileOrFolder(FSPathArg path, bool& isFolder, bool* exists)
{
    isFolder = false;
    if (exists) *exists = false;
    if (path.missing()) {
        Log("fs_FileOrFolder: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    plat::FileInfo info;
    // Something that does not exist also gives result 0 with isFolder false. A caller that passes
    // no exists pointer therefore cannot tell a missing path from a file.
    if (!InfoOf(path, info, true)) return 0;
    isFolder = info.isFolder;
    if (exists) *exists = true;
    return 0;
}

bool fs_PathExists(FSPathArg path)
{
    // Links are followed, so a broken link counts as not existing. fs_MoveFile adds its own lstat
    // on the destination for that reason.
    bool isFolder = false;
    bool exists = false;
    return fs_FileOrFolder(path, isFolder, &exists) == 0 && exists;
}

uint32_t fs_SetFileReadOnly(FSPathArg path, bool readOnly)
{
    // Reported with the delete texts, as fs_DeleteFile does.
    if (const uint32_t e = fs_detail::CheckPathArgument(path, "fs_DeleteFile")) return e;
    bool exists = false;
    (void)fs_FileExists(path, exists);  // a failed test leaves it false
    std::string native;
    // fs_FileExists is false for folders too, so a folder is reported as not found and its mode is
    // left alone.
    if (!exists || !Native(path, native)) {
        Log("fs_DeleteFile: Source file does not exist.\n");
        return kFSErr_FileNotFound;
    }
    const plat::WinError e = plat::SetReadOnly(native, readOnly);
    // Picked out before the general conversion so that the caller can report a locked file.
    if (e == plat::ERROR_ACCESS_DENIED) return kFSErr_FileLocked;
    return FromWin(e);
}

namespace {

// Counts below one folder; links are counted as files and never entered.
[[nodiscard]] uint32_t CountBelow(const std::string& folder, uint32_t& files, uint32_t& folders, bool recurse)
{
    std::vector<plat::FolderEntry> entries;
    if (const plat::WinError e = plat::ListFolder(folder, entries, false)) return FromWin(e);
    // An unreadable subfolder does not stop the count, but its error is kept to the end. It must
    // not get lost: fs_DeleteFolder takes a count of zero files as leave to delete, and a partial
    // count could be zero wrongly. With several failures the last one is returned.
    uint32_t result = 0;
    for (const auto& entry : entries) {
        if (!entry.isFolder) {
            ++files;
            continue;
        }
        ++folders;
        if (recurse) {
            if (const uint32_t e = CountBelow(Join(folder, entry.name), files, folders, true)) result = e;
        }
    }
    return result;
}

}  // namespace

uint32_t fs_CountInFolder(FSPathArg folder, uint32_t& files, uint32_t& folders, bool recurse)
{
    files = 0;
    folders = 0;
    if (folder.empty()) return kFSErr_InvalidParameter;
    std::string native;
    // A link to a folder is refused here as not found, so the count never starts inside a link's
    // target.
    if (!RealFolderNative(folder, native)) {
        Log("fs_CountInFolder: Folder to count doesn't exist\n");
        return kFSErr_FolderNotFound;
    }
    return CountBelow(native, files, folders, recurse);
}

uint32_t fs_CountInFolderNarrow(const char* folder, uint32_t& files, uint32_t& folders)
{
    files = 0;
    folders = 0;
    if (!folder || !*folder) return kFSErr_InvalidParameter;
    // The narrow form has no recurse choice and counts the whole tree.
    return fs_CountInFolder(FromNative(folder), files, folders, true);
}

uint32_t fs_LastModificationDate(FSPathArg path, uint32_t& seconds)
{
    if (path.empty()) {
        Log("fs_LastModificationDate: Invalid pathname parameter\n");
        return kFSErr_InvalidParameter;
    }
    std::string native;
    if (!Native(path, native)) return kFSErr_FileNotFound;
    plat::FileInfo info;
    const plat::WinError e = plat::GetFileInfo(native, info);
    if (e == plat::ERROR_FILE_NOT_FOUND) return kFSErr_FileNotFound;
    if (e != 0) return FromWin(e);
    // Written only on success; after an error the caller's value is unchanged.
    seconds = fs_detail::SecondsSince1904(info.modified, true);
    return 0;
}

namespace {

void LatestBelow(const std::string& folder, uint32_t& latest, uint32_t& count)
{
    std::vector<plat::FolderEntry> entries;
    if (plat::ListFolder(folder, entries, false) != 0) return;  // an unreadable folder adds nothing
    for (const auto& entry : entries) {
        const std::string path = Join(folder, entry.name);
        plat::FileInfo info;
        // The entry may have vanished since the listing; it is then skipped and not counted. A
        // link adds its own date, not that of its target.
        if (plat::GetFileInfo(path, info, false) != 0) continue;
        ++count;
        const uint32_t seconds = fs_detail::SecondsSince1904(info.modified, false);
        if (seconds > latest) latest = seconds;
        if (entry.isFolder) LatestBelow(path, latest, count);
    }
}

}  // namespace

uint32_t fs_LastModificationDateInTree(FSPathArg folder, uint32_t& latest, uint32_t& count)
{
    latest = 0;
    count = 0;
    if (folder.empty()) {
        Log("fs_LastModificationDate: Invalid pathname parameter\n");
        return kFSErr_InvalidParameter;
    }
    std::string native;
    // Only what lies below the folder counts, not the folder's own date. An empty, a missing and
    // an unreadable folder all give 0 and 0 with result 0.
    if (Native(folder, native)) LatestBelow(WithoutTrailingSlash(native), latest, count);
    return 0;
}

uint32_t fs_TestFolderWriteAccess(FSPathArg folder)
{
    if (folder.empty()) return kFSErr_InvalidParameter;
    std::string native;
    if (!Native(folder, native)) return kFSErr_MacAccessDenied;
    // Access is tested by really making a file, because permission bits alone do not show things
    // such as a read-only mount.
    const std::string base = Join(native, "vd-temp-" + std::to_string(GetLocalSeconds()));
    // A fresh file of our own: never an existing one, never through a link.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // O_EXCL makes the call fail when the name is taken, even by a broken link, so the close
        // and unlink below only touch a file made here.
        const int fd = plat::sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
            return 0;
        }
        // Only a taken name is worth another try, with "-1" up to "-99" appended. Any other error
        // would meet the next name as well and means no write access.
        if (errno != EEXIST) break;
    }
    return kFSErr_MacAccessDenied;
}

// ---------------------------------------------------------------- copy, move, rename, delete

namespace {

// The system move, with the file's streams; never replaces.
plat::WinError SystemMove(const std::u16string& from, const std::u16string& to)
{
    std::string a, b;
    if (!ToNative(from, a) || !ToNative(to, b)) return plat::ERROR_INVALID_NAME;
    // The slash is dropped from the source so that a link given as "a/" is passed on as the link
    // itself.
    return plat::MoveNoReplace(WithoutTrailingSlash(a), b);
}

}  // namespace

uint32_t fs_CopyFile(FSPathArg source, FSPathArg destination)
{
    if (source.empty() || destination.empty()) {
        Log("fs_CopyFile: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    bool exists = false;
    (void)fs_FileExists(source, exists);  // a failed test leaves it false
    if (!exists) {
        Log("fs_CopyFile: Source file doesn't exist\n");
        return kFSErr_FileNotFound;
    }
    std::u16string parent;
    // The exact code goes to the log only; the caller sees kFSErr_Internal. The parent folder has
    // to exist already, since a copy does not make it.
    if (const uint32_t e = fs_ParentPath(destination, parent)) {
        Logf("fs_CopyFile: Error returned from fs_ParentPath = %d\n", static_cast<int>(e));
        return kFSErr_Internal;
    }
    bool parentExists = false;
    (void)fs_FolderExists(parent, parentExists);  // a failed test leaves it false
    if (!parentExists) {
        Log("fs_CopyFile: Destination parent folder doesn't exists.");
        return kFSErr_FolderNotFound;
    }
    const uint32_t e = VDCopyFiles::VDCopyFile(source.str(), destination.str(), true);
    if (e != 0) {
        Log("fs_CopyFile: VDCopyFile failed.");
        return FromWin(e);
    }
    return 0;
}

uint32_t fs_MoveFile(FSPathArg source, FSPathArg destination, bool createParent)
{
    if (source.empty() || destination.empty()) {
        Log("fs_MoveFile: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    // This test follows links, so a broken link as the source is reported as not found and is not
    // moved.
    if (!fs_PathExists(source)) {
        Log("fs_MoveFile: Source file does not exist.\n");
        return kFSErr_FileNotFound;
    }
    bool isFolder = false;
    bool exists = false;
    (void)fs_FileOrFolder(destination, isFolder, &exists);  // a failed test leaves it false
    std::string nativeDestination;
    struct stat st {};
    if (!exists && Native(destination, nativeDestination) && Lstat(nativeDestination, st))
        exists = true;  // a link, even a broken one, is in the way too
    if (exists) {
        Log(isFolder ? "fs_MoveFile: Destination folder already exists.\n"
                     : "fs_MoveFile: Destination file already exists.\n");
        return kFSErr_AlreadyExists;
    }
    std::u16string parent;
    if (const uint32_t e = fs_ParentPath(destination, parent)) {
        Logf("fs_MoveFile: Error returned from fs_ParentPath = %d\n", static_cast<int>(e));
        return kFSErr_Internal;
    }
    bool parentExists = false;
    // Makes the whole chain of missing parents. They stay in place if the move itself fails
    // afterwards.
    if (createParent)
        parentExists = fs_FolderExistsOrCreate(parent) == 0;
    else
        (void)fs_FolderExists(parent, parentExists);  // a failed test leaves it false
    if (!parentExists) {
        Log("fs_MoveFile: Destination parent folder doesn't exists.");
        return kFSErr_FolderNotFound;
    }
    const plat::WinError e = SystemMove(source.str(), destination.str());
    // The destination can appear between the test above and the move. As the move never replaces,
    // that race ends here with the same code as the test gives.
    if (e == plat::ERROR_ALREADY_EXISTS) return kFSErr_AlreadyExists;
    return FromWin(e);
}

uint32_t fs_Rename(FSPathArg path, FSPathArg newName)
{
    if (path.empty() || newName.empty()) {
        Log("fs_Rename: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    if (!fs_PathExists(path)) {
        Log("fs_Rename: Source file does not exist.\n");
        return kFSErr_FileNotFound;
    }
    // The new name is one name in the same folder, never a path.
    if (const uint32_t e = fs_ValidateName(newName.view(), kFSNamePosix, 0, 256, fs_NativeSeparator())) return e;
    std::u16string parent;
    if (const uint32_t e = fs_ParentPath(path, parent)) {
        Logf("fs_Rename: Error returned from fs_ParentPath = %d\n", static_cast<int>(e));
        return kFSErr_Internal;
    }
    // The two parts are joined with nothing between them, so this counts on fs_ParentPath giving
    // the parent with its separator at the end. Every failure of the move, a name already in use
    // included, reaches the caller as kFSErr_Internal.
    if (SystemMove(path.str(), parent + newName.str()) != 0) {
        Log("fs_Rename: MoveFile failed.");
        return kFSErr_Internal;
    }
    return 0;
}

uint32_t fs_DeleteFile(FSPathArg path)
{
    if (const uint32_t e = fs_detail::CheckPathArgument(path, "fs_DeleteFile")) return e;
    std::string native;
    plat::FileInfo info;
    // A link is deleted itself, whatever it points to.
    if (!Native(path, native) || plat::GetFileInfo(native, info, false) != 0 || info.isFolder) {
        Log("fs_DeleteFile: Source file does not exist.\n");
        return kFSErr_FileNotFound;
    }
    plat::WinError e = 0;
    // Up to three tries directly after one another, with no pause; the code of the last one
    // decides what is reported.
    for (int attempt = 0; attempt < 3; ++attempt) {
        e = plat::DeleteFile(native);
        if (e == 0) return 0;
    }
    Log("fs_DeleteFile: DeleteFile failed.");
    return e == plat::ERROR_ACCESS_DENIED ? kFSErr_FileLocked : FromWin(e);
}

namespace {

// The checks fs_DeleteFolder and fs_DeleteFolderTree start with: a path is
// given and names a real folder (not a link to one); its native form.
[[nodiscard]] uint32_t FolderToDelete(FSPathArg folder, std::string& native)
{
    if (folder.empty()) {
        Log("fs_DeleteFolder: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    if (!RealFolderNative(folder, native)) {
        Log("fs_DeleteFolder: Folder to be deleted does not exist.\n");
        return kFSErr_FolderNotFound;
    }
    return 0;
}

}  // namespace

uint32_t fs_DeleteFolder(FSPathArg folder)
{
    std::string native;
    if (const uint32_t e = FolderToDelete(folder, native)) return e;
    uint32_t files = 0;
    uint32_t folders = 0;
    // The whole tree is counted before anything is removed. A count that failed may be too low, so
    // it ends the call instead of being taken as empty.
    if (const uint32_t e = CountBelow(native, files, folders, true)) {
        Logf("fs_DeleteFolder: Error returned from fs_CountInFolder = %d\n", static_cast<int>(e));
        return kFSErr_Internal;
    }
    // Links count as files, so a folder that holds only a link is not empty. Subfolders are not
    // tested: a tree of folders without files passes here and is left to RemoveFolder to accept or
    // refuse.
    if (files > 0) {
        Log("fs_DeleteFolder: Folder contained files.\n");
        return kFSErr_FolderNotEmpty;
    }
    if (plat::RemoveFolder(native) != 0) {
        Log("fs_DeleteFolder: RemoveDirectory failed\n");
        return kFSErr_Internal;
    }
    return 0;
}

uint32_t fs_DeleteFolderContents(FSPathArg folder)
{
    std::string native;
    // The test for a real folder keeps a link's target from being emptied. The result is 0 in
    // every case, so callers cannot learn from it whether anything was deleted.
    if (RealFolderNative(folder, native)) (void)plat::DeleteFolderContents(native);
    return 0;
}

uint32_t fs_DeleteFolderTree(FSPathArg folder)
{
    std::string native;
    if (const uint32_t e = FolderToDelete(folder, native)) return e;
    (void)plat::DeleteFolderContents(native);
    // A failure to empty the folder is not reported on its own; the caller sees only whether the
    // folder itself could be removed.
    if (plat::RemoveFolder(native) != 0) {
        Log("fs_DeleteFolder: RemoveDirectory failed\n");
        return kFSErr_Internal;
    }
    return 0;
}

namespace {

// Names of files that do not keep a folder alive: PruneWorker deletes them wherever it meets them.
// The comparison is exact, including case.
bool IsPrunedFileName(const std::string& name)
{
    return name == ".HSicon" || name == ".HSResource" || name == ".HSancillary";
}

void PruneWorker(const std::string& folder, FSPruneCallback callback, int32_t argument)
{
    std::vector<plat::FolderEntry> entries;
    if (plat::ListFolder(folder, entries, false) != 0) return;
    for (const auto& entry : entries) {
        const std::string path = Join(folder, entry.name);
        if (entry.isFolder) {
            // Subfolders go first, so nested empty folders vanish in one run: with only
            // "a/b/.HSicon" present, the file goes, then b, then a. The null callback means that
            // only folders directly below the starting one are asked about; deeper ones are
            // removed without asking, even if the callback then keeps their parent.
            PruneWorker(path, nullptr, 0);
            const std::u16string widePath = FromNative(path);
            // Tried on every folder, empty or not. fs_DeleteFolder refuses one that still holds
            // files, so its error is expected here and ignored.
            if (!callback || callback(widePath, static_cast<int64_t>(argument))) (void)fs_DeleteFolder(widePath);
        } else if (!entry.isLink && IsPrunedFileName(entry.name)) {
            (void)fs_DeleteFile(FromNative(path));
        }
    }
}

}  // namespace

uint32_t fs_PruneEmptyFolders(FSPathArg folder, FSPruneCallback callback, int32_t argument)
{
    Log("fs_PruneEmptyFolders\n");
    std::string native;
    // The starting folder itself is never removed, only what lies below it. A missing folder is
    // not an error.
    if (RealFolderNative(folder, native)) PruneWorker(native, callback, argument);
    return 0;
}

// ---------------------------------------------------------------- fs_MoveOrCopyLongPath

namespace {

constexpr unsigned kMaxNumberedName = 31999;

bool IsNotFound(plat::WinError e)
{
    return e == plat::ERROR_FILE_NOT_FOUND || e == plat::ERROR_PATH_NOT_FOUND;
}

// Two codes stand for a name in use, and both must lead to the same handling, whichever the
// failing call gave.
bool IsExists(plat::WinError e)
{
    return e == plat::ERROR_FILE_EXISTS || e == plat::ERROR_ALREADY_EXISTS;
}

// Makes the folder chain component by component; a component that cannot be
// made (a file is in the way) is tried as "name 1", "name 2", ...
[[nodiscard]] uint32_t MakeFolderChain(std::u16string& folder)
{
    // The chain holds the part made so far, under the names really used. With a file at "/in/a",
    // the folder "/in/a/b" becomes "/in/a 1/b". The caller's folder is replaced only when the
    // whole chain stands; folders already made stay after a failure.
    std::u16string chain;
    std::size_t pos = 0;
    if (!folder.empty() && folder.front() == fs_NativeSeparator()) {
        chain = fs_NativeSeparatorString();
        pos = 1;
    }
    while (pos < folder.size()) {
        auto next = folder.find(fs_NativeSeparator(), pos);
        if (next == std::u16string::npos) next = folder.size();
        const std::u16string component = folder.substr(pos, next - pos);
        pos = next + 1;
        // Doubled separators give empty components, which are skipped.
        if (component.empty()) continue;
        std::u16string base = chain;
        fs_AddTrailingSeparator(base);
        std::u16string chosen = base + component;
        uint32_t e = fs_FolderExistsOrCreate(chosen);
        // Only a name already in use (by a file) is worth a numbered try.
        for (unsigned n = 1; e == kFSErr_MacDuplicateName && n < kMaxNumberedName; ++n) {
            // Counted from the original component each time, so the tries are "a 1", "a 2" and not
            // "a 1 2". An existing folder of such a name is accepted and reused.
            chosen = base + component + u" " + FromNative(std::to_string(n));
            e = fs_FolderExistsOrCreate(chosen);
        }
        // Still a duplicate after the loop means that every number was in use.
        if (e == kFSErr_MacDuplicateName) return kFSErr_NoUniqueFolder;
        if (e != 0) return e;
        chain = chosen;
    }
    folder = chain;
    return 0;
}

}  // namespace

uint32_t fs_MoveOrCopyLongPath(FSPathArg source, std::u16string& folder, FSPathArg name, bool& retried, bool copy,
                               bool overwrite)
{
    retried = false;
    if (source.empty() || folder.empty() || name.empty()) return kFSErr_InvalidParameter;
    // The name may come from a peer: one plain name, never a path.
    if (const uint32_t e = fs_ValidateName(name.view(), kFSNamePosix, 0, 256, fs_NativeSeparator())) return e;

    std::u16string from = source.str();
    if (from.size() > 1) fs_RemoveTrailingSeparator(from);
    std::u16string longFolder = folder;
    if (longFolder.size() > 1) fs_RemoveTrailingSeparator(longFolder);
    // The target has to be built anew whenever longFolder changes, because attempt reads target by
    // reference on each pass.
    auto targetIn = [&](const std::u16string& f) {
        std::u16string t = f;
        fs_AddTrailingSeparator(t);
        return t + name.str();
    };
    std::u16string target = targetIn(longFolder);
    // The chain is made at most once. If the path is still not found afterwards, a missing folder
    // was not the cause, and the error is returned instead of looping.
    bool chainTried = false;

    auto attempt = [&]() -> plat::WinError {
        if (copy) return VDCopyFiles::VDCopyFile(from, target, true);
        return SystemMove(from, target);
    };

    // Each pass changes something (a folder chain, a deleted target, a new
    // numbered folder); the bound only guards against a racing writer.
    for (int pass = 0; pass < 64; ++pass) {
        plat::WinError e = attempt();
        // A sharing violation is often brief, so it gets one immediate second try, which does not
        // count as retried if it succeeds.
        if (e == plat::ERROR_SHARING_VIOLATION) e = attempt();
        if (e == 0) {
            // The caller learns here which folder really took the file, with a separator at its
            // end. On failure the caller's folder keeps its old value.
            folder = longFolder;
            fs_AddTrailingSeparator(folder);
            return 0;
        }
        retried = true;
        if (IsNotFound(e) && !chainTried) {
            chainTried = true;
            if (const uint32_t chainError = MakeFolderChain(longFolder)) return chainError;
            target = targetIn(longFolder);
            continue;
        }
        if (!IsExists(e)) return FromWin(e);
        if (overwrite) {
            // Deletes the file in the way and lets the next pass try again. A folder under that
            // name is not deleted: fs_DeleteFile refuses it, and that ends the call.
            if (const uint32_t deleteError = fs_DeleteFile(target)) return deleteError;
            continue;
        }
        // A numbered folder "<target> n" takes the file.
        bool made = false;
        // With "/in/a.txt" in use, the folder "/in/a.txt 1" is made and the file ends up as
        // "/in/a.txt 1/a.txt". A numbered folder that already exists is passed over, since it may
        // hold a file of that name too.
        for (unsigned n = 1; n <= kMaxNumberedName && !made; ++n) {
            const std::u16string numbered = target + u" " + FromNative(std::to_string(n));
            std::string native;
            if (!ToNative(numbered, native)) return fs_ErrorFromWinError(plat::ERROR_INVALID_NAME);
            const plat::WinError made_e = plat::CreateFolder(native);
            if (made_e == 0) {
                longFolder = numbered;
                target = targetIn(longFolder);
                made = true;
            } else if (!IsExists(made_e)) {
                return FromWin(made_e);
            }
        }
        if (!made) return kFSErr_NoUniqueFolder;
    }
    return kFSErr_NoUniqueFolder;
}

// ---------------------------------------------------------------- shortcuts

bool fs_IsShortcutPath(FSPathArg path)
{
    // Trailing slashes are dropped first, because "link/" would be resolved to the folder behind
    // the link and not be seen as a link.
    std::string native;
    plat::FileInfo info;
    return !path.empty() && Native(path, native) && plat::GetFileInfo(WithoutTrailingSlash(native), info, false) == 0 &&
           info.isLink;
}

uint32_t fs_ResolveShortcut(FSPathArg shortcut, std::u16string& targetPath, std::u16string& targetName, bool& isFolder)
{
    if (!fs_IsShortcutPath(shortcut)) return kFSErr_MacFileNotFound;
    std::string native;
    std::string resolved;
    // The result can be ignored: fs_IsShortcutPath has just converted the same path.
    Native(shortcut, native);
    if (plat::RealPath(WithoutTrailingSlash(native), resolved) != 0)
        return kFSErr_MacFileNotFound;  // broken, or a loop of links
    plat::FileInfo info;
    if (plat::GetFileInfo(resolved, info) != 0) return kFSErr_MacFileNotFound;
    targetPath = FromNative(resolved);
    const auto slash = resolved.rfind('/');
    // The last component of the real path, not the name of the link. When the link leads to "/",
    // the name is empty.
    targetName = FromNative(slash == std::string::npos ? resolved : resolved.substr(slash + 1));
    isFolder = info.isFolder;
    return 0;
}

uint32_t fs_ResolvePickedShortcut(FSPathArg shortcut, std::u16string& targetPath, std::u16string& targetName,
                                  bool& isFolder, fs_RefusedLink& refused)
{
    refused = fs_RefusedLink{};
    if (!fs_IsShortcutPath(shortcut)) return kFSErr_MacFileNotFound;
    std::string native;
    std::string resolved;
    Native(shortcut, native);
    plat::UntrustedLink untrusted;
    // Differs from fs_ResolveShortcut in that the link rule may refuse a link on the way. A
    // refusal is told from other failures by the filled-in untrusted.path and returned with its
    // details, so the caller can say which link it was.
    if (const plat::WinError e = plat::RealPathByLinkRule(WithoutTrailingSlash(native), resolved, untrusted); e != 0) {
        if (e == plat::ERROR_ACCESS_DENIED && !untrusted.path.empty()) {
            refused = fs_detail::RefusedLinkOf(untrusted);
            return kFSErr_MacAccessDenied;
        }
        return kFSErr_MacFileNotFound;  // broken, or a loop of links
    }
    plat::FileInfo info;
    // The path is already resolved, so links are not followed again; a link put in its place since
    // then is described as a link and not silently followed.
    if (plat::GetFileInfo(resolved, info, false) != 0) return kFSErr_MacFileNotFound;
    targetPath = FromNative(resolved);
    const auto slash = resolved.rfind('/');
    targetName = FromNative(slash == std::string::npos ? resolved : resolved.substr(slash + 1));
    isFolder = info.isFolder;
    return 0;
}

uint32_t fs_CreateShortcut(FSPathArg shortcut, FSPathArg target, FSPathArg /*description*/)
{
    std::string link, to;
    if (shortcut.empty() || target.empty() || !Native(shortcut, link) || !Native(target, to))
        return fs_ErrorFromWinError(plat::ERROR_INVALID_PARAMETER);
    // The target comes first and the link's own path second. The target is handed over as given,
    // without a test that it exists.
    return FromWin(plat::CreateSymlink(to, WithoutTrailingSlash(link)));
}

// ---------------------------------------------------------------- shell operations

namespace {

constexpr uint32_t kRenameOnCollision = 0x0008;
// Does not contain kRenameOnCollision: the low byte 0x14 is 0x10 + 0x04, without 0x08.
constexpr uint32_t kDefaultFlags = 0x0614;

int16_t MacNumber(plat::WinError e)
{
    return e == 0 ? 0 : ConvertWinErrorToMacError(e);
}

// Keeps the low 16 bits as a signed number, for example 0x0001FFD5 gives -43; what the upper half
// says is lost.
int16_t MacNumberOf(uint32_t code)
{
    return static_cast<int16_t>(code & 0xFFFF);
}

// "name (2).ext", "name (3).ext", ... beside `path` until one is free.
std::string FreeNameBeside(const std::string& path)
{
    struct stat st {};
    // Nothing under that name, so it can be used unchanged. A broken link does count as taken,
    // since lstat sees the link itself.
    if (!Lstat(path, st)) return path;
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must lie in the last component and not be its first character: "/d.x/a" and "/d/.rc"
    // have no extension. Only the last dot counts, so "/d/a.tar.gz" becomes "/d/a.tar (2).gz".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    for (unsigned n = 2; n < 10000; ++n) {
        const std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
        if (!Lstat(candidate, st)) return candidate;
    }
    // With all numbers up to 9999 in use, the original path is returned and the operation meets
    // the collision itself.
    return path;
}

// Copies a file or a whole folder; links are copied as links.
plat::WinError CopyTree(const std::string& from, const std::string& to)
{
    struct stat st {};
    if (!Lstat(from, st)) return plat::ErrnoToWin32(errno);
    // Links are handled before folders and files, so the copy gets the same target text and a link
    // back to a parent folder cannot cause endless recursion.
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (const plat::WinError e = plat::ReadSymlink(from, target)) return e;
        return plat::CreateSymlink(target, to);
    }
    if (!S_ISDIR(st.st_mode)) return plat::CopyFile(from, to, true);
    // The new folder has to be made here; if that fails, the copy ends before any entry is read.
    if (const plat::WinError e = plat::CreateFolder(to)) return e;
    std::vector<plat::FolderEntry> entries;
    if (const plat::WinError e = plat::ListFolder(from, entries, false)) return e;
    for (const auto& entry : entries) {
        // The first error ends the whole copy, and what has been copied until then stays.
        if (const plat::WinError e = CopyTree(Join(from, entry.name), Join(to, entry.name))) return e;
    }
    return 0;
}

}  // namespace

int16_t fs_ShellFileOperationW(uint32_t operation, FSPathArg source, FSPathArg destination, uint32_t flags)
{
    // Zero asks for the defaults. Of all the bits only kRenameOnCollision is read below: 0x061C
    // contains 0x08, so a move, copy or rename with default flags avoids a name in use by
    // numbering.
    if (flags == 0) flags = operation == kFSShellDelete ? 0x0654 : 0x061C;
    std::string from;
    if (source.empty() || !Native(source, from)) return paramErr;
    from = WithoutTrailingSlash(from);
    std::string to;
    if (!destination.empty() && !Native(destination, to)) return paramErr;
    to = WithoutTrailingSlash(to);

    if (operation == kFSShellDelete) {
        struct stat st {};
        if (!Lstat(from, st)) return MacNumber(plat::ErrnoToWin32(errno));
        if (S_ISDIR(st.st_mode)) return MacNumberOf(fs_DeleteFolderTree(FromNative(from)));
        // The shell deletes read-only files too; a link goes itself and the
        // file it points to keeps its mode.
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
            if (const plat::WinError e = plat::SetReadOnly(from, false)) return MacNumber(e);
        }
        return MacNumber(plat::DeleteFile(from));
    }
    // Tested only now because a delete needs no destination.
    if (to.empty()) return paramErr;
    // An existing folder as destination means "into it": "/a/x" to "/b" becomes "/b/x". A rename
    // takes the destination as the complete new path, and a link to a folder is not entered.
    if (operation != kFSShellRename && IsRealFolder(to)) {
        const auto slash = from.rfind('/');
        to = Join(to, slash == std::string::npos ? from : from.substr(slash + 1));
    }
    // Has to follow the step above, so that the final path is tested and not the folder that
    // receives it.
    if (flags & kRenameOnCollision) to = FreeNameBeside(to);
    switch (operation) {
        case kFSShellMove:
        case kFSShellRename:
            return MacNumber(plat::MoveNoReplace(from, to));
        case kFSShellCopy:
            return MacNumber(CopyTree(from, to));
        default:
            return paramErr;
    }
}

int16_t fs_ShellFileOperationA(uint32_t operation, const char* source, const char* destination)
{
    if (!source) return paramErr;
    const std::u16string from = FromNative(source);
    const std::u16string to = destination ? FromNative(destination) : std::u16string();
    // Passes flags 0, so the defaults of each operation apply. The converted strings are locals
    // that live until the call has returned, which the path arguments may depend on.
    return fs_ShellFileOperationW(operation, from, destination ? FSPathArg(to) : FSPathArg(nullptr), 0);
}

uint32_t fs_ShellCopy(FSPathArg source, FSPathArg destination)
{
    // The nonzero flags keep the defaults from being put in, so a copy onto an existing name is
    // not numbered as it would be with flags 0.
    const int16_t e = fs_ShellFileOperationW(kFSShellCopy, source, destination, kDefaultFlags);
    return e == 0 ? 0 : SET_MODULE_ERROR(kMODULE_FILESYS, e);
}
