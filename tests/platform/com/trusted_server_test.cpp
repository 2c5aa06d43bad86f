// Servers are registered, loaded and started only from places that nobody
// but their user and root can change: a library or program in a folder that
// another user may write could be swapped for that user's own code, which
// would then run in the user's processes.
#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/com/test_object.h"

#include "platform/win32/registry.h"
#include "support/access_list.h"
#include "support/hang_limit.h"
#include "support/local_server_peer.h"
#include "support/program_dirs.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace com;

constexpr CLSID kPlantedClass{0x7E57AB1E, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

bool LibraryMapped(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(name) != std::string::npos;
}

ServerRegistration PlantedServer(const std::string& modulePath)
{
    return ServerRegistration{kPlantedClass,    kPlantedClass,   kPlantedClass,
                              kPlantedClass,    "Planted",       "Planted.DLL",
                              "Planted.Object", "Planted Class", "Planted 1.0 Type Library",
                              "IPlanted",       "Apartment",     modulePath};
}

void EndServerOf(const std::string& socketPath)
{
    const pid_t pid = testref::LocalServerPid(socketPath);
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    (void)testlimits::WaitUntil([pid] { return ::kill(pid, 0) != 0; });
}

// Each case leaves a copy of a library and of the test class's server in a
// folder that another user can write: it is refused at registration (by the
// registrar itself and by vdregsvr, which never loads it), and a
// registration written by other means is refused when a client would load or
// start it. The same copies, once the folder is this user's alone again, are
// used, so that the refusal is the folder's doing. Giving the folder to
// another user (uid 65534, nobody) needs root, which CI is.
TEST(TrustedServerTest, ServersThatAnotherUserCouldChangeAreNeitherRegisteredNorLoadedNorStarted)
{
    namespace fs = std::filesystem;
    ScopedProgramDirs dirs;
    comtest::RegisterTestInterfaces();
    const bool root = ::geteuid() == 0;
    const std::string folder = dirs.root() + "/planted";
    const std::string library = folder + "/libPlanted.so";
    const std::string server = folder + "/vd_planted_server";
    const struct {
        const char* name;
        std::function<void()> plant;
        std::function<void()> undo;
        const char* because;
        bool needsRoot;
    } cases[] = {
        {"a folder that others may write", [&] { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); },
         [&] { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); }, " can be written by other users", false},
        {"a folder whose access list lets another user write",
         [&] {
             SetAccessList(folder, {{kAclOwner, 7, 0}, {kAclUser, 7, 65534}, {kAclOwningGroup, 5, 0}, {kAclMask, 7, 0},
                                    {kAclOthers, 5, 0}});
         },
         [&] {
             ASSERT_EQ(::removexattr(folder.c_str(), "system.posix_acl_access"), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         },
         " can be written by user 65534 (its access control list)", false},
        {"a folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(folder.c_str(), ::getuid(), ::getgid()), 0); }, " belongs to another user (uid 65534)",
         true},
    };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string inprocKey = "CLSID\\" + plat::GuidToText(kPlantedClass) + "\\InprocServer32";
    const std::string localKey = "CLSID\\" + plat::GuidToText(comtest::CLSID_TestObject) + "\\LocalServer32";
    const std::string socket = LocalServerSocketPath(comtest::CLSID_TestObject);
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;  // CI runs as root
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directory(folder);
        fs::copy_file(VD_COM_PLAIN_MODULE, library);
        fs::copy_file(VD_COM_TEST_SERVER, server);
        c.plant();
        const std::string reason = folder + c.because;

        std::string path;
        EXPECT_EQ(RegisterServer(PlantedServer(library), true), E_ACCESSDENIED);
        EXPECT_EQ(FindServerPath(kPlantedClass, true, path), REGDB_E_CLASSNOTREG) << "nothing was written";

        int status = -1;
        const std::string said = testshell::Output(std::string(VD_REGSVR_PATH) + " '" + library + "' 2>&1", &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
        EXPECT_EQ(said, "vdregsvr: refused " + library + ": " + reason + "\n");
        EXPECT_EQ(FindServerPath(kPlantedClass, true, path), REGDB_E_CLASSNOTREG);

        const RegistryEntry written[] = {{inprocKey.c_str(), "", library.c_str()},
                                         {localKey.c_str(), "", server.c_str()}};
        ASSERT_EQ(RunRegistryScript(written, {}, true), S_OK);
        ComPtr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(kPlantedClass, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, object.PutVoid()),
                  E_ACCESSDENIED);
        EXPECT_FALSE(LibraryMapped("libPlanted.so")) << "the library was loaded";
        // The refusal is told to whoever asks why, for the page.
        EXPECT_EQ(InprocServerTrouble(kPlantedClass), "refused to load " + library + ": " + reason);
        EXPECT_EQ(
            CoCreateInstance(comtest::CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, object.PutVoid()),
            E_ACCESSDENIED);
        EXPECT_EQ(testref::LocalServerPid(socket), -1) << "the server was started";
        EXPECT_EQ(LocalServerTrouble(comtest::CLSID_TestObject), "refused to start " + server + ": " + reason);

        // The same files in a folder that is this user's alone again.
        c.undo();
        const std::string loaded = testshell::Output(std::string(VD_REGSVR_PATH) + " '" + library + "' 2>&1");
        EXPECT_EQ(loaded, "vdregsvr: " + library + " has no DllRegisterServer\n") << "it was loaded";
        EXPECT_EQ(InprocServerTrouble(kPlantedClass), "");
        EXPECT_EQ(
            CoCreateInstance(comtest::CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, object.PutVoid()),
            S_OK);
        object.Reset();
        EndServerOf(socket);
        ASSERT_EQ(RunRegistryScript(written, {}, false), S_OK);
        EXPECT_EQ(InprocServerTrouble(kPlantedClass), "") << "nothing is registered";
    }
    CoUninitialize();
    plat::ResetRegistryCache();
}

}  // namespace
