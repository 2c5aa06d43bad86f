// The connection tool interface: one set of CPI_* functions over every
// transport the engine speaks (TCP, TLS over TCP, UDT).
//
// The session layer is the only caller. It learns the tools from the global
// tool table (CPI_GetToolList), makes one handle per connection (CPI_New),
// configures it with an address text ("host#port"), opens or listens, polls
// CPI_Status, moves bytes with CPI_Read and CPI_Write and ends with CPI_Close
// and CPI_Dispose:
//
//   int16_t count = 0;
//   const CPIToolEntry* tools = nullptr;
//   (void)CPI_GetToolList(count, tools);
//   tCPIPtr conn = CPI_New(CPI_FindToolIndex("TCP/IP"), nullptr, nullptr, &MyNotify, this);
//   if (conn && CPI_SetConfig(conn, "127.0.0.1#50000") == 0 && CPI_Open(conn) == 0) {
//       int32_t avail = 0; uint32_t status = 0;
//       do { CPI_Idle(conn); (void)CPI_Status(conn, avail, status); } while (status & cpiStatusOpening);
//       ...
//       (void)CPI_Close(conn, 0);
//   }
//   CPI_Dispose(conn);
//
// Each handle forwards to one connection object (a CMObject) of its tool; the
// objects run their own I/O threads below this interface and share nothing
// with the caller but what their operations lock themselves.
//
// Threads: the CPI_* functions, the tool table and the handles are used by the
// engine's cooperative threads, one at a time; they keep no lock of their own.
// The notification callback runs on the thread that made the CPI_* call that
// produced the notification (never on an I/O thread).
//
// Results: every operation that returns a result returns a signed 16-bit code
// (CPIErr), 0 for success; a null handle gives -1.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "runtime/owning_thread.h"
#include "runtime/pascal_strings.h"

// ---- basic types

using CPIErr = int16_t;

// The caller's context for a connection: given to CPI_New and handed back,
// unchanged, to every notification of that connection. It holds a whole
// pointer (the session layer passes its connection object).
using CPIContext = void*;

// Notification from a tool. kind 2: the status text changed (flag 1), or was
// just produced by GetStatusText (flag 0). No tool of this system sends
// another kind; a caller ignores kinds it does not know.
using CPINotifyProc = void (*)(int32_t kind, int32_t flag, CPIContext context);

inline constexpr int32_t kCPINotifyErrorsPending = 1;  // reserved; never sent
inline constexpr int32_t kCPINotifyStatusText = 2;

// ---- status word (CPI_Status)

inline constexpr uint32_t cpiStatusOpening = 0x0001;        // an outgoing call is being set up
inline constexpr uint32_t cpiStatusOpen = 0x0002;           // the connection is established
inline constexpr uint32_t cpiStatusClosed = 0x0004;         // no tool of this system sets it
inline constexpr uint32_t cpiStatusDataAvail = 0x0008;      // received bytes wait; the count says how many
inline constexpr uint32_t cpiStatusWritePending = 0x0080;   // the send side is full: a Write now gives 1
inline constexpr uint32_t cpiStatusListenPending = 0x2000;  // listening, no call has arrived
inline constexpr uint32_t cpiStatusIncomingCall = 0x4000;   // a call waits for Accept
inline constexpr uint32_t cpiStatusSendQueued = 0x10000;    // written bytes still wait in the send buffer

// ---- result codes the interface produces or translates

inline constexpr CPIErr kCPINullHandle = -1;
inline constexpr CPIErr kCPIConfigureFailed = -2;
inline constexpr CPIErr kCPIAttemptFailed = 1;  // also: Read without data, Write while full
inline constexpr CPIErr kCPIFailed = 2;
inline constexpr CPIErr kCPITimedOut = 3;
inline constexpr CPIErr kCPINotOpen = 4;
inline constexpr CPIErr kCPINotSupported = 7;
inline constexpr CPIErr kCPINoTools = 8;
inline constexpr CPIErr kCPIInvalidConfiguration = 10;
inline constexpr CPIErr kCPIInfoNotSupported = 12;
inline constexpr CPIErr kCPIInfoNotAvailable = 13;
inline constexpr CPIErr kCPILibraryNotStarted = 20;
inline constexpr CPIErr kCPIHostNotFound = 1103;
inline constexpr CPIErr kCPIConnectSetupFailed = 4002;
inline constexpr CPIErr kCPIConnectThreadFailed = 4008;
inline constexpr CPIErr kCPIOutOfMemory = -108;

// ---- tools

inline constexpr uint16_t kToolIdTCP = 2501;
inline constexpr uint16_t kToolIdSecure = 2505;
inline constexpr uint16_t kToolIdUDT = 2506;

// Tool flags (CPI_GetToolFlags).
inline constexpr uint16_t kToolFlagIntactBytes = 0x0004;  // bytes arrive uncorrupted: no checksum needed
inline constexpr uint16_t kToolFlagConcurrent = 0x0010;   // reported by the session layer only
inline constexpr uint16_t kToolFlagThrottle = 0x0080;     // Set/GetThrottleRateInfo entry points
inline constexpr uint16_t kToolFlagPlainTCP = 0x0100;     // stream over plain TCP sockets
inline constexpr uint16_t kToolFlagGetInfo = 0x0400;      // GetInfo entry point
inline constexpr uint16_t kToolFlagSecure = 0x0800;       // the tool encrypts (TLS)
inline constexpr uint16_t kToolFlagUDT = 0x1000;          // UDT over UDP
inline constexpr uint16_t kToolFlagsTCP = 0x05D7;
inline constexpr uint16_t kToolFlagsSecure = 0x0DD7;
inline constexpr uint16_t kToolFlagsUDT = 0x14D7;

// One entry of the tool table. The session layer finds a tool by its display
// name ("TCP/IP", "TCP/IP Secure", "UDT"), a length-prefixed string.
struct CPIToolEntry {
    uint16_t version = 800;
    uint16_t count = 1;
    char toolName[256] = {};  // zero-terminated: "CMTCP", "CMSSL", "CMUDT"
    uint16_t toolId = 0;
    uint16_t toolId2 = 0;      // the copy handed to the tool's New
    Str255 displayName = {};   // length-prefixed
    Str255 displayName2 = {};  // same text; error texts and the sort key
    uint32_t zero[3] = {};
    int16_t flags = 0;
    uint32_t toolId3 = 0;
    uint16_t index = 0;  // position in the sorted global table
    uint8_t reserved[128] = {};
};

// ---- throttle records (CPI_SetThrottleRateInfo, CPI_GetThrottleRateInfo)

// Caps for the two directions. Times are microseconds on the process's
// monotonic microsecond counter. The reserved fields pass through untouched.
struct ThrottleSettings {
    uint8_t reserved0[16] = {};
    uint64_t sendCountOffset = 0;     // bytes taken off the send count when continuing
    uint64_t receiveCountOffset = 0;  // bytes taken off the receive count when continuing
    bool continueSend = false;        // either set: continue the previous counting
    bool continueReceive = false;
    double startTime = 0;  // start of the first slice
    double period = 0;     // period length
    uint8_t reserved1[8] = {};
    uint64_t sendBytesPerPeriod = 0;
    uint64_t receiveBytesPerPeriod = 0;
    bool sendThrottled = false;
    bool receiveThrottled = false;
    double sendStartDelay = 0;  // after startTime, before the first byte may go
    double receiveStartDelay = 0;
    int16_t sendSlices = 0;  // slices per period; below 1 counts as 1
    int16_t receiveSlices = 0;
    uint8_t reserved2[28] = {};
};

struct ThrottleCounters {
    bool sendLimited = false;  // the last answer gave less than asked
    bool receiveLimited = false;
    uint64_t bytesSent = 0;  // since counting started
    uint64_t bytesReceived = 0;
};

struct ThrottleDerived {
    double interval = 0;  // of the last report, microseconds
    uint64_t sendBytesPerSlice = 0;
    uint64_t receiveBytesPerSlice = 0;
    int16_t sendPercent = 0;
    int16_t receivePercent = 0;
    bool sendStarted = false;
    bool receiveStarted = false;
    double sendSliceLength = 0;
    double receiveSliceLength = 0;
};

// What GetThrottleRateInfo reports: the settings in force, the counters and
// the derived values.
struct ThrottleReport {
    ThrottleSettings settings;
    ThrottleCounters counters;
    ThrottleDerived derived;
};

// ---- readiness

// What a tool raises, from any of its threads (its I/O threads too), when
// something its owner polls for may have changed: bytes arrived, a connect
// or an accept completed or failed, a call came in, the connection ended. The
// owner can wait on it instead of polling at fixed intervals. A raise may be
// spurious; it must be cheap and must not block.
class CPIReadySignal {
public:
    virtual void Raise() = 0;

protected:
    ~CPIReadySignal() = default;
};

// ---- the connection object

// The abstract connection of one handle. Each tool derives one class from it
// (TCPObject and UDTObject in cpi/stream_objects.h; the TLS object). The
// operations below are what the CPI_* functions forward to; a tool that owns
// another connection object (TLS over TCP) drives it through the same
// operations. Text buffers are zero-terminated unless said to be
// length-prefixed; sizes count the terminator.
class CMObject {
public:
    CMObject(uint16_t toolId, CPINotifyProc notify, CPIContext context)
        : mToolId(toolId), mNotify(notify), mContext(context)
    {
    }
    virtual ~CMObject() = default;
    CMObject(const CMObject&) = delete;
    CMObject& operator=(const CMObject&) = delete;

    uint16_t ToolId() const { return mToolId; }

    // One idle step: finishes a background connect, wakes I/O that waited
    // for the throttle.
    virtual void Idle() = 0;
    // Builds the object's parts; non-zero fails the creation.
    [[nodiscard]] virtual CPIErr Initialize() = 0;
    // Releases the connection (threads, socket, buffers) before deletion.
    virtual CPIErr Cleanup() = 0;
    // Choice of a call or listen configuration: 1 and 2 accepted, 3 cancelled,
    // -2, -1 and 0 failure. The stream tools offer none (-2).
    [[nodiscard]] virtual CPIErr ChooseCall() = 0;
    [[nodiscard]] virtual CPIErr ChooseListen() = 0;
    // The configuration text (when `text` is given and size > 0) and the
    // tool's display name as a length-prefixed string (when `name` is given
    // and nameSize > 0).
    [[nodiscard]] virtual CPIErr GetConfig(char* text, uint16_t size, StringPtr name, uint16_t nameSize) = 0;
    [[nodiscard]] virtual CPIErr SetConfig(const char* text) = 0;
    // Reads the configuration in its stream form.
    [[nodiscard]] virtual CPIErr SetConfigFromStream(std::istream& in) = 0;
    virtual void Default() = 0;
    // 0 when the configuration is usable.
    [[nodiscard]] virtual CPIErr Validate() = 0;
    // This end's own address in the configuration's text form, for the peer.
    [[nodiscard]] virtual CPIErr Blondie(char* text, uint16_t size) = 0;
    // Starts an outgoing call to the configured address; a non-zero local
    // port or address (network order) binds the socket first.
    [[nodiscard]] virtual CPIErr Open(uint16_t localPort, uint32_t localAddress) = 0;
    // Starts listening on the configured port.
    [[nodiscard]] virtual CPIErr Listen() = 0;
    // Stops the connection's I/O and closes it: `reason` 0 for an orderly
    // close, any other value for an abort that waits for nothing.
    virtual CPIErr Close(int16_t reason) = 0;
    // Gives up a pending listen.
    virtual CPIErr Abort() = 0;
    // Takes the waiting incoming call; 1 when none waits.
    [[nodiscard]] virtual CPIErr Accept(bool cancelListener) = 0;
    // The tool's text for `code` as a length-prefixed string (at most size - 1
    // characters); the text is left as it was when the tool has none.
    virtual CPIErr CPIErrToStr(int16_t& code, StringPtr text, uint16_t size) = 0;
    // A human-readable line about the connection.
    virtual void GetStatusText(char* text, uint16_t size) = 0;
    // The text of the object's latest error, handed out once: a second call
    // gives an empty text until a new error happens, so a loop that collects
    // errors ends. Empty when there is none.
    virtual void GetError(char* text, uint16_t size) = 0;
    // The status word and the count of received bytes waiting.
    [[nodiscard]] virtual CPIErr Status(int32_t& bytesAvailable, uint32_t& status) = 0;
    // Stream tools take all bytes or none and leave `length` as it was.
    [[nodiscard]] virtual CPIErr Write(const void* data, int32_t& length) = 0;
    // Reads up to `length` bytes; `length` returns the number read.
    [[nodiscard]] virtual CPIErr Read(void* buffer, int32_t& length) = 0;
    // Named information: 0 with the answer, 12 for a key the tool does not
    // know, 13 for one it cannot answer now.
    [[nodiscard]] virtual CPIErr GetInfo(const char* key, std::string& answer) = 0;
    [[nodiscard]] virtual CPIErr SetThrottleRateInfo(const ThrottleSettings& settings) = 0;
    [[nodiscard]] virtual CPIErr GetThrottleRateInfo(ThrottleReport& report, double intervalMicros) = 0;
    // The signal to raise on readiness (null: none). A tool that cannot tell
    // keeps the default, and its owner polls.
    virtual void SetReadySignal(CPIReadySignal* signal) { (void)signal; }
    // Waits, with the cooperative baton given up, until the connection may
    // have changed (bytes arrived, room to write, a connect or call came in,
    // the connection ended, a direction the throttle held may go on, Idle has
    // work) or Wake was called: true; false after `milliseconds`. Nothing
    // that happened since the previous wait returned is missed; a return
    // for a change already seen is possible: poll Status again. This
    // default pauses for at most a millisecond and answers true.
    virtual bool WaitForActivity(uint32_t milliseconds);
    // Ends the object's WaitForActivity at once, or makes the next one
    // return at once. Any thread, while the object lives.
    virtual void Wake() {}

protected:
    // Calls the notification callback when there is one.
    void Notify(int32_t kind, int32_t flag) const
    {
        if (mNotify) mNotify(kind, flag, mContext);
    }
    CPINotifyProc NotifyProc() const { return mNotify; }
    CPIContext Context() const { return mContext; }

private:
    const uint16_t mToolId;
    const CPINotifyProc mNotify;
    const CPIContext mContext;
};

// ---- the handle

// The entry points of one handle, each forwarding to one CMObject operation.
// GetInfo is filled only for tools with kToolFlagGetInfo, the throttle pair
// only for tools with kToolFlagThrottle.
struct CPIEntryPoints {
    CMObject* (*New)(uint16_t toolId, bool* failed, StringPtr failureText, CPINotifyProc notify,
                     CPIContext context) = nullptr;
    void (*Dispose)(CMObject*) = nullptr;
    CPIErr (*Open)(CMObject*) = nullptr;
    CPIErr (*Close)(CMObject*, int16_t) = nullptr;
    CPIErr (*Listen)(CMObject*) = nullptr;
    CPIErr (*Accept)(CMObject*) = nullptr;
    CPIErr (*Abort)(CMObject*) = nullptr;
    CPIErr (*Status)(CMObject*, int32_t&, uint32_t&) = nullptr;
    void (*Idle)(CMObject*) = nullptr;
    CPIErr (*Read)(CMObject*, void*, int32_t&) = nullptr;
    CPIErr (*Write)(CMObject*, const void*, int32_t&) = nullptr;
    void (*Default)(CMObject*) = nullptr;
    CPIErr (*GetConfig)(CMObject*, char*, uint16_t, StringPtr, uint16_t) = nullptr;
    CPIErr (*SetConfig)(CMObject*, const char*) = nullptr;
    CPIErr (*SetConfigFromStream)(CMObject*, std::istream&) = nullptr;
    CPIErr (*ChooseCall)(CMObject*) = nullptr;
    CPIErr (*ChooseListen)(CMObject*) = nullptr;
    CPIErr (*Validate)(CMObject*) = nullptr;
    CPIErr (*ErrToStr)(CMObject*, int16_t&, StringPtr, uint16_t) = nullptr;
    CPIErr (*Blondie)(CMObject*, char*, uint16_t) = nullptr;
    void (*GetStatusText)(CMObject*, char*, uint16_t) = nullptr;
    void (*GetError)(CMObject*, char*, uint16_t) = nullptr;
    CPIErr (*GetInfo)(CMObject*, const char*, std::string&) = nullptr;
    CPIErr (*SetThrottleRateInfo)(CMObject*, const ThrottleSettings&) = nullptr;
    CPIErr (*GetThrottleRateInfo)(CMObject*, ThrottleReport&, double) = nullptr;
};

// One connection of one tool, from CPI_New to CPI_Dispose (owned by the
// caller; the handle owns its object).
struct CPIConnection {
    char toolName[256] = {};
    uint16_t toolId = 0;
    uint16_t toolId2 = 0;
    CMObject* object = nullptr;
    bool spare = false;
    CPIEntryPoints entries;
    OwningThread owner{false};  // none until CPI_BindToCallingThread
};
using tCPIPtr = CPIConnection*;

// ---- the secure tool's hook

// Makes the TLS connection object for tool kToolIdSecure ("TCP/IP Secure").
// The TLS library registers its factory once at start-up, before connections
// are made; until then CPI_New for that tool fails (error flag set, empty
// text) while the tool stays listed. Returns the factory registered before.
using CMSecureToolFactory = CMObject* (*)(uint16_t toolId, CPINotifyProc notify, CPIContext context);
CMSecureToolFactory RegisterSecureToolFactory(CMSecureToolFactory factory);

// ---- the CPI functions

// The global tool table, built on the first call and kept until
// CPI_DisposeToolList: "UDT", "TCP/IP", "TCP/IP Secure" at indexes 0, 1, 2.
[[nodiscard]] CPIErr CPI_GetToolList(int16_t& count, const CPIToolEntry*& table);
CPIErr CPI_DisposeToolList();
// The index of the tool whose display name equals `displayName` (C text),
// building the table when needed; -1 when there is none.
int16_t CPI_FindToolIndex(const char* displayName);
// The position of the handle's tool in the table; 0 for a null handle or
// when none matches.
int16_t CPI_GetToolIndex(tCPIPtr conn);
// The flags of the handle's tool; 0 for a null handle.
int16_t CPI_GetToolFlags(tCPIPtr conn);
// The display name of the tool last given to CPI_New (at most size - 1
// characters), empty when that index is outside the table.
CPIErr CPI_GetCurrentToolName(StringPtr text, uint16_t size);

// A new handle for the tool at `toolIndex`, or null. On failure `*failed` is
// set and `failureText` (Str255, may be null) gets the tool's text; the same
// text is handed out once by CPI_ErrToStr with a null handle.
[[nodiscard]] tCPIPtr CPI_New(int16_t toolIndex, bool* failed, StringPtr failureText, CPINotifyProc notify,
                              CPIContext context);
// Cleans up and deletes the object, frees the handle; nothing for null.
void CPI_Dispose(tCPIPtr conn);

[[nodiscard]] CPIErr CPI_Open(tCPIPtr conn);
[[nodiscard]] CPIErr CPI_Listen(tCPIPtr conn);
[[nodiscard]] CPIErr CPI_Accept(tCPIPtr conn);
CPIErr CPI_Abort(tCPIPtr conn);
CPIErr CPI_Close(tCPIPtr conn, int16_t reason);
[[nodiscard]] CPIErr CPI_Status(tCPIPtr conn, int32_t& bytesAvailable, uint32_t& status);
void CPI_Idle(tCPIPtr conn);
[[nodiscard]] CPIErr CPI_Read(tCPIPtr conn, void* buffer, int32_t& length);
[[nodiscard]] CPIErr CPI_Write(tCPIPtr conn, const void* data, int32_t& length);
[[nodiscard]] CPIErr CPI_Validate(tCPIPtr conn);
CPIErr CPI_Default(tCPIPtr conn);
// With no text buffer and size 0 only the display name is filled.
[[nodiscard]] CPIErr CPI_GetConfig(tCPIPtr conn, char* text, uint16_t size, StringPtr name, uint16_t nameSize);
[[nodiscard]] CPIErr CPI_SetConfig(tCPIPtr conn, const char* text);
[[nodiscard]] CPIErr CPI_SetConfigFromStream(tCPIPtr conn, std::istream& in);
// The configuration text that the tool at `toolIndex` makes of a stream; 2
// on any failure.
[[nodiscard]] CPIErr CPI_SetAndGetConfig(int16_t toolIndex, std::istream& in, char* text, uint16_t size);
[[nodiscard]] CPIErr CPI_ChooseCall(tCPIPtr conn);
[[nodiscard]] CPIErr CPI_ChooseListen(tCPIPtr conn);
// The text for a tool code: the tool's own, else the interface's fallback
// (module-6 texts). With a null handle: the failure text of the last failed
// CPI_New, once (code becomes -1), else -1.
CPIErr CPI_ErrToStr(tCPIPtr conn, int16_t& code, StringPtr text, uint16_t size);
[[nodiscard]] CPIErr CPIBlondie(tCPIPtr conn, char* text, uint16_t size);
void CPI_GetStatusText(tCPIPtr conn, char* text, uint16_t size);
void CPI_GetError(tCPIPtr conn, char* text, uint16_t size);
// 7 for a tool without the throttle entry points.
[[nodiscard]] CPIErr CPI_SetThrottleRateInfo(tCPIPtr conn, const ThrottleSettings& settings);
[[nodiscard]] CPIErr CPI_GetThrottleRateInfo(tCPIPtr conn, ThrottleReport& report, double intervalMicros);
// 7 for a tool without GetInfo.
[[nodiscard]] CPIErr CPI_GetInfo(tCPIPtr conn, const char* key, std::string& answer);

// The tool raises `signal` on readiness (see CPIReadySignal); null stops it.
// Set it before Open or Listen; it must outlive the handle.
void CPI_SetReadySignal(tCPIPtr conn, CPIReadySignal* signal);
// From now on only the calling thread may use the handle: in debug builds a
// CPI_* call that enters the object from another thread stops the program,
// naming both threads. Handles nobody bound are not checked.
void CPI_BindToCallingThread(tCPIPtr conn);
// Readiness instead of fixed sleeps: waits, giving up the cooperative baton,
// until the connection may have changed or CPI_Wake was called (true), or
// `milliseconds` passed (false); see CMObject::WaitForActivity. A poll loop
// calls it when Status showed nothing to do. False at once for a null handle.
bool CPI_WaitForActivity(tCPIPtr conn, uint32_t milliseconds);
// Ends the handle's CPI_WaitForActivity at once (or the next one's wait).
// Any thread, while the handle lives.
void CPI_Wake(tCPIPtr conn);
