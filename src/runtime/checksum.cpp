/*
 * Folds bytes into a sum that depends on their order: 1 then 2 gives 8, 2 then 1 gives 10.
 */
#include "runtime/checksum.h"

uint16_t RotatingChecksum16(const void* bytes, int32_t count)
{
    if (!bytes || count <= 0) return 0;
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint16_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        sum = static_cast<uint16_t>(sum + p[i]);
        sum = static_cast<uint16_t>((sum << 1) | (sum >> 15));
    }
    return sum;
}
