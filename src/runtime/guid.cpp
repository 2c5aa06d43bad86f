/*
 * Makes random identifiers and converts them between native fields, stored bytes and text. Stored
 * bytes are the middle step for most text work: a native identifier is swapped into them before
 * its digits are written, and parsing yields them. Creation draws on plat::RandomBytes, whose
 * source a test can replace through one shared atomic pointer. Failures come back as codes that
 * GUIDErrorString puts into words.
 */
#include "runtime/guid.h"

#include "platform/win32/hex_digits.h"
#include "runtime/byte_swap.h"
#include "runtime/module_errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

namespace plat {

namespace {
std::atomic<RandomSourceForTest> gRandomSourceForTest{nullptr};
}

void SetRandomSourceForTest(RandomSourceForTest source)
{
    gRandomSourceForTest.store(source);
}

bool RandomBytes(void* buffer, size_t size)
{
    // The pointer is loaded once, so the test and the call use the same function even if another
    // thread clears the hook in between.
    if (auto source = gRandomSourceForTest.load()) return source(buffer, size);
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked: after 10 of 16, the next round asks for 6
        // at offset 10.
        ssize_t got = getrandom(bytes + done, size - done, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything, so it is repeated rather
            // than reported as a failure.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace plat

namespace {

constexpr char kNullGUIDText[] = "00000000-0000-0000-0000-000000000000";
constexpr size_t kGUIDTextLength = 36;

// Where the hyphens of the 36-character text are.
bool IsHyphenPosition(size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

// The 36-character text of the stored bytes, in the requested case.
std::string StoredToText(const GUIDBytes& stored, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(kGUIDTextLength);
    for (size_t i = 0; i < stored.size(); ++i) {
        // These are byte indexes, while IsHyphenPosition counts characters: 6 bytes are 12 digits
        // plus the earlier hyphen, which is position 13.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[stored[i] >> 4];
        text += digits[stored[i] & 0x0F];
    }
    return text;
}

}  // namespace

GUIDBytes GUIDToStored(const GUID& guid)
{
    GUID swapped = guid;
    // Only the three integer fields depend on byte order; Data4 is bytes already and is copied as
    // it stands. On a little-endian machine Data1 0x12345678 is thus stored as 12 34 56 78.
    swapped.Data1 = HostToBig32(guid.Data1);
    swapped.Data2 = HostToBig16(guid.Data2);
    swapped.Data3 = HostToBig16(guid.Data3);
    GUIDBytes stored;
    std::memcpy(stored.data(), &swapped, stored.size());
    return stored;
}

GUID GUIDFromStored(const GUIDBytes& stored)
{
    GUID guid;
    std::memcpy(&guid, stored.data(), sizeof guid);
    guid.Data1 = HostToBig32(guid.Data1);  // the swap is its own inverse
    guid.Data2 = HostToBig16(guid.Data2);
    guid.Data3 = HostToBig16(guid.Data3);
    return guid;
}

void GUIDErrorString(uint32_t code, char* text)
{
    // The buffer must be non-null and hold 256 characters; code 0 leaves it as the empty text.
    text[0] = '\0';
    switch (code) {
        case 0:
            return;
        case kGUIDCreateFailed:
            std::snprintf(text, 256, "No unique identifier could be made: the system's random source failed.");
            return;
        case kGUIDConversionFailed:
            std::snprintf(text, 256,
                          "The text is not a unique identifier of the form "
                          "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.");
            return;
        default:
            std::snprintf(text, 256, "Unique identifier error %d.", static_cast<int>(CodeOfError(code)));
            return;
    }
}

uint32_t CreateGUID(GUID* out)
{
    GUID guid{};
    if (!plat::RandomBytes(&guid, sizeof guid)) {
        *out = GUID{};
        return kGUIDCreateFailed;
    }
    // The mask works on the native value, so it has to come before any swap: 0xABCD becomes
    // 0x4BCD, and the third text group starts with 4.
    guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);   // version 4
    // The top two bits become 10, so 0xFF turns into 0xBF and the fourth text group starts with 8,
    // 9, a or b.
    guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    *out = guid;
    return 0;
}

uint32_t CreateGUIDString(char* buffer, uint16_t size)
{
    if (buffer == nullptr || size == 0) return 0;
    // Clearing comes before creation, so a failure leaves the empty text in the buffer.
    std::memset(buffer, 0, size);
    GUID guid;
    if (uint32_t err = CreateGUID(&guid)) return err;
    const std::string text = StoredToText(GUIDToStored(guid), false);
    // Size is at least 1 here, so the subtraction cannot wrap. The whole text needs a size of 37;
    // a size of 10 keeps 9 characters.
    const size_t n = std::min<size_t>(text.size(), size - 1u);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 0;
}

uint32_t GUIDToString(const GUIDBytes& stored, std::string& out)
{
    out = StoredToText(stored, true);
    return 0;
}

uint32_t StringToGUID(const std::string& text, GUIDBytes& out)
{
    // With the length fixed at 36 and an even number of digits in each group, i meets every hyphen
    // position exactly, text[i + 1] stays in range and 16 bytes are filled.
    if (text.size() != kGUIDTextLength) return kGUIDConversionFailed;
    GUIDBytes parsed{};
    size_t byte = 0;
    for (size_t i = 0; i < kGUIDTextLength;) {
        if (IsHyphenPosition(i)) {
            if (text[i] != '-') return kGUIDConversionFailed;
            ++i;
            continue;
        }
        const int high = plat::HexDigitValue(text[i]);
        const int low = plat::HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return kGUIDConversionFailed;
        parsed[byte++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    // Assigned only after the whole text has parsed, which keeps the caller's value intact on each
    // error return.
    out = parsed;
    return 0;
}

bool IsNullGUIDString(const std::string& text)
{
    return text.empty() || text == kNullGUIDText;
}

void GUIDToWString(const GUID& guid, std::u16string& out)
{
    // The text is plain ASCII, so widening each char gives the right UTF-16 unit.
    const std::string text = plat::GuidToText(guid);
    out.assign(text.begin(), text.end());
}

bool GUIDEqual(const GUID& a, const GUID& b)
{
    return a == b;
}

bool GUIDEqual(const GUIDBytes& a, const GUIDBytes& b)
{
    return a == b;
}
