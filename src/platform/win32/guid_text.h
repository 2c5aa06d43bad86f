// The GUID structure of the Win32 interfaces, and its registry text form
// "{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}" (braces, upper-case hexadecimal,
// the fields as numbers: Data1, Data2, Data3, then the eight bytes of Data4).
//
//     GUID clsid;
//     if (plat::GuidFromText("{6d82b2ea-fabe-4033-aaa7-8abbcfcd1ebd}", clsid)) ...
//     std::string key = "CLSID\\" + plat::GuidToText(clsid);
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace plat {

// The 38-character braced upper-case text.
std::string GuidToText(const GUID& guid);

// Parses the braced text (hex digits of either case). False, with `out`
// unchanged, for anything else: no braces, wrong length, misplaced hyphens.
[[nodiscard]] bool GuidFromText(std::string_view text, GUID& out);

}  // namespace plat
