/*
 * Pins the byte layout of the session packets. Most tests build a packet from a payload struct,
 * compare its bytes with a golden written out by hand, then wrap golden bytes in a frame with
 * ReceivedFrameOf and read them back. The format version in the head, or in places the peer's
 * version, selects the layout and whether numbers are big-endian or in the sender's own order. The
 * unswapped cases expect a little-endian host. Further tests feed the readers sizes that disagree
 * or payloads cut short and expect a refusal.
 */
#include "session/session_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hex_bytes.h"

namespace {

// The second value is the data block size, which limits how much a chunk or a metadata text may
// carry.
const FrameOptions kOptions{1, 8192};
const std::string kName = "Harbour Conduit 1.0";  // 19 characters

// A failed ASSERT_TRUE leaves only this helper; the calling test goes on to its next check.
void ExpectHead(const Packet& packet, uint16_t packetClass, uint16_t type, uint16_t formatVersion)
{
    ASSERT_TRUE(packet);
    EXPECT_EQ(GetPacketClass(packet.data()), packetClass);
    EXPECT_EQ(GetPacketType(packet.data()), type);
    EXPECT_EQ(GetPacketVersion(packet.data()), formatVersion);
}

// The name field has a fixed width: the length byte 0x13, 19 characters and 13 zeros make 33
// bytes. With the byte at 37 and the 32 zeros the numbers start at 70, and the whole payload is 80
// bytes.
const std::vector<uint8_t> kModemConnectGolden = Concat({
    HexBytes("00 00 00 16"),                      // 0: connection kind 22
    HexBytes("13"), TextBytes(kName), Zeros(13),  // 4: Pascal product name, 33 bytes
    HexBytes("00"),                               // 37
    Zeros(32),                                    // 38..69 not set
    HexBytes("00 05 00 38 00 31"),                // 70: product 5, version 56, minimum 49
    HexBytes("00 00 20 00"),                      // 76: offered data block size 8192
});

TEST(SessionPackets, ModemConnectGolden)
{
    ModemConnectPayload payload{22, kName, 5, 56, 49, 8192};
    Packet packet = BuildModemConnect(payload, kOptions);
    ExpectHead(packet, kClassSession, kPS_ModemConnect, 54);
    EXPECT_EQ(PayloadBytes(packet), kModemConnectGolden);

    // The same payload must read alike whichever of the two block sizes the frame was made for.
    for (int32_t block : {512, 8192}) {
        const auto frame = ReceivedFrameOf(kClassSession, kPS_ModemConnect, 54, kModemConnectGolden, block);
        ModemConnectPayload read;
        ASSERT_TRUE(ReadModemConnect(frame, read));
        EXPECT_EQ(read.connectionKind, 22);
        EXPECT_EQ(read.productName, kName);
        EXPECT_EQ(read.product, 5);
        EXPECT_EQ(read.version, 56);
        EXPECT_EQ(read.minimumVersion, 49);
        EXPECT_EQ(read.offeredBlockSize, 8192u);
    }
}

TEST(SessionPackets, ModemConnectFromAnOlderPeerKeepsItsOfferedSizeUnswapped)
{
    auto golden = kModemConnectGolden;
    // The version field is the two bytes at 72, so 73 is its low byte. Field and format version
    // both say 53 here, so the test does not tell which of them the reader goes by.
    golden[73] = 53;                                        // version 53
    const uint8_t little4096[] = {0x00, 0x10, 0x00, 0x00};  // 4096 as it arrives from a little-endian peer
    std::memcpy(golden.data() + 76, little4096, 4);
    const auto frame = ReceivedFrameOf(kClassSession, kPS_ModemConnect, 53, golden);
    ModemConnectPayload read;
    ASSERT_TRUE(ReadModemConnect(frame, read));
    EXPECT_EQ(read.offeredBlockSize, 4096u);
}

TEST(SessionPackets, ModemUsersGolden)
{
    // 2 + 33 + 33 bytes put the numbers at 68, ten bytes of them put the name at 78, and its 33
    // bytes end at 111. One more zero makes the length even.
    const std::vector<uint8_t> golden = Concat({
        HexBytes("00 00"), Zeros(33), Zeros(33),      // 0, two empty names
        HexBytes("00 00 00 16 00 05 00 38 00 31"),    // 68: kind, product, version, minimum
        HexBytes("13"), TextBytes(kName), Zeros(13),  // 78: product name
        Zeros(1),                                     // the allowance's even byte
    });
    ModemUsersPayload payload{22, 5, 56, 49, kName};
    Packet packet = BuildModemUsers(payload, kOptions);
    ExpectHead(packet, kClassSession, kPS_ModemUsers, 1);
    EXPECT_EQ(PayloadBytes(packet), golden);

    ModemUsersPayload read;
    ASSERT_TRUE(ReadModemUsers(ReceivedFrameOf(kClassSession, kPS_ModemUsers, 1, golden), read));
    EXPECT_EQ(read.connectionKind, 22);
    EXPECT_EQ(read.version, 56);
    EXPECT_EQ(read.minimumVersion, 49);
    EXPECT_EQ(read.productName, kName);
    // Format version 0: the fields from 68 on are read as they arrive.
    ASSERT_TRUE(ReadModemUsers(ReceivedFrameOf(kClassSession, kPS_ModemUsers, 0, golden), read));
    // The bytes 00 00 00 16 taken as they stand on a little-endian host give 0x16000000, and 00 38
    // gives 0x3800.
    EXPECT_EQ(read.connectionKind, 0x16000000);
    EXPECT_EQ(read.version, 0x3800);
}

// The authentication block in host order: version 0, 0x11223344 at 2,
// 0x0A0B0C0D at 6, a name text at 10, 0x01020304 at 138, 1 at 142 and 16
// password bytes at 144.
std::vector<uint8_t> HostBlock()
{
    // 160 is the 0xA0 seen as the size in the packets below: the password bytes at 144 are the
    // last 16.
    std::vector<uint8_t> block(160, 0);
    StoreHost16(block.data(), 0);
    StoreHost32(block.data() + 2, 0x11223344);
    StoreHost32(block.data() + 6, 0x0A0B0C0D);
    // Copies the 21 characters without a terminator; the zeros already in the block end the text.
    // They run from 31 to 137, the 107 zeros of WireBlock.
    std::memcpy(block.data() + 10, "Vondrel Web Assistant", 21);
    StoreHost32(block.data() + 138, 0x01020304);
    StoreHost16(block.data() + 142, 1);
    for (int i = 0; i < 16; ++i)
        block[144 + i] = static_cast<uint8_t>(0xA0 + i);
    return block;
}

std::vector<uint8_t> WireBlock()
{
    // The same block with its numbers big-endian. Text and password bytes are alike in both
    // orders, so only the numbers at 0, 2, 6, 138 and 142 can differ.
    return Concat({HexBytes("00 00 11 22 33 44 0A 0B 0C 0D"), TextBytes("Vondrel Web Assistant"), Zeros(107),
                   HexBytes("01 02 03 04 00 01"), HexBytes("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF")});
}

TEST(SessionPackets, AuthBlockGoldenInEachForm)
{
    // The peer's version picks the form: 44 gets the first (size, block), 45 and 46 the second
    // (kind, size, block), 47 and 56 the third, with a 140-byte head that adds request number,
    // caller value and a 32-bit size. Kind 1 sends the block big-endian, kind 0 sends it as it is.
    struct Case {
        const char* name;
        int16_t peerVersion;
        uint16_t kind;
        uint16_t formatVersion;
        std::vector<uint8_t> golden;
    } cases[] = {
        {"first", 44, 1, 0, Concat({HexBytes("00 A0"), WireBlock()})},
        {"second", 46, 1, 45, Concat({HexBytes("00 01 00 A0"), WireBlock()})},
        {"third", 47, 1, 54,
         Concat({HexBytes("00 01 00 A0 00 00 00 00 00 00 30 39 00 00 00 07 00 00 00 A0"), Zeros(120), WireBlock()})},
        {"second, kind 0", 45, 0, 45, Concat({HexBytes("00 00 00 A0"), HostBlock()})},
        {"third, kind 0", 56, 0, 54,
         Concat({HexBytes("00 00 00 A0 00 00 00 00 00 00 30 39 00 00 00 07 00 00 00 A0"), Zeros(120), HostBlock()})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthBlockPayload payload{c.kind, HostBlock(), 12345, 7};
        Packet packet = BuildAuthBlock(payload, c.peerVersion, kOptions);
        ExpectHead(packet, kClassSession, kPS_AuthBlock, c.formatVersion);
        EXPECT_EQ(PayloadBytes(packet), c.golden);

        AuthBlockPayload read;
        ASSERT_TRUE(ReadAuthBlock(ReceivedFrameOf(kClassSession, kPS_AuthBlock, c.formatVersion, c.golden), read));
        // Whatever the form and kind, the caller gets the block in host order; for kind 1 the
        // reader has to swap it back.
        EXPECT_EQ(read.block, HostBlock());
        // The first form has no field for the kind, and only the third carries the request number
        // and caller value, so the rest cannot be compared.
        if (c.formatVersion != 0) {
            EXPECT_EQ(read.kind, c.kind);
        }
        if (c.formatVersion == 54) {
            EXPECT_EQ(read.requestNumber, 12345u);
            EXPECT_EQ(read.callerValue, 7u);
        }
    }
}

TEST(SessionPackets, AuthBlockThirdFormBelowFormat54CarriesItsSizeUnswapped)
{
    // The second size, at 16, is A0 00 00 00: 160 in little-endian order. Only this size changes
    // with the format version; the block is still big-endian because the kind is 1.
    auto golden =
        Concat({HexBytes("00 01 00 A0 00 00 00 00 00 00 00 00 00 00 00 00 A0 00 00 00"), Zeros(120), WireBlock()});
    AuthBlockPayload read;
    ASSERT_TRUE(ReadAuthBlock(ReceivedFrameOf(kClassSession, kPS_AuthBlock, 47, golden), read));
    EXPECT_EQ(read.block, HostBlock());
}

TEST(SessionPackets, AuthBlockSizesThatDoNotFitAreRefused)
{
    AuthBlockPayload read;
    // The block size says 0xA0 but only 100 bytes follow.
    auto shortFirst = Concat({HexBytes("00 A0"), Zeros(100)});
    // 0xA0 is 160, so 60 bytes are missing.
    EXPECT_FALSE(ReadAuthBlock(ReceivedFrameOf(kClassSession, kPS_AuthBlock, 0, shortFirst), read));
    // A size above 32767.
    auto huge = Concat({HexBytes("00 01 80 00"), Zeros(200)});
    EXPECT_FALSE(ReadAuthBlock(ReceivedFrameOf(kClassSession, kPS_AuthBlock, 45, huge), read));
    // The two sizes of the third form disagree.
    auto disagree = Concat({HexBytes("00 01 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"), Zeros(136)});
    // The first size is 16 and the second 65535. The 136 zeros complete the 140-byte head and
    // leave exactly 16 bytes, so the first size alone would fit; the disagreement is what counts.
    EXPECT_FALSE(ReadAuthBlock(ReceivedFrameOf(kClassSession, kPS_AuthBlock, 54, disagree), read));
    // A head cut short.
    EXPECT_FALSE(ReadAuthBlock(ReceivedFrameOf(kClassSession, kPS_AuthBlock, 54, Zeros(100)), read));
    // Too large to send.
    AuthBlockPayload tooLarge{1, std::vector<uint8_t>(32768, 0), 0, 0};
    // 32768 is one more than the largest size allowed, and the result is an empty packet.
    EXPECT_FALSE(BuildAuthBlock(tooLarge, 56, kOptions));
}

TEST(SessionPackets, UserInfoGoldenInBothForms)
{
    Packet legacy = BuildUserInfo(UserInfoPayload{2, kUserInfoLegacyBlockSize}, 53, kOptions);
    ExpectHead(legacy, kClassSession, kPS_UserInfo, 0);
    EXPECT_EQ(PayloadBytes(legacy), HexBytes("00 02 40 00"));
    // 129876 is 0x1FB54 and does not fit in 16 bits. A peer at 54 gets a 32-bit size and six bytes
    // in all, while the older form has room for 16 bits only.
    Packet second = BuildUserInfo(UserInfoPayload{2, 129876}, 54, kOptions);
    ExpectHead(second, kClassSession, kPS_UserInfo, 54);
    EXPECT_EQ(PayloadBytes(second), HexBytes("00 02 00 01 FB 54"));

    UserInfoPayload read;
    ASSERT_TRUE(ReadUserInfo(ReceivedFrameOf(kClassSession, kPS_UserInfo, 54, HexBytes("00 03 00 01 FB 54")), read));
    EXPECT_EQ(read.environs, 3);
    EXPECT_EQ(read.maxBlockSize, 129876u);
    ASSERT_TRUE(ReadUserInfo(ReceivedFrameOf(kClassSession, kPS_UserInfo, 0, HexBytes("00 01 40 00")), read));
    EXPECT_EQ(read.environs, 1);
    EXPECT_EQ(read.maxBlockSize, 16384u);
    // 0x8000 and more are sign-extended, so they read as huge values.
    ASSERT_TRUE(ReadUserInfo(ReceivedFrameOf(kClassSession, kPS_UserInfo, 0, HexBytes("00 02 80 00")), read));
    EXPECT_EQ(read.maxBlockSize, 0xFFFF8000u);
    // Four bytes are a whole payload in format 0 but two short in format 54.
    EXPECT_FALSE(ReadUserInfo(ReceivedFrameOf(kClassSession, kPS_UserInfo, 54, HexBytes("00 02 40 00")), read));
}

// Both layouts carry format version 0, so the packet cannot say which one it is: the reader needs
// the peer's version as an argument. At 42 the five words stay in host order, at 56 they are
// big-endian.
TEST(SessionPackets, AuthAckSwappedOnlyAbove42)
{
    AuthAckPayload ack;
    ack.words[0] = 1;
    ack.words[1] = 0xBEEF;
    Packet packet = BuildAuthAck(ack, 56, kOptions);
    ExpectHead(packet, kClassSession, kPS_AuthACK, 0);
    const auto golden = Concat({HexBytes("00 00 00 01 00 00 BE EF"), Zeros(12)});
    EXPECT_EQ(PayloadBytes(packet), golden);
    AuthAckPayload read;
    ASSERT_TRUE(ReadAuthAck(ReceivedFrameOf(kClassSession, kPS_AuthACK, 0, golden), 56, read));
    EXPECT_EQ(read.words[0], 1u);
    EXPECT_EQ(read.words[1], 0xBEEFu);
    const auto old = Concat({HexBytes("01 00 00 00 EF BE 00 00"), Zeros(12)});
    ASSERT_TRUE(ReadAuthAck(ReceivedFrameOf(kClassSession, kPS_AuthACK, 0, old), 42, read));
    EXPECT_EQ(read.words[0], 1u);
    EXPECT_EQ(read.words[1], 0xBEEFu);
    Packet oldForm = BuildAuthAck(ack, 42, kOptions);
    EXPECT_EQ(PayloadBytes(oldForm), old);
}

TEST(SessionPackets, XchgConfigChunksAndTheEmptyForm)
{
    XchgConfigChunk chunk{10, 0, 0, TextBytes("abcde")};
    Packet packet = BuildXchgConfig(chunk, kOptions);
    ExpectHead(packet, kClassSession, kPS_XchgConfig, 45);
    // The head takes 38 bytes and the payload 30: 20 of fields, the five characters and five
    // zeros.
    EXPECT_EQ(GetPacketLength(packet.data()), 68);  // chunk 5 rounded to 6, + 62
    const auto golden =
        Concat({HexBytes("00 00 00 0A 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00"), TextBytes("abcde"), Zeros(5)});
    EXPECT_EQ(PayloadBytes(packet), golden);
    XchgConfigChunk read;
    ASSERT_TRUE(ReadXchgConfig(ReceivedFrameOf(kClassSession, kPS_XchgConfig, 45, golden), read));
    EXPECT_EQ(read.totalSize, 10u);
    EXPECT_EQ(read.bytes, TextBytes("abcde"));

    Packet empty = BuildXchgConfig(XchgConfigChunk{}, kOptions);
    ExpectHead(empty, kClassSession, kPS_XchgConfig, 0);
    // An empty chunk uses another format version, sets the fourth word to 1 and still has 24 bytes
    // of payload.
    EXPECT_EQ(PayloadBytes(empty), HexBytes("00000000 00000000 00000000 00000001 00000000 00000000"));

    // A chunk larger than the data block allows is not built; one that
    // claims more bytes than it carries, or reaches past the total, is refused.
    XchgConfigChunk big{9000, 0, 1, std::vector<uint8_t>(8192 - 25, 'x')};
    // The chunk of 8167 bytes is below the 8192 of the data block and still refused: the limit
    // leaves room for the fields as well.
    EXPECT_FALSE(BuildXchgConfig(big, kOptions));
    const auto overlong =
        Concat({HexBytes("00 00 00 0A 00 00 00 00 00 00 00 09 00 00 00 01 00 00 00 00"), TextBytes("abc")});
    EXPECT_FALSE(ReadXchgConfig(ReceivedFrameOf(kClassSession, kPS_XchgConfig, 45, overlong), read));
    const auto pastTotal =
        Concat({HexBytes("00 00 00 04 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00 00"), TextBytes("abc")});
    // Offset 2 plus length 3 is 5, past the total of 4, although the three bytes are all there.
    EXPECT_FALSE(ReadXchgConfig(ReceivedFrameOf(kClassSession, kPS_XchgConfig, 45, pastTotal), read));

    Packet ack = BuildXchgConfigAck(3, kOptions);
    ExpectHead(ack, kClassSession, kPS_XchgConfigAck, 45);
    EXPECT_EQ(PayloadBytes(ack), Concat({HexBytes("00 00 00 03"), Zeros(12)}));
    uint32_t result = 0;
    ASSERT_TRUE(ReadXchgConfigAck(ReceivedFrameOf(kClassSession, kPS_XchgConfigAck, 45, PayloadBytes(ack)), result));
    EXPECT_EQ(result, 3u);
}

TEST(SessionPackets, TransferMetadataAndTheWordPackets)
{
    Packet meta = BuildTransferMetadata(TextBytes("<x/>"), kOptions);
    ExpectHead(meta, kClassSession, kPS_TransferMetadata, 55);
    EXPECT_EQ(PayloadBytes(meta), HexBytes("00 00 00 04 3C 78 2F 3E"));
    std::vector<uint8_t> text;
    ASSERT_TRUE(
        ReadTransferMetadata(ReceivedFrameOf(kClassSession, kPS_TransferMetadata, 55, PayloadBytes(meta)), text));
    EXPECT_EQ(text, TextBytes("<x/>"));
    EXPECT_FALSE(ReadTransferMetadata(
        ReceivedFrameOf(kClassSession, kPS_TransferMetadata, 55, HexBytes("00 00 00 05 3C 78 2F 3E")), text));
    // A text longer than the data block goes as its first dataBlockSize bytes.
    Packet longMeta = BuildTransferMetadata(std::vector<uint8_t>(600, 'm'), FrameOptions{1, 512});
    ASSERT_TRUE(longMeta);
    // The length word gives the 512 bytes sent, not the 600 asked for, so the receiver cannot see
    // that the text was cut.
    EXPECT_EQ(LoadBig32(GetPacketData(longMeta.data())), 512u);

    // One builder serves these types and picks the format version from the type: 55 for the
    // metadata acknowledgement, 0 for the other two.
    struct Word {
        uint16_t type;
        uint32_t value;
        uint16_t formatVersion;
        const char* golden;
    } words[] = {
        {kPS_ReqDisconnect, 0x5000A, 0, "00 05 00 0A"},
        {kPS_ReqReauthenticate, 2, 0, "00 00 00 02"},
        {kPS_TransferMetadataAck, 0, 55, "00 00 00 00"},
    };
    for (const Word& w : words) {
        Packet packet = BuildWordPacket(w.type, w.value, kOptions);
        ExpectHead(packet, kClassSession, w.type, w.formatVersion);
        EXPECT_EQ(PayloadBytes(packet), HexBytes(w.golden));
        uint32_t value = 0;
        ASSERT_TRUE(ReadWordPacket(ReceivedFrameOf(kClassSession, w.type, w.formatVersion, HexBytes(w.golden)), value));
        EXPECT_EQ(value, w.value);
    }
    Packet ack = BuildEmptySessionPacket(kPS_PTPConnectAck, kOptions);
    ExpectHead(ack, kClassSession, kPS_PTPConnectAck, 0);
    // No payload at all, so the length is that of the head alone.
    EXPECT_EQ(GetPacketLength(ack.data()), 38);
}

TEST(SessionPackets, PollingAndPacketRecovery)
{
    Packet polling = BuildPolling(1, kOptions);
    ExpectHead(polling, kClassPolling, 0, 0);
    EXPECT_EQ(PayloadBytes(polling), HexBytes("00 01"));

    Packet abort = BuildAbortPacket(PacketRecoveryPayload{1, 300}, kOptions);
    ExpectHead(abort, kClassAbortPacket, 0, 0);
    EXPECT_EQ(PayloadBytes(abort), HexBytes("00 01 01 2C"));
    EXPECT_EQ(LoadHost32(abort.data() + kPktUserMask), 1u);

    PacketRecoveryPayload read;
    ASSERT_TRUE(ReadAbortPacket(ReceivedFrameOf(kClassAbortPacket, 0, 0, HexBytes("00 02 7D 00"), 512), read));
    EXPECT_EQ(read.user, 2);
    EXPECT_EQ(read.packetId, 32000);
    // A request packet is read at frame offset 38 whatever the flags say.
    auto request = ReceivedFrameOf(kClassRequestPacket, 0, 0, HexBytes("00 00 00 00 00 02 00 05"), 512);
    // Four zero bytes stand before user 2 and packet 5. Reading from the start of the payload
    // would give 0 for both.
    ASSERT_TRUE(ReadRequestPacket(request, read));
    EXPECT_EQ(read.user, 2);
    EXPECT_EQ(read.packetId, 5);
}

using Reader = std::function<bool(ReceivedFrame)>;

// A reader that reads a frame into a value of its own.
template <class Value>
Reader ReaderOf(bool (*read)(ReceivedFrame, Value&))
{
    // Hides the value type, so that readers with different payload structs fit in one table. What
    // was read is thrown away; only acceptance counts.
    return [read](ReceivedFrame frame) {
        Value value{};
        return read(frame, value);
    };
}

TEST(SessionPackets, EveryReaderRefusesAPayloadCutShort)
{
    // Takes the peer's version as a third argument, so it does not fit ReaderOf.
    const Reader readAuthAck = [](ReceivedFrame frame) {
        AuthAckPayload value;
        return ReadAuthAck(frame, 56, value);
    };
    struct Case {
        const char* name;
        uint16_t type;
        uint16_t formatVersion;
        size_t needed;
        Reader read;
    } cases[] = {
        {"ModemConnect", kPS_ModemConnect, 54, 80, ReaderOf(ReadModemConnect)},
        {"ModemUsers", kPS_ModemUsers, 1, 111, ReaderOf(ReadModemUsers)},
        {"UserInfo62", kPS_UserInfo, 54, 6, ReaderOf(ReadUserInfo)},
        {"UserInfo", kPS_UserInfo, 0, 4, ReaderOf(ReadUserInfo)},
        {"AuthACK", kPS_AuthACK, 0, 20, readAuthAck},
        {"XchgConfig", kPS_XchgConfig, 45, 20, ReaderOf(ReadXchgConfig)},
        {"XchgConfigAck", kPS_XchgConfigAck, 45, 16, ReaderOf(ReadXchgConfigAck)},
        {"TransferMetadata", kPS_TransferMetadata, 55, 4, ReaderOf(ReadTransferMetadata)},
        {"Word", kPS_ReqDisconnect, 0, 4, ReaderOf(ReadWordPacket)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Payload allowances are even: cut by two bytes.
        const size_t even = (c.needed + 1) & ~size_t{1};
        // Zeros are enough, since lengths of 0 agree with each other. For ModemUsers 111 becomes
        // 112: 112 bytes pass and 110 are refused. For ModemConnect 80 stays 80 and 78 are
        // refused.
        EXPECT_TRUE(c.read(ReceivedFrameOf(kClassSession, c.type, c.formatVersion, Zeros(even))));
        EXPECT_FALSE(c.read(ReceivedFrameOf(kClassSession, c.type, c.formatVersion, Zeros(even - 2))));
        // A frame shorter than its head.
        const auto frame = ReceivedFrameOf(kClassSession, c.type, c.formatVersion, Zeros(even));
        // Both checks below pass a complete frame with a smaller length, so a reader must go by
        // the bytes it was given and not by the length in the head. For ModemConnect the second
        // has 116 of 118 bytes.
        EXPECT_FALSE(c.read(ReceivedFrame(frame.data(), 30)));
        // A frame whose length claims more than the bytes there.
        EXPECT_FALSE(c.read(ReceivedFrame(frame.data(), 38 + even - 2)));
    }
}

}  // namespace
