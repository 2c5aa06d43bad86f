// Frames of the local server's socket. All numbers are little-endian.
//
//   frame:  u32 length of what follows (at most kMaxFrameBody + 11)
//           u8  kind        1 call, 2 reply, 3 one-way
//           u32 call id     matches a reply to its call; 0 in one-way frames
//           u32 object id   the receiver's object (0: the class object)
//           u16 method      see Method
//           u16 count, then count values
//   value:  u8 tag, then
//           0 empty
//           1 bool          u8 0 or 1
//           2 i32           4 bytes
//           3 u32           4 bytes
//           4 text          u8 null flag (1: the null text), u32 units, units x u16
//           5 identifier    16 bytes (Data1 u32, Data2 u16, Data3 u16, Data4 8 bytes)
//           6 object        u32 id in the sender's table, u16 n, n identifiers
//                           of interfaces the sender says it answers
//
// A reply's first value is the call's HRESULT (i32). The decoder checks every
// length against the bytes present and every tag and flag against its range;
// anything else is a bad frame, which ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/com/com_values.h"

namespace com::wire {

// Bytes of values in one frame: room for a text of kMaxTextUnits UTF-16
// units (a request as long as the largest message a browser hands its
// native-messaging host, 64 MiB, all ASCII) and a few small values beside it.
inline constexpr uint32_t kMaxTextUnits = 64u << 20;
inline constexpr uint32_t kMaxFrameBody = 2 * kMaxTextUnits + 4096;
inline constexpr size_t kFixedHeader = 4 + 1 + 4 + 4 + 2 + 2;

enum class Kind : uint8_t { Call = 1, Reply = 2, OneWay = 3 };

enum class Method : uint16_t {
    CreateInstance = 1,       // object 0; (iid) -> (hr, object)
    QueryInterface = 2,       // (iid) -> (hr)
    Release = 3,              // one-way; (u32 references)
    Invoke = 4,               // (i32 dispid, args...) -> (hr, result); one-way for one-way members
    FindConnectionPoint = 5,  // (iid) -> (hr, object)
    Advise = 6,               // (object sink) -> (hr, u32 cookie)
    Unadvise = 7,             // (u32 cookie) -> (hr)
    Refused = 8,              // one-way, server to client, object 0; (i32 hr): the server cannot keep
                              // this connection (E_TOO_MANY_OPEN_FILES: it has no descriptor left)
                              // and closes it; the client's calls on it fail with hr
};

struct ObjectRef {
    uint32_t id = 0;
    std::vector<GUID> iids;
};

using Value = std::variant<std::monostate, bool, int32_t, uint32_t, Bstr, GUID, ObjectRef>;

struct Frame {
    Kind kind = Kind::Call;
    uint32_t callId = 0;
    uint32_t objectId = 0;
    uint16_t method = 0;
    std::vector<Value> values;
};

// Appends the frame's bytes to out. False, with out unchanged, when its
// values take more than kMaxFrameBody bytes.
[[nodiscard]] bool Encode(const Frame& frame, std::string& out);

enum class DecodeResult { Complete, NeedMore, Bad };

// Decodes the frame at the start of data. Complete: `frame` and `used` (its
// bytes) are set. NeedMore: the bytes end inside a frame that may still be
// good. Bad: `why` says what is wrong (never for a prefix of a good frame).
DecodeResult Decode(const char* data, size_t size, Frame& frame, size_t& used, std::string* why = nullptr);

}  // namespace com::wire
