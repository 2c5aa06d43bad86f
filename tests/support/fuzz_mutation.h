// The mutations of the bounded fuzz loops that every build runs (the session
// packet layer's and the transfer layouts'): bit flips, interesting bytes,
// deletions, insertions, cuts, repeated pieces and big-endian edge values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fuzztest {

inline std::vector<uint8_t> Mutate(std::vector<uint8_t> input, std::mt19937& random)
{
    const int rounds = 1 + static_cast<int>(random() % 4);
    for (int r = 0; r < rounds; ++r) {
        if (input.empty()) input.push_back(0);
        const size_t at = random() % input.size();
        switch (random() % 7) {
            case 0:
                input[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1: {
                static const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x26, 0x2C};
                input[at] = interesting[random() % sizeof interesting];
                break;
            }
            case 2:
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 3:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
                break;
            case 4:
                input.resize(at + 1);
                break;
            case 5: {
                // Repeat a piece (duplicated frames, doubled tags).
                const size_t length = std::min<size_t>(1 + random() % 64, input.size() - at);
                std::vector<uint8_t> piece(input.begin() + static_cast<std::ptrdiff_t>(at),
                                           input.begin() + static_cast<std::ptrdiff_t>(at + length));
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(random() % input.size()), piece.begin(),
                             piece.end());
                break;
            }
            case 6: {
                // A big-endian 16- or 32-bit field set to an edge value.
                static const uint32_t edges[] = {0,          1,          37,  38,    0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                                 0x7FFFFFFF, 0xFFFFFFFF, 160, 32767, 8192,   14999,  32000};
                const uint32_t value = edges[random() % (sizeof edges / sizeof edges[0])];
                if (at + 4 <= input.size()) {
                    input[at] = static_cast<uint8_t>(value >> 24);
                    input[at + 1] = static_cast<uint8_t>(value >> 16);
                    input[at + 2] = static_cast<uint8_t>(value >> 8);
                    input[at + 3] = static_cast<uint8_t>(value);
                }
                break;
            }
        }
    }
    return input;
}

// How many inputs a bounded loop runs: the number in the environment
// variable `variable` when it is set, `fallback` otherwise.
inline int Runs(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    return text ? std::atoi(text) : fallback;
}

// Writes `seed` as the next file "seed-<n>" of the folder that
// VD_FUZZ_SEED_DIR names, when it is set: the libFuzzer build's first
// corpus. `written` counts the files a test wrote so far.
inline void KeepSeed(const std::vector<uint8_t>& seed, size_t& written)
{
    const char* folder = std::getenv("VD_FUZZ_SEED_DIR");
    if (!folder) return;
    std::ofstream(std::string(folder) + "/seed-" + std::to_string(++written), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
}

}  // namespace fuzztest
