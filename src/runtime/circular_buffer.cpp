/*
 * Moves bytes through one block whose unread part runs from mOut to mIn and may wrap at the end.
 * Equal positions mean either empty or full, and mFull tells which. Data is copied first and the
 * position moved after it: ProduceBytes advances mIn and may set mFull, ConsumeBytes advances mOut
 * and clears it. The receive side fills a run from GetNextContigFreeSpace and then calls
 * CommitReceived; the send side inserts, sends the pieces and then calls CommitSent.
 */
#include "runtime/circular_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

CircularBuffer::CircularBuffer() = default;

CircularBuffer::~CircularBuffer() = default;

bool CircularBuffer::SetupCircular(void* block, uint32_t length, BlockRelease release)
{
    mLength = length;
    mTop = mOut = mIn = static_cast<uint8_t*>(block);
    mFull = false;
    mSetUp = true;
    mRelease = release ? release : std::free;
    return true;
}

void CircularBuffer::ReleaseBlock()
{
    if (mTop && mRelease) mRelease(mTop);
    mTop = mOut = mIn = nullptr;
    mLength = 0;
}

void CircularBuffer::DisposeCircular()
{
    CriticalSectionLock hold(mLock);
    // Tested under the lock, so of two concurrent calls only one releases the block.
    if (mDisposed) return;
    ReleaseBlock();
    mFull = false;
    mDisposed = true;
}

bool CircularBuffer::Reallocate(uint32_t newLength, bool keepData)
{
    CriticalSectionLock hold(mLock);
    if (newLength <= mLength || mDisposed) return false;
    auto* block = static_cast<uint8_t*>(std::malloc(newLength));
    if (!block) return false;
    uint32_t kept = 0;
    if (keepData) {
        kept = CalcDataAvailable();
        // This must run before ReleaseBlock gives the old block back. A wrapped ring is
        // straightened: with length 8, mOut at 6 and 5 unread bytes, offsets 6, 7, 0, 1, 2 land at
        // 0 to 4. Since the new block is larger than the old one, mIn stays below its end and the
        // ring is not full.
        ReadData(block, kept, false, 0);
    }
    ReleaseBlock();
    mRelease = std::free;
    mLength = newLength;
    mTop = mOut = block;
    mIn = mTop + kept;
    mFull = false;
    mSetUp = true;
    return true;
}

void CircularBuffer::Reset()
{
    CriticalSectionLock hold(mLock);
    if (mDisposed) return;
    mOut = mIn = mTop;
    mFull = false;
}

uint32_t CircularBuffer::CalcDataAvailable() const
{
    if (mFull) return mLength;
    // With length 8, mOut at 6 and mIn at 3 this gives 3 + 8 - 6 = 5.
    if (mIn < mOut) return static_cast<uint32_t>(mIn + mLength - mOut);
    return static_cast<uint32_t>(mIn - mOut);
}

uint32_t CircularBuffer::CalcFreeSpaceAvailable() const
{
    return mFull ? 0 : mLength - CalcDataAvailable();
}

uint32_t CircularBuffer::CalcContigDataAvailable() const
{
    if (mFull || mIn < mOut) return static_cast<uint32_t>(GetEnd() - mOut);
    return static_cast<uint32_t>(mIn - mOut);
}

uint32_t CircularBuffer::FreeSpaceAvailable(bool lock)
{
    return WithLockIf(lock, [this] { return CalcFreeSpaceAvailable(); });
}

uint8_t* CircularBuffer::Advance(uint8_t* from, uint32_t count) const
{
    // Positions stay below end: one that reaches it moves to top.
    uint64_t offset = uint64_t{OffsetOf(from)} + count;
    if (mLength) offset %= mLength;
    return mTop + offset;
}

void CircularBuffer::ConsumeBytes(uint32_t count)
{
    if (count == 0) return;
    mOut = Advance(mOut, count);
    mFull = false;
}

void CircularBuffer::ProduceBytes(uint32_t count)
{
    // Without this, producing 0 bytes into an empty ring would find mIn equal to mOut and mark it
    // full.
    if (count == 0) return;
    mIn = Advance(mIn, count);
    if (mIn == mOut) mFull = true;
}

void CircularBuffer::ReadData(void* destination, uint32_t& length, bool consume, uint32_t offset)
{
    if (length == 0) return;
    // The offset is checked too: a read never reaches past the unread bytes,
    // whatever offset the caller derived from its input.
    const uint32_t available = CalcDataAvailable();
    const uint32_t behindOffset = offset < available ? available - offset : 0;
    const uint32_t count = std::min(length, behindOffset);
    length = count;
    if (count == 0) return;

    uint8_t* start = Advance(mOut, offset);
    // With length 8, mOut at 6, 5 unread bytes, offset 1 and length 4, start is 7: one byte comes
    // from the end and three from the top.
    const uint32_t firstRun = std::min(count, static_cast<uint32_t>(GetEnd() - start));
    auto* out = static_cast<uint8_t*>(destination);
    std::memcpy(out, start, firstRun);
    if (count > firstRun) std::memcpy(out + firstRun, mTop, count - firstRun);

    // The skipped offset bytes are consumed too.
    if (consume) ConsumeBytes(offset + count);
}

// ---- receive side ---------------------------------------------------------

void RecvCircularBuffer::DiscardData(uint32_t& length)
{
    length = std::min(length, CalcDataAvailable());
    ConsumeBytes(length);
}

uint32_t CircularBuffer::GetNextContigFreeSpace(uint8_t** position) const
{
    if (IsFull() || GetLength() == 0) {
        *position = nullptr;
        return 0;
    }
    *position = GetIn();
    if (GetIn() < GetOut()) return static_cast<uint32_t>(GetOut() - GetIn());
    // Free space before mOut is not included; it is offered once CommitReceived has moved mIn to
    // the top.
    return static_cast<uint32_t>(GetEnd() - GetIn());
}

void CircularBuffer::CommitReceived(uint32_t count)
{
    ProduceBytes(std::min(count, CalcFreeSpaceAvailable()));
}

uint32_t RecvCircularBuffer::DataAvailable(bool lock)
{
    return WithLockIf(lock, [this] { return CalcDataAvailable(); });
}

uint32_t RecvCircularBuffer::ContigDataAvailable(bool lock)
{
    return WithLockIf(lock, [this] { return CalcContigDataAvailable(); });
}

// ---- send side ------------------------------------------------------------

uint32_t SendCircularBuffer::InsertNewData(const void* source, uint32_t length)
{
    const uint32_t count = std::min(length, CalcFreeSpaceAvailable());
    if (count == 0) return 0;
    const auto* from = static_cast<const uint8_t*>(source);
    const uint32_t firstRun = std::min(count, static_cast<uint32_t>(GetEnd() - GetIn()));
    std::memcpy(GetIn(), from, firstRun);
    if (count > firstRun) std::memcpy(GetTop(), from + firstRun, count - firstRun);
    // An insert that makes in reach out can only have filled the ring; the
    // flag is set here as well so that a writer cannot leave a full ring
    // looking empty.
    ProduceBytes(count);
    return count;
}

int SendCircularBuffer::GetNextAvailDataBufs(CircularBufferPiece pieces[2]) const
{
    pieces[0].start = GetOut();
    if (IsFull()) {
        // Only the run up to the end is given; bytes at the top follow after CommitSent has
        // wrapped mOut.
        pieces[0].length = static_cast<uint32_t>(GetEnd() - GetOut());
        return 1;
    }
    if (GetOut() < GetIn()) {
        pieces[0].length = static_cast<uint32_t>(GetIn() - GetOut());
        return 1;
    }
    if (GetIn() == GetOut()) {
        // An empty ring still answers 1, with length 0 and no start, which lets GetNextAvailData
        // read the first piece unchecked.
        pieces[0].start = nullptr;
        pieces[0].length = 0;
        return 1;
    }
    pieces[0].length = static_cast<uint32_t>(GetEnd() - GetOut());
    pieces[1].start = GetTop();
    // This is 0 when mIn has just wrapped to the top, and the result is still 2.
    pieces[1].length = static_cast<uint32_t>(GetIn() - GetTop());
    return 2;
}

uint32_t SendCircularBuffer::GetNextAvailData(uint8_t** position) const
{
    CircularBufferPiece pieces[2];
    GetNextAvailDataBufs(pieces);
    *position = pieces[0].start;
    return pieces[0].length;
}

void SendCircularBuffer::CommitSent(uint32_t count)
{
    ConsumeBytes(std::min(count, CalcDataAvailable()));
}

uint32_t SendCircularBuffer::DataAvailable(bool lock, bool* full)
{
    return WithLockIf(lock, [this, full] {
        // When lock is true this is read under the same hold as the count, so both describe one
        // moment.
        if (full) *full = IsFull();
        return CalcDataAvailable();
    });
}
