// Registry keys as objects, the product's two root keys, and two small value
// helpers (a 16-bit colour triple and a pseudo-random integer in a range).
// Every operation answers true on success; nothing is logged.
#pragma once

#include "platform/win32/registry.h"

#include <cstdint>
#include <string>

using plat::HKEY;

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() { (void)Close(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    void Attach(HKEY key);
    [[nodiscard]] bool Close();
    HKEY GetHandle() const { return mKey; }

    bool ValueExists(const char* valueName) const;
    [[nodiscard]] bool GetValueSize(uint32_t& size, const char* valueName) const;
    [[nodiscard]] bool SetDWORDValue(uint32_t value, const char* valueName);
    [[nodiscard]] bool GetDWORDValue(uint32_t& value, const char* valueName) const;
    [[nodiscard]] bool SetStringValue(const char* text, const char* valueName);
    [[nodiscard]] bool GetStringValue(char* buffer, uint32_t& size, const char* valueName) const;
    [[nodiscard]] bool SetBinaryValue(const void* bytes, uint32_t count, const char* valueName);
    [[nodiscard]] bool GetBinaryValue(void* buffer, uint32_t& size, const char* valueName) const;
    [[nodiscard]] bool DeleteValue(const char* valueName);
    [[nodiscard]] bool Flush();
    [[nodiscard]] bool EnumSubKey(uint32_t index, char* name, uint32_t& nameLength) const;
    [[nodiscard]] bool GetClassName(char* buffer, uint32_t& length) const;
    // The key's full name as the system knows it, e.g. "\REGISTRY\MACHINE\Software\...".
    [[nodiscard]] bool GetKeyName(std::string& text) const;

private:
    HKEY mKey = nullptr;
};

[[nodiscard]] bool CreateRegistryKey(HKEY parent, const char* subKeyPath, RegistryKey& key);
[[nodiscard]] bool OpenRegistryKey(HKEY parent, const char* subKeyPath, RegistryKey& key);
[[nodiscard]] bool DeleteRegistryKey(HKEY parent, const char* subKeyPath);
bool RegistryKeyExists(HKEY parent, const char* subKeyPath);
[[nodiscard]] bool CloseRegistryKey(HKEY key);
// The first direct subkey of parent\path whose name contains pattern
// (case-sensitive); its name goes to name.
[[nodiscard]] bool FindRegistrySubKey(HKEY parent, const char* subKeyPath, const char* pattern, std::string& name);

// The product's keys under the machine and the user root.
inline constexpr const char* kAppRegistryRootPath = "Software\\Brantwell, Inc.\\Vondrel\\4.0";
RegistryKey& GetMachineAppKey();
RegistryKey& GetUserAppKey();
bool AppRegistryKeysOpen();
[[nodiscard]] bool InitAppRegistryKeys(const char* subKeyPath);
[[nodiscard]] bool CreateMachineAppSubKey(const char* subKeyPath, RegistryKey& key);
[[nodiscard]] bool CreateUserAppSubKey(const char* subKeyPath, RegistryKey& key);
[[nodiscard]] bool OpenMachineAppSubKey(const char* subKeyPath, RegistryKey& key);
[[nodiscard]] bool OpenUserAppSubKey(const char* subKeyPath, RegistryKey& key);
[[nodiscard]] bool DeleteMachineAppSubKey(const char* subKeyPath);
[[nodiscard]] bool DeleteUserAppSubKey(const char* subKeyPath);
bool MachineAppSubKeyExists(const char* subKeyPath);
bool UserAppSubKeyExists(const char* subKeyPath);

struct ColorRGB {
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;

    ColorRGB() = default;
    ColorRGB(uint16_t r, uint16_t g, uint16_t b) : red(r), green(g), blue(b) {}
    void Set(uint16_t r, uint16_t g, uint16_t b)
    {
        red = r;
        green = g;
        blue = b;
    }
};

// low + rand() % (high - low + 1) when low < high, otherwise low.
int32_t RandomInRange(int32_t low, int32_t high);
