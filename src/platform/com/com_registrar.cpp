/*
 * Turns tables of registry entries into keys and values below HKEY_CLASSES_ROOT, takes them away
 * again, and looks up the program registered for a class. A script runs in two passes: every key
 * and value text is expanded first, then each entry is applied through Register or Unregister.
 * RegisterServer builds three such scripts from one description and runs them with a shared
 * replacement table. A run stops at the first failing step, and steps already done are not rolled
 * back. FindServerPath reads back the default value that the class script wrote.
 */
#include "platform/com/com_registrar.h"

#include "platform/win32/places.h"
#include "platform/win32/registry.h"

#include <cerrno>
#include <vector>

namespace com {
namespace {

using plat::HKEY;

// Owns one registry handle and closes it at scope end, so the early returns below need no
// clean-up. Put() hands out the address without closing a handle already held, so one Key serves
// one open or create call.
class Key {
public:
    ~Key()
    {
        if (mKey) (void)plat::RegCloseKey(mKey);
    }
    HKEY* Put() { return &mKey; }
    HKEY Get() const { return mKey; }

private:
    HKEY mKey = nullptr;
};

// Replaces every %NAME% from the table; false for a name it does not hold.
[[nodiscard]] bool Expand(const char* text, Replacements replacements, std::string& out)
{
    out.clear();
    // Inserted values are not scanned again, so a '%' inside a module path stays as it is. With
    // APPID in the table, "AppID\%APPID%" copies "AppID\" character by character, then appends the
    // value in one go.
    for (const char* p = text; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* end = p + 1;
        while (*end && *end != '%')
            ++end;
        // A '%' without a partner fails the whole text; there is no escape for a literal one in a
        // script.
        if (!*end) return false;
        const std::string name(p + 1, end);
        bool found = false;
        for (const auto& [key, value] : replacements) {
            if (name == key) {
                out += value;
                found = true;
                break;
            }
        }
        if (!found) return false;
        p = end + 1;
    }
    return true;
}

// Deletes the key and everything below it; a missing key is no error.
long DeleteTree(HKEY parent, const std::string& path)
{
    Key key;
    long rc = plat::RegOpenKeyA(parent, path.c_str(), key.Put());
    if (rc == plat::kRegNotFound) return plat::kRegSuccess;
    if (rc != plat::kRegSuccess) return rc;
    for (;;) {
        char name[256];
        // The call takes the buffer size in and gives the name's length back, so it is set afresh
        // for each round.
        uint32_t length = sizeof name;
        // Index 0 every time: the subkey found is deleted before the next round, so the following
        // one moves into its place. Counting upwards would skip keys.
        rc = plat::RegEnumKeyExA(key.Get(), 0, name, &length);
        if (rc == plat::kRegNoMoreItems) break;
        if (rc != plat::kRegSuccess) return rc;
        if ((rc = DeleteTree(key.Get(), name)) != plat::kRegSuccess) return rc;
    }
    rc = plat::RegDeleteKeyA(parent, path.c_str());
    return rc == plat::kRegNotFound ? plat::kRegSuccess : rc;
}

long Register(const RegistryEntry& entry, const std::string& key, const std::string& value)
{
    Key handle;
    if (long rc = plat::RegCreateKeyA(plat::HKEY_CLASSES_ROOT, key.c_str(), handle.Put()); rc != plat::kRegSuccess)
        return rc;
    if (!entry.valueName) return plat::kRegSuccess;
    // The stored size includes the terminating NUL: the text "0" is written as 2 bytes.
    return plat::RegSetValueExA(handle.Get(), entry.valueName, plat::REG_SZ,
                                reinterpret_cast<const uint8_t*>(value.c_str()),
                                static_cast<uint32_t>(value.size() + 1));
}

long Unregister(const RegistryEntry& entry, const std::string& key)
{
    // Without noRemove the whole key goes, even if the entry names just one value, such as AppID
    // of the class key. Later entries for the same key then find nothing, which counts as success.
    if (!entry.noRemove) return DeleteTree(plat::HKEY_CLASSES_ROOT, key);
    if (!entry.valueName) return plat::kRegSuccess;
    Key handle;
    long rc = plat::RegOpenKeyA(plat::HKEY_CLASSES_ROOT, key.c_str(), handle.Put());
    if (rc == plat::kRegNotFound) return plat::kRegSuccess;
    if (rc != plat::kRegSuccess) return rc;
    rc = plat::RegDeleteValueA(handle.Get(), entry.valueName);
    return rc == plat::kRegNotFound ? plat::kRegSuccess : rc;
}

}  // namespace

HRESULT RunRegistryScript(std::span<const RegistryEntry> script, Replacements replacements, bool registering)
{
    // Expanding everything before the first registry call means that an unknown name leaves the
    // registry untouched. Element i belongs to script[i].
    std::vector<std::pair<std::string, std::string>> expanded;
    for (const RegistryEntry& entry : script) {
        std::string key, value;
        if (!Expand(entry.key, replacements, key) || !Expand(entry.value ? entry.value : "", replacements, value))
            return E_INVALIDARG;
        expanded.emplace_back(std::move(key), std::move(value));
    }
    if (registering) {
        for (size_t i = 0; i < script.size(); ++i)
            if (long rc = Register(script[i], expanded[i].first, expanded[i].second); rc != plat::kRegSuccess)
                return HresultFromWin32(rc);
    } else {
        // Backwards, so that entries listed later, usually subkeys, go before their parents. The
        // test precedes the decrement: size 3 visits 2, 1, 0, and an empty script visits nothing
        // without wrapping below zero.
        for (size_t i = script.size(); i-- > 0;)
            if (long rc = Unregister(script[i], expanded[i].first); rc != plat::kRegSuccess)
                return HresultFromWin32(rc);
    }
    return S_OK;
}

HRESULT RegisterServer(const ServerRegistration& server, bool registering)
{
    const RegistryEntry appId[] = {
        {"AppID", nullptr, nullptr, true},
        {"AppID\\%APPID%", "", "%APPIDNAME%"},
        {"AppID\\%MODULENAME%", "AppID", "%APPID%"},
    };
    std::vector<RegistryEntry> classKeys = {
        {"%PROGID%.1", "", "%CLASSNAME%"},
        {"%PROGID%.1\\CLSID", "", "%CLSID%"},
        {"%PROGID%", "", "%CLASSNAME%"},
        {"%PROGID%\\CLSID", "", "%CLSID%"},
        {"%PROGID%\\CurVer", "", "%PROGID%.1"},
        {"CLSID", nullptr, nullptr, true},
        {"CLSID\\%CLSID%", "", "%CLASSNAME%"},
        {"CLSID\\%CLSID%\\ProgID", "", "%PROGID%.1"},
        {"CLSID\\%CLSID%\\VersionIndependentProgID", "", "%PROGID%"},
        {"CLSID\\%CLSID%\\Programmable"},
        {"CLSID\\%CLSID%\\%SERVER%", "", "%MODULE%"},
    };
    // A second value on the server key of the entry before it; a local server has no threading
    // model and gets no such entry.
    if (server.threadingModel) classKeys.push_back({"CLSID\\%CLSID%\\%SERVER%", "ThreadingModel", "%THREADING%"});
    classKeys.insert(classKeys.end(), {
                                          {"CLSID\\%CLSID%", "AppID", "%APPID%"},
                                          {"CLSID\\%CLSID%\\TypeLib", "", "%LIBID%"},
                                          {"TypeLib", nullptr, nullptr, true},
                                          {"TypeLib\\%LIBID%", nullptr, nullptr},
                                          {"TypeLib\\%LIBID%\\1.0", "", "%TYPELIBNAME%"},
                                          {"TypeLib\\%LIBID%\\1.0\\0\\win64", "", "%MODULE%"},
                                          {"TypeLib\\%LIBID%\\1.0\\FLAGS", "", "0"},
                                      });
    const RegistryEntry interfaceKeys[] = {
        {"Interface", nullptr, nullptr, true},
        {"Interface\\%IID%", "", "%INTERFACENAME%"},
        {"Interface\\%IID%\\TypeLib", "", "%LIBID%"},
    };
    // The list only refers to its array, which lives as long as this variable; it must not be kept
    // beyond this function.
    const Replacements replacements = {{"APPID", plat::GuidToText(server.appId)},
                                       {"APPIDNAME", server.appIdName},
                                       {"MODULENAME", server.moduleName},
                                       {"PROGID", server.progId},
                                       {"CLASSNAME", server.className},
                                       {"CLSID", plat::GuidToText(server.clsid)},
                                       {"SERVER", server.threadingModel ? "InprocServer32" : "LocalServer32"},
                                       {"THREADING", server.threadingModel ? server.threadingModel : ""},
                                       {"MODULE", server.modulePath},
                                       {"LIBID", plat::GuidToText(server.libId)},
                                       {"TYPELIBNAME", server.typeLibName},
                                       {"IID", plat::GuidToText(server.iid)},
                                       {"INTERFACENAME", server.interfaceName}};
    HRESULT hr = S_OK;
    if (registering) {
        // What is registered is later loaded or started by every client.
        if (std::string why; !plat::IsTrustedPath(server.modulePath, &why)) {
            // Saved at once, because the reporting call below may change errno.
            const int error = errno;
            plat::ReportRefusedPlace("to register " + server.modulePath, why);
            return error == ENOENT || error == ENOTDIR ? HresultFromWin32(2) : E_ACCESSDENIED;
        }
        if (FAILED(hr = RunRegistryScript(appId, replacements, true))) return hr;
        if (FAILED(hr = RunRegistryScript(classKeys, replacements, true))) return hr;
        return RunRegistryScript(interfaceKeys, replacements, true);
    }
    // No path check here, so a server whose module is already gone can still be unregistered.
    if (FAILED(hr = RunRegistryScript(classKeys, replacements, false))) return hr;
    if (FAILED(hr = RunRegistryScript(appId, replacements, false))) return hr;
    return RunRegistryScript(interfaceKeys, replacements, false);
}

HRESULT FindServerPath(REFCLSID clsid, bool inproc, std::string& path)
{
    path.clear();
    const std::string keyPath =
        "CLSID\\" + plat::GuidToText(clsid) + (inproc ? "\\InprocServer32" : "\\LocalServer32");
    Key key;
    if (plat::RegOpenKeyA(plat::HKEY_CLASSES_ROOT, keyPath.c_str(), key.Put()) != plat::kRegSuccess)
        return REGDB_E_CLASSNOTREG;
    uint32_t type = 0;
    uint32_t size = 0;
    // A null buffer asks for type and size only; the second call fetches the text into a string of
    // that size.
    if (plat::RegQueryValueExA(key.Get(), "", &type, nullptr, &size) != plat::kRegSuccess || type != plat::REG_SZ)
        return REGDB_E_CLASSNOTREG;
    std::string value(size, '\0');
    if (plat::RegQueryValueExA(key.Get(), "", &type, reinterpret_cast<uint8_t*>(value.data()), &size) !=
        plat::kRegSuccess)
        return REGDB_E_CLASSNOTREG;
    // Cuts at the first NUL: "/opt/a" stored as 7 bytes becomes 6 characters.
    value.resize(value.find('\0') == std::string::npos ? size : value.find('\0'));
    // Two characters at least, so a lone quote is not taken for a pair. Arguments are not split
    // off: "/opt/a" -x, with quotes around the path alone, keeps its leading quote and ends in
    // CO_E_APPNOTFOUND.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return REGDB_E_CLASSNOTREG;
    if (value.front() != '/') return CO_E_APPNOTFOUND;
    path = std::move(value);
    return S_OK;
}

}  // namespace com
