// Program resources: byte arrays compiled into the program (the build turns
// each resource file into a generated source) and looked up by type and name,
// the way the program finds its own resources on Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace plat {

using ResourceBytes = std::span<const std::uint8_t>;

// Makes a resource known under (type, name). The bytes must live as long as
// the program (generated arrays do). Registering a name again replaces it.
void RegisterResource(std::string_view type, std::string_view name, ResourceBytes bytes);

// The resource of that type and name; nothing when there is none or it is empty.
std::optional<ResourceBytes> FindResource(std::string_view type, std::string_view name);

}  // namespace plat
