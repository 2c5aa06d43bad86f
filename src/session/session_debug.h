// The debug-log module that the connection and packet code writes under (debugLog's
// first argument); files that write under another module name theirs.
#pragma once

#include <cstdint>

inline constexpr uint32_t kDebugModule = 5;
