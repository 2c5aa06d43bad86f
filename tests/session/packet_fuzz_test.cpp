// A bounded mutation loop over the golden inputs of the packet layer: the
// same target the libFuzzer build runs, here with a fixed seed so every run
// checks the same inputs (under the address and undefined-behaviour
// sanitizers in their builds).
#include <gtest/gtest.h>

#include <random>

#include "packet_fuzz_target.h"
#include "support/fuzz_mutation.h"

namespace {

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
        const auto input = fuzztest::Mutate(seeds[random() % seeds.size()], random);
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
