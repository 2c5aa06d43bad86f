// The security preference "SSL.Config": which private key and certificate are
// in use and the passwords of the keys, kept across starts in the database's
// preferences.
//
// Stored text (UTF-8, every line ended by a line feed):
//   1 "2" (the version)          5 the generated key's password, sealed
//   2 own certificate in use "0"/"1"   6 own key's password stored "0"/"1"
//   3 private-key file path      7 own key's password (or "<none>"), sealed
//   4 certificate file path
// Sealed means SealSecret of runtime/secret_at_rest.h: the password is never
// stored in the clear, and a sealed text that does not open (another user's
// key, an altered text, an older form) reads as an empty password, which the
// key validation then refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kSecurityPrefsId = "SSL.Config";
inline constexpr const char* kNoUserPassword = "<none>";

struct tSecurityPrefs {
    tSecurityPrefs() = default;
    tSecurityPrefs(const tSecurityPrefs&) = delete;
    tSecurityPrefs& operator=(const tSecurityPrefs&) = delete;
    ~tSecurityPrefs();

    uint32_t mVersion = 0;                   // 2 when this system writes it; 0 is an empty record
    bool mVerifiedCertificateInUse = false;  // the user's own key and certificate are in use
    std::u16string mPrivateKeyFilePath;
    std::u16string mCertificateFilePath;
    std::string mAutoPrivateKeyPassword;  // clear, in memory only
    bool mUserPrivateKeyFileSaved = false;
    std::string mUserPrivateKeyPassword;  // clear, in memory only
};

// Parses the stored text into `prefs`. A version of 0 leaves the record as it
// was. A text that ends early or holds a malformed item is no error: later
// paths and passwords become empty, later numbers and flags keep their value.
// Always 0.
[[nodiscard]] uint32_t kq_authen_read_security_prefs(std::string_view text, tSecurityPrefs& prefs);

// The stored text of `prefs` (passwords sealed): 0, or the sealing error.
[[nodiscard]] uint32_t kq_authen_format_security_prefs(const tSecurityPrefs& prefs, std::string& text);

// Stores `prefs`; with `updateGlobals` the module state takes its paths and
// password (kq_authen_update_globals_from_prefs). Then validates the private
// key in use with the module's password: its error is the result (the
// preference is stored all the same).
[[nodiscard]] uint32_t kq_authen_write_security_prefs(const tSecurityPrefs& prefs, bool updateGlobals);

// The module's key path and certificate path from `prefs`; its password too,
// when the generated identity is in use or the own key's password is stored.
[[nodiscard]] uint32_t kq_authen_update_globals_from_prefs(const tSecurityPrefs& prefs);

// Reads the stored preference: `exists` false when there is none.
[[nodiscard]] uint32_t kq_authen_load_security_prefs(tSecurityPrefs& prefs, bool& exists);
