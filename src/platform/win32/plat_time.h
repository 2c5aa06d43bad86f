// Clocks, wall-clock file times, civil time and the local time zone.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Milliseconds since the system started, 32 bits: wraps every 2^32 ms
// (about 49.7 days) like the Windows tick count.
uint32_t TickMs32();
// The same count in 64 bits; never wraps.
uint64_t TickMs64();
// Milliseconds of a monotonic clock that is read in a few nanoseconds but
// moves in steps of a few milliseconds (the kernel's tick), 32 bits with
// wrap-around; for cheap checks of whether a step has passed. Its start
// differs from TickMs32's.
uint32_t CoarseTickMs32();
// Monotonic microseconds since an arbitrary start; never goes back, never
// overflows in practice (64-bit microseconds last 584,000 years).
uint64_t MonotonicMicros();

// File time: 100-nanosecond units since 1601-01-01 00:00:00. Whether it is
// UTC or local time depends on where it came from; the conversions below
// apply no zone unless they say so.
inline constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000ull;
// 1970-01-01 00:00:00 as a file time.
inline constexpr uint64_t kUnixEpochFileTime = 116'444'736'000'000'000ull;

// Calendar fields of a moment; no zone.
struct CivilTime {
    int year = 1601;      // 1601 and later
    int month = 1;        // 1..12
    int day = 1;          // 1..31
    int hour = 0;         // 0..23
    int minute = 0;       // 0..59
    int second = 0;       // 0..59
    int millisecond = 0;  // 0..999
    int dayOfWeek = 1;    // 0 = Sunday .. 6 = Saturday (output only)

    bool operator==(const CivilTime&) const = default;
};

// The current time in UTC as a file time.
uint64_t NowFileTime();
// The calendar fields of a file time (no zone), day of week filled in.
CivilTime FileTimeToCivil(uint64_t fileTime);
// The file time of calendar fields (no zone; dayOfWeek ignored). False, with
// *out untouched, for fields out of range (month 13, day 31 in April, year
// before 1601, hour 24 ...).
[[nodiscard]] bool CivilToFileTime(const CivilTime& civil, uint64_t* out);

// The current local time (honouring TZ) and UTC time, as calendar fields.
CivilTime LocalNow();
CivilTime UtcNow();
// Converts a UTC file time to local time with the zone's rules for that
// moment (daylight saving included), and back. For a local time that occurs
// twice (the hour after a fall-back) the first one is taken; one that does
// not exist (skipped by a spring-forward) is read with the offset in force
// before the change. False when the system cannot convert.
[[nodiscard]] bool UtcToLocalFileTime(uint64_t utcFileTime, uint64_t* localFileTime);
[[nodiscard]] bool LocalToUtcFileTime(uint64_t localFileTime, uint64_t* utcFileTime);

// The date of `civil` as text: the locale's short date format (LC_TIME), or a
// long form "Friday, January 1, 1904" in the C locale.
std::string FormatDate(const CivilTime& civil, bool longForm);

// Proleptic Gregorian calendar arithmetic (H. Hinnant's algorithms).
struct YearMonthDay {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Days from 1970-01-01 to the given date (negative before it).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date that lies z days after 1970-01-01.
constexpr YearMonthDay CivilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

}  // namespace plat
