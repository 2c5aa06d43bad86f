#include "platform/win32/plat_time.h"

#include <langinfo.h>
#include <time.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace plat {

namespace {

constexpr uint64_t kUnitsPerMillisecond = 10'000;
constexpr int64_t kSecondsPerDay = 86'400;

uint64_t ClockMicros(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

constexpr int64_t kDays1601To1970 = -DaysFromCivil(1601, 1, 1);  // 134,774
static_assert(kDays1601To1970 * kSecondsPerDay * 10'000'000 == static_cast<int64_t>(kUnixEpochFileTime));

bool IsLeapYear(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m)
{
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

CivilTime FromTm(const tm& t, int millisecond)
{
    CivilTime c;
    c.year = t.tm_year + 1900;
    c.month = t.tm_mon + 1;
    c.day = t.tm_mday;
    c.hour = t.tm_hour;
    c.minute = t.tm_min;
    c.second = t.tm_sec > 59 ? 59 : t.tm_sec;  // a leap second shows as :59
    c.millisecond = millisecond;
    c.dayOfWeek = t.tm_wday;
    return c;
}

// File time <-> Unix seconds plus the 100-ns units left over.
int64_t FileTimeToUnixSeconds(uint64_t fileTime, uint64_t* remainder)
{
    *remainder = fileTime % kFileTimeUnitsPerSecond;
    return static_cast<int64_t>(fileTime / kFileTimeUnitsPerSecond) - kDays1601To1970 * kSecondsPerDay;
}

bool UnixSecondsToFileTime(int64_t seconds, uint64_t remainder, uint64_t* out)
{
    int64_t since1601 = seconds + kDays1601To1970 * kSecondsPerDay;
    if (since1601 < 0) return false;
    *out = static_cast<uint64_t>(since1601) * kFileTimeUnitsPerSecond + remainder;
    return true;
}

// glibc's time-zone state (tzset, localtime_r) has an internal lock that
// ThreadSanitizer cannot see; every use here goes through this one mutex.
std::mutex& ZoneMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Brings the C library's zone up to date before a local-time conversion;
// called with the zone mutex held. A TZ that is set is handed to tzset on
// every call, so that a changed TZ shows at once (tzset compares it with the
// last one and reads nothing when it is the same). With TZ unset, tzset
// looks at /etc/localtime (a stat) on every call: that is done at most once
// a second, and at once when TZ has just gone, so a changed zone file shows
// within a second.
void RefreshZone()
{
    static bool checkedUnset = false;    // the last call found TZ unset and called tzset
    static uint64_t lastUnsetCheck = 0;  // when (MonotonicMicros)
    if (std::getenv("TZ") != nullptr) {
        checkedUnset = false;
        tzset();
        return;
    }
    const uint64_t now = MonotonicMicros();
    if (checkedUnset && now - lastUnsetCheck < 1'000'000) return;
    tzset();
    checkedUnset = true;
    lastUnsetCheck = now;
}

// Offset of local time from UTC (seconds east) at a moment. Called with the
// zone mutex held.
bool LocalOffsetAt(int64_t unixSeconds, long* offset)
{
    time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    if (!localtime_r(&t, &local)) return false;
    *offset = local.tm_gmtoff;
    return true;
}

}  // namespace

uint32_t TickMs32()
{
    return static_cast<uint32_t>(TickMs64());
}

uint64_t TickMs64()
{
    return ClockMicros(CLOCK_BOOTTIME) / 1000u;
}

uint32_t CoarseTickMs32()
{
    return static_cast<uint32_t>(ClockMicros(CLOCK_MONOTONIC_COARSE) / 1000u);
}

uint64_t MonotonicMicros()
{
    return ClockMicros(CLOCK_MONOTONIC);
}

uint64_t NowFileTime()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t out = 0;
    UnixSecondsToFileTime(ts.tv_sec, static_cast<uint64_t>(ts.tv_nsec) / 100u, &out);
    return out;
}

CivilTime FileTimeToCivil(uint64_t fileTime)
{
    const uint64_t totalSeconds = fileTime / kFileTimeUnitsPerSecond;
    const int64_t days = static_cast<int64_t>(totalSeconds / kSecondsPerDay);
    const int64_t secondOfDay = static_cast<int64_t>(totalSeconds % kSecondsPerDay);
    const YearMonthDay ymd = CivilFromDays(days - kDays1601To1970);
    CivilTime c;
    c.year = static_cast<int>(ymd.year);
    c.month = static_cast<int>(ymd.month);
    c.day = static_cast<int>(ymd.day);
    c.hour = static_cast<int>(secondOfDay / 3600);
    c.minute = static_cast<int>(secondOfDay / 60 % 60);
    c.second = static_cast<int>(secondOfDay % 60);
    c.millisecond = static_cast<int>(fileTime % kFileTimeUnitsPerSecond / kUnitsPerMillisecond);
    c.dayOfWeek = static_cast<int>((days + 1) % 7);  // 1601-01-01 was a Monday
    return c;
}

bool CivilToFileTime(const CivilTime& c, uint64_t* out)
{
    if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
        c.second < 0 || c.second > 59 || c.millisecond < 0 || c.millisecond > 999)
        return false;
    const int64_t days =
        DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) + kDays1601To1970;
    const int64_t seconds = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
    *out = static_cast<uint64_t>(seconds) * kFileTimeUnitsPerSecond +
           static_cast<uint64_t>(c.millisecond) * kUnitsPerMillisecond;
    return true;
}

CivilTime LocalNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    {
        std::lock_guard<std::mutex> guard(ZoneMutex());
        RefreshZone();  // localtime_r alone need not pick up a changed zone
        localtime_r(&ts.tv_sec, &local);
    }
    return FromTm(local, static_cast<int>(ts.tv_nsec / 1'000'000));
}

CivilTime UtcNow()
{
    return FileTimeToCivil(NowFileTime());
}

bool UtcToLocalFileTime(uint64_t utcFileTime, uint64_t* localFileTime)
{
    std::lock_guard<std::mutex> guard(ZoneMutex());
    RefreshZone();
    uint64_t remainder = 0;
    const int64_t utc = FileTimeToUnixSeconds(utcFileTime, &remainder);
    long offset = 0;
    if (!LocalOffsetAt(utc, &offset)) return false;
    return UnixSecondsToFileTime(utc + offset, remainder, localFileTime);
}

bool LocalToUtcFileTime(uint64_t localFileTime, uint64_t* utcFileTime)
{
    std::lock_guard<std::mutex> guard(ZoneMutex());
    RefreshZone();
    uint64_t remainder = 0;
    const int64_t local = FileTimeToUnixSeconds(localFileTime, &remainder);
    // The offsets in force a day before and a day after bracket any change
    // near this moment; each gives a candidate that is right when the local
    // clock really shows `local` at it.
    long before = 0, after = 0;
    if (!LocalOffsetAt(local - kSecondsPerDay, &before) || !LocalOffsetAt(local + kSecondsPerDay, &after)) return false;
    int64_t chosen = local - before;  // the gap case: read with the earlier offset
    bool found = false;
    for (long offset : {before, after}) {
        const int64_t candidate = local - offset;
        long actual = 0;
        if (LocalOffsetAt(candidate, &actual) && actual == offset && (!found || candidate < chosen)) {
            chosen = candidate;
            found = true;
        }
    }
    return UnixSecondsToFileTime(chosen, remainder, utcFileTime);
}

std::string FormatDate(const CivilTime& civil, bool longForm)
{
    uint64_t fileTime = 0;
    CivilTime c = civil;
    if (CivilToFileTime(civil, &fileTime)) c.dayOfWeek = FileTimeToCivil(fileTime).dayOfWeek;
    tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    t.tm_wday = c.dayOfWeek;
    std::string pattern;
    if (longForm) {
        pattern = "%A, %B %-d, %Y";
    } else {
        // The locale's short date, always with a four-digit year.
        pattern = nl_langinfo(D_FMT);
        for (size_t at = pattern.find("%y"); at != std::string::npos; at = pattern.find("%y", at + 2))
            pattern[at + 1] = 'Y';
    }
    char buffer[256];
    size_t n = strftime(buffer, sizeof buffer, pattern.c_str(), &t);
    return std::string(buffer, n);
}

}  // namespace plat
