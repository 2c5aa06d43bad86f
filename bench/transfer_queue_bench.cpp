// Requests per second through the transfer engine's worker queues, beside a
// plain mutex-and-condition-variable queue in the same run.
//
// Both carry the same small heap records along the same road: a producer
// queues them to a first worker, which passes each on to a second worker,
// which deletes it (the shape of file-out -> compression-out -> network).
// The engine's workers are cooperative threads that share one baton with the
// producer; the plain workers are free-running threads. The producer hands
// its requests over in bursts (64 and 256), as a thread does between yields:
// each burst costs the cooperative road a few hand-overs of the baton, which
// the larger burst spreads over more requests.
//
//     transfer_queue_bench [requests [burst]]
//
// (default 2,000,000 requests; bursts of 64 and of 256, or only the burst
// given)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "runtime/cooperative_thread.h"
#include "transfer/io_thread.h"

namespace {

constexpr int kBursts[] = {64, 256};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- the engine's queues

class PassingThread final : public io_thread {
public:
    PassingThread(const char* name, io_thread* next) : io_thread(name)
    {
        if (next) {
            forward(SENDINFO, [next] { return next; });
        } else {
            on(SENDINFO, [this](IoRequestPtr) { handled.fetch_add(1, std::memory_order_relaxed); });
        }
    }
    std::atomic<long> handled{0};
};

double EngineRate(long requests, int burst)
{
    if (!CooperativeThread::Initialize()) std::abort();
    double seconds = 0;
    {
        PassingThread sink("network", nullptr);
        PassingThread first("compression", &sink);
        const auto start = std::chrono::steady_clock::now();
        for (long sent = 0; sent < requests;) {
            for (int i = 0; i < burst && sent < requests; ++i, ++sent)
                first.queue_request(new_io_request(SENDINFO, nullptr, {}, nullptr, static_cast<uint32_t>(sent), 0));
            CooperativeThread::YieldToAnyThread(0);
        }
        while (sink.handled.load(std::memory_order_relaxed) < requests)
            CooperativeThread::YieldToAnyThread(0);
        seconds = Seconds(start);
        first.stop();
        sink.stop();
        while (!first.has_exited() || !sink.has_exited())
            CooperativeThread::YieldToAnyThread(1);
    }
    CooperativeThread::Shutdown();
    return static_cast<double>(requests) / seconds;
}

// ---- a plain queue

struct PlainRequest {
    PlainRequest* next = nullptr;
    uint32_t length = 0;
    uint32_t type = 0;
};

class PlainQueue {
public:
    void Push(PlainRequest* request)
    {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mItems.push_back(request);
        }
        mReady.notify_one();
    }
    // None once closed and empty.
    PlainRequest* Pop()
    {
        std::unique_lock<std::mutex> hold(mLock);
        mReady.wait(hold, [&] { return !mItems.empty() || mClosed; });
        if (mItems.empty()) return nullptr;
        PlainRequest* request = mItems.front();
        mItems.pop_front();
        return request;
    }
    void Close()
    {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mClosed = true;
        }
        mReady.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mReady;
    std::deque<PlainRequest*> mItems;
    bool mClosed = false;
};

double PlainRate(long requests)
{
    PlainQueue first, second;
    std::atomic<long> handled{0};
    std::thread passer([&] {
        while (PlainRequest* r = first.Pop())
            second.Push(r);
        second.Close();
    });
    std::thread sink([&] {
        while (PlainRequest* r = second.Pop()) {
            delete r;
            handled.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (long sent = 0; sent < requests; ++sent) {
        auto* request = new PlainRequest;
        request->length = static_cast<uint32_t>(sent);
        first.Push(request);
    }
    first.Close();
    passer.join();
    sink.join();
    const double seconds = Seconds(start);
    if (handled != requests) std::abort();
    return static_cast<double>(requests) / seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const long requests = argc > 1 ? std::atol(argv[1]) : 2'000'000;
    const int onlyBurst = argc > 2 ? std::atoi(argv[2]) : 0;
    for (const int burst : kBursts) {
        if (onlyBurst > 0 && burst != onlyBurst) continue;
        double engine = 0, plain = 0;
        // Best of three each, alternating.
        for (int round = 0; round < 3; ++round) {
            engine = std::max(engine, EngineRate(requests, burst));
            plain = std::max(plain, PlainRate(requests));
        }
        std::printf("bursts of %d requests\n", burst);
        std::printf("  %-50s %12.0f requests/s\n", "worker queues (cooperative, 2 hops)", engine);
        std::printf("  %-50s %12.0f requests/s\n", "plain mutex + condition variable queues (2 hops)", plain);
        std::printf("  %-50s %12.2f\n", "ratio", engine / plain);
    }
    return 0;
}
