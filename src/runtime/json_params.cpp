#include "runtime/json_params.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32/utf.h"
#include "runtime/pascal_strings.h"

// ---- Parsing ----

namespace {

constexpr int kMaxJsonDepth = 64;

// Sets the reason and answers no value.
json_object* Fail(std::string* error, std::string reason)
{
    if (error) *error = std::move(reason);
    return nullptr;
}

struct TokenerDeleter {
    void operator()(json_tokener* t) const { json_tokener_free(t); }
};

}  // namespace

json_object* ParseJsonMessage(const char* text, size_t length, std::string* error)
{
    if (error) error->clear();
    if (!text || length == 0) return Fail(error, "empty JSON text");
    if (length > size_t(INT32_MAX)) return Fail(error, "JSON text too long");
    // json-c's own check lets overlong forms, surrogates and code points above
    // U+10FFFF through. Outside strings and keys only ASCII is valid JSON, so
    // checking the whole text checks every string and key.
    size_t badByte = 0;
    if (!plat::IsStandardUtf8(std::string_view(text, length), &badByte))
        return Fail(error, "malformed UTF-8 in the JSON text at byte " + std::to_string(badByte));

    std::unique_ptr<json_tokener, TokenerDeleter> tokener(json_tokener_new_ex(kMaxJsonDepth));
    if (!tokener) return Fail(error, "out of memory");
    json_tokener_set_flags(tokener.get(), JSON_TOKENER_VALIDATE_UTF8);

    json_object* value = json_tokener_parse_ex(tokener.get(), text, int(length));
    json_tokener_error status = json_tokener_get_error(tokener.get());
    size_t end = json_tokener_get_parse_end(tokener.get());
    if (status == json_tokener_continue) {
        // A bare number may go on; the end of the text ends it, as a NUL would.
        end = length;
        value = json_tokener_parse_ex(tokener.get(), "", 1);
        status = json_tokener_get_error(tokener.get());
        if (status == json_tokener_continue) {
            json_object_put(value);
            return Fail(error, "incomplete JSON text");
        }
    }
    if (status != json_tokener_success) {
        json_object_put(value);
        return Fail(error, std::string("malformed JSON at byte ") + std::to_string(end) + ": " +
                               json_tokener_error_desc(status));
    }
    for (size_t k = end; k < length; ++k) {
        const char c = text[k];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            json_object_put(value);
            return Fail(error, "unexpected text after the JSON value at byte " + std::to_string(k));
        }
    }
    if (!value) return Fail(error, "the JSON value is null");
    return value;
}

// ---- json_msg_param_base ----

json_msg_param_base::json_msg_param_base(json_object* parent, const char* key)
{
    if (!parent) return;
    mParent = json_object_get(parent);
    json_object* found = nullptr;
    if (key && json_object_is_type(parent, json_type_object) && json_object_object_get_ex(parent, key, &found))
        mValue = found;  // JSON null arrives as a null handle: absent
}

json_msg_param_base::json_msg_param_base(json_object* value) : mValue(value) {}

json_msg_param_base::json_msg_param_base(const json_msg_param_base& other)
    : mParent(other.mParent ? json_object_get(other.mParent) : nullptr), mValue(other.mValue)
{
}

json_msg_param_base& json_msg_param_base::operator=(const json_msg_param_base& other)
{
    if (this == &other) return *this;
    json_object* parent = other.mParent ? json_object_get(other.mParent) : nullptr;
    if (mParent) json_object_put(mParent);
    mParent = parent;
    mValue = other.mValue;
    return *this;
}

json_msg_param_base::~json_msg_param_base()
{
    if (mParent) json_object_put(mParent);
}

json_type json_msg_param_base::Type() const
{
    return mValue ? json_object_get_type(mValue) : json_type_null;
}

// ---- json_msg_param_array ----

size_t json_msg_param_array::size() const
{
    return Is(json_type_array) ? json_object_array_length(mValue) : 0;
}

json_object* json_msg_param_array::at(size_t i) const
{
    if (!Is(json_type_array) || i >= json_object_array_length(mValue)) return nullptr;
    return json_object_array_get_idx(mValue, i);
}

// ---- Typed readers ----

const char* json_msg_param<char*>::c_str() const
{
    static const char kEmpty[] = "";
    if (!Is(json_type_string)) return kEmpty;
    const char* text = json_object_get_string(mValue);
    return text ? text : kEmpty;
}

bool json_msg_param<char*>::operator==(const char* text) const
{
    const bool isString = Is(json_type_string);
    // A string with a NUL inside is longer than its C form: it equals no
    // C text ("Request\u0000junk" is no "Request").
    if (isString && text)
        return static_cast<size_t>(json_object_get_string_len(mValue)) == std::strlen(c_str()) &&
               StrCaseCompare(c_str(), text) == 0;
    return !isString && text == nullptr;
}

int json_msg_param<int>::get() const
{
    return Is(json_type_int) && InRange() ? json_object_get_int(mValue) : 0;
}

bool json_msg_param<int>::InRange() const
{
    if (!Is(json_type_int)) return true;
    // Values beyond 64 bits read as the 64-bit limits, which are out of range too.
    const int64_t value = json_object_get_int64(mValue);
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

bool json_msg_param<int>::operator==(int value) const
{
    return Is(json_type_int) && json_object_get_int64(mValue) == value;
}

double json_msg_param<double>::get() const
{
    return Is(json_type_double) ? json_object_get_double(mValue) : 0.0;
}

bool json_msg_param<double>::operator==(double value) const
{
    return Is(json_type_double) && json_object_get_double(mValue) == value;
}

bool json_msg_param<bool>::get() const
{
    return Is(json_type_boolean) && json_object_get_boolean(mValue);
}

bool json_msg_param<bool>::operator==(bool value) const
{
    return Is(json_type_boolean) && bool(json_object_get_boolean(mValue)) == value;
}

// ---- FileListEntry and SentFileList ----

FileListEntry::FileListEntry(const char* filePathUtf8, const char* relativePathUtf8, double bytes)
    : file_path(filePathUtf8, -1), relative_path(relativePathUtf8, -1), size(bytes)
{
}

FileListEntry::FileListEntry(const char16_t* filePath, const char16_t* relativePath, double bytes)
    : file_path(filePath, -1), relative_path(relativePath, -1), size(bytes)
{
}

namespace {

const char* Utf8OrEmpty(const xwstring& text)
{
    const char* utf8 = text.get_utf8();
    return utf8 ? utf8 : "";
}

// The text for JSON output: always standard UTF-8 (pairs written unit by
// unit, or invalid bytes, become proper sequences or U+FFFD).
std::string JsonText(const xwstring& text)
{
    const char* utf8 = Utf8OrEmpty(text);
    std::string_view view(utf8);
    if (plat::IsValidUtf8(view) && view.find('\xED') == std::string_view::npos) return std::string(view);
    const char16_t* wide = text.get_wide();
    return wide ? plat::Utf16ToUtf8Lenient(wide) : plat::Utf16ToUtf8Lenient(plat::Utf8ToUtf16Lenient(view));
}

// Adds `value` under `key`; false (and `value` released) when that fails.
[[nodiscard]] bool AddMember(json_object* object, const char* key, json_object* value)
{
    if (!value) return false;
    if (json_object_object_add(object, key, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

}  // namespace

json_object* FileListEntryToJson(const FileListEntry& entry)
{
    json_object* object = json_object_new_object();
    if (!object) return nullptr;
    const std::string path = JsonText(entry.file_path);
    const std::string relative = JsonText(entry.relative_path);
    // JSON has no NaN or infinity; such a size is written as 0.
    const double size = std::isfinite(entry.size) ? entry.size : 0.0;
    if (AddMember(object, "file_path", json_object_new_string_len(path.data(), int(path.size()))) &&
        AddMember(object, "relative_path", json_object_new_string_len(relative.data(), int(relative.size()))) &&
        AddMember(object, "size", json_object_new_double(size)))
        return object;
    json_object_put(object);
    return nullptr;
}

namespace {

// A UTF-16 unit's place in code-point order: surrogates (the halves of
// characters above U+FFFF) come after U+E000..U+FFFF.
uint32_t CodePointRank(char16_t unit)
{
    if (unit >= 0xD800 && unit <= 0xDFFF) return uint32_t{unit} + 0x2000;
    if (unit >= 0xE000) return uint32_t{unit} - 0x800;
    return unit;
}

// Compares the UTF-16 forms in code-point order, which is the byte order of
// their standard UTF-8 forms. The UTF-16 form is the one a copy keeps exactly
// (copying goes through it), so an entry and its copy in the set compare equal
// even when the entry's UTF-8 was not standard (the engine's per-unit form of
// a character above U+FFFF, or bytes that do not decode).
int CompareTexts(const xwstring& a, const xwstring& b)
{
    const char16_t* x = a.get_wide() ? a.get_wide() : u"";
    const char16_t* y = b.get_wide() ? b.get_wide() : u"";
    for (; *x == *y; ++x, ++y)
        if (*x == 0) return 0;
    return CodePointRank(*x) < CodePointRank(*y) ? -1 : 1;
}

}  // namespace

bool FileListEntryLess::operator()(const FileListEntry& a, const FileListEntry& b) const
{
    const int byPath = CompareTexts(a.file_path, b.file_path);
    if (byPath != 0) return byPath < 0;
    return CompareTexts(a.relative_path, b.relative_path) < 0;
}

bool SentFileList::Insert(const FileListEntry& entry)
{
    return mEntries.insert(entry).second;
}

size_t SentFileList::Remove(const FileListEntry& key)
{
    return mEntries.erase(key);
}

bool SentFileList::ToJson(json_object** out) const
{
    if (!out || mEntries.empty()) return false;
    json_object* array = json_object_new_array();
    if (!array) return false;
    for (const FileListEntry& entry : mEntries) {
        json_object* object = FileListEntryToJson(entry);
        if (object && json_object_array_add(array, object) != 0) json_object_put(object);
    }
    *out = array;
    return true;
}

bool SentFileList::FromJson(json_object* array)
{
    json_msg_param_array elements(array);
    const size_t count = elements.size();
    if (count == 0) return false;
    Set entries;
    for (size_t i = 0; i < count; ++i) {
        json_object* element = elements.at(i);
        json_msg_param<char*> path(element, "file_path");
        json_msg_param<char*> relative(element, "relative_path");
        json_msg_param<double> size(element, "size");
        entries.insert(FileListEntry(path.c_str(), relative.c_str(), size.get()));
    }
    mEntries.swap(entries);
    return true;
}
