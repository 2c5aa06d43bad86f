// A link put at a file's name at a chosen open of the file, or at a chosen
// look at it, as another user who may write its folder would do it, made by
// hooks on the platform's system-call seam, so that the moment is the same
// on every run:
//
//     LinkAtName::Hooks hooks;
//     LinkAtName::Arm("/x.bin.download", O_WRONLY, LinkAtName::When::WhileOpen, victim, aside);
//     ... the call under test ...
//     EXPECT_GT(LinkAtName::Disarm(), 0) << "the file was never opened so";
//
// Only opens of the name's own file with the access mode given are watched
// (not one that creates it, not one of its streams). Before the open, the
// file moves aside and the link takes its name for good (the open meets
// the link). While open, the open is made, then the link takes the name
// until that descriptor is closed, when the file has its name back; so at
// every such open while armed. For a look, at the first look that follows
// links at the name (GetFileInfo following links, GetFileWithStreams; the
// access mode is not used), the file moves aside and the link takes its
// name for that look alone; then the file has its name back. The hooks are
// for one thread of the test to arm; the opens and looks they watch may run
// on any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/sys_calls.h"

namespace transfertest {

struct LinkAtName {
    enum class When { BeforeTheOpen, WhileOpen, ForALook };

    // Watches opens of paths ending in `name` with access `access`
    // (O_RDONLY, O_WRONLY or O_RDWR), or ForALook the looks at them that
    // follow links; the link leads to `target`, the file itself goes to
    // `aside` meanwhile.
    static void Arm(const std::string& name, int access, When when, const std::string& target, const std::string& aside)
    {
        const std::lock_guard<std::mutex> lock(Mutex());
        mName = name;
        mAccess = access;
        mWhen = when;
        mTarget = target;
        mAside = aside;
        mPath.clear();
        mHeld = -1;
        mLinked = 0;
        mArmed = true;
    }
    // Stops watching; the number of times the link was put.
    static int Disarm()
    {
        const std::lock_guard<std::mutex> lock(Mutex());
        mArmed = false;
        return mLinked;
    }

    static int Open(const char* path, int flags, mode_t mode)
    {
        std::unique_lock<std::mutex> lock(Mutex());
        const bool watched = mArmed && mWhen != When::ForALook && mHeld < 0 && (flags & O_ACCMODE) == mAccess &&
                             (flags & O_CREAT) == 0 && Names(path);
        if (!watched) {
            lock.unlock();
            return ::open(path, flags, mode);
        }
        if (mWhen == When::BeforeTheOpen) {
            mArmed = false;
            PutLink(path);
            lock.unlock();
            return ::open(path, flags, mode);
        }
        const int fd = ::open(path, flags, mode);
        if (fd >= 0) {
            mHeld = fd;
            mPath = path;
            PutLink(path);
        }
        return fd;
    }
    static int Statx(int folder, const char* path, int flags, unsigned mask, struct statx* out)
    {
        std::unique_lock<std::mutex> lock(Mutex());
        if (!mArmed || mWhen != When::ForALook || (flags & AT_SYMLINK_NOFOLLOW) != 0 || !Names(path)) {
            lock.unlock();
            return ::statx(folder, path, flags, mask, out);
        }
        mArmed = false;
        PutLink(path);
        const int result = ::statx(folder, path, flags, mask, out);
        const int error = errno;
        (void)::unlink(path);
        (void)::rename(mAside.c_str(), path);
        errno = error;
        return result;
    }
    static int Close(int fd)
    {
        {
            const std::lock_guard<std::mutex> lock(Mutex());
            if (fd == mHeld && fd >= 0) {
                mHeld = -1;
                (void)::unlink(mPath.c_str());
                (void)::rename(mAside.c_str(), mPath.c_str());
            }
        }
        return ::close(fd);
    }

    // The hooks, in place for the life of the object.
    struct Hooks {
        plat::ScopedSysCall<int (*)(const char*, int, mode_t)> open{plat::SysCalls().open, &LinkAtName::Open};
        plat::ScopedSysCall<int (*)(int)> close{plat::SysCalls().close, &LinkAtName::Close};
        plat::ScopedSysCall<int (*)(int, const char*, int, unsigned, struct statx*)> statx{plat::SysCalls().statx,
                                                                                           &LinkAtName::Statx};
    };

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // A path of the name's own file (not one of its streams).
    static bool Names(const char* path)
    {
        const std::string_view at(path);
        return at.ends_with(mName) && at.find("/.vdstreams/") == std::string_view::npos;
    }
    static void PutLink(const char* path)
    {
        (void)::rename(path, mAside.c_str());
        (void)::symlink(mTarget.c_str(), path);
        ++mLinked;
    }
    static inline std::string mName, mTarget, mAside, mPath;
    static inline int mAccess = O_WRONLY;
    static inline When mWhen = When::BeforeTheOpen;
    static inline bool mArmed = false;
    static inline int mHeld = -1;
    static inline int mLinked = 0;
};

}  // namespace transfertest
