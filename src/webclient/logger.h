// The browser side's trace lines. There is no log file: every line becomes a
// JSON log record that the host hands to the page (the native-messaging host
// as a message on standard output).
//
//   CLoggerWin logger;
//   logger.SetCallback(&WriteRecord, host);
//   logger.Warning("Invalid upload limit specified: %d", value);
//   // WriteRecord(host, {"version":"8.2.0x431","type":"Log","code":"WARNING",
//   //   "timestamp":"2020-12-03 10:34:10","module":"/usr/lib/vondrel/nmVDWebClient",
//   //   "thread_id":4711,"text":"Invalid upload limit specified: 0"})
//
// CLogger is the formatting front: a line is formatted by printf rules
// (FormatLine: whole, up to kMaxLineBytes) and handed to Log with its level,
// "ERROR", "WARNING", "INFO" or "DEBUG". There is no filter.
// CLoggerWin turns each line into the record and passes it to the callback.
//
// Threads: the logger takes no lock; it runs on whichever thread traces and
// the callback runs there too. The record's "thread_id" is that thread's
// system thread id. The callback and its user data are set once, right after
// the logger is made, before any other thread can reach it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// The longest text FormatLine gives, in bytes: room for the longest path the
// system takes (4,096 bytes) several times over, and far below the largest
// message a host writes to its browser (1 MiB, with JSON's escapes).
inline constexpr size_t kMaxLineBytes = 16384;

// Formats by printf rules, the whole text: bytes that are not UTF-8 become
// U+FFFD, so the result is always valid UTF-8 (records and notifications are
// JSON). A text longer than kMaxLineBytes (a page's name of a few megabytes,
// say) keeps its start and its end, where the texts give their reasons, with
// "…" in place of its middle (ShortenInTheMiddle). The same rule serves the
// trace lines and the page's error texts. Empty when the format fails.
std::string FormatLine(const char* format, va_list args);

// `text` (UTF-8) when it has at most `limit` bytes; else its start and its
// end with U+2026 "…" between them, at most `limit` bytes in all, each part
// cut between characters (a limit below 3 bytes leaves the text as it is).
std::string ShortenInTheMiddle(std::string text, size_t limit);

class CLogger {
public:
    // Receives each record (UTF-8 JSON, valid only during the call).
    using Callback = void (*)(void* user, const char* record);

    CLogger() = default;
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;
    virtual ~CLogger() = default;

    void SetCallback(Callback callback, void* user)
    {
        mCallback = callback;
        mUser = user;
    }

    // Does nothing here.
    virtual void Log(const char* level, const char* line);

    // Formatted lines; a null format does nothing.
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The line as it stands, unformatted, at DEBUG.
    void DebugText(const char* text);

    void LogV(const char* level, const char* format, va_list args);

protected:
    Callback mCallback = nullptr;
    void* mUser = nullptr;
};

class CLoggerWin : public CLogger {
public:
    // Notes the full path of the file (program or shared library) that holds
    // this code; empty when the system cannot tell.
    CLoggerWin();

    // Builds the record and calls the callback; nothing happens without a
    // callback or a level, or when the local time cannot be formatted.
    void Log(const char* level, const char* line) override;

    const std::string& ModulePath() const { return mModulePath; }

private:
    std::string mModulePath;
};
