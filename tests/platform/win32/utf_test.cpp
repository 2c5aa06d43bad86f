/*
 * Checks the conversions between UTF-8 and UTF-16 in their strict, lenient and per-unit forms.
 * Tables of byte sequences fix which input is refused, what is left in the output on failure and
 * where U+FFFD is put in. Random well-formed text is then encoded, compared with iconv, measured
 * and decoded again, so that the functions also check each other.
 */
#include "platform/win32/utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Takes ints because values such as 0xC3 do not fit a signed char and would be refused as
// narrowing in a braced list.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

struct DecodeCase {
    const char* name;
    std::string input;
    bool ok;
    std::u16string decoded;  // what the strict decoder leaves in its output
};

TEST(Utf8Strict, DecodesTableOfCases)
{
    // A pair may also come as two three-byte sequences: ED A0 BD gives D83D and ED B8 80 gives
    // DE00, the same two units as F0 9F 98 80. Overlong forms are refused even when their value is
    // harmless: C0 AF would be a plain slash. In the failing rows the last column holds what was
    // decoded before the bad sequence.
    const std::vector<DecodeCase> cases = {
        {"ascii", "abc", true, u"abc"},
        {"empty", "", true, u""},
        {"embedded NUL", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
        {"two bytes", Bytes({0xC3, 0xA9}), true, u"\u00E9"},
        {"three bytes", Bytes({0xE2, 0x82, 0xAC}), true, u"\u20AC"},
        {"highest BMP", Bytes({0xEF, 0xBF, 0xBF}), true, u"\uFFFF"},
        {"four bytes give a pair", Bytes({0xF0, 0x9F, 0x98, 0x80}), true, u"\U0001F600"},
        {"U+10FFFF", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true, u"\U0010FFFF"},
        {"pair in the three-byte form", Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}), true, u"\U0001F600"},
        {"lone surrogate in the three-byte form", Bytes({0xED, 0xA0, 0x80}), true, std::u16string(1, 0xD800)},
        {"overlong slash", Bytes({0xC0, 0xAF}), false, u""},
        {"overlong NUL", Bytes({0xC0, 0x80}), false, u""},
        {"overlong C1", Bytes({'x', 0xC1, 0xBF}), false, u"x"},
        {"overlong three-byte dot", Bytes({0xE0, 0x80, 0xAE}), false, u""},
        {"overlong four-byte", Bytes({0xF0, 0x80, 0x80, 0xAF}), false, u""},
        {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), false, u""},
        {"lead F5", Bytes({0xF5, 0x80, 0x80, 0x80}), false, u""},
        {"lead FF", Bytes({0xFF}), false, u""},
        {"stray continuation", Bytes({'a', 0x80}), false, u"a"},
        {"truncated two-byte", Bytes({0xC3}), false, u""},
        {"truncated three-byte", Bytes({'o', 'k', 0xE2, 0x82}), false, u"ok"},
        {"continuation without top bit", Bytes({0xC3, 0x41}), false, u""},
        {"second continuation bad", Bytes({0xE2, 0x82, 0x41}), false, u""},
    };
    for (const DecodeCase& c : cases) {
        // Old contents must not show through, neither on success nor on failure.
        std::u16string out = u"stale";
        EXPECT_EQ(plat::Utf8ToUtf16(c.input, out), c.ok) << c.name;
        EXPECT_EQ(out, c.decoded) << c.name;
        // The validity check has to agree with the decoder on every row.
        EXPECT_EQ(plat::IsValidUtf8(c.input), c.ok) << c.name;
        // Standard UTF-8 is the same less the surrogate form (the only rows with lead ED).
        EXPECT_EQ(plat::IsStandardUtf8(c.input), c.ok && c.input.find('\xED') == std::string::npos) << c.name;
    }
}

TEST(Utf8Lenient, ReplacesEachMaximalInvalidPartOnce)
{
    // E2 82 is the beginning of a valid sequence and is replaced as a whole, by one U+FFFD. C0 can
    // begin nothing and AF cannot stand alone, so that pair gives two.
    const struct {
        std::string input;
        std::u16string expected;
    } cases[] = {
        {Bytes({'a', 0x80, 'b'}), u"a\uFFFDb"},       {Bytes({0xE2, 0x82, 'x'}), u"\uFFFDx"},
        {Bytes({0xF0, 0x9F, 0x98}), u"\uFFFD"},       {Bytes({0xC0, 0xAF}), u"\uFFFD\uFFFD"},
        {Bytes({0xC3, 0xA9, 0xFF}), u"\u00E9\uFFFD"}, {Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::Utf8ToUtf16Lenient(c.input), c.expected);
}

TEST(Utf16Encode, StandardPerUnitAndLenientForms)
{
    const std::u16string pair = u"\U0001F600";
    std::string out;
    ASSERT_TRUE(plat::Utf16ToUtf8(pair, out));
    EXPECT_EQ(out, Bytes({0xF0, 0x9F, 0x98, 0x80}));

    // Encodes each surrogate by itself: two units of three bytes each, 6 bytes in place of the 4
    // above.
    plat::Utf16ToUtf8PerUnit(pair, out);
    EXPECT_EQ(out, Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));

    const std::u16string lone = u"a" + std::u16string(1, 0xDC00) + u"b";
    // The strict encoder stops at the unpaired surrogate and leaves what came before it, the "a".
    EXPECT_FALSE(plat::Utf16ToUtf8(lone, out));
    EXPECT_EQ(out, "a");
    size_t length = 99;
    EXPECT_FALSE(plat::Utf8Length(lone, length));
    // What stood in the output before goes, the ASCII run and the rest alike.
    out = "stale and longer than what comes";
    ASSERT_TRUE(plat::Utf16ToUtf8(u"ab", out));
    EXPECT_EQ(out, "ab");
    std::u16string wide = u"stale and longer";
    ASSERT_TRUE(plat::Utf8ToUtf16("x\xC3\xA9", wide));
    EXPECT_EQ(wide, u"x\u00E9");
    plat::Utf16ToUtf8PerUnit(u"", out);
    EXPECT_EQ(out, "");
    // EF BF BD is U+FFFD in UTF-8. It takes the place of the lone unit, and the text after it is
    // still encoded.
    EXPECT_EQ(plat::Utf16ToUtf8Lenient(lone), Bytes({'a', 0xEF, 0xBF, 0xBD, 'b'}));
    // A high surrogate at the very end is lone too.
    EXPECT_EQ(plat::Utf16ToUtf8Lenient(std::u16string(1, 0xD83D)), Bytes({0xEF, 0xBF, 0xBD}));
}

// glibc's iconv is the independent reference for well-formed text.
std::string IconvUtf16ToUtf8(const std::u16string& text)
{
    // Naming the byte order makes iconv treat the input as plain little-endian units, with no byte
    // order mark.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    // One unit needs at most three bytes and a pair needs four, so four per unit is always enough.
    std::string out(text.size() * 4 + 4, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    EXPECT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // outLeft is the room iconv did not use; cutting it off leaves just the bytes written.
    out.resize(out.size() - outLeft);
    return out;
}

TEST(Utf16Encode, RandomTextMatchesIconvAndRoundTrips)
{
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    // Ten equally likely values: one each for ASCII, two-byte and four-byte characters, and the
    // other seven for the three-byte range.
    std::uniform_int_distribution<int> plane(0, 9);
    for (int round = 0; round < 200; ++round) {
        // Half the texts begin with an ASCII run (as most names are), which
        // goes over in bulk.
        std::u16string text = round % 2 == 0 ? u"" : u"ascii run 0123456789";
        for (int i = 0; i < 40; ++i) {
            char32_t cp;
            switch (plane(rng)) {
                case 0:
                    cp = std::uniform_int_distribution<char32_t>(1, 0x7F)(rng);
                    break;
                case 1:
                    cp = std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(rng);
                    break;
                case 2:
                    cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng);
                    break;
                default:
                    cp = std::uniform_int_distribution<char32_t>(0x800, 0xFFFD)(rng);
            }
            // The three-byte range includes the surrogates. Left in, one could stand unpaired in
            // the text, and the strict encoder would refuse it.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x4E00;
            if (cp >= 0x10000) {
                // For U+1F600, taking away 0x10000 leaves 0xF600. Its upper bits are 0x3D and its
                // lower ten 0x200, which gives D83D and DE00.
                text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                text.push_back(static_cast<char16_t>(cp));
            }
        }
        std::string utf8;
        ASSERT_TRUE(plat::Utf16ToUtf8(text, utf8));
        ASSERT_EQ(utf8, IconvUtf16ToUtf8(text));
        size_t length = 0;
        ASSERT_TRUE(plat::Utf8Length(text, length));
        // The length is worked out without encoding and has to match the real output exactly.
        ASSERT_EQ(length, utf8.size());
        // With nothing to replace, the lenient form must equal the strict one.
        ASSERT_EQ(plat::Utf16ToUtf8Lenient(text), utf8);
        std::u16string back;
        ASSERT_TRUE(plat::Utf8ToUtf16(utf8, back));
        ASSERT_EQ(back, text);
        // The per-unit form decodes to the same units.
        std::string perUnit;
        plat::Utf16ToUtf8PerUnit(text, perUnit);
        ASSERT_TRUE(plat::Utf8ToUtf16(perUnit, back));
        ASSERT_EQ(back, text);
    }
}

}  // namespace
