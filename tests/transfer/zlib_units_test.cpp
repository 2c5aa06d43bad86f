// The pipelines' unit streams against zlib's one-shot calls: each unit we
// make must read back with uncompress (as a peer reads it), each unit
// compress2 makes must read back with ours, byte for byte, and the inflater
// must answer as uncompress does, unit after unit, on good, oversized and
// damaged input; the CRC-32 must be zlib's. The ordered deflater must hand
// units back in order, keep "while the units shrink" per stream with units in
// flight, and let go of every unit's bytes when it is given up; the ordered
// inflater must hand units back in order, each with the outcome uncompress
// gives it and the CRC of its bytes, and let go of them in the same way.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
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

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    for (uint8_t& byte : out)
        byte = static_cast<uint8_t>(random());
    return out;
}

TEST(ZlibUnitsTest, OurUnitsReadWithUncompressAndCompress2UnitsReadWithOurs)
{
    UnitInflater inflater;
    // Units of several sizes and kinds, one after the other on the same
    // objects, at every level a peer may use.
    for (const int level : {1, 6, 9}) {
        for (const size_t size : {259752u, 1u, 0u, 65536u, 259752u, 100000u}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << size << " bytes");
            for (const std::vector<uint8_t>& unit :
                 {UnitText(size, static_cast<uint32_t>(size)), RandomBytes(size, static_cast<uint32_t>(size))}) {
                UnitDeflater ours(level);
                std::vector<uint8_t> made(compressBound(size)), theirs(compressBound(size));
                uLongf madeLength = made.size(), theirsLength = theirs.size();
                ASSERT_EQ(ours.Compress(made.data(), madeLength, unit.data(), unit.size()), Z_OK);
                ASSERT_EQ(compress2(theirs.data(), &theirsLength, unit.data(), unit.size(), level), Z_OK);

                // Ours, read by zlib.
                std::vector<uint8_t> back(size + 1);
                uLongf backLength = back.size();
                ASSERT_EQ(uncompress(back.data(), &backLength, made.data(), madeLength), Z_OK);
                back.resize(backLength);
                EXPECT_EQ(back, unit);
                // zlib's, read by ours (exactly the room the unit needs, as
                // the receiver gives it).
                back.assign(size, 0);
                backLength = back.size();
                ASSERT_EQ(inflater.Uncompress(back.data(), backLength, theirs.data(), theirsLength), Z_OK);
                EXPECT_EQ(backLength, size);
                EXPECT_EQ(back, unit);
                EXPECT_EQ(UnitCrc(unit.data(), unit.size()), crc32(0, unit.data(), static_cast<uInt>(size)));
            }
        }
    }
    // A running CRC carried over pieces is the whole one.
    const std::vector<uint8_t> whole = UnitText(300000, 9);
    uint32_t running = 0;
    for (size_t at = 0; at < whole.size(); at += 7777)
        running = RunningCrc(running, whole.data() + at, std::min<size_t>(7777, whole.size() - at));
    EXPECT_EQ(running, crc32(0, whole.data(), static_cast<uInt>(whole.size())));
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

// A unit with its own bytes; `gone` counts the units destroyed.
struct OwnedUnit {
    size_t index = 0;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    std::shared_ptr<size_t> gone;

    OwnedUnit() = default;
    OwnedUnit(OwnedUnit&&) = default;
    OwnedUnit& operator=(OwnedUnit&&) = default;
    ~OwnedUnit()
    {
        if (gone) ++*gone;
    }
};

TEST(OrderedUnitDeflaterTest, UnitsComeBackInOrderAndAStreamGoesPlainFromItsFirstUnitThatDoesNotShrink)
{
    using Deflater = OrderedUnitDeflater<OwnedUnit>;
    using Outcome = Deflater::Outcome;
    enum Kind { TextUnit, RandomUnit, Pass };
    struct Step {
        uint64_t stream;
        Kind kind;
        size_t size;
        Outcome expected;
    };
    // Streams 1 to 3 interleaved with requests passed in their place; every
    // unit is added before the first is taken, so all are in flight at once.
    // Big units before small ones: the small ones finish first.
    const std::vector<Step> steps = {
        {1, TextUnit, 900000, Outcome::Deflated},
        {2, TextUnit, 1000, Outcome::Deflated},
        {0, Pass, 0, Outcome::Plain},
        {1, RandomUnit, 400000, Outcome::DidNotShrink},
        {1, TextUnit, 500, Outcome::Plain},  // deflated meanwhile, sent plain all the same
        {2, TextUnit, 259752, Outcome::Deflated},
        {3, RandomUnit, 2000, Outcome::DidNotShrink},
        {1, TextUnit, 259752, Outcome::Plain},
        {3, TextUnit, 259752, Outcome::Plain},
        {0, Pass, 0, Outcome::Plain},
        {2, TextUnit, 1, Outcome::DidNotShrink},  // a single byte never shrinks
        {2, TextUnit, 70000, Outcome::Plain},
    };
    Deflater deflater(1, 3);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        OwnedUnit unit;
        unit.index = i;
        if (step.kind == Pass) {
            deflater.AddPlain(std::move(unit), step.stream);
            continue;
        }
        unit.in = step.kind == TextUnit ? UnitText(step.size, static_cast<uint32_t>(i)) : RandomBytes(step.size, static_cast<uint32_t>(i));
        unit.out.resize(step.size);
        const uint8_t* in = unit.in.data();
        uint8_t* out = unit.out.data();
        deflater.Add(std::move(unit), step.stream, in, step.size, out);
    }
    EXPECT_EQ(deflater.Size(), steps.size());
    EXPECT_EQ(deflater.Deflating(), steps.size() - 2);

    UnitInflater inflater;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(deflater.Empty());
        auto taken = deflater.TakeFront();
        EXPECT_EQ(taken.item.index, i) << "out of order";
        EXPECT_EQ(static_cast<int>(taken.outcome), static_cast<int>(steps[i].expected)) << "0 plain, 1 deflated, 2 did not shrink";
        if (taken.outcome == Outcome::Deflated) {
            EXPECT_LT(taken.length, steps[i].size);
            std::vector<uint8_t> back(steps[i].size);
            uLongf backLength = back.size();
            ASSERT_EQ(inflater.Uncompress(back.data(), backLength, taken.item.out.data(), taken.length), Z_OK);
            EXPECT_TRUE(back == taken.item.in);
        }
    }
    EXPECT_TRUE(deflater.Empty());
    EXPECT_EQ(deflater.Deflating(), 0u);
}

TEST(OrderedUnitDeflaterTest, GivingUnitsUpInFlightLetsGoOfTheirBytesOnlyOnceNoWorkerIsInside)
{
    // The units' bytes go with them: a worker still inside them afterwards
    // writes into freed memory (the sanitizers' builds see it).
    for (const bool byDestructor : {false, true}) {
        SCOPED_TRACE(byDestructor ? "the deflater destroyed" : "Clear");
        auto gone = std::make_shared<size_t>(0);
        constexpr size_t kUnits = 12;
        auto deflater = std::make_unique<OrderedUnitDeflater<OwnedUnit>>(1, 4);
        for (size_t i = 0; i < kUnits; ++i) {
            OwnedUnit unit;
            unit.index = i;
            unit.gone = gone;
            unit.in = UnitText(600000, static_cast<uint32_t>(i));
            unit.out.resize(unit.in.size());
            const uint8_t* in = unit.in.data();
            uint8_t* out = unit.out.data();
            deflater->Add(std::move(unit), 7, in, 600000, out);
        }
        // One taken: its bytes are its taker's, whole and deflated.
        {
            auto first = deflater->TakeFront();
            EXPECT_EQ(first.item.index, 0u);
            EXPECT_EQ(first.outcome, OrderedUnitDeflater<OwnedUnit>::Outcome::Deflated);
        }
        EXPECT_EQ(*gone, 1u);
        if (byDestructor) {
            deflater.reset();
        } else {
            deflater->Clear();
            EXPECT_TRUE(deflater->Empty());
            EXPECT_EQ(deflater->Deflating(), 0u);
        }
        EXPECT_EQ(*gone, kUnits);
        // A deflater cleared takes units again.
        if (deflater) {
            OwnedUnit unit;
            unit.in = UnitText(5000, 1);
            unit.out.resize(5000);
            const uint8_t* in = unit.in.data();
            uint8_t* out = unit.out.data();
            deflater->Add(std::move(unit), 7, in, 5000, out);
            EXPECT_EQ(deflater->TakeFront().outcome, OrderedUnitDeflater<OwnedUnit>::Outcome::Deflated);
        }
    }
}

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& unit)
{
    std::vector<uint8_t> packed(compressBound(unit.size()));
    uLongf length = packed.size();
    EXPECT_EQ(compress2(packed.data(), &length, unit.data(), unit.size(), 1), Z_OK);
    packed.resize(length);
    return packed;
}

TEST(OrderedUnitInflaterTest, UnitsComeBackInOrderEachWithTheOutcomeUncompressGivesItAndItsCrc)
{
    using Inflater = OrderedUnitInflater<OwnedUnit>;
    struct Step {
        const char* what;
        std::vector<uint8_t> plain;   // the unit's bytes
        std::vector<uint8_t> stream;  // what arrives (none: an item passed in its place)
        size_t room;
    };
    std::vector<Step> steps;
    auto good = [&](const char* what, size_t size, uint32_t seed) {
        std::vector<uint8_t> plain = UnitText(size, seed);
        std::vector<uint8_t> stream = Deflated(plain);
        steps.push_back({what, std::move(plain), std::move(stream), size + 8192});
    };
    // Big units before small ones: the small ones finish first.
    good("big", 900'000, 1);
    good("small", 1'000, 2);
    steps.push_back({"passed in its place", {}, {}, 0});
    {
        std::vector<uint8_t> stream = Deflated(UnitText(300'000, 3));
        stream[stream.size() / 2] ^= 0x55;
        stream[stream.size() / 3] ^= 0x55;
        steps.push_back({"damaged", {}, std::move(stream), 300'000});
    }
    good("after the damaged one", 259'752, 4);
    {
        std::vector<uint8_t> stream = Deflated(UnitText(200'000, 5));
        steps.push_back({"more than its room", {}, stream, 50'000});
        stream.resize(stream.size() / 2);
        steps.push_back({"cut short", {}, std::move(stream), 200'000});
    }
    good("empty", 0, 6);
    good("last", 70'000, 7);

    Inflater inflater(3);
    for (size_t i = 0; i < steps.size(); ++i) {
        OwnedUnit unit;
        unit.index = i;
        if (steps[i].stream.empty()) {
            inflater.AddPlain(std::move(unit));
            continue;
        }
        unit.in = steps[i].stream;
        unit.out.resize(steps[i].room);
        const uint8_t* in = unit.in.data();
        uint8_t* out = unit.out.data();
        inflater.Add(std::move(unit), in, steps[i].stream.size(), out, steps[i].room);
    }
    EXPECT_EQ(inflater.Size(), steps.size());
    EXPECT_EQ(inflater.Inflating(), steps.size() - 1);

    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.what);
        ASSERT_FALSE(inflater.Empty());
        auto taken = inflater.TakeFront();
        EXPECT_EQ(taken.item.index, i) << "out of order";
        EXPECT_EQ(taken.inflated, !step.stream.empty());
        if (step.stream.empty()) continue;
        std::vector<uint8_t> theirs(step.room);
        uLongf theirsLength = theirs.size();
        const int expected = uncompress(theirs.data(), &theirsLength, step.stream.data(), step.stream.size());
        EXPECT_EQ(taken.result, expected);
        if (expected != Z_OK) continue;
        ASSERT_EQ(taken.length, step.plain.size());
        EXPECT_TRUE(std::equal(step.plain.begin(), step.plain.end(), taken.item.out.begin()));
        EXPECT_EQ(taken.crc, static_cast<uint32_t>(crc32(0, step.plain.data(), static_cast<uInt>(step.plain.size()))));
    }
    EXPECT_TRUE(inflater.Empty());
    EXPECT_EQ(inflater.Inflating(), 0u);
}

TEST(OrderedUnitInflaterTest, GivingUnitsUpInFlightLetsGoOfTheirBytesOnlyOnceNoWorkerIsInside)
{
    // The units' bytes go with them: a worker still inside them afterwards
    // reads or writes freed memory (the sanitizers' builds see it).
    const std::vector<uint8_t> plain = UnitText(900'000, 11);
    const std::vector<uint8_t> stream = Deflated(plain);
    for (const bool byDestructor : {false, true}) {
        SCOPED_TRACE(byDestructor ? "the inflater destroyed" : "Clear");
        auto gone = std::make_shared<size_t>(0);
        constexpr size_t kUnits = 12;
        auto inflater = std::make_unique<OrderedUnitInflater<OwnedUnit>>(4);
        for (size_t i = 0; i < kUnits; ++i) {
            OwnedUnit unit;
            unit.index = i;
            unit.gone = gone;
            unit.in = stream;
            unit.out.resize(plain.size());
            const uint8_t* in = unit.in.data();
            uint8_t* out = unit.out.data();
            inflater->Add(std::move(unit), in, stream.size(), out, plain.size());
        }
        {
            auto first = inflater->TakeFront();
            EXPECT_EQ(first.item.index, 0u);
            EXPECT_EQ(first.result, Z_OK);
            EXPECT_TRUE(first.item.out == plain);
        }
        EXPECT_EQ(*gone, 1u);
        if (byDestructor) {
            inflater.reset();
        } else {
            inflater->Clear();
            EXPECT_TRUE(inflater->Empty());
            EXPECT_EQ(inflater->Inflating(), 0u);
        }
        EXPECT_EQ(*gone, kUnits);
        // An inflater cleared takes units again.
        if (inflater) {
            OwnedUnit unit;
            unit.in = stream;
            unit.out.resize(plain.size());
            const uint8_t* in = unit.in.data();
            uint8_t* out = unit.out.data();
            inflater->Add(std::move(unit), in, stream.size(), out, plain.size());
            EXPECT_EQ(inflater->TakeFront().length, plain.size());
        }
    }
}

// A nudge ends the wait for a unit still being inflated; without one the
// wait lasts until the unit is ready.
TEST(OrderedUnitInflaterTest, ANudgeEndsTheWaitForTheFirstUnit)
{
    const std::vector<uint8_t> plain = UnitText(2'000'000, 12);
    const std::vector<uint8_t> stream = Deflated(plain);
    OrderedUnitInflater<OwnedUnit> inflater(1);
    OwnedUnit unit;
    unit.in = stream;
    unit.out.resize(plain.size());
    const uint8_t* in = unit.in.data();
    uint8_t* out = unit.out.data();
    inflater.Add(std::move(unit), in, stream.size(), out, plain.size());
    inflater.Nudge();
    // The nudge came first: the wait ends at once, ready or not, and says which.
    EXPECT_EQ(inflater.WaitFrontOrNudge(), inflater.FrontReady());
    // No nudge since: the wait ends with the unit ready.
    EXPECT_TRUE(inflater.WaitFrontOrNudge());
    EXPECT_TRUE(inflater.FrontReady());
    EXPECT_EQ(inflater.TakeFront().result, Z_OK);
    EXPECT_TRUE(inflater.WaitFrontOrNudge()) << "nothing held: nothing to wait for";
}

}  // namespace
