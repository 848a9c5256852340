// An independent model of a whole job's output: one linear output buffer as
// long as the output, every frame processed once in order, no rings, halves
// or blocks. The streaming engine must produce exactly these samples.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "control/jobfile.h"
#include "kernel/numeric.h"

namespace vaultrine::testing {

// The block length the ring geometry gives for a list (its last entry).
inline std::int32_t blocklength(const std::vector<echotap>& taps) {
    // Only the last entry is read, so the list must not be empty. The loop ends on the smallest
    // power of two strictly above the larger delay: 3 gives 4, 2205 gives 4096, and 4096 gives
    // 8192.
    const echotap& last = taps.back();
    const std::int32_t m = last.ldelay > last.rdelay ? last.ldelay : last.rdelay;
    std::int32_t bl = 1;
    while (bl <= m) bl *= 2;
    return bl;
}

// Output frames of a job with `frames` input frames.
inline std::int64_t outputframes(std::int64_t frames, std::int32_t bl, bool tail) {
    if (!tail) return frames;
    // With blocks of 4096, 22050 frames become 26146, while 1000 frames, less than a block, become
    // 2000.
    return frames >= bl ? frames + bl : 2 * frames;
}

// `input` holds native samples, interleaved when stereoin; the result likewise
// for stereoout. In test mode `input` is ignored.
inline std::vector<std::int16_t> modeloutput(const jobparams& p, const std::vector<echotap>& taps,
                                             const std::vector<std::int16_t>& input) {
    using namespace kernel;
    const std::int32_t bl = blocklength(taps);
    const int chin = p.stereoin != 0 ? 2 : 1;
    const int chout = p.stereoout != 0 ? 2 : 1;
    // datalen counts bytes, two per sample, and the division drops an incomplete last frame.
    const std::int64_t frames = p.datalen / (2 * chin);
    const std::int64_t outframes = outputframes(frames, bl, p.tail != 0);

    // Input frames, silence past the input; the test burst where the ring keeps it.
    std::vector<std::int16_t> in(static_cast<std::size_t>((outframes + 1) * chin), 0);
    if (p.testmode != 0) {
        static const std::int16_t burst[16] = {2048,  8192,   15000,  28000,  32000,  25000,  17000,  4096,
                                               0,     -3000,  -10000, -23000, -30000, -24000, -12000, -5000};
        // An input shorter than one block stays silent in test mode, and a block below 16 frames
        // cuts the burst: bl 4 keeps four values.
        if (frames >= bl) {
            for (std::int32_t f = 0; f < 16 && f < bl; ++f) {
                for (int c = 0; c < chin; ++c) in[static_cast<std::size_t>(f * chin + c)] = burst[f];
            }
        }
    } else {
        for (std::size_t i = 0; i < input.size() && i < in.size(); ++i) in[i] = input[i];
    }

    // The spare 2 * bl frames take the echoes of the last frames, as the tap writes have no bounds
    // check.
    std::vector<std::int16_t> out(static_cast<std::size_t>((outframes + 2 * bl) * chout), 0);
    const double dry = p.dry;
    const double damp = p.damp;
    const double dcdiv = p.dcdiv;
    const double fb = p.feedback;
    const double wd = (100.0 - static_cast<double>(p.cross)) / 100.0;
    const double wc = static_cast<double>(p.cross) / 100.0;
    const bool feedback = p.feedback != 0;
    double al = 0.0;
    double ar = 0.0;
    double divl = 0.0;
    double divr = 0.0;

    // Without feedback the gain meets the unrounded q, and the echo is truncated before it is
    // added.
    const auto wraptap = [&](std::int64_t t, float g, double q) {
        auto& at = out[static_cast<std::size_t>(t)];
        at = wrapped(at + wrapped(truncated(static_cast<double>(g) * q)));
    };
    // Here q is truncated before the gain, and the sum is in float: q 3.9 at gain 0.6 adds 1.8 to
    // an empty slot and stores 1, where wraptap stores 2. Doing this in double could change
    // samples.
    const auto sattap = [&](std::int64_t t, float g, double q) {
        auto& at = out[static_cast<std::size_t>(t)];
        const float s = static_cast<float>(truncated(q)) * g + static_cast<float>(at);
        at = static_cast<std::int16_t>(saturated(truncated(s)));
    };
    const auto dcin = [&](std::int32_t v, double dc) { return feedback ? truncated(v - dc) : v; };
    const auto mixed = [&](std::int32_t a, std::int32_t w) {
        return static_cast<std::int16_t>(saturated(truncated(a * dry / 100.0 + w)));
    };

    for (std::int64_t n = 0; n < outframes; ++n) {
        // Halves of bl frames alternate; only the DC estimate of the mono-to-stereo case depends
        // on them.
        const bool firsthalf = (n / bl) % 2 == 0;
        if (p.stereoout == 0) {
            const std::int32_t raw = chin == 2 ? (in[2 * n] + in[2 * n + 1]) / 2 : in[n];
            const std::int32_t a = dcin(raw, divl);
            // out[n] holds the echoes of earlier frames until the mix overwrites it, so they must
            // be read first.
            const std::int32_t w = out[n];
            const double x = feedback ? w * fb / 100.0 + a : a;
            // damp is the share of the old state that stays: from 0, a steady x of 1000 at damp
            // 0.9 gives 100, then 190. At 0 the state is simply x.
            al = x - (x - al) * damp;
            out[n] = mixed(a, w);
            if (feedback) divl = out[n] / dcdiv + divl;
            for (const echotap& t : taps) {
                feedback ? sattap(n + t.ldelay, t.lgain, clamped(al)) : wraptap(n + t.ldelay, t.lgain, al);
            }
        } else if (p.stereoin == 0) {
            const std::int32_t a = dcin(in[n], divl);
            const std::int32_t wl = out[2 * n];
            const std::int32_t wr = out[2 * n + 1];
            // Both channels feed the one line and their sum is not halved, so two gains of 0.6 at
            // feedback 90 make a loop gain of 1.08.
            const double x = feedback ? (wl + wr) * fb / 100.0 + a : a;
            al = x - (x - al) * damp;
            // The dry part is truncated before the echo is added, unlike in mixed: a -1, dry 50
            // and an echo of 3 give 3 here but 2 there.
            const std::int32_t d = truncated(a * dry / 100.0);
            out[2 * n] = static_cast<std::int16_t>(saturated(addwrap(wl, d)));
            out[2 * n + 1] = static_cast<std::int16_t>(saturated(addwrap(wr, d)));
            // One estimate serves both outputs, following the left sample in first halves and the
            // right in second ones.
            if (feedback) divl = out[2 * n + (firsthalf ? 0 : 1)] / dcdiv + divl;
            const double q = feedback ? clamped(al) : al;
            for (const echotap& t : taps) {
                wraptap(2 * n + t.ldelay, t.lgain, q);
                // Delays count interleaved samples, so an odd one lands on the other channel.
                wraptap(2 * n + 1 + t.rdelay, t.rgain, q);
            }
        } else {
            const std::int32_t a_l = dcin(in[2 * n], divl);
            const std::int32_t a_r = dcin(in[2 * n + 1], divr);
            const std::int32_t wl = out[2 * n];
            const std::int32_t wr = out[2 * n + 1];
            double xl = a_l;
            double xr = a_r;
            if (p.separate == 0) {
                // The order of operands matters: the own-channel product is rounded first, the
                // crossed one is fused into the sum. Swapping them can change the last bit.
                xl = std::fma(a_r, wc, a_l * wd);
                xr = std::fma(a_l, wc, a_r * wd);
                if (feedback) {
                    // Integer division drops the fraction, unlike the separate case below: an echo
                    // of 5 at feedback 30 adds 1, not 1.5.
                    xl += mulwrap(wl, p.feedback) / 100;
                    xr += mulwrap(wr, p.feedback) / 100;
                }
            } else if (feedback) {
                xl = wl * fb / 100.0 + a_l;
                xr = wr * fb / 100.0 + a_r;
            }
            al = xl - (xl - al) * damp;
            ar = xr - (xr - ar) * damp;
            out[2 * n] = mixed(a_l, wl);
            out[2 * n + 1] = mixed(a_r, wr);
            if (feedback) {
                divl = out[2 * n] / dcdiv + divl;
                divr = out[2 * n + 1] / dcdiv + divr;
            }
            for (const echotap& t : taps) {
                if (feedback) {
                    sattap(2 * n + t.ldelay, t.lgain, clamped(al));
                    sattap(2 * n + 1 + t.rdelay, t.rgain, clamped(ar));
                } else {
                    wraptap(2 * n + t.ldelay, t.lgain, al);
                    wraptap(2 * n + 1 + t.rdelay, t.rgain, ar);
                }
            }
        }
    }
    // Echoes past the job's last frame are cut off here.
    out.resize(static_cast<std::size_t>(outframes * chout));
    return out;
}

}  // namespace vaultrine::testing
