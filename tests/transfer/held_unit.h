// A transfer unit for tests whose start or whose incoming packets the test
// can hold back, around a real one (MakeTransferUnit): with `start` held,
// psd_start_xfer waits until the test releases it (the unit's next idle step
// starts it); with `incoming` held, every class-1 packet is dropped, so the
// unit waits for the peer's SendFinal and acknowledgement for as long as the
// hold lasts. The holds are read through a reference the test keeps; the
// types of the class-1 packets that reach the unit are appended, in order, to
// the test's list named there (which outlives the unit).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "session/csm.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_unit.h"

namespace transfertest {

class HeldUnit final : public TransferUnit {
public:
    struct Holds {
        bool start = false;     // psd_start_xfer waits until released
        bool incoming = false;  // class-1 packets are dropped
        std::vector<uint16_t>* routed = nullptr;
    };
    HeldUnit(CSM& connection, const Holds& holds) : mUnit(MakeTransferUnit(connection)), mHolds(holds) {}

    uint32_t psd_init() override { return mUnit->psd_init(); }
    uint32_t psd_idle(int32_t& phase) override
    {
        if (mStartPending && !mHolds.start) {
            mStartPending = false;
            (void)mUnit->psd_start_xfer(mWho);
        }
        return mUnit->psd_idle(phase);
    }
    void psd_shutdown() override { mUnit->psd_shutdown(); }
    uint32_t psd_setup_xfer(uint32_t who) override { return mUnit->psd_setup_xfer(who); }
    uint32_t psd_start_xfer(uint32_t who) override
    {
        mWho = who;
        mStartPending = true;
        started = true;
        return 0;
    }
    void psd_CompleteTransfer() override { mUnit->psd_CompleteTransfer(); }
    void psd_AbortAsyncRecv() override { mUnit->psd_AbortAsyncRecv(); }
    void psd_AbortAsyncSend() override { mUnit->psd_AbortAsyncSend(); }
    void psd_KillUser(int16_t user, bool sendPacket) override { mUnit->psd_KillUser(user, sendPacket); }
    uint32_t GetTransferError() override { return mUnit->GetTransferError(); }
    uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t type, uint16_t sender,
                                 uint16_t format) override
    {
        if (mHolds.incoming) return 0;
        if (mHolds.routed) mHolds.routed->push_back(type);
        return mUnit->RouteTransferPacket(frame, type, sender, format);
    }

    FT& unit() { return static_cast<FT&>(*mUnit); }
    bool started = false;

private:
    std::unique_ptr<TransferUnit> mUnit;
    const Holds& mHolds;
    uint32_t mWho = 0;
    bool mStartPending = false;
};

}  // namespace transfertest
