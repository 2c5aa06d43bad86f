// The "code" and "text" of a notification's JSON text, read with json-c.
#pragma once

#include <json-c/json.h>

#include <string>
#include <utility>

// Parses the text and copies both members out as strings, a number as its digits, leaving "" for
// one that is absent or null.
inline std::pair<std::string, std::string> CodeAndText(const std::string& json)
{
    json_object* message = json_tokener_parse(json.c_str());
    json_object *code = nullptr, *text = nullptr;
    json_object_object_get_ex(message, "code", &code);
    json_object_object_get_ex(message, "text", &text);
    std::pair<std::string, std::string> fields{code ? json_object_get_string(code) : "",
                                               text ? json_object_get_string(text) : ""};
    // Frees the whole tree, code and text with it, so their characters are copied into fields
    // first.
    json_object_put(message);
    return fields;
}
