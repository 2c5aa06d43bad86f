// The system's own identity: a new RSA private key under a new random
// password and a self-signed CA certificate for it, written to the security
// folder ("private/vdkey.pem" and "vdcert.pem", both 0600). Every parameter
// that is not fixed here comes from "openssl.cfg" of the security folder.
//
// Fixed here, whatever the configuration says: the key is RSA of at least
// kMinimumKeyBits (a smaller "default_bits" is raised; below 384 it is
// refused with kAuthenErr_KeyTooShort), exponent 65537, written as PKCS#8 PEM
// encrypted with AES-256-CBC; the certificate is X.509 v3 with a random
// positive 159-bit serial number, valid from "default_startdate" (or now) for
// 7,300 days, signed with "default_md" when the library knows it, else SHA-256.
//
// Runs on the main thread during start-up; the key generation takes a moment.
#pragma once

#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

inline constexpr int kMinimumKeyBits = 2048;
inline constexpr int kRandomPasswordLength = 15;
inline constexpr const char* kRandomPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";

// Makes the pair; `password` receives the key's new password, `made` whether
// both files were written. 0 or a module-39 code (texts in security_errors.h).
[[nodiscard]] uint32_t kq_authen_generate_root_certificate(const std::u16string& securityFolder, std::string& password,
                                                           bool& made);

// The key alone: a new password into `password`, the key into `key` (the
// caller frees it), written to the generated key's file.
[[nodiscard]] uint32_t kq_authen_generate_rsa_pvt_key(const std::u16string& securityFolder, CONF* conf, EVP_PKEY*& key,
                                                      std::string& password);

// The certificate of `key`, written to the generated certificate's file.
[[nodiscard]] uint32_t kq_authen_generate_ca_certificate(const std::u16string& securityFolder, CONF* conf,
                                                         EVP_PKEY* key);

// Fills `name` from the subject-field section `section` of `conf`: for each
// entry (not ending in "_min", "_max", "_default" or "_value"), the field
// named after its first ':', ',' or '.' gets the entry's "_default" value.
[[nodiscard]] uint32_t kq_authen_auto_DN_fields(CONF* conf, X509_NAME* name, const char* section);

// 15 characters of kRandomPasswordAlphabet from the TLS library's random
// generator, each drawn without bias (bytes above the largest multiple of 72
// are drawn again).
void kq_authen_generate_random_password(std::string& password);

// A random positive serial number of up to 159 bits (never 0).
[[nodiscard]] bool kq_authen_random_serial(ASN1_INTEGER* serial);
