// Gives a file an access control list for a test, as setfacl would, without
// needing the acl tools: the "system.posix_acl_access" attribute in the
// kernel's layout (a 4-byte version 2, then 8-byte entries of a 2-byte tag,
// 2-byte permissions and a 4-byte id, little-endian).
//
//   SetAccessList(folder, {{kAclOwner, 7, 0}, {kAclUser, 7, 65534}, {kAclOwningGroup, 5, 0},
//                          {kAclMask, 7, 0}, {kAclOthers, 5, 0}});
//
// The owner of a file may set its list; the file system must keep them
// (ext4 and tmpfs do).
#pragma once

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

inline constexpr uint32_t kAclOwner = 0x01, kAclUser = 0x02, kAclOwningGroup = 0x04, kAclGroup = 0x08,
                          kAclMask = 0x10, kAclOthers = 0x20;

// (tag, permissions as rwx bits, id) entries.
inline void SetAccessList(const std::string& path, const std::vector<std::array<uint32_t, 3>>& entries)
{
    std::vector<unsigned char> bytes = {2, 0, 0, 0};
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0)
        << path << ": " << std::strerror(errno);
}
