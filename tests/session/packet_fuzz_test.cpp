// A bounded mutation loop over the golden inputs of the packet layer: the
// same target the libFuzzer build runs, here with a fixed seed so every run
// checks the same inputs (under the address and undefined-behaviour
// sanitizers in their builds).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "packet_fuzz_target.h"

namespace {

std::vector<uint8_t> Mutate(std::vector<uint8_t> input, std::mt19937& random)
{
    const int rounds = 1 + static_cast<int>(random() % 4);
    for (int r = 0; r < rounds; ++r) {
        if (input.empty()) input.push_back(0);
        const size_t at = random() % input.size();
        switch (random() % 7) {
            case 0:
                input[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1: {
                static const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x26, 0x2C};
                input[at] = interesting[random() % sizeof interesting];
                break;
            }
            case 2:
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 3:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
                break;
            case 4:
                input.resize(at + 1);
                break;
            case 5: {
                // Repeat a piece (duplicated frames, doubled tags).
                const size_t length = std::min<size_t>(1 + random() % 64, input.size() - at);
                std::vector<uint8_t> piece(input.begin() + static_cast<std::ptrdiff_t>(at),
                                           input.begin() + static_cast<std::ptrdiff_t>(at + length));
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(random() % input.size()), piece.begin(),
                             piece.end());
                break;
            }
            case 6: {
                // A big-endian 16- or 32-bit field set to an edge value.
                static const uint32_t edges[] = {0,          1,          37,  38,    0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                                 0x7FFFFFFF, 0xFFFFFFFF, 160, 32767, 8192,   14999,  32000};
                const uint32_t value = edges[random() % (sizeof edges / sizeof edges[0])];
                if (at + 4 <= input.size()) {
                    input[at] = static_cast<uint8_t>(value >> 24);
                    input[at + 1] = static_cast<uint8_t>(value >> 16);
                    input[at + 2] = static_cast<uint8_t>(value >> 8);
                    input[at + 3] = static_cast<uint8_t>(value);
                }
                break;
            }
        }
    }
    return input;
}

TEST(PacketFuzz, SeedsRunClean)
{
    const auto seeds = PacketFuzzSeeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        const FuzzOutcome outcome = FuzzPacketInput(seeds[i].data(), seeds[i].size());
        EXPECT_EQ(outcome.stalledSteps, 0) << i;
        EXPECT_EQ(outcome.leftInTransport, 0u) << i;
        // Each golden frame is delivered (one numbered past the first id a
        // fresh receiver expects ends the connection when it is).
        EXPECT_GE(outcome.delivered, 1u) << i;
    }
    // The stream of the first packets of a connection: all of them arrive.
    const FuzzOutcome stream = FuzzPacketInput(seeds.back().data(), seeds.back().size());
    EXPECT_FALSE(stream.ended);
    EXPECT_EQ(stream.delivered, seeds.size() - 1);
}

TEST(PacketFuzz, BoundedMutationLoop)
{
    const auto seeds = PacketFuzzSeeds();
    std::mt19937 random(20261213);
    size_t delivering = 0, ending = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto input = Mutate(seeds[random() % seeds.size()], random);
        const FuzzOutcome outcome = FuzzPacketInput(input.data(), input.size());
        // Every step with bytes waiting reads some, delivers a frame or ends
        // the connection: nothing sits in the transport unread.
        ASSERT_EQ(outcome.stalledSteps, 0) << "input " << i;
        ASSERT_TRUE(outcome.ended || outcome.leftInTransport == 0) << "input " << i;
        delivering += outcome.delivered != 0;
        ending += outcome.ended;
    }
    // The mutations reach both outcomes often: the loop tests the cutter and
    // the routers, not only the first check that fails.
    EXPECT_GT(delivering, 2000u);
    EXPECT_GT(ending, 2000u);
}

}  // namespace
