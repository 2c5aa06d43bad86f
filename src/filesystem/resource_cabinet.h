// Extraction of a cabinet that the program holds as a resource of type "CAB"
// (the assistant's support files: query files, the TLS configuration and the
// root CA certificates, which it registers and extracts at every start into
// the application-data folder, overwriting what is there).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/resources.h"

inline constexpr char kCabinetResourceType[] = "CAB";

// Folder of the trusted root certificates inside the cabinet.
inline constexpr char kCabinetRootCAFolder[] = "Security/rootCAs/";

// Why an extraction failed, as the decompressor reports it.
struct CabinetErrorRecord {
    std::int32_t erfOper = 0;  // kCabErr_... below (the value the start-up logs)
    std::int32_t erfType = 0;  // errno of the failed step, 0 when none
    std::int32_t fError = 0;   // 1 when there was an error
};

inline constexpr std::int32_t kCabErr_None = 0;
inline constexpr std::int32_t kCabErr_CabinetNotFound = 1;
inline constexpr std::int32_t kCabErr_NotACabinet = 2;
inline constexpr std::int32_t kCabErr_CorruptCabinet = 4;
inline constexpr std::int32_t kCabErr_AllocFail = 5;
inline constexpr std::int32_t kCabErr_TargetFile = 8;  // a file could not be written, or its name was refused

// Extracts the cabinet resource named `cabinetName` (only resources the
// program registered are read, never a file on disk; a name with a folder
// part is refused) into `destinationFolder` (UTF-8, with or without a
// trailing separator; made when missing). Files are created or truncated, 0600;
// folders 0700. Entries with an absolute path, "." or ".." are refused.
// Root certificates that have already expired are not written: the trust
// folder's check would otherwise move them out again at every start.
// True when every entry was handled; else `error` tells why.
[[nodiscard]] bool ExtractResourceCabinet(std::string_view cabinetName, const std::string& destinationFolder,
                            CabinetErrorRecord& error);
