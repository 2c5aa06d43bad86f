// A shell command's standard output, for tests that check against outside
// tools (sqlite3, python3, openssl):
//
//   EXPECT_EQ(testshell::Output("sqlite3 '" + file + "' 'PRAGMA journal_mode'"), "wal\n");
//
// With `status`, the command's wait status from pclose (-1 when it could not
// be started). Standard error is not caught unless the command redirects it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace testshell {

inline std::string Output(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr) *status = rc;
    return out;
}

}  // namespace testshell
