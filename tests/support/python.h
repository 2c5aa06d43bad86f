// python3 as an independent reference for tests: testref::RunPython runs a
// script and returns what it prints; RunPython(program, input) runs a small
// program over a text given as the file sys.argv[1], with its exit status.
// Each run writes its files in a folder of its own below /tmp, made with
// mkdtemp, so that a case the hang watch ends inside a run leaves none of
// them (tests/support/test_main.cpp removes such a case's folders).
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
#include <utility>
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

// The files of one run of python3, in a folder of their own (`pattern`, as
// mkdtemp takes it); the files and the folder go with the object.
class PythonFiles {
public:
    explicit PythonFiles(std::string pattern) : mFolder(std::move(pattern))
    {
        if (mkdtemp(mFolder.data()) == nullptr) mFolder.clear();
    }
    ~PythonFiles()
    {
        for (const std::string& path : mFiles)
            unlink(path.c_str());
        if (!mFolder.empty()) rmdir(mFolder.c_str());
    }
    PythonFiles(const PythonFiles&) = delete;
    PythonFiles& operator=(const PythonFiles&) = delete;

    // Writes `text` to the file `name` in the folder: its path, "" when it
    // could not be written.
    std::string Write(const std::string& name, const std::string& text)
    {
        if (mFolder.empty()) return {};
        const std::string path = mFolder + "/" + name;
        mFiles.push_back(path);
        std::ofstream out(path, std::ios::binary);
        out << text;
        out.close();
        return out ? path : std::string();
    }

private:
    std::string mFolder;
    std::vector<std::string> mFiles;
};

inline std::string RunPython(const std::string& script)
{
    PythonFiles files("/tmp/vd_pyref_XXXXXX");
    const std::string path = files.Write("script.py", script);
    if (path.empty()) {
        ADD_FAILURE() << "the script could not be written below /tmp";
        return {};
    }
    int status = -1;
    std::string out = testshell::Output(std::string(PythonProgram()) + " " + path + " 2>&1", &status);
    if (status == -1)
        ADD_FAILURE() << "cannot run python3";
    else
        EXPECT_EQ(status, 0) << out;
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
    testref::PythonFiles files("/tmp/vd_pycheck_XXXXXX");
    const std::string path = files.Write("input", input), script = files.Write("check.py", program);
    if (path.empty() || script.empty()) return result;
    result.output =
        testshell::Output(std::string(testref::PythonProgram()) + " " + script + " " + path + " 2>&1", &result.status);
    return result;
}

// True when the shell found no python3 to run (a test then skips its check).
inline bool PythonMissing(const PythonResult& result)
{
    return WIFEXITED(result.status) && WEXITSTATUS(result.status) == 127;
}
