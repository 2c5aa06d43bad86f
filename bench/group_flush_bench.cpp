// Making a group of received files durable: the 64 files of 4 KiB a full
// group of the receiving side holds, each written and its write-back started
// as the group does, then flushed one after the other (Flush per file) or
// side by side (plat::FlushSideBySide, 8 at once), in the same run and the
// same folder. Each round writes new files, so every flush has data to wait
// for; the order of the two alternates between rounds (the machine may be
// shared). Printed: the time of the flushes of one group, lowest, median and
// highest of the rounds, and the load average at the start and the end.
//
//     group_flush_bench [folder] [rounds]     (default: a new folder below /tmp, 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/win32_files.h"

namespace {

constexpr std::size_t kGroup = 64;
constexpr std::size_t kFileSize = 4096;
constexpr unsigned kAtOnce = 8;

using Clock = std::chrono::steady_clock;

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Writes a group of new files under `folder` (names from `tag`) and starts
// their write-back; the handles stay open, as the group's do.
std::vector<plat::FileHandle> WriteGroup(const std::string& folder, const std::string& tag, std::mt19937& random)
{
    std::vector<plat::FileHandle> files(kGroup);
    std::string bytes(kFileSize, '\0');
    for (std::size_t i = 0; i < kGroup; ++i) {
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string path = folder + "/" + tag + "-" + std::to_string(i);
        std::size_t written = 0;
        if (files[i].Open(path, plat::Access::ReadWrite, plat::Disposition::CreateNew) != 0 ||
            files[i].Write(bytes.data(), bytes.size(), written) != 0 || written != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    for (plat::FileHandle& file : files)
        file.StartWriteBack();
    return files;
}

double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Serial(std::vector<plat::FileHandle>& files)
{
    const auto start = Clock::now();
    for (plat::FileHandle& file : files) {
        if (file.Flush() != 0) std::exit(1);
    }
    return Milliseconds(Clock::now() - start);
}

double SideBySide(std::vector<plat::FileHandle>& files)
{
    const auto start = Clock::now();
    for (const plat::WinError e : plat::FlushSideBySide(files, kAtOnce)) {
        if (e != 0) std::exit(1);
    }
    return Milliseconds(Clock::now() - start);
}

void Report(const char* what, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    std::printf("  %-34s lowest %7.1f ms  median %7.1f ms  highest %7.1f ms\n", what, times.front(),
                times[times.size() / 2], times.back());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder;
    bool made = false;
    if (argc > 1) {
        folder = argv[1];
    } else {
        char pattern[] = "/tmp/vd-groupflush-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        folder = pattern;
        made = true;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (rounds < 1) return 1;
    std::mt19937 random(11);
    std::vector<double> serial, sideBySide;
    std::printf("A group of %zu files of %zu bytes made durable, %d rounds, in %s\n", kGroup, kFileSize, rounds,
                folder.c_str());
    std::printf("  load average at the start: %s\n", LoadAverage().c_str());
    for (int round = 0; round < rounds; ++round) {
        const std::string tag = "r" + std::to_string(round);
        for (int side = 0; side < 2; ++side) {
            const bool serialNow = (side == 0) == (round % 2 == 0);
            std::vector<plat::FileHandle> files = WriteGroup(folder, tag + (serialNow ? "s" : "p"), random);
            (serialNow ? serial : sideBySide).push_back(serialNow ? Serial(files) : SideBySide(files));
        }
    }
    Report("one after the other", serial);
    Report("side by side (8 at once)", sideBySide);
    std::printf("  load average at the end:   %s\n", LoadAverage().c_str());
    if (made) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    } else {
        for (int round = 0; round < rounds; ++round)
            for (const char* side : {"s", "p"})
                for (std::size_t i = 0; i < kGroup; ++i) {
                    std::error_code ec;
                    std::filesystem::remove(folder + "/r" + std::to_string(round) + side + "-" + std::to_string(i), ec);
                }
    }
    return 0;
}
