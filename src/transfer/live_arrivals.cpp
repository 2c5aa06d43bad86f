/*
 * Keeps process-wide tables of claimed names and claimed files, in which each LiveArrival enters,
 * tests and removes its own entries. An entry carries the claim's number, not the object's
 * address, so it outlives a move, and it is removed only by the claim whose number it still bears.
 * A name must be held before a file can be claimed, and Release drops the file before the name.
 * Checks against other claims first read a count without the lock and return early when it is
 * zero.
 */
#include "transfer/live_arrivals.h"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/win32/case_fold.h"
#include "platform/win32/utf.h"

namespace {

// A name claimed in a folder (the folder's device and inode, the name), and
// a file claimed (its device and inode), each with the number of the claim
// that holds it.
using NameKey = std::tuple<uint64_t, uint64_t, std::u16string>;
using FileKey = std::pair<uint64_t, uint64_t>;

struct Registry {
    std::mutex lock;
    std::map<NameKey, uint64_t, std::less<>> names;  // guarded by lock
    std::map<FileKey, uint64_t> files;               // guarded by lock
    uint64_t lastNumber = 0;                         // guarded by lock
    // Changed only under the lock but read without it, so a reader may miss a claim that another
    // thread is just making.
    std::atomic<size_t> count{0};                    // names claimed
};

Registry& Claims()
{
    static Registry registry;
    return registry;
}

}  // namespace

// The registry is not touched: its entries follow the number, which passes to this object.
// Clearing the source's held flags keeps its destructor from removing them.
LiveArrival::LiveArrival(LiveArrival&& other) noexcept
    : mDevice(other.mDevice), mInode(other.mInode), mName(std::move(other.mName)),
      mNumber(std::exchange(other.mNumber, 0)), mHeld(std::exchange(other.mHeld, false)),
      mFileDevice(other.mFileDevice), mFileInode(other.mFileInode), mFileHeld(std::exchange(other.mFileHeld, false))
{
}

LiveArrival& LiveArrival::operator=(LiveArrival&& other) noexcept
{
    // Self-assignment is skipped because Release would drop the very claim being moved.
    if (this != &other) {
        Release();
        mDevice = other.mDevice;
        mInode = other.mInode;
        mName = std::move(other.mName);
        mNumber = std::exchange(other.mNumber, 0);
        mHeld = std::exchange(other.mHeld, false);
        mFileDevice = other.mFileDevice;
        mFileInode = other.mFileInode;
        mFileHeld = std::exchange(other.mFileHeld, false);
    }
    return *this;
}

bool LiveArrival::Claim(const plat::HeldFolder& folder, std::u16string_view name)
{
    Release();
    uint64_t device = 0, inode = 0;
    if (folder.Numbers(device, inode) != 0) return false;
    Registry& registry = Claims();
    const std::lock_guard<std::mutex> hold(registry.lock);
    // Numbers start at 1, which leaves 0 free to mean "no claim" in Meets. The names are compared
    // exactly here, so "A.bin" and "a.bin" can both be claimed.
    const uint64_t number = registry.lastNumber + 1;
    if (!registry.names.emplace(NameKey(device, inode, std::u16string(name)), number).second) return false;
    registry.lastNumber = number;
    registry.count.fetch_add(1, std::memory_order_relaxed);
    mDevice = device;
    mInode = inode;
    mName.assign(name);
    mNumber = number;
    mHeld = true;
    return true;
}

bool LiveArrival::ClaimFile(const plat::FileIdentity& file)
{
    if (!mHeld) return false;
    if (file.inode == 0) return true;
    Registry& registry = Claims();
    const std::lock_guard<std::mutex> hold(registry.lock);
    const FileKey key(file.device, file.inode);
    // emplace leaves an existing entry alone: a file already held under this number passes, and
    // one held under another is refused before anything has changed.
    const auto [at, made] = registry.files.emplace(key, mNumber);
    if (!made && at->second != mNumber) return false;
    // The former file is let go only once the new one is secured. It is erased in place because
    // ReleaseFile would lock the same non-recursive mutex again.
    if (mFileHeld && FileKey(mFileDevice, mFileInode) != key) {
        const auto before = registry.files.find(FileKey(mFileDevice, mFileInode));
        if (before != registry.files.end() && before->second == mNumber) registry.files.erase(before);
    }
    mFileDevice = file.device;
    mFileInode = file.inode;
    mFileHeld = true;
    return true;
}

void LiveArrival::TakeFile(const plat::FileIdentity& file)
{
    if (!mHeld || file.inode == 0) return;
    {
        Registry& registry = Claims();
        const std::lock_guard<std::mutex> hold(registry.lock);
        registry.files[FileKey(file.device, file.inode)] = mNumber;
    }
    // ReleaseFile takes the lock itself, so the block above must have ended. It also finds the old
    // entry through the members, so they may change only afterwards.
    if (mFileHeld && (mFileDevice != file.device || mFileInode != file.inode)) ReleaseFile();
    mFileDevice = file.device;
    mFileInode = file.inode;
    mFileHeld = true;
}

void LiveArrival::ReleaseFile()
{
    if (!mFileHeld) return;
    mFileHeld = false;
    Registry& registry = Claims();
    const std::lock_guard<std::mutex> hold(registry.lock);
    // Only while it is still this claim's (a file made new since may have
    // taken its number: TakeFile).
    const auto at = registry.files.find(FileKey(mFileDevice, mFileInode));
    if (at != registry.files.end() && at->second == mNumber) registry.files.erase(at);
}

void LiveArrival::Release()
{
    // The file goes first, since its entry is checked against mNumber, which is reset below.
    ReleaseFile();
    if (!mHeld) return;
    mHeld = false;
    Registry& registry = Claims();
    const std::lock_guard<std::mutex> hold(registry.lock);
    const auto at = registry.names.find(NameKey(mDevice, mInode, mName));
    if (at != registry.names.end() && at->second == mNumber) {
        registry.names.erase(at);
        registry.count.fetch_sub(1, std::memory_order_relaxed);
    }
    mNumber = 0;
}

bool LiveArrival::MeetsAnother(const std::u16string& path, std::u16string_view name) const
{
    return mHeld && Meets(mDevice, mInode, name, path, this);
}

bool LiveArrival::AnyClaimed()
{
    return Claims().count.load(std::memory_order_relaxed) != 0;
}

bool LiveArrival::IsClaimed(uint64_t device, uint64_t inode, std::u16string_view name)
{
    Registry& registry = Claims();
    if (registry.count.load(std::memory_order_relaxed) == 0) return false;
    const std::lock_guard<std::mutex> hold(registry.lock);
    return registry.names.count(NameKey(device, inode, std::u16string(name))) != 0;
}

// An empty name sorts before the others, so lower_bound lands on the folder's first claimed name.
// With the keys (8,6,"a"), (8,6,"b") and (8,7,"a"), a search in folder (8,6) visits two entries
// and stops at inode 7. The folder's names are walked one by one because a match that differs in
// case may sit anywhere in the key order.
bool LiveArrival::Meets(uint64_t device, uint64_t inode, std::u16string_view name, const std::u16string& path,
                        const LiveArrival* self)
{
    Registry& registry = Claims();
    if (registry.count.load(std::memory_order_relaxed) == 0) return false;
    std::string native;
    plat::FileIdentity there;
    bool isFile = false;
    if (!plat::Utf16ToUtf8(path, native) || plat::GetFileIdentity(native, there, isFile) != 0) return false;
    const uint64_t own = self && self->mHeld ? self->mNumber : 0;
    const std::lock_guard<std::mutex> hold(registry.lock);
    if (const auto file = registry.files.find(FileKey(there.device, there.inode));
        file != registry.files.end() && file->second != own)
        return true;
    // The names claimed in the folder, in the order of the keys.
    for (auto at = registry.names.lower_bound(NameKey(device, inode, std::u16string()));
         at != registry.names.end() && std::get<0>(at->first) == device && std::get<1>(at->first) == inode; ++at)
        if (at->second != own && plat::SameFoldedName(std::get<2>(at->first), name)) return true;
    return false;
}
