// The user's road of the benchmarks: one file moved by the real assistant on
// a page's request ("StartUpload" or "StartDownload" through the registered
// proxy, as a host makes it) to or from the test peer program in server
// mode, with the figures both sides cost; and the CPU each thread of a
// process spent, by thread name. Shared by the transfer roads benchmark and
// the assistant's road benchmark.
//
// Threads: everything here runs on the benchmark's one thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_road.h"
#include "support/assistant_road.h"
#include "support/process_stat.h"

namespace roadbench {

// Samples the CPU of each thread of a process while it lives (threads that
// end before it stops are counted up to their last sample): Spent() gives
// each thread name's CPU since the watch began.
class ThreadWatch {
public:
    explicit ThreadWatch(pid_t pid) : mPid(pid)
    {
        mBefore = Sample();
        mThread = std::thread([this] {
            while (!mStop) {
                Take(Sample());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~ThreadWatch() { Stop(); }
    void Stop()
    {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    std::map<std::string, double> Spent()
    {
        Stop();
        Take(Sample());
        std::map<std::string, double> spent;
        for (const auto& [tid, named] : mLatest) {
            const auto was = mBefore.find(tid);
            const double delta = named.second - (was != mBefore.end() ? was->second.second : 0.0);
            if (delta > 0) spent[named.first] += delta;
        }
        for (auto it = spent.begin(); it != spent.end();)
            it = it->second < 0.005 ? spent.erase(it) : std::next(it);
        return spent;
    }

private:
    using Threads = std::map<std::string, std::pair<std::string, double>>;  // tid -> name, CPU s
    Threads Sample() const
    {
        Threads threads;
        const std::string tasks = "/proc/" + std::to_string(mPid) + "/task";
        DIR* folder = ::opendir(tasks.c_str());
        if (!folder) return threads;
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            // Empty once the thread has ended.
            const std::string text = procstat::ProcText(tasks + "/" + entry->d_name + "/stat");
            const size_t open = text.find('('), close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            double ticks = 0;
            for (int i = 3; fields >> field; ++i)
                if (i == 14 || i == 15) ticks += std::atof(field.c_str());
            threads[entry->d_name] = {text.substr(open + 1, close - open - 1),
                                      ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
        }
        ::closedir(folder);
        return threads;
    }
    void Take(const Threads& threads)
    {
        std::lock_guard hold(mLock);
        for (const auto& [tid, named] : threads)
            mLatest[tid] = named;
    }

    pid_t mPid;
    Threads mBefore;
    Threads mLatest;
    std::mutex mLock;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

inline std::string ThreadCpuText(const std::map<std::string, double>& spent)
{
    std::vector<std::pair<double, std::string>> sorted;
    for (const auto& [name, cpu] : spent)
        sorted.emplace_back(cpu, name);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    char item[96];
    for (const auto& [cpu, name] : sorted) {
        std::snprintf(item, sizeof item, "%s%s %.2f", text.empty() ? "" : ", ", name.c_str(), cpu);
        text += item;
    }
    return text;
}

// The test peer for a request of the assistant's: it answers the request's
// token, and over TLS each side trusts the other's certificate.
inline std::unique_ptr<PeerProcess> AssistantPeer(assistantroad::AssistantRoad& road, const std::string& method,
                                                  const std::string& receive)
{
    auto peer = std::make_unique<PeerProcess>(assistantroad::PeerArguments(method, receive, road.Certificate()));
    if (peer->Port() != 0 && method == "TCP/IP Secure" && !road.Trust(peer->DataDir() + "/Security/vdcert.pem"))
        return nullptr;
    return peer;
}

// What AssistantRun measured beyond the figure: each side's CPU by thread.
struct AssistantThreads {
    std::map<std::string, double> assistant;
    std::map<std::string, double> peer;
};

// One file moved through the assistant, from the request to
// "ConnectionClosed": uploaded to the peer, or downloaded from it into a
// folder of `work`.
inline Figure AssistantRun(assistantroad::AssistantRoad& road, const std::string& method, bool upload,
                           const std::string& file, const std::string& work, AssistantThreads* threads = nullptr)
{
    namespace fs = std::filesystem;
    Figure figure;
    const std::string received = work + "/assistant-" + (upload ? "up" : "down");
    fs::remove_all(received);
    fs::create_directories(received);
    const TrustedRoots roots(road.DataDir() + "/Security/rootCAs");
    auto peer = AssistantPeer(road, method, received);
    if (!peer || peer->Port() == 0) {
        figure.fault = "the peer did not start";
        if (!peer) figure.fault += " (its certificate could not be trusted)";
        else if (!peer->Lines().empty()) figure.fault += ": " + peer->Lines().back();
        return figure;
    }
    std::string request;
    if (upload) {
        request = assistantroad::UploadRequest({method, peer->Port()}, {{file, ""}});
    } else {
        std::string id;
        if (!peer->Send("OFFER . " + file) || !peer->WaitForLine("OFFERED ", &id)) {
            figure.fault = "the peer offered nothing";
            return figure;
        }
        request = assistantroad::DownloadRequest({method, peer->Port()}, received,
                                                 {{static_cast<uint32_t>(std::stoul(id)), ""}});
    }
    const pid_t assistant = road.AssistantPid();
    ThreadWatch assistantThreads(assistant), peerThreads(peer->Pid());
    const double cpuBefore = CpuOf(assistant) + CpuOf(peer->Pid());
    RssWatch rss(assistant, peer->Pid());
    const auto start = std::chrono::steady_clock::now();
    if (road.Execute(request) != "result 0x00000000") {
        figure.fault = "the request was refused";
        return figure;
    }
    // The peer writes a line for every block it takes: they are read while
    // the transfer runs, or the peer would stop on a full pipe.
    std::atomic<bool> ended{false};
    std::thread drain([&] {
        while (!ended)
            (void)peer->WaitForLine("END ", nullptr, std::chrono::milliseconds(200));
    });
    const std::vector<std::string> heard = road.UntilClosed(600);
    figure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (threads) {
        threads->assistant = assistantThreads.Spent();
        threads->peer = peerThreads.Spent();
    }
    figure.cpu = CpuOf(assistant) + CpuOf(peer->Pid()) - cpuBefore;
    ended = true;
    drain.join();
    rss.Stop();
    // Through the assistant the caller is the assistant.
    figure.rssCaller = rss.A();
    figure.rssServer = rss.B();
    const bool completed = std::any_of(heard.begin(), heard.end(), [](const std::string& text) {
        return text.find("\"ConnectionCompleted\"") != std::string::npos;
    });
    std::string arrived;
    // The file itself, not what the receiver keeps beside it (.vdstreams).
    for (const auto& entry : fs::recursive_directory_iterator(received))
        if (entry.is_regular_file() && entry.path().filename() == fs::path(file).filename() &&
            entry.path().string().find("/.vdstreams") == std::string::npos)
            arrived = entry.path().string();
    figure.ok = completed && !arrived.empty() && SameFile(file, arrived);
    if (!figure.ok) {
        figure.fault = completed ? "the files differ" : "not completed:";
        if (completed && !arrived.empty())
            figure.fault += " (" + std::to_string(fs::file_size(file)) + " bytes sent, " +
                            std::to_string(fs::file_size(arrived)) + " arrived)";
        else if (completed)
            figure.fault += " (nothing arrived)";
        for (const std::string& text : heard)
            if (!completed) figure.fault += " " + text;
    }
    (void)peer->Stop();
    fs::remove_all(received);
    return figure;
}

}  // namespace roadbench
