// Helpers the security files share: OpenSSL object owners, paths as the
// system takes them, the TLS library's error text, certificate reading, and
// the one place where this module writes a file (mode 0600, never through a
// symbolic link).
#pragma once

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace security_io {

struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ConfFree {
    void operator()(CONF* p) const { NCONF_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using ConfPtr = std::unique_ptr<CONF, ConfFree>;

// The text of the oldest queued TLS library error, removed from the queue
// (empty when none); the rest of the queue is cleared.
std::string TakeTlsErrorText();

// The largest key, certificate or configuration file read (far above any real one).
inline constexpr size_t kSecurityFileLimit = 1 << 20;

// Reads a regular file of at most kSecurityFileLimit bytes into a new memory
// BIO. What is not a regular file (a FIFO, a device or a folder, also behind a
// symbolic link) or is larger is refused without waiting: 0 and `bio` set;
// kAuthenFileErr_CannotOpen; kAuthenErr_Bio.
[[nodiscard]] uint32_t OpenSecurityFile(const std::u16string& path, BioPtr& bio);

// Reads the first PEM certificate of a file. 0 and `cert` set; kAuthenErr_Bio;
// kAuthenFileErr_CannotOpen; kAuthenErr_LoadCertificate with `errorText` the
// TLS library's text when the file holds no certificate.
[[nodiscard]] uint32_t ReadCertificateFile(const std::u16string& path, X509Ptr& cert, std::string& errorText);

// Loads a configuration file of the TLS library; null when it cannot be read.
ConfPtr LoadConfig(const std::u16string& path);

// Writes `bytes` to `path`, replacing the file, with mode 0600. A symbolic
// link at `path` is refused. 0 or errno.
[[nodiscard]] int WriteFilePrivate(const std::u16string& path, std::string_view bytes);

// Sets the mode of an existing folder to 0700 (not through a link). 0 or errno.
[[nodiscard]] int MakeFolderPrivate(const std::u16string& path);
// Sets the mode of an existing file to 0600 (not through a link). 0 or errno.
[[nodiscard]] int MakeFilePrivate(const std::u16string& path);

// Overwrites a secret in memory before it is released.
void Wipe(std::string& secret);

}  // namespace security_io
