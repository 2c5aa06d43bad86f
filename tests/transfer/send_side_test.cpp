// The sending half of a transfer unit against a receiver played by the test:
// the listening unit sends the files queued for its caller, the test reads
// every packet it sends (RequestSend, NewFile, NewBlock, KillFile, SendFinal),
// answers with AckSend verdicts, decisions and ReceivedFileACKs of its own
// making, and checks the bytes, the CRCs, the records and the logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_streams.h"
#include "database/db_core.h"
#include "records/db_jobs.h"
#include "records/file_records.h"
#include "records/var_data.h"
#include "runtime/xml_plist.h"
#include "session/csm.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_log.h"
#include "platform/win32/sys_calls.h"
#include "platform/win32/utf.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "session/csm_test_env.h"
#include "session/session_engine_hooks.h"
#include "support/database_lock.h"
#include "support/hang_limit.h"
#include "support/identity_parts.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_threads.h"
#include "support/database_lock.h"
#include "transfer_test_env.h"

namespace {

using transfertest::FakeTransferConnection;
using transfertest::TransferPair;

// What the receiver saw of one file.
struct SeenFile {
    NewFilePayload head;
    std::string data;          // the data fork, decompressed
    uint32_t lastCrc = 0;      // the CRC of its last NewBlock
    bool killed = false;       // a KillFile came for it
    size_t blocks = 0;
    size_t compressedBlocks = 0;
    size_t compressedAfterPlain = 0;  // compressed blocks that came after a plain one
    bool sawPlain = false;
    std::vector<uint8_t> outputConfig;  // the file's side data as it arrived
    std::string jobTicket, metaData;
};

struct FileEvent {
    std::string code, fullPath, relativePath;
    double size;
};
std::vector<FileEvent> gFileEvents;
void OnFileEvent(BrowserClient*, uint32_t, uint32_t, const char* code, const char* fullPath, const char* relativePath, double size)
{
    gFileEvents.push_back({code, fullPath, relativePath, size});
}

// The receiver the test plays: it reads the sending unit's packets and
// answers them.
class ScriptedReceiver {
public:
    ScriptedReceiver(FT& unit, FakeTransferConnection& link) : mUnit(unit), mLink(link) {}

    // Runs the unit's idle step and its threads until nothing new comes for
    // `quietRounds` rounds while none of its threads has work in hand
    // (transfertest::SettleRounds); the packets sent meanwhile are read.
    void Run(int quietRounds = 30)
    {
        EXPECT_TRUE(transfertest::SettleRounds(
            [&] {
                int32_t phase = 0;
                EXPECT_EQ(mUnit.psd_idle(phase), 0u);
                CooperativeThread::YieldToAnyThread(1);
                return Read();
            },
            {&mUnit}, quietRounds))
            << "the unit's threads never settled";
    }
    // Runs until `done` holds (within the hang limit).
    bool RunUntil(const std::function<bool()>& done)
    {
        return testlimits::RepeatUntil(done, [&] {
            int32_t phase = 0;
            EXPECT_EQ(mUnit.psd_idle(phase), 0u);
            CooperativeThread::YieldToAnyThread(1);
            (void)Read();
        });
    }

    void Entries(const std::vector<AckSendEntry>& entries, bool replace = false)
    {
        AckSendBuilder packets(Version(), 8192);
        for (const AckSendEntry& entry : entries)
            packets.Append(entry);
        AckSendHead head;
        head.user = 1;
        head.replace = replace ? 1 : 0;
        Route(packets.Finish(head, Options()));
    }
    void Decision(bool accept, uint16_t code = 0, std::vector<uint16_t> compressors = {kCompressorZlib},
                  uint64_t shortfall = 0)
    {
        AckSendHead head;
        head.user = 1;
        AckSendDecision decision;
        decision.accept = accept ? 1 : 0;
        decision.code = code;
        decision.compressionField = kCompressorListFollows;
        decision.compressors = std::move(compressors);
        decision.shortfall = shortfall;
        Route(BuildAckSendDecision(head, decision, Version(), Options()));
    }
    // Accepts every announced file.
    void AcceptAll(std::vector<uint16_t> compressors = {kCompressorZlib})
    {
        std::vector<AckSendEntry> entries;
        for (const RequestSendEntry& entry : announced) entries.push_back({entry.fileId32, kVerdictAccepted, 0});
        Entries(entries);
        Decision(true, 0, std::move(compressors));
    }
    void Ack(uint32_t fileId, uint32_t crc)
    {
        Route(BuildReceivedFileAck({fileId, 1, crc}, Options()));
    }
    void FinalAck() { Route(BuildEmptyTransferPacket(kPSD_SendFinalACK, Options())); }

    std::vector<RequestSendEntry> announced;
    std::vector<uint16_t> types;  // every packet type in order
    std::map<uint32_t, SeenFile> files;  // by file id
    std::vector<uint32_t> order;  // file ids in NewFile order
    std::vector<uint32_t> killedNumbers;  // the file number of each KillFile
    RequestSendHead lastHead;

private:
    int16_t Version() { return mLink.commonVersion; }
    FrameOptions Options() const { return FrameOptions{2u, 8192}; }
    void Route(Packet packet)
    {
        ASSERT_TRUE(packet);
        const uint8_t* frame = packet.data();
        const std::span<const uint8_t> view(frame, static_cast<size_t>(GetPacketLength(frame)) + kPacketTrailerSize);
        (void)mUnit.RouteTransferPacket(view, GetPacketType(frame), 1, GetPacketVersion(frame));
    }

    bool Read()
    {
        bool any = false;
        while (!mLink.outbox.empty()) {
            any = true;
            Packet packet = std::move(mLink.outbox.front());
            mLink.outbox.pop_front();
            const uint8_t* frame = packet.data();
            const std::span<const uint8_t> view(frame,
                                                static_cast<size_t>(GetPacketLength(frame)) + kPacketTrailerSize);
            const uint16_t type = GetPacketType(frame);
            types.push_back(type);
            switch (type) {
                case kPSD_RequestSend: {
                    std::vector<RequestSendEntry> entries;
                    EXPECT_TRUE(ReadRequestSend(view, Version(), lastHead, entries));
                    announced.insert(announced.end(), entries.begin(), entries.end());
                    break;
                }
                case kPSD_NewFile: {
                    NewFilePayload head;
                    EXPECT_TRUE(ReadNewFile(view, head));
                    files[head.fileId].head = head;
                    order.push_back(head.fileId);
                    mCurrent = &files[head.fileId];
                    mUnitBytes.clear();
                    break;
                }
                case kPSD_NewBlock: {
                    NewBlockPayload block;
                    EXPECT_TRUE(ReadNewBlock(view, Version(), block));
                    EXPECT_NE(mCurrent, nullptr);
                    if (!mCurrent) break;
                    ++mCurrent->blocks;
                    mCurrent->lastCrc = block.crc;
                    if (block.compression == kBlockPlain) {
                        mCurrent->data.append(block.data.begin(), block.data.end());
                        mCurrent->sawPlain = true;
                        break;
                    }
                    ++mCurrent->compressedBlocks;
                    if (mCurrent->sawPlain) ++mCurrent->compressedAfterPlain;
                    mUnitBytes.append(block.data.begin(), block.data.end());
                    if (block.compression == kBlockCompressedLast) {
                        std::string out(311296, '\0');
                        uLongf length = out.size();
                        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                                             reinterpret_cast<const Bytef*>(mUnitBytes.data()), mUnitBytes.size()),
                                  Z_OK);
                        mCurrent->data.append(out.data(), length);
                        mUnitBytes.clear();
                    }
                    break;
                }
                case kPSD_KillFile: {
                    uint32_t number = 0;
                    EXPECT_TRUE(ReadFileNumberPacket(view, number));
                    killedNumbers.push_back(number);
                    if (mCurrent) mCurrent->killed = true;
                    break;
                }
                case kPSD_SendOutputConfig: {
                    std::span<const uint8_t> bytes;
                    EXPECT_TRUE(ReadOutputConfig(view, Version(), bytes));
                    if (mCurrent) mCurrent->outputConfig.assign(bytes.begin(), bytes.end());
                    break;
                }
                case kPSD_SendJobTicket:
                case kPSD_MetaData: {
                    TextPiece piece;
                    EXPECT_TRUE(ReadTextPiece(view, Version(), piece));
                    if (!mCurrent) break;
                    std::string& text = type == kPSD_MetaData ? mCurrent->metaData : mCurrent->jobTicket;
                    text.resize(piece.total);
                    std::copy(piece.piece.begin(), piece.piece.end(), text.begin() + piece.offset);
                    break;
                }
                default:
                    break;
            }
        }
        return any;
    }

    FT& mUnit;
    FakeTransferConnection& mLink;
    SeenFile* mCurrent = nullptr;
    std::string mUnitBytes;
};

class SendSideTest : public csmtest::DatabaseTest {
protected:
    void SetUp() override
    {
        csmtest::DatabaseTest::SetUp();
        ASSERT_TRUE(CooperativeThread::Initialize());
        RegisterTransferTexts();
        callerOnServer = AddContact("caller", "C");
        mFiles = mDir + "/offered/";
        ASSERT_EQ(::mkdir(mFiles.c_str(), 0700), 0);
        gFileEvents.clear();
        SessionEngineHooks hooks{};
        hooks.RaiseFileEvent = &OnFileEvent;
        mHooksBefore = RegisterSessionEngineHooks(hooks);
    }
    void TearDown() override
    {
        (void)RegisterSessionEngineHooks(mHooksBefore);
        CooperativeThread::Shutdown();
        csmtest::DatabaseTest::TearDown();
    }

    // Writes the file and queues it for the caller (status 100); its id.
    uint32_t Offer(const std::string& name, const std::string& bytes, uint32_t priority = 0)
    {
        std::ofstream(mFiles + name, std::ios::binary) << bytes;
        return Queue(name, bytes.size(), priority);
    }
    // Queues the file `name` of the files folder, its record changed by
    // `edit` (when given) before it is added.
    uint32_t Queue(const std::string& name, uint64_t size, uint32_t priority = 0,
                   const std::function<void(fpb&)>& edit = {})
    {
        return transfertest::AddFileRecord(callerOnServer, kFileStatusToSend, mFiles, name, size, priority, edit);
    }
    uint32_t Record(uint32_t contact, uint16_t status, const std::string& name)
    {
        return transfertest::AddFileRecord(contact, status, mFiles, name);
    }
    static uint16_t Status(uint32_t id) { return transfertest::FileStatus(id); }
    std::vector<std::string> Messages() { return transfertest::LoggedMessages(callerOnServer); }
    bool Logged(const std::string& part)
    {
        const auto all = Messages();
        return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.find(part) != m.npos; });
    }

    // The listening unit, started towards the caller (or `who`) as a
    // connection starts it.
    void Start(TransferPair& pair, uint32_t who = 0)
    {
        FT& unit = pair.listenerUnit();
        if (who == 0) who = callerOnServer;
        pair.listener().comm.mConnectedClient = who;
        ASSERT_EQ(unit.psd_init(), 0u);
        ASSERT_EQ(unit.psd_setup_xfer(who), 0u);
        ASSERT_EQ(unit.psd_start_xfer(who), 0u);
    }

    static std::string Random(size_t size, uint32_t seed)
    {
        std::mt19937 random(seed);
        std::string out(size, '\0');
        for (char& c : out) c = static_cast<char>(random());
        return out;
    }
    static std::string Text(size_t size)
    {
        std::string out;
        for (int line = 0; out.size() < size; ++line) out += "line " + std::to_string(line) + " of a text that compresses well\n";
        out.resize(size);
        return out;
    }
    static uint32_t Crc(const std::string& bytes)
    {
        return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    }

    uint32_t callerOnServer = 0;
    std::string mFiles;
    SessionEngineHooks mHooksBefore{};
};

// ---- the main road -------------------------------------------------------------------

TEST_F(SendSideTest, AcceptedFilesGoOutWholeWithTheirCrcAndAcknowledgedOnesBecomeSent)
{
    // Sizes around the read unit (259,752 bytes at version 56) and 64 KiB,
    // text that compresses and bytes that do not, and files whose read units
    // stop shrinking part way (they are deflated several at a time: those
    // after the first that does not shrink still go plain).
    constexpr size_t kUnit = 259752;
    const std::vector<std::pair<std::string, std::string>> offered = {
        {"empty", ""},
        {"one", "x"},
        {"unit-1", Random(259751, 1)},
        {"unit+1", Random(259753, 2)},
        {"text", Text(700000)},
        {"65537", Random(65537, 3)},
        {"text-random-text", Text(2 * kUnit) + Random(kUnit, 4) + Text(3 * kUnit)},
        {"random-text", Random(kUnit, 5) + Text(3 * kUnit + 1000)},
    };
    std::map<uint32_t, std::string> bytes;
    std::map<std::string, uint32_t> ids;
    for (const auto& [name, content] : offered) bytes[ids[name] = Offer(name, content)] = content;

    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    ASSERT_EQ(receiver.announced.size(), offered.size());
    EXPECT_EQ(receiver.lastHead.last, 1);
    EXPECT_EQ(receiver.lastHead.listCount, offered.size());
    uint64_t total = 0;
    for (const RequestSendEntry& entry : receiver.announced) {
        ASSERT_TRUE(bytes.count(entry.fileId32));
        EXPECT_EQ(entry.dataLength, bytes[entry.fileId32].size());
        total += entry.dataLength;
    }
    EXPECT_EQ(receiver.lastHead.totalBytes, total);
    EXPECT_EQ(pair.listenerUnit().mSendState, 2u);

    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.size() == offered.size() && pair.listenerUnit().mSendState == 0; }));
    ASSERT_EQ(receiver.types.back(), kPSD_SendFinal);
    for (const auto& [id, content] : bytes) {
        SCOPED_TRACE(id);
        const SeenFile& seen = receiver.files[id];
        EXPECT_FALSE(seen.killed);
        EXPECT_EQ(seen.head.dataLength, content.size());
        EXPECT_TRUE(seen.data == content) << seen.data.size() << " bytes arrived of " << content.size();
        // Every block carries the running CRC; the last one the whole file's.
        EXPECT_EQ(content.empty() ? 0u : seen.lastCrc, Crc(content));
        EXPECT_EQ(seen.blocks == 0, content.empty());
    }
    // The text went compressed, the random bytes plain after their first unit.
    const uint32_t textId = ids["text"];
    EXPECT_GT(receiver.files[textId].compressedBlocks, 0u);
    // Once a unit of a file does not shrink, the rest of the file is plain.
    for (const auto& [name, content] : offered) {
        SCOPED_TRACE(name);
        EXPECT_EQ(receiver.files[ids[name]].compressedAfterPlain, 0u);
    }
    EXPECT_GT(receiver.files[ids["text-random-text"]].compressedBlocks, 0u);
    EXPECT_EQ(receiver.files[ids["random-text"]].compressedBlocks, 0u);

    // Acknowledgements: the right CRC, a peer that computed none, a wrong one.
    const uint32_t good = ids["unit-1"];
    const uint32_t unchecked = ids["unit+1"];
    const uint32_t wrong = ids["text"];
    receiver.Ack(good, Crc(bytes[good]));
    receiver.Ack(unchecked, 0);
    receiver.Ack(wrong, Crc(bytes[wrong]) ^ 1);
    EXPECT_EQ(Status(good), kFileStatusSent);
    EXPECT_EQ(Status(unchecked), kFileStatusSent);
    EXPECT_EQ(Status(wrong), kFileStatusToSend) << "a CRC mismatch leaves the record as it was";
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "CRC=%08X", Crc(bytes[good]));
    EXPECT_TRUE(Logged(std::string("Sent \"unit-1\"")));
    EXPECT_TRUE(Logged(crcText));
    EXPECT_TRUE(Logged("does not match remote file CRC"));
    ASSERT_EQ(gFileEvents.size(), 2u) << "FileSent for each acknowledged file, none for the mismatch";
    EXPECT_EQ(gFileEvents[0].code, "FileSent");
    EXPECT_EQ(gFileEvents[0].fullPath, mFiles + "unit-1");
    EXPECT_EQ(gFileEvents[0].size, 259751.0);
    EXPECT_NE(pair.listenerUnit().GetTransferError(), 0u);

    receiver.FinalAck();
    EXPECT_EQ(pair.listenerUnit().mSendDone, 1);
}

// A file sent whole that its receiver never confirmed it stored, and one it
// confirmed whose record could not be marked sent here (another program
// holds the database locked), each have their line, whole: what becomes of
// the file is told as it is for a contact's queue (it goes again with the
// next transfer) and for a page's call, whose temporary contact ends with it.
TEST_F(SendSideTest, AFileNotConfirmedOrNotRecordedIsToldWhatBecomesOfIt)
{
    std::string database;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mDir))
        if (entry.path().filename() == "VdDatabase") database = entry.path().string();
    ASSERT_FALSE(database.empty());
    std::mutex eventsLock;
    std::vector<std::string> errors;  // the event log's error lines
    plat::SetEventLogSink([&](const plat::EventRecord& record) {
        const std::lock_guard<std::mutex> hold(eventsLock);
        if (record.type == plat::EventType::Error) errors.push_back(record.text);
    });
    struct SinkReset {
        ~SinkReset() { plat::SetEventLogSink({}); }
    } sinkReset;
    const struct {
        bool temporary;
        const char* unconfirmed;
        const char* unrecorded;
    } cases[] = {
        {false,
         "The remote machine did not confirm that it stored \"unconfirmed-queued\"; the file is not marked as sent and "
         "goes again with the next transfer.",
         "Sent \"unrecorded-queued\": the remote machine stored it, but it could not be marked as sent here because "
         "another connection or program held the database locked for more than 0.1 seconds; it stays queued and goes "
         "again with the next transfer."},
        {true,
         "The remote machine did not confirm that it stored \"unconfirmed-call\"; the file counts as not sent, and "
         "only a new upload sends it again.",
         "Sent \"unrecorded-call\": the remote machine stored it, but it could not be recorded here because another "
         "connection or program held the database locked for more than 0.1 seconds."},
    };
    for (const auto& c : cases) {
        const std::string suffix = c.temporary ? "-call" : "-queued";
        SCOPED_TRACE(suffix);
        const uint32_t unconfirmed = Offer("unconfirmed" + suffix, "never confirmed");
        const uint32_t unrecorded = Offer("unrecorded" + suffix, "confirmed, not recorded");
        TransferPair pair;
        pair.listener().comm.mDeleteTempClient = c.temporary ? 1 : 0;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        receiver.AcceptAll();
        ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.size() == 2 && pair.listenerUnit().mSendState == 0; }));
        {
            // The record waits for the lock past the call's end, up to its
            // bound (a tenth of a second here).
            DatabaseLock lock(database);
            ASSERT_TRUE(lock.Held());
            receiver.Ack(unrecorded, Crc("confirmed, not recorded"));
            receiver.FinalAck();
            pair.listenerUnit().mSentRecordWaitMs = 100;
            pair.listenerUnit().psd_FinishRecords();
        }
        EXPECT_EQ(pair.listenerUnit().mSendDone, 1);
        {
            // Both are told as errors, the database locked or not.
            const std::lock_guard<std::mutex> hold(eventsLock);
            for (const char* line : {c.unconfirmed, c.unrecorded})
                EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                        [&](const std::string& e) { return e.find(line) != std::string::npos; }),
                          1)
                    << testing::PrintToString(errors);
        }
        EXPECT_EQ(Status(unconfirmed), kFileStatusToSend);
        EXPECT_EQ(Status(unrecorded), kFileStatusToSend);
        ASSERT_EQ(DB_Files_Delete_Record(unconfirmed, true, 0), 0);
        ASSERT_EQ(DB_Files_Delete_Record(unrecorded, true, 0), 0);
    }
}

// A file the receiver acknowledges while another program holds the
// database locked is heard sent at once, and its record waits without
// holding up the connection's thread (nothing is reported meanwhile): once
// the lock goes, an idle step records it, with its log line. A record still
// waiting when the connection has ended waits up to its bound; then the file
// is reported sent but not recorded, and the record stays as it was.
std::vector<std::pair<std::string, std::string>> gRaised;  // (event, text)

TEST_F(SendSideTest, AFileAcknowledgedWhileTheDatabaseIsLockedIsHeardSentAndRecordedOnceTheLockGoes)
{
    const std::map<std::string, std::string> offered = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
    std::map<std::string, uint32_t> ids;
    for (const auto& [name, content] : offered)
        ids[name] = Offer(name, content);
    TransferPair pair;
    Start(pair);
    FT& unit = pair.listenerUnit();
    ScriptedReceiver receiver(unit, pair.listener());
    receiver.Run();
    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.size() == offered.size() && unit.mSendState == 0; }));
    gRaised.clear();
    DB_SetEventRaiser(
        [](uint32_t, uint32_t, const char* event, const char* text) { gRaised.emplace_back(event, text); });
    struct Raiser {
        ~Raiser() { DB_SetEventRaiser(nullptr); }
    } raiser;
    const auto sentHeard = [&] {
        std::vector<std::string> heard;
        for (const FileEvent& event : gFileEvents)
            heard.push_back(event.code + " " + std::filesystem::path(event.fullPath).filename().string());
        return heard;
    };

    {
        DatabaseLock lock(DB_GetDatabaseFilePath());
        ASSERT_TRUE(lock.Held());
        receiver.Ack(ids["a"], Crc(offered.at("a")));
        receiver.Ack(ids["b"], Crc(offered.at("b")));
        EXPECT_EQ(sentHeard(), (std::vector<std::string>{"FileSent a", "FileSent b"}));
        EXPECT_EQ(gRaised, (std::vector<std::pair<std::string, std::string>>{}));
        EXPECT_EQ(Status(ids["a"]), kFileStatusToSend);
        receiver.Run(5);
    }
    ASSERT_TRUE(
        receiver.RunUntil([&] { return Status(ids["a"]) == kFileStatusSent && Status(ids["b"]) == kFileStatusSent; }));
    EXPECT_TRUE(Logged("Sent \"a\""));
    EXPECT_TRUE(Logged("Sent \"b\""));
    EXPECT_EQ(unit.GetTransferError(), 0u);

    unit.mSentRecordWaitMs = 100;
    DatabaseLock lock(DB_GetDatabaseFilePath());
    ASSERT_TRUE(lock.Held());
    receiver.Ack(ids["c"], Crc(offered.at("c")));
    receiver.FinalAck();
    EXPECT_EQ(gRaised, (std::vector<std::pair<std::string, std::string>>{}));
    unit.psd_FinishRecords();
    EXPECT_EQ(sentHeard(), (std::vector<std::string>{"FileSent a", "FileSent b", "FileSent c"}));
    EXPECT_EQ(gRaised, (std::vector<std::pair<std::string, std::string>>{
                           {"Error",
                            "Sent \"c\": the remote machine stored it, but it could not be marked as sent here because "
                            "another connection or program held the database locked for more than 0.1 seconds; it "
                            "stays queued and goes again with the next transfer."}}));
    EXPECT_EQ(Status(ids["c"]), kFileStatusToSend);
    EXPECT_NE(unit.GetTransferError(), 0u);
}

// A sender that deflates keeps more units read ahead for its zlib workers,
// in read-ahead buffers of its own; one that sends plain keeps to its share
// of the pools. Either way the file goes out whole.
TEST_F(SendSideTest, ADeflatingSenderReadsAheadIntoBuffersOfItsOwn)
{
    struct Case {
        const char* what;
        std::vector<uint16_t> compressors;
        size_t readAhead;
    };
    constexpr size_t kReading = file_out_thread::kReadAheadBuffers;
    constexpr size_t kPacking = file_out_thread::kPackingRoomBuffers;
    for (const Case& c : {Case{"zlib", {kCompressorZlib}, kReading + kPacking}, Case{"no compressor", {}, 0}}) {
        SCOPED_TRACE(c.what);
        const std::string content = Text(12 * 259752 + 17);
        const uint32_t id = Offer(std::string("ahead-") + (c.readAhead ? "z" : "p"), content);
        TransferPair pair;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        receiver.AcceptAll(c.compressors);
        ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.count(id) && pair.listenerUnit().mSendState == 0; }));
        const SeenFile& seen = receiver.files[id];
        EXPECT_TRUE(seen.data == content) << seen.data.size() << " bytes arrived of " << content.size();
        EXPECT_EQ(seen.lastCrc, Crc(content));
        EXPECT_EQ(seen.compressedBlocks != 0, c.readAhead != 0);
        FT& unit = pair.listenerUnit();
        ASSERT_TRUE(unit.ThreadsExist());
        BufferPools& pools = unit.Pools();
        ASSERT_EQ(pools.ReadAheadCount(), c.readAhead);
        // The reader's share grows by kReading buffers; the compression-out
        // thread uses kPacking more than its six, placed among those it takes.
        const std::vector<pool_buffer*>& reading = unit.mFileOutThread->buffers();
        const std::vector<pool_buffer*>& packing = unit.mCompressionOutThread->buffers();
        const size_t extra = c.readAhead != 0 ? kPacking : 0;
        EXPECT_EQ(reading.size(), pools.OutputCount() / 2 + c.readAhead - extra);
        ASSERT_EQ(packing.size(), pools.OutputCount() / 2 + extra);
        EXPECT_EQ(unit.mCompressionOutThread->buffers_used(), compression_out_thread::kCompressionBuffersUsed + extra);
        for (size_t i = 0; i < pools.ReadAheadCount(); ++i) {
            EXPECT_EQ(pools.ReadAhead(i).size, pools.Output(0).size);
            EXPECT_FALSE(pools.ReadAhead(i).inUse) << "every read-ahead buffer is back once the file went";
            if (i < kReading) {
                EXPECT_NE(std::find(reading.begin(), reading.end(), &pools.ReadAhead(i)), reading.end());
            } else {
                const auto at = std::find(packing.begin(), packing.end(), &pools.ReadAhead(i));
                EXPECT_LT(static_cast<size_t>(at - packing.begin()), unit.mCompressionOutThread->buffers_used());
            }
        }
        receiver.FinalAck();
    }
}

// An acknowledgement naming any record but a file this connection sent and
// waits on breaks the protocol: the connection ends, the record stays as it
// was, and the page hears nothing.
TEST_F(SendSideTest, AnAcknowledgementOfAFileNotSentAndAwaitedHereEndsTheConnectionAndLeavesItsRecord)
{
    const uint32_t other = AddContact("other", "C");
    const uint32_t othersQueued = Record(other, kFileStatusToSend, "for-other");
    const uint32_t receivedEarlier = Record(callerOnServer, kFileStatusReceived, "received");
    const uint32_t sent = Offer("sent", "bytes sent here");
    struct Case {
        const char* what;
        uint32_t id;
        uint16_t status;  // the record's status afterwards
    };
    const Case cases[] = {
        {"another contact's queued file", othersQueued, kFileStatusToSend},
        {"a file received earlier", receivedEarlier, kFileStatusReceived},
        {"a file acknowledged already", sent, kFileStatusSent},
        {"no record at all", 0x7FFFFFF0u, 0},
    };
    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.count(sent) && pair.listenerUnit().mSendState == 0; }));
    receiver.Ack(sent, Crc("bytes sent here"));
    ASSERT_EQ(Status(sent), kFileStatusSent);
    ASSERT_EQ(gFileEvents.size(), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int lostBefore = pair.listener().lostPackets;
        receiver.Ack(c.id, 0);
        EXPECT_EQ(pair.listener().lostPackets, lostBefore + 1) << "the connection ends for the broken protocol";
        if (c.status != 0) {
            EXPECT_EQ(Status(c.id), c.status);
        }
    }
    EXPECT_EQ(gFileEvents.size(), 1u) << "no FileSent for any of them";
    receiver.FinalAck();
}

// A file not yet on its way is not awaited either: an acknowledgement that
// comes before its NewFile is refused, and the file is still sent and
// acknowledged in order afterwards.
TEST_F(SendSideTest, AnAcknowledgementBeforeTheFileWasSentIsRefused)
{
    const uint32_t id = Offer("early", "early bytes");
    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    ASSERT_EQ(receiver.announced.size(), 1u);
    receiver.Ack(id, 0);
    EXPECT_EQ(pair.listener().lostPackets, 1);
    EXPECT_EQ(Status(id), kFileStatusToSend);
    EXPECT_TRUE(gFileEvents.empty());
}

// What a killed transfer left is cleared at start: files waiting for a
// contact that is gone are marked deleted, and the record of a partial file
// that is gone goes; records of present contacts and files stay.
TEST_F(SendSideTest, StaleRecordsOfAKilledTransferAreClearedAtStart)
{
    const uint32_t gone = AddContact("Temp-123-1", "C");
    const uint32_t orphan = Record(gone, kFileStatusToSend, "orphan");
    const uint32_t waiting = Offer("waiting", "still wanted");
    std::ofstream(mFiles + "kept.download") << "partial";
    const uint32_t partialKept = Record(callerOnServer, kFileStatusPartlyReceived, "kept.download");
    const uint32_t partialGone = Record(callerOnServer, kFileStatusPartlyReceived, "gone.download");
    // The contact row is gone while its file still waits, as a killed
    // program leaves them.
    ASSERT_EQ(DB_Client_Delete(gone, 0, 0), 0);
    fpb stale;
    (void)DB_Files_EmptyFPB(&stale);
    stale.file_id = orphan;
    ASSERT_EQ(DB_Files_Retrieve(&stale), 0);
    stale.file_status = kFileStatusToSend;
    ASSERT_EQ(DB_Files_Edit(&stale, false, 0), 0);
    ASSERT_EQ(Status(orphan), kFileStatusToSend);

    ASSERT_EQ(DB_Files_ClearStaleRecords(), 0);
    EXPECT_EQ(Status(orphan), kFileStatusDeleted);
    EXPECT_EQ(Status(waiting), kFileStatusToSend);
    EXPECT_EQ(Status(partialKept), kFileStatusPartlyReceived);
    fpb block;
    (void)DB_Files_EmptyFPB(&block);
    block.file_id = partialGone;
    EXPECT_NE(DB_Files_Retrieve(&block), 0) << "the record of a partial file that is gone is deleted";
}

// ---- verdicts and decisions ----------------------------------------------------------

// Each refusing verdict drops its file with its own line; the bits for an
// unknown forward-to contact, a receiver that does not forward and a missing
// service refuse a file even beside the accepting bit.
TEST_F(SendSideTest, RefusedFilesAreDroppedAndAResumeStartsAtItsOffset)
{
    const std::string resumed = Random(300000, 7);
    const uint32_t keep = Offer("keep", "kept bytes");
    const uint32_t duplicate = Offer("duplicate", "a");
    const uint32_t refused = Offer("refused", "b");
    const uint32_t unrequested = Offer("unrequested", "c");
    const uint32_t resume = Offer("resume", resumed);
    const uint32_t replaced = Offer("replaced", "new content");
    const uint32_t unknownContact = Offer("unknown-contact", "d");
    const uint32_t notForwarded = Offer("not-forwarded", "e");
    const uint32_t noService = Offer("no-service", "f");

    TransferPair pair;
    pair.listener().comm.mRequestText3 = "Carol";  // every file is to be forwarded to her
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    receiver.Entries({{keep, kVerdictAccepted, 0},
                      {duplicate, kVerdictExists, 0},
                      {refused, 0, 0},
                      {unrequested, kVerdictNotRequested, 0},
                      {resume, kVerdictAccepted | kVerdictResumeData, 100000},
                      {replaced, kVerdictAccepted | kVerdictExists, 0},
                      {unknownContact, kVerdictAccepted | kVerdictForwardUnknown, 0},
                      {notForwarded, kVerdictNotForwarding, 0},
                      {noService, kVerdictAccepted | kVerdictServiceNotFound, 0}},
                     /*replace=*/false);
    receiver.Decision(true, 0, {});  // no compressors
    ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
    for (const uint32_t id : {unknownContact, notForwarded, noService})
        EXPECT_EQ(Status(id), kFileStatusToSend) << id;
    EXPECT_TRUE(Logged("Not sending file \"unknown-contact\" because the remote machine does not know the contact "
                       "\"Carol\" it is to be forwarded to."))
        << testing::PrintToString(Messages());
    EXPECT_TRUE(Logged("Not sending file \"not-forwarded\" to be forwarded to \"Carol\" because the remote machine "
                       "does not forward files."));
    EXPECT_TRUE(Logged("Not sending file \"no-service\" because the remote machine does not offer the service it is "
                       "sent to."));
    EXPECT_NE(pair.listenerUnit().GetTransferError(), 0u);

    // The duplicate without the replace flag is refused too.
    EXPECT_EQ(receiver.order, (std::vector<uint32_t>{keep, resume}));
    EXPECT_EQ(receiver.files[keep].data, "kept bytes");
    const SeenFile& tail = receiver.files[resume];
    EXPECT_EQ(tail.head.resumeOffset, 100000u);
    EXPECT_EQ(tail.head.dataLength, resumed.size());
    EXPECT_TRUE(tail.data == resumed.substr(100000));
    // The CRC covers the bytes sent from the resume point.
    EXPECT_EQ(tail.lastCrc, Crc(resumed.substr(100000)));
    EXPECT_EQ(tail.compressedBlocks, 0u) << "the receiver offered no compressor";
    EXPECT_TRUE(Logged("Remote machine does not support or has disabled compression."));
    EXPECT_TRUE(Logged("Resuming transfer of file \"resume\""));
    EXPECT_TRUE(Logged("because duplicate exists on remote machine"));
}

// A refused file's line says why, in words the user can act on: a name
// taken there by what a receiver that replaces files does not replace (a
// folder, a link, a file arriving there) is not "an error", nor a
// duplicate; a hidden name or folder, or a "." or ".." folder, is not a
// matter of characters. A folder is shown as the user wrote it, not in the
// list's colon form.
TEST_F(SendSideTest, ARefusedFileIsToldWhyWithItsFolderAsTheUserWroteIt)
{
    const struct {
        std::string name;
        std::u16string relPath;  // as the upload names it
        uint32_t verdict;
        bool replace;
        std::string line;
    } cases[] = {
        {"taken.bin", u"", kVerdictExists, true,
         "Not sending file \"taken.bin\" because its name is taken on the remote machine by something it does not "
         "replace (a folder, a link, or a file that is arriving there)."},
        {"duplicate.bin", u"", kVerdictExists, false,
         "Not sending file \"duplicate.bin\" because duplicate exists on remote machine."},
        {"keys", u"docs/.hidden/", kVerdictPathModified, true,
         "Not sending file \"keys\" because its folder hierarchy \"docs/.hidden/\" has a folder name that begins "
         "with \".\" (a hidden folder), which the remote machine does not receive."},
        {"up.txt", u"../x/", kVerdictPathModified, true,
         "Not sending file \"up.txt\" because its folder hierarchy \"../x/\" has \".\" or \"..\" as a folder name, "
         "which the remote machine does not receive."},
        {"here.txt", u"./docs/", kVerdictPathModified, true,
         "Not sending file \"here.txt\" because its folder hierarchy \"./docs/\" has \".\" or \"..\" as a folder "
         "name, which the remote machine does not receive."},
        {".profile", u"docs/", kVerdictNameModified, true,
         "Not sending file \".profile\" because its name begins with \".\" (a hidden file), which the remote machine "
         "does not receive."},
        {"odd.txt", u"docs/a<b/", kVerdictPathModified, true,
         "Not sending file \"odd.txt\" because its folder hierarchy \"docs/a<b/\" contains characters that are not "
         "valid on the remote machine."},
        {"odd<name", u"docs/", kVerdictNameModified, true,
         "Not sending file \"odd<name\" (folder \"docs/\") because its name contains characters that are not valid "
         "on the remote machine."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(mFiles + c.name, std::ios::binary) << "bytes";
        const uint32_t id = Queue(c.name, 5, 0, [&](fpb& record) { DB_Files_SetRelativePathW(&record, c.relPath.c_str()); });
        TransferPair pair;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        ASSERT_EQ(receiver.announced.size(), 1u);
        const size_t before = Messages().size();
        receiver.Entries({{id, c.verdict, 0}}, c.replace);
        receiver.Decision(true, 0, {});
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
        EXPECT_TRUE(receiver.files.empty());
        std::vector<std::string> lines = Messages();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << testing::PrintToString(lines);
        EXPECT_EQ(Status(id), kFileStatusToSend);
        ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
}

// The log lines of refused, resumed, replaced and sent files name them in
// standard UTF-8, characters outside the BMP included.
TEST_F(SendSideTest, LogLinesHoldStandardUtf8ForNamesOutsideTheBmp)
{
    const std::string smile = "\xF0\x9F\x98\x80", clef = "\xF0\x9D\x84\x9E";
    const std::string refusedName = smile + " refused", resumedName = clef + " resumed",
                      replacedName = smile + clef + " replaced";
    const std::string resumed = Random(300000, 8);
    const uint32_t refused = Offer(refusedName, "b");
    const uint32_t resume = Offer(resumedName, resumed);
    const uint32_t replaced = Offer(replacedName, "new content");

    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    receiver.Entries({{refused, 0, 0},
                      {resume, kVerdictAccepted | kVerdictResumeData, 100000},
                      {replaced, kVerdictAccepted | kVerdictExists, 0}},
                     /*replace=*/true);
    receiver.Decision(true, 0, {});
    ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
    std::vector<uint32_t> sent = receiver.order;
    std::sort(sent.begin(), sent.end());
    ASSERT_EQ(sent, (std::vector<uint32_t>{resume, replaced}));
    receiver.Ack(replaced, Crc("new content"));
    EXPECT_EQ(Status(replaced), kFileStatusSent);

    const auto messages = Messages();
    for (const std::string& line : messages) {
        size_t bad = 0;
        EXPECT_TRUE(plat::IsStandardUtf8(line, &bad)) << testing::PrintToString(line) << " at " << bad;
    }
    EXPECT_TRUE(Logged("\"" + refusedName + "\"")) << testing::PrintToString(messages);
    EXPECT_TRUE(Logged("Resuming transfer of file \"" + resumedName + "\"")) << testing::PrintToString(messages);
    EXPECT_TRUE(Logged("\"" + replacedName + "\"")) << testing::PrintToString(messages);
}

TEST_F(SendSideTest, ARefusedDecisionAbortsSendingWithItsReason)
{
    const auto errorText = [](uint32_t error) {
        char text[256];
        FT_RequestErrorString(error, text);
        return std::string(text);
    };
    const struct {
        uint16_t code;
        uint64_t shortfall;
        std::string logged;  // empty: no line for the decision at all
    } cases[] = {
        {kDecisionNoSpace, uint64_t{3} << 30, "Requires an additional 3.0000G"},
        {kDecisionNoSpace, 5 << 20, "Requires an additional 5.0000M"},
        {kDecisionNoSpace, 1000, "Requires an additional 1000 bytes."},
        {kDecisionNoFolder, 0, errorText(0x9000b)},
        {kDecisionRefusedQuietly, 0, ""},
        {kDecisionNoMemory, 0, errorText(0x9000c)},
        {kDecisionNotReceiving, 0, errorText(0x9000d)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.logged);
        const uint32_t id = Offer("f" + std::to_string(c.code) + "-" + std::to_string(c.shortfall), "data");
        TransferPair pair;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        const size_t linesBefore = Messages().size();
        receiver.Decision(false, c.code, {}, c.shortfall);
        receiver.Run(5);
        EXPECT_EQ(pair.listenerUnit().mSendState, 0u);
        EXPECT_EQ(receiver.types.back(), kPSD_AbortSend);
        EXPECT_TRUE(receiver.files.empty());
        if (!c.logged.empty()) {
            EXPECT_TRUE(Logged(c.logged)) << testing::PrintToString(Messages());
        } else {
            EXPECT_EQ(Messages().size(), linesBefore) << testing::PrintToString(Messages());
        }
        EXPECT_NE(pair.listenerUnit().GetTransferError(), 0u);
        EXPECT_EQ(Status(id), kFileStatusToSend);
        ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
}

TEST_F(SendSideTest, AnAbortWhileUnitsAreDeflatedEndsSendingWithWhatWentOutAPrefixOfTheFile)
{
    // The transport takes a few packets at a time: the units read ahead are
    // being deflated when the abort comes.
    const std::string text = Text(40 * 259752);
    const uint32_t id = Offer("text", text);
    TransferPair pair;
    Start(pair);
    pair.listener().busyFrom = 4;
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.count(id) && receiver.files[id].compressedBlocks > 1; }));
    pair.listenerUnit().psd_AbortSend(0, true);
    EXPECT_EQ(pair.listenerUnit().mSendState, 0u);
    pair.listener().busyFrom = std::numeric_limits<size_t>::max();
    receiver.Run(5);
    const auto abort = std::find(receiver.types.begin(), receiver.types.end(), kPSD_AbortSend);
    ASSERT_NE(abort, receiver.types.end());
    EXPECT_EQ(std::find(abort, receiver.types.end(), kPSD_NewBlock), receiver.types.end()) << "a block after the abort";
    const std::string& data = receiver.files[id].data;
    EXPECT_LT(data.size(), text.size());
    EXPECT_TRUE(text.compare(0, data.size(), data) == 0) << "what arrived is not the file's beginning";
    EXPECT_EQ(Status(id), kFileStatusToSend);
}

// ---- files that change while they are sent -------------------------------------------

// A file whose content changes while it is sent is killed, and its record
// waits to be sent again: one whose length changes in place, one rewritten
// in place at the same length (its modification time moves) and one
// replaced under its name (a new file renamed over it, as editors save: the
// name no longer leads to the file that was opened). Each has one line: a
// length that changed ends with "End of file.", the last two have a text of
// their own. A file whose attributes, names elsewhere or access time
// change meanwhile, its bytes as they were, goes whole and becomes sent,
// with no error: its change time moves all the same.
TEST_F(SendSideTest, AFileWhoseContentChangesWhileItIsSentIsKilledAndOneWhoseAttributesChangeGoesWhole)
{
    // The transport takes a few packets at a time, as a real one does until
    // the peer reads: the read-ahead stays a few buffers, far from the end of
    // the file, so a change once the first block went out is caught while
    // the file is still being read. (Without that limit the sending threads
    // could read the whole file while this thread waits for its turn.)
    const size_t size = 10 << 20;
    const std::string elsewhere = mDir + "/elsewhere/";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // The texts a killed file's line ends with.
    const std::string endOfFile = "End of file.", changed = "The file changed while it was being sent.";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        bool goesWhole;
        std::string killText;  // its line: "Error sending file "<name>".  <killText>"
    };
    const Case cases[] = {
        {"shrinking", [&](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), size / 2), 0); }, false,
         endOfFile},
        {"growing", [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; },
         false, endOfFile},
        {"rewritten",
         [&](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << Random(size, 10);
             ASSERT_EQ(std::filesystem::file_size(path), size) << "the same length";
         },
         false, changed},
        {"replaced",
         [](const std::string& path) {
             std::ofstream(path + ".new", std::ios::binary) << "a shorter new version";
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         false, changed},
        {"chmod", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0400), 0); }, true, ""},
        {"linked",
         [&](const std::string& path) { ASSERT_EQ(::link(path.c_str(), (elsewhere + "linked").c_str()), 0); }, true,
         ""},
        {"access-time-put-back",
         [](const std::string& path) {
             // As a backup tool does: it reads the file, then gives it its
             // access time back.
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             char byte = 0;
             std::ifstream(path, std::ios::binary).read(&byte, 1);
             const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         true, ""},
    };
    const std::string original = Random(size, 9);
    for (const Case& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        const uint32_t id = Offer(name, original);
        const uint32_t next = Offer(name + "-next", "after");
        TransferPair pair;
        Start(pair);
        pair.listener().busyFrom = 4;
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        receiver.AcceptAll({});
        ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.count(id) && receiver.files[id].blocks > 0; }));
        // A file system's clock ticks coarsely: the change lands in a later
        // tick than the file's making (a file written now has a later change
        // time), so the change time moves also where times are not finer.
        struct stat before {};
        ASSERT_EQ(::stat((mFiles + name).c_str(), &before), 0);
        ASSERT_TRUE(testlimits::WaitUntil(
            [&] {
                const std::string probe = mDir + "/clock-probe";
                std::ofstream(probe) << name;
                struct stat now {};
                return ::stat(probe.c_str(), &now) == 0 &&
                       std::pair(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) >
                           std::pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec);
            },
            std::chrono::milliseconds(1)));
        c.change(mFiles + name);
        if (c.goesWhole) {
            struct stat after {};
            ASSERT_EQ(::stat((mFiles + name).c_str(), &after), 0);
            ASSERT_NE(std::pair(after.st_ctim.tv_sec, after.st_ctim.tv_nsec),
                      std::pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec))
                << "the change time moved";
        }
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
        const std::vector<std::string> lines = Messages();
        const auto killLines = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("Error sending file \"" + name + "\".", 0) == 0;
        });
        if (c.goesWhole) {
            EXPECT_FALSE(receiver.files[id].killed);
            EXPECT_TRUE(receiver.files[id].data == original) << receiver.files[id].data.size() << " bytes arrived";
            EXPECT_EQ(receiver.files[id].lastCrc, Crc(original));
            EXPECT_EQ(killLines, 0) << testing::PrintToString(lines);
            receiver.Ack(id, Crc(original));
            EXPECT_EQ(Status(id), kFileStatusSent);
            EXPECT_EQ(pair.listenerUnit().GetTransferError(), 0u) << testing::PrintToString(Messages());
        } else {
            EXPECT_TRUE(receiver.files[id].killed);
            EXPECT_LE(receiver.files[id].data.size(), size);
            EXPECT_NE(pair.listenerUnit().GetTransferError(), 0u);
            EXPECT_EQ(Status(id), kFileStatusToSend) << "it waits to be sent again";
            EXPECT_EQ(killLines, 1) << testing::PrintToString(lines);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error sending file \"" + name + "\".  " + c.killText), 1)
                << testing::PrintToString(lines);
        }
        // The next file still goes.
        EXPECT_EQ(receiver.files[next].data, "after");
    }
}

// ---- the send list -----------------------------------------------------------------------

TEST_F(SendSideTest, TheListTakesWaitingFilesUpToTheSendValueResolvesLinksAndDropsMissingFiles)
{
    const uint32_t plain = Offer("plain", "p");
    const uint32_t tooLow = Offer("priority-300", "q", 300);  // above a listen's 256
    std::ofstream(mFiles + "target", std::ios::binary) << "target bytes";
    ASSERT_EQ(::symlink((mFiles + "target").c_str(), (mFiles + "link").c_str()), 0);
    const uint32_t link = Queue("link", 12);
    ASSERT_EQ(::mkdir((mFiles + "folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((mFiles + "folder").c_str(), (mFiles + "folder-link").c_str()), 0);
    const uint32_t folderLink = Queue("folder-link", 0);
    const uint32_t missing = Queue("missing", 5);

    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    std::map<uint32_t, std::string> names;
    for (const RequestSendEntry& entry : receiver.announced) names[entry.fileId32] = entry.name;
    EXPECT_EQ(names, (std::map<uint32_t, std::string>{{plain, "plain"}, {link, "target"}}));
    (void)tooLow;
    (void)folderLink;
    (void)missing;
    EXPECT_TRUE(Logged("Unable to lock \"missing\" for sending."));
    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
    EXPECT_EQ(receiver.files[link].data, "target bytes");
}

TEST_F(SendSideTest, AFileAnotherConnectionOfTheContactSendsIsLeftOutOfTheList)
{
    const uint32_t inFlight = Offer("in-flight", "sent elsewhere");
    const uint32_t here = Offer("here", "sent here");
    // Another connection to the same contact, whose unit sends `inFlight`.
    CSMHooks hooks = GetCSMHooks();
    const CSMHooks before = hooks;
    hooks.newTransferUnit = [](CSM&) -> std::unique_ptr<TransferUnit> {
        return std::make_unique<FT>(std::make_unique<FakeTransferConnection>());
    };
    (void)SetCSMHooks(hooks);
    CSM other;
    (void)SetCSMHooks(before);
    ASSERT_EQ(other.CM_init(), 0u);
    other.mConnectedClient = callerOnServer;
    ASSERT_NE(other.Transfer(), nullptr);
    psd_doc sending;
    sending.fileId = inFlight;
    ASSERT_NE(static_cast<FT*>(other.Transfer())->psd_InsertRecord(sending), nullptr);

    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    ASSERT_EQ(receiver.announced.size(), 1u);
    EXPECT_EQ(receiver.announced[0].fileId32, here);
    EXPECT_EQ(pair.listenerUnit().SendCount(), 1u);
    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
    receiver.Ack(here, Crc("sent here"));
    EXPECT_EQ(Status(here), kFileStatusSent);
    EXPECT_EQ(Status(inFlight), kFileStatusToSend) << "the other connection's to record";
}

// The forward-to name an entry carries: the name of a "Forward To " folder of
// its path, the connected contact's for a file from an original sender, the
// call's own forward-to name above all.
TEST_F(SendSideTest, AnEntrysForwardToNameFollowsItsFolderItsContactsAndTheCall)
{
    struct Case {
        const char* what;
        std::u16string relPath;
        const char* originating;
        std::string callForwardTo;  // the call request's
        std::string expected;
    } cases[] = {
        {"plain", u"", "", "", ""},
        {"a Forward To folder", u"docs/Forward To Bob/deep", "", "", "Bob"},
        {"from an original sender", u"", "Alice", "", "caller"},
        {"the call's name above all", u"Forward To Bob", "Alice", "Carol", "Carol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("fwd-") + c.what;
        std::ofstream(mFiles + name, std::ios::binary) << "bytes";
        const uint32_t id = Queue(name, 5, 0, [&](fpb& record) {
            DB_Files_SetRelativePathW(&record, c.relPath.c_str());
            std::snprintf(record.originating_contact, sizeof record.originating_contact, "%s", c.originating);
        });
        TransferPair pair;
        pair.listener().comm.mRequestText3 = c.callForwardTo;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        ASSERT_EQ(receiver.announced.size(), 1u);
        EXPECT_EQ(receiver.announced[0].forwardTo, c.expected);
        EXPECT_EQ(receiver.announced[0].originatingContact, c.originating);
        ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
}

// A contact with 'h' keeps its names escaped here (the Mac Roman form, '%'
// and two hexadecimal digits for what a name may not hold): a file whose name
// or folder does not unescape is not sent (its line says why), the others go
// under the names they are kept by. Below version 53 the same.
TEST_F(SendSideTest, AFileOfAContactWithEscapedNamesGoesOnlyWhenItsNamesUnescape)
{
    fs_Init();  // the file layer's texts
    const uint32_t escaping = AddContact("escaping", "Ch");
    struct Case {
        std::string name;
        std::u16string relPath;
        bool sent;
    } cases[] = {
        {"a%20b%2Etxt", u"sub%20dir", true},
        {"100%%", u"", true},
        {"%8Et%8E", u"", true},
        {"100%", u"", false},                // an escape cut short
        {"%ZZ.txt", u"", false},             // not hexadecimal
        {"nul%00", u"", false},              // an escape of NUL
        {"in-bad-folder", u"bad%2", false},  // the folder does not unescape
    };
    for (const int16_t version : {56, 52}) {
        SCOPED_TRACE(version);
        const size_t linesBefore = transfertest::LoggedMessages(escaping).size();
        std::vector<uint32_t> ids;
        for (const Case& c : cases) {
            std::ofstream(mFiles + c.name, std::ios::binary) << "bytes";
            ids.push_back(transfertest::AddFileRecord(escaping, kFileStatusToSend, mFiles, c.name, 5, 0, [&](fpb& record) {
                DB_Files_SetRelativePathW(&record, c.relPath.c_str());
            }));
        }
        TransferPair pair(version);
        Start(pair, escaping);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        std::set<uint32_t> announced;
        for (const RequestSendEntry& entry : receiver.announced) announced.insert(entry.fileId32);
        std::vector<std::string> lines = transfertest::LoggedMessages(escaping);
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore, lines.size())));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(announced.count(ids[i]) == 1, cases[i].sent);
            const std::string line = "Not sending file \"" + cases[i].name +
                                     "\".  File or folder name contains characters that are not valid.";
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), cases[i].sent ? 0 : 1)
                << testing::PrintToString(lines);
        }
        for (const uint32_t id : ids)
            ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
}

// Peers up to version 51 count the list in 16 bits: it stops at 32,767 files,
// the rest waits for the next connection, and that is logged once.
TEST_F(SendSideTest, AListForAPeerUpToVersion51StopsAt32767Files)
{
    const uint32_t first = Offer("first", "1");
    const uint32_t second = Offer("second", "2");
    const uint32_t third = Offer("third", "3");
    std::vector<fpb> records(3);
    for (size_t i = 0; i < records.size(); ++i) {
        (void)DB_Files_EmptyFPB(&records[i]);
        records[i].file_id = std::vector<uint32_t>{first, second, third}[i];
        ASSERT_EQ(DB_Files_Retrieve(&records[i]), 0);
    }
    const cpb contact = Contact(callerOnServer);
    char tooMany[256];
    FT_RequestErrorString(kPSD_ERR_TOO_MANY_FILES, tooMany);
    const auto linesWith = [&](const std::string& part) {
        const auto all = Messages();
        return std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.find(part) != m.npos; });
    };
    struct Case {
        int16_t version;
        uint32_t listed;  // of 32,766 already listed, and three more
        bool tooMany;
    } cases[] = {{51, 32767, true}, {52, 32769, false}, {49, 32767, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const auto linesBefore = linesWith(tooMany);
        TransferPair pair(c.version);
        FT& unit = pair.listenerUnit();
        ASSERT_EQ(unit.psd_setup_xfer(callerOnServer), 0u);
        unit.mSendCount = 32766;
        bool flagged = false, stop = false;
        EXPECT_EQ(unit.psd_AddForwardedFilesToSendList(contact, flagged, records, stop, records.size()), 0u);
        EXPECT_EQ(unit.SendCount(), c.listed);
        EXPECT_EQ(flagged, c.tooMany);
        EXPECT_EQ(linesWith(tooMany) - linesBefore, c.tooMany ? 1 : 0);
        unit.mSendCount = 0;
    }
    EXPECT_EQ(Status(third), kFileStatusToSend);
}

// ---- side data ---------------------------------------------------------------------------

// A queued file's output configuration, job ticket and metadata follow its
// NewFile, in that order and before its data; a ticket longer than a packet
// goes in pieces.
TEST_F(SendSideTest, AQueuedFilesOutputConfigJobTicketAndMetadataGoOutBeforeItsData)
{
    const std::string ticket = Text(20000);
    jpb job;
    (void)DB_Job_EmptyJPB(&job);
    DB_Job_SetTicket(&job, ticket.substr(0, kDB_JobMaxTicketLength));
    ASSERT_EQ(DB_Job_Add(&job, 0), 0);
    dpb var;
    (void)DB_Var_EmptyDPB(&var);
    ASSERT_EQ(DB_Var_Add(&var, 0), 0);
    {
        MetaDictionary meta;
        meta.Load(var.id);
        meta.Insert("colour", "blue");
        ASSERT_EQ(meta.Save(), 0);
    }
    std::string xml;
    {
        MetaDictionary meta;
        meta.Load(var.id);
        meta.ToXML(xml);
    }
    std::ofstream(mFiles + "dressed", std::ios::binary) << "file bytes";
    const uint32_t dressed = Queue("dressed", 10, 0, [&](fpb& record) {
        // A text of its 127 characters, as the record keeps it.
        for (size_t i = 0; i + 1 < sizeof record.output_config; ++i)
            record.output_config[i] = static_cast<char>(1 + i);
        record.job_id = job.id;
        record.meta_data_id = var.id;
    });
    const uint32_t bare = Offer("bare", "no extras");

    for (int16_t version : {53, 56}) {
        SCOPED_TRACE(version);
        TransferPair pair(version);
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        receiver.AcceptAll();
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
        const SeenFile& seen = receiver.files[dressed];
        fpb record;
        (void)DB_Files_EmptyFPB(&record);
        record.file_id = dressed;
        ASSERT_EQ(DB_Files_Retrieve(&record), 0);
        ASSERT_EQ(seen.outputConfig.size(), 128u);
        EXPECT_EQ(seen.outputConfig[0], 1);
        EXPECT_TRUE(std::equal(seen.outputConfig.begin(), seen.outputConfig.end(),
                               reinterpret_cast<const uint8_t*>(record.output_config)));
        EXPECT_EQ(seen.jobTicket, ticket.substr(0, kDB_JobMaxTicketLength));
        EXPECT_EQ(seen.metaData, xml);
        EXPECT_NE(xml.find("colour"), std::string::npos);
        EXPECT_EQ(seen.data, "file bytes");
        EXPECT_TRUE(receiver.files[bare].outputConfig.empty());
        EXPECT_TRUE(receiver.files[bare].jobTicket.empty());
        EXPECT_TRUE(receiver.files[bare].metaData.empty());
        // The order on the wire: NewFile, the configuration, the ticket's
        // pieces, the metadata, the data.
        std::vector<uint16_t> order;
        for (uint16_t type : receiver.types)
            if (order.empty() || order.back() != type) order.push_back(type);
        const std::vector<uint16_t> expected = {kPSD_NewFile, kPSD_SendOutputConfig, kPSD_SendJobTicket, kPSD_MetaData,
                                                kPSD_NewBlock};
        EXPECT_NE(std::search(order.begin(), order.end(), expected.begin(), expected.end()), order.end())
            << testing::PrintToString(order);
        EXPECT_GT(std::count(receiver.types.begin(), receiver.types.end(), kPSD_SendJobTicket), 1)
            << "a ticket longer than a packet goes in pieces";
        receiver.FinalAck();
    }
}

// ---- a contact whose record sizes are trusted ('X') --------------------------------------

// The opens of the file named gWatchedPath that found no file (any thread).
std::string gWatchedPath;
std::atomic<int> gMissedOpens{0};
int (*gOpenBefore)(const char*, int, mode_t) = nullptr;
int MissWatchingOpen(const char* path, int flags, mode_t mode)
{
    const int fd = gOpenBefore(path, flags, mode);
    if (fd < 0 && errno == ENOENT && gWatchedPath == path) {
        ++gMissedOpens;
        errno = ENOENT;
    }
    return fd;
}

// A file that is missing when its turn comes is looked for again every half
// second (for up to a minute) when the contact's record sizes are trusted;
// otherwise it is killed at once.
TEST_F(SendSideTest, AMissingFileIsLookedForAgainOnlyForAContactWithTrustedSizes)
{
    const uint32_t trusting = AddContact("trusting", "CX");
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted);
        const uint32_t who = trusted ? trusting : callerOnServer;
        const std::string name = trusted ? "late-trusted" : "late";
        std::ofstream(mFiles + name, std::ios::binary) << "late bytes";
        const uint32_t id = Queue(name, 10, 0, [&](fpb& record) { record.client_id = who; });
        gWatchedPath = mFiles + name;
        gMissedOpens = 0;
        gOpenBefore = plat::SysCalls().open.load();
        const plat::ScopedSysCall watch(plat::SysCalls().open, &MissWatchingOpen);
        TransferPair pair;
        Start(pair, who);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        ASSERT_EQ(receiver.announced.size(), 1u);
        // Gone when its turn comes; back once the first look missed it.
        ASSERT_EQ(::rename((mFiles + name).c_str(), (mFiles + name + ".away").c_str()), 0);
        receiver.AcceptAll();
        ASSERT_TRUE(receiver.RunUntil([&] {
            if (gMissedOpens > 0 && ::access((mFiles + name).c_str(), F_OK) != 0) {
                EXPECT_EQ(::rename((mFiles + name + ".away").c_str(), (mFiles + name).c_str()), 0);
            }
            return pair.listenerUnit().mSendState == 0;
        }));
        EXPECT_GT(gMissedOpens, 0) << "the file was missed when its turn came";
        const bool killed = std::count(receiver.types.begin(), receiver.types.end(), kPSD_KillFile) > 0;
        if (trusted) {
            EXPECT_FALSE(killed);
            EXPECT_EQ(receiver.files[id].data, "late bytes");
        } else {
            EXPECT_TRUE(killed) << "killed without a second look";
            EXPECT_TRUE(receiver.order.empty()) << "it never started";
            EXPECT_TRUE(Logged("\"" + name + "\""));
        }
        receiver.FinalAck();
        (void)::rename((mFiles + name + ".away").c_str(), (mFiles + name).c_str());
    }
}

// ---- the file picked ---------------------------------------------------------------------

// Files picked as a page's request picks them: the record made from the
// path, noting the file it leads to.
class PickedSendTest : public SendSideTest {
protected:
    uint32_t Pick(const std::string& path, const std::u16string& relative = u"")
    {
        fpb block;
        (void)DB_Files_EmptyFPB(&block);
        const std::u16string wide = UTF16FromUTF8(path);
        EXPECT_EQ(fs_FPBFromPath(wide.c_str(), callerOnServer, block,
                                 relative.empty() ? FSPathArg(nullptr) : FSPathArg(relative.c_str()), true),
                  0u)
            << path;
        EXPECT_NE(block.picked_file.flags & kPickedNoted, 0) << path;
        EXPECT_EQ(DB_Files_Add(&block, true, 0), 0);
        return block.file_id;
    }
    // The line of the file `name` that says it was replaced after it was
    // picked, the same at the list and at its open: nothing of it was sent.
    static std::string ReplacedLine(const std::string& name)
    {
        return "Not sending file \"" + name +
               "\".  It was replaced after it was picked: what its name leads to now was not sent. Pick it again "
               "to send it.";
    }
};

// Another user who may write the folder of a file picked puts another file
// in its place after the request: a link to a private file of the user's,
// another file renamed over it, or a link to a folder; or exchanges the
// file's folder for a link to a private folder holding a file of the same
// name. Before the list is made the file is left out of it; after the list
// went out, before the file's turn, it is killed before its NewFile. Either
// way nothing of the other file reaches the receiver (not its bytes, nor its
// length, nor its dates), the file has one line that says it was replaced
// and what to do (the same line at the list and at the open), its record
// waits as it was, and the call's other file goes whole.
TEST_F(PickedSendTest, AFilePickedThatAnotherReplacedIsRefusedAloneAndNothingOfTheOtherReachesTheReceiver)
{
    const std::string secretBytes = Random(7777, 31);
    const std::string privateFolder = mDir + "/private/";
    ASSERT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
    std::ofstream(privateFolder + "id_ed25519", std::ios::binary) << secretBytes;
    enum class When { BeforeTheList, BeforeTheOpen };
    struct Case {
        const char* name;
        When when;
        bool inFolder;  // picked in a folder of its own, which is exchanged
        // What takes the picked file's place (`path`), or its folder's.
        std::function<void(const std::string& path)> replace;
    };
    const auto linkTo = [](const std::string& target) {
        return [target](const std::string& path) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        };
    };
    const auto renamedOver = [&](const std::string& path) {
        std::ofstream(path + ".new", std::ios::binary) << secretBytes;
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    };
    const auto folderExchanged = [&](const std::string& folder) {
        ASSERT_EQ(::rename(folder.c_str(), (folder + ".was").c_str()), 0);
        ASSERT_EQ(::symlink(privateFolder.c_str(), folder.c_str()), 0);
    };
    const Case cases[] = {
        {"link-at-list", When::BeforeTheList, false, linkTo(privateFolder + "id_ed25519")},
        {"link-at-open", When::BeforeTheOpen, false, linkTo(privateFolder + "id_ed25519")},
        {"other-at-list", When::BeforeTheList, false, renamedOver},
        {"other-at-open", When::BeforeTheOpen, false, renamedOver},
        {"folder-link-at-list", When::BeforeTheList, false, linkTo(privateFolder)},
        {"folder-at-list", When::BeforeTheList, true, folderExchanged},
        {"folder-at-open", When::BeforeTheOpen, true, folderExchanged},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        // The picked file, alone or in a folder of its own; the private
        // folder holds a file of the same name.
        const std::string folder = c.inFolder ? mFiles + name : mFiles;
        if (c.inFolder) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        }
        const std::string file = c.inFolder ? name + ".key" : name;
        if (c.inFolder) std::ofstream(privateFolder + file, std::ios::binary) << secretBytes;
        const std::string path = folder + (c.inFolder ? "/" : "") + file;
        const std::string picked = Random(3000, 32);
        std::ofstream(path, std::ios::binary) << picked;
        const uint32_t id = Pick(path, c.inFolder ? std::u16string(UTF16FromUTF8(name)) : u"");
        std::ofstream(mFiles + name + "-next", std::ios::binary) << "after";
        const uint32_t next = Pick(mFiles + name + "-next");
        gFileEvents.clear();

        const std::function<void()> replace = [&] { c.replace(c.inFolder ? folder : path); };
        if (c.when == When::BeforeTheList) {
            ASSERT_NO_FATAL_FAILURE(replace());
        }
        TransferPair pair;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        if (c.when == When::BeforeTheOpen) {
            ASSERT_NO_FATAL_FAILURE(replace());
        }
        receiver.AcceptAll();
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));

        // What the receiver heard of the file picked: at most its own length
        // in the list, and never a NewFile or a byte.
        bool announced = false;
        for (const RequestSendEntry& entry : receiver.announced) {
            EXPECT_NE(entry.dataLength, secretBytes.size()) << entry.name;
            if (entry.fileId32 != id) continue;
            announced = true;
            EXPECT_EQ(entry.dataLength, picked.size());
            EXPECT_EQ(entry.rsrcLength, 0u);
        }
        EXPECT_EQ(announced, c.when == When::BeforeTheOpen);
        EXPECT_EQ(receiver.files.count(id), 0u) << "no NewFile";
        for (const auto& [seenId, seen] : receiver.files) {
            EXPECT_EQ(seen.data.find(secretBytes.substr(0, 64)), std::string::npos) << seenId;
            EXPECT_NE(seen.head.dataLength, secretBytes.size()) << seenId;
        }
        EXPECT_EQ(receiver.killedNumbers.size(), c.when == When::BeforeTheOpen ? 1u : 0u);
        // Its one line says what became of it; the other file goes whole.
        const std::vector<std::string> lines = Messages();
        const std::string line = ReplacedLine(file);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find("\"" + file + "\"") != l.npos; }),
                  1)
            << testing::PrintToString(lines);
        EXPECT_EQ(Status(id), kFileStatusToSend) << "it waits as it was";
        EXPECT_EQ(receiver.files[next].data, "after");
        receiver.Ack(next, Crc("after"));
        ASSERT_EQ(gFileEvents.size(), 1u);
        EXPECT_EQ(gFileEvents[0].fullPath, mFiles + name + "-next");
        receiver.FinalAck();
        ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
}

// A folder of two files picked in a folder that others may change (mode
// 0777, no sticky bit: another user may rename what stands in it) is
// exchanged for a link after the pick, before the list or before the files'
// turn: a link to a folder that holds nothing of their names, or a link
// back to the very folder (renamed), whose files are the ones picked; or
// each file's name is given to a link back to that very file (renamed).
// Such a link is not followed, whoever made it (someone else could have put
// it there), so the way is judged whatever the file's identity can tell:
// each file is refused alone with the one line that says it was replaced,
// never "Unable to lock" or "Error sending", nothing of it reaches the
// receiver, and the call's other file goes whole.
TEST_F(PickedSendTest, AFolderExchangedForALinkInAFolderOthersMayChangeRefusesEachFileWithOneText)
{
    const std::string team = mDir + "/team/", empty = mDir + "/empty/";
    ASSERT_EQ(::mkdir(team.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    enum class When { BeforeTheList, BeforeTheOpen };
    // What takes the place of the folder, or of each file's name.
    enum class Link { FolderToEmpty, FolderToItself, NameToItself };
    struct Case {
        const char* name;
        When when;
        Link link;
    };
    const Case cases[] = {
        {"gone-at-list", When::BeforeTheList, Link::FolderToEmpty},
        {"gone-at-open", When::BeforeTheOpen, Link::FolderToEmpty},
        {"itself-at-list", When::BeforeTheList, Link::FolderToItself},
        {"itself-at-open", When::BeforeTheOpen, Link::FolderToItself},
        {"names-at-list", When::BeforeTheList, Link::NameToItself},
        {"names-at-open", When::BeforeTheOpen, Link::NameToItself},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        SCOPED_TRACE(name);
        const std::string folder = team + name;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::vector<std::string> files = {name + "-a.bin", name + "-b.bin"};
        std::vector<uint32_t> ids;
        for (const std::string& file : files) {
            std::ofstream(folder + "/" + file, std::ios::binary) << Random(2000, 33) << file;
            ids.push_back(Pick(folder + "/" + file, UTF16FromUTF8(name)));
        }
        std::ofstream(mFiles + name + "-next", std::ios::binary) << "after";
        const uint32_t next = Pick(mFiles + name + "-next");
        gFileEvents.clear();

        const auto exchange = [&] {
            if (c.link == Link::NameToItself) {
                for (const std::string& file : files) {
                    const std::string path = folder + "/" + file;
                    ASSERT_EQ(::rename(path.c_str(), (path + ".was").c_str()), 0);
                    ASSERT_EQ(::symlink((path + ".was").c_str(), path.c_str()), 0);
                }
                return;
            }
            ASSERT_EQ(::rename(folder.c_str(), (folder + ".was").c_str()), 0);
            ASSERT_EQ(
                ::symlink(c.link == Link::FolderToItself ? (folder + ".was").c_str() : empty.c_str(), folder.c_str()),
                0);
        };
        if (c.when == When::BeforeTheList) {
            ASSERT_NO_FATAL_FAILURE(exchange());
        }
        TransferPair pair;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        if (c.when == When::BeforeTheOpen) {
            ASSERT_NO_FATAL_FAILURE(exchange());
        }
        receiver.AcceptAll();
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));

        EXPECT_EQ(receiver.killedNumbers.size(), c.when == When::BeforeTheOpen ? 2u : 0u);
        const std::vector<std::string> lines = Messages();
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string& file = files[i];
            EXPECT_EQ(receiver.files.count(ids[i]), 0u) << file << ": no NewFile";
            EXPECT_EQ(std::count(lines.begin(), lines.end(), ReplacedLine(file)), 1)
                << file << ": " << testing::PrintToString(lines);
            EXPECT_EQ(Status(ids[i]), kFileStatusToSend) << file << " waits as it was";
        }
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("Unable to lock"), std::string::npos) << line;
            EXPECT_EQ(line.find("Error sending"), std::string::npos) << line;
        }
        EXPECT_EQ(receiver.files[next].data, "after");
        receiver.Ack(next, Crc("after"));
        ASSERT_EQ(gFileEvents.size(), 1u);
        EXPECT_EQ(gFileEvents[0].fullPath, mFiles + name + "-next");
        receiver.FinalAck();
        for (const uint32_t id : ids)
            ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
}

// A file picked that another file is renamed over while it is read (as an
// editor saves) is killed with the line a replacement before its turn has:
// its name leads to a file that was not picked. One rewritten in place
// meanwhile is the file picked, changed while it was sent, and says so.
TEST_F(PickedSendTest, AFilePickedReplacedWhileItIsReadIsToldAsReplacedAndOneRewrittenAsChanged)
{
    const size_t size = 10 << 20;
    const std::string original = Random(size, 34);
    const struct {
        const char* name;
        bool replaced;  // else rewritten in place at the same length
        std::string line;
    } cases[] = {
        {"picked-replaced", true, ReplacedLine("picked-replaced")},
        {"picked-rewritten", false,
         "Error sending file \"picked-rewritten\".  The file changed while it was being sent."},
    };
    for (const auto& c : cases) {
        const std::string name = c.name, path = mFiles + name;
        SCOPED_TRACE(name);
        std::ofstream(path, std::ios::binary) << original;
        const uint32_t id = Pick(path);
        TransferPair pair;
        Start(pair);
        pair.listener().busyFrom = 4;
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        receiver.AcceptAll({});
        ASSERT_TRUE(receiver.RunUntil([&] { return receiver.files.count(id) && receiver.files[id].blocks > 0; }));
        // The change lands in a later tick of the file system's clock than
        // the file's making.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_TRUE(testlimits::WaitUntil(
            [&] {
                const std::string probe = mDir + "/clock-probe";
                std::ofstream(probe) << name;
                struct stat now {};
                return ::stat(probe.c_str(), &now) == 0 &&
                       std::pair(now.st_mtim.tv_sec, now.st_mtim.tv_nsec) >
                           std::pair(before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
            },
            std::chrono::milliseconds(1)));
        if (c.replaced) {
            std::ofstream(path + ".new", std::ios::binary) << Random(size, 35);
            ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
        } else {
            std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << Random(size, 35);
        }
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
        EXPECT_TRUE(receiver.files[id].killed);
        const std::vector<std::string> lines = Messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find("\"" + name + "\"") != l.npos; }),
                  1)
            << testing::PrintToString(lines);
        EXPECT_EQ(Status(id), kFileStatusToSend) << "it waits as it was";
        receiver.FinalAck();
        ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
}

// What is picked and stays in place is sent: a link the user picked in a
// folder of their own (the file it leads to is the one noted, and sent as
// it is today, under its own name), a file rewritten in place (the same
// file; its new bytes go), a file moved away whose name the user gave to a
// link to it (the link leads to the very file picked), a file picked on a file system that keeps
// neither birth times nor generation numbers (its device and inode number
// tell it), and a record that notes no file picked (a row of an older
// database), which goes by its path.
TEST_F(PickedSendTest, APickedLinkAFileRewrittenInPlaceAndARecordThatNotesNoFileAreSent)
{
    const std::string own = mDir + "/own/";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    std::ofstream(own + "target", std::ios::binary) << "the target's bytes";
    ASSERT_EQ(::symlink((own + "target").c_str(), (mFiles + "link").c_str()), 0);
    const uint32_t link = Pick(mFiles + "link");
    std::ofstream(mFiles + "rewritten", std::ios::binary) << "first bytes";
    const uint32_t rewritten = Pick(mFiles + "rewritten");
    std::ofstream(mFiles + "rewritten", std::ios::binary | std::ios::in | std::ios::out) << "other bytes";
    // Moved into a folder of the user's after the pick, a link of the
    // user's to it left at its name: the link leads to the very file picked.
    std::ofstream(mFiles + "moved", std::ios::binary) << "moved bytes";
    const uint32_t moved = Pick(mFiles + "moved");
    ASSERT_EQ(::rename((mFiles + "moved").c_str(), (own + "moved-away").c_str()), 0);
    ASSERT_EQ(::symlink((own + "moved-away").c_str(), (mFiles + "moved").c_str()), 0);
    // A file system that keeps neither part, from the pick to the send.
    struct NumbersOnly {
        NumbersOnly() { plat::SetIdentityPartsForTesting(false, false); }
        ~NumbersOnly() { plat::SetIdentityPartsForTesting(true, true); }
    };
    auto numbersOnlyFileSystem = std::make_optional<NumbersOnly>();
    std::ofstream(mFiles + "numbers-only", std::ios::binary) << "told by its numbers";
    const uint32_t numbersOnly = Pick(mFiles + "numbers-only");
    const uint32_t older = Offer("older", "an older record's file");

    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
    numbersOnlyFileSystem.reset();
    std::map<uint32_t, std::string> names;
    for (const RequestSendEntry& entry : receiver.announced) names[entry.fileId32] = entry.name;
    EXPECT_EQ(names, (std::map<uint32_t, std::string>{{link, "target"},
                                                      {rewritten, "rewritten"},
                                                      {moved, "moved-away"},
                                                      {numbersOnly, "numbers-only"},
                                                      {older, "older"}}));
    EXPECT_EQ(receiver.files[moved].data, "moved bytes");
    EXPECT_EQ(receiver.files[link].data, "the target's bytes");
    EXPECT_EQ(receiver.files[rewritten].data, "other bytes");
    EXPECT_EQ(receiver.files[numbersOnly].data, "told by its numbers");
    EXPECT_EQ(receiver.files[older].data, "an older record's file");
    EXPECT_TRUE(receiver.killedNumbers.empty());
    EXPECT_EQ(pair.listenerUnit().GetTransferError(), 0u) << testing::PrintToString(Messages());
    receiver.FinalAck();
}

// A file picked on a file system that keeps no lasting inode numbers (FAT,
// exFAT, FUSE; played here as exFAT through FUSE, which keeps no birth times
// either) has another inode number once its inode left the cache, though it
// is unchanged: there it is told by its size and modification time. Written anew with the same bytes and times under
// another inode number, before the list or after it, it is sent whole;
// another file of another size or time at its name, or the file changed in
// place, is refused alone with the line that says it was replaced. A file
// picked where inode numbers last is told by them still: the same bytes and
// times under another number are another file.
TEST_F(PickedSendTest, WhereInodeNumbersDoNotLastAnUnchangedFileIsSentAndAnotherIsRefused)
{
    const std::timespec then{1700000000, 123456789};
    const std::string bytes = Random(5000, 71);
    // Puts `content` at the file's name as a new file (another inode
    // number), modified at `modified`.
    const auto putAnew = [&](const std::string& path, const std::string& content, const std::timespec& modified) {
        std::ofstream(path + ".new", std::ios::binary) << content;
        const std::timespec times[2] = {{0, UTIME_OMIT}, modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
        ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    };
    enum class When { BeforeTheList, BeforeTheOpen };
    struct Case {
        std::string name;
        When when;
        std::function<void(const std::string& path)> change;
        bool sent;
        bool playedAtThePick = true;  // picked where inode numbers do not last
    };
    const auto anew = [&](const std::string& content, const std::timespec& modified) {
        return [&putAnew, content, modified](const std::string& path) { putAnew(path, content, modified); };
    };
    const auto inPlace = [](const std::string& path) {
        std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "changed";
    };
    std::vector<Case> cases;
    for (const When when : {When::BeforeTheList, When::BeforeTheOpen}) {
        const std::string at = when == When::BeforeTheList ? "-at-list" : "-at-open";
        cases.push_back({"unchanged" + at, when, anew(bytes, then), true});
        cases.push_back({"a-second-later" + at, when, anew(bytes, {then.tv_sec + 1, then.tv_nsec}), false});
        cases.push_back({"a-nanosecond-later" + at, when, anew(bytes, {then.tv_sec, then.tv_nsec + 1}), false});
        cases.push_back({"a-byte-longer" + at, when, anew(bytes + "x", then), false});
        cases.push_back({"changed-in-place" + at, when, inPlace, false});
        cases.push_back({"numbers-last" + at, when, anew(bytes, then), false, false});
    }
    std::map<std::string, uint32_t> ids;
    for (const bool played : {false, true}) {
        std::optional<testid::LastingInodes> playedAtThePick;
        std::optional<testid::IdentityParts> noBirthTimes;
        if (played) {
            playedAtThePick.emplace(false);
            noBirthTimes.emplace(false, false);
        }
        for (const Case& c : cases) {
            if (c.playedAtThePick != played) continue;
            ASSERT_NO_FATAL_FAILURE(putAnew(mFiles + c.name, bytes, then));
            ids[c.name] = Pick(mFiles + c.name);
        }
    }
    // From here to the end of the send, no file system keeps lasting inode
    // numbers.
    const testid::LastingInodes asOnFat(false);
    const testid::IdentityParts noBirthTimes(false, false);
    for (const Case& c : cases)
        if (c.when == When::BeforeTheList) {
            ASSERT_NO_FATAL_FAILURE(c.change(mFiles + c.name));
        }
    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    for (const Case& c : cases)
        if (c.when == When::BeforeTheOpen) {
            ASSERT_NO_FATAL_FAILURE(c.change(mFiles + c.name));
        }
    receiver.AcceptAll();
    ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
    const std::vector<std::string> lines = Messages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = ids[c.name];
        if (c.sent) {
            EXPECT_TRUE(receiver.files[id].data == bytes)
                << receiver.files[id].data.size() << " bytes of " << bytes.size() << "; "
                << testing::PrintToString(lines);
            continue;
        }
        EXPECT_EQ(receiver.files.count(id), 0u) << "no NewFile";
        const std::string line = ReplacedLine(c.name);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << testing::PrintToString(lines);
        EXPECT_EQ(Status(id), kFileStatusToSend) << "it waits as it was";
    }
    EXPECT_EQ(receiver.killedNumbers.size(), 5u) << "each file refused after the list";
    receiver.FinalAck();
}

// At the first open for reading of a path ending in `name` (not one of its
// streams), the file `other` takes the name for that open alone: what stands
// there goes to `aside`, `other` takes its place, the open is made, and each
// goes back before the open returns. The descriptor is then of `other`,
// while the name leads to the same file before the open and after it. Armed
// by the test's thread; the open may come on any thread.
struct OtherAtTheOpen {
    static void Arm(const std::string& name_, const std::string& other_, const std::string& aside_)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        name = name_;
        other = other_;
        aside = aside_;
        swapped = 0;
        armed = true;
    }
    // Stops watching; the number of opens that met `other`.
    static int Disarm()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        armed = false;
        return swapped;
    }
    static int Open(const char* path, int flags, mode_t mode)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const std::string_view at(path);
        if (!armed || (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0 || !at.ends_with(name) ||
            at.find("/.vdstreams/") != std::string_view::npos) {
            lock.unlock();
            return ::open(path, flags, mode);
        }
        armed = false;
        const bool moved = ::rename(path, aside.c_str()) == 0 && ::rename(other.c_str(), path) == 0;
        const int fd = ::open(path, flags, mode);
        const int error = errno;
        (void)::rename(path, other.c_str());
        (void)::rename(aside.c_str(), path);
        if (moved) ++swapped;
        errno = error;
        return fd;
    }
    static inline std::mutex mutex;
    static inline std::string name, other, aside;
    static inline bool armed = false;
    static inline int swapped = 0;
};

// The name of a file picked leads to another file at the very moment the
// file is opened to be sent, and back to the file picked by the look that
// follows (which reads the lengths announced): the file open is judged by
// its own identity, so it is killed before its NewFile, with the one line
// that says it was replaced; nothing of the other file reaches the receiver,
// the record waits as it was, and the call's other file goes whole.
TEST_F(PickedSendTest, AFileWhoseNameLedElsewhereOnlyAsItWasOpenedIsRefusedByTheFileOpen)
{
    const std::string secretBytes = Random(3000, 41);
    const std::string privateFolder = mDir + "/private/";
    ASSERT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
    const std::string other = privateFolder + "id_ed25519";
    std::ofstream(other, std::ios::binary) << secretBytes;
    const std::string name = "swapped-at-open", path = mFiles + name;
    const std::string picked = Random(3000, 42);
    std::ofstream(path, std::ios::binary) << picked;
    const uint32_t id = Pick(path);
    std::ofstream(path + "-next", std::ios::binary) << "after";
    const uint32_t next = Pick(path + "-next");
    gFileEvents.clear();

    TransferPair pair;
    Start(pair);
    ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
    receiver.Run();
    ASSERT_EQ(receiver.announced.size(), 2u);
    {
        const plat::ScopedSysCall watch(plat::SysCalls().open, &OtherAtTheOpen::Open);
        OtherAtTheOpen::Arm("/" + name, other, mDir + "/aside");
        receiver.AcceptAll();
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
        EXPECT_EQ(OtherAtTheOpen::Disarm(), 1) << "the file was never opened so";
    }
    const auto bytesOf = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(bytesOf(path) == picked) << "the file picked is back at its name";
    EXPECT_TRUE(bytesOf(other) == secretBytes) << "the other file is back at its own";

    EXPECT_EQ(receiver.files.count(id), 0u) << "no NewFile";
    for (const auto& [seenId, seen] : receiver.files) {
        EXPECT_EQ(seen.data.find(secretBytes.substr(0, 64)), std::string::npos) << seenId;
    }
    EXPECT_EQ(receiver.killedNumbers.size(), 1u);
    const std::vector<std::string> lines = Messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ReplacedLine(name)), 1)
        << testing::PrintToString(lines);
    EXPECT_EQ(Status(id), kFileStatusToSend) << "it waits as it was";
    EXPECT_EQ(receiver.files[next].data, "after");
    receiver.Ack(next, Crc("after"));
    ASSERT_EQ(gFileEvents.size(), 1u);
    EXPECT_EQ(gFileEvents[0].fullPath, path + "-next");
    receiver.FinalAck();
}

// ---- statistics --------------------------------------------------------------------------

TEST_F(SendSideTest, TheStatisticsFileIsWrittenOnlyWithTheTraceAndTheOptionAndAgreesWithTheBytes)
{
    const std::string text = Text(700000);
    const std::string path = TransferStatsFilePath();
    EXPECT_EQ(path.find(plat::DataDir()), 0u) << "in the data folder";
    auto& mask = debug_log_detail::gMasks[kTransferDebugModule];
    const uint64_t maskBefore = mask.load();
    const struct {
        bool trace, option, written;
    } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "trace " << c.trace << ", option " << c.option);
        ::unlink(path.c_str());
        mask.store(c.trace ? maskBefore | (uint64_t{1} << 8) : maskBefore & ~(uint64_t{1} << 8));
        tPrf_RuntimeConfigOptions::Instance().SetDisplayTransferStats(c.option);
        const uint32_t id = Offer("stats", text);
        TransferPair pair;
        Start(pair);
        ScriptedReceiver receiver(pair.listenerUnit(), pair.listener());
        receiver.Run();
        receiver.AcceptAll();
        ASSERT_TRUE(receiver.RunUntil([&] { return pair.listenerUnit().mSendState == 0; }));
        std::ifstream in(path);
        std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(!report.empty(), c.written);
        if (c.written) {
            const SendStatistics& stats = pair.listenerUnit().Stats().send;
            EXPECT_NE(report.find("Output Statistics:"), std::string::npos) << report;
            EXPECT_NE(report.find("\tTotal Bytes Sent:\t700000 bytes\n"), std::string::npos) << report;
            EXPECT_NE(report.find("\tAmount Read:\t\t700000 bytes\n"), std::string::npos) << report;
            EXPECT_NE(report.find("\tAmount to Compressor:\t700000 bytes\n"), std::string::npos) << report;
            EXPECT_NE(report.find("\tAmount After Compress:\t" + std::to_string(stats.afterCompression) + " bytes"),
                      std::string::npos);
            char sent[64];
            std::snprintf(sent, sizeof sent, "\tAmount Sent:\t\t%6.0f bytes\n", static_cast<double>(stats.bytesSent));
            EXPECT_NE(report.find(sent), std::string::npos) << report;
            EXPECT_LT(stats.afterCompression, 700000u / 4);
            // Each packet's share of its unit's size is rounded: within half a
            // byte a packet when a unit is cut into several packets.
            EXPECT_NEAR(static_cast<double>(stats.uncompressedEquivalent), 700000.0,
                        static_cast<double>(stats.packetsSent) / 2);
        }
        ASSERT_EQ(DB_Files_Delete_Record(id, true, 0), 0);
    }
    mask.store(maskBefore);
    tPrf_RuntimeConfigOptions::Instance().SetDisplayTransferStats(false);
    ::unlink(path.c_str());
}

}  // namespace
