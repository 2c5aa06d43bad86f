#include "platform/win32/named_event.h"

#include "platform/win32/ofd_lock.h"
#include "platform/win32/places.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {
namespace {

int OpenFile(const std::string& path)
{
    return sys::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Serialises the opening of one event among all processes.
class OpenGuard {
public:
    explicit OpenGuard(const std::string& path) : mFd(OpenFile(path))
    {
        if (mFd.Ok()) ::flock(mFd.Get(), LOCK_EX);
    }
    bool ok() const { return mFd.Ok(); }

private:
    UniqueFd mFd;
};

void FutexWake(volatile uint32_t* word)
{
    ::syscall(SYS_futex, const_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(volatile uint32_t* word, uint32_t expected, std::chrono::milliseconds timeout)
{
    timespec ts{};
    ts.tv_sec = timeout.count() / 1000;
    ts.tv_nsec = (timeout.count() % 1000) * 1000000L;
    ::syscall(SYS_futex, const_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool initiallySet)
{
    return Attach(name, true, initiallySet);
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name)
{
    return Attach(name, false, false);
}

std::unique_ptr<NamedEvent> NamedEvent::Attach(const std::string& name, bool create, bool initiallySet)
{
    if (!IsPlainObjectName(name)) return nullptr;
    const std::string dir = EnsuredRuntimeDir();
    if (dir.empty()) return nullptr;
    const std::string base = dir + "/" + name;

    OpenGuard guard(base + ".lock");
    if (!guard.ok()) return nullptr;

    std::unique_ptr<NamedEvent> event(new NamedEvent);
    event->mStateFd.Reset(OpenFile(base + ".event"));
    event->mOwnerFd.Reset(OpenFile(base + ".owner"));
    event->mProbeFd.Reset(sys::open((base + ".owner").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!event->mStateFd.Ok() || !event->mOwnerFd.Ok() || !event->mProbeFd.Ok()) return nullptr;
    event->mLockFd.Reset(OpenFile(base + ".lock"));
    if (!event->mLockFd.Ok()) return nullptr;
    if (::ftruncate(event->mStateFd.Get(), kStateSize) != 0) return nullptr;
    void* map = ::mmap(nullptr, kStateSize, PROT_READ | PROT_WRITE, MAP_SHARED, event->mStateFd.Get(), 0);
    if (map == MAP_FAILED) return nullptr;
    event->mState = static_cast<volatile uint32_t*>(map);
    event->mGeneration = event->mState + 1;

    // Every open handle keeps a shared lock on the state file; when nobody
    // else holds one, the event is new or left over from dead processes.
    const bool alone = ::flock(event->mStateFd.Get(), LOCK_EX | LOCK_NB) == 0;
    if (alone) {
        if (!create) return nullptr;
        __atomic_store_n(event->mState, 0u, __ATOMIC_SEQ_CST);
    }
    if (::flock(event->mStateFd.Get(), LOCK_SH) != 0) return nullptr;
    if (alone && initiallySet && !event->SetLocked()) return nullptr;
    return event;
}

NamedEvent::~NamedEvent()
{
    if (mState) ::munmap(const_cast<uint32_t*>(mState), kStateSize);
    // Closing any descriptor of the owner file drops this process's claims on
    // it, so the order is the one the members would go in anyway.
    mLockFd.Reset();
    mProbeFd.Reset();
    mOwnerFd.Reset();
    mStateFd.Reset();
}

// ---- claims
//
// A setter claims the event with a shared lock on one byte of the owner file:
// the byte whose offset is the event's generation. A reset starts a new
// generation, so the claims of every earlier setter stop counting at once,
// also those of other processes, which a reset cannot take away. Set, Reset
// and the stale test run under the event's lock file, so that they never
// interleave.

namespace {

class Serialised {
public:
    explicit Serialised(int fd) : mFd(fd)
    {
        while (::flock(mFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                mFd = -1;
                break;
            }
        }
    }
    ~Serialised()
    {
        if (mFd >= 0) ::flock(mFd, LOCK_UN);
    }
    bool ok() const { return mFd >= 0; }

private:
    int mFd;
};

}  // namespace

bool NamedEvent::Set()
{
    Serialised serial(mLockFd.Get());
    return serial.ok() && SetLocked();
}

// Set, with the event's lock file held by the caller.
bool NamedEvent::SetLocked()
{
    const uint32_t generation = __atomic_load_n(mGeneration, __ATOMIC_SEQ_CST);
    if (!mHoldsSet || mClaim != generation) {
        DropClaim();
        if (!LockFileByte(mOwnerFd.Get(), generation, F_RDLCK)) return false;
        mHoldsSet = true;
        mClaim = generation;
    }
    __atomic_store_n(mState, 1u, __ATOMIC_SEQ_CST);
    FutexWake(mState);
    return true;
}

bool NamedEvent::Reset()
{
    Serialised serial(mLockFd.Get());
    if (!serial.ok()) return false;
    __atomic_store_n(mState, 0u, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(mGeneration, 1u, __ATOMIC_SEQ_CST);
    DropClaim();
    return true;
}

void NamedEvent::DropClaim()
{
    if (mHoldsSet) (void)LockFileByte(mOwnerFd.Get(), mClaim, F_UNLCK);
    mHoldsSet = false;
}

// A set state with no living setter of its generation is stale: clear it
// while holding the claim byte exclusively, so that no new setter can slip in.
bool NamedEvent::ClearIfStale()
{
    Serialised serial(mLockFd.Get());
    if (!serial.ok()) return false;
    if (__atomic_load_n(mState, __ATOMIC_SEQ_CST) == 0) return true;
    const uint32_t generation = __atomic_load_n(mGeneration, __ATOMIC_SEQ_CST);
    if (!LockFileByte(mProbeFd.Get(), generation, F_WRLCK)) return false;  // some setter is alive
    __atomic_store_n(mState, 0u, __ATOMIC_SEQ_CST);
    (void)LockFileByte(mProbeFd.Get(), generation, F_UNLCK);
    return true;
}

bool NamedEvent::IsSet()
{
    if (__atomic_load_n(mState, __ATOMIC_SEQ_CST) == 0) return false;
    return !ClearIfStale();
}

bool NamedEvent::Wait(uint32_t ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (IsSet()) return true;
        std::chrono::milliseconds slice(100);
        if (ms != kInfinite) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            slice = std::min(slice, left);
        }
        FutexWait(mState, 0, slice);
    }
}

}  // namespace plat
