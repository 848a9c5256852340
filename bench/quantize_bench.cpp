// ns per sample of the input quantizer (rounded and dithered, mono and
// stereo) beside the one-sample reference it must match, and of the output's
// full-scale count. Run: build/bin/quantize_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "cli/quantize.h"

namespace {

using namespace vaultrine::cli;

// Times three loops over buffers made before the clock starts: the block converter, a plain loop
// that quantizes one sample at a time, and the full-scale count. The first two draw their input
// from the same seeded generator, so their stereo cases work on identical samples and their times
// compare directly. Every case reports time per sample, not per frame, which keeps mono and stereo
// comparable.
constexpr std::size_t FRAMES = 1 << 16;  // one read of the command's decoder

// The range passes full scale on purpose of the test data: 0.1 of its width of 2.1, about 5 % of
// the samples, lies beyond -1 or 1.
std::vector<double> noise(std::size_t n) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.05, 1.05);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

void quantize(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const bool dither = state.range(1) != 0;
    const auto in = noise(FRAMES * static_cast<std::size_t>(channels));
    std::vector<std::int16_t> out(in.size());
    // Built once outside the loop, so its construction is not timed and one object serves every
    // iteration.
    quantizer q(channels, dither);
    for (auto _ : state) {
        q.convert(in.data(), out.data(), FRAMES);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(in.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(quantize)->ArgNames({"channels", "dither"})->ArgsProduct({{1, 2}, {0, 1}});

void reference(benchmark::State& state) {
    const bool dither = state.range(0) != 0;
    const auto in = noise(FRAMES * 2);
    std::vector<std::int16_t> out(in.size());
    quantcounts counts;
    for (auto _ : state) {
        for (std::size_t f = 0; f < FRAMES; ++f) {
            for (int c = 0; c < 2; ++c) {
                // Samples are interleaved: frame 3, channel 1 is index 7. The dither is asked for
                // by channel and frame, not by this index.
                const std::size_t i = 2 * f + static_cast<std::size_t>(c);
                out[i] = quantizesample(in[i], dither ? tpdf(c, f) : 0.0, counts);
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(in.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(reference)->ArgNames({"dither"})->Arg(0)->Arg(1);

void fullscale(benchmark::State& state) {
    std::vector<std::int16_t> s(FRAMES * 2);
    std::mt19937 rng(5);
    // The cast keeps the low 16 bits, so all 65536 values are equally likely and each extreme
    // turns up about twice in 131072 samples.
    for (auto& v : s) v = static_cast<std::int16_t>(rng());
    for (auto _ : state) benchmark::DoNotOptimize(countfullscale(s.data(), s.size()));
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(s.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(fullscale);

}  // namespace

BENCHMARK_MAIN();
