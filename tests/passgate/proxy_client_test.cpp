// The whole road in separate processes: a host (vd_proxy_client) loads
// libPassgate.so from the registry store, whose proxy starts the real
// VDAssistant (registered with its own -RegServer) and talks to it.
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/registry.h"
#include "support/foreign_client.h"
#include "support/local_server_peer.h"
#include "support/program_dirs.h"
#include "support/proxy_client_process.h"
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
    ProxyClientProcess client(VD_PROXY_CLIENT_PATH, marker);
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
