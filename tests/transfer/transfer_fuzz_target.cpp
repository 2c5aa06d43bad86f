/*
 * Frames raw bytes as one packet and runs the payload readers over it, aborting the process when a
 * reader accepts a frame but its results contradict each other. FuzzTransferInput gets the frame
 * from TransferFuzzFrame, hands it to ReadEverything, then halves the payload in place and hands
 * it over again. TransferFuzzSeeds works the other way: it builds real packets, and Seed strips
 * their headers and puts the two choice bytes in front, so that TransferFuzzFrame can frame them
 * again. The two encodings of those bytes must therefore stay in step.
 */
#include "transfer_fuzz_target.h"

#include <cstdlib>
#include <cstring>

#include "transfer/transfer_packets.h"

namespace {

// A view must lie inside the frame it was read from.
void CheckInside(std::span<const uint8_t> view, const std::vector<uint8_t>& frame)
{
    // An empty view may carry a null or unrelated pointer, so its address says nothing and is not
    // compared.
    if (view.empty()) return;
    const uint8_t* begin = frame.data();
    const uint8_t* end = begin + frame.size();
    if (view.data() < begin || view.data() + view.size() > end) std::abort();
}

// Tries each reader on the same frame, whatever packet it was meant to be, so several bits may be
// set for one input.
uint32_t ReadEverything(const std::vector<uint8_t>& frame, int16_t version)
{
    uint32_t taken = 0;
    RequestSendHead head;
    std::vector<RequestSendEntry> entries;
    if (ReadRequestSend(frame, version, head, entries)) {
        if (entries.size() != head.entryCount) std::abort();
        taken |= kReadsRequestSend;
    }
    AckSendPacket ack;
    if (ReadAckSend(frame, version, ack)) {
        // A decision carries compressors instead of a list of entries, so the count is held
        // against the entries only in the other form.
        if (!ack.isDecision && ack.entries.size() != ack.head.entryCount) std::abort();
        taken |= kReadsAckSend;
    }
    uint16_t sequence = 0;
    if (ReadAbortSend(frame, sequence)) taken |= kReadsAbortSend;
    AbortReceivePayload abort;
    if (ReadAbortReceive(frame, abort)) taken |= kReadsAbortReceive;
    NewFilePayload newFile;
    if (ReadNewFile(frame, newFile)) taken |= kReadsNewFile;
    NewBlockPayload block;
    if (ReadNewBlock(frame, version, block)) {
        CheckInside(block.data, frame);
        taken |= kReadsNewBlock;
    }
    uint32_t number = 0;
    if (ReadFileNumberPacket(frame, number)) taken |= kReadsFileNumber;
    ReceivedFileAckPayload ackFile;
    if (ReadReceivedFileAck(frame, ackFile)) taken |= kReadsReceivedFileAck;
    std::span<const uint8_t> config;
    if (ReadOutputConfig(frame, version, config)) {
        CheckInside(config, frame);
        taken |= kReadsOutputConfig;
    }
    TextPiece piece;
    if (ReadTextPiece(frame, version, piece)) {
        CheckInside(piece.piece, frame);
        // Added in 64 bits, so that a huge offset cannot wrap the sum round to a small number and
        // pass.
        if (uint64_t{piece.offset} + piece.piece.size() > piece.total || piece.total > kTextPiecesTotalLimit)
            std::abort();
        taken |= kReadsTextPiece;
    }
    return taken;
}

// Inverse of TransferFuzzFrame's choice bytes: version 49 is stored as 0 and 56 as 7. The format
// must stay below 64, since only its low six bits are read back.
std::vector<uint8_t> Seed(uint16_t format, int16_t version, const Packet& packet)
{
    std::vector<uint8_t> seed = {static_cast<uint8_t>(format), static_cast<uint8_t>(version - 49)};
    if (!packet) return seed;
    const uint8_t* data = GetPacketData(packet.data());
    seed.insert(seed.end(), data, data + GetPacketPayloadSize(packet.data()));
    return seed;
}

}  // namespace

std::vector<uint8_t> TransferFuzzFrame(const uint8_t* data, size_t size, int16_t& version)
{
    version = 0;
    if (size < 2 || size > (1u << 20)) return {};
    const uint16_t format = data[0] & 0x3F;
    // Any byte gives a version from 49 to 56: 10 leaves remainder 2, so 51.
    version = static_cast<int16_t>(49 + data[1] % 8);
    const size_t payload = size - 2;
    Packet packet = NewFrame(1, kClassFileTransfer, 58, static_cast<int32_t>(payload), 8192);
    if (!packet) return {};
    SetPacketVersion(packet.data(), format);
    const uint32_t offset = GetPacketDataOffset(packet.data());
    // Clears whatever the payload will not cover, so that equal inputs give equal frames.
    std::memset(packet.data() + offset, 0, packet.size() - offset);
    if (payload) std::memcpy(packet.data() + offset, data + 2, payload);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

uint32_t FuzzTransferInput(const uint8_t* data, size_t size)
{
    int16_t version = 0;
    std::vector<uint8_t> frame = TransferFuzzFrame(data, size, version);
    if (frame.empty()) return 0;
    const uint32_t taken = ReadEverything(frame, version);
    // The same frame ending in the middle of its payload.
    const size_t offset = GetPacketDataOffset(frame.data());
    // The header stays whole and still states the full payload size. With data at 38, a frame of
    // 238 bytes is cut to 138.
    frame.resize(offset + (frame.size() - offset) / 2);
    (void)ReadEverything(frame, version);
    // Only the whole frame's result is reported; the cut one is read just for the checks.
    return taken;
}

std::vector<TransferFuzzSeed> TransferFuzzSeeds()
{
    const FrameOptions options{1, 8192};
    const std::vector<uint8_t> bytes(200, 0x41);
    std::vector<TransferFuzzSeed> seeds;
    for (int16_t version : {49, 51, 52, 53, 54, 56}) {
        RequestSendBuilder requests(version, 8192);
        RequestSendEntry entry;
        entry.name = "file.txt";
        entry.relPath = "a:b";
        entry.dataLength = 1234;
        requests.Append(entry);
        requests.Append(entry);
        RequestSendHead head;
        head.last = 1;
        head.listCount = 2;
        seeds.push_back({Seed(52, version, requests.Finish(head, options)), kPSD_RequestSend, kReadsRequestSend});
        AckSendBuilder acks(version, 8192);
        acks.Append({1, 1, 0});
        // Sets the resume flag beside verdict 1, with a nonzero last value, unlike the plain entry
        // before it.
        acks.Append({2, kVerdictResumeData | 1, 77});
        seeds.push_back({Seed(52, version, acks.Finish({}, options)), kPSD_AckSend, kReadsAckSend});
        AckSendDecision decision;
        decision.compressors = {3, 4};
        seeds.push_back(
            {Seed(52, version, BuildAckSendDecision({}, decision, version, options)), kPSD_AckSend, kReadsAckSend});
        // The format follows the version here: 53 goes out as format 1, 54 as format 54.
        seeds.push_back({Seed(version >= 54 ? 54 : 1, version, BuildNewBlock({3, 0x18000, 7, true, bytes}, version, options)),
                         kPSD_NewBlock, kReadsNewBlock});
        seeds.push_back({Seed(0, version, BuildOutputConfig(bytes, version, options)), kPSD_SendOutputConfig,
                         kReadsOutputConfig});
        // A middle piece: offset 100 plus 200 bytes is 300, within the total of 500 that
        // ReadEverything checks.
        seeds.push_back({Seed(0, version, BuildTextPiece(kPSD_SendJobTicket, {500, 100, bytes}, version, options)),
                         kPSD_SendJobTicket, kReadsTextPiece});
        seeds.push_back({Seed(version >= 54 ? 54 : 1, version, BuildFileNumberPacket(kPSD_KillFile, 9, version, options)),
                         kPSD_KillFile, kReadsFileNumber});
    }
    // ReadNewFile is given no common version, so these two seeds differ for it only in the frame's
    // format, 56 and then 49.
    seeds.push_back({Seed(56, 56, BuildNewFile({}, options)), kPSD_NewFile, kReadsNewFile});
    seeds.push_back({Seed(49, 49, BuildNewFile({}, options)), kPSD_NewFile, kReadsNewFile});
    seeds.push_back({Seed(1, 56, BuildAbortReceive({1, 2, "name", 3, 4}, options)), kPSD_AbortReceive, kReadsAbortReceive});
    seeds.push_back({Seed(0, 56, BuildAbortSend(5, options)), kPSD_AbortSend, kReadsAbortSend});
    seeds.push_back({Seed(49, 56, BuildReceivedFileAck({1, 2, 3}, options)), kPSD_ReceivedFileACK, kReadsReceivedFileAck});
    return seeds;
}
