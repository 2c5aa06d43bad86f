// The root CA folder ("rootCAs" of the security folder): the trust store the
// TLS connection method gives the TLS library as its directory of trusted
// certificates. Every file there is a PEM certificate named by the 8 lower-case
// hex digits of its subject-name hash, a point and a sequence number from 0
// (the names `openssl rehash` gives).
//
// At every start kq_authen_validate_rootCAs_folder moves the certificates
// whose validity has ended (also below folder shortcuts) into the sibling
// folder "rootCAs [expired]"; a name taken there puts the file into a new
// numbered folder. Files that hold no certificate stay and are noted in the
// event log (39027). Hidden files and shortcut files are not examined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

[[nodiscard]] uint32_t kq_authen_validate_rootCAs_folder();

// `expired` is true when the certificate's validity has ended (or its end
// cannot be compared). kAuthenErr_LoadCertificate (noted in the event log)
// when the file holds no certificate.
[[nodiscard]] uint32_t kq_authen_is_cert_expired(const std::u16string& path, bool& expired);

// Copies a certificate file into the root folder as <hash>.<first free n below
// 100>. kAuthenErr_ImportExpired for an expired certificate; kAuthenErr_ImportCopy
// when no name is free or the copy fails. Throws CVDException
// (kAuthenErr_LoadCertificate) when the file holds no certificate.
[[nodiscard]] uint32_t kq_authen_import_root_ca_cert(const std::u16string& path);

// The 8-hex-digit subject hash of a certificate file. Throws CVDException
// (kAuthenErr_LoadCertificate, noted in the event log) when the file holds no
// certificate.
[[nodiscard]] uint32_t kq_authen_get_cert_hash_filename(const std::u16string& path, std::u16string& name);

// Append the display name of the certificate's issuer or subject.
[[nodiscard]] uint32_t kq_authen_load_cert_issuer_name(const std::u16string& path, std::string& text);
[[nodiscard]] uint32_t kq_authen_load_cert_subject_name(const std::u16string& path, std::string& text);

// Appends the display name of a one-line name ("/C=US/O=Org/OU=Unit/CN=Name"):
// the O value, then " " and the OU value, then " " and the CN value, each when
// present (the first occurrence of each key).
void kq_authen_display_name_from_dn(std::string_view oneLine, std::string& out);
