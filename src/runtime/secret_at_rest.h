// Secrets at rest: the one place that turns a password the engine must keep
// (a contact's server password, the private key's password) into a form that
// may be stored in the database or the registry store, and back.
//
// The sealed form is "vds1:" followed by base64 of nonce (12 bytes), tag
// (16 bytes) and the AES-256-GCM cipher text of the UTF-8 secret. The key is
// 32 random bytes, made on first use and kept in the file "secret.key" in the
// configuration folder (plat::ConfigDir(); mode 0600 in a 0700 folder; never
// read through a symbolic link). A sealed text opens only with the key of the
// user that sealed it; a changed byte, a cut text or another key is refused.
//
//   std::string sealed, clear;
//   if (SealSecret("hunter2", sealed) == 0) { /* store `sealed` */ }
//   if (OpenSecret(sealed, clear) == 0) { /* use `clear`, then forget it */ }
//
// Thread-safe. The key is read once per process and kept in memory; tests that
// move VONDREL_CONFIG_DIR call ForgetSecretKey().
#pragma once

#include <string>
#include <string_view>

// Codes of this module (0 is success).
constexpr int kSecretKeyUnavailable = 0x00010101;  // the key file cannot be made, read or trusted
constexpr int kSecretMalformed = 0x00010102;       // not a sealed text of this form
constexpr int kSecretRejected = 0x00010103;        // authentication failed: altered, or another key
constexpr int kSecretCryptoFailure = 0x00010104;   // the cipher library failed

// Seals `clear` into `sealed` (replaced). An empty secret seals to an empty text.
[[nodiscard]] int SealSecret(std::string_view clear, std::string& sealed);

// Opens a text made by SealSecret into `clear` (replaced; left empty on failure).
// An empty text opens to an empty secret.
[[nodiscard]] int OpenSecret(std::string_view sealed, std::string& clear);

// Whether `text` has the sealed form's prefix (a stored value written before
// sealing existed does not).
bool IsSealedSecret(std::string_view text);

// Drops the key kept in memory; the next call reads or makes the key file again.
void ForgetSecretKey();
