// Two connection state machines with their transfer units over the in-memory
// link: with nothing to send the transfer ends by itself through SendFinal
// and the disconnect handshake, reason 0 on both sides; an abort from either
// side, before the transfer started or while its unit waits for the peer's
// SendFinal and acknowledgement, ends both with the abort's code; nothing of
// the connection is left.
#include <gtest/gtest.h>

#include "runtime/cooperative_thread.h"
#include "session/csm.h"
#include "session/csm_test_env.h"
#include "session/session_errors.h"
#include "transfer/transfer_engine.h"
#include "transfer/held_unit.h"
#include "transfer/transfer_unit.h"

namespace {

class TransferEnginesTest : public csmtest::TwoEngines {
protected:
    void SetUp() override
    {
        csmtest::TwoEngines::SetUp();
        RegisterTransferTexts();
        InstallUnits();
        recordsBefore = CooperativeThread::LiveRecordCountForTesting();
    }

    // Every state machine made on the link gets a held transfer unit.
    void InstallUnits()
    {
        CSMHooks hooks = GetCSMHooks();
        hooks.newTransferUnit = [this](CSM& connection) -> std::unique_ptr<TransferUnit> {
            const bool calling = connection.Direction() == 3;
            auto unit = std::make_unique<transfertest::HeldUnit>(connection, calling ? callerHolds : listenerHolds);
            (calling ? callerUnit : listenerUnit) = unit.get();
            return unit;
        };
        (void)SetCSMHooks(hooks);
    }

    // Nothing of either connection is left: no connection object and no
    // cooperative thread (the two connection threads and the ten transfer
    // threads are given up and freed).
    void ExpectNothingLeft()
    {
        EXPECT_TRUE(OpenComm::OpenConnections().empty());
        EXPECT_TRUE(csmtest::RunUntil(
            [&] { return CooperativeThread::LiveRecordCountForTesting() <= recordsBefore; }, 30));
    }

    transfertest::HeldUnit::Holds callerHolds;
    transfertest::HeldUnit::Holds listenerHolds;
    transfertest::HeldUnit* callerUnit = nullptr;
    transfertest::HeldUnit* listenerUnit = nullptr;
    size_t recordsBefore = 0;
};

TEST_F(TransferEnginesTest, WithNothingToSendBothEndThroughSendFinalAndTheDisconnectHandshake)
{
    StartListen();
    StartCall();
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    caller = listener = nullptr;
    for (const auto* record : {&callRecord, &listenRecord}) {
        EXPECT_EQ(record->endReason, 0u) << std::hex << record->endReason;
        EXPECT_EQ(record->disconnectError, 0u);
        EXPECT_EQ(record->lastCallControlState, kCCS_NOT_CONNECTED);
        EXPECT_NE(std::find(record->states.begin(), record->states.end(), kOCStateTransferring),
                  record->states.end());
        EXPECT_LE(std::count(record->states.begin(), record->states.end(), kOCStateHeld), 1);
        EXPECT_EQ(record->states.back(), kOCStateIdle);
    }
    // At least one side saw its transfer end first (phase 6) and asked for
    // the end.
    EXPECT_TRUE(std::count(callRecord.states.begin(), callRecord.states.end(), kOCStateHeld) +
                    std::count(listenRecord.states.begin(), listenRecord.states.end(), kOCStateHeld) >=
                1);
    ExpectNothingLeft();
}

TEST_F(TransferEnginesTest, AnAbortFromEitherSideInEachStateEndsBothWithItsCode)
{
    constexpr uint32_t kAbortCode = 0x90008;  // "Other machine timed out, transfer aborted."
    struct Case {
        const char* name;
        bool callerAborts;
        bool holdStart;     // the transfer has not started on either side
        bool holdIncoming;  // the aborting side never hears the peer's SendFinal or acknowledgement
    };
    const Case cases[] = {
        {"caller, before the transfer starts", true, true, false},
        {"listener, before the transfer starts", false, true, false},
        {"caller, waiting for the peer's SendFinal", true, false, true},
        {"listener, waiting for the peer's SendFinal", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        callRecord = {};
        listenRecord = {};
        link.reset();  // the old link puts the hooks back first
        link = std::make_unique<csmtest::MemoryLink>();
        InstallUnits();
        callerUnit = listenerUnit = nullptr;
        callerHolds = listenerHolds = {};
        transfertest::HeldUnit::Holds& aborting = c.callerAborts ? callerHolds : listenerHolds;
        callerHolds.start = listenerHolds.start = c.holdStart;
        aborting.incoming = c.holdIncoming;

        ASSERT_TRUE(ConnectBoth());
        transfertest::HeldUnit* unit = c.callerAborts ? callerUnit : listenerUnit;
        ASSERT_NE(unit, nullptr);
        if (c.holdIncoming) {
            // Its SendFinal is out; the peer's answer never reaches it.
            ASSERT_TRUE(csmtest::RunUntil([&] { return unit->unit().mSendState == 0 && unit->started; }));
            CooperativeThread::YieldToAnyThread(0);
            EXPECT_FALSE(unit->unit().mSendDone);
        }
        CSM* side = c.callerAborts ? caller : listener;
        ASSERT_EQ(side->Disconnect(kAbortCode, true), 0u);
        ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
        caller = listener = nullptr;
        EXPECT_EQ(callRecord.endReason, kAbortCode) << std::hex << callRecord.endReason;
        EXPECT_EQ(listenRecord.endReason, kAbortCode) << std::hex << listenRecord.endReason;
        ExpectNothingLeft();
    }
}

}  // namespace
