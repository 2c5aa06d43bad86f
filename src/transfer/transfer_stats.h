// The statistics of one transfer unit: stopwatches over every stage of the
// send and receive pipelines, byte and packet counters, and the reports that
// go to "PSD STATS.txt".
//
// The stopwatches run only while the transfer module's statistics trace is
// on (debug module 9, mode 8); the counters are kept whatever the trace says
// and are never reset while the unit lives. The reports are appended to the
// file only when, in addition, "display_xfer_stats=true" is in Assistant.cfg:
// the send report at the end of each send, a receive report after each
// received file, each with the totals so far.
//
// The file lives in the data folder (plat::DataDir) under its UTF-8 path; a
// file that cannot be opened is skipped silently.
//
// Threads: each field is written by the thread the comment names and read by
// the reports, all under the cooperative baton.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/stopwatch.h"

inline constexpr const char* kTransferStatsFileName = "PSD STATS.txt";

// The send half: file-out, compression-out and network threads.
struct SendStatistics {
    Stopwatch total{false};  // from the first read to the first end of sending
    // file_out_thread
    Stopwatch readTimer{false};
    Stopwatch readOverhead{false};  // never started
    uint64_t readBytes = 0;
    // compression_out_thread
    Stopwatch compressTimer{false};
    Stopwatch bufferWait{false};
    Stopwatch yieldTimer{false};      // never started
    Stopwatch compressorWait{false};  // never started
    uint64_t toCompressor = 0;
    uint64_t afterCompression = 0;
    uint64_t passedThrough = 0;  // never increased
    // net_io_thread
    Stopwatch processing{false};
    Stopwatch creating{false};
    Stopwatch blocked{false};
    Stopwatch sending{false};
    Stopwatch flowControl{false};  // never started
    uint64_t bytesSent = 0;
    uint64_t packetsSent = 0;
    uint64_t uncompressedEquivalent = 0;
    double ratioSum = 0;
    bool started = false;  // the first read of the connection came
};

// The receive half: compression-in and file-in threads.
struct ReceiveStatistics {
    Stopwatch total{false};  // from the first block to the first closed file
    // file_in_thread
    Stopwatch writeTimer{false};
    Stopwatch writeOverhead{false};  // never started
    uint64_t writtenBytes = 0;
    // compression_in_thread
    Stopwatch decompressTimer{false};
    Stopwatch decompressionBufferWait{false};
    Stopwatch arrivalBufferWait{false};
    Stopwatch yieldTimer{false};      // never started
    Stopwatch compressorWait{false};  // never started
    uint64_t receivedBytes = 0;
    uint64_t compressedBytes = 0;
    uint64_t uncompressedBytes = 0;
    bool started = false;  // the first block of the connection came
};

struct TransferStatistics {
    Stopwatch idleTimer{false};  // each idle step of the connection
    SendStatistics send;
    ReceiveStatistics receive;

    // True while the statistics trace (module 9, mode 8) is on.
    static bool Timing();
    // True when the reports are to be written (the trace and the option).
    static bool Writing();

    // At the first read of the connection: the idle stopwatch (unless it
    // runs) and every stopwatch of the send half are reset and enabled, the
    // send total starts. Nothing while the trace is off.
    void ResetSend();
    // At the first received block, likewise for the receive half.
    void ResetReceive();

    // The report texts, exactly as they go to the file.
    std::string SendReport();
    // `packetCount`: the NewBlock packets received. This engine's packet
    // layer keeps no stopwatches: its lines print 0 seconds.
    std::string ReceiveReport(uint64_t packetCount);
};

// The statistics file's full path (data folder, UTF-8).
std::string TransferStatsFilePath();
// Appends `text` to the statistics file; false when it cannot be written.
bool AppendTransferStats(const std::string& text);
