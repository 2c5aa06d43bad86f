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
[[nodiscard]] bool WriteHostManifest(const std::string& folder, const std::string& hostPath,
                                     const std::vector<std::string>& extensionIds, std::string& error);
