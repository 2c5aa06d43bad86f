/*
 * Sets up, connects and ends the five threads of a transfer unit and the buffer pools they draw
 * on. Each constructor binds request types to handlers, and each start-up takes what the thread
 * needs before its loop begins. The unit creates the pools first, then the thread objects, then
 * starts them; the end runs the other way, threads before pools. On the receiving side, the close
 * of one file is queued ahead of the next open or the end of the list. Free buffers can also move
 * between the two directions, so that the busy one has more to work with.
 */
#include "transfer/transfer_threads.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_unit.h"

// ---- divisions: the five threads; pools and start-up; the end of threads;
// buffer hand-overs.

namespace {

bool TraceBuffers()
{
    return debugLog_IsEnabled(kTransferDebugModule, 10);
}

// Moves the free buffers of `list`, beyond the first kBuffersKeptPerList
// that it keeps, to `out` (a buffer in use stays).
void ReleaseFreeBuffers(std::vector<pool_buffer*>& list, std::vector<pool_buffer*>& out, const char* logName)
{
    // Counts only the free buffers kept, not those in use. With one buffer in use and three free,
    // the first free one stays as well and the other two leave.
    size_t kept = 0;
    std::vector<pool_buffer*> staying;
    for (pool_buffer* buffer : list) {
        // A buffer in use is still carried by a request, so it must not change lists; its list
        // also keeps its order.
        if (buffer->inUse || kept < kBuffersKeptPerList) {
            if (!buffer->inUse) ++kept;
            staying.push_back(buffer);
            continue;
        }
        if (TraceBuffers())
            debugLog_Printf(kTransferDebugModule, 10, "[io_request]:      %sreleased buffer 0x%8p", logName,
                            static_cast<void*>(buffer->bytes));
        out.push_back(buffer);
    }
    list.swap(staying);
}

void LogAssumed(const char* list, const pool_buffer* buffer)
{
    if (TraceBuffers())
        debugLog_Printf(kTransferDebugModule, 10, "[io_request]: %s[] assumed ownership of buffer 0x%8p [compress]", list,
                        static_cast<void*>(buffer->bytes));
}

// The least unit whose CRC is taken with the baton given up: smaller ones
// cost less than the hand-over.
constexpr size_t kCrcWithoutBaton = 16 * 1024;

}  // namespace

// ---- transfer_thread -----------------------------------------------------------

uint32_t transfer_thread::crc_carried_on(uint32_t crc, const uint8_t* bytes, size_t count)
{
    // A unit of 16383 bytes is summed under the baton, one of 16384 without it.
    if (count < kCrcWithoutBaton) return RunningCrc(crc, bytes, count);
    return CooperativeThread::WithoutBaton([&] { return RunningCrc(crc, bytes, count); });
}

// ---- net_io_thread -------------------------------------------------------------

net_io_thread::net_io_thread(FT& unit) : transfer_thread(unit, "net_io_thread")
{
    on(SENDDATA, [this](IoRequestPtr r) { do_senddata(std::move(r)); });
    on(SENDINFO, [this](IoRequestPtr r) { send_info(std::move(r)); });
    on(SEND_FINAL, [this](IoRequestPtr r) { send_final(std::move(r)); });
}

// ---- file_in_thread ------------------------------------------------------------

file_in_thread::file_in_thread(FT& unit) : transfer_thread(unit, "file_in_thread")
{
    on(RECEIVE_FINAL, [this](IoRequestPtr r) { receive_final(std::move(r)); });
    on(OPEN_FOR_RECEIVING, [this](IoRequestPtr r) { open_for_receiving(std::move(r)); });
    on(OPENRF_FOR_RECEIVING, [this](IoRequestPtr r) { openrf_for_receiving(std::move(r)); });
    on(WRITE, [this](IoRequestPtr r) { write(std::move(r)); });
    on(CLOSE_FOR_RECEIVING, [this](IoRequestPtr r) { close_for_receiving(std::move(r)); });
    on(RECEIVE_CONFIG, [this](IoRequestPtr r) { receive_config(std::move(r)); });
    // Job ticket and metadata share one handler; only the unit's text that the piece goes to
    // differs.
    on(RECEIVE_JOBTICKET, [this](IoRequestPtr r) { receive_text_piece(std::move(r), mUnit.mJobTicketText); });
    on(RECEIVE_METADATA, [this](IoRequestPtr r) { receive_text_piece(std::move(r), mUnit.mMetaData); });
    otherwise([](IoRequestPtr r) {
        if (debugLog_IsEnabled(kTransferDebugModule, 10))
            debugLog_Printf(kTransferDebugModule, 10, "[io_request]: %s: invalid request to file output thread",
                            io_request_type_name(*r));
    });
}

file_in_thread::~file_in_thread()
{
    std::free(mWriteArea);
}

bool file_in_thread::start_up()
{
    void* area = nullptr;
    // posix_memalign reports failure by its return value. The member is then still null, so the
    // destructor frees nothing, and the false result makes the unit take its threads down again.
    if (::posix_memalign(&area, 4096, kWriteAreaSize) != 0) return false;
    mWriteArea = static_cast<uint8_t*>(area);
    mPending = 0;
    return io_thread::start_up();
}

void file_in_thread::receive_final(IoRequestPtr request)
{
    (void)request;
    if (stop_flag()) return;
    // The files closed last may still wait in the group. They must be on disk and recorded before
    // the final acknowledgement goes out; a failure gives the receive up instead, and no final
    // acknowledgement is sent from here.
    if (const GroupFailure failed = complete_group(); failed.doc) {
        fail(failed.doc, failed.kind, failed.error);
        return;
    }
    // Given up while the group was completed: the abort ends the receive.
    if (stop_flag()) return;
    mUnit.psd_ClearRecvControl();
    mUnit.psd_SendFinalACK(true);
}

// ---- file_out_thread -----------------------------------------------------------

file_out_thread::file_out_thread(FT& unit) : transfer_thread(unit, "file_out_thread")
{
    on(OPEN_FOR_SENDING, [this](IoRequestPtr r) { open_for_sending(std::move(r)); });
    on(OPENRF_FOR_SENDING, [this](IoRequestPtr r) { open_rf_for_sending(std::move(r)); });
    on(READ, [this](IoRequestPtr r) { read_fork(std::move(r), false); });
    on(READRF, [this](IoRequestPtr r) { read_fork(std::move(r), true); });
    on(CLOSE_FOR_SENDING, [this](IoRequestPtr r) { close_for_sending(std::move(r)); });
}

bool file_out_thread::start_up()
{
    // The other half goes to the compression-out thread. The division rounds down: of 7 buffers
    // each thread takes 3, and one is in neither list.
    const size_t share = mUnit.Pools().OutputCount() / 2;
    for (size_t i = 0; i < share; ++i) {
        pool_buffer* buffer = mUnit.NextOutputPoolBuffer();
        // Buffers already taken stay in the list; the caller of a failed start-up destroys the
        // threads and disposes of the pools.
        if (!buffer) return false;
        mReadBuffers.push_back(buffer);
    }
    return io_thread::start_up();
}

void file_out_thread::release_buffers_to_me(std::vector<pool_buffer*>& out)
{
    ReleaseFreeBuffers(mReadBuffers, out, "");
}

// ---- compression_out_thread ----------------------------------------------------

compression_out_thread::compression_out_thread(FT& unit) : transfer_thread(unit, "compression_out_thread")
{
    on(COMPRESS, [this](IoRequestPtr r) { compress(std::move(r)); });
    // These need no work here, yet they must go through the same holding queue as the read units:
    // sent on directly, a SENDINFO or SEND_FINAL could overtake data still being deflated.
    for (uint32_t type : {SENDDATA, SENDINFO, SEND_FINAL})
        on(type, [this](IoRequestPtr r) { pass_in_turn(std::move(r)); });
}

bool compression_out_thread::start_up()
{
    const size_t share = mUnit.Pools().OutputCount() / 2;
    for (size_t i = 0; i < share; ++i) {
        pool_buffer* buffer = mUnit.NextOutputPoolBuffer();
        if (!buffer) return false;
        mCompressionBuffers.push_back(buffer);
    }
    return io_thread::start_up();
}

void compression_out_thread::assume_buffer_ownership(pool_buffer* buffer)
{
    LogAssumed("cmp_out", buffer);
    mCompressionBuffers.push_back(buffer);
}

// ---- compression_in_thread -----------------------------------------------------

compression_in_thread::compression_in_thread(FT& unit) : transfer_thread(unit, "compression_in_thread")
{
    // Named here because the catch-all below would otherwise forward these sending requests to the
    // file-in thread.
    for (uint32_t type : {COMPRESS, SENDDATA, SENDINFO, SEND_FINAL})
        discard(type);
    on(OPEN_FOR_RECEIVING, [this](IoRequestPtr r) { open_for_receiving(std::move(r)); });
    on(RECEIVE_FINAL, [this](IoRequestPtr r) { receive_final(std::move(r)); });
    on(DECOMPRESS, [this](IoRequestPtr r) { do_decompress(std::move(r)); });
    // Everything else keeps its place on the way to the file-in thread.
    otherwise([this](IoRequestPtr r) { to_file_in(std::move(r)); });
}

bool compression_in_thread::start_up()
{
    const size_t share = mUnit.Pools().InputCount() / 2;
    // Arrivals are served first: with 8 input buffers, the first 4 collect arriving data and the
    // next 4 take inflated data.
    for (auto* list : {&mArrivalBuffers, &mDecompressionBuffers}) {
        for (size_t i = 0; i < share; ++i) {
            pool_buffer* buffer = mUnit.NextInputPoolBuffer();
            if (!buffer) return false;
            list->push_back(buffer);
        }
    }
    return io_thread::start_up();
}

void compression_in_thread::release_buffers_to_me(std::vector<pool_buffer*>& out)
{
    ReleaseFreeBuffers(mDecompressionBuffers, out, "cmp_decomp ");
    ReleaseFreeBuffers(mArrivalBuffers, out, "cmp_in ");
}

// Keeps the two lists level, with a tie going to decompression: from 4 and 4, the first buffer
// makes decompression 5, the second makes arrivals 5.
void compression_in_thread::assume_buffer_ownership(pool_buffer* buffer)
{
    if (mArrivalBuffers.size() >= mDecompressionBuffers.size()) {
        LogAssumed("cmp_decomp", buffer);
        mDecompressionBuffers.push_back(buffer);
    } else {
        LogAssumed("cmp_in", buffer);
        mArrivalBuffers.push_back(buffer);
    }
}

// Only drops the references; no close is queued for the current document, unlike in close_current.
void compression_in_thread::forget_docs()
{
    mArrivingDoc.reset();
    mCurrentDoc.reset();
}

void compression_in_thread::close_current()
{
    // No document is open before the first file, or once its close has been queued; both callers
    // rely on this being harmless.
    if (!mCurrentDoc) return;
    IoRequestPtr close = new_io_request(CLOSE_FOR_RECEIVING, mCurrentDoc, {}, nullptr, 0, 0);
    if (!close) {
        mUnit.psd_AbortReceiveWithError(mCurrentDoc.get(), kMsgNotReceiving, SET_MODULE_ERROR(kMODULE_PSD, memFullErr),
                                        true);
        return;
    }
    // Closed once: a later open or end never closes it again.
    mCurrentDoc.reset();
    to_file_in(std::move(close));
}

void compression_in_thread::open_for_receiving(IoRequestPtr request)
{
    // The previous file's close has to reach the file-in thread before this open. Making that
    // close can fail and give the receive up, hence the check of the stop flag right after it.
    close_current();
    if (stop_flag()) return;
    // Taken before the request is moved on, since the pointer is empty afterwards.
    mCurrentDoc = request->hold;
    to_file_in(std::move(request));
}

void compression_in_thread::receive_final(IoRequestPtr request)
{
    // The last file has no following open to close it, so the end of the list does. The file-in
    // thread then has it in its group when it completes the group for the final acknowledgement.
    close_current();
    if (stop_flag()) return;
    to_file_in(std::move(request));
}

void compression_in_thread::check_for_leftover_data()
{
    // Without a buffer being filled, or with nothing in it, there is no data to hand on.
    if (stop_flag() || !mArrival || mFill == 0) return;
    // An unfinished compressed unit cannot be inflated, so its bytes must not be written as if
    // they were plain data.
    if (mCompressedPending) {
        debugLog(kTransferDebugModule, 2, "compression_in_thread::check_for_leftover_data: LEFTOVER COMPRESSED DATA!\n");
        debugLog(kTransferDebugModule, 10, "WE HAVE LEFTOVER COMPRESSED DATA");
        mUnit.psd_AbortReceiveWithError(mArrivingDoc.get(), kMsgNotReceiving, SET_MODULE_ERROR(kMODULE_PSD, 2), true);
        return;
    }
    IoRequestPtr write = new_io_request(WRITE, mArrivingDoc, {}, mArrival, mFill, 0);
    if (!write) {
        mUnit.psd_AbortReceiveWithError(mArrivingDoc.get(), kMsgNotReceiving, SET_MODULE_ERROR(kMODULE_PSD, memFullErr),
                                        true);
        return;
    }
    // The request now carries the buffer. Letting go of it here makes the next block start on
    // another buffer instead of overwriting bytes that wait to be written.
    mArrival = nullptr;
    mFill = 0;
    // Queued to this thread itself rather than to the file-in thread, so that the data stays
    // behind the units and requests queued before it.
    queue_request(std::move(write));
}

// ---- pools and start-up (FT) ---------------------------------------------------

bool FT::CreateBufferPools()
{
    return mPools.Create(PoolSettings::FromEngineOptions());
}

void FT::DisposeBufferPools()
{
    mPools.Dispose();
}

uint32_t FT::psd_CreateThreads()
{
    // The pools come first, because three of the threads draw their buffers from them while
    // starting up.
    if (!CreateBufferPools()) return kPSD_ERR_THREADS;
    auto net = std::make_unique<net_io_thread>(*this);
    auto in = std::make_unique<file_in_thread>(*this);
    auto out = std::make_unique<file_out_thread>(*this);
    auto cmpIn = std::make_unique<compression_in_thread>(*this);
    auto cmpOut = std::make_unique<compression_out_thread>(*this);
    // The plain pointers are set before any thread starts, so that a running handler finds its
    // neighbours. `mThreads` owns the objects.
    mNetIOThread = net.get();
    mFileInThread = in.get();
    mFileOutThread = out.get();
    mCompressionInThread = cmpIn.get();
    mCompressionOutThread = cmpOut.get();
    mThreads.push_back(std::move(net));
    mThreads.push_back(std::move(in));
    mThreads.push_back(std::move(out));
    mThreads.push_back(std::move(cmpIn));
    mThreads.push_back(std::move(cmpOut));
    for (auto& thread : mThreads) {
        // A failure part-way also ends the threads already started: the unit is left with all five
        // or with none.
        if (!thread->start_up()) {
            DestroyThreads();
            return kPSD_ERR_THREADS;
        }
    }
    return 0;
}

bool FT::ThreadsExist() const
{
    return !mThreads.empty();
}

// ---- the end of threads (FT) -----------------------------------------------------

namespace {

// A thread that never got a cooperative thread never runs: it counts as
// exited, and so does the thread that waits.
bool Exited(const io_thread* thread, const CooperativeThreadInfo* self)
{
    // The calling thread counts as exited because waiting for itself would never end. A null
    // pointer counts too, so lists may name threads that were not created.
    return !thread || !thread->is_valid() || thread->thread_record() == self || thread->has_exited();
}

// Yields 1 ms at a time until each of the threads has exited; the
// connection sends their packets meanwhile.
void WaitForEach(TransferConnection& connection, std::initializer_list<io_thread*> threads)
{
    const CooperativeThreadInfo* self = CooperativeThread::GetCurrentThread();
    while (!std::all_of(threads.begin(), threads.end(), [&](const io_thread* t) { return Exited(t, self); })) {
        // The network thread may be waiting for room in the connection. Unless the connection is
        // served here, that room might never come and the wait would not end.
        connection.ServeWhileWaiting();
        CooperativeThread::YieldToAnyThread(1);
    }
}

}  // namespace

void FT::StopThreadsWhenIdle()
{
    // A thread passes requests on to the next one of its direction: each
    // stage ends only once the stage before it has ended, so that nothing it
    // passes on reaches a thread that has already gone.
    const std::initializer_list<io_thread*> stages[] = {
        {mFileOutThread, mCompressionInThread},
        {mCompressionOutThread, mFileInThread},
        {mNetIOThread},
    };
    for (const auto& stage : stages) {
        // Both threads of a stage are told before either is waited for, so sending and receiving
        // run dry side by side. Only sending has a third stage.
        for (io_thread* thread : stage)
            if (thread) thread->stop_when_idle();
        WaitForEach(*mConnection, stage);
    }
}

// Only waits: the threads must have been told to stop beforehand, or this does not return.
void FT::WaitForThreadsToExit()
{
    WaitForEach(*mConnection, {mNetIOThread, mFileInThread, mFileOutThread, mCompressionInThread, mCompressionOutThread});
}

// Tells the whole set to stop before waiting, so that no thread goes on working while another is
// waited for.
void FT::StopAndWait(std::initializer_list<io_thread*> threads)
{
    for (io_thread* thread : threads)
        if (thread) thread->stop();
    WaitForEach(*mConnection, threads);
}

void FT::DestroyThreads()
{
    const CooperativeThreadInfo* self = CooperativeThread::GetCurrentThread();
    auto running = [self](io_thread* t) { return !Exited(t, self); };
    // Each direction is aborted only if one of its threads is still running. After an orderly end
    // nothing is running, and neither abort is called.
    if (running(mFileInThread) || running(mCompressionInThread)) psd_AbortAsyncRecv();
    if (running(mNetIOThread) || running(mFileOutThread) || running(mCompressionOutThread)) psd_AbortAsyncSend();
    // Files closed whole may still wait for their final name and record. This has to happen while
    // the file-in thread object exists, as the group lives in it. The result is dropped because
    // there is no receive left to give up.
    if (mFileInThread) (void)mFileInThread->complete_group();
    // In their order of creation: network, file-in, file-out, compression-in,
    // compression-out. Their queued requests go with them.
    mNetIOThread = nullptr;
    mFileInThread = nullptr;
    mFileOutThread = nullptr;
    mCompressionInThread = nullptr;
    mCompressionOutThread = nullptr;
    // Reset one by one, because clear() alone does not promise an order of destruction.
    for (auto& thread : mThreads)
        thread.reset();
    mThreads.clear();
    // Only after the threads: requests they still held may carry pool buffers, which must exist
    // until those requests are gone.
    DisposeBufferPools();
    // What the threads and their workers freed goes back to the system: a
    // long-lived process runs one connection after another, each with worker
    // threads (and so allocator arenas) of its own, whose free memory the
    // allocator would otherwise keep.
    (void)::malloc_trim(0);
}

// ---- buffer hand-overs (FT) ------------------------------------------------------

void FT::ShareSendBuffersWithReceiver()
{
    if (!mFileOutThread || !mCompressionInThread) return;
    std::vector<pool_buffer*> freed;
    mFileOutThread->release_buffers_to_me(freed);
    // With 4 free read buffers, one stays and 3 move. Arrival and decompression lists of 4 each
    // then become 5 and 6.
    for (pool_buffer* buffer : freed)
        mCompressionInThread->assume_buffer_ownership(buffer);
}

void FT::ShareReceiveBuffersWithSender()
{
    // Nothing is moved once either direction was aborted, or when one of the three threads is not
    // there.
    if (mSendAborted || mRecvAborted || !mCompressionInThread || !mCompressionOutThread || !mFileOutThread) return;
    std::vector<pool_buffer*> freed;
    mCompressionInThread->release_buffers_to_me(freed);
    for (pool_buffer* buffer : freed) {
        // Each buffer goes to the shorter list, a tie to the reader. With 4 for compression, 1 for
        // reading and 9 freed, the reader gets the first 4, then they alternate, ending at 7 and
        // 7.
        if (mCompressionOutThread->buffers().size() < mFileOutThread->buffers().size()) {
            mCompressionOutThread->assume_buffer_ownership(buffer);
        } else {
            LogAssumed("cmp_decomp", buffer);
            mFileOutThread->buffers().push_back(buffer);
        }
    }
}
