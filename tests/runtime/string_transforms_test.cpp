/*
 * Exercises a set of text helpers along with an index-based sort, mostly through tables of inputs
 * and expected results. Most helpers change the string they are given in place; a few return a new
 * text, a length or a yes/no answer. The sort never sees the items: it works on positions and
 * reaches the data through compare and swap callbacks that share a context pointer. Many rows pin
 * down odd input, such as broken escapes, missing marks and numbers too large to hold.
 */
#include "runtime/string_transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace {

// ---- QuickSortByIndex ----

struct SortItems {
    // The callbacks use at(), so an index outside the items throws instead of reading stray
    // memory.
    std::vector<int> values;
    int compares = 0;
    int swaps = 0;
};

int16_t CompareItems(uint32_t i, uint32_t j, void* context, void*)
{
    auto* items = static_cast<SortItems*>(context);
    ++items->compares;
    int a = items->values.at(i), b = items->values.at(j);
    return int16_t(a < b ? -1 : a > b ? 1 : 0);
}

void SwapItems(uint32_t i, uint32_t j, void* context, void*)
{
    auto* items = static_cast<SortItems*>(context);
    ++items->swaps;
    std::swap(items->values.at(i), items->values.at(j));
}

TEST(QuickSortByIndexTest, SortsLikeStdSortForManySizesAndDuplicates)
{
    // A fixed seed, so that a failure comes back on the next run.
    std::mt19937 random(12345);
    // Starts at 1 because the last index is inclusive: with no items, size - 1 would turn into the
    // largest uint32_t.
    for (int size = 1; size <= 300; ++size) {
        for (int range : {3, 1000}) {  // many duplicates, then few
            SortItems items;
            std::uniform_int_distribution<int> value(0, range);
            for (int k = 0; k < size; ++k)
                items.values.push_back(value(random));
            std::vector<int> expected = items.values;
            std::sort(expected.begin(), expected.end());
            QuickSortByIndex(0, uint32_t(size - 1), SwapItems, CompareItems, &items);
            ASSERT_EQ(items.values, expected) << "size " << size << " range " << range;
        }
    }
}

TEST(QuickSortByIndexTest, SortsSortedReversedAndOffsetRanges)
{
    // Sorted, reversed and all-equal inputs are the classic hard cases for a quicksort, which may
    // split them very unevenly.
    for (int size : {2, 11, 12, 50, 257}) {
        SortItems ascending, descending, equal;
        for (int k = 0; k < size; ++k) {
            ascending.values.push_back(k);
            descending.values.push_back(size - k);
            equal.values.push_back(7);
        }
        for (SortItems* items : {&ascending, &descending, &equal}) {
            std::vector<int> expected = items->values;
            std::sort(expected.begin(), expected.end());
            QuickSortByIndex(0, uint32_t(size - 1), SwapItems, CompareItems, items);
            EXPECT_EQ(items->values, expected) << size;
        }
    }
    // Only first..last is touched.
    SortItems part{{9, 8, 5, 4, 3, 2, 1, 0}};
    // Positions 2 to 5, both included, hold 5, 4, 3, 2 and come out as 2, 3, 4, 5; the neighbours
    // 8 and 1 stay where they are.
    QuickSortByIndex(2, 5, SwapItems, CompareItems, &part);
    EXPECT_EQ(part.values, (std::vector<int>{9, 8, 2, 3, 4, 5, 1, 0}));
}

TEST(QuickSortByIndexTest, OneItemOrAnEmptyRangeCallsNothing)
{
    SortItems items{{5, 4}};
    QuickSortByIndex(1, 1, SwapItems, CompareItems, &items);
    // A last index below the first means an empty range, not an error.
    QuickSortByIndex(1, 0, SwapItems, CompareItems, &items);
    EXPECT_EQ(items.compares + items.swaps, 0);
    // Without a swap function nothing is done, although 5 and 4 are out of order.
    QuickSortByIndex(0, 1, nullptr, CompareItems, &items);
    EXPECT_EQ(items.values, (std::vector<int>{5, 4}));
}

// ---- Streams ----

TEST(StreamReadLineTest, KeepsWhiteSpaceAndCarriageReturns)
{
    std::istringstream in("  first line\r\n\tsecond\n\nlast");
    std::string line;
    StreamReadLine(in, line);
    // Only the newline is taken off. Leading blanks and the carriage return stay, so a caller
    // reading CRLF text must drop the return itself.
    EXPECT_EQ(line, "  first line\r");
    StreamReadLine(in, line);
    EXPECT_EQ(line, "\tsecond");
    StreamReadLine(in, line);
    EXPECT_EQ(line, "");
    StreamReadLine(in, line);
    EXPECT_EQ(line, "last");
    // Reading a line must leave the stream's skip setting on for later formatted reads.
    EXPECT_TRUE(in.flags() & std::ios_base::skipws);
    StreamReadLine(in, line);  // at the end
    // A read at the end clears the line, so the text "last" is not seen twice.
    EXPECT_EQ(line, "");

    std::istringstream numbers("12\n/path/to key\n");
    int n = 0;
    numbers >> n;
    // Sets the flag only. The newline after 12 is still unread, and reading a line now would give
    // an empty one.
    numbers >> SkipWs;
    numbers >> std::ws;  // a caller that needs it skips the line end itself
    StreamReadLine(numbers, line);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(line, "/path/to key");
    numbers >> NoSkipWs;
    EXPECT_FALSE(numbers.flags() & std::ios_base::skipws);
}

TEST(ResetStringStreamTest, EmptiesTheText)
{
    std::ostringstream out;
    out << "old";
    // Used as a manipulator in the middle of a chain: what was written before it goes, what
    // follows starts afresh.
    out << ResetStringStream << "new";
    EXPECT_EQ(out.str(), "new");
}

// ---- Tokenizing ----

TEST(TokenizeNextTest, SplitsInPlaceAndEndsAtTheEndPosition)
{
    // A writable array, since the tokens are cut inside the text itself.
    char text[] = ",,alpha, beta,,gamma,";
    char endText[] = "";
    TokenizeState state{endText, nullptr};
    std::vector<std::string> tokens;
    // The text is passed on the first call only; null afterwards means to go on from the state.
    // Runs of delimiters count as one, so no empty tokens come out.
    for (char* t = TokenizeNext(text, ", ", &state); t; t = TokenizeNext(nullptr, ", ", &state))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Once the tokens run out, the position rests on the end text supplied above, and further
    // calls keep giving null.
    EXPECT_EQ(state.next, endText);
    EXPECT_EQ(TokenizeNext(nullptr, ", ", &state), nullptr);

    char last[] = "one";
    // With no delimiter left, the token takes the rest of the text and the position moves to the
    // end at once. The same state can serve a new text.
    EXPECT_STREQ(TokenizeNext(last, ",", &state), "one");
    EXPECT_EQ(state.next, endText);

    TokenizeState empty{};
    EXPECT_EQ(TokenizeNext(nullptr, ",", &empty), nullptr);
}

// ---- Replacing, trimming, removing ----

TEST(StringTransformsTest, ReplaceAllTable)
{
    // Matches are taken from the end, so "aaa" with "aa" gives "ab" and not "ba". Inserted text is
    // not searched again ("ab" to "abab" happens once), and an empty search text changes nothing.
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    } cases[] = {
        {"aaaa", "aa", "b", "bb"},    {"aaa", "aa", "b", "ab"},     {"a.b.c", ".", "::", "a::b::c"},
        {"abc", "", "x", "abc"},      {"", "a", "b", ""},           {"xyz", "q", "r", "xyz"},
        {"\r\n\r\n", "\r\n", "", ""}, {"ab", "ab", "abab", "abab"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        StringReplaceAll(text, c.from, c.to);
        EXPECT_EQ(text, c.result) << c.text << " / " << c.from;
    }
}

TEST(StringTransformsTest, ReplaceAllOfManyOccurrences)
{
    // Every occurrence in a large text (quadratic work would take seconds here).
    std::string text(256 * 1024, '&');
    StringReplaceAll(text, "&", "&amp;");
    ASSERT_EQ(text.size(), 256u * 1024 * 5);
    EXPECT_EQ(text.substr(0, 10), "&amp;&amp;");
    std::string pairs(100001, 'a');
    StringReplaceAll(pairs, "aa", "b");
    // An odd count leaves one 'a' over, and it is the first one: 100001 = 1 + 2 * 50000.
    EXPECT_EQ(pairs, "a" + std::string(50000, 'b'));  // taken from the end
}

TEST(StringTransformsTest, MarkedSegments)
{
    std::string text = "Hi [name], [name]! [other] [nam]";
    // The key counts only with its marks directly around it, so "[nam]" is not a match for "name".
    EXPECT_TRUE(ContainsMarkedSegment(text, "name", "[", "]"));
    EXPECT_FALSE(ContainsMarkedSegment(text, "nam e", "[", "]"));
    // One call replaces every occurrence; the result tells whether there was any, hence false on
    // the second call.
    EXPECT_TRUE(ReplaceMarkedSegment(text, "name", "Ann", "[", "]"));
    EXPECT_EQ(text, "Hi Ann, Ann! [other] [nam]");
    EXPECT_FALSE(ReplaceMarkedSegment(text, "name", "Ann", "[", "]"));

    // A replacement holding the marked key itself ends instead of looping.
    std::string loop = "<<k>> and <<k>>";
    EXPECT_TRUE(ReplaceMarkedSegment(loop, "k", "(<<k>>)", "<<", ">>"));
    EXPECT_EQ(loop, "(<<k>>) and (<<k>>)");

    // An opening mark and key without the closing mark are left alone.
    std::string unclosed = "[name";
    EXPECT_FALSE(ReplaceMarkedSegment(unclosed, "name", "x", "[", "]"));
    EXPECT_FALSE(ContainsMarkedSegment("", "", "[", "]"));
    // An empty key matches the two marks side by side, but not an empty text.
    EXPECT_TRUE(ContainsMarkedSegment("[]", "", "[", "]"));
}

TEST(StringTransformsTest, TrimAppendRemoveLower)
{
    EXPECT_EQ(TrimString(" \t\f\v\r\n"), "");
    EXPECT_EQ(TrimString("  a b \n"), "a b");
    EXPECT_EQ(TrimString(""), "");
    EXPECT_EQ(AppendChar("ab", 'c'), "abc");
    std::string slashes = "a//b/";
    RemoveCharacter(slashes, '/');
    EXPECT_EQ(slashes, "ab");
    std::string mixed = "MiXeD \xC9";
    // Returns the length, here 7 bytes. The byte 0xC9 is outside ASCII and stays as it is.
    EXPECT_EQ(LowerCaseString(mixed), 7u);
    EXPECT_EQ(mixed, "mixed \xC9");
}

// ---- Escaping ----

TEST(UrlEncodingTest, EncodeTable)
{
    // A blank becomes '+', while control characters and most ASCII punctuation become '%' with two
    // lower-case hex digits. The characters from '[' to '`' and bytes such as 0xE9 pass unchanged,
    // so the result is not pure ASCII for every input.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a b/1", "a+b%2f1"},
        {"\t", "%09"},
        {"\xE9", "\xE9"},
        {"!\"#$%&'()*+,-./", "%21%22%23%24%25%26%27%28%29%2a%2b%2c%2d%2e%2f"},
        {"0123456789", "0123456789"},
        {":;<=>?@", "%3a%3b%3c%3d%3e%3f%40"},
        {"[\\]^_`", "[\\]^_`"},
        {"{|}~\x7F", "%7b%7c%7d%7e%7f"},
        {"\x01\x1f", "%01%1f"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        URLEncode(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(UrlEncodingTest, DecodeTableIncludingMalformedInput)
{
    // A '%' needs two characters after it and a hex digit first, or it stays as text. If only the
    // second is no digit, both are used up and the first gives the value: "%4G" becomes byte 4. In
    // "%%41" the first '%' stays and "%41" becomes 'A'. The result may hold a NUL, so its length
    // counts, not its terminator.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a+b%2F1", "a b/1"},
        {"%4G", std::string("\x04")},
        {"%4", "%4"},
        {"%", "%"},
        {"abc%", "abc%"},
        {"%%41", "%A"},
        {"%G1", "%G1"},
        {"%00x", std::string("\0x", 2)},
        {"%ff%FF", "\xff\xff"},
        {"+++", "   "},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        URLDecode(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(UrlEncodingTest, EveryByteRoundTrips)
{
    std::string all;
    // Covers 1 to 255; a NUL is left out.
    for (int b = 1; b < 256; ++b)
        all.push_back(char(b));
    std::string text = all;
    URLEncode(text);
    URLDecode(text);
    EXPECT_EQ(text, all);

    std::string percent = all;
    // The stricter form leaves nothing but '%', digits and ASCII letters, and the same decoder
    // undoes it.
    PercentEncodeAll(percent);
    EXPECT_EQ(percent.find_first_not_of("%0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    URLDecode(percent);
    EXPECT_EQ(percent, all);

    // Random texts: no read past the end (checked by the sanitizers), round trip.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        // Lengths from 0 to 11, made mostly of characters that matter to the decoder, so that many
        // texts end inside an escape.
        std::string noise(size_t(random() % 12), '\0');
        for (char& c : noise)
            c = "%+a4G\xff "[random() % 7];
        std::string decoded = noise;
        URLDecode(decoded);
        // An escape shrinks from three characters to one and the rest go one for one, so decoding
        // never makes a text longer.
        EXPECT_LE(decoded.size(), noise.size());
    }
}

TEST(GetHeaderFieldTest, FindsFieldsWithContinuations)
{
    std::string value = "untouched";
    // Names match in any case. A following line that begins with a blank or tab belongs to the
    // value: its line end goes but its white space stays, hence two blanks before "World". Lines
    // may end in CRLF or a bare newline.
    EXPECT_TRUE(GetHeaderField("Subject", "From: a\r\nsubject: Hello\r\n  World\r\nTo: b\r\n", value));
    EXPECT_EQ(value, "Hello  World");
    EXPECT_TRUE(GetHeaderField("to", "From: a\nTO: b", value));
    EXPECT_EQ(value, "b");
    EXPECT_TRUE(GetHeaderField("X", "X: one\n\ttwo\n three\nY: z", value));
    EXPECT_EQ(value, "one\ttwo three");

    // None of the five refusals below may touch the output, which is checked once after them.
    value = "untouched";
    EXPECT_FALSE(GetHeaderField("Subject", "Subject:Hello\n", value));  // no blank after ':'
    EXPECT_FALSE(GetHeaderField("Subject", "Subject: ", value));        // empty value
    EXPECT_FALSE(GetHeaderField("Subject", "", value));
    // The name must start the line; ending with it is not enough.
    EXPECT_FALSE(GetHeaderField("Subject", "X-Subject: a", value));
    EXPECT_FALSE(GetHeaderField(nullptr, "a: b", value));
    EXPECT_EQ(value, "untouched");
}

TEST(StringTransformsTest, MacRomanPunctuation)
{
    std::string text = "~\x7F\xA5\xD2\xD3\xFF ok";
    MacRomanPunctuationToAscii(text);
    // Bytes with a plain counterpart get it (0xA5 becomes '*', 0xD2 and 0xD3 become quotes); 0x7F
    // and 0xFF become '#', and '~' is kept.
    EXPECT_EQ(text, "~#*\"\"# ok");
}

// ---- Names ----

std::string Pascal(const std::string& text)
{
    // Builds a length-prefixed string, whose single length byte limits the text to 255 characters.
    return std::string(1, char(text.size())) + text;
}

TEST(NextNameNumberTest, Table)
{
    // The last run of digits gives the number, and one more is returned: "Report 2021 #3" gives 4.
    // Digits at the end are cut from the base along with blanks before them, but a '#' stays. A
    // name of digits only, or with digits in the middle, is kept whole. No number, or one too
    // large for 32 bits, gives 1.
    struct Case {
        const char* name;
        uint32_t next;
        const char* base;
    } cases[] = {
        {"Report #12", 13, "Report #"},
        {"Report 2021 #3", 4, "Report 2021 #"},
        {"Copy 7", 8, "Copy"},
        {"Copy   7", 8, "Copy"},
        {"12345", 12346, "12345"},
        {"Untitled", 1, "Untitled"},
        {"v2 draft", 3, "v2 draft"},
        {"big 99999999999", 1, "big"},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        std::string name = Pascal(c.name);
        // Room for the length byte and 255 characters, the most such a string can hold.
        unsigned char base[256] = {};
        EXPECT_EQ(NextNameNumber(reinterpret_cast<const unsigned char*>(name.data()), base), c.next) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(base + 1), base[0]), c.base) << c.name;
    }
}

TEST(WideSuffixTest, EndsWithAndBeforeLast)
{
    EXPECT_TRUE(WStrEndsWithNoCase(u"QUERIES.CFG", u".cfg"));
    // A text shorter than the suffix cannot match, even if its letters agree.
    EXPECT_FALSE(WStrEndsWithNoCase(u"cfg", u".cfg"));
    EXPECT_TRUE(WStrEndsWithNoCase(u"x", u""));
    EXPECT_FALSE(WStrEndsWithNoCase(u"a.cfh", u".cfg"));
    // Characters outside Latin-1 match only themselves, never each other or '?'.
    EXPECT_TRUE(WStrEndsWithNoCase(u"\u0434\u0430\u0442\u0430.CFG", u"\u0430.cfg"));
    EXPECT_FALSE(WStrEndsWithNoCase(u"\u0434\u0430\u0442\u0430.cfg", u"\u0101.cfg"));
    EXPECT_FALSE(WStrEndsWithNoCase(u"file?.cfg", u"\u0101.cfg"));
    EXPECT_FALSE(WStrEndsWithNoCase(u"caf\u00C9", u"\u00E9"));  // only ASCII letters ignore case

    std::u16string out = u"unchanged";
    // Cuts at the last separator, not the first: "a_b_c" gives "a_b". Without a separator the
    // output is left as it was.
    EXPECT_TRUE(WStrBeforeLast(u"a_b_c", u"_", out));
    EXPECT_EQ(out, u"a_b");
    out = u"unchanged";
    EXPECT_FALSE(WStrBeforeLast(u"abc", u"_", out));
    EXPECT_EQ(out, u"unchanged");
}

}  // namespace
