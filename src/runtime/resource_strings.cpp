/*
 * Looks up numbered texts in a table, replaces doubled marker characters with product texts, and
 * hands the results out as C, Pascal, UTF-16 or standard strings. The module getters all lead to
 * GetModuleString, which works out the id, copies the raw text and substitutes the markers. The
 * formatters use that finished text as their printf format, and BWLRString keeps its own heap copy
 * after the first load. The product texts are loaded once for the whole process, straight from the
 * table, so markers inside them are not replaced.
 */
#include "runtime/resource_strings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/string_table_data.h"
#include "runtime/text_encodings.h"

// ---- The string table ---------------------------------------------------------

int32_t ResourceStringId(int16_t module, int16_t index)
{
    // Module 4 with index 291 gives 4291, and module 1000 with index 11 gives 211. A negative
    // module passes this test too and can give a negative id, which GetModuleString treats like
    // the -1 below.
    if (module < 1000) return module * 1000 + index;
    switch (module) {
        case 1000:
            return 200 + index;
        case 1001:
            return 300 + index;
        case 1002:
            return 400 + index;
        default:
            return -1;
    }
}

const char* FindResourceString(int32_t id)
{
    const ResourceStringEntry* end = kResourceStrings + kResourceStringCount;
    // The binary search needs kResourceStrings in ascending id order; an entry out of place may
    // not be found. It yields the first entry whose id is not below the key, hence the equality
    // test that follows.
    const ResourceStringEntry* it = std::lower_bound(
        kResourceStrings, end, id, [](const ResourceStringEntry& e, int32_t key) { return e.id < key; });
    return (it != end && it->id == id) ? it->text : nullptr;
}

int LoadResourceString(int32_t id, char* buffer, size_t size)
{
    // Without this return, size - 1 would wrap to a huge bound and the terminator would be written
    // outside the buffer.
    if (size == 0) return 0;
    const char* text = FindResourceString(id);
    const size_t n = text ? strnlen(text, size - 1) : 0;
    // A missing text copies zero bytes from an empty literal, so memcpy never gets a null pointer.
    std::memcpy(buffer, text ? text : "", n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

// ---- Product markers -------------------------------------------------------------

namespace {

// The text that replaces a doubled marker, cut to capacity characters.
struct ProductSlot {
    char marker;
    int32_t id;
    size_t capacity;
    PString255 text;
};

// "@@" is the assistant's display name; the others have no text in the table.
ProductSlot gProductSlots[] = {
    {'@', 211, 255, {}},  {'#', 57346, 31, {}},  {'$', 57347, 31, {}},  {'~', 57348, 255, {}},
    {'&', 57349, 31, {}}, {'^', 57350, 255, {}}, {'?', 57351, 255, {}},
};
// The slots are written only inside this once-call and just read afterwards, so readers take no
// lock.
std::once_flag gProductStringsOnce;

// A product text: loaded into a 255-byte buffer, so at most 254 characters.
void LoadProductText(int32_t id, size_t capacity, PString255& out)
{
    char buffer[255];
    LoadResourceString(id, buffer, sizeof buffer);
    // The cast keeps capacities up to 255 intact; a larger one would wrap to a small limit.
    out.SetCStringMax(buffer, static_cast<uint8_t>(capacity));
}

// Null means that the character is no marker. A marker whose text is missing still yields a
// pointer, to an empty string, so its pair disappears from the result.
const PString255* ProductTextFor(char marker)
{
    LoadProductStrings();
    for (const ProductSlot& slot : gProductSlots)
        if (slot.marker == marker) return &slot.text;
    return nullptr;
}

// Walks `length` bytes of `text`, calling `emit` with each chunk of the result.
template <class Emit>
void ReplaceMarkers(const unsigned char* text, size_t length, Emit emit)
{
    for (size_t i = 0; i < length; ++i) {
        const PString255* product = nullptr;
        // The length test comes first so that the last byte is not compared with one past the end.
        // A doubled character without a slot, such as "ll" or "%%", is copied byte by byte. In
        // "###" the first two are replaced and the third is copied.
        if (i + 1 < length && text[i + 1] == text[i]) product = ProductTextFor(static_cast<char>(text[i]));
        if (product) {
            // Byte 0 of the Pascal string is its length, so the characters start at 1. The emitted
            // text is not scanned again.
            emit(product->Data() + 1, product->Length());
            ++i;
        } else {
            emit(text + i, 1);
        }
    }
}

}  // namespace

void LoadProductStrings()
{
    std::call_once(gProductStringsOnce, [] {
        for (ProductSlot& slot : gProductSlots)
            LoadProductText(slot.id, slot.capacity, slot.text);
    });
}

// The result can be longer than the input, so text must have room for a full 256-byte Pascal
// string, whatever its present length. It is built in a separate buffer because the source is
// still being read.
void SubstituteProductMarkers(StringPtr text)
{
    unsigned char result[256];
    size_t n = 0;
    ReplaceMarkers(text + 1, text[0], [&](const unsigned char* chunk, size_t length) {
        // Cuts the result at 255 characters: with 250 already written, a chunk of 10 adds 5, and
        // later chunks add nothing.
        const size_t take = std::min(length, 255 - n);
        std::memcpy(result + 1 + n, chunk, take);
        n += take;
    });
    result[0] = static_cast<unsigned char>(n);
    PStrCopy(text, result);
}

void SubstituteProductMarkersStd(std::string& text)
{
    std::string result;
    result.reserve(text.size());
    ReplaceMarkers(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                   [&](const unsigned char* chunk, size_t length) {
                       result.append(reinterpret_cast<const char*>(chunk), length);
                   });
    text = std::move(result);
}

void GetProductText(std::string& out)
{
    // The pointer is used unchecked because '^' has a slot in gProductSlots; that slot must stay.
    out = ProductTextFor('^')->ToStdString();
}

void LoadProductPString(PString255& out)
{
    // This text has no marker or slot, so it is read from the table again on each call.
    LoadProductText(57352, 254, out);
}

// ---- Module texts -------------------------------------------------------------------

char* GetModuleString(int16_t module, int16_t index, char* out)
{
    const int32_t id = ResourceStringId(module, index);
    // The zero fill makes a negative id come out as an empty text. The 256 bytes fit both forms:
    // 255 characters with a terminator, or with a length byte in front.
    char buffer[256] = {0};
    if (id >= 0) LoadResourceString(id, buffer, sizeof buffer);
    CToPStrInPlace(buffer);
    // Substitution works on Pascal strings, which is why the text is converted before and after
    // it.
    SubstituteProductMarkers(reinterpret_cast<StringPtr>(buffer));
    PToCStrInPlace(buffer);
    std::memcpy(out, buffer, std::strlen(buffer) + 1);
    return out;
}

void GetModulePString(int16_t module, int16_t index, StringPtr out)
{
    char text[256];
    GetModuleString(module, index, text);
    std::memcpy(out, text, std::strlen(text) + 1);
    CToPStrInPlace(out);
}

char16_t* GetModuleWString(int16_t module, int16_t index, char16_t* out)
{
    std::u16string wide;
    GetModuleWStdString(module, index, wide);
    // Leaves the last of the 256 units for the terminator.
    const size_t n = std::min<size_t>(wide.size(), 255);
    std::copy_n(wide.data(), n, out);
    out[n] = 0;
    return out;
}

void GetModuleStdString(int16_t module, int16_t index, std::string& out)
{
    char text[256];
    out = GetModuleString(module, index, text);
}

std::string GetModuleStdString(int16_t module, int16_t index)
{
    std::string text;
    GetModuleStdString(module, index, text);
    return text;
}

void GetModuleWStdString(int16_t module, int16_t index, std::u16string& out)
{
    char text[256];
    AnsiToUTF16(GetModuleString(module, index, text), out);
}

// ---- Formatting with resource texts -------------------------------------------------

namespace {

// Formats with the module text into `out`; returns false (out untouched) when
// the text is empty, else the formatter's count in `count`.
bool FormatWithModuleText(char* out, int16_t module, int16_t index, size_t size, va_list args, int& count)
{
    char format[256];
    GetModuleString(module, index, format);
    // Returning before vsnprintf is what keeps the buffer untouched for an empty text.
    if (!format[0]) return false;
    // The format comes from the table, so the compiler can't check the arguments: a changed
    // resource text must keep conversions that fit what its callers pass.
    count = std::vsnprintf(out, size, format, args);
    if (size > 0) out[size - 1] = 0;
    return true;
}

}  // namespace

int FormatModuleStringV(char* out, int16_t module, int16_t index, size_t size, va_list args)
{
    int count = 0;
    if (!FormatWithModuleText(out, module, index, size, args, count)) return -1;
    // vsnprintf returns the length the whole text needed. With size 10, nine characters fit and
    // give 9, while ten give -1 and leave the first nine in the buffer.
    if (count < 0 || static_cast<size_t>(count) >= size) return -1;
    return count;
}

int FormatModuleStringN(char* out, int16_t module, int16_t index, size_t size, ...)
{
    va_list args;
    va_start(args, size);
    const int result = FormatModuleStringV(out, module, index, size, args);
    va_end(args);
    return result;
}

int FormatModuleStringCounted(char* out, int16_t module, int16_t index, size_t size, ...)
{
    va_list args;
    va_start(args, size);
    int count = 0;
    const bool formatted = FormatWithModuleText(out, module, index, size, args, count);
    va_end(args);
    // Unlike FormatModuleStringV, this passes on the full count when the text was cut, so the
    // result can be size or more.
    return formatted ? count : -1;
}

// ---- BWLRString -------------------------------------------------------------------------

namespace {
std::mutex gRStringLoadLock;  // guards the first load of every BWLRString
const unsigned char kEmptyPString[2] = {0, 0};
}  // namespace

BWLRString::BWLRString(int16_t module, int16_t index, bool loadNow) : mModule(module), mIndex(index)
{
    if (loadNow) Load();
}

BWLRString::~BWLRString()
{
    // Ends the life of the pointers that GetPString and GetCString handed out.
    delete[] mBlock.load();
}

void BWLRString::Load()
{
    std::lock_guard<std::mutex> lock(gRStringLoadLock);
    // Two threads can both find the block missing; the second one to get the lock stops here.
    // Relaxed order is enough because the mutex already orders the two loads.
    if (mBlock.load(std::memory_order_relaxed)) return;
    Str255 text;
    GetModulePString(mModule, mIndex, text);
    // Room for the length byte, the characters and a NUL: "abc" takes 5 bytes.
    auto* block = new (std::nothrow) unsigned char[text[0] + 2u];
    // The block stays null after a failed allocation, so the next call to GetPString tries again.
    if (!block) return;
    std::memcpy(block, text, text[0] + 1u);
    block[text[0] + 1] = 0;
    // Pairs with the acquire loads in GetPString: a thread that sees the pointer also sees the
    // bytes behind it.
    mBlock.store(block, std::memory_order_release);
}

ConstStringPtr BWLRString::GetPString()
{
    if (!mBlock.load(std::memory_order_acquire)) Load();
    const unsigned char* block = mBlock.load(std::memory_order_acquire);
    // The fallback has two zero bytes, so GetCString, which skips the first, still lands on a
    // terminator.
    return block ? block : kEmptyPString;
}

const char* BWLRString::GetCString()
{
    return reinterpret_cast<const char*>(GetPString() + 1);
}

// ---- Numbers for display ---------------------------------------------------------------

void FormatSecondsHMS(uint32_t seconds, char* out)
{
    // 3725 seconds give " 1:02:05". The largest input gives "1193046:28:15", which fits the 16
    // bytes.
    std::snprintf(out, 16, "%2ld:%02ld:%02ld", static_cast<long>(seconds / 3600),
                  static_cast<long>(seconds % 3600 / 60), static_cast<long>(seconds % 60));
}

namespace {

struct ByteUnit {
    int shift;      // the unit is 2^shift bytes
    int16_t index;  // module-4 text of its format
};

// Largest unit first; K is the fallback below 2^20.
constexpr ByteUnit kByteUnits[] = {{50, 422}, {40, 421}, {30, 293}, {20, 291}, {10, 292}};

void FormatInUnits(uint64_t bytes, char* out, int precision, int largestShift)
{
    precision = std::clamp(precision, 1, 8);
    const ByteUnit* unit = &kByteUnits[std::size(kByteUnits) - 1];
    for (const ByteUnit& u : kByteUnits) {
        // The first unit reached wins, so the table must stay in descending order. K is left to
        // the fallback, which also takes counts below 1024: 512 bytes become 0.5 K.
        if (u.shift <= largestShift && bytes >= (uint64_t{1} << u.shift) && u.shift > 10) {
            unit = &u;
            break;
        }
    }
    char unitFormat[256];
    char numberFormat[64];
    GetModuleString(4, unit->index, unitFormat);  // e.g. "%%0.%dfM"
    // Formats twice: with the text shown above and precision 1, this step makes "%0.1fM", and
    // 1572864 bytes then come out as "1.5M".
    std::snprintf(numberFormat, sizeof numberFormat, unitFormat, precision);
    const double value = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << unit->shift);
    std::snprintf(out, 32, numberFormat, value);
}

}  // namespace

void FormatByteSize64(uint64_t bytes, char* out, int precision)
{
    FormatInUnits(bytes, out, precision, 50);
}

void FormatByteSize(uint32_t bytes, char* out, int precision)
{
    FormatInUnits(bytes, out, precision, 30);
}

double U64ToDouble(uint32_t low, uint32_t high)
{
    // The floating constant, 2^32, makes the multiplication run in double, so it can't overflow 32
    // bits. High 1 and low 5 give 4294967301; above 2^53 the result may be rounded.
    return high * 4294967296.0 + low;
}
