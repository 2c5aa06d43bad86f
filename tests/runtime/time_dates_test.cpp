/*
 * Checks conversions between seconds since 1904, Windows file times and calendar fields, the texts
 * made from them, and the tick and microsecond counters. Fixed tables cover the epoch, the ends of
 * the 32-bit range and rejected dates. Longer lists are compared with one Python run per test,
 * whose output lines are matched by position with the values that produced them, so Text() and
 * kPrintFields must keep the same format. Local results depend on the zone set by the scoped
 * object open at that moment.
 */
#include "runtime/time_dates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/plat_thread.h"
#include "platform/win32/plat_time.h"
#include "support/python.h"

namespace {

// Weekdays count from Sunday as 1, so a Friday prints as d6; the Python line reaches the same
// number through 5 % 7 + 1.
std::string Text(const DateFields& f)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d d%d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second, f.dayOfWeek);
    return buffer;
}

// Narrows the values without a range check, so that impossible dates such as month 13 reach the
// conversion unchanged. dayOfWeek is not set here.
DateFields Fields(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    DateFields f;
    f.year = static_cast<int16_t>(y), f.month = static_cast<int16_t>(mo), f.day = static_cast<int16_t>(d);
    f.hour = static_cast<int16_t>(h), f.minute = static_cast<int16_t>(mi), f.second = static_cast<int16_t>(s);
    return f;
}

// The length comes from the first byte, so no terminator is needed and stale bytes behind the text
// are left out of the comparison.
std::string PText(const unsigned char* p)
{
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

// Python line that prints a naive datetime `d` in the format of Text().
const char* kPrintFields =
    "print('%04d-%02d-%02d %02d:%02d:%02d d%d' % (d.year, d.month, d.day, d.hour, d.minute, d.second, "
    "d.isoweekday() % 7 + 1))\n";

TEST(Seconds1904, EpochAndKnownMoments)
{
    uint64_t ft = 1;
    SecondsToFileTime(0, &ft);
    // Both constants are the same number: 110667 days from 1601 to 1904, times 86400 seconds,
    // times 10'000'000 units of 100 ns.
    EXPECT_EQ(ft, 0x0153B281E0FB4000ull);
    EXPECT_EQ(ft, 95'616'288'000'000'000ull);
    EXPECT_EQ(FileTimeToSeconds(0x0153B281E0FB4000ull), 0u);

    struct Case {
        uint32_t seconds;
        const char* text;
    };
    // 126230400 is (366 + 3 * 365) * 86400. The last row is the largest 32-bit count, so no later
    // moment can be stored.
    const Case cases[] = {
        {0, "1904-01-01 00:00:00 d6"},
        {kSeconds1904To1970, "1970-01-01 00:00:00 d5"},
        {126230400, "1908-01-01 00:00:00 d4"},  // 1904 was a leap year
        {0xFFFFFFFFu, "2040-02-06 06:28:15 d2"},
    };
    for (const Case& c : cases) {
        DateFields f;
        SecondsToDateFields(c.seconds, &f);
        EXPECT_EQ(Text(f), c.text);
        // Starting at 1 shows that the pointer is written even in the first row, where the result
        // is 0.
        uint32_t out = 1;
        EXPECT_EQ(DateFieldsToSeconds(&f, &out), c.seconds);
        EXPECT_EQ(out, c.seconds);
    }
    // The 1970 offset and the epoch as Python counts them.
    EXPECT_EQ(testref::RunPython("from datetime import datetime\n"
                                 "print(int((datetime(1970,1,1)-datetime(1904,1,1)).total_seconds()))\n"
                                 "print(int((datetime(1904,1,1)-datetime(1601,1,1)).total_seconds())*10**7)\n"),
              std::to_string(kSeconds1904To1970) + "\n" + std::to_string(kEpoch1904FileTime) + "\n");
}

TEST(Seconds1904, FileTimesOutsideTheRangeAreClamped)
{
    EXPECT_EQ(FileTimeToSeconds(0), 0u);
    // One unit before the epoch: an unsigned subtraction without a check would wrap to a huge
    // count instead of stopping at 0.
    EXPECT_EQ(FileTimeToSeconds(kEpoch1904FileTime - 1), 0u);
    EXPECT_EQ(FileTimeToSeconds(kEpoch1904FileTime + 9'999'999), 0u);  // truncates
    EXPECT_EQ(FileTimeToSeconds(kEpoch1904FileTime + 10'000'000), 1u);
    const uint64_t last = kEpoch1904FileTime + 0xFFFFFFFFull * 10'000'000;
    EXPECT_EQ(FileTimeToSeconds(last), 0xFFFFFFFFu);
    // This is 2^32 seconds after the epoch, which a plain cast to 32 bits would turn into 0.
    EXPECT_EQ(FileTimeToSeconds(last + 10'000'000), 0xFFFFFFFFu);
    EXPECT_EQ(FileTimeToSeconds(~0ull), 0xFFFFFFFFu);
}

TEST(Seconds1904, DateFieldsThatNameNoStoredDateGiveZero)
{
    // The 1903 row is one second before the epoch, and 2040-02-06 06:28:16 is one second after the
    // last moment that fits. Zero is also the correct result for the epoch itself, so a caller
    // cannot tell a rejected date from that one moment by the return value.
    const DateFields bad[] = {
        Fields(2021, 13, 1),           Fields(2021, 2, 29),       Fields(2021, 4, 31),
        Fields(2021, 1, 1, 24),        Fields(2021, 1, 1, 0, 60), Fields(1903, 12, 31, 23, 59, 59),
        Fields(2040, 2, 6, 6, 28, 16), Fields(2100, 1, 1),
    };
    for (const DateFields& f : bad) {
        uint32_t out = 5;
        EXPECT_EQ(DateFieldsToSeconds(&f, &out), 0u) << Text(f);
        EXPECT_EQ(out, 0u);
    }
    // Uses the second after the epoch, because the epoch's own 0 would look like a rejection. The
    // day was a Friday, 6, so the 3 set below contradicts the date.
    DateFields withWeekday = Fields(1904, 1, 1, 0, 0, 1);
    withWeekday.dayOfWeek = 3;  // ignored
    EXPECT_EQ(DateFieldsToSeconds(&withWeekday), 1u);
}

// Random seconds against Python's calendar.
TEST(Seconds1904, DateFieldsMatchPython)
{
    // The seed is fixed, so each run tests the same moments and a failure can be repeated.
    std::mt19937 random(2040);
    // 5097600 is 59 days of 86400 seconds, which lands on 1904-02-29 00:00:00; 86399 and 86400 lie
    // on either side of the first midnight.
    std::vector<uint32_t> seconds{0, 1, 59, 86399, 86400, 5097600, 0xFFFFFFFFu};
    for (int i = 0; i < 500; ++i)
        seconds.push_back(static_cast<uint32_t>(random()));
    std::string script = "from datetime import datetime, timedelta\n";
    for (uint32_t s : seconds)
        script += "d = datetime(1904,1,1) + timedelta(seconds=" + std::to_string(s) + ")\n" + kPrintFields;
    const auto expected = testref::Lines(testref::RunPython(script));
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(expected.size(), seconds.size());
    for (size_t i = 0; i < seconds.size(); ++i) {
        DateFields f;
        SecondsToDateFields(seconds[i], &f);
        EXPECT_EQ(Text(f), expected[i]) << seconds[i];
        EXPECT_EQ(DateFieldsToSeconds(&f), seconds[i]);
    }
}

// The name goes both to Python's ZoneInfo and to ScopedTimeZone, so it has to be one that both
// accept.
struct Zone {
    const char* name;
    std::vector<int64_t> unixMoments;  // UTC instants around daylight-saving changes
};

std::vector<Zone> Zones()
{
    // Each change yields seven moments. For Berlin's autumn change at 1635642000, delta -1 is
    // 02:59:59 summer time, 0 is 02:00:00 winter time, 1799 is still in the repeated hour, and
    // 3600 is 03:00:00, just past it.
    auto around = [](std::initializer_list<int64_t> changes) {
        std::vector<int64_t> moments;
        for (int64_t change : changes)
            for (int64_t delta : {-3601, -1, 0, 1, 1799, 3600, 86400})
                moments.push_back(change + delta);
        return moments;
    };
    // 2203376400 is above 2^31 - 1, so it would not fit a signed 32-bit Unix time. Counted from
    // 1904 it is 4286221200, still below 2^32.
    return {
        // 2021-03-28 01:00Z, 2021-10-31 01:00Z, 1980-04-06 01:00Z, 2039-10-30 01:00Z
        {"Europe/Berlin", around({1616893200, 1635642000, 324349200, 2203376400})},
        // 2021-03-14 07:00Z, 2021-11-07 06:00Z, 2006-04-02 07:00Z, 1974-01-06 07:00Z
        {"America/New_York", around({1615705200, 1636264800, 1143961200, 126687600})},
    };
}

// UTC moments as local seconds since 1904 (the path GetLocalSeconds takes)
// across daylight-saving changes, against Python's zoneinfo.
TEST(Seconds1904, LocalSecondsAcrossDaylightSavingMatchZoneinfo)
{
    // One Python run answers for every zone: two lines per moment.
    const std::vector<Zone> zones = Zones();
    std::string script = "from datetime import datetime\nfrom zoneinfo import ZoneInfo\n";
    for (const Zone& zone : zones) {
        script += "z = ZoneInfo('" + std::string(zone.name) + "')\n";
        for (int64_t t : zone.unixMoments) {
            script += "d = datetime.fromtimestamp(" + std::to_string(t) + ", z)\n";
            script += "print(int((d.replace(tzinfo=None) - datetime(1904,1,1)).total_seconds()))\n";
            script += kPrintFields;
        }
    }
    const auto lines = testref::Lines(testref::RunPython(script));
    auto next = lines.begin();
    for (const Zone& zone : zones) {
        // Guards the iterator arithmetic below: with too few lines, next + 2 * size would run past
        // the end.
        ASSERT_GE(lines.end() - next, static_cast<std::ptrdiff_t>(2 * zone.unixMoments.size())) << zone.name;
        // For moment i, entry 2 * i holds the local seconds and entry 2 * i + 1 the formatted
        // fields, in the order the script prints them.
        const std::vector<std::string> expected(next, next + 2 * zone.unixMoments.size());
        next += 2 * zone.unixMoments.size();
        testref::ScopedTimeZone tz(zone.name);
        for (size_t i = 0; i < zone.unixMoments.size(); ++i) {
            // The cast to unsigned is only valid because the listed moments all lie after 1970.
            // Seconds become 100 ns units before the offset of the Unix epoch is added.
            const uint64_t utc = plat::kUnixEpochFileTime + static_cast<uint64_t>(zone.unixMoments[i]) * 10'000'000;
            const uint32_t local = UtcFileTimeToLocalSeconds(utc);
            EXPECT_EQ(std::to_string(local), expected[2 * i]) << zone.name << " " << zone.unixMoments[i];
            DateFields f;
            SecondsToDateFields(local, &f);
            EXPECT_EQ(Text(f), expected[2 * i + 1]) << zone.name << " " << zone.unixMoments[i];
            // Back to UTC: exact except for the repeated hour, which reads
            // as its first occurrence.
            const uint64_t back = LocalSecondsToUtcFileTime(local);
            // 36'000'000'000 units are 3600 seconds. Berlin's 1635642000 reads as 02:00:00, which
            // had already occurred an hour earlier, so the way back gives utc minus one hour.
            EXPECT_TRUE(back == utc || back == utc - 36'000'000'000ull) << zone.name << " " << zone.unixMoments[i];
        }
    }
    EXPECT_EQ(next, lines.end());
}

TEST(Seconds1904, GetLocalSecondsIsTheLocalClockNow)
{
    // Each zone's clock is read before and after one Python run that reads
    // every zone's clock in turn.
    const char* const names[] = {"Europe/Berlin", "America/New_York", "Asia/Kolkata"};
    std::vector<uint32_t> before, reported;
    std::string script = "from datetime import datetime\nfrom zoneinfo import ZoneInfo\n";
    for (const char* name : names) {
        testref::ScopedTimeZone tz(name);
        uint32_t out = 0;
        before.push_back(GetLocalSeconds(&out));
        reported.push_back(out);
        script += std::string("print(int((datetime.now(ZoneInfo('") + name +
                  "')).replace(tzinfo=None) - datetime(1904,1,1)).total_seconds()))\n";
    }
    const auto python = testref::Lines(testref::RunPython(script));
    ASSERT_EQ(python.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
        testref::ScopedTimeZone tz(names[i]);
        // The zone has to be set again, as the scope from the first loop has ended. Python's
        // reading was taken between the two, so it must lie between before[i] and after.
        const uint32_t after = GetLocalSeconds();
        EXPECT_EQ(reported[i], before[i]);
        const uint32_t reference = static_cast<uint32_t>(std::stoul(python[i]));
        EXPECT_LE(before[i], reference) << names[i];
        EXPECT_GE(after, reference) << names[i];
    }
}

TEST(TimeText, TwelveHourClockKeepsHourZero)
{
    struct Case {
        int h, m, s;
        bool withSeconds;
        const char* text;
    };
    // Hour 0 prints as 00 and not 12, while 12 stays 12 and 13 becomes 01. Without seconds the
    // time is cut, not rounded: 23:59:59 gives 11:59 PM.
    const Case cases[] = {
        {0, 30, 0, false, "00:30 AM"},  {0, 0, 0, true, "00:00:00 AM"},  {11, 59, 59, true, "11:59:59 AM"},
        {12, 15, 0, false, "12:15 PM"}, {13, 5, 9, true, "01:05:09 PM"}, {23, 59, 59, false, "11:59 PM"},
    };
    for (const Case& c : cases) {
        DateFields f = Fields(2020, 12, 3, c.h, c.m, c.s);
        // Room for the length byte and the 255 characters a Pascal string can hold.
        unsigned char out[256];
        FormatTimeText(DateFieldsToSeconds(&f), c.withSeconds, out);
        EXPECT_EQ(PText(out), c.text);
    }
}

TEST(TimeText, DateTextInTheCLocale)
{
    unsigned char out[256];
    // The second argument picks the form: 1 gives the long text with the weekday, 0 the short
    // numeric one.
    FormatDateText(0, 1, out);
    EXPECT_EQ(PText(out), "Friday, January 1, 1904");
    FormatDateText(0, 0, out);
    EXPECT_EQ(PText(out), "01/01/1904");
    DateFields f = Fields(2024, 2, 29, 23, 0, 0);
    FormatDateText(DateFieldsToSeconds(&f), 1, out);
    EXPECT_EQ(PText(out), "Thursday, February 29, 2024");
}

TEST(Ticks, SixtiethsFromMillisecondsAndTheirWrap)
{
    EXPECT_EQ(TicksFromMilliseconds(0), 0u);
    EXPECT_EQ(TicksFromMilliseconds(16), 0u);
    EXPECT_EQ(TicksFromMilliseconds(17), 1u);
    EXPECT_EQ(TicksFromMilliseconds(1000), 60u);
    // 4294967295 * 60 / 1000 is 257698037.7, cut to 257698037. The product needs more than 32
    // bits, so the calculation must be done in a wider type.
    EXPECT_EQ(TicksFromMilliseconds(0xFFFFFFFFu), 257'698'037u);
    const uint32_t before = TicksFromMilliseconds(plat::TickMs32());
    const uint32_t now = TickCount60();
    // The two clocks are read one after the other, so up to two ticks, about 33 ms, may pass
    // between them.
    EXPECT_LE(now - before, 2u);
}

TEST(Microseconds, NeverGoBackAcrossThreadsAndKeepMoving)
{
    std::atomic<uint64_t> published{0};
    std::atomic<bool> wentBack{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Has to be loaded before the counter is read: only then is the published value
                // known to be older, and a smaller reading proves a step back. Equal readings are
                // allowed.
                const uint64_t seenBefore = published.load();
                uint64_t now = 0;
                MicrosecondCounter(&now);
                if (now < seenBefore) wentBack = true;
                uint64_t old = seenBefore;
                // Raises the shared maximum. A failed exchange reloads old, so the loop ends once
                // this value is stored or another thread has published one at least as large.
                while (now > old && !published.compare_exchange_weak(old, now)) {
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(wentBack);
    // Not frozen: it follows the monotonic clock, and moves no faster than
    // the steady clock read around it.
    const auto before = std::chrono::steady_clock::now();
    const uint64_t start = MicrosecondCounter();
    plat::SleepMs(15);
    const uint64_t elapsed = MicrosecondCounter() - start;
    const auto around = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    EXPECT_GE(elapsed, 15'000u);
    // The steady clock is read first and last, so its span encloses the counter's; 1000
    // microseconds are left for differences between the two clocks.
    EXPECT_LE(elapsed, static_cast<uint64_t>(around.count()) + 1000u);
}

}  // namespace
