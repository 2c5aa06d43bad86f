/*
 * Keeps one process-wide map from type and name to a byte span, written by registration and read
 * by lookup under the same mutex; the bytes themselves are not copied.
 */
#include "platform/win32/resources.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace plat {
namespace {

struct ResourceTable {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, ResourceBytes, std::less<>> entries;
};

ResourceTable& Table()
{
    // Built on first use, so a registration made during another source's static initialisation
    // still finds a constructed table.
    static ResourceTable table;
    return table;
}

}  // namespace

void RegisterResource(std::string_view type, std::string_view name, ResourceBytes bytes)
{
    ResourceTable& table = Table();
    std::lock_guard guard(table.lock);
    table.entries[{std::string(type), std::string(name)}] = bytes;
}

std::optional<ResourceBytes> FindResource(std::string_view type, std::string_view name)
{
    ResourceTable& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.entries.find(std::pair{std::string(type), std::string(name)});
    if (it == table.entries.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace plat
