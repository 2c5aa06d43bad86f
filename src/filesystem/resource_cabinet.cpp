/*
 * Finds a cabinet among the program's registered resources and unpacks it into a folder, leaving
 * out root certificates that have expired. The caller's error record is cleared first. Each later
 * failure, whether in the lookup, the folder or the unpacking, fills it and ends the call with
 * false. The unpacker asks a filter about each entry, so an expired certificate is dropped without
 * making the extraction fail.
 */
#include "filesystem/resource_cabinet.h"

#include <cerrno>
#include <memory>
#include <mspack.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "platform/cabinet/cabinet.h"
#include "platform/win32/places.h"
#include "runtime/debug_log.h"

namespace {

// Trace lines of the file-system module.
constexpr uint32_t kTraceModule = 3;
constexpr uint32_t kTraceMode = 6;

std::int32_t RecordCodeFor(const plat::cab::Error& err)
{
    switch (err.library) {
        case MSPACK_ERR_OK:
            return kCabErr_None;
        case MSPACK_ERR_OPEN:
            return kCabErr_CabinetNotFound;
        case MSPACK_ERR_SIGNATURE:
            return kCabErr_NotACabinet;
        case MSPACK_ERR_NOMEMORY:
            return kCabErr_AllocFail;
        case MSPACK_ERR_WRITE:
            return kCabErr_TargetFile;
        default:
            // Codes without a case of their own are told apart by the entry name: with an empty
            // name the result is 4 (corrupt cabinet), with a name it is 8 (target file).
            return err.entry.empty() ? kCabErr_CorruptCabinet : kCabErr_TargetFile;
    }
}

void Fail(CabinetErrorRecord& record, std::int32_t code, int sysError)
{
    record.erfOper = code;
    record.erfType = sysError;
    record.fError = 1;
}

bool IsRootCertificate(const plat::cab::Entry& entry)
{
    // The prefix ends in a slash, so "Security/rootCAs/a.pem" matches and
    // "Security/rootCAs2/a.pem" does not. The comparison is case-sensitive.
    return entry.path.starts_with(kCabinetRootCAFolder);
}

// True when the bytes hold a PEM certificate whose validity has ended.
// Anything that does not parse is not judged here.
bool IsExpiredCertificate(plat::cab::Bytes content)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                  BIO_free);
    if (!bio) return false;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return false;
    // OpenSSL answers -1 for a time that has passed and 0 for one it cannot interpret, so a
    // certificate with an unreadable end date is kept.
    return X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0;
}

}  // namespace

bool ExtractResourceCabinet(std::string_view cabinetName, const std::string& destinationFolder,
                            CabinetErrorRecord& error)
{
    error = CabinetErrorRecord{};

    // Only the program's own resources are read: a cabinet name that names a
    // folder could otherwise bring in a file from the working folder.
    std::optional<plat::ResourceBytes> cabinet;
    if (cabinetName.find_first_of("\\/") == std::string_view::npos)
        cabinet = plat::FindResource(kCabinetResourceType, cabinetName);
    // A refused name such as "a/b.cab" and an unregistered one end alike, with code 1 and ENOENT.
    if (!cabinet) {
        Fail(error, kCabErr_CabinetNotFound, ENOENT);
        return false;
    }

    std::string destination = destinationFolder;
    // Stops at one character so that "/" stays the root folder; "/data//" becomes "/data".
    while (destination.size() > 1 && destination.back() == '/')
        destination.pop_back();
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0 && !plat::EnsurePrivateDir(destination)) {
        Fail(error, kCabErr_TargetFile, errno);
        return false;
    }

    auto keep = [](const plat::cab::Entry& entry, plat::cab::Bytes content) {
        if (!(IsRootCertificate(entry) && IsExpiredCertificate(content))) return true;
        debugLog_Printf(kTraceModule, kTraceMode, "ExtractResourceCabinet: expired root certificate %s left out",
                        entry.path.c_str());
        return false;
    };
    plat::cab::Error err;
    if (!plat::cab::ExtractToFolder(*cabinet, destination, keep, err)) {
        Fail(error, RecordCodeFor(err), err.sysError);
        debugLog_Printf(kTraceModule, kTraceMode, "ExtractResourceCabinet: failed (%d, errno %d) at \"%s\"",
                        err.library, err.sysError, err.entry.c_str());
        return false;
    }
    return true;
}
