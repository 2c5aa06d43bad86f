// The receiving half of a transfer unit, fed packet by packet: whole files
// in every form of the protocol, the verdicts on names and paths (nothing
// lands outside the receive folder), replacing, duplicates, the decisions,
// the end-to-end CRC, resuming a partial file, and a sender that breaks the
// rules (each ends in a refused file or an aborted receive, and the next
// receive works).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <set>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "filesystem/fs_files.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "case_folding_folder.h"
#include "receive_test_env.h"
#include "support/identity_parts.h"
#include "support/kept_descriptors.h"
#include "support/owner_and_mode.h"
#include "support/shell_output.h"
#include "records/db_jobs.h"
#include "records/file_records.h"
#include "records/transfer_metadata.h"
#include "records/var_data.h"
#include "database/db_core.h"
#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "session/session_engine_hooks.h"
#include "transfer/fork_access.h"
#include "transfer/receive_verdicts.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_stats.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "transfer/transfer_threads.h"
#include "transfer/transfer_unit.h"
#include "thread_end_watch.h"

namespace recvtest {
namespace {

std::u16string U(const std::string& utf8)
{
    return plat::Utf8ToUtf16Lenient(utf8);
}

std::vector<std::string> Logged(uint32_t who)
{
    return transfertest::LoggedMessages(who);
}

// How many lines logged for `who` are exactly `text`.
size_t TimesLogged(uint32_t who, const std::string& text)
{
    const auto logged = Logged(who);
    return static_cast<size_t>(std::count(logged.begin(), logged.end(), text));
}

// The refusal of `name` because `met` (its arrival name or its own) leads to
// the file another receive writes.
std::string MetRefusal(const std::string& name, const std::string& met)
{
    return "Not receiving file \"" + name + "\" because \"" + met +
           "\" leads to a file another transfer is receiving into the same folder now, under a name the folder "
           "takes as the same (as a folder that ignores case does).";
}

// What a whole download kept under its arrival name because a file took
// its name while it arrived is told.
std::string KeptNameTaken(const std::string& name)
{
    return "Received \"" + name +
           "\" whole, but another file took its name (or a spelling of it that its folder "
           "takes as the same) while it arrived, and a download never replaces a file. It is kept as \"" +
           name + ".download\" and not acknowledged, so the sender keeps it.";
}

// How many of `texts` hold `part`.
size_t Mentions(const std::vector<std::string>& texts, const std::string& part)
{
    const auto holds = [&](const std::string& text) { return text.find(part) != std::string::npos; };
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), holds));
}

bool AnyContains(const std::vector<std::string>& texts, const std::string& part)
{
    return Mentions(texts, part) != 0;
}

// The file holds exactly `bytes` (a short note of where it differs, not the bytes).
::testing::AssertionResult Holds(const std::string& path, const std::string& bytes)
{
    if (!Present(path)) return ::testing::AssertionFailure() << path << " is missing";
    const std::string got = ReadFile(path);
    if (got == bytes) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(got.begin(), got.end(), bytes.begin(), bytes.end());
    return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes instead of " << bytes.size()
                                         << ", first difference at " << (diff.first - got.begin());
}

// The file holds the start of `bytes`, at least one byte of it (what a
// call cut off kept of what it wrote).
::testing::AssertionResult HoldsTheStartOf(const std::string& path, const std::string& bytes)
{
    const std::string got = ReadFile(path);
    if (!got.empty() && got.size() <= bytes.size() && bytes.compare(0, got.size(), got) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " (" << got.size() << " bytes) does not hold the start of the "
                                         << bytes.size() << " bytes";
}

std::string ResourceOf(const std::string& path)
{
    plat::FileHandle fork;
    if (fork.Open(path + ":AFP_Resource", plat::Access::Read, plat::Disposition::OpenExisting) != 0) return {};
    std::string bytes(1 << 20, '\0');
    size_t got = 0;
    (void)fork.Read(bytes.data(), bytes.size(), got);
    bytes.resize(got);
    return bytes;
}

// The seconds of the budget's clock while a BudgetForTest lives.
uint64_t gTestSeconds = 0;
uint64_t TestSeconds()
{
    return gTestSeconds;
}

// The process's budget of lists in progress with `limit` bytes and the
// test's clock while it lives.
struct BudgetForTest {
    explicit BudgetForTest(size_t limit)
        : limitBefore(ReceiveListBudget::Process().SetLimit(limit)),
          clockBefore(ReceiveListBudget::Process().SetClock(&TestSeconds))
    {
    }
    ~BudgetForTest()
    {
        (void)ReceiveListBudget::Process().SetLimit(limitBefore);
        (void)ReceiveListBudget::Process().SetClock(clockBefore);
    }
    BudgetForTest(const BudgetForTest&) = delete;
    BudgetForTest& operator=(const BudgetForTest&) = delete;
    size_t limitBefore;
    ReceiveListBudget::Clock clockBefore;
};

size_t Limit()
{
    return ReceiveListBudget::Process().Limit();
}

// Whether a line of `logged` refuses a list of `files` for memory, naming the
// bound it met (`bound` bytes) followed by `after`, which tells which bound.
bool ListRefused(const std::vector<std::string>& logged, size_t files, size_t bound, const std::string& after)
{
    char size[64] = {};
    FormatByteSize64(bound, size, 1);
    const std::string list = "Not receiving files because their list of " + std::to_string(files) + " file(s) ";
    const std::string named = "the " + std::string(size) + " " + after;
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& text) {
        return text.rfind(list, 0) == 0 && text.find(named) != std::string::npos;
    });
}
constexpr const char* kOwnBound = "of memory one file list may take.";
constexpr const char* kSharedBound = "of memory that the file lists being received share.";

class ReceiveSideTest : public ReceiveTest {
protected:
    // `count` files "<letter>-00000" on, their ids from `firstId`, each
    // entry of one size.
    static std::vector<SentFile> Lettered(char letter, size_t count, uint32_t firstId, const std::string& relPath)
    {
        std::vector<SentFile> files;
        for (uint32_t i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%c-%05u", letter, i);
            files.push_back({name, relPath, "data", firstId + i});
        }
        return files;
    }

    // Ends the unit of `other` (taken out by TakePair) and the current one;
    // the next one starts with nothing of theirs left in the budget of
    // lists in progress (it held `base` before them).
    void EndBoth(std::unique_ptr<transfertest::TransferPair>& other, size_t base)
    {
        Unit().psd_shutdown();
        other->listenerUnit().psd_shutdown();
        other.reset();
        Start();
        EXPECT_EQ(ReceiveListBudget::Process().Used(), base);
    }

    // How many entries like `file` one RequestSend packet holds.
    size_t EntriesPerListPacket(const SentFile& file) const
    {
        RequestSendBuilder packets(Version(), 8192);
        size_t count = 0;
        for (const RequestSendEntry entry = EntryOf(file); packets.Fits(entry); ++count)
            packets.Append(entry);
        return count;
    }

    // What a list of `files` takes in memory while it is in progress; 0 when
    // an entry could not be made.
    size_t ListFootprint(const std::vector<SentFile>& files) const
    {
        size_t total = 0;
        for (const SentFile& file : files) {
            DocHandle doc = DocFromListEntry(EntryOf(file), false);
            if (!doc) return 0;
            total += ListEntryFootprint(*doc);
            DisposeDocHandle(doc);
        }
        return total;
    }

    // Starts a call (a requested download of the file with `download`)
    // and lets it judge the list of `file`: its verdict on the file.
    AckSendEntry StartWithList(const SentFile& file, bool download)
    {
        Start();
        if (download) Connection().comm.mRequestList = {{static_cast<int32_t>(file.fileId), u""}};
        SendList({file});
        Settle();
        Read();
        return mAnswers.verdicts[file.fileId];
    }

    // Two receives of one process at once (downloads with `download`), the
    // second of which must be refused: the first call's list is accepted;
    // unless `judgedBeforeTheOpen`, its file opens and its first `part`
    // bytes arrive before the second call's list is judged, and the second
    // file is refused at its decision; otherwise the second list is judged
    // (accepted) first, then the first file opens and arrives so, and the
    // second file comes, which the second call gives up. The second file is
    // acknowledged nothing. Answers the first call's unit, taken out of the
    // fixture (the second one's is current).
    std::unique_ptr<transfertest::TransferPair> SecondRefusedWhileFirstArrives(const SentFile& first,
                                                                               const SentFile& second, bool download,
                                                                               bool judgedBeforeTheOpen, size_t part)
    {
        auto openFirst = [&] {
            SendNewFile(first, 1);
            for (size_t at = 0; at < part; at += 100'000)
                SendBlock(std::string_view(first.data).substr(at, std::min<size_t>(100'000, part - at)), kBlockPlain,
                          0);
            Settle();
        };
        EXPECT_EQ(StartWithList(first, download).verdict, kVerdictAccepted);
        if (!judgedBeforeTheOpen) openFirst();
        std::unique_ptr<transfertest::TransferPair> other = TakePair();  // the first call's
        const uint32_t verdict = StartWithList(second, download).verdict;
        if (judgedBeforeTheOpen) {
            EXPECT_EQ(verdict, kVerdictAccepted);
            SwapPair(other);
            openFirst();
            SwapPair(other);
            SendNewFile(second, 1);
            SendData(second);
            SendFinal();
            Settle();
            Read();
            EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
        } else {
            EXPECT_EQ(verdict, kVerdictExists);
        }
        EXPECT_TRUE(mAnswers.acks.empty());
        return other;
    }

    // A download's list of the one file `file`, accepted, then the file
    // whole and the end of the call; the receive's answers are read.
    void DownloadWhole(const SentFile& file)
    {
        EXPECT_EQ(StartWithList(file, true).verdict, kVerdictAccepted);
        SendNewFile(file, 1);
        SendData(file);
        SendFinal();
        Settle();
        Read();
    }

    // The current call's file `first`, whose bytes came up to `from`, comes
    // whole: the call ends with it acknowledged and nothing given up.
    void FirstArrivesWhole(const SentFile& first, size_t from)
    {
        for (size_t at = from; at < first.data.size(); at += 100'000)
            SendBlock(std::string_view(first.data).substr(at, 100'000), kBlockPlain, 0);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        ASSERT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_EQ(mAnswers.acks[0].fileId, first.fileId);
    }

    // Ends the current call's unit and the one of `other` (another call's,
    // which goes).
    void EndBothCalls(std::unique_ptr<transfertest::TransferPair>& other)
    {
        Unit().psd_shutdown();
        other->listenerUnit().psd_shutdown();
        other.reset();
    }

    // The list of `file` alone (or of `listed`, what the list says of it,
    // where that is given); then, when this side accepts it, the file from
    // the offset this side offered (a sender that takes up what it is
    // offered); then the end. Answers what this side answered to the list
    // (mAnswers holds what came after it).
    AckSendEntry SendOffered(const SentFile& file, const SentFile* listed = nullptr)
    {
        SendList({listed ? *listed : file});
        Settle();
        Read();
        const AckSendEntry offer = mAnswers.verdicts[file.fileId];
        if (offer.verdict & kVerdictAccepted) {
            SendNewFile(file, 1, offer.resumeOffset);
            SendData(file, offer.resumeOffset);
        }
        SendFinal();
        Settle();
        Read();
        return offer;
    }

};

// ---- whole files ----------------------------------------------------------------------------

TEST_F(ReceiveSideTest, FilesArriveWholeInEveryFormAndAreAcknowledgedWithTheCrcOfTheirBytes)
{
    const std::vector<SentFile> allFiles = {
        {"empty", "", "", 1},
        {"one", "", "x", 2},
        {"unit-1", "", Noise(65535, 3), 3},
        {"unit", "", Noise(65536, 4), 4},
        {"unit+1", "", Noise(65537, 5), 5},
        {"several buffers", "", Noise(700'001, 6), 6},
        {"\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.txt", ":sub:deeper:", Noise(1000, 7), 7},
        {"with fork", "", "data part", 8, Noise(70'000, 9)},
    };
    // Version 56 with download names, 54 (no download names, second forms),
    // 52 (first NewBlock form, 16-bit lengths).
    for (const int16_t version : {56, 54, 52}) {
        SCOPED_TRACE(version);
        // Below version 53 names travel in Mac Roman: the Unicode name stays out.
        std::vector<SentFile> files = allFiles;
        if (version < 53) files.erase(files.begin() + 6);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start(version);
        SendList(files);
        Settle();
        Read();
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 1);
        EXPECT_EQ(mAnswers.decision.code, kDecisionAccepted);
        EXPECT_EQ(mAnswers.decision.compressors, std::vector<uint16_t>{kCompressorZlib});
        uint32_t number = 0;
        for (const SentFile& file : files) {
            EXPECT_EQ(mAnswers.verdicts[file.fileId].verdict, kVerdictAccepted) << file.name;
            SendNewFile(file, ++number);
            SendData(file, 0, 60'000);
        }
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_EQ(mAnswers.finalAcks, 1);
        ASSERT_EQ(mAnswers.acks.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            const SentFile& file = files[i];
            std::string folder = recv;
            if (!file.relPath.empty()) folder += "/sub/deeper";
            const std::string path = folder + "/" + file.name;
            EXPECT_TRUE(Holds(path, file.data)) << file.name << testing::PrintToString(Tree(recv));
            EXPECT_TRUE(ResourceOf(path) == file.rsrc) << file.name;
            EXPECT_EQ(mAnswers.acks[i].fileId, file.fileId);
            EXPECT_EQ(mAnswers.acks[i].crc, Crc(file.rsrc, Crc(file.data))) << file.name;
        }
        // Nothing but the files (and the store of their streams) is left.
        for (const std::string& entry : Tree(recv))
            EXPECT_EQ(entry.find(".download"), std::string::npos) << entry;
        EXPECT_EQ(Unit().mCurrentRecvDoc, nullptr);
    }
    EXPECT_EQ(Statuses(contact, U("several buffers")), (std::vector<uint16_t>{400, 400, 400}));
    EXPECT_EQ(Statuses(contact, U("\xc3\xbc-\xe6\x97\xa5\xe6\x9c\xac.txt")), (std::vector<uint16_t>{400, 400}));
    EXPECT_EQ(Statuses(contact, U("with fork")), (std::vector<uint16_t>{400, 400, 400}));
    EXPECT_TRUE(AnyContains(Logged(contact), "CRC=")) << "the receive log carries the CRC";
}

TEST_F(ReceiveSideTest, ACompressedUnitSplitOverSeveralBlocksIsDecompressedOnceWhole)
{
    Start();
    std::string text;
    for (int i = 0; text.size() < 250'000; ++i)
        text += "line " + std::to_string(i) + " of a text that compresses well\n";
    const SentFile file{"text.txt", "", text, 11};
    SendList({file});
    SendNewFile(file, 1);
    SendCompressed(text.substr(0, 100'000), Crc(text.substr(0, 100'000)), 3);
    SendBlock(std::string_view(text).substr(100'000, 50'000), kBlockPlain, Crc(text.substr(0, 150'000)));
    SendCompressed(text.substr(150'000), Crc(text), 1);
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(mAnswers.aborts.empty());
    EXPECT_TRUE(Holds(recv + "/text.txt", text));
    ASSERT_EQ(mAnswers.acks.size(), 1u);
    EXPECT_EQ(mAnswers.acks[0].crc, Crc(text));
}

// Compressed units of several files, sent in one burst: they are inflated
// several at a time, and each file must still get its units, the plain data
// and its close in the order they came, with the CRC of its bytes.
TEST_F(ReceiveSideTest, UnitsInflatedSeveralAtATimeReachTheirFilesInOrder)
{
    auto text = [](size_t size, int seed) {
        std::string out;
        for (int i = 0; out.size() < size; ++i)
            out += "file " + std::to_string(seed) + " line " + std::to_string(i * 7919 % 100003) + " compresses\n";
        out.resize(size);
        return out;
    };
    // A big unit before small ones (the small ones are done first), plain
    // data between compressed units, and files of a single unit.
    const SentFile first{"first.txt", "", text(600'000, 1), 1};
    const SentFile mixed{"mixed.bin", "", text(250'000, 2) + Noise(30'000, 3) + text(90'000, 4), 2};
    const SentFile small{"small.txt", "", text(5'000, 5), 3};
    Start();
    SendList({first, mixed, small});
    SendNewFile(first, 1);
    SendCompressed(first.data.substr(0, 250'000), Crc(first.data.substr(0, 250'000)));
    for (size_t at = 250'000; at < first.data.size(); at += 50'000)
        SendCompressed(first.data.substr(at, 50'000), Crc(first.data.substr(0, at + 50'000)), 2);
    SendNewFile(mixed, 2);
    SendCompressed(mixed.data.substr(0, 250'000), 0);
    SendBlock(std::string_view(mixed.data).substr(250'000, 30'000), kBlockPlain, 0);
    SendCompressed(mixed.data.substr(280'000), Crc(mixed.data));
    SendNewFile(small, 3);
    SendCompressed(small.data, Crc(small.data));
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(mAnswers.aborts.empty());
    ASSERT_EQ(mAnswers.acks.size(), 3u);
    for (const SentFile* file : {&first, &mixed, &small}) {
        SCOPED_TRACE(file->name);
        EXPECT_TRUE(Holds(recv + "/" + file->name, file->data));
    }
    EXPECT_EQ(mAnswers.acks[0].crc, Crc(first.data));
    EXPECT_EQ(mAnswers.acks[1].crc, Crc(mixed.data));
    EXPECT_EQ(mAnswers.acks[2].crc, Crc(small.data));
    EXPECT_EQ(Unit().GetTransferError(), 0u);
}

// A damaged unit behind good ones still in flight gives the receive up with
// zlib's code for damaged data, whichever unit a worker finishes first; the
// next receive works.
TEST_F(ReceiveSideTest, ADamagedUnitAmongUnitsInFlightGivesTheReceiveUpWithZlibsCode)
{
    std::string text;
    for (int i = 0; text.size() < 400'000; ++i) text += "line " + std::to_string(i) + " of a text that compresses\n";
    const SentFile file{"text.txt", "", text, 1};
    uLongf size = compressBound(100'000);
    std::string damaged(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(damaged.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                        100'000, 1),
              Z_OK);
    damaged.resize(size);
    damaged[size / 2] ^= 0x55;
    damaged[size / 3] ^= 0x55;
    // Room as a whole decompression buffer gives: damaged, not too long.
    uLongf room = 1 << 20;
    std::string back(room, '\0');
    const int expected = uncompress(reinterpret_cast<Bytef*>(back.data()), &room,
                                    reinterpret_cast<const Bytef*>(damaged.data()), damaged.size());
    ASSERT_EQ(expected, Z_DATA_ERROR);
    for (const size_t goodBefore : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(goodBefore);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start();
        SendList({file});
        SendNewFile(file, 1);
        // A big good unit first (still inflating when the damaged one is
        // done), then the damaged unit, then good ones behind it. The good
        // units before it are the file's own bytes in order: what of them
        // reached the disk may be kept as a partial file that the next
        // receive takes up.
        for (size_t i = 0; i < goodBefore; ++i)
            SendCompressed(text.substr(i * 200'000, 200'000), 0);
        SendBlock(damaged, kBlockCompressedLast, 0);
        SendCompressed(text.substr(0, 50'000), 0);
        SendFinal();
        Settle();
        Read();
        ASSERT_EQ(mAnswers.aborts.size(), 1u);
        EXPECT_EQ(mAnswers.aborts[0].error,
                  static_cast<uint16_t>(SET_MODULE_ERROR(kMODULE_FILESYS, expected - 10000) & 0xFFFF));
        EXPECT_EQ(mAnswers.aborts[0].fileId, file.fileId);
        EXPECT_TRUE(mAnswers.acks.empty());
        EXPECT_FALSE(Present(recv + "/text.txt"));
        Start();
        SendAll({file});
        EXPECT_TRUE(Holds(recv + "/text.txt", text));
    }
}

// ---- names and paths ---------------------------------------------------------------------

TEST_F(ReceiveSideTest, NamesAndPathsThatWouldLeaveTheReceiveFolderAreRefusedAsFiles)
{
    // Planted in the receive folder: links leading out of it.
    WriteFile(outside + "/target", "keep");
    ASSERT_EQ(::symlink((outside + "/target").c_str(), (recv + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (recv + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/missing").c_str(), (recv + "/nowhere").c_str()), 0);
    const std::string longPath = [] {
        std::string p;
        while (p.size() < 4096)
            p += "folder:";
        return p;
    }();
    struct Case {
        std::string name, relPath;
        uint32_t verdict;
    } cases[] = {
        {"..", "", kVerdictNameModified},
        {".", "", kVerdictNameModified},
        {"bell\x07", "", kVerdictNameModified},
        {"new\nline", "", kVerdictNameModified},
        {"link", "", kVerdictExists},                  // a link leading outside: its name is taken
        {"x1", "dirlink", kVerdictPathModified},       // through a linked folder
        {"x9", "nowhere:deeper", kVerdictPathModified},  // through a link to nothing
        {"x2", "..:outside", kVerdictPathModified},
        {"x3", "::outside", kVerdictAccepted},         // its path goes: in/x3
        {"x4", ":a:..:..:outside", kVerdictPathModified},
        {"x5", "a:\x01:b", kVerdictPathModified},
        {"x6", longPath, kVerdictPathTooLong},         // 4 KiB of folders
        {"x7", "a:" + std::string(300, 'f'), kVerdictFolderNameTooLong | kVerdictPathModified},
        {std::string(250, 'n'), "", kVerdictFileNameTooLong | kVerdictNameModified},  // too long to arrive
        // Hidden names and folders, which a receive never makes.
        {".bashrc", "", kVerdictNameModified},
        {"x.desktop", ".config:autostart", kVerdictPathModified},
        {"authorized_keys2", ":.ssh:", kVerdictPathModified},
        {"x8", "a:.git:hooks", kVerdictPathModified},
        {"fine.txt", "", kVerdictAccepted},
    };
    std::vector<SentFile> files;
    uint32_t id = 100;
    for (const Case& c : cases)
        files.push_back({c.name, c.relPath, "payload", ++id});
    Start();
    SendAll(files);
    ASSERT_TRUE(mAnswers.decided);
    EXPECT_EQ(mAnswers.decision.accept, 1) << "refusals are per file";
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(mAnswers.verdicts[files[i].fileId].verdict, cases[i].verdict) << testing::PrintToString(cases[i].name)
                                                                                 << " in " << cases[i].relPath;
    EXPECT_TRUE(Holds(recv + "/fine.txt", "payload"));
    EXPECT_TRUE(Holds(recv + "/x3", "payload"));
    EXPECT_TRUE(Holds(outside + "/target", "keep"));
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"target"});
    const auto logged = Logged(contact);
    EXPECT_TRUE(AnyContains(logged, "because the file name contains illegal characters"));
    EXPECT_TRUE(AnyContains(logged, "contains illegal characters"));
    EXPECT_TRUE(AnyContains(logged, "is too long"));
    EXPECT_TRUE(AnyContains(logged, "Not receiving file \".bashrc\" because its name begins with \".\""));
    EXPECT_TRUE(AnyContains(logged, "Not receiving file \"authorized_keys2\" because its folder hierarchy \".ssh:\" "
                                    "has a folder name that begins with \".\""))
        << testing::PrintToString(logged);
    // Folders whose names are fine but that lead out on disk say so; they
    // do not blame the names' characters.
    for (const char* refused : {"\"x1\" because its folder hierarchy \"dirlink:\"",
                                "\"x9\" because its folder hierarchy \"nowhere:deeper:\""}) {
        EXPECT_TRUE(AnyContains(logged, std::string("Not receiving file ") + refused +
                                            " goes through a link that leads out of the receive folder, or to nothing."))
            << refused << testing::PrintToString(logged);
    }
    EXPECT_FALSE(AnyContains(logged, "\"x1\" because its folder hierarchy \"dirlink:\" contains"));
    for (const char* hidden : {"/.bashrc", "/.config", "/.ssh", "/a/.git"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(recv + hidden))) << hidden;
}

// The browser side's file events of a receive.
struct FileEvent {
    std::string code, fullPath, relativePath;
    double size = 0;
};
std::vector<FileEvent> gFileEvents;

void NoteFileEvent(BrowserClient*, uint32_t, uint32_t, const char* code, const char* fullPath, const char* relativePath,
                   double size)
{
    gFileEvents.push_back({code, fullPath, relativePath, size});
}

// When gSwapFolder is set, a link to gSwapTarget takes its place (the folder
// itself moves aside, to its name + "-was") at the first open that creates a
// file whose name holds "authorized_keys": between the judgement of a
// received file's folder and the file's open.
std::string gSwapFolder, gSwapTarget;
int SwappingOpen(const char* path, int flags, mode_t mode)
{
    const std::string_view seen(path);
    if ((flags & O_CREAT) != 0 && !gSwapFolder.empty() && seen.find("authorized_keys") != std::string_view::npos &&
        seen.find(".vdstreams") == std::string_view::npos) {
        std::error_code ec;
        std::filesystem::rename(gSwapFolder, gSwapFolder + "-was", ec);
        std::filesystem::create_directory_symlink(gSwapTarget, gSwapFolder, ec);
        gSwapFolder.clear();
    }
    return ::open(path, flags, mode);
}

// The folders a file really lands in are judged, not only the names given:
// a folder of the receive folder that is a link into a hidden folder below
// it (as users have: "bin" -> ".config/autostart") refuses the files sent
// into it, with a text that says so, and a link into a plain folder is
// followed. A link put in a folder's place after the decision takes no byte
// either: the folder is judged again, held, as the file opens in it.
TEST_F(ReceiveSideTest, FoldersThatLeadIntoHiddenFoldersTakeNoFile)
{
    namespace fs = std::filesystem;
    fs_Init();  // the file layer's texts
    for (const char* folder : {"/.ssh", "/.config/autostart", "/a/.git/hooks", "/plain/sub"})
        fs::create_directories(recv + folder);
    fs::create_directory_symlink(".ssh", recv + "/docs");
    fs::create_directory_symlink(".config/autostart", recv + "/bin");
    fs::create_directory_symlink(recv + "/a/.git", recv + "/repo");  // absolute, below the folder
    fs::create_directory_symlink("plain", recv + "/shelf");
    const struct Case {
        std::string name, relPath;
        uint32_t verdict;
    } cases[] = {
        {"authorized_keys", "docs", kVerdictPathModified},
        {"x.desktop", "bin", kVerdictPathModified},
        {"new", "docs:new", kVerdictPathModified},  // a folder that would be made in one
        {"post-checkout", "repo:hooks", kVerdictPathModified},
        {"linked.txt", "shelf:sub", kVerdictPathModified},  // a link that stays below is not followed either
        {"kept.txt", "plain:sub", kVerdictAccepted},
    };
    std::vector<SentFile> files;
    uint32_t id = 200;
    for (const Case& c : cases)
        files.push_back({c.name, c.relPath, "payload", ++id});
    Start();
    SendAll(files);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(mAnswers.verdicts[files[i].fileId].verdict, cases[i].verdict) << cases[i].name;
    EXPECT_TRUE(Holds(recv + "/plain/sub/kept.txt", "payload"));
    const auto logged = Logged(contact);
    for (const char* refused :
         {"\"authorized_keys\" because its folder hierarchy \"docs:\"",
          "\"x.desktop\" because its folder hierarchy \"bin:\"", "\"new\" because its folder hierarchy \"docs:new:\"",
          "\"post-checkout\" because its folder hierarchy \"repo:hooks:\""}) {
        EXPECT_TRUE(AnyContains(logged, std::string("Not receiving file ") + refused +
                                            " goes through a link into a hidden folder (a name beginning with \".\")."))
            << refused << testing::PrintToString(logged);
    }
    EXPECT_TRUE(AnyContains(logged, "Not receiving file \"linked.txt\" because a link stands on the way to its "
                                    "folder \"shelf/sub\" below the receive folder"))
        << testing::PrintToString(logged);
    EXPECT_FALSE(AnyContains(logged, "characters")) << testing::PrintToString(logged);

    // A link takes the place of an accepted file's folder between the
    // decision and the file.
    fs::create_directories(recv + "/late");
    const SentFile late{"authorized_keys", "late", Noise(100'000, 5), ++id};
    Start();
    SendList({late});
    Settle();
    Read();
    ASSERT_EQ(mAnswers.verdicts[id].verdict, kVerdictAccepted);
    fs::rename(recv + "/late", recv + "/late-was");
    fs::create_directory_symlink(".ssh", recv + "/late");
    SendNewFile(late, 1);
    SendData(late);
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
    EXPECT_TRUE(mAnswers.acks.empty());
    EXPECT_TRUE(AnyContains(Logged(contact), "Not receiving file \"authorized_keys\" because a link stands on the way "
                                             "to its folder \"late\" below the receive folder"))
        << testing::PrintToString(Logged(contact));

    // And as the file opens, after its folder was judged: the folder held
    // takes it, never the hidden folder the link leads to.
    fs::create_directories(recv + "/racing");
    gSwapFolder = recv + "/racing";
    gSwapTarget = ".ssh";
    SessionEngineHooks hooks = GetSessionEngineHooks();
    hooks.RaiseFileEvent = &NoteFileEvent;
    const SessionEngineHooks before = RegisterSessionEngineHooks(hooks);
    gFileEvents.clear();
    {
        plat::ScopedSysCall swapping(plat::SysCalls().open, &SwappingOpen);
        Start();
        SendAll({{"authorized_keys", "racing", Noise(100'000, 6), ++id}});
    }
    (void)RegisterSessionEngineHooks(before);
    ASSERT_TRUE(gSwapFolder.empty()) << "the file was opened";
    EXPECT_TRUE(fs::is_symlink(recv + "/racing"));
    EXPECT_TRUE(Holds(recv + "/racing-was/authorized_keys", Noise(100'000, 6)));
    ASSERT_EQ(gFileEvents.size(), 1u);
    EXPECT_EQ(gFileEvents[0].fullPath, fs::canonical(recv).string() + "/racing-was/authorized_keys")
        << "the page hears where the file really is";

    for (const char* hidden : {"/.ssh", "/.config/autostart", "/a/.git/hooks"})
        EXPECT_EQ(Tree(recv + hidden), std::vector<std::string>{}) << hidden;
    EXPECT_EQ(Tree(recv + "/late-was"), std::vector<std::string>{});
}

// A file's folder that becomes a link after its list was judged, wherever
// it leads (out of the receive folder to a folder or a file of the user's,
// to nothing, or to another folder below the receive folder), takes
// nothing: the file is refused with a text that names its folder and says
// that a link stands on its way, and nothing is written where the link leads.
TEST_F(ReceiveSideTest, AFolderThatBecameALinkLeadingOutIsToldAsSuch)
{
    namespace fs = std::filesystem;
    fs_Init();  // the file layer's texts
    const std::string said =
        "Not receiving file \"f.bin\" because a link stands on the way to its folder \"sub\" below the "
        "receive folder: a receive follows no link there.";
    const struct Case {
        const char* what;
        std::string target;
    } cases[] = {
        {"a folder of the user's outside", outside},
        {"a file of the user's outside", outside + "/afile"},
        {"nothing", outside + "/none"},
        {"a folder below the receive folder", recv + "/other"},
    };
    uint32_t id = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(recv);
        fs::remove_all(outside);
        fs::create_directories(recv + "/sub");
        fs::create_directories(recv + "/other");
        fs::create_directories(outside);
        WriteFile(outside + "/afile", "THE USER'S");
        const SentFile file{"f.bin", "sub", Noise(100'000, 5), ++id};
        const size_t before = TimesLogged(contact, said);
        Start();
        SendList({file});
        Settle();
        Read();
        ASSERT_EQ(mAnswers.verdicts[id].verdict, kVerdictAccepted);
        fs::remove_all(recv + "/sub");
        ASSERT_EQ(::symlink(c.target.c_str(), (recv + "/sub").c_str()), 0);
        SendNewFile(file, 1);
        SendData(file);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
        EXPECT_TRUE(mAnswers.acks.empty());
        EXPECT_EQ(TimesLogged(contact, said), before + 1) << testing::PrintToString(Logged(contact));
        EXPECT_EQ(Tree(outside), std::vector<std::string>{"afile"});
        EXPECT_TRUE(Holds(outside + "/afile", "THE USER'S"));
        EXPECT_EQ(Tree(recv + "/other"), std::vector<std::string>{});
    }
}

// The decision judges a folder once for all the files of a list in it, and
// each file's open judges it again: a link into a hidden folder that takes
// the place of the files' folder while the list is judged (after its first
// file, and so the folder, was judged) takes none of them. The first file to
// open is refused for where its folder leads, and nothing lands there.
TEST_F(ReceiveSideTest, AFolderThatChangesWhileItsListIsJudgedTakesNoFileWhereItLeads)
{
    namespace fs = std::filesystem;
    fs_Init();  // the file layer's texts
    fs::create_directories(recv + "/.ssh");
    fs::create_directories(recv + "/docs");
    constexpr uint32_t kFiles = 400;  // several slices of the judging, the baton going round between them
    std::vector<SentFile> files;
    for (uint32_t i = 0; i < kFiles; ++i)
        files.push_back({"key" + std::to_string(i), "docs", "payload", 500 + i});
    Start();
    bool swapped = false;
    TurnCounter other([&] {
        const ReceiveList& list = Unit().mRecvList;
        if (swapped || list.size() != kFiles || list.At(0)->targetFolder.empty()) return;
        fs::rename(recv + "/docs", recv + "/docs-was");
        fs::create_directory_symlink(".ssh", recv + "/docs");
        swapped = true;
    });
    SendList(files);
    Settle();
    Read();
    ASSERT_TRUE(swapped) << "the other thread ran while the list was judged";
    ASSERT_TRUE(mAnswers.decided);
    uint32_t number = 0;
    std::vector<uint32_t> accepted;
    for (const SentFile& file : files) {
        ++number;
        const uint32_t verdict = mAnswers.verdicts[file.fileId].verdict;
        EXPECT_TRUE(verdict == kVerdictAccepted || verdict == kVerdictPathModified) << file.name << ": " << verdict;
        if (verdict == kVerdictAccepted) accepted.push_back(number);
    }
    ASSERT_FALSE(accepted.empty()) << "the first file was judged before the folder changed";
    for (const uint32_t n : accepted) {
        SendNewFile(files[n - 1], n);
        SendData(files[n - 1]);
    }
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(mAnswers.acks.empty());
    EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
    EXPECT_EQ(Tree(recv + "/.ssh"), std::vector<std::string>{});
    EXPECT_EQ(Tree(recv + "/docs-was"), std::vector<std::string>{});
}

// The folders a folder download makes are made beneath the receive folder
// held, each relative to the one before it, and opened without following a
// link: a folder flipped for a link while the files arrive (after the list
// was judged, between one file and the next) leads nowhere. The file meant
// for it is refused alone, and the call goes on; nothing is made, empty
// folders included, where the link leads.
TEST_F(ReceiveSideTest, AFolderFlippedForALinkWhileFilesArriveTakesNothingWhereItLeads)
{
    namespace fs = std::filesystem;
    fs_Init();  // the file layer's texts
    const SentFile first{"a.bin", "made:deeper:deepest", "first", 301};
    const SentFile second{"b.bin", "made:deeper:deepest", "second", 302};
    const SentFile third{"c.bin", "", "third", 303};
    Start();
    SendList({first, second, third});
    Settle();
    Read();
    ASSERT_EQ(mAnswers.verdicts[first.fileId].verdict, kVerdictAccepted);
    ASSERT_EQ(mAnswers.verdicts[second.fileId].verdict, kVerdictAccepted);
    SendNewFile(first, 1);
    SendData(first);
    Settle();
    Read();
    ASSERT_TRUE(fs::is_directory(recv + "/made/deeper/deepest")) << testing::PrintToString(Tree(recv));
    fs::rename(recv + "/made", recv + "/made-was");
    fs::create_directory_symlink(outside, recv + "/made");
    SendNewFile(second, 2);
    SendData(second);
    SendNewFile(third, 3);
    SendData(third);
    SendFinal();
    Settle();
    Read();
    EXPECT_EQ(Tree(outside), std::vector<std::string>{});
    std::vector<uint32_t> acknowledged;
    for (const auto& ack : mAnswers.acks)
        acknowledged.push_back(ack.fileId);
    EXPECT_EQ(acknowledged, (std::vector<uint32_t>{first.fileId, third.fileId}));
    EXPECT_TRUE(Holds(recv + "/c.bin", "third"));
    EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
    EXPECT_TRUE(AnyContains(Logged(contact), "Not receiving file \"b.bin\" because a link stands on the way to its "
                                             "folder \"made/deeper/deepest\" below the receive folder"))
        << testing::PrintToString(Logged(contact));
    EXPECT_TRUE(Holds(recv + "/made-was/deeper/deepest/a.bin", "first"));
}

// The file system counts the bytes of a name, and the data arrives under a
// longer one (the download name from version 56, a hidden one below): a name
// that would not fit so is refused alone, as too long, exactly past the
// limit, and the files around it arrive. A folder likewise.
TEST_F(ReceiveSideTest, ANameTooLongInBytesIsRefusedAloneAndTheFilesAroundItArrive)
{
    auto cjk = [](size_t characters, size_t ascii) {
        std::string name;
        for (size_t i = 0; i < characters; ++i)
            name += "\xE5\xAD\x97";  // U+5B57, three bytes
        return name + std::string(ascii, 'a');
    };
    for (const int16_t version : {56, 55}) {
        SCOPED_TRACE(version);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start(version);
        // The bytes the name may take beside ".download" (and the hidden name's ".").
        const size_t limit = 255 - 9 - (Unit().DownloadNamesApply() ? 0 : 1);
        const std::string fits = cjk(81, limit - 243), over = cjk(81, limit - 243 + 1);
        ASSERT_EQ(fits.size(), limit);
        const std::string folder = cjk(85, 1);  // 256 bytes in 86 characters
        const std::vector<SentFile> files = {
            {"before.txt", "", "one", 1},    {cjk(90, 0), "", "long", 2}, {fits, "", "fits", 3},
            {over, "", "over", 4},           {"in.txt", folder, "deep", 5}, {"after.txt", "", "two", 6},
        };
        SendAll(files);
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 1);
        const uint32_t nameTooLong = kVerdictFileNameTooLong | kVerdictNameModified;
        EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
        EXPECT_EQ(mAnswers.verdicts[2].verdict, nameTooLong) << "270 bytes";
        EXPECT_EQ(mAnswers.verdicts[3].verdict, kVerdictAccepted) << "at the limit";
        EXPECT_EQ(mAnswers.verdicts[4].verdict, nameTooLong) << "one byte past the limit";
        EXPECT_EQ(mAnswers.verdicts[5].verdict, kVerdictFolderNameTooLong | kVerdictPathModified);
        EXPECT_EQ(mAnswers.verdicts[6].verdict, kVerdictAccepted);
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_TRUE(Holds(recv + "/before.txt", "one"));
        EXPECT_TRUE(Holds(recv + "/" + fits, "fits"));
        EXPECT_TRUE(Holds(recv + "/after.txt", "two"));
        EXPECT_EQ(Tree(recv), (std::vector<std::string>{"after.txt", "before.txt", fits}));
        // A name too long in itself is told so; one too long only under
        // the name its data arrives under is told that (its own bytes fit).
        char tooLong[1024] = {};
        const std::string arrival = (Unit().DownloadNamesApply() ? "" : ".") + over + ".download";
        EXPECT_TRUE(AnyContains(Logged(contact), "Not receiving file \"" + over +
                                                     "\" because its name is too long to receive under its arrival "
                                                     "name \"" + arrival +
                                                     "\", which would be longer than the 255 bytes a file name may "
                                                     "take."))
            << testing::PrintToString(Logged(contact));
        ASSERT_GE(FormatModuleString(tooLong, kMODULE_PSD, 84, over.c_str()), 0);
        EXPECT_FALSE(AnyContains(Logged(contact), tooLong));
    }
}

// The receive folder's path and a name fit the path limit (247 characters)
// together, but not with ".download" added: the refusal names the name,
// too long under its arrival name, not the folder's path (a name too long
// with the folder in any case still names the path).
TEST_F(ReceiveSideTest, ANameTooLongOnlyUnderItsArrivalNameIsToldSoAndNotBlamedOnTheFolder)
{
    Start();
    ASSERT_TRUE(Unit().DownloadNamesApply());
    const size_t folder = recv.size() + 1;  // with its separator
    ASSERT_LT(folder, 200u);
    const std::string fits(247 - folder, 'f'), onlyArriving(247 - folder - 4, 'n'), alone(247 - folder + 1, 'p');
    SendAll({{fits.substr(0, fits.size() - 9), "", "fits", 1}, {onlyArriving, "", "only", 2}, {alone, "", "alone", 3}});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted) << "exactly at the limit with \".download\"";
    EXPECT_EQ(mAnswers.verdicts[2].verdict, kVerdictPathTooLong);
    EXPECT_EQ(mAnswers.verdicts[3].verdict, kVerdictPathTooLong);
    const auto logged = Logged(contact);
    EXPECT_TRUE(AnyContains(logged, "Not receiving file \"" + onlyArriving +
                                        "\" because its name is too long to receive under its arrival name \"" +
                                        onlyArriving +
                                        ".download\": with its folder, that path would be longer than 247 "
                                        "characters."))
        << testing::PrintToString(logged);
    EXPECT_FALSE(AnyContains(logged, "Not receiving file \"" + onlyArriving + "\" because the path"));
    EXPECT_TRUE(AnyContains(logged, "Not receiving file \"" + alone + "\" because the path \"" + recv + "/\" is too long."))
        << testing::PrintToString(logged);
    EXPECT_EQ(Tree(recv), std::vector<std::string>{fits.substr(0, fits.size() - 9)});
}

// Names with characters outside the BMP come in the peers' form (each UTF-16
// unit alone); the log names them in standard UTF-8, also where a refusal
// cuts a long folder to its first 256 bytes (which would split a character
// for three of the four lead-ins below).
TEST_F(ReceiveSideTest, LogLinesHoldStandardUtf8ForNamesOutsideTheBmp)
{
    const std::string smile = "\xF0\x9F\x98\x80", clef = "\xF0\x9D\x84\x9E";
    const auto wire = [](const std::string& utf8) {
        std::string out;
        (void)UTF16ToUTF8(U(utf8), out);
        return out;
    };
    const auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    struct Case {
        std::string name, relPath;  // standard UTF-8, ':' between folders
        bool accepted;
    };
    std::vector<Case> cases = {{smile + " smile " + clef + ".bin", ":" + clef + " music", true}};
    for (const std::string leadIn : {"", "a", "ab", "abc"}) {
        std::string deep;  // too long a path below the receive folder
        for (int i = 0; i < 7; ++i)
            deep += ":" + leadIn + repeat(smile, 20);
        cases.push_back({"deep" + std::to_string(leadIn.size()), deep, false});
        cases.push_back({"wide" + std::to_string(leadIn.size()), "in:" + leadIn + repeat(clef, 140), false});
    }
    std::vector<SentFile> files;
    uint32_t id = 0;
    for (const Case& c : cases)
        files.push_back({wire(c.name), wire(c.relPath), "payload", ++id});
    Start();
    SendAll(files);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ((mAnswers.verdicts[files[i].fileId].verdict & kVerdictAccepted) != 0, cases[i].accepted)
            << cases[i].name;
    EXPECT_TRUE(Holds(recv + "/" + clef + " music/" + cases[0].name, "payload"));

    const auto logged = Logged(contact);
    for (const std::string& line : logged) {
        size_t bad = 0;
        EXPECT_TRUE(plat::IsStandardUtf8(line, &bad)) << testing::PrintToString(line) << " at " << bad;
    }
    EXPECT_TRUE(AnyContains(logged, "Received \"" + clef + " music/" + cases[0].name + "\""))
        << testing::PrintToString(logged);
    for (const Case& c : cases) {
        if (!c.accepted) {
            EXPECT_TRUE(AnyContains(logged, "\"" + c.name + "\"")) << c.name;
        }
    }
}

// A contact with 'h' sends names that this side escapes: the Mac Roman form
// with '%' and two hexadecimal digits for what a file name may not hold.
TEST_F(ReceiveSideTest, NamesFromAContactWithEscapedNamesAreReceivedEscaped)
{
    const uint32_t escaping = AddContact("escaping", "CRh");
    struct Case {
        std::string name, relPath, received;
    } cases[] = {
        {"a b.txt", ":sub dir", "sub%20dir/a%20b%2Etxt"},
        {"100%", "", "100%%"},
        {"\xC3\xA9t\xC3\xA9", "", "%8Et%8E"},  // UTF-8 on the wire, Mac Roman escaped here
        {"plain", "", "plain"},
    };
    std::vector<SentFile> files;
    for (const Case& c : cases)
        files.push_back({c.name, c.relPath, "payload " + c.received, static_cast<uint32_t>(files.size() + 1)});
    Start(56, true, escaping);
    SendAll(files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].received);
        EXPECT_EQ(mAnswers.verdicts[files[i].fileId].verdict, kVerdictAccepted);
        EXPECT_TRUE(Holds(recv + "/" + cases[i].received, files[i].data));
    }
    EXPECT_EQ(Tree(recv).size(), files.size() + 1) << testing::PrintToString(Tree(recv));  // and "sub%20dir"
}

TEST_F(ReceiveSideTest, ANameHoldingTheSeparatorIsReceivedUnderASafeNameInsideTheFolder)
{
    Start();
    const SentFile file{"a/b", "", "slash", 1};
    SendAll({file});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
    ASSERT_EQ(mAnswers.acks.size(), 1u);
    const auto tree = Tree(recv);
    ASSERT_EQ(tree.size(), 1u) << testing::PrintToString(tree);
    EXPECT_TRUE(Holds(recv + "/" + tree[0], "slash"));
    EXPECT_EQ(tree[0].find('/'), std::string::npos);
}

// ---- replacing and duplicates ------------------------------------------------------------

TEST_F(ReceiveSideTest, AnExistingFileIsReplacedOnlyOnceTheNewOneIsComplete)
{
    WriteFile(recv + "/old.txt", "OLD CONTENT");
    const SentFile file{"old.txt", "", Noise(400'000, 2), 1};
    Start();
    SendList({file});
    Settle();
    Read();
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted | kVerdictExists);
    EXPECT_EQ(mAnswers.decision.willReplace, 1);
    SendNewFile(file, 1);
    SendBlock(std::string_view(file.data).substr(0, 100'000), kBlockPlain, 0);
    Settle();
    EXPECT_TRUE(Holds(recv + "/old.txt", "OLD CONTENT")) << "untouched while the new one arrives";
    SendBlock(std::string_view(file.data).substr(100'000), kBlockPlain, Crc(file.data));
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(Holds(recv + "/old.txt", file.data));
    EXPECT_EQ(Tree(recv), std::vector<std::string>{"old.txt"});
    EXPECT_TRUE(AnyContains(Logged(contact), "Replacing an existing file")) << testing::PrintToString(Logged(contact));
}

TEST_F(ReceiveSideTest, AnAbortedReplaceLeavesTheOldFileIntact)
{
    for (const int16_t version : {56, 54}) {
        SCOPED_TRACE(version);
        WriteFile(recv + "/keep.txt", "OLD CONTENT");
        const SentFile file{"keep.txt", "", Noise(900'000, 3), 1};
        Start(version);
        SendPartThenAbort(file);
        EXPECT_TRUE(Holds(recv + "/keep.txt", "OLD CONTENT"));
        // Version 56 keeps what arrived for a resume; below, it is deleted.
        EXPECT_EQ(Present(recv + "/keep.txt.download"), version >= 56);
        EXPECT_FALSE(Present(recv + "/.keep.txt.download"));
        std::filesystem::remove(recv + "/keep.txt.download");
    }
}

// What stands at a file's own path decides: a folder there is never
// replaced by a file, in any receive, and is refused as a duplicate before
// a byte comes; a download never replaces a file there, also one that came
// after the decision (the receive ends with the duplicate's text), where
// another receive replaces it.
TEST_F(ReceiveSideTest, AFolderAtTheNameIsADuplicateAndADownloadReplacesNothingThatCameSince)
{
    std::filesystem::create_directories(recv + "/taken.txt/inside");
    Start();
    SendAll({{"taken.txt", "", "data", 1}, {"free.txt", "", "free", 2}});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictExists);
    EXPECT_EQ(mAnswers.verdicts[2].verdict, kVerdictAccepted);
    EXPECT_TRUE(std::filesystem::is_directory(recv + "/taken.txt/inside"));
    EXPECT_TRUE(Holds(recv + "/free.txt", "free"));
    EXPECT_TRUE(AnyContains(Logged(contact), "Not receiving file \"taken.txt\" because duplicate exists."))
        << testing::PrintToString(Logged(contact));

    struct Late {
        const char* what;
        bool download;
        bool folder;
        bool replaced;
    } cases[] = {
        {"a file, in a download", true, false, false},
        {"a folder, in a download", true, true, false},
        {"a folder, in another receive", false, true, false},
        {"a file, in another receive", false, false, true},
    };
    const std::string duplicate = "Not receiving file \"late.txt\" because duplicate exists.";
    auto duplicates = [&] {
        const auto logged = Logged(contact);
        return std::count(logged.begin(), logged.end(), duplicate);
    };
    uint32_t id = 10;
    for (const Late& c : cases) {
        SCOPED_TRACE(c.what);
        const SentFile file{"late.txt", "", Noise(300'000, 4), ++id};
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start();
        if (c.download) Connection().comm.mRequestList = {{static_cast<int32_t>(id), u""}};
        SendList({file});
        Settle();
        Read();
        ASSERT_EQ(mAnswers.verdicts[id].verdict, kVerdictAccepted);
        // Something takes the name between the decision and the file.
        if (c.folder)
            std::filesystem::create_directories(recv + "/late.txt");
        else
            WriteFile(recv + "/late.txt", "SOMEONE ELSE'S");
        const auto before = duplicates();
        SendNewFile(file, 1);
        SendData(file);
        SendFinal();
        Settle();
        Read();
        if (c.replaced) {
            EXPECT_TRUE(Holds(recv + "/late.txt", file.data));
            EXPECT_TRUE(mAnswers.aborts.empty());
            continue;
        }
        EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
        EXPECT_TRUE(mAnswers.acks.empty());
        EXPECT_EQ(duplicates(), before + 1) << testing::PrintToString(Logged(contact));
        if (c.folder)
            EXPECT_TRUE(std::filesystem::is_directory(recv + "/late.txt"));
        else
            EXPECT_TRUE(Holds(recv + "/late.txt", "SOMEONE ELSE'S"));
        EXPECT_EQ(Tree(recv), std::vector<std::string>{"late.txt"});
    }
}

TEST_F(ReceiveSideTest, TheSecondFileOfOneNameIsRefusedAndNamesDifferingInCaseAreNot)
{
    Start();
    SendAll({{"same.txt", "", "first", 1},
             {"same.txt", "", "second", 2},
             {"A.txt", "", "upper", 3},
             {"a.txt", "", "lower", 4},
             {"same.txt", ":sub", "elsewhere", 5}});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[2].verdict, kVerdictSameNameInTransfer);
    EXPECT_EQ(mAnswers.verdicts[3].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[4].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[5].verdict, kVerdictAccepted);
    EXPECT_TRUE(Holds(recv + "/same.txt", "first"));
    EXPECT_TRUE(Holds(recv + "/A.txt", "upper"));
    EXPECT_TRUE(Holds(recv + "/a.txt", "lower"));
    EXPECT_TRUE(Holds(recv + "/sub/same.txt", "elsewhere"));
    EXPECT_TRUE(AnyContains(Logged(contact), "with the same name will be received during this transfer"));

    // Names the sender keeps apart that come to one name here: a download
    // takes the folder the call asked for, a name with the separator is made
    // safe. The later file is refused; the earlier one stays whole.
    std::filesystem::remove_all(recv);
    std::filesystem::create_directories(recv);
    Start();
    Connection().comm.mRequestList = {{1, u""}, {2, u""}, {3, u""}, {4, u""}};
    SendAll({{"one.txt", ":a", "first", 1}, {"one.txt", ":b", "second", 2}, {"x/y", "", "slash", 3},
             {"x/y", ":c", "again", 4}});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[2].verdict, kVerdictSameNameInTransfer);
    EXPECT_EQ(mAnswers.verdicts[3].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[4].verdict, kVerdictSameNameInTransfer);
    EXPECT_TRUE(Holds(recv + "/one.txt", "first"));
    EXPECT_EQ(Tree(recv).size(), 2u) << testing::PrintToString(Tree(recv));
}

// A file's data arrives under another name (its name + ".download", or a
// hidden one below version 56). What stands there is taken up, or deleted,
// only when it is a partial file of the engine's own (its mark). Anything
// else is left alone and refuses the file as a duplicate, with a text that
// says what stands there (a file without a mark of a transfer, a link or a
// folder, which no transfer wrote), at the decision or, when it came since,
// once the file comes; the list's other file arrives.
TEST_F(ReceiveSideTest, OnlyAPartialFileOfTheEnginesOwnIsTakenUpOrDeletedAtAnArrivalName)
{
    enum class Plant { File, Link, Folder, OwnPartial };
    const struct Case {
        const char* what;
        int16_t version;
        Plant plant;
        bool late;  // planted after the decision
    } cases[] = {
        {"a file of the user's at the download name", 56, Plant::File, false},
        {"a link there", 56, Plant::Link, false},
        {"a folder there", 56, Plant::Folder, false},
        {"a file of the user's at the hidden arrival name", 54, Plant::File, false},
        {"a file of the user's that came after the decision", 56, Plant::File, true},
        {"a link at the hidden arrival name that came after the decision", 54, Plant::Link, true},
        {"a partial file of the engine's own, of another version of the file", 56, Plant::OwnPartial, false},
        {"a partial file of the engine's own at the hidden arrival name", 54, Plant::OwnPartial, false},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const std::string arrivalName = std::string(c.version >= 56 ? "" : ".") + "x.bin.download";
        const std::string arrival = recv + "/" + arrivalName;
        // The refusal names the file in the way.
        const std::string duplicate =
            c.plant == Plant::File
                ? "Not receiving file \"x.bin\" because \"" + arrivalName +
                      "\" stands where its data would arrive, and no transfer can take it up because it carries no "
                      "mark of a transfer; it is left alone. Move or rename it to receive the file."
                : "Not receiving file \"x.bin\" because \"" + arrivalName +
                      "\" stands where its data would arrive; no transfer wrote it, so it is left alone.";
        WriteFile(outside + "/target", "keep");
        auto plant = [&] {
            switch (c.plant) {
                case Plant::File:
                    WriteFile(arrival, "MINE");
                    ASSERT_EQ(::chmod(arrival.c_str(), 0644), 0);  // the user's own, whatever the umask
                    break;
                case Plant::Link: ASSERT_EQ(::symlink((outside + "/target").c_str(), arrival.c_str()), 0); break;
                case Plant::Folder: std::filesystem::create_directories(arrival + "/inside"); break;
                case Plant::OwnPartial:
                    WriteFile(arrival, Noise(5000, 9));
                    ASSERT_TRUE(transfertest::MarkAsOwnPartial(arrival, PartialSource{"contact sender", 0, 5000, 0, 12345}));
                    break;
            }
        };
        const SentFile file{"x.bin", "", Noise(100'000, 7), ++id}, other{"y.bin", "", Noise(90'000, 8), ++id};
        const auto earlier = Logged(contact);
        const auto before = std::count(earlier.begin(), earlier.end(), duplicate);
        if (!c.late) plant();
        Start(c.version);
        SendList({file, other});
        Settle();
        Read();
        const bool refusedAtOnce = c.plant != Plant::OwnPartial && !c.late;
        EXPECT_EQ(mAnswers.verdicts[file.fileId].verdict, refusedAtOnce ? kVerdictExists : kVerdictAccepted);
        EXPECT_EQ(mAnswers.verdicts[file.fileId].resumeOffset, 0u);
        EXPECT_EQ(mAnswers.verdicts[other.fileId].verdict, kVerdictAccepted);
        if (c.late) plant();
        if (!refusedAtOnce) {
            SendNewFile(file, 1);
            SendData(file);
        }
        SendNewFile(other, 2);
        SendData(other);
        SendFinal();
        Settle();
        Read();
        const auto logged = Logged(contact);
        if (c.plant == Plant::OwnPartial) {
            EXPECT_TRUE(mAnswers.aborts.empty());
            EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
            EXPECT_TRUE(Holds(recv + "/y.bin", other.data));
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(arrival)));
            continue;
        }
        EXPECT_EQ(std::count(logged.begin(), logged.end(), duplicate), before + 1) << testing::PrintToString(logged);
        EXPECT_FALSE(Present(recv + "/x.bin"));
        // Refused at the list or at its open, the file alone is not
        // received: the call goes on, and the next file arrives.
        EXPECT_TRUE(mAnswers.aborts.empty());
        ASSERT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_EQ(mAnswers.acks[0].fileId, other.fileId);
        EXPECT_TRUE(Holds(recv + "/y.bin", other.data));
        switch (c.plant) {
            case Plant::File: EXPECT_TRUE(Holds(arrival, "MINE")); break;
            case Plant::Link:
                EXPECT_TRUE(std::filesystem::is_symlink(arrival));
                EXPECT_TRUE(Holds(outside + "/target", "keep"));
                break;
            case Plant::Folder: EXPECT_TRUE(std::filesystem::is_directory(arrival + "/inside")); break;
            case Plant::OwnPartial: break;
        }
    }
}

// Two files of one list whose final and download names meet: the later one
// is refused as a second file of one name, and the earlier one stays whole,
// whichever came first. Where the data arrives under hidden names, the
// names do not meet and both arrive.
TEST_F(ReceiveSideTest, AFileWhoseNameMeetsAnotherFilesDownloadNameIsRefusedAndTheOtherStaysWhole)
{
    const SentFile plain{"pair.txt", "", Noise(80'000, 1), 1}, download{"pair.txt.download", "", Noise(90'000, 2), 2};
    const struct {
        const char* what;
        int16_t version;
        std::vector<SentFile> files;
        bool meet;
    } cases[] = {
        {"the download name first", 56, {download, plain}, true},
        {"the plain name first", 56, {plain, download}, true},
        {"under hidden arrival names", 54, {download, plain}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start(c.version);
        SendList(c.files);
        Settle();
        Read();
        const SentFile& first = c.files[0];
        const SentFile& second = c.files[1];
        EXPECT_EQ(mAnswers.verdicts[first.fileId].verdict, kVerdictAccepted);
        EXPECT_EQ(mAnswers.verdicts[second.fileId].verdict, c.meet ? kVerdictSameNameInTransfer : kVerdictAccepted);
        SendNewFile(first, 1);
        SendData(first);
        if (!c.meet) {
            SendNewFile(second, 2);
            SendData(second);
        }
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_TRUE(Holds(recv + "/" + first.name, first.data));
        if (c.meet) {
            EXPECT_EQ(Tree(recv), std::vector<std::string>{first.name});
            EXPECT_TRUE(AnyContains(Logged(contact), "with the same name will be received during this transfer"));
        } else {
            EXPECT_TRUE(Holds(recv + "/" + second.name, second.data));
        }
    }
}

// ---- two receives of one name, and names taken while a file arrives -----------------------

// Two receives of one process bring one name into one folder at once (two
// pages downloading one file, two callers of a server sending files of one
// name): the second is refused, whether it was judged while the first file
// arrived or before it opened, and never deletes, takes up or renames the
// first one's file. The file heard received holds its own bytes; cut off,
// the first leaves its own partial file.
TEST_F(ReceiveSideTest, OfTwoReceivesBringingOneNameTheSecondIsRefusedAndTheFirstKeepsItsFile)
{
    const struct {
        const char* what;
        bool download;
        bool judgedBeforeTheOpen;  // the second list is judged before the first file opens
        bool firstCut;             // the first call is then cut off
    } cases[] = {
        {"downloads, the second judged while the first arrives", true, false, false},
        {"downloads, the second judged before the first opened", true, true, false},
        {"a server's receives, the second judged while the first arrives", false, false, false},
        {"a server's receives, the second judged before the first opened", false, true, false},
        {"downloads, the first cut off once the second was refused", true, false, true},
        {"a server's receives, the first cut off once the second was refused", false, true, true},
    };
    const std::string live =
        "Not receiving file \"same.bin\" because another transfer is receiving a file of that name into the same "
        "folder.";
    auto lives = [&] { return TimesLogged(contact, live); };
    constexpr size_t kFirstPart = 700'000;
    uint32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const SentFile first{"same.bin", "", Noise(1'200'000, 11), ++id}, second{"same.bin", "", Noise(500'000, 12), ++id};
        const auto before = lives();
        std::unique_ptr<transfertest::TransferPair> other =
            SecondRefusedWhileFirstArrives(first, second, c.download, c.judgedBeforeTheOpen, kFirstPart);
        EXPECT_EQ(lives(), before + 1) << testing::PrintToString(Logged(contact));

        SwapPair(other);  // the first call goes on
        if (c.firstCut) {
            Deliver(BuildAbortSend(1, Options()));
            Settle();
            // Exactly what was written of it (what was still on its way goes).
            EXPECT_TRUE(HoldsTheStartOf(recv + "/same.bin.download", first.data));
            EXPECT_EQ(LookAtArrival(U(recv + "/same.bin.download")), ArrivalPlace::OwnPartial);
            EXPECT_EQ(Tree(recv), std::vector<std::string>{"same.bin.download"});
        } else {
            FirstArrivesWhole(first, kFirstPart);
            EXPECT_TRUE(Holds(recv + "/same.bin", first.data));
            EXPECT_EQ(Tree(recv), std::vector<std::string>{"same.bin"});
        }
        EndBothCalls(other);
    }
}

// A folder may take two names for one file (one that ignores case takes
// "A.bin" and "a.bin" as one; a hard link, made here, gives any folder two).
// Two receives whose files so meet never do: the second is refused, at its
// decision or as its file opens, when the name its data would arrive under,
// or its own name, leads to the file the first one writes (made new, or a
// partial file it took up); it neither takes that file up, deletes it nor
// renames over it, and the first file arrives whole. (The link and a copy of
// the first file's mark stand for what such a folder shows under the second
// name: the first one's live partial file, of the same version of the file.)
TEST_F(ReceiveSideTest, ReceivesWhoseNamesLeadToOneFileNeverMeet)
{
    enum class Meets { ArrivalName, OwnName };
    const struct {
        const char* what;
        Meets where;
        bool judgedBeforeTheLink;  // the second list is judged before the second name appears
        bool firstResumes;         // the first call takes up a partial file of an earlier one
    } cases[] = {
        {"the second download's arrival name, judged while the first arrives", Meets::ArrivalName, false, false},
        {"the second download's arrival name, appearing once it was judged", Meets::ArrivalName, true, false},
        {"the second download's arrival name, the first resuming", Meets::ArrivalName, false, true},
        {"a server's file's own name, judged while the first arrives", Meets::OwnName, false, false},
        {"a server's file's own name, appearing once it was judged", Meets::OwnName, true, false},
    };
    constexpr size_t kPart = 300'000;  // the first call's bytes before the second one comes
    uint32_t id = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const SentFile first{"a.bin", "", Noise(1'200'000, 21), ++id};
        // The same file under another name (a resume of the first one's
        // partial would be taken), or a server's file.
        const bool download = c.where == Meets::ArrivalName;
        const SentFile second{download ? "b.bin" : "c.bin", "", download ? first.data : Noise(300'000, 22), ++id};
        const std::string firstArrival = recv + "/a.bin.download";
        const std::string met = download ? "b.bin.download" : "c.bin";
        const std::string text =
            download ? MetRefusal("b.bin", "b.bin.download")
            : c.judgedBeforeTheLink
                ? "Received \"c.bin\", but its name leads to a file another transfer is receiving into the same "
                  "folder now, which it would replace: the file was not kept and not acknowledged, so the sender "
                  "keeps it."
                : MetRefusal("c.bin", "c.bin");
        const size_t before = TimesLogged(contact, text);
        auto plant = [&] {
            ASSERT_EQ(::link(firstArrival.c_str(), (recv + "/" + met).c_str()), 0);
            if (download)
                std::filesystem::copy_file(recv + "/.vdstreams/VD_PartialSource/a.bin.download",
                                           recv + "/.vdstreams/VD_PartialSource/" + met);
        };
        uint64_t from = 0;  // where the first call's data goes on
        auto sendFirst = [&](uint64_t end) {
            for (; from < end; from += 100'000)
                SendBlock(std::string_view(first.data).substr(from, std::min<uint64_t>(100'000, end - from)),
                          kBlockPlain, 0);
        };
        if (c.firstResumes) {
            Start();
            Connection().comm.mRequestList = {{static_cast<int32_t>(first.fileId), u""}};
            SendPartThenAbort(first);
            from = StartWithList(first, true).resumeOffset;
            ASSERT_GT(from, 0u);
        } else {
            ASSERT_EQ(StartWithList(first, true).verdict, kVerdictAccepted);
        }
        SendNewFile(first, 1, from);
        sendFirst(from + kPart);
        Settle();
        ASSERT_EQ(LookAtArrival(U(firstArrival)), ArrivalPlace::OwnPartial);
        std::unique_ptr<transfertest::TransferPair> other = TakePair();  // the first call's
        if (!c.judgedBeforeTheLink) plant();
        const AckSendEntry verdict = StartWithList(second, download);
        if (c.judgedBeforeTheLink) {
            ASSERT_EQ(verdict.verdict, kVerdictAccepted);
            plant();
            SendNewFile(second, 1);
            SendData(second);
            SendFinal();
            Settle();
            Read();
            if (download) {
                EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
            }
        } else {
            EXPECT_EQ(verdict.verdict, kVerdictExists);
            EXPECT_EQ(verdict.resumeOffset, 0u);
        }
        EXPECT_TRUE(mAnswers.acks.empty());
        EXPECT_EQ(TimesLogged(contact, text), before + 1) << testing::PrintToString(Logged(contact));
        // The first file is still the first one's, under both names.
        struct stat one {}, two {};
        ASSERT_EQ(::stat(firstArrival.c_str(), &one), 0);
        ASSERT_EQ(::stat((recv + "/" + met).c_str(), &two), 0);
        EXPECT_EQ(one.st_ino, two.st_ino);

        SwapPair(other);  // the first call goes on
        FirstArrivesWhole(first, from);
        EXPECT_TRUE(Holds(recv + "/a.bin", first.data));
        EXPECT_TRUE(Holds(recv + "/" + met, first.data));
        EXPECT_EQ(Tree(recv), (std::vector<std::string>{"a.bin", met}));
        EndBothCalls(other);
    }
}

// The same in a real folder that ignores case (an exFAT file system; as
// root through a loop device, as CI runs): a download of "a.bin" while one
// of "A.bin" arrives is refused, judged while the first file arrives or as
// its file opens, and leaves the first one's partial file and its mark
// alone; so are names that differ only in the case of letters outside
// ASCII ("\u00C4.bin" and "\u00E4.bin", Greek, Cyrillic), which such a folder
// takes as one name too. Cut off, the first call keeps exactly what it
// wrote; going on, it arrives whole under its own name. (Each round has
// names of its own: the system keeps what it found under each spelling of
// a name for a while, also after the file is gone.)
TEST_F(ReceiveSideTest, DownloadsOfNamesAFolderTakesAsOneNeverMeetInAFolderThatIgnoresCase)
{
    CaseFoldingFolder stick(mDir);
    if (!stick.Ready()) {
        if (::geteuid() == 0) FAIL() << "no folder that ignores case could be made: " << stick.Why();
        GTEST_SKIP() << "no folder that ignores case could be made for this user: " << stick.Why();
    }
    recv = stick.Path();
    constexpr size_t kFirstPart = 700'000;
    const struct {
        const char* what;
        const char* upper;
        const char* lower;
        bool judgedBeforeTheOpen;  // the second list is judged before the first file opens
        bool cutOff;               // the first call is cut off, else it goes on
    } cases[] = {
        {"the second judged while the first arrives", "A.bin", "a.bin", false, true},
        {"the second judged before the first opened", "B.bin", "b.bin", true, true},
        {"Latin-1, the second judged while the first arrives", "\xC3\x84.bin", "\xC3\xA4.bin", false, false},
        {"Latin-1, the second judged before the first opened", "\xC3\x96.bin", "\xC3\xB6.bin", true, false},
        {"Greek", "\xCE\xA3.bin", "\xCF\x83.bin", false, false},
        {"Cyrillic", "\xD0\x96.bin", "\xD0\xB6.bin", true, true},
    };
    uint32_t id = 300;
    std::vector<std::string> left;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string upper = c.upper, lower = c.lower;
        const SentFile first{upper, "", Noise(1'200'000, 31), ++id}, second{lower, "", Noise(500'000, 32), ++id};
        const std::string mark = recv + "/.vdstreams/VD_PartialSource/" + upper + ".download";
        const std::string text = MetRefusal(lower, lower + ".download");
        const size_t before = TimesLogged(contact, text);
        std::unique_ptr<transfertest::TransferPair> other =
            SecondRefusedWhileFirstArrives(first, second, true, c.judgedBeforeTheOpen, kFirstPart);
        EXPECT_EQ(TimesLogged(contact, text), before + 1) << testing::PrintToString(Logged(contact));
        EXPECT_TRUE(Present(mark)) << "the first file's mark is left alone";
        EXPECT_TRUE(HoldsTheStartOf(recv + "/" + upper + ".download", first.data));

        SwapPair(other);
        if (c.cutOff) {
            Deliver(BuildAbortSend(1, Options()));
            Settle();
            // Exactly what was written of it (what was still on its way goes).
            EXPECT_TRUE(HoldsTheStartOf(recv + "/" + upper + ".download", first.data));
            EXPECT_TRUE(Present(mark));
            left.push_back(upper + ".download");
        } else {
            FirstArrivesWhole(first, kFirstPart);
            EXPECT_TRUE(Holds(recv + "/" + upper, first.data));
            left.push_back(upper);
        }
        EndBothCalls(other);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Tree(recv), left);
}

// A partial file's mark names the file it was written for. A file put at
// the arrival name since (the partial deleted and a file of the user's made
// in its place, perhaps under the inode number the partial had) is neither
// taken up nor deleted: it is moved aside unchanged, the page hears where
// to and why, the mark of the file gone is dropped, and the whole file
// comes. With nothing in its place, the file simply comes whole.
TEST_F(ReceiveSideTest, AFileAtAPartialFilesNameSinceIsNotTheOneItsMarkNamesAndIsSetAsideUnchanged)
{
    const SentFile file{"x.bin", "", Noise(1'000'000, 5), 1};
    const std::string partial = recv + "/x.bin.download";
    const std::string mark = recv + "/.vdstreams/VD_PartialSource/x.bin.download";
    const std::string aside = recv + "/x.bin.download (1)";
    const std::string mine = "THE USER'S OWN BYTES";
    const std::string movedAside = "\"x.bin.download\" stood where the data of \"x.bin\" arrives, and no transfer can "
                                   "take it up because its mark was written for a file that is no longer there: it was "
                                   "moved, unchanged, to \"x.bin.download (1)\", and the whole file is received.";
    const struct {
        const char* what;
        bool download;
        bool userFile;  // a file of the user's takes the partial's place
    } cases[] = {
        {"a download, a file of the user's in the partial's place", true, true},
        {"a server's receive, a file of the user's in the partial's place", false, true},
        {"a download, the partial deleted", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        auto start = [&] {
            Start();
            if (c.download) Connection().comm.mRequestList = {{static_cast<int32_t>(file.fileId), u""}};
        };
        start();
        SendPartThenAbort(file);
        ASSERT_EQ(LookAtArrival(U(partial)), ArrivalPlace::OwnPartial);
        ASSERT_TRUE(Present(mark));
        std::filesystem::remove(partial);
        if (c.userFile) {
            WriteFile(partial, mine);
            ASSERT_EQ(::chmod(partial.c_str(), 0600), 0);
        }
        const auto earlier = Logged(contact);
        const auto before = std::count(earlier.begin(), earlier.end(), movedAside);

        start();
        const AckSendEntry offer = SendOffered(file);
        EXPECT_EQ(offer.verdict, kVerdictAccepted);
        EXPECT_EQ(offer.resumeOffset, 0u);
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
        EXPECT_FALSE(Present(mark));
        if (!c.userFile) {
            EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
            continue;
        }
        const auto logged = Logged(contact);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), movedAside), before + 1) << testing::PrintToString(logged);
        EXPECT_TRUE(Holds(aside, mine)) << "the user's file is kept, byte for byte";
        EXPECT_EQ(Tree(recv), (std::vector<std::string>{"x.bin", "x.bin.download (1)"}));
    }
}

// A file takes its name only while its arrival name still leads to the file
// the receive wrote: a file whose arrival file was removed or replaced
// meanwhile is neither kept, recorded nor acknowledged, the page hears why,
// whatever stands at the name is left alone, and the list's other files
// arrive.
TEST_F(ReceiveSideTest, AFileWhoseArrivalFileWasReplacedMeanwhileIsNotKeptAndWhatIsThereStays)
{
    const struct {
        const char* what;
        bool download;
        bool replaced;  // else removed
    } cases[] = {
        {"a download, replaced", true, true},
        {"a download, removed", true, false},
        {"a server's receive, replaced", false, true},
        {"a server's receive, removed", false, false},
    };
    uint32_t id = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const SentFile a{"a.bin", "", Noise(300'000, 21), ++id}, b{"b.bin", "", Noise(50'000, 22), ++id};
        Start();
        if (c.download)
            Connection().comm.mRequestList = {{static_cast<int32_t>(a.fileId), u""},
                                              {static_cast<int32_t>(b.fileId), u""}};
        SendList({a, b});
        Settle();
        Read();
        ASSERT_EQ(mAnswers.verdicts[a.fileId].verdict, kVerdictAccepted);
        SendNewFile(a, 1);
        SendBlock(std::string_view(a.data).substr(0, 100'000), kBlockPlain, 0);
        Settle();
        const std::string arrival = recv + "/a.bin.download";
        ASSERT_TRUE(Present(arrival));
        if (c.replaced) {
            WriteFile(outside + "/swapped", "SWAPPED IN");
            std::filesystem::rename(outside + "/swapped", arrival);
        } else {
            std::filesystem::remove(arrival);
        }
        for (size_t at = 100'000; at < a.data.size(); at += 100'000)
            SendBlock(std::string_view(a.data).substr(at, 100'000), kBlockPlain, 0);
        SendNewFile(b, 2);
        SendData(b);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        ASSERT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_EQ(mAnswers.acks[0].fileId, b.fileId);
        EXPECT_TRUE(Holds(recv + "/b.bin", b.data));
        EXPECT_FALSE(Present(recv + "/a.bin"));
        if (c.replaced)
            EXPECT_TRUE(Holds(arrival, "SWAPPED IN"));
        else
            EXPECT_FALSE(Present(arrival));
        EXPECT_TRUE(Statuses(contact, U("a.bin")).empty());
        EXPECT_TRUE(AnyContains(Logged(contact), "Received \"a.bin\", but \"a.bin.download\", where its data arrived, "
                                                 "was removed or replaced meanwhile: the file was not kept and not "
                                                 "acknowledged, so the sender keeps it."))
            << testing::PrintToString(Logged(contact));
    }
}

// A download never replaces a file: a file of the user's that appears at
// the file's name while its data arrives keeps the name, and the file stays
// under its arrival name as a partial file of the engine's own,
// unacknowledged, with a text that says so and where it is. A server's receive,
// which may replace, replaces it.
TEST_F(ReceiveSideTest, ADownloadDoesNotReplaceAFileThatAppearedAtItsNameWhileItArrived)
{
    const std::string duplicate = KeptNameTaken("late.bin");
    uint32_t id = 300;
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "a download" : "a server's receive");
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const SentFile file{"late.bin", "", Noise(300'000, 31), ++id};
        Start();
        if (download) Connection().comm.mRequestList = {{static_cast<int32_t>(file.fileId), u""}};
        SendList({file});
        Settle();
        Read();
        ASSERT_EQ(mAnswers.verdicts[file.fileId].verdict, kVerdictAccepted);
        SendNewFile(file, 1);
        SendBlock(std::string_view(file.data).substr(0, 100'000), kBlockPlain, 0);
        Settle();
        WriteFile(recv + "/late.bin", "THE USER'S");
        const auto earlier = Logged(contact);
        const auto before = std::count(earlier.begin(), earlier.end(), duplicate);
        for (size_t at = 100'000; at < file.data.size(); at += 100'000)
            SendBlock(std::string_view(file.data).substr(at, 100'000), kBlockPlain, 0);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        if (!download) {
            ASSERT_EQ(mAnswers.acks.size(), 1u);
            EXPECT_TRUE(Holds(recv + "/late.bin", file.data));
            EXPECT_EQ(Tree(recv), std::vector<std::string>{"late.bin"});
            continue;
        }
        EXPECT_TRUE(mAnswers.acks.empty());
        EXPECT_TRUE(Holds(recv + "/late.bin", "THE USER'S"));
        EXPECT_TRUE(Holds(recv + "/late.bin.download", file.data));
        EXPECT_EQ(LookAtArrival(U(recv + "/late.bin.download")), ArrivalPlace::OwnPartial);
        const auto logged = Logged(contact);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), duplicate), before + 1) << testing::PrintToString(logged);
        EXPECT_TRUE(Statuses(contact, U("late.bin")).empty());
    }
}

// ---- what a received file leaves behind ------------------------------------------------

// The record of `contact`'s received file `name` (file_id 0 when none).
fpb RecordOf(uint32_t contact, const std::string& name)
{
    DB_FileFilters filters{contact, 0, 65535, kDB_NoPriorityBound, 0, 0};
    DB_FileIDList ids;
    EXPECT_EQ(DB_Files_FindFilesMatching(ids, 0, 1, 0, 100000, filters), 0);
    for (uint32_t id : ids) {
        fpb record;
        (void)DB_Files_EmptyFPB(&record);
        record.file_id = id;
        std::u16string recorded;
        if (DB_Files_Retrieve(&record) == 0 && (DB_Files_GetNameW(&record, recorded), recorded == U(name)))
            return record;
    }
    fpb none;
    (void)DB_Files_EmptyFPB(&none);
    none.file_id = 0;
    return none;
}

// The flush (fsync) of a file whose name holds gFailingFlushOf fails with EIO.
std::string gFailingFlushOf;
int FailingFlush(int fd)
{
    char name[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), name, sizeof name - 1);
    if (n > 0 && std::string_view(name, static_cast<size_t>(n)).find(gFailingFlushOf) != std::string_view::npos) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// The no-replace rename to a name that holds gFailingRenameOf fails with EIO.
std::string gFailingRenameOf = "\n";
int FailingRename(const char* from, const char* to)
{
    if (std::string_view(to).find(gFailingRenameOf) != std::string_view::npos) {
        errno = EIO;
        return -1;
    }
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Files are acknowledged in groups: an acknowledgement and a 400 record only
// ever stand for a file whose whole data is on disk under its final name,
// also when the sender gives up while a group is still open, and a file that
// was not completed has neither. A file whose flush or final rename fails in
// its group is deleted and logged, and the rest of the group is still
// completed.
TEST_F(ReceiveSideTest, AnAcknowledgedOrRecordedFileIsOnDiskWholeAlsoWhenTheReceiveStopsMidGroup)
{
    std::vector<SentFile> files;
    auto pathOf = [&](const SentFile& file) {
        std::string folder = file.relPath;
        std::replace(folder.begin(), folder.end(), ':', '/');
        return recv + folder + (folder.empty() ? "/" : "") + file.name;
    };
    auto recorded = [&](const SentFile& file) {
        const std::vector<uint16_t> statuses = Statuses(contact, std::u16string(file.name.begin(), file.name.end()));
        return std::find(statuses.begin(), statuses.end(), 400) != statuses.end();
    };
    struct Case {
        const char* what;
        size_t stopAfter;       // whole files sent before the sender gives up (all: none)
        uint32_t failFlush;     // the file whose flush fails (0: none)
        uint32_t failRename{};  // the file that cannot take its name (0: none)
    };
    int round = 0;
    for (const Case& c : {Case{"the whole list", 12, 0}, Case{"a stop after 7 files", 7, 0},
                          Case{"a stop after 1 file", 1, 0}, Case{"the flush of the 6th file fails", 12, 6},
                          Case{"the flush of the last file fails", 12, 12},
                          Case{"the 9th file cannot take its name", 12, 0, 9}}) {
        SCOPED_TRACE(c.what);
        // Names of their own in each round: the records of earlier rounds stay.
        ++round;
        files.clear();
        for (uint32_t i = 1; i <= 12; ++i) {
            const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? ":a:" : ":a:b:";
            // One file larger than the write area, which reaches the disk
            // before its close.
            files.emplace_back("r" + std::to_string(round) + "f" + std::to_string(i) + ".bin", folder,
                               Noise(i == 5 ? 200'000 : 4096, i), i);
        }
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        mAnswers = Answers{};
        gFailingFlushOf = c.failFlush ? files[c.failFlush - 1].name : std::string("\n");
        plat::ScopedSysCall flush(plat::SysCalls().fsync, &FailingFlush);
        gFailingRenameOf = c.failRename ? files[c.failRename - 1].name : std::string("\n");
        plat::ScopedSysCall rename(plat::SysCalls().renameNoReplace, &FailingRename);
        Start();
        std::set<uint32_t> acked;
        Connection().onSend = [&](const Packet& packet) {
            if (GetPacketType(packet.data()) != kPSD_ReceivedFileACK) return;
            const ReceivedFrame view(packet.data(),
                                     static_cast<size_t>(GetPacketLength(packet.data())) + kPacketTrailerSize);
            ReceivedFileAckPayload ack;
            ASSERT_TRUE(ReadReceivedFileAck(view, ack));
            ASSERT_GE(ack.fileId, 1u);
            ASSERT_LE(ack.fileId, files.size());
            const SentFile& file = files[ack.fileId - 1];
            EXPECT_EQ(ReadFile(pathOf(file)), file.data) << file.name << " acknowledged before its data";
            EXPECT_TRUE(recorded(file)) << file.name << " acknowledged before its record";
            acked.insert(ack.fileId);
        };
        SendList(files);
        Settle();
        Read();
        for (size_t i = 0; i < c.stopAfter; ++i) {
            SendNewFile(files[i], static_cast<uint32_t>(i + 1));
            SendData(files[i]);
        }
        if (c.stopAfter < files.size()) {
            // The next file only in part, then the sender gives up at once.
            SendNewFile(files[c.stopAfter], static_cast<uint32_t>(c.stopAfter + 1));
            SendBlock(std::string_view(files[c.stopAfter].data).substr(0, 1000), kBlockPlain, 0);
            Deliver(BuildAbortSend(1, Options()));
        } else {
            SendFinal();
        }
        Settle();
        Read();
        Connection().onSend = nullptr;
        const uint32_t failing = c.failFlush ? c.failFlush : c.failRename;
        for (const SentFile& file : files) {
            SCOPED_TRACE(file.name);
            if (acked.count(file.fileId)) continue;  // checked as it was acknowledged
            EXPECT_FALSE(recorded(file));
            // After a failed flush or rename the receive ends with that
            // file's group: the files closed before it are completed in it
            // or earlier.
            const bool due = failing ? file.fileId < failing : c.stopAfter == files.size();
            if (due) {
                ADD_FAILURE() << "never acknowledged";
            }
        }
        if (failing != 0) {
            // The file whose data could not be made durable, or that could
            // not take its name, is gone under both its names, and the log
            // says which it was (and for a rename, that it was the rename).
            const SentFile& failed = files[failing - 1];
            EXPECT_FALSE(acked.count(failed.fileId));
            for (const std::string& entry : Tree(recv))
                EXPECT_EQ(entry.find(failed.name), std::string::npos) << entry << " left behind";
            EXPECT_TRUE(AnyContains(Logged(contact), failed.name)) << testing::PrintToString(Logged(contact));
            if (c.failRename != 0) {
                EXPECT_TRUE(AnyContains(Logged(contact), "Error receiving \"" + failed.name +
                                                             "\". Could not rename received file to remove "
                                                             ".download extension."))
                    << testing::PrintToString(Logged(contact));
            }
            EXPECT_FALSE(mAnswers.aborts.empty());
            continue;
        }
        if (c.stopAfter == files.size()) {
            EXPECT_EQ(mAnswers.finalAcks, 1);
        }
        EXPECT_TRUE(mAnswers.aborts.empty());
    }
}

// Files made below gUnwritableFolder (a real path) are refused with
// gUnwritableErrno, as a folder without write permission or on a read-only
// file system refuses them (root, who runs the tests, is refused neither by
// a mode). A file made in a folder held open is seen at the folder's real
// path.
std::string gUnwritableFolder;
int gUnwritableErrno = 0;
int UnwritableOpen(const char* path, int flags, mode_t mode)
{
    std::string seen = path;
    if (const size_t slash = seen.rfind('/'); seen.starts_with("/proc/self/fd/") && slash != std::string::npos) {
        std::error_code ec;
        seen = std::filesystem::canonical(seen.substr(0, slash), ec).string() + seen.substr(slash);
    }
    if ((flags & O_CREAT) != 0 && seen.starts_with(gUnwritableFolder)) {
        errno = gUnwritableErrno;
        return -1;
    }
    return ::open(path, flags, mode);
}

// A receive folder that takes no file says why: a permission refused, a
// read-only file system. Neither is a file another program holds open.
TEST_F(ReceiveSideTest, AFolderThatTakesNoFileSaysWhy)
{
    const struct {
        int error;
        const char* why;
    } cases[] = {{EACCES, "Access denied."}, {EPERM, "Access denied."}, {EROFS, "Volume is locked."}};
    fs_Init();  // the file layer's texts
    gUnwritableFolder = std::filesystem::canonical(recv).string() + "/";
    plat::ScopedSysCall unwritable(plat::SysCalls().open, &UnwritableOpen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        gUnwritableErrno = c.error;
        const std::string name = "made" + std::to_string(c.error) + ".txt";
        Start();
        SendAll({{name, "", "payload", 1}});
        EXPECT_TRUE(mAnswers.acks.empty());
        const auto logged = Logged(contact);
        EXPECT_TRUE(AnyContains(logged, "\"" + name + "\" because an error occurred while creating it.  " + c.why))
            << testing::PrintToString(logged);
        EXPECT_FALSE(AnyContains(logged, "already be open")) << testing::PrintToString(logged);
        EXPECT_EQ(Tree(recv), std::vector<std::string>{});
    }
}

// What the disk was asked to do for the files whose name holds
// gDiskEventsOf, and the acknowledgements, in the order they happened (the
// calls come from the file-in thread and the flushing threads).
struct DiskEvent {
    char kind;  // 'w': write-back started, 'f': flush, 'a': acknowledgement
    uint64_t offset = 0;
    uint64_t count = 0;
};
std::mutex gDiskEventsLock;
std::vector<DiskEvent> gDiskEvents;
std::string gDiskEventsOf;
void NoteDiskEvent(int fd, DiskEvent event)
{
    char name[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), name, sizeof name - 1);
    if (n <= 0 || std::string_view(name, static_cast<size_t>(n)).find(gDiskEventsOf) == std::string_view::npos) return;
    const std::lock_guard lock(gDiskEventsLock);
    gDiskEvents.push_back(event);
}
int NotedWriteBack(int fd, off_t offset, off_t count)
{
    NoteDiskEvent(fd, {'w', static_cast<uint64_t>(offset), static_cast<uint64_t>(count)});
    return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}
int NotedFlush(int fd)
{
    NoteDiskEvent(fd, {'f'});
    return ::fsync(fd);
}

// A large file's data is on its way to the disk while it arrives: its
// write-back is started every few MiB, over every byte written since the
// last one, so the flush at its end has little left; the acknowledgement
// still follows that flush.
TEST_F(ReceiveSideTest, ALargeFilesWriteBackStartsWhileItArrivesAndItsAckFollowsTheFlush)
{
    constexpr uint64_t kStep = file_in_thread::kWriteBackStep;
    const SentFile big{"big.bin", "", Noise(static_cast<size_t>(2 * kStep + kStep / 2), 11), 1};
    const SentFile small{"small.bin", "", Noise(200'000, 12), 2};
    {
        const std::lock_guard lock(gDiskEventsLock);
        gDiskEvents.clear();
    }
    gDiskEventsOf = big.name;
    plat::ScopedSysCall writeBack(plat::SysCalls().startWriteBack, &NotedWriteBack);
    plat::ScopedSysCall flush(plat::SysCalls().fsync, &NotedFlush);
    Start();
    Connection().onSend = [&](const Packet& packet) {
        if (GetPacketType(packet.data()) != kPSD_ReceivedFileACK) return;
        const ReceivedFrame view(packet.data(), static_cast<size_t>(GetPacketLength(packet.data())) + kPacketTrailerSize);
        ReceivedFileAckPayload ack;
        ASSERT_TRUE(ReadReceivedFileAck(view, ack));
        if (ack.fileId != big.fileId) return;
        const std::lock_guard lock(gDiskEventsLock);
        gDiskEvents.push_back({'a'});
    };
    const std::vector<SentFile> files{big, small};
    SendList(files);
    Settle();
    Read();
    SendNewFile(big, 1);
    SendData(big);
    SendNewFile(small, 2);
    SendData(small);
    SendFinal();
    Settle();
    Read();
    Connection().onSend = nullptr;
    EXPECT_TRUE(Holds(recv + "/big.bin", big.data));
    EXPECT_TRUE(Holds(recv + "/small.bin", small.data));
    EXPECT_EQ(mAnswers.finalAcks, 1);

    const std::lock_guard lock(gDiskEventsLock);
    std::string order;
    for (const DiskEvent& e : gDiskEvents)
        order += e.count != 0 ? 'W' : e.kind;
    SCOPED_TRACE(order);
    // Ranged write-backs (W) while the file arrives, each taking up where the
    // one before it ended, at least a step each; then, at the end, the
    // whole-file write-back (w), the flush (f) and the acknowledgement (a).
    uint64_t next = 0;
    size_t ranged = 0;
    for (const DiskEvent& e : gDiskEvents) {
        if (e.kind != 'w' || e.count == 0) continue;
        EXPECT_EQ(e.offset, next);
        EXPECT_GE(e.count, kStep);
        next = e.offset + e.count;
        ++ranged;
    }
    EXPECT_EQ(ranged, 2u);
    EXPECT_LE(next, big.data.size());
    const size_t flushAt = order.find('f');
    ASSERT_NE(flushAt, std::string::npos);
    EXPECT_LT(order.rfind('W'), flushAt) << "write-backs during the file, before its flush";
    ASSERT_NE(order.find('a'), std::string::npos);
    EXPECT_GT(order.find('a'), flushAt) << "acknowledged before its flush";
}

TEST_F(ReceiveSideTest, AReceivedFileKeepsItsTextsRaisesItsEventAndCountsInTheStatistics)
{
    SessionEngineHooks hooks = GetSessionEngineHooks();
    hooks.RaiseFileEvent = &NoteFileEvent;
    const SessionEngineHooks before = RegisterSessionEngineHooks(hooks);
    gFileEvents.clear();
    const std::string statsPath = TransferStatsFilePath();
    ::unlink(statsPath.c_str());
    auto& mask = debug_log_detail::gMasks[kTransferDebugModule];
    const uint64_t maskBefore = mask.load();
    mask.store(maskBefore | (uint64_t{1} << 8));
    tPrf_RuntimeConfigOptions::Instance().SetDisplayTransferStats(true);

    const SentFile plain{"plain.txt", ":docs:", Noise(200'000, 1), 1};
    const SentFile packed{"packed.txt", "", std::string(300'000, 'z'), 2};
    const std::string xml = "<?xml version=\"1.0\"?><plist><dict><key>k</key><string>"
                            + std::string(9000, 'v') + "</string></dict></plist>";
    const std::string ticket = "ticket text";
    Start();
    SendList({plain, packed});
    SendNewFile(plain, 1);
    // The metadata in two pieces (the second first), the job ticket in one.
    const auto piece = [&](uint16_t type, const std::string& text, size_t from, size_t count) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data()) + from;
        Deliver(BuildTextPiece(type, {static_cast<uint32_t>(text.size()), static_cast<uint32_t>(from),
                                      std::vector<uint8_t>(bytes, bytes + count)},
                               Version(), Options()));
    };
    piece(kPSD_MetaData, xml, 0, 5000);
    piece(kPSD_MetaData, xml, 5000, xml.size() - 5000);
    piece(kPSD_SendJobTicket, ticket, 0, ticket.size());
    SendData(plain);
    SendNewFile(packed, 2);
    SendCompressed(packed.data, Crc(packed.data));
    SendFinal();
    Settle();
    Read();
    ASSERT_EQ(mAnswers.acks.size(), 2u);

    // The metadata and the job ticket stay with the file they came with.
    const fpb first = RecordOf(contact, "plain.txt");
    const fpb second = RecordOf(contact, "packed.txt");
    ASSERT_NE(first.file_id, 0u);
    ASSERT_NE(second.file_id, 0u);
    ASSERT_NE(first.meta_data_id, 0u);
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(DB_Var_Retrieve(first.meta_data_id, dbTypeMetaData, &data, &length), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), length), xml);
    std::free(data);
    jpb job;
    (void)DB_Job_EmptyJPB(&job);
    job.id = first.jobticket_id;
    ASSERT_EQ(DB_Job_Retrieve(&job), 0);
    EXPECT_STREQ(job.ticket_data, ticket.c_str());
    EXPECT_EQ(second.meta_data_id, 0u);
    EXPECT_EQ(second.jobticket_id, 0u);

    // One event per file, with its place.
    ASSERT_EQ(gFileEvents.size(), 2u);
    EXPECT_EQ(gFileEvents[0].code, "FileReceived");
    EXPECT_EQ(gFileEvents[0].fullPath, recv + "/docs/plain.txt");
    EXPECT_EQ(gFileEvents[0].relativePath, "docs");
    EXPECT_EQ(gFileEvents[0].size, 200'000.0);
    EXPECT_EQ(gFileEvents[1].fullPath, recv + "/packed.txt");

    // A report after each file; the last one has the totals of both.
    std::ifstream in(statsPath);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t last = report.rfind("Input Statistics:");
    ASSERT_NE(last, std::string::npos) << report;
    EXPECT_NE(report.find("Input Statistics:"), last) << "one report per file";
    const std::string tail = report.substr(last);
    const ReceiveStatistics& stats = Unit().Stats().receive;
    EXPECT_EQ(stats.writtenBytes, 500'000u);
    EXPECT_EQ(stats.uncompressedBytes, 300'000u);
    EXPECT_GT(stats.compressedBytes, 0u);
    EXPECT_EQ(stats.receivedBytes, 200'000u + stats.compressedBytes);
    EXPECT_NE(tail.find("\tAmount Written:\t\t500000 bytes\n"), std::string::npos) << tail;
    EXPECT_NE(tail.find("\tUncompressed Data Out:\t\t\t300000 bytes\n"), std::string::npos) << tail;
    EXPECT_NE(tail.find("\tCompressed Data Received:\t\t" + std::to_string(stats.compressedBytes) + " bytes"),
              std::string::npos)
        << tail;

    mask.store(maskBefore);
    tPrf_RuntimeConfigOptions::Instance().SetDisplayTransferStats(false);
    ::unlink(statsPath.c_str());
    (void)RegisterSessionEngineHooks(before);
}

// ---- decisions ---------------------------------------------------------------------------

TEST_F(ReceiveSideTest, AReceiveThatCannotBeTakenEndsWithItsDecisionCode)
{
    constexpr uint64_t kHuge = uint64_t{1} << 60;  // more than any disk holds
    struct Case {
        const char* what;
        bool mayReceive;
        bool folderExists;
        uint64_t announced;  // the file's announced length
        uint16_t code;
        int16_t value;
        const char* logged;  // a line logged for the decision, or none
    } cases[] = {
        {"no right to receive", false, true, 4, kDecisionNotReceiving, 0, nullptr},
        {"no receive folder", true, false, 4, kDecisionNoFolder, -120, nullptr},
        {"not enough space", true, true, kHuge, kDecisionNoSpace, 0,
         "Insufficient disk space to receive files.  Requires an additional "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.folderExists) std::filesystem::remove_all(recv);
        Start(56, c.mayReceive);
        SentFile file{"f", "", "data", 1};
        file.announcedData = c.announced;
        SendList({file});
        Read();
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, 0);
        EXPECT_EQ(mAnswers.decision.code, c.code);
        EXPECT_EQ(static_cast<int16_t>(mAnswers.decision.value), c.value);
        if (c.code == kDecisionNoSpace) {
            // The shortfall is the announced bytes less the free space; its
            // 31-bit form is capped.
            EXPECT_LE(mAnswers.decision.shortfall, kHuge);
            EXPECT_GT(mAnswers.decision.shortfall, kHuge - (uint64_t{1} << 50));
            EXPECT_EQ(mAnswers.decision.shortfall32, kTransferSize31Limit);
        } else {
            EXPECT_EQ(mAnswers.decision.shortfall, 0u);
        }
        if (c.logged) {
            EXPECT_TRUE(AnyContains(Logged(contact), c.logged)) << testing::PrintToString(Logged(contact));
        }
        EXPECT_EQ(mAnswers.finalAcks, 1) << "the receive ends at once";
        EXPECT_EQ(Unit().mRecvState, 0u);
        // A file sent all the same is ignored.
        SendNewFile({"f", "", "data", 1}, 1);
        SendBlock("data", kBlockPlain, 0);
        Settle();
        EXPECT_FALSE(Present(recv + "/f"));
        std::filesystem::create_directories(recv);
    }
}

// The right to send files here is checked with the first packet of a list:
// nothing of the list is kept, and the packets after it are ignored.
TEST_F(ReceiveSideTest, AListFromASenderWithoutTheRightIsRefusedAtItsFirstPacket)
{
    std::vector<SentFile> files;
    for (uint32_t i = 1; i <= 200; ++i)
        files.push_back({"file" + std::to_string(i), "", "data", i});
    Start(56, false);
    bool decidedEarly = false;
    size_t kept = 1;
    SendList(files, 1, [&] {
        Read();
        decidedEarly = mAnswers.decided;
        kept = Unit().mRecvList.size();
    });
    ASSERT_TRUE(decidedEarly) << "answered before the list's last packet";
    EXPECT_EQ(mAnswers.decision.accept, 0);
    EXPECT_EQ(mAnswers.decision.code, kDecisionNotReceiving);
    EXPECT_TRUE(mAnswers.verdicts.empty());
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(mAnswers.finalAcks, 1);
    mAnswers = Answers{};
    Read();
    EXPECT_FALSE(mAnswers.decided) << "the rest of the list is ignored";
    EXPECT_EQ(mAnswers.finalAcks, 0);
    EXPECT_TRUE(Unit().mRecvList.empty());
}

// A list in progress may take so much memory and no more: a list exactly at
// the limit is judged, one byte more is refused as one there is no memory
// for, with an error that names the list and the bound it met, and nothing
// of it is kept.
TEST_F(ReceiveSideTest, AListInProgressIsBoundedInMemoryExactlyAtItsLimit)
{
    std::vector<SentFile> files;
    for (uint32_t i = 1; i <= 100; ++i)
        files.push_back({"file" + std::to_string(i), std::string(i, 'p'), "data", i});
    Start();
    const size_t total = ListFootprint(files);
    ASSERT_NE(total, 0u);
    EXPECT_LT(total / files.size(), 1024u) << "per file, with its name and a folder of 50 characters on average";
    for (const size_t limit : {total, total - 1}) {
        SCOPED_TRACE(limit);
        Start();
        Unit().mRecvListByteLimit = limit;
        SendList(files);
        Read();
        ASSERT_TRUE(mAnswers.decided);
        if (limit == total) {
            EXPECT_EQ(mAnswers.decision.accept, 1);
            EXPECT_EQ(Unit().mRecvListBytes, total);
            EXPECT_FALSE(ListRefused(Logged(contact), 100, limit, kOwnBound));
        } else {
            EXPECT_EQ(mAnswers.decision.accept, 0);
            EXPECT_EQ(mAnswers.decision.code, kDecisionNoMemory);
            EXPECT_TRUE(mAnswers.verdicts.empty());
            EXPECT_EQ(mAnswers.finalAcks, 1);
            EXPECT_TRUE(Unit().mRecvList.empty());
            EXPECT_TRUE(ListRefused(Logged(contact), 100, limit, kOwnBound)) << testing::PrintToString(Logged(contact));
        }
    }
}

// The lists in progress of every receive of the process share one budget, so
// that one server reached under several names holds no more than it between
// all its calls: a list that would pass what the others left is refused for
// memory, as one over its own limit is (exactly the budget is judged), and a
// list let go gives its part back once its documents are freed (by the
// unit's idle steps, or at its end).
TEST_F(ReceiveSideTest, TheListsInProgressOfAllReceivesShareOneBudget)
{
    std::vector<SentFile> files;
    for (uint32_t i = 1; i <= 50; ++i)
        files.push_back({"file" + std::to_string(i), "folder", "data", i});
    const size_t total = ListFootprint(files);
    ASSERT_NE(total, 0u);
    ReceiveListBudget& budget = ReceiveListBudget::Process();
    EXPECT_EQ(budget.Limit(), size_t{768} << 20);
    const size_t base = budget.Used();
    for (const size_t room : {2 * total, 2 * total - 1}) {
        SCOPED_TRACE(room);
        const BudgetForTest limit(base + room);
        Start();
        SendList(files);
        Read();
        EXPECT_TRUE(mAnswers.decided && mAnswers.decision.accept == 1);
        EXPECT_EQ(budget.Used(), base + total);
        // That receive goes on (another call's) while a second list comes.
        std::unique_ptr<transfertest::TransferPair> other = TakePair();
        Start();
        SendList(files);
        Read();
        EXPECT_TRUE(mAnswers.decided);
        if (room == 2 * total) {
            EXPECT_EQ(mAnswers.decision.accept, 1);
            EXPECT_EQ(budget.Used(), base + 2 * total);
            EXPECT_FALSE(ListRefused(Logged(contact), 50, base + room, kSharedBound));
        } else {
            EXPECT_EQ(mAnswers.decision.accept, 0);
            EXPECT_EQ(mAnswers.decision.code, kDecisionNoMemory);
            EXPECT_TRUE(mAnswers.verdicts.empty());
            EXPECT_TRUE(Unit().mRecvList.empty());
            for (int step = 0; step < 1000 && budget.Used() != base + total; ++step) {
                int32_t phase = 0;
                (void)Unit().psd_idle(phase);
            }
            EXPECT_EQ(budget.Used(), base + total) << "the refused list gave its part back";
            EXPECT_TRUE(ListRefused(Logged(contact), 50, base + room, kSharedBound))
                << testing::PrintToString(Logged(contact));
        }
        // The first receive ends: its list gives its part back.
        other->listenerUnit().psd_shutdown();
        other.reset();
        EXPECT_EQ(budget.Used(), base + (room == 2 * total ? total : 0));
        Start();
        EXPECT_EQ(budget.Used(), base);
    }
}

// Two lists arriving at once, from two servers, with room in the budget for
// one and a half of them: one of them always goes through. The later one is
// refused, as soon as the earlier needs its room, at its next packet or its
// next idle step when its sender sends nothing more; only a list that came
// whole first keeps its part, and then the other is refused. Each letter of
// an order delivers the next packet of that list ("b" is an idle step of the
// second list's unit).
TEST_F(ReceiveSideTest, OfTwoListsArrivingAtOnceTheLaterIsRefusedAndNeverBoth)
{
    // Lists of three packets each, every entry of one size.
    const size_t perPacket = EntriesPerListPacket({"a-00000", "folder", "data", 1});
    const std::vector<SentFile> first = Lettered('a', 3 * perPacket, 10'000, "folder"),
                                second = Lettered('b', 3 * perPacket - 1, 20'000, "folder");
    const struct {
        const char* order;
        bool firstGoesThrough;
    } cases[] = {
        {"ABABAB", true},   // the first list needs the second's room
        {"ABABAb", true},   // the same, the second then sends nothing more
        {"AABBBA", true},   // the second needs room the first holds
        {"ABBBAA", false},  // the second came whole first
    };
    ReceiveListBudget& budget = ReceiveListBudget::Process();
    const size_t base = budget.Used();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const BudgetForTest limit(base + ListFootprint(first) + ListFootprint(second) / 2);
        Start();
        std::unique_ptr<transfertest::TransferPair> other = TakePair();  // the first list's
        Start();
        std::vector<Packet> packets[2] = {ListPackets(first), ListPackets(second)};
        ASSERT_EQ(packets[0].size(), 3u);
        ASSERT_EQ(packets[1].size(), 3u);
        size_t next[2] = {0, 0};
        for (const char* step = c.order; *step; ++step) {
            if (*step == 'b') {
                int32_t phase = 0;
                (void)Unit().psd_idle(phase);
                continue;
            }
            const bool ofFirst = *step == 'A';
            if (ofFirst) SwapPair(other);
            Deliver(std::move(packets[ofFirst ? 0 : 1][next[ofFirst ? 0 : 1]++]));
            if (ofFirst) SwapPair(other);
        }
        const Answers ofSecond = Read();
        SwapPair(other);
        const Answers ofFirst = Read();
        ASSERT_TRUE(ofFirst.decided && ofSecond.decided);
        EXPECT_EQ(ofFirst.decision.accept + ofSecond.decision.accept, 1) << "one goes through, never both refused";
        EXPECT_EQ(ofFirst.decision.accept, c.firstGoesThrough ? 1 : 0);
        EXPECT_EQ(ofSecond.decision.accept, c.firstGoesThrough ? 0 : 1);
        const Answers& refused = c.firstGoesThrough ? ofSecond : ofFirst;
        EXPECT_EQ(refused.decision.code, kDecisionNoMemory);
        EXPECT_TRUE(refused.verdicts.empty());
        EXPECT_TRUE(ListRefused(Logged(contact), c.firstGoesThrough ? second.size() : first.size(), Limit(),
                                kSharedBound))
            << testing::PrintToString(Logged(contact));
        EndBoth(other, base);
    }
}

// A list whose sender drips it keeps its room only so long: a list that
// comes while it is still young is refused at once, and once it has been
// arriving for more than five minutes it gives way to the next list that
// needs its room (refused at its next idle step, with an error that says
// why), and that list goes through.
TEST_F(ReceiveSideTest, AListStillArrivingAfterFiveMinutesGivesWayToAListThatNeedsItsRoom)
{
    const size_t perPacket = EntriesPerListPacket({"d-00000", "", "data", 1});
    const std::vector<SentFile> dripped = Lettered('d', 3 * perPacket, 1, ""),
                                later = Lettered('l', perPacket, 50'000, "");
    ReceiveListBudget& budget = ReceiveListBudget::Process();
    const size_t base = budget.Used();
    const BudgetForTest limit(base + ListFootprint(dripped) * 5 / 6);
    gTestSeconds = 1000;
    Start();
    std::vector<Packet> packets = ListPackets(dripped);
    ASSERT_EQ(packets.size(), 3u);
    Deliver(std::move(packets[0]));
    Deliver(std::move(packets[1]));  // and nothing more for now
    std::unique_ptr<transfertest::TransferPair> dripping = TakePair();
    for (const uint64_t seconds : {gTestSeconds + kListPrecedenceSeconds, gTestSeconds + kListPrecedenceSeconds + 1}) {
        gTestSeconds = seconds;
        const bool overstayed = seconds > 1000 + kListPrecedenceSeconds;
        SCOPED_TRACE(overstayed);
        Start();
        SendList(later);
        Read();
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, overstayed ? 1 : 0);
    }
    EXPECT_TRUE(ListRefused(Logged(contact), later.size(), Limit(), kSharedBound));
    SwapPair(dripping);
    int32_t phase = 0;
    (void)Unit().psd_idle(phase);
    Read();
    ASSERT_TRUE(mAnswers.decided);
    EXPECT_EQ(mAnswers.decision.accept, 0);
    EXPECT_EQ(mAnswers.decision.code, kDecisionNoMemory);
    const std::vector<std::string> logged = Logged(contact);
    EXPECT_TRUE(ListRefused(logged, dripped.size(), Limit(), kSharedBound)) << testing::PrintToString(logged);
    EXPECT_TRUE(AnyContains(logged, "list of " + std::to_string(dripped.size()) +
                                        " file(s) was still arriving after 5 minutes, when another file list"))
        << testing::PrintToString(logged);
    Deliver(std::move(packets[2]));  // the rest of it comes too late
    mAnswers = Answers{};
    Read();
    EXPECT_FALSE(mAnswers.decided) << "answered once";
    EndBoth(dripping, base);
}

// A list that came whole at once and then has its files dripped keeps more
// than an even part of the budget only five minutes from its first packet:
// a list that waits beside it (its sender trying again) is refused until
// then and taken after. The slow receive ends at its next idle step with an
// error that says why: the file it had received whole stays received and
// acknowledged, the one it was receiving is left under its arrival name
// for a resume, its sender hears the abort, what still comes for it
// is let be, and its list gives its part back.
TEST_F(ReceiveSideTest, AListThatCameWholeKeepsMoreThanAnEvenPartOfTheBudgetOnlyFiveMinutes)
{
    std::vector<SentFile> slow = Lettered('s', 200, 1, "");
    slow[0].data = "received whole";
    slow[1].data = Noise(300'000);
    const std::vector<SentFile> later = Lettered('l', 50, 50'000, "");
    ReceiveListBudget& budget = ReceiveListBudget::Process();
    const size_t base = budget.Used();
    const BudgetForTest limit(base + ListFootprint(slow) + ListFootprint(later) / 2);
    gTestSeconds = 1000;
    Start();
    SendList(slow);
    Settle();
    Read();
    ASSERT_TRUE(mAnswers.decided);
    ASSERT_EQ(mAnswers.decision.accept, 1);
    SendNewFile(slow[0], 1);
    SendData(slow[0]);
    SendNewFile(slow[1], 2);
    SendBlock(std::string_view(slow[1].data).substr(0, 100'000), kBlockPlain, 0);  // and nothing more for now
    Settle();
    std::vector<ReceivedFileAckPayload> acks = Read().acks;
    std::unique_ptr<transfertest::TransferPair> dripping = TakePair();
    for (const uint64_t seconds : {gTestSeconds + kListPrecedenceSeconds, gTestSeconds + kListPrecedenceSeconds + 1}) {
        gTestSeconds = seconds;
        const bool outstayed = seconds > 1000 + kListPrecedenceSeconds;
        SCOPED_TRACE(outstayed);
        Start();
        SendList(later);
        Read();
        ASSERT_TRUE(mAnswers.decided);
        EXPECT_EQ(mAnswers.decision.accept, outstayed ? 1 : 0);
    }
    EXPECT_TRUE(ListRefused(Logged(contact), later.size(), Limit(), kSharedBound));
    SwapPair(dripping);
    int32_t phase = 0;
    (void)Unit().psd_idle(phase);
    Read();
    acks.insert(acks.end(), mAnswers.acks.begin(), mAnswers.acks.end());
    ASSERT_EQ(mAnswers.aborts.size(), 1u);
    EXPECT_EQ(mAnswers.aborts[0].reason, kMsgNotReceiving);
    EXPECT_EQ(mAnswers.aborts[0].error, static_cast<uint16_t>(memFullErr));
    EXPECT_EQ(mAnswers.finalAcks, 1);
    char bound[64] = {};
    FormatByteSize64(Limit(), bound, 1);
    const std::vector<std::string> logged = Logged(contact);
    EXPECT_TRUE(AnyContains(logged, "Not receiving the rest of the files because their list of " +
                                        std::to_string(slow.size()) + " file(s) took more than an even part of the " +
                                        bound + " of memory that the file lists being received share for over 5 "
                                                "minutes, when another list needed it."))
        << testing::PrintToString(logged);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].fileId, slow[0].fileId);
    EXPECT_TRUE(Holds(recv + "/" + slow[0].name, slow[0].data));
    // The file cut off is left as any cut off is, for a resume.
    EXPECT_EQ(Tree(recv), (std::vector<std::string>{slow[0].name, slow[1].name + ".download"}));
    // The rest of the file comes too late.
    SendBlock(std::string_view(slow[1].data).substr(100'000), kBlockPlain, Crc(slow[1].data));
    SendFinal();
    Settle();
    mAnswers = Answers{};
    Read();
    EXPECT_TRUE(mAnswers.acks.empty() && mAnswers.aborts.empty() && mAnswers.finalAcks == 0) << "answered once";
    EndBoth(dripping, base);
}

// A file to be forwarded is refused unless its original sender names a
// contact unknown here. The line of a file received names where it goes: its
// original sender (text 51), the one forward-to user of the connection's
// transfer (52), their number when there are several (113), else nothing
// more (19).
TEST_F(ReceiveSideTest, AFileToBeForwardedIsRefusedUnlessItsOriginalSenderNamesAContactUnknownHere)
{
    struct Case {
        const char* forwardTo;
        const char* originatingContact;
        std::vector<std::string> forwardUsers;  // of the connection's transfer metadata
        uint32_t verdict;
        const char* lineEnd;  // how the file's "Received" line ends, before its CRC
    } cases[] = {
        {"", "", {}, kVerdictAccepted, ")."},
        {"elsewhere", "", {}, kVerdictNotForwarding, nullptr},      // no original sender
        {"sender", "someone", {}, kVerdictNotForwarding, nullptr},  // a contact known here
        {"elsewhere", "someone", {}, kVerdictAccepted, "); originally from \"someone\" and was forwarded."},
        {"", "", {"bob"}, kVerdictAccepted, "); forwarding to \"bob\"."},
        {"", "", {"bob", "carol"}, kVerdictAccepted, "); forwarding to 2 users."},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        ++id;
        SentFile file{"f" + std::to_string(id), "", "payload", id};
        SCOPED_TRACE(file.name);
        file.forwardTo = c.forwardTo;
        file.originatingContact = c.originatingContact;
        Start();
        if (!c.forwardUsers.empty()) {
            Connection().comm.mMetadata = std::make_unique<CTransferMetadata>();
            Connection().comm.mMetadata->SetForwardUsers(c.forwardUsers);
        }
        SendAll({file});
        EXPECT_EQ(mAnswers.verdicts[file.fileId].verdict, c.verdict);
        EXPECT_EQ(Present(recv + "/" + file.name), c.verdict == kVerdictAccepted);
        const auto logged = Logged(contact);
        const std::string head = "Received \"" + file.name + "\" (";
        const auto line = std::find_if(logged.begin(), logged.end(),
                                       [&](const std::string& text) { return text.rfind(head, 0) == 0; });
        if (!c.lineEnd) {
            EXPECT_EQ(line, logged.end());
            continue;
        }
        ASSERT_NE(line, logged.end()) << testing::PrintToString(logged);
        const std::string text = line->substr(0, line->find(" CRC="));
        EXPECT_TRUE(text.ends_with(c.lineEnd)) << text;
    }
}

TEST_F(ReceiveSideTest, FilesNotAmongTheRequestedDownloadsAreRefusedAndMissingOnesReported)
{
    Start();
    Connection().comm.mRequestList = {{1, u""}, {3, u"sub"}, {9, u""}};
    SendAll({{"one", "", "1", 1}, {"two", "", "2", 2}, {"three", "", "3", 3}});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[2].verdict, kVerdictNotRequested);
    EXPECT_EQ(mAnswers.verdicts[3].verdict, kVerdictAccepted);
    EXPECT_TRUE(Holds(recv + "/sub/three", "3"));
    EXPECT_FALSE(Present(recv + "/two"));
    char missing[256];
    FT_RequestErrorString(kPSD_ERR_DOWNLOADS_MISSING, missing);
    EXPECT_TRUE(AnyContains(Logged(contact), missing));
}

// In a download every file the page did not ask for is refused. A long list
// of them is judged with the baton going round the other threads between
// slices of the judging itself (the turns counted are the ones between the
// first file's verdict and the last one's, not those of the work around the
// judging), and with the verdicts of a whole judgement: names a CRC cannot
// tell apart (every CJK name of two characters is "??" in Latin-1) and one
// requested name sent twice.
TEST_F(ReceiveSideTest, ALongListMostlyRefusedIsJudgedInSlicesThatLetOtherThreadsRun)
{
    constexpr uint32_t kFiles = 3000;
    std::vector<SentFile> files;
    std::vector<DownloadItem> wanted;
    for (uint32_t i = 0; i < kFiles; ++i) {
        std::u16string wide{static_cast<char16_t>(0x4E00 + i / 100), static_cast<char16_t>(0x4E00 + i % 100)};
        if (i == 20) wide = {0x4E00, static_cast<char16_t>(0x4E00 + 10)};  // file 10's name again
        std::string name;
        ASSERT_TRUE(plat::Utf16ToUtf8(wide, name));
        files.push_back({name, "", "x", 1000 + i});
        if (i % 10 == 0) wanted.push_back({static_cast<int32_t>(1000 + i), u""});
    }
    wanted.push_back({999'999, u""});  // asked for, never listed
    Start();
    Connection().comm.mRequestList = wanted;
    // The first file is asked for: its verdict gives it its folder; the last
    // one is not: its verdict marks it so.
    uint64_t turns = 0;
    TurnCounter other([&] {
        const ReceiveList& list = Unit().mRecvList;
        if (list.size() != kFiles) return;
        if (!list.At(0)->targetFolder.empty() && !list.At(kFiles - 1)->notRequested) ++turns;
    });
    SendList(files);
    Read();
    ASSERT_TRUE(mAnswers.decided);
    EXPECT_EQ(mAnswers.decision.accept, 1);
    ASSERT_EQ(mAnswers.verdicts.size(), kFiles);
    for (uint32_t i = 0; i < kFiles; ++i) {
        const uint32_t expected = i % 10 != 0 ? kVerdictNotRequested
                                  : i == 20   ? kVerdictSameNameInTransfer
                                              : kVerdictAccepted;
        ASSERT_EQ(mAnswers.verdicts[1000 + i].verdict, expected) << "file " << i;
    }
    EXPECT_GE(turns, kFiles / 256) << "the other thread ran between the slices of the judging";
    EXPECT_EQ(Connection().comm.mRequestList, (std::vector<DownloadItem>{{999'999, u""}}));
    EXPECT_EQ(Unit().mRecvList.size(), 299u) << "the refused files are gone";
    EXPECT_EQ(Unit().mRecvList.Names().size(), 299u);
}

// The bookkeeping around the judging of a long list goes in slices too, the
// baton going round the other threads between them: the index of the
// requested downloads made before the first verdict, the downloads served
// taken out of the connection's list after the last one, and the refused
// files taken out of the list once the decision went. The other thread's
// turns are counted in each of those steps, told apart by what the unit
// holds then.
TEST_F(ReceiveSideTest, TheBookkeepingAroundTheJudgingOfALongListLetsOtherThreadsRun)
{
    constexpr uint32_t kFiles = 20'000;
    std::vector<SentFile> files;
    std::vector<DownloadItem> wanted;
    for (uint32_t i = 0; i < kFiles; ++i) {
        files.push_back({"f" + std::to_string(i), "", "x", 1 + i});
        if (i % 2 == 0) wanted.push_back({static_cast<int32_t>(1 + i), u""});
    }
    Start();
    Connection().comm.mRequestList = wanted;
    enum Step { kIndexing, kFinishing, kRemoving, kSteps };
    uint64_t turns[kSteps] = {};
    TurnCounter other([&] {
        FT& unit = Unit();
        ReceiveList& list = unit.mRecvList;
        if (!unit.mAckSent || list.size() != kFiles) return;
        if (unit.mRecvAccepted)
            ++turns[kRemoving];  // the list keeps every file until the last step
        else if (list.At(0)->targetFolder.empty())
            ++turns[kIndexing];  // the first file is not judged yet
        else if (list.Names().size() < kFiles)
            ++turns[kFinishing];  // the index of the files accepted took the list's own place
    });
    SendList(files);
    Read();
    ASSERT_TRUE(mAnswers.decided);
    EXPECT_EQ(mAnswers.decision.accept, 1);
    EXPECT_EQ(Unit().mRecvList.size(), kFiles / 2);
    EXPECT_TRUE(Connection().comm.mRequestList.empty());
    // Each step goes over ten thousand items or more (the index sorts the
    // downloads' ids in two passes of two steps each).
    EXPECT_GE(turns[kIndexing], 2u) << "while the index of the requested downloads was made";
    EXPECT_GE(turns[kFinishing], 2u) << "while the downloads served left the connection's list";
    EXPECT_GE(turns[kRemoving], 2u) << "while the refused files left the list";
}

// ---- integrity and resume ----------------------------------------------------------------

TEST_F(ReceiveSideTest, ABlockChangedOnTheWayFailsTheFileAndTheNextFileStillArrives)
{
    Start();
    SentFile bad{"bad.bin", "", Noise(5000, 1), 1};
    const SentFile good{"good.bin", "", Noise(5000, 2), 2};
    SendList({bad, good});
    SendNewFile(bad, 1);
    std::string flipped = bad.data;
    flipped[1234] ^= 0x20;
    SendBlock(flipped, kBlockPlain, Crc(bad.data));  // the sender's CRC is of what it read
    SendNewFile(good, 2);
    SendData(good);
    SendFinal();
    Settle();
    Read();
    ASSERT_EQ(mAnswers.acks.size(), 2u);
    EXPECT_EQ(mAnswers.acks[0].crc, Crc(flipped)) << "the sender learns what arrived";
    EXPECT_FALSE(Present(recv + "/bad.bin"));
    EXPECT_TRUE(Statuses(contact, U("bad.bin")).empty());
    EXPECT_TRUE(Holds(recv + "/good.bin", good.data));
    EXPECT_EQ(Statuses(contact, U("good.bin")), std::vector<uint16_t>{400});
    EXPECT_NE(Unit().GetTransferError(), 0u);
}

// A refused file leaves nothing: a partial file it took up goes with its
// record, and the sender is never told that it arrived whole. An empty file
// whose sender names a CRC has a CRC of 0 here, which an acknowledgement
// would carry as "none computed": it is not acknowledged at all.
TEST_F(ReceiveSideTest, AFileWhoseCrcDiffersLeavesNothingAndIsNeverAcknowledgedAsWhole)
{
    SentFile big{"big.bin", "", Noise(1'000'000, 5), 1};
    SentFile empty{"empty.bin", "", "", 2};
    Start();
    SendPartThenAbort(big);
    ASSERT_EQ(Statuses(contact, U("big.bin.download")), std::vector<uint16_t>{390});

    Start();
    SendList({big, empty});
    Settle();
    Read();
    const AckSendEntry offer = mAnswers.verdicts[1];
    ASSERT_EQ(offer.verdict, kVerdictAccepted | kVerdictResumeData);
    ASSERT_EQ(mAnswers.verdicts[2].verdict, kVerdictAccepted);
    const std::string sent = big.data.substr(offer.resumeOffset);
    std::string arrived = sent;
    arrived[1234] ^= 0x20;
    SendNewFile(big, 1, offer.resumeOffset);
    for (size_t at = 0; at < sent.size(); at += 100'000) {
        const size_t end = std::min(sent.size(), at + 100'000);
        SendBlock(std::string_view(arrived).substr(at, end - at), kBlockPlain, Crc(sent.substr(0, end)));
    }
    SendNewFile(empty, 2);
    SendBlock("", kBlockPlain, 0x1234);
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(mAnswers.aborts.empty());
    ASSERT_EQ(mAnswers.acks.size(), 1u) << "the empty file is not acknowledged";
    EXPECT_EQ(mAnswers.acks[0].fileId, big.fileId);
    EXPECT_EQ(mAnswers.acks[0].crc, Crc(arrived)) << "a CRC the sender sees differ";
    EXPECT_TRUE(Tree(recv).empty());
    for (const char* name : {"big.bin", "big.bin.download", "empty.bin", "empty.bin.download"})
        EXPECT_TRUE(Statuses(contact, U(name)).empty()) << name;
    EXPECT_NE(Unit().GetTransferError(), 0u);
}

TEST_F(ReceiveSideTest, AnAbortedFileResumesFromWhatWasReallyWritten)
{
    const SentFile file{"big.bin", "", Noise(1'000'000, 5), 1};
    Start();
    SendPartThenAbort(file);
    const std::string partial = ReadFile(recv + "/big.bin.download");
    ASSERT_GT(partial.size(), 0u);
    EXPECT_TRUE(partial == file.data.substr(0, partial.size())) << "exactly the bytes written, no padding";
    EXPECT_EQ(Statuses(contact, U("big.bin.download")), std::vector<uint16_t>{390});
    EXPECT_TRUE(AnyContains(Logged(contact), "Partially received"));

    // The next call: this side offers the resume, the sender takes it.
    Start();
    SendList({file});
    Settle();
    Read();
    const AckSendEntry offer = mAnswers.verdicts[1];
    EXPECT_EQ(offer.verdict, kVerdictAccepted | kVerdictResumeData);
    EXPECT_EQ(offer.resumeOffset, partial.size());
    SendNewFile(file, 1, offer.resumeOffset);
    SendData(file, offer.resumeOffset);
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(mAnswers.aborts.empty());
    EXPECT_TRUE(Holds(recv + "/big.bin", file.data));
    ASSERT_EQ(mAnswers.acks.size(), 1u);
    EXPECT_EQ(mAnswers.acks[0].crc, Crc(std::string_view(file.data).substr(offer.resumeOffset)));
    EXPECT_FALSE(Present(recv + "/big.bin.download"));
    // The completed file's record takes the place of the partial's.
    EXPECT_EQ(Statuses(contact, U("big.bin")), std::vector<uint16_t>{400});
    EXPECT_TRUE(Statuses(contact, U("big.bin.download")).empty());
}

// A file whose data fits the write area has no byte on disk before its
// close: cut off, it is kept as it stands (what arrived of it is still on
// its way to the file), with the mark of the engine's own, so that the next
// call takes its place (it is no partial worth taking up) and the file
// arrives whole.
TEST_F(ReceiveSideTest, ASmallFileCutOffIsKeptAsTheEnginesOwnAndTheNextCallTakesItsPlace)
{
    const SentFile file{"small.bin", "", Noise(30'000, 6), 1};
    Start();
    SendList({file});
    SendNewFile(file, 1);
    SendBlock(std::string_view(file.data).substr(0, 10'000), kBlockPlain, 0);
    Settle();
    Deliver(BuildAbortSend(1, Options()));
    Settle();
    const std::string partial = recv + "/small.bin.download";
    ASSERT_TRUE(Present(partial));
    PartialMark mark;
    EXPECT_EQ(LookAtArrival(U(partial), &mark), ArrivalPlace::OwnPartial);
    EXPECT_EQ(mark.modDate, file.modDate);

    Start();
    SendAll({file});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
    EXPECT_TRUE(mAnswers.aborts.empty());
    EXPECT_TRUE(Holds(recv + "/small.bin", file.data));
    EXPECT_EQ(Tree(recv), std::vector<std::string>{"small.bin"});
}

// A file of 4 GiB or more is recorded with its whole size, and the record
// made for it holds 0xFFFFFFFF in its 32-bit size field. (Its first bytes are
// sent, the receive is given up, the partial file is made 4 GiB less 5 bytes
// long without writing them, and the next receive resumes it with the last
// five. The row the record is stored in has no 32-bit size: read back, the
// field is the size's low half.)
TEST_F(ReceiveSideTest, AFileOf4GiBIsRecordedWithTheLargest32BitSize)
{
    // The record of a received file, by its data and resource lengths.
    const struct {
        uint64_t data, rsrc;
        uint32_t size32;
    } sizes[] = {
        {5, 0, 5},
        {0xFFFFFFFEu, 1, 0xFFFFFFFFu},  // its own size
        {uint64_t{1} << 32, 0, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
        {uint64_t{5} << 30, 7, 0xFFFFFFFFu},
    };
    Start();
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.data + c.rsrc);
        DocHandle doc = NewDocHandle();
        ASSERT_NE(doc, nullptr);
        doc->localName = u"sized";
        doc->dataLength = c.data;
        doc->rsrcLength = c.rsrc;
        fpb record;
        ReceivedExtras extras;
        Unit().psd_DocToFPB(doc, record, extras);
        EXPECT_EQ(record.file_size, c.data + c.rsrc);
        EXPECT_EQ(record.file_size32, c.size32);
        DisposeDocHandle(doc);
    }

    constexpr uint64_t kSize = uint64_t{1} << 32;
    SentFile file{"huge.bin", "", "", 1};
    file.announcedData = kSize;
    const std::string head = "first", tail = "last5";
    Start();
    SendList({file});
    SendNewFile(file, 1);
    SendBlock(head, kBlockPlain, Crc(head));
    Settle();
    Deliver(BuildAbortSend(1, Options()));
    Settle();
    const std::string partial = recv + "/huge.bin.download";
    ASSERT_TRUE(Present(partial));
    struct stat before {};
    ASSERT_EQ(::stat(partial.c_str(), &before), 0);
    ASSERT_EQ(::truncate(partial.c_str(), static_cast<off_t>(kSize - tail.size())), 0);  // sparse
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), times, 0), 0);

    Start();
    SendList({file});
    Settle();
    Read();
    ASSERT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted | kVerdictResumeData);
    ASSERT_EQ(mAnswers.verdicts[1].resumeOffset, kSize - tail.size());
    SendNewFile(file, 1, kSize - tail.size());
    SendBlock(tail, kBlockPlain, Crc(tail));
    SendFinal();
    Settle();
    Read();
    ASSERT_EQ(mAnswers.acks.size(), 1u);
    struct stat received {};
    ASSERT_EQ(::stat((recv + "/huge.bin").c_str(), &received), 0);
    EXPECT_EQ(static_cast<uint64_t>(received.st_size), kSize);
    const fpb record = RecordOf(contact, "huge.bin");
    ASSERT_NE(record.file_id, 0u);
    EXPECT_EQ(record.file_status, 400);
    EXPECT_EQ(record.file_size, kSize);
}

TEST_F(ReceiveSideTest, APartialFileLongerThanTheFileIsNoResume)
{
    const SentFile file{"grown.bin", "", Noise(1000, 5), 1};
    WriteFile(recv + "/grown.bin.download", Noise(2000, 5));
    ASSERT_TRUE(transfertest::MarkAsOwnPartial(recv + "/grown.bin.download", SourceOf(file)));
    Start();
    SendAll({file});
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[1].resumeOffset, 0u);
    EXPECT_TRUE(Holds(recv + "/grown.bin", file.data));
}

// ---- partial files: the user's own, begun from this very file ------------------------------

using testfiles::OwnerAndMode;

// What a received file of this user's own, made new, is: "<uid> 0600".
std::string UsersOwn()
{
    return std::to_string(::getuid()) + " 0600";
}

// Gives `path`, and everything below it, to uid and gid 65534 (nobody): a
// file or folder another local user made. Needs root.
void GiveToAnotherUser(const std::string& path)
{
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
}

// Run on the partial file "x.bin.download" just before it is opened to be
// written to (a resume): it changes between the open's look at it and the
// open itself.
std::function<void(const char* path)> gBeforeResumeOpen;
int ResumeOpen(const char* path, int flags, mode_t mode)
{
    const std::string_view at(path);
    if (gBeforeResumeOpen && (flags & O_ACCMODE) == O_RDWR && at.ends_with("/x.bin.download") &&
        at.find("/.vdstreams/") == std::string_view::npos)
        gBeforeResumeOpen(path);
    return ::open(path, flags, mode);
}

// A cut download's partial file is taken up (resumed, deleted as stale, or
// moved aside) only while it is a plain file of the user's own that nobody
// else may write, and its mark only while the mark, and the stream store
// that keeps it, are the user's alone; the same goes for the creation time
// its dates are judged by. What another local user could have written at
// the arrival name, or changed there, with a mark that names it, is left
// alone and the file is refused with a text that says what stands there
// and what the user can do (also a file of the user's own whose mark is not
// theirs alone: nothing says a transfer wrote it); a creation time not
// theirs alone is not believed. The file is judged again through the very handle that
// would write it. A partial file taken up ends as a received file of the
// user's own, with a new file's mode. Giving a file to another user (uid
// 65534) needs root, which CI is.
TEST_F(ReceiveSideTest, APartialFileAndItsMarkAreTakenUpOnlyWhenTheyAreTheUsersOwnAlone)
{
    enum class Outcome { Refused, RefusedAtOpen, Whole, Resumed, MovedAside };
    const bool root = ::geteuid() == 0;
    const SentFile file{"x.bin", "", Noise(1'000'000, 21), 1};
    const std::string partial = recv + "/x.bin.download";
    const std::string store = recv + "/.vdstreams", markFolder = store + "/VD_PartialSource";
    const std::string mark = markFolder + "/x.bin.download", createdFolder = store + "/VD_CreationTime";
    const std::string otherOwner = "Not receiving file \"x.bin\" because \"x.bin.download\", which stands where its "
                                   "data would arrive, belongs to another user; it is left alone. Have it removed, or "
                                   "download into another folder, to receive the file.";
    const std::string othersWrite = "Not receiving file \"x.bin\" because \"x.bin.download\", which stands where its "
                                    "data would arrive, can be written by other users; it is left alone. Move it away, "
                                    "or download into another folder, to receive the file.";
    const std::string markNotOurs = "Not receiving file \"x.bin\" because \"x.bin.download\" stands where its data "
                                    "would arrive, and no transfer can take it up because its mark, in the folder "
                                    "\".vdstreams\", is not yours alone; it is left alone. Move or rename it to receive "
                                    "the file.";
    const std::string storeNotOurs = "\"x.bin.download\" stood where the data of \"x.bin\" arrives, and no transfer "
                                     "can take it up because the folder's \".vdstreams\", where a transfer keeps the "
                                     "mark that lets a cut download resume, is not yours alone, so no download into "
                                     "this folder can be resumed: it was moved, unchanged, to \"x.bin.download (1)\", "
                                     "and the whole file is received.";
    const auto storeIs = [](const std::string& what) {
        return "\"x.bin.download\" stood where the data of \"x.bin\" arrives, and no transfer can take it up because "
               "the folder's \".vdstreams\", where a transfer keeps the mark that lets a cut download resume, " +
               what +
               ", so no download into this folder can be resumed: it was moved, unchanged, to "
               "\"x.bin.download (1)\", and the whole file is received.";
    };
    const std::string storeNotAFolder = storeIs("is a file or a link, not a folder");
    const std::string markFolderNotAFolder = storeIs("holds a file or a link where its folder of marks belongs");
    const std::string creationNotBelieved = "Not resuming transfer of partially received file \"x.bin\" because the "
                                            "file creation dates do not match.  Will request full file be transferred.";
    std::string creationRecord;  // the cut file's creation time, as its stream keeps it
    const struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;              // after the cut, before the next call
        std::function<void(const char*)> atOpen;  // on the partial just before it is opened to be resumed
        Outcome outcome;
        const std::string& said;
    } cases[] = {
        {"a file another user planted, writable by all, with a mark and a creation time naming it", true,
         [&] {
             std::filesystem::remove_all(store);
             std::filesystem::remove(partial);
             WriteFile(partial, Noise(60, 3));
             ASSERT_EQ(::chmod(partial.c_str(), 0666), 0);
             ASSERT_TRUE(transfertest::MarkAsOwnPartial(partial, SourceOf(file)));
             std::filesystem::create_directories(createdFolder);
             WriteFile(createdFolder + "/x.bin.download", creationRecord);
             GiveToAnotherUser(partial);
             GiveToAnotherUser(store);
         },
         {}, Outcome::Refused, otherOwner},
        {"the partial given to another user", true, [&] { GiveToAnotherUser(partial); }, {}, Outcome::Refused,
         otherOwner},
        {"the partial writable by everybody", false, [&] { ASSERT_EQ(::chmod(partial.c_str(), 0666), 0); }, {},
         Outcome::Refused, othersWrite},
        {"the partial writable by its group", false, [&] { ASSERT_EQ(::chmod(partial.c_str(), 0620), 0); }, {},
         Outcome::Refused, othersWrite},
        {"the stream store writable by everybody", false, [&] { ASSERT_EQ(::chmod(store.c_str(), 0777), 0); }, {},
         Outcome::MovedAside, storeNotOurs},
        {"the mark's folder of another user", true, [&] { GiveToAnotherUser(markFolder); }, {}, Outcome::MovedAside,
         storeNotOurs},
        {"the stream store a file of the user's own", false,
         [&] {
             std::filesystem::remove_all(store);
             WriteFile(store, "THE USER'S");
             ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
         },
         {}, Outcome::MovedAside, storeNotAFolder},
        {"the stream store a link of the user's own to a folder of theirs", false,
         [&] {
             std::filesystem::remove_all(store);
             ASSERT_EQ(::symlink(outside.c_str(), store.c_str()), 0);
         },
         {}, Outcome::MovedAside, storeNotAFolder},
        {"the mark's folder a link of the user's own to a folder of theirs", false,
         [&] {
             std::filesystem::remove_all(markFolder);
             ASSERT_EQ(::symlink(outside.c_str(), markFolder.c_str()), 0);
         },
         {}, Outcome::MovedAside, markFolderNotAFolder},
        {"the mark of another user", true, [&] { GiveToAnotherUser(mark); }, {}, Outcome::Refused, markNotOurs},
        {"the mark writable by everybody", false, [&] { ASSERT_EQ(::chmod(mark.c_str(), 0666), 0); }, {},
         Outcome::Refused, markNotOurs},
        {"the creation time's folder of another user", true, [&] { GiveToAnotherUser(createdFolder); }, {},
         Outcome::Whole, creationNotBelieved},
        {"the partial made writable by everybody as it is opened to be written", false, {},
         [](const char* path) { ASSERT_EQ(::chmod(path, 0666), 0); }, Outcome::RefusedAtOpen, othersWrite},
        {"the partial given to another user as it is opened to be written", true, {},
         [](const char* path) { ASSERT_EQ(::lchown(path, 65534, 65534), 0); }, Outcome::RefusedAtOpen, otherOwner},
        {"the partial readable by everybody", false, [&] { ASSERT_EQ(::chmod(partial.c_str(), 0644), 0); }, {},
         Outcome::Resumed, creationNotBelieved},
        {"nothing changed", false, {}, {}, Outcome::Resumed, creationNotBelieved},
    };
    plat::ScopedSysCall opens(plat::SysCalls().open, &ResumeOpen);
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        if (c.needsRoot && !root) {
            skipped.push_back(c.what);
            continue;
        }
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start();
        SendPartThenAbort(file);
        ASSERT_EQ(LookAtArrival(U(partial)), ArrivalPlace::OwnPartial);
        creationRecord = ReadFile(createdFolder + "/x.bin.download");
        ASSERT_EQ(creationRecord.size(), 12u);
        if (c.plant) c.plant();
        const std::string before = ReadFile(partial), ownerAndMode = OwnerAndMode(partial);
        const auto earlier = Logged(contact);
        const auto saidBefore = std::count(earlier.begin(), earlier.end(), c.said);

        Start();
        gBeforeResumeOpen = c.atOpen;
        const AckSendEntry offer = SendOffered(file);
        gBeforeResumeOpen = nullptr;
        const bool offered = c.outcome == Outcome::Resumed || c.outcome == Outcome::RefusedAtOpen;
        EXPECT_EQ(offer.verdict, c.outcome == Outcome::Refused ? kVerdictExists
                                 : offered                     ? kVerdictAccepted | kVerdictResumeData
                                                               : kVerdictAccepted);
        EXPECT_EQ(offer.resumeOffset, offered ? before.size() : 0u);
        const auto logged = Logged(contact);
        const bool said = std::count(logged.begin(), logged.end(), c.said) == saidBefore + 1;
        switch (c.outcome) {
            case Outcome::Refused:
            case Outcome::RefusedAtOpen:
                EXPECT_TRUE(said) << testing::PrintToString(logged);
                EXPECT_TRUE(mAnswers.acks.empty());
                EXPECT_FALSE(Present(recv + "/x.bin"));
                EXPECT_TRUE(Holds(partial, before)) << "left alone";
                if (c.outcome == Outcome::Refused) {
                    EXPECT_EQ(OwnerAndMode(partial), ownerAndMode);
                }
                break;
            case Outcome::Whole:
                EXPECT_TRUE(said) << testing::PrintToString(logged);
                EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
                EXPECT_EQ(OwnerAndMode(recv + "/x.bin"), UsersOwn());
                EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
                break;
            case Outcome::Resumed:
                EXPECT_FALSE(said) << testing::PrintToString(logged);
                ASSERT_EQ(mAnswers.acks.size(), 1u);
                EXPECT_EQ(mAnswers.acks[0].crc, Crc(std::string_view(file.data).substr(offer.resumeOffset)));
                EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
                EXPECT_EQ(OwnerAndMode(recv + "/x.bin"), UsersOwn()) << "a new file's mode";
                EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
                break;
            case Outcome::MovedAside:
                EXPECT_TRUE(said) << testing::PrintToString(logged);
                EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
                EXPECT_TRUE(Holds(recv + "/x.bin.download (1)", before)) << "moved aside unchanged";
                EXPECT_EQ(OwnerAndMode(recv + "/x.bin.download (1)"), ownerAndMode);
                EXPECT_EQ(Tree(recv), (std::vector<std::string>{"x.bin", "x.bin.download (1)"}));
                break;
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "giving a file to another user needs root: " << testing::PrintToString(skipped);
}

// Writes the mark of the 32-byte layout an earlier version wrote for the
// file at `path`: its date and the file's identity.
void WriteIdentifiedMark(const std::string& path, uint32_t modDate)
{
    plat::FileIdentity file;
    bool isFile = false;
    ASSERT_EQ(plat::GetFileIdentity(path, file, isFile), 0u);
    std::string bytes(32, '\0');
    auto put = [&](size_t at, uint64_t value, size_t size) {
        for (size_t i = 0; i < size; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * (size - 1 - i)));
    };
    put(0, modDate, 4);
    put(4, file.device, 8);
    put(12, file.inode, 8);
    put(20, static_cast<uint64_t>(file.born.tv_sec), 8);
    put(28, file.bornKnown ? static_cast<uint64_t>(file.born.tv_nsec) : 0xFFFFFFFFu, 4);
    const size_t slash = path.rfind('/');
    WriteFile(path.substr(0, slash) + "/.vdstreams/VD_PartialSource" + path.substr(slash), bytes);
}

// A partial file is taken up only for the very file it was begun from: the
// same sender (the server a page's call reaches, by its transport, address
// and port, or the contact that calls), the same announced lengths, the
// same modification and creation dates, and, from a server, whose file ids
// name its queued files from call to call, the same file id. Another file
// of its name, also one of the same dates, length and id from another
// server or contact, or the server's own file rewritten in place with the
// same length (its dates moved), finds it stale: the log and the page hear
// why, it is deleted, and the whole file comes with its own bytes only. So
// does a partial file whose mark, of the 32-byte layout an earlier version
// wrote, says nothing of where its bytes came from. A partial file that is
// not the very file its mark names (another device, inode number, birth
// time or generation number) is moved aside unchanged. A file whose own
// announcement gives another modification date or length than its list did
// (it was rewritten between the two) has the resume refused as it opens: it
// fails, and nothing of it is written onto the partial file. (A caller's
// file ids name one upload each: a page that uploads a cut file again
// queues it anew, and it resumes.)
TEST_F(ReceiveSideTest, APartialFileIsTakenUpOnlyForTheFileOfTheSenderItWasBegunFrom)
{
    enum class Outcome { Resumed, Stale, Aside, RefusedAtOpen };
    const uint32_t otherSender = AddContact("other sender", "CR");
    const SentFile cut{"x.bin", "", Noise(1'000'000, 31), 7};
    auto like = [&](uint32_t seed, const std::function<void(SentFile&)>& change) {
        SentFile file{"x.bin", "", Noise(1'000'000, seed), 7};
        if (change) change(file);
        return file;
    };
    auto again = [&](const std::function<void(SentFile&)>& change) {
        SentFile file = cut;
        change(file);
        return file;
    };
    const std::string partial = recv + "/x.bin.download";
    auto notResuming = [](const std::string& because) {
        return "Not resuming transfer of partially received file \"x.bin\" because " + because +
               ".  Will request full file be transferred.";
    };
    const std::string anotherSource = notResuming("it was begun from another file, or from another server's file");
    const std::string unsourced = notResuming(
        "its mark, left by an earlier version, does not tell which server's file it was begun from");
    const std::string modified = notResuming("the file modification dates do not match");
    const std::string created = notResuming("the file creation dates do not match");
    const std::string otherFile = "\"x.bin.download\" stood where the data of \"x.bin\" arrives, and no transfer can "
                                  "take it up because its mark was written for a file that is no longer there: it was "
                                  "moved, unchanged, to \"x.bin.download (1)\", and the whole file is received.";
    const std::string unjudged;
    // A call: its contact (0: the fixture's sender), and for a call this
    // side placed for a page (a download), the server's address and the
    // transport it is reached over.
    struct Call {
        uint32_t who;
        const char* server;
        const char* method;
    };
    const Call caller{0, nullptr, nullptr}, page{0, "127.0.0.1#5000", "TCP/IP"};
    const struct Case {
        const char* what;
        Call first, next;
        SentFile file;  // the next call's
        bool oldMark;   // the mark rewritten in the 32-byte layout after the cut
        Outcome outcome;
        const std::string& said;  // what the log hears (a resumed file: never this; empty: not judged)
        // Made to what the mark says of the file after the cut (it is
        // written again, whole and sound).
        std::function<void(plat::FileIdentity&)> named = {};
        // What the next call's list says of the file, where not the file itself.
        const SentFile* listed = nullptr;
        bool birthTimes = true;  // the file system keeps them (else only generation numbers)
    } cases[] = {
        {"the same file of the same caller", caller, caller, cut, false, Outcome::Resumed, anotherSource},
        {"the same file of the same caller, queued again under another id", caller, caller,
         again([](SentFile& f) { f.fileId = 8; }), false, Outcome::Resumed, anotherSource},
        {"another caller's file of the same name, dates, id and length", caller, {otherSender, nullptr, nullptr},
         like(32, {}), false, Outcome::Stale, anotherSource},
        {"another data length", caller, caller, like(34, [](SentFile& f) { f.data = Noise(1'000'001, 34); }), false,
         Outcome::Stale, anotherSource},
        {"a resource fork announced", caller, caller, like(35, [](SentFile& f) { f.rsrc = "fork"; }), false,
         Outcome::Stale, anotherSource},
        {"another modification date", caller, caller, like(37, [](SentFile& f) { f.modDate += 60; }), false,
         Outcome::Stale, modified},
        {"another creation date", caller, caller, like(38, [](SentFile& f) { f.createDate += 60; }), false,
         Outcome::Stale, created},
        {"the same file of the same server, named by two pages' calls", page, page, cut, false, Outcome::Resumed,
         anotherSource},
        {"another file of the same server, of the same name, dates and length", page, page,
         like(33, [](SentFile& f) { f.fileId = 8; }), false, Outcome::Stale, anotherSource},
        {"another server's file of the same name, dates, id and length", page, {0, "127.0.0.1#5001", "TCP/IP"},
         like(36, {}), false, Outcome::Stale, anotherSource},
        {"the same address and port over another transport", page, {0, "127.0.0.1#5000", "UDT"}, like(39, {}), false,
         Outcome::Stale, anotherSource},
        {"the server's file rewritten in place with the same length, modified since", page, page,
         like(40, [](SentFile& f) { f.modDate += 1; }), false, Outcome::Stale, modified},
        {"the server's file made anew in place with the same length and modification date", page, page,
         like(41, [](SentFile& f) { f.createDate += 1; }), false, Outcome::Stale, created},
        {"the server's file rewritten after its list, which gave the partial's dates", page, page,
         like(42, [](SentFile& f) { f.modDate += 1; }), false, Outcome::RefusedAtOpen, unjudged, {}, &cut},
        {"the server's file rewritten after its list, which gave the partial's length", page, page,
         like(43, [](SentFile& f) { f.data = Noise(1'000'001, 43); }), false, Outcome::RefusedAtOpen, unjudged, {},
         &cut},
        {"a mark of the 32-byte layout", caller, caller, cut, true, Outcome::Stale, unsourced},
        {"a mark naming a file on another device", caller, caller, cut, false, Outcome::Aside, otherFile,
         [](plat::FileIdentity& f) { f.device ^= 1; }},
        {"a mark naming another inode number", caller, caller, cut, false, Outcome::Aside, otherFile,
         [](plat::FileIdentity& f) { f.inode ^= 1; }},
        {"a mark naming another birth second", caller, caller, cut, false, Outcome::Aside, otherFile,
         [](plat::FileIdentity& f) { f.born.tv_sec ^= 1; }},
        {"a mark naming another birth nanosecond", caller, caller, cut, false, Outcome::Aside, otherFile,
         [](plat::FileIdentity& f) { f.born.tv_nsec ^= 1; }},
        {"a mark naming another generation number, where the file system keeps no birth times", caller, caller, cut,
         false, Outcome::Aside, otherFile, [](plat::FileIdentity& f) { f.generation ^= 1; }, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const testid::IdentityParts parts(c.birthTimes, true);
        auto start = [&](const Call& call) {
            Start(56, true, call.who);
            if (!call.server) return;
            // A call this side placed for a page, to the server at that address.
            OpenComm& comm = Connection().comm;
            comm.mIsCall = 1;
            comm.SetDeleteTempClient(1);
            comm.mAddress = call.server;
            const size_t method = std::strlen(call.method);
            comm.mMethodName[0] = static_cast<unsigned char>(method);
            std::memcpy(&comm.mMethodName[1], call.method, method);
            comm.mRequestList = {{7, u""}, {8, u""}};
        };
        start(c.first);
        SendPartThenAbort(cut);
        ASSERT_EQ(LookAtArrival(U(partial)), ArrivalPlace::OwnPartial);
        const std::string begun = ReadFile(partial);
        ASSERT_GT(begun.size(), 0u);
        if (c.oldMark) WriteIdentifiedMark(partial, cut.modDate);
        if (c.named) {
            PartialMark mark;
            ASSERT_EQ(ReadPartialSource(U(partial), mark), MarkRead::Read);
            ASSERT_TRUE(mark.file.bornKnown == c.birthTimes && mark.file.generationKnown)
                << "the test folder's file system keeps birth times and generation numbers";
            c.named(mark.file);
            ASSERT_TRUE(WritePartialSource(U(partial), mark.source, mark.file));
        }
        const uint32_t who = c.next.who != 0 ? c.next.who : contact;
        const auto earlier = Logged(who);
        const auto before = std::count(earlier.begin(), earlier.end(), c.said);

        start(c.next);
        const AckSendEntry offer = SendOffered(c.file, c.listed);
        const bool offered = c.outcome == Outcome::Resumed || c.outcome == Outcome::RefusedAtOpen;
        EXPECT_EQ(offer.verdict, offered ? kVerdictAccepted | kVerdictResumeData : kVerdictAccepted);
        EXPECT_EQ(offer.resumeOffset, offered ? begun.size() : 0u);
        switch (c.outcome) {
            case Outcome::Resumed:
            case Outcome::Stale:
                EXPECT_TRUE(mAnswers.aborts.empty());
                ASSERT_EQ(mAnswers.acks.size(), 1u);
                EXPECT_TRUE(Holds(recv + "/x.bin", c.file.data)) << "the file's own bytes, whole";
                EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
                break;
            case Outcome::Aside:
                EXPECT_TRUE(mAnswers.aborts.empty());
                ASSERT_EQ(mAnswers.acks.size(), 1u);
                EXPECT_TRUE(Holds(recv + "/x.bin", c.file.data)) << "the file's own bytes, whole";
                EXPECT_TRUE(Holds(recv + "/x.bin.download (1)", begun)) << "moved aside unchanged";
                EXPECT_EQ(Tree(recv), (std::vector<std::string>{"x.bin", "x.bin.download (1)"}));
                break;
            case Outcome::RefusedAtOpen:
                ASSERT_EQ(mAnswers.aborts.size(), 1u);
                EXPECT_EQ(mAnswers.aborts[0].fileId, c.file.fileId);
                EXPECT_TRUE(mAnswers.acks.empty());
                EXPECT_FALSE(Present(recv + "/x.bin"));
                EXPECT_EQ(ReadFile(partial), begun) << "nothing of the rewritten file lands on it, nor is it cut";
                EXPECT_EQ(Mentions(Logged(who), "Partially received"), Mentions(earlier, "Partially received"))
                    << "nothing of this file is recorded as its part: " << testing::PrintToString(Logged(who));
                break;
        }
        if (c.said.empty()) continue;
        const auto logged = Logged(who);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), c.said), before + (c.outcome == Outcome::Resumed ? 0 : 1))
            << testing::PrintToString(logged);
    }
}

// Where the file system keeps no birth time (ext4 made with 128-byte inodes,
// some network file systems), a cut download's partial file is known again
// by its inode's generation number: the next call takes it up where it
// stopped. Played here on the test folder's own file system, its birth
// times hidden. That must keep generation numbers (ext4, XFS and Btrfs do;
// tmpfs does not): where it keeps none the case cannot be played, and it is
// skipped with its reason (a file system that keeps neither is the case
// "nothing identifies a file" of
// APartialFileNoTransferCanTakeUpIsMovedAsideUnchangedAndTheWholeFileComes).
TEST_F(ReceiveSideTest, ACutDownloadResumesWhereTheFileSystemKeepsNoBirthTimes)
{
    if (!testid::KeepsGenerations(recv))
        GTEST_SKIP() << "the file system of the test folder " << recv
                     << " keeps no generation numbers, so a file cannot be known by them there";
    const testid::IdentityParts noBirthTimes(false, true);
    const SentFile file{"x.bin", "", Noise(1'000'000, 41), 1};
    const std::string partial = recv + "/x.bin.download";
    auto start = [&] {
        Start();
        Connection().comm.mRequestList = {{static_cast<int32_t>(file.fileId), u""}};
    };
    start();
    SendPartThenAbort(file);
    const std::string begun = ReadFile(partial);
    ASSERT_GT(begun.size(), 0u);
    EXPECT_EQ(LookAtArrival(U(partial)), ArrivalPlace::OwnPartial);

    start();
    const AckSendEntry offer = SendOffered(file);
    EXPECT_EQ(offer.verdict, kVerdictAccepted | kVerdictResumeData);
    EXPECT_EQ(offer.resumeOffset, begun.size());
    EXPECT_TRUE(mAnswers.aborts.empty());
    EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
    EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
}

// An ext4 file system made with 128-byte inodes, which keep no birth time
// (as older tools made small file systems), loop-mounted at `folder` for
// the life of the object, its image beside the folder; both go at the end.
// Mounting needs root.
class Ext4WithoutBirthTimes {
public:
    explicit Ext4WithoutBirthTimes(std::string folder) : mFolder(std::move(folder)), mImage(mFolder + ".img")
    {
        std::filesystem::create_directories(mFolder);
        int status = -1;
        mSaid = testshell::Output("truncate -s 16M '" + mImage + "' 2>&1 && mkfs.ext4 -q -F -I 128 '" + mImage +
                                      "' 2>&1 && mount -o loop '" + mImage + "' '" + mFolder + "' 2>&1",
                                  &status);
        mMounted = status == 0;
    }
    ~Ext4WithoutBirthTimes()
    {
        // The loop device goes with the mount (mount -o loop sets it to).
        if (mMounted && std::system(("umount '" + mFolder + "' 2>/dev/null").c_str()) != 0)
            (void)std::system(("umount -l '" + mFolder + "'").c_str());
        std::filesystem::remove(mImage);
        std::filesystem::remove(mFolder);
    }
    Ext4WithoutBirthTimes(const Ext4WithoutBirthTimes&) = delete;
    Ext4WithoutBirthTimes& operator=(const Ext4WithoutBirthTimes&) = delete;
    bool Mounted() const { return mMounted; }
    const std::string& Said() const { return mSaid; }

private:
    std::string mFolder;
    std::string mImage;
    std::string mSaid;
    bool mMounted = false;
};

// The same on a real file system without birth times: ext4 made with
// 128-byte inodes, loop-mounted for the test. A cut download resumes where
// it stopped; a file of the user's put in its partial file's place (at the
// inode number the partial had, which ext4 gives again at once) is not
// taken for it, but moved aside unchanged. Mounting needs root, which CI is.
TEST_F(ReceiveSideTest, ACutDownloadResumesOnARealExt4FileSystemWithoutBirthTimes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop-mounting an ext4 image needs root";
    const std::string home = recv;
    {
        const Ext4WithoutBirthTimes disk(mDir + "/ext4");
        ASSERT_TRUE(disk.Mounted()) << disk.Said();
        recv = mDir + "/ext4/in";
        std::filesystem::create_directories(recv);
        const SentFile file{"x.bin", "", Noise(1'000'000, 51), 1};
        const std::string partial = recv + "/x.bin.download";
        auto start = [&] {
            Start();
            Connection().comm.mRequestList = {{static_cast<int32_t>(file.fileId), u""}};
        };
        for (const bool replaced : {false, true}) {
            SCOPED_TRACE(replaced ? "a file of the user's in the partial's place" : "the partial file itself");
            start();
            SendPartThenAbort(file);
            const std::string begun = ReadFile(partial);
            ASSERT_GT(begun.size(), 0u);
            plat::FileIdentity was;
            bool isFile = false;
            ASSERT_EQ(plat::GetFileIdentity(partial, was, isFile), 0u);
            EXPECT_FALSE(was.bornKnown) << "the file system keeps no birth times";
            EXPECT_TRUE(was.generationKnown);
            std::string mine;
            if (replaced) {
                ASSERT_EQ(::unlink(partial.c_str()), 0);
                mine = "THE USER'S OWN BYTES";
                WriteFile(partial, mine);
                ASSERT_EQ(::chmod(partial.c_str(), 0600), 0);
                plat::FileIdentity now;
                ASSERT_EQ(plat::GetFileIdentity(partial, now, isFile), 0u);
                std::printf("the user's file %s the partial file's inode number\n",
                            now.inode == was.inode ? "took" : "did not take");
            }

            start();
            const AckSendEntry offer = SendOffered(file);
            EXPECT_EQ(offer.verdict, replaced ? kVerdictAccepted : kVerdictAccepted | kVerdictResumeData);
            EXPECT_EQ(offer.resumeOffset, replaced ? 0u : begun.size());
            EXPECT_TRUE(mAnswers.aborts.empty());
            EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
            if (replaced) {
                EXPECT_TRUE(Holds(recv + "/x.bin.download (1)", mine));
                EXPECT_EQ(Tree(recv), (std::vector<std::string>{"x.bin", "x.bin.download (1)"}));
            } else {
                EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
            }
            std::filesystem::remove_all(recv);
            std::filesystem::create_directories(recv);
        }
        // Nothing of the call stays in the file system before it goes.
        recv = home;
        Start();
    }
}

// Writes 32 garbled bytes over the mark at `mark`: read as the 32-byte
// layout, whose birth time reads as unknown, so that it names no file.
void GarbleIntoEarlyMark(const std::string& mark)
{
    std::string bytes = Noise(32, 5);
    bytes[0] = 'x';                       // not the present layout's magic
    bytes[28] = static_cast<char>(0xF0);  // nanoseconds past a second: no birth time
    WriteFile(mark, bytes);
}

// Writes the mark at `mark` anew, sound, but without its file's identity.
void RewriteWithoutIdentity(const std::string& mark)
{
    const std::string store = "/.vdstreams/VD_PartialSource";
    const size_t at = mark.rfind(store);
    ASSERT_NE(at, std::string::npos);
    const std::string partial = mark.substr(0, at) + mark.substr(at + store.size());
    plat::FileIdentity none;
    bool isFile = false;
    ASSERT_EQ(plat::GetFileIdentity(partial, none, isFile), 0u);
    none.bornKnown = false;
    none.generationKnown = false;
    none.generation = 0;
    ASSERT_TRUE(WritePartialSource(U(partial), PartialSource{"contact sender", 0, 1'000'000, 0, 0}, none));
}

// A file of the user's own at a file's arrival name, with a mark of the
// user's own, that no transfer can take up (nothing identifies it where the
// file system keeps neither birth times nor generation numbers; its mark is
// cut short, grown, garbled, of the first layout, or names no file, which is
// told as such and not blamed on a file system that does tell files apart)
// never blocks the name: it is moved aside unchanged under a name that is
// not hidden, the log and the page hear where to and why, and the whole file
// comes. Only where no
// such name fits is the file refused, with a text that says what the user
// can do; the partial file stays as it was.
TEST_F(ReceiveSideTest, APartialFileNoTransferCanTakeUpIsMovedAsideUnchangedAndTheWholeFileComes)
{
    // A name whose download name fits in 255 bytes, and no name beside it does.
    std::string longName;
    for (size_t i = 0; i < 81; ++i)
        longName += "\xE5\xAD\x97";  // U+5B57, three bytes
    longName += "nnn";
    const std::string markOf = "/.vdstreams/VD_PartialSource/";
    const struct Case {
        const char* what;
        std::string name;
        bool identities;  // the file system keeps birth times or generation numbers
        std::function<void(const std::string& mark)> change;
        const char* because;
        bool movable;
    } cases[] = {
        {"nothing identifies a file", "x.bin", false, {},
         "the file system keeps nothing that tells it apart from a file made later in its place", true},
        {"its mark cut short", "x.bin", true, [](const std::string& mark) { ASSERT_EQ(::truncate(mark.c_str(), 40), 0); },
         "its mark is damaged", true},
        {"its mark grown", "x.bin", true,
         [](const std::string& mark) { std::ofstream(mark, std::ios::binary | std::ios::app) << '\0'; },
         "its mark is damaged", true},
        {"its mark garbled", "x.bin", true,
         [](const std::string& mark) {
             std::string bytes = ReadFile(mark);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
             WriteFile(mark, bytes);
         },
         "its mark is damaged", true},
        {"its mark of the first layout, the date alone", "x.bin", true,
         [](const std::string& mark) { WriteFile(mark, std::string("\xB2\xD0\x5E\x00", 4)); },
         "its mark, of an early form, does not tell which file it belongs to", true},
        {"its mark of the 32-byte layout garbled so that it names no file", "x.bin", true, GarbleIntoEarlyMark,
         "its mark, of an early form, does not tell which file it belongs to", true},
        {"its mark written without the file's identity", "x.bin", true, RewriteWithoutIdentity,
         "its mark does not tell which file it belongs to", true},
        {"its mark of the 32-byte layout garbled where nothing identifies a file", "x.bin", false, GarbleIntoEarlyMark,
         "the file system keeps nothing that tells it apart from a file made later in its place", true},
        {"its mark garbled, and no name beside it fits", longName, true,
         [](const std::string& mark) {
             std::string bytes = ReadFile(mark);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
             WriteFile(mark, bytes);
         },
         "its mark is damaged", false},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const testid::IdentityParts parts(c.identities, c.identities);
        ++id;
        const SentFile file{c.name, "", Noise(1'000'000, 42 + id), id};
        const std::string arrival = c.name + ".download", aside = arrival + " (1)";
        Start();
        SendPartThenAbort(file);
        if (c.change) c.change(recv + markOf + arrival);
        const std::string begun = ReadFile(recv + "/" + arrival);
        ASSERT_GT(begun.size(), 0u);
        ASSERT_EQ(LookAtArrival(U(recv + "/" + arrival)), ArrivalPlace::OwnFileNoTransferCanTakeUp);
        const std::string said =
            c.movable ? "\"" + arrival + "\" stood where the data of \"" + c.name +
                            "\" arrives, and no transfer can take it up because " + c.because +
                            ": it was moved, unchanged, to \"" + aside + "\", and the whole file is received."
                      : "Not receiving file \"" + c.name + "\" because \"" + arrival +
                            "\" stands where its data would arrive, and no transfer can take it up because " +
                            c.because + "; it could not be moved aside. Move or rename it to receive the file.";
        const auto earlier = Logged(contact);
        const auto before = std::count(earlier.begin(), earlier.end(), said);

        Start();
        const AckSendEntry offer = SendOffered(file);
        EXPECT_EQ(offer.verdict, kVerdictAccepted);
        EXPECT_EQ(offer.resumeOffset, 0u);
        const auto logged = Logged(contact);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), said), before + 1) << testing::PrintToString(logged);
        if (!c.movable) {
            EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
            EXPECT_TRUE(mAnswers.acks.empty());
            EXPECT_TRUE(Holds(recv + "/" + arrival, begun)) << "left as it was";
            EXPECT_EQ(Tree(recv), std::vector<std::string>{arrival});
            continue;
        }
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_TRUE(Holds(recv + "/" + c.name, file.data));
        EXPECT_TRUE(Holds(recv + "/" + aside, begun)) << "moved aside unchanged";
        EXPECT_EQ(Tree(recv), (std::vector<std::string>{c.name, aside}));
    }
}

// Owner, mode and bytes of everything below `folder` (links not followed),
// one line each, in order: what another user keeps there, to be compared.
std::vector<std::string> Holdings(const std::string& folder)
{
    std::vector<std::string> out;
    std::vector<std::string> paths{folder};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            out.push_back(path + " gone");
            continue;
        }
        std::string line = path + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) line += " " + ReadFile(path);
        out.push_back(line);
    }
    return out;
}

// In a folder others may write (a team's folder, one open to all), another
// user who received there first keeps the stream store ".vdstreams" (theirs
// alone): no transfer of this user can keep the mark of a partial file
// there. A download cut there keeps no partial file, which no later
// download could take up: it goes, by what it is, with a text that says
// why, and the next download of the name arrives whole, also once the other
// user's store is gone. A file of the user's own left there unmarked (by a
// receive that was killed) never blocks the name either: the next download
// moves it aside unchanged ("<arrival name> (n)") and arrives whole, with a
// text that says why no download there can be resumed. The other user's
// store and all it holds stay as they were. Needs root (another user's
// store).
TEST_F(ReceiveSideTest, ACutDownloadWhereAnotherUserKeepsTheStreamStoreNeverBlocksItsName)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a stream store of another user (uid 65534) can be made only as root";
    const struct Case {
        const char* what;
        mode_t mode;
        gid_t group;
    } cases[] = {
        {"a folder open to all", 0777, 0},
        {"a team's folder, its group may write, new entries take its group", 02770, 65534},
    };
    const std::string store = recv + "/.vdstreams", arrival = recv + "/x.bin.download";
    const std::string because = "the folder's \".vdstreams\", where a transfer keeps the mark that lets a cut download "
                                "resume, belongs to another user, so no download into this folder can be resumed";
    const std::string unkept = "Partially received \"x.bin\", but it was not kept: no later download could take it "
                               "up, because " + because + ". The next download brings the whole file.";
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        ASSERT_EQ(::chown(recv.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(recv.c_str(), c.mode), 0);
        // The other user's store, as their receive left it: a mark and a
        // creation time of a file of theirs, and one under this file's
        // arrival name.
        std::filesystem::create_directories(store + "/VD_PartialSource");
        std::filesystem::create_directories(store + "/VD_CreationTime");
        WriteFile(store + "/VD_PartialSource/theirs.bin.download", Noise(90, 7));
        WriteFile(store + "/VD_PartialSource/x.bin.download", Noise(90, 8));
        WriteFile(store + "/VD_CreationTime/theirs.bin", Noise(12, 9));
        ASSERT_EQ(::chmod(store.c_str(), 0700), 0);
        GiveToAnotherUser(store);
        const std::vector<std::string> theirs = Holdings(store);
        auto receiveWhole = [&](const SentFile& file) {
            Start();
            const AckSendEntry offer = SendOffered(file);
            EXPECT_EQ(offer.verdict, kVerdictAccepted);
            EXPECT_EQ(offer.resumeOffset, 0u);
            EXPECT_TRUE(mAnswers.aborts.empty());
            ASSERT_EQ(mAnswers.acks.size(), 1u);
            EXPECT_EQ(mAnswers.acks[0].crc, Crc(file.data));
            EXPECT_TRUE(Holds(recv + "/x.bin", file.data));
            EXPECT_EQ(OwnerAndMode(recv + "/x.bin"), UsersOwn());
        };

        // Cut, twice: each time nothing of it stays, and the next download
        // of the name brings the whole file.
        for (unsigned round = 1; round <= 2; ++round) {
            SCOPED_TRACE("cut download " + std::to_string(round));
            ++id;
            const SentFile file{"x.bin", "", Noise(1'000'000, 60 + id), id};
            std::filesystem::remove(recv + "/x.bin");  // the last round's
            const size_t toldBefore = TimesLogged(contact, unkept);
            Start();
            SendPartThenAbort(file);
            EXPECT_EQ(TimesLogged(contact, unkept), toldBefore + 1) << testing::PrintToString(Logged(contact));
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(arrival)));
            receiveWhole(file);
            EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
            EXPECT_EQ(Holdings(store), theirs) << "the other user's store is left as it was";
        }

        // A partial file of the user's own left unmarked there by a receive
        // that was killed: moved aside unchanged, and the whole file comes.
        {
            SCOPED_TRACE("a file left unmarked by a killed receive");
            ++id;
            const SentFile file{"x.bin", "", Noise(1'000'000, 60 + id), id};
            std::filesystem::remove(recv + "/x.bin");
            const std::string begun = Noise(300'000, 70 + id);
            WriteFile(arrival, begun);
            ASSERT_EQ(::chmod(arrival.c_str(), 0600), 0);
            const std::string said = "\"x.bin.download\" stood where the data of \"x.bin\" arrives, and no transfer "
                                     "can take it up because " + because +
                                     ": it was moved, unchanged, to \"x.bin.download (1)\", and the whole file is "
                                     "received.";
            const size_t saidBefore = TimesLogged(contact, said);
            receiveWhole(file);
            EXPECT_EQ(TimesLogged(contact, said), saidBefore + 1) << testing::PrintToString(Logged(contact));
            EXPECT_TRUE(Holds(recv + "/x.bin.download (1)", begun)) << "moved aside unchanged";
            EXPECT_EQ(OwnerAndMode(recv + "/x.bin.download (1)"), UsersOwn());
            EXPECT_EQ(Holdings(store), theirs) << "the other user's store is left as it was";
        }

        // The other user's store gone after a cut (their engine removes it
        // once it holds nothing): the next download still arrives whole.
        {
            SCOPED_TRACE("the other user's store gone after the cut");
            ++id;
            const SentFile file{"x.bin", "", Noise(1'000'000, 60 + id), id};
            std::filesystem::remove(recv + "/x.bin");
            Start();
            SendPartThenAbort(file);
            std::filesystem::remove_all(store);
            receiveWhole(file);
        }
        EXPECT_EQ(Tree(recv), (std::vector<std::string>{"x.bin", "x.bin.download (1)"}));
        ASSERT_EQ(::chmod(recv.c_str(), 0755), 0);
    }
}

// A folder where no stream store can be made (mkdirat of ".vdstreams"
// fails: a full disk, say). While gMovedAtStore names a path, the first try
// to make the store (that of the cut's mark or dates, after the cut was
// judged to be at its name) moves "x.bin.download" there first; while
// gUndeletable is set, that name cannot be deleted.
std::string gRecvFolder, gMovedAtStore;
int NoStoreMkdirAt(int folder, const char* name, mode_t mode)
{
    if (std::string_view(name) == ".vdstreams") {
        if (!gMovedAtStore.empty()) {
            std::filesystem::rename(gRecvFolder + "/x.bin.download", gMovedAtStore);
            gMovedAtStore.clear();
        }
        errno = ENOSPC;
        return -1;
    }
    return ::mkdirat(folder, name, mode);
}
std::atomic<bool> gUndeletable{false};
int UndeletableUnlink(const char* path)
{
    if (gUndeletable && std::string_view(path).ends_with("/x.bin.download")) {
        errno = EBUSY;
        return -1;
    }
    return ::unlink(path);
}

// A cut download whose mark cannot be written could be taken up by no later
// download: it goes, and the log says so, also where the file system keeps
// nothing that tells a closed file apart from one made later in its place
// (no birth times, no generation numbers: an exFAT stick, say); the next
// download brings the whole file. One that cannot be deleted is told to
// stay, under its arrival name; nothing there then says a transfer wrote
// it, so the next download is refused and leaves it as it is. One moved
// away from its name as it was cut is left where it went, and the log says
// its name no longer led to it.
TEST_F(ReceiveSideTest, ACutDownloadThatCanKeepNoMarkIsGoneOrToldToStay)
{
    enum class Fate { Deleted, NotDeleted, MovedAway };
    const struct Case {
        const char* what;
        bool identities;  // the file system keeps birth times and generation numbers
        Fate fate;
    } cases[] = {
        {"deleted, where files are told apart", true, Fate::Deleted},
        {"deleted, where nothing tells a closed file apart", false, Fate::Deleted},
        {"not deleted, where files are told apart", true, Fate::NotDeleted},
        {"not deleted, where nothing tells a closed file apart", false, Fate::NotDeleted},
        {"moved away as it was cut, where nothing tells a closed file apart", false, Fate::MovedAway},
    };
    const std::string arrival = recv + "/x.bin.download", moved = recv + "/moved.bin";
    const std::string because = "because its mark could not be written";
    const std::string said[] = {
        "Partially received \"x.bin\", but it was not kept: no later download could take it up, " + because +
            ". The next download brings the whole file.",
        "Partially received \"x.bin\", which no later download could take up, " + because +
            "; but it could not be deleted and stays as \"x.bin.download\". Delete or move it: the next download of "
            "the file sets it aside only where it can tell it is a transfer's, else it is refused.",
        "Partially received \"x.bin\", but it was not kept: \"x.bin.download\" no longer led to it (it was moved or "
        "replaced meanwhile), and what stands there now is left alone.",
    };
    gRecvFolder = recv;
    plat::ScopedSysCall noStore(plat::SysCalls().mkdirAt, &NoStoreMkdirAt);
    plat::ScopedSysCall unlink(plat::SysCalls().unlink, &UndeletableUnlink);
    uint32_t id = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const testid::IdentityParts parts(c.identities, c.identities);
        ++id;
        const SentFile file{"x.bin", "", Noise(1'000'000, id), id};
        size_t before[3];
        for (size_t i = 0; i < 3; ++i)
            before[i] = TimesLogged(contact, said[i]);
        gUndeletable = c.fate == Fate::NotDeleted;
        Start();
        SendList({file});
        SendNewFile(file, 1);
        for (size_t at = 0; at < 700'000; at += 100'000)
            SendBlock(std::string_view(file.data).substr(at, 100'000), kBlockPlain, 0);
        Settle();
        if (c.fate == Fate::MovedAway) gMovedAtStore = moved;
        Deliver(BuildAbortSend(1, Options()));
        Settle();
        gUndeletable = false;
        EXPECT_TRUE(gMovedAtStore.empty());
        gMovedAtStore.clear();
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(TimesLogged(contact, said[i]), before[i] + (i == static_cast<size_t>(c.fate) ? 1 : 0))
                << i << testing::PrintToString(Logged(contact));
        const std::string begun = ReadFile(c.fate == Fate::MovedAway ? moved : arrival);
        switch (c.fate) {
            case Fate::Deleted:
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(arrival))) << "really gone";
                break;
            case Fate::NotDeleted:
                EXPECT_GT(begun.size(), 0u) << "it stays, as told";
                break;
            case Fate::MovedAway:
                EXPECT_GT(begun.size(), 0u) << "left where it went";
                EXPECT_EQ(Tree(recv), std::vector<std::string>{"moved.bin"});
                break;
        }

        Start();
        const AckSendEntry offer = SendOffered(file);
        if (c.fate == Fate::NotDeleted) {
            EXPECT_EQ(offer.verdict, kVerdictExists);
            EXPECT_TRUE(mAnswers.acks.empty());
            EXPECT_TRUE(Holds(arrival, begun)) << "left as it was";
            EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin.download"});
            continue;
        }
        EXPECT_EQ(offer.verdict, kVerdictAccepted);
        EXPECT_EQ(offer.resumeOffset, 0u);
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_TRUE(Holds(recv + "/x.bin", file.data)) << "the next download is whole";
        if (c.fate == Fate::Deleted) {
            EXPECT_EQ(Tree(recv), std::vector<std::string>{"x.bin"});
        } else {
            EXPECT_TRUE(Holds(moved, begun)) << "left as it was";
            EXPECT_EQ(Tree(recv), (std::vector<std::string>{"moved.bin", "x.bin"}));
        }
    }
}

// A file no transfer can take up that cannot be moved aside (no name beside
// it fits the file system, or all 99 are taken) keeps its mark: each later
// try tells the same reason (never that it "carries no mark of a
// transfer", which a transfer wrote), and once a name is free it is moved
// aside unchanged, without its mark, and the whole file comes.
TEST_F(ReceiveSideTest, AFileThatCouldNotBeMovedAsideKeepsItsMarkAndTheNextTryTellsTheSameReason)
{
    std::string longName;  // its download name fits in 255 bytes, and no name beside it does
    for (size_t i = 0; i < 81; ++i)
        longName += "\xE5\xAD\x97";  // U+5B57, three bytes
    longName += "nnn";
    const struct Case {
        const char* what;
        std::string name;
        bool taken;  // the 99 names beside it are taken
    } cases[] = {
        {"no name beside it fits", longName, false},
        {"the 99 names beside it taken", "x.bin", true},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        ++id;
        const SentFile file{c.name, "", Noise(1'000'000, 80 + id), id};
        const std::string arrival = c.name + ".download", mark = recv + "/.vdstreams/VD_PartialSource/" + arrival;
        Start();
        SendPartThenAbort(file);
        std::string bytes = ReadFile(mark);
        ASSERT_FALSE(bytes.empty());
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
        WriteFile(mark, bytes);
        if (c.taken)
            for (int n = 1; n <= 99; ++n)
                WriteFile(recv + "/" + arrival + " (" + std::to_string(n) + ")", "taken");
        const std::string begun = ReadFile(recv + "/" + arrival);
        const std::string notMoved = "Not receiving file \"" + c.name + "\" because \"" + arrival +
                                     "\" stands where its data would arrive, and no transfer can take it up because "
                                     "its mark is damaged; it could not be moved aside. Move or rename it to receive "
                                     "the file.";
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE("try " + std::to_string(attempt));
            const size_t before = TimesLogged(contact, notMoved);
            Start();
            SendOffered(file);
            EXPECT_EQ(TimesLogged(contact, notMoved), before + 1) << testing::PrintToString(Logged(contact));
            EXPECT_FALSE(AnyContains(Logged(contact), "carries no mark")) << testing::PrintToString(Logged(contact));
            EXPECT_TRUE(mAnswers.acks.empty());
            EXPECT_TRUE(Holds(recv + "/" + arrival, begun)) << "left as it was";
            EXPECT_EQ(ReadFile(mark), bytes) << "its mark stays";
        }
        if (!c.taken) continue;
        // A name set free: the next try moves it there.
        std::filesystem::remove(recv + "/" + arrival + " (42)");
        Start();
        SendOffered(file);
        ASSERT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_TRUE(Holds(recv + "/" + c.name, file.data));
        EXPECT_TRUE(Holds(recv + "/" + arrival + " (42)", begun)) << "moved aside unchanged";
        EXPECT_FALSE(Present(mark));
        EXPECT_FALSE(Present(recv + "/.vdstreams/VD_PartialSource/" + arrival + " (42)")) << "without its mark";
    }
}

// ---- a sender that breaks the rules ---------------------------------------------------------

TEST_F(ReceiveSideTest, ARuleBreakingSenderGetsAnAbortedReceiveAndNothingLeavesTheFolder)
{
    const SentFile file{"f.bin", "", Noise(1000, 9), 1};
    struct Case {
        const char* what;
        std::function<void()> send;  // after the list and the file's NewFile
        bool lost = false;            // refused as a malformed packet
    };
    const std::string bomb(16 << 20, '\0');
    const Case cases[] = {
        {"blocks past the announced length", [&] { SendBlock(Noise(1001, 9), kBlockPlain, 0); }},
        {"an unknown compression code", [&] { SendBlock("abc", 7, 0); }},
        {"a decompression bomb", [&] { SendCompressed(bomb, 0); }},
        {"a unit that is no zlib data", [&] { SendBlock("not zlib", kBlockCompressedLast, 0); }},
        {"plain data inside a compressed unit",
         [&] {
             SendBlock("part", kBlockCompressedPart, 0);
             SendBlock("plain", kBlockPlain, 0);
         }},
        {"a unit left unfinished", [&] { SendBlock("part", kBlockCompressedPart, 0); }},
        {"a resume offset never offered", [&] { SendNewFile(file, 1, 500); }},
        {"a resume offset past the file", [&] { SendNewFile(file, 1, 5000); }},
        {"a file not in the list", [&] { SendNewFile(SentFile{"other", "", "", 77}, 2); }},
        {"a job ticket piece past its total",
         [&] {
             Packet piece = BuildTextPiece(kPSD_SendJobTicket, {100, 0, {}}, Version(), Options());
             ASSERT_TRUE(piece);
             // Offset 90 and 20 bytes: past the total of 100.
             const std::vector<uint8_t> bytes(20, 'j');
             Packet bad = BuildTextPiece(kPSD_SendJobTicket, {100, 80, bytes}, Version(), Options());
             ASSERT_TRUE(bad);
             uint8_t* payload = bad.data() + kPacketInfoSize;
             payload[4] = 90;  // the offset, little-endian
             Deliver(std::move(piece));
             Deliver(std::move(bad));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start();
        SendList({file});
        SendNewFile(file, 1);
        c.send();
        SendFinal();
        Settle();
        Read();
        if (c.lost) {
            EXPECT_GT(Connection().lostPackets, 0);
        } else {
            ASSERT_EQ(mAnswers.aborts.size(), 1u);
            EXPECT_TRUE(mAnswers.acks.empty());
            EXPECT_NE(Unit().GetTransferError(), 0u);
        }
        EXPECT_FALSE(Present(recv + "/f.bin"));
        EXPECT_TRUE(Tree(outside).empty());
        // The next receive works.
        Start();
        SendAll({file});
        EXPECT_TRUE(Holds(recv + "/f.bin", file.data));
    }
}

TEST_F(ReceiveSideTest, AFileTheSenderKillsIsDroppedAndTheNextOneArrives)
{
    const SentFile killed{"killed.bin", "", Noise(3000, 1), 1};
    const SentFile next{"next.bin", "", Noise(3000, 2), 2};
    Start();
    SendList({killed, next});
    SendNewFile(killed, 1);
    SendBlock(std::string_view(killed.data).substr(0, 1000), kBlockPlain, 0);
    Deliver(BuildFileNumberPacket(kPSD_KillFile, 1, Version(), Options()));
    SendNewFile(next, 2);
    SendData(next);
    SendFinal();
    Settle();
    Read();
    EXPECT_TRUE(mAnswers.aborts.empty());
    EXPECT_FALSE(Present(recv + "/killed.bin"));
    EXPECT_FALSE(Present(recv + "/killed.bin.download"));
    EXPECT_TRUE(Holds(recv + "/next.bin", next.data));
    ASSERT_EQ(mAnswers.acks.size(), 1u);
    EXPECT_EQ(mAnswers.acks[0].fileId, 2u);
}


// The sender's kill names the file by the number its NewFile gave it, which
// need not be its place in the list: here the second file of the list comes
// first, as number 1, and is killed; the first file of the list comes next.
TEST_F(ReceiveSideTest, AKillNamesTheFileItsNewFileNumberedSo)
{
    const SentFile listedFirst{"listed-first.bin", "", Noise(3000, 1), 1};
    const SentFile killed{"killed.bin", "", Noise(300'000, 2), 2};
    for (const int16_t version : {56, 52}) {
        SCOPED_TRACE(version);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start(version);
        SendList({listedFirst, killed});
        SendNewFile(killed, 1);
        for (size_t at = 0; at < 200'000; at += 50'000)
            SendBlock(std::string_view(killed.data).substr(at, 50'000), kBlockPlain, 0);
        Settle();
        Deliver(BuildFileNumberPacket(kPSD_KillFile, 1, Version(), Options()));
        SendNewFile(listedFirst, 2);
        SendData(listedFirst);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_TRUE(Holds(recv + "/listed-first.bin", listedFirst.data));
        EXPECT_EQ(Tree(recv), std::vector<std::string>{"listed-first.bin"});
        ASSERT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_EQ(mAnswers.acks[0].fileId, 1u);
        // A number no NewFile carried names nothing.
        EXPECT_TRUE(Statuses(contact, U("killed.bin")).empty());
    }
}

// A file that leaves the receive while the receive goes on gives its folder
// back with it, whichever way it leaves: a receive holds the descriptors of
// the files open at once, never one for each file it has seen. 400 files
// leave one receive each way; the process's open descriptors, counted while
// the next file is open, stay where they were after the first.
TEST_F(ReceiveSideTest, FilesLeavingTheReceiveGiveTheirFoldersBackAtOnce)
{
    constexpr uint32_t kFiles = 400;
    const struct {
        const char* how;
        // What is done to the file before its list goes, and after its NewFile.
        std::function<void(SentFile&)> prepare;
        std::function<void(const SentFile&, uint32_t)> send;
        // The files stay: received, or kept for a resume.
        bool kept;
    } cases[] = {
        {"killed by the sender",
         {},
         [&](const SentFile& file, uint32_t number) {
             SendBlock(std::string_view(file.data).substr(0, 100), kBlockPlain, 0);
             Settle();  // the file is open when the kill comes
             Deliver(BuildFileNumberPacket(kPSD_KillFile, number, Version(), Options()));
         },
         false},
        {"refused for its CRC",
         {},
         [&](const SentFile& file, uint32_t) { SendBlock(file.data, kBlockPlain, Crc(file.data) ^ 1); },
         false},
        {"ended short of its length", [](SentFile& file) { file.announcedData = file.data.size() + 1; },
         [&](const SentFile& file, uint32_t) { SendData(file); }, true},
        {"received whole", {}, [&](const SentFile& file, uint32_t) { SendData(file); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start();
        std::vector<SentFile> files;
        for (uint32_t i = 0; i < kFiles; ++i) {
            files.push_back({"f" + std::to_string(i) + ".bin", "", Noise(300, i + 1), i + 1});
            if (c.prepare) c.prepare(files.back());
        }
        const SentFile last{"last.bin", "", Noise(300, 9999), kFiles + 1};
        files.push_back(last);
        SendList(files);
        int first = 0;
        for (uint32_t i = 0; i < kFiles; ++i) {
            SendNewFile(files[i], i + 1);
            if (i == 1) {
                // The first file has left; the second is open.
                Settle();
                first = DescriptorsFrom();
            }
            c.send(files[i], i + 1);
        }
        SendNewFile(last, kFiles + 1);
        Settle();
        EXPECT_LE(DescriptorsFrom(), first + 4) << "open descriptors after the first file left: " << first;
        SendData(last);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_TRUE(Holds(recv + "/last.bin", last.data));
        EXPECT_EQ(Tree(recv).size(), c.kept ? kFiles + 1 : 1u);
    }
}

// A second NewFile for a file already announced is no file of the list: the
// receive is given up, and the file is acknowledged never twice.
TEST_F(ReceiveSideTest, ASecondNewFileForOneFileGivesTheReceiveUp)
{
    const SentFile file{"twice.bin", "", Noise(5000, 3), 1};
    Start();
    SendList({file});
    SendNewFile(file, 1);
    SendData(file);
    Settle();
    SendNewFile(file, 1);
    SendData(file);
    SendFinal();
    Settle();
    Read();
    ASSERT_EQ(mAnswers.aborts.size(), 1u);
    EXPECT_EQ(mAnswers.aborts[0].fileId, file.fileId);
    EXPECT_LE(mAnswers.acks.size(), 1u);
    EXPECT_FALSE(Present(recv + "/twice.bin"));
    EXPECT_EQ(mAnswers.finalAcks, 1);
}

// ---- two receive threads giving the receive up together ----------------------------------

// Whichever receive thread gives the receive up first stays inside its error
// message (where the page's event is raised) until the other one has asked
// too or has ended: the two asks overlap on purpose.
struct Overlap {
    FT* unit = nullptr;
    std::atomic<bool> failCreate{false};  // the file-in thread cannot create the file
    std::atomic<bool> holding{false};
    std::atomic<int> asks[2] = {0, 0};  // the file-in and the compression-in thread's
    int first = -1;
    bool overlapped = false;  // the other thread asked or ended while the first held
};
Overlap* gOverlap = nullptr;

void HoldTheFirstAsk(uint32_t, uint32_t, const char* event, const char*)
{
    Overlap* overlap = gOverlap;
    if (!overlap || !overlap->unit || std::strcmp(event, "Error") != 0) return;
    const std::string me = CooperativeThread::GetThreadName(CooperativeThread::GetCurrentThread());
    const int which = me == "file_in_thread" ? 0 : me == "compression_in_thread" ? 1 : -1;
    if (which < 0) return;
    ++overlap->asks[which];
    if (overlap->holding.exchange(true)) return;
    overlap->first = which;
    const io_thread* other = which == 0 ? static_cast<const io_thread*>(overlap->unit->mCompressionInThread)
                                        : static_cast<const io_thread*>(overlap->unit->mFileInThread);
    auto met = [&] { return overlap->asks[1 - which] != 0 || other->has_exited(); };
    const auto end = std::chrono::steady_clock::now() + transfertest::ThreadEndBound() / 2;
    while (!met() && std::chrono::steady_clock::now() < end)
        CooperativeThread::YieldToAnyThread(1);
    overlap->overlapped = met();
}

// The file-in thread cannot create the file, once the compression-in thread
// has given the receive up.
int CreateFailingOnceGivenUp(const char* path, int flags, mode_t mode)
{
    Overlap* overlap = gOverlap;
    if (overlap && overlap->failCreate && (flags & O_CREAT) != 0 && std::strstr(path, "both.bin")) {
        const auto end = std::chrono::steady_clock::now() + transfertest::ThreadEndBound() / 2;
        while (!overlap->holding && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

// The file-in thread (its file cannot be created, or the sender resumes it
// where this side offered nothing) and the compression-in thread (a unit
// that is no zlib data) give the receive up at the same time, in both
// orders: the receive ends once, with the first ask's AbortReceive and
// message, both threads end, and the next receive works.
TEST_F(ReceiveSideTest, TwoReceiveThreadsGivingTheReceiveUpTogetherEndItOnce)
{
    const SentFile file{"both.bin", "", Noise(1000, 9), 1};
    struct Case {
        const char* what;
        int first;  // 0: the file-in thread, 1: the compression-in thread
    };
    for (const Case c : {Case{"the file-in thread first", 0}, Case{"the compression-in thread first", 1}}) {
        SCOPED_TRACE(c.what);
        transfertest::ThreadEndWatch watch(transfertest::ThreadEndBound(),
                                           std::string("two receive threads giving up, ") + c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        const size_t loggedBefore = Logged(contact).size();
        Overlap overlap;
        gOverlap = &overlap;
        DB_SetEventRaiser(&HoldTheFirstAsk);
        overlap.failCreate = c.first == 1;
        {
            plat::ScopedSysCall failingCreate(plat::SysCalls().open, &CreateFailingOnceGivenUp);
            Start();
            overlap.unit = &Unit();
            SendList({file});
            SendNewFile(file, 1, c.first == 0 ? 500 : 0);
            if (c.first == 0) {
                // The file-in thread holds in its ask before the unit comes.
                for (int i = 0; i < 100'000 && !overlap.holding; ++i)
                    CooperativeThread::YieldToAnyThread(1);
                ASSERT_TRUE(overlap.holding);
            }
            SendBlock("not zlib", kBlockCompressedLast, 0);
            SendFinal();
            Settle();
        }
        DB_SetEventRaiser(nullptr);
        gOverlap = nullptr;
        EXPECT_EQ(overlap.first, c.first);
        EXPECT_TRUE(overlap.overlapped);
        EXPECT_TRUE(Unit().mFileInThread->has_exited());
        EXPECT_TRUE(Unit().mCompressionInThread->has_exited());
        Read();
        ASSERT_EQ(mAnswers.aborts.size(), 1u);
        EXPECT_EQ(mAnswers.aborts[0].fileId, file.fileId);
        EXPECT_EQ(mAnswers.finalAcks, 1);
        EXPECT_TRUE(mAnswers.acks.empty());
        // One message: the first ask's.
        std::vector<std::string> logged = Logged(contact);
        logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(loggedBefore));
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& t) { return t.rfind("Not receiving file \"both.bin\"", 0) == 0; }),
                  1)
            << ::testing::PrintToString(logged);
        EXPECT_FALSE(Present(recv + "/both.bin"));
        EXPECT_TRUE(Tree(outside).empty());
        Start();
        SendAll({file});
        EXPECT_TRUE(Holds(recv + "/both.bin", file.data));
    }
}

// Per-file packets behind the sender's SendFinal are out of the protocol:
// the receive is given up at once, before the end it asked for frees the
// documents those packets would name, and nothing of them is written.
TEST_F(ReceiveSideTest, PacketsBehindSendFinalGiveTheReceiveUpAndWriteNothing)
{
    const SentFile first{"first.bin", "", Noise(200'000, 4), 1};
    const SentFile late{"late.bin", "", Noise(2000, 5), 2};
    struct Case {
        const char* what;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"a NewFile and its data",
         [&] {
             SendNewFile(late, 2);
             SendData(late);
         }},
        {"a plain block", [&] { SendBlock(std::string_view(first.data).substr(100'000), kBlockPlain, 0); }},
        {"a compressed block", [&] { SendCompressed(first.data.substr(100'000), 0); }},
        {"a kill", [&] { Deliver(BuildFileNumberPacket(kPSD_KillFile, 1, Version(), Options())); }},
        {"a file list", [&] { SendList({late}, 2); }},
        {"the list again", [&] { SendList({first, late}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(recv);
        std::filesystem::create_directories(recv);
        Start();
        SendList({first, late});
        SendNewFile(first, 1);
        SendBlock(std::string_view(first.data).substr(0, 100'000), kBlockPlain, 0);
        Settle();
        // The end and what follows it arrive before the threads take the end.
        SendFinal();
        c.send();
        Settle();
        Read();
        ASSERT_EQ(mAnswers.aborts.size(), 1u);
        EXPECT_EQ(mAnswers.aborts[0].reason, kMsgNotReceiving);
        EXPECT_EQ(mAnswers.aborts[0].error, 0xFFCEu) << "the sender named no file of the list";
        EXPECT_EQ(mAnswers.finalAcks, 1);
        EXPECT_TRUE(mAnswers.acks.empty());
        EXPECT_FALSE(Present(recv + "/first.bin"));
        EXPECT_FALSE(Present(recv + "/late.bin"));
        EXPECT_FALSE(Present(recv + "/late.bin.download"));
        EXPECT_TRUE(Tree(outside).empty());
        // The next receive works.
        Start();
        SendAll({late});
        EXPECT_TRUE(Holds(recv + "/late.bin", late.data));
    }
}

// A file list behind the sender's SendFinal, when nothing was sent before
// it, is out of the protocol too: the receive is given up, no list is judged
// and nothing arrives.
TEST_F(ReceiveSideTest, AListBehindSendFinalGivesTheReceiveUp)
{
    const SentFile late{"late.bin", "", Noise(2000, 5), 1};
    Start();
    SendFinal();
    SendList({late});
    SendNewFile(late, 1);
    SendData(late);
    Settle();
    Read();
    ASSERT_EQ(mAnswers.aborts.size(), 1u);
    EXPECT_EQ(mAnswers.aborts[0].reason, kMsgNotReceiving);
    EXPECT_EQ(mAnswers.aborts[0].error, 0xFFCEu);
    EXPECT_FALSE(mAnswers.decided);
    EXPECT_TRUE(mAnswers.verdicts.empty());
    EXPECT_TRUE(mAnswers.acks.empty());
    EXPECT_EQ(mAnswers.finalAcks, 1);
    EXPECT_TRUE(Tree(recv).empty());
    EXPECT_TRUE(Tree(outside).empty());
}

// Links planted in the receive folder, at a file's arrival name (its
// ".download") or at its own name, are neither written through nor replaced
// nor removed: each refuses its file as one whose name is taken (a
// duplicate), and the files around them arrive.
TEST_F(ReceiveSideTest, PlantedLinksAreNeverWrittenThroughAndCostNoOtherFile)
{
    WriteFile(outside + "/target", "keep");
    ASSERT_EQ(::symlink((outside + "/target").c_str(), (recv + "/partial.bin.download").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/target").c_str(), (recv + "/final.bin").c_str()), 0);
    const std::vector<SentFile> files = {
        {"before.bin", "", Noise(70'000, 1), 1},
        {"partial.bin", "", Noise(80'000, 2), 2},
        {"final.bin", "", Noise(1000, 3), 3},
        {"after.bin", "", Noise(90'000, 4), 4},
    };
    Start();
    SendAll(files);
    EXPECT_TRUE(mAnswers.aborts.empty());
    EXPECT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
    EXPECT_EQ(mAnswers.verdicts[2].verdict, kVerdictExists);
    EXPECT_EQ(mAnswers.verdicts[3].verdict, kVerdictExists);
    EXPECT_EQ(mAnswers.verdicts[4].verdict, kVerdictAccepted);
    for (const SentFile& file : {files[0], files[3]})
        EXPECT_TRUE(Holds(recv + "/" + file.name, file.data));
    ASSERT_EQ(mAnswers.acks.size(), 2u);
    EXPECT_TRUE(Holds(outside + "/target", "keep"));
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"target"});
    EXPECT_FALSE(Present(recv + "/partial.bin"));
    EXPECT_TRUE(std::filesystem::is_symlink(recv + "/partial.bin.download"));
    EXPECT_TRUE(std::filesystem::is_symlink(recv + "/final.bin"));
    const auto logged = Logged(contact);
    EXPECT_TRUE(AnyContains(logged, "Not receiving file \"partial.bin\" because \"partial.bin.download\" stands where "
                                    "its data would arrive; no transfer wrote it, so it is left alone."));
    EXPECT_TRUE(AnyContains(logged, "Not receiving file \"final.bin\" because duplicate exists."));
    EXPECT_FALSE(AnyContains(logged, "illegal characters"));
}

// ---- a folder whose file system can neither move without replacing nor link ------------

// The folder a test's file system hooks act in (a real path), and the name
// there at which they plant the user's file.
std::string gStickFolder;
std::string gPlantName;
const std::string kUsersBytes = "THE USER'S";

// The user's file made at gPlantName in gStickFolder.
void PlantUsersFile()
{
    std::ofstream(gStickFolder + "/" + gPlantName, std::ios::binary) << kUsersBytes;
}

// Whether `path` (a folder held open, /proc/self/fd/<n>/<name>, or a real
// path) names the entry `name` of gStickFolder.
bool NamesStickEntry(const char* path, const std::string& name)
{
    return std::string_view(path).ends_with("/" + name);
}

// The link that stands for exFAT's (which links nothing: EPERM); a link to
// the final name `gFinalName` first plants the user's file: it appeared just
// before the name is made.
std::string gFinalName;
int PlantingLink(const char* from, const char* to)
{
    if (NamesStickEntry(to, gFinalName)) PlantUsersFile();
    (void)from;
    errno = EPERM;
    return -1;
}

// The close of the file made at the final name (the empty file the name is
// taken with) puts the user's file in its place once it is closed: it
// appeared just after the name was made.
int PlantingClose(int fd)
{
    char name[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), name, sizeof name - 1);
    const int closed = ::close(fd);
    if (n > 0 && NamesStickEntry(name, gFinalName)) {
        (void)::unlink((gStickFolder + "/" + gFinalName).c_str());
        PlantUsersFile();
    }
    return closed;
}

// The exclusive make of the final name is refused (EACCES), as a folder
// full to its last entry or a file system error might refuse it.
int RefusingExclusiveOpen(const char* path, int flags, mode_t mode)
{
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && NamesStickEntry(path, gFinalName)) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

// Makes the stick the folder files are received into (recv): false, the
// case failed (as root, who CI runs as) or skipped with the reason, when no
// such folder could be made.
bool ReceiveOnStick(const CaseFoldingFolder& stick, std::string& recv)
{
    if (stick.Ready()) {
        recv = stick.Path();
        return true;
    }
    if (::geteuid() == 0)
        ADD_FAILURE() << "no folder that ignores case could be made: " << stick.Why();
    else
        [&] { GTEST_SKIP() << "no folder that ignores case could be made for this user: " << stick.Why(); }();
    return false;
}

// On a real exFAT stick (exfat-fuse, which can neither move without
// replacing nor link), received files take their names: a download and a
// server's receive, small and large (one that reaches the disk before its
// close, with its mark), ASCII and not, each arrive whole under their name,
// are acknowledged and recorded, and nothing else is left there.
TEST_F(ReceiveSideTest, FilesTakeTheirNamesOnAStickThatCanNeitherMoveWithoutReplacingNorLink)
{
    CaseFoldingFolder stick(mDir);
    if (!ReceiveOnStick(stick, recv)) return;
    const struct {
        const char* what;
        const char* name;
        bool download;
        size_t size;
    } cases[] = {
        {"a small download", "small.bin", true, 4096},
        {"a large download", "large.bin", true, 1'200'000},
        {"a download of a name outside ASCII", "\xC3\x84rger.bin", true, 300'000},
        {"a server's receive", "served.bin", false, 1'200'000},
    };
    uint32_t id = 400;
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SentFile file{c.name, "", Noise(c.size, id + 1), id + 1};
        ++id;
        const auto before = Logged(contact);
        EXPECT_EQ(StartWithList(file, c.download).verdict, kVerdictAccepted);
        SendNewFile(file, 1);
        SendData(file);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty());
        ASSERT_EQ(mAnswers.acks.size(), 1u) << testing::PrintToString(Logged(contact));
        EXPECT_EQ(mAnswers.acks[0].fileId, file.fileId);
        EXPECT_TRUE(Holds(recv + "/" + c.name, file.data));
        const auto statuses = Statuses(contact, U(c.name));
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), 400), statuses.end()) << "recorded as received";
        // The page heard the file received, and no error.
        const auto logged = Logged(contact);
        const std::string received = "Received \"" + std::string(c.name) + "\" (";
        EXPECT_TRUE(std::all_of(logged.begin() + static_cast<std::ptrdiff_t>(before.size()), logged.end(),
                                [&](const std::string& line) {
                                    return line == "No files to send." || line.starts_with(received);
                                }))
            << testing::PrintToString(logged);
        EXPECT_TRUE(AnyContains(logged, received));
        Unit().psd_shutdown();
        names.push_back(c.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Tree(recv), names);
    }
}

// On such a stick a download never replaces a file that took its name while
// the data arrived: one that appeared just before the name is made for the
// file (under that spelling of the name or another the stick takes as the
// same), or in the place of the empty file the name was taken with, just
// before the file is renamed over it. The user's file stays as it was, the
// download stays whole under its arrival name, unacknowledged, and the page
// hears that it is kept there. The file system's calls are real but for the seam's
// one (the link, which exFAT refuses anyway, or the close).
TEST_F(ReceiveSideTest, ADownloadOnAStickThatCannotLinkNeverReplacesAFileThatTookItsName)
{
    CaseFoldingFolder stick(mDir);
    if (!ReceiveOnStick(stick, recv)) return;
    gStickFolder = recv;
    enum class Window { BeforeTheNameIsMade, AfterTheNameIsMade };
    const struct {
        const char* what;
        const char* name;
        const char* planted;
        Window window;
    } cases[] = {
        {"just before the name is made", "late.bin", "late.bin", Window::BeforeTheNameIsMade},
        {"just before, under another spelling", "other.bin", "OTHER.BIN", Window::BeforeTheNameIsMade},
        {"in the place of the name made", "swap.bin", "swap.bin", Window::AfterTheNameIsMade},
    };
    uint32_t id = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SentFile file{c.name, "", Noise(300'000, id + 1), id + 1};
        ++id;
        const std::string duplicate = KeptNameTaken(c.name);
        const size_t before = TimesLogged(contact, duplicate);
        gFinalName = c.name;
        gPlantName = c.planted;
        {
            std::optional<plat::ScopedSysCall<int (*)(const char*, const char*)>> link;
            std::optional<plat::ScopedSysCall<int (*)(int)>> close;
            if (c.window == Window::BeforeTheNameIsMade)
                link.emplace(plat::SysCalls().link, &PlantingLink);
            else
                close.emplace(plat::SysCalls().close, &PlantingClose);
            DownloadWhole(file);
        }
        EXPECT_TRUE(mAnswers.aborts.empty());
        EXPECT_TRUE(mAnswers.acks.empty());
        EXPECT_TRUE(Holds(recv + "/" + c.planted, kUsersBytes));
        EXPECT_TRUE(Holds(recv + "/" + c.name + ".download", file.data));
        EXPECT_EQ(TimesLogged(contact, duplicate), before + 1) << testing::PrintToString(Logged(contact));
        EXPECT_TRUE(Statuses(contact, U(c.name)).empty());
        EXPECT_EQ(Tree(recv), (std::vector<std::string>{c.planted, std::string(c.name) + ".download"}));
        Unit().psd_shutdown();
        std::filesystem::remove(recv + "/" + c.planted);
        std::filesystem::remove(recv + "/" + c.name + ".download");
    }
}

// Where such a stick takes the name in no way at all, the whole file is
// kept under its arrival name, never deleted: the page hears why and where
// it is, and no FileReceived; it is neither acknowledged nor recorded, and
// the next download of the file brings it under its name (the file kept is
// set aside unchanged: nothing on such a stick identifies it as the
// engine's).
TEST_F(ReceiveSideTest, AWholeFileThatCannotTakeItsNameOnAStickIsKeptUnderItsArrivalName)
{
    CaseFoldingFolder stick(mDir);
    if (!ReceiveOnStick(stick, recv)) return;
    gStickFolder = recv;
    gFinalName = "kept.bin";
    const SentFile file{"kept.bin", "", Noise(300'000, 61), 601};
    const std::string kept = "Received \"kept.bin\" whole, but it could not take its name: its folder's file system "
                             "can neither move a file without replacing another nor link one, and no other way took "
                             "the name. It is kept as \"kept.bin.download\" and not acknowledged, so the sender "
                             "keeps it.";
    {
        plat::ScopedSysCall refuse(plat::SysCalls().open, &RefusingExclusiveOpen);
        DownloadWhole(file);
    }
    EXPECT_TRUE(mAnswers.acks.empty());
    EXPECT_TRUE(mAnswers.aborts.empty());
    EXPECT_TRUE(Holds(recv + "/kept.bin.download", file.data));
    EXPECT_EQ(Tree(recv), std::vector<std::string>{"kept.bin.download"});
    EXPECT_EQ(TimesLogged(contact, kept), 1u) << testing::PrintToString(Logged(contact));
    EXPECT_FALSE(AnyContains(Logged(contact), "Could not rename received file"));
    EXPECT_TRUE(Statuses(contact, U("kept.bin")).empty());
    Unit().psd_shutdown();

    // The next download of the file.
    EXPECT_NE(StartWithList(file, true).verdict & kVerdictAccepted, 0u);
    SendNewFile(file, 1, mAnswers.verdicts[file.fileId].resumeOffset);
    SendData(file, mAnswers.verdicts[file.fileId].resumeOffset);
    SendFinal();
    Settle();
    Read();
    ASSERT_EQ(mAnswers.acks.size(), 1u) << testing::PrintToString(Logged(contact));
    EXPECT_TRUE(Holds(recv + "/kept.bin", file.data));
    const auto statuses = Statuses(contact, U("kept.bin"));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 400), statuses.end());
    // The file kept, which nothing on such a stick tells apart from a file
    // put there later, is set aside whole, never deleted.
    EXPECT_TRUE(Holds(recv + "/kept.bin.download (1)", file.data));
    EXPECT_EQ(Tree(recv), (std::vector<std::string>{"kept.bin", "kept.bin.download (1)"}));
}

// The same in one call: of two files whose names differ only in the case of
// a letter, in any script, the second is refused as its file opens, with
// the text of "A.bin" and "a.bin", and the first arrives whole, is
// acknowledged, and keeps its name. (Each round has names of its own.)
TEST_F(ReceiveSideTest, TwoFilesOfOneCallWhoseNamesDifferOnlyInCaseAreOneNameOnAStick)
{
    CaseFoldingFolder stick(mDir);
    if (!ReceiveOnStick(stick, recv)) return;
    const struct {
        const char* what;
        const char* upper;
        const char* lower;
        bool download;
    } cases[] = {
        {"ASCII, a download", "1A.bin", "1a.bin", true},
        {"ASCII, a server's receive", "2A.bin", "2a.bin", false},
        {"Latin-1, a download", "3\xC3\x84.bin", "3\xC3\xA4.bin", true},
        {"Latin-1, a server's receive", "4\xC3\x84.bin", "4\xC3\xA4.bin", false},
        {"Greek, a download", "5\xCE\xA3.bin", "5\xCF\x83.bin", true},
        {"Cyrillic, a server's receive", "6\xD0\x96.bin", "6\xD0\xB6.bin", false},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SentFile first{c.upper, "", Noise(300'000, 81), 1}, second{c.lower, "", Noise(200'000, 82), 2};
        const std::string text = MetRefusal(c.lower, std::string(c.lower) + ".download");
        const size_t before = TimesLogged(contact, text);
        Start();
        if (c.download) Connection().comm.mRequestList = {{1, u""}, {2, u""}};
        SendList({first, second});
        Settle();
        Read();
        ASSERT_EQ(mAnswers.verdicts[1].verdict, kVerdictAccepted);
        ASSERT_EQ(mAnswers.verdicts[2].verdict, kVerdictAccepted);
        SendNewFile(first, 1);
        SendData(first);
        SendNewFile(second, 2);
        SendData(second);
        SendFinal();
        Settle();
        Read();
        EXPECT_TRUE(mAnswers.aborts.empty()) << "refused alone, the call goes on";
        ASSERT_EQ(mAnswers.acks.size(), 1u);
        EXPECT_EQ(mAnswers.acks[0].fileId, first.fileId);
        EXPECT_EQ(TimesLogged(contact, text), before + 1) << testing::PrintToString(Logged(contact));
        EXPECT_TRUE(Holds(recv + "/" + c.upper, first.data));
        Unit().psd_shutdown();
        names.push_back(c.upper);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Tree(recv), names);
    }
}

}  // namespace
}  // namespace recvtest
