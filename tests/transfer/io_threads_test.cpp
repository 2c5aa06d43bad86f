// The transfer I/O threads: queue order, forwarding, the orderly and the
// forced end, buffers that travel with their requests, a forced stop while
// the threads are blocked in file calls (also under ThreadSanitizer), and a
// transfer unit's pools and their hand-overs.
#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win32/sys_calls.h"
#include "runtime/cooperative_thread.h"
#include "support/temp_folder.h"
#include "transfer/fork_access.h"
#include "transfer/io_thread.h"
#include "transfer/transfer_threads.h"
#include "support/hang_limit.h"
#include "transfer_test_env.h"

namespace {

// Yields until `done` holds (within the hang limit).
bool YieldUntil(const std::function<bool()>& done)
{
    return testlimits::RepeatUntil(done, [] { CooperativeThread::YieldToAnyThread(1); });
}

class IoThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CooperativeThread::Initialize()); }
    void TearDown() override { CooperativeThread::Shutdown(); }
};

// Records the `length` of every request it handles; forwards what it is told.
class RecordingThread : public io_thread {
public:
    explicit RecordingThread(const char* name = "recording") : io_thread(name)
    {
        for (uint32_t type : {READ, WRITE, SENDINFO})
            on(type, [this](IoRequestPtr r) {
                handled.push_back(r->length);
                if (during) during(*this, *r);
            });
    }
    void ForwardTo(uint32_t type, io_thread* target)
    {
        forward(type, [target] { return target; });
    }
    void Discard(uint32_t type) { discard(type); }

    std::vector<uint32_t> handled;
    std::function<void(RecordingThread&, io_request&)> during;
};

IoRequestPtr Request(uint32_t type, uint32_t length, pool_buffer* buffer = nullptr)
{
    return new_io_request(type, nullptr, {}, buffer, length, 0);
}

TEST_F(IoThreadsTest, RequestsRunInQueueOrderAndForwardsKeepTheirPlace)
{
    RecordingThread last("last");
    RecordingThread first("first");
    // SENDINFO is handled by the first thread only after being passed on...
    first.ForwardTo(SENDINFO, &last);
    first.ForwardTo(WRITE, &last);
    for (uint32_t i = 0; i < 1000; ++i)
        first.queue_request(Request(i % 3 == 0 ? SENDINFO : WRITE, i));
    ASSERT_TRUE(YieldUntil([&] { return last.handled.size() == 1000; }));
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(last.handled[i], i);
    EXPECT_TRUE(first.handled.empty());
    first.stop();
    last.stop();
    ASSERT_TRUE(YieldUntil([&] { return first.has_exited() && last.has_exited(); }));
}

TEST_F(IoThreadsTest, ASleepingThreadIsWokenByTheNextRequestEveryTimeItFallsAsleep)
{
    // Only the first request after the thread fell asleep wakes it; what
    // comes while it runs (here: from its own handler) it finds by itself.
    RecordingThread thread;
    thread.during = [](RecordingThread& self, io_request& r) {
        if (r.type == READ) self.queue_request(Request(WRITE, r.length + 1));
    };
    for (uint32_t round = 0; round < 50; ++round) {
        thread.queue_request(Request(READ, round * 10));
        thread.queue_request(Request(READ, round * 10 + 5));
        ASSERT_TRUE(YieldUntil([&] { return thread.handled.size() == (round + 1) * 4; })) << "round " << round;
        // The thread empties its queue and goes back to sleep.
        ASSERT_TRUE(YieldUntil([&] { return thread.queue_count() == 0; }));
        CooperativeThread::YieldToAnyThread(1);
    }
    for (uint32_t round = 0; round < 50; ++round) {
        const std::vector<uint32_t> expected{round * 10, round * 10 + 5, round * 10 + 1, round * 10 + 6};
        ASSERT_EQ(std::vector<uint32_t>(thread.handled.begin() + round * 4, thread.handled.begin() + round * 4 + 4),
                  expected);
    }
    thread.stop();
    ASSERT_TRUE(YieldUntil([&] { return thread.has_exited(); }));
}

TEST_F(IoThreadsTest, AStopWhenIdleEndsOnlyAfterEverythingQueuedBefore)
{
    RecordingThread thread;
    for (uint32_t i = 0; i < 100; ++i)
        thread.queue_request(Request(READ, i));
    thread.stop_when_idle();
    ASSERT_TRUE(YieldUntil([&] { return thread.has_exited(); }));
    EXPECT_EQ(thread.handled.size(), 100u);
    // A thread that ended takes requests no more.
    thread.queue_request(Request(READ, 7));
    CooperativeThread::YieldToAnyThread(5);
    EXPECT_EQ(thread.handled.size(), 100u);
}

TEST_F(IoThreadsTest, AStopLeavesQueuedRequestsUnhandledAndTheirBuffersAreFreedWithTheThread)
{
    BufferPools pools;
    ASSERT_TRUE(pools.Create(PoolSettings{4096, 0, 10}));
    {
        RecordingThread thread;
        // The first request stops its own thread: the rest are never handled.
        thread.during = [](RecordingThread& self, io_request&) { self.stop(); };
        for (size_t i = 0; i < 10; ++i) {
            ASSERT_TRUE(pools.Input(i).take());
            thread.queue_request(Request(READ, static_cast<uint32_t>(i), &pools.Input(i)));
        }
        ASSERT_TRUE(YieldUntil([&] { return thread.has_exited(); }));
        EXPECT_EQ(thread.handled, std::vector<uint32_t>{0});
        EXPECT_FALSE(pools.Input(0).inUse) << "deleting the handled request released its buffer";
        for (size_t i = 1; i < 10; ++i)
            EXPECT_TRUE(pools.Input(i).inUse);
        EXPECT_EQ(thread.queue_count(), 9u);
    }
    for (size_t i = 0; i < 10; ++i)
        EXPECT_FALSE(pools.Input(i).inUse) << i;
}

TEST_F(IoThreadsTest, RequestsNoThreadTakesAreDeletedWithTheirBuffers)
{
    BufferPools pools;
    ASSERT_TRUE(pools.Create(PoolSettings{4096, 4, 0}));
    RecordingThread thread;
    thread.Discard(COMPRESS);
    const uint32_t types[] = {SEND_PACKET, 18, 25, COMPRESS};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(pools.Output(i).take());
        IoRequestPtr request = Request(READ, 0, &pools.Output(i));
        request->type = types[i];
        thread.queue_request(std::move(request));
    }
    thread.stop_when_idle();
    ASSERT_TRUE(YieldUntil([&] { return thread.has_exited(); }));
    EXPECT_TRUE(thread.handled.empty());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(pools.Output(i).inUse) << i;
    EXPECT_STREQ(io_request_type_name(18), "\"UNKNOWN REQUEST\"");
    EXPECT_STREQ(io_request_type_name(SEND_PACKET), "\"SEND_PACKET\"");
    EXPECT_STREQ(io_request_type_name(RECEIVE_METADATA), "\"RECEIVE_METADATA\"");
}

TEST_F(IoThreadsTest, AThreadWaitsForAFreeBufferUntilOneIsReleasedOrItIsStopped)
{
    BufferPools pools;
    ASSERT_TRUE(pools.Create(PoolSettings{4096, 2, 0}));
    std::vector<pool_buffer*> list = {&pools.Output(0), &pools.Output(1)};
    ASSERT_TRUE(list[0]->take());
    ASSERT_TRUE(list[1]->take());
    pool_buffer* got = nullptr;
    bool returned = false;
    int waits = 0;  // requests that came to the wait
    RecordingThread thread;
    thread.during = [&](RecordingThread& self, io_request& r) {
        ++waits;
        got = self.take_buffer(list, r.length);
        returned = true;
    };
    // Only the first buffer counts for this request: releasing the second
    // does not end the wait, releasing the first does.
    thread.queue_request(Request(READ, 1));
    ASSERT_TRUE(YieldUntil([&] { return waits == 1; }));
    list[1]->release();
    CooperativeThread::YieldToAnyThread(5);
    EXPECT_FALSE(returned);
    list[0]->release();
    ASSERT_TRUE(YieldUntil([&] { return returned; }));
    EXPECT_EQ(got, list[0]);
    EXPECT_TRUE(list[0]->inUse);

    // With none free, a stop ends the wait with none.
    returned = false;
    ASSERT_TRUE(list[1]->take());
    thread.queue_request(Request(READ, 2));
    ASSERT_TRUE(YieldUntil([&] { return waits == 2; }));
    CooperativeThread::YieldToAnyThread(5);
    EXPECT_FALSE(returned);
    thread.stop();
    ASSERT_TRUE(YieldUntil([&] { return thread.has_exited(); }));
    EXPECT_TRUE(returned);
    EXPECT_EQ(got, nullptr);
}

TEST_F(IoThreadsTest, AUnitsCrcIsTakenWhileTheOtherThreadsRun)
{
    // A thread waits for the baton while this one takes CRCs of large units:
    // it gets its turn in the middle of one.
    std::vector<uint8_t> unit(16u << 20);
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    bool inside = false;
    bool ran = false;
    bool ranInside = false;
    RecordingThread other;
    other.during = [&](RecordingThread&, io_request&) {
        ran = true;
        ranInside = inside;
    };
    other.queue_request(Request(READ, 1));
    uint32_t crc = 0;
    uint32_t expected = 0;
    for (int round = 0; round < 100 && !ran; ++round) {
        inside = true;
        crc = transfer_thread::crc_carried_on(crc, unit.data(), unit.size());
        inside = false;
        expected = RunningCrc(expected, unit.data(), unit.size());
    }
    ASSERT_TRUE(YieldUntil([&] { return ran; }));
    EXPECT_TRUE(ranInside);
    EXPECT_EQ(crc, expected);
    // A small unit is not worth the hand-over; its CRC is the same either way.
    EXPECT_EQ(transfer_thread::crc_carried_on(crc, unit.data(), 100), RunningCrc(crc, unit.data(), 100));
    other.stop();
    ASSERT_TRUE(YieldUntil([&] { return other.has_exited(); }));
}

// Reads that take a while, outside the baton (a slow disk), and never reach
// the end of the file.
std::atomic<int> gSlowReads{0};
ssize_t SlowRead(int fd, void* buffer, std::size_t count)
{
    ++gSlowReads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ::pread(fd, buffer, count, 0);
}

class ForcedStopTest : public fscore_test::TempFolderTest {
protected:
    void SetUp() override
    {
        fscore_test::TempFolderTest::SetUp();
        ASSERT_TRUE(CooperativeThread::Initialize());
    }
    void TearDown() override
    {
        CooperativeThread::Shutdown();
        fscore_test::TempFolderTest::TearDown();
    }
};

TEST_F(ForcedStopTest, AForcedStopWhileEveryThreadIsBlockedInAFileCallEndsThemAll)
{
    fscore_test::Write(P("big.bin"), std::string(1 << 16, 'b'));
    plat::ScopedSysCall slow(plat::SysCalls().read, &SlowRead);
    const ForkAccess forks(ForkStore{});
    constexpr int kThreads = 5;
    std::vector<std::unique_ptr<RecordingThread>> threads;
    std::vector<psd_doc> docs(kThreads);
    std::atomic<int> inside{0};
    for (int i = 0; i < kThreads; ++i) {
        docs[i].localPath = WP("big.bin");
        ASSERT_EQ(forks.OpenDFAsync(docs[i], kForkRead, nullptr, false), noErr);
        auto thread = std::make_unique<RecordingThread>("reader");
        psd_doc* doc = &docs[i];
        thread->during = [&, doc](RecordingThread& self, io_request&) {
            ++inside;
            char byte[4096];
            // Reads until stopped; each read runs outside the baton.
            while (!self.stop_flag()) {
                size_t count = sizeof byte;
                if (forks.ReadDFAsync(*doc, byte, count, &self) != noErr) break;
            }
        };
        thread->queue_request(Request(READ, 0));
        threads.push_back(std::move(thread));
    }
    ASSERT_TRUE(YieldUntil([&] { return inside == kThreads && gSlowReads > 2 * kThreads; }));
    for (auto& thread : threads)
        thread->stop();
    ASSERT_TRUE(YieldUntil([&] {
        return std::all_of(threads.begin(), threads.end(), [](const auto& t) { return t->has_exited(); });
    }));
    threads.clear();
}

// ---- a transfer unit's threads and pools ------------------------------------------

TEST_F(IoThreadsTest, TheUnitsThreadsTakeTheirShareOfThePools)
{
    transfertest::TransferPair units;
    FT& unit = units.callerUnit();
    ASSERT_EQ(unit.psd_CreateThreads(), 0u);
    BufferPools& pools = unit.Pools();
    EXPECT_EQ(pools.MemorySize(), 6225920u);
    ASSERT_EQ(pools.InputCount(), 8u);
    ASSERT_EQ(pools.OutputCount(), 12u);
    // Adjacent buffers of 311,296 bytes, the input buffers first.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(pools.Input(i).bytes, pools.Memory() + i * 311296);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(pools.Output(i).bytes, pools.Memory() + (8 + i) * 311296);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pools.Memory()) % 4096, 0u);
    EXPECT_EQ(pools.NextInput(), nullptr) << "every buffer was handed out";
    EXPECT_EQ(pools.NextOutput(), nullptr);

    ASSERT_NE(unit.mFileOutThread, nullptr);
    EXPECT_EQ(unit.mFileOutThread->buffers(), (std::vector<pool_buffer*>{&pools.Output(0), &pools.Output(1),
                                                                          &pools.Output(2), &pools.Output(3),
                                                                          &pools.Output(4), &pools.Output(5)}));
    EXPECT_EQ(unit.mCompressionOutThread->buffers().front(), &pools.Output(6));
    EXPECT_EQ(unit.mCompressionOutThread->buffers().size(), 6u);
    EXPECT_EQ(unit.mCompressionInThread->arrival_buffers().size(), 4u);
    EXPECT_EQ(unit.mCompressionInThread->arrival_buffers().front(), &pools.Input(0));
    EXPECT_EQ(unit.mCompressionInThread->decompression_buffers().front(), &pools.Input(4));
    ASSERT_NE(unit.mFileInThread->write_area(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(unit.mFileInThread->write_area()) % 4096, 0u);

    unit.DestroyThreads();
    EXPECT_FALSE(unit.ThreadsExist());
    EXPECT_FALSE(pools.Exists());
    EXPECT_EQ(unit.mNetIOThread, nullptr);
}

// Read-ahead buffers come once, only beside pools that exist, in a
// page-aligned block of buffers of the pools' size, and go with the pools.
TEST(BufferPoolsTest, ReadAheadBuffersComeOnceBesideThePoolsAndGoWithThem)
{
    BufferPools pools;
    EXPECT_FALSE(pools.CreateReadAhead(4)) << "no pools yet";
    ASSERT_TRUE(pools.Create(PoolSettings{8192, 2, 2}));
    EXPECT_FALSE(pools.CreateReadAhead(0));
    ASSERT_TRUE(pools.CreateReadAhead(3));
    ASSERT_EQ(pools.ReadAheadCount(), 3u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pools.ReadAhead(0).bytes) % 4096, 0u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pools.ReadAhead(i).size, 8192u);
        EXPECT_FALSE(pools.ReadAhead(i).inUse);
        if (i != 0) {
            EXPECT_EQ(pools.ReadAhead(i).bytes, pools.ReadAhead(i - 1).bytes + 8192);
        }
        std::memset(pools.ReadAhead(i).bytes, 0x5A, 8192);  // the whole buffer is ours
    }
    EXPECT_FALSE(pools.CreateReadAhead(3)) << "only once";
    EXPECT_EQ(pools.ReadAheadCount(), 3u);
    EXPECT_EQ(pools.MemorySize(), 4u * 8192u) << "the pools themselves are unchanged";
    pools.Dispose();
    EXPECT_EQ(pools.ReadAheadCount(), 0u);
    ASSERT_TRUE(pools.Create(PoolSettings{4096, 1, 1}));
    ASSERT_TRUE(pools.CreateReadAhead(1)) << "new pools, new read-ahead";
    EXPECT_EQ(pools.ReadAhead(0).size, 4096u);
}

TEST_F(IoThreadsTest, HandOversAlternateBetweenTheListsAndLeaveEveryListABuffer)
{
    transfertest::TransferPair units;
    FT& unit = units.callerUnit();
    ASSERT_EQ(unit.psd_CreateThreads(), 0u);
    BufferPools& pools = unit.Pools();
    auto& arrival = unit.mCompressionInThread->arrival_buffers();
    auto& decompression = unit.mCompressionInThread->decompression_buffers();
    ASSERT_TRUE(pools.Output(5).take());  // one read buffer still in use

    unit.ShareSendBuffersWithReceiver();
    // Five free buffers beyond the one kept: the decompression list gets the
    // first (the lists being equal), the arrival list the second, and so on.
    EXPECT_EQ(unit.mFileOutThread->buffers(), (std::vector<pool_buffer*>{&pools.Output(0), &pools.Output(5)}));
    EXPECT_EQ(decompression.size(), 6u);
    EXPECT_EQ(arrival.size(), 6u);
    EXPECT_EQ(decompression[4], &pools.Output(1));
    EXPECT_EQ(arrival[4], &pools.Output(2));
    EXPECT_EQ(decompression[5], &pools.Output(3));
    EXPECT_EQ(arrival[5], &pools.Output(4));

    pools.Output(5).release();
    unit.ShareReceiveBuffersWithSender();
    EXPECT_EQ(decompression.size(), 1u);
    EXPECT_EQ(arrival.size(), 1u);
    const size_t sending = unit.mFileOutThread->buffers().size() + unit.mCompressionOutThread->buffers().size();
    EXPECT_EQ(sending + 2, 20u) << "every buffer is in exactly one list";
    unit.DestroyThreads();
}

TEST_F(IoThreadsTest, TheOrderlyEndSendsWhatWasQueuedAndTheForcedEndDropsIt)
{
    transfertest::TransferPair units;
    FT& unit = units.callerUnit();
    ASSERT_EQ(unit.psd_CreateThreads(), 0u);
    for (int i = 0; i < 5; ++i)
        unit.QueuePacketToSend(BuildAbortSend(static_cast<uint16_t>(i), unit.Options(1)));
    unit.psd_CompleteTransfer();
    EXPECT_EQ(units.caller().sentTypes, std::vector<uint16_t>(5, kPSD_AbortSend));
    unit.DestroyThreads();

    // Forced: an abort stops the threads before they take what is queued;
    // nothing of it is handled or sent.
    ASSERT_EQ(unit.psd_CreateThreads(), 0u);
    units.caller().sentTypes.clear();
    pool_buffer* buffer = unit.mCompressionInThread->arrival_buffers().front();
    ASSERT_TRUE(buffer->take());
    unit.mFileInThread->queue_request(new_io_request(WRITE, nullptr, {}, buffer, 10, 0));
    unit.psd_AbortAsyncRecv();
    EXPECT_TRUE(unit.mRecvAborted);
    EXPECT_TRUE(buffer->inUse) << "queued, not handled";
    for (int i = 0; i < 5; ++i)
        unit.QueuePacketToSend(BuildAbortSend(static_cast<uint16_t>(i), unit.Options(1)));
    unit.psd_AbortAsyncSend();
    EXPECT_TRUE(unit.mSendAborted);
    EXPECT_EQ(unit.mCompressionOutThread->queue_count(), 5u);
    unit.DestroyThreads();
    EXPECT_TRUE(units.caller().sentTypes.empty());
}

}  // namespace
