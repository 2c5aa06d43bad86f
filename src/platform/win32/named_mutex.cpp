/*
 * Builds a named mutex from locks on bytes of one file in the runtime folder, with a second layer
 * for threads that share a handle. Create uses the open byte to learn whether another handle
 * exists. Wait first claims the handle under mStateMutex, then takes the owner byte through
 * TakeFileLock; Release undoes both once the nesting depth reaches zero. The file lock cannot tell
 * apart threads using the same descriptor, so mOwner and mDepth do.
 */
#include "platform/win32/named_mutex.h"

#include "platform/win32/ofd_lock.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_error.h"
#include "platform/win32/plat_thread.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <thread>

namespace plat {
namespace {

// The bytes of the mutex file that its locks stand on.
constexpr uint32_t kOpenByte = 0;   // every open handle holds it shared
constexpr uint32_t kOwnerByte = 1;  // the owning handle holds it exclusively
constexpr uint32_t kGuardByte = 2;  // held exclusively while a handle is opened

class GuardLock {
public:
    explicit GuardLock(int fd) : mFd(fd), mHeld(LockFileByte(fd, kGuardByte, F_WRLCK, true)) {}
    ~GuardLock()
    {
        if (mHeld) (void)LockFileByte(mFd, kGuardByte, F_UNLCK);
    }
    bool held() const { return mHeld; }

private:
    int mFd;
    bool mHeld;
};

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool initiallyOwned, bool* alreadyExisted)
{
    if (alreadyExisted) *alreadyExisted = false;
    if (!IsPlainObjectName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::string dir = EnsuredRuntimeDir();
    if (dir.empty()) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    const std::string path = dir + "/" + name + ".mutex";
    std::unique_ptr<NamedMutex> mutex(new NamedMutex);
    mutex->mFd.Reset(sys::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    UniqueFd probe(sys::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!mutex->mFd.Ok() || !probe.Ok()) {
        SetLastErrorFromErrno();
        return nullptr;
    }

    bool existed = false;
    {
        // Without the guard, two processes opening at once could meet each other's probe lock and
        // wrongly report an existing mutex.
        GuardLock guard(mutex->mFd.Get());
        if (!guard.held()) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        // Another open handle holds the open byte shared, which refuses an
        // exclusive lock from this second open of the file.
        existed = !LockFileByte(probe.Get(), kOpenByte, F_WRLCK);
        // The probe is a separate open, so its exclusive lock would refuse the shared lock this
        // handle takes next.
        if (!existed) (void)LockFileByte(probe.Get(), kOpenByte, F_UNLCK);
        if (!LockFileByte(mutex->mFd.Get(), kOpenByte, F_RDLCK)) {
            SetLastErrorFromErrno();
            return nullptr;
        }
    }
    if (alreadyExisted) *alreadyExisted = existed;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    // Ownership is given only with a new mutex; when existed is true the caller gets the handle
    // unowned and must call Wait.
    if (initiallyOwned && !existed && !mutex->Wait(0)) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    return mutex;
}

NamedMutex::~NamedMutex() = default;  // closing the file drops its locks

bool NamedMutex::TakeFileLock(uint32_t milliseconds)
{
    if (milliseconds == kInfinite) return LockFileByte(mFd.Get(), kOwnerByte, F_WRLCK, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::chrono::milliseconds pause(1);
    for (;;) {
        if (LockFileByte(mFd.Get(), kOwnerByte, F_WRLCK)) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
        // Pauses run 1, 2, 4, 8, 16 and then 20 ms, each cut to the time left. With milliseconds 0
        // there is one try and no sleep.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool NamedMutex::Wait(uint32_t milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const uint64_t self = CurrentThreadId();
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    {
        std::unique_lock<std::mutex> lock(mStateMutex);
        if (mOwner == self) {
            ++mDepth;
            return true;
        }
        // The threads sharing this handle take turns: one claims it, then
        // waits for the other processes' owners.
        auto free = [this] { return mOwner == 0; };
        if (milliseconds == kInfinite) {
            mFree.wait(lock, free);
        } else if (!mFree.wait_until(lock, deadline, free)) {
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        // Claimed before the file lock is held, so other threads queue on mFree while this one
        // waits with mStateMutex free; mDepth is set only once the lock is taken.
        mOwner = self;
    }
    uint32_t left = milliseconds;
    if (milliseconds != kInfinite) {
        // Both stages share one deadline: of 100 ms, 30 spent waiting for another thread leave 70
        // for the file lock. With nothing left, TakeFileLock still tries once.
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = rest <= 0 ? 0 : static_cast<uint32_t>(rest);
    }
    const bool taken = TakeFileLock(left);
    std::lock_guard<std::mutex> guard(mStateMutex);
    if (!taken) {
        // Hands the turn on, so a waiting thread can try within its own time limit.
        mOwner = 0;
        mFree.notify_one();
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    mDepth = 1;
    return true;
}

bool NamedMutex::Release()
{
    std::lock_guard<std::mutex> guard(mStateMutex);
    if (mOwner != CurrentThreadId() || mDepth == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    // After two waits by one thread, the first Release leaves depth 1 and keeps the lock; the
    // second reaches 0 and unlocks.
    if (--mDepth > 0) return true;
    (void)LockFileByte(mFd.Get(), kOwnerByte, F_UNLCK);
    mOwner = 0;
    mFree.notify_one();
    return true;
}

}  // namespace plat
