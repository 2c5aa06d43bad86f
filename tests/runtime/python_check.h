// Runs a small python3 program over a text, as an independent parser for
// tests: the text goes to a temporary file whose path is sys.argv[1]; the
// program's standard output comes back.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

struct PythonResult {
    int status = -1;
    std::string output;
};

inline bool PythonAvailable()
{
    return std::system("python3 -c 'import json, xml.etree.ElementTree' 2>/dev/null") == 0;
}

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
    std::string command = std::string("python3 ") + script + " " + path + " 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk;
        size_t n;
        while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
            result.output.append(chunk.data(), n);
        result.status = pclose(pipe);
    }
    unlink(path);
    unlink(script);
    return result;
}
