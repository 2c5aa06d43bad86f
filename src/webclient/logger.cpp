#include "webclient/logger.h"

#include <dlfcn.h>
#include <json-c/json.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "webclient/webclient_json.h"

namespace {

// The first formatting goes into this much room; a longer text is formatted
// again into room of its size.
constexpr size_t kFirstBuffer = 1024;

bool Continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string ShortenInTheMiddle(std::string text, size_t limit)
{
    static constexpr char kEllipsis[] = "\xE2\x80\xA6";  // U+2026
    constexpr size_t kEllipsisBytes = sizeof kEllipsis - 1;
    if (text.size() <= limit || limit < kEllipsisBytes) return text;
    // The start keeps half of the room, the end the rest; neither begins or
    // ends inside a character (the text is UTF-8: a character's bytes after
    // its first are continuation bytes).
    size_t head = (limit - kEllipsisBytes) / 2;
    while (head > 0 && Continuation(text[head]))
        --head;
    size_t tail = text.size() - (limit - kEllipsisBytes - head);
    while (tail < text.size() && Continuation(text[tail]))
        ++tail;
    return text.substr(0, head) + kEllipsis + text.substr(tail);
}

std::string FormatLine(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    char first[kFirstBuffer];
    const int written = vsnprintf(first, sizeof first, format, args);
    std::string text;
    if (written >= 0 && static_cast<size_t>(written) < sizeof first) {
        text.assign(first, static_cast<size_t>(written));
    } else if (written >= 0) {
        std::vector<char> whole(static_cast<size_t>(written) + 1);
        if (vsnprintf(whole.data(), whole.size(), format, again) == written)
            text.assign(whole.data(), static_cast<size_t>(written));
    }
    va_end(again);
    if (!plat::IsStandardUtf8(text)) text = plat::Utf16ToUtf8Lenient(plat::Utf8ToUtf16Lenient(text));
    return ShortenInTheMiddle(std::move(text), kMaxLineBytes);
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
    if (dladdr(reinterpret_cast<void*>(&FormatLine), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/')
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
