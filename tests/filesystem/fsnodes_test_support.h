// Small helpers of the node, walk, copy and cabinet tests: a temporary folder
// per test, file contents, and running a command for its output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

// Runs a shell command; its standard output, and its exit status in `status`.
inline std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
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
