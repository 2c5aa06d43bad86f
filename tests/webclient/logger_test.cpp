// The log records of the browser side: their keys, the cut of long lines,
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

TEST(WebClientLogger, LongLinesAreCutTo1023BytesBetweenCharacters)
{
    Recorder recorder;
    CLoggerWin logger;
    logger.SetCallback(&Recorder::Take, &recorder);
    logger.Warning("%s", std::string(1100, 'a').c_str());
    EXPECT_EQ(Parse(recorder.records.back()).Text("text"), std::string(1023, 'a'));

    // 1,022 bytes and then two-byte letters: the one that would straddle the
    // cut is left out whole.
    logger.Warning("%s%s", std::string(1022, 'a').c_str(), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(Parse(recorder.records.back()).Text("text"), std::string(1022, 'a'));

    // Bytes that are not UTF-8 never make the record invalid.
    logger.Info("name %s", "bad-\xFF-byte");
    EXPECT_EQ(Parse(recorder.records.back()).Text("text"), "name bad-\xEF\xBF\xBD-byte");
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
