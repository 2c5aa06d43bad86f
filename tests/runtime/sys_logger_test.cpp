#include "runtime/sys_logger.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/registry.h"

namespace fs = std::filesystem;

namespace {

std::string MakeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "vd-syslog-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Collects what goes to the debugger output and the event log.
class Sinks {
public:
    Sinks()
    {
        plat::SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard<std::mutex> hold(mLock);
            mDebug.emplace_back(text);
        });
        plat::SetEventLogSink([this](const plat::EventRecord& record) {
            std::lock_guard<std::mutex> hold(mLock);
            mEvents.push_back(record);
        });
    }
    ~Sinks()
    {
        plat::SetDebugOutputSink(nullptr);
        plat::SetEventLogSink(nullptr);
    }
    std::vector<std::string> Debug()
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mDebug;
    }
    std::vector<plat::EventRecord> Events()
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mEvents;
    }

private:
    std::mutex mLock;
    std::vector<std::string> mDebug;
    std::vector<plat::EventRecord> mEvents;
};

class SysLoggerTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(mRoot); }

    CVDSysLogger::Settings SettingsIn(const std::string& folder)
    {
        return CVDSysLogger::Settings{folder, "vd-test-source", false};
    }

    std::string mRoot = MakeTempDir();
    std::string mFolder = mRoot + "/Logs";
    std::string mLogPath = mFolder + "/vd_syslog .txt";
};

TEST(SysLoggerFormat, LineLayout)
{
    struct Case {
        const char* tag;
        const char* text;
        uint32_t code;
        std::string line;
    };
    const Case cases[] = {
        {"debugLog", "x", 0, "[debugLog] x\n"},
        {"DbManager::CreateDb", "text", 65598, "[DbManager::CreateDb] text [0001003E]\n"},
        {"", "text", 0, " text\n"},
        {nullptr, nullptr, 0, " \n"},
        {"t", "", 0xFFFFFFFFu, "[t]  [FFFFFFFF]\n"},
        // The text's own line ends (a trace's "\n", the banner's leading
        // ones) are dropped: the logger ends the line itself.
        {"t", "a\n", 0, "[t] a\n"},
        {"t", "\n\nbanner\r\n", 0, "[t] banner\n"},
        {"t", "\r\n", 7, "[t]  [00000007]\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVDSysLogger::FormatLine(c.tag, c.text, c.code), c.line);
}

// A peer's file name goes into error texts as it came: whatever control
// characters it holds, a call writes one line, with each of them shown.
TEST(SysLoggerFormat, ControlCharactersAreWrittenVisibly)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"name\n2026/12/16 10:00:00.00000 ERROR [logger] forged", "name\\x0A2026/12/16 10:00:00.00000 ERROR [logger] forged"},
        {"a\rb", "a\\x0Db"},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"esc\x1b[2Jdel\x7f", "esc\\x1B[2Jdel\\x7F"},
        {"next line \xc2\x85, csi \xc2\x9b", "next line \\xC2\\x85, csi \\xC2\\x9B"},  // C1 controls
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaa \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaa \xf0\x9f\x98\x80"},
        // The line and paragraph separators, line ends to many readers.
        {"line\xe2\x80\xa8separator, paragraph\xe2\x80\xa9separator",
         "line\\xE2\\x80\\xA8separator, paragraph\\xE2\\x80\\xA9separator"},
        {"back\\slash", "back\\slash"},
        {"\n\ninner\n\nline\n\n", "inner\\x0A\\x0Aline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(CVDSysLogger::VisibleText(c.text), c.shown);
        const std::string line = CVDSysLogger::FormatLine("logger", c.text.c_str(), 0);
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(line, "[logger] " + c.shown + "\n");
        }
    }
}

// The line holds at most 1023 characters and always ends with its line end,
// so a long entry never runs into the next one; the code stays.
TEST(SysLoggerFormat, LongLinesAreCut)
{
    const std::string longText(5000, 'a');
    const std::string line = CVDSysLogger::FormatLine("tag", longText.c_str(), 1);
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_TRUE(line.ends_with("a [00000001]\n")) << line;

    const std::string longTag(800, 'T');
    const std::string tagged = CVDSysLogger::FormatLine(longTag.c_str(), "x", 0);
    EXPECT_EQ(tagged, "[" + std::string(510, 'T') + " x\n");  // the prefix holds 511 characters

    EXPECT_EQ(CVDSysLogger::FormatLine("t", std::string(1018, 'b').c_str(), 0), "[t] " + std::string(1018, 'b') + "\n");
    EXPECT_EQ(CVDSysLogger::FormatLine("t", std::string(1019, 'b').c_str(), 0), "[t] " + std::string(1018, 'b') + "\n");

    // A cut never splits an escape or a character: what does not fit whole
    // is left out.
    std::string shown;  // 1 + 254 * 4 of the text's 1018 characters: a 255th escape does not fit
    for (int i = 0; i < 254; ++i)
        shown += "\\x0A";
    EXPECT_EQ(CVDSysLogger::FormatLine("t", ("x" + std::string(400, '\n') + "y").c_str(), 0), "[t] x" + shown + "\n");
    const std::string accented = std::string(1017, 'e') + "\xc3\xa9";
    EXPECT_EQ(CVDSysLogger::FormatLine("t", accented.c_str(), 0), "[t] " + std::string(1017, 'e') + "\n");
    EXPECT_EQ(CVDSysLogger::VisibleText("ab\ncd", 4), "ab");
    EXPECT_EQ(CVDSysLogger::VisibleText("ab\ncd", 6), "ab\\x0A");
}

TEST(SysLoggerFormat, TimeStampAndLevels)
{
    EXPECT_EQ(CVDSysLogger::FormatTimeStamp(2020, 12, 3, 14, 5, 9, 123), "2020/12/03 14:05:09.00123");
    EXPECT_EQ(CVDSysLogger::FormatTimeStamp(1999, 1, 1, 0, 0, 0, 0), "1999/01/01 00:00:00.00000");

    struct Case {
        unsigned level;
        bool debug;
        plat::EventType type;
        uint32_t id;
    };
    const Case cases[] = {
        {7, true, plat::EventType::Error, 0},
        {15, true, plat::EventType::Error, 0},
        {4, false, plat::EventType::Warning, 0x80000002u},
        {5, false, plat::EventType::Information, 0x40000003u},
        {6, false, plat::EventType::Information, 0x40000003u},
        {0, false, plat::EventType::Error, 0xC0000001u},
        {2, false, plat::EventType::Error, 0xC0000001u},
        {3, false, plat::EventType::Error, 0xC0000001u},
        {12, false, plat::EventType::Error, 0xC0000001u},
        {8, false, plat::EventType::Error, 0xC0000001u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVDSysLogger::IsDebugLevel(c.level), c.debug) << c.level;
        if (!c.debug) {
            EXPECT_EQ(CVDSysLogger::EventTypeForLevel(c.level), c.type) << c.level;
            EXPECT_EQ(CVDSysLogger::EventIdForLevel(c.level), c.id) << c.level;
        }
    }
}

// The stamp every line of the file begins with, and what follows it.
const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{5} (.*))");

// What the lines of the file say after their stamps.
std::vector<std::string> Unstamped(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines(text)) {
        std::smatch m;
        out.push_back(std::regex_match(line, m, kStamped) ? m[1].str() : "unstamped: " + line);
    }
    return out;
}

TEST_F(SysLoggerTest, EveryLineGoesToTheFileDebugLinesToTheDebuggerOthersToTheEventLog)
{
    Sinks sinks;
    {
        CVDSysLogger logger(SettingsIn(mFolder));
        ASSERT_TRUE(logger.HasLogFile());
        ASSERT_TRUE(logger.HasEventSource());
        EXPECT_EQ(logger.LogFilePath(), mLogPath);
        EXPECT_EQ(fs::status(mLogPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        logger.WriteLine(7, "debugLog", "x", 0);
        logger.WriteLine(15, "", "fifteen", 0);
        logger.WriteLine(2, "DbManager::CreateDb", "text", 65598);
        logger.WriteLine(4, "", "text", 0);
        logger.WriteLine(5, "t", "five", 0);
        logger.WriteLine(12, "t", "twelve", 0);
    }
    EXPECT_EQ(sinks.Debug(), (std::vector<std::string>{"[debugLog] x\n", " fifteen\n"}));

    const auto events = sinks.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].text, "[DbManager::CreateDb] text [0001003E]\n");
    EXPECT_EQ(events[0].type, plat::EventType::Error);
    EXPECT_EQ(events[0].eventId, 0xC0000001u);
    EXPECT_EQ(events[0].source, "vd-test-source");
    EXPECT_EQ(events[1].text, " text\n");
    EXPECT_EQ(events[1].type, plat::EventType::Warning);
    EXPECT_EQ(events[2].type, plat::EventType::Information);
    EXPECT_EQ(events[3].type, plat::EventType::Error);

    EXPECT_EQ(Unstamped(ReadFile(mLogPath)),
              (std::vector<std::string>{"[debugLog] x", " fifteen", "ERROR [DbManager::CreateDb] text [0001003E]",
                                        "WARNING  text", "INFO [t] five", "ERROR [t] twelve"}));
}

// One call, one line of the file and one event: a trace's own line end adds
// no empty line, and a text with line breaks inside (a peer's file name)
// cannot add lines of its own, stamp included.
TEST_F(SysLoggerTest, EachEntryIsOneLineOfTheFile)
{
    Sinks sinks;
    {
        CVDSysLogger logger(SettingsIn(mFolder));
        ASSERT_TRUE(logger.HasLogFile());
        logger.WriteLine(7, "debugLog", "Reading debuglog.cfg file...\n", 0);
        logger.WriteLine(7, "debugLog", "\n\n------------ banner ------------\n", 0);
        logger.WriteLine(7, "DB_DebugLogLine", "Cannot find version for table t.\n\n", 0);
        logger.WriteLine(2, "logger", "Could not write \"a\n2026/01/01 00:00:00.00000 ERROR forged\rb\" (contact 3)", 9);
        logger.WriteLine(4, "", "\ttabbed\r\n", 0);
    }
    EXPECT_EQ(Unstamped(ReadFile(mLogPath)),
              (std::vector<std::string>{
                  "[debugLog] Reading debuglog.cfg file...",
                  "[debugLog] ------------ banner ------------",
                  "[DB_DebugLogLine] Cannot find version for table t.",
                  "ERROR [logger] Could not write \"a\\x0A2026/01/01 00:00:00.00000 ERROR forged\\x0Db\" (contact 3) "
                  "[00000009]",
                  "WARNING  \\x09tabbed",
              }));
    const auto events = sinks.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text,
              "[logger] Could not write \"a\\x0A2026/01/01 00:00:00.00000 ERROR forged\\x0Db\" (contact 3) [00000009]\n");
    EXPECT_EQ(events[1].text, " \\x09tabbed\n");
    EXPECT_EQ(sinks.Debug()[0], "[debugLog] Reading debuglog.cfg file...\n");
}

TEST_F(SysLoggerTest, EachStartKeepsWhatTheEarlierRunsWrote)
{
    {
        CVDSysLogger first(SettingsIn(mFolder));
        first.WriteLine(2, "run", "one failed", 0);
    }
    {
        CVDSysLogger second(SettingsIn(mFolder));
        ASSERT_TRUE(second.HasLogFile());
        second.WriteLine(7, "run", "two", 0);
    }
    EXPECT_EQ(Unstamped(ReadFile(mLogPath)), (std::vector<std::string>{"ERROR [run] one failed", "[run] two"}));
}

// Past its bound the file moves to "vd_syslog .old.txt" and a new one
// begins: the two together hold the newest lines, never more than twice
// the bound, and the bound holds across starts.
TEST_F(SysLoggerTest, TheFileIsBoundedAndTheNewestLinesStay)
{
    const std::string oldPath = mFolder + "/vd_syslog .old.txt";
    const size_t bound = 4096;
    CVDSysLogger::Settings settings = SettingsIn(mFolder);
    settings.maxFileBytes = bound;
    auto text = [](int i) { return "line " + std::to_string(i) + " " + std::string(60, 'x'); };
    int written = 0;
    for (int run = 0; run < 3; ++run) {
        CVDSysLogger logger(settings);
        ASSERT_TRUE(logger.HasLogFile());
        for (int i = 0; i < 100; ++i)
            logger.WriteLine(i % 2 ? 7 : 3, "bound", text(written++).c_str(), 0);
        EXPECT_LE(fs::file_size(mLogPath), bound);
        ASSERT_TRUE(fs::exists(oldPath));
        EXPECT_LE(fs::file_size(oldPath), bound);
        EXPECT_GT(fs::file_size(oldPath) + fs::file_size(mLogPath), bound) << "the newest bound's worth is kept";
        EXPECT_NE(ReadFile(mLogPath).find(text(written - 1)), std::string::npos) << "the newest line";
    }
    EXPECT_EQ((ReadFile(oldPath) + ReadFile(mLogPath)).find(text(0) + "\n"), std::string::npos) << "the oldest went";
    EXPECT_EQ(fs::status(oldPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Lines stay whole across the move.
    for (const std::string& line : Unstamped(ReadFile(oldPath) + ReadFile(mLogPath)))
        EXPECT_TRUE(line.rfind("[bound] line ", 0) == 0 || line.rfind("ERROR [bound] line ", 0) == 0) << line;
}

TEST_F(SysLoggerTest, SecondInstanceLeavesTheRunningOnesFileAlone)
{
    Sinks sinks;
    CVDSysLogger running(SettingsIn(mFolder));
    ASSERT_TRUE(running.HasLogFile());
    running.WriteLine(7, "first", "before", 0);
    const std::string before = ReadFile(mLogPath);

    {
        CVDSysLogger second(SettingsIn(mFolder));
        EXPECT_FALSE(second.HasLogFile());
        EXPECT_EQ(ReadFile(mLogPath), before);  // not emptied
        second.WriteLine(7, "second", "ignored", 0);
        EXPECT_EQ(ReadFile(mLogPath), before);  // not written either
    }
    EXPECT_EQ(sinks.Debug().back(), "[second] ignored\n");  // still reaches the debugger

    running.WriteLine(7, "first", "after", 0);
    EXPECT_EQ(Unstamped(ReadFile(mLogPath)), (std::vector<std::string>{"[first] before", "[first] after"}));
}

TEST_F(SysLoggerTest, SecondProcessCannotEmptyTheFile)
{
    CVDSysLogger running(SettingsIn(mFolder));
    running.WriteLine(7, "first", "kept", 0);
    const std::string before = ReadFile(mLogPath);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CVDSysLogger second(SettingsIn(mFolder));
        second.WriteLine(7, "second", "lost", 0);
        ::_exit(second.HasLogFile() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(mLogPath), before);
}

TEST_F(SysLoggerTest, WorksOnWithoutFileOrEventSource)
{
    Sinks sinks;
    // The folder cannot be made: a file stands where it should be.
    std::ofstream(mRoot + "/blocked") << "file";
    CVDSysLogger logger(CVDSysLogger::Settings{mRoot + "/blocked/Logs", "", false});
    EXPECT_FALSE(logger.HasLogFile());
    EXPECT_FALSE(logger.HasEventSource());
    logger.WriteLine(7, "t", "debug", 0);
    logger.WriteLine(2, "t", "dropped", 5);
    EXPECT_EQ(sinks.Debug(), std::vector<std::string>{"[t] debug\n"});
    EXPECT_TRUE(sinks.Events().empty());
}

TEST_F(SysLoggerTest, DoesNotFollowALinkInPlaceOfTheFile)
{
    fs::create_directories(mFolder);
    fs::permissions(mFolder, fs::perms::owner_all);
    const std::string victim = mRoot + "/victim.txt";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, mLogPath);

    CVDSysLogger logger(SettingsIn(mFolder));
    EXPECT_FALSE(logger.HasLogFile());
    logger.WriteLine(7, "t", "x", 0);
    EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(SysLoggerTest, LinesFromManyThreadsNeverInterleave)
{
    CVDSysLogger logger(SettingsIn(mFolder));
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            const std::string text = "thread " + std::to_string(t) + " " + std::string(100, 'a' + t);
            for (int i = 0; i < kLines; ++i)
                logger.WriteLine(7, "mt", text.c_str(), static_cast<uint32_t>(i + 1));
        });
    }
    for (auto& thread : threads)
        thread.join();

    const auto lines = Lines(ReadFile(mLogPath));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{5} \[mt\] thread (\d) ([a-h])\2{99} \[[0-9A-F]{8}\])");
    std::smatch m;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    }
}

// Many threads write while the file moves aside again and again: no line is
// lost to a move. First the interleaving that lost lines, forced: a writer
// comes while the file moves aside (a writer that looked at the file before
// taking its lock found none then, and dropped its line). It waits for the
// move, and its line is in the new file. Then the threads at full speed:
// the two files kept (the old one and the current one) hold the newest
// lines written, so each thread's lines there are one unbroken run up to its
// last line. The threads keep within a round of each other, so that every
// thread's newest lines are among those kept.
TEST_F(SysLoggerTest, NoLineIsLostWhileTheFileMovesAside)
{
    const std::string oldPath = mFolder + "/vd_syslog .old.txt";
    {
        std::mutex lock;
        std::condition_variable changed;
        std::thread::id writerId;
        bool writerAtLock = false, writerDone = false, moving = false;
        std::thread writer;
        CVDSysLogger* logger = nullptr;
        CVDSysLogger::Settings settings = SettingsIn(mFolder);
        settings.maxFileBytes = 200;
        settings.beforeFileLockForTesting = [&] {
            std::lock_guard hold(lock);
            if (std::this_thread::get_id() != writerId) return;
            writerAtLock = true;
            changed.notify_all();
        };
        // The first move: a writer comes now, and the move goes on once it
        // waits for the file's lock (or gave its line up).
        settings.whileMovingForTesting = [&] {
            if (std::exchange(moving, true)) return;
            writer = std::thread([&] {
                {
                    std::lock_guard hold(lock);
                    writerId = std::this_thread::get_id();
                }
                logger->WriteLine(7, "mover", "written while the file moved aside", 0);
                std::lock_guard hold(lock);
                writerDone = true;
                changed.notify_all();
            });
            std::unique_lock hold(lock);
            changed.wait(hold, [&] { return writerAtLock || writerDone; });
        };
        CVDSysLogger forced(settings);
        ASSERT_TRUE(forced.HasLogFile());
        logger = &forced;
        // Lines until one moves the file aside (the hook sets `moving`).
        int written = 0;
        while (!moving)
            forced.WriteLine(7, "mover", ("line " + std::to_string(++written) + " before the move").c_str(), 0);
        writer.join();
        const std::vector<std::string> lines = Unstamped(ReadFile(mLogPath));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[mover] written while the file moved aside"), 1)
            << testing::PrintToString(lines);
        EXPECT_FALSE(Unstamped(ReadFile(oldPath)).empty());
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 600;
    constexpr int kLinesPerRound = 25;
    constexpr int kLines = kRounds * kLinesPerRound;
    CVDSysLogger::Settings settings = SettingsIn(mFolder);
    settings.maxFileBytes = 64u << 10;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove_all(mFolder);
        size_t written = 0;
        {
            CVDSysLogger logger(settings);
            ASSERT_TRUE(logger.HasLogFile());
            std::barrier round(kThreads);
            std::vector<std::thread> threads;
            std::atomic<size_t> bytes{0};
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kLines; ++i) {
                        if (i % kLinesPerRound == 0) round.arrive_and_wait();
                        const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
                        logger.WriteLine(7, "stress", text.c_str(), 0);
                        bytes += text.size() + 36;  // with its stamp and tag, about
                    }
                });
            }
            for (auto& thread : threads)
                thread.join();
            written = bytes.load();
        }
        ASSERT_GT(written / settings.maxFileBytes, 50u) << "the file moved aside often";
        std::vector<std::vector<int>> kept(kThreads);
        const std::regex line(R"(\[stress\] thread (\d+) line (\d+))");
        for (const std::string& text : Unstamped(ReadFile(oldPath) + ReadFile(mLogPath))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, line)) << text;
            kept[std::stoul(m[1].str())].push_back(std::stoi(m[2].str()));
        }
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE("thread " + std::to_string(t));
            ASSERT_FALSE(kept[t].empty());
            EXPECT_EQ(kept[t].back(), kLines - 1) << "its newest line";
            EXPECT_GT(kept[t].front(), 0) << "its oldest lines went with the moves";
            for (size_t i = 1; i < kept[t].size(); ++i)
                ASSERT_EQ(kept[t][i], kept[t][i - 1] + 1) << "lines lost after line " << kept[t][i - 1];
        }
    }
}

// The database layer's sink: records what it gets and logs once itself.
std::vector<std::string> gSinkLines;
CVDSysLogger* gSinkLogger = nullptr;
void RecordingSink(unsigned level, const char* tag, const char* line, uint32_t code)
{
    gSinkLines.push_back(std::to_string(level) + "|" + tag + "|" + line + "|" + std::to_string(code));
    gSinkLogger->WriteLine(2, "sink", "its own line", 0);  // must not come back here
}

TEST_F(SysLoggerTest, DatabaseSinkGetsEventLinesOnlyWhileRegistered)
{
    Sinks sinks;
    CVDSysLogger logger(SettingsIn(mFolder));
    gSinkLogger = &logger;
    gSinkLines.clear();

    logger.WriteLine(2, "before", "x", 0);
    CVDSysLogger::SetDatabaseSink(RecordingSink);
    logger.WriteLine(7, "debug", "not for the database", 0);
    logger.WriteLine(3, "tag", "err", 9);
    CVDSysLogger::SetDatabaseSink(nullptr);
    logger.WriteLine(2, "after", "x", 0);

    EXPECT_EQ(gSinkLines, std::vector<std::string>{"3|tag|[tag] err [00000009]\n|9"});
    EXPECT_EQ(sinks.Events().size(), 4u);  // the sink's own line still reached the event log
}

TEST_F(SysLoggerTest, ProcessSetUpUsesTheDataFolderAndRegistersTheSource)
{
    const std::string config = mRoot + "/config";
    ::setenv("VONDREL_DATA_DIR", mRoot.c_str(), 1);
    ::setenv("VONDREL_CONFIG_DIR", config.c_str(), 1);
    plat::ResetRegistryCache();
    {
        CVDSysLogger logger;
        EXPECT_TRUE(logger.HasLogFile());
        EXPECT_EQ(logger.LogFilePath(), mLogPath);
        EXPECT_TRUE(logger.HasEventSource());
    }
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegOpenKeyA(plat::HKEY_LOCAL_MACHINE,
                                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vondrel", &key),
              plat::kRegSuccess);
    uint32_t type = 0, types = 0, size = sizeof types;
    EXPECT_EQ(plat::RegQueryValueExA(key, "TypesSupported", &type, reinterpret_cast<uint8_t*>(&types), &size),
              plat::kRegSuccess);
    EXPECT_EQ(type, plat::REG_DWORD);
    EXPECT_EQ(types, 7u);
    char program[1024] = {};
    size = sizeof program;
    EXPECT_EQ(plat::RegQueryValueExA(key, "EventMessageFile", &type, reinterpret_cast<uint8_t*>(program), &size),
              plat::kRegSuccess);
    EXPECT_EQ(std::string(program), plat::ExecutablePath());
    EXPECT_EQ(plat::RegCloseKey(key), plat::kRegSuccess);

    // Unregistering the program takes the entry away again.
    EXPECT_EQ(CVDSysLogger::UnregisterEventSource(), plat::kRegSuccess);
    EXPECT_EQ(plat::RegOpenKeyA(plat::HKEY_LOCAL_MACHINE,
                                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vondrel", &key),
              plat::kRegNotFound);
    EXPECT_EQ(CVDSysLogger::UnregisterEventSource(), plat::kRegSuccess) << "when it is gone already";

    ::unsetenv("VONDREL_DATA_DIR");
    ::unsetenv("VONDREL_CONFIG_DIR");
    plat::ResetRegistryCache();
}

}  // namespace
