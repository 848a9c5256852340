// ns per sample of the output's wrap count: the input's side (as the feeder
// tells it) and the output's (as the drain does), on a smooth signal and on
// noise that jumps across the range every few samples, beside the
// full-scale count it runs next to. Run: build/bin/wraps_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "cli/render/wraps.h"
#include "cli/samples.h"

namespace {

using namespace vaultrine::cli;

constexpr std::size_t FRAMES = 1 << 16;  // one chunk of the stages

std::vector<std::int16_t> signal(bool noise) {
    std::vector<std::int16_t> s(FRAMES * 2);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = noise ? static_cast<std::int16_t>(rng())
                     : static_cast<std::int16_t>(std::lround(20000.0 * std::sin(0.01 * static_cast<double>(i / 2))));
    }
    return s;
}

void wraps(benchmark::State& state) {
    const bool noise = state.range(0) != 0;
    const std::vector<std::int16_t> out = signal(noise);
    const std::vector<std::int16_t> in = signal(false);
    std::vector<std::uint16_t> fed(in.size());
    tobigendian(in.data(), fed.data(), in.size());
    std::int64_t total = 0;
    for (auto _ : state) {
        // A counter per round: the input never runs out.
        wrapcounter w(2, 2, static_cast<std::int64_t>(FRAMES));
        w.fed(fed.data(), FRAMES);
        w.made(out.data(), FRAMES);
        total += static_cast<std::int64_t>(w.wrapped());
        benchmark::DoNotOptimize(total);
    }
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(out.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(wraps)->ArgNames({"noise"})->Arg(0)->Arg(1);

void fullscale(benchmark::State& state) {
    const std::vector<std::int16_t> out = signal(true);
    std::vector<std::uint16_t> be(out.size());
    tobigendian(out.data(), be.data(), out.size());
    for (auto _ : state) benchmark::DoNotOptimize(fullscalebigendian(be.data(), be.size()));
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(out.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(fullscale);

}  // namespace

BENCHMARK_MAIN();
