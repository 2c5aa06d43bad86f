/*
 * Converts a GUID to and from its braced text through a sixteen-byte array in the order the digits
 * are written, so that neither direction depends on how the machine stores Data1 to Data3.
 */
#include "platform/win32/guid_text.h"

#include "platform/win32/hex_digits.h"

namespace plat {
namespace {

// 32 digits, 4 hyphens and 2 braces.
constexpr size_t kBracedLength = 38;

// The sixteen bytes in text order: Data1..Data3 most significant first.
void TextOrderBytes(const GUID& guid, uint8_t (&bytes)[16])
{
    // Shifts of 24, 16, 8 and 0: 0x6D82B2EA gives 6D, 82, B2, EA.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(guid.Data1 >> (24 - 8 * i));
    bytes[4] = static_cast<uint8_t>(guid.Data2 >> 8);
    bytes[5] = static_cast<uint8_t>(guid.Data2);
    bytes[6] = static_cast<uint8_t>(guid.Data3 >> 8);
    bytes[7] = static_cast<uint8_t>(guid.Data3);
    std::memcpy(bytes + 8, guid.Data4, 8);
}

}  // namespace

std::string GuidToText(const GUID& guid)
{
    static const char kDigits[] = "0123456789ABCDEF";
    uint8_t bytes[16];
    TextOrderBytes(guid, bytes);
    std::string text = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    text += '}';
    return text;
}

bool GuidFromText(std::string_view text, GUID& out)
{
    // The length is tested first, since front() and back() need a non-empty text and the loop
    // indexes without further checks.
    if (text.size() != kBracedLength || text.front() != '{' || text.back() != '}') return false;
    uint8_t bytes[16];
    size_t byte = 0;
    // Positions 1 to 36 less four hyphens leave 16 pairs, exactly filling `bytes`; the last pair
    // is at 35 and 36.
    for (size_t i = 1; i < kBracedLength - 1;) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    GUID guid{};
    // Widened before shifting, as a byte of 0x80 or more shifted by 24 would not fit an int.
    guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    out = guid;
    return true;
}

}  // namespace plat
