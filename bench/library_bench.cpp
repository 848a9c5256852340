// The cost of a render in the caller's process, for a short clip: one
// library render of 1 s of 16 kHz mono through two taps, against the kernel
// work alone (the same job's blocks through the kernel, nothing around it),
// and against a `vaultrine` process per clip (a WAV in, a WAV out) and the
// library's file render of the same.
// Interleaved round by round, each round begun one contender further on;
// medians and the paired ratios. Then a long render (60 s of 44.1 kHz
// stereo) on budgets of 1 to 8 threads, the same way; and 400 clips of 1 to
// 4 s of 16 kHz mono taken in turn by 1 to 8 renders at once, each on a
// thread of the caller's that lives through every round (as a pool's does),
// with no Python in the way: what the library itself scales to here.
//
//   build/bin/library_bench [ROUNDS] [VAULTRINE]
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/render/plan.h"
#include "kernel/kernel.h"
#include "lib/settings.h"
#include "support/scratch.h"
#include "vaultrine/vaultrine.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_ = std::chrono::steady_clock;

constexpr int RATE = 16000;
constexpr std::size_t FRAMES = 16000;
const char* const TAPS[] = {"125ms:0.5", "300ms:0.3,310ms:0.3"};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Seconds per call of `f`, over enough calls to last 20 ms.
double timed(const std::function<void()>& f) {
    int calls = 0;
    const auto start = clock_::now();
    double spent = 0;
    do {
        f();
        ++calls;
        spent = std::chrono::duration<double>(clock_::now() - start).count();
    } while (spent < 0.02);
    return spent / calls;
}

// The job's blocks through the kernel as the serial driver has them: the
// input and its ring-out's silence, block by block through the two halves.
struct kernelonly {
    vaultrine::jobparams p{};
    std::vector<vaultrine::echotap> taps;
    std::int32_t bl = 0;
    std::int64_t frames = 0;
    std::vector<std::int16_t> source, inbuf, outbuf, out;

    kernelonly(const vaultrine::network& n, const std::vector<std::int16_t>& in) {
        vaultrine::cli::request r = vaultrine::library::requestof(n.settings());
        r.files = {"clip", "out"};
        const auto s = vaultrine::cli::shapeof(r, "clip", std::pair(RATE, 1));
        vaultrine::cli::inputfacts f;
        f.rate = RATE;
        f.channels = 1;
        f.frames = static_cast<std::int64_t>(in.size());
        f.plain16 = true;
        const auto plan = vaultrine::cli::makeplan(r, s, &f);
        p = plan.job.p;
        taps = plan.job.taps;
        bl = plan.wl.bl;
        frames = plan.totalframes;
        source.assign(static_cast<std::size_t>(frames), 0);
        std::copy(in.begin(), in.end(), source.begin());
        inbuf.assign(2 * static_cast<std::size_t>(bl), 0);
        outbuf.assign(2 * static_cast<std::size_t>(bl), 0);
        out.assign(static_cast<std::size_t>(frames), 0);
    }

    void run(vaultrine::kernel::scratch& x) {
        vaultrine::kernel::state st;
        std::fill(outbuf.begin(), outbuf.end(), 0);
        const std::int64_t blocks = (frames + bl - 1) / bl;
        for (std::int64_t b = 0; b < blocks; ++b) {
            const auto half = static_cast<std::size_t>(b % 2) * static_cast<std::size_t>(bl);
            const std::int64_t from = b * bl;
            const std::int64_t now = std::min<std::int64_t>(bl, frames - from);
            std::copy_n(source.begin() + from, now, inbuf.begin() + static_cast<std::ptrdiff_t>(half));
            std::fill(inbuf.begin() + static_cast<std::ptrdiff_t>(half) + now,
                      inbuf.begin() + static_cast<std::ptrdiff_t>(half) + bl, 0);
            vaultrine::kernel::run(p, taps.data(), static_cast<std::int32_t>(taps.size()),
                                   {inbuf.data(), outbuf.data(), bl, 2 * bl, b % 2 == 0 ? 1 : 0}, st, x);
            std::copy_n(outbuf.begin() + static_cast<std::ptrdiff_t>(half), now, out.begin() + from);
            std::fill_n(outbuf.begin() + static_cast<std::ptrdiff_t>(half), bl, 0);
        }
    }
};

double processrun(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = clock_::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double spent = std::chrono::duration<double>(clock_::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "library_bench: %s failed\n", argv[0]);
        std::exit(2);
    }
    return spent;
}

// Seconds a round of `renders` threads taking the clips in turn, as a
// pool's threads take tasks, and dropping each output; the threads are made
// once and wait for each round.
std::vector<double> renderedatonce(const vaultrine::network& n, const std::vector<std::vector<std::int16_t>>& clips,
                                   int renders, int rounds) {
    std::barrier start(renders + 1), done(renders + 1);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < renders; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                start.arrive_and_wait();
                for (std::size_t i; (i = next++) < clips.size();) {
                    vaultrine::render(n, clips[i].data(), clips[i].size(), 1, RATE);
                }
                done.arrive_and_wait();
            }
        });
    }
    std::vector<double> seconds;
    for (int r = 0; r < rounds; ++r) {
        next = 0;
        const auto began = clock_::now();
        start.arrive_and_wait();
        done.arrive_and_wait();
        seconds.push_back(std::chrono::duration<double>(clock_::now() - began).count());
    }
    for (std::thread& t : threads) t.join();
    return seconds;
}

void concurrent(const vaultrine::network& n, int rounds) {
    std::mt19937 draw(1);
    std::uniform_real_distribution<double> length(1, 4);
    std::vector<std::vector<std::int16_t>> clips(400);
    for (std::vector<std::int16_t>& c : clips) {
        c.resize(static_cast<std::size_t>(RATE * length(draw)));
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int16_t>((i * 2654435761u >> 16) % 12001) - 6000;
    }
    const std::vector<int> renders = {1, 2, 4, 8};
    std::vector<std::vector<double>> times(renders.size());
    // A set of rounds a configuration, the configurations in turn, begun one
    // further on each time: their threads then live through their rounds.
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t j = 0; j < renders.size(); ++j) {
            const std::size_t c = (j + static_cast<std::size_t>(r)) % renders.size();
            const std::vector<double> s = renderedatonce(n, clips, renders[c], 5);
            times[c].push_back(median(s));
        }
    }
    std::printf("\n400 clips of 1 to 4 s of 16 kHz mono, the same taps, renders at once on threads that last\n");
    std::printf("%-20s %12s %16s\n", "", "a clip", "of linear");
    for (std::size_t c = 0; c < renders.size(); ++c) {
        std::vector<double> share;
        for (int r = 0; r < rounds; ++r) {
            share.push_back(times[0][static_cast<std::size_t>(r)] / times[c][static_cast<std::size_t>(r)] / renders[c]);
        }
        std::printf("%d render%s at once %9.1f us %16.2f\n", renders[c], renders[c] == 1 ? " " : "s",
                    median(times[c]) / static_cast<double>(clips.size()) * 1e6, median(share));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string command =
        argc > 2 ? argv[2] : (fs::canonical("/proc/self/exe").parent_path() / "vaultrine").string();

    std::vector<std::int16_t> clip(FRAMES);
    for (std::size_t i = 0; i < FRAMES; ++i) {
        const double env = (i % 4000) < 200 ? 1.0 : 0.25;
        clip[i] = static_cast<std::int16_t>(std::lround(env * 16000.0 * std::sin(0.07 * static_cast<double>(i))));
    }
    vaultrine::network n;
    for (const char* t : TAPS) n.tap(t);

    kernelonly k(n, clip);
    vaultrine::testing::kernelscratch x(k.p);
    const vaultrine::result once = vaultrine::render(n, clip.data(), FRAMES, 1, RATE);
    k.run(x.get());
    if (once.samples != k.out) {
        std::fprintf(stderr, "library_bench: the kernel alone does not give the render's samples\n");
        return 2;
    }

    char dir[] = "/tmp/vaultrine-librarybench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    const std::string in = std::string(dir) + "/clip.wav", out = std::string(dir) + "/out.wav";
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    sf_writef_short(f, clip.data(), static_cast<sf_count_t>(FRAMES));
    sf_close(f);
    std::vector<std::string> args = {command, "-q"};
    for (const char* t : TAPS) {
        args.emplace_back("--tap");
        args.emplace_back(t);
    }
    args.push_back(in);
    args.push_back(out);

    const std::vector<std::pair<const char*, std::function<double()>>> contenders = {
        {"render, 1 thread", [&] { return timed([&] { vaultrine::render(n, clip.data(), FRAMES, 1, RATE); }); }},
        {"render, 4 threads",
         [&] {
             vaultrine::options o;
             o.threads = 4;
             return timed([&] { vaultrine::render(n, clip.data(), FRAMES, 1, RATE, o); });
         }},
        {"kernel alone", [&] { return timed([&] { k.run(x.get()); }); }},
        {"file render",
         [&] { return timed([&] { vaultrine::renderfile(n, in, std::string(dir) + "/library.wav"); }); }},
        {"vaultrine process", [&] { return processrun(args); }},
    };
    const std::size_t m = contenders.size();
    std::vector<std::vector<double>> times(m);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t c = (j + static_cast<std::size_t>(r)) % m;
            times[c].push_back(contenders[c].second());
        }
    }
    fs::remove_all(dir);

    std::printf("1 s of 16 kHz mono, taps %s and %s: %lld frames out (block %d), %d rounds\n", TAPS[0], TAPS[1],
                static_cast<long long>(once.frames), k.bl, rounds);
    std::printf("%-20s %12s %16s %16s\n", "", "median", "/ kernel alone", "/ render, 1 th.");
    for (std::size_t c = 0; c < m; ++c) {
        std::vector<double> tokernel, torender;
        for (int r = 0; r < rounds; ++r) {
            tokernel.push_back(times[c][static_cast<std::size_t>(r)] / times[2][static_cast<std::size_t>(r)]);
            torender.push_back(times[c][static_cast<std::size_t>(r)] / times[0][static_cast<std::size_t>(r)]);
        }
        std::printf("%-20s %9.1f us %16.2f %16.2f\n", contenders[c].first, median(times[c]) * 1e6, median(tokernel),
                    median(torender));
    }

    const std::size_t longframes = 44100 * 60;
    std::vector<std::int16_t> longclip(longframes * 2);
    for (std::size_t i = 0; i < longclip.size(); ++i) {
        longclip[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(0.011 * static_cast<double>(i / 2 + (i % 2) * 7))));
    }
    const std::vector<int> budgets = {1, 2, 4, 8};
    std::vector<std::vector<double>> longtimes(budgets.size());
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t j = 0; j < budgets.size(); ++j) {
            const std::size_t c = (j + static_cast<std::size_t>(r)) % budgets.size();
            vaultrine::options o;
            o.threads = budgets[c];
            const auto start = clock_::now();
            vaultrine::render(n, longclip.data(), longframes, 2, 44100, o);
            longtimes[c].push_back(std::chrono::duration<double>(clock_::now() - start).count());
        }
    }
    std::printf("\n60 s of 44.1 kHz stereo, the same taps\n%-20s %12s %16s\n", "", "median", "/ 1 thread");
    for (std::size_t c = 0; c < budgets.size(); ++c) {
        std::vector<double> ratio;
        for (int r = 0; r < rounds; ++r) {
            ratio.push_back(longtimes[c][static_cast<std::size_t>(r)] / longtimes[0][static_cast<std::size_t>(r)]);
        }
        std::printf("render, %d thread%s %9.2f ms %16.2f\n", budgets[c], budgets[c] == 1 ? " " : "s",
                    median(longtimes[c]) * 1e3, median(ratio));
    }
    concurrent(n, rounds);
    return 0;
}
