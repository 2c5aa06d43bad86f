// The transfer unit between two units joined without a transport: the empty
// transfer (SendFinal and its acknowledgement both ways, phase 6 once), the
// aborts of either half in each of its states, the kill of a user, the
// packets a unit refuses, set-up, the document lists and the module's texts.
#include "transfer/transfer_unit.h"

#include <gtest/gtest.h>

#include <cstring>

#include "session/csm_test_env.h"
#include "filesystem/fs_paths.h"
#include "records/db_log.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "support/temp_folder.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_threads.h"
#include "transfer_test_env.h"

namespace {

using transfertest::TransferPair;

class TransferUnitTest : public csmtest::DatabaseTest {
protected:
    void SetUp() override
    {
        csmtest::DatabaseTest::SetUp();
        ASSERT_TRUE(CooperativeThread::Initialize());
        RegisterTransferTexts();
        // Each side's contact for its peer.
        serverOnCaller = AddContact("server", "S");
        callerOnServer = AddContact("caller", "C");
    }
    void TearDown() override
    {
        CooperativeThread::Shutdown();
        csmtest::DatabaseTest::TearDown();
    }

    // Both units started as a connection starts them, nothing to send.
    void Start(TransferPair& pair)
    {
        ASSERT_EQ(pair.callerUnit().psd_init(), 0u);
        ASSERT_EQ(pair.listenerUnit().psd_init(), 0u);
        ASSERT_EQ(pair.callerUnit().psd_setup_xfer(serverOnCaller), 0u);
        ASSERT_EQ(pair.listenerUnit().psd_setup_xfer(callerOnServer), 0u);
    }
    static void StartTransfer(TransferPair& pair, uint32_t callerWho, uint32_t listenerWho)
    {
        ASSERT_EQ(pair.callerUnit().psd_start_xfer(callerWho), 0u);
        ASSERT_EQ(pair.listenerUnit().psd_start_xfer(listenerWho), 0u);
    }

    // The messages logged for a contact, oldest first.
    static std::vector<std::string> Messages(uint32_t contact) { return transfertest::LoggedMessages(contact); }

    static bool Done(FT& unit) { return unit.mSendDone && unit.mRecvDone; }

    uint32_t serverOnCaller = 0;
    uint32_t callerOnServer = 0;
};

// ---- the empty transfer ----------------------------------------------------------

TEST_F(TransferUnitTest, AnEmptyTransferEndsThroughSendFinalBothWaysAndReportsPhase6Once)
{
    TransferPair pair;
    Start(pair);
    StartTransfer(pair, serverOnCaller, callerOnServer);
    EXPECT_EQ(pair.callerUnit().mSendState, 4u) << "no file: the send state goes straight to its end";
    auto ended = [](const std::vector<int32_t>& phases) {
        return std::count(phases.begin(), phases.end(), 6) > 0 && phases.back() == 0;
    };
    ASSERT_TRUE(pair.RunUntil([&] { return ended(pair.callerPhases) && ended(pair.listenerPhases); }));

    for (auto* phases : {&pair.callerPhases, &pair.listenerPhases}) {
        EXPECT_EQ(std::count(phases->begin(), phases->end(), 6), 1) << testing::PrintToString(*phases);
        EXPECT_EQ(phases->back(), 0) << "after 6 the unit reports 0";
    }
    // Each side sent SendFinal and acknowledged the other's, once.
    for (auto* sent : {&pair.caller().sentTypes, &pair.listener().sentTypes}) {
        EXPECT_EQ(std::count(sent->begin(), sent->end(), kPSD_SendFinal), 1);
        EXPECT_EQ(std::count(sent->begin(), sent->end(), kPSD_SendFinalACK), 1);
        EXPECT_EQ(sent->size(), 2u);
    }
    for (auto* log : {&pair.callerProgress, &pair.listenerProgress}) {
        EXPECT_EQ(log->Count(prog_Sending, prog_AwaitingFinalAck), 1u);
        EXPECT_EQ(log->Count(prog_Sending, prog_End), 1u);
        EXPECT_EQ(log->Count(prog_Receiving, prog_End), 1u);
    }
    EXPECT_EQ(pair.callerUnit().GetTransferError(), 0u);
    // "No files to send." went to each contact's log, as a note.
    char noFiles[256];
    FT_RequestErrorString(kPSD_ERR_NO_FILES, noFiles);
    EXPECT_EQ(Messages(serverOnCaller), std::vector<std::string>{noFiles});

    // The orderly end leaves every thread ended; the teardown frees them.
    pair.callerUnit().psd_CompleteTransfer();
    pair.listenerUnit().psd_CompleteTransfer();
    for (FT* unit : {&pair.callerUnit(), &pair.listenerUnit()}) {
        EXPECT_TRUE(unit->mNetIOThread->has_exited());
        EXPECT_TRUE(unit->mFileInThread->has_exited());
        unit->psd_KillUser(2, true);  // the transfer is no longer active: nothing happens
        unit->psd_shutdown();
        EXPECT_FALSE(unit->ThreadsExist());
    }
    EXPECT_EQ(pair.Pump(), 0u) << "nothing was sent after the end";
}

// ---- aborts of the send half ---------------------------------------------------------

// Puts the caller's send half in `state` with one document for the listener.
void EnterSendState(FT& unit, uint32_t state, int16_t sequence = 3)
{
    psd_doc record;
    record.fileId = 41;
    record.name = u"queued.txt";
    ASSERT_NE(unit.psd_InsertRecord(record), nullptr);
    unit.mSendCount = 1;
    unit.mSendState = state;
    unit.mSendSeq = sequence;
    unit.mSendUsers = 2;  // user 2
    unit.mAckedUsers = state == 3 ? 2 : 0;
}

TEST_F(TransferUnitTest, ASendAbortInEachStateEndsBothHalvesOfThatDirection)
{
    for (uint32_t state : {1u, 2u, 3u}) {
        SCOPED_TRACE(state);
        TransferPair pair;
        Start(pair);
        // The listener has nothing to send; the caller is in the middle.
        ASSERT_EQ(pair.listenerUnit().psd_start_xfer(callerOnServer), 0u);
        FT& caller = pair.callerUnit();
        caller.mTransferActive = 1;
        EnterSendState(caller, state);

        caller.psd_AbortSend(0, true);
        EXPECT_EQ(caller.mSendState, 0u);
        EXPECT_EQ(caller.SendHead(), nullptr);
        EXPECT_EQ(caller.SendCount(), 0u);
        EXPECT_EQ(caller.mSendUsers, 0u);
        EXPECT_EQ(caller.mCompression, -2);
        EXPECT_TRUE(caller.mSendAborted);
        EXPECT_TRUE(caller.mNetIOThread->has_exited()) << "the send threads were stopped and waited for";
        EXPECT_FALSE(caller.mFileInThread->has_exited()) << "the receive threads go on";
        ASSERT_EQ(pair.caller().sentTypes, std::vector<uint16_t>{kPSD_AbortSend});

        // The receiver stops its receive half and acknowledges; the caller's
        // send half ends with the acknowledgement.
        ASSERT_TRUE(pair.RunUntil([&] { return Done(caller) && Done(pair.listenerUnit()); }));
        EXPECT_TRUE(pair.listenerUnit().mRecvAborted);
        EXPECT_EQ(pair.callerProgress.Count(prog_Sending, prog_End), 2u) << "the abort, then the acknowledgement";
    }
}

TEST_F(TransferUnitTest, ASendAbortOfOneOfTwoReceiversTakesOutThatReceiverOnly)
{
    TransferPair pair;
    Start(pair);
    FT& caller = pair.callerUnit();
    EnterSendState(caller, 3);
    caller.mSendUsers = caller.mAckedUsers = 2 | 4;  // users 2 and 3 acknowledged
    caller.psd_AbortSend(3, true);
    EXPECT_EQ(caller.mSendState, 3u);
    EXPECT_EQ(caller.mSendUsers, 2u);
    EXPECT_EQ(caller.mAckedUsers, 2u);
    EXPECT_NE(caller.SendHead(), nullptr);
    EXPECT_TRUE(pair.caller().sentTypes.empty());
}

TEST_F(TransferUnitTest, ASendAbortInStates0And4OnlyMarksTheHalf)
{
    TransferPair pair;
    Start(pair);
    StartTransfer(pair, serverOnCaller, callerOnServer);
    FT& caller = pair.callerUnit();
    ASSERT_EQ(caller.mSendState, 4u);
    caller.psd_AbortSend(0, true);
    EXPECT_TRUE(caller.mSendAborted);
    EXPECT_EQ(caller.mSendState, 4u);
    EXPECT_TRUE(pair.caller().sentTypes.empty());
    // SendFinal still goes out, and the transfer still ends.
    ASSERT_TRUE(pair.RunUntil([&] { return Done(caller) && Done(pair.listenerUnit()); }));
    EXPECT_EQ(std::count(pair.caller().sentTypes.begin(), pair.caller().sentTypes.end(), kPSD_SendFinal), 1);
}

// ---- aborts of the receive half ------------------------------------------------------

TEST_F(TransferUnitTest, AReceiveAbortInEachStateTellsTheSenderAndEnds)
{
    struct Case {
        uint32_t state;
        int16_t version;
        bool fileKept;  // the download-name rule keeps a partial file
    };
    for (const Case c : {Case{1, 56, false}, Case{2, 55, false}, Case{2, 56, true}}) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << ", version " << c.version);
        char pattern[] = "/tmp/vd-xfer-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string dir = pattern;

        TransferPair pair(c.version);
        Start(pair);
        FT& caller = pair.callerUnit();
        FT& listener = pair.listenerUnit();
        // The caller sends files to the listener (sequence 3).
        caller.mTransferActive = 1;
        EnterSendState(caller, c.state == 1 ? 2 : 3);
        listener.mRecvState = c.state;
        listener.mRecvSeq = 3;
        listener.mCurrentSender = 1;
        listener.mSendUsers = 1;
        DocRef doc = NewDocRef();
        doc->name = doc->localName = u"arriving.bin";
        doc->localPath = fscore_test::W(dir + "/arriving.bin");
        doc->fileId = 41;
        listener.mRecvList.Add(doc, 41, 0);
        if (c.state == 2) {
            ASSERT_EQ(listener.Forks().CreateDFAsync(*doc, nullptr), noErr);
            (void)doc->writeHandle.Close();
            ASSERT_EQ(listener.Forks().OpenDFAsync(*doc, kForkWrite, nullptr, false), noErr);
            ASSERT_EQ(doc->dataFork.Identity(doc->arrivalFile), 0u);  // the file this receive writes
            listener.mCurrentRecvDoc = doc;
        }

        listener.psd_AbortReceive(1, true, 0, 0, {}, 0);
        EXPECT_EQ(listener.mRecvState, 0u);
        EXPECT_TRUE(listener.mRecvList.empty());
        EXPECT_EQ(listener.mRecvList.ById(41), nullptr);
        EXPECT_TRUE(doc->released) << "what still holds it finds it let go";
        EXPECT_EQ(listener.mCurrentRecvDoc, nullptr);
        EXPECT_TRUE(listener.mRecvDone);
        EXPECT_TRUE(listener.mFileInThread->has_exited());
        EXPECT_EQ(pair.listener().sentTypes, (std::vector<uint16_t>{kPSD_AbortReceive, kPSD_SendFinalACK}));
        if (c.state == 2) {
            EXPECT_EQ(fscore_test::Exists(dir + "/arriving.bin"), c.fileKept);
        }

        // The sender stops sending to that receiver, and its half ends.
        ASSERT_TRUE(pair.RunUntil([&] { return caller.mSendDone; }));
        EXPECT_EQ(caller.mSendState, 0u);
        EXPECT_TRUE(caller.mSendAborted);
        EXPECT_EQ(caller.SendHead(), nullptr);
        EXPECT_FALSE(caller.mSendError) << "reason 0 is no error";
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

TEST_F(TransferUnitTest, AnAbortReceiveCountsOnlyFromAReceiverOfThisSendSequence)
{
    const struct {
        const char* name;
        uint16_t sender;
        uint16_t sequence;
        bool aborts;
    } cases[] = {
        {"no user number", 0, 3, false},
        {"a user not sent to", 1, 3, false},
        {"another sequence", 2, 4, false},
        {"the receiver of this sequence", 2, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferPair pair;
        Start(pair);
        FT& caller = pair.callerUnit();
        caller.mTransferActive = 1;
        EnterSendState(caller, 3);
        AbortReceivePayload payload{c.sequence, 14, "queued.txt", 0xFFD5, 41};
        Packet packet = BuildAbortReceive(payload, caller.Options(1));
        const uint8_t* frame = packet.data();
        caller.General_Router({frame, packet.size()}, kPSD_AbortReceive, c.sender, 1);
        EXPECT_EQ(caller.mSendState, c.aborts ? 0u : 3u);
        EXPECT_EQ(static_cast<bool>(caller.mSendError), c.aborts);
    }
    // Reason 14 gives one message: the duplicate on the remote machine.
    const auto messages = Messages(serverOnCaller);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Not sending file \"queued.txt\" because duplicate exists on remote machine.");
}

TEST_F(TransferUnitTest, TheKillOfAUserAbortsBothHalvesWhileTheTransferIsActive)
{
    TransferPair pair;
    Start(pair);
    FT& caller = pair.callerUnit();
    EnterSendState(caller, 2);
    caller.mRecvState = 1;
    caller.mRecvSeq = 8;
    caller.mCurrentSender = 2;
    caller.psd_KillUser(2, true);
    EXPECT_EQ(caller.mSendState, 0u);
    EXPECT_EQ(caller.mRecvState, 0u);
    EXPECT_TRUE(caller.mSendAborted);
    EXPECT_TRUE(caller.mRecvAborted);
    EXPECT_EQ(pair.caller().sentTypes,
              (std::vector<uint16_t>{kPSD_AbortSend, kPSD_AbortReceive, kPSD_SendFinalACK}));
    // Once more: the receive half was acknowledged already.
    caller.psd_KillUser(2, true);
    EXPECT_EQ(pair.caller().sentTypes.size(), 3u);
}

// ---- what a unit refuses ----------------------------------------------------------

TEST_F(TransferUnitTest, TransferPacketsThatDoNotHoldTheirLayoutEndTheConnectionAsLostPackets)
{
    TransferPair pair;
    Start(pair);
    FT& unit = pair.listenerUnit();
    for (uint16_t type : {kPSD_AbortSend, kPSD_AbortReceive}) {
        Packet empty = BuildEmptyTransferPacket(type, unit.Options(1));
        unit.General_Router({empty.data(), empty.size()}, type, 1, 0);
    }
    EXPECT_EQ(pair.listener().lostPackets, 2);
    // Unknown types, and packets whose handlers take no payload, pass.
    for (uint16_t type : std::initializer_list<uint16_t>{kPSD_NewBlock35, 99, kPSD_SendFinalACK}) {
        Packet packet = BuildAbortSend(1, unit.Options(1));
        unit.General_Router({packet.data(), packet.size()}, type, 1, 0);
    }
    EXPECT_EQ(pair.listener().lostPackets, 2);
}

// ---- set-up ---------------------------------------------------------------------------

TEST_F(TransferUnitTest, SetUpReadsTheContactsRightsAndTheReceiveFolder)
{
    const std::string dir = mDir + "/downloads";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const uint32_t contact = AddContact("rights", "CSehX");
    TransferPair pair;
    FT& unit = pair.callerUnit();
    pair.caller().comm.mRequestWide = fscore_test::W(dir);
    ASSERT_EQ(unit.psd_init(), 0u);
    ASSERT_EQ(unit.psd_setup_xfer(contact), 0u);
    EXPECT_EQ(unit.mPeerContactName, "rights");
    EXPECT_EQ(unit.mRsrcSidecar, 1);
    EXPECT_EQ(unit.mNameMode, 1u);
    EXPECT_EQ(unit.mTrustRecordSize, 1);
    EXPECT_EQ(unit.mMayReceive, 1) << "a download destination receives";
    EXPECT_EQ(unit.mMaySend, 0);
    EXPECT_EQ(unit.mMayReplace, 1);
    EXPECT_EQ(unit.psdRecvPath, fscore_test::W(dir + "/"));
    EXPECT_EQ(unit.mRecvFolderExists, 1);
    EXPECT_NE(unit.mReceiveVolumeDiskSectorSize, 0u);
    EXPECT_TRUE(unit.Forks().Store().sidecar);

    // An unknown contact fails the set-up and marks the transfer's error.
    EXPECT_NE(pair.listenerUnit().psd_setup_xfer(987654), 0u);
    EXPECT_EQ(pair.listenerUnit().GetTransferError(), kPSD_ERR_OCCURRED);
}

// ---- document lists ------------------------------------------------------------------

TEST_F(TransferUnitTest, TheSendListStaysInStepWithItsMap)
{
    TransferPair pair;
    FT& unit = pair.callerUnit();
    for (uint64_t id : {10, 20, 30}) {
        psd_doc record;
        record.fileId = id;
        ASSERT_NE(unit.psd_InsertRecord(record), nullptr);
        ++unit.mSendCount;
    }
    auto ids = [&] {
        std::vector<uint64_t> out;
        for (DocHandle d = unit.SendHead(); d; d = d->next)
            out.push_back(d->fileId);
        EXPECT_EQ(out.size(), unit.mSendMap.size());
        for (uint64_t id : out)
            EXPECT_EQ(unit.mSendMap.at(static_cast<uint32_t>(id))->fileId, id);
        return out;
    };
    unit.psd_DeleteRecord(7);
    EXPECT_EQ(ids(), (std::vector<uint64_t>{10, 20, 30})) << "a position beyond the list changes nothing";
    DocHandle middle = unit.mSendMap.at(20);
    unit.RemoveTheFile(middle);
    EXPECT_EQ(middle, unit.mSendMap.at(30)) << "the walk goes on with the successor";
    EXPECT_EQ(ids(), (std::vector<uint64_t>{10, 30}));
    EXPECT_EQ(unit.mSendCount, 2u);
    unit.psd_RemoveTheFile(1);
    EXPECT_EQ(ids(), std::vector<uint64_t>{10});
    EXPECT_EQ(unit.mSendTail, unit.SendHead());
    plat::FileHandle closed;
    EXPECT_EQ(unit.doc_CloseFileFork(closed), noErr);
    unit.psd_ClearDocList();
    EXPECT_EQ(ids(), std::vector<uint64_t>{});
    EXPECT_EQ(unit.mSendCount, 0u);
    EXPECT_EQ(unit.mSendTail, nullptr);
}

// ---- texts ------------------------------------------------------------------------------

TEST_F(TransferUnitTest, ModuleNineCodesAndFileMessagesHaveTheirTexts)
{
    auto text = [](uint32_t code) {
        char out[256];
        FT_RequestErrorString(code, out);
        return std::string(out);
    };
    auto moduleText = [](int16_t index) {
        char out[256];
        return std::string(GetModuleString(kMODULE_PSD, index, out));
    };
    const struct {
        uint32_t code;
        int16_t index;
    } texts[] = {{0x90001, 15}, {0x90002, 15}, {0x90003, 1},  {0x90005, 2},  {0x90006, 3},  {0x90007, 5},
                 {0x90008, 6},  {0x9000D, 11}, {0x9000E, 13}, {0x9000F, 12}, {0x90010, 14}, {0x9006E, 110}};
    for (const auto& t : texts) {
        EXPECT_EQ(text(t.code), moduleText(t.index)) << std::hex << t.code;
        EXPECT_FALSE(text(t.code).empty()) << std::hex << t.code;
    }
    EXPECT_EQ(text(kPSD_ERR_OCCURRED), "Errors occurred during file transfer.  Check the log for details.");
    EXPECT_EQ(text(0), "");
    char folderNotFound[256];
    fs_OSErrString(static_cast<uint32_t>(static_cast<uint16_t>(-120)), folderNotFound);
    EXPECT_EQ(text(0x9FF88), folderNotFound) << "other codes read as the file system's text";

    // Per-file messages: the name given (no record has id 0), the error's text.
    const std::string missing = text(0x9FFD5);
    const struct {
        uint16_t kind;
        uint32_t error;
        std::string expected;
    } messages[] = {
        {kMsgDuplicateRemote, 0, "Not sending file \"a.txt\" because duplicate exists on remote machine."},
        {kMsgNotSending, 0x9FFD5, "Not sending file \"a.txt\".  " + missing},
        {kMsgNoReceiveMailbox, 0x9FFD5,
         "Could not receive files because \"Received\" mailbox could not be located.  " + missing},
        {203, 0x9FFD5,
         "Not sending file \"a.txt\" because an error occurred while writing to the file on remote machine: " +
             missing},
        {99, 0x9FFD5, missing},
    };
    for (const auto& m : messages)
        EXPECT_EQ(psd_FormatFileMessage(m.kind, m.error, 0, "a.txt"), m.expected) << m.kind;
    // Long names are cut, and so is the message.
    EXPECT_EQ(psd_FormatFileMessage(kMsgDuplicateRemote, 0, 0, std::string(300, 'n')).find(std::string(100, 'n')),
              std::string::npos);
    EXPECT_LE(psd_FormatFileMessage(kMsgNotSending, 0x90010, 0, std::string(300, 'n')).size(), 255u);

    // The texts both sides log about one file, each with as many places for
    // texts as values it is given (a missing one would log nothing, one
    // with more places would read past its values).
    const struct {
        int16_t index;
        size_t values;
    } fileTexts[] = {{50, 2}, {55, 2}, {58, 1}, {59, 1}, {60, 2}, {61, 2}, {62, 2}, {63, 1}, {64, 2},
                     {65, 2}, {66, 2}, {67, 2}, {68, 2}, {69, 3}, {70, 1}, {71, 1}, {72, 1}, {73, 1},
                     {74, 2}, {75, 2}, {81, 1}, {83, 2}, {84, 1}, {85, 2}, {86, 1}, {114, 1}, {117, 3}};
    for (const auto& t : fileTexts) {
        const std::string found = moduleText(t.index);
        size_t places = 0;
        for (size_t at = 0; (at = found.find('%', at)) != std::string::npos; at += 2) {
            EXPECT_EQ(found[at + 1], 's') << 9000 + t.index << ": " << found;
            ++places;
        }
        EXPECT_EQ(places, t.values) << 9000 + t.index << ": " << found;
    }
}

// The texts of module-9 codes read as written English, word for word.
TEST(TransferTexts, CodesReadAsWrittenEnglish)
{
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {kPSD_ERR_DOWNLOADS_MISSING,
         "Some files that were requested for download could not be sent from the server, or are no longer available."},
    };
    for (const auto& c : cases) {
        char text[256] = {};
        FT_RequestErrorString(c.code, text);
        EXPECT_EQ(std::string(text), c.text) << std::hex << c.code;
    }
}

// Texts cut to a field's length (names in log lines, contact texts) lose a
// whole character rather than leave part of a UTF-8 sequence behind; bytes
// that are not UTF-8 are cut at the limit.
TEST(TransferTexts, ACutNeverSplitsAUtf8Sequence)
{
    const struct {
        std::string text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 4, "abc"},
        {"ab\xC3\xA9", 3, "ab"},                   // two-byte sequence
        {"a\xE6\x96\x87", 3, "a"},                 // three-byte sequence
        {"a\xF0\x9F\x98\x80", 4, "a"},             // four-byte sequence
        {"a\xF0\x9F\x98\x80" "b", 5, "a\xF0\x9F\x98\x80"},  // cut just after it
        {std::string(8, '\x80'), 5, std::string(5, '\x80')},  // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(CutText(c.text, c.limit), c.expected) << c.text << " at " << c.limit;
}

}  // namespace
