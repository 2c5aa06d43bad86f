/*
 * Checks the platform layer's clock and calendar functions: file times to civil fields and back,
 * UTC to local time and back, the running clocks and date formatting. Expected values come from
 * fixed tables or from one Python script per test, whose printed lines are compared with Text() of
 * the result. Civil(), FileTimeOf() and UnixOf() carry a moment between its fields, its count of
 * 100 ns units since 1601 and Unix seconds. The zone tests share the process-wide TZ variable, so
 * each one puts the earlier value back when it ends.
 */
#include "platform/win32/plat_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/python.h"
#include "platform/win32/plat_thread.h"

namespace {

using plat::CivilTime;

// Leaves dayOfWeek unset, so a function given the result has to work out the weekday from the date
// or ignore it.
CivilTime Civil(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    CivilTime c;
    c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s, c.millisecond = ms;
    return c;
}

// The form in which results are compared with Python's lines, so the format strings in the scripts
// must match it character for character. The number after "w" is the weekday, with 0 for Sunday.
std::string Text(const CivilTime& c)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d w%d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.millisecond, c.dayOfWeek);
    return buffer;
}

// A refused time is recorded as a test failure but does not stop the test; the caller then goes on
// with 0.
uint64_t FileTimeOf(const CivilTime& c)
{
    uint64_t ft = 0;
    EXPECT_TRUE(plat::CivilToFileTime(c, &ft)) << Text(c);
    return ft;
}

// Both terms are cut to whole seconds and made signed before the subtraction, so moments before
// 1970 come out negative: file time 0 gives -11644473600. Any part below a second is dropped.
int64_t UnixOf(uint64_t fileTime)
{
    return static_cast<int64_t>(fileTime / plat::kFileTimeUnitsPerSecond) -
           static_cast<int64_t>(plat::kUnixEpochFileTime / plat::kFileTimeUnitsPerSecond);
}

TEST(PlatTime, KnownFileTimes)
{
    struct Case {
        uint64_t fileTime;
        const char* text;
    };
    // The rows cover the first file time, a leap day in a century year divisible by 400, and the
    // last second of February 2100, which has no 29th. The 2000 row adds 1234567 units, which is
    // 0.1234567 s and shows as .123.
    const Case cases[] = {
        {0, "1601-01-01 00:00:00.000 w1"},
        {0x0153B281E0FB4000ull, "1904-01-01 00:00:00.000 w5"},
        {plat::kUnixEpochFileTime, "1970-01-01 00:00:00.000 w4"},
        {plat::kUnixEpochFileTime + 951782400ull * 10'000'000 + 1234567, "2000-02-29 00:00:00.123 w2"},
        {plat::kUnixEpochFileTime + 4107542399ull * 10'000'000, "2100-02-28 23:59:59.000 w0"},
    };
    for (const Case& c : cases) {
        const CivilTime civil = plat::FileTimeToCivil(c.fileTime);
        EXPECT_EQ(Text(civil), c.text);
        uint64_t back = 0;
        ASSERT_TRUE(plat::CivilToFileTime(civil, &back));
        // For the 2000 row the remainder is 4567 units, so the way back ends exactly that much
        // below the start. The other rows come back unchanged.
        EXPECT_EQ(back, c.fileTime - c.fileTime % 10'000);  // below a millisecond is dropped
    }
}

TEST(PlatTime, CivilToFileTimeRefusesFieldsThatNameNoMoment)
{
    // Each entry has one field just out of range. 1900 is no leap year, because it divides by 100
    // but not by 400, and the last day of 1600 lies before file time 0.
    const CivilTime bad[] = {
        Civil(2021, 13, 1),       Civil(2021, 0, 1),
        Civil(1900, 2, 29),       Civil(2021, 4, 31),
        Civil(2021, 1, 0),        Civil(2021, 1, 1, 24),
        Civil(2021, 1, 1, 0, 60), Civil(2021, 1, 1, 0, 0, 60),
        Civil(1600, 12, 31),      Civil(2021, 1, 1, 0, 0, 0, 1000),
        Civil(2021, 1, 1, -1),
    };
    for (const CivilTime& c : bad) {
        // A value no conversion here would give by chance, to show that a refusal leaves the
        // output untouched.
        uint64_t out = 77;
        EXPECT_FALSE(plat::CivilToFileTime(c, &out)) << Text(c);
        EXPECT_EQ(out, 77u);
    }
    // The counterpart to 1900: 2000 divides by 400, so its 29 February is accepted, with every
    // time field at its highest value.
    uint64_t out = 0;
    EXPECT_TRUE(plat::CivilToFileTime(Civil(2000, 2, 29, 23, 59, 59, 999), &out));
}

// Calendar fields of random file times against Python's own calendar.
TEST(PlatTime, FileTimeToCivilMatchesPython)
{
    // The fixed seed gives the same 400 times on every run, so a failure can be repeated.
    std::mt19937_64 random(1904);
    // Python's datetime ends with the year 9999, so later file times would make the script fail.
    const uint64_t last = FileTimeOf(Civil(9999, 12, 31, 23, 59, 59, 999));
    std::vector<uint64_t> times;
    // The operators run left to right: the remainder keeps the time below the limit, then dividing
    // and multiplying by 10'000 cuts it to a whole millisecond. Without that cut the round trip
    // below could not give back the same number.
    for (int i = 0; i < 400; ++i)
        times.push_back(random() % last / 10'000 * 10'000);
    std::string script = "from datetime import datetime, timedelta\nbase = datetime(1601, 1, 1)\n";
    for (uint64_t ft : times) {
        // A file time unit is 100 ns, so ten of them make the microsecond that timedelta takes.
        script += "d = base + timedelta(microseconds=" + std::to_string(ft / 10) + ")\n";
        // isoweekday() counts Monday as 1 to Sunday as 7; the remainder by 7 turns Sunday into 0,
        // as dayOfWeek has it.
        script +=
            "print('%04d-%02d-%02d %02d:%02d:%02d.%03d w%d' % (d.year, d.month, d.day, d.hour, d.minute, "
            "d.second, d.microsecond // 1000, d.isoweekday() % 7))\n";
    }
    const auto expected = testref::Lines(testref::RunPython(script));
    // Must stop the test on a mismatch, because the loop indexes both lists with the same counter.
    ASSERT_EQ(expected.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        const CivilTime civil = plat::FileTimeToCivil(times[i]);
        EXPECT_EQ(Text(civil), expected[i]) << times[i];
        uint64_t back = 0;
        ASSERT_TRUE(plat::CivilToFileTime(civil, &back));
        EXPECT_EQ(back, times[i]);
    }
}

// The inputs for one zone. The two lists are independent of each other: utcMoments feeds the UTC
// to local test and localTimes the opposite one.
struct ZoneCase {
    const char* zone;
    std::vector<CivilTime> utcMoments;  // around the zone's changes
    std::vector<CivilTime> localTimes;  // including a repeated and a skipped hour
};

// Moments come in pairs around a change: Berlin goes to summer time at 01:00:00 UTC on 28 March
// 2021, so 00:59:59 is the last second before it. Local 02:30 is skipped on that day and happens
// twice on 31 October. New York has its changes of 2006 in April and of 2007 in March, as the rule
// moved between those years. 2039 lies past the range of a signed 32-bit time_t.
std::vector<ZoneCase> ZoneCases()
{
    return {
        {"Europe/Berlin",
         {Civil(2021, 3, 28, 0, 59, 59), Civil(2021, 3, 28, 1, 0, 0), Civil(2021, 10, 31, 0, 59, 59),
          Civil(2021, 10, 31, 1, 0, 0), Civil(2021, 10, 31, 1, 30, 0), Civil(1996, 10, 27, 0, 30, 0),
          Civil(2035, 7, 1, 12, 0, 0), Civil(1975, 6, 1, 0, 0, 0)},
         {Civil(2021, 10, 31, 2, 30, 0), Civil(2021, 3, 28, 2, 30, 0), Civil(2021, 3, 28, 3, 0, 0),
          Civil(2021, 10, 31, 3, 0, 0), Civil(2021, 1, 15, 12, 0, 0), Civil(2021, 7, 15, 12, 0, 0)}},
        {"America/New_York",
         {Civil(2021, 3, 14, 6, 59, 59), Civil(2021, 3, 14, 7, 0, 0), Civil(2021, 11, 7, 5, 59, 59),
          Civil(2021, 11, 7, 6, 0, 0), Civil(2006, 4, 2, 7, 0, 0), Civil(2007, 3, 11, 7, 0, 0),
          Civil(2039, 11, 6, 6, 30, 0)},
         {Civil(2021, 11, 7, 1, 30, 0), Civil(2021, 3, 14, 2, 30, 0), Civil(2021, 3, 14, 3, 0, 0),
          Civil(2021, 12, 25, 18, 45, 10), Civil(2007, 3, 11, 2, 0, 0)}},
    };
}

// The lines one Python run printed for each zone in turn, `count(zone)` each.
template <typename Count>
std::vector<std::vector<std::string>> LinesPerZone(const std::vector<ZoneCase>& cases, const std::string& script,
                                                   Count count)
{
    const auto lines = testref::Lines(testref::RunPython(script));
    std::vector<std::vector<std::string>> perZone;
    auto next = lines.begin();
    for (const ZoneCase& zc : cases) {
        // Cut to the lines that are left, so that short output cannot push the iterator past the
        // end. The zone then gets too few lines, which the caller's size check reports under the
        // zone's name.
        const std::size_t n = std::min<std::size_t>(count(zc), static_cast<std::size_t>(lines.end() - next));
        perZone.emplace_back(next, next + static_cast<std::ptrdiff_t>(n));
        next += static_cast<std::ptrdiff_t>(n);
    }
    // Only surplus lines show here, since the loop cannot pass the end.
    EXPECT_EQ(next, lines.end()) << "more lines than asked for";
    return perZone;
}

// UTC -> local across daylight-saving changes, against Python's zoneinfo.
TEST(PlatTime, UtcToLocalMatchesZoneinfo)
{
    const std::vector<ZoneCase> cases = ZoneCases();
    std::string script = "from datetime import datetime\nfrom zoneinfo import ZoneInfo\n";
    for (const ZoneCase& zc : cases) {
        script += "z = ZoneInfo('" + std::string(zc.zone) + "')\n";
        for (const CivilTime& utc : zc.utcMoments) {
            // The moment goes to Python as Unix seconds and the zone by name, so the script's
            // result does not depend on TZ.
            script += "d = datetime.fromtimestamp(" + std::to_string(UnixOf(FileTimeOf(utc))) + ", z)\n";
            // The milliseconds are a literal .000 because the moments in the table are whole
            // seconds.
            script +=
                "print('%04d-%02d-%02d %02d:%02d:%02d.000 w%d' % (d.year, d.month, d.day, d.hour, d.minute, "
                "d.second, d.isoweekday() % 7))\n";
        }
    }
    const auto perZone = LinesPerZone(cases, script, [](const ZoneCase& zc) { return zc.utcMoments.size(); });
    for (std::size_t z = 0; z < cases.size(); ++z) {
        const ZoneCase& zc = cases[z];
        const std::vector<std::string>& expected = perZone[z];
        // Holds for this zone's turn only; the destructor puts TZ back before the next zone sets
        // its own.
        testref::ScopedTimeZone tz(zc.zone);
        ASSERT_EQ(expected.size(), zc.utcMoments.size()) << zc.zone;
        for (size_t i = 0; i < expected.size(); ++i) {
            uint64_t local = 0;
            // For Berlin, 2021-03-28 00:59:59 UTC has to become 01:59:59, and one second later
            // 03:00:00.
            ASSERT_TRUE(plat::UtcToLocalFileTime(FileTimeOf(zc.utcMoments[i]), &local));
            EXPECT_EQ(Text(plat::FileTimeToCivil(local)), expected[i]) << zc.zone << " " << Text(zc.utcMoments[i]);
        }
    }
}

// Local -> UTC: a repeated hour takes its first occurrence and a skipped one
// the offset before the change, which is Python's fold=0.
TEST(PlatTime, LocalToUtcMatchesZoneinfoFoldZero)
{
    const std::vector<ZoneCase> cases = ZoneCases();
    std::string script = "from datetime import datetime\nfrom zoneinfo import ZoneInfo\n";
    for (const ZoneCase& zc : cases) {
        script += "z = ZoneInfo('" + std::string(zc.zone) + "')\n";
        for (const CivilTime& c : zc.localTimes) {
            // Python gets the bare local fields, and fold=0 selects the reading. Berlin's repeated
            // 02:30 on 31 October is then still summer time, 00:30 UTC; the skipped 02:30 on 28
            // March takes the winter offset and gives 01:30 UTC.
            script += "print(int(datetime(" + std::to_string(c.year) + "," + std::to_string(c.month) + "," +
                      std::to_string(c.day) + "," + std::to_string(c.hour) + "," + std::to_string(c.minute) + "," +
                      std::to_string(c.second) + ", tzinfo=z, fold=0).timestamp()))\n";
        }
    }
    const auto perZone = LinesPerZone(cases, script, [](const ZoneCase& zc) { return zc.localTimes.size(); });
    for (std::size_t z = 0; z < cases.size(); ++z) {
        const ZoneCase& zc = cases[z];
        const std::vector<std::string>& expected = perZone[z];
        testref::ScopedTimeZone tz(zc.zone);
        ASSERT_EQ(expected.size(), zc.localTimes.size()) << zc.zone;
        for (size_t i = 0; i < expected.size(); ++i) {
            uint64_t utc = 0;
            // The 4321 extra units are less than a second. UnixOf() drops them for the comparison
            // with Python, and the remainder check then shows that the conversion carried them
            // over.
            ASSERT_TRUE(plat::LocalToUtcFileTime(FileTimeOf(zc.localTimes[i]) + 4321, &utc));
            EXPECT_EQ(std::to_string(UnixOf(utc)), expected[i]) << zc.zone << " " << Text(zc.localTimes[i]);
            EXPECT_EQ(utc % plat::kFileTimeUnitsPerSecond, 4321u) << "sub-second part kept";
        }
    }
}

TEST(PlatTime, LocalNowHonoursTZ)
{
    // Reads the local clock between two UTC readings and starts again unless both show the same
    // second, so that the local reading belongs to that second too.
    auto localMinusUtcMinutes = [](const char* zone) {
        testref::ScopedTimeZone tz(zone);
        for (;;) {  // retry across a second boundary
            const CivilTime utc = plat::UtcNow();
            const CivilTime local = plat::LocalNow();
            const CivilTime utcAfter = plat::UtcNow();
            if (utc.second != utcAfter.second) continue;
            // The times are rebuilt without milliseconds because the local one is read slightly
            // later. With them, -150 minutes plus 1 ms would be -89'999'990'000 units, and
            // dividing by the 600'000'000 units of a minute cuts toward zero, giving -149.
            return (static_cast<int64_t>(
                        FileTimeOf(Civil(local.year, local.month, local.day, local.hour, local.minute, local.second))) -
                    static_cast<int64_t>(
                        FileTimeOf(Civil(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second)))) /
                   600'000'000;
        }
    };
    EXPECT_EQ(localMinusUtcMinutes("UTC"), 0);
    EXPECT_EQ(localMinusUtcMinutes("Asia/Kolkata"), 330);
    // A POSIX zone string counts its offset westward, so 2:30 without a sign means two and a half
    // hours behind UTC. The part in angle brackets is only the zone's name.
    EXPECT_EQ(localMinusUtcMinutes("<-0230>2:30"), -150);
}

// TZ is set, changed and unset with setenv alone (no tzset of the test's
// own): each change shows in the very next conversion, also the return to
// the system's zone within the same second. With TZ unset the conversions
// follow the system's zone (/etc/localtime), as Python reads it.
TEST(PlatTime, AChangedTZShowsInTheNextConversionAndAnUnsetOneIsTheSystemZone)
{
    // Puts TZ back however the test is left, also after a failed ASSERT. The flag keeps an empty
    // TZ apart from an unset one, which mean different zones.
    struct SavedTZ {
        std::string value;
        bool set = false;
        SavedTZ()
        {
            // The text is copied because the pointer from getenv need not survive a later setenv
            // or unsetenv.
            if (const char* tz = getenv("TZ")) value = tz, set = true;
        }
        ~SavedTZ()
        {
            if (set)
                setenv("TZ", value.c_str(), 1);
            else
                unsetenv("TZ");
            tzset();
        }
    } saved;
    // One winter and one summer moment, the last second of 1999, the first second that no longer
    // fits a signed 32-bit time_t, and Unix time 0.
    const std::vector<CivilTime> instants = {Civil(2021, 1, 15, 12, 0, 0), Civil(2021, 7, 15, 12, 0, 0),
                                             Civil(1999, 12, 31, 23, 59, 59), Civil(2038, 1, 19, 3, 14, 8),
                                             Civil(1970, 1, 1, 0, 0, 0)};
    // Minutes east of UTC at each instant, read through both conversions.
    auto offsets = [&] {
        std::vector<int64_t> minutes;
        for (const CivilTime& utc : instants) {
            uint64_t local = 0, back = 0;
            EXPECT_TRUE(plat::UtcToLocalFileTime(FileTimeOf(utc), &local)) << Text(utc);
            EXPECT_TRUE(plat::LocalToUtcFileTime(local, &back)) << Text(utc);
            // The way back is exact only outside a repeated hour, which these instants avoid in
            // both named zones.
            EXPECT_EQ(back, FileTimeOf(utc)) << Text(utc);
            minutes.push_back((static_cast<int64_t>(local) - static_cast<int64_t>(FileTimeOf(utc))) / 600'000'000);
        }
        return minutes;
    };

    // Comes before the Python run, because the child process inherits the environment and would
    // otherwise use the caller's TZ.
    unsetenv("TZ");
    std::string script = "from datetime import datetime, timezone\n";
    // fromtimestamp() gives the system's local fields. Reading those fields as if they were UTC
    // and taking away t leaves the offset in seconds, which becomes minutes.
    for (const CivilTime& utc : instants)
        script += "t = " + std::to_string(UnixOf(FileTimeOf(utc))) +
                  "\nprint(int((datetime.fromtimestamp(t).replace(tzinfo=timezone.utc).timestamp() - t) // 60))\n";
    std::vector<int64_t> system;
    for (const std::string& line : testref::Lines(testref::RunPython(script)))
        system.push_back(std::stoll(line));
    ASSERT_EQ(system.size(), instants.size());

    const std::vector<int64_t> kolkata(instants.size(), 330);
    // Only the second instant, in July, falls in daylight-saving time: 240 minutes behind UTC
    // instead of 300.
    const std::vector<int64_t> newYork = {-300, -240, -300, -300, -300};
    EXPECT_EQ(offsets(), system) << "TZ unset";
    setenv("TZ", "Asia/Kolkata", 1);
    EXPECT_EQ(offsets(), kolkata);
    setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(offsets(), newYork);
    unsetenv("TZ");
    EXPECT_EQ(offsets(), system) << "TZ unset again";
    // The same zone as before, set and dropped again at once. A conversion that looked for a new
    // zone only once a second could still answer 330 after the unset below.
    setenv("TZ", "Asia/Kolkata", 1);
    EXPECT_EQ(offsets(), kolkata);
    unsetenv("TZ");
    EXPECT_EQ(offsets(), system) << "TZ unset within the second";
    setenv("TZ", "<-0230>2:30", 1);
    // The first reading after the change is from the clock itself, to show that LocalNow() picks
    // up a new TZ too.
    const CivilTime utc = plat::UtcNow();
    const CivilTime local = plat::LocalNow();
    const int64_t apart = (static_cast<int64_t>(FileTimeOf(Civil(local.year, local.month, local.day, local.hour,
                                                                  local.minute))) -
                           static_cast<int64_t>(FileTimeOf(Civil(utc.year, utc.month, utc.day, utc.hour, utc.minute)))) /
                          600'000'000;
    // Both times are cut to the minute. If a minute begins between the two readings, the local one
    // is already a minute further on and the difference is -149.
    EXPECT_TRUE(apart == -150 || apart == -149) << apart << " minutes: the local clock ignored the new TZ";
}

TEST(PlatTime, LocalConversionsFromManyThreadsAtOnce)
{
    // Set before the threads start and, being declared before them, restored after they are
    // joined. Changing the environment while other threads read it is not allowed.
    testref::ScopedTimeZone tz("Europe/Berlin");
    std::vector<plat::Thread> threads(4);
    std::atomic<int> failures{0};
    for (plat::Thread& thread : threads) {
        ASSERT_EQ(plat::StartThread(
                      [&failures] {
                          // Counts calls that fail and years before 2000, without comparing the
                          // converted values. The counter is atomic because the four threads add
                          // to it at once.
                          for (int i = 0; i < 200; ++i) {
                              uint64_t local = 0, utc = 0;
                              const CivilTime now = plat::LocalNow();
                              if (!plat::UtcToLocalFileTime(plat::NowFileTime(), &local) ||
                                  !plat::LocalToUtcFileTime(local, &utc) || now.year < 2000)
                                  ++failures;
                          }
                      },
                      &thread),
                  0);
    }
    for (plat::Thread& thread : threads)
        thread.Join();
    EXPECT_EQ(failures, 0);
}

TEST(PlatTime, NowFileTimeIsTheSystemClock)
{
    // The precise system clock: time() reads a coarse copy of it, which may
    // still show the last second when the precise clock has passed into the
    // next.
    auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The reading is taken between two readings of the reference clock, all cut to whole seconds,
    // so it must lie within their range even when a second ends in between.
    const int64_t before = seconds();
    const int64_t now = UnixOf(plat::NowFileTime());
    const int64_t after = seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(PlatTime, ClocksMoveForwardTogether)
{
    const uint64_t ms64 = plat::TickMs64();
    const uint32_t ms32 = plat::TickMs32();
    // The unsigned subtraction stays right when the 32-bit count wraps: low bits 0xFFFFFFFE
    // followed by a reading of 3 give 5. The limit allows up to a second between the two calls.
    EXPECT_LE(static_cast<uint32_t>(ms32 - static_cast<uint32_t>(ms64)), 1000u) << "32-bit ticks are the low bits";
    const uint64_t micros = plat::MonotonicMicros();
    plat::SleepMs(20);
    EXPECT_GE(plat::MonotonicMicros() - micros, 20'000u);
    // One millisecond of slack for the coarser count.
    EXPECT_GE(plat::TickMs64() - ms64, 19u);
    uint64_t last = plat::MonotonicMicros();
    for (int i = 0; i < 10000; ++i) {
        const uint64_t now = plat::MonotonicMicros();
        // Equal readings are accepted, since two calls can fall within the same microsecond.
        ASSERT_GE(now, last);
        last = now;
    }
}

// The flag chooses between the long form and the numeric one, which pads month and day to two
// digits. Civil() sets no weekday, so "Friday" and "Wednesday" have to come from the date.
TEST(PlatTime, FormatDateInTheCLocale)
{
    EXPECT_EQ(plat::FormatDate(Civil(1904, 1, 1), true), "Friday, January 1, 1904");
    EXPECT_EQ(plat::FormatDate(Civil(2024, 12, 25), true), "Wednesday, December 25, 2024");
    EXPECT_EQ(plat::FormatDate(Civil(1904, 1, 1), false), "01/01/1904");
    EXPECT_EQ(plat::FormatDate(Civil(2024, 12, 25), false), "12/25/2024");
}

}  // namespace
