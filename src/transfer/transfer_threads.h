// The five transfer threads of a transfer unit, and their dispatch tables.
//
// Sending:   file_out_thread reads files        -> compression_out_thread
//            compression_out_thread compresses  -> net_io_thread
//            net_io_thread sends packets
// Receiving: NewBlocks (on the connection's thread) and the per-file packets
//            -> compression_in_thread collects, decompresses, keeps order
//            -> file_in_thread writes files
//
// Per direction, everything concerning one file happens in the order it was
// queued: compression_out passes SENDINFO, SENDDATA and SEND_FINAL through
// unchanged, compression_in forwards every request it does not handle itself
// to file_in. A request type a thread does not accept is logged and deleted.
//
// Buffers: file_out reads into half of the output pool (and, once it reads
// a unit to be deflated, into read-ahead buffers of its own), compression_out
// compresses into the other half (only its first six are ever taken),
// compression_in collects arriving data in half of the input pool ("cmp_in")
// and decompresses into the other half ("cmp_decomp"); file_in copies into
// its own page-aligned 64 KB write area. A buffer's ownership moves with the
// request that carries it (transfer/io_request.h).
//
// Threads are cooperative (transfer/io_thread.h); every handler runs under
// the baton except the blocking file calls (transfer/fork_access.h). Every
// handler checks, before and after each step that may wait or yield, its
// stop flag and the document's `killed` flag, and returns at once when either
// is set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/cooperative_thread.h"
#include "runtime/mac_errors.h"
#include "runtime/stopwatch.h"
#include "session/session_packets.h"
#include "transfer/fork_access.h"
#include "transfer/io_thread.h"
#include "transfer/zlib_units.h"

class FT;

// The fewest buffers a list keeps when buffers are handed between the halves
// (so that neither half can be left without any).
inline constexpr size_t kBuffersKeptPerList = 1;

class transfer_thread : public io_thread {
public:
    transfer_thread(FT& unit, const char* name) : io_thread(name), mUnit(unit) {}
    FT& unit() { return mUnit; }

    // True when nothing more is done for a received document: there is
    // none, the sender killed it, or the receive let it go.
    static bool given_up(const psd_doc* doc) { return !doc || doc->killed || doc->released; }

    // `crc` carried on over `count` bytes that only the calling thread
    // holds; a unit large enough to be worth the hand-over is taken with the
    // baton given up, so that the other threads run meanwhile.
    static uint32_t crc_carried_on(uint32_t crc, const uint8_t* bytes, size_t count);

protected:
    // Passes on, in order, the units that `units` (an ordered deflater or
    // inflater) holds, each through `passFront` (false: stop here): those
    // ready, and while this thread's queue is empty, it waits off the baton
    // for the first one, or for a request queued meanwhile (which nudges
    // `units`), the wait counted in `waitTimer`. So the next unit starts
    // while those before it are still under way. A stopped thread gives
    // every unit up, once no worker is inside its buffers.
    // The units that may be under way at once when `buffers` output
    // buffers are there: one stays for the unit coming next; at least 1, at
    // most `limit`.
    static size_t units_in_flight_with(size_t buffers, size_t limit)
    {
        return std::clamp<size_t>(buffers - std::min<size_t>(buffers, 1), 1, limit);
    }
    // Hands `request` on to `next` at once when `units` holds nothing, else
    // holds it in `units` behind what it holds, to go on in its turn.
    template <class Units>
    static void pass_in_turn(Units& units, io_thread* next, IoRequestPtr request)
    {
        if (!units.Empty()) {
            units.AddPlain({std::move(request), nullptr});
            return;
        }
        if (next) next->queue_request(std::move(request));
    }
    // Waits off the baton until the first unit of `units` is ready, the wait
    // counted in `waitTimer`; false when the thread was stopped meanwhile.
    template <class Units>
    bool wait_for_front(Units& units, Stopwatch& waitTimer)
    {
        if (units.FrontReady()) return true;
        waitTimer.Start();
        CooperativeThread::RunPreemptively();
        units.WaitFront();
        CooperativeThread::RunCooperatively();
        waitTimer.Stop();
        return !stop_flag();
    }
    template <class Units, class PassFront>
    void pass_units_in_order(Units& units, Stopwatch& waitTimer, PassFront passFront)
    {
        while (!stop_flag() && !units.Empty()) {
            if (!units.FrontReady()) {
                // With more queued, only what is ready goes now.
                if (queue_count() != 0) break;
                waitTimer.Start();
                CooperativeThread::RunPreemptively();
                const bool ready = units.WaitFrontOrNudge();
                CooperativeThread::RunCooperatively();
                waitTimer.Stop();
                if (!ready) continue;
            }
            if (!passFront()) break;
        }
        if (stop_flag()) units.Clear();
    }

    FT& mUnit;
};

class net_io_thread final : public transfer_thread {
public:
    explicit net_io_thread(FT& unit);

    // The largest NewBlock data part: the peer's block size, and what a
    // frame of the first form can carry below common version 54.
    uint32_t largest_part() const;

private:
    void send_info(IoRequestPtr request);
    // Cuts the unit into NewBlock packets and hands them to the connection
    // one by one, each as soon as the connection has room for it.
    void do_senddata(IoRequestPtr request);
    void send_final(IoRequestPtr request);
    // Waits (baton given up) while the connection has no room for another
    // packet; false when the thread is stopped (or `doc` killed) meanwhile.
    bool wait_for_transport(DocHandle doc);
};

class file_in_thread final : public transfer_thread {
public:
    static constexpr size_t kWriteAreaSize = 65536;
    // The bytes of a data fork written between two write-backs started
    // while it arrives.
    static constexpr uint64_t kWriteBackStep = uint64_t{8} << 20;

    explicit file_in_thread(FT& unit);
    ~file_in_thread() override;
    // Allocates the page-aligned write area; then the base check.
    bool start_up() override;

    uint8_t* write_area() const { return mWriteArea; }
    size_t pending() const { return mPending; }

    // Writes `count` bytes to the fork (the resource fork when `resource`)
    // in whole 64 KB units: pending bytes are filled up to a unit in the
    // write area, and that unit and the whole units of the rest (straight
    // from `bytes`) are written in one turn without the baton; what is left
    // stays pending. The fork's length grows by what was written; 0 or the
    // error.
    [[nodiscard]] OSErr do_nobuffered_write(psd_doc& doc, const uint8_t* bytes, size_t count, bool resource);
    // Writes out the bytes pending in the write area, exactly (no padding).
    [[nodiscard]] OSErr flush_pending_write(psd_doc& doc, bool resource);
    // The document whose bytes are pending (none when nothing is).
    DocHandle pending_doc() const { return mPending != 0 ? mPendingDoc : nullptr; }
    // Forgets pending bytes (of a file given up).
    void drop_pending() { mPending = 0; mPendingDoc = nullptr; }

    // The most files a group holds before it is completed.
    static constexpr size_t kGroupSize = 64;
    // How many of a group's flushes wait on the disk at once.
    static constexpr unsigned kFlushesAtOnce = 8;
    // A file of a group that could not be completed.
    struct GroupFailure {
        DocRef doc;
        uint16_t kind = 0;
        uint32_t error = 0;
    };
    // Completes the files closed since the last group: each one's data is
    // made durable (fsync, up to kFlushesAtOnce side by side) and takes its
    // final name, then all are recorded at 400 in one transaction, then each
    // is acknowledged. So a stop at any point never leaves a record or an
    // acknowledgement for data that is not on disk. Run by this thread when
    // its queue runs empty, at kGroupSize files, at the end of the list and
    // before it gives a receive up; and by the unit once the thread has
    // stopped (an abort, the unit's end). A file that cannot be completed is
    // deleted and logged; the first such failure is answered, for a caller
    // on this thread to give the receive up with.
    [[nodiscard]] GroupFailure complete_group();
    size_t group_size() const { return mGroup.size(); }
    // True while a group is being completed (it waits on the disk, and on a
    // database another program holds locked, without the baton); may be
    // read from any thread.
    bool completing() const { return mCompleting.load(std::memory_order_acquire); }

protected:
    // Handles the request, then completes the group once nothing is queued.
    void handle_io_request(IoRequestPtr request) override;

private:
    void receive_final(IoRequestPtr request);
    void open_for_receiving(IoRequestPtr request);
    void openrf_for_receiving(IoRequestPtr request);
    void write(IoRequestPtr request);
    void close_for_receiving(IoRequestPtr request);
    void receive_config(IoRequestPtr request);
    void receive_text_piece(IoRequestPtr request, std::vector<uint8_t>& text);
    // Writes the first `firstDone` bytes at `first`, then the first
    // `secondDone` at `second`, to the fork in one turn without the baton,
    // timed and counted for the statistics; each count becomes what was
    // written of its part (ForkAccess::WriteTwoAsync). The fork's length is
    // still the one before these bytes. Once kWriteBackStep bytes of the
    // data fork were written since its last write-back, the write-back of
    // them all is started in the same turn (psd_doc::dataWriteBack).
    [[nodiscard]] OSErr timed_write(psd_doc& doc, const uint8_t* first, size_t& firstDone, const uint8_t* second,
                                    size_t& secondDone, bool resource);
    // Gives up the whole receive for `doc` (reason `kind`, `error`); the
    // page hears the reason's text unless `log` is false (a text of the
    // caller's own was logged).
    void fail(DocHandle doc, uint16_t kind, uint32_t error, bool log = true);
    void fail(const DocRef& doc, uint16_t kind, uint32_t error, bool log = true) { fail(doc.get(), kind, error, log); }
    // Refuses `doc` at its open, for a reason whose text was logged: the
    // file alone is not received. Nothing of it is written; what still
    // comes for it is dropped, as for a file its sender gave up; it is not
    // acknowledged (the sender keeps it), and the receive goes on.
    void refuse(DocHandle doc);
    // True when the handler must return: the thread stops or the file was
    // given up.
    bool gone(const psd_doc* doc) { return stop_flag() || given_up(doc); }
    bool gone(const DocRef& doc) { return gone(doc.get()); }
    // True when a new file may have bytes on disk before its close: its data
    // does not all fit the write area, or a resource fork follows.
    static bool reaches_disk_before_close(const psd_doc& doc)
    {
        return doc.announcedData > kWriteAreaSize || doc.announcedRsrc != 0;
    }

    uint8_t* mWriteArea = nullptr;
    size_t mPending = 0;
    // Whose the pending bytes are: compared, never followed (forgotten when
    // the receive lets its documents go).
    DocHandle mPendingDoc = nullptr;
    // Files closed whole, their data fork still open, waiting for the group's
    // completion.
    std::vector<CompletedFile> mGroup;
    std::atomic<bool> mCompleting{false};
    // Sets the flag for the time of a completion.
    struct CompletingGroup {
        explicit CompletingGroup(std::atomic<bool>& flag) : mFlag(flag) { mFlag.store(true, std::memory_order_release); }
        ~CompletingGroup() { mFlag.store(false, std::memory_order_release); }
        CompletingGroup(const CompletingGroup&) = delete;
        CompletingGroup& operator=(const CompletingGroup&) = delete;
        std::atomic<bool>& mFlag;
    };
};

class file_out_thread final : public transfer_thread {
public:
    explicit file_out_thread(FT& unit);
    // Takes output count / 2 buffers of the output pool; then the base check.
    bool start_up() override;

    std::vector<pool_buffer*>& buffers() { return mReadBuffers; }
    // Moves its free buffers (all but kBuffersKeptPerList) to `out`.
    void release_buffers_to_me(std::vector<pool_buffer*>& out);
    // The bytes read at a time (0 until the first READ).
    uint32_t read_unit() const { return mReadUnit; }

    // The read-ahead buffers added to its share when the first unit to be
    // deflated is read: with as many units being deflated as there are
    // zlib workers, each holding a read buffer, the reader keeps this many
    // more units read ahead for them (BufferPools::CreateReadAhead; 3 MB).
    static constexpr size_t kReadAheadBuffers = 10;
    // And the read-ahead buffers given to the compression-out thread at the
    // same time: deflated units waiting for the network then leave all
    // workers busy.
    static constexpr size_t kPackingRoomBuffers = 2;

private:
    // Opens the file, announces it (NewFile and its extra packets) and
    // queues the first READ. The file's lengths at the open are the ones
    // announced: exactly these bytes are sent.
    void open_for_sending(IoRequestPtr request);
    void send_extra_packets(DocHandle doc);
    // One read unit of the data fork (READ) or of the resource fork (READRF).
    void read_fork(IoRequestPtr request, bool resource);
    void open_rf_for_sending(IoRequestPtr request);
    void close_for_sending(IoRequestPtr request);
    // Queues a request for `doc` to this thread; false (the file killed with
    // -108) when none can be made.
    bool queue_next(uint32_t type, DocHandle doc);
    // True when the thread must leave the request at once.
    bool must_leave(DocHandle doc) const { return stop_flag() || !doc || doc->killed; }

    // Adds the read-ahead buffers to its share, once (none when memory is
    // short: it reads with its share alone).
    void add_read_ahead();

    std::vector<pool_buffer*> mReadBuffers;
    bool mReadAheadTried = false;
    uint32_t mReadUnit = 0;
    // Bytes of the fork being read that are still to be sent.
    uint64_t mRemaining = 0;
    // The fork being read as it was at its open: at its last byte it must
    // be the same, or what was read may mix two versions of the file.
    ForkState mOpenedAs;
};

// Units are deflated (zlib level 1) off the baton, several at once on
// worker threads of the thread's own; whatever it passes on leaves in the
// order it came, each unit once it is deflated. Before it sleeps, and before
// it stops when idle, everything it holds has been passed on.
class compression_out_thread final : public transfer_thread {
public:
    explicit compression_out_thread(FT& unit);
    bool start_up() override;

    std::vector<pool_buffer*>& buffers() { return mCompressionBuffers; }
    void assume_buffer_ownership(pool_buffer* buffer);

    // Only the first six compression buffers are ever taken, and the
    // read-ahead buffers given to it (add_packing_room).
    static constexpr size_t kCompressionBuffersUsed = 6;
    // Takes a read-ahead buffer as one more compression buffer it uses
    // (placed behind the ones it uses already).
    void add_packing_room(pool_buffer* buffer);
    size_t buffers_used() const { return kCompressionBuffersUsed + mPackingRoom; }
    // The most units deflated at once (each holds a compression buffer; at
    // least one buffer is left for the network thread).
    static constexpr size_t kUnitsInFlight = 4;

protected:
    // Handles the request, then passes on the units that are ready; when
    // nothing more is queued, waits for and passes on every unit it holds
    // (a request queued meanwhile is taken first).
    void handle_io_request(IoRequestPtr request) override;
    void request_queued() override { mOutgoing.Nudge(); }

private:
    // A request held until its turn: a read unit (COMPRESS) with the
    // compression buffer it is deflated into, or a request to pass on.
    struct ReleaseBuffer {
        void operator()(pool_buffer* buffer) const { buffer->release(); }
    };
    struct Outgoing {
        IoRequestPtr request;
        std::unique_ptr<pool_buffer, ReleaseBuffer> packed;
    };

    // Starts deflating one read unit while the file's units shrink (else
    // holds it to go plain), behind everything held.
    void compress(IoRequestPtr request);
    // Holds a request to pass on unchanged in its turn.
    void pass_in_turn(IoRequestPtr request);
    // Passes the first held request on (a read unit as SENDDATA, deflated or
    // plain), waiting for it off the baton when it is not ready; false when
    // the thread stopped meanwhile.
    bool pass_front();
    size_t units_in_flight() const;

    std::vector<pool_buffer*> mCompressionBuffers;
    size_t mPackingRoom = 0;  // read-ahead buffers among those used
    OrderedUnitDeflater<Outgoing> mOutgoing{1, kUnitsInFlight};
};

// Compressed units are inflated off the baton, several at once on worker
// threads of the thread's own; whatever it passes on to the file-in thread
// leaves in the order it came, each unit once it is inflated. Before it
// sleeps, and before it stops when idle, everything it holds has been passed
// on.
class compression_in_thread final : public transfer_thread {
public:
    explicit compression_in_thread(FT& unit);
    // Takes input count / 2 buffers for arrivals, then as many for
    // decompression; then the base check.
    bool start_up() override;

    std::vector<pool_buffer*>& arrival_buffers() { return mArrivalBuffers; }
    std::vector<pool_buffer*>& decompression_buffers() { return mDecompressionBuffers; }
    // Moves its free buffers (all but kBuffersKeptPerList of each list),
    // decompression list first, to `out`.
    void release_buffers_to_me(std::vector<pool_buffer*>& out);
    void assume_buffer_ownership(pool_buffer* buffer);

    // Hands collected plain data on as a WRITE; a compressed unit left
    // unfinished gives up the receive (0x90002). Nothing without data.
    void check_for_leftover_data();

    // The document whose blocks arrive, and the document open in file_in.
    const DocRef& arriving_doc() const { return mArrivingDoc; }
    void set_arriving_doc(DocRef doc) { mArrivingDoc = std::move(doc); }
    const DocRef& current_doc() const { return mCurrentDoc; }
    // Forgets both (the receive lets its documents go).
    void forget_docs();

    // Takes one NewBlock's data (on the connection's thread): plain data is
    // collected into whole arrival buffers, a compressed unit until its last
    // part; both go on as requests to this thread, in order.
    void receive_a_block(ReceivedFrame frame);
    // Forgets what arrived for the arriving document (a killed file).
    void drop_arrival();

    // The most units inflated at once (each holds an arrival buffer and a
    // decompression buffer; at least one of each is left for the next unit).
    static constexpr size_t kUnitsInFlight = 4;
    // Units being inflated or waiting for their turn, with what waits
    // between them.
    size_t units_held() const { return mIncoming.Size(); }

protected:
    // Handles the request, then passes on the units that are ready; when
    // nothing more is queued, waits for and passes on every unit it holds
    // (a request queued meanwhile is taken first).
    void handle_io_request(IoRequestPtr request) override;
    void request_queued() override { mIncoming.Nudge(); }

private:
    struct ReleaseBuffer {
        void operator()(pool_buffer* buffer) const { buffer->release(); }
    };
    // A request held until its turn: a compressed unit (DECOMPRESS) with the
    // buffer it is inflated into, or a request for the file-in thread.
    struct Incoming {
        IoRequestPtr request;
        std::unique_ptr<pool_buffer, ReleaseBuffer> out;
    };

    // Starts inflating one compressed unit, behind everything held.
    void do_decompress(IoRequestPtr request);
    // Passes a request on to the file-in thread in its turn: at once when
    // nothing is held, else behind what is held.
    void to_file_in(IoRequestPtr request);
    // Passes the first held request on (a unit as WRITE), waiting for it off
    // the baton when it is not ready; false when the thread stopped or the
    // receive was given up meanwhile.
    bool pass_front();
    size_t units_in_flight() const;
    // Hands the filled part of the arrival buffer on as a WRITE (queued to
    // this thread, so that it keeps its place); false when the receive was
    // given up.
    bool hand_over_arrival();

    void open_for_receiving(IoRequestPtr request);
    void receive_final(IoRequestPtr request);
    // Queues CLOSE_FOR_RECEIVING for the current document (when there is
    // one) and forgets it.
    void close_current();

    std::vector<pool_buffer*> mArrivalBuffers;
    std::vector<pool_buffer*> mDecompressionBuffers;
    DocRef mArrivingDoc;
    DocRef mCurrentDoc;
    pool_buffer* mArrival = nullptr;  // the arrival buffer being filled
    uint32_t mFill = 0;
    bool mCompressedPending = false;
    OrderedUnitInflater<Incoming> mIncoming{kUnitsInFlight};
};
