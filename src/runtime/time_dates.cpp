/*
 * Converts among file times, seconds since 1904, calendar fields and Pascal-string text, leaving
 * the calendar and zone rules to plat. Seconds reach the calendar by way of a file time, and
 * SecondsToCivil is the common step behind SecondsToDateFields and both formatters. A zone is
 * applied only in UtcFileTimeToLocalSeconds and LocalSecondsToUtcFileTime, so fields and texts
 * show the seconds they are given unshifted. Two atomics are shared between threads: the highest
 * microsecond count handed out and the replaceable clock behind GetLocalSeconds.
 */
#include "runtime/time_dates.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/plat_time.h"

namespace {

constexpr uint64_t kUnitsPerSecond = plat::kFileTimeUnitsPerSecond;

void StorePString(const std::string& text, unsigned char* out)
{
    // The length has to fit the one byte in front, so longer text is cut at 255; no NUL is written
    // after it.
    const size_t n = std::min<size_t>(text.size(), 255);
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, text.data(), n);
}

plat::CivilTime SecondsToCivil(uint32_t seconds)
{
    uint64_t fileTime = 0;
    SecondsToFileTime(seconds, &fileTime);
    return plat::FileTimeToCivil(fileTime);
}

// The last value handed out, so that the clock never goes back.
std::atomic<uint64_t> gLastMicros{0};

}  // namespace

uint32_t TickCount60()
{
    return TicksFromMilliseconds(plat::TickMs32());
}

uint64_t MicrosecondCounter()
{
    // Monotonic microseconds come straight from the system clock: no counter
    // multiplication that could overflow after weeks of uptime.
    const uint64_t now = plat::MonotonicMicros();
    // A failed exchange reloads last, so the loop ends either by publishing now or by finding a
    // value at least as late. If now is 100 and another thread has published 105, this caller gets
    // 105.
    uint64_t last = gLastMicros.load(std::memory_order_relaxed);
    while (now > last) {
        if (gLastMicros.compare_exchange_weak(last, now, std::memory_order_relaxed)) return now;
    }
    return last;
}

void MicrosecondCounter(uint64_t* micros)
{
    if (micros) *micros = MicrosecondCounter();
}

namespace {
std::atomic<LocalSecondsClock> gLocalSecondsClock{nullptr};
}

LocalSecondsClock SetLocalSecondsClock(LocalSecondsClock clock)
{
    return gLocalSecondsClock.exchange(clock);
}

uint32_t GetLocalSeconds(uint32_t* out)
{
    const LocalSecondsClock clock = gLocalSecondsClock.load();
    // A replacement clock's value is taken as local seconds already; only the system time goes
    // through the zone conversion.
    const uint32_t seconds = clock ? clock() : UtcFileTimeToLocalSeconds(plat::NowFileTime());
    if (out) *out = seconds;
    return seconds;
}

uint32_t UtcFileTimeToLocalSeconds(uint64_t utcFileTime)
{
    uint64_t local = 0;
    return plat::UtcToLocalFileTime(utcFileTime, &local) ? FileTimeToSeconds(local) : 0;
}

uint64_t LocalSecondsToUtcFileTime(uint32_t seconds)
{
    uint64_t local = 0, utc = 0;
    SecondsToFileTime(seconds, &local);
    return plat::LocalToUtcFileTime(local, &utc) ? utc : 0;
}

uint32_t FileTimeToSeconds(uint64_t fileTime)
{
    // Tested before the subtraction, which is unsigned: an earlier time would wrap to a huge count
    // and come out as 0xFFFFFFFF instead of 0.
    if (fileTime < kEpoch1904FileTime) return 0;
    const uint64_t seconds = (fileTime - kEpoch1904FileTime) / kUnitsPerSecond;
    return seconds > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

void SecondsToFileTime(uint32_t seconds, uint64_t* fileTime)
{
    if (fileTime) *fileTime = static_cast<uint64_t>(seconds) * kUnitsPerSecond + kEpoch1904FileTime;
}

void SecondsToDateFields(uint32_t seconds, DateFields* fields)
{
    if (!fields) return;
    const plat::CivilTime c = SecondsToCivil(seconds);
    fields->year = static_cast<int16_t>(c.year);
    fields->month = static_cast<int16_t>(c.month);
    fields->day = static_cast<int16_t>(c.day);
    fields->hour = static_cast<int16_t>(c.hour);
    fields->minute = static_cast<int16_t>(c.minute);
    fields->second = static_cast<int16_t>(c.second);
    // The platform counts weekdays from Sunday as 0, DateFields from 1. Second 0, a Friday, gives
    // 6.
    fields->dayOfWeek = static_cast<int16_t>(c.dayOfWeek + 1);
}

uint32_t DateFieldsToSeconds(const DateFields* fields, uint32_t* seconds)
{
    uint32_t result = 0;
    if (fields) {
        plat::CivilTime c;
        c.year = fields->year;
        c.month = fields->month;
        c.day = fields->day;
        c.hour = fields->hour;
        c.minute = fields->minute;
        c.second = fields->second;
        uint64_t fileTime = 0;
        // The range is checked here because FileTimeToSeconds would clamp a later date to
        // 0xFFFFFFFF, while this function answers 0. The epoch itself also gives 0.
        const uint64_t last = kEpoch1904FileTime + 0xFFFFFFFFull * kUnitsPerSecond;
        if (plat::CivilToFileTime(c, &fileTime) && fileTime >= kEpoch1904FileTime && fileTime <= last)
            result = FileTimeToSeconds(fileTime);
    }
    if (seconds) *seconds = result;
    return result;
}

void FormatDateText(uint32_t seconds, int16_t longForm, unsigned char* out)
{
    if (!out) return;
    StorePString(plat::FormatDate(SecondsToCivil(seconds), longForm != 0), out);
}

void FormatTimeText(uint32_t seconds, bool withSeconds, unsigned char* out)
{
    if (!out) return;
    const plat::CivilTime c = SecondsToCivil(seconds);
    // Hours after noon count from 1; hour 0 stays 00 rather than 12.
    const int hour = c.hour > 12 ? c.hour - 12 : c.hour;
    // Noon belongs to PM: 12:05 gives "12:05 PM", 13:05 gives "01:05 PM" and 0:05 gives "00:05
    // AM".
    const char* half = c.hour < 12 ? "AM" : "PM";
    char text[32];
    if (withSeconds)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d %s", hour, c.minute, c.second, half);
    else
        std::snprintf(text, sizeof text, "%02d:%02d %s", hour, c.minute, half);
    StorePString(text, out);
}
