// Connection start-up and authentication: the probe, the packet buffers, the
// initiate packet with its resends, the start of the normal packet protocol,
// the authentication blocks and their acknowledgement, re-authentication, and
// the metadata and configuration exchanges.
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <utility>

#include "contacts/contact_store.h"
#include "cpi/ssl/ssl_object.h"
#include "database/db_core.h"
#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"
#include "security/peer_check.h"
#include "session/auth_block.h"
#include "session/cpi_glue.h"
#include "session/csm.h"
#include "session/session_debug.h"
#include "session/session_engine_hooks.h"
#include "session/session_errors.h"
#include "session/session_object.h"
#include "session/session_packets.h"

namespace {

// Brings a new connection from its first probe to an authenticated call.
// connection_process_StartupProtocols resets the start-up state, and connection_process_idle then
// does one step per call: it probes until the peer's first bytes arrive, and after that sends
// initiate packets and exchanges authentication blocks. Arriving packets pass through
// RouteSessionPacket to the handlers, which leave their results in members such as
// mReceivedAuthBlock for the next idle step to find. Once a block is held the call state becomes
// established, and kq_session_handle_connection_established decides whether the contact is
// accepted or disconnected. A handler may close the connection during a receive step, so the idle
// code tests mCPI and the call state again afterwards.
constexpr int32_t kStartupDataBlockSize = 512;

// A u64 decimal number, 0 when the text is not one.
uint64_t DecimalNumber(const std::string& text)
{
    // The largest u64, 18446744073709551615, has 20 digits, so a longer text is refused without
    // being converted, even if it only has leading zeros.
    if (text.empty() || text.size() > 20) return 0;
    // strtoull by itself would take leading spaces and a sign, and would turn "-1" into a huge
    // number; this loop lets digits alone through.
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    // Overflow shows only in errno, which strtoull does not clear on success. The text
    // 99999999999999999999 has 20 digits and passes the checks above, but sets ERANGE here and
    // gives 0.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end && *end == 0 ? value : 0;
}

// A non-zero random byte (the connection stamp's bytes).
uint8_t NonZeroRandomByte(uint8_t fallback)
{
    uint8_t byte = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the system has no random data ready;
    // the caller's fallback byte is used then.
    if (getrandom(&byte, 1, GRND_NONBLOCK) != 1) byte = fallback;
    // A zero, random or from the fallback, becomes 1, so the result lies in 1 to 255.
    return byte != 0 ? byte : 1;
}

}  // namespace

// ---- set-up --------------------------------------------------------------------------

uint32_t CSM::connection_process_init()
{
    mLocalUser = 1;
    vers_init(mVersions);
    return mPH->trans_init();
}

void CSM::connection_process_shutdown()
{
    debugLog(kDebugModule, 0, "connection_process_shutdown\n");
    if (mPH) mPH->ClearReceiveBuffers();
}

void CSM::connection_process_StartupProtocols()
{
    debugLog(kDebugModule, 0, "connection_process_StartupProtocols\n");
    // The state must be kCCS_CONNECTING before the idle steps run:
    // connection_process_idle_ProtocolVersion goes no further than its receive step in another
    // state.
    SetCallControlState(kCCS_CONNECTING);
    p2p_setup();
    probe_init();
}

void CSM::p2p_setup()
{
    debugLog(kDebugModule, 0, "CSM::p2p_setup\n");
    // The first packets travel in 512-byte data blocks; the size the peer
    // offers in its ModemConnect is taken once the normal protocol starts.
    mPH->SetDataBlockSize(kStartupDataBlockSize);
    if (mPH->SetUpReceiveRing() != 0) debugLog(kDebugModule, 2, "CSM::p2p_setup - no memory for the receive ring\n");
    // Both bytes of the stamp are non-zero (a stamp of 0 reads as none).
    const uint8_t a = NonZeroRandomByte(static_cast<uint8_t>(mHooks.ticks()));
    // The fallback is derived from the first byte, cut to 8 bits: a = 200 gives 6207, which is
    // stored as 63.
    const uint8_t b = NonZeroRandomByte(static_cast<uint8_t>(a * 31 + 7));
    // The first byte goes in the high half: 0x12 and 0x34 give 0x1234. The stamp therefore lies
    // between 0x0101 and 0xFFFF.
    mConnectionStamp = uint32_t{a} << 8 | b;
    mSpecificRetryCount = 0;
    mModemConnectReceived = 0;
    mConnectAckReceived = 0;
    mLastPollingTime = mHooks.ticks();
    mNormalProtocolStarted = 0;
    // A block kept from an earlier connection would count as this peer's block and let the
    // start-up go on without one.
    mReceivedAuthBlock.reset();
    CM_set_received_authen_ack(0);
}

void CSM::probe_init()
{
    debugLog(kDebugModule, 0, "probe_init\n");
    SetConnectionProcessState(kCPS_PROBING);
    mProbeInterval = kProbeIntervalTicks;
    const uint32_t now = mHooks.ticks();
    mProbeDeadline = now + kProbeDeadlineTicks;
    // Due at once, so the first idle step already sends a probe; later ones follow at
    // mProbeInterval.
    mNextProbeTime = now;
    mProbesWritten = 0;
}

// An unknown value is stored as well and only logged; connection_process_idle then does nothing
// for it.
void CSM::SetConnectionProcessState(int32_t state)
{
    mConnectionProcessState = state;
    if (state == kCPS_PROBING)
        debugLog(kDebugModule, 5, "new cp state is kCPS_PROBING\n");
    else if (state == kCPS_EXCHANGING_PROTOCOL_VERSION)
        debugLog(kDebugModule, 5, "new cp state is kCPS_EXCHANGING_PROTOCOL_VERSION\n");
    else
        debugLog(kDebugModule, 5, "new cp state is not recognized.\n");
}

// ---- probing ---------------------------------------------------------------------------

void CSM::connection_process_idle()
{
    if (mConnectionProcessState == kCPS_PROBING)
        connection_process_idle_Probing();
    else if (mConnectionProcessState == kCPS_EXCHANGING_PROTOCOL_VERSION)
        connection_process_idle_ProtocolVersion();
}

void CSM::connection_process_idle_Probing()
{
    if (mAcceptFailure != 0) {
        // The stored failure is cleared as it is handed over, so it ends one connection only. The
        // close is not graceful: it waits for no writes and aborts the transport.
        p2p_close(std::exchange(mAcceptFailure, 0), false);
        return;
    }
    const uint32_t now = mHooks.ticks();
    // The signed difference stays right when the tick counter wraps: with a deadline of 0xFFFFFFFB
    // and now at 5 it is 10, so the deadline has passed. A plain comparison would say it has not.
    if (static_cast<int32_t>(now - mProbeDeadline) >= 0) {
        p2p_close(kCM_ERR_PROBE_TIMEOUT, true);
        return;
    }
    if (static_cast<int32_t>(now - mNextProbeTime) >= 0) {
        p2p_SendProbe();
        // Counted from now and not from the missed due time, so a late idle call does not set off
        // a burst of probes. A probe that p2p_SendProbe had to skip also waits for the next
        // interval.
        mNextProbeTime = now + mProbeInterval;
    }
    p2p_WaitForProbe();
}

void CSM::p2p_SendProbe()
{
    uint32_t flags = 0;
    // A probe is written only when the previous write has completed; otherwise this turn is
    // skipped without an error.
    if (!mCPI || !mPH->CheckCMComplete(mCPI, &flags)) return;
    if (flags & (cpiStatusOpening | cpiStatusOpen)) {
        // One less than the array's size, which leaves the terminating zero off the wire.
        int32_t length = static_cast<int32_t>(sizeof kProbeWord - 1);
        (void)CPI_Write(mCPI, kProbeWord, length);
        // Counts attempts: the result of the write is not looked at.
        ++mProbesWritten;
    }
}

void CSM::p2p_WaitForProbe()
{
    debugLog(kDebugModule, 3, "p2p_WaitForProbe\n");
    CPI_Idle(mCPI);
    int32_t available = 0;
    uint32_t flags = 0;
    const CPIErr status = CPI_Status(mCPI, available, flags);
    if (status != 0) {
        debugLog(kDebugModule, 2, "CPI_Status Failed.\n");
        // The status is translated while mCPI still exists; p2p_close disposes of the connection
        // and clears the pointer.
        p2p_close(cm_CPIErr2moduleError(mCPI, status), true);
        return;
    }
    // The closed flag wins over the others: a transport that reports it ends the attempt even if
    // data is still available.
    if ((flags & (cpiStatusOpening | cpiStatusOpen | cpiStatusDataAvail)) == 0 || (flags & cpiStatusClosed)) {
        p2p_close(kCM_ERR_PROBE_CLOSED, true);
        return;
    }
    // Nothing from the peer yet is no error: the state stays at probing and the next idle step
    // looks again, until the probe deadline.
    if (available <= 0) return;
    // The peer's first bytes (its probe, perhaps already its first packets)
    // stay in the transport: the receive step's tag search skips the probe
    // text and keeps every packet that follows it.
    if (CPIGlue_IsSecureTool(mCPI) && CPIGlue_SupportsGetInfo(mCPI)) {
        // Checked before the first initiate packet, so a peer refused here has been sent nothing
        // but probes.
        if (const uint32_t error = CheckPeerCertificate(); error != 0) {
            p2p_close(error, true);
            return;
        }
    }
    SetConnectionProcessState(kCPS_EXCHANGING_PROTOCOL_VERSION);
    // Two packets go out back to back, but the retry count set below starts at 1 for the pair.
    for (int i = 0; i < 2; ++i) {
        if (const uint32_t error = mPH->p2p_SendInitiatePacket(); error != 0) {
            p2p_close(error, true);
            return;
        }
    }
    mSpecificRetryCount = 1;
    mSpecificSendTime = mHooks.ticks();
    mPH->ResetReceiveInactivityTimeout();
}

uint32_t CSM::CheckPeerCertificate()
{
    debugLog(kDebugModule, 0, "CSM::CheckPeerCertificate\n");
    // The cast gives null for a transport object of another kind. In that case, or with no TLS
    // connection, the function returns 0 and leaves the certificate members as they were.
    auto* tls = mCPI ? dynamic_cast<SSLObject*>(mCPI->object) : nullptr;
    // A tool that offers no certificate leaves the connection not secure.
    if (!tls || !tls->Connection()) return 0;
    std::string identity;
    (void)tls->GetInfo("REMOTE_IDENTITY", identity);
    PeerCertificateRecord record;
    const uint32_t error = kq_authen_check_peer_session(tls->Connection(), identity, mIsCaller != 0, record);
    // Copied whatever the check returned, so the members also describe a certificate that was
    // refused. mCertAutoCreated and mCertSelfSigned are needed again after authentication, for
    // contacts with the 'V' right.
    mSecure = record.mSecure ? 1 : 0;
    mCertAutoCreated = record.mCertAutoCreated ? 1 : 0;
    mCertSelfSigned = record.mCertSelfSigned ? 1 : 0;
    mPeerName = record.mPeerName;
    mIssuerName = record.mIssuerName;
    mCipherName = record.mCipherName;
    mCertExpiry = record.mCertExpiry;
    return error;
}

// ---- initiate packets, versions and blocks ---------------------------------------------------

void CSM::connection_process_idle_ProtocolVersion()
{
    debugLog(kDebugModule, 3, "CSM::connection_process_idle_ProtocolVersion\n");
    bool hadData = false;
    // Packet handlers may run p2p_close in this step, which clears mCPI. It is tested on an error,
    // so as not to close twice, and again after success.
    if (const uint32_t error = ReceiveStep(hadData); error != 0) {
        if (mCPI) p2p_close(error, true);
        return;
    }
    if (!mCPI) {
        debugLog(kDebugModule, 2, "Connection closed in connection_process_idle_ProtocolVersion\n");
        return;
    }
    if (mCallControlState != kCCS_CONNECTING) return;  // a handler ended the start-up
    bool resend = false;
    uint32_t error = p2p_CheckSpecificPacketRetry(resend);
    if (error == 0 && resend) error = mPH->p2p_SendInitiatePacket();
    if (error != 0) {
        p2p_close(error, true);
        return;
    }
    // Both conditions must hold: no initiate packet is still counted for a resend, and the peer's
    // ModemConnect has arrived. Its offered block size is used below.
    if (mSpecificRetryCount != 0 || !mModemConnectReceived) return;

    // Read once, so both decisions below rest on the same answer; a block that arrives during the
    // sends counts from the next idle step.
    const bool blockHeld = mReceivedAuthBlock != nullptr;
    // The caller starts first, without waiting for a block. The called side waits until it holds
    // the caller's block, then sends its own and can become established in the same pass.
    if (!mNormalProtocolStarted && (mIsCaller || blockHeld)) {
        debugLog(kDebugModule, 6, "Started normal packet protocol.\n");
        // The switch has to come before the sends: SendAuthenticationBlock measures its payload
        // against the current data block size.
        if (mPH->DataBlockSize() != mPH->NegotiatedDataBlockSize()) {
            mPH->SetDataBlockSize(mPH->NegotiatedDataBlockSize());
            debugLog_Printf(kDebugModule, 7, "Switching to new MaxDataSize %d bytes\n", mPH->DataBlockSize());
        }
        // Set before the sends, so that a later pass does not send the user information and the
        // block a second time.
        mNormalProtocolStarted = 1;
        error = mPH->SendUserInfo();
        if (error == 0) error = SendAuthenticationBlock(0);
        if (error != 0) {
            // A failed send may come after the connection was closed or a disconnect begun; it is
            // closed here only if neither has happened.
            if (mCPI && mCallControlState < kCCS_DISCONNECTING) p2p_close(error, true);
            return;
        }
    }
    // The state is tested again because SendAuthenticationBlock can return 0 after sending a
    // disconnect request in place of the block. The call is then disconnecting and must not become
    // established.
    if (blockHeld && mCallControlState == kCCS_CONNECTING) {
        debugLog(kDebugModule, 6, "The authentication block is available!\n");
        SetCallControlState(kCCS_CONNECTION_ESTABLISHED);
    }
}

uint32_t CSM::p2p_CheckSpecificPacketRetry(bool& resend)
{
    resend = false;
    const uint32_t now = mHooks.ticks();
    // A count of 0 means that nothing waits for an answer. The unsigned difference gives the
    // elapsed ticks even across a wrap of the counter.
    if (mSpecificRetryCount == 0 || now - mSpecificSendTime < kInitiateRetryTicks) return 0;
    // The count starts at 1 and grows with each resend, so a limit of 5, for example, would allow
    // 4 resends; the failure would come one interval after the last of them.
    if (mSpecificRetryCount >= kInitiateRetryLimit) return kCM_ERR_NOT_RESPONDING;
    debugLog(kDebugModule, 6, "Resending Specific Packet\n");
    ++mSpecificRetryCount;
    mSpecificSendTime = now;
    resend = true;
    return 0;
}

uint32_t CSM::SendAuthenticationBlock(uint32_t value)
{
    debugLog(kDebugModule, 0, "SendAuthenticationBlock\n");
    const int16_t peer = vers_UserVersion(mVersions, kRemoteUser);
    // A non-zero value is used only for re-authentication, which peers below this version do not
    // support. It is refused before anything is sent.
    if (value != 0 && peer < kVers_Pelton50) return kKQ_ERR_REAUTH_VERSION;
    std::vector<uint8_t> block;
    // Without a block the call is ended by a disconnect request. If that request goes out the
    // function returns 0, so a result of 0 does not prove that a block was sent.
    if (const uint32_t error = kq_GetAuthenticationBlockFromToken(mRequestToken, block); error != 0)
        return SendReqDisconnect(error, false);
    const AuthBlockForm form = AuthBlockFormForPeer(peer);
    // The payload is not split, so it must fit one data block. Its size depends on the form the
    // peer's version calls for, and is measured before the block's bytes are moved away.
    if (AuthBlockPayloadSize(form, block.size()) > static_cast<uint32_t>(mPH->DataBlockSize()))
        return SendRequestDisconnectWithError(kCM_ERR_AUTH_BLOCK_TOO_LONG);
    AuthBlockPayload payload;
    payload.kind = 1;
    payload.block = std::move(block);
    // A request text that is not a u64 decimal number travels as 0.
    payload.requestNumber = DecimalNumber(mRequestText2);
    payload.callerValue = value;
    return mPH->SendPacket(BuildAuthBlock(payload, peer, mPH->Options()), true);
}

uint32_t CSM::DoAuthenticationBlockIn(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "DoAuthenticationBlockIn\n");
    AuthBlockPayload payload;
    if (!ReadAuthBlock(frame, payload)) return MalformedPacket();
    auto block = std::make_unique<ReceivedAuthBlock>();
    // The form comes from the version of the packet itself, not from the version recorded for the
    // peer.
    const AuthBlockForm form = AuthBlockFormForFormat(GetPacketVersion(frame.data()));
    // In the first form the kind is fixed at 1, the one kind that
    // kq_session_handle_connection_established authenticates.
    block->kind = form == AuthBlockForm::First ? 1 : payload.kind;
    block->block = std::move(payload.block);
    if (form == AuthBlockForm::Third) {
        block->number = payload.requestNumber;
        block->value = payload.callerValue;
    }
    // Stored only when complete: a malformed packet leaves the earlier block in place, and a good
    // one replaces it. The idle step sees the pointer and moves the call on.
    mReceivedAuthBlock = std::move(block);
    return 0;
}

uint32_t CSM::kq_session_handle_connection_established(CSMStateChange& record)
{
    debugLog(kDebugModule, 3, "kq_session_handle_connection_established\n");
    // Takes the block out of the record and frees it on return, so the record can be used for one
    // authentication only.
    const std::unique_ptr<ReceivedAuthBlock> block = std::move(record.block);
    uint32_t who = 0;
    // Stays in force when there is no block or its kind is not 1, so both cases are rejected
    // below.
    uint32_t result = kKQ_ERR_AUTH_FAILED;
    if (block && block->kind == 1) {
        bool flag = false;
        const AuthenticatingConnection facts{mDirection == 3, mCalledClient};
        // What the authentication writes (the called contact takes the
        // peer's id) waits for a database that another connection or program
        // holds locked as long as a page's request would; past that it fails
        // with kDB_DatabaseBusy, whose text the call's end names.
        const SABusyDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(DB_RequestWaitMs()));
        // The 64-bit request number is passed as its high and low halves: 0x0000000100000002
        // becomes 1 and 2.
        result = kq_authenticate(facts, block->block, static_cast<uint32_t>(block->number >> 32),
                                 static_cast<uint32_t>(block->number), block->value, who, flag);
    }
    // Still undecided: neither an acknowledgement nor a disconnect is sent, and the session stays
    // in the authenticating state.
    if (result == kKQ_ERR_AUTH_PENDING) {
        SetSessionState(kOCStateAuthenticating);
        return 0;
    }

    // While reject is 0 the contact is accepted. The checks below may set a reason, and report
    // goes to Disconnect along with it.
    uint32_t reject = 0;
    bool report = false;
    if (result != 0) {
        debugLog(kDebugModule, 2, "kq_handle_connection_established: authentication failed.\n");
        reject = result;
        report = true;
    } else {
        cpb contact;
        (void)DB_Client_EmptyCPB(&contact);
        contact.mClientID = who;
        if (const uint32_t error = DB_Client_Retrieve(&contact); error != 0) {
            debugLog(kDebugModule, 2, "kq_handle_connection_established: can't retrieve client on authenticate.\n");
            logger_by_id(error, who, 0, 1, 1, 1, 0, 1);
            (void)GetSessionEngineHooks().kq_clientdb_connect(who, error, 1, static_cast<int16_t>(mAutomatic), 0, 0);
            reject = error;
        } else if (kq_session_contact_in_call(who) && !DB_Client_HasAccessRight('w', contact.mAccessRights)) {
            // The contact is already in a call and lacks the 'w' right. Client and state are
            // recorded before the refusal, so Disconnect finds an established session with this
            // contact.
            mConnectedClient = who;
            SetSessionState(kOCStateEstablished);
            reject = 0x110005;
            report = true;
        } else {
            // Recorded before the two direction checks, so it stays set when one of them rejects
            // the call.
            mConnectedClient = who;
            if (mDirection == 1 && !DB_Client_HasAccessRight('C', contact.mAccessRights)) {
                debugLog(kDebugModule, 2,
                         "kq_handle_connection_established: not accepting calls from connecting user.\n");
                logger_by_id(kKQ_ERR_NOT_ACCEPTING, who, 0, 1, 2, 1, 0, 1);
                (void)GetSessionEngineHooks().kq_clientdb_connect(who, kKQ_ERR_NOT_ACCEPTING, 1,
                                                                  static_cast<int16_t>(mAutomatic), 0, 0);
                reject = kKQ_ERR_NOT_ACCEPTING;
            } else if (mDirection == 3 && who != mCalledClient) {
                debugLog(kDebugModule, 2,
                         "kq_handle_connection_established: authenticated to different user than we called.\n");
                // Both contacts get an entry: if contact 12 was called and 15 authenticated, the
                // hook runs for 12 and then for 15.
                const auto& hooks = GetSessionEngineHooks();
                (void)hooks.kq_clientdb_connect(mCalledClient, kKQ_ERR_DIFFERENT_USER, 1,
                                                static_cast<int16_t>(mAutomatic), 0, 0);
                (void)hooks.kq_clientdb_connect(who, kKQ_ERR_DIFFERENT_USER, 1, static_cast<int16_t>(mAutomatic), 0, 0);
                reject = kKQ_ERR_DIFFERENT_USER;
                report = true;
            }
        }
    }

    if (reject == 0) {
        SetSessionState(kOCStateEstablished);
        // The peer learns of its acceptance here. If that cannot be sent, the call ends before any
        // transfer is set up.
        if (const uint32_t error = CM_ack_authentication(false, 0); error != 0) {
            (void)Disconnect(error, true);
            return 0;
        }
        cpb contact;
        (void)DB_Client_EmptyCPB(&contact);
        contact.mClientID = who;
        // A contact with the 'V' right may not use an auto-created or self-signed certificate. The
        // record is read again because the earlier copy was local to its branch.
        if (DB_Client_Retrieve(&contact) == 0 && DB_Client_HasAccessRight('V', contact.mAccessRights) &&
            (mCertAutoCreated || mCertSelfSigned))
            (void)Disconnect(kCM_ERR_VERIFIED_CERT_NEEDED, true);
        if (mFT) (void)mFT->psd_setup_xfer(who);
        return 0;
    }
    if (Disconnect(reject, report) != 0) {
        debugLog(kDebugModule, 2, "kq_handle_connection_established: failure on disconnect after authen. fail\n");
        logger_by_id(reject, 0, 0, 1, 1, 1, 0, 1);
    }
    return 0;
}

uint32_t CSM::CM_ack_authentication(bool rejected, uint16_t value)
{
    debugLog(kDebugModule, 0, "CM_ack_authentication\n");
    AuthAckPayload payload;
    if (rejected) {
        // Word 0 set to 1 marks a rejection and word 1 carries its value; for an acceptance the
        // value argument is ignored.
        payload.words[0] = 1;
        payload.words[1] = value;
    }
    // Built for this side's own version, since CM_ack_authentication_in reads the packet by the
    // version of its sender.
    return mPH->SendPacket(BuildAuthAck(payload, vers_UserVersion(mVersions, kLocalUser), mPH->Options()), true);
}

void CSM::CM_ack_authentication_in(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "CM_ack_authentication_in\n");
    const int16_t peer = vers_UserVersion(mVersions, kRemoteUser);
    AuthAckPayload payload;
    if (!ReadAuthAck(frame, peer, payload)) {
        (void)MalformedPacket();
        return;
    }
    // The words are interpreted only from this version on; an older peer's acknowledgement does no
    // more than set the received mark below.
    if (peer >= kVers_Pelton37) {
        if (payload.words[0] == 1) {
            mPeerFlag = 1;
            mPeerValue = static_cast<uint16_t>(payload.words[1]);
        } else if (payload.words[0] == 0 && peer >= kVers_Pelton71 && !mMetadataText.empty()) {
            (void)CM_transfer_metadata(mMetadataText);
        }
    }
    // Marks that an answer came, not that it was favourable: a rejection sets it too, while a
    // malformed packet returns earlier.
    CM_set_received_authen_ack(1);
}

// ---- re-authentication ----------------------------------------------------------------

uint32_t CSM::CM_request_reauthentication(uint32_t value)
{
    debugLog(kDebugModule, 0, "CM_request_reauthentication\n");
    const uint32_t error = mPH->SendPacket(BuildWordPacket(kPS_ReqReauthenticate, value, mPH->Options()), true);
    // Goes back only once the request is sent. As the normal protocol has already started,
    // connection_process_idle_ProtocolVersion then skips its sends and waits just for a held
    // block.
    if (error == 0) SetCallControlState(kCCS_CONNECTING);
    return error;
}

uint32_t CSM::CM_request_reauthentication_in(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "CM_request_reauthentication_in\n");
    uint32_t value = 0;
    if (!ReadWordPacket(frame, value)) return MalformedPacket();
    uint32_t stream = 0;
    if (mIsCall) {
        cpb contact;
        (void)DB_Client_EmptyCPB(&contact);
        contact.mClientID = mCalledClient;
        if (DB_Client_Retrieve(&contact) == 0) stream = contact.mStreamNumber;
    }
    // A stream number of 0, also the result when the contact cannot be read, needs no minimum
    // version; any other is refused below this one.
    if (stream != 0 && vers_HighestCommon(mVersions) < kVers_Pelton50) return kKQ_ERR_REAUTH_VERSION;
    return SendAuthenticationBlock(stream);
}

// ---- metadata and configuration -------------------------------------------------------------

uint32_t CSM::CM_transfer_metadata(const std::string& text)
{
    debugLog(kDebugModule, 0, "CM_transfer_metadata\n");
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    return mPH->SendPacket(BuildTransferMetadata({bytes, text.size()}, mPH->Options()), true);
}

uint32_t CSM::CM_transfer_metadata_in(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "CM_transfer_metadata_in\n");
    uint32_t result = kCM_ERR_INCOMPATIBLE_PROTOCOL;
    if (GetPacketVersion(frame.data()) == 55) {
        std::vector<uint8_t> text;
        if (!ReadTransferMetadata(frame, text)) return MalformedPacket();
        // Passing c_str() cuts the text at its first zero byte.
        result = SetMetadata(std::string(text.begin(), text.end()).c_str());
    }
    // The acknowledgement carries the result even when it is an error, so the peer learns of a
    // refusal. A failure to send it takes precedence in the return value.
    const uint32_t sent = CM_transfer_metadata_ack(result);
    return sent != 0 ? sent : result;
}

uint32_t CSM::CM_transfer_metadata_ack(uint32_t result)
{
    return mPH->SendPacket(BuildWordPacket(kPS_TransferMetadataAck, result, mPH->Options()), true);
}

uint32_t CSM::CM_transfer_metadata_ack_in(std::span<const uint8_t> frame)
{
    return GetPacketVersion(frame.data()) == 55 ? 0 : kCM_ERR_INCOMPATIBLE_PROTOCOL;
}

uint32_t CSM::CM_exchange_config(const std::string& text)
{
    debugLog_Printf(kDebugModule, 0, "CM_exchange_config, datasize = %ld\n", static_cast<long>(text.size()));
    // The loop below would send nothing for an empty text, and the receiver acknowledges only a
    // last chunk, so one empty chunk marked last is sent.
    if (text.empty()) {
        XchgConfigChunk empty;
        empty.last = 1;
        return mPH->SendPacket(BuildXchgConfig(empty, mPH->Options()), true);
    }
    const uint32_t limit = XchgConfigChunkLimit(mPH->DataBlockSize());
    // With a limit of 0 the offset would never advance and the loop would not end.
    if (limit == 0) return kCM_ERR_AUTH_BLOCK_TOO_LONG;
    for (size_t offset = 0; offset < text.size(); offset += limit) {
        debugLog_Printf(kDebugModule, 0, "CM_exchange_config, chunk offset = %ld\n", static_cast<long>(offset));
        XchgConfigChunk chunk;
        chunk.totalSize = static_cast<uint32_t>(text.size());
        chunk.offset = static_cast<uint32_t>(offset);
        const size_t length = std::min<size_t>(limit, text.size() - offset);
        // 2500 bytes with a limit of 1000 go as 1000, 1000 and 500, the third marked last. Exactly
        // 2000 bytes end with the second chunk, with no empty one after it.
        chunk.last = offset + length >= text.size() ? 1 : 0;
        chunk.bytes.assign(text.begin() + static_cast<long>(offset), text.begin() + static_cast<long>(offset + length));
        // The first failure stops the loop, so the receiver sees no last chunk and sends no
        // acknowledgement.
        if (const uint32_t error = mPH->SendPacket(BuildXchgConfig(chunk, mPH->Options()), true); error != 0)
            return error;
    }
    return 0;
}

uint32_t CSM::CM_exchange_config_in(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "CM_exchange_config_in\n");
    XchgConfigChunk chunk;
    if (!ReadXchgConfig(frame, chunk)) return MalformedPacket();
    // One acknowledgement answers the whole text, however many chunks it came in.
    if (chunk.last != 0) (void)CM_exchange_config_send_ack(0);
    return 0;
}

uint32_t CSM::CM_exchange_config_send_ack(uint32_t value)
{
    return mPH->SendPacket(BuildXchgConfigAck(value, mPH->Options()), true);
}

uint32_t CSM::MalformedPacket()
{
    const uint32_t request = SendRequestDisconnectWithError(kCM_ERR_WE_LOST_INFO);
    // A request that went out has started the wait for its acknowledgement; the timer is stopped
    // because the error returned here reports the failure at once.
    KillDisconnectionAcknowledgementTimer();
    // An error is returned even when the request was sent, so a handler that passes it on does not
    // report the packet as handled.
    return request != 0 ? request : kCM_ERR_WE_LOST_INFO;
}

// ---- routing ------------------------------------------------------------------------------

uint32_t CSM::RouteSessionPacket(std::span<const uint8_t> frame, uint16_t type)
{
    switch (type) {
        case kPS_ReqDisconnect:
            return DoRequestDisconnectIn(frame);
        case kPS_ReqDisconnectAck:
            return DoRequestDisconnectAckIn();
        case kPS_AuthBlock:
            return DoAuthenticationBlockIn(frame);
        case kPS_AuthACK:
            CM_ack_authentication_in(frame);
            // The handler returns nothing, so even a malformed acknowledgement counts as handled
            // here; its disconnect request has already been attempted.
            return 0;
        case kPS_ReqReauthenticate:
            return CM_request_reauthentication_in(frame);
        case kPS_XchgConfig:
            return CM_exchange_config_in(frame);
        case kPS_XchgConfigAck:
            return 0;
        case kPS_TransferMetadata:
            return CM_transfer_metadata_in(frame);
        case kPS_TransferMetadataAck:
            return CM_transfer_metadata_ack_in(frame);
        default:
            // Unknown types are ignored without an error, so they do not end the connection.
            return 0;
    }
}
