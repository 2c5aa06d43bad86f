/*
 * Turns whole buffers into single zlib streams and back, and runs such work on a pool of threads.
 * A job's address goes from Start into mWaiting; a worker in Work takes it, calls Run with mLock
 * released, then takes the lock again for Finish and wakes the waiters. The lock guards the queue,
 * the two flags and the job states. The owner therefore reads a job's results only after Done,
 * Wait or WaitOrNudge has reported it finished.
 */
#include "transfer/zlib_units.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>

uLong UnitCrc(const uint8_t* bytes, uLong length)
{
    return RunningCrc(0, bytes, length);
}

// Calls chain: the CRC of one piece passed in with the next piece gives the CRC of both together,
// so a buffer may be fed in parts, starting from 0.
uint32_t RunningCrc(uint32_t crc, const uint8_t* bytes, size_t length)
{
    return libdeflate_crc32(crc, bytes, length);
}

void UnitDeflater::FreeCompressor::operator()(libdeflate_compressor* compressor) const
{
    libdeflate_free_compressor(compressor);
}

// igzip's stream (its state and history) and the hash tables of its level 1.
struct IgzipCompressor {
    isal_zstream stream;
    uint8_t levelBuffer[ISAL_DEF_LVL1_DEFAULT];
};

void UnitDeflater::FreeCompressor::operator()(IgzipCompressor* compressor) const
{
    delete compressor;
}

namespace {

// One unit deflated by igzip at its level 1, in the zlib format; results as
// UnitDeflater::Compress.
int IgzipCompress(IgzipCompressor& compressor, uint8_t* out, uLongf& outLength, const uint8_t* in, uint32_t inLength)
{
    isal_zstream& stream = compressor.stream;
    // Init resets the whole stream, settings included, so it comes before them and is repeated for
    // every unit.
    isal_deflate_stateless_init(&stream);
    stream.level = 1;
    stream.level_buf = compressor.levelBuffer;
    stream.level_buf_size = sizeof compressor.levelBuffer;
    stream.gzip_flag = IGZIP_ZLIB;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.next_in = const_cast<uint8_t*>(in);  // igzip only reads its input
    stream.avail_in = inLength;
    stream.next_out = out;
    // igzip counts room in 32 bits: an outLength of 5 GiB is offered as 4294967295 bytes, not cut
    // to its low 32 bits.
    stream.avail_out = static_cast<uint32_t>(std::min<uLongf>(outLength, UINT32_MAX));
    switch (isal_deflate_stateless(&stream)) {
    case COMP_OK:
        outLength = stream.total_out;
        return Z_OK;
    case STATELESS_OVERFLOW:  // the stream does not fit in the room given
        return Z_BUF_ERROR;
    default:  // a level or settings igzip does not take
        return Z_STREAM_ERROR;
    }
}

}  // namespace

int UnitDeflater::Compress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength)
{
    // igzip's input count has 32 bits too, so a longer level 1 unit goes on to libdeflate below,
    // still at level 1.
    if (mLevel == 1 && inLength <= UINT32_MAX) {
        if (!mIgzip) {
            mIgzip.reset(new (std::nothrow) IgzipCompressor);
            if (!mIgzip) return Z_MEM_ERROR;
        }
        return IgzipCompress(*mIgzip, out, outLength, in, static_cast<uint32_t>(inLength));
    }
    if (!mCompressor) {
        mCompressor.reset(libdeflate_alloc_compressor(mLevel < 0 ? 6 : mLevel));  // zlib's default is 6
        if (!mCompressor) return Z_MEM_ERROR;
    }
    const size_t length = libdeflate_zlib_compress(mCompressor.get(), in, inLength, out, outLength);
    // No length: the stream does not fit in the room given.
    if (length == 0) return Z_BUF_ERROR;
    // Only success changes outLength; after Z_BUF_ERROR it still holds the room.
    outLength = length;
    return Z_OK;
}

void UnitInflater::FreeDecompressor::operator()(libdeflate_decompressor* decompressor) const
{
    libdeflate_free_decompressor(decompressor);
}

int UnitInflater::Uncompress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength)
{
    if (!mDecompressor) {
        mDecompressor.reset(libdeflate_alloc_decompressor());
        if (!mDecompressor) return Z_MEM_ERROR;
    }
    size_t produced = 0;
    // Passing `produced` allows a unit shorter than its room; with a null pointer libdeflate takes
    // only an exact fit.
    switch (libdeflate_zlib_decompress(mDecompressor.get(), in, inLength, out, outLength, &produced)) {
    case LIBDEFLATE_SUCCESS:
        outLength = produced;
        return Z_OK;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Z_BUF_ERROR;
    default:  // damaged, cut short, or asking for a preset dictionary
        return Z_DATA_ERROR;
    }
}

UnitZlibPool::UnitZlibPool(int level, size_t workers) : mLevel(level), mWorkerLimit(workers == 0 ? 1 : workers) {}

UnitZlibPool::~UnitZlibPool()
{
    {
        // Emptying the queue and setting mEnding under one lock means no worker can take another
        // job. The joins come after the lock is released, since a worker needs it to finish its
        // job and to leave.
        std::lock_guard lock(mLock);
        for (Job* job : mWaiting) {
            job->result = Z_BUF_ERROR;
            job->state = Job::State::Done;
        }
        mWaiting.clear();
        mEnding = true;
    }
    mQueued.notify_all();
    for (std::thread& worker : mWorkers)
        worker.join();
}

void UnitZlibPool::Start(Job& job)
{
    std::unique_lock lock(mLock);
    // One more worker while there are fewer than jobs queued or running.
    if (mWorkers.size() < mWorkerLimit) {
        try {
            // The new thread blocks on mLock at the top of Work until this call lets go of it.
            // Without a new thread the job is still queued, provided an earlier worker exists.
            mWorkers.emplace_back([this, level = mLevel] { Work(level); });
        } catch (const std::system_error&) {
            if (mWorkers.empty()) {
                // No worker at all: the job is run here and now.
                lock.unlock();
                if (!mOwnDeflater) mOwnDeflater = std::make_unique<UnitDeflater>(mLevel);
                if (!mOwnInflater) mOwnInflater = std::make_unique<UnitInflater>();
                // Finish needs no lock here: with no worker, nobody else touches the job.
                Finish(job, Run(job, *mOwnDeflater, *mOwnInflater));
                return;
            }
        }
    }
    job.state = Job::State::Waiting;
    // The queue keeps the address only, so the Job must neither move nor be destroyed before it is
    // done.
    mWaiting.push_back(&job);
    lock.unlock();
    mQueued.notify_one();
}

bool UnitZlibPool::Done(const Job& job) const
{
    std::lock_guard lock(mLock);
    // Idle counts as done, so waiting for a job that was never started returns at once.
    return job.state == Job::State::Done || job.state == Job::State::Idle;
}

void UnitZlibPool::Wait(Job& job)
{
    std::unique_lock lock(mLock);
    mFinished.wait(lock, [&] { return job.state == Job::State::Done || job.state == Job::State::Idle; });
}

bool UnitZlibPool::WaitOrNudge(Job& job)
{
    std::unique_lock lock(mLock);
    auto done = [&] { return job.state == Job::State::Done || job.state == Job::State::Idle; };
    mFinished.wait(lock, [&] { return mNudged || done(); });
    // The nudge is used up even when the job's end is what woke this wait.
    mNudged = false;
    return done();
}

void UnitZlibPool::Nudge()
{
    {
        // Set under the lock, the flag cannot slip in between a waiter's check and its sleep.
        std::lock_guard lock(mLock);
        mNudged = true;
    }
    mFinished.notify_all();
}

void UnitZlibPool::Cancel(Job& job)
{
    std::lock_guard lock(mLock);
    // Waiting means the job is still in mWaiting, as both change under the lock; a running job is
    // left alone.
    if (job.state != Job::State::Waiting) return;
    std::erase(mWaiting, &job);
    job.result = Z_BUF_ERROR;
    job.state = Job::State::Done;
}

void UnitZlibPool::Drop(Job& job)
{
    Cancel(job);
    Wait(job);
}

UnitZlibPool::Outcome UnitZlibPool::Run(const Job& job, UnitDeflater& deflater, UnitInflater& inflater)
{
    Outcome outcome;
    // Compress and Uncompress overwrite the length, so they get a copy and the job stays unchanged
    // until Finish.
    outcome.length = job.outLength;
    const bool inflating = job.kind == Job::Kind::Inflate;
    outcome.result = inflating ? inflater.Uncompress(job.out, outcome.length, job.in, job.inLength)
                               : deflater.Compress(job.out, outcome.length, job.in, job.inLength);
    // The CRC of the plain bytes is taken while they are warm.
    outcome.crcKnown = !inflating || outcome.result == Z_OK;
    if (outcome.crcKnown) outcome.crc = inflating ? UnitCrc(job.out, outcome.length) : UnitCrc(job.in, job.inLength);
    return outcome;
}

void UnitZlibPool::Finish(Job& job, const Outcome& outcome)
{
    // Workers call this under mLock, so whoever sees Done under the lock sees the results as well.
    job.outLength = outcome.length;
    job.result = outcome.result;
    job.crc = outcome.crc;
    job.crcKnown = outcome.crcKnown;
    job.state = Job::State::Done;
}

void UnitZlibPool::Work(int level)
{
    UnitDeflater deflater(level);
    UnitInflater inflater;
    std::unique_lock lock(mLock);
    for (;;) {
        mQueued.wait(lock, [&] { return mEnding || !mWaiting.empty(); });
        if (mWaiting.empty()) return;  // ending
        Job& job = *mWaiting.front();
        mWaiting.pop_front();
        // Marked before the lock is released, so that Cancel no longer takes the job for one not
        // begun.
        job.state = Job::State::Running;
        lock.unlock();
        const Outcome outcome = Run(job, deflater, inflater);
        lock.lock();
        Finish(job, outcome);
        // Waiters may be waiting for different jobs, so all are woken and each checks its own.
        mFinished.notify_all();
    }
}
