/*
 * Checks how registration scripts turn into registry keys, and how those keys lead class
 * activation to a server's path or to a precise error. The fixture tests write keys with
 * RunRegistryScript, then read them back raw through KeyExists and Value, or as activation sees
 * them through FindServerPath and CoCreateInstance. They share one class id, and each gets its own
 * program folders from the fixture. Tests that expect activation to reach the registry initialize
 * COM first. The last test covers GUID text alone and needs no fixture.
 */
#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"

#include "platform/win32/registry.h"
#include "support/program_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

using namespace com;

constexpr CLSID kClass{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

bool KeyExists(const std::string& path)
{
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyA(plat::HKEY_CLASSES_ROOT, path.c_str(), &key) != plat::kRegSuccess) return false;
    (void)plat::RegCloseKey(key);
    return true;
}

// Reads a text value below HKEY_CLASSES_ROOT. A missing key and a failed query give different
// marker texts, so a failed comparison shows which of the two happened. A value that does not fit
// the 512 bytes also comes back as "<no value>".
std::string Value(const std::string& path, const char* name)
{
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyA(plat::HKEY_CLASSES_ROOT, path.c_str(), &key) != plat::kRegSuccess) return "<no key>";
    char buffer[512] = {};
    uint32_t size = sizeof buffer, type = 0;
    const long rc = plat::RegQueryValueExA(key, name, &type, reinterpret_cast<uint8_t*>(buffer), &size);
    (void)plat::RegCloseKey(key);
    return rc == plat::kRegSuccess ? std::string(buffer) : "<no value>";
}

class RegistrarTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the folders are set up before the
    // test body runs and keys do not carry over from one test to the next.
    ScopedProgramDirs dirs;
};

TEST_F(RegistrarTest, ScriptsRegisterAndUnregisterExactlyTheirKeys)
{
    // The fourth field marks a shared key: unregistering leaves AppID and CLSID in place and
    // removes the keys below them that the script names. %NAME% parts are filled from the map
    // given to RunRegistryScript, in key paths and values alike. An entry with a path alone, such
    // as Programmable, creates a key without a value.
    const RegistryEntry script[] = {
        {"AppID", nullptr, nullptr, true},
        {"AppID\\%APPID%", "", "Passgate"},
        {"AppID\\Passgate.DLL", "AppID", "%APPID%"},
        {"CLSID", nullptr, nullptr, true},
        {"CLSID\\%CLSID%", "", "Test Class"},
        {"CLSID\\%CLSID%\\InprocServer32", "", "%MODULE%"},
        {"CLSID\\%CLSID%\\InprocServer32", "ThreadingModel", "Apartment"},
        {"CLSID\\%CLSID%\\Programmable"},
    };
    const std::string clsid = plat::GuidToText(kClass);
    ASSERT_EQ(RunRegistryScript(script, {{"APPID", "{9E030F9D-4945-4DBB-BB24-AB4F0320AB89}"}, {"CLSID", clsid},
                                         {"MODULE", "/opt/lib/libTest.so"}}, true),
              S_OK);
    EXPECT_EQ(Value("AppID\\{9E030F9D-4945-4DBB-BB24-AB4F0320AB89}", ""), "Passgate");
    EXPECT_EQ(Value("AppID\\Passgate.DLL", "AppID"), "{9E030F9D-4945-4DBB-BB24-AB4F0320AB89}");
    EXPECT_EQ(Value("CLSID\\" + clsid + "\\InprocServer32", ""), "/opt/lib/libTest.so");
    EXPECT_EQ(Value("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_TRUE(KeyExists("CLSID\\" + clsid + "\\Programmable"));

    std::string path;
    // The flag picks the kind of server: true looks for InprocServer32, false for LocalServer32.
    // Only the first is registered here, so the second lookup reports the class as not registered.
    EXPECT_EQ(FindServerPath(kClass, true, path), S_OK);
    EXPECT_EQ(path, "/opt/lib/libTest.so");
    EXPECT_EQ(FindServerPath(kClass, false, path), REGDB_E_CLASSNOTREG);

    // Something else below a shared key stays.
    const RegistryEntry other[] = {{"CLSID\\{00000000-0000-0000-0000-000000000001}", "", "Other"}};
    ASSERT_EQ(RunRegistryScript(other, {}, true), S_OK);

    ASSERT_EQ(RunRegistryScript(script, {{"APPID", "{9E030F9D-4945-4DBB-BB24-AB4F0320AB89}"}, {"CLSID", clsid},
                                         {"MODULE", "/opt/lib/libTest.so"}}, false),
              S_OK);
    EXPECT_FALSE(KeyExists("CLSID\\" + clsid));
    EXPECT_FALSE(KeyExists("AppID\\Passgate.DLL"));
    EXPECT_FALSE(KeyExists("AppID\\{9E030F9D-4945-4DBB-BB24-AB4F0320AB89}"));
    EXPECT_TRUE(KeyExists("CLSID")) << "a shared key is never removed";
    EXPECT_TRUE(KeyExists("CLSID\\{00000000-0000-0000-0000-000000000001}"));
    // The keys are already gone, and the replacements need not match those used to register: APPID
    // is now "x", so a different AppID key is looked for, and the result is still S_OK.
    EXPECT_EQ(RunRegistryScript(script, {{"APPID", "x"}, {"CLSID", clsid}, {"MODULE", "m"}}, false), S_OK)
        << "unregistering what is gone";
    // APPID and MODULE are missing from this map, so the script's second entry already holds a
    // name that cannot be replaced.
    EXPECT_EQ(RunRegistryScript(script, {{"CLSID", clsid}}, true), E_INVALIDARG) << "an unknown %NAME%";
}

TEST_F(RegistrarTest, ServerPathsAreAbsoluteAndQuotesComeOff)
{
    const std::string key = "CLSID\\" + plat::GuidToText(kClass) + "\\LocalServer32";
    const struct {
        const char* registered;
        HRESULT expected;
        const char* path;
    } cases[] = {
        {"/usr/bin/VDAssistant", S_OK, "/usr/bin/VDAssistant"},
        {"\"/opt/Vondrel Assistant/VDAssistant\"", S_OK, "/opt/Vondrel Assistant/VDAssistant"},
        {"VDAssistant", CO_E_APPNOTFOUND, ""},
        {"./VDAssistant", CO_E_APPNOTFOUND, ""},
        {"", REGDB_E_CLASSNOTREG, ""},
    };
    // Each round overwrites the same LocalServer32 value, so the cases need no clean-up between
    // them.
    for (const auto& c : cases) {
        const RegistryEntry script[] = {{key.c_str(), "", c.registered}};
        ASSERT_EQ(RunRegistryScript(script, {}, true), S_OK);
        // Starts with a leftover text to show that a failed lookup empties the path instead of
        // leaving the old one for a caller to use.
        std::string path = "stale";
        EXPECT_EQ(FindServerPath(kClass, false, path), c.expected) << c.registered;
        EXPECT_EQ(path, c.path) << c.registered;
    }
}

// Separates three failures: an absolute path with no file behind it, a bare library name refused
// for not being absolute, and a library that loads but offers no class.
TEST_F(RegistrarTest, InprocServersLoadOnlyFromAWorkingLibrary)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string key = "CLSID\\" + plat::GuidToText(kClass) + "\\InprocServer32";
    const struct {
        std::string registered;
        HRESULT expected;
    } cases[] = {
        {"/nonexistent/libNothing.so", CO_E_DLLNOTFOUND},
        {"libvdplatform.so", CO_E_APPNOTFOUND},
        {VD_PLATFORM_LIBRARY, CO_E_ERRORINDLL},  // loads, but serves no class
    };
    for (const auto& c : cases) {
        const RegistryEntry script[] = {{key.c_str(), "", c.registered.c_str()}};
        ASSERT_EQ(RunRegistryScript(script, {}, true), S_OK);
        ComPtr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, object.PutVoid()), c.expected)
            << c.registered;
    }
    ComPtr<IUnknown> object;
    // The loop left only an InprocServer32 key, so asking for a local server finds no
    // registration.
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IUnknown::kIid, object.PutVoid()),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
    // The in-process registration still exists, yet without COM initialized the call fails with
    // its own error, not with one about the class or its library.
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IUnknown::kIid, object.PutVoid()), CO_E_NOTINITIALIZED);
}

// A registration store that another user could have written is never read,
// so the library it names as an in-process server is never loaded.
TEST_F(RegistrarTest, AStoreThatIsNotTheUsersAloneIsNeitherReadNorLoaded)
{
    // Giving files to another user takes root, so the two ownership cases are skipped in an
    // ordinary run.
    const bool root = ::geteuid() == 0;
    const std::string config = dirs.root() + "/config";
    const std::string store = config + "/registry";
    const std::string planted = dirs.root() + "/elsewhere/libPlanted.so";
    std::filesystem::create_directories(dirs.root() + "/elsewhere");
    // A real, loadable library under a name of its own: if activation did load it, the name would
    // show up among the process's mappings, distinct from the platform library's.
    std::filesystem::copy_file(VD_PLATFORM_LIBRARY, planted);
    // Reads the mappings afresh on each call, since /proc/self/maps lists the files mapped into
    // the process at that moment.
    auto loaded = [&] {
        std::ifstream maps("/proc/self/maps");
        const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return text.find("libPlanted.so") != std::string::npos;
    };
    const struct {
        const char* name;
        std::function<void()> plant;
        bool needsRoot;
    } cases[] = {
        {"the folder is another user's",
         [&] {
             ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
         },
         true},
        {"the store is another user's", [&] { ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); }, true},
        {"others may write the store", [&] { ASSERT_EQ(::chmod(store.c_str(), 0666), 0); }, false},
        {"others may write the folder", [&] { ASSERT_EQ(::chmod(config.c_str(), 0777), 0); }, false},
        {"the store is a link",
         [&] {
             // The content and its owner stay the same; only the path now goes through a link, so
             // a refusal can come from the link alone.
             std::filesystem::rename(store, dirs.root() + "/elsewhere/registry");
             std::filesystem::create_symlink(dirs.root() + "/elsewhere/registry", store);
         },
         false},
    };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, such as changed owners, modes or a link, so that
        // each case begins with a store newly written by the current user. The planted library
        // stays for all cases.
        std::filesystem::remove_all(config);
        std::filesystem::remove_all(dirs.root() + "/elsewhere/registry");
        plat::ResetRegistryCache();
        const std::string key = "CLSID\\" + plat::GuidToText(kClass) + "\\InprocServer32";
        const RegistryEntry script[] = {{key.c_str(), "", planted.c_str()}};
        ASSERT_EQ(RunRegistryScript(script, {}, true), S_OK);
        std::string path;
        // The control step: the lookup works before the change, so the refusal below is due to
        // what the case planted and not to a bad registration.
        ASSERT_EQ(FindServerPath(kClass, true, path), S_OK) << "the store as its own user left it";

        c.plant();
        // Without this reset the lookup could be answered from the entries cached above, and the
        // changed store would not be examined.
        plat::ResetRegistryCache();
        path.clear();
        EXPECT_NE(FindServerPath(kClass, true, path), S_OK);
        EXPECT_EQ(path, "");
        ComPtr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, object.PutVoid()),
                  REGDB_E_CLASSNOTREG);
        // Checked after the activation attempt, because the error code alone would not prove that
        // the library stayed out of the process.
        EXPECT_FALSE(loaded());
        plat::HKEY made = nullptr;
        EXPECT_EQ(plat::RegCreateKeyA(plat::HKEY_CURRENT_USER, "Software", &made), plat::kRegAccessDenied)
            << "nothing is written there either";
    }
    CoUninitialize();
    // Drops the state cached from the last tampered store, so later tests in this process do not
    // inherit it.
    plat::ResetRegistryCache();
}

TEST(GuidTextTest, BracedTextsParseAndOthersDoNot)
{
    GUID g{};
    // Hex digits are accepted in either case, while GuidToText writes them in upper case. The last
    // pair, BD, ends up in Data4[7].
    ASSERT_TRUE(plat::GuidFromText("{6d82b2ea-FABE-4033-aaa7-8ABBCFCD1EBD}", g));
    EXPECT_EQ(plat::GuidToText(g), "{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}");
    EXPECT_EQ(g.Data1, 0x6D82B2EAu);
    EXPECT_EQ(g.Data4[7], 0xBD);
    // Each text breaks one rule: no braces, a digit too few, a character too many, an X in place
    // of a hyphen, a G that is no hex digit, and round brackets.
    for (const char* bad : {"6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD", "{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EB}",
                            "{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBDX}", "{6D82B2EAXFABE-4033-AAA7-8ABBCFCD1EBD}",
                            "{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBG}", "(6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD)"}) {
        // Filled beforehand to show that a failed parse leaves the caller's GUID alone: Data1 must
        // still be 1, though most of these texts begin with valid digits.
        GUID kept{1, 2, 3, {4}};
        EXPECT_FALSE(plat::GuidFromText(bad, kept)) << bad;
        EXPECT_EQ(kept.Data1, 1u) << bad;
    }
}

}  // namespace
