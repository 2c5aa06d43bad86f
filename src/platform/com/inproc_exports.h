// The four exports of an in-process server library, the only names it shows
// (its version script hides the rest): the object server loads the library
// by its registered path and asks DllGetClassObject for a class object;
// DllCanUnloadNow answers S_OK once nothing holds the library; vdregsvr
// calls DllRegisterServer or DllUnregisterServer, which register the
// library's own absolute path.
//
//     VD_INPROC_SERVER_EXPORTS(PassgateGetClassObject, PassgateLockCount, RegisterPassgateServer)
//
// with   com::HRESULT getClassObject(REFCLSID, REFIID, void**);
//        long lockCount();
//        com::HRESULT registerServer(const std::string& modulePath, bool registering);
#pragma once

#include <string>

#include "platform/com/com_base.h"
#include "platform/win32/plat_log.h"

#define VD_INPROC_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

#define VD_INPROC_SERVER_EXPORTS(getClassObject, lockCount, registerServer)                                  \
    VD_INPROC_SERVER_EXPORT com::HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out)    \
    {                                                                                                         \
        return getClassObject(clsid, iid, out);                                                               \
    }                                                                                                         \
    VD_INPROC_SERVER_EXPORT com::HRESULT DllCanUnloadNow()                                                    \
    {                                                                                                         \
        return lockCount() == 0 ? com::S_OK : com::S_FALSE;                                                   \
    }                                                                                                         \
    VD_INPROC_SERVER_EXPORT com::HRESULT DllRegisterServer()                                                  \
    {                                                                                                         \
        const std::string path = plat::ModuleFilePath(reinterpret_cast<const void*>(&DllRegisterServer));     \
        return path.empty() ? com::E_UNEXPECTED : registerServer(path, true);                                 \
    }                                                                                                         \
    VD_INPROC_SERVER_EXPORT com::HRESULT DllUnregisterServer()                                                \
    {                                                                                                         \
        const std::string path = plat::ModuleFilePath(reinterpret_cast<const void*>(&DllUnregisterServer));   \
        return registerServer(path.empty() ? "-" : path, false);                                              \
    }
