/*
 * Reads and writes the files of the security folder: certificates, configuration and other private
 * data. Reading takes a whole regular file into a memory BIO, from which the certificate and
 * configuration loaders parse. Writing and mode changes work on an open descriptor that was not
 * reached through a link at the last path element, and report 0 or an errno value. Buffers and
 * strings that may hold secrets are overwritten before release.
 */
#include "security/security_io.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesystem/fs_paths.h"
#include "platform/win32/sys_calls.h"
#include "runtime/text_encodings.h"
#include "security/security_errors.h"

namespace security_io {

std::string TakeTlsErrorText()
{
    // Takes the oldest queued error, usually the root cause, and discards the rest so that they do
    // not surface in a later call. An empty queue gives an empty text.
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) return {};
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

uint32_t OpenSecurityFile(const std::u16string& path, BioPtr& bio)
{
    bio.reset();
    // Non-blocking, so that a FIFO does not hold the open; the mode is
    // checked on the open descriptor, so that a link to a device is refused.
    const int fd = plat::sys::open(SystemPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return kAuthenFileErr_CannotOpen;
    struct stat facts {};
    std::string bytes;
    // Stays true only for a regular file read to its end without error and within the size limit;
    // whatever clears it ends in kAuthenFileErr_CannotOpen.
    bool whole = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
    while (whole) {
        char buffer[16384];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        // Checked after each block, so an oversized file is given up early. A file of exactly the
        // limit is still accepted.
        if (bytes.size() > kSecurityFileLimit) whole = false;
    }
    ::close(fd);
    if (!whole) return kAuthenFileErr_CannotOpen;
    bio.reset(BIO_new(BIO_s_mem()));
    // An empty file skips the write and yields an empty BIO; it is left to the parser to reject
    // it.
    if (!bio || (!bytes.empty() && BIO_write(bio.get(), bytes.data(), static_cast<int>(bytes.size())) !=
                                       static_cast<int>(bytes.size()))) {
        bio.reset();
        OPENSSL_cleanse(bytes.data(), bytes.size());
        ERR_clear_error();
        return kAuthenErr_Bio;
    }
    // A memory BIO at its end reports the end, not "retry later".
    BIO_set_mem_eof_return(bio.get(), 0);
    // The BIO has its own copy by now, and this one may hold key text.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return 0;
}

uint32_t ReadCertificateFile(const std::u16string& path, X509Ptr& cert, std::string& errorText)
{
    errorText.clear();
    BioPtr bio;
    if (const uint32_t rc = OpenSecurityFile(path, bio); rc != 0) return rc;
    // The AUX reader accepts plain PEM certificates as well as the library's "TRUSTED CERTIFICATE"
    // form. If the file does not open, this line is not reached and `cert` keeps its old value.
    cert.reset(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        errorText = TakeTlsErrorText();
        return kAuthenErr_LoadCertificate;
    }
    return 0;
}

// Null stands for every failure, so the caller cannot tell a missing file from one that does not
// parse.
ConfPtr LoadConfig(const std::u16string& path)
{
    ConfPtr conf(NCONF_new(nullptr));
    if (!conf) return nullptr;
    BioPtr bio;
    if (OpenSecurityFile(path, bio) != 0) return nullptr;
    long errorLine = 0;
    if (NCONF_load_bio(conf.get(), bio.get(), &errorLine) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return conf;
}

int WriteFilePrivate(const std::u16string& path, std::string_view bytes)
{
    const std::string name = SystemPath(path);
    const int fd = plat::sys::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // The mode given to open applies only to a file it creates; this narrows one that already
    // existed, before any byte is written.
    int result = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    size_t done = 0;
    while (result == 0 && done < bytes.size()) {
        // A write may take only part of the data, so the loop continues from `done`. Zero bytes
        // written counts as EIO, which prevents an endless loop.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Some write errors appear only at close; an earlier error takes precedence.
    if (::close(fd) != 0 && result == 0) result = errno;
    return result;
}

namespace {

// Opens the path (never through a link) with the extra flags and sets its mode.
int ChangeMode(const std::u16string& path, int flags, mode_t mode)
{
    std::string name = SystemPath(path);
    // With a slash at the end, the system would follow a link despite O_NOFOLLOW. The size test
    // keeps "/" itself intact.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const int fd = plat::sys::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    const int result = ::fchmod(fd, mode) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

}  // namespace

int MakeFolderPrivate(const std::u16string& path)
{
    // O_DIRECTORY makes the open fail for anything that is not a folder, so 0700 cannot land on a
    // file.
    return ChangeMode(path, O_DIRECTORY, 0700);
}

int MakeFilePrivate(const std::u16string& path)
{
    // Non-blocking: a FIFO planted at the path must not hold the set-up.
    return ChangeMode(path, O_NONBLOCK, 0600);
}

void Wipe(std::string& secret)
{
    // Must come before clear(), which resets the length but need not erase the characters.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace security_io
