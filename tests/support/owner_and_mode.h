// The owner and permission bits of a file, as tests compare them:
//
//     EXPECT_EQ(testfiles::OwnerAndMode(path), std::to_string(::getuid()) + " 0600");
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace testfiles {

// The owner and permission bits of `path` (links not followed):
// "<uid> <mode>" with the mode in four octal digits, or "missing".
inline std::string OwnerAndMode(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[64];
    std::snprintf(text, sizeof text, "%u %04o", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

}  // namespace testfiles
