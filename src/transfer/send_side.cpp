// The sending half of a transfer: the file list announced, the receiver's
// verdicts and decision, the refused files dropped, the files handed to the
// threads, and each file the receiver acknowledges recorded as sent.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "filesystem/fs_paths.h"
#include "database/db_core.h"
#include "platform/sqlkit/sqlkit.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "session/session_engine_hooks.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_threads.h"
#include "transfer/transfer_unit.h"

// ---- divisions: announcing the list; verdicts and the decision; compression;
// refused files; handing the files to the threads; acknowledged files.

namespace {

// A module-9 text formatted with its arguments; empty when the text is not
// in the table.
template <class... Args>
std::string Text(int16_t index, Args... args)
{
    char out[1024] = {};
    if (FormatModuleString(out, kMODULE_PSD, index, args...) < 0) return {};
    return out;
}

// Texts of a file sent whole whose receiver did not confirm it stored it,
// and of one it stored that could not be recorded here as sent: for a
// contact's queue, and for a call whose temporary contact ends with it.
constexpr int16_t kTextUnconfirmedQueued = 150;
constexpr int16_t kTextUnconfirmedInCall = 151;
constexpr int16_t kTextSentUnrecordedQueued = 152;
constexpr int16_t kTextSentUnrecordedInCall = 153;

// Texts of a file refused because its name is taken there by what the
// receiver does not replace, and of one whose name or folders are hidden
// (or "." and ".." folders), which no receive makes.
constexpr int16_t kTextNameTakenRemote = 76;
constexpr int16_t kTextHiddenNameRemote = 137;
constexpr int16_t kTextHiddenFolderRemote = 138;
constexpr int16_t kTextDotFolderRemote = 139;

// A relative path as the user wrote it, for the texts: its colons back to
// the native separator (the list keeps it in the colon form), cut to 256
// bytes.
std::string AsWritten(std::u16string path)
{
    const std::u16string& separator = fs_NativeSeparatorString();
    if (separator.size() == 1) std::replace(path.begin(), path.end(), u':', separator[0]);
    return UTF8Of(path, 256);
}

// The text of a refused path whose folders the receiver does not make: a
// "." or ".." folder, or a hidden one; 0 for neither.
int16_t HiddenFolderText(std::u16string_view colonPath)
{
    bool hidden = false;
    for (size_t at = 0; at <= colonPath.size();) {
        const size_t end = std::min(colonPath.find(u':', at), colonPath.size());
        const std::u16string_view name = colonPath.substr(at, end - at);
        if (name == u"." || name == u"..") return kTextDotFolderRemote;
        hidden = hidden || fs_IsHiddenName(name);
        at = end + 1;
    }
    return hidden ? kTextHiddenFolderRemote : 0;
}

// A shortfall for the log: "%0.4fG", "%0.4fM" or "%lu bytes.".
std::string ShortfallText(uint64_t bytes)
{
    if (bytes >= (uint64_t{1} << 30)) return Text(91, static_cast<double>(bytes) / static_cast<double>(1u << 30));
    if (bytes > 1048575) return Text(21, static_cast<double>(bytes) / 1048576.0);
    return Text(22, static_cast<unsigned long>(bytes));
}

}  // namespace

// ---- announcing the list --------------------------------------------------------------

void FT::psd_RequestSend()
{
    debugLog(kTransferDebugModule, 0, "psd_RequestSend\n");
    const int16_t version = mConnection->CommonVersion();
    RequestSendBuilder packets(version, mConnection->NegotiatedDataBlockSize());
    RequestSendHead head;
    head.sequence = static_cast<uint16_t>(mSendSeq);
    head.user = mConnection->LocalUser();
    head.listCount = mSendCount;
    head.totalBytes = mSendBytes;
    auto wire = [&](const std::u16string& text) {
        std::string out;
        if (version < kTransferVersionUTF8Names) {
            (void)UTF16ToMacRoman(text, out, '?');
        } else {
            std::u16string decoded;
            DecodePrivateUseName(text, u':', decoded);
            (void)UTF16ToUTF8(decoded, out);
        }
        return out;
    };
    auto send = [&](bool last) {
        head.last = last ? 1 : 0;
        const uint32_t error = mConnection->SendPacket(packets.Finish(head, Options(mSendUsers)), false);
        if (error != 0) mConnection->DisconnectWithError(error);
        return error == 0;
    };
    uint32_t lastReport = GetLocalSeconds();
    uint32_t written = 0;
    for (DocHandle doc = mSendHead; doc; doc = doc->next) {
        RequestSendEntry entry;
        entry.name = wire(doc->name);
        entry.dataLength32 = static_cast<uint32_t>(doc->dataLength);
        entry.fileType = doc->finderInfo.type;
        entry.fileId32 = static_cast<uint32_t>(doc->fileId);
        entry.relPath = wire(doc->relPath);
        entry.originatingContact = doc->originatingContact;
        entry.forwardTo = doc->forwardTo;
        entry.jobId = doc->jobId;
        entry.serviceText = doc->serviceText;
        entry.dataLength = doc->dataLength;
        entry.rsrcLength = doc->rsrcLength;
        entry.finderFlags = doc->finderInfo.flags;
        entry.createDate = doc->createDate;
        entry.modDate = doc->modDate;
        if (!packets.Fits(entry) && !send(false)) return;
        packets.Append(entry);
        ++written;
        if (GetLocalSeconds() - lastReport > 1) {
            lastReport = GetLocalSeconds();
            ReportCount(prog_Sending, prog_SendingFileList, written, mSendCount);
            CooperativeThread::YieldToAnyThread(1);
            if (mSendAborted || mConnection->DisconnectError() != 0) return;
            (void)mConnection->PollingIdle();
        }
    }
    if (!send(true)) return;
    ReportCount(prog_Sending, prog_SendingFileList, mSendCount, mSendCount);
    mSendState = 2;
    mAckedUsers = 0;
    mCompression = -2;
    mAnyDuplicate = 0;
    mAnyRejected = 0;
    psd_IdleProgress(prog_Sending, prog_WaitingForFileListAck, nullptr, nullptr);
}

// ---- verdicts and the decision ----------------------------------------------------------

void FT::psd_AckSendIn30(ReceivedFrame frame, uint16_t senderUser)
{
    debugLog(kTransferDebugModule, 0, "psd_AckSendIn30\n");
    AckSendPacket packet;
    if (!ReadAckSend(frame, mConnection->CommonVersion(), packet)) {
        mConnection->LostPacket();
        return;
    }
    // The receiver's own sequence names the list it is sending us: a
    // different one while we receive means our receive is stale. (While this
    // side receives nothing there is nothing to be stale.)
    if (mRecvState != 0 && static_cast<int16_t>(packet.head.sequence) != mRecvSeq)
        psd_AbortReceive(static_cast<int16_t>(senderUser), true, 0, 0, {}, 0);

    if (!packet.isDecision) {
        for (const AckSendEntry& entry : packet.entries) {
            auto it = mSendMap.find(entry.fileId);
            if (it == mSendMap.end()) continue;
            psd_doc& doc = *it->second;
            const uint32_t v = entry.verdict;
            if (!(v & kVerdictAccepted)) {
                doc.rejected = 1;
                mAnyRejected = 1;
            }
            if (v & kVerdictExists) {
                if (!packet.head.replace) {
                    doc.dupRejected = 1;
                    mAnyDuplicate = 1;
                } else if (v & kVerdictAccepted) {
                    doc.replacing = 1;
                } else {
                    // A receiver that replaces files refused this one: what
                    // takes its name there is nothing it replaces.
                    doc.nameTaken = 1;
                }
            }
            const struct {
                uint32_t bit;
                uint8_t psd_doc::*flag;
                bool rejects;
            } bits[] = {
                {kVerdictForwardUnknown, &psd_doc::fwdContactUnknown, true},
                {kVerdictNotForwarding, &psd_doc::notForwardingServer, true},
                {kVerdictSameNameInTransfer, &psd_doc::sameNameInTransfer, false},
                {kVerdictPathTooLong, &psd_doc::pathTooLong, false},
                {kVerdictNotRequested, &psd_doc::notRequested, true},
                {kVerdictServiceNotFound, &psd_doc::serviceNotFound, true},
                {kVerdictFolderNameTooLong, &psd_doc::folderNameTooLong, false},
                {kVerdictFileNameTooLong, &psd_doc::fileNameTooLong, false},
            };
            for (const auto& b : bits) {
                if (!(v & b.bit)) continue;
                doc.*b.flag = 1;
                if (b.rejects) {
                    doc.rejected = 1;
                    mAnyRejected = 1;
                }
            }
            // A name or folder too long outweighs the changed-characters bits.
            if (!(v & (kVerdictFolderNameTooLong | kVerdictFileNameTooLong))) {
                if (v & kVerdictPathModified) doc.pathModified = 1;
                if (v & kVerdictNameModified) doc.nameModified = 1;
            }
            if (v & (kVerdictResumeData | kVerdictResumeRsrc)) {
                doc.resumeData = (v & kVerdictResumeData) ? 1 : 0;
                doc.resumeRsrc = (v & kVerdictResumeRsrc) ? 1 : 0;
                doc.resumeOffset = entry.resumeOffset;
                mAnyResume = 1;
            }
        }
        return;
    }

    const AckSendDecision& decision = packet.decision;
    if (decision.accept == 1 && senderUser != 0) {
        const uint32_t bit = UserBit(static_cast<int16_t>(senderUser));
        if ((mSendUsers & bit) == 0) return;  // not a receiver of this list
        mAckedUsers |= bit;
        determineReceiverCompression(decision);
        chooseCompressionMethod();
        return;
    }
    mSendError = 1;
    switch (decision.code) {
        case kDecisionNoSpace:
            LogMessage(Text(23) + ShortfallText(decision.shortfall), 0, 1);
            break;
        case kDecisionNoFolder:
            LogErrorById(0x9000b, 0, 1);
            break;
        case kDecisionRefusedQuietly:
            break;
        case kDecisionNoMemory:
            LogErrorById(0x9000c, 0, 1);
            break;
        case kDecisionNotReceiving:
            LogErrorById(0x9000d, 0, mConnection->PeerProduct() == 5 ? 1 : 2);
            break;
        default:
            LogErrorById(0x9000f, 0, 1);
            break;
    }
    psd_AbortSend(0, true);
}

// ---- compression ----------------------------------------------------------------------------

void FT::determineReceiverCompression(const AckSendDecision& decision)
{
    switch (decision.compressionField) {
        case 0:
            debugLog(kTransferDebugModule, 2, "Receiver does not support any compression.");
            break;
        case kCompressorZlib:
            debugLog(kTransferDebugModule, 2, "VD 3.x Windows Receiver claims to support ZLib. Bogus!");
            break;
        case kCompressorListFollows:
            debugLog(kTransferDebugModule, 2, "Reading receiver's list of compressors.");
            for (const uint16_t code : decision.compressors) {
                mReceiverCompressors.push_back(code);
                debugLog(kTransferDebugModule, 2,
                         code == kCompressorZlib ? "Receiver supports ZLib." : "Receiver supports some unknown method.");
            }
            break;
        default:
            break;
    }
    if (mReceiverCompressors.empty()) LogMessage(Text(82), 0, 3);
}

void FT::chooseCompressionMethod()
{
    if (mCompression != -2) return;  // the first accepted decision fixed it
    mCompression = 0;
    if (std::find(mReceiverCompressors.begin(), mReceiverCompressors.end(), kCompressorZlib) !=
        mReceiverCompressors.end())
        mCompression = kCompressorZlib;
}

// ---- refused files ------------------------------------------------------------------------------

bool FT::psd_SenderRemoveRejected()
{
    if (!mAnyDuplicate && !mAnyRejected && !mAnyResume) return mSendHead != nullptr;
    uint32_t position = 0;
    DocHandle doc = mSendHead;
    while (doc) {
        if (!doc->rejected && !doc->dupRejected) {
            if (doc->resumeData || doc->resumeRsrc) mSendBytes -= std::min(mSendBytes, doc->resumeOffset);
            doc = doc->next;
            ++position;
            continue;
        }
        if (!doc->notRequested) mSendError = 1;
        const std::string name = UTF8Of(doc->name, 256);
        const std::string path = AsWritten(doc->relPath);
        const std::string forwardTo = doc->forwardTo;
        const uint32_t fileId = static_cast<uint32_t>(doc->fileId);
        // A receiver refuses a hidden name or folder (and "." and "..") as
        // it refuses characters that are not valid there: the name and path
        // sent tell which it was.
        const int16_t hiddenFolder = HiddenFolderText(doc->relPath);
        std::string message;
        bool logged = true;
        if (doc->dupRejected)
            message = psd_FormatFileMessage(kMsgDuplicateRemote, 0, fileId, name);
        else if (doc->nameTaken)
            message = Text(kTextNameTakenRemote, name.c_str());
        else if (doc->fwdContactUnknown)
            message = Text(50, name.c_str(), forwardTo.c_str());
        else if (doc->pathModified && hiddenFolder != 0)
            message = Text(hiddenFolder, name.c_str(), path.c_str());
        else if (doc->pathModified)
            message = Text(60, name.c_str(), path.c_str());
        else if (doc->nameModified && fs_IsHiddenName(doc->name))
            message = Text(kTextHiddenNameRemote, name.c_str());
        else if (doc->nameModified)
            message = Text(62, name.c_str(), path.c_str());
        else if (doc->sameNameInTransfer)
            message = Text(72, name.c_str());
        else if (doc->pathTooLong)
            message = Text(74, name.c_str(), path.c_str());
        else if (doc->notForwardingServer)
            message = Text(55, name.c_str(), forwardTo.c_str());
        else if (doc->notRequested)
            logged = false;
        else if (doc->serviceNotFound)
            message = Text(81, name.c_str());
        else if (doc->folderNameTooLong)
            message = Text(85, name.c_str(), path.c_str());
        else if (doc->fileNameTooLong)
            message = Text(86, name.c_str());
        // A text this build does not have falls back to the general message.
        if (logged && message.empty()) message = psd_FormatFileMessage(kMsgRemoteErrorNoText, 0, fileId, name);
        if (logged) LogMessage(message, fileId, 2);
        for (plat::FileHandle* fork : {&doc->dataFork, &doc->rsrcFork}) {
            const OSErr err = doc_CloseFileFork(*fork);
            if (err != noErr && err != -38) {
                debugLog_Printf(kTransferDebugModule, 2,
                                fork == &doc->dataFork
                                    ? "psd_SenderRemoveRejected: Error from doc_CloseFileFork (data), err = %d"
                                    : "psd_SenderRemoveRejected: Error from doc_CloseFileFork (resource), err = %d",
                                err);
                mSendError = 1;
                LogMessage(psd_FormatFileMessage(kMsgCloseError, SET_MODULE_ERROR(kMODULE_PSD, err), fileId, name),
                           fileId, 1);
            }
        }
        mSendBytes -= std::min(mSendBytes, doc->dataLength + doc->rsrcLength);
        doc = doc->next;
        psd_RemoveTheFile(position);
    }
    return mSendHead != nullptr;
}

// ---- handing the files to the threads -------------------------------------------------------------

void FT::StartSendingFiles()
{
    if (!psd_SenderRemoveRejected()) {
        // Nothing is left: SendFinal ends this side's list, and the receiver
        // answers it as for any other.
        mSendState = 4;
        return;
    }
    psd_IdleProgress(prog_Sending, prog_Begin, nullptr, nullptr);
    mSendState = 3;
    mSendFileNumber = 0;
    IoRequestPtr open = new_io_request(OPEN_FOR_SENDING, mSendHead, {}, nullptr, 0, 0);
    if (!open || !mFileOutThread) {
        mSendError = 1;
        LogErrorById(kPSD_ERR_NO_MEMORY, 0, 1);
        psd_AbortSend(0, true);
        return;
    }
    mFileOutThread->queue_request(std::move(open));
}

void FT::psd_SendKillFile(DocHandle doc, int32_t error)
{
    if (!doc || doc->killed) return;
    debugLog_Printf(kTransferDebugModule, 2, "psd_SendKillFile: file %u, err = %d", doc->fileNumber, error);
    Packet kill =
        BuildFileNumberPacket(kPSD_KillFile, doc->fileNumber, mConnection->CommonVersion(), Options(mSendUsers));
    // The KillFile leaves before anything of a later file: the thread that
    // gives the file up hands it to the next one down the pipeline, behind
    // only what came earlier (the network thread sends it itself).
    CooperativeThreadInfo* const current = CooperativeThread::GetCurrentThread();
    if (mNetIOThread && current == mNetIOThread->thread_record()) {
        (void)mConnection->SendPacket(std::move(kill), false);
    } else if (mNetIOThread && mCompressionOutThread && current == mCompressionOutThread->thread_record()) {
        if (IoRequestPtr info = new_io_request(SENDINFO, nullptr, std::move(kill), nullptr, 0, 0))
            mNetIOThread->queue_request(std::move(info));
    } else {
        QueuePacketToSend(std::move(kill));
    }
    doc->killed = 1;
    (void)SetSendError();
    psd_FileErrDialog(false, 0, static_cast<uint32_t>(error), static_cast<uint32_t>(doc->fileId));
    // The file's turn ends once (the file-out thread may have ended it
    // already, when the file was given up further down the pipeline).
    if (doc->sendClosed) return;
    IoRequestPtr close = new_io_request(CLOSE_FOR_SENDING, doc, {}, nullptr, 0, 0);
    if (close && mFileOutThread) mFileOutThread->queue_request(std::move(close));
}

// ---- acknowledged files ------------------------------------------------------------------------------

FT::SentRecord::SentRecord(const fpb& edited, uint16_t stored, std::vector<std::string> lines, std::string name)
    : record(std::make_unique<fpb>(edited)), storedStatus(stored), lines(std::move(lines)), name(std::move(name))
{
}

uint32_t FT::WriteSentRecord(SentRecord& sent, bool& busy)
{
    busy = false;
    (void)DB_TakeBusyFailure();
    fpb& record = *sent.record;
    const uint32_t contact = LogContact();
    std::vector<lpb> logs(sent.lines.size());
    bool together = true;
    for (size_t i = 0; i < sent.lines.size() && together; ++i)
        together =
            DB_MakeLogRecord(sent.lines[i].c_str(), contact, record.file_id, kTransferLogCategory, 3, 0, logs[i]);
    if (together) {
        const int rc = DB_Files_EditWithLog(&record, sent.storedStatus, FILES_STATUS_CHANGED, logs);
        if (rc == 0) return 0;
        if (DB_TakeBusyFailure()) {
            busy = true;
            return static_cast<uint32_t>(rc);
        }
    }
    if (const int rc = DB_Files_Edit(&record, false, kDB_NOTIFY, FILES_STATUS_CHANGED); rc != 0) {
        debugLog_Printf(kTransferDebugModule, 2, "WriteSentRecord: DB_Files_Edit error %d", rc);
        busy = DB_TakeBusyFailure();
        return static_cast<uint32_t>(rc);
    }
    for (const std::string& line : sent.lines)
        LogMessage(line, record.file_id, 3);
    return 0;
}

void FT::RecordSent(const psd_doc& doc, SentRecord sent, uint64_t size)
{
    const uint32_t fileId = sent.record->file_id;
    if (mSentRecordsWaiting.empty()) {
        bool busy = false;
        uint32_t rc = 0;
        {
            const SABusyDeadline noWait(std::chrono::steady_clock::now());
            rc = WriteSentRecord(sent, busy);
        }
        if (rc == 0 || !busy) {
            if (rc != 0) ReportUnrecordedSend(sent.name, fileId, false, rc, 0);
            RaiseFileSent(doc, fileId, sent.record.get(), size);
            return;
        }
        mSentRecordsRetry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSentRecordRetryMs);
    }
    RaiseFileSent(doc, fileId, sent.record.get(), size);
    mSentRecordsWaiting.push_back(std::move(sent));
}

void FT::WriteWaitingSentRecords(uint32_t waitMs, size_t slice)
{
    const SABusyDeadline bound(std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
    for (size_t written = 0; !mSentRecordsWaiting.empty() && (slice == 0 || written < slice); ++written) {
        SentRecord& sent = mSentRecordsWaiting.front();
        bool busy = false;
        if (const uint32_t rc = WriteSentRecord(sent, busy); rc != 0) {
            if (busy) {
                mSentRecordsRetry = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSentRecordRetryMs);
                return;
            }
            ReportUnrecordedSend(sent.name, sent.record->file_id, false, rc, 0);
        }
        mSentRecordsWaiting.pop_front();
    }
}

void FT::psd_FinishRecords()
{
    if (mSentRecordsWaiting.empty()) return;
    WriteWaitingSentRecords(mSentRecordWaitMs, 0);
    for (const SentRecord& sent : mSentRecordsWaiting)
        ReportUnrecordedSend(sent.name, sent.record->file_id, true, 0, mSentRecordWaitMs);
    mSentRecordsWaiting.clear();
}

void FT::ReportUnacknowledgedFiles()
{
    // The receiver acknowledges each file it stored before it acknowledges
    // the SendFinal: a file sent whole and still not acknowledged was not
    // stored there (its record could not be written, or the file was
    // refused once its data had come). Its record stays as it was, to be
    // sent again, and the file has its own error. (The lines are written
    // once the list is read: a busy database gives the baton up.)
    std::vector<std::pair<uint32_t, std::string>> unacknowledged;
    for (DocHandle doc = mSendHead; doc; doc = doc->next) {
        if (doc->fileNumber == 0 || doc->killed || doc->acknowledged) continue;
        unacknowledged.emplace_back(static_cast<uint32_t>(doc->fileId), UTF8Of(doc->name, 256));
    }
    if (!unacknowledged.empty()) mSendError = 1;
    // A contact's queue keeps the file for its next transfer; a page's call
    // ends its temporary contact's records with it, and nothing sends the
    // file again but a new upload.
    const int16_t text = ForTemporaryContact() ? kTextUnconfirmedInCall : kTextUnconfirmedQueued;
    for (const auto& [fileId, name] : unacknowledged)
        LogMessage(Text(text, name.c_str()), fileId, 1);
}

void FT::ReportUnrecordedSend(const std::string& name, uint32_t fileId, bool busy, uint32_t error, uint32_t waitMs)
{
    mSendError = 1;
    const std::string why = DatabaseFailureText(busy, error, waitMs);
    const std::string text =
        Text(ForTemporaryContact() ? kTextSentUnrecordedInCall : kTextSentUnrecordedQueued, name.c_str(), why.c_str());
    // The line goes at once (the database is not waited for again): it is
    // the page's error event, and the log's where the database takes it.
    const SABusyDeadline noWait(std::chrono::steady_clock::now());
    LogMessage(text, fileId, 1);
}

void FT::RaiseFileSent(const psd_doc& doc, uint32_t fileId, const fpb* record, uint64_t size)
{
    std::u16string fullPath, folder;
    if (!record || DB_Files_GetFullPathW(record, fullPath) != 0) fullPath = doc.localPath;
    if (record)
        DB_Files_GetRelativePathW(record, folder);
    else
        folder = doc.relPath;
    GetSessionEngineHooks().RaiseFileEvent(mConnection->Comm().GetBrowserClient(), mWho, fileId, "FileSent",
                                           UTF8Of(fullPath).c_str(), UTF8Of(folder).c_str(), static_cast<double>(size));
}

void FT::psd_ReceivedFileACKIn(ReceivedFrame frame, uint16_t senderUser)
{
    (void)senderUser;
    debugLog(kTransferDebugModule, 0, "psd_ReceivedFileACKIn\n");
    ReceivedFileAckPayload ack;
    if (!ReadReceivedFileAck(frame, ack)) {
        mConnection->LostPacket();
        return;
    }
    // Only a file this connection sent and has not yet heard of may be
    // acknowledged: a peer naming any other record (another contact's queued
    // file, a file received earlier, one acknowledged already or killed)
    // breaks the protocol, and the connection ends with the record untouched.
    auto it = mSendMap.find(ack.fileId);
    DocHandle doc = it == mSendMap.end() ? nullptr : it->second;
    if (!doc || doc->fileNumber == 0 || doc->killed || doc->acknowledged) {
        debugLog_Printf(kTransferDebugModule, 2, "psd_ReceivedFileACKIn: file id %u was not sent here or not waited on",
                        ack.fileId);
        mConnection->LostPacket();
        return;
    }
    doc->acknowledged = 1;
    // The receiver stored the file whole (its CRC matches): from here on the
    // file was sent, whatever becomes of its record here.
    bool sent = false;
    bool recorded = false;  // RecordSent took the file
    std::unique_ptr<fpb> record;
    (void)DB_TakeBusyFailure();
    try {
        const std::string name = UTF8Of(doc->name);
        if (ack.crc != 0 && doc->crc != 0 && ack.crc != doc->crc) {
            if (debugLog_IsEnabled(5, 9))
                debugLog_Printf(5, 9, "File CRC error on file %s [local: %08X, remote: %08X]\n", name.c_str(),
                                doc->crc, ack.crc);
            mSendError = 1;
            LogMessage(Text(96, name.c_str(), static_cast<unsigned long>(doc->crc), static_cast<unsigned long>(ack.crc)),
                       ack.fileId, 1);
            throw kPSD_ERR_OCCURRED;
        }
        sent = true;
        record = std::make_unique<fpb>();
        if (const int e = DB_Files_EmptyFPB(record.get()); e != 0)
            ThrowVDException("DB_Files_EmptyFPB( &fpb )", "FT::psd_ReceivedFileACKIn", static_cast<uint32_t>(e));
        record->file_id = ack.fileId;
        if (const int e = DB_Files_Retrieve(record.get()); e != 0) {
            record.reset();
            ThrowVDException("DB_Files_Retrieve( &fpb )", "FT::psd_ReceivedFileACKIn", static_cast<uint32_t>(e));
        }
        const uint16_t storedStatus = record->file_status;
        record->crc = doc->crc;
        record->date_transmitted = GetLocalSeconds();
        if (doc->catalogChanged) {
            if (debugLog_IsEnabled(kTransferDebugModule, 7))
                debugLog_Printf(kTransferDebugModule, 7,
                                "PSD SEND: updating database for id=%08d, creator=%08llx [%08llX], type=%08llX "
                                "[%08llX], create=%08llX [%08llX], mod=%08llX [%08llX], size=%llu [%llu]",
                                static_cast<int>(ack.fileId), static_cast<unsigned long long>(doc->finderInfo.creator),
                                static_cast<unsigned long long>(record->file_creator),
                                static_cast<unsigned long long>(doc->finderInfo.type),
                                static_cast<unsigned long long>(record->file_type),
                                static_cast<unsigned long long>(doc->createDate),
                                static_cast<unsigned long long>(record->date_created),
                                static_cast<unsigned long long>(doc->modDate),
                                static_cast<unsigned long long>(record->date_modified),
                                static_cast<unsigned long long>(doc->dataLength + doc->rsrcLength),
                                static_cast<unsigned long long>(record->file_size));
            record->file_creator = doc->finderInfo.creator;
            record->file_type = doc->finderInfo.type;
            record->date_created = doc->createDate;
            record->date_modified = doc->modDate;
            record->file_size = doc->dataLength + doc->rsrcLength;
            record->file_size32 = static_cast<uint32_t>(record->file_size);
        }
        const uint64_t size = doc->dataLength + doc->rsrcLength;
        OpenComm& comm = mConnection->Comm();
        ++comm.mTransferCounter;
        comm.mTransferClock += static_cast<double>(size);
        static_assert(sizeof comm.mTransferID == sizeof record->transfer_id);
        std::memcpy(record->transfer_id, &comm.mTransferID, sizeof record->transfer_id);
        record->file_status = kFileStatusSent;

        // The file's log lines, written with its new status.
        std::vector<std::string> lines;
        const std::string path = UTF8Of(doc->relPath);
        if (doc->replacing) lines.push_back(Text(70, name.c_str()));
        std::string changed;
        if (doc->pathModified && doc->nameModified)
            changed = Text(68, name.c_str(), path.c_str());
        else if (doc->pathModified)
            changed = Text(64, name.c_str(), path.c_str());
        else if (doc->nameModified)
            changed = Text(66, name.c_str(), path.c_str());
        if (!changed.empty()) lines.push_back(changed);

        std::string sizeText;
        std::string timeText;
        float rate = 0;
        FormatTransferStats(size, ack.seconds, sizeText, timeText, rate);
        char display[256] = {};
        fs_FormatPathForDisplay(display, doc->relPath.c_str(), doc->name.c_str(), 65, sizeof display);
        std::string line = Text(16, display, static_cast<double>(rate), sizeText.c_str(), timeText.c_str());
        if (ack.crc != 0) {
            char crc[16];
            std::snprintf(crc, sizeof crc, " CRC=%08X", ack.crc);
            if (line.size() + std::strlen(crc) < 1023) line += crc;
        }
        lines.push_back(line);
        recorded = true;
        RecordSent(*doc, SentRecord(*record, storedStatus, std::move(lines), UTF8Of(doc->name, 256)), size);
    } catch (...) {
        const uint32_t error = CodeOfCurrentException(kPSD_ERR_UNEXPECTED);
        debugLog_Printf(kTransferDebugModule, 2, "psd_ReceivedFileACKIn: error %08X", error);
        // A file the receiver stored was sent: the page hears so, and why
        // it is not recorded here.
        if (sent && !recorded) {
            ReportUnrecordedSend(UTF8Of(doc->name, 256), ack.fileId, DB_TakeBusyFailure(), error, 0);
            RaiseFileSent(*doc, ack.fileId, record.get(), doc->dataLength + doc->rsrcLength);
        }
    }
}
