// The kept zlib streams of the pipelines against zlib's one-shot calls: each
// unit must be the very stream compress2 makes (a peer reads it with
// uncompress), and the inflater must answer as uncompress does, unit after
// unit, on good, oversized and damaged input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "transfer/zlib_units.h"

namespace {

std::vector<uint8_t> UnitText(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> out;
    while (out.size() < size) {
        const std::string line = "line " + std::to_string(random() % 1000) + " of a unit that compresses\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(size);
    return out;
}

TEST(ZlibUnitsTest, EachUnitIsTheStreamCompress2MakesAndReadsBack)
{
    UnitDeflater deflater(1);
    UnitInflater inflater;
    // Units of several sizes, one after the other on the same objects.
    for (const size_t size : {259752u, 1u, 0u, 65536u, 259752u, 100000u}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> unit = UnitText(size, static_cast<uint32_t>(size));
        std::vector<uint8_t> ours(compressBound(size)), theirs(compressBound(size));
        uLongf oursLength = ours.size(), theirsLength = theirs.size();
        ASSERT_EQ(deflater.Compress(ours.data(), oursLength, unit.data(), unit.size()), Z_OK);
        ASSERT_EQ(compress2(theirs.data(), &theirsLength, unit.data(), unit.size(), 1), Z_OK);
        ours.resize(oursLength);
        theirs.resize(theirsLength);
        EXPECT_EQ(ours, theirs);

        std::vector<uint8_t> back(size + 1);
        uLongf backLength = back.size();
        ASSERT_EQ(inflater.Uncompress(back.data(), backLength, ours.data(), ours.size()), Z_OK);
        back.resize(backLength);
        EXPECT_EQ(back, unit);
    }
}

TEST(ZlibUnitsTest, AnswersAsTheOneShotCallsWhenTheUnitDoesNotFitOrIsDamaged)
{
    const std::vector<uint8_t> unit = UnitText(200000, 3);
    UnitDeflater deflater(1);
    // No room for the whole stream: Z_BUF_ERROR, as compress2 says.
    std::vector<uint8_t> small(100);
    uLongf smallLength = small.size();
    EXPECT_EQ(deflater.Compress(small.data(), smallLength, unit.data(), unit.size()), Z_BUF_ERROR);
    std::vector<uint8_t> packed(compressBound(unit.size()));
    uLongf packedLength = packed.size();
    ASSERT_EQ(deflater.Compress(packed.data(), packedLength, unit.data(), unit.size()), Z_OK);
    packed.resize(packedLength);

    UnitInflater inflater;
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        size_t room;
    };
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    std::vector<uint8_t> flipped = packed;
    flipped[flipped.size() / 2] ^= 0x55;
    flipped[flipped.size() / 3] ^= 0x55;
    const std::vector<Case> cases = {
        {"more output than room (a bomb)", packed, unit.size() / 4},
        {"a stream cut short", cut, unit.size()},
        {"damaged bytes", flipped, unit.size()},
        {"not a zlib stream", std::vector<uint8_t>(64, 0xAB), unit.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> ours(c.room), theirs(c.room);
        uLongf oursLength = ours.size(), theirsLength = theirs.size();
        const int expected = uncompress(theirs.data(), &theirsLength, c.input.data(), c.input.size());
        EXPECT_NE(expected, Z_OK);
        EXPECT_EQ(inflater.Uncompress(ours.data(), oursLength, c.input.data(), c.input.size()), expected);
        // A good unit still reads after each failure.
        std::vector<uint8_t> back(unit.size());
        uLongf backLength = back.size();
        ASSERT_EQ(inflater.Uncompress(back.data(), backLength, packed.data(), packed.size()), Z_OK);
        EXPECT_EQ(backLength, unit.size());
        EXPECT_TRUE(std::equal(unit.begin(), unit.end(), back.begin()));
    }
}

}  // namespace
