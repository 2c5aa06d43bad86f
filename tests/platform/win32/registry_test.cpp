/*
 * Checks the registry emulation, whose keys and values live in a text file under a program
 * directory set up for each test. Most tests make a change through the Reg functions, drop the
 * in-memory copy with ResetRegistryCache() and read the change back from the file. Others alter
 * the file from outside, write from a second process, or make single system calls fail through
 * replaceable call pointers. Open key handles are expected to go on working across a reset and to
 * notice when their key is deleted.
 */
#include "platform/win32/registry.h"

#include "support/program_dirs.h"

#include "platform/win32/sys_calls.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plat;

namespace {

// The directories are a member, so they exist before SetUp() and outlast TearDown(). Both resets
// therefore run while the test's own directories are in place, and no cached key passes from one
// test to the next.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ResetRegistryCache(); }
    void TearDown() override { ResetRegistryCache(); }
    ScopedProgramDirs dirs;
};

// Returns the stored bytes as they are, including the terminating NUL if it was saved, so expected
// strings are built with sizeof. Any failure gives "<missing>", also a value of more than 256
// bytes.
std::string ReadString(HKEY key, const char* name)
{
    char buffer[256] = {};
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    if (RegQueryValueExA(key, name, &type, reinterpret_cast<uint8_t*>(buffer), &size) != kRegSuccess)
        return "<missing>";
    return std::string(buffer, size);
}

TEST_F(RegistryTest, CreateOpenAndValuesPersistAcrossReload)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Brantwell, Inc.\\Vondrel\\4.0", &key), kRegSuccess);
    // A space, a percent sign and a newline have to survive a store that is read line by line and
    // uses percent escapes.
    const char text[] = "a b%c\n";
    ASSERT_EQ(RegSetValueExA(key, "Some Name", REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text),
              kRegSuccess);
    uint32_t dword = 0xDEADBEEF;
    // The empty name means the key's default value, which is read back below with a null name.
    ASSERT_EQ(RegSetValueExA(key, "", REG_DWORD, reinterpret_cast<const uint8_t*>(&dword), 4), kRegSuccess);
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);

    ResetRegistryCache();  // read everything back from the file
    // Key and value names are looked up without regard to case; the path here differs from the
    // created one in case alone.
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\BRANTWELL, INC.\\vondrel\\4.0", &key), kRegSuccess);
    EXPECT_EQ(ReadString(key, "some name"), std::string(text, sizeof text));
    uint32_t back = 0, size = 4, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, nullptr, &type, reinterpret_cast<uint8_t*>(&back), &size), kRegSuccess);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(back, 0xDEADBEEF);

    std::string name;
    ASSERT_TRUE(QueryKeyName(key, name));
    // The full name keeps the spelling used at creation, not the one used to open the key.
    EXPECT_EQ(name, "\\REGISTRY\\MACHINE\\Software\\Brantwell, Inc.\\Vondrel\\4.0");
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);

    struct stat st {};
    ASSERT_EQ(::stat((dirs.root() + "/config/registry").c_str(), &st), 0);
    // Only the owner may read or write the store.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, QueryReportsSizeAndMoreData)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Test", &key), kRegSuccess);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(RegSetValueExA(key, "blob", REG_BINARY, bytes, sizeof bytes), kRegSuccess);

    uint32_t size = 0;
    // Without a buffer the call succeeds and only reports the size.
    EXPECT_EQ(RegQueryValueExA(key, "blob", nullptr, nullptr, &size), kRegSuccess);
    EXPECT_EQ(size, 10u);
    uint8_t one = 0;
    size = 1;
    // With too small a buffer it fails, but still reports the 10 bytes needed, so a caller can
    // enlarge the buffer and ask again.
    EXPECT_EQ(RegQueryValueExA(key, "blob", nullptr, &one, &size), kRegMoreData);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(RegQueryValueExA(key, "absent", nullptr, &one, &size), kRegNotFound);

    // Found despite the different case, so the second call has nothing left to delete.
    EXPECT_EQ(RegDeleteValueA(key, "BLOB"), kRegSuccess);
    EXPECT_EQ(RegDeleteValueA(key, "blob"), kRegNotFound);
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
}

TEST_F(RegistryTest, EnumerationDeletionAndDeletedHandles)
{
    HKEY parent = nullptr, child = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{B}", &child), kRegSuccess);
    EXPECT_EQ(RegCloseKey(child), kRegSuccess);
    // Creates the missing "{a}" on the way. This handle stays open because its key is deleted
    // under it further down.
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{a}\\InprocServer32", &child), kRegSuccess);
    ASSERT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID", &parent), kRegSuccess);

    char name[8];
    uint32_t length = sizeof name;
    // "{a}" comes first although "{B}" was created earlier and sorts lower by byte value: the
    // order ignores case.
    ASSERT_EQ(RegEnumKeyExA(parent, 0, name, &length), kRegSuccess);
    EXPECT_STREQ(name, "{a}");
    // On input the length counts the room for the NUL, on output only the characters. "{B}"
    // therefore needs 4 on input, and 3 is refused.
    EXPECT_EQ(length, 3u);
    length = 3;  // no room for the NUL
    EXPECT_EQ(RegEnumKeyExA(parent, 1, name, &length), kRegMoreData);
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(parent, 2, name, &length), kRegNoMoreItems);

    EXPECT_EQ(RegDeleteKeyA(parent, "{a}"), kRegAccessDenied) << "a key with subkeys stays";
    // The subkey has to go first; after that "{a}" itself can be deleted.
    EXPECT_EQ(RegDeleteKeyA(parent, "{A}\\InprocServer32"), kRegSuccess);
    uint32_t dword = 1;
    // A handle to a deleted key stays a valid handle: using it reports the deletion, and it still
    // has to be closed.
    EXPECT_EQ(RegSetValueExA(child, "x", REG_DWORD, reinterpret_cast<uint8_t*>(&dword), 4), kRegKeyDeleted);
    EXPECT_EQ(RegCloseKey(child), kRegSuccess);
    EXPECT_EQ(RegDeleteKeyA(parent, "{a}"), kRegSuccess);
    EXPECT_EQ(RegDeleteKeyA(parent, "{a}"), kRegNotFound);
    EXPECT_EQ(RegOpenKeyA(parent, "{a}", &child), kRegNotFound);
    // A failed open clears the caller's handle.
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(RegCloseKey(parent), kRegSuccess);
}

TEST_F(RegistryTest, DeniedRootRefusesCreate)
{
    SetRegistryRootDenied(HKEY_LOCAL_MACHINE, true);
    // Starts as something other than null, to show that a refused create sets it to null.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), kRegAccessDenied);
    EXPECT_EQ(key, nullptr);
    SetRegistryRootDenied(HKEY_LOCAL_MACHINE, false);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), kRegSuccess);
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
}

TEST_F(RegistryTest, ChangesOfAnotherProcessAreSeen)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Shared", &key), kRegSuccess);
    // Reads once before the fork, so the parent already holds a view of the key that the child's
    // change makes out of date.
    EXPECT_EQ(ReadString(key, "from child"), "<missing>");

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips the fixture's teardown and the rest of the test
    // run; its result travels back as the exit status. The 6 bytes written are "hello" and its
    // NUL.
    if (pid == 0) {
        HKEY k = nullptr;
        const char v[] = "hello";
        bool ok = RegOpenKeyA(HKEY_CURRENT_USER, "Shared", &k) == kRegSuccess &&
                  RegSetValueExA(k, "from child", REG_SZ, reinterpret_cast<const uint8_t*>(v), 6) == kRegSuccess;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Read through the handle opened before the fork and without a reset, so the parent has to
    // notice the changed file by itself.
    EXPECT_EQ(ReadString(key, "from child"), std::string("hello", 6));
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
}

TEST_F(RegistryTest, DamagedStoreIsKeptAsideAndLoadsWhatItCan)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Good", &key), kRegSuccess);
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
    // Drops the cached copy, so that the next open reads the file with the damaged lines added
    // below.
    ResetRegistryCache();
    {
        std::ofstream out(dirs.root() + "/config/registry", std::ios::app);
        out << "K HKCU Broken%Z\nV =x 1 zz\ngarbage line\n";
    }
    ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Good", &key), kRegSuccess);
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
    // The file as it was found is kept under this name, while the intact key above still loads.
    std::ifstream kept(dirs.root() + "/config/registry.damaged");
    EXPECT_TRUE(kept.good());
}

TEST_F(RegistryTest, EveryKeyNameSurvivesAReload)
{
    // "-" is the store's token for a root's own key.
    for (const char* name : {"-", "%2D", "a b", "%", "--"}) {
        SCOPED_TRACE(name);
        HKEY key = nullptr;
        // "%2D" is the hard case: it looks like the escaped form of "-", so its percent sign must
        // be escaped in turn or it would come back as another key.
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, name, &key), kRegSuccess);
        const char text[] = "v";
        ASSERT_EQ(RegSetValueExA(key, "-", REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text), kRegSuccess);
        EXPECT_EQ(RegCloseKey(key), kRegSuccess);
        ResetRegistryCache();
        EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "-"), "<missing>");  // not landed on the root
        ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, name, &key), kRegSuccess);
        EXPECT_EQ(ReadString(key, "-"), std::string(text, sizeof text));
        EXPECT_EQ(RegCloseKey(key), kRegSuccess);
        ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, name), kRegSuccess);
    }
}

// Set while a test makes one system call fail.
int gFailures = 0;
int gError = 0;

// Uses up one planned failure per call, so with gFailures at 1 the first call fails with gError
// and later ones go through to the system.
bool FailNow()
{
    if (gFailures <= 0) return false;
    --gFailures;
    errno = gError;
    return true;
}

TEST_F(RegistryTest, AChangeThatCannotBeSavedIsRefusedAndLost)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Kept", &key), kRegSuccess);
    const char old[] = "old";
    ASSERT_EQ(RegSetValueExA(key, "v", REG_SZ, reinterpret_cast<const uint8_t*>(old), sizeof old), kRegSuccess);
    const std::string store = dirs.root() + "/config/registry";
    std::ifstream in(store);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const char text[] = "new";
    auto set = [&] { return RegSetValueExA(key, "v", REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text); };
    // After a refused change, the file, the value seen through the open key and the list of keys
    // must all be as before.
    auto unchanged = [&] {
        std::ifstream again(store);
        const std::string now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, before);
        EXPECT_EQ(ReadString(key, "v"), std::string(old, sizeof old));
        struct stat st {};
        EXPECT_NE(::stat((store + ".new").c_str(), &st), 0);  // nothing half-written left
        HKEY none = nullptr;
        EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Made", &none), kRegNotFound);
    };
    {
        // Replaces the call until the end of the block. The plus sign turns the lambda into a
        // plain function pointer, which cannot capture anything; that is why the failure count and
        // the error are globals.
        plat::ScopedSysCall full(
            plat::SysCalls().write, +[](int fd, const void* data, std::size_t size) -> ssize_t {
                if (FailNow()) return -1;
                return ::write(fd, data, size);
            });
        gFailures = 1;
        gError = ENOSPC;
        EXPECT_EQ(set(), 112);
        unchanged();
        // Set again because the failure before it has been used up.
        gFailures = 1;
        HKEY made = nullptr;
        EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Made", &made), 112);
        EXPECT_EQ(made, nullptr);
        unchanged();
    }
    {
        // A failed flush to disk counts as a failed save too: EIO is reported as 1117, where
        // ENOSPC gave 112.
        plat::ScopedSysCall sync(
            plat::SysCalls().fsync, +[](int fd) -> int { return FailNow() ? -1 : ::fsync(fd); });
        gFailures = 1;
        gError = EIO;
        EXPECT_EQ(set(), 1117);
        unchanged();
    }
    {
        // Really closes the descriptor before reporting the error, so none is leaked. A full disk
        // may show only at this point.
        plat::ScopedSysCall close(
            plat::SysCalls().close, +[](int fd) -> int {
                ::close(fd);
                return FailNow() ? -1 : 0;
            });
        gFailures = 1;
        gError = ENOSPC;
        EXPECT_EQ(set(), 112);
        unchanged();
    }
    {
        // Even when this late step fails, the ".new" file has to be gone afterwards.
        plat::ScopedSysCall rename(
            plat::SysCalls().rename,
            +[](const char* from, const char* to) -> int { return FailNow() ? -1 : ::rename(from, to); });
        gFailures = 1;
        gError = EACCES;
        EXPECT_EQ(set(), kRegAccessDenied);
        unchanged();
    }
    {
        // The lock cannot be taken: no write without it.
        plat::ScopedSysCall open(
            plat::SysCalls().open, +[](const char* path, int flags, mode_t mode) -> int {
                // The path is tested first, so the planned failure is not spent on some other
                // file.
                if (std::strstr(path, "registry.lock") && FailNow()) return -1;
                return ::open(path, flags, mode);
            });
        gFailures = 1;
        gError = EMFILE;
        EXPECT_EQ(set(), kRegLockFailed);
        unchanged();
    }
    // With nothing failing any more, the same change through the same handle succeeds, and it is
    // read back from the file after the reset.
    gFailures = 0;
    EXPECT_EQ(set(), kRegSuccess);
    ResetRegistryCache();
    EXPECT_EQ(ReadString(key, "v"), std::string(text, sizeof text));
    EXPECT_EQ(RegCloseKey(key), kRegSuccess);
}

}  // namespace
