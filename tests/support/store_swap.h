// A stream store swapped for a link at one chosen moment: between a call's
// look at a folder's store and its act on it, as another user who may write
// the folder would do it. The swap is made by hooks on the platform's
// system-call seam, at the first call of the chosen kind that acts on the
// store, so that a test row reaches its moment on every run:
//
//     StoreSwap::Hooks hooks;  // for the life of the test
//     StoreSwap::Arm(folder, victim, StoreSwap::kUnlinks);
//     ... the call under test ...
//     EXPECT_TRUE(StoreSwap::Disarm()) << "the call never unlinked in the store";
//
// A call that works through descriptors of the store it judged goes on in
// the store moved aside; one that goes back to a path follows the link into
// the victim's folder. The hooks are for one thread of the test to arm; the
// calls they watch may run on any thread.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/sys_calls.h"
#include "platform/win32/win32_files.h"
#include "support/temp_folder.h"

namespace fscore_test {

struct StoreSwap {
    // The kinds of act on the store a swap waits for (as the seam sees them:
    // by path in the store, or relative to any folder held).
    enum Acts : unsigned {
        kOpens = 1,    // an open by path
        kRenames = 2,  // rename, renameat
        kUnlinks = 4,  // unlink, unlinkat of a file
        kMkdirs = 8,   // mkdir, mkdirat
        kRmdirs = 16,  // unlinkat of a folder
        kAny = 31,
    };
    static inline std::string folder, target;
    static inline std::atomic<unsigned> armed{0};
    static inline std::atomic<bool> swapped{false};

    // Swaps the store of `in` for a link to `to` at the first act of one of
    // the kinds `acts`.
    static void Arm(const std::string& in, const std::string& to, unsigned acts = kAny)
    {
        folder = in;
        target = to;
        swapped = false;
        armed = acts;
    }
    // Stops waiting; true when the swap was made.
    static bool Disarm()
    {
        armed = 0;
        return swapped.load();
    }
    // The store moves aside (to "<store>-was") and the link takes its place,
    // once, when `act` is one the swap waits for.
    static void At(unsigned act)
    {
        unsigned acts = armed.load();
        if ((acts & act) == 0 || !armed.compare_exchange_strong(acts, 0)) return;
        const std::string store = folder + "/" + std::string(plat::kStreamStoreName);
        (void)::rename(store.c_str(), (store + "-was").c_str());
        (void)::symlink(target.c_str(), store.c_str());
        swapped = true;
    }
    static bool InStore(const char* path)
    {
        return std::string_view(path).find("/" + std::string(plat::kStreamStoreName)) != std::string_view::npos;
    }
    static int Open(const char* path, int flags, mode_t mode)
    {
        if (InStore(path)) At(kOpens);
        return ::open(path, flags, mode);
    }
    static int Rename(const char* from, const char* to)
    {
        if (InStore(from) || InStore(to)) At(kRenames);
        return ::rename(from, to);
    }
    static int Unlink(const char* path)
    {
        if (InStore(path)) At(kUnlinks);
        return ::unlink(path);
    }
    static int Mkdir(const char* path, mode_t mode)
    {
        if (InStore(path)) At(kMkdirs);
        return ::mkdir(path, mode);
    }
    static int RenameAt(int fromFolder, const char* from, int toFolder, const char* to)
    {
        At(kRenames);
        return ::renameat(fromFolder, from, toFolder, to);
    }
    static int UnlinkAt(int in, const char* name, int flags)
    {
        At((flags & AT_REMOVEDIR) != 0 ? kRmdirs : kUnlinks);
        return ::unlinkat(in, name, flags);
    }
    static int MkdirAt(int in, const char* name, mode_t mode)
    {
        At(kMkdirs);
        return ::mkdirat(in, name, mode);
    }

    // The hooks, in place for the life of the object.
    struct Hooks {
        plat::ScopedSysCall<int (*)(const char*, int, mode_t)> open{plat::SysCalls().open, &StoreSwap::Open};
        plat::ScopedSysCall<int (*)(const char*, const char*)> rename{plat::SysCalls().rename, &StoreSwap::Rename};
        plat::ScopedSysCall<int (*)(const char*)> unlink{plat::SysCalls().unlink, &StoreSwap::Unlink};
        plat::ScopedSysCall<int (*)(const char*, mode_t)> mkdir{plat::SysCalls().mkdir, &StoreSwap::Mkdir};
        plat::ScopedSysCall<int (*)(int, const char*, int, const char*)> renameAt{plat::SysCalls().renameAt,
                                                                                  &StoreSwap::RenameAt};
        plat::ScopedSysCall<int (*)(int, const char*, int)> unlinkAt{plat::SysCalls().unlinkAt, &StoreSwap::UnlinkAt};
        plat::ScopedSysCall<int (*)(int, const char*, mode_t)> mkdirAt{plat::SysCalls().mkdirAt, &StoreSwap::MkdirAt};
    };
};

// The folder `victim` as another user who may write a file's folder would
// aim the store at: a folder of every stream holding the user's own files
// under `names` (the names of the files whose streams are worked on), and
// the same files in the folder itself. With no names the stream folders
// are there, empty: a folder removed through the link shows.
inline void MakeVictimFolder(const std::string& victim, const std::vector<std::string>& names)
{
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    for (const std::string& name : names)
        Write(victim + "/" + name, "the user's own " + name);
    for (std::string_view stream : plat::kStreamNames) {
        const std::string in = victim + "/" + std::string(stream);
        ASSERT_EQ(::mkdir(in.c_str(), 0700), 0);
        for (const std::string& name : names)
            Write(in + "/" + name, "the user's own " + name);
    }
}

}  // namespace fscore_test
