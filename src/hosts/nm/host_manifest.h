// The browser-side registration of nmVDWebClient: the native-messaging host
// manifest that tells Chromium which program to start for which extensions.
//
//   <dir>/com.vondrel.vdwebclient.json
//   {"name":"com.vondrel.vdwebclient","description":"Vondrel web client",
//    "path":"/usr/lib/vondrel/nmVDWebClient","type":"stdio",
//    "allowed_origins":["chrome-extension://glffjfikndjlpionafdicdmnabalmoec/"]}
//
// Chromium looks in "NativeMessagingHosts" of the browser profile
// (--user-data-dir) and in the system folder; the profile's wins.
#pragma once

#include <string>
#include <vector>

inline constexpr char kNativeHostName[] = "com.vondrel.vdwebclient";

// The manifest folder of a Chromium profile (its --user-data-dir).
std::string ProfileManifestFolder(const std::string& profileDir);

// True for an extension id: 32 letters 'a' to 'p'.
bool IsExtensionId(const std::string& id);

// Writes the manifest into `folder` (made when missing, parents included),
// replacing an older one in one step. The host path must be absolute and
// name an executable file; at least one valid extension id is needed (no
// wildcard origins). False with a readable reason in `error` otherwise.
// The extension ids that the manifest in `folder` allows today, in its
// order; empty when there is no manifest or it cannot be read. Origins that
// are not of the form "chrome-extension://<id>/" are left out.
std::vector<std::string> ManifestExtensionIds(const std::string& folder);

// The host path that the manifest in `folder` names; empty without one.
std::string ManifestHostPath(const std::string& folder);

// Takes the given extensions out of the manifest in `folder` (all of them
// when `extensionIds` is empty) and deletes the manifest when none is left.
// True when that is done or there was no manifest; false with a readable
// reason in `error` otherwise.
[[nodiscard]] bool RemoveHostManifest(const std::string& folder, const std::vector<std::string>& extensionIds,
                                      std::string& error);

[[nodiscard]] bool WriteHostManifest(const std::string& folder, const std::string& hostPath,
                                     const std::vector<std::string>& extensionIds, std::string& error);
