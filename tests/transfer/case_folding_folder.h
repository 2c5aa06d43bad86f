// A real folder that ignores case, for the life of the object: a small exFAT
// image made with mkfs.exfat (exfatprogs) and mounted with exfat-fuse (FUSE)
// at `<work>/stick`, its files the user's own (mode 0700). As root the image
// is mounted through a loop device (the FUSE file system then wants a block
// device); another user mounts the image file itself, which needs FUSE open
// to that user (/dev/fuse and fusermount).
//
//     CaseFoldingFolder stick(mDir);
//     if (!stick.Ready()) ... stick.Why() ...
//     ... stick.Path() ...   // "A.bin" and "a.bin" name one file there
//
// The destructor unmounts it (lazily when something still holds it), lets
// the loop device go and removes the image and the mount point, whatever the
// test did; whoever holds files or folders there lets them go first.
//
// Such a file system gives one file another inode number under each of its
// names, and keeps no birth times. It numbers its inodes as the kernel asks
// for them: mounted again (MountAgain), the same unchanged file has the
// number of whatever was looked up in its turn.
#pragma once

#include <string>
#include <vector>

namespace recvtest {

class CaseFoldingFolder {
public:
    explicit CaseFoldingFolder(const std::string& work);
    ~CaseFoldingFolder();
    CaseFoldingFolder(const CaseFoldingFolder&) = delete;
    CaseFoldingFolder& operator=(const CaseFoldingFolder&) = delete;

    // Mounted, and found to ignore case.
    bool Ready() const { return mReady; }
    // Why it is not ready (the tools' own words included).
    const std::string& Why() const { return mWhy; }
    const std::string& Path() const { return mPath; }
    // Unmounts the folder and mounts the image again, as a stick taken out
    // and put back: nothing of what the file system held in memory stays.
    // The unmount is never lazy: while anything holds a file or folder
    // there, it fails. False, with the reason in Why(), when it could not be
    // done (the folder is then not mounted).
    bool MountAgain();

private:
    // Runs `program` (found in the system's program folders) with `args`;
    // its output goes to the log, which `mWhy` quotes on failure. True when
    // it ran and exited with 0.
    bool Run(const std::string& program, const std::vector<std::string>& args);
    bool Fail(const std::string& why);
    // Mounts the image (the loop device as root) at `mPath`.
    bool Mount();

    std::string mImage;
    std::string mPath;
    std::string mLog;
    std::string mLoop;  // the loop device (root only)
    std::string mDevice;  // what is mounted: the loop device, or the image itself
    std::string mWhy;
    bool mMounted = false;
    bool mReady = false;
};

}  // namespace recvtest
