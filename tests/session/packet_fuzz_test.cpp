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
    for (const auto& seed : PacketFuzzSeeds())
        FuzzPacketInput(seed.data(), seed.size());
}

TEST(PacketFuzz, BoundedMutationLoop)
{
    const auto seeds = PacketFuzzSeeds();
    std::mt19937 random(20261213);
    for (int i = 0; i < 20000; ++i) {
        const auto input = fuzztest::Mutate(seeds[random() % seeds.size()], random);
        FuzzPacketInput(input.data(), input.size());
    }
}

}  // namespace
