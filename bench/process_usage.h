// The process's CPU time and context switches, read before and after a
// measured run: the difference is what the run cost.
#pragma once

#include <sys/resource.h>

// CPU time in seconds (user and system, all threads) and context switches
// (voluntary: a thread waited; involuntary: it was preempted).
struct Usage {
    double cpu = 0;
    double switches = 0;
};

inline Usage ProcessUsage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Usage u;
    u.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    u.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    return u;
}
