// The log records of the browser side: their keys, long lines kept whole,
// the timestamp's form in any zone and locale, and silence without a callback.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/utf.h"
#include "support/python.h"
#include "webclient/logger.h"
#include "webclient_fakes.h"

using namespace webtest;

namespace {

struct Recorder {
    std::vector<std::string> records;
    static void Take(void* self, const char* record) { static_cast<Recorder*>(self)->records.push_back(record); }
};

}  // namespace

TEST(WebClientLogger, RecordsCarryTheLevelTimeModuleThreadAndText)
{
    Recorder recorder;
    CLoggerWin logger;
    logger.Info("before the callback");  // nowhere to go: dropped
    EXPECT_TRUE(recorder.records.empty());
    logger.SetCallback(&Recorder::Take, &recorder);

    logger.Error("%s %d", "code", 7);
    logger.Warning("w");
    logger.Info("i");
    logger.Debug("%d%%", 50);
    logger.DebugText("100% as it stands");
    logger.Error(nullptr);
    ASSERT_EQ(recorder.records.size(), 5u);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ERROR", "code 7"}, {"WARNING", "w"}, {"INFO", "i"}, {"DEBUG", "50%"}, {"DEBUG", "100% as it stands"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const Message record = Parse(recorder.records[i]);
        EXPECT_EQ(record.Text("version"), "8.2.0x431");
        EXPECT_EQ(record.Type(), "Log");
        EXPECT_EQ(record.Code(), expected[i].first);
        EXPECT_EQ(record.Text("text"), expected[i].second);
        EXPECT_EQ(record.Text("module"), logger.ModulePath());
        ASSERT_TRUE(record.Get("thread_id"));
        EXPECT_EQ(json_object_get_int64(record.Get("thread_id")), static_cast<int64_t>(syscall(SYS_gettid)));
    }
    // The module is the file that holds the logger: this test program.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(logger.ModulePath(), std::string(self));

    // Another thread's records name that thread.
    int64_t otherId = 0;
    std::thread([&] {
        otherId = static_cast<int64_t>(syscall(SYS_gettid));
        logger.Info("from another thread");
    }).join();
    EXPECT_EQ(json_object_get_int64(Parse(recorder.records.back()).Get("thread_id")), otherId);

    // The keys in their order (json-c keeps the order it reads).
    std::vector<std::string> keys;
    const Message first = Parse(recorder.records[0]);
    json_object_object_foreach(first.json.get(), key, value)
    {
        (void)value;
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "type", "code", "timestamp", "module", "thread_id", "text"}));
}

// A line keeps its whole text, its reason too, however long the path it
// names; only past kMaxLineBytes is its middle left out, between characters.
TEST(WebClientLogger, LongLinesKeepTheirTextAndOnlyTheLongestLoseTheirMiddle)
{
    Recorder recorder;
    CLoggerWin logger;
    logger.SetCallback(&Recorder::Take, &recorder);
    const std::string path = "/" + std::string(1100, 'd') + "/\xC3\xA9.txt";
    logger.Warning("Skipped '%s': hidden files are left out", path.c_str());
    EXPECT_EQ(Parse(recorder.records.back()).Text("text"), "Skipped '" + path + "': hidden files are left out");

    // Two-byte letters across what was once the end of a line.
    std::string letters = std::string(1022, 'a');
    for (int i = 0; i < 600; ++i)
        letters += "\xC3\xA9";
    logger.Warning("%s", letters.c_str());
    EXPECT_EQ(Parse(recorder.records.back()).Text("text"), letters);

    // Bytes that are not UTF-8 never make the record invalid.
    logger.Info("name %s", "bad-\xFF-byte");
    EXPECT_EQ(Parse(recorder.records.back()).Text("text"), "name bad-\xEF\xBF\xBD-byte");

    // At the limit, and past it: the start and the end stay, "…" between.
    struct Case {
        size_t length;   // of the text formatted
        char filler[5];  // a character of 1 to 4 bytes
    };
    const Case cases[] = {{kMaxLineBytes, "a"},
                          {kMaxLineBytes + 1, "a"},
                          {kMaxLineBytes + 1, "\xC3\xA9"},
                          {3 * kMaxLineBytes, "\xE2\x82\xAC"},
                          {100000, "\xF0\x9D\x84\x9E"}};
    for (const Case& c : cases) {
        const std::string filler = c.filler;
        std::string body;
        while (body.size() + filler.size() <= c.length - 13)
            body += filler;
        const std::string text = "start<" + body + std::string(c.length - 13 - body.size(), 'x') + ">reason";
        ASSERT_EQ(text.size(), c.length);
        SCOPED_TRACE(std::to_string(c.length) + " bytes of " + std::to_string(filler.size()) + "-byte characters");
        logger.Error("%s", text.c_str());
        const std::string shown = Parse(recorder.records.back()).Text("text");
        EXPECT_TRUE(plat::IsStandardUtf8(shown));
        EXPECT_LE(shown.size(), kMaxLineBytes);
        EXPECT_EQ(shown.rfind("start<", 0), 0u);
        EXPECT_EQ(shown.substr(shown.size() - 7), ">reason");
        if (text.size() <= kMaxLineBytes) {
            EXPECT_EQ(shown, text);
        } else {
            const size_t mark = shown.find("\xE2\x80\xA6", 6);
            ASSERT_NE(mark, std::string::npos);
            // Both parts are whole characters of the text, one at its start
            // and one at its end.
            EXPECT_EQ(text.compare(0, mark, shown, 0, mark), 0);
            const size_t tail = shown.size() - mark - 3;
            EXPECT_EQ(text.compare(text.size() - tail, tail, shown, mark + 3, tail), 0);
            EXPECT_GE(shown.size(), kMaxLineBytes - 2 * (filler.size() - 1));
        }
    }
}

TEST(WebClientLogger, TheTimestampIsDigitsInLocalTimeWhateverTheLocale)
{
    Recorder recorder;
    CLoggerWin logger;
    logger.SetCallback(&Recorder::Take, &recorder);
    const char* oldLocale = std::setlocale(LC_TIME, nullptr);
    const std::string saved = oldLocale ? oldLocale : "C";
    for (const char* locale : {"C", "C.UTF-8", "de_DE.UTF-8", "ar_EG.UTF-8"}) {
        (void)std::setlocale(LC_TIME, locale);
        for (const char* zone : {"UTC", "Asia/Kathmandu", "America/St_Johns"}) {
            testref::ScopedTimeZone tz(zone);
            const time_t before = time(nullptr);
            logger.Info("tick");
            const time_t after = time(nullptr);
            const std::string stamp = Parse(recorder.records.back()).Text("timestamp");
            ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << stamp;
            // The local time of the zone at one of the seconds the call took
            // (however many a busy machine made them), checked against the C
            // library.
            std::set<std::string> expected;
            for (time_t moment = before; moment <= after; ++moment) {
                struct tm local {};
                localtime_r(&moment, &local);
                char text[32];
                strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
                expected.insert(text);
            }
            EXPECT_EQ(expected.count(stamp), 1u) << zone << " " << stamp << " not in " << ::testing::PrintToString(expected);
        }
    }
    (void)std::setlocale(LC_TIME, saved.c_str());
}
