// Divisions: construction and the open list; notification and accessors;
// received files; progress; metadata; send list; outcome reports; bandwidth
// shares.
#include "session/open_comm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_streams.h"
#include "filesystem/fs_volumes.h"
#include "records/db_transfers.h"
#include "records/file_records.h"
#include "records/transfer_metadata.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/security_folder_services.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "session/session_engine_hooks.h"
#include "session/session_object.h"

namespace {

// Indexed by throttle class: class 0 weighs nothing, and from class 1 on each weight doubles the
// one before. ShareTable has the same seven entries, so a new class must extend both, the range
// check in ThrottleWeightOfClass and the loop in ComputeShares.
constexpr int16_t kThrottleWeights[7] = {0, 1, 2, 4, 8, 16, 32};
constexpr int32_t kReceivedFilesStep = 250;

// Event-log categories and levels.
constexpr uint16_t kLogConnection = 1;
constexpr uint16_t kLogTransfer = 2;
constexpr int32_t kLevelError = 1;
constexpr int32_t kLevelWarning = 2;
constexpr int32_t kLevelInformation = 3;

// The pointers are not owned: the constructor adds each object and the destructor takes it out.
// Being a local static, the list is made on first use, so it exists before the first connection is
// entered.
std::vector<OpenComm*>& OpenList()
{
    static std::vector<OpenComm*> list;
    return list;
}

// One table for the whole process. ComputeShares returns a pointer to it, so a result holds only
// until the next call for whichever connection. Entry 0 is not written and stays 0.
int16_t ShareTable[7] = {};

// An information line of the connection category for the contact.
void LogInformation(const std::string& text, uint32_t contactId)
{
    logger(text.c_str(), contactId, 0, kLogConnection, kLevelInformation, 0, 0, 0, 1);
}

// One event-log line with the reason's text for the contact.
void LogReason(uint32_t reason, uint32_t contactId, int32_t level)
{
    logger_by_id(reason, contactId, 0, kLogConnection, level, 1, 0, 1);
}

// printf-formats module string `index` of module 17 into a bounded text.
template <class... Args>
std::string FormatSessionText(int16_t index, Args... args)
{
    char text[1024] = {};
    (void)FormatModuleStringN(text, 17, index, sizeof text, args...);
    return text;
}

// Contact 0 and a failed lookup both give an empty string, so callers can format the result
// without a check.
std::string ContactName(uint32_t contactId)
{
    char name[101] = {};
    if (contactId == 0 || DB_Client_GetName(contactId, sizeof name, name) != 0) return std::string();
    return name;
}

// Keeps at most size - 1 bytes and zeroes the rest, so the result is terminated and no bytes of a
// former text remain. A text of 150 bytes into a 101-byte field keeps 100 and one NUL. Null text
// clears the field.
void CopyCText(char* out, size_t size, const char* text)
{
    if (size == 0) return;
    size_t length = text ? strnlen(text, size - 1) : 0;
    if (length) std::memcpy(out, text, length);
    std::memset(out + length, 0, size - length);
}

}  // namespace

// ---- construction and the open list

OpenComm::OpenComm()
{
    OpenList().push_back(this);
}

// Left to themselves, the members would go in reverse order of declaration, mMetadata first. The
// explicit resets release the collection before the metadata it was created from. The object is
// still in the open list while they run.
OpenComm::~OpenComm()
{
    mTransfers.reset();
    mMetadata.reset();
    auto& list = OpenList();
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) list.erase(it);
}

// Appends without clearing `out`. Contact 0 matches the connections whose peer is not known yet.
void OpenComm::FindConnectionsForContact(uint32_t contactId, std::vector<OpenComm*>& out)
{
    for (OpenComm* connection : OpenList())
        if (connection->mConnectedClient == contactId) out.push_back(connection);
}

// Compares addresses and does not follow the pointer, so it may be asked about an object that is
// already deleted. True means that a live connection has this address.
bool OpenComm::IsOpenConnection(const OpenComm* connection)
{
    const auto& list = OpenList();
    return std::find(list.begin(), list.end(), connection) != list.end();
}

// This is the live list, not a copy: making or deleting a connection during a loop over it
// invalidates the loop's iterators.
const std::vector<OpenComm*>& OpenComm::OpenConnections()
{
    return OpenList();
}

// ---- notification and accessors

void OpenComm::Notify(int32_t event)
{
    if (mNotifyProc)
        mNotifyProc(event, this);
    else
        SessionObject::OpenCommNotification(event, this);
}

void OpenComm::SetProgressProc(OpenCommProgressProc proc, int32_t value1, int32_t value2)
{
    mProgressProc = proc;
    mProgressRefCon[0] = value1;
    mProgressRefCon[1] = value2;
}

// A class outside 0-6 weighs 0 rather than reading beyond the table.
int16_t ThrottleWeightOfClass(int16_t throttleClass)
{
    return throttleClass >= 0 && throttleClass < 7 ? kThrottleWeights[throttleClass] : 0;
}

int16_t OpenComm::GetThrottleWeight() const
{
    return ThrottleWeightOfClass(mThrottleClass);
}

uint32_t OpenComm::Blondie(char* text, uint16_t size)
{
    (void)text, (void)size;
    return kOC_ERR_NOT_IMPLEMENTED;
}

// GetEncryptionSummary asks through this method, so a subclass without its own GetInfo makes the
// summary fail with this code.
uint32_t OpenComm::GetInfo(const char* key, std::string& value)
{
    (void)key, (void)value;
    return kOC_ERR_NOT_IMPLEMENTED;
}

uint32_t OpenComm::SetThrottleRateInfo(const ThrottleSettings& rate)
{
    (void)rate;
    return 0;
}

// Succeeds with `rate` untouched, so the caller must have initialized it.
uint32_t OpenComm::GetThrottleRateInfo(double intervalMicros, ThrottleReport& rate)
{
    (void)intervalMicros, (void)rate;
    return 0;
}

// AddFileInfo makes its entries through this method, so a subclass can supply an entry type of its
// own. The nothrow form turns a failed allocation into the null that AddFileInfo tests.
std::unique_ptr<COpenCommFileInfo> OpenComm::NewFileInfo()
{
    return std::unique_ptr<COpenCommFileInfo>(new (std::nothrow) COpenCommFileInfo());
}

// ---- received files

void OpenComm::RecordReceivedFile(const fpb& file)
{
    // The vector is kept at mReceivedFilesMax elements, while mReceivedFilesNext tells how many
    // are in use. Its size() is therefore not the number of files.
    if (mReceivedFilesMax == 0) {
        mReceivedFiles.assign(kReceivedFilesStep, 0);
        mReceivedFilesMax = kReceivedFilesStep;
        mReceivedFilesNext = 0;
    }
    mReceivedFiles[mReceivedFilesNext++] = file.file_id;
    // Growing right after the write keeps a slot free for the next one. The 250th file goes to
    // index 249, the count becomes 250 and the array grows to 500.
    if (mReceivedFilesNext >= mReceivedFilesMax) {
        mReceivedFilesMax += kReceivedFilesStep;
        mReceivedFiles.resize(mReceivedFilesMax, 0);
    }
    mTotalBytesReceived += file.file_size;
    mTotalXferTime += file.transmit_time;

    // The id and the totals are recorded by now, so a missing collection or a failed
    // AddReceivedFile does not keep the file from ProcessReceivedFiles. The failure is only
    // logged.
    if (!mTransfers || !mTransfers->IsValid()) return;
    int rc = mTransfers->AddReceivedFile(file);
    if (rc == 0) return;
    std::string name = MakeUTF8String(file);
    char text[1024] = {};
    const std::vector<std::string>* users = mMetadata ? &mMetadata->ForwardUsers() : nullptr;
    // A single forward user is named in text 58. Otherwise text 59 gives their number, which is 0
    // when there is no metadata.
    if (users && users->size() == 1)
        (void)FormatModuleStringN(text, 19, 58, sizeof text, name.c_str(), (*users)[0].c_str(),
                                  static_cast<unsigned>(rc));
    else
        (void)FormatModuleStringN(text, 19, 59, sizeof text, name.c_str(), users ? static_cast<int>(users->size()) : 0,
                                  static_cast<unsigned>(rc));
    logger(text, mConnectedClient, file.file_id, kLogTransfer, kLevelError, 0, 0, static_cast<uint32_t>(rc), 1);
}

std::vector<uint32_t> OpenComm::ReceivedFileIds() const
{
    // Elements from mReceivedFilesNext on are zeros or ids left from before a clear, so only the
    // part in front of it counts.
    return std::vector<uint32_t>(mReceivedFiles.begin(), mReceivedFiles.begin() + mReceivedFilesNext);
}

uint32_t OpenComm::ProcessReceivedFiles()
{
    if (mReceivedFilesNext == 0) return 0;
    // The hooks get a pointer into this copy, which stays valid even if mReceivedFiles is
    // reallocated meanwhile.
    std::vector<uint32_t> ids = ReceivedFileIds();
    const SessionEngineHooks& hooks = GetSessionEngineHooks();
    // Both steps run whatever the other answers; each failure is logged for
    // the peer, and the first one is the result.
    uint32_t result = 0;
    auto note = [&](uint32_t rc) {
        if (rc == 0) return;
        LogReason(rc, mConnectedClient, kLevelError);
        if (result == 0) result = rc;
    };
    // The same test as in RecordReceivedFile: with an active collection the files were queued
    // there and it forwards them, otherwise the hook forwards them by id.
    if (mTransfers && mTransfers->IsValid())
        note(static_cast<uint32_t>(mTransfers->ForwardQueuedFiles()));
    else
        note(hooks.kq_forward_received_files(mConnectedClient, ids.data(), static_cast<int32_t>(ids.size())));
    note(hooks.kq_process_received_files(mConnectedClient, ids.data(), static_cast<int32_t>(ids.size()),
                                         static_cast<double>(mTotalBytesReceived), mTotalXferTime, mTransferID, 1, 1));
    // Resets the count alone; the array keeps its size and the next files overwrite the old ids.
    mReceivedFilesNext = 0;
    return result;
}

// ---- outcome

void OpenComm::UpdateClientRecord(uint32_t contactId, uint32_t result, int32_t automatic)
{
    (void)GetSessionEngineHooks().kq_clientdb_connect(contactId, result, 1, static_cast<int16_t>(automatic),
                                                      mPeerFlag != 0, mPeerValue);
}

uint32_t OpenComm::ProcessSentFiles()
{
    // Without a known peer there is nothing to settle. The hook gets mFilesToSend, which
    // PrepareSendList sets, so that must have run for the count to mean anything.
    if (mConnectedClient == 0) return 0;
    return GetSessionEngineHooks().kq_process_sent_files(mConnectedClient, mFilesToSend, mTransferID, 1);
}

// Replaces an id given earlier through SetTransferID. ProcessReceivedFiles and ProcessSentFiles
// pass the id on, so this has to run before them.
void OpenComm::ReportConnected()
{
    (void)CreateGUID(&mTransferID);
    // The text depends on direction, encryption and, for calls alone, on whether the call was
    // automatic. An automatic plain call gives 11, a manual encrypted one 27, an encrypted
    // incoming one 28.
    int16_t index;
    if (mIsCall)
        index = mSecure ? (mAutomatic ? 26 : 27) : (mAutomatic ? 11 : 12);
    else
        index = mSecure ? 28 : 13;
    LogInformation(GetModuleStdString(17, index), mConnectedClient);
    if (!mSecure) return;

    std::string line;
    // Auto-created is tested first because such a certificate may also be marked self-signed. Both
    // flags start as 1, so a connection that never sets them gets text 30, with the cipher name
    // and no peer or issuer.
    if (mCertAutoCreated)
        line = FormatSessionText(30, mCipherName.c_str());
    else if (mCertSelfSigned)
        line = FormatSessionText(31, mPeerName.c_str(), mCipherName.c_str(), mIssuerName.c_str());
    else
        line = FormatSessionText(29, mPeerName.c_str(), mCipherName.c_str(), mIssuerName.c_str(), mCertExpiry.c_str());
    if (line.size() > 255) line.resize(255);
    LogInformation(line, mConnectedClient);
}

void OpenComm::ReportConnectionEnd(uint32_t reason)
{
    // The peer once known, else the contact that was called. An incoming connection without a
    // known peer has contact 0, for which `update` does nothing.
    uint32_t contact = mConnectedClient ? mConnectedClient : (mIsCall ? mCalledClient : 0);
    // Captures `reason` by reference, so a code replaced in the switch below is also the one
    // written to the contact's record.
    auto update = [&] {
        if (contact != 0)
            (void)GetSessionEngineHooks().kq_clientdb_connect(contact, reason, 1, static_cast<int16_t>(mAutomatic),
                                                              mPeerFlag != 0, mPeerValue);
    };
    // Cases that return without calling `update` leave the contact's record alone: a normal end,
    // 0x70008, 0x70005, 0x70009 and 0x70006.
    switch (reason) {
        case 0:
            LogInformation(GetModuleStdString(17, 14), contact);
            return;
        case 0x70008:
            LogInformation(GetModuleStdString(17, 15), contact);
            // The flag keeps ReportCompletion from raising a second event for the same page, so
            // this report has to come before that one.
            if (mBrowserClient) {
                GetSessionEngineHooks().RaiseConnectionEvent(mBrowserClient, "ConnectionCanceled");
                mEndingRaised = true;
            }
            return;
        case 0x70005:
        case 0x70009:
            // Someone other than the called contact is connected. For a call to contact 12 on
            // which contact 15 is connected, the error is logged for 12 and names both.
            if (mIsCall && mConnectedClient != 0 && mConnectedClient != mCalledClient) {
                std::string called = ContactName(mCalledClient);
                std::string connected = ContactName(mConnectedClient);
                std::string text = FormatSessionText(24, called.c_str(), connected.c_str());
                logger(text.c_str(), mCalledClient, 0, kLogConnection, kLevelError, 1, 0, reason, 1);
            } else if (mIsCall) {
                // Nobody else answered: the peer refused this side's
                // authentication (a token it does not know, for one).
                LogReason(reason, mCalledClient, kLevelError);
            } else {
                LogReason(reason, contact, kLevelError);
            }
            return;
        case 0x5001C:
            // An automatic call leaves no log line here, but its contact record is still updated.
            // For an incoming connection the code is replaced first, so the log and the record
            // both carry kOC_ERR_TOO_MANY_INCOMING, and the line is only informational.
            if (mIsCall) {
                if (mAutomatic == 0) LogReason(reason, mCalledClient, kLevelError);
            } else {
                reason = kOC_ERR_TOO_MANY_INCOMING;
                LogReason(reason, contact, kLevelInformation);
            }
            update();
            return;
        case 0x110005:
            // Charged to the contact that was called, even when a different peer is connected.
            if (mIsCall && mCalledClient != 0) contact = mCalledClient;
            LogReason(reason, contact, kLevelWarning);
            update();
            return;
        case 0x70006:
            return;
        case 0x50022:
            // The code changes only when the certificate is neither self-signed nor auto-created.
            // Either way the common log line and update after the switch follow.
            if (!mCertSelfSigned && !mCertAutoCreated) reason = 0x50035;
            break;
        default:
            break;
    }
    LogReason(reason, contact, kLevelError);
    update();
}

void OpenComm::ReportCompletion(uint32_t failed, uint32_t contactId)
{
    // `failed` only picks the event's name; a page that was told of a cancellation hears nothing
    // more.
    if (mBrowserClient && !mEndingRaised)
        GetSessionEngineHooks().RaiseConnectionEvent(mBrowserClient,
                                                     failed ? "ConnectionFailed" : "ConnectionCompleted");
    // With contact 0 the flag stays set, so a later report or the session can still delete the
    // contact.
    if (mDeleteTempClient && contactId != 0) DeleteTemporaryContact(contactId);
}

// Does not test mDeleteTempClient itself. The caller must, as ReportCompletion does, or a
// permanent contact would be deleted.
void OpenComm::DeleteTemporaryContact(uint32_t contactId)
{
    // Once only: the ending notification deletes what an earlier report left.
    mDeleteTempClient = 0;
    (void)DB_Client_Delete(contactId, 1, 0);  // a contact already gone is no failure here
}

uint32_t OpenComm::GetEncryptionSummary(std::string& out)
{
    std::string identity;
    std::string encryption;
    uint32_t rc = GetInfo("REMOTE_IDENTITY", identity);
    if (rc != 0) return rc;
    rc = GetInfo("ENCRYPTION_TYPE", encryption);
    if (rc != 0) return rc;
    // `out` is written only when both properties were read. atol reduces the type to its leading
    // number, so a text that does not start with one becomes 0.
    out = identity + "\n" + std::to_string(std::atol(encryption.c_str()));
    return 0;
}

// ---- progress

void OpenComm::UpdateProgress(int32_t kind, int32_t code, const char* text, const ProgressInfo* info)
{
    if (kind < 0 || kind > 6 || code < 0 || code > 999) return;
    // The first accepted event of a kind creates its record; until then GetProgressRecord answers
    // false. The range check above limits the map to seven records.
    ProgressRecord& record = mProgressByKind[kind];
    record.lastCode = code;
    // Leaves fileId, the times and lastCode as they are. A reader must therefore check fileIdValid
    // before using fileId.
    auto clear = [&record] {
        record.fileIdValid = 0;
        record.bytesSoFar = 0;
        record.totalBytes = 0;
        record.fileNumber = 0;
        record.fileCount = 0;
        record.statusText[0] = 0;
        record.fileText[0] = 0;
    };
    switch (code) {
        case prog_Begin:
            // Shared by all kinds, so a begin event of another kind overwrites it, while
            // record.beginTime belongs to this kind alone.
            mBeginTime = GetLocalSeconds();
            clear();
            record.beginTime = GetLocalSeconds();
            break;
        case prog_NewFile:
            CopyCText(record.fileText, sizeof record.fileText, text);
            // value3 carries a start time under another flag, so it is taken as a file id only
            // when kProgressFileId is set.
            if (info && (info->flags & kProgressFileId)) {
                record.fileIdValid = 1;
                record.fileId = info->value3;
            }
            break;
        case prog_Progress:
            if (info) {
                record.bytesSoFar = info->bytesSoFar;
                record.totalBytes = info->totalBytes;
                record.fileNumber = info->fileNumber;
                record.fileCount = info->fileCount;
            }
            break;
        // All bytes are out and only the peer's answer is due: the count is set to the total, so
        // the display shows full, and a fixed text replaces the file name.
        case prog_AwaitingFinalAck:
            CopyCText(record.fileText, sizeof record.fileText, GetModuleStdString(9, 48).c_str());
            record.statusText[0] = 0;
            record.bytesSoFar = record.totalBytes;
            break;
        case prog_End:
            clear();
            // beginTime survives the clearing, so the record still holds both ends of the finished
            // run.
            record.endTime = GetLocalSeconds();
            break;
        case prog_BuildingFileList:
        case prog_SendingFileList:
            if (info) {
                record.bytesSoFar = info->bytesSoFar;
                record.totalBytes = info->totalBytes;
            }
            break;
        // Other codes change nothing but lastCode, yet still reach the progress procedure.
        default:
            break;
    }
    // Called last, so a procedure that asks GetProgressRecord finds this event already recorded.
    if (mProgressProc) mProgressProc(kind, code, text, info, reinterpret_cast<uintptr_t>(this));
}

bool OpenComm::GetProgressRecord(int32_t kind, ProgressRecord& out) const
{
    auto it = mProgressByKind.find(kind);
    if (it == mProgressByKind.end()) return false;
    out = it->second;
    return true;
}

// ---- file-name entries

namespace {

// Compares case-sensitively and returns the first match. Each entry is allocated on its own, so
// the pointer stays valid when the list grows.
FileNameEntry* FindEntry(std::vector<std::unique_ptr<FileNameEntry>>& list, const char* name)
{
    if (!name) return nullptr;
    for (auto& entry : list)
        if (std::strcmp(entry->name, name) == 0) return entry.get();
    return nullptr;
}

// Does not look for duplicates; when a name is added twice, FindEntry keeps returning the earlier
// entry.
void AddEntry(std::vector<std::unique_ptr<FileNameEntry>>& list, const char* name, const std::u16string& text1,
              const std::u16string& text2)
{
    auto entry = std::make_unique<FileNameEntry>();
    CopyCText(entry->name, sizeof entry->name, name);
    entry->text1 = text1;
    entry->text2 = text2;
    list.push_back(std::move(entry));
}

}  // namespace

FileNameEntry* OpenComm::FindFileInfo(const char* name)
{
    return FindEntry(mRequestedFiles, name);
}

FileNameEntry* OpenComm::FindOfferedFile(const char* name)
{
    return FindEntry(mOfferedFiles, name);
}

void OpenComm::AddRequestedFile(const char* name, const std::u16string& text1, const std::u16string& text2)
{
    AddEntry(mRequestedFiles, name, text1, text2);
}

void OpenComm::AddOfferedFile(const char* name, const std::u16string& text1, const std::u16string& text2)
{
    AddEntry(mOfferedFiles, name, text1, text2);
}

// ---- metadata and paths

uint32_t OpenComm::SetMetadata(const char* text)
{
    mMetadata.reset(new (std::nothrow) CTransferMetadata());
    if (!mMetadata) return kOC_ERR_CONNECTION;
    // Parsing comes before the collection is made, so bad metadata creates no transfers. Null text
    // is parsed as an empty one.
    if (!mMetadata->Parse(text ? text : "")) return kOC_ERR_BAD_METADATA;
    mTransfers.reset(new (std::nothrow) CDBTransferCollection());
    if (!mTransfers) return kOC_ERR_CONNECTION;
    // Uses mConnectedClient, so the peer must be known before SetMetadata is called. A collection
    // whose Create failed stays in mTransfers, which is why its users test IsValid as well as
    // null.
    int rc = mTransfers->Create(mConnectedClient, *mMetadata);
    if (rc != 0) return static_cast<uint32_t>(rc);
    return static_cast<uint32_t>(mTransfers->Save());
}

void OpenComm::ReceivePathHook(const std::u16string& path, char16_t separator)
{
    (void)path, (void)separator;  // the engine's received-name hook does nothing
}

void OpenComm::SendPathHook(const std::u16string& path, char16_t separator)
{
    (void)path, (void)separator;  // the engine's sent-name hook does nothing
}

// ---- send list

uint32_t OpenComm::NoteSendRequest(uint32_t value)
{
    // Stored before the query, so the value is kept even when counting fails. The count stays
    // local; mFilesToSend is set by PrepareSendList.
    mSendRequest = value;
    uint32_t count = 0;
    int rc = DB_Files_CountFilesToSendToClient(mConnectedClient, &count);
    if (rc != 0) {
        LogReason(static_cast<uint32_t>(rc), mConnectedClient, kLevelError);
        return static_cast<uint32_t>(rc);
    }
    return 0;
}

uint32_t OpenComm::PrepareSendList()
{
    cpb peer;
    if (uint32_t rc = DB_Client_EmptyCPB(&peer); rc != 0) return rc;
    peer.mClientID = mConnectedClient;
    // Nothing of the retrieved record is used but the result: a peer that cannot be read stops the
    // preparation before the count and the sort.
    if (uint32_t rc = DB_Client_Retrieve(&peer); rc != 0) return rc;
    uint32_t count = 0;
    if (int rc = DB_Files_CountFilesToSendToClient(mConnectedClient, &count); rc != 0) return static_cast<uint32_t>(rc);
    mFilesToSend = count;

    using Entry = std::unique_ptr<COpenCommFileInfo>;
    // Preference 1 sorts by file id, 2 by path, and other values put the smallest file first. The
    // sorts are stable, so equal files keep the order in which they were added: sizes 5, 3, 5
    // become 3, then the first 5, then the second.
    switch (tPrf_RuntimeConfigOptions::Instance().GetSendOrderPreference()) {
        case 1:
            std::stable_sort(mSendFileInfos.begin(), mSendFileInfos.end(),
                             [](const Entry& a, const Entry& b) { return a->mFileId < b->mFileId; });
            break;
        case 2: {
            // By the UTF-8 form of the full path, byte by byte. (A strict
            // order: "less or equal" would break the sort.)
            auto key = [](const Entry& e) {
                // Built anew for both sides of each comparison. Byte order puts capitals before
                // small letters, so "B" sorts before "a", and ASCII before other characters.
                std::string out;
                (void)UTF16ToUTF8(e->mSpecPath, out);
                return out;
            };
            std::stable_sort(mSendFileInfos.begin(), mSendFileInfos.end(),
                             [&key](const Entry& a, const Entry& b) { return key(a) < key(b); });
            break;
        }
        default:
            std::stable_sort(mSendFileInfos.begin(), mSendFileInfos.end(),
                             [](const Entry& a, const Entry& b) { return a->mSize < b->mSize; });
            break;
    }
    return 0;
}

bool OpenComm::AddFileInfo(const fpb& file, std::vector<std::unique_ptr<COpenCommFileInfo>>& out,
                           const OpenCommReportProc& report)
{
    std::unique_ptr<COpenCommFileInfo> entry = NewFileInfo();
    // Running out of memory returns false without a report line and without raising
    // mFileInfoErrors, unlike the refusals below.
    if (!entry) return false;
    std::u16string fullPath(file.path);
    // Adds the separator only where it is missing: "/Data" and "/Data/" both lead to
    // "/Data/a.txt". An empty path leaves the bare name.
    if (!fullPath.empty() && fullPath.back() != u'/') fullPath += u'/';
    fullPath += file.name;
    std::string name = MakeUTF8String(file);
    // Counts the error even when no report procedure is given, and returns false so that each
    // failure can return it directly. The unfinished entry is then freed and `out` stays
    // unchanged.
    auto refuse = [&](int16_t index, const char* detail) {
        ++mFileInfoErrors;
        char text[1024] = {};
        (void)FormatModuleStringN(text, 19, index, sizeof text, name.c_str(), detail);
        if (report) report(text);
        return false;
    };

    FSPathSpec spec;
    if (uint32_t rc = fs_MakeSpec(fullPath, spec); rc != 0) {
        char detail[256] = {};
        request_module_error_string(rc, detail);
        return refuse(48, detail);
    }
    if (fs_IsShortcutPath(spec.path)) {
        std::u16string targetPath, targetName;
        bool isFolder = false;
        if (uint32_t rc = fs_ResolveShortcut(spec.path, targetPath, targetName, isFolder); rc != 0) {
            char detail[256] = {};
            request_module_error_string(rc, detail);
            return refuse(47, detail);
        }
        if (isFolder) return refuse(46, "");
        // From here on the path, name, type and creator are the target's. The id, size, dates and
        // display path still come from the file record.
        spec.path = targetPath;
        spec.name = targetName;
    }
    entry->mSpecPath = spec.path;
    entry->mSpecName = spec.name;
    entry->mDisplayPath = file.relative_path[0] ? std::u16string(file.relative_path) : std::u16string(file.path);
    (void)fs_GetTypeAndCreator(spec.path, entry->mType, entry->mCreator);  // unknown stays "????"
    entry->mFileId = file.file_id;
    entry->mGroup = file.group_id;
    entry->mCreated = file.date_created;
    entry->mModified = file.date_modified;
    entry->mSize = file.file_size;
    CopyCText(entry->mSender, sizeof entry->mSender, file.originating_contact);
    out.push_back(std::move(entry));
    return true;
}

std::string MakeUTF8String(const fpb& file)
{
    std::string out;
    UTF16ToStandardUTF8(std::u16string_view(file.name), out);
    return out;
}

// ---- bandwidth shares

const int16_t* OpenComm::ComputeShares(int32_t totalWeight)
{
    // totalWeight must include this connection's own weight, which is taken out here. When nothing
    // remains there is nobody to share with, and the result is null.
    int32_t others = totalWeight - GetThrottleWeight();
    if (totalWeight <= 0 || others <= 0) return nullptr;
    // Entry i is the percentage this connection would get in class i against the others. With
    // class 3 (weight 4) and a total of 12, the others weigh 8 and the entries are 11, 20, 33, 50,
    // 67 and 80. `others` is above 0 here, so the divisor cannot be 0.
    for (int i = 1; i <= 6; ++i) {
        double share = kThrottleWeights[i] * 100.0 / (kThrottleWeights[i] + others);
        ShareTable[i] = static_cast<int16_t>(RoundToNearest(share));
    }
    return ShareTable;
}
