/*
 * Ties the program's lifetime to a lock count and passes posts on to the main window. The drop to
 * zero in Unlock signals an event; IdleWatch, on its own thread, posts the quit once a whole idle
 * period passes without another signal. Init has to come before StartIdleWatch, because the
 * monitor reads the loop without a lock, and Term joins the thread before it drops that loop.
 */
#include "assistant/assistant_module.h"

#include "platform/win32/message_loop.h"
#include "platform/win32/plat_thread.h"

VDAssistantModule::~VDAssistantModule()
{
    Term();
}

void VDAssistantModule::Init(std::shared_ptr<plat::MessageLoop> mainLoop)
{
    mMainLoop = std::move(mainLoop);
    mMainThreadId = plat::CurrentThreadId();
}

void VDAssistantModule::Term()
{
    // Set before the event, so that the woken monitor sees it and returns instead of starting an
    // idle period.
    mStopping = true;
    mMonitor.Set();
    if (mWatch.joinable()) mWatch.join();
    mMainLoop.reset();
}

long VDAssistantModule::Lock()
{
    return ++mLocks;
}

long VDAssistantModule::Unlock()
{
    const long left = --mLocks;
    if (left != 0) return left;
    mActivity = true;
    mMonitor.Set();
    std::lock_guard<std::mutex> guard(mWindowMutex);
    if (mWindow) (void)mWindow->PostClose();
    return 0;
}

bool VDAssistantModule::StartIdleWatch(uint32_t idleMilliseconds)
{
    if (mWatch.joinable()) return true;
    mIdleMilliseconds = idleMilliseconds;
    mStopping = false;
    try {
        mWatch = std::thread([this] { IdleWatch(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The monitor: after the count fell to zero, it waits until nothing has
// happened for the idle time; if the count is still zero then, the program
// quits.
void VDAssistantModule::IdleWatch()
{
    for (;;) {
        mMonitor.Wait(plat::kInfinite);
        if (mStopping) return;
        // Each signal starts the wait over: with 5000 ms and a signal after 3000, the quit comes
        // at 8000 at the earliest.
        do {
            mActivity = false;
        } while (mMonitor.Wait(mIdleMilliseconds) && !mStopping);
        if (mStopping) return;
        // An Unlock just after the timeout leaves mActivity set; its signal ends the next endless
        // wait, and the idle time is counted anew.
        if (mActivity || mLocks != 0) continue;
        if (mMainLoop) (void)mMainLoop->PostQuit(0);
        return;
    }
}

void VDAssistantModule::SetMainWindow(AssistantMainWindow* window)
{
    std::lock_guard<std::mutex> guard(mWindowMutex);
    mWindow = window;
}

bool VDAssistantModule::PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request)
{
    std::lock_guard<std::mutex> guard(mWindowMutex);
    return mWindow && mWindow->PostBrowserRequest(cookie, std::move(request));
}

bool VDAssistantModule::PostBringToFront(int32_t flag)
{
    std::lock_guard<std::mutex> guard(mWindowMutex);
    return mWindow && mWindow->PostBringToFront(flag);
}

VDAssistantModule& gVDAssistantModule()
{
    static VDAssistantModule module;
    return module;
}
