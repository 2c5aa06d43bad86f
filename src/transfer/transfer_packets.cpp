/*
 * Turns file transfer messages into packets and back. Builders either gather a payload in a vector
 * through a big-endian writer and wrap it in a frame, or make a frame of known size and store
 * fields at set offsets; an empty packet tells the caller that nothing was built. Readers check
 * lengths against the bytes present and return false on a short payload, when the output may
 * already be partly filled. Layouts vary with the common version or with the frame's own format
 * version, so both peers must work from the same common version. The two list builders hold state
 * between calls: ask Fits, then Append, and let Finish emit the packet and empty the builder.
 */
#include "transfer/transfer_packets.h"

#include <algorithm>
#include <cstring>

#include "runtime/debug_log.h"
#include "transfer/transfer_debug.h"

namespace {

// ---- cursors over payload bytes

// Appends big-endian numbers and texts to a growing payload.
class WireWriter {
public:
    // Holds a reference to the vector, so the vector must outlive the writer; new writers on the
    // same vector go on where the last one stopped.
    explicit WireWriter(std::vector<uint8_t>& out) : mOut(out) {}
    void U16(uint16_t v)
    {
        uint8_t b[2];
        StoreBig16(b, v);
        mOut.insert(mOut.end(), b, b + 2);
    }
    void U32(uint32_t v)
    {
        uint8_t b[4];
        StoreBig32(b, v);
        mOut.insert(mOut.end(), b, b + 4);
    }
    void U64(uint64_t v)
    {
        uint8_t b[8];
        StoreBig64(b, v);
        mOut.insert(mOut.end(), b, b + 8);
    }
    void Zeros(size_t n) { mOut.insert(mOut.end(), n, 0); }
    // Length byte and at most 255 bytes, padded to an even length.
    void PascalEven(const std::string& text)
    {
        // The cut keeps the length within its single byte. PaddedPascal applies the same limit,
        // and the two must stay in step.
        const size_t n = std::min(text.size(), kRequestSendTextLimit);
        mOut.push_back(static_cast<uint8_t>(n));
        mOut.insert(mOut.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
        // The length byte counts towards evenness: "ab" makes 3 bytes and gets a zero, "abc" makes
        // 4 and gets none.
        if ((n + 1) % 2 != 0) mOut.push_back(0);
    }
    // The bytes up to the first zero, a zero, padded to an even length.
    void CStringEven(const std::string& text)
    {
        // Without a zero in the text, find gives npos, the largest size_t, and min falls back to
        // the full size.
        const size_t n = std::min(text.find('\0'), text.size());
        mOut.insert(mOut.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
        mOut.push_back(0);
        // n + 1 includes the terminator, so "ab" takes 4 bytes, "abc" also 4, and an empty text 2.
        if ((n + 1) % 2 != 0) mOut.push_back(0);
    }

private:
    std::vector<uint8_t>& mOut;
};

// Reads big-endian numbers and texts from a payload; every read past the end
// fails the reader (and later reads give zeros).
class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> bytes, size_t at = 0) : mBytes(bytes), mAt(at)
    {
        // A start past the end fails at once, which keeps the size-minus-position subtractions
        // below from wrapping.
        if (at > bytes.size()) mOk = false;
    }
    bool ok() const { return mOk; }
    size_t position() const { return mAt; }
    size_t left() const { return mOk ? mBytes.size() - mAt : 0; }

    // The one place that moves the cursor for the other reads. It returns a pointer into the
    // payload, or null once a read has failed. The failure sticks, so a caller can read a run of
    // fields and check ok() once at the end.
    const uint8_t* Take(size_t n)
    {
        // Compares n with what is left instead of adding it to the position, so a huge n cannot
        // overflow the sum.
        if (!mOk || n > mBytes.size() - mAt) {
            mOk = false;
            return nullptr;
        }
        const uint8_t* p = mBytes.data() + mAt;
        mAt += n;
        return p;
    }
    uint16_t U16()
    {
        const uint8_t* p = Take(2);
        return p ? LoadBig16(p) : 0;
    }
    uint32_t U32()
    {
        const uint8_t* p = Take(4);
        return p ? LoadBig32(p) : 0;
    }
    uint64_t U64()
    {
        const uint8_t* p = Take(8);
        return p ? LoadBig64(p) : 0;
    }
    std::string PascalEven()
    {
        const uint8_t* length = Take(1);
        if (!length) return {};
        const uint8_t* text = Take(*length);
        if (!text) return {};
        // The padding byte must be present too: a payload that ends right after an even-length
        // text fails the reader, although that text is still returned.
        if ((size_t{*length} + 1) % 2 != 0) (void)Take(1);
        return std::string(reinterpret_cast<const char*>(text), *length);
    }
    std::string CStringEven()
    {
        if (!mOk) return {};
        const uint8_t* start = mBytes.data() + mAt;
        // The search stops at the end of the payload, so a text without its terminator fails the
        // reader instead of running on.
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(start, 0, mBytes.size() - mAt));
        if (!end) {
            mOk = false;
            return {};
        }
        const size_t n = static_cast<size_t>(end - start);
        (void)Take(n + 1);
        if ((n + 1) % 2 != 0) (void)Take(1);
        return std::string(reinterpret_cast<const char*>(start), n);
    }

private:
    std::span<const uint8_t> mBytes;
    size_t mAt;
    bool mOk = true;
};

uint8_t* PayloadBytes(Packet& packet)
{
    return GetPacketData(packet.data());
}

// A frame carrying exactly `payload` (allowance rounded up to even).
Packet FrameWith(uint16_t type, const std::vector<uint8_t>& payload, const FrameOptions& options,
                 uint16_t formatVersion)
{
    Packet packet = MakeFrame(kClassFileTransfer, type, static_cast<int32_t>(payload.size()), options, formatVersion);
    if (packet && !payload.empty()) std::memcpy(PayloadBytes(packet), payload.data(), payload.size());
    return packet;
}

// A frame without the 32-bit length cannot be longer than 0x7FFF.
bool FrameFits(uint64_t allowance, const FrameOptions& options)
{
    // Works in 64 bits so that a large allowance cannot wrap, and counts an odd allowance as the
    // next even one (5 as 6). A data block size of 512 selects the short frame. The limit for the
    // long one stays 64 below 0x7FFFFFFF, so allowances that pass also fit the int32_t that
    // MakeFrame is given.
    const uint64_t length = ((allowance + 1) & ~uint64_t{1}) + kPacketInfoSize;
    return options.dataBlockSize != 512 ? length <= 0x7FFFFFFFull - 64 : length <= 0x7FFF;
}

// Stops at the limit instead of wrapping to a small number. Where the version has a 32-bit count
// in the same head, that one carries the exact value.
uint16_t Clamp16(uint32_t count)
{
    return static_cast<uint16_t>(std::min<uint32_t>(count, kTransferCount16Limit));
}

// The 64-bit field written to the same payload carries the exact size; this is the saturated copy
// for the 32-bit field.
uint32_t Clamp31(uint64_t size)
{
    return static_cast<uint32_t>(std::min<uint64_t>(size, kTransferSize31Limit));
}

// The size WireWriter::PascalEven will write: the cut text, its length byte and the padding. Four
// bytes of text give 5, rounded up to 6.
uint32_t PaddedPascal(const std::string& text)
{
    const uint32_t n = static_cast<uint32_t>(std::min(text.size(), kRequestSendTextLimit)) + 1;
    return (n + 1) & ~1u;
}

// The size WireWriter::CStringEven will write, ending at the first zero as it does; an empty text
// gives 1, rounded up to 2.
uint32_t PaddedCString(const std::string& text)
{
    const uint32_t n = static_cast<uint32_t>(std::min(text.find('\0'), text.size())) + 1;
    return (n + 1) & ~1u;
}

// The fixed fields of a RequestSend entry, and what the packing rule counts.
constexpr uint32_t kRequestSendEntryFixed = 164;
// Append writes 12 + 4 + 16 + 4 + 8 + 120 = 164 bytes besides the texts. The packing rule counts
// 172, so it sets aside 8 bytes more than an entry takes.
constexpr uint32_t kRequestSendEntryAllowance = 172;
// Includes the two dates at its start, which is why the writer and the reader both handle 128 - 8
// = 120 bytes after them.
constexpr uint32_t kRequestSendDateBlock = 128;

// The decision block before its compressor codes.
constexpr uint32_t kDecisionBlockSize = 54;

}  // namespace

// ---- RequestSend -------------------------------------------------------------

uint32_t RequestSendHeadSize(int16_t commonVersion)
{
    // Five 16-bit fields, one 32-bit and one 64-bit total make 22; the 32-bit list count adds 4.
    // This must match what Finish writes.
    return commonVersion >= kTransferVersionFileCount ? 26 : 22;
}

uint32_t RequestSendEntrySize(const RequestSendEntry& entry)
{
    return PaddedPascal(entry.name) + PaddedCString(entry.relPath) + PaddedPascal(entry.originatingContact) +
           PaddedPascal(entry.forwardTo) + PaddedPascal(entry.serviceText) + kRequestSendEntryAllowance;
}

RequestSendBuilder::RequestSendBuilder(int16_t commonVersion, int32_t blockSize)
    : mCommonVersion(commonVersion), mBlockSize(blockSize)
{
}

// An empty builder accepts any entry, so one that is larger than a block still travels, alone in
// its packet, and a caller's loop always moves on.
bool RequestSendBuilder::Fits(const RequestSendEntry& entry) const
{
    if (mEntries == 0) return true;
    // Keeps the number of entries within the 16-bit count in the head.
    if (mEntries >= kTransferCount16Limit) return false;
    const uint64_t used = RequestSendHeadSize(mCommonVersion) + mEntryBytes.size();
    // With a block size of 512, the 26-byte head and entries whose five texts are empty, an entry
    // counts 10 + 172 = 182 but takes 174. After one entry 200 + 2 + 182 = 384 fits; after two,
    // 374 + 2 + 182 = 558 does not. A negative block size counts as 0, which gives one entry per
    // packet.
    return used + 2 + RequestSendEntrySize(entry) < static_cast<uint64_t>(std::max(mBlockSize, 0));
}

// The order of these writes is the wire layout, and ReadRequestSend has to read in the same order.
// Nothing is checked here, so ask Fits first.
void RequestSendBuilder::Append(const RequestSendEntry& entry)
{
    WireWriter w(mEntryBytes);
    w.PascalEven(entry.name);
    w.U32(entry.dataLength32);
    w.U32(entry.fileType);
    w.U32(entry.fileId32);
    w.CStringEven(entry.relPath);
    w.PascalEven(entry.originatingContact);
    w.PascalEven(entry.forwardTo);
    w.U32(entry.jobId);
    w.PascalEven(entry.serviceText);
    w.U64(entry.dataLength);
    w.U64(entry.rsrcLength);
    w.U16(entry.entryVersion);
    w.U16(entry.finderFlags);
    w.U32(entry.createDate);
    w.U32(entry.modDate);
    w.Zeros(kRequestSendDateBlock - 8);
    ++mEntries;
}

Packet RequestSendBuilder::Finish(const RequestSendHead& head, const FrameOptions& options)
{
    debugLog(kTransferDebugModule, 2, "psd_bsRequestSend\n");
    std::vector<uint8_t> payload;
    payload.reserve(RequestSendHeadSize(mCommonVersion) + mEntryBytes.size());
    WireWriter w(payload);
    w.U16(head.sequence);
    w.U16(head.user);
    w.U16(head.last);
    w.U16(Clamp16(head.listCount));
    w.U16(mEntries);
    w.U32(Clamp31(head.totalBytes));
    w.U64(head.totalBytes);
    if (mCommonVersion >= kTransferVersionFileCount) w.U32(head.listCount);
    payload.insert(payload.end(), mEntryBytes.begin(), mEntryBytes.end());
    // Emptied before the size check: when Finish returns an empty packet the entries are gone too,
    // and the caller has to append them again.
    mEntryBytes.clear();
    mEntries = 0;
    if (!FrameFits(payload.size(), options)) return {};
    return FrameWith(kPSD_RequestSend, payload, options, kRequestSendFormatVersion);
}

// On false, head may be partly overwritten and entries may hold those read before the payload ran
// out.
bool ReadRequestSend(ReceivedFrame frame, int16_t commonVersion, RequestSendHead& head,
                     std::vector<RequestSendEntry>& entries)
{
    debugLog(kTransferDebugModule, 2, "psd_bsRequestSend\n");
    WireReader r(PayloadOf(frame));
    head.sequence = r.U16();
    head.user = r.U16();
    head.last = r.U16();
    head.listCount16 = r.U16();
    head.entryCount = r.U16();
    head.totalBytes32 = r.U32();
    head.totalBytes = r.U64();
    // Older peers send only the 16-bit count, which stops at its limit, so a very long list shows
    // here as that limit.
    head.listCount = commonVersion >= kTransferVersionFileCount ? r.U32() : head.listCount16;
    if (!r.ok()) return false;

    entries.clear();
    // Sized by the bytes present (an entry takes at least 164 + 8 bytes).
    entries.reserve(std::min<size_t>(head.entryCount, r.left() / (kRequestSendEntryFixed + 8) + 1));
    for (uint32_t i = 0; i < head.entryCount; ++i) {
        RequestSendEntry e;
        e.name = r.PascalEven();
        e.dataLength32 = r.U32();
        e.fileType = r.U32();
        e.fileId32 = r.U32();
        e.relPath = r.CStringEven();
        e.originatingContact = r.PascalEven();
        e.forwardTo = r.PascalEven();
        e.jobId = r.U32();
        e.serviceText = r.PascalEven();
        e.dataLength = r.U64();
        e.rsrcLength = r.U64();
        e.entryVersion = r.U16();
        const uint16_t flags = r.U16();
        const uint32_t created = r.U32();
        const uint32_t modified = r.U32();
        (void)r.Take(kRequestSendDateBlock - 8);
        // Also ends the loop early when entryCount promises more entries than the payload holds.
        if (!r.ok()) return false;
        // The flags and dates are read from the payload whatever the entry version, to keep the
        // cursor in step, but they count only from version 1 and version 2 on; before that they
        // become 0.
        e.finderFlags = e.entryVersion >= 1 ? flags : 0;
        e.createDate = e.entryVersion >= 2 ? created : 0;
        e.modDate = e.entryVersion >= 2 ? modified : 0;
        entries.push_back(std::move(e));
    }
    return true;
}

// ---- AckSend -----------------------------------------------------------------

uint32_t AckSendHeadSize(int16_t commonVersion)
{
    // Six 16-bit fields make 12; the newer head adds the 32-bit file count and four zero bytes.
    return commonVersion >= kTransferVersionFileCount ? 20 : 12;
}

// An entry is an id and a verdict, 8 bytes, and either resume bit adds a 64-bit offset. The
// builder and the reader both ask this function whether the offset is there, so the verdict must
// be set before it is called.
uint32_t AckSendEntrySize(const AckSendEntry& entry)
{
    return (entry.verdict & (kVerdictResumeData | kVerdictResumeRsrc)) != 0 ? 16 : 8;
}

namespace {

// last and entries are passed apart from the head because a decision packet fixes them at 1 and 0,
// whatever the head says.
void WriteAckSendHead(WireWriter& w, const AckSendHead& head, uint16_t last, uint16_t entries, int16_t commonVersion)
{
    w.U16(head.sequence);
    w.U16(head.user);
    w.U16(last);
    w.U16(Clamp16(head.fileCount));
    w.U16(entries);
    w.U16(head.replace);
    if (commonVersion >= kTransferVersionFileCount) {
        w.U32(head.fileCount);
        w.Zeros(4);
    }
}

}  // namespace

AckSendBuilder::AckSendBuilder(int16_t commonVersion, int32_t blockSize)
    : mCommonVersion(commonVersion), mBlockSize(blockSize)
{
}

bool AckSendBuilder::Fits(const AckSendEntry& entry) const
{
    if (mEntries == 0) return true;
    if (mEntries >= kTransferCount16Limit) return false;
    const uint64_t used = AckSendHeadSize(mCommonVersion) + mEntryBytes.size();
    // Unlike the RequestSend rule, this one lets a packet fill the block exactly. With the 20-byte
    // head and a block size of 512, 61 entries of 8 bytes make 508, and a 62nd would make 516.
    return used + AckSendEntrySize(entry) <= static_cast<uint64_t>(std::max(mBlockSize, 0));
}

void AckSendBuilder::Append(const AckSendEntry& entry)
{
    WireWriter w(mEntryBytes);
    w.U32(entry.fileId);
    w.U32(entry.verdict);
    if (AckSendEntrySize(entry) == 16) w.U64(entry.resumeOffset);
    ++mEntries;
}

// Do not finish with head.last set and no entries: ReadAckSend takes that combination for a
// decision and would look for the decision block.
Packet AckSendBuilder::Finish(const AckSendHead& head, const FrameOptions& options)
{
    std::vector<uint8_t> payload;
    WireWriter w(payload);
    WriteAckSendHead(w, head, head.last, mEntries, mCommonVersion);
    payload.insert(payload.end(), mEntryBytes.begin(), mEntryBytes.end());
    mEntryBytes.clear();
    mEntries = 0;
    if (!FrameFits(payload.size(), options)) return {};
    return FrameWith(kPSD_AckSend, payload, options, kAckSendFormatVersion);
}

Packet BuildAckSendDecision(const AckSendHead& head, const AckSendDecision& decision, int16_t commonVersion,
                            const FrameOptions& options)
{
    debugLog(kTransferDebugModule, 2, "psd_bsAckSend30\n");
    // The number of codes has to fit the 16-bit count written before them.
    if (decision.compressors.size() > kTransferCount16Limit) return {};
    std::vector<uint8_t> payload;
    WireWriter w(payload);
    WriteAckSendHead(w, head, 1, 0, commonVersion);
    w.U16(decision.accept);
    w.U16(decision.replace);
    w.U16(decision.willReplace);
    w.U16(decision.code);
    w.U16(decision.value);
    w.U16(decision.sequence);
    // A saturated copy for the 32-bit field; the full shortfall follows as 64 bits further on.
    w.U32(Clamp31(decision.shortfall));
    w.U16(decision.compressionField);
    w.U16(0);
    w.U64(decision.shortfall);
    w.Zeros(24);
    // Closes the 54 bytes that come before the codes.
    w.U16(static_cast<uint16_t>(decision.compressors.size()));
    for (uint16_t code : decision.compressors)
        w.U16(code);
    // An empty list still gets one zero code's worth of bytes after its count, so the payload is
    // as long as with a single code. The reader goes by the count of 0 and ignores them.
    if (decision.compressors.empty()) w.Zeros(2);
    return FrameWith(kPSD_AckSend, payload, options, kAckSendFormatVersion);
}

// Reads both forms of the packet. For an entry list out.decision is left as it was, and for a
// decision out.entries is empty, so look at out.isDecision first.
bool ReadAckSend(ReceivedFrame frame, int16_t commonVersion, AckSendPacket& out)
{
    WireReader r(PayloadOf(frame));
    AckSendHead& head = out.head;
    head.sequence = r.U16();
    head.user = r.U16();
    head.last = r.U16();
    head.fileCount16 = r.U16();
    head.entryCount = r.U16();
    head.replace = r.U16();
    if (commonVersion >= kTransferVersionFileCount) {
        head.fileCount = r.U32();
        (void)r.Take(4);
    } else {
        head.fileCount = head.fileCount16;
    }
    if (!r.ok()) return false;

    out.entries.clear();
    // No field names the form; a last packet without entries is the decision.
    out.isDecision = head.last != 0 && head.entryCount == 0;
    if (!out.isDecision) {
        // Bounded by the bytes present, at 8 or more per entry, so a large entryCount in a short
        // payload cannot cause a large allocation.
        out.entries.reserve(std::min<size_t>(head.entryCount, r.left() / 8 + 1));
        for (uint32_t i = 0; i < head.entryCount; ++i) {
            AckSendEntry e;
            e.fileId = r.U32();
            e.verdict = r.U32();
            if (AckSendEntrySize(e) == 16) e.resumeOffset = r.U64();
            if (!r.ok()) return false;
            out.entries.push_back(e);
        }
        return true;
    }

    debugLog(kTransferDebugModule, 2, "psd_bsAckSend30\n");
    AckSendDecision& d = out.decision;
    d.accept = r.U16();
    d.replace = r.U16();
    d.willReplace = r.U16();
    d.code = r.U16();
    d.value = r.U16();
    d.sequence = r.U16();
    d.shortfall32 = r.U32();
    d.compressionField = r.U16();
    (void)r.U16();
    d.shortfall = r.U64();
    (void)r.Take(24);
    const uint16_t count = r.U16();
    // Checked before the reserve, so the codes are known to be present: with 5 bytes left, a count
    // of 2 passes and a count of 3 fails.
    if (!r.ok() || count > r.left() / 2) return false;
    d.compressors.clear();
    d.compressors.reserve(count);
    for (uint16_t i = 0; i < count; ++i)
        d.compressors.push_back(r.U16());
    return r.ok();
}

// ---- AbortSend and AbortReceive --------------------------------------------

Packet BuildAbortSend(uint16_t sequence, const FrameOptions& options)
{
    Packet packet = MakeFrame(kClassFileTransfer, kPSD_AbortSend, 2, options, 0);
    if (packet) StoreBig16(PayloadBytes(packet), sequence);
    return packet;
}

bool ReadAbortSend(ReceivedFrame frame, uint16_t& sequence)
{
    const auto p = PayloadOf(frame);
    if (p.size() < 2) return false;
    sequence = LoadBig16(p.data());
    return true;
}

// Fixed layout: sequence at 0, reason at 2, the name's length at 4, its bytes from 5, error at 260
// and file id at 262.
Packet BuildAbortReceive(const AbortReceivePayload& payload, const FrameOptions& options)
{
    debugLog(kTransferDebugModule, 2, "psd_bsAbortReceive\n");
    Packet packet =
        MakeFrame(kClassFileTransfer, kPSD_AbortReceive, kAbortReceivePayloadSize, options, kAbortReceiveFormatVersion);
    if (!packet) return packet;
    uint8_t* p = PayloadBytes(packet);
    StoreBig16(p + 0, payload.sequence);
    StoreBig16(p + 2, payload.reason);
    // 255 bytes from offset 5 end at 259, just before the error field; a longer name is cut.
    const size_t n = std::min<size_t>(payload.name.size(), 255);
    p[4] = static_cast<uint8_t>(n);
    std::memcpy(p + 5, payload.name.data(), n);
    StoreBig16(p + 260, payload.error);
    StoreBig32(p + 262, payload.fileId);
    return packet;
}

bool ReadAbortReceive(ReceivedFrame frame, AbortReceivePayload& out)
{
    debugLog(kTransferDebugModule, 2, "psd_bsAbortReceive\n");
    const auto p = PayloadOf(frame);
    if (p.size() < static_cast<size_t>(kAbortReceivePayloadSize)) return false;
    out.sequence = LoadBig16(p.data());
    out.reason = LoadBig16(p.data() + 2);
    // Whatever the length byte holds, the name ends before offset 260, so it needs no check of its
    // own.
    out.name.assign(reinterpret_cast<const char*>(p.data() + 5), p[4]);
    out.error = LoadBig16(p.data() + 260);
    out.fileId = LoadBig32(p.data() + 262);
    return true;
}

// ---- NewFile -----------------------------------------------------------------

Packet BuildNewFile(const NewFilePayload& payload, const FrameOptions& options)
{
    debugLog(kTransferDebugModule, 2, "psd_bsNewFile\n");
    Packet packet = MakeFrame(kClassFileTransfer, kPSD_NewFile, kNewFilePayloadSize, options, kNewFileFormatVersion);
    if (!packet) return packet;
    // These offsets have to agree with ReadNewFile. Offsets 18 to 273 get no value here, and the
    // reader skips them.
    uint8_t* p = PayloadBytes(packet);
    StoreBig16(p + 0, payload.fileIndex);
    StoreBig32(p + 2, payload.fileType);
    StoreBig32(p + 6, payload.creator);
    StoreBig32(p + 10, payload.createDate);
    StoreBig32(p + 14, payload.modDate);
    StoreBig32(p + 274, static_cast<uint32_t>(payload.dataLength));
    StoreBig32(p + 278, static_cast<uint32_t>(payload.rsrcLength));
    StoreBig32(p + 282, payload.requestValue);
    StoreBig64(p + 286, payload.dataLength);
    StoreBig64(p + 294, payload.rsrcLength);
    StoreBig32(p + 302, payload.fileId);
    StoreBig32(p + 306, payload.fileNumber);
    StoreBig64(p + 310, payload.resumeOffset);
    return packet;
}

bool ReadNewFile(ReceivedFrame frame, NewFilePayload& out)
{
    debugLog(kTransferDebugModule, 2, "psd_bsNewFile\n");
    const auto p = PayloadOf(frame);
    // The layout follows the frame's own format version, so this reader needs no common version
    // from its caller.
    const uint16_t format = GetPacketVersion(frame.data());
    // The last byte each format reads.
    const size_t needed = format >= kTransferVersionResume              ? 318
                          : format >= kTransferVersionSecondForm        ? 310
                          : format >= kTransferVersionFileCount         ? 306
                          : format >= kTransferVersionLongForks         ? 302
                                                                        : 286;
    // Each size is the end of the last field read for that format: the oldest stops after
    // requestValue (282 + 4 = 286), the newest after resumeOffset (310 + 8 = 318). A newly read
    // field must raise its size here.
    if (p.size() < needed) return false;
    const uint8_t* b = p.data();
    out.fileIndex = LoadBig16(b + 0);
    out.fileType = LoadBig32(b + 2);
    out.creator = LoadBig32(b + 6);
    out.createDate = LoadBig32(b + 10);
    out.modDate = LoadBig32(b + 14);
    out.requestValue = LoadBig32(b + 282);
    // From this format on the 64-bit lengths count, and the 32-bit ones at 274 and 278 are
    // ignored.
    if (format >= kTransferVersionLongForks) {
        out.dataLength = LoadBig64(b + 286);
        out.rsrcLength = LoadBig64(b + 294);
    } else {
        out.dataLength = LoadBig32(b + 274);
        out.rsrcLength = LoadBig32(b + 278);
    }
    out.fileId = format >= kTransferVersionFileCount ? LoadBig32(b + 302) : 0;
    // Older formats have no separate file number, so the 16-bit index stands in for it; a missing
    // resume offset reads as 0.
    out.fileNumber = format >= kTransferVersionSecondForm ? LoadBig32(b + 306) : out.fileIndex;
    out.resumeOffset = format >= kTransferVersionResume ? LoadBig64(b + 310) : 0;
    return true;
}

// ---- NewBlock ----------------------------------------------------------------

uint32_t NewBlockAllowance(int16_t commonVersion, uint32_t dataLength)
{
    // The newer form has 16 bytes of fields before the data, the older one 4 before and 10 after
    // it; both add 2 spare bytes. The sum is 32-bit, so dataLength must stay clear of the top of
    // the range, as BuildNewBlock ensures.
    return dataLength + (commonVersion >= kTransferVersionSecondForm ? 18 : 16);
}

uint32_t NewBlockDataLimit(int16_t commonVersion, const FrameOptions& options)
{
    const bool second = commonVersion >= kTransferVersionSecondForm;
    // Only the newer form in a long frame has no limit here; the other combinations are held to
    // the short frame's 0x7FFF.
    if (second && options.dataBlockSize != 512) return UINT32_MAX;
    const uint32_t frameRoom = 0x7FFF - static_cast<uint32_t>(kPacketInfoSize);
    // Rounded down because FrameFits rounds up. With a kPacketInfoSize of 38 and the 16-byte
    // allowance the room is 32713: that odd length would make a frame of 32768, one too many,
    // while 32712 makes 32766.
    return (frameRoom - NewBlockAllowance(commonVersion, 0)) & ~1u;
}

Packet BuildNewBlock(const NewBlockPayload& payload, int16_t commonVersion, const FrameOptions& options)
{
    const bool second = commonVersion >= kTransferVersionSecondForm;
    debugLog(kTransferDebugModule, 2, second ? "psd_bsNewBlock62\n" : "psd_bsNewBlock\n");
    const size_t n = payload.data.size();
    // The first bound keeps the length and the allowance added to it within 32 bits; the second is
    // the older form's 16-bit length field.
    if (n > 0xFFFFFFFFu - 64 || (!second && n > 0xFFFF)) return {};
    const uint32_t allowance = NewBlockAllowance(commonVersion, static_cast<uint32_t>(n));
    if (!FrameFits(allowance, options)) return {};
    Packet packet =
        MakeFrame(kClassFileTransfer, kPSD_NewBlock, static_cast<int32_t>(allowance), options, second ? 54 : 1);
    if (!packet) return packet;
    uint8_t* p = PayloadBytes(packet);
    // The newer form puts compression, ratio and crc before the data, at offsets that do not move.
    if (second) {
        StoreBig32(p + 2, static_cast<uint32_t>(n));
        StoreBig16(p + 6, payload.compression);
        StoreBig32(p + 8, payload.ratio);
        StoreBig32(p + 12, payload.crc);
        if (n) std::memcpy(p + 16, payload.data.data(), n);
    } else {
        StoreBig16(p + 2, static_cast<uint16_t>(n));
        if (n) std::memcpy(p + 4, payload.data.data(), n);
        // In the older form these fields follow the data, so their offsets shift with it: 3 data
        // bytes put compression at 7, ratio at 9 and crc at 13.
        StoreBig16(p + 4 + n, payload.compression);
        StoreBig32(p + 6 + n, payload.ratio);
        StoreBig32(p + 10 + n, payload.crc);
    }
    return packet;
}

bool ReadNewBlock(ReceivedFrame frame, int16_t commonVersion, NewBlockPayload& out)
{
    const auto p = PayloadOf(frame);
    if (commonVersion >= kTransferVersionSecondForm) {
        debugLog(kTransferDebugModule, 2, "psd_bsNewBlock62\n");
        if (p.size() < 16) return false;
        const uint32_t n = LoadBig32(p.data() + 2);
        // The size check above comes first so that this subtraction cannot wrap.
        if (n > p.size() - 16) return false;
        out.compression = LoadBig16(p.data() + 6);
        out.ratio = LoadBig32(p.data() + 8);
        out.crc = LoadBig32(p.data() + 12);
        out.hasTrailer = true;
        // A view into the received frame, not a copy, so it is valid only as long as the frame's
        // bytes are.
        out.data = p.subspan(16, n);
        return true;
    }
    debugLog(kTransferDebugModule, 2, "psd_bsNewBlock\n");
    if (p.size() < 4) return false;
    const uint32_t n = LoadBig16(p.data() + 2);
    if (n > p.size() - 4) return false;
    out.data = p.subspan(4, n);
    // In the older form the frame's format version tells whether the trailer exists. Without one
    // the block counts as plain, and hasTrailer lets the caller tell an absent crc from a crc of
    // 0.
    out.hasTrailer = GetPacketVersion(frame.data()) >= 1;
    if (!out.hasTrailer) {
        out.compression = kBlockPlain;
        out.ratio = kRatioOne;
        out.crc = 0;
        return true;
    }
    // The trailer is 2 + 4 + 4 = 10 bytes. n has already been checked against the size, so neither
    // subtraction can wrap.
    if (p.size() - 4 - n < 10) return false;
    const uint8_t* t = p.data() + 4 + n;
    out.compression = LoadBig16(t);
    out.ratio = LoadBig32(t + 2);
    out.crc = LoadBig32(t + 6);
    return true;
}

// ---- SendFinal, SendFinalACK -----------------------------------------------

Packet BuildEmptyTransferPacket(uint16_t type, const FrameOptions& options)
{
    return MakeFrame(kClassFileTransfer, type, 0, options, 0);
}

// ---- OpenResFork and KillFile ----------------------------------------------

Packet BuildFileNumberPacket(uint16_t type, uint32_t fileNumber, int16_t commonVersion, const FrameOptions& options)
{
    // Any type other than kPSD_KillFile gets the log text and the format version of OpenResFork.
    // Without the newer form only the low 16 bits of the number travel, so the caller must keep it
    // at or below 0xFFFF.
    const bool second = commonVersion >= kTransferVersionSecondForm;
    const bool kill = type == kPSD_KillFile;
    debugLog(kTransferDebugModule, 2,
             kill ? (second ? "psd_bsKillFile62\n" : "psd_bsKillFile\n")
                  : (second ? "psd_bsOpenResFork62\n" : "psd_bsOpenResFork\n"));
    const uint16_t format = second ? 54 : (kill ? 1 : 0);
    Packet packet = MakeFrame(kClassFileTransfer, type, second ? 4 : 2, options, format);
    if (!packet) return packet;
    if (second)
        StoreBig32(PayloadBytes(packet), fileNumber);
    else
        StoreBig16(PayloadBytes(packet), static_cast<uint16_t>(fileNumber));
    return packet;
}

bool ReadFileNumberPacket(ReceivedFrame frame, uint32_t& fileNumber)
{
    const auto p = PayloadOf(frame);
    // The frame's format version decides between 4 and 2 bytes, as it was set by
    // BuildFileNumberPacket.
    if (GetPacketVersion(frame.data()) >= kTransferVersionSecondForm) {
        if (p.size() < 4) return false;
        fileNumber = LoadBig32(p.data());
        return true;
    }
    if (p.size() < 2) return false;
    fileNumber = LoadBig16(p.data());
    return true;
}

// ---- ReceivedFileACK -------------------------------------------------------

Packet BuildReceivedFileAck(const ReceivedFileAckPayload& payload, const FrameOptions& options)
{
    debugLog(kTransferDebugModule, 2, "psd_bsReceivedFileACK, we have received a file\n");
    Packet packet = MakeFrame(kClassFileTransfer, kPSD_ReceivedFileACK, 12, options, kReceivedFileAckFormatVersion);
    if (!packet) return packet;
    uint8_t* p = PayloadBytes(packet);
    StoreBig32(p + 0, payload.fileId);
    StoreBig32(p + 4, payload.seconds);
    StoreBig32(p + 8, payload.crc);
    return packet;
}

bool ReadReceivedFileAck(ReceivedFrame frame, ReceivedFileAckPayload& out)
{
    debugLog(kTransferDebugModule, 2, "psd_bsReceivedFileACK, other side has received a file\n");
    const auto p = PayloadOf(frame);
    // Three 32-bit fields are needed; extra bytes after them are ignored.
    if (p.size() < 12) return false;
    out.fileId = LoadBig32(p.data());
    out.seconds = LoadBig32(p.data() + 4);
    out.crc = LoadBig32(p.data() + 8);
    return true;
}

// ---- SendOutputConfig --------------------------------------------------------

Packet BuildOutputConfig(std::span<const uint8_t> bytes, int16_t commonVersion, const FrameOptions& options)
{
    const bool second = commonVersion >= kTransferVersionSecondForm;
    debugLog(kTransferDebugModule, 2, second ? "psd_bsSendOutputConfig62\n" : "psd_bsSendOutputConfig\n");
    const size_t n = bytes.size();
    // The older form has a 16-bit length; the upper bound leaves room for the head and padding
    // below 2^31.
    if ((!second && n > 0xFFFF) || n > 0x7FFFFFF0u) return {};
    // Both forms allow 4 bytes beyond the padded data, so 5 bytes give 5 + 1 + 4 = 10. The older
    // head uses only 2 of them, which leaves 2 spare at the end.
    const uint64_t allowance = n + (n % 2) + 4;
    if (!FrameFits(allowance, options)) return {};
    Packet packet = MakeFrame(kClassFileTransfer, kPSD_SendOutputConfig, static_cast<int32_t>(allowance), options,
                              second ? 54 : 0);
    if (!packet) return packet;
    uint8_t* p = PayloadBytes(packet);
    if (second) {
        StoreBig32(p, static_cast<uint32_t>(n));
        if (n) std::memcpy(p + 4, bytes.data(), n);
    } else {
        StoreBig16(p, static_cast<uint16_t>(n));
        if (n) std::memcpy(p + 2, bytes.data(), n);
    }
    return packet;
}

bool ReadOutputConfig(ReceivedFrame frame, int16_t commonVersion, std::span<const uint8_t>& bytes)
{
    const auto p = PayloadOf(frame);
    const size_t head = commonVersion >= kTransferVersionSecondForm ? 4 : 2;
    if (p.size() < head) return false;
    const uint32_t n = head == 4 ? LoadBig32(p.data()) : LoadBig16(p.data());
    if (n > p.size() - head) return false;
    // Points into the frame, so copy the bytes if they are needed after it; padding behind them is
    // left out.
    bytes = p.subspan(head, n);
    return true;
}

// ---- SendJobTicket and MetaData --------------------------------------------

uint32_t TextPieceLimit(int16_t commonVersion)
{
    // Covers the head and spare bytes that BuildTextPiece adds, 16 or 8, and two more.
    return kOfferedDataBlockSize - (commonVersion >= kTransferVersionSecondForm ? 18 : 10);
}

Packet BuildTextPiece(uint16_t type, const TextPiece& piece, int16_t commonVersion, const FrameOptions& options)
{
    const bool second = commonVersion >= kTransferVersionSecondForm;
    const bool ticket = type == kPSD_SendJobTicket;
    debugLog(kTransferDebugModule, 2,
             ticket ? (second ? "psd_bsSendJobTicket62\n" : "psd_bsSendJobTicket\n") : "psd_bsSendMetaData\n");
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece.piece.size(), 0xFFFFFFFFu));
    // n was capped at 32 bits, so a difference here means that the piece was longer than that.
    if (n != piece.piece.size() || n > TextPieceLimit(commonVersion)) return {};
    // Added in 64 bits, so an offset near the top of the 32-bit range cannot wrap and pass.
    if (uint64_t{piece.offset} + n > piece.total) return {};
    // Testing the total is enough: the check above keeps offset and length at or below it, so all
    // three fit the older 16-bit fields.
    if (!second && piece.total > 0xFFFF) return {};
    const uint32_t head = second ? 12 : 6;
    const uint32_t even = (n + 1) & ~1u;
    // The frame length is the piece rounded up to even + 46 (+ 54): the head
    // and two (four) spare zero bytes.
    const uint32_t allowance = even + (second ? 16 : 8);
    if (!FrameFits(allowance, options)) return {};
    Packet packet =
        MakeFrame(kClassFileTransfer, type, static_cast<int32_t>(allowance), options, second ? 54 : 0);
    if (!packet) return packet;
    uint8_t* p = PayloadBytes(packet);
    if (second) {
        StoreBig32(p, piece.total);
        // Offset and length travel in the sender's memory order: little-endian.
        StoreLittle32(p + 4, piece.offset);
        StoreLittle32(p + 8, n);
    } else {
        StoreBig16(p, static_cast<uint16_t>(piece.total));
        StoreBig16(p + 2, static_cast<uint16_t>(piece.offset));
        StoreBig16(p + 4, static_cast<uint16_t>(n));
    }
    if (n) std::memcpy(p + head, piece.piece.data(), n);
    return packet;
}

bool ReadTextPiece(ReceivedFrame frame, int16_t commonVersion, TextPiece& out)
{
    const auto p = PayloadOf(frame);
    const bool second = commonVersion >= kTransferVersionSecondForm;
    const size_t head = second ? 12 : 6;
    if (p.size() < head) return false;
    uint32_t length = 0;
    if (second) {
        out.total = LoadBig32(p.data());
        out.offset = LoadLittle32(p.data() + 4);
        length = LoadLittle32(p.data() + 8);
    } else {
        out.total = LoadBig16(p.data());
        out.offset = LoadBig16(p.data() + 2);
        length = LoadBig16(p.data() + 4);
    }
    // Bounds the piece by the bytes that arrived; the next check bounds it by the total the sender
    // announced. Both are needed, since either number can be wrong alone. On false, out.total and
    // out.offset are already set.
    if (length > p.size() - head) return false;
    if (out.total > kTextPiecesTotalLimit || uint64_t{out.offset} + length > out.total) return false;
    out.piece = p.subspan(head, length);
    return true;
}
