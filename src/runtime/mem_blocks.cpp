/*
 * Serves plain malloc blocks and handles, which are small heap records holding a block pointer and
 * its size. Resizing and appending fill a new block before freeing the old one, so a failed
 * allocation leaves the handle as it was. Allocation failures are recorded in a process-wide
 * variable that success does not reset, so its value tells something only right after a failure.
 */
#include "runtime/mem_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Meaningful only to the thread that just failed; atomic so that threads
// failing at once do not race.
std::atomic<OSErr> gMemError{noErr};
std::atomic<OSErr> gResError{noErr};

void SetMemError(OSErr err)
{
    // Relaxed order is enough: the number stands alone and publishes no other data.
    gMemError.store(err, std::memory_order_relaxed);
}

// A block of `size` bytes (size >= 1), or none with the memory error set.
char* AllocateBlock(int32_t size, bool clear)
{
    // The size must be at least 1 because malloc(0) may return null, which would be taken for a
    // failure here.
    void* block = clear ? std::calloc(static_cast<size_t>(size), 1) : std::malloc(static_cast<size_t>(size));
    if (!block) SetMemError(memFullErr);
    return static_cast<char*>(block);
}

// A plain block of at least one byte; none for a negative size.
void* NewPtr(int32_t size, bool clear)
{
    if (size < 0) {
        SetMemError(memFullErr);
        return nullptr;
    }
    // A request for 0 bytes gets 1, so null from this function means failure only.
    return AllocateBlock(std::max<int32_t>(size, 1), clear);
}

MemHandle NewHandle(int32_t size, bool clear)
{
    MemHandle handle = new (std::nothrow) MemHandleRecord;
    if (!handle) {
        SetMemError(memFullErr);
        return nullptr;
    }
    // A size of 0 or below is a success: the handle keeps a null block and size 0.
    if (size >= 1) {
        handle->block = AllocateBlock(size, clear);
        if (!handle->block) {
            delete handle;
            return nullptr;
        }
        handle->size = size;
    }
    return handle;
}

}  // namespace

void* NewMemPtr(int32_t size)
{
    return NewPtr(size, false);
}

void* NewMemPtrClear(int32_t size)
{
    return NewPtr(size, true);
}

void DisposeMemPtr(void* block)
{
    std::free(block);
}

int32_t GetMemPtrSize(const void* block)
{
    if (!block) return 0;
    size_t size = malloc_usable_size(const_cast<void*>(block));
    return static_cast<int32_t>(std::min<size_t>(size, std::numeric_limits<int32_t>::max()));
}

MemHandle NewMemHandle(int32_t size)
{
    return NewHandle(size, false);
}

MemHandle NewMemHandleClear(int32_t size)
{
    return NewHandle(size, true);
}

void DisposeMemHandle(MemHandle handle)
{
    if (!handle) return;
    std::free(handle->block);
    delete handle;
}

int32_t GetMemHandleSize(MemHandle handle)
{
    return handle ? handle->size : 0;
}

void SetMemHandleSize(MemHandle handle, int32_t size)
{
    if (!handle) return;
    if (size < 1) {
        std::free(handle->block);
        handle->block = nullptr;
        handle->size = 0;
        return;
    }
    // Growing from 10 to 20 bytes keeps the first 10 and leaves the other 10 uninitialised, since
    // the block is not cleared.
    char* block = AllocateBlock(size, false);
    if (!block) return;
    if (handle->block && handle->size > 0)
        std::memcpy(block, handle->block, static_cast<size_t>(std::min(handle->size, size)));
    std::free(handle->block);
    handle->block = block;
    handle->size = size;
}

OSErr CopyMemHandle(MemHandle* handle)
{
    if (!handle || !*handle) return paramErr;
    const MemHandleRecord& source = **handle;
    MemHandle copy = NewHandle(source.size, false);
    if (!copy) return memFullErr;
    // The source record is not freed; a caller that still needs it must hold its own pointer to
    // it, as *handle is about to be overwritten.
    if (source.size > 0) std::memcpy(copy->block, source.block, static_cast<size_t>(source.size));
    *handle = copy;
    return noErr;
}

OSErr PtrToMemHandle(const void* bytes, MemHandle* handle, int32_t size)
{
    if (!handle || (size > 0 && !bytes)) return -1;
    MemHandle copy = NewHandle(size, false);
    if (!copy) return -1;
    if (size > 0) std::memcpy(copy->block, bytes, static_cast<size_t>(size));
    *handle = copy;
    return noErr;
}

OSErr AppendToMemHandle(const void* bytes, MemHandle handle, int32_t size)
{
    if (!handle || (size > 0 && !bytes)) return paramErr;
    // Summed in 64 bits, so two large int32_t values cannot overflow before the range check.
    const int64_t total = static_cast<int64_t>(handle->size) + size;
    if (total <= 0) return noErr;
    if (total > std::numeric_limits<int32_t>::max()) {
        SetMemError(memFullErr);
        return memFullErr;
    }
    char* block = AllocateBlock(static_cast<int32_t>(total), false);
    if (!block) return memFullErr;
    // A negative size shortens: keep only as many old bytes as fit.
    const int64_t keep = std::min<int64_t>(handle->size, total);
    if (handle->block && keep > 0) std::memcpy(block, handle->block, static_cast<size_t>(keep));
    // With 10 bytes held, a size of 3 makes 13 and writes at offset 10; a size of -4 makes 6 and
    // skips this copy. The bytes may lie inside the handle's own block, because that is freed only
    // afterwards.
    if (size > 0) std::memcpy(block + handle->size, bytes, static_cast<size_t>(size));
    std::free(handle->block);
    handle->block = block;
    handle->size = static_cast<int32_t>(total);
    return noErr;
}

OSErr GetMemError()
{
    return gMemError.load(std::memory_order_relaxed);
}

OSErr GetResError()
{
    return gResError.load(std::memory_order_relaxed);
}

MemHandle GetResourceHandle(uint32_t, int16_t)
{
    gResError.store(resNotFound, std::memory_order_relaxed);
    return nullptr;
}
