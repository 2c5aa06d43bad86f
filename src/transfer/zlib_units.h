// zlib streams for the transfer pipelines: each unit of a file is one whole
// zlib stream of its own, in the format compress2 makes and uncompress reads,
// made and read whole-buffer. Level 1, the engine's, is deflated by ISA-L's
// igzip (four times zlib's speed at level 1 and twice libdeflate's, to
// zlib's size); other levels by libdeflate. Units are inflated by libdeflate
// (five times zlib's speed). A thread's compressor and decompressor are set
// up with its first unit and kept for the thread's life. Results are given
// in zlib's codes.
//
// Threads: an object belongs to the one thread that uses it; the pool and
// the ordered deflater below run units on worker threads of their own.
#pragma once

#include <zlib.h>

struct libdeflate_compressor;
struct libdeflate_decompressor;
struct IgzipCompressor;

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The CRC-32 (zlib's crc32) from 0 over `length` bytes (of any size).
[[nodiscard]] uLong UnitCrc(const uint8_t* bytes, uLong length);
// The CRC-32 `crc` carried on over `length` bytes (of any size); the same
// value as zlib's crc32.
[[nodiscard]] uint32_t RunningCrc(uint32_t crc, const uint8_t* bytes, size_t length);

class UnitDeflater {
public:
    // `level` as zlib's (1 to 9).
    explicit UnitDeflater(int level) : mLevel(level) {}

    // As compress2: Z_OK with `outLength` set to the stream's length;
    // Z_BUF_ERROR when it does not fit in `outLength` bytes; Z_MEM_ERROR
    // when no compressor could be made; Z_STREAM_ERROR for a level the
    // compressor does not take.
    [[nodiscard]] int Compress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength);

private:
    struct FreeCompressor {
        void operator()(libdeflate_compressor* compressor) const;
        void operator()(IgzipCompressor* compressor) const;
    };
    int mLevel;
    std::unique_ptr<libdeflate_compressor, FreeCompressor> mCompressor;  // levels but 1, and longer units
    std::unique_ptr<IgzipCompressor, FreeCompressor> mIgzip;             // level 1, units below 4 GiB
};

class UnitInflater {
public:
    // As uncompress: Z_OK with `outLength` set to the bytes produced;
    // Z_BUF_ERROR when they do not fit in `outLength` bytes (nothing is
    // written past them); Z_DATA_ERROR for a damaged or cut stream (or one
    // that asks for a preset dictionary); Z_MEM_ERROR when no decompressor
    // could be made. Bytes behind the stream's end are not read.
    [[nodiscard]] int Uncompress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength);

private:
    struct FreeDecompressor {
        void operator()(libdeflate_decompressor* decompressor) const;
    };
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> mDecompressor;
};

// Deflates or inflates units on a few worker threads of its own, each with
// its own UnitDeflater and UnitInflater: jobs begin in the order they were
// started, up to one per worker at a time. The workers start with the first
// job and end with the pool.
//
// Threads: every member belongs to one owner thread; a worker touches only
// the job it runs and that job's bytes. The bytes (input and output) stay
// the owner's: they must stay valid, and the output untouched, until the
// job is done (Done, Wait) or given up (Drop).
class UnitZlibPool {
public:
    struct Job {
        enum class Kind : uint8_t { Deflate, Inflate };
        Kind kind = Kind::Deflate;
        const uint8_t* in = nullptr;
        uLong inLength = 0;
        uint8_t* out = nullptr;
        uLongf outLength = 0;  // room, then the stream's (or the unit's) length
        int result = Z_OK;     // as UnitDeflater::Compress or UnitInflater::Uncompress, once done
        // The CRC-32 (from 0) of the unit's plain bytes, once done and
        // crcKnown: inflating, of those produced (with Z_OK); deflating, of
        // those read (whatever the result).
        uLong crc = 0;
        bool crcKnown = false;
        // The remaining members are the pool's (under its lock).
        enum class State : uint8_t { Idle, Waiting, Running, Done } state = State::Idle;
    };

    // `workers` of at least 1; `level` is the deflaters'.
    UnitZlibPool(int level, size_t workers);
    // Gives up the jobs not begun, waits for those under way, ends the workers.
    ~UnitZlibPool();
    UnitZlibPool(const UnitZlibPool&) = delete;
    UnitZlibPool& operator=(const UnitZlibPool&) = delete;

    // Queues `job` (its bytes and room set, not queued already). When no
    // worker can be started, the job is run here and now, and is done on
    // return.
    void Start(Job& job);
    bool Done(const Job& job) const;
    // Blocks until `job` is done.
    void Wait(Job& job);
    // Blocks until `job` is done or Nudge was called since the last wait;
    // true when it is done. (A nudge that comes with no one waiting ends the
    // next wait at once.)
    bool WaitOrNudge(Job& job);
    // Ends the wait of WaitOrNudge; may be called from any thread.
    void Nudge();
    // Gives `job` up without waiting: one not begun never begins (it is
    // done at once, with Z_BUF_ERROR); one under way goes on to its end.
    void Cancel(Job& job);
    // Gives `job` up: as Cancel, then waits for one under way. Afterwards no
    // worker touches it or its bytes.
    void Drop(Job& job);

private:
    // What a job's zlib work and CRC give; only the job's bytes are touched.
    struct Outcome {
        uLongf length = 0;
        int result = Z_OK;
        uLong crc = 0;
        bool crcKnown = false;
    };
    static Outcome Run(const Job& job, UnitDeflater& deflater, UnitInflater& inflater);
    static void Finish(Job& job, const Outcome& outcome);
    void Work(int level);

    const int mLevel;
    const size_t mWorkerLimit;
    mutable std::mutex mLock;
    std::condition_variable mQueued;  // a job was queued, or the pool ends
    std::condition_variable mFinished;  // a job is done
    std::deque<Job*> mWaiting;
    bool mEnding = false;
    bool mNudged = false;
    std::vector<std::thread> mWorkers;
    // The owner's own, for jobs no worker could take.
    std::unique_ptr<UnitDeflater> mOwnDeflater;
    std::unique_ptr<UnitInflater> mOwnInflater;
};

// Units held in the order they were added, each with its job on a pool
// (none for an item added plain): what the ordered deflater and inflater
// below share. A unit's item is handed back by PopFront, or destroyed by
// Clear and the destructor, each time only once no worker is inside that
// unit's bytes any more.
//
// Threads: every member belongs to one owner thread (UnitZlibPool).
template <class Item>
class OrderedUnits {
public:
    OrderedUnits(const OrderedUnits&) = delete;
    OrderedUnits& operator=(const OrderedUnits&) = delete;

    bool Empty() const { return mUnits.empty(); }
    size_t Size() const { return mUnits.size(); }
    // True when the first unit may be taken without waiting.
    bool FrontReady() const { return !mUnits.empty() && (!mUnits.front()->job || mPool.Done(*mUnits.front()->job)); }
    // Blocks until the first unit is ready (none: at once).
    void WaitFront()
    {
        if (!mUnits.empty() && mUnits.front()->job) mPool.Wait(*mUnits.front()->job);
    }
    // As WaitFront, but ends early on a Nudge; true when the first unit is ready.
    bool WaitFrontOrNudge()
    {
        if (mUnits.empty() || !mUnits.front()->job) return true;
        return mPool.WaitOrNudge(*mUnits.front()->job);
    }
    // Ends a wait of WaitFrontOrNudge; may be called from any thread.
    void Nudge() { mPool.Nudge(); }
    // Gives every unit up (Drop, then the item's destruction), in order.
    void Clear()
    {
        for (auto& unit : mUnits)
            if (unit->job) mPool.Drop(*unit->job);
        mUnits.clear();
        mJobs = 0;
    }

protected:
    struct Unit {
        Unit(Item i, uint64_t s) : item(std::move(i)), stream(s) {}
        Item item;
        uint64_t stream;
        std::unique_ptr<UnitZlibPool::Job> job;  // none for an item added plain
        bool plain = false;                       // deflating: its stream went plain before it
    };

    OrderedUnits(int level, size_t workers) : mPool(level, workers) {}
    ~OrderedUnits() { Clear(); }

    // Adds a unit with `job` behind every unit added and starts the job.
    void AddJob(Item item, uint64_t stream, std::unique_ptr<UnitZlibPool::Job> job)
    {
        auto unit = std::make_unique<Unit>(std::move(item), stream);
        mPool.Start(*job);
        unit->job = std::move(job);
        mUnits.push_back(std::move(unit));
        ++mJobs;
    }
    void AddItem(Item item, uint64_t stream) { mUnits.push_back(std::make_unique<Unit>(std::move(item), stream)); }
    // The first unit, waiting for it when it is not ready; not Empty().
    std::unique_ptr<Unit> PopFront()
    {
        WaitFront();
        std::unique_ptr<Unit> unit = std::move(mUnits.front());
        mUnits.pop_front();
        if (unit->job) --mJobs;
        return unit;
    }
    // Units added with a job and not yet taken back.
    size_t Jobs() const { return mJobs; }

    UnitZlibPool mPool;
    std::deque<std::unique_ptr<Unit>> mUnits;

private:
    size_t mJobs = 0;
};

// Deflates a sequence of units several at a time (UnitZlibPool) and hands
// them back in the order they were added, under the rule "while the units
// shrink": each unit is deflated into room for fewer bytes than it holds;
// once a unit of a stream (a file), in order, does not shrink, it and every
// later unit of that stream already added come back plain, even one that was
// deflated meanwhile. Whoever adds units of that stream afterwards adds them
// plain (TakeFront says when a stream went plain).
//
// `Item` is what travels with a unit (say, the request owning its bytes):
// it is handed back by TakeFront, or destroyed by Clear and the destructor,
// each time only once no worker is inside that unit's bytes any more.
//
// Threads: every member belongs to one owner thread (UnitZlibPool).
template <class Item>
class OrderedUnitDeflater : public OrderedUnits<Item> {
    using Base = OrderedUnits<Item>;

public:
    enum class Outcome : uint8_t {
        Plain,          // added plain, or its stream had gone plain before it
        Deflated,       // `length` bytes of deflated stream in its output
        DidNotShrink,   // the first unit of its stream not to shrink: plain, the stream too from now on
    };
    struct Taken {
        Item item;
        Outcome outcome = Outcome::Plain;
        uLongf length = 0;
        // The CRC-32 (from 0) of the unit's bytes, when a worker took it
        // (a unit added plain, or given up before it began, has none).
        bool crcKnown = false;
        uint32_t crc = 0;
    };

    OrderedUnitDeflater(int level, size_t workers) : Base(level, workers) {}

    // Adds a unit of `stream` behind every unit added: its `inLength` bytes
    // at `in` are deflated into `out` (room for inLength bytes).
    void Add(Item item, uint64_t stream, const uint8_t* in, uLong inLength, uint8_t* out)
    {
        auto job = std::make_unique<UnitZlibPool::Job>();
        job->in = in;
        job->inLength = inLength;
        job->out = out;
        job->outLength = inLength;
        Base::AddJob(std::move(item), stream, std::move(job));
    }
    // Adds `item` to come back plain in its place (stream 0: of no stream).
    void AddPlain(Item item, uint64_t stream = 0) { Base::AddItem(std::move(item), stream); }

    // Units added for deflating and not yet taken back.
    size_t Deflating() const { return Base::Jobs(); }
    // The first unit, waiting for it when it is not ready; not Empty().
    Taken TakeFront()
    {
        auto unit = Base::PopFront();
        Taken taken{std::move(unit->item), Outcome::Plain, 0, false, 0};
        if (!unit->job) return taken;
        const UnitZlibPool::Job& job = *unit->job;
        taken.crcKnown = job.crcKnown;
        taken.crc = static_cast<uint32_t>(job.crc);
        if (unit->plain) return taken;
        if (job.result == Z_OK && job.outLength < job.inLength) {
            taken.outcome = Outcome::Deflated;
            taken.length = job.outLength;
            return taken;
        }
        taken.outcome = Outcome::DidNotShrink;
        for (auto& later : Base::mUnits) {
            if (later->stream != unit->stream || !later->job || later->plain) continue;
            later->plain = true;
            Base::mPool.Cancel(*later->job);
        }
        return taken;
    }
};

// Inflates a sequence of units several at a time (UnitZlibPool) and hands
// them back in the order they were added, each with its own outcome: a unit
// that fails (damaged, cut short, more than its room) says so in its turn,
// whatever the units behind it did meanwhile. Items added plain come back in
// their place untouched.
//
// `Item` is what travels with a unit (say, the request owning its bytes):
// it is handed back by TakeFront, or destroyed by Clear and the destructor,
// each time only once no worker is inside that unit's bytes any more.
//
// Threads: every member belongs to one owner thread (UnitZlibPool); several
// threads may read (Empty, Size, Inflating, FrontReady, WaitFront) at once
// while none changes it.
template <class Item>
class OrderedUnitInflater : public OrderedUnits<Item> {
    using Base = OrderedUnits<Item>;

public:
    struct Taken {
        Item item;
        bool inflated = false;  // added for inflating (else plain)
        int result = Z_OK;      // as UnitInflater::Uncompress, when inflated
        uLongf length = 0;      // the bytes produced, when Z_OK
        uint32_t crc = 0;       // their CRC-32 (zlib's crc32 from 0), when Z_OK
    };

    explicit OrderedUnitInflater(size_t workers) : Base(Z_DEFAULT_COMPRESSION, workers) {}

    // Adds a unit behind every unit added: the `inLength` bytes of zlib
    // stream at `in` are inflated into `out`, which has room for `room`
    // bytes (never written past).
    void Add(Item item, const uint8_t* in, uLong inLength, uint8_t* out, uLongf room)
    {
        auto job = std::make_unique<UnitZlibPool::Job>();
        job->kind = UnitZlibPool::Job::Kind::Inflate;
        job->in = in;
        job->inLength = inLength;
        job->out = out;
        job->outLength = room;
        Base::AddJob(std::move(item), 0, std::move(job));
    }
    // Adds `item` to come back plain in its place.
    void AddPlain(Item item) { Base::AddItem(std::move(item), 0); }

    // Units added for inflating and not yet taken back.
    size_t Inflating() const { return Base::Jobs(); }
    // The first unit, waiting for it when it is not ready; not Empty().
    Taken TakeFront()
    {
        auto unit = Base::PopFront();
        Taken taken{std::move(unit->item), false, Z_OK, 0, 0};
        if (!unit->job) return taken;
        taken.inflated = true;
        taken.result = unit->job->result;
        if (taken.result == Z_OK) {
            taken.length = unit->job->outLength;
            taken.crc = static_cast<uint32_t>(unit->job->crc);  // always known with Z_OK
        }
        return taken;
    }
};
