// Error codes of the security module (module 39) and their texts.
//
// A code is 0x27nnnn: module 39 in the high 16 bits, the module's own number
// in the low 16 bits. The module also passes file-layer codes (module 3) on
// unchanged. kq_authen_RequestErrorString is registered as module 39's text
// function by kq_authen_init (security_module.h).
//
//   char text[256];
//   kq_authen_RequestErrorString(kAuthenErr_ConfigVersion, text);
#pragma once

#include <cstdint>

#include "runtime/module_errors.h"

inline constexpr int16_t kMODULE_AUTHEN = 39;

constexpr uint32_t AuthenError(int number)
{
    return SET_MODULE_ERROR(kMODULE_AUTHEN, number);
}

inline constexpr uint32_t kAuthenErr_Unhandled = AuthenError(1);         // unexpected exception
inline constexpr uint32_t kAuthenErr_ConfigMissing = AuthenError(2);     // "openssl.cfg" missing
inline constexpr uint32_t kAuthenErr_ConfigParse = AuthenError(3);       // "openssl.cfg" unreadable or bad section
inline constexpr uint32_t kAuthenErr_Bio = AuthenError(4);               // no file BIO
inline constexpr uint32_t kAuthenErr_RandomNotSeeded = AuthenError(5);   // random generator not seeded
inline constexpr uint32_t kAuthenErr_KeyTooShort = AuthenError(6);       // configured key size below 384 bits
inline constexpr uint32_t kAuthenErr_KeyGeneration = AuthenError(7);     // key not made or not written
inline constexpr uint32_t kAuthenErr_Certificate = AuthenError(8);       // certificate not made or not written
inline constexpr uint32_t kAuthenErr_DNSectionMissing = AuthenError(9);  // subject-field section missing
inline constexpr uint32_t kAuthenErr_DNFieldInvalid = AuthenError(10);   // a subject default above 255 bytes
inline constexpr uint32_t kAuthenErr_DNFieldAdd = AuthenError(11);       // a subject field refused
inline constexpr uint32_t kAuthenErr_DNEmpty = AuthenError(12);          // no subject field at all
inline constexpr uint32_t kAuthenErr_LoadCertificate = AuthenError(13);  // a certificate file unreadable
inline constexpr uint32_t kAuthenErr_ImportCopy = AuthenError(14);       // copy into the root folder failed
inline constexpr uint32_t kAuthenErr_LoadPrivateKey = AuthenError(15);   // key unreadable or failing its check
inline constexpr uint32_t kAuthenErr_ConfigCorrupt = AuthenError(17);    // "configVersion" missing
inline constexpr uint32_t kAuthenErr_ConfigVersion = AuthenError(18);    // "configVersion" below 1
inline constexpr uint32_t kAuthenErr_StartDate = AuthenError(19);        // "default_startdate" not UTCTime
inline constexpr uint32_t kAuthenErr_ImportExpired = AuthenError(20);    // importing an expired certificate
inline constexpr uint32_t kAuthenErr_InitFailed = AuthenError(21);       // the set-up failed
inline constexpr uint32_t kAuthenErr_NoMemory = AuthenError(-108);       // out of memory

// File-layer codes this module gives.
inline constexpr uint32_t kAuthenFileErr_NoPassword = 0x30003;  // the key's password was not given
inline constexpr uint32_t kAuthenFileErr_CannotOpen = 0x3FFDA;  // a key or certificate file would not open

// Fills `text` (256 bytes) with the text of a module-39 code: strings 39006 to
// 39055 for the numbers 1 to 27 (product markers replaced, "%s" left as it
// stands), else "Unknown error with security module, rc = %d" with the
// number read as a signed 16-bit value.
void kq_authen_RequestErrorString(uint32_t code, char* text);
