#include "platform/win32/named_event.h"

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

bool IsPlainName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

int OpenFile(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void CloseFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Serialises the opening of one event among all processes.
class OpenGuard {
public:
    explicit OpenGuard(const std::string& path) : mFd(OpenFile(path))
    {
        if (mFd >= 0) ::flock(mFd, LOCK_EX);
    }
    ~OpenGuard() { CloseFd(mFd); }
    bool ok() const { return mFd >= 0; }

private:
    int mFd;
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
    if (!IsPlainName(name)) return nullptr;
    const std::string dir = EnsuredRuntimeDir();
    if (dir.empty()) return nullptr;
    const std::string base = dir + "/" + name;

    OpenGuard guard(base + ".lock");
    if (!guard.ok()) return nullptr;

    std::unique_ptr<NamedEvent> event(new NamedEvent);
    event->mStateFd = OpenFile(base + ".event");
    event->mOwnerFd = OpenFile(base + ".owner");
    event->mProbeFd = ::open((base + ".owner").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (event->mStateFd < 0 || event->mOwnerFd < 0 || event->mProbeFd < 0) return nullptr;
    if (::ftruncate(event->mStateFd, sizeof(uint32_t)) != 0) return nullptr;
    void* map = ::mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, event->mStateFd, 0);
    if (map == MAP_FAILED) return nullptr;
    event->mState = static_cast<volatile uint32_t*>(map);

    // Every open handle keeps a shared lock on the state file; when nobody
    // else holds one, the event is new or left over from dead processes.
    const bool alone = ::flock(event->mStateFd, LOCK_EX | LOCK_NB) == 0;
    if (alone) {
        if (!create) return nullptr;
        __atomic_store_n(event->mState, 0u, __ATOMIC_SEQ_CST);
    }
    ::flock(event->mStateFd, LOCK_SH);
    if (alone && initiallySet) event->Set();
    return event;
}

NamedEvent::~NamedEvent()
{
    if (mState) ::munmap(const_cast<uint32_t*>(mState), sizeof(uint32_t));
    CloseFd(mProbeFd);
    CloseFd(mOwnerFd);
    CloseFd(mStateFd);
}

bool NamedEvent::Set()
{
    if (!mHoldsSet) {
        if (::flock(mOwnerFd, LOCK_SH) != 0) return false;
        mHoldsSet = true;
    }
    __atomic_store_n(mState, 1u, __ATOMIC_SEQ_CST);
    FutexWake(mState);
    return true;
}

bool NamedEvent::Reset()
{
    __atomic_store_n(mState, 0u, __ATOMIC_SEQ_CST);
    if (mHoldsSet) {
        ::flock(mOwnerFd, LOCK_UN);
        mHoldsSet = false;
    }
    return true;
}

// A set state with no living setter is stale: clear it while holding the
// owner lock exclusively, so that no new setter can slip in between.
bool NamedEvent::ClearIfStale()
{
    if (::flock(mProbeFd, LOCK_EX | LOCK_NB) != 0) return false;  // some setter is alive
    __atomic_store_n(mState, 0u, __ATOMIC_SEQ_CST);
    ::flock(mProbeFd, LOCK_UN);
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
