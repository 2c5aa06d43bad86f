#include "transfer/buffer_pools.h"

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
    std::free(p);
}

bool BufferPools::Create(const PoolSettings& settings)
{
    Dispose();
    const uint64_t count = uint64_t{settings.inputCount} + settings.outputCount;
    const uint64_t bytes = settings.Memory();
    if (count == 0 || settings.bufferSize == 0 || bytes / count != settings.bufferSize) return false;
    if (bytes > SIZE_MAX - kPoolAlignment) return false;
    void* memory = nullptr;
    if (::posix_memalign(&memory, kPoolAlignment, static_cast<size_t>(bytes)) != 0) return false;
    mMemory.reset(static_cast<uint8_t*>(memory));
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
        mDescriptors[i].bytes = mMemory.get() + i * settings.bufferSize;
        mDescriptors[i].inUse = false;
    }
    mInputCursor = mOutputCursor = 0;
    return true;
}

void BufferPools::Dispose()
{
    mDescriptors.reset();
    mMemory.reset();
    mMemorySize = 0;
    mInputCount = mOutputCount = 0;
    mInputCursor = mOutputCursor = 0;
}

pool_buffer* BufferPools::NextInput()
{
    if (mInputCursor >= mInputCount) return nullptr;
    return &Input(mInputCursor++);
}

pool_buffer* BufferPools::NextOutput()
{
    if (mOutputCursor >= mOutputCount) return nullptr;
    return &Output(mOutputCursor++);
}
