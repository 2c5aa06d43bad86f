// Debugger output, the event log and the program's own path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

// ---- Debugger output (OutputDebugString) ----
// By default a line goes to stderr when the environment variable
// VONDREL_DEBUG_OUTPUT is set to something other than "" or "0", and is
// dropped otherwise. The text is written as given (callers end their lines).
void DebugOutput(std::string_view text);

// Replaces where debugger output goes; an empty function restores the
// default. The sink may be called from any thread, concurrently.
using DebugOutputSink = std::function<void(std::string_view text)>;
void SetDebugOutputSink(DebugOutputSink sink);

// ---- Event log (RegisterEventSource / ReportEvent), backed by syslog ----
// Values of the Windows event types.
enum class EventType : uint16_t {
    Error = 0x0001,
    Warning = 0x0002,
    Information = 0x0004,
};

// A registered event source. Reports go to syslog (facility user, identity
// the source name: Error -> LOG_ERR, Warning -> LOG_WARNING, Information ->
// LOG_INFO) unless a sink is installed.
class EventSource {
public:
    // Never fails on Linux; returns none only for an empty name.
    static std::unique_ptr<EventSource> Register(std::string_view name);
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    const std::string& Name() const { return mName; }
    // Reports one event with one string. True when it was handed on.
    [[nodiscard]] bool Report(EventType type, uint32_t eventId, std::string_view text);

private:
    explicit EventSource(std::string name);
    std::string mName;
};

// Replaces where event reports go; an empty function restores syslog.
struct EventRecord {
    std::string source;
    EventType type;
    uint32_t eventId;
    std::string text;
};
using EventLogSink = std::function<void(const EventRecord& record)>;
void SetEventLogSink(EventLogSink sink);

// ---- The running program ----
// The absolute path of the running executable (UTF-8, from /proc/self/exe);
// empty when it cannot be read.
std::string ExecutablePath();
// Its folder, without a trailing separator.
std::string ExecutableDir();
// The absolute path, links resolved, of the shared library (or program) that
// holds `address`, such as a function of the caller's own library; empty when
// the system cannot tell.
std::string ModuleFilePath(const void* address);

}  // namespace plat
