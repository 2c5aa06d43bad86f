// Two connection state machines with their transfer units over the in-memory
// link: with nothing to send the transfer ends by itself through SendFinal
// and the disconnect handshake, reason 0 on both sides; an abort from either
// side, before the transfer started or while its unit waits for the peer's
// SendFinal and acknowledgement, ends both with the abort's code; nothing of
// the connection is left. Downloads: the caller asks for files the listener
// has queued for it, over frames without the 32-bit length, and records them
// (with the database held by another process for a while or for too long: a
// file left unrecorded is kept under its download name, and the next call
// brings it again and records it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/win32/plat_log.h"
#include "platform/win32/utf.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/text_encodings.h"
#include "session/packet_frame.h"
#include "session/session_packets.h"
#include "session/csm.h"
#include "session/csm_test_env.h"
#include "session/session_errors.h"
#include "support/database_lock.h"
#include "support/identity_parts.h"
#include "transfer/transfer_engine.h"
#include "transfer/held_unit.h"
#include "receive_test_env.h"
#include "transfer_test_env.h"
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
        EXPECT_TRUE(csmtest::RunUntil([&] { return CooperativeThread::LiveRecordCountForTesting() <= recordsBefore; }));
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

// ---- downloads -------------------------------------------------------------------

class DownloadTest : public TransferEnginesTest {
protected:
    void SetUp() override
    {
        TransferEnginesTest::SetUp();
        served = mDir + "/served/";
        dest = mDir + "/downloads";
        std::filesystem::create_directories(served);
        std::filesystem::create_directories(dest);
    }

    // Writes the file and queues it for the caller on the listener's side.
    uint32_t Serve(const std::string& name, const std::string& bytes)
    {
        std::ofstream(served + name, std::ios::binary) << bytes;
        return transfertest::AddFileRecord(callerOnServer, kFileStatusToSend, served, name, bytes.size());
    }
    static uint16_t Status(uint32_t id) { return transfertest::FileStatus(id); }
    // The records of files received from the server, by name.
    std::vector<std::string> ReceivedRecords()
    {
        DB_FileIDList ids;
        const DB_FileFilters filters{serverOnCaller, kFileStatusReceived, kFileStatusReceived, kDB_NoPriorityBound, 0, 0};
        EXPECT_EQ(DB_Files_FindFilesMatching(ids, 0, 1, 0, 0, filters), 0);
        std::vector<std::string> names;
        for (const uint32_t id : ids) {
            fpb block;
            (void)DB_Files_EmptyFPB(&block);
            block.file_id = id;
            if (DB_Files_Retrieve(&block) != 0) continue;
            std::u16string name;
            DB_Files_GetNameW(&block, name);
            std::string text;
            (void)UTF16ToUTF8(name, text);
            names.push_back(text);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string Read(const std::string& path) { return recvtest::ReadFile(path); }
    std::string DatabaseFile() const
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mDir))
            if (entry.path().filename() == "VdDatabase") return entry.path().string();
        return {};
    }

    // Places the call asking for the files of `ids` into `dest`; the caller
    // offers a data block of `offer` bytes in its ModemConnect.
    void CallForDownloads(const std::vector<uint32_t>& ids, uint32_t offer)
    {
        link->EditFrames(0, kPS_ModemConnect, [offer](uint8_t* frame, size_t size) {
            const size_t payload = (frame[kPktFlags + 1] & 1) != 0 ? 38 : 34;
            ASSERT_GE(size, payload + 80);
            StoreBig32(frame + payload + 76, offer);
        });
        callerRouted.clear();
        callerHolds.routed = &callerRouted;
        StartListen();
        StartCall();
        caller->mRequestWide = UTF16FromUTF8(dest);
        for (const uint32_t id : ids) caller->mRequestList.push_back(DownloadItem{static_cast<int32_t>(id), u""});
    }
    size_t Routed(uint16_t type) const
    {
        return static_cast<size_t>(std::count(callerRouted.begin(), callerRouted.end(), type));
    }
    // What reached the caller's unit.
    std::vector<uint16_t> callerRouted;

    std::string served;
    std::string dest;
};

TEST_F(DownloadTest, AtA512ByteBlockOfferFilesArriveWholeInBlocksFramesWithoutALongLengthCanCarry)
{
    // Files of one block, of several blocks of a frame without the 32-bit
    // length (at most 0x7FFF bytes), and of several read units.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"small", recvtest::Noise(1000, 1)}, {"blocks", recvtest::Noise(100'000, 2)}, {"units", recvtest::Noise(600'000, 3)}};
    std::vector<uint32_t> ids;
    for (const auto& [name, bytes] : files) ids.push_back(Serve(name, bytes));
    CallForDownloads(ids, 512);
    ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
    caller = listener = nullptr;
    EXPECT_EQ(callRecord.endReason, 0u) << std::hex << callRecord.endReason;
    EXPECT_EQ(listenRecord.endReason, 0u) << std::hex << listenRecord.endReason;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Read(dest + "/" + name) == bytes);
    }
    // Each file once, none given up, one end of the list.
    EXPECT_EQ(Routed(kPSD_NewFile), files.size());
    EXPECT_EQ(Routed(kPSD_KillFile), 0u);
    EXPECT_EQ(Routed(kPSD_SendFinal), 1u);
    for (const uint32_t id : ids) EXPECT_EQ(Status(id), kFileStatusSent);
    EXPECT_EQ(ReceivedRecords(), (std::vector<std::string>{"blocks", "small", "units"}));
    ExpectNothingLeft();
}

// A file whose record cannot be written within the bound is not
// acknowledged, and is kept under its download name as a partial file of
// the engine's own: the next call, the lock gone, brings it again and
// records it, once. So it does where the file system keeps no birth times
// (the kept file is known by its generation number), and where it keeps
// nothing to know a file by (the kept file is moved aside, whole).
TEST_F(DownloadTest, AFileIsAcknowledgedOnlyOnceItsRecordIsWrittenThroughABusyDatabase)
{
    struct Case {
        const char* what;
        int holdSeconds;
        uint32_t waitMs;  // the receiver's bound
        bool recorded;
        bool birthTimes = true;  // the file system keeps them
        bool generations = true;
    };
    const Case cases[] = {
        {"held briefly, then released: the record waits and is written", 3, 8000, true},
        {"held past the bound: no record, no acknowledgement", 4, 500, false},
        {"held past the bound where the file system keeps no birth times", 4, 500, false, false, true},
        {"held past the bound where the file system keeps nothing to know a file by", 4, 500, false, false, false},
    };
    std::mutex eventsLock;
    std::vector<plat::EventRecord> events;
    plat::SetEventLogSink([&](const plat::EventRecord& record) {
        const std::lock_guard<std::mutex> hold(eventsLock);
        events.push_back(record);
    });
    struct SinkReset {
        ~SinkReset() { plat::SetEventLogSink({}); }
    } sinkReset;
    int round = 0;
    auto newLink = [&] {
        callRecord = {};
        listenRecord = {};
        link.reset();
        link = std::make_unique<csmtest::MemoryLink>();
        InstallUnits();
        callerUnit = listenerUnit = nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testid::IdentityParts parts(c.birthTimes, c.generations);
        const bool knowable = c.birthTimes || (c.generations && testid::KeepsGenerations(dest));
        if (round > 0) newLink();
        const std::string name = "busy" + std::to_string(++round);
        const std::string bytes = recvtest::Noise(50'000, static_cast<uint32_t>(round));
        const uint32_t id = Serve(name, bytes);
        CallForDownloads({id}, 8192);
        // The lock is taken once the file is on its way.
        ASSERT_TRUE(csmtest::RunUntil([&] { return Routed(kPSD_NewFile) == 1 || BothEnded(); }));
        ASSERT_NE(callerUnit, nullptr);
        callerUnit->unit().mRecordWaitMs = c.waitMs;
        {
            // The engines stand still until the lock is held: the test keeps the baton.
            DatabaseLock lock(DatabaseFile(), c.holdSeconds);
            ASSERT_TRUE(lock.Held());
            ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
        }
        caller = listener = nullptr;
        const std::string kept = dest + "/" + name + ".download";
        EXPECT_TRUE(Read(c.recorded ? dest + "/" + name : kept) == bytes);
        EXPECT_EQ(std::filesystem::exists(kept), !c.recorded);
        EXPECT_EQ(std::filesystem::exists(dest + "/" + name), c.recorded);
        const std::vector<std::string> records = ReceivedRecords();
        EXPECT_EQ(std::count(records.begin(), records.end(), name), c.recorded ? 1 : 0);
        // The sender moves the file on only when it was acknowledged; else it
        // keeps it waiting for the next call.
        EXPECT_EQ(Status(id), c.recorded ? kFileStatusSent : kFileStatusToSend);
        {
            // A file left unrecorded is told where the user looks.
            const std::lock_guard<std::mutex> hold(eventsLock);
            const bool told = std::any_of(events.begin(), events.end(), [&](const plat::EventRecord& e) {
                return e.type == plat::EventType::Error && e.text.find(name) != std::string::npos;
            });
            EXPECT_EQ(told, !c.recorded);
        }
        if (c.recorded) continue;

        // The next call, the lock gone: the file comes again, takes its
        // name and is recorded, once, and the sender marks it sent.
        newLink();
        CallForDownloads({id}, 8192);
        ASSERT_TRUE(csmtest::RunUntil([&] { return BothEnded(); }));
        caller = listener = nullptr;
        EXPECT_EQ(callRecord.endReason, 0u) << std::hex << callRecord.endReason;
        EXPECT_TRUE(Read(dest + "/" + name) == bytes);
        EXPECT_FALSE(std::filesystem::exists(kept));
        // Known again, it went as the engine's own; else it stands aside, whole.
        EXPECT_EQ(std::filesystem::exists(kept + " (1)"), !knowable);
        EXPECT_TRUE(knowable || Read(kept + " (1)") == bytes);
        const std::vector<std::string> after = ReceivedRecords();
        EXPECT_EQ(std::count(after.begin(), after.end(), name), 1);
        EXPECT_EQ(Status(id), kFileStatusSent);
    }
}

}  // namespace
