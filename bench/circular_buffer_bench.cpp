// Throughput of the byte rings against a plain memcpy of the same sizes, and
// the cost of handing the cooperative baton between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/circular_buffer.h"
#include "runtime/cooperative_thread.h"

namespace {

// Not a multiple of the piece sizes, so that inserts and reads wrap.
constexpr uint32_t kRingLength = (1u << 20) + 4093;

// One piece in through InsertNewData, then out through a consuming ReadData,
// each under the ring's lock as the stream and the protocol take it.
void BM_RingInsertThenRead(benchmark::State& state)
{
    const auto piece = static_cast<uint32_t>(state.range(0));
    SendCircularBuffer ring;
    if (!ring.SetupCircular(std::malloc(kRingLength), kRingLength)) {
        state.SkipWithError("the ring could not be set up");
        return;
    }
    std::vector<uint8_t> source(piece, 0x5A), sink(piece);
    for (auto _ : state) {
        {
            CircularBuffer::Guard hold(ring);
            ring.InsertNewData(source.data(), piece);
        }
        uint32_t count = piece;
        {
            CircularBuffer::Guard hold(ring);
            ring.ReadData(sink.data(), count, true, 0);
        }
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
    ring.DisposeCircular();
}
BENCHMARK(BM_RingInsertThenRead)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10);

// The same piece sizes through one memcpy, between the same two buffers.
void BM_Memcpy(benchmark::State& state)
{
    const auto piece = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(piece, 0x5A), sink(piece);
    for (auto _ : state) {
        std::memcpy(sink.data(), source.data(), piece);
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(piece));
}
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10);

std::atomic<bool> gStopPartner{false};

void YieldUntilStopped(void*)
{
    while (!gStopPartner.load(std::memory_order_relaxed))
        CooperativeThread::YieldToAnyThread(0);
}

// The main thread and one cooperative thread yield to each other: every
// iteration is two hand-overs (to the partner and back).
void BM_BatonHandOver(benchmark::State& state)
{
    gStopPartner = false;
    CooperativeThreadInfo* partner = nullptr;
    if (!CooperativeThread::Initialize() ||
        CooperativeThread::NewCooperativeThread(YieldUntilStopped, "partner", nullptr, false, &partner) != 0) {
        state.SkipWithError("the cooperative threads could not start");
        return;
    }
    while (!CooperativeThread::IsWaitingForTesting(partner))
        CooperativeThread::YieldToAnyThread(1);
    for (auto _ : state)
        CooperativeThread::YieldToAnyThread(0);
    gStopPartner = true;
    CooperativeThread::ScheduleDisposal(partner);
    CooperativeThread::Shutdown();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    // Seconds per hand-over.
    state.counters["per_handover"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatonHandOver)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
