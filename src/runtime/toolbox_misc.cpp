/*
 * Does 16.16 fixed-point arithmetic, converts Pascal strings to and from numbers and C strings,
 * and compares or upper-cases text. Letter case is handled for ASCII only, through the small
 * helpers at the top, so the results do not depend on the C locale. ComparePStringsLocale unwraps
 * its length bytes and leaves the ordering to CompareTextLocale, while ComparePStrings compares
 * raw bytes by itself. No state is kept between calls; results go into the caller's buffers.
 */
#include "runtime/toolbox_misc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/pascal_strings.h"
#include "runtime/resource_strings.h"

namespace {

bool IsAsciiUpper(unsigned char c)
{
    return c >= 'A' && c <= 'Z';
}
bool IsAsciiLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}
unsigned char FoldAscii(unsigned char c)
{
    return IsAsciiUpper(c) ? static_cast<unsigned char>(c + 32) : c;
}

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

// Orders two bytes that fold to the same letter or differ outright:
// lower case before upper case, other bytes by value.
int CompareTieBreak(unsigned char a, unsigned char b)
{
    // Expects two different bytes; equal ones would not give 0. When both fold to one letter,
    // exactly one is lower case, so testing a settles the order.
    if (FoldAscii(a) == FoldAscii(b)) return IsAsciiLower(a) ? -1 : 1;
    return a < b ? -1 : 1;
}

}  // namespace

int16_t FixedRound(Fixed value)
{
    // The shift rounds down, so the fraction counts upward from whole for negative values too:
    // -1.25 is -2 plus 0.75 and rounds to -1. An exact half stays at the lower number, 1.5 giving
    // 1 and -1.5 giving -2.
    const int16_t whole = static_cast<int16_t>(value >> 16);
    const double fraction = static_cast<double>(static_cast<uint32_t>(value) & 0xFFFFu) / 65536.0;
    return static_cast<int16_t>(fraction > 0.5 ? whole + 1 : whole);
}

Fixed FixedRatio(int16_t a, int16_t b)
{
    if (b == 0) return a > 0 ? 0x7FFFFFFF : a < 0 ? static_cast<Fixed>(0x80000000u) : 0;
    const float quotient = static_cast<float>(a) / static_cast<float>(b);
    // Cutting the scaled value rather than flooring it keeps the signs symmetric: 1 / 3 gives
    // 21845 and -1 / 3 gives -21845.
    const double scaled = std::trunc(static_cast<double>(quotient) * 65536.0);
    if (scaled >= 2147483647.0) return 0x7FFFFFFF;  // only -32768 / -1
    return static_cast<Fixed>(scaled);
}

Fixed FixedMultiply(Fixed a, Fixed b)
{
    // The 64-bit product carries 32 fraction bits, and the shift drops 16 of them: 1.5 * 2.5 is
    // 0x18000 * 0x28000, which shifts to 0x3C000, or 3.75.
    const int64_t product = static_cast<int64_t>(a) * b;
    return static_cast<Fixed>(static_cast<uint32_t>(static_cast<uint64_t>(product >> 16)));
}

void GetMouseLocation(Point* where)
{
    if (where) *where = Point{};
}

void SystemBeep() {}

void NumberToPString(uint32_t value, unsigned char* out)
{
    if (!out) return;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, text, static_cast<size_t>(n));
}

void PStringToNumber(const unsigned char* text, int32_t* value)
{
    if (!value) return;
    *value = 0;
    if (!text) return;
    const unsigned char* p = text + 1;
    // The length byte alone bounds the scan; no terminating NUL is needed.
    const unsigned char* end = p + text[0];
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t number = 0;
    bool overflow = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        // Clamping at every excess digit also keeps the 64-bit accumulator from overflowing,
        // however many digits follow.
        if (number > 0xFFFFFFFFull) {
            overflow = true;
            number = 0xFFFFFFFFull;  // keep reading digits, as a 32-bit strtoul does
        }
    }
    uint32_t result = static_cast<uint32_t>(number);
    // The sign is ignored after an overflow, so the caller reads -1 for either sign. Without one,
    // "-5" becomes 0xFFFFFFFB, read as -5, and "3000000000" is read as -1294967296.
    if (!overflow && negative) result = 0u - result;
    *value = static_cast<int32_t>(result);
}

unsigned char* CToPString(char* text)
{
    if (text) CToPStrInPlace(text);
    return reinterpret_cast<unsigned char*>(text);
}

char* PToCString(unsigned char* text)
{
    if (text) PToCStrInPlace(text);
    return reinterpret_cast<char*>(text);
}

void GetIndexedResString(unsigned char* out, int16_t listId, int16_t index)
{
    if (!out) return;
    // Indexes start at 1: list 200 with index 3 loads string 202.
    const uint16_t id = static_cast<uint16_t>(listId + index - 1);  // a 16-bit sum
    char text[256];
    const int n = LoadResourceString(id, text, sizeof text);
    // A negative count becomes an empty string, and the upper limit keeps the length within its
    // byte.
    out[0] = static_cast<unsigned char>(std::clamp(n, 0, 255));
    std::memcpy(out + 1, text, out[0]);
}

int16_t CompareTextLocale(const char* a, const char* b, int32_t lengthA, int32_t lengthB)
{
    if (!a || !b || lengthA < 0 || lengthB < 0) return -2;
    const auto* ua = reinterpret_cast<const unsigned char*>(a);
    const auto* ub = reinterpret_cast<const unsigned char*>(b);
    const int32_t common = std::min(lengthA, lengthB);
    // Case counts only after letters and length have tied: "Apple" sorts before "apples" by
    // length, while "apple" sorts before "Apple" in the second pass. Folding is to lower case, so
    // '_' sorts before 'A'.
    for (int32_t i = 0; i < common; ++i) {
        if (FoldAscii(ua[i]) != FoldAscii(ub[i])) return FoldAscii(ua[i]) < FoldAscii(ub[i]) ? -1 : 1;
    }
    if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
    for (int32_t i = 0; i < common; ++i) {
        if (ua[i] != ub[i]) return static_cast<int16_t>(CompareTieBreak(ua[i], ub[i]));
    }
    return 0;
}

int16_t ComparePStringsLocale(const unsigned char* a, const unsigned char* b)
{
    if (!a || !b) return -2;
    return CompareTextLocale(reinterpret_cast<const char*>(a + 1), reinterpret_cast<const char*>(b + 1), a[0], b[0]);
}

int ComparePStrings(const unsigned char* a, const unsigned char* b)
{
    // Both pointers must be non-null, unlike in ComparePStringsLocale.
    const int common = std::min(a[0], b[0]);
    const int bytes = std::memcmp(a + 1, b + 1, static_cast<size_t>(common));
    if (bytes != 0) return Sign(bytes);
    // The length difference is returned unscaled, so lengths 3 and 5 give -2, which here means
    // only that a sorts first.
    return a[0] - b[0];
}

void UppercaseText(char* text, int32_t length)
{
    if (!text) return;
    // A negative length makes the loop run zero times.
    const int32_t n = std::min<int32_t>(length, 255);
    for (int32_t i = 0; i < n && text[i] != '\0'; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (IsAsciiLower(c)) text[i] = static_cast<char>(c - 32);
    }
}
