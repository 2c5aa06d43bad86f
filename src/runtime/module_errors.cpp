/*
 * Raises 32-bit error codes as exceptions, reads them back at catch sites and turns them into
 * text. For text, the dispatcher takes the module number from the code, copies that module's entry
 * out of a table and calls the function in it. Module 6 by default reads a ring of ten recently
 * saved texts, found by serial. Table and ring are each created on first use and guarded by their
 * own mutex.
 */
#include "runtime/module_errors.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "runtime/guid.h"
#include "runtime/pascal_strings.h"
#include "runtime/resource_strings.h"

// ---- Throwing -----------------------------------------------------------------

void ThrowVDException(const char* callText, const char* functionName, uint32_t code)
{
    // Eight hex digits and the NUL fit. Leading zeros are not printed: 0x00050003 reads as
    // 0x50003.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
    std::string message = "Exception: ";
    message += callText ? callText : "";
    message += " in ";
    message += functionName ? functionName : "";
    message += " returned 0x";
    message += hex;
    throw CVDException(std::move(message), code);
}

void ThrowIfError(uint32_t code)
{
    if (code != 0) throw code;
}

uint32_t CodeOfCurrentException(uint32_t otherwise) noexcept
{
    // Must come first: a bare throw with no exception in flight ends the program through
    // std::terminate.
    if (!std::current_exception()) return otherwise;
    try {
        throw;
    } catch (const CVDException& e) {
        return e.GetCode();
    } catch (uint32_t code) {
        // Matches the exact type only, so a thrown plain int falls through to `otherwise`.
        return code;
    } catch (...) {
        return otherwise;
    }
}

// ---- The tool error text ring -----------------------------------------------------

namespace {

// Serials 3, 13 and 23 share slot 3, so the slot records which one it holds; `used` tells an
// untouched slot from a real serial 0.
struct ToolTextSlot {
    bool used = false;
    uint16_t serial = 0;
    int16_t number = 0;
    Str255 text = {0};
};

struct ToolTextRing {
    std::mutex lock;
    std::array<ToolTextSlot, kToolTextSlots> slots;
    uint16_t nextSerial = 0;
};

ToolTextRing& Ring()
{
    // Never deleted, so the mutex and slots outlive static destruction.
    static ToolTextRing* const ring = new ToolTextRing();
    return *ring;
}

}  // namespace

uint16_t save_module_error_string(int16_t number, const unsigned char* ptext)
{
    ToolTextRing& ring = Ring();
    std::lock_guard<std::mutex> lock(ring.lock);
    const uint16_t serial = ring.nextSerial;
    ToolTextSlot& slot = ring.slots[serial % kToolTextSlots];
    slot.used = true;
    slot.serial = serial;
    slot.number = number;
    if (ptext) {
        PStrCopy(slot.text, ptext);
    } else {
        slot.text[0] = 0;
    }
    // The limit 32760 is a multiple of the ten slots, so the rotation survives the wrap: 32759
    // uses slot 9 and the next serial, 0, uses slot 0.
    ring.nextSerial = (serial == kToolTextSerialLimit - 1) ? 0 : serial + 1;
    return serial;
}

bool lookup_module_error_string(uint16_t serial, int16_t* number, unsigned char* ptext)
{
    ToolTextRing& ring = Ring();
    std::lock_guard<std::mutex> lock(ring.lock);
    const int b = serial, c = ring.nextSerial;
    // Counts how many saves ago the serial was handed out. With nextSerial 3, serial 1 gives 2,
    // serial 32755 gives 5 + 3 = 8 across the wrap, and serial 3 itself gives 32760 and is
    // refused.
    const int distance = b < c ? c - b : (kToolTextSerialLimit - b) + c;
    if (distance < 1 || distance > kToolTextSlots) return false;
    const ToolTextSlot& slot = ring.slots[serial % kToolTextSlots];
    // A serial that was never handed out is not kept either.
    if (!slot.used || slot.serial != serial) return false;
    if (number) *number = slot.number;
    if (ptext) PStrCopy(ptext, slot.text);
    return true;
}

void ToolRingErrorString(uint32_t code, char* text)
{
    text[0] = 0;
    int16_t number = 0;
    Str255 saved;
    if (!lookup_module_error_string(static_cast<uint16_t>(code & 0xFFFFu), &number, saved)) return;
    PToCStrInPlace(saved);
    std::memcpy(text, saved, std::strlen(reinterpret_cast<char*>(saved)) + 1);
}

// ---- The module text dispatcher --------------------------------------------------------

namespace {

// Sizes the table, which Lookup indexes without a bounds check, so no module listed in HasText may
// exceed it.
constexpr int kHighestTextModule = 42;

// The modules that have a text function.
constexpr bool HasText(int module)
{
    switch (module) {
        case 1:
        case 2:
        case 3:
        case 5:
        case 6:
        case 7:
        case 9:
        case 11:
        case 17:
        case 19:
        case 25:
        case 26:
        case 27:
        case 29:
        case 30:
        case 37:
        case 39:
        case 40:
        case 42:
            return true;
        default:
            return false;
    }
}

void ServerMessageText(uint32_t code, char* text)
{
    // The low 16 bits are read as signed: 0x002AFFFF asks for string code -1.
    GetModuleString(42, CodeOfError(code), text);
}

// At most one of the two is set; with neither, the module's text stays empty.
struct TextEntry {
    ModuleTextFunction text;
    ModuleStringFunction string;
};

ModuleTextFunction DefaultTextFunction(int module)
{
    if (module == 6) return ToolRingErrorString;
    if (module == 40) return GUIDErrorString;
    if (module == 42) return ServerMessageText;
    return {};
}

struct TextTable {
    std::mutex lock;
    std::array<TextEntry, kHighestTextModule + 1> entries;
    TextTable()
    {
        for (int m = 0; m <= kHighestTextModule; ++m)
            entries[m].text = DefaultTextFunction(m);
    }
};

TextTable& Table()
{
    static TextTable* const table = new TextTable();
    return *table;
}

// Returns a copy, so the function being called stays alive even if another thread registers a
// replacement meanwhile.
TextEntry Lookup(int module)
{
    TextTable& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    return table.entries[module];
}

}  // namespace

bool RegisterModuleTextFunction(int16_t module, ModuleTextFunction function)
{
    if (!HasText(module)) return false;
    TextTable& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    TextEntry& entry = table.entries[module];
    entry.string = nullptr;
    entry.text = function ? std::move(function) : DefaultTextFunction(module);
    return true;
}

bool RegisterModuleStringFunction(int16_t module, ModuleStringFunction function)
{
    if (!HasText(module)) return false;
    TextTable& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    TextEntry& entry = table.entries[module];
    // Tests `function` before the next line moves it away; the two lines cannot be swapped.
    entry.text = function ? ModuleTextFunction{} : DefaultTextFunction(module);
    entry.string = std::move(function);
    return true;
}

void request_module_error_string(uint32_t code, char* text)
{
    constexpr size_t kTextSize = 256;
    text[0] = 0;
    const int16_t module = ModuleOfError(code);
    if (module == 0) return;
    if (!HasText(module)) {
        // The module number is signed but the code is printed unsigned: 0x80004005 shows as
        // [-32768,16389].
        std::snprintf(text, kTextSize, "Unknown module [%d,%d] passed to request_module_error_string()",
                      static_cast<int>(module), static_cast<int>(code & 0xFFFFu));
        return;
    }
    // Called outside the table's lock: a text function may ask for another
    // module's text.
    const TextEntry entry = Lookup(module);
    if (entry.string) {
        std::string answer;
        entry.string(code, answer);
        // The count includes the NUL: a 5-character answer passes 6, a 300-character one 256.
        StrNCopyTerminated(text, answer.c_str(), std::min(answer.size() + 1, kTextSize));
    } else if (entry.text) {
        entry.text(code, text);
        // Ends the text only within the buffer; a text function must itself keep to 256 bytes.
        text[kTextSize - 1] = 0;
    }
}

std::string ModuleErrorText(uint32_t code)
{
    char text[256] = {};
    request_module_error_string(code, text);
    return text;
}
