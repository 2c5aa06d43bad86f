// Manual-reset events that other processes of the same user can open by name.
// They live in the runtime folder. An event counts as signalled only while the
// process that set it is alive: an event left set by a process that was killed
// reads as not signalled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/unique_fd.h"

namespace plat {

class NamedEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    // Creates the event, or opens it when a live process holds it already (its
    // state then stays as it is). Null when the name is not a plain name
    // (letters, digits, '_', '-', '.') or the runtime folder is unusable.
    static std::unique_ptr<NamedEvent> Create(const std::string& name, bool initiallySet = false);
    // Opens an event that a live process holds; null otherwise.
    static std::unique_ptr<NamedEvent> Open(const std::string& name);

    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    [[nodiscard]] bool Set();
    [[nodiscard]] bool Reset();
    bool IsSet();
    // True when the event is or becomes set within ms milliseconds.
    bool Wait(uint32_t ms);

private:
    NamedEvent() = default;
    static std::unique_ptr<NamedEvent> Attach(const std::string& name, bool create, bool initiallySet);
    [[nodiscard]] bool SetLocked();
    void DropClaim();
    [[nodiscard]] bool ClearIfStale();

    static constexpr std::size_t kStateSize = 2 * sizeof(uint32_t);  // state word, generation

    UniqueFd mStateFd;  // holds the state word; shared lock while open
    UniqueFd mOwnerFd;  // shared lock while this object has the event set
    UniqueFd mProbeFd;  // used to test whether any setter is alive
    UniqueFd mLockFd;   // serialises Set, Reset and the stale test among processes
    bool mHoldsSet = false;
    uint32_t mClaim = 0;  // the generation this object's claim is on
    volatile uint32_t* mState = nullptr;
    volatile uint32_t* mGeneration = nullptr;
};

}  // namespace plat
