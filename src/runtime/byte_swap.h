// Unconditional byte swaps between host order and the peer protocol's
// big-endian order. Pointers may be unaligned.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

constexpr uint16_t SwapBytes16Value(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}
constexpr uint32_t SwapBytes32Value(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
constexpr uint64_t SwapBytes64Value(uint64_t v)
{
    return (static_cast<uint64_t>(SwapBytes32Value(static_cast<uint32_t>(v))) << 32) |
           SwapBytes32Value(static_cast<uint32_t>(v >> 32));
}

// Host order to big-endian order, and back (the same swap, or none on a
// big-endian host).
constexpr uint16_t HostToBig16(uint16_t v)
{
    return std::endian::native == std::endian::little ? SwapBytes16Value(v) : v;
}
constexpr uint32_t HostToBig32(uint32_t v)
{
    return std::endian::native == std::endian::little ? SwapBytes32Value(v) : v;
}

inline void SwapBytes16(void* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    v = SwapBytes16Value(v);
    std::memcpy(p, &v, sizeof v);
}
inline void SwapBytes32(void* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    v = SwapBytes32Value(v);
    std::memcpy(p, &v, sizeof v);
}
inline void SwapBytes64(void* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    v = SwapBytes64Value(v);
    std::memcpy(p, &v, sizeof v);
}

// Swaps each whole 16-bit (32-bit) word of the buffer; trailing bytes that
// make no whole word stay as they are.
void SwapBytes16Array(void* buffer, uint32_t byteCount);
void SwapBytes32Array(void* buffer, uint32_t byteCount);
