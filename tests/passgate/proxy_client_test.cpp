// The whole road in separate processes: a host (vd_proxy_client) loads
// libPassgate.so from the registry store, whose proxy starts the real
// VDAssistant (registered with its own -RegServer) and talks to it.
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/registry.h"
#include "support/foreign_client.h"
#include "support/hang_limit.h"
#include "support/local_server_peer.h"
#include "support/program_dirs.h"
#include "support/proxy_client_process.h"
#include "support/proxy_waits.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <poll.h>
#include <sys/mount.h>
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
    EXPECT_TRUE(testlimits::WaitUntil([pid] { return ::kill(pid, 0) != 0; })) << "process " << pid << " did not end";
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
            if (pid <= 0) continue;  // never a process group, never every process
            ::kill(pid, SIGKILL);
            WaitForExit(pid);
        }
    }
    // The hosts started here wait for the assistant as long as the test.
    LongProxyWaits mWaits;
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

    // Started by absolute path, with nothing of the host's but /dev/null on
    // its standard descriptors.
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

// An assistant that cannot serve a page says why, never with a bare code:
// a damaged or read-only database is named in the "Error" the request gets
// (the assistant then ends, and the next request meets a new start), and a
// file in the way of the assistant's socket is named in what the page is
// told beside the launch failure.
TEST_F(ProxyClientTest, AnAssistantThatCannotServeSaysWhy)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only folder for root needs a mount";
    const std::string folder = mDirs.root() + "/data/Databases/sqlite";
    const std::string database = folder + "/VdDatabase";
    std::filesystem::create_directories(folder);
    const std::string request =
        R"(exec {"type": "Request", "code": "StartUpload", "who": "J_1_1", "who_plus": "", "host_addr": "127.0.0.1", "host_port": "9", "files_ul": [{"file_path": "/etc/hostname"}]})";
    const auto refused = [&](const std::string& why) {
        ProxyClientProcess client(VD_PROXY_CLIENT_PATH);
        EXPECT_EQ(client.Line(), "ready");
        client.Send(request);
        EXPECT_EQ(client.Result(), "result 0x00000000");
        const pid_t assistant = AssistantPid();
        if (assistant > 0) mAssistants.push_back(assistant);
        const auto [code, text] = client.Notification();
        EXPECT_EQ(code, "Error");
        EXPECT_EQ(text.rfind("Vondrel Assistant could not start: The database " + database + " cannot be used (", 0),
                  0u)
            << text;
        EXPECT_NE(text.find(why), std::string::npos) << text;
        EXPECT_EQ(client.Notification(5).first, "<timeout>") << "nothing more";
        if (assistant > 0) WaitForExit(assistant);
        EXPECT_EQ(AssistantPid(), -1) << "it ended";
    };

    {
        SCOPED_TRACE("damaged");
        std::ofstream(database, std::ios::binary) << std::string(9000, '\x5a');
        refused("file is not a database");
    }
    {
        SCOPED_TRACE("read-only");
        std::filesystem::remove(database);
        // A good database first, then its folder read-only (a bind mount:
        // modes do not stop root).
        ProxyClientProcess client(VD_PROXY_CLIENT_PATH);
        ASSERT_EQ(client.Line(), "ready");
        client.Send("exec not json");
        ASSERT_EQ(client.Result(), "result 0x00000000");
        ASSERT_EQ(client.Notification().first, "Error");
        const pid_t first = AssistantPid();
        ASSERT_GT(first, 0);
        mAssistants.push_back(first);
        ::kill(first, SIGTERM);
        WaitForExit(first);
        ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
        const bool readOnly =
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        EXPECT_TRUE(readOnly);
        if (readOnly) refused("Read-only file system");
        (void)::umount2(folder.c_str(), MNT_DETACH);
    }
    {
        SCOPED_TRACE("a file at the socket's path");
        const std::string socket = com::LocalServerSocketPath(CLSID_ComVDAssistant);
        std::ofstream(socket) << "not a socket";
        ProxyClientProcess client(VD_PROXY_CLIENT_PATH);
        ASSERT_EQ(client.Line(), "ready");
        client.Send(request);
        EXPECT_EQ(client.Result(), "result 0x80080005");
        EXPECT_EQ(com::LocalServerTrouble(CLSID_ComVDAssistant), socket + " is not its socket: remove it");
        std::filesystem::remove(socket);
    }
}

// A runtime folder that cannot be used (not ours alone: a link, another
// user's, open to others' writes, not a folder) starts no assistant, and what
// a page is told beside the launch failure names the folder and why.
TEST_F(ProxyClientTest, AnUnusableRuntimeFolderIsNamedWithWhy)
{
    const std::string run = mDirs.root() + "/run";
    const std::string elsewhere = mDirs.root() + "/elsewhere";
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string why;
        bool needsRoot;
    } cases[] = {
        {"a link", [&] { std::filesystem::create_directory_symlink(elsewhere, run); }, run + " is a link", false},
        {"open to other users' writes",
         [&] {
             std::filesystem::create_directories(run);
             ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
         },
         run + " can be written by other users", false},
        {"a plain file", [&] { std::ofstream(run) << "not a folder"; }, run + ": Not a directory", false},
        {"another user's",
         [&] {
             std::filesystem::create_directories(run);
             ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
         },
         run + " belongs to another user (uid 65534)", true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        for (const std::string& path : {run, elsewhere}) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::create_directories(elsewhere);
        c.prepare();
        ProxyClientProcess client(VD_PROXY_CLIENT_PATH);
        ASSERT_EQ(client.Line(), "ready");
        client.Send(R"(exec {"version": "8.2.0x431", "type": "Request", "code": "StartDownload"})");
        EXPECT_NE(client.Result(), "result 0x00000000");
        EXPECT_EQ(AssistantPid(), -1) << "no assistant serves the folder";
        EXPECT_EQ(com::LocalServerTrouble(CLSID_ComVDAssistant), c.why);
        // The client says why on its standard error and ends by itself.
        EXPECT_EQ(client.Line(), "<end>");
    }
}

}  // namespace

namespace {

// A host in miniature that cannot reach the assistant says why and ends,
// rather than waiting for notifications that cannot come.
TEST(ProxyClientAlone, WhatCannotBeReachedIsSaidAndTheClientEnds)
{
    ScopedProgramDirs dirs;
    const std::string commands =
        "printf '%s\\n' 'exec {\"type\": \"Request\", \"code\": \"StartUpload\"}' 'wait ConnectionClosed|Error' | "
        "timeout -k 5 120 " +
        std::string(VD_PROXY_CLIENT_PATH) + " 2>&1";
    int status = -1;
    std::string said = testshell::Output(commands, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status << ": " << said;
    EXPECT_EQ(said, "result 0x80040154\nvd_proxy_client: the proxy is not registered "
                    "(vdregsvr <path>/libPassgate.so registers it) (0x80040154)\n");

    ASSERT_EQ(testshell::Output(std::string(VD_REGSVR_PATH) + " " + VD_PASSGATE_LIBRARY + " 2>&1"), "");
    said = testshell::Output(commands, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << said;
    EXPECT_EQ(said, "ready\nresult 0x80040154\nvd_proxy_client: the assistant is not registered "
                    "(VDAssistant -RegServer registers it) (0x80040154)\n");
    plat::ResetRegistryCache();
}

}  // namespace
