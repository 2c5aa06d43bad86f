#include "runtime/sys_logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/win32/places.h"
#include "platform/win32/plat_time.h"
#include "platform/win32/registry.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"

namespace {

constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vondrel";

constexpr size_t kMaxPrefix = 511;
constexpr size_t kMaxLine = 1023;

constexpr const char* kOpenError = "CVDSysLogger::CVDSysLogger() - ERROR: could not create or open vd_syslog.txt";
constexpr const char* kUnhandledError =
    "CVDSysLogger::CVDSysLogger() - ERROR: unhandled excpetion opening vd_syslog.txt";
constexpr const char* kInUseNote =
    "CVDSysLogger::CVDSysLogger() - vd_syslog.txt is in use by another instance; not writing to it";

std::atomic<CVDSysLogger::DatabaseSink> gDatabaseSink{nullptr};
// Set while this thread is inside the database sink, so that the sink's own
// log lines do not come back to it.
thread_local bool tInDatabaseSink = false;

// What cannot be found is left empty (and so left out): set-up never throws.
CVDSysLogger::Settings ProcessSettings() noexcept
{
    CVDSysLogger::Settings settings;
    try {
        settings.registerEventSource = true;
        settings.eventSourceName = GetModuleStdString(40, 25);  // string 40025
        const std::string dataDir = plat::DataDir();
        if (!dataDir.empty()) settings.logFolder = dataDir + "/" + CVDSysLogger::kLogFolderName;
    } catch (...) {
    }
    return settings;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CVDSysLogger::CVDSysLogger() : CVDSysLogger(ProcessSettings()) {}

CVDSysLogger::CVDSysLogger(const Settings& settings)
{
    try {
        if (settings.registerEventSource) RegisterEventSourceKey();
    } catch (...) {
        // The registry entry is optional: events are reported without it.
    }
    try {
        if (!settings.eventSourceName.empty()) mEventSource = plat::EventSource::Register(settings.eventSourceName);
    } catch (...) {
        mEventSource.reset();
    }
    try {
        if (!settings.logFolder.empty())
            OpenLogFile(settings.logFolder);
        else
            Trace(kOpenError);
    } catch (...) {
        Trace(kUnhandledError);
    }
}

CVDSysLogger::~CVDSysLogger()
{
    if (mFd >= 0) ::close(mFd);  // also releases the lock on the file
}

CVDSysLogger& CVDSysLogger::Instance()
{
    // Never destroyed: whatever runs at exit may still log.
    static CVDSysLogger* const instance = new CVDSysLogger();
    return *instance;
}

void CVDSysLogger::Write(unsigned level, const char* tag, const char* text, uint32_t code)
{
    Instance().WriteLine(level, tag, text, code);
}

void CVDSysLogger::SetDatabaseSink(DatabaseSink sink)
{
    gDatabaseSink.store(sink);
}

void CVDSysLogger::RegisterEventSourceKey()
{
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyA(plat::HKEY_LOCAL_MACHINE, kEventLogKey, &key) != plat::kRegSuccess) return;
    // The key only lets an event viewer find the texts; logging works without
    // it, so a failed write is not reported.
    const std::string program = plat::ExecutablePath();
    (void)plat::RegSetValueExA(key, "EventMessageFile", plat::REG_SZ,
                               reinterpret_cast<const uint8_t*>(program.c_str()),
                               static_cast<uint32_t>(program.size() + 1));
    const uint32_t types = 7;
    (void)plat::RegSetValueExA(key, "TypesSupported", plat::REG_DWORD, reinterpret_cast<const uint8_t*>(&types),
                               sizeof types);
    (void)plat::RegCloseKey(key);
}

void CVDSysLogger::OpenLogFile(const std::string& folder)
{
    if (!plat::EnsurePrivateDir(folder)) {
        Trace(kOpenError);
        return;
    }
    const std::string path = folder + "/" + kLogFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Trace(kOpenError);
        return;
    }
    // Only the instance that holds the lock may empty and write the file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        Trace(errno == EWOULDBLOCK ? kInUseNote : kOpenError);
        return;
    }
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        Trace(kOpenError);
        return;
    }
    mLogPath = path;
    mFd = fd;
}

// Set-up traces go through this logger directly: the process's logger is not
// yet reachable through Instance() while it is being built.
void CVDSysLogger::Trace(const char* text)
{
    if (debugLog_IsEnabled(40, 1)) WriteLine(7, "debugLog", text, 0);
}

std::string CVDSysLogger::FormatLine(const char* tag, const char* text, uint32_t code)
{
    std::string line;
    if (tag != nullptr && *tag != '\0') {
        line.reserve(std::strlen(tag) + 2);
        line.push_back('[');
        line.append(tag);
        line.push_back(']');
        if (line.size() > kMaxPrefix) line.resize(kMaxPrefix);
    }
    line += ' ';
    line += text ? text : "";
    if (code != 0) {
        char codeText[16];
        std::snprintf(codeText, sizeof codeText, " [%08lX]", static_cast<unsigned long>(code));
        line += codeText;
    }
    line += '\n';
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    return line;
}

std::string CVDSysLogger::FormatTimeStamp(int year, int month, int day, int hour, int minute, int second,
                                          int millisecond)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%05d", year, month, day, hour, minute, second,
                  millisecond);
    return stamp;
}

plat::EventType CVDSysLogger::EventTypeForLevel(unsigned level)
{
    switch (level) {
        case 4:
            return plat::EventType::Warning;
        case 5:
        case 6:
            return plat::EventType::Information;
        default:
            return plat::EventType::Error;
    }
}

uint32_t CVDSysLogger::EventIdForLevel(unsigned level)
{
    switch (EventTypeForLevel(level)) {
        case plat::EventType::Warning:
            return 0x80000002u;
        case plat::EventType::Information:
            return 0x40000003u;
        default:
            return 0xC0000001u;
    }
}

void CVDSysLogger::WriteLine(unsigned level, const char* tag, const char* text, uint32_t code)
{
    const std::string line = FormatLine(tag, text, code);
    if (IsDebugLevel(level)) {
        plat::DebugOutput(line);
        WriteToFile(line);
        return;
    }
    // An event the log did not take has nowhere else to be reported.
    if (mEventSource) (void)mEventSource->Report(EventTypeForLevel(level), EventIdForLevel(level), line);
    if (auto sink = gDatabaseSink.load(); sink != nullptr && !tInDatabaseSink) {
        tInDatabaseSink = true;
        try {
            sink(level, tag ? tag : "", line.c_str(), code);
        } catch (...) {
            // The sink's failure is its own; logging never throws.
        }
        tInDatabaseSink = false;
    }
}

void CVDSysLogger::WriteToFile(const std::string& line)
{
    if (mFd < 0) return;
    // The time is taken under the lock too, so the stamps in the file never
    // go back from one line to the next.
    std::lock_guard<std::mutex> hold(mFileLock);
    const plat::CivilTime now = plat::LocalNow();
    const std::string record =
        FormatTimeStamp(now.year, now.month, now.day, now.hour, now.minute, now.second, now.millisecond) + " " + line;
    // One write per line, no user-space buffer: nothing to flush, and a line
    // is never split by another thread's.
    WriteAll(mFd, record);
}
