// The headline benchmark: one file of 1 GiB moved over TCP and TLS on
// 127.0.0.1, up and down, incompressible and text, on two roads: between two
// engines (this program as the caller, the test peer program as the server),
// and the user's road, through the real assistant on a page's request (the
// registered proxy's "StartUpload" or "StartDownload", as the README's shell
// example makes it) to the same test peer; beside scp to an sshd that this
// program starts on 127.0.0.1 (cipher aes128-gcm, a key made for the run).
// The same again in a network namespace of its own whose loopback is shaped
// to 1 Gbit/s (unshare -n, tc tbf); both roads over UDT beside UDT's own
// sample programs sendfile and recvfile (built from libudt-dev's examples)
// moving the same file; 1,000 files of 4 KiB in nested folders beside
// scp -r; and the assistant's resident memory after each of several
// transfers. Each case runs in rounds (three by default), the roads
// alternated within a round; printed per road: the median round's MiB/s, CPU
// seconds per GiB of both sides together, and for the engines the resident
// memory of each side at its highest during the transfer, then every
// round's MiB/s with the load average it began under; a closing note sets
// the median of the rounds' ratios against each goal. On loopback the file
// cases also time the disk alone: the file copied into the work folder,
// written back as it goes and flushed at its end, as a receiving engine
// makes each file durable before it acknowledges it. scp does not wait for
// the disk; where the disk is slower than the network, that is the bound of
// a receive.
//
//   transfer_roads_bench            1 GiB files
//   VD_BENCH_MIB=256 transfer_roads_bench
//   VD_BENCH_CASES=tree,udt transfer_roads_bench   only some sets (files, udt,
//                                   tree, memory, shaped; all by default)
//   VD_BENCH_DATA=text transfer_roads_bench   the file sets with one kind of
//                                   data only (incompressible or text)
//   VD_BENCH_ROADS=assistant transfer_roads_bench   one road only (engine or
//                                   assistant; both by default)
//   VD_BENCH_ROUNDS=1 transfer_roads_bench   rounds per case (3 by default)
//   TMPDIR=/dev/shm transfer_roads_bench   the work folder (files sent and
//                                   received) below TMPDIR (/tmp by default)
//   VD_BENCH_THREADS=1 transfer_roads_bench   also prints the CPU of each
//                                   thread of the assistant and the peer per
//                                   transfer through the assistant
//   VD_BENCH_STATS=1 transfer_roads_bench   also prints the caller engine's
//                                   transfer statistics (its timers: where
//                                   each of its pipelines waited) per transfer
//
// Without /usr/sbin/sshd (Debian's openssh-server) the scp lines say so and
// the engine lines stand alone; without unshare and tc (or the right to make
// a network namespace) the shaped set says so and is left out; without the
// UDT samples their line says so.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "assistant_run.h"
#include "caller_engine.h"
#include "engine_road.h"
#include "platform/win32/win32_files.h"
#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_stats.h"
#include "transfer/transfer_threads.h"
#include "security/security_module.h"
#include "session/csm.h"
#include "support/peer_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace roadbench;

double ChildrenCpu()
{
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(children.ru_utime) + seconds(children.ru_stime);
}

// ---- UDT's sample programs

#if defined(VD_UDT_SENDFILE) && defined(VD_UDT_RECVFILE)
// recvfile fetches the file from sendfile (a server that never ends: stopped
// here), both on 127.0.0.1.
Figure UdtSamplesRun(const std::string& file, const std::string& work)
{
    Figure figure;
    const auto port = static_cast<uint16_t>(40000 + ::getpid() % 20000);
    std::fflush(stdout);
    const pid_t server = ::fork();
    if (server == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
        ::execl(VD_UDT_SENDFILE, VD_UDT_SENDFILE, std::to_string(port).c_str(), nullptr);
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string target = work + "/udt-sample.bin";
    const double before = ChildrenCpu() + CpuOf(server);
    const auto start = Clock::now();
    const std::string command = std::string(VD_UDT_RECVFILE) + " 127.0.0.1 " + std::to_string(port) + " '" + file +
                                "' '" + target + "' >/dev/null 2>&1";
    const bool fetched = std::system(command.c_str()) == 0;
    figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.cpu = ChildrenCpu() + CpuOf(server) - before;
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    figure.ok = fetched && SameFile(file, target);
    fs::remove(target);
    return figure;
}
#endif

// ---- scp

class Sshd {
public:
    explicit Sshd(const std::string& work) : mWork(work)
    {
        if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/scp", X_OK) != 0) return;
        fs::create_directories("/run/sshd");
        const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f ";
        if (std::system((keygen + work + "/host_key").c_str()) != 0) return;
        if (std::system((keygen + work + "/client_key").c_str()) != 0) return;
        fs::copy_file(work + "/client_key.pub", work + "/authorized_keys", fs::copy_options::overwrite_existing);
        mPort = static_cast<uint16_t>(20000 + ::getpid() % 20000);
        std::ofstream(work + "/sshd_config") << "Port " << mPort << "\nListenAddress 127.0.0.1\nHostKey " << work
                                             << "/host_key\nAuthorizedKeysFile " << work
                                             << "/authorized_keys\nPidFile " << work
                                             << "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                                "PasswordAuthentication no\nCiphers aes128-gcm@openssh.com\n"
                                                "Subsystem sftp internal-sftp\n";
        const std::string config = work + "/sshd_config", log = work + "/sshd.log";
        std::fflush(stdout);
        mPid = ::fork();
        if (mPid == 0) {
            if (FILE* out = std::freopen(log.c_str(), "w", stderr); out == nullptr) ::_exit(127);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once scp of a small file goes through.
        const std::string probe = work + "/probe";
        std::ofstream(probe) << "probe";
        for (int i = 0; i < 100 && !Copy(probe, work + "/probe.copy", true); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mReady = fs::exists(work + "/probe.copy");
    }
    ~Sshd()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool Ready() const { return mReady; }
    pid_t Pid() const { return mPid; }
    // scp from `from` to `to`; `upload` puts the remote side on the target.
    bool Copy(const std::string& from, const std::string& to, bool upload, bool recursive = false) const
    {
        const std::string remote = "root@127.0.0.1:";
        const std::string command = std::string("scp -q ") + (recursive ? "-r " : "") +
                                    "-c aes128-gcm@openssh.com -i " + mWork +
                                    "/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                    "-o LogLevel=ERROR -P " +
                                    std::to_string(mPort) + " " + (upload ? from : remote + from) + " " +
                                    (upload ? remote + to : to) + " 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }

private:
    std::string mWork;
    uint16_t mPort = 0;
    pid_t mPid = -1;
    bool mReady = false;
};

Figure ScpRun(const Sshd& sshd, bool upload, const std::string& file, const std::string& work)
{
    Figure figure;
    const std::string target = work + "/scp-" + (upload ? "up" : "down");
    fs::remove(target);
    const double before = ChildrenCpu() + CpuOf(sshd.Pid());
    const auto start = Clock::now();
    const bool copied = sshd.Copy(file, target, upload);
    figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.cpu = ChildrenCpu() + CpuOf(sshd.Pid()) - before;
    figure.ok = copied && SameFile(file, target);
    fs::remove(target);
    return figure;
}

// The disk alone: `file` copied to `work`/disk-copy in 1 MiB writes through
// the file layer a receive writes through: its write-back started every
// file_in_thread::kWriteBackStep bytes and the copy flushed at its end, as
// the receive does, timed to the end of the flush; the CPU is this process's.
Figure DiskRun(const std::string& file, const std::string& work)
{
    Figure figure;
    const std::string target = work + "/disk-copy";
    fs::remove(target);
    plat::FileHandle in, out;
    bool copied = in.Open(file, plat::Access::Read, plat::Disposition::OpenExisting) == 0 &&
                  out.Open(target, plat::Access::Write, plat::Disposition::CreateAlways) == 0;
    std::vector<char> buffer(1 << 20);
    const double before = OwnCpu();
    const auto start = Clock::now();
    uint64_t written = 0;
    uint64_t writtenBack = 0;
    while (copied) {
        size_t got = 0;
        size_t put = 0;
        copied = in.Read(buffer.data(), buffer.size(), got) == 0;
        if (!copied || got == 0) break;
        copied = out.Write(buffer.data(), got, put) == 0 && put == got;
        written += got;
        if (written - writtenBack >= file_in_thread::kWriteBackStep) {
            out.StartWriteBack(writtenBack, written - writtenBack);
            writtenBack = written;
        }
    }
    copied = copied && out.Flush() == 0;
    figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.cpu = OwnCpu() - before;
    (void)in.Close();
    (void)out.Close();
    figure.ok = copied && SameFile(file, target);
    if (!figure.ok) figure.fault = copied ? "the copy differs from the file" : "could not copy the file";
    fs::remove(target);
    return figure;
}

// scp -r of a folder: the tree lands below `work`/scp-tree-up or -down.
Figure ScpTreeRun(const Sshd& sshd, bool upload, const std::string& folder, const std::string& work)
{
    Figure figure;
    const std::string target = work + "/scp-tree-" + (upload ? "up" : "down");
    fs::remove_all(target);
    const double before = ChildrenCpu() + CpuOf(sshd.Pid());
    const auto start = Clock::now();
    const bool copied = sshd.Copy(folder, target, upload, true);
    figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.cpu = ChildrenCpu() + CpuOf(sshd.Pid()) - before;
    figure.ok = copied && SameTree(folder, target);
    fs::remove_all(target);
    return figure;
}

// The goals, set against what the run measured.
struct Goal {
    std::string what;
    double ratio = 0;   // ours over theirs, the median of the rounds (time ratio inverted: higher is faster)
    double wanted = 0;  // at least
    bool measured = false;
};
std::vector<Goal> gGoals;

double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// The rounds' figures of one road.
using Rounds = std::vector<Figure>;

// The median of the rounds' ratios, each round's ours against its theirs;
// measured when every round of both went through.
void Against(const std::string& what, const Rounds& ours, const Rounds& theirs, double wanted)
{
    Goal goal{what, 0, wanted, !ours.empty() && ours.size() == theirs.size()};
    std::vector<double> ratios;
    for (size_t i = 0; goal.measured && i < ours.size(); ++i) {
        goal.measured = ours[i].ok && theirs[i].ok && ours[i].seconds > 0;
        ratios.push_back(theirs[i].seconds / ours[i].seconds);
    }
    if (goal.measured) goal.ratio = Median(ratios);
    gGoals.push_back(goal);
}

// The round of median time (a failed round, if any, to say why).
Figure MedianRound(const Rounds& rounds)
{
    for (const Figure& f : rounds)
        if (!f.ok) return f;
    std::vector<Figure> sorted = rounds;
    std::sort(sorted.begin(), sorted.end(), [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
    return sorted[sorted.size() / 2];
}

int RoundCount()
{
    const char* text = std::getenv("VD_BENCH_ROUNDS");
    const int rounds = text ? std::atoi(text) : 3;
    return std::max(rounds, 1);
}

// True when the road ("engine" or "assistant") is to run (VD_BENCH_ROADS;
// both by default).
bool RoadRuns(const char* road)
{
    const char* roads = std::getenv("VD_BENCH_ROADS");
    return roads == nullptr || *roads == '\0' || std::strstr(roads, road) != nullptr;
}

bool ThreadsWanted()
{
    const char* text = std::getenv("VD_BENCH_THREADS");
    return text != nullptr && *text != '\0' && *text != '0';
}

// A transfer through the assistant, its threads' CPU printed when wanted.
Figure ThroughAssistant(assistantroad::AssistantRoad& road, const std::string& method, bool upload,
                        const std::string& file, const std::string& work)
{
    AssistantThreads threads;
    const Figure f = AssistantRun(road, method, upload, file, work, &threads);
    if (ThreadsWanted() && f.ok)
        std::printf("    [%s %s, %.2f s] assistant: %s\n    peer: %s\n", method.c_str(), upload ? "up" : "down",
                    f.seconds, ThreadCpuText(threads.assistant).c_str(), ThreadCpuText(threads.peer).c_str());
    return f;
}

// Named roads, each run once a round; a round begins one road later than
// the one before it.
using Roads = std::vector<std::pair<std::string, std::function<Figure()>>>;

std::map<std::string, Rounds> RunRounds(const Roads& roads, int rounds)
{
    std::map<std::string, Rounds> figures;
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < roads.size(); ++i) {
            const auto& [name, run] = roads[(i + static_cast<size_t>(r)) % roads.size()];
            double load = -1;
            (void)::getloadavg(&load, 1);
            Figure f = run();
            f.load = load;
            figures[name].push_back(f);
        }
    return figures;
}

// The median round's line, then every round's speed with the load it began
// under.
void PrintRounds(const std::string& name, const Rounds& rounds, uint64_t size, bool memory)
{
    Print(name.c_str(), MedianRound(rounds), size, memory);
    std::string line;
    char figure[64];
    for (const Figure& f : rounds) {
        if (f.ok)
            std::snprintf(figure, sizeof figure, "%s%.1f (load %.2f)", line.empty() ? "" : ", ",
                          static_cast<double>(size) / (1 << 20) / f.seconds, f.load);
        else
            std::snprintf(figure, sizeof figure, "%sfailed", line.empty() ? "" : ", ");
        line += figure;
    }
    std::printf("      rounds, MiB/s: %s\n", line.c_str());
}

const char* ShortName(const std::string& method)
{
    return method == "TCP/IP" ? "TCP" : method == "TCP/IP Secure" ? "TLS" : "UDT";
}

// The disk alone, beside the file roads on loopback (DiskRun).
constexpr const char* kDiskRoad = "disk alone: copy made durable";

// The file cases of one network: TCP and TLS on both roads beside scp, each
// way, each kind of data, in alternated rounds. `shaped` names the set in
// the goals.
void FileCases(const Sshd& sshd, assistantroad::AssistantRoad* road, const std::string& random,
               const std::string& text, uint64_t size, const std::string& work, bool shaped)
{
    const char* only = std::getenv("VD_BENCH_DATA");
    const int rounds = RoundCount();
    for (const auto& [label, file] : {std::pair{"incompressible", random}, std::pair{"text", text}}) {
        if (only != nullptr && *only != '\0' && std::strcmp(only, label) != 0) continue;
        for (const bool upload : {true, false}) {
            std::printf("%s, %s (%d rounds, the median shown)\n", label, upload ? "upload" : "download", rounds);
            std::fflush(stdout);
            // Road name -> its rounds; run in an order that turns each round.
            Roads roads;
            for (const std::string method : {"TCP/IP", "TCP/IP Secure"}) {
                if (RoadRuns("engine"))
                    roads.emplace_back(std::string("engine over ") + ShortName(method),
                                       [=] { return EngineRun(method, upload, OneFile(file), work); });
                if (road && RoadRuns("assistant"))
                    roads.emplace_back(std::string("assistant over ") + ShortName(method),
                                       [=] { return ThroughAssistant(*road, method, upload, file, work); });
            }
            if (sshd.Ready())
                roads.emplace_back("scp (aes128-gcm) to sshd", [&] { return ScpRun(sshd, upload, file, work); });
            if (!shaped) roads.emplace_back(kDiskRoad, [&] { return DiskRun(file, work); });
            std::map<std::string, Rounds> figures = RunRounds(roads, rounds);
            for (const auto& [name, run] : roads)
                PrintRounds(name, figures[name], size, name.rfind("scp", 0) != 0 && name != kDiskRoad);
            if (!sshd.Ready()) {
                std::printf("  %-44s not installed (openssh-server)\n", "scp (aes128-gcm) to sshd");
                continue;
            }
            const std::string which = std::string(shaped ? "1 Gbit/s, " : "loopback, ") + label + ", " +
                                      (upload ? "upload" : "download");
            const bool isText = std::strcmp(label, "text") == 0;
            const Rounds& scp = figures["scp (aes128-gcm) to sshd"];
            const double tcpGoal = shaped ? (isText ? 2.5 : 1.0) : isText ? (upload ? 1.5 : 1.2) : 1.5;
            const double tlsGoal = shaped ? (isText ? 2.5 : 1.0) : 1.0;
            for (const char* roadName : {"engine", "assistant"}) {
                if (figures.count(std::string(roadName) + " over TCP") == 0) continue;
                Against(which + ": " + roadName + " TCP vs scp", figures[std::string(roadName) + " over TCP"], scp,
                        tcpGoal);
                Against(which + ": " + roadName + " TLS vs scp", figures[std::string(roadName) + " over TLS"], scp,
                        tlsGoal);
            }
            std::fflush(stdout);
        }
    }
}

// The assistant's resident memory after each of `count` transfers of `file`
// over `method`, each way in turn, once it has settled (the highest during
// each beside it): it stays level when nothing is kept from one to the next.
void MemoryCases(assistantroad::AssistantRoad& road, const std::string& method, const std::string& file,
                 uint64_t size, const std::string& work, int count)
{
    std::printf("\nThe assistant's resident memory after each transfer of %llu MiB over %s\n",
                static_cast<unsigned long long>(size >> 20), ShortName(method));
    const pid_t assistant = road.AssistantPid();
    std::printf("  before: %.1f MiB\n", RssOf(assistant));
    std::vector<double> after;
    for (int i = 0; i < count; ++i) {
        const bool upload = i % 2 == 0;
        const Figure f = AssistantRun(road, method, upload, file, work);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        after.push_back(RssOf(assistant));
        std::printf("  %2d %-8s %s: %.1f MiB after (%.1f MiB at its highest)\n", i + 1, upload ? "upload" : "download",
                    f.ok ? "ok" : ("FAILED: " + f.fault).c_str(), after.back(), f.rssCaller);
        std::fflush(stdout);
    }
    if (after.size() >= 2)
        std::printf("  %-44s %+.1f MiB from the first to the last\n", "growth", after.back() - after.front());
}

// 1,000 files of 4 KiB: 10 folders of 10 folders of 10 files.
std::string MakeSmallTree(const std::string& work, Load& load)
{
    const std::string root = work + "/tree";
    load.root = root;
    std::mt19937 random(7);
    std::string bytes(4096, '\0');
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b) {
            const std::string folder = "d" + std::to_string(a) + "/e" + std::to_string(b);
            fs::create_directories(fs::path(root) / folder);
            for (int c = 0; c < 10; ++c) {
                for (char& ch : bytes) ch = static_cast<char>(random());
                const std::string name = "f" + std::to_string(c) + ".bin";
                std::ofstream(fs::path(root) / folder / name, std::ios::binary) << bytes;
                load.files.emplace_back(folder, name);
                load.bytes += bytes.size();
            }
        }
    return root;
}

// True when the set is to run (VD_BENCH_CASES lists them; all by default).
bool Runs(const char* set)
{
    const char* cases = std::getenv("VD_BENCH_CASES");
    if (cases == nullptr || *cases == '\0') return true;
    std::istringstream list(cases);
    for (std::string item; std::getline(list, item, ',');)
        if (item == set) return true;
    return false;
}

// Runs the shaped set in a network namespace of its own: this program again,
// under unshare -n, with its loopback brought up and shaped.
void RunShapedSet()
{
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || std::system("command -v unshare >/dev/null && command -v tc >/dev/null") != 0) {
        std::printf("\nshaped set left out: unshare or tc is missing\n");
        return;
    }
    std::fflush(stdout);
    const std::string command = "unshare -n '" + std::string(self, static_cast<size_t>(n)) + "' --shaped";
    if (std::system(command.c_str()) != 0) std::printf("shaped set did not run (no network namespace here?)\n");
}

void Summary(FILE* out)
{
    std::fprintf(out, "\nGoals (ours against theirs, same run):\n");
    for (const Goal& g : gGoals) {
        if (!g.measured) {
            std::fprintf(out, "  %-66s not measured\n", g.what.c_str());
            continue;
        }
        const bool met = g.ratio >= g.wanted;
        std::fprintf(out, "  %-66s %5.2fx (goal %.2fx) %s", g.what.c_str(), g.ratio, g.wanted, met ? "met" : "MISSED");
        if (!met) std::fprintf(out, " by %.0f%%", (1 - g.ratio / g.wanted) * 100);
        std::fprintf(out, "\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const bool shaped = argc > 1 && std::strcmp(argv[1], "--shaped") == 0;
    if (shaped) {
        // A namespace of our own: its loopback is down until brought up.
        if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 1gbit burst 1mb latency 50ms") != 0) {
            std::printf("could not shape the loopback of the namespace\n");
            return 1;
        }
    }
    const char* mibText = std::getenv("VD_BENCH_MIB");
    const uint64_t size = (mibText ? std::strtoull(mibText, nullptr, 10) : 1024) << 20;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vdroadsbench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::string work = pattern;
    const std::string random = work + "/random.bin";
    const std::string text = work + "/text.txt";
    WriteRandom(random, size);
    WriteText(text, size);
    // The files reach the disk before anything is timed: otherwise the first
    // transfer runs beside the flush of the 2 GiB just written.
    ::sync();
    if (const std::string failed = peertest::CallerEngine::Start(); !failed.empty()) {
        std::fprintf(stderr, "the engine did not start: %s\n", failed.c_str());
        return 1;
    }
    // The statistics trace (mode 8 of the transfer module) and the option
    // that writes its reports to the statistics file.
    const char* statsText = std::getenv("VD_BENCH_STATS");
    const bool stats = statsText != nullptr && *statsText != '\0' && *statsText != '0';
    if (stats) {
        ::unlink(TransferStatsFilePath().c_str());
        debug_log_detail::gMasks[kTransferDebugModule].fetch_or(uint64_t{1} << 8);
        tPrf_RuntimeConfigOptions::Instance().SetDisplayTransferStats(true);
    }
    {
        Sshd sshd(work);
        // The assistant's road: after the engine started (the road points
        // the folders of the programs it starts into its own).
        std::unique_ptr<assistantroad::AssistantRoad> road;
#if defined(VD_ASSISTANT_PATH)
        if (RoadRuns("assistant") || Runs("memory")) {
            road = std::make_unique<assistantroad::AssistantRoad>(
                assistantroad::Programs{VD_ASSISTANT_PATH, VD_REGSVR_PATH, VD_PASSGATE_LIBRARY, VD_PROXY_CLIENT_PATH});
            if (!road->StartAssistant()) {
                std::printf("the assistant did not start: its road is left out\n");
                road.reset();
            }
        }
#else
        std::printf("the assistant's road is not built (no proxy test host)\n");
#endif
        if (shaped) {
            std::printf("\n%llu MiB each way in a network namespace, loopback shaped to 1 Gbit/s (tc tbf)\n",
                        static_cast<unsigned long long>(size >> 20));
            FileCases(sshd, road.get(), random, text, size, work, true);
        } else {
            std::printf("%llu MiB each way on 127.0.0.1 (unshaped loopback)\n",
                        static_cast<unsigned long long>(size >> 20));
            if (Runs("files")) FileCases(sshd, road.get(), random, text, size, work, false);
        }
        if (!shaped && Runs("udt")) {
            const int rounds = RoundCount();
            std::printf("\nUDT, %llu MiB incompressible (%d rounds, the median shown)\n",
                        static_cast<unsigned long long>(size >> 20), rounds);
            Roads roads;
            for (const bool upload : {true, false}) {
                const char* way = upload ? "upload" : "download";
                if (RoadRuns("engine"))
                    roads.emplace_back(std::string("engine over UDT, ") + way,
                                       [&, upload] { return EngineRun("UDT", upload, OneFile(random), work); });
                if (road && RoadRuns("assistant"))
                    roads.emplace_back(std::string("assistant over UDT, ") + way,
                                       [&, upload] { return ThroughAssistant(*road, "UDT", upload, random, work); });
            }
#if defined(VD_UDT_SENDFILE) && defined(VD_UDT_RECVFILE)
            const std::string samples = "UDT samples sendfile -> recvfile";
            roads.emplace_back(samples, [&] { return UdtSamplesRun(random, work); });
#endif
            std::map<std::string, Rounds> figures = RunRounds(roads, rounds);
            for (const auto& [name, run] : roads)
                PrintRounds(name, figures[name], size, name.rfind("UDT samples", 0) != 0);
#if defined(VD_UDT_SENDFILE) && defined(VD_UDT_RECVFILE)
            for (const auto& [name, run] : roads)
                if (name != samples) Against(name + " vs the UDT samples", figures[name], figures[samples], 0.9);
#else
            std::printf("  %-44s not built (libudt-dev has no examples)\n", "UDT samples sendfile -> recvfile");
#endif
        }
        if (!shaped && Runs("tree")) {
            Load tree;
            const std::string folder = MakeSmallTree(work, tree);
            std::printf("\n1,000 files of 4 KiB in 100 nested folders\n");
            for (const bool upload : {true, false}) {
                const Figure f = EngineRun("TCP/IP", upload, tree, work);
                Print(upload ? "engine over TCP, upload" : "engine over TCP, download", f, tree.bytes, true);
                if (!sshd.Ready()) continue;
                const Figure scp = ScpTreeRun(sshd, upload, folder, work);
                Print(upload ? "scp -r, upload" : "scp -r, download", scp, tree.bytes, false);
                Against(std::string("1,000 files, ") + (upload ? "upload" : "download") + ": TCP vs scp -r", {f}, {scp},
                        1.0);
            }
        }
        if (!shaped && road && Runs("memory")) {
            const char* countText = std::getenv("VD_BENCH_MEMORY_RUNS");
            const int count = countText ? std::max(std::atoi(countText), 2) : 6;
            for (const char* method : {"TCP/IP", "UDT"})
                MemoryCases(*road, method, random, size, work, count);
        }
    }
    if (stats) {
        // Read before the engine stops: its data folder goes with it.
        std::ifstream report(TransferStatsFilePath());
        std::printf("\nThe caller engine's transfer statistics, in the order of the transfers:%s\n",
                    std::string(std::istreambuf_iterator<char>(report), {}).c_str());
    }
    peertest::CallerEngine::Stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    Summary(stdout);
    std::fflush(stdout);
    if (!shaped && Runs("shaped")) RunShapedSet();
    return 0;
}
