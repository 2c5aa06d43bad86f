// The exports of axVDWebClient, the library's only visible names
// (ax_exports.map): the object server loads it by its registered path and
// asks DllGetClassObject for the class object of VDWebClient; vdregsvr
// registers it.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "hosts/ax/ax_control.h"

#define AX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library's own absolute path.
std::string ModulePath()
{
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    return ::realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

}  // namespace

AX_EXPORT com::HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out)
{
    return AxGetClassObject(clsid, iid, out);
}

AX_EXPORT com::HRESULT DllCanUnloadNow()
{
    return AxModuleLockCount() == 0 ? com::S_OK : com::S_FALSE;
}

AX_EXPORT com::HRESULT DllRegisterServer()
{
    const std::string path = ModulePath();
    return path.empty() ? com::E_UNEXPECTED : RegisterAxServer(path, true);
}

AX_EXPORT com::HRESULT DllUnregisterServer()
{
    const std::string path = ModulePath();
    return RegisterAxServer(path.empty() ? "-" : path, false);
}
