/*
 * Builds a set of test certificates on disk that processes share, and runs `openssl s_server` as a
 * child process that presents one of them. The fixtures constructor works under a file lock: it
 * either makes the whole set and then writes a marker file, or finds the marker and only fills in
 * the paths. The server constructor takes such a pair, starts the child on two pipes and reads the
 * child's output until the port it chose appears. The destructor ends the child and closes the
 * pipes.
 */
#include "tls_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace peertest {

namespace {

sectest::Pair Named(const std::string& folder, const std::string& name)
{
    return {folder + "/" + name + ".key", folder + "/" + name + ".pem"};
}

}  // namespace

const TlsFixtures& TlsFixtures::Shared()
{
    static const TlsFixtures shared(std::string(VD_BINARY_DIR) + "/test_data/peer_certs");
    return shared;
}

TlsFixtures::TlsFixtures(const std::string& where) : folder(where)
{
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(folder).parent_path());
    // The lock file lies beside the folder, not in it, because an unfinished folder is removed
    // while the lock is held.
    const int lock = ::open((folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) (void)::flock(lock, LOCK_EX);
    // The marker names the set: a set made before its newest member is made again.
    const bool made = fs::exists(folder + "/done-not-yet-valid");
    if (!made) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::create_directories(folder);
        ca = sectest::MakeSelfSigned(folder, "ca", "Peer Test Root CA");
        good = sectest::MakeIssued(folder, "good", kPeerIdentity, ca);
        wrongName = sectest::MakeIssued(folder, "wrong", "other.test", ca);
        expired = sectest::MakeIssued(folder, "expired", kPeerIdentity, ca, "20200101000000Z", "20210101000000Z");
        notYetValid = sectest::MakeIssued(folder, "future", kPeerIdentity, ca, "20900101000000Z", "20910101000000Z");
        unknownCa = sectest::MakeSelfSigned(folder, "unknown-ca", "Unknown Test CA");
        unknown = sectest::MakeIssued(folder, "unknown", kPeerIdentity, unknownCa);
        selfSigned = sectest::MakeSelfSigned(folder, "self", kPeerIdentity);
        weak = sectest::MakeSelfSigned(folder, "weak", kPeerIdentity, 1024);
        // Written last, and only without a recorded test failure: a set broken off halfway has no
        // marker, so the next run makes it again.
        if (!::testing::Test::HasFailure()) sectest::WriteFile(folder + "/done-not-yet-valid", "");
    } else {
        // These stems must match the ones passed to the makers above; nothing here looks at the
        // files themselves.
        ca = Named(folder, "ca");
        good = Named(folder, "good");
        wrongName = Named(folder, "wrong");
        expired = Named(folder, "expired");
        notYetValid = Named(folder, "future");
        unknownCa = Named(folder, "unknown-ca");
        unknown = Named(folder, "unknown");
        selfSigned = Named(folder, "self");
        weak = Named(folder, "weak");
    }
    if (lock >= 0) ::close(lock);
}

OpensslServer::OpensslServer(const sectest::Pair& presented, const std::vector<std::string>& extra)
{
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    std::vector<std::string> args = {"openssl", "s_server", "-accept",      "127.0.0.1:0", "-naccept",
                                     "1",       "-cert",    presented.cert, "-key",        presented.key};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change from here until the
    // exec.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    mPid = ::fork();
    if (mPid == 0) {
        // Standard input stays open: the server would end at its end.
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execvp("openssl", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    mStdin = in[1];
    mStdout = out[0];
    pollfd p{mStdout, POLLIN, 0};
    // The 10 seconds bound each wait, not the whole start. If the child exits early, the read
    // returns 0 and the port stays 0.
    while (mPid > 0 && mPort == 0 && ::poll(&p, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = ::read(mStdout, buffer, sizeof buffer);
        if (n <= 0) break;
        mOutput.append(buffer, static_cast<size_t>(n));
        const size_t at = mOutput.find("ACCEPT 127.0.0.1:");
        if (at != std::string::npos && mOutput.find('\n', at) != std::string::npos)
            mPort = static_cast<uint16_t>(std::stoi(mOutput.substr(at + 17)));
    }
    // What it sends once a client is connected (a caller waits for the
    // peer's first bytes before it looks at the certificate).
    if (mPort != 0) (void)!::write(mStdin, "KESTRO!\n", 8);
}

OpensslServer::~OpensslServer()
{
    // Without a child mPid is -1, and kill would then signal every process it may.
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
    }
    if (mStdout >= 0) ::close(mStdout);
    if (mStdin >= 0) ::close(mStdin);
}

}  // namespace peertest
