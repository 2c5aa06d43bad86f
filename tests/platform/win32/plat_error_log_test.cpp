/*
 * Exercises the plat layer's error numbers, debug output, event reports and program path in a live
 * process. The error tests compare translated errno values and check that the last error belongs
 * to one thread. The debug output tests swap file descriptor 2 for a temporary file to see what
 * really reaches stderr. They share a sink and an environment variable, which the fixture resets
 * after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/plat_error.h"
#include "platform/win32/plat_log.h"

namespace {

TEST(PlatError, ErrnoMapsToWindowsNumbers)
{
    struct Case {
        int errnoValue;
        uint32_t win;
    };
    // Several errno values share one result, such as EACCES, EPERM and EISDIR for 5, so the
    // mapping cannot be reversed. The last row, -5, is no errno at all and must still give a
    // nonzero error, 31.
    const Case cases[] = {
        {0, 0},        {ENOENT, 2},   {ENOTDIR, 3},        {EMFILE, 4},      {ENFILE, 4},      {EACCES, 5},
        {EPERM, 5},    {EISDIR, 5},   {EBADF, 6},          {ENOMEM, 8},      {ENODEV, 15},     {EXDEV, 17},
        {EROFS, 19},   {EBUSY, 32},   {ETXTBSY, 32},       {EAGAIN, 33},     {EINVAL, 87},     {EPIPE, 109},
        {ENOSPC, 112}, {EDQUOT, 112}, {ENAMETOOLONG, 123}, {ENOTEMPTY, 145}, {EEXIST, 183},    {EFBIG, 223},
        {ELOOP, 1921}, {EIO, 1117},   {ETIMEDOUT, 1460},   {ENOSYS, 50},     {EOPNOTSUPP, 50}, {ECONNRESET, 31},
        {-5, 31},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::ErrnoToWin32(c.errnoValue), c.win) << c.errnoValue;
}

TEST(PlatError, LastErrorIsPerThread)
{
    plat::SetLastError(183);
    // Starts at a value neither thread stores, so the 0 expected below can only come from the new
    // thread's own read.
    uint32_t inOther = 99;
    std::thread([&] {
        inOther = plat::GetLastError();
        plat::SetLastError(5);
    }).join();
    EXPECT_EQ(inOther, 0u);
    EXPECT_EQ(plat::GetLastError(), 183u);
    errno = ENOSPC;
    EXPECT_EQ(plat::SetLastErrorFromErrno(), 112u);
    EXPECT_EQ(plat::GetLastError(), 112u);
    // An explicit argument is used in place of errno: ENOENT gives 2, not the 112 of the call
    // before.
    EXPECT_EQ(plat::SetLastErrorFromErrno(ENOENT), 2u);
}

class DebugOutputTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A test's sink may refer to its local variables, which are gone by now, so it must not
        // stay installed for later output.
        plat::SetDebugOutputSink({});
        unsetenv("VONDREL_DEBUG_OUTPUT");
    }
    // What DebugOutput writes to stderr with the default sink.
    static std::string CapturedStderr(const std::string& text)
    {
        // Pushes out text buffered earlier while descriptor 2 still points at the real stderr;
        // otherwise it would end up in the capture.
        std::fflush(stderr);
        char path[] = "/tmp/vd_stderr_XXXXXX";
        int fd = mkstemp(path);
        // dup2 below closes the old descriptor 2, so this copy is the only way to restore it
        // afterwards.
        int saved = dup(2);
        dup2(fd, 2);
        plat::DebugOutput(text);
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string out;
        // Descriptor 2 was a duplicate of fd and shares its offset, which now stands behind the
        // written text. Without the rewind the first read would return 0 bytes.
        lseek(fd, 0, SEEK_SET);
        char buffer[256];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<size_t>(n));
        close(fd);
        unlink(path);
        return out;
    }
};

TEST_F(DebugOutputTest, StderrOnlyBehindTheSwitch)
{
    unsetenv("VONDREL_DEBUG_OUTPUT");
    EXPECT_EQ(CapturedStderr("hidden\n"), "");
    // The value counts, not just the presence of the variable: "0" is as silent as unset.
    setenv("VONDREL_DEBUG_OUTPUT", "0", 1);
    EXPECT_EQ(CapturedStderr("hidden\n"), "");
    setenv("VONDREL_DEBUG_OUTPUT", "1", 1);
    EXPECT_EQ(CapturedStderr("[debugLog] x\n"), "[debugLog] x\n");
}

TEST_F(DebugOutputTest, SinkReceivesEveryLineFromEveryThread)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    plat::SetDebugOutputSink([&](std::string_view text) {
        // Four threads write through this sink, and the vector needs the lock for that.
        // emplace_back makes a string of its own, so the viewed text need not outlive the call.
        std::lock_guard<std::mutex> guard(mutex);
        lines.emplace_back(text);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i)
                plat::DebugOutput("line\n");
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 100 lines; a lost or doubled line changes the sum.
    EXPECT_EQ(lines.size(), 400u);
    // With the switch on, an empty capture can only mean that the sink took the text.
    setenv("VONDREL_DEBUG_OUTPUT", "1", 1);
    EXPECT_EQ(CapturedStderr("to the sink\n"), "") << "an installed sink replaces stderr";
    plat::SetDebugOutputSink({});
    EXPECT_EQ(CapturedStderr("back\n"), "back\n");
}

TEST(PlatEventLog, ReportsReachTheSinkWithTypeIdAndText)
{
    std::vector<plat::EventRecord> records;
    plat::SetEventLogSink([&](const plat::EventRecord& r) { records.push_back(r); });
    EXPECT_EQ(plat::EventSource::Register(""), nullptr);
    auto source = plat::EventSource::Register("vondrel-assistant");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Name(), "vondrel-assistant");
    EXPECT_TRUE(source->Report(plat::EventType::Warning, 0x80000002u, " text\n"));
    EXPECT_TRUE(source->Report(plat::EventType::Error, 0xC0000001u, "[DbManager::CreateDb] text [0001003E]\n"));
    // The sink refers to the local records, so it goes before the ASSERT below, which may leave
    // the test early.
    plat::SetEventLogSink({});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "vondrel-assistant");
    EXPECT_EQ(records[0].type, plat::EventType::Warning);
    EXPECT_EQ(records[0].eventId, 0x80000002u);
    // The leading blank and the newline must arrive untrimmed.
    EXPECT_EQ(records[0].text, " text\n");
    EXPECT_EQ(records[1].type, plat::EventType::Error);
    EXPECT_EQ(records[1].text, "[DbManager::CreateDb] text [0001003E]\n");
    // Windows uses 4 for its information event type, so the enum value must not be renumbered.
    EXPECT_EQ(static_cast<int>(plat::EventType::Information), 4);
}

TEST(PlatProcess, ExecutablePathIsThisTestProgram)
{
    const std::string path = plat::ExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // The name this program was started under (argv[0]) leads to the same file.
    EXPECT_EQ(path, std::filesystem::canonical(program_invocation_name).string());
    // The directory has no trailing slash: "/a/b/prog" gives "/a/b".
    EXPECT_EQ(plat::ExecutableDir(), path.substr(0, path.rfind('/')));
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
}

}  // namespace
