/*
 * Checks the debug log: how configuration text becomes a 64-bit mask of modes for a module, and
 * how the masks decide which traces are written. A global environment first points the data and
 * configuration folders at a temporary folder; the fixture then resets the log and installs a sink
 * that collects the traces. Tests feed in single lines, whole files or direct mode changes, then
 * compare masks and collected text. Traces accumulate within a test, so a line count covers all
 * output since its start or the last clear.
 */
#include "runtime/debug_log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/plat_log.h"

namespace fs = std::filesystem;
using debug_log_detail::gMasks;

namespace {

// The mask that "all" produces: modes 0 to 31 on, modes 32 to 63 still off.
constexpr uint64_t kLow32 = 0xFFFFFFFFull;

// The process's logger writes below a temporary data folder. A death test's
// child (this program run again, which ends without cleaning up) uses its
// parent's folder, which the parent removes.
class TempDataFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The variable is set only by the parent's run of this method, so finding it means this
        // process inherited the folder and must not remove it.
        if (const char* inherited = ::getenv("VD_TEST_DEBUGLOG_FOLDER")) {
            mRoot = inherited;
            mOwned = false;
        } else {
            std::string pattern = (fs::temp_directory_path() / "vd-debuglog-XXXXXX").string();
            // mkdtemp replaces the X's inside the string's own buffer, so afterwards the pattern
            // holds the real folder name.
            ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
            mRoot = pattern;
            ::setenv("VD_TEST_DEBUGLOG_FOLDER", mRoot.c_str(), 1);
        }
        ::setenv("VONDREL_DATA_DIR", mRoot.c_str(), 1);
        ::setenv("VONDREL_CONFIG_DIR", (mRoot + "/config").c_str(), 1);
    }
    void TearDown() override
    {
        if (mOwned) fs::remove_all(mRoot);
    }
    std::string mRoot;
    bool mOwned = true;
};
// Registered during static initialisation, so the folder exists before the first test runs.
// GoogleTest owns the object and deletes it; this pointer only lets the fixture read mRoot.
TempDataFolder* const gTemp = static_cast<TempDataFolder*>(::testing::AddGlobalTestEnvironment(new TempDataFolder));

// Every test starts with clear masks and captures the debugger output, where
// every written trace also goes.
class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug_log_detail::Reset();
        plat::SetDebugOutputSink([this](std::string_view text) {
            // Traces can arrive from several threads at once, as in the test with many writers, so
            // the list is guarded.
            std::lock_guard<std::mutex> hold(mLock);
            mLines.emplace_back(text);
        });
    }
    void TearDown() override
    {
        // The sink holds a pointer to this fixture, so it has to be removed before the fixture is
        // destroyed.
        plat::SetDebugOutputSink(nullptr);
        debug_log_detail::Reset();
    }
    // Returns a copy taken under the lock and leaves the list as it is; a test that wants only
    // later lines clears mLines itself.
    std::vector<std::string> Written()
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mLines;
    }
    // Indexes the table without a range check, so the module must be 0 to 63.
    uint64_t Mask(int module) const { return gMasks[module].load(); }
    bool AllMasksClear() const
    {
        for (auto& mask : gMasks)
            if (mask.load() != 0) return false;
        return true;
    }
    std::string WriteConfig(const std::string& content)
    {
        // Every call writes the same file, so a second call replaces the configuration that an
        // earlier returned path refers to.
        const std::string path = gTemp->mRoot + "/debugLog.cfg";
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is used. Binary mode keeps CR and LF exactly as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::mutex mLock;
    std::vector<std::string> mLines;
};

// The module is the table entry to look at, which can differ from the number in the line: "261,3"
// is checked at entry 5, since 261 - 256 = 5.
struct LineCase {
    const char* line;
    int module;          // mask to check
    uint64_t mask;       // expected value of that mask
    const char* logged;  // expected trace, or nullptr for none
};

TEST_F(DebugLogTest, ConfigLinesSetMasksAndTrace)
{
    // A mode up to 63 selects one bit, while a larger number is itself the set of bits. So "5,63"
    // sets bit 63, but "5,64" sets bit 6 because 64 is 0x40, and "5,255" sets bits 0 to 7. "-1"
    // becomes 0xFFFFFFFF, the same mask as "all", though its trace shows the number. A mode that
    // is not a number reads as 0 and sets bit 0.
    const LineCase cases[] = {
        {"5,3", 5, 1ull << 3, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 3\n"},
        {" 5 , 3 %% note", 5, 1ull << 3, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 3\n"},
        {"\t5,\t3\r", 5, 1ull << 3, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 3\n"},
        {"56,all", 56, kLow32, "[debugLog_ParseConfigLine]        Enabling module 56 - ALL modes\n"},
        {"56,40", 56, 1ull << 40, "[debugLog_ParseConfigLine]        Enabling module 56, mode = 40\n"},
        {"58,3", 58, 0, nullptr},  // single modes only for modules 1 to 57
        {"58,all", 58, kLow32, "[debugLog_ParseConfigLine]        Enabling module 58 - ALL modes\n"},
        {"0,all", 0, kLow32, "[debugLog_ParseConfigLine]        Enabling module 0 - ALL modes\n"},
        {"0,1", 0, 0, nullptr},
        {"63,all", 63, kLow32, "[debugLog_ParseConfigLine]        Enabling module 63 - ALL modes\n"},
        {"64,all", 63, 0, nullptr},  // outside the table
        {"261,3", 5, 1ull << 3, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 3\n"},  // low 8 bits
        {"5,-1", 5, kLow32, "[debugLog_ParseConfigLine]        Enabling module 5, mode = -1\n"},
        {"5,64", 5, 1ull << 6, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 64\n"},
        {"5,255", 5, 0xFF, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 255\n"},
        {"5,x", 5, 1, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 0\n"},
        {"5,63", 5, 1ull << 63, "[debugLog_ParseConfigLine]        Enabling module 5, mode = 63\n"},
        {"5", 5, 0, nullptr},
        {",3", 0, 0, nullptr},
        {"x,3", 0, 0, nullptr},
        {"%% 5,3", 5, 0, nullptr},
        {"   ", 5, 0, nullptr},
        {"ALL,ALL", 0, 0, nullptr},
        {"all,3", 0, 0, nullptr},
        {"5,3,4", 5, 1ull << 3,
         "[debugLog_ParseConfigLine]        Enabling module 5, mode = 3\n"},  // "3,4" reads as 3
    };
    for (const auto& c : cases) {
        // Without a reset for each row, bits from an earlier row would remain and be counted in
        // this one.
        debug_log_detail::Reset();
        mLines.clear();
        debug_log_detail::ParseConfigLine(c.line);
        EXPECT_EQ(Mask(c.module), c.mask) << c.line;
        // A null trace becomes an empty list, so such a row also fails if anything at all is
        // written.
        const std::vector<std::string> expected =
            c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{};
        EXPECT_EQ(Written(), expected) << c.line;
    }
}

TEST_F(DebugLogTest, AllAllEnablesLowModesOfEveryModule)
{
    debug_log_detail::ParseConfigLine("all,all");
    for (int module = 0; module < 64; ++module)
        EXPECT_EQ(Mask(module), kLow32) << module;
    // One trace covers the whole table; there is no further line for each module.
    EXPECT_EQ(Written(), std::vector<std::string>{"[debugLog_ParseConfigLine]        ENABLING FULL DEBUG LOGGING\n"});
    EXPECT_TRUE(debugLog_IsEnabled(63, 31));
    EXPECT_FALSE(debugLog_IsEnabled(63, 32));
}

TEST_F(DebugLogTest, SetModeRules)
{
    struct Case {
        // Mask stored before the call, so that switching off can be seen as well as switching on.
        uint64_t start;
        uint32_t mode;
        bool on;
        uint64_t result;
    };
    // The limit between mode and pattern also holds when switching off: 0x0F is 15, so only bit 15
    // goes, while 0x10F is 271, above 63, so bits 0 to 3 and bit 8 go.
    const Case cases[] = {
        {0, 0xFFFFFFFFu, true, kLow32},
        {~0ull, 0xFFFFFFFFu, false, 0},  // off clears the whole mask
        {0, 40, true, 1ull << 40},
        {1ull << 40 | 1, 40, false, 1},
        {0, 64, true, 1ull << 6},  // a pattern, not a mode
        {0, 255, true, 0xFF},
        {~0ull, 0x0F, false, ~0ull & ~(1ull << 15)},
        {~0ull, 0x10F, false, ~0ull & ~0x10Full},  // pattern cleared
    };
    for (const auto& c : cases) {
        gMasks[9].store(c.start);
        debugLog_SetMode(9, c.mode, c.on);
        EXPECT_EQ(Mask(9), c.result) << c.mode << (c.on ? " on" : " off");
    }
    debugLog_SetMode(64, 3, true);  // outside the table: nothing
    debugLog_SetMode(1000, 3, true);
    EXPECT_FALSE(debugLog_IsEnabled(64, 3));
}

TEST_F(DebugLogTest, IsEnabledRefusesModesAndModulesOutsideTheTable)
{
    // With every bit of module 5 set, a refusal of mode 64 or above can only come from the range
    // check, not from a clear bit.
    gMasks[5].store(~0ull);
    EXPECT_TRUE(debugLog_IsEnabled(5, 0));
    EXPECT_TRUE(debugLog_IsEnabled(5, 63));
    EXPECT_FALSE(debugLog_IsEnabled(5, 64));
    EXPECT_FALSE(debugLog_IsEnabled(5, 0xFFFFFFFFu));
    EXPECT_FALSE(debugLog_IsEnabled(64, 0));
    EXPECT_FALSE(debugLog_IsEnabled(0xFFFFFFFFu, 0));
}

TEST_F(DebugLogTest, SplitsAtTheFirstLineEndsKind)
{
    using Lines = std::vector<std::string>;
    struct Case {
        std::string text;
        Lines lines;
    };
    // The first line end found sets the separator for the whole text. In "5,1\r6,2\n7,3" that is a
    // lone CR, so the later LF stays inside the second line. Empty lines are dropped.
    const Case cases[] = {
        {"5,1\n6,2\n", {"5,1", "6,2"}},
        {"5,1\r\n6,2\r\n", {"5,1\r", "6,2\r"}},  // the CR goes with the blanks
        {"5,1\r6,2\r7,3", {"5,1", "6,2", "7,3"}},
        {"5,1", {"5,1"}},
        {"\n\n5,1\n\n", {"5,1"}},
        {"5,1\r6,2\n7,3", {"5,1", "6,2\n7,3"}},  // CR alone decides
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_log_detail::SplitConfigLines(c.text), c.lines);
}

TEST_F(DebugLogTest, ConfigFilesWithEachLineEnd)
{
    for (const char* end : {"\n", "\r\n", "\r"}) {
        // Clears the masks of the previous round, which would otherwise satisfy the checks even if
        // this line end were not understood.
        debug_log_detail::Reset();
        const std::string path =
            WriteConfig(std::string("%% modules") + end + "5,3" + end + "7,all" + end + "1,14 %% statements" + end);
        debug_log_detail::ReadConfigFile(path);
        EXPECT_EQ(Mask(5), 1ull << 3);
        EXPECT_EQ(Mask(7), kLow32);
        EXPECT_EQ(Mask(1), 1ull << 14);
    }
}

TEST_F(DebugLogTest, MissingEmptyOrCommentOnlyFilesEnableNothing)
{
    debug_log_detail::ReadConfigFile(gTemp->mRoot + "/no-such-file.cfg");
    EXPECT_TRUE(AllMasksClear());
    EXPECT_TRUE(Written().empty());  // not even the "Reading" line

    for (const char* content : {"", "%% nothing\n%% here\n", "\n\n\n", "garbage without comma\n"}) {
        debug_log_detail::ReadConfigFile(WriteConfig(content));
        EXPECT_TRUE(AllMasksClear()) << content;
    }
    // The missing file left no trace, so the first line comes from the first file that exists,
    // although that file is empty.
    EXPECT_EQ(Written().front(), "[debugLog] Reading debuglog.cfg file...\n");
}

TEST_F(DebugLogTest, OpensOnceWithBanner)
{
    const std::string path = WriteConfig("40,1\n");
    debug_log_detail::OpenWithConfig(path);
    auto lines = Written();
    // An assertion that stops the test, since the checks below index into the list. The three
    // lines are the reading notice, the trace for "40,1" and the banner.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[debugLog] Reading debuglog.cfg file...\n");
    // The banner is one line: its line ends around the text are dropped.
    EXPECT_EQ(lines[2].rfind("[debugLog] ------------ ", 0), 0u) << lines[2];
    // The first line end is also the last character, so the banner contains exactly one.
    EXPECT_EQ(lines[2].find('\n'), lines[2].size() - 1) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" ------------\n")) << lines[2];
    EXPECT_TRUE(lines[2].find(" AM ") != std::string::npos || lines[2].find(" PM ") != std::string::npos) << lines[2];
    EXPECT_TRUE(debugLog_IsEnabled(40, 1));

    // This overwrites the same file with other content, so module 9 staying off shows that the
    // second open did not apply it.
    debug_log_detail::OpenWithConfig(WriteConfig("9,2\n"));  // already open: nothing
    EXPECT_EQ(Written().size(), 3u);
    EXPECT_FALSE(debugLog_IsEnabled(9, 2));
}

TEST_F(DebugLogTest, InitClearsTheMasksAndOpensAgain)
{
    // A configuration file there would be read by debugLog_Init and add lines, breaking the count
    // of one below.
    if (fs::exists(plat::ExecutableDir() + "/debugLog.cfg"))
        GTEST_SKIP() << "a debugLog.cfg lies beside the test program";
    debug_log_detail::OpenWithConfig(WriteConfig("9,2\n"));
    ASSERT_TRUE(debugLog_IsEnabled(9, 2));
    // Drops the lines of the first opening, so that the count below covers debugLog_Init alone.
    mLines.clear();

    debugLog_Init();  // the program's folder has no configuration file
    EXPECT_FALSE(debugLog_IsEnabled(9, 2));
    EXPECT_TRUE(AllMasksClear());
    const auto lines = Written();
    ASSERT_EQ(lines.size(), 1u);  // the new banner only
    EXPECT_EQ(lines[0].rfind("[debugLog] ------------ ", 0), 0u) << lines[0];

    debugLog_Open();  // already open
    EXPECT_EQ(Written().size(), 1u);
}

TEST_F(DebugLogTest, WritersFormatOnlyWhenEnabled)
{
    debugLog(5, 3, "off");
    debugLog_Printf(5, 3, "%s", "off");
    debugLog_Number(5, 3, 1);
    EXPECT_TRUE(Written().empty());

    debugLog_SetMode(5, 3, true);
    debugLog(5, 3, "plain");
    debugLog(261, 3, "module taken modulo 256");
    debugLog_Printf(5, 3, "%s=%d", "n", -4);
    debugLog_Number(5, 3, -1234567890123L);
    // The first byte is the length, 5, so only "hello" is written. The hex escape ends at "h"
    // because that is not a hex digit; text starting with a to f would be swallowed into the
    // escape.
    const unsigned char pascal[] = "\x05hello-not-this";
    debugLog_PString(5, 3, pascal);
    debugLog_Format(5, 3, "code %lX", 0xABCDu);
    // The format asks for two arguments but gets one, and %s would read a string that was not
    // passed.
    debugLog_Format(5, 3, "value %u and %s", 7);  // unsafe format: written as it stands
    // Text that already ends its line gets no second line end.
    debugLog_Format(5, 3, "no placeholder\n", 7);
    debugLog_Format(5, 3, "100%% %d", 5);
    EXPECT_EQ(Written(), (std::vector<std::string>{
                             "[debugLog] plain\n",
                             "[debugLog] module taken modulo 256\n",
                             "[debugLog] n=-4\n",
                             "[debugLog] -1234567890123\n",
                             "[debugLog] hello\n",
                             "[debugLog] code ABCD\n",
                             "[debugLog] value %u and %s\n",
                             "[debugLog] no placeholder\n",
                             "[debugLog] 100% 5\n",
                         }));
}

TEST_F(DebugLogTest, TracesFromManyThreadsWhileModesChange)
{
    std::atomic<bool> stop{false};
    std::thread toggler([&stop] {
        // Switches the mode on for even counts and off for odd ones until told to stop.
        for (int i = 0; !stop.load(); ++i)
            debugLog_SetMode(7, 2, i % 2 == 0);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            // The mode can go off between this check and the write, so the number of lines depends
            // on timing. The test therefore checks how each line begins, not how many there are.
            for (int i = 0; i < 500; ++i)
                if (debugLog_IsEnabled(7, 2)) debugLog_Printf(7, 2, "writer %d line %d", t, i);
        });
    }
    for (auto& writer : writers)
        writer.join();
    // Set only after the writers have finished, so the mode keeps changing for as long as they
    // write. Both joins come before stop goes out of scope.
    stop = true;
    toggler.join();
    for (const auto& line : Written())
        EXPECT_EQ(line.rfind("[debugLog] writer ", 0), 0u) << line;
}

TEST_F(DebugLogTest, PrintfCutsAt1023Characters)
{
    debugLog_SetMode(5, 3, true);
    const std::string big(3000, 'z');
    debugLog_Printf(5, 3, "%s", big.c_str());
    const auto lines = Written();
    ASSERT_EQ(lines.size(), 1u);
    // 1023 characters of text, then the line of at most 1023 with its end.
    EXPECT_EQ(lines[0], "[debugLog] " + std::string(1023 - 12, 'z') + "\n");
}

}  // namespace
