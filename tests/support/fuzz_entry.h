// What each libFuzzer entry file of the tests does before its first input
// (from LLVMFuzzerInitialize), however it is started: by ctest or by hand.
//
//   extern "C" int LLVMFuzzerInitialize(int*, char***)
//   {
//       fuzzentry::Prepare([] { return PacketFuzzSeeds(); });
//       return 0;
//   }
//
// The run gets a home of its own below the build ("fuzz-home"), as the tests
// have theirs ("test-home"): HOME, the program's data, configuration and
// runtime folders (VONDREL_DATA_DIR, VONDREL_CONFIG_DIR, VONDREL_RUNTIME_DIR)
// point there and the user's XDG folders are unset, so what the code under
// test writes (the system log file, the event source's key in the registry
// store, the preferences) never reaches the home of whoever runs it, nor
// pushes out the assistant's own log.
//
// When VD_FUZZ_SEED_DIR names a folder, the target's seeds are written into
// it first (made when missing), "seed-1", "seed-2" and so on: given as the
// run's corpus folder too, the run starts from them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/fuzz_mutation.h"

namespace fuzzentry {

// The fuzz runs' home of the build that made the program.
inline std::string Home()
{
    return std::string(VD_BINARY_DIR) + "/fuzz-home";
}

inline void UseOwnHome()
{
    const std::string home = Home();
    std::error_code failed;
    std::filesystem::create_directories(home, failed);
    if (failed) {
        // Better no run than one that writes into the user's home.
        std::fprintf(stderr, "cannot make the fuzz run's home %s: %s\n", home.c_str(), failed.message().c_str());
        std::exit(1);
    }
    (void)::setenv("HOME", home.c_str(), 1);
    (void)::setenv("VONDREL_DATA_DIR", (home + "/data").c_str(), 1);
    (void)::setenv("VONDREL_CONFIG_DIR", (home + "/config").c_str(), 1);
    (void)::setenv("VONDREL_RUNTIME_DIR", (home + "/run").c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        (void)::unsetenv(name);
}

// `seeds` is called only when they are asked for, and after the home is set.
template <class Seeds>
void Prepare(Seeds seeds)
{
    UseOwnHome();
    const char* folder = std::getenv("VD_FUZZ_SEED_DIR");
    if (folder == nullptr || *folder == '\0') return;
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    if (failed) {
        std::fprintf(stderr, "cannot make the seed folder %s: %s\n", folder, failed.message().c_str());
        std::exit(1);
    }
    size_t written = 0;
    for (const std::vector<uint8_t>& seed : seeds())
        fuzztest::KeepSeed(seed, written);
}

}  // namespace fuzzentry
