// A temporary folder per test (shared by the file and platform tests) and small
// file utilities on native paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "platform/win32/utf.h"

namespace fscore_test {

namespace stdfs = std::filesystem;

inline std::u16string W(const std::string& utf8)
{
    return plat::Utf8ToUtf16Lenient(utf8);
}

inline std::string N(const std::u16string& wide)
{
    return plat::Utf16ToUtf8Lenient(wide);
}

// The whole file ("" when it cannot be read), read in one go.
inline std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

inline void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned Mode(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A fresh folder per test (realpath form), removed afterwards even when it
// holds read-only files.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vd-fscore-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = stdfs::canonical(pattern).string();
    }
    void TearDown() override
    {
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(root_, ec);
             !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink()) ::chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
        stdfs::remove_all(root_, ec);
    }
    std::string P(const std::string& relative) const { return root_ + "/" + relative; }
    std::u16string WP(const std::string& relative) const { return W(P(relative)); }

    std::string root_;
};

}  // namespace fscore_test
