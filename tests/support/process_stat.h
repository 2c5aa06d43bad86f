// A process's line in /proc/<pid>/stat, for tests and benchmarks that watch
// another process: its state and the processor time it has had.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace procstat {

// The fields after the command name, as proc(5) numbers them from 3 (the
// state) on: Fields(pid)[0] is field 3. Empty once the process is gone.
inline std::vector<std::string> Fields(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: it ends at the last ')'.
    const size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos || close + 2 > text.size()) return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// Clock ticks of processor time (user and system, fields 14 and 15), with
// those of its reaped children (16 and 17) when asked; 0 when it is gone.
inline long CpuTicks(pid_t pid, bool withChildren = false)
{
    const std::vector<std::string> fields = Fields(pid);
    const size_t last = withChildren ? 17 : 15;
    long ticks = 0;
    for (size_t field = 14; field <= last && field - 3 < fields.size(); ++field)
        ticks += std::stol(fields[field - 3]);
    return ticks;
}

inline double CpuSeconds(pid_t pid, bool withChildren = false)
{
    return static_cast<double>(CpuTicks(pid, withChildren)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace procstat
