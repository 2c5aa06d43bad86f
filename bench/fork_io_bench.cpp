// The transfer engine's file fork path at volume, beside plain system calls
// in the same run and the same folder:
//  - writing 1 GiB through the fork write path (a new file created, opened,
//    pre-sized, written 64 KiB at a time by a transfer thread
//    outside the cooperative baton, closed, truncated to its length, its
//    dates and Finder information set) against a plain loop of 64 KiB
//    pwrite calls into a new file;
//  - reading 1 GiB (four times over) through the fork read path (opened, read one read unit of
//    259,752 bytes at a time into a page-aligned buffer by a transfer thread)
//    against a plain loop of pread calls of the same size.
// Neither side syncs to disk within its time; reads come from the page cache
// the writes filled, once the writes have gone to disk. Best of six runs
// each, each side first in every other run (the machine may be shared).
//
//     fork_io_bench [folder] [MiB]     (default: a new folder below /tmp, 1024)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win32/utf.h"
#include "runtime/cooperative_thread.h"
#include "transfer/fork_access.h"
#include "transfer/io_thread.h"

namespace {

constexpr size_t kWriteUnit = 65536;
constexpr size_t kReadUnit = 259752;
// Reads from the page cache are quick: each measurement reads the file this
// many times over.
constexpr int kReadPasses = 4;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void* Aligned(size_t size, uint8_t fill)
{
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, size) != 0) std::abort();
    auto* bytes = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(fill + i * 131);
    return p;
}

// A transfer thread that runs one job (the handler of one request).
class JobThread final : public io_thread {
public:
    explicit JobThread(std::function<void(JobThread&)> job) : io_thread("file_thread"), mJob(std::move(job))
    {
        on(WRITE, [this](IoRequestPtr) {
            mJob(*this);
            done = true;
        });
    }
    bool done = false;

private:
    std::function<void(JobThread&)> mJob;
};

// Runs the job on a transfer thread while this thread yields the baton; the
// job's own time, from its start to its end on that thread.
double OnTransferThread(const std::function<void(JobThread&)>& job)
{
    double seconds = 0;
    JobThread thread([&](JobThread& self) {
        const auto start = std::chrono::steady_clock::now();
        job(self);
        seconds = Seconds(start);
    });
    thread.queue_request(new_io_request(WRITE, nullptr, {}, nullptr, 0, 0));
    // Out of the way: a thread that waits for the baton makes every call the
    // job runs outside it wait for the baton's return.
    while (!thread.done)
        CooperativeThread::YieldToAnyThread(20);
    thread.stop();
    while (!thread.has_exited())
        CooperativeThread::YieldToAnyThread(1);
    return seconds;
}

psd_doc DocFor(const std::string& path)
{
    psd_doc doc;
    std::u16string wide;
    if (!plat::Utf8ToUtf16(path, wide)) std::abort();
    doc.localPath = wide;
    doc.localName = doc.name = u"fork.bin";
    return doc;
}

double ForkWrite(const std::string& path, uint64_t bytes, const void* unit)
{
    const ForkAccess forks(ForkStore{false, 4096, false});
    psd_doc doc = DocFor(path);
    return OnTransferThread([&](JobThread& self) {
        if (forks.CreateDFAsync(doc, &self) != noErr) std::abort();
        (void)doc.writeHandle.Close();
        if (forks.OpenDFAsync(doc, kForkRead | kForkWrite, &self, true) != noErr) std::abort();
        doc.dataLength = bytes;
        (void)forks.PresizeDFAsync(doc);
        for (uint64_t done = 0; done < bytes; done += kWriteUnit) {
            size_t count = kWriteUnit;
            if (forks.WriteDFAsync(doc, unit, count, &self) != noErr) std::abort();
        }
        if (forks.CloseDFAsync(doc, &self) != noErr) std::abort();
        if (forks.TruncateDFAsync(doc) != noErr) std::abort();
        doc.finderInfo = FinderInfo{0x3F3F3F3F, 0x3F3F3F3F, 0};
        doc.createDate = doc.modDate = 3700000000u;
        if (forks.SetFileInfoAsync(doc) != noErr) std::abort();
    });
}

double PlainWrite(const std::string& path, uint64_t bytes, const void* unit)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (uint64_t done = 0; done < bytes; done += kWriteUnit)
        if (::pwrite(fd, unit, kWriteUnit, static_cast<off_t>(done)) != static_cast<ssize_t>(kWriteUnit))
            std::abort();
    if (::close(fd) != 0) std::abort();
    return Seconds(start);
}

double ForkRead(const std::string& path, uint64_t bytes, void* buffer)
{
    const ForkAccess forks(ForkStore{});
    return OnTransferThread([&](JobThread& self) {
        for (int pass = 0; pass < kReadPasses; ++pass) {
            psd_doc doc = DocFor(path);
            if (forks.OpenDFAsync(doc, kForkRead, &self, false) != noErr) std::abort();
            uint64_t total = 0;
            for (;;) {
                size_t count = kReadUnit;
                const OSErr err = forks.ReadDFAsync(doc, buffer, count, &self);
                if (err == eofErr) break;
                if (err != noErr) std::abort();
                total += count;
            }
            if (total != bytes) std::abort();
            (void)forks.CloseDFAsync(doc, &self);
        }
    });
}

double PlainRead(const std::string& path, uint64_t bytes, void* buffer)
{
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < kReadPasses; ++pass) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::pread(fd, buffer, kReadUnit, static_cast<off_t>(total));
            if (n < 0) std::abort();
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
        }
        ::close(fd);
        if (total != bytes) std::abort();
    }
    return Seconds(start);
}

void Report(const char* what, uint64_t bytes, double seconds)
{
    std::printf("%-58s %9.1f MiB/s  (%.2f s)\n", what, static_cast<double>(bytes) / (1 << 20) / seconds, seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder = argc > 1 ? argv[1] : "";
    const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const uint64_t bytes = mib << 20;
    bool made = false;
    if (folder.empty()) {
        char pattern[] = "/tmp/vd-forkbench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        folder = pattern;
        made = true;
    }
    if (!CooperativeThread::Initialize()) return 1;
    void* unit = Aligned(kWriteUnit, 7);
    void* buffer = Aligned(kReadUnit, 0);
    const std::string ours = folder + "/fork.bin";
    const std::string plain = folder + "/plain.bin";

    double forkWrite = 1e9, plainWrite = 1e9, forkRead = 1e9, plainRead = 1e9;
    for (int round = 0; round < 6; ++round) {
        std::filesystem::remove(ours);
        std::filesystem::remove(plain);
        // Each side goes first every other round, and the reads start once
        // the writes are on disk: a read that runs while the system writes
        // back a gigabyte is slowed by it, whoever reads.
        const bool oursFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == oursFirst)
                forkWrite = std::min(forkWrite, ForkWrite(ours, bytes, unit));
            else
                plainWrite = std::min(plainWrite, PlainWrite(plain, bytes, unit));
        }
        ::sync();
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == oursFirst)
                forkRead = std::min(forkRead, ForkRead(ours, bytes, buffer));
            else
                plainRead = std::min(plainRead, PlainRead(plain, bytes, buffer));
        }
    }
    Report("write through the fork path (64 KiB writes)", bytes, forkWrite);
    Report("plain pwrite loop (64 KiB)", bytes, plainWrite);
    std::printf("%-58s %9.2f\n", "write ratio", plainWrite / forkWrite);
    Report("read through the fork path (259,752-byte read units)", bytes * kReadPasses, forkRead);
    Report("plain pread loop (259,752 bytes)", bytes * kReadPasses, plainRead);
    std::printf("%-58s %9.2f\n", "read ratio", plainRead / forkRead);

    std::filesystem::remove(ours);
    std::filesystem::remove(plain);
    std::error_code ignored;
    std::filesystem::remove_all(folder + "/.vdstreams", ignored);
    if (made) std::filesystem::remove_all(folder, ignored);
    std::free(unit);
    std::free(buffer);
    CooperativeThread::Shutdown();
    return 0;
}
