/*
 * Turns an error code of the security module into its text: codes 1 to 27 go through an index
 * table, other codes into a numbered fallback text.
 */
#include <cstring>

#include "runtime/resource_strings.h"
#include "security/security_errors.h"

namespace {

// The string index of each module code 1 to 27.
constexpr int16_t kCodeStrings[28] = {0,  6,  9,  10, 11, 12, 13, 15, 17, 18, 19, 20, 21, 27,
                                      29, 38, 32, 36, 37, 39, 43, 46, 50, 51, 52, 53, 54, 55};

}  // namespace

void kq_authen_RequestErrorString(uint32_t code, char* text)
{
    const int16_t number = CodeOfError(code);
    // Slot 0 only fills the table, so the code itself is the index: code 15 gives string 38.
    if (number >= 1 && number <= 27) {
        GetModuleString(kMODULE_AUTHEN, kCodeStrings[number], text);
        return;
    }
    text[0] = '\0';
    // A failed format leaves an empty text. The caller's buffer must hold 256 bytes.
    if (FormatModuleStringN(text, kMODULE_AUTHEN, 5, 256, static_cast<int>(number)) < 0) text[0] = '\0';
}
