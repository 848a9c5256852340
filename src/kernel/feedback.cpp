// The feedback kernel (feedback not 0): DC-corrected input, the wet sample fed
// back into the network, a clamped tap drive and saturating taps.
#include "kernel/layouts.h"

namespace vaultrine::kernel {

namespace {

// The input with the DC estimate taken off, in whole units.
inline std::int32_t corrected(std::int32_t in, double dc) { return truncated(static_cast<double>(in) - dc); }

// Sums the finished output over time, so with a positive dcdiv a lasting positive offset keeps
// raising the estimate that `corrected` takes off. From 0.0 with dcdiv 1000, an output of 500
// gives 0.5, and a following input of 100 becomes 99.5, cut to 99.
inline double dcupdate(std::int32_t y, double dc, const constants& c) { return static_cast<double>(y) / c.dcdiv + dc; }

// The wet sample scaled by the feedback percentage, fraction kept.
inline double fedback(std::int32_t w, const constants& c) {
    return static_cast<double>(w) * static_cast<double>(c.feedback) / 100.0;
}

// The cross-mixed layout feeds back in integers: the fraction is lost.
inline double fedbackinteger(std::int32_t w, const constants& c) {
    // A wet sample of 33 at 50 percent gives 16 here and 16.5 in `fedback`; -33 gives -16. The
    // product wraps to 32 bits before the division.
    return static_cast<double>(mulwrap(w, c.feedback) / 100);
}

// Holds no data: `runlayouts` picks one member per layout and half, and the filter and DC values
// go from call to call through `state`. Taps add onto what a slot already holds, so the slots
// ahead must hold earlier contributions only, not old output.
struct feedbackkernel {
    template <bool SecondHalf, bool Downmix>
    static void mono(const constants& c, const echotap* e, std::int32_t noe, const rings& r, const pass& ps, state& s) {
        std::int16_t* out = r.outbuf;
        double al = s.al;
        double divl = s.divl;
        for (std::int32_t i = ps.begin; i < ps.end; ++i) {
            const std::int32_t a = corrected(monoinput<Downmix>(r.inbuf, i), divl);
            // Read before `out[i]` is overwritten, as both the feedback and the dry mix need the
            // wet sample.
            const std::int32_t w = out[i];
            al = lowpass(fedback(w, c) + static_cast<double>(a), al, c.damp);
            // Only the tap drive is limited. The filter state `al` goes on to the next sample
            // unclamped.
            const double q = clamped(al);
            const std::int16_t y = drymix(a, w, c.dry);
            out[i] = y;
            // Takes the saturated output before this sample's taps run, so a tap of delay 0
            // changes `out[i]` but not the estimate.
            divl = dcupdate(y, divl, c);
            for (std::int32_t j = 0; j < noe; ++j) {
                // Saturating additions do not commute, so tap order counts: a slot at 32000 given
                // +1000 then -1000 ends at 31767, but in the other order at 32000.
                saturatingtap(out[target<SecondHalf>(e[j].ldelay + i, ps.mask)], e[j].lgain, q);
            }
        }
        s.al = al;
        s.divl = divl;
    }

    // The DC estimate follows the left output in first-half passes and the right
    // output in second-half passes.
    template <bool SecondHalf>
    static void monotostereo(const constants& c, const echotap* e, std::int32_t noe, const rings& r, const pass& ps,
                      state& s) {
        std::int16_t* out = r.outbuf;
        double al = s.al;
        double divl = s.divl;
        for (std::int32_t i = ps.begin; i < ps.end; ++i) {
            const std::int32_t a = corrected(r.inbuf[i], divl);
            const std::int32_t k = 2 * i;
            const std::int32_t wl = out[k];
            const std::int32_t wr = out[k + 1];
            // The two wet sides are summed, not averaged: 1000 on each at 50 percent feeds back
            // 1000.
            al = lowpass(fedback(wl + wr, c) + static_cast<double>(a), al, c.damp);
            const double q = clamped(al);
            // The dry part loses its fraction before the wet is added, unlike in `drymix`. With a
            // = 3, dry 50 and wet -2, this gives 1 - 2 = -1, where `drymix` cuts -0.5 to 0.
            const std::int32_t d = truncated(static_cast<double>(a) * c.dry / 100.0);
            const std::int32_t yl = saturated(addwrap(wl, d));
            out[k] = static_cast<std::int16_t>(yl);
            if constexpr (!SecondHalf) divl = dcupdate(yl, divl, c);
            const std::int32_t yr = saturated(addwrap(wr, d));
            out[k + 1] = static_cast<std::int16_t>(yr);
            if constexpr (SecondHalf) divl = dcupdate(yr, divl, c);
            for (std::int32_t j = 0; j < noe; ++j) {
                wraptap(out[target<SecondHalf>(e[j].ldelay + k, ps.mask)], e[j].lgain, q);
                wraptap(out[target<SecondHalf>(e[j].rdelay + k + 1, ps.mask)], e[j].rgain, q);
            }
        }
        s.al = al;
        s.divl = divl;
    }

    template <bool SecondHalf, bool Crossed>
    static void stereo(const constants& c, const echotap* e, std::int32_t noe, const rings& r, const pass& ps, state& s) {
        std::int16_t* out = r.outbuf;
        double al = s.al;
        double ar = s.ar;
        double divl = s.divl;
        double divr = s.divr;
        for (std::int32_t i = ps.begin; i < ps.end; i += 2) {
            const std::int32_t inl = corrected(r.inbuf[i], divl);
            const std::int32_t inr = corrected(r.inbuf[i + 1], divr);
            const std::int32_t wl = out[i];
            const std::int32_t wr = out[i + 1];
            double xl;
            double xr;
            if constexpr (Crossed) {
                // Only the input crosses channels; each side feeds back its own wet sample. With
                // cross 25, inputs 1000 left and 200 right mix to 800 on the left.
                xl = crossmix(inl, inr, c) + fedbackinteger(wl, c);
                xr = crossmix(inr, inl, c) + fedbackinteger(wr, c);
            } else {
                xl = fedback(wl, c) + static_cast<double>(inl);
                xr = fedback(wr, c) + static_cast<double>(inr);
            }
            al = lowpass(xl, al, c.damp);
            ar = lowpass(xr, ar, c.damp);
            const double ql = clamped(al);
            const double qr = clamped(ar);
            const std::int16_t yl = drymix(inl, wl, c.dry);
            out[i] = yl;
            divl = dcupdate(yl, divl, c);
            const std::int16_t yr = drymix(inr, wr, c.dry);
            out[i + 1] = yr;
            divr = dcupdate(yr, divr, c);
            for (std::int32_t j = 0; j < noe; ++j) {
                saturatingtap(out[target<SecondHalf>(e[j].ldelay + i, ps.mask)], e[j].lgain, ql);
                saturatingtap(out[target<SecondHalf>(e[j].rdelay + i + 1, ps.mask)], e[j].rgain, qr);
            }
        }
        // Written back once the half is done, so the next call resumes the filters and both DC
        // estimates where this one stopped.
        s.al = al;
        s.ar = ar;
        s.divl = divl;
        s.divr = divr;
    }
};

}  // namespace

// Feedback 0 would still go through the DC path and the clamp here, so it is not interchangeable
// with `plain`.
void feedback(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s) {
    runlayouts<feedbackkernel>(p, e, noe, r, s);
}

}  // namespace vaultrine::kernel
