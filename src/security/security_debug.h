// The debug-log module that the security code writes under (debugLog's
// first argument); files that write under another module name theirs.
#pragma once

#include <cstdint>

inline constexpr uint32_t kDebugModule = 7;
