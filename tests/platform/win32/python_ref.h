// Runs a python3 script as an independent reference for tests and returns
// what it prints.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace testref {

// Every failure is reported to the running test and the output so far is returned, so callers
// still have to check how many lines they got.
inline std::string RunPython(const std::string& script)
{
    // Must be a writable array, because mkstemp puts the real name over the X characters.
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
        // Error output is merged in, so that a traceback appears in the failure message below.
        std::string command = std::string("python3 ") + path + " 2>&1";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            // pclose waits for python3 and returns its status; 0 means the script ran to its end.
            EXPECT_EQ(pclose(pipe), 0) << out;
        } else {
            ADD_FAILURE() << "cannot run python3";
        }
    }
    unlink(path);
    return out;
}

// A final newline adds no empty line at the end.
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
        // Copies the old value, since setenv may overwrite what getenv points to.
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
