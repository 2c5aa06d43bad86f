// The runtime folder, where the named objects and the local server's sockets
// live: it is used only when it is a real folder of this user that nobody
// else can enter, and everything placed in it refuses a folder that is not.
#include "platform/win32/named_mutex.h"
#include "platform/win32/places.h"

#include "support/access_list.h"
#include "support/program_dirs.h"
#include "support/unlisted_group.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/xattr.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Under ctest every test program runs with a home and a runtime folder of the
// build's own, so what the programs and the desktop write to a home (the
// registry store, the logs, GTK's recent files) or to the session's runtime
// folder (dconf's state) never reaches those of whoever runs the tests.
TEST(HomeTest, TestsRunWithAHomeAndARuntimeFolderOfTheBuildsOwn)
{
    const char* underCtest = std::getenv("VD_TEST");
    if (underCtest == nullptr) GTEST_SKIP() << "run by ctest only (VD_TEST=1)";
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(std::string(home), std::string(VD_BINARY_DIR) + "/test-home");
    EXPECT_TRUE(std::filesystem::is_directory(home));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    EXPECT_EQ(plat::ConfigDir(), std::string(home) + "/.config/Vondrel");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(std::string(runtime), std::string(VD_BINARY_DIR) + "/test-runtime");
    struct stat st {};
    ASSERT_EQ(::stat(runtime, &st), 0) << runtime;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "only its owner may enter a runtime folder";
    EXPECT_EQ(st.st_uid, ::getuid());
}

// Code is loaded only from a path that nobody but this user and root can
// change. Each case builds its own tree below a fresh folder of this user;
// cases that give an entry to another user (uid and gid 65534, nobody and
// nogroup) need root, which CI is.
TEST(TrustedPathTest, OnlyThisUserAndRootCanChangeWhatIsLoaded)
{
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const std::string& top)> build;  // makes top/lib/x.so or what stands for it
        const char* path;                                   // below top
        bool trusted;
        int error;            // errno when refused
        std::string because;  // a part of the reason
        bool needsRoot;
    };
    const std::string team = testgroups::Shown(65534) + ", which is not the user's own private group";
    auto file = [](const std::string& path) { std::ofstream(path) << "code"; };
    auto lib = [&](const std::string& top, mode_t folderMode) {
        fs::create_directory(top + "/lib");
        ::chmod((top + "/lib").c_str(), folderMode);
        file(top + "/lib/x.so");
    };
    const Case cases[] = {
        {"folders and file of this user", [&](const std::string& top) { lib(top, 0755); }, "lib/x.so", true, 0, "",
         false},
        {"a folder above that others may write", [&](const std::string& top) { lib(top, 0777); }, "lib/x.so", false,
         EACCES, "/lib can be written by other users", false},
        {"a file that others may write",
         [&](const std::string& top) {
             lib(top, 0755);
             ::chmod((top + "/lib/x.so").c_str(), 0666);
         },
         "lib/x.so", false, EACCES, "/lib/x.so can be written by other users", false},
        {"a folder of another user",
         [&](const std::string& top) {
             lib(top, 0755);
             ASSERT_EQ(::chown((top + "/lib").c_str(), 65534, 65534), 0);
         },
         "lib/x.so", false, EACCES, "/lib belongs to another user (uid 65534)", true},
        {"a file of another user",
         [&](const std::string& top) {
             lib(top, 0755);
             ASSERT_EQ(::chown((top + "/lib/x.so").c_str(), 65534, 65534), 0);
         },
         "lib/x.so", false, EACCES, "/lib/x.so belongs to another user (uid 65534)", true},
        {"a sticky folder others may write, its entry this user's",
         [&](const std::string& top) {
             fs::create_directory(top + "/shared");
             ::chmod((top + "/shared").c_str(), 01777);
             lib(top + "/shared", 0755);
         },
         "shared/lib/x.so", true, 0, "", false},
        {"a sticky folder others may write, its entry another user's",
         [&](const std::string& top) {
             fs::create_directory(top + "/shared");
             ::chmod((top + "/shared").c_str(), 01777);
             lib(top + "/shared", 0755);
             ASSERT_EQ(::chown((top + "/shared/lib").c_str(), 65534, 65534), 0);
         },
         "shared/lib/x.so", false, EACCES, "/shared can be written by other users and", true},
        {"a folder its group may write, the group another user's",
         [&](const std::string& top) {
             lib(top, 0775);
             ASSERT_EQ(::chown((top + "/lib").c_str(), 0, 65534), 0);
         },
         "lib/x.so", false, EACCES, "/lib can be written by its group " + team, true},
        {"a folder its group may write, the group root's alone",
         [&](const std::string& top) {
             lib(top, 0775);
             ASSERT_EQ(::chown((top + "/lib").c_str(), 0, 0), 0);
         },
         "lib/x.so", true, 0, "", true},
        {"a link of this user's into a folder others may write",
         [&](const std::string& top) {
             lib(top, 0777);
             fs::create_directory(top + "/safe");
             fs::create_symlink("../lib/x.so", top + "/safe/x.so");
         },
         "safe/x.so", false, EACCES, "/lib can be written by other users", false},
        {"a link that others could replace",
         [&](const std::string& top) {
             lib(top, 0755);
             fs::create_directory(top + "/open");
             ::chmod((top + "/open").c_str(), 0777);
             fs::create_symlink(top + "/lib", top + "/open/lib");
         },
         "open/lib/x.so", false, EACCES, "/open can be written by other users", false},
        {"links within folders of this user",
         [&](const std::string& top) {
             lib(top, 0755);
             fs::create_directory(top + "/bin");
             fs::create_symlink("../lib", top + "/bin/lib");
             fs::create_symlink(top + "/bin/./lib/x.so", top + "/x.so");
         },
         "x.so", true, 0, "", false},
        {"a loop of links",
         [&](const std::string& top) {
             fs::create_symlink("b", top + "/a");
             fs::create_symlink("a", top + "/b");
         },
         "a", false, ELOOP, "too many links", false},
        // Write granted through an access control list counts as the mode's.
        {"a folder whose access list lets another user write",
         [&](const std::string& top) {
             lib(top, 0755);
             SetAccessList(top + "/lib", {{kAclOwner, 7, 0}, {kAclUser, 7, 65534}, {kAclOwningGroup, 5, 0}, {kAclMask, 7, 0}, {kAclOthers, 5, 0}});
         },
         "lib/x.so", false, EACCES, "/lib can be written by user 65534 (its access control list)", false},
        {"a file whose access list lets a group other than the user's own private group write",
         [&](const std::string& top) {
             lib(top, 0755);
             SetAccessList(top + "/lib/x.so", {{kAclOwner, 6, 0}, {kAclOwningGroup, 4, 0}, {kAclGroup, 6, 65534}, {kAclMask, 6, 0}, {kAclOthers, 4, 0}});
         },
         "lib/x.so", false, EACCES, "/lib/x.so can be written by group " + testgroups::Shown(65534) +
             " through its access control list, which is not the user's own private group", false},
        {"an access list that lets another user read and enter only",
         [&](const std::string& top) {
             lib(top, 0755);
             SetAccessList(top + "/lib", {{kAclOwner, 7, 0}, {kAclUser, 5, 65534}, {kAclOwningGroup, 5, 0}, {kAclMask, 5, 0}, {kAclOthers, 5, 0}});
         },
         "lib/x.so", true, 0, "", false},
        {"an access list whose mask takes another user's write away",
         [&](const std::string& top) {
             lib(top, 0755);
             SetAccessList(top + "/lib", {{kAclOwner, 7, 0}, {kAclUser, 7, 65534}, {kAclOwningGroup, 5, 0}, {kAclMask, 5, 0}, {kAclOthers, 5, 0}});
         },
         "lib/x.so", true, 0, "", false},
        {"a folder of root whose group is root's alone, with another user's write in its access list",
         [&](const std::string& top) {
             lib(top, 0775);
             ASSERT_EQ(::chown((top + "/lib").c_str(), 0, 0), 0);
             SetAccessList(top + "/lib", {{kAclOwner, 7, 0}, {kAclUser, 7, 65534}, {kAclOwningGroup, 7, 0}, {kAclMask, 7, 0}, {kAclOthers, 5, 0}});
         },
         "lib/x.so", false, EACCES, "/lib can be written by user 65534 (its access control list)", true},
        // The owning group's own entry, under the mask, is what the group
        // may do; the mode's group bits show only the mask.
        {"a folder whose access list lets its owning group write, the group another user's",
         [&](const std::string& top) {
             lib(top, 0755);
             ASSERT_EQ(::chown((top + "/lib").c_str(), 0, 65534), 0);
             SetAccessList(top + "/lib", {{kAclOwner, 7, 0}, {kAclUser, 5, 65534}, {kAclOwningGroup, 7, 0}, {kAclMask, 7, 0}, {kAclOthers, 5, 0}});
         },
         "lib/x.so", false, EACCES, "/lib can be written by its group " + team, true},
        {"an access list whose mask lets a group write but whose owning group may not, the group another user's",
         [&](const std::string& top) {
             lib(top, 0755);
             ASSERT_EQ(::chown((top + "/lib").c_str(), 0, 65534), 0);
             SetAccessList(top + "/lib", {{kAclOwner, 7, 0}, {kAclUser, 5, 65534}, {kAclOwningGroup, 5, 0}, {kAclMask, 7, 0}, {kAclOthers, 5, 0}});
         },
         "lib/x.so", true, 0, "", true},
        {"an access list whose mask takes the owning group's write away, the group another user's",
         [&](const std::string& top) {
             lib(top, 0755);
             ASSERT_EQ(::chown((top + "/lib").c_str(), 0, 65534), 0);
             SetAccessList(top + "/lib", {{kAclOwner, 7, 0}, {kAclUser, 5, 65534}, {kAclOwningGroup, 7, 0}, {kAclMask, 5, 0}, {kAclOthers, 5, 0}});
         },
         "lib/x.so", true, 0, "", true},
        // A list longer than the first read takes is read whole.
        {"a long access list that lets another user write at its end",
         [&](const std::string& top) {
             lib(top, 0755);
             std::vector<std::array<uint32_t, 3>> entries = {{kAclOwner, 7, 0}};
             for (uint32_t id = 70000; id < 70100; ++id) entries.push_back({kAclUser, 5, id});
             entries.push_back({kAclUser, 7, 70100});
             for (const auto& rest : std::vector<std::array<uint32_t, 3>>{{kAclOwningGroup, 5, 0}, {kAclMask, 7, 0}, {kAclOthers, 5, 0}})
                 entries.push_back(rest);
             SetAccessList(top + "/lib", entries);
         },
         "lib/x.so", false, EACCES, "/lib can be written by user 70100 (its access control list)", false},
        {"nothing there", [&](const std::string& top) { lib(top, 0755); }, "lib/y.so", false, ENOENT,
         "/lib/y.so: No such file or directory", false},
        {"a folder, not a file", [&](const std::string& top) { lib(top, 0755); }, "lib", false, ENOENT,
         "/lib is not a plain file", false},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;  // CI runs as root
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/vd-trusted-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string top = pattern;
        c.build(top);
        std::string why;
        errno = 0;
        EXPECT_EQ(plat::IsTrustedPath(top + "/" + c.path, &why), c.trusted) << why;
        if (!c.trusted) {
            EXPECT_EQ(errno, c.error) << why;
            EXPECT_NE(why.find(c.because), std::string::npos) << why;
        }
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    std::string why;
    EXPECT_FALSE(plat::IsTrustedPath("lib/x.so", &why));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(why, "not an absolute path");
}

// An access list that cannot be read, or whose form this program does not
// know, leaves the entry untrusted, and the reason names the entry. (The
// system's own lists are always read whole: the reader is played.)
long gFailingListErrno = 0;
std::string gStrangeList;
long PlayedAccessList(const char* path, void* buffer, unsigned long size)
{
    const std::string_view name(path);
    if (name.size() < 4 || name.substr(name.size() - 4) != "/lib") {
        errno = ENODATA;  // no list: judged by the mode
        return -1;
    }
    if (gFailingListErrno != 0) {
        errno = static_cast<int>(gFailingListErrno);
        return -1;
    }
    if (size == 0) return static_cast<long>(gStrangeList.size());
    if (size < gStrangeList.size()) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, gStrangeList.data(), gStrangeList.size());
    return static_cast<long>(gStrangeList.size());
}

TEST(TrustedPathTest, AnAccessListThatCannotBeReadOrIsNotUnderstoodLeavesTheEntryUntrusted)
{
    namespace fs = std::filesystem;
    const std::string entry = std::string(8, '\0');  // tag, permissions and id of one entry, all 0
    const struct {
        const char* name;
        long error;        // the read fails with it; 0 reads `list`
        std::string list;  // the attribute's bytes
        const char* because;
    } cases[] = {
        {"the read fails", EIO, "", "/lib cannot be read: Input/output error"},
        {"reading is not allowed", EACCES, "", "/lib cannot be read: Permission denied"},
        {"another version", 0, std::string("\x03\0\0\0", 4) + entry, "/lib has a form this program does not know"},
        {"flags in the head", 0, std::string("\x02\0\x01\0", 4) + entry, "/lib has a form this program does not know"},
        {"a cut entry", 0, std::string("\x02\0\0\0", 4) + entry.substr(0, 5), "/lib has a form this program does not know"},
        {"no head", 0, std::string("\x02\0", 2), "/lib has a form this program does not know"},
        // Longer than the first read takes: asked for its size, read again.
        {"a long list of another version", 0, std::string("\x03\0\0\0", 4) + std::string(8 * 100, '\0'),
         "/lib has a form this program does not know"},
    };
    char pattern[] = "/tmp/vd-trusted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string top = pattern;
    fs::create_directory(top + "/lib");
    ::chmod((top + "/lib").c_str(), 0755);
    std::ofstream(top + "/lib/x.so") << "code";
    plat::SetAccessListReaderForTesting(&PlayedAccessList);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gFailingListErrno = c.error;
        gStrangeList = c.list;
        std::string why;
        errno = 0;
        EXPECT_FALSE(plat::IsTrustedPath(top + "/lib/x.so", &why));
        EXPECT_EQ(errno, EACCES) << why;
        EXPECT_EQ(why, "the access control list of " + top + std::string(c.because)) << why;
    }
    // The reader played with no list for the folder: the mode alone judges.
    gFailingListErrno = ENODATA;
    std::string why;
    EXPECT_TRUE(plat::IsTrustedPath(top + "/lib/x.so", &why)) << why;
    plat::SetAccessListReaderForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(top, ec);
}

// A folder (or file) its group may write is one that someone else could
// change unless the group is the user's own private group: the user's own
// group, the own group of no other user (root aside), in which the group
// file lists no one else, judged only where every user can be listed. So is
// a group its access control list lets write. The databases are played
// around the group the test's folder has here (whatever it is); the reason
// names the group and says why.
TEST(GroupRuleTest, AGroupMayWriteWhereNoOneElseMayChangeOnlyAsTheUsersOwnPrivateGroup)
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/vd-group-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string top = pattern, folder = top + "/team", file = folder + "/x.so";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(file) << "code";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const gid_t group = st.st_gid;
    const uid_t me = ::geteuid();
    const gid_t elsewhere = group == 4242 ? 4243 : 4242, crew = group == 4100 ? 4101 : 4100;
    const std::string myName = me == 0 ? "root" : "me", shown = "\"grp\" (gid " + std::to_string(group) + ")";
    // The user's own group is the folder's; ann and bob have their own.
    plat::PlayedAccounts base;
    base.users = {{myName, me, group}, {"ann", 4001, 4001}, {"bob", 4002, 4002}};
    if (me != 0) base.users.push_back({"root", 0, 0});
    base.groups = {{"grp", group, {}}, {"crew", crew, {}}, {"ann", 4001, {}}, {"bob", 4002, {}}};
    auto user = [](plat::PlayedAccounts& a, const std::string& name) -> plat::PlayedAccounts::User& {
        for (auto& u : a.users)
            if (u.name == name) return u;
        throw std::logic_error(name);
    };
    auto groupOf = [](plat::PlayedAccounts& a, const std::string& name) -> plat::PlayedAccounts::Group& {
        for (auto& g : a.groups)
            if (g.name == name) return g;
        throw std::logic_error(name);
    };
    const std::string notOwn = "which is not the user's own private group (gid " + std::to_string(elsewhere) +
                               "): a process may hold a group that the group file does not list its user in";
    const struct {
        const char* name;
        mode_t mode;
        bool crewWrites;  // the folder's access list lets group "crew" write (its own group reads)
        std::function<void(plat::PlayedAccounts&)> play;
        std::string why;  // after the folder's path; empty: no one else may change it
    } cases[] = {
        {"the user's own group, listing no one", 0770, false, [](plat::PlayedAccounts&) {}, ""},
        {"the user's own group, listing the user and root", 0770, false,
         [&](plat::PlayedAccounts& a) { groupOf(a, "grp").members = {myName, "root"}; }, ""},
        {"the user's own group, root's own group too", 0770, false,
         [&](plat::PlayedAccounts& a) {
             if (me != 0) user(a, "root").gid = group;
         },
         ""},
        {"a group that may not write, not the user's own", 0750, false,
         [&](plat::PlayedAccounts& a) { user(a, myName).gid = elsewhere; }, ""},
        {"not the user's own group, though listing no one and no one's own group", 0770, false,
         [&](plat::PlayedAccounts& a) { user(a, myName).gid = elsewhere; }, " can be written by its group " + shown + ", " + notOwn},
        {"not the user's own group, though listing the user alone", 02770, false,
         [&](plat::PlayedAccounts& a) {
             user(a, myName).gid = elsewhere;
             groupOf(a, "grp").members = {myName};
         },
         " can be written by its group " + shown + ", " + notOwn},
        {"the user's own group, listing another user", 0770, false,
         [&](plat::PlayedAccounts& a) { groupOf(a, "grp").members = {myName, "ann"}; },
         " can be written by its group " + shown +
             ", the user's own group, but the group file also lists user \"ann\" (uid 4001) in it"},
        {"the user's own group, listing a name not known", 0770, false,
         [&](plat::PlayedAccounts& a) { groupOf(a, "grp").members = {"ghost"}; },
         " can be written by its group " + shown +
             ", the user's own group, but the group file also lists \"ghost\" in it, who is not known here"},
        {"the user's own group, also another user's own", 0770, false,
         [&](plat::PlayedAccounts& a) { user(a, "bob").gid = group; },
         " can be written by its group " + shown + ", the user's own group, but also the own group of user \"bob\" (uid 4002)"},
        {"the user's own group where not every user can be listed", 0770, false,
         [&](plat::PlayedAccounts& a) { a.listable = false; },
         " can be written by its group " + shown +
             ", the user's own group, but the user directory here cannot list every user, so it may be the own "
             "group of other users too"},
        {"the user's own group, which the group database does not know", 0770, false,
         [&](plat::PlayedAccounts& a) { groupOf(a, "grp").gid = elsewhere; },
         " can be written by its group with gid " + std::to_string(group) +
             ", the user's own group, which the group database does not know, so who else is in it cannot be told"},
        {"a user the password database does not know", 0770, false,
         [&](plat::PlayedAccounts& a) { user(a, myName).uid = 4999; },
         " can be written by its group " + shown +
             ", which is not known to be the user's own private group: the password database has no entry for the "
             "user (uid " +
             std::to_string(me) + ")"},
        {"an access list that lets a group write that is not the user's own", 0700, true,
         [](plat::PlayedAccounts&) {},
         " can be written by group \"crew\" (gid " + std::to_string(crew) + ") through its access control list, " +
             "which is not the user's own private group (gid " + std::to_string(group) +
             "): a process may hold a group that the group file does not list its user in"},
        {"an access list that lets the user's own private group write", 0700, true,
         [&](plat::PlayedAccounts& a) { user(a, myName).gid = crew; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.crewWrites) {
            ASSERT_NO_FATAL_FAILURE(SetAccessList(folder, {{kAclOwner, 7, 0},
                                                           {kAclOwningGroup, 5, 0},
                                                           {kAclGroup, 7, crew},
                                                           {kAclMask, 7, 0},
                                                           {kAclOthers, 0, 0}}));
        } else {
            ::removexattr(folder.c_str(), "system.posix_acl_access");
        }
        plat::PlayedAccounts played = base;
        c.play(played);
        plat::SetAccountsForTesting(&played);
        const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(held, 0);
        EXPECT_EQ(plat::OthersCanChangeFolder(held, folder, me), c.why.empty() ? "" : folder + c.why);
        ::close(held);
        std::string why;
        EXPECT_EQ(plat::IsTrustedPath(file, &why), c.why.empty()) << why;
        if (!c.why.empty()) {
            EXPECT_EQ(why, folder + c.why);
        }
        plat::SetAccountsForTesting(nullptr);
    }
    std::error_code ec;
    fs::remove_all(top, ec);
}

// On this machine's own databases: a group the group file lists no member
// in but the user and that is no user's own group is still one that others may hold, so
// a folder it may write is one they may change; the user's own private
// group (root's, as root) is the user's alone.
TEST(GroupRuleTest, AGroupTheFilesListNoOneInIsStillOneOthersMayHold)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to a group the user is not in needs root";
    const auto unlisted = testgroups::FindUnlistedGroup(0);
    ASSERT_TRUE(unlisted.has_value())
        << "no group in /etc/group lists no member but this user and is no user's own group";
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/vd-group-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string top = pattern, folder = top + "/team", file = folder + "/x.so";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(file) << "code";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, unlisted->gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
    const std::string wanted = folder + " can be written by its group \"" + unlisted->name + "\" (gid " +
                               std::to_string(unlisted->gid) +
                               "), which is not the user's own private group (gid 0): a process may hold a group "
                               "that the group file does not list its user in";
    const int held = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(plat::OthersCanChangeFolder(held, folder, 0), wanted);
    std::string why;
    EXPECT_FALSE(plat::IsTrustedPath(file, &why));
    EXPECT_EQ(why, wanted);
    // Root's own group, which the files list no one else in and is no other
    // user's own, is root's alone.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
    EXPECT_EQ(plat::OthersCanChangeFolder(held, folder, 0), "");
    EXPECT_TRUE(plat::IsTrustedPath(file, &why)) << why;
    ::close(held);
    std::error_code ec;
    fs::remove_all(top, ec);
}

// Members of a group can be told only where walking the password database
// lists every user: local sources do, a directory service may not.
TEST(TrustedPathTest, GroupsAreJudgedOnlyWhereEveryUserCanBeListed)
{
    const struct {
        const char* nsswitch;
        bool listable;
    } cases[] = {
        {"", true},  // no passwd line: the C library's default, files
        {"passwd:         files systemd\ngroup:          files systemd\n", true},
        {"# passwd: ldap\npasswd: files\n", true},
        {"passwd: files extrausers\n", true},
        {"passwd: files [NOTFOUND=return] systemd\n", true},
        {"passwd: files sss\n", false},
        {"passwd: files ldap\n", false},
        {"passwd:\tcompat\n", false},
        {"passwd: files winbind # the domain's users\n", false},
        {"group: files sss\npasswd: files\n", true},
        // The database's name ends at the first colon; blanks around it do not count.
        {"passwd:ldap\n", false},
        {"passwd :ldap\n", false},
        {"\tpasswd\t:\tfiles sss\n", false},
        {"passwd:files\n", true},
        {"passwd : files systemd\n", true},
        {"passwd_compat: ldap\npasswd: files\n", true},
        {"shadow:ldap passwd:ldap\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::PasswordSourcesAreListable(c.nsswitch), c.listable) << c.nsswitch;
}

// A user is mapped where a range of the namespace's map holds it: nowhere in
// a namespace that maps no one (an empty map, as `unshare --user` leaves
// it), where the user reads as the overflow id.
TEST(TrustedPathTest, AUserIsMappedOnlyWhereARangeOfTheMapHoldsIt)
{
    const struct {
        const char* map;
        std::uint32_t user;
        bool mapped;
    } cases[] = {
        {"         0          0 4294967295\n", 1000, true},  // no namespace of its own
        {"         0          0 4294967295\n", 65534, true},
        {"", 65534, false},  // `unshare --user`: no one is mapped
        {"", 0, false},
        {"      1000       1000          1\n", 1000, true},  // only the user (bubblewrap, Flatpak)
        {"      1000       1000          1\n", 65534, false},
        {"         0       1000          1\n", 0, true},  // `unshare --map-root-user`
        {"         0     100000      65536\n", 65535, true},  // a container's range, at its end
        {"         0     100000      65536\n", 65536, false},  // just past it
        {"         0       1000          1\n      1000     100000      1000\n", 1999, true},
        {"         0       1000          1\n      1000     100000      1000\n", 2000, false},
        {"not a map\n", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plat::UserIsMapped(c.map, c.user), c.mapped) << c.map << " user " << c.user;
}

// In a user namespace that maps no one (made here in a child, as `unshare
// --user` makes it), this user and every owner read as the overflow id: a
// path trusted outside is trusted no more, and the reason says why.
TEST(TrustedPathTest, NoPathIsTrustedWhereThisUserIsNotMapped)
{
    char pattern[] = "/tmp/vd-trusted-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string top = pattern, library = top + "/x.so";
    std::ofstream(library) << "code";
    std::string why;
    ASSERT_TRUE(plat::IsTrustedPath(library, &why)) << why;

    // The child's verdict: "unshare <errno>", or "<trusted> <errno> <why>".
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string verdict;
        if (::unshare(CLONE_NEWUSER) != 0) {
            verdict = "unshare " + std::to_string(errno);
        } else {
            std::string reason;
            errno = 0;
            const bool trusted = plat::IsTrustedPath(library, &reason);
            verdict = std::to_string(trusted) + " " + std::to_string(errno) + " " + reason;
        }
        (void)!::write(ends[1], verdict.data(), verdict.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string verdict;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        verdict.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
    if (verdict.rfind("unshare ", 0) == 0) {
        ASSERT_NE(::geteuid(), 0u) << "root could not make a user namespace: " << verdict;
        GTEST_SKIP() << "this system lets no ordinary user make a user namespace: " << verdict;
    }
    unsigned overflow = 65534;  // the kernel's default
    std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
    EXPECT_EQ(verdict, "0 " + std::to_string(EACCES) +
                           " this user is not mapped in the user namespace it runs in (every owner reads as uid " +
                           std::to_string(overflow) + " there), so whether another user could change " + library +
                           " cannot be told");
}

}  // namespace
