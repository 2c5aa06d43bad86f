/*
 * Drives packet handlers over an in-memory transport and a test clock, and checks both the wire
 * bytes and what the receiver passed on. TestSide ties a handler to one end of a MemoryPair: what
 * one end writes waits in the other's inbox until that side's Step reads it. Tests either let a
 * sender do the writing or inject wire bytes directly, which allows cut and damaged frames. A
 * handler numbers its packets from 1, so a fresh receiver needs a stream that starts at 1.
 */
#include "session/packet_handler.h"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

#include "hex_bytes.h"
#include "memory_transport.h"
#include "runtime/checksum.h"
#include "runtime/debug_log.h"
#include "session/session_errors.h"

namespace {

// A file-transfer packet of the type whose payload is `payload`.
Packet TransferPacket(PH& handler, uint16_t type, const std::vector<uint8_t>& payload)
{
    // An odd payload size is allowed here; the frame rounds its room up, so 5 bytes take 6 on the
    // wire. The size check below keeps memcpy away from the null pointer that an empty vector may
    // return.
    Packet packet = handler.NewPacket(1, kClassFileTransfer, type, static_cast<int32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(GetPacketData(packet.data()), payload.data(), payload.size());
    return packet;
}

// The frames that one side writes for a list of payload sizes, as one stream.
std::vector<uint8_t> StreamOf(const std::vector<size_t>& sizes, std::vector<std::vector<uint8_t>>* payloads = nullptr)
{
    // The sender writes to a pair that nobody reads, and the recorded writes are joined. Each call
    // makes a new sender, so the ids in the stream start at 1.
    TestClock clock;
    MemoryPair pair(clock);
    TestSide sender(pair, 0, clock, true);
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto payload = PatternBytes(sizes[i], static_cast<uint8_t>(i));
        // Payload allowances are even: what the receiver sees is the rounded size.
        if (payloads) {
            auto seen = payload;
            // (31 + 1) & ~1 is 32, while 100 stays 100. The added byte is 0, so the expected
            // payload is known to its last byte.
            seen.resize((sizes[i] + 1) & ~size_t{1}, 0);
            payloads->push_back(seen);
            std::vector<uint8_t> padded = seen;
            EXPECT_EQ(sender.handler.SendPacket(TransferPacket(sender.handler, 58, padded), true), 0u);
        } else {
            EXPECT_EQ(sender.handler.SendPacket(TransferPacket(sender.handler, 58, payload), true), 0u);
        }
    }
    std::vector<uint8_t> stream;
    for (const auto& write : pair.End(0).Writes())
        stream.insert(stream.end(), write.begin(), write.end());
    return stream;
}

// ---- send side -------------------------------------------------------------

TEST(PacketHandlerSend, NumbersStampsAndWritesTheWholeFrame)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide side(pair, 0, clock, true);
    ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, HexBytes("01 02 03 04 05")), true), 0u);
    ASSERT_EQ(pair.End(0).Writes().size(), 1u);
    const auto& wire = pair.End(0).Writes()[0];
    ASSERT_EQ(wire.size(), 52u);  // 5 rounded to 6, + 38, + 8 spare
    const auto golden = HexBytes(
        "13 54 78 A3 FE 65 C0 9B 00 00 00 01 00 00 00 01 00 01 00 01 00 2C 00 01 00 00 12 34"
        "00 01 00 3A 00 01 00 00 00 2C 01 02 03 04 05");
    // Golden holds 43 bytes, 38 of head and the 5 given payload bytes; the rounding byte and the 8
    // spare bytes are not compared. The checksum field is 0 because this transport delivers bytes
    // intact.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + golden.size()), golden);
    EXPECT_EQ(side.handler.LastPacketSent(), 1);
    EXPECT_EQ(side.handler.BytesSent(), 52u);
}

TEST(PacketHandlerSend, ChecksumOnlyWhereTheToolMayCorruptBytesOrWhenAsked)
{
    TestClock clock;
    {
        MemoryPair pair(clock);  // TCP tool: bytes arrive intact
        TestSide side(pair, 0, clock, true);
        ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, PatternBytes(20, 1)), true), 0u);
        EXPECT_EQ(LoadBig16(pair.End(0).Writes()[0].data() + kPktChecksum), 0);
        // The mode is not tied to a handler, so it is switched off again right after the send;
        // otherwise later sends would carry checksums too.
        debugLog_SetMode(9, 6, true);
        ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, PatternBytes(20, 1)), true), 0u);
        debugLog_SetMode(9, 6, false);
        const auto& wire = pair.End(0).Writes()[1];
        const uint16_t stamped = LoadBig16(wire.data() + kPktChecksum);
        EXPECT_NE(stamped, 0);
        // The sum runs over the bytes in wire order, from the class at offset 28 to the frame's
        // end with the spare bytes: 38 + 20 + 8 - 28 = 38 bytes here.
        EXPECT_EQ(stamped, RotatingChecksum16(wire.data() + 28, static_cast<int32_t>(wire.size()) - 28));
    }
    {
        MemoryPair pair(clock, 0);  // a tool that does not promise intact bytes
        TestSide sender(pair, 0, clock, true);
        TestSide receiver(pair, 1, clock, false);
        ASSERT_EQ(sender.handler.SendPacket(TransferPacket(sender.handler, 58, PatternBytes(20, 1)), true), 0u);
        EXPECT_NE(LoadBig16(pair.End(0).Writes()[0].data() + kPktChecksum), 0);
        EXPECT_EQ(receiver.Step(), 0u);
        EXPECT_EQ(receiver.connection.routed.size(), 1u);
        // A corrupted byte is caught.
        auto corrupt = pair.End(0).Writes()[0];
        PacketFields fields;
        // Offset 40 is the third payload byte, inside the summed range.
        corrupt[40] ^= 0x55;
        // The copy gets id 2, the next one due, so the order check passes and the checksum is what
        // fails. The ids lie at offsets 16 to 19, before the summed range, so changing them leaves
        // the sum alone.
        StoreBig16(corrupt.data() + kPktUserPacketId, 2);
        StoreBig16(corrupt.data() + kPktPacketId, 2);
        pair.End(1).InjectIncoming(corrupt);
        (void)fields;
        EXPECT_EQ(receiver.Step(), kCM_ERR_WE_LOST_INFO);
        EXPECT_EQ(receiver.connection.routed.size(), 1u);
    }
}

TEST(PacketHandlerSend, PacketIdsWrapFrom32000To1OnBothSides)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide sender(pair, 0, clock, true);
    TestSide receiver(pair, 1, clock, false);
    // Packet 32000 carries id 32000 and packet 32001 carries id 1 again. The count skips 0, which
    // marks an unnumbered packet.
    for (int i = 1; i <= 32001; ++i) {
        ASSERT_EQ(sender.handler.SendPacket(sender.handler.NewPacket(1, kClassNullPacket, 0, 0), true), 0u);
        // Reading in batches keeps the inbox small. From 31999 on a step follows each send, so the
        // receiver crosses the wrap one packet at a time.
        if (i % 2000 == 0 || i >= 31999) {
            ASSERT_EQ(receiver.Step(), 0u) << i;
        }
    }
    const auto& last = pair.End(0).Writes().back();
    EXPECT_EQ(LoadBig16(last.data() + kPktUserPacketId), 1);
    EXPECT_EQ(LoadBig16(last.data() + kPktPacketId), 1);
    EXPECT_EQ(receiver.handler.LastReceived(), 1);
    EXPECT_TRUE(receiver.connection.disconnectRequests.empty());
}

TEST(PacketHandlerSend, BusyTransportQueuesAndTheQueueLeavesInOrder)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide side(pair, 0, clock, true);
    pair.End(0).SetSendBusy(true);
    // A send that may not block still returns 0 on a busy transport: the packet is queued, and
    // that counts as accepted.
    for (uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {i, i}), false), 0u);
    EXPECT_EQ(side.handler.PendingCount(), 3u);
    EXPECT_TRUE(pair.End(0).Writes().empty());

    // A blocking send writes every older queued packet first, then itself.
    pair.End(0).SetSendBusyUntilTick(clock.Ticks() + 30);
    pair.End(0).SetSendBusy(false);
    ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {9, 9}), true), 0u);
    ASSERT_EQ(pair.End(0).Writes().size(), 4u);
    // Ids 1 to 4 in writing order: if the blocking packet overtook the three queued ones, the peer
    // would see a gap.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(LoadBig16(pair.End(0).Writes()[i].data() + kPktPacketId), i + 1);
    EXPECT_EQ(side.handler.PendingCount(), 0u);
}

TEST(PacketHandlerSend, QueuedPacketsLeaveInTheNextIdleStepWithoutABlockingSend)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide side(pair, 0, clock, true);
    pair.End(0).SetSendBusy(true);
    ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {1, 1}), false), 0u);
    ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {2, 2}), false), 0u);
    EXPECT_EQ(side.Step(), 0u);
    EXPECT_EQ(side.handler.PendingCount(), 2u) << "still busy: nothing leaves";
    pair.End(0).SetSendBusy(false);
    // One step empties the whole queue once there is room.
    EXPECT_EQ(side.Step(), 0u);
    EXPECT_EQ(side.handler.PendingCount(), 0u);
    EXPECT_EQ(pair.End(0).Writes().size(), 2u);
}

TEST(PacketHandlerSend, WriteTimesOutOnceAfterTheTimeout)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide side(pair, 0, clock, true);
    pair.End(0).SetSendBusy(true);
    const uint32_t start = clock.Ticks();
    EXPECT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {1, 2}), true), kCM_ERR_WRITE_TIMEOUT);
    const uint32_t waited = clock.Ticks() - start;
    // The test clock moves on while the handler waits, so the difference is the length of the
    // wait: just over 3600 ticks, where two waits would take more than 7200.
    EXPECT_GT(waited, 3600u);
    EXPECT_LT(waited, 3700u) << "the wait ends after one time-out, not two";
    EXPECT_TRUE(pair.End(0).Writes().empty());
    EXPECT_TRUE(side.handler.WriteTimedOut());

    // A transport that took nothing for the time-out takes nothing more: the
    // next write does not wait the time-out again.
    const uint32_t again = clock.Ticks();
    EXPECT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {3, 4}), true), kCM_ERR_WRITE_TIMEOUT);
    EXPECT_LT(clock.Ticks() - again, 5u);
}

TEST(PacketHandlerSend, WritesThatDoNotBlockCountTowardsTheWriteTimeout)
{
    // Queued writes (a transfer's, a poll) find the send side full step after
    // step: the stall is timed from the first of them, and ends the moment
    // the transport takes a write again.
    TestClock clock;
    MemoryPair pair(clock);
    TestSide side(pair, 0, clock, true);
    pair.End(0).SetSendBusy(true);
    ASSERT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {1, 2}), false), 0u);
    const uint32_t start = clock.Ticks();
    // At 3600 ticks the stall is still within the limit; it has to be longer. The steps return 0
    // throughout, even past the limit: the stall shows in WriteTimedOut and in the result of the
    // next blocking write.
    while (clock.Ticks() - start <= 3600) {
        ASSERT_EQ(side.Step(), 0u);
        EXPECT_FALSE(side.handler.WriteTimedOut()) << clock.Ticks() - start;
        clock.AdvanceTicks(100);
    }
    ASSERT_EQ(side.Step(), 0u);
    EXPECT_TRUE(side.handler.WriteTimedOut());
    // A blocking write then fails at once.
    const uint32_t blocked = clock.Ticks();
    EXPECT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {3, 4}), true), kCM_ERR_WRITE_TIMEOUT);
    EXPECT_LT(clock.Ticks() - blocked, 5u);

    // Room again before a write failed: the stall is over.
    TestSide other(pair, 0, clock, true);
    ASSERT_EQ(other.handler.SendPacket(TransferPacket(other.handler, 58, {5, 6}), false), 0u);
    ASSERT_EQ(other.Step(), 0u);
    // 3700 ticks is past the limit, but no write was tried in between. The next one finds room and
    // so ends the stall without an error.
    clock.AdvanceTicks(3700);
    pair.End(0).SetSendBusy(false);
    ASSERT_EQ(other.Step(), 0u);
    EXPECT_EQ(other.handler.PendingCount(), 0u);
    EXPECT_FALSE(other.handler.WriteTimedOut());
}

TEST(PacketHandlerSend, SpecificPacketsAndAMissingTransport)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide side(pair, 0, clock, true);
    // User number 0 sends outside the numbering: sender and packet id stay 0, while the
    // connection's stamp is still filled in.
    ASSERT_EQ(side.handler.SendPacketSpecific(BuildEmptySessionPacket(kPS_PTPConnectAck, side.handler.Options()), 0),
              0u);
    const auto& wire = pair.End(0).Writes()[0];
    EXPECT_EQ(LoadBig16(wire.data() + kPktPacketId), 0) << "unnumbered";
    EXPECT_EQ(LoadBig16(wire.data() + kPktSender), 0);
    EXPECT_EQ(LoadBig32(wire.data() + kPktStamp), 0x1234u);

    // During a disconnect the packet is refused before it reaches the transport, as the unchanged
    // number of writes shows.
    side.connection.disconnecting = true;
    EXPECT_EQ(side.handler.SendPacketSpecific(BuildEmptySessionPacket(kPS_PTPConnectAck, side.handler.Options()), 0),
              kCM_ERR_CONNECTION_CLOSED);
    EXPECT_EQ(pair.End(0).Writes().size(), 1u);
    side.connection.disconnecting = false;
    const uint64_t sent = side.handler.BytesSent();
    EXPECT_GT(sent, 0u);
    // A transport that is no longer open takes nothing, and the writer says
    // so, blocking or not, numbered or not; nothing counts as sent.
    pair.End(0).CloseLink();
    EXPECT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {1, 2}), true), kCM_ERR_CONNECTION_CLOSED);
    EXPECT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {1, 2}), false), kCM_ERR_CONNECTION_CLOSED);
    EXPECT_EQ(side.handler.SendPacketSpecific(BuildEmptySessionPacket(kPS_PTPConnectAck, side.handler.Options()), 0),
              kCM_ERR_CONNECTION_CLOSED);
    EXPECT_EQ(side.handler.BytesSent(), sent);
    EXPECT_EQ(pair.End(0).Writes().size(), 1u);
    // No transport at all gives the same code as a closed one.
    side.connection.transport = nullptr;
    EXPECT_EQ(side.handler.SendPacket(TransferPacket(side.handler, 58, {1, 2}), true), kCM_ERR_CONNECTION_CLOSED);
}

// ---- receive side ----------------------------------------------------------

TEST(PacketHandlerReceive, AStreamSplitAtEveryOffsetGivesTheSamePackets)
{
    std::vector<std::vector<uint8_t>> payloads;
    // The rounded payloads, 0 + 2 + 32 + 100 + 250, and five times 46 bytes of head and spare make
    // 614 bytes, so 615 cuts are tried. At cut 0 and cut 614 one part is empty, and a step with
    // nothing to read must still return 0.
    const std::vector<uint8_t> stream = StreamOf({0, 2, 31, 100, 250}, &payloads);
    TestClock clock;
    MemoryPair pair(clock);
    TestSide receiver(pair, 1, clock, false);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // The ids 1 to 5 come again for each cut; without the reset the receiver would take them
        // for packets out of order.
        receiver.Reset(false);
        pair.End(1).InjectIncoming(std::span(stream).first(cut));
        ASSERT_EQ(receiver.Step(), 0u) << cut;
        pair.End(1).InjectIncoming(std::span(stream).subspan(cut));
        ASSERT_EQ(receiver.Step(), 0u) << cut;
        ASSERT_EQ(receiver.connection.routed.size(), payloads.size()) << cut;
        for (size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(receiver.connection.routed[i].id, static_cast<int16_t>(i + 1));
            EXPECT_EQ(receiver.connection.routed[i].payload, payloads[i]) << cut << " " << i;
        }
    }
}

TEST(PacketHandlerReceive, SplitReadsTwoFramesInOneReadAndStrayBytesBetweenFrames)
{
    // Frames are read straight into the packet buffer while the stream stands
    // at a frame's start, and through the ring's tag search after bytes that
    // are not one: cut by reads of any size, either way loses no frame and no
    // byte, also with a stray run (a partial tag in it) between two frames.
    std::vector<std::vector<uint8_t>> payloads;
    const std::vector<uint8_t> clean = StreamOf({10, 20, 30, 2000}, &payloads);
    uint32_t second = 0;  // where the second frame starts
    // The search starts one byte in to pass the first tag, and its result counts from there. The
    // first frame has 10 + 46 = 56 bytes, so FindTag gives 55 and the increment makes it 56.
    ASSERT_TRUE(FindTag(clean.data() + 1, static_cast<uint32_t>(clean.size() - 1), &second));
    ++second;
    std::vector<uint8_t> stray(clean.begin(), clean.begin() + second);
    // 13 54 78 starts a tag that breaks off at the second EE; the search must drop it and still
    // find the real tag right behind.
    for (uint8_t b : HexBytes("EE 13 54 78 EE"))
        stray.push_back(b);
    stray.insert(stray.end(), clean.begin() + second, clean.end());
    // clean is const and stray is not, so as_const gives both pointers the one type that the
    // braced list needs.
    for (const std::vector<uint8_t>* stream : {&clean, &std::as_const(stray)}) {
        // 37, 38 and 39 lie around the 38-byte head, where a read may end just before, at or after
        // the head's last byte. 0 sets no limit.
        for (uint32_t chunk : {1u, 5u, 7u, 13u, 37u, 38u, 39u, 64u, 500u, 0u}) {
            TestClock clock;
            MemoryPair pair(clock);
            TestSide receiver(pair, 1, clock, false);
            pair.End(1).SetMaxReadChunk(chunk);
            pair.End(1).InjectIncoming(*stream);
            // The step limit turns a stuck receiver into a failure instead of a hang. The clean
            // stream has 2244 bytes, so even one byte a step stays well below 10000.
            for (int step = 0; step < 10000 && pair.End(1).InboxSize() > 0; ++step)
                ASSERT_EQ(receiver.Step(), 0u) << chunk;
            // An empty inbox does not mean that the bytes are parsed: the last read may have left
            // some in the ring.
            ASSERT_EQ(receiver.Step(), 0u) << chunk;
            ASSERT_EQ(receiver.connection.routed.size(), payloads.size()) << chunk;
            for (size_t i = 0; i < payloads.size(); ++i)
                EXPECT_EQ(receiver.connection.routed[i].payload, payloads[i]) << chunk << " " << i;
            // Stray bytes count as received too, so the stray stream gives 5 more than the clean
            // one.
            EXPECT_EQ(receiver.handler.BytesReceived(), stream->size()) << chunk;
            if (chunk == 0 && stream == &clean) {
                EXPECT_EQ(receiver.handler.Counters().stepsWithData, 1u) << "all frames in one step";
            }
        }
    }
}

TEST(PacketHandlerReceive, GarbageBeforeATagIsSkippedAndStraddlingTagsAreFound)
{
    std::vector<std::vector<uint8_t>> payloads;
    const std::vector<uint8_t> stream = StreamOf({40, 40}, &payloads);
    // The tag starts at every offset of the first two search windows, with
    // a partial tag in the garbage just before it.
    TestClock clock;
    MemoryPair pair(clock);
    TestSide receiver(pair, 1, clock, false);
    for (size_t garbage = 0; garbage <= 140; ++garbage) {
        std::vector<uint8_t> bytes(garbage, 0xEE);
        // Puts three tag bytes at 0, 17, 34 and so on. With 20 bytes of garbage the second run
        // ends right at the real tag and gives 13 54 78 13 54 78 A3: after the mismatch the search
        // has to begin again at the second 13.
        for (size_t i = 0; i + 3 <= garbage; i += 17)
            std::memcpy(bytes.data() + i, kPacketTag, 3);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        receiver.Reset(false);
        pair.End(1).InjectIncoming(bytes);
        ASSERT_EQ(receiver.Step(), 0u) << garbage;
        ASSERT_EQ(receiver.connection.routed.size(), 2u) << garbage;
        EXPECT_EQ(receiver.connection.routed[0].payload, payloads[0]);
    }
}

TEST(PacketHandlerReceive, FramesWithImpossibleLengthsNeverCrash)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        uint32_t result;
    } cases[] = {
        // A negative 16-bit length: the tag is dropped, the search goes on.
        {"negative", HexBytes("13 54 78 A3 FE 65 C0 9B 00000001 0000 0001 0001 0001 8000 0000 00000000 0001003A0001"),
         0},
        // Shorter than its own head: the stream is broken.
        {"short", HexBytes("13 54 78 A3 FE 65 C0 9B 00000001 0000 0001 0001 0001 0010 0000 00000000 0001003A0001"),
         kCM_ERR_WE_LOST_INFO},
        // More than the packet buffer could ever hold.
        {"huge",
         HexBytes("13 54 78 A3 FE 65 C0 9B 00000001 0000 0001 0001 0001 FFFF 0001 00000000 0001003A0001 "
                  "000FDB00"),
         kCM_ERR_WE_LOST_INFO},
        // Odd.
        {"odd",
         Concat({HexBytes("13 54 78 A3 FE 65 C0 9B 00000001 0000 0001 0001 0001 0029 0000 00000000 0001003A0001"),
                 Zeros(11)}),
         kCM_ERR_WE_LOST_INFO},
    };
    for (const Case& c : cases) {
        TestClock clock;
        MemoryPair pair(clock);
        TestSide receiver(pair, 1, clock, false);
        auto bytes = c.head;
        // Padding to 64 bytes completes the odd frame, 41 + 8 = 49 bytes, so its result comes from
        // the length and not from a wait for more data. max keeps a longer head from being cut.
        bytes.resize(std::max<size_t>(bytes.size(), 64), 0);
        pair.End(1).InjectIncoming(bytes);
        // 0x8000 is -32768 when signed and costs just the tag. 0x0010 is 16, less than the 38
        // bytes that a length counts for the head; 0x000FDB00 is 1039104; 0x0029 is 41, an odd
        // length with 3 bytes of payload.
        EXPECT_EQ(receiver.Step(), c.result) << c.name;
        EXPECT_TRUE(receiver.connection.routed.empty()) << c.name;
        if (c.result) {
            // The handler asks for the disconnect once, with the same code that Step returns.
            EXPECT_EQ(receiver.connection.disconnectRequests, std::vector<uint32_t>{kCM_ERR_WE_LOST_INFO});
        }
    }
}

TEST(PacketHandlerReceive, DuplicateReorderedAndLostPacketsEndTheConnection)
{
    struct Case {
        const char* name;
        void (*arrange)(MemoryEnd&);
        size_t routedBefore;
    } cases[] = {
        {"duplicate", [](MemoryEnd& e) { e.DuplicateWrite(1); }, 2},
        {"reordered", [](MemoryEnd& e) { e.DelayWrite(1); }, 1},
        {"lost", [](MemoryEnd& e) { e.DropWrite(1); }, 1},
    };
    for (const Case& c : cases) {
        TestClock clock;
        MemoryPair pair(clock);
        TestSide sender(pair, 0, clock, true);
        TestSide receiver(pair, 1, clock, false);
        // Write numbers count from 0, so write 1 is the frame with id 2, and the change is set up
        // before that write is made. The duplicate arrives as 1, 2, 2 and fails at the third
        // frame; after a delay or a drop, 3 arrives where 2 is due.
        c.arrange(pair.End(0));
        for (uint8_t i = 0; i < 4; ++i)
            ASSERT_EQ(sender.handler.SendPacket(TransferPacket(sender.handler, 58, {i, i}), true), 0u);
        EXPECT_EQ(receiver.Step(), kCM_ERR_WE_LOST_INFO) << c.name;
        EXPECT_EQ(receiver.connection.routed.size(), c.routedBefore) << c.name;
        EXPECT_EQ(receiver.connection.disconnectRequests, std::vector<uint32_t>{kCM_ERR_WE_LOST_INFO}) << c.name;
        // The ack timer must be killed along with the disconnect request, and not a second time.
        EXPECT_EQ(receiver.connection.ackTimerKills, 1) << c.name;
    }
}

TEST(PacketHandlerReceive, UnnumberedAndBadPackets)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide sender(pair, 0, clock, true);
    TestSide receiver(pair, 1, clock, false);
    // User number 0: routed without an order check, except class 210.
    ASSERT_EQ(sender.handler.SendPacketSpecific(BuildWordPacket(kPS_ReqDisconnect, 0, sender.handler.Options()), 0),
              0u);
    ASSERT_EQ(sender.handler.SendPacketSpecific(sender.handler.NewPacket(1, kClassBadPacket, 0, 0), 0), 0u);
    ASSERT_EQ(sender.handler.SendPacketSpecific(BuildWordPacket(kPS_ReqDisconnect, 7, sender.handler.Options()), 0),
              0u);
    EXPECT_EQ(receiver.Step(), 0u);
    ASSERT_EQ(receiver.connection.routed.size(), 2u);
    // Entry 1 holds the 7 of the third send, so the class 210 packet in between was dropped
    // without an error.
    EXPECT_EQ(receiver.connection.routed[1].payload, HexBytes("00 00 00 07"));
    // Unnumbered packets do not move the count, so the order check still expects the first
    // numbered packet.
    EXPECT_EQ(receiver.handler.LastReceived(), 0);

    // A sender user number above 2 is a lost packet.
    Packet bad = TransferPacket(sender.handler, 58, {1, 2});
    // SendPacket takes the sender number from the connection at the moment of sending, so the
    // packet built above goes out with 5.
    sender.connection.localUser = 5;
    ASSERT_EQ(sender.handler.SendPacket(std::move(bad), true), 0u);
    EXPECT_EQ(receiver.Step(), kCM_ERR_WE_LOST_INFO);
}

TEST(PacketHandlerReceive, FramesLeftInTheRingAreParsedWithoutNewData)
{
    // Six frames of 200000 bytes fill more than the packet buffer holds; the
    // rest waits in the ring and must still come out in the same step.
    std::vector<std::vector<uint8_t>> payloads;
    // A frame takes 200000 + 46 bytes, so the stream has 1200276.
    const std::vector<uint8_t> stream = StreamOf({200000, 200000, 200000, 200000, 200000, 200000}, &payloads);
    TestClock clock;
    MemoryPair pair(clock);
    TestSide receiver(pair, 1, clock, false);
    pair.End(1).InjectIncoming(stream);
    EXPECT_EQ(receiver.Step(), 0u);
    EXPECT_EQ(pair.End(1).InboxSize(), 0u);
    ASSERT_EQ(receiver.connection.routed.size(), 6u);
    // Proves that the buffer did fill up. With a larger buffer the other checks could pass without
    // the case being tried.
    EXPECT_GE(receiver.handler.Counters().bufferFullStops, 1u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(receiver.connection.routed[i].payload, payloads[i]);
}

TEST(PacketHandlerReceive, ASilentPeerTimesOutAndAClosedOneIsNoticed)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide sender(pair, 0, clock, true);
    TestSide receiver(pair, 1, clock, false);
    // A length of 300 comes to about 18000 ticks: below, a silence of 17990 passes and one of
    // 18010 does not. The reset call starts the wait again under the new length.
    receiver.handler.SetReceiveInactivityTimeoutLength(300);
    receiver.handler.ResetReceiveInactivityTimeout();
    clock.AdvanceTicks(17990);
    EXPECT_EQ(receiver.Step(), 0u);
    ASSERT_EQ(sender.handler.SendPacket(TransferPacket(sender.handler, 58, {1, 2}), true), 0u);
    clock.AdvanceTicks(5);
    EXPECT_EQ(receiver.Step(), 0u) << "data re-arms the time-out";
    // The frame was read at 17995 ticks and the wait began again there, so 17990 more is allowed
    // and the further 20 make 18010.
    clock.AdvanceTicks(17990);
    EXPECT_EQ(receiver.Step(), 0u);
    clock.AdvanceTicks(20);
    EXPECT_EQ(receiver.Step(), kCM_ERR_RECEIVE_INACTIVITY_TIMEOUT);

    pair.End(0).CloseLink();
    EXPECT_EQ(receiver.Step(), kCM_ERR_OTHER_USER_CLOSED);
}

TEST(PacketHandlerReceive, PacketRecovery)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide sender(pair, 0, clock, true);
    TestSide receiver(pair, 1, clock, false);
    // The peer asks for packet 5 again: it is answered with an abort packet
    // for it, carrying this side's user number.
    Packet request = sender.handler.NewPacket(1, kClassRequestPacket, 0, 8);
    // The payload starts at 38 with a user number and then the packet id. Both are stored in wire
    // order, since sending swaps just the head.
    StoreBig16(request.data() + 38, 1);
    StoreBig16(request.data() + 40, 5);
    ASSERT_EQ(sender.handler.SendPacket(std::move(request), true), 0u);
    EXPECT_EQ(receiver.Step(), 0u);
    ASSERT_EQ(pair.End(1).Writes().size(), 1u);
    const auto& abort = pair.End(1).Writes()[0];
    EXPECT_EQ(LoadBig16(abort.data() + kPktClass), kClassAbortPacket);
    // The receiver is user 2, so the answer carries its own number and repeats the id it was asked
    // for.
    EXPECT_EQ(LoadBig16(abort.data() + 38), 2);
    EXPECT_EQ(LoadBig16(abort.data() + 40), 5);

    // An abort for a packet the receiver has not had yet ends the connection.
    ASSERT_EQ(receiver.handler.SendPacket(BuildAbortPacket({2, 9}, receiver.handler.Options()), true), 0u);
    // The sender still has the abort for packet 5 unread as well. It has received neither 5 nor 9,
    // so either frame gives this result.
    EXPECT_EQ(sender.Step(), kCM_ERR_WE_LOST_INFO);
    // One for a packet already received changes nothing.
    TestClock clock2;
    // A new pair, because the connection above has ended.
    MemoryPair pair2(clock2);
    TestSide a(pair2, 0, clock2, true);
    TestSide b(pair2, 1, clock2, false);
    ASSERT_EQ(a.handler.SendPacket(TransferPacket(a.handler, 58, {1, 2}), true), 0u);
    ASSERT_EQ(b.Step(), 0u);
    // b has already received packet 1, so this abort has nothing left to cancel. It is itself
    // packet 2 and passes the order check.
    ASSERT_EQ(a.handler.SendPacket(BuildAbortPacket({1, 1}, a.handler.Options()), true), 0u);
    EXPECT_EQ(b.Step(), 0u);
}

TEST(PacketHandlerReceive, OnlyFileDataIsDiscardedDuringAnAbort)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide side(pair, 0, clock, true);
    for (uint16_t type : {52, 53, 54, 55, 57, 58, 59, 60, 72, 73, 74, 75, 76, 77, 78}) {
        Packet packet = side.handler.NewPacket(1, kClassFileTransfer, type, 4);
        // True from ProcessPacketDuringAbort means that the packet is still handled. The seven
        // types picked here give false, while their neighbours, such as 59 and 72, must get
        // through.
        const bool data = type == 57 || type == 58 || type == 60 || (type >= 75 && type <= 78);
        EXPECT_EQ(side.handler.ProcessPacketDuringAbort(packet.bytes()), !data) << type;
    }
    Packet session = side.handler.NewPacket(1, kClassSession, 58, 4);
    // The type number alone does not decide: 58 is dropped in the file-transfer class and kept in
    // the session class.
    EXPECT_TRUE(side.handler.ProcessPacketDuringAbort(session.bytes()));
}

// ---- the first packets of a connection -------------------------------------

TEST(PacketHandlerHandshake, TwoHandlersExchangeTheFirstPackets)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide caller(pair, 0, clock, true);
    TestSide answerer(pair, 1, clock, false);
    // Both sides start without a number, so the 1 and 2 checked below must come from the exchange.
    caller.connection.localUser = answerer.connection.localUser = 0;
    ASSERT_EQ(caller.handler.p2p_SendInitiatePacket(), 0u);
    ASSERT_EQ(answerer.handler.p2p_SendInitiatePacket(), 0u);
    // Three steps are enough. The caller reads the peer's ModemConnect and acknowledges it; the
    // answerer reads the caller's ModemConnect and that acknowledgement, and sends its own; the
    // caller then reads the last one.
    ASSERT_EQ(caller.Step(), 0u);
    ASSERT_EQ(answerer.Step(), 0u);
    ASSERT_EQ(caller.Step(), 0u);

    for (TestSide* side : {&caller, &answerer}) {
        EXPECT_TRUE(side->connection.modemConnectSeen);
        EXPECT_TRUE(side->connection.ptpAckSeen);
        EXPECT_EQ(vers_UserVersion(side->connection.versions, kRemoteUser), 56);
        EXPECT_EQ(vers_HighestCommon(side->connection.versions), 56);
        EXPECT_EQ(side->handler.NegotiatedDataBlockSize(), 8192);
        EXPECT_TRUE(side->connection.disconnectRequests.empty());
    }
    EXPECT_EQ(caller.connection.localUser, 1);
    EXPECT_EQ(answerer.connection.localUser, 2);

    // UserInfo: the transfer block becomes the smaller of the two.
    answerer.handler.SetMaxBlockSize(65536);
    ASSERT_EQ(caller.handler.SendUserInfo(), 0u);
    ASSERT_EQ(answerer.handler.SendUserInfo(), 0u);
    ASSERT_EQ(caller.Step(), 0u);
    ASSERT_EQ(answerer.Step(), 0u);
    EXPECT_EQ(caller.handler.MaxBlockSize(), 65536u);
    EXPECT_EQ(answerer.handler.MaxBlockSize(), 65536u);
    EXPECT_EQ(vers_UserEnvirons(caller.connection.versions, kRemoteUser), kEnvWindows);
    EXPECT_FALSE(caller.connection.waiting);
}

// A ModemConnect as a peer would send it, with the given values.
std::vector<uint8_t> PeerModemConnect(int32_t kind, int16_t version, int16_t minimum, uint16_t formatVersion,
                                      uint32_t offered)
{
    Packet packet = BuildModemConnect(ModemConnectPayload{kind, "Peer", 5, version, minimum, offered}, FrameOptions{});
    // The format version in the head is separate from the versions in the payload, so a test can
    // set them apart. It must be stored before the swap, while the head is in host order. No
    // sender or ids are filled in, so the frame counts as unnumbered.
    SetPacketVersion(packet.data(), formatVersion);
    StoreHost32(packet.data() + kPktStamp, 0x77);
    SwapPacketHead(packet.data(), true);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}

TEST(PacketHandlerHandshake, ModemConnectOutcomes)
{
    struct Case {
        const char* name;
        int32_t kind;
        int16_t version;
        int16_t minimum;
        uint16_t formatVersion;
        uint32_t offered;
        int32_t dataBlock;
        std::vector<uint32_t> disconnect;
        size_t writes;  // PTPConnectAck, and ModemUsers for kind 14
    } cases[] = {
        {"current", 22, 56, 49, 54, 8192, 8192, {}, 1},
        {"offers 4096", 22, 56, 49, 54, 4096, 4096, {}, 1},
        {"offers 65536", 22, 56, 49, 54, 65536, 8192, {}, 1},
        {"format 53", 22, 53, 49, 53, 8192, 512, {}, 1},
        {"version 48", 22, 48, 40, 54, 8192, 8192, {kCM_ERR_INCOMPATIBLE_PROTOCOL}, 1},
        {"minimum 57", 22, 60, 57, 54, 8192, 8192, {kCM_ERR_INCOMPATIBLE_PROTOCOL}, 1},
        {"kind 14", 14, 56, 49, 54, 8192, 8192, {kCM_ERR_INCOMPATIBLE_PROTOCOL}, 2},
    };
    for (const Case& c : cases) {
        TestClock clock;
        MemoryPair pair(clock);
        TestSide receiver(pair, 1, clock, false);
        pair.End(1).InjectIncoming(PeerModemConnect(c.kind, c.version, c.minimum, c.formatVersion, c.offered));
        // An incompatible peer does not make the step fail: the handler still acknowledges, asks
        // for a disconnect and returns 0.
        EXPECT_EQ(receiver.Step(), 0u) << c.name;
        // The block is the smaller of the offer and 8192: 4096 stays, 65536 becomes 8192. With
        // format version 53 the offer does not count and the block is 512.
        EXPECT_EQ(receiver.handler.NegotiatedDataBlockSize(), c.dataBlock) << c.name;
        // Version 48 is too old, while 53 passes. Minimum 57 fails although the peer has version
        // 60, because this side speaks 56.
        EXPECT_EQ(receiver.connection.disconnectRequests, c.disconnect) << c.name;
        ASSERT_EQ(pair.End(1).Writes().size(), c.writes) << c.name;
        const auto& ack = pair.End(1).Writes()[0];
        EXPECT_EQ(LoadBig16(ack.data() + kPktType), kPS_PTPConnectAck) << c.name;
        // The acknowledgement goes out first in each case; kind 14 gets a ModemUsers after it.
        if (c.writes == 2) {
            EXPECT_EQ(LoadBig16(pair.End(1).Writes()[1].data() + kPktType), kPS_ModemUsers);
        }
        if (c.disconnect.empty()) {
            EXPECT_EQ(vers_UserVersion(receiver.connection.versions, kRemoteUser), c.version);
        }
    }
}

TEST(PacketHandlerHandshake, ARepeatedModemConnectIsOnlyAcknowledged)
{
    TestClock clock;
    MemoryPair pair(clock);
    TestSide receiver(pair, 1, clock, false);
    pair.End(1).InjectIncoming(PeerModemConnect(22, 55, 49, 54, 8192));
    // The second one has another version, so that overwriting the first would show. Both are
    // unnumbered, so the order check does not treat the repeat as an error.
    pair.End(1).InjectIncoming(PeerModemConnect(22, 52, 49, 54, 8192));
    EXPECT_EQ(receiver.Step(), 0u);
    EXPECT_EQ(pair.End(1).Writes().size(), 2u);
    EXPECT_EQ(vers_UserVersion(receiver.connection.versions, kRemoteUser), 55);
}

TEST(PacketHandlerHandshake, UserInfoFromOlderPeersAndBrokenNegotiations)
{
    struct Case {
        const char* name;
        uint16_t formatVersion;
        std::vector<uint8_t> payload;
        uint32_t result;
        uint32_t blockAfter;
    } cases[] = {
        {"below 54 sends 16384", 0, HexBytes("00 02 40 00"), 0, 16384},
        {"0x8000 never lowers", 0, HexBytes("00 02 80 00"), 0, 129876},
        {"second form", 54, HexBytes("00 03 00 00 80 00"), 0, 32768},
        {"larger keeps ours", 54, HexBytes("00 03 00 10 00 00"), 0, 129876},
        {"zero block", 54, HexBytes("00 03 00 00 00 00"), kCM_ERR_BAD_BLOCK_SIZE_NEGOTIATED, 129876},
        {"cut short", 54, HexBytes("00 03 00 00"), kCM_ERR_WE_LOST_INFO, 129876},
    };
    for (const Case& c : cases) {
        TestClock clock;
        MemoryPair pair(clock);
        TestSide sender(pair, 0, clock, true);
        TestSide receiver(pair, 1, clock, false);
        Packet packet =
            sender.handler.NewPacket(1, kClassSession, kPS_UserInfo, static_cast<int32_t>(c.payload.size()));
        // The format version decides how the payload is read: at 54 a 32-bit block follows the
        // first word, at 0 a 16-bit one. That is why four bytes are complete at 0 and cut short at
        // 54.
        SetPacketVersion(packet.data(), c.formatVersion);
        std::memcpy(GetPacketData(packet.data()), c.payload.data(), c.payload.size());
        ASSERT_EQ(sender.handler.SendPacket(std::move(packet), true), 0u);
        EXPECT_EQ(receiver.Step(), c.result) << c.name;
        // 0x8000 is ignored in the 16-bit form, yet 0x00008000 in the 32-bit form lowers the limit
        // to 32768. 0x00100000 is 1048576, above our 129876. Where the step fails, the limit stays
        // as it was.
        EXPECT_EQ(receiver.handler.MaxBlockSize(), c.blockAfter) << c.name;
    }
}

}  // namespace
