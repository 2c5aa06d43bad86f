/*
 * Checks how texts get from the generated table to callers. A module and an index give an id, the
 * id finds a text, and doubled markers in it become product texts before it is returned as a C,
 * Pascal, standard or wide string. Many expectations quote table entries word for word, so
 * rewording an entry means changing them here too. The last test covers the formatting of
 * durations and byte sizes.
 */
#include "runtime/resource_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/string_table_data.h"
#include "support/pascal_text.h"

namespace {

TEST(StringTable, GeneratedTableIsSortedUniqueAndShort)
{
    // Keeps the loop from passing on an empty or nearly empty table.
    ASSERT_GT(kResourceStringCount, 100u);
    for (size_t i = 0; i < kResourceStringCount; ++i) {
        EXPECT_LE(std::strlen(kResourceStrings[i].text), 255u) << kResourceStrings[i].id;
        if (i > 0) {
            // The strict comparison covers both properties at once: ids in order, and no id twice.
            EXPECT_LT(kResourceStrings[i - 1].id, kResourceStrings[i].id);
        }
    }
    EXPECT_STREQ(FindResourceString(211), "Vondrel Assistant");
    EXPECT_STREQ(FindResourceString(40025), "vondrel-assistant");
    EXPECT_EQ(FindResourceString(57346), nullptr);  // the product markers' texts are absent
    EXPECT_EQ(FindResourceString(99999), nullptr);
}

TEST(StringTable, IdsOfModulesAndIndexes)
{
    // The usual id is module * 1000 + index, so 39 and 12 give 39012. Modules 1000 to 1002 start
    // at 200, 300 and 400 instead, and a module without a range gives -1.
    const struct {
        int16_t module, index;
        int32_t id;
    } cases[] = {{39, 12, 39012}, {1, 0, 1000},   {42, 5, 42005}, {1000, 2, 202},
                 {1001, 0, 300},  {1002, 1, 401}, {1003, 1, -1},  {5000, 1, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(ResourceStringId(c.module, c.index), c.id) << c.module;

    // The old content shows that a failed lookup clears the buffer and does not just leave it
    // alone.
    char text[256] = "stale";
    EXPECT_STREQ(GetModuleString(1003, 1, text), "");
    EXPECT_STREQ(GetModuleString(1002, 6, text), "VD Assist Prefs 1.0");
    EXPECT_STREQ(GetModuleString(39, 5, text), "Unknown error with security module, rc = %d");
}

TEST(ProductMarkers, DoubledMarkersAreReplaced)
{
    // A marker counts only when doubled, and pairs are taken from the left: "@@@" is one pair
    // followed by a plain "@".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"@@ changed the name", "Vondrel Assistant changed the name"},
        {"a#b", "a#b"},
        {"ends in @", "ends in @"},
        {"ends in @@", "ends in Vondrel Assistant"},
        {"##, $$, ~~, &&, ^^ and ?? are empty", ", , , ,  and  are empty"},
        {"@@@", "Vondrel Assistant@"},
        {"no markers", "no markers"},
    };
    for (const auto& c : cases) {
        Str255 p;
        p[0] = static_cast<unsigned char>(std::strlen(c.in));
        std::memcpy(p + 1, c.in, p[0]);
        SubstituteProductMarkers(p);
        EXPECT_EQ(PascalText(p), c.out);
        std::string s = c.in;
        SubstituteProductMarkersStd(s);
        EXPECT_EQ(s, c.out);
    }
    // A substitution that passes 255 characters is cut at 255.
    Str255 p;
    // 248 x's and the marker make 250 characters. The 17-character product name would bring that
    // to 265, so only its first 255 - 248 = 7 characters stay.
    p[0] = 250;
    std::memset(p + 1, 'x', 248);
    p[249] = p[250] = '@';
    SubstituteProductMarkers(p);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(PascalText(p), std::string(248, 'x') + std::string("Vondrel Assistant").substr(0, 7));
    std::string product;
    GetProductText(product);
    EXPECT_EQ(product, "");
    PString255 extra;
    LoadProductPString(extra);
    EXPECT_EQ(extra.Length(), 0);
}

TEST(ModuleStrings, AllFormsCarryTheSameText)
{
    // 1024 holds "$$" and "@@" markers.
    const std::string expected =
        "The \".dat\" file was created with an old version of Vondrel Assistant.  Please delete \".dat\".";
    char text[256];
    EXPECT_EQ(std::string(GetModuleString(1, 24, text)), expected);
    Str255 p;
    GetModulePString(1, 24, p);
    EXPECT_EQ(PascalText(p), expected);
    EXPECT_EQ(GetModuleStdString(1, 24), expected);
    std::u16string wide;
    GetModuleWStdString(1, 24, wide);
    EXPECT_EQ(wide.size(), expected.size());
    char16_t w[256];
    EXPECT_EQ(std::u16string(GetModuleWString(1, 24, w)), wide);
}

TEST(ModuleStrings, Formatting)
{
    char buffer[64];
    std::memset(buffer, 'u', sizeof buffer);
    EXPECT_EQ(FormatModuleString(buffer, 1003, 1, 5), -1);  // no text: untouched
    EXPECT_EQ(buffer[0], 'u');
    // The buffer size stands after the module and index, just before the values to be formatted.
    EXPECT_EQ(FormatModuleStringN(buffer, 77, 999, sizeof buffer, 5), -1);
    EXPECT_EQ(buffer[0], 'u');

    EXPECT_EQ(FormatModuleString(buffer, 39, 5, 42), 43);
    EXPECT_STREQ(buffer, "Unknown error with security module, rc = 42");
    EXPECT_EQ(FormatModuleStringN(buffer, 5, 22, sizeof buffer, "TCP", "refused"), 20);
    EXPECT_STREQ(buffer, "TCP reports: refused");
    char small[8];
    // Eight bytes hold seven characters and the NUL. The sized form reports the cut as -1, so its
    // result cannot be used as the length needed.
    EXPECT_EQ(FormatModuleStringN(small, 5, 22, sizeof small, "TCP", "refused"), -1);
    EXPECT_STREQ(small, "TCP rep");
    // The bounded unsized form still reports the formatter's count and never overruns.
    EXPECT_EQ(FormatModuleString(small, 5, 22, "TCP", "refused"), 20);
    EXPECT_STREQ(small, "TCP rep");
}

TEST(ResourceStringObject, LoadsOnceAndKeepsItsBlock)
{
    BWLRString status(9, 100);
    EXPECT_STREQ(status.GetCString(), "Building file list...");
    ConstStringPtr first = status.GetPString();
    EXPECT_EQ(PascalText(first), "Building file list...");
    // The same pointer comes back, so a later call neither reloads nor moves the text.
    EXPECT_EQ(status.GetPString(), first);
    EXPECT_EQ(first[first[0] + 1], 0);  // a NUL follows the Pascal string

    BWLRString missing(1003, 4, true);
    EXPECT_STREQ(missing.GetCString(), "");
    EXPECT_EQ(missing.GetPString()[0], 0);
}

TEST(ResourceStringObject, FirstLoadFromManyThreadsLoadsOnce)
{
    BWLRString shared(9, 104);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // needs no lock. The elements are read after the joins.
    std::vector<ConstStringPtr> seen(4);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the objects captured by
        // reference outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            char text[256];
            GetModuleString(1, 24, text);  // product texts loaded concurrently too
            seen[t] = shared.GetPString();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (ConstStringPtr p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_STREQ(shared.GetCString(), "Waiting for acknowledgement...");
}

TEST(NumberFormatting, SecondsAndByteSizes)
{
    char out[32];
    // 3725 = 1 * 3600 + 2 * 60 + 5. Hours are padded with a space to two places and simply grow
    // wider beyond that, so the output buffer needs room for the 13 characters of the largest
    // value.
    FormatSecondsHMS(3725, out);
    EXPECT_STREQ(out, " 1:02:05");
    FormatSecondsHMS(360000, out);
    EXPECT_STREQ(out, "100:00:00");
    FormatSecondsHMS(0xFFFFFFFFu, out);
    EXPECT_STREQ(out, "1193046:28:15");

    // K is the smallest unit and P the largest, so 512 bytes give 0.50K and the maximum gives 2^64
    // / 2^50 = 16384P. The unit is chosen before rounding, which is why 1048575 shows as 1024.0K
    // and not as 1.0M.
    const struct {
        uint64_t bytes;
        int precision;
        const char* text;
    } sizes[] = {
        {1572864, 2, "1.50M"},
        {512, 2, "0.50K"},
        {0, 1, "0.0K"},
        {1048575, 1, "1024.0K"},
        {1048576, 1, "1.0M"},
        {uint64_t{1} << 30, 1, "1.0G"},
        {uint64_t{1} << 40, 1, "1.0T"},
        {(uint64_t{1} << 50) - 1, 1, "1024.0T"},
        {uint64_t{1} << 50, 1, "1.0P"},
        {UINT64_MAX, 2, "16384.00P"},
        {1023, 9, "0.99902344K"},  // precision clamped to 8
        {1023, 0, "1.0K"},         // and to at least 1
    };
    for (const auto& s : sizes) {
        FormatByteSize64(s.bytes, out, s.precision);
        EXPECT_STREQ(out, s.text) << s.bytes;
    }
    FormatByteSize(0xFFFFFFFFu, out, 2);
    EXPECT_STREQ(out, "4.00G");
    // The low word comes first: 1 * 2^32 + 5 = 4294967301.
    EXPECT_EQ(U64ToDouble(5, 1), 4294967301.0);
}

}  // namespace
