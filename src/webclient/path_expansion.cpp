/*
 * Walks one chosen path depth first and hands its regular files to the caller's step. Each item
 * passes through one decision point that leaves it out, gives it to the step, enters it as a
 * folder or follows it as a link; a folder's entries and a link's target come back to that same
 * point. An item left out counts as success, so only a false return ends the walk. The reason
 * travels in the thread's last error and in an error path shared by all levels.
 */
#include "webclient/path_expansion.h"

#include <utility>
#include <vector>

#include "platform/win32/plat_error.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"

namespace {

// Windows' "element not found": a shortcut whose target cannot be had.
constexpr uint32_t kErrorNotFound = 1168;

}  // namespace

// One item to visit: what the folder listing (or, for a chosen path, the
// system) says of it.
struct ChosenPathWalker::Item {
    std::string path;
    std::string name;
    bool isFolder = false;
    bool isFile = false;
    bool isLink = false;
    uint64_t size = 0;
};

namespace {

std::string WithoutTrailingSlashes(std::string path)
{
    // The size test keeps "/" itself: "/data/Photos//" becomes "/data/Photos", while "/" stays as
    // it is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string LastComponent(const std::string& path)
{
    // For "/" this gives an empty name, which VisitItem takes into account when it builds the
    // relative path.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The folders the walk is inside, innermost first, across link hops.
struct ChosenPathWalker::Frame {
    uint64_t device;
    uint64_t inode;
    const Frame* parent;

    // Both numbers must match, since an inode number is unique only within its device.
    bool Holds(uint64_t dev, uint64_t ino) const
    {
        for (const Frame* f = this; f; f = f->parent)
            if (f->device == dev && f->inode == ino) return true;
        return false;
    }
};

ChosenPathWalker::ChosenPathWalker(FileStep step, SkipNote note) : mStep(std::move(step)), mNote(std::move(note)) {}

bool ChosenPathWalker::Walk(const std::string& chosenPath, std::string& errorPath)
{
    errorPath.clear();
    plat::SetLastError(plat::ERROR_SUCCESS);
    if (chosenPath.empty() || !mStep) {
        plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
        return false;
    }
    return WalkTop(chosenPath, 0, nullptr, errorPath);
}

bool ChosenPathWalker::WalkTop(const std::string& path, int depth, const Frame* inside, std::string& errorPath)
{
    Item item;
    item.path = WithoutTrailingSlashes(path);
    item.name = LastComponent(item.path);
    plat::FileInfo info;
    // The link itself is looked at, not its target, so that VisitItem can apply the link rule
    // before anything behind it is read.
    if (const plat::WinError error = plat::GetFileInfo(item.path, info, /*followLinks=*/false); error != 0) {
        plat::SetLastError(error);
        errorPath = item.path;
        return false;
    }
    item.isFolder = info.isFolder;
    item.isLink = info.isLink;
    item.isFile = !info.isFolder && !info.isLink && (info.mode & 0170000) == 0100000;
    item.size = info.size;
    return VisitItem(item, "", item.path, depth, inside, errorPath);
}

bool ChosenPathWalker::VisitItem(const Item& item, const std::string& relative, const std::string& levelPath, int depth,
                                 const Frame* inside, std::string& errorPath)
{
    // This test comes before the link is resolved, so a hidden link is never followed. A link's
    // target arrives with a depth above 0, so a hidden target is left out without a note.
    if (!item.name.empty() && item.name.front() == '.') {  // hidden
        if (depth == 0 && !inside && mNote) mNote(Skip::Hidden, item.path);
        return true;
    }
    if (!plat::IsStandardUtf8(item.name)) {
        if (mNote) mNote(Skip::NotUtf8, item.path);
        return true;
    }

    if (item.isLink) {
        std::string target;
        plat::UntrustedLink untrusted;
        if (const plat::WinError e = plat::RealPathByLinkRule(item.path, target, untrusted); e != 0) {
            if (e == plat::ERROR_ACCESS_DENIED && !untrusted.path.empty()) {
                if (mNote) mNote(Skip::UntrustedLink, untrusted.path);
                return true;
            }
            plat::SetLastError(kErrorNotFound);
            // For a link found in a folder this names the folder, for a chosen link the link
            // itself.
            errorPath = levelPath;
            return false;
        }
        plat::FileInfo info;
        // Only folders still being walked count: a link to a finished sibling folder is walked
        // again. If the target cannot be read here, WalkTop meets the error and reports it.
        if (plat::GetFileInfo(target, info, /*followLinks=*/true) == 0 && info.isFolder && inside &&
            inside->Holds(info.device, info.inode)) {
            if (mNote) mNote(Skip::LinkCycle, item.path);
            return true;
        }
        if (depth + 1 > kMaxWalkDepth) {
            plat::SetLastError(plat::ERROR_CANT_RESOLVE_FILENAME);
            errorPath = item.path;
            return false;
        }
        // The target is walked as a chosen path of its own.
        return WalkTop(target, depth + 1, inside, errorPath);
    }

    if (item.isFolder) {
        // Below "Photos/", the folder "2020" gives "Photos/2020/". The root has no name and adds
        // nothing, which avoids a leading "/".
        const std::string below = item.name.empty() ? relative : relative + item.name + "/";
        return WalkFolder(item.path, below, depth + 1, inside, errorPath);
    }

    if (!item.isFile) return true;  // devices, pipes and sockets are not uploaded
    if (!mStep(item.path, relative, item.size)) {
        plat::SetLastError(plat::ERROR_CANCELLED);
        return false;
    }
    plat::SetLastError(plat::ERROR_SUCCESS);
    return true;
}

bool ChosenPathWalker::WalkFolder(const std::string& folder, const std::string& relative, int depth,
                                  const Frame* inside, std::string& errorPath)
{
    // A chosen folder arrives with depth 1, so 256 nested folders pass and the next one fails. A
    // linked folder uses two levels, one for the hop and one for itself.
    if (depth > kMaxWalkDepth) {
        plat::SetLastError(plat::ERROR_CANT_RESOLVE_FILENAME);
        errorPath = folder;
        return false;
    }
    plat::FileInfo info;
    std::vector<plat::FolderEntry> entries;
    plat::WinError error = plat::GetFileInfo(folder, info, /*followLinks=*/false);
    if (error == 0) error = plat::ListFolder(folder, entries, /*followLink=*/false);
    if (error != 0) {
        plat::SetLastError(error);
        errorPath = folder;
        return false;
    }
    // A folder met again inside itself (through a bind mount) is a cycle too.
    if (inside && inside->Holds(info.device, info.inode)) {
        if (mNote) mNote(Skip::LinkCycle, folder);
        return true;
    }
    // Lives on this call's stack; the levels below point to it only while the loop runs.
    const Frame frame{info.device, info.inode, inside};
    const std::string prefix = folder == "/" ? folder : folder + "/";
    for (plat::FolderEntry& entry : entries) {
        Item item;
        item.path = prefix + entry.name;
        // The name is moved only after the path has been built from it.
        item.name = std::move(entry.name);
        item.isFolder = entry.isFolder;
        item.isFile = entry.isFile;
        item.isLink = entry.isLink;
        item.size = entry.size;
        if (!VisitItem(item, relative, folder, depth, &frame, errorPath)) return false;
    }
    return true;
}
