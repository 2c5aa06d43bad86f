// vd-nm-manifest: registers nmVDWebClient with Chromium for one or more
// extensions by writing its native-messaging host manifest.
//
//   vd-nm-manifest --profile <user-data-dir> --extension <id> [--extension <id>...] [--host <path>]
//   vd-nm-manifest --dir <manifest folder>   --extension <id> ...
//   vd-nm-manifest --dir <manifest folder>   --remove [--extension <id>...]
//
// Without --host the host is the nmVDWebClient beside this program. The
// extensions a manifest already allows stay allowed beside the new ones.
// --remove takes the extensions named out again (all without --extension)
// and deletes the manifest once none is left.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hosts/nm/host_manifest.h"
#include "platform/win32/win32_files.h"

namespace {

constexpr char kUsage[] =
    "usage: vd-nm-manifest (--profile <user-data-dir> | --dir <folder>) --extension <id>... [--host <path>]\n"
    "       vd-nm-manifest (--profile <user-data-dir> | --dir <folder>) --remove [--extension <id>...]\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder, host;
    std::vector<std::string> extensions;
    bool remove = false;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--remove") {
            remove = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (option == "--profile")
            folder = ProfileManifestFolder(value);
        else if (option == "--dir")
            folder = value;
        else if (option == "--extension")
            extensions.push_back(value);
        else if (option == "--host")
            host = value;
        else
            return Usage();
    }
    if (folder.empty() || (remove && !host.empty())) return Usage();
    std::string error;
    if (remove) {
        if (!RemoveHostManifest(folder, extensions, error)) {
            std::fprintf(stderr, "vd-nm-manifest: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    std::vector<std::string> allowed = ManifestExtensionIds(folder);
    for (const std::string& id : extensions)
        if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) allowed.push_back(id);
    if (host.empty()) {
        const std::string self = plat::ProgramFilePath();
        host = self.substr(0, self.rfind('/') + 1) + "nmVDWebClient";
    }
    if (extensions.empty()) return Usage();
    if (!WriteHostManifest(folder, host, allowed, error)) {
        std::fprintf(stderr, "vd-nm-manifest: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s/%s.json\n", folder.c_str(), kNativeHostName);
    return 0;
}
