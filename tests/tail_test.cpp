// The ring-out length against the real worker: after it the worker's
// response is silent, and it is not wildly longer than the response itself.
#include "cli/tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "cli/network.h"
#include "support/inprocess.h"

namespace vaultrine::cli {
namespace {

struct netcase {
    const char* name;
    std::vector<const char*> taps;
    int feedback = 0;
    float damp = 0;
    int cross = 0;
    bool separate = false;
    bool stereoin = true;
    bool stereoout = true;
    int dry = 100;
};

struct prepared {
    jobparams p{};
    std::vector<echotap> taps;
};

constexpr double RATE = 22050;

prepared prepare(const netcase& c, double rate = RATE) {
    network n;
    for (const char* t : c.taps) n.taps.push_back(parsetap(t));
    prepared out;
    out.taps = toworker(n, rate, c.stereoout).taps;
    out.p.feedback = c.feedback;
    out.p.dry = c.dry;
    out.p.damp = c.damp;
    out.p.cross = c.cross;
    out.p.separate = c.separate ? 1 : 0;
    out.p.stereoin = c.stereoin ? 1 : 0;
    out.p.stereoout = c.stereoout ? 1 : 0;
    out.p.dcdiv = defaultdcdiv(rate);
    return out;
}

// The worker's output for `frames` input frames: its test burst, or `input`
// (interleaved as the job's input) followed by silence.
std::vector<std::int16_t> render(const prepared& w, std::int64_t frames, const std::vector<std::int16_t>& input = {}) {
    testing::inprocess run;
    run.job.p.feedback = w.p.feedback;
    run.job.p.dry = w.p.dry;
    run.job.p.damp = w.p.damp;
    run.job.p.cross = w.p.cross;
    run.job.p.separate = w.p.separate;
    run.job.p.stereoin = w.p.stereoin;
    run.job.p.stereoout = w.p.stereoout;
    run.job.p.dcdiv = w.p.dcdiv;
    run.job.taps = w.taps;
    const std::size_t inch = w.p.stereoin != 0 ? 2 : 1;
    if (input.empty()) {
        run.job.p.testmode = 1;
        run.job.p.datalen = static_cast<std::int32_t>(frames * 2 * static_cast<std::int64_t>(inch));
    } else {
        std::vector<std::int16_t> src = input;
        src.resize(static_cast<std::size_t>(frames) * inch, 0);
        run.source(src);
    }
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.posts.back().text, "Finished");
    return run.output();
}

// Frames up to and including the last one with a sample other than 0.
std::int64_t soundingframes(const std::vector<std::int16_t>& out, int channels) {
    for (std::size_t i = out.size(); i > 0; --i) {
        if (out[i - 1] != 0) return static_cast<std::int64_t>((i - 1) / static_cast<std::size_t>(channels)) + 1;
    }
    return 0;
}

int peakfrom(const std::vector<std::int16_t>& out, std::size_t from) {
    int peak = 0;
    for (std::size_t i = from; i < out.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    return peak;
}

const netcase networks[] = {
    {"plain mono", {"100ms:0.5", "230ms:0.4"}, 0, 0.0F, 0, false, false, false},
    {"plain mono damp 0.9", {"100ms:0.5", "230ms:0.4"}, 0, 0.9F, 0, false, false, false},
    {"plain mono-to-stereo damp 0.3", {"80ms:0.6,120ms:0.5", "200ms:0.4:x"}, 0, 0.3F, 0, false, false, true},
    {"plain cross 50", {"150ms:0.7", "90ms:0.5:x"}, 0, 0.3F, 50, false, true, true},
    {"plain separate", {"150ms:0.7,60ms:0.2", "90ms:0.5:x"}, 0, 0.0F, 0, true, true, true},
    {"plain stereo to mono", {"120ms:0.8"}, 0, 0.9F, 0, false, true, false},
    {"feedback 30 mono", {"100ms:0.6"}, 30, 0.0F, 0, false, false, false},
    {"feedback 90 mono damp 0.3", {"50ms:0.5", "70ms:0.4"}, 90, 0.3F, 0, false, false, false},
    {"feedback 30 mono-to-stereo damp 0.3", {"60ms:0.5,90ms:0.5"}, 30, 0.3F, 0, false, false, true},
    {"feedback 90 cross 40 damp 0.9", {"40ms:0.5", "75ms:0.45:x"}, 90, 0.9F, 40, false, true, true},
    {"feedback 30 separate ping-pong", {"125ms:0.7:x"}, 30, 0.0F, 0, true, true, true},
    {"feedback 90 separate damp 0.3", {"33ms:0.5,47ms:0.6", "61ms:0.3:x"}, 90, 0.3F, 0, true, true, true},
    {"feedback 60 stereo to mono damp 0.3", {"45ms:0.7"}, 60, 0.3F, 0, false, true, false},
    {"feedback 50 canyon", {"430ms:0.55,510ms:0.55", "1210ms:0.3:x"}, 50, 0.5F, 0, false, true, true},
    {"feedback -60 mono", {"40ms:0.8"}, -60, 0.2F, 0, false, false, false},
    {"dry 0 feedback 30", {"70ms:0.5"}, 30, 0.0F, 0, false, false, true, 0},
};

TEST(tail, after_the_impulse_length_the_worker_is_silent_and_the_length_is_tight) {
    std::printf("%-38s %10s %10s %10s %7s %9s\n", "network", "length", "burst+tail", "sounding", "ratio", "loopgain");
    for (const netcase& c : networks) {
        SCOPED_TRACE(c.name);
        const prepared w = prepare(c);
        const ringout r = tail(w.p, w.taps, RATE, BURSTFRAMES);
        ASSERT_EQ(r.end, tailend::died);
        const std::int64_t length = impulseframes(w.p, w.taps, RATE);
        const int channels = c.stereoout ? 2 : 1;
        const auto out = render(w, length + static_cast<std::int64_t>(RATE));
        const std::int64_t sounding = soundingframes(out, channels);
        EXPECT_LE(peakfrom(out, static_cast<std::size_t>(length) * static_cast<std::size_t>(channels)), 2);
        EXPECT_GE(r.frames, r.longest);
        // Beside the block, which can make the render longer: the rule itself.
        const std::int64_t rule = BURSTFRAMES + r.frames;
        const double ratio = static_cast<double>(rule) / static_cast<double>(sounding);
        std::printf("%-38s %10lld %10lld %10lld %7.2f %9.3f\n", c.name, static_cast<long long>(length),
                    static_cast<long long>(rule), static_cast<long long>(sounding), ratio, r.loopgain);
        EXPECT_LT(ratio, 8.0);
    }
}

// A full-scale input ending at its worst: a low square wave, and DC, which
// the feedback kernel's DC estimate carries on after the input.
TEST(tail, after_a_full_scale_input_the_worker_falls_silent_within_the_tail) {
    std::printf("%-38s %10s %10s %10s %7s\n", "network", "tail", "square", "DC", "ratio");
    for (const netcase& c : networks) {
        std::int64_t heard[2] = {0, 0};
        for (int shape = 0; shape < 2; ++shape) {
            SCOPED_TRACE(::testing::Message() << c.name << (shape == 0 ? ", square" : ", DC"));
            const prepared w = prepare(c);
            const std::int64_t inframes = static_cast<std::int64_t>(RATE);  // one second
            const ringout r = tail(w.p, w.taps, RATE, inframes);
            const std::size_t inch = c.stereoin ? 2 : 1;
            std::vector<std::int16_t> in(static_cast<std::size_t>(inframes) * inch);
            for (std::size_t i = 0; i < in.size(); ++i) {
                const std::size_t f = i / inch;
                const bool high = shape == 1 || (f / 441) % 2 == 1;  // 25 Hz, ending high
                in[i] = high ? 32767 : -32768;
            }
            const auto out = render(w, inframes + r.frames + static_cast<std::int64_t>(RATE), in);
            const std::size_t outch = c.stereoout ? 2 : 1;
            const std::size_t after = static_cast<std::size_t>(inframes + r.frames) * outch;
            EXPECT_LE(peakfrom(out, after), 2) << "tail " << r.frames;
            heard[shape] = soundingframes(out, static_cast<int>(outch)) - inframes;
        }
        const ringout r = tail(prepare(c).p, prepare(c).taps, RATE, static_cast<std::int64_t>(RATE));
        std::printf("%-38s %10lld %10lld %10lld %7.2f\n", c.name, static_cast<long long>(r.frames),
                    static_cast<long long>(heard[0]), static_cast<long long>(heard[1]),
                    static_cast<double>(r.frames) / static_cast<double>(std::max(heard[0], heard[1])));
    }
}

TEST(tail, a_loop_that_keeps_one_or_more_is_capped_and_one_that_cannot_is_found_dying) {
    const struct {
        netcase c;
        tailend end;
        double gain;
    } rows[] = {
        {{"gain 1", {"100ms:1.0"}, 100, 0.0F, 0, false, false, false}, tailend::loopgain, 1.0},
        {{"1.2 over two taps, damped", {"100ms:0.6", "130ms:0.6"}, 100, 0.5F, 0, false, false, false},
         tailend::loopgain,
         1.2},
        {{"negative both ways", {"100ms:-0.8"}, -150, 0.2F, 0, false, false, false}, tailend::loopgain, 1.2},
        {{"mono-to-stereo feeds both channels back", {"100ms:0.6"}, 90, 0.0F, 0, false, false, true},
         tailend::loopgain,
         1.08},
        {{"crossing ping-pong", {"100ms:0.55:x,100ms:0.55:x"}, 190, 0.0F, 0, true, true, true},
         tailend::loopgain,
         1.045},
        // Gains of both signs bound the loop at 1.2, but the pair only passes
        // high frequencies, which the damping takes out: it dies.
        {{"differentiator under damping", {"100ms:0.6", "4411f:-0.6"}, 100, 0.9F, 0, false, false, false},
         tailend::died,
         1.2},
        {{"0.95", {"100ms:0.95"}, 100, 0.0F, 0, false, false, false}, tailend::died, 0.95},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.c.name);
        const prepared w = prepare(row.c, 44100);
        const ringout r = tail(w.p, w.taps, 44100);
        EXPECT_NEAR(r.loopgain, row.gain, 1e-6);
        EXPECT_EQ(r.end, row.end);
        if (row.end == tailend::loopgain) {
            EXPECT_EQ(r.frames, r.longest + 30 * 44100);
            EXPECT_EQ(tail(w.p, w.taps, 44100, ANYLENGTH, 5.0).frames, r.longest + 5 * 44100);
        } else {
            EXPECT_LT(r.frames, r.longest + 30 * 44100);
        }
    }
    // A slow decay that outlasts a short cap is capped, not "never dies".
    const prepared slow = prepare({"0.95 for 2 s", {"100ms:0.95"}, 100, 0.0F, 0, false, false, false}, 44100);
    const ringout r = tail(slow.p, slow.taps, 44100, ANYLENGTH, 2.0);
    EXPECT_EQ(r.end, tailend::capped);
    EXPECT_EQ(r.frames, r.longest + 2 * 44100);
}

TEST(tail, the_dc_guard_rings_out_too_unless_it_is_far_slower_than_the_job) {
    // A full-scale offset charges the guard, which lets it go after the input
    // ends: part of the ring-out. With --dcdiv 1e12 a second of input charges
    // it by a thousandth of an LSB and the echoes alone decide. With 3e8 the
    // same second charges it by some LSB, which it keeps for hours: the
    // worker's output stays off 0 long after the echoes, and the tail is capped.
    for (const netcase& c : {netcase{"mono", {"100ms:0.6"}, 30, 0.3F, 0, false, false, false},
                             netcase{"stereo", {"80ms:0.5", "130ms:0.4:x"}, 40, 0.3F, 30, false, true, true}}) {
        SCOPED_TRACE(c.name);
        const std::int64_t inframes = static_cast<std::int64_t>(RATE);
        const std::size_t inch = c.stereoin ? 2 : 1, outch = c.stereoout ? 2 : 1;
        const std::vector<std::int16_t> in(static_cast<std::size_t>(inframes) * inch, 32767);
        prepared guarded = prepare(c);
        const ringout a = tail(guarded.p, guarded.taps, RATE, inframes);
        EXPECT_EQ(a.end, tailend::died);

        prepared slow = prepare(c);
        slow.p.dcdiv = 1e12F;
        const ringout b = tail(slow.p, slow.taps, RATE, inframes);
        EXPECT_EQ(b.end, tailend::died);
        EXPECT_LT(b.frames, a.frames);
        const auto out = render(slow, 2 * inframes + b.frames, in);
        EXPECT_LE(peakfrom(out, static_cast<std::size_t>(inframes + b.frames) * outch), 2);
        EXPECT_GT(peakfrom(out, static_cast<std::size_t>(inframes + b.frames / 2) * outch), 0);

        prepared slower = prepare(c);
        slower.p.dcdiv = 3e8F;
        const ringout k = tail(slower.p, slower.taps, RATE, inframes);
        EXPECT_EQ(k.end, tailend::capped);
        const auto kept = render(slower, inframes + 3 * a.frames, in);
        EXPECT_GT(peakfrom(kept, kept.size() - outch * 100), 0);  // still an offset at the end
    }
}

TEST(tail, a_tap_longer_than_the_input_is_heard_whole) {
    // A 0.2 s input with a 1.5 s tap: the ring-out holds the echo to its end.
    for (float damp : {0.0F, 0.9F}) {
        SCOPED_TRACE(damp);
        const prepared w = prepare({"long", {"1500ms:0.8"}, 0, damp, 0, false, false, false});
        const ringout r = tail(w.p, w.taps, RATE);
        EXPECT_GE(r.frames, static_cast<std::int64_t>(1.5 * RATE));
        const std::int64_t inframes = static_cast<std::int64_t>(0.2 * RATE);
        std::vector<std::int16_t> in(static_cast<std::size_t>(inframes));
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(20000 * std::sin(0.05 * i));
        const auto cut = render(w, inframes + r.frames, in);
        const auto whole = render(w, inframes + r.frames + static_cast<std::int64_t>(RATE), in);
        // Nothing beyond the computed end, and everything before it kept.
        EXPECT_EQ(peakfrom(whole, cut.size()), 0);
        EXPECT_EQ(std::vector<std::int16_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.size())),
                  cut);
        EXPECT_GT(peakfrom(cut, static_cast<std::size_t>(1.5 * RATE)), 10000);
    }
    // Without damping a plain network rings out exactly to its longest delay,
    // a crossing side included (its echo lands on the other channel's
    // sample of the frame that many frames on).
    for (const char* longest : {"1500ms:0.8", "1500ms:0.8:x", "300ms:0.5,1500ms:0.8:x", "300ms:0.5:x,1500ms:0.8"}) {
        SCOPED_TRACE(longest);
        const prepared w = prepare({"exact", {longest, "300ms:0.5"}, 0, 0.0F, 0, false, true, true});
        EXPECT_EQ(tail(w.p, w.taps, RATE).frames, static_cast<std::int64_t>(1.5 * RATE));
        const prepared m = prepare({"exact", {longest, "300ms:0.5"}, 0, 0.0F, 0, false, false, true});
        EXPECT_EQ(tail(m.p, m.taps, RATE).frames, static_cast<std::int64_t>(1.5 * RATE));
    }
}

TEST(tail, impulse_length_covers_the_burst_and_a_whole_block) {
    // A short network: the block (the smallest power of two above the largest
    // delay in samples) decides, so the burst stands in the input.
    const prepared small = prepare({"short", {"3f:0.5"}, 0, 0.0F, 0, false, false, false});
    EXPECT_EQ(impulseframes(small.p, small.taps, RATE), 4 + 3);  // a burst of one block, then the tap
    const prepared mono = prepare({"plain", {"100ms:0.5"}, 0, 0.0F, 0, false, false, false});
    EXPECT_EQ(impulseframes(mono.p, mono.taps, RATE), 4096);  // bl above 2205 samples
    const prepared stereo = prepare({"plain", {"1000ms:0.5"}, 0, 0.0F, 0, false, true, true});
    EXPECT_EQ(impulseframes(stereo.p, stereo.taps, RATE), 65536);  // bl above 44100 samples
    const prepared fb = prepare({"feedback", {"100ms:0.5"}, 80, 0.0F, 0, false, false, false});
    const ringout r = tail(fb.p, fb.taps, RATE, BURSTFRAMES);
    EXPECT_EQ(impulseframes(fb.p, fb.taps, RATE), BURSTFRAMES + r.frames);
    EXPECT_LT(r.frames, tail(fb.p, fb.taps, RATE).frames);  // a burst charges the DC guard less than a long input
}

}  // namespace
}  // namespace vaultrine::cli
