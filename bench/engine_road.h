// The engine-to-engine road of the benchmarks: files moved between this
// program's engine (the end-to-end tests' caller engine) and the test peer
// program in server mode, with the figures both sides cost. Shared by the
// transfer roads benchmark and the assistant's road benchmark.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "caller_engine.h"
#include "security/security_module.h"
#include "session/csm.h"
#include "support/peer_process.h"
#include "support/process_stat.h"

namespace roadbench {

// CPU seconds (user + system) of a process and its reaped children.
inline double CpuOf(pid_t pid)
{
    return procstat::CpuSeconds(pid, true);
}

inline double OwnCpu()
{
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(self.ru_utime) + seconds(self.ru_stime);
}

// Resident memory of a process in MiB.
inline double RssOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// Samples the highest resident memory of two processes while it lives.
class RssWatch {
public:
    RssWatch(pid_t a, pid_t b)
        : mThread([this, a, b] {
              while (!mStop) {
                  mA = std::max(mA.load(), RssOf(a));
                  mB = std::max(mB.load(), RssOf(b));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~RssWatch() { Stop(); }
    void Stop()
    {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    double A() const { return mA; }
    double B() const { return mB; }

private:
    std::atomic<bool> mStop{false};
    std::atomic<double> mA{0}, mB{0};
    std::thread mThread;
};

struct Figure {
    double seconds = 0;
    double cpu = 0;
    double rssCaller = 0;
    double rssServer = 0;
    bool ok = false;
    std::string fault;  // why it is not ok
    double load = -1;   // the system's 1-minute load average as the run began
};

inline void WriteRandom(const std::string& path, uint64_t size)
{
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t done = 0; done < size;) {
        for (uint64_t& word : block)
            word = random();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Real text: the headers below /usr/include and the texts below /usr/share/doc
// (what a plain listing of them gives, over and over), or numbered lines
// where there are none.
inline void WriteText(const std::string& path, uint64_t size)
{
    std::vector<std::string> sources;
    for (const char* root : {"/usr/include", "/usr/share/doc"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator() && sources.size() < 20000; it.increment(ec)) {
            const std::string name = it->path().string();
            const bool text = name.ends_with(".h") || name.ends_with(".txt") || name.ends_with("README") ||
                              name.ends_with(".md") || name.ends_with("copyright");
            if (text && it->is_regular_file(ec) && !it->is_symlink(ec)) sources.push_back(name);
        }
    }
    std::sort(sources.begin(), sources.end());
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    uint64_t done = 0;
    size_t next = 0;
    for (uint64_t line = 0; done < size; ++line) {
        if (!sources.empty()) {
            std::ifstream in(sources[next++ % sources.size()], std::ios::binary);
            chunk.append(std::istreambuf_iterator<char>(in), {});
        } else {
            chunk += "record " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, " +
                     std::to_string(line * 7919 % 100003) + "\n";
        }
        if (chunk.size() > (1 << 20) || done + chunk.size() >= size) {
            const uint64_t n = std::min<uint64_t>(chunk.size(), size - done);
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            done += n;
            chunk.clear();
        }
    }
}

inline bool SameFile(const std::string& a, const std::string& b)
{
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// ---- the engines

// One file, or every file below a folder (with its folders kept).
struct Load {
    std::string root;                                      // the folder the files are below
    std::vector<std::pair<std::string, std::string>> files;  // folder below root ("" for none), name
    uint64_t bytes = 0;
};

inline Load OneFile(const std::string& path)
{
    const std::filesystem::path p(path);
    return Load{p.parent_path().string(), {{"", p.filename().string()}}, std::filesystem::file_size(p)};
}

inline bool SameTree(const std::string& a, const std::string& b)
{
    return std::system(("diff -r -q -x .vdstreams '" + a + "' '" + b + "' >/dev/null 2>&1").c_str()) == 0;
}

// A trusted root folder while a run lives: the roots added meanwhile (the
// peers' certificates) are taken away at its end, so that the folder does not
// fill up over many runs (a subject hash has room for ten certificates).
class TrustedRoots {
public:
    explicit TrustedRoots(std::string folder) : mFolder(std::move(folder)), mBefore(Names()) {}
    ~TrustedRoots()
    {
        std::error_code ec;
        for (const std::string& name : Names())
            if (std::find(mBefore.begin(), mBefore.end(), name) == mBefore.end())
                std::filesystem::remove(std::filesystem::path(mFolder) / name, ec);
    }
    TrustedRoots(const TrustedRoots&) = delete;
    TrustedRoots& operator=(const TrustedRoots&) = delete;

private:
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(mFolder, ec))
            names.push_back(entry.path().filename().string());
        return names;
    }
    std::string mFolder;
    std::vector<std::string> mBefore;
};

inline Figure EngineRun(const std::string& method, bool upload, const Load& load, const std::string& work)
{
    Figure figure;
    // The calling engine trusts each peer's certificate in the data folder of
    // this process (the one the assistant road's assistant uses too).
    const char* data = std::getenv("VONDREL_DATA_DIR");
    const TrustedRoots roots(std::string(data ? data : "") + "/Security/rootCAs");
    const std::string received = work + "/engine-" + (upload ? "up" : "down");
    std::filesystem::remove_all(received);
    std::filesystem::create_directories(received);
    auto peer = peertest::StartPeer(method, {"--rights", "CFSR", "--receive", received});
    if (peer->Port() == 0) return figure;
    peertest::CallOptions options;
    options.method = method;
    options.address = peertest::LoopbackAddress(method, peer->Port(), kAutoGeneratedCommonName);
    options.endWhen = [](CSM&) { return false; };
    options.timeout = std::chrono::minutes(10);
    for (const auto& [folder, name] : load.files) {
        const std::string path = (std::filesystem::path(load.root) / folder / name).string();
        if (upload) {
            options.uploads.emplace_back(path, folder);
            continue;
        }
        if (!peer->Send("OFFER " + (folder.empty() ? std::string(".") : folder) + " " + path)) return figure;
        std::string id;
        if (!peer->WaitForLine("OFFERED ", &id)) return figure;
        options.downloads.push_back({static_cast<uint32_t>(std::stoul(id)), folder});
    }
    if (!upload) options.destPath = received;
    const double cpuBefore = OwnCpu() + CpuOf(peer->Pid());
    RssWatch rss(::getpid(), peer->Pid());
    const auto start = std::chrono::steady_clock::now();
    // The peer writes lines while it works; they are read while the call
    // runs, or the peer would stop on a full pipe.
    std::atomic<bool> ended{false};
    std::thread drain([&] {
        while (!ended)
            (void)peer->WaitForLine("END ", nullptr, std::chrono::milliseconds(200));
    });
    const peertest::CallOutcome call = peertest::CallerEngine::Call(options);
    figure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ended = true;
    drain.join();
    figure.cpu = OwnCpu() + CpuOf(peer->Pid()) - cpuBefore;
    rss.Stop();
    figure.rssCaller = rss.A();
    figure.rssServer = rss.B();
    bool same = true;
    for (const auto& [folder, name] : load.files)
        same = same && SameFile((std::filesystem::path(load.root) / folder / name).string(),
                                (std::filesystem::path(received) / folder / name).string());
    figure.ok = call.ended && call.reason == 0 && same;
    if (!figure.ok)
        figure.fault = !call.ended ? "the call did not end" : call.reason != 0 ? call.reasonText : "the files differ";
    (void)peer->Stop();
    std::filesystem::remove_all(received);
    return figure;
}

inline void Print(const char* what, const Figure& f, uint64_t size, bool memory)
{
    const double mib = static_cast<double>(size) / (1 << 20);
    const double gib = static_cast<double>(size) / (1 << 30);
    if (!f.ok) {
        std::printf("  %-44s FAILED: %s\n", what, f.fault.c_str());
        return;
    }
    std::printf("  %-44s %9.1f MiB/s  %6.2f CPU s/GiB", what, mib / f.seconds, f.cpu / gib);
    if (memory) std::printf("  RSS caller %5.1f MiB, server %5.1f MiB", f.rssCaller, f.rssServer);
    std::printf("\n");
}

}  // namespace roadbench
