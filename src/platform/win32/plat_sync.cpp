#include "platform/win32/plat_sync.h"

#include <chrono>

namespace plat {

void Event::Set()
{
    // The waiter is told while the mutex is held: once a woken thread gets the
    // mutex it may end and free this event, so nothing here may touch the
    // event after the unlock.
    std::lock_guard<std::mutex> guard(mMutex);
    mSignalled = true;
    if (mManualReset)
        mCond.notify_all();
    else
        mCond.notify_one();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> guard(mMutex);
    mSignalled = false;
}

bool Event::Wait(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(mMutex);
    auto signalled = [this] { return mSignalled; };
    if (milliseconds == kInfinite) {
        mCond.wait(lock, signalled);
    } else if (!mCond.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled)) {
        return false;
    }
    if (!mManualReset) mSignalled = false;  // an auto-reset event lets one waiter through
    return true;
}

}  // namespace plat
