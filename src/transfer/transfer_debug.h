// The debug-log module of the transfer engine.
#pragma once

#include <cstdint>

inline constexpr uint32_t kTransferDebugModule = 9;
// The event-log category of the transfer engine.
inline constexpr uint16_t kTransferLogCategory = 2;
