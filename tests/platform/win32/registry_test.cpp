#include "platform/win32/registry.h"

#include "test_dirs.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plat;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ResetRegistryCache(); }
    void TearDown() override { ResetRegistryCache(); }
    ScopedProgramDirs dirs;
};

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
    const char text[] = "a b%c\n";
    ASSERT_EQ(RegSetValueExA(key, "Some Name", REG_SZ, reinterpret_cast<const uint8_t*>(text), sizeof text),
              kRegSuccess);
    uint32_t dword = 0xDEADBEEF;
    ASSERT_EQ(RegSetValueExA(key, "", REG_DWORD, reinterpret_cast<const uint8_t*>(&dword), 4), kRegSuccess);
    RegCloseKey(key);

    ResetRegistryCache();  // read everything back from the file
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software\\BRANTWELL, INC.\\vondrel\\4.0", &key), kRegSuccess);
    EXPECT_EQ(ReadString(key, "some name"), std::string(text, sizeof text));
    uint32_t back = 0, size = 4, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, nullptr, &type, reinterpret_cast<uint8_t*>(&back), &size), kRegSuccess);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(back, 0xDEADBEEF);

    std::string name;
    ASSERT_TRUE(QueryKeyName(key, name));
    EXPECT_EQ(name, "\\REGISTRY\\MACHINE\\Software\\Brantwell, Inc.\\Vondrel\\4.0");
    RegCloseKey(key);

    struct stat st {};
    ASSERT_EQ(::stat((dirs.root() + "/config/registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, QueryReportsSizeAndMoreData)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Test", &key), kRegSuccess);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(RegSetValueExA(key, "blob", REG_BINARY, bytes, sizeof bytes), kRegSuccess);

    uint32_t size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "blob", nullptr, nullptr, &size), kRegSuccess);
    EXPECT_EQ(size, 10u);
    uint8_t one = 0;
    size = 1;
    EXPECT_EQ(RegQueryValueExA(key, "blob", nullptr, &one, &size), kRegMoreData);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(RegQueryValueExA(key, "absent", nullptr, &one, &size), kRegNotFound);

    EXPECT_EQ(RegDeleteValueA(key, "BLOB"), kRegSuccess);
    EXPECT_EQ(RegDeleteValueA(key, "blob"), kRegNotFound);
    RegCloseKey(key);
}

TEST_F(RegistryTest, EnumerationDeletionAndDeletedHandles)
{
    HKEY parent = nullptr, child = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{B}", &child), kRegSuccess);
    RegCloseKey(child);
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{a}\\InprocServer32", &child), kRegSuccess);
    ASSERT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID", &parent), kRegSuccess);

    char name[8];
    uint32_t length = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(parent, 0, name, &length), kRegSuccess);
    EXPECT_STREQ(name, "{a}");
    EXPECT_EQ(length, 3u);
    length = 3;  // no room for the NUL
    EXPECT_EQ(RegEnumKeyExA(parent, 1, name, &length), kRegMoreData);
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(parent, 2, name, &length), kRegNoMoreItems);

    EXPECT_EQ(RegDeleteKeyA(parent, "{a}"), kRegAccessDenied) << "a key with subkeys stays";
    EXPECT_EQ(RegDeleteKeyA(parent, "{A}\\InprocServer32"), kRegSuccess);
    uint32_t dword = 1;
    EXPECT_EQ(RegSetValueExA(child, "x", REG_DWORD, reinterpret_cast<uint8_t*>(&dword), 4), kRegKeyDeleted);
    EXPECT_EQ(RegCloseKey(child), kRegSuccess);
    EXPECT_EQ(RegDeleteKeyA(parent, "{a}"), kRegSuccess);
    EXPECT_EQ(RegDeleteKeyA(parent, "{a}"), kRegNotFound);
    EXPECT_EQ(RegOpenKeyA(parent, "{a}", &child), kRegNotFound);
    EXPECT_EQ(child, nullptr);
    RegCloseKey(parent);
}

TEST_F(RegistryTest, DeniedRootRefusesCreate)
{
    SetRegistryRootDenied(HKEY_LOCAL_MACHINE, true);
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), kRegAccessDenied);
    EXPECT_EQ(key, nullptr);
    SetRegistryRootDenied(HKEY_LOCAL_MACHINE, false);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &key), kRegSuccess);
    RegCloseKey(key);
}

TEST_F(RegistryTest, ChangesOfAnotherProcessAreSeen)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Shared", &key), kRegSuccess);
    EXPECT_EQ(ReadString(key, "from child"), "<missing>");

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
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
    EXPECT_EQ(ReadString(key, "from child"), std::string("hello", 6));
    RegCloseKey(key);
}

TEST_F(RegistryTest, DamagedStoreIsKeptAsideAndLoadsWhatItCan)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Good", &key), kRegSuccess);
    RegCloseKey(key);
    ResetRegistryCache();
    {
        std::ofstream out(dirs.root() + "/config/registry", std::ios::app);
        out << "K HKCU Broken%Z\nV =x 1 zz\ngarbage line\n";
    }
    ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Good", &key), kRegSuccess);
    RegCloseKey(key);
    std::ifstream kept(dirs.root() + "/config/registry.damaged");
    EXPECT_TRUE(kept.good());
}

}  // namespace
