// Mutexes that the processes of one user share by name (CreateMutex,
// WaitForSingleObject, ReleaseMutex): one file per name in the runtime
// folder, with advisory locks on it that the system drops when a holder's
// process dies, so a killed holder never leaves the mutex taken or "there".
//
//     bool existed = false;
//     auto guard = plat::NamedMutex::Create("BWL_VDASSISTANT61", true, &existed);
//     if (guard && existed) ...   // another instance holds it open
//
// Semantics follow the Win32 object: a mutex exists while any handle to it is
// open, in any process; ownership belongs to a thread, is recursive (each
// Wait by the owner needs its own Release) and ends with the owner's handle
// (its process dying included). A handle may be shared by threads; each
// waits for ownership in turn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/unique_fd.h"

namespace plat {

class NamedMutex {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    // Opens the mutex, creating it when no handle to it is open anywhere.
    // *alreadyExisted (when given) tells whether some handle was open; the
    // caller then does not own it, whatever initiallyOwned says (as
    // ERROR_ALREADY_EXISTS). Null, with the thread's last error set, when the
    // name is not a plain object name (places.h) or the runtime folder or the
    // file cannot be used.
    static std::unique_ptr<NamedMutex> Create(const std::string& name, bool initiallyOwned,
                                              bool* alreadyExisted = nullptr);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Takes ownership for the calling thread within `milliseconds` (0: just
    // try; kInfinite: for ever). True when the thread owns it.
    [[nodiscard]] bool Wait(uint32_t milliseconds = kInfinite);
    // Gives up one level of the calling thread's ownership. False, with the
    // last error ERROR_NOT_OWNER (288), when the thread does not own it.
    [[nodiscard]] bool Release();

private:
    NamedMutex() = default;
    [[nodiscard]] bool TakeFileLock(uint32_t milliseconds);

    UniqueFd mFd;                  // shared lock on the "open" byte; exclusive on the "owner" byte while owned
    std::mutex mStateMutex;        // guards the two fields below
    std::condition_variable mFree; // signalled when the handle's thread claim ends
    uint64_t mOwner = 0;           // the thread that owns or is taking the mutex (CurrentThreadId), 0 when none
    uint32_t mDepth = 0;           // the owner's recursion count
};

inline constexpr uint32_t ERROR_NOT_OWNER = 288;

}  // namespace plat
