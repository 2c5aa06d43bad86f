// Start-ups that fail, each with the code the connection ends with, and the
// retry of a failed UDT call over TCP/IP.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>

#include "contacts/contact_store.h"
#include "csm_test_env.h"
#include "runtime/cooperative_thread.h"
#include "session/auth_block.h"
#include "session/csm.h"
#include "session/session_engine_hooks.h"
#include "session/session_errors.h"
#include "session/session_packets.h"

namespace {

using csmtest::TwoEngines;

// The frames an end wrote, by session packet type.
int WrittenSessionPackets(MemoryEnd& end, uint16_t type)
{
    // A write shorter than 38 bytes, such as the probe word, is passed over before its class and
    // type words are read. A write counts once, by the header at its start.
    int count = 0;
    for (const auto& write : end.Writes())
        if (write.size() >= 38 && LoadBig16(write.data() + kPktClass) == kClassSession &&
            LoadBig16(write.data() + kPktType) == type)
            ++count;
    return count;
}

int WrittenProbes(MemoryEnd& end)
{
    int count = 0;
    for (const auto& write : end.Writes())
        if (std::string(write.begin(), write.end()) == kProbeWord) ++count;
    return count;
}

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters and digits; arrange runs after SetUp, with the link and both contacts in place.
struct FailingStartup {
    const char* name;
    std::function<void(TwoEngines&)> arrange;  // starts what the case needs
    uint32_t callerReason;
};

// A row that leaves out StartListen leaves the listener null, and the caller then sees just what
// the row injected into end 0.
const FailingStartup kCases[] = {
    {"NoPeerAnswersTheProbe", [](TwoEngines& t) { t.StartCall(); }, kCM_ERR_PROBE_TIMEOUT},
    {"PeerNeverAcknowledgesTheInitiatePacket",
     [](TwoEngines& t) {
         // The probe word waits at end 0 before the call starts, so the caller gets past the probe
         // and fails at the next step, where no acknowledgement comes.
         t.link->Inject(0, kProbeWord);
         t.StartCall();
     },
     kCM_ERR_NOT_RESPONDING},
    {"PeerVersionBelowTheLowestAccepted",
     [](TwoEngines& t) {
         t.link->Inject(0, kProbeWord);
         ModemConnectPayload old{kCompatibleConnectionKind, "old peer", 5, kVers_Pelton41B, kVers_Pelton41B, 8192};
         t.link->InjectFrame(0, BuildModemConnect(old, FrameOptions{1, 512}));
         t.StartCall();
     },
     kCM_ERR_INCOMPATIBLE_PROTOCOL},
    {"UnknownCallerOnAListen",
     [](TwoEngines& t) {
         t.StartListen();
         t.StartCall("J_999_0");
     },
     kKQ_ERR_AUTH_FAILED},
    {"CallerTokenIsNotAJToken",
     [](TwoEngines& t) {
         t.StartListen();
         t.StartCall("K_100_0");
     },
     kKQ_ERR_AUTH_FAILED},
    {"ServerTokenIsNotAJToken",
     [](TwoEngines& t) {
         t.StartListen("K_200_0");
         t.StartCall();
     },
     kKQ_ERR_AUTH_FAILED},
    {"CallerMayNotCall",
     [](TwoEngines& t) {
         // Replaces the right C, which SetUp gave the contact, with S. It is done before either
         // side starts, so the start-up meets the changed contact.
         ASSERT_EQ(DB_Client_EditAccessRights(t.callerOnServer, "S", kDB_NOTIFY, 0), 0u);
         t.StartListen();
         t.StartCall();
     },
     kKQ_ERR_NOT_ACCEPTING},
    {"CallerContactDeleted",
     [](TwoEngines& t) {
         ASSERT_EQ(DB_Client_Mark_Deleted(t.callerOnServer, kDB_NOTIFY, 0, 0), 0u);
         t.StartListen();
         t.StartCall();
     },
     kKQ_ERR_AUTH_FAILED},
};

// The outcomes recorded with contacts, in order: (contact, error).
std::mutex gOutcomesLock;
// Appended to by the hook under gOutcomesLock. The hook captures nothing, so it reaches this list
// as a global.
std::vector<std::pair<uint32_t, uint32_t>> gOutcomes;

class CSMStartupTest : public TwoEngines, public ::testing::WithParamInterface<size_t> {
protected:
    void SetUp() override
    {
        gOutcomes.clear();
        SessionEngineHooks hooks{};
        hooks.kq_clientdb_connect = [](uint32_t contact, uint32_t error, int16_t, int16_t, uint8_t, uint16_t) {
            std::lock_guard<std::mutex> hold(gOutcomesLock);
            gOutcomes.emplace_back(contact, error);
            return 0u;
        };
        // The hooks go in before TwoEngines::SetUp, so no connection of the test can run without
        // them; the returned set is kept for TearDown.
        mPrevious = RegisterSessionEngineHooks(hooks);
        TwoEngines::SetUp();
    }
    void TearDown() override
    {
        // Ends whatever still runs while the recording hook is in place; the earlier hooks return
        // after that.
        TwoEngines::TearDown();
        (void)RegisterSessionEngineHooks(mPrevious);
    }
    // The last outcome recorded with the contact; -1 when none was.
    static int64_t LastOutcome(uint32_t contact)
    {
        std::lock_guard<std::mutex> hold(gOutcomesLock);
        for (auto at = gOutcomes.rbegin(); at != gOutcomes.rend(); ++at)
            if (at->first == contact) return at->second;
        // The 64-bit result keeps -1 apart from any recorded error: 0xFFFFFFFF comes back as
        // 4294967295.
        return -1;
    }

private:
    SessionEngineHooks mPrevious{};
};

TEST_P(CSMStartupTest, EndsWithItsCode)
{
    const FailingStartup& c = kCases[GetParam()];
    c.arrange(*this);
    ASSERT_TRUE(csmtest::RunUntil([&] { return callRecord.ended; }));
    EXPECT_EQ(callRecord.endReason, c.callerReason) << std::hex << callRecord.endReason;
    EXPECT_EQ(callRecord.states.back(), kOCStateIdle);
    EXPECT_EQ(std::count(callRecord.states.begin(), callRecord.states.end(), kOCStateTransferring), 0);
    // Whatever the server's contact keeps as its last outcome is no success.
    EXPECT_NE(LastOutcome(serverOnCaller), 0) << "the failed call was recorded as a success";
    if (c.callerReason == kCM_ERR_PROBE_TIMEOUT) {
        EXPECT_EQ(WrittenProbes(link->End(0)), 5);
    }
    if (c.callerReason == kCM_ERR_NOT_RESPONDING) {
        EXPECT_EQ(WrittenSessionPackets(link->End(0), kPS_ModemConnect), 16);
    }
    if (listener) {
        ASSERT_TRUE(csmtest::RunUntil([&] { return listenRecord.ended; }));
        EXPECT_EQ(std::count(listenRecord.states.begin(), listenRecord.states.end(), kOCStateTransferring), 0);
    }
}

// Range leaves out its upper bound: eight rows give the indexes 0 to 7. A new row in kCases is
// picked up through std::size.
INSTANTIATE_TEST_SUITE_P(Table, CSMStartupTest, ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kCases[info.param].name; });

using CSMRetryTest = TwoEngines;

TEST_F(CSMRetryTest, BusyAcknowledgementEndsTheCallWithItsCode)
{
    // The listener's acknowledgement says "busy" (word 0 = 1) with the value 7.
    link->EditFrames(1, kPS_AuthACK, [](uint8_t* frame, size_t size) {
        // The payload starts at offset 38, so its word 0 is at 38 and the next word, which carries
        // the value, at 42.
        ASSERT_GE(size, 38u + 20u);
        StoreBig32(frame + 38, 1);
        StoreBig32(frame + 42, 7);
    });
    StartListen();
    StartCall();
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    // A connection deletes its own object after it has ended, so the pointers are dropped and the
    // checks read the records.
    caller = listener = nullptr;
    EXPECT_EQ(callRecord.endReason, kCM_ERR_PEER_BUSY) << std::hex << callRecord.endReason;
    EXPECT_EQ(callRecord.peerFlag, 1);
    EXPECT_EQ(callRecord.peerValue, 7);
    EXPECT_EQ(std::count(callRecord.states.begin(), callRecord.states.end(), kOCStateTransferring), 0);
    // The caller asked for an orderly end: the listener closes without error.
    EXPECT_EQ(listenRecord.endReason, 0u);
}

TEST_F(CSMRetryTest, FailedUdtCallIsPlacedAgainOverTcp)
{
    // A transport made for this method opens without error but refuses each read and write, which
    // makes the call fail after it was placed.
    link->SetFailingMethod("UDT");
    StartListen();
    StartCall(DefaultCallerToken(), "UDT");
    // The caller's ending also stops the wait, so a retry that fails is reported at once and not
    // at the hang limit.
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothTransferring() || callRecord.ended; }));
    ASSERT_TRUE(BothTransferring()) << std::hex << callRecord.endReason;
    EXPECT_EQ(link->TransportsMade("UDT mem#0"), 1);
    EXPECT_EQ(link->TransportsMade("TCP/IP mem#0"), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(caller->mMethodName + 1), caller->mMethodName[0]), "TCP/IP");
    // The retry is not reported as a failure: the caller went on calling.
    EXPECT_EQ(std::count(callRecord.states.begin(), callRecord.states.end(), kOCStateIdle), 0);
}

TEST_F(CSMRetryTest, CallDisconnectedBeforeItsThreadRanPlacesNoCall)
{
    StartCall();
    // StartCall has not given the baton away, so the disconnect reaches the connection before its
    // own thread has run.
    EXPECT_EQ(caller->Disconnect(0, true), 0u);
    ASSERT_TRUE(csmtest::RunUntil([&] { return callRecord.ended; }));
    EXPECT_EQ(link->TransportsMade("TCP/IP mem#0"), 0);
    caller = nullptr;
}

// The bytes a listener wrote during a whole connection, mutated, played to a
// fresh caller: whatever they hold, the caller ends (no crash, no hang) and
// leaves no connection behind.
std::vector<uint8_t> MutateStream(std::vector<uint8_t> stream, std::mt19937& random)
{
    const int rounds = 1 + static_cast<int>(random() % 3);
    for (int r = 0; r < rounds && !stream.empty(); ++r) {
        // Past the probe, inside the frames.
        const size_t at = 7 + random() % (stream.size() - 7);
        switch (random() % 4) {
            case 0:
                stream[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1: {
                static const uint32_t edges[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 160};
                const uint32_t value = edges[random() % std::size(edges)];
                // Near the end the word may not fit: with 20 bytes and at = 17 it would reach 21,
                // and the round changes nothing.
                if (at + 4 <= stream.size()) StoreBig32(stream.data() + at, value);
                break;
            }
            case 2:
                stream.resize(at);
                break;
            case 3:
                stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(at));
                break;
        }
    }
    return stream;
}

TEST_F(CSMRetryTest, MutatedStartupStreamsEndTheConnectionCleanly)
{
    ASSERT_TRUE(ConnectBoth());
    ASSERT_EQ(caller->Disconnect(0, true), 0u);
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    caller = listener = nullptr;
    std::vector<uint8_t> stream;
    for (const auto& write : link->End(1).Writes())
        stream.insert(stream.end(), write.begin(), write.end());
    ASSERT_GT(stream.size(), 200u);

    // The seed is fixed, so a failing index repeats the same random choices for a recording of the
    // same length.
    std::mt19937 random(20261213);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        // An old record would still say ended, and RunUntil would return before the new call had
        // run.
        callRecord = {};
        // The old link has to go before the new one is made. Were the pointer just assigned, the
        // new link would install its hooks first and the old destructor would then replace them
        // with the earlier set.
        link.reset();
        link = std::make_unique<csmtest::MemoryLink>();
        link->timeScale = 20;  // the start-up's deadlines pass in few steps
        const std::vector<uint8_t> input = MutateStream(stream, random);
        link->End(0).InjectIncoming(input);
        StartCall();
        ASSERT_TRUE(csmtest::RunUntil([&] { return callRecord.ended; }));
        caller = nullptr;
        EXPECT_EQ(callRecord.states.back(), kOCStateIdle);
        EXPECT_TRUE(OpenComm::OpenConnections().empty());
    }
}

}  // namespace
