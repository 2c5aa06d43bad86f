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
// CLogger is the formatting front: a line is formatted by printf rules into
// 1,024 bytes (at most 1,023 remain, a longer line is cut) and handed to Log
// with its level, "ERROR", "WARNING", "INFO" or "DEBUG". There is no filter.
// CLoggerWin turns each line into the record and passes it to the callback.
//
// Threads: the logger takes no lock; it runs on whichever thread traces and
// the callback runs there too. The record's "thread_id" is that thread's
// system thread id. The callback and its user data are set once, right after
// the logger is made, before any other thread can reach it.
#pragma once

#include <cstdarg>
#include <string>

// Formats by printf rules into a buffer of 1,024 bytes: at most 1,023 bytes
// remain, a longer text is cut before the character that would not fit, and
// bytes that are not UTF-8 become U+FFFD, so the result is always valid
// UTF-8 (records and notifications are JSON). The same rule serves the trace
// lines and the page's error texts.
std::string FormatLine(const char* format, va_list args);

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
