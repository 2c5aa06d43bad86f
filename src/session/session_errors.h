// Error codes of the connection layer (module 5) that the packet layer
// returns. Their texts are strings 5000 + code of the string table.
#pragma once

#include <cstdint>

#include "runtime/module_errors.h"

inline constexpr uint32_t kCM_ERR_INCOMPATIBLE_PROTOCOL = SET_MODULE_ERROR(kMODULE_CM, 0x08);       // 0x50008
inline constexpr uint32_t kCM_ERR_OTHER_USER_CLOSED = SET_MODULE_ERROR(kMODULE_CM, 0x09);           // 0x50009
inline constexpr uint32_t kCM_ERR_WE_LOST_INFO = SET_MODULE_ERROR(kMODULE_CM, 0x0A);                // 0x5000A
inline constexpr uint32_t kCM_ERR_AUTH_BLOCK_TOO_LONG = SET_MODULE_ERROR(kMODULE_CM, 0x0B);         // 0x5000B
inline constexpr uint32_t kCM_ERR_WRITE_TIMEOUT = SET_MODULE_ERROR(kMODULE_CM, 0x0D);               // 0x5000D
inline constexpr uint32_t kCM_ERR_RECEIVE_INACTIVITY_TIMEOUT = SET_MODULE_ERROR(kMODULE_CM, 0x0F);  // 0x5000F
inline constexpr uint32_t kCM_ERR_NO_MEMORY = SET_MODULE_ERROR(kMODULE_CM, 0x13);                   // 0x50013
inline constexpr uint32_t kCM_ERR_CONNECTION_CLOSED = SET_MODULE_ERROR(kMODULE_CM, 0x1A);           // 0x5001A
// Internal: the write would block. Callers of PH::SendPacket never see it.
inline constexpr uint32_t kCM_ERR_WRITE_PENDING = SET_MODULE_ERROR(kMODULE_CM, 0x1B);              // 0x5001B
inline constexpr uint32_t kCM_ERR_BAD_BLOCK_SIZE_NEGOTIATED = SET_MODULE_ERROR(kMODULE_CM, 0x37);  // 0x50037
// Internal result of a receive step that read nothing; never returned by
// PH::trans_preidle.
inline constexpr uint32_t kCM_NO_DATA_THIS_TIME = SET_MODULE_ERROR(kMODULE_CM, 0xFFFE);  // 0x5FFFE
// An unexpected exception in the packet layer.
inline constexpr uint32_t kCM_ERR_UNEXPECTED_EXCEPTION = 0x30037;
