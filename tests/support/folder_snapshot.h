// What a folder tree holds, to show that nothing in it changed: every entry
// (links not followed) with its kind, size, mode, owner, modification time
// and, for a plain file, its bytes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "support/temp_folder.h"

namespace fscore_test {

// Entry path (relative to the tree's root) -> what stands there.
using FolderSnapshot = std::map<std::string, std::string>;

inline FolderSnapshot SnapshotOf(const std::string& root)
{
    FolderSnapshot snapshot;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) what += " " + Read(path);
        snapshot[path.substr(root.size())] = what;
    }
    return snapshot;
}

}  // namespace fscore_test
