// A bounded mutation loop over the golden inputs of the transfer payload
// readers: the target the libFuzzer build runs, here with a fixed seed so
// every run checks the same inputs (under the address and undefined-behaviour
// sanitizers in their builds), and each mutated frame also handed to a
// started transfer unit as the packet its golden input was.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "runtime/cooperative_thread.h"
#include "session/csm_test_env.h"
#include "support/fuzz_mutation.h"
#include "transfer/transfer_engine.h"
#include "transfer_fuzz_target.h"
#include "transfer_test_env.h"

namespace {

bool ReadInEveryState(uint16_t type)
{
    switch (type) {
        case kPSD_RequestSend:
        case kPSD_AckSend:
        case kPSD_AbortSend:
        case kPSD_AbortReceive:
        case kPSD_ReceivedFileACK:
            return true;
        default:
            return false;
    }
}

class TransferFuzz : public csmtest::DatabaseTest {
protected:
    void SetUp() override
    {
        csmtest::DatabaseTest::SetUp();
        ASSERT_TRUE(CooperativeThread::Initialize());
        RegisterTransferTexts();
    }
    void TearDown() override
    {
        CooperativeThread::Shutdown();
        csmtest::DatabaseTest::TearDown();
    }
};

TEST_F(TransferFuzz, EachGoldenInputIsTakenWholeByItsReader)
{
    for (const auto& seed : TransferFuzzSeeds()) {
        SCOPED_TRACE(seed.type);
        const uint32_t taken = FuzzTransferInput(seed.input.data(), seed.input.size());
        EXPECT_NE(taken & seed.reader, 0u);
    }
}

TEST_F(TransferFuzz, BoundedMutationLoop)
{
    const size_t threadsBefore = CooperativeThread::LiveRecordCountForTesting();
    const auto seeds = TransferFuzzSeeds();
    std::mt19937 random(20261214);
    // Per reader: mutated frames it took, and frames it refused.
    std::map<uint32_t, std::pair<size_t, size_t>> outcomes;
    {
        transfertest::TransferPair pair;
        FT& unit = pair.listenerUnit();
        transfertest::FakeTransferConnection& connection = pair.listener();
        ASSERT_EQ(unit.psd_init(), 0u);
        ASSERT_EQ(unit.psd_setup_xfer(AddContact("caller", "C")), 0u);
        for (int i = 0; i < 20000; ++i) {
            const auto& seed = seeds[random() % seeds.size()];
            const auto input = fuzztest::Mutate(seed.input, random);
            // No reader crashes, reads outside the frame or hands out what
            // does not hold together (the target aborts).
            const bool taken = (FuzzTransferInput(input.data(), input.size()) & seed.reader) != 0;
            (taken ? outcomes[seed.reader].first : outcomes[seed.reader].second)++;
            int16_t version = 0;
            const std::vector<uint8_t> frame = TransferFuzzFrame(input.data(), input.size(), version);
            if (frame.empty()) continue;
            // A frame its reader refuses ends the connection, as a lost
            // packet. (Per-file packets are read only while a receive runs;
            // outside one the unit drops them unread.)
            const int lostBefore = connection.lostPackets;
            const size_t disconnectsBefore = connection.disconnects.size();
            connection.commonVersion = version;
            unit.General_Router(frame, seed.type, 1, input[0] & 0x3F);
            const bool ended =
                connection.lostPackets != lostBefore || connection.disconnects.size() != disconnectsBefore;
            if (!taken && ReadInEveryState(seed.type)) {
                ASSERT_TRUE(ended) << "input " << i << ", type " << seed.type;
            }
            CooperativeThread::YieldToAnyThread(0);
        }
        unit.psd_KillUser(1, false);
        unit.psd_shutdown();
    }
    // The mutations reach both outcomes of every reader: the loop tests the
    // readers' checks, not only the first that fails.
    for (const auto& [reader, counts] : outcomes) {
        EXPECT_GT(counts.first, 50u) << "reader " << reader;
        EXPECT_GT(counts.second, 50u) << "reader " << reader;
    }
    // Nothing of the unit stays behind: its threads are given up and freed.
    EXPECT_TRUE(csmtest::RunUntil([&] { return CooperativeThread::LiveRecordCountForTesting() <= threadsBefore; }));
}

}  // namespace
