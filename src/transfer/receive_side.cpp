#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <tuple>

#include "filesystem/fs_paths.h"
#include "filesystem/fs_volumes.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/mac_errors.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/time_dates.h"
#include "session/open_comm.h"
#include "transfer/receive_verdicts.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_threads.h"
#include "transfer/transfer_unit.h"

// ---- divisions: the sender's file list; the decision; the per-file packets.
// The rules each file is judged by are in receive_verdicts.cpp.

namespace {

constexpr uint32_t kInvalidDocument = 0x9FFCE;    // 655310: the sender named no document of the list
// The most documents one file list may announce: more ends the receive.
constexpr size_t kReceiveListLimit = 1u << 20;
// Judging a list gives the baton up after every this many documents, and
// the bookkeeping around the judging after every this many items (or 2 ms).
constexpr uint32_t kJudgeSlice = 128;
constexpr uint32_t kBookkeepingSlice = 4096;
// The texts of a list refused for memory (strings 9000 + index): over its
// own limit, without room among the lists in progress, still arriving when
// another list needed its room, come whole but holding more than an even
// part of the room when another list needed it.
constexpr int16_t kListOverOwnLimit = 140;
constexpr int16_t kListWithoutRoom = 141;
constexpr int16_t kListOverstayed = 142;
constexpr int16_t kListOverShare = 143;

// A long pass over a list shares the baton: a slice ends after `items`
// items or once it has run kSliceTime, whichever comes first, and the baton
// goes round the other threads before the next one begins.
class ListSlices {
public:
    explicit ListSlices(uint32_t items) : mItems(items) {}
    // One item done; true when the baton went round after it.
    bool Step()
    {
        ++mDone;
        if (mDone < mItems && (mDone % kClockEvery != 0 || Clock::now() - mStart < kSliceTime)) return false;
        CooperativeThread::YieldToAnyThread(0);
        mDone = 0;
        mStart = Clock::now();
        return true;
    }
    // The slices as the pace of a pass of the list's own.
    ListPace Pace()
    {
        return [this] { (void)Step(); };
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSliceTime = std::chrono::milliseconds(2);
    static constexpr uint32_t kClockEvery = 32;
    uint32_t mItems;
    uint32_t mDone = 0;
    Clock::time_point mStart = Clock::now();
};

}  // namespace

// ---- the sender's file list ------------------------------------------------------------

void FT::psd_RequestSendIn(ReceivedFrame frame, uint16_t senderUser)
{
    debugLog(kTransferDebugModule, 0, "psd_RequestSendIn\n");
    RequestSendHead head;
    std::vector<RequestSendEntry> entries;
    if (!ReadRequestSend(frame, CommonVersion(), head, entries)) {
        mConnection->LostPacket();
        return;
    }
    // A list behind the sender's SendFinal breaks the protocol as a per-file
    // packet there does (once the receive half has ended, a list is let be).
    if (!mRecvDone && !mRecvAborted && GaveUpForPacketAfterFinal()) return;
    const auto sequence = static_cast<int16_t>(head.sequence);
    const auto user = static_cast<int16_t>(senderUser);
    if (mRecvState != 0 && (sequence != mRecvSeq || mAckSent)) {
        // Another list while one is judged or arriving: the receive ends (its
        // threads cannot take a second one).
        psd_AbortReceive(user, true, 0, 0, {}, 0);
        return;
    }
    if (mRecvState == 0) {
        if (mRecvDone || mRecvAborted) return;  // the receive half has ended
        mRecvState = 1;
        mRecvSeq = sequence;
        mRecvBytes = head.totalBytes;
        mRecvExpected = CommonVersion() < kTransferVersionFileCount ? head.listCount16 : head.listCount;
        mRecvListed = mRecvExpected;
        mRecvFileCount = 0;
        mRecvByteCount = 0;
        mRecvPacketCount = 0;
        mRecvRatioSum = 0;
        mRecvAccepted = 0;
        mRecvListBytes = 0;
        // A sender that may not send files here is answered at once: nothing
        // of its list is kept.
        if (!mMayReceive) {
            psd_AckSend30(senderUser);
            return;
        }
        // The list takes its place among the lists in progress of the process.
        if (mRecvListClaim == 0) mRecvListClaim = ReceiveListBudget::Process().Open();
        mRecvListUser = senderUser;
    }
    if (RefuseListThatGaveWay()) return;
    const bool macRoman = CommonVersion() < kTransferVersionUTF8Names;
    const bool downloads = !mConnection->Comm().mRequestList.empty();
    for (const RequestSendEntry& entry : entries) {
        if (mRecvList.size() >= kReceiveListLimit) {
            psd_AbortReceive(user, true, 0, 0, {}, 0);
            return;
        }
        DocRef doc = ShareDoc(DocFromListEntry(entry, macRoman));
        if (!doc) {
            psd_AbortReceive(user, true, 0, kPSD_ERR_NO_MEMORY, {}, 0);
            return;
        }
        // The list's own limit, then its room among the lists of every
        // receive of the process.
        const size_t bytes = ListEntryFootprint(*doc);
        if (bytes > mRecvListByteLimit - std::min(mRecvListBytes, mRecvListByteLimit)) {
            doc.reset();
            debugLog_Printf(kTransferDebugModule, 2, "psd_RequestSendIn: the file list takes more than %zu bytes.\n",
                            mRecvListByteLimit);
            psd_RefuseListForMemory(senderUser, ListMemoryText(ListRefusal::None));
            return;
        }
        if (const ListRefusal refusal = ReceiveListBudget::Process().Take(mRecvListClaim, bytes);
            refusal != ListRefusal::None) {
            doc.reset();
            debugLog_Printf(kTransferDebugModule, 2,
                            "psd_RequestSendIn: the file list has no room in the %zu bytes the lists in progress "
                            "share.\n",
                            ReceiveListBudget::Process().Limit());
            psd_RefuseListForMemory(senderUser, ListMemoryText(refusal));
            return;
        }
        mRecvListBytes += bytes;
        const uint32_t nameKey = ReceiveNameKey(*doc);
        mRecvList.Add(std::move(doc), entry.fileId32, nameKey);

        const uint32_t now = GetLocalSeconds();
        if (now - mLastListProgress > 1) {
            mLastListProgress = now;
            if (downloads) ReportCount(prog_Receiving, 9, mRecvList.size(), mRecvExpected);
            CooperativeThread::YieldToAnyThread(1);
            if (mConnection->DisconnectError() != 0) {
                psd_AbortReceive(user, true, 0, 0, {}, 0);
                return;
            }
        }
    }
    if (head.last == 1) {
        // Whole: it keeps its part of the budget, unless, past its
        // precedence, it holds more than an even part when another list
        // needs the room (ReceiveListBudget).
        ReceiveListBudget::Process().Arrived(mRecvListClaim);
        if (downloads) ReportCount(prog_Receiving, 9, mRecvExpected, mRecvExpected);
        psd_AckSend30(senderUser);
    }
}

// ---- the decision --------------------------------------------------------------------

void FT::psd_AckSend30(uint16_t user)
{
    debugLog(kTransferDebugModule, 0, "psd_AckSend30\n");
    mAckSent = 1;
    ReceiveDecision record;
    record.user = user;
    if (!mMayReceive) {
        debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because no access rights to receive files.\n");
        SendLastAckAndCompressorList(false, kDecisionNotReceiving, record);
        return;
    }
    if (mRecvStartError != 0) {
        // The folder could not be held as the call began (another user's
        // link on its way, something that is no folder, a path too long):
        // no name of the list is judged, through the path or otherwise.
        const auto classic = static_cast<int16_t>(mRecvStartError & 0xFFFF);
        record.value = classic < 0 ? classic : dirNFErr;
        debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because the receive folder could not be held.\n");
        mRecvError = 1;
        if (!mRecvStartTold) LogMessage(HeldFolderRefusal(mRecvPathGiven, mRecvStartError), 0, 1);
        SendLastAckAndCompressorList(false, kDecisionNoFolder, record);
        return;
    }
    if (!mRecvFolderExists) {
        record.value = dirNFErr;
        debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because of file error from psd_GetDropFolder.\n");
        mRecvError = 1;
        LogMessage(psd_FormatFileMessage(kMsgNoReceiveMailbox, SET_MODULE_ERROR(kMODULE_PSD, -120), 0, {}), 0, 1);
        SendLastAckAndCompressorList(false, kDecisionNoFolder, record);
        return;
    }
    uint32_t high = 0, low = 0;
    if (fs_GetDiskFreeSpaceOf(mRecvStart.folder, high, low) != 0) {
        record.value = -1;
        record.freeSpace = 0;
    } else {
        record.freeSpace = (static_cast<uint64_t>(high) << 32) | low;
    }

    // Everything that goes over the whole list runs in slices of at most
    // kBookkeepingSlice items, the baton going round the other threads
    // between them; the judging itself in slices of at most kJudgeSlice
    // documents. A receive that ended meanwhile (its documents are gone)
    // ends the judging.
    auto ended = [&] { return mRecvAborted || mRecvState == 0 || mConnection->DisconnectError() != 0; };
    ListSlices slices(kBookkeepingSlice);
    const ListPace pace = slices.Pace();
    OpenComm& comm = mConnection->Comm();
    auto wanted = std::make_unique<RequestedDownloads>(comm.mRequestList, pace);
    NameRules rules;
    rules.receiveFolder = psdRecvPath;
    rules.separator = fs_NativeSeparatorString()[0];
    rules.legacyNames = mLegacyNames != 0;
    rules.nameMode = mNameMode;
    rules.downloadNames = DownloadNamesApply();
    const PartialSender sender = SenderOfPartials();  // who a partial file here must have been begun from
    rules.downloads = wanted->Active();
    mRecvDownloads = rules.downloads ? 1 : 0;
    const FrameOptions options = Options(UserBit(static_cast<int16_t>(user)));
    AckSendHead head;
    head.sequence = static_cast<uint16_t>(mSendSeq);
    head.user = mConnection->LocalUser();
    head.fileCount = mSendCount;
    head.replace = mMayReplace;
    AckSendBuilder packets(CommonVersion(), mConnection->NegotiatedDataBlockSize());
    auto send = [&](bool last) {
        head.last = last ? 1 : 0;
        if (const uint32_t error = mConnection->SendPacket(packets.Finish(head, options), false); error != 0) {
            mConnection->DisconnectWithError(error);
            return false;
        }
        return true;
    };

    SameNameIndex names(rules.downloadNames);
    // Each folder the files land in is judged beneath the folder held, once
    // for the whole list (what the open of each file judges again:
    // FolderLooks).
    FolderLooks looks(mRecvStart);
    // The index of names of the files accepted, under the names they take here.
    std::multimap<uint32_t, DocHandle> judgedNames;
    // What the judging holds besides the list is freed off the baton,
    // however the judging ends (the served downloads taken out first).
    auto leave = [&] {
        wanted->Finish(pace);
        const size_t entries = mRecvList.size() + judgedNames.size();
        FreeOffTheBaton(std::make_tuple(std::move(names), std::move(judgedNames), std::move(wanted)), entries);
    };
    if (ended()) return leave();
    ListSlices judging(kJudgeSlice);
    bool anyRefused = false;
    uint32_t lastProgress = GetLocalSeconds();
    for (uint32_t done = 0; done < mRecvList.size();) {
        const DocRef held = mRecvList.At(done);
        DocHandle doc = held.get();
        uint32_t verdict = kVerdictAccepted;
        const auto fileId = static_cast<uint32_t>(doc->fileId);
        const VerdictLog log = [this, fileId](const std::string& text, int32_t severity) {
            LogMessage(text, fileId, severity);
        };
        // a. Requested downloads: only the files asked for.
        if (wanted->Active() && !wanted->Take(fileId, doc->relPath)) {
            verdict = (verdict & ~kVerdictAccepted) | kVerdictNotRequested;
            doc->notRequested = 1;
            if (mRecvExpected > 0) --mRecvExpected;
        }
        // b. Forwarding: this side forwards nothing.
        if ((verdict & kVerdictAccepted) && RefusesForwarding(*doc)) {
            verdict = (verdict & ~kVerdictAccepted) | kVerdictNotForwarding;
            doc->notForwardingServer = 1;
        }
        // c. The relative path and the name; both must stay inside the
        // receive folder.
        NameJudgement judged;
        if (verdict & kVerdictAccepted) {
            judged = JudgeNames(*doc, rules, verdict, log, looks);
            if (judged.replaces) {
                record.willReplace = 1;
                record.freeSpace += judged.replacedSize;
            }
        }
        // d. Two files of one list under one name: the later one is refused.
        // The names compared are the ones the files take here: a requested
        // download's folder, a path or name made safe can bring two files
        // the sender named apart to one name.
        if ((verdict & kVerdictAccepted) && names.Taken(*doc)) {
            std::u16string shown;
            fs_ShortenPath(shown, doc->relPath.empty() ? doc->name : doc->relPath + rules.separator + doc->name, 256);
            char text[1024] = {};
            if (FormatModuleString(text, kMODULE_PSD, 73, UTF8Of(shown).c_str()) >= 0) LogMessage(text, fileId, 1);
            verdict = (verdict & ~0x33u) | kVerdictSameNameInTransfer;
            doc->sameNameInTransfer = 1;
        }
        if (verdict & kVerdictAccepted) {
            names.Enter(*doc);
            judgedNames.emplace(ReceiveNameKey(*doc), doc);
        } else {
            doc->rejected = 1;
            anyRefused = true;
        }

        // e. A partial file of an earlier receive resumes (none where
        // nothing stood at the arrival name as the name was judged); a
        // refused file's bytes are not expected.
        AckSendEntry entry{fileId, verdict, 0};
        if (verdict & kVerdictAccepted) {
            if (rules.downloadNames && !judged.arrivalFree) {
                const ResumeFound resume = FindResume(*doc, sender, log, looks);
                entry.verdict |= resume.bit;
                entry.resumeOffset = resume.offset;
                mRecvBytes = BytesLess(mRecvBytes, resume.offset);
            }
        } else {
            mRecvBytes = BytesLess(mRecvBytes, doc->announcedData + doc->announcedRsrc);
        }

        // f. Entries fill packets of the block size.
        if (!packets.Fits(entry) && !send(false)) return leave();
        packets.Append(entry);

        // g. Long lists keep the connection served and the other threads
        // running.
        ++done;
        const uint32_t now = GetLocalSeconds();
        if (now - lastProgress > 1) {
            lastProgress = now;
            ReportCount(prog_Receiving, 12, done, mRecvList.size());
            CooperativeThread::YieldToAnyThread(1);
            if (ended()) return leave();
            if (mConnection->PollingIdle() != 0 || ended()) return leave();
        } else if (judging.Step() && ended()) {
            return leave();
        }
    }
    // The index the judging made takes the list's own place; the list's own
    // goes with the judging's other indexes.
    mRecvList.Names().swap(judgedNames);
    wanted->Finish(pace);
    if (ended() || !send(true)) return leave();
    ReportCount(prog_Receiving, 12, mRecvList.size(), mRecvList.size());

    if (SpaceSuffices(record, mRecvBytes)) {
        SendLastAckAndCompressorList(true, kDecisionAccepted, record);
        mRecvAccepted = 1;
        if (anyRefused) psd_ReceiveRemoveRejected(pace);
    } else {
        debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because insufficient space to receive.\n");
        mRecvError = 1;
        char size[64] = {}, text[1024] = {};
        FormatByteSize64(BytesLess(mRecvBytes, record.freeSpace), size, 4);
        if (FormatModuleString(text, kMODULE_PSD, 24, size) >= 0) LogMessage(text, 0, 1);
        SendLastAckAndCompressorList(false, kDecisionNoSpace, record);
    }
    if (wanted->Active() && !comm.mRequestList.empty()) {
        debugLog(kTransferDebugModule, 2,
                 "psd_AckSend30: Not all files requested for download were presented by server -- reporting error "
                 "that not all files could be downloaded\n");
        LogErrorById(kPSD_ERR_DOWNLOADS_MISSING, 0, 1);
    }
    leave();
}

void FT::psd_RefuseListForMemory(uint16_t user, const std::string& text)
{
    mAckSent = 1;
    ReceiveDecision record;
    record.user = user;
    debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because not enough memory.\n");
    mRecvError = 1;
    if (!text.empty())
        LogMessage(text, 0, 1);
    else
        LogErrorById(kPSD_ERR_NO_MEMORY, 0, 1);
    SendLastAckAndCompressorList(false, kDecisionNoMemory, record);
}

std::string FT::ListMemoryText(ListRefusal why) const
{
    const auto files = static_cast<unsigned long>(mRecvListed);
    char bound[64] = {}, text[1024] = {};
    FormatByteSize64(why == ListRefusal::None ? mRecvListByteLimit : ReceiveListBudget::Process().Limit(), bound, 1);
    int formatted = -1;
    switch (why) {
        case ListRefusal::None:
            formatted = FormatModuleString(text, kMODULE_PSD, kListOverOwnLimit, files, bound);
            break;
        case ListRefusal::NoRoom:
            formatted = FormatModuleString(text, kMODULE_PSD, kListWithoutRoom, files, bound);
            break;
        case ListRefusal::Overstayed:
            formatted = FormatModuleString(text, kMODULE_PSD, kListOverstayed, files,
                                           static_cast<unsigned long>(kListPrecedenceSeconds / 60), bound);
            break;
        case ListRefusal::OverShare:
            formatted = FormatModuleString(text, kMODULE_PSD, kListOverShare, files, bound,
                                           static_cast<unsigned long>(kListPrecedenceSeconds / 60));
            break;
    }
    return formatted < 0 ? std::string() : std::string(text);
}

bool FT::RefuseListThatGaveWay()
{
    if (mRecvListClaim == 0 || mRecvState == 0) return false;
    const ListRefusal refusal = ReceiveListBudget::Process().Refusal(mRecvListClaim);
    if (refusal == ListRefusal::None) return false;
    if (!mAckSent) {
        debugLog(kTransferDebugModule, 2, "psd_RequestSendIn: the file list gave way to another one.\n");
        psd_RefuseListForMemory(mRecvListUser, ListMemoryText(refusal));
        return true;
    }
    // It came whole and was answered: the receive ends as one there is no
    // memory for. The files completed before are acknowledged first; the
    // others are left as any receive cut off leaves them.
    debugLog(kTransferDebugModule, 2, "psd_idle: the receive's file list gave way to another one.\n");
    LogMessage(ListMemoryText(refusal), 0, 1);
    psd_AbortReceiveWithError(nullptr, kMsgNotReceiving, SET_MODULE_ERROR(kMODULE_PSD, memFullErr), false);
    return true;
}

void FT::ListSupportedCompressionMethods(std::vector<uint16_t>& out)
{
    debugLog(kTransferDebugModule, 2, "Indicating support of ZLib to 4.0+ sender.");
    out.assign(1, kCompressorZlib);
}

void FT::SendLastAckAndCompressorList(bool accept, uint16_t code, const ReceiveDecision& record)
{
    AckSendHead head;
    head.sequence = static_cast<uint16_t>(mSendSeq);
    head.user = mConnection->LocalUser();
    head.fileCount = mSendCount;
    head.replace = mMayReplace;
    AckSendDecision decision;
    decision.accept = accept ? 1 : 0;
    decision.replace = mMayReplace;
    decision.willReplace = record.willReplace;
    decision.code = code;
    decision.value = static_cast<uint16_t>(record.value);
    decision.sequence = static_cast<uint16_t>(mRecvSeq);
    if (code == kDecisionNoSpace) decision.shortfall = BytesLess(mRecvBytes, record.freeSpace);
    decision.compressionField = kCompressorListFollows;
    ListSupportedCompressionMethods(decision.compressors);
    debugLog(kTransferDebugModule, 2, "Sending SENDACK packet with list of supported compressors.");
    Packet packet = BuildAckSendDecision(head, decision, CommonVersion(),
                                         Options(UserBit(static_cast<int16_t>(record.user))));
    if (const uint32_t error = mConnection->SendPacket(std::move(packet), true); error != 0)
        mConnection->DisconnectWithError(error);
    if (!accept) {
        psd_ClearRecvControl();
        psd_SendFinalACK(true);
    }
}

void FT::psd_ReceiveRemoveRejected(const ListPace& pace)
{
    // The list lets them go in slices; they are freed off the baton.
    ReceiveList::Removed refused = mRecvList.RemoveIf([](const psd_doc& doc) { return doc.rejected != 0; }, pace);
    const size_t entries = refused.size();
    FreeOffTheBaton(std::move(refused), entries);
}

// ---- the per-file packets ------------------------------------------------------------

bool FT::GaveUpForPacketAfterFinal()
{
    if (!mSendFinalSeen) return false;
    // The end it announced is queued behind the files: what comes after it
    // would name documents that the end lets go, or start a list it ends.
    debugLog(kTransferDebugModule, 2, "PSD ERROR: a packet of the receive came after SendFinal\n");
    psd_AbortReceiveWithError(nullptr, kMsgNotReceiving, kInvalidDocument, true);
    return true;
}

DocRef FT::FindRecvDoc(const NewFilePayload& file, uint16_t formatVersion) const
{
    if (formatVersion < kTransferVersionFileCount) {
        const uint32_t index = file.fileIndex;
        return index >= 1 ? mRecvList.At(index - 1) : DocRef();
    }
    return mRecvList.ById(file.fileId);
}

void FT::psd_NewFileInAsync(ReceivedFrame frame, uint16_t senderUser, uint16_t formatVersion)
{
    debugLog(kTransferDebugModule, 0, "FT::psd_NewFileInAsync\n");
    if (senderUser == 0 || mRecvState == 0 || !mRecvAccepted || !mCompressionInThread) return;
    NewFilePayload file;
    if (!ReadNewFile(frame, file)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    if (mRecvState == 1) {
        mCurrentSender = static_cast<int16_t>(senderUser);
        psd_IdleProgress(prog_Receiving, 0, nullptr, nullptr);
        psd_IdleProgress(prog_Receiving, 10, nullptr, nullptr);
        mRecvState = 2;
        mRecvFileCount = 0;
        mRecvByteCount = 0;
        mRecvPacketCount = 0;
        mRecvRatioSum = 0;
    }
    const DocRef doc = FindRecvDoc(file, formatVersion);
    if (!doc) {
        debugLog_Printf(kTransferDebugModule, 2, "PSD ERROR: Invalid doc. index from sender, newFilePacket->p_CurFile = %lu",
                        static_cast<unsigned long>(formatVersion < kTransferVersionSecondForm ? file.fileIndex
                                                                                              : file.fileNumber));
        psd_AbortReceiveWithError(nullptr, kMsgNotReceiving, kInvalidDocument, true);
        return;
    }
    // A file is announced once: a second NewFile for it would open it again
    // behind its own close (and acknowledge it twice).
    if (doc->newFileSeen) {
        debugLog_Printf(kTransferDebugModule, 2, "PSD ERROR: second NewFile for file %lu from sender",
                        static_cast<unsigned long>(file.fileNumber));
        psd_AbortReceiveWithError(doc.get(), kMsgNotReceiving, kInvalidDocument, true);
        return;
    }
    // Its kill names it by the number it is given here.
    mRecvList.Announced(doc, file.fileNumber);
    // What arrived for the file before belongs to it: it goes first.
    mCompressionInThread->check_for_leftover_data();
    if (mRecvState == 0) return;
    mCompressionInThread->set_arriving_doc(doc);
    IoRequestPtr open = new_io_request_copy(OPEN_FOR_RECEIVING, doc, frame, 0);
    if (!open) {
        psd_AbortReceiveWithError(doc.get(), kMsgNotReceiving, SET_MODULE_ERROR(kMODULE_PSD, memFullErr), true);
        return;
    }
    mCompressionInThread->queue_request(std::move(open));
}

void FT::psd_ReceiveABlockAsync(ReceivedFrame frame, uint16_t senderUser, uint16_t formatVersion)
{
    (void)formatVersion;
    if (senderUser == 0 || mRecvState != 2 || !mCompressionInThread) return;
    if (GaveUpForPacketAfterFinal()) return;
    mCompressionInThread->receive_a_block(frame);
}

namespace {

// Queues a copy of a per-file packet to the compression-in thread, which
// keeps its place among the file's data.
void QueueCopy(FT& unit, uint32_t type, ReceivedFrame frame)
{
    if (!unit.mCompressionInThread) return;
    IoRequestPtr request = new_io_request_copy(type, unit.mCompressionInThread->arriving_doc(), frame, 0);
    if (!request) {
        unit.psd_AbortReceiveWithError(unit.mCompressionInThread->arriving_doc().get(), kMsgNotReceiving,
                                       SET_MODULE_ERROR(kMODULE_PSD, memFullErr), true);
        return;
    }
    unit.mCompressionInThread->queue_request(std::move(request));
}

}  // namespace

void FT::psd_OpenResForkInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2 || !mCompressionInThread) return;
    uint32_t number = 0;
    if (!ReadFileNumberPacket(frame, number)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    mCompressionInThread->check_for_leftover_data();
    if (mRecvState == 0) return;
    QueueCopy(*this, OPENRF_FOR_RECEIVING, frame);
}

void FT::psd_OutputConfigInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2) return;
    std::span<const uint8_t> bytes;
    if (!ReadOutputConfig(frame, CommonVersion(), bytes)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    QueueCopy(*this, RECEIVE_CONFIG, frame);
}

void FT::psd_JobTicketInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2) return;
    TextPiece piece;
    if (!ReadTextPiece(frame, CommonVersion(), piece)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    QueueCopy(*this, RECEIVE_JOBTICKET, frame);
}

void FT::psd_MetaDataInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2) return;
    TextPiece piece;
    if (!ReadTextPiece(frame, CommonVersion(), piece)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    QueueCopy(*this, RECEIVE_METADATA, frame);
}

void FT::psd_KillFileInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    debugLog(kTransferDebugModule, 0, "FT::psd_KillFileInAsync\n");
    if (senderUser == 0 || mRecvState == 0) return;
    uint32_t number = 0;
    if (!ReadFileNumberPacket(frame, number)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    // The file the sender numbered so in its NewFile. A number no NewFile
    // gave names a file of which nothing has come (the sender gave it up
    // before it began): there is nothing to drop. (The number is the
    // sender's count of the files it began, not a place in this list.)
    const DocRef doc = mRecvList.ByNumber(number);
    if (!doc) {
        debugLog_Printf(kTransferDebugModule, 2, "psd_KillFileInAsync: no file numbered %lu has come",
                        static_cast<unsigned long>(number));
        return;
    }
    // The file-in thread owns the file: it drops what still comes for it and
    // deletes it when the file's close passes (never under its feet here).
    doc->killed = 1;
    if (mCompressionInThread && mCompressionInThread->arriving_doc() == doc)
        mCompressionInThread->drop_arrival();
}
