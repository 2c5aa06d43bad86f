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
// Two different names may also lead to one file: a folder that ignores case
// (a FAT or exFAT stick, an ext4 folder with case folding) takes "A.bin" and
// "a.bin" as one name, and a hard link gives one file two. So a claim also
// holds the file it writes, by its identity (device and inode number), from
// the moment the receive knows it: a partial file it takes up or deletes (the
// identity its mark names) before it touches it, a file it makes as soon as
// it is made. Wherever a receive looks at what stands at a name it would
// write, take up, delete or replace, a file another claim holds is in use
// (Meets), whatever name the other receive reached it by.
//
//     LiveArrival claim;
//     if (!claim.Claim(doc.folder, doc.localName)) ... // refused: another receive writes that name
//     if (claim.MeetsAnother(path, doc.localName)) ... // refused: another receive writes the file there
//     if (partial && !claim.ClaimFile(mark.file)) ...  // refused: another receive took it up first
//     ...                                               // the data arrives (a file made: TakeFile)
//     claim.Release();                                  // the file took its name
//
// The folder counts by what it is (its device and inode), not by its path,
// so two paths of one folder (a link, a relative path) meet.
//
// Threads: any; one lock of the registry's own, held for its bookkeeping
// alone (nothing waits under it: the looks at the disk are made before it is
// taken). A claim itself belongs to its holder.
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
    // first, with its file). False when another claim holds it, or the
    // folder cannot be told (then nothing is claimed).
    [[nodiscard]] bool Claim(const plat::HeldFolder& folder, std::u16string_view name);
    // Claims the file `file` names (its device and inode number) for the
    // name held, before the receive takes it up or deletes it. False when
    // another claim holds that file, or no name is held (nothing changes
    // then). A file with no inode number is no file to claim: true, and
    // nothing is claimed. The file this claim held before is let go.
    [[nodiscard]] bool ClaimFile(const plat::FileIdentity& file);
    // Claims the file this receive has just made new at its name (made so,
    // no other file has its number now: another claim on that number names
    // a file gone, and gives way). Nothing without a name held or an inode
    // number.
    void TakeFile(const plat::FileIdentity& file);
    // Lets the name and its file go (nothing when none is held).
    void Release();
    bool Held() const { return mHeld; }

    // True when what stands at `path` (links not followed), the entry
    // `name` of the folder of this claim, is a file another claim writes
    // (Meets, this claim left out). False while no name is held.
    [[nodiscard]] bool MeetsAnother(const std::u16string& path, std::u16string_view name) const;

    // True while any claim of the process is held (a cheap look first).
    static bool AnyClaimed();
    // True when a claim of the process holds `name` in the folder of device
    // `device` and inode `inode` (what a folder is, as HeldFolder::Numbers
    // tells it). Costs nothing while no claim is held.
    static bool IsClaimed(uint64_t device, uint64_t inode, std::u16string_view name);
    // True when what stands at `path` (links not followed), the entry `name`
    // of the folder of device `device` and inode `inode`, is, as far as can
    // be told, a file that a claim of the process writes now: a claim holds
    // that file (ClaimFile, TakeFile), whatever name it reached it by; or a
    // claim holds a name of that folder that is `name` or differs from it
    // only in the case of its letters, in any script (plat::SameFoldedName:
    // a folder that ignores case takes the two names as one; some file
    // systems of that kind even give one file another inode number under
    // each of its names). Nothing standing
    // at `path` is never in use. The claim `self` (when given) is left out.
    // Costs nothing while no claim is held; one look at `path` otherwise.
    static bool Meets(uint64_t device, uint64_t inode, std::u16string_view name, const std::u16string& path,
                      const LiveArrival* self = nullptr);

private:
    void ReleaseFile();

    uint64_t mDevice = 0;
    uint64_t mInode = 0;
    std::u16string mName;
    uint64_t mNumber = 0;  // this claim's number in the registry (0 while none is held)
    bool mHeld = false;
    uint64_t mFileDevice = 0;
    uint64_t mFileInode = 0;
    bool mFileHeld = false;
};
