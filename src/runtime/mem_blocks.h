// Memory blocks in the manner of the classic toolbox: plain blocks and
// handles that know their size, with a process-wide last memory error.
#pragma once

#include <cstdint>

#include "runtime/mac_errors.h"

// A handle: the block never moves, so locking does nothing. A size below 1
// means the handle has no block.
struct MemHandleRecord {
    char* block = nullptr;
    int32_t size = 0;
};
using MemHandle = MemHandleRecord*;

// Plain blocks (malloc). None and last memory error -108 on failure.
void* NewMemPtr(int32_t size);
void* NewMemPtrClear(int32_t size);
void DisposeMemPtr(void* block);           // none is allowed
int32_t GetMemPtrSize(const void* block);  // the allocator's size (at least the size asked for); 0 for none

// Handles.
MemHandle NewMemHandle(int32_t size);  // no block for a size below 1
MemHandle NewMemHandleClear(int32_t size);
void DisposeMemHandle(MemHandle handle);  // none is allowed
inline void LockMemHandle(MemHandle) {}
inline void UnlockMemHandle(MemHandle) {}
inline int8_t GetMemHandleState(MemHandle)
{
    return 0;
}
inline void SetMemHandleState(MemHandle, int8_t) {}
int32_t GetMemHandleSize(MemHandle handle);  // 0 for none
// Keeps the first min(old, new) bytes; a size below 1 frees the block. On
// failure the handle is unchanged and the last memory error is -108.
void SetMemHandleSize(MemHandle handle, int32_t size);
// Replaces *handle (which stays the caller's) by a new copy. 0 or -108.
[[nodiscard]] OSErr CopyMemHandle(MemHandle* handle);
// A new handle holding a copy of the bytes. 0 or -1.
[[nodiscard]] OSErr PtrToMemHandle(const void* bytes, MemHandle* handle, int32_t size);
// Appends the bytes to the handle's block. 0 or -108 (handle unchanged).
[[nodiscard]] OSErr AppendToMemHandle(const void* bytes, MemHandle handle, int32_t size);

OSErr GetMemError();
OSErr GetResError();
// The program has no classic resources: sets the last resource error to
// -192 and returns none.
MemHandle GetResourceHandle(uint32_t type, int16_t id);
