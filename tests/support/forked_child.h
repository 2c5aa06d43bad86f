// A second process for tests that need something held by another process (a
// named mutex, a named event): `body` runs in a forked child with a pipe from
// the parent and a pipe to it; when it returns (its locals gone), the child
// waits to be killed. A body that must hold something until then waits itself.
// Parent and child talk one byte at a time.
#pragma once

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

class ForkedChild {
public:
    using Body = std::function<void(int fromParent, int toParent)>;

    explicit ForkedChild(const Body& body)
    {
        int toChild[2], toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            body(toChild[0], toParent[1]);
            ::pause();
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        out_ = toChild[1];
        in_ = toParent[0];
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild()
    {
        Kill();
        ::close(out_);
        ::close(in_);
    }

    // The child's next byte, or '?' once it is gone.
    char Receive()
    {
        char c = 0;
        return ::read(in_, &c, 1) == 1 ? c : '?';
    }
    [[nodiscard]] bool Send(char c) { return ::write(out_, &c, 1) == 1; }

    // Kills the child (SIGKILL) and reaps it; later calls do nothing.
    void Kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};
