// JSON helpers of the browser side: the messages it builds for the page
// ("version", "type" and "code" first), their serialised form, and the
// ordered set of chosen paths that the choosers and the drop target hand to
// the upload list.
//
//   JsonPtr message(NewMessage("Notification", "Error"));
//   json_object_object_add(message.get(), "text", json_object_new_string("..."));
//   std::string text = JsonTextOf(message.get());
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "runtime/json_params.h"
#include "runtime/xwstring.h"

// The version every message of the browser side carries first.
inline constexpr char kWebClientMessageVersion[] = "8.2.0x431";

struct JsonPutter {
    void operator()(json_object* object) const { json_object_put(object); }
};
// Owns one reference on a json-c value.
using JsonPtr = std::unique_ptr<json_object, JsonPutter>;

// A new object holding "version", "type" and "code" in that order; null when
// memory runs out.
json_object* NewMessage(const char* type, const char* code);

// The compact text of a value ('/' is not escaped: paths stay readable and
// short). Empty when the value cannot be written.
std::string JsonTextOf(json_object* value);

// Reads a "files_ul" array into `out` (which is emptied first): one entry per
// element that is a JSON object, read as the entry's JSON form reads (missing
// texts are empty, a size that is not a JSON real is 0); entries of the same
// key collapse into the first. Elements that are not objects are skipped and
// counted in `skipped` when given. False when the value is not an array.
[[nodiscard]] bool ReadFileListArray(json_object* array, SentFileList& out, size_t* skipped = nullptr);

// The chosen paths of one choice: ordered by their UTF-8 bytes (code-point
// order; file names are case-sensitive here), without duplicates.
struct XwstringLess {
    bool operator()(const xwstring& a, const xwstring& b) const;
};
class json_xwstringset {
public:
    using const_iterator = std::set<xwstring, XwstringLess>::const_iterator;

    // False when the path was there already. A null or empty path is not kept.
    bool Insert(const xwstring& path);
    bool Insert(const char* utf8) { return Insert(xwstring(utf8)); }
    size_t size() const { return mPaths.size(); }
    bool empty() const { return mPaths.empty(); }
    void clear() { mPaths.clear(); }
    const_iterator begin() const { return mPaths.begin(); }
    const_iterator end() const { return mPaths.end(); }

private:
    std::set<xwstring, XwstringLess> mPaths;
};
