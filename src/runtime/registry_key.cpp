/*
 * Wraps registry handles in RegistryKey objects and turns the API's result codes into true or
 * false. The create and open functions pass a new handle to a RegistryKey through Attach, which
 * closes the one it replaces; the value calls then work on the stored handle. Two process-wide
 * keys, one for the machine and one for the user, are the parents in the AppSubKey functions, so
 * InitAppRegistryKeys has to succeed before those are used. The random number helper at the end is
 * independent of the registry.
 */
#include "runtime/registry_key.h"

#include <cstdlib>
#include <cstring>

using namespace plat;

// Takes over the handle. It must not be the one already held, since that is closed before the new
// one is stored.
void RegistryKey::Attach(HKEY key)
{
    (void)Close();  // the key given up is not the caller's concern any more
    mKey = key;
}

bool RegistryKey::Close()
{
    if (!mKey) return false;
    const bool ok = RegCloseKey(mKey) == kRegSuccess;
    // Forgotten even when closing fails, so a second Close cannot hand the same handle to the API
    // again.
    mKey = nullptr;
    return ok;
}

bool RegistryKey::ValueExists(const char* valueName) const
{
    uint8_t probe = 0;
    uint32_t size = 1;
    // One byte is enough to probe: a longer value reports kRegMoreData, which proves that it
    // exists just as success does.
    const long rc = RegQueryValueExA(mKey, valueName, nullptr, &probe, &size);
    return rc == kRegSuccess || rc == kRegMoreData;
}

bool RegistryKey::GetValueSize(uint32_t& size, const char* valueName) const
{
    const long rc = RegQueryValueExA(mKey, valueName, nullptr, nullptr, &size);
    return rc == kRegSuccess || rc == kRegMoreData;
}

bool RegistryKey::SetDWORDValue(uint32_t value, const char* valueName)
{
    return RegSetValueExA(mKey, valueName, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4) == kRegSuccess;
}

bool RegistryKey::GetDWORDValue(uint32_t& value, const char* valueName) const
{
    // The capacity in bytes: a longer value makes the query fail instead of running over the
    // integer.
    uint32_t size = 4;
    return RegQueryValueExA(mKey, valueName, nullptr, reinterpret_cast<uint8_t*>(&value), &size) == kRegSuccess;
}

bool RegistryKey::SetStringValue(const char* text, const char* valueName)
{
    // The + 1 stores the terminator with the text: abc takes 4 bytes.
    const uint32_t size = static_cast<uint32_t>(std::strlen(text) + 1);
    return RegSetValueExA(mKey, valueName, REG_SZ, reinterpret_cast<const uint8_t*>(text), size) == kRegSuccess;
}

bool RegistryKey::GetStringValue(char* buffer, uint32_t& size, const char* valueName) const
{
    // size goes in as the buffer's capacity and comes back as the byte count, which includes the
    // terminator SetStringValue stored.
    return GetBinaryValue(buffer, size, valueName);
}

bool RegistryKey::SetBinaryValue(const void* bytes, uint32_t count, const char* valueName)
{
    return RegSetValueExA(mKey, valueName, REG_BINARY, static_cast<const uint8_t*>(bytes), count) == kRegSuccess;
}

bool RegistryKey::GetBinaryValue(void* buffer, uint32_t& size, const char* valueName) const
{
    return RegQueryValueExA(mKey, valueName, nullptr, static_cast<uint8_t*>(buffer), &size) == kRegSuccess;
}

bool RegistryKey::DeleteValue(const char* valueName)
{
    return RegDeleteValueA(mKey, valueName) == kRegSuccess;
}

bool RegistryKey::Flush()
{
    return RegFlushKey(mKey) == kRegSuccess;
}

bool RegistryKey::EnumSubKey(uint32_t index, char* name, uint32_t& nameLength) const
{
    return RegEnumKeyExA(mKey, index, name, &nameLength) == kRegSuccess;
}

bool RegistryKey::GetClassName(char* buffer, uint32_t& length) const
{
    return RegQueryInfoKeyA(mKey, buffer, &length) == kRegSuccess;
}

bool RegistryKey::GetKeyName(std::string& text) const
{
    return QueryKeyName(mKey, text);
}

bool CreateRegistryKey(HKEY parent, const char* subKeyPath, RegistryKey& key)
{
    HKEY handle = nullptr;
    const bool ok = RegCreateKeyA(parent, subKeyPath, &handle) == kRegSuccess;
    // Runs on failure too, so key does not keep an older handle after a failed call. The old
    // handle is closed only here, after parent has been used, so parent may be key's own handle.
    key.Attach(ok ? handle : nullptr);
    return ok;
}

bool OpenRegistryKey(HKEY parent, const char* subKeyPath, RegistryKey& key)
{
    HKEY handle = nullptr;
    const bool ok = RegOpenKeyA(parent, subKeyPath, &handle) == kRegSuccess;
    key.Attach(ok ? handle : nullptr);
    return ok;
}

bool DeleteRegistryKey(HKEY parent, const char* subKeyPath)
{
    return RegDeleteKeyA(parent, subKeyPath) == kRegSuccess;
}

bool RegistryKeyExists(HKEY parent, const char* subKeyPath)
{
    RegistryKey key;
    // A key that exists but cannot be opened counts as missing.
    return OpenRegistryKey(parent, subKeyPath, key);
}

bool CloseRegistryKey(HKEY key)
{
    return RegCloseKey(key) == kRegSuccess;
}

bool FindRegistrySubKey(HKEY parent, const char* subKeyPath, const char* pattern, std::string& name)
{
    RegistryKey key;
    if (!OpenRegistryKey(parent, subKeyPath, key)) return false;
    char buffer[256];
    for (uint32_t index = 0;; ++index) {
        // Set again for each index, since the call takes it by pointer and may change it.
        uint32_t length = 255;
        // Any failure ends the search, so running out of sub-keys and a real error both give
        // false, with name untouched.
        if (RegEnumKeyExA(key.GetHandle(), index, buffer, &length) != kRegSuccess) return false;
        if (std::strstr(buffer, pattern ? pattern : "")) {
            name = buffer;
            return true;
        }
    }
}

namespace {

struct AppKeys {
    RegistryKey machine;
    RegistryKey user;
    bool open = false;
};

AppKeys& TheAppKeys()
{
    // Made on first use, so it is ready even for callers that run during static initialization.
    static AppKeys keys;
    return keys;
}

}  // namespace

RegistryKey& GetMachineAppKey()
{
    return TheAppKeys().machine;
}

RegistryKey& GetUserAppKey()
{
    return TheAppKeys().user;
}

bool AppRegistryKeysOpen()
{
    return TheAppKeys().open;
}

bool InitAppRegistryKeys(const char* subKeyPath)
{
    AppKeys& keys = TheAppKeys();
    // A null path changes nothing and only reports whether the keys are open.
    if (!subKeyPath) return keys.open;
    if (!CreateRegistryKey(HKEY_LOCAL_MACHINE, subKeyPath, keys.machine)) return keys.open;
    if (!CreateRegistryKey(HKEY_CURRENT_USER, subKeyPath, keys.user)) return keys.open;
    // Set only once both keys exist: if the user key fails on a first call, the machine key stays
    // attached while open remains false.
    keys.open = true;
    return true;
}

bool CreateMachineAppSubKey(const char* subKeyPath, RegistryKey& key)
{
    return CreateRegistryKey(GetMachineAppKey().GetHandle(), subKeyPath, key);
}

bool CreateUserAppSubKey(const char* subKeyPath, RegistryKey& key)
{
    return CreateRegistryKey(GetUserAppKey().GetHandle(), subKeyPath, key);
}

bool OpenMachineAppSubKey(const char* subKeyPath, RegistryKey& key)
{
    return OpenRegistryKey(GetMachineAppKey().GetHandle(), subKeyPath, key);
}

bool OpenUserAppSubKey(const char* subKeyPath, RegistryKey& key)
{
    return OpenRegistryKey(GetUserAppKey().GetHandle(), subKeyPath, key);
}

bool DeleteMachineAppSubKey(const char* subKeyPath)
{
    return DeleteRegistryKey(GetMachineAppKey().GetHandle(), subKeyPath);
}

bool DeleteUserAppSubKey(const char* subKeyPath)
{
    return DeleteRegistryKey(GetUserAppKey().GetHandle(), subKeyPath);
}

bool MachineAppSubKeyExists(const char* subKeyPath)
{
    return RegistryKeyExists(GetMachineAppKey().GetHandle(), subKeyPath);
}

bool UserAppSubKeyExists(const char* subKeyPath)
{
    return RegistryKeyExists(GetUserAppKey().GetHandle(), subKeyPath);
}

int32_t RandomInRange(int32_t low, int32_t high)
{
    if (low >= high) return low;
    // Draws from 0 to 32767, as the engine's generator always has. The span is
    // computed in 64 bits: (high - low + 1) overflows 32 bits for the widest
    // ranges.
    const int64_t span = static_cast<int64_t>(high) - low + 1;
    // Both bounds can come up: for 5 to 10 the span is 6, and a draw of 20 gives 5 + 20 % 6 = 7.
    // With a span above 32768, results end at low + 32767.
    return static_cast<int32_t>(low + (std::rand() & 0x7FFF) % span);
}
