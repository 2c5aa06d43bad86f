/*
 * Creates a self-signed root certificate and its private key from an OpenSSL configuration file.
 * The key comes first: it is generated, encrypted under a fresh random password and written to its
 * file. The certificate is then built around the same key, signed with it and written next. The
 * password goes back to the caller, who needs it to open the key file. Failures are reported as
 * nonzero codes, and the OpenSSL error queue is cleared at many of these points so that old
 * entries do not confuse later calls.
 */
#include "security/key_generation.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "database/db_core.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "security/security_debug.h"
#include "security/security_errors.h"
#include "security/security_io.h"
#include "security/security_module.h"

using namespace security_io;

namespace {

constexpr long kValiditySeconds = 630720000;  // 7,300 days
// 159 bits fit into 20 bytes with the top bit clear, so the encoded serial stays positive and
// within the 20 octets that X.509 allows.
constexpr int kSerialBits = 159;

// A value of the configuration, or null when the key is missing.
const char* ConfString(CONF* conf, const char* section, const char* key)
{
    const char* value = NCONF_get_string(conf, section, key);
    if (!value) ERR_clear_error();
    return value;
}

// Checks that an extension section can be applied (no certificate made).
bool ExtensionSectionUsable(CONF* conf, const char* section)
{
    X509V3_CTX ctx;
    // The test flag lets extensions that refer to an issuer or subject certificate, such as key
    // identifiers, be checked without one.
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
    X509V3_set_nconf(&ctx, conf);
    const bool ok = X509V3_EXT_add_nconf(conf, &ctx, section, nullptr) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

bool EndsWith(std::string_view text, std::string_view ending)
{
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

struct ReqFree {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

}  // namespace

void kq_authen_generate_random_password(std::string& password)
{
    debugLog(kDebugModule, 1, "kq_authen_generate_random_password\n");
    // The alphabet must hold 1 to 256 characters: an empty one would divide by zero, and a longer
    // one would make the limit 0 and reject every byte.
    const size_t alphabetSize = std::strlen(kRandomPasswordAlphabet);
    // The largest multiple of the alphabet's size that a byte can hold: bytes
    // at or above it are drawn again, so every character is equally likely.
    const unsigned limit = static_cast<unsigned>(256 - 256 % alphabetSize);
    security_io::Wipe(password);
    unsigned char bytes[64];
    while (password.size() < kRandomPasswordLength) {
        // A failed draw is repeated, so no character comes from unfilled bytes and the function
        // returns only with a full password.
        if (RAND_bytes(bytes, sizeof bytes) != 1) continue;
        for (unsigned char b : bytes) {
            // With 62 characters, for example, the limit would be 248: bytes 248 to 255 are
            // dropped, as they would favour the first eight characters. The second test ignores
            // the rest of a batch once the password is full.
            if (b >= limit || password.size() == kRandomPasswordLength) continue;
            password.push_back(kRandomPasswordAlphabet[b % alphabetSize]);
        }
    }
    // The password can be worked out from these bytes, so they are erased with a call that the
    // compiler does not optimise away.
    OPENSSL_cleanse(bytes, sizeof bytes);
}

bool kq_authen_random_serial(ASN1_INTEGER* serial)
{
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_new(), BN_free);
    if (!number) return false;
    // A serial number must be positive, so a zero is drawn again.
    do {
        if (BN_rand(number.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
    } while (BN_is_zero(number.get()));
    return BN_to_ASN1_INTEGER(number.get(), serial) != nullptr;
}

// Fills the name without prompting, from the "_default" values of the section. An entry
// "countryName" with "countryName_default = US" adds countryName=US; an entry whose default is
// missing or empty is passed over.
uint32_t kq_authen_auto_DN_fields(CONF* conf, X509_NAME* name, const char* section)
{
    debugLog(kDebugModule, 1, "kq_authen_auto_DN_fields\n");
    try {
        STACK_OF(CONF_VALUE)* entries = NCONF_get_section(conf, section);
        if (!entries) {
            ERR_clear_error();
            return kAuthenErr_DNSectionMissing;
        }
        for (int i = 0; i < sk_CONF_VALUE_num(entries); ++i) {
            const CONF_VALUE* entry = sk_CONF_VALUE_value(entries, i);
            const std::string_view entryName = entry->name;
            // These keys belong to another entry and are not field names themselves.
            if (EndsWith(entryName, "_min") || EndsWith(entryName, "_max") || EndsWith(entryName, "_default") ||
                EndsWith(entryName, "_value"))
                continue;
            std::string field(entryName);
            const size_t mark = entryName.find_first_of(":,.");
            // A prefix lets one field occur several times under different keys:
            // "0.organizationName" gives the field "organizationName". The default is still looked
            // up under the full name, "0.organizationName_default".
            if (mark != std::string_view::npos && mark + 1 < entryName.size()) field = entryName.substr(mark + 1);
            const std::string key = std::string(entryName) + "_default";
            const char* value = ConfString(conf, section, key.c_str());
            if (!value || !*value) continue;
            if (std::strlen(value) > 255) return kAuthenErr_DNFieldInvalid;
            // The arguments -1, -1 and 0 mean: measure the value up to its NUL, append it at the
            // end, and start a new name component.
            if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
                ERR_clear_error();
                return kAuthenErr_DNFieldAdd;
            }
        }
        if (X509_NAME_entry_count(name) == 0) return kAuthenErr_DNEmpty;
        return 0;
    } catch (...) {
        return kAuthenErr_Unhandled;
    }
}

// The caller owns key and must free it even when an error code comes back, because writing can
// fail after the key was made. The password is replaced before anything can fail.
uint32_t kq_authen_generate_rsa_pvt_key(const std::u16string& securityFolder, CONF* conf, EVP_PKEY*& key,
                                        std::string& password)
{
    debugLog(kDebugModule, 1, "kq_authen_generate_rsa_pvt_key\n");
    kq_authen_generate_random_password(password);
    std::u16string keyPath;
    kq_authen_get_auto_privatekey_path(securityFolder, keyPath);

    if (const char* section = ConfString(conf, "req", "req_extensions")) {
        if (!ExtensionSectionUsable(conf, section)) return kAuthenErr_ConfigParse;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return kAuthenErr_Bio;
    if (RAND_status() != 1) return kAuthenErr_RandomNotSeeded;

    long bits = 0;
    if (NCONF_get_number_e(conf, "req", "default_bits", &bits) != 1) {
        ERR_clear_error();
        bits = 0;
    }
    // A missing or non-positive size becomes 512, passes the next check and is then raised to
    // kMinimumKeyBits if that is larger. An explicit 300 is refused, and 20000 is cut to 16384.
    if (bits <= 0) bits = 512;
    if (bits < 384) return kAuthenErr_KeyTooShort;
    // Smaller keys are refused by the TLS library of the platform and by peers.
    if (bits < kMinimumKeyBits) bits = kMinimumKeyBits;
    if (bits > 16384) bits = 16384;

    char note[256] = {};
    if (FormatModuleString(note, kMODULE_AUTHEN, 14, static_cast<int>(bits)) >= 0) logger(note, 0, 0, 8, 3, 0, 0, 0, 1);

    key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!key) {
        ERR_clear_error();
        return kAuthenErr_KeyGeneration;
    }
    // The key is encrypted in memory, so only its encrypted form reaches the file.
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.data(),
                                      static_cast<int>(password.size()), nullptr, nullptr) != 1) {
        ERR_clear_error();
        return kAuthenErr_KeyGeneration;
    }
    char* data = nullptr;
    // data points into the memory of the BIO and is not a copy, so bio must live until the file is
    // written.
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || WriteFilePrivate(keyPath, std::string_view(data, static_cast<size_t>(size))) != 0)
        return kAuthenErr_KeyGeneration;
    return 0;
}

uint32_t kq_authen_generate_ca_certificate(const std::u16string& securityFolder, CONF* conf, EVP_PKEY* key)
{
    debugLog(kDebugModule, 1, "kq_authen_generate_ca_certificate\n");
    std::u16string certPath;
    kq_authen_get_auto_certificate_path(securityFolder, certPath);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return kAuthenErr_Bio;
    // The request only carries the subject name and public key while the certificate is built; it
    // is neither signed nor written.
    std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new());
    if (!request) return kAuthenErr_Certificate;

    const EVP_MD* digest = EVP_sha256();
    if (const char* name = ConfString(conf, "req", "default_md")) {
        // An unknown digest name is ignored and SHA-256 stays in use.
        if (const EVP_MD* named = EVP_get_digestbyname(name)) digest = named;
    }
    const char* extensions = ConfString(conf, "req", "x509_extensions");
    if (extensions && !ExtensionSectionUsable(conf, extensions)) return kAuthenErr_ConfigParse;

    const char* dnSection = ConfString(conf, "req", "distinguished_name");
    if (!dnSection || !NCONF_get_section(conf, dnSection)) {
        ERR_clear_error();
        return kAuthenErr_DNSectionMissing;
    }
    if (X509_REQ_set_version(request.get(), 0) != 1) return kAuthenErr_Certificate;
    if (const uint32_t rc = kq_authen_auto_DN_fields(conf, X509_REQ_get_subject_name(request.get()), dnSection);
        rc != 0)
        return rc;
    if (X509_REQ_set_pubkey(request.get(), key) != 1) return kAuthenErr_Certificate;

    X509Ptr cert(X509_new());
    // Version fields count from zero, so 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1) return kAuthenErr_Certificate;
    if (!kq_authen_random_serial(X509_get_serialNumber(cert.get()))) return kAuthenErr_Certificate;
    // Issuer and subject are the same name, as a self-signed certificate requires.
    if (X509_set_issuer_name(cert.get(), X509_REQ_get_subject_name(request.get())) != 1) return kAuthenErr_Certificate;

    const char* start = ConfString(conf, "CA_default", "default_startdate");
    if (start) {
        // With a null target this call only checks the format of the date.
        if (ASN1_UTCTIME_set_string(nullptr, start) != 1) return kAuthenErr_StartDate;
        if (ASN1_UTCTIME_set_string(X509_getm_notBefore(cert.get()), start) != 1) return kAuthenErr_StartDate;
    } else if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)) {
        return kAuthenErr_Certificate;
    }
    // The end date counts from the present moment, not from a configured start date.
    if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) return kAuthenErr_Certificate;
    if (X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request.get())) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return kAuthenErr_Certificate;

    X509V3_CTX ctx;
    // The certificate is its own issuer here. Its public key must already be set, because a
    // subject key identifier is computed from it.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509V3_set_nconf(&ctx, conf);
    if (extensions && X509V3_EXT_add_nconf(conf, &ctx, extensions, cert.get()) != 1) {
        ERR_clear_error();
        return kAuthenErr_ConfigParse;
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (X509_sign(cert.get(), key, digest) <= 0 || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
        ERR_clear_error();
        return kAuthenErr_Certificate;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || WriteFilePrivate(certPath, std::string_view(data, static_cast<size_t>(size))) != 0)
        return kAuthenErr_Certificate;
    return 0;
}

// made becomes true only when both files are written. If the certificate step fails, the new key
// file is already in place and password already holds its password.
uint32_t kq_authen_generate_root_certificate(const std::u16string& securityFolder, std::string& password, bool& made)
{
    debugLog(kDebugModule, 1, "kq_authen_generate_root_certificate\n");
    debugLog(kDebugModule, 6, "kq_authen_generate_root_certificate\n");
    made = false;
    try {
        std::u16string configPath;
        kq_authen_get_opensslcnf_path(securityFolder, configPath);
        ConfPtr conf = LoadConfig(configPath);
        if (!conf) return kAuthenErr_ConfigParse;
        EVP_PKEY* rawKey = nullptr;
        const uint32_t keyResult = kq_authen_generate_rsa_pvt_key(securityFolder, conf.get(), rawKey, password);
        // Takes ownership before the result is checked, so a key made before a failure is freed
        // too.
        PkeyPtr key(rawKey);
        if (keyResult != 0) return keyResult;
        if (const uint32_t rc = kq_authen_generate_ca_certificate(securityFolder, conf.get(), key.get()); rc != 0)
            return rc;
        made = true;
        return 0;
    } catch (...) {
        return CodeOfCurrentException(kAuthenErr_Unhandled);
    }
}
