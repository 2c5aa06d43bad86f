#include "runtime/dotted_version.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
    const char* text;
    uint16_t parts[4];
};

TEST(DottedVersion, ParsesPartsAsTheReaderDoes)
{
    const ParseCase cases[] = {
        {"6.1.0.2", {6, 1, 0, 2}},
        {"7.1", {7, 1, 0, 0}},
        {"v2.5", {2, 5, 0, 0}},  // one leading non-digit is skipped, whatever it is
        {".5", {5, 0, 0, 0}},
        {"1..2", {1, 0, 0, 0}},       // a part that does not read stops the rest
        {"1.2.3.4.5", {1, 2, 3, 4}},  // a fifth part is ignored
        {"", {0, 0, 0, 0}},
        {"0", {0, 0, 0, 0}},
        {"65535.1", {65535, 1, 0, 0}},
        {"65536.1", {0, 0, 0, 0}},  // above 16 bits: that part and all later ones are 0
        {"1.70000.3", {1, 0, 0, 0}},
        {"1. 2", {1, 2, 0, 0}},  // white space before a number is skipped
        {"vv2", {0, 0, 0, 0}},   // only one character is skipped
        {"5.0.2.02", {5, 0, 2, 2}},
        {"1.2.", {1, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        const DottedVersion v(c.text);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(v.GetPart(i), c.parts[i]) << "'" << c.text << "' part " << i;
        EXPECT_STREQ(v.c_str(), c.text);
    }
}

TEST(DottedVersion, ComparesPartByPart)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
        bool equal;
    };
    const Case cases[] = {
        {"6.1.0.2", "6.1.0.10", true, false},  // numbers, not texts
        {"6.1.0.2", "7.0", true, false},      {"7.1", "7.1.0.0", false, true},         {"", "0", false, true},
        {"7.0", "6.9.9.9", false, false},     {"1.0.0.65535", "1.0.1.0", true, false},
    };
    for (const auto& c : cases) {
        const DottedVersion a(c.a), b(c.b);
        EXPECT_EQ(a < b, c.less) << c.a << " < " << c.b;
        EXPECT_EQ(a == b, c.equal) << c.a << " == " << c.b;
        EXPECT_EQ(a != b, !c.equal) << c.a << " != " << c.b;
        if (c.equal) {
            EXPECT_FALSE(b < a);
        }
    }
}

TEST(DottedVersion, CopyKeepsTextAndParts)
{
    const DottedVersion original(std::string("6.2.0.3"));
    DottedVersion copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_STREQ(copy.c_str(), "6.2.0.3");
    EXPECT_EQ(copy.GetMajor(), 6);
    EXPECT_EQ(copy.GetMinor(), 2);
    copy = DottedVersion("1.0");
    EXPECT_STREQ(copy.c_str(), "1.0");
    EXPECT_EQ(DottedVersion(static_cast<const char*>(nullptr)), DottedVersion("0"));
}

}  // namespace
