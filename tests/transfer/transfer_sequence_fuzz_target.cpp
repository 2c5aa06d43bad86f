#include "transfer_sequence_fuzz_target.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "contacts/client_block.h"
#include "platform/win32/utf.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/text_encodings.h"
#include "runtime/runtime_options.h"
#include "transfer/fork_access.h"
#include "transfer/transfer_packets.h"
#include "transfer/transfer_unit.h"
#include "thread_end_watch.h"
#include "transfer_test_env.h"

// ---- divisions: the input reader; the place; the driver (one method per
// step); the target; the seeds.

namespace {

constexpr size_t kInputLimit = 1 << 14;
constexpr int kStepLimit = 96;
const std::array<uint64_t, 8> kLengths = {0, 1, 100, 1000, 5000, 70'000, 300'000, uint64_t{1} << 44};
const std::array<uint64_t, 4> kRsrcLengths = {0, 0, 10, 1000};
const std::array<uint64_t, 5> kResumes = {0, 0, 1, 50, uint64_t{1} << 33};
// NewFile's format versions: each layout (32-bit lengths below 50, 64-bit
// from 50, the file id from 52, the file number from 54, the resume offset
// from 56).
const std::array<uint16_t, 8> kFormats = {56, 54, 52, 49, 55, 53, 51, 50};
// Values a damaged packet's big-endian field may take.
const std::array<uint32_t, 10> kEdges = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 8192, 32767};
// Bits of an opcode above the step.
constexpr uint8_t kOpStepMask = 0x1F;
constexpr uint8_t kOpFirstForm = kSequenceFirstForm;
constexpr uint8_t kOpDamage = kSequenceDamage;
constexpr uint8_t kOpUser = 0x80;       // the sender's user number follows
// A List step's `last` byte: each entry in a RequestSend packet of its own.
constexpr uint8_t kListOnePerPacket = 0x40;

const std::vector<std::string>& Names()
{
    static const std::vector<std::string> names = {
        "a.txt", "b.bin", "A.TXT", "../up.txt", "..", ".", "", "sub/inner.txt", "x.download", "\xC3\xA9t\xC3\xA9.txt",
        "c\x01" "d", std::string(250, 'n') + ".txt", "/abs", "a\\b", "..:..:x", ".vdstreams"};
    return names;
}
const std::vector<std::string>& Paths()
{
    static const std::vector<std::string> paths = {"",       "docs",        ":..:",   "..:..:..", "a:b",  "::",
                                                   "x:.:y", "deep:er:est", "/etc",   "a/..:b",   "..", ".vdstreams"};
    return paths;
}
// The dates of every file of the lists (seconds since 1904).
constexpr uint32_t kCreateDate = 2'900'000'000u;
constexpr uint32_t kModDate = 3'000'000'000u;
const std::array<const char*, 3> kForwardTo = {"", "sequence-peer", "elsewhere"};

// Reads the input; past its end every number is 0.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mLeft(size) {}
    bool More() const { return mLeft != 0; }
    uint8_t U8()
    {
        if (mLeft == 0) return 0;
        --mLeft;
        return *mData++;
    }
    uint16_t U16()
    {
        const uint16_t high = U8();
        return static_cast<uint16_t>(high << 8 | U8());
    }
    uint32_t U32()
    {
        const uint32_t high = U16();
        return high << 16 | U16();
    }
    std::vector<uint8_t> Bytes(size_t count)
    {
        count = std::min(count, mLeft);
        std::vector<uint8_t> out(mData, mData + count);
        mData += count;
        mLeft -= count;
        return out;
    }

private:
    const uint8_t* mData;
    size_t mLeft;
};

// `size` bytes: compressible text for an even seed, noise for an odd one.
std::string Pattern(size_t size, uint8_t seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        if (seed % 2 == 0) {
            out[i] = static_cast<char>('a' + (i / (1 + seed % 7)) % 16);
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out[i] = static_cast<char>(x);
        }
    }
    return out;
}

uint32_t Crc(std::string_view bytes, uint32_t crc = 0)
{
    return static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// ---- the place ------------------------------------------------------------------------

const std::array<std::pair<const char*, size_t>, 2> kOffered = {{{"one.txt", 3000}, {"two.bin", 20'000}}};

std::string OfferedContent(size_t which)
{
    return Pattern(kOffered[which].second, static_cast<uint8_t>(which == 0 ? 2 : 3));
}

std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The size and time of change of each offered file.
std::vector<std::pair<uintmax_t, std::filesystem::file_time_type>> Stamps(const std::string& root)
{
    std::vector<std::pair<uintmax_t, std::filesystem::file_time_type>> stamps;
    for (const auto& [name, size] : kOffered) {
        std::error_code ec;
        const std::string path = root + "/offered/" + name;
        stamps.emplace_back(std::filesystem::file_size(path, ec), std::filesystem::last_write_time(path, ec));
    }
    return stamps;
}

// What lies outside the receive folder and should not; empty when nothing.
std::string Escaped(const SequenceFuzzPlace& place)
{
    const std::string above = std::filesystem::path(place.root).parent_path().string();
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {above, place.aroundRoot},
        {place.root, {"a", "offered"}},
        {place.root + "/a", {"b"}},
        {place.root + "/a/b", {"in"}},
        {place.root + "/offered", {kOffered[0].first, kOffered[1].first}},
    };
    for (const auto& [folder, names] : expected) {
        const std::vector<std::string> found = NamesIn(folder);
        if (found == names) continue;
        std::string text = folder + " holds";
        for (const std::string& name : found) text += " \"" + name + "\"";
        return text;
    }
    if (Stamps(place.root) != place.offeredStamps) return "an offered file changed";
    return {};
}

// The queued files: the first `offered` wait to be sent, the others do not.
void ResetQueue(const SequenceFuzzPlace& place, size_t offered)
{
    for (size_t i = 0; i < place.queued.size(); ++i) {
        fpb record;
        (void)DB_Files_EmptyFPB(&record);
        record.file_id = place.queued[i];
        if (DB_Files_Retrieve(&record) != 0) continue;
        record.file_status = i < offered ? kFileStatusToSend : 200;
        (void)DB_Files_Edit(&record, false, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(place.receiveFolder, ignored);
    std::filesystem::create_directories(place.receiveFolder, ignored);
}

// ---- the driver ---------------------------------------------------------------------------

class Driver {
public:
    Driver(transfertest::TransferPair& pair, const SequenceFuzzPlace& place, int16_t version, size_t offered,
           SequencePace pace, SequenceOutcome& outcome)
        : mPair(pair), mPlace(place), mVersion(version), mOffered(offered), mPace(pace), mOutcome(outcome)
    {
    }

    bool Start()
    {
        Link().comm.mRequestWide = plat::Utf8ToUtf16Lenient(mPlace.receiveFolder);
        return Unit().psd_init() == 0 && Unit().psd_setup_xfer(mPlace.contact) == 0 &&
               Unit().psd_start_xfer(mPlace.contact) == 0;
    }

    void Step(Reader& in)
    {
        const uint8_t op = in.U8();
        mUser = op & kOpUser ? static_cast<uint16_t>(in.U8() % 3) : 1;
        mIn = &in;
        mFirstForm = (op & kOpFirstForm) != 0;
        mDamage = (op & kOpDamage) != 0;
        mEdits.clear();
        mEditsRead = false;
        switch (static_cast<SequenceStep>((op & kOpStepMask) % kStepCount)) {
            case kStepList: return List(in);
            case kStepNewFile: return NewFile(in);
            case kStepPlainBlock: return PlainBlock(in);
            case kStepCompressed: return Compressed(in);
            case kStepRawBlock: {
                NewBlockPayload block;
                block.compression = static_cast<uint16_t>(in.U8() % 6);
                const std::vector<uint8_t> bytes = in.Bytes(in.U8());
                block.data = bytes;
                return Deliver(BuildNewBlock(block, mVersion, Options()));
            }
            case kStepResFork:
                return Deliver(BuildFileNumberPacket(kPSD_OpenResFork, in.U8() % 7, mVersion, Options()));
            case kStepKillFile:
                return Deliver(BuildFileNumberPacket(kPSD_KillFile, in.U8() % 7, mVersion, Options()));
            case kStepSideData: return SideData(in);
            case kStepSendFinal: return Deliver(BuildEmptyTransferPacket(kPSD_SendFinal, Options()));
            case kStepVerdicts: return Verdicts(in);
            case kStepDecision: return Decision(in);
            case kStepFileAck: return FileAck(in);
            case kStepAbortSend: return Deliver(BuildAbortSend(in.U8() % 3, Options()));
            case kStepAbortReceive: {
                AbortReceivePayload abort;
                abort.sequence = in.U8() % 3;
                abort.reason = in.U8();
                abort.name = "a.txt";
                return Deliver(BuildAbortReceive(abort, Options()));
            }
            case kStepFinalAck: return Deliver(BuildEmptyTransferPacket(kPSD_SendFinalACK, Options()));
            case kStepPause: {
                const int rounds = 1 + in.U8() % 8;
                if (mPace == SequencePace::Settled) return SettleAll();
                for (int i = 0; i < rounds; ++i) Idle(1);
                return;
            }
            case kStepPlant: return Plant(in);
            case kStepCount: return;
        }
    }

    // The unit's idle step and a yield to its threads; what it sent is read.
    void Idle(uint32_t milliseconds)
    {
        int32_t phase = 0;
        (void)Unit().psd_idle(phase);
        CooperativeThread::YieldToAnyThread(milliseconds);
        Drain();
    }

    // What follows a step: a yield, or the whole unit settled.
    void AfterStep()
    {
        if (mPace == SequencePace::Settled) return SettleAll();
        Idle(0);
    }

    // The sequence is over: the receive threads settle (or the whole unit),
    // the unit ends.
    bool Finish()
    {
        if (mPace == SequencePace::Settled) {
            SettleAll();
        } else {
            transfertest::SettleReceive(Unit(), Link().outbox);
            Drain();
        }
        Unit().psd_shutdown();
        Drain();
        return !Unit().ThreadsExist();
    }

private:
    FT& Unit() { return mPair.listenerUnit(); }
    transfertest::FakeTransferConnection& Link() { return mPair.listener(); }
    FrameOptions Options() const { return FrameOptions{1, 8192}; }

    // Idle steps, the threads running between them, until two in a row
    // find none of the threads at work and change neither the phase nor
    // what the unit sent (a thread that waits for ever is the watch's to
    // report).
    void SettleAll()
    {
        for (int still = 0; still < 2;) {
            const size_t sent = Link().sentTypes.size();
            int32_t phase = 0;
            (void)Unit().psd_idle(phase);
            CooperativeThread::YieldToAnyThread(1);
            Drain();
            const bool moved =
                phase != mPhase || Link().sentTypes.size() != sent || transfertest::ThreadsAtWork(Unit());
            mPhase = phase;
            still = moved ? 0 : still + 1;
        }
    }

    void Deliver(Packet packet)
    {
        if (!packet) return;
        if (mFirstForm && GetPacketType(packet.data()) == kPSD_NewBlock) SetPacketVersion(packet.data(), 0);
        if (mDamage) packet = Damaged(std::move(packet));
        if (!packet) return;
        uint8_t* frame = packet.data();
        StoreHost16(frame + kPktSender, mUser);
        const std::span<const uint8_t> view(frame, static_cast<size_t>(GetPacketLength(frame)) + kPacketTrailerSize);
        (void)Unit().RouteTransferPacket(view, GetPacketType(frame), mUser, GetPacketVersion(frame));
        ++mOutcome.packetsIn;
    }

    // The edits of a damaged step, read from the input after the step's own
    // arguments (at its first packet): 1 to 4, each a kind, a place (u16)
    // and a value. Every packet of the step gets the same edits.
    struct Edit {
        uint8_t kind;  // 0 flip bits, 1 an edge value, 2 cut, 3 append bytes of the input
        uint16_t at;
        uint8_t value;
        std::vector<uint8_t> bytes;
    };

    Packet Damaged(Packet packet)
    {
        if (!mEditsRead) {
            mEditsRead = true;
            const int count = 1 + mIn->U8() % 4;
            for (int i = 0; i < count; ++i) {
                Edit edit{static_cast<uint8_t>(mIn->U8() % 4), mIn->U16(), mIn->U8(), {}};
                if (edit.kind == 3) edit.bytes = mIn->Bytes(edit.value);
                mEdits.push_back(std::move(edit));
            }
        }
        const uint8_t* frame = packet.data();
        const uint8_t* data = GetPacketData(frame);
        std::vector<uint8_t> payload(data, data + GetPacketPayloadSize(frame));
        for (const Edit& edit : mEdits) {
            const size_t at = payload.empty() ? 0 : edit.at % payload.size();
            switch (edit.kind) {
                case 0:
                    if (!payload.empty()) payload[at] ^= edit.value != 0 ? edit.value : 0xFF;
                    break;
                case 1: {
                    const uint32_t value = kEdges[edit.value % kEdges.size()];
                    for (size_t k = 0; k < 4 && at + k < payload.size(); ++k)
                        payload[at + k] = static_cast<uint8_t>(value >> (24 - 8 * k));
                    break;
                }
                case 2: payload.resize(edit.at % (payload.size() + 1)); break;
                default: payload.insert(payload.end(), edit.bytes.begin(), edit.bytes.end()); break;
            }
        }
        // The frame made again around the damaged payload: its head (type,
        // format version) stays, its length follows the payload.
        Packet out = NewFrame(1, GetPacketClass(frame), GetPacketType(frame), static_cast<int32_t>(payload.size()), 8192);
        if (!out) return out;
        SetPacketVersion(out.data(), GetPacketVersion(frame));
        uint8_t* to = GetPacketData(out.data());
        std::memset(to, 0, out.size() - static_cast<size_t>(to - out.data()));
        if (!payload.empty()) std::memcpy(to, payload.data(), payload.size());
        return out;
    }

    void Drain()
    {
        auto& box = Link().outbox;
        while (!box.empty()) {
            const uint8_t* frame = box.front().data();
            switch (GetPacketType(frame)) {
                case kPSD_AckSend: {
                    // The resume offsets the unit offers: a NewFile may take one up.
                    AckSendPacket ack;
                    const ReceivedFrame view(frame, static_cast<size_t>(GetPacketLength(frame)) + kPacketTrailerSize);
                    if (!ReadAckSend(view, mVersion, ack)) break;
                    for (const AckSendEntry& entry : ack.entries) {
                        if ((entry.verdict & (kVerdictResumeData | kVerdictResumeRsrc)) == 0) continue;
                        mOfferedResume[entry.fileId] = entry.resumeOffset;
                        mOutcome.resumeOffered = true;
                    }
                    break;
                }
                case kPSD_ReceivedFileACK: mOutcome.fileAcknowledged = true; break;
                case kPSD_NewFile: mOutcome.fileSent = true; break;
                case kPSD_AbortReceive:
                    mOutcome.receiveAborted = true;
                    ++mOutcome.receiveAborts;
                    break;
                default: break;
            }
            box.pop_front();
        }
    }

    void List(Reader& in)
    {
        const size_t count = 1 + in.U8() % 3;
        RequestSendHead head;
        head.sequence = static_cast<uint16_t>(1 + in.U8() % 2);
        head.user = mUser;
        const uint8_t last = in.U8();
        std::vector<RequestSendEntry> entries(count);
        for (RequestSendEntry& entry : entries) {
            entry.name = Names()[in.U8() % Names().size()];
            entry.relPath = Paths()[in.U8() % Paths().size()];
            entry.fileId32 = in.U8() % 7;
            entry.dataLength = kLengths[in.U8() % kLengths.size()];
            entry.dataLength32 = static_cast<uint32_t>(entry.dataLength);
            entry.rsrcLength = kRsrcLengths[in.U8() % kRsrcLengths.size()];
            entry.forwardTo = kForwardTo[in.U8() % kForwardTo.size()];
            entry.modDate = kModDate;
            entry.createDate = kCreateDate;
            mAnnounced[entry.fileId32] = {entry.dataLength, entry.rsrcLength};
            head.totalBytes += entry.dataLength + entry.rsrcLength;
        }
        head.listCount = last & 0x80 ? in.U8() : static_cast<uint32_t>(count);
        RequestSendBuilder packets(mVersion, 8192);
        bool first = true;
        for (const RequestSendEntry& entry : entries) {
            if (!packets.Fits(entry) || (!first && (last & kListOnePerPacket))) {
                head.last = 0;
                Deliver(packets.Finish(head, Options()));
            }
            packets.Append(entry);
            first = false;
        }
        head.last = last % 4 != 0 ? 1 : 0;
        Deliver(packets.Finish(head, Options()));
    }

    void NewFile(Reader& in)
    {
        NewFilePayload file;
        file.fileId = in.U8() % 7;
        file.fileNumber = in.U8() % 7;
        file.fileIndex = static_cast<uint16_t>(file.fileNumber);
        const auto announced = mAnnounced[file.fileId];
        // Mostly the lengths announced, else one of the table's.
        const size_t data = in.U8() % (4 + kLengths.size());
        file.dataLength = data < 4 ? announced.first : kLengths[data - 4];
        const size_t rsrc = in.U8() % (2 + kRsrcLengths.size());
        file.rsrcLength = rsrc < 2 ? announced.second : kRsrcLengths[rsrc - 2];
        // Mostly a table's offset, else the one the unit offered (0 when none).
        const size_t resume = in.U8() % (kResumes.size() + 1);
        file.resumeOffset = resume < kResumes.size() ? kResumes[resume] : mOfferedResume[file.fileId];
        file.modDate = kModDate;
        file.createDate = kCreateDate;
        Packet packet = BuildNewFile(file, Options());
        if (packet) SetPacketVersion(packet.data(), kFormats[in.U8() % kFormats.size()]);
        mCrc = 0;
        Deliver(std::move(packet));
    }

    uint32_t CrcOf(uint8_t mode, std::string_view bytes, Reader& in)
    {
        mCrc = Crc(bytes, mCrc);
        switch (mode % 3) {
            case 0: return 0;
            case 1: return mCrc;
            default: return in.U32();
        }
    }

    void Block(std::string_view bytes, uint16_t code, uint32_t crc)
    {
        NewBlockPayload block;
        block.compression = code;
        block.crc = crc;
        block.data = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
        Deliver(BuildNewBlock(block, mVersion, Options()));
    }

    void PlainBlock(Reader& in)
    {
        const size_t size = in.U16() % 9000;
        const std::string bytes = Pattern(size, in.U8());
        const uint32_t crc = CrcOf(in.U8(), bytes, in);
        Block(bytes, kBlockPlain, crc);
    }

    void Compressed(Reader& in)
    {
        const size_t length = in.U16();
        const std::string bytes = Pattern(length, in.U8());
        const int parts = 1 + in.U8() % 3;
        const uint8_t damage = in.U8() % 4;
        const uint32_t crc = CrcOf(in.U8(), bytes, in);
        uLongf size = compressBound(bytes.size());
        std::string packed(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      bytes.size(), 1) != Z_OK)
            return;
        packed.resize(size);
        if (damage == 2 && !packed.empty()) packed[packed.size() / 2] ^= 0x40;
        if (damage == 3) packed.resize(packed.size() / 2);
        const size_t step = (packed.size() + parts - 1) / parts;
        for (int i = 0; i < parts; ++i) {
            const bool last = i + 1 == parts;
            if (last && damage == 1) break;  // the unit never ends
            const std::string_view part = std::string_view(packed).substr(std::min(packed.size(), i * step), step);
            Block(part, last ? kBlockCompressedLast : kBlockCompressedPart, crc);
        }
    }

    void SideData(Reader& in)
    {
        const uint8_t which = in.U8() % 3;
        const uint32_t total = in.U16() % 4000;
        const uint32_t offset = in.U16() % 4000;
        const std::string bytes = Pattern(in.U8(), 4);
        const std::vector<uint8_t> piece(bytes.begin(), bytes.end());
        if (which == 0) return Deliver(BuildOutputConfig(piece, mVersion, Options()));
        Deliver(BuildTextPiece(which == 1 ? kPSD_SendJobTicket : kPSD_MetaData, {total, offset, piece}, mVersion,
                               Options()));
    }

    // Flags: 1 an entry for a file never announced, 6 the sequence, 8 last,
    // 16 replace, 32 each entry in a packet of its own.
    void Verdicts(Reader& in)
    {
        std::vector<AckSendEntry> entries;
        for (size_t i = 0; i < mOffered; ++i)
            entries.push_back({mPlace.queued[i], in.U16() & 0x3FFFu, kResumes[in.U8() % kResumes.size()]});
        const uint8_t flags = in.U8();
        if (flags & 1) entries.push_back({0x7777, kVerdictAccepted, 0});
        AckSendHead head;
        head.sequence = static_cast<uint16_t>(flags >> 1 & 3);
        head.user = mUser;
        head.replace = flags & 16 ? 1 : 0;
        AckSendBuilder packets(mVersion, 8192);
        for (const AckSendEntry& entry : entries) {
            if (packets.EntryCount() != 0 && (flags & 32)) {
                head.last = 0;
                Deliver(packets.Finish(head, Options()));
            }
            packets.Append(entry);
        }
        head.last = flags & 8 ? 1 : 0;
        Deliver(packets.Finish(head, Options()));
    }

    void Decision(Reader& in)
    {
        AckSendHead head;
        head.user = mUser;
        AckSendDecision decision;
        decision.accept = in.U8() & 1;
        decision.code = in.U8() % 7;
        switch (in.U8() % 3) {
            case 0: decision.compressionField = 0; break;
            case 1: decision.compressionField = kCompressorListFollows; decision.compressors = {kCompressorZlib}; break;
            default: decision.compressionField = kCompressorListFollows; decision.compressors = {9, kCompressorZlib};
        }
        decision.shortfall = in.U8() * uint64_t{1'000'003};
        head.sequence = in.U8() % 3;
        Deliver(BuildAckSendDecision(head, decision, mVersion, Options()));
    }

    // What stands in the receive folder before a file arrives: kind, name
    // and path (the list's tables), length. Only inside the receive folder:
    // a name or path with a component that could lead out plants nothing.
    void Plant(Reader& in)
    {
        const uint8_t kind = in.U8() % 6;
        const std::string& name = Names()[in.U8() % Names().size()];
        const std::string& path = Paths()[in.U8() % Paths().size()];
        const uint64_t length = std::min<uint64_t>(kLengths[in.U8() % kLengths.size()], 300'000);
        auto plain = [](const std::string& part) {
            return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos;
        };
        if (!plain(name)) return;
        std::filesystem::path folder = mPlace.receiveFolder;
        for (size_t at = 0; !path.empty() && at <= path.size();) {
            const size_t end = std::min(path.find(':', at), path.size());
            const std::string part = path.substr(at, end - at);
            if (!plain(part)) return;
            folder /= part;
            at = end + 1;
        }
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        // The name a file arrives under here: its name + ".download" under
        // the download-name rule, else a hidden one.
        const std::string download = name + ".download";
        const std::filesystem::path arrival = folder / (mVersion >= kTransferVersionResume ? download : "." + download);
        const std::string bytes = Pattern(static_cast<size_t>(length), static_cast<uint8_t>(length));
        // A file planted replaces what an earlier step planted there (a
        // link is not written through).
        auto write = [&](const std::filesystem::path& file) {
            std::filesystem::remove(file, ignored);
            std::ofstream(file, std::ios::binary) << bytes;
        };
        switch (kind) {
            case 0: write(folder / name); break;
            case 1: write(arrival); break;
            case 2:  // writing through it would change an offered file
                std::filesystem::create_symlink(mPlace.root + "/offered/" + kOffered[0].first, arrival, ignored);
                break;
            case 3:  // writing through it would make a file beside the receive folder
                std::filesystem::create_symlink(mPlace.root + "/a/b/planted", folder / name, ignored);
                break;
            case 4: std::filesystem::create_directory(arrival, ignored); break;
            default: {
                // A partial file a receive left for the list's file of this
                // name: its dates and its mark (this sender's, of a file id
                // and lengths a list may announce), so that the unit offers
                // to resume it.
                const std::filesystem::path partial = folder / download;
                write(partial);
                psd_doc doc;
                doc.localPath = plat::Utf8ToUtf16Lenient(partial.string());
                doc.createDate = kCreateDate;
                doc.modDate = kModDate;
                doc.finderInfo.type = doc.finderInfo.creator = 0x3F3F3F3F;  // no Finder information
                const ForkAccess forks(ForkStore{false, 0, tPrf_RuntimeConfigOptions::Instance().GetUseLocalFileTimes()});
                (void)forks.SetFileInfoAsync(doc);
                const PartialSender sender = Unit().SenderOfPartials();
                PartialSource source{sender.name, 0, 0, 0, kModDate};
                const uint32_t fileId = in.U8() % 7;
                source.fileId = sender.fileIdsLast ? fileId : 0;
                source.dataLength = kLengths[in.U8() % kLengths.size()];
                source.rsrcLength = kRsrcLengths[in.U8() % kRsrcLengths.size()];
                (void)transfertest::MarkAsOwnPartial(partial.string(), source);
            }
        }
    }

    void FileAck(Reader& in)
    {
        const size_t which = in.U8() % (kOffered.size() + 1);
        ReceivedFileAckPayload ack;
        ack.fileId = which < mPlace.queued.size() ? mPlace.queued[which] : 0x7777;
        ack.seconds = 1;
        switch (in.U8() % 3) {
            case 0: ack.crc = 0; break;
            case 1: ack.crc = which < kOffered.size() ? Crc(OfferedContent(which)) : 1; break;
            default: ack.crc = in.U32();
        }
        Deliver(BuildReceivedFileAck(ack, Options()));
    }

    transfertest::TransferPair& mPair;
    const SequenceFuzzPlace& mPlace;
    const int16_t mVersion;
    const size_t mOffered;
    const SequencePace mPace;
    SequenceOutcome& mOutcome;
    int32_t mPhase = -1;  // what the last idle step of a settling reported
    uint16_t mUser = 1;
    uint32_t mCrc = 0;  // running CRC of the blocks since the last NewFile
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> mAnnounced;  // by file id: data, resource length
    std::map<uint32_t, uint64_t> mOfferedResume;  // by file id: the resume offset the unit offered
    // The step under way: its input, its opcode's bits, a damaged step's edits.
    Reader* mIn = nullptr;
    bool mFirstForm = false;
    bool mDamage = false;
    bool mEditsRead = false;
    std::vector<Edit> mEdits;
};

}  // namespace

// ---- the target -----------------------------------------------------------------------

SequenceFuzzPlace PrepareSequenceFuzz(const std::string& root)
{
    SequenceFuzzPlace place;
    place.root = root;
    place.receiveFolder = root + "/a/b/in";
    std::filesystem::create_directories(place.receiveFolder);
    std::filesystem::create_directories(root + "/offered");
    place.aroundRoot = NamesIn(std::filesystem::path(root).parent_path().string());

    cpb contact;
    (void)DB_Client_EmptyCPB(&contact);
    DB_Client_SetName(&contact, kForwardTo[1]);
    contacts::CopyField(contact.mAccessRights, "CR", false);
    if (DB_Client_Add(&contact, kDB_NOTIFY, true) != 0) return place;
    place.contact = contact.mClientID;

    for (size_t i = 0; i < kOffered.size(); ++i) {
        const std::string content = OfferedContent(i);
        std::ofstream(root + "/offered/" + kOffered[i].first, std::ios::binary) << content;
        fpb record;
        (void)DB_Files_EmptyFPB(&record);
        record.client_id = place.contact;
        record.file_status = kFileStatusToSend;
        record.file_size = content.size();
        record.file_size32 = static_cast<uint32_t>(content.size());
        DB_Files_SetNameW(&record, UTF16FromUTF8(kOffered[i].first).c_str());
        DB_Files_SetPathW(&record, UTF16FromUTF8(root + "/offered/").c_str());
        DB_Files_SetRelativePathW(&record, u"");
        if (DB_Files_Add(&record, true, 0) == 0) place.queued.push_back(record.file_id);
    }
    place.offeredStamps = Stamps(root);
    return place;
}

std::string SequenceInputText(const uint8_t* data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 15];
    }
    return text;
}

SequenceOutcome FuzzTransferSequence(const SequenceFuzzPlace& place, const uint8_t* data, size_t size,
                                     SequencePace pace)
{
    SequenceOutcome outcome;
    outcome.threadsEnded = true;
    if (size < 2 || size > kInputLimit || place.contact == 0) return outcome;
    // A unit whose threads wait for each other for ever never comes back
    // here: the watch names them, and the input, past its bound.
    transfertest::ThreadEndWatch watch(transfertest::ThreadEndBound(), "the start of a transfer sequence");
    watch.Context("sequence input: " + SequenceInputText(data, size));
    Reader in(data, size);
    const int16_t version = static_cast<int16_t>(49 + in.U8() % 8);
    const size_t offered = std::min<size_t>(in.U8() % 3, place.queued.size());
    ResetQueue(place, offered);
    const size_t threadsBefore = CooperativeThread::LiveRecordCountForTesting();
    {
        transfertest::TransferPair pair(version);
        Driver driver(pair, place, version, offered, pace, outcome);
        if (driver.Start()) {
            outcome.escaped = Escaped(place);
            while (outcome.escaped.empty() && in.More() && outcome.steps < kStepLimit) {
                watch.Doing("step " + std::to_string(outcome.steps + 1) + " of a transfer sequence");
                driver.Step(in);
                ++outcome.steps;
                driver.AfterStep();
                outcome.escaped = Escaped(place);
            }
        }
        watch.Doing("the end of a transfer sequence (the unit settles and shuts down)");
        outcome.threadsEnded = driver.Finish();
        if (outcome.escaped.empty()) outcome.escaped = Escaped(place);
    }
    // The unit's threads are given up and their records freed.
    watch.Doing("freeing the threads of a transfer sequence's unit");
    while (CooperativeThread::LiveRecordCountForTesting() > threadsBefore)
        CooperativeThread::YieldToAnyThread(1);
    return outcome;
}

// ---- the seeds ----------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> TransferSequenceSeeds()
{
    using W = TransferSequenceWriter;
    // A list of entries, each {name, path, id, data length, resource length}
    // (indexes into the target's tables), forwarded to nobody, in one packet.
    auto list = [](std::initializer_list<std::array<uint8_t, 5>> entries) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(entries.size() - 1), 0, 1};
        for (const auto& e : entries) {
            bytes.insert(bytes.end(), e.begin(), e.end());
            bytes.push_back(0);
        }
        return bytes;
    };
    std::vector<std::vector<uint8_t>> seeds;
    for (int16_t v : {49, 51, 52, 53, 54, 55, 56}) {
        // One file, plain.
        seeds.push_back(W(v, 0)
                            .Step(kStepList, list({{0, 0, 1, 2, 0}}))
                            .Step(kStepPause, {3})
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 2, 1})
                            .Step(kStepSendFinal)
                            .Step(kStepPause, {7})
                            .Bytes());
        // Two files, one in a folder; one compressed over two blocks with a
        // resource fork and side data.
        seeds.push_back(W(v, 0)
                            .Step(kStepList, list({{1, 1, 1, 4, 2}, {0, 7, 2, 3, 0}}))
                            .Step(kStepPause, {3})
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                            .Step(kStepSideData, {0, 0, 0, 0, 0, 128})
                            .Step(kStepSideData, {1, 0, 40, 0, 0, 40})
                            .Step(kStepSideData, {2, 0, 60, 0, 0, 60})
                            .Step(kStepCompressed, {0x13, 0x88, 2, 1, 0, 1})
                            .Step(kStepResFork, {1})
                            .Step(kStepPlainBlock, {0, 10, 5, 1})
                            .Step(kStepNewFile, {2, 2, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0x03, 0xE8, 3, 1})
                            .Step(kStepSendFinal)
                            .Step(kStepPause, {7})
                            .Bytes());
        // Both queued files sent, accepted and acknowledged.
        seeds.push_back(W(v, 2)
                            .Step(kStepPause, {3})
                            .Step(kStepVerdicts, {0, 1, 0, 0, 1, 0, 0})
                            .Step(kStepDecision, {1, 0, 1, 0, 0})
                            .Step(kStepPause, {7})
                            .Step(kStepPause, {7})
                            .Step(kStepFileAck, {0, 1})
                            .Step(kStepFileAck, {1, 1})
                            .Step(kStepPause, {3})
                            .Step(kStepFinalAck)
                            .Step(kStepPause, {3})
                            .Bytes());
    }
    for (int16_t v : {49, 53, 56}) {
        // Receiving and sending at once; a file killed, the next one whole.
        seeds.push_back(W(v, 1)
                            .Step(kStepList, list({{0, 0, 1, 2, 0}, {1, 0, 2, 2, 0}}))
                            .Step(kStepPause, {2})
                            .Step(kStepVerdicts, {0, 1, 0, 2})
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 50, 2, 1})
                            .Step(kStepKillFile, {1})
                            .Step(kStepDecision, {1, 0, 1, 0, 1})
                            .Step(kStepNewFile, {2, 2, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 2, 1})
                            .Step(kStepPause, {7})
                            .Step(kStepSendFinal)
                            .Step(kStepFileAck, {0, 1})
                            .Step(kStepPause, {7})
                            .Step(kStepFinalAck)
                            .Step(kStepPause, {3})
                            .Bytes());
        // The sender gives up in the middle of a file.
        seeds.push_back(W(v, 0)
                            .Step(kStepList, list({{0, 0, 1, 4, 0}}))
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0x03, 0xE8, 2, 1})
                            .Step(kStepPause, {2})
                            .Step(kStepAbortSend, {1})
                            .Step(kStepPause, {3})
                            .Bytes());
        // Names and paths that try to leave the folder.
        seeds.push_back(W(v, 0)
                            .Step(kStepList, list({{3, 3, 1, 2, 0}, {4, 2, 2, 2, 0}, {12, 8, 3, 2, 0}}))
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 2, 1})
                            .Step(kStepNewFile, {2, 2, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 2, 1})
                            .Step(kStepNewFile, {3, 3, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 2, 1})
                            .Step(kStepSendFinal)
                            .Step(kStepPause, {7})
                            .Bytes());
        // Everything out of order.
        seeds.push_back(W(v, 1)
                            .Step(kStepSendFinal)
                            .Step(kStepPlainBlock, {0, 10, 2, 1})
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                            .Step(kStepDecision, {1, 0, 1, 0, 0})
                            .Step(kStepFileAck, {0, 1})
                            .Step(kStepAbortReceive, {1, 3})
                            .Step(kStepFinalAck)
                            .Step(kStepPause, {3})
                            .Bytes());
    }
    // Every layout of NewFile, and blocks of the first form without a
    // trailer, at the versions that have them.
    for (int16_t v : {49, 51, 53, 56}) {
        for (uint8_t format = 0; format < kFormats.size(); ++format) {
            if (kFormats[format] > v) continue;
            seeds.push_back(W(v, 0)
                                .Step(kStepList, list({{0, 0, 1, 3, 0}}))
                                .Step(kStepNewFile, {1, 1, 0, 0, 0, format})
                                .Step(kStepPlainBlock, {0x03, 0xE8, 2, 0}, v < 54 ? kSequenceFirstForm : 0)
                                .Step(kStepSendFinal)
                                .Step(kStepPause, {7})
                                .Bytes());
        }
    }
    for (int16_t v : {53, 56}) {
        // A list in three packets; what stands at the names beforehand: a
        // file at one arrival name and a link to an offered file at another
        // (neither the engine's: both files are refused and both left
        // alone), a partial file of the engine's own at the third (deleted
        // or taken up): the sender sends the third.
        seeds.push_back(W(v, 0)
                            .Step(kStepPlant, {1, 0, 0, 2})
                            .Step(kStepPlant, {2, 1, 0, 2})
                            .Step(kStepPlant, {5, 2, 0, 0, 3, 2, 0})
                            .Step(kStepList, {2, 0, 1 | kListOnePerPacket, 0, 0, 1, 2, 0, 0, 1, 0, 2, 2, 0, 0, 2, 0,
                                              3, 2, 0, 0})
                            .Step(kStepNewFile, {3, 1, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 3, 1})
                            .Step(kStepSendFinal)
                            .Step(kStepPause, {7})
                            .Bytes());
        // A file at a final name, a folder at an arrival name, a link out of
        // the folder at another final name (those two files are refused).
        seeds.push_back(W(v, 0)
                            .Step(kStepPlant, {0, 0, 0, 3})
                            .Step(kStepPlant, {4, 1, 0, 0})
                            .Step(kStepPlant, {3, 2, 0, 2})
                            .Step(kStepList, list({{0, 0, 1, 2, 0}, {1, 0, 2, 2, 0}, {2, 0, 3, 2, 0}}))
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 2, 1})
                            .Step(kStepNewFile, {2, 2, 0, 0, 0, 0})
                            .Step(kStepPlainBlock, {0, 100, 3, 1})
                            .Step(kStepSendFinal)
                            .Step(kStepPause, {7})
                            .Bytes());
    }
    // A partial file of 1,000 bytes in a folder, resumed at the offset the
    // unit offers; and one the sender resumes elsewhere.
    for (uint8_t resume : {uint8_t{5}, uint8_t{3}}) {
        seeds.push_back(W(56, 0)
                            .Step(kStepPlant, {5, 0, 1, 3, 1, 4, 0})
                            .Step(kStepList, list({{0, 1, 1, 4, 0}}))
                            .Step(kStepPause, {3})
                            .Step(kStepNewFile, {1, 1, 0, 0, resume, 0})
                            .Step(kStepPlainBlock, {0x0F, 0xA0, 2, 0})
                            .Step(kStepSendFinal)
                            .Step(kStepPause, {7})
                            .Bytes());
    }
    // A partial file of the engine's own, longer than the file now sent: no
    // part of it, it goes and the whole file arrives.
    seeds.push_back(W(56, 0)
                        .Step(kStepPlant, {5, 0, 0, 3, 1, 2, 0})
                        .Step(kStepList, list({{0, 0, 1, 2, 0}}))
                        .Step(kStepNewFile, {1, 1, 0, 0, 0, 0})
                        .Step(kStepPlainBlock, {0, 100, 2, 1})
                        .Step(kStepSendFinal)
                        .Step(kStepPause, {7})
                        .Bytes());
    // Both queued files sent, their verdicts in two packets.
    seeds.push_back(W(56, 2)
                        .Step(kStepPause, {3})
                        .Step(kStepVerdicts, {0, 1, 0, 0, 1, 0, 32})
                        .Step(kStepDecision, {1, 0, 1, 0, 0})
                        .Step(kStepPause, {7})
                        .Step(kStepPause, {7})
                        .Step(kStepFileAck, {0, 1})
                        .Step(kStepFileAck, {1, 1})
                        .Step(kStepPause, {3})
                        .Step(kStepFinalAck)
                        .Step(kStepPause, {3})
                        .Bytes());
    // Damaged packets: a list entry's byte flipped, a NewFile's length field
    // at an edge value, a block cut short, a block lengthened.
    for (int16_t v : {52, 56}) {
        seeds.push_back(W(v, 0)
                            .Step(kStepList, {1, 0, 1, 0, 0, 1, 2, 0, 0, 1, 0, 2, 2, 0, 0, /* edits */ 0, 0, 0, 40, 0x08},
                                  kSequenceDamage)
                            .Step(kStepNewFile, {1, 1, 0, 0, 0, 0, /* edits */ 0, 1, 0x01, 0x1E, 9}, kSequenceDamage)
                            .Step(kStepPlainBlock, {0, 100, 2, 1, /* edits */ 0, 2, 0, 60, 0}, kSequenceDamage)
                            .Step(kStepPlainBlock, {0, 100, 2, 1, /* edits */ 0, 3, 0, 0, 4, 1, 2, 3, 4},
                                  kSequenceDamage)
                            .Step(kStepSendFinal)
                            .Step(kStepPause, {7})
                            .Bytes());
    }
    return seeds;
}
