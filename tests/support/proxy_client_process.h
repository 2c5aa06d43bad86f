// The proxy's test host (tests/passgate/program, vd_proxy_client) as a child
// process: commands go to its standard input, its output is read line by
// line. A test that links this names the program's path (the target's file).
//
//   ProxyClientProcess client(VD_PROXY_CLIENT_PATH);
//   ASSERT_EQ(client.Line(), "ready");
//   client.Send("exec {...}");
//   ASSERT_EQ(client.Result(), "result 0x00000000");
//   auto [code, text] = client.Notification();
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>

#include "support/hang_limit.h"
#include "support/notification_fields.h"

class ProxyClientProcess {
public:
    // Starts `program`; with `marker` (a path) it opens that file without
    // close-on-exec first, a descriptor the assistant must not inherit.
    explicit ProxyClientProcess(const std::string& program, const std::string& marker = {})
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (marker.empty())
                ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            else
                ::execl(program.c_str(), program.c_str(), marker.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        mIn = in[1];
        mOut = out[0];
    }
    ~ProxyClientProcess() { Kill(); }
    ProxyClientProcess(const ProxyClientProcess&) = delete;
    ProxyClientProcess& operator=(const ProxyClientProcess&) = delete;

    pid_t Pid() const { return mPid; }

    // The page goes away at once, as a browser tab that is closed: SIGKILL.
    void Kill()
    {
        if (mIn >= 0) ::close(mIn);
        if (mOut >= 0) ::close(mOut);
        mIn = mOut = -1;
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        mPid = -1;
    }

    void Send(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(mIn, text.data(), text.size()), ssize_t(text.size()));
    }

    // The next line, "<timeout>" or "<end>".
    std::string Line(int seconds = testlimits::kHangLimitSeconds)
    {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;) {
            if (size_t end = mBuffer.find('\n'); end != std::string::npos) {
                std::string line = mBuffer.substr(0, end);
                mBuffer.erase(0, end + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() > deadline) return "<timeout>";
            pollfd p{mOut, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(mOut, buffer, sizeof buffer);
            if (n <= 0) return "<end>";
            mBuffer.append(buffer, static_cast<size_t>(n));
        }
    }

    // The next "result" line, notifications before it kept aside.
    std::string Result(int seconds = testlimits::kHangLimitSeconds)
    {
        for (;;) {
            std::string line = Line(seconds);
            if (line.rfind("notify ", 0) == 0) {
                mNotifications.push_back(line.substr(7));
                continue;
            }
            return line;
        }
    }

    // The next notification's JSON text; the line itself ("<timeout>",
    // "<end>", a result) when something else came.
    std::string NotificationText(int seconds = testlimits::kHangLimitSeconds)
    {
        if (!mNotifications.empty()) {
            std::string text = std::move(mNotifications.front());
            mNotifications.pop_front();
            return text;
        }
        const std::string line = Line(seconds);
        return line.rfind("notify ", 0) == 0 ? line.substr(7) : line;
    }

    // The next notification's "code" and "text".
    std::pair<std::string, std::string> Notification(int seconds = testlimits::kHangLimitSeconds)
    {
        const std::string text = NotificationText(seconds);
        if (text.empty() || text[0] != '{') return {text, ""};
        return CodeAndText(text);
    }

private:
    pid_t mPid = -1;
    int mIn = -1, mOut = -1;
    std::string mBuffer;
    std::deque<std::string> mNotifications;
};
