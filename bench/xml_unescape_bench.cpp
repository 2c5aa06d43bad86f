// Unescaping property-list text: time per byte must not grow with the size of
// the text, neither for a text full of '&' without entities (each '&' looks
// for its ';' only one entity's length ahead) nor for ordinary escaped text.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/xml_plist.h"

namespace {

void BM_UnescapeAmpersands(benchmark::State& state)
{
    const std::string text(static_cast<size_t>(state.range(0)), '&');
    for (auto _ : state)
        benchmark::DoNotOptimize(UXMLUtils::XmlUnescape(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UnescapeAmpersands)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN);

void BM_UnescapeEscapedText(benchmark::State& state)
{
    const std::string piece = "Tom &amp; Jerry &lt;b&gt; caf&#233; &#x1F600; &quot;x&quot; a&b ";
    std::string text;
    while (text.size() < static_cast<size_t>(state.range(0)))
        text += piece;
    for (auto _ : state)
        benchmark::DoNotOptimize(UXMLUtils::XmlUnescape(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetComplexityN(static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_UnescapeEscapedText)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
