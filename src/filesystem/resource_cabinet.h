// The support-file cabinet: query files, the TLS configuration and the root
// CA certificates, packed at build time and compiled into the program as the
// resource "CAB" / "IDR_ASSISTANTDATACAB". At every start they are extracted
// into the application-data folder, overwriting what is there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/resources.h"

inline constexpr char kCabinetResourceType[] = "CAB";
inline constexpr char kAssistantDataCabName[] = "IDR_ASSISTANTDATACAB";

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

// Makes the compiled-in cabinet known to the resource table (once; later
// calls do nothing). ExtractResourceCabinet calls it itself.
void RegisterProgramResources();

// The compiled-in support cabinet's bytes.
plat::ResourceBytes AssistantDataCabinet();

// Extracts the cabinet resource named `cabinetName` (only resources of the
// program are read, never a file on disk; a name with a folder part is
// refused) into `destinationFolder` (UTF-8, with or without a trailing
// separator; made when missing). Files are created or truncated, 0600;
// folders 0700. Entries with an absolute path, "." or ".." are refused.
// Root certificates that have already expired are not written: the trust
// folder's check would otherwise move them out again at every start.
// True when every entry was handled; else `error` tells why.
[[nodiscard]] bool ExtractResourceCabinet(std::string_view cabinetName, const std::string& destinationFolder,
                            CabinetErrorRecord& error);
