// Two packet handlers over a real TCP connection of the connection tools, on
// 127.0.0.1 with a port of the system's choice.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cpi/cpi.h"
#include "cpi/net_stream.h"
#include "cpi/stream_objects.h"
#include "cpi/tcp_library.h"
#include "memory_transport.h"
#include "session/packet_handler.h"
#include "session/session_errors.h"
#include "support/hang_limit.h"

namespace {

// The condition is called again and again on this thread, so one that calls Step also drives the
// connection. False means that the limit passed first.
bool PollUntil(const std::function<bool()>& done)
{
    return testlimits::WaitUntil(done, std::chrono::milliseconds(1));
}

uint32_t StatusOf(tCPIPtr conn)
{
    // The idle call gives the transport a turn before it is asked, so that polling this function
    // moves a connection forward. Status starts at 0, so a query that writes nothing reads as no
    // flag set.
    CPI_Idle(conn);
    int32_t available = 0;
    uint32_t status = 0;
    (void)CPI_Status(conn, available, status);
    return status;
}

// {listening side after Accept, calling side}, both open; nulls on failure.
std::pair<tCPIPtr, tCPIPtr> LoopbackPair()
{
    static bool started = false;
    if (!started) {
        InitTCPLibrary();
        SetNetStreamTimeouts({500, 500});  // closing need not wait long here
        started = true;
    }
    const int16_t tool = CPI_FindToolIndex("TCP/IP");
    tCPIPtr server = CPI_New(tool, nullptr, nullptr, nullptr, nullptr);
    tCPIPtr client = CPI_New(tool, nullptr, nullptr, nullptr, nullptr);
    // Port 0 lets the system choose, so the real number can be asked for only once the listener
    // stands.
    if (!server || !client || CPI_SetConfig(server, "127.0.0.1#0") != 0 || CPI_Listen(server) != 0) {
        CPI_Dispose(server);
        CPI_Dispose(client);
        return {nullptr, nullptr};
    }
    const uint16_t port = dynamic_cast<NetStreamObject*>(server->object)->LocalPort();
    const std::string config = "127.0.0.1#" + std::to_string(port);
    // The && chain keeps the order: the call goes out, the listener sees it and accepts, then both
    // ends report open. A failure skips the remaining waits.
    bool ok = CPI_SetConfig(client, config.c_str()) == 0 && CPI_Open(client) == 0 &&
              PollUntil([&] { return (StatusOf(server) & cpiStatusIncomingCall) != 0; }) && CPI_Accept(server) == 0 &&
              PollUntil([&] { return (StatusOf(client) & cpiStatusOpen) != 0; }) &&
              PollUntil([&] { return (StatusOf(server) & cpiStatusOpen) != 0; });
    if (!ok) {
        CPI_Dispose(server);
        CPI_Dispose(client);
        return {nullptr, nullptr};
    }
    return {server, client};
}

struct TcpSide {
    // The handler is built on the connection, so the connection must be declared before it.
    TcpSide(tCPIPtr transport, bool placedCall) : connection(transport, placedCall), handler(connection)
    {
        // The side starts without a user number; the handshake gives the caller 1 and the answerer
        // 2.
        connection.localUser = 0;
        EXPECT_EQ(handler.trans_init(), 0u);
        EXPECT_EQ(handler.SetUpReceiveRing(), 0u);
    }
    uint32_t Step()
    {
        bool hadData = false;
        return handler.trans_preidle(connection.transport, hadData);
    }
    TestConnection connection;
    PH handler;
};

TEST(PacketHandlerTcp, TwoHandlersExchangeTheFirstPacketsAndTransferBlocks)
{
    auto [server, client] = LoopbackPair();
    ASSERT_TRUE(server && client);
    {
        // The inner block ends both handlers before the transports they use are disposed of.
        TcpSide caller(client, true);
        TcpSide answerer(server, false);
        ASSERT_EQ(caller.handler.p2p_SendInitiatePacket(), 0u);
        ASSERT_EQ(answerer.handler.p2p_SendInitiatePacket(), 0u);
        uint32_t error = 0;
        ASSERT_TRUE(PollUntil([&] {
            // Both sides must step in each poll, hence | and not ||. The combined value only tells
            // whether something failed, not which code it was.
            error = caller.Step() | answerer.Step();
            return error != 0 || (caller.connection.ptpAckSeen && answerer.connection.ptpAckSeen &&
                                  caller.connection.modemConnectSeen && answerer.connection.modemConnectSeen);
        }));
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(caller.connection.localUser, 1);
        EXPECT_EQ(answerer.connection.localUser, 2);
        EXPECT_EQ(vers_HighestCommon(caller.connection.versions), 56);

        // Set before SendUserInfo, which carries it to the peer. The caller's own limit is larger,
        // so it drops to 100000.
        answerer.handler.SetMaxBlockSize(100000);
        ASSERT_EQ(caller.handler.SendUserInfo(), 0u);
        ASSERT_EQ(answerer.handler.SendUserInfo(), 0u);
        // Raised before the steps: the arriving UserInfo clears the flag, and with the flags down
        // the poll would end at once.
        caller.connection.waiting = answerer.connection.waiting = true;
        ASSERT_TRUE(PollUntil([&] {
            error = caller.Step() | answerer.Step();
            return error != 0 || (!caller.connection.waiting && !answerer.connection.waiting);
        }));
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(caller.handler.MaxBlockSize(), 100000u);

        // Blocks of the negotiated size, in order and intact.
        const uint32_t block = caller.handler.MaxBlockSize();
        constexpr int kPackets = 40;
        for (int i = 0; i < kPackets; ++i) {
            Packet packet = caller.handler.NewPacket(1, kClassFileTransfer, 58, static_cast<int32_t>(block));
            // Byte b of packet i is i + b modulo 256, so a shifted or exchanged block shows. The
            // last byte of packet 0 is 99999 % 256 = 159.
            for (uint32_t b = 0; b < block; ++b)
                GetPacketData(packet.data())[b] = static_cast<uint8_t>(i + b);
            ASSERT_EQ(caller.handler.SendPacket(std::move(packet), true), 0u);
            // One thread plays both sides. Without a read between the sends, 40 blocks of 100000
            // bytes could fill the socket buffers and leave a blocking send waiting for a reader
            // that has no turn.
            ASSERT_EQ(answerer.Step(), 0u);
        }
        ASSERT_TRUE(PollUntil([&] {
            error = answerer.Step();
            return error != 0 || answerer.connection.routed.size() == kPackets;
        }));
        ASSERT_EQ(error, 0u);
        for (int i = 0; i < kPackets; ++i) {
            const auto& routed = answerer.connection.routed[i];
            EXPECT_EQ(routed.id, i + 2);  // UserInfo was packet 1
            ASSERT_EQ(routed.payload.size(), block);
            EXPECT_EQ(routed.payload[0], static_cast<uint8_t>(i));
            EXPECT_EQ(routed.payload[block - 1], static_cast<uint8_t>(i + block - 1));
        }

        // The caller goes away: the answerer notices.
        (void)CPI_Close(client, 0);
        // The close takes time to cross the connection, so steps that still return 0 are polled
        // past.
        ASSERT_TRUE(PollUntil([&] { return answerer.Step() == kCM_ERR_OTHER_USER_CLOSED; }));
        (void)CPI_Close(server, 0);
    }
    CPI_Dispose(client);
    CPI_Dispose(server);
}

}  // namespace
