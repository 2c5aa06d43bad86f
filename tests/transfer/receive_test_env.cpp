/*
 * Plays the sending side of a file transfer against a receiving unit and collects what that unit
 * answers. Start makes the pair of units; the Send methods build packets and pass them through
 * Deliver into the receiver, Settle lets its threads work, and Read drains the outbox into
 * mAnswers. A test therefore calls Start before sending, and Settle before Read, or answers still
 * being worked out are missed. Packets are built and parsed with the version last given to Start.
 * The free functions make test bytes and inspect the folder and the database afterwards, while
 * TurnCounter measures how often another cooperative thread gets to run.
 */
#include "receive_test_env.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>

#include "platform/win32/utf.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_threads.h"

namespace recvtest {

// Passing the previous result as `crc` continues the checksum, so Crc(b, Crc(a)) equals the CRC of
// a followed by b. SendData builds its running value this way.
uint32_t Crc(std::string_view bytes, uint32_t crc)
{
    return static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A file that cannot be opened gives an empty string, just as an empty file does; Present tells
// the two apart.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes can be read back on return. Parent folders are not created.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Present(const std::string& path)
{
    struct stat st {};
    // lstat does not follow symbolic links, so a link whose target is gone still counts as
    // present.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Noise(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    // A xorshift generator never leaves the state zero; the + 1 keeps seed 0 from starting there.
    // With seed 0 the state goes from 1 to 0x2001, then 0x42021, so the first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::vector<std::string> Tree(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads do not throw: a folder that cannot be opened gives an empty list,
    // and an error on the way ends the walk with the names found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
        // The stream store of any folder is left out, with all it holds.
        if (it->path().filename() == ".vdstreams") {
            // Takes effect at the next increment, which `continue` still runs.
            it.disable_recursion_pending();
            continue;
        }
        out.push_back(std::filesystem::relative(it->path(), folder).string());
    }
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives one status per matching record, duplicates kept, so the size of the result also tells how
// many records bear the name. Names must match exactly.
std::vector<uint16_t> Statuses(uint32_t contact, const std::u16string& name)
{
    DB_FileFilters filters{contact, 0, 65535, kDB_NoPriorityBound, 0, 0};
    DB_FileIDList ids;
    EXPECT_EQ(DB_Files_FindFilesMatching(ids, 0, 1, 0, 100000, filters), 0);
    std::vector<uint16_t> out;
    for (uint32_t id : ids) {
        fpb record;
        (void)DB_Files_EmptyFPB(&record);
        record.file_id = id;
        if (DB_Files_Retrieve(&record) != 0) continue;
        std::u16string recorded;
        DB_Files_GetNameW(&record, recorded);
        if (recorded == name) out.push_back(record.file_status);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- a thread that counts its turns ------------------------------------------------

TurnCounter::TurnCounter(std::function<void()> onTurn) : mOnTurn(std::move(onTurn))
{
    EXPECT_EQ(CooperativeThread::NewCooperativeThread(&TurnCounter::Run, "turn counter", this, false, &mThread), 0);
    // EXPECT_EQ does not leave the constructor, so a failed creation is caught here; the
    // destructor makes the same check.
    if (!mThread) return;
    // Its native thread queues for the baton only once the system runs it:
    // it waits in the queue before the caller goes on, so that the first
    // hand-over of the work watched reaches it, however late the system
    // would have run it.
    while (!CooperativeThread::IsWaitingForTesting(mThread))
        std::this_thread::yield();
}

TurnCounter::~TurnCounter()
{
    if (!mThread) return;
    // Run sees the flag only when it gets a turn, so the loop below must hand over the baton. The
    // thread works on this object's members and has to finish before they go; the bound on rounds
    // keeps a thread that does not finish from hanging the test.
    mStop = true;
    for (int round = 0; round < 100'000 && !mThread->finished.load(); ++round)
        CooperativeThread::YieldToAnyThread(0);
    CooperativeThread::ScheduleDisposal(mThread);
}

void TurnCounter::Run(void* self)
{
    auto* counter = static_cast<TurnCounter*>(self);
    while (!counter->mStop.load()) {
        // Counted before the callback, so a callback that reads Turns() finds its own turn
        // included.
        counter->mTurns.fetch_add(1);
        if (counter->mOnTurn) counter->mOnTurn();
        CooperativeThread::YieldToAnyThread(0);
    }
}

// ---- the fixture ----------------------------------------------------------------------

void ReceiveTest::SetUp()
{
    // The base comes first: the contacts and folders below are made with what it sets up.
    csmtest::DatabaseTest::SetUp();
    ASSERT_TRUE(CooperativeThread::Initialize());
    RegisterTransferTexts();
    // The sender's contact may send files here ('R'); the other one may not.
    contact = AddContact("sender", "CR");
    stranger = AddContact("stranger", "C");
    recv = mDir + "/in";
    outside = mDir + "/outside";
    std::filesystem::create_directories(recv);
    std::filesystem::create_directories(outside);
}

void ReceiveTest::TearDown()
{
    // There is no pair if the test never called Start or gave the last one away with TakePair. The
    // unit is shut down while the cooperative threads and the database still exist.
    if (mPair) {
        Unit().psd_shutdown();
        mPair.reset();
    }
    CooperativeThread::Shutdown();
    csmtest::DatabaseTest::TearDown();
}

// May be called repeatedly: the earlier unit is ended and its answers dropped. The receive folder
// is set only with `mayReceive`, and `who` 0 picks `contact` or `stranger` to match. A failed
// ASSERT leaves only this method, not the test.
void ReceiveTest::Start(int16_t version, bool mayReceive, uint32_t who)
{
    if (mPair) {
        Unit().psd_shutdown();
        mPair.reset();
    }
    mAnswers = Answers{};
    mVersion = version;
    mPair = std::make_unique<transfertest::TransferPair>(version);
    if (mayReceive) Connection().comm.mRequestWide = plat::Utf8ToUtf16Lenient(recv);
    if (who == 0) who = mayReceive ? contact : stranger;
    ASSERT_EQ(Unit().psd_init(), 0u);
    ASSERT_EQ(Unit().psd_setup_xfer(who), 0u);
    ASSERT_EQ(Unit().psd_start_xfer(who), 0u);
    Connection().outbox.clear();  // its own SendFinal (it has nothing to send)
}

void ReceiveTest::Deliver(Packet packet)
{
    ASSERT_TRUE(packet);
    uint8_t* frame = packet.data();
    StoreHost16(frame + kPktSender, 1);
    // The packet's length field does not count the trailer, so it is added to make the view cover
    // the whole frame.
    const std::span<const uint8_t> view(frame, static_cast<size_t>(GetPacketLength(frame)) + kPacketTrailerSize);
    (void)Unit().RouteTransferPacket(view, GetPacketType(frame), 1, GetPacketVersion(frame));
}

RequestSendEntry ReceiveTest::EntryOf(const SentFile& file) const
{
    RequestSendEntry entry;
    entry.name = file.name;
    entry.relPath = file.relPath;
    entry.fileId32 = file.fileId;
    // UINT64_MAX stands for the real size; another value lets a test announce a length that
    // differs from the bytes it sends. The 32-bit field keeps the low half: 5,000,000,000 becomes
    // 705,032,704.
    entry.dataLength = file.announcedData == UINT64_MAX ? file.data.size() : file.announcedData;
    entry.dataLength32 = static_cast<uint32_t>(entry.dataLength);
    entry.rsrcLength = file.rsrc.size();
    entry.createDate = file.createDate;
    entry.modDate = file.modDate;
    entry.fileType = 0x54455854;  // 'TEXT'
    entry.forwardTo = file.forwardTo;
    entry.originatingContact = file.originatingContact;
    return entry;
}

PartialSource ReceiveTest::SourceOf(const SentFile& file)
{
    // Has to follow the same rule as EntryOf, since the mark is compared with what the list
    // announced.
    const uint64_t data = file.announcedData == UINT64_MAX ? file.data.size() : file.announcedData;
    return PartialSource{"contact sender", 0, data, file.rsrc.size(), file.modDate};
}

std::vector<Packet> ReceiveTest::ListPackets(const std::vector<SentFile>& files, uint16_t sequence) const
{
    std::vector<Packet> list;
    RequestSendBuilder packets(mVersion, 8192);
    RequestSendHead head;
    head.sequence = sequence;
    head.user = 1;
    head.listCount = static_cast<uint32_t>(files.size());
    // Summed before the first packet is finished, because each packet of the list carries the same
    // head with the total.
    for (const SentFile& file : files)
        head.totalBytes += EntryOf(file).dataLength + file.rsrc.size();
    for (const SentFile& file : files) {
        const RequestSendEntry entry = EntryOf(file);
        // A full packet is finished with `last` 0 and the entry goes into the next one. An empty
        // file list still yields one packet, with `last` 1.
        if (!packets.Fits(entry)) {
            head.last = 0;
            list.push_back(packets.Finish(head, Options()));
        }
        packets.Append(entry);
    }
    head.last = 1;
    list.push_back(packets.Finish(head, Options()));
    return list;
}

void ReceiveTest::SendList(const std::vector<SentFile>& files, uint16_t sequence, const std::function<void()>& beforeLast)
{
    std::vector<Packet> packets = ListPackets(files, sequence);
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i + 1 == packets.size() && beforeLast) beforeLast();
        Deliver(std::move(packets[i]));
    }
}

// mVersion is not swapped, so both pairs should have been started with the same version.
void ReceiveTest::SwapPair(std::unique_ptr<transfertest::TransferPair>& other)
{
    std::swap(mPair, other);
    mAnswers = Answers{};
}

void ReceiveTest::SendNewFile(const SentFile& file, uint32_t number, uint64_t resume)
{
    NewFilePayload payload;
    payload.fileIndex = static_cast<uint16_t>(number);
    payload.fileNumber = number;
    payload.fileId = file.fileId;
    payload.dataLength = file.announcedData == UINT64_MAX ? file.data.size() : file.announcedData;
    payload.rsrcLength = file.rsrc.size();
    payload.createDate = file.createDate;
    payload.modDate = file.modDate;
    payload.fileType = 0x54455854;
    payload.creator = 0x3F3F3F3F;
    payload.resumeOffset = resume;
    Deliver(BuildNewFile(payload, Options()));
}

// The CRC is sent as given and not computed here, so a test can send one that does not match.
void ReceiveTest::SendBlock(std::string_view bytes, uint16_t code, uint32_t crc)
{
    NewBlockPayload block;
    block.compression = code;
    block.crc = crc;
    block.data = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    Deliver(BuildNewBlock(block, mVersion, Options()));
}

// `from` counts through the data and on into the resource fork: with 10 data bytes and `from` 14,
// no data is sent and the fork starts at its byte 4. The CRC starts at 0 at `from` and runs on
// across both forks. `unit` must be above 0; 300,000 bytes at the default go out as 129,876,
// 129,876 and 40,248.
void ReceiveTest::SendData(const SentFile& file, uint64_t from, size_t unit)
{
    uint32_t crc = 0;
    std::string_view data(file.data);
    const uint64_t dataFrom = std::min<uint64_t>(from, data.size());
    for (size_t at = dataFrom; at < data.size(); at += unit) {
        const std::string_view part = data.substr(at, unit);
        crc = Crc(part, crc);
        SendBlock(part, kBlockPlain, crc);
    }
    if (file.rsrc.empty()) return;
    Deliver(BuildFileNumberPacket(kPSD_OpenResFork, 1, mVersion, Options()));
    const std::string_view rsrc(file.rsrc);
    for (size_t at = from > data.size() ? from - data.size() : 0; at < rsrc.size(); at += unit) {
        const std::string_view part = rsrc.substr(at, unit);
        crc = Crc(part, crc);
        SendBlock(part, kBlockPlain, crc);
    }
}

void ReceiveTest::SendCompressed(const std::string& data, uint32_t crc, int parts)
{
    uLongf size = compressBound(data.size());
    std::string packed(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        data.size(), 1),
              Z_OK);
    packed.resize(size);
    // Rounded up so that `parts` pieces cover everything: 10 packed bytes in 4 parts go as 3, 3, 3
    // and 1. With 5 bytes the step is 2 and the last start would be 6; the min below clamps it to
    // 5, giving an empty last part instead of an exception from substr.
    const size_t step = (packed.size() + parts - 1) / parts;
    for (int i = 0; i < parts; ++i) {
        const std::string_view part = std::string_view(packed).substr(std::min(packed.size(), i * step), step);
        SendBlock(part, i + 1 == parts ? kBlockCompressedLast : kBlockCompressedPart, crc);
    }
}

void ReceiveTest::SendFinal()
{
    Deliver(BuildEmptyTransferPacket(kPSD_SendFinal, Options()));
}

void ReceiveTest::SendAll(const std::vector<SentFile>& files)
{
    SendList(files);
    Settle();
    Read();
    uint32_t number = 0;
    for (const SentFile& file : files) {
        // Refused files are counted too, so the number stays the file's place in the list.
        ++number;
        auto it = mAnswers.verdicts.find(file.fileId);
        if (it == mAnswers.verdicts.end() || !(it->second.verdict & kVerdictAccepted)) continue;
        const uint64_t from = (it->second.verdict & kVerdictResumeData) ? it->second.resumeOffset : 0;
        SendNewFile(file, number, from);
        SendData(file, from);
    }
    SendFinal();
    Settle();
    Read();
}

// `file.data` should hold at least `bytes` bytes. 250,000 goes out as blocks of 100,000, 100,000
// and 50,000, each with CRC 0 instead of a running one.
void ReceiveTest::SendPartThenAbort(const SentFile& file, size_t bytes)
{
    SendList({file});
    SendNewFile(file, 1);
    for (size_t at = 0; at < bytes; at += 100'000)
        SendBlock(std::string_view(file.data).substr(at, std::min<size_t>(100'000, bytes - at)), kBlockPlain, 0);
    Settle();
    Deliver(BuildAbortSend(1, Options()));
    Settle();
}

void ReceiveTest::Settle()
{
    transfertest::SettleReceive(Unit(), Connection().outbox);
}

// Answers add up over calls until Start or SwapPair resets them; a later verdict for the same file
// id replaces the earlier one. Packets of other types are dropped.
Answers& ReceiveTest::Read()
{
    auto& box = Connection().outbox;
    while (!box.empty()) {
        Packet packet = std::move(box.front());
        box.pop_front();
        const uint8_t* frame = packet.data();
        const ReceivedFrame view(frame, static_cast<size_t>(GetPacketLength(frame)) + kPacketTrailerSize);
        switch (GetPacketType(frame)) {
            case kPSD_AckSend: {
                AckSendPacket ack;
                EXPECT_TRUE(ReadAckSend(view, mVersion, ack));
                for (const AckSendEntry& entry : ack.entries)
                    mAnswers.verdicts[entry.fileId] = entry;
                if (ack.isDecision) {
                    mAnswers.decided = true;
                    mAnswers.decision = ack.decision;
                }
                break;
            }
            case kPSD_ReceivedFileACK: {
                ReceivedFileAckPayload ack;
                EXPECT_TRUE(ReadReceivedFileAck(view, ack));
                mAnswers.acks.push_back(ack);
                break;
            }
            case kPSD_AbortReceive: {
                AbortReceivePayload abort;
                EXPECT_TRUE(ReadAbortReceive(view, abort));
                mAnswers.aborts.push_back(abort);
                break;
            }
            case kPSD_SendFinalACK:
                ++mAnswers.finalAcks;
                break;
            default:
                break;
        }
    }
    return mAnswers;
}

}  // namespace recvtest
