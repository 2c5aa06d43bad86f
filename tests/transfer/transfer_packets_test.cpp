// The file-transfer payloads against golden vectors that Python's struct
// module makes from the layout tables (every form, protocol versions 49 to
// 56), round trips through builder and reader, and the readers' refusals of
// payloads that end early or announce more than they hold.
#include "transfer/transfer_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "session/hex_bytes.h"
#include "support/python.h"

namespace {

// Checks the payload builders and readers against a Python script, against each other and against
// damaged input. Fixed sample structures go through the builders, and the payload bytes are
// compared with vectors parsed once from the script's output; the tests that need those vectors
// skip when there are none. Built payloads are then wrapped in received frames by FrameOf and
// handed to the readers. For the refusals, good frames are cut short or have one number
// overwritten, and the intact form must still be accepted. The RequestSend and AckSend heads grow
// at protocol version 52, and the block, text, config and file-number payloads change form at 54,
// so expected values branch there.
const FrameOptions kOptions{1, 8192};

// A received frame of a file-transfer packet carrying `payload`.
std::vector<uint8_t> FrameOf(uint16_t type, uint16_t formatVersion, const std::vector<uint8_t>& payload)
{
    // The format version need not be the one a builder stamps. Some tests put 0 on output-config
    // and MetaData payloads of versions 54 and up and still expect them to be read, because those
    // readers are told the protocol version separately.
    return ReceivedFrameOf(kClassFileTransfer, type, formatVersion, payload);
}

// The same frame with its payload cut to `length` bytes (the head still
// announces the whole payload: a frame that ends early).
std::vector<uint8_t> Cut(std::vector<uint8_t> frame, size_t length)
{
    // The data offset comes from the frame's own head, so the head stays whole even for a length
    // of 0. A length above the payload size would grow the vector with zero bytes instead of
    // cutting it, so callers stay at or below that size.
    frame.resize(GetPacketDataOffset(frame.data()) + length);
    return frame;
}

// ---- golden vectors made by Python from the tables ------------------------------

const char* const kGoldenScript = R"PY(
import struct
def out(name, b): print(name, b.hex())
def pad(b, allowance):
    allowance += allowance % 2
    return b + bytes(allowance - len(b))
def pas(t):
    b = bytes([len(t)]) + t
    return b + bytes(len(b) % 2)
def cstr(t):
    b = t + b'\0'
    return b + bytes(len(b) % 2)
def seq(n, seed): return bytes((seed + i * 7) & 0xFF for i in range(n))

# NewFile, format 56: 346 bytes
nf = struct.pack('>HIIII', 7, 0x54455854, 0x74747874, 3000000000, 3000000100) + bytes(256)
nf += struct.pack('>III', 0x00002345, 0x11, 0xABCD)
nf += struct.pack('>QQIIQ', 0x100002345, 0x11, 0x12345678, 0x10007, 0x1000) + bytes(28)
assert len(nf) == 346
out('newfile', nf)

# AckSend entry packets: heads of 12 (below 52) and 20 bytes
entries = struct.pack('>II', 1, 0x1) + struct.pack('>IIQ', 2, 0x1001, 0x123456789)
out('acksend51', struct.pack('>HHHHHH', 5, 2, 0, 32767, 2, 1) + entries)
out('acksend52', struct.pack('>HHHHHHI', 5, 2, 0, 32767, 2, 1, 40000) + bytes(4) + entries)
# the decision packet, with and without compressors
block = struct.pack('>HHHHHHIHHQ', 0, 1, 1, 1, 0xFFFF, 9, 2147483647, 0x7FFF, 0, 0x123456789) + bytes(24)
out('decision56', struct.pack('>HHHHHHI', 5, 2, 1, 3, 0, 1, 3) + bytes(4) + block + struct.pack('>HH', 1, 3))
out('decision51', struct.pack('>HHHHHH', 5, 2, 1, 3, 0, 1) + block + struct.pack('>H', 0) + bytes(2))

out('abortsend', struct.pack('>H', 0x0102))
ar = struct.pack('>HH', 3, 14) + pas(b'Bericht.pdf') + bytes(256 - len(pas(b'Bericht.pdf')))
ar += struct.pack('>HI', 0xFFD5, 99)
assert len(ar) == 266
out('abortreceive', ar)

data = b'hello'
out('newblock53', pad(struct.pack('>HH', 0, 5) + data + struct.pack('>HII', 0, 0x10000, 0xCAFEBABE), 5 + 16))
out('newblock54', pad(struct.pack('>HIHII', 0, 5, 4, 0x28000, 0xCAFEBABE) + data, 5 + 18))

out('openresfork53', struct.pack('>H', 7))
out('openresfork54', struct.pack('>I', 0x10007))
out('ackfile', struct.pack('>III', 0x12345678, 17, 0xCBF43926))

config = seq(128, 3)
out('config53', pad(struct.pack('>H', 128) + config, 132))
out('config54', pad(struct.pack('>I', 128) + config, 132))
odd = seq(5, 9)
out('config54odd', pad(struct.pack('>I', 5) + odd, 5 + 1 + 4))

# A job ticket of 20,000 bytes at version 56: pieces of 8,174 bytes whose
# offset and length are little-endian and whose total is big-endian.
ticket = seq(20000, 1)
for i, off in enumerate(range(0, 20000, 8174)):
    piece = ticket[off:off + 8174]
    even = len(piece) + len(piece) % 2
    out('ticket56_%d' % i, pad(struct.pack('>I', 20000) + struct.pack('<II', off, len(piece)) + piece, even + 16))
# the first form below 54: three big-endian words, pieces of 8,182
for i, off in enumerate(range(0, 20000, 8182)):
    piece = ticket[off:off + 8182]
    even = len(piece) + len(piece) % 2
    out('ticket53_%d' % i, pad(struct.pack('>HHH', 20000, off, len(piece)) + piece, even + 8))

# RequestSend: heads of 22 (below 52) and 26 bytes, two entries
def entry(name, dlen, ftype, fid, rel, orig, fwd, job, svc, rlen, flags, cdate, mdate):
    e = pas(name) + struct.pack('>III', dlen & 0xFFFFFFFF, ftype, fid) + cstr(rel) + pas(orig) + pas(fwd)
    e += struct.pack('>I', job) + pas(svc) + struct.pack('>QQHH', dlen, rlen, 2, flags)
    return e + struct.pack('>II', cdate, mdate) + bytes(120)
e1 = entry(b'a.txt', 0x100000005, 0x54455854, 11, b'', b'', b'', 0, b'', 0, 0x0100, 3000000000, 3000000001)
e2 = entry('K\u00f6ln.pdf'.encode(), 7, 0x50444620, 12, b'docs:2024', b'Origin', b'Fwd', 77, b'print', 3, 0, 1, 2)
out('requestsend51', struct.pack('>HHHHHIQ', 4, 1, 1, 2, 2, 2147483647, 0x100000005 + 10) + e1 + e2)
out('requestsend56', struct.pack('>HHHHHIQI', 4, 1, 1, 2, 2, 2147483647, 0x100000005 + 10, 2) + e1 + e2)
)PY";

// Keeps the script's output as a map from vector name to bytes. An empty map is the sign for a
// test to skip, while one missing name in a filled map is a test failure.
class Golden {
public:
    static const std::map<std::string, std::vector<uint8_t>>& Vectors()
    {
        // A function-local static runs Python once per process, on first use, and later calls
        // share the map.
        static const std::map<std::string, std::vector<uint8_t>> vectors = Make();
        return vectors;
    }
    static const std::vector<uint8_t>& Get(const std::string& name)
    {
        // Get returns a reference, so the fallback needs static lifetime. EXPECT_NE does not stop
        // the function, which therefore must not dereference the end iterator afterwards.
        static const std::vector<uint8_t> none;
        auto it = Vectors().find(name);
        EXPECT_NE(it, Vectors().end()) << name;
        return it == Vectors().end() ? none : it->second;
    }

private:
    static std::map<std::string, std::vector<uint8_t>> Make()
    {
        std::map<std::string, std::vector<uint8_t>> vectors;
        // Each line holds a name and its hex digits with a blank between, so two extractions take
        // one pair. A vector without bytes would print no digits and put the pairs out of step;
        // the script has none, and empty packets are checked by size instead.
        std::istringstream lines(testref::RunPython(kGoldenScript));
        std::string name, hex;
        while (lines >> name >> hex)
            vectors[name] = HexBytes(hex);
        return vectors;
    }
};

// Must hold the values of the script's newfile vector. They are picked so that a field of the
// wrong width shows: dataLength 0x100002345 has the low 32 bits 0x2345, and fileNumber 0x10007 has
// the low 16 bits 7, the same as fileIndex.
NewFilePayload SampleNewFile()
{
    NewFilePayload p;
    p.fileIndex = 7;
    p.fileType = 0x54455854;
    p.creator = 0x74747874;
    p.createDate = 3000000000u;
    p.modDate = 3000000100u;
    p.requestValue = 0xABCD;
    p.dataLength = 0x100002345ull;
    p.rsrcLength = 0x11;
    p.fileId = 0x12345678;
    p.fileNumber = 0x10007;
    p.resumeOffset = 0x1000;
    return p;
}

// The counterparts of e1 and e2 in the script, to be changed together with them. The first entry
// leaves its optional texts empty and the second fills them, so both the two-byte empty form and
// the order of the texts are covered.
std::vector<RequestSendEntry> SampleEntries()
{
    RequestSendEntry a;
    a.name = "a.txt";
    a.dataLength = 0x100000005ull;
    // Set by hand to the low 32 bits of dataLength, as the script masks it: 0x100000005 &
    // 0xFFFFFFFF = 5.
    a.dataLength32 = 5;
    a.fileType = 0x54455854;
    a.fileId32 = 11;
    a.finderFlags = 0x0100;
    a.createDate = 3000000000u;
    a.modDate = 3000000001u;
    RequestSendEntry b;
    // The umlaut takes two bytes in UTF-8, so the name is 9 bytes long. The length byte counts
    // bytes, not characters, and 1 + 9 = 10 is already even, so no fill byte follows.
    b.name = "K\xC3\xB6ln.pdf";
    b.dataLength = 7;
    b.dataLength32 = 7;
    b.fileType = 0x50444620;
    b.fileId32 = 12;
    b.relPath = "docs:2024";
    b.originatingContact = "Origin";
    b.forwardTo = "Fwd";
    b.jobId = 77;
    b.serviceText = "print";
    b.rsrcLength = 3;
    b.createDate = 1;
    b.modDate = 2;
    return {a, b};
}

Packet BuildSampleRequestSend(int16_t version)
{
    RequestSendBuilder builder(version, 8192);
    for (const auto& e : SampleEntries()) {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a Packet.
        EXPECT_TRUE(builder.Fits(e));
        builder.Append(e);
    }
    // entryCount is left unset here: Finish fills it from the entries appended, and the round-trip
    // test reads it back as 2.
    RequestSendHead head;
    head.sequence = 4;
    head.user = 1;
    head.last = 1;
    head.listCount = 2;
    // The sum of the fork lengths in both entries: 0x100000005 for the first, 7 + 3 for the
    // second. It is above 2147483647, so the 32-bit total must be held at that limit while the
    // 64-bit one carries the real sum.
    head.totalBytes = 0x100000005ull + 10;
    return builder.Finish(head, kOptions);
}

Packet BuildSampleAckSend(int16_t version)
{
    AckSendBuilder builder(version, 8192);
    builder.Append({1, kVerdictAccepted, 0});
    // The resume flag makes this entry carry a 64-bit offset, so it takes 16 bytes where the first
    // takes 8. Together they give the 24 bytes that the truncation test adds to the head size.
    builder.Append({2, kVerdictAccepted | kVerdictResumeData, 0x123456789ull});
    // A file count of 40000 does not fit the 16-bit count, which stops at 32767. From version 52
    // on a 32-bit field carries 40000 as well; below that a reader sees only 32767.
    AckSendHead head{5, 2, 0, 0, 0, 1, 40000};
    return builder.Finish(head, kOptions);
}

// The sample for the decision form of AckSend. The shortfall exceeds 31 bits, so its 32-bit field
// is held at 2147483647 and the 64-bit field has the true value.
AckSendDecision SampleDecision(bool compressors)
{
    AckSendDecision d;
    d.accept = 0;
    d.replace = 1;
    d.willReplace = 1;
    d.code = kDecisionNoSpace;
    d.value = 0xFFFF;
    d.sequence = 9;
    d.compressionField = kCompressorListFollows;
    d.shortfall = 0x123456789ull;
    // The list has its own count after the 52-byte block, so compressionField stays the same with
    // or without it. An empty list writes a count of 0 and two zero bytes, which keeps the block
    // and list at 56 bytes in both vectors.
    if (compressors) d.compressors = {kCompressorZlib};
    return d;
}

// ---- builders give the golden bytes ---------------------------------------------

TEST(TransferPackets, BuildersWriteTheGoldenPayloads)
{
    if (Golden::Vectors().empty()) GTEST_SKIP() << "python3 is needed for the golden vectors";
    const std::vector<uint8_t> hello = TextBytes("hello");
    // These two must give the same bytes as seq(128, 3) and seq(5, 9) in the script, or the config
    // vectors cannot match.
    const auto config = PatternBytes(128, 3);
    const auto odd = PatternBytes(5, 9);
    // The payload's data is a view, so `hello` has to outlive both structures. Its odd length
    // brings out the padding: the first form uses 4 + 5 + 10 = 19 bytes and is filled to 22, the
    // second uses 16 + 5 = 21 and is filled to 24.
    NewBlockPayload plain{kBlockPlain, kRatioOne, 0xCAFEBABE, true, hello};
    NewBlockPayload last{kBlockCompressedLast, 0x28000, 0xCAFEBABE, true, hello};

    // The packets are built while the array is initialised, so a failed build is caught only in
    // the loop, before its head is read. The KillFile rows reuse the openresfork vectors because
    // both types carry just the file number: 0x10007 shrinks to 7 in the 16-bit form and is whole
    // in the 32-bit one.
    const struct {
        const char* name;
        Packet packet;
        uint16_t type;
        // The format version expected in the frame head, which is not the protocol version.
        // AckSend and RequestSend carry 52 even when built for 51, where their heads are shorter,
        // so their readers cannot tell the head size from the frame.
        uint16_t format;
    } cases[] = {
        {"newfile", BuildNewFile(SampleNewFile(), kOptions), kPSD_NewFile, 56},
        {"acksend51", BuildSampleAckSend(51), kPSD_AckSend, 52},
        {"acksend52", BuildSampleAckSend(52), kPSD_AckSend, 52},
        {"decision56", BuildAckSendDecision({5, 2, 0, 0, 0, 1, 3}, SampleDecision(true), 56, kOptions), kPSD_AckSend,
         52},
        {"decision51", BuildAckSendDecision({5, 2, 0, 0, 0, 1, 3}, SampleDecision(false), 51, kOptions), kPSD_AckSend,
         52},
        {"abortsend", BuildAbortSend(0x0102, kOptions), kPSD_AbortSend, 0},
        {"abortreceive", BuildAbortReceive({3, 14, "Bericht.pdf", 0xFFD5, 99}, kOptions), kPSD_AbortReceive, 1},
        {"newblock53", BuildNewBlock(plain, 53, kOptions), kPSD_NewBlock, 1},
        {"newblock54", BuildNewBlock(last, 54, kOptions), kPSD_NewBlock, 54},
        {"openresfork53", BuildFileNumberPacket(kPSD_OpenResFork, 0x10007, 53, kOptions), kPSD_OpenResFork, 0},
        {"openresfork54", BuildFileNumberPacket(kPSD_OpenResFork, 0x10007, 54, kOptions), kPSD_OpenResFork, 54},
        {"openresfork53", BuildFileNumberPacket(kPSD_KillFile, 0x10007, 53, kOptions), kPSD_KillFile, 1},
        {"openresfork54", BuildFileNumberPacket(kPSD_KillFile, 0x10007, 56, kOptions), kPSD_KillFile, 54},
        {"ackfile", BuildReceivedFileAck({0x12345678, 17, 0xCBF43926}, kOptions), kPSD_ReceivedFileACK, 49},
        {"config53", BuildOutputConfig(config, 53, kOptions), kPSD_SendOutputConfig, 0},
        {"config54", BuildOutputConfig(config, 54, kOptions), kPSD_SendOutputConfig, 54},
        {"config54odd", BuildOutputConfig(odd, 55, kOptions), kPSD_SendOutputConfig, 54},
        {"requestsend51", BuildSampleRequestSend(51), kPSD_RequestSend, 52},
        {"requestsend56", BuildSampleRequestSend(56), kPSD_RequestSend, 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.packet);
        EXPECT_EQ(GetPacketClass(c.packet.data()), kClassFileTransfer);
        EXPECT_EQ(GetPacketType(c.packet.data()), c.type);
        EXPECT_EQ(GetPacketVersion(c.packet.data()), c.format);
        // Compares the whole payload, fill bytes included, so a change in padding alone fails
        // here.
        EXPECT_EQ(PayloadBytes(c.packet), Golden::Get(c.name));
    }
    for (uint16_t type : {kPSD_SendFinal, kPSD_SendFinalACK}) {
        Packet packet = BuildEmptyTransferPacket(type, kOptions);
        ASSERT_TRUE(packet);
        EXPECT_EQ(GetPacketPayloadSize(packet.data()), 0u);
        EXPECT_EQ(GetPacketType(packet.data()), type);
    }
}

TEST(TransferPackets, AJobTicketOf20000BytesGoesOutInLittleEndianPieces)
{
    if (Golden::Vectors().empty()) GTEST_SKIP() << "python3 is needed for the golden vectors";
    // Three pieces at either limit, the last one short: 2 x 8174 + 3652 and 2 x 8182 + 3636. The
    // pattern must equal seq(20000, 1) in the script.
    const auto ticket = PatternBytes(20000, 1);
    // One version on each side of 54, where the piece header grows from three 16-bit words to
    // three 32-bit ones.
    for (int16_t version : {53, 56}) {
        SCOPED_TRACE(version);
        // Both limits come to 8190 payload bytes once the allowance is added (8174 + 16 and 8182 +
        // 8), just below the 8192-byte data block in kOptions.
        const uint32_t limit = TextPieceLimit(version);
        EXPECT_EQ(limit, version >= 54 ? 8174u : 8182u);
        std::vector<uint8_t> collected(20000);
        int index = 0;
        for (uint32_t offset = 0; offset < ticket.size(); offset += limit, ++index) {
            const size_t n = std::min<size_t>(limit, ticket.size() - offset);
            TextPiece piece{20000, offset, std::span<const uint8_t>(ticket).subspan(offset, n)};
            // Both types share one layout, so the same vector serves for each.
            for (uint16_t type : {kPSD_SendJobTicket, kPSD_MetaData}) {
                Packet packet = BuildTextPiece(type, piece, version, kOptions);
                ASSERT_TRUE(packet);
                EXPECT_EQ(GetPacketVersion(packet.data()), version >= 54 ? 54 : 0);
                // The frame length: the piece rounded up to even + 46 (+ 54).
                EXPECT_EQ(GetPacketLength(packet.data()),
                          static_cast<int32_t>((n + 1) / 2 * 2 + (version >= 54 ? 54 : 46)));
                const std::string name = (version >= 54 ? "ticket56_" : "ticket53_") + std::to_string(index);
                EXPECT_EQ(PayloadBytes(packet), Golden::Get(name)) << name;

                TextPiece read;
                // The frame needs a name: read.piece is a view into it and is still used by the
                // memcpy below, when a temporary would already be gone.
                const auto frame = FrameOf(type, GetPacketVersion(packet.data()), PayloadBytes(packet));
                ASSERT_TRUE(ReadTextPiece(frame, version, read));
                EXPECT_EQ(read.total, 20000u);
                EXPECT_EQ(read.offset, offset);
                ASSERT_EQ(read.piece.size(), n);
                // Each piece lands at its own offset, so the final comparison shows that the
                // pieces join without a gap or an overlap.
                std::memcpy(collected.data() + offset, read.piece.data(), n);
            }
        }
        EXPECT_EQ(index, 3);
        EXPECT_EQ(collected, ticket);
    }
}

// ---- readers take every version's form ------------------------------------------

TEST(TransferPackets, NewFileReadsWhatItsFormatVersionCarries)
{
    if (Golden::Vectors().empty()) GTEST_SKIP() << "python3 is needed for the golden vectors";
    const auto& golden = Golden::Get("newfile");
    // The same 346-byte payload is stamped with each format version in turn. The bytes of later
    // fields are therefore present even for format 49, and the reader must leave them alone
    // because of the version, not because the payload ends.
    for (uint16_t format = 49; format <= 56; ++format) {
        SCOPED_TRACE(format);
        NewFilePayload read;
        ASSERT_TRUE(ReadNewFile(FrameOf(kPSD_NewFile, format, golden), read));
        EXPECT_EQ(read.fileIndex, 7);
        EXPECT_EQ(read.fileType, 0x54455854u);
        EXPECT_EQ(read.creator, 0x74747874u);
        EXPECT_EQ(read.createDate, 3000000000u);
        EXPECT_EQ(read.modDate, 3000000100u);
        EXPECT_EQ(read.requestValue, 0xABCDu);
        // The 64-bit fork lengths from 50 on; below, the low 32 bits.
        EXPECT_EQ(read.dataLength, format >= 50 ? 0x100002345ull : 0x2345ull);
        EXPECT_EQ(read.rsrcLength, 0x11u);
        // A field that the format does not carry stays 0, although its bytes are in the payload.
        EXPECT_EQ(read.fileId, format >= 52 ? 0x12345678u : 0u);
        // Below 54 the 16-bit file index stands in for the file number, so 0x10007 is seen as 7.
        EXPECT_EQ(read.fileNumber, format >= 54 ? 0x10007u : 7u);
        EXPECT_EQ(read.resumeOffset, format >= 56 ? 0x1000u : 0u);
    }
}

TEST(TransferPackets, EveryLayoutRoundTripsAtEveryVersion)
{
    const auto config = PatternBytes(128, 3);
    const std::vector<uint8_t> data = PatternBytes(1000, 5);
    // Needs no Python, since each builder is checked against its own reader. Both 52 and 54, where
    // the forms change, lie inside the range.
    for (int16_t version = 49; version <= 56; ++version) {
        SCOPED_TRACE(version);

        RequestSendHead head;
        std::vector<RequestSendEntry> entries;
        Packet request = BuildSampleRequestSend(version);
        // The format version is 52 at every protocol version, so the reader takes the head size,
        // 22 or 26 bytes, from `version`. Passing a version other than the builder's would shift
        // all the entries.
        ASSERT_TRUE(ReadRequestSend(FrameOf(kPSD_RequestSend, 52, PayloadBytes(request)), version, head, entries));
        EXPECT_EQ(head.sequence, 4);
        EXPECT_EQ(head.last, 1);
        EXPECT_EQ(head.entryCount, 2);
        EXPECT_EQ(head.listCount, 2u);
        // 0x100000005 + 10 does not fit in 31 bits: the narrow total reads as the limit, and only
        // the 64-bit total below is exact.
        EXPECT_EQ(head.totalBytes32, kTransferSize31Limit);
        EXPECT_EQ(head.totalBytes, 0x100000005ull + 10);
        const auto expected = SampleEntries();
        ASSERT_EQ(entries.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(entries[i].name, expected[i].name);
            EXPECT_EQ(entries[i].relPath, expected[i].relPath);
            EXPECT_EQ(entries[i].originatingContact, expected[i].originatingContact);
            EXPECT_EQ(entries[i].forwardTo, expected[i].forwardTo);
            EXPECT_EQ(entries[i].serviceText, expected[i].serviceText);
            EXPECT_EQ(entries[i].dataLength, expected[i].dataLength);
            EXPECT_EQ(entries[i].rsrcLength, expected[i].rsrcLength);
            EXPECT_EQ(entries[i].fileId32, expected[i].fileId32);
            EXPECT_EQ(entries[i].jobId, expected[i].jobId);
            EXPECT_EQ(entries[i].finderFlags, expected[i].finderFlags);
            EXPECT_EQ(entries[i].createDate, expected[i].createDate);
            EXPECT_EQ(entries[i].modDate, expected[i].modDate);
        }

        AckSendPacket ack;
        Packet entryPacket = BuildSampleAckSend(version);
        ASSERT_TRUE(ReadAckSend(FrameOf(kPSD_AckSend, 52, PayloadBytes(entryPacket)), version, ack));
        EXPECT_FALSE(ack.isDecision);
        EXPECT_EQ(ack.head.fileCount, version >= 52 ? 40000u : 32767u);
        ASSERT_EQ(ack.entries.size(), 2u);
        EXPECT_EQ(ack.entries[1].resumeOffset, 0x123456789ull);
        Packet decision = BuildAckSendDecision({5, 2, 0, 0, 0, 1, 3}, SampleDecision(true), version, kOptions);
        // Reads into the same `ack` that has just held entries, so the reader must set isDecision
        // anew on each call.
        ASSERT_TRUE(ReadAckSend(FrameOf(kPSD_AckSend, 52, PayloadBytes(decision)), version, ack));
        EXPECT_TRUE(ack.isDecision);
        EXPECT_EQ(ack.decision.code, kDecisionNoSpace);
        EXPECT_EQ(ack.decision.shortfall, 0x123456789ull);
        EXPECT_EQ(ack.decision.shortfall32, kTransferSize31Limit);
        EXPECT_EQ(ack.decision.compressors, std::vector<uint16_t>{kCompressorZlib});

        for (uint16_t code : {kBlockPlain, kBlockCompressedPart, kBlockCompressedLast}) {
            NewBlockPayload block{code, 0x18000, 0x12345678, true, data};
            Packet packet = BuildNewBlock(block, version, kOptions);
            ASSERT_TRUE(packet);
            NewBlockPayload read;
            // The frame keeps the format version the builder stamped, 1 or 54, and is named
            // because read.data points into it.
            const auto frame = FrameOf(kPSD_NewBlock, GetPacketVersion(packet.data()), PayloadBytes(packet));
            ASSERT_TRUE(ReadNewBlock(frame, version, read));  // a view into `frame`
            EXPECT_EQ(read.compression, code);
            EXPECT_EQ(read.ratio, 0x18000u);
            EXPECT_EQ(read.crc, 0x12345678u);
            EXPECT_EQ(std::vector<uint8_t>(read.data.begin(), read.data.end()), data);
        }

        for (uint16_t type : {kPSD_OpenResFork, kPSD_KillFile}) {
            Packet packet = BuildFileNumberPacket(type, 0x10007, version, kOptions);
            uint32_t number = 0;
            // This reader is not given a protocol version, so it can choose between the 16-bit and
            // the 32-bit number only by the frame's format version. That must therefore be the
            // builder's own.
            ASSERT_TRUE(ReadFileNumberPacket(FrameOf(type, GetPacketVersion(packet.data()), PayloadBytes(packet)),
                                             number));
            EXPECT_EQ(number, version >= 54 ? 0x10007u : 7u);
        }

        std::span<const uint8_t> bytes;
        // Stamped 0 even where the builder writes 54, so the width of the length field has to
        // follow from the `version` argument. The frame is a named variable because `bytes` views
        // it.
        const auto frame = FrameOf(kPSD_SendOutputConfig, 0, PayloadBytes(BuildOutputConfig(config, version, kOptions)));
        ASSERT_TRUE(ReadOutputConfig(frame, version, bytes));
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), config);
    }

    // The remaining layouts are built without a version argument, so one pass outside the loop is
    // enough.
    NewFilePayload newFile;
    ASSERT_TRUE(ReadNewFile(FrameOf(kPSD_NewFile, 56, PayloadBytes(BuildNewFile(SampleNewFile(), kOptions))), newFile));
    EXPECT_EQ(newFile.dataLength, SampleNewFile().dataLength);
    AbortReceivePayload abort;
    ASSERT_TRUE(ReadAbortReceive(
        FrameOf(kPSD_AbortReceive, 1, PayloadBytes(BuildAbortReceive({3, 14, std::string(300, 'x'), 1, 2}, kOptions))),
        abort));
    // The name area is 256 bytes, one for the length and up to 255 for the text, so a name of 300
    // is shortened and not refused.
    EXPECT_EQ(abort.name, std::string(255, 'x'));
    ReceivedFileAckPayload ackFile;
    ASSERT_TRUE(ReadReceivedFileAck(
        FrameOf(kPSD_ReceivedFileACK, 49, PayloadBytes(BuildReceivedFileAck({1, 2, 3}, kOptions))), ackFile));
    EXPECT_EQ(ackFile.crc, 3u);
}

// ---- packing ----------------------------------------------------------------------

TEST(TransferPackets, RequestSendAndAckSendFillPacketsUpToTheBlockSize)
{
    RequestSendEntry entry;
    entry.name = std::string(40, 'n');  // 42 bytes, + 2 for the path and each empty text
    // The size used for planning is 8 bytes more than the entry writes, 222 against 214, because
    // it counts 172 for the 164 fixed bytes. The packing count below depends on it.
    EXPECT_EQ(RequestSendEntrySize(entry), 42u + 2 + 2 + 2 + 2 + 172);
    RequestSendBuilder requests(56, 512);
    int packed = 0;
    // Traced with 224 bytes asked for each time: 26 + 224 = 250 and 240 + 224 = 464 stay below
    // 512, but 454 + 224 = 678 does not, so the loop ends after two entries.
    while (requests.Fits(entry)) {
        requests.Append(entry);
        ++packed;
    }
    // 26 + k x 214 bytes in use (the texts take 50, the fixed fields 164):
    // the next entry's 2 + 222 must stay below 512.
    EXPECT_EQ(packed, 2);
    // An empty packet takes an entry however long.
    RequestSendBuilder tiny(56, 64);
    EXPECT_TRUE(tiny.Fits(entry));

    // A block of 60 bytes: the head of 20, three plain entries of 8 and one entry of 16 with an
    // offset. Here an exact fill is allowed, 44 + 16 = 60, whereas a RequestSend must stay below
    // its block size.
    AckSendBuilder acks(56, 20 + 3 * 8 + 16);
    acks.Append({1, 1, 0});
    acks.Append({2, 1, 0});
    acks.Append({3, 1, 0});
    EXPECT_TRUE(acks.Fits({4, kVerdictResumeRsrc | 1, 5}));
    acks.Append({4, kVerdictResumeRsrc | 1, 5});
    EXPECT_FALSE(acks.Fits({5, 1, 0})) << "an entry never runs past the block";
}

// ---- refusals -----------------------------------------------------------------------

// A reader run over every payload cut shorter than `needed` must refuse it,
// and take it from `needed` bytes on.
void ExpectCutsRefused(const char* name, const std::vector<uint8_t>& frame, size_t needed,
                       const std::function<bool(ReceivedFrame)>& read)
{
    SCOPED_TRACE(name);
    // The payload size announced in the head. Where it exceeds `needed`, the rest is padding, and
    // a reader must accept a frame that has lost some or all of it.
    const size_t whole = GetPacketPayloadSize(frame.data());
    // Each cut frame is a temporary that dies with the call, so a view the reader stores, such as
    // block.data or piece.piece, must not be used afterwards. Only the returned bool counts here.
    for (size_t length = 0; length < needed; ++length)
        EXPECT_FALSE(read(Cut(frame, length))) << "cut to " << length;
    for (size_t length = needed; length <= whole; ++length)
        EXPECT_TRUE(read(Cut(frame, length))) << "cut to " << length;
}

TEST(TransferPackets, PayloadsThatEndEarlyAreRefusedAtEveryLength)
{
    const std::vector<uint8_t> data = PatternBytes(300, 2);
    // Chosen to lie on both sides of the changes at 52 and 54.
    for (int16_t version : {49, 51, 52, 53, 54, 56}) {
        SCOPED_TRACE(version);
        const bool second = version >= 54;
        RequestSendHead head;
        std::vector<RequestSendEntry> entries;
        const auto request = FrameOf(kPSD_RequestSend, 52, PayloadBytes(BuildSampleRequestSend(version)));
        // RequestSend has no padding at its end, so every byte is needed and only the full length
        // is accepted.
        ExpectCutsRefused("RequestSend", request, GetPacketPayloadSize(request.data()),
                          [&](ReceivedFrame f) { return ReadRequestSend(f, version, head, entries); });

        AckSendPacket ack;
        const auto acks = FrameOf(kPSD_AckSend, 52, PayloadBytes(BuildSampleAckSend(version)));
        // The head, then one entry of 8 bytes and one of 16.
        ExpectCutsRefused("AckSend entries", acks, AckSendHeadSize(version) + 24,
                          [&](ReceivedFrame f) { return ReadAckSend(f, version, ack); });
        const auto decision = FrameOf(
            kPSD_AckSend, 52,
            PayloadBytes(BuildAckSendDecision({5, 2, 0, 0, 0, 1, 3}, SampleDecision(true), version, kOptions)));
        // The head, the 52-byte decision block, a 2-byte compressor count and one 2-byte
        // compressor.
        ExpectCutsRefused("AckSend decision", decision, AckSendHeadSize(version) + 56,
                          [&](ReceivedFrame f) { return ReadAckSend(f, version, ack); });

        NewBlockPayload block;
        const auto newBlock = FrameOf(kPSD_NewBlock, second ? 54 : 1,
                                      PayloadBytes(BuildNewBlock({3, kRatioOne, 1, true, data}, version, kOptions)));
        // The second form keeps its 16 bytes of fields before the data. The first has 4 before and
        // 10 after it, so a cut behind the data but inside those 10 must be refused too.
        ExpectCutsRefused("NewBlock", newBlock, second ? 16 + 300 : 4 + 300 + 10,
                          [&](ReceivedFrame f) { return ReadNewBlock(f, version, block); });

        std::span<const uint8_t> bytes;
        const auto config =
            FrameOf(kPSD_SendOutputConfig, 0, PayloadBytes(BuildOutputConfig(PatternBytes(128, 1), version, kOptions)));
        ExpectCutsRefused("OutputConfig", config, (second ? 4 : 2) + 128,
                          [&](ReceivedFrame f) { return ReadOutputConfig(f, version, bytes); });

        TextPiece piece;
        const auto text = FrameOf(
            kPSD_MetaData, 0, PayloadBytes(BuildTextPiece(kPSD_MetaData, {500, 100, data}, version, kOptions)));
        // A header of three words, 32-bit or 16-bit, and the 300 data bytes. Offset 100 plus 300
        // stays inside the total of 500, so only the cut can cause a refusal.
        ExpectCutsRefused("MetaData", text, (second ? 12 : 6) + 300,
                          [&](ReceivedFrame f) { return ReadTextPiece(f, version, piece); });

        uint32_t number = 0;
        const auto kill = FrameOf(kPSD_KillFile, second ? 54 : 1,
                                  PayloadBytes(BuildFileNumberPacket(kPSD_KillFile, 9, version, kOptions)));
        ExpectCutsRefused("KillFile", kill, second ? 4 : 2,
                          [&](ReceivedFrame f) { return ReadFileNumberPacket(f, number); });
    }

    NewFilePayload newFile;
    const auto newFilePayload = PayloadBytes(BuildNewFile(SampleNewFile(), kOptions));
    // The bytes each format needs from the same 346-byte payload: 286 for the base, 16 more for
    // two 64-bit fork lengths, 4 for the file id, 4 for the file number and 8 for the resume
    // offset. The 28 bytes at the end are not required by any of them.
    for (const auto& [format, needed] : std::vector<std::pair<uint16_t, size_t>>{
             {49, 286}, {50, 302}, {52, 306}, {54, 310}, {56, 318}}) {
        ExpectCutsRefused("NewFile", FrameOf(kPSD_NewFile, format, newFilePayload), needed,
                          [&](ReceivedFrame f) { return ReadNewFile(f, newFile); });
    }
    AbortReceivePayload abort;
    // 4 + 256 + 6 = 266: the fixed name area must be there in full, even for a name of one letter.
    ExpectCutsRefused("AbortReceive",
                      FrameOf(kPSD_AbortReceive, 1, PayloadBytes(BuildAbortReceive({1, 2, "n", 3, 4}, kOptions))), 266,
                      [&](ReceivedFrame f) { return ReadAbortReceive(f, abort); });
    uint16_t sequence = 0;
    ExpectCutsRefused("AbortSend", FrameOf(kPSD_AbortSend, 0, PayloadBytes(BuildAbortSend(1, kOptions))), 2,
                      [&](ReceivedFrame f) { return ReadAbortSend(f, sequence); });
    ReceivedFileAckPayload ackFile;
    ExpectCutsRefused("ReceivedFileACK",
                      FrameOf(kPSD_ReceivedFileACK, 49, PayloadBytes(BuildReceivedFileAck({1, 2, 3}, kOptions))), 12,
                      [&](ReceivedFrame f) { return ReadReceivedFileAck(f, ackFile); });
}

TEST(TransferPackets, CountsLengthsAndOffsetsBeyondThePayloadAreRefused)
{
    const auto data = PatternBytes(64, 4);
    // Each case changes one number of a good payload (offsets into the
    // payload, big-endian unless `little`) and must then be refused.
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        // The entry count lies at offset 8 in both the RequestSend and the AckSend head. The
        // compressor count follows the 20-byte head and the 52-byte block. The name case aims at
        // the second entry's length byte: after a 26-byte head, the first entry takes 6 + 4 x 2 +
        // 164 = 178 bytes.
        size_t at;
        int width;
        uint32_t value;
        bool little;
        // The readers capture the output variables below by reference, so those are declared
        // before the table and must outlive it.
        std::function<bool(ReceivedFrame)> read;
        uint16_t type;
        uint16_t format;
    };
    RequestSendHead head;
    std::vector<RequestSendEntry> entries;
    AckSendPacket ack;
    NewBlockPayload block;
    std::span<const uint8_t> bytes;
    TextPiece piece;
    const auto decision =
        PayloadBytes(BuildAckSendDecision({5, 2, 0, 0, 0, 1, 3}, SampleDecision(true), 56, kOptions));
    // The job-ticket numbers each break one rule against a total of 100 and 64 data bytes. Offset
    // 37 ends at 101. Offset 0xFFFFFFF0 plus 64 wraps to 48 in 32 bits, which a check on the
    // wrapped sum would let through. Length 80 is within the total but needs 12 + 80 = 92 bytes of
    // an 80-byte payload.
    const Case cases[] = {
        {"RequestSend: a third entry that is not there", PayloadBytes(BuildSampleRequestSend(56)), 8, 2, 3, false,
         [&](ReceivedFrame f) { return ReadRequestSend(f, 56, head, entries); }, kPSD_RequestSend, 52},
        {"RequestSend: 65535 entries", PayloadBytes(BuildSampleRequestSend(51)), 8, 2, 0xFFFF, false,
         [&](ReceivedFrame f) { return ReadRequestSend(f, 51, head, entries); }, kPSD_RequestSend, 52},
        {"RequestSend: a name longer than the payload", PayloadBytes(BuildSampleRequestSend(56)), 26 + 178, 1, 255, false,
         [&](ReceivedFrame f) { return ReadRequestSend(f, 56, head, entries); }, kPSD_RequestSend, 52},
        {"AckSend: a third entry", PayloadBytes(BuildSampleAckSend(56)), 8, 2, 3, false,
         [&](ReceivedFrame f) { return ReadAckSend(f, 56, ack); }, kPSD_AckSend, 52},
        {"AckSend: more compressors than bytes", decision, 20 + 52, 2, 2, false,
         [&](ReceivedFrame f) { return ReadAckSend(f, 56, ack); }, kPSD_AckSend, 52},
        {"AckSend: 32767 compressors", decision, 20 + 52, 2, 32767, false,
         [&](ReceivedFrame f) { return ReadAckSend(f, 56, ack); }, kPSD_AckSend, 52},
        {"NewBlock 54: a length past the payload",
         PayloadBytes(BuildNewBlock({0, kRatioOne, 0, true, data}, 56, kOptions)), 2, 4, 0xFFFFFFFF, false,
         [&](ReceivedFrame f) { return ReadNewBlock(f, 56, block); }, kPSD_NewBlock, 54},
        {"NewBlock 1: a length past the payload",
         PayloadBytes(BuildNewBlock({0, kRatioOne, 0, true, data}, 53, kOptions)), 2, 2, 71, false,
         [&](ReceivedFrame f) { return ReadNewBlock(f, 53, block); }, kPSD_NewBlock, 1},
        {"OutputConfig: a length past the payload", PayloadBytes(BuildOutputConfig(data, 54, kOptions)), 0, 4, 69,
         false, [&](ReceivedFrame f) { return ReadOutputConfig(f, 54, bytes); }, kPSD_SendOutputConfig, 54},
        {"JobTicket: a piece beyond its total",
         PayloadBytes(BuildTextPiece(kPSD_SendJobTicket, {100, 0, data}, 56, kOptions)), 4, 4, 37, true,
         [&](ReceivedFrame f) { return ReadTextPiece(f, 56, piece); }, kPSD_SendJobTicket, 54},
        {"JobTicket: an offset that wraps",
         PayloadBytes(BuildTextPiece(kPSD_SendJobTicket, {100, 0, data}, 56, kOptions)), 4, 4, 0xFFFFFFF0, true,
         [&](ReceivedFrame f) { return ReadTextPiece(f, 56, piece); }, kPSD_SendJobTicket, 54},
        {"JobTicket: a piece longer than the payload",
         PayloadBytes(BuildTextPiece(kPSD_SendJobTicket, {100, 0, data}, 56, kOptions)), 8, 4, 80, true,
         [&](ReceivedFrame f) { return ReadTextPiece(f, 56, piece); }, kPSD_SendJobTicket, 54},
        {"MetaData: a total above the limit",
         PayloadBytes(BuildTextPiece(kPSD_MetaData, {100, 0, data}, 56, kOptions)), 0, 4, kTextPiecesTotalLimit + 1,
         false, [&](ReceivedFrame f) { return ReadTextPiece(f, 56, piece); }, kPSD_MetaData, 54},
        {"MetaData 0: a piece beyond its total",
         PayloadBytes(BuildTextPiece(kPSD_MetaData, {100, 0, data}, 53, kOptions)), 2, 2, 40, false,
         [&](ReceivedFrame f) { return ReadTextPiece(f, 53, piece); }, kPSD_MetaData, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> payload = c.payload;
        // Shows that the payload is good before the change, so the refusal below is due to the one
        // number overwritten.
        ASSERT_TRUE(c.read(FrameOf(c.type, c.format, payload))) << "the unchanged payload";
        uint8_t* p = payload.data() + c.at;
        // Handles widths 1, 2 and 4 only. A case with another width would leave the payload as it
        // was and then fail, because the reader accepts it.
        if (c.width == 1) p[0] = static_cast<uint8_t>(c.value);
        if (c.width == 2) StoreBig16(p, static_cast<uint16_t>(c.value));
        if (c.width == 4 && c.little) StoreLittle32(p, c.value);
        if (c.width == 4 && !c.little) StoreBig32(p, c.value);
        EXPECT_FALSE(c.read(FrameOf(c.type, c.format, payload)));
    }
}

TEST(TransferPackets, BuildersRefuseWhatTheirFormCannotCarry)
{
    // Too long for a 16-bit length, whose maximum is 65535, so the first forms cannot describe it.
    const auto big = PatternBytes(70000, 1);
    // The first NewBlock form has a 16-bit length; a frame without the 32-bit
    // length field cannot exceed 0x7FFF.
    EXPECT_FALSE(BuildNewBlock({0, kRatioOne, 0, true, big}, 53, kOptions));
    EXPECT_TRUE(BuildNewBlock({0, kRatioOne, 0, true, big}, 54, kOptions));
    // The same block that passes just above. With a 512-byte data block the frame has no 32-bit
    // length field, so 70000 bytes are too many.
    EXPECT_FALSE(BuildNewBlock({0, kRatioOne, 0, true, big}, 54, FrameOptions{1, 512}));
    EXPECT_FALSE(BuildOutputConfig(big, 53, kOptions));
    // Pieces: no larger than the limit, never beyond the total.
    const auto piece = PatternBytes(TextPieceLimit(56) + 1, 1);
    // One byte over the piece limit, with a total of 100000 so that the total cannot be the reason
    // for the refusal.
    EXPECT_FALSE(BuildTextPiece(kPSD_MetaData, {100000, 0, piece}, 56, kOptions));
    // Offset 5 plus 6 bytes ends at 11, one past the total of 10.
    EXPECT_FALSE(BuildTextPiece(kPSD_MetaData, {10, 5, PatternBytes(6, 1)}, 56, kOptions));
    // The piece itself is small, but a total of 70000 does not fit the 16-bit total used below
    // version 54.
    EXPECT_FALSE(BuildTextPiece(kPSD_MetaData, {70000, 0, PatternBytes(6, 1)}, 53, kOptions));
}

// The largest NewBlock part a frame can carry, exactly at the limit: a frame
// without the 32-bit length (a 512-byte data block, at any version) ends at
// 0x7FFF bytes, and so does every first-form block.
TEST(TransferPackets, TheNewBlockDataLimitIsTheLargestPartTheFrameCarries)
{
    struct Case {
        int16_t version;
        int32_t dataBlock;
        uint32_t limit;
    };
    // The finite limits follow from 0x7FFF = 32767. A head of 38 bytes and the allowance give 38 +
    // 16 + 32712 = 32766 for the first form and 38 + 18 + 32710 = 32766 for the second, and two
    // more data bytes make 32768.
    const Case cases[] = {
        {53, 512, 32712}, {53, 8192, 32712}, {54, 512, 32710}, {56, 512, 32710}, {56, 8192, UINT32_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.dataBlock));
        const FrameOptions options{1, c.dataBlock};
        const uint32_t limit = NewBlockDataLimit(c.version, options);
        EXPECT_EQ(limit, c.limit);
        // UINT32_MAX stands for no limit. The case ends here because building a part of that size
        // would need about 4 GB of memory.
        if (limit == UINT32_MAX) continue;
        EXPECT_TRUE(BuildNewBlock({0, kRatioOne, 0, true, PatternBytes(limit, 1)}, c.version, options));
        // Just past the limit, a refusal is asserted only for the frames without a 32-bit length,
        // where the frame length itself overflows.
        if (c.dataBlock == 512) {
            EXPECT_FALSE(BuildNewBlock({0, kRatioOne, 0, true, PatternBytes(limit + 2, 1)}, c.version, options));
        }
    }
}

}  // namespace
