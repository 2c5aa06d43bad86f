/*
 * Checks the ring buffers in three ways: fixed steps with positions worked out by hand, random
 * steps compared with a plain queue, and long streams between two threads. The send ring is filled
 * by copying in and emptied by fetching pieces and then committing what was sent; the receive ring
 * is filled in place through a free run and a commit. In both, equal in and out positions mean
 * either empty or full, and the full flag decides which. The thread tests lock only around calls
 * on the ring and handle fetched pieces or runs outside the lock.
 */
#include "runtime/circular_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

// Ties the ring's memory to the scope, so it is released even when a fatal assertion leaves the
// test early. The Ring:: prefix is required, because names from a base class that is a template
// parameter are not found without it.
template <class Ring>
struct OwnedRing : Ring {
    explicit OwnedRing(uint32_t length) { EXPECT_TRUE(Ring::SetupCircular(std::malloc(length), length)); }
    ~OwnedRing() { Ring::DisposeCircular(); }
};

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    return std::vector<uint8_t>(values.begin(), values.end());
}

// Counts upwards from first, so a wrong position shows up as a wrong value: Sequence(3, 10) is 10,
// 11, 12. Values wrap after 255.
std::vector<uint8_t> Sequence(uint32_t count, uint8_t first = 1)
{
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Insert, setting full as the writer of the locking protocol does.
void Write(SendCircularBuffer& ring, const std::vector<uint8_t>& bytes)
{
    // Expects that the bytes fit completely; the tests of a cut insert call InsertNewData
    // themselves. A fatal failure here leaves only this helper, not the calling test.
    ASSERT_EQ(ring.InsertNewData(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
}

// ReadData lowers count to the bytes it really delivered, and the result is trimmed to that.
// Asking for more than there is therefore gives a shorter vector, and asking beyond the data an
// empty one.
std::vector<uint8_t> Read(CircularBuffer& ring, uint32_t count, bool consume = true, uint32_t offset = 0)
{
    std::vector<uint8_t> out(count);
    ring.ReadData(out.data(), count, consume, offset);
    out.resize(count);
    return out;
}

TEST(CircularBuffer, FreshRingIsEmpty)
{
    OwnedRing<SendCircularBuffer> ring(8);
    EXPECT_EQ(ring.CalcDataAvailable(), 0u);
    EXPECT_EQ(ring.CalcFreeSpaceAvailable(), 8u);
    CircularBufferPiece pieces[2];
    // An empty ring still reports one piece, with length 0 and a null start, so callers must look
    // at the length and not at the number of pieces.
    EXPECT_EQ(ring.GetNextAvailDataBufs(pieces), 1);
    EXPECT_EQ(pieces[0].length, 0u);
    EXPECT_EQ(pieces[0].start, nullptr);
}

TEST(CircularBuffer, FillingTheWholeRingSetsFull)
{
    OwnedRing<SendCircularBuffer> ring(8);
    Write(ring, Sequence(8));
    // The eighth byte takes in to the end, where it wraps to the top at once. It then equals out
    // just as in an empty ring, and only the full flag tells them apart.
    EXPECT_EQ(ring.GetIn(), ring.GetTop());
    EXPECT_EQ(ring.GetIn(), ring.GetOut());
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(ring.CalcDataAvailable(), 8u);
    EXPECT_EQ(ring.CalcFreeSpaceAvailable(), 0u);
    CircularBufferPiece pieces[2];
    ASSERT_EQ(ring.GetNextAvailDataBufs(pieces), 1);
    EXPECT_EQ(pieces[0].length, 8u);
    EXPECT_EQ(pieces[0].start, ring.GetTop());
}

TEST(CircularBuffer, WrappingInsertGivesTwoPieces)
{
    OwnedRing<SendCircularBuffer> ring(8);
    Write(ring, Sequence(5));
    EXPECT_EQ(Read(ring, 3), Bytes({1, 2, 3}));
    // Out stands at 3 and in at 5, with two bytes unread. Three of the six new bytes go to
    // positions 5 to 7 and three to 0 to 2, so in meets out at 3 and the ring is full.
    Write(ring, Sequence(6, 10));
    EXPECT_EQ(ring.GetIn(), ring.GetTop() + 3);
    EXPECT_EQ(ring.GetIn(), ring.GetOut());
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(Read(ring, 1), Bytes({4}));
    EXPECT_FALSE(ring.IsFull()) << "a consuming read clears full";

    // Now in < out: the unread bytes wrap.
    CircularBufferPiece pieces[2];
    // After one more byte is read, out is at 4. The first piece is positions 4 to 7 (5, 10, 11,
    // 12) and the second 0 to 2 (13, 14, 15), so sending them in this order keeps the stream in
    // order.
    ASSERT_EQ(ring.GetNextAvailDataBufs(pieces), 2);
    EXPECT_EQ(pieces[0].start, ring.GetOut());
    EXPECT_EQ(pieces[0].length, static_cast<uint32_t>(ring.GetEnd() - ring.GetOut()));
    EXPECT_EQ(pieces[1].start, ring.GetTop());
    EXPECT_EQ(pieces[1].length, static_cast<uint32_t>(ring.GetIn() - ring.GetTop()));
    EXPECT_EQ(ring.CalcContigDataAvailable(), pieces[0].length);
    EXPECT_EQ(Read(ring, 100), Bytes({5, 10, 11, 12, 13, 14, 15}));
}

TEST(CircularBuffer, InsertIsCutToTheFreeSpace)
{
    OwnedRing<SendCircularBuffer> ring(8);
    Write(ring, Sequence(6));
    auto more = Sequence(10, 50);
    // Two bytes are free, so only 50 and 51 are taken. The return value is the caller's only sign
    // that eight bytes are still to be written.
    EXPECT_EQ(ring.InsertNewData(more.data(), 10), 2u);
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(ring.InsertNewData(more.data(), 10), 0u);
    EXPECT_EQ(Read(ring, 8), Bytes({1, 2, 3, 4, 5, 6, 50, 51}));
}

TEST(CircularBuffer, ReadsAndDiscards)
{
    OwnedRing<RecvCircularBuffer> ring(8);
    uint8_t* run = nullptr;
    // The receive side writes straight into the ring: the call gives the start and length of the
    // free run, and the bytes count as data only after CommitReceived.
    ASSERT_EQ(ring.GetNextContigFreeSpace(&run), 8u);
    std::memcpy(run, Sequence(8).data(), 8);
    ring.CommitReceived(8);
    ASSERT_TRUE(ring.IsFull());
    EXPECT_EQ(ring.GetNextContigFreeSpace(&run), 0u);
    EXPECT_EQ(run, nullptr);

    // Length 0 changes nothing, not even full.
    uint32_t none = 0;
    // With length 0 the null destination is never written to. Full must survive, because in equals
    // out here and a cleared flag would turn eight unread bytes into none.
    ring.ReadData(nullptr, none, true, 0);
    EXPECT_TRUE(ring.IsFull());
    ring.DiscardData(none);
    EXPECT_TRUE(ring.IsFull()) << "discarding nothing keeps the data";

    EXPECT_EQ(Read(ring, 2, false, 3), Bytes({4, 5})) << "peek at an offset";
    // The same two bytes come back because the peek moved nothing. This read drops the three
    // skipped bytes as well as the two delivered, which leaves 3 of 8.
    EXPECT_EQ(Read(ring, 2, true, 3), Bytes({4, 5})) << "consuming read skips the offset too";
    EXPECT_EQ(ring.CalcDataAvailable(), 3u);
    uint32_t many = 100;
    ring.DiscardData(many);
    // The argument is also a result: 100 was asked for, and it comes back as the 3 bytes really
    // dropped.
    EXPECT_EQ(many, 3u);
    EXPECT_EQ(ring.CalcDataAvailable(), 0u);
}

TEST(CircularBuffer, OffsetsAreCheckedAgainstTheUnreadBytes)
{
    OwnedRing<RecvCircularBuffer> ring(8);
    uint8_t* run = nullptr;
    ring.GetNextContigFreeSpace(&run);
    std::memcpy(run, Sequence(5).data(), 5);
    ring.CommitReceived(5);

    EXPECT_EQ(Read(ring, 4, false, 3), Bytes({4, 5})) << "cut to what lies behind the offset";
    EXPECT_TRUE(Read(ring, 4, false, 5).empty());
    // Adding count to this offset in 32 bits would wrap round to 3 and look valid. The read must
    // deliver nothing, and also consume nothing although consume is true.
    EXPECT_TRUE(Read(ring, 4, true, 0xFFFFFFFFu).empty());
    EXPECT_EQ(ring.CalcDataAvailable(), 5u);
}

TEST(CircularBuffer, PeekBehindTheEndReadsFromTop)
{
    OwnedRing<SendCircularBuffer> ring(8);
    Write(ring, Sequence(6));
    Read(ring, 6);
    // Bytes 20 and 21 fill positions 6 and 7, and 22 to 25 continue at 0 to 3.
    Write(ring, Sequence(6, 20));  // out at top + 6, data wraps
    // offset 3 lies past the end (end - out = 2): read from top + 1.
    EXPECT_EQ(Read(ring, 2, false, 3), Bytes({23, 24}));
    EXPECT_EQ(Read(ring, 3, true, 3), Bytes({23, 24, 25}));
    // Three skipped and three read move out by 6, from 6 to 12, which is position 4 in a ring of
    // 8.
    EXPECT_EQ(ring.GetOut(), ring.GetTop() + 4);
}

TEST(CircularBuffer, ReallocateGrowsAndKeepsData)
{
    OwnedRing<RecvCircularBuffer> ring(8);
    uint8_t* run = nullptr;
    ring.GetNextContigFreeSpace(&run);
    std::memcpy(run, Sequence(8).data(), 8);
    ring.CommitReceived(8);
    uint32_t three = 3;
    ring.DiscardData(three);
    // The ring was full with in at the top. Discarding three bytes frees positions 0 to 2, so 30
    // and 31 land in front of the older bytes 4 to 8, and the growth below has wrapped data to put
    // in order.
    ring.GetNextContigFreeSpace(&run);  // wraps: 3 free at top
    std::memcpy(run, Sequence(2, 30).data(), 2);
    ring.CommitReceived(2);

    // Reallocate only grows: the present length and a smaller one are both refused.
    EXPECT_FALSE(ring.Reallocate(8, true));
    EXPECT_FALSE(ring.Reallocate(4, true));
    ASSERT_TRUE(ring.Reallocate(16, true));
    EXPECT_EQ(ring.GetLength(), 16u);
    // The data is laid out afresh from the top. Seven unread bytes leave 16 - 7 = 9 free in one
    // run that starts at position 7.
    EXPECT_EQ(ring.GetOut(), ring.GetTop());
    EXPECT_EQ(ring.GetNextContigFreeSpace(&run), 9u);
    EXPECT_EQ(run, ring.GetTop() + 7);
    EXPECT_EQ(Read(ring, 16), Bytes({4, 5, 6, 7, 8, 30, 31}));

    // Without the keep flag the growth throws the unread bytes away.
    ASSERT_TRUE(ring.Reallocate(32, false));
    EXPECT_EQ(ring.CalcDataAvailable(), 0u);
}

TEST(CircularBuffer, DisposeOnceAndResetAfterwardsDoesNothing)
{
    int frees = 0;
    // The release function has no captures, so it cannot reach the local frees; a static pointer
    // can be used without one. It is assigned separately because a static is initialised only
    // once, while frees is new in each run of the test.
    static int* counter = nullptr;
    counter = &frees;
    {
        SendCircularBuffer ring;
        ASSERT_TRUE(ring.SetupCircular(std::malloc(8), 8, [](void* block) {
            ++*counter;
            std::free(block);
        }));
        Write(ring, Sequence(3));
        ring.DisposeCircular();
        // The second call must not release the block again. The inner scope ends before the count
        // is checked, so the ring's destructor is covered too.
        ring.DisposeCircular();
        ring.Reset();
        EXPECT_EQ(ring.GetTop(), nullptr);
        EXPECT_EQ(ring.CalcDataAvailable(), 0u);
        EXPECT_FALSE(ring.Reallocate(16, true));
    }
    EXPECT_EQ(frees, 1);
}

// ---- random operations against a reference queue --------------------------

class RingModel {
public:
    explicit RingModel(uint32_t length) : mLength(length) {}
    // Compares sizes and positions, not the bytes, which the steps themselves compare. The
    // assertions end only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Check(const CircularBuffer& ring) const
    {
        ASSERT_EQ(ring.GetLength(), mLength);
        ASSERT_EQ(ring.CalcDataAvailable(), mBytes.size());
        ASSERT_EQ(ring.CalcFreeSpaceAvailable(), mLength - mBytes.size());
        ASSERT_EQ(ring.IsFull(), mBytes.size() == mLength);
        ASSERT_GE(ring.GetOut(), ring.GetTop());
        // Strictly below the end: a position that reaches the end has to wrap to the top at once,
        // otherwise in and out could differ in a full or an empty ring.
        ASSERT_LT(ring.GetOut(), ring.GetEnd());
        ASSERT_GE(ring.GetIn(), ring.GetTop());
        ASSERT_LT(ring.GetIn(), ring.GetEnd());
        ASSERT_EQ(ring.CalcContigDataAvailable(),
                  std::min(Size(), static_cast<uint32_t>(ring.GetEnd() - ring.GetOut())));
    }
    void Push(const uint8_t* bytes, uint32_t count) { mBytes.insert(mBytes.end(), bytes, bytes + count); }
    std::vector<uint8_t> Peek(uint32_t offset, uint32_t count) const
    {
        // Must come before the subtraction below, which would wrap to a huge count for an offset
        // beyond the data.
        if (offset >= mBytes.size()) return {};
        count = std::min<uint32_t>(count, static_cast<uint32_t>(mBytes.size()) - offset);
        return std::vector<uint8_t>(mBytes.begin() + offset, mBytes.begin() + offset + count);
    }
    // count must not exceed Size(). The callers pass what the ring reported after it was checked
    // against the model.
    void Pop(uint32_t count) { mBytes.erase(mBytes.begin(), mBytes.begin() + count); }
    uint32_t Size() const { return static_cast<uint32_t>(mBytes.size()); }
    uint32_t Free() const { return mLength - Size(); }
    void Grow(uint32_t length, bool keep)
    {
        mLength = length;
        if (!keep) mBytes.clear();
    }
    void Clear() { mBytes.clear(); }

private:
    uint32_t mLength;
    std::deque<uint8_t> mBytes;
};

struct RandomRun : ::testing::TestWithParam<uint32_t> {
    // Seeded with the test parameter, so a failing seed can be run again with the same values.
    std::mt19937 rng{GetParam()};
    // Carries on from one Fresh() call to the next, so neighbouring bytes differ and a lost,
    // doubled or shifted byte shows in the comparison.
    uint8_t next = 0;
    // The upper bound is included: Pick(1) is a coin toss, and Pick(6) has seven outcomes.
    uint32_t Pick(uint32_t upTo) { return std::uniform_int_distribution<uint32_t>(0, upTo)(rng); }
    std::vector<uint8_t> Fresh(uint32_t count)
    {
        std::vector<uint8_t> bytes(count);
        for (auto& b : bytes)
            b = ++next;
        return bytes;
    }
};

// Receive side: network thread fills the free run, protocol peeks, reads, discards.
TEST_P(RandomRun, ReceiveSideMatchesModel)
{
    // Lengths run from 1 to 41. Tiny rings reach the wrap and the full state within a few steps.
    const uint32_t length = 1 + Pick(40);
    OwnedRing<RecvCircularBuffer> ring(length);
    RingModel model(length);
    for (int step = 0; step < 4000; ++step) {
        switch (Pick(6)) {
            case 0:
            case 1: {  // receive into the contiguous free run
                uint8_t* run = nullptr;
                uint32_t size = ring.GetNextContigFreeSpace(&run);
                if (model.Free() == 0) {
                    ASSERT_EQ(size, 0u);
                    break;
                }
                ASSERT_EQ(run, ring.GetIn());
                ASSERT_GT(size, 0u);
                // The run may be shorter than the free space, because it stops at the end of the
                // ring or at out.
                ASSERT_LE(size, model.Free());
                uint32_t got = Pick(size);
                auto bytes = Fresh(got);
                std::copy(bytes.begin(), bytes.end(), run);
                if (Pick(1)) {
                    ring.CommitReceived(got);
                } else {  // the stream's own sequence: advance in, wrap, set full
                    uint8_t* in = ring.GetIn() + got;
                    if (in == ring.GetEnd()) in = ring.GetTop();
                    ring.SetIn(in);
                    // got is tested because after receiving nothing an empty ring also has in
                    // equal to out, and it would be marked full.
                    if (got && in == ring.GetOut()) ring.SetFull(true);
                }
                model.Push(bytes.data(), got);
                break;
            }
            case 2: {  // peek at an offset, sometimes past the data
                uint32_t offset = Pick(length + 2), count = Pick(length + 2);
                // PeekData overwrites count, so the requested number is kept for the model.
                const uint32_t asked = count;
                std::vector<uint8_t> out(count);
                ring.PeekData(out.data(), count, offset);
                out.resize(count);
                ASSERT_EQ(out, model.Peek(offset, asked)) << "offset " << offset;
                break;
            }
            case 3: {  // consuming read
                uint32_t offset = Pick(3), count = Pick(length + 2);
                const uint32_t asked = count;
                std::vector<uint8_t> out(count);
                ring.ReadData(out.data(), count, true, offset);
                out.resize(count);
                ASSERT_EQ(out, model.Peek(offset, asked));
                // The offset is consumed only together with data. With 2 bytes unread and offset 3
                // nothing is delivered, and both bytes stay.
                if (count) model.Pop(offset + count);
                break;
            }
            case 4: {
                uint32_t count = Pick(length + 2);
                ring.DiscardData(count);
                // count now holds what was dropped, so this says that it is no more than the model
                // had. The size check after the step shows whether it was also enough.
                ASSERT_EQ(count, std::min(count, model.Size()));
                model.Pop(count);
                break;
            }
            case 5:
                if (Pick(50) == 0) {
                    ring.Reset();
                    model.Clear();
                }
                break;
            case 6:
                if (Pick(40) == 0 && length < 200) {
                    const bool keep = Pick(3) != 0;
                    // Grows by 1 to 21 bytes, never by 0, which Reallocate refuses.
                    const uint32_t grown = ring.GetLength() + 1 + Pick(20);
                    ASSERT_TRUE(ring.Reallocate(grown, keep));
                    model.Grow(grown, keep);
                }
                break;
        }
        ASSERT_NO_FATAL_FAILURE(model.Check(ring)) << "step " << step;
    }
}

// Send side: the writer inserts, the send thread takes one or two pieces.
TEST_P(RandomRun, SendSideMatchesModel)
{
    const uint32_t length = 1 + Pick(40);
    OwnedRing<SendCircularBuffer> ring(length);
    RingModel model(length);
    // These counters show that the random steps really reached the wrapped and the full states,
    // without which a pass would say little.
    int twoPieceSends = 0, fullStates = 0;
    for (int step = 0; step < 4000; ++step) {
        switch (Pick(3)) {
            case 0:
            case 1: {  // the writer: insert at most the free space
                auto bytes = Fresh(Pick(length + 4));
                const uint32_t inserted = ring.InsertNewData(bytes.data(), static_cast<uint32_t>(bytes.size()));
                // Up to four bytes more than the whole ring are offered, so the cut to the free
                // space is met regularly.
                ASSERT_EQ(inserted, std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), model.Free()));
                model.Push(bytes.data(), inserted);
                break;
            }
            case 2: {  // the send thread
                CircularBufferPiece pieces[2];
                const int count = ring.GetNextAvailDataBufs(pieces);
                std::vector<uint8_t> sent(pieces[0].start, pieces[0].start + pieces[0].length);
                if (count == 2) {
                    ++twoPieceSends;
                    sent.insert(sent.end(), pieces[1].start, pieces[1].start + pieces[1].length);
                }
                ASSERT_EQ(sent, model.Peek(0, static_cast<uint32_t>(sent.size())));
                // Completeness is asked for only when the ring is not full; for a full one the
                // pieces need only match the front of the queue.
                if (!ring.IsFull()) {
                    ASSERT_EQ(sent.size(), model.Size()) << "not full: the pieces hold everything";
                }
                // Commits any part of what was handed out, from nothing to everything, as a socket
                // may take fewer bytes than offered.
                const uint32_t done = Pick(static_cast<uint32_t>(sent.size()));
                ring.CommitSent(done);
                model.Pop(done);
                break;
            }
            case 3: {
                uint32_t count = Pick(length);
                std::vector<uint8_t> out(count);
                ring.ReadData(out.data(), count, false, 0);
                out.resize(count);
                ASSERT_EQ(out, model.Peek(0, count));
                break;
            }
        }
        fullStates += ring.IsFull();
        ASSERT_NO_FATAL_FAILURE(model.Check(ring)) << "step " << step;
    }
    // Two pieces need a byte on each side of the wrap. One byte cannot give that, and in a ring of
    // two it already means full, so such small rings are left out.
    if (length > 2) {
        EXPECT_GT(twoPieceSends, 0);
        EXPECT_GT(fullStates, 0);
    }
}

// The end of the range is excluded: the seeds are 1 to 24, and both random tests run with each.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomRun, ::testing::Range(1u, 25u));

// ---- two threads following the locking protocol ---------------------------

uint8_t StreamByte(uint64_t index)
{
    // The value follows from the position alone, so both threads can work it out without sharing
    // anything but the ring.
    return static_cast<uint8_t>((index * 2654435761u) >> 13);
}

// 3 MiB, which takes the 4093-byte ring through more than 768 full turns.
constexpr uint64_t kStreamBytes = 3 << 20;

TEST(CircularBufferThreads, SendRingCarriesAStreamIntact)
{
    OwnedRing<SendCircularBuffer> ring(4093);
    // Ends the other thread's loop after a mismatch. Without it that thread would wait for ever
    // for a partner that has stopped.
    std::atomic<bool> broken{false};
    std::thread sender([&] {  // the network send thread
        uint64_t received = 0;
        while (received < kStreamBytes && !broken) {
            CircularBufferPiece pieces[2];
            int count;
            {
                CircularBuffer::Guard hold(ring);
                count = ring.GetNextAvailDataBufs(pieces);
            }
            // "send" outside the lock
            uint32_t total = 0;
            // The pieces can be read without the lock because their bytes stay unread until
            // CommitSent, and the writer puts data only into free space.
            for (int i = 0; i < count; ++i) {
                for (uint32_t j = 0; j < pieces[i].length; ++j)
                    if (pieces[i].start[j] != StreamByte(received + total + j)) {
                        ADD_FAILURE() << "corrupt byte at " << received + total + j;
                        broken = true;
                        return;
                    }
                total += pieces[i].length;
            }
            if (total == 0) {
                std::this_thread::yield();
                continue;
            }
            // Between 1 and total, so progress is certain while partial sends are common. With 10
            // received and 4 on offer it is 1 + 10 % 4 = 3; the fourth byte is offered again next
            // time.
            const uint32_t sent = 1 + static_cast<uint32_t>(received % total);
            {
                CircularBuffer::Guard hold(ring);
                ring.CommitSent(sent);
            }
            received += sent;
        }
    });
    uint64_t written = 0;
    std::vector<uint8_t> chunk;
    while (written < kStreamBytes && !broken) {  // the protocol writer
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(1 + written % 3001, kStreamBytes - written));
        chunk.resize(want);
        for (uint32_t i = 0; i < want; ++i)
            chunk[i] = StreamByte(written + i);
        uint32_t inserted;
        {
            CircularBuffer::Guard hold(ring);
            // Within the Guard the free space is asked for with false; the call after the join,
            // where no Guard is held, passes true.
            inserted = ring.InsertNewData(chunk.data(), std::min(want, ring.FreeSpaceAvailable(false)));
        }
        if (inserted == 0) std::this_thread::yield();
        // Advances by what was taken. The rest of the chunk is dropped and made again from the new
        // position in the next round.
        written += inserted;
    }
    // The ring must outlive the thread, and only after the join is the final count settled.
    sender.join();
    EXPECT_EQ(ring.DataAvailable(true), 0u);
}

TEST(CircularBufferThreads, ReceiveRingCarriesAStreamIntact)
{
    OwnedRing<RecvCircularBuffer> ring(3001);
    std::atomic<bool> broken{false};
    std::thread receiver([&] {  // the network receive thread
        uint64_t produced = 0;
        while (produced < kStreamBytes && !broken) {
            uint8_t* run = nullptr;
            uint32_t size;
            {
                CircularBuffer::Guard hold(ring);
                size = ring.GetNextContigFreeSpace(&run);
            }
            if (size == 0) {
                std::this_thread::yield();
                continue;
            }
            // "recv" outside the lock
            const uint32_t got =
                static_cast<uint32_t>(std::min<uint64_t>({size, 1 + produced % 1777, kStreamBytes - produced}));
            // Fills the run without the lock. The reader does not see these bytes before
            // CommitReceived, and this thread is the only one that moves in.
            for (uint32_t i = 0; i < got; ++i)
                run[i] = StreamByte(produced + i);
            {
                CircularBuffer::Guard hold(ring);
                ring.CommitReceived(got);
            }
            produced += got;
        }
    });
    uint64_t consumed = 0;
    std::vector<uint8_t> out(2048);
    while (consumed < kStreamBytes && !broken) {  // the protocol reader
        uint32_t count = 0;
        {
            CircularBuffer::Guard hold(ring);
            uint32_t header = 2;
            uint8_t peeked[2];
            ring.PeekData(peeked, header, 0);
            if (header == 2) {
                // The peek takes nothing away, so this is byte consumed + 1 of the stream, and the
                // read below still begins at byte consumed.
                EXPECT_EQ(peeked[1], StreamByte(consumed + 1));
                count = static_cast<uint32_t>(out.size());
                // The bytes are copied out under the lock, since consuming them frees their place
                // for the receiver. The comparison can then run on the copy outside it.
                ring.ReadData(out.data(), count, true, 0);
            }
        }
        if (count == 0) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t i = 0; i < count && !broken; ++i)
            if (out[i] != StreamByte(consumed + i)) {
                ADD_FAILURE() << "corrupt byte at " << consumed + i;
                broken = true;
            }
        consumed += count;
    }
    // Joined before the ring goes out of scope, as the thread uses it by reference.
    receiver.join();
    EXPECT_EQ(consumed, kStreamBytes);
}

}  // namespace
