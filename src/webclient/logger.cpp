#include "webclient/logger.h"

#include <dlfcn.h>
#include <json-c/json.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "webclient/webclient_json.h"

namespace {

// The buffer of one formatted line: at most 1,023 bytes remain.
constexpr size_t kLineBuffer = 1024;

// The length of `line` (its first `length` bytes kept) without a UTF-8
// sequence that the cut left incomplete at its end.
size_t CutAtCharacter(const char* line, size_t length)
{
    size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0) return length;
    const auto lead = static_cast<unsigned char>(line[start - 1]);
    const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length - (start - 1) < needed ? start - 1 : length;
}

}  // namespace

std::string FormatLine(const char* format, va_list args)
{
    char line[kLineBuffer];
    const int written = vsnprintf(line, sizeof line, format, args);
    if (written < 0) return {};
    size_t length = static_cast<size_t>(written);
    if (length >= sizeof line) length = CutAtCharacter(line, sizeof line - 1);
    std::string text(line, length);
    if (!plat::IsStandardUtf8(text)) text = plat::Utf16ToUtf8Lenient(plat::Utf8ToUtf16Lenient(text));
    return text;
}

void CLogger::Log(const char*, const char*) {}

void CLogger::LogV(const char* level, const char* format, va_list args)
{
    if (!format) return;
    const std::string line = FormatLine(format, args);
    Log(level, line.c_str());
}

#define VD_LOGGER_LEVEL(Name, Level)            \
    void CLogger::Name(const char* format, ...) \
    {                                           \
        va_list args;                           \
        va_start(args, format);                 \
        LogV(Level, format, args);              \
        va_end(args);                           \
    }
VD_LOGGER_LEVEL(Error, "ERROR")
VD_LOGGER_LEVEL(Warning, "WARNING")
VD_LOGGER_LEVEL(Info, "INFO")
VD_LOGGER_LEVEL(Debug, "DEBUG")
#undef VD_LOGGER_LEVEL

void CLogger::DebugText(const char* text)
{
    if (text) Log("DEBUG", text);
}

CLoggerWin::CLoggerWin()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CutAtCharacter), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/')
        mModulePath = info.dli_fname;
    else
        mModulePath = plat::ProgramFilePath();  // the program itself (its name in the link map is not a path)
}

void CLoggerWin::Log(const char* level, const char* line)
{
    if (!mCallback || !level) return;
    JsonPtr record(NewMessage("Log", level));
    if (!record) return;

    // The digits-only local date and time, "yyyy-MM-dd HH:mm:ss", whatever the locale.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char timestamp[32];
    if (!localtime_r(&now, &local) || std::strftime(timestamp, sizeof timestamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return;

    const auto add = [&](const char* key, json_object* value) {
        if (value) json_object_object_add(record.get(), key, value);
    };
    add("timestamp", json_object_new_string(timestamp));
    add("module", json_object_new_string(mModulePath.c_str()));
    thread_local const int64_t threadId = static_cast<int64_t>(syscall(SYS_gettid));
    add("thread_id", json_object_new_int64(threadId));
    // The record must be valid UTF-8: a line with bytes that do not decode
    // carries U+FFFD in their place.
    std::string text = line ? line : "";
    if (!plat::IsStandardUtf8(text)) text = plat::Utf16ToUtf8Lenient(plat::Utf8ToUtf16Lenient(text));
    add("text", json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    const std::string serialised = JsonTextOf(record.get());
    if (!serialised.empty()) mCallback(mUser, serialised.c_str());
}
