// Classic 16-bit error numbers and the Windows-to-classic error table.
#pragma once

#include <cstdint>

using OSErr = int16_t;

inline constexpr OSErr noErr = 0;
inline constexpr OSErr dskFulErr = -34;         // disk full
inline constexpr OSErr nsvErr = -35;            // no such volume
inline constexpr OSErr bdNamErr = -37;          // bad name
inline constexpr OSErr eofErr = -39;            // end of file
inline constexpr OSErr tmfoErr = -42;           // too many files open
inline constexpr OSErr fnfErr = -43;            // file not found
inline constexpr OSErr fLckdErr = -45;          // file locked
inline constexpr OSErr vLckdErr = -46;          // volume locked
inline constexpr OSErr fBsyErr = -47;           // file busy
inline constexpr OSErr dupFNErr = -48;          // duplicate name
inline constexpr OSErr paramErr = -50;          // parameter error
inline constexpr OSErr rfNumErr = -51;          // bad file reference
inline constexpr OSErr permErr = -54;           // permission denied
inline constexpr OSErr wrPermErr = -61;         // write permission denied
inline constexpr OSErr memFullErr = -108;       // out of memory
inline constexpr OSErr dirNFErr = -120;         // folder not found
inline constexpr OSErr userCanceledErr = -128;  // cancelled by the user
inline constexpr OSErr resNotFound = -192;      // resource not found
inline constexpr OSErr diffVolErr = -1303;      // not on the same volume
inline constexpr OSErr afpAccessDenied = -5000;
inline constexpr OSErr afpDenyConflict = -5006;  // denied by a sharing conflict
inline constexpr OSErr afpItemNotFound = -5016;

// The classic error number for a Windows error number; -1 for a number the
// table does not list.
OSErr ConvertWinErrorToMacError(uint32_t winError);
