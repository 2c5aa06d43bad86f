// Globally unique identifiers for sessions, listeners and transfer records,
// and their conversions to and from text.
//
// Two byte layouts exist: the native form (the GUID structure, fields in the
// machine's byte order) and the stored form (the same 16 bytes with the 32-bit
// field and the two 16-bit fields big-endian, as RFC 4122 writes them), which
// is what the database and peers keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/guid_text.h"

// A GUID in stored form.
using GUIDBytes = std::array<uint8_t, 16>;

// Module-40 codes of the GUID functions.
inline constexpr uint32_t kGUIDCreateFailed = 0x0028FFCE;      // no identifier could be made
inline constexpr uint32_t kGUIDConversionFailed = 0x0028FF94;  // text conversion failed

// Module 40's text function: the text of a code into a 256-byte buffer.
void GUIDErrorString(uint32_t code, char* text);

// A new random (version 4) identifier in native form. Returns 0, or
// kGUIDCreateFailed when the system's random source fails; the identifier is
// then all zeros, never a repeat of an earlier one.
[[nodiscard]] uint32_t CreateGUID(GUID* out);

// Clears size bytes of the buffer and writes a new identifier's 36-character
// lower-case text into it, cut to size - 1 characters and terminated.
// Returns 0 or kGUIDCreateFailed. A size of 0 writes nothing.
[[nodiscard]] uint32_t CreateGUIDString(char* buffer, uint16_t size);

// The 36-character upper-case text of a stored-form identifier; 0.
uint32_t GUIDToString(const GUIDBytes& stored, std::string& out);

// Parses a 36-character text (no braces; hex digits of either case) into the
// stored form. Returns 0, or kGUIDConversionFailed with `out` unchanged.
[[nodiscard]] uint32_t StringToGUID(const std::string& text, GUIDBytes& out);

// True for the empty text and for the text of the all-zero identifier.
bool IsNullGUIDString(const std::string& text);

// The 38-character braced upper-case text of a native identifier.
void GUIDToWString(const GUID& guid, std::u16string& out);

bool GUIDEqual(const GUID& a, const GUID& b);
bool GUIDEqual(const GUIDBytes& a, const GUIDBytes& b);

// Conversions between the two layouts.
GUIDBytes GUIDToStored(const GUID& guid);
GUID GUIDFromStored(const GUIDBytes& stored);

namespace plat {

// Fills the buffer from the system's random source (getrandom). False when
// the source fails.
[[nodiscard]] bool RandomBytes(void* buffer, size_t size);

// Test hook: while set, RandomBytes answers with this function instead.
using RandomSourceForTest = bool (*)(void* buffer, size_t size);
void SetRandomSourceForTest(RandomSourceForTest source);

}  // namespace plat
