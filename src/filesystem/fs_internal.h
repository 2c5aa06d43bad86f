// Helpers shared by the file layer's sources (not for other subsystems).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "filesystem/fs_paths.h"
#include "platform/win32/win32_files.h"

struct fs_RefusedLink;

namespace fs_detail {

// The debug-log module and mode of every line this layer writes.
inline constexpr uint32_t kLogModule = 3;
inline constexpr uint32_t kLogMode = 0;

void Log(const char* text);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A path argument that must be given and not empty: 0, or
// kFSErr_InvalidParameter with the line "<function>: Invalid pathfilename
// parameter" (missing) or "<function>: Invalid length of pathname parameter"
// (empty) in the debug log.
[[nodiscard]] uint32_t CheckPathArgument(FSPathArg path, const char* function);

// A UTF-16 path as the system takes it (UTF-8). False for a path that no
// UTF-8 text stands for (a lone surrogate) or that holds a NUL.
[[nodiscard]] bool ToNative(std::u16string_view path, std::string& native);
std::u16string FromNative(std::string_view native);

// A system time as seconds since 1904, as local time when asked.
uint32_t SecondsSince1904(const std::timespec& when, bool localTime);

// 'a' to 'z' as 'A' to 'Z'; every other unit as it is.
char16_t AsciiUpper(char16_t c);

// Module-3 code for a Windows error: 0 stays 0.
uint32_t FromWin(plat::WinError error);

// A link on a way that was not followed, as the layer tells it.
fs_RefusedLink RefusedLinkOf(const plat::UntrustedLink& untrusted);

}  // namespace fs_detail
