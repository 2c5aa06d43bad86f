// The environment of a program that a test forks and execs: this process's,
// with one variable set ("NAME=value" in place of any NAME it had). It is
// made before the fork, so that the child only execs.
//
//   ExecEnvironment environment("TMPDIR=/tmp/x");
//   if (::fork() == 0) ::execve(path, argv, environment.Pointers());
//
// Pointers() stays valid while the object lives; one owner, not copyable.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

class ExecEnvironment {
public:
    explicit ExecEnvironment(const std::string& assignment)
    {
        const std::string name = assignment.substr(0, assignment.find('=') + 1);
        mTexts.push_back(assignment);
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind(name, 0) != 0) mTexts.push_back(*e);
        for (std::string& text : mTexts)
            mPointers.push_back(text.data());
        mPointers.push_back(nullptr);
    }
    ExecEnvironment(const ExecEnvironment&) = delete;
    ExecEnvironment& operator=(const ExecEnvironment&) = delete;

    // The null-ended array execve takes.
    char** Pointers() { return mPointers.data(); }

private:
    std::vector<std::string> mTexts;
    std::vector<char*> mPointers;
};
