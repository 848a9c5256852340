// The plain kernel (feedback 0): dry mix, low-pass, wrapping taps.
#include "kernel/layouts.h"

namespace vaultrine::kernel {

namespace {

struct plainkernel {
    template <bool SecondHalf, bool Downmix>
    static void mono(const constants& c, const echotap* e, std::int32_t noe, const rings& r, const pass& ps, state& s) {
        std::int16_t* out = r.outbuf;
        double al = s.al;
        for (std::int32_t i = ps.begin; i < ps.end; ++i) {
            const std::int32_t a = monoinput<Downmix>(r.inbuf, i);
            out[i] = drymix(a, out[i], c.dry);
            al = lowpass(static_cast<double>(a), al, c.damp);
            for (std::int32_t j = 0; j < noe; ++j) {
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
            const std::int32_t d = truncated(static_cast<double>(a) * c.dry / 100.0);
            out[k] = static_cast<std::int16_t>(saturated(addwrap(wl, d)));
            out[k + 1] = static_cast<std::int16_t>(saturated(addwrap(wr, d)));
            al = lowpass(static_cast<double>(a), al, c.damp);
            for (std::int32_t j = 0; j < noe; ++j) {
                wraptap(out[target<SecondHalf>(e[j].ldelay + k, ps.mask)], e[j].lgain, al);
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

}  // namespace vaultrine::kernel
