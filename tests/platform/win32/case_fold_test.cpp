/*
 * Checks name comparison and single code point folding against fixed tables of expected results.
 * The first test gives pairs of UTF-16 names to SameFoldedName and compares its answer with the
 * one in the row; the second calls SimpleCaseFold directly, on one UTF-32 code point at a time.
 * The tests share no state and touch no folder, so they run in any order.
 */
#include "platform/win32/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Names a folder that ignores case takes as one, and names it keeps apart,
// in every script with case: each letter folds alone (Unicode's simple case
// folding), so nothing of one letter becomes two, and no language's own
// rules apply.
TEST(CaseFold, NamesFoldTogetherExactlyAsAFolderThatIgnoresCaseFoldsThem)
{
    // Rows with `same` false matter as much as the others: full folding would turn "ß" into "ss"
    // and match that row, while folding letter by letter leaves one letter against two.
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool same;
        const char* why;
    } cases[] = {
        {u"A.bin", u"a.bin", true, "ASCII"},
        {u"report.TXT", u"Report.txt", true, "ASCII, several letters"},
        {u"Ä.bin", u"ä.bin", true, "Latin-1 Supplement"},
        {u"ÀÉÎÕÜÝÞ", u"àéîõüýþ", true, "Latin-1 Supplement, the run"},
        {u"Ÿ", u"ÿ", true, "Y with diaeresis: its capital lies in Latin Extended-A"},
        {u"µ", u"μ", true, "the micro sign folds to the Greek mu"},
        {u"ĀĂĄĆČĎĐĒĘĚĞĢĦĪĮĴĶĹĽŁŃŇŊŌŐŒŔŘŚŞŠŢŤŦŪŮŰŲŴŶŹŻŽ",
         u"āăąćčďđēęěğģħīįĵķĺľłńňŋōőœŕřśşšţťŧūůűųŵŷźżž", true, "Latin Extended-A"},
        {u"ſ", u"s", true, "the long s"},
        {u"ƁƇƊƑƓƘƝƠƤƧƩƬƯƱƷǍǞǤǪǸȀȊȢȺȻɃɆ", u"ɓƈɗƒɠƙɲơƥƨʃƭưʊʒǎǟǥǫǹȁȋȣⱥȼƀɇ", true, "Latin Extended-B"},
        {u"Ǆ", u"ǆ", true, "the DŽ digraph, capital"},
        {u"ǅ", u"ǆ", true, "the Dž digraph, title case"},
        {u"ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ", u"αβγδεζηθικλμνξοπρστυφχψω", true, "Greek"},
        {u"ΆΈΉΊΌΎΏ", u"άέήίόύώ", true, "Greek with tonos"},
        {u"ς", u"σ", true, "the Greek final sigma"},
        {u"ς", u"Σ", true, "the Greek final sigma and the capital"},
        {u"\u0345", u"ι", true, "the iota subscript"},
        {u"ᾈ", u"ᾀ", true, "Greek with prosgegrammeni (status S)"},
        {u"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", u"абвгдежзийклмнопрстуфхцчшщъыьэюя", true, "Cyrillic"},
        {u"ЀЁЂЃЄЅІЇЈЉЊЋЌЍЎЏ", u"ѐёђѓєѕіїјљњћќѝўџ", true, "Cyrillic, the first row"},
        {u"ѠҐӁӐ", u"ѡґӂӑ", true, "Cyrillic, the pairs"},
        {u"ԱԲԳՖ", u"աբգֆ", true, "Armenian"},
        {u"ႠჅ", u"ⴀⴥ", true, "Georgian"},
        {u"ḀẞỸ", u"ḁßỹ", true, "Latin Extended Additional; capital sharp s folds to ß (status S)"},
        {u"ⅠⅫ", u"ⅰⅻ", true, "Roman numerals"},
        {u"ⒶⓏ", u"ⓐⓩ", true, "circled letters"},
        {u"ＡＺ", u"ａｚ", true, "fullwidth letters"},
        {u"\U00010400\U00010427", u"\U00010428\U0001044F", true, "Deseret, outside the BMP"},
        {u"Ꭰ", u"ꭰ", true, "Cherokee: the small letter folds to the capital"},
        {u"K", u"k", true, "the Kelvin sign"},
        {u"Ω", u"ω", true, "the ohm sign"},
        {u"ß", u"ss", false, "the sharp s stays one letter"},
        {u"ẞ", u"ss", false, "the capital sharp s stays one letter"},
        {u"ŉ", u"ʼn", false, "n preceded by apostrophe stays one letter"},
        {u"İ", u"i", false, "Turkish dotted capital I is no i"},
        {u"İ", u"I", false, "Turkish dotted capital I is no I"},
        {u"ı", u"i", false, "Turkish dotless i is no i"},
        {u"ı", u"I", false, "Turkish dotless i is no I"},
        {u"I", u"i", true, "I folds to i, not to the dotless i"},
        {u"a.bin", u"a.bin ", false, "names of other lengths"},
        {u"a", u"b", false, "other letters"},
        {u"É", u"E", false, "an accent is no case"},
        {u"é", u"e\u0301", false, "composed and decomposed forms stay apart"},
        {u"Ａ", u"a", false, "a fullwidth letter is not the ASCII one"},
        {u"\xD800", u"\xD800", true, "a lone surrogate counts as itself"},
        {u"\xD801", u"\xD801\xDC28", false, "a lone surrogate is no pair"},
        {u"\U00010400", u"\xD801", false, "a pair is not its first half"},
        {u"", u"", true, "empty names"},
    };
    for (const auto& c : cases) {
        // All rows fail at the same two lines below, so the trace tells which row it was.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(plat::SameFoldedName(c.a, c.b), c.same);
        // Asked the other way round as well, because the answer must not depend on which name
        // comes first.
        EXPECT_EQ(plat::SameFoldedName(c.b, c.a), c.same);
    }
}

// Code points that fold to themselves, or lie outside Unicode, come back as
// they were.
TEST(CaseFold, WhatHasNoFoldingComesBackAsItWas)
{
    // The last two values lie past U+10FFFF, where no character literal can be written, hence the
    // casts.
    for (const char32_t c : {U'a', U'z', U'0', U'.', U'ß', U'ı', U'İ', U'ÿ', U'ω', U'\u0130', U'\uFFFF',
                             U'\U0001F600', static_cast<char32_t>(0x110000), static_cast<char32_t>(0xFFFFFFFF)})
        EXPECT_EQ(plat::SimpleCaseFold(c), c) << static_cast<uint32_t>(c);
    // A function that returned its argument unchanged would pass the loop above; from here on the
    // result must differ from the input.
    EXPECT_EQ(plat::SimpleCaseFold(U'Ä'), U'ä');
    EXPECT_EQ(plat::SimpleCaseFold(U'ẞ'), U'ß');
    // Cherokee folds upwards, U+AB70 to U+13A0, so plain lowercasing would fail here.
    EXPECT_EQ(plat::SimpleCaseFold(U'ꭰ'), U'Ꭰ');
}

}  // namespace
