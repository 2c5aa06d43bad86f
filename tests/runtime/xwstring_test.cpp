#include "runtime/xwstring.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::u16string Wide(const xwstring& s)
{
    return s.get_wide() ? std::u16string(s.get_wide()) : u"<null>";
}
std::string Utf8(const xwstring& s)
{
    return s.get_utf8() ? std::string(s.get_utf8()) : "<null>";
}

TEST(Xwstring, SetUtf8WithCounts)
{
    xwstring empty;
    EXPECT_EQ(empty.Length(), -1);
    EXPECT_EQ(empty.get_utf8(), nullptr);
    EXPECT_EQ(empty.get_wide(), nullptr);

    xwstring s;
    s.SetUtf8("abc", 2);
    EXPECT_EQ(Utf8(s), "ab");
    EXPECT_EQ(Wide(s), u"ab");
    EXPECT_EQ(s.Length(), 2);
    s.SetUtf8("abc", 10);  // a count past the end takes the whole text
    EXPECT_EQ(Utf8(s), "abc");
    s.SetUtf8("\xF0\x9F\x98\x80!", -1);
    EXPECT_EQ(Wide(s), u"\U0001F600!");
    EXPECT_EQ(s.Length(), 5);
    s.SetUtf8(nullptr, -1);
    EXPECT_EQ(s.Length(), -1);
}

TEST(Xwstring, SetWideWithCounts)
{
    xwstring s;
    s.SetWide(u"\u00E9\u00E9", 1);
    EXPECT_EQ(Wide(s), u"\u00E9");
    EXPECT_EQ(Utf8(s), "\xC3\xA9");
    EXPECT_EQ(s.Length(), 2);
    // The UTF-8 form is standard: a pair becomes one four-byte sequence.
    s.SetWide(u"\U0001F600", -1);
    EXPECT_EQ(Utf8(s), "\xF0\x9F\x98\x80");
    // An empty selection leaves the UTF-8 form null.
    s.SetWide(u"abc", 0);
    EXPECT_EQ(Wide(s), u"");
    EXPECT_EQ(s.get_utf8(), nullptr);
    EXPECT_EQ(s.Length(), 0);
}

TEST(Xwstring, InvalidInputBecomesReplacementCharacters)
{
    xwstring s(
        "a\xFF"
        "b");
    EXPECT_EQ(Wide(s), u"a\uFFFDb");
    EXPECT_EQ(Utf8(s),
              "a\xFF"
              "b");  // the given bytes are kept as they are
    const char16_t lone[] = {u'x', 0xD800, 0};
    s.SetWide(lone, -1);
    EXPECT_EQ(Utf8(s), "x\xEF\xBF\xBD");
}

TEST(Xwstring, CopiesAreDeepAndMovesTakeOver)
{
    xwstring original("path/\xC3\xA9");
    xwstring copy(original);
    EXPECT_NE(copy.get_utf8(), original.get_utf8());
    EXPECT_NE(copy.get_wide(), original.get_wide());
    original.SetUtf8("changed", -1);
    EXPECT_EQ(Utf8(copy), "path/\xC3\xA9");

    xwstring assigned;
    assigned = copy;
    EXPECT_EQ(Wide(assigned), u"path/\u00E9");
    const xwstring& itself = assigned;
    assigned = itself;  // self-assignment keeps the text
    EXPECT_EQ(Wide(assigned), u"path/\u00E9");
    assigned = xwstring();  // assigning an empty one empties it
    EXPECT_EQ(assigned.Length(), -1);

    const char* buffer = copy.get_utf8();
    xwstring moved(std::move(copy));
    EXPECT_EQ(moved.get_utf8(), buffer);
    EXPECT_EQ(copy.Length(), -1);  // NOLINT: a moved-from object is empty
    xwstring target("old");
    target = std::move(moved);
    EXPECT_EQ(target.get_utf8(), buffer);

    // Held in containers, copied and destroyed many times without trouble.
    std::vector<xwstring> many(50, target);
    many.emplace_back("tail");
    std::vector<xwstring> again = many;
    EXPECT_EQ(Utf8(again.back()), "tail");
    EXPECT_EQ(Utf8(again.front()), "path/\xC3\xA9");
}

TEST(Xwstring, NamedUtf8Constructor)
{
    const xwstring s = xwstring::xwstringUTF8("name", -1);
    EXPECT_EQ(Wide(s), u"name");
}

}  // namespace
