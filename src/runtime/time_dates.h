// Ticks, microseconds and dates as seconds since 1904-01-01 00:00:00.
#pragma once

#include <cstdint>

// The 1904 epoch as a file time (100-ns units since 1601-01-01).
inline constexpr uint64_t kEpoch1904FileTime = 0x0153B281E0FB4000ull;
// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr uint32_t kSeconds1904To1970 = 2'082'844'800u;

// Calendar fields; dayOfWeek 1 = Sunday .. 7 = Saturday.
struct DateFields {
    int16_t year = 0;
    int16_t month = 0;
    int16_t day = 0;
    int16_t hour = 0;
    int16_t minute = 0;
    int16_t second = 0;
    int16_t dayOfWeek = 0;
};

// Sixtieths of a second since the system started; wraps with the 32-bit
// millisecond count (after 257,698,037).
uint32_t TickCount60();
constexpr uint32_t TicksFromMilliseconds(uint32_t ms)
{
    return static_cast<uint32_t>(uint64_t{ms} * 6 / 100);
}
// Microseconds of a monotonic clock: never goes back, from any thread.
void MicrosecondCounter(uint64_t* micros);
uint64_t MicrosecondCounter();

// The current local time (honouring TZ) in seconds since 1904; also stored
// in *out when out is given.
uint32_t GetLocalSeconds(uint32_t* out = nullptr);
// Replaces the clock GetLocalSeconds reads (null: the system's), so that a
// test can move the engine's schedules (log ageing, the purge of deleted
// file records) through days at once; answers the clock it replaces.
using LocalSecondsClock = uint32_t (*)();
LocalSecondsClock SetLocalSecondsClock(LocalSecondsClock clock);
// A UTC file time (a file's dates, the system clock) as local seconds since
// 1904, with the zone's rules for that moment; and back (a repeated local
// hour takes its first occurrence). 0 when the system cannot convert.
uint32_t UtcFileTimeToLocalSeconds(uint64_t utcFileTime);
uint64_t LocalSecondsToUtcFileTime(uint32_t seconds);

// Conversions between file times and seconds apply no zone. A file time
// before 1904 gives 0 and one after 2040-02-06 06:28:15 gives 0xFFFFFFFF.
uint32_t FileTimeToSeconds(uint64_t fileTime);
void SecondsToFileTime(uint32_t seconds, uint64_t* fileTime);
void SecondsToDateFields(uint32_t seconds, DateFields* fields);
// The seconds of the fields (day of week ignored); also stored in *seconds
// when given. Fields that name no date (month 13, hour 24 ...) or a date
// outside 1904-01-01 .. 2040-02-06 06:28:15 give 0.
uint32_t DateFieldsToSeconds(const DateFields* fields, uint32_t* seconds = nullptr);

// Date and time as Pascal strings (out: a 256-byte buffer).
void FormatDateText(uint32_t seconds, int16_t longForm, unsigned char* out);
// "hh:mm:ss AM" or "hh:mm PM": 12-hour clock, but hour 0 shows as "00".
void FormatTimeText(uint32_t seconds, bool withSeconds, unsigned char* out);
