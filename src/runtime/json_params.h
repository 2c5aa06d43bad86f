// Typed readers of parsed JSON messages (json-c), shared by the assistant and
// the browser side, and the ordered set of file-list entries ("files_ul").
//
// A wrapper is bound to one key of a parsed object (it holds a reference on
// the object while it lives) or to one element of an array. It reads its value
// strictly by JSON type: a missing key, JSON null or another type reads as the
// empty text, 0, false or 0.0 (so the integer 1234 read as a real gives 0.0).
// json-c's reference counts are not atomic: a message and its wrappers stay on
// the thread that parsed it.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <set>
#include <string>

#include "runtime/xwstring.h"

// Parses one JSON message: standard UTF-8 (RFC 3629: no overlong form, no
// surrogate, nothing above U+10FFFF, in any string or key), nesting at most 64
// deep, nothing but white space after the value. Returns the new value (the caller owns it,
// json_object_put) or null with `error`, when given, set to a readable reason.
// JSON null is refused too (there is no object to read).
json_object* ParseJsonMessage(const char* text, size_t length, std::string* error = nullptr);
inline json_object* ParseJsonMessage(const std::string& text, std::string* error = nullptr)
{
    return ParseJsonMessage(text.data(), text.size(), error);
}

class json_msg_param_base {
public:
    // Bound to `key` of `parent`; a null parent or key gives an absent value.
    json_msg_param_base(json_object* parent, const char* key);
    // Element form: wraps `value` itself, takes no reference.
    explicit json_msg_param_base(json_object* value);
    json_msg_param_base(const json_msg_param_base& other);
    json_msg_param_base& operator=(const json_msg_param_base& other);
    virtual ~json_msg_param_base();

    json_object* Value() const { return mValue; }
    bool IsPresent() const { return mValue != nullptr; }
    // json_type_null when absent.
    json_type Type() const;
    bool Is(json_type type) const { return mValue != nullptr && Type() == type; }

protected:
    json_object* mParent = nullptr;  // owned reference, or null
    json_object* mValue = nullptr;   // borrowed from the parent, or null when absent
};

class json_msg_param_array : public json_msg_param_base {
public:
    using json_msg_param_base::json_msg_param_base;
    ~json_msg_param_array() override = default;

    // The number of elements, 0 when the value is not an array.
    size_t size() const;
    // Element i; null when out of range or when the value is not an array.
    json_object* at(size_t i) const;
};

template <typename T>
class json_msg_param;

// Text parameter.
template <>
class json_msg_param<char*> : public json_msg_param_base {
public:
    using json_msg_param_base::json_msg_param_base;
    ~json_msg_param() override = default;

    // The value when it is a JSON string, else "" (owned by the message or
    // static: never freed by the caller).
    const char* c_str() const;
    operator const char*() const { return c_str(); }  // NOLINT: implicit by design

    // With a text: true when the value is a JSON string equal to it ignoring the
    // case of ASCII letters (a string with a NUL inside equals none). With
    // null: true when the value is not a string.
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }
};

// The browser side's name for the same reader.
template <>
class json_msg_param<const char*> : public json_msg_param<char*> {
public:
    using json_msg_param<char*>::json_msg_param;
    ~json_msg_param() override = default;
};

// Integer parameter: the value when it is a JSON integer that an int holds,
// else 0. An integer beyond that range is never cut to the nearest int (it
// would name another value): a reader that must refuse it asks InRange.
template <>
class json_msg_param<int> : public json_msg_param_base {
public:
    using json_msg_param_base::json_msg_param_base;
    ~json_msg_param() override = default;

    int get() const;
    // False only for a JSON integer outside int's range.
    bool InRange() const;
    operator int() const { return get(); }  // NOLINT: implicit by design
    bool operator==(int value) const;
    bool operator!=(int value) const { return !(*this == value); }
};

// Real parameter: the value when it is a JSON real, else 0.0.
template <>
class json_msg_param<double> : public json_msg_param_base {
public:
    using json_msg_param_base::json_msg_param_base;
    ~json_msg_param() override = default;

    double get() const;
    operator double() const { return get(); }  // NOLINT: implicit by design
    bool operator==(double value) const;
    bool operator!=(double value) const { return !(*this == value); }
};

// Boolean parameter: true only for a JSON true.
template <>
class json_msg_param<bool> : public json_msg_param_base {
public:
    using json_msg_param_base::json_msg_param_base;
    ~json_msg_param() override = default;

    bool get() const;
    operator bool() const { return get(); }  // NOLINT: implicit by design
    bool operator==(bool value) const;
    bool operator!=(bool value) const { return !(*this == value); }
};

// One entry of a file list: {"file_path", "relative_path", "size"}.
struct FileListEntry {
    xwstring file_path;
    xwstring relative_path;
    double size = 0.0;

    FileListEntry() = default;
    FileListEntry(const char* filePathUtf8, const char* relativePathUtf8, double bytes = 0.0);
    FileListEntry(const char16_t* filePath, const char16_t* relativePath, double bytes = 0.0);
};

// The JSON form of one entry: a new object {"file_path", "relative_path",
// "size"} (keys in that order; the texts as standard UTF-8, a size that is not
// finite as 0); the caller owns it. Null when memory runs out.
json_object* FileListEntryToJson(const FileListEntry& entry);

// Orders entries by file path, then relative path, each compared in
// code-point order (the byte order of standard UTF-8; file names on this
// system are case-sensitive). The comparison reads the UTF-16 forms, which
// copies keep exactly, so the set finds an entry again whatever UTF-8 form it
// was made from. The size takes no part in the order.
struct FileListEntryLess {
    bool operator()(const FileListEntry& a, const FileListEntry& b) const;
};

// The ordered set of file-list entries: the upload list and the files of a
// "FileSent" notification. An entry whose key is present is not inserted again.
class SentFileList {
public:
    using Set = std::set<FileListEntry, FileListEntryLess>;
    using const_iterator = Set::const_iterator;

    // True when the entry was new; false (the set unchanged) when its key was present.
    bool Insert(const FileListEntry& entry);
    // Removes the entry with the key of `key` (its size is ignored); the count removed.
    size_t Remove(const FileListEntry& key);
    bool Contains(const FileListEntry& key) const { return mEntries.count(key) != 0; }
    // The entry of the set with the key of `key` (its own size), or null.
    const FileListEntry* Find(const FileListEntry& key) const
    {
        const auto found = mEntries.find(key);
        return found == mEntries.end() ? nullptr : &*found;
    }
    size_t size() const { return mEntries.size(); }
    bool empty() const { return mEntries.empty(); }
    void clear() { mEntries.clear(); }
    const_iterator begin() const { return mEntries.begin(); }
    const_iterator end() const { return mEntries.end(); }

    // A new JSON array with one object per entry, in key order, each with the
    // keys "file_path", "relative_path" and "size" in that order; the caller owns
    // it (json_object_put). False, `out` untouched, for an empty set or when the
    // array cannot be made.
    [[nodiscard]] bool ToJson(json_object** out) const;
    // Replaces the entries with those of a non-empty JSON array; false, the set
    // unchanged, when the value is not an array or has no elements. Missing
    // texts read as empty, a size that is not a JSON real as 0.0.
    [[nodiscard]] bool FromJson(json_object* array);

private:
    Set mEntries;
};
