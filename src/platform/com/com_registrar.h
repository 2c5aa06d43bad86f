// Registration of object servers in the classes root of the registry store
// (HKEY_CLASSES_ROOT): registration scripts run forwards (register) or
// backwards (unregister), and the look-ups that activation makes.
//
// A script is a table of entries. An entry names a key below the classes
// root and, optionally, one value of it; "%NAME%" in keys and values is
// replaced from the script's replacement table. Registering creates every
// key and sets every value. Unregistering goes through the table backwards:
// a key not marked noRemove is deleted with everything below it; a value of
// a noRemove key is deleted alone.
//
//     const com::RegistryEntry script[] = {
//         {"AppID", nullptr, nullptr, true},
//         {"AppID\\%APPID%", "", "Passgate"},
//     };
//     HRESULT hr = com::RunRegistryScript(script, {{"APPID", appId}}, true);
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "platform/com/com_base.h"

namespace com {

struct RegistryEntry {
    const char* key;                 // below HKEY_CLASSES_ROOT, '\'-separated
    const char* valueName = nullptr; // null: the key alone; "": its default value
    const char* value = nullptr;     // a REG_SZ text
    bool noRemove = false;           // the key is shared: unregistering keeps it
};

using Replacements = std::initializer_list<std::pair<const char*, std::string>>;

// S_OK, or the failure of the first step that failed (a registry error as
// HRESULT_FROM_WIN32; E_INVALIDARG for an unknown %NAME%). Unregistering
// what is not there is no failure.
[[nodiscard]] HRESULT RunRegistryScript(std::span<const RegistryEntry> script, Replacements replacements,
                                        bool registering);

// The keys of a server of one class, as its module registers them: the
// AppID with the module's name, the two ProgIDs (version-independent and
// ".1"), the class key with its server (LocalServer32, or InprocServer32
// with its threading model) = modulePath, the type library (version 1.0)
// and the class's interface.
struct ServerRegistration {
    CLSID clsid;
    GUID appId;
    GUID libId;
    IID iid;
    const char* appIdName;       // the AppID's default value, e.g. "Assistant"
    const char* moduleName;      // the key naming the AppID, e.g. "Assistant.EXE"
    const char* progId;          // version-independent, e.g. "VDAssistant.ComVDAssistant"
    const char* className;       // e.g. "ComVDAssistant Class"
    const char* typeLibName;     // e.g. "Assistant 1.0 Type Library"
    const char* interfaceName;   // e.g. "IComVDAssistant"
    const char* threadingModel;  // null: a local server; else an in-process one
    std::string modulePath;
};

// Registering writes the AppID, the class and type library, then the
// interface; unregistering removes the class and type library, the AppID,
// then the interface (shared keys stay). S_OK or the first failure.
// Registering refuses a module that another user could change (see
// plat::IsTrustedPath): E_ACCESSDENIED, with the path and the reason
// reported (plat::ReportRefusedPlace); a module that is not there gives
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). Nothing is written then.
[[nodiscard]] HRESULT RegisterServer(const ServerRegistration& server, bool registering);

// The registry error number as an HRESULT (0 stays S_OK).
constexpr HRESULT HresultFromWin32(long error)
{
    return error == 0 ? S_OK : Code(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

// The server registered for a class: the default value of
// CLSID\{clsid}\InprocServer32 or ...\LocalServer32, with surrounding double
// quotes taken off. REGDB_E_CLASSNOTREG when there is none;
// CO_E_APPNOTFOUND when it is not an absolute path (nothing is searched
// for on PATH).
[[nodiscard]] HRESULT FindServerPath(REFCLSID clsid, bool inproc, std::string& path);

}  // namespace com
