#include "platform/win32/link_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/win32/plat_error.h"

namespace plat {

void SplitNames(std::string_view path, std::vector<std::string>& names)
{
    for (std::size_t pos = 0; pos <= path.size();) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view name = path.substr(pos, slash - pos);
        if (!name.empty() && name != ".") names.emplace_back(name);
        pos = slash + 1;
    }
}

WinError ReadLinkTarget(int link, std::string& target)
{
    target.assign(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) return ErrnoToWin32(errno);
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return ERROR_CANT_RESOLVE_FILENAME;
    target.resize(static_cast<std::size_t>(n));
    return ERROR_SUCCESS;
}

}  // namespace plat
