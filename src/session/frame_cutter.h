// The frame cutter of the receive side, in its three steps: the tag search
// in the receive ring, the length check of the frame found there, and the
// placement of the whole frame in the packet buffer. The packet handler runs
// them in that order for each frame (PH::CutFramesFromRing); each step is a
// function of its inputs alone, so every limit it compares against can be
// tested exactly at the limit.
//
//   uint32_t avail = ring.DataAvailable(true);
//   if (!SeekFrameTag(ring, avail)) ...                   // wait for more bytes
//   uint8_t head[kPacketInfoSize]; peek min(avail, 38) bytes into head
//   uint32_t size = 0;
//   switch (CheckFrameLength({head, got}, avail, limits, size)) ...
//   const FramePlacement place = PlaceFrame(layout, size);
//
// Threads: none of their own; the ring is used by its owner's thread.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/circular_buffer.h"

// ---- step 1: the tag search

// The tag search looks at windows of this many bytes, each overlapping the
// one before by 7 bytes, so a tag across two windows is found.
inline constexpr uint32_t kTagSearchWindow = 64;

// Drops the bytes before the first frame tag among the `avail` unread bytes
// of `ring`. True with the tag at the read position and `avail` less the
// bytes dropped. False when no whole tag is there: every byte but the last 7
// (which may be the start of a tag still on its way) is dropped and `avail`
// gives what is left.
bool SeekFrameTag(RecvCircularBuffer& ring, uint32_t& avail);

// ---- step 2: the length check

// What the length check makes of the frame at the read position.
enum class FrameCheck {
    kWhole,       // `size` bytes, all of them in the ring
    kIncomplete,  // more bytes must arrive first (the head or the rest)
    kFalseTag,    // the length cannot be a frame's: the tag was a chance match
    kBroken,      // a frame shorter than its head or too long for the packet buffer
};

// Limits of the length check, from the handler's sizes.
struct FrameLimits {
    uint32_t maxLength = 0;  // largest length field a frame may carry
    uint32_t bufferEnd = 0;  // the packet buffer's end threshold: a frame must be smaller
};

// Reads the length of the frame whose first bytes (tag and head, wire order)
// are `head` and checks it. `avail` counts the unread bytes from the tag on.
// A length field outside 0..maxLength is a false tag. A frame (length + 8
// bytes) shorter than kPacketInfoSize, or not smaller than bufferEnd, is
// broken: the packet buffer could never take it. `size` gets the frame's
// size for kWhole and kIncomplete once the head is complete.
// The head needs 24 bytes, 38 when flags bit 0 announces the 32-bit length.
FrameCheck CheckFrameLength(std::span<const uint8_t> head, uint32_t avail, const FrameLimits& limits, uint32_t& size);

// ---- step 3: the placement in the packet buffer

// The packet buffer's layout: frames are stored from `pending` (the next to
// deliver) to `next` (where the next frame goes); once a frame would reach
// `end`, a wrap marker at `next` sends the reader to offset 0. Never split.
struct PacketBufferLayout {
    uint32_t next = 0;
    uint32_t pending = 0;
    bool empty = true;  // nothing waits to be delivered
    uint32_t end = 0;   // the end threshold (the buffer's size less a margin)
};

struct FramePlacement {
    bool full = false;     // no room now: the frame stays in the ring
    uint32_t at = 0;       // where the frame goes (when not full)
    bool restart = false;  // the buffer was empty: it starts again at 0
    bool wrap = false;     // a wrap marker goes at `next` and the frame at 0
};

// Where a frame of `size` bytes goes. An empty buffer starts again at 0 when
// the frame would reach `end` from `next`. Below `pending` the frame must
// end before `pending`; above it, a frame that would reach `end` wraps to 0
// when it ends before `pending` there, else the buffer is full.
FramePlacement PlaceFrame(const PacketBufferLayout& layout, uint32_t size);
