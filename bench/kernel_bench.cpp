// ns per frame of the echo kernel, per kernel, layout, tap count and
// instruction-set path, beside the serial filter recurrence alone (the floor
// of one channel); and of whole jobs in memory, the serial driver against
// the threaded one per thread count (the plain kernel in parallel).
// Run: build/bin/kernel_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "support/inprocess.h"
#include "support/scratch.h"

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
    testing::kernelscratch x(r.p);
    const std::size_t half = r.outbuf.size() / 2;
    std::int32_t bc = 1;
    for (auto _ : state) {
        kernel::run(r.p, r.taps.data(), static_cast<std::int32_t>(r.taps.size()),
                    kernel::rings{r.inbuf.data(), r.outbuf.data(), BL, 2 * BL, bc}, r.s, x.get());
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

// A whole job in memory (no disc): stereo in and out, cross 30, 7 taps at
// 100 to 400 ms as bench/compare has them, 2^22 frames (95 s). threads 0 is
// the serial driver.
void wholejob(benchmark::State& state) {
    const auto threads = static_cast<std::int32_t>(state.range(0));
    const bool feedback = state.range(1) != 0;
    const float damp = state.range(2) != 0 ? 0.3F : 0.0F;
    constexpr std::int32_t frames = 1 << 22;
    std::vector<std::int16_t> input(2 * static_cast<std::size_t>(frames));
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 600.0);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double t = static_cast<double>(i / 2) / 44100.0;
        input[i] = static_cast<std::int16_t>(std::lround(6000.0 * std::sin(2 * M_PI * 220.0 * t) + noise(rng)));
    }
    const auto source = testing::bigendian(input);
    std::vector<echotap> taps;
    const double gains[] = {0.5, 0.4, 0.35, 0.3, 0.25, 0.2, 0.15};
    for (int j = 0; j < 7; ++j) {
        const auto d = static_cast<std::int32_t>(2 * std::lround((100 + 50 * j) * 44.1));
        taps.push_back({d, static_cast<float>(gains[j]), d, static_cast<float>(gains[j])});
    }
    for (auto _ : state) {
        state.PauseTiming();
        testing::inprocess run;
        run.host.logwrites = false;
        run.host.cores = threads;
        run.job.p.stereoin = run.job.p.stereoout = 1;
        run.job.p.dry = 100;
        run.job.p.tail = 1;
        run.job.p.cross = 30;
        run.job.p.damp = damp;
        run.job.p.feedback = feedback ? 50 : 0;
        run.job.p.dcdiv = 4410.0F;
        run.job.taps = taps;
        run.host.files["src"] = source;
        run.job.p.datalen = static_cast<std::int32_t>(source.size());
        run.host.files["dst"].reserve(source.size() + (1 << 20));
        state.ResumeTiming();
        run.run();
        if (run.host.text() != "Finished") state.SkipWithError("the job did not finish");
    }
    state.SetLabel(std::string(feedback ? "feedback" : "plain") + ", damp " + (damp != 0.0F ? "0.3, " : "0, ") +
                   (threads == 0 ? std::string("serial driver") : std::to_string(threads) + " threads"));
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate |
                                                                                     benchmark::Counter::kInvert);
}

void jobcases(benchmark::internal::Benchmark* b) {
    const auto hw = static_cast<std::int64_t>(std::thread::hardware_concurrency());
    for (int feedback : {0, 1}) {
        for (int damped : {0, 1}) {
            if (feedback != 0 && damped == 0) continue;
            for (std::int64_t t : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{4}, std::int64_t{8}, hw}) {
                if (t > hw) continue;
                if (feedback != 0 && t > 1 && t != hw) continue;  // one kernel thread whatever the count
                b->Args({t, feedback, damped});
            }
        }
    }
}

}  // namespace

BENCHMARK(wholejob)->Apply(jobcases)->ArgNames({"threads", "feedback", "damped"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(filteronly);
BENCHMARK(process)->Apply(cases)->ArgNames({"layout", "feedback", "taps", "path", "damped"});
BENCHMARK_MAIN();
