// The native-messaging host beside a plain Python 3 stdio host doing the same
// framing, in the same run: frames per second (requests written as fast as
// the host takes them, each answered by one frame) and the round-trip time of
// one request at a time. Each request is one the core answers with a single
// log record; the Python host parses it and answers with the same record.
// Then the expansion of 10,000 chosen files into upload entries (walk, the
// upload list, the notifications) beside Python's os.walk and os.lstat
// building the same entries and notifications over the same tree.
//
//   nm_host_bench [frames] [round trips]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webclient/webclient_win.h"

// Starts each stdio host as a child process on two pipes, drives it with identical length-prefixed
// requests, and turns the timings into rates and percentiles. Start, Settle, the two timed phases
// and Stop run in that order inside Measure, once per host, so the hosts never run side by side.
// After that, main builds a file tree in its temporary folder and times the in-process web client
// and a Python script expanding it, keeping the fastest of five rounds each. Most failures end the
// whole program with status 1 instead of giving a partial figure.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Ends on a short length prefix, which is what closing its input produces, or on the length
// 0xFFFFFFFF. The flush after each frame matters: output to a pipe is buffered, so without it a
// client waiting for one answer before sending the next request would wait forever.
constexpr char kPythonHost[] = R"PY(
import json, os, struct, sys, threading, time
read, write = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = read.read(4)
    if len(head) < 4:
        break
    (n,) = struct.unpack('<I', head)
    if n == 0xFFFFFFFF:
        break
    request = json.loads(read.read(n))
    record = {'version': '8.2.0x431', 'type': 'Log', 'code': 'DEBUG',
              'timestamp': time.strftime('%Y-%m-%d %H:%M:%S'), 'module': sys.argv[0],
              'thread_id': threading.get_native_id(), 'text': 'CVDWebClientBase::ExecuteRequest'}
    body = json.dumps(record, separators=(',', ':')).encode()
    write.write(struct.pack('<I', len(body)) + body)
    write.flush()
)PY";

// Takes its start time after the imports, so interpreter start-up stays out of the printed
// seconds. Assigning to dirs[:] changes the list os.walk itself uses, which prunes dot folders and
// fixes the visiting order. Messages are only serialised and measured, 1000 entries at a time, so
// 10,000 entries make 10 of them.
constexpr char kPythonExpansion[] = R"PY(
import json, os, stat, sys, time
root = sys.argv[1]
start = time.perf_counter()
entries, parent = [], os.path.dirname(root)
for folder, dirs, files in os.walk(root):
    dirs[:] = sorted(d for d in dirs if not d.startswith('.'))
    relative = os.path.relpath(folder, parent) + '/'
    for name in sorted(files):
        if name.startswith('.'):
            continue
        path = os.path.join(folder, name)
        st = os.lstat(path)
        if stat.S_ISREG(st.st_mode):
            entries.append({'file_path': path, 'relative_path': relative, 'size': float(st.st_size)})
entries.sort(key=lambda e: (e['file_path'], e['relative_path']))
notified = 0
for i in range(0, len(entries), 1000):
    message = {'version': '8.2.0x431', 'type': 'Notification', 'code': 'FilesAddedToUploadList',
               'files_ul': entries[i:i + 1000]}
    notified += len(json.dumps(message, separators=(',', ':')))
print('%d %.6f' % (len(entries), time.perf_counter() - start))
)PY";

struct Child {
    pid_t pid = -1;
    int in = -1;   // the host's standard input
    int out = -1;  // the host's standard output
};

Child Start(const std::vector<std::string>& argv)
{
    int toHost[2], fromHost[2];
    // Close-on-exec keeps the child from inheriting the pipe ends under their original numbers.
    // The copies dup2 makes as descriptors 0 and 1 do not carry the flag, so those two survive. If
    // the child kept its own copy of toHost[1], it would never see end of input.
    if (pipe2(toHost, O_CLOEXEC) != 0 || pipe2(fromHost, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
    // in a null pointer. No PATH search takes place, so argv[0] has to be a path.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up the child's ends: while it held fromHost[1] itself, the draining
    // read in Stop would never reach end of file.
    close(toHost[0]);
    close(fromHost[1]);
    child.in = toHost[1];
    child.out = fromHost[0];
    return child;
}

// The order matters. Closing the input tells the host to finish, draining the output lets a host
// blocked on a full pipe get that far, and only then is it waited for, which also reaps it.
void Stop(Child& child)
{
    close(child.in);
    char sink[65536];
    while (read(child.out, sink, sizeof sink) > 0) {
    }
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
}

// A pipe may deliver fewer bytes than asked for, hence the loop. End of file and an error both
// give false, with the buffer possibly part filled.
bool ReadExactly(int fd, char* buffer, size_t size)
{
    while (size > 0) {
        const ssize_t n = read(fd, buffer, size);
        if (n <= 0) return false;
        buffer += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One frame's message.
std::string ReadFrame(int fd)
{
    unsigned char head[4];
    if (!ReadExactly(fd, reinterpret_cast<char*>(head), 4)) return {};
    // Little-endian length: bytes 2C 01 00 00 give 44 + 256 = 300. The top byte is widened to
    // unsigned first, because shifting a value of 128 or more by 24 would not fit an int.
    const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    std::string message(n, '\0');
    // An empty result stands for a failed read as well as a zero-length message; Measure treats
    // both as failure.
    if (!ReadExactly(fd, message.data(), n)) return {};
    return message;
}

std::string Frame(const std::string& message)
{
    const uint32_t n = static_cast<uint32_t>(message.size());
    std::string frame = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return frame + message;
}

void WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::exit(1);
        done += static_cast<size_t>(n);
    }
}

const std::string kRequest = Frame(R"({"type":"Request","code":"Ping","n":12345})");

// Brings the host to the point where each request gives one frame: its
// unsolicited start-up frames are read and dropped.
void Settle(Child& host)
{
    // The answer to this one request is consumed here too, so the timed phases start with no frame
    // outstanding.
    WriteAll(host.in, kRequest);
    while (ReadFrame(host.out).find("ExecuteRequest") == std::string::npos) {
    }
}

struct Figures {
    double framesPerSecond = 0;
    double medianMicros = 0;
    double p99Micros = 0;
};

Figures Measure(const std::vector<std::string>& argv, int frames, int roundTrips)
{
    Child host = Start(argv);
    Settle(host);
    Figures figures;

    // Throughput: a writer thread keeps the host's input full.
    const auto start = Clock::now();
    // Writing needs its own thread: if one thread wrote everything before reading, both pipes
    // could fill and each side would block on the other.
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < 100; ++i)
            batch += kRequest;
        for (int sent = 0; sent < frames; sent += 100)
            WriteAll(host.in, batch);
    });
    // Rounds up to whole batches to match the writer: 250 frames become (250 + 99) / 100 * 100 =
    // 300, the three batches it sends.
    for (int i = 0; i < (frames + 99) / 100 * 100; ++i)
        if (ReadFrame(host.out).empty()) std::exit(1);
    writer.join();
    figures.framesPerSecond = ((frames + 99) / 100 * 100) / std::chrono::duration<double>(Clock::now() - start).count();

    // Round trips: one request at a time.
    std::vector<double> micros;
    for (int i = 0; i < roundTrips; ++i) {
        const auto sent = Clock::now();
        WriteAll(host.in, kRequest);
        if (ReadFrame(host.out).empty()) std::exit(1);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::sort(micros.begin(), micros.end());
    // With 5000 sorted samples the median is element 2500 and the 99th percentile element 4950.
    figures.medianMicros = micros[micros.size() / 2];
    figures.p99Micros = micros[micros.size() * 99 / 100];
    Stop(host);
    return figures;
}

// A web client whose page is a counter.
class CountingClient : public CVDWebClientBaseWin {
public:
    size_t bytes = 0;
    size_t messages = 0;
    bool NotifyBrowser(const char* text) override
    {
        bytes += std::strlen(text);
        ++messages;
        return true;
    }
    void CreateLogger() override {}
    size_t MaxMessageBytes() const override { return 1024 * 1024; }
};

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 5000;
    // With the signal ignored, writing to a host that has died fails with an error, which WriteAll
    // turns into exit status 1, instead of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);

    // A writable array, since mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/vd-nm-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string root = folder;
    const std::string script = root + "/python_host.py";
    std::ofstream(script) << kPythonHost;

    const Figures ours = Measure({VD_NM_HOST_PATH}, frames, roundTrips);
    const Figures python = Measure({"/usr/bin/python3", script}, frames, roundTrips);
    std::printf("native-messaging host, %d frames, %d round trips\n", frames, roundTrips);
    std::printf("  %-22s %12s %14s %14s\n", "", "frames/s", "median rtt us", "p99 rtt us");
    std::printf("  %-22s %12.0f %14.1f %14.1f\n", "nmVDWebClient", ours.framesPerSecond, ours.medianMicros,
                ours.p99Micros);
    std::printf("  %-22s %12.0f %14.1f %14.1f\n", "python3 stdio host", python.framesPerSecond, python.medianMicros,
                python.p99Micros);
    // The second ratio is inverted, so above 1 means the native host is ahead in both.
    std::printf("  ratio (ours / python): throughput %.2f, median round trip %.2f\n",
                ours.framesPerSecond / python.framesPerSecond, python.medianMicros / ours.medianMicros);

    // 10,000 chosen files: 100 folders of 100 files below one chosen folder.
    const std::string chosen = root + "/Chosen";
    for (int d = 0; d < 100; ++d) {
        const std::string sub = chosen + "/folder" + std::to_string(d);
        std::filesystem::create_directories(sub);
        // Each file holds its two numbers as text, so file12.dat in folder5 contains "512".
        for (int f = 0; f < 100; ++f)
            std::ofstream(sub + "/file" + std::to_string(f) + ".dat") << d << f;
    }
    double best = 1e9;
    size_t added = 0;
    for (int round = 0; round < 5; ++round) {
        // A new client each round starts with its own list and counters; its construction and the
        // path set stay outside the timed span.
        CountingClient client;
        json_xwstringset paths;
        (void)paths.Insert(chosen.c_str());
        const auto start = Clock::now();
        (void)client.AddFilesWithChecks(paths);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        added = client.UploadList().size();
    }
    double pythonBest = 1e9;
    size_t pythonEntries = 0;
    const std::string expansion = root + "/python_expansion.py";
    std::ofstream(expansion) << kPythonExpansion;
    for (int round = 0; round < 5; ++round) {
        FILE* out = popen(("/usr/bin/python3 " + expansion + " " + chosen).c_str(), "r");
        double seconds = 0;
        // A round counts only if both numbers parse, so a failed run leaves the best time
        // untouched.
        if (out && std::fscanf(out, "%zu %lf", &pythonEntries, &seconds) == 2)
            pythonBest = std::min(pythonBest, seconds);
        if (out) pclose(out);
    }
    std::printf("expanding 10,000 chosen files into upload entries (best of 5)\n");
    std::printf("  %-22s %8zu entries %9.1f ms %10.0f files/s\n", "web client", added, best * 1e3, added / best);
    std::printf("  %-22s %8zu entries %9.1f ms %10.0f files/s\n", "python3 os.walk", pythonEntries, pythonBest * 1e3,
                pythonEntries / pythonBest);
    std::filesystem::remove_all(root);
    return 0;
}
