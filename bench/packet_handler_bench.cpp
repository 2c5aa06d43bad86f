// Packets of the transfer block size framed, sent, received and routed by two
// packet handlers over the in-memory pair of connection tools, beside a plain
// memcpy of the same bytes in the same run.
//
//   packet_handler_bench [packets]
//
// Prints packets per second of both and their ratio (memcpy / handlers).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "assistant/record_modules.h"
#include "runtime/runtime_options.h"
#include "session/memory_transport.h"

namespace {

// Counts what it is given and keeps nothing.
class CountingConnection : public TestConnection {
public:
    using TestConnection::TestConnection;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint32_t RouteTransferPacket(std::span<const uint8_t> frame, uint16_t, uint16_t, uint16_t) override
    {
        ++packets;
        bytes += PayloadOf(frame).size();
        return 0;
    }
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 20000;
    RegisterAssistantRecordModules();
    const uint32_t block = tPrf_EngineRuntimeConfigOptions::Instance().GetMaxPacketDataSize();
    std::vector<uint8_t> source(block);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 31 + 7);

    // Handlers over the pair (real clock: the pair never makes them wait).
    TestClock unused;
    MemoryPair pair(unused);
    pair.End(0).SetRecordWrites(false);
    CountingConnection senderConnection(pair.Handle(0), true);
    CountingConnection receiverConnection(pair.Handle(1), false);
    PH sender(senderConnection);
    PH receiver(receiverConnection);
    if (sender.trans_init() || receiver.trans_init() || receiver.SetUpReceiveRing()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }

    const auto startHandlers = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        Packet packet = sender.NewPacket(1, kClassFileTransfer, 58, static_cast<int32_t>(block));
        std::memcpy(GetPacketData(packet.data()), source.data(), block);
        if (sender.SendPacket(std::move(packet), true) != 0) return 1;
        bool hadData = false;
        if (receiver.trans_preidle(pair.Handle(1), hadData) != 0) return 1;
    }
    const double handlerSeconds = Seconds(startHandlers);
    if (receiverConnection.packets != static_cast<uint64_t>(count)) {
        std::fprintf(stderr, "routed %llu of %ld packets\n",
                     static_cast<unsigned long long>(receiverConnection.packets), count);
        return 1;
    }

    std::vector<uint8_t> target(block);
    volatile uint8_t sink = 0;
    const auto startCopy = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        source[static_cast<size_t>(i) % block] ^= 1;  // keep the copies from being folded away
        std::memcpy(target.data(), source.data(), block);
        sink = sink + target[static_cast<size_t>(i) % block];
    }
    const double copySeconds = Seconds(startCopy);

    const double handlerRate = count / handlerSeconds;
    const double copyRate = count / copySeconds;
    std::printf("packets of %u payload bytes, %ld each way\n", block, count);
    std::printf("packet handlers over the in-memory pair: %12.0f packets/s  %8.1f MB/s\n", handlerRate,
                handlerRate * block / 1e6);
    std::printf("plain memcpy of the same bytes:          %12.0f packets/s  %8.1f MB/s\n", copyRate,
                copyRate * block / 1e6);
    std::printf("ratio memcpy / packet handlers:          %12.2f\n", copyRate / handlerRate);
    return 0;
}
