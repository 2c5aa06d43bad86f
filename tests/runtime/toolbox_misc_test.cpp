#include "runtime/toolbox_misc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Holds a length byte followed by the text. The text may have at most 255 bytes, as neither the
// length cast nor the copy checks it. A temporary PStr lives until the end of the full expression,
// so its bytes can be passed straight into a call.
struct PStr {
    unsigned char bytes[256] = {};
    explicit PStr(const std::string& text = "")
    {
        bytes[0] = static_cast<unsigned char>(text.size());
        std::memcpy(bytes + 1, text.data(), text.size());
    }
    std::string Text() const { return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0]); }
};

TEST(FixedPoint, RoundRatioMultiply)
{
    struct RoundCase {
        Fixed value;
        int16_t rounded;
    };
    // Values are in units of 1/65536. An exact half goes down, so 0x00018000 (1.5) gives 1, and
    // one unit more gives 2. Only the first row names its type, because the list's element type is
    // deduced from it.
    for (const RoundCase& c : {RoundCase{0x00018000, 1},
                               {0x00018001, 2},
                               {0x00010000, 1},
                               {0x0000FFFF, 1},
                               {0x00007FFF, 0},
                               {0x00000000, 0},
                               {static_cast<Fixed>(0xFFFF0000u), -1}})
        EXPECT_EQ(FixedRound(c.value), c.rounded) << std::hex << c.value;

    struct RatioCase {
        int16_t a, b;
        Fixed ratio;
    };
    // 1/3 is 65536 / 3 = 21845, or 0x5555. Division by zero saturates by the sign of a, with 0/0
    // giving 0. -32768 / -1 would be 32768, just beyond the range, so it saturates too, while
    // -32768 / 1 is exactly the smallest value.
    for (const RatioCase& c : {RatioCase{3, 2, 0x00018000},
                               {1, 3, 0x00005555},
                               {7, 1, 0x00070000},
                               {0, 5, 0},
                               {-3, 2, -0x00018000},
                               {3, -2, -0x00018000},
                               {1, 0, 0x7FFFFFFF},
                               {-1, 0, static_cast<Fixed>(0x80000000u)},
                               {0, 0, 0},
                               {-32768, -1, 0x7FFFFFFF},
                               {-32768, 1, static_cast<Fixed>(0x80000000u)}})
        EXPECT_EQ(FixedRatio(c.a, c.b), c.ratio) << c.a << "/" << c.b;

    struct MultiplyCase {
        Fixed a, b, product;
    };
    // 0x00010001 squared is 0x100020001, which needs more than 32 bits before the shift by 16
    // leaves 0x00010002 and drops the last bit.
    for (const MultiplyCase& c : {MultiplyCase{0x00020000, 0x00018000, 0x00030000},
                                  {0x00008000, 0x00008000, 0x00004000},
                                  {0x00010001, 0x00010001, 0x00010002},
                                  {0x00010000, 0x12345678, 0x12345678},
                                  {-0x00010000, 0x00020000, -0x00020000},
                                  {0, 0x7FFFFFFF, 0}})
        EXPECT_EQ(FixedMultiply(c.a, c.b), c.product) << std::hex << c.a << "*" << c.b;
}

TEST(PascalNumbers, ToAndFromText)
{
    PStr out;
    NumberToPString(0, out.bytes);
    EXPECT_EQ(out.Text(), "0");
    NumberToPString(4294967295u, out.bytes);
    EXPECT_EQ(out.Text(), "4294967295");

    struct Case {
        const char* text;
        int32_t value;
    };
    // Leading blanks are skipped and reading stops at the first character that is not a digit. The
    // number is capped at 4294967295 and its bits are returned as signed, so that value and larger
    // ones give -1, and 2147483648 gives the smallest int32_t.
    const Case cases[] = {
        {"123", 123},
        {"  42abc", 42},
        {" \t12", 12},
        {"+7", 7},
        {"-1", -1},
        {"-0", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"4294967295", -1},
        {"4294967296", -1},
        {"99999999999999999999", -1},
        {"2147483648", static_cast<int32_t>(0x80000000u)},
        {"12 34", 12},
    };
    for (const Case& c : cases) {
        // A start value that no row expects shows that 0 is really written for texts without
        // digits.
        int32_t value = 77;
        PStringToNumber(PStr(c.text).bytes, &value);
        EXPECT_EQ(value, c.value) << c.text;
    }
    // Only the counted bytes are read.
    PStr counted("9876");
    counted.bytes[0] = 2;
    int32_t value = 0;
    PStringToNumber(counted.bytes, &value);
    EXPECT_EQ(value, 98);
}

TEST(PascalNumbers, CAndPascalInPlace)
{
    char buffer[256] = "hello";
    unsigned char* p = CToPString(buffer);
    // The Pascal form is checked through its length byte, since a terminator is not part of it.
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), 5), "hello");
    EXPECT_STREQ(PToCString(p), "hello");
}

TEST(IndexedResString, IndexedStringIsListPlusIndexMinusOne)
{
    PStr out("junk");
    GetIndexedResString(out.bytes, 3401, 2);
    EXPECT_EQ(out.Text(), "TCP/IP");
    // 40025 does not fit int16_t and is passed as -25511; taken as 16 unsigned bits it is 40025
    // again.
    GetIndexedResString(out.bytes, static_cast<int16_t>(40025 - 65536), 1);  // a 16-bit sum
    EXPECT_EQ(out.Text(), "vondrel-assistant");
    // The text of the previous call must be replaced by an empty one, not left standing.
    GetIndexedResString(out.bytes, 1, 1);
    EXPECT_EQ(out.Text(), "");
}

TEST(TextCompare, LocaleOrder)
{
    struct Case {
        const char* a;
        const char* b;
        int16_t result;
    };
    // Letters decide before case, so "B" follows "a"; if only case differs, lowercase comes first.
    // Digits are compared one by one, which puts "item9" after "item10".
    const Case cases[] = {
        {"abc", "abd", -1}, {"abd", "abc", 1}, {"abc", "abc", 0},  {"abc", "ABC", -1},     {"ABC", "abc", 1},
        {"ab", "abc", -1},  {"abc", "ab", 1},  {"B", "a", 1},      {"a", "B", -1},         {"Zeta", "alpha", 1},
        {"", "", 0},        {"", "a", -1},     {"a-b", "a_b", -1}, {"item9", "item10", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            CompareTextLocale(c.a, c.b, static_cast<int32_t>(std::strlen(c.a)), static_cast<int32_t>(std::strlen(c.b))),
            c.result)
            << c.a << " vs " << c.b;
        EXPECT_EQ(ComparePStringsLocale(PStr(c.a).bytes, PStr(c.b).bytes), c.result) << c.a << " vs " << c.b;
    }
    // -2 lies outside the normal results -1, 0 and 1 and marks bad arguments. A null pointer is
    // refused even with length 0, whereas an empty text at a valid address compares normally.
    EXPECT_EQ(CompareTextLocale(nullptr, "a", 0, 1), -2);
    EXPECT_EQ(CompareTextLocale("a", "a", -1, 1), -2);
    EXPECT_EQ(CompareTextLocale("abcX", "abcY", 3, 3), 0) << "only the given lengths count";
    EXPECT_NE(ComparePStringsLocale(PStr("name1").bytes, PStr("name2").bytes), 0);
}

TEST(TextCompare, BytewisePascal)
{
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_LT(ComparePStrings(PStr("abc").bytes, PStr("abd").bytes), 0);
    EXPECT_LT(ComparePStrings(PStr("ab").bytes, PStr("abc").bytes), 0);
    EXPECT_GT(ComparePStrings(PStr("abc").bytes, PStr("ab").bytes), 0);
    EXPECT_EQ(ComparePStrings(PStr("abc").bytes, PStr("abc").bytes), 0);
    EXPECT_EQ(ComparePStrings(PStr("").bytes, PStr("").bytes), 0);
    // As a signed char, 0xFF would be -1 and sort before "a".
    EXPECT_EQ(sign(ComparePStrings(PStr("\xFF").bytes, PStr("a").bytes)), 1) << "bytes compare unsigned";
    EXPECT_EQ(sign(ComparePStrings(PStr("B").bytes, PStr("a").bytes)), -1) << "case matters";
}

TEST(TextCompare, UppercaseAsciiOnlyAndAtMost255)
{
    char text[] = "abc xyz \xE9!";
    // Five characters cover "abc x", so the rest of the word stays lowercase. 0xE9 is outside
    // ASCII and is left as it is.
    UppercaseText(text, 5);
    EXPECT_STREQ(text, "ABC Xyz \xE9!");
    UppercaseText(text, 100);  // stops at the terminator
    EXPECT_STREQ(text, "ABC XYZ \xE9!");
    char embedded[] = "ab\0cd";
    UppercaseText(embedded, 5);
    // Both strings are built with an explicit length, as the embedded NUL would otherwise cut them
    // and hide the bytes behind it.
    EXPECT_EQ(std::string(embedded, 5), std::string("AB\0cd", 5));
    std::string longText(300, 'a');
    UppercaseText(longText.data(), 300);
    EXPECT_EQ(longText, std::string(255, 'A') + std::string(45, 'a'));
}

TEST(ToolboxDevices, NoMouseAndSilentBeep)
{
    // Nonzero coordinates show that the call overwrites both.
    Point p{3, 4};
    GetMouseLocation(&p);
    EXPECT_EQ(p.v, 0);
    EXPECT_EQ(p.h, 0);
    SystemBeep();
}

}  // namespace
