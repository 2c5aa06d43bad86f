// The 16-bit rotating checksum of the packet frame.
#pragma once

#include <cstdint>

// For each byte: add it (mod 65536), then rotate the sum left by one bit.
// A count of 0 or less gives 0.
uint16_t RotatingChecksum16(const void* bytes, int32_t count);
