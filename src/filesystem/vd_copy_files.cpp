#include "filesystem/vd_copy_files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>

#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "runtime/cooperative_thread.h"
#include "runtime/stopwatch.h"
#include "runtime/sys_logger.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> gProgressIntervalMs{VDCopyFiles::kProgressIntervalMs};

// Gives the baton up for the lifetime of the scope and takes it back at the
// end, also when the copy throws.
class OutsideBaton {
public:
    OutsideBaton() { CooperativeThread::RunPreemptively(); }
    ~OutsideBaton() { CooperativeThread::RunCooperatively(); }
    OutsideBaton(const OutsideBaton&) = delete;
    OutsideBaton& operator=(const OutsideBaton&) = delete;
};

// Takes the baton back for the lifetime of the scope (inside OutsideBaton).
class InsideBaton {
public:
    InsideBaton() { CooperativeThread::RunCooperatively(); }
    ~InsideBaton() { CooperativeThread::RunPreemptively(); }
    InsideBaton(const InsideBaton&) = delete;
    InsideBaton& operator=(const InsideBaton&) = delete;
};

// The caller's routine with its argument and the time of the last report.
class ProgressReporter {
public:
    ProgressReporter(VDCopyFiles::ProgressRoutine routine, void* argument)
        : mRoutine(routine), mArgument(argument), mLastReport(Clock::now())
    {
    }

    // Called after each chunk; false ends the copy.
    bool OnChunk(uint64_t copied, uint64_t total)
    {
        if (!mRoutine || mQuiet) return true;
        const Clock::time_point now = Clock::now();
        if (now < mLastReport + std::chrono::milliseconds(gProgressIntervalMs.load())) return true;
        uint32_t answer;
        try {
            InsideBaton inside;  // the routine is engine code
            answer = mRoutine(total, copied, total, copied, 1, VDCopyFiles::kReasonChunkFinished, -1, -1, mArgument);
        } catch (...) {
            // Ends the copy cleanly (no partial destination); thrown again afterwards.
            mFailure = std::current_exception();
            return false;
        }
        mLastReport = Clock::now();
        if (answer == VDCopyFiles::kProgressQuiet) mQuiet = true;
        return answer != VDCopyFiles::kProgressCancel && answer != VDCopyFiles::kProgressStop;
    }

    // Throws again what the routine threw, if it did.
    void RethrowFailure() const
    {
        if (mFailure) std::rethrow_exception(mFailure);
    }

private:
    VDCopyFiles::ProgressRoutine mRoutine;
    void* mArgument;
    Clock::time_point mLastReport;
    bool mQuiet = false;
    std::exception_ptr mFailure;
};

// The platform copy: data, streams, modification time and read-only state,
// into a temporary name moved in at the end.
plat::WinError CopyWithProgress(const std::string& from, const std::string& to, bool failIfExists,
                                ProgressReporter& reporter)
{
    return plat::CopyFile(from, to, failIfExists, [&reporter](std::uint64_t copied, std::uint64_t total) {
        return reporter.OnChunk(copied, total);
    });
}

// The source must be readable before anything is made. (The system has no
// share modes: another program's hold on the resource fork cannot be seen.)
plat::WinError CheckReadable(const std::string& path)
{
    plat::FileHandle in;
    return in.Open(path, plat::Access::Read, plat::Disposition::OpenExisting);
}

void LogDuration(double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "VDCOPYFILE: %0.2f secs", seconds);
    CVDSysLogger::Write(7, "VDCopyFiles::VDCopyFile", text, 0);
}

}  // namespace

void VDCopyFiles::SetProgressIntervalMs(uint32_t milliseconds)
{
    gProgressIntervalMs = milliseconds;
}

uint32_t VDCopyFiles::VDCopyFile(const std::u16string& source, const std::u16string& destination, bool failIfExists,
                                 ProgressRoutine progress, void* argument)
{
    OutsideBaton outside;
    Stopwatch watch;
    watch.Start();

    std::string from, to;
    ProgressReporter reporter(progress, argument);
    plat::WinError result = plat::ERROR_INVALID_NAME;  // a path that is no valid UTF-16
    if (plat::Utf16ToUtf8(source, from) && plat::Utf16ToUtf8(destination, to)) result = CheckReadable(from);
    if (result == plat::ERROR_SUCCESS) result = CopyWithProgress(from, to, failIfExists, reporter);

    LogDuration(watch.Seconds());
    reporter.RethrowFailure();
    return result;
}
