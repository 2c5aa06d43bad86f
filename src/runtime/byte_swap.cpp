/*
 * Reverses the bytes of each whole word in place; 5 bytes taken as 16-bit words swap pairs 0-1 and
 * 2-3.
 */
#include "runtime/byte_swap.h"

void SwapBytes16Array(void* buffer, uint32_t byteCount)
{
    auto* p = static_cast<unsigned char*>(buffer);
    for (uint32_t i = 0; i + 2 <= byteCount; i += 2)
        SwapBytes16(p + i);
}

void SwapBytes32Array(void* buffer, uint32_t byteCount)
{
    auto* p = static_cast<unsigned char*>(buffer);
    for (uint32_t i = 0; i + 4 <= byteCount; i += 4)
        SwapBytes32(p + i);
}
