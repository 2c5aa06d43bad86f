/*
 * Keeps the one table of calls into the upper layers, a function-local static that starts out
 * filled with do-nothing entries. Registration copies the given table into it slot by slot, puts
 * the default where an entry is null, and returns the former content by value. The getter returns
 * a reference to that same static, so a reference kept by a caller also shows later registrations.
 * Nothing here locks.
 */
#include "session/session_engine_hooks.h"

namespace {

uint32_t NoClientUpdate(uint32_t, uint32_t, int16_t, int16_t, uint8_t, uint16_t)
{
    return 0;
}
uint32_t NoSentFiles(uint32_t, uint32_t, const GUID&, int32_t)
{
    return 0;
}
uint32_t NoReceivedFiles(uint32_t, const uint32_t*, int32_t, double, uint32_t, const GUID&, int32_t, int32_t)
{
    return 0;
}
uint32_t NoForwarding(uint32_t, const uint32_t*, int32_t)
{
    return 0;
}
void NoEvent(BrowserClient*, const char*) {}
void NoStateChange(SessionObject*, int32_t) {}
void NoFileEvent(BrowserClient*, uint32_t, uint32_t, const char*, const char*, const char*, double) {}

constexpr SessionEngineHooks kDefaults = {NoClientUpdate, NoSentFiles,   NoReceivedFiles, NoForwarding,
                                          NoEvent,        NoStateChange, NoFileEvent};

SessionEngineHooks& Installed()
{
    static SessionEngineHooks hooks = kDefaults;
    return hooks;
}

template <class T>
void Take(T& slot, T value, T fallback)
{
    // A null value puts the default back, not the entry installed before, so a partly filled table
    // also undoes the earlier registration's other entries.
    slot = value ? value : fallback;
}

}  // namespace

SessionEngineHooks RegisterSessionEngineHooks(const SessionEngineHooks& hooks)
{
    // Must be a copy: `now` refers to the same static, and a reference would return the new
    // entries.
    SessionEngineHooks before = Installed();
    SessionEngineHooks& now = Installed();
    Take(now.kq_clientdb_connect, hooks.kq_clientdb_connect, kDefaults.kq_clientdb_connect);
    Take(now.kq_process_sent_files, hooks.kq_process_sent_files, kDefaults.kq_process_sent_files);
    Take(now.kq_process_received_files, hooks.kq_process_received_files, kDefaults.kq_process_received_files);
    Take(now.kq_forward_received_files, hooks.kq_forward_received_files, kDefaults.kq_forward_received_files);
    Take(now.RaiseConnectionEvent, hooks.RaiseConnectionEvent, kDefaults.RaiseConnectionEvent);
    Take(now.ConnectionStateChanged, hooks.ConnectionStateChanged, kDefaults.ConnectionStateChanged);
    Take(now.RaiseFileEvent, hooks.RaiseFileEvent, kDefaults.RaiseFileEvent);
    return before;
}

const SessionEngineHooks& GetSessionEngineHooks()
{
    return Installed();
}
