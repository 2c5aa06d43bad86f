/*
 * Models files, folders and folder shortcuts as nodes, and lists a folder's children one level at
 * a time. A caller starts from WINFolder::FromPath, calls GetChildren on each node it wants
 * expanded, and dispatches on kind through Accept. The nodes of one walk share an FSWalkRecord,
 * handed from parent to child, which remembers folders already listed by device and inode. Real
 * folders are always listed; a shortcut to a folder is expanded only when its target is not yet in
 * that record. Paths are built by plain joining, so a node's parent path has to end with a
 * separator.
 */
#include "filesystem/fs_nodes.h"

#include <sys/stat.h>

#include "filesystem/fs_files.h"
#include "filesystem/fs_walk.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "runtime/mac_errors.h"

namespace {

constexpr char16_t kSep = u'/';

// Cannot report a path that has no exact system form, so names given by callers pass IsPlainName
// first, and listed names are kept only if they converted to UTF-16.
std::string ToOs(const std::u16string& path)
{
    return plat::Utf16ToUtf8Lenient(path);
}
// Widens each byte to one unit, which is right for 7-bit text only; used here for decimal digits.
std::u16string Ascii(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// An empty path becomes "/"; a path that already ends with a separator is unchanged.
std::u16string WithSeparator(std::u16string path)
{
    if (path.empty() || path.back() != kSep) path += kSep;
    return path;
}

// A name fit to be joined to a folder path: one component, not "." or "..",
// and text that stands for a system name (no lone surrogate, which would
// otherwise become another name on the way).
bool IsPlainName(const std::u16string& name)
{
    std::string native;
    return !name.empty() && name != u"." && name != u".." && name.find(kSep) == std::u16string::npos &&
           name.find(u'\0') == std::u16string::npos && plat::Utf16ToUtf8(name, native);
}

// Splits a path into its parent (with separator) and its last component.
void SplitPath(std::u16string path, std::u16string& parent, std::u16string& name)
{
    // Stops at one character so that "/" survives: it splits into parent "/" and an empty name,
    // which join back to "/". "/a/b//" gives "/a/" and "b".
    while (path.size() > 1 && path.back() == kSep)
        path.pop_back();
    std::size_t slash = path.rfind(kSep);
    if (slash == std::u16string::npos) {
        parent.clear();
        name = path;
    } else {
        parent = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

// stat follows links, so a folder has the same identity whether reached directly or through a
// shortcut. Inode numbers are unique only within one device, hence the pair. False for anything
// that is missing, unreadable or not a folder.
bool FolderIdentity(const std::u16string& path, std::pair<uint64_t, uint64_t>& id)
{
    struct stat st {};
    if (::stat(ToOs(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

// Where a shortcut leads: the target's full path and whether it is a folder.
// A broken shortcut gives 0x3FFD5.
[[nodiscard]] uint32_t ResolveLink(const std::u16string& linkPath, std::u16string& target, bool& isFolder)
{
    std::string resolved;
    if (plat::RealPath(ToOs(linkPath), resolved) != plat::ERROR_SUCCESS) return kFSNodeErr_FileNotFound;
    plat::FileInfo info;
    if (plat::GetFileInfo(resolved, info) != plat::ERROR_SUCCESS || !info.exists) return kFSNodeErr_FileNotFound;
    if (!plat::Utf8ToUtf16(resolved, target)) return kFSNodeErr_FileNotFound;  // no UTF-16 form leads back to it
    isFolder = info.isFolder;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// FSWalkRecord

bool FSWalkRecord::AddFolder(const std::u16string& folderPath)
{
    // True only when the folder was not in the record before.
    std::pair<uint64_t, uint64_t> id;
    return FolderIdentity(folderPath, id) && mFolders.insert(id).second;
}

bool FSWalkRecord::HasFolder(const std::u16string& folderPath) const
{
    std::pair<uint64_t, uint64_t> id;
    return FolderIdentity(folderPath, id) && mFolders.count(id) != 0;
}

// ---------------------------------------------------------------------------
// Interfaces

const std::shared_ptr<FSWalkRecord>& IFSObject::WalkRecord()
{
    // Made on first use, so the node a walk starts from needs no set-up; nodes below it receive
    // this same record through SetWalkRecord.
    if (!mWalkRecord) mWalkRecord = std::make_shared<FSWalkRecord>();
    return mWalkRecord;
}

// A file has no children and that is no error, so a walker may call this on any node.
std::vector<std::unique_ptr<IFSObject>> IFSFile::GetChildren(uint32_t& error)
{
    error = 0;
    return {};
}

uint32_t IFSFile::Accept(IFSObjectVisitor& visitor)
{
    return visitor.visitFile(*this);
}
uint32_t IFSFolder::Accept(IFSObjectVisitor& visitor)
{
    return visitor.visitFolder(*this);
}
uint32_t IFSFolderAlias::Accept(IFSObjectVisitor& visitor)
{
    return visitor.visitFolderAlias(*this);
}

std::vector<std::unique_ptr<IFSObject>> IFSFolderAlias::GetChildren(uint32_t& error)
{
    error = 0;
    IFSFolder* target = ResolvedTarget();
    if (!target) {
        error = kFSNodeErr_FileNotFound;
        return {};
    }
    // A folder this walk has listed already (through any road) is not
    // listed again: that is what ends a loop of links.
    if (WalkRecord()->HasFolder(target->GetFullPath())) return {};
    // Replaces whatever record the target carried, so that the folders listed below it count for
    // this walk. For example, if /a holds a link to /a, listing /a records its identity, and
    // expanding the link then returns nothing with error 0.
    target->SetWalkRecord(WalkRecord());
    return target->GetChildren(error);
}

// ---------------------------------------------------------------------------
// WINFile

WINFile::WINFile(std::u16string name, std::u16string parentPath, std::u16string relativePath)
    : mName(std::move(name)), mParentPath(std::move(parentPath)), mRelativePath(std::move(relativePath))
{
}

bool WINFile::IsHidden()
{
    return !mName.empty() && mName.front() == u'.';
}

uint32_t WINFile::MakeAlias(IFSFolder& destination)
{
    std::u16string shortcut = WithSeparator(destination.GetFullPath()) + mName;
    return fs_CreateShortcut(shortcut, GetFullPath(), u"Shortcut to " + mName);
}

// ---------------------------------------------------------------------------
// WINFolder

WINFolder::WINFolder(std::u16string name, std::u16string parentPath, std::u16string relativePath)
    : mName(std::move(name)), mParentPath(std::move(parentPath)), mRelativePath(std::move(relativePath))
{
}

std::unique_ptr<WINFolder> WINFolder::FromPath(const std::u16string& path)
{
    std::u16string parent, name;
    SplitPath(path, parent, name);
    return std::make_unique<WINFolder>(name, parent);
}

// On a broken shortcut the children gathered so far come back together with the error, so the
// caller has to look at `error` and not at an empty list.
std::vector<std::unique_ptr<IFSObject>> WINFolder::GetChildren(uint32_t& error)
{
    error = 0;
    std::vector<std::unique_ptr<IFSObject>> children;
    const std::u16string path = WithSeparator(mParentPath + mName);
    // Counted in UTF-16 units, the trailing separator included. The test precedes the recording,
    // so a folder refused here is not marked as listed.
    if (path.size() > kFSMaxListedPath) {
        error = kFSNodeErr_PathTooLong;
        return children;
    }
    const std::shared_ptr<FSWalkRecord>& record = WalkRecord();
    (void)record->AddFolder(path);  // expanded now, whether or not seen before

    std::vector<plat::FolderEntry> entries;
    plat::WinError listed = plat::ListFolder(ToOs(path), entries);
    if (listed != plat::ERROR_SUCCESS) {
        error = fs_ErrorFromWinError(listed);
        return children;
    }
    // Relative paths grow by one name a level: a folder "b" with relative path "a/" gives its
    // children "a/b/".
    const std::u16string childRelative = mRelativePath + mName + kSep;
    for (const plat::FolderEntry& entry : entries) {
        // A name that is not UTF-8 has no UTF-16 form that leads back to it:
        // it is left out rather than mistaken for another name.
        std::u16string name;
        if (!plat::Utf8ToUtf16(entry.name, name)) continue;
        std::unique_ptr<IFSObject> child;
        if (entry.isLink) {
            std::u16string target;
            bool isFolder = false;
            // Resolved while listing, because the target decides the node's kind: a link to a
            // folder becomes an alias node, a link to a file a plain file node. Neither is given
            // childRelative.
            if (ResolveLink(path + name, target, isFolder) != 0) {
                if (record->SkipsBrokenShortcuts()) continue;
                error = kFSNodeErr_BrokenShortcut;
                break;
            }
            if (isFolder)
                child = std::make_unique<WINFolderAlias>(name, path);
            else
                child = std::make_unique<WINFile>(name, path);
        } else if (entry.isFolder) {
            child = std::make_unique<WINFolder>(name, path, childRelative);
        } else {
            child = std::make_unique<WINFile>(name, path, childRelative);
        }
        child->SetWalkRecord(record);
        children.push_back(std::move(child));
    }
    return children;
}

// Failures are thrown, not returned: bdNamErr for an unfit name, otherwise the system error as a
// Mac error. The new node shares this folder's walk record.
std::unique_ptr<IFSFolder> WINFolder::CreateSubfolder(const std::u16string& name)
{
    if (!IsPlainName(name)) throw static_cast<OSErr>(bdNamErr);
    const std::u16string own = WithSeparator(GetFullPath());
    plat::WinError err = plat::CreateFolder(ToOs(own + name));
    if (err != plat::ERROR_SUCCESS) throw ConvertWinErrorToMacError(err);
    auto folder = std::make_unique<WINFolder>(name, own, mRelativePath + mName + kSep);
    folder->SetWalkRecord(WalkRecord());
    return folder;
}

// Only finds a free name from VD_TEMP_1 to VD_TEMP_999 and creates nothing; `name` is untouched
// when all are taken.
bool WINFolder::MakeTempName(std::u16string& name)
{
    const std::u16string own = WithSeparator(GetFullPath());
    for (int n = 1; n <= 999; ++n) {
        std::u16string candidate = u"VD_TEMP_" + Ascii(std::to_string(n));
        plat::FileInfo info;
        // A name that cannot be examined counts as free; making it then fails.
        (void)plat::GetFileInfo(ToOs(own + candidate), info, false);
        if (!info.exists) {
            name = candidate;
            return true;
        }
    }
    return false;
}

bool WINFolder::Rename(const std::u16string& newName)
{
    if (!IsPlainName(newName)) return false;
    if (plat::MoveNoReplace(ToOs(mParentPath + mName), ToOs(mParentPath + newName)) != plat::ERROR_SUCCESS)
        return false;
    // Changed only after the move succeeded, so a failed rename leaves the node on its old path.
    // Child nodes handed out earlier keep the old parent path.
    mName = newName;
    return true;
}

std::unique_ptr<IFSFolder> WINFolder::Clone()
{
    // The copy is not handed the walk record, so folders listed through it do not count for this
    // walk.
    return std::make_unique<WINFolder>(mName, mParentPath, mRelativePath);
}

// ---------------------------------------------------------------------------
// WINFolderAlias

WINFolderAlias::WINFolderAlias(std::u16string name, std::u16string parentPath, std::u16string relativePath)
    : mName(std::move(name)), mParentPath(std::move(parentPath)), mRelativePath(std::move(relativePath))
{
}

// Gives the target's name, not the link's, and so throws whenever GetTarget does.
std::u16string WINFolderAlias::GetName()
{
    return GetTarget().GetName();
}

// Compares where the links stand, not where they lead: two links to one folder are different.
bool WINFolderAlias::IsSameAs(IFSFolderAlias& other)
{
    auto* alias = dynamic_cast<WINFolderAlias*>(&other);
    return alias && alias->mParentPath == mParentPath && alias->mName == mName;
}

// Resolves the link on the first call and keeps the node, so a later change of the link on disk
// goes unnoticed. Throws ResolveLink's code for a broken link, or kFSNodeErr_Param when the link
// no longer leads to a folder.
IFSFolder& WINFolderAlias::GetTarget()
{
    if (mTarget) return *mTarget;
    std::u16string target;
    bool isFolder = false;
    if (uint32_t err = ResolveLink(mParentPath + mName, target, isFolder); err != 0) throw err;
    if (!isFolder) throw kFSNodeErr_Param;
    mTarget = WINFolder::FromPath(target);
    mTarget->SetWalkRecord(WalkRecord());
    return *mTarget;
}

std::unique_ptr<IFSFolderAlias> WINFolderAlias::Clone()
{
    return std::make_unique<WINFolderAlias>(mName, mParentPath, mRelativePath);
}

void WINFolderAlias::DeleteShortcut()
{
    // The link itself goes; fs_DeleteFile never follows it to the target.
    (void)fs_DeleteFile(mParentPath + mName);
}
