// The program's one log sink. Debug lines (levels whose low three bits are
// all set: 7, 15, ...) go to the debugger output and, with a time stamp, to
// the text file "vd_syslog .txt" in the folder "Logs" of the application-data
// folder; every other level goes to the event log (4 warning, 5 and 6
// information, all others error).
//
// The file holds the current run only: it is emptied when the logger opens it.
// The logger keeps an exclusive lock on the file for as long as it is open, so
// a second instance of the program that starts while the first runs leaves
// the first one's log alone (and logs to the debugger output only).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/plat_log.h"

class CVDSysLogger {
public:
    struct Settings {
        std::string logFolder;             // UTF-8; created with missing parents (0700)
        std::string eventSourceName;       // empty: no event source
        bool registerEventSource = false;  // write the source's registry key
    };

    // The process's set-up: "Logs" below the application-data folder, the
    // product's event source. Never throws; what fails is left out.
    CVDSysLogger();
    explicit CVDSysLogger(const Settings& settings);
    ~CVDSysLogger();
    CVDSysLogger(const CVDSysLogger&) = delete;
    CVDSysLogger& operator=(const CVDSysLogger&) = delete;

    // Writes one line through the process's logger (built on first use; it
    // lives until the process ends, so code that runs at exit can still log).
    static void Write(unsigned level, const char* tag, const char* text, uint32_t code);
    static CVDSysLogger& Instance();

    // Writes one line through this logger. Any thread.
    void WriteLine(unsigned level, const char* tag, const char* text, uint32_t code);

    bool HasLogFile() const { return mFd >= 0; }
    bool HasEventSource() const { return mEventSource != nullptr; }
    const std::string& LogFilePath() const { return mLogPath; }

    // The database layer may pass every event-log line (levels other than the
    // debug levels) on to its own log while the database is open: it
    // registers a sink when it opens and removes it (nullptr) when it closes.
    // Lines the sink itself writes through the logger are not handed back to it.
    using DatabaseSink = void (*)(unsigned level, const char* tag, const char* line, uint32_t code);
    static void SetDatabaseSink(DatabaseSink sink);

    // The line as written: "[tag] text [0000CODE]\n", or "[tag] text\n" for
    // code 0; a leading blank for an empty tag; cut at 1023 characters.
    static std::string FormatLine(const char* tag, const char* text, uint32_t code);
    // "yyyy/mm/dd hh:mm:ss.fffff" with the milliseconds as the fraction.
    static std::string FormatTimeStamp(int year, int month, int day, int hour, int minute, int second, int millisecond);
    // The event type and event identifier of a non-debug level.
    static plat::EventType EventTypeForLevel(unsigned level);
    static uint32_t EventIdForLevel(unsigned level);
    static bool IsDebugLevel(unsigned level) { return (level & 7u) == 7u; }

    // Names of the log file and its folder.
    static constexpr const char* kLogFolderName = "Logs";
    static constexpr const char* kLogFileName = "vd_syslog .txt";

private:
    void RegisterEventSourceKey();
    void OpenLogFile(const std::string& folder);
    void Trace(const char* text);
    void WriteToFile(const std::string& line);

    std::unique_ptr<plat::EventSource> mEventSource;
    std::string mLogPath;
    int mFd = -1;
    std::mutex mFileLock;  // serialises the time stamp and the write
};
