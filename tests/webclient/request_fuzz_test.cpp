// A bounded mutation loop over the seeds of the web client's request reader:
// the target the libFuzzer build runs, here with a fixed seed so every run
// checks the same inputs (under the address and undefined-behaviour
// sanitizers in their builds). A failed check aborts with what it found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <random>

#include "request_fuzz_target.h"
#include "support/fuzz_mutation.h"
#include "support/hang_limit.h"

namespace {

TEST(RequestFuzz, TheSeedsReachEveryKindOfAnswer)
{
    // The seeds go to VD_FUZZ_SEED_DIR when it is set.
    size_t accepted = 0, forwarded = 0, errors = 0, listed = 0, written = 0;
    for (const auto& seed : RequestFuzzSeeds()) {
        fuzztest::KeepSeed(seed, written);
        const RequestFuzzOutcome outcome = FuzzWebClientRequests(seed.data(), seed.size());
        EXPECT_GT(outcome.requests, 0u);
        accepted += outcome.accepted;
        forwarded += outcome.forwarded;
        errors += outcome.errors;
        listed += outcome.listed;
    }
    // Requests taken and refused, uploads and downloads passed on, the
    // page's errors (a name too long, a folder too long, the limit), and
    // lists left with entries.
    EXPECT_GT(accepted, 50u);
    EXPECT_GT(forwarded, 16u);
    EXPECT_GT(errors, 16u);
    EXPECT_GT(listed, 0u);
}

// VD_FUZZ_REQUESTS=n runs n inputs instead.
TEST(RequestFuzz, BoundedMutationLoop)
{
    const auto seeds = RequestFuzzSeeds();
    std::mt19937 random(20261216);
    const int runs = fuzztest::Runs("VD_FUZZ_REQUESTS", 2000);
    size_t accepting = 0, forwarding = 0, refusing = 0;
    for (int i = 0; i < runs; ++i) {
        testlimits::NextInput();
        std::vector<uint8_t> input = seeds[random() % seeds.size()];
        // Mutations where the requests are (the options byte mostly stays).
        std::vector<uint8_t> texts(input.begin() + 1, input.end());
        texts = fuzztest::Mutate(std::move(texts), random);
        input.resize(1);
        input.insert(input.end(), texts.begin(), texts.end());
        const RequestFuzzOutcome outcome = FuzzWebClientRequests(input.data(), input.size());
        accepting += outcome.accepted != 0;
        forwarding += outcome.forwarded != 0;
        refusing += outcome.accepted < outcome.requests;
    }
    // The mutations reach the handlers, not only the parser's refusals.
    EXPECT_GT(accepting, static_cast<size_t>(runs) / 4);
    EXPECT_GT(forwarding, static_cast<size_t>(runs) / 10);
    EXPECT_GT(refusing, static_cast<size_t>(runs) / 4);
}

}  // namespace
