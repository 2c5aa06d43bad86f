// This process's open descriptors, and the numbers kept for UDT's sockets
// (platform/win32/sys_calls.h), for tests of what a call leaves open and of
// descriptors refused at the kept numbers.
//
//     const KeptFromLowestFree kept;        // every new descriptor falls in the range
//     const int before = DescriptorsFrom(kept.Floor());
//     EXPECT_NE(file.Open(...), 0u);        // refused as out of descriptors
//     EXPECT_EQ(DescriptorsFrom(kept.Floor()), before);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/win32/sys_calls.h"

// How many descriptors this process holds open from `floor` up (the count's
// own listing among them).
inline int DescriptorsFrom(int floor = 0)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        count += std::stoi(entry.path().filename().string()) >= floor;
    return count;
}

// The highest number this process holds open (the listing's own among the
// candidates).
inline int HighestDescriptor()
{
    int highest = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
}

// Keeps the numbers from the lowest free one up, as they are kept for UDT's
// sockets, while it lives (what was kept before comes back): every new
// descriptor of the process falls in the range. One owner; not copyable.
class KeptFromLowestFree {
public:
    KeptFromLowestFree() : mBefore(plat::KeptDescriptorFloor())
    {
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe >= 0) ::close(probe);
        mFloor = probe;
        plat::KeepDescriptorsFrom(probe);
    }
    ~KeptFromLowestFree() { plat::KeepDescriptorsFrom(mBefore); }
    KeptFromLowestFree(const KeptFromLowestFree&) = delete;
    KeptFromLowestFree& operator=(const KeptFromLowestFree&) = delete;
    // The lowest number kept; -1 when none could be found (nothing is kept).
    int Floor() const { return mFloor; }

private:
    int mBefore = 0;
    int mFloor = -1;
};
