// The assistant program's start as a user meets it: the time from its launch
// to its ready event ("BWL_ASSISTANT_READY"), on new folders, again on the
// folders a first start made, and on folders whose event log holds many
// records (the log tab reads only its newest records, after the ready
// event). Each figure is the median and the highest of several starts; each
// start is ended with SIGTERM before the next.
//
//   assistant_start_bench              5 starts each, a log of 100,000 records
//   assistant_start_bench 9 1000000    9 starts each, a log of 1,000,000
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/assistant_ready.h"
#include "support/log_records.h"
#include "support/program_dirs.h"

namespace {

// Milliseconds from the launch to the ready event, or -1 when it did not
// come; the program is ended either way.
double StartOnce()
{
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(VD_ASSISTANT_PATH, VD_ASSISTANT_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return -1;
    const bool ready = WaitUntilAssistantReady();
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ready && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

void Report(const char* what, std::vector<double> times)
{
    if (times.empty() || std::find(times.begin(), times.end(), -1.0) != times.end()) {
        std::printf("%-44s a start failed\n", what);
        return;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-44s median %8.1f ms, highest %8.1f ms (%zu starts)\n", what, times[times.size() / 2], times.back(),
                times.size());
}

}  // namespace

int main(int argc, char** argv)
{
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int records = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;

    std::vector<double> fresh, again, large;
    for (int i = 0; i < starts; ++i) {
        ScopedProgramDirs dirs;
        fresh.push_back(StartOnce());
    }
    {
        ScopedProgramDirs dirs;
        if (StartOnce() < 0) {
            std::printf("the assistant did not start\n");
            return 1;
        }
        for (int i = 0; i < starts; ++i)
            again.push_back(StartOnce());
        if (!testdb::AddLogRecords(dirs.root() + "/data/Databases/sqlite/VdDatabase", records)) {
            std::printf("the log records could not be written (sqlite3)\n");
            return 1;
        }
        for (int i = 0; i < starts; ++i)
            large.push_back(StartOnce());
    }
    Report("new folders", fresh);
    Report("the folders of an earlier start", again);
    Report(("a log of " + std::to_string(records) + " records").c_str(), large);
    return 0;
}
