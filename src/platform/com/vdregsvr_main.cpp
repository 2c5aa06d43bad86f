// vdregsvr: registers an in-process server in the registry store, as
// regsvr32 does on Windows.
//
//     vdregsvr [-u] <library>
//     vdregsvr --check <file>
//
// Loads the library by its absolute path and calls its DllRegisterServer
// (or, with -u, DllUnregisterServer). A library that another user could
// change (it, or a folder on its way, is writable by someone else) is
// neither loaded nor registered. --check loads nothing: it says whether a
// library at the file's place would be refused so (an installer asks it
// before it copies anything there). Exit status 0 when the call succeeded
// (or the place is the user's); 1 with a message on standard error
// otherwise; 2 for a command line it does not know (--help prints the usage
// on standard output and ends with 0).
#include "platform/com/com_base.h"
#include "platform/win32/places.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

constexpr char kUsage[] =
    "usage: vdregsvr [-u] <library>\n"
    "       vdregsvr --check <file>\n"
    "  registers the in-process server <library> in the user's registry store;\n"
    "  -u removes its registration; --check loads nothing and says whether a\n"
    "  library at <file>'s place would be refused (someone else could change it)\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool unregister = argc == 3 && std::strcmp(argv[1], "-u") == 0;
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if ((argc != 2 && !unregister && !check) || argv[argc - 1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* given = argv[argc - 1];
    char path[PATH_MAX];
    if (!::realpath(given, path)) {
        std::fprintf(stderr, "vdregsvr: %s: %s\n", given, std::strerror(errno));
        return 1;
    }
    // Loading runs the library's own code in this process, and the path is
    // what every client will load.
    if (std::string why; !plat::IsTrustedPath(path, &why)) {
        std::fprintf(stderr, "vdregsvr: refused %s: %s\n", path, why.c_str());
        return 1;
    }
    if (check) return 0;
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
