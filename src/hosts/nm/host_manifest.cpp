/*
 * Reads, writes and removes the JSON manifest that names the host program and the extensions
 * allowed to start it. The file is the only state: each call reads it afresh through ReadManifest,
 * and a missing or malformed one counts as empty. Writing replaces the whole list, so callers
 * wanting to keep ids must first fetch them with ManifestExtensionIds, as RemoveHostManifest does
 * before it writes back the ids that stay.
 */
#include "hosts/nm/host_manifest.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>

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

// Makes each prefix of the path in turn: "/a/b" gives "/a", then "/a/b". The search starts at 1 so
// that a leading slash yields no empty first part. EEXIST passes, which lets existing parents and
// repeated runs through.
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

std::string ManifestPath(const std::string& folder)
{
    return folder + "/" + kNativeHostName + ".json";
}

// lstat does not follow a symbolic link, so a link at the manifest's path counts as no manifest,
// as does anything else but a regular file.
JsonPtr ReadManifest(const std::string& folder)
{
    struct stat info {};
    const std::string path = ManifestPath(folder);
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return JsonPtr();
    JsonPtr manifest(json_object_from_file(path.c_str()));
    if (!manifest || !json_object_is_type(manifest.get(), json_type_object)) return JsonPtr();
    return manifest;
}

}  // namespace

std::vector<std::string> ManifestExtensionIds(const std::string& folder)
{
    std::vector<std::string> ids;
    JsonPtr manifest = ReadManifest(folder);
    json_object* origins = nullptr;
    if (!manifest || !json_object_object_get_ex(manifest.get(), "allowed_origins", &origins) ||
        !json_object_is_type(origins, json_type_array))
        return ids;
    static constexpr std::string_view kScheme = "chrome-extension://";
    for (size_t i = 0; i < json_object_array_length(origins); ++i) {
        const char* text = json_object_get_string(json_object_array_get_idx(origins, i));
        const std::string_view origin = text ? text : "";
        if (!origin.starts_with(kScheme) || !origin.ends_with("/")) continue;
        // The id is what lies between scheme and final slash: 52 characters less 19 and 1 leave
        // 32. The bare scheme also ends in "/"; its count wraps to the maximum, the result is
        // empty, and IsExtensionId drops it.
        const std::string id(origin.substr(kScheme.size(), origin.size() - kScheme.size() - 1));
        if (IsExtensionId(id)) ids.push_back(id);
    }
    return ids;
}

std::string ManifestHostPath(const std::string& folder)
{
    JsonPtr manifest = ReadManifest(folder);
    json_object* path = nullptr;
    if (!manifest || !json_object_object_get_ex(manifest.get(), "path", &path)) return std::string();
    const char* text = json_object_get_string(path);
    return text ? text : "";
}

bool RemoveHostManifest(const std::string& folder, const std::vector<std::string>& extensionIds, std::string& error)
{
    // Stays empty when no ids are given, which leads straight to the deletion below.
    std::vector<std::string> kept;
    if (!extensionIds.empty())
        for (const std::string& id : ManifestExtensionIds(folder))
            if (std::find(extensionIds.begin(), extensionIds.end(), id) == extensionIds.end()) kept.push_back(id);
    // The host path is read back before the file is replaced, and passes WriteHostManifest's
    // checks again.
    if (!kept.empty()) return WriteHostManifest(folder, ManifestHostPath(folder), kept, error);
    const std::string path = ManifestPath(folder);
    if (plat::sys::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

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
    // The manifest owns the array from here on, so the early return for a bad id releases both.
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

    // Nothing on disk is touched until every argument has passed.
    if (!MakeFolders(folder, error)) return false;
    const std::string target = ManifestPath(folder);
    // The temporary file sits in the same folder because rename replaces a file in one step only
    // within a filesystem. The process id keeps concurrent writers apart.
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
    // The umask may have narrowed the mode given to open (077 leaves 0600); fchmod makes the
    // manifest readable to all. Closing before the rename lets a late write error still keep the
    // old manifest in place.
    written = written && ::fchmod(file.Get(), 0644) == 0 && file.Close() == 0;
    if (!written || plat::sys::rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target + ": " + std::strerror(errno);
        (void)plat::sys::unlink(temporary.c_str());
        return false;
    }
    return true;
}
