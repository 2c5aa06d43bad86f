/*
 * Handles path and name text for the file layer: separators, splitting, validation, sanitising, an
 * escaped MacRoman form, shortened display text and messages for error codes. fs_ValidateName
 * judges one name; the colon and native path checks and EachNameBelow split a path and send each
 * component through it, while fs_SanitizeName rewrites a name where it can instead of refusing it.
 * Validators and sanitisers return 0 or an error code, and the string functions near the end turn
 * the low 16 bits of a code into a message. The separator helpers read gAlternate on each call, so
 * a path must be built and split under the same setting.
 */
#include "filesystem/fs_paths.h"

#include "platform/win32/hex_digits.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "filesystem/fs_internal.h"
#include "platform/win32/plat_time.h"
#include "platform/win32/utf.h"
#include "runtime/debug_log.h"
#include "runtime/mac_errors.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"

// ---------------------------------------------------------------- internal helpers

namespace fs_detail {

void Log(const char* text)
{
    debugLog(kLogModule, kLogMode, text);
}

void Logf(const char* format, ...)
{
    // Leaving before the arguments are formatted keeps a disabled trace cheap, so callers can log
    // without testing first.
    if (!debugLog_IsEnabled(kLogModule, kLogMode)) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatTraceTextV(format, args, 1023);
    va_end(args);
    debugLog(kLogModule, kLogMode, text);
}

// A missing path and an empty one give the same code; only the log line tells them apart.
// `function` is the caller's name and serves the log alone.
uint32_t CheckPathArgument(FSPathArg path, const char* function)
{
    if (path.missing()) {
        Logf("%s: Invalid pathfilename parameter\n", function);
        return kFSErr_InvalidParameter;
    }
    if (path.empty()) {
        Logf("%s: Invalid length of pathname parameter\n", function);
        return kFSErr_InvalidParameter;
    }
    return 0;
}

// A text with an embedded NUL is refused before conversion, because a system call would stop
// reading at the NUL and reach a different, shorter path. In that case `native` keeps its old
// value.
bool ToNative(std::u16string_view path, std::string& native)
{
    if (path.find(u'\0') != std::u16string_view::npos) return false;
    return plat::Utf16ToUtf8(path, native);
}

// The strict conversion is tried first and the lenient one takes over when it refuses, so the
// caller gets a text even for bytes that are not UTF-8. Such a text need not lead back to the same
// file.
std::u16string FromNative(std::string_view native)
{
    std::u16string out;
    if (!plat::Utf8ToUtf16(native, out)) out = plat::Utf8ToUtf16Lenient(native);
    return out;
}

// Goes through Windows file time, which counts 100-nanosecond ticks from 1601. A tv_sec of 0
// (1970) becomes 116444736000000000 ticks, and -11644473600 becomes exactly 0. Anything earlier
// would be negative and wrap to a huge date in the unsigned cast, hence the test on entry.
uint32_t SecondsSince1904(const std::timespec& when, bool localTime)
{
    if (when.tv_sec < -11644473600ll) return 0;  // before 1601: long before 1904
    uint64_t fileTime =
        static_cast<uint64_t>(static_cast<int64_t>(when.tv_sec) * 10'000'000ll + 116'444'736'000'000'000ll) +
        static_cast<uint64_t>(when.tv_nsec / 100);
    // When the local conversion fails, the UTC value stays in use, so the result is still a real
    // time rather than 0.
    if (localTime) {
        uint64_t local = 0;
        if (plat::UtcToLocalFileTime(fileTime, &local)) fileTime = local;
    }
    return FileTimeToSeconds(fileTime);
}

uint32_t FromWin(plat::WinError error)
{
    return fs_ErrorFromWinError(error);
}

// Touches a to z only, one unit for one unit. The length never changes, so a position found in
// upper-cased text is valid in the original too; fs_ComponentAfterPrefix depends on that.
char16_t AsciiUpper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace fs_detail

using fs_detail::Log;
using fs_detail::Logf;

// The two cases are settled here so that access denied and write protection keep these exact
// numbers; other codes take the general conversion.
OSErr fs_MacErrorFromWinError(uint32_t winError)
{
    switch (winError) {
        case plat::ERROR_ACCESS_DENIED:  // EACCES, EPERM
            return afpAccessDenied;
        case plat::ERROR_WRITE_PROTECT:  // EROFS
            return vLckdErr;
        default:
            return ConvertWinErrorToMacError(winError);
    }
}

uint32_t fs_ErrorFromWinError(uint32_t winError)
{
    // Success has to leave before the module number is added, since a tagged zero would no longer
    // compare equal to 0.
    if (winError == 0) return 0;
    return SET_MODULE_ERROR(kMODULE_FILESYS, fs_MacErrorFromWinError(winError));
}

// ---------------------------------------------------------------- separators

namespace {

constexpr char16_t kNative = u'/';
char16_t gAlternate = kNative;

std::u16string Upper(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out)
        c = fs_detail::AsciiUpper(c);
    return out;
}

// Covers 0 to 0x1F, so NUL, tab and line ends count; 0x7F does not.
bool IsControl(char16_t c)
{
    return c < 0x20;
}

bool IsWindowsIllegal(char16_t c)
{
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'/':
        case u'*':
        case u'?':
        case u'|':
        case u'\\':
        case u'\r':
            return true;
        default:
            return false;
    }
}

// This range is narrower than the one kFSValidateWideOnlyPrivate admits, which runs on to U+F029.
bool IsEncodedIllegal(char16_t c)  // U+F020 to U+F027
{
    return c >= 0xF020 && c <= 0xF027;
}

bool IsDotName(std::u16string_view name)
{
    return name == u"." || name == u"..";
}

// Folds kFSNameWindowsToo into kFSNameWindows, so that later code compares against one value. A
// function that tests `kind` itself must call this first.
int NormalKind(int kind)
{
    return kind == kFSNameWindowsToo ? kFSNameWindows : kind;
}

// The option is read again at each call, so a changed setting applies to the next character
// validated.
bool PrivateUseAllowed()
{
    return tPrf_RuntimeConfigOptions::Instance().GetAllowPrivateUseNameChars();
}

}  // namespace

char16_t fs_NativeSeparator()
{
    return kNative;
}

char fs_NativeSeparatorNarrow()
{
    return static_cast<char>(kNative);
}

// The static string lives until the program ends, so callers may keep the reference.
const std::u16string& fs_NativeSeparatorString()
{
    static const std::u16string text(1, kNative);
    return text;
}

char16_t fs_AlternateSeparator()
{
    return gAlternate;
}

char fs_AlternateSeparatorNarrow()
{
    return static_cast<char>(gAlternate);
}

char16_t fs_Separator(bool useAlternate)
{
    return useAlternate ? gAlternate : kNative;
}

void fs_SetAlternateSeparator(bool useSlash)
{
    gAlternate = useSlash ? u'/' : kNative;
}

// ---------------------------------------------------------------- paths and names

void fs_AddTrailingSeparator(std::u16string& path, bool useAlternate)
{
    const char16_t sep = fs_Separator(useAlternate);
    // An empty path stays empty. Adding a separator would turn an empty relative path into "/",
    // the root.
    if (!path.empty() && path.back() != sep) path += sep;
}

void fs_RemoveTrailingSeparator(std::u16string& path, bool useAlternate)
{
    if (!path.empty() && path.back() == fs_Separator(useAlternate)) path.pop_back();
}

// The result keeps its trailing separator: "/a/b/" loses the last one, the remaining "/a/b" has
// its last separator at 2, and the parent is "/a/". "/a" gives "/". For "/" nothing is left to
// search, so it ends with kFSErr_Internal. On an error `parent` is not touched.
uint32_t fs_ParentPath(FSPathArg path, std::u16string& parent, bool useAlternate)
{
    if (path.empty()) {
        Log("fs_ParentPath: Invalid pathfilename parameter\n");
        return kFSErr_InvalidParameter;
    }
    std::u16string copy = path.str();
    fs_RemoveTrailingSeparator(copy, useAlternate);
    const auto last = copy.rfind(fs_Separator(useAlternate));
    if (last == std::u16string::npos) {
        Log("fs_ParentPath: No colon's found in pathname.\n");
        return kFSErr_Internal;
    }
    parent = copy.substr(0, last + 1);
    return 0;
}

// Finds the last unit that is not a separator, then the separator before it. Separators at the end
// stay in the result: for "/a/b/" the last other unit is at 3, the separator before it at 2, and
// the name is "b/".
uint32_t NameFromPath(FSPathArg path, std::u16string& name, bool useAlternate)
{
    if (const uint32_t e = fs_detail::CheckPathArgument(path, "NameFromPath")) return e;
    const std::u16string_view text = path.view();
    const char16_t sep = fs_Separator(useAlternate);
    const auto lastNonSep = text.find_last_not_of(sep);
    // A path of separators alone, such as "/", has no name; that counts as success with an empty
    // result.
    if (lastNonSep == std::u16string_view::npos) {
        name.clear();
        return 0;
    }
    const auto sepBefore = text.rfind(sep, lastNonSep);
    const std::size_t start = sepBefore == std::u16string_view::npos ? 0 : sepBefore + 1;
    name = std::u16string(text.substr(start));
    return 0;
}

// The extension includes its dot, and a name such as ".profile" is all extension. The search does
// not stop at separators, so "a.b/c" gives ".b/c".
void fs_GetExtension(std::u16string_view path, std::u16string& extension)
{
    const auto dot = path.rfind(u'.');
    extension = dot == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(dot));
}

// Gives the rest of the component that follows the prefix, ignoring ASCII case. With ':' the
// prefix "Vol:Tmp" in "vol:tmp42:x" matches at 0, the rest starts at 7 and ends at the separator
// at 9, so `out` is "42". A prefix ending in the separator gives the next component whole. `out`
// changes only when the result is true.
bool fs_ComponentAfterPrefix(std::u16string_view prefix, std::u16string_view path, std::u16string& out,
                             char16_t separator)
{
    if (prefix.empty()) return false;
    const std::u16string upperPath = Upper(path);
    const auto at = upperPath.find(Upper(prefix));
    if (at == std::u16string::npos) return false;
    // The match must start the path or a component, so "Tmp" is not taken from the middle of
    // "MyTmp1". Only the first occurrence is examined.
    if (at != 0 && path[at - 1] != separator) return false;
    const std::size_t after = at + prefix.size();
    // Nothing follows the prefix inside its component here: the path ends or the next component
    // begins.
    if (after >= path.size() || path[after] == separator) return false;
    const auto end = path.find(separator, after);
    out =
        std::u16string(path.substr(after, end == std::u16string_view::npos ? std::u16string_view::npos : end - after));
    return true;
}

bool fs_ColonComponentAfterPrefix(std::u16string_view prefix, std::u16string_view path, std::u16string& out)
{
    return fs_ComponentAfterPrefix(prefix, path, out, u':');
}

// The limit is 247 UTF-16 units, and `more` reserves room for text still to be added: 200 + 40 + 7
// still fits, one unit more does not.
bool fs_IsPathTooLong(std::u16string_view folder, std::u16string_view name, std::size_t more)
{
    // Summed without the 16-bit wrap that would call a huge path short.
    return folder.size() + name.size() + more > 247;
}

namespace {

// Both directions are handled in one pass, and the `else` keeps a unit just changed from a to b
// from being changed back. Swapping '/' and ':' turns "a/b:c" into "a:b/c".
template <typename Text>
void SwapInText(Text& text, typename Text::value_type a, typename Text::value_type b)
{
    for (auto& c : text) {
        if (c == a)
            c = b;
        else if (c == b)
            c = a;
    }
}

}  // namespace

void fs_SwapChars(std::u16string& text, char16_t a, char16_t b)
{
    SwapInText(text, a, b);
}

void fs_SwapCharsNarrow(std::string& text, char a, char b)
{
    SwapInText(text, a, b);
}

// ---------------------------------------------------------------- validation

uint32_t fs_ValidateName(std::u16string_view name, int kind, uint32_t flags, int limit, char16_t separator)
{
    kind = NormalKind(kind);
    if (name.empty()) return kFSErr_NameEmpty;
    // `limit` counts a terminator, so 256 admits 255 units. Zero or less switches the length test
    // off.
    if (limit > 0 && name.size() > static_cast<std::size_t>(limit - 1)) return kFSErr_NameTooLong;
    const bool windowsChars = kind == kFSNameWindows || kind == kFSNameWindowsAnyEnd;
    for (const char16_t c : name) {
        // The separator is tested ahead of the illegal characters so that it gets its own code:
        // with '/' as separator, "a/b" gives kFSErr_NameHasSeparator and not kFSErr_NameIllegal.
        if (c == separator) return kFSErr_NameHasSeparator;
        if ((flags & kFSValidateNoWide) && c > 0xFF) return kFSErr_NameIllegal;
        if ((flags & kFSValidateWideOnlyPrivate) && c > 0xFF && !(c >= 0xF020 && c <= 0xF029))
            return kFSErr_NameIllegal;
        // Control characters, and the system's own separator in any kind: a
        // name must stay one name in one folder.
        if (IsControl(c) || c == kNative) return kFSErr_NameIllegal;
        // U+F020 to U+F027 are refused for the Windows kinds unless the runtime option allows
        // them. The other kinds accept them whatever the option says.
        if (windowsChars && (IsWindowsIllegal(c) || (IsEncodedIllegal(c) && !PrivateUseAllowed())))
            return kFSErr_NameIllegal;
    }
    // A space or dot at the end is refused for kFSNameWindows alone, and only when one of the two
    // flags asks for it; kFSNameWindowsAnyEnd passes. The empty-name test above makes back()
    // valid.
    if (kind == kFSNameWindows && (flags & (kFSValidateNoTrailing | kFSValidateNoTrailing2)) &&
        (name.back() == u' ' || name.back() == u'.'))
        return kFSErr_NameIllegal;
    if (IsDotName(name)) return kFSErr_NameIllegal;
    return 0;
}

uint32_t fs_ValidateColonName(std::u16string_view name, int kind, uint32_t flags, int limit)
{
    return fs_ValidateName(name, kind, flags, limit, u':');
}

namespace {

// Checks each component between separators from `start` on. A trailing
// separator is allowed; an empty inner component is not.
[[nodiscard]] uint32_t ValidateComponents(std::u16string_view path, std::size_t start, int kind, uint32_t flags, int limit,
                            char16_t separator)
{
    std::size_t pos = start;
    while (pos < path.size()) {
        const auto next = path.find(separator, pos);
        const std::size_t end = next == std::u16string_view::npos ? path.size() : next;
        if (end == pos) return kFSErr_NameEmpty;  // "a::b": an empty inner component
        if (const uint32_t e = fs_ValidateName(path.substr(pos, end - pos), kind, flags, limit, separator)) return e;
        if (next == std::u16string_view::npos) break;
        // After a trailing separator pos equals path.size() and the loop ends, which is how "a:b:"
        // passes while "a::b" fails. An empty path never enters the loop and is valid.
        pos = next + 1;
    }
    return 0;
}

}  // namespace

// One leading colon is skipped, so ":a:b" is valid, but "::a" starts with an empty component and
// gives kFSErr_NameEmpty. The limit of 255 units holds for each component, not for the whole path.
uint32_t fs_ValidateColonPath(std::u16string_view path, int kind, uint32_t flags, bool useLimit)
{
    const std::size_t start = !path.empty() && path.front() == u':' ? 1 : 0;
    return ValidateComponents(path, start, kind, flags, useLimit ? 256 : 0, u':');
}

uint32_t fs_ValidateNativePath(std::u16string_view path, int kind, uint32_t flags, bool useLimit)
{
    // The kind must be folded before the drive-letter test below, which compares with
    // kFSNameWindows only.
    kind = NormalKind(kind);
    std::size_t start = 0;
    if (!path.empty() && path.front() == kNative)
        start = 1;  // the root
    else if (kind == kFSNameWindows && path.size() >= 2 && path[1] == u':' &&
             ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')))
        start = path.size() > 2 && path[2] == kNative ? 3 : 2;  // a drive letter and its root
    // The scan starts past the root because the ':' of a drive would fail as a Windows character
    // and the leading '/' would look like an empty component. "/x" starts at 1, "C:/x" at 3 and
    // "C:x" at 2.
    return ValidateComponents(path, start, kind, flags, useLimit ? 256 : 0, kNative);
}

// The test is the leading dot alone, so "." and ".." count as hidden as well.
bool fs_IsHiddenName(std::u16string_view name)
{
    return !name.empty() && name.front() == u'.';
}

// Stops at the first hidden component. Empty components are passed over, but "a/../b" counts as
// hidden because of its "..".
bool fs_PathHasHiddenName(std::u16string_view path, char16_t separator)
{
    for (std::size_t pos = 0; pos < path.size();) {
        const auto next = path.find(separator, pos);
        const std::size_t end = next == std::u16string_view::npos ? path.size() : next;
        if (fs_IsHiddenName(path.substr(pos, end - pos))) return true;
        pos = end + 1;
    }
    return false;
}

// ---------------------------------------------------------------- sanitising

uint32_t fs_SanitizeName(std::u16string& name, int kind, uint32_t flags, int limit)
{
    kind = NormalKind(kind);
    // `replace` decides whether an unwanted character becomes '-' or is left alone. The flags are
    // tested in order and the first group that matches wins: an encode flag turns replacing off
    // even when kFSSanitizeReplaceEncodeLast is set as well.
    bool replace = true;
    bool encodeLast = false;
    if (flags & (kFSSanitizeEncodeLast | kFSSanitizeEncodePrivate)) {
        replace = false;
        encodeLast = true;
    } else if (flags & kFSSanitizeReplaceEncodeLast) {
        encodeLast = true;
    } else if (flags & kFSSanitizeDecodePrivate) {
        replace = false;
    }

    if (name.empty()) return kFSErr_NameEmpty;
    if (limit > 0 && name.size() > static_cast<std::size_t>(limit - 1)) return kFSErr_NameTooLong;

    const bool windowsChars = kind == kFSNameWindows || kind == kFSNameWindowsAnyEnd;
    for (auto& c : name) {
        // Decoding comes before the tests below, so a control character or separator that decoding
        // brings out is still caught by them.
        if (flags & kFSSanitizeEncodePrivate) c = CharToPrivateUse(c, false);
        if (flags & (kFSSanitizeDecodePrivate | kFSSanitizeDecodeNoWide)) c = PrivateUseToChar(c, false);
        if (IsControl(c)) {
            c = u'-';  // never kept, whatever the mode
            continue;
        }
        // An error from here, like the one for dot names below, can leave earlier characters
        // already rewritten. The name is usable only after a result of 0.
        if (c > 0xFF && (flags & kFSSanitizeDecodeNoWide)) return kFSErr_NameIllegal;
        // Without `replace` the wide character stays as it is. Skipping the remaining tests loses
        // only the Windows one, since a wide unit cannot be '/'.
        if (c > 0xFF && (flags & kFSSanitizeNoWide)) {
            if (replace) c = u'-';
            continue;
        }
        // The system's separator never stays, whatever the mode: a name that
        // held it would be a path (a received name decoded with 0x10 may
        // hold one).
        if (c == kNative) {
            // A colon is legal in a POSIX name but not in a Windows one, so "a/b" becomes "a:b"
            // for kFSNamePosix and "a-b" for the other kinds.
            c = kind == kFSNamePosix ? u':' : u'-';
            continue;
        }
        // Unlike fs_ValidateName this does not consult the runtime option: in a replacing mode
        // U+F020 to U+F027 become '-' even where validation would let them pass.
        if (windowsChars && replace && (IsWindowsIllegal(c) || IsEncodedIllegal(c))) c = u'-';
    }
    // The last character gets a further pass with `true`, which the loop never passes. This has to
    // come before the dot-name test, because it can change what the name ends up as.
    if (encodeLast) name.back() = CharToPrivateUse(name.back(), true);
    if (flags & kFSSanitizeDecodePrivate) name.back() = PrivateUseToChar(name.back(), true);

    // "." and ".." would name this folder or its parent.
    if (IsDotName(name)) {
        if (!replace) return kFSErr_NameIllegal;
        // The length is kept: "." becomes "-" and ".." becomes "--".
        std::fill(name.begin(), name.end(), u'-');
    }
    return 0;
}

// Each component is sanitised and written back with a colon after it, so "a:b" becomes "a:b:".
// "a::b" ends at the empty component and gives "a:", and ":a" gives an empty path. On an error
// `path` is unchanged, since the result is built apart.
uint32_t fs_SanitizeColonPath(std::u16string& path, int kind, uint32_t flags)
{
    std::u16string result;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const auto next = path.find(u':', pos);
        const std::size_t end = next == std::u16string::npos ? path.size() : next;
        if (end == pos) break;  // an empty component ends the scan
        std::u16string component = path.substr(pos, end - pos);
        if (const uint32_t e = fs_SanitizeName(component, kind, flags, 256)) return e;
        result += component;
        result += u':';
        if (next == std::u16string::npos) break;
        pos = next + 1;
    }
    path = std::move(result);
    return 0;
}

// ---------------------------------------------------------------- names below a folder

namespace {

// 0 for a name the file layer takes as a plain file name: kFSErr_NameIllegal
// for the hidden stream store, a name that would open a stream of another
// file ("x:AFP_Resource") or one with no system form; kFSErr_NameTooLong for
// one over the system's NAME_MAX bytes (fewer than 255 units of text outside
// ASCII can need). An ASCII name is its own system form, judged in place.
uint32_t PlainFileName(std::u16string_view name)
{
    auto judge = [](std::string_view native) -> uint32_t {
        if (plat::IsStreamStoreName(native) || plat::SplitStreamPath(native, nullptr, nullptr))
            return kFSErr_NameIllegal;
        // Counted in bytes, not UTF-16 units: where NAME_MAX is 255, 128 two-byte letters need 256
        // bytes and are too long.
        return native.size() <= NAME_MAX ? 0 : kFSErr_NameTooLong;
    };
    std::array<char, NAME_MAX> ascii{};
    // The stack buffer saves an allocation for ordinary names. A name with a NUL is kept out of
    // this branch so that ToNative refuses it, and an ASCII name longer than the buffer is
    // converted and then judged too long.
    if (name.size() <= ascii.size() &&
        std::all_of(name.begin(), name.end(), [](char16_t c) { return c != 0 && c < 0x80; })) {
        std::transform(name.begin(), name.end(), ascii.begin(), [](char16_t c) { return static_cast<char>(c); });
        return judge(std::string_view(ascii.data(), name.size()));
    }
    std::string native;
    return fs_detail::ToNative(name, native) ? judge(native) : kFSErr_NameIllegal;
}

// Calls `take` with each name of `relative` judged (fs_NamesBelowFolder).
template <class Take>
uint32_t EachNameBelow(std::u16string_view relative, char16_t separator, Take&& take)
{
    std::size_t pos = 0;
    if (!relative.empty() && relative.front() == separator) {
        if (separator == kNative) return kFSErr_NameIllegal;  // an absolute path
        pos = 1;                                              // ":a:b" is relative in a colon path
    }
    while (pos < relative.size()) {
        const auto next = relative.find(separator, pos);
        const std::size_t end = next == std::u16string_view::npos ? relative.size() : next;
        if (end == pos) return kFSErr_NameEmpty;
        const std::u16string_view name = relative.substr(pos, end - pos);
        // This refuses "." and ".." among others, so no accepted name can climb out of the folder
        // the names are joined to.
        if (const uint32_t e = fs_ValidateName(name, kFSNamePosix, 0, 256, separator)) return e;
        if (const uint32_t e = PlainFileName(name)) return e;
        // A name is handed over before the following ones are judged, so after an error `take` has
        // already seen those ahead of the bad one.
        take(name);
        if (next == std::u16string_view::npos) break;
        pos = next + 1;
    }
    return 0;
}

}  // namespace

// A hidden component does not stop the walk: "a/.b/c" fills `names` with all three and returns
// kFSErr_ReachesHidden, so a caller that allows hidden folders can still use the list. Any other
// error ends early with the names before the bad one. An empty `relative` gives no names and 0.
uint32_t fs_NamesBelowFolder(std::u16string_view relative, char16_t separator, std::vector<std::u16string>& names)
{
    names.clear();
    bool hidden = false;
    if (const uint32_t e = EachNameBelow(relative, separator, [&](std::u16string_view name) {
            hidden = hidden || name.front() == u'.';
            names.emplace_back(name);
        }))
        return e;
    return hidden ? kFSErr_ReachesHidden : 0;
}

// ---------------------------------------------------------------- escape form

void fs_EscapeName(std::u16string_view name, std::string& out)
{
    // Escaping works on MacRoman bytes, not on UTF-16: "a*b%" becomes "a%2Ab%%", and an e with
    // acute accent, 0x8E in MacRoman, becomes "%8E". A '?' among the bytes is escaped too, as
    // "%3F".
    std::string roman;
    UTF16ToMacRoman(name, roman, '?');
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kEscaped = " \"*./<>?\\`|";
    out.clear();
    for (const char ch : roman) {
        // Needed where char is signed: a byte from 0x80 up would be negative, so the range test
        // would miss it and the shift would give a wrong index into kHex.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '%') {
            out += "%%";
        } else if (byte >= 0x80 || kEscaped.find(ch) != std::string_view::npos) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += ch;
        }
    }
}

// Reverses fs_EscapeName: "%%" gives '%', and '%' with two hex digits gives one byte. The bytes
// are collected first and decoded from MacRoman together. `out` is written only on success.
bool fs_UnescapeName(std::string_view text, std::u16string& out)
{
    const auto nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            bytes += '%';
            ++i;
            continue;
        }
        // Both hex digits must be present, so a text ending in "%" or "%4" is refused rather than
        // read past its end.
        if (i + 2 >= text.size()) return false;
        const int high = plat::HexDigitValue(text[i + 1]);
        const int low = plat::HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return false;  // not an escape
        const int value = high * 16 + low;
        if (value == 0) return false;  // a NUL would cut the name
        bytes += static_cast<char>(value);
        i += 2;
    }
    std::u16string decoded;
    MacRomanToUTF16(bytes, decoded);
    out = std::move(decoded);
    return true;
}

// ---------------------------------------------------------------- display

void fs_ShortenPath(std::u16string& out, std::u16string_view path, int maxLength)
{
    // The cap at 32767 keeps the positions within int. A path shorter than maxLength comes back
    // whole, as does any path when maxLength is zero or less.
    const int len = static_cast<int>(std::min<std::size_t>(path.size(), 0x7FFF));
    if (len < maxLength || len == 0 || maxLength <= 0) {
        out = std::u16string(path);
        return;
    }
    // The path's own last character is taken as the separator, so this works for '/' and ':' alike
    // but expects a folder path that ends with one.
    const char16_t sep = path.back();
    int n = static_cast<int>(std::count(path.begin(), path.end(), sep)) - 1;
    // Separator positions from 1 on, at most n of them; one at position 0 is passed over. For
    // "Vol:aa:bb:cc:dd:" there are five separators, n is 4 and the positions are 3, 6, 9 and 12.
    std::vector<int> positions;
    for (int i = 1; i < len && static_cast<int>(positions.size()) < n; ++i)
        if (path[i] == sep) positions.push_back(i);
    if (static_cast<int>(positions.size()) < n) n = 0;

    auto cut = [&](int headUnits, int tailUnits) {
        // Never half a surrogate pair on either side of the "...".
        if (headUnits > 0 && path[headUnits - 1] >= 0xD800 && path[headUnits - 1] <= 0xDBFF) --headUnits;
        if (tailUnits > 0 && path[len - tailUnits] >= 0xDC00 && path[len - tailUnits] <= 0xDFFF) --tailUnits;
        out = std::u16string(path.substr(0, headUnits));
        out += u"...";
        out += path.substr(len - tailUnits);
    };

    const int head = n > 0 ? positions.front() + 1 : 0;
    const int tail = n > 0 ? len - positions.back() : 0;
    // With no inner separator, or no room beside the last part, the cut ignores components. A
    // maxLength of 20 keeps 9 units in front and 8 behind, 21 keeps 9 and 9, each filling the
    // length with the "...". A maxLength under 3 still gives the three dots.
    if (n <= 0 || maxLength <= tail + 5) {
        if (len > maxLength) {
            const int side = maxLength / 2 - 1;
            cut(std::max(side, 0), std::max(maxLength % 2 == 0 ? side - 1 : side, 0));
        } else {
            out = std::u16string(path);
        }
        return;
    }
    // The first component does not fit whole, so it is cut short and the tail is kept. The test
    // above guarantees at least three units for the head.
    if (maxLength < head + 3 + tail) {
        cut(maxLength - tail - 3, tail);
        return;
    }
    int hi = 1;
    int lo = n - 2;
    int h = head;
    int t = tail;
    bool headDone = false;
    bool tailDone = false;
    bool tailTurn = true;
    // Adds whole components from both ends in turn, tail first, until neither side fits. With the
    // path above and maxLength 15, head and tail start at 4 each. The tail grows to 7 (4+3+7 =
    // 14), then a head of 7 and a tail of 10 both need 17. The result is "Vol:...:cc:dd:". While
    // hi <= lo the sides cannot claim the same separator.
    while (hi <= lo && !(headDone && tailDone)) {
        if (tailTurn) {
            if (!tailDone) {
                const int candidate = len - positions[lo];
                if (maxLength < h + 3 + candidate) {
                    tailDone = true;
                } else {
                    t = candidate;
                    --lo;
                }
            }
        } else if (!headDone) {
            const int candidate = positions[hi] + 1;
            if (maxLength < candidate + 3 + t) {
                headDone = true;
            } else {
                h = candidate;
                ++hi;
            }
        }
        tailTurn = !tailTurn;
    }
    cut(h, t);
}

namespace {

// The longest prefix of a UTF-8 text of at most `room` bytes that ends on a
// character boundary.
std::size_t Utf8Fit(const std::string& text, std::size_t room)
{
    if (text.size() <= room) return text.size();
    std::size_t n = room;
    // text[n] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. For bytes 61 C3 A9 and room 2 it steps back from A9 to C3 and keeps only 61.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

}  // namespace

// The folder is shortened first, counted in UTF-16 units, and then both parts are fitted into the
// buffer in bytes. The folder takes its room first, so a long one leaves less for the name. No
// separator is put between them: the folder has to bring its own. A null or empty part is left
// out.
void fs_FormatPathForDisplay(char* out, const char16_t* folder, const char16_t* name, int maxFolderLength,
                             std::size_t bufferSize)
{
    if (!out || bufferSize == 0) return;
    std::string text;
    if (folder && *folder) {
        std::u16string shortened;
        fs_ShortenPath(shortened, folder, maxFolderLength);
        const std::string utf8 = plat::Utf16ToUtf8Lenient(shortened);
        text = utf8.substr(0, Utf8Fit(utf8, bufferSize - 1));
    }
    if (name && *name) {
        const std::string utf8 = plat::Utf16ToUtf8Lenient(name);
        // The folder text was held to bufferSize - 1 bytes, so this subtraction cannot wrap and
        // the terminator has its place.
        text += utf8.substr(0, Utf8Fit(utf8, bufferSize - 1 - text.size()));
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
}

void FormatTransferStats(uint64_t bytes, uint32_t seconds, std::string& sizeText, std::string& durationText,
                         float& rate)
{
    char size[64] = {};
    FormatByteSize64(bytes, size, 4);
    sizeText = size;
    char duration[64] = {};
    FormatSecondsHMS(seconds, duration);
    durationText = duration;
    // The rate is in units of 1024 bytes per minute: 6291456 bytes in 120 seconds are 6144 units
    // in 2 minutes, so 3072. Zero seconds gives 0 instead of a division by zero.
    rate = seconds == 0
               ? 0.0f
               : static_cast<float>((static_cast<double>(bytes) / 1024.0) / (static_cast<double>(seconds) / 60.0));
}

bool fs_PathContainsModuleText(std::u16string_view path, int index)
{
    char text[256] = {};
    // Index 10 is looked up in string list 19, the other indexes in list 18.
    GetModuleString(static_cast<int16_t>(index == 10 ? 19 : 18), static_cast<int16_t>(index), text);
    std::u16string wide;
    AnsiToUTF16(text, wide);
    // An empty text has to be refused, because it would be found in every path. The path must also
    // be longer than the text, so one equal to it does not count.
    if (wide.empty() || wide.size() >= path.size()) return false;
    return Upper(path).find(Upper(wide)) != std::u16string::npos;
}

bool fs_IsActionFolderPath(std::u16string_view path)
{
    return fs_PathContainsModuleText(path, 1) || fs_PathContainsModuleText(path, 4) ||
           fs_PathContainsModuleText(path, 10);
}

// ---------------------------------------------------------------- error texts

namespace {

constexpr const char* kInternalFS = "Internal file system error.";
constexpr const char* kLocked = "File is locked.";
constexpr const char* kOSError = "Internal operating  system error #%d.";

// Like the direct snprintf calls below, this takes for granted that the caller's buffer holds 256
// bytes; a longer text is cut and still terminated.
void Put(char* text, const char* value)
{
    std::snprintf(text, 256, "%s", value);
}

struct MacText {
    int16_t number;
    const char* text;
};

// Several numbers share one text, and a number appears only once. fs_OSErrString takes the first
// match, so a second entry for a number would never be used.
constexpr MacText kMacTexts[] = {
    {-33, "Directory full."},
    {-34, "Disk full."},
    {-5008, "Disk full."},
    {-35, "Volume could not be located."},
    {-37, "File or folder name contains characters that are not valid."},
    {-38, "File not open."},
    {-39, "End of file."},
    {-42, "Too many files open."},
    {-5015, "Too many files open."},
    {-5026, "Too many files open."},
    {-43, "File not found."},
    {-5012, "File not found."},
    {-44, "Diskette is write protected."},
    {-45, "File is locked."},
    {-47, "File is locked."},
    {-5010, "File is locked."},
    {-5013, "File is locked."},
    {-5032, "File is locked."},
    {-46, "Volume is locked."},
    {-5031, "Volume is locked."},
    {-48, "Duplicate file name exists."},
    {-49, "Could not get access to file.  File may already be open by another application."},
    {-54, "Could not get access to file.  File may already be open by another application."},
    {-61, "Could not get access to file.  File may already be open by another application."},
    {-5006, "Could not get access to file.  File may already be open by another application."},
    {-50, "Internal error: invalid parameter passed to function or OS API call."},
    {-53, "Requested volume is not online."},
    {-1072, "Requested volume is not online."},
    {-5016, "Requested volume is not online."},
    {-5022, "Requested volume is not online."},
    {-108, "Not enough memory available."},
    {-120, "Directory not found."},
    {-5029, "Directory not found."},
    {-128, "User cancelled."},
    {-1070, "An error has occurred talking to the file server."},
    {-1303,
     "Files that are located on other hard disks or network servers cannot be moved to the desktop.  "
     "Try putting the files in the trash."},
    {-5000, "Access denied."},
};

}  // namespace

void fs_OSErrString(uint32_t code, char* text)
{
    if (!text) return;
    // Drops the module number and reads the low half as signed: 0x3FFD5 leaves 0xFFD5, which is
    // -43, "File not found." A number not in the table is printed in the general text.
    const auto number = static_cast<int16_t>(code & 0xFFFF);
    for (const MacText& entry : kMacTexts) {
        if (entry.number == number) {
            Put(text, entry.text);
            return;
        }
    }
    std::snprintf(text, 256, kOSError, static_cast<int>(number));
}

// Cases here take precedence over the classic table: 0xFFD5 would read "File not found." there but
// means a lack of free names here. The rest falls through, so 0xBFF94 leaves -108 and its memory
// text. A low half of 0 gives an empty string.
void fs_AddFilesErrorString(uint32_t code, char* text)
{
    if (!text) return;
    text[0] = '\0';
    switch (code & 0xFFFF) {
        case 0x0000:
            return;
        case 0x0002:
            Put(text, "The folder path is too long for its contents to be listed.");
            return;
        case 0x0004:
            Put(text, "A shortcut (symbolic link) leads to a file or folder that cannot be found.");
            return;
        case 0xFFCE:  // -50
            Put(text, "A folder could not be examined or copied.");
            return;
        case 0xFFD5:  // -43
            Put(text, "No temporary name is free in the destination folder.");
            return;
        default:
            fs_OSErrString(code, text);
            return;
    }
}

// Only the low 16 bits are examined, so the caller must know that the code belongs to this set:
// 0x0002 has another text in fs_AddFilesErrorString. Negative classic numbers match no case and go
// on to fs_OSErrString.
void fs_RequestErrorString(uint32_t code, char* text)
{
    if (!text) return;
    text[0] = '\0';
    switch (code & 0xFFFF) {
        case 0x0000:
            return;
        case 0x0001:
        case 0x0002:
        case 0x0004:
        case 0x000B:
        case 0x000C:
            Put(text, kInternalFS);
            return;
        case 0x0003:
            Put(text, "The password of the private key file was not given.");
            return;
        case 0x0005:
            Put(text, "File doesn't exist.");
            return;
        case 0x0006:
            Put(text, "Folder doesn't exist.");
            return;
        case 0x0007:
            Put(text, "File already exists.");
            return;
        case 0x0008:
            Put(text, "Folder already exists.");
            return;
        case 0x0009:
            Put(text, "Folder already empty.");
            return;
        case 0x000A:
            // The number is the case value in decimal, written out by hand, so it must change
            // together with the label; the same holds for 13 below.
            std::snprintf(text, 256, kOSError, 10);
            return;
        case 0x000D:
            std::snprintf(text, 256, kOSError, 13);
            return;
        case 0x000E:
            Put(text, "The folder you have selected is nested too deep. Choose a folder closer to the root directory.");
            return;
        case 0x000F:
            Put(text, "Could not create a folder with a unique name.");
            return;
        case 0x0010:
            Put(text, kLocked);
            return;
        case 0x0011:  // an empty name, a separator in a name, "." or "..": nothing is locked
        case 0x0013:
        case 0x0014:
            Put(text, "File or folder name contains characters that are not valid.");
            return;
        case 0x0016:
            Put(text, "Not a file: folders, devices and pipes cannot be sent.");
            return;
        case 0x0017:
            Put(text, "The path goes through a link that leads out of its folder, or to nothing.");
            return;
        case 0x0018:
            Put(text, "The path leads into a hidden folder (a name beginning with \".\").");
            return;
        case 0x0019:
            Put(text, "The path goes through a link below the receive folder, which a receive does not follow.");
            return;
        case 0x0012:  // a name or path too long: nothing is locked
            Put(text, "File name or folder path is too long.");
            return;
        case 0x0015:
            Put(text, "Internal error: unhandled exception.");
            return;
        default:
            fs_OSErrString(code, text);
            return;
    }
}

// Only converts the text: this function itself adds, removes or swaps no separator, so the path
// must already be in the system's form.
std::string SystemPath(std::u16string_view path)
{
    std::string out;
    UTF16ToStandardUTF8(path, out);
    return out;
}
