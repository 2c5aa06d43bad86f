// Text, date-time, exception and value readers of the SQL kit.
#include "platform/sqlkit/sqlkit.h"

#include "platform/win32/plat_time.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Reads a field of exactly `digits` decimal digits, so a one-digit month fails. On failure neither
// `text` nor `out` has changed; on success the digits are cut off the front, ready for the next
// reader.
bool ReadNumber(std::string_view& text, std::size_t digits, int& out)
{
    if (text.size() < digits) return false;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    text.remove_prefix(digits);
    return true;
}

bool Expect(std::string_view& text, char c)
{
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

// Works byte by byte under the current C locale. The cast to unsigned char matters: toupper is
// undefined for the negative values that a signed char gives from 0x80 up.
void SAString::MakeUpper()
{
    for (char& c : mText)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void SAString::MakeLower()
{
    for (char& c : mText)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

int64_t plat::SqlRealToInt64(double value) noexcept
{
    // 2^63 is exact as a double while INT64_MAX is not, so the limits are compared against this
    // power of two.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(value)) return 0;
    // Both range checks must come before the cast, since converting an out-of-range double to an
    // integer is undefined. Inside the range the cast truncates toward zero: -2.9 gives -2.
    if (value <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
    if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(value);
}

SADateTime::SADateTime(double oleDate)
{
    // 0001-01-01 and 9999-12-31 as days since 1899-12-30: a stored number
    // beyond them (a damaged or foreign row) is no date of ours.
    constexpr double kFirstDay = -693593.0;
    constexpr double kLastDay = 2958465.0;
    // Written as a negated range test so that NaN, which fails every comparison, also ends up as
    // 0.0.
    if (!(oleDate >= kFirstDay && oleDate < kLastDay + 1.0)) oleDate = 0.0;
    // floor keeps the fraction non-negative before the base date too: -1.25 becomes day -2 plus
    // 0.75, which is 1899-12-28 18:00:00.
    double days = std::floor(oleDate);
    int64_t seconds = std::llround((oleDate - days) * 86400.0);
    // Rounding to whole seconds can reach a full day: 1.999999 gives 86400 seconds, carried over
    // to 1900-01-01 00:00:00. Without the carry the hour would be 24.
    if (seconds >= 86400) {
        days += 1;
        seconds -= 86400;
    }
    const plat::YearMonthDay date = plat::CivilFromDays(static_cast<int64_t>(days) + plat::DaysFromCivil(1899, 12, 30));
    mYear = static_cast<int>(date.year);
    mMonth = static_cast<int>(date.month);
    mDay = static_cast<int>(date.day);
    mHour = static_cast<int>(seconds / 3600);
    mMinute = static_cast<int>(seconds / 60 % 60);
    mSecond = static_cast<int>(seconds % 60);
}

SADateTime::SADateTime(const struct tm& t)
    : mYear(t.tm_year + 1900),
      mMonth(t.tm_mon + 1),
      mDay(t.tm_mday),
      mHour(t.tm_hour),
      mMinute(t.tm_min),
      mSecond(t.tm_sec)
{
}

// Stores the fields unchecked; FromText relies on this to start from an all-zero value.
SADateTime::SADateTime(int year, int month, int day, int hour, int minute, int second)
    : mYear(year), mMonth(month), mDay(day), mHour(hour), mMinute(minute), mSecond(second)
{
}

SADateTime::operator struct tm() const
{
    struct tm t {};
    t.tm_year = mYear - 1900;
    t.tm_mon = mMonth - 1;
    t.tm_mday = mDay;
    t.tm_hour = mHour;
    t.tm_min = mMinute;
    t.tm_sec = mSecond;
    // A negative value leaves it to mktime to work out whether daylight saving time applies.
    t.tm_isdst = -1;
    // Guards the unsigned casts and the day count against a zero or negative month or day; the
    // weekday and day of the year then stay 0.
    if (mMonth >= 1 && mMonth <= 12 && mDay >= 1) {
        const int64_t days = plat::DaysFromCivil(mYear, static_cast<unsigned>(mMonth), static_cast<unsigned>(mDay));
        // days % 7 is negative before 1970, so 11 (4 for Thursday plus 7) lifts it above zero: day
        // -1 gives 10 % 7 = 3, a Wednesday.
        t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
        t.tm_yday = static_cast<int>(days - plat::DaysFromCivil(mYear, 1, 1));
    }
    return t;
}

std::string SADateTime::ToText() const
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", mYear, mMonth, mDay, mHour, mMinute, mSecond);
    return buffer;
}

// Consumes its own copy of the view from the front and fills a local value, so `out` is written
// only when the whole text has been accepted.
bool SADateTime::FromText(std::string_view text, SADateTime& out)
{
    SADateTime value(0, 0, 0);
    if (!ReadNumber(text, 4, value.mYear) || !Expect(text, '-') || !ReadNumber(text, 2, value.mMonth) ||
        !Expect(text, '-') || !ReadNumber(text, 2, value.mDay))
        return false;
    if (value.mMonth > 12 || value.mDay > 31) return false;
    if (!text.empty()) {
        if (text.front() != ' ' && text.front() != 'T') return false;
        text.remove_prefix(1);
        if (!ReadNumber(text, 2, value.mHour) || !Expect(text, ':') || !ReadNumber(text, 2, value.mMinute))
            return false;
        if (!text.empty() && text.front() == ':') {
            text.remove_prefix(1);
            if (!ReadNumber(text, 2, value.mSecond)) return false;
        }
        // Fractional seconds are dropped, not rounded: 12:00:59.999 reads as 12:00:59.
        if (!text.empty() && text.front() == '.') {
            text.remove_prefix(1);
            while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front())))
                text.remove_prefix(1);
        }
        // Anything left over, such as a zone suffix, rejects the text. Second 60 is let through,
        // as in a leap second.
        if (!text.empty() || value.mHour > 23 || value.mMinute > 59 || value.mSecond > 60) return false;
    }
    out = value;
    return true;
}

bool operator==(const SADateTime& a, const SADateTime& b)
{
    return a.mYear == b.mYear && a.mMonth == b.mMonth && a.mDay == b.mDay && a.mHour == b.mHour &&
           a.mMinute == b.mMinute && a.mSecond == b.mSecond;
}

SAException::SAException(SAErrorClass_t errClass, int nativeCode, int errPos, SAString text)
    : mClass(errClass), mNative(nativeCode), mPos(errPos), mText(std::move(text))
{
}

SAString SAValueRead::asString() const
{
    switch (mType) {
        case SA_dtUnknown:
            return SAString();
        case SA_dtInt64:
            return SAString(std::to_string(mInteger));
        case SA_dtDouble: {
            char buffer[64];
            // 17 significant digits let a double survive the trip through text unchanged, at the
            // price of forms such as 0.10000000000000001 for 0.1.
            std::snprintf(buffer, sizeof buffer, "%.17g", mReal);
            return SAString(buffer);
        }
        default:
            return SAString(mBytes);
    }
}

// Numbers come back as their decimal text, not as raw binary bytes.
SAString SAValueRead::asBytes() const
{
    return asString();
}

int64_t SAValueRead::asInt64() const
{
    switch (mType) {
        case SA_dtInt64:
            return mInteger;
        case SA_dtDouble:
            return plat::SqlRealToInt64(mReal);
        case SA_dtString:
        case SA_dtBytes: {
            // As SQLite reads a number from text: leading blanks, an optional
            // sign, digits; anything after is ignored.
            std::string_view text(mBytes);
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
                text.remove_prefix(1);
            // from_chars takes a minus sign but not a plus, so the plus is removed first.
            if (!text.empty() && text.front() == '+') text.remove_prefix(1);
            int64_t value = 0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
            if (result.ec == std::errc()) return value;
            // Text from 2^63 up to 2^64 - 1 keeps its bit pattern: "18446744073709551615" returns
            // -1 here, and asUInt64 casts that back to the full number. Values beyond either range
            // give 0.
            if (result.ec == std::errc::result_out_of_range) {
                uint64_t unsignedValue = 0;
                if (std::from_chars(text.data(), text.data() + text.size(), unsignedValue).ec == std::errc())
                    return static_cast<int64_t>(unsignedValue);
            }
            return 0;
        }
        default:
            return 0;
    }
}

double SAValueRead::asDouble() const
{
    switch (mType) {
        case SA_dtInt64:
            return static_cast<double>(mInteger);
        case SA_dtDouble:
            return mReal;
        case SA_dtString:
        case SA_dtBytes:
            // Reads the longest numeric prefix; text that does not start with a number gives 0.0.
            return std::strtod(mBytes.c_str(), nullptr);
        default:
            return 0.0;
    }
}

SANumeric SAValueRead::asNumeric() const
{
    if (mType == SA_dtDouble) return SANumeric(mReal);
    if (mType == SA_dtString || mType == SA_dtBytes) {
        // Only text with a point or an exponent goes through double. Plain digits take the integer
        // path, which keeps "9007199254740993" exact where a double would lose the last digit.
        if (mBytes.find_first_of(".eE") != std::string::npos) return SANumeric(asDouble());
    }
    return SANumeric(asInt64());
}

// Never reports failure: null and unreadable text both give the zero date-time, so a caller that
// must tell them apart from a stored one checks isNull() or the text itself.
SADateTime SAValueRead::asDateTime() const
{
    switch (mType) {
        case SA_dtString:
        case SA_dtBytes: {
            SADateTime value;
            if (SADateTime::FromText(mBytes, value)) return value;
            return SADateTime();
        }
        case SA_dtInt64:
        case SA_dtDouble:
            // A number is taken as days since 1899-12-30, so 45292 is 2024-01-01. A count of
            // seconds since 1970 such as 1700000000 is out of range and gives the zero date.
            return SADateTime(asDouble());
        default:
            return SADateTime();
    }
}
