// The fast kernels against the reference, bit for bit, over thousands of
// random halves with hostile settings, on every instruction-set path this
// machine has.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "kernel/layouts.h"
#include "support/halfrig.h"
#include "support/scratch.h"

namespace vaultrine::testing {
namespace {

constexpr float finf = std::numeric_limits<float>::infinity();
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
constexpr double dinf = std::numeric_limits<double>::infinity();

struct randomizer {
    std::mt19937 rng;
    explicit randomizer(std::uint32_t seed) : rng(seed) {}
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    template <class T>
    T oneof(std::initializer_list<T> values) {
        return *(values.begin() + pick(0, static_cast<int>(values.size()) - 1));
    }

    float gain() {
        if (chance(15)) return oneof({0.0F, -0.0F, 1.0F, -1.0F, 0.1F, 3.0F, 65536.5F, 1e9F, -1e9F, 1e38F, finf, -finf, fnan});
        return static_cast<float>(pick(-2000, 2000)) / 997.0F;
    }
    float damp() {
        if (chance(20)) return 0.0F;  // the common setting, with its own fast path
        if (chance(20)) return oneof({-0.0F, 1.0F, -1.0F, 2.0F, 1e10F, -1e-10F, finf, fnan});
        return static_cast<float>(pick(0, 1000)) / 1000.0F;
    }
    std::int32_t percent() {
        if (chance(15)) return oneof<std::int32_t>({0, 100, -100, 65535, 65536, 6553500, INT32_MAX, INT32_MIN});
        return pick(-150, 150);
    }
    float dcdiv() {
        if (chance(15)) return oneof({finf, -finf, 1e-30F, -1.0F, 0.5F, 3e38F});
        return static_cast<float>(pick(1, 5000)) * (chance(20) ? -1.0F : 1.0F);
    }
    double statevalue() {
        if (chance(10)) return oneof({0.0, -0.0, 40000.0, -1e12, 1e300, dinf, -dinf});
        return static_cast<double>(pick(-40000, 40000)) / 7.0;
    }
    std::int16_t sample() {
        if (chance(10)) return oneof<std::int16_t>({0, 32767, -32768, 1, -1});
        return static_cast<std::int16_t>(pick(-32768, 32767));
    }
};

const layoutname layouts[] = {layoutname::mono, layoutname::monodownmix, layoutname::monotostereo,
                              layoutname::crossed, layoutname::separate};

halfrig randomcase(randomizer& r, bool feedback) {
    const layoutname l = layouts[r.pick(0, 4)];
    // Echo-like sets keep every tap at least some frames away (but for the
    // odd same-frame tap), where the fast kernels' preconditions hold.
    const bool echolike = r.chance(60);
    const std::int32_t bl = 1 << r.pick(echolike ? 6 : 1, 11);
    halfrig h(l, r.chance(50), bl);
    h.p.feedback = feedback ? (r.chance(70) ? r.pick(-150, 150) | 1 : r.percent() | 1) : 0;
    h.p.dry = r.chance(25) ? r.oneof<std::int32_t>({0, 100}) : r.percent();  // the defaults have fast paths
    h.p.cross = r.percent();
    h.p.damp = r.damp();
    h.p.dcdiv = r.dcdiv();
    for (auto& v : h.inbuf) v = r.sample();
    for (auto& v : h.outbuf) v = r.sample();
    h.s = {r.statevalue(), r.statevalue(), r.statevalue(), r.statevalue()};
    const int taps = r.chance(10) ? r.pick(30, 70) : r.pick(1, 8);
    for (int j = 0; j < taps; ++j) {
        // Delay 0, the last position of the block (targets that wrap), coinciding, or anything.
        const auto delay = [&] {
            if (r.chance(echolike ? 3 : 15)) return r.pick(0, 1);
            if (r.chance(15)) return bl - 1;
            if (r.chance(10) && !h.taps.empty()) return h.taps.back().ldelay;
            return r.pick(echolike ? 40 : 0, bl - 1);
        };
        const std::int32_t ld = delay();
        h.taps.push_back({ld, r.gain(), r.chance(30) ? ld : delay(), r.gain()});
    }
    return h;
}

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

kernel::rings ringsof(halfrig& h) {
    return kernel::rings{h.inbuf.data(), h.outbuf.data(), h.bl, 2 * h.bl, h.first ? 1 : 0};
}

// The half through the reference and through the kernel the worker runs:
// the same output and the same state, to the bit.
void matchesreference(const halfrig& start) {
    halfrig want = start;
    halfrig got = start;
    const auto noe = static_cast<std::int32_t>(start.taps.size());
    kernelscratch x(got.p);
    kernel::reference(want.p, want.taps.data(), noe, ringsof(want), want.s);
    kernel::run(got.p, got.taps.data(), noe, ringsof(got), got.s, x.get());
    ASSERT_EQ(got.outbuf, want.outbuf);
    ASSERT_TRUE(samebits(got.s.al, want.s.al)) << got.s.al << " vs " << want.s.al;
    ASSERT_TRUE(samebits(got.s.ar, want.s.ar)) << got.s.ar << " vs " << want.s.ar;
    ASSERT_TRUE(samebits(got.s.divl, want.s.divl)) << got.s.divl << " vs " << want.s.divl;
    ASSERT_TRUE(samebits(got.s.divr, want.s.divr)) << got.s.divr << " vs " << want.s.divr;
}

void compare(kernel::path p, bool feedback, int cases, std::uint32_t seed) {
    ASSERT_TRUE(kernel::usepath(p));
    randomizer r(seed);
    for (int n = 0; n < cases; ++n) {
        const halfrig h = randomcase(r, feedback);
        SCOPED_TRACE(std::string(nameof(h.l)) + (h.first ? " first" : " second") + " half, case " +
                     std::to_string(n) + ", bl " + std::to_string(h.bl));
        ASSERT_NO_FATAL_FAILURE(matchesreference(h));
    }
}

// Long plain halves at damps that forget fast, where the filter runs in
// lanes from guessed states: music-like noise, and digital silence after
// sound, where a guess from 0.0 is wrong and its lane must be run again.
void comparelanes(kernel::path p, int cases, std::uint32_t seed) {
    ASSERT_TRUE(kernel::usepath(p));
    randomizer r(seed);
    for (int n = 0; n < cases; ++n) {
        halfrig h(layouts[r.pick(0, 4)], r.chance(50), 1 << r.pick(12, 14));
        h.p.dry = r.chance(50) ? 100 : r.percent();
        h.p.cross = r.percent();
        h.p.damp = r.chance(50) ? r.oneof({0.05F, 0.2F, 0.3F, -0.3F, 0.45F}) : static_cast<float>(r.pick(1, 500)) / 1000.0F;
        const bool silences = r.chance(50);
        for (std::size_t i = 0; i < h.inbuf.size(); ++i) {
            const bool quiet = silences && (i / 700) % 3 == 1;
            h.inbuf[i] = quiet ? 0 : r.sample();
        }
        for (auto& v : h.outbuf) v = r.sample();
        h.s = {r.statevalue(), r.statevalue(), 0.0, 0.0};
        const int taps = r.pick(1, 6);
        for (int j = 0; j < taps; ++j) {
            const std::int32_t ld = r.pick(40, h.bl - 1);
            h.taps.push_back({ld, r.gain(), r.chance(50) ? ld : r.pick(40, h.bl - 1), r.gain()});
        }
        SCOPED_TRACE(std::string(nameof(h.l)) + ", case " + std::to_string(n) + ", bl " + std::to_string(h.bl) +
                     ", damp " + std::to_string(h.p.damp) + (silences ? ", silences" : ""));
        ASSERT_NO_FATAL_FAILURE(matchesreference(h));
    }
}

}  // namespace
}  // namespace vaultrine::testing

namespace vaultrine::kernel {
void PrintTo(path p, std::ostream* os) { *os << nameof(p); }
}  // namespace vaultrine::kernel

namespace vaultrine::testing {
namespace {

// A truncation in (-1, 0) is +0 by the worker's rule (through an integer), never
// -0: here every output truncates -0.5 to 0, and the DC estimate, -0 before,
// must become +0 (+0 / dcdiv + -0) exactly as in the reference.
void signofzero(kernel::path p) {
    ASSERT_TRUE(kernel::usepath(p));
    for (layoutname l : {layoutname::mono, layoutname::crossed, layoutname::separate}) {
        halfrig want(l, true, 64);
        want.p.feedback = 10;
        want.p.dry = 50;
        want.p.dcdiv = 1.0F;
        want.s.divl = want.s.divr = -0.0;
        want.taps = {{40, 0.5F, 40, 0.5F}};
        for (std::int32_t f = 0; f < 64; ++f) want.input(f, -1);
        halfrig got = want;
        kernelscratch x(got.p);
        kernel::reference(want.p, want.taps.data(), 1, ringsof(want), want.s);
        kernel::run(got.p, got.taps.data(), 1, ringsof(got), got.s, x.get());
        EXPECT_FALSE(std::signbit(want.s.divl)) << nameof(l);
        EXPECT_TRUE(samebits(got.s.divl, want.s.divl)) << nameof(l) << ": " << got.s.divl;
        EXPECT_EQ(got.outbuf, want.outbuf);
    }
}

// Runs `f` on a thread of its own whose stack is `bytes`, as a caller's
// thread may have; false when there is no such thread.
bool onstackof(std::size_t bytes, const std::function<void()>& f) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t t;
    const auto body = [](void* fn) -> void* {
        (*static_cast<const std::function<void()>*>(fn))();
        return nullptr;
    };
    const bool started = pthread_attr_setstacksize(&attr, bytes) == 0 &&
                         pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&f)) == 0;
    pthread_attr_destroy(&attr);
    return started && pthread_join(t, nullptr) == 0;
}

// What a 128 KiB stack leaves the kernels: their chunks' arrays must be in
// the scratch. Taps far enough apart for whole chunks of the feedback kernel.
void onasmallstack(kernel::path p) {
    ASSERT_TRUE(kernel::usepath(p));
    for (const layoutname l : layouts) {
        for (const std::int32_t feedback : {0, 50}) {
            SCOPED_TRACE(std::string(nameof(l)) + (feedback != 0 ? ", feedback" : ", plain"));
            halfrig start(l, true, 16384);
            start.p.feedback = feedback;
            start.p.dry = 100;
            start.p.cross = 30;
            start.p.damp = 0.3F;
            start.p.dcdiv = 4410.0F;
            for (std::size_t i = 0; i < start.inbuf.size(); ++i) {
                start.inbuf[i] = static_cast<std::int16_t>(12000.0 * std::sin(static_cast<double>(i) * 0.01));
            }
            start.taps = {{9000, 0.5F, 8999, -0.4F}, {12001, 0.3F, 12000, 0.3F}, {16383, 0.2F, 16300, 0.25F}};
            const auto noe = static_cast<std::int32_t>(start.taps.size());
            halfrig want = start;
            halfrig got = start;
            kernel::reference(want.p, want.taps.data(), noe, ringsof(want), want.s);

            // The plain kernel apart from the frames before: a stretch of the whole input ring.
            const int och = start.p.stereoout + 1;
            const std::int32_t frames = 2 * start.bl;
            std::vector<std::int16_t> wantwet(static_cast<std::size_t>(2 * frames * och), 0);
            std::vector<std::int16_t> gotwet = wantwet;
            kernel::state wantstretch;
            kernel::state gotstretch;
            if (feedback == 0) {
                kernel::scatterplain(start.p, start.taps.data(), noe,
                                     kernel::stretch{start.inbuf.data(), wantwet.data(), nullptr, frames, 2 * frames},
                                     wantstretch);
            }

            kernelscratch x(start.p);
            ASSERT_TRUE(onstackof(128 << 10, [&] {
                kernel::run(got.p, got.taps.data(), noe, ringsof(got), got.s, x.get());
                if (feedback == 0) {
                    kernel::scatter(start.p, start.taps.data(), noe,
                                    kernel::stretch{start.inbuf.data(), gotwet.data(), nullptr, frames, 2 * frames},
                                    gotstretch, x.get());
                }
            }));
            EXPECT_EQ(got.outbuf, want.outbuf);
            EXPECT_TRUE(samebits(got.s.al, want.s.al) && samebits(got.s.ar, want.s.ar) &&
                        samebits(got.s.divl, want.s.divl) && samebits(got.s.divr, want.s.divr));
            EXPECT_EQ(gotwet, wantwet);
            EXPECT_TRUE(samebits(gotstretch.al, wantstretch.al) && samebits(gotstretch.ar, wantstretch.ar));
        }
    }
}

class fastpath : public ::testing::TestWithParam<kernel::path> {
protected:
    void TearDown() override { kernel::usepath(kernel::availablepaths().back()); }
};

TEST_P(fastpath, plain_kernel_matches_the_reference) { compare(GetParam(), false, 4000, 1); }
TEST_P(fastpath, feedback_kernel_matches_the_reference) { compare(GetParam(), true, 4000, 2); }
TEST_P(fastpath, truncation_gives_positive_zero) { signofzero(GetParam()); }
TEST_P(fastpath, plain_kernel_with_its_filter_in_lanes_matches_the_reference) { comparelanes(GetParam(), 300, 4); }
TEST_P(fastpath, kernels_run_on_a_small_stack) { onasmallstack(GetParam()); }

// The feedback kernel's serial path divides only where the reciprocal is not
// exact: never for the divisors users give, a tenth of a sample rate, of
// either sign (the command suggests the other sign where the DC guard runs away).
TEST_P(fastpath, the_dc_step_takes_the_reciprocal_of_usual_divisors) {
    ASSERT_TRUE(kernel::usepath(GetParam()));
    // The paths built for fused multiply-adds; the baseline one may be too, by the build's flags.
    if (GetParam() == kernel::path::avx2 || GetParam() == kernel::path::avx512) {
        for (const float rate : {8000.0F, 11025.0F, 22050.0F, 44100.0F, 48000.0F, 88200.0F, 96000.0F, 192000.0F}) {
            for (const float sign : {1.0F, -1.0F}) {
                const float dcdiv = sign * rate / 10.0F;
                EXPECT_TRUE(kernel::reciprocaldcstep(dcdiv)) << dcdiv;
            }
        }
        for (const float odd : {1.0F, -1.0F, 0.5F, 3.3F, -40.595F, 1e-30F}) EXPECT_TRUE(kernel::reciprocaldcstep(odd)) << odd;
    }
    if (GetParam() == kernel::path::reference) {
        EXPECT_FALSE(kernel::reciprocaldcstep(4410.0F));
    }
    // Where the reciprocal is 0, its product is not the quotient.
    for (const float never : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(kernel::reciprocaldcstep(never)) << never;
    }
}

// A stretch of the plain kernel scattered and finished in parts of any
// length, as a stream arrives (each part from the state the last left, the
// carry with the first finish): the bytes and the state of the whole one.
TEST_P(fastpath, a_stretch_taken_in_parts_is_the_whole_stretch) {
    ASSERT_TRUE(kernel::usepath(GetParam()));
    randomizer r(41);
    for (int n = 0; n < 300; ++n) {
        SCOPED_TRACE("case " + std::to_string(n));
        halfrig h = randomcase(r, false);
        const jobparams& p = h.p;
        const int ich = p.stereoin + 1;
        const int och = p.stereoout + 1;
        const std::int32_t frames = std::max(h.bl, 4096) << r.pick(0, 2);  // more than a kernel's chunk too
        const std::int32_t ring = 2 * frames;
        std::vector<std::int16_t> in(static_cast<std::size_t>(frames * ich));
        std::vector<std::int16_t> carry(static_cast<std::size_t>(h.bl * och));
        for (auto& v : in) v = r.sample();
        for (auto& v : carry) v = r.sample();
        const auto noe = static_cast<std::int32_t>(h.taps.size());
        const bool late = kernel::sameframetap(p, h.taps.data(), noe);
        const auto stretchof = [&](std::vector<std::int16_t>& wet, std::vector<std::int16_t>& lt, std::int32_t from,
                                   std::int32_t to) {
            return kernel::stretch{in.data() + from * ich, wet.data() + from * och, late ? lt.data() + from * och : nullptr,
                                   to - from, ring};
        };
        std::vector<std::int16_t> wholewet(static_cast<std::size_t>(ring * och)), wholelate(static_cast<std::size_t>(frames * och));
        kernelscratch x(p);
        kernel::state whole = h.s;
        kernel::scatter(p, h.taps.data(), noe, stretchof(wholewet, wholelate, 0, frames), whole, x.get());
        kernel::finish(p, stretchof(wholewet, wholelate, 0, frames), carry.data(), h.bl);

        std::vector<std::int16_t> wet(wholewet.size()), lt(wholelate.size());
        kernel::state parts = h.s;
        for (std::int32_t from = 0; from < frames;) {
            const std::int32_t to = r.chance(10) ? frames : std::min(frames, from + r.pick(1, r.chance(50) ? 700 : 13000));
            kernel::scatter(p, h.taps.data(), noe, stretchof(wet, lt, from, to), parts, x.get());
            kernel::finish(p, stretchof(wet, lt, from, to), from == 0 ? carry.data() : nullptr, from == 0 ? h.bl : 0);
            from = to;
        }
        ASSERT_TRUE(wet == wholewet) << nameof(h.l) << ", bl " << h.bl << ", frames " << frames;
        ASSERT_TRUE(samebits(parts.al, whole.al) && samebits(parts.ar, whole.ar));
    }
}

INSTANTIATE_TEST_SUITE_P(kernel, fastpath, ::testing::ValuesIn(kernel::availablepaths()),
                         [](const ::testing::TestParamInfo<kernel::path>& info) {
                             return std::string(kernel::nameof(info.param));
                         });

}  // namespace
}  // namespace vaultrine::testing
