#include "runtime/sys_logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/places.h"
#include "platform/win32/plat_time.h"
#include "platform/win32/registry.h"
#include "platform/win32/sys_calls.h"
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
    : mMaxFileBytes(settings.maxFileBytes),
      mWhileMoving(settings.whileMovingForTesting),
      mBeforeFileLock(settings.beforeFileLockForTesting)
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

long CVDSysLogger::UnregisterEventSource()
{
    const long rc = plat::RegDeleteKeyA(plat::HKEY_LOCAL_MACHINE, kEventLogKey);
    return rc == plat::kRegNotFound ? plat::kRegSuccess : rc;
}

namespace {

// The log file at `path`, opened for appending and locked for this logger
// alone; -1 when it cannot be (errno EWOULDBLOCK: another instance has it).
int OpenLocked(const std::string& path, int extraFlags)
{
    // The holder may move the file aside between the open and the lock: the
    // lock must be on the file that the name names.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd =
            plat::sys::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extraFlags, 0600);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
            opened.st_dev == named.st_dev && S_ISREG(opened.st_mode))
            return fd;
        ::close(fd);
    }
    errno = EWOULDBLOCK;
    return -1;
}

}  // namespace

void CVDSysLogger::OpenLogFile(const std::string& folder)
{
    if (!plat::EnsurePrivateDir(folder)) {
        Trace(kOpenError);
        return;
    }
    const std::string path = folder + "/" + kLogFileName;
    // Only the instance that holds the lock writes the file and moves it.
    const int fd = OpenLocked(path, 0);
    if (fd < 0) {
        Trace(errno == EWOULDBLOCK ? kInUseNote : kOpenError);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        Trace(kOpenError);
        return;
    }
    mLogPath = path;
    mOldLogPath = folder + "/" + kOldLogFileName;
    mFd = fd;
    mFileBytes = static_cast<size_t>(st.st_size);
}

void CVDSysLogger::StartNewFile()
{
    // The old file's name is ours alone (the folder is private); what stands
    // there is replaced. A new file that cannot be made ends the file's use:
    // it must not grow past its bound.
    const bool moved = ::rename(mLogPath.c_str(), mOldLogPath.c_str()) == 0;
    if (mWhileMoving) mWhileMoving();
    const int fresh = moved ? OpenLocked(mLogPath, O_EXCL) : -1;
    ::close(mFd.exchange(fresh));
    mFileBytes = 0;
}

const char* CVDSysLogger::FileMarkForLevel(unsigned level)
{
    switch (EventTypeForLevel(level)) {
        case plat::EventType::Warning:
            return "WARNING ";
        case plat::EventType::Information:
            return "INFO ";
        default:
            return "ERROR ";
    }
}

// Set-up traces go through this logger directly: the process's logger is not
// yet reachable through Instance() while it is being built.
void CVDSysLogger::Trace(const char* text)
{
    if (debugLog_IsEnabled(40, 1)) WriteLine(7, "debugLog", text, 0);
}

std::string CVDSysLogger::VisibleText(std::string_view text, size_t limit)
{
    const auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
    while (!text.empty() && isLineEnd(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isLineEnd(text.back()))
        text.remove_suffix(1);

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::min(text.size(), limit));
    size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        // A UTF-8 character goes whole; a C1 control is its two bytes, a
        // line or paragraph separator its three.
        size_t length = 1;
        if (byte >= 0xC0) {
            const size_t wanted = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            while (length < wanted && at + length < text.size() &&
                   (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
                ++length;
        }
        const bool c1 = byte == 0xC2 && length == 2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        // U+2028 and U+2029, which many readers take for line ends too.
        const bool separator = byte == 0xE2 && length == 3 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
                               (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8;
        const bool control = byte < 0x20 || byte == 0x7F || c1 || separator;
        if (out.size() + (control ? 4 * length : length) > limit) break;
        for (size_t i = 0; i < length; ++i) {
            const auto part = static_cast<unsigned char>(text[at + i]);
            if (control) {
                out += "\\x";
                out += kHex[part >> 4];
                out += kHex[part & 0x0F];
            } else {
                out += static_cast<char>(part);
            }
        }
        at += length;
    }
    return out;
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
    char codeText[16] = "";
    if (code != 0) std::snprintf(codeText, sizeof codeText, " [%08lX]", static_cast<unsigned long>(code));
    // The prefix holds at most 511 characters and the code 11: the text has
    // room for 499 at least.
    const size_t room = kMaxLine - 1 - line.size() - std::strlen(codeText);
    line += VisibleText(text ? text : "", room);
    line += codeText;
    line += '\n';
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
    WriteToFile(FileMarkForLevel(level) + line);
    // An event the log did not take is still in the file.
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
    // The time is taken under the lock too, so the stamps in the file never
    // go back from one line to the next. The file is looked at only under
    // the lock: a writer that looked before it could meet the file while it
    // moves aside and lose its line.
    if (mBeforeFileLock) mBeforeFileLock();
    std::lock_guard<std::mutex> hold(mFileLock);
    if (mFd < 0) return;  // none, or it could not be begun again when it was full
    const plat::CivilTime now = plat::LocalNow();
    const std::string record =
        FormatTimeStamp(now.year, now.month, now.day, now.hour, now.minute, now.second, now.millisecond) + " " + line;
    if (mFileBytes > 0 && mFileBytes + record.size() > mMaxFileBytes) {
        StartNewFile();
        if (mFd < 0) return;
    }
    // One write per line, no user-space buffer: nothing to flush, and a line
    // is never split by another thread's.
    if (WriteAll(mFd, record)) mFileBytes += record.size();
}
