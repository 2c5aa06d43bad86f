// Small helpers of the node, walk, copy and cabinet tests: a temporary folder
// per test and file contents.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "support/shell_output.h"

namespace fsnodes_test {

namespace fs = std::filesystem;

// The whole file ("" when it cannot be read), read in one go.
inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

inline void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Extracted support files are private: the TLS configuration 0600 and the
// root certificate folder 0700, below the data folder `data`.
inline void ExpectPrivateModes(const fs::path& data)
{
    struct stat st {};
    ASSERT_EQ(::stat((data / "Security/openssl.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((data / "Security/rootCAs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A fresh folder below /tmp, removed after the test; the program's data
// folder points into it.
class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vd-fsnodes-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mRoot = fs::path(pattern);
        ::setenv("VONDREL_DATA_DIR", (mRoot / "appdata").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::permissions(mRoot, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(mRoot, ec);
    }

    const fs::path& Root() const { return mRoot; }

    fs::path mRoot;
};

}  // namespace fsnodes_test
