/*
 * Drives one connection's file transfer in both directions, from set-up through a polled step to
 * shutdown, and keeps the lists of documents going out and coming in. psd_init clears the counters
 * and starts the threads, and has to come before psd_setup_xfer, which marks the transfer active
 * and settles from the contact's rights what may be sent and received. psd_idle is then called
 * repeatedly: it advances mSendState and turns it into a phase for the caller, while
 * RouteTransferPacket hands incoming packets to their handlers. Outgoing documents sit both in a
 * linked list and in a map by file id, which must be changed together. Received lists are let go
 * in one step and freed in a later one, because freeing them happens off the baton.
 */
#include "transfer/transfer_unit.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_volumes.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/time_dates.h"
#include "transfer/receive_verdicts.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_threads.h"

// ---- divisions: object; set-up and start; the idle step; routing; document
// lists; progress and logs.

// ---- object ------------------------------------------------------------------

FT::FT(std::unique_ptr<TransferConnection> connection) : mConnection(std::move(connection)) {}

// The threads go first, so the lists are taken apart without them; DisposeRecvDocs tests each
// thread pointer before using it. It can leave claims open while its list still waits to be freed,
// which is why they are closed explicitly at the end.
FT::~FT()
{
    DestroyThreads();
    psd_ClearDocList();
    DisposeRecvDocs();
    // Freed with the list, here: the end of a unit is no place to let the
    // baton go (its connection is being taken down).
    CloseLetGoClaims();
}

// Built afresh on each call, so it reflects the rights and the sector size as psd_setup_xfer last
// left them.
ForkAccess FT::Forks() const
{
    return ForkAccess(ForkStore{mRsrcSidecar != 0, mReceiveVolumeDiskSectorSize,
                                tPrf_RuntimeConfigOptions::Instance().GetUseLocalFileTimes()});
}

// Needs both the local option and a common protocol version that knows resuming; the option alone
// does nothing with an older peer.
bool FT::DownloadNamesApply() const
{
    return tPrf_EngineRuntimeConfigOptions::Instance().GetUseDownloadSuffix() &&
           mConnection->CommonVersion() >= kTransferVersionResume;
}

// Names the sender that a partial file belongs to. A listening engine, or a call to a lasting
// contact, is identified by the contact's name; a call made for a temporary contact uses the
// method and address instead.
PartialSender FT::SenderOfPartials()
{
    const OpenComm& comm = mConnection->Comm();
    const bool call = comm.mIsCall != 0;
    if (!call || !ForTemporaryContact()) return PartialSender{"contact " + mPeerContactName, call};
    // The method name is length-prefixed: byte 0 holds the length and the text starts at byte 1.
    const std::string method(reinterpret_cast<const char*>(&comm.mMethodName[1]), comm.mMethodName[0]);
    // Only what follows the last 0x07 byte identifies the server. "x", 0x07, "host" gives "host";
    // an address without that byte is used whole.
    const size_t parameters = comm.mAddress.rfind('\x07');
    const std::string address = parameters == std::string::npos ? comm.mAddress : comm.mAddress.substr(parameters + 1);
    return PartialSender{"server " + method + " " + address, true};
}

// User 1 gives 0x1 and user 32 gives 0x80000000. Anything outside 1 to 32, such as 0 or 33, gives
// an empty mask instead of an undefined shift.
uint32_t FT::UserBit(int16_t user)
{
    return user >= 1 && user <= 32 ? 1u << (user - 1) : 0;
}

// ---- set-up and start ------------------------------------------------------------

uint32_t FT::psd_init()
{
    debugLog(kTransferDebugModule, 0, "FT::psd_init\n");
    try {
        mTransferActive = 0;
        psd_ClearDocList();
        mSendState = 0;
        mRecvState = 0;
        mJobTicketText.clear();
        mOutputConfig.clear();
        mRecvSeq = 0;
        mRecvExpected = 0;
        mRecvFileCount = 0;
        mRecvByteCount = 0;
        mRecvPacketCount = 0;
        mRecvRatioSum = 0;
        mRecvBytes = 0;
        mLastListProgress = GetLocalSeconds();
        mSendSeq = 0;
        // A failure is thrown rather than returned, so that it leaves through the same catch as
        // any other exception and reaches the caller as a code.
        if (const uint32_t error = psd_CreateThreads(); error != 0)
            ThrowVDException("psd_CreateThreads()", "FT::psd_init", error);
        const auto& options = tPrf_EngineRuntimeConfigOptions::Instance();
        char text[256];
        if (options.GetDebugNoDiskRead()) LogMessage(GetModuleString(kMODULE_PSD, 111, text), 0, 2);
        if (options.GetDebugNoDiskWrite()) LogMessage(GetModuleString(kMODULE_PSD, 112, text), 0, 2);
        return 0;
    } catch (...) {
        return CodeOfCurrentException(kPSD_ERR_UNEXPECTED);
    }
}

uint32_t FT::psd_get_receive_folder()
{
    // The folder named in the request wins; only an empty one falls back to the application's own
    // path.
    std::u16string folder = mConnection->Comm().mRequestWide;
    if (folder.empty()) {
        if (const uint32_t error = fs_ReturnAppPathname(folder); error != 0) {
            debugLog(kTransferDebugModule, 2,
                     "psd_setup_xfer: error from mp_get_client_mailbox. Won't receive anything.\n");
            return error;
        }
    }
    // Two forms are kept: the path as given, used for the length check and in messages, and
    // psdRecvPath, which ends in a separator so that names can be appended.
    mRecvPathGiven = folder;
    psdRecvPath = folder;
    const std::u16string& separator = fs_NativeSeparatorString();
    // The size is compared first because the subtraction on the next line would wrap around for a
    // path shorter than the separator.
    if (psdRecvPath.size() < separator.size() ||
        psdRecvPath.compare(psdRecvPath.size() - separator.size(), separator.size(), separator) != 0)
        psdRecvPath += separator;
    // Held now, for the whole call: whatever takes the folder's path later
    // (a link put in its place, a rename above it) receives nothing, and the
    // list is judged beneath the folder held. A link on the way that another
    // user may have put there is not followed. Whether the folder is there
    // is what the hold found.
    mRecvStart = plat::HeldStart{};
    mRecvStartError = 0;
    mRecvStartTold = 0;
    mRecvFolderExists = 0;
    if (mMayReceive) {
        if (ReceiveFolderTooLong(mRecvPathGiven)) {
            mRecvStartError = kFolderTooLongError;
        } else {
            fs_RefusedLink refused;
            mRecvStartError = fs_HoldReceiveStart(psdRecvPath, mRecvStart, refused);
            if (!refused.link.empty()) {
                LogMessage(ForeignLinkText(mRecvPathGiven, refused.link, refused.owner, refused.othersMayChange), 0, 1);
                mRecvStartTold = 1;
            }
        }
        // A hold can succeed while part of the path is still missing; the folder counts as present
        // only when there was no error and nothing is missing.
        mRecvFolderExists = mRecvStartError == 0 && mRecvStart.missing.empty() ? 1 : 0;
    }
    // A folder that is too long or could not be held is not a failure of this method: the reason
    // stays in mRecvStartError and set-up goes on. Only a failed fallback path is returned as an
    // error.
    return 0;
}

// Resets the per-call results, loads the contact, and decides the directions and the receive
// folder. Failures inside are thrown, caught once, logged and returned as a code.
uint32_t FT::psd_setup_xfer(uint32_t who)
{
    debugLog(kTransferDebugModule, 0, "FT::psd_setup_xfer\n");
    mWho = who;
    mRecvDone = 0;
    mSendDone = 0;
    mTransferActive = 1;
    mSendCount = 0;
    mSendError = 0;
    mRecvError = 0;
    uint32_t error = 0;
    try {
        cpb contact;
        (void)DB_Client_EmptyCPB(&contact);
        contact.mClientID = who;
        if (const uint32_t e = DB_Client_Retrieve(&contact); e != 0)
            ThrowVDException("DB_Client_Retrieve( &cpb )", "FT::psd_setup_xfer", e);
        DB_Client_NameToUTF8(&contact, mPeerContactName);
        mRsrcSidecar = DB_Client_HasAccessRight('e', contact.mAccessRights) ? 1 : 0;
        mNameMode = DB_Client_HasAccessRight('h', contact.mAccessRights) ? 1 : 0;
        mTrustRecordSize = DB_Client_HasAccessRight('X', contact.mAccessRights) ? 1 : 0;

        // For a calling engine the direction follows from the request: a folder to receive into
        // means receive only, an empty one means send only.
        const bool download = !mConnection->Comm().mRequestWide.empty();
        mMayReceive = download ? 1 : 0;
        mMaySend = download ? 0 : 1;
        if (mConnection->Comm().mIsCall == 0) {
            // A listening engine serves its caller: it sends the files queued
            // for the caller's contact (downloads), and receives the caller's
            // uploads when the contact has the right to send it files.
            mMaySend = 1;
            mMayReceive = DB_Client_HasAccessRight(kReceiveFromCallerRight, contact.mAccessRights) ? 1 : 0;
        }
        mMayReplace = 1;
        mLegacyNames = mConnection->CommonVersion() < kTransferVersionUTF8Names ? 1 : 0;
        mRecvFolderExists = 0;
        // Must come after the rights are settled, since it holds the folder only when mMayReceive
        // is set.
        if (const uint32_t e = psd_get_receive_folder(); e != 0)
            ThrowVDException("psd_get_receive_folder( who )", "FT::psd_setup_xfer", e);
        // The sector size is asked of the held folder, so it can be read only when that folder
        // exists; otherwise the earlier value stays.
        if (mRecvFolderExists) {
            if (const uint32_t e = fs_GetDiskSectorSizeOf(mRecvStart.folder, mReceiveVolumeDiskSectorSize); e != 0)
                ThrowVDException("fs_GetDiskSectorSizeOf( mRecvStart.folder, &mReceiveVolumeDiskSectorSize )",
                                 "FT::psd_setup_xfer", e);
        }
    } catch (...) {
        error = CodeOfCurrentException(kPSD_ERR_UNEXPECTED);
    }
    if (error != 0) {
        // Makes GetTransferError report the failed set-up as well, not just this return value.
        mSendError = 1;
        LogErrorById(error, 0, 1);
    }
    return error;
}

// ---- the idle step ------------------------------------------------------------------

uint32_t FT::psd_idle(int32_t& phase)
{
    bool busy = false;
    return psd_idle(phase, busy);
}

// One polled step: housekeeping first, then one action chosen by mSendState, then the phase. busy
// is set only in send states 2 and 3, where a send is under way.
uint32_t FT::psd_idle(int32_t& phase, bool& busy)
{
    busy = false;
    // The documents of a receive that ended are freed here, off the baton.
    FreeLetGoDocs();
    // A list that gave way to another one is refused here too, when its
    // sender sends nothing more; the receive of one that came whole ends.
    (void)RefuseListThatGaveWay();
    // Records of acknowledged files that found the database locked, without
    // waiting for it; a slice at a time.
    if (!mSentRecordsWaiting.empty() && std::chrono::steady_clock::now() >= mSentRecordsRetry)
        WriteWaitingSentRecords(0, kSentRecordsPerStep);
    switch (mSendState) {
        case 1:
            psd_RequestSend();
            break;
        case 2:
            busy = true;
            // Files start only once the acknowledged users match the users asked; until then each
            // step just reports the send as busy.
            if (mAckedUsers == mSendUsers) StartSendingFiles();
            break;
        case 3:
            busy = true;
            break;
        case 4: {
            psd_SendFinalPacket();
            // Cleared before the phase is worked out below, so this same step already reports 5, 6
            // or 0 rather than 4.
            mSendState = 0;
            const bool share = tPrf_EngineRuntimeConfigOptions::Instance().GetRebalanceIOBuffers();
            // Buffers are shared only while a receive is still running and neither direction was
            // aborted.
            if (mRecvState != 0 && !mSendAborted && !mRecvAborted && share) ShareSendBuffersWithReceiver();
            break;
        }
        default:
            break;
    }
    // With no send in progress the phase is 0 when inactive, 6 once both directions are done, and
    // 5 while something is outstanding. After 6 has been given, mTransferActive is 0, so the next
    // step gives 0.
    if (mSendState == 0) {
        if (!mTransferActive) {
            phase = 0;
        } else if (mRecvDone && mSendDone) {
            // Reported once: the connection ends in order on it.
            mTransferActive = 0;
            phase = 6;
        } else {
            phase = 5;
        }
    } else {
        phase = static_cast<int32_t>(mSendState);
    }
    return 0;
}

uint32_t FT::GetTransferError()
{
    return mSendError || mRecvError ? kPSD_ERR_OCCURRED : 0;
}

// The order matters: waiting records are finished first, and the send is aborted while its
// documents are still listed. The receive is aborted before the threads are destroyed, and
// whatever lists were let go on the way are freed last.
void FT::psd_shutdown()
{
    debugLog(kTransferDebugModule, 0, "psd_shutdown\n");
    psd_FinishRecords();
    if (mSendState > 1) psd_AbortSend(0, false);
    psd_ClearDocList();
    if (mRecvState != 0) psd_AbortReceive(mCurrentSender, false, 0, 0, {}, 0);
    DestroyThreads();
    FreeLetGoDocs();
}

// The orderly ending: unlike psd_shutdown it aborts nothing and clears no list.
void FT::psd_CompleteTransfer()
{
    debugLog(kTransferDebugModule, 0, "FT::psd_CompleteTransfer\n");
    StopThreadsWhenIdle();
    WaitForThreadsToExit();
}

// ---- routing ----------------------------------------------------------------------

uint32_t FT::RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t senderUser,
                                 uint16_t formatVersion)
{
    General_Router(frame, type, senderUser, formatVersion);
    return 0;
}

// Picks the handler by packet type. An unknown type is logged and dropped without an error, and
// RouteTransferPacket returns 0 even then, so callers cannot tell from the result that a packet
// was ignored.
void FT::General_Router(ReceivedFrame frame, uint16_t type, uint16_t senderUser, uint16_t formatVersion)
{
    debugLog(kTransferDebugModule, 2, "General_Router\n");
    switch (type) {
        case kPSD_RequestSend:
            psd_RequestSendIn(frame, senderUser);
            return;
        case kPSD_NewFile:
            psd_NewFileInAsync(frame, senderUser, formatVersion);
            return;
        case kPSD_NewBlock:
            psd_ReceiveABlockAsync(frame, senderUser, formatVersion);
            return;
        case kPSD_OpenResFork:
            psd_OpenResForkInAsync(frame, senderUser);
            return;
        case kPSD_KillFile:
            psd_KillFileInAsync(frame, senderUser);
            return;
        case kPSD_SendOutputConfig:
            psd_OutputConfigInAsync(frame, senderUser);
            return;
        case kPSD_SendJobTicket:
            psd_JobTicketInAsync(frame, senderUser);
            return;
        case kPSD_MetaData:
            psd_MetaDataInAsync(frame, senderUser);
            return;
        case kPSD_AbortSend:
            psd_AbortSendIn(frame, senderUser);
            return;
        case kPSD_AbortReceive:
            psd_AbortReceiveIn(frame, senderUser);
            return;
        case kPSD_SendFinal:
            psd_SendFinalInAsync(frame, senderUser);
            return;
        case kPSD_SendFinalACK:
            psd_SendFinalACKIn();
            return;
        case kPSD_AckSend:
            psd_AckSendIn30(frame, senderUser);
            return;
        case kPSD_ReceivedFileACK:
            psd_ReceivedFileACKIn(frame, senderUser);
            return;
        default:
            debugLog(kTransferDebugModule, 0, "General_Router: Unknown packet\n");
            return;
    }
}

// Takes ownership of the packet. With an empty packet, no outgoing compression thread or no
// request, it is dropped and the caller is not told.
void FT::QueuePacketToSend(Packet packet)
{
    if (!packet || !mCompressionOutThread) return;
    IoRequestPtr request = new_io_request(SENDINFO, nullptr, std::move(packet), nullptr, 0, 0);
    if (request) mCompressionOutThread->queue_request(std::move(request));
}

// ---- document lists ---------------------------------------------------------------

DocHandle FT::psd_InsertRecord(const psd_doc& record)
{
    DocHandle doc = NewDocHandle();
    if (!doc) return nullptr;
    CopyDoc(*doc, &record);
    // Cleared after the copy, so that no link taken from the source record can follow the new
    // tail.
    doc->next = nullptr;
    if (mSendTail)
        mSendTail->next = doc;
    else
        mSendHead = doc;
    mSendTail = doc;
    // A second document with the same file id replaces the first in the map, while the list keeps
    // both.
    mSendMap[static_cast<uint32_t>(doc->fileId)] = doc;
    return doc;
}

// Unlinks the document at a zero-based position; a position past the end changes nothing. It
// leaves mSendCount alone, which psd_RemoveTheFile adjusts.
void FT::psd_DeleteRecord(uint32_t position)
{
    DocHandle previous = nullptr;
    DocHandle doc = mSendHead;
    for (uint32_t i = 0; doc && i < position; ++i) {
        previous = doc;
        doc = doc->next;
    }
    if (!doc) return;
    if (previous)
        previous->next = doc->next;
    else
        mSendHead = doc->next;
    // Removing the last document moves the tail back one, or to null when the list is now empty.
    if (mSendTail == doc) mSendTail = previous;
    auto it = mSendMap.find(static_cast<uint32_t>(doc->fileId));
    // The entry is erased only if it names this very document. If file 7 was inserted twice, the
    // map names the second, and deleting the first must not remove it.
    if (it != mSendMap.end() && it->second == doc) mSendMap.erase(it);
    DisposeDocHandle(doc);
}

// Walks to the position before deleting, so that the count drops only when a document is really
// there.
void FT::psd_RemoveTheFile(uint32_t position)
{
    DocHandle doc = mSendHead;
    for (uint32_t i = 0; doc && i < position; ++i)
        doc = doc->next;
    if (!doc) return;
    psd_DeleteRecord(position);
    if (mSendCount > 0) --mSendCount;
}

// Leaves doc on the document after the removed one, so a caller can go on through the list; if doc
// is not listed, nothing changes.
void FT::RemoveTheFile(DocHandle& doc)
{
    uint32_t position = 0;
    for (DocHandle d = mSendHead; d; d = d->next, ++position) {
        if (d == doc) {
            // Taken before the removal, which disposes of the document and its link.
            DocHandle following = d->next;
            psd_RemoveTheFile(position);
            doc = following;
            return;
        }
    }
}

// A fork that is not open counts as closed without error, so callers need not check first.
OSErr FT::doc_CloseFileFork(plat::FileHandle& fork)
{
    if (!fork.IsOpen()) return noErr;
    return fs_MacErrorFromWinError(fork.Close());
}

// Closes both forks of each document and frees it from the head on. A close error is logged and
// marks the send as failed, but does not stop the clearing.
void FT::psd_ClearDocList()
{
    while (DocHandle doc = mSendHead) {
        const struct {
            plat::FileHandle* fork;
            const char* line;
        } forks[] = {{&doc->dataFork, "psd_ClearDocList: Error from doc_CloseFileFork (data), err = %d"},
                     {&doc->rsrcFork, "psd_ClearDocList: Error from doc_CloseFileFork (resource), err = %d"}};
        for (const auto& fork : forks) {
            const OSErr err = doc_CloseFileFork(*fork.fork);
            // Result -38 is passed over like noErr: neither is logged nor sets mSendError.
            if (err != noErr && err != -38) {
                debugLog_Printf(kTransferDebugModule, 2, fork.line, err);
                mSendError = 1;
                std::string name;
                (void)plat::Utf16ToUtf8(doc->name, name);
                LogMessage(psd_FormatFileMessage(kMsgCloseError, SET_MODULE_ERROR(kMODULE_PSD, err),
                                                 static_cast<uint32_t>(doc->fileId), name),
                           static_cast<uint32_t>(doc->fileId), 1);
            }
        }
        // The head moves on before the document is disposed of, while its link can still be read.
        mSendHead = doc->next;
        auto it = mSendMap.find(static_cast<uint32_t>(doc->fileId));
        if (it != mSendMap.end() && it->second == doc) mSendMap.erase(it);
        DisposeDocHandle(doc);
    }
    mSendMap.clear();
    mSendCount = 0;
    mSendTail = nullptr;
}

DocHandle FT::GetCurrentDoc() const
{
    return mRecvList.At(0).get();
}

// Lets go of the received list without waiting for its memory. The claim on the shared budget is
// let go at once but closed only after the documents are freed, normally by FreeLetGoDocs.
void FT::DisposeRecvDocs()
{
    // The threads forget them too; a request that still names one holds it,
    // and finds it released.
    mCurrentRecvDoc.reset();
    if (mCompressionInThread) mCompressionInThread->forget_docs();
    if (mFileInThread) mFileInThread->drop_pending();
    mRecvList.Clear();
    if (mRecvListClaim != 0) {
        // Its part counts as freed for the other lists from now on.
        ReceiveListBudget::Process().LetGo(mRecvListClaim);
        // The exchange zeroes the claim, so that a second call does not let it go again.
        mLetGoClaims.push_back(std::exchange(mRecvListClaim, 0));
    }
    // When no list is waiting to be freed, no later step would close these claims, so they are
    // closed here.
    if (!mRecvList.LettingGo()) CloseLetGoClaims();
}

void FT::FreeLetGoDocs()
{
    if (!mRecvList.LettingGo()) return;
    // Taken on the baton with their claims: a receive that ends while they
    // are freed lets go of its own, for the next time.
    const std::vector<ReceiveListBudget::Claim> claims = std::exchange(mLetGoClaims, {});
    std::vector<ReceiveList::LetGo> gone = mRecvList.TakeLetGo();
    // Counts entries over all the lists: two lists of 300 and 200 give 500.
    size_t entries = 0;
    for (const ReceiveList::LetGo& list : gone)
        entries += list.size();
    FreeOffTheBaton(std::move(gone), entries);
    // Freed: the lists in progress have that much more room.
    CloseClaims(claims);
}

// Empties the member before closing, so that each claim is closed once.
void FT::CloseLetGoClaims()
{
    CloseClaims(std::exchange(mLetGoClaims, {}));
}

void FT::CloseClaims(const std::vector<ReceiveListBudget::Claim>& claims)
{
    for (const ReceiveListBudget::Claim claim : claims)
        ReceiveListBudget::Process().Close(claim);
}

// ---- progress and logs ------------------------------------------------------------

void FT::psd_IdleProgress(int32_t direction, int32_t code, const char* text, const ProgressInfo* info)
{
    mConnection->Comm().UpdateProgress(direction, code, text, info);
}

void FT::ReportCount(int32_t direction, int32_t code, uint64_t count, uint64_t total)
{
    ProgressInfo info;
    info.flags = 8;
    info.bytesSoFar = count;
    info.totalBytes = total;
    psd_IdleProgress(direction, code, nullptr, &info);
}

// Lines of severity 3 join the open batch, if there is one; others go straight to the logger. The
// close error of psd_ClearDocList, with severity 1, is therefore written at once even during a
// batch.
void FT::LogMessage(const std::string& text, uint32_t fileId, int32_t severity)
{
    const uint32_t contact = LogContact();
    // An information line of a group of received files is stored with the
    // group's other lines (errors and warnings also raise their event: they
    // go at once).
    if (mLogBatch && severity == 3) {
        lpb record{};
        // If no record can be made, control falls through to the logger, so the line is not lost.
        if (DB_MakeLogRecord(text.c_str(), contact, fileId, kTransferLogCategory, severity, 0, record)) {
            mLogBatch->push_back(record);
            return;
        }
    }
    logger(text.c_str(), contact, fileId, kTransferLogCategory, severity, 0, 0, 0, 1);
}

// Goes to the logger directly whatever the severity, and never joins the batch.
void FT::LogErrorById(uint32_t error, uint32_t fileId, int32_t severity)
{
    const uint32_t contact = LogContact();
    logger_by_id(error, contact, fileId, kTransferLogCategory, severity, 0, 0, 1);
}
