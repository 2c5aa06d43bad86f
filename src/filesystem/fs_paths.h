// Paths, names and the file layer's error codes.
//
// Paths are UTF-16. The native separator is '/' (the system's); colon paths,
// as peers send them, separate components with ':'. Every function returns a
// module-3 error code (0x30000 | value, 0 for success) unless stated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/mac_errors.h"

// A path as the operating system and the TLS library take it: standard UTF-8
// (a character outside the Basic Multilingual Plane is one four-byte sequence).
std::string SystemPath(std::u16string_view path);

// ---------------------------------------------------------------- path arguments

// A path or name argument that may be missing (null) as well as empty: accepts
// nullptr, a NUL-terminated UTF-16 text, a std::u16string or a view. It only
// refers to the caller's text: use it as a parameter type, never keep one.
class FSPathArg {
public:
    FSPathArg(std::nullptr_t) : mMissing(true) {}
    FSPathArg(const char16_t* text)
        : mView(text ? std::u16string_view(text) : std::u16string_view()), mMissing(text == nullptr)
    {
    }
    FSPathArg(const std::u16string& text) : mView(text) {}
    FSPathArg(std::u16string_view text) : mView(text) {}

    bool missing() const { return mMissing; }
    bool empty() const { return mView.empty(); }
    std::u16string_view view() const { return mView; }
    std::u16string str() const { return std::u16string(mView); }

private:
    std::u16string_view mView;
    bool mMissing = false;
};

// ---------------------------------------------------------------- error codes

inline constexpr uint32_t kFSErr_None = 0;
inline constexpr uint32_t kFSErr_Internal = 0x30001;          // operation failed
inline constexpr uint32_t kFSErr_InvalidParameter = 0x30002;  // missing or empty path
inline constexpr uint32_t kFSErr_NoKeyPassword = 0x30003;
inline constexpr uint32_t kFSErr_FileNotFound = 0x30005;
inline constexpr uint32_t kFSErr_FolderNotFound = 0x30006;
inline constexpr uint32_t kFSErr_AlreadyExists = 0x30007;
inline constexpr uint32_t kFSErr_FolderExists = 0x30008;
inline constexpr uint32_t kFSErr_FolderNotEmpty = 0x30009;
inline constexpr uint32_t kFSErr_NestedTooDeep = 0x3000E;
inline constexpr uint32_t kFSErr_NoUniqueFolder = 0x3000F;
inline constexpr uint32_t kFSErr_FileLocked = 0x30010;
inline constexpr uint32_t kFSErr_NameEmpty = 0x30011;
inline constexpr uint32_t kFSErr_NameTooLong = 0x30012;
inline constexpr uint32_t kFSErr_NameHasSeparator = 0x30013;
inline constexpr uint32_t kFSErr_NameIllegal = 0x30014;
inline constexpr uint32_t kFSErr_UnhandledException = 0x30015;
inline constexpr uint32_t kFSErr_NotAFile = 0x30016;         // a folder, device, pipe or socket where a file is needed
inline constexpr uint32_t kFSErr_LeavesFolder = 0x30017;     // the path goes through a link that leads out, or nowhere
inline constexpr uint32_t kFSErr_ReachesHidden = 0x30018;    // the path, as it really is, leads into a hidden folder
inline constexpr uint32_t kFSErr_LinkBelow = 0x30019;        // the path goes through a link below the folder a receive holds
inline constexpr uint32_t kFSErr_MacFileNotFound = 0x3FFD5;   // -43
inline constexpr uint32_t kFSErr_MacDuplicateName = 0x3FFD0;  // -48
inline constexpr uint32_t kFSErr_MacAccessDenied = 0x3EC78;   // -5000

// The classic number of a Windows error as the file layer reports it: the
// classic table's, except that a refused permission (EACCES, EPERM) is
// afpAccessDenied ("Access denied.") and a read-only file system (EROFS)
// vLckdErr ("Volume is locked."). The table names a sharing conflict for
// both, as Windows reports one with them; here a sharing conflict arrives
// as ERROR_SHARING_VIOLATION, and these only ever mean what they say.
OSErr fs_MacErrorFromWinError(uint32_t winError);
// 0x30000 | fs_MacErrorFromWinError (0 stays 0).
uint32_t fs_ErrorFromWinError(uint32_t winError);

// ---------------------------------------------------------------- separators

// Set once by fs_Init (fs_files.h). The native separator is the system's '/';
// the alternate one is native unless fs_SetAlternateSeparator(true) picks '/'.
char16_t fs_NativeSeparator();
char fs_NativeSeparatorNarrow();
const std::u16string& fs_NativeSeparatorString();
char16_t fs_AlternateSeparator();
char fs_AlternateSeparatorNarrow();
// The separator a use-alternate flag selects.
char16_t fs_Separator(bool useAlternate);
void fs_SetAlternateSeparator(bool useSlash);

// ---------------------------------------------------------------- paths and names

void fs_AddTrailingSeparator(std::u16string& path, bool useAlternate = false);
void fs_RemoveTrailingSeparator(std::u16string& path, bool useAlternate = false);
// The parent folder with its trailing separator.
[[nodiscard]] uint32_t fs_ParentPath(FSPathArg path, std::u16string& parent, bool useAlternate = false);
// The last component; final separators stay in it ("/a/b/" gives "b/").
[[nodiscard]] uint32_t NameFromPath(FSPathArg path, std::u16string& name, bool useAlternate = false);
// From the last '.' of the whole path to the end, '.' included; empty when none.
void fs_GetExtension(std::u16string_view path, std::u16string& extension);
bool fs_ComponentAfterPrefix(std::u16string_view prefix, std::u16string_view path, std::u16string& out,
                             char16_t separator);
bool fs_ColonComponentAfterPrefix(std::u16string_view prefix, std::u16string_view path, std::u16string& out);
// True when the two lengths together, and `more` units after the name (a
// suffix it will carry), exceed 247 units.
bool fs_IsPathTooLong(std::u16string_view folder, std::u16string_view name, std::size_t more = 0);
void fs_SwapChars(std::u16string& text, char16_t a, char16_t b);
void fs_SwapCharsNarrow(std::string& text, char a, char b);

// ---------------------------------------------------------------- validation and sanitising

// Name kinds.
inline constexpr int kFSNameWindows = 1;
inline constexpr int kFSNamePosix = 2;
inline constexpr int kFSNameWindowsToo = 3;  // treated as kind 1
inline constexpr int kFSNameWindowsAnyEnd = 4;

// Validation flags.
inline constexpr uint32_t kFSValidateNoWide = 0x01;      // units above 0xFF illegal
inline constexpr uint32_t kFSValidateNoTrailing = 0x02;  // kind 1: no final space or period
inline constexpr uint32_t kFSValidateNoTrailing2 = 0x04;
inline constexpr uint32_t kFSValidateWideOnlyPrivate = 0x40;

// Sanitising flags.
inline constexpr uint32_t kFSSanitizeNoWide = 0x01;
inline constexpr uint32_t kFSSanitizeReplaceEncodeLast = 0x02;
inline constexpr uint32_t kFSSanitizeEncodeLast = 0x04;
inline constexpr uint32_t kFSSanitizeEncodePrivate = 0x08;
inline constexpr uint32_t kFSSanitizeDecodePrivate = 0x10;
inline constexpr uint32_t kFSSanitizeDecodeNoWide = 0x40;

// Control characters (U+0000 to U+001F) and the names "." and ".." are illegal
// in every kind: names from peers must never leave their folder.
[[nodiscard]] uint32_t fs_ValidateName(std::u16string_view name, int kind, uint32_t flags, int limit, char16_t separator);
[[nodiscard]] uint32_t fs_ValidateColonName(std::u16string_view name, int kind, uint32_t flags, int limit);
// Every component is checked (limit 256 with useLimit). One leading ':' (a
// relative colon path) and one trailing ':' are allowed; an empty inner
// component ("a::b") is refused with 0x30011.
[[nodiscard]] uint32_t fs_ValidateColonPath(std::u16string_view path, int kind, uint32_t flags, bool useLimit);
// The same over native separators, after a leading root separator.
[[nodiscard]] uint32_t fs_ValidateNativePath(std::u16string_view path, int kind, uint32_t flags, bool useLimit);

// Hidden names: a name that begins with '.' ("." and ".." among them). A
// receive never makes one below its folder, whoever named it.
bool fs_IsHiddenName(std::u16string_view name);
// True when a component of `path` (components between `separator`s; empty
// ones are no names) is hidden.
bool fs_PathHasHiddenName(std::u16string_view path, char16_t separator);

[[nodiscard]] uint32_t fs_SanitizeName(std::u16string& name, int kind, uint32_t flags, int limit);
[[nodiscard]] uint32_t fs_SanitizeColonPath(std::u16string& path, int kind, uint32_t flags);

// The names of a relative path (components separated by `separator`, e.g.
// ':' for a colon path), each judged as a name a receive may make below its
// folder, and nothing looked at on disk: an absolute path, empty inner
// components, ".", "..", control characters and names the file layer keeps
// for itself (the stream store, "x:AFP_Resource") are refused with
// kFSErr_NameIllegal, kFSErr_NameEmpty or kFSErr_NameTooLong (also for a name
// over the system's 255 bytes). 0 and the names, else that error. A hidden
// name is kFSErr_ReachesHidden. An empty path has none. Where the names lead
// on disk is judged beneath the folder held (fs_LookBelowStart,
// fs_HoldBelowStart).
[[nodiscard]] uint32_t fs_NamesBelowFolder(std::u16string_view relative, char16_t separator,
                                           std::vector<std::u16string>& names);

// ---------------------------------------------------------------- escape form

void fs_EscapeName(std::u16string_view name, std::string& out);
// False (out untouched) on a malformed escape, including a non-hex digit and
// an escape that decodes to NUL.
[[nodiscard]] bool fs_UnescapeName(std::string_view text, std::u16string& out);

// ---------------------------------------------------------------- display

void fs_ShortenPath(std::u16string& out, std::u16string_view path, int maxLength);
// UTF-8 into `out` (bufferSize bytes, always NUL-terminated, never cut inside
// a character); a null or empty folder or name adds nothing.
void fs_FormatPathForDisplay(char* out, const char16_t* folder, const char16_t* name, int maxFolderLength,
                             std::size_t bufferSize);
void FormatTransferStats(uint64_t bytes, uint32_t seconds, std::string& sizeText, std::string& durationText,
                         float& rate);
bool fs_IsActionFolderPath(std::u16string_view path);
bool fs_PathContainsModuleText(std::u16string_view path, int index);

// ---------------------------------------------------------------- error texts

// The text of a module-3 code into a 256-byte buffer.
void fs_RequestErrorString(uint32_t code, char* text);
// The text of a classic number (the low 16 bits of the code).
void fs_OSErrString(uint32_t code, char* text);
// The text of a code of module 11, the file-adding module: the codes of the
// file-system objects and tree walks (fs_nodes.h, fs_walk.h).
void fs_AddFilesErrorString(uint32_t code, char* text);
