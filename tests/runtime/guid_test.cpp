/*
 * Checks GUID conversion between text, stored bytes and the native struct, then the making of new
 * identifiers. Reference rows run through a chain of conversions: hex to stored bytes, to text and
 * back, to the native struct and back, and at last to braced UTF-16. Other tests cover refused
 * text, buffers too small for a whole identifier, and a failing random source. The random source
 * is shared state, so the test that replaces it has to put it back before it ends.
 */
#include "runtime/guid.h"

#include <bit>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Turns two digits at a time into one byte, so "001122..." gives 0x00, 0x11, 0x22. With fewer than
// 32 digits substr or stoul throws and the test fails.
GUIDBytes FromHex(const std::string& hex)
{
    GUIDBytes bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

// Texts, stored (RFC 4122) bytes and little-endian native bytes from Python's
// uuid module (uuid.UUID(text).bytes and .bytes_le).
struct Reference {
    const char* text;
    const char* stored;
    // The first three fields (4, 2 and 2 bytes) are reversed against the stored form, the last
    // eight bytes are not: 00112233 4455 6677 becomes 33221100 5544 7766.
    const char* nativeLE;
};
const Reference kReferences[] = {
    {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233445566778899aabbccddeeff", "33221100554477668899aabbccddeeff"},
    {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b8109dad11d180b400c04fd430c8", "10b8a76bad9dd11180b400c04fd430c8"},
    {"F47AC10B-58CC-4372-A567-0E02B2C3D479", "f47ac10b58cc4372a5670e02b2c3d479", "0bc17af4cc587243a5670e02b2c3d479"},
};

TEST(Guid, TextAndLayoutsMatchReference)
{
    for (const auto& ref : kReferences) {
        const GUIDBytes stored = FromHex(ref.stored);
        std::string text;
        EXPECT_EQ(GUIDToString(stored, text), 0u);
        EXPECT_EQ(text, ref.text);

        GUIDBytes parsed{};
        EXPECT_EQ(StringToGUID(ref.text, parsed), 0u);
        EXPECT_EQ(parsed, stored);

        const GUID native = GUIDFromStored(stored);
        GUIDBytes nativeBytes;
        std::memcpy(nativeBytes.data(), &native, 16);
        // The bytes in memory depend on the host's byte order, so only little-endian machines
        // compare them; the round trip after it must hold on both.
        if constexpr (std::endian::native == std::endian::little) {
            EXPECT_EQ(nativeBytes, FromHex(ref.nativeLE)) << ref.text;
        }
        EXPECT_EQ(GUIDToStored(native), stored);

        std::u16string wide;
        GUIDToWString(native, wide);
        const std::string braced = std::string("{") + ref.text + "}";
        EXPECT_EQ(wide, std::u16string(braced.begin(), braced.end()));
    }
}

TEST(Guid, StringToGUIDRefusesMalformedTextAndLeavesOutputAlone)
{
    const char* bad[] = {
        "",
        "00112233445566778899AABBCCDDEEFF",        // no hyphens
        "{00112233-4455-6677-8899-AABBCCDDEEFF}",  // braces
        "00112233-4455-6677-8899-AABBCCDDEEF",     // short
        "00112233-4455-6677-8899-AABBCCDDEEFFA",   // long
        "0011223G-4455-6677-8899-AABBCCDDEEFF",    // not hex
        "00112233_4455-6677-8899-AABBCCDDEEFF",    // wrong separator
        "0011223-34455-6677-8899-AABBCCDDEEFF",    // hyphen misplaced
    };
    for (const char* text : bad) {
        GUIDBytes out;
        // The known fill exposes a partial write: the text with a G has three good bytes before
        // the bad digit, and none of them may reach the output.
        out.fill(0xA5);
        EXPECT_EQ(StringToGUID(text, out), kGUIDConversionFailed) << text;
        for (uint8_t b : out)
            EXPECT_EQ(b, 0xA5) << text;
    }
    GUIDBytes lower{};
    EXPECT_EQ(StringToGUID("00112233-4455-6677-8899-aabbccddeeff", lower), 0u);
    EXPECT_EQ(lower, FromHex("00112233445566778899aabbccddeeff"));
}

TEST(Guid, CreatedIdentifiersAreVersion4AndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        GUID guid;
        ASSERT_EQ(CreateGUID(&guid), 0u);
        const GUIDBytes stored = GUIDToStored(guid);
        EXPECT_EQ(stored[6] >> 4, 4);       // version
        EXPECT_EQ(stored[8] & 0xC0, 0x80);  // RFC 4122 variant
        std::string text;
        GUIDToString(stored, text);
        EXPECT_TRUE(seen.insert(text).second);
    }
}

TEST(Guid, CreateGUIDStringCutsAndTerminates)
{
    char full[64];
    std::memset(full, 'x', sizeof full);
    ASSERT_EQ(CreateGUIDString(full, sizeof full), 0u);
    const std::string text(full);
    ASSERT_EQ(text.size(), 36u);
    for (char c : text)
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;  // lower case
    for (size_t i = 37; i < sizeof full; ++i)
        EXPECT_EQ(full[i], '\0');  // the whole buffer was cleared

    // Nine characters and the terminator fit: eight hex digits at 0 to 7, then the first hyphen at
    // 8. Cutting is not an error.
    char small[10];
    ASSERT_EQ(CreateGUIDString(small, sizeof small), 0u);
    EXPECT_EQ(std::strlen(small), 9u);
    EXPECT_EQ(small[8], '-');

    char one[1] = {'x'};
    EXPECT_EQ(CreateGUIDString(one, 1), 0u);
    EXPECT_EQ(one[0], '\0');
}

TEST(Guid, GeneratorFailureIsReportedNotHidden)
{
    // The checks below use EXPECT, not ASSERT: an early return would skip the reset at the end and
    // leave the failing source in place for later tests.
    plat::SetRandomSourceForTest([](void*, size_t) { return false; });
    GUID guid;
    std::memset(&guid, 0x5A, sizeof guid);
    EXPECT_EQ(CreateGUID(&guid), kGUIDCreateFailed);
    EXPECT_TRUE(GUIDEqual(guid, GUID{}));  // never stale bytes

    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(CreateGUIDString(buffer, sizeof buffer), kGUIDCreateFailed);
    EXPECT_EQ(buffer[0], '\0');
    plat::SetRandomSourceForTest(nullptr);
}

TEST(Guid, NullTextAndEquality)
{
    EXPECT_TRUE(IsNullGUIDString(""));
    EXPECT_TRUE(IsNullGUIDString("00000000-0000-0000-0000-000000000000"));
    EXPECT_FALSE(IsNullGUIDString("00000000-0000-0000-0000-000000000001"));
    EXPECT_FALSE(IsNullGUIDString("0"));

    std::string text;
    GUIDToString(GUIDBytes{}, text);
    EXPECT_TRUE(IsNullGUIDString(text));

    const GUIDBytes a = FromHex(kReferences[0].stored);
    GUIDBytes b = a;
    EXPECT_TRUE(GUIDEqual(a, b));
    // Changes only the lowest bit of the last byte (0xff to 0xfe), which a comparison that stops
    // short of all 16 bytes would miss.
    b[15] ^= 1;
    EXPECT_FALSE(GUIDEqual(a, b));
    EXPECT_TRUE(GUIDEqual(GUIDFromStored(a), GUIDFromStored(a)));
    EXPECT_FALSE(GUIDEqual(GUIDFromStored(a), GUIDFromStored(b)));
}

}  // namespace
