#include "transfer/transfer_unit.h"

#include "platform/win32/utf.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "session/open_comm.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_threads.h"

// ---- divisions: aborting the send half; aborting the receive half; the kill
// of a user; SendFinal and its acknowledgement (documents left at the end:
// received_files.cpp).

namespace {

// The low 16 bits of an error put under module 9.
uint32_t UnderModule9(uint32_t error)
{
    return SET_MODULE_ERROR(kMODULE_PSD, static_cast<int>(error & 0xFFFF));
}


}  // namespace

std::string FT::WireName(const std::u16string& name)
{
    std::string out;
    if (mConnection->CommonVersion() < kTransferVersionUTF8Names)
        (void)UTF16ToMacRoman(name, out, '?');
    else
        (void)UTF16ToUTF8(name, out);
    if (out.size() > 255) out.resize(255);
    return out;
}

// ---- aborting the send half ------------------------------------------------------

void FT::psd_AbortAsyncSend()
{
    debugLog(kTransferDebugModule, 0, "FT::psd_AbortAsyncSend\n");
    mSendAborted = 1;
    StopAndWait({mNetIOThread, mFileOutThread, mCompressionOutThread});
}

void FT::psd_AbortSend(int16_t user, bool sendPacket)
{
    debugLog(kTransferDebugModule, 0, "psd_AbortSend\n");
    mSendAborted = 1;
    if (mSendState < 1 || mSendState > 3) return;
    const uint32_t bit = UserBit(user);
    const uint32_t stillAcked = mAckedUsers & ~bit;
    if (user != 0 && stillAcked != 0) {
        // Only that user leaves; sending goes on for the others.
        mSendUsers &= ~bit;
        mAckedUsers &= ~bit;
        return;
    }
    psd_AbortAsyncSend();
    if (sendPacket) (void)psd_SendAbortSend(user);
    psd_ClearDocList();
    mSendState = 0;
    mSendUsers = 0;
    mAckedUsers = 0;
    mAnyDuplicate = 0;
    mAnyRejected = 0;
    mCompression = -2;
    psd_IdleProgress(prog_Sending, prog_End, nullptr, nullptr);
}

uint32_t FT::psd_SendAbortSend(int16_t user)
{
    debugLog(kTransferDebugModule, 0, "psd_SendAbortSend\n");
    const uint32_t mask = mSendUsers & ~UserBit(user);
    return mConnection->SendPacket(BuildAbortSend(static_cast<uint16_t>(mSendSeq), Options(mask)), false);
}

void FT::psd_AbortSendIn(ReceivedFrame frame, uint16_t senderUser)
{
    debugLog(kTransferDebugModule, 0, "psd_AbortSendIn\n");
    uint16_t sequence = 0;
    if (!ReadAbortSend(frame, sequence)) {
        mConnection->LostPacket();
        return;
    }
    if (senderUser != 0) {
        psd_AbortAsyncRecv();
        if (mRecvState != 0 && static_cast<int16_t>(sequence) == mRecvSeq) psd_ClearRecvControl();
    }
    psd_SendFinalACK(true);
}

// ---- aborting the receive half ---------------------------------------------------

// The receive is given up once, by whoever asks first. While one ask is
// under way (it stops the receive threads and waits for them) another may
// come from one of those threads, failing at about the same time: it must
// not wait in turn, for the first waits for it.
class FT::RecvEnding {
public:
    explicit RecvEnding(FT& unit) : mUnit(unit) { mUnit.mRecvEnding = true; }
    ~RecvEnding() { mUnit.mRecvEnding = false; }
    RecvEnding(const RecvEnding&) = delete;
    RecvEnding& operator=(const RecvEnding&) = delete;

private:
    FT& mUnit;
};

void FT::JoinRecvEnding()
{
    debugLog(kTransferDebugModule, 0, "FT: the receive is already given up\n");
    mRecvAborted = 1;
    const CooperativeThreadInfo* self = CooperativeThread::GetCurrentThread();
    const bool receiveThread = (mFileInThread && mFileInThread->thread_record() == self) ||
                               (mCompressionInThread && mCompressionInThread->thread_record() == self);
    if (receiveThread) {
        // Its handler returns at its stop check; the ask under way then sees
        // it end.
        if (mFileInThread) mFileInThread->stop();
        if (mCompressionInThread) mCompressionInThread->stop();
    } else {
        StopAndWait({mFileInThread, mCompressionInThread});
    }
}

void FT::StopReceiveThreads()
{
    mRecvAborted = 1;
    StopAndWait({mFileInThread, mCompressionInThread});
    // Files received whole before the stop are completed: their data made
    // durable, then recorded, then acknowledged.
    if (mFileInThread) (void)mFileInThread->complete_group();
}

void FT::psd_AbortAsyncRecv()
{
    debugLog(kTransferDebugModule, 0, "FT::psd_AbortAsyncRecv\n");
    if (mRecvEnding) return JoinRecvEnding();
    RecvEnding ending(*this);
    StopReceiveThreads();
}

void FT::psd_AbortReceive(int16_t user, bool sendPacket, uint16_t reason, uint32_t error, const std::u16string& name,
                          uint32_t fileId)
{
    debugLog(kTransferDebugModule, 0, "FT::psd_AbortReceive\n");
    if (mRecvEnding) return JoinRecvEnding();
    RecvEnding ending(*this);
    // The threads stop first: the files they completed are acknowledged
    // before the abort.
    StopReceiveThreads();
    if (sendPacket && mRecvState != 0) {
        AbortReceivePayload payload{static_cast<uint16_t>(mRecvSeq), reason, WireName(name),
                                    static_cast<uint16_t>(error & 0xFFFF), fileId};
        (void)mConnection->SendPacket(BuildAbortReceive(payload, Options(UserBit(user))), false);
    }
    psd_ClearRecvControl();
    psd_SendFinalACK(sendPacket);
}

void FT::psd_AbortReceiveWithError(DocHandle doc, uint16_t kind, uint32_t error, bool log)
{
    debugLog(kTransferDebugModule, 0, "psd_AbortReceiveWithError\n");
    // Asked again while the receive is being given up, or once it has ended:
    // the first ask's message and AbortReceive stand alone.
    if (mRecvEnding || (mRecvDone && mRecvState == 0)) return JoinRecvEnding();
    RecvEnding ending(*this);
    std::u16string name;
    if (doc) {
        name = doc->name;
    } else {
        std::u16string unknown;
        GetModuleWStdString(kMODULE_PSD, 95, unknown);
        name = unknown;
    }
    const uint32_t fileId = doc ? static_cast<uint32_t>(doc->fileId) : 0;
    mRecvError = 1;
    if (log) LogMessage(psd_FormatFileMessage(kind, error, 0, UTF8Of(name)), fileId, 1);
    AbortReceivePayload payload{static_cast<uint16_t>(mRecvSeq), kind, WireName(name),
                                static_cast<uint16_t>(error & 0xFFFF), fileId};
    Packet packet = BuildAbortReceive(payload, Options(UserBit(mCurrentSender)));
    StopReceiveThreads();
    (void)mConnection->SendPacket(std::move(packet), true);
    psd_ClearRecvControl();
    psd_SendFinalACK(true);
}

void FT::psd_AbortReceiveIn(ReceivedFrame frame, uint16_t senderUser)
{
    debugLog(kTransferDebugModule, 0, "psd_AbortReceiveIn\n");
    AbortReceivePayload payload;
    if (!ReadAbortReceive(frame, payload)) {
        mConnection->LostPacket();
        return;
    }
    const int16_t user = static_cast<int16_t>(senderUser);
    if (senderUser == 0 || (mSendUsers & UserBit(user)) == 0 || static_cast<int16_t>(payload.sequence) != mSendSeq)
        return;
    psd_AbortSend(user, false);

    const uint32_t error = UnderModule9(payload.error);
    uint16_t kind = 0;
    uint32_t messageError = 0;
    switch (payload.reason) {
        case 0:
            return;
        case 1:
            mSendError = 1;
            psd_FileErrDialog(true, user, payload.error, payload.fileId);
            return;
        case 3:
            kind = kMsgDuplicateRemote;
            break;
        case 13:
            kind = 200;
            messageError = error;
            break;
        case 14:
            kind = kMsgDuplicateRemote;
            messageError = error;
            break;
        case 16:
            kind = 201;
            messageError = error;
            break;
        case 17:
            kind = 202;
            messageError = error;
            break;
        case 18:
            kind = 203;
            messageError = error;
            break;
        default:
            kind = kMsgRemoteError;
            messageError = error;
            break;
    }
    mSendError = 1;
    // The packet's name stands in when its file id names no record here.
    std::u16string wide;
    if (mConnection->CommonVersion() < kTransferVersionUTF8Names)
        MacRomanToUTF16(payload.name, wide);
    else if (!UTF8ToUTF16(payload.name, wide))
        wide.clear();
    LogMessage(psd_FormatFileMessage(kind, messageError, payload.fileId, UTF8Of(wide)), payload.fileId, 1);
}

void FT::psd_ClearRecvControl()
{
    debugLog(kTransferDebugModule, 0, "psd_ClearRecvControl\n");
    mRecvState = 0;
    mRecvSeq = 0;
    mRecvExpected = 0;
    mRecvBytes = 0;
    mRecvFileCount = 0;
    // Killing a file may write its partial record, and a database that
    // another program holds locked gives the baton up meanwhile: the list
    // is walked as it stands now.
    std::vector<DocRef> left;
    left.reserve(mRecvList.size());
    for (size_t i = 0; i < mRecvList.size(); ++i)
        left.push_back(mRecvList.At(i));
    for (const DocRef& doc : left)
        psd_KillFile(doc.get());
    DisposeRecvDocs();
    mJobTicketText.clear();
    mOutputConfig.clear();
    const bool share = tPrf_EngineRuntimeConfigOptions::Instance().GetRebalanceIOBuffers();
    if (mSendState >= 1 && mSendState <= 3 && !mSendAborted && !mRecvAborted && share) ShareReceiveBuffersWithSender();
}

void FT::psd_FileErrDialog(bool remote, int16_t user, uint32_t error, uint32_t fileId)
{
    (void)user;
    debugLog(kTransferDebugModule, 0, "psd_FileErrDialog\n");
    // A file refused because something else stands in the picked file's
    // place is told as the list's look tells it: nothing of it was sent.
    const uint16_t kind = remote                                             ? kMsgRemoteReceiveError
                          : UnderModule9(error) == kPSD_ERR_PICKED_REPLACED ? kMsgNotSending
                                                                             : kMsgSendError;
    LogMessage(psd_FormatFileMessage(kind, UnderModule9(error), fileId, {}), fileId, 1);
}

// ---- the kill of a user ------------------------------------------------------------

void FT::psd_KillUser(int16_t user, bool sendPacket)
{
    debugLog(kTransferDebugModule, 0, "psd_KillUser\n");
    if (!mTransferActive || user <= 0) return;
    psd_AbortSend(user, sendPacket);
    psd_AbortReceive(user, sendPacket, 0, 0, {}, 0);
}

// ---- SendFinal and its acknowledgement ---------------------------------------------

void FT::psd_SendFinalPacket()
{
    debugLog(kTransferDebugModule, 0, "psd_SendFinalPacket\n");
    (void)mConnection->SendPacket(BuildEmptyTransferPacket(kPSD_SendFinal, Options(mSendUsers)), true);
    psd_IdleProgress(prog_Sending, prog_AwaitingFinalAck, nullptr, nullptr);
}

void FT::psd_SendFinalACKIn()
{
    debugLog(kTransferDebugModule, 0, "psd_SendFinalACKIn\n");
    if (mSendDone) return;
    ReportUnacknowledgedFiles();
    mSendDone = 1;
    psd_IdleProgress(prog_Sending, prog_End, nullptr, nullptr);
}

void FT::psd_SendFinalACK(bool sendPacket)
{
    debugLog(kTransferDebugModule, 0, "psd_SendFinalACK\n");
    // The receive half ends once: a later end (an abort or the kill of the
    // user after the acknowledgement went out) sends no second one.
    if (mRecvDone) return;
    if (sendPacket)
        (void)mConnection->SendPacket(BuildEmptyTransferPacket(kPSD_SendFinalACK, Options(mSendUsers)), false);
    mRecvDone = 1;
    psd_IdleProgress(prog_Receiving, prog_End, nullptr, nullptr);
}

void FT::psd_SendFinalInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    (void)frame;
    (void)senderUser;
    debugLog(kTransferDebugModule, 0, "FT::psd_SendFinalInAsync\n");
    mSendFinalSeen = 1;
    if (mCompressionInThread) {
        mCompressionInThread->check_for_leftover_data();
        IoRequestPtr final = new_io_request(RECEIVE_FINAL, nullptr, {}, nullptr, 0, 0);
        if (!final) {
            psd_AbortReceiveWithError(nullptr, kMsgNotReceiving, UnderModule9(static_cast<uint16_t>(memFullErr)), true);
        } else {
            mCompressionInThread->queue_request(std::move(final));
        }
    }
    if (!mAckSent && !mConnection->Comm().mRequestList.empty()) {
        debugLog(kTransferDebugModule, 2,
                 "psd_SendFinalInAsync: Not all files requested for download were presented by server -- reporting "
                 "error that not all files could be downloaded\n");
        LogErrorById(kPSD_ERR_DOWNLOADS_MISSING, 0, 1);
    }
}
