/*
 * Builds a file-backed exFAT volume with the system's own tools, mounts it and proves with a probe
 * file that it folds case. The constructor goes in order: image file, mkfs, loop device when root,
 * mount, probe; the first step that fails records its reason and returns with mReady still false.
 * Outside programs go through Run, which waits for them and turns a failed exit into a reason.
 * mMounted and mLoop note what has been taken, so the destructor undoes just that, even after a
 * half-finished construction.
 */
#include "case_folding_folder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/spawned_output.h"

namespace recvtest {

namespace {

constexpr off_t kImageBytes = 64 << 20;

// The program's path in the system's program folders; empty when it is not there.
std::string ProgramPath(const std::string& program)
{
    // The first folder with an executable match wins; PATH is not consulted.
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(folder) + "/" + program;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace

CaseFoldingFolder::CaseFoldingFolder(const std::string& work)
    : mImage(work + "/stick.img"), mPath(work + "/stick"), mLog(work + "/stick.log")
{
    std::filesystem::create_directories(mPath);
    for (const char* program : {"mkfs.exfat", "mount.exfat-fuse"}) {
        if (ProgramPath(program).empty()) {
            (void)Fail(std::string(program) + " is not installed (scripts/setup.sh --tests installs exfatprogs and "
                                              "exfat-fuse)");
            return;
        }
    }
    // O_TRUNC drops an earlier image's bytes, so ftruncate then extends an empty file to
    // 67,108,864 zero bytes.
    const int image = ::open(mImage.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = image >= 0 && ::ftruncate(image, kImageBytes) == 0;
    if (image >= 0) ::close(image);
    if (!sized) {
        (void)Fail("the image " + mImage + " could not be made: " + std::strerror(errno));
        return;
    }
    if (!Run("mkfs.exfat", {mImage})) return;
    mDevice = mImage;
    if (::geteuid() == 0) {
        if (!Run("losetup", {"--find", "--show", mImage})) return;
        // The device losetup named is the last line of the log.
        std::ifstream log(mLog);
        for (std::string line; std::getline(log, line);)
            if (line.rfind("/dev/loop", 0) == 0) mLoop = line;
        if (mLoop.empty()) {
            (void)Fail("losetup named no loop device");
            return;
        }
        mDevice = mLoop;
    }
    if (!Mount()) return;
    // The folder really ignores case.
    std::ofstream(mPath + "/Probe") << "probe";
    struct stat st {};
    const bool folds = ::lstat((mPath + "/pROBE").c_str(), &st) == 0;
    // Removed before the result is judged, so a ready folder starts out empty.
    std::filesystem::remove(mPath + "/Probe");
    if (!folds) {
        (void)Fail("the exFAT folder " + mPath + " took \"Probe\" and \"pROBE\" for two names");
        return;
    }
    mReady = true;
}

CaseFoldingFolder::~CaseFoldingFolder()
{
    // Tests mMounted, not mReady: a folder that failed the probe is mounted but never became
    // ready.
    if (mMounted) {
        if (::geteuid() == 0) {
            if (::umount2(mPath.c_str(), 0) != 0) (void)::umount2(mPath.c_str(), MNT_DETACH);
        } else if (!Run("fusermount", {"-u", mPath})) {
            (void)Run("fusermount", {"-u", "-z", mPath});
        }
    }
    // A loop device still held by the file system as it ends goes once it
    // is let go.
    if (!mLoop.empty()) (void)Run("losetup", {"--detach", mLoop});
    // The error_code overloads keep a failed removal from throwing out of the destructor. remove
    // takes only an empty directory, so files in a folder still mounted are not deleted.
    std::error_code ec;
    std::filesystem::remove(mPath, ec);
    std::filesystem::remove(mImage, ec);
    std::filesystem::remove(mLog, ec);
}

bool CaseFoldingFolder::Mount()
{
    // The umask clears the group and other bits: 0777 without 077 leaves 0700.
    const std::string options =
        "uid=" + std::to_string(::getuid()) + ",gid=" + std::to_string(::getgid()) + ",umask=077";
    if (!Run("mount.exfat-fuse", {"-o", options, mDevice, mPath})) return false;
    mMounted = true;
    return true;
}

bool CaseFoldingFolder::MountAgain()
{
    if (!mReady) return Fail("the folder was never mounted");
    // Cleared first, so each failure below leaves the folder not ready. If the unmount fails,
    // mMounted stays true and the destructor tries again.
    mReady = false;
    if (::geteuid() == 0) {
        if (::umount2(mPath.c_str(), 0) != 0)
            return Fail("the folder could not be unmounted: " + std::string(std::strerror(errno)));
    } else if (!Run("fusermount", {"-u", mPath})) {
        return false;
    }
    mMounted = false;
    if (!Mount()) return false;
    mReady = true;
    return true;
}

bool CaseFoldingFolder::Run(const std::string& program, const std::vector<std::string>& args)
{
    const std::string path = ProgramPath(program);
    if (path.empty()) return Fail(program + " is not installed");
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    int error = 0;
    const pid_t pid = testspawn::SpawnWithOutput(words, mLog, &error);
    if (pid < 0) return Fail(program + " could not be started: " + std::strerror(error));
    int status = 0;
    // A signal may interrupt the wait; without the retry, status would still be 0 and read as
    // success.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::ifstream log(mLog);
    std::ostringstream said;
    said << log.rdbuf();
    // The number is the raw wait status, not the exit code: on Linux an exit with 1 shows as 256.
    return Fail(program + " failed (status " + std::to_string(status) + "): " + said.str());
}

bool CaseFoldingFolder::Fail(const std::string& why)
{
    // The first reason is kept, as later failures tend to follow from it.
    if (mWhy.empty()) mWhy = why;
    return false;
}

}  // namespace recvtest
