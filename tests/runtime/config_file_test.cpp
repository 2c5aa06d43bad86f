/*
 * Runs the configuration file reader against real files in a temporary folder. A test writes its
 * input with Write, builds a reader on the returned path and calls Load, which splits the text
 * into lines and passes usable pairs to HandleKeyValue. That handler's return value decides
 * whether reading goes on, so small subclasses record pairs or throw from inside it. The last two
 * tests check the effect on the process-wide options object, which outlives each test and
 * therefore has to be set before and put back afterwards.
 */
#include "runtime/config_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "runtime/module_errors.h"
#include "runtime/runtime_options.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records every pair and reads the whole file.
class RecordingConfigFile : public ConfigFile {
public:
    using ConfigFile::ConfigFile;
    bool HandleKeyValue(const std::string& key, const std::string& value) override
    {
        pairs.emplace_back(key, value);
        // False asks Load for the next pair; true would end the reading here.
        return false;
    }
    Pairs pairs;
};

// A plain ConfigFile that remembers what the base handler was given.
class FirstPairConfigFile : public ConfigFile {
public:
    using ConfigFile::ConfigFile;
    bool HandleKeyValue(const std::string& key, const std::string& value) override
    {
        // Recorded before the base class decides, so the pair that ends the reading is in the list
        // too.
        pairs.emplace_back(key, value);
        return ConfigFile::HandleKeyValue(key, value);
    }
    Pairs pairs;
};

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/vd_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
    }
    // remove_all deletes symbolic links themselves without following them, so the dangling and
    // self-referring links made below are cleaned up as well.
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string Write(const std::string& name, const std::string& content)
    {
        std::string path = mDir + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the path is returned. Binary mode keeps CR and LF exactly as given, and writing
        // the same name again replaces the old content.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string mDir;
};

TEST_F(ConfigFileTest, SplitLineTable)
{
    // The first equals sign splits the line, so "a=b=c" gives "a" and "b=c". Keys lose inner
    // blanks and become lower case, while values keep inner spaces and change case only when the
    // whole word is true or false: "FaLsE" becomes "false" but "Truely" stays. An empty key is
    // usable, an empty value is not, though its key is still handed back.
    struct Case {
        const char* line;
        bool usable;
        const char* key;
        const char* value;
    } cases[] = {
        {"a=b=c", true, "a", "b=c"},
        {"=x", true, "", "x"},
        {"x=1 %% comment", true, "x", "1"},
        {"%% only a comment = yes", false, "", ""},
        {"Display Xfer_Stats = TRUE", true, "displayxfer_stats", "true"},
        {"key = FaLsE ", true, "key", "false"},
        {"key = Truely", true, "key", "Truely"},
        {"key =   ", false, "key", ""},
        {"key=", false, "key", ""},
        {"no equals sign", false, "", ""},
        {"", false, "", ""},
        {"\ttab\tbed\r = v\talue\r", true, "tabbed", "value"},
        {"k =  a  b  ", true, "k", "a  b"},
        {"k=%%", false, "k", ""},
    };
    ConfigFile config;
    for (const Case& c : cases) {
        // Start values that no row expects prove that SplitLine overwrites both outputs even when
        // it returns false.
        std::string key = "stale", value = "stale";
        EXPECT_EQ(config.SplitLine(c.line, key, value), c.usable) << c.line;
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST_F(ConfigFileTest, EveryLineEndIsReadLineByLine)
{
    // The same three pairs must come out of every file below, whatever its line ends; blank lines,
    // comments and lines without an equals sign never reach the handler.
    const Pairs expected = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"lf", "a=1\nb=2\n\nc=3\n"},
        {"crlf", "a=1\r\nb=2\r\n\r\nc=3"},
        {"cr", "a=1\rb=2\r\rc=3\r"},
        {"comments", "%% header\na=1\nnot a pair\nb=2 %% note\nc=3"},
    };
    for (const Case& c : cases) {
        RecordingConfigFile config(Write(c.name, c.content));
        config.Load();
        EXPECT_EQ(config.pairs, expected) << c.name;
    }

    // Without a line end the file is one line, and the second equals sign belongs to the value.
    RecordingConfigFile oneLine(Write("none", "a=1 b=2"));
    oneLine.Load();
    EXPECT_EQ(oneLine.pairs, (Pairs{{"a", "1 b=2"}}));

    RecordingConfigFile empty(Write("empty", ""));
    empty.Load();
    EXPECT_TRUE(empty.pairs.empty());
}

TEST_F(ConfigFileTest, APlainConfigFileStopsAfterTheFirstPair)
{
    // The line "x" yields no pair, so it does not use up the single one that is read: "a=1" is
    // still delivered.
    FirstPairConfigFile config(Write("three", "x\na=1\nb=2\nc=3\n"));
    config.Load();
    EXPECT_EQ(config.pairs, (Pairs{{"a", "1"}}));
}

TEST_F(ConfigFileTest, AMissingFileRaisesCode1WithItsName)
{
    // The second path is the test folder itself, which exists but cannot be read as a file and
    // must fail the same way.
    for (const std::string& path : {mDir + "/sub/Missing.cfg", mDir}) {
        RecordingConfigFile config(path);
        try {
            config.Load();
            FAIL() << "no exception for " << path;
        } catch (const CVDException& e) {
            EXPECT_EQ(e.GetCode(), 1u);
            const std::string name = std::filesystem::path(path).filename().string();
            EXPECT_NE(e.GetMessage().find("'" + name + "'"), std::string::npos) << e.GetMessage();
            // The message may carry the bare file name but not the folder leading to it.
            EXPECT_EQ(e.GetMessage().find(mDir + "/"), std::string::npos) << e.GetMessage();
        }
    }
}

TEST_F(ConfigFileTest, FailuresWhileReadingBecomeCodes2And3)
{
    // Throws from inside Load by kind: a standard exception is wrapped as code 2 with the file
    // name and its text, a CVDException passes through unchanged, and anything else, here an int,
    // becomes code 3 with an empty message.
    class Throwing : public ConfigFile {
    public:
        Throwing(std::string path, int kind) : ConfigFile(std::move(path)), mKind(kind) {}
        bool HandleKeyValue(const std::string&, const std::string&) override
        {
            if (mKind == 0) throw std::runtime_error("boom");
            if (mKind == 1) throw CVDException("own", 0x123);
            throw 42;
        }

    private:
        int mKind;
    };
    const std::string path = Write("Broken.cfg", "a=1\n");
    struct Case {
        int kind;
        uint32_t code;
        const char* message;
    } cases[] = {
        {0, 2, "Problem reading configuration file Broken.cfg: boom."},
        {1, 0x123, "own"},
        {2, 3, ""},
    };
    for (const Case& c : cases) {
        Throwing config(path, c.kind);
        try {
            config.Load();
            FAIL() << "no exception";
        } catch (const CVDException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
}

TEST_F(ConfigFileTest, BinaryAndOverlongInputGivesAClearError)
{
    std::string binary;
    // Since 7 is odd, k * 7 runs through all 256 byte values, 16 times each in 4096 steps, so zero
    // bytes, both line-end characters and equals signs all occur.
    for (int k = 0; k < 4096; ++k)
        binary.push_back(char(k * 7));
    RecordingConfigFile config(Write("binary", binary));
    EXPECT_NO_THROW(config.Load());

    // One byte more than the limit, with no line end to break it up.
    RecordingConfigFile overlong(Write("long", std::string(ConfigFile::kMaxLineBytes + 1, 'x')));
    try {
        overlong.Load();
        FAIL() << "no exception";
    } catch (const CVDException& e) {
        EXPECT_EQ(e.GetCode(), 2u);
    }
}

TEST_F(ConfigFileTest, AssistantConfigSetsTheStatisticsOption)
{
    auto& options = tPrf_RuntimeConfigOptions::Instance();
    // "yes" counts as false, an empty value leaves the option as it was, other keys are skipped
    // without ending the reading, and the last of several settings wins.
    struct Case {
        const char* content;
        bool before;
        bool after;
    } cases[] = {
        {"Display_Xfer_Stats = TRUE\n", false, true},
        {"display_xfer_stats=yes\n", true, false},
        {"display_xfer_stats =\n", true, true},
        {"other=true\ndisplay_xfer_stats=false\nlater=1\n", true, false},
        {"display_xfer_stats=true\ndisplay_xfer_stats=TRUE%%x\n", false, true},
    };
    for (const Case& c : cases) {
        // The options object is shared, so each case sets its own starting value; otherwise the
        // previous case's result would decide the "unchanged" row.
        options.SetDisplayTransferStats(c.before);
        AssistantConfigFile config(Write("Assistant.cfg", c.content));
        config.Load();
        EXPECT_EQ(options.GetDisplayTransferStats(), c.after) << c.content;
    }
    options.SetDisplayTransferStats(false);
}

// Only the absence of Assistant.cfg is quiet: every other failure to read it
// answers the loader's code and a reason that names the file.
TEST_F(ConfigFileTest, AssistantConfigReportsEveryFailureButAbsence)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        // Zero stands for success and goes with an empty reason. A dangling link is not absence,
        // because the link itself exists, so it answers 1.
        uint32_t code;
    } cases[] = {
        {"absent", [](const std::string&) {}, 0},
        {"empty", [](const std::string& path) { std::ofstream(path, std::ios::binary); }, 0},
        {"a folder in its place", [](const std::string& path) { fs::create_directory(path); }, 1},
        {"a dangling link", [](const std::string& path) { fs::create_symlink("nowhere", path); }, 1},
        {"a link to itself", [](const std::string& path) { fs::create_symlink(path, path); }, 1},
        {"not readable",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary) << "display_xfer_stats=true\n";
             fs::permissions(path, fs::perms::none);
         },
         ::geteuid() == 0 ? 0u : 1u},  // root reads it all the same
        {"a line over the limit",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary) << std::string(ConfigFile::kMaxLineBytes + 1, 'x');
         },
         2},
    };
    for (const Case& c : cases) {
        // The case's index in the table names its folder, from "0" up, so a link or folder left by
        // one case cannot stand in the way of the next.
        const std::string folder = mDir + "/" + std::to_string(&c - cases);
        fs::create_directory(folder);
        const std::string path = folder + "/Assistant.cfg";
        c.make(path);
        // Success has to clear this text, not merely leave it alone.
        std::string error = "stale";
        EXPECT_EQ(LoadAssistantConfig(path, error), c.code) << c.name;
        if (c.code == 0)
            EXPECT_EQ(error, "") << c.name;
        else
            EXPECT_NE(error.find("Assistant.cfg"), std::string::npos) << c.name << ": " << error;
    }

    // A file that reads well sets its options.
    auto& options = tPrf_RuntimeConfigOptions::Instance();
    // Switched off first, so that finding it on afterwards can only come from the file.
    options.SetDisplayTransferStats(false);
    std::string error;
    EXPECT_EQ(LoadAssistantConfig(Write("Assistant.cfg", "display_xfer_stats=true\n"), error), 0u);
    EXPECT_TRUE(options.GetDisplayTransferStats());
    options.SetDisplayTransferStats(false);
}

}  // namespace
