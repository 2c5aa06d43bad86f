// The debug-log module of the transfer engine.
#pragma once

#include <cstdint>

inline constexpr uint32_t kTransferDebugModule = 9;
