// Program-wide constants and the objects every run of the assistant has from
// its first line on: the byte-size units, the status and contact-store texts,
// the sidecar header constants and the "ready" event that tells the browser
// side that start-up is over.
#pragma once

#include "platform/win32/named_event.h"
#include "runtime/byte_swap.h"
#include "runtime/resource_strings.h"

#include <cstdint>

inline constexpr double kBytesPerMB = 1024.0 * 1024.0;
inline constexpr double kBytesPerGB = 1024.0 * kBytesPerMB;
inline constexpr double kBytesPerTB = 1024.0 * kBytesPerGB;
inline constexpr double kBytesPerPB = 1024.0 * kBytesPerTB;
inline constexpr double kBytesPerEB = 1024.0 * kBytesPerPB;
inline constexpr double kBytesPerZB = 1024.0 * kBytesPerEB;
inline constexpr double kBytesPerYB = 1024.0 * kBytesPerZB;

// The ".rsrc" sidecar header's magic number and version, in network byte order.
inline constexpr uint32_t gSidecarMagic = HostToBig32(0x03681093);
inline constexpr uint16_t gSidecarVersion = HostToBig16(0x0102);

// The name of the event set when the assistant's start-up is over.
inline constexpr const char* kAssistantReadyEventName = "BWL_ASSISTANT_READY";

// Status texts of the application: building, receiving, waiting for the file
// list, waiting for acknowledgement.
enum AssistantStatusText { kStatusBuildingList, kStatusReceivingList, kStatusWaitingList, kStatusWaitingAck };
BWLRString& gAssistantStatusTexts(AssistantStatusText which);

// Contact-store texts, by resource index in module 1: 1 "Client Mailboxes",
// 2 "User Mailboxes", 3 "Mailbox", 4 "Generic Clients", 5 "New Entry #",
// 6 "Server", 68 "Generic Web Client".
BWLRString& gContactStoreTexts(int16_t index);

// The packet handler's warning about a bad checksum on a reliable connection.
BWLRString& gChecksumWarningText();

// The ready event: created, not set, by InitStartupObjects; null when it could
// not be created (the program runs on without it).
plat::NamedEvent* gAssistantReadyEvent();
void CloseAssistantReadyEvent();

// Builds the start-up objects; the program's entry calls it once, first thing.
void InitStartupObjects();
