// Byte rings between the network threads and the protocol code.
//
// A CircularBuffer is one memory block used as a ring. RecvCircularBuffer is
// the receiving side (a network thread receives straight into the ring's free
// run, the protocol peeks, reads and discards); SendCircularBuffer is the
// sending side (the protocol inserts, the network thread sends one or two
// pieces at a time).
//
// Locking protocol: only Reset, DisposeCircular, Reallocate and the
// operations that take a `lock` argument lock by themselves. Every other
// operation works on the positions as it finds them, so the caller holds the
// buffer's lock (Lock/Unlock or CircularBuffer::Guard) around each sequence
// that must be consistent, e.g.
//   receive thread:  lock { n = GetNextContigFreeSpace(&p) }  recv(p, n)
//                    lock { CommitReceived(got) }
//   writer:          lock { InsertNewData(src, min(len, CalcFreeSpaceAvailable())) }
//   send thread:     lock { GetNextAvailDataBufs(pieces) }  send(pieces)
//                    lock { CommitSent(sent) }
// The region handed out for receiving or sending is touched by nobody else
// until the position has been moved under the lock.
#pragma once

#include <cstdint>

#include "runtime/critical_section.h"

class CircularBuffer {
public:
    // How the block handed to SetupCircular is given back.
    using BlockRelease = void (*)(void*);

    CircularBuffer();
    virtual ~CircularBuffer();  // frees the lock only; the block goes with DisposeCircular
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // Takes ownership of `block` (allocated with malloc unless another
    // release function is given) and makes it an empty ring.
    [[nodiscard]] bool SetupCircular(void* block, uint32_t length, BlockRelease release = nullptr);
    // Frees the block once; later calls do nothing.
    void DisposeCircular();
    // Grows the block to newLength (never shrinks); with keepData the unread
    // bytes move to the start of the new block. True when the block was replaced.
    bool Reallocate(uint32_t newLength, bool keepData);
    // Drops all data, keeps the block (nothing after DisposeCircular).
    void Reset();

    // Copies up to `length` unread bytes starting `offset` bytes behind out;
    // `length` returns the count copied (never more than lies behind the
    // offset). When consuming, out moves past the bytes copied.
    void ReadData(void* destination, uint32_t& length, bool consume, uint32_t offset = 0);

    uint32_t CalcDataAvailable() const;
    uint32_t CalcFreeSpaceAvailable() const;
    uint32_t CalcContigDataAvailable() const;
    // The free space, taken under the buffer's lock when `lock` is true.
    uint32_t FreeSpaceAvailable(bool lock);
    // The free run that starts at in (up to out or the end of the block);
    // its length is the result, 0 and none when full. The run is the
    // filler's until it commits it: whoever empties the ring never touches
    // it.
    uint32_t GetNextContigFreeSpace(uint8_t** position) const;
    // After receiving or copying (outside the lock) `count` bytes into the run
    // from GetNextContigFreeSpace: advances in (to top at the end of the
    // block) and sets full when in reaches out. The count is cut to the free
    // space. Caller holds the lock.
    void CommitReceived(uint32_t count);

    void SetIn(uint8_t* position) { mIn = position; }
    void SetOut(uint8_t* position) { mOut = position; }
    void SetFull(bool full) { mFull = full; }
    uint8_t* GetIn() const { return mIn; }
    uint8_t* GetOut() const { return mOut; }
    bool IsFull() const { return mFull; }
    uint8_t* GetTop() const { return mTop; }
    uint32_t GetLength() const { return mLength; }
    uint8_t* GetEnd() const { return mTop + mLength; }
    bool IsSetUp() const { return mSetUp; }
    bool IsDisposed() const { return mDisposed; }

    // Trace flag: callers that trace their ring traffic check it.
    void SetTrace(bool on) { mTrace = on; }
    bool GetTrace() const { return mTrace; }

    void Lock() { mLock.Enter(); }
    void Unlock() { mLock.Leave(); }

    // Scoped hold of the buffer's lock.
    class Guard {
    public:
        explicit Guard(CircularBuffer& buffer) : mBuffer(buffer) { mBuffer.Lock(); }
        ~Guard() { mBuffer.Unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CircularBuffer& mBuffer;
    };

protected:
    // The result of `read`, taken under the buffer's lock when `lock` is true.
    template <typename Read>
    auto WithLockIf(bool lock, Read read)
    {
        if (!lock) return read();
        Guard hold(*this);
        return read();
    }

    // Offset of a position from top, and the position `count` bytes behind
    // `from`, wrapping at the end of the block.
    uint32_t OffsetOf(const uint8_t* position) const { return static_cast<uint32_t>(position - mTop); }
    uint8_t* Advance(uint8_t* from, uint32_t count) const;
    // Moves out `count` bytes on (count <= data available); clears full when count > 0.
    void ConsumeBytes(uint32_t count);
    // Moves in `count` bytes on (count <= free space); sets full when in reaches out.
    void ProduceBytes(uint32_t count);

private:
    void ReleaseBlock();

    uint32_t mLength = 0;
    uint8_t* mTop = nullptr;
    uint8_t* mOut = nullptr;
    uint8_t* mIn = nullptr;
    bool mFull = false;
    bool mSetUp = false;
    bool mDisposed = false;
    bool mTrace = false;
    BlockRelease mRelease = nullptr;
    CriticalSection mLock;
};

class RecvCircularBuffer : public CircularBuffer {
public:
    void PeekData(void* destination, uint32_t& length, uint32_t offset = 0)
    {
        ReadData(destination, length, false, offset);
    }
    // Drops up to `length` unread bytes; `length` returns the count dropped.
    void DiscardData(uint32_t& length);

    uint32_t DataAvailable(bool lock);
    uint32_t ContigDataAvailable(bool lock);
};

// One piece of unread data for a send.
struct CircularBufferPiece {
    uint32_t length = 0;
    uint8_t* start = nullptr;
};

class SendCircularBuffer : public CircularBuffer {
public:
    // Copies at most the free space from `source` in at in, wrapping at the
    // end of the block; returns the count inserted. Sets full when the insert
    // used the whole free space.
    uint32_t InsertNewData(const void* source, uint32_t length);
    // Up to two pieces of unread data for one send; the result is the number
    // of pieces (the second is written only when it is 2).
    int GetNextAvailDataBufs(CircularBufferPiece pieces[2]) const;
    // The first piece only: its start in `position`, its length the result.
    uint32_t GetNextAvailData(uint8_t** position) const;
    // After sending `count` bytes of the pieces: advances out (wrapping) and
    // clears full. The count is cut to the data available. Caller holds the lock.
    void CommitSent(uint32_t count);

    uint32_t DataAvailable(bool lock, bool* full = nullptr);
};
