// Payloads of the file-transfer packets (class 1 of the frame), every form of
// every protocol version from 49 to 56.
//
// As for the session packets (session/session_packets.h), each payload has one
// builder and one reader. A builder makes a whole frame (head in host order,
// payload in wire order, format version stamped) ready for PH::SendPacket, and
// answers an empty Packet when memory is exhausted or the payload cannot be
// framed. A reader takes a received frame (head already in host order), checks
// every offset, count and length it uses against the payload bytes that are
// really there, and answers false, leaving `out` unspecified, when they do not
// fit. The transfer unit treats a false answer like a lost packet. Readers never
// size an allocation by a count from the wire: they size by the bytes present.
//
// Which form applies: builders choose by the connection's highest common
// version and stamp the format version; readers choose by the common version
// (RequestSend, AckSend, NewBlock, OutputConfig, JobTicket, MetaData) or by the
// packet's own format version (NewFile, OpenResFork, KillFile), as noted.
//
// Payload layouts (offsets from the payload start; big-endian unless said):
//   RequestSend (52, format 52): 0 u16 sequence; 2 u16 user; 4 u16 last flag;
//     6 u16 files in the list (32767 when more); 8 u16 entries here; 10 u32
//     total bytes (2147483647 when more); 14 u64 total bytes; 22 u32 files in
//     the list (common version 52 or more). Entries at 22 (below 52) or 26:
//     Pascal name (even length); u32 data length (low 32 bits); u32 file type;
//     u32 file id; zero-terminated relative path (even length, an empty path
//     is one zero u16); Pascal originating contact, Pascal forward-to (even);
//     u32 job id; Pascal service text (even); u64 data length; u64 resource
//     length; u16 entry version (2); u16 Finder flags; 128 bytes of dates
//     (u32 creation, u32 modification, 120 not read).
//   AckSend (53, format 52): a head of 12 bytes below common version 52, 20
//     from 52: 0 u16 sequence; 2 u16 user; 4 u16 last flag; 6 u16 file count
//     (32767 when more); 8 u16 entries here; 10 u16 replace flag; 12 u32 file
//     count (52 on); 16 four zero bytes. Then entries (u32 file id, u32
//     verdict, u64 resume offset when verdict bit 12 or 13 is set) or, in a
//     last packet without entries, the decision block: 0 u16 accept; 2 u16
//     replace; 4 u16 a file will be replaced; 6 u16 decision code; 8 u16
//     decision value; 10 u16 sequence answered; 12 u32 shortfall (2147483647
//     when it does not fit in 31 bits); 16 u16 compression field (0x7FFF: the
//     list follows); 18 u16 0; 20 u64 shortfall; 28 24 reserved zero bytes; 52
//     u16 n; 54 n x u16 compressor codes. Allowance head + 54 + 2n (+2 when n
//     is 0).
//   AbortSend (54, format 0, 2 bytes): u16 the sender's sequence.
//   AbortReceive (55, format 1, 266 bytes): 0 u16 sequence; 2 u16 reason; 4
//     Pascal file name in a 256-byte field; 260 u16 error; 262 u32 file id.
//   NewFile (57, format 56, 346 bytes): 0 u16 file index; 2 u32 type; 6 u32
//     creator; 10 u32 creation date; 14 u32 modification date; 18 256 zero
//     bytes; 274 u32 data length (low 32 bits); 278 u32 resource length (low
//     32 bits); 282 u32 request value; 286 u64 data length; 294 u64 resource
//     length (both read from format 50); 302 u32 file id (52); 306 u32 file
//     number (54); 310 u64 resume offset (56); 318 28 zero bytes.
//   NewBlock (58): below common version 54, format 1: 0 u16 0; 2 u16 length n;
//     4 data; then u16 compression code, u32 ratio, u32 CRC (allowance n + 16;
//     a format-0 packet has no trailer). From 54, format 54: 0 u16 0; 2 u32
//     length n; 6 u16 compression code; 8 u32 ratio; 12 u32 CRC; 16 data
//     (allowance n + 18).
//   SendFinal (59), SendFinalACK (74): no payload, format 0.
//   OpenResFork (60), KillFile (72): the file number, u16 (format 0 resp. 1)
//     below common version 54, else u32 (format 54).
//   ReceivedFileACK (73, format 49, 12 bytes): u32 file id, u32 seconds the
//     file took, u32 CRC-32.
//   SendOutputConfig (75): below 54 u16 length n at 0, bytes at 2 (format 0);
//     from 54 u32 length at 0, bytes at 4 (format 54). Allowance n rounded up
//     to even + 4.
//   SendJobTicket (76), MetaData (78): one piece of a longer text. Below 54,
//     format 0: 0 u16 total; 2 u16 offset; 4 u16 piece length; 6 the piece
//     (frame length = piece rounded up to even + 46). From 54, format 54: 0
//     u32 total (big-endian); 4 u32 offset and 8 u32 piece length, both
//     LITTLE-endian as peers of this engine send them; 12 the piece (length =
//     piece rounded up to even + 54).
//
// Not-set areas (the AckSend head's last four bytes, the decision block's
// reserved area, NewFile's name field and last 28 bytes) are sent as zeros.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "session/packet_frame.h"
#include "session/session_packets.h"

// File-transfer packet types.
enum : uint16_t {
    kPSD_RequestSend = 52,
    kPSD_AckSend = 53,
    kPSD_AbortSend = 54,
    kPSD_AbortReceive = 55,
    kPSD_NewFile = 57,
    kPSD_NewBlock = 58,
    kPSD_SendFinal = 59,
    kPSD_OpenResFork = 60,
    kPSD_KillFile = 72,
    kPSD_ReceivedFileACK = 73,
    kPSD_SendFinalACK = 74,
    kPSD_SendOutputConfig = 75,
    kPSD_SendJobTicket = 76,
    kPSD_NewBlock35 = 77,
    kPSD_MetaData = 78,
};

// Common versions at which layouts change.
inline constexpr int16_t kTransferVersionLongForks = 50;   // NewFile 64-bit fork lengths
inline constexpr int16_t kTransferVersionFileCount = 52;   // u32 counts in RequestSend and AckSend
inline constexpr int16_t kTransferVersionUTF8Names = 53;   // names in UTF-8 (else Mac Roman)
inline constexpr int16_t kTransferVersionSecondForm = 54;  // the "62" forms
inline constexpr int16_t kTransferVersionResume = 56;      // NewFile resume offset, download names

// The clamp values of the 16- and 31-bit copies of counts and sizes.
inline constexpr uint16_t kTransferCount16Limit = 32767;
inline constexpr uint32_t kTransferSize31Limit = 2147483647u;

// ---- RequestSend -------------------------------------------------------------

inline constexpr uint16_t kRequestSendFormatVersion = 52;
// The Pascal texts of an entry travel with at most this many bytes.
inline constexpr size_t kRequestSendTextLimit = 255;

struct RequestSendHead {
    uint16_t sequence = 0;
    uint16_t user = 0;
    uint16_t last = 0;
    uint16_t listCount16 = 0;   // read; the builder derives it from listCount
    uint16_t entryCount = 0;    // read; the builder counts its entries
    uint32_t totalBytes32 = 0;  // read; the builder derives it from totalBytes
    uint64_t totalBytes = 0;
    uint32_t listCount = 0;  // files in the whole list (sent from common version 52)
};

// One announced file. Texts are in their wire encoding (Mac Roman or UTF-8,
// ':' separating path components); Pascal texts are cut to 255 bytes and the
// relative path at its first zero byte.
struct RequestSendEntry {
    std::string name;
    uint32_t dataLength32 = 0;
    uint32_t fileType = 0;
    uint32_t fileId32 = 0;
    std::string relPath;
    std::string originatingContact;
    std::string forwardTo;
    uint32_t jobId = 0;
    std::string serviceText;
    uint64_t dataLength = 0;
    uint64_t rsrcLength = 0;
    uint16_t entryVersion = 2;  // 1: Finder flags are meant; 2: the dates too
    uint16_t finderFlags = 0;
    uint32_t createDate = 0;
    uint32_t modDate = 0;
};

// The offset of the first entry (22, or 26 from common version 52).
uint32_t RequestSendHeadSize(int16_t commonVersion);
// The size an entry takes for the packing rule: its five texts, each padded
// to an even length, plus 172 (the fixed fields take 164 of them).
uint32_t RequestSendEntrySize(const RequestSendEntry& entry);

// Collects entries into one RequestSend payload at a time.
//
//     RequestSendBuilder packets(commonVersion, handler.NegotiatedDataBlockSize());
//     for (entry : list) {
//         if (!packets.Fits(entry)) send(packets.Finish(head(not last), options));
//         packets.Append(entry);
//     }
//     send(packets.Finish(head(last), options));
class RequestSendBuilder {
public:
    RequestSendBuilder(int16_t commonVersion, int32_t blockSize);
    // True when the payload has room for the entry: the bytes in use + 2 +
    // its entry size stay below the block size. An empty payload always takes
    // one entry, however long.
    bool Fits(const RequestSendEntry& entry) const;
    void Append(const RequestSendEntry& entry);
    uint16_t EntryCount() const { return mEntries; }
    // The packet of the entries appended since the last Finish (its allowance
    // is exactly the bytes used); the builder is then empty again.
    Packet Finish(const RequestSendHead& head, const FrameOptions& options);

private:
    int16_t mCommonVersion;
    int32_t mBlockSize;
    std::vector<uint8_t> mEntryBytes;
    uint16_t mEntries = 0;
};

// Reads the head and every entry the head announces.
[[nodiscard]] bool ReadRequestSend(ReceivedFrame frame, int16_t commonVersion, RequestSendHead& head,
                                   std::vector<RequestSendEntry>& entries);

// ---- AckSend -----------------------------------------------------------------

inline constexpr uint16_t kAckSendFormatVersion = 52;

// Verdict bits of an AckSend entry.
enum : uint32_t {
    kVerdictAccepted = 0x1,
    kVerdictExists = 0x2,
    kVerdictForwardUnknown = 0x4,
    kVerdictNotForwarding = 0x8,
    kVerdictPathModified = 0x10,
    kVerdictNameModified = 0x20,
    kVerdictSameNameInTransfer = 0x40,
    kVerdictPathTooLong = 0x80,
    kVerdictNotRequested = 0x100,
    kVerdictServiceNotFound = 0x200,
    kVerdictFolderNameTooLong = 0x400,
    kVerdictFileNameTooLong = 0x800,
    kVerdictResumeData = 0x1000,
    kVerdictResumeRsrc = 0x2000,
};

// Decision codes of the decision block.
enum : uint16_t {
    kDecisionAccepted = 0,
    kDecisionNoSpace = 1,
    kDecisionNoFolder = 2,
    kDecisionRefusedQuietly = 3,
    kDecisionNoMemory = 4,
    kDecisionNotReceiving = 5,
};

inline constexpr uint16_t kCompressorListFollows = 0x7FFF;
inline constexpr uint16_t kCompressorZlib = 3;

struct AckSendHead {
    uint16_t sequence = 0;
    uint16_t user = 0;
    uint16_t last = 0;
    uint16_t fileCount16 = 0;  // read; the builders derive it from fileCount
    uint16_t entryCount = 0;   // read; the builders count
    uint16_t replace = 0;
    uint32_t fileCount = 0;  // sent from common version 52
};

struct AckSendEntry {
    uint32_t fileId = 0;
    uint32_t verdict = 0;
    uint64_t resumeOffset = 0;  // travels only with kVerdictResumeData or kVerdictResumeRsrc
};

struct AckSendDecision {
    uint16_t accept = 0;
    uint16_t replace = 0;
    uint16_t willReplace = 0;
    uint16_t code = 0;
    uint16_t value = 0;
    uint16_t sequence = 0;
    uint32_t shortfall32 = 0;  // read; the builder derives it from shortfall
    uint16_t compressionField = 0;
    uint64_t shortfall = 0;
    std::vector<uint16_t> compressors;
};

// 12 below common version 52, else 20.
uint32_t AckSendHeadSize(int16_t commonVersion);
// 8, or 16 with a resume offset.
uint32_t AckSendEntrySize(const AckSendEntry& entry);

// Collects entries into one AckSend entry packet at a time.
class AckSendBuilder {
public:
    AckSendBuilder(int16_t commonVersion, int32_t blockSize);
    // True when the whole entry fits within the block size (an empty packet
    // always takes one).
    bool Fits(const AckSendEntry& entry) const;
    void Append(const AckSendEntry& entry);
    uint16_t EntryCount() const { return mEntries; }
    Packet Finish(const AckSendHead& head, const FrameOptions& options);

private:
    int16_t mCommonVersion;
    int32_t mBlockSize;
    std::vector<uint8_t> mEntryBytes;
    uint16_t mEntries = 0;
};

// The decision packet: a last packet without entries and the decision block
// (the head's entry count is written as 0 and its last flag as 1). Empty when
// more than 32767 compressors are given.
Packet BuildAckSendDecision(const AckSendHead& head, const AckSendDecision& decision, int16_t commonVersion,
                            const FrameOptions& options);

struct AckSendPacket {
    AckSendHead head;
    std::vector<AckSendEntry> entries;
    bool isDecision = false;  // a last packet with no entries
    AckSendDecision decision;
};
// A last packet without entries must hold the whole decision block and its
// compressor list.
[[nodiscard]] bool ReadAckSend(ReceivedFrame frame, int16_t commonVersion, AckSendPacket& out);

// ---- AbortSend and AbortReceive --------------------------------------------

inline constexpr int32_t kAbortReceivePayloadSize = 266;
inline constexpr uint16_t kAbortReceiveFormatVersion = 1;

Packet BuildAbortSend(uint16_t sequence, const FrameOptions& options);
[[nodiscard]] bool ReadAbortSend(ReceivedFrame frame, uint16_t& sequence);

struct AbortReceivePayload {
    uint16_t sequence = 0;
    uint16_t reason = 0;
    std::string name;  // wire encoding; at most 255 bytes travel
    uint16_t error = 0;
    uint32_t fileId = 0;
};
Packet BuildAbortReceive(const AbortReceivePayload& payload, const FrameOptions& options);
[[nodiscard]] bool ReadAbortReceive(ReceivedFrame frame, AbortReceivePayload& out);

// ---- NewFile -----------------------------------------------------------------

inline constexpr int32_t kNewFilePayloadSize = 346;
inline constexpr uint16_t kNewFileFormatVersion = 56;

struct NewFilePayload {
    uint16_t fileIndex = 0;  // the file's number, low 16 bits (p_CurFile)
    uint32_t fileType = 0;
    uint32_t creator = 0;
    uint32_t createDate = 0;
    uint32_t modDate = 0;
    uint32_t requestValue = 0;
    uint64_t dataLength = 0;  // the builder writes the low 32 bits at 274 too
    uint64_t rsrcLength = 0;
    uint32_t fileId = 0;
    uint32_t fileNumber = 0;
    uint64_t resumeOffset = 0;
};
Packet BuildNewFile(const NewFilePayload& payload, const FrameOptions& options);
// By the packet's format version: below 50 the fork lengths are the 32-bit
// ones; the file id from 52, the file number from 54 and the resume offset
// from 56 (0 below). Needs the payload bytes up to the last field it reads.
[[nodiscard]] bool ReadNewFile(ReceivedFrame frame, NewFilePayload& out);

// ---- NewBlock ----------------------------------------------------------------

// Compression codes of a NewBlock.
enum : uint16_t {
    kBlockPlain = 0,
    kBlockCompressedPart = 3,
    kBlockCompressedLast = 4,
};
inline constexpr uint32_t kRatioOne = 0x10000;  // 16.16 fixed point

struct NewBlockPayload {
    uint16_t compression = kBlockPlain;
    uint32_t ratio = kRatioOne;
    uint32_t crc = 0;
    bool hasTrailer = true;  // read: false for a first-form packet of format 0
    std::span<const uint8_t> data;  // read: a view into the frame
};
// The payload allowance for n data bytes: n + 16 below common version 54,
// else n + 18.
uint32_t NewBlockAllowance(int16_t commonVersion, uint32_t dataLength);
// The most data bytes (even) one NewBlock can carry with these options: a
// frame without the 32-bit length ends at 0x7FFF bytes, and so does every
// first-form block (its peers' frames have no 32-bit length); otherwise no
// limit of the layout applies (UINT32_MAX).
uint32_t NewBlockDataLimit(int16_t commonVersion, const FrameOptions& options);
// Empty when the first form cannot carry the length (more than 65535 bytes)
// or the frame has no 32-bit length and would exceed 0x7FFF.
Packet BuildNewBlock(const NewBlockPayload& payload, int16_t commonVersion, const FrameOptions& options);
[[nodiscard]] bool ReadNewBlock(ReceivedFrame frame, int16_t commonVersion, NewBlockPayload& out);

// ---- SendFinal, SendFinalACK -----------------------------------------------

// SendFinal or SendFinalACK: no payload, format 0.
Packet BuildEmptyTransferPacket(uint16_t type, const FrameOptions& options);

// ---- OpenResFork and KillFile ----------------------------------------------

// `type` is kPSD_OpenResFork or kPSD_KillFile; the form by the common version.
Packet BuildFileNumberPacket(uint16_t type, uint32_t fileNumber, int16_t commonVersion, const FrameOptions& options);
// By the packet's format version: u32 from format 54, else u16.
[[nodiscard]] bool ReadFileNumberPacket(ReceivedFrame frame, uint32_t& fileNumber);

// ---- ReceivedFileACK -------------------------------------------------------

inline constexpr uint16_t kReceivedFileAckFormatVersion = 49;

struct ReceivedFileAckPayload {
    uint32_t fileId = 0;
    uint32_t seconds = 0;
    uint32_t crc = 0;
};
Packet BuildReceivedFileAck(const ReceivedFileAckPayload& payload, const FrameOptions& options);
[[nodiscard]] bool ReadReceivedFileAck(ReceivedFrame frame, ReceivedFileAckPayload& out);

// ---- SendOutputConfig --------------------------------------------------------

// Empty when the first form is asked for more than 65535 bytes.
Packet BuildOutputConfig(std::span<const uint8_t> bytes, int16_t commonVersion, const FrameOptions& options);
// `bytes` views the configuration inside the frame.
[[nodiscard]] bool ReadOutputConfig(ReceivedFrame frame, int16_t commonVersion, std::span<const uint8_t>& bytes);

// ---- SendJobTicket and MetaData --------------------------------------------

// The longest text a peer may announce in pieces; longer totals are refused.
inline constexpr uint32_t kTextPiecesTotalLimit = 1u << 20;

struct TextPiece {
    uint32_t total = 0;
    uint32_t offset = 0;
    std::span<const uint8_t> piece;  // read: a view into the frame
};
// The largest piece a sender puts in one packet: 8,192 - 10 below common
// version 54, else 8,192 - 18.
uint32_t TextPieceLimit(int16_t commonVersion);
// `type` is kPSD_SendJobTicket or kPSD_MetaData. Empty when the piece is
// larger than TextPieceLimit, lies beyond the total, or the first form is
// asked for a total above 65535.
Packet BuildTextPiece(uint16_t type, const TextPiece& piece, int16_t commonVersion, const FrameOptions& options);
// Also refuses a piece that reaches beyond its total and a total above
// kTextPiecesTotalLimit.
[[nodiscard]] bool ReadTextPiece(ReceivedFrame frame, int16_t commonVersion, TextPiece& out);
