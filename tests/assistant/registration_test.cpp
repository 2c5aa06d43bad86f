// The program's command line as a user meets it: the registration switches,
// which touch the registry store and nothing else, and --help.
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_registrar.h"
#include "platform/win32/places.h"
#include "platform/win32/registry.h"
#include "support/program_dirs.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vondrel";

bool MachineKeyExists(const char* path)
{
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyA(plat::HKEY_LOCAL_MACHINE, path, &key) != plat::kRegSuccess) return false;
    (void)plat::RegCloseKey(key);
    return true;
}

std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A registration step works while an assistant holds its ready event's lock
// (as it does while it sets or resets the event, also while it quits), makes
// no log, no named object and no data folder, and unregistering takes away
// every entry that names the program, the event log's among them.
TEST(Registration, ASwitchTouchesTheRegistryStoreAlone)
{
    ScopedProgramDirs dirs;
    const std::string runtime = plat::EnsuredRuntimeDir();
    ASSERT_FALSE(runtime.empty());
    const int held = ::open((runtime + "/BWL_ASSISTANT_READY.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // What an assistant's start writes, which unregistering must take away.
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyA(plat::HKEY_LOCAL_MACHINE, kEventSourceKey, &key), plat::kRegSuccess);
    (void)plat::RegCloseKey(key);

    for (const char* step : {"-RegServer", "-UnregServer"}) {
        SCOPED_TRACE(step);
        int status = -1;
        // The bound only keeps a step that waits from outliving the test.
        const std::string said =
            testshell::Output(std::string("timeout -k 5 120 ") + VD_ASSISTANT_PATH + " " + step + " 2>&1", &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
        EXPECT_EQ(said, "");
        plat::ResetRegistryCache();
        std::string path;
        const bool registering = std::string(step) == "-RegServer";
        EXPECT_EQ(com::FindServerPath(CLSID_ComVDAssistant, false, path),
                  registering ? com::S_OK : com::REGDB_E_CLASSNOTREG);
        if (registering) {
            EXPECT_EQ(path, fs::canonical(VD_ASSISTANT_PATH).string());
        }
    }
    EXPECT_FALSE(MachineKeyExists(kEventSourceKey)) << "the event log's entry names the program";
    EXPECT_FALSE(fs::exists(dirs.root() + "/data")) << "no log, no data folder";
    EXPECT_EQ(NamesIn(runtime), std::vector<std::string>{"BWL_ASSISTANT_READY.lock"}) << "no named object";
    ::close(held);
    plat::ResetRegistryCache();
}

// A registration step that cannot write the store says which file stands in
// the way, and writes nothing through it.
TEST(Registration, AStoreThatCannotBeWrittenIsNamed)
{
    ScopedProgramDirs dirs;
    const std::string config = plat::EnsuredConfigDir();
    ASSERT_FALSE(config.empty());
    const std::string elsewhere = dirs.root() + "/elsewhere";
    auto run = [](const char* step, int& status) {
        return testshell::Output(std::string("timeout -k 5 120 ") + VD_ASSISTANT_PATH + " " + step + " 2>&1",
                                 &status);
    };
    for (const char* step : {"-RegServer", "-UnregServer"}) {
        SCOPED_TRACE(step);
        int status = -1;
        // Unregistering changes the store only where the program is registered.
        if (std::string(step) == "-UnregServer") {
            fs::remove(config + "/registry.new");
            const std::string registered = run("-RegServer", status);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << registered;
        }
        fs::create_symlink(elsewhere, config + "/registry.new");
        const std::string said = run(step, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << ": " << said;
        EXPECT_NE(said.find("Vondrel: refused the registration store: " + config +
                            "/registry.new is a link, not the store's new file\n"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(std::string("VDAssistant: ") + (step + 1) + " failed (0x80070781)"), std::string::npos)
            << said;
    }
    EXPECT_FALSE(fs::exists(elsewhere));
    plat::ResetRegistryCache();
}

// --help prints the usage on standard output and ends with 0; a misspelt
// option prints it on standard error and ends with 2. Neither makes a file
// (a program that took "--help" for a file name made one in the folder
// where it ran) or starts anything.
TEST(ProgramOptions, HelpGoesToStandardOutputAndAMisspeltOptionIsRefused)
{
    ScopedProgramDirs dirs;
    const std::string here = dirs.root() + "/cwd";
    fs::create_directories(here);
    const struct {
        const char* program;
        const char* usage;
    } programs[] = {
        {VD_ASSISTANT_PATH, "usage: VDAssistant "},        {VD_REGSVR_PATH, "usage: vdregsvr "},
        {VD_PROXY_CLIENT_PATH, "usage: vd_proxy_client "}, {VD_TEST_PEER_PATH, "usage: "},
        {VD_NM_MANIFEST_PATH, "usage: vd-nm-manifest "},
    };
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    for (const auto& p : programs) {
        for (const char* option : {"--help", "--hlep"}) {
            SCOPED_TRACE(std::string(p.program) + " " + option);
            const bool help = std::string(option) == "--help";
            int status = -1;
            (void)testshell::Output("cd '" + here + "' && timeout -k 5 60 " + p.program + " " + option + " >'" +
                                        dirs.root() + "/out' 2>'" + dirs.root() + "/err' </dev/null",
                                    &status);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), help ? 0 : 2);
            const std::string out = read(dirs.root() + "/out"), err = read(dirs.root() + "/err");
            EXPECT_EQ((help ? out : err).rfind(p.usage, 0), 0u) << "out: " << out << "err: " << err;
            EXPECT_EQ(help ? err : out, "");
            EXPECT_EQ(NamesIn(here), std::vector<std::string>{});
        }
    }
    EXPECT_EQ(NamesIn(dirs.root()), (std::vector<std::string>{"cwd", "err", "out"})) << "nothing was started";
}

}  // namespace
