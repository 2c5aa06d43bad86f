// The engine's trace facility. Every trace names a module (0 to 63) and a
// mode (0 to 63); it is written only when that mode of that module is enabled.
// What is enabled is read once at start from "debugLog.cfg" in the program's
// folder; without the file nothing is. Enabled traces go to the system logger
// at level 7 with the tag "debugLog".
//
// debugLog.cfg holds one "module,mode" pair per line: "5,3" enables mode 3 of
// module 5 (modules 1 to 57), "5,all" modes 0 to 31 of module 5 (0 to 63),
// "all,all" modes 0 to 31 of every module; "%%" starts a comment; blanks are
// ignored. A mode of -1 stands for modes 0 to 31; a mode above 63 is a bit
// pattern OR-ed into modes 0 to 31.
//
// A disabled trace costs one bit test; call sites test debugLog_IsEnabled
// before building any text.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/pascal_strings.h"

namespace debug_log_detail {
// The enable masks, one per module; bit m of mask n enables mode m of module n.
extern std::atomic<uint64_t> gMasks[64];
}  // namespace debug_log_detail

// True when the mode of the module is enabled; false for a module or mode of
// 64 or more.
inline bool debugLog_IsEnabled(uint32_t module, uint32_t mode)
{
    return module < 64 && mode < 64 &&
           (debug_log_detail::gMasks[module].load(std::memory_order_relaxed) >> mode & 1u) != 0;
}

// Writes the text when enabled (the module taken modulo 256).
void debugLog(uint32_t module, uint32_t mode, const char* text);
inline void debugLog(uint32_t module, uint32_t mode, const std::string& text)
{
    debugLog(module, mode, text.c_str());
}

// Formats (at most 1023 characters) and writes, only when enabled.
void debugLog_Printf(uint32_t module, uint32_t mode, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- Helpers of every trace writer
// The printf-style text of `format` and `args`, cut to at most `limit`
// characters. The one formatter of the trace writers: each one's own
// va_start / va_end wraps a call to it.
std::string FormatTraceTextV(const char* format, va_list args, std::size_t limit);
// An object's address as trace lines print it ("0x%08llX").
inline unsigned long long TracePointer(const void* object)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object));
}

// The same with one 32-bit value. The format may hold one integer conversion
// (d, i, u, x, X, o or c, with an optional h, hh, l or ll); a format with any
// other conversion is written as it stands, unformatted.
void debugLog_Format(uint32_t module, uint32_t mode, const char* format, uint32_t value);

// Writes resource string `index` of `stringModule`.
void debugLog_ResString(uint32_t module, uint32_t mode, uint32_t stringModule, uint32_t index);

// Writes a Pascal string.
void debugLog_PString(uint32_t module, uint32_t mode, ConstStringPtr text);

// Writes the value as "%ld".
void debugLog_Number(uint32_t module, uint32_t mode, long value);

// Sets (on) or clears one mode of a module: mode 0 to 63 is that bit; mode
// 0xFFFFFFFF (-1) is modes 0 to 31 on, or the whole mask off; a larger mode
// is a bit pattern set or cleared in modes 0 to 31. Modules of 64 or more are
// left alone.
void debugLog_SetMode(uint32_t module, uint32_t mode, bool on);

// Opens the debug log once: reads "debugLog.cfg" from the program's folder
// and writes the banner. Later calls do nothing. Called at program start.
void debugLog_Open();

// Clears every mask and opens again (reads the file anew, new banner).
void debugLog_Init();

namespace debug_log_detail {

// Clears the masks and the opened flag.
void Reset();
// Reads one configuration file (a missing file enables nothing).
void ReadConfigFile(const std::string& path);
// Parses one line of the configuration file.
void ParseConfigLine(const std::string& line);
// Splits the file's text at its line ends: the first line end decides
// between LF (LF or CR LF) and CR alone. Empty lines are dropped.
std::vector<std::string> SplitConfigLines(const std::string& text);
// Opens with the configuration file at `path` (for tests).
void OpenWithConfig(const std::string& path);

}  // namespace debug_log_detail
