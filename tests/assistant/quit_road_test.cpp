// Quitting the assistant (SIGTERM) while a page's call is still in its
// handshake, along the whole road: the page hears its call cancelled
// ("ConnectionCanceled", then "ConnectionClosed"), as the README says of
// every call a quit ends, never "ConnectionFailed", whichever transport the
// call takes. The server is one that never answers: a TCP listener that
// takes the connection and reads nothing of it, and a UDP socket on the same
// port that takes UDT's handshake requests and answers none (a UDT call
// that is given up is placed again over TCP to the same port, and meets the
// same silence there).
#include "support/assistant_road.h"
#include "support/hang_limit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quitroad {
namespace {

namespace fs = std::filesystem;
using assistantroad::AssistantRoad;

// A server on the loopback that takes calls and never says a word: a TCP
// listener and a UDP socket bound to one port.
class SilentServer {
public:
    SilentServer()
    {
        // The system picks the TCP port; the UDP port beside it may be
        // taken (another program's): the next pick then.
        for (int attempt = 0; attempt < 50 && mPort == 0; ++attempt) {
            Close();
            mTcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            mUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (mTcp < 0 || mUdp < 0 || ::bind(mTcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(mTcp, 16) != 0 || ::getsockname(mTcp, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                continue;
            if (::bind(mUdp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                mPort = ntohs(address.sin_port);
        }
    }
    ~SilentServer() { Close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    uint16_t Port() const { return mPort; }

    // Waits (within the hang limit) until a call has come: a UDT handshake
    // request, or a TCP connection that has sent its first bytes (a TLS
    // call's greeting, the probe of a plain one). True when one came.
    bool WaitForCall(bool udt)
    {
        const auto deadline = std::chrono::steady_clock::now() + testlimits::kHangLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (udt) {
                if (Readable(mUdp)) return true;
                continue;
            }
            if (mAccepted < 0 && Readable(mTcp)) mAccepted = ::accept4(mTcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (mAccepted >= 0 && Readable(mAccepted)) return true;
        }
        return false;
    }

private:
    static bool Readable(int fd)
    {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 10) == 1;
    }
    void Close()
    {
        for (int* fd : {&mTcp, &mUdp, &mAccepted})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }

    int mTcp = -1;
    int mUdp = -1;
    int mAccepted = -1;
    uint16_t mPort = 0;
};

// A call is cancelled, however far its transport got: the page hears it so,
// and the next request starts a new assistant.
TEST(QuitRoadTest, AQuitDuringACallsHandshakeIsHeardAsCancelledOverEveryTransport)
{
    AssistantRoad road({VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH}, true);
    ASSERT_TRUE(road.StartAssistant());
    const std::string file = road.Root() + "/work/note.txt";
    fs::create_directories(road.Root() + "/work");
    std::ofstream(file) << "a note\n";
    for (const std::string method : {"UDT", "TCP/IP Secure", "TCP/IP"}) {
        SCOPED_TRACE(method);
        SilentServer server;
        ASSERT_NE(server.Port(), 0);
        ASSERT_EQ(road.Execute(assistantroad::UploadRequest({method, server.Port()}, {{file, ""}})),
                  "result 0x00000000");
        const pid_t assistant = road.AssistantPid();
        ASSERT_GT(assistant, 0);
        ASSERT_TRUE(server.WaitForCall(method == "UDT")) << "the call never came";
        ASSERT_EQ(::kill(assistant, SIGTERM), 0);
        const std::vector<std::string> heard = road.UntilClosed();
        const assistantroad::Heard checked = assistantroad::Check(heard);
        EXPECT_EQ(checked.fault, "") << ::testing::PrintToString(heard);
        const auto has = [&](const char* code) {
            return std::find(checked.codes.begin(), checked.codes.end(), code) != checked.codes.end();
        };
        EXPECT_TRUE(has("ConnectionCanceled")) << ::testing::PrintToString(heard);
        EXPECT_FALSE(has("ConnectionFailed")) << ::testing::PrintToString(heard);
        ASSERT_TRUE(testlimits::WaitUntil([&] { return ::kill(assistant, 0) != 0; })) << "the assistant ended";
        road.ForgetAssistant();
        ASSERT_TRUE(road.StartAssistant());
    }
    EXPECT_TRUE(road.StopAssistant());
    EXPECT_EQ(road.SanitizerReports(), "");
}

}  // namespace
}  // namespace quitroad
