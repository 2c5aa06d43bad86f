// Waiting for the assistant program's ready event ("BWL_ASSISTANT_READY"),
// which it creates and sets once it has started; for tests that run the
// program as a child process.
#pragma once

#include <chrono>
#include <thread>

#include "platform/win32/named_event.h"
#include "support/hang_limit.h"

// True once the event is there and set; false when `limit` passed first.
inline bool WaitUntilAssistantReady(std::chrono::milliseconds limit = testlimits::kHangLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto event = plat::NamedEvent::Open("BWL_ASSISTANT_READY"); event && event->Wait(100)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
