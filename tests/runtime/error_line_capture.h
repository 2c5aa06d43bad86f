// Test support for code that reports errors through the system logger: the
// logger writes into a private temporary data folder, and its error lines
// (every line that is not a debug line) can be captured and taken.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/sys_logger.h"

namespace error_lines {

// Points the program's data folder at a fresh temporary folder, once per test
// program, and removes that folder with everything the logger wrote when the
// program ends. A death test's child (this program run again, which ends
// without cleaning up) uses its parent's folder, which the parent removes.
class PrivateDataDir {
public:
    PrivateDataDir()
    {
        if (const char* inherited = std::getenv("VD_TEST_LOGGER_FOLDER")) {
            setenv("VONDREL_DATA_DIR", inherited, 1);
            return;
        }
        char folder[] = "/tmp/vd-logger-test-XXXXXX";
        if (!mkdtemp(folder)) return;
        mFolder = folder;
        setenv("VONDREL_DATA_DIR", folder, 1);
        setenv("VD_TEST_LOGGER_FOLDER", folder, 1);
    }
    ~PrivateDataDir()
    {
        std::error_code ignored;
        if (!mFolder.empty()) std::filesystem::remove_all(mFolder, ignored);
    }
    PrivateDataDir(const PrivateDataDir&) = delete;
    PrivateDataDir& operator=(const PrivateDataDir&) = delete;

private:
    std::string mFolder;
};
inline const PrivateDataDir kPrivateDataDir;

inline std::mutex gLock;
inline std::vector<std::string> gLines;

inline void Capture(unsigned, const char*, const char* line, uint32_t)
{
    std::lock_guard hold(gLock);
    gLines.push_back(line);
}

// The lines captured since the last call.
inline std::vector<std::string> Take()
{
    std::lock_guard hold(gLock);
    return std::exchange(gLines, {});
}

// Captures error lines for the life of the object.
class Capturing {
public:
    Capturing()
    {
        Take();
        CVDSysLogger::SetDatabaseSink(Capture);
    }
    ~Capturing() { CVDSysLogger::SetDatabaseSink(nullptr); }
    Capturing(const Capturing&) = delete;
    Capturing& operator=(const Capturing&) = delete;
};

}  // namespace error_lines
