// The bytes of a length-prefixed string, for comparing with a std::string in
// tests.
#pragma once

#include <string>

#include "runtime/pascal_strings.h"

inline std::string PascalText(ConstStringPtr text)
{
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}
