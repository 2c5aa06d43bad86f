/*
 * Keeps the folder of trusted root certificates: moves expired ones out, imports new ones under
 * their hash names and reads display names from certificate files. Certificate files are read
 * through ReadCertificateFile, and the public functions that do so run inside a guard that turns
 * exceptions into return codes. Import and the hash-name function let CVDException through, since
 * it carries the library's error text to the caller. Validation works in two phases: a walk
 * collects the expired paths, then a loop moves them.
 */
#include "security/root_cas.h"

#include <openssl/err.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "database/db_core.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_nodes.h"
#include "filesystem/fs_walk.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/text_encodings.h"
#include "security/security_debug.h"
#include "security/security_errors.h"
#include "security/security_io.h"
#include "security/security_module.h"

using namespace security_io;

namespace {

// Notes a certificate file that could not be read (39027) in the event log.
void NoteUnreadable(const std::u16string& path, const std::string& errorText)
{
    std::u16string name;
    // A path that cannot be split is logged whole, so the entry still tells which file was meant.
    if (NameFromPath(path, name) != 0) name = path;
    const std::string message = SystemPath(name) + "; " + errorText;
    char text[256] = {};
    if (FormatModuleString(text, kMODULE_AUTHEN, 27, message.c_str()) >= 0) logger(text, 0, 0, 8, 3, 0, 0, 0, 1);
}

// Pads to eight digits, so a hash of 0x1a2b3c becomes "001a2b3c". The TLS library looks
// certificates up in a directory by this form, and an unpadded name would not be found.
std::string HashName(X509* cert)
{
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert));
    return hash;
}

// One node of the walk over the root folder: lists the expired certificates.
// An entry that cannot be read is passed over like a file that holds no
// certificate: only a root folder that cannot be listed ends the walk.
class CValidateSSLCertFiles : public FSEachFileNode {
public:
    CValidateSSLCertFiles(std::unique_ptr<IFSObject> object, std::vector<std::u16string>& expired, bool root = false)
        : FSEachFileNode(std::move(object), root), mExpired(expired)
    {
    }
    std::unique_ptr<IFSNode> CreateChildNode(std::unique_ptr<IFSObject> child) override
    {
        // Children share the root node's result list by reference, so the vector must outlive the
        // whole walk. They are created with root left false.
        return std::make_unique<CValidateSSLCertFiles>(std::move(child), mExpired);
    }

protected:
    uint32_t VisitEachFile(const std::u16string& path) override
    {
        bool expired = false;
        // Only collects the path; moving the file here would change the folder while it is being
        // listed. A read error is dropped and 0 returned, so one bad file does not end the walk.
        if (kq_authen_is_cert_expired(path, expired) == 0 && expired) mExpired.push_back(path);
        return 0;
    }
    void FolderPassedOver(uint32_t error) override
    {
        debugLog_Printf(kDebugModule, 6, "   - folder not examined, rc = 0x%lx\n", static_cast<unsigned long>(error));
    }

private:
    std::vector<std::u16string>& mExpired;
};

// Runs the body: its result, the code of what it throws, or `otherwise`
// (CodeOfCurrentException).
template <class Fn>
uint32_t Guarded(uint32_t otherwise, Fn&& body)
{
    try {
        return body();
    } catch (...) {
        return CodeOfCurrentException(otherwise);
    }
}

// The same, except that a CVDException goes on to the caller.
template <class Fn>
uint32_t GuardedPassingVDExceptions(uint32_t otherwise, Fn&& body)
{
    try {
        return body();
    } catch (const CVDException&) {
        // Rethrows the original object, so the error text inside it reaches the caller unchanged.
        throw;
    } catch (...) {
        return CodeOfCurrentException(otherwise);
    }
}

// Reads the certificate or throws CVDException(kAuthenErr_LoadCertificate).
X509Ptr ReadOrThrow(const std::u16string& path, bool noteInLog)
{
    X509Ptr cert;
    std::string errorText;
    const uint32_t rc = ReadCertificateFile(path, cert, errorText);
    // Only a file that opened but held no certificate becomes a CVDException. Other codes are
    // thrown as plain uint32_t, which the surrounding guard catches and converts, so this function
    // must be called inside one.
    if (rc == kAuthenErr_LoadCertificate) {
        if (noteInLog) NoteUnreadable(path, errorText);
        throw CVDException(errorText, rc);
    }
    if (rc != 0) throw rc;
    return cert;
}

// The name is appended to `text`, not assigned, and nothing is added when the file cannot be read.
// The one-line form is cut at 511 characters, so entries beyond that are missing from the result.
uint32_t LoadName(const std::u16string& path, std::string& text, bool issuer)
{
    return Guarded(kAuthenErr_KeyTooShort, [&]() -> uint32_t {
        X509Ptr cert;
        std::string errorText;
        if (const uint32_t rc = ReadCertificateFile(path, cert, errorText); rc != 0) return rc;
        char line[512] = {};
        X509_NAME_oneline(issuer ? X509_get_issuer_name(cert.get()) : X509_get_subject_name(cert.get()), line,
                          sizeof line);
        kq_authen_display_name_from_dn(line, text);
        return 0;
    });
}

}  // namespace

uint32_t kq_authen_is_cert_expired(const std::u16string& path, bool& expired)
{
    debugLog(kDebugModule, 1, "kq_authen_is_cert_expired\n");
    // Set before anything can fail, so an error return leaves false; callers must look at the code
    // before they trust the flag.
    expired = false;
    return Guarded(kAuthenErr_KeyTooShort, [&]() -> uint32_t {
        X509Ptr cert;
        std::string errorText;
        const uint32_t rc = ReadCertificateFile(path, cert, errorText);
        if (rc == kAuthenErr_LoadCertificate) NoteUnreadable(path, errorText);
        if (rc != 0) return rc;
        // The comparison gives 1 for an end still to come, -1 for one that has passed and 0 when
        // the time cannot be read. Testing for <= 0 therefore counts an unreadable end as expired.
        expired = X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0;
        return 0;
    });
}

uint32_t kq_authen_validate_rootCAs_folder()
{
    debugLog(kDebugModule, 1, "kq_authen_validate_rootCAs_folder\n");
    debugLog(kDebugModule, 6, "kq_authen_validate_rootCAs_folder\n");
    return Guarded(kAuthenErr_Unhandled, []() -> uint32_t {
        std::u16string security, roots, expiredFolder, parent, name;
        if (const uint32_t rc = kq_authen_get_security_folder_path(security); rc != 0) return rc;
        kq_authen_get_rootCAs_folder_path(security, roots);
        kq_authen_get_expired_rootCAs_folder_path(security, expiredFolder);
        // WINFolder is built from a name and its parent, so the path is split and the separator at
        // the end of the name removed.
        if (const uint32_t rc = fs_ParentPath(roots, parent); rc != 0) return rc;
        if (const uint32_t rc = NameFromPath(roots, name); rc != 0) return rc;
        fs_RemoveTrailingSeparator(name);

        // Filled during the walk and used only after it has succeeded: if the walk fails, no file
        // is moved.
        std::vector<std::u16string> expired;
        auto root = std::make_unique<CValidateSSLCertFiles>(std::make_unique<WINFolder>(name, parent), expired, true);
        if (const uint32_t rc = WalkTree(std::move(root), true, true); rc != 0) return rc;

        for (const std::u16string& path : expired) {
            std::u16string fileName;
            if (const uint32_t rc = NameFromPath(path, fileName); rc != 0) return rc;
            // Folder and retry flag start afresh for each file, so nothing one move does to them
            // carries over to the next.
            std::u16string folder = expiredFolder;
            bool retried = false;
            // A certificate that cannot be moved stays where it is.
            (void)fs_MoveOrCopyLongPath(path, folder, fileName, retried, false, false);
        }
        return 0;
    });
}

uint32_t kq_authen_import_root_ca_cert(const std::u16string& path)
{
    debugLog(kDebugModule, 1, "kq_authen_import_root_ca_cert\n");
    debugLog(kDebugModule, 6, "kq_authen_import_root_ca_cert\n");
    return GuardedPassingVDExceptions(kAuthenErr_KeyTooShort, [&]() -> uint32_t {
        std::string hash;
        {
            // Not noted in the event log, because the exception already brings the error text to
            // the caller. The inner scope frees the certificate before the expiry check reads the
            // file again.
            X509Ptr cert = ReadOrThrow(path, false);
            hash = HashName(cert.get());
        }
        bool expired = false;
        if (const uint32_t rc = kq_authen_is_cert_expired(path, expired); rc != 0) return rc;
        if (expired) return kAuthenErr_ImportExpired;
        debugLog(kDebugModule, 6, "   - imported cert. file hash = " + hash + "\n");

        std::u16string security, roots;
        if (const uint32_t rc = kq_authen_get_security_folder_path(security); rc != 0) return rc;
        kq_authen_get_rootCAs_folder_path(security, roots);
        std::u16string destination;
        // Takes the lowest free number: with <hash>.0 and <hash>.1 present the file becomes
        // <hash>.2. The library counts up from 0 and stops at the first missing name, so a number
        // beyond a gap would not be found. The number keeps apart certificates that share a
        // subject hash; an existing file is not overwritten.
        for (int n = 0; n < 100 && destination.empty(); ++n) {
            std::u16string candidate;
            AnsiToUTF16(hash + "." + std::to_string(n), candidate);
            candidate = roots + candidate;
            // Starts as true, so a name counts as free only when the file layer says so.
            bool exists = true;
            if (const uint32_t rc = fs_FileExists(candidate, exists); rc != 0) return rc;
            if (!exists) destination = candidate;
        }
        // Reached with an empty path only when all the numbers from 0 to 99 are taken.
        if (destination.empty()) return kAuthenErr_ImportCopy;
        debugLog(kDebugModule, 6, "   - dest path = " + SystemPath(destination) + "\n");
        // After a failed copy the destination is deleted, so that a partial file neither stays in
        // the trust folder nor occupies the number. The result of that deletion is ignored; the
        // copy error is what counts.
        if (const uint32_t rc = fs_CopyFile(path, destination); rc != 0) {
            debugLog_Printf(kDebugModule, 6, "   - error copying file, rc = %ld\n", static_cast<long>(rc));
            (void)fs_DeleteFile(destination);
            return kAuthenErr_ImportCopy;
        }
        return 0;
    });
}

uint32_t kq_authen_get_cert_hash_filename(const std::u16string& path, std::u16string& name)
{
    debugLog(kDebugModule, 1, "kq_authen_get_cert_hash_filename\n");
    return GuardedPassingVDExceptions(kAuthenErr_KeyTooShort, [&]() -> uint32_t {
        X509Ptr cert = ReadOrThrow(path, true);
        // The name has no sequence number; the import function adds its own when it builds a file
        // name.
        AnsiToUTF16(HashName(cert.get()), name);
        return 0;
    });
}

uint32_t kq_authen_load_cert_issuer_name(const std::u16string& path, std::string& text)
{
    debugLog(kDebugModule, 1, "kq_authen_load_cert_issuer_name\n");
    return LoadName(path, text, true);
}

uint32_t kq_authen_load_cert_subject_name(const std::u16string& path, std::string& text)
{
    debugLog(kDebugModule, 1, "kq_authen_load_cert_subject_name\n");
    return LoadName(path, text, false);
}

void kq_authen_display_name_from_dn(std::string_view oneLine, std::string& out)
{
    // The keys include the slash and the equals sign, so "/O=" does not match inside "/OU=". In
    // "/C=US/O=Org/OU=Unit/CN=Name" the key "/O=" is found at 5, the value begins at 8 and ends
    // before the slash at 11, giving "Org". A value runs to the next slash or to the end of the
    // text.
    auto valueOf = [&](std::string_view key, std::string& value) {
        const size_t at = oneLine.find(key);
        if (at == std::string_view::npos) return false;
        const size_t begin = at + key.size();
        const size_t end = oneLine.find('/', begin);
        value = oneLine.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        return true;
    };
    std::string value;
    // `out` is appended to. The spaces belong to the OU and CN parts, so a name with only a CN
    // gives " Name" with a leading space, and one with none of the three leaves `out` unchanged.
    if (valueOf("/O=", value)) out += value;
    if (valueOf("/OU=", value)) out += " " + value;
    if (valueOf("/CN=", value)) out += " " + value;
}
