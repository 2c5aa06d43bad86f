// One member of a JSON text, for tests that read what a host handed a page.
#pragma once

#include <json-c/json.h>

#include <string>

// A text member as it stands, any other member in its JSON form ("true",
// "12"); "" when the text is not JSON or has no such member.
inline std::string JsonMember(const std::string& json, const char* key)
{
    json_object* parsed = json_tokener_parse(json.c_str());
    json_object* value = nullptr;
    std::string member;
    if (parsed && json_object_object_get_ex(parsed, key, &value))
        member = json_object_get_type(value) == json_type_string ? json_object_get_string(value)
                                                                  : json_object_to_json_string(value);
    json_object_put(parsed);
    return member;
}
