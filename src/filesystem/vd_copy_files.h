// The one routine that copies a file inside the engine: data, named streams
// (resource fork and Finder information) and modification time travel
// together, and a failed copy leaves no partial destination.
//
// The copy runs outside the cooperative baton, so the other engine threads go
// on during a long copy; the caller's progress routine runs with the baton
// held, at most once per kProgressIntervalMs.
#pragma once

#include <cstdint>
#include <string>

class VDCopyFiles {
public:
    // Answers of a progress routine.
    static constexpr uint32_t kProgressContinue = 0;
    static constexpr uint32_t kProgressCancel = 1;
    static constexpr uint32_t kProgressStop = 2;
    static constexpr uint32_t kProgressQuiet = 3;  // go on, without further reports

    // Reason of a progress call: a chunk of a stream was copied.
    static constexpr uint32_t kReasonChunkFinished = 0;

    static constexpr uint32_t kProgressIntervalMs = 250;

    // totalSize and totalCopied count the file's data; stream 1 is the data.
    // sourceFd and destinationFd are -1 (the copy keeps its descriptors).
    using ProgressRoutine = uint32_t (*)(uint64_t totalSize, uint64_t totalCopied, uint64_t streamSize,
                                         uint64_t streamCopied, uint32_t streamNumber, uint32_t reason, int sourceFd,
                                         int destinationFd, void* argument);

    // Copies `source` to `destination` (UTF-16 paths). With failIfExists an
    // existing destination gives ERROR_FILE_EXISTS (80) and stays as it was.
    // A progress answer of cancel or stop ends the copy with
    // ERROR_REQUEST_ABORTED (1235) and no destination. Logs
    // "VDCOPYFILE: <seconds> secs" (level 7) for every call. The result is a
    // Windows error number, 0 on success.
    [[nodiscard]] static uint32_t VDCopyFile(const std::u16string& source, const std::u16string& destination, bool failIfExists,
                               ProgressRoutine progress = nullptr, void* argument = nullptr);

    // Changes the interval between progress reports (tests).
    static void SetProgressIntervalMs(uint32_t milliseconds);
};
