#include "transfer/zlib_units.h"

#include <algorithm>
#include <system_error>

uLong UnitCrc(const uint8_t* bytes, uLong length)
{
    return RunningCrc(static_cast<uint32_t>(crc32(0, Z_NULL, 0)), bytes, length);
}

uint32_t RunningCrc(uint32_t crc, const uint8_t* bytes, size_t length)
{
    uLong running = crc;
    while (length > 0) {
        const auto part = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        running = crc32(running, bytes, part);
        bytes += part;
        length -= part;
    }
    return static_cast<uint32_t>(running);
}

UnitDeflater::~UnitDeflater()
{
    if (mReady) (void)deflateEnd(&mStream);
}

int UnitDeflater::Compress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength)
{
    const int ready = mReady ? deflateReset(&mStream) : deflateInit(&mStream, mLevel);
    if (ready != Z_OK) return ready;
    mReady = true;
    mStream.next_in = const_cast<Bytef*>(in);
    mStream.avail_in = static_cast<uInt>(inLength);
    mStream.next_out = out;
    mStream.avail_out = static_cast<uInt>(outLength);
    const int result = deflate(&mStream, Z_FINISH);
    if (result == Z_STREAM_END) {
        outLength = mStream.total_out;
        return Z_OK;
    }
    // The output filled up before the stream's end.
    return result == Z_OK || result == Z_BUF_ERROR ? Z_BUF_ERROR : result;
}

UnitInflater::~UnitInflater()
{
    if (mReady) (void)inflateEnd(&mStream);
}

int UnitInflater::Uncompress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength)
{
    if (!mReady) {
        mStream.next_in = Z_NULL;
        mStream.avail_in = 0;
        if (const int init = inflateInit(&mStream); init != Z_OK) return init;
        mReady = true;
    } else if (const int reset = inflateReset(&mStream); reset != Z_OK) {
        return reset;
    }
    mStream.next_in = const_cast<Bytef*>(in);
    mStream.avail_in = static_cast<uInt>(inLength);
    mStream.next_out = out;
    mStream.avail_out = static_cast<uInt>(outLength);
    const int result = inflate(&mStream, Z_FINISH);
    if (result == Z_STREAM_END) {
        outLength = mStream.total_out;
        return Z_OK;
    }
    if (result == Z_NEED_DICT) return Z_DATA_ERROR;
    // Out of room with more to come, or a stream cut short.
    if (result == Z_OK || result == Z_BUF_ERROR) return mStream.avail_out == 0 ? Z_BUF_ERROR : Z_DATA_ERROR;
    return result;
}

UnitZlibPool::UnitZlibPool(int level, size_t workers) : mLevel(level), mWorkerLimit(workers == 0 ? 1 : workers) {}

UnitZlibPool::~UnitZlibPool()
{
    {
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
            mWorkers.emplace_back([this, level = mLevel] { Work(level); });
        } catch (const std::system_error&) {
            if (mWorkers.empty()) {
                // No worker at all: the job is run here and now.
                lock.unlock();
                if (!mOwnDeflater) mOwnDeflater = std::make_unique<UnitDeflater>(mLevel);
                if (!mOwnInflater) mOwnInflater = std::make_unique<UnitInflater>();
                Finish(job, Run(job, *mOwnDeflater, *mOwnInflater));
                return;
            }
        }
    }
    job.state = Job::State::Waiting;
    mWaiting.push_back(&job);
    lock.unlock();
    mQueued.notify_one();
}

bool UnitZlibPool::Done(const Job& job) const
{
    std::lock_guard lock(mLock);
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
    mNudged = false;
    return done();
}

void UnitZlibPool::Nudge()
{
    {
        std::lock_guard lock(mLock);
        mNudged = true;
    }
    mFinished.notify_all();
}

void UnitZlibPool::Cancel(Job& job)
{
    std::lock_guard lock(mLock);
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
        job.state = Job::State::Running;
        lock.unlock();
        const Outcome outcome = Run(job, deflater, inflater);
        lock.lock();
        Finish(job, outcome);
        mFinished.notify_all();
    }
}
