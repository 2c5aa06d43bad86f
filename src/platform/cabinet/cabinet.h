// Microsoft cabinet (MSZIP) extraction from memory, over libmspack.
//
// The program carries its support files as a cabinet compiled into itself;
// this layer reads such a cabinet straight from its bytes (no file on disk is
// ever opened as the cabinet) and writes its entries below a destination
// folder. Entry paths are checked before anything is written: an absolute
// path, an empty, "." or ".." component, a control character or text that is
// not UTF-8 refuses the entry. Extracted files are truncated before they are
// written, so a shorter new file never keeps an old file's tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plat::cab {

using Bytes = std::span<const std::uint8_t>;

// What went wrong, in the spirit of the decompressor's error record.
struct Error {
    int library = 0;    // libmspack's MSPACK_ERR_* code, 0 when the library was not at fault
    int sysError = 0;   // errno of the failed step, 0 when none
    std::string entry;  // the cabinet path of the entry at fault, when there is one
};

// One file of a cabinet.
struct Entry {
    std::string path;        // checked relative path, '/' between components
    std::uint32_t size = 0;  // uncompressed size
};

// Checks a path as stored in a cabinet ('\' or '/' between components) and
// gives its '/' form, or nothing when it could leave the destination folder
// or is otherwise unfit for a file name (see the top of this file).
std::optional<std::string> SafeEntryPath(std::string_view stored);

// Called with every entry and its decompressed bytes, in cabinet order.
// Answers false to stop the walk with failure.
using EntryVisitor = std::function<bool(const Entry& entry, Bytes content)>;

// Decompresses each entry of the cabinet into memory and hands it to `visit`.
// False (with `err` filled) when the cabinet is unreadable, an entry path is
// refused, decompression fails or the visitor stops.
[[nodiscard]] bool ForEachEntry(Bytes cabinet, const EntryVisitor& visit, Error& err);

// Decides per entry whether it is written (true) or skipped (false).
using EntryFilter = std::function<bool(const Entry& entry, Bytes content)>;

// Writes every entry the filter keeps (all when there is no filter) below
// `destination`, an existing folder. Missing folders are made with mode 0700,
// files are created or truncated with mode 0600; no symbolic link inside the
// destination is followed. The first failure stops the extraction; files
// written before it stay.
[[nodiscard]] bool ExtractToFolder(Bytes cabinet, const std::string& destination, const EntryFilter& keep, Error& err);

// A cabinet (or any resource) read from memory, with the semantics of a
// read-only file: reads stop at the end, writes fail with EBADF, and a seek
// beyond the end fails with EINVAL without moving.
class MemoryFile {
public:
    explicit MemoryFile(Bytes bytes) : mBytes(bytes) {}

    // Copies up to `count` bytes from the position on; the count copied.
    std::size_t Read(void* buffer, std::size_t count);
    // Always fails: errno = EBADF, answers 0.
    std::size_t Write(const void* buffer, std::size_t count);
    // origin 0: from the start, 1: from the position, 2: from the end.
    // The new position, or -1 with errno = EINVAL.
    [[nodiscard]] std::int64_t Seek(std::int64_t distance, int origin);
    std::int64_t Tell() const { return static_cast<std::int64_t>(mPosition); }
    std::size_t Size() const { return mBytes.size(); }

private:
    Bytes mBytes;
    std::size_t mPosition = 0;
};

}  // namespace plat::cab
