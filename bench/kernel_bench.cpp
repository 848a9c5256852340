// ns per frame of the echo kernel, per kernel, layout, tap count and
// instruction-set path, beside the serial filter recurrence alone (the floor
// of one channel). Run: build/bin/kernel_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "control/jobfile.h"
#include "kernel/kernel.h"

namespace {

using namespace vaultrine;

constexpr std::int32_t BL = 32768;  // frames per block: delays up to ~370 ms of stereo at 44.1 kHz

enum layoutcase { MONO, MONOTOSTEREO, CROSSED, SEPARATE };
const char* const layoutnames[] = {"mono", "mono-to-stereo", "cross-mixed", "separate"};

struct rig {
    jobparams p{};
    std::vector<echotap> taps;
    std::vector<std::int16_t> inbuf, outbuf;
    kernel::state s;

    rig(int layout, bool feedback, int ntaps, float damp) {
        p.stereoout = layout == MONO ? 0 : 1;
        p.stereoin = layout == CROSSED || layout == SEPARATE ? 1 : 0;
        p.separate = layout == SEPARATE ? 1 : 0;
        p.cross = 30;
        p.dry = 100;
        p.damp = damp;
        p.feedback = feedback ? 50 : 0;
        p.dcdiv = 1000.0F;
        const int och = p.stereoout + 1;
        inbuf.resize(static_cast<std::size_t>(2 * BL) << p.stereoin);
        outbuf.assign(static_cast<std::size_t>(2 * BL) * static_cast<std::size_t>(och), 0);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0.0, 600.0);
        for (std::size_t i = 0; i < inbuf.size(); ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            inbuf[i] = static_cast<std::int16_t>(std::lround(6000.0 * std::sin(2 * M_PI * 220.0 * t) +
                                                             3000.0 * std::sin(2 * M_PI * 331.0 * t) + noise(rng)));
        }
        // Delays from an eighth of the block to its end, the largest last; gains fall off.
        for (int j = 0; j < ntaps; ++j) {
            const std::int32_t d = BL / 8 + static_cast<std::int32_t>((static_cast<std::int64_t>(BL - 1 - BL / 8) * (j + 1)) / ntaps);
            const float g = 0.5F * std::pow(0.9F, static_cast<float>(j)) / static_cast<float>(ntaps > 8 ? 4 : 1);
            taps.push_back({d - (d % och) + (j % 2 == 1 && och == 2 ? 1 : 0), g, d - (d % och), g * 0.9F});
        }
        taps.back().ldelay = BL - 1;
    }
};

// Seconds per frame, shown with its SI prefix (n = ns per frame).
void perframe(benchmark::State& state) {
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(BL), benchmark::Counter::kIsIterationInvariantRate |
                                                                                  benchmark::Counter::kInvert);
}

void process(benchmark::State& state) {
    const int layout = static_cast<int>(state.range(0));
    const bool feedback = state.range(1) != 0;
    const int ntaps = static_cast<int>(state.range(2));
    const auto p = static_cast<kernel::path>(state.range(3));
    const float damp = state.range(4) != 0 ? 0.3F : 0.0F;
    if (!kernel::usepath(p)) {
        state.SkipWithError("path not available on this machine");
        return;
    }
    rig r(layout, feedback, ntaps, damp);
    const std::size_t half = r.outbuf.size() / 2;
    std::int32_t bc = 1;
    for (auto _ : state) {
        kernel::run(r.p, r.taps.data(), static_cast<std::int32_t>(r.taps.size()),
                    kernel::rings{r.inbuf.data(), r.outbuf.data(), BL, 2 * BL, bc}, r.s);
        // As the block output does: the finished half is cleared for reuse.
        std::fill_n(r.outbuf.begin() + static_cast<std::ptrdiff_t>(bc != 0 ? 0 : half), half, std::int16_t{0});
        bc = bc == 0 ? 1 : 0;
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(feedback ? "feedback " : "plain ") + layoutnames[layout] + ", " +
                   std::to_string(ntaps) + " taps, damp " + (damp != 0.0F ? "0.3, " : "0, ") + kernel::nameof(p));
    perframe(state);
}

// The serial recurrence alone: what no kernel can beat for one channel.
void filteronly(benchmark::State& state) {
    std::vector<double> x(BL);
    std::vector<double> q(BL);
    for (std::int32_t i = 0; i < BL; ++i) x[static_cast<std::size_t>(i)] = (i * 7919) % 20000 - 10000;
    double damp = 0.3;
    benchmark::DoNotOptimize(damp);
    double al = 0.0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            al = x[i] - (x[i] - al) * damp;
            q[i] = al;
        }
        benchmark::DoNotOptimize(q.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("filter recurrence only, one channel");
    perframe(state);
}

void cases(benchmark::internal::Benchmark* b) {
    for (int feedback : {0, 1}) {
        for (int layout : {MONO, MONOTOSTEREO, CROSSED, SEPARATE}) {
            for (int taps : {1, 8, 64}) {
                // damp 0.3 runs the filter recurrence; 0, the default, passes the input through.
                for (int damped : {1, 0}) {
                    for (int p : {0, 1, 2, 3}) b->Args({layout, feedback, taps, p, damped});
                }
            }
        }
    }
}

}  // namespace

BENCHMARK(filteronly);
BENCHMARK(process)->Apply(cases)->ArgNames({"layout", "feedback", "taps", "path", "damped"});
BENCHMARK_MAIN();
