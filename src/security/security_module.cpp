// The security module: state and paths, the set-up of the security folder,
// the decision to make a new identity and the validation of the private key.
//
// Divisions: module state and accessors; paths; life cycle; set-up; decision
// and key validation.
#include "security/security_module.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "database/db_core.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "runtime/security_folder_services.h"
#include "runtime/text_encodings.h"
#include "security/key_generation.h"
#include "security/root_cas.h"
#include "security/security_debug.h"
#include "security/security_errors.h"
#include "security/security_io.h"
#include "security/security_prefs.h"

using namespace security_io;

namespace {

// Longest password accepted from a prompt, in characters without the end mark. The buffers here
// are declared one larger (256) so that a full 255-character answer still has room for its null.
// The preference reader refuses an opened password above the same 255.
constexpr uint16_t kPasswordCapacity = 255;

// ---- module state

struct ModuleState {
    // Guards the other fields. It is not recursive, so code that holds it must not call one of the
    // accessors below: that would lock the same mutex twice.
    std::mutex lock;
    // Follows the password (on when one is set, off when it is emptied) until the set-up overrides
    // it with its own result.
    bool secureConnections = false;
    PasswordRequestProc passwordRequest = nullptr;
    std::u16string privateKeyPath;
    // Held in the clear, so it is wiped before it is replaced or reset.
    std::string privateKeyPassword;
    std::u16string certificatePath;
};

// The state is built on the first call, and the language makes that first call thread-safe. It
// therefore does not depend on the order in which static objects of other files are constructed.
ModuleState& State()
{
    static ModuleState state;
    return state;
}

// A name of the module's string table (39001 "Security", ...).
std::u16string ModuleName(int16_t index)
{
    std::u16string out;
    GetModuleWStdString(kMODULE_AUTHEN, index, out);
    return out;
}

// The set-up passes severity 1 for its failure, 2 for a missing own file or a password not given,
// and 3 for the note that a new identity is made.
void WriteEventLog(const char* message, int32_t severity, uint32_t code)
{
    logger(message, 0, 0, 8, severity, 0, 0, code, 1);
}

// Formats a module string with one text and writes it to the event log.
void LogModuleString(int16_t index, const std::string& argument, int32_t severity)
{
    // A negative result means the text could not be formatted; the event is then dropped rather
    // than logged half filled.
    char text[512] = {};
    if (FormatModuleString(text, kMODULE_AUTHEN, index, argument.c_str()) >= 0) WriteEventLog(text, severity, 0);
}

// Gives the event log a file name instead of a full path; when no name can be split off, the path
// as a whole is used.
std::string LastComponent(const std::u16string& path)
{
    std::u16string name;
    if (NameFromPath(path, name) != 0) name = path;
    return SystemPath(name);
}

// An empty path and a failed query both count as "not there". Paths from a damaged preference
// arrive here empty, so they take the same route as files that were deleted.
bool FileExists(const std::u16string& path)
{
    bool exists = false;
    return !path.empty() && fs_FileExists(path, exists) == 0 && exists;
}

// Turns two particular results of the delete into success. Any other error is passed on, and the
// set-up then stops before it generates a new pair.
uint32_t DeleteIfPresent(const std::u16string& path)
{
    const uint32_t rc = fs_DeleteFile(path);
    return (rc == 0x30005 || rc == 0x3FFD5) ? 0 : rc;
}

// Creates a folder of the security folder (0700, also when it was there).
void EnsurePrivateFolder(const std::u16string& path)
{
    // The folder has to exist before its mode can be set. Setting the mode as a separate step also
    // narrows a folder that was already there with wider rights. Whatever errno comes back, the
    // caller gets one fixed file-system error.
    ThrowIfError(fs_FolderExistsOrCreate(path));
    if (const int rc = MakeFolderPrivate(path); rc != 0) throw fs_ErrorFromWinError(5);
}

// ---- the answers the connection methods read

int ServiceSecurityFolder(std::u16string& path, bool alternate)
{
    return static_cast<int>(kq_authen_get_security_folder_path(path, alternate));
}

// The entries are matched to the fields by position, so their order must follow
// SecurityFolderServices. They are functions, not values: a reader gets the module state as it is
// at the moment of the call, taken under the lock.
const SecurityFolderServices kServices{
    kq_authen_can_attempt_secure_connections, ServiceSecurityFolder,
    kq_authen_get_rootCAs_folder_path,        kq_authen_get_certificate_file_path,
    kq_authen_get_private_key_file_path,      kq_authen_get_private_key_password,
};

// ---- the configuration file's version

uint32_t CheckConfigVersion(const std::u16string& securityFolder)
{
    // The checks run from the outside in, each with its own error code: the file is there, it
    // parses, it has the entry, and the entry starts with a number of at least 1.
    std::u16string configPath;
    kq_authen_get_opensslcnf_path(securityFolder, configPath);
    if (!FileExists(configPath)) {
        debugLog(kDebugModule, 6, "   - config. file missing\n");
        return kAuthenErr_ConfigMissing;
    }
    ConfPtr conf = LoadConfig(configPath);
    if (!conf) return kAuthenErr_ConfigParse;
    // The returned text belongs to the loaded configuration, so `conf` must stay alive until the
    // number has been read.
    const char* value = NCONF_get_string(conf.get(), "vondrel", "configVersion");
    if (!value) {
        // A failed lookup leaves an entry in the library's error queue. Without this a later key
        // check could report that old entry as its own reason.
        ERR_clear_error();
        return kAuthenErr_ConfigCorrupt;
    }
    char* end = nullptr;
    const unsigned long version = std::strtoul(value, &end, 10);
    // When no digit was read, `end` still equals `value`. So "abc" and "0" are refused, while "2"
    // and "2 beta" both give 2 and pass, because text after the number is not looked at.
    if (end == value || version < 1) return kAuthenErr_ConfigVersion;
    return 0;
}

}  // namespace

// ---- module state and accessors

bool kq_authen_can_attempt_secure_connections()
{
    std::lock_guard guard(State().lock);
    return State().secureConnections;
}

void kq_authen_set_secure_connections(bool possible)
{
    std::lock_guard guard(State().lock);
    State().secureConnections = possible;
}

void kq_authen_get_private_key_file_path(std::u16string& path)
{
    std::lock_guard guard(State().lock);
    path = State().privateKeyPath;
}

void kq_authen_set_private_key_file_path(const std::u16string& path)
{
    std::lock_guard guard(State().lock);
    State().privateKeyPath = path;
}

void kq_authen_get_private_key_password(std::string& password)
{
    std::lock_guard guard(State().lock);
    password = State().privateKeyPassword;
}

void kq_authen_set_private_key_password(const std::string& password)
{
    debugLog(kDebugModule, 1, "kq_authen_set_private_key_password\n");
    std::lock_guard guard(State().lock);
    // The old characters are overwritten first, since assigning a shorter text would leave their
    // tail in the buffer.
    Wipe(State().privateKeyPassword);
    State().privateKeyPassword = password;
    // Password and flag change under one lock, so a reader cannot see a new password with the old
    // flag. An empty password switches secure connections off.
    State().secureConnections = !password.empty();
}

void kq_authen_get_certificate_file_path(std::u16string& path)
{
    std::lock_guard guard(State().lock);
    path = State().certificatePath;
}

void kq_authen_set_certificate_file_path(const std::u16string& path)
{
    std::lock_guard guard(State().lock);
    State().certificatePath = path;
}

// Returns false both when no callback is registered and when the callback gives no password;
// callers treat the two alike.
bool kq_authen_request_password(char* out, uint16_t capacity, uint16_t flag, const char* prompt, uint8_t flag2)
{
    PasswordRequestProc callback;
    {
        // The pointer is copied under the lock but called after it is released. A prompt may wait
        // for a person, and the callback may use the accessors of this module, which would
        // otherwise deadlock.
        std::lock_guard guard(State().lock);
        callback = State().passwordRequest;
    }
    return callback && callback(out, capacity, flag, prompt, flag2) != 0;
}

// Clears the state alone; the text function and the services registered by kq_authen_init stay
// registered.
void kq_authen_reset_for_testing()
{
    std::lock_guard guard(State().lock);
    State().secureConnections = false;
    State().passwordRequest = nullptr;
    State().privateKeyPath.clear();
    Wipe(State().privateKeyPassword);
    State().certificatePath.clear();
}

// ---- paths

uint32_t kq_authen_get_security_folder_path(std::u16string& path, bool alternateSeparator)
{
    debugLog(kDebugModule, 1, "kq_authen_get_security_folder_path\n");
    try {
        std::u16string appData;
        // On this error `path` still has the caller's old value, so the result must be checked
        // before the path is used.
        if (const uint32_t rc = fs_ReturnAppDataPathnameW(appData); rc != 0) return rc;
        fs_AddTrailingSeparator(appData, alternateSeparator);
        path = appData + ModuleName(1);
        fs_AddTrailingSeparator(path, alternateSeparator);
        return 0;
    } catch (...) {
        return kAuthenErr_Unhandled;
    }
}

void kq_authen_get_private_folder_path(const std::u16string& securityFolder, std::u16string& path,
                                       bool alternateSeparator)
{
    path = securityFolder;
    fs_AddTrailingSeparator(path, alternateSeparator);
    path += ModuleName(7);
    fs_AddTrailingSeparator(path, alternateSeparator);
}

void kq_authen_get_rootCAs_folder_path(const std::u16string& securityFolder, std::u16string& path)
{
    path = securityFolder;
    fs_AddTrailingSeparator(path);
    path += ModuleName(8);
    fs_AddTrailingSeparator(path);
}

void kq_authen_get_expired_rootCAs_folder_path(const std::u16string& securityFolder, std::u16string& path)
{
    path = securityFolder;
    fs_AddTrailingSeparator(path);
    path += ModuleName(40);
    fs_AddTrailingSeparator(path);
}

void kq_authen_get_opensslcnf_path(const std::u16string& securityFolder, std::u16string& path)
{
    path = securityFolder;
    fs_AddTrailingSeparator(path);
    path += ModuleName(2);
}

// The generated key lies inside the private folder, whereas its certificate lies directly in the
// security folder. The path is built on the private folder's path, so both follow the same
// string-table name.
void kq_authen_get_auto_privatekey_path(const std::u16string& securityFolder, std::u16string& path,
                                        bool alternateSeparator)
{
    kq_authen_get_private_folder_path(securityFolder, path, alternateSeparator);
    path += ModuleName(3);
}

void kq_authen_get_auto_certificate_path(const std::u16string& securityFolder, std::u16string& path,
                                         bool alternateSeparator)
{
    path = securityFolder;
    fs_AddTrailingSeparator(path, alternateSeparator);
    path += ModuleName(4);
}

// ---- life cycle

uint32_t kq_authen_init(PasswordRequestProc callback)
{
    debugLog(kDebugModule, 1, "kq_authen_init\n");
    {
        std::lock_guard guard(State().lock);
        // Has to be in place before kq_authen_init_security runs, because the set-up may ask for
        // the password of the user's own key. With a null callback that request counts as refused.
        State().passwordRequest = callback;
    }
    RegisterModuleTextFunction(kMODULE_AUTHEN, kq_authen_RequestErrorString);
    (void)RegisterSecurityFolderServices(kServices);
    return 0;
}

// The result is that of the folder set-up: 0 or kAuthenErr_InitFailed. The library is initialised
// first because the set-up reads keys and certificates with it.
uint32_t kq_authen_init_security()
{
    debugLog(kDebugModule, 1, "kq_authen_init_security\n");
    // The TLS library loads its error strings and tables itself.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // A trace line and no more: the TLS library seeds its random generator itself.
    debugLog(kDebugModule, 1, "kq_authen_init_random_num_generator\n");
    return kq_authen_init_security_folder();
}

uint32_t kq_authen_idle()
{
    debugLog(kDebugModule, 1, "kq_authen_idle\n");
    return 0;
}

uint32_t kq_check_password()
{
    debugLog(kDebugModule, 1, "kq_check_password\n");
    return 0;
}

uint32_t kq_authen_shutdown()
{
    debugLog(kDebugModule, 1, "kq_authen_shutdown\n");
    return 0;
}

// ---- set-up

uint32_t kq_authen_init_security_folder()
{
    debugLog(kDebugModule, 1, "kq_authen_init_security_folder\n");
    debugLog(kDebugModule, 6, "kq_authen_init_security_folder\n");
    // Declared outside the try block so that the failure message at the end can name the folder.
    // It is still empty when finding the folder was what failed.
    std::u16string security;
    bool userFileMissing = false;
    uint32_t failure = 0;
    try {
        ThrowIfError(kq_authen_get_security_folder_path(security));
        std::u16string privateFolder, roots, autoKey, autoCert;
        kq_authen_get_private_folder_path(security, privateFolder);
        kq_authen_get_rootCAs_folder_path(security, roots);
        // The security folder comes first because the other two lie inside it.
        EnsurePrivateFolder(security);
        EnsurePrivateFolder(privateFolder);
        EnsurePrivateFolder(roots);
        ThrowIfError(kq_authen_validate_rootCAs_folder());
        // A missing or unusable configuration ends the set-up here, before the existing generated
        // pair can be deleted.
        ThrowIfError(CheckConfigVersion(security));

        bool needNew = false;
        ThrowIfError(kq_authen_need_to_generate_root_certificate(security, needNew));

        tSecurityPrefs prefs;
        bool havePrefs = false;
        // The decision above used a record of its own, so the preference is read again. There a
        // read error counts as a need for a new pair; here it stops the set-up, so an unreadable
        // preference does not cost the user the existing files.
        ThrowIfError(kq_authen_load_security_prefs(prefs, havePrefs));

        kq_authen_get_auto_privatekey_path(security, autoKey);
        kq_authen_get_auto_certificate_path(security, autoCert);
        std::string newPassword;
        bool madeNew = false;
        // Without a stored preference the password of an existing generated key is unknown, so
        // that key is of no use and is replaced.
        if (needNew || !havePrefs) {
            char note[256] = {};
            GetModuleString(kMODULE_AUTHEN, 23, note);
            WriteEventLog(note, 3, 0);
            // Both old files go before the new pair is made. If generation then fails, the next
            // start finds no matching pair and decides again for a new one.
            ThrowIfError(DeleteIfPresent(autoKey));
            ThrowIfError(DeleteIfPresent(autoCert));
            ThrowIfError(kq_authen_generate_root_certificate(security, newPassword, madeNew));
        }

        if (havePrefs) {
            if (prefs.mVerifiedCertificateInUse) {
                // The key is looked for before the certificate, and one message is logged: when
                // both are missing, the log names the key.
                if (!FileExists(prefs.mPrivateKeyFilePath)) {
                    LogModuleString(25, LastComponent(prefs.mPrivateKeyFilePath), 2);
                    userFileMissing = true;
                } else if (!FileExists(prefs.mCertificateFilePath)) {
                    LogModuleString(26, LastComponent(prefs.mCertificateFilePath), 2);
                    userFileMissing = true;
                } else if (prefs.mUserPrivateKeyFileSaved) {
                    kq_authen_set_private_key_password(prefs.mUserPrivateKeyPassword);
                } else {
                    std::string prompt = GetModuleStdString(kMODULE_AUTHEN, 34);
                    // Zero-filled and one byte longer than the capacity given to the callback.
                    char given[kPasswordCapacity + 1] = {};
                    if (kq_authen_request_password(given, kPasswordCapacity, 0, prompt.c_str(), 0)) {
                        // Ends the text even if the callback filled the whole capacity without a
                        // null.
                        given[kPasswordCapacity] = '\0';
                        kq_authen_set_private_key_password(given);
                    } else {
                        // Drops any password left from an earlier set-up, which also switches
                        // secure connections off.
                        kq_authen_set_private_key_password({});
                        char warning[256] = {};
                        GetModuleString(kMODULE_AUTHEN, 35, warning);
                        WriteEventLog(warning, 2, 0);
                    }
                    // Runs whether or not a password was given. Unlike a plain memset before the
                    // end of a scope, this call is not optimised away.
                    OPENSSL_cleanse(given, sizeof given);
                }
                if (userFileMissing) kq_authen_set_secure_connections(false);
            } else {
                // The generated identity is in use, so a lost path can be repaired: one that is
                // empty or leads to no file falls back to the generated file. A path that still
                // leads to a file is kept.
                if (!FileExists(prefs.mPrivateKeyFilePath)) prefs.mPrivateKeyFilePath = autoKey;
                if (!FileExists(prefs.mCertificateFilePath)) prefs.mCertificateFilePath = autoCert;
            }
            // The new password is recorded even while the user's own certificate is in use.
            // Otherwise the next start would try the new key with the old password, fail, and
            // generate yet another pair. The paths in that case stay on the user's files.
            if (madeNew) {
                prefs.mAutoPrivateKeyPassword = newPassword;
                if (!prefs.mVerifiedCertificateInUse) {
                    prefs.mPrivateKeyFilePath = autoKey;
                    prefs.mCertificateFilePath = autoCert;
                }
            }
        } else {
            // First start, or no stored preference: the record is built from scratch around the
            // generated pair, with a placeholder as the password of the own key.
            prefs.mVersion = 2;
            prefs.mVerifiedCertificateInUse = false;
            prefs.mPrivateKeyFilePath = autoKey;
            prefs.mCertificateFilePath = autoCert;
            prefs.mAutoPrivateKeyPassword = newPassword;
            prefs.mUserPrivateKeyFileSaved = false;
            prefs.mUserPrivateKeyPassword = kNoUserPassword;
        }
        // The record holds its own copy by now and wipes it in its destructor.
        Wipe(newPassword);
        // The generated pair's files are private, also when they were found
        // with a wider mode.
        for (const std::u16string* file : {&autoKey, &autoCert})
            if (FileExists(*file) && MakeFilePrivate(*file) != 0) throw fs_ErrorFromWinError(5);

        // Stores the record, publishes its paths and password to the module state, then checks the
        // key in use. A key that fails throws here although the preference has already been
        // stored.
        ThrowIfError(kq_authen_write_security_prefs(prefs, true));
        // Must come after the write: setting the password in there may have switched the flag on
        // again although a file of the user's own pair is missing.
        kq_authen_set_secure_connections(!userFileMissing);
        return 0;
    } catch (...) {
        // Brings whatever was thrown, plain codes and exceptions alike, down to one code for the
        // log.
        failure = CodeOfCurrentException(kAuthenErr_Unhandled);
    }
    // A set-up that failed leaves no secure connection to attempt, also when a
    // password was already set before the key failed its check.
    kq_authen_set_secure_connections(false);
    char reason[256] = {};
    request_module_error_string(failure, reason);
    char text[512] = {};
    if (FormatModuleString(text, kMODULE_AUTHEN, 45, SystemPath(security).c_str(), reason) >= 0)
        WriteEventLog(text, 1, failure);
    // The caller learns just that the set-up failed; the actual code and its text are in the event
    // log entry.
    return kAuthenErr_InitFailed;
}

// ---- decision and key validation

uint32_t kq_authen_need_to_generate_root_certificate(const std::u16string& securityFolder, bool& need)
{
    debugLog(kDebugModule, 1, "kq_authen_need_to_generate_root_certificate\n");
    need = false;
    try {
        std::u16string autoKey, autoCert;
        kq_authen_get_auto_privatekey_path(securityFolder, autoKey);
        kq_authen_get_auto_certificate_path(securityFolder, autoCert);
        // Half a pair is as useless as none, so one missing file is enough.
        if (!FileExists(autoKey) || !FileExists(autoCert)) {
            need = true;
            return 0;
        }
        try {
            tSecurityPrefs prefs;
            bool exists = false;
            // The order matters: the password is looked at only after a record was read, and the
            // pair is tried only with a password that is not empty. A sealed password that no
            // longer opens reads as empty and so leads to a new pair.
            if (kq_authen_load_security_prefs(prefs, exists) != 0 || !exists || prefs.mAutoPrivateKeyPassword.empty() ||
                kq_authen_validate_key_pair(autoKey, autoCert, prefs.mAutoPrivateKeyPassword, true) != 0)
                need = true;
        } catch (...) {
            // An exception while judging the old pair means that it cannot be relied on, which is
            // an answer and not an error. The outer handler is for failures outside that
            // judgement, such as building the paths.
            need = true;
        }
        return 0;
    } catch (...) {
        return CodeOfCurrentException(kAuthenErr_Unhandled);
    }
}

// Returns 0 when the key opens, is encrypted if that is demanded, belongs to the certificate and
// passes the library's own check. File errors keep their own codes; the failed key tests share
// kAuthenErr_LoadPrivateKey, and the trace tells them apart.
uint32_t kq_authen_validate_key_pair(const std::u16string& keyPath, const std::u16string& certPath,
                                     const std::string& password, bool mustBeEncrypted)
{
    debugLog(kDebugModule, 1, "kq_authen_validate_key_pair\n");
    X509Ptr cert;
    std::string errorText;
    if (const uint32_t rc = ReadCertificateFile(certPath, cert, errorText); rc != 0) return rc;
    BioPtr bio;
    if (const uint32_t rc = OpenSecurityFile(keyPath, bio); rc != 0) return rc;
    // The library asks for the password only when the key is encrypted.
    struct Secret {
        const std::string* password;
        // Set by the callback. If it is still false after the key was read, the file held an
        // unencrypted key.
        bool asked;
    } secret{&password, false};
    PkeyPtr key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr,
        [](char* buffer, int size, int, void* context) {
            auto* s = static_cast<Secret*>(context);
            s->asked = true;
            // Cuts the password to the library's buffer: 20 characters with a buffer of 1024 give
            // 20. The length is returned, so no null is needed.
            const int n = static_cast<int>(std::min<std::size_t>(s->password->size(), static_cast<std::size_t>(size)));
            std::memcpy(buffer, s->password->data(), static_cast<std::size_t>(n));
            return n;
        },
        &secret));
    // The first test that fails names the reason. The null test must stay first, since the later
    // ones use the key.
    const char* reason = nullptr;
    if (!key)
        reason = "does not open with its password";
    else if (mustBeEncrypted && !secret.asked)
        reason = "is not encrypted";
    else if (X509_check_private_key(cert.get(), key.get()) != 1)
        reason = "does not belong to the certificate";
    else if (std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                               EVP_PKEY_CTX_free);
             !check || EVP_PKEY_check(check.get()) != 1)
        reason = "fails its check";
    // Failed steps leave entries in the library's queue; they are removed so that the next check
    // does not report them.
    ERR_clear_error();
    if (!reason) return 0;
    debugLog(kDebugModule, 6, std::string("   - the private key ") + reason + "\n");
    return kAuthenErr_LoadPrivateKey;
}

// Reports in two ways: an unreadable file, a refused prompt and a failed check come back as codes,
// but a key that does not load is thrown as CVDException with the library's text. Callers have to
// handle both.
uint32_t kq_authen_validate_private_key_file(const std::u16string& path, const std::string& password)
{
    debugLog(kDebugModule, 1, "kq_authen_validate_private_key_file\n");
    BioPtr bio;
    if (const uint32_t rc = OpenSecurityFile(path, bio); rc != 0) {
        debugLog(kDebugModule, 6, "   - couldn't read the private key file\n");
        return rc;
    }
    // A copy, because it is wiped after use and the caller's password must stay intact.
    std::string secret = password;
    // An empty password leads to a prompt even if the key turns out not to be encrypted, as the
    // key has not been read yet. The answer serves this check and is not stored in the module
    // state.
    if (secret.empty()) {
        char given[kPasswordCapacity + 1] = {};
        const std::string prompt = GetModuleStdString(kMODULE_AUTHEN, 34);
        if (!kq_authen_request_password(given, kPasswordCapacity, 0, prompt.c_str(), 0)) {
            debugLog(kDebugModule, 6, "   - unable to get private key file password\n");
            return kAuthenFileErr_NoPassword;
        }
        given[kPasswordCapacity] = '\0';
        secret = given;
        OPENSSL_cleanse(given, sizeof given);
    }
    // The password goes to the library as the callback argument; a key that
    // is not encrypted at all does not need it.
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, secret.data()));
    // Wiped before the result is looked at, so the throw below is covered too.
    Wipe(secret);
    if (!key) {
        // Taking the text also empties the error queue, so nothing is left behind by the throw.
        const std::string text = TakeTlsErrorText();
        debugLog(kDebugModule, 6, "   - error loading private key file: " + text + "\n");
        throw CVDException(text, kAuthenErr_LoadPrivateKey);
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                      EVP_PKEY_CTX_free);
    if (!check || EVP_PKEY_check(check.get()) != 1) {
        // The library may have no text for an error and then gives null, which must not reach
        // std::string.
        const char* reason = ERR_reason_error_string(ERR_peek_error());
        debugLog(kDebugModule, 6, std::string("   - error with private key file: ") + (reason ? reason : "") + "\n");
        ERR_clear_error();
        return kAuthenErr_LoadPrivateKey;
    }
    debugLog(kDebugModule, 6, "   - RSA private key checks out OK\n");
    return 0;
}
