/*
 * Builds, reads and rewrites the head of a frame, and finds or checks frames in raw bytes.
 * NewFrame allocates a block and fills its head in host order; the accessors work on that form,
 * and SwapPacketHead turns it to wire order and back. The flags field steers the rest: it decides
 * whether the 32-bit length exists and so where the payload starts, which is why it has to be
 * stored before the length. ComputeFrameChecksum and FindTag work on wire-order bytes instead.
 */
#include "session/packet_frame.h"

#include <new>

#include "runtime/byte_swap.h"
#include "runtime/checksum.h"

namespace {

// The tag as two host-order words, so SwapPacketHead can turn it like the other 32-bit fields; in
// big-endian order they give the bytes of kPacketTag.
constexpr uint32_t kTagWord0 = 0x135478A3u;
constexpr uint32_t kTagWord1 = 0xFE65C09Bu;

// Turning host order to big-endian order is its own inverse, so one function serves both
// directions.
uint16_t ToOrFromBig16(uint16_t v)
{
    return HostToBig16(v);
}
uint32_t ToOrFromBig32(uint32_t v)
{
    return HostToBig32(v);
}

void Swap16At(uint8_t* frame, uint32_t offset)
{
    StoreHost16(frame + offset, ToOrFromBig16(LoadHost16(frame + offset)));
}
void Swap32At(uint8_t* frame, uint32_t offset)
{
    StoreHost32(frame + offset, ToOrFromBig32(LoadHost32(frame + offset)));
}

}  // namespace

Packet Packet::Allocate(uint32_t size)
{
    Packet packet;
    // A request for 0 bytes still gets one byte, so the packet tests true while size() is 0; a
    // failed allocation leaves it empty with size 0.
    packet.mBytes.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (packet.mBytes) packet.mSize = size;
    return packet;
}

Packet NewFrame(uint32_t userMask, uint16_t packetClass, uint16_t type, int32_t payloadSize, int32_t dataBlockSize)
{
    // The margin of 64 keeps the rounding and the 38 + 8 bytes added below from overflowing
    // int32_t.
    if (payloadSize < 0 || payloadSize > INT32_MAX - 64) return {};
    // A payload of 5 gets an allowance of 6: length 6 + 38 = 44, block 44 + 8 = 52 bytes.
    const int32_t allowance = (payloadSize + 1) & ~1;
    Packet packet = Packet::Allocate(static_cast<uint32_t>(allowance + kPacketInfoSize + kPacketTrailerSize));
    if (!packet) return packet;
    uint8_t* frame = packet.data();
    // The block comes uncleared and WritePacketFields keeps bits 6-15 of the sender field, so the
    // head must be zeroed first. The first 8 bytes are skipped because the tag overwrites them.
    std::memset(frame + 8, 0, kPacketInfoSize - 8);
    PacketFields fields;
    fields.userMask = userMask;
    fields.flags = dataBlockSize != 512 ? kPacketFlagLength32 : 0;
    fields.packetClass = packetClass;
    fields.type = type;
    fields.formatBits = 1;
    fields.length = allowance + kPacketInfoSize;
    WritePacketFields(frame, fields);
    return packet;
}

void ReadPacketFields(const uint8_t* frame, PacketFields& fields)
{
    fields.userMask = LoadHost32(frame + kPktUserMask);
    fields.checksum = LoadHost16(frame + kPktChecksum);
    fields.sender = LoadHost16(frame + kPktSender) & 0x3F;
    fields.userPacketId = static_cast<int16_t>(LoadHost16(frame + kPktUserPacketId));
    fields.packetId = static_cast<int16_t>(LoadHost16(frame + kPktPacketId));
    fields.flags = LoadHost16(frame + kPktFlags);
    fields.length = GetPacketLength(frame);
    fields.stamp = LoadHost32(frame + kPktStamp);
    // Only the low byte is taken, so a read followed by WritePacketFields clears the high bytes of
    // class and type.
    fields.packetClass = LoadHost16(frame + kPktClass) & 0xFF;
    fields.type = LoadHost16(frame + kPktType) & 0xFF;
    const uint16_t format = LoadHost16(frame + kPktFormat);
    fields.formatBits = format & 0x3;
    fields.formatVersion = (format >> 2) & 0x3F;
}

void WritePacketFields(uint8_t* frame, const PacketFields& fields)
{
    StoreHost32(frame, kTagWord0);
    StoreHost32(frame + 4, kTagWord1);
    StoreHost32(frame + kPktUserMask, fields.userMask);
    StoreHost16(frame + kPktChecksum, fields.checksum);
    // Bits 6-15 of the sender field are left as they are.
    const uint16_t sender = LoadHost16(frame + kPktSender);
    StoreHost16(frame + kPktSender, static_cast<uint16_t>((sender & ~0x3Fu) | (fields.sender & 0x3Fu)));
    StoreHost16(frame + kPktUserPacketId, static_cast<uint16_t>(fields.userPacketId));
    StoreHost16(frame + kPktPacketId, static_cast<uint16_t>(fields.packetId));
    StoreHost16(frame + kPktFlags, fields.flags);
    // SetPacketLength looks at the flags in the frame, not in `fields`, so the store above must
    // come first.
    SetPacketLength(frame, fields.length);
    StoreHost32(frame + kPktStamp, fields.stamp);
    StoreHost16(frame + kPktClass, fields.packetClass & 0xFF);
    StoreHost16(frame + kPktType, fields.type & 0xFF);
    StoreHost16(frame + kPktFormat,
                static_cast<uint16_t>((fields.formatBits & 0x3) | ((fields.formatVersion & 0x3F) << 2)));
}

void SwapPacketHead(uint8_t* frame, bool toWire)
{
    // The flags decide whether the 32-bit length is there: read them in
    // host order, before the swap going out and after it coming in.
    const bool length32Before = (LoadHost16(frame + kPktFlags) & kPacketFlagLength32) != 0;
    Swap32At(frame, 0);
    Swap32At(frame, 4);
    Swap32At(frame, kPktUserMask);
    // Covers checksum, sender, both packet ids and the 16-bit length, at offsets 12 to 20.
    for (uint32_t offset = kPktChecksum; offset <= kPktLength; offset += 2)
        Swap16At(frame, offset);
    Swap16At(frame, kPktFlags);
    Swap32At(frame, kPktStamp);
    Swap16At(frame, kPktClass);
    Swap16At(frame, kPktType);
    Swap16At(frame, kPktFormat);
    const bool length32 = toWire ? length32Before : (LoadHost16(frame + kPktFlags) & kPacketFlagLength32) != 0;
    // Without the flag the bytes at 34 are payload, already in wire order, and a swap would spoil
    // them.
    if (length32) Swap32At(frame, kPktLength32);
}

int32_t GetPacketLength(const uint8_t* frame)
{
    if (LoadHost16(frame + kPktFlags) & kPacketFlagLength32)
        return static_cast<int32_t>(LoadHost32(frame + kPktLength32));
    // The cast keeps the sign: 0xFFFF without the flag reads as -1, which a check for too short a
    // length catches.
    return static_cast<int16_t>(LoadHost16(frame + kPktLength));
}

uint32_t GetPacketDataOffset(const uint8_t* frame)
{
    // Needs the head in host order, since in a swapped head the flag bit sits in the other byte.
    return (LoadHost16(frame + kPktFlags) & kPacketFlagLength32) ? 38u : 34u;
}

uint32_t GetPacketPayloadSize(const uint8_t* frame)
{
    const int32_t length = GetPacketLength(frame);
    return length > kPacketInfoSize ? static_cast<uint32_t>(length - kPacketInfoSize) : 0u;
}

void SetPacketLength(uint8_t* frame, int32_t length)
{
    if (LoadHost16(frame + kPktFlags) & kPacketFlagLength32) {
        // A length of 40000 puts 0xFFFF here and 40000 in the 32-bit field. Without the flag,
        // lengths up to 32767 read back unchanged.
        StoreHost16(frame + kPktLength, length < 0x8000 && length >= 0 ? static_cast<uint16_t>(length) : 0xFFFF);
        StoreHost32(frame + kPktLength32, static_cast<uint32_t>(length));
    } else {
        StoreHost16(frame + kPktLength, static_cast<uint16_t>(length));
    }
}

void SetPacketVersion(uint8_t* frame, uint16_t version)
{
    const uint16_t format = LoadHost16(frame + kPktFormat);
    // Bits 0-1 and 8-15 stay. Format 1 with version 54 becomes 54 * 4 + 1 = 0xD9; a version of 64
    // would be cut to 0.
    StoreHost16(frame + kPktFormat, static_cast<uint16_t>((format & ~0xFCu) | ((version & 0x3Fu) << 2)));
}

uint16_t GetPacketVersion(const uint8_t* frame)
{
    return (LoadHost16(frame + kPktFormat) >> 2) & 0x3F;
}

const char* GetPacketNameFor(uint16_t packetClass, uint16_t type, uint16_t formatBits)
{
    if (formatBits != 1) return "";
    // The class is tested before the type because the two classes share numbers: 57 is
    // pg_psdNewFile here and ps_AuthBlock below. Unknown values give an empty text, never null, so
    // a log can print the result as it is.
    if (packetClass == kClassFileTransfer) {
        switch (type) {
            case 52:
                return "pg_psdRequestSend";
            case 53:
                return "pg_psdAckSend";
            case 54:
                return "pg_psdAbortSend";
            case 55:
                return "pg_psdAbortReceive";
            case 57:
                return "pg_psdNewFile";
            case 58:
                return "pg_psdNewBlock";
            case 59:
                return "pg_psdSendDone";
            case 60:
                return "pg_psdOpenResFork";
            case 72:
                return "pg_psdKillFile";
            case 73:
                return "pg_psdReceivedFileACK";
            case 74:
                return "pg_psdSendDoneACK";
            case 75:
                return "pg_psdSendOutputConfig";
            case 76:
                return "pg_psdSendJobTicket";
            case 77:
                return "pg_psdNewBlock35";
            case 78:
                return "pg_psdMetaData";
            default:
                return "";
        }
    }
    if (packetClass == kClassSession) {
        switch (type) {
            case 6:
                return "ps_ReqConnect";
            case 8:
                return "ps_Disconnect";
            case 19:
                return "ps_ModemConnect";
            case 20:
                return "ps_ModemUsers";
            case 50:
                return "ps_PTPConnectAck";
            case 55:
                return "ps_ReqDisconnect";
            case 56:
                return "ps_ReqDisconnectAck";
            case 57:
                return "ps_AuthBlock";
            case 58:
                return "ps_UserInfo";
            case 59:
                return "ps_AuthACK";
            case 60:
                return "ps_ReqReauthenticate";
            case 63:
                return "ps_XchgConfig";
            case 64:
                return "ps_XchgConfigAck";
            case 65:
                return "ps_DHXChallengeResponse";
            default:
                return "";
        }
    }
    switch (packetClass) {
        case kClassPolling:
            return "p_Polling";
        case kClassAbortPacket:
            return "p_AbortPacket";
        case kClassRequestPacket:
            return "p_RequestPacket";
        case kClassBadPacket:
            return "p_BadPacket";
        case kClassNullPacket:
            return "p_NullPacket";
        default:
            return "";
    }
}

const char* GetPacketName(const uint8_t* frame)
{
    return GetPacketNameFor(GetPacketClass(frame), GetPacketType(frame), LoadHost16(frame + kPktFormat) & 0x3);
}

bool FindTag(const uint8_t* bytes, uint32_t n, uint32_t* offset)
{
    if (n < sizeof kPacketTag) return false;
    // The sum on the left avoids an unsigned underflow. With n = 10 the offsets 0 to 2 are tried;
    // a tag cut off at the end is not found, and `offset` is then left unwritten.
    for (uint32_t i = 0; i + sizeof kPacketTag <= n; ++i) {
        if (bytes[i] == kPacketTag[0] && std::memcmp(bytes + i, kPacketTag, sizeof kPacketTag) == 0) {
            *offset = i;
            return true;
        }
    }
    return false;
}

uint16_t ComputeFrameChecksum(const uint8_t* wireFrame, int32_t length)
{
    // The frame has length + 8 bytes and the sum starts at 28, which leaves length - 20: for
    // length 44 that is 24 bytes. The ids, flags and stamp lie before 28 and are not covered.
    return RotatingChecksum16(wireFrame + kPktClass, length - 20);
}
