// The platform file layer on real files: the stream store, moves that never
// replace, read-only deletes, copies that carry streams, large sparse files.
#include "platform/win32/win32_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "support/folder_snapshot.h"
#include "support/identity_parts.h"
#include "support/kept_descriptors.h"
#include "support/store_swap.h"
#include "support/temp_folder.h"
#include "support/hang_limit.h"
#include "platform/win32/sys_calls.h"

namespace {

using namespace fscore_test;
using namespace plat;

class Win32FilesTest : public TempFolderTest {
protected:
    void WriteStream(const std::string& file, std::string_view stream, const std::string& bytes)
    {
        FileHandle h;
        ASSERT_EQ(h.Open(file + ":" + std::string(stream), Access::Write, Disposition::CreateAlways), 0u);
        std::size_t written = 0;
        ASSERT_EQ(h.Write(bytes.data(), bytes.size(), written), 0u);
    }
    std::string ReadStream(const std::string& file, std::string_view stream)
    {
        FileHandle h;
        if (h.Open(file + ":" + std::string(stream), Access::Read, Disposition::OpenExisting) != 0) return "<none>";
        std::string bytes(256, '\0');
        std::size_t got = 0;
        EXPECT_EQ(h.Read(bytes.data(), bytes.size(), got), 0u);
        bytes.resize(got);
        return bytes;
    }
};

TEST_F(Win32FilesTest, StreamPathsAreRoutedToTheHiddenStore)
{
    Write(P("a.txt"), "data");
    WriteStream(P("a.txt"), kResourceStream, "fork");
    WriteStream(P("a.txt"), kAfpInfoStream, "info");

    EXPECT_EQ(Read(P(".vdstreams/AFP_Resource/a.txt")), "fork");
    EXPECT_EQ(Read(P(".vdstreams/AFP_AfpInfo/a.txt")), "info");
    EXPECT_EQ(Read(P("a.txt")), "data");
    EXPECT_EQ(Mode(P(".vdstreams")), 0700u);
    EXPECT_EQ(Mode(P(".vdstreams/AFP_Resource/a.txt")), 0600u);

    FileInfo info;
    ASSERT_EQ(GetFileInfo(P("a.txt:AFP_Resource"), info), 0u);
    EXPECT_EQ(info.size, 4u);

    std::vector<FolderEntry> entries;
    ASSERT_EQ(ListFolder(root_, entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.txt");
}

TEST_F(Win32FilesTest, StreamOfAMissingFile)
{
    FileHandle h;
    EXPECT_EQ(h.Open(P("none:AFP_AfpInfo"), Access::Read, Disposition::OpenExisting), ERROR_FILE_NOT_FOUND);
    // Creating a stream creates its (empty) file, as on Windows.
    ASSERT_EQ(h.Open(P("new:AFP_AfpInfo"), Access::Write, Disposition::OpenAlways), 0u);
    EXPECT_TRUE(Exists(P("new")));
    EXPECT_EQ(Mode(P("new")), 0600u);
}

TEST_F(Win32FilesTest, TheStoreNameIsNeverAUserFile)
{
    FileHandle h;
    EXPECT_EQ(h.Open(P(".vdstreams"), Access::Write, Disposition::CreateAlways), ERROR_INVALID_NAME);
    EXPECT_EQ(CreateFolder(P(".vdstreams")), ERROR_INVALID_NAME);
    Write(P("x"), "x");
    EXPECT_EQ(MoveNoReplace(P("x"), P(".vdstreams")), ERROR_INVALID_NAME);
    // Nor can a path reach into it other than as a stream path.
    WriteStream(P("x"), kAfpInfoStream, "info");
    EXPECT_EQ(h.Open(P(".vdstreams/AFP_AfpInfo/x"), Access::Write, Disposition::OpenExisting), ERROR_INVALID_NAME);
    EXPECT_EQ(CopyFile(P("x"), P(".vdstreams/AFP_AfpInfo/y"), false), ERROR_INVALID_NAME);
    EXPECT_EQ(ReadStream(P("x"), kAfpInfoStream), "info");
}

// A link planted in place of the store, or of a stream, never carries a
// stream's write, read or delete out of the file's folder.
TEST_F(Win32FilesTest, LinksPlantedInTheStoreAreNeverFollowed)
{
    ASSERT_EQ(::mkdir(P("outside").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("outside/AFP_Resource").c_str(), 0700), 0);
    Write(P("outside/AFP_Resource/a"), "theirs");
    Write(P("outside/secret"), "secret");
    ASSERT_EQ(::mkdir(P("d").c_str(), 0700), 0);
    Write(P("d/a"), "data");
    ASSERT_EQ(::symlink(P("outside").c_str(), P("d/.vdstreams").c_str()), 0);

    FileHandle h;
    EXPECT_EQ(h.Open(P("d/a:AFP_Resource"), Access::Write, Disposition::CreateAlways), ERROR_ACCESS_DENIED);
    EXPECT_EQ(h.Open(P("d/a:AFP_Resource"), Access::Read, Disposition::OpenExisting), ERROR_ACCESS_DENIED);
    FileInfo info;
    EXPECT_EQ(GetFileInfo(P("d/a:AFP_Resource"), info), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DeleteFile(P("d/a:AFP_Resource")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateSymlink(P("outside"), P("d/x/.vdstreams")), ERROR_INVALID_NAME);

    // A file with a stream is not copied in; one without is.
    Write(P("b"), "b");
    WriteStream(P("b"), kResourceStream, "fork");
    EXPECT_EQ(CopyFile(P("b"), P("d/b"), true), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Exists(P("d/b")));
    Write(P("c"), "c");
    EXPECT_EQ(CopyFile(P("c"), P("d/c"), true), 0u);
    EXPECT_EQ(DeleteFile(P("d/a")), 0u);
    EXPECT_EQ(DeleteFile(P("d/c")), 0u);
    EXPECT_EQ(Read(P("outside/AFP_Resource/a")), "theirs");
    // The folder goes with the planted link, the link's target stays whole.
    EXPECT_EQ(RemoveFolder(P("d")), 0u);
    EXPECT_FALSE(Exists(P("d")));
    EXPECT_EQ(Read(P("outside/AFP_Resource/a")), "theirs");

    // A link in place of one stream is no stream.
    ASSERT_EQ(::mkdir(P("e").c_str(), 0700), 0);
    Write(P("e/f"), "f");
    WriteStream(P("e/f"), kResourceStream, "fork");
    ASSERT_EQ(::mkdir(P("e/.vdstreams/AFP_AfpInfo").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(P("outside/secret").c_str(), P("e/.vdstreams/AFP_AfpInfo/f").c_str()), 0);
    EXPECT_EQ(ReadStream(P("e/f"), kAfpInfoStream), "<none>");
    EXPECT_NE(h.Open(P("e/f:AFP_AfpInfo"), Access::Write, Disposition::CreateAlways), 0u);
    ASSERT_EQ(MoveNoReplace(P("e/f"), P("e/g")), 0u);
    EXPECT_EQ(ReadStream(P("e/g"), kResourceStream), "fork");
    EXPECT_EQ(ReadStream(P("e/g"), kAfpInfoStream), "<none>");
    ASSERT_EQ(CopyFile(P("e/g"), P("e/h"), true), 0u);
    EXPECT_EQ(ReadStream(P("e/h"), kAfpInfoStream), "<none>");
    EXPECT_EQ(DeleteFolderContents(P("e")), 0u);
    EXPECT_EQ(Read(P("outside/secret")), "secret");

    // A data file is never made through a link that leads nowhere.
    ASSERT_EQ(::symlink(P("outside/new").c_str(), P("dangling").c_str()), 0);
    EXPECT_NE(h.Open(P("dangling:AFP_AfpInfo"), Access::Write, Disposition::OpenAlways), 0u);
    EXPECT_FALSE(Exists(P("outside/new")));
}

// A link put in the place of a file's stream store between a call's look at
// the store and its act leads the act nowhere: every stream call works in
// the store it judged, through descriptors of its folders, so the files of
// the folder the link leads to are neither deleted, emptied, renamed,
// written, read as a stream nor joined by new files, and no folder is made
// or removed there. Each call meets a link to a folder holding every stream
// folder, full (a file deleted, written or renamed there shows), a bare
// folder (a stream folder made there shows) and a folder of every stream
// folder, empty (one removed there shows).
TEST_F(Win32FilesTest, AStoreSwappedForALinkBetweenTheLookAndTheActLeadsNowhereElse)
{
    const std::string victim = P("victim");
    ASSERT_EQ(::mkdir(P("elsewhere").c_str(), 0700), 0);
    const struct Victim {
        const char* what;
        std::function<void()> make;
    } victims[] = {
        {"a folder of every stream folder, full", [&] { MakeVictimFolder(victim, {"a", "b", "c"}); }},
        {"a bare folder", [&] { ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0); }},
        {"a folder of every stream folder, empty", [&] { MakeVictimFolder(victim, {}); }},
    };
    const struct Case {
        const char* what;
        std::function<void(const std::string& folder)> call;
    } cases[] = {
        {"a stream deleted", [](const std::string& f) { (void)DeleteFile(f + "/a:AFP_Resource"); }},
        {"a stream written",
         [](const std::string& f) {
             FileHandle h;
             if (h.Open(f + "/a:VD_PartialSource", Access::Write, Disposition::CreateAlways) == 0) {
                 std::size_t written = 0;
                 (void)h.Write("mark", 4, written);
             }
         }},
        {"a stream read",
         [](const std::string& f) {
             FileHandle h;
             std::string bytes(64, '\0');
             std::size_t got = 0;
             if (h.Open(f + "/a:AFP_AfpInfo", Access::Read, Disposition::OpenExisting) == 0 &&
                 h.Read(bytes.data(), bytes.size(), got) == 0) {
                 EXPECT_EQ(bytes.substr(0, got).find("the user's own"), std::string::npos);
             }
         }},
        {"the creation time given", [](const std::string& f) { (void)SetCreationTime(f + "/a", {1'000'000'000, 0}); }},
        {"the streams deleted", [](const std::string& f) { (void)DeleteStreams(f + "/a"); }},
        {"the file deleted", [](const std::string& f) { (void)DeleteFile(f + "/a"); }},
        {"the file renamed", [](const std::string& f) { (void)MoveNoReplace(f + "/a", f + "/b"); }},
        {"the file moved to another folder",
         [this](const std::string& f) { (void)MoveNoReplace(f + "/a", P("elsewhere/" + std::filesystem::path(f).filename().string())); }},
        {"the streams copied", [](const std::string& f) { (void)CopyStreams(f + "/a", f + "/c"); }},
        {"a new file made", [](const std::string& f) {
             FileHandle h;
             (void)h.Open(f + "/b", Access::Write, Disposition::CreateNew);
         }},
        {"a stream written whose folder the store has yet to make",
         [](const std::string& f) {
             // The stream's only file goes, and its folder with it, by hand
             // (the seam sees none of it).
             const std::string in = f + "/.vdstreams/" + std::string(kPartialSourceStream);
             ASSERT_EQ(::unlink((in + "/a").c_str()), 0);
             ASSERT_EQ(::rmdir(in.c_str()), 0);
             FileHandle h;
             (void)h.Open(f + "/c:VD_PartialSource", Access::Write, Disposition::CreateAlways);
         }},
    };
    const StoreSwap::Hooks hooks;
    int n = 0;
    for (const Victim& v : victims) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", the link leading to " + v.what);
            std::filesystem::remove_all(victim);
            v.make();
            const FolderSnapshot before = SnapshotOf(victim);
            const std::string folder = P("f" + std::to_string(++n));
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            Write(folder + "/a", "data");
            Write(folder + "/c", "other data");
            for (std::string_view stream : kStreamNames)
                WriteStream(folder + "/a", stream, "stream " + std::string(stream));
            // The stale streams a new file "b" must not inherit, in the real store.
            WriteStream(folder + "/b", kResourceStream, "stale");
            ASSERT_EQ(::unlink((folder + "/b").c_str()), 0);
            StoreSwap::Arm(folder, victim);
            c.call(folder);
            (void)StoreSwap::Disarm();
            EXPECT_EQ(SnapshotOf(victim), before);
        }
    }
}

// The same with the store flipped all the while, by another thread, between
// the real store, a link to the user's other folder and nothing, while
// files of the folder get, read, move and lose their streams: the other
// folder is never changed, and nothing is made there.
TEST_F(Win32FilesTest, AStoreFlippedWhileStreamsAreWorkedOnLeadsNowhereElse)
{
    const std::string victim = P("victim");
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back("f" + std::to_string(i));
        names.push_back("g" + std::to_string(i));
    }
    MakeVictimFolder(victim, names);
    const FolderSnapshot before = SnapshotOf(victim);
    const std::string folder = P("shared");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string store = folder + "/.vdstreams", aside = folder + "/.vdstreams-real";
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
        while (!stop.load()) {
            (void)::rename(store.c_str(), aside.c_str());
            (void)::symlink(victim.c_str(), store.c_str());
            std::this_thread::yield();
            (void)::unlink(store.c_str());
            std::this_thread::yield();
            if (::rename(aside.c_str(), store.c_str()) != 0) {
                std::error_code ec;
                std::filesystem::remove_all(aside, ec);
            }
            flips.fetch_add(1);
        }
    });
    for (int i = 0; i < 3000 || flips.load() < 100; ++i) {
        const std::string f = folder + "/f" + std::to_string(i % 8), g = folder + "/g" + std::to_string(i % 8);
        Write(f, "data");
        for (std::string_view stream : kStreamNames) {
            FileHandle h;
            if (h.Open(f + ":" + std::string(stream), Access::Write, Disposition::CreateAlways) == 0) {
                std::size_t written = 0;
                (void)h.Write("mark", 4, written);
            }
        }
        (void)SetCreationTime(f, {1'000'000'000, 0});
        std::timespec created{};
        (void)GetCreationTime(f, created);
        FileWithStreams read;
        (void)GetFileWithStreams(f, read);
        (void)MoveNoReplace(f, g);
        (void)DeleteFile(g + ":" + std::string(kAfpInfoStream));
        (void)CopyStreams(g, f);
        (void)DeleteStreams(f);
        (void)DeleteFile(g);
        (void)DeleteFile(f);
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(SnapshotOf(victim), before);
}

// Opened without following links (as a receive opens the file it writes), a
// link at the name answers ERROR_ACCESS_DENIED whatever the disposition
// (CreateNew: the name is taken), and the file it leads to stays as it was;
// a plain file there opens, and its modification time is set through the
// handle.
TEST_F(Win32FilesTest, AnOpenThatFollowsNoLinkNeverReachesTheFileALinkLeadsTo)
{
    Write(P("target"), "the user's own");
    ASSERT_EQ(::symlink(P("target").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(::symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
    const struct {
        Disposition disposition;
        Access access;
        WinError atLink;
    } cases[] = {
        {Disposition::OpenExisting, Access::ReadWrite, ERROR_ACCESS_DENIED},
        {Disposition::OpenExisting, Access::Write, ERROR_ACCESS_DENIED},
        {Disposition::TruncateExisting, Access::Write, ERROR_ACCESS_DENIED},
        {Disposition::OpenAlways, Access::ReadWrite, ERROR_ACCESS_DENIED},
        {Disposition::CreateAlways, Access::Write, ERROR_ACCESS_DENIED},
        {Disposition::CreateNew, Access::Write, ERROR_FILE_EXISTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.disposition));
        for (const char* name : {"link", "dangling"}) {
            FileHandle h;
            EXPECT_EQ(h.Open(P(name), c.access, c.disposition, false), c.atLink) << name;
            EXPECT_FALSE(h.IsOpen());
        }
        EXPECT_EQ(Read(P("target")), "the user's own");
        EXPECT_FALSE(Exists(P("nowhere")));
    }
    Write(P("plain"), "bytes");
    FileHandle h;
    ASSERT_EQ(h.Open(P("plain"), Access::Write, Disposition::OpenExisting, false), 0u);
    ASSERT_EQ(h.SetModificationTime({1'000'000'000, 500}), 0u);
    ASSERT_EQ(h.Close(), 0u);
    FileInfo info;
    ASSERT_EQ(GetFileInfo(P("plain"), info), 0u);
    EXPECT_EQ(info.modified.tv_sec, 1'000'000'000);
    EXPECT_EQ(info.modified.tv_nsec, 500);
}

// A stream store, stream folder or stream that is not the user's alone
// (another user's, or one that others may write) lends nothing to the
// files of its folder: no stream is read from it, written into it or
// deleted from it, and a write to one of its streams is refused before
// anything of it is emptied. The same store, the user's alone again, is
// used: the refusal is the owner's and the mode's doing. Giving an entry to
// another user (uid 65534, nobody) needs root, which CI is.
TEST_F(Win32FilesTest, AStreamStoreThatIsNotTheUsersAloneIsNeverUsed)
{
    const bool root = ::geteuid() == 0;
    const std::string store = P(".vdstreams"), resources = store + "/AFP_Resource";
    const std::string fork = resources + "/a", created = store + "/VD_CreationTime/a";
    const struct {
        const char* what;
        std::string entry;
        bool giveAway;  // to another user; else made writable by others
        mode_t mode;
        bool wholeStore;  // the store itself: every stream of the file is refused
    } cases[] = {
        {"the store writable by everybody", store, false, 0777, true},
        {"the store writable by its group", store, false, 0770, true},
        {"the resource folder writable by everybody", resources, false, 0733, false},
        {"the resource stream writable by everybody", fork, false, 0666, false},
        {"the store of another user", store, true, 0700, true},
        {"the resource folder of another user", resources, true, 0700, false},
        {"the resource stream of another user", fork, true, 0600, false},
    };
    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        if (c.giveAway && !root) {
            skipped.push_back(c.what);
            continue;
        }
        SCOPED_TRACE(c.what);
        stdfs::remove_all(store);
        Write(P("a"), "data");
        WriteStream(P("a"), kResourceStream, "fork");
        const std::timespec given{1'000'000'000, 0};
        ASSERT_EQ(SetCreationTime(P("a"), given), 0u);
        struct stat before {};
        ASSERT_EQ(::lstat(c.entry.c_str(), &before), 0);
        if (c.giveAway) {
            ASSERT_EQ(::lchown(c.entry.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(::chmod(c.entry.c_str(), c.mode), 0);
        }

        EXPECT_EQ(ReadStream(P("a"), kResourceStream), "<none>");
        FileInfo info;
        EXPECT_EQ(GetFileInfo(P("a:AFP_Resource"), info), ERROR_ACCESS_DENIED);
        FileWithStreams read;
        ASSERT_EQ(GetFileWithStreams(P("a"), read), 0u);
        EXPECT_FALSE(read.hasResource);
        FileHandle h;
        EXPECT_EQ(h.Open(P("a:AFP_Resource"), Access::Write, Disposition::CreateAlways), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Read(fork), "fork") << "nothing of it was emptied";
        std::timespec when{};
        ASSERT_EQ(GetCreationTime(P("a"), when), 0u);
        EXPECT_EQ(when.tv_sec == given.tv_sec, !c.wholeStore);
        EXPECT_EQ(read.created.tv_sec == given.tv_sec, !c.wholeStore);
        // Moved, copied or deleted, the file leaves what it cannot use as it was.
        ASSERT_EQ(MoveNoReplace(P("a"), P("b")), 0u);
        EXPECT_EQ(Read(fork), "fork");
        ASSERT_EQ(CopyFile(P("b"), P("c"), true), 0u);
        EXPECT_EQ(ReadStream(P("c"), kResourceStream), "<none>");
        ASSERT_EQ(DeleteFile(P("b")), 0u);
        ASSERT_EQ(DeleteFile(P("c")), 0u);
        EXPECT_EQ(Read(fork), "fork");

        // The user's alone again, it is used.
        Write(P("a"), "data");
        if (c.giveAway) {
            ASSERT_EQ(::lchown(c.entry.c_str(), before.st_uid, before.st_gid), 0);
        } else {
            ASSERT_EQ(::chmod(c.entry.c_str(), before.st_mode & 07777), 0);
        }
        EXPECT_EQ(ReadStream(P("a"), kResourceStream), "fork");
        ASSERT_EQ(DeleteFile(P("a")), 0u);
        EXPECT_FALSE(Exists(fork));
    }
    if (!skipped.empty()) GTEST_SKIP() << "giving a file to another user needs root: " << ::testing::PrintToString(skipped);
}

// A file is known again by its identity, by its path and through a handle
// alike, where the file system keeps its birth time, where it keeps only its
// inode's generation number, and not at all where it keeps neither. A file
// made after another was deleted is never taken for it, also under the inode
// number the first one had (which ext4 gives again at once).
TEST_F(Win32FilesTest, AFileIsKnownAgainByItsBirthTimeOrElseItsGenerationNumber)
{
    // What the file system of the test folder keeps, asked of the system.
    Write(P("probe"), "p");
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, P("probe").c_str(), 0, STATX_BTIME, &sx), 0);
    FileIdentity kept;
    kept.bornKnown = (sx.stx_mask & STATX_BTIME) != 0;
    kept.generationKnown = testid::KeepsGenerations(root_);
    std::printf("the test folder's file system keeps birth times: %s, generation numbers: %s\n",
                kept.bornKnown ? "yes" : "no", kept.generationKnown ? "yes" : "no");
    const struct {
        const char* what;
        bool birthTimes, generations;
    } cases[] = {
        {"both kept", true, true},
        {"no birth times", false, true},
        {"neither", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testid::IdentityParts parts(c.birthTimes, c.generations);
        const bool knowable = (c.birthTimes && kept.bornKnown) || (c.generations && kept.generationKnown);
        Write(P("f"), "first");
        FileIdentity byPath, byHandle, again;
        bool isFile = false;
        PrivacyFault privacy = PrivacyFault::OtherKind;
        ASSERT_EQ(GetFileIdentity(P("f"), byPath, isFile, &privacy), 0u);
        EXPECT_TRUE(isFile);
        EXPECT_EQ(privacy, PrivacyFault::None);
        EXPECT_EQ(byPath.bornKnown, c.birthTimes && kept.bornKnown);
        FileHandle h;
        ASSERT_EQ(h.Open(P("f"), Access::Read, Disposition::OpenExisting), 0u);
        ASSERT_EQ(h.Identity(byHandle), 0u);
        EXPECT_EQ(byPath.Known(), knowable);
        EXPECT_EQ(byPath.Matches(byHandle), knowable);
        EXPECT_EQ(byHandle.Matches(byPath), knowable);
        h = FileHandle();
        ASSERT_EQ(GetFileIdentity(P("f"), again, isFile), 0u);
        EXPECT_EQ(byPath.Matches(again), knowable) << "the same file, looked at again";

        // Deleted and made again: another file, whatever its number.
        ASSERT_EQ(::unlink(P("f").c_str()), 0);
        Write(P("f"), "second");
        FileIdentity next;
        ASSERT_EQ(GetFileIdentity(P("f"), next, isFile), 0u);
        std::printf("%s: the new file %s the old one's inode number\n", c.what,
                    next.inode == byPath.inode ? "took" : "did not take");
        EXPECT_FALSE(next.Matches(byPath));
        EXPECT_FALSE(byPath.Matches(next));
        ASSERT_EQ(::unlink(P("f").c_str()), 0);
    }
    // What others may write, or another user owns, is told apart.
    Write(P("g"), "g");
    ASSERT_EQ(::chmod(P("g").c_str(), 0620), 0);
    FileIdentity id;
    bool isFile = false;
    PrivacyFault privacy = PrivacyFault::None;
    ASSERT_EQ(GetFileIdentity(P("g"), id, isFile, &privacy), 0u);
    EXPECT_EQ(privacy, PrivacyFault::OthersMayWrite);
    ASSERT_EQ(::symlink(P("g").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(GetFileIdentity(P("link"), id, isFile, &privacy), 0u);
    EXPECT_EQ(privacy, PrivacyFault::OtherKind);
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::chmod(P("g").c_str(), 0600), 0);
    ASSERT_EQ(::chown(P("g").c_str(), 65534, 65534), 0);
    ASSERT_EQ(GetFileIdentity(P("g"), id, isFile, &privacy), 0u);
    EXPECT_EQ(privacy, PrivacyFault::OtherOwner);
}

// The one-pass read of a file and its streams answers what the separate
// calls answer, in every state of the store: none, whole, partly planted with
// links (never followed: a planted stream counts as missing), damaged.
TEST_F(Win32FilesTest, OnePassReadOfAFileAndItsStreams)
{
    ASSERT_EQ(::mkdir(P("outside").c_str(), 0700), 0);
    Write(P("outside/secret"), std::string(60, 's'));
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> make;
        bool resource;
        std::size_t afpInfo;
        bool givenCreation;
    };
    const std::string afp(60, 'i');
    const Case cases[] = {
        {"no store", [](const std::string&) {}, false, 0, false},
        {"every stream",
         [&](const std::string& f) {
             WriteStream(f + "/a", kResourceStream, "fork!");
             WriteStream(f + "/a", kAfpInfoStream, afp);
             ASSERT_EQ(SetCreationTime(f + "/a", {1'000'000'000, 5}), 0u);
         },
         true, 60, true},
        {"the store of another file",
         [&](const std::string& f) {
             Write(f + "/b", "b");
             WriteStream(f + "/b", kResourceStream, "fork");
         },
         false, 0, false},
        {"a short AfpInfo, a damaged creation record",
         [&](const std::string& f) {
             WriteStream(f + "/a", kAfpInfoStream, "short");
             WriteStream(f + "/a", kCreationTimeStream, std::string(12, '\xff'));
         },
         false, 5, false},
        {"the store is a link",
         [&](const std::string& f) {
             ASSERT_EQ(::mkdir(P("outside/AFP_Resource").c_str(), 0700), 0);
             Write(P("outside/AFP_Resource/a"), "theirs");
             ASSERT_EQ(::symlink(P("outside").c_str(), (f + "/.vdstreams").c_str()), 0);
         },
         false, 0, false},
        {"a stream folder and a stream are links",
         [&](const std::string& f) {
             WriteStream(f + "/a", kResourceStream, "fork!");
             ASSERT_EQ(::symlink(P("outside").c_str(), (f + "/.vdstreams/AFP_AfpInfo").c_str()), 0);
             ASSERT_EQ(::unlink((f + "/.vdstreams/AFP_Resource/a").c_str()), 0);
             ASSERT_EQ(::symlink(P("outside/secret").c_str(), (f + "/.vdstreams/AFP_Resource/a").c_str()), 0);
         },
         false, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = P("f" + std::to_string(++n));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        Write(folder + "/a", "data bytes");
        c.make(folder);

        FileWithStreams read;
        ASSERT_EQ(GetFileWithStreams(folder + "/a", read), 0u);
        FileInfo info;
        ASSERT_EQ(GetFileInfo(folder + "/a", info), 0u);
        EXPECT_EQ(read.file.size, 10u);
        EXPECT_EQ(read.file.inode, info.inode);
        EXPECT_EQ(read.file.device, info.device);
        EXPECT_EQ(read.file.modified.tv_sec, info.modified.tv_sec);
        EXPECT_EQ(read.file.modified.tv_nsec, info.modified.tv_nsec);
        std::timespec created{};
        ASSERT_EQ(GetCreationTime(folder + "/a", created), 0u);
        EXPECT_EQ(read.created.tv_sec, created.tv_sec);
        EXPECT_EQ(read.created.tv_nsec, created.tv_nsec);
        EXPECT_EQ(read.created.tv_sec == 1'000'000'000, c.givenCreation);
        EXPECT_EQ(read.hasResource, c.resource);
        EXPECT_EQ(read.resourceSize, c.resource ? 5u : 0u);
        ASSERT_EQ(read.afpInfoSize, c.afpInfo);
        if (c.afpInfo == 60) {
            EXPECT_EQ(std::string(read.afpInfo.begin(), read.afpInfo.end()), afp);
        }
        EXPECT_EQ(StreamStoreMissing(folder + "/a"), std::string(c.name) == "no store");
        EXPECT_EQ(StreamStoreMissingIn(folder), std::string(c.name) == "no store");
    }
    // A folder is read as one, without streams; a missing file is told apart
    // from a missing folder.
    FileWithStreams read;
    ASSERT_EQ(GetFileWithStreams(P("outside"), read), 0u);
    EXPECT_TRUE(read.file.isFolder);
    EXPECT_EQ(GetFileWithStreams(P("f1/none"), read), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileWithStreams(P("none/none"), read), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Read(P("outside/secret")), std::string(60, 's'));
}

// What stands at a name itself, in one look: links are not followed, stream
// paths not routed, and a missing name or folder is simply nothing (as it is
// for a file's identity).
TEST_F(Win32FilesTest, WhatStandsAtANameIsSeenInOneLook)
{
    Write(P("file"), "12345");
    WriteStream(P("file"), kResourceStream, "fork");
    ASSERT_EQ(::mkdir(P("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(P("file").c_str(), P("link").c_str()), 0);
    ASSERT_EQ(::symlink(P("gone").c_str(), P("dangling").c_str()), 0);
    const struct {
        const char* name;
        bool found, isFolder, isLink;
        std::uint64_t size;
    } cases[] = {
        {"file", true, false, false, 5},       {"folder", true, true, false, 0},
        {"link", true, false, true, 0},        {"dangling", true, false, true, 0},
        {"missing", false, false, false, 0},   {"missing/deeper", false, false, false, 0},
        {"file/deeper", false, false, false, 0}, {"file:AFP_Resource", false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfo info;
        info.exists = true;
        ASSERT_EQ(LookAtEntry(P(c.name), info), c.found);
        EXPECT_EQ(info.exists, c.found);
        EXPECT_EQ(info.isFolder, c.isFolder);
        EXPECT_EQ(info.isLink, c.isLink);
        if (c.size != 0) {
            EXPECT_EQ(info.size, c.size);
        }
        FileIdentity id;
        bool isFile = true;
        EXPECT_EQ(GetFileIdentity(P(c.name), id, isFile) == 0, c.found);
        EXPECT_EQ(isFile, c.found && !c.isFolder && !c.isLink);
    }
    FileInfo info;
    EXPECT_FALSE(LookAtEntry("", info));
}

// The one replacing move: the new file and its streams take the old one's
// place (a link there is replaced, not followed); folders are never replaced.
TEST_F(Win32FilesTest, ReplacingPutsTheNewFileAndItsStreamsInTheOldOnesPlace)
{
    Write(P("old"), "old data");
    WriteStream(P("old"), kAfpInfoStream, "old info");
    WriteStream(P("old"), kResourceStream, "old fork");
    Write(P("new"), "new data");
    WriteStream(P("new"), kAfpInfoStream, "new info");
    ASSERT_EQ(ReplaceFileAtomically(P("new"), P("old")), 0u);
    EXPECT_EQ(Read(P("old")), "new data");
    EXPECT_EQ(ReadStream(P("old"), kAfpInfoStream), "new info");
    EXPECT_EQ(ReadStream(P("old"), kResourceStream), "<none>");
    EXPECT_FALSE(Exists(P("new")));

    ASSERT_EQ(::mkdir(P("outside").c_str(), 0700), 0);
    Write(P("outside/target"), "theirs");
    ASSERT_EQ(::symlink(P("outside/target").c_str(), P("link").c_str()), 0);
    Write(P("next"), "next");
    ASSERT_EQ(ReplaceFileAtomically(P("next"), P("link")), 0u);
    EXPECT_EQ(Read(P("link")), "next");
    EXPECT_EQ(Read(P("outside/target")), "theirs");

    ASSERT_EQ(CreateFolder(P("folder")), 0u);
    Write(P("file"), "f");
    EXPECT_NE(ReplaceFileAtomically(P("file"), P("folder")), 0u);
    EXPECT_NE(ReplaceFileAtomically(P("folder"), P("file")), 0u);
    EXPECT_EQ(ReplaceFileAtomically(P("missing"), P("file")), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32FilesTest, EmptinessIgnoresTheStore)
{
    ASSERT_EQ(CreateFolder(P("d")), 0u);
    EXPECT_EQ(Mode(P("d")), 0700u);
    Write(P("d/f"), "1");
    WriteStream(P("d/f"), kAfpInfoStream, "i");
    bool empty = true;
    ASSERT_EQ(IsFolderEmpty(P("d"), empty), 0u);
    EXPECT_FALSE(empty);
    EXPECT_EQ(RemoveFolder(P("d")), ERROR_DIR_NOT_EMPTY);

    ASSERT_EQ(DeleteFile(P("d/f")), 0u);
    EXPECT_FALSE(Exists(P("d/.vdstreams/AFP_AfpInfo/f")));
    ASSERT_EQ(IsFolderEmpty(P("d"), empty), 0u);
    EXPECT_TRUE(empty);

    // An orphaned stream does not keep a folder alive.
    ASSERT_EQ(::mkdir(P("d/.vdstreams").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("d/.vdstreams/AFP_Resource").c_str(), 0700), 0);
    Write(P("d/.vdstreams/AFP_Resource/gone"), "x");
    EXPECT_EQ(RemoveFolder(P("d")), 0u);
    EXPECT_FALSE(Exists(P("d")));
}

TEST_F(Win32FilesTest, MovesNeverReplace)
{
    Write(P("a"), "A");
    Write(P("b"), "B");
    EXPECT_EQ(MoveNoReplace(P("a"), P("b")), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read(P("a")), "A");
    EXPECT_EQ(Read(P("b")), "B");

    ASSERT_EQ(CreateFolder(P("d")), 0u);
    EXPECT_EQ(MoveNoReplace(P("a"), P("d")), ERROR_ALREADY_EXISTS);
    ASSERT_EQ(CreateFolder(P("e")), 0u);
    EXPECT_EQ(MoveNoReplace(P("e"), P("d")), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(MoveNoReplace(P("missing"), P("c")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(MoveNoReplace(P("a"), P("nofolder/c")), ERROR_PATH_NOT_FOUND);
}

TEST_F(Win32FilesTest, MoveCarriesStreamsAndDropsStaleOnes)
{
    Write(P("a"), "A");
    WriteStream(P("a"), kResourceStream, "fork");
    ASSERT_EQ(CreateFolder(P("d")), 0u);
    // A stale stream left under the target name must not attach to the file.
    Write(P("d/tmp"), "");
    WriteStream(P("d/tmp"), kAfpInfoStream, "stale");
    ASSERT_EQ(::rename(P("d/.vdstreams/AFP_AfpInfo/tmp").c_str(), P("d/.vdstreams/AFP_AfpInfo/b").c_str()), 0);

    ASSERT_EQ(MoveNoReplace(P("a"), P("d/b")), 0u);
    EXPECT_EQ(ReadStream(P("d/b"), kResourceStream), "fork");
    EXPECT_EQ(ReadStream(P("d/b"), kAfpInfoStream), "<none>");
    EXPECT_FALSE(Exists(P(".vdstreams")));  // tidied away

    // A file from a folder that keeps no stream drops a stale one too, and a
    // rename within such a folder makes no store.
    Write(P("c"), "C");
    Write(P("d/tmp"), "");
    WriteStream(P("d/tmp"), kAfpInfoStream, "stale");
    ASSERT_EQ(::rename(P("d/.vdstreams/AFP_AfpInfo/tmp").c_str(), P("d/.vdstreams/AFP_AfpInfo/e").c_str()), 0);
    ASSERT_EQ(MoveNoReplace(P("c"), P("d/e")), 0u);
    EXPECT_EQ(Read(P("d/e")), "C");
    EXPECT_EQ(ReadStream(P("d/e"), kAfpInfoStream), "<none>");
    EXPECT_EQ(ReadStream(P("d/b"), kResourceStream), "fork");
    Write(P("f"), "F");
    ASSERT_EQ(MoveNoReplace(P("f"), P("g")), 0u);
    EXPECT_EQ(Read(P("g")), "F");
    EXPECT_FALSE(Exists(P(".vdstreams")));

    // Within a folder that keeps streams: the file's go with it, a stale one
    // under the new name goes, the other files' stay.
    Write(P("d/h"), "H");
    WriteStream(P("d/h"), kResourceStream, "fork of h");
    WriteStream(P("d/h"), kCreationTimeStream, std::string(12, 'c'));
    Write(P("d/tmp"), "");
    WriteStream(P("d/tmp"), kAfpInfoStream, "stale");
    ASSERT_EQ(::rename(P("d/.vdstreams/AFP_AfpInfo/tmp").c_str(), P("d/.vdstreams/AFP_AfpInfo/i").c_str()), 0);
    ASSERT_EQ(MoveNoReplace(P("d/h"), P("d/i")), 0u);
    EXPECT_EQ(Read(P("d/i")), "H");
    EXPECT_EQ(ReadStream(P("d/i"), kResourceStream), "fork of h");
    EXPECT_EQ(ReadStream(P("d/i"), kCreationTimeStream), std::string(12, 'c'));
    EXPECT_EQ(ReadStream(P("d/i"), kAfpInfoStream), "<none>");
    EXPECT_FALSE(Exists(P("d/.vdstreams/AFP_Resource/h")));
    EXPECT_FALSE(Exists(P("d/.vdstreams/VD_CreationTime/h")));
    EXPECT_EQ(ReadStream(P("d/b"), kResourceStream), "fork");
}

TEST_F(Win32FilesTest, ReadOnlyFilesAreNotDeleted)
{
    Write(P("ro"), "x");
    ASSERT_EQ(SetReadOnly(P("ro"), true), 0u);
    FileInfo info;
    ASSERT_EQ(GetFileInfo(P("ro"), info), 0u);
    EXPECT_TRUE(info.readOnly);
    EXPECT_EQ(DeleteFile(P("ro")), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(P("ro")));
    ASSERT_EQ(SetReadOnly(P("ro"), false), 0u);
    EXPECT_EQ(DeleteFile(P("ro")), 0u);
    EXPECT_EQ(DeleteFile(P("ro")), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(CreateFolder(P("d")), 0u);
    EXPECT_EQ(DeleteFile(P("d")), ERROR_ACCESS_DENIED);
}

// Only plain files open (folders for their attributes): a pipe is refused
// at once, also when its other end is open (so that opening it would not
// wait), and so is a device; a plain file's descriptor is left blocking.
TEST_F(Win32FilesTest, PipesAndDevicesAreNoFilesToOpen)
{
    ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
    const int otherEnd = ::open(P("pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(otherEnd, 0);
    struct Case {
        std::string path;
        Access access;
        Disposition disposition;
    } cases[] = {
        {P("pipe"), Access::Read, Disposition::OpenExisting},
        {P("pipe"), Access::Write, Disposition::OpenExisting},
        {P("pipe"), Access::ReadWrite, Disposition::OpenAlways},
        {P("pipe"), Access::None, Disposition::OpenExisting},
        {"/dev/null", Access::Read, Disposition::OpenExisting},
        {"/dev/zero", Access::Read, Disposition::OpenExisting},
    };
    for (const Case& c : cases) {
        FileHandle h;
        EXPECT_EQ(h.Open(c.path, c.access, c.disposition), ERROR_ACCESS_DENIED)
            << c.path << " " << static_cast<int>(c.access);
        EXPECT_FALSE(h.IsOpen()) << c.path;
    }
    (void)::close(otherEnd);

    Write(P("plain"), "bytes");
    FileHandle h;
    ASSERT_EQ(h.Open(P("plain"), Access::Read, Disposition::OpenExisting), 0u);
    EXPECT_EQ(::fcntl(h.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    std::string bytes(16, '\0');
    std::size_t got = 0;
    ASSERT_EQ(h.Read(bytes.data(), bytes.size(), got), 0u);
    EXPECT_EQ(bytes.substr(0, got), "bytes");
}

TEST_F(Win32FilesTest, DeletingALinkKeepsItsTarget)
{
    Write(P("t"), "T");
    ASSERT_EQ(CreateSymlink(P("t"), P("l")), 0u);
    ASSERT_EQ(SetReadOnly(P("t"), true), 0u);
    EXPECT_EQ(DeleteFile(P("l")), 0u);
    EXPECT_EQ(Read(P("t")), "T");
}

TEST_F(Win32FilesTest, CopyCarriesStreamsTimeAndNeverLeavesAPartialTarget)
{
    Write(P("a"), std::string(3 << 20, 'z'));
    WriteStream(P("a"), kResourceStream, "fork");
    WriteStream(P("a"), kAfpInfoStream, "info");
    const std::timespec when{1'000'000'000, 0};
    ASSERT_EQ(SetModificationTime(P("a"), when), 0u);

    ASSERT_EQ(CopyFile(P("a"), P("b"), true), 0u);
    EXPECT_EQ(Read(P("b")), Read(P("a")));
    EXPECT_EQ(ReadStream(P("b"), kResourceStream), "fork");
    EXPECT_EQ(ReadStream(P("b"), kAfpInfoStream), "info");
    FileInfo info;
    ASSERT_EQ(GetFileInfo(P("b"), info), 0u);
    EXPECT_EQ(info.modified.tv_sec, when.tv_sec);
    EXPECT_EQ(Mode(P("b")), 0600u);

    Write(P("c"), "old");
    EXPECT_EQ(CopyFile(P("a"), P("c"), true), ERROR_FILE_EXISTS);
    EXPECT_EQ(Read(P("c")), "old");

    int chunks = 0;
    EXPECT_EQ(CopyFile(P("a"), P("d"), true, [&](std::uint64_t, std::uint64_t) { return ++chunks < 2; }),
              ERROR_REQUEST_ABORTED);
    EXPECT_FALSE(Exists(P("d")));
    std::vector<FolderEntry> entries;
    ASSERT_EQ(ListFolder(root_, entries), 0u);
    EXPECT_EQ(entries.size(), 3u);  // a, b, c: no temporary left behind
}

TEST_F(Win32FilesTest, LargeSparseFile)
{
    FileHandle h;
    ASSERT_EQ(h.Open(P("big"), Access::ReadWrite, Disposition::CreateNew), 0u);
    const std::uint64_t size = 5'000'000'000ull;
    ASSERT_EQ(h.SetSize(size), 0u);
    std::uint64_t got = 0;
    ASSERT_EQ(h.Size(got), 0u);
    EXPECT_EQ(got, size);
    std::uint64_t pos = 0;
    ASSERT_EQ(h.Seek(-1, SeekOrigin::End, &pos), 0u);
    EXPECT_EQ(pos, size - 1);
    std::size_t written = 0;
    ASSERT_EQ(h.Write("!", 1, written), 0u);
    ASSERT_EQ(h.Seek(-10, SeekOrigin::Begin), ERROR_NEGATIVE_SEEK);
    FileHandle again;
    EXPECT_EQ(again.Open(P("big"), Access::Read, Disposition::CreateNew), ERROR_FILE_EXISTS);
}

TEST_F(Win32FilesTest, DiskSpaceAndProgramPath)
{
    DiskSpace space;
    ASSERT_EQ(GetDiskSpace(root_, space), 0u);
    EXPECT_GT(space.totalBytes, 0u);
    EXPECT_GE(space.totalBytes, space.freeBytes);
    EXPECT_GT(space.sectorSize, 0u);
    EXPECT_EQ(GetDiskSpace(P("missing/x"), space), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(ProgramFilePath().empty());
}

TEST_F(Win32FilesTest, SplitStreamPath)
{
    std::string file, stream;
    EXPECT_TRUE(SplitStreamPath("/x/a b:AFP_AfpInfo", &file, &stream));
    EXPECT_EQ(file, "/x/a b");
    EXPECT_EQ(stream, "AFP_AfpInfo");
    EXPECT_FALSE(SplitStreamPath("/x/a:AFP_Other", &file, &stream));
    EXPECT_FALSE(SplitStreamPath("/x/:AFP_Resource/y", &file, &stream));
    EXPECT_FALSE(SplitStreamPath(":AFP_Resource", &file, &stream));
    EXPECT_EQ(StreamStorePath("/x/a", "AFP_Resource"), "/x/.vdstreams/AFP_Resource/a");
}

// ---- leftovers and failures on the way

TEST_F(Win32FilesTest, ANewFileNeverInheritsLeftoverStreams)
{
    for (const Disposition d : {Disposition::CreateNew, Disposition::CreateAlways, Disposition::OpenAlways}) {
        SCOPED_TRACE(static_cast<int>(d));
        Write(P("f"), "old");
        WriteStream(P("f"), kResourceStream, "fork");
        ASSERT_EQ(SetCreationTime(P("f"), {1'000'000'000, 0}), 0u);
        ASSERT_EQ(::unlink(P("f").c_str()), 0);  // removed by another program

        FileHandle h;
        ASSERT_EQ(h.Open(P("f"), Access::ReadWrite, d), 0u);
        EXPECT_EQ(ReadStream(P("f"), kResourceStream), "<none>");
        std::timespec when{};
        ASSERT_EQ(GetCreationTime(P("f"), when), 0u);
        EXPECT_NE(when.tv_sec, 1'000'000'000);
        ASSERT_EQ(h.Close(), 0u);
        ASSERT_EQ(DeleteFile(P("f")), 0u);
    }
    // An existing file that is opened keeps its streams.
    Write(P("g"), "g");
    WriteStream(P("g"), kResourceStream, "fork");
    FileHandle h;
    ASSERT_EQ(h.Open(P("g"), Access::ReadWrite, Disposition::OpenAlways), 0u);
    EXPECT_EQ(ReadStream(P("g"), kResourceStream), "fork");
}

TEST_F(Win32FilesTest, ACopyWhoseProgressRoutineThrowsCleansUp)
{
    Write(P("a"), std::string(3 << 20, 'z'));
    WriteStream(P("a"), kResourceStream, "fork");
    // Only what the copy made counts: another thread of the program may
    // open or close its own meanwhile.
    const OpenDescriptors before = OpenDescriptorsFrom();
    EXPECT_THROW((void)CopyFile(P("a"), P("b"), true,
                                [](std::uint64_t, std::uint64_t) -> bool { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_EQ(MadeSince(before), std::vector<std::string>{});
    std::vector<FolderEntry> entries;
    ASSERT_EQ(ListFolder(root_, entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a");
}

// A call that fails on its nth use from the moment the test arms it.
struct FailOn {
    static inline int countdown = 0;
    static inline int error = 0;
    static bool Now()
    {
        if (countdown <= 0 || --countdown > 0) return false;
        errno = error;
        return true;
    }
    static void Arm(int nth, int err)
    {
        countdown = nth;
        error = err;
    }
};

TEST_F(Win32FilesTest, AFullDiskDuringACopyLeavesNothing)
{
    Write(P("a"), std::string(3 << 20, 'z'));
    WriteStream(P("a"), kResourceStream, "fork");
    Write(P("c"), "old");
    auto fullCopy = +[](int in, int out, std::size_t count) -> ssize_t {
        if (FailOn::Now()) return -1;
        return ::copy_file_range(in, nullptr, out, nullptr, count, 0);
    };
    auto fullWrite = +[](int fd, const void* buffer, std::size_t count) -> ssize_t {
        if (FailOn::Now()) return -1;
        return ::write(fd, buffer, count);
    };
    ScopedSysCall copy(SysCalls().copyRange, fullCopy);
    ScopedSysCall write(SysCalls().write, fullWrite);
    for (int nth : {1, 2, 3}) {
        SCOPED_TRACE(nth);
        FailOn::Arm(nth, ENOSPC);
        EXPECT_EQ(CopyFile(P("a"), P("b"), true), ERROR_DISK_FULL);
        FailOn::Arm(nth, ENOSPC);
        EXPECT_EQ(CopyFile(P("a"), P("c"), false), ERROR_DISK_FULL);
        EXPECT_EQ(Read(P("c")), "old");
        std::vector<FolderEntry> entries;
        ASSERT_EQ(ListFolder(root_, entries), 0u);
        EXPECT_EQ(entries.size(), 2u);  // a and c: no partial target, no temporary
        EXPECT_EQ(ReadStream(P("c"), kResourceStream), "<none>");
    }
    FailOn::Arm(0, 0);
}

TEST_F(Win32FilesTest, AFailingCloseOrRenameReachesTheCaller)
{
    Write(P("a"), "data");
    WriteStream(P("a"), kResourceStream, "fork");
    {
        // The data of a copy is closed before it is moved in place.
        ScopedSysCall close(
            SysCalls().close, +[](int fd) -> int {
                ::close(fd);
                if (FailOn::Now()) return -1;
                return 0;
            });
        FailOn::Arm(1, EIO);  // the new file's data is closed first
        EXPECT_EQ(CopyFile(P("a"), P("b"), true), ERROR_IO_DEVICE);
        EXPECT_FALSE(Exists(P("b")));

        FileHandle h;
        ASSERT_EQ(h.Open(P("a"), Access::Write, Disposition::OpenExisting), 0u);
        FailOn::Arm(1, ENOSPC);
        EXPECT_EQ(h.Close(), ERROR_DISK_FULL);
    }
    {
        ScopedSysCall fsync(
            SysCalls().fsync, +[](int) -> int {
                errno = EIO;
                return -1;
            });
        FileHandle h;
        ASSERT_EQ(h.Open(P("a"), Access::Write, Disposition::OpenExisting), 0u);
        EXPECT_EQ(h.Flush(), ERROR_IO_DEVICE);
    }
    {
        auto failingRename = +[](const char* from, const char* to) -> int {
            if (FailOn::Now()) return -1;
            return ::rename(from, to);
        };
        ScopedSysCall rename(SysCalls().rename, failingRename);
        ScopedSysCall renameNoReplace(SysCalls().renameNoReplace, failingRename);
        ScopedSysCall renameAt(
            SysCalls().renameAt, +[](int fromFolder, const char* from, int toFolder, const char* to) -> int {
                if (FailOn::Now()) return -1;
                return ::renameat(fromFolder, from, toFolder, to);
            });
        FailOn::Arm(1, EACCES);
        EXPECT_EQ(CopyFile(P("a"), P("b"), true), ERROR_ACCESS_DENIED);
        std::vector<FolderEntry> entries;
        ASSERT_EQ(ListFolder(root_, entries), 0u);
        EXPECT_EQ(entries.size(), 1u);

        // The file moves, its resource fork cannot: the move is undone and
        // the caller learns why.
        FailOn::Arm(2, EACCES);
        EXPECT_EQ(MoveNoReplace(P("a"), P("m")), ERROR_ACCESS_DENIED);
        EXPECT_FALSE(Exists(P("m")));
        EXPECT_EQ(Read(P("a")), "data");
        EXPECT_EQ(ReadStream(P("a"), kResourceStream), "fork");
    }
    FailOn::Arm(0, 0);
}

// A file or folder whose descriptor would take a number kept for UDT's
// sockets is refused as out of descriptors, and the refused call changes
// nothing: no file is made, none is emptied, no descriptor stays.
TEST_F(Win32FilesTest, OpensAtNumbersKeptForUdtFailAsOutOfDescriptorsAndChangeNothing)
{
    Write(P("old"), "old bytes");
    // The open of `path` as a call of the table.
    const auto open = [](const std::string& path, Access access, Disposition disposition) {
        return [=] {
            FileHandle h;
            return h.Open(path, access, disposition);
        };
    };
    const struct {
        const char* what;
        std::function<WinError()> call;
    } cases[] = {
        {"a new file", open(P("new"), Access::Write, Disposition::CreateNew)},
        {"a file made or emptied", open(P("old"), Access::Write, Disposition::CreateAlways)},
        {"a file emptied", open(P("old"), Access::Write, Disposition::TruncateExisting)},
        {"a file read", open(P("old"), Access::Read, Disposition::OpenExisting)},
        {"a stream made", open(P("old:AFP_Resource"), Access::Write, Disposition::CreateAlways)},
        {"a copy", [&] { return CopyFile(P("old"), P("new"), true); }},
        {"a folder held",
         [&] {
             HeldFolder held;
             return held.Open(root_);
         }},
        {"a folder listed",
         [&] {
             std::vector<FolderEntry> entries;
             return ListFolder(root_, entries);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WinError error = 0;
        int before = 0, after = 0;
        {
            const KeptFromLowestFree kept;
            ASSERT_GT(kept.Floor(), 0);
            before = DescriptorsFrom(kept.Floor());
            error = c.call();
            after = DescriptorsFrom(kept.Floor());
        }
        EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(after, before) << "a descriptor stayed in the range";
        EXPECT_EQ(Read(P("old")), "old bytes");
        EXPECT_FALSE(Exists(P("new")));
        EXPECT_EQ(ReadStream(P("old"), kResourceStream), "<none>");
    }
    // Below the range, everything opens.
    FileHandle h;
    EXPECT_EQ(h.Open(P("old"), Access::Write, Disposition::TruncateExisting), 0u);
    EXPECT_EQ(Read(P("old")), "");
}

// The seam's open with O_CREAT through a link that leads nowhere makes the
// link's target, which a refused descriptor cannot take away again by the
// name (that would remove the link): with every ordinary number held it
// makes nothing and is refused as out of descriptors; with one free, it
// makes the target and its descriptor gets that number. The link stays.
TEST_F(Win32FilesTest, AnOpenThatWouldMakeALinksTargetMakesNothingWhenRefusedAtNumbersKeptForUdt)
{
    const struct {
        const char* what;
        int flags;
        const char* target;  // the link's, relative to the folder or absolute
    } cases[] = {
        {"made", O_WRONLY | O_CREAT | O_CLOEXEC, "target"},
        {"made or emptied", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, "target"},
        {"made or appended to", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, "target"},
        {"made, the link absolute", O_RDWR | O_CREAT | O_CLOEXEC, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = *c.target ? P(c.target) : P("absolute-target");
        ASSERT_EQ(::symlink(*c.target ? c.target : target.c_str(), P("link").c_str()), 0);
        int fd = 0, error = 0, floor = 0;
        int before = 0, after = 0;
        {
            const KeptFromLowestFree kept;
            ASSERT_GT(kept.Floor(), 0);
            before = DescriptorsFrom(kept.Floor());
            fd = sys::open(P("link").c_str(), c.flags, 0600);
            error = errno;
            after = DescriptorsFrom(kept.Floor());
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(after, before) << "a descriptor stayed in the range";
        EXPECT_FALSE(Exists(target)) << "the link's target was made";
        struct stat link {};
        EXPECT_TRUE(::lstat(P("link").c_str(), &link) == 0 && S_ISLNK(link.st_mode));

        // One number below the range free: the target is made, and opened there.
        const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(spare, 0);
        {
            const KeptFromLowestFree kept;
            ::close(spare);
            floor = kept.Floor();
            fd = sys::open(P("link").c_str(), c.flags, 0600);
        }
        EXPECT_GE(fd, 0);
        EXPECT_LT(fd, floor);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "x", 1), 1);
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            ::close(fd);
        }
        EXPECT_EQ(Read(target), "x");
        ASSERT_EQ(::unlink(target.c_str()), 0);
        ASSERT_EQ(::unlink(P("link").c_str()), 0);
    }
}

// Flushes of several files side by side: what the seam's fsync sees of them
// at once, and which of them it fails (a file whose name ends in "-bad").
struct SideBySideFlushes {
    static inline std::atomic<int> inside{0};
    static inline std::atomic<int> most{0};
    static inline std::atomic<int> wanted{0};  // flushes at once each call waits for, at most until `until`
    static inline std::atomic<std::int64_t> until{0};

    static std::int64_t Now()
    {
        return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::milliseconds(1);
    }
    static void Arm(int want)
    {
        inside = 0, most = 0, wanted = want;
        until = Now() + testlimits::kHangLimitMs;  // a fail-safe for a flush that never overlaps
    }
    static int Fsync(int fd)
    {
        int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        while (most.load() < wanted.load() && Now() < until.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char name[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), name, sizeof name - 1);
        --inside;
        if (n > 4 && std::string_view(name, static_cast<std::size_t>(n)).ends_with("-bad")) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }
};

TEST_F(Win32FilesTest, FlushesSideBySideKeepEachFilesResultAndRunAtMostTheirNumberAtOnce)
{
    ScopedSysCall fsync(SysCalls().fsync, &SideBySideFlushes::Fsync);
    struct Case {
        const char* what;
        std::size_t files;
        unsigned maxFlushes;
        int atOnce;  // the most flushes seen at once
    };
    for (const Case& c : {Case{"a group of 20, 8 at once", 20, 8, 8}, Case{"fewer files than flushes", 3, 8, 3},
                          Case{"one at a time", 6, 1, 1}, Case{"0 counts as 1", 4, 0, 1},
                          Case{"one file", 1, 8, 1}, Case{"no file", 0, 8, 0}}) {
        SCOPED_TRACE(c.what);
        std::vector<FileHandle> files(c.files);
        std::vector<WinError> expected;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Every third file fails its flush; one handle is not open.
            const std::string name = P("f" + std::to_string(i) + (i % 3 == 1 ? "-bad" : ""));
            if (i == 5) {
                expected.push_back(ERROR_INVALID_HANDLE);
                continue;
            }
            ASSERT_EQ(files[i].Open(name, Access::Write, Disposition::CreateAlways), 0u);
            expected.push_back(i % 3 == 1 ? ERROR_IO_DEVICE : ERROR_SUCCESS);
        }
        const int open = static_cast<int>(c.files > 5 ? c.files - 1 : c.files);
        SideBySideFlushes::Arm(std::min(c.atOnce, open));
        EXPECT_EQ(FlushSideBySide(files, c.maxFlushes), expected);
        EXPECT_EQ(SideBySideFlushes::most.load(), std::min(c.atOnce, open));
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(files[i].IsOpen(), i != 5) << "the handles stay open, the caller's";
    }
}

// A file system that can neither move without replacing nor link (exFAT
// through FUSE: EINVAL, EPERM). `gNoLinkTarget` names the target the hooks
// below act on; `gNoLinkStep` picks what they do to it.
std::string gNoLinkTarget;
enum class NoLinkStep { None, ReplaceTheMadeName, RefuseTheMake, FailTheRename };
NoLinkStep gNoLinkStep = NoLinkStep::None;

int NoReplaceRename(const char*, const char*)
{
    errno = EINVAL;
    return -1;
}

int NoLink(const char*, const char*)
{
    errno = EPERM;
    return -1;
}

// The close of the empty file made at the target puts another file there.
int ReplacingClose(int fd)
{
    char name[4096] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
    const int closed = ::close(fd);
    if (gNoLinkStep == NoLinkStep::ReplaceTheMadeName && n > 0 && name == gNoLinkTarget) {
        (void)::unlink(gNoLinkTarget.c_str());
        Write(gNoLinkTarget, "THEIRS");
    }
    return closed;
}

int RefusingMake(const char* path, int flags, mode_t mode)
{
    if (gNoLinkStep == NoLinkStep::RefuseTheMake && (flags & O_EXCL) != 0 && path == gNoLinkTarget) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

int FailingRenameOver(const char* from, const char* to)
{
    if (gNoLinkStep == NoLinkStep::FailTheRename && to == gNoLinkTarget) {
        errno = EIO;
        return -1;
    }
    return ::rename(from, to);
}

// There a file takes its name by a rename over an empty file made there
// exclusively, with its streams; never over a file that stood there before
// (an empty one too) or took the place of the one made; and when the name
// cannot be taken so, the file stays where it was, with its streams, and
// nothing is left at the name (ERROR_NOT_SUPPORTED). A copy that must not
// replace takes its name the same way.
TEST_F(Win32FilesTest, WhereNeitherANoReplaceMoveNorALinkIsOfferedAFileTakesOnlyANameItMade)
{
    ScopedSysCall rename2(SysCalls().renameNoReplace, &NoReplaceRename);
    ScopedSysCall link(SysCalls().link, &NoLink);
    ScopedSysCall close(SysCalls().close, &ReplacingClose);
    ScopedSysCall open(SysCalls().open, &RefusingMake);
    ScopedSysCall rename(SysCalls().rename, &FailingRenameOver);
    const struct {
        const char* what;
        const char* standing;  // what stands at the target before (nullptr: nothing)
        NoLinkStep step;
        WinError result;
        const char* after;  // what the target holds after (nullptr: nothing)
    } cases[] = {
        {"nothing at the name", nullptr, NoLinkStep::None, ERROR_SUCCESS, "A"},
        {"a file at the name", "B", NoLinkStep::None, ERROR_ALREADY_EXISTS, "B"},
        {"an empty file at the name", "", NoLinkStep::None, ERROR_ALREADY_EXISTS, ""},
        {"a file in the place of the one made", nullptr, NoLinkStep::ReplaceTheMadeName, ERROR_ALREADY_EXISTS,
         "THEIRS"},
        {"the make refused", nullptr, NoLinkStep::RefuseTheMake, ERROR_NOT_SUPPORTED, nullptr},
        {"the rename over the name made failing", nullptr, NoLinkStep::FailTheRename, ERROR_NOT_SUPPORTED, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write(P("a"), "A");
        WriteStream(P("a"), kResourceStream, "fork");
        gNoLinkTarget = P("b");
        struct stat before {};
        if (c.standing) {
            Write(P("b"), c.standing);
            ASSERT_EQ(::lstat(P("b").c_str(), &before), 0);
        }
        gNoLinkStep = c.step;
        EXPECT_EQ(MoveNoReplace(P("a"), P("b")), c.result);
        gNoLinkStep = NoLinkStep::None;
        if (c.after) {
            EXPECT_EQ(Read(P("b")), c.after);
        } else {
            EXPECT_FALSE(Exists(P("b")));
        }
        struct stat now {};
        if (c.standing && ::lstat(P("b").c_str(), &now) == 0) {
            EXPECT_EQ(now.st_ino, before.st_ino) << "the file that stood there is the same";
        }
        if (c.result == ERROR_SUCCESS) {
            EXPECT_FALSE(Exists(P("a")));
            EXPECT_EQ(ReadStream(P("b"), kResourceStream), "fork");
        } else {
            EXPECT_EQ(Read(P("a")), "A");
            EXPECT_EQ(ReadStream(P("a"), kResourceStream), "fork");
        }
        (void)DeleteFile(P("a"));
        (void)DeleteFile(P("b"));
    }

    Write(P("a"), "A");
    gNoLinkTarget = P("c");
    EXPECT_EQ(CopyFile(P("a"), P("c"), true), ERROR_SUCCESS);
    EXPECT_EQ(Read(P("c")), "A");
    EXPECT_EQ(CopyFile(P("a"), P("c"), true), ERROR_FILE_EXISTS);
    EXPECT_EQ(Read(P("c")), "A");
}

}  // namespace
