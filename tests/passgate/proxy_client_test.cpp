// The whole road in separate processes: a host (vd_proxy_client) loads
// libPassgate.so from the registry store, whose proxy starts the real
// VDAssistant (registered with its own -RegServer) and talks to it.
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/registry.h"
#include "support/foreign_client.h"
#include "support/local_server_peer.h"
#include "passgate/notification_fields.h"
#include "support/program_dirs.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A child process driven through its standard input and read line by line.
class ClientProcess {
public:
    explicit ClientProcess(const std::string& marker)
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            ::execl(VD_PROXY_CLIENT_PATH, VD_PROXY_CLIENT_PATH, marker.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        mIn = in[1];
        mOut = out[0];
    }
    ~ClientProcess()
    {
        ::close(mIn);
        ::close(mOut);
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    void Send(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(mIn, text.data(), text.size()), ssize_t(text.size()));
    }
    // The next line, or "<timeout>".
    std::string Line(int seconds = 60)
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
    // The next "result" line's code, notifications before it kept aside.
    std::string Result()
    {
        for (;;) {
            std::string line = Line();
            if (line.rfind("notify ", 0) == 0) {
                mNotifications.push_back(line.substr(7));
                continue;
            }
            return line;
        }
    }
    // The next notification's "code" and "text".
    std::pair<std::string, std::string> Notification()
    {
        std::string text;
        if (!mNotifications.empty()) {
            text = mNotifications.front();
            mNotifications.erase(mNotifications.begin());
        } else {
            const std::string line = Line();
            if (line.rfind("notify ", 0) != 0) return {line, ""};
            text = line.substr(7);
        }
        return CodeAndText(text);
    }

private:
    pid_t mPid = -1;
    int mIn = -1, mOut = -1;
    std::string mBuffer;
    std::vector<std::string> mNotifications;
};

// The process at the other end of the assistant's socket.
pid_t AssistantPid()
{
    return testref::LocalServerPid(com::LocalServerSocketPath(CLSID_ComVDAssistant));
}

void WaitForExit(pid_t pid)
{
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string Texts(int id)
{
    const std::map<int, std::string> texts = {
        {37001, "Could not process request because one or more required parameters was not specified."},
        {37003, "Could not process request because an unknown sub-command was specified."},
        {37006, "Could not process request because an invalid mode of operation specified."},
        {37005, "Could not process request because authentication token is missing."},
    };
    return texts.at(id);
}

class ProxyClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(testshell::Output(std::string(VD_ASSISTANT_PATH) + " -RegServer 2>&1"), "");
        ASSERT_EQ(testshell::Output(std::string(VD_REGSVR_PATH) + " " + VD_PASSGATE_LIBRARY + " 2>&1"), "");
    }
    void TearDown() override
    {
        for (pid_t pid : mAssistants) {
            ::kill(pid, SIGKILL);
            WaitForExit(pid);
        }
    }
    ScopedProgramDirs mDirs;
    std::vector<pid_t> mAssistants;
};

TEST_F(ProxyClientTest, AHostStartsTheAssistantAndHearsItsAnswersInOrder)
{
    char library[PATH_MAX];
    ASSERT_NE(::realpath(VD_PASSGATE_LIBRARY, library), nullptr);
    plat::HKEY key = nullptr;
    const std::string path = "CLSID\\" + plat::GuidToText(CLSID_AssistantProxy) + "\\InprocServer32";
    ASSERT_EQ(plat::RegOpenKeyA(plat::HKEY_CLASSES_ROOT, path.c_str(), &key), plat::kRegSuccess);
    char value[PATH_MAX] = {};
    uint32_t size = sizeof value, type = 0;
    ASSERT_EQ(plat::RegQueryValueExA(key, "", &type, reinterpret_cast<uint8_t*>(value), &size), plat::kRegSuccess);
    EXPECT_STREQ(value, library) << "vdregsvr registered the library by its absolute path";
    size = sizeof value;
    ASSERT_EQ(plat::RegQueryValueExA(key, "ThreadingModel", &type, reinterpret_cast<uint8_t*>(value), &size),
              plat::kRegSuccess);
    EXPECT_STREQ(value, "Apartment");
    (void)plat::RegCloseKey(key);

    const std::string marker = mDirs.root() + "/inherited-marker";
    ClientProcess client(marker);
    ASSERT_EQ(client.Line(), "ready");
    ASSERT_EQ(AssistantPid(), -1) << "no assistant runs yet";

    client.Send("exec not json");
    ASSERT_EQ(client.Result(), "result 0x00000000");
    const pid_t assistant = AssistantPid();
    ASSERT_GT(assistant, 0);
    mAssistants.push_back(assistant);
    client.Send(R"(exec {"version": "8.2.0x431", "type": "Notification", "code": "StartUpload"})");
    client.Send(R"(exec {"version": "8.2.0x431", "type": "Request", "code": "Bogus"})");
    client.Send(R"(exec {"version": "8.2.0x431", "type": "request", "code": "startupload"})");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(client.Result(), "result 0x00000000");
    for (int id : {37001, 37003, 37006, 37005})
        EXPECT_EQ(client.Notification(), std::make_pair(std::string("Error"), Texts(id)));

    client.Send("ping");
    EXPECT_EQ(client.Result(), "result 0x00000000");
    client.Send("front 1");
    EXPECT_EQ(client.Result(), "result 0x00000000");
    client.Send("front 0");
    EXPECT_EQ(client.Result(), "result 0x00000000");

    // Started by absolute path in a session of its own, with nothing of the
    // host's but /dev/null on its standard descriptors.
    char exe[PATH_MAX], real[PATH_MAX];
    ASSERT_NE(::realpath(VD_ASSISTANT_PATH, real), nullptr);
    const ssize_t n = ::readlink(("/proc/" + std::to_string(assistant) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(exe, static_cast<size_t>(n)), real);
    for (const auto& [fd, target] : testref::OpenDescriptors(assistant)) {
        if (fd <= 2) {
            EXPECT_EQ(target, "/dev/null") << fd;
        }
        EXPECT_NE(target, marker) << "descriptor " << fd << " came from the host";
        EXPECT_EQ(target.find("pipe:"), std::string::npos) << "descriptor " << fd << " is a pipe: " << target;
    }

    // A client of another user is refused by the assistant itself.
    if (::geteuid() == 0) {
        EXPECT_EQ(testref::ForeignClientAnswer(com::LocalServerSocketPath(CLSID_ComVDAssistant), mDirs.root(),
                                               IComVDAssistant::kIid),
                  "0");
    }

    // A quitting assistant tells the proxy, which lets it go; the next
    // request starts another.
    ::kill(assistant, SIGTERM);
    WaitForExit(assistant);
    client.Send(R"(exec {"version": "8.2.0x431", "type": "Request", "code": "StartDownload"})");
    EXPECT_EQ(client.Result(), "result 0x00000000");
    const pid_t next = AssistantPid();
    mAssistants.push_back(next);
    EXPECT_NE(next, assistant);
    EXPECT_EQ(client.Notification(), std::make_pair(std::string("Error"), Texts(37005)));
    client.Send("quit");
    EXPECT_EQ(client.Line(), "<end>");
}

}  // namespace
