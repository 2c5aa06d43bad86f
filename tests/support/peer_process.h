// The test peer program (tests/peer, vd_test_peer) as a child process: started
// with its own folder, its standard output read line by line, stopped by
// SIGTERM, by the end of its standard input or by SIGKILL, and its exit status
// collected. A test that links this needs VD_TEST_PEER_PATH, the program's
// path, and a build dependency on vd_test_peer.
//
//   PeerProcess peer({"--method", "TCP/IP", "--token", "J_7_9", "--caller", "J_1001_5"});
//   const uint16_t port = peer.Port();   // 0 when it did not come up
//   ... call 127.0.0.1#port ...
//   EXPECT_EQ(peer.Stop(), 0);
//
// The folder (a new one below /tmp unless given) holds the peer's data,
// configuration and runtime folders and its TMPDIR ("tmp"); the object removes
// the folder it made. Not thread-safe: one test thread drives it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/exec_environment.h"
#include "support/hang_limit.h"

namespace peertest {

// The token the calls of the tests present ("who"): the test peer keeps a
// contact whose auth id answers it when it is given as --caller.
inline constexpr const char* kCallerToken = "J_1001_5";
// The test peers' own token (--token).
inline constexpr const char* kServerToken = "J_7_9";

}  // namespace peertest

class PeerProcess {
public:
    // Starts the peer with `arguments` after "--folder <folder>".
    explicit PeerProcess(std::vector<std::string> arguments, std::string folder = {})
    {
        if (folder.empty()) {
            char pattern[] = "/tmp/vdpeer-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) return;
            folder = pattern;
            mOwnsFolder = true;
        }
        mFolder = folder;
        std::error_code ec;
        std::filesystem::create_directories(TempDir(), ec);
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        std::vector<std::string> args = {VD_TEST_PEER_PATH, "--folder", mFolder};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ExecEnvironment environment("TMPDIR=" + TempDir());
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close_range(3, ~0u, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), environment.Pointers());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        mOutput = out[0];
        mInput = in[1];
        if (mPid < 0) {
            ::close(mOutput);
            ::close(mInput);
            mOutput = mInput = -1;
        }
    }

    ~PeerProcess()
    {
        Kill();
        if (mOwnsFolder) {
            std::error_code ec;
            std::filesystem::remove_all(mFolder, ec);
        }
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& Folder() const { return mFolder; }
    std::string DataDir() const { return mFolder + "/data"; }
    std::string TempDir() const { return mFolder + "/tmp"; }
    pid_t Pid() const { return mPid; }
    // The test's ends of the peer's standard input and output (-1 once closed).
    std::vector<int> Descriptors() const { return {mInput, mOutput}; }
    bool Running() const { return mPid > 0; }

    // The next line that starts with `prefix` (the rest of it in `rest`);
    // lines before it are kept in Lines(). False when the output ended, a
    // "FAILED" line came or the time passed.
    bool WaitForLine(const std::string& prefix, std::string* rest = nullptr,
                     std::chrono::milliseconds timeout = testlimits::kHangLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (mScanned < mLines.size()) {
                const std::string& line = mLines[mScanned++];
                if (line.rfind(prefix, 0) == 0) {
                    if (rest) *rest = line.substr(prefix.size());
                    return true;
                }
                if (line.rfind("FAILED", 0) == 0) return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
    }

    // Waits for "PORT <n>"; 0 when the peer did not start listening.
    uint16_t Port(std::chrono::milliseconds timeout = testlimits::kHangLimit)
    {
        if (mPort != 0) return mPort;
        std::string rest;
        if (WaitForLine("PORT ", &rest, timeout)) mPort = static_cast<uint16_t>(std::atoi(rest.c_str()));
        return mPort;
    }

    // Why Port() or Relisten() gave 0, for the message of its check: the
    // peer's last "FAILED" line (its listen or its start failed), or, where
    // it said none, whether it ended or is still silent, with what it said.
    //
    //   ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
    //   // the peer said "FAILED listen: 127.0.0.1#4242: Address already in use"
    std::string WhyNoPort() const
    {
        for (auto line = mLines.rbegin(); line != mLines.rend(); ++line)
            if (line->rfind("FAILED", 0) == 0) return "the peer said \"" + *line + "\"";
        std::string said;
        for (const std::string& line : mLines)
            said += "\n  " + line;
        if (said.empty()) said = " nothing";
        return std::string(mOutput < 0 ? "the peer ended without a \"PORT\" line"
                                       : "no \"PORT\" line came from the peer in time") +
               "; it said:" + said;
    }

    // Sends the peer a command line ("LISTEN <cert> <key>" makes it listen
    // anew) and waits for the new port; 0 when none came.
    uint16_t Relisten(const std::string& command, std::chrono::milliseconds timeout = testlimits::kHangLimit)
    {
        mPort = 0;
        return Send(command) ? Port(timeout) : 0;
    }

    // Sends the peer a command line; false when it could not be written.
    bool Send(const std::string& command)
    {
        const std::string line = command + "\n";
        return mInput >= 0 && ::write(mInput, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Queues the file at `path` for the caller's contact, in the folder
    // `relPath` ("." for none): its file id, 0 when the peer refused it.
    uint32_t Offer(const std::string& path, const std::string& relPath = ".")
    {
        std::string id;
        if (!Send("OFFER " + relPath + " " + path) || !WaitForLine("OFFERED ", &id)) return 0;
        return static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10));
    }

    // Whether a line the peer wrote after the last one WaitForLine took
    // starts with `prefix`: what it wrote until now is read, without waiting.
    // WaitForLine still finds such a line.
    bool SaidSinceLastWait(const std::string& prefix)
    {
        while (ReadSome(0)) {
        }
        for (size_t i = mScanned; i < mLines.size(); ++i)
            if (mLines[i].rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Every line read so far, and everything the peer still writes until it ends.
    const std::vector<std::string>& Lines() const { return mLines; }
    bool Saw(const std::string& line) const
    {
        for (const std::string& seen : mLines)
            if (seen == line) return true;
        return false;
    }

    // SIGTERM; the exit status (-1 when it did not exit on its own).
    int Stop() { return End(SIGTERM); }
    // Closes its standard input; the exit status as for Stop.
    int CloseInput()
    {
        if (mInput >= 0) ::close(mInput);
        mInput = -1;
        return End(0);
    }
    // SIGKILL, at once; the peer leaves what it had.
    void Kill()
    {
        if (mPid > 0) (void)End(SIGKILL);
    }

    // How long Stop and CloseInput wait before they kill the peer.
    static inline const std::chrono::milliseconds kGraceTime = testlimits::kHangLimit;

private:
    // Reads what is there (waiting at most `milliseconds`); false at the end
    // of the output or on time-out.
    bool ReadSome(int milliseconds)
    {
        if (mOutput < 0) return false;
        pollfd p{mOutput, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0) return false;
        char buffer[1024];
        const ssize_t n = ::read(mOutput, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(mOutput);
            mOutput = -1;
            return false;
        }
        mPartial.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = mPartial.find('\n')) != std::string::npos;) {
            mLines.push_back(mPartial.substr(0, end));
            mPartial.erase(0, end + 1);
        }
        return true;
    }

    int End(int signal)
    {
        if (mPid <= 0) return -1;
        if (signal != 0) ::kill(mPid, signal);
        // Read the rest of the output so the peer never blocks on a full pipe;
        // one that does not end within the grace time is killed.
        const auto deadline = std::chrono::steady_clock::now() + kGraceTime;
        for (;;) {
            if (mOutput >= 0)
                (void)ReadSome(20);
            else
                ::usleep(10'000);
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                while (ReadSome(0)) {
                }
                return Reap(status);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(mPid, SIGKILL);
                ::waitpid(mPid, &status, 0);
                Reap(status);
                return -1;
            }
        }
    }

    int Reap(int status)
    {
        mPid = -1;
        if (mInput >= 0) ::close(mInput);
        if (mOutput >= 0) ::close(mOutput);
        mInput = mOutput = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string mFolder;
    bool mOwnsFolder = false;
    pid_t mPid = -1;
    int mInput = -1;
    int mOutput = -1;
    uint16_t mPort = 0;
    std::string mPartial;
    std::vector<std::string> mLines;
    size_t mScanned = 0;
};
