// Time to work out a ring-out before a job starts, for networks from a plain
// one to one that rings to the 30 s cap. Run: build/bin/tail_bench
#include <benchmark/benchmark.h>

#include <vector>

#include "cli/network.h"
#include "cli/tail.h"

namespace {

using namespace vaultrine;
using namespace vaultrine::cli;

// Each table row describes an echo network in the command's tap notation with its feedback,
// damping and cross settings. The benchmark takes a row by index, parses and converts its taps,
// fills in the job parameters, and then times only the ring-out calculation, repeated on the same
// input. The length found is reported beside the time, so cost can be read against tail length.
struct netcase {
    const char* name;
    std::vector<const char*> taps;
    int feedback;
    float damp;
    int cross;
    bool stereoin;
};

const netcase cases[] = {
    {"plain, 7 taps",
     {"100ms:0.3", "150ms:0.3", "200ms:0.3", "250ms:0.3", "300ms:0.3", "350ms:0.3", "400ms:0.3"},
     0,
     0.3F,
     0,
     true},
    {"feedback 20, about 2 s", {"180ms:0.5", "240ms:0.3:x"}, 20, 0.3F, 30, true},
    {"feedback 40, about 4 s", {"180ms:0.6", "240ms:0.3:x"}, 40, 0.3F, 30, true},
    {"canyon", {"430ms:0.55,510ms:0.55", "1210ms:0.3:x"}, 50, 0.5F, 0, true},
    {"mono-to-stereo, feedback 60", {"250ms:0.5,330ms:0.5"}, 60, 0.2F, 0, false},
    {"loop 0.99: to the 30 s cap", {"300ms:0.99"}, 100, 0.0F, 30, true},
    {"loop 1.0: never dies", {"300ms:1.0"}, 100, 0.0F, 30, true},
};

void ringout(benchmark::State& state) {
    const netcase& c = cases[state.range(0)];
    const double rate = 48000;
    network n;
    for (const char* t : c.taps) n.taps.push_back(parsetap(t));
    jobparams p{};
    p.feedback = c.feedback;
    p.dry = 100;
    p.damp = c.damp;
    p.cross = c.cross;
    p.stereoin = c.stereoin ? 1 : 0;
    p.stereoout = 1;
    p.dcdiv = defaultdcdiv(rate);
    // Converted here, once, so that parsing and conversion stay out of the timed loop.
    const auto taps = toworker(n, rate, true).taps;
    // The qualifier is needed: plain ringout would name this function, not the type.
    cli::ringout r;
    for (auto _ : state) {
        r = tail(p, taps, rate);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(c.name);
    state.counters["tail_s"] = static_cast<double>(r.frames) / rate;
}
// DenseRange includes its upper end, hence the - 1: seven rows give indices 0 to 6, and a new row
// is picked up by itself.
BENCHMARK(ringout)->DenseRange(0, std::size(cases) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
