// A disabled trace must cost no more than a bit test; an enabled one costs a
// formatted line through the system logger.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"

namespace {

void BM_DisabledTraceGuard(benchmark::State& state)
{
    debug_log_detail::Reset();
    uint32_t mode = 0;
    for (auto _ : state) {
        if (debugLog_IsEnabled(5, mode & 63)) debugLog_Printf(5, mode & 63, "value %u", mode);
        ++mode;
        benchmark::DoNotOptimize(mode);
    }
}
BENCHMARK(BM_DisabledTraceGuard);

void BM_EnabledTraceToFile(benchmark::State& state)
{
    char folder[] = "/tmp/vd-logbench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    CVDSysLogger logger(CVDSysLogger::Settings{std::string(folder) + "/Logs", "", false});
    uint32_t n = 0;
    for (auto _ : state)
        logger.WriteLine(7, "bench", "a trace line of ordinary length for the engine", ++n);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EnabledTraceToFile);

}  // namespace

BENCHMARK_MAIN();
