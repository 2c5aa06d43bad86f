// The TLS connection object of the tool "TCP/IP Secure": TLS over a stream
// transport that it owns and drives.
//
// Driven by polling from one engine thread at a time: the session layer calls
// Idle and Status over and over. Idle runs one step of the state machine (the
// transport's connect, the making of the TLS connection, one step of the
// handshake); Status turns the transport's status and the TLS state into the
// status word (tls_status). Nothing blocks: the TLS library reads and writes
// through a non-blocking BIO over the transport (ssl_socket_table.h), and a
// handshake that waits for the peer stays in its state until the next Idle
// (60 seconds at most).
//
// Security: TLS 1.2 or later; a safe cipher list (ECDHE with AES-GCM or
// ChaCha20-Poly1305, AES-CBC with SHA as the fallback of the configured type)
// and the library's default TLS 1.3 suites; the peer's certificate is verified
// in both roles against the trusted root folder and any verification error
// fails the handshake; a listening object requires a client certificate; a
// calling object with a configured identity other than the automatic one also
// checks that the peer's certificate carries it. The key password reaches the
// TLS library only through its password callback.
//
// Operations return signed 16-bit codes (0 success) and never throw. Codes of
// the object: kSSL_ERR_* below, 2 (a TLS error while writing, or an unknown
// TLS error kind while reading), 4017 (Accept found the transport unusable),
// 7 (Validate), 12 and 13 (GetInfo: unknown key, not established yet).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "cpi/ssl/ssl_transport.h"
#include "runtime/module_errors.h"
#include "runtime/pascal_strings.h"

inline constexpr uint16_t kSSLToolId = 2505;

inline constexpr int16_t kSSL_ERR_UNEXPECTED = 6767;
inline constexpr int16_t kSSL_ERR_CREATE_CONTEXT = 6768;
inline constexpr int16_t kSSL_ERR_LOAD_CERTIFICATE = 6769;
inline constexpr int16_t kSSL_ERR_LOAD_PRIVATE_KEY = 6770;
inline constexpr int16_t kSSL_ERR_KEY_MISMATCH = 6771;
inline constexpr int16_t kSSL_ERR_CA_PATH = 6772;
inline constexpr int16_t kSSL_ERR_CIPHER_LIST = 6773;
inline constexpr int16_t kSSL_ERR_CREATE_SSL = 6774;
inline constexpr int16_t kSSL_ERR_READ = 6775;
inline constexpr int16_t kSSL_ERR_CONNECTION_FAILED = 6776;
inline constexpr int16_t kSSL_ERR_NOT_AVAILABLE = 6777;
inline constexpr int16_t kSSL_ERR_SHUTDOWN = 6778;

inline constexpr int16_t kSSLAcceptFailed = 4017;

enum kSSLState : uint16_t {
    kSSLState_NotConnected = 1,
    kSSLState_AwaitingTCPListenPending = 2,
    kSSLState_ListenPending = 3,
    kSSLState_IncomingCall = 4,
    kSSLState_IncomingCallCreated = 5,
    kSSLState_SSLConnectionAccepting = 6,
    kSSLState_SSLConnectionAccepted = 7,
    kSSLState_OpeningTCPIPConnection = 8,
    kSSLState_TCPIPConnectionOpen = 9,
    kSSLState_SSLObjectCreated = 10,
    kSSLState_SSLConnectionOpening = 11,
    kSSLState_SSLConnectionEstablished = 12,
    kSSLState_SSLError_Disconnect = 13,
    kSSLState_TCPError_Disconnect = 14,
    kSSLState_Disconnected = 15,
};

class SSLObject {
public:
    // Called with (kind 2, flag, context): flag 1 when the status text changed
    // (a call or listen started, a connection came up), 0 when GetStatusText
    // has just produced it.
    using NotifyProc = void (*)(uint32_t kind, uint32_t flag, void* context);
    // Makes the transport Initialize sets up.
    using TransportFactory = std::function<std::unique_ptr<SSLTransport>()>;

    SSLObject(NotifyProc notify, void* context, TransportFactory factory);
    ~SSLObject();
    SSLObject(const SSLObject&) = delete;
    SSLObject& operator=(const SSLObject&) = delete;

    // ---- life
    [[nodiscard]] int16_t Initialize();
    [[nodiscard]] int16_t Cleanup();
    void Idle();
    [[nodiscard]] int16_t ChooseCall();
    [[nodiscard]] int16_t ChooseListen();

    // ---- connection
    [[nodiscard]] int16_t Open(uint16_t localPort, uint32_t localAddress);
    [[nodiscard]] int16_t Listen();
    [[nodiscard]] int16_t Accept(bool cancelListener);
    // Sends the closing alert of an established connection, waits (bounded)
    // until the transport has sent what it holds, then closes the transport.
    [[nodiscard]] int16_t Close(int16_t value);
    [[nodiscard]] int16_t Abort();
    [[nodiscard]] int16_t Status(int32_t& available, uint32_t& word);
    // Reads decrypted bytes; `length` becomes the number read (0 when only a
    // TLS record without data, such as a session ticket, was there).
    [[nodiscard]] int16_t Read(void* buffer, int32_t& length);
    // Writes all `length` bytes (the length is left as given).
    [[nodiscard]] int16_t Write(const void* data, int32_t& length);

    // ---- configuration: identity "\n" type "\n" flag "\n" 0x07 transport text
    [[nodiscard]] int16_t GetConfig(char* text, uint16_t size, StringPtr displayName, uint16_t nameSize);
    [[nodiscard]] int16_t SetConfig(const char* text);
    [[nodiscard]] int16_t SetConfigFromStream(std::istream& stream);
    void Default();
    [[nodiscard]] int16_t Validate();
    [[nodiscard]] int16_t Blondie(char* text, uint16_t size);

    // ---- texts and information
    [[nodiscard]] int16_t CPIErrToStr(int16_t& code, StringPtr text, uint16_t size);
    void GetStatusText(char* text, uint16_t size);
    void GetError(char* text, uint16_t size);
    // Text answers are a new C string in *answer that the caller frees with
    // free(); "REMOTE_PEER_CERT" gives an X509* with one reference for the
    // caller (X509_free), "REMOTE_PEER_CERT_CHAIN" a STACK_OF(X509)* that the
    // connection keeps.
    [[nodiscard]] int16_t GetInfo(const char* key, void** answer);
    [[nodiscard]] int16_t GetInfoText(const std::string& key, std::string& answer);

    // ---- helpers of the tool
    // Appends the text of the oldest TLS error of this thread (and removes it).
    static void Collect_SSL_Errors(std::ostream& text);
    [[nodiscard]] int16_t SetupCertificateAndPrivateKeyFileOnContext(SSL_CTX* context);
    std::string GetEncryptionTypeText() const;
    static std::string LoadErrorString(int index);

    // ---- for tests and the transport glue
    uint16_t State() const { return mState; }
    uint16_t EncryptionType() const { return mEncryptionType; }
    bool LegacyProtocol() const { return mLegacyProtocol; }
    const std::string& Identity() const { return mIdentity; }
    const std::string& LastErrorText() const { return mLastErrorText; }
    bool IsListener() const { return mIsListener; }
    SSL* Connection() const { return mSSLConnection; }
    SSLTransport* Transport() const { return mTransport.get(); }
    // The cipher list offered for an encryption type (empty for no such type).
    static std::string CipherListFor(uint16_t type, bool accepting);
    // How long Close waits at most for the transport to send what it holds.
    static constexpr int kCloseDrainMilliseconds = 3000;
    // How long a handshake may wait for the peer.
    static constexpr int kHandshakeSeconds = 60;

private:
    // Runs an operation's steps: a CVDException gives its code and leaves its
    // text in mLastErrorText, a bare 16-bit code is the result, anything else
    // kSSL_ERR_UNEXPECTED.
    template <class Steps>
    int16_t Guarded(Steps&& steps)
    {
        try {
            return steps();
        } catch (const CVDException& e) {
            mLastErrorText = e.GetMessage();
            return static_cast<int16_t>(e.GetCode());
        } catch (int16_t code) {
            return code;
        } catch (...) {
            return kSSL_ERR_UNEXPECTED;
        }
    }

    void SetState(uint16_t state);
    void Notify(uint32_t flag);
    void Log(const char* tag, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    void CreateSSLContext(bool serverRole);
    void MakeConnection(bool accepting);
    void StepHandshake();

    void HandleOpeningTCPIPConnection();
    void HandleTCPIPDisconnect();
    void HandleTCPIPConnectionOpen();
    void HandleAwaitingTCPListenPending();
    void HandleTCPIPListenError();
    void HandleTCPIPListenAbort();
    void HandleListenPending();
    void HandleIncomingCall();
    void HandleIncomingCallAccepted();
    void HandleSSLListenObjectCreated();

    int16_t HandleListenStatus(int32_t& available, uint32_t& word);
    int16_t HandleCallStatus(int32_t& available, uint32_t& word);
    int32_t PendingCount(int32_t transportCount) const;

    void ProcessSSLErrorCode(int result);
    void WaitForSendDrain();
    [[nodiscard]] int16_t LocalIdentity(std::string& name) const;

    static int pem_password_cb(char* buffer, int size, int direction, void* user);
    static int verify_callback(int ok, X509_STORE_CTX* store);
    static void apps_ssl_info_callback(const SSL* connection, int where, int value);

    NotifyProc mNotify;
    void* mContext;
    TransportFactory mFactory;
    uint16_t mState = kSSLState_NotConnected;
    std::unique_ptr<SSLTransport> mTransport;
    std::string mLastErrorText;
    bool mIsListener = false;
    bool mListenAborted = false;
    std::string mIdentity;
    uint16_t mEncryptionType = 0;
    bool mLegacyProtocol = false;
    const SSL_METHOD* mSSLMethod = nullptr;
    SSL_CTX* mSSLContext = nullptr;
    SSL* mSSLConnection = nullptr;
    int mRegisteredHandle = -1;
    uint32_t mHandshakeStart = 0;
};
