// vdregsvr: registers an in-process server in the registry store, as
// regsvr32 does on Windows.
//
//     vdregsvr [-u] <library>
//
// Loads the library by its absolute path and calls its DllRegisterServer
// (or, with -u, DllUnregisterServer). Exit status 0 when the call succeeded;
// 1 with a message on standard error otherwise.
#include "platform/com/com_base.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

int main(int argc, char** argv)
{
    const bool unregister = argc == 3 && std::strcmp(argv[1], "-u") == 0;
    if (argc != 2 && !unregister) {
        std::fprintf(stderr, "usage: vdregsvr [-u] <library>\n");
        return 1;
    }
    const char* given = argv[argc - 1];
    char path[PATH_MAX];
    if (!::realpath(given, path)) {
        std::fprintf(stderr, "vdregsvr: %s: %s\n", given, std::strerror(errno));
        return 1;
    }
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "vdregsvr: %s\n", ::dlerror());
        return 1;
    }
    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto entry = reinterpret_cast<com::HRESULT (*)()>(::dlsym(library, name));
    if (!entry) {
        std::fprintf(stderr, "vdregsvr: %s has no %s\n", path, name);
        return 1;
    }
    const com::HRESULT hr = entry();
    if (com::FAILED(hr)) {
        std::fprintf(stderr, "vdregsvr: %s failed: 0x%08X\n", name, static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}
