// An environment variable that a test sets or unsets for a while: the value
// it had (or its absence) comes back when the object goes. The test's thread
// only, while no other thread reads the environment.
//
//     ScopedVariable wait("VONDREL_TEST_PROXY_WAIT");
//     wait.Set("300");   // ... or wait.Set(nullptr): unset
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class ScopedVariable {
public:
    explicit ScopedVariable(std::string name) : mName(std::move(name))
    {
        if (const char* value = std::getenv(mName.c_str())) mBefore = value;
    }
    ~ScopedVariable()
    {
        if (mBefore)
            ::setenv(mName.c_str(), mBefore->c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

    // Sets the value; nullptr unsets the variable.
    void Set(const char* value)
    {
        if (value)
            ::setenv(mName.c_str(), value, 1);
        else
            ::unsetenv(mName.c_str());
    }
    void Set(const std::string& value) { Set(value.c_str()); }

private:
    std::string mName;
    std::optional<std::string> mBefore;
};
