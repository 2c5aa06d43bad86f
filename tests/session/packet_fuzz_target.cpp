/*
 * Runs one arbitrary byte string through the packet layer in two ways: as a stream arriving at a
 * receiving handler, and as a single frame given to the payload readers. FuzzPacketInput takes the
 * first byte as the choice of read size and hands the rest to both paths. The receiver is one
 * static object that is reset at the start of a run, so runs must not overlap on several threads.
 * PacketFuzzSeeds builds inputs in the same form, a read-size byte followed by wire bytes.
 */
#include "packet_fuzz_target.h"

#include <cstring>
#include <span>

#include "memory_transport.h"
#include "session/session_packets.h"

namespace {

void RunReaders(std::span<const uint8_t> wire)
{
    // The swap below works on the head in place, so input shorter than this is left out, and
    // longer input is copied because the caller's bytes are const.
    if (wire.size() < static_cast<size_t>(kPacketInfoSize)) return;
    std::vector<uint8_t> frame(wire.begin(), wire.end());
    SwapPacketHead(frame.data(), false);
    const ReceivedFrame view(frame);
    ModemConnectPayload modemConnect;
    (void)ReadModemConnect(view, modemConnect);
    ModemUsersPayload modemUsers;
    (void)ReadModemUsers(view, modemUsers);
    uint32_t word = 0;
    (void)ReadWordPacket(view, word);
    AuthBlockPayload authBlock;
    (void)ReadAuthBlock(view, authBlock);
    UserInfoPayload userInfo;
    (void)ReadUserInfo(view, userInfo);
    AuthAckPayload ack;
    (void)ReadAuthAck(view, 56, ack);
    (void)ReadAuthAck(view, 42, ack);
    XchgConfigChunk chunk;
    (void)ReadXchgConfig(view, chunk);
    (void)ReadXchgConfigAck(view, word);
    std::vector<uint8_t> text;
    (void)ReadTransferMetadata(view, text);
    uint16_t user = 0;
    (void)ReadPolling(view, user);
    PacketRecoveryPayload recovery;
    (void)ReadAbortPacket(view, recovery);
    (void)ReadRequestPacket(view, recovery);
    PacketFields fields;
    ReadPacketFields(frame.data(), fields);
    (void)GetPacketName(frame.data());
}

// One receiver for every input, reset before each (its buffers are kept, so
// an input costs no large allocation).
struct FuzzReceiver {
    // Declaration order matters: the side uses the pair and the clock, and the pair uses the
    // clock, so these must be built before it and destroyed after it.
    TestClock clock;
    MemoryPair pair{clock};
    TestSide side{pair, 1, clock, false};
};

FuzzOutcome RunReceiver(std::span<const uint8_t> stream, uint32_t readChunk)
{
    static FuzzReceiver receiver;
    receiver.pair.End(0).ResetEnd();
    receiver.pair.End(1).ResetEnd();
    receiver.side.Reset(false);
    TestSide& side = receiver.side;
    MemoryEnd& input = receiver.pair.End(1);
    side.handler.SetReceiveInactivityTimeoutLength(300);
    side.handler.ResetReceiveInactivityTimeout();
    input.SetMaxReadChunk(readChunk);
    input.InjectIncoming(stream);
    FuzzOutcome outcome;
    // Until the input is read, every step must make progress (so the input's
    // length bounds the steps); one more step then works through what the
    // last read left in the ring.
    const auto delivered = [&] { return side.handler.Counters().packetsDelivered; };
    // A step that starts with an empty inbox is the last one. With 3 bytes read one at a time,
    // steps 1 to 3 read and step 4 finds nothing waiting, so at most size + 1 steps run; an empty
    // stream still gets one.
    for (bool last = false; !last && outcome.steps <= static_cast<int>(stream.size());) {
        last = input.InboxSize() == 0;
        const size_t waiting = input.InboxSize();
        const uint64_t before = delivered();
        ++outcome.steps;
        if (side.Step() != 0) {
            outcome.ended = true;
            break;
        }
        if (waiting != 0 && input.InboxSize() == waiting && delivered() == before) ++outcome.stalledSteps;
    }
    // This is the handler's running total, so it depends on side.Reset above to start from zero
    // for this input.
    outcome.delivered = static_cast<size_t>(delivered());
    outcome.leftInTransport = input.InboxSize();
    return outcome;
}

}  // namespace

FuzzOutcome FuzzPacketInput(const uint8_t* data, size_t size)
{
    if (size == 0) return {};
    // The first byte picks the read size; the rest is the stream.
    const uint32_t chunks[] = {0, 1, 3, 8, 24, 37, 64, 1000};
    const std::span<const uint8_t> rest(data + 1, size - 1);
    // A first byte of 11 picks entry 11 % 8 = 3, which is reads of at most 8 bytes.
    const FuzzOutcome outcome = RunReceiver(rest, chunks[data[0] % 8]);
    // Runs also when the receiver has ended, so the readers see payloads that its length and order
    // checks turn away.
    RunReaders(rest);
    return outcome;
}

std::vector<std::vector<uint8_t>> PacketFuzzSeeds()
{
    const FrameOptions options{1, 8192};
    std::vector<Packet> packets;
    packets.push_back(BuildModemConnect(ModemConnectPayload{22, "Peer", 5, 56, 49, 8192}, options));
    packets.push_back(BuildModemUsers(ModemUsersPayload{22, 5, 56, 49, "Peer"}, options));
    packets.push_back(BuildEmptySessionPacket(kPS_PTPConnectAck, options));
    packets.push_back(BuildUserInfo(UserInfoPayload{2, 129876}, 56, options));
    packets.push_back(BuildUserInfo(UserInfoPayload{2, 16384}, 50, options));
    std::vector<uint8_t> block(160, 0x41);
    packets.push_back(BuildAuthBlock(AuthBlockPayload{1, block, 99, 3}, 56, options));
    packets.push_back(BuildAuthBlock(AuthBlockPayload{1, block, 0, 0}, 46, options));
    packets.push_back(BuildAuthBlock(AuthBlockPayload{1, block, 0, 0}, 44, options));
    packets.push_back(BuildAuthAck(AuthAckPayload{}, 56, options));
    packets.push_back(BuildXchgConfig(XchgConfigChunk{12, 0, 1, std::vector<uint8_t>(12, 'c')}, options));
    packets.push_back(BuildXchgConfigAck(0, options));
    const uint8_t meta[] = {'<', 'm', '/', '>'};
    packets.push_back(BuildTransferMetadata(meta, options));
    packets.push_back(BuildWordPacket(kPS_ReqDisconnect, 0x5000A, options));
    packets.push_back(BuildPolling(1, options));
    packets.push_back(BuildAbortPacket(PacketRecoveryPayload{1, 3}, options));
    packets.push_back(BuildModemConnect(ModemConnectPayload{22, "Old", 5, 53, 49, 0}, FrameOptions{1, 512}));

    std::vector<std::vector<uint8_t>> seeds;
    std::vector<uint8_t> stream;
    int16_t id = 0;
    for (Packet& packet : packets) {
        // Numbered like a handler numbers them (ModemConnect unnumbered).
        if (GetPacketType(packet.data()) != kPS_ModemConnect) {
            // ModemUsers gets id 1 and the abort packet 14. In the stream these ids follow on from
            // each other; in a single seed an id above 1 is a gap to a fresh receiver, but the
            // readers still get the frame.
            ++id;
            StoreHost16(packet.data() + kPktSender, 1);
            StoreHost16(packet.data() + kPktUserPacketId, static_cast<uint16_t>(id));
            StoreHost16(packet.data() + kPktPacketId, static_cast<uint16_t>(id));
        }
        // Taken before the swap, while the length is still in host order.
        const uint32_t bytes = static_cast<uint32_t>(GetPacketLength(packet.data())) + kPacketTrailerSize;
        SwapPacketHead(packet.data(), true);
        // 0 selects the first read size, which sets no limit.
        std::vector<uint8_t> seed{0};
        seed.insert(seed.end(), packet.data(), packet.data() + bytes);
        seeds.push_back(seed);
        stream.insert(stream.end(), packet.data(), packet.data() + bytes);
    }
    // 3 selects reads of 8 bytes, so the heads in the stream arrive in pieces.
    stream.insert(stream.begin(), uint8_t{3});
    seeds.push_back(stream);
    return seeds;
}
