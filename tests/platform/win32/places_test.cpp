// The runtime folder, where the named objects and the local server's sockets
// live: it is used only when it is a real folder of this user that nobody
// else can enter, and everything placed in it refuses a folder that is not.
#include "platform/win32/named_mutex.h"
#include "platform/win32/places.h"

#include "support/program_dirs.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(RuntimeFolderTest, OnlyAPrivateFolderOfThisUserIsUsed)
{
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<void(const std::string& run, const std::string& elsewhere)> prepare;
        bool usable;
        bool needsRoot;
    } cases[] = {
        {"missing, with missing parents", [](const std::string&, const std::string&) {}, true, false},
        {"ours and readable by others, closed again",
         [](const std::string& run, const std::string&) {
             std::filesystem::create_directories(run);
             ::chmod(run.c_str(), 0755);
         },
         true, false},
        {"ours and writable by others",
         [](const std::string& run, const std::string&) {
             std::filesystem::create_directories(run);
             ::chmod(run.c_str(), 0777);
         },
         false, false},
        {"a link to a folder of ours",
         [](const std::string& run, const std::string& elsewhere) {
             std::filesystem::create_directories(elsewhere);
             std::filesystem::create_directories(std::filesystem::path(run).parent_path());
             std::filesystem::create_directory_symlink(elsewhere, run);
         },
         false, false},
        {"a file",
         [](const std::string& run, const std::string&) {
             std::filesystem::create_directories(std::filesystem::path(run).parent_path());
             std::ofstream(run) << "x";
         },
         false, false},
        {"a folder of another user",
         [](const std::string& run, const std::string&) {
             std::filesystem::create_directories(run);
             ::chmod(run.c_str(), 0700);
             if (::chown(run.c_str(), 65534, 65534) != 0) std::abort();
         },
         false, true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        ScopedProgramDirs dirs;
        const std::string run = dirs.root() + "/deep/run";
        const std::string elsewhere = dirs.root() + "/elsewhere";
        ::setenv("VONDREL_RUNTIME_DIR", run.c_str(), 1);
        c.prepare(run, elsewhere);

        EXPECT_EQ(plat::EnsuredRuntimeDir(), c.usable ? run : std::string()) << c.name;
        auto mutex = plat::NamedMutex::Create("BWL_VDASSISTANT61", true);
        EXPECT_EQ(mutex != nullptr, c.usable) << c.name;
        if (c.usable) {
            EXPECT_EQ(ModeOf(run) & 07777, 0700u) << c.name;
            EXPECT_TRUE(S_ISDIR(ModeOf(run))) << c.name;
        } else if (std::filesystem::is_directory(elsewhere)) {
            EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << c.name << ": nothing placed through the link";
        }
    }
}

// Without $HOME the home is the user's entry in the password database, never
// a shared folder such as /tmp.
TEST(HomeTest, WithoutHomeThePasswordDatabaseGivesIt)
{
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string home = entry->pw_dir;
    struct Saved {
        std::string name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "VONDREL_DATA_DIR", "VONDREL_CONFIG_DIR"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value ? value : "", value != nullptr});
        ::unsetenv(name);
    }
    EXPECT_EQ(plat::HomeDir(), home);
    EXPECT_EQ(plat::ConfigDir(), home + "/.config/Vondrel");
    EXPECT_EQ(plat::DataDir(), home + "/.local/share/VDAssistant");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(plat::HomeDir(), home) << "an empty HOME is no home";
    ::setenv("HOME", "relative/dir", 1);
    EXPECT_EQ(plat::HomeDir(), home) << "nor a relative one";
    ::setenv("HOME", "/home/elsewhere", 1);
    EXPECT_EQ(plat::ConfigDir(), "/home/elsewhere/.config/Vondrel");
    for (const Saved& s : saved) {
        if (s.set)
            ::setenv(s.name.c_str(), s.value.c_str(), 1);
        else
            ::unsetenv(s.name.c_str());
    }
}

}  // namespace
