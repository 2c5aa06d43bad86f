// python3 as an independent reference for tests: testref::RunPython runs a
// script and returns what it prints; RunPython(program, input) runs a small
// program over a text given as the file sys.argv[1], with its exit status.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell_output.h"

namespace testref {

// The system's python3 (the one the set-up installs), called directly: a
// version manager's shim in front of it on PATH costs seconds per start on a
// loaded machine. "python3" from PATH when there is none.
inline const char* PythonProgram()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string RunPython(const std::string& script)
{
    char path[] = "/tmp/vd_pyref_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return {};
    }
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    std::string out;
    if (written) {
        int status = -1;
        out = testshell::Output(std::string(PythonProgram()) + " " + path + " 2>&1", &status);
        if (status == -1)
            ADD_FAILURE() << "cannot run python3";
        else
            EXPECT_EQ(status, 0) << out;
    }
    unlink(path);
    return out;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = getenv("TZ")) mOld = old, mHadOld = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (mHadOld)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string mOld;
    bool mHadOld = false;
};

}  // namespace testref

struct PythonResult {
    int status = -1;
    std::string output;
};

inline PythonResult RunPython(const std::string& program, const std::string& input)
{
    PythonResult result;
    char path[] = "/tmp/vd_pycheck_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return result;
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << input;
    }
    char script[] = "/tmp/vd_pyscript_XXXXXX";
    fd = mkstemp(script);
    if (fd < 0) {
        unlink(path);
        return result;
    }
    close(fd);
    {
        std::ofstream out(script, std::ios::binary);
        out << program;
    }
    result.output =
        testshell::Output(std::string(testref::PythonProgram()) + " " + script + " " + path + " 2>&1", &result.status);
    unlink(path);
    unlink(script);
    return result;
}

// True when the shell found no python3 to run (a test then skips its check).
inline bool PythonMissing(const PythonResult& result)
{
    return WIFEXITED(result.status) && WEXITSTATUS(result.status) == 127;
}
