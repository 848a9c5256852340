// The costs on the way to OUTPUT: ns per frame of resampling (libsoxr, as
// -r runs it) with the dither back to 16 or 24 bits, and of looking for
// the last sound in a piece of silence, the writer's work on a ring-out
// it cuts. Run: build/bin/output_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "cli/quantize.h"
#include "cli/render/stages.h"
#include "cli/resample.h"

namespace {

using namespace vaultrine::cli;

constexpr std::int64_t FRAMES = 131072;  // one piece of the writer's, in stereo

std::vector<std::int16_t> music() {
    std::vector<std::int16_t> v(static_cast<std::size_t>(FRAMES * 2));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(12000.0 * std::sin(0.013 * i) * std::sin(0.0007 * i));
    return v;
}

void resample(benchmark::State& state) {
    const int outrate = static_cast<int>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    const auto in = music();
    resampler r(44100, outrate, 2);
    std::vector<double> levels;
    std::vector<std::int16_t> narrow;
    std::vector<std::int32_t> wide;
    quantizer q16(2, true);
    widequantizer q24(2, bits == 16 ? 24 : bits, true);
    for (auto _ : state) {
        levels.clear();
        r.push(in.data(), FRAMES, levels);
        const std::size_t frames = levels.size() / 2;
        if (bits == 16) {
            narrow.resize(levels.size());
            q16.convert(levels.data(), narrow.data(), frames);
            benchmark::DoNotOptimize(narrow.data());
        } else {
            wide.resize(levels.size());
            q24.convert(levels.data(), wide.data(), frames);
            benchmark::DoNotOptimize(wide.data());
        }
        benchmark::ClobberMemory();
    }
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(FRAMES),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(resample)->ArgNames({"to", "bits"})->Args({48000, 16})->Args({48000, 24})->Args({96000, 16})->Args({22050, 16});

void lastsound(benchmark::State& state) {
    const std::vector<std::int16_t> silence(static_cast<std::size_t>(FRAMES * 2), 0);
    for (auto _ : state) benchmark::DoNotOptimize(soundingframes(silence.data(), FRAMES, 2));
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(FRAMES),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(lastsound);

}  // namespace

BENCHMARK_MAIN();
