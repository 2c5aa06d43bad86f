/*
 * Builds the head shared by the page messages, writes JSON values as text, reads a file array into
 * a SentFileList, and orders and filters the chosen paths. The rule to keep here is json-c
 * ownership: json_object_object_add takes over the value's reference only when it succeeds.
 */
#include "webclient/webclient_json.h"

#include <cstring>

json_object* NewMessage(const char* type, const char* code)
{
    JsonPtr message(json_object_new_object());
    if (!message) return nullptr;
    for (const auto& [key, value] : {std::pair{"version", kWebClientMessageVersion}, {"type", type}, {"code", code}}) {
        json_object* text = json_object_new_string(value);
        if (!text || json_object_object_add(message.get(), key, text) != 0) {
            // A failed add leaves the text's reference here, so it is dropped by hand;
            // json_object_put accepts the null of a failed allocation.
            json_object_put(text);
            return nullptr;
        }
    }
    return message.release();
}

std::string JsonTextOf(json_object* value)
{
    size_t length = 0;
    const char* text =
        json_object_to_json_string_length(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &length);
    return text ? std::string(text, length) : std::string();
}

bool ReadFileListArray(json_object* array, SentFileList& out, size_t* skipped)
{
    out.clear();
    if (skipped) *skipped = 0;
    // A null array has the type null to json-c and is refused here, with the outputs already
    // reset.
    if (!json_object_is_type(array, json_type_array)) return false;
    const size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_object)) {
            if (skipped) ++*skipped;
            continue;
        }
        json_msg_param<char*> path(element, "file_path");
        json_msg_param<char*> relative(element, "relative_path");
        json_msg_param<double> size(element, "size");
        (void)out.Insert(FileListEntry(path.c_str(), relative.c_str(), size.get()));
    }
    return true;
}

bool XwstringLess::operator()(const xwstring& a, const xwstring& b) const
{
    const char* x = a.get_utf8() ? a.get_utf8() : "";
    const char* y = b.get_utf8() ? b.get_utf8() : "";
    return std::strcmp(x, y) < 0;
}

bool json_xwstringset::Insert(const xwstring& path)
{
    if (path.IsEmpty()) return false;
    return mPaths.insert(path).second;
}
