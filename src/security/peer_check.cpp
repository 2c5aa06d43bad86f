/*
 * Turns the outcome of a TLS handshake into 0 and a filled record, or into an error code. Control
 * runs from the session function, which collects the facts from the SSL object, to the certificate
 * function, which maps the verify result, compares the common name and fills the record. The
 * issuer is examined only for certificates that do not carry the generated common name. The facts
 * hold borrowed pointers, so their owners must outlive the check.
 */
#include "security/peer_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <memory>

#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "security/root_cas.h"
#include "security/security_io.h"

namespace {

constexpr uint32_t kConnectionDebugModule = 5;

// X509_NAME_get_text_by_NID gives the first entry of the kind and cuts it to size - 1 bytes, so a
// size of 512 yields at most 511. An absent entry and an empty one both come back as an empty
// string, which the callers use as the signal to try another field.
std::string NameEntry(X509_NAME* name, int nid, size_t size)
{
    std::string buffer(size, '\0');
    const int length = X509_NAME_get_text_by_NID(name, nid, buffer.data(), static_cast<int>(size));
    if (length <= 0) {
        // Drops what the failed lookup may have queued, so that a later reader of the thread's
        // error queue does not take it for its own error.
        ERR_clear_error();
        return {};
    }
    // Cuts off the terminator and the unused zeros; without this the string would keep its full
    // size and never equal an expected name.
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

// Fills the issuer name and decides self-signed for a certificate that was
// not made automatically.
void ExamineCertificateIssuer(const PeerCertificateFacts& facts, PeerCertificateRecord& record)
{
    // The chain as sent, without the peer's own certificate (the calling side
    // of the library lists it first).
    X509* farthest = nullptr;
    // Separate from the name found below: a chain element without a usable name still proves that
    // another certificate was sent.
    bool chainGiven = false;
    // Each element other than the peer replaces the one before, so the last one wins: for peer,
    // intermediate, root the root's subject is shown as issuer. A null chain skips the loop. The
    // elements stay owned by the chain.
    for (int i = 0; facts.chain && i < sk_X509_num(facts.chain); ++i) {
        X509* element = sk_X509_value(facts.chain, i);
        if (X509_cmp(element, facts.peer) == 0) continue;
        chainGiven = true;
        farthest = element;
    }
    if (chainGiven) {
        // The flag is only ever cleared in this function. When no other certificate was sent and
        // the peer's issuer equals its subject, it keeps the value the record came with.
        record.mCertSelfSigned = false;
        X509_NAME* subject = X509_get_subject_name(farthest);
        record.mIssuerName = NameEntry(subject, NID_commonName, 256);
        if (record.mIssuerName.empty()) record.mIssuerName = NameEntry(subject, NID_organizationalUnitName, 256);
    }
    // A name taken from the chain ends the search. Otherwise the issuer field of the peer's own
    // certificate supplies it, first in the combined O, OU and CN form.
    if (!record.mIssuerName.empty()) return;
    X509_NAME* issuer = X509_get_issuer_name(facts.peer);
    if (X509_NAME_cmp(X509_get_subject_name(facts.peer), issuer) != 0) record.mCertSelfSigned = false;
    char line[256] = {};
    X509_NAME_oneline(issuer, line, sizeof line);
    kq_authen_display_name_from_dn(line, record.mIssuerName);
    if (!record.mIssuerName.empty()) return;
    // The one-line form holds at most 255 characters, so an entry beyond that point can still be
    // found by asking for it directly.
    record.mIssuerName = NameEntry(issuer, NID_commonName, 256);
    // The last resort joins both values without a separator: "Org" and "Unit" become "OrgUnit". An
    // entry that is missing adds nothing.
    if (record.mIssuerName.empty())
        record.mIssuerName =
            NameEntry(issuer, NID_organizationName, 256) + NameEntry(issuer, NID_organizationalUnitName, 256);
}

}  // namespace

// Several library results share one code where the difference does not matter to the reader of the
// message, for example both CRL validity failures. The caller stops on a nonzero code, so a result
// added here must not map to 0 unless the certificate is to be accepted.
uint32_t kq_authen_map_verify_result(long result)
{
    switch (result) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            return kPeerErr_UnknownIssuer;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
            return SET_MODULE_ERROR(kMODULE_CM, 0x24);
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
            return SET_MODULE_ERROR(kMODULE_CM, 0x25);
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return SET_MODULE_ERROR(kMODULE_CM, 0x26);
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
            return SET_MODULE_ERROR(kMODULE_CM, 0x27);
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return kPeerErr_NotYetValid;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return kPeerErr_Expired;
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
            return SET_MODULE_ERROR(kMODULE_CM, 0x2A);
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
            return SET_MODULE_ERROR(kMODULE_CM, 0x2B);
        case X509_V_ERR_OUT_OF_MEM:
            return kPeerErr_OutOfMemory;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            return kPeerErr_NoLocalIssuer;
        // A self-signed certificate that is not in the trusted root folder:
        // no signature could be verified against a trusted root.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return kPeerErr_NotTrusted;
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
            return SET_MODULE_ERROR(kMODULE_CM, 0x2E);
        case X509_V_ERR_CERT_REVOKED:
            return SET_MODULE_ERROR(kMODULE_CM, 0x2F);
        case X509_V_ERR_INVALID_CA:
            return SET_MODULE_ERROR(kMODULE_CM, 0x30);
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return SET_MODULE_ERROR(kMODULE_CM, 0x31);
        case X509_V_ERR_INVALID_PURPOSE:
            return SET_MODULE_ERROR(kMODULE_CM, 0x32);
        case X509_V_ERR_CERT_UNTRUSTED:
            return SET_MODULE_ERROR(kMODULE_CM, 0x33);
        default:
            // Every other failure (a key too small, a host name mismatch,
            // results newer than this table): the certificate is rejected.
            return kPeerErr_Rejected;
    }
}

uint32_t kq_authen_check_peer_certificate(const PeerCertificateFacts& facts, bool isCaller,
                                          PeerCertificateRecord& record)
{
    debugLog(kConnectionDebugModule, 1, "CheckPeerCertificate\n");
    // The library's verdict comes first; nothing of the certificate is read into the record when
    // verification failed.
    if (const uint32_t rc = kq_authen_map_verify_result(facts.verifyResult); rc != 0) return rc;
    // Needed although the verify result was good: the library also reports X509_V_OK when the peer
    // sent no certificate at all.
    if (!facts.peer) return kPeerErr_NoCertificate;

    const std::string commonName = NameEntry(X509_get_subject_name(facts.peer), NID_commonName, 512);
    // A listening side has no expected identity; a caller compares it with
    // every peer, the generated certificates included.
    if (isCaller && commonName != facts.expectedIdentity) return kPeerErr_IdentityMismatch;
    record.mPeerName = commonName;
    // A generated certificate is recognised by this exact common name. Its issuer is not examined,
    // so mIssuerName stays as the caller passed it.
    if (commonName == "Auto-Generated by Vondrel") {
        record.mCertAutoCreated = true;
        record.mCertSelfSigned = true;
    } else {
        record.mCertAutoCreated = false;
        ExamineCertificateIssuer(facts, record);
    }
    // The two checks below can still fail after this point, so an error return may leave a partly
    // filled record. Go by the return code first.
    record.mSecure = true;
    if (!facts.cipher) return kPeerErr_NoCipher;
    record.mCipherName = facts.cipher;
    if (!facts.notAfter) return kPeerErr_NoExpiry;
    record.mCertExpiry = facts.notAfter;
    return 0;
}

uint32_t kq_authen_check_peer_session(SSL* ssl, std::string_view expectedIdentity, bool isCaller,
                                      PeerCertificateRecord& record)
{
    if (!ssl) return kPeerErr_NoCertificate;
    // This call adds a reference, which X509Ptr releases at the end. The chain below is only
    // borrowed from the session and must not be freed.
    security_io::X509Ptr peer(SSL_get1_peer_certificate(ssl));
    PeerCertificateFacts facts;
    facts.verifyResult = SSL_get_verify_result(ssl);
    facts.peer = peer.get();
    facts.chain = SSL_get_peer_cert_chain(ssl);
    facts.expectedIdentity = expectedIdentity;
    facts.cipher = SSL_get_cipher_name(ssl);
    // Declared outside the block because facts.notAfter points into it until the check has
    // returned.
    std::string notAfter;
    if (peer) {
        security_io::BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio && ASN1_TIME_print(bio.get(), X509_get0_notAfter(peer.get())) == 1) {
            // The data pointer refers to the BIO's own memory, so the text is copied before the
            // BIO goes out of scope.
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio.get(), &data);
            if (size > 0) notAfter.assign(data, static_cast<size_t>(size));
        }
        ERR_clear_error();
    }
    // A date that could not be printed becomes null, which the check reports as kPeerErr_NoExpiry.
    facts.notAfter = notAfter.empty() ? nullptr : notAfter.c_str();
    return kq_authen_check_peer_certificate(facts, isCaller, record);
}

std::string GetPeerCheckErrorText(uint32_t code)
{
    return GetModuleStdString(kMODULE_CM, CodeOfError(code));
}
