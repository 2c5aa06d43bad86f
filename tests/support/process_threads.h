// This process's threads, each told from a later one that takes its id (by
// its start time), for tests of what a call leaves running. Threads that
// earlier tests left ending are in the list taken first and do not count:
//
//     const ProcessThreads before = ThreadsNow();
//     ... the case starts connections and ends them ...
//     EXPECT_TRUE(NoThreadMadeSince(before)) << ThreadsMadeSince(before);
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/hang_limit.h"
#include "support/process_stat.h"

// A thread: its id and its start time (field 22 of its stat line).
using ProcessThread = std::pair<std::string, std::string>;
using ProcessThreads = std::set<ProcessThread>;

// The threads of this process now; one that ends while they are listed is
// left out.
inline ProcessThreads ThreadsNow()
{
    ProcessThreads threads;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::vector<std::string> fields = procstat::FieldsOf(it->path().string() + "/stat");
        if (fields.size() > 19) threads.insert({it->path().filename().string(), fields[19]});
    }
    return threads;
}

// The threads running now that were not in `before` ("4242 4242" for
// "<id> <start time>", one a line); empty when there are none.
inline std::string ThreadsMadeSince(const ProcessThreads& before)
{
    std::string made;
    for (const ProcessThread& thread : ThreadsNow())
        if (before.count(thread) == 0) made += thread.first + " " + thread.second + "\n";
    return made;
}

// True once every thread the process runs was in `before` (a thread just
// joined may still be listed for a moment); false when the hang limit passed
// first.
inline bool NoThreadMadeSince(const ProcessThreads& before)
{
    return testlimits::WaitUntil([&] { return ThreadsMadeSince(before).empty(); }, std::chrono::milliseconds(1));
}
