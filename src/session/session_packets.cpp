/*
 * Builds and reads the session packets: greetings, authentication blocks and their
 * acknowledgement, user information, configuration chunks, transfer metadata, polling and packet
 * recovery. A builder gets a zeroed frame from MakeFrame and stores its fields at fixed offsets;
 * the result tests false when no frame could be made. Readers other than ReadRequestPacket take a
 * bounded view from PayloadOf, and a reader returns false when the data is too short or its sizes
 * disagree. Layout and byte order vary with version numbers, which come from the frame header, a
 * payload field or the caller. No state is shared, but the offsets of a builder and its reader
 * must change together.
 */
#include "session/session_packets.h"

#include <algorithm>
#include <cstring>

#include "runtime/debug_log.h"
#include "session/session_debug.h"

// Builders rely on the zeroing done here: bytes they do not store, such as gaps between fields and
// the rest of a short name, go out as zero. When NewFrame gives no packet, the empty one is passed
// on, so callers must test it before writing.
Packet MakeFrame(uint16_t packetClass, uint16_t type, int32_t size, const FrameOptions& options, uint16_t formatVersion)
{
    Packet packet = NewFrame(options.userMask, packetClass, type, size, options.dataBlockSize);
    if (!packet) return packet;
    const uint32_t offset = GetPacketDataOffset(packet.data());
    std::memset(packet.data() + offset, 0, packet.size() - offset);
    SetPacketVersion(packet.data(), formatVersion);
    return packet;
}

namespace {

uint8_t* Payload(Packet& packet)
{
    return GetPacketData(packet.data());
}

// Writes a Pascal string of at most `limit` characters into a field of
// limit + 1 bytes.
void StorePascal(uint8_t* field, const std::string& text, size_t limit)
{
    // Longer text is cut without notice. The limit must stay at 255 or below, because the length
    // goes into a single byte.
    const size_t length = std::min(text.size(), limit);
    field[0] = static_cast<uint8_t>(length);
    std::memcpy(field + 1, text.data(), length);
}

// The length byte comes from the peer, so it is capped at the field's own limit: a byte of 200 in
// a field with limit 32 yields 32 characters and does not read into the following fields.
std::string LoadPascal(const uint8_t* field, size_t limit)
{
    const size_t length = std::min<size_t>(field[0], limit);
    return std::string(reinterpret_cast<const char*>(field + 1), length);
}

// Turns the multi-byte fields of an authentication block between host order
// and wire order; only the fields that lie inside the block are touched.
void SwapAuthenticationBlock(uint8_t* block, size_t size, bool toWire)
{
    // Each helper skips a field that would cross the end of the block. In a block of 140 bytes,
    // the four-byte field at 138 would end at 142, so it stays as it is, while the fields at 0, 2
    // and 6 are converted.
    auto swap16 = [&](size_t at) {
        if (at + 2 > size) return;
        if (toWire) {
            StoreBig16(block + at, LoadHost16(block + at));
        } else {
            StoreHost16(block + at, LoadBig16(block + at));
        }
    };
    auto swap32 = [&](size_t at) {
        if (at + 4 > size) return;
        if (toWire) {
            StoreBig32(block + at, LoadHost32(block + at));
        } else {
            StoreHost32(block + at, LoadBig32(block + at));
        }
    };
    // These offsets are relative to the block, not to the payload. Both directions use the same
    // list, so a field added here is converted on sending and on receiving alike.
    swap16(0);
    swap32(2);
    swap32(6);
    swap32(138);
    swap16(142);
}

}  // namespace

// The result is a view into the frame, not a copy, so it must not outlive the received bytes.
std::span<const uint8_t> PayloadOf(ReceivedFrame frame)
{
    // The header must be complete before its offset and size fields can be read. The empty span
    // makes the size checks in the readers fail.
    if (frame.size() < static_cast<size_t>(kPacketInfoSize)) return {};
    const uint32_t offset = GetPacketDataOffset(frame.data());
    // The payload size stated in the header is the sender's claim; taking the smaller value keeps
    // the view within the bytes that arrived.
    const size_t available = std::min<size_t>(GetPacketPayloadSize(frame.data()), frame.size() - offset);
    return frame.subspan(offset, available);
}

// ---- ModemConnect and ModemUsers -------------------------------------------

Packet BuildModemConnect(const ModemConnectPayload& payload, const FrameOptions& options)
{
    debugLog(kDebugModule, 0, "cc_bsModemConnect\n");
    Packet packet =
        MakeFrame(kClassSession, kPS_ModemConnect, kModemConnectPayloadSize, options, kModemConnectFormatVersion);
    if (!packet) return packet;
    uint8_t* p = Payload(packet);
    StoreBig32(p + 0, static_cast<uint32_t>(payload.connectionKind));
    // The name field takes 33 bytes, the length byte at 4 and characters up to 36. The gap before
    // offset 70 stays zero from MakeFrame.
    StorePascal(p + 4, payload.productName, 32);
    p[37] = 0;
    StoreBig16(p + 70, payload.product);
    StoreBig16(p + 72, static_cast<uint16_t>(payload.version));
    StoreBig16(p + 74, static_cast<uint16_t>(payload.minimumVersion));
    // ReadModemConnect takes this field as big-endian only when the version at offset 72 is at
    // least 54, so the two fields must be kept consistent.
    StoreBig32(p + 76, payload.offeredBlockSize);
    return packet;
}

// Nothing is written to the output when the payload is too short. The version has to be loaded
// before the offered block size, since it decides that field's byte order.
bool ReadModemConnect(ReceivedFrame frame, ModemConnectPayload& out)
{
    debugLog(kDebugModule, 0, "cc_bsModemConnect\n");
    const auto p = PayloadOf(frame);
    if (p.size() < static_cast<size_t>(kModemConnectPayloadSize)) return false;
    out.connectionKind = static_cast<int32_t>(LoadBig32(p.data()));
    out.productName = LoadPascal(p.data() + 4, 32);
    out.product = LoadBig16(p.data() + 70);
    out.version = static_cast<int16_t>(LoadBig16(p.data() + 72));
    out.minimumVersion = static_cast<int16_t>(LoadBig16(p.data() + 74));
    // An older peer leaves the offered size in its own byte order.
    out.offeredBlockSize = out.version >= 54 ? LoadBig32(p.data() + 76) : LoadLittle32(p.data() + 76);
    return true;
}

Packet BuildModemUsers(const ModemUsersPayload& payload, const FrameOptions& options)
{
    debugLog(kDebugModule, 0, "cc_bsModemUsers\n");
    // Format version 1 tells ReadModemUsers that the numbers are big-endian. With 0 it would load
    // them as little-endian.
    Packet packet = MakeFrame(kClassSession, kPS_ModemUsers, kModemUsersPayloadSize, options, 1);
    if (!packet) return packet;
    uint8_t* p = Payload(packet);
    // The first 68 payload bytes are not filled in and go out as zero; ReadModemUsers does not
    // look at them either.
    StoreBig32(p + 68, static_cast<uint32_t>(payload.connectionKind));
    StoreBig16(p + 72, payload.product);
    StoreBig16(p + 74, static_cast<uint16_t>(payload.version));
    StoreBig16(p + 76, static_cast<uint16_t>(payload.minimumVersion));
    StorePascal(p + 78, payload.productName, 32);
    return packet;
}

bool ReadModemUsers(ReceivedFrame frame, ModemUsersPayload& out)
{
    debugLog(kDebugModule, 0, "cc_bsModemUsers\n");
    const auto p = PayloadOf(frame);
    if (p.size() < static_cast<size_t>(kModemUsersPayloadSize)) return false;
    // The size check above has already shown that a full header is present, so the version can be
    // read here. Version 0 marks a sender that wrote its numbers in little-endian order.
    const bool swapped = GetPacketVersion(frame.data()) >= 1;
    auto load16 = [&](size_t at) { return swapped ? LoadBig16(p.data() + at) : LoadLittle16(p.data() + at); };
    out.connectionKind = static_cast<int32_t>(swapped ? LoadBig32(p.data() + 68) : LoadLittle32(p.data() + 68));
    out.product = load16(72);
    out.version = static_cast<int16_t>(load16(74));
    out.minimumVersion = static_cast<int16_t>(load16(76));
    out.productName = LoadPascal(p.data() + 78, 32);
    return true;
}

// ---- Packets without payload and one-word payloads -------------------------

Packet BuildEmptySessionPacket(uint16_t type, const FrameOptions& options)
{
    return MakeFrame(kClassSession, type, 0, options, 0);
}

// The payload is one big-endian word, whatever the type. The type affects only the log text, where
// a type other than the two named ones is logged as the metadata acknowledgement, and the format
// version.
Packet BuildWordPacket(uint16_t type, uint32_t value, const FrameOptions& options)
{
    debugLog(kDebugModule, 0,
             type == kPS_ReqDisconnect       ? "cc_bsReqDisconnect\n"
             : type == kPS_ReqReauthenticate ? "cc_bsReqReauthenticate\n"
                                             : "cc_bsTransferMetadataAck\n");
    Packet packet = MakeFrame(kClassSession, type, 4, options, type == kPS_TransferMetadataAck ? 55 : 0);
    if (packet) StoreBig32(Payload(packet), value);
    return packet;
}

// Accepts payloads longer than four bytes and ignores the rest. The value is left untouched on
// failure.
bool ReadWordPacket(ReceivedFrame frame, uint32_t& value)
{
    const auto p = PayloadOf(frame);
    if (p.size() < 4) return false;
    value = LoadBig32(p.data());
    return true;
}

// ---- AuthBlock -------------------------------------------------------------

AuthBlockForm AuthBlockFormForPeer(int16_t peerVersion)
{
    // The tests run from the highest version down, so order matters: 47 and above give the third
    // form, 45 and 46 the second, and lower values the first.
    if (peerVersion >= 47) return AuthBlockForm::Third;
    if (peerVersion >= 45) return AuthBlockForm::Second;
    return AuthBlockForm::First;
}

// The receiving counterpart of AuthBlockFormForPeer. Its limits must agree with the format
// versions BuildAuthBlock writes: 0, 45 and 54 lead back to the first, second and third form.
AuthBlockForm AuthBlockFormForFormat(uint16_t formatVersion)
{
    if (formatVersion >= 47) return AuthBlockForm::Third;
    if (formatVersion >= 45) return AuthBlockForm::Second;
    return AuthBlockForm::First;
}

// Adds the bytes in front of the block: a block of 100 bytes needs 102 in the first form and 104
// in the second. BuildAuthBlock places the block at these same distances.
uint32_t AuthBlockPayloadSize(AuthBlockForm form, size_t blockSize)
{
    const uint32_t size = static_cast<uint32_t>(blockSize);
    switch (form) {
        case AuthBlockForm::First:
            return size + 2;
        case AuthBlockForm::Second:
            return size + 4;
        case AuthBlockForm::Third:
            return size + kAuthBlockThirdFormOffset;
    }
    return size;
}

Packet BuildAuthBlock(const AuthBlockPayload& payload, int16_t peerVersion, const FrameOptions& options)
{
    const AuthBlockForm form = AuthBlockFormForPeer(peerVersion);
    debugLog(kDebugModule, 0,
             form == AuthBlockForm::First    ? "cc_bsAuthBlock\n"
             : form == AuthBlockForm::Second ? "cc_bsAuthBlock40\n"
                                             : "cc_bsAuthBlock41\n");
    const size_t blockSize = payload.block.size();
    // An oversized block yields the same empty packet as a failed allocation, so the caller cannot
    // tell the two apart from the result.
    if (blockSize > kMaxAuthBlockSize) return {};
    const uint16_t formatVersion = form == AuthBlockForm::First ? 0 : form == AuthBlockForm::Second ? 45 : 54;
    Packet packet = MakeFrame(kClassSession, kPS_AuthBlock, static_cast<int32_t>(AuthBlockPayloadSize(form, blockSize)),
                              options, formatVersion);
    if (!packet) return packet;
    uint8_t* p = Payload(packet);
    uint8_t* block = nullptr;
    // The first form has no field for the kind, so its block is converted unconditionally. The
    // other forms convert only kind 1 and send other kinds byte for byte.
    bool swapBlock = true;
    switch (form) {
        case AuthBlockForm::First:
            StoreBig16(p, static_cast<uint16_t>(blockSize));
            block = p + 2;
            break;
        case AuthBlockForm::Second:
            StoreBig16(p, payload.kind);
            StoreBig16(p + 2, static_cast<uint16_t>(blockSize));
            block = p + 4;
            swapBlock = payload.kind == 1;
            break;
        case AuthBlockForm::Third:
            StoreBig16(p, payload.kind);
            StoreBig16(p + 2, static_cast<uint16_t>(blockSize));
            StoreBig64(p + 4, payload.requestNumber);
            StoreBig32(p + 12, payload.callerValue);
            // The third form carries the block size twice, in 16 bits at offset 2 and in 32 bits
            // here. ReadAuthBlock rejects the packet when they differ.
            StoreBig32(p + 16, static_cast<uint32_t>(blockSize));
            block = p + kAuthBlockThirdFormOffset;
            swapBlock = payload.kind == 1;
            break;
    }
    if (blockSize) std::memcpy(block, payload.block.data(), blockSize);
    // The conversion works on the copy inside the packet, so it must follow the memcpy; the
    // caller's block keeps its host order.
    if (swapBlock) SwapAuthenticationBlock(block, blockSize, true);
    return packet;
}

bool ReadAuthBlock(ReceivedFrame frame, AuthBlockPayload& out)
{
    const auto p = PayloadOf(frame);
    const AuthBlockForm form = AuthBlockFormForFormat(GetPacketVersion(frame.data()));
    size_t headSize = 2;
    // Clears what an earlier read left, so the kind, request number and caller value keep their
    // defaults in forms that do not carry them. A failed read therefore still changes the output.
    out = AuthBlockPayload{};
    bool swapBlock = true;
    if (form == AuthBlockForm::First) {
        debugLog(kDebugModule, 0, "cc_bsAuthBlock\n");
        if (p.size() < 2) return false;
    } else {
        debugLog(kDebugModule, 0, form == AuthBlockForm::Second ? "cc_bsAuthBlock40\n" : "cc_bsAuthBlock41\n");
        headSize = form == AuthBlockForm::Second ? 4 : kAuthBlockThirdFormOffset;
        if (p.size() < headSize) return false;
        out.kind = LoadBig16(p.data());
        swapBlock = out.kind == 1;
    }
    const size_t blockSize = LoadBig16(p.data() + (form == AuthBlockForm::First ? 0 : 2));
    // The subtraction cannot wrap, because the payload was already checked to hold the head. Bytes
    // after the block are allowed and ignored.
    if (blockSize > kMaxAuthBlockSize || blockSize > p.size() - headSize) return false;
    if (form == AuthBlockForm::Third) {
        out.requestNumber = LoadBig64(p.data() + 4);
        out.callerValue = LoadBig32(p.data() + 12);
        // Format versions 47 to 53 use the third form too, but their 32-bit size is read as
        // little-endian; from 54 on it is big-endian.
        const uint32_t size32 =
            GetPacketVersion(frame.data()) >= 54 ? LoadBig32(p.data() + 16) : LoadLittle32(p.data() + 16);
        if (size32 != blockSize) return false;
    }
    out.block.assign(p.data() + headSize, p.data() + headSize + blockSize);
    if (swapBlock) SwapAuthenticationBlock(out.block.data(), blockSize, false);
    return true;
}

// ---- UserInfo --------------------------------------------------------------

Packet BuildUserInfo(const UserInfoPayload& payload, int16_t peerVersion, const FrameOptions& options)
{
    // Peers from version 54 on get six bytes with a 32-bit block size; others get four bytes with
    // a 16-bit one. The format version, 54 or 0, tells ReadUserInfo which layout to expect.
    if (peerVersion >= 54) {
        debugLog(kDebugModule, 0, "cc_bsUserInfo62\n");
        Packet packet = MakeFrame(kClassSession, kPS_UserInfo, 6, options, 54);
        if (!packet) return packet;
        StoreBig16(Payload(packet), static_cast<uint16_t>(payload.environs));
        StoreBig32(Payload(packet) + 2, payload.maxBlockSize);
        return packet;
    }
    debugLog(kDebugModule, 0, "cc_bsUserInfo\n");
    Packet packet = MakeFrame(kClassSession, kPS_UserInfo, 4, options, 0);
    if (!packet) return packet;
    StoreBig16(Payload(packet), static_cast<uint16_t>(payload.environs));
    // Only the low 16 bits are sent, and ReadUserInfo extends them as a signed number, so block
    // sizes up to 32767 come through this layout unchanged.
    StoreBig16(Payload(packet) + 2, static_cast<uint16_t>(payload.maxBlockSize));
    return packet;
}

bool ReadUserInfo(ReceivedFrame frame, UserInfoPayload& out)
{
    const auto p = PayloadOf(frame);
    if (GetPacketVersion(frame.data()) >= 54) {
        debugLog(kDebugModule, 0, "cc_bsUserInfo62\n");
        if (p.size() < 6) return false;
        out.environs = static_cast<int16_t>(LoadBig16(p.data()));
        out.maxBlockSize = LoadBig32(p.data() + 2);
        return true;
    }
    debugLog(kDebugModule, 0, "cc_bsUserInfo\n");
    if (p.size() < 4) return false;
    out.environs = static_cast<int16_t>(LoadBig16(p.data()));
    // The 16-bit value is widened with its sign: 0x7FFF gives 32767, but 0x8000 gives 0xFFFF8000.
    out.maxBlockSize = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(LoadBig16(p.data() + 2))));
    return true;
}

// ---- AuthACK ---------------------------------------------------------------

Packet BuildAuthAck(const AuthAckPayload& payload, int16_t localVersion, const FrameOptions& options)
{
    debugLog(kDebugModule, 0, "cc_bsAuthACK\n");
    Packet packet = MakeFrame(kClassSession, kPS_AuthACK, 20, options, 0);
    if (!packet) return packet;
    for (int i = 0; i < 5; ++i) {
        // The sender's own version picks the byte order, and ReadAuthAck applies the same test to
        // its peer's version. The frame's format version is 0 in both cases and gives no hint.
        if (localVersion > 42) {
            StoreBig32(Payload(packet) + 4 * i, payload.words[i]);
        } else {
            StoreLittle32(Payload(packet) + 4 * i, payload.words[i]);
        }
    }
    return packet;
}

bool ReadAuthAck(ReceivedFrame frame, int16_t peerVersion, AuthAckPayload& out)
{
    debugLog(kDebugModule, 0, "cc_bsAuthACK\n");
    const auto p = PayloadOf(frame);
    if (p.size() < 20) return false;
    for (int i = 0; i < 5; ++i)
        out.words[i] = peerVersion > 42 ? LoadBig32(p.data() + 4 * i) : LoadLittle32(p.data() + 4 * i);
    return true;
}

// ---- XchgConfig and XchgConfigAck ------------------------------------------

uint32_t XchgConfigChunkLimit(int32_t dataBlockSize)
{
    // Gives 998 for a block size of 1024. Sizes of 26 or less, negative ones included, give 0
    // instead of wrapping to a huge unsigned limit.
    return dataBlockSize > 26 ? static_cast<uint32_t>(dataBlockSize - 26) : 0;
}

Packet BuildXchgConfig(const XchgConfigChunk& chunk, const FrameOptions& options)
{
    debugLog(kDebugModule, 0, "cc_bsExchangeConfiguration\n");
    // An empty configuration is still announced: a payload of 24 bytes, zero except for the
    // last-chunk word set to 1, with format version 0 instead of 45.
    if (chunk.totalSize == 0) {
        Packet packet = MakeFrame(kClassSession, kPS_XchgConfig, 24, options, 0);
        if (packet) StoreBig32(Payload(packet) + 12, 1);
        return packet;
    }
    const uint32_t length = static_cast<uint32_t>(chunk.bytes.size());
    // Splitting the configuration is the caller's task. A chunk above the limit is refused with an
    // empty packet, not shortened.
    if (length > XchgConfigChunkLimit(options.dataBlockSize)) return {};
    Packet packet = MakeFrame(kClassSession, kPS_XchgConfig, options.dataBlockSize, options, 45);
    if (!packet) return packet;
    uint8_t* p = Payload(packet);
    StoreBig32(p + 0, chunk.totalSize);
    StoreBig32(p + 4, chunk.offset);
    StoreBig32(p + 8, length);
    StoreBig32(p + 12, chunk.last);
    StoreBig32(p + 16, 0);
    if (length) std::memcpy(p + kXchgConfigHeadSize, chunk.bytes.data(), length);
    // The frame was made for a whole data block, so the length in its header is now lowered to
    // what the chunk needs, with an odd chunk rounded up to even: 5 bytes give 6 + 62 = 68. The
    // exact count stays in the word at offset 8.
    SetPacketLength(packet.data(), static_cast<int32_t>(((length + 1) & ~1u) + 62));
    return packet;
}

bool ReadXchgConfig(ReceivedFrame frame, XchgConfigChunk& out)
{
    debugLog(kDebugModule, 0, "cc_bsExchangeConfiguration\n");
    const auto p = PayloadOf(frame);
    if (p.size() < kXchgConfigHeadSize) return false;
    out.totalSize = LoadBig32(p.data());
    out.offset = LoadBig32(p.data() + 4);
    const uint32_t length = LoadBig32(p.data() + 8);
    out.last = LoadBig32(p.data() + 12);
    if (length > p.size() - kXchgConfigHeadSize) return false;
    // Checks that the chunk lies inside the announced total without adding offset and length,
    // which could wrap. With a total of 100 and an offset of 90, a length of 20 exceeds the
    // remaining 10 and is refused. The number fields of the output are already set by then, so use
    // them only after a true result.
    if (out.offset > out.totalSize || length > out.totalSize - out.offset) return false;
    out.bytes.assign(p.data() + kXchgConfigHeadSize, p.data() + kXchgConfigHeadSize + length);
    return true;
}

Packet BuildXchgConfigAck(uint32_t result, const FrameOptions& options)
{
    debugLog(kDebugModule, 0, "cc_bsExchangeConfigurationAck\n");
    // Only the first word carries the result; the other twelve bytes stay zero. ReadXchgConfigAck
    // still insists on 16 bytes.
    Packet packet = MakeFrame(kClassSession, kPS_XchgConfigAck, 16, options, 45);
    if (packet) StoreBig32(Payload(packet), result);
    return packet;
}

bool ReadXchgConfigAck(ReceivedFrame frame, uint32_t& result)
{
    debugLog(kDebugModule, 0, "cc_bsExchangeConfigurationAck\n");
    const auto p = PayloadOf(frame);
    if (p.size() < 16) return false;
    result = LoadBig32(p.data());
    return true;
}

// ---- TransferMetadata ------------------------------------------------------

Packet BuildTransferMetadata(std::span<const uint8_t> text, const FrameOptions& options)
{
    debugLog(kDebugModule, 0, "cc_bsTransferMetadata\n");
    // Keeps the text size plus the four-byte count within the signed 32-bit size that MakeFrame
    // takes.
    if (text.size() > static_cast<size_t>(INT32_MAX - 128)) return {};
    Packet packet = MakeFrame(kClassSession, kPS_TransferMetadata, static_cast<int32_t>(text.size() + 4), options, 55);
    if (!packet) return packet;
    const size_t limit = options.dataBlockSize > 0 ? static_cast<size_t>(options.dataBlockSize) : 0;
    const size_t n = std::min(text.size(), limit);
    // The count is the number of bytes copied, not the length of the text, so the reader takes
    // just those. With a data block size of 0 or less it is 0 and no text follows.
    StoreBig32(Payload(packet), static_cast<uint32_t>(n));
    if (n) std::memcpy(Payload(packet) + 4, text.data(), n);
    return packet;
}

bool ReadTransferMetadata(ReceivedFrame frame, std::vector<uint8_t>& text)
{
    debugLog(kDebugModule, 0, "cc_bsTransferMetadata\n");
    const auto p = PayloadOf(frame);
    if (p.size() < 4) return false;
    const uint32_t n = LoadBig32(p.data());
    // The count is compared with what follows it in the payload, so a false count cannot make the
    // copy below run past the received bytes. The text is left unchanged on failure.
    if (n > p.size() - 4) return false;
    text.assign(p.data() + 4, p.data() + 4 + n);
    return true;
}

// ---- Polling and packet recovery -------------------------------------------

Packet BuildPolling(uint16_t senderUser, const FrameOptions& options)
{
    // Polling and recovery packets are told apart by their packet class alone; their type is 0.
    Packet packet = MakeFrame(kClassPolling, 0, 2, options, 0);
    if (packet) StoreBig16(Payload(packet), senderUser);
    return packet;
}

bool ReadPolling(ReceivedFrame frame, uint16_t& senderUser)
{
    const auto p = PayloadOf(frame);
    if (p.size() < 2) return false;
    senderUser = LoadBig16(p.data());
    return true;
}

Packet BuildAbortPacket(const PacketRecoveryPayload& payload, const FrameOptions& options)
{
    Packet packet = MakeFrame(kClassAbortPacket, 0, 4, options, 0);
    if (!packet) return packet;
    StoreBig16(Payload(packet), payload.user);
    // The signed packet id travels as its 16-bit pattern, and ReadAbortPacket casts it back, so
    // negative ids survive: -1 goes out as 0xFFFF.
    StoreBig16(Payload(packet) + 2, static_cast<uint16_t>(payload.packetId));
    return packet;
}

bool ReadAbortPacket(ReceivedFrame frame, PacketRecoveryPayload& out)
{
    const auto p = PayloadOf(frame);
    if (p.size() < 4) return false;
    out.user = LoadBig16(p.data());
    out.packetId = static_cast<int16_t>(LoadBig16(p.data() + 2));
    return true;
}

// Unlike ReadAbortPacket, this loads the two fields from fixed positions counted from the start of
// the frame, so the data offset and payload size in the header play no part.
bool ReadRequestPacket(ReceivedFrame frame, PacketRecoveryPayload& out)
{
    if (frame.size() < static_cast<size_t>(kPacketInfoSize) + 4) return false;
    out.user = LoadBig16(frame.data() + 38);
    out.packetId = static_cast<int16_t>(LoadBig16(frame.data() + 40));
    return true;
}
