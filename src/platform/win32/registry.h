// The registry: a tree of keys holding typed values, with three roots. It is
// kept in one file in the configuration folder, shared by every process of the
// user; each change is written through at once, under a file lock.
//
// Calls answer with Windows error numbers: 0 success, 2 not found,
// 5 access denied, 6 bad handle, 87 bad parameter, 234 more data,
// 259 no more items, 1018 key deleted. A change that cannot be written to the
// store (its lock cannot be taken: 33; a full disk: 112; any other failure
// of the file: its Windows number) is not made, and the call answers why.
// A store whose folder or file is not the user's alone (another owner, a
// link, writable by others) is never read: every call answers access denied
// (5), and the refusal is reported once (places.h).
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct RegKeyObject;
using HKEY = RegKeyObject*;

// The predefined roots: handles that are always open and never closed.
extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

enum : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
};

inline constexpr long kRegSuccess = 0;
inline constexpr long kRegNotFound = 2;
inline constexpr long kRegAccessDenied = 5;
inline constexpr long kRegLockFailed = 33;
inline constexpr long kRegInvalidHandle = 6;
inline constexpr long kRegInvalidParameter = 87;
inline constexpr long kRegMoreData = 234;
inline constexpr long kRegNoMoreItems = 259;
inline constexpr long kRegKeyDeleted = 1018;

// Key paths are '\'-separated texts below the parent, matched without regard
// to ASCII case; an empty or null path names the parent itself.
[[nodiscard]] long RegCreateKeyA(HKEY parent, const char* subKey, HKEY* result);
[[nodiscard]] long RegOpenKeyA(HKEY parent, const char* subKey, HKEY* result);
// Deletes a key that has no subkeys (a key with subkeys: access denied).
[[nodiscard]] long RegDeleteKeyA(HKEY parent, const char* subKey);
[[nodiscard]] long RegCloseKey(HKEY key);

// With data null only the size is reported. A buffer too small reports
// kRegMoreData with the size needed. A null or empty name is the default value.
[[nodiscard]] long RegQueryValueExA(HKEY key, const char* name, uint32_t* type, uint8_t* data, uint32_t* size);
[[nodiscard]] long RegSetValueExA(HKEY key, const char* name, uint32_t type, const uint8_t* data, uint32_t size);
[[nodiscard]] long RegDeleteValueA(HKEY key, const char* name);
[[nodiscard]] long RegFlushKey(HKEY key);

// nameLength: in, the buffer's size in characters; out, the name's length
// without its NUL. A name that does not fit reports kRegMoreData.
[[nodiscard]] long RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameLength);
// The key's class text (the store keeps none: always empty), in the same
// in/out convention as RegEnumKeyExA.
[[nodiscard]] long RegQueryInfoKeyA(HKEY key, char* className, uint32_t* classLength);

// The key's full name as the kernel would give it, e.g.
// "\REGISTRY\MACHINE\Software\Vendor". False for a bad handle.
[[nodiscard]] bool QueryKeyName(HKEY key, std::string& name);

// Test hook: while set, creating or opening anything below root is refused
// with access denied.
void SetRegistryRootDenied(HKEY root, bool denied);

// Drops the cached copy so that the next call reads the store again from the
// current configuration folder (tests that move VONDREL_CONFIG_DIR call it).
void ResetRegistryCache();

}  // namespace plat
