/*
 * Maps one anonymous block per connection, cuts it into equal buffers and hands them out through
 * two cursors that only move forward. Create must succeed before NextInput or NextOutput yields a
 * buffer, and before CreateReadAhead can add its separate block. Dispose returns everything to the
 * empty state, so every descriptor pointer given out earlier is dead after it or after another
 * Create.
 */
#include "transfer/buffer_pools.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "runtime/runtime_options.h"

namespace {

constexpr size_t kPoolAlignment = 4096;

}  // namespace

PoolSettings PoolSettings::FromEngineOptions()
{
    const auto& options = tPrf_EngineRuntimeConfigOptions::Instance();
    PoolSettings settings;
    settings.bufferSize = options.GetIOBufferSize();
    settings.outputCount = options.GetOutputBufferCount();
    settings.inputCount = options.GetInputBufferCount();
    return settings;
}

void BufferPools::FreeMemory::operator()(uint8_t* p) const
{
    // munmap needs the length, so the deleter carries it beside the pointer.
    if (p) (void)::munmap(p, size);
}

std::unique_ptr<uint8_t, BufferPools::FreeMemory> BufferPools::MapBlock(size_t size)
{
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null; it is turned into an empty pointer so that callers can test the
    // result plainly.
    if (memory == MAP_FAILED) return std::unique_ptr<uint8_t, FreeMemory>(nullptr, FreeMemory{0});
    return std::unique_ptr<uint8_t, FreeMemory>(static_cast<uint8_t*>(memory), FreeMemory{size});
}

bool BufferPools::Create(const PoolSettings& settings)
{
    Dispose();
    const uint64_t count = uint64_t{settings.inputCount} + settings.outputCount;
    const uint64_t bytes = settings.Memory();
    // The product can wrap in 64 bits; dividing it back by the count reveals that. The zero test
    // comes first to keep the division valid.
    if (count == 0 || settings.bufferSize == 0 || bytes / count != settings.bufferSize) return false;
    if (bytes > SIZE_MAX - kPoolAlignment) return false;
    mMemory = MapBlock(static_cast<size_t>(bytes));
    if (!mMemory) return false;
    mDescriptors.reset(new (std::nothrow) pool_buffer[count]);
    if (!mDescriptors) {
        Dispose();
        return false;
    }
    mMemorySize = bytes;
    mInputCount = settings.inputCount;
    mOutputCount = settings.outputCount;
    for (uint64_t i = 0; i < count; ++i) {
        mDescriptors[i].size = settings.bufferSize;
        // Inputs take the low indexes: with 8 inputs of 311,296 bytes, descriptor 8 is the first
        // output, at byte 2,490,368.
        mDescriptors[i].bytes = mMemory.get() + i * settings.bufferSize;
        mDescriptors[i].inUse = false;
    }
    mInputCursor = mOutputCursor = 0;
    return true;
}

bool BufferPools::CreateReadAhead(size_t count)
{
    if (!Exists() || mReadAhead || count == 0) return false;
    const uint64_t size = mInputCount + mOutputCount != 0 ? mDescriptors[0].size : 0;
    // Dividing the limit keeps count * size below from overflowing.
    if (size == 0 || count > (SIZE_MAX - kPoolAlignment) / size) return false;
    std::unique_ptr<uint8_t, FreeMemory> block = MapBlock(static_cast<size_t>(count * size));
    if (!block) return false;
    std::unique_ptr<pool_buffer[]> descriptors(new (std::nothrow) pool_buffer[count]);
    if (!descriptors) return false;
    for (size_t i = 0; i < count; ++i) {
        descriptors[i].size = static_cast<uint32_t>(size);
        descriptors[i].bytes = block.get() + i * size;
        descriptors[i].inUse = false;
    }
    // Members change only once both allocations have succeeded, so a failure leaves the pools as
    // they were.
    mReadAheadMemory = std::move(block);
    mReadAhead = std::move(descriptors);
    mReadAheadCount = count;
    return true;
}

void BufferPools::Dispose()
{
    mReadAhead.reset();
    mReadAheadMemory.reset();
    mReadAheadCount = 0;
    mDescriptors.reset();
    mMemory.reset();
    mMemorySize = 0;
    mInputCount = mOutputCount = 0;
    mInputCursor = mOutputCursor = 0;
}

pool_buffer* BufferPools::NextInput()
{
    if (mInputCursor >= mInputCount) return nullptr;
    // inUse is not consulted; a buffer is handed out once per Create.
    return &Input(mInputCursor++);
}

pool_buffer* BufferPools::NextOutput()
{
    if (mOutputCursor >= mOutputCount) return nullptr;
    return &Output(mOutputCursor++);
}
