// OpenComm: the abstract base of every connection object (one per call or per
// listen), the list of open connections, the received-file list, the progress
// records per direction, the transfer metadata hooks and the reports of a
// connection's outcome.
//
// Lifecycle: the methods registry makes the object (OpenComm::NewCall with
// state 3, OpenComm::NewListen with state 1; methods_registry.h), the owner
// (a session or listen object) takes it at the "created" notification, the
// subclass's thread runs the connection and, at its end, notifies "ending"
// and deletes the object. While the object lives it is in the list of open
// connections.
//
// Ownership: the object owns its transfer collection, its parsed metadata,
// its send file entries, the file-name entries and the received-file ids; it
// does not own its owner or its browser client.
//
// Threads: no locks. The object and the list of open connections are touched
// only by code that holds the cooperative baton (the main thread's engine
// work, the connection's own cooperative thread, on which the transfer unit
// reports progress and received files). Only the connection's own thread
// enters its transport; other threads end it through Disconnect and Abort,
// which are then requests.
//
// Divisions of open_comm.cpp: construction and the open list; notification
// and accessors; received files; progress; metadata; send list; outcome
// reports; bandwidth shares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpi/cpi.h"
#include "runtime/guid.h"
#include "runtime/pascal_strings.h"
#include "session/transfer_task.h"

class CDBTransferCollection;
class CTransferMetadata;
class OpenComm;
struct fpb;
struct cpb;

// ---- error codes of the connection base and registry (module 19)

inline constexpr int kMODULE_OPENCOMM = 19;
inline constexpr uint32_t kOC_ERR_LISTEN_THREAD = 0x130001;  // no thread for receiving calls
inline constexpr uint32_t kOC_ERR_CALL_THREAD = 0x130002;    // no thread for placing calls
inline constexpr uint32_t kOC_ERR_CONNECTION = 0x130003;     // the connection object could not be made
inline constexpr uint32_t kOC_ERR_TOOL_NOT_INSTALLED = 0x130004;
inline constexpr uint32_t kOC_ERR_NO_ADMIN = 0x130007;
inline constexpr uint32_t kOC_ERR_TOO_MANY_INCOMING = 0x130008;
inline constexpr uint32_t kOC_ERR_CONFIG_XML = 0x130009;
inline constexpr uint32_t kOC_ERR_NOT_IMPLEMENTED = 0x13000A;
inline constexpr uint32_t kOC_ERR_NOT_ON_PLATFORM = 0x13000B;
inline constexpr uint32_t kOC_ERR_BAD_METADATA = 0x130014;

// ---- connection state (OpenComm::mState)

enum OpenCommState : int32_t {
    kOCStateIdle = 0,             // not connected, or the connection has ended
    kOCStateListenRequested = 1,  // set by OpenComm::NewListen
    kOCStateListening = 2,        //
    kOCStateCallRequested = 3,    // set by OpenComm::NewCall
    kOCStateCalling = 4,          //
    kOCStateConnecting = 5,       //
    kOCStateEstablished = 6,      // peer known
    kOCStateAuthenticating = 7,   //
    kOCStateTransferring = 8,     //
    kOCStateHeld = 9,             // the transfer has ended, the orderly disconnect is due
    kOCStateDisconnecting = 10,   //
};

// Notification events (OpenComm::Notify).
enum OpenCommEvent : int32_t {
    kOCEventCreated = 0,
    kOCEventEnding = 1,
    kOCEventStateChanged = 2,
};

// ---- progress

// Progress kinds and codes (OpenComm::UpdateProgress).
enum : int32_t { prog_Sending = 0, prog_Receiving = 1, prog_Processing = 2 };
enum : int32_t {
    prog_Begin = 0,
    prog_NewFile = 1,
    prog_Progress = 2,
    prog_AwaitingFinalAck = 3,
    prog_End = 4,
    prog_Status = 5,
    prog_Direction = 6,
    prog_BarberPoleOn = 7,
    prog_BarberPoleOff = 8,
    prog_BuildingFileList = 9,
    prog_WaitingForFileList = 10,
    prog_WaitingForFileListAck = 11,
    prog_SendingFileList = 12,
};

// Flags of the progress info record.
enum : uint32_t {
    kProgressTotalUnknown = 0x1,
    kProgressSwitchDirection = 0x2,
    kProgressBarberPole = 0x4,
    kProgressFileCount = 0x8,   // file number and count available
    kProgressStartTime = 0x10,  // third value: start time (local seconds since 1904)
    kProgressFileId = 0x20,     // third value: file record id
    kProgressCurrentTime = 0x40,
};

// The progress info record that the transfer unit fills and hands with every
// progress event (136 bytes; not a wire layout).
struct ProgressInfo {
    uint32_t flags = 0;
    uint64_t bytesSoFar = 0;
    uint64_t totalBytes = 0;
    uint32_t fileNumber = 0;
    uint32_t fileCount = 0;
    uint32_t value3 = 0;  // start time (flag 0x10) or file record id (flag 0x20)
    uint32_t value4 = 0;
    uint8_t transferUnit[96] = {};  // the transfer unit's own part
};
static_assert(sizeof(ProgressInfo) == 136);

// What the connection keeps of one progress kind.
struct ProgressRecord {
    int32_t lastCode = 0;
    char statusText[256] = {};
    char fileText[256] = {};
    uint32_t fileId = 0;
    uint8_t fileIdValid = 0;
    uint32_t beginTime = 0;  // local seconds since 1904
    uint32_t endTime = 0;
    uint64_t bytesSoFar = 0;
    uint64_t totalBytes = 0;
    uint32_t fileNumber = 0;
    uint32_t fileCount = 0;
};

// ---- procedures

// The owner's notification procedure (event, connection).
using OpenCommNotifyProc = void (*)(int32_t event, OpenComm* connection);
// The progress procedure (kind, code, text or null, info or null, connection
// as a number).
using OpenCommProgressProc = void (*)(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                                      uint64_t connection);
// A report line from OpenComm::AddFileInfo (the text is formatted, UTF-8).
using OpenCommReportProc = std::function<void(const char* text)>;

// ---- file entries

// A requested or offered file name (nothing fills these lists in this system).
struct FileNameEntry {
    char name[101] = {};  // at most 100 bytes
    std::u16string text1;
    std::u16string text2;
};

// One file the connection would send.
class COpenCommFileInfo {
public:
    COpenCommFileInfo() = default;
    virtual ~COpenCommFileInfo() = default;

    uint16_t mKind = 0;
    std::u16string mSpecPath;  // full path of the resolved file
    std::u16string mSpecName;  // its name
    std::u16string mDisplayPath;
    uint32_t mType = 0;
    uint32_t mCreator = 0;
    uint32_t mCreated = 0;
    uint32_t mModified = 0;
    uint64_t mSize = 0;
    uint8_t mFinderInfo[128] = {};
    uint32_t mFileId = 0;
    uint32_t mGroup = 0;
    uint32_t mValue1 = 0;
    uint32_t mValue2 = 0;
    uint16_t mValue3 = 0;
    uint32_t mValue4 = 0;
    uint8_t mFlag = 0;
    char mSender[100] = {};     // NUL-terminated, at most 99 bytes
    char mForwardTo[100] = {};  // NUL-terminated, at most 99 bytes
    uint32_t mValue5 = 0;
};

// ---- the connection base

class OpenComm {
public:
    OpenComm();
    OpenComm(const OpenComm&) = delete;
    OpenComm& operator=(const OpenComm&) = delete;

    // ---- virtual operations, in slot order

    // 0: the connection's configuration as text; base: kOC_ERR_NOT_IMPLEMENTED.
    [[nodiscard]] virtual uint32_t Blondie(char* text, uint16_t size);
    // 1: one named connection property; base: kOC_ERR_NOT_IMPLEMENTED.
    [[nodiscard]] virtual uint32_t GetInfo(const char* key, std::string& value);
    // 2: ends the connection with `reason`. Asked by a thread that does not
    // run the connection, it is a request the connection's own thread acts
    // on at its next step (the call returns at once).
    virtual uint32_t Disconnect(uint32_t reason, bool recordAsOwnError) = 0;
    // 3: abandons a listen or call in progress; a request like Disconnect.
    virtual uint32_t Abort() = 0;
    // 4, 5: the status and the last error text (Pascal strings).
    virtual void GetStatusText(StringPtr out) = 0;
    virtual void GetErrorText(StringPtr out) = 0;
    // 6 - 11: capabilities.
    virtual bool AcceptsConcurrentCalls() { return false; }
    virtual bool IsCallCapable() { return true; }
    virtual bool IsStateMachine() { return false; }
    virtual bool UsesDatagramTransport() { return false; }
    virtual bool IsSpare() { return false; }
    // May set mThrottleClass to 1 when it was 0 and the tool throttles.
    virtual bool SupportsThrottle() { return false; }
    // 12, 13: the bandwidth limit; base: nothing, 0.
    virtual uint32_t SetThrottleRateInfo(const ThrottleSettings& rate);
    virtual uint32_t GetThrottleRateInfo(double intervalMicros, ThrottleReport& rate);
    // 14: removes the object from the list of open connections.
    virtual ~OpenComm();
    // 15, 16: configuration through the method's chooser (in/out text).
    virtual uint32_t ConfigureCall(uint32_t unused, std::string& configuration, bool useDefault) = 0;
    virtual uint32_t ConfigureListen(std::string& configuration, bool useDefault) = 0;
    // 17, 18: start the connection's thread; on success the thread owns the
    // object and deletes it at its end. On failure nothing was started.
    [[nodiscard]] virtual uint32_t StartCallThread(const char* address, uint32_t contactId) = 0;
    [[nodiscard]] virtual uint32_t StartListenThread(const char* address) = 0;
    // 19: the event-log lines, browser event and contact update of a
    // connection's end (reason = error code, 0 for a normal end).
    virtual void ReportConnectionEnd(uint32_t reason);
    // 20: stores the value and counts the files waiting for the peer.
    [[nodiscard]] virtual uint32_t NoteSendRequest(uint32_t value);
    // 21: counts the files for the peer and sorts mSendFileInfos.
    [[nodiscard]] virtual uint32_t PrepareSendList();
    // 22: a new empty entry (null when memory runs out).
    virtual std::unique_ptr<COpenCommFileInfo> NewFileInfo();

    // ---- made by name (the methods registry, methods_registry.cpp)

    // Makes a connection object of the method, loads the call request into
    // it (state 3), notifies "created" (the owner takes it there) and starts
    // its call thread. Errors: kOC_ERR_TOOL_NOT_INSTALLED (no creator of that
    // name; nothing is notified), kOC_ERR_CONNECTION (the creator made none),
    // a code the creator threw, or the thread start's error (the object then
    // notifies "ending" and is deleted here).
    [[nodiscard]] static uint32_t NewCall(ConstStringPtr methodName, const char* address, const TransferTask& request,
                                          uint64_t owner);
    // The same for a listen (state 1); `notifyProc` is the owner's
    // notification procedure (a listen object's), set before "created".
    [[nodiscard]] static uint32_t NewListen(ConstStringPtr methodName, const char* address, uint64_t owner,
                                            OpenCommNotifyProc notifyProc = nullptr);
    // Releases the connection layer's tool table (the creators stay). 0.
    static uint32_t shutdown();

    // ---- notification and accessors

    // Calls mNotifyProc(event, this), or SessionObject::OpenCommNotification
    // when none is set.
    void Notify(int32_t event);
    void SetNotifyProc(OpenCommNotifyProc proc) { mNotifyProc = proc; }
    void SetOwner(uint64_t owner) { mOwnerRefCon = owner; }
    void SetProgressProc(OpenCommProgressProc proc, int32_t value1, int32_t value2);
    void GetMethodName(StringPtr out) const { PStrCopy(out, mMethodName); }
    uint32_t GetContactID() const { return mConnectedClient; }
    int32_t GetState() const { return mState; }
    BrowserClient* GetBrowserClient() const { return mBrowserClient; }
    int16_t GetThrottleWeight() const;
    void SetSendFlags(uint32_t flags) { mSendFlags = flags; }
    void SetAutoFlag(uint32_t value) { mAutoFlag = static_cast<uint8_t>(value); }
    void SetDeleteTempClient(uint8_t value) { mDeleteTempClient = value; }
    void SetRequestList(const std::vector<DownloadItem>& list) { mRequestList = list; }
    void SetTransferID(const GUID& id) { mTransferID = id; }
    uint32_t GetTransferCounter() const { return mTransferCounter; }
    uint32_t ReservedHook(uint32_t, uint32_t, uint32_t) { return 0; }

    // ---- the list of open connections

    // Appends every listed connection whose connected contact is `contactId`.
    static void FindConnectionsForContact(uint32_t contactId, std::vector<OpenComm*>& out);
    static bool IsOpenConnection(const OpenComm* connection);
    // The list itself, oldest first (for tests and the shutdown).
    static const std::vector<OpenComm*>& OpenConnections();

    // ---- received files

    // Records a file that arrived complete: its id, size and transfer time,
    // and queues it on the transfer collection when there is an active one.
    void RecordReceivedFile(const fpb& file);
    // Hands the recorded files to the engine (forwarding, then processing,
    // each whatever the other answered) and clears the list. 0, or the first
    // step's error (each failure is also logged for the peer).
    [[nodiscard]] uint32_t ProcessReceivedFiles();
    void ClearReceivedFiles() { mReceivedFilesNext = 0; }
    // The recorded ids, in order.
    std::vector<uint32_t> ReceivedFileIds() const;

    // ---- outcome

    void UpdateClientRecord(uint32_t contactId, uint32_t result, int32_t automatic);
    [[nodiscard]] uint32_t ProcessSentFiles();
    // One information line for an established connection (and a cipher line
    // when it is encrypted); makes the transfer id.
    void ReportConnected();
    // Raises "ConnectionFailed" or "ConnectionCompleted" for the browser
    // client (nothing once its page heard "ConnectionCanceled": a cancelled
    // call did not complete, nor fail), then deletes the temporary contact when this call
    // made one.
    void ReportCompletion(uint32_t failed, uint32_t contactId);
    // Deletes the contact made for this call (mDeleteTempClient) once; the
    // session does it at the ending notification when no report did.
    void DeleteTemporaryContact(uint32_t contactId);
    // "REMOTE_IDENTITY" and "ENCRYPTION_TYPE" of GetInfo on two lines.
    [[nodiscard]] uint32_t GetEncryptionSummary(std::string& out);

    // ---- progress

    // Ignores a kind outside 0-6 or a code outside 0-999.
    void UpdateProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info);
    bool GetProgressRecord(int32_t kind, ProgressRecord& out) const;

    // ---- file-name entries

    FileNameEntry* FindFileInfo(const char* name);
    FileNameEntry* FindOfferedFile(const char* name);
    void AddRequestedFile(const char* name, const std::u16string& text1, const std::u16string& text2);
    void AddOfferedFile(const char* name, const std::u16string& text1, const std::u16string& text2);

    // ---- metadata and paths

    // Parses the metadata and builds the transfer collection; 0,
    // kOC_ERR_CONNECTION, kOC_ERR_BAD_METADATA or the collection's error.
    [[nodiscard]] uint32_t SetMetadata(const char* text);
    void ReceivePathHook(const std::u16string& path, char16_t separator);
    void SendPathHook(const std::u16string& path, char16_t separator);

    // ---- send list

    // Builds one entry from a file record and appends it to `out`; false (and
    // mFileInfoErrors + 1, one line through `report`) when the file cannot be
    // located or is a shortcut to a folder.
    bool AddFileInfo(const fpb& file, std::vector<std::unique_ptr<COpenCommFileInfo>>& out,
                     const OpenCommReportProc& report);

    // ---- bandwidth shares

    // The percentages (entries 1-6) for `totalWeight` of all throttled
    // connections including this one; null when no other weight is left.
    const int16_t* ComputeShares(int32_t totalWeight);

    // ---- fields, in the order of the record that the state machine, the
    // transfer unit and the assistant share

    int16_t mThrottleClass = 0;  // bandwidth weight class 0-6
    uint64_t mOwnerRefCon = 0;   // the owning session or listen object
    int32_t mState = kOCStateIdle;
    uint32_t mConnectedClient = 0;  // peer contact once known
    std::string mScratchText;
    uint32_t mCalledClient = 0;  // contact an outgoing call was placed to
    int32_t mIsCall = 0;
    int32_t mAutomatic = 0;
    OpenCommNotifyProc mNotifyProc = nullptr;
    OpenCommProgressProc mProgressProc = nullptr;
    int32_t mProgressRefCon[2] = {0, 0};
    Str255 mMethodName = {};               // Pascal string
    std::string mAddress;                  // the method's address or configuration text
    std::vector<uint32_t> mReceivedFiles;  // ids received on this connection
    int32_t mReceivedFilesMax = 0;         // capacity in entries (0 until the first file)
    int32_t mReceivedFilesNext = 0;        // ids recorded
    ProgressInfo mProgressInfo;
    std::map<int32_t, ProgressRecord> mProgressByKind;
    std::vector<std::unique_ptr<FileNameEntry>> mRequestedFiles;
    std::vector<std::unique_ptr<FileNameEntry>> mOfferedFiles;
    uint64_t mTotalBytesReceived = 0;  // bytes of all files received
    uint32_t mTotalXferTime = 0;       // their transfer times summed
    uint32_t mTransferCounter = 0;     // written by the transfer unit
    double mTransferClock = 0;         // written by the transfer unit
    uint32_t mBeginTime = 0;           // local time of the last begin progress event
    uint32_t mSendFlags = 0;           // call request's send flags; 256 for a listen
    uint32_t mFilesToSend = 0;
    uint8_t mAutoFlag = 0;
    int16_t mPeerFlag = 0;        // from the peer's authentication acknowledgement
    uint16_t mPeerValue = 0;      // likewise
    std::string mRequestToken;    // "who"
    std::string mRequestText2;    // "who_plus"
    std::string mRequestText3;    // "fwd_user"
    std::u16string mRequestWide;  // "dest_path"
    uint8_t mDeleteTempClient = 0;
    std::vector<DownloadItem> mRequestList;   // "files_dl"
    BrowserClient* mBrowserClient = nullptr;  // not owned
    bool mEndingRaised = false;               // the page heard "ConnectionCanceled"
    // The call is over for the peer: this side acknowledged the peer's
    // request to end it, asked to end it itself, or closed it, each once the
    // call's transfer was torn down (its receive threads stopped, the
    // records of killed files written). The peer may call again from then on
    // (kq_session_contact_in_call).
    bool mCallOver = false;
    GUID mTransferID = {};
    uint32_t mRequestValue = 0;   // "job_ticket_id"
    std::string mMetadataText;    // "metadata"
    std::string mRequestKey;      // "host_addr"
    std::string mRequestText4;    // "host_port"
    uint32_t mRequestValue2 = 0;  // 1 download, 2 upload
    std::string mRequestText5;    // "service"
    uint8_t mSecure = 0;
    uint8_t mCertAutoCreated = 1;
    uint8_t mCertSelfSigned = 1;
    std::string mPeerName;
    std::string mIssuerName;
    std::string mCipherName;
    std::string mCertExpiry;
    std::unique_ptr<CDBTransferCollection> mTransfers;
    std::unique_ptr<CTransferMetadata> mMetadata;
    std::vector<std::unique_ptr<COpenCommFileInfo>> mSendFileInfos;
    uint32_t mSendRequest = 0;
    uint32_t mFileInfoErrors = 0;
};

// The standard UTF-8 form of a file record's name, for log lines and messages.
std::string MakeUTF8String(const fpb& file);

// The weight of each throttle class 0-6.
int16_t ThrottleWeightOfClass(int16_t throttleClass);
