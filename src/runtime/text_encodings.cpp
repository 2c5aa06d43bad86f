#include "runtime/text_encodings.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "platform/win32/utf.h"

namespace {

// Mac OS Roman, bytes 0x80..0xFF, as Apple publishes it.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 0x80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 0x88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 0x90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 0x98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // 0xA0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // 0xA8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // 0xB0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // 0xB8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // 0xC0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // 0xC8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // 0xD0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // 0xD8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // 0xE0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // 0xE8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // 0xF0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // 0xF8
};

// Windows-1252, bytes 0x80..0x9F (the rest is Latin-1). The five bytes the
// code page leaves undefined do not convert and map to U+0000.
constexpr char16_t kCp1252C1[32] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,  // 0x88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,  // 0x98
};

// The characters Windows names cannot hold, in the order of U+F020..U+F027.
constexpr char16_t kNameChars[8] = {u'"', u'*', u'/', u'<', u'>', u'?', u'\\', u'|'};
constexpr char16_t kPrivateNameBase = 0xF020;
constexpr char16_t kPrivateSpace = 0xF028;
constexpr char16_t kPrivateFullStop = 0xF029;

// The C library's wide lower-casing in a UTF-8 locale, so that it covers more
// than ASCII whatever the process locale is.
char16_t WideLower(char16_t unit)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    if (!utf8) return (unit >= u'A' && unit <= u'Z') ? unit + (u'a' - u'A') : unit;
    const wint_t lower = towlower_l(unit, utf8);
    return lower <= 0xFFFF ? static_cast<char16_t>(lower) : unit;
}

}  // namespace

// ---- MacRoman tables --------------------------------------------------------------

unicode_to_macroman_map::unicode_to_macroman_map()
{
    // MacRoman -> UTF-16: ASCII, Apple's upper half, then the engine's changes.
    for (int b = 0; b < 0x80; ++b)
        mToUnicode[b] = static_cast<char16_t>(b);
    for (int b = 0x80; b < 0x100; ++b)
        mToUnicode[b] = kMacRomanHigh[b - 0x80];
    for (int b = 0x01; b <= 0x1F; ++b)
        mToUnicode[b] = static_cast<char16_t>(0xF000 + b);
    for (int i = 0; i < 8; ++i)
        mToUnicode[kNameChars[i]] = static_cast<char16_t>(kPrivateNameBase + i);
    mToUnicode[0xB7] = 0x03A3;
    mToUnicode[0xBD] = 0x2126;
    mToUnicode[0xDB] = 0x00A4;
    mToUnicode[0xF0] = 0xF02A;
    mToUnicode[0x00] = 0x0000;

    // UTF-16 -> MacRoman: identity below 0xFF, then every byte claims the unit
    // it maps to (a later byte wins), then the end-of-name stand-ins.
    for (int u = 0; u < 0x10000; ++u)
        mToMacRoman[u] = u <= 0xFE ? static_cast<unsigned char>(u) : 0;
    for (int b = 0; b < 0x100; ++b)
        mToMacRoman[mToUnicode[b]] = static_cast<unsigned char>(b);
    mToMacRoman[kPrivateFullStop] = '.';
    mToMacRoman[kPrivateSpace] = ' ';
}

const unicode_to_macroman_map& unicode_to_macroman_map::Instance()
{
    static const unicode_to_macroman_map* const tables = new unicode_to_macroman_map();
    return *tables;
}

char16_t MacRomanCharToUTF16(unsigned char byte)
{
    return unicode_to_macroman_map::Instance().ToUnicode(byte);
}

unsigned char UTF16CharToMacRoman(char16_t unit)
{
    return unicode_to_macroman_map::Instance().ToMacRoman(unit);
}

char16_t AnsiCharToUTF16(unsigned char byte)
{
    if (byte >= 0x80 && byte <= 0x9F) return kCp1252C1[byte - 0x80];
    return byte;
}

// ---- Conversions -------------------------------------------------------------------

bool UTF16ToUTF8(std::u16string_view text, std::string& out)
{
    plat::Utf16ToUtf8PerUnit(text, out);
    return true;
}

namespace {

// `out` becomes the ASCII run `text` begins with, a byte a unit, in one pass
// (most names are nothing else), with room for `perUnit` bytes a unit of the
// rest; answers the run's length.
std::size_t TakeAsciiRun(std::u16string_view text, std::string& out, std::size_t perUnit)
{
    std::size_t n = 0;
    while (n < text.size() && text[n] < 0x80)
        ++n;
    out.clear();
    out.reserve(n + perUnit * (text.size() - n));
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(text[i]);
    return n;
}

}  // namespace

void UTF16ToStandardUTF8(std::u16string_view text, std::string& out)
{
    for (std::size_t i = TakeAsciiRun(text, out, 3); i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            plat::AppendUtf8(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), out);
            ++i;
        } else {
            plat::AppendUtf8(unit, out);
        }
    }
}

bool UTF8ToUTF16(std::string_view text, std::u16string& out)
{
    return plat::Utf8ToUtf16(text, out);
}

bool UTF16ToLatin1(std::u16string_view text, std::string& out)
{
    bool exact = true;
    for (char16_t u : text.substr(TakeAsciiRun(text, out, 1))) {
        if (u <= 0xFF) {
            out.push_back(static_cast<char>(u));
        } else {
            out.push_back('?');
            exact = false;
        }
    }
    return exact;
}

void AnsiToUTF16(std::string_view text, std::u16string& out)
{
    out.clear();
    out.reserve(text.size());
    for (char c : text)
        out.push_back(AnsiCharToUTF16(static_cast<unsigned char>(c)));
}

void AnsiToUTF8(std::string_view text, std::string& out)
{
    std::u16string wide;
    AnsiToUTF16(text, wide);
    UTF16ToUTF8(wide, out);
}

bool UTF8ToLatin1(std::string_view text, std::string& out)
{
    std::u16string wide;
    const bool decoded = UTF8ToUTF16(text, wide);
    const bool exact = UTF16ToLatin1(wide, out);
    return decoded && exact;
}

bool UTF16ToMacRoman(std::u16string_view text, std::string& out, char replacement)
{
    const auto& tables = unicode_to_macroman_map::Instance();
    out.clear();
    out.reserve(text.size());
    bool exact = true;
    for (char16_t u : text) {
        const unsigned char b = tables.ToMacRoman(u);
        if (b == 0 && u != 0) {
            out.push_back(replacement);
            exact = false;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return exact;
}

void MacRomanToUTF16(std::string_view text, std::u16string& out)
{
    const auto& tables = unicode_to_macroman_map::Instance();
    out.clear();
    out.reserve(text.size());
    for (char c : text)
        out.push_back(tables.ToUnicode(static_cast<unsigned char>(c)));
}

void UTF8ToLower(std::string& text)
{
    // Character by character, so that four-byte sequences, the three-byte
    // surrogate form and undecodable bytes all keep their bytes.
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::u16string unit;
        const std::string_view chunk(text.data() + pos, std::min(length, text.size() - pos));
        if (length <= 3 && plat::Utf8ToUtf16(chunk, unit) && unit.size() == 1) {
            plat::AppendUtf8(WideLower(unit[0]), out);
            pos += chunk.size();
        } else {
            out.push_back(text[pos]);
            ++pos;
        }
    }
    text = std::move(out);
}

// ---- Private-use name characters -------------------------------------------------------

char16_t CharToPrivateUse(char16_t unit, bool atEndOfName)
{
    for (int i = 0; i < 8; ++i)
        if (unit == kNameChars[i]) return static_cast<char16_t>(kPrivateNameBase + i);
    if (atEndOfName && unit == u' ') return kPrivateSpace;
    if (atEndOfName && unit == u'.') return kPrivateFullStop;
    return unit;
}

char16_t PrivateUseToChar(char16_t unit, bool atEndOfName)
{
    if (unit >= kPrivateNameBase && unit < kPrivateNameBase + 8) return kNameChars[unit - kPrivateNameBase];
    if (atEndOfName && unit == kPrivateSpace) return u' ';
    if (atEndOfName && unit == kPrivateFullStop) return u'.';
    return unit;
}

void DecodePrivateUseName(std::u16string_view text, char16_t separator, std::u16string& out)
{
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const bool atEnd = i + 1 == text.size() || text[i + 1] == separator;
        out.push_back(PrivateUseToChar(text[i], atEnd));
    }
}

// ---- Identity conversions ----------------------------------------------------------------

std::string CopyString(const std::string& text)
{
    return text;
}
std::u16string CopyWString(const std::u16string& text)
{
    return text;
}
