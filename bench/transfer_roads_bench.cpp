// The headline benchmark: one file of 1 GiB moved between two engines (this
// program as the caller, the test peer program as the server) over TCP and
// TLS on 127.0.0.1, up and down, incompressible and text, beside scp to an
// sshd that this program starts on 127.0.0.1 (cipher aes128-gcm, a key made
// for the run). Printed per case: MiB/s, CPU seconds per GiB of both sides
// together, and for the engines the resident memory of each side at its
// highest during the transfer.
//
//   transfer_roads_bench            1 GiB files
//   VD_BENCH_MIB=256 transfer_roads_bench
//
// Without /usr/sbin/sshd (Debian's openssh-server) the scp lines say so and
// the engine lines stand alone.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "caller_engine.h"
#include "security/security_module.h"
#include "session/csm.h"
#include "support/peer_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU seconds (user + system) of a process and its reaped children.
double CpuOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i)
        if (i >= 14 && i <= 17) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpu()
{
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(self.ru_utime) + seconds(self.ru_stime);
}

double ChildrenCpu()
{
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(children.ru_utime) + seconds(children.ru_stime);
}

// Resident memory of a process in MiB.
double RssOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// Samples the highest resident memory of two processes while it lives.
class RssWatch {
public:
    RssWatch(pid_t a, pid_t b) : mThread([this, a, b] {
        while (!mStop) {
            mA = std::max(mA.load(), RssOf(a));
            mB = std::max(mB.load(), RssOf(b));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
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
};

void WriteRandom(const std::string& path, uint64_t size)
{
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (uint64_t done = 0; done < size;) {
        for (uint64_t& word : block) word = random();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

void WriteText(const std::string& path, uint64_t size)
{
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    uint64_t done = 0;
    for (uint64_t line = 0; done < size; ++line) {
        chunk += "record " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, " +
                 std::to_string(line * 7919 % 100003) + "\n";
        if (chunk.size() > (1 << 20) || done + chunk.size() >= size) {
            const uint64_t n = std::min<uint64_t>(chunk.size(), size - done);
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            done += n;
            chunk.clear();
        }
    }
}

bool SameFile(const std::string& a, const std::string& b)
{
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// ---- the engines

Figure EngineRun(const std::string& method, bool upload, const std::string& file, const std::string& work)
{
    Figure figure;
    const std::string received = work + "/engine-" + (upload ? "up" : "down");
    fs::remove_all(received);
    fs::create_directories(received);
    auto peer = peertest::StartPeer(method, {"--rights", "CFSR", "--receive", received});
    if (peer->Port() == 0) return figure;
    peertest::CallOptions options;
    options.method = method;
    options.address = peertest::LoopbackAddress(method, peer->Port(), kAutoGeneratedCommonName);
    options.endWhen = [](CSM&) { return false; };
    options.timeout = std::chrono::minutes(10);
    if (upload) {
        options.uploads.emplace_back(file, "");
    } else {
        if (!peer->Send("OFFER . " + file)) return figure;
        std::string id;
        if (!peer->WaitForLine("OFFERED ", &id)) return figure;
        options.destPath = received;
        options.downloads.push_back({static_cast<uint32_t>(std::stoul(id)), ""});
    }
    const double cpuBefore = OwnCpu() + CpuOf(peer->Pid());
    RssWatch rss(::getpid(), peer->Pid());
    const auto start = Clock::now();
    const peertest::CallOutcome call = peertest::CallerEngine::Call(options);
    figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.cpu = OwnCpu() + CpuOf(peer->Pid()) - cpuBefore;
    rss.Stop();
    figure.rssCaller = rss.A();
    figure.rssServer = rss.B();
    figure.ok = call.ended && call.reason == 0 && SameFile(file, received + "/" + fs::path(file).filename().string());
    (void)peer->Stop();
    return figure;
}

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
        mPid = ::fork();
        if (mPid == 0) {
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (work + "/sshd_config").c_str(), nullptr);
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
    bool Copy(const std::string& from, const std::string& to, bool upload) const
    {
        const std::string remote = "root@127.0.0.1:";
        const std::string command = "scp -q -c aes128-gcm@openssh.com -i " + mWork +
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

void Print(const char* what, const Figure& f, uint64_t size, bool memory)
{
    const double mib = static_cast<double>(size) / (1 << 20);
    const double gib = static_cast<double>(size) / (1 << 30);
    if (!f.ok) {
        std::printf("  %-44s %s\n", what, "FAILED");
        return;
    }
    std::printf("  %-44s %9.1f MiB/s  %6.2f CPU s/GiB", what, mib / f.seconds, f.cpu / gib);
    if (memory) std::printf("  RSS caller %5.1f MiB, server %5.1f MiB", f.rssCaller, f.rssServer);
    std::printf("\n");
}

}  // namespace

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    const char* mibText = std::getenv("VD_BENCH_MIB");
    const uint64_t size = (mibText ? std::strtoull(mibText, nullptr, 10) : 1024) << 20;
    char pattern[] = "/tmp/vdroadsbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string work = pattern;
    const std::string random = work + "/random.bin";
    const std::string text = work + "/text.txt";
    WriteRandom(random, size);
    WriteText(text, size);
    if (const std::string failed = peertest::CallerEngine::Start(); !failed.empty()) {
        std::fprintf(stderr, "the engine did not start: %s\n", failed.c_str());
        return 1;
    }
    Sshd sshd(work);
    std::printf("%llu MiB each way on 127.0.0.1 (unshaped loopback)\n", static_cast<unsigned long long>(size >> 20));
    for (const auto& [label, file] : {std::pair{"incompressible", random}, std::pair{"text", text}}) {
        for (const bool upload : {true, false}) {
            std::printf("%s, %s\n", label, upload ? "upload" : "download");
            for (const char* method : {"TCP/IP", "TCP/IP Secure"}) {
                const Figure f = EngineRun(method, upload, file, work);
                Print((std::string("engine over ") + (std::strcmp(method, "TCP/IP") == 0 ? "TCP" : "TLS")).c_str(), f,
                      size, true);
            }
            if (sshd.Ready())
                Print("scp (aes128-gcm) to sshd", ScpRun(sshd, upload, file, work), size, false);
            else
                std::printf("  %-44s not installed (openssh-server)\n", "scp (aes128-gcm) to sshd");
        }
    }
    peertest::CallerEngine::Stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
