#include "transfer_fuzz_target.h"

#include <cstdlib>
#include <cstring>

#include "transfer/transfer_packets.h"

namespace {

// A view must lie inside the frame it was read from.
void CheckInside(std::span<const uint8_t> view, const std::vector<uint8_t>& frame)
{
    if (view.empty()) return;
    const uint8_t* begin = frame.data();
    const uint8_t* end = begin + frame.size();
    if (view.data() < begin || view.data() + view.size() > end) std::abort();
}

void ReadEverything(const std::vector<uint8_t>& frame, int16_t version)
{
    RequestSendHead head;
    std::vector<RequestSendEntry> entries;
    if (ReadRequestSend(frame, version, head, entries) && entries.size() != head.entryCount) std::abort();
    AckSendPacket ack;
    if (ReadAckSend(frame, version, ack) && !ack.isDecision && ack.entries.size() != ack.head.entryCount)
        std::abort();
    uint16_t sequence = 0;
    (void)ReadAbortSend(frame, sequence);
    AbortReceivePayload abort;
    (void)ReadAbortReceive(frame, abort);
    NewFilePayload newFile;
    (void)ReadNewFile(frame, newFile);
    NewBlockPayload block;
    if (ReadNewBlock(frame, version, block)) CheckInside(block.data, frame);
    uint32_t number = 0;
    (void)ReadFileNumberPacket(frame, number);
    ReceivedFileAckPayload ackFile;
    (void)ReadReceivedFileAck(frame, ackFile);
    std::span<const uint8_t> config;
    if (ReadOutputConfig(frame, version, config)) CheckInside(config, frame);
    TextPiece piece;
    if (ReadTextPiece(frame, version, piece)) {
        CheckInside(piece.piece, frame);
        if (uint64_t{piece.offset} + piece.piece.size() > piece.total || piece.total > kTextPiecesTotalLimit)
            std::abort();
    }
}

std::vector<uint8_t> Seed(uint16_t format, int16_t version, const Packet& packet)
{
    std::vector<uint8_t> seed = {static_cast<uint8_t>(format), static_cast<uint8_t>(version - 49)};
    if (!packet) return seed;
    const uint8_t* data = GetPacketData(packet.data());
    seed.insert(seed.end(), data, data + GetPacketPayloadSize(packet.data()));
    return seed;
}

}  // namespace

void FuzzTransferInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return;
    const uint16_t format = data[0] & 0x3F;
    const int16_t version = static_cast<int16_t>(49 + data[1] % 8);
    const size_t payload = size - 2;
    Packet packet = NewFrame(1, kClassFileTransfer, 58, static_cast<int32_t>(payload), 8192);
    if (!packet) return;
    SetPacketVersion(packet.data(), format);
    const uint32_t offset = GetPacketDataOffset(packet.data());
    std::memset(packet.data() + offset, 0, packet.size() - offset);
    if (payload) std::memcpy(packet.data() + offset, data + 2, payload);
    std::vector<uint8_t> frame(packet.data(), packet.data() + packet.size());
    ReadEverything(frame, version);
    // The same frame ending in the middle of its payload.
    frame.resize(offset + payload / 2);
    ReadEverything(frame, version);
}

std::vector<std::vector<uint8_t>> TransferFuzzSeeds()
{
    const FrameOptions options{1, 8192};
    const std::vector<uint8_t> bytes(200, 0x41);
    std::vector<std::vector<uint8_t>> seeds;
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
        seeds.push_back(Seed(52, version, requests.Finish(head, options)));
        AckSendBuilder acks(version, 8192);
        acks.Append({1, 1, 0});
        acks.Append({2, kVerdictResumeData | 1, 77});
        seeds.push_back(Seed(52, version, acks.Finish({}, options)));
        AckSendDecision decision;
        decision.compressors = {3, 4};
        seeds.push_back(Seed(52, version, BuildAckSendDecision({}, decision, version, options)));
        seeds.push_back(Seed(version >= 54 ? 54 : 1, version, BuildNewBlock({3, 0x18000, 7, true, bytes}, version, options)));
        seeds.push_back(Seed(0, version, BuildOutputConfig(bytes, version, options)));
        seeds.push_back(Seed(0, version, BuildTextPiece(kPSD_SendJobTicket, {500, 100, bytes}, version, options)));
        seeds.push_back(Seed(version >= 54 ? 54 : 1, version, BuildFileNumberPacket(kPSD_KillFile, 9, version, options)));
    }
    seeds.push_back(Seed(56, 56, BuildNewFile({}, options)));
    seeds.push_back(Seed(49, 49, BuildNewFile({}, options)));
    seeds.push_back(Seed(1, 56, BuildAbortReceive({1, 2, "name", 3, 4}, options)));
    seeds.push_back(Seed(0, 56, BuildAbortSend(5, options)));
    seeds.push_back(Seed(49, 56, BuildReceivedFileAck({1, 2, 3}, options)));
    return seeds;
}
