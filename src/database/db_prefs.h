// The preference store: values by a text id in the table PREFERENCES (typed
// numbers, variable-length byte values, two flag rows), the reader of the
// phone carriers' table, and the reader of the legacy binary preferences
// file "VD Assist Prefs 1.0" in the program's folder.
//
// Ids are NUL-terminated texts in the process code page; they are stored as
// UTF-8. Saving one column of an id keeps the other column of that id.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

// Error codes of the legacy file functions (module 3).
inline constexpr uint32_t kPrf_FileNotFound = 0x30000;
inline constexpr uint32_t kPrf_OpenFailed = 0x30001;
inline constexpr uint32_t kPrf_NullPath = 0x30002;
inline constexpr uint32_t kPrf_UnhandledException = 0x30037;
inline constexpr uint32_t kPrf_ShortHeader = 0x3FFED;
inline constexpr uint32_t kPrf_ReadException = 0x3FFCE;
// The legacy file's header; records follow it.
inline constexpr uint32_t kPrf_LegacyHeaderSize = 8;

int32_t prf_init();

// Saves: nothing is written while the database is closed; failures are
// logged, not reported. The pool's 0x10030 (no connection) is thrown.
void prf_save_long_value(const char* id, int32_t value);  // stored as unsigned 32-bit
void prf_save_double_value(const char* id, double value);
void prf_save_UInt64_value(const char* id, uint64_t value);
void prf_save_UInt32_value(const char* id, uint32_t value);
void prf_save_SInt64_value(const char* id, int64_t value);
void prf_save_var_value(const char* id, const void* bytes, uint32_t count);

// Loads: true and the value when the id has a row; otherwise false and the
// value left as it was.
bool prf_load_short_value(const char* id, int16_t& value);
bool prf_load_long_value(const char* id, int32_t& value);
bool prf_load_double_value(const char* id, double& value);
bool prf_load_UInt32_value(const char* id, uint32_t& value);
bool prf_load_UInt64_value(const char* id, uint64_t& value);
bool prf_load_SInt64_value(const char* id, int64_t& value);
// For a caller that must tell a missing value from a failed read or save:
// 0 (with `found` false when the id has no row), or the failure's code. The
// store writes nothing while the database is closed.
[[nodiscard]] uint32_t prf_find_UInt32_value(const char* id, uint32_t& value, bool& found);
[[nodiscard]] uint32_t prf_store_UInt32_value(const char* id, uint32_t value);
// The byte count; the bytes in a NewMemPtr block the caller frees with
// DisposeMemPtr. 0 and no block when the row is missing or empty.
uint32_t prf_load_var_value(const char* id, void*& bytes);
// Copies at most capacity bytes; the count copied.
uint32_t prf_load_var_value(const char* id, void* buffer, uint32_t capacity);

// Always 0; a missing value shows as null bytes and count 0.
int32_t prf_read_var_len_pref(const char* id, void*& bytes, uint32_t& count);
// 0, or the code of the failed save.
[[nodiscard]] int32_t prf_write_var_len_pref(const char* id, const void* bytes, uint32_t count);

// At most 15 carriers, ordered by name; names already in the map keep their
// value. Texts are converted to 8-bit text.
void prf_read_cellphone_carriers(std::map<std::string, std::string>& carriers);

[[nodiscard]] uint32_t prf_SetFlagInPreferencesListen();
[[nodiscard]] uint32_t prf_SetFlagInPreferencesSSLConfig();
uint32_t prf_GetFlagInPreferencesListen();
uint32_t prf_GetFlagInPreferencesSSLConfig();

// ---- The legacy preferences file ---------------------------------------------------

// A 16-byte block (16-bit 8 at offset 0, 32-bit 16 at offset 4) that the
// caller frees with DisposeMemPtr; null when none can be had.
void prf_set_defaults(void*& block);
// The file's path: the program's folder and resource string 406.
void prf_set_filename();
const std::u16string& prf_filename();
// 0 when a file (not a folder) is at path; 0x30000 (plus the file layer's
// code) when none; 0x30002 for a null path.
[[nodiscard]] uint32_t prf_test_pref_existence(const char16_t* path);
// An existing file opens for reading, or for update when forWriting; a
// missing one is created only for writing (else 0x30001).
[[nodiscard]] uint32_t prf_open(FILE*& file, int16_t forWriting);
// Reads the 8 header bytes; 0x3FFED when the file is shorter.
[[nodiscard]] uint32_t prf_read(void* header, FILE* file);
[[nodiscard]] uint32_t prf_close(FILE* file);
// Finds the record of a 32-bit id: 0, or -1 when its block cannot be had.
// A record whose length runs past the end of the file ends the search as
// not found. Missing or unreadable files give 0 and no value.
[[nodiscard]] int16_t prf_read_var_len_pref(uint32_t id, void*& bytes, uint32_t& count);

// For tests: the folder that holds the legacy file instead of the program's
// folder (empty: the program's folder again).
void prf_SetLegacyFolderForTesting(const std::u16string& folder);
