// The TLS connection object: its states, the handshake in both roles, the
// status translation, reads, writes and the closing of the connection.
#include "cpi/ssl/ssl_object.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>

#include "cpi/connection_limits.h"
#include "cpi/ssl/ssl_object_internal.h"
#include "cpi/ssl/ssl_object_util.h"
#include "cpi/ssl/ssl_socket_table.h"
#include "cpi/ssl/ssl_tcp_transport.h"
#include "filesystem/fs_paths.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/security_folder_services.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"

namespace ssl_internal {

void YieldOneMillisecond()
{
    if (CooperativeThread::HoldsBaton())
        CooperativeThread::YieldToAnyThread(1);
    else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace ssl_internal

using namespace ssl_internal;

namespace {

const char* StateName(uint16_t state)
{
    static const char* const names[] = {
        "kSSLState_NotConnected",          "kSSLState_AwaitingTCPListenPending", "kSSLState_ListenPending",
        "kSSLState_IncomingCall",          "kSSLState_IncomingCallCreated",      "kSSLState_SSLConnectionAccepting",
        "kSSLState_SSLConnectionAccepted", "kSSLState_OpeningTCPIPConnection",   "kSSLState_TCPIPConnectionOpen",
        "kSSLState_SSLObjectCreated",      "kSSLState_SSLConnectionOpening",     "kSSLState_SSLConnectionEstablished",
        "kSSLState_SSLError_Disconnect",   "kSSLState_TCPError_Disconnect",      "kSSLState_Disconnected",
    };
    return state >= 1 && state <= 15 ? names[state - 1] : "Unknown state!";
}

// The cipher names of the encryption types 1 to 5, as configuration texts
// name them (place 0 empty). The weak ones are never offered (CipherListFor).
const char* const kTypeCiphers[] = {"", "RC4-MD5", "RC4-MD5", "DES-CBC3-SHA", "AES128-SHA", "AES256-SHA"};

// What the accepting side's steps log when the transport's status fails.
constexpr const char* kListenStatusFailure = ": TCPObject status returned error %hd";

// The longest single wait for the transport while a write or the closing
// drain waits for room (the waits end as soon as the transport moved).
constexpr uint32_t kTransportWaitMilliseconds = 10;

// Process-wide "logged once" flags.
std::atomic<bool> gLoggedConnectedToRemote{false};
std::atomic<bool> gLoggedCallEstablished{false};
std::atomic<bool> gLoggedListenEstablished{false};
std::atomic<bool> gLoggedWaitingToAccept{false};

bool FirstTime(std::atomic<bool>& flag)
{
    return !flag.exchange(true);
}

}  // namespace

// ---- life

SSLObject::SSLObject(uint16_t toolId, CPINotifyProc notify, CPIContext context, TransportFactory factory)
    : CMObject(toolId, notify, context), mFactory(std::move(factory))
{
    if (!mFactory) mFactory = [toolId] { return NewTCPTransport(toolId); };
}

SSLObject::~SSLObject()
{
    Log("SSLObject::~SSLObject", " ");
    if (mSSLConnection != nullptr) {
        if (mRegisteredHandle >= 0) ssl_socket_table::Unregister(mRegisteredHandle, this);
        SSL_free(mSSLConnection);
        mSSLConnection = nullptr;
    }
    if (mSSLContext != nullptr) SSL_CTX_free(mSSLContext);
    mTransport.reset();
}

int16_t SSLObject::Initialize()
{
    return Guarded([&]() -> int16_t {
        Log("SSLObject::Initialize", " ");
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        if (!mFactory) return 2;
        mTransport = mFactory();
        if (!mTransport) return 2;
        const int16_t code = mTransport->Initialize();
        mTransport->SetReadySignal(mReadySignal);
        return code;
    });
}

void SSLObject::SetReadySignal(CPIReadySignal* signal)
{
    mReadySignal = signal;
    if (mTransport) mTransport->SetReadySignal(signal);
}

CPIErr SSLObject::Cleanup()
{
    return mTransport ? mTransport->Cleanup() : 0;
}

CPIErr SSLObject::SetThrottleRateInfo(const ThrottleSettings& settings)
{
    return mTransport ? mTransport->SetThrottleRateInfo(settings) : 2;
}

CPIErr SSLObject::GetThrottleRateInfo(ThrottleReport& report, double intervalMicros)
{
    return mTransport ? mTransport->GetThrottleRateInfo(report, intervalMicros) : 2;
}

bool SSLObject::WaitForActivity(uint32_t milliseconds)
{
    switch (mState) {
        case kSSLState_TCPIPConnectionOpen:
        case kSSLState_SSLObjectCreated:
        case kSSLState_IncomingCall:
        case kSSLState_IncomingCallCreated:
        case kSSLState_SSLError_Disconnect:
        case kSSLState_TCPError_Disconnect:
            return true;  // Idle's next step needs nothing from the peer
        default:
            break;
    }
    if (HoldsReadable()) return true;
    return mTransport ? mTransport->WaitForActivity(milliseconds) : CMObject::WaitForActivity(milliseconds);
}

void SSLObject::Wake()
{
    if (mTransport) mTransport->Wake();
}

int16_t SSLObject::ChooseCall()
{
    Log("SSLObject::ChooseCall", " ");
    return 2;
}

int16_t SSLObject::ChooseListen()
{
    Log("SSLObject::ChooseListen", " ");
    return 2;
}

void SSLObject::SetState(uint16_t state)
{
    mState = state;
    Log("SSLObject::SetState", ": STATE: %s", StateName(state));
}

void SSLObject::Log(const char* tag, const char* format, ...) const
{
    if (!debugLog_IsEnabled(56, 0)) return;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "(%016llx)", TracePointer(this));
    va_list args;
    va_start(args, format);
    const std::string text = prefix + FormatTraceTextV(format, args, 1023 - std::strlen(prefix));
    va_end(args);
    CVDSysLogger::Write(7, tag, text.c_str(), 0);
}

int16_t SSLObject::ReportUnexpected() noexcept
{
    std::string text = LoadErrorString(2);
    try {
        throw;
    } catch (const std::exception& e) {
        text.append(" ").append(e.what());
    } catch (...) {
    }
    try {
        SetLastError(text);
        CVDSysLogger::Write(2, "SSLObject", text.c_str(), 0);
    } catch (const std::bad_alloc&) {
        // No memory for the text itself: the code alone must do.
    }
    return kSSL_ERR_UNEXPECTED;
}

SSLObject::TransportPoll SSLObject::PollTransport()
{
    TransportPoll poll;
    poll.code = mTransport->Status(poll.count, poll.word);
    return poll;
}

SSLObject::TransportPoll SSLObject::PollTransport(const char* tag, const char* failure)
{
    const TransportPoll poll = PollTransport();
    if (poll.code != 0) Log(tag, failure, poll.code);
    return poll;
}

void SSLObject::Idle()
{
    const int16_t code = Guarded([&]() -> int16_t {
        IdleStep();
        return 0;
    });
    // A step that failed unexpectedly leaves the object in no state anyone
    // can trust: the connection fails, with the text the helper kept.
    if (code == kSSL_ERR_UNEXPECTED) FailConnection();
}

void SSLObject::IdleStep()
{
    if (mTransport) mTransport->Idle();
    switch (mState) {
        case kSSLState_AwaitingTCPListenPending:
            HandleAwaitingTCPListenPending();
            break;
        case kSSLState_ListenPending:
            HandleListenPending();
            break;
        case kSSLState_IncomingCall:
            HandleIncomingCall();
            break;
        case kSSLState_IncomingCallCreated:
            HandleSSLListenObjectCreated();
            break;
        case kSSLState_SSLConnectionAccepting:
            StepHandshake();
            break;
        case kSSLState_OpeningTCPIPConnection:
            HandleOpeningTCPIPConnection();
            break;
        case kSSLState_TCPIPConnectionOpen:
            HandleTCPIPConnectionOpen();
            break;
        case kSSLState_SSLObjectCreated:
            SetState(kSSLState_SSLConnectionOpening);
            mHandshakeStart = TickCount60();
            StepHandshake();
            break;
        case kSSLState_SSLConnectionOpening:
            StepHandshake();
            break;
        case kSSLState_SSLError_Disconnect:
        case kSSLState_TCPError_Disconnect:
            (void)Close(0);
            break;
        default:
            break;
    }
}

void SSLObject::FailConnection()
{
    if (mLastErrorText.empty()) SetLastError(LoadErrorString(17));
    SetState(kSSLState_SSLError_Disconnect);
}

// ---- the calling side

int16_t SSLObject::Open(uint16_t localPort, uint32_t localAddress)
{
    return Guarded([&]() -> int16_t {
        Log("SSLObject::Open", " ");
        if (!GetSecurityFolderServices().kq_authen_can_attempt_secure_connections()) {
            Log("SSLObject::Open", ": FAIL: Secure connections not possible");
            return kSSL_ERR_NOT_AVAILABLE;
        }
        if (!mTransport) return 2;
        CreateSSLContext(false);
        const int16_t code = mTransport->Open(localPort, localAddress);
        if (code != 0) {
            Log("SSLObject::Open", "\tTCP object Open() failed, rc = %d", code);
            SetState(kSSLState_Disconnected);
            return code;
        }
        SetState(kSSLState_OpeningTCPIPConnection);
        return 0;
    });
}

void SSLObject::HandleOpeningTCPIPConnection()
{
    const TransportPoll poll = PollTransport();
    if (poll.code != 0)
        HandleTCPIPDisconnect();
    else if (poll.Open())
        SetState(kSSLState_TCPIPConnectionOpen);
}

void SSLObject::HandleTCPIPDisconnect()
{
    (void)mTransport->Close(0);
    SetState(kSSLState_Disconnected);
}

void SSLObject::HandleTCPIPConnectionOpen()
{
    MakeConnection(false);
    SetState(kSSLState_SSLObjectCreated);
}

// Makes the TLS connection over the transport: the cipher list and TLS 1.3
// suites of the type, for the accepting side the list of acceptable client
// CAs, the connection object with its BIO, and the socket-table entry.
void SSLObject::MakeConnection(bool accepting)
{
    const std::string ciphers = CipherListFor(mEncryptionType, accepting);
    const std::string suites = SuitesFor(mEncryptionType);
    if (ciphers.empty() || SSL_CTX_set_cipher_list(mSSLContext, ciphers.c_str()) != 1 ||
        SSL_CTX_set_ciphersuites(mSSLContext, suites.c_str()) != 1) {
        std::ostringstream text;
        Collect_SSL_Errors(text);
        ERR_clear_error();
        throw CVDException(text.str(), static_cast<uint32_t>(kSSL_ERR_CIPHER_LIST));
    }
    if (accepting) {
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        if (names != nullptr) {
            const SecurityFolderServices& services = GetSecurityFolderServices();
            std::u16string folder;
            std::u16string roots;
            if (services.kq_authen_get_security_folder_path(folder, false) == 0) {
                services.kq_authen_get_rootCAs_folder_path(folder, roots);
                AddDirCertSubjectsToStack(names, roots);
                ERR_clear_error();
            }
            SSL_CTX_set_client_CA_list(mSSLContext, names);
        }
    }
    if (mSSLConnection != nullptr) {
        if (mRegisteredHandle >= 0) ssl_socket_table::Unregister(mRegisteredHandle, this);
        SSL_free(mSSLConnection);
        mSSLConnection = nullptr;
    }
    SSL* connection = SSL_new(mSSLContext);
    if (connection == nullptr) {
        std::ostringstream text;
        Collect_SSL_Errors(text);
        ERR_clear_error();
        throw CVDException(text.str(), static_cast<uint32_t>(kSSL_ERR_CREATE_SSL));
    }
    SSL_set_options(connection, SSL_OP_ALL);
    // The info callback finds the object through the connection.
    SSL_set_app_data(connection, this);
    mShortRecord = false;
    mRenegotiationRefused = false;
    if (!accepting && !mIdentity.empty() && mIdentity != LoadErrorString(1)) {
        // The configured identity is the name the server's certificate must carry.
        SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(connection, mIdentity.c_str()) != 1) {
            SSL_free(connection);
            throw CVDException("Invalid identity for the secure connection",
                               static_cast<uint32_t>(kSSL_ERR_CREATE_SSL));
        }
    }
    const int handle = mTransport->SocketHandle();
    // Records are read from the transport's receive side one at a time
    // (header, then body: nothing read ahead has to be moved up in the
    // library's buffer before each record), and each sealed record goes
    // straight to the transport's send side, which passes it on at the
    // write's flush or once a good share of it has gathered.
    BIO* bio = BIO_new_vdsocket(mTransport.get(), handle);
    if (bio == nullptr) {
        SSL_free(connection);
        throw CVDException(LoadErrorString(9), static_cast<uint32_t>(kSSL_ERR_CREATE_SSL));
    }
    SSL_set_bio(connection, bio, bio);
    if (accepting)
        SSL_set_accept_state(connection);
    else
        SSL_set_connect_state(connection);
    mSSLConnection = connection;
    if (handle >= 0) {
        if (ssl_socket_table::Find(handle) != nullptr)
            Log("SSLObject::MakeConnection", ": socket %d registered before; the entry now names this object", handle);
        if (ssl_socket_table::Register(handle, this)) mRegisteredHandle = handle;
    }
}

// One step of the handshake of either role; a step that waits for the peer
// leaves the state as it is, up to the handshake's time limit or the end of
// the transport. What the peer sent before it closed is read first: it
// decides the outcome and its text.
void SSLObject::StepHandshake()
{
    if (mSSLConnection == nullptr) return;
    ERR_clear_error();
    const int result = mIsListener ? SSL_accept(mSSLConnection) : SSL_connect(mSSLConnection);
    if (result == 1) {
        if (mIsListener) {
            const char* cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(mSSLConnection));
            Log("SSLObject::HandleSSLListenObjectCreated", "     - selected cipher: %s", cipher ? cipher : "");
            bool known = false;
            for (uint16_t type = 1; type <= 5 && cipher != nullptr; ++type) {
                if (std::string(kTypeCiphers[type]) == cipher) {
                    mEncryptionType = type;
                    known = true;
                    break;
                }
            }
            if (!known) Log("SSLObject::HandleSSLListenObjectCreated", "     - using known cipher!");
            SetState(kSSLState_SSLConnectionAccepted);
        } else {
            SetState(kSSLState_SSLConnectionEstablished);
            NotifyStatusText(1);
        }
        return;
    }
    const int kind = SSL_get_error(mSSLConnection, result);
    const bool waiting = kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
    if (waiting) {
        const TransportPoll poll = PollTransport();
        const bool gone = poll.code != 0 || (!poll.Open() && poll.count <= 0);
        const bool timedOut = TickCount60() - mHandshakeStart > static_cast<uint32_t>(kHandshakeSeconds) * 60;
        if (!gone && !timedOut) return;
        if (gone) Log("SSLObject::StepHandshake", ": the transport ended during the handshake");
        ERR_clear_error();
        if (gone && mTransport) {
            std::string text;
            mTransport->GetError(text);
            SetLastError(text);
        } else {
            SetLastError(LoadErrorString(17));
        }
    } else if (SSL_get_verify_result(mSSLConnection) != X509_V_OK) {
        SetLastError(X509_verify_cert_error_string(SSL_get_verify_result(mSSLConnection)));
        ERR_clear_error();
    } else {
        ProcessSSLErrorCode(result);
    }
    // A peer that closed in the middle leaves the library nothing to say.
    if (mLastErrorText.empty()) SetLastError(LoadErrorString(17));
    if (mIsListener) {
        Log("SSLObject::HandleSSLListenObjectCreated", ": SSL_accept failed with error %d", result);
        HandleTCPIPListenAbort();
        SetState(kSSLState_SSLConnectionAccepted);
    } else {
        SetState(kSSLState_SSLError_Disconnect);
    }
}

// ---- the accepting side

int16_t SSLObject::Listen()
{
    return Guarded([&]() -> int16_t {
        Log("SSLObject::Listen", " ");
        mIsListener = true;
        if (!GetSecurityFolderServices().kq_authen_can_attempt_secure_connections()) {
            Log("SSLObject::Listen", ": FAIL: Secure connections not possible");
            return kSSL_ERR_NOT_AVAILABLE;
        }
        if (!mTransport) return 2;
        CreateSSLContext(true);
        const int16_t code = mTransport->Listen();
        if (code != 0) {
            Log("SSLObject::Listen", "\tTCP object Listen() failed, rc = %d", code);
            SetState(kSSLState_Disconnected);
            return code;
        }
        NotifyStatusText(1);
        SetState(kSSLState_AwaitingTCPListenPending);
        return 0;
    });
}

void SSLObject::HandleAwaitingTCPListenPending()
{
    const TransportPoll poll =
        PollTransport("SSLObject::HandleAwaitingTCPListenPending", " TCPObject status returned an error %hd");
    if (poll.code != 0) {
        HandleTCPIPListenError();
    } else if ((poll.word & (cpiStatusListenPending | cpiStatusIncomingCall | cpiStatusOpen)) != 0) {
        SetState(kSSLState_ListenPending);
    } else {
        Log("SSLObject::HandleAwaitingTCPListenPending", ": *** Awaiting ListenPending and lost status bits");
        HandleTCPIPListenError();
    }
}

void SSLObject::HandleTCPIPListenError()
{
    (void)mTransport->Abort();
    SetState(kSSLState_Disconnected);
}

void SSLObject::HandleTCPIPListenAbort()
{
    mListenAborted = true;
    // The incoming call ends before its handshake did: say why when nothing
    // else has (the transport's own text, else the handshake's).
    if (mLastErrorText.empty() && mTransport) {
        std::string text;
        mTransport->GetError(text);
        SetLastError(text.empty() ? LoadErrorString(17) : text);
    }
}

void SSLObject::HandleListenPending()
{
    const TransportPoll poll = PollTransport("SSLObject::HandleListenPending", kListenStatusFailure);
    if (poll.code != 0) {
        HandleTCPIPListenAbort();
    } else if ((poll.word & (cpiStatusIncomingCall | cpiStatusOpen)) != 0) {
        // A transport that is open already has no call to take.
        const int16_t accepted = mTransport->Accept(false);
        if (accepted != 0 && (poll.word & cpiStatusOpen) == 0) {
            Log("SSLObject::HandleListenPending", ": TCPObject Accept failed with error %hd", accepted);
            HandleTCPIPListenAbort();
            SetState(kSSLState_SSLConnectionAccepted);
            return;
        }
        SetState(kSSLState_IncomingCall);
    } else if ((poll.word & cpiStatusListenPending) == 0) {
        Log("SSLObject::HandleListenPending", ": Lost open bit");
        HandleTCPIPListenAbort();
    }
}

void SSLObject::HandleIncomingCall()
{
    const TransportPoll poll = PollTransport("SSLObject::HandleIncomingCall", kListenStatusFailure);
    if (poll.code != 0)
        HandleTCPIPListenAbort();
    else if (poll.Open())
        HandleIncomingCallAccepted();
}

void SSLObject::HandleIncomingCallAccepted()
{
    MakeConnection(true);
    SetState(kSSLState_IncomingCallCreated);
}

bool SSLObject::AbortIfListenTransportClosed()
{
    const TransportPoll poll = PollTransport("SSLObject::HandleSSLListenObjectCreated", kListenStatusFailure);
    if (poll.Open()) return false;
    if (poll.code == 0) Log("SSLObject::HandleSSLListenObjectCreated", ": Lost open bit");
    HandleTCPIPListenAbort();
    SetState(kSSLState_SSLConnectionAccepted);
    return true;
}

void SSLObject::HandleSSLListenObjectCreated()
{
    if (AbortIfListenTransportClosed()) return;
    SetState(kSSLState_SSLConnectionAccepting);
    mHandshakeStart = TickCount60();
    StepHandshake();
}

int16_t SSLObject::Accept(bool)
{
    return Guarded([&]() -> int16_t {
        Log("SSLObject::Accept", " ");
        if (!mTransport) return kSSLAcceptFailed;
        if (mState == kSSLState_SSLError_Disconnect) return kSSL_ERR_CONNECTION_FAILED;
        // Only a call whose handshake succeeded is established.
        if (mListenAborted || mState != kSSLState_SSLConnectionAccepted) {
            Log("SSLObject::Accept", ": FAIL: the handshake of the incoming call failed or has not ended");
            HandleTCPIPListenAbort();
            FailConnection();
            return kSSL_ERR_CONNECTION_FAILED;
        }
        const TransportPoll poll = PollTransport("SSLObject::Accept", ": FAIL: TCPObject Status failed with error %hd");
        if (!poll.Open()) {
            if (poll.code == 0) Log("SSLObject::Accept", ": FAIL: TCPObject Status lost open bit");
            HandleTCPIPListenAbort();
            FailConnection();
            return kSSLAcceptFailed;
        }
        SetState(kSSLState_SSLConnectionEstablished);
        NotifyStatusText(1);
        return 0;
    });
}

// ---- status

bool SSLObject::PeerShutDown() const
{
    return mSSLConnection != nullptr && (SSL_get_shutdown(mSSLConnection) & SSL_RECEIVED_SHUTDOWN) != 0;
}

bool SSLObject::HoldsReadable() const
{
    if (mSSLConnection == nullptr) return false;
    return SSL_pending(mSSLConnection) > 0 || (!mShortRecord && SSL_has_pending(mSSLConnection) == 1);
}

int32_t SSLObject::PendingCount(int32_t transportCount) const
{
    const int pending = mSSLConnection != nullptr ? SSL_pending(mSSLConnection) : 0;
    if (pending > 0) return pending;
    // Record bytes taken but not yet opened: their size is not known yet.
    if (HoldsReadable()) return std::max(transportCount, 1);
    return transportCount;
}

int16_t SSLObject::Status(int32_t& available, uint32_t& word)
{
    available = 0;
    word = 0;
    return Guarded([&]() -> int16_t {
        if (!mTransport) return 2;
        // A connection whose handshake or records failed is over, whatever
        // the transport still holds: no status bit, its failure code.
        if (mState == kSSLState_SSLError_Disconnect) return kSSL_ERR_CONNECTION_FAILED;
        return mIsListener ? HandleListenStatus(available, word) : HandleCallStatus(available, word);
    });
}

int16_t SSLObject::HandleCallStatus(int32_t& available, uint32_t& word)
{
    int32_t count = 0;
    uint32_t tcp = 0;
    const int16_t code = mTransport->Status(count, tcp);
    available = 0;
    word = 0;
    if (code != 0) return code;
    const uint32_t passed = tcp & (cpiStatusWritePending | cpiStatusSendQueued);
    if ((tcp & cpiStatusOpen) != 0) {
        if (FirstTime(gLoggedConnectedToRemote)) Log("SSLObject::HandleCallStatus", "    - connected to remote");
        if (mState == kSSLState_SSLConnectionEstablished || mState == kSSLState_Disconnected) {
            if (FirstTime(gLoggedCallEstablished))
                Log("SSLObject::HandleCallStatus", "        - SSL connection established");
            available = PendingCount(count);
            if (available <= 0 && PeerShutDown()) return 0;  // the peer closed: nothing is open
            word = cpiStatusOpen | passed | (available > 0 ? cpiStatusDataAvail : 0);
        } else {
            word = cpiStatusOpening;
        }
    } else if (mState >= kSSLState_TCPIPConnectionOpen && mState < kSSLState_SSLConnectionEstablished) {
        // The peer went during the handshake: what it sent last decides.
        if (mState == kSSLState_TCPIPConnectionOpen) HandleTCPIPConnectionOpen();
        if (mState == kSSLState_SSLObjectCreated) {
            SetState(kSSLState_SSLConnectionOpening);
            mHandshakeStart = TickCount60();
        }
        StepHandshake();
        if (mState != kSSLState_SSLConnectionEstablished) {
            if (mState != kSSLState_SSLError_Disconnect) FailConnection();
            return kSSL_ERR_CONNECTION_FAILED;
        }
        return HandleCallStatus(available, word);
    } else if (mState < kSSLState_SSLConnectionEstablished) {
        word = tcp;
        available = count;
    } else {
        const int32_t pending = mState == kSSLState_SSLConnectionEstablished ? PendingCount(count) : 0;
        if (pending > 0) {
            // The peer has gone, but what it sent before is still to be read.
            word = cpiStatusOpen | cpiStatusDataAvail;
            available = pending;
        } else {
            word = tcp;
        }
    }
    return 0;
}

int16_t SSLObject::HandleListenStatus(int32_t& available, uint32_t& word)
{
    int32_t count = 0;
    uint32_t tcp = 0;
    (void)mTransport->Status(count, tcp);
    const bool incoming = (tcp & (cpiStatusIncomingCall | cpiStatusOpen)) != 0;
    const uint32_t passed = tcp & (cpiStatusWritePending | cpiStatusSendQueued);
    available = 0;
    word = 0;
    if (mState >= kSSLState_AwaitingTCPListenPending && mState <= kSSLState_SSLConnectionAccepting) {
        word = cpiStatusListenPending;
        if (FirstTime(gLoggedWaitingToAccept))
            Log("SSLObject::HandleListenStatus", "        - waiting to accept incoming call");
        if ((tcp & (cpiStatusListenPending | cpiStatusIncomingCall | cpiStatusOpen)) == 0) {
            Log("SSLObject::HandleListenStatus",
                "        - detected connection or listen is gone, handle error by forcing establishment");
            // A handshake under way reads what the peer sent before it went.
            if (mState == kSSLState_IncomingCallCreated || mState == kSSLState_SSLConnectionAccepting) {
                if (mState == kSSLState_IncomingCallCreated) {
                    SetState(kSSLState_SSLConnectionAccepting);
                    mHandshakeStart = TickCount60();
                }
                StepHandshake();
                if (mState == kSSLState_SSLConnectionAccepted) return 0;
            }
            HandleTCPIPListenAbort();
            if (mSSLConnection == nullptr) {
                Log("SSLObject::HandleListenStatus", ": *** connection dropped, mSSLConnection == NULL");
                try {
                    HandleIncomingCallAccepted();
                } catch (const CVDException& e) {
                    SetLastError(e.GetMessage());
                }
            }
            SetState(kSSLState_SSLConnectionAccepted);
        }
        return 0;
    }
    if (mState == kSSLState_SSLConnectionAccepted) {
        Log("SSLObject::HandleListenStatus", "    - SSL connection accepted; signaling incoming call");
        // A call whose handshake failed carries nothing: its Accept fails.
        if (mListenAborted) {
            word = cpiStatusIncomingCall;
            return 0;
        }
        available = PendingCount(count);
        word = ((incoming || mListenAborted) ? cpiStatusIncomingCall : 0) | passed |
               (available > 0 ? cpiStatusDataAvail : 0);
        return 0;
    }
    if (mState == kSSLState_SSLConnectionEstablished) {
        if (FirstTime(gLoggedListenEstablished))
            Log("SSLObject::HandleListenStatus", "        - SSL connection established");
        available = PendingCount(count);
        const bool open = (incoming || available > 0) && !(available <= 0 && PeerShutDown());
        word = (open ? cpiStatusOpen : 0) | passed | (available > 0 ? cpiStatusDataAvail : 0);
        return 0;
    }
    word = tcp;
    return 0;
}

// ---- reading and writing

int16_t SSLObject::Read(void* buffer, int32_t& length)
{
    const int32_t requested = length;
    length = 0;
    return Guarded([&]() -> int16_t {
        if (mState == kSSLState_SSLError_Disconnect) return kSSL_ERR_CONNECTION_FAILED;
        if (!mTransport || mSSLConnection == nullptr) return kSSL_ERR_SHUTDOWN;
        const TransportPoll before = PollTransport("SSLObject::Read", ": FAIL: TCPObject status returned error %hd");
        if (before.code != 0) {
            SetState(kSSLState_TCPError_Disconnect);
            return before.code;
        }
        if (!before.Open() && before.count <= 0 && !HoldsReadable()) {
            Log("SSLObject::Read", " - status returned underlying TCP connection down");
            return kSSL_ERR_SHUTDOWN;
        }
        if (requested <= 0) return 0;
        if (!HoldsReadable() && PeerShutDown()) return kSSL_ERR_SHUTDOWN;
        // The records are opened with the baton given up: only this
        // connection's thread enters its TLS object and stream, and the
        // library's callbacks only log.
        int n = 0;
        int32_t total = 0;
        int last = 1;  // the last further read: above 0 while whole records came
        CooperativeThread::WithoutBaton([&] {
            ERR_clear_error();
            n = SSL_read(mSSLConnection, buffer, requested);
            if (n <= 0) return;
            // Bytes that arrived before the peer went are handed over; the
            // closure shows at the next call. Further whole records already
            // received fill the rest of the buffer.
            total = n;
            auto* bytes = static_cast<char*>(buffer);
            while (total < requested) {
                ERR_clear_error();
                last = SSL_read(mSSLConnection, bytes + total, requested - total);
                if (last <= 0) break;
                total += last;
            }
        });
        // A read that gave nothing used up what the library held, or wants the
        // rest of a record: only the transport can bring more.
        mShortRecord = n <= 0 || last <= 0;
        if (mRenegotiationRefused) {
            // The peer asked to renegotiate and was refused: the connection
            // ends here, with that reason, whatever the peer answers. Bytes
            // that came before the request are handed over first.
            ERR_clear_error();
            SetLastError(RenegotiationRefusedText());
            FailConnection();
            length = n > 0 ? total : 0;
            return length > 0 ? 0 : kSSL_ERR_READ;
        }
        if (n > 0) {
            if (last <= 0) {
                // No whole record left, the closing alert, or a fatal error:
                // the bytes so far go out now, a failure shows at the next call.
                const int moreKind = SSL_get_error(mSSLConnection, last);
                if (moreKind == SSL_ERROR_SSL || (moreKind == SSL_ERROR_SYSCALL && ERR_peek_error() != 0)) {
                    ProcessSSLErrorCode(last);
                    FailConnection();
                }
                ERR_clear_error();
            }
            length = total;
            return 0;
        }
        const int kind = SSL_get_error(mSSLConnection, n);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            // A record without data (a session ticket, a key update) or a record
            // not complete yet: nothing to hand over now.
            ERR_clear_error();
            const TransportPoll now = PollTransport();
            if (now.code == 0 && !now.Open() && now.count <= 0) return kSSL_ERR_SHUTDOWN;
            return now.code;
        }
        if (kind == SSL_ERROR_ZERO_RETURN) {
            ProcessSSLErrorCode(n);
            return kSSL_ERR_SHUTDOWN;
        }
        if (kind == SSL_ERROR_SSL || (kind == SSL_ERROR_SYSCALL && ERR_peek_error() != 0)) {
            // The peer's alert (a refused certificate, a refused
            // renegotiation) or a broken record ends the connection, and its
            // text stands, whatever the transport says afterwards.
            ProcessSSLErrorCode(n);
            FailConnection();
            return kSSL_ERR_READ;
        }
        const TransportPoll after = PollTransport();
        if (!after.Open()) {
            // The transport ended without a closing alert.
            ERR_clear_error();
            return n == 0 ? kSSL_ERR_SHUTDOWN : (after.code != 0 ? after.code : kSSL_ERR_SHUTDOWN);
        }
        ProcessSSLErrorCode(n);
        FailConnection();
        return kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_WANT_X509_LOOKUP ? kSSL_ERR_READ : 2;
    });
}

int16_t SSLObject::Write(const void* data, int32_t& length)
{
    const int32_t size = length;
    return Guarded([&]() -> int16_t {
        if (mState == kSSLState_SSLError_Disconnect) return kSSL_ERR_CONNECTION_FAILED;
        if (size <= 0) return 0;
        if (!mTransport || mSSLConnection == nullptr) return kSSL_ERR_SHUTDOWN;
        const TransportPoll before = PollTransport("SSLObject::Write", " - status returned an error, rc = %hd");
        if (before.code != 0) {
            SetState(kSSLState_TCPError_Disconnect);
            return before.code;
        }
        if (!before.Open()) {
            Log("SSLObject::Write", " - status returned underlying TCP connection down");
            if (const int16_t code = TakePeerAlert()) return code;
            return kSSL_ERR_SHUTDOWN;
        }
        // A peer that takes nothing of the records for the write time-out
        // takes nothing more: the write ends, and with it the connection
        // (a record half written cannot be taken back).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(ConnectionWriteTimeoutSeconds());
        for (;;) {
            // Sealed with the baton given up, as records are opened in Read.
            const int n = CooperativeThread::WithoutBaton([&] {
                ERR_clear_error();
                return SSL_write(mSSLConnection, data, size);
            });
            if (n > 0) {
                // The last records go on to the socket now.
                mTransport->PushSend();
                return 0;
            }
            const int kind = SSL_get_error(mSSLConnection, n);
            if (kind == SSL_ERROR_NONE) continue;
            if (kind != SSL_ERROR_WANT_WRITE && kind != SSL_ERROR_WANT_READ) {
                // The transport ended under the write, the library having
                // nothing to say: the peer went, and what it sent before it
                // went (its fatal alert) is the reason.
                if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                    if (const int16_t code = TakePeerAlert()) return code;
                }
                // The TLS connection cannot write any more: it is over.
                ProcessSSLErrorCode(n);
                FailConnection();
                return 2;
            }
            // The transport's send side is full: try again with the same data
            // once it has room.
            if (std::chrono::steady_clock::now() > giveUp) {
                Log("SSLObject::Write", " - the transport took nothing for the write time-out");
                FailConnection();
                return kCPITimedOut;
            }
            if (const int16_t code = WaitForSendRoom()) return code;
        }
    });
}

int16_t SSLObject::TakePeerAlert()
{
    char byte = 0;
    ERR_clear_error();
    const int n = SSL_peek(mSSLConnection, &byte, 1);
    if (mRenegotiationRefused) {
        ERR_clear_error();
        SetLastError(RenegotiationRefusedText());
        FailConnection();
        return kSSL_ERR_READ;
    }
    if (n > 0) return 0;
    const int kind = SSL_get_error(mSSLConnection, n);
    if (kind == SSL_ERROR_SSL ||
        ((kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) && ERR_peek_error() != 0)) {
        ProcessSSLErrorCode(n);
        FailConnection();
        return kSSL_ERR_READ;
    }
    ERR_clear_error();
    return 0;
}

std::string SSLObject::RenegotiationRefusedText()
{
    char text[256];
    ERR_error_string_n(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_RENEGOTIATION), text, sizeof text);
    return text;
}

int16_t SSLObject::WaitForSendRoom()
{
    // The baton is given up meanwhile.
    (void)mTransport->WaitForActivity(kTransportWaitMilliseconds);
    mTransport->Idle();
    const TransportPoll now = PollTransport("SSLObject::Write", " - status returned an error [2], rc = %hd");
    if (now.code != 0) return now.code;
    if (!now.Open()) {
        Log("SSLObject::Write", " - connection closed while waiting for data");
        if (const int16_t code = TakePeerAlert()) return code;
        return kSSL_ERR_SHUTDOWN;
    }
    return 0;
}

// ---- closing

void SSLObject::WaitForSendDrain(bool closingAlert)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseDrainMilliseconds);
    bool alertSent = !closingAlert;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alertSent) {
            ERR_clear_error();
            const int result = SSL_shutdown(mSSLConnection);
            const int kind = result < 0 ? SSL_get_error(mSSLConnection, result) : SSL_ERROR_NONE;
            alertSent = !(kind == SSL_ERROR_WANT_WRITE);
            ERR_clear_error();
        }
        // What the transport holds back (our alert) goes on.
        mTransport->PushSend();
        const TransportPoll poll = PollTransport();
        if (!poll.Open()) return;
        if (alertSent && (poll.word & (cpiStatusSendQueued | cpiStatusWritePending)) == 0) return;
        (void)mTransport->WaitForActivity(kTransportWaitMilliseconds);
        mTransport->Idle();
    }
}

int16_t SSLObject::Close(int16_t value)
{
    return Guarded([&]() -> int16_t {
        Log("SSLObject::Close", " ");
        int16_t transportValue = value;
        if (mSSLConnection != nullptr && mState == kSSLState_SSLConnectionEstablished && mTransport) {
            WaitForSendDrain(true);
        } else if (mState == kSSLState_SSLError_Disconnect && mTransport) {
            // Our alert goes out; the peer has nothing left to say to a
            // connection that failed, so the transport does not wait for it.
            WaitForSendDrain(false);
            transportValue = 1;
        }
        ERR_clear_error();
        if (mRegisteredHandle >= 0) {
            ssl_socket_table::Unregister(mRegisteredHandle, this);
            mRegisteredHandle = -1;
        }
        return mTransport ? mTransport->Close(transportValue) : 2;
    });
}

int16_t SSLObject::Abort()
{
    return Guarded([&]() -> int16_t {
        if (!mTransport) return 2;
        const int16_t code = mTransport->Abort();
        if (code != 0) Log("SSLObject::Abort", ": FAIL: TCPObject abort returned error %hd", code);
        return code;
    });
}

// ---- the tool's registration

namespace {

CMObject* NewSecureToolObject(uint16_t toolId, CPINotifyProc notify, CPIContext context)
{
    return new SSLObject(toolId, notify, context);
}

}  // namespace

void RegisterSecureTool()
{
    (void)RegisterSecureToolFactory(NewSecureToolObject);
}
