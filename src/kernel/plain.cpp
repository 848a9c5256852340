// The plain kernel (feedback 0): dry mix, low-pass, wrapping taps.
#include "kernel/layouts.h"

namespace vaultrine::kernel {

namespace {

// Wet samples never reach the filter here, so its state depends on the input alone. That lets
// `warm` rebuild the state without any output, and `scatterplain` run before the earlier wet is
// known.
struct plainkernel {
    template <bool SecondHalf, bool Downmix>
    static void mono(const constants& c, const echotap* e, std::int32_t noe, const rings& r, const pass& ps, state& s) {
        std::int16_t* out = r.outbuf;
        double al = s.al;
        for (std::int32_t i = ps.begin; i < ps.end; ++i) {
            const std::int32_t a = monoinput<Downmix>(r.inbuf, i);
            // Must come before this sample's taps: the dry mix saturates, while a tap of delay 0
            // is added to the finished sample and wraps.
            out[i] = drymix(a, out[i], c.dry);
            al = lowpass(static_cast<double>(a), al, c.damp);
            for (std::int32_t j = 0; j < noe; ++j) {
                // In a second half the mask brings the target back to the ring's start: with a
                // ring of 8, sample 6 and delay 5 give 11 & 7 = 3. This needs a ring length that
                // is a power of two.
                wraptap(out[target<SecondHalf>(e[j].ldelay + i, ps.mask)], e[j].lgain, al);
            }
        }
        s.al = al;
    }

    template <bool SecondHalf>
    static void monotostereo(const constants& c, const echotap* e, std::int32_t noe, const rings& r, const pass& ps,
                      state& s) {
        std::int16_t* out = r.outbuf;
        double al = s.al;
        for (std::int32_t i = ps.begin; i < ps.end; ++i) {
            const std::int32_t a = r.inbuf[i];
            const std::int32_t k = 2 * i;
            const std::int32_t wl = out[k];
            const std::int32_t wr = out[k + 1];
            // Truncated once and added to both sides as an integer. `finishplain` repeats this
            // form, since folding it into `drymix` would change some samples by one.
            const std::int32_t d = truncated(static_cast<double>(a) * c.dry / 100.0);
            out[k] = static_cast<std::int16_t>(saturated(addwrap(wl, d)));
            out[k + 1] = static_cast<std::int16_t>(saturated(addwrap(wr, d)));
            al = lowpass(static_cast<double>(a), al, c.damp);
            for (std::int32_t j = 0; j < noe; ++j) {
                wraptap(out[target<SecondHalf>(e[j].ldelay + k, ps.mask)], e[j].lgain, al);
                // Delays count interleaved samples, not frames, so an even delay stays on its own
                // side and an odd one lands on the other.
                wraptap(out[target<SecondHalf>(e[j].rdelay + k + 1, ps.mask)], e[j].rgain, al);
            }
        }
        s.al = al;
    }

    template <bool SecondHalf, bool Crossed>
    static void stereo(const constants& c, const echotap* e, std::int32_t noe, const rings& r, const pass& ps, state& s) {
        std::int16_t* out = r.outbuf;
        double al = s.al;
        double ar = s.ar;
        for (std::int32_t i = ps.begin; i < ps.end; i += 2) {
            const std::int32_t inl = r.inbuf[i];
            const std::int32_t inr = r.inbuf[i + 1];
            // The dry mix takes the uncrossed input even when `Crossed` is set; crossing affects
            // only what enters the filters.
            out[i] = drymix(inl, out[i], c.dry);
            out[i + 1] = drymix(inr, out[i + 1], c.dry);
            double xl;
            double xr;
            if constexpr (Crossed) {
                xl = crossmix(inl, inr, c);
                xr = crossmix(inr, inl, c);
            } else {
                xl = static_cast<double>(inl);
                xr = static_cast<double>(inr);
            }
            al = lowpass(xl, al, c.damp);
            ar = lowpass(xr, ar, c.damp);
            for (std::int32_t j = 0; j < noe; ++j) {
                wraptap(out[target<SecondHalf>(e[j].ldelay + i, ps.mask)], e[j].lgain, al);
                wraptap(out[target<SecondHalf>(e[j].rdelay + i + 1, ps.mask)], e[j].rgain, ar);
            }
        }
        s.al = al;
        s.ar = ar;
    }
};

}  // namespace

void plain(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s) {
    runlayouts<plainkernel>(p, e, noe, r, s);
}

// The plain kernel over a stretch, in two steps: the same per-frame
// arithmetic as above, with each tap addition sent to `wet` (a later frame)
// or `late` (its own frame) and the dry mix left to `finishstretch`.
namespace {

// The network input of frame f: one chain (mono, mono to stereo) or two.
struct netinput {
    double l;
    // Stays 0.0 with one chain; `warm` and `scatterplain` then skip the right filter.
    double r;
};

// Here `f` counts frames, so stereo input is read at 2f and 2f + 1. `downmix` matters only in the
// mono layout.
netinput networkinput(layout l, bool downmix, const constants& c, const std::int16_t* in, std::int32_t f) {
    switch (l) {
        case layout::mono:
            return {static_cast<double>(downmix ? monoinput<true>(in, f) : monoinput<false>(in, f)), 0.0};
        case layout::monotostereo:
            return {static_cast<double>(in[f]), 0.0};
        case layout::crossed:
            return {crossmix(in[2 * f], in[2 * f + 1], c), crossmix(in[2 * f + 1], in[2 * f], c)};
        case layout::separate:
            break;
    }
    return {static_cast<double>(in[2 * f]), static_cast<double>(in[2 * f + 1])};
}

// Sample t of a frame starting at sample k, output stride och: own frame or later.
void addtap(const stretch& t, std::int32_t target, std::int32_t framestart, int och, float gain, double q) {
    // The limit is the first sample of the next frame: with och 2 and a frame starting at 6,
    // target 7 goes to `late` and target 8 to `wet`.
    if (target < framestart + och) {
        // `late` may be null only when `sameframetap` is false for these taps, as this branch is
        // then not reached.
        wraptap(t.late[target], gain, q);
    } else {
        // No mask is applied: targets run on past the stretch's end, so `wet` must be long enough
        // for the longest delay.
        wraptap(t.wet[target], gain, q);
    }
}

}  // namespace

bool sameframetap(const jobparams& p, const echotap* e, std::int32_t noe) {
    const bool stereo = p.stereoout != 0;
    for (std::int32_t j = 0; j < noe; ++j) {
        // In stereo output a left delay of 0 or 1 hits the frame's left or right sample. The right
        // tap starts one sample later, so only delay 0 stays inside the frame. Mono output ignores
        // `rdelay`.
        if (stereo ? (e[j].ldelay < 2 || e[j].rdelay == 0) : e[j].ldelay == 0) return true;
    }
    return false;
}

// Uses the same input and filter steps as `scatterplain`, so both leave the same state after the
// same frames. With 0 frames `s` is unchanged.
void warm(const jobparams& p, const std::int16_t* in, std::int32_t frames, state& s) {
    const constants c(p);
    const layout l = chooselayout(p);
    const bool downmix = p.stereoin != 0;
    const bool two = l == layout::crossed || l == layout::separate;
    for (std::int32_t f = 0; f < frames; ++f) {
        const netinput x = networkinput(l, downmix, c, in, f);
        s.al = lowpass(x.l, s.al, c.damp);
        if (two) s.ar = lowpass(x.r, s.ar, c.damp);
    }
}

// Only adds tap contributions and advances `s`; no dry signal is written. Leftovers in `wet` or
// `late` would therefore end up in the output, which is why both must start cleared.
void scatterplain(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s) {
    const constants c(p);
    const layout l = chooselayout(p);
    const bool downmix = p.stereoin != 0;
    const int och = p.stereoout != 0 ? 2 : 1;
    for (std::int32_t f = 0; f < t.frames; ++f) {
        const netinput x = networkinput(l, downmix, c, t.in, f);
        s.al = lowpass(x.l, s.al, c.damp);
        const std::int32_t k = och * f;
        if (l == layout::mono) {
            for (std::int32_t j = 0; j < noe; ++j) addtap(t, e[j].ldelay + k, k, 1, e[j].lgain, s.al);
            continue;
        }
        double qr = s.al;  // mono to stereo drives both sides from one chain
        if (l != layout::monotostereo) {
            s.ar = lowpass(x.r, s.ar, c.damp);
            qr = s.ar;
        }
        for (std::int32_t j = 0; j < noe; ++j) {
            addtap(t, e[j].ldelay + k, k, 2, e[j].lgain, s.al);
            addtap(t, e[j].rdelay + k + 1, k, 2, e[j].rgain, qr);
        }
    }
}

// The order is fixed because the dry mix saturates: carry first, then dry, then `late`. With wet
// 30000, dry 5000 and late 100, the mix stops at 32767 and the late tap wraps it to -32669; adding
// `late` earlier would give 32767.
void finishplain(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes) {
    const constants c(p);
    const layout l = chooselayout(p);
    const int och = p.stereoout != 0 ? 2 : 1;
    // Wrapping sums give the same 16 bits in whatever order they are made, so adding the earlier
    // stretch's part now matches adding it first. `carry` is not read when carryframes is 0.
    for (std::int32_t i = 0; i < carryframes * och; ++i) t.wet[i] = wrapped(std::int32_t{t.wet[i]} + carry[i]);
    for (std::int32_t f = 0; f < t.frames; ++f) {
        std::int16_t* out = t.wet + och * f;
        switch (l) {
            case layout::mono:
                out[0] = drymix(p.stereoin != 0 ? monoinput<true>(t.in, f) : monoinput<false>(t.in, f), out[0], c.dry);
                break;
            case layout::monotostereo: {
                const std::int32_t d = truncated(static_cast<double>(t.in[f]) * c.dry / 100.0);
                out[0] = static_cast<std::int16_t>(saturated(addwrap(out[0], d)));
                out[1] = static_cast<std::int16_t>(saturated(addwrap(out[1], d)));
                break;
            }
            // Crossed and separate share this branch, as they differ only in the filter input.
            // Samples of `wet` past the stretch's frames are left unmixed, ready to serve as the
            // next carry.
            default:
                out[0] = drymix(t.in[2 * f], out[0], c.dry);
                out[1] = drymix(t.in[2 * f + 1], out[1], c.dry);
                break;
        }
    }
    if (t.late == nullptr) return;
    // Wraps rather than saturates, as a delay-0 tap does on a finished sample in `plainkernel`.
    for (std::int32_t i = 0; i < t.frames * och; ++i) t.wet[i] = wrapped(std::int32_t{t.wet[i]} + t.late[i]);
}

}  // namespace vaultrine::kernel
