/*
 * Sorts items through callbacks and reads, splits, replaces, encodes and compares text. The sort
 * sees item numbers only: Partition splits long ranges, SortRange recurses, and BubbleSort
 * finishes short ones. Both marked-segment functions walk the text with the same helper, and the
 * two encoders share one percent writer. Apart from the tokenizer, whose position lives in the
 * caller's TokenizeState, the functions keep nothing between calls. Character tests written here
 * cover ASCII ranges directly, so they don't depend on the locale.
 */
#include "runtime/string_transforms.h"

#include <vector>

#include "platform/win32/hex_digits.h"
#include "runtime/pascal_strings.h"

#include <climits>
#include <cstring>
#include <istream>
#include <sstream>

// ---- QuickSortByIndex ----

namespace {

// Bundles the callbacks with the caller's two context pointers, which are passed through unchanged
// on each call.
struct SortCall {
    QuickSortSwapProc swap;
    QuickSortCompareProc compare;
    void* context1;
    void* context2;

    // Item numbers are kept signed and wide so that lo - 1 and hi + 1 never wrap.
    int compareItems(int64_t i, int64_t j) const { return compare(uint32_t(i), uint32_t(j), context1, context2); }
    void swapItems(int64_t i, int64_t j) const { swap(uint32_t(i), uint32_t(j), context1, context2); }
};

// Partitions lo..hi around the middle item and returns the pivot's final
// place (one before it when the pivot ended at hi), so that the caller sorts
// lo..result and result+1..hi.
int64_t Partition(const SortCall& s, int64_t lo, int64_t hi)
{
    // Example with items 3,1,2 at 0..2: p is 1, and the scans stop at j = 1 and i = 0. The swap
    // gives 1,3,2 and moves the pivot to 0, so i steps back to -1. Both scans then stop at 0, and
    // 0 is returned.
    int64_t p = (lo + hi) / 2;
    int64_t i = lo - 1;
    int64_t j = hi + 1;
    for (;;) {
        // Neither scan tests the range's bounds. The pivot stops them, so the compare callback
        // must answer 0 for an item compared with itself.
        do
            --j;
        while (s.compareItems(j, p) > 0);
        do
            ++i;
        while (s.compareItems(i, p) < 0);
        // Returning hi would make SortRange recurse on the very range it was given; hi - 1 leaves
        // the pivot alone in the upper part.
        if (i >= j) return p == hi ? p - 1 : p;
        if (i > p) p = i;
        if (j < p) p = j;
        s.swapItems(i, j);
        // The pivot item moved with the swap: follow it, and look again at the
        // position it left.
        if (i == p) {
            p = j;
            ++j;
        } else if (j == p) {
            p = i;
            --i;
        }
    }
}

void BubbleSort(const SortCall& s, int64_t first, int64_t last)
{
    while (first < last) {
        for (int64_t k = first; k < last; ++k)
            if (s.compareItems(k, k + 1) > 0) s.swapItems(k, k + 1);
        // The largest item of the pass now stands at `last`, so the next pass can leave it out.
        --last;
    }
}

void SortRange(const SortCall& s, int64_t a, int64_t b)
{
    // Up to 11 items (b - a of 10) go to the bubble sort.
    if (b - a > 10) {
        while (a < b) {
            int64_t c = Partition(s, a, b);
            SortRange(s, a, c);
            // The lower part was sorted by the recursive call; the loop carries on with the upper
            // part instead of recursing again.
            a = c + 1;
        }
    } else {
        BubbleSort(s, a, b);
    }
}

}  // namespace

// Both bounds are inclusive. With first equal to or above last no callback is called, and a
// missing callback leaves the order as it is.
void QuickSortByIndex(uint32_t first, uint32_t last, QuickSortSwapProc swap, QuickSortCompareProc compare,
                      void* context1, void* context2)
{
    if (!swap || !compare) return;
    SortCall call{swap, compare, context1, context2};
    SortRange(call, first, last);
}

// ---- Streams ----

void StreamReadLine(std::istream& in, std::string& line)
{
    line.clear();
    in.unsetf(std::ios_base::skipws);
    char c;
    while (in.get(c)) {
        // The newline is consumed but not stored, while a '\r' before it stays in the line. A last
        // line without a newline is still delivered, but the stream has then already failed, so a
        // caller must look at `line` as well as the stream state.
        if (c == '\n') break;
        line.push_back(c);
    }
    // The flag is set whatever it was on entry, so a caller that used NoSkipWs must apply it again
    // after reading a line.
    in.setf(std::ios_base::skipws);
}

std::istream& NoSkipWs(std::istream& in)
{
    in.unsetf(std::ios_base::skipws);
    return in;
}

std::istream& SkipWs(std::istream& in)
{
    in.setf(std::ios_base::skipws);
    return in;
}

std::ostream& ResetStringStream(std::ostream& out)
{
    // Two casts are needed because std::stringstream does not derive from std::ostringstream.
    // Other streams are left alone, and error flags are not cleared.
    if (auto* text = dynamic_cast<std::ostringstream*>(&out))
        text->str(std::string());
    else if (auto* both = dynamic_cast<std::stringstream*>(&out))
        both->str(std::string());
    return out;
}

// ---- TokenizeNext ----

namespace {
bool IsDelimiter(char c, const char* delimiters)
{
    // strchr also finds the terminating zero, so without the first test the end of the text would
    // count as a delimiter and the skipping loop would run past it.
    return c != '\0' && std::strchr(delimiters, c) != nullptr;
}
}  // namespace

// Works in place: delimiters are overwritten with zeros and tokens point into the caller's buffer,
// which must be writable and outlive them. Passing `text` starts a new scan; null continues the
// old one. "a,,b" split at "," yields "a", then "b", then null, because runs of delimiters are
// skipped and give no empty tokens.
char* TokenizeNext(char* text, const char* delimiters, TokenizeState* state)
{
    if (!state || !delimiters) return nullptr;
    if (text) state->next = text;
    char* p = state->next;
    if (!p) return nullptr;
    while (IsDelimiter(*p, delimiters))
        ++p;
    if (*p == '\0') {
        state->next = state->end;
        return nullptr;
    }
    char* token = p;
    while (*p != '\0' && !IsDelimiter(*p, delimiters))
        ++p;
    if (*p != '\0') {
        *p = '\0';
        state->next = p + 1;
    } else {
        state->next = state->end;
    }
    return token;
}

// ---- Replacing, trimming, removing ----

void StringReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // An empty `from` would match at every position.
    if (from.empty() || text.empty()) return;
    // Occurrences are taken from the end, as before, but in the original text
    // only, and the result is put together in one pass: time linear in the
    // text, however many occurrences there are.
    std::vector<size_t> found;
    for (size_t pos = text.rfind(from); pos != std::string::npos;) {
        found.push_back(pos);
        // Stops the subtraction below from wrapping round. Searching from the end decides
        // overlapping matches: in "aaa", replacing "aa" with "b" finds position 1 and gives "ab",
        // not "ba".
        if (pos < from.size()) break;
        pos = text.rfind(from, pos - from.size());
    }
    if (found.empty()) return;
    std::string result;
    result.reserve(text.size() + found.size() * to.size());
    size_t done = 0;
    // `found` holds the last match first, so it is walked backwards to copy the text from left to
    // right.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        result.append(text, done, *it - done);
        result += to;
        done = *it + from.size();
    }
    result.append(text, done, std::string::npos);
    text = std::move(result);
}

namespace {

// Thrown as a plain uint32_t, so a handler for std::exception does not catch it.
constexpr uint32_t kMarkedSegmentFailure = 0x00030037;

// Finds the next open ... close pair at or after `from`; returns false when
// either marker is missing. `inner` and `innerEnd` delimit the enclosed text,
// `segmentEnd` is the position behind the closing marker.
bool NextMarkedSegment(const std::string& text, size_t from, const std::string& open, const std::string& close,
                       size_t& start, size_t& inner, size_t& innerEnd, size_t& segmentEnd)
{
    start = text.find(open, from);
    if (start == std::string::npos) return false;
    inner = start + open.size();
    innerEnd = text.find(close, inner);
    if (innerEnd == std::string::npos) return false;
    segmentEnd = innerEnd + close.size();
    return true;
}

bool EnclosesKey(const std::string& text, size_t inner, size_t innerEnd, const std::string& key)
{
    // The sizes are compared first so that a key which is only the beginning of the enclosed text
    // does not match.
    return innerEnd - inner == key.size() && text.compare(inner, key.size(), key) == 0;
}

}  // namespace

bool ReplaceMarkedSegment(std::string& text, const std::string& key, const std::string& replacement,
                          const std::string& open, const std::string& close)
{
    if (open.empty() || close.empty()) return false;
    try {
        // A replacement that itself holds the marked key would be found again
        // for ever; then the search goes on behind it instead of from the start.
        const std::string marked = open + key + close;
        const bool selfReplacing = replacement.find(marked) != std::string::npos;
        bool replaced = false;
        size_t from = 0, start, inner, innerEnd, segmentEnd;
        while (NextMarkedSegment(text, from, open, close, start, inner, innerEnd, segmentEnd)) {
            if (EnclosesKey(text, inner, innerEnd, key)) {
                text.replace(start, segmentEnd - start, replacement);
                replaced = true;
                // Going back to the start catches a marked key that forms only when the
                // replacement joins the text around it.
                from = selfReplacing ? start + replacement.size() : 0;
            } else {
                // Resumes at the closing marker, not behind it, so that it can serve as the next
                // opening one. With "%" as both markers, "%a%b%" is searched for "a" and then for
                // "b".
                from = innerEnd;
            }
        }
        return replaced;
    } catch (...) {
        throw kMarkedSegmentFailure;
    }
}

// Takes the same steps as ReplaceMarkedSegment, so it finds a key exactly when that function would
// replace one.
bool ContainsMarkedSegment(const std::string& text, const std::string& key, const std::string& open,
                           const std::string& close)
{
    if (open.empty() || close.empty()) return false;
    try {
        size_t from = 0, start, inner, innerEnd, segmentEnd;
        while (NextMarkedSegment(text, from, open, close, start, inner, innerEnd, segmentEnd)) {
            if (EnclosesKey(text, inner, innerEnd, key)) return true;
            from = innerEnd;
        }
        return false;
    } catch (...) {
        throw kMarkedSegmentFailure;
    }
}

std::string TrimString(const std::string& text)
{
    static const char kBlanks[] = " \f\n\r\t\v";
    size_t first = text.find_first_not_of(kBlanks);
    // A text of blanks only ends here; past this point `last` is a valid position, not before
    // `first`.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string AppendChar(const std::string& text, char c)
{
    std::string result = text;
    result.push_back(c);
    return result;
}

void RemoveCharacter(std::string& text, char c)
{
    std::erase(text, c);
}

namespace {
char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
}  // namespace

size_t LowerCaseString(std::string& text)
{
    StdStrToLower(text);
    return text.size();
}

// ---- Escaping ----

namespace {

// Lower case, so '+' is written as "%2b".
constexpr char kHexDigits[] = "0123456789abcdef";

void AppendPercentByte(std::string& out, unsigned char byte)
{
    out.push_back('%');
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
}

// '%' and '+' fall in the second range, so URLDecode can tell them from its own signs. The space
// is left out because URLEncode turns it into '+'. NUL, the characters from '[' to '`' and bytes
// from 0x80 up pass unchanged.
bool NeedsFormEscape(unsigned char c)
{
    return (c >= 0x01 && c <= 0x1F) || (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x7B && c <= 0x7F);
}

}  // namespace

// Stricter than URLEncode: each byte that is not an ASCII letter or digit is escaped, so a space
// becomes "%20" rather than '+'.
void PercentEncodeAll(std::string& text)
{
    std::string out;
    out.reserve(text.size() * 3);
    // Read as unsigned, so that bytes from 0x80 up give a valid index into the hex digits.
    for (unsigned char c : text) {
        if (IsAsciiAlnum(c))
            out.push_back(char(c));
        else
            AppendPercentByte(out, c);
    }
    text.swap(out);
}

void URLEncode(std::string& text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (c == ' ')
            out.push_back('+');
        else if (NeedsFormEscape(c))
            AppendPercentByte(out, c);
        else
            out.push_back(char(c));
    }
    text.swap(out);
}

// Decodes within the same buffer. Each step reads at least as many characters as it writes, so
// `write` never overtakes `read`. A '%' without two characters behind it, or followed by a
// non-digit as in "%zz", is kept as it stands.
void URLDecode(std::string& text)
{
    const size_t n = text.size();
    size_t read = 0, write = 0;
    while (read < n) {
        char c = text[read];
        if (c == '+') {
            text[write++] = ' ';
            ++read;
        } else if (c == '%' && n - read >= 3 && plat::HexDigitValue(text[read + 1]) >= 0) {
            // Two characters follow and the first is a hex digit: the value is read
            // up to the first character that is not one.
            int high = plat::HexDigitValue(text[read + 1]);
            int low = plat::HexDigitValue(text[read + 2]);
            // "%41" gives 4 * 16 + 1 = 65, the letter 'A'; "%4z" gives the byte 4, and the 'z' is
            // dropped with it.
            text[write++] = char(low >= 0 ? high * 16 + low : high);
            read += 3;
        } else {
            text[write++] = c;
            ++read;
        }
    }
    text.resize(write);
}

// Finds the first line that starts with the name, a colon and a space, ignoring ASCII case.
// `value` is changed only when true is returned.
bool GetHeaderField(const char* name, const char* text, std::string& value)
{
    if (!name || !text) return false;
    std::string prefix = std::string(name) + ": ";
    LowerCaseString(prefix);

    const size_t length = std::strlen(text);
    auto lineEnd = [&](size_t start) {  // end of the line and of its break
        size_t end = start;
        while (end < length && text[end] != '\r' && text[end] != '\n')
            ++end;
        size_t breakEnd = end;
        // A run of line breaks is taken as one, so an empty line does not end the search.
        while (breakEnd < length && (text[breakEnd] == '\r' || text[breakEnd] == '\n'))
            ++breakEnd;
        return breakEnd;
    };
    auto startsWithPrefix = [&](size_t start, size_t end) {
        if (end - start < prefix.size()) return false;
        for (size_t k = 0; k < prefix.size(); ++k)
            if (AsciiLower(text[start + k]) != prefix[k]) return false;
        return true;
    };

    size_t start = 0;
    while (start < length) {
        size_t end = lineEnd(start);
        if (startsWithPrefix(start, end)) {
            size_t valueStart = start + prefix.size();
            size_t valueEnd = end;
            // A following line that starts with a blank continues the value. "Subject: a\r\n
            // b\r\nTo: c" gives "a b": the breaks are erased below, the leading blank stays.
            while (valueEnd < length && (text[valueEnd] == ' ' || text[valueEnd] == '\t' || text[valueEnd] == '\f' ||
                                         text[valueEnd] == '\v'))
                valueEnd = lineEnd(valueEnd);
            // True only when the text ends right behind the prefix. An empty value followed by a
            // line break is found and returned as an empty string.
            if (valueEnd == valueStart) return false;
            std::string found(text + valueStart, valueEnd - valueStart);
            std::erase_if(found, [](char c) { return c == '\r' || c == '\n'; });
            value = found;
            return true;
        }
        start = end;
    }
    return false;
}

// Replaces byte for byte, so the length stays the same. The bullet becomes '*', both curly double
// quotes become '"', and any other byte from 127 up becomes '#'.
void MacRomanPunctuationToAscii(std::string& text)
{
    for (char& c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 127) continue;
        if (b == 0xA5)
            c = '*';
        else if (b == 0xD2 || b == 0xD3)
            c = '"';
        else
            c = '#';
    }
}

// ---- Names ----

namespace {

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// The decimal value of the `count` digits at `digits`; 0 when it does not fit int32.
uint32_t DigitRunValue(const unsigned char* digits, size_t count)
{
    uint64_t value = 0;
    for (size_t k = 0; k < count; ++k) {
        value = value * 10 + (digits[k] - '0');
        // Tested after each digit, so even a very long run cannot overflow the 64-bit sum.
        if (value > uint64_t(INT32_MAX)) return 0;
    }
    return uint32_t(value);
}

}  // namespace

// Names are Pascal strings, with the length in byte 0. "Mailbox 7" gives base "Mailbox" and 8;
// "12" gives base "12" and 13; "Box2a" has no trailing digits, so it stays whole as the base and
// its first digit run gives 3. A name without digits, or with a number too large for int32, gives
// 1.
uint32_t NextNameNumber(const unsigned char* name, unsigned char* base)
{
    if (!name) return 1;
    const size_t length = name[0];
    const unsigned char* chars = name + 1;

    size_t digitsStart = length;
    while (digitsStart > 0 && IsDigit(chars[digitsStart - 1]))
        --digitsStart;
    const bool trailingRun = digitsStart < length;

    size_t baseLength = length;
    uint32_t number = 0;
    if (trailingRun) {
        number = DigitRunValue(chars + digitsStart, length - digitsStart);
        if (digitsStart > 0) {  // a name that is all digits is its own base
            baseLength = digitsStart;
            while (baseLength > 0 && chars[baseLength - 1] == ' ')
                --baseLength;
        }
    } else {
        size_t first = 0;
        while (first < length && !IsDigit(chars[first]))
            ++first;
        size_t end = first;
        while (end < length && IsDigit(chars[end]))
            ++end;
        number = DigitRunValue(chars + first, end - first);
    }
    if (base) {
        // memmove allows `base` to be `name` itself. The buffer needs room for the length byte and
        // up to 255 characters.
        std::memmove(base + 1, chars, baseLength);
        base[0] = static_cast<unsigned char>(baseLength);
    }
    return number + 1;
}

namespace {
// ASCII letters match without regard to case; every other unit only itself
// (so two characters outside Latin-1 never pass for each other as '?').
bool SameUnitIgnoringAsciiCase(char16_t a, char16_t b)
{
    if (a > 0xFF || b > 0xFF) return a == b;
    return AsciiLower(char(a)) == AsciiLower(char(b));
}
}  // namespace

bool WStrEndsWithNoCase(const std::u16string& text, const std::u16string& suffix)
{
    // Keeps the offset below from wrapping round. An empty suffix matches any text.
    if (text.size() < suffix.size()) return false;
    const size_t offset = text.size() - suffix.size();
    for (size_t k = 0; k < suffix.size(); ++k)
        if (!SameUnitIgnoringAsciiCase(text[offset + k], suffix[k])) return false;
    return true;
}

// "a/b/c" with "/" gives "a/b". Without the separator `out` keeps its value; an empty separator is
// found at the end and gives the whole text.
bool WStrBeforeLast(const std::u16string& text, const std::u16string& separator, std::u16string& out)
{
    size_t pos = text.rfind(separator);
    if (pos == std::u16string::npos) return false;
    out = text.substr(0, pos);
    return true;
}
