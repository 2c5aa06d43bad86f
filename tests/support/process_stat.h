// A process's line in /proc/<pid>/stat, for tests and benchmarks that watch
// another process: its state and the processor time it has had.
//
// A process may end, and be reaped, at any moment while it is read: between
// the open and the read, its /proc files fail with ESRCH or vanish. What it
// reads then is what a process that ended reads: nothing (an empty text,
// no fields), never an exception.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace procstat {

// The whole of a file below /proc ("/proc/<pid>/stat", a thread's
// "/proc/<pid>/task/<tid>/stat"), read with read(2); empty when it cannot be
// opened or read to its end, as once its process has ended.
inline std::string ProcText(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) text.clear();
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

// The fields of a stat file (`statPath`) after the command name, as proc(5)
// numbers them from 3 (the state) on: [0] is field 3. Empty once the
// process or thread is gone.
inline std::vector<std::string> FieldsOf(const std::string& statPath)
{
    const std::string text = ProcText(statPath);
    // The command name may hold spaces and parentheses: it ends at the last ')'.
    const size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos || close + 2 > text.size()) return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// FieldsOf the process's /proc/<pid>/stat: Fields(pid)[0] is its state.
inline std::vector<std::string> Fields(pid_t pid)
{
    return FieldsOf("/proc/" + std::to_string(pid) + "/stat");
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
