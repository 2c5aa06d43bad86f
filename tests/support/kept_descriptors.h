// This process's open descriptors, and the numbers kept for UDT's sockets
// (platform/win32/sys_calls.h), for tests of what a call leaves open and of
// descriptors refused at the kept numbers.
//
//     const KeptFromLowestFree kept;        // every new descriptor falls in the range
//     const int before = DescriptorsFrom(kept.Floor());
//     EXPECT_NE(file.Open(...), 0u);        // refused as out of descriptors
//     EXPECT_EQ(DescriptorsFrom(kept.Floor()), before);
//
// Where other threads of the program open or close descriptors meanwhile
// (UDT lets a closed socket's UDP socket go a second or two later, from a
// thread of its own), a count would include what the call did not make:
// compare what is open instead, and see only what is new.
//
//     const OpenDescriptors before = OpenDescriptorsFrom(floor);
//     EXPECT_NE(file.Open(...), 0u);
//     EXPECT_EQ(MadeSince(before, floor), std::vector<std::string>{});
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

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

// One open descriptor: its number, what /proc shows it leads to, and the
// device and inode of what it is open on. Another descriptor that takes a
// closed one's number is told from it.
struct OpenDescriptor {
    int fd = -1;
    std::string link;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const OpenDescriptor& other) const
    {
        return std::tie(fd, link, device, inode) < std::tie(other.fd, other.link, other.device, other.inode);
    }
};
using OpenDescriptors = std::set<OpenDescriptor>;

// This process's open descriptors from `floor` up, without the listing's own.
inline OpenDescriptors OpenDescriptorsFrom(int floor = 0)
{
    const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
    OpenDescriptors open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        OpenDescriptor d;
        d.fd = std::stoi(entry.path().filename().string());
        if (d.fd < floor) continue;
        std::error_code ec;
        d.link = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || d.link == listing) continue;  // gone meanwhile, or the listing
        struct stat st {};
        if (::fstat(d.fd, &st) == 0) {
            d.device = st.st_dev;
            d.inode = st.st_ino;
        }
        open.insert(d);
    }
    return open;
}

// The descriptors from `floor` up that are open now and were not in
// `before` ("4100 -> /tmp/x/new.bin"): what was made since and stayed open.
inline std::vector<std::string> MadeSince(const OpenDescriptors& before, int floor = 0)
{
    std::vector<std::string> made;
    for (const OpenDescriptor& d : OpenDescriptorsFrom(floor))
        if (before.count(d) == 0) made.push_back(std::to_string(d.fd) + " -> " + d.link);
    return made;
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
