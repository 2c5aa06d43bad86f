// File copy with progress, on real files with named streams.
#include "filesystem/vd_copy_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "filesystem/fsnodes_test_support.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "runtime/cooperative_thread.h"
#include "runtime/sys_logger.h"

using namespace fsnodes_test;

namespace {

std::u16string U16(const fs::path& p)
{
    // The copy takes UTF-16 paths while the tests keep UTF-8 strings, so paths are converted here
    // on their way in.
    return plat::Utf8ToUtf16Lenient(p.string());
}

// Reads a file or a stream ("file:AFP_Resource") through the platform layer.
std::string ReadThroughPlatform(const std::string& path)
{
    // The markers keep a missing or unreadable stream apart from an empty one, which gives an
    // empty string. The single read takes at most 65536 bytes, so this suits only short contents.
    plat::FileHandle h;
    if (h.Open(path, plat::Access::Read, plat::Disposition::OpenExisting) != plat::ERROR_SUCCESS) return "<missing>";
    std::string data(1 << 16, '\0');
    std::size_t got = 0;
    if (h.Read(data.data(), data.size(), got) != plat::ERROR_SUCCESS) return "<unreadable>";
    data.resize(got);
    return data;
}

void WriteThroughPlatform(const std::string& path, const std::string& data)
{
    plat::FileHandle h;
    // A failed ASSERT leaves only this helper, which must return void for it; the calling test
    // runs on.
    ASSERT_EQ(h.Open(path, plat::Access::Write, plat::Disposition::CreateAlways), plat::ERROR_SUCCESS) << path;
    std::size_t written = 0;
    ASSERT_EQ(h.Write(data.data(), data.size(), written), plat::ERROR_SUCCESS);
}

// The process's logger writes into a folder that lives as long as the process.
class LoggerFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/vd-copylog-XXXXXX";
        // mkdtemp fills in the X's in place, so the pattern must be a writable array and
        // afterwards holds the folder's real name.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mFolder = pattern;
        ::setenv("VONDREL_DATA_DIR", pattern, 1);
        // Comes after the variable is set, so that the logger is first asked for here with the
        // folder already in place.
        CVDSysLogger::Instance();
    }
    void TearDown() override { fs::remove_all(mFolder); }

private:
    fs::path mFolder;
};
// GoogleTest takes ownership of the environment and deletes it. The variable only gives the
// registration a place to run before main.
const auto* const kLoggerFolder = ::testing::AddGlobalTestEnvironment(new LoggerFolder);

// Counts the marker in the whole log, which all tests of the process share, so a caller must
// compare two counts rather than trust one.
int CopyLinesInLog()
{
    std::string log = ReadFile(CVDSysLogger::Instance().LogFilePath());
    int lines = 0;
    for (std::size_t at = log.find("VDCOPYFILE: "); at != std::string::npos; at = log.find("VDCOPYFILE: ", at + 1))
        ++lines;
    return lines;
}

// Passed to the routine as its untyped argument: the test sets the answers beforehand and reads
// the rest after the copy.
struct ProgressLog {
    std::vector<uint64_t> copied;
    uint64_t total = 0;
    // Indexed by call from 0. Unset entries, and calls past the eighth, answer 0, which lets the
    // copy go on.
    uint32_t answerOnCall[8] = {};
    // Starts true and can only fall, so one call without the baton is enough to show.
    bool heldBaton = true;
};

uint32_t RecordProgress(uint64_t totalSize, uint64_t totalCopied, uint64_t, uint64_t, uint32_t streamNumber, uint32_t,
                        int, int, void* argument)
{
    auto* log = static_cast<ProgressLog*>(argument);
    log->total = totalSize;
    EXPECT_EQ(streamNumber, 1u);
    // Without the cooperative threads running there is no baton to check, and the flag stays as it
    // was.
    if (CooperativeThread::IsRunning() && !CooperativeThread::HoldsBaton()) log->heldBaton = false;
    // Taken before the push, so the first call has index 0.
    std::size_t call = log->copied.size();
    log->copied.push_back(totalCopied);
    return call < 8 ? log->answerOnCall[call] : 0;
}

class VDCopyFilesTest : public DataFolderTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first, since Work() lies under the Root() it provides.
        DataFolderTest::SetUp();
        fs::create_directories(Work());
        mSource = (Work() / "source.bin").string();
        mDest = (Work() / "dest.bin").string();
    }
    void TearDown() override
    {
        // The interval is a static setting that outlives the test; left at 0 or at an hour it
        // would change the tests that follow.
        VDCopyFiles::SetProgressIntervalMs(VDCopyFiles::kProgressIntervalMs);
        DataFolderTest::TearDown();
    }

    // Holds nothing but the source and the destination, so that counting its entries reveals a
    // leftover file.
    fs::path Work() const { return Root() / "work"; }

    void MakeSource(std::size_t size)
    {
        // Byte i is i * 131 % 251: a pattern of 251 bytes, repeated.
        std::string pattern(251, '\0');
        // 251 is prime, so each value from 0 to 250 comes once: 0, 131, 11 (262 - 251), 142 and so
        // on. The odd period also makes a block displaced by a power of two differ.
        for (std::size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<char>(i * 131 % 251);
        std::string data;
        data.reserve(size + pattern.size());
        // Whole patterns are added until there is enough, then cut: for 100 bytes, one pattern of
        // 251 is shortened to 100.
        while (data.size() < size)
            data += pattern;
        data.resize(size);
        WriteFile(mSource, data);
    }

    std::string mSource;
    std::string mDest;
};

TEST_F(VDCopyFilesTest, CopiesDataStreamsAndModificationTime)
{
    MakeSource(100);
    WriteThroughPlatform(mSource + ":AFP_Resource", std::string(28, 'r'));
    // The explicit length 4 keeps the NUL, which a plain literal would lose; with the filler the
    // stream has 60 bytes.
    WriteThroughPlatform(mSource + ":AFP_AfpInfo", std::string("AFP\0", 4) + std::string(56, 'i'));
    // The access time is left alone and only the modification time set. This follows the writes,
    // as a later write to the file would move it again.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, mSource.c_str(), times, 0), 0);

    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true), 0u);
    EXPECT_EQ(ReadFile(mDest), ReadFile(mSource));
    EXPECT_EQ(ReadThroughPlatform(mDest + ":AFP_Resource"), std::string(28, 'r'));
    EXPECT_EQ(ReadThroughPlatform(mDest + ":AFP_AfpInfo"), ReadThroughPlatform(mSource + ":AFP_AfpInfo"));
    struct stat st {};
    ASSERT_EQ(::stat(mDest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(VDCopyFilesTest, ExistingDestinationAndMissingSource)
{
    ASSERT_TRUE(CVDSysLogger::Instance().HasLogFile());
    // Earlier tests may have logged copies already, so only the growth from here counts.
    const int linesBefore = CopyLinesInLog();
    MakeSource(10);
    WriteFile(mDest, "old");
    // With true as the third argument an existing destination is refused and keeps its content;
    // with false, below, it is replaced.
    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true), plat::ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadFile(mDest), "old");

    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), false), 0u);
    EXPECT_EQ(ReadFile(mDest), ReadFile(mSource));

    const std::string other = (Root() / "other").string();
    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(Root() / "missing"), U16(other), false), plat::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(CopyLinesInLog() - linesBefore, 3);  // one line per call, failed ones too
}

TEST_F(VDCopyFilesTest, ReportsProgressAndHonoursCancel)
{
    const std::size_t size = 3 * (1u << 20) + 123;  // several chunks, the last one short
    MakeSource(size);
    VDCopyFiles::SetProgressIntervalMs(0);

    ProgressLog log;
    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true, RecordProgress, &log), 0u);
    // The cancel cases below answer on the second call, so a copy of this size must report at
    // least twice.
    ASSERT_GE(log.copied.size(), 2u);
    EXPECT_EQ(log.total, size);
    EXPECT_EQ(log.copied.back(), size);
    for (std::size_t i = 1; i < log.copied.size(); ++i)
        EXPECT_GT(log.copied[i], log.copied[i - 1]);
    EXPECT_EQ(ReadFile(mDest), ReadFile(mSource));

    // Quiet: one report, then the copy goes on silently.
    fs::remove(mDest);
    ProgressLog quiet;
    quiet.answerOnCall[0] = VDCopyFiles::kProgressQuiet;
    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true, RecordProgress, &quiet), 0u);
    EXPECT_EQ(quiet.copied.size(), 1u);

    // Cancel and stop: no destination is left behind.
    for (uint32_t answer : {VDCopyFiles::kProgressCancel, VDCopyFiles::kProgressStop}) {
        fs::remove(mDest);
        ProgressLog cancel;
        // The first report is answered with 0 and the second ends the copy, so some data has
        // already been copied when it stops.
        cancel.answerOnCall[1] = answer;
        EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true, RecordProgress, &cancel),
                  plat::ERROR_REQUEST_ABORTED);
        EXPECT_EQ(cancel.copied.size(), 2u);
        EXPECT_FALSE(fs::exists(mDest));
        // The one entry left is the source.
        EXPECT_EQ(std::distance(fs::directory_iterator(Work()), fs::directory_iterator()), 1)
            << "a temporary file was left";
    }
}

uint32_t ThrowingProgress(uint64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, int, int, void*)
{
    throw std::runtime_error("progress failed");
}

TEST_F(VDCopyFilesTest, ThrowingRoutineEndsTheCopyCleanly)
{
    ASSERT_TRUE(CooperativeThread::Initialize());
    MakeSource(3 * (1u << 20));
    VDCopyFiles::SetProgressIntervalMs(0);
    EXPECT_THROW((void)VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true, ThrowingProgress), std::runtime_error);
    EXPECT_FALSE(fs::exists(mDest));
    EXPECT_EQ(std::distance(fs::directory_iterator(Work()), fs::directory_iterator()), 1);
    // The exception must not leave the caller without the baton.
    EXPECT_TRUE(CooperativeThread::HoldsBaton());
    CooperativeThread::Shutdown();
}

TEST_F(VDCopyFilesTest, FirstReportWaitsForTheInterval)
{
    MakeSource(3 * (1u << 20));
    // An hour, far longer than this copy takes. No report is expected at all, not even a closing
    // one.
    VDCopyFiles::SetProgressIntervalMs(60 * 60 * 1000);
    ProgressLog log;
    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true, RecordProgress, &log), 0u);
    EXPECT_TRUE(log.copied.empty());
}

TEST_F(VDCopyFilesTest, RunsOutsideTheBatonAndReportsWithIt)
{
    ASSERT_TRUE(CooperativeThread::Initialize());
    ASSERT_TRUE(CooperativeThread::HoldsBaton());
    MakeSource(3 * (1u << 20));
    VDCopyFiles::SetProgressIntervalMs(0);
    ProgressLog log;
    EXPECT_EQ(VDCopyFiles::VDCopyFile(U16(mSource), U16(mDest), true, RecordProgress, &log), 0u);
    // Needed for the next check: heldBaton would also be true if the routine had never run.
    EXPECT_FALSE(log.copied.empty());
    EXPECT_TRUE(log.heldBaton);                    // the routine is engine code
    EXPECT_TRUE(CooperativeThread::HoldsBaton());  // taken back at the end
    // Ends what Initialize began, so that later tests do not start with the cooperative threads
    // running.
    CooperativeThread::Shutdown();
}

}  // namespace
