// A temporary folder that the program's data, configuration and runtime
// folders point into for the life of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class ScopedProgramDirs {
public:
    ScopedProgramDirs()
    {
        char pattern[] = "/tmp/vdtest-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("VONDREL_DATA_DIR", (root_ + "/data").c_str(), 1);
        ::setenv("VONDREL_CONFIG_DIR", (root_ + "/config").c_str(), 1);
        ::setenv("VONDREL_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    }
    ~ScopedProgramDirs()
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};
