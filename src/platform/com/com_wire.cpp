/*
 * Turns frames into little-endian bytes and back. Encode adds up ValueSize over the values first,
 * so the limits are checked and the length prefix is known before a byte is written; PutValue then
 * writes each value behind its tag. Decode reads the length prefix, waits for that many bytes and
 * parses them through a Reader confined to that one frame, where ReadValue undoes PutValue.
 * ValueSize, PutValue and ReadValue each spell out the same layout, so a change to one kind of
 * value has to be made in all three.
 */
#include "platform/com/com_wire.h"

#include <cstring>

namespace com::wire {
namespace {

enum Tag : uint8_t { kEmpty = 0, kBool = 1, kI32 = 2, kU32 = 3, kText = 4, kGuid = 5, kObject = 6 };

void PutU16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutGuid(std::string& out, const GUID& g)
{
    // The three integers go through the byte order of the wire, while Data4 is an array of bytes
    // and is copied as it stands.
    PutU32(out, g.Data1);
    PutU16(out, g.Data2);
    PutU16(out, g.Data3);
    out.append(reinterpret_cast<const char*>(g.Data4), 8);
}

void PutValue(std::string& out, const Value& value)
{
    struct Writer {
        std::string& out;
        void operator()(std::monostate) { out += char(kEmpty); }
        void operator()(bool b)
        {
            out += char(kBool);
            out += char(b ? 1 : 0);
        }
        void operator()(int32_t i)
        {
            out += char(kI32);
            // The cast keeps the bits: -1 goes out as FF FF FF FF, and ReadValue casts it back.
            PutU32(out, static_cast<uint32_t>(i));
        }
        void operator()(uint32_t u)
        {
            out += char(kU32);
            PutU32(out, u);
        }
        void operator()(const Bstr& text)
        {
            out += char(kText);
            // Null and empty differ only in this flag: both are followed by a count of 0, since
            // Length() is 0 for the null text.
            out += char(text.IsNull() ? 1 : 0);
            PutU32(out, static_cast<uint32_t>(text.Length()));
            for (char16_t unit : text.Text())
                PutU16(out, static_cast<uint16_t>(unit));
        }
        void operator()(const GUID& g)
        {
            out += char(kGuid);
            PutGuid(out, g);
        }
        void operator()(const ObjectRef& ref)
        {
            out += char(kObject);
            PutU32(out, ref.id);
            PutU16(out, static_cast<uint16_t>(ref.iids.size()));
            for (const GUID& iid : ref.iids)
                PutGuid(out, iid);
        }
    };
    std::visit(Writer{out}, value);
}

// Must equal what PutValue appends, byte for byte, because Encode writes the sum into the length
// prefix before the values. The text "ab" takes 1 + 1 + 4 + 2 * 2 = 10 bytes.
size_t ValueSize(const Value& value)
{
    if (const Bstr* text = std::get_if<Bstr>(&value)) return 1 + 1 + 4 + 2 * text->Length();
    if (const ObjectRef* ref = std::get_if<ObjectRef>(&value)) return 1 + 4 + 2 + 16 * ref->iids.size();
    if (std::holds_alternative<GUID>(value)) return 1 + 16;
    if (std::holds_alternative<bool>(value)) return 2;
    if (std::holds_alternative<std::monostate>(value)) return 1;
    return 5;
}

// Reads from a range of bytes that is known to be complete.
class Reader {
public:
    Reader(const char* data, size_t size) : mData(reinterpret_cast<const uint8_t*>(data)), mLeft(size) {}
    size_t Left() const { return mLeft; }
    [[nodiscard]] bool U8(uint8_t& v) { return Take(1) && (v = mAt[0], true); }
    [[nodiscard]] bool U16(uint16_t& v) { return Take(2) && (v = static_cast<uint16_t>(mAt[0] | mAt[1] << 8), true); }
    [[nodiscard]] bool U32(uint32_t& v)
    {
        if (!Take(4)) return false;
        // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
        // be shifted into the sign bit.
        v = uint32_t(mAt[0]) | uint32_t(mAt[1]) << 8 | uint32_t(mAt[2]) << 16 | uint32_t(mAt[3]) << 24;
        return true;
    }
    [[nodiscard]] bool Guid(GUID& g)
    {
        if (!U32(g.Data1) || !U16(g.Data2) || !U16(g.Data3) || !Take(8)) return false;
        std::memcpy(g.Data4, mAt, 8);
        return true;
    }
    [[nodiscard]] bool Units(uint32_t count, std::u16string& out)
    {
        // Checked before the resize, so a count that the frame cannot back allocates nothing;
        // dividing also avoids an overflow of 2 * count. With 9 bytes left, 9 / 2 = 4 units fit
        // and a count of 5 is refused. The U16 calls below therefore cannot fail.
        if (count > mLeft / 2) return false;
        out.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t unit = 0;
            (void)U16(unit);
            out[i] = static_cast<char16_t>(unit);
        }
        return true;
    }

private:
    // The one place that moves the reader on. When too few bytes are left nothing changes;
    // otherwise mAt points at the bytes taken until the next Take.
    bool Take(size_t n)
    {
        if (n > mLeft) return false;
        mAt = mData;
        mData += n;
        mLeft -= n;
        return true;
    }
    const uint8_t* mData;
    const uint8_t* mAt = nullptr;
    size_t mLeft;
};

// Each failure sets why and returns false through the comma operator; value is assigned only once
// its bytes have passed their checks.
bool ReadValue(Reader& in, Value& value, std::string& why)
{
    uint8_t tag = 0;
    if (!in.U8(tag)) return why = "value tag missing", false;
    switch (tag) {
    case kEmpty:
        value = std::monostate{};
        return true;
    case kBool: {
        uint8_t b = 0;
        if (!in.U8(b) || b > 1) return why = "bad boolean", false;
        value = b == 1;
        return true;
    }
    case kI32: {
        uint32_t u = 0;
        if (!in.U32(u)) return why = "integer cut short", false;
        value = static_cast<int32_t>(u);
        return true;
    }
    case kU32: {
        uint32_t u = 0;
        if (!in.U32(u)) return why = "integer cut short", false;
        value = u;
        return true;
    }
    case kText: {
        uint8_t null = 0;
        uint32_t count = 0;
        if (!in.U8(null) || null > 1) return why = "bad text null flag", false;
        if (!in.U32(count)) return why = "text length cut short", false;
        if (null == 1) {
            if (count != 0) return why = "null text with units", false;
            value = Bstr();
            return true;
        }
        std::u16string units;
        if (!in.Units(count, units)) return why = "text longer than its frame", false;
        value = Bstr(std::move(units));
        return true;
    }
    case kGuid: {
        GUID g{};
        if (!in.Guid(g)) return why = "identifier cut short", false;
        value = g;
        return true;
    }
    case kObject: {
        ObjectRef ref;
        uint16_t n = 0;
        if (!in.U32(ref.id) || !in.U16(n)) return why = "object reference cut short", false;
        // With 40 bytes left two identifiers fit, so n = 3 is refused before the resize, and the
        // reads in the loop cannot run short.
        if (n > in.Left() / 16) return why = "object interfaces longer than their frame", false;
        ref.iids.resize(n);
        for (GUID& iid : ref.iids)
            (void)in.Guid(iid);
        value = std::move(ref);
        return true;
    }
    default:
        return why = "unknown value tag " + std::to_string(tag), false;
    }
}

}  // namespace

bool Encode(const Frame& frame, std::string& out)
{
    size_t body = 0;
    for (const Value& v : frame.values)
        body += ValueSize(v);
    if (body > kMaxFrameBody || frame.values.size() > 0xFFFF) return false;
    const size_t start = out.size();
    out.reserve(start + kFixedHeader + body);
    // The prefix leaves out its own 4 bytes: one i32 value makes a body of 5, a prefix of 17 - 4 +
    // 5 = 18 and 22 bytes in all.
    PutU32(out, static_cast<uint32_t>(kFixedHeader - 4 + body));
    out += static_cast<char>(frame.kind);
    PutU32(out, frame.callId);
    PutU32(out, frame.objectId);
    PutU16(out, frame.method);
    PutU16(out, static_cast<uint16_t>(frame.values.size()));
    for (const Value& v : frame.values)
        PutValue(out, v);
    return true;
}

DecodeResult Decode(const char* data, size_t size, Frame& frame, size_t& used, std::string* why)
{
    std::string reason;
    auto bad = [&](std::string text) {
        if (why) *why = std::move(text);
        return DecodeResult::Bad;
    };
    if (size < 4) return DecodeResult::NeedMore;
    Reader head(data, 4);
    uint32_t length = 0;
    (void)head.U32(length);
    // Both limits are tested before waiting for the rest, so an impossible length is refused from
    // its first four bytes instead of being buffered for.
    if (length < kFixedHeader - 4) return bad("frame shorter than its header");
    if (length > kMaxFrameBody + (kFixedHeader - 4)) return bad("frame longer than the limit");
    if (size - 4 < length) return DecodeResult::NeedMore;

    // The length is at least 13 here, exactly the fixed fields below, which is why their results
    // can be ignored.
    Reader in(data + 4, length);
    uint8_t kind = 0;
    uint16_t count = 0;
    Frame f;
    (void)in.U8(kind);
    (void)in.U32(f.callId);
    (void)in.U32(f.objectId);
    (void)in.U16(f.method);
    (void)in.U16(count);
    if (kind < 1 || kind > 3) return bad("unknown frame kind " + std::to_string(kind));
    f.kind = static_cast<Kind>(kind);
    // A value takes at least its tag byte, so a larger count cannot be true; the test also bounds
    // the reserve.
    if (count > in.Left()) return bad("more values than bytes");
    f.values.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        Value v;
        if (!ReadValue(in, v, reason)) return bad(reason);
        f.values.push_back(std::move(v));
    }
    if (in.Left() != 0) return bad("bytes after the last value");
    // Handed over only now, so a bad or unfinished frame leaves the caller's frame and used as
    // they were.
    frame = std::move(f);
    used = 4 + length;
    return DecodeResult::Complete;
}

}  // namespace com::wire
