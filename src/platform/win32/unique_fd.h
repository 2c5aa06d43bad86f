// UniqueFd: the one owner of a POSIX file descriptor in the platform code.
// It closes the descriptor when it goes (through the system-call seam, so
// tests see those closes too); Close() does it early and tells whether the
// close failed, which matters after writes (a full disk can show only there).
#pragma once

#include <utility>

#include "platform/win32/sys_calls.h"

namespace plat {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Ok() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (a failure is not reported) and takes `fd`.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) (void)sys::close(fd_);
        fd_ = fd;
    }
    // Closes now: 0, or -1 with errno set. Closing nothing is no error.
    [[nodiscard]] int Close()
    {
        if (fd_ < 0) return 0;
        return sys::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

}  // namespace plat
