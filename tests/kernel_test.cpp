// The echo kernels against their worked examples, each run in every layout it
// names and in both passes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "kernel/numeric.h"
#include "support/halfrig.h"

namespace vaultrine::testing {
namespace {

using L = layoutname;
// These lists choose which layouts an example runs in. With feedback on, the tap sums of
// monotostereo wrap where the others saturate, so it is left out of the second list; the third
// holds the layouts with two output channels.
const std::vector<L> all = {L::mono, L::monodownmix, L::monotostereo, L::crossed, L::separate};
const std::vector<L> saturating = {L::mono, L::monodownmix, L::crossed, L::separate};
const std::vector<L> stereoout = {L::monotostereo, L::crossed, L::separate};

TEST(numeric, truncation_rule) {
    using kernel::truncated;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Truncation goes toward zero and out-of-range values stick at the nearer bound. 2147483647.9
    // is still in range because its fraction is dropped first, while 2147483648.0 is not. NaN has
    // no nearer bound and maps to INT32_MIN.
    const struct {
        double v;
        std::int32_t want;
    } rows[] = {{2.9, 2},           {-2.9, -2},          {-0.5, 0},         {2147483647.9, 2147483647},
                {2147483648.0, INT32_MAX}, {1e300, INT32_MAX}, {inf, INT32_MAX}, {-2147483648.9, INT32_MIN},
                {-2147483649.0, INT32_MIN}, {-inf, INT32_MIN}, {nan, INT32_MIN}};
    for (const auto& r : rows) EXPECT_EQ(truncated(r.v), r.want) << r.v;
    EXPECT_EQ(kernel::saturated(40000), 32767);
    EXPECT_EQ(kernel::saturated(-40000), -32768);
    // Wrapping keeps the low 16 bits: 40000 - 65536 = -25536. The same number turns up below
    // wherever a tap sum wraps.
    EXPECT_EQ(kernel::wrapped(40000), -25536);
    EXPECT_EQ(kernel::clamped(40000.0), 32767.0);
    EXPECT_EQ(kernel::clamped(-1e9), -32768.0);
    // Clamping lets NaN through unchanged, so it takes truncated() to turn it into an integer.
    EXPECT_TRUE(std::isnan(kernel::clamped(nan)));
}

// One worked case: setup fills a fresh rig, the kernel runs over one half, and check reads the
// rig. The same numbers must hold in each listed layout and in both halves, so positions are given
// relative to the half being run.
struct example {
    const char* name;
    std::int32_t feedback;  // 0: the plain kernel
    std::vector<L> layouts;
    std::int32_t bl;
    std::function<void(halfrig&)> setup;
    std::function<void(const halfrig&)> check;
};

// The channels an example checks: one with mono output, both with stereo.
void eachchannel(const halfrig& h, const std::function<void(int)>& fn) {
    // With mono output there is no right channel to read, so the callback runs for the left one
    // only.
    for (int c = 0; c < (h.stereoout() ? 2 : 1); ++c) {
        SCOPED_TRACE(c == 0 ? "left" : "right");
        fn(c);
    }
}

const std::vector<example> examples = {
    // Plain kernel.
    {"dry term truncated after the wet sum (m2s: before)", 0, all, 4,
     [](halfrig& h) {
         // The dry term is -0.5. Added to 3 it gives 2.5, which truncates to 2; m2s truncates the
         // term to 0 first and keeps 3.
         h.p.dry = 50;
         h.input(0, -1);
         h.wet(0, 3);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), h.l == L::monotostereo ? 3 : 2); });
     }},
    {"plain taps wrap", 0, all, 4,
     [](halfrig& h) {
         // 30000 + 10000 = 40000, which wraps to -25536 because the plain kernel does not saturate
         // what its taps add.
         h.tap(1, 1.0F);
         h.input(0, 10000);
         h.wet(1, 30000);
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(1, c), -25536); }); }},
    {"output saturates", 0, all, 4,
     [](halfrig& h) {
         h.p.dry = 100;
         h.input(0, 20000);
         h.wet(0, 20000);
         h.input(1, -20000);
         h.wet(1, -20000);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) {
             EXPECT_EQ(h.out(0, c), 32767);
             EXPECT_EQ(h.out(1, c), -32768);
         });
     }},
    {"delay-0 tap lands on the stored output and wraps it", 0, all, 4,
     [](halfrig& h) {
         // The order of the steps decides the result. The dry mix gives 40000 and is stored as
         // 32767; then the tap adds 10000, and 42767 wraps to -22769.
         h.tap(0, 0.5F);
         h.p.dry = 100;
         h.input(0, 20000);
         h.wet(0, 20000);
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), -22769); }); }},
    {"damp 0.5: 1000, 1000 filter to 500, 750", 0, all, 2,
     [](halfrig& h) {
         // Each step moves halfway from the old state to the input: 0 to 500, then 500 to 750. A
         // block of 2 frames ends right there, so the state left behind can be checked.
         h.p.damp = 0.5F;
         h.input(0, 1000);
         h.input(1, 1000);
     },
     [](const halfrig& h) {
         EXPECT_EQ(h.s.al, 750.0);
         // The right state is used only where the input has two separately filtered channels;
         // elsewhere it stays 0.
         EXPECT_EQ(h.s.ar, h.l == L::crossed || h.l == L::separate ? 750.0 : 0.0);
     }},
    {"damp 1 holds the state: dry mix only", 0, all, 4,
     [](halfrig& h) {
         // With damp at 1 no input enters the filter, so the state stays 0 and the tap adds
         // nothing to frame 1.
         h.p.damp = 1.0F;
         h.p.dry = 100;
         h.tap(1, 1.0F);
         h.input(0, 1234);
         h.input(1, -4321);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) {
             EXPECT_EQ(h.out(0, c), 1234);
             EXPECT_EQ(h.out(1, c), -4321);
         });
         EXPECT_EQ(h.s.al, 0.0);
     }},
    {"cross 70 needs the fused multiply-add: 3 and 3 add 3", 0, {L::crossed}, 4,
     [](halfrig& h) {
         // The two shares, 30% and 70% of 3, have to add up to exactly 3. A sum even slightly
         // below would truncate to 2.
         h.p.cross = 70;
         h.tap(1, 1.0F);
         h.input(0, 3);
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(1, c), 3); }); }},
    {"cross 100 swaps the taps' sources, not the dry path", 0, {L::crossed}, 4,
     [](halfrig& h) {
         // The tap carries each channel's input to the opposite side in frame 1, while frame 0
         // shows the dry signal still on its own side.
         h.p.cross = 100;
         h.p.dry = 100;
         h.tap(1, 1.0F);
         h.input(0, 1000, -2000);
     },
     [](const halfrig& h) {
         EXPECT_EQ(h.out(0, 0), 1000);
         EXPECT_EQ(h.out(0, 1), -2000);
         EXPECT_EQ(h.out(1, 0), -2000);
         EXPECT_EQ(h.out(1, 1), 1000);
     }},
    {"a target past the ring's end wraps to its start", 0, all, 8,
     [](halfrig& h) {
         // Frame 7 plus a delay of 3 is frame 10 counted from the start of the half. In the second
         // half that is ring frame 18 of 16, which must land on frame 2.
         h.tap(3, 1.0F);
         h.input(7, 1000);
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(10, c), 1000); }); }},
    {"an odd left delay lands on the right sample of a later frame", 0, stereoout, 4,
     [](halfrig& h) {
         // Raw tap delays count interleaved samples, unlike h.tap(), which takes frames. The left
         // sample of frame 0 has index 0, so a delay of 3 reaches index 3, the right sample of
         // frame 1.
         h.taps.push_back({3, 1.0F, 2, 0.0F});
         h.input(0, 1000, 0);
     },
     [](const halfrig& h) {
         EXPECT_EQ(h.out(1, 0), 0);
         EXPECT_EQ(h.out(1, 1), 1000);
     }},
    {"an odd right delay lands on the left sample of a later frame", 0, {L::crossed, L::separate}, 4,
     [](halfrig& h) {
         // The right sample of frame 0 has index 1, and a delay of 1 takes it to index 2, the left
         // sample of frame 1.
         h.taps.push_back({2, 0.0F, 1, 1.0F});
         h.input(0, 0, 500);
     },
     [](const halfrig& h) {
         EXPECT_EQ(h.out(1, 0), 500);
         EXPECT_EQ(h.out(1, 1), 0);
     }},
    {"the plain kernel ignores the DC estimate", 0, all, 4,
     [](halfrig& h) {
         // A leftover estimate must neither shift the output nor be changed when feedback is 0.
         h.s.divl = h.s.divr = 1.7;
         h.p.dry = 100;
         h.input(0, 10);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), 10); });
         EXPECT_EQ(h.s.divl, 1.7);
     }},

    // Feedback kernel.
    {"single-precision tap sum: -19995, not -19994", 1, saturating, 4,
     [](halfrig& h) {
         // 0.1F is slightly more than 0.1, so in double precision the sum is a little above -19995
         // and truncates to -19994. Single precision rounds it to -19995 exactly.
         h.tap(1, 0.1F);
         h.input(0, 50);
         h.wet(1, -20000);
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(1, c), -19995); }); }},
    {"feedback dry mix: corrected -1 at 50% over 3", 1, all, 4,
     [](halfrig& h) {
         h.p.dry = 50;
         h.input(0, -1);
         h.wet(0, 3);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), h.l == L::monotostereo ? 3 : 2); });
     }},
    {"feedback 50% of a wet 1: fraction kept, lost when cross-mixed", 50, all, 4,
     [](halfrig& h) { h.wet(3, 1); },
     [](const halfrig& h) {
         const double want = h.l == L::crossed ? 0.0 : h.l == L::monotostereo ? 1.0 : 0.5;
         EXPECT_EQ(h.s.al, want);
         if (h.l == L::crossed || h.l == L::separate) {
             EXPECT_EQ(h.s.ar, want);
         }
     }},
    {"feedback 50% of a wet -3: -1.5, or -1 when cross-mixed", 50, all, 4,
     [](halfrig& h) { h.wet(3, -3); },
     [](const halfrig& h) {
         // Crossed truncates -1.5 toward zero and gets -1, not -2. In m2s two shares of -1.5 add
         // up to -3.
         const double want = h.l == L::crossed ? -1.0 : h.l == L::monotostereo ? -3.0 : -1.5;
         EXPECT_EQ(h.s.al, want);
     }},
    {"feedback taps saturate (m2s: wrap)", 1, all, 4,
     [](halfrig& h) {
         h.tap(1, 1.0F);
         h.input(0, 10000);
         h.wet(1, 30000);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) { EXPECT_EQ(h.out(1, c), h.l == L::monotostereo ? -25536 : 32767); });
     }},
    {"coinciding taps apply in list order, each saturated", 1, all, 4,
     [](halfrig& h) {
         // Saturating after each tap makes the order matter: 40000 is cut to 32767, and taking
         // 10000 away leaves 22767. In m2s the first sum wraps and the second wraps back, which
         // restores 30000.
         h.tap(1, 1.0F);
         h.tap(1, -1.0F);
         h.input(0, 10000);
         h.wet(1, 30000);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) { EXPECT_EQ(h.out(1, c), h.l == L::monotostereo ? 30000 : 22767); });
     }},
    {"the drive is clamped, the state is not", 100, all, 4,
     [](halfrig& h) {
         // Input and feedback add up to 40000. The tap sends on only 32767, but the filter state
         // keeps the full value. In m2s both channels feed back, so the state is 10000 + 30000 +
         // 30000 = 70000.
         h.tap(1, 1.0F);
         h.input(3, 10000);
         h.wet(3, 30000);
     },
     [](const halfrig& h) {
         eachchannel(h, [&](int c) { EXPECT_EQ(h.out(4, c), 32767); });
         EXPECT_EQ(h.s.al, h.l == L::monotostereo ? 70000.0 : 40000.0);
     }},
    {"corrected input: 0 - 0.3 gives 0", 1, all, 4,
     [](halfrig& h) {
         h.s.divl = h.s.divr = 0.3;
         h.p.dry = 100;
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), 0); }); }},
    {"corrected input: 0 - 1.7 gives -1", 1, all, 4,
     [](halfrig& h) {
         // Together with the rows on either side this fixes the rounding direction: -1.7 becomes
         // -1 and 1.7 becomes 1, where rounding down would give -2 for the first.
         h.s.divl = h.s.divr = 1.7;
         h.p.dry = 100;
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), -1); }); }},
    {"corrected input: 0 + 1.7 gives 1", 1, all, 4,
     [](halfrig& h) {
         h.s.divl = h.s.divr = -1.7;
         h.p.dry = 100;
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), 1); }); }},
    {"m2s DC estimate follows left in first halves, right in second", 1, {L::monotostereo}, 4,
     [](halfrig& h) { h.wet(0, 100, 300); },
     [](const halfrig& h) {
         // The m2s kernel keeps a single estimate, in divl, and which output channel feeds it
         // depends on the half being run. divr stays unused.
         EXPECT_EQ(h.s.divl, h.first ? 100.0 : 300.0);
         EXPECT_EQ(h.s.divr, 0.0);
     }},
    {"stereo DC estimates follow their own channel", 1, {L::crossed, L::separate}, 4,
     [](halfrig& h) {
         // The estimate takes in the wet sample divided by dcdiv: 100 / 4 = 25 on the left and 300
         // / 4 = 75 on the right.
         h.p.dcdiv = 4.0F;
         h.wet(0, 100, 300);
     },
     [](const halfrig& h) {
         EXPECT_EQ(h.s.divl, 25.0);
         EXPECT_EQ(h.s.divr, 75.0);
     }},
    {"cross-mixed feedback product wraps in 32 bits", 100000, {L::crossed}, 4,
     [](halfrig& h) { h.wet(3, 30000); },
     [](const halfrig& h) {
         // 30000 x 100000 = 3e9 wraps to -1294967296; / 100 truncates.
         EXPECT_EQ(h.s.al, -12949672.0);
     }},
    {"m2s dry sums wrap in 32 bits before they saturate", 0, {L::monotostereo}, 4,
     [](halfrig& h) {
         h.p.dry = INT32_MAX;  // the dry term truncates to 2147483647
         h.input(0, 30000);
         // Adding 1 to 2147483647 wraps to -2147483648, and only then does saturation to 16 bits
         // apply. A loud positive signal therefore comes out as -32768.
         h.wet(0, 1);
     },
     [](const halfrig& h) { eachchannel(h, [&](int c) { EXPECT_EQ(h.out(0, c), -32768); }); }},
    {"an infinite dcdiv adds 0 to the estimate", 1, all, 4,
     [](halfrig& h) {
         // Dividing by infinity yields 0, so the estimate never leaves 0 and the input passes
         // through uncorrected.
         h.p.dcdiv = std::numeric_limits<float>::infinity();
         h.p.dry = 100;
         h.input(0, 1000);
     },
     [](const halfrig& h) {
         EXPECT_EQ(h.out(0), 1000);
         EXPECT_EQ(h.s.divl, 0.0);
     }},
};

TEST(kernel, worked_examples_in_every_layout_and_pass) {
    for (const example& ex : examples) {
        for (L l : ex.layouts) {
            for (bool first : {true, false}) {
                SCOPED_TRACE(std::string(ex.name) + " / " + nameof(l) + (first ? " / first half" : " / second half"));
                // A new rig for each combination keeps filter state and ring contents from leaking
                // into the next. The feedback value is set before setup runs and decides which
                // kernel is used.
                halfrig h(l, first, ex.bl);
                h.p.feedback = ex.feedback;
                ex.setup(h);
                h.run();
                ex.check(h);
            }
        }
    }
}

// A half of random input over a random ring, with taps spread over the block.
halfrig randomhalf(L l, bool first, std::uint32_t seed, std::int32_t feedback) {
    // The same seed gives the same samples and taps, so two rigs of matching layout sizes can be
    // compared value for value.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    halfrig h(l, first, 16);
    h.p.feedback = feedback;
    h.p.dry = 60;
    h.p.damp = 0.25F;
    h.p.dcdiv = 50.0F;
    for (auto& v : h.inbuf) v = static_cast<std::int16_t>(sample(rng));
    // The ring starts at a quarter of full scale, which leaves headroom so that not every sum ends
    // at the limits.
    for (auto& v : h.outbuf) v = static_cast<std::int16_t>(sample(rng) / 4);
    for (int j = 0; j < 5; ++j) {
        // Delays stay below the block length of 16, as the job rules demand. Gains run from -0.5
        // to 0.7 on the left and from 0.5 down to -0.3 on the right, so both signs occur.
        h.taps.push_back({static_cast<std::int32_t>(rng() % 16), 0.3F * static_cast<float>(j + 1) - 0.8F,
                          static_cast<std::int32_t>(rng() % 16), 0.5F - 0.2F * static_cast<float>(j)});
    }
    return h;
}

// Only in the plain kernel: the cross-mixed feedback drops the fraction.
TEST(kernel, plain_cross_0_is_the_separate_layout) {
    for (bool first : {true, false}) {
        // Both rigs share seed 7 and so hold the same input, ring and taps. With no cross mixing,
        // the output and both filter states must match exactly.
        halfrig crossed = randomhalf(L::crossed, first, 7, 0);
        halfrig separate = randomhalf(L::separate, first, 7, 0);
        crossed.run();
        separate.run();
        EXPECT_EQ(crossed.outbuf, separate.outbuf);
        EXPECT_EQ(crossed.s.al, separate.s.al);
        EXPECT_EQ(crossed.s.ar, separate.s.ar);
    }
}

TEST(kernel, any_nonzero_bc_selects_the_first_half) {
    for (L l : all) {
        for (std::int32_t fb : {0, 40}) {
            halfrig one = randomhalf(l, true, 11, fb);
            halfrig five = randomhalf(l, true, 11, fb);
            one.run();
            // The kernel is called directly here because run() chooses the last member of the
            // rings itself. The 5 passed in its place must act just like the value run() uses for
            // a first half.
            kernel::reference(five.p, five.taps.data(), static_cast<std::int32_t>(five.taps.size()),
                              kernel::rings{five.inbuf.data(), five.outbuf.data(), five.bl, 2 * five.bl, 5}, five.s);
            EXPECT_EQ(one.outbuf, five.outbuf) << nameof(l);
        }
    }
}

TEST(kernel, silence_stays_silent) {
    for (L l : all) {
        for (std::int32_t fb : {0, 50}) {
            for (bool first : {true, false}) {
                halfrig h = randomhalf(l, first, 3, fb);
                // Only the buffers are cleared. Taps, damping and dry mix stay active, so a kernel
                // that adds an offset or rounds away from zero would show up in the output or in
                // the state.
                std::fill(h.inbuf.begin(), h.inbuf.end(), 0);
                std::fill(h.outbuf.begin(), h.outbuf.end(), 0);
                h.p.dcdiv = 3.0F;
                h.run();
                EXPECT_EQ(h.outbuf, std::vector<std::int16_t>(h.outbuf.size(), 0)) << nameof(l);
                EXPECT_EQ(h.s.al, 0.0);
                EXPECT_EQ(h.s.ar, 0.0);
                EXPECT_EQ(h.s.divl, 0.0);
                EXPECT_EQ(h.s.divr, 0.0);
            }
        }
    }
}

// Extreme settings must stay defined: no trap, and the sanitizers see no UB.
TEST(kernel, extreme_values_are_defined) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (L l : all) {
        // The feedback values take in both kernels and the 32-bit extremes, where the products
        // overflow. Nothing is asserted about the results; the test passes if every call returns.
        for (std::int32_t fb : {0, 1, -100000, INT32_MAX, INT32_MIN}) {
            for (float g : {inf, -inf, nan, 1e30F}) {
                halfrig h = randomhalf(l, false, 5, fb);
                h.p.dry = INT32_MIN;
                h.p.cross = INT32_MAX;
                h.p.damp = g;
                // The tiny divisor is tried with feedback 1 and makes the DC estimate enormous;
                // the other values use infinity.
                h.p.dcdiv = fb == 1 ? 1e-30F : inf;
                for (auto& t : h.taps) t.lgain = t.rgain = g;
                h.run();
                // The second run starts from whatever the first left in the state and the ring,
                // which can include infinities and NaN.
                h.run();
            }
        }
    }
}

}  // namespace
}  // namespace vaultrine::testing
