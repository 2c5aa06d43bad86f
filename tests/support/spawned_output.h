// Starting a program for a test, its output kept in a file:
//
//   const pid_t pid = testspawn::SpawnWithOutput({"socat", "-V"}, work + "/socat.log");
//   if (pid < 0) ... // not started
//
// The caller waits for the process (waitpid) or ends it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace testspawn {

// Starts `argv` (its first word looked up in PATH unless it holds a '/')
// with its standard input from /dev/null and its standard output and errors
// in `outputFile` (made new or emptied, mode 0600). Its process id; -1 when
// it could not be started, with posix_spawn's error in `error` (when given).
inline pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::string& outputFile, int* error = nullptr)
{
    std::vector<char*> args;
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = args[0] ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    if (error) *error = spawned;
    return spawned == 0 ? pid : -1;
}

}  // namespace testspawn
