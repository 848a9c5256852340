// What the kernels of one call share: the per-call constants, the layout
// choice and the index range of each pass.
#pragma once

#include <cmath>
#include <cstdint>

#include "control/jobfile.h"
#include "kernel/kernel.h"
#include "kernel/numeric.h"

namespace vaultrine::kernel {

enum class layout { mono, monotostereo, crossed, separate };

VAULTRINE_INLINE layout chooselayout(const jobparams& p) {
    if (p.stereoout == 0) return layout::mono;
    if (p.stereoin == 0) return layout::monotostereo;
    if (p.separate == 0) return layout::crossed;
    return layout::separate;
}

// Converted once per call.
struct constants {
    double dry;
    double damp;
    double dcdiv;
    double wd;  // own-channel weight of the cross-mix
    double wc;  // other-channel weight
    std::int32_t feedback;

    // Forced inline: the fast kernels, built per instruction set, use it too.
    [[gnu::always_inline]] explicit constants(const jobparams& p)
        : dry(static_cast<double>(p.dry)),
          damp(static_cast<double>(p.damp)),
          dcdiv(static_cast<double>(p.dcdiv)),
          wd((100.0 - static_cast<double>(p.cross)) / 100.0),
          wc(static_cast<double>(p.cross) / 100.0),
          feedback(p.feedback) {}
};

// Sample index range of one pass. Mono output steps one sample, stereo output
// one frame (two samples); the mask wraps second-half targets.
struct pass {
    std::int32_t begin;
    std::int32_t end;
    std::int32_t mask;
};

VAULTRINE_INLINE pass passfor(layout l, const rings& r) {
    const bool first = r.bc != 0;
    switch (l) {
        case layout::mono:
            return first ? pass{0, r.bl, r.blb - 1} : pass{r.bl, r.blb, r.blb - 1};
        case layout::monotostereo:
            return first ? pass{0, r.bl, 2 * r.blb - 1} : pass{r.bl, r.blb, 2 * r.blb - 1};
        default:
            return first ? pass{0, r.blb, 2 * r.blb - 1} : pass{r.blb, 2 * r.blb, 2 * r.blb - 1};
    }
}

// First-half targets stay inside the ring; second-half ones wrap to its start.
template <bool SecondHalf>
VAULTRINE_INLINE std::int32_t target(std::int32_t t, std::int32_t mask) {
    if constexpr (SecondHalf) {
        return t & mask;
    } else {
        return t;
    }
}

// The mono layout's input sample i. Stereo input is mixed down: its frame for
// mono index i stands at 2i, since a stereo half starts at 2 x the mono start.
template <bool Downmix>
VAULTRINE_INLINE std::int32_t monoinput(const std::int16_t* in, std::int32_t i) {
    if constexpr (Downmix) {
        return (std::int32_t{in[2 * i]} + std::int32_t{in[2 * i + 1]}) / 2;
    } else {
        return in[i];
    }
}

// The plain kernel's tap addition: double product, truncated, wrapped, and a
// wrapping sum.
VAULTRINE_INLINE void wraptap(std::int16_t& at, float gain, double q) {
    at = wrapped(std::int32_t{at} + wrapped(truncated(static_cast<double>(gain) * q)));
}

// The feedback kernel's tap addition: single precision, saturated.
VAULTRINE_INLINE void saturatingtap(std::int16_t& at, float gain, double q) {
    const float n = static_cast<float>(truncated(q));
    const float product = n * gain;
    const float sum = product + static_cast<float>(at);
    at = static_cast<std::int16_t>(saturated(truncated(static_cast<double>(sum))));
}

// Dry mix of the mono and stereo layouts: the wet sample added as a double.
VAULTRINE_INLINE std::int16_t drymix(std::int32_t a, std::int32_t w, double dry) {
    return static_cast<std::int16_t>(
        saturated(truncated(static_cast<double>(a) * dry / 100.0 + static_cast<double>(w))));
}

// The cross-mixed network input: own x wd rounded, other x wc fused into it.
VAULTRINE_INLINE double crossmix(std::int32_t own, std::int32_t other, const constants& c) {
    return std::fma(static_cast<double>(other), c.wc, static_cast<double>(own) * c.wd);
}

// One kernel family (plain or feedback) run over the half `bc` names: the
// layout and pass are chosen once, each pair being a loop of its own.
template <class Kernel>
void runlayouts(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s) {
    const constants c(p);
    const layout l = chooselayout(p);
    const pass ps = passfor(l, r);
    const bool first = r.bc != 0;
    switch (l) {
        case layout::mono:
            if (p.stereoin != 0) {
                first ? Kernel::template mono<false, true>(c, e, noe, r, ps, s)
                      : Kernel::template mono<true, true>(c, e, noe, r, ps, s);
            } else {
                first ? Kernel::template mono<false, false>(c, e, noe, r, ps, s)
                      : Kernel::template mono<true, false>(c, e, noe, r, ps, s);
            }
            return;
        case layout::monotostereo:
            first ? Kernel::template monotostereo<false>(c, e, noe, r, ps, s)
                  : Kernel::template monotostereo<true>(c, e, noe, r, ps, s);
            return;
        case layout::crossed:
            first ? Kernel::template stereo<false, true>(c, e, noe, r, ps, s)
                  : Kernel::template stereo<true, true>(c, e, noe, r, ps, s);
            return;
        case layout::separate:
            first ? Kernel::template stereo<false, false>(c, e, noe, r, ps, s)
                  : Kernel::template stereo<true, false>(c, e, noe, r, ps, s);
            return;
    }
}

void plain(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s);
void scatterplain(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s);
void finishplain(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes);
void feedback(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s);

}  // namespace vaultrine::kernel
