// The assistant program twice: registration through its switches, one
// instance per user, and what a killed instance leaves behind.
#include "assistant/com_vdassistant.h"
#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/named_event.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/registry.h"
#include "support/assistant_ready.h"
#include "support/hang_limit.h"
#include "support/program_dirs.h"
#include "support/local_server_peer.h"
#include "support/shell_output.h"
#include "platform/win32/places.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace com;

std::string RegistryValue(const std::string& path, const char* name)
{
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyA(plat::HKEY_CLASSES_ROOT, path.c_str(), &key) != plat::kRegSuccess) return "<no key>";
    char buffer[1024] = {};
    uint32_t size = sizeof buffer, type = 0;
    const long rc = plat::RegQueryValueExA(key, name, &type, reinterpret_cast<uint8_t*>(buffer), &size);
    (void)plat::RegCloseKey(key);
    return rc == plat::kRegSuccess ? std::string(buffer) : "<no value>";
}

// The assistant as a child process with its standard error in a file.
class AssistantProcess {
public:
    explicit AssistantProcess(const std::string& errors, const char* argument = nullptr)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (FILE* f = std::freopen(errors.c_str(), "w", stderr)) (void)f;
            ::execl(VD_ASSISTANT_PATH, VD_ASSISTANT_PATH, argument, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~AssistantProcess() { Kill(); }
    // Waits for the end; the exit status, or -1 when it did not exit by itself.
    int Wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Until it ends or the assistant's ready event is set: true when it
    // ended first (its exit status in `code`).
    bool EndsBeforeReady(int& code)
    {
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (auto event = plat::NamedEvent::Open("BWL_ASSISTANT_READY"); event && event->Wait(20)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits up to `ms` for the end: the exit status, -1 when it did not
    // exit by itself, -2 when it still runs.
    int WaitFor(int ms)
    {
        for (int waited = 0; waited <= ms; waited += 20) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -2;
    }
    int Quit()
    {
        ::kill(pid_, SIGTERM);
        return Wait();
    }
    void Kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
    // A client of the running assistant: its object answers Ping.
    HRESULT PingAssistant()
    {
        RegisterAssistantInterfaces();
        ComPtr<IComVDAssistant> assistant;
        HRESULT hr = CoCreateInstance(CLSID_ComVDAssistant, nullptr, CLSCTX_LOCAL_SERVER, IComVDAssistant::kIid,
                                      assistant.PutVoid());
        return SUCCEEDED(hr) ? assistant->Ping() : hr;
    }
    std::string Errors(const std::string& name) { return testshell::Output("cat '" + dirs.root() + "/" + name + "'"); }
    ScopedProgramDirs dirs;
};

TEST_F(SingleInstanceTest, RegistrationRoundTripsThroughTheRegistryStore)
{
    AssistantProcess reg(dirs.root() + "/reg.txt", "-RegServer");
    ASSERT_EQ(reg.Wait(), 0) << Errors("reg.txt");
    char real[PATH_MAX];
    ASSERT_NE(::realpath(VD_ASSISTANT_PATH, real), nullptr);
    const std::string clsid = "CLSID\\" + plat::GuidToText(CLSID_ComVDAssistant);
    EXPECT_EQ(RegistryValue(clsid + "\\LocalServer32", ""), real);
    EXPECT_EQ(RegistryValue(clsid, "AppID"), "{08246B3E-2681-4867-A811-986F7D0F792A}");
    EXPECT_EQ(RegistryValue(clsid + "\\ProgID", ""), "VDAssistant.ComVDAssistant.1");
    EXPECT_EQ(RegistryValue("VDAssistant.ComVDAssistant\\CurVer", ""), "VDAssistant.ComVDAssistant.1");
    EXPECT_EQ(RegistryValue("AppID\\Assistant.EXE", "AppID"), "{08246B3E-2681-4867-A811-986F7D0F792A}");
    EXPECT_EQ(RegistryValue("TypeLib\\{F098B52A-5B14-4380-93D0-2E59DA1EEF93}\\1.0", ""), "Assistant 1.0 Type Library");
    std::string path;
    EXPECT_EQ(FindServerPath(CLSID_ComVDAssistant, false, path), S_OK);

    AssistantProcess unreg(dirs.root() + "/unreg.txt", "/unregserver");
    ASSERT_EQ(unreg.Wait(), 0) << Errors("unreg.txt");
    EXPECT_EQ(RegistryValue(clsid, ""), "<no key>");
    EXPECT_EQ(RegistryValue("VDAssistant.ComVDAssistant", ""), "<no key>");
    EXPECT_EQ(RegistryValue("AppID\\Assistant.EXE", "AppID"), "<no key>");
    EXPECT_EQ(FindServerPath(CLSID_ComVDAssistant, false, path), REGDB_E_CLASSNOTREG);
}

TEST_F(SingleInstanceTest, AMisspeltSwitchPrintsTheUsageAndStartsNothing)
{
    AssistantProcess misspelt(dirs.root() + "/misspelt.txt", "-RegSever");
    int code = -1;
    ASSERT_TRUE(misspelt.EndsBeforeReady(code)) << "the assistant started";
    EXPECT_EQ(code, 2);
    EXPECT_EQ(Errors("misspelt.txt"), "usage: VDAssistant [-RegServer | -UnregServer | -Embedding]\n");
    const std::string clsid = "CLSID\\" + plat::GuidToText(CLSID_ComVDAssistant);
    EXPECT_EQ(RegistryValue(clsid, ""), "<no key>");
    EXPECT_EQ(PingAssistant(), REGDB_E_CLASSNOTREG) << "no assistant was started";
}

TEST_F(SingleInstanceTest, ASecondStartSaysTheAssistantRunsAndLeavesTheFirstAlone)
{
    AssistantProcess first(dirs.root() + "/first.txt");
    ASSERT_TRUE(WaitUntilAssistantReady());
    ASSERT_EQ(PingAssistant(), S_OK);

    AssistantProcess second(dirs.root() + "/second.txt");
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(Errors("second.txt"),
              "Vondrel Assistant is already running.  Please switch to it on the task bar.\n");
    EXPECT_EQ(PingAssistant(), S_OK) << "the first still serves";
    EXPECT_EQ(::kill(first.Pid(), 0), 0);
    EXPECT_EQ(first.Quit(), 0);
}

// A start while another instance serves the class but has not yet taken
// the single-instance mutex (the test serves the class in its place): the
// start ends as a second instance and leaves the mutex to the one that
// serves, instead of taking it and running where no page reaches it.
TEST_F(SingleInstanceTest, AStartThatFindsTheClassServedEndsWithoutTakingTheMutex)
{
    ComPtr<IClassFactory> factory = NewClassFactory([](REFIID, void** out) {
        *out = nullptr;
        return E_NOINTERFACE;
    });
    uint32_t cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_ComVDAssistant, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    AssistantProcess second(dirs.root() + "/second.txt");
    int code = -1;
    EXPECT_TRUE(second.EndsBeforeReady(code)) << "it ran without serving the class";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Errors("second.txt"),
              "Vondrel Assistant is already running.  Please switch to it on the task bar.\n");
    bool existed = true;
    auto mutex = plat::NamedMutex::Create("BWL_VDASSISTANT61", true, &existed);
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(existed) << "the mutex is left to the instance that serves the class";
    mutex.reset();
    second.Kill();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(SingleInstanceTest, AKilledAssistantFreesTheMutexAndTheSocket)
{
    {
        AssistantProcess first(dirs.root() + "/first.txt");
        ASSERT_TRUE(WaitUntilAssistantReady());
        first.Kill();
    }
    // Its socket file is left behind; the next assistant replaces it.
    EXPECT_EQ(::access(LocalServerSocketPath(CLSID_ComVDAssistant).c_str(), F_OK), 0);
    AssistantProcess next(dirs.root() + "/next.txt");
    ASSERT_TRUE(WaitUntilAssistantReady());
    EXPECT_EQ(PingAssistant(), S_OK);
    EXPECT_EQ(next.Quit(), 0);
    EXPECT_EQ(Errors("next.txt").find("already running"), std::string::npos);
}

// True when an assistant holds the single-instance mutex.
bool MutexHeld()
{
    bool existed = false;
    auto mutex = plat::NamedMutex::Create("BWL_VDASSISTANT61", true, &existed);
    return mutex && existed;
}

// A start that cannot work ends with status 1, says where and why, and
// leaves nothing behind that holds the single-instance mutex.
TEST_F(SingleInstanceTest, AStartThatCannotWorkEndsAndSaysWhereAndWhy)
{
    const std::string run = dirs.root() + "/run";
    const std::string data = dirs.root() + "/data";
    const std::string socket = run + "/com-" + plat::GuidToText(CLSID_ComVDAssistant) + ".sock";
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> said;
        bool runtimeUsable;
        bool needsRoot;
    } cases[] = {
        {"the runtime folder is another user's",
         [&] {
             std::filesystem::create_directories(run);
             ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
         },
         {run, "belongs to another user (uid 65534)"}, false, true},
        {"the runtime folder is a link",
         [&] {
             std::filesystem::create_directories(dirs.root() + "/elsewhere");
             std::filesystem::create_directory_symlink(dirs.root() + "/elsewhere", run);
         },
         {run, "is a link"}, false, false},
        {"a plain file takes the socket's place",
         [&] {
             ASSERT_TRUE(plat::EnsurePrivateDir(run));
             std::ofstream(socket) << "left over";
         },
         {socket, "is taken by something that is not a socket"}, true, false},
        {"the data folder is a file", [&] { std::ofstream(data) << "not a folder"; }, {data, "Not a directory"}, true,
         false},
        {"the data folder is another user's",
         [&] {
             std::filesystem::create_directories(data);
             ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
         },
         {data, "belongs to another user (uid 65534)"}, true, true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        for (const std::string& path : {run, data, dirs.root() + "/elsewhere"}) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        c.prepare();
        AssistantProcess start(dirs.root() + "/start.txt");
        EXPECT_EQ(start.WaitFor(testlimits::kHangLimitMs), 1) << Errors("start.txt");
        const std::string said = Errors("start.txt");
        for (const std::string& part : c.said)
            EXPECT_NE(said.find(part), std::string::npos) << said;
        if (c.runtimeUsable) {
            EXPECT_FALSE(MutexHeld()) << "nothing holds the single-instance mutex";
        }
    }
}

// The client of a start that fails hears it when the assistant ends, not
// after the activation time-out, and the next start is not refused.
TEST_F(SingleInstanceTest, AClientOfAStartThatFailsHearsItAtOnce)
{
    const std::string key = "CLSID\\" + plat::GuidToText(CLSID_ComVDAssistant) + "\\LocalServer32";
    const RegistryEntry script[] = {{key.c_str(), "", VD_ASSISTANT_PATH}};
    ASSERT_EQ(RunRegistryScript(script, {}, true), S_OK);
    const std::string socket = LocalServerSocketPath(CLSID_ComVDAssistant);
    ASSERT_FALSE(socket.empty());
    std::ofstream(socket) << "left over";

    // The activation time-out is the hang limit here: a client that heard
    // the failure only at the time-out would have waited that long.
    SetActivationTimeout(testlimits::kHangLimitMs);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(PingAssistant(), CO_E_SERVER_EXEC_FAILURE);
    const auto took = std::chrono::steady_clock::now() - began;
    SetActivationTimeout(60000);
    EXPECT_LT(took, testlimits::kHangLimit) << "not the activation time-out";
    EXPECT_FALSE(MutexHeld()) << "the assistant it started did not run on";

    ASSERT_EQ(::unlink(socket.c_str()), 0);
    EXPECT_EQ(PingAssistant(), S_OK) << "the next start serves";
    const pid_t serving = testref::LocalServerPid(socket);
    ASSERT_GT(serving, 0);
    ::kill(serving, SIGTERM);
    for (int i = 0; i < 500 && ::kill(serving, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
