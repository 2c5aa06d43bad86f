/*
 * Joins the connection state machine to the transfer unit. An adapter answers the unit's questions
 * about frame options, versions, users and errors by forwarding them to its CSM, and it holds no
 * other state, so an answer reflects the CSM at the time of the call. Registration puts a factory
 * into the CSM hooks; called with a connection, the factory wraps it in an adapter and gives that
 * to a new FT.
 */
#include "transfer/transfer_engine.h"

#include "cpi/cpi.h"
#include "runtime/module_errors.h"
#include "session/csm.h"
#include "session/protocol_versions.h"
#include "session/session_errors.h"
#include "transfer/transfer_unit.h"

namespace {

// The connection state machine as a transfer unit's connection.
class CSMTransferConnection final : public TransferConnection {
public:
    // Keeps only a reference, so the CSM must outlive the adapter and the unit that owns the
    // adapter.
    explicit CSMTransferConnection(CSM& connection) : mCSM(connection) {}

    FrameOptions PacketOptions(uint32_t userMask) const override
    {
        // The handler may be null. The options then come from bit 0 of the mask and 8192, so a
        // mask of 6 gives 0 and 8192.
        const PH* handler = mCSM.PacketHandler();
        return handler ? handler->Options(userMask) : FrameOptions{userMask & 1u, 8192};
    }
    int32_t NegotiatedDataBlockSize() const override
    {
        const PH* handler = mCSM.PacketHandler();
        return handler ? handler->NegotiatedDataBlockSize() : 512;
    }
    uint32_t MaxBlockSize() const override
    {
        const PH* handler = mCSM.PacketHandler();
        return handler ? handler->MaxBlockSize() : 0;
    }
    // Only the connection's own thread enters its packet handler and
    // transport: the I/O threads' packets go through the connection.
    uint32_t SendPacket(Packet packet, bool sendNow) override
    {
        return mCSM.SendTransferPacket(std::move(packet), sendNow);
    }
    bool TransportBusy() override { return mCSM.TransferSendBusy(); }
    bool WaitForTransport(uint32_t milliseconds) override { return mCSM.WaitForTransferSendSide(milliseconds); }
    void ServeWhileWaiting() override { mCSM.ServeTransferUnit(); }
    int16_t CommonVersion() override { return vers_HighestCommon(mCSM.Versions()); }
    int16_t PeerProduct() override { return vers_UserProduct(mCSM.Versions(), kRemoteUser); }
    uint16_t LocalUser() const override { return mCSM.LocalUserNumber(); }
    uint16_t RemoteUser() const override { return static_cast<uint16_t>(mCSM.RemoteUser()); }
    uint32_t UsersWithVersion(int16_t version) override { return vers_UsersWithVersion(mCSM.Versions(), version); }
    OpenComm& Comm() override { return mCSM; }
    uint32_t DisconnectError() const override { return mCSM.GetDisconnectError(); }
    void DisconnectWithError(uint32_t error) override
    {
        (void)mCSM.Disconnect(error, true);
        // Stored after the disconnect call, so this is the last error this method leaves in the
        // CSM.
        mCSM.SetDisconnectError(error);
    }
    void LostPacket() override { mCSM.EndForLostPacket(); }
    uint32_t PollingIdle() override { return mCSM.polling_idle(); }

private:
    CSM& mCSM;
};

}  // namespace

std::unique_ptr<TransferConnection> MakeCSMTransferConnection(CSM& connection)
{
    return std::make_unique<CSMTransferConnection>(connection);
}

std::unique_ptr<TransferUnit> MakeTransferUnit(CSM& connection)
{
    return std::make_unique<FT>(MakeCSMTransferConnection(connection));
}

void RegisterTransferTexts()
{
    (void)RegisterModuleTextFunction(kMODULE_PSD, &FT_RequestErrorString);
}

void RegisterTransferEngine()
{
    RegisterTransferTexts();
    // Starts from the installed hooks and changes one entry; a fresh CSMHooks would drop the
    // others.
    CSMHooks hooks = GetCSMHooks();
    hooks.newTransferUnit = &MakeTransferUnit;
    (void)SetCSMHooks(hooks);
}
