// The arrival files the receives of this process are writing now.
//
// A received file's data arrives under its arrival name (ArrivalName) and
// takes its own name at its close. Two receives of one process may bring one
// name into one folder at once (two pages downloading the same file, two
// callers of a server sending files of one name): the mark of a partial file
// tells only that the engine wrote a file, not that a receive is still
// writing it, so the second receive would take the first one's live file for
// a stale partial. A receive therefore claims its arrival name, in the folder
// it holds, before it looks at what stands there, and keeps the claim until
// the file has taken its name, was kept as a partial file or went; a name
// claimed by another receive is refused.
//
//     LiveArrival claim;
//     if (!claim.Claim(doc.folder, doc.localName)) ... // refused: another receive writes it
//     ...                                               // the data arrives
//     claim.Release();                                  // the file took its name
//
// The folder counts by what it is (its device and inode), not by its path,
// so two paths of one folder (a link, a relative path) meet.
//
// Threads: any; one lock of the registry's own, held for its bookkeeping
// alone (nothing waits under it). A claim itself belongs to its holder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/win32_files.h"

class LiveArrival {
public:
    LiveArrival() = default;
    ~LiveArrival() { Release(); }
    LiveArrival(LiveArrival&& other) noexcept;
    LiveArrival& operator=(LiveArrival&& other) noexcept;
    LiveArrival(const LiveArrival&) = delete;
    LiveArrival& operator=(const LiveArrival&) = delete;

    // Claims `name` in the folder held (a claim held before is released
    // first). False when another claim holds it, or the folder cannot be
    // told (then nothing is claimed).
    [[nodiscard]] bool Claim(const plat::HeldFolder& folder, std::u16string_view name);
    // Lets the name go (nothing when none is held).
    void Release();
    bool Held() const { return mHeld; }

    // True while any claim of the process is held (a cheap look first).
    static bool AnyClaimed();
    // True when a claim of the process holds `name` in the folder at
    // `folderPath` (links followed; a folder that is not there holds none).
    // Costs nothing while no claim is held.
    static bool IsClaimed(const std::u16string& folderPath, std::u16string_view name);
    // The same for the folder of that device and inode number (what a
    // folder is, as FolderOf tells it once for many names).
    static bool IsClaimed(uint64_t device, uint64_t inode, std::u16string_view name);
    // The device and inode number of the folder at `folderPath` (links
    // followed): false when nothing or no folder is there.
    static bool FolderOf(const std::u16string& folderPath, uint64_t& device, uint64_t& inode);

private:
    uint64_t mDevice = 0;
    uint64_t mInode = 0;
    std::u16string mName;
    bool mHeld = false;
};
