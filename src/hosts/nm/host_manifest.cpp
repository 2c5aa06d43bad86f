#include "hosts/nm/host_manifest.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/sys_calls.h"
#include "platform/win32/unique_fd.h"
#include "webclient/webclient_json.h"

std::string ProfileManifestFolder(const std::string& profileDir)
{
    return profileDir + "/NativeMessagingHosts";
}

bool IsExtensionId(const std::string& id)
{
    if (id.size() != 32) return false;
    for (char c : id)
        if (c < 'a' || c > 'p') return false;
    return true;
}

namespace {

bool MakeFolders(const std::string& folder, std::string& error)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && plat::sys::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot make " + part + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

bool WriteHostManifest(const std::string& folder, const std::string& hostPath,
                       const std::vector<std::string>& extensionIds, std::string& error)
{
    if (hostPath.empty() || hostPath.front() != '/') {
        error = "the host path must be absolute: " + hostPath;
        return false;
    }
    if (::access(hostPath.c_str(), X_OK) != 0) {
        error = "the host is not an executable file: " + hostPath;
        return false;
    }
    if (extensionIds.empty()) {
        error = "no extension id given";
        return false;
    }
    JsonPtr manifest(json_object_new_object());
    json_object* origins = json_object_new_array();
    json_object_object_add(manifest.get(), "name", json_object_new_string(kNativeHostName));
    json_object_object_add(manifest.get(), "description", json_object_new_string("Vondrel web client"));
    json_object_object_add(manifest.get(), "path", json_object_new_string(hostPath.c_str()));
    json_object_object_add(manifest.get(), "type", json_object_new_string("stdio"));
    json_object_object_add(manifest.get(), "allowed_origins", origins);
    for (const std::string& id : extensionIds) {
        if (!IsExtensionId(id)) {
            error = "not an extension id: " + id;
            return false;
        }
        json_object_array_add(origins, json_object_new_string(("chrome-extension://" + id + "/").c_str()));
    }
    const std::string text =
        json_object_to_json_string_ext(manifest.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE) +
        std::string("\n");

    if (!MakeFolders(folder, error)) return false;
    const std::string target = folder + "/" + kNativeHostName + ".json";
    const std::string temporary = target + ".tmp" + std::to_string(::getpid());
    plat::UniqueFd file(
        plat::sys::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool written = file.Ok();
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t n = plat::sys::write(file.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    written = written && ::fchmod(file.Get(), 0644) == 0 && file.Close() == 0;
    if (!written || plat::sys::rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target + ": " + std::strerror(errno);
        (void)plat::sys::unlink(temporary.c_str());
        return false;
    }
    return true;
}
