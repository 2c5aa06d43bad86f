// Volumes, open files in the classic manner, thin system wrappers, path
// specs and folder iteration.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "filesystem/fs_paths.h"
#include "platform/win32/win32_files.h"

// ---------------------------------------------------------------- volumes

[[nodiscard]] uint32_t fs_GetDiskSectorSizeW(FSPathArg root, uint32_t& bytesPerSector);
// Bytes available to the caller.
[[nodiscard]] uint32_t fs_GetDiskFreeSpace(FSPathArg root, uint32_t& high, uint32_t& low);
[[nodiscard]] uint32_t fs_GetDiskCapacity(FSPathArg root, uint32_t& high, uint32_t& low);
// The same two of the volume of a folder held (plat::HeldFolder), asked of
// the folder itself, never through a path to it.
[[nodiscard]] uint32_t fs_GetDiskSectorSizeOf(const plat::HeldFolder& folder, uint32_t& bytesPerSector);
[[nodiscard]] uint32_t fs_GetDiskFreeSpaceOf(const plat::HeldFolder& folder, uint32_t& high, uint32_t& low);
bool fs_IsWindowsXPOrLater(std::string& text);
// A value that tells volumes apart: 0x44480000 + letter for "X:..." paths,
// else the device number of the nearest existing folder; 0 when unknown.
uint32_t fs_GetVolumeID(FSPathArg path);

// ---------------------------------------------------------------- open files (bare classic numbers)

using FSHandle = plat::FileHandle;

inline constexpr uint32_t kFSGenericRead = 0x80000000u;
inline constexpr uint32_t kFSGenericWrite = 0x40000000u;

[[nodiscard]] int16_t fs_OpenFile(FSPathArg path, uint32_t access, FSHandle& handle);
[[nodiscard]] int16_t fs_CreateNewFile(FSPathArg path);
// -39 when a non-zero request reads nothing.
[[nodiscard]] int16_t fs_ReadFile(FSHandle& handle, uint32_t count, uint32_t& read, void* buffer);
[[nodiscard]] int16_t fs_WriteFile(FSHandle& handle, uint32_t count, uint32_t& written, const void* buffer);
// origin 0 start, 1 current, 2 end.
[[nodiscard]] int16_t fs_SetFilePosition(FSHandle& handle, int origin, int32_t distance);
[[nodiscard]] int16_t fs_GetFilePosition(FSHandle& handle, uint32_t& position);
[[nodiscard]] int16_t fs_CloseFile(FSHandle& handle);
[[nodiscard]] int16_t fs_GetHandleFileSize(FSHandle& handle, uint64_t& size);

// ---------------------------------------------------------------- thin wrappers

// Windows dispositions.
inline constexpr uint32_t kFSCreateNew = 1;
inline constexpr uint32_t kFSCreateAlways = 2;
inline constexpr uint32_t kFSOpenExisting = 3;
inline constexpr uint32_t kFSOpenAlways = 4;
inline constexpr uint32_t kFSTruncateExisting = 5;

// Share mode, security and template are accepted and not used. The handle is
// invalid on failure and *error tells why.
FSHandle fs_CreateFileW(FSPathArg path, uint32_t access, uint32_t shareMode, void* security, uint32_t disposition,
                        uint32_t flags, void* templateFile, uint32_t* error = nullptr);

struct FSFindData {
    std::u16string name;
    bool isFolder = false;
    bool isLink = false;
    uint64_t size = 0;
};
// An open find: a folder being listed, or the one object found.
class FSFind {
public:
    plat::FolderReader reader;
    std::string pattern;  // the wildcard pattern names must match ("*" for all)
    bool single = false;
};
using FSFindHandle = std::unique_ptr<FSFind>;
// "folder/*" lists the folder, "folder/*.cfg" the names that match ('*' and
// '?' as on Windows, "*.*" is everything); any other path finds that one
// object. Null when nothing is found.
FSFindHandle fs_FindFirstFileW(FSPathArg pattern, FSFindData& data);
bool fs_FindNextFileW(FSFind& find, FSFindData& data);
[[nodiscard]] bool fs_RemoveDirectoryW(FSPathArg path);
// Mode as for fopen ("rb+", ...); null for a missing or empty path or mode.
FILE* fs_fopen(FSPathArg path, FSPathArg mode);

// ---------------------------------------------------------------- path specs and iteration

struct FSPathSpec {
    std::u16string path;
    std::u16string name;
};

// 0 when the path exists, 0x3FFD5 (spec still filled) when not.
[[nodiscard]] uint32_t fs_MakeSpec(FSPathArg path, FSPathSpec& spec);
[[nodiscard]] uint32_t fs_GetSpecName(const FSPathSpec& spec, std::u16string& name);
[[nodiscard]] uint32_t fs_GetSpecNameNarrow(const FSPathSpec& spec, std::string& name);

// Iterates the entries of one folder (the stream store is never shown).
class FSIterator {
public:
    explicit FSIterator(FSPathSpec spec);
    ~FSIterator();
    FSIterator(const FSIterator&) = delete;
    FSIterator& operator=(const FSIterator&) = delete;

    void Next();
    // This iterator while an entry is current (status 0), else null.
    FSIterator* Current();

    const std::u16string& CurrentPath() const { return mCurrentPath; }
    const std::u16string& CurrentName() const { return mCurrentName; }
    int16_t Status() const { return mStatus; }

private:
    void Take(const FSFindData& data);

    std::u16string mCurrentPath;
    std::u16string mCurrentName;
    int16_t mStatus = 0;
    FSPathSpec mSpec;
    FSFindHandle mFind;
};
