// The exports of libPassgate.so, the library's only visible names: the
// object server loads it by its registered path and asks DllGetClassObject
// for the class object of AssistantProxy; vdregsvr registers it.
#include "passgate/assistant_proxy.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

#define PASSGATE_EXPORT extern "C" __attribute__((visibility("default")))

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

PASSGATE_EXPORT com::HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out)
{
    return PassgateGetClassObject(clsid, iid, out);
}

PASSGATE_EXPORT com::HRESULT DllCanUnloadNow()
{
    return PassgateLockCount() == 0 ? com::S_OK : com::S_FALSE;
}

PASSGATE_EXPORT com::HRESULT DllRegisterServer()
{
    const std::string path = ModulePath();
    return path.empty() ? com::E_UNEXPECTED : RegisterPassgateServer(path, true);
}

PASSGATE_EXPORT com::HRESULT DllUnregisterServer()
{
    const std::string path = ModulePath();
    return RegisterPassgateServer(path.empty() ? "-" : path, false);
}
