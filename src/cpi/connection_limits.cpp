/*
 * Supplies the two connection limits in seconds, each worked out in a function-local static, so
 * the environment is consulted at the first call and later calls return the stored value.
 */
#include "cpi/connection_limits.h"

#include <cstdlib>

namespace {

// The standard limit, or a shorter one that a test set in `variable`.
uint32_t LimitSeconds([[maybe_unused]] const char* variable, uint32_t standard)
{
#if VD_TEST_SETTINGS
    if (const char* text = std::getenv(variable); text && *text) {
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(text, &end, 10);
        // The `*end` test refuses trailing text: "5" gives 5, while "5s" stops at the s and keeps
        // the standard.
        if (*end == '\0' && seconds >= 1 && seconds <= standard) return static_cast<uint32_t>(seconds);
    }
#endif
    return standard;
}

}  // namespace

uint32_t ConnectionWriteTimeoutSeconds()
{
    static const uint32_t seconds = LimitSeconds("VONDREL_TEST_WRITE_TIMEOUT", kWriteTimeoutSeconds);
    return seconds;
}

uint32_t ConnectionInactivitySeconds()
{
    static const uint32_t seconds = LimitSeconds("VONDREL_TEST_INACTIVITY_TIMEOUT", kReceiveInactivitySeconds);
    return seconds;
}
