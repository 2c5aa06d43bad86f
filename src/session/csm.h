// CSM: the connection state machine, the connection object of every call and
// every listen (the only subclass of OpenComm). One CSM holds one connection
// to one peer: its connection-tool handle, its packet handler PH and, once the
// transfer engine exists, its transfer unit.
//
// Life: the methods registry makes the object (OpenComm::NewCall with state 3,
// OpenComm::NewListen with state 1) and calls StartCallThread or
// StartListenThread. That starts a cooperative thread ("CSM::CallThread" or
// "CSM::ListenThread") which places the call or opens the listen, loops over
// the idle step until the connection is over, notifies "ending" and deletes
// the object. Nothing else deletes a CSM whose thread was started.
//
// Two states drive it:
//  - the call-control state (kCCS_*), which follows the transport from call
//    or listen to disconnection; and
//  - the connection-process state (kCPS_*), which follows the start-up
//    protocol while the call-control state is kCCS_CONNECTING.
// Each idle step reports a change of the call-control state (the state found
// at the step's start) to CM_StateChange, which maps it onto OpenComm::mState
// with its status text and notifies the owner (event 2).
//
// Start-up on the wire (both sides run the same code; the caller is user 1):
// the probe "KESTRO!" every 3 s until the peer's first bytes arrive (15 s at
// most), ModemConnect twice and then once a second (16 at most) until the
// peer acknowledges, then UserInfo and AuthBlock (the listener only after the
// caller's AuthBlock arrived), each side checks the other's block and answers
// AuthACK, then the transfer. Polling every 5 s keeps a connection alive; a
// ReqDisconnect/ReqDisconnectAck pair ends it; p2p_close closes the transport
// and frees the packet buffers.
//
// Transfer unit: the transfer engine's unit sits behind TransferUnit, made by
// CSMHooks::newTransferUnit. Without one (today) a connection stays in the
// normal packet protocol (mState 8, polling) until it is told to end
// (Disconnect), and then runs the disconnect handshake. The unit's calls run
// on the connection's thread; its own workers hand it work and call
// CSM::WakeUp rather than use the packet handler themselves.
//
// Every length read from the peer (authentication block, user information,
// metadata, configuration chunks) is checked by the packet layer's readers;
// a packet that does not hold what it announces ends the connection with
// 0x5000A (information lost), as a lost packet does.
//
// Threads: the object belongs to the thread that made it until its own
// cooperative thread starts, and to that thread from then on: only the owner
// enters its packet handler and its transport (its stream and TLS object);
// debug builds check it at each entry and name both threads when another
// thread enters. Other threads hand it requests: Disconnect and Abort from
// another thread are queued, the owner acts on them at its next step (so
// nothing ever deletes the object while another thread is inside it), and
// WakeUp asks for a step at once. Everything else (the status and error
// texts, the state fields) is read under the cooperative baton. No locks.
//
// Waiting: between steps the thread waits for the transport's readiness (it
// raises the connection's wake-up signal when bytes arrive, a connect ends,
// a call comes in or the connection drops), a request, or WakeUp, at most
// 5 ms (50 ms while listening) so the timers keep their pace; after a step
// that handled data or changed the call-control state it only passes the
// baton on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "cpi/connection_limits.h"
#include "cpi/cpi.h"
#include "runtime/cooperative_thread.h"
#include "runtime/owning_thread.h"
#include "session/open_comm.h"
#include "session/packet_handler.h"
#include "session/protocol_versions.h"

// ---- call-control states (CSM::mCallControlState)
enum CallControlState : int32_t {
    kCCS_NOT_CONNECTED = 0,
    kCCS_LISTEN_PENDING = 1,
    kCCS_LISTEN_ABORTED = 2,
    kCCS_CALL_PENDING = 3,
    kCCS_CALL_ABORTED = 4,
    kCCS_CONNECTING = 5,
    kCCS_CONNECTION_ESTABLISHED = 6,
    kCCS_AUTHENTICATING = 8,
    kCCS_CONNECTED = 10,
    kCCS_DISCONNECTING = 11,
    kCCS_DISCONNECTED = 12,
};

// ---- connection-process states (CSM::mConnectionProcessState)
enum ConnectionProcessState : int32_t {
    kCPS_PROBING = 0,
    kCPS_EXCHANGING_PROTOCOL_VERSION = 1,
};

// ---- module-5 codes of the state machine and its start-up and close
inline constexpr uint32_t kCM_ERR_PROBE_TIMEOUT = 0x50005;         // no byte of the peer within 15 s
inline constexpr uint32_t kCM_ERR_PROBE_CLOSED = 0x50006;          // transport closed while probing
inline constexpr uint32_t kCM_ERR_NOT_RESPONDING = 0x50007;        // initiate packet never acknowledged
inline constexpr uint32_t kCM_ERR_AUTH_BLOCK_MEMORY = 0x5000C;     // no memory for a received block
inline constexpr uint32_t kCM_ERR_PEER_BUSY = 0x5001C;             // the peer rejected the call as busy
inline constexpr uint32_t kCM_ERR_VERIFIED_CERT_NEEDED = 0x50022;  // contact wants a verified certificate

// Timings in ticks (1/60 s).
inline constexpr uint32_t kProbeIntervalTicks = 180;
inline constexpr uint32_t kProbeDeadlineTicks = 900;
inline constexpr uint32_t kInitiateRetryTicks = 60;
inline constexpr int16_t kInitiateRetryLimit = 15;
inline constexpr uint32_t kPollingIntervalTicks = 300;
inline constexpr uint32_t kDisconnectAckTicks = 1800;
inline constexpr uint32_t kBufferedWritesTicks = 1200;

// The probe both sides write before any packet (7 bytes, no terminator).
inline constexpr char kProbeWord[] = "KESTRO!";

// ---- the transfer unit seam

// The calls the state machine makes of a connection's transfer unit (the
// transfer engine's FT). Every call runs on the connection's thread.
class TransferUnit {
public:
    virtual ~TransferUnit() = default;
    // Prepares the unit; 0 or an error (the call or listen then fails).
    [[nodiscard]] virtual uint32_t psd_init() = 0;
    // One idle step; `phase` becomes the unit's phase code (6: both transfer
    // halves finished, which starts the orderly disconnect).
    [[nodiscard]] virtual uint32_t psd_idle(int32_t& phase) = 0;
    virtual void psd_shutdown() = 0;
    // The peer `contact` is authenticated and accepted.
    virtual uint32_t psd_setup_xfer(uint32_t contact) = 0;
    // The connection is connected: start sending and receiving.
    [[nodiscard]] virtual uint32_t psd_start_xfer(uint32_t contact) = 0;
    // The connection ends in order (reason 0) or with an error.
    virtual void psd_CompleteTransfer() = 0;
    virtual void psd_AbortAsyncRecv() = 0;
    virtual void psd_AbortAsyncSend() = 0;
    virtual void psd_KillUser(int16_t user, bool sendPackets) = 0;
    // The connection has ended: what the unit still owes the database is
    // written, or reported where it cannot be.
    virtual void psd_FinishRecords() {}
    // The error the transfer ended with (0: none).
    virtual uint32_t GetTransferError() = 0;
    // File-transfer packets (class 1) from the packet handler.
    virtual uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t senderUser,
                                         uint16_t formatVersion) = 0;
    virtual void StartIdleTimer() {}
    virtual void StopIdleTimer() {}
};

class CSM;
class OpenCommCreator;

// ---- the wake-up signal of a connection

// Raised by the connection's transport (from its I/O threads), by requests
// from other threads and by CSM::WakeUp; the connection's thread waits on it
// between steps. A raise that comes while nobody waits is kept for the next
// wait. A cooperative thread waits asleep out of the baton queue and a raise
// puts it back in (one kernel wake-up); any other thread waits on a condition.
class ConnectionWakeup final : public CPIReadySignal {
public:
    void Raise() override;
    // Waits up to `milliseconds` for a raise and takes it; gives the
    // cooperative baton away meanwhile. True when raised.
    bool Wait(uint32_t milliseconds);

private:
    std::mutex mLock;
    std::condition_variable mRaised;
    bool mPending = false;                       // guarded by mLock
    CooperativeThreadInfo* mSleeper = nullptr;   // guarded by mLock: the cooperative thread waiting
};

// ---- what the state machine takes from its surroundings
//
// Defaults: TickCount60, the microsecond counter, CooperativeThread's yield,
// CPIGlue_New for transports and no transfer unit. Tests replace them (an
// injected clock, an in-memory transport pair) with SetCSMHooks before any
// connection exists; each CSM copies the hooks in force when it is made.
struct CSMHooks {
    std::function<uint32_t()> ticks;                   // ticks of 1/60 s
    std::function<uint64_t()> micros;                  // microseconds (the receive step's time slice)
    std::function<void(uint32_t milliseconds)> yield;  // gives the baton away
    // Waits between steps: up to `milliseconds`, or until `wakeup` is raised.
    // Default: ConnectionWakeup::Wait; with only `yield` replaced, `yield`.
    std::function<void(uint32_t milliseconds, ConnectionWakeup& wakeup)> wait;
    // A new transport handle for a call or listen of `method` to `address`:
    // 0 and the handle, or an error code with a text in `errorText` (Str255).
    std::function<uint32_t(ConstStringPtr method, const char* address, CPINotifyProc callback, CPIContext context,
                           StringPtr errorText, tCPIPtr& out)>
        newTransport;
    // A new transfer unit for the connection, or null for none.
    std::function<std::unique_ptr<TransferUnit>(CSM& connection)> newTransferUnit;
};
// Installs the hooks (empty entries take the defaults); returns the ones
// installed before.
CSMHooks SetCSMHooks(const CSMHooks& hooks);
const CSMHooks& GetCSMHooks();

// The record an idle step hands to CM_StateChange.
struct ReceivedAuthBlock {
    uint16_t kind = 1;
    std::vector<uint8_t> block;  // host order, at most 32767 bytes
    uint64_t number = 0;
    uint32_t value = 0;
};
struct CSMStateChange {
    int32_t state = 0;                         // the call-control state found at the step's start
    uint32_t reason = 0;                       // states 2, 4 and 12
    std::unique_ptr<ReceivedAuthBlock> block;  // state 6; owned by the receiver
};

class CSM final : public OpenComm, public PacketConnection {
public:
    CSM();
    ~CSM() override;

    // ---- OpenComm slots
    [[nodiscard]] uint32_t Blondie(char* text, uint16_t size) override;
    [[nodiscard]] uint32_t GetInfo(const char* key, std::string& value) override;
    // A call not yet placed (mState 3) just ends (mState 0); otherwise the
    // disconnect of CM_postDisconnect: `recordAsOwnError` makes `reason` the
    // reason this side reports at the close (else it reports 0). From a
    // thread that does not own the object: queued for the owner's next step
    // (in order), and 0.
    uint32_t Disconnect(uint32_t reason, bool recordAsOwnError) override;
    // A listen not yet opened (mState 1) just ends; otherwise
    // CM_postDisconnect(0x70008, true). Queued like Disconnect.
    uint32_t Abort() override;
    // Asks the connection's thread for a step at once (any thread).
    void WakeUp() { mWakeup.Raise(); }
    // Requests from other threads not yet acted on.
    size_t PendingRequests() const { return mRequests.size(); }

    // ---- for the transfer unit's I/O threads
    // The most bytes of the unit's packets the outbox holds before the unit
    // waits (TransferSendBusy): enough to keep the transport fed across the
    // steps of the connection's thread, while memory stays bounded (one
    // packet more at most: the one that crossed the bound).
    static constexpr size_t kOutboxBound = 1u << 20;
    // Sends a packet of the transfer unit (PH::SendPacket). Packets leave in
    // the order they were given, whichever thread gave them. From another
    // thread it is queued in the outbox and the connection's steps send it as
    // the transport takes it; on the connection's own thread it is sent at
    // once when the outbox is empty, else queued behind it. The answer is 0
    // for a queued packet (a failed send is the connection's to handle, as
    // for any packet), else the send's error.
    [[nodiscard]] uint32_t SendTransferPacket(Packet packet, bool sendNow);
    // True while the outbox holds kOutboxBound bytes or more: the unit's
    // threads wait (WaitForTransferSendSide) before they hand over more.
    bool TransferSendBusy() const { return mOutboxBytes >= kOutboxBound; }
    // Bytes the outbox holds (packets handed over, not yet given to the
    // packet handler).
    size_t OutboxBytes() const { return mOutboxBytes; }
    // Waits, giving the cooperative baton up, until the connection's thread
    // has sent enough of the outbox that it holds at most half the bound
    // (also raised when the outbox is empty at the end of a step), at most
    // `milliseconds`. True when raised; a raise may be stale, so the caller
    // looks at TransferSendBusy again. Any thread but the connection's own.
    bool WaitForTransferSendSide(uint32_t milliseconds) { return mSendSideReady.Wait(milliseconds); }
    // On the connection's own thread while it waits for the unit's threads
    // to end: sends what the transport takes of the outbox and raises the
    // unit's wait when there is room. Elsewhere nothing.
    void ServeTransferUnit();
    // Asks the peer to disconnect with kCM_ERR_WE_LOST_INFO and closes
    // without waiting for its acknowledgement (a lost packet). From another
    // thread: a request, like Disconnect.
    void EndForLostPacket();
    void GetStatusText(StringPtr out) override;
    void GetErrorText(StringPtr out) override;
    // The tool's flag, known from the tool's making on (also after the close).
    bool AcceptsConcurrentCalls() override;
    bool IsStateMachine() override { return true; }
    bool UsesDatagramTransport() override;
    bool SupportsThrottle() override;
    uint32_t SetThrottleRateInfo(const ThrottleSettings& rate) override;
    uint32_t GetThrottleRateInfo(double intervalMicros, ThrottleReport& rate) override;
    uint32_t ConfigureCall(uint32_t unused, std::string& configuration, bool useDefault) override;
    uint32_t ConfigureListen(std::string& configuration, bool useDefault) override;
    // Copies the address, direction 3, the calling text, and starts the call
    // thread; kOC_ERR_CALL_THREAD when it cannot start.
    [[nodiscard]] uint32_t StartCallThread(const char* address, uint32_t contactId) override;
    // Copies the address, direction 1, and starts the listen thread;
    // kOC_ERR_LISTEN_THREAD when it cannot start.
    [[nodiscard]] uint32_t StartListenThread(const char* address) override;
    void ReportConnectionEnd(uint32_t reason) override;
    [[nodiscard]] uint32_t SetConfigFromStream(std::istream& in);

    // ---- call-control layer
    [[nodiscard]] uint32_t CM_init();
    [[nodiscard]] uint32_t CM_postCall(ConstStringPtr methodName, const char* address);
    [[nodiscard]] uint32_t CM_postListen(ConstStringPtr methodName, const char* address);
    uint32_t CM_postDisconnect(uint32_t reason, bool recordAsOwnError);
    // Gives up a call whose transport is still connecting; `reason` (0 for
    // none) is the call's end as the next step reports it.
    uint32_t CM_abortCall(uint32_t reason = 0);
    uint32_t CM_abortListen();
    void CM_shutdown();
    // One step of the call-control state; fills the record with the state
    // found at its start.
    [[nodiscard]] uint32_t CM_idleStatus(CSMStateChange& record, int16_t* statusChanged, bool* busy);
    // One idle step of the connection; `busy` tells whether data was handled.
    [[nodiscard]] uint32_t Idle(bool* busy);
    [[nodiscard]] uint32_t CM_StateChange(CSMStateChange& record);
    void SetCallControlState(int32_t state);
    int32_t GetCallControlState() const { return mCallControlState; }
    void SetLastCMStateChangeReason(uint32_t reason) { mLastStateChangeReason = reason; }
    uint32_t GetLastCMStateChangeReason() const { return mLastStateChangeReason; }
    uint8_t IsCaller() const { return mIsCaller; }
    void SetCaller(uint8_t caller) { mIsCaller = caller; }
    void SetSessionState(int32_t state);
    void SetDisconnectError(uint32_t error) { mDisconnectError = error; }
    uint32_t GetDisconnectError() const { return mDisconnectError; }
    [[nodiscard]] uint32_t InitializePSD();

    // ---- start-up and authentication
    [[nodiscard]] uint32_t connection_process_init();
    void connection_process_shutdown();
    void connection_process_StartupProtocols();
    void connection_process_idle();
    void SetConnectionProcessState(int32_t state);
    int32_t GetConnectionProcessState() const { return mConnectionProcessState; }
    [[nodiscard]] uint32_t SendAuthenticationBlock(uint32_t value);
    [[nodiscard]] uint32_t kq_session_handle_connection_established(CSMStateChange& record);
    [[nodiscard]] uint32_t CM_ack_authentication(bool rejected, uint16_t value);
    void CM_set_received_authen_ack(int16_t flag) { mReceivedAuthAck = flag; }
    int16_t CM_get_received_authen_ack() const { return mReceivedAuthAck; }
    // Asks the peer to check this side's block again (nothing calls it).
    [[nodiscard]] uint32_t CM_request_reauthentication(uint32_t value);
    [[nodiscard]] uint32_t CM_transfer_metadata(const std::string& text);
    // Sends a configuration text in chunks (nothing calls it).
    [[nodiscard]] uint32_t CM_exchange_config(const std::string& text);
    // The peer's certificate check on a TLS connection; 0 or a module-5 code.
    [[nodiscard]] uint32_t CheckPeerCertificate();

    // ---- keep-alive, disconnect and close
    [[nodiscard]] uint32_t polling_idle();
    [[nodiscard]] uint32_t SendPollingPacket(bool blocking);
    void connected_idle(bool* hadData);
    // kCM_ERR_WRITE_TIMEOUT when a write is due (a packet of the transfer unit
    // in the outbox, or one the packet handler queued) and the transport has
    // taken none for the write time-out; else 0. The writes of a transfer do
    // not block, so this is where a peer that stopped reading is found.
    [[nodiscard]] uint32_t CheckWriteStall();
    [[nodiscard]] uint32_t SendReqDisconnect(uint32_t reason, bool recordAsOwnError);
    void StartDisconnectionAcknowledgementTimer(bool wait);
    void disconnecting_idle();
    void p2p_close(uint32_t reason, bool graceful);
    // The steps of a graceful close; `flags` is the transport's latest status
    // word. Sends the queued packets and completes the last write (bounded by
    // the write time-out): 0, or the error that stopped it.
    [[nodiscard]] uint32_t CompleteWritesBeforeClose(uint32_t reason, uint32_t& flags);
    // Reads and drops what the peer still sent.
    void DropUnreadBeforeClose(uint32_t& flags);
    // Waits (bounded) until the transport has sent what it holds.
    void WaitForBufferedWritesBeforeClose(uint32_t& flags);

    // ---- PacketConnection
    tCPIPtr Transport() const override
    {
        mOwner.Check("CSM::Transport");
        return mCPI;
    }
    uint16_t LocalUserNumber() const override { return static_cast<uint16_t>(mLocalUser); }
    void SetUserNumbers(uint16_t local, uint16_t remote) override;
    uint32_t ConnectionStamp() const override { return mConnectionStamp; }
    bool IsDisconnecting() const override { return mCallControlState >= kCCS_DISCONNECTING; }
    bool PlacedCall() const override { return mIsCaller != 0; }
    VersionRecord& Versions() override { return mVersions; }
    uint32_t ContactId() const override;
    bool ModemConnectSeen() const override { return mModemConnectReceived != 0; }
    void SetModemConnectSeen() override { mModemConnectReceived = 1; }
    bool PTPConnectAckSeen() const override { return mConnectAckReceived != 0; }
    void SetPTPConnectAckSeen() override { mConnectAckReceived = 1; }
    void ClearWaiting() override { mSpecificRetryCount = 0; }
    // `code` is a module-5 code, or its low 16 bits.
    uint32_t SendRequestDisconnectWithError(uint32_t code) override;
    void KillDisconnectionAcknowledgementTimer() override { mDiscAckTimerLength = 0; }
    uint32_t MapTransportError(int16_t toolError) override;
    uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t senderUser,
                                 uint16_t formatVersion) override;
    uint32_t RouteSessionPacket(std::span<const uint8_t> frame, uint16_t type) override;

    // ---- for the transfer engine, the session list and tests
    PH* PacketHandler() const { return mPH.get(); }
    TransferUnit* Transfer() const { return mFT.get(); }
    int32_t Direction() const { return mDirection; }
    uint32_t Ticks() const { return mHooks.ticks(); }
    int16_t RemoteUser() const { return mRemoteUser; }
    const ReceivedAuthBlock* GetReceivedAuthenticationBlock() const { return mReceivedAuthBlock.get(); }
    // Tick of the last polling packet (the packet handler's last polling time).
    uint32_t LastPollingTime() const { return mLastPollingTime; }
    uint32_t PollingPacketsSent() const { return mPollingPacketsSent; }
    int16_t SpecificRetryCount() const { return mSpecificRetryCount; }
    // Statistics lines of the last close (debug module 5 mode 12).
    static std::vector<std::string> StatisticsLines(const PH& handler);

    // ---- fields (declaration order of the connection record)
    int32_t mCMInitialised = 0;
    int32_t mPSDInitialised = 0;
    CooperativeThreadInfo* mThread = nullptr;
    int32_t mDirection = 0;  // 3 call, 1 listen
    int32_t mLastCallState = 0;
    int32_t mLastTransferPhase = 0;
    Str255 mStatusText = {};
    Str255 mErrorText = {};
    int32_t mStartTransferOnConnect = 0;
    int32_t mUserForcedStop = 0;
    int32_t mUserMayAbort = 0;
    uint8_t mConnectedOnce = 0;
    bool mSessionSetUp = false;  // the connection reached kCCS_CONNECTED
    std::unique_ptr<PH> mPH;
    std::unique_ptr<TransferUnit> mFT;
    tCPIPtr mCPI = nullptr;
    std::unique_ptr<ReceivedAuthBlock> mReceivedAuthBlock;
    int16_t mReceivedAuthAck = 0;
    uint32_t mNextProbeTime = 0;
    uint32_t mProbeDeadline = 0;
    uint32_t mProbeInterval = 0;
    uint32_t mProbesWritten = 0;
    uint32_t mDiscAckTimerStart = 0;
    uint32_t mDiscAckTimerLength = 0;
    uint32_t mDisconnectError = 0;
    uint32_t mLastStateChangeReason = 0;
    int32_t mCallControlState = kCCS_NOT_CONNECTED;
    int32_t mConnectionProcessState = kCPS_PROBING;
    uint8_t mIsCaller = 0;
    int16_t mSpecificRetryCount = 0;
    uint32_t mSpecificSendTime = 0;
    uint8_t mNormalProtocolStarted = 0;
    uint8_t mModemConnectReceived = 0;
    uint8_t mConnectAckReceived = 0;
    int16_t mRemoteUser = 0;
    int16_t mLocalUser = 1;
    uint32_t mConnectionStamp = 0;
    VersionRecord mVersions;
    Str255 mCPINewFailedErrorMsg = {};
    uint8_t mAbortRequested = 0;
    char mToolStatusText[256] = {};
    int16_t mToolStatusChanged = 0;
    int16_t mReportToolErrors = 0;
    int16_t mToolErrorsPending = 0;
    // The reason a listen could not take the call that arrived; the start-up
    // ends with it.
    uint32_t mAcceptFailure = 0;
    // The flags of the connection's tool (CPI_GetToolFlags), kept when its
    // transport goes.
    uint16_t mToolFlags = 0;

private:
    // Threads.
    static void CallThread(void* self);
    static void ListenThread(void* self);
    [[nodiscard]] uint32_t DoCall();
    [[nodiscard]] uint32_t DoListen();
    bool WaitForIncomingCall();
    // Steps the connection until it transfers (true) or has ended, idle
    // (false); a connection held before its transfer phase is stepped
    // through its close.
    bool WaitForConnection();
    void RunConnection();
    void ShutdownEngines();
    void EndThread();
    // The requests from other threads, acted on in order.
    void ServeRequests();
    // Between steps: a step at once when requests wait or `again`, else a
    // wait for the wake-up signal of at most `milliseconds`.
    void WaitForWork(bool again, uint32_t milliseconds);

    // Call-control steps.
    // A tool of the method, made through the transport hook and given the
    // address as its configuration; on failure no handle and the failure's
    // module error (its text built from the tool's message).
    [[nodiscard]] uint32_t NewConfiguredTool(ConstStringPtr methodName, const char* address, tCPIPtr& handle);
    [[nodiscard]] uint32_t p2p_PostCall(tCPIPtr handle);
    [[nodiscard]] uint32_t p2p_PostListen(tCPIPtr handle);
    void p2p_IdleListen();
    void p2p_IdleCall();
    void p2p_Abort(uint32_t reason, bool dispose);
    [[nodiscard]] uint32_t TransferStateChange(int32_t phase);
    // The transfer's outcome once its connection ended for `reason`: a
    // connection that ended for an error did not complete, whatever its
    // files say.
    [[nodiscard]] uint32_t FinishTransfer(uint32_t reason);
    void BuildCallingText();
    void BuildListeningText();
    void BuildConnectedText();
    void CollectToolErrors(tCPIPtr handle);
    void DisposeConnection(tCPIPtr handle);
    static void ToolCallback(int32_t kind, int32_t flag, CPIContext context);
    // The error text of a code into mErrorText.
    void SetErrorTextFromCode(uint32_t code);

    // Start-up steps.
    void p2p_setup();
    void probe_init();
    void p2p_SendProbe();
    void p2p_WaitForProbe();
    void connection_process_idle_Probing();
    void connection_process_idle_ProtocolVersion();
    [[nodiscard]] uint32_t p2p_CheckSpecificPacketRetry(bool& resend);
    [[nodiscard]] uint32_t DoAuthenticationBlockIn(std::span<const uint8_t> frame);
    void CM_ack_authentication_in(std::span<const uint8_t> frame);
    [[nodiscard]] uint32_t CM_request_reauthentication_in(std::span<const uint8_t> frame);
    [[nodiscard]] uint32_t CM_transfer_metadata_in(std::span<const uint8_t> frame);
    [[nodiscard]] uint32_t CM_transfer_metadata_ack(uint32_t result);
    [[nodiscard]] uint32_t CM_transfer_metadata_ack_in(std::span<const uint8_t> frame);
    [[nodiscard]] uint32_t CM_exchange_config_in(std::span<const uint8_t> frame);
    [[nodiscard]] uint32_t CM_exchange_config_send_ack(uint32_t value);
    // A session packet that does not hold what it announces.
    [[nodiscard]] uint32_t MalformedPacket();

    // Close steps.
    [[nodiscard]] uint32_t DoRequestDisconnectIn(std::span<const uint8_t> frame);
    [[nodiscard]] uint32_t SendReqDisconnectAck(std::span<const uint8_t> request);
    [[nodiscard]] uint32_t DoRequestDisconnectAckIn();
    // Runs the packet handler's receive step; the transport may be gone after it.
    [[nodiscard]] uint32_t ReceiveStep(bool& hadData);

    CSMHooks mHooks;
    uint32_t mLastPollingTime = 0;
    uint32_t mPollingPacketsSent = 0;

    // The thread that may enter the packet handler and the transport: the
    // maker until the connection's own thread starts.
    OwningThread mOwner;
    // Disconnect, Abort and EndForLostPacket asked by other threads, oldest
    // first.
    struct Request {
        enum Kind : uint8_t { kDisconnect, kAbort, kLostPacket } kind = kDisconnect;
        uint32_t reason = 0;
        bool recordAsOwnError = false;
    };
    std::deque<Request> mRequests;
    // Packets of the transfer unit not yet given to the packet handler (with
    // their "send now"), oldest first, and their bytes; and whether the
    // transport could take more at the last look.
    std::deque<std::pair<Packet, bool>> mOutbox;
    size_t mOutboxBytes = 0;
    bool mTransportFull = false;
    void QueueInOutbox(Packet packet, bool sendNow);
    // Gives the packet handler, in order, what the outbox holds, as long as
    // the transport takes it without waiting (nothing queued in the packet
    // handler, the transport's send side not full); the rest stays for a
    // later step. Without a packet handler or transport the packets go as
    // they always did (the packet handler drops them). `whole` gives it all
    // of them at once, whatever room the transport has (before the request
    // to disconnect).
    void SendOutbox(bool whole = false);
    // True when the transport takes a write now.
    bool TransportTakesMore();
    // Raises mSendSideReady when the outbox holds at most half the bound.
    void LookAtSendSide();
    ConnectionWakeup mWakeup;
    // Raised for a unit's thread that waits for the transport's send side.
    ConnectionWakeup mSendSideReady;
};

// The maker of state machines for each connection tool (registered with
// RegisterOpenCommCreatorFactory at engine start).
std::unique_ptr<OpenCommCreator> MakeStateMachineCreator(ConstStringPtr methodName);
// Registers MakeStateMachineCreator with the methods registry.
void RegisterStateMachineCreator();
