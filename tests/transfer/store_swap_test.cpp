// A receive into a folder another local user may write, while that user
// swaps the folder's stream store (all the while, or at one chosen act of
// the receive): the receive acts only inside the folder and the store it
// judged.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/win32/win32_files.h"
#include "receive_test_env.h"
#include "support/folder_snapshot.h"
#include "support/forked_child.h"
#include "support/hang_limit.h"
#include "support/store_swap.h"
#include "transfer/transfer_packets.h"

namespace recvtest {
namespace {

using fscore_test::FolderSnapshot;
using fscore_test::MakeVictimFolder;
using fscore_test::SnapshotOf;
using fscore_test::StoreSwap;

constexpr uid_t kOtherUser = 65534;

// The paths the other user's process works with, made before it forks (the
// process then calls the system only: the test's other threads may hold
// the allocator's lock at the fork).
struct SwapPaths {
    std::string store;      // <folder>/.vdstreams
    std::string aside;      // where a real store is moved aside, a number appended
    std::string linkTarget; // a folder of theirs whose stream folders are links to the victim's
    std::string victim;
    std::array<std::string, 4> inStore;  // <folder>/.vdstreams/<stream>
    std::array<std::string, 4> theirs;   // a folder of theirs per stream, links to the victim's files in it
};

// Runs as the other user for good: swaps the store, and each stream folder
// of a store of theirs, between nothing, a link to a folder of theirs whose
// stream folders lead to the victim's folder, and a folder of theirs whose
// stream folders are links to the victim's folder or folders of links to
// the victim's files; a real store that appears is moved aside where the
// folder lets them. Counts its rounds in `rounds` (shared memory).
[[noreturn]] void SwapStoreForever(const SwapPaths& p, std::atomic<long>* rounds, int toParent)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(1);
    char ready = 'r';
    if (::write(toParent, &ready, 1) != 1) ::_exit(1);
    char aside[PATH_MAX];
    const std::size_t base = p.aside.size();
    if (base + 24 > sizeof aside) ::_exit(1);
    std::memcpy(aside, p.aside.c_str(), base);
    for (unsigned long k = 0;; ++k) {
        // The number appended by hand: nothing here may allocate.
        char digits[24];
        int n = 0;
        for (unsigned long v = k; n == 0 || v != 0; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        for (int i = 0; i < n; ++i)
            aside[base + i] = digits[n - 1 - i];
        aside[base + n] = '\0';
        (void)::rename(p.store.c_str(), aside);
        (void)::symlink(p.linkTarget.c_str(), p.store.c_str());
        ::sched_yield();
        (void)::unlink(p.store.c_str());
        if (::mkdir(p.store.c_str(), 0755) == 0) {
            for (const std::string& folder : p.inStore)
                (void)::symlink(p.victim.c_str(), folder.c_str());
            ::sched_yield();
            for (const std::string& folder : p.inStore)
                (void)::unlink(folder.c_str());
            for (std::size_t i = 0; i < p.inStore.size(); ++i)
                (void)::rename(p.theirs[i].c_str(), p.inStore[i].c_str());
            ::sched_yield();
            for (std::size_t i = 0; i < p.inStore.size(); ++i)
                (void)::rename(p.inStore[i].c_str(), p.theirs[i].c_str());
            (void)::rmdir(p.store.c_str());
        }
        ::sched_yield();
        rounds->fetch_add(1);
    }
}

// Gives `path` and everything below it to the other user.
void GiveToOtherUser(const std::string& path)
{
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0) << entry.path();
}

// What the sender heard of the calls of one case.
struct Heard {
    std::size_t acknowledged = 0;
    std::size_t whole = 0;  // of those, the files that held the bytes sent
    std::size_t resumed = 0;
};

class StoreSwapTest : public ReceiveTest {
protected:
    // One call bringing `files`, each taken up where this side offers to
    // resume it. Each file acknowledged must hold the bytes sent; then the
    // user takes it away (deletes it with its streams: the store goes once
    // empty, as between the deliveries to a drop folder).
    void SendCall(const std::vector<SentFile>& files, Heard& heard)
    {
        Start();
        SendAll(files);
        for (const auto& [id, entry] : mAnswers.verdicts)
            if ((entry.verdict & kVerdictAccepted) && (entry.verdict & kVerdictResumeData)) ++heard.resumed;
        for (const ReceivedFileAckPayload& ack : mAnswers.acks) {
            ++heard.acknowledged;
            const auto file = std::find_if(files.begin(), files.end(),
                                           [&](const SentFile& sent) { return sent.fileId == ack.fileId; });
            ASSERT_NE(file, files.end()) << "an acknowledgement of a file not sent: " << ack.fileId;
            const std::string path = recv + "/" + file->name;
            const bool holds = ReadFile(path) == file->data;
            EXPECT_TRUE(holds) << file->name << " was acknowledged but does not hold the bytes sent";
            heard.whole += holds ? 1 : 0;
            EXPECT_EQ(plat::DeleteFile(path), 0u) << path;
        }
    }
};

// Another local user who may write the folder a receive writes into keeps
// swapping its stream store, and the store's stream folders, for links
// that lead into a folder of the receiving user's own (one the other user
// cannot even enter) holding files named as the received ones (and as
// their partial files), while 150 small files arrive in 15 calls, each
// taken away by the user after its call (so the store goes and is made
// again), and six large ones are cut off (their marks written) and then
// resumed or received again (their marks read and removed). No file in
// that other folder changes (bytes, size, mode, owner, modification time),
// nothing is made or deleted there, and every file the sender hears
// received holds the bytes sent. In a team folder of the other user's
// group (0770), one open to all (0777), and one open to all with the
// sticky bit (01777), where the other user can only plant a store while
// none is there. Playing another user (uid 65534) needs root, which CI is.
TEST_F(StoreSwapTest, AnotherUserSwappingTheStreamStoreMakesTheReceiveTouchNothingOutsideItsFolder)
{
    if (::geteuid() != 0) GTEST_SKIP() << "playing another local user (uid 65534) needs root";
    namespace fs = std::filesystem;
    // The other user reaches the folders below the test's own (not list them).
    ASSERT_EQ(::chmod(fs::path(recv).parent_path().c_str(), 0711), 0);
    const struct Case {
        const char* what;
        mode_t mode;
        gid_t group;
    } cases[] = {
        {"a team folder of the other user's group (0770)", 0770, kOtherUser},
        {"a folder open to all (0777)", 0777, 0},
        {"a folder open to all with the sticky bit (01777)", 01777, 0},
    };
    std::vector<SentFile> small, large;
    for (uint32_t i = 0; i < 150; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%03u.bin", i);
        small.push_back({name, "", Noise(1'000 + 97 * i, 100 + i), 1 + i});
    }
    for (uint32_t i = 0; i < 6; ++i)
        large.push_back({"large" + std::to_string(i) + ".bin", "", Noise(1'000'000, 300 + i), 1'000 + i});
    const std::string base = recv;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(++n);
        recv = base + "-" + tag;
        ASSERT_TRUE(fs::create_directory(recv));
        ASSERT_EQ(::chown(recv.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(recv.c_str(), c.mode), 0);

        // The user's own files elsewhere, named as the received files and
        // their partial files, in a folder of the user's alone.
        SwapPaths paths;
        paths.victim = base + "-victim-" + tag;
        ASSERT_TRUE(fs::create_directory(paths.victim));
        ASSERT_EQ(::chmod(paths.victim.c_str(), 0700), 0);
        std::vector<std::string> names;
        for (const std::vector<SentFile>* files : {&small, &large})
            for (const SentFile& file : *files) {
                names.push_back(file.name);
                names.push_back(file.name + ".download");
            }
        for (const std::string& name : names)
            WriteFile(paths.victim + "/" + name, "the user's own " + name);
        const FolderSnapshot before = SnapshotOf(paths.victim);

        // The other user's folders: one whose stream folders are links to
        // the victim's folder, and one per stream of links to its files.
        paths.store = recv + "/" + std::string(plat::kStreamStoreName);
        paths.aside = recv + "/.theirs-aside-";
        paths.linkTarget = base + "-theirs-" + tag;
        const std::string theirs = base + "-theirs-links-" + tag;
        ASSERT_TRUE(fs::create_directory(paths.linkTarget));
        ASSERT_TRUE(fs::create_directory(theirs));
        for (std::size_t i = 0; i < paths.inStore.size(); ++i) {
            const std::string stream(plat::kStreamNames[i]);
            paths.inStore[i] = paths.store + "/" + stream;
            paths.theirs[i] = theirs + "/" + stream;
            fs::create_directory_symlink(paths.victim, paths.linkTarget + "/" + stream);
            ASSERT_TRUE(fs::create_directory(paths.theirs[i]));
            for (const std::string& name : names)
                fs::create_symlink(paths.victim + "/" + name, paths.theirs[i] + "/" + name);
        }
        GiveToOtherUser(paths.linkTarget);
        GiveToOtherUser(theirs);
        ASSERT_EQ(::chmod(paths.linkTarget.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);

        auto* rounds = static_cast<std::atomic<long>*>(
            ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(rounds, MAP_FAILED);
        new (rounds) std::atomic<long>(0);
        Heard heard;
        {
            ForkedChild other([&](int, int toParent) { SwapStoreForever(paths, rounds, toParent); });
            ASSERT_EQ(other.Receive(), 'r') << "the other user's process did not start";
            for (const SentFile& file : large) {
                Start();
                SendPartThenAbort(file);
            }
            for (std::size_t from = 0; from < small.size(); from += 10)
                SendCall(std::vector<SentFile>(small.begin() + from, small.begin() + from + 10), heard);
            SendCall(large, heard);
            // Still at work at the end: the swaps went on all the while.
            const long seen = rounds->load();
            EXPECT_TRUE(testlimits::RepeatUntil([&] { return rounds->load() > seen; }, [] { ::sched_yield(); }))
                << "the other user's process stopped swapping";
            other.Kill();
        }
        const long swapped = rounds->load();
        ::munmap(rounds, sizeof(std::atomic<long>));

        const FolderSnapshot after = SnapshotOf(paths.victim);
        // What changed, went or came there, with its size then and now.
        const auto size = [](const FolderSnapshot& in, const std::string& entry) {
            const auto it = in.find(entry);
            if (it == in.end()) return std::string("none");
            const auto from = it->second.find(' ', it->second.find(' ') + 1) + 1;
            return it->second.substr(from, it->second.find(' ', from) - from) + " bytes";
        };
        std::vector<std::string> changed;
        for (const auto& [entry, what] : before) {
            const auto it = after.find(entry);
            if (it == after.end() || it->second != what)
                changed.push_back(entry + " (" + size(before, entry) + " -> " + size(after, entry) + ")");
        }
        for (const auto& [entry, what] : after)
            if (before.find(entry) == before.end()) changed.push_back(entry + " (made, " + size(after, entry) + ")");
        std::string some;
        for (std::size_t i = 0; i < changed.size() && i < 30; ++i)
            some += " " + changed[i];
        EXPECT_TRUE(changed.empty()) << changed.size() << " entries of the user's other folder changed, went or came:"
                                     << some;
        std::cout << "[ swapped  ] " << c.what << ": " << small.size() + large.size() << " files, "
                  << heard.acknowledged << " acknowledged (" << heard.whole << " whole, " << heard.resumed << " resumed), "
                  << swapped << " rounds of swaps, " << changed.size() << " entries of the other folder changed\n";
    }
}

// The store of the folder a receive writes into is swapped for a link to a
// folder of the user's own at one chosen act of the receive on it, the
// same on every run (the act's call on the system-call seam does it): a
// stream folder made (the store holds another file's stream, not yet the
// mark's folder), the mark written in it, stale streams of a file once of
// the new file's name deleted, the streams renamed with the file received
// (a stale stream under its final name deleted), the mark deleted after
// them, and the store tidied after that. Each act stays in the store the
// receive judged: the folder the link leads to (holding every stream
// folder with files of the received names, a bare folder, or one of every
// stream folder, empty) changes in nothing, and the file arrives whole.
TEST_F(StoreSwapTest, AStoreSwappedForALinkAtEachActOfTheReceiveOnItLeadsNowhereElse)
{
    enum class Victim { Full, Bare, EmptyStreamFolders };
    enum class Call { New, Resumed };
    const struct Case {
        const char* what;
        Call call;
        unsigned at;
        Victim victim;
        bool stale;  // a stream is left in the store under the name the file takes
    } cases[] = {
        {"the mark's folder made: a bare folder", Call::New, StoreSwap::kMkdirs, Victim::Bare, false},
        {"the mark's folder made: the mark written", Call::New, StoreSwap::kMkdirs, Victim::Full, false},
        {"the stale streams of the new file's name deleted", Call::New, StoreSwap::kUnlinks, Victim::Full, true},
        {"the streams renamed with the file", Call::Resumed, StoreSwap::kRenames, Victim::Full, false},
        {"a stale stream under the file's final name deleted", Call::Resumed, StoreSwap::kUnlinks, Victim::Full, true},
        {"the mark deleted", Call::Resumed, StoreSwap::kUnlinks, Victim::Full, false},
        {"the mark deleted: its folder tidied away", Call::Resumed, StoreSwap::kUnlinks, Victim::EmptyStreamFolders,
         false},
    };
    const SentFile file{"x.bin", "", Noise(1'000'000, 31), 1};
    const std::string victim = recv + "-victim";
    const StoreSwap::Hooks hooks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::remove_all(victim);
        ASSERT_TRUE(std::filesystem::create_directory(recv));
        switch (c.victim) {
            case Victim::Full: MakeVictimFolder(victim, {file.name, file.name + ".download"}); break;
            case Victim::Bare: ASSERT_TRUE(std::filesystem::create_directory(victim)); break;
            case Victim::EmptyStreamFolders: MakeVictimFolder(victim, {}); break;
        }
        const FolderSnapshot before = SnapshotOf(victim);
        const auto giveStream = [&](const std::string& name) {
            plat::FileHandle stream;
            ASSERT_EQ(stream.Open(recv + "/" + name + ":" + std::string(plat::kResourceStream), plat::Access::Write,
                                  plat::Disposition::CreateAlways),
                      0u);
        };
        if (c.call == Call::Resumed) {
            Start();
            SendPartThenAbort(file);
        } else {
            // Another file of the folder keeps a stream: the store is there.
            WriteFile(recv + "/other", "other");
            giveStream("other");
        }
        if (c.stale) {
            // The stream of a file of that name that another program removed.
            const std::string name = file.name + (c.call == Call::New ? ".download" : "");
            giveStream(name);
            ASSERT_EQ(::unlink((recv + "/" + name).c_str()), 0);
        }
        Start();
        StoreSwap::Arm(recv, victim, c.at);
        SendAll({file});
        EXPECT_TRUE(StoreSwap::Disarm()) << "the receive never came to the act";
        EXPECT_EQ(SnapshotOf(victim), before);
        EXPECT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_TRUE(ReadFile(recv + "/" + file.name) == file.data) << "the file did not arrive whole";
    }
}

}  // namespace
}  // namespace recvtest
