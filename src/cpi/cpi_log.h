// Trace lines of the connection layer (internal to src/cpi).
//
// The interface functions trace through the debug log of module 6; the
// streams, providers and listeners write to the system logger at level 7
// when module 53, mode 9 is enabled, each line beginning with "(%08llx)" and
// the object's address.
#pragma once

#include <cstdint>

#include "runtime/debug_log.h"

namespace cpi_log {

inline constexpr uint32_t kInterfaceModule = 6;
inline constexpr uint32_t kStreamModule = 53;
inline constexpr uint32_t kStreamMode = 9;

inline bool StreamEnabled()
{
    return debugLog_IsEnabled(kStreamModule, kStreamMode);
}

// Writes "(%08llx) " + the formatted text with `tag` when stream tracing is on.
void Stream(const void* object, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Writes `text` to module 6 with `mode`.
inline void Interface(uint32_t mode, const char* text)
{
    debugLog(kInterfaceModule, mode, text);
}

}  // namespace cpi_log
