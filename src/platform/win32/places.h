// Where the program keeps its files: per-user application data, configuration
// (the registry store) and runtime objects (named events, mutexes, sockets).
#pragma once

#include <string>

namespace plat {

// ${VONDREL_DATA_DIR} or ${XDG_DATA_HOME:-$HOME/.local/share}/VDAssistant
std::string DataDir();
// ${VONDREL_CONFIG_DIR} or ${XDG_CONFIG_HOME:-$HOME/.config}/Vondrel
std::string ConfigDir();
// ${VONDREL_RUNTIME_DIR} or $XDG_RUNTIME_DIR/vondrel or /tmp/vondrel-<uid>
std::string RuntimeDir();

// Creates the folder and any missing parents with mode 0700. For the runtime
// folder the last level must end up a real directory owned by this user and
// not reachable by anyone else. Returns false (errno set) when it cannot.
[[nodiscard]] bool EnsurePrivateDir(const std::string& path);

// True for a name that can name an object in the runtime folder: 1 to 200
// letters, digits, '_', '-' and '.', not starting with '.'.
bool IsPlainObjectName(const std::string& name);

// The configuration and runtime folders, created on demand; empty text when
// the folder cannot be made safe.
std::string EnsuredConfigDir();
std::string EnsuredRuntimeDir();

}  // namespace plat
