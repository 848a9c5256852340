// What the command warns of before it starts, and what it refuses: each
// against a table of networks that must and must not, the wrap warning
// against the real worker.
#include "cli/warnings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "cli/failure.h"
#include "support/inprocess.h"

namespace vaultrine::cli {
namespace {

struct layoutcase {
    bool stereoin, stereoout, separate;
};
constexpr layoutcase MONO{false, false, false}, MONOTOSTEREO{false, true, false}, SEPARATE{true, true, true};

struct built {
    jobparams p{};
    std::vector<echotap> taps;
    network n;
};

built build(std::vector<const char*> taps, layoutcase l, int feedback = 0, int dry = 100, float damp = 0,
            double rate = 44100) {
    built b;
    for (const char* t : taps) b.n.taps.push_back(parsetap(t));
    b.taps = toworker(b.n, rate, l.stereoout).taps;
    b.p.feedback = feedback;
    b.p.dry = dry;
    b.p.damp = damp;
    b.p.stereoin = l.stereoin ? 1 : 0;
    b.p.stereoout = l.stereoout ? 1 : 0;
    b.p.separate = l.separate ? 1 : 0;
    b.p.dcdiv = defaultdcdiv(rate);
    return b;
}

std::vector<std::int16_t> render(const built& b, const std::vector<std::int16_t>& in) {
    testing::inprocess run;
    run.job.p.feedback = b.p.feedback;
    run.job.p.dry = b.p.dry;
    run.job.p.damp = b.p.damp;
    run.job.p.stereoin = b.p.stereoin;
    run.job.p.stereoout = b.p.stereoout;
    run.job.p.separate = b.p.separate;
    run.job.p.dcdiv = b.p.dcdiv;
    run.job.taps = b.taps;
    run.source(in);
    EXPECT_EQ(run.run(), 0);
    return run.output();
}

TEST(warnings, a_tap_beyond_the_output_end_is_named) {
    const double rate = 1000;
    const struct {
        std::vector<const char*> taps;
        bool stereoout;
        std::int64_t inframes, after;
        std::vector<std::string> lines;
    } rows[] = {
        {{"100ms", "1.5s"},
         false,
         1000,
         0,
         {"tap '1.5s' echoes 1.50 s after the sound, beyond the output's end at 1.00 s: it is never heard (ring-out is "
          "off)"}},
        {{"100ms", "1s"},
         false,
         1000,
         0,
         {"tap '1s' echoes 1.00 s after the sound, beyond the output's end at 1.00 s: it is never heard (ring-out is "
          "off)"}},
        {{"999ms", "100s:0.2"},
         true,
         5000,
         0,
         {"tap '100s:0.2' echoes 1 min 40.0 s after the sound, beyond the output's end at 5.00 s: it is never heard "
          "(ring-out is off)"}},
        {{"999ms"}, false, 1000, 0, {}},
        {{"1.5s"}, false, 1000, 600, {}},  // a tail that holds it
        {{"100ms,2s"},
         true,
         1000,
         0,
         {"the right side of tap '100ms,2s' echoes 2.00 s after the sound, beyond the output's end at 1.00 s: it is "
          "never heard (ring-out is off)"}},
        {{"100ms,2s"}, false, 1000, 0, {}},  // mono output hears the left side only
        {{"3s:x,2s"},
         true,
         1000,
         0,
         {"tap '3s:x,2s' echoes 2.00 s after the sound, beyond the output's end at 1.00 s: it is never heard (ring-out "
          "is off)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.taps.back());
        network n;
        for (const char* t : row.taps) n.taps.push_back(parsetap(t));
        EXPECT_EQ(beyondend(n, rate, row.stereoout, row.inframes, row.after, "ring-out is off"), row.lines);
    }
}

TEST(warnings, a_loop_that_never_dies_or_outlasts_the_cap_is_named) {
    const struct {
        tailend end;
        double gain;
        bool automatic;
        std::optional<std::string> line;
    } rows[] = {
        {tailend::loopgain, 1.2, true,
         "the feedback loop keeps 1.20 of each round trip: the echoes grow until they clip; the ring-out stops 30.00 s "
         "after the longest delay"},
        {tailend::loopgain, 1.2, false,
         "the feedback loop keeps 1.20 of each round trip: the echoes grow until they clip"},
        {tailend::loopgain, 1.0, true,
         "the feedback loop keeps all of each round trip: the echoes never die away; the ring-out stops 30.00 s after "
         "the longest delay"},
        {tailend::capped, 0.99, true,
         "the echoes still sound 30.00 s after the longest delay: the ring-out stops there"},
        {tailend::capped, 0.99, false, std::nullopt},
        {tailend::died, 0.9, true, std::nullopt},
        {tailend::died, 1.4, true, std::nullopt},  // a bound, but the loop dies: nothing to say
    };
    for (const auto& row : rows) {
        ringout r;
        r.end = row.end;
        r.loopgain = row.gain;
        EXPECT_EQ(loopwarning(r, row.automatic), row.line) << row.gain;
    }
    // From a real network: gain 1 exactly.
    const built b = build({"300ms:1.0"}, MONO, 100);
    EXPECT_TRUE(loopwarning(tail(b.p, b.taps, 44100), true).has_value());
    const built fine = build({"300ms:0.5"}, MONO, 100);
    EXPECT_FALSE(loopwarning(tail(fine.p, fine.taps, 44100), true).has_value());
}

// Wrapped to 16 bits, as the worker stores tap sums.
int wrap16(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF)); }

TEST(warnings, taps_that_can_wrap_are_named_and_the_worker_wraps_exactly_those) {
    // Undamped plain networks, so that each tap's drive is the input itself.
    // At frame P every tap (and the dry path) is driven at its extreme, up
    // and then down: the worst case. The worker must give the unwrapped sum
    // when the check calls the network safe, and its wrap when it warns.
    const struct {
        std::vector<const char*> taps;
        layoutcase l;
        int dry;
        bool wraps;
        double factor;
    } rows[] = {
        {{"100ms:0.5", "130ms:0.5"}, MONO, 0, false, 1},
        {{"100ms:0.5", "130ms:0.5001"}, MONO, 0, true, 0.99},
        {{"100ms:1.0"}, MONO, 0, false, 1},
        {{"100ms:-1.0"}, MONO, 0, true, 0.99},  // -32768 x -1 is 32768
        {{"100ms:1.0001"}, MONO, 100, true, 0.99},
        {{"5ms:0.6", "7ms:0.6"}, MONO, 100, true, 0.83},
        {{"50ms:0.7", "80ms:-0.7"}, MONO, 0, true, 0.71},
        {{"50ms:0.3", "80ms:-0.3", "90ms:0.3"}, MONO, 100, false, 1},
        {{"100ms:0.6", "150ms:0.6"}, SEPARATE, 0, true, 0.83},
        {{"100ms:0.6,150ms:0.3"}, SEPARATE, 0, false, 1},
        {{"100ms:0.6:x,150ms:0.6"}, SEPARATE, 0, true, 0.83},  // both land on the right
        {{"100ms:0.6,150ms:0.6"}, MONOTOSTEREO, 0, false, 1},
        {{"100ms:0.6,150ms:0.6:x", "200ms:0.5"}, MONOTOSTEREO, 0, true, 0.58},  // 1.7 on the left
        {{"0ms:0.3", "100ms:0.5"}, MONO, 50, true, 0.62},                       // no delay: onto the dry mix
        {{"0ms:0.3", "100ms:0.5"}, MONO, 100, true, 0},
        {{"0ms:0.3", "100ms:0.5"}, MONO, 20, false, 1},
    };
    const std::int64_t P = 10000;
    for (const auto& row : rows) {
        std::string name;
        for (const char* t : row.taps) name += std::string(t) + " ";
        SCOPED_TRACE(name + "dry " + std::to_string(row.dry));
        const built b = build(row.taps, row.l, 0, row.dry);
        const overflow o = wrapcheck(b.p, b.taps);
        EXPECT_EQ(o.wraps, row.wraps);
        EXPECT_NEAR(o.factor, row.factor, 1e-9);
        EXPECT_EQ(overflowwarning(b.p, b.taps).has_value(), row.wraps);

        const int inch = row.l.stereoin ? 2 : 1;
        const int outch = row.l.stereoout ? 2 : 1;
        const auto routes = taproutes(b.p, b.taps);
        bool wrapped = false;
        for (int o2 = 0; o2 < outch; ++o2) {
            for (int up = 0; up < 2; ++up) {
                // Each route landing on channel o2 at P gets its drive at the
                // sign that pushes the sum one way; everything else silent.
                std::vector<std::int16_t> in(static_cast<std::size_t>((P + 100) * inch), 0);
                auto extreme = [&](double g) -> std::int16_t { return (g > 0) == (up == 1) ? 32767 : -32768; };
                for (const auto& r : routes) {
                    if (r.to != o2 || r.gain == 0) continue;
                    in[static_cast<std::size_t>((P - r.offset) * inch + r.from)] = extreme(r.gain);
                }
                const std::int16_t a = extreme(row.dry);  // the dry path at P, on its own channel
                if (in[static_cast<std::size_t>(P * inch + (inch == 2 ? o2 : 0))] == 0) {
                    in[static_cast<std::size_t>(P * inch + (inch == 2 ? o2 : 0))] = a;
                }
                const auto out = render(b, in);
                // The sum as the kernel forms it, without the wrap.
                const std::int32_t x = in[static_cast<std::size_t>(P * inch + (inch == 2 ? o2 : 0))];
                std::int64_t wet = 0, now = 0;
                for (const auto& r : routes) {
                    if (r.to != o2) continue;
                    const std::int32_t drive = in[static_cast<std::size_t>((P - r.offset) * inch + r.from)];
                    const auto c =
                        static_cast<std::int64_t>(std::trunc(static_cast<double>(static_cast<float>(r.gain)) * drive));
                    (r.offset == 0 ? now : wet) += c;
                }
                const bool wetwraps = wet > 32767 || wet < -32768;
                const std::int64_t y =
                    std::clamp<std::int64_t>(
                        static_cast<std::int64_t>(std::trunc(x * row.dry / 100.0 + static_cast<double>(wrap16(wet)))),
                        -32768, 32767) +
                    now;
                const int got = out[static_cast<std::size_t>(P * outch + o2)];
                EXPECT_EQ(got, wrap16(y)) << "channel " << o2 << (up ? " up" : " down");
                wrapped = wrapped || wetwraps || y > 32767 || y < -32768;
            }
        }
        EXPECT_EQ(wrapped, row.wraps);
    }
}

// Jumps of more than full scale between neighbouring samples of a channel.
int signjumps(const std::vector<std::int16_t>& s, int channels) {
    int n = 0;
    for (std::size_t i = static_cast<std::size_t>(channels); i < s.size(); ++i) {
        n += std::abs(s[i] - s[i - static_cast<std::size_t>(channels)]) > 32768 ? 1 : 0;
    }
    return n;
}

TEST(warnings, a_loud_sine_wraps_where_warned_and_not_at_the_suggested_scale) {
    // A -1 dBFS 50 Hz sine, one second.
    const double rate = 44100;
    std::vector<std::int16_t> sine(44100);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<std::int16_t>(
            std::lround(32767 * std::pow(10.0, -1.0 / 20) * std::sin(2 * std::numbers::pi * 50 * i / rate)));
    }
    const built plain = build({"5ms:0.6", "7ms:0.6"}, MONO);
    const overflow o = wrapcheck(plain.p, plain.taps);
    ASSERT_TRUE(o.wraps);
    EXPECT_EQ(*overflowwarning(plain.p, plain.taps),
              "the tap gains add up to 1.20: on a loud input the echoes overflow 16 bits and wrap around, full-scale "
              "clicks; scale every gain by 0.83 or less (-1.6 dB)");
    EXPECT_NEAR(signjumps(render(plain, sine), 1), 200, 10);  // two a cycle

    const std::string scaled = std::to_string(0.6 * o.factor);
    const built safe = build({("5ms:" + scaled).c_str(), ("7ms:" + scaled).c_str()}, MONO);
    EXPECT_FALSE(wrapcheck(safe.p, safe.taps).wraps);
    EXPECT_EQ(signjumps(render(safe, sine), 1), 0);

    // Feedback saturates its taps: nothing to warn of, no jump.
    const built fed = build({"5ms:0.6", "7ms:0.6"}, MONO, 1);
    EXPECT_FALSE(wrapcheck(fed.p, fed.taps).wraps);
    EXPECT_EQ(signjumps(render(fed, sine), 1), 0);

    // But mono to stereo with feedback wraps its taps like the plain network.
    const built m2s = build({"5ms:0.6", "7ms:0.6"}, MONOTOSTEREO, 1);
    EXPECT_TRUE(wrapcheck(m2s.p, m2s.taps).wraps);
    EXPECT_GT(signjumps(render(m2s, sine), 2), 100);
    const built m2ssafe = build({"5ms:0.45", "7ms:0.45"}, MONOTOSTEREO, 1);
    EXPECT_FALSE(wrapcheck(m2ssafe.p, m2ssafe.taps).wraps);
    EXPECT_EQ(signjumps(render(m2ssafe, sine), 2), 0);
}

#define RUNAWAY(dry)                                                                               \
    "with --dry " #dry                                                                             \
    " and these tap gains the DC guard of the feedback network runs away: any offset grows until " \
    "the output is pinned at its limit; "
#define FLIP(dry) RUNAWAY(dry) "give --dcdiv -2205 (the other sign)"
#define RAISE(dry) RUNAWAY(dry) "raise --dry"

TEST(warnings, a_dc_guard_that_runs_away_is_named_and_the_worker_runs_away_exactly_there) {
    // Four seconds of an offset of 1000 under a quiet sine. A guard that
    // settles has taken the offset out by the last second; one that runs
    // away has moved the output's mean far from 0, most to a limit.
    const double rate = 22050;
    const struct {
        std::vector<const char*> taps;
        layoutcase l;
        int feedback, dry;
        float dcdiv;  // 0: the default
        std::optional<std::string> line;
    } rows[] = {
        {{"100ms:0.5"}, MONO, 30, 100, 0, std::nullopt},
        {{"100ms:0.5"}, MONO, 30, -100, 0, FLIP(-100)},
        {{"100ms:0.5"}, MONO, 30, -100, -2205, std::nullopt},
        {{"100ms:0.5"}, MONO, 30, 0, 0, std::nullopt},
        {{"100ms:-0.5"}, MONO, 30, 0, 0, FLIP(0)},
        {{"100ms:-0.5"}, MONO, 30, 60, 0, std::nullopt},
        // The guard follows either output by turns; the model takes the worse.
        {{"100ms:0.8,150ms:0.6"}, MONOTOSTEREO, 20, -100, 0, RAISE(-100)},
        {{"100ms:0.8,150ms:0.6"}, MONOTOSTEREO, 20, 100, 0, std::nullopt},
        // One mode (both channels alike) settles, the other does not: a sign
        // of dcdiv cannot settle both.
        {{"100ms:0.5", "130ms:0.4:x"}, SEPARATE, 40, -100, 0, RAISE(-100)},
        {{"100ms:0.5", "130ms:0.4:x"}, SEPARATE, 40, 100, 0, std::nullopt},
        {{"100ms:0.5", "130ms:0.4:x"}, SEPARATE, 40, -100, -2205, RAISE(-100)},
        {{"100ms:-0.9:x"}, SEPARATE, 40, 20, 0, RAISE(20)},
        {{"100ms:-0.9:x"}, SEPARATE, 40, 100, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.taps.front() << " dry " << row.dry << " dcdiv " << row.dcdiv);
        built b = build(row.taps, row.l, row.feedback, row.dry, 0.2F, rate);
        if (row.dcdiv != 0) b.p.dcdiv = row.dcdiv;
        const ringout r = tail(b.p, b.taps, rate);
        EXPECT_EQ(r.end == tailend::runaway, row.line.has_value());
        EXPECT_EQ(dcwarning(r, b.p, b.taps, rate), row.line);
        const int inch = row.l.stereoin ? 2 : 1;
        std::vector<std::int16_t> in(static_cast<std::size_t>(4 * rate) * static_cast<std::size_t>(inch));
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<std::int16_t>(1000 + 300 * std::sin(2 * std::numbers::pi * 440 * (i / inch) / rate));
        }
        const auto out = render(b, in);
        // The offset left in the second half, from the means of 0.1 s
        // windows: the sine averages out in each, an offset does not.
        const std::size_t outch = row.l.stereoout ? 2 : 1;
        const std::size_t window = static_cast<std::size_t>(rate / 10) * outch;
        double offset = 0;
        for (std::size_t at = out.size() / 2; at + window <= out.size(); at += window) {
            double sum = 0;
            for (std::size_t i = at; i < at + window; ++i) sum += out[i];
            offset = std::max(offset, std::fabs(sum / static_cast<double>(window)));
        }
        if (row.line) {
            EXPECT_GT(offset, 1000);
        } else {
            EXPECT_LT(offset, 100);
        }
    }
    // The plain network has no guard.
    const built plain = build({"100ms:0.5"}, MONO, 0, -100);
    EXPECT_EQ(tail(plain.p, plain.taps, rate).end, tailend::died);
}

int failurecode(const std::function<void()>& f, std::string* what = nullptr) {
    try {
        f();
    } catch (const failure& e) {
        if (what) *what = e.what();
        return e.code;
    }
    return -1;
}

TEST(warnings, jobs_the_worker_would_refuse_are_refused_in_the_users_terms) {
    // A tenth of a rate below 5 Hz rounds to 0: with feedback the worker
    // refuses it (after its pause), so the command does first.
    for (double rate : {1.0, 4.0, 4.9}) {
        built b = build({"1000ms:0.5"}, MONO, 30, 100, 0, rate);
        std::string what;
        EXPECT_EQ(failurecode([&] { preflight(b.p, b.taps, rate, false, 100); }, &what), EXIT_USAGE) << rate;
        EXPECT_NE(what.find("the DC guard's divisor (a tenth of the rate) rounds to 0"), std::string::npos) << what;
        EXPECT_NE(what.find("give --dcdiv X"), std::string::npos);
        b.p.feedback = 0;  // the plain network has no DC guard
        EXPECT_EQ(failurecode([&] { preflight(b.p, b.taps, rate, false, 100); }), -1);
    }
    for (double rate : {5.0, 8000.0}) {
        const built b = build({"1000ms:0.5"}, MONO, 30, 100, 0, rate);
        EXPECT_EQ(failurecode([&] { preflight(b.p, b.taps, rate, false, 100); }), -1) << rate;
    }
    built nan = build({"100ms:0.5"}, MONO, 30);
    nan.p.dcdiv = std::nanf("");
    EXPECT_EQ(failurecode([&] { preflight(nan.p, nan.taps, 44100, true, 100); }), EXIT_USAGE);

    // One job holds at most 2^31 - 1 bytes of samples, input and ring-out.
    const built stereo = build({"100ms:0.5"}, SEPARATE);
    std::string what;
    EXPECT_EQ(failurecode([&] { preflight(stereo.p, stereo.taps, 44100, false, 536870912); }, &what), EXIT_INPUT);
    EXPECT_EQ(what, "one job takes at most 3 h 22 min 53 s at 44100 Hz in stereo, ring-out included");
    EXPECT_EQ(failurecode([&] { preflight(stereo.p, stereo.taps, 44100, false, 536870911); }), -1);
    const built mono = build({"100ms:0.5"}, MONO);
    EXPECT_EQ(failurecode([&] { preflight(mono.p, mono.taps, 48000, false, 1073741824); }, &what), EXIT_INPUT);
    EXPECT_EQ(what, "one job takes at most 6 h 12 min 49 s at 48000 Hz, ring-out included");

    // A list out of the worker's order.
    built order = build({"100ms:0.5", "200ms:0.5"}, MONO);
    std::swap(order.taps[0], order.taps[1]);
    EXPECT_EQ(failurecode([&] { preflight(order.p, order.taps, 44100, false, 100); }), EXIT_USAGE);
}

TEST(warnings, clipping_reports_give_the_count_and_share) {
    EXPECT_EQ(outputclipping(207, 88200), "the output clips: 207 of 88200 samples (0.235 %) are at full scale");
    EXPECT_EQ(outputclipping(0, 88200), std::nullopt);
    EXPECT_EQ(inputclipping(3, 52920000),
              "the input clips: 3 of 52920000 samples (5.67e-06 %) lie beyond full scale and were saturated");
    EXPECT_EQ(inputclipping(88200, 88200),
              "the input clips: 88200 of 88200 samples (100 %) lie beyond full scale and were saturated");

    // Wraps, with the scale the network needs; or, with a tap of no delay
    // over a full dry path, no scale of the gains is enough.
    const built plain = build({"5ms:0.6", "7ms:0.6"}, MONO);
    EXPECT_EQ(outputwrapping(412, 88200, plain.p, plain.taps),
              "412 samples wrapped around (0.467 % of the output): the echoes overflowed 16 bits; scale every gain by "
              "0.83 or less (-1.6 dB)");
    EXPECT_EQ(outputwrapping(0, 88200, plain.p, plain.taps), std::nullopt);
    const built now = build({"0f:0.5", "7ms:0.6"}, MONO, 0, 100);
    EXPECT_EQ(outputwrapping(5, 88200, now.p, now.taps),
              "5 samples wrapped around (0.00567 % of the output): the echoes overflowed 16 bits; a tap of no delay "
              "adds onto the dry signal: lower --dry as well");
}

TEST(warnings, durations_read_as_people_say_them) {
    const std::pair<double, const char*> rows[] = {
        {0.75, "750 ms"},
        {2.97, "2.97 s"},
        {59.994, "59.99 s"},
        {185, "3 min 5.0 s"},
        {12173.94, "3 h 22 min 53 s"},
        {3600, "1 h 0 min 0 s"},
    };
    for (const auto& [s, text] : rows) EXPECT_EQ(durationtext(s), text) << s;
}

}  // namespace
}  // namespace vaultrine::cli
