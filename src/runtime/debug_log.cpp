/*
 * Filters trace messages by a 64-bit mask for each module, one bit for each mode, and hands those
 * that pass to CVDSysLogger. Opening the log reads a small text file of "module,mode" lines, sets
 * the mask bits they name and then writes a dated banner. The logging functions test the mask
 * first and build their text only when it lets the message through. Opening and resetting run
 * under one mutex, while the masks are atomics, so logging and mode changes take no lock here.
 */
#include "runtime/debug_log.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win32/plat_log.h"
#include "runtime/resource_strings.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"

namespace debug_log_detail {
std::atomic<uint64_t> gMasks[64];
}  // namespace debug_log_detail

using debug_log_detail::gMasks;

namespace {

// "All modes" covers the low half of a mask only; modes 32 to 63 have to be switched on one by
// one.
constexpr uint64_t kModes0To31 = 0x00000000FFFFFFFFull;
constexpr uint32_t kAllModes = 0xFFFFFFFFu;
constexpr const char* kConfigFileName = "debugLog.cfg";
// The file is a short hand-written list; anything larger is not one.
constexpr std::streamoff kMaxConfigSize = 1 << 20;

std::mutex gOpenLock;  // serialises opening, re-opening and resetting
bool gOpened = false;  // guarded by gOpenLock

// Skips the masks, so the messages about opening come out even while every module is still off.
void LogDirect(const char* tag, const std::string& text)
{
    CVDSysLogger::Write(7, tag, text.c_str(), 0);
}

void SetAllMasks(uint64_t value)
{
    // Each mask is stored separately, so a thread logging meanwhile may see some modules changed
    // and others not yet.
    for (auto& mask : gMasks)
        mask.store(value, std::memory_order_relaxed);
}

// A decimal number as strtoul reads it (optional sign, "-1" giving all ones);
// false when the text does not start with one.
bool ReadNumber(const std::string& text, unsigned long& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    value = std::strtoul(begin, &end, 10);
    // Without digits strtoul leaves end at begin and value at 0. Text after the number is ignored:
    // "12abc" gives 12.
    return end != begin;
}

void WriteBanner()
{
    const uint32_t now = GetLocalSeconds();
    Str255 date{};
    Str255 time{};
    FormatDateText(now, 0, date);
    FormatTimeText(now, false, time);
    // Date and time are length-prefixed strings of at most 255 characters each; with 30 fixed
    // characters and the terminator that makes 541 bytes at most.
    char banner[600];
    std::snprintf(banner, sizeof banner, "\n\n------------ %.*s %.*s ------------\n", date[0],
                  reinterpret_cast<const char*>(date + 1), time[0], reinterpret_cast<const char*>(time + 1));
    LogDirect("debugLog", banner);
}

std::string ConfigPathInProgramFolder()
{
    return plat::ExecutableDir() + "/" + kConfigFileName;
}

// Caller holds gOpenLock.
void OpenLocked(const std::string& configPath)
{
    if (gOpened) return;
    debug_log_detail::ReadConfigFile(configPath);
    WriteBanner();
    // Set even when no file was found, so later opens do not look for it again until a reset.
    gOpened = true;
}

// The one integer conversion of a format, or none. Sets `ok` false when the
// format holds anything that cannot take one 32-bit value safely.
enum class ArgWidth { None, Int, Long, LongLong };

ArgWidth ConversionOf(const char* format, bool& ok)
{
    ok = true;
    ArgWidth found = ArgWidth::None;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (found != ArgWidth::None) {
            ok = false;  // more than one value asked for
            return found;
        }
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        // The h and hh forms stay Int, because a variadic argument narrower than int is passed as
        // int anyway.
        ArgWidth width = ArgWidth::Int;
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            width = ArgWidth::Long;
            if (*p == 'l') {
                ++p;
                width = ArgWidth::LongLong;
            }
        }
        switch (*p) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c':
                found = width;
                break;
            default:
                // Also reached by %s, %n, a precision, a * width and a lone % at the end of the
                // text. Returning here keeps the loop from stepping past the terminator in that
                // last case.
                ok = false;
                return found;
        }
    }
    return found;
}

}  // namespace

void debugLog(uint32_t module, uint32_t mode, const char* text)
{
    if (!debugLog_IsEnabled(module % 256, mode)) return;
    CVDSysLogger::Write(7, "debugLog", text ? text : "", 0);
}

std::string FormatTraceTextV(const char* format, va_list args, std::size_t limit)
{
    std::string text(limit + 1, '\0');
    const int n = std::vsnprintf(text.data(), text.size(), format ? format : "", args);
    // vsnprintf returns the length the whole text would have had, so a 2000-character result with
    // a limit of 1023 is cut to 1023. An encoding error (negative) gives an empty text.
    text.resize(n < 0 ? 0 : std::min(static_cast<std::size_t>(n), limit));
    return text;
}

void debugLog_Printf(uint32_t module, uint32_t mode, const char* format, ...)
{
    if (!debugLog_IsEnabled(module % 256, mode) || format == nullptr) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatTraceTextV(format, args, 1023);
    va_end(args);
    debugLog(module, mode, text);
}

void debugLog_Format(uint32_t module, uint32_t mode, const char* format, uint32_t value)
{
    if (!debugLog_IsEnabled(module % 256, mode) || format == nullptr) return;
    bool ok = true;
    const ArgWidth width = ConversionOf(format, ok);
    if (!ok) {
        // A format that cannot take the value is logged as it stands, so "%s" appears literally
        // and is never expanded.
        debugLog(module, mode, format);
        return;
    }
    char buffer[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (width) {
        // A format without a conversion still goes through snprintf, which turns %% into % and
        // ignores the spare argument.
        case ArgWidth::None:
        case ArgWidth::Int:
            std::snprintf(buffer, sizeof buffer, format, value);
            break;
        case ArgWidth::Long:
            std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned long>(value));
            break;
        // The argument must have the size the format names. Widening an unsigned value fills with
        // zeros, so 0xFFFFFFFF prints as 4294967295 with %lld but as -1 with %d.
        case ArgWidth::LongLong:
            std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned long long>(value));
            break;
    }
#pragma GCC diagnostic pop
    debugLog(module, mode, buffer);
}

void debugLog_ResString(uint32_t module, uint32_t mode, uint32_t stringModule, uint32_t index)
{
    if (!debugLog_IsEnabled(module % 256, mode)) return;
    const std::string text = GetModuleStdString(static_cast<int16_t>(stringModule), static_cast<int16_t>(index));
    debugLog(module, mode, text.c_str());
}

void debugLog_PString(uint32_t module, uint32_t mode, ConstStringPtr text)
{
    if (!debugLog_IsEnabled(module % 256, mode) || text == nullptr) return;
    // The first byte is the length and no terminator is promised, hence the copy before the text
    // is passed on as a C string.
    const std::string plain(reinterpret_cast<const char*>(text + 1), text[0]);
    debugLog(module, mode, plain.c_str());
}

void debugLog_Number(uint32_t module, uint32_t mode, long value)
{
    if (!debugLog_IsEnabled(module % 256, mode)) return;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld", value);
    debugLog(module, mode, buffer);
}

// Mode 5 sets or clears bit 5 (0x20); mode 100 (0x64) is taken as a pattern and touches bits 2, 5
// and 6. kAllModes replaces the whole word, which clears modes 32 to 63 whether on or off. The
// other cases change bits atomically, so simultaneous changes to one module are not lost.
void debugLog_SetMode(uint32_t module, uint32_t mode, bool on)
{
    if (module >= 64) return;
    std::atomic<uint64_t>& mask = gMasks[module];
    if (mode == kAllModes) {
        mask.store(on ? kModes0To31 : 0, std::memory_order_relaxed);
    } else if (mode < 64) {
        const uint64_t bit = uint64_t{1} << mode;
        on ? mask.fetch_or(bit, std::memory_order_relaxed) : mask.fetch_and(~bit, std::memory_order_relaxed);
    } else {
        // A larger mode is a bit pattern for modes 0 to 31.
        on ? mask.fetch_or(mode, std::memory_order_relaxed)
           : mask.fetch_and(~uint64_t{mode}, std::memory_order_relaxed);
    }
}

void debugLog_Open()
{
    std::lock_guard<std::mutex> hold(gOpenLock);
    OpenLocked(ConfigPathInProgramFolder());
}

void debugLog_Init()
{
    std::lock_guard<std::mutex> hold(gOpenLock);
    SetAllMasks(0);
    // Without this OpenLocked would return at once and leave every mask at zero. The mutex is not
    // recursive, so debugLog_Open cannot be called from here.
    gOpened = false;
    OpenLocked(ConfigPathInProgramFolder());
}

namespace debug_log_detail {

void Reset()
{
    std::lock_guard<std::mutex> hold(gOpenLock);
    SetAllMasks(0);
    gOpened = false;
}

void OpenWithConfig(const std::string& path)
{
    std::lock_guard<std::mutex> hold(gOpenLock);
    OpenLocked(path);
}

std::vector<std::string> SplitConfigLines(const std::string& text)
{
    // The first line break decides for the whole text: a CR not followed by LF means CR-separated
    // lines. With CRLF the split is at LF, and the CR left on each line is removed by
    // ParseConfigLine.
    char separator = '\n';
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos && text[end] == '\r' && (end + 1 >= text.size() || text[end + 1] != '\n'))
        separator = '\r';

    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line, separator)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void ReadConfigFile(const std::string& path)
{
    // Binary mode keeps the CRs for SplitConfigLines and makes the size match the bytes read.
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    LogDirect("debugLog", "Reading debuglog.cfg file...\n");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A failed tellg gives -1 and is turned away here too.
    if (size <= 0 || size > kMaxConfigSize) return;
    in.seekg(0, std::ios::beg);
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(text.data(), size)) return;
    for (const std::string& line : SplitConfigLines(text))
        ParseConfigLine(line);
}

// "12, 5 %% note" loses its remark and blanks, becomes "12,5" and switches on mode 5 of module 12.
// Lines without a comma or a leading number are skipped, except "all,all".
void ParseConfigLine(const std::string& rawLine)
{
    static constexpr const char* kTag = "debugLog_ParseConfigLine";

    std::string line = rawLine.substr(0, rawLine.find("%%"));
    std::erase_if(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    const size_t comma = line.find(',');
    if (line.empty() || comma == std::string::npos) return;
    const std::string key = line.substr(0, comma);
    const std::string value = line.substr(comma + 1);

    if (key == "all" && value == "all") {
        LogDirect(kTag, "       ENABLING FULL DEBUG LOGGING");
        SetAllMasks(kModes0To31);
        return;
    }

    unsigned long keyNumber = 0;
    if (!ReadNumber(key, keyNumber)) return;
    // Larger numbers wrap round: 257 means module 1.
    const uint32_t module = static_cast<uint16_t>(keyNumber) & 0xFFu;

    char message[128];
    if (value == "all") {
        if (module >= 64) return;
        std::snprintf(message, sizeof message, "       Enabling module %d - ALL modes", static_cast<int>(module));
        LogDirect(kTag, message);
        gMasks[module].store(kModes0To31, std::memory_order_relaxed);
        return;
    }

    unsigned long modeNumber = 0;
    // A value that is no number counts as mode 0, so "5,abc" enables mode 0 of module 5.
    if (!ReadNumber(value, modeNumber)) modeNumber = 0;
    // A value of "-1" becomes 0xFFFFFFFF here, which debugLog_SetMode takes as kAllModes.
    const uint32_t mode = static_cast<uint32_t>(modeNumber);
    // Single modes are accepted for modules 1 to 57, whereas the "all" form above takes 0 to 63.
    if (module < 1 || module > 57) return;
    std::snprintf(message, sizeof message, "       Enabling module %d, mode = %d\n", static_cast<int>(module),
                  static_cast<int>(mode));
    LogDirect(kTag, message);
    debugLog_SetMode(module, mode, true);
}

}  // namespace debug_log_detail
