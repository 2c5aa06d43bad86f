// ExecuteRequest through the NPAPI plug-in beside calling the web client core
// directly, in the same run. The plug-in is the test build (its proxy is a
// fake that takes every request), loaded with dlopen by the tests' browser;
// a script's call goes through the object's class: the identifier look-ups,
// the argument check, the request's UTF-8 check and the core. The core is
// called once with the request as UTF-16 (its own entry) and once as UTF-8
// (the road the plug-in takes for a browser's string). Each figure is the best
// of several rounds; the plug-in should reach at least 0.9 of the core's rate.
//
//   npapi_plugin_bench [calls per round]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "np_browser.h"
#include "platform/win32/utf.h"
#include "webclient/webclient_win.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRequest =
    R"({"type":"Request","code":"SetParameter","name":"FileTransferLimit","value":100})";

// The core with a logger that drops its records, as the plug-in's does
// without a logging function.
class DirectCore : public CVDWebClientBaseWin {
public:
    DirectCore() : CVDWebClientBaseWin(nullptr) { CreateLogger(); }
    bool NotifyBrowser(const char*) override { return true; }
    void CreateLogger() override
    {
        auto logger = std::make_unique<CLoggerWin>();
        logger->SetCallback([](void*, const char*) {}, nullptr);
        SetLogger(std::move(logger));
    }
};

template <class F>
double BestNanosPerCall(int calls, F&& call)
{
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i)
            if (!call()) {
                std::fprintf(stderr, "a call failed\n");
                std::exit(1);
            }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
        if (ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;

    nptest::Browser browser(VD_NPAPI_TEST_PLUGIN);
    if (!browser.Loaded() || browser.Initialize() != NPERR_NO_ERROR) {
        std::fprintf(stderr, "cannot load %s\n", VD_NPAPI_TEST_PLUGIN);
        return 1;
    }
    nptest::PageFunction* notify = browser.NewPageFunction();
    double plugin = 0;
    {
        nptest::Instance embed(browser);
        NPObject* object = embed.Scriptable();
        NPVariant result;
        if (!object || !browser.Invoke(object, "Initialize", {nptest::Object(notify), nptest::Null()}, &result)) {
            std::fprintf(stderr, "Initialize failed\n");
            return 1;
        }
        nptest::Browser::ReleaseVariantValue(&result);
        const NPVariant argument = nptest::Str(kRequest);
        plugin = BestNanosPerCall(calls, [&] {
            return browser.Invoke(object, "ExecuteRequest", {argument}, &result) && result.value.boolValue;
        });
        nptest::Browser::ReleaseObject(object);
    }
    nptest::Browser::ReleaseObject(&notify->header);

    DirectCore core;
    const std::u16string wide = plat::Utf8ToUtf16Lenient(kRequest);
    const double direct16 = BestNanosPerCall(calls, [&] { return core.ExecuteRequest(wide.c_str()); });
    const double direct8 =
        BestNanosPerCall(calls, [&] { return core.ExecuteRequestUtf8(kRequest.data(), kRequest.size()); });

    std::printf("ExecuteRequest, %d calls a round, best of 7 rounds:\n", calls);
    std::printf("  through the plug-in (script call)   %8.0f ns/call\n", plugin);
    std::printf("  core directly, UTF-16 request       %8.0f ns/call   plug-in rate / core rate %.2f\n", direct16,
                direct16 / plugin);
    std::printf("  core directly, UTF-8 request        %8.0f ns/call   plug-in rate / core rate %.2f\n", direct8,
                direct8 / plugin);
    return 0;
}
