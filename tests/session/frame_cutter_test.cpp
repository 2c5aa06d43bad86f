// The frame cutter's three steps, each at its limits, and the packet handler
// with a frame exactly at the packet buffer's end threshold.
#include "session/frame_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory_transport.h"
#include "runtime/runtime_options.h"
#include "session/packet_frame.h"
#include "session/session_errors.h"

namespace {

// A ring over its own block.
struct Ring {
    explicit Ring(uint32_t size = 4096) { EXPECT_TRUE(ring.SetupCircular(std::malloc(size), size)); }
    ~Ring() { ring.DisposeCircular(); }
    void Put(const std::vector<uint8_t>& bytes)
    {
        uint8_t* space = nullptr;
        const uint32_t free = ring.GetNextContigFreeSpace(&space);
        ASSERT_GE(free, bytes.size());
        if (!bytes.empty()) std::memcpy(space, bytes.data(), bytes.size());
        ring.CommitReceived(static_cast<uint32_t>(bytes.size()));
    }
    std::vector<uint8_t> Unread()
    {
        std::vector<uint8_t> out(ring.DataAvailable(true));
        uint32_t n = static_cast<uint32_t>(out.size());
        ring.PeekData(out.data(), n);
        return out;
    }
    RecvCircularBuffer ring;
};

std::vector<uint8_t> Tag()
{
    return std::vector<uint8_t>(kPacketTag, kPacketTag + sizeof kPacketTag);
}

TEST(FrameCutter, TagSearchFindsTheTagAtEveryOffsetAndKeepsWhatMayStartOne)
{
    // A tag after 0..140 bytes of garbage (two and more search windows, the
    // tag across every window edge): everything before it goes.
    for (uint32_t garbage = 0; garbage <= 140; ++garbage) {
        Ring r;
        std::vector<uint8_t> bytes(garbage, 0x13);  // the tag's first byte, over and over
        const auto tag = Tag();
        bytes.insert(bytes.end(), tag.begin(), tag.end());
        bytes.push_back(0x55);
        r.Put(bytes);
        uint32_t avail = static_cast<uint32_t>(bytes.size());
        ASSERT_TRUE(SeekFrameTag(r.ring, avail)) << garbage;
        EXPECT_EQ(avail, 9u) << garbage;
        EXPECT_EQ(r.Unread().front(), 0x13) << garbage;
        EXPECT_EQ(r.Unread().back(), 0x55) << garbage;
    }
    // No whole tag: the last 7 bytes stay (they may begin one), nothing else.
    const struct {
        uint32_t bytes;
        uint32_t left;
    } without[] = {{0, 0}, {1, 1}, {7, 7}, {8, 7}, {63, 7}, {64, 7}, {65, 7}, {200, 7}};
    for (const auto& c : without) {
        Ring r;
        std::vector<uint8_t> bytes(c.bytes, 0xEE);
        if (c.bytes >= 7) std::copy(kPacketTag, kPacketTag + 7, bytes.end() - 7);  // a tag cut short
        r.Put(bytes);
        uint32_t avail = c.bytes;
        EXPECT_FALSE(SeekFrameTag(r.ring, avail)) << c.bytes;
        EXPECT_EQ(avail, c.left) << c.bytes;
        EXPECT_EQ(r.ring.DataAvailable(true), c.left) << c.bytes;
    }
}

// A wire head with the 16-bit length, or the 32-bit one (flags bit 0).
std::vector<uint8_t> Head(int64_t length, bool length32)
{
    std::vector<uint8_t> head = Tag();
    head.resize(kPacketInfoSize, 0);
    if (length32) {
        StoreBig16(head.data() + kPktLength, 0xFFFF);
        StoreBig16(head.data() + kPktFlags, kPacketFlagLength32);
        StoreBig32(head.data() + kPktLength32, static_cast<uint32_t>(length));
    } else {
        StoreBig16(head.data() + kPktLength, static_cast<uint16_t>(length));
    }
    return head;
}

TEST(FrameCutter, LengthCheckAtEachLimit)
{
    // The longest length first, then the buffer end below it, so that each
    // limit can be reached.
    const FrameLimits longest{100000, 200000};
    const FrameLimits end{250000, 200000};
    const struct {
        const char* name;
        int64_t length;
        bool length32;
        uint32_t headBytes;  // of the head that has arrived
        uint32_t avail;      // 0: exactly the frame's size
        FrameLimits limits;
        FrameCheck check;
        uint32_t size;
    } cases[] = {
        {"16-bit head one byte short", 100, false, 23, 23, longest, FrameCheck::kIncomplete, 0},
        {"16-bit head complete", 100, false, 24, 24, longest, FrameCheck::kIncomplete, 108},
        {"32-bit head one byte short", 100, true, 37, 37, longest, FrameCheck::kIncomplete, 0},
        {"32-bit head complete", 100, true, 38, 38, longest, FrameCheck::kIncomplete, 108},
        {"one byte of the frame missing", 100, false, 38, 107, longest, FrameCheck::kIncomplete, 108},
        {"the whole frame", 100, false, 38, 0, longest, FrameCheck::kWhole, 108},
        {"negative 16-bit length", 0x8000, false, 38, 200, longest, FrameCheck::kFalseTag, 0},
        {"negative 32-bit length", 0xFFFFFFFF, true, 38, 200, longest, FrameCheck::kFalseTag, 0},
        {"length at the longest", 100000, true, 38, 0, longest, FrameCheck::kWhole, 100008},
        {"length one above the longest", 100001, true, 38, 200000, longest, FrameCheck::kFalseTag, 0},
        {"frame one byte shorter than its head", 29, false, 38, 200, longest, FrameCheck::kBroken, 0},
        {"frame as long as its head", 30, false, 38, 0, longest, FrameCheck::kWhole, 38},
        {"frame one byte below the end threshold", 199991, true, 38, 0, end, FrameCheck::kWhole, 199999},
        {"frame exactly at the end threshold", 199992, true, 38, 200000, end, FrameCheck::kBroken, 0},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> head = Head(c.length, c.length32);
        uint32_t size = 12345;
        const uint32_t avail = c.avail != 0 ? c.avail : c.size;
        EXPECT_EQ(CheckFrameLength({head.data(), c.headBytes}, avail, c.limits, size), c.check) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
    }
}

TEST(FrameCutter, PlacementAtEachLimit)
{
    const uint32_t end = 1000;
    const struct {
        const char* name;
        PacketBufferLayout layout;
        uint32_t size;
        FramePlacement expected;
    } cases[] = {
        {"empty, fits before the end", {300, 300, true, end}, 699, {false, 300, false, false}},
        {"empty, would reach the end: starts again at 0", {300, 300, true, end}, 700, {false, 0, true, false}},
        {"empty, the largest frame", {0, 0, true, end}, 999, {false, 0, false, false}},
        {"empty, a frame at the end threshold never fits", {0, 0, true, end}, 1000, {true, 0, true, false}},
        {"after pending, one byte before the end", {500, 100, false, end}, 499, {false, 500, false, false}},
        {"after pending, at the end, no room before it", {500, 100, false, end}, 500, {true, 500, false, false}},
        {"wrap: ends one byte before pending", {900, 200, false, end}, 199, {false, 0, false, true}},
        {"wrap: would reach pending", {900, 200, false, end}, 200, {true, 900, false, false}},
        {"below pending: ends one byte before it", {100, 600, false, end}, 499, {false, 100, false, false}},
        {"below pending: would reach it", {100, 600, false, end}, 500, {true, 100, false, false}},
        {"full buffer with next equal to pending", {400, 400, false, end}, 600, {true, 400, false, false}},
    };
    for (const auto& c : cases) {
        const FramePlacement got = PlaceFrame(c.layout, c.size);
        EXPECT_EQ(got.full, c.expected.full) << c.name;
        if (!c.expected.full) {
            EXPECT_EQ(got.at, c.expected.at) << c.name;
            EXPECT_EQ(got.wrap, c.expected.wrap) << c.name;
        }
        EXPECT_EQ(got.restart, c.expected.restart) << c.name;
    }
}

// A frame of `size` bytes in wire order, file-transfer class, numbered 1.
std::vector<uint8_t> WireFrame(uint32_t size)
{
    Packet packet = NewFrame(1, kClassFileTransfer, 58, static_cast<int32_t>(size) - kPacketInfoSize - 8, 8192);
    SetPacketLength(packet.data(), static_cast<int32_t>(size) - kPacketTrailerSize);
    StoreHost16(packet.data() + kPktSender, 1);
    StoreHost16(packet.data() + kPktUserPacketId, 1);
    StoreHost16(packet.data() + kPktPacketId, 1);
    StoreHost16(packet.data() + kPktChecksum, 0);
    std::memset(GetPacketData(packet.data()), 0x5A, size - GetPacketDataOffset(packet.data()));
    SwapPacketHead(packet.data(), true);
    return std::vector<uint8_t>(packet.data(), packet.data() + size);
}

TEST(FrameCutter, AFrameAtThePacketBufferEndIsRefusedAndTheLargestFittingOneArrives)
{
    const uint32_t end = tPrf_EngineRuntimeConfigOptions::Instance().GetPacketReceiveBufferSize() - 50;
    const struct {
        uint32_t size;
        uint32_t result;
        size_t routed;
    } cases[] = {
        // Frames are even: the largest even size below the threshold fits.
        {end - 2, 0, 1},
        // Refused at once; before, it waited in the ring until the
        // inactivity timer ended the connection minutes later.
        {end, kCM_ERR_WE_LOST_INFO, 0},
    };
    for (const auto& c : cases) {
        TestClock clock;
        MemoryPair pair(clock);
        TestSide receiver(pair, 1, clock, false);
        pair.End(1).InjectIncoming(WireFrame(c.size));
        uint32_t result = 0;
        // Every step consumes what the transport has; the outcome is in
        // after a few steps whatever the read sizes.
        for (int step = 0; step < 8 && result == 0 && receiver.connection.routed.empty(); ++step)
            result = receiver.Step();
        EXPECT_EQ(result, c.result) << c.size;
        EXPECT_EQ(receiver.connection.routed.size(), c.routed) << c.size;
        if (c.routed) {
            const std::vector<uint8_t>& payload = receiver.connection.routed[0].payload;
            EXPECT_EQ(payload.size(), c.size - kPacketTrailerSize - kPacketInfoSize);
            EXPECT_EQ(std::count(payload.begin(), payload.end(), 0x5A), static_cast<long>(payload.size()));
        }
    }
}

}  // namespace
