#include "runtime/text_encodings.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Takes ints because values such as 0xC3 in a braced list would be a narrowing error where char is
// signed.
std::string ByteText(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Runs a Python snippet and returns its standard output: Python's codecs are
// the independent reference for the code-page tables.
std::string PythonOutput(const std::string& code)
{
    // The snippet sits inside single quotes for the shell, so it must not contain a single quote
    // itself; Python strings in it use double quotes.
    return testshell::Output("python3 -c '" + code + "'");
}

// The code point of every byte 0..255 in a Python codec, -1 when it has none.
std::vector<long> PythonCodecTable(const std::string& codec)
{
    const std::string out = PythonOutput(
        "import codecs\n"
        "for b in range(256):\n"
        "    try: print(ord(bytes([b]).decode(\"" +
        codec +
        "\")))\n"
        "    except UnicodeDecodeError: print(-1)\n");
    std::vector<long> table;
    std::istringstream lines(out);
    long v;
    // Reading stops at the first thing that is not a number, so a failed Python run gives a short
    // table. Callers therefore check for 256 entries before indexing.
    while (lines >> v)
        table.push_back(v);
    return table;
}

TEST(MacRoman, TableMatchesPythonExceptTheListedChanges)
{
    const std::vector<long> reference = PythonCodecTable("mac_roman");
    ASSERT_EQ(reference.size(), 256u) << "python3 with its codecs is needed";

    std::map<int, char16_t> changes = {{0xB7, 0x03A3}, {0xBD, 0x2126}, {0xDB, 0x00A4}, {0xF0, 0xF02A}};
    // Control bytes go to 0xF000 plus their value, for example 0x1F to U+F01F. Byte 0 is left out
    // and must stay U+0000.
    for (int b = 0x01; b <= 0x1F; ++b)
        changes[b] = static_cast<char16_t>(0xF000 + b);
    // The order matters: the index is added to 0xF020, so '"' becomes U+F020, '/' at index 2
    // becomes U+F022 and '|' at index 7 becomes U+F027.
    const char names[] = {'"', '*', '/', '<', '>', '?', '\\', '|'};
    for (int i = 0; i < 8; ++i)
        changes[static_cast<unsigned char>(names[i])] = static_cast<char16_t>(0xF020 + i);

    for (int b = 0; b < 256; ++b) {
        const auto change = changes.find(b);
        const long expected = change != changes.end() ? change->second : reference[b];
        EXPECT_EQ(MacRomanCharToUTF16(static_cast<unsigned char>(b)), expected) << "byte " << b;
    }
    // The changes really differ from the published table (the test above is not vacuous).
    EXPECT_EQ(reference[0xDB], 0x20AC);
    EXPECT_EQ(reference[0xF0], 0xF8FF);
}

// This holds only while no two bytes from 1 to 255 share a UTF-16 unit; with a shared unit, one of
// the two would come back as the other.
TEST(MacRoman, EveryByteRoundTrips)
{
    std::string all;
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::u16string wide;
    MacRomanToUTF16(all, wide);
    std::string back;
    EXPECT_TRUE(UTF16ToMacRoman(wide, back, '?'));
    EXPECT_EQ(back, all);
}

TEST(MacRoman, ReverseTableRules)
{
    // The reverse direction accepts more units than the forward table produces. U+F028 and U+F029
    // give a space and a full stop although those bytes decode to themselves, and U+00A6 gives
    // 0xA6 although that byte decodes to another character. Going from unit to byte and back is
    // therefore not always lossless.
    const struct {
        char16_t unit;
        int byte;  // -1: no MacRoman byte
    } cases[] = {
        {0x2122, 0xAA},  // a MacRoman character
        {0x00E9, 0x8E},  // Latin-1 letter MacRoman has elsewhere
        {0x00A6, 0xA6},  // Latin-1 character MacRoman lacks keeps its value
        {0xF022, 0x2F},  // private-use stand-in maps back to '/'
        {0xF028, ' '},   // end-of-name space
        {0xF029, '.'},   // end-of-name full stop
        {0x2211, -1},    // the published 0xB7, replaced by U+03A3
        {0x03A3, 0xB7}, {0x20AC, -1}, {0x4E00, -1},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool exact = UTF16ToMacRoman(std::u16string(1, c.unit), out, '_');
        // A unit without a byte yields the caller's replacement, here '_', and a false result.
        if (c.byte < 0) {
            EXPECT_FALSE(exact) << std::hex << int{c.unit};
            EXPECT_EQ(out, "_");
        } else {
            EXPECT_TRUE(exact) << std::hex << int{c.unit};
            EXPECT_EQ(out, std::string(1, static_cast<char>(c.byte))) << std::hex << int{c.unit};
        }
    }
    std::u16string wide;
    MacRomanToUTF16("A/B", wide);
    EXPECT_EQ(wide, u"A\uF022B");
}

TEST(Ansi, TableIsWindows1252PerPython)
{
    const std::vector<long> reference = PythonCodecTable("cp1252");
    ASSERT_EQ(reference.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        const long expected = reference[b] < 0 ? 0 : reference[b];  // undefined bytes give U+0000
        EXPECT_EQ(AnsiCharToUTF16(static_cast<unsigned char>(b)), expected) << "byte " << b;
    }
    std::string utf8;
    // 0x80 is the euro sign U+20AC, which takes three UTF-8 bytes; 0xE9 is U+00E9, which takes
    // two.
    AnsiToUTF8(ByteText({'x', 0x80, 0xE9}), utf8);
    EXPECT_EQ(utf8, ByteText({'x', 0xE2, 0x82, 0xAC, 0xC3, 0xA9}));
}

TEST(Utf8, EncodesEveryUnitAlone)
{
    // Each 16-bit unit is encoded by itself. U+1F600 is the pair D83D DE00, so it becomes two
    // three-byte groups, six bytes in all, rather than the four bytes of standard UTF-8. The
    // decoder must accept that form and return the same pair.
    const struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"a", "a"},
        {u"\u00E9", ByteText({0xC3, 0xA9})},
        {u"\u20AC", ByteText({0xE2, 0x82, 0xAC})},
        {u"\U0001F600", ByteText({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(UTF16ToUTF8(c.in, out));
        EXPECT_EQ(out, c.out);
        std::u16string back;
        EXPECT_TRUE(UTF8ToUTF16(out, back));
        EXPECT_EQ(back, c.in);
    }
}

// The stored form: pairs as four bytes, a surrogate without its partner kept
// as its three bytes; every text comes back unchanged.
TEST(Utf8, StandardFormCombinesPairsAndKeepsLoneSurrogates)
{
    // The last case has both halves in the wrong order, low before high. They must not be joined,
    // so each keeps its own three bytes.
    const struct {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"a\u00E9\u20AC", ByteText({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
        {u"\U0001F600", ByteText({0xF0, 0x9F, 0x98, 0x80})},
        {u"\U0010FFFFz", ByteText({0xF4, 0x8F, 0xBF, 0xBF, 'z'})},
        {std::u16string(1, char16_t(0xD83D)) + u"x", ByteText({0xED, 0xA0, 0xBD, 'x'})},  // high alone
        {std::u16string(1, char16_t(0xDE00)), ByteText({0xED, 0xB8, 0x80})},              // low alone
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, ByteText({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},
    };
    for (const auto& c : cases) {
        std::string out;
        UTF16ToStandardUTF8(c.in, out);
        EXPECT_EQ(out, c.out);
        std::u16string back;
        EXPECT_TRUE(UTF8ToUTF16(out, back));
        EXPECT_EQ(back, c.in);
    }
}

TEST(Utf8, DecoderIsStrictAndReadsFourByteSequences)
{
    std::u16string out;
    // A lead byte with nothing after it fails and leaves no output.
    EXPECT_FALSE(UTF8ToUTF16(ByteText({0xC3}), out));
    EXPECT_EQ(out, u"");
    // What was decoded before the stray continuation byte is kept.
    EXPECT_FALSE(UTF8ToUTF16(ByteText({'a', 0x80}), out));
    EXPECT_EQ(out, u"a");
    EXPECT_FALSE(UTF8ToUTF16(ByteText({0xC0, 0xAF}), out));  // overlong '/'
    // The exact match below also shows that a call replaces the old contents of the output instead
    // of appending to them.
    EXPECT_TRUE(UTF8ToUTF16(ByteText({'x', 0xF0, 0x9F, 0x98, 0x80}), out));
    EXPECT_EQ(out, u"x\U0001F600");
    // Converter objects use the same converters.
    EXPECT_EQ(std::u16string(UTF16FromUTF8(ByteText({0xF0, 0x9F, 0x98, 0x80})).c_str()), u"\U0001F600");
    // The text is copied out of c_str() within the same expression, while the temporary converter
    // that owns it still exists.
    EXPECT_EQ(std::string(UTF8FromUTF16(u"\u00E9").c_str()), ByteText({0xC3, 0xA9}));
}

TEST(Latin1, ReplacesWhatItCannotHold)
{
    std::string out;
    // U+0100 is the first value past Latin-1. It becomes '?' and the conversion goes on to 'b',
    // unlike malformed UTF-8 input, which ends the output at the bad byte.
    EXPECT_FALSE(UTF16ToLatin1(u"a\u0100b", out));
    EXPECT_EQ(out, "a?b");
    EXPECT_TRUE(UTF16ToLatin1(u"\u00FF", out));
    EXPECT_EQ(out, ByteText({0xFF}));
    EXPECT_TRUE(UTF8ToLatin1(ByteText({0xC3, 0xA9}), out));
    EXPECT_EQ(out, ByteText({0xE9}));
    EXPECT_FALSE(UTF8ToLatin1(ByteText({'o', 'k', 0xFF, 'x'}), out));  // decoded up to the fault
    EXPECT_EQ(out, "ok");
    EXPECT_EQ(std::string(Latin1FromUTF16(u"\u20AC").c_str()), "?");
    EXPECT_EQ(std::string(Latin1FromUTF8("plain").c_str()), "plain");
    EXPECT_EQ(std::u16string(UTF16FromAnsi(ByteText({0x80})).c_str()), u"\u20AC");
    EXPECT_EQ(std::string(UTF8FromAnsi(ByteText({0xE9})).c_str()), ByteText({0xC3, 0xA9}));
    // Null pointers of both widths must give an empty converter.
    const char* none = nullptr;
    const char16_t* noneWide = nullptr;
    EXPECT_TRUE(UTF16FromUTF8(none).empty());
    EXPECT_TRUE(UTF8FromUTF16(noneWide).empty());
    EXPECT_TRUE(Latin1FromUTF16(noneWide).empty());
}

TEST(Utf8, ToLowerKeepsWhatItCannotLower)
{
    // The text is changed in place. U+00C0 becomes U+00E0, so C3 80 turns into C3 A0. Four-byte
    // sequences and the invalid byte 0xFF pass through untouched, and the letters after them are
    // still lowered.
    const struct {
        std::string in, out;
    } cases[] = {
        {"ABC def", "abc def"},
        {ByteText({0xC3, 0x80, 'X'}), ByteText({0xC3, 0xA0, 'x'})},  // À -> à
        {ByteText({0xD0, 0x96}), ByteText({0xD0, 0xB6})},            // Ж -> ж
        {ByteText({'A', 0xF0, 0x9F, 0x98, 0x80, 'B'}), ByteText({'a', 0xF0, 0x9F, 0x98, 0x80, 'b'})},
        {ByteText({'A', 0xFF, 'B'}), ByteText({'a', 0xFF, 'b'})},  // nothing is lost
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        UTF8ToLower(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST(PrivateUse, NameCharacters)
{
    // The flag decides only about the full stop and the space, which are replaced when it is true.
    // A character such as '|' is replaced even when it is false.
    EXPECT_EQ(CharToPrivateUse(u'.', false), u'.');
    EXPECT_EQ(CharToPrivateUse(u'.', true), 0xF029);
    EXPECT_EQ(CharToPrivateUse(u' ', true), 0xF028);
    EXPECT_EQ(CharToPrivateUse(u'|', false), 0xF027);
    EXPECT_EQ(CharToPrivateUse(u'a', true), u'a');
    EXPECT_EQ(PrivateUseToChar(0xF020, false), u'"');
    // The way back obeys the same flag, so U+F029 stays as it is unless the flag is true.
    EXPECT_EQ(PrivateUseToChar(0xF029, false), 0xF029);
    EXPECT_EQ(PrivateUseToChar(0xF029, true), u'.');

    std::u16string out;
    // The input ends at the zero unit. U+F029 stands right before the separator and U+F028 right
    // before the end, so both count as the end of a name part and are decoded.
    const char16_t name[] = {u'a', 0xF029, u'\\', u'b', 0xF028, 0};
    DecodePrivateUseName(name, u'\\', out);
    EXPECT_EQ(out, u"a.\\b ");
}

}  // namespace
