// Engine error codes, the exception type, the ring of connection-tool error
// texts, and the dispatcher that turns any code into its module's text.
//
// An error code is 32 bits: the module number in bits 31-16, the module's own
// code in bits 15-0 (negative codes as 16-bit two's complement). 0 is success.
//
// Catch sites: a CVDException gives its code, a bare thrown uint32_t gives
// itself, anything else gives the catching module's generic code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

constexpr uint32_t SET_MODULE_ERROR(int module, int code)
{
    return (static_cast<uint32_t>(module) << 16) | (static_cast<uint32_t>(code) & 0xFFFFu);
}
constexpr int16_t ModuleOfError(uint32_t code)
{
    return static_cast<int16_t>(code >> 16);
}
constexpr int16_t CodeOfError(uint32_t code)
{
    return static_cast<int16_t>(code & 0xFFFFu);
}

enum : int {
    kMODULE_DB = 1,
    kMODULE_FILESYS = 3,
    kMODULE_CM = 5,
    kMODULE_PSD = 9,
    kMODULE_ADDFILES = 11,
};

class CVDException {
public:
    CVDException(std::string message, uint32_t code) : mMessage(std::move(message)), mCode(code) {}
    uint32_t GetCode() const { return mCode; }
    const std::string& GetMessage() const { return mMessage; }
    const char* what() const { return mMessage.c_str(); }

private:
    std::string mMessage;
    uint32_t mCode;
};

// Throws CVDException(code, "Exception: <call> in <function> returned 0x<hex>").
[[noreturn]] void ThrowVDException(const char* callText, const char* functionName, uint32_t code);
// Throws the bare code when it is not 0.
void ThrowIfError(uint32_t code);
// The one catch-site ladder: inside a catch block, the code of the exception
// in flight (a CVDException's code, a bare uint32_t itself, anything else
// `otherwise`); outside any catch block, `otherwise`.
//
//     } catch (...) {
//         return CodeOfCurrentException(kMyModuleUnhandled);
//     }
uint32_t CodeOfCurrentException(uint32_t otherwise) noexcept;

// ---- Text of an error code ---------------------------------------------------

// Fills `text` (256 bytes) with the code's text, NUL-terminated; never fails.
void request_module_error_string(uint32_t code, char* text);
// The same text as a string.
std::string ModuleErrorText(uint32_t code);

// A module's text function: fills the 256-byte buffer (it starts empty).
using ModuleTextFunction = std::function<void(uint32_t code, char* text)>;
// A module's text function that answers a string (the dispatcher keeps 255 characters).
using ModuleStringFunction = std::function<void(uint32_t code, std::string& text)>;

// Registers the text function of a module that has one (1, 2, 3, 5, 6, 7, 9,
// 11, 17, 19, 25, 26, 27, 29, 30, 37, 39, 40, 42); an empty function removes
// it and restores the built-in default (6: the tool text ring; 40: the
// identifier functions' texts; 42: string 42000 + code). Every module that
// raises codes is among them, so that no code reads as an unknown module.
// Returns false for a module that has no text.
bool RegisterModuleTextFunction(int16_t module, ModuleTextFunction function);
bool RegisterModuleStringFunction(int16_t module, ModuleStringFunction function);

// ---- The tool error text ring ------------------------------------------------------

inline constexpr uint16_t kToolTextSerialLimit = 32760;
inline constexpr int kToolTextSlots = 10;

// Keeps (number, Pascal text) and returns its serial (0 .. 32759, then 0 again).
uint16_t save_module_error_string(int16_t number, const unsigned char* ptext);
// True and both outputs filled (the text as a Pascal string, 256 bytes) while
// the serial is among the last ten saved; false and the outputs untouched otherwise.
bool lookup_module_error_string(uint16_t serial, int16_t* number, unsigned char* ptext);

// Module 6's text: the ring's text under the serial in the low 16 bits, empty
// once it has been overwritten.
void ToolRingErrorString(uint32_t code, char* text);
