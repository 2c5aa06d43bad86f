/*
 * Runs the registry wrapper through its start rules, value sizes, subkey search and failed opens,
 * then checks the bounds of a random-number helper. The registry tests share a fixture that resets
 * the registry cache before and after each of them. Access to a root key can be denied on purpose,
 * which is how failures at start are produced.
 */
#include "runtime/registry_key.h"

#include "support/program_dirs.h"

#include <gtest/gtest.h>
#include <set>

namespace {

class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override { plat::ResetRegistryCache(); }
    void TearDown() override { plat::ResetRegistryCache(); }
    // Being a member, this is constructed before SetUp and destroyed after TearDown, so both cache
    // resets run while it exists.
    ScopedProgramDirs dirs;
};

TEST_F(RegistryKeyTest, AppKeysFollowTheirStartRules)
{
    EXPECT_FALSE(InitAppRegistryKeys(nullptr)) << "a null path touches nothing";
    EXPECT_EQ(GetMachineAppKey().GetHandle(), nullptr);

    // The denials have to come before the first successful start. Once the keys are open, a denied
    // root no longer changes the result, as the last call of InitAppRegistryKeys shows.
    plat::SetRegistryRootDenied(plat::HKEY_LOCAL_MACHINE, true);
    EXPECT_FALSE(InitAppRegistryKeys(kAppRegistryRootPath));
    EXPECT_EQ(GetUserAppKey().GetHandle(), nullptr) << "the user key is not tried after the machine key failed";
    plat::SetRegistryRootDenied(plat::HKEY_LOCAL_MACHINE, false);

    EXPECT_TRUE(InitAppRegistryKeys(kAppRegistryRootPath));
    RegistryKey sub;
    EXPECT_TRUE(CreateUserAppSubKey("Child", sub));
    EXPECT_TRUE(UserAppSubKeyExists("Child"));
    EXPECT_FALSE(MachineAppSubKeyExists("Child"));
    EXPECT_TRUE(sub.Close());
    EXPECT_TRUE(DeleteUserAppSubKey("Child"));
    EXPECT_FALSE(UserAppSubKeyExists("Child"));

    plat::SetRegistryRootDenied(plat::HKEY_CURRENT_USER, true);
    EXPECT_TRUE(InitAppRegistryKeys(kAppRegistryRootPath)) << "once open, the result stays true";
    plat::SetRegistryRootDenied(plat::HKEY_CURRENT_USER, false);

    std::string name;
    ASSERT_TRUE(GetMachineAppKey().GetKeyName(name));
    EXPECT_EQ(name, "\\REGISTRY\\MACHINE\\Software\\Brantwell, Inc.\\Vondrel\\4.0");
}

TEST_F(RegistryKeyTest, ValuesBySize)
{
    RegistryKey key;
    ASSERT_TRUE(CreateRegistryKey(plat::HKEY_CURRENT_USER, "Software\\Values", key));
    EXPECT_FALSE(key.ValueExists("abc"));

    ASSERT_TRUE(key.SetStringValue("abc", "abc"));
    uint32_t size = 0;
    ASSERT_TRUE(key.GetValueSize(size, "abc"));
    EXPECT_EQ(size, 4u) << "the terminating NUL is stored";
    EXPECT_TRUE(key.ValueExists("abc")) << "a value larger than the 1-byte probe exists";
    uint32_t dword = 0;

    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(key.SetBinaryValue(eight, sizeof eight, "wide"));
    EXPECT_FALSE(key.GetDWORDValue(dword, "wide")) << "a value longer than 4 bytes fails";
    ASSERT_TRUE(key.SetDWORDValue(77, "n"));
    ASSERT_TRUE(key.GetDWORDValue(dword, "n"));
    EXPECT_EQ(dword, 77u);

    char text[16];
    size = sizeof text;
    ASSERT_TRUE(key.GetStringValue(text, size, "abc"));
    EXPECT_STREQ(text, "abc");
    EXPECT_TRUE(key.DeleteValue("abc"));
    EXPECT_FALSE(key.ValueExists("abc"));
    EXPECT_TRUE(key.Flush());
    char className[8];
    // The length goes in as the size of the buffer and comes back as the length of the class name,
    // 0 for this key.
    uint32_t length = sizeof className;
    EXPECT_TRUE(key.GetClassName(className, length));
    EXPECT_EQ(length, 0u);
}

TEST_F(RegistryKeyTest, FindSubKeyByPattern)
{
    for (const char* sub : {"Root\\alpha", "Root\\beta-x", "Root\\gamma-x"}) {
        RegistryKey key;
        ASSERT_TRUE(CreateRegistryKey(plat::HKEY_CURRENT_USER, sub, key));
    }
    RegistryKey empty;
    ASSERT_TRUE(CreateRegistryKey(plat::HKEY_CURRENT_USER, "Empty", empty));

    std::string name;
    // An empty pattern matches any name, so the first subkey is returned. "-x" occurs in two
    // names, and again the first one wins.
    EXPECT_TRUE(FindRegistrySubKey(plat::HKEY_CURRENT_USER, "Root", "", name));
    EXPECT_EQ(name, "alpha");
    EXPECT_TRUE(FindRegistrySubKey(plat::HKEY_CURRENT_USER, "Root", "-x", name));
    EXPECT_EQ(name, "beta-x");
    EXPECT_FALSE(FindRegistrySubKey(plat::HKEY_CURRENT_USER, "Root", "X", name)) << "case-sensitive";
    EXPECT_FALSE(FindRegistrySubKey(plat::HKEY_CURRENT_USER, "Empty", "", name));
    EXPECT_FALSE(FindRegistrySubKey(plat::HKEY_CURRENT_USER, "Missing", "", name));

    // One character over the 255 that Windows allows in a key name. The pattern "z" does occur in
    // it, so the failure below comes from the length alone.
    const std::string longName(256, 'z');
    RegistryKey key;
    ASSERT_TRUE(CreateRegistryKey(plat::HKEY_CURRENT_USER, ("Long\\" + longName).c_str(), key));
    EXPECT_FALSE(FindRegistrySubKey(plat::HKEY_CURRENT_USER, "Long", "z", name)) << "too long a name ends the search";
}

TEST_F(RegistryKeyTest, FailedOpenLeavesNoHandle)
{
    RegistryKey key;
    ASSERT_TRUE(CreateRegistryKey(plat::HKEY_CURRENT_USER, "Here", key));
    // The key still holds the handle of "Here". A failed open must drop it, or the caller could go
    // on working with the wrong key.
    EXPECT_FALSE(OpenRegistryKey(plat::HKEY_CURRENT_USER, "Not here", key));
    EXPECT_EQ(key.GetHandle(), nullptr);
    EXPECT_FALSE(key.Close());
}

TEST(RandomInRange, Bounds)
{
    EXPECT_EQ(RandomInRange(5, 5), 5);
    // When the upper bound is not above the lower one, the first argument is returned.
    EXPECT_EQ(RandomInRange(7, 3), 7);
    std::set<int32_t> seen;
    for (int i = 0; i < 200; ++i) {
        int32_t v = RandomInRange(1, 3);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 3);
        seen.insert(v);
    }
    // With roughly even draws, the chance of missing one of three values 200 times is about
    // (2/3)^200, so this does not fail by bad luck.
    EXPECT_EQ(seen.size(), 3u);
    // The widest span does not divide by zero.
    int32_t wide = RandomInRange(INT32_MIN, INT32_MAX);
    // The range has 2^32 values, a count that wraps to 0 in 32 bits. Results are expected within
    // 32767 of the lower bound, so a wide range is not covered evenly.
    EXPECT_LE(wide, INT32_MIN + 32767);
}

}  // namespace
