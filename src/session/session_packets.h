// Payloads of the session packets (class 2) and of the polling and packet
// recovery packets, in wire order, for every protocol version that changes
// them.
//
// Each payload has one builder and one reader. A builder makes a whole frame
// (head in host order, payload in wire order, format version stamped) ready
// for PH::SendPacket; it answers an empty Packet when memory is exhausted.
// A reader takes a received frame (head already in host order), checks every
// offset, count and length it uses against the payload bytes that are really
// there, and answers false, leaving `out` unspecified, when they do not fit.
// The receive side treats a false answer like a lost packet.
//
// Payload layouts (offsets from the payload start, big-endian unless said):
//   ModemConnect (19, format 54, 80 bytes): 0 u32 connection kind; 4 Pascal
//     product name (33 bytes, at most 32 characters); 37 byte 0; 38..69 zero;
//     70 u16 product; 72 u16 version; 74 u16 minimum; 76 u32 offered data
//     block size (read little-endian when the version at 72 is below 54).
//   ModemUsers (20, format 1, 111 bytes in an allowance of 112): 0 u16 0;
//     2 and 35 two empty 33-byte names; 68 u32 kind; 72 u16 product; 74 u16
//     version; 76 u16 minimum; 78 Pascal product name; fields from 68 on are
//     little-endian when the format version is 0.
//   ReqDisconnect (55), ReqReauthenticate (60), TransferMetadataAck (67,
//     format 55): one u32.
//   PTPConnectAck (50), ReqDisconnectAck (56): no payload.
//   AuthBlock (57): by the peer's version (sender) or the format version
//     (receiver): below 45 / format below 45: 0 u16 block size, 2 block;
//     45-46 / format 45-46: 0 u16 kind, 2 u16 size, 4 block; 47 and above /
//     format 47 and above (sent as 54): 0 u16 kind, 2 u16 size, 4 u64
//     request number, 12 u32 caller value, 16 u32 size (little-endian when the
//     format version is below 54), 20 120 zero bytes, 140 block.
//   UserInfo (58): format 0: 0 u16 environment, 2 u16 largest transfer block;
//     format 54: 0 u16 environment, 2 u32 largest transfer block.
//   AuthACK (59, format 0): five u32; little-endian when the version of the
//     user concerned is 42 or below.
//   XchgConfig (63, format 45): 0 u32 total, 4 u32 offset, 8 u32 chunk
//     length, 12 u32 last flag, 16 u32 0, 20 chunk bytes. The empty text is a
//     24-byte payload 0, 0, 0, 1, 0 without format version.
//   XchgConfigAck (64, format 45, 16 bytes): 0 u32 result, 4, 8, 12 zero (8
//     and 12 little-endian below format 45).
//   TransferMetadata (66, format 55): 0 u32 n, 4 n text bytes.
//   Polling (class 184, type 0, no format version): 0 u16 sender's user.
//   AbortPacket (class 208) and RequestPacket (class 209): 0 u16 user number,
//     2 u16 packet id.
//
// The authentication block (160 bytes) travels with its multi-byte fields
// (i16 at 0, u32 at 2, 6 and 138, u16 at 142) turned to wire order: always in
// the first form, only when the kind is 1 in the others. The builders take
// and the readers give the block in host order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "session/packet_frame.h"

// Session packet types.
enum : uint16_t {
    kPS_ReqConnect = 6,
    kPS_Disconnect = 8,
    kPS_ModemConnect = 19,
    kPS_ModemUsers = 20,
    kPS_PTPConnectAck = 50,
    kPS_ReqDisconnect = 55,
    kPS_ReqDisconnectAck = 56,
    kPS_AuthBlock = 57,
    kPS_UserInfo = 58,
    kPS_AuthACK = 59,
    kPS_ReqReauthenticate = 60,
    kPS_XchgConfig = 63,
    kPS_XchgConfigAck = 64,
    kPS_DHXChallengeResponse = 65,
    kPS_TransferMetadata = 66,
    kPS_TransferMetadataAck = 67,
};

// How a builder frames its packet: the user mask (ANDed with the handler's)
// and the handler's current data block size (which decides the 32-bit length).
struct FrameOptions {
    uint32_t userMask = 1;
    int32_t dataBlockSize = 8192;
};

// A received frame: its bytes, head in host order.
using ReceivedFrame = std::span<const uint8_t>;

// The payload of a received frame, cut to the bytes really there; empty when
// the frame is shorter than its head.
std::span<const uint8_t> PayloadOf(ReceivedFrame frame);

// A frame of the class and type with `size` payload bytes, payload and spare
// bytes cleared, the format version stamped (the start of every builder here
// and of the file-transfer layouts); empty when memory is exhausted.
Packet MakeFrame(uint16_t packetClass, uint16_t type, int32_t size, const FrameOptions& options, uint16_t formatVersion);

// ---- ModemConnect and ModemUsers -------------------------------------------

inline constexpr int32_t kModemConnectPayloadSize = 80;
inline constexpr uint16_t kModemConnectFormatVersion = 54;
inline constexpr uint32_t kOfferedDataBlockSize = 8192;

struct ModemConnectPayload {
    int32_t connectionKind = 0;
    std::string productName;  // at most 32 characters travel
    uint16_t product = 0;
    int16_t version = 0;
    int16_t minimumVersion = 0;
    uint32_t offeredBlockSize = 0;
};
Packet BuildModemConnect(const ModemConnectPayload& payload, const FrameOptions& options);
[[nodiscard]] bool ReadModemConnect(ReceivedFrame frame, ModemConnectPayload& out);

inline constexpr int32_t kModemUsersPayloadSize = 111;

struct ModemUsersPayload {
    int32_t connectionKind = 0;
    uint16_t product = 0;
    int16_t version = 0;
    int16_t minimumVersion = 0;
    std::string productName;
};
Packet BuildModemUsers(const ModemUsersPayload& payload, const FrameOptions& options);
[[nodiscard]] bool ReadModemUsers(ReceivedFrame frame, ModemUsersPayload& out);

// ---- Packets without payload and one-word payloads -------------------------

Packet BuildEmptySessionPacket(uint16_t type, const FrameOptions& options);
// ReqDisconnect (format 0), ReqReauthenticate (format 0),
// TransferMetadataAck (format 55).
Packet BuildWordPacket(uint16_t type, uint32_t value, const FrameOptions& options);
[[nodiscard]] bool ReadWordPacket(ReceivedFrame frame, uint32_t& value);

// ---- AuthBlock -------------------------------------------------------------

inline constexpr uint32_t kAuthenticationBlockSize = 160;
inline constexpr uint32_t kMaxAuthBlockSize = 32767;
inline constexpr uint32_t kAuthBlockThirdFormOffset = 140;

enum class AuthBlockForm { First, Second, Third };
AuthBlockForm AuthBlockFormForPeer(int16_t peerVersion);
AuthBlockForm AuthBlockFormForFormat(uint16_t formatVersion);

struct AuthBlockPayload {
    uint16_t kind = 1;           // second and third forms
    std::vector<uint8_t> block;  // host order
    uint64_t requestNumber = 0;  // third form
    uint32_t callerValue = 0;    // third form
};
// The payload size of the form (block size + 2, + 4 or + 140).
uint32_t AuthBlockPayloadSize(AuthBlockForm form, size_t blockSize);
// Empty when the block is larger than kMaxAuthBlockSize.
Packet BuildAuthBlock(const AuthBlockPayload& payload, int16_t peerVersion, const FrameOptions& options);
[[nodiscard]] bool ReadAuthBlock(ReceivedFrame frame, AuthBlockPayload& out);

// ---- UserInfo --------------------------------------------------------------

inline constexpr uint16_t kUserInfoLegacyBlockSize = 16384;

struct UserInfoPayload {
    int16_t environs = 0;
    // The largest transfer block: the u32 of the second form, or the u16 of the
    // first form sign-extended (so 0x8000 and more read as huge values).
    uint32_t maxBlockSize = 0;
};
// Second form (6 bytes, format 54) when the peer's version is 54 or more,
// else the first (4 bytes, no format version) carrying the u16 of maxBlockSize.
Packet BuildUserInfo(const UserInfoPayload& payload, int16_t peerVersion, const FrameOptions& options);
[[nodiscard]] bool ReadUserInfo(ReceivedFrame frame, UserInfoPayload& out);

// ---- AuthACK ---------------------------------------------------------------

struct AuthAckPayload {
    uint32_t words[5] = {0, 0, 0, 0, 0};  // 0 result (0 accepted, 1 busy), 1 busy value
};
// Byte-swapped when `localVersion` is above 42.
Packet BuildAuthAck(const AuthAckPayload& payload, int16_t localVersion, const FrameOptions& options);
// Read as it arrives (little-endian) when `peerVersion` is 42 or below.
[[nodiscard]] bool ReadAuthAck(ReceivedFrame frame, int16_t peerVersion, AuthAckPayload& out);

// ---- XchgConfig and XchgConfigAck ------------------------------------------

inline constexpr uint32_t kXchgConfigHeadSize = 20;

struct XchgConfigChunk {
    uint32_t totalSize = 0;
    uint32_t offset = 0;
    uint32_t last = 0;
    std::vector<uint8_t> bytes;  // this chunk's bytes
};
// The largest chunk for a data block size (data block size - 26).
uint32_t XchgConfigChunkLimit(int32_t dataBlockSize);
// One chunk: allocated with the data block size as allowance, its length set
// to the chunk length rounded up to even + 62. Empty when the chunk is larger
// than XchgConfigChunkLimit. An empty text gives the 24-byte empty form.
Packet BuildXchgConfig(const XchgConfigChunk& chunk, const FrameOptions& options);
// Also refuses a chunk that reaches beyond the announced total.
[[nodiscard]] bool ReadXchgConfig(ReceivedFrame frame, XchgConfigChunk& out);

Packet BuildXchgConfigAck(uint32_t result, const FrameOptions& options);
[[nodiscard]] bool ReadXchgConfigAck(ReceivedFrame frame, uint32_t& result);

// ---- TransferMetadata ------------------------------------------------------

// Carries the whole text, or its first dataBlockSize bytes when longer; the
// allowance is the full text length + 4.
Packet BuildTransferMetadata(std::span<const uint8_t> text, const FrameOptions& options);
[[nodiscard]] bool ReadTransferMetadata(ReceivedFrame frame, std::vector<uint8_t>& text);

// ---- Polling and packet recovery -------------------------------------------

Packet BuildPolling(uint16_t senderUser, const FrameOptions& options);
[[nodiscard]] bool ReadPolling(ReceivedFrame frame, uint16_t& senderUser);

struct PacketRecoveryPayload {
    uint16_t user = 0;
    int16_t packetId = 0;
};
// An abort packet (class 208, type 0); the sender addresses it to the user
// whose packet is missing through the options' user mask.
Packet BuildAbortPacket(const PacketRecoveryPayload& payload, const FrameOptions& options);
// Reads class 208 payloads at the payload offset.
[[nodiscard]] bool ReadAbortPacket(ReceivedFrame frame, PacketRecoveryPayload& out);
// Reads class 209 payloads at frame offset 38, whatever the flags say.
[[nodiscard]] bool ReadRequestPacket(ReceivedFrame frame, PacketRecoveryPayload& out);
