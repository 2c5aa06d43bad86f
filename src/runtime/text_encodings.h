// Text encodings of the engine: UTF-16 (names and system calls), UTF-8
// (database text, JSON, records and packets), the ANSI code page (resource
// texts, configuration files; fixed to Windows-1252 here) and MacRoman (names
// exchanged with peers, with private-use code points U+F001..U+F02A for the
// characters Windows names cannot hold).
//
// UTF16ToUTF8 writes every UTF-16 unit alone (a surrogate pair becomes two
// three-byte sequences), the form peers carry. Text the database stores goes
// through UTF16ToStandardUTF8; text for the operating system, JSON, the page
// or logs through xwstring or plat::Utf16ToUtf8 (standard UTF-8). UTF8ToUTF16
// is strict and reads both four-byte sequences and the three-byte surrogate
// form, which databases written by earlier versions hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ---- Conversions into growable strings (the output is cleared first) -------

bool UTF16ToUTF8(std::u16string_view text, std::string& out);    // always true
// Standard UTF-8: a surrogate pair becomes one four-byte sequence. A surrogate
// without its partner keeps its three-byte form, so that nothing is lost.
void UTF16ToStandardUTF8(std::u16string_view text, std::string& out);
[[nodiscard]] bool UTF8ToUTF16(std::string_view text, std::u16string& out);    // false on a malformed sequence
bool UTF16ToLatin1(std::u16string_view text, std::string& out);  // false when a '?' stands in
void AnsiToUTF16(std::string_view text, std::u16string& out);
void AnsiToUTF8(std::string_view text, std::string& out);
[[nodiscard]] bool UTF8ToLatin1(std::string_view text, std::string& out);
bool UTF16ToMacRoman(std::u16string_view text, std::string& out, char replacement);
void MacRomanToUTF16(std::string_view text, std::u16string& out);
// Lower-cases a UTF-8 text in place (each BMP character through the C
// library's wide lower-casing); bytes that do not decode are kept as they are.
void UTF8ToLower(std::string& text);

// ---- Private-use name characters --------------------------------------------

char16_t CharToPrivateUse(char16_t unit, bool atEndOfName);
char16_t PrivateUseToChar(char16_t unit, bool atEndOfName);
void DecodePrivateUseName(std::u16string_view text, char16_t separator, std::u16string& out);

// ---- Tables -----------------------------------------------------------------

// The ANSI-to-UTF-16 table entry of a byte (U+0000 for a byte that has none).
char16_t AnsiCharToUTF16(unsigned char byte);
// MacRoman byte -> UTF-16 unit.
char16_t MacRomanCharToUTF16(unsigned char byte);
// UTF-16 unit -> MacRoman byte; 0 when the unit has none (U+0000 gives 0 too).
unsigned char UTF16CharToMacRoman(char16_t unit);

// The two MacRoman tables, built once on first use and read-only afterwards.
class unicode_to_macroman_map {
public:
    static const unicode_to_macroman_map& Instance();
    virtual ~unicode_to_macroman_map() = default;

    char16_t ToUnicode(unsigned char byte) const { return mToUnicode[byte]; }
    unsigned char ToMacRoman(char16_t unit) const { return mToMacRoman[unit]; }

private:
    unicode_to_macroman_map();
    char16_t mToUnicode[256];
    unsigned char mToMacRoman[65536];
};

// ---- Identity conversions -----------------------------------------------------

std::string CopyString(const std::string& text);
std::u16string CopyWString(const std::u16string& text);

// ---- One-step converter objects ------------------------------------------------
// Each is a string of the target encoding filled at construction; use c_str().
// A null text pointer gives the empty string. Text that does not convert
// cleanly gives the conversion's best effort: a caller that must know uses
// the functions above.

class UTF16FromUTF8 : public std::u16string {
public:
    explicit UTF16FromUTF8(std::string_view text) { (void)UTF8ToUTF16(text, *this); }
    explicit UTF16FromUTF8(const char* text)
    {
        if (text) (void)UTF8ToUTF16(text, *this);
    }
};

class UTF8FromUTF16 : public std::string {
public:
    explicit UTF8FromUTF16(std::u16string_view text) { UTF16ToUTF8(text, *this); }
    explicit UTF8FromUTF16(const char16_t* text)
    {
        if (text) UTF16ToUTF8(text, *this);
    }
};

class Latin1FromUTF16 : public std::string {
public:
    explicit Latin1FromUTF16(std::u16string_view text) { UTF16ToLatin1(text, *this); }
    explicit Latin1FromUTF16(const char16_t* text)
    {
        if (text) UTF16ToLatin1(text, *this);
    }
};

class Latin1FromUTF8 : public std::string {
public:
    explicit Latin1FromUTF8(std::string_view text) { (void)UTF8ToLatin1(text, *this); }
    explicit Latin1FromUTF8(const char* text)
    {
        if (text) (void)UTF8ToLatin1(text, *this);
    }
};

class UTF16FromAnsi : public std::u16string {
public:
    explicit UTF16FromAnsi(std::string_view text) { AnsiToUTF16(text, *this); }
    explicit UTF16FromAnsi(const char* text)
    {
        if (text) AnsiToUTF16(text, *this);
    }
};

class UTF8FromAnsi : public std::string {
public:
    explicit UTF8FromAnsi(std::string_view text) { AnsiToUTF8(text, *this); }
    explicit UTF8FromAnsi(const char* text)
    {
        if (text) AnsiToUTF8(text, *this);
    }
};
