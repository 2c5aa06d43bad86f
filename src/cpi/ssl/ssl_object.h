// The TLS connection object of the tool "TCP/IP Secure": TLS over a stream
// transport that it owns and drives.
//
// Driven by polling from one engine thread at a time: the session layer calls
// Idle and Status over and over. Idle runs one step of the state machine (the
// transport's connect, the making of the TLS connection, one step of the
// handshake); Status turns the transport's status and the TLS state into the
// status word (cpiStatus*). Nothing blocks: the TLS library reads and writes
// through a non-blocking BIO over the transport (ssl_socket_table.h), and a
// handshake that waits for the peer stays in its state until the next Idle
// (60 seconds at most). Close alone waits, a bounded time, for the transport
// to send the closing alert and what was written before it. The TLS library
// takes each record from the transport's receive side as it needs it (its
// header, then its body), and seals each record of a write straight into the
// transport's send side, which passes them on at the end of the write or as
// soon as a good share of the side has filled. The part of a record already
// taken from the transport counts as data waiting until a read finds it
// short of its end.
//
// The session layer reaches the object through the tool interface (cpi.h);
// RegisterSecureTool below makes it the "TCP/IP Secure" tool. After the
// handshake, Connection() gives the TLS connection for the peer-certificate
// check.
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
// Failures: a handshake that fails (our refusal of the peer's certificate,
// the peer's refusal of ours, a peer that speaks no TLS or closes half-way)
// and a fatal TLS error on an established connection (the peer's alert, our
// refusal of the peer's request to renegotiate) end the connection at once.
// From then on every answer is a failure: Status gives no status bit and
// kSSL_ERR_CONNECTION_FAILED, Read, Write and Accept give that code, and
// GetError and CPIErrToStr give the failure's own text (the verification
// result, the peer's alert, the library's reason), never a later text of
// the transport. A listening object reports the incoming call whose
// handshake failed as an incoming call; its Accept then fails.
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

#include "cpi/cpi.h"
#include "cpi/ssl/ssl_transport.h"
#include "runtime/module_errors.h"
#include "runtime/pascal_strings.h"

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

class SSLObject final : public CMObject {
public:
    // Makes the transport Initialize sets up.
    using TransportFactory = std::function<std::unique_ptr<SSLTransport>()>;

    // The notification callback gets (2, 1, context) when the status text
    // changed (a call or listen started, a connection came up) and (2, 0,
    // context) when GetStatusText has just produced it. Without a factory the
    // transport is a TCPObject.
    SSLObject(uint16_t toolId, CPINotifyProc notify, CPIContext context, TransportFactory factory = {});
    ~SSLObject() override;

    // ---- life
    [[nodiscard]] CPIErr Initialize() override;
    CPIErr Cleanup() override;
    void Idle() override;
    [[nodiscard]] CPIErr ChooseCall() override;
    [[nodiscard]] CPIErr ChooseListen() override;

    // ---- connection
    [[nodiscard]] CPIErr Open(uint16_t localPort, uint32_t localAddress) override;
    [[nodiscard]] CPIErr Listen() override;
    [[nodiscard]] CPIErr Accept(bool cancelListener) override;
    // Sends the closing alert of an established connection, waits (bounded)
    // until the transport has sent what it holds, then closes the transport
    // with `value`. A failed connection sends what it holds (its alert) and
    // closes the transport at once, without waiting for the peer.
    CPIErr Close(int16_t value) override;
    CPIErr Abort() override;
    [[nodiscard]] CPIErr Status(int32_t& available, uint32_t& word) override;
    // Reads decrypted bytes; `length` becomes the number read (0 when only a
    // TLS record without data, such as a session ticket, was there).
    [[nodiscard]] CPIErr Read(void* buffer, int32_t& length) override;
    // Writes all `length` bytes (the length is left as given). A transport
    // that has ended, before or during the write, ends it with the peer's
    // fatal alert when one arrived first (its text, kSSL_ERR_READ). A
    // transport whose send side stays full for the write time-out
    // (cpi/connection_limits.h) ends it with kCPITimedOut, and the
    // connection fails.
    [[nodiscard]] CPIErr Write(const void* data, int32_t& length) override;
    // Forwarded to the transport.
    [[nodiscard]] CPIErr SetThrottleRateInfo(const ThrottleSettings& settings) override;
    [[nodiscard]] CPIErr GetThrottleRateInfo(ThrottleReport& report, double intervalMicros) override;
    // The TCP transport's readiness is this object's: TLS records arrive,
    // and the handshake moves, with its bytes.
    void SetReadySignal(CPIReadySignal* signal) override;
    // At once while decrypted bytes wait or Idle has a step to take without
    // the peer; otherwise the transport's wait.
    bool WaitForActivity(uint32_t milliseconds) override;
    void Wake() override;

    // ---- configuration: identity "\n" type "\n" flag "\n" 0x07 transport text
    [[nodiscard]] CPIErr GetConfig(char* text, uint16_t size, StringPtr displayName, uint16_t nameSize) override;
    [[nodiscard]] CPIErr SetConfig(const char* text) override;
    [[nodiscard]] CPIErr SetConfigFromStream(std::istream& stream) override;
    void Default() override;
    [[nodiscard]] CPIErr Validate() override;
    [[nodiscard]] CPIErr Blondie(char* text, uint16_t size) override;

    // ---- texts and information
    CPIErr CPIErrToStr(int16_t& code, StringPtr text, uint16_t size) override;
    void GetStatusText(char* text, uint16_t size) override;
    // The latest error text, handed out once.
    void GetError(char* text, uint16_t size) override;
    // Keys: "REMOTE_IDENTITY", "LOCAL_IDENTITY", "ENCRYPTION_TYPE",
    // "ENCRYPTION_TYPE_STR", and once established "SSL_VERIFY_RESULT",
    // "REMOTE_NOT_AFTER", "REMOTE_PEER_CERT" (the peer's certificate, PEM)
    // and "REMOTE_PEER_CERT_CHAIN" (the certificates the peer sent, PEM one
    // after the other); other keys go to the transport.
    [[nodiscard]] CPIErr GetInfo(const char* key, std::string& answer) override;
    // The peer's certificate with one reference for the caller (X509_free),
    // null before the connection is established.
    X509* PeerCertificate() const;
    // The chain the peer sent, kept by the connection; null when none.
    STACK_OF(X509) * PeerCertificateChain() const;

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
    // The TLS 1.3 suites offered for an encryption type, in order (empty for
    // no such type).
    static std::string SuitesFor(uint16_t type);
    // How long Close waits at most for the transport to send what it holds.
    static constexpr int kCloseDrainMilliseconds = 3000;
    // How long a handshake may wait for the peer.
    static constexpr int kHandshakeSeconds = 60;

private:
    // The object's one exception helper: runs an operation's steps; a
    // CVDException gives its code and leaves its text in mLastErrorText, a
    // bare 16-bit code is the result, and anything else is reported
    // (ReportUnexpected) and gives kSSL_ERR_UNEXPECTED.
    template <class Steps>
    int16_t Guarded(Steps&& steps) noexcept
    {
        try {
            return steps();
        } catch (const CVDException& e) {
            SetLastError(e.GetMessage());
            return static_cast<int16_t>(e.GetCode());
        } catch (int16_t code) {
            return code;
        } catch (...) {
            return ReportUnexpected();
        }
    }
    // Inside a catch block: keeps "Unknown SSL error." with the exception's
    // own text as the last error, writes it to the system log, and answers
    // kSSL_ERR_UNEXPECTED.
    int16_t ReportUnexpected() noexcept;

    void SetLastError(std::string text)
    {
        mLastErrorText = std::move(text);
        mErrorHandedOut = false;
    }
    void SetState(uint16_t state);
    void NotifyStatusText(int32_t flag) { Notify(kCPINotifyStatusText, flag); }
    void Log(const char* tag, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // One poll of the transport's status.
    struct TransportPoll {
        int16_t code = 0;   // the transport's result
        int32_t count = 0;  // received bytes waiting
        uint32_t word = 0;  // cpiStatus* bits
        bool Open() const { return code == 0 && (word & cpiStatusOpen) != 0; }
    };
    TransportPoll PollTransport();
    // The same; a failing poll is logged under `tag` with `failure`, a printf
    // format that takes the code (%hd).
    TransportPoll PollTransport(const char* tag, const char* failure);

    // One step of the state machine (Idle without its guard).
    void IdleStep();
    // The connection is over (a failed handshake, a fatal TLS error, a step
    // that failed unexpectedly): kSSLState_SSLError_Disconnect, with a text.
    // From then on Status, Read, Write and Accept answer
    // kSSL_ERR_CONNECTION_FAILED, whose text is the failure's, and the next
    // Idle closes the transport.
    void FailConnection();

    void CreateSSLContext(bool serverRole);
    void MakeConnection(bool accepting);
    void StepHandshake();

    void HandleOpeningTCPIPConnection();
    void HandleTCPIPDisconnect();
    void HandleTCPIPConnectionOpen();
    void HandleAwaitingTCPListenPending();
    void HandleTCPIPListenError();
    void HandleTCPIPListenAbort();
    // The accepting side's transport check: when the transport reports an
    // error or is no longer open, logs why, aborts the listen, moves to
    // kSSLState_SSLConnectionAccepted and answers true.
    bool AbortIfListenTransportClosed();
    void HandleListenPending();
    void HandleIncomingCall();
    void HandleIncomingCallAccepted();
    void HandleSSLListenObjectCreated();

    int16_t HandleListenStatus(int32_t& available, uint32_t& word);
    int16_t HandleCallStatus(int32_t& available, uint32_t& word);
    // Decrypted bytes, else (when the library holds record bytes that are
    // not known to be short of their end) at least 1, else the transport's
    // count.
    int32_t PendingCount(int32_t transportCount) const;
    // True when a read gives bytes without the transport: decrypted bytes
    // wait, or the library holds record bytes and no read since found them
    // short of a whole record.
    bool HoldsReadable() const;
    // Waits (bounded, without the baton) until the transport's send side may
    // have room; 0, or the code that ends the write.
    [[nodiscard]] int16_t WaitForSendRoom();
    // Once the transport has ended: lets the library read what the peer sent
    // before it went. A fatal alert (the peer refused our certificate) ends
    // the connection with its text: kSSL_ERR_READ. 0 when none came.
    [[nodiscard]] int16_t TakePeerAlert();
    // True once the peer's closing alert has been read.
    bool PeerShutDown() const;
    // The failure's text when we refused the peer's request to renegotiate.
    static std::string RenegotiationRefusedText();

    void ProcessSSLErrorCode(int result);
    // Until the transport has sent what it holds (bounded), after our
    // closing alert when `closingAlert`.
    void WaitForSendDrain(bool closingAlert);
    [[nodiscard]] int16_t LocalIdentity(std::string& name) const;

    static int pem_password_cb(char* buffer, int size, int direction, void* user);
    static int verify_callback(int ok, X509_STORE_CTX* store);
    static void apps_ssl_info_callback(const SSL* connection, int where, int value);

    TransportFactory mFactory;
    CPIReadySignal* mReadySignal = nullptr;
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
    // Set by a read that gave nothing: what the library holds is no whole
    // record, and only bytes from the transport can change that.
    bool mShortRecord = false;
    // Set by the info callback when the library refused the peer's request
    // to renegotiate (TLS 1.2): the next look at what the library read ends
    // the connection.
    bool mRenegotiationRefused = false;
    uint32_t mHandshakeStart = 0;
    bool mErrorHandedOut = false;
};

// Makes TLS connection objects for the "TCP/IP Secure" tool of the connection
// tool interface (CPI_New for tool 2505). Call once at start-up, before
// connections are made.
void RegisterSecureTool();
