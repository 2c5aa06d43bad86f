// The packet frame: every byte two peers exchange after the connection probe
// travels in frames of this form.
//
// Frame layout (offsets from the frame start; multi-byte fields big-endian on
// the wire):
//    0  8  tag 13 54 78 A3 FE 65 C0 9B
//    8  u32 user mask (bit u-1 for each user u the packet is meant for)
//   12  u16 checksum: RotatingChecksum16 of the wire bytes from 28 to the end
//           of the frame; 0 = not computed
//   14  u16 sender: bits 0-5 the sender's user number (0 none, 1 or 2)
//   16  u16 user packet id   18 u16 packet id (the same number; 0 when unnumbered)
//   20  u16 length = payload allowance + 38; 0xFFFF when the 32-bit length is
//           present and the length is 0x8000 or more
//   22  u16 flags: bit 0 = the 32-bit length at 34 is present
//   24  u32 connection stamp
//   28  u16 class   30 u16 type   32 u16 format (bits 0-1 = 1, bits 2-7 version)
//   34  u32 32-bit length (only with flags bit 0)
//   34 or 38: payload; then 12 or 8 spare bytes. A frame is length + 8 bytes.
//
// In memory a frame is built with its head in host order; SwapPacketHead
// turns the head to wire order just before the write and back right after a
// frame is received. Payloads are written in wire order by their builders
// (session_packets.h).
//
// The accessors below take the frame's first byte and trust the frame to be
// at least kPacketInfoSize bytes long; the receive side checks that before it
// hands a frame on.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

inline constexpr uint8_t kPacketTag[8] = {0x13, 0x54, 0x78, 0xA3, 0xFE, 0x65, 0xC0, 0x9B};

// The tag and the 30-byte head with room for the 32-bit length.
inline constexpr int32_t kPacketInfoSize = 38;
// Bytes beyond the payload allowance and the head: length + 8 is the frame.
inline constexpr int32_t kPacketTrailerSize = 8;

enum PacketOffset : uint32_t {
    kPktUserMask = 8,
    kPktChecksum = 12,
    kPktSender = 14,
    kPktUserPacketId = 16,
    kPktPacketId = 18,
    kPktLength = 20,
    kPktFlags = 22,
    kPktStamp = 24,
    kPktClass = 28,
    kPktType = 30,
    kPktFormat = 32,
    kPktLength32 = 34,
};

inline constexpr uint16_t kPacketFlagLength32 = 0x0001;

// Packet classes.
enum : uint16_t {
    kClassFileTransfer = 1,
    kClassSession = 2,
    kClassPolling = 184,
    kClassAbortPacket = 208,
    kClassRequestPacket = 209,
    kClassBadPacket = 210,
    kClassNullPacket = 211,
};

// Packet ids run 1..kMaxPacketId and wrap to 1.
inline constexpr int16_t kMaxPacketId = 32000;

// The head in host order, field by field.
struct PacketFields {
    uint32_t userMask = 0;
    uint16_t checksum = 0;
    uint16_t sender = 0;  // 6 bits
    int16_t userPacketId = 0;
    int16_t packetId = 0;
    int32_t length = 0;  // the 32-bit length with flags bit 0, else the 16-bit one sign-extended
    uint16_t flags = 0;
    uint32_t stamp = 0;
    uint16_t packetClass = 0;    // low byte of the field
    uint16_t type = 0;           // low byte of the field
    uint16_t formatBits = 1;     // bits 0-1
    uint16_t formatVersion = 0;  // bits 2-7
};

// ---- Raw field access (host order, and big-endian) -----------------------

inline uint16_t LoadHost16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t LoadHost32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void StoreHost16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline void StoreHost32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
inline uint16_t LoadBig16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t LoadBig32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t LoadBig64(const uint8_t* p)
{
    return uint64_t{LoadBig32(p)} << 32 | LoadBig32(p + 4);
}
inline uint16_t LoadLittle16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[1] << 8 | p[0]);
}
inline uint32_t LoadLittle32(const uint8_t* p)
{
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
inline void StoreBig16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void StoreBig32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void StoreBig64(uint8_t* p, uint64_t v)
{
    StoreBig32(p, static_cast<uint32_t>(v >> 32));
    StoreBig32(p + 4, static_cast<uint32_t>(v));
}
inline void StoreLittle32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---- Packet: one heap block holding one whole frame ----------------------

// Owns the frame's bytes (exactly the frame: length + 8 bytes as allocated).
// Move-only; an empty Packet holds nothing.
class Packet {
public:
    Packet() = default;
    // A block of `size` bytes, not cleared; empty when memory is exhausted.
    static Packet Allocate(uint32_t size);

    explicit operator bool() const { return mBytes != nullptr; }
    uint8_t* data() { return mBytes.get(); }
    const uint8_t* data() const { return mBytes.get(); }
    uint32_t size() const { return mSize; }
    std::span<uint8_t> bytes() { return {mBytes.get(), mSize}; }

private:
    std::unique_ptr<uint8_t[]> mBytes;
    uint32_t mSize = 0;
};

// A new frame with its head filled in host order: user mask, class, type,
// format bits 1 and version 0, ids, sender, checksum and stamp 0, the length
// for a payload of `payloadSize` rounded up to even, and flags bit 0 with the
// 32-bit length when `dataBlockSize` is not 512. The payload and spare bytes
// are not cleared. Empty when memory is exhausted or the size is negative.
Packet NewFrame(uint32_t userMask, uint16_t packetClass, uint16_t type, int32_t payloadSize, int32_t dataBlockSize);

// ---- Head accessors (host-order head) --------------------------------------

void ReadPacketFields(const uint8_t* frame, PacketFields& fields);
// Writes every field and the tag.
void WritePacketFields(uint8_t* frame, const PacketFields& fields);
// Turns the head (tag included) between host and wire order.
void SwapPacketHead(uint8_t* frame, bool toWire);

// The 32-bit length with flags bit 0, else the 16-bit length sign-extended.
int32_t GetPacketLength(const uint8_t* frame);
// Offset of the payload: 38 with flags bit 0, else 34.
uint32_t GetPacketDataOffset(const uint8_t* frame);
inline uint8_t* GetPacketData(uint8_t* frame)
{
    return frame + GetPacketDataOffset(frame);
}
inline const uint8_t* GetPacketData(const uint8_t* frame)
{
    return frame + GetPacketDataOffset(frame);
}
// The payload allowance (length - 38), 0 when the length is smaller.
uint32_t GetPacketPayloadSize(const uint8_t* frame);
// Stores the length: with flags bit 0 the 16-bit field gets the value below
// 0x8000, else 0xFFFF, and the 32-bit field the value; without it the 16-bit
// field gets the value.
void SetPacketLength(uint8_t* frame, int32_t length);
// Bits 2-7 of the format field (0-63).
void SetPacketVersion(uint8_t* frame, uint16_t version);
uint16_t GetPacketVersion(const uint8_t* frame);
inline uint16_t GetPacketClass(const uint8_t* frame)
{
    return LoadHost16(frame + kPktClass) & 0xFF;
}
inline uint16_t GetPacketType(const uint8_t* frame)
{
    return LoadHost16(frame + kPktType) & 0xFF;
}

// The type name for classes 1 and 2, the class name for 184 and 208-211,
// else the empty text; for logs.
const char* GetPacketName(const uint8_t* frame);
const char* GetPacketNameFor(uint16_t packetClass, uint16_t type, uint16_t formatBits);

// ---- Tag and checksum ------------------------------------------------------

// The first offset i with the 8 tag bytes at bytes[i..i+8) inside the n
// bytes; false when none.
bool FindTag(const uint8_t* bytes, uint32_t n, uint32_t* offset);

// RotatingChecksum16 of the wire-order bytes from offset 28 to the end of a
// frame of `length` + 8 bytes.
uint16_t ComputeFrameChecksum(const uint8_t* wireFrame, int32_t length);
