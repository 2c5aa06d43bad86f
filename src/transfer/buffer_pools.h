// The buffer pools of one transfer unit: one block of memory, allocated once
// per connection, cut into equal buffers; the input buffers first (for the
// receiving threads), then the output buffers (for the sending threads).
//
// With the default engine options: 8 input and 12 output buffers of 311,296
// bytes each ((read unit + read unit / 5) rounded down to 4096, the read unit
// being 2 x 129,876), 6,225,920 bytes in all, page aligned.
//
// A connection that sends compressed data adds read-ahead buffers for its
// reader (CreateReadAhead), in a block of their own.
//
// Both blocks are mapped from the system and unmapped when disposed of, not
// taken from the allocator: a long-lived process that runs one connection
// after another gives their memory back each time, rather than leaving the
// allocator's heaps to grow with blocks it keeps.
//
// The descriptors (pool_buffer, transfer/io_request.h) stay where they are
// until the pools are disposed of; threads keep lists of pointers to them.
// Everything here runs under the cooperative baton; the pools have no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transfer/io_request.h"

struct PoolSettings {
    uint32_t bufferSize = 311296;
    uint32_t outputCount = 12;
    uint32_t inputCount = 8;

    // The values of the engine runtime options.
    static PoolSettings FromEngineOptions();
    uint64_t Memory() const { return uint64_t{bufferSize} * (uint64_t{outputCount} + inputCount); }
};

class BufferPools {
public:
    BufferPools() = default;
    ~BufferPools() { Dispose(); }
    BufferPools(const BufferPools&) = delete;
    BufferPools& operator=(const BufferPools&) = delete;

    // Allocates the memory and both descriptor lists, cursors at their
    // starts; false (nothing kept) when memory is exhausted or the settings
    // ask for nothing or for more than 4 GiB a buffer.
    [[nodiscard]] bool Create(const PoolSettings& settings);
    // Frees the descriptors and the memory.
    void Dispose();
    bool Exists() const { return mMemory != nullptr; }

    // The descriptor at a pool's cursor, advancing it; none once every
    // buffer of that pool was handed out.
    pool_buffer* NextInput();
    pool_buffer* NextOutput();

    size_t InputCount() const { return mInputCount; }
    size_t OutputCount() const { return mOutputCount; }
    pool_buffer& Input(size_t i) { return mDescriptors[i]; }
    pool_buffer& Output(size_t i) { return mDescriptors[mInputCount + i]; }

    // Read-ahead buffers, beside the pools: `count` more buffers of the
    // pools' size in a block of their own, allocated at most once while the
    // pools exist, freed with them. False (nothing kept) when the pools do
    // not exist, the read-ahead buffers do already, `count` is 0 or memory
    // is exhausted.
    [[nodiscard]] bool CreateReadAhead(size_t count);
    size_t ReadAheadCount() const { return mReadAheadCount; }
    pool_buffer& ReadAhead(size_t i) { return mReadAhead[i]; }
    const uint8_t* Memory() const { return mMemory.get(); }
    uint64_t MemorySize() const { return mMemorySize; }

private:
    // Unmaps a block of `size` bytes.
    struct FreeMemory {
        size_t size;
        void operator()(uint8_t* p) const;
    };
    // A block of `size` bytes, page aligned; empty when memory is exhausted.
    static std::unique_ptr<uint8_t, FreeMemory> MapBlock(size_t size);
    std::unique_ptr<uint8_t, FreeMemory> mMemory;
    uint64_t mMemorySize = 0;
    std::unique_ptr<pool_buffer[]> mDescriptors;
    size_t mInputCount = 0;
    size_t mOutputCount = 0;
    size_t mInputCursor = 0;
    size_t mOutputCursor = 0;
    std::unique_ptr<uint8_t, FreeMemory> mReadAheadMemory;
    std::unique_ptr<pool_buffer[]> mReadAhead;
    size_t mReadAheadCount = 0;
};
