// The assistant started by hand in a terminal, as the README tells a user of
// a sandboxed browser to start it, and the terminal closed while a page's
// transfer is under way: the assistant goes on as if started with setsid.
// The terminal is a pseudo terminal whose controlling side the assistant's
// session holds; closing the test's side hangs it up (SIGHUP to the
// assistant, its session's leader), and every later write to its standard
// error fails. The transfer is a download that the test peer holds after its
// first block until the terminal is gone.
#include "support/assistant_road.h"
#include "support/exec_environment.h"
#include "support/hang_limit.h"
#include "support/peer_process.h"
#include "support/shell_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace terminalroad {
namespace {

namespace fs = std::filesystem;
using assistantroad::AssistantRoad;

// The assistant in a pseudo terminal of its own: the leader of a new session
// whose controlling terminal it is, standard input, output and error on it,
// debug output copied to standard error (VONDREL_DEBUG_OUTPUT=1). The test
// holds the other side until Close; Drain reads what the assistant wrote.
class AssistantInATerminal {
public:
    explicit AssistantInATerminal(const std::string& program)
    {
        mMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || ::grantpt(mMaster) != 0 || ::unlockpt(mMaster) != 0) return;
        const char* name = ::ptsname(mMaster);
        if (name == nullptr) return;
        const std::string terminal = name;
        ExecEnvironment environment("VONDREL_DEBUG_OUTPUT=1");
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        mPid = ::fork();
        if (mPid != 0) return;
        // The terminal's hang-up and a broken pipe act as they do on a
        // shell's job, whatever the test inherited.
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::setsid() < 0) ::_exit(126);
        const int slave = ::open(terminal.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(slave, fd);
        if (slave > 2) ::close(slave);
        ::execve(argv[0], argv, environment.Pointers());
        ::_exit(127);
    }
    ~AssistantInATerminal()
    {
        Close();
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            (void)::waitpid(mPid, nullptr, 0);
        }
    }
    AssistantInATerminal(const AssistantInATerminal&) = delete;
    AssistantInATerminal& operator=(const AssistantInATerminal&) = delete;

    pid_t Pid() const { return mPid; }
    bool Running() const { return mPid > 0 && ::waitpid(mPid, nullptr, WNOHANG) == 0; }

    // Reads what the terminal holds now, without waiting; all it showed so far.
    const std::string& Drain()
    {
        char buffer[4096];
        while (mMaster >= 0) {
            pollfd ready{mMaster, POLLIN, 0};
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) break;
            const ssize_t n = ::read(mMaster, buffer, sizeof buffer);
            if (n <= 0) break;
            mShown.append(buffer, static_cast<size_t>(n));
        }
        return mShown;
    }

    // The terminal window closes: the test's side of it goes.
    void Close()
    {
        if (mMaster >= 0) ::close(mMaster);
        mMaster = -1;
    }

    // SIGTERM, as a quit; the exit status (-1 when it did not end normally).
    int Quit()
    {
        if (mPid <= 0) return -1;
        ::kill(mPid, SIGTERM);
        int status = 0;
        const pid_t ended = ::waitpid(mPid, &status, 0);
        mPid = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int mMaster = -1;
    pid_t mPid = -1;
    std::string mShown;
};

// Sends the assistant's socket a frame it cannot take: the connection is
// dropped alone, and the assistant says why on its debug output before it
// closes it. True when the connection was made and then closed by the
// assistant.
bool SendAMalformedFrame()
{
    const std::string path = com::LocalServerSocketPath(CLSID_ComVDAssistant);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string garbage(64, '\xff');
        if (::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(garbage.size())) {
            char buffer[256];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    closed = n == 0 || errno == ECONNRESET;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return closed;
}

std::string Sha256(const std::string& path)
{
    return testshell::Output("sha256sum '" + path + "' 2>/dev/null").substr(0, 64);
}

// The README's promise: `VDAssistant` started in a terminal runs until it
// is quit, also after the terminal is closed. The download under way when it
// closes arrives whole, the assistant goes on serving (its writes to the
// hung-up terminal fail and nothing more), and a quit still ends it cleanly,
// its socket removed.
TEST(TerminalRoadTest, ATransferGoesOnWhenTheTerminalItsAssistantWasStartedInIsClosed)
{
    AssistantRoad road({VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH});
    AssistantInATerminal assistant(VD_ASSISTANT_PATH);
    ASSERT_GT(assistant.Pid(), 0);
    ASSERT_TRUE(testlimits::WaitUntil([&] {
        (void)assistant.Drain();
        return !assistant.Running() || road.AssistantPid() == assistant.Pid();
    })) << assistant.Drain();
    ASSERT_TRUE(assistant.Running()) << assistant.Drain();
    // Its debug output reaches the terminal.
    ASSERT_TRUE(SendAMalformedFrame());
    ASSERT_TRUE(testlimits::WaitUntil([&] { return assistant.Drain().find("[com] connection") != std::string::npos; }))
        << assistant.Drain();
    ASSERT_TRUE(road.StartAssistant());
    ASSERT_EQ(road.AssistantPid(), assistant.Pid());

    const std::string offered = road.Root() + "/work/offered", chosen = road.Root() + "/work/chosen";
    fs::create_directories(offered);
    fs::create_directories(chosen);
    const std::string file = offered + "/x.bin";
    {
        std::mt19937 random(71);
        std::string bytes(3u << 20, '\0');
        std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
        std::ofstream(file, std::ios::binary) << bytes;
    }
    PeerProcess peer(assistantroad::PeerArguments("TCP/IP", road.Root() + "/work/unused", road.Certificate()));
    ASSERT_NE(peer.Port(), 0) << peer.WhyNoPort();
    const uint32_t id = peer.Offer(file);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(peer.Send("HOLD x.bin") && peer.WaitForLine("HOLD x.bin"));
    ASSERT_EQ(road.Execute(assistantroad::DownloadRequest({"TCP/IP", peer.Port()}, chosen, {{id, ""}})),
              "result 0x00000000");
    ASSERT_TRUE(peer.WaitForLine("HELD"));

    (void)assistant.Drain();
    assistant.Close();
    // The hang-up is done by the close (a process it ends is ending when the
    // close returns). An assistant that goes on writes the debug line of a
    // dropped connection to the hung-up terminal, where the write fails; it
    // must go on after that too.
    ASSERT_TRUE(SendAMalformedFrame());
    ASSERT_TRUE(peer.Send("GO"));
    const std::vector<std::string> heard = road.UntilClosed();
    const assistantroad::Heard checked = assistantroad::Check(heard);
    EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
    EXPECT_EQ(checked.received, std::vector<std::string>{"x.bin"}) << ::testing::PrintToString(heard);
    EXPECT_NE(std::find(checked.codes.begin(), checked.codes.end(), "ConnectionCompleted"), checked.codes.end())
        << ::testing::PrintToString(heard);
    EXPECT_EQ(Sha256(chosen + "/x.bin"), Sha256(file));

    // Still serving: the next request is answered by the same assistant
    // (asked only of one that runs: the proxy would start another).
    ASSERT_TRUE(assistant.Running());
    ASSERT_EQ(road.Execute("not json"), "result 0x00000000");
    EXPECT_EQ(road.Client().Notification().first, "Error");
    EXPECT_EQ(road.AssistantPid(), assistant.Pid());
    ASSERT_TRUE(assistant.Running());

    road.ForgetAssistant();
    EXPECT_EQ(assistant.Quit(), 0);
    EXPECT_FALSE(fs::exists(com::LocalServerSocketPath(CLSID_ComVDAssistant))) << "its socket is removed";
    EXPECT_EQ(peer.Stop(), 0);
}

}  // namespace
}  // namespace terminalroad
