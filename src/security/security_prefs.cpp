/*
 * Turns the security record into stored text and back, and carries a stored record into the
 * running module. Loading fetches the preference, parses it line by line and opens the sealed
 * passwords; writing seals them, stores the text, updates the module's paths and password if
 * asked, and then tests the key in use. The order in a write matters, because the test takes its
 * password from the module state and not from the record. Clear passwords are wiped when a record
 * is destroyed.
 */
#include "security/security_prefs.h"

#include <cstring>
#include <sstream>

#include "database/db_prefs.h"
#include "filesystem/fs_paths.h"
#include "runtime/debug_log.h"
#include "runtime/mem_blocks.h"
#include "runtime/secret_at_rest.h"
#include "runtime/text_encodings.h"
#include "security/security_debug.h"
#include "security/security_errors.h"
#include "security/security_io.h"
#include "security/security_module.h"

namespace {

// Never the passwords: only whether each is set.
void TraceRecord(const char* function, const tSecurityPrefs& prefs)
{
    // Skips building the text when nobody would see it.
    if (!debugLog_IsEnabled(kDebugModule, 6)) return;
    std::ostringstream text;
    text << function << "\n     mVerifiedCertificateInUse = " << (prefs.mVerifiedCertificateInUse ? "true" : "false")
         << "\n     " << SystemPath(prefs.mPrivateKeyFilePath) << "\n     " << SystemPath(prefs.mCertificateFilePath)
         << "\n     auto private key password: " << (prefs.mAutoPrivateKeyPassword.empty() ? "(empty)" : "(set)")
         << "\n     mUserPrivateKeyFileSaved = " << (prefs.mUserPrivateKeyFileSaved ? "true" : "false")
         << "\n     user private key password: " << (prefs.mUserPrivateKeyPassword.empty() ? "(empty)" : "(set)")
         << "\n";
    debugLog(kDebugModule, 6, text.str());
}

// Reads an unsigned decimal number; false (value kept) when there is none.
bool ReadNumber(std::istream& in, uint32_t& value)
{
    unsigned long number = 0;
    // A failed read leaves the stream in its failed state, so the reads after it fail as well.
    if (!(in >> number)) return false;
    value = static_cast<uint32_t>(number);
    return true;
}

bool ReadFlag(std::istream& in, bool& flag)
{
    // Starts from the present flag, which is kept when no number follows. Any number other than 0
    // reads as true.
    uint32_t value = flag ? 1 : 0;
    if (!ReadNumber(in, value)) return false;
    flag = value != 0;
    return true;
}

// Skips white space, then takes the rest of the line.
void ReadPathLine(std::istream& in, std::u16string& path)
{
    path.clear();
    // Reading a number stops in front of its line feed. Without skipping that first, getline would
    // return an empty line instead of the path. Blanks inside a path are kept.
    std::string line;
    in >> std::ws;
    if (!std::getline(in, line)) return;
    if (!UTF8ToUTF16(line, path)) path.clear();
}

// One white-space-delimited word, opened; empty when it does not open.
void ReadSealedWord(std::istream& in, std::string& password)
{
    // Wiped first, so each early return leaves an empty password and not the previous one.
    security_io::Wipe(password);
    std::string word;
    if (!(in >> word)) return;
    // A text that opens to more than 255 characters is refused like one that does not open. The
    // stream stays good in both cases, so the lines after it are still read.
    if (OpenSecret(word, password) != 0 || password.size() > 255) security_io::Wipe(password);
}

}  // namespace

tSecurityPrefs::~tSecurityPrefs()
{
    security_io::Wipe(mAutoPrivateKeyPassword);
    security_io::Wipe(mUserPrivateKeyPassword);
}

uint32_t kq_authen_read_security_prefs(std::string_view text, tSecurityPrefs& prefs)
{
    debugLog(kDebugModule, 1, "kq_authen_read_security_prefs\n");
    std::istringstream in{std::string(text)};
    // Read into a local first, so that a version of 0 can return with the record untouched.
    uint32_t version = prefs.mVersion;
    const bool haveVersion = ReadNumber(in, version);
    if (haveVersion && version == 0) return 0;
    prefs.mVersion = version;
    bool good = haveVersion && ReadFlag(in, prefs.mVerifiedCertificateInUse);
    // Once the text fails, every later path and password reads as empty.
    if (!good) in.setstate(std::ios::failbit);
    ReadPathLine(in, prefs.mPrivateKeyFilePath);
    ReadPathLine(in, prefs.mCertificateFilePath);
    ReadSealedWord(in, prefs.mAutoPrivateKeyPassword);
    // Read only if the sealed word was there. After an earlier failure the flag keeps its value.
    if (in) good = ReadFlag(in, prefs.mUserPrivateKeyFileSaved);
    if (!good) in.setstate(std::ios::failbit);
    ReadSealedWord(in, prefs.mUserPrivateKeyPassword);
    TraceRecord("kq_authen_read_security_prefs", prefs);
    return 0;
}

uint32_t kq_authen_format_security_prefs(const tSecurityPrefs& prefs, std::string& text)
{
    std::string autoSealed, userSealed;
    // Both passwords are sealed before any text is built, so on an error the caller's `text` is
    // unchanged.
    if (const int rc = SealSecret(prefs.mAutoPrivateKeyPassword, autoSealed); rc != 0) return static_cast<uint32_t>(rc);
    if (const int rc = SealSecret(prefs.mUserPrivateKeyPassword, userSealed); rc != 0) return static_cast<uint32_t>(rc);
    std::ostringstream out;
    // The version written is fixed and does not come from the record's mVersion.
    out << "2\n"
        << (prefs.mVerifiedCertificateInUse ? 1 : 0) << '\n'
        << SystemPath(prefs.mPrivateKeyFilePath) << '\n'
        << SystemPath(prefs.mCertificateFilePath) << '\n'
        << autoSealed << '\n'
        << (prefs.mUserPrivateKeyFileSaved ? 1 : 0) << '\n'
        << userSealed << '\n';
    text = out.str();
    return 0;
}

uint32_t kq_authen_write_security_prefs(const tSecurityPrefs& prefs, bool updateGlobals)
{
    debugLog(kDebugModule, 1, "kq_authen_write_security_prefs\n");
    TraceRecord("kq_authen_write_security_prefs", prefs);
    try {
        std::string text;
        if (const uint32_t rc = kq_authen_format_security_prefs(prefs, text); rc != 0) return rc;
        if (const int32_t rc =
                prf_write_var_len_pref(kSecurityPrefsId, text.data(), static_cast<uint32_t>(text.size()));
            rc != 0)
            return static_cast<uint32_t>(rc);
        // Comes before the check because the check reads the module's password. Without the update
        // the key in the record is tried with the password the module already had.
        if (updateGlobals) {
            if (const uint32_t rc = kq_authen_update_globals_from_prefs(prefs); rc != 0) return rc;
        }
        std::string password;
        kq_authen_get_private_key_password(password);
        uint32_t rc = kq_authen_validate_private_key_file(prefs.mPrivateKeyFilePath, password);
        // A key that opens but belongs to another certificate serves no TLS
        // connection either.
        if (rc == 0 && !password.empty())
            rc = kq_authen_validate_key_pair(prefs.mPrivateKeyFilePath, prefs.mCertificateFilePath, password, false);
        security_io::Wipe(password);
        if (rc != 0) debugLog(kDebugModule, 6, "   - FAILED TO VALIDATE PRIVATE KEY FILE\n");
        return rc;
    } catch (const CVDException& e) {
        // A key that does not load arrives as an exception and is turned into a code here, so
        // callers see one kind of error.
        debugLog(kDebugModule, 6, "   - FAILED TO VALIDATE PRIVATE KEY FILE\n");
        return e.GetCode();
    } catch (uint32_t code) {
        return code;
    } catch (...) {
        return kAuthenErr_Unhandled;
    }
}

uint32_t kq_authen_update_globals_from_prefs(const tSecurityPrefs& prefs)
{
    debugLog(kDebugModule, 1, "kq_authen_update_globals_from_prefs\n");
    debugLog(kDebugModule, 6, "   - updating globals after writing prefs.\n");
    kq_authen_set_private_key_file_path(prefs.mPrivateKeyFilePath);
    // With the own key in use and its password not stored, the module keeps the password it has,
    // which the set-up may just have asked for; the record holds no usable one. If the generated
    // identity is in use, its password is taken whatever the saved flag says.
    if (prefs.mUserPrivateKeyFileSaved || !prefs.mVerifiedCertificateInUse)
        kq_authen_set_private_key_password(prefs.mVerifiedCertificateInUse ? prefs.mUserPrivateKeyPassword
                                                                           : prefs.mAutoPrivateKeyPassword);
    kq_authen_set_certificate_file_path(prefs.mCertificateFilePath);
    return 0;
}

uint32_t kq_authen_load_security_prefs(tSecurityPrefs& prefs, bool& exists)
{
    void* bytes = nullptr;
    uint32_t count = 0;
    exists = false;
    // The block that is read belongs to this function and is released on each way out, including
    // the error.
    if (const int32_t rc = prf_read_var_len_pref(kSecurityPrefsId, bytes, count); rc != 0) {
        DisposeMemPtr(bytes);
        return static_cast<uint32_t>(rc);
    }
    // An empty preference counts as none: `exists` stays false and the record is not touched.
    if (!bytes || count == 0) {
        DisposeMemPtr(bytes);
        return 0;
    }
    exists = true;
    std::string text(static_cast<const char*>(bytes), count);
    DisposeMemPtr(bytes);
    const uint32_t rc = kq_authen_read_security_prefs(text, prefs);
    security_io::Wipe(text);
    return rc;
}
