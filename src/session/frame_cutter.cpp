/*
 * Turns a received byte stream into whole frames with a place in a linear buffer. The tag search
 * is the one step that consumes ring bytes; the length check works on head bytes handed to it, and
 * the size it yields feeds the placement, which only computes an answer. Nothing is remembered
 * between calls, so the caller applies each result itself.
 */
#include "session/frame_cutter.h"

#include <algorithm>
#include <cstring>

#include "session/packet_frame.h"

namespace {

constexpr uint32_t kTagBytes = sizeof kPacketTag;
// A 16-bit head ends with the stamp at 24; the 32-bit length ends at 38.
constexpr uint32_t kShortHeadBytes = 24;

}  // namespace

bool SeekFrameTag(RecvCircularBuffer& ring, uint32_t& avail)
{
    uint8_t window[kTagSearchWindow];
    uint32_t n = std::min(kTagBytes, avail);
    ring.PeekData(window, n);
    if (n == kTagBytes && std::memcmp(window, kPacketTag, kTagBytes) == 0) return true;
    for (;;) {
        n = std::min(kTagSearchWindow, avail);
        ring.PeekData(window, n);
        uint32_t at = 0;
        if (FindTag(window, n, &at)) {
            uint32_t drop = at;
            ring.DiscardData(drop);
            avail -= drop;
            return true;
        }
        // The last 7 bytes may begin a tag: the next window starts there.
        uint32_t drop = n > kTagBytes - 1 ? n - (kTagBytes - 1) : 0;
        // With 100 unread bytes and no tag, the passes drop 57 and then 36, leaving 7. A zero drop
        // means no progress is possible, so the loop must end here.
        if (drop == 0) return false;
        ring.DiscardData(drop);
        avail -= drop;
        if (avail < kTagBytes) return false;
    }
}

FrameCheck CheckFrameLength(std::span<const uint8_t> head, uint32_t avail, const FrameLimits& limits, uint32_t& size)
{
    size = 0;
    if (head.size() < kShortHeadBytes) return FrameCheck::kIncomplete;
    const bool length32 = (LoadBig16(head.data() + kPktFlags) & kPacketFlagLength32) != 0;
    if (length32 && head.size() < static_cast<size_t>(kPacketInfoSize)) return FrameCheck::kIncomplete;
    // The signed casts make a 16-bit 0xFFFF read as -1, a false tag, not as 65535.
    const int64_t length = length32 ? int64_t{static_cast<int32_t>(LoadBig32(head.data() + kPktLength32))}
                                    : int64_t{static_cast<int16_t>(LoadBig16(head.data() + kPktLength))};
    if (length < 0 || length > int64_t{limits.maxLength}) return FrameCheck::kFalseTag;
    const int64_t bytes = length + kPacketTrailerSize;
    if (bytes < kPacketInfoSize || bytes >= int64_t{limits.bufferEnd}) return FrameCheck::kBroken;
    size = static_cast<uint32_t>(bytes);
    return avail < size ? FrameCheck::kIncomplete : FrameCheck::kWhole;
}

FramePlacement PlaceFrame(const PacketBufferLayout& layout, uint32_t size)
{
    FramePlacement place;
    uint32_t next = layout.next;
    uint32_t pending = layout.pending;
    if (layout.empty && uint64_t{next} + size >= layout.end) {
        place.restart = true;
        next = pending = 0;
    }
    place.at = next;
    if (next < pending) {
        // Touching `pending` already counts as full, so `next` never catches up with undelivered
        // frames.
        place.full = uint64_t{next} + size >= pending;
    } else if (uint64_t{next} + size >= layout.end) {
        // With end 1000, next 900 and pending 300, a frame of 150 wraps to 0, while one of 300
        // finds the buffer full.
        if (size >= pending) {
            place.full = true;
        } else {
            place.wrap = true;
            place.at = 0;
        }
    }
    return place;
}
