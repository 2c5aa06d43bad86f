#include "transfer/live_arrivals.h"

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "platform/win32/utf.h"

namespace {

using ArrivalKey = std::tuple<uint64_t, uint64_t, std::u16string>;

struct Registry {
    std::mutex lock;
    std::set<ArrivalKey, std::less<>> claimed;
    std::atomic<size_t> count{0};
};

Registry& Claims()
{
    static Registry registry;
    return registry;
}

}  // namespace

LiveArrival::LiveArrival(LiveArrival&& other) noexcept
    : mDevice(other.mDevice), mInode(other.mInode), mName(std::move(other.mName)), mHeld(std::exchange(other.mHeld, false))
{
}

LiveArrival& LiveArrival::operator=(LiveArrival&& other) noexcept
{
    if (this != &other) {
        Release();
        mDevice = other.mDevice;
        mInode = other.mInode;
        mName = std::move(other.mName);
        mHeld = std::exchange(other.mHeld, false);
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
    if (!registry.claimed.emplace(device, inode, std::u16string(name)).second) return false;
    registry.count.fetch_add(1, std::memory_order_relaxed);
    mDevice = device;
    mInode = inode;
    mName.assign(name);
    mHeld = true;
    return true;
}

void LiveArrival::Release()
{
    if (!mHeld) return;
    mHeld = false;
    Registry& registry = Claims();
    const std::lock_guard<std::mutex> hold(registry.lock);
    if (registry.claimed.erase(ArrivalKey(mDevice, mInode, mName)) != 0)
        registry.count.fetch_sub(1, std::memory_order_relaxed);
}

bool LiveArrival::AnyClaimed()
{
    return Claims().count.load(std::memory_order_relaxed) != 0;
}

bool LiveArrival::IsClaimed(const std::u16string& folderPath, std::u16string_view name)
{
    uint64_t device = 0, inode = 0;
    return AnyClaimed() && FolderOf(folderPath, device, inode) && IsClaimed(device, inode, name);
}

bool LiveArrival::IsClaimed(uint64_t device, uint64_t inode, std::u16string_view name)
{
    Registry& registry = Claims();
    if (registry.count.load(std::memory_order_relaxed) == 0) return false;
    const std::lock_guard<std::mutex> hold(registry.lock);
    return registry.claimed.count(ArrivalKey(device, inode, std::u16string(name))) != 0;
}

bool LiveArrival::FolderOf(const std::u16string& folderPath, uint64_t& device, uint64_t& inode)
{
    std::string native;
    plat::FileInfo info;
    if (!plat::Utf16ToUtf8(folderPath, native) || plat::GetFileInfo(native, info) != 0 || !info.isFolder)
        return false;
    device = info.device;
    inode = info.inode;
    return true;
}
