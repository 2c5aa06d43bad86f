#include "platform/win32/utf.h"

#include <cstdint>

namespace plat {
namespace {

struct Decoded {
    bool ok;         // a well-formed sequence
    size_t length;   // bytes consumed (for a malformed one: its maximal subpart, at least 1)
    char32_t value;  // code point, or a lone surrogate from the three-byte form
};

bool IsContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Decodes the sequence at in[pos]. Second-byte ranges follow RFC 3629,
// except that ED accepts A0..BF too (surrogates encoded unit by unit).
Decoded DecodeOne(std::string_view in, size_t pos)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {true, 1, lead};

    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {false, 1, 0};  // stray continuation byte, C0/C1 or F5..FF
    }

    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= in.size()) return {false, i, 0};
        const unsigned char b = byte(i);
        const bool inRange = (i == 1) ? (b >= lo && b <= hi) : IsContinuation(b);
        if (!inRange) return {false, i, 0};
        value = (value << 6) | (b & 0x3F);
    }
    return {true, need + 1, value};
}

void AppendUtf16(char32_t cp, std::u16string& out)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

void AppendUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// The length of the ASCII run `in` begins with.
size_t AsciiPrefix(std::u16string_view in)
{
    size_t n = 0;
    while (n < in.size() && in[n] < 0x80)
        ++n;
    return n;
}

size_t AsciiPrefix(std::string_view in)
{
    size_t n = 0;
    while (n < in.size() && static_cast<unsigned char>(in[n]) < 0x80)
        ++n;
    return n;
}

// `out` becomes the first `count` units of `in`, each one byte (or unit)
// as it is: the ASCII run of a text, copied in one pass without a check per
// unit. `out` has room for what follows (`room` more).
template <class Out, class In>
void TakeAscii(const In& in, size_t count, size_t room, Out& out)
{
    out.clear();
    out.reserve(count + room);
    out.resize(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<typename Out::value_type>(in[i]);
}

bool IsHighSurrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Standard encoding shared by the strict and lenient forms; a lone surrogate
// stops (strict) or becomes U+FFFD (lenient).
bool EncodeStandard(std::u16string_view in, std::string& out, bool lenient)
{
    // The ASCII run first (most names are nothing else), then at most three
    // bytes a unit (a pair takes four for two).
    const size_t ascii = AsciiPrefix(in);
    TakeAscii(in, ascii, 3 * (in.size() - ascii), out);
    for (size_t i = ascii; i < in.size(); ++i) {
        const char16_t u = in[i];
        if (IsHighSurrogate(u) && i + 1 < in.size() && IsLowSurrogate(in[i + 1])) {
            AppendUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (in[i + 1] - 0xDC00), out);
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            if (!lenient) return false;
            AppendUtf8(kReplacementChar, out);
        } else {
            AppendUtf8(u, out);
        }
    }
    return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string& out)
{
    const size_t ascii = AsciiPrefix(in);
    TakeAscii(in, ascii, in.size() - ascii, out);
    for (size_t pos = ascii; pos < in.size();) {
        const Decoded d = DecodeOne(in, pos);
        if (!d.ok) return false;
        AppendUtf16(d.value, out);
        pos += d.length;
    }
    return true;
}

std::u16string Utf8ToUtf16Lenient(std::string_view in)
{
    std::u16string out;
    const size_t ascii = AsciiPrefix(in);
    TakeAscii(in, ascii, in.size() - ascii, out);
    for (size_t pos = ascii; pos < in.size();) {
        const Decoded d = DecodeOne(in, pos);
        AppendUtf16(d.ok ? d.value : char32_t{kReplacementChar}, out);
        pos += d.length;
    }
    return out;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out)
{
    return EncodeStandard(in, out, false);
}

bool Utf8Length(std::u16string_view in, size_t& bytes)
{
    bytes = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const char16_t u = in[i];
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (IsHighSurrogate(u) && i + 1 < in.size() && IsLowSurrogate(in[i + 1])) {
            bytes += 4;
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            return false;
        } else {
            bytes += 3;
        }
    }
    return true;
}

std::string Utf16ToUtf8Lenient(std::u16string_view in)
{
    std::string out;
    EncodeStandard(in, out, true);
    return out;
}

void Utf16ToUtf8PerUnit(std::u16string_view in, std::string& out)
{
    const size_t ascii = AsciiPrefix(in);
    TakeAscii(in, ascii, 3 * (in.size() - ascii), out);
    for (char16_t u : in.substr(ascii))
        AppendUtf8(u, out);
}

bool IsValidUtf8(std::string_view in)
{
    for (size_t pos = 0; pos < in.size();) {
        const Decoded d = DecodeOne(in, pos);
        if (!d.ok) return false;
        pos += d.length;
    }
    return true;
}

bool IsStandardUtf8(std::string_view in, size_t* badOffset)
{
    for (size_t pos = 0; pos < in.size();) {
        const Decoded d = DecodeOne(in, pos);
        if (!d.ok || (d.value >= 0xD800 && d.value <= 0xDFFF)) {
            if (badOffset) *badOffset = pos;
            return false;
        }
        pos += d.length;
    }
    return true;
}

}  // namespace plat
