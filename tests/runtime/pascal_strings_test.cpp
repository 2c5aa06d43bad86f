/*
 * Checks strings whose first byte holds their length, which limits them to 255 characters, and the
 * C-string helpers that go with them. It starts with free functions on raw buffers, moves on to
 * the PString255 and CString255 classes, and ends with plain character arrays. Inputs are mostly
 * built with P or a setter, and results go through an overload of Str, so expectations compare
 * ordinary text. Positions count from 1, which leaves 0 free to mean "not found". The cases lean
 * on the edges: results over 255, positions past the end, null sources, and a destination that is
 * also a source.
 */
#include "runtime/pascal_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/pascal_text.h"

namespace {

// A Pascal string from a C string, in a 256-byte buffer.
struct P {
    Str255 data;
    // Callers pass at most 255 characters: the size has to fit in byte 0 and the text in the 255
    // bytes after it.
    explicit P(const std::string& s)
    {
        data[0] = static_cast<unsigned char>(s.size());
        std::memcpy(data + 1, s.data(), s.size());
    }
    // The length comes from byte 0 and not from a terminator, so NUL bytes inside the text are
    // kept.
    std::string str() const { return std::string(reinterpret_cast<const char*>(data + 1), data[0]); }
};

std::string Str(ConstStringPtr p)
{
    return PascalText(p);
}
std::string Str(const PString255& p)
{
    return p.ToStdString();
}

TEST(PascalStrings, CToPAndBackCutsAt255)
{
    char buffer[400];
    std::memset(buffer, 'x', 300);
    buffer[0] = 'a';
    buffer[300] = 0;
    // Works on a 300-character C string. Making room for the length byte moves the text up by one,
    // so the 'a' from index 0 is expected at index 1.
    CToPStrInPlace(buffer);
    auto* p = reinterpret_cast<unsigned char*>(buffer);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 'a');
    // Converting back moves the text down again and returns its length. The 45 characters cut on
    // the way in do not come back.
    EXPECT_EQ(PToCStrInPlace(buffer), 255u);
    EXPECT_EQ(std::strlen(buffer), 255u);
    EXPECT_EQ(buffer[0], 'a');

    char empty[4] = "";
    CToPStrInPlace(empty);
    EXPECT_EQ(empty[0], 0);
}

TEST(PascalStrings, CopyAppendConcatCut)
{
    P full(std::string(255, 'z'));
    Str255 dst;
    EXPECT_EQ(PStrCopyMax(dst, full.data, 255), 255);
    EXPECT_EQ(Str(dst), std::string(255, 'z'));
    EXPECT_EQ(PStrCopyMax(dst, P("abcdef").data, 3), 3);
    EXPECT_EQ(Str(dst), "abc");

    // 200 + 100 passes the limit, so only 255 - 200 = 55 of the b's are appended.
    P a(std::string(200, 'a'));
    PStrAppend(a.data, P(std::string(100, 'b')).data);
    EXPECT_EQ(a.str(), std::string(200, 'a') + std::string(55, 'b'));

    P x("xy"), y("z"), z(std::string(254, 'q'));
    // The null pointer ends the list of sources.
    PStrConcat(dst, x.data, y.data, nullptr);
    EXPECT_EQ(Str(dst), "xyz");
    // 2 + 254 = 256 is one too many, so the last q is dropped, while the "xy" already in the
    // destination must survive being overwritten.
    PStrConcat(x.data, x.data, z.data, nullptr);  // the destination may be a source
    EXPECT_EQ(x.str(), "xy" + std::string(253, 'q'));
}

TEST(PascalStrings, CompareEqualFind)
{
    EXPECT_TRUE(PStrEqual(P("abc").data, P("abc").data));
    EXPECT_FALSE(PStrEqual(P("abc").data, P("abC").data));
    EXPECT_EQ(PStrCompare(P("ab").data, P("abc").data), -1);  // lengths first
    // With equal lengths the result is the difference of the differing bytes, here 'd' - 'b' = 2,
    // so callers should test its sign and not compare it with 1.
    EXPECT_EQ(PStrCompare(P("abd").data, P("abb").data), 2);
    EXPECT_EQ(PStrCompare(P("\xff").data, P("a").data), 0xFF - 'a');  // unsigned bytes
    EXPECT_EQ(PStrCompare(P("").data, P("").data), 0);

    // The result is the position of the first match: "cd" stands at 3 and 5 in "abcdcd", and 3 is
    // returned. An empty pattern, or one longer than the text, counts as not found.
    const struct {
        const char* text;
        const char* pattern;
        int expected;
    } finds[] = {{"abcdcd", "cd", 3}, {"abcdcd", "", 0}, {"ab", "abc", 0}, {"abc", "x", 0}, {"abc", "abc", 1}};
    for (const auto& f : finds)
        EXPECT_EQ(PStrFind(P(f.text).data, P(f.pattern).data), f.expected) << f.text;
}

TEST(PascalStrings, SubstringInsertDelete)
{
    Str255 dst;
    PStrSubstring(dst, P("abcdef").data, 2, 3);
    EXPECT_EQ(Str(dst), "bcd");
    // Only two characters remain from position 5, so the count of 10 is cut to 2.
    PStrSubstring(dst, P("abcdef").data, 5, 10);
    EXPECT_EQ(Str(dst), "ef");
    PStrSubstring(dst, P("abcdef").data, 7, 1);
    EXPECT_EQ(Str(dst), "");

    P text("abef");
    PStrInsert(text.data, P("cd").data, 3);
    EXPECT_EQ(text.str(), "abcdef");
    PStrInsert(text.data, P("!").data, 99);  // past the end appends
    EXPECT_EQ(text.str(), "abcdef!");
    P big(std::string(250, 'a'));
    // The inserted text is kept whole and the tail pays for it: 10 + 250 = 260, so five of the a's
    // fall off.
    PStrInsert(big.data, P("0123456789").data, 1);
    EXPECT_EQ(big.str(), "0123456789" + std::string(245, 'a'));

    // The count comes before the position. {9, 5} removes just the two characters that are left,
    // while a count of zero or less, or position 7 in a text of six, changes nothing.
    const struct {
        int count, position;
        const char* expected;
    } deletes[] = {{3, 4, "abc"}, {3, 2, "aef"}, {9, 5, "abcd"}, {0, 2, "abcdef"}, {-1, 2, "abcdef"}, {1, 7, "abcdef"}};
    for (const auto& d : deletes) {
        P t("abcdef");
        PStrDelete(t.data, d.count, d.position);
        EXPECT_EQ(t.str(), d.expected) << d.count << "@" << d.position;
    }

    char overlap[8] = "abcdef";
    // The arguments are source, then destination, the reverse of memmove. The ranges overlap, and
    // a plain forward byte copy would spread the first 'a' over the whole text.
    MoveBytes(overlap, overlap + 1, 5);
    EXPECT_STREQ(overlap, "aabcde");
}

TEST(PString255, SettersAndCodes)
{
    PString255 p;
    EXPECT_EQ(p.Length(), 0);
    p.SetCString(std::string(300, 'c').c_str());
    EXPECT_EQ(p.Length(), 255);
    // A null C string empties the object, unlike the null block further down.
    p.SetCString(nullptr);
    EXPECT_EQ(p.Length(), 0);
    p.SetCStringMax("abcdef", 4);
    EXPECT_EQ(Str(p), "abcd");
    p.SetBytes("a\0b", 3);
    EXPECT_EQ(Str(p), std::string("a\0b", 3));
    const ByteBlock block{"hello", 5};
    p.SetBlock(&block, 3);
    EXPECT_EQ(Str(p), "hel");
    p.SetBlock(nullptr, 3);  // a null block changes nothing
    EXPECT_EQ(Str(p), "hel");
    p.SetStdString("std string", 3);
    EXPECT_EQ(Str(p), "std");

    // Bytes in memory 6D 65 74 61, lowest-order first.
    p.SetFourCharCode(0x6174656D);
    EXPECT_EQ(Str(p), "meta");
    EXPECT_EQ(p.AsFourCharCode(), 0x6174656Du);
    p.SetCString("ab");
    // Characters that are absent count as zero bytes: 'a' (0x61) is the lowest byte and 'b' (0x62)
    // the next, giving 0x6261.
    EXPECT_EQ(p.AsFourCharCode(), 0x6261u);
    p.SetTwoCharCode(0x6261);
    EXPECT_EQ(Str(p), "ab");
    EXPECT_EQ(PString255().AsFourCharCode(), 0u);

    char c[256];
    p.GetCString(c);
    EXPECT_STREQ(c, "ab");
    // Counts the characters that really exist from a position, up to the number asked for: "ab"
    // has one from position 2 and none from 4.
    EXPECT_EQ(p.CountFrom(2, 5), 1);
    EXPECT_EQ(p.CountFrom(4, 5), 0);
}

TEST(PString255, CompareAndConcatenate)
{
    PString255 empty, a, ab, abc;
    a.SetCString("a");
    ab.SetCString("ab");
    abc.SetCString("abc");
    EXPECT_EQ(Compare(empty, ""), 0);
    EXPECT_EQ(Compare(empty, "a"), -1);
    EXPECT_EQ(Compare(ab, abc), -1);
    EXPECT_EQ(Compare(abc, ab), 1);
    EXPECT_EQ(Compare(ab, 'a'), 1);
    // 'b' is shorter than "ab" yet compares greater, so bytes decide before length here.
    // PStrCompare looks at lengths first, and the two orders must not be mixed.
    EXPECT_EQ(Compare('b', ab), 1);
    EXPECT_TRUE(ab == "ab");
    EXPECT_TRUE("ab" == ab);
    EXPECT_TRUE(ab != abc);
    EXPECT_TRUE(ab < abc);
    EXPECT_TRUE(a == 'a');

    PString255 x, y;
    x.SetCString(std::string(200, 'x').c_str());
    y.SetCString(std::string(200, 'y').c_str());
    const PString255 xy = x + y;
    EXPECT_EQ(Str(xy), std::string(200, 'x') + std::string(55, 'y'));
    EXPECT_EQ(Str(ab + "c"), "abc");
    EXPECT_EQ(Str(ab + 'c'), "abc");
    EXPECT_EQ(Str("0" + ab), "0ab");
    EXPECT_EQ(Str('0' + ab), "0ab");
}

TEST(PString255, FindInsertDeleteUpper)
{
    PString255 p;
    p.SetCString("abcdcd");
    EXPECT_EQ(p.Find("cd", 1), 3);
    // The second argument is where the search starts, but the result still counts from the start
    // of the string, hence 5.
    EXPECT_EQ(p.Find("cd", 4), 5);
    EXPECT_EQ(p.Find("x", 1), 0);
    EXPECT_EQ(p.Find('d', 5), 6);
    PString255 pattern;
    pattern.SetCString("dc");
    EXPECT_EQ(p.Find(pattern, 1), 4);

    p.SetCString("abef");
    p.InsertCString("cd", 3);
    EXPECT_EQ(Str(p), "abcdef");
    // The last argument limits the whole result, not the inserted part: "aXYZbcdef" is cut to five
    // characters.
    p.Insert("XYZ", 2, 5);  // kept to 5 characters
    EXPECT_EQ(Str(p), "aXYZb");
    p.SetCString("abc");
    p.Insert("!", 10, 255);  // past the end appends
    EXPECT_EQ(Str(p), "abc!");
    p.Insert(p, 1);  // inserting itself
    EXPECT_EQ(Str(p), "abc!abc!");
    p.Insert(static_cast<const char*>(nullptr), 1, 255);
    EXPECT_EQ(Str(p), "abc!abc!");

    p.SetCString("abcdef");
    // The position comes first and the count second, the other way round from PStrDelete. Position
    // 0 or one past the end removes nothing.
    p.Delete(2, 2);
    EXPECT_EQ(Str(p), "adef");
    p.Delete(0, 2);
    p.Delete(9, 1);
    EXPECT_EQ(Str(p), "adef");
    p.Delete(3, 9);
    EXPECT_EQ(Str(p), "ad");
    p.ToUpper();
    EXPECT_EQ(Str(p), "AD");
}

TEST(CString255, CopyAndDelete)
{
    CString255 c;
    EXPECT_STREQ(c.Data(), "");
    c.CopyCString(std::string(300, 'k').c_str());
    EXPECT_EQ(c.Length(), 255u);
    c.CopyPString(P("pascal").data);
    EXPECT_STREQ(c.Data(), "pascal");
    c.CopyPStringMax(nullptr, 3);
    EXPECT_STREQ(c.Data(), "");
    c.CopyBytes("bytes", 3);
    EXPECT_STREQ(c.Data(), "byt");
    c.CopyStdString("abcdef");
    c.Delete(2, 2);
    EXPECT_STREQ(c.Data(), "adef");
    c.CopyCString("abcdef");
    c.Delete(5, 9);
    EXPECT_STREQ(c.Data(), "abcd");
}

TEST(CStringUtilities, CaseCopyFormatTrim)
{
    EXPECT_EQ(StrCaseCompare("ABC", "abd"), -1);
    EXPECT_EQ(StrCaseCompare("b", "A"), 1);
    EXPECT_EQ(StrCaseCompare("Hello", "hELLO"), 0);
    EXPECT_EQ(StrCaseCompare("ab", "abc"), -1);
    EXPECT_EQ(StrCaseCompare("\xe9", "a"), -1);  // signed bytes: 0xE9 is negative
    EXPECT_EQ(StrNCaseCompare("abcX", "ABCy", 3), 0);

    char buf[8];
    // The fill makes sure that a zero in the last byte can only have been written by the call.
    std::memset(buf, 'q', sizeof buf);
    StrNCopyTerminated(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(buf[7], 0);
    StrNCopyTerminated(buf, "0123456789", sizeof buf);
    EXPECT_STREQ(buf, "0123456");

    char small[4];
    // Text that does not fit gives -1, yet the buffer still holds a terminated prefix: three
    // characters and the NUL in four bytes.
    EXPECT_EQ(FormatToBuffer(small, sizeof small, "%s", "hello"), -1);
    EXPECT_STREQ(small, "hel");
    EXPECT_EQ(FormatToBuffer(buf, sizeof buf, "%d!", 42), 3);
    EXPECT_STREQ(buf, "42!");
    EXPECT_EQ(FormatToBuffer(buf, sizeof buf, nullptr), -1);

    char text[] = "  \t trim me \n ";
    TrimInPlace(text, static_cast<int>(std::strlen(text)));
    EXPECT_STREQ(text, "trim me");
    char blank[] = " \t\r\n";
    TrimInPlace(blank, static_cast<int>(std::strlen(blank)));
    EXPECT_STREQ(blank, "");
    char untouched[] = " x ";
    TrimInPlace(untouched, 0);
    EXPECT_STREQ(untouched, " x ");

    char lower[] = "MiXeD 1";
    StrToLower(lower, 3);
    EXPECT_STREQ(lower, "mixeD 1");
    std::string s = "abc";
    StdStrToUpper(s);
    EXPECT_EQ(s, "ABC");
    // Only a and b change; U+00E9 has an upper-case form but is expected to stay as it is.
    std::u16string w = u"ab\u00e9";
    StdWStrToUpper(w);
    EXPECT_EQ(w, u"AB\u00e9");
}

}  // namespace
