// A bounded mutation loop over the golden inputs of the transfer payload
// readers: the target the libFuzzer build runs, here with a fixed seed so
// every run checks the same inputs (under the address and undefined-behaviour
// sanitizers in their builds), and each mutated frame also handed to a
// started transfer unit as the packet its golden input was. The sequence
// target's loop runs mutated packet sequences through whole transfer units
// the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "runtime/cooperative_thread.h"
#include "session/csm_test_env.h"
#include "support/fuzz_mutation.h"
#include "support/hang_limit.h"
#include "transfer/transfer_engine.h"
#include "transfer_fuzz_target.h"
#include "transfer_sequence_fuzz_target.h"
#include "transfer_test_env.h"

namespace {

// Mutated sequences per run: each starts, drives and ends a transfer unit.
constexpr int kSequenceRuns = 120;
// Runs of each input found: what it showed may depend on timing.
constexpr int kFoundRuns = 10;
// The seeds whose settled run acknowledges a received file, and those whose
// settled run sends a queued one.
constexpr size_t kSeedsAcknowledged = 38;
constexpr size_t kSeedsSending = 14;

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

// ---- packet sequences ----------------------------------------------------------------

std::string Describe(const std::vector<uint8_t>& input)
{
    return SequenceInputText(input.data(), input.size());
}

const char* PaceName(SequencePace pace)
{
    return pace == SequencePace::Settled ? "settled, " : "racing, ";
}

// Each seed runs as the fuzzer runs it, and settled (SequencePace): what
// the settled runs reach is the seeds' doing alone, on any machine.
TEST_F(TransferFuzz, EverySequenceSeedRunsCleanAndTheSeedsReceiveAndSendFiles)
{
    const SequenceFuzzPlace place = PrepareSequenceFuzz(mDir + "/sequence");
    ASSERT_NE(place.contact, 0u);
    ASSERT_EQ(place.queued.size(), 2u);
    // The seeds go to VD_FUZZ_SEED_DIR when it is set.
    size_t acknowledging = 0, sending = 0, resuming = 0, written = 0;
    for (const auto& seed : TransferSequenceSeeds()) {
        fuzztest::KeepSeed(seed, written);
        testlimits::NextInput();
        for (const SequencePace pace : {SequencePace::Racing, SequencePace::Settled}) {
            const SequenceOutcome outcome = FuzzTransferSequence(place, seed.data(), seed.size(), pace);
            ASSERT_EQ(outcome.escaped, "") << PaceName(pace) << Describe(seed);
            ASSERT_TRUE(outcome.threadsEnded) << PaceName(pace) << Describe(seed);
            if (pace != SequencePace::Settled) continue;
            acknowledging += outcome.fileAcknowledged;
            sending += outcome.fileSent;
            resuming += outcome.resumeOffered;
        }
    }
    // The seeds reach the far ends of both halves: received files are
    // acknowledged, queued files go out, every time. The unit offers to
    // resume the partial files the seeds leave for it.
    EXPECT_EQ(acknowledging, kSeedsAcknowledged);
    EXPECT_EQ(sending, kSeedsSending);
    EXPECT_EQ(resuming, 2u);
}

// The target's own check: a file beside the receive folder, or an offered
// file changed, is seen.
TEST_F(TransferFuzz, TheSequenceTargetSeesWhatLiesOutsideTheReceiveFolder)
{
    const SequenceFuzzPlace place = PrepareSequenceFuzz(mDir + "/sequence");
    const std::vector<uint8_t> input = TransferSequenceSeeds().front();
    for (const std::string& stray : {place.root + "/a/b/stray", place.root + "/stray", place.root + "/offered/one.txt"}) {
        SCOPED_TRACE(stray);
        const bool offered = stray.find("/offered/") != std::string::npos;
        std::ofstream(stray, offered ? std::ios::app : std::ios::out) << "x";
        EXPECT_NE(FuzzTransferSequence(place, input.data(), input.size()).escaped, "");
        if (!offered) std::filesystem::remove(stray);
    }
}

// Each mutated sequence runs as the fuzzer runs it, its packets meeting
// the threads' work wherever it has got to, and settled (SequencePace).
// Either way nothing lands outside the receive folder and the unit's threads
// end; the settled runs show how far the mutations reach, the same on any
// machine. VD_FUZZ_SEQUENCES=n runs n sequences instead; VD_FUZZ_TRACE
// prints each input before it runs (the last one printed is the one that
// crashed) and what its settled run reached.
TEST_F(TransferFuzz, BoundedSequenceMutationLoop)
{
    const SequenceFuzzPlace place = PrepareSequenceFuzz(mDir + "/sequence");
    ASSERT_NE(place.contact, 0u);
    const auto seeds = TransferSequenceSeeds();
    std::mt19937 random(20261215);
    size_t acknowledging = 0, sending = 0, aborting = 0;
    const int runs = fuzztest::Runs("VD_FUZZ_SEQUENCES", kSequenceRuns);
    const bool trace = std::getenv("VD_FUZZ_TRACE") != nullptr;
    for (int i = 0; i < runs; ++i) {
        testlimits::NextInput();
        const auto input = fuzztest::Mutate(seeds[random() % seeds.size()], random);
        if (trace) std::fprintf(stderr, "INPUT %d %s\n", i, Describe(input).c_str());
        for (const SequencePace pace : {SequencePace::Racing, SequencePace::Settled}) {
            const SequenceOutcome outcome = FuzzTransferSequence(place, input.data(), input.size(), pace);
            ASSERT_EQ(outcome.escaped, "") << PaceName(pace) << "input " << i << ": " << Describe(input);
            ASSERT_TRUE(outcome.threadsEnded) << PaceName(pace) << "input " << i << ": " << Describe(input);
            if (pace != SequencePace::Settled) continue;
            if (trace)
                std::fprintf(stderr, "SETTLED %d acknowledged %d sent %d aborted %d\n", i, outcome.fileAcknowledged,
                             outcome.fileSent, outcome.receiveAborted);
            acknowledging += outcome.fileAcknowledged;
            sending += outcome.fileSent;
            aborting += outcome.receiveAborted;
        }
    }
    // The mutated sequences still reach whole files on both halves and the
    // receive's own aborts.
    EXPECT_GT(acknowledging, runs / 20u);
    EXPECT_GT(sending, runs / 20u);
    EXPECT_GT(aborting, runs / 50u);
}

// Inputs the loops found, one file each under fuzz/sequences/, named for the
// fault they showed; each runs clean, time after time. Those named
// "abort-wait-..." make both receive threads give the receive up at about
// the same time: the receive ends, with one AbortReceive, every time.
TEST_F(TransferFuzz, EverySequenceFoundRunsClean)
{
    const SequenceFuzzPlace place = PrepareSequenceFuzz(mDir + "/sequence");
    ASSERT_NE(place.contact, 0u);
    const std::filesystem::path folder = std::filesystem::path(VD_SOURCE_DIR) / "tests/transfer/fuzz/sequences";
    size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool abortWait = entry.path().filename().string().rfind("abort-wait-", 0) == 0;
        for (int run = 0; run < kFoundRuns; ++run) {
            testlimits::NextInput();
            const SequenceOutcome outcome = FuzzTransferSequence(place, input.data(), input.size());
            EXPECT_EQ(outcome.escaped, "") << "run " << run;
            EXPECT_TRUE(outcome.threadsEnded) << "run " << run;
            if (abortWait) {
                EXPECT_EQ(outcome.receiveAborts, 1) << "run " << run;
            }
        }
        ++found;
    }
    EXPECT_GT(found, 0u);
}

}  // namespace
