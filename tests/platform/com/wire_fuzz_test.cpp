// A bounded mutation loop over the seeds of the object server's wire frames:
// the target the libFuzzer build runs, here with a fixed seed so every run
// checks the same inputs (under the address and undefined-behaviour
// sanitizers in their builds). A failed check aborts with what it found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <random>

#include "platform/com/com_runtime.h"
#include "platform/com/test_object.h"
#include "platform/com/wire_fuzz_target.h"
#include "support/fuzz_mutation.h"
#include "support/hang_limit.h"

namespace {

class WireFuzz : public ::testing::Test {
protected:
    void SetUp() override
    {
        comtest::RegisterTestInterfaces();
        ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), com::S_OK);
    }
    void TearDown() override { com::CoUninitialize(); }
};

TEST_F(WireFuzz, TheSeedsAreServedAndRefused)
{
    // The seeds go to VD_FUZZ_SEED_DIR when it is set.
    size_t answers = 0, events = 0, refused = 0, written = 0;
    for (const auto& seed : WireFuzzSeeds()) {
        fuzztest::KeepSeed(seed, written);
        const WireFuzzOutcome outcome = FuzzWireInput(seed.data(), seed.size());
        EXPECT_GT(outcome.frames + outcome.refusedFrame, 0u);
        answers += outcome.answers;
        events += outcome.events;
        refused += outcome.refusedFrame;
    }
    // Calls answered, a sink told, a stream with a bad frame in each round.
    EXPECT_GT(answers, 30u);
    EXPECT_GT(events, 3u);
    EXPECT_EQ(refused, 3u);
}

// VD_FUZZ_FRAMES=n runs n inputs instead.
TEST_F(WireFuzz, BoundedMutationLoop)
{
    const auto seeds = WireFuzzSeeds();
    std::mt19937 random(20261217);
    const int runs = fuzztest::Runs("VD_FUZZ_FRAMES", 10000);
    size_t answering = 0, refusing = 0;
    for (int i = 0; i < runs; ++i) {
        testlimits::NextInput();
        const auto input = fuzztest::Mutate(seeds[random() % seeds.size()], random);
        const WireFuzzOutcome outcome = FuzzWireInput(input.data(), input.size());
        answering += outcome.answers != 0;
        refusing += outcome.refusedFrame;
    }
    // The mutations reach the server's serving, not only the decoder's
    // refusals.
    EXPECT_GT(answering, static_cast<size_t>(runs) / 4);
    EXPECT_GT(refusing, static_cast<size_t>(runs) / 10);
}

}  // namespace
