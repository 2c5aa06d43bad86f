/*
 * Checks that frames survive encoding and decoding, that the byte layout agrees with one built
 * separately in Python, and that broken frames are told apart from unfinished ones. A sample
 * frame, built afresh on each use, feeds the round trip and the prefix test. The malformed frames
 * are put together byte by byte, so they do not depend on the encoder. The tests share no mutable
 * state and can run in any order.
 */
#include "platform/com/com_wire.h"

#include "support/python.h"

#include <gtest/gtest.h>

namespace {

using namespace com;
using wire::DecodeResult;

constexpr GUID kSomeIid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

wire::Frame SampleFrame()
{
    wire::Frame f;
    f.kind = wire::Kind::Call;
    f.callId = 7;
    f.objectId = 3;
    f.method = static_cast<uint16_t>(wire::Method::Invoke);
    // The tests below read these by index: 4 is null text, 5 is empty text that is not null, and 6
    // ends in a character outside the basic plane, which takes two UTF-16 units.
    f.values = {std::monostate{}, true,      int32_t(-5),       uint32_t(0xFFFFFFFF), Bstr(),
                Bstr(u""),        Bstr(u"h\u00e9\U0001D11E"), kSomeIid,
                wire::ObjectRef{9, {kSomeIid, IUnknown::kIid}}};
    return f;
}

std::string Encoded(const wire::Frame& f)
{
    std::string bytes;
    EXPECT_TRUE(wire::Encode(f, bytes));
    return bytes;
}

TEST(WireTest, EveryValueSurvivesTheRoundTripAndNullTextStaysNull)
{
    const std::string bytes = Encoded(SampleFrame());
    wire::Frame back;
    size_t used = 0;
    ASSERT_EQ(wire::Decode(bytes.data(), bytes.size(), back, used), DecodeResult::Complete);
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(back.callId, 7u);
    EXPECT_EQ(back.objectId, 3u);
    ASSERT_EQ(back.values.size(), SampleFrame().values.size());
    EXPECT_TRUE(std::get<Bstr>(back.values[4]).IsNull());
    EXPECT_FALSE(std::get<Bstr>(back.values[5]).IsNull());
    EXPECT_EQ(std::get<Bstr>(back.values[6]).Text(), u"h\u00e9\U0001D11E");
    EXPECT_EQ(std::get<int32_t>(back.values[2]), -5);
    EXPECT_TRUE(std::get<GUID>(back.values[7]) == kSomeIid);
    EXPECT_EQ(std::get<wire::ObjectRef>(back.values[8]).iids.size(), 2u);
}

// Every prefix of a good frame may still become one: never a bad frame.
TEST(WireTest, EveryCutOfAGoodFrameAsksForMore)
{
    const std::string bytes = Encoded(SampleFrame());
    for (size_t n = 0; n < bytes.size(); ++n) {
        wire::Frame f;
        size_t used = 0;
        EXPECT_EQ(wire::Decode(bytes.data(), n, f, used), DecodeResult::NeedMore) << n;
    }
}

// The documented layout, written by python's struct: a CreateInstance call.
TEST(WireTest, LayoutMatchesAnIndependentEncoder)
{
    // The length counts what follows it: 13 bytes of kind, ids, method and count, then the tag and
    // 16 identifier bytes, 30 in all. The '<' formats are little-endian without padding.
    const std::string hex = testref::RunPython(R"(
import struct
iid = struct.pack('<IHH8s', 0x01020304, 0x0506, 0x0708, bytes(range(9, 17)))
body = struct.pack('<BIIHH', 1, 1, 0, 1, 1) + b'\x05' + iid
print((struct.pack('<I', len(body)) + body).hex())
)");
    // Kind and object id are not set here, so the frame's defaults must encode as the 1 and 0 that
    // the script writes.
    wire::Frame f;
    f.callId = 1;
    f.method = static_cast<uint16_t>(wire::Method::CreateInstance);
    f.values = {kSomeIid};
    std::string ours;
    for (unsigned char c : Encoded(f)) {
        static const char* d = "0123456789abcdef";
        ours += d[c >> 4];
        ours += d[c & 15];
    }
    EXPECT_EQ(ours + "\n", hex);
}

TEST(WireTest, MalformedFramesAreBad)
{
    auto header = [](uint32_t length, uint8_t kind, uint16_t count) {
        std::string b;
        for (int i = 0; i < 4; ++i)
            b += char(length >> (8 * i));
        b += char(kind);
        b += std::string(8, '\0');  // call and object ids
        b += std::string("\x04\x00", 2);
        b += char(count & 0xFF);
        b += char(count >> 8);
        return b;
    };
    auto frame = [&](uint8_t kind, uint16_t count, const std::string& values) {
        // The length field does not count its own four bytes, although kFixedHeader does, hence
        // the subtraction.
        return header(static_cast<uint32_t>(wire::kFixedHeader - 4 + values.size()), kind, count) + values;
    };
    const std::string le4 = std::string("\x05\x00\x00\x00", 4);
    // Each case breaks one rule. For the text that is too long, tag 4 and null flag 0 are followed
    // by a length of 5, but only the two bytes "ab" are left in the frame.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"length below the header", header(3, 1, 0)},
        {"length one above the limit", header(wire::kMaxFrameBody + wire::kFixedHeader - 4 + 1, 1, 0)},
        {"unknown kind", frame(9, 0, "")},
        {"more values than bytes", frame(1, 5, "\x00")},
        {"unknown tag", frame(1, 1, "\x07")},
        {"boolean 2", frame(1, 1, std::string("\x01\x02", 2))},
        {"null text with units", frame(1, 1, std::string("\x04\x01", 2) + le4)},
        {"text longer than its frame", frame(1, 1, std::string("\x04\x00", 2) + le4 + "ab")},
        {"bad null flag", frame(1, 1, std::string("\x04\x02\x00\x00\x00\x00", 6))},
        {"identifier cut short", frame(1, 1, "\x05" + std::string(10, '\0'))},
        {"object interfaces beyond the frame", frame(1, 1, std::string("\x06\x01\x00\x00\x00\x03\x00", 7))},
        {"bytes after the last value", frame(1, 1, std::string("\x00\x00", 2))},
    };
    for (const auto& c : cases) {
        wire::Frame f;
        size_t used = 0;
        std::string why;
        EXPECT_EQ(wire::Decode(c.bytes.data(), c.bytes.size(), f, used, &why), DecodeResult::Bad) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    // The largest length allowed is still only a header waiting for its body. One more, as in the
    // cases above, is refused from the header alone, before any body arrives.
    const std::string atLimit = header(wire::kMaxFrameBody + wire::kFixedHeader - 4, 1, 0);
    wire::Frame f;
    size_t used = 0;
    EXPECT_EQ(wire::Decode(atLimit.data(), atLimit.size(), f, used), DecodeResult::NeedMore) << "a frame at the limit";
}

TEST(WireTest, ValuesBeyondTheLimitAreNotEncoded)
{
    wire::Frame f;
    // At two bytes a unit the characters alone fill the body limit, so the tag, null flag and
    // length in front of them take the value past it.
    f.values = {Bstr(std::u16string(wire::kMaxFrameBody / 2, u'x'))};
    std::string out = "kept";
    EXPECT_FALSE(wire::Encode(f, out));
    EXPECT_EQ(out, "kept");
}

}  // namespace
