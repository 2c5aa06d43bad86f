// Keep-alive polling, the disconnect handshake (ReqDisconnect and its
// acknowledgement) and the close of a connection with its statistics lines.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"
#include "session/auth_block.h"
#include "session/cpi_glue.h"
#include "session/csm.h"
#include "session/session_debug.h"
#include "session/session_errors.h"
#include "session/session_packets.h"

namespace {

// Reads of the close's drain: enough for any buffered input, bounded so that
// a peer that keeps writing cannot hold the close.
constexpr int kDrainReadLimit = 4096;

// A connection ends for one of these when its peer no longer reads or no
// longer writes: it will not answer a close either, so the close waits for
// nothing of it.
bool PeerStoppedAnswering(uint32_t reason)
{
    return reason == kCM_ERR_WRITE_TIMEOUT || reason == kCM_ERR_RECEIVE_INACTIVITY_TIMEOUT;
}

double Kilobytes(uint64_t bytes)
{
    return static_cast<double>(bytes) / 1024.0;
}

double Share(uint64_t count, uint64_t calls)
{
    return calls == 0 ? 0.0 : static_cast<double>(count) * 100.0 / static_cast<double>(calls);
}

}  // namespace

// ---- polling --------------------------------------------------------------------------

uint32_t CSM::polling_idle()
{
    const uint32_t now = mHooks.ticks();
    if (now - mLastPollingTime <= kPollingIntervalTicks) return 0;
    const uint32_t result = SendPollingPacket(false);
    mLastPollingTime = now;
    return result;
}

uint32_t CSM::SendPollingPacket(bool blocking)
{
    debugLog(kDebugModule, 6, "Sending a polling packet\n");
    ++mPollingPacketsSent;
    return mPH->SendPacket(BuildPolling(static_cast<uint16_t>(mLocalUser), mPH->Options()), blocking);
}

uint32_t CSM::ReceiveStep(bool& hadData)
{
    hadData = false;
    if (!mPH) return 0;
    return mPH->trans_preidle(mCPI, hadData);
}

uint32_t CSM::CheckWriteStall()
{
    if (!mPH || !mCPI) return 0;
    uint32_t status = 0;
    // Only a write that is due can find the transport stalled.
    const bool due = !mOutbox.empty() || mPH->PendingCount() != 0;
    if (due) (void)mPH->CheckCMComplete(mCPI, &status);
    if (!mPH->WriteTimedOut()) return 0;
    debugLog(kDebugModule, 2, "The transport took no write for the write time-out\n");
    return kCM_ERR_WRITE_TIMEOUT;
}

void CSM::connected_idle(bool* hadData)
{
    bool data = false;
    // First, so that a transport that failed its write for the time-out
    // ends the connection with that reason, not with its loss.
    uint32_t error = CheckWriteStall();
    if (error == 0) error = polling_idle();
    if (error == 0) error = ReceiveStep(data);
    if (hadData) *hadData = data;
    if (error == 0) return;
    if (mCallControlState < kCCS_DISCONNECTING) SetCallControlState(kCCS_DISCONNECTING);
    p2p_close(error, true);
}

// ---- disconnect handshake -------------------------------------------------------------------

uint32_t CSM::SendRequestDisconnectWithError(uint32_t code)
{
    const uint32_t reason = code > 0xFFFF ? code : SET_MODULE_ERROR(kMODULE_CM, static_cast<int>(code));
    return SendReqDisconnect(reason, true);
}

uint32_t CSM::SendReqDisconnect(uint32_t reason, bool recordAsOwnError)
{
    debugLog(kDebugModule, 0, "SendReqDisconnect\n");
    if (mFT) {
        if (reason == 0) {
            mFT->psd_CompleteTransfer();
        } else {
            mFT->psd_AbortAsyncRecv();
            mFT->psd_AbortAsyncSend();
        }
        mFT->psd_KillUser(mRemoteUser, true);
    }
    if (!mPH) return kCM_ERR_CONNECTION_CLOSED;
    // Ending in order, the unit's last packets go before the request,
    // whatever room the transport has now: the packet handler keeps them in
    // order. Ending with an error, what is still held is dropped at the close.
    if (reason == 0) SendOutbox(/*whole=*/true);
    // Over for the peer before the request can reach it (the write may give
    // the baton away): a peer that acknowledges and calls again at once is
    // not a second connection.
    const bool wasOver = std::exchange(mCallOver, true);
    const uint32_t result = mPH->SendPacket(BuildWordPacket(kPS_ReqDisconnect, reason, mPH->Options()), false);
    if (result != 0) mCallOver = wasOver;
    if (result == 0) {
        SetDisconnectError(recordAsOwnError ? reason : 0);
        StartDisconnectionAcknowledgementTimer(reason != kCM_ERR_USER_CANCELLED && reason != kKQ_ERR_CANCELLED);
        SetCallControlState(kCCS_DISCONNECTING);
    }
    return result;
}

void CSM::StartDisconnectionAcknowledgementTimer(bool wait)
{
    mDiscAckTimerStart = mHooks.ticks();
    mDiscAckTimerLength = wait ? kDisconnectAckTicks : 0;
}

void CSM::disconnecting_idle()
{
    debugLog(kDebugModule, 3, "disconnecting_idle\n");
    if (!mCPI) {
        debugLog(kDebugModule, 6, "Connection went down in disconnecting_idle.  Goodbye.\n");
        p2p_close(mDisconnectError, true);
        return;
    }
    const uint32_t elapsed = static_cast<uint32_t>(std::abs(static_cast<int32_t>(mHooks.ticks() - mDiscAckTimerStart)));
    if (elapsed > mDiscAckTimerLength) {
        debugLog(kDebugModule, 6, "Disconnection Acknowledgement Timeout.\n");
        p2p_close(mDisconnectError, false);
        return;
    }
    if (polling_idle() != 0) {
        debugLog(kDebugModule, 2, "Error in polling_idle\n");
        p2p_close(mDisconnectError, true);
        return;
    }
    bool hadData = false;
    if (ReceiveStep(hadData) != 0 && mCallControlState == kCCS_DISCONNECTING) {
        debugLog(kDebugModule, 2, "Error in trans_preidle\n");
        p2p_close(mDisconnectError, true);
    }
}

uint32_t CSM::DoRequestDisconnectIn(std::span<const uint8_t> frame)
{
    debugLog(kDebugModule, 0, "DoRequestDisconnectIn\n");
    uint32_t reason = 0;
    if (!ReadWordPacket(frame, reason)) return MalformedPacket();
    if (mFT) {
        if (reason == 0) mFT->psd_CompleteTransfer();
        mFT->psd_KillUser(mRemoteUser, true);
    }
    // Over for the peer before the acknowledgement can reach it: the peer
    // may call again as soon as it has it.
    const bool wasOver = std::exchange(mCallOver, true);
    const uint32_t result = SendReqDisconnectAck(frame);
    // A peer that asked to end and has already gone ends the connection
    // with its own reason, although the acknowledgement could not be sent.
    // When this side had already asked to end for an error of its own (the
    // two requests crossed), that error stays the connection's reason: the
    // peer's request does not turn a failure into a success.
    if (result == 0 || result == kCM_ERR_CONNECTION_CLOSED) {
        const bool endingForOwnError = mCallControlState == kCCS_DISCONNECTING && mDisconnectError != 0;
        p2p_close(endingForOwnError ? mDisconnectError : reason, true);
        return 0;
    }
    mCallOver = wasOver;
    return result;
}

uint32_t CSM::SendReqDisconnectAck(std::span<const uint8_t> request)
{
    debugLog(kDebugModule, 0, "SendReqDisconnectAck\n");
    const uint32_t stamp = LoadHost32(request.data() + kPktStamp);
    return mPH->SendPacket(BuildEmptySessionPacket(kPS_ReqDisconnectAck, mPH->Options(stamp)), false);
}

uint32_t CSM::DoRequestDisconnectAckIn()
{
    debugLog(kDebugModule, 0, "DoRequestDisconnectAckIn\n");
    p2p_close(mDisconnectError, true);
    return 0;
}

// ---- the close -------------------------------------------------------------------------

uint32_t CSM::CompleteWritesBeforeClose(uint32_t reason, uint32_t& flags)
{
    int32_t available = 0;
    uint32_t kept = 0;
    const CPIErr status = CPI_Status(mCPI, available, flags);
    if (status == 0 && !PeerStoppedAnswering(reason) && (flags & cpiStatusOpen)) {
        if (mPH->PendingCount() != 0) {
            debugLog(kDebugModule, 6, "p2p_close() non-blocking packet queue is not empty\n");
            kept = mPH->ProcessPendingQueuePackets(0);
        }
        // The previous write completes (bounded by the write time-out).
        const uint32_t start = mHooks.ticks();
        while (kept == 0 && mCPI && !mPH->CheckCMComplete(mCPI, &flags)) {
            if (mHooks.ticks() - start > PH::WriteTimeoutTicks()) {
                kept = kCM_ERR_WRITE_TIMEOUT;
                break;
            }
            CPI_Idle(mCPI);
            mHooks.yield(1);
        }
    } else {
        debugLog(kDebugModule, 2,
                 "p2p_close() - NOT calling serCompletePrevious() due to write timeout or connection is not "
                 "open\n");
    }
    return kept;
}

void CSM::DropUnreadBeforeClose(uint32_t& flags)
{
    int32_t available = 0;
    std::vector<uint8_t> scratch(1024);
    bool ok = CPI_Status(mCPI, available, flags) == 0;
    for (int reads = 0; ok && available > 0 && reads < kDrainReadLimit; ++reads) {
        int32_t length = static_cast<int32_t>(std::min<size_t>(scratch.size(), static_cast<size_t>(available)));
        if (CPI_Read(mCPI, scratch.data(), length) != 0 || length <= 0) break;
        ok = CPI_Status(mCPI, available, flags) == 0;
    }
}

void CSM::WaitForBufferedWritesBeforeClose(uint32_t& flags)
{
    int32_t available = 0;
    const uint32_t now = mHooks.ticks();
    const uint32_t deadline = now + kBufferedWritesTicks;
    const uint32_t userAbort = now + kBufferedWritesTicks;
    while (flags & cpiStatusSendQueued) {
        if (static_cast<int32_t>(mHooks.ticks() - userAbort) > 0 && !mUserMayAbort) {
            mUserMayAbort = 1;
            debugLog(kDebugModule, 2, "\t User can now abort waiting for buffered writes\n");
        }
        mHooks.yield(1);
        if (CPI_Status(mCPI, available, flags) != 0) break;
        if (!(flags & cpiStatusOpen)) {
            debugLog(kDebugModule, 2, "** connection not open while waiting for buffered writes to clear.\n");
            break;
        }
        if (static_cast<int32_t>(mHooks.ticks() - deadline) > 0) {
            debugLog(kDebugModule, 2, "** Timed out waiting for buffered writes to clear\n");
            break;
        }
        // A disconnect asked from another thread meanwhile is the user's
        // second request: it stops the wait once that is allowed.
        if (mUserMayAbort && !mRequests.empty()) mUserForcedStop = 1;
        if (mUserForcedStop) {
            debugLog(kDebugModule, 2, "** User forced us to stop waiting for buffered writes to clear\n");
            break;
        }
    }
}

void CSM::p2p_close(uint32_t reason, bool graceful)
{
    mOwner.Check("CSM::p2p_close");
    debugLog(kDebugModule, 0, "CSM::p2p_close\n");
    // A close that already ran leaves nothing to close (a failing step after
    // a handler closed the connection).
    if (!mCPI && mCallControlState == kCCS_DISCONNECTED) return;
    // The call is over for the peer once its transfer is torn down: the
    // teardown gives the baton away (receive threads stop, the records of
    // killed files are written, a group completes), and a second login of
    // the peer meanwhile must find it still in the call.
    if (mFT) mFT->psd_KillUser(mRemoteUser, false);
    mCallOver = true;

    uint32_t flags = 0;
    uint32_t kept = 0;
    if (graceful && mCPI && mPH) {
        kept = CompleteWritesBeforeClose(reason, flags);
        // Whatever the peer still sent is read and dropped.
        DropUnreadBeforeClose(flags);
        if (!PeerStoppedAnswering(reason) && kept != kCM_ERR_WRITE_TIMEOUT && (flags & cpiStatusOpen))
            WaitForBufferedWritesBeforeClose(flags);
    }
    const bool abort =
        !graceful || PeerStoppedAnswering(reason) || kept == kCM_ERR_WRITE_TIMEOUT || !(flags & cpiStatusOpen);
    if (mCPI) (void)CPI_Close(mCPI, abort ? 1 : 0);

    if (mPH && debugLog_IsEnabled(kDebugModule, 12))
        for (const std::string& line : StatisticsLines(*mPH))
            CVDSysLogger::Write(7, "CSM::p2p_close", line.c_str(), 0);

    if (mCPI) DisposeConnection(std::exchange(mCPI, nullptr));
    mReceivedAuthBlock.reset();
    SetCallControlState(kCCS_DISCONNECTED);
    if (mPH) mPH->ClearReceiveBuffers();
    SetLastCMStateChangeReason(reason);
    debugLog(kDebugModule, 2, reason != 0 ? "Disconnected with an error.\n" : "Disconnected with no error.\n");
}

std::vector<std::string> CSM::StatisticsLines(const PH& handler)
{
    std::vector<std::string> lines;
    char line[512];
    if (handler.RingHighWater() > 0) {
        std::snprintf(line, sizeof line, "[serbuf    ]: high water mark=%0.2fK, configured size=%0.2fK",
                      Kilobytes(handler.RingHighWater()), Kilobytes(handler.RingSize()));
        lines.emplace_back(line);
    }
    const uint64_t size = handler.PacketBufferSize();
    const uint64_t high = handler.PacketBufferHighWater();
    if (size >= high)
        std::snprintf(line, sizeof line, "[pktbuf    ]: high water mark=%0.2fK, %0.2fK UNDER configured size of %0.2fK",
                      Kilobytes(high), Kilobytes(size - high), Kilobytes(size));
    else
        std::snprintf(line, sizeof line, "[pktbuf    ]: high water mark=%0.2fK, %0.2fK OVER configured size of %0.2fK",
                      Kilobytes(high), Kilobytes(high - size), Kilobytes(size));
    lines.emplace_back(line);
    const ReceiveCounters& c = handler.Counters();
    std::snprintf(line, sizeof line,
                  "[prepmodem ]:num calls=%0.0f, %%nodata=%0.2f%%, %%noSerBuf=%0.2f%%, %%packets=%0.2f%%, "
                  "%%noPackBuf=%0.2f%%",
                  static_cast<double>(c.prepCalls), Share(c.pollsWithoutData, c.prepCalls),
                  Share(c.shortReads, c.prepCalls), Share(c.stepsWithData, c.prepCalls),
                  Share(c.bufferFullStops, c.prepCalls));
    lines.emplace_back(line);
    std::snprintf(line, sizeof line, "[getpkt    ]:\tnum calls=%0.0f, %%routed=%0.2f%%, %%nopackets=%0.2f%%",
                  static_cast<double>(c.getPacketsCalls), Share(c.packetsRouted, c.getPacketsCalls),
                  Share(c.emptyBufferCalls, c.getPacketsCalls));
    lines.emplace_back(line);
    std::snprintf(line, sizeof line,
                  "[getpkt    ]:\ttotal packets=%.0f, invalid=%0.2f%% [%.0f], nonspecific=%0.2f%% [%.0f], "
                  "abort=%0.2f%% [%.0f], dupe=%0.2f%% [%.0f]",
                  static_cast<double>(c.packetsDelivered), Share(c.invalidPackets, c.packetsDelivered),
                  static_cast<double>(c.invalidPackets), Share(c.packetsWithoutUser, c.packetsDelivered),
                  static_cast<double>(c.packetsWithoutUser), Share(c.abortPackets, c.packetsDelivered),
                  static_cast<double>(c.abortPackets), Share(c.duplicates, c.packetsDelivered),
                  static_cast<double>(c.duplicates));
    lines.emplace_back(line);
    return lines;
}
