/*
 * Passes debug text and event reports to an installed sink or else to a default output, and finds
 * the paths of the running program and of loaded modules. Both outputs take the same route: fetch
 * the current sink from its slot, call it and stop if there is one, else fall back to stderr or
 * syslog. The two slots are process-wide, each behind its own mutex; the path functions keep no
 * state and return an empty string on failure.
 */
#include "platform/win32/plat_log.h"

#include <dlfcn.h>
#include <limits.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace plat {

namespace {

// A replaceable sink: callers copy it under the lock and call it outside, so
// a sink may run concurrently and may itself be replaced meanwhile.
template <class Fn>
class SinkSlot {
public:
    std::shared_ptr<const Fn> Get()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mSink;
    }
    void Set(Fn fn)
    {
        // An empty function becomes a null pointer, which is what Get's callers test to choose the
        // default output.
        auto sink = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
        std::lock_guard<std::mutex> guard(mMutex);
        mSink = std::move(sink);
    }

private:
    std::mutex mMutex;
    std::shared_ptr<const Fn> mSink;
};

SinkSlot<DebugOutputSink>& DebugSink()
{
    static SinkSlot<DebugOutputSink> slot;
    return slot;
}

SinkSlot<EventLogSink>& EventSink()
{
    static SinkSlot<EventLogSink> slot;
    return slot;
}

bool DebugOutputToStderr()
{
    const char* value = std::getenv("VONDREL_DEBUG_OUTPUT");
    return value && *value && std::string_view(value) != "0";
}

int SyslogPriority(EventType type)
{
    switch (type) {
        case EventType::Warning:
            return LOG_WARNING;
        case EventType::Information:
            return LOG_INFO;
        case EventType::Error:
            break;
    }
    return LOG_ERR;
}

// syslog keeps the identity pointer, so the text must live for the process.
void OpenSyslogOnce(const std::string& name)
{
    static std::once_flag once;
    static std::string ident;
    std::call_once(once, [&] {
        ident = name;
        openlog(ident.c_str(), LOG_PID, LOG_USER);
    });
}

}  // namespace

void DebugOutput(std::string_view text)
{
    if (auto sink = DebugSink().Get()) {
        (*sink)(text);
        return;
    }
    if (DebugOutputToStderr()) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

void SetDebugOutputSink(DebugOutputSink sink)
{
    DebugSink().Set(std::move(sink));
}

std::unique_ptr<EventSource> EventSource::Register(std::string_view name)
{
    if (name.empty()) return nullptr;
    return std::unique_ptr<EventSource>(new EventSource(std::string(name)));
}

EventSource::EventSource(std::string name) : mName(std::move(name)) {}

EventSource::~EventSource() = default;

bool EventSource::Report(EventType type, uint32_t eventId, std::string_view text)
{
    // The local shared pointer keeps this sink alive until the call returns, even if
    // SetEventLogSink replaces it meanwhile.
    if (auto sink = EventSink().Get()) {
        (*sink)(EventRecord{mName, type, eventId, std::string(text)});
        return true;
    }
    OpenSyslogOnce(mName);
    // The text goes in as an argument, so a percent sign in it is printed and not read as a
    // format; the precision bounds a view that need not end in a null character.
    syslog(SyslogPriority(type), "%.*s", static_cast<int>(text.size()), text.data());
    return true;
}

void SetEventLogSink(EventLogSink sink)
{
    EventSink().Set(std::move(sink));
}

std::string ExecutablePath()
{
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts a long path without an error, so a full buffer may hold only part of it:
        // 256 bytes read into 256 is tried again with 512.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string ModuleFilePath(const void* address)
{
    Dl_info info{};
    if (!address || !::dladdr(address, &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    return ::realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

std::string ExecutableDir()
{
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A program directly under the root keeps the slash: "/tool" gives "/", while "/opt/app/tool"
    // gives "/opt/app".
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace plat
