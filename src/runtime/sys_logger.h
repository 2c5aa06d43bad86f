// The program's one log sink. Every line goes, with a time stamp, to the
// text file "vd_syslog .txt" in the folder "Logs" of the application-data
// folder: debug lines (levels whose low three bits are all set: 7, 15, ...)
// as they are, and also to the debugger output; every other level marked
// "ERROR", "WARNING" or "INFO" (4 warning, 5 and 6 information, all others
// error), and also to the event log (syslog).
//
// The file is kept across starts (the debug log's opening line marks each
// start of the program). It is bounded: a line that would take it past its
// size (2 MiB unless the settings say otherwise) first moves it to
// "vd_syslog .old.txt", replacing the one there, and a new file begins. The logger keeps an exclusive lock
// on its file for as long as it is open, so a second instance of the program
// that starts while the first runs leaves the first one's log alone (its
// lines reach the debugger output and the event log only).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/plat_log.h"

class CVDSysLogger {
public:
    // The size at which the file moves aside.
    static constexpr size_t kMaxFileBytes = 2u << 20;

    struct Settings {
        std::string logFolder;             // UTF-8; created with missing parents (0700)
        std::string eventSourceName;       // empty: no event source
        bool registerEventSource = false;  // write the source's registry key
        size_t maxFileBytes = kMaxFileBytes;
        // For tests, to force an interleaving of writers: run while the file
        // moves aside (its lock held, the full file renamed, the new one not
        // yet open), and by every writer just before it takes the file's
        // lock. Empty: nothing.
        std::function<void()> whileMovingForTesting{};
        std::function<void()> beforeFileLockForTesting{};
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
    // code 0; a leading blank for an empty tag. The text is written as
    // VisibleText gives it, so a call is one line, whatever the text holds (a
    // peer's file name with a line feed cannot add a line of its own). At
    // most 1023 characters with the line end: a longer text is cut, the code
    // and the line end stay.
    static std::string FormatLine(const char* tag, const char* text, uint32_t code);
    // `text` as the log writes it: the line ends (CR, LF) before and after it
    // dropped, as the logger ends each line itself; every other control
    // character (0x00-0x1F, 0x7F, and U+0080-U+009F in UTF-8) and the line
    // and paragraph separators (U+2028, U+2029) written as "\xNN" for each
    // of its bytes, such as "\x0A" for a line feed inside the text and
    // "\xE2\x80\xA8" for U+2028. At most `limit` bytes: a longer result ends
    // before the first character or escape that would not fit whole.
    static std::string VisibleText(std::string_view text, size_t limit = std::string::npos);
    // "yyyy/mm/dd hh:mm:ss.fffff" with the milliseconds as the fraction.
    static std::string FormatTimeStamp(int year, int month, int day, int hour, int minute, int second, int millisecond);
    // The event type and event identifier of a non-debug level.
    static plat::EventType EventTypeForLevel(unsigned level);
    static uint32_t EventIdForLevel(unsigned level);
    static bool IsDebugLevel(unsigned level) { return (level & 7u) == 7u; }

    // The word that marks a line of a non-debug level in the file.
    static const char* FileMarkForLevel(unsigned level);

    // Takes away the event log's registry entry that every start writes
    // (when the program is unregistered): the registry's error number, 0
    // also when there was none.
    static long UnregisterEventSource();

    // Names of the log file, the file it moves to when full, and their folder.
    static constexpr const char* kLogFolderName = "Logs";
    static constexpr const char* kLogFileName = "vd_syslog .txt";
    static constexpr const char* kOldLogFileName = "vd_syslog .old.txt";

private:
    void RegisterEventSourceKey();
    void OpenLogFile(const std::string& folder);
    void Trace(const char* text);
    void WriteToFile(const std::string& line);
    // Moves the full file aside and begins a new one (mFileLock held).
    void StartNewFile();

    std::unique_ptr<plat::EventSource> mEventSource;
    std::string mLogPath;
    std::string mOldLogPath;
    size_t mMaxFileBytes = kMaxFileBytes;
    std::function<void()> mWhileMoving;
    std::function<void()> mBeforeFileLock;
    std::atomic<int> mFd{-1};
    size_t mFileBytes = 0;  // the file's size, as this logger wrote it
    std::mutex mFileLock;   // serialises the time stamp, the write and the move
};
