// VDAssistantModule: the program's object-server module. It counts locks
// (the main window holds one while it runs, each client reference to the
// COM object one more) and runs the shutdown monitor: when the count falls
// to zero it asks the main window to close, and once nothing has happened
// for the idle time (5 s) with the count still zero it posts a quit message
// to the main thread.
//
// Threads: Lock and Unlock may be called from any thread; the main window is
// set and cleared on the main thread, and posts to it are made under the
// module's window lock, so no post reaches a window that is being destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "assistant/main_window.h"
#include "platform/win32/plat_sync.h"

namespace plat {
class MessageLoop;
}

class VDAssistantModule {
public:
    VDAssistantModule() = default;
    ~VDAssistantModule();
    VDAssistantModule(const VDAssistantModule&) = delete;
    VDAssistantModule& operator=(const VDAssistantModule&) = delete;

    // Remembers the main thread and its loop, the target of the monitor's
    // quit message.
    void Init(std::shared_ptr<plat::MessageLoop> mainLoop);
    // Stops the monitor (it is joined, never killed) and forgets the loop.
    void Term();

    long Lock();
    // At zero: marks activity, wakes the monitor and posts WM_CLOSE to the
    // main window when there is one. Answers the new count.
    long Unlock();
    long GetLockCount() const { return mLocks.load(); }

    // Starts the monitor thread; false when it cannot start.
    [[nodiscard]] bool StartIdleWatch(uint32_t idleMilliseconds = 5000);

    void SetMainWindow(AssistantMainWindow* window);
    [[nodiscard]] bool PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request);
    [[nodiscard]] bool PostBringToFront(int32_t flag);

    uint64_t MainThreadId() const { return mMainThreadId; }

    // Whether the program was started to serve a client (-Embedding or
    // -Automation): a page is waiting for its answer.
    void SetStartedForClients(bool started) { mStartedForClients = started; }
    bool StartedForClients() const { return mStartedForClients; }

private:
    void IdleWatch();

    std::atomic<long> mLocks{0};
    std::atomic<bool> mActivity{false};
    std::atomic<bool> mStopping{false};
    plat::Event mMonitor{false};
    std::shared_ptr<plat::MessageLoop> mMainLoop;
    uint64_t mMainThreadId = 0;
    uint32_t mIdleMilliseconds = 5000;
    bool mStartedForClients = false;
    std::thread mWatch;
    std::mutex mWindowMutex;
    AssistantMainWindow* mWindow = nullptr;  // guarded by mWindowMutex
};

// The program's module.
VDAssistantModule& gVDAssistantModule();
