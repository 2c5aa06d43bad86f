/*
 * Times file transfers and turns the figures into text reports appended to a statistics file.
 * ResetSend or ResetReceive clears one direction's stopwatches and starts its total;
 * OutputStatistics or InputStatistics later stops that total, has the matching report formatted
 * and hands it to AppendTransferStats. Both directions share one idle timer and one output file.
 * The code here resets, starts and stops watches only while the debug log has the statistics mode
 * enabled, and writes a report only when the runtime option asks for it too.
 */
#include "transfer/transfer_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "platform/win32/places.h"
#include "platform/win32/sys_calls.h"
#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_unit.h"

namespace {

constexpr uint32_t kStatisticsMode = 8;

// The attribute lets the compiler check literal formats against their arguments: parameter 2 is
// the format, the values start at 3.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf answers the length the full text would have had, so a 700-character result is cut
    // to the 511 that fit beside the terminating zero. Keep each format block below that. A
    // negative answer (format error) appends nothing.
    if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

// A throughput line: the NAN line when the value is not a number, the INF
// line when it is infinite, else the formatted one.
void Throughput(std::string& out, double value, const char* nan, const char* inf, const char* format)
{
    if (std::isnan(value))
        out += nan;
    else if (std::isinf(value))
        out += inf;
    else
        Append(out, format, value);
}

// A "Throughput:" line in KB per second after `tabs`, its figure printed by
// `number`; not-a-number and infinite rates print as words.
void KBThroughput(std::string& out, double value, const std::string& tabs, const std::string& number)
{
    const std::string head = "\tThroughput:" + tabs;
    // `number` becomes part of the printf format, so it must hold exactly one conversion for a
    // double, and `tabs` must hold no percent sign. The temporary strings live until the call
    // returns, which keeps the c_str pointers valid.
    Throughput(out, value, (head + "NAN KB per second\n").c_str(), (head + "INF KB per second\n").c_str(),
               (head + number + " KB per second\n").c_str());
}

// KB (1,000 bytes) per second; 0 bytes in 0 seconds is not a number, more
// bytes in 0 seconds infinite.
double KBPerSecond(double bytes, double seconds)
{
    // Relies on floating-point division by zero: 2,500,000 bytes in 2 seconds give 1250, while
    // 5,000 bytes in 0 seconds give infinity, which Throughput turns into words.
    return bytes / 1000.0 / seconds;
}

void ResetAll(std::initializer_list<Stopwatch*> watches)
{
    // The list holds pointers because an initializer list of Stopwatch values would reset copies.
    for (Stopwatch* watch : watches)
        watch->Reset(true);
}

}  // namespace

bool TransferStatistics::Timing()
{
    return debugLog_IsEnabled(kTransferDebugModule, kStatisticsMode);
}

bool TransferStatistics::Writing()
{
    return Timing() && tPrf_RuntimeConfigOptions::Instance().GetDisplayTransferStats();
}

void TransferStatistics::ResetSend()
{
    // Set before the timing check, so the start is recorded even when no stopwatch runs.
    send.started = true;
    if (!Timing()) return;
    // The idle timer is shared with the receiving side; one that is already running keeps its
    // accumulated time.
    if (!idleTimer.IsRunning()) idleTimer.Reset(true);
    // Only stopwatches are cleared here; the byte counters that SendReport prints are not touched.
    ResetAll({&send.total, &send.readTimer, &send.readOverhead, &send.compressTimer, &send.bufferWait,
              &send.yieldTimer, &send.compressorWait, &send.processing, &send.creating, &send.blocked, &send.sending,
              &send.flowControl});
    send.total.Start();
}

void TransferStatistics::ResetReceive()
{
    receive.started = true;
    if (!Timing()) return;
    if (!idleTimer.IsRunning()) idleTimer.Reset(true);
    ResetAll({&receive.total, &receive.writeTimer, &receive.writeOverhead, &receive.decompressTimer,
              &receive.decompressionBufferWait, &receive.arrivalBufferWait, &receive.yieldTimer,
              &receive.compressorWait});
    receive.total.Start();
}

std::string TransferStatistics::SendReport()
{
    SendStatistics& s = send;
    // Reading the watches does not stop them, so OutputStatistics stops the total before asking
    // for the report.
    const double total = s.total.Seconds();
    const double read = static_cast<double>(s.readBytes);
    std::string out = "\n\n-----------------------------------------------------\n";
    // This rate is printed directly and not through Throughput, so a total of 0 seconds is
    // replaced by a rate of 0.
    Append(out,
           "Output Statistics:\n\tTotal Time:\t\t%5.3f seconds\n\tTime From Idle:\t\t%5.3f seconds\n\tTotal Bytes "
           "Sent:\t%6.0f bytes\n\tEffective Thruput:\t%5.3f KB/sec\n",
           total, idleTimer.Seconds(), read, total > 0 ? KBPerSecond(read, total) : 0.0);
    const double readTime = s.readTimer.Seconds();
    Append(out, "\nFile System:\n\tOverhead Time:\t\t%5.3f seconds\n\tRead Time:\t\t%5.3f seconds\n\tAmount Read:\t\t%6.0f bytes\n",
           s.readOverhead.Seconds(), readTime, read);
    KBThroughput(out, KBPerSecond(read, readTime), "\t\t", "%5.1f");
    const double compressTime = s.compressTimer.Seconds();
    // The share of bytes saved: 1,000 bytes in and 400 out give 60.0, and output larger than the
    // input gives a negative figure. With no compressed output the result is 0. The casts keep the
    // quotient from being an integer division.
    const double savings =
        s.afterCompression != 0
            ? 100.0 - static_cast<double>(s.afterCompression) / static_cast<double>(s.toCompressor) * 100.0
            : 0.0;
    Append(out,
           "\nCompression:\n\tYield Time:\t\t%5.3f seconds\n\tWaiting for Buffer:\t%5.3f seconds\n\tWaiting for "
           "Compressor:\t%5.3f seconds\n\tCompression Time:\t%5.3f seconds\n\tAmount to Compressor:\t%llu "
           "bytes\n\tAmount After Compress:\t%llu bytes\n\tPercent Savings:\t%3.1f\n\tAmount passed-thru:\t%llu bytes\n",
           s.yieldTimer.Seconds(), s.bufferWait.Seconds(), s.compressorWait.Seconds(), compressTime,
           static_cast<unsigned long long>(s.toCompressor), static_cast<unsigned long long>(s.afterCompression),
           savings, static_cast<unsigned long long>(s.passedThrough));
    // Without any compression time the rate is not computed: the NAN line.
    const double compressRate = compressTime > 0 ? KBPerSecond(static_cast<double>(s.toCompressor), compressTime) : NAN;
    KBThroughput(out, compressRate, "\t\t", "%5.1f");
    const double processing = s.processing.Seconds();
    Append(out,
           "\nPacket Output:\n\tWaiting on blocked I/O:\t%5.3f seconds\n\tWaiting on flow control:\t%5.3f seconds "
           "[deprecated]\n\tProcessing:\t\t%5.3f seconds\n\t    creating packets:\t%5.3f seconds\n\t    sending "
           "packets:\t%5.3f seconds\n\tAmount Sent:\t\t%6.0f bytes\n",
           s.blocked.Seconds(), s.flowControl.Seconds(), processing, s.creating.Seconds(), s.sending.Seconds(),
           static_cast<double>(s.bytesSent));
    // The rate is taken over the processing time, not over the sending or total time.
    KBThroughput(out, KBPerSecond(static_cast<double>(s.bytesSent), processing), "\t\t", "%5.1f");
    return out;
}

std::string TransferStatistics::ReceiveReport(uint64_t packetCount)
{
    ReceiveStatistics& r = receive;
    const double total = r.total.Seconds();
    // Written bytes serve both as the total received and as the file system amount; receivedBytes
    // appears only under packet processing.
    const double written = static_cast<double>(r.writtenBytes);
    std::string out = "\n\n--------------------------------------------\n";
    Append(out,
           "Input Statistics:\n\tTotal Time:\t\t%5.3f seconds\n\tTime from Idle:\t\t%5.3f seconds\n\tTotal Bytes "
           "Received:\t%6.0f bytes\n\tEffective Thruput:\t%5.3f KB/sec\n",
           total, idleTimer.Seconds(), written, total > 0 ? KBPerSecond(written, total) : 0.0);
    const double writeTime = r.writeTimer.Seconds();
    Append(out,
           "\nFile System:\n\tOverhead Time:\t\t%5.3f seconds\n\tWrite Time:\t\t%5.3f seconds\n\tAmount "
           "Written:\t\t%6.0f bytes\n",
           r.writeOverhead.Seconds(), writeTime, written);
    KBThroughput(out, KBPerSecond(written, writeTime), "\t\t", "%6.2f");
    // Without compressed data the decompression figures are left out, but the wait for arriving
    // data is still printed.
    if (r.compressedBytes != 0) {
        const double decompressTime = r.decompressTimer.Seconds();
        Append(out,
               "\nDecompression:\n\tYield Time:\t\t\t\t%5.3f seconds\n\tWaiting for Decompression Buffer:\t%5.3f "
               "seconds\n\tWaiting for Data-In Buffer:\t\t%5.3f seconds\n\tWaiting for Compressor:\t\t\t%5.3f "
               "seconds\n\tDecompression Time:\t\t\t%5.3f seconds\n\tCompressed Data Received:\t\t%llu "
               "bytes\n\tUncompressed Data Out:\t\t\t%llu bytes\n",
               r.yieldTimer.Seconds(), r.decompressionBufferWait.Seconds(), r.arrivalBufferWait.Seconds(),
               r.compressorWait.Seconds(), decompressTime, static_cast<unsigned long long>(r.compressedBytes),
               static_cast<unsigned long long>(r.uncompressedBytes));
        KBThroughput(out, KBPerSecond(static_cast<double>(r.uncompressedBytes), decompressTime), "\t\t\t\t", "%6.2f");
    } else {
        Append(out, "\nDecompression: Compression disabled\n\tWaiting for Data-In Buffer:\t\t%5.3f seconds\n",
               r.arrivalBufferWait.Seconds());
    }
    // The packet layer of this engine keeps no stopwatches of its own: its
    // times print as 0 and the rates as infinite (or not a number).
    const double packetTime = 0;
    Append(out, "\nPacket Processing:\n\tReceving and Processing Packets:\t%5.3f seconds\n\tReceived Data:\t\t\t\t%6.0f bytes\n",
           packetTime, static_cast<double>(r.receivedBytes));
    KBThroughput(out, KBPerSecond(static_cast<double>(r.receivedBytes), packetTime), "\t\t\t\t", "%6.2f");
    Append(out, "\n\tPrepModem:\t\t\t\t%5.3f seconds\n", packetTime);
    // These formats reach Append through a variable, so each line must take exactly one double.
    for (const char* line : {"\t\tnet time:\t\t\t%5.3f seconds\n", "\t\t   cpi idle:\t\t\t%5.3f seconds\n",
                             "\t\t   cpi status:\t\t\t%5.3f seconds\n", "\t\t   cpi read:\t\t\t%5.3f seconds\n",
                             "\t\tpkt framing:\t\t\t%5.3f seconds\n", "\t\t   packet ins:\t\t\t%5.3f seconds\n",
                             "\t\t      memcpy:\t\t\t%5.3f seconds\n", "\t\t      serbuf update:\t\t%5.3f seconds\n"})
        Append(out, line, packetTime);
    Append(out, "\n\tYield time:\t\t\t\t%5.3f seconds\n\n\tGetPackets time:\t\t\t%5.3f seconds\n\t\tRouting:\t\t\t%5.3f seconds\n",
           packetTime, packetTime, packetTime);
    // Packets per second: the count over the time (not a thousandth of it).
    Throughput(out, static_cast<double>(packetCount) / packetTime, "\tThroughput:\t\t\tNAN packets per second\n",
               "\tThroughput:\t\t\tINF packets per second\n", "\t\tThroughput:\t\t\t%6.2f packets/sec\n");
    return out;
}

std::string TransferStatsFilePath()
{
    std::string folder = plat::DataDir();
    // A separator is added only when missing; an empty folder leaves the bare file name, relative
    // to the working directory.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + kTransferStatsFileName;
}

bool AppendTransferStats(const std::string& text)
{
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    // O_APPEND keeps earlier reports and puts each write at the end of the file; O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    const int fd = plat::sys::open(TransferStatsFilePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::unique_ptr<std::FILE, Close> file(::fdopen(fd, "a"));
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; on failure it
    // still belongs to this function and must be closed by hand.
    if (!file) {
        (void)::close(fd);
        return false;
    }
    // The comparison is made before the deleter closes the file, so true means that the stream
    // accepted every byte; buffered text goes out with fclose.
    return std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
}

// ---- the transfer unit's statistics ------------------------------------------------

void FT::StartIdleTimer()
{
    if (TransferStatistics::Timing()) mStats.idleTimer.Start();
}

void FT::StopIdleTimer()
{
    if (TransferStatistics::Timing()) mStats.idleTimer.Stop();
}

void FT::GetNetIOStats(uint64_t& packets, double& ratioSum) const
{
    // Without the network I/O thread both arguments stay as the caller set them, so they need
    // initial values.
    if (!mNetIOThread) return;
    packets = mStats.send.packetsSent;
    ratioSum = mStats.send.ratioSum;
}

void FT::OutputStatistics()
{
    // The total is stopped even when no report will be written, since timing can be on while the
    // display option is off. A failed write is ignored and does not affect the transfer.
    if (TransferStatistics::Timing()) mStats.send.total.Stop();
    if (!TransferStatistics::Writing()) return;
    (void)AppendTransferStats(mStats.SendReport());
}

// Mirrors OutputStatistics for the receiving side; the packet count is passed in because the
// transfer unit keeps it outside mStats.
void FT::InputStatistics()
{
    if (TransferStatistics::Timing()) mStats.receive.total.Stop();
    if (!TransferStatistics::Writing()) return;
    (void)AppendTransferStats(mStats.ReceiveReport(mRecvPacketCount));
}
