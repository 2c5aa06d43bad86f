// The assistant's support-file cabinet: the query files, the TLS configuration
// ("Security/openssl.cfg") and the root CA certificates, packed at build time
// and compiled into the assistant. The file layer extracts it at every start
// (ExtractResourceCabinet) once it is registered as a program resource.
#pragma once

#include "platform/win32/resources.h"

// The resource name of the cabinet (its type is kCabinetResourceType).
inline constexpr char kAssistantDataCabName[] = "IDR_ASSISTANTDATACAB";

// The compiled-in cabinet's bytes (they live as long as the program).
plat::ResourceBytes AssistantDataCabinet();

// Registers the cabinet as the resource "CAB" / kAssistantDataCabName. Once;
// later calls do nothing. Thread-safe.
void RegisterAssistantResources();
