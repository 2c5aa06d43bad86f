// The TLS object's context (method, options, verification, root CAs, its own
// certificate and key), its configuration texts, information keys, status
// line and error texts.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cpi/ssl/bss_sstream.h"
#include "cpi/ssl/ssl_object.h"
#include "cpi/ssl/ssl_object_internal.h"
#include "cpi/tcp_library.h"
#include "filesystem/fs_paths.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "runtime/security_folder_services.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"

using namespace ssl_internal;

namespace {

// Indexed directly by encryption type, so entry 0 only fills the place of a type that has no
// cipher. CipherListFor lifts types below 4 to 4 before it looks here, so it reads entries 4 and 5
// alone.
const char* const kTypeCipherNames[] = {"", "RC4-MD5", "RC4-MD5", "DES-CBC3-SHA", "AES128-SHA", "AES256-SHA"};

constexpr const char* kSafeCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Copies `text` into a C buffer of `size` bytes, cut to size - 1 characters.
void CopyOut(const std::string& text, char* buffer, uint16_t size)
{
    // The size test also guards the subtraction below: for size 0, size - 1u would wrap to a huge
    // bound and the copy would run past the buffer.
    if (buffer == nullptr || size == 0) return;
    const size_t n = std::min<size_t>(text.size(), size - 1u);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Copies `text` into a Pascal-string buffer of `size` bytes.
void CopyOutPascal(const std::string& text, StringPtr buffer, uint16_t size)
{
    if (buffer == nullptr || size == 0) return;
    // Three limits meet here: the text, the room left after the length byte, and 255, the largest
    // count one byte can hold. A 300-character text gives 255 in a 256-byte buffer and 63 in a
    // 64-byte one. No terminator is written.
    const size_t n = std::min<size_t>({text.size(), static_cast<size_t>(size - 1u), 255u});
    buffer[0] = static_cast<unsigned char>(n);
    std::memcpy(buffer + 1, text.data(), n);
}

// The static OpenSSL callbacks below log through this function. They test the same switch
// themselves first, so that no line is formatted in vain at every handshake step.
void LogLine(const char* tag, const std::string& text)
{
    if (debugLog_IsEnabled(56, 0)) CVDSysLogger::Write(7, tag, text.c_str(), 0);
}

// Reads the bytes as they lie in memory, so an address in network order needs no swapping on any
// host: C0 A8 00 01 prints as 192.168.0.1. The longest result, 15 characters and a terminator,
// fits in the 20 bytes.
std::string DottedAddress(uint32_t networkOrder)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
    char text[20];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

// ---- texts

std::string SSLObject::LoadErrorString(int index)
{
    // Indexes count from 1 while the resource numbers start at 3600: index 1 reads 3600 and index
    // 13 reads 3612. A text that is not found becomes an empty string, so callers can join the
    // result without a test.
    const char* text = FindResourceString(3600 + index - 1);
    return text != nullptr ? text : "";
}

// Types 1 and 2 share one text, and a type outside 1 to 5 keeps index 13. A listening object adds
// a second text in brackets for its protocol setting: type 4 without the legacy flag reads text
// 26, then text 34 in brackets.
std::string SSLObject::GetEncryptionTypeText() const
{
    int index = 13;
    switch (mEncryptionType) {
        case 1:
        case 2:
            index = 11;
            break;
        case 3:
            index = 12;
            break;
        case 4:
            index = 26;
            break;
        case 5:
            index = 27;
            break;
        default:
            break;
    }
    std::string text = LoadErrorString(index);
    if (mIsListener) text += " (" + LoadErrorString(mLegacyProtocol ? 29 : 34) + ")";
    return text;
}

// The caller's side gets a single fallback cipher, the accepting side each one from its own type
// up to 5. Type 2 accepting starts at 4 and adds AES128-SHA and AES256-SHA; type 2 calling adds
// AES128-SHA alone; type 5 adds AES256-SHA on either side. A type outside 1 to 5 gives an empty
// list.
std::string SSLObject::CipherListFor(uint16_t type, bool accepting)
{
    if (type < 1 || type > 5) return {};
    // The weak choices of types 1 to 3 (RC4, TLS 1.0 only, 3DES) are read as
    // the safe list with the fallback of type 4.
    const uint16_t first = std::max<uint16_t>(type, 4);
    std::string list = kSafeCipherList;
    for (uint16_t t = first; t <= (accepting ? 5 : first); ++t)
        list += std::string(":") + kTypeCipherNames[t];
    return list;
}

// Both answers name the same three suites, so the type decides the order of preference and not
// what may be negotiated. As in CipherListFor, a type outside 1 to 5 gives an empty text.
std::string SSLObject::SuitesFor(uint16_t type)
{
    if (type < 1 || type > 5) return {};
    // TLS 1.3 suites follow the type's key length as the list above does:
    // the library's own order puts AES-256 first whatever the type.
    return type == 5 ? "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"
                     : "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
}

// Takes the oldest entry off OpenSSL's error queue and appends its text; an empty queue appends
// nothing. Later entries stay queued, so the callers here follow up with ERR_clear_error to keep
// them out of the next report.
void SSLObject::Collect_SSL_Errors(std::ostream& text)
{
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags);
    if (code == 0) return;
    struct ReasonText {
        int reason;
        int index;
    };
    // Pairs an OpenSSL reason with the index LoadErrorString takes. Several reasons may share a
    // text: an unknown protocol and a wrong version number both read text 31.
    static const ReasonText reasons[] = {
        {184, 23},  // no cipher list
        {SSL_R_NO_SHARED_CIPHER, 30},
        {203, 24},  // peer error: no cipher
        {SSL_R_UNKNOWN_PROTOCOL, 31},
        {SSL_R_WRONG_VERSION_NUMBER, 31},
        {SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, 32},
        {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, 32},
        {SSL_R_UNSUPPORTED_PROTOCOL, 32},
    };
    // A system error carries an errno value where library errors carry a reason, so it must not be
    // compared with the table: an errno could equal one of the reasons by chance.
    if (!ERR_SYSTEM_ERROR(code)) {
        const int reason = ERR_GET_REASON(code);
        for (const ReasonText& row : reasons) {
            if (row.reason == reason) {
                text << LoadErrorString(row.index) << " (" << reason << ")";
                return;
            }
        }
    }
    char library[256];
    ERR_error_string_n(code, library, sizeof library);
    text << library << ":" << (file ? file : "") << ":" << line << ":";
    // The extra data is printable text only when ERR_TXT_STRING is set, so the flag is tested
    // before it is streamed.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) text << data;
}

// Turns the queued OpenSSL error of a failed call into the object's last error text and logs the
// kind of failure. `result` must be the return value of that call, because SSL_get_error
// interprets it.
void SSLObject::ProcessSSLErrorCode(int result)
{
    std::ostringstream text;
    Collect_SSL_Errors(text);
    ERR_clear_error();
    SetLastError(text.str());
    // With nothing queued there is no text to show, so a calling object of type 0 or 1 gets the
    // fixed text 33 instead.
    if (mLastErrorText.empty() && !mIsListener && mEncryptionType < 2) SetLastError(LoadErrorString(33));
    static const char* const kinds[] = {"SSL_ERROR_NONE",
                                        "SSL_ERROR_SSL",
                                        "SSL_ERROR_WANT_READ",
                                        "SSL_ERROR_WANT_WRITE",
                                        "SSL_ERROR_WANT_X509_LOOKUP",
                                        "SSL_ERROR_SYSCALL",
                                        "SSL_ERROR_ZERO_RETURN",
                                        "SSL_ERROR_WANT_CONNECT"};
    // Without a connection the kind is -1, which the range test below logs as unknown, as it does
    // kinds above 7, the last one named in the array.
    const int kind = mSSLConnection != nullptr ? SSL_get_error(mSSLConnection, result) : -1;
    Log("SSLObject::ProcessSSLErrorCode", ": Error: %s", kind >= 0 && kind <= 7 ? kinds[kind] : "**UNKNOWN**");
    Log("SSLObject::ProcessSSLErrorCode", "     - mLastErrorText: %s", mLastErrorText.c_str());
}

// ---- the context

void SSLObject::CreateSSLContext(bool serverRole)
{
    Log("SSLObject::CreateSSLContext", " isServer:%d", serverRole ? 1 : 0);
    // A calling object speaks the client side, a listening one the server
    // side; both TLS 1.2 or later.
    mSSLMethod = serverRole ? TLS_server_method() : TLS_client_method();
    // A context is reference counted: this gives up the object's own hold, while a connection made
    // from the old context keeps it alive until that connection is freed.
    if (mSSLContext != nullptr) {
        SSL_CTX_free(mSSLContext);
        mSSLContext = nullptr;
    }
    mSSLContext = SSL_CTX_new(mSSLMethod);
    if (mSSLContext == nullptr) throw kSSL_ERR_CREATE_CONTEXT;
    SSL_CTX_set_min_proto_version(mSSLContext, TLS1_2_VERSION);
    // The level is only ever raised, so a stricter system default stays in force. Level 2 demands
    // at least 112 bits of strength, which rules out RSA keys shorter than 2048 bits.
    if (SSL_CTX_get_security_level(mSSLContext) < 2) SSL_CTX_set_security_level(mSSLContext, 2);
    // Without read-ahead the library fetches just the bytes of the record at hand, and whatever
    // follows stays with the transport, where its status can still count it.
    SSL_CTX_set_read_ahead(mSSLContext, 0);
    SSL_CTX_set_options(mSSLContext, SSL_OP_ALL);
    // A record without data (a TLS 1.3 session ticket) ends a read with
    // nothing instead of waiting for the next record.
    SSL_CTX_clear_mode(mSSLContext, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_info_callback(mSSLContext, apps_ssl_info_callback);
    // On the server side the first flag asks the client for a certificate and the second fails the
    // handshake when none comes. On the client side the second flag has no effect, since the
    // server's certificate is checked anyway.
    SSL_CTX_set_verify(mSSLContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    SSL_CTX_set_default_passwd_cb(mSSLContext, pem_password_cb);
    SSL_CTX_set_default_passwd_cb_userdata(mSSLContext, this);

    const SecurityFolderServices& services = GetSecurityFolderServices();
    std::u16string folder;
    std::u16string roots;
    // The security folder must be known first, as the folder of the root CAs is looked up from it.
    if (services.kq_authen_get_security_folder_path(folder, false) != 0) throw kSSL_ERR_CA_PATH;
    services.kq_authen_get_rootCAs_folder_path(folder, roots);
    // A path of one character is left alone: stripping a lone separator would make it empty, and
    // the test below would then refuse it.
    if (roots.size() > 1) fs_RemoveTrailingSeparator(roots);
    // The folder is handed over as a CA directory, not as a file. OpenSSL searches it by
    // subject-hash file names while it verifies a chain, so success here does not show that a
    // fitting root is present.
    if (roots.empty() || SSL_CTX_load_verify_locations(mSSLContext, nullptr, SystemPath(roots).c_str()) != 1) {
        ERR_clear_error();
        throw kSSL_ERR_CA_PATH;
    }
    ThrowIfShortError(SetupCertificateAndPrivateKeyFileOnContext(mSSLContext));
}

// Loads the certificate before the key, because OpenSSL compares the two when the second arrives
// and the mismatch branch below relies on that being the key. Each failure clears the error queue
// before it throws, so no old entry turns up in a later report.
int16_t SSLObject::SetupCertificateAndPrivateKeyFileOnContext(SSL_CTX* context)
{
    return Guarded([&]() -> int16_t {
        const SecurityFolderServices& services = GetSecurityFolderServices();
        std::u16string certificate;
        std::u16string key;
        services.kq_authen_get_certificate_file_path(certificate);
        services.kq_authen_get_private_key_file_path(key);
        const std::string certificatePath = SystemPath(certificate);
        const std::string keyPath = SystemPath(key);
        // The file may hold the certificates of the chain after our own.
        if (certificatePath.empty() || SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str()) < 1) {
            std::ostringstream text;
            text << "unable to get certificate from '" << certificatePath << "'\n";
            Collect_SSL_Errors(text);
            ERR_clear_error();
            throw CVDException(text.str(), static_cast<uint32_t>(kSSL_ERR_LOAD_CERTIFICATE));
        }
        if (keyPath.empty() || SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) < 1) {
            // The library checks the pair while it loads the key.
            if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
                ERR_clear_error();
                throw CVDException("Private key does not match the certificate public key",
                                   static_cast<uint32_t>(kSSL_ERR_KEY_MISMATCH));
            }
            // The peek above removed nothing from the queue, so Collect_SSL_Errors can still take
            // the entry that explains why the load failed.
            std::ostringstream text;
            text << "unable to get private key from '" << keyPath << "'\n";
            Collect_SSL_Errors(text);
            ERR_clear_error();
            throw CVDException(text.str(), static_cast<uint32_t>(kSSL_ERR_LOAD_PRIVATE_KEY));
        }
        if (SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            throw CVDException("Private key does not match the certificate public key",
                               static_cast<uint32_t>(kSSL_ERR_KEY_MISMATCH));
        }
        return 0;
    });
}

// OpenSSL calls this when a PEM file is encrypted. The result is the password's length without the
// terminator: 8 characters return 8 and put the zero at buffer[8]. A password longer than size - 1
// is cut and will then not decrypt the key.
int SSLObject::pem_password_cb(char* buffer, int size, int, void*)
{
    if (buffer == nullptr || size <= 0) return 0;
    std::string password;
    GetSecurityFolderServices().kq_authen_get_private_key_password(password);
    const int n = static_cast<int>(std::min<size_t>(password.size(), static_cast<size_t>(size - 1)));
    std::memcpy(buffer, password.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    // Wipes the local copy before the string frees its memory. OPENSSL_cleanse is used because a
    // compiler may drop a plain memset on data that is not read again. The copy in `buffer`
    // belongs to OpenSSL.
    OPENSSL_cleanse(password.data(), password.size());
    return n;
}

// Only logs, and returns `ok` as it came on both paths. That must stay so: returning 1 for an `ok`
// of 0 would make OpenSSL accept the certificate it has just refused.
int SSLObject::verify_callback(int ok, X509_STORE_CTX* store)
{
    // Every verification error stands: the handshake fails on it.
    if (!debugLog_IsEnabled(56, 0)) return ok;
    // May be null when the error is not tied to one certificate, so the name buffer starts empty
    // and each use is guarded.
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    const int error = X509_STORE_CTX_get_error(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    char name[256] = "";
    if (certificate != nullptr) X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
    char line[512];
    std::snprintf(line, sizeof line, "depth=%d %s\n", depth, name);
    LogLine("SSLObject::verify_callback", line);
    if (!ok) {
        std::snprintf(line, sizeof line, "verify error:num=%d:%s\n", error, X509_verify_cert_error_string(error));
        LogLine("SSLObject::verify_callback", line);
    }
    // The issuer's name tells the reader of the log which certificate the lookup did not find.
    if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && certificate != nullptr) {
        X509_NAME_oneline(X509_get_issuer_name(certificate), name, sizeof name);
        std::snprintf(line, sizeof line, "issuer= %s\n", name);
        LogLine("SSLObject::verify_callback", line);
    }
    std::snprintf(line, sizeof line, "verify return:%d\n", ok);
    LogLine("SSLObject::verify_callback", line);
    return ok;
}

void SSLObject::apps_ssl_info_callback(const SSL* connection, int where, int value)
{
    // The library refuses a peer's request to renegotiate with this warning
    // and would carry on; the connection ends on it instead (Read).
    if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT && (value & 0xff) == SSL_AD_NO_RENEGOTIATION) {
        // This has to come before the logging test below, since the flag steers the connection
        // even when nothing is logged. The app data is null as long as no object is attached to
        // the connection.
        if (auto* self = static_cast<SSLObject*>(SSL_get_app_data(connection))) self->mRenegotiationRefused = true;
    }
    if (!debugLog_IsEnabled(56, 0)) return;
    const char* role = (where & SSL_ST_CONNECT) ? "SSL_connect" : (where & SSL_ST_ACCEPT) ? "SSL_accept" : "undefined";
    char line[512] = "";
    if (where & SSL_CB_LOOP) {
        std::snprintf(line, sizeof line, "    %s:%s\n", role, SSL_state_string_long(connection));
    } else if (where & SSL_CB_ALERT) {
        std::snprintf(line, sizeof line, "    SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
                      SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
    } else if (where & SSL_CB_EXIT) {
        // Only a result of 0 or below is written. A step that succeeds leaves `line` empty and the
        // last test drops it.
        if (value == 0)
            std::snprintf(line, sizeof line, "    %s:failed in %s\n", role, SSL_state_string_long(connection));
        else if (value < 0)
            std::snprintf(line, sizeof line, "    %s:error in %s\n", role, SSL_state_string_long(connection));
    }
    if (line[0] != '\0') LogLine("SSLObject::apps_ssl_info_callback", line);
}

// ---- configuration

int16_t SSLObject::GetConfig(char* text, uint16_t size, StringPtr displayName, uint16_t nameSize)
{
    if (text != nullptr && size > 0) {
        std::string transport;
        if (mTransport) (void)mTransport->GetConfig(transport);
        std::ostringstream out;
        out << mIdentity << '\n'
            << mEncryptionType << '\n'
            << (mLegacyProtocol ? '1' : '0') << '\n'
            << '\x07' << transport;
        // A buffer that is too small cuts the text from the end, so the transport's part is lost
        // first.
        CopyOut(out.str(), text, size);
    }
    if (displayName != nullptr && nameSize != 0) {
        const char* name = FindResourceString(3405);
        CopyOutPascal(name ? name : "", displayName, nameSize);
    }
    return 0;
}

// Takes apart what GetConfig wrote. In "Shop", 4, 0 the first line feed is at 4, the digits run
// from 5 to 6, and the flag is read at 7. A null text counts as empty. Text without the separator
// leaves an empty identity and type 0, which Validate refuses.
int16_t SSLObject::SetConfig(const char* text)
{
    const std::string whole = text != nullptr ? text : "";
    const size_t separator = whole.find('\x07');
    // Without the separator the whole text is the transport's.
    const std::string tls = separator == std::string::npos ? std::string() : whole.substr(0, separator);
    const std::string transport = separator == std::string::npos ? whole : whole.substr(separator + 1);
    const size_t lineEnd = tls.find('\n');
    // When there is no line feed, lineEnd is npos and substr takes the whole text as the identity.
    mIdentity = tls.substr(0, lineEnd);
    size_t at = lineEnd == std::string::npos ? tls.size() : lineEnd + 1;
    unsigned long type = 0;
    size_t digits = at;
    while (digits < tls.size() && tls[digits] >= '0' && tls[digits] <= '9') {
        // Held at 0xFFFF after each digit, so a long number can neither overflow the sum nor wrap
        // in the cast below: 70000 becomes 65535, where the bare cast would give 4464.
        type = std::min<unsigned long>(type * 10 + static_cast<unsigned long>(tls[digits] - '0'), 0xFFFF);
        ++digits;
    }
    mEncryptionType = static_cast<uint16_t>(type);
    at = digits + 1;  // the line feed after the type
    // A text that ends before the third line has no flag to read and counts as legacy.
    if (at >= tls.size())
        mLegacyProtocol = true;
    else
        mLegacyProtocol = tls[at] == '1';
    return mTransport ? mTransport->SetConfig(transport) : 2;
}

// Reads address, port, identity and type from the stream in that order. The legacy flag is not
// part of this form and keeps its value.
int16_t SSLObject::SetConfigFromStream(std::istream& stream)
{
    std::string address;
    std::getline(stream, address);
    unsigned long port = 0;
    stream >> std::ws >> port;
    if (mTransport) {
        // The transport gets a stream of its own holding just its two lines, so it cannot read on
        // into the identity and type that follow.
        std::istringstream forTransport(address + "\n" + std::to_string(static_cast<uint16_t>(port)) + "\n");
        (void)mTransport->SetConfigFromStream(forTransport);
    }
    (void)stream.get();
    // The single get above took the line feed that >> left behind the port; without it this
    // getline would return an empty identity.
    std::string identity;
    std::getline(stream, identity);
    mIdentity = identity;
    unsigned long type = 0;
    stream >> std::ws >> type;
    // A missing or unreadable number leaves 0 here, which Validate refuses.
    mEncryptionType = static_cast<uint16_t>(std::min<unsigned long>(type, 0xFFFF));
    return 0;
}

void SSLObject::Default()
{
    mEncryptionType = 4;
    // Type 4 needs this flag off on a listening object: Validate answers 7 for types from 4 up
    // with the legacy flag.
    mLegacyProtocol = false;
    mIdentity = LoadErrorString(1);
    if (mTransport) (void)mTransport->SetConfig("\t443");
}

// Answers 7 for settings that are missing or contradict each other and 2 when there is no
// transport; otherwise the transport decides. On a listening object type 1 requires the legacy
// flag, types from 4 up forbid it, and types 2 and 3 go with either.
int16_t SSLObject::Validate()
{
    if (mIdentity.empty() || mEncryptionType == 0) return 7;
    if (mIsListener && ((mEncryptionType == 1 && !mLegacyProtocol) || (mEncryptionType >= 4 && mLegacyProtocol)))
        return 7;
    return mTransport ? mTransport->Validate() : 2;
}

// Builds the same layout as GetConfig, but with the common name of our own certificate in place of
// mIdentity. The buffer is emptied first, so a failure leaves an empty text and not old contents.
int16_t SSLObject::Blondie(char* text, uint16_t size)
{
    if (text != nullptr && size > 0) text[0] = '\0';
    return Guarded([&]() -> int16_t {
        if (!mTransport) return 2;
        std::string transport;
        ThrowIfShortError(mTransport->Blondie(transport));
        std::string name;
        ThrowIfShortError(LocalIdentity(name));
        std::ostringstream out;
        out << name << '\n' << mEncryptionType << '\n' << (mLegacyProtocol ? '1' : '0') << '\n' << '\x07' << transport;
        CopyOut(out.str(), text, size);
        return 0;
    });
}

// ---- information keys

int16_t SSLObject::LocalIdentity(std::string& name) const
{
    std::u16string path;
    GetSecurityFolderServices().kq_authen_get_certificate_file_path(path);
    if (path.empty()) return -1;
    BIO* file = BIO_new_file(SystemPath(path).c_str(), "r");
    if (file == nullptr) {
        ERR_clear_error();
        return -1;
    }
    X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    BIO_free(file);
    if (certificate == nullptr) {
        ERR_clear_error();
        return -1;
    }
    char text[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text, sizeof text) < 0)
        text[0] = '\0';
    X509_free(certificate);
    name = text;
    return 0;
}

// The get1 call adds a reference, so the caller owns the result and must pass it to X509_free, as
// GetInfo does.
X509* SSLObject::PeerCertificate() const
{
    if (mState != kSSLState_SSLConnectionEstablished || mSSLConnection == nullptr) return nullptr;
    return SSL_get1_peer_certificate(mSSLConnection);
}

// Unlike PeerCertificate, this lends the connection's own stack: the caller must not free it or
// keep it beyond the connection. On the server side OpenSSL leaves the peer's own certificate out
// of this chain.
STACK_OF(X509) * SSLObject::PeerCertificateChain() const
{
    if (mState != kSSLState_SSLConnectionEstablished || mSSLConnection == nullptr) return nullptr;
    return SSL_get_peer_cert_chain(mSSLConnection);
}

namespace {

// Appends the certificate in PEM form; false when it cannot be written.
bool AppendPem(X509* certificate, std::string& text)
{
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) return false;
    const bool written = PEM_write_bio_X509(memory, certificate) == 1;
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    // The bytes belong to the memory BIO, so they are copied before BIO_free releases them.
    if (written && length > 0) text.append(data, static_cast<size_t>(length));
    BIO_free(memory);
    return written;
}

}  // namespace

// Answers the TLS keys itself and passes any other key to the transport. Keys about the peer's
// certificate and its verification need an established connection and otherwise give
// kCPIInfoNotAvailable; the identity and encryption type come from the settings at any time.
CPIErr SSLObject::GetInfo(const char* keyText, std::string& answer)
{
    if (keyText == nullptr) return kCPIInfoNotSupported;
    const std::string key = keyText;
    const bool established = mState == kSSLState_SSLConnectionEstablished && mSSLConnection != nullptr;
    if (key == "REMOTE_PEER_CERT") {
        X509* certificate = PeerCertificate();
        if (certificate == nullptr) return kCPIInfoNotAvailable;
        answer.clear();
        const bool written = AppendPem(certificate, answer);
        X509_free(certificate);
        return written ? 0 : kCPIOutOfMemory;
    }
    if (key == "REMOTE_PEER_CERT_CHAIN") {
        if (!established) return kCPIInfoNotAvailable;
        answer.clear();
        STACK_OF(X509)* chain = PeerCertificateChain();
        // The PEM blocks follow one another in chain order. A null chain skips the loop and gives
        // an empty answer with result 0.
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i)
            if (!AppendPem(sk_X509_value(chain, i), answer)) return kCPIOutOfMemory;
        return 0;
    }
    if (key == "REMOTE_NOT_AFTER") {
        X509* certificate = PeerCertificate();
        if (certificate == nullptr) return kCPIInfoNotAvailable;
        std::ostringstream text;
        BIO* bio = BIO_new_sstream(&text);
        if (bio != nullptr) {
            if (ASN1_TIME_print(bio, X509_get0_notAfter(certificate)) == 1) {
                (void)BIO_flush(bio);
                answer = text.str();
            }
            BIO_free(bio);
        }
        X509_free(certificate);
        return 0;
    }
    if (key == "REMOTE_IDENTITY") {
        answer = mIdentity;
        return 0;
    }
    if (key == "LOCAL_IDENTITY") return LocalIdentity(answer);
    if (key == "ENCRYPTION_TYPE") {
        answer = std::to_string(mEncryptionType);
        return 0;
    }
    if (key == "SSL_VERIFY_RESULT") {
        if (!established) return kCPIInfoNotAvailable;
        // This is OpenSSL's numeric code as text; X509_V_OK is 0, so a chain that verified answers
        // "0".
        answer = std::to_string(SSL_get_verify_result(mSSLConnection));
        return 0;
    }
    if (key == "ENCRYPTION_TYPE_STR") {
        answer = GetEncryptionTypeText();
        return 0;
    }
    if (!mTransport) return kCPIInfoNotSupported;
    return mTransport->GetInfo(key, answer);
}

// ---- status line and error texts

void SSLObject::GetStatusText(char* text, uint16_t size)
{
    if (text == nullptr || size == 0) return;
    text[0] = '\0';
    const std::string type = GetEncryptionTypeText();
    int32_t available = 0;
    uint32_t word = 0;
    (void)Status(available, word);
    char line[512] = "";
    if (mTransport && (word & cpiStatusListenPending) != 0) {
        // Resource texts 15 and 16 serve as printf formats, each given two strings: the address
        // part and the encryption type. A changed text must keep taking exactly these two.
        std::snprintf(line, sizeof line, LoadErrorString(15).c_str(), mTransport->ListeningAddressText().c_str(),
                      type.c_str());
    } else if (mTransport && (word & cpiStatusOpen) != 0) {
        char ends[128];
        std::snprintf(ends, sizeof ends, "%s:%lu <-> %s:%lu", DottedAddress(mTransport->LocalAddress()).c_str(),
                      static_cast<unsigned long>(mTransport->LocalPort()),
                      DottedAddress(mTransport->RemoteAddress()).c_str(),
                      static_cast<unsigned long>(mTransport->RemotePort()));
        std::snprintf(line, sizeof line, LoadErrorString(15).c_str(), ends, type.c_str());
    } else if (mTransport && (word & cpiStatusOpening) != 0) {
        char remote[64];
        std::snprintf(remote, sizeof remote, "%s:%lu", DottedAddress(mTransport->RemoteAddress()).c_str(),
                      static_cast<unsigned long>(mTransport->RemotePort()));
        std::snprintf(line, sizeof line, LoadErrorString(16).c_str(), remote, type.c_str());
    }
    CopyOut(line, text, size);
    NotifyStatusText(0);
}

// Hands out the TLS error once: the first call sets mErrorHandedOut, and while it stays set later
// calls leave the text empty. The transport is asked only when there is no TLS error at all.
void SSLObject::GetError(char* text, uint16_t size)
{
    if (text == nullptr || size == 0) return;
    text[0] = '\0';
    if (!mLastErrorText.empty() && !mErrorHandedOut) {
        mErrorHandedOut = true;
        CopyOut(mLastErrorText, text, size);
    } else if (mLastErrorText.empty()) {
        std::string transport;
        if (mTransport) mTransport->GetError(transport);
        CopyOut(transport, text, size);
    }
}

// Codes in the TLS object's own range get their text here. For others the last TLS error text
// comes first, then the transport's text, and text 2 when there is no transport.
int16_t SSLObject::CPIErrToStr(int16_t& code, StringPtr text, uint16_t size)
{
    struct CodeText {
        int16_t code;
        int index;
    };
    static const CodeText table[] = {
        {kSSL_ERR_CREATE_CONTEXT, 3}, {kSSL_ERR_LOAD_CERTIFICATE, 4}, {kSSL_ERR_LOAD_PRIVATE_KEY, 5},
        {kSSL_ERR_KEY_MISMATCH, 6},   {kSSL_ERR_CA_PATH, 7},          {kSSL_ERR_CIPHER_LIST, 8},
        {kSSL_ERR_CREATE_SSL, 9},     {kSSL_ERR_NOT_AVAILABLE, 22},   {kSSL_ERR_SHUTDOWN, 25},
    };
    if (code >= kSSL_ERR_UNEXPECTED && code <= kSSL_ERR_SHUTDOWN) {
        std::string message;
        for (const CodeText& row : table)
            if (row.code == code) message = LoadErrorString(row.index);
        // These three codes have no row in the table because their cause varies: they show the
        // last error text, or text 17 when there is none.
        if (code == kSSL_ERR_UNEXPECTED || code == kSSL_ERR_READ || code == kSSL_ERR_CONNECTION_FAILED)
            message = mLastErrorText.empty() ? LoadErrorString(17) : mLastErrorText;
        CopyOutPascal(message, text, size);
        return 0;
    }
    if (!mLastErrorText.empty()) {
        CopyOutPascal(mLastErrorText, text, size);
        return 0;
    }
    if (mTransport) {
        std::string message;
        const int16_t result = mTransport->ErrorText(code, message);
        CopyOutPascal(message, text, size);
        return result;
    }
    CopyOutPascal(LoadErrorString(2), text, size);
    return 0;
}
