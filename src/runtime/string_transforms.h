// Small text operations shared by the engine modules: line reading, replacing,
// trimming, form-style URL escaping, header-field look-up, MacRoman punctuation
// fix-up, name numbering, UTF-16 suffix tests and a sort through callbacks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// ---- Sorting items that only the caller can compare and swap ----

// compare(i, j) < 0, == 0, > 0 as item i is less than, equal to, greater than item j.
using QuickSortCompareProc = int16_t (*)(uint32_t i, uint32_t j, void* context1, void* context2);
using QuickSortSwapProc = void (*)(uint32_t i, uint32_t j, void* context1, void* context2);

// Sorts the items first..last (inclusive) in place. Ranges of more than eleven
// items are partitioned around their middle item, smaller ones bubble-sorted.
// Reentrant: the callbacks and contexts travel with the call.
void QuickSortByIndex(uint32_t first, uint32_t last, QuickSortSwapProc swap, QuickSortCompareProc compare,
                      void* context1, void* context2 = nullptr);

// ---- Streams ----

// Clears `line`, then appends every character (white space included) up to a
// line feed, which is consumed and not kept, or until the stream fails.
// Carriage returns stay. Leading white space is not skipped. The stream's
// skip-white-space flag is set again afterwards.
void StreamReadLine(std::istream& in, std::string& line);

// Manipulators that clear or set the skip-white-space flag.
std::istream& NoSkipWs(std::istream& in);
std::istream& SkipWs(std::istream& in);

// Empties the text of a string stream (std::ostringstream or std::stringstream); usable as a manipulator
// (out << ResetStringStream << ...). Other streams are returned unchanged.
std::ostream& ResetStringStream(std::ostream& out);

// ---- Tokenising in place ----

struct TokenizeState {
    char* end = nullptr;   // set by the caller, normally to an empty text
    char* next = nullptr;  // where the next token search starts
};

// Splits `text` in place at any of the `delimiters`. Pass the text on the first
// call and null afterwards. Returns the next token, or null (with the state's
// next position set to its end position) when none is left.
char* TokenizeNext(char* text, const char* delimiters, TokenizeState* state);

// ---- Replacing, trimming, removing ----

// Replaces every occurrence of `from` by `to`, searching backwards from the
// end. An empty `from` changes nothing.
void StringReplaceAll(std::string& text, const std::string& from, const std::string& to);

// Replaces every segment open + key + close by `replacement`; true when at
// least one was replaced. A failure inside throws the bare code 0x00030037.
bool ReplaceMarkedSegment(std::string& text, const std::string& key, const std::string& replacement,
                          const std::string& open, const std::string& close);

// True when some open ... close pair encloses exactly the key.
bool ContainsMarkedSegment(const std::string& text, const std::string& key, const std::string& open,
                           const std::string& close);

// A copy without leading and trailing " \f\n\r\t\v".
std::string TrimString(const std::string& text);

// The text followed by the character.
std::string AppendChar(const std::string& text, char c);

// Removes every occurrence of `c`.
void RemoveCharacter(std::string& text, char c);

// Lower-cases ASCII letters in place; returns the length.
size_t LowerCaseString(std::string& text);

// ---- Escaping ----

// Every byte that is not an ASCII letter or digit becomes %xx (lower-case hex).
void PercentEncodeAll(std::string& text);

// Form encoding: a space becomes '+'; 0x01-0x1F, 0x21-0x2F, 0x3A-0x40 and
// 0x7B-0x7F become %xx (lower-case hex); everything else stays.
void URLEncode(std::string& text);

// Form decoding: "%hh" becomes the byte (reading stops at the first character
// that is not a hex digit, so "%4G" gives 0x04); '+' becomes a space. A '%'
// not followed by two characters, the first of them a hex digit, stays as it
// is. Never reads past the end of the text.
void URLDecode(std::string& text);

// Finds "Name: value" in a block of lines (name compared ignoring case),
// including continuation lines that start with white space; the value loses
// its CR and LF characters. False, with `value` untouched, when not found or
// when the value is empty.
bool GetHeaderField(const char* name, const char* text, std::string& value);

// Replaces every byte of 127 or more: 0xA5 by '*', 0xD2 and 0xD3 by '"',
// any other by '#'.
void MacRomanPunctuationToAscii(std::string& text);

// ---- Names ----

// For a Pascal string `name` (length byte first), writes to `base` (a 256-byte
// Pascal string buffer) the name without its trailing digits and the spaces
// before them, and returns the number of that trailing run + 1 ("Report #12"
// gives 13 and "Report #"). A name without trailing digits keeps its whole
// text and numbers from its first digit run (0 when none). A number that does
// not fit a signed 32-bit value counts as 0.
uint32_t NextNameNumber(const unsigned char* name, unsigned char* base);

// True when the text ends with the suffix, comparing ASCII letters without
// regard to case; any other character matches only itself.
bool WStrEndsWithNoCase(const std::u16string& text, const std::u16string& suffix);

// The part of the text before the last occurrence of the separator. Returns
// false and leaves `out` unchanged when the separator does not occur.
bool WStrBeforeLast(const std::u16string& text, const std::u16string& separator, std::u16string& out);
