// A bounded mutation loop over the golden inputs of the transfer payload
// readers: the target the libFuzzer build runs, here with a fixed seed so
// every run checks the same inputs (under the address and undefined-behaviour
// sanitizers in their builds).
#include <gtest/gtest.h>

#include <random>

#include "support/fuzz_mutation.h"
#include "transfer_fuzz_target.h"

namespace {

TEST(TransferFuzz, SeedsRunClean)
{
    for (const auto& seed : TransferFuzzSeeds())
        FuzzTransferInput(seed.data(), seed.size());
}

TEST(TransferFuzz, BoundedMutationLoop)
{
    const auto seeds = TransferFuzzSeeds();
    std::mt19937 random(20261214);
    for (int i = 0; i < 20000; ++i) {
        const auto input = fuzztest::Mutate(seeds[random() % seeds.size()], random);
        FuzzTransferInput(input.data(), input.size());
    }
}

}  // namespace
