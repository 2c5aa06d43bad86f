// A receive judges the sender's list beneath the receive folder it holds
// since the call began, never where the folder's path leads by the time the
// list comes: a folder exchanged for a link to another folder tells the
// sender nothing of what that folder holds. A folder that could not be held
// refuses the whole list with its reason, no name judged. What stands where
// a file's folder is to be made costs that file alone, and the refusals name
// what is too long, and where.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "receive_test_env.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "platform/win32/utf.h"
#include "support/folder_snapshot.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_packets.h"
#include "transfer/transfer_unit.h"

namespace heldlist {
namespace {

namespace fs = std::filesystem;
using recvtest::Noise;
using recvtest::SentFile;

// How many lines logged for `who` hold `part`.
size_t TimesSaid(uint32_t who, const std::string& part)
{
    const std::vector<std::string> logged = transfertest::LoggedMessages(who);
    return static_cast<size_t>(std::count_if(
        logged.begin(), logged.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// How many lines logged for `who` refuse something of a receive ("Not
// receiving ...", "Could not receive ...").
size_t ReceiveRefusals(uint32_t who)
{
    const std::vector<std::string> logged = transfertest::LoggedMessages(who);
    return static_cast<size_t>(std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
        return line.starts_with("Not receiving ") || line.starts_with("Could not receive ");
    }));
}

// Module-9 text `index` formatted with `args`.
template <typename... Args>
std::string Text(int16_t index, Args... args)
{
    char text[1024] = {};
    EXPECT_GE(FormatModuleString(text, kMODULE_PSD, index, args...), 0) << index;
    return text;
}

// Makes the folders `names` below `folder`, each relative to the one before
// it (the whole path may be longer than the system takes in one call).
void MakeDeep(const std::string& folder, const std::vector<std::string>& names)
{
    int at = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0) << folder;
    for (const std::string& name : names) {
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0700), 0) << std::strerror(errno);
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    ::close(at);
}

// Names of folders below `folder` (the first "deep") whose path, made of
// them, is `bytes` long; that path in `path`.
std::vector<std::string> DeepNames(const std::string& folder, size_t bytes, std::string& path)
{
    std::vector<std::string> names = {"deep"};
    path = folder + "/deep";
    while (path.size() + 1 + 99 + 1 + 1 < bytes) {
        names.push_back(std::string(99, 'd'));
        path += "/" + names.back();
    }
    names.push_back(std::string(bytes - path.size() - 1, 'e'));
    path += "/" + names.back();
    return names;
}

// Removes what MakeDeep made, the deepest folder first.
void RemoveDeep(const std::string& folder, const std::vector<std::string>& names)
{
    std::vector<int> folders = {::open(folder.c_str(), O_DIRECTORY | O_CLOEXEC)};
    for (size_t i = 0; i + 1 < names.size() && folders.back() >= 0; ++i)
        folders.push_back(::openat(folders.back(), names[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (size_t i = folders.size(); i-- > 0;) {
        if (folders[i] < 0) continue;
        EXPECT_EQ(::unlinkat(folders[i], names[i].c_str(), AT_REMOVEDIR), 0) << std::strerror(errno);
        ::close(folders[i]);
    }
}

class HeldListTest : public recvtest::ReceiveTest {
protected:
    // Starts a call; a download asks for each of `files` into its folder
    // (one name at most: the page names it as the sender does), else the
    // server receives what its caller sends, replacing allowed.
    void StartCall(bool download, const std::vector<SentFile>& files)
    {
        Start();
        if (!download) return;
        for (const SentFile& file : files)
            Connection().comm.mRequestList.push_back(
                {static_cast<int32_t>(file.fileId), plat::Utf8ToUtf16Lenient(file.relPath)});
    }

    // The verdicts on `files` of a list judged now.
    std::vector<AckSendEntry> Judged(const std::vector<SentFile>& files)
    {
        SendList(files);
        Settle();
        Read();
        std::vector<AckSendEntry> verdicts;
        for (const SentFile& file : files) {
            const auto said = mAnswers.verdicts.find(file.fileId);
            verdicts.push_back(said == mAnswers.verdicts.end() ? AckSendEntry{} : said->second);
        }
        return verdicts;
    }

    // Each of `files` whole, in list order, then the end; what the receive
    // answered is read.
    void SendEachAndEnd(const std::vector<SentFile>& files)
    {
        uint32_t number = 0;
        for (const SentFile& file : files) {
            SendNewFile(file, ++number);
            SendData(file);
        }
        SendFinal();
        Settle();
        Read();
    }
};

// The receive folder's path is exchanged for a link to another folder of the
// user's after the call was set up and before the list is judged. That
// folder holds a plain file of a listed name, a cut download of another with
// its mark (a resume would be offered there), a file of a third in the
// folder it is listed in, and a file that others may write where the data of
// a fourth would arrive (no transfer wrote it: that file would be refused
// there). Every name gets the verdict it gets in the empty folder held, for
// a download and for a server's receive (which would replace the plain file:
// 0x3); nobody hears of a duplicate or of what stands at an arrival name, the
// files arrive in the folder held, and nothing in the other folder changes.
TEST_F(HeldListTest, AListIsJudgedBeneathTheFolderHeldNotWhereItsPathNowLeads)
{
    const SentFile big{"big.bin", "", Noise(1'000'000, 3), 1};
    const std::vector<SentFile> files = {
        {"exists.txt", "", "new bytes", 2}, big, {"note.txt", "docs", "in docs", 3}, {"fresh.bin", "", "fresh", 4}};
    const std::string other = mDir + "/private", held = mDir + "/in-held";
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "a download" : "a server's receive");
        fs::remove_all(recv);
        fs::remove_all(other);
        fs::remove_all(held);
        fs::create_directories(recv + "/docs");
        // The other folder: made by a cut receive of the same sender.
        StartCall(download, {big});
        SendPartThenAbort(big);
        recvtest::WriteFile(recv + "/exists.txt", "the user's own");
        recvtest::WriteFile(recv + "/docs/note.txt", "the user's own note");
        // There, the list would learn what it holds.
        StartCall(download, files);
        const std::string inTheWay = recv + "/" + UTF8Of(ArrivalName(u"fresh.bin", Unit().DownloadNamesApply()));
        recvtest::WriteFile(inTheWay, "no transfer's");
        ASSERT_EQ(::chmod(inTheWay.c_str(), 0666), 0) << std::strerror(errno);
        const std::vector<AckSendEntry> there = Judged(files);
        EXPECT_EQ(there[0].verdict, download ? kVerdictExists : kVerdictAccepted | kVerdictExists);
        EXPECT_EQ(there[1].verdict, kVerdictAccepted | kVerdictResumeData);
        ASSERT_GT(there[1].resumeOffset, 0u);
        EXPECT_EQ(there[3].verdict, kVerdictExists);
        const size_t inTheWaySaid = TimesSaid(contact, "stands where its data would arrive");
        ASSERT_GT(inTheWaySaid, 0u);
        Start();  // that call ends with nothing of the list sent
        fs::rename(recv, other);
        fs::create_directories(recv);
        const fscore_test::FolderSnapshot before = fscore_test::SnapshotOf(other);
        const size_t duplicates = TimesSaid(contact, "because duplicate exists");

        StartCall(download, files);
        fs::rename(recv, held);
        fs::create_directory_symlink(other, recv);
        const std::vector<AckSendEntry> verdicts = Judged(files);
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 1);
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(verdicts[i].verdict, kVerdictAccepted) << files[i].name;
            EXPECT_EQ(verdicts[i].resumeOffset, 0u) << files[i].name;
        }
        EXPECT_EQ(TimesSaid(contact, "because duplicate exists"), duplicates);
        EXPECT_EQ(TimesSaid(contact, "stands where its data would arrive"), inTheWaySaid);
        SendEachAndEnd(files);
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_EQ(mAnswers.acks.size(), files.size());
        EXPECT_EQ(recvtest::ReadFile(held + "/exists.txt"), "new bytes");
        EXPECT_TRUE(recvtest::ReadFile(held + "/big.bin") == big.data) << "big.bin did not arrive whole";
        EXPECT_EQ(recvtest::ReadFile(held + "/docs/note.txt"), "in docs");
        EXPECT_TRUE(fscore_test::SnapshotOf(other) == before) << "the other folder changed";
        Start();
        fs::remove(recv);
    }
}

// A cut download of a file stands in the folder held and a longer one in
// another folder of the user's, each with its mark, as the receive makes
// them (it writes in whole units: 300,000 and 600,000 bytes); the receive
// folder's path is exchanged for a link to the other after the call was set
// up. The resume offered is the held folder's, and the file, sent on from
// there, arrives whole in the folder held; nothing in the other folder
// changes. For a download and for a server's receive.
TEST_F(HeldListTest, AResumeIsOfferedFromThePartialFileInTheFolderHeld)
{
    const SentFile big{"big.bin", "", Noise(1'000'000, 5), 1};
    const std::string other = mDir + "/private", held = mDir + "/in-held";
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "a download" : "a server's receive");
        fs::remove_all(recv);
        fs::remove_all(other);
        fs::remove_all(held);
        fs::create_directories(recv);
        StartCall(download, {big});
        SendPartThenAbort(big, 700'000);
        Start();
        fs::rename(recv, other);
        fs::create_directories(recv);
        StartCall(download, {big});
        SendPartThenAbort(big, 400'000);
        Start();
        const std::string arrival = UTF8Of(ArrivalName(u"big.bin", Unit().DownloadNamesApply()));
        const uintmax_t there = fs::file_size(other + "/" + arrival), here = fs::file_size(recv + "/" + arrival);
        ASSERT_GT(here, 0u);
        ASSERT_GT(there, here);
        const fscore_test::FolderSnapshot before = fscore_test::SnapshotOf(other);

        StartCall(download, {big});
        fs::rename(recv, held);
        fs::create_directory_symlink(other, recv);
        const std::vector<AckSendEntry> verdicts = Judged({big});
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 1);
        EXPECT_EQ(verdicts[0].verdict, kVerdictAccepted | kVerdictResumeData);
        EXPECT_EQ(verdicts[0].resumeOffset, here);
        SendNewFile(big, 1, verdicts[0].resumeOffset);
        SendData(big, verdicts[0].resumeOffset);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_TRUE(recvtest::ReadFile(held + "/big.bin") == big.data) << "big.bin did not arrive whole";
        EXPECT_FALSE(recvtest::Present(held + "/" + arrival));
        EXPECT_TRUE(fscore_test::SnapshotOf(other) == before) << "the other folder changed";
        Start();
        fs::remove(recv);
    }
}

// A tmpfs of `bytes` at `folder` for the life of the object: a disk of a
// known room, for real (mounting needs root).
class SmallDisk {
public:
    SmallDisk(const std::string& folder, size_t bytes) : mFolder(folder)
    {
        fs::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mMounted = true;
        else
            mWhy = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mMounted) (void)::umount2(mFolder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mMounted; }
    const std::string& Why() const { return mWhy; }
    // The bytes it has free for this user now.
    uint64_t Free() const
    {
        struct statvfs vfs {};
        EXPECT_EQ(::statvfs(mFolder.c_str(), &vfs), 0) << std::strerror(errno);
        return static_cast<uint64_t>(vfs.f_bavail) * (vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    }
    // Writes into it until it is full.
    void Fill() const
    {
        std::ofstream out(mFolder + "/filler", std::ios::binary);
        const std::string block(1 << 12, 'f');
        while (out.write(block.data(), block.size()))
            ;
    }

private:
    std::string mFolder;
    bool mMounted = false;
    std::string mWhy;
};

// The room a receive has is asked of the folder held, never of where the
// receive folder's path leads by the time the list comes. The path is
// exchanged for a link after the call was set up: to a full disk while the
// folder held has room, and the list is taken and its file arrives in the
// folder held; to a folder with room while the folder held (on a small
// disk) has less than the list, and the list is refused for room with the
// shortfall of the folder held, sent and told. Needs root, to mount the
// small disk; as root it is never skipped.
TEST_F(HeldListTest, TheRoomForTheListIsThatOfTheFolderHeldNotWhereItsPathNowLeads)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk (tmpfs) needs root";
    const std::string small = mDir + "/small", roomy = mDir + "/roomy", held = mDir + "/in-held";
    SmallDisk disk(small, 1 << 20);
    ASSERT_TRUE(disk.Mounted()) << "a tmpfs could not be mounted at " << small << ": " << disk.Why();
    {
        SCOPED_TRACE("room held, the path led to a full disk");
        const SentFile file{"fits.bin", "", Noise(300'000, 7), 1};
        disk.Fill();
        ASSERT_LT(disk.Free(), file.data.size());
        Start();
        fs::rename(recv, held);
        fs::create_directory_symlink(small, recv);
        const std::vector<AckSendEntry> verdicts = Judged({file});
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 1);
        EXPECT_NE(mAnswers.decision.code, kDecisionNoSpace);
        EXPECT_EQ(mAnswers.decision.shortfall, 0u);
        EXPECT_EQ(verdicts[0].verdict, kVerdictAccepted);
        EXPECT_EQ(TimesSaid(contact, "Insufficient disk space"), 0u);
        SendEachAndEnd({file});
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_TRUE(recvtest::ReadFile(held + "/fits.bin") == file.data) << "fits.bin did not arrive whole";
        Start();
        fs::remove(recv);
        fs::remove(small + "/filler");
    }
    {
        SCOPED_TRACE("the folder held short, the path led to room");
        const std::string folder = recv, onDisk = small + "/in", heldOnDisk = small + "/held";
        fs::create_directories(onDisk);
        fs::create_directories(roomy);
        SentFile file{"big.bin", "", "", 1};
        file.announcedData = 3'000'000;
        recv = onDisk;
        Start();
        recv = folder;
        fs::rename(onDisk, heldOnDisk);
        fs::create_directory_symlink(roomy, onDisk);
        const uint64_t room = disk.Free();
        ASSERT_LT(room, file.announcedData);
        const size_t told = TimesSaid(contact, "Insufficient disk space");
        (void)Judged({file});
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 0);
        EXPECT_EQ(mAnswers.decision.code, kDecisionNoSpace);
        EXPECT_EQ(mAnswers.decision.shortfall, file.announcedData - room);
        char shortfall[64] = {};
        FormatByteSize64(file.announcedData - room, shortfall, 4);
        EXPECT_EQ(TimesSaid(contact, Text(24, shortfall)), told + 1)
            << testing::PrintToString(transfertest::LoggedMessages(contact));
        SendFinal();
        Settle();
        Start();
        EXPECT_TRUE(fs::is_empty(roomy)) << "something was made where the path led";
        fs::remove(onDisk);
    }
}

// A receive folder that could not be held as the call began refuses the
// whole list with the hold's own reason: told once, no name of the list
// judged (nothing is said of any), nothing made. Another user's link on its
// way (told as the call was set up), something that is no folder on its way,
// a path longer than the system takes; and the folder missing, as before.
// Making a link of another user's (uid 65534) needs the right to give files
// away (root).
TEST_F(HeldListTest, AFolderThatCouldNotBeHeldRefusesTheWholeListWithItsReason)
{
    const std::vector<SentFile> files = {{"known_hosts", "", "server's", 1}, {"fresh.bin", "", "fresh", 2}};
    // 4,096 bytes deep as given (one more than a path may have), and 4,909.
    std::string deep, deeper;
    const std::vector<std::string> names = DeepNames(mDir, PATH_MAX, deep);
    const std::vector<std::string> deeperNames = DeepNames(mDir, 4'909, deeper);
    ASSERT_EQ(deep.size(), 4'096u);
    const std::string theirs = mDir + "/theirs", through = mDir + "/afile/inbox";
    const std::string longName(300, 'n'), throughLongName = mDir + "/" + longName + "/inbox";
    struct Case {
        const char* what;
        std::string folder;
        std::string said;
        int16_t value;
    };
    // The folder's path is told as it was given (no separator added), and
    // what is too long is named: the path, or a name on its way.
    const Case cases[] = {
        {"another user's link", theirs, "because the link \"" + theirs + "\" on its way belongs to ", -5000},
        {"a file on the way", through, Text(243, through.c_str()), -120},
        {"a path too long", deep, Text(242, deep.substr(0, 256).c_str(), 4'096ul, PATH_MAX - 1), -37},
        {"a path far too long", deeper, Text(242, deeper.substr(0, 256).c_str(), 4'909ul, PATH_MAX - 1), -37},
        {"a name too long on the way", throughLongName,
         Text(238, throughLongName.substr(0, 256).c_str(), longName.substr(0, 256).c_str(), 300ul, NAME_MAX), -37},
        {"no folder there", mDir + "/missing", Text(26, "") + "Directory not found.", -120},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(recv);
        fs::create_directories(recv);
        recvtest::WriteFile(recv + "/known_hosts", "the user's own");
        fs::remove(theirs);
        if (c.folder == theirs) {
            ASSERT_EQ(::symlink(recv.c_str(), theirs.c_str()), 0);
            if (::lchown(theirs.c_str(), 65534, 65534) != 0) {
                skipped = std::string("giving a link to another user (uid 65534) needs root: ") + std::strerror(errno);
                continue;
            }
        }
        if (c.folder == through) recvtest::WriteFile(mDir + "/afile", "a file");
        if (c.folder == deep) {
            ASSERT_NO_FATAL_FAILURE(MakeDeep(mDir, names));
        }
        if (c.folder == deeper) {
            ASSERT_NO_FATAL_FAILURE(MakeDeep(mDir, deeperNames));
        }
        const fscore_test::FolderSnapshot before = fscore_test::SnapshotOf(recv);
        const size_t said = TimesSaid(contact, c.said);
        const size_t refusals = ReceiveRefusals(contact);
        const size_t notFound = TimesSaid(contact, "Directory not found");
        const std::string folder = recv;
        recv = c.folder;
        Start();
        recv = folder;
        (void)Judged(files);
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 0);
        EXPECT_EQ(mAnswers.decision.code, kDecisionNoFolder);
        EXPECT_EQ(static_cast<int16_t>(mAnswers.decision.value), c.value);
        EXPECT_TRUE(mAnswers.verdicts.empty()) << "no name is judged";
        EXPECT_EQ(TimesSaid(contact, c.said), said + 1)
            << testing::PrintToString(transfertest::LoggedMessages(contact));
        // Told once: no other refusal of the receive follows for the same
        // cause as the list comes.
        EXPECT_EQ(ReceiveRefusals(contact), refusals + 1)
            << testing::PrintToString(transfertest::LoggedMessages(contact));
        if (c.folder != mDir + "/missing") {
            EXPECT_EQ(TimesSaid(contact, "Directory not found"), notFound);
        }
        EXPECT_EQ(TimesSaid(contact, "known_hosts"), 0u);
        SendNewFile(files[1], 1);
        SendData(files[1]);
        SendFinal();
        Settle();
        Start();
        EXPECT_TRUE(fscore_test::SnapshotOf(recv) == before);
        fs::remove_all(mDir + "/afile");
        if (c.folder == deep) RemoveDeep(mDir, names);
        if (c.folder == deeper) RemoveDeep(mDir, deeperNames);
    }
    fs::remove(theirs);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A receive folder whose path, as it was given, is as long as a path may be
// (4,095 bytes) is held, whatever the engine adds to it: the list is
// judged, each file refused alone for its own path, too long with the
// folder's; nothing refuses the folder for its length.
TEST_F(HeldListTest, AFolderOfTheLongestPathAPathMayHaveIsHeld)
{
    const std::vector<SentFile> files = {{"a.txt", "", "a", 1}, {"b.txt", "", "b", 2}};
    std::string longest;
    const std::vector<std::string> names = DeepNames(mDir, PATH_MAX - 1, longest);
    ASSERT_EQ(longest.size(), 4'095u);
    ASSERT_NO_FATAL_FAILURE(MakeDeep(mDir, names));
    const size_t folderRefusals = TimesSaid(contact, "Could not receive files into");
    const std::string folder = recv;
    recv = longest;
    Start();
    recv = folder;
    const std::vector<AckSendEntry> verdicts = Judged(files);
    ASSERT_TRUE(mAnswers.decided);
    EXPECT_NE(mAnswers.decision.code, kDecisionNoFolder);
    EXPECT_EQ(TimesSaid(contact, "Could not receive files into"), folderRefusals)
        << testing::PrintToString(transfertest::LoggedMessages(contact));
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(verdicts[i].verdict, kVerdictPathTooLong) << files[i].name;
        EXPECT_EQ(TimesSaid(contact, "Not receiving file \"" + files[i].name + "\" because the path"), 1u)
            << testing::PrintToString(transfertest::LoggedMessages(contact));
    }
    SendFinal();
    Settle();
    Start();
    RemoveDeep(mDir, names);
}

// What stands where a file's folder is to be made, put there after the list
// was judged (a file, a pipe, at the folder or at a folder above it), costs
// that file alone: it is refused with a text that says what stands there and
// where, and the files around it arrive.
TEST_F(HeldListTest, SomethingWhereAFilesFolderIsToBeMadeCostsThatFileAlone)
{
    struct Case {
        const char* relPath;  // the file's folder (the sender's form)
        const char* put;      // where something is put, below the receive folder
        bool pipe;
        const char* what;  // what the text says stands there
        const char* where;
    };
    const Case cases[] = {
        {"made", "made", false, "a file", "made"},
        {"piped", "piped", true, "a pipe", "piped"},
        {"shelf:sub:deeper", "shelf/sub", false, "a file", "shelf/sub"},
        {"room:pipe", "room/pipe", true, "a pipe", "room/pipe"},
    };
    std::vector<SentFile> files = {{"first.bin", "", "first", 1}};
    for (const Case& c : cases) {
        const auto id = static_cast<uint32_t>(10 + files.size());
        files.push_back({"f" + std::to_string(id) + ".bin", c.relPath, "in " + std::string(c.put), id});
    }
    files.push_back({"last.bin", "shelf", "last", 99});
    Start();
    const std::vector<AckSendEntry> verdicts = Judged(files);
    for (size_t i = 0; i < files.size(); ++i)
        ASSERT_EQ(verdicts[i].verdict, kVerdictAccepted) << files[i].name;
    fs::create_directories(recv + "/shelf");
    fs::create_directories(recv + "/room");
    for (const Case& c : cases) {
        const std::string at = recv + "/" + c.put;
        if (c.pipe)
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        else
            recvtest::WriteFile(at, "the user's own");
    }
    SendEachAndEnd(files);
    EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
    std::vector<uint32_t> acknowledged;
    for (const auto& ack : mAnswers.acks)
        acknowledged.push_back(ack.fileId);
    EXPECT_EQ(acknowledged, (std::vector<uint32_t>{1, 99}));
    EXPECT_EQ(recvtest::ReadFile(recv + "/first.bin"), "first");
    EXPECT_EQ(recvtest::ReadFile(recv + "/shelf/last.bin"), "last");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string name = files[i + 1].name;
        EXPECT_EQ(TimesSaid(contact, "Not receiving file \"" + name + "\" because " + c.what + " stands at \"" +
                                         c.where + "\" below the receive folder, where its folder is to be made."),
                  1u)
            << testing::PrintToString(transfertest::LoggedMessages(contact));
        if (!c.pipe) {
            EXPECT_EQ(recvtest::ReadFile(recv + "/" + c.put), "the user's own") << c.put;
        }
    }
    EXPECT_EQ(TimesSaid(contact, "Not a file"), 0u);
}

// A name the file system cannot take, in itself or under the name its data
// arrives under (".download"), is refused as a name too long, naming it,
// whatever the receive folder's path: names of 250 and 255 bytes are too
// long under their arrival name. A name that fits is refused for the path's
// length as before, the folder's path named, and one at the limit is taken.
TEST_F(HeldListTest, ANameTooLongForTheFileSystemIsToldSoAndNotBlamedOnThePath)
{
    const std::string path = recv + "/";
    const size_t fitsWithFolder = 247 - path.size() - 9;
    struct Case {
        std::string name;
        uint32_t verdict;
        std::string said;
    };
    const std::string n250(250, 'n'), n255(255, 'm'), n240(240, 'p');
    const Case cases[] = {
        {n250, kVerdictFileNameTooLong | kVerdictNameModified, Text(163, n250.c_str(), (n250 + ".download").c_str())},
        {n255, kVerdictFileNameTooLong | kVerdictNameModified, Text(163, n255.c_str(), (n255 + ".download").c_str())},
        {n240, kVerdictPathTooLong, Text(75, n240.c_str(), path.c_str())},
        {std::string(fitsWithFolder, 'q'), kVerdictAccepted, ""},
    };
    std::vector<SentFile> files;
    uint32_t id = 0;
    for (const Case& c : cases)
        files.push_back({c.name, "", "bytes", ++id});
    Start();
    ASSERT_TRUE(Unit().DownloadNamesApply());
    const std::vector<AckSendEntry> verdicts = Judged(files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name.size());
        EXPECT_EQ(verdicts[i].verdict, cases[i].verdict);
        if (!cases[i].said.empty()) {
            EXPECT_EQ(TimesSaid(contact, cases[i].said), 1u)
                << testing::PrintToString(transfertest::LoggedMessages(contact));
        }
        if (cases[i].verdict != kVerdictPathTooLong) {
            EXPECT_EQ(TimesSaid(contact, "\"" + files[i].name + "\" because the path"), 0u);
        }
    }
}

}  // namespace
}  // namespace heldlist
