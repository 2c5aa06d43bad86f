/*
 * Moves the bytes behind length-prefixed and NUL-terminated texts of up to 255 characters. The
 * PStr functions work on the caller's buffers; PString255 wraps the same layout and reuses them or
 * the helpers StorePString and DeleteRange. The Compare overloads and operator+ reduce each
 * operand to a pointer and a length, then share one routine each. Many functions accept one buffer
 * as both source and destination, so the order of reading lengths, moving text and writing the
 * length byte matters. Case changes affect only the ASCII letters, whatever the locale.
 */
#include "runtime/pascal_strings.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxPString = 255;

unsigned char AsciiUpper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}
unsigned char AsciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// Writes `length` bytes (cut at 255) of `text` as a Pascal string into `dst`.
void StorePString(StringPtr dst, const void* text, size_t length)
{
    const size_t n = std::min<size_t>(length, kMaxPString);
    // memmove, since text may lie inside dst, as when PStrSubstring is given one buffer for both.
    std::memmove(dst + 1, text, n);
    dst[0] = static_cast<unsigned char>(n);
}

// Removes `count` characters at the 1-based `position` of a text of `length`
// bytes; returns the new length. Shared by both Delete forms.
size_t DeleteRange(unsigned char* text, size_t length, int position, int count)
{
    // A position outside the text or a count below 1 deletes nothing. Testing position < 1 first
    // keeps the cast from turning a negative value into a huge one.
    if (position < 1 || count <= 0 || static_cast<size_t>(position) > length) return length;
    const size_t start = position - 1;
    if (start + count >= length) return start;  // reaches the end: cut at position - 1
    // For ABCDE, position 2 and count 2, start is 1: the two bytes from index 3 move to index 1,
    // and the new length 3 covers ADE.
    std::memmove(text + start, text + start + count, length - start - count);
    return length - count;
}

}  // namespace

// ---- Pascal strings -----------------------------------------------------------

void CToPStrInPlace(void* buffer)
{
    auto* p = static_cast<unsigned char*>(buffer);
    // Measured before the shift, which writes over the terminator. The shifted text ends where the
    // NUL stood, so no extra room is needed: AB takes three bytes before and after.
    const size_t n = std::min<size_t>(std::strlen(reinterpret_cast<char*>(p)), kMaxPString);
    std::memmove(p + 1, p, n);
    p[0] = static_cast<unsigned char>(n);
}

size_t PToCStrInPlace(void* buffer)
{
    auto* p = static_cast<unsigned char*>(buffer);
    // Saved first, because the move puts the first character over the length byte.
    const size_t n = p[0];
    std::memmove(p, p + 1, n);
    p[n] = 0;
    return n;
}

void PStrAssign(StringPtr dst, ConstStringPtr src)
{
    PStrCopy(dst, src);
}

void PStrCopy(StringPtr dst, ConstStringPtr src)
{
    std::memmove(dst, src, src[0] + 1u);
}

uint8_t PStrCopyMax(StringPtr dst, ConstStringPtr src, uint8_t maximum)
{
    // Both lengths are settled before anything is written, so dst and src may be one buffer, which
    // is then cut in place.
    const uint8_t n = std::min(maximum, src[0]);
    std::memmove(dst + 1, src + 1, n);
    dst[0] = n;
    return n;
}

void PStrAppend(StringPtr dst, ConstStringPtr src)
{
    // Only the room left is filled: with 250 characters in dst and 10 in src, 5 are added and the
    // rest is dropped.
    const size_t n = std::min<size_t>(kMaxPString - dst[0], src[0]);
    std::memmove(dst + 1 + dst[0], src + 1, n);
    dst[0] = static_cast<unsigned char>(dst[0] + n);
}

void PStrConcat(StringPtr dst, ...)
{
    // Built aside so that dst may itself be one of the parts; it is written once, after the last
    // part is read.
    Str255 result = {0};
    va_list args;
    va_start(args, dst);
    // The end marker has to be passed as a pointer, since each argument is read as one; a plain
    // integer 0 need not have a pointer's size.
    while (ConstStringPtr part = va_arg(args, ConstStringPtr))
        PStrAppend(result, part);
    va_end(args);
    PStrCopy(dst, result);
}

bool PStrEqual(ConstStringPtr a, ConstStringPtr b)
{
    return a[0] == b[0] && std::memcmp(a + 1, b + 1, a[0]) == 0;
}

int16_t PStrCompare(ConstStringPtr a, ConstStringPtr b)
{
    // A shorter string sorts first whatever its letters: B against AA gives 1 - 2 = -1.
    // ComparePStringText orders the same pair the other way.
    if (a[0] != b[0]) return static_cast<int16_t>(a[0] - b[0]);
    for (int i = 1; i <= a[0]; ++i)
        if (a[i] != b[i]) return static_cast<int16_t>(a[i] - b[i]);
    return 0;
}

uint8_t PStrFind(ConstStringPtr text, ConstStringPtr pattern)
{
    const int lt = text[0], lp = pattern[0];
    if (lp == 0 || lp > lt) return 0;
    // The bound leaves room for the whole pattern: 5 characters of text and 2 of pattern allow
    // starts 1 to 4.
    for (int i = 1; i + lp - 1 <= lt; ++i)
        if (std::memcmp(text + i, pattern + 1, lp) == 0) return static_cast<uint8_t>(i);
    return 0;
}

void PStrSubstring(StringPtr dst, ConstStringPtr src, int position, int count)
{
    const int length = src[0];
    if (position < 1 || position > length || count <= 0) {
        dst[0] = 0;
        return;
    }
    // A count past the end is cut: from position 4 of 5 characters, a count of 10 yields min(10,
    // 2) = 2.
    StorePString(dst, src + position, std::min(count, length - position + 1));
}

void PStrInsert(StringPtr dst, ConstStringPtr src, int position)
{
    const int length = dst[0];
    position = std::clamp(position, 1, length + 1);
    // Assembled aside, because src may be dst and the tail must still be readable after the
    // insertion is placed.
    Str255 result;
    std::memcpy(result + 1, dst + 1, position - 1);
    int n = position - 1;
    // The insertion goes before the tail when room is short. Adding 10 characters at position 101
    // of 250 keeps 100, adds 10 and leaves room for 145 of the 150 that follow, so the last 5 are
    // lost.
    const int inserted = std::min<int>(src[0], kMaxPString - n);
    std::memcpy(result + 1 + n, src + 1, inserted);
    n += inserted;
    const int tail = std::min(length - position + 1, kMaxPString - n);
    std::memcpy(result + 1 + n, dst + position, tail);
    n += tail;
    result[0] = static_cast<unsigned char>(n);
    PStrCopy(dst, result);
}

// Takes count before position, the reverse of PString255::Delete.
void PStrDelete(StringPtr text, int count, int position)
{
    text[0] = static_cast<unsigned char>(DeleteRange(text + 1, text[0], position, count));
}

void MoveBytes(const void* source, void* destination, size_t count)
{
    std::memmove(destination, source, count);
}

// ---- PString255 ------------------------------------------------------------------

void PString255::SetPString(ConstStringPtr p)
{
    if (!p) return Clear();
    PStrCopy(mData, p);
}

void PString255::SetPStringMax(ConstStringPtr p, uint8_t maximum)
{
    if (!p) return Clear();
    PStrCopyMax(mData, p, maximum);
}

void PString255::SetCString(const char* s)
{
    SetCStringMax(s, kMaxPString);
}

void PString255::SetCStringMax(const char* s, uint8_t maximum)
{
    if (!s) return Clear();
    // strnlen looks at no more than maximum bytes, so s needs no terminator when it is at least
    // that long.
    StorePString(mData, s, strnlen(s, maximum));
}

void PString255::SetBytes(const void* bytes, uint8_t count)
{
    if (!bytes) return Clear();
    StorePString(mData, bytes, count);
}

void PString255::SetBlock(const ByteBlock* block, uint8_t maximum)
{
    // A null block leaves the text as it is, while a block with null data empties it.
    if (!block) return;
    if (!block->data) return Clear();
    StorePString(mData, block->data, std::min<size_t>(block->length, maximum));
}

void PString255::SetStdString(const std::string& s, uint8_t maximum)
{
    StorePString(mData, s.data(), std::min<size_t>(s.size(), maximum));
}

namespace {

// Character codes are kept low byte first: `width` bytes of `value` become
// the text, and the first min(length, width) bytes of a text its code.
void StoreCharCode(unsigned char* data, uint32_t value, int width)
{
    data[0] = static_cast<unsigned char>(width);
    // The value 0x44434241 becomes the text ABCD, its lowest byte 0x41 stored first.
    for (int i = 0; i < width; ++i)
        data[1 + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t ReadCharCode(const unsigned char* data, int width)
{
    uint32_t value = 0;
    // A text shorter than width leaves the upper bytes zero: AB reads as 0x4241. Widening comes
    // before the shift, since a byte promoted to int could overflow when shifted by 24.
    for (int i = 0; i < std::min<int>(data[0], width); ++i)
        value |= uint32_t{data[1 + i]} << (8 * i);
    return value;
}

}  // namespace

void PString255::SetFourCharCode(uint32_t value)
{
    StoreCharCode(mData, value, 4);
}

void PString255::SetTwoCharCode(uint16_t value)
{
    StoreCharCode(mData, value, 2);
}

uint32_t PString255::AsFourCharCode() const
{
    return ReadCharCode(mData, 4);
}

uint16_t PString255::AsTwoCharCode() const
{
    return static_cast<uint16_t>(ReadCharCode(mData, 2));
}

void PString255::GetPString(StringPtr out) const
{
    if (out) PStrCopy(out, mData);
}

void PString255::GetCString(char* out) const
{
    if (!out) return;
    std::memcpy(out, mData + 1, mData[0]);
    out[mData[0]] = 0;
}

void PString255::GetBytes(void* out) const
{
    if (out) std::memcpy(out, mData + 1, mData[0]);
}

int PString255::CountFrom(int position, int count) const
{
    // How many of count characters exist from position on: with 10 characters, position 8 and
    // count 5 give min(3, 5) = 3; a position past the end gives 0.
    return std::max(0, std::min(mData[0] - position + 1, count));
}

void PString255::Insert(const void* text, int count, int position, uint8_t maximum)
{
    if (!text || count <= 0) return;
    const int length = mData[0];
    if (position < 1) position = 1;
    if (position > length + 1) position = length + 1;
    // The part of the insertion that fits below the maximum.
    const int kept = std::max(0, std::min(count, maximum - position + 1));
    // The tail gets the room that is left. Inserting xyz at position 3 of ABCDE with maximum 6
    // keeps all 3, then min(3, 6 - 5) = 1 of the tail, giving ABxyzC.
    const int tail = std::max(0, std::min(length - position + 1, maximum - (position + kept - 1)));
    unsigned char result[256];
    std::memcpy(result, mData + 1, position - 1);
    std::memcpy(result + position - 1, text, kept);
    std::memcpy(result + position - 1 + kept, mData + position, tail);
    StorePString(mData, result, std::max(0, position - 1 + kept + tail));
}

void PString255::Insert(const char* s, int position, uint8_t maximum)
{
    if (!s) return;
    Insert(s, static_cast<int>(strnlen(s, kMaxPString)), position, maximum);
}

void PString255::Insert(const PString255& s, int position, uint8_t maximum)
{
    const PString255 copy(s);  // s may be *this
    Insert(copy.mData + 1, copy.mData[0], position, maximum);
}

uint8_t PString255::Find(const char* s, int start) const
{
    if (!s) return 0;
    char text[256];
    GetCString(text);
    const size_t textLength = std::strlen(text);  // a NUL inside the text ends the search
    if (start < 1) start = 1;
    if (static_cast<size_t>(start) > textLength + 1) return 0;
    const char* hit = std::strstr(text + start - 1, s);
    // Measured from the beginning of the text, not from start, so the result is a position in the
    // whole string.
    return hit ? static_cast<uint8_t>(hit - text + 1) : 0;
}

uint8_t PString255::Find(const PString255& s, int start) const
{
    // The pattern becomes a C string too, so a NUL inside s cuts it short there.
    char pattern[256];
    s.GetCString(pattern);
    return Find(pattern, start);
}

uint8_t PString255::Find(char c, int start) const
{
    const char pattern[2] = {c, 0};
    return Find(pattern, start);
}

void PString255::Delete(int position, int count)
{
    mData[0] = static_cast<unsigned char>(DeleteRange(mData + 1, mData[0], position, count));
}

void PString255::ToUpper()
{
    for (int i = 1; i <= mData[0]; ++i)
        mData[i] = AsciiUpper(mData[i]);
}

// ---- Comparison and concatenation ----------------------------------------------

int ComparePStringText(const void* a, size_t la, const void* b, size_t lb)
{
    // Empty texts are settled first: a null C string arrives with length 0, and its pointer never
    // reaches strncmp.
    if (la == 0 && lb == 0) return 0;
    if (la == 0) return -1;
    if (lb == 0) return 1;
    // The common length decides first, so B sorts after AA. When it is equal the longer text is
    // greater: AB comes before ABC.
    const int prefix = std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), std::min(la, lb));
    if (prefix != 0) return prefix < 0 ? -1 : 1;
    if (la == lb) return 0;
    return la > lb ? 1 : -1;
}

namespace {
size_t CLength(const char* s)
{
    return s ? std::strlen(s) : 0;
}
const char* Text(const PString255& p)
{
    return reinterpret_cast<const char*>(p.Data() + 1);
}
}  // namespace

int Compare(const PString255& a, const PString255& b)
{
    return ComparePStringText(Text(a), a.Length(), Text(b), b.Length());
}
int Compare(const PString255& a, const char* b)
{
    return ComparePStringText(Text(a), a.Length(), b, CLength(b));
}
int Compare(const PString255& a, char b)
{
    return ComparePStringText(Text(a), a.Length(), &b, 1);
}
int Compare(const char* a, const PString255& b)
{
    return ComparePStringText(a, CLength(a), Text(b), b.Length());
}
int Compare(char a, const PString255& b)
{
    return ComparePStringText(&a, 1, Text(b), b.Length());
}

namespace {
PString255 Concatenate(const void* a, size_t la, const void* b, size_t lb)
{
    // Cutting la first guarantees total >= la, so total - la cannot wrap. With 200 and 100 bytes,
    // total is 255 and b supplies 55.
    la = std::min<size_t>(la, kMaxPString);
    const size_t total = std::min<size_t>(la + lb, kMaxPString);
    unsigned char text[kMaxPString];
    std::memcpy(text, a, la);
    std::memcpy(text + la, b, total - la);
    PString255 result;
    result.SetBytes(text, static_cast<uint8_t>(total));
    return result;
}
}  // namespace

PString255 operator+(const PString255& a, const PString255& b)
{
    return Concatenate(Text(a), a.Length(), Text(b), b.Length());
}
PString255 operator+(const PString255& a, const char* b)
{
    return Concatenate(Text(a), a.Length(), b, CLength(b));
}
PString255 operator+(const PString255& a, char b)
{
    return Concatenate(Text(a), a.Length(), &b, 1);
}
PString255 operator+(const char* a, const PString255& b)
{
    return Concatenate(a, CLength(a), Text(b), b.Length());
}
PString255 operator+(char a, const PString255& b)
{
    return Concatenate(&a, 1, Text(b), b.Length());
}

// ---- CString255 ------------------------------------------------------------------

void CString255::CopyCStringMax(const char* s, uint8_t maximum)
{
    // At most 255, so the terminator stays inside the 256-byte buffer. A null source skips the
    // move and gives an empty text.
    const size_t n = s ? strnlen(s, maximum) : 0;
    if (n) std::memmove(mData, s, n);
    mData[n] = 0;
}

void CString255::CopyPStringMax(ConstStringPtr p, uint8_t maximum)
{
    const size_t n = p ? std::min(p[0], maximum) : 0;
    if (n) std::memmove(mData, p + 1, n);
    mData[n] = 0;
}

// NULs are copied like other bytes, but Length and Delete then see the text only up to the first
// one.
void CString255::CopyBytes(const void* bytes, uint8_t count)
{
    const size_t n = bytes ? count : 0;
    if (n) std::memmove(mData, bytes, n);
    mData[n] = 0;
}

void CString255::CopyStdString(const std::string& s, uint8_t maximum)
{
    const size_t n = std::min<size_t>(s.size(), maximum);
    std::memcpy(mData, s.data(), n);
    mData[n] = 0;
}

size_t CString255::Length() const
{
    return std::strlen(mData);
}

void CString255::Delete(int position, int count)
{
    auto* text = reinterpret_cast<unsigned char*>(mData);
    // The returned length is where the new terminator belongs; when nothing was deleted, that is
    // the old terminator's place.
    mData[DeleteRange(text, Length(), position, count)] = 0;
}

// ---- C-string utilities ------------------------------------------------------------

void StrToLower(char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(AsciiLower(text[i]));
}

void StrToUpper(char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>(AsciiUpper(text[i]));
}

void StdStrToLower(std::string& text)
{
    StrToLower(text.data(), text.size());
}
void StdStrToUpper(std::string& text)
{
    StrToUpper(text.data(), text.size());
}

void StdWStrToUpper(std::u16string& text)
{
    for (char16_t& u : text)
        if (u >= u'a' && u <= u'z') u = static_cast<char16_t>(u - u'a' + u'A');
}

void WStrToUpper(char16_t* text)
{
    if (!text) return;
    for (; *text; ++text)
        if (*text >= u'a' && *text <= u'z') *text = static_cast<char16_t>(*text - u'a' + u'A');
}

int StrNCaseCompare(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Compared as signed bytes: 0xE9 counts as -23 and sorts before the ASCII letters, whereas
        // strncmp compares unsigned.
        const auto ca = static_cast<signed char>(AsciiLower(a[i]));
        const auto cb = static_cast<signed char>(AsciiLower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

int StrCaseCompare(const char* a, const char* b)
{
    return StrNCaseCompare(a, b, SIZE_MAX);
}

char* StrNCopyTerminated(char* buffer, const char* source, size_t size)
{
    if (size == 0) return buffer;
    // strncpy adds no terminator when the source fills the buffer, hence the forced one below;
    // after a shorter source it fills the rest with zeros.
    std::strncpy(buffer, source ? source : "", size);
    buffer[size - 1] = 0;
    return buffer;
}

int FormatToBuffer(char* buffer, size_t size, const char* format, ...)
{
    // Bounds the buffer even when the format is refused; its earlier bytes then keep their
    // content.
    if (size > 0) buffer[size - 1] = 0;
    if (!format || !*format) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so n >= size means it was cut: 10
    // characters for a 10-byte buffer return -1, with the first 9 left in it.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

void TrimInPlace(char* buffer, int length)
{
    if (!buffer || length < 1) return;
    // The text ends at length or at an earlier NUL. With no NUL there and nothing to trim, the
    // terminator goes to buffer[length], so the buffer needs length + 1 bytes.
    const int end0 = static_cast<int>(strnlen(buffer, length));
    const auto space = [&](int i) { return std::isspace(static_cast<unsigned char>(buffer[i])) != 0; };
    int begin = 0, end = end0;
    while (begin < end && space(begin))
        ++begin;
    // Stops at begin, so a text of blanks alone ends with begin == end and becomes empty.
    while (end > begin && space(end - 1))
        --end;
    std::memmove(buffer, buffer + begin, end - begin);
    buffer[end - begin] = 0;
}
