/*
 * Checks how a frame is laid out and how its head is read and written, one frame at a time in
 * plain memory. NewFrame builds a frame with its head in host order; the field readers and writers
 * work on that form, and SwapPacketHead turns it into wire order and back. The swap therefore
 * comes last when a frame is built and first when wire bytes are read. The other tests cover the
 * checksum, the tag search and the packet names against values worked out by hand.
 */
#include "session/packet_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "hex_bytes.h"
#include "runtime/checksum.h"

namespace {

// Callers pass the golden length as n, which leaves the spare bytes at the frame's end out of the
// comparison.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

TEST(PacketFrame, LengthsAndPayloadOffsets)
{
    struct Case {
        int32_t payload;
        int32_t dataBlockSize;
        int32_t length;     // GetPacketLength
        uint16_t length16;  // the 16-bit field
        uint32_t dataOffset;
        uint32_t frameBytes;  // length + 8
    } cases[] = {
        {5, 512, 44, 44, 34, 52},   // rounded to 6; 12 spare bytes
        {5, 8192, 44, 44, 38, 52},  // 32-bit length; 8 spare bytes
        {0, 8192, 38, 38, 38, 46},
        {32728, 8192, 0x7FFE, 0x7FFE, 38, 0x7FFE + 8},  // just below the 16-bit edge
        {32729, 8192, 0x8000, 0xFFFF, 38, 0x8008},      // rounded up onto the edge
        {32730, 8192, 0x8000, 0xFFFF, 38, 0x8008},
        {129876, 8192, 129914, 0xFFFF, 38, 129922},  // a whole transfer block
        {200000, 129876, 200038, 0xFFFF, 38, 200046},
    };
    for (const Case& c : cases) {
        // The length counts 38 bytes of head even when the payload starts at 34, so payload 5
        // gives 6 + 38 = 44 and the frame takes 44 + 8 = 52 bytes. 32729 is rounded to 32730, and
        // 32730 + 38 = 0x8000 no longer fits the 16-bit field.
        Packet packet = NewFrame(1, kClassSession, 58, c.payload, c.dataBlockSize);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet.size(), c.frameBytes) << c.payload;
        EXPECT_EQ(GetPacketLength(packet.data()), c.length) << c.payload;
        EXPECT_EQ(LoadHost16(packet.data() + kPktLength), c.length16) << c.payload;
        EXPECT_EQ(GetPacketDataOffset(packet.data()), c.dataOffset) << c.payload;
        EXPECT_EQ(GetPacketPayloadSize(packet.data()), static_cast<uint32_t>(c.length - 38)) << c.payload;
    }
}

TEST(PacketFrame, WithoutThe32BitLengthALengthOf0x8000ReadsNegative)
{
    // 0x8000 + 38 is 0x8026, above 0x7FFF. A data block of 512 gives a head with no 32-bit length,
    // so the signed 16-bit field is all there is. The payload size then comes out as 0, not as a
    // huge unsigned value.
    Packet packet = NewFrame(1, kClassFileTransfer, 58, 0x8000, 512);
    ASSERT_TRUE(packet);
    EXPECT_LT(GetPacketLength(packet.data()), 0);
    EXPECT_EQ(GetPacketPayloadSize(packet.data()), 0u);
}

TEST(PacketFrame, GoldenWireHead)
{
    // UserInfo (session type 58, format version 54) from user 1, ids 1, stamp
    // 0x1234, 32-bit length present, payload environment 2 and block 16384.
    const std::vector<uint8_t> golden = HexBytes(
        "13 54 78 A3 FE 65 C0 9B"  // tag
        "00 00 00 01"              // user mask
        "00 00"                    // checksum
        "00 01"                    // sender
        "00 01 00 01"              // user packet id, packet id
        "00 2C"                    // length 44
        "00 01"                    // flags: 32-bit length present
        "00 00 12 34"              // connection stamp
        "00 02 00 3A"              // class 2, type 58
        "00 D9"                    // format bits 1, version 54
        "00 00 00 2C"              // 32-bit length
        "00 02 00 00 40 00");      // payload
    Packet packet = NewFrame(0xFFFFFFFF & 1, kClassSession, 58, 6, 8192);
    ASSERT_TRUE(packet);
    PacketFields fields;
    ReadPacketFields(packet.data(), fields);
    fields.sender = 1;
    fields.userPacketId = 1;
    fields.packetId = 1;
    fields.stamp = 0x1234;
    // The version sits above two format bits: 54 * 4 + 1 = 217 = 0xD9.
    fields.formatVersion = 54;
    WritePacketFields(packet.data(), fields);
    // The swap leaves the payload alone, so these bytes are in wire order from the start.
    const uint8_t payload[] = {0x00, 0x02, 0x00, 0x00, 0x40, 0x00};
    std::memcpy(GetPacketData(packet.data()), payload, sizeof payload);
    SwapPacketHead(packet.data(), true);
    EXPECT_EQ(Bytes(packet.data(), golden.size()), golden);

    // And back: the golden bytes read as a head.
    std::vector<uint8_t> wire = golden;
    // The golden bytes stop at the length of 44; the whole frame is 8 bytes longer.
    wire.resize(52);
    SwapPacketHead(wire.data(), false);
    PacketFields read;
    ReadPacketFields(wire.data(), read);
    EXPECT_EQ(read.userMask, 1u);
    EXPECT_EQ(read.sender, 1);
    EXPECT_EQ(read.userPacketId, 1);
    EXPECT_EQ(read.packetId, 1);
    EXPECT_EQ(read.length, 44);
    EXPECT_EQ(read.flags, kPacketFlagLength32);
    EXPECT_EQ(read.stamp, 0x1234u);
    EXPECT_EQ(read.packetClass, kClassSession);
    EXPECT_EQ(read.type, 58);
    EXPECT_EQ(read.formatBits, 1);
    EXPECT_EQ(read.formatVersion, 54);
    EXPECT_STREQ(GetPacketName(wire.data()), "ps_UserInfo");
}

TEST(PacketFrame, GoldenWireHeadWithout32BitLength)
{
    // Polling packet (class 184) on a 512-byte data block: payload at 34.
    const std::vector<uint8_t> golden = HexBytes(
        "13 54 78 A3 FE 65 C0 9B 00 00 00 01 00 00 00 02 00 07 00 07 00 28 00 00 00 00 00 09"
        "00 B8 00 00 00 01"
        "00 02");
    Packet packet = NewFrame(1, kClassPolling, 0, 2, 512);
    ASSERT_TRUE(packet);
    PacketFields fields;
    ReadPacketFields(packet.data(), fields);
    fields.sender = 2;
    fields.userPacketId = fields.packetId = 7;
    fields.stamp = 9;
    WritePacketFields(packet.data(), fields);
    // The length is 38 + 2 = 40 = 0x28, although head and payload already end at byte 36.
    StoreBig16(GetPacketData(packet.data()), 2);
    SwapPacketHead(packet.data(), true);
    EXPECT_EQ(Bytes(packet.data(), golden.size()), golden);
}

TEST(PacketFrame, SetPacketLengthAtThe16BitEdge)
{
    Packet with32 = NewFrame(1, kClassFileTransfer, 58, 0x10000, 8192);
    ASSERT_TRUE(with32);
    SetPacketLength(with32.data(), 0x7FFF);
    EXPECT_EQ(LoadHost16(with32.data() + kPktLength), 0x7FFF);
    EXPECT_EQ(LoadHost32(with32.data() + kPktLength32), 0x7FFFu);
    // From 0x8000 on, the 16-bit field holds 0xFFFF and the real length stands in the 32-bit field
    // alone.
    SetPacketLength(with32.data(), 0x8000);
    EXPECT_EQ(LoadHost16(with32.data() + kPktLength), 0xFFFF);
    EXPECT_EQ(GetPacketLength(with32.data()), 0x8000);
    SetPacketLength(with32.data(), 0x10026);
    EXPECT_EQ(GetPacketLength(with32.data()), 0x10026);

    Packet without = NewFrame(1, kClassFileTransfer, 58, 100, 512);
    ASSERT_TRUE(without);
    // This changes the head only. The frame was allocated for 138 + 8 bytes, so its payload must
    // not be touched under the new length.
    SetPacketLength(without.data(), 0x1234);
    EXPECT_EQ(LoadHost16(without.data() + kPktLength), 0x1234);
    EXPECT_EQ(GetPacketLength(without.data()), 0x1234);
}

TEST(PacketFrame, FormatVersionKeepsTheFormatBits)
{
    Packet packet = NewFrame(1, kClassSession, 19, 80, 8192);
    ASSERT_TRUE(packet);
    SetPacketVersion(packet.data(), 63);
    EXPECT_EQ(GetPacketVersion(packet.data()), 63);
    EXPECT_EQ(LoadHost16(packet.data() + kPktFormat), 0xFD);
    SetPacketVersion(packet.data(), 0);
    EXPECT_EQ(LoadHost16(packet.data() + kPktFormat), 0x01);
}

TEST(PacketFrame, RotatingChecksumHandComputed)
{
    // 01 02: 0+1=1 -> 2; 2+2=4 -> 8.
    const uint8_t small[] = {0x01, 0x02};
    EXPECT_EQ(RotatingChecksum16(small, 2), 0x0008);
    // Eight FF bytes: the last step adds up to FE01, whose top bit rotates
    // into bit 0: FC03.
    const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(RotatingChecksum16(ones, 8), 0xFC03);

    // Over a frame: the 20 bytes from offset 28 of a 40-byte length frame
    // (class, type, format, 32-bit length, payload, spare), here 01..14.
    std::vector<uint8_t> frame(48, 0);
    for (int i = 0; i < 20; ++i)
        frame[28 + i] = static_cast<uint8_t>(i + 1);
    // A carry out of 16 bits is dropped: the last step is 0xFFF5 + 0x14 = 0x10009, kept as 0x0009
    // and rotated to 0x0012. The 8 spare bytes are summed too, 48 - 28 = 20 bytes.
    EXPECT_EQ(ComputeFrameChecksum(frame.data(), 40), 0x0012);
}

TEST(PacketFrame, FindTagAtEveryOffset)
{
    for (uint32_t at = 0; at <= 56; ++at) {
        std::vector<uint8_t> bytes(64, 0x13);  // the tag's first byte everywhere
        std::memcpy(bytes.data() + at, kPacketTag, 8);
        // 99 is not a possible answer here, so a search that leaves the offset unwritten fails
        // even when the tag is at 0.
        uint32_t offset = 99;
        ASSERT_TRUE(FindTag(bytes.data(), 64, &offset)) << at;
        EXPECT_EQ(offset, at);
    }
    std::vector<uint8_t> cut(kPacketTag, kPacketTag + 7);
    uint32_t offset = 0;
    EXPECT_FALSE(FindTag(cut.data(), 7, &offset));
}

TEST(PacketFrame, PacketNames)
{
    EXPECT_STREQ(GetPacketNameFor(kClassSession, 19, 1), "ps_ModemConnect");
    EXPECT_STREQ(GetPacketNameFor(kClassFileTransfer, 58, 1), "pg_psdNewBlock");
    EXPECT_STREQ(GetPacketNameFor(kClassAbortPacket, 0, 1), "p_AbortPacket");
    // An unknown type, or format bits of 2, gives an empty string and not null.
    EXPECT_STREQ(GetPacketNameFor(kClassSession, 66, 1), "");
    EXPECT_STREQ(GetPacketNameFor(kClassSession, 19, 2), "");
}

}  // namespace
