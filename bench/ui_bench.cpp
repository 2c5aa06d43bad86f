// The window model's message path and display list.
//
// Posting: a message posted from another thread and delivered to a window's
// procedure by the owner's pump (the road of every browser request, idle step
// and bring-to-front in the assistant), beside the plainest queue that does
// the same job: closures in a locked deque behind an event descriptor. The
// model's figure should stay within a small factor of the plain one.
//
// Display list: one snapshot of a status window holding N task panels of
// seven controls each, as tests and the driver read it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/display_list.h"
#include "platform/ui/window.h"

namespace {

using namespace plat::ui;

constexpr int kBatch = 1000;

void WaitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 100);
}

void BM_PostToWindowFromAnotherThread(benchmark::State& state)
{
    std::atomic<long> delivered{0};
    WNDCLASS cls;
    cls.className = u"Bench:Receiver";
    cls.proc = [&](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_APP) {
            delivered.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        return DefWindowProc(w, m, wp, lp);
    };
    (void)RegisterClass(cls);
    HWND window = CreateWindowEx(0, cls.className, u"", WS_POPUP, 0, 0, 1, 1, {}, 0);
    const int fd = MessageQueueFd();
    long expected = 0;
    for (auto _ : state) {
        std::thread poster([&] {
            for (int i = 0; i < kBatch; ++i)
                (void)PostMessage(window, WM_APP, static_cast<WPARAM>(i));
        });
        expected += kBatch;
        while (delivered.load(std::memory_order_relaxed) < expected) {
            WaitReadable(fd);
            (void)Pump();
        }
        poster.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    (void)DestroyWindow(window);
    (void)UnregisterClass(cls.className);
}
BENCHMARK(BM_PostToWindowFromAnotherThread)->UseRealTime();

// The peer: closures in a locked deque, woken through an event descriptor.
void BM_PlainClosureQueueFromAnotherThread(benchmark::State& state)
{
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    long delivered = 0, expected = 0;
    for (auto _ : state) {
        std::thread poster([&] {
            for (int i = 0; i < kBatch; ++i) {
                bool wake;
                {
                    std::lock_guard lock(mutex);
                    wake = queue.empty();
                    queue.push_back([&delivered, i] { delivered += i >= 0; });
                }
                const uint64_t one = 1;
                if (wake) (void)!::write(fd, &one, sizeof one);
            }
        });
        expected += kBatch;
        while (delivered < expected) {
            WaitReadable(fd);
            uint64_t count;
            (void)!::read(fd, &count, sizeof count);
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex);
                batch.swap(queue);
            }
            for (auto& task : batch)
                task();
        }
        poster.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ::close(fd);
}
BENCHMARK(BM_PlainClosureQueueFromAnotherThread)->UseRealTime();

void BM_CaptureStatusWindow(benchmark::State& state)
{
    static constexpr DialogItemTemplate kPanelItems[] = {
        {u"Static", u"TCP/IP", 305, 2, 2, 49, 8},          {u"Static", u"Sending:", 307, 2, 10, 49, 8},
        {u"Static", u"Queued upload task to host", 308, 52, 2, 227, 8},
        {u"Static", u"file.bin", 309, 52, 10, 113, 8},      {u"Static", u"(file 1 of 3)", 311, 52, 19, 64, 8},
        {u"Static", u"1.5 MB of 6 MB", 313, 124, 19, 147, 8}, {u"msctls_progress32", u"", 310, 169, 10, 103, 8},
    };
    DialogTemplate panel;
    panel.fontFace = u"Tahoma";
    panel.cx = 282;
    panel.cy = 30;
    panel.style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    panel.items = kPanelItems;
    HWND top = CreateWindowEx(0, u"Static", u"Vondrel Web Assistant", WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 500,
                              400, {}, 0);
    for (int i = 0; i < state.range(0); ++i) {
        HWND p = CreateDialogIndirectParam(panel, top, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 0; });
        SendDlgItemMessage(p, 310, PBM_SETPOS, static_cast<WPARAM>(i % 101));
    }
    (void)CaptureDisplay();  // the first capture paints everything once
    size_t items = 0;
    for (auto _ : state) {
        DisplayList list = CaptureDisplay();
        items = list.items.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["windows"] = static_cast<double>(items);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items));
    (void)DestroyWindow(top);
}
BENCHMARK(BM_CaptureStatusWindow)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
