// A stream's memory does not grow with its input: minutes of stereo pushed
// piece by piece (made as they go, never held whole), each push's output
// checked and dropped, and what the process holds meanwhile counted: every
// byte of the heap that operator new gives (this binary's own, so that any
// container that keeps what it was given is seen), and the rise of the peak
// resident size, which takes in the worker's rings and threads as well.
// The same bound holds for 1 minute and for 8, far below either's input.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "vaultrine/vaultrine.hpp"

namespace {

std::atomic<std::int64_t> livebytes{0};
std::atomic<std::int64_t> mostbytes{0};

void* counted(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t now = livebytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    for (std::int64_t most = mostbytes.load(std::memory_order_relaxed);
         now > most && !mostbytes.compare_exchange_weak(most, now, std::memory_order_relaxed);) {
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (p == nullptr) return;
    livebytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace vaultrine::testing {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VAULTRINE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VAULTRINE_ASAN)
// The sanitizer keeps freed memory in quarantine: resident size tells
// nothing about what is held.
constexpr bool RESIDENTTELLS = false;
#else
constexpr bool RESIDENTTELLS = true;
#endif

constexpr int RATE = 44100;
constexpr std::size_t PIECE = 4096;  // frames a push
constexpr std::int64_t MINUTE = 60LL * RATE;

// Frame i of a stereo signal that never repeats within the run: tones
// drifting in pitch and a noise, so that the echo's output is never
// silence.
void signal(std::int64_t from, std::size_t frames, std::int16_t* to) {
    for (std::size_t k = 0; k < frames; ++k) {
        const auto i = static_cast<double>(from + static_cast<std::int64_t>(k));
        auto noise = static_cast<std::uint32_t>((from + static_cast<std::int64_t>(k)) * 2654435761U);
        noise ^= noise >> 15;
        const double drift = 0.02 + 0.01 * std::sin(i / 300000.0);
        to[2 * k] = static_cast<std::int16_t>(std::lround(9000.0 * std::sin(drift * i)) + (noise & 1023) - 512);
        to[2 * k + 1] = static_cast<std::int16_t>(std::lround(7000.0 * std::sin(1.7 * drift * i)) - (noise >> 22) + 512);
    }
}

struct fnv {
    std::uint64_t h = 1469598103934665603ULL;
    void add(const std::int16_t* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ static_cast<std::uint16_t>(s[i])) * 1099511628211ULL;
        }
    }
};

long peakresidentkib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct streamed {
    std::int64_t heldbytes = 0;   // the heap's rise at its highest while the input was pushed
    long residentkib = 0;         // the peak resident size's rise
    std::uint64_t firstminute = 0;  // the output's first minute
    std::uint64_t whole = 0;        // all of it
    std::int64_t frames = 0;
};

vaultrine::network echo() {
    vaultrine::network n;
    n.tap("250ms:0.5").tap("1/8:0.4").set("bpm", 100).set("feedback", 40).set("damp", 0.3);
    return n;
}

streamed run(std::int64_t frames, int threads) {
    streamed out;
    fnv first, whole;
    std::int64_t given = 0;  // output frames handed back
    const auto keep = [&](const std::int16_t* s, std::size_t samples) {
        const std::size_t inminute = given < MINUTE ? std::min<std::size_t>(samples, static_cast<std::size_t>(MINUTE - given) * 2) : 0;
        first.add(s, inminute);
        whole.add(s, samples);
        given += static_cast<std::int64_t>(samples / 2);
    };
    std::vector<std::int16_t> piece(PIECE * 2);
    const long residentbefore = peakresidentkib();
    const std::int64_t heapbefore = livebytes.load();
    {
        vaultrine::options o;
        o.threads = threads;
        vaultrine::stream s(echo(), 2, RATE, o);
        // From here: making the plan holds the ring-out's model for a while
        // (the network's, not the input's), as finish() does again.
        mostbytes.store(livebytes.load());
        for (std::int64_t at = 0; at < frames;) {
            const auto now = static_cast<std::size_t>(std::min<std::int64_t>(PIECE, frames - at));
            signal(at, now, piece.data());
            const std::vector<std::int16_t> back = s.push(piece.data(), now);
            at += static_cast<std::int64_t>(now);
            EXPECT_EQ(back.size() % 2, 0U);
            keep(back.data(), back.size());
            EXPECT_LE(given, at) << "output before its input";
        }
        out.heldbytes = mostbytes.load() - heapbefore;
        const vaultrine::result rest = s.finish();
        keep(rest.samples.data(), rest.samples.size());
        out.frames = rest.frames;
        EXPECT_EQ(given, rest.frames);
    }
    out.residentkib = peakresidentkib() - residentbefore;
    out.firstminute = first.h;
    out.whole = whole.h;
    return out;
}

TEST(stream_memory, minutes_of_input_are_held_in_the_same_bound_as_one) {
    // 8 minutes of 44.1 kHz stereo are 85 MB of input, 1 minute 10.6 MB;
    // the stream holds its input room (64 Ki samples), the output one push
    // finds, and the driver's rings, which are the network's, not the
    // input's.
    constexpr std::int64_t HEAPBOUND = 4 << 20;
    constexpr long RESIDENTBOUNDKIB = 4 << 10;
    std::vector<streamed> ones;
    for (const int threads : {2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // The peak resident size only grows: a run's rise is what it takes
        // beyond the runs before. A short one first takes what any stream
        // takes the first time (its code's pages, its threads' stacks), then
        // each length must stay within the bound past the one before it.
        run(RATE * 5, threads);
        const streamed one = run(MINUTE, threads);
        const streamed eight = run(8 * MINUTE, threads);
        for (const auto& [name, r, input] : {std::tuple{"1 minute", one, MINUTE}, std::tuple{"8 minutes", eight, 8 * MINUTE}}) {
            std::printf("[ memory   ] %s, %d threads: %lld bytes of input, the heap rose by %lld bytes at most, the peak "
                        "resident size by %ld KiB\n",
                        name, threads, static_cast<long long>(input * 4), static_cast<long long>(r.heldbytes), r.residentkib);
            EXPECT_LT(r.heldbytes, HEAPBOUND) << name;
            if (RESIDENTTELLS) {
                EXPECT_LT(r.residentkib, RESIDENTBOUNDKIB) << name;
            }
        }
        // The same output where the inputs are the same.
        EXPECT_EQ(eight.firstminute, one.firstminute);
        ones.push_back(one);
    }
    // And the render's, made whole (after the runs: it holds its minute).
    std::vector<std::int16_t> in(static_cast<std::size_t>(MINUTE) * 2);
    signal(0, static_cast<std::size_t>(MINUTE), in.data());
    const vaultrine::result whole = vaultrine::render(echo(), in.data(), static_cast<std::size_t>(MINUTE), 2, RATE);
    fnv h;
    h.add(whole.samples.data(), whole.samples.size());
    for (const streamed& one : ones) {
        EXPECT_EQ(one.whole, h.h) << "the stream's output is not the render's";
        EXPECT_EQ(one.frames, whole.frames);
    }
}

}  // namespace
}  // namespace vaultrine::testing
