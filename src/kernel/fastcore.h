// The fast kernels, written once and compiled once per instruction set by
// fast_<isa>.cpp (which defines VAULTRINE_ISA). Everything here has internal
// linkage, so no code compiled for one instruction set can be shared with
// another at link time.
//
// Same arithmetic as the reference kernels, in a better order. One half is
// processed in chunks of frames; per chunk:
//   1. the serial filter recurrence alone, into a drive array (one value per
//      output sample);
//   2. every tap that lands in a later frame, tap by tap over the whole chunk
//      as vector additions: the plain kernel's tap additions wrap, and wrapped
//      additions commute, so only their sum per target matters;
//   3. the dry mix, which now sees every contribution of earlier samples;
//   4. the taps that land in their own frame, which the reference adds after
//      that frame's output is stored.
#ifndef VAULTRINE_ISA
#error "fastcore.h is included by fast_<isa>.cpp only"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "control/jobfile.h"
#include "kernel/fast.h"
#include "kernel/kernel.h"
#include "kernel/layouts.h"

namespace vaultrine::kernel::VAULTRINE_ISA {

namespace {

constexpr std::int32_t CHUNK = 4096;  // frames; a chunk's arrays are in the caller's scratch

// The scratch as the layout `T`, at its first 64-byte boundary: the host's
// allocations promise less.
template <class T>
T& laidout(scratch& x) {
    const auto at = reinterpret_cast<std::uintptr_t>(&x);
    return *reinterpret_cast<T*>((at + 63) & ~std::uintptr_t{63});
}

enum class shape { mono, downmix, monotostereo, crossed, separate };

template <shape S>
constexpr int outchannels = S == shape::mono || S == shape::downmix ? 1 : 2;
template <shape S>
constexpr int inchannels = S == shape::mono || S == shape::monotostereo ? 1 : 2;

// The low 16 bits of a product truncated by the worker's rule.
inline std::int16_t wrappedtap(double v) { return wrapped(truncated(v)); }

// A finite value truncated and saturated to 16 bits: clamping first gives
// the same result and vectorizes.
inline std::int16_t saturatedsample(double v) {
    v = v < -32768.0 ? -32768.0 : v;
    v = v > 32767.0 ? 32767.0 : v;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(v));
}

// A finite value truncated into 32 bits.
inline std::int32_t truncatedfinite(double v) {
    v = v < -2147483648.0 ? -2147483648.0 : v;
    v = v > 2147483647.0 ? 2147483647.0 : v;
    return static_cast<std::int32_t>(v);
}

inline std::int16_t saturated16(std::int32_t v) {
    v = v < -32768 ? -32768 : v;
    v = v > 32767 ? 32767 : v;
    return static_cast<std::int16_t>(v);
}

// One call: the per-call constants and the rings of the half it covers.
struct call : constants {
    const std::int16_t* in;
    std::int16_t* out;
    std::int32_t frames;       // bl
    std::int32_t firstframe;   // of the half, in ring frames
    std::int32_t ringsamples;  // of the output ring

    call(const jobparams& p, const rings& r, bool secondhalf, int outchannels)
        : constants(p),
          in(r.inbuf),
          out(r.outbuf),
          frames(r.bl),
          firstframe(secondhalf ? r.bl : 0),
          ringsamples(r.blb * outchannels) {}
};

// The network input of each chain, planar: xl for the left (or only) chain, xr for the right.
template <shape S>
void networkinput(const std::int16_t* in, std::int32_t n, const call& c, double* xl, double* xr) {
    if constexpr (S == shape::mono || S == shape::monotostereo) {
        for (std::int32_t f = 0; f < n; ++f) xl[f] = in[f];
    } else if constexpr (S == shape::downmix) {
        for (std::int32_t f = 0; f < n; ++f) xl[f] = (std::int32_t{in[2 * f]} + std::int32_t{in[2 * f + 1]}) / 2;
    } else if constexpr (S == shape::separate) {
        for (std::int32_t f = 0; f < n; ++f) {
            xl[f] = in[2 * f];
            xr[f] = in[2 * f + 1];
        }
    } else {
        for (std::int32_t f = 0; f < n; ++f) {
            const double l = in[2 * f];
            const double r = in[2 * f + 1];
            xl[f] = std::fma(r, c.wc, l * c.wd);
            xr[f] = std::fma(l, c.wc, r * c.wd);
        }
    }
}

// With damp exactly +0 and a finite state, x - (x - state) x 0 is x itself
// (the product is a zero and x finite), unless x is -0, whose result depends
// on the state's sign. Then the drive is the network input: no recurrence.
// Only a cross-mix can make a -0; input samples are integers.
template <shape S>
bool passthrough(double damp, const double* x, std::int32_t count, double al, double ar) {
    std::uint64_t bits;
    std::memcpy(&bits, &damp, sizeof bits);
    if (bits != 0 || !std::isfinite(al) || !std::isfinite(ar)) return false;
    if constexpr (S == shape::crossed) {
        std::uint64_t negativezero = 0;
        for (std::int32_t m = 0; m < count; ++m) {
            std::uint64_t v;
            std::memcpy(&v, &x[m], sizeof v);
            negativezero |= v == 0x8000000000000000ULL ? 1U : 0U;
        }
        return negativezero == 0;
    } else {
        return true;
    }
}

// The serial part: the filter recurrence. Drives are planar, one array per
// chain (the mono-to-stereo layout drives both sides from one); `dl`, `dr`
// end up pointing at them: at q, or at the network input itself when it
// passes through.
// The low-pass over frames [from, to), from the state (al, ar), into q.
template <bool Two>
void filterrun(const double* xl, const double* xr, std::int32_t from, std::int32_t to, double damp, double& al,
               double& ar, double* ql, double* qr) {
    double l = al;
    double r = ar;
    for (std::int32_t f = from; f < to; ++f) {
        // Both chains in one loop, so that their latencies overlap.
        l = xl[f] - (xl[f] - l) * damp;
        ql[f] = l;
        if constexpr (Two) {
            r = xr[f] - (xr[f] - r) * damp;
            qr[f] = r;
        }
    }
    al = l;
    if constexpr (Two) ar = r;
}

// The recurrence's latency, not the processor's width, sets its pace: a
// chunk goes in four lanes at once, each but the first started from a guess,
// the filter run from 0.0 over the frames before the lane, which forgets its
// start as the threaded driver's segments do (d^n below 10^-32). Each guess is
// checked bit for bit against the true state the lane before left, and a
// lane whose guess was wrong is run again from the truth. False where the
// filter does not forget fast enough for lanes of this chunk.
constexpr std::int32_t LANES = 4;  // written out below

inline std::int32_t lanewarmup(double damp, std::int32_t limit) {
    const double d = std::fabs(damp);
    if (!(d > 0.0 && d < 1.0)) return limit;
    std::int32_t n = 64;
    for (double hold = 1.0; hold > 1.2e-32 && n < limit; hold *= d) ++n;
    return n;
}

// Step t of the four lanes of one chain, `len` frames apart.
VAULTRINE_INLINE void lanestep(const double* __restrict x, double* __restrict q, std::int32_t t, std::int32_t len,
                               double damp, double& a0, double& a1, double& a2, double& a3) {
    const std::int32_t f0 = t, f1 = len + t, f2 = 2 * len + t, f3 = 3 * len + t;
    a0 = x[f0] - (x[f0] - a0) * damp;
    a1 = x[f1] - (x[f1] - a1) * damp;
    a2 = x[f2] - (x[f2] - a2) * damp;
    a3 = x[f3] - (x[f3] - a3) * damp;
    q[f0] = a0;
    q[f1] = a1;
    q[f2] = a2;
    q[f3] = a3;
}

template <bool Two>
bool filterinlanes(const double* xl, const double* xr, std::int32_t n, double damp, state& s, double* ql,
                   double* qr) {
    // Lanes a little short of a quarter, so that their streams stay apart
    // in the cache's sets and in the 4 KiB store-to-load check; the last
    // lane takes the rest.
    const std::int32_t len = n / LANES - 24;
    const std::int32_t warm = lanewarmup(damp, len / 4 + 1);
    if (warm > len / 4) return false;
    double l[LANES];
    double r[LANES];
    double guessl[LANES];
    double guessr[LANES];
    l[0] = s.al;
    r[0] = s.ar;
    for (std::int32_t i = 1; i < LANES; ++i) l[i] = r[i] = 0.0;
    // The guesses, lanes 1 to 3 together.
    for (std::int32_t t = -warm; t < 0; ++t) {
        for (std::int32_t i = 1; i < LANES; ++i) {
            const std::int32_t f = i * len + t;
            l[i] = xl[f] - (xl[f] - l[i]) * damp;
            if constexpr (Two) r[i] = xr[f] - (xr[f] - r[i]) * damp;
        }
    }
    for (std::int32_t i = 0; i < LANES; ++i) {
        guessl[i] = l[i];
        guessr[i] = r[i];
    }
    {
        // In registers: through the arrays each step would wait on a store.
        double l0 = l[0], l1 = l[1], l2 = l[2], l3 = l[3];
        double r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
        for (std::int32_t t = 0; t < len; ++t) {
            lanestep(xl, ql, t, len, damp, l0, l1, l2, l3);
            if constexpr (Two) lanestep(xr, qr, t, len, damp, r0, r1, r2, r3);
        }
        l[0] = l0, l[1] = l1, l[2] = l2, l[3] = l3;
        r[0] = r0, r[1] = r1, r[2] = r2, r[3] = r3;
    }
    // The last lane's frames past the four equal ones.
    filterrun<Two>(xl, xr, LANES * len, n, damp, l[LANES - 1], r[LANES - 1], ql, qr);
    for (std::int32_t i = 1; i < LANES; ++i) {
        const bool same = std::memcmp(&guessl[i], &l[i - 1], sizeof(double)) == 0 &&
                          (!Two || std::memcmp(&guessr[i], &r[i - 1], sizeof(double)) == 0);
        if (!same) {
            l[i] = l[i - 1];
            r[i] = r[i - 1];
            const std::int32_t end = i == LANES - 1 ? n : (i + 1) * len;
            filterrun<Two>(xl, xr, i * len, end, damp, l[i], r[i], ql, qr);
        }
    }
    s.al = l[LANES - 1];
    if constexpr (Two) s.ar = r[LANES - 1];
    return true;
}

template <shape S>
void filter(const double* xl, const double* xr, std::int32_t n, double damp, state& s, double* ql, double* qr,
            const double*& dl, const double*& dr) {
    constexpr bool two = S == shape::crossed || S == shape::separate;
    if (passthrough<S>(damp, xl, n, s.al, two ? s.ar : 0.0) && (!two || passthrough<S>(damp, xr, n, s.al, s.ar))) {
        dl = xl;
        dr = two ? xr : xl;
        s.al = xl[n - 1];
        if constexpr (two) s.ar = xr[n - 1];
        return;
    }
    if (!filterinlanes<two>(xl, xr, n, damp, s, ql, qr)) filterrun<two>(xl, xr, 0, n, damp, s.al, s.ar, ql, qr);
    dl = ql;
    dr = two ? qr : ql;
}

// Eight tap contributions, the low 16 bits of g x q truncated by the
// worker's rule. min(limit, v) keeps a NaN (the second operand) and turns
// everything at or above 2^31 into 2^31 - 1; the hardware truncation gives
// INT32_MIN for the rest of what is out of range, as the rule does.
#if defined(__AVX512F__)
inline __m128i contributions(const double* q, __m512d g) {
    const __m512d v = _mm512_min_pd(_mm512_set1_pd(2147483647.0), _mm512_mul_pd(g, _mm512_loadu_pd(q)));
    return _mm256_cvtepi32_epi16(_mm512_cvttpd_epi32(v));
}
#elif defined(__AVX2__)
inline __m128i low16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }
inline __m128i contributions(const double* q, __m256d g) {
    const __m256d limit = _mm256_set1_pd(2147483647.0);
    const __m128i a = _mm256_cvttpd_epi32(_mm256_min_pd(limit, _mm256_mul_pd(g, _mm256_loadu_pd(q))));
    const __m128i b = _mm256_cvttpd_epi32(_mm256_min_pd(limit, _mm256_mul_pd(g, _mm256_loadu_pd(q + 4))));
    return _mm_packs_epi32(low16(a), low16(b));
}
#else
inline __m128i low16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }
inline __m128i pair(const double* q, __m128d g) {
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_set1_pd(2147483647.0), _mm_mul_pd(g, _mm_loadu_pd(q))));
}
inline __m128i contributions(const double* q, __m128d g) {
    const __m128i a = _mm_unpacklo_epi64(pair(q, g), pair(q + 2, g));
    const __m128i b = _mm_unpacklo_epi64(pair(q + 4, g), pair(q + 6, g));
    return _mm_packs_epi32(low16(a), low16(b));
}
#endif

// out[at + stride x f] += contribution of frame f, for f in [f0, f1): one
// channel of one tap, with no wrap inside the range.
template <int Stride>
void addstream(std::int16_t* out, std::int32_t at, const double* q, std::int32_t f0, std::int32_t f1, double gain) {
#if defined(__AVX512F__)
    const __m512d g = _mm512_set1_pd(gain);
#elif defined(__AVX2__)
    const __m256d g = _mm256_set1_pd(gain);
#else
    const __m128d g = _mm_set1_pd(gain);
#endif
    // A stride-2 step spans 16 samples for its 8 targets, one past the last:
    // the final frame is left to the scalar loop so that step stays in the ring.
    constexpr std::int32_t span = Stride == 1 ? 8 : 9;
    std::int32_t f = f0;
    for (; f + span <= f1; f += 8) {
        const __m128i t = contributions(q + f, g);
        std::int16_t* p = out + (at + Stride * f);
        if constexpr (Stride == 1) {
            const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi16(o, t));
        } else {
            // Every other sample: each contribution widened with a zero above it.
#if defined(__AVX2__)
            const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi16(o, _mm256_cvtepu16_epi32(t)));
#else
            const __m128i zero = _mm_setzero_si128();
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi16(lo, _mm_unpacklo_epi16(t, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_add_epi16(hi, _mm_unpackhi_epi16(t, zero)));
#endif
        }
    }
    for (; f < f1; ++f) {
        std::int16_t& o = out[at + Stride * f];
        o = static_cast<std::int16_t>(static_cast<std::uint16_t>(o + wrappedtap(gain * q[f])));
    }
}

#if defined(__AVX512F__)
// Sixteen frames whose products are known to lie inside the 32-bit range
// (see `taps`): the hardware truncation is the rule there, no clamp needed,
// and their low halves narrow to sixteen samples in one step.
inline __m512i boundedwide(const double* q, __m512d g) {
    const __m256i a = _mm512_cvttpd_epi32(_mm512_mul_pd(g, _mm512_loadu_pd(q)));
    const __m256i b = _mm512_cvttpd_epi32(_mm512_mul_pd(g, _mm512_loadu_pd(q + 8)));
    return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

template <int Stride>
std::int32_t addbounded(std::int16_t* out, std::int32_t at, const double* q, std::int32_t f, std::int32_t f1,
                        double gain, bool narrow) {
    const __m512d g = _mm512_set1_pd(gain);
    constexpr std::int32_t span = Stride == 1 ? 16 : 17;  // as in addstream: stay inside the ring
    if constexpr (Stride == 1) {
        // Products below 2^15 in magnitude: their truncations fit 16 bits,
        // where the saturating pack is exact.
        if (narrow) {
            for (; f + 16 <= f1; f += 16) {
                std::int16_t* p = out + (at + f);
                const __m256i a = _mm512_cvttpd_epi32(_mm512_mul_pd(g, _mm512_loadu_pd(q + f)));
                const __m256i b = _mm512_cvttpd_epi32(_mm512_mul_pd(g, _mm512_loadu_pd(q + f + 8)));
                const __m256i t = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
                const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi16(o, t));
            }
            return f;
        }
    }
    for (; f + span <= f1; f += 16) {
        std::int16_t* p = out + (at + Stride * f);
        const __m512i t = boundedwide(q + f, g);
        if constexpr (Stride == 1) {
            const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi16(o, _mm512_cvtepi32_epi16(t)));
        } else {
            // The low half of each 32-bit lane is the sample, the high half a zero.
            const __m512i mine = _mm512_and_si512(t, _mm512_set1_epi32(0xFFFF));
            _mm512_storeu_si512(p, _mm512_add_epi16(_mm512_loadu_si512(p), mine));
        }
    }
    return f;
}

// Both channels of a tap with equal delays, adjacent samples: the right
// lane's low half moved up beside the left one's.
std::int32_t addpairbounded(std::int16_t* out, std::int32_t at, const double* ql, const double* qr, std::int32_t n,
                            double gl, double gr) {
    const __m512d vl = _mm512_set1_pd(gl);
    const __m512d vr = _mm512_set1_pd(gr);
    std::int32_t f = 0;
    for (; f + 16 <= n; f += 16) {
        std::int16_t* p = out + (at + 2 * f);
        const __m512i both = _mm512_mask_blend_epi16(0xAAAAAAAAU, boundedwide(ql + f, vl),
                                                     _mm512_slli_epi32(boundedwide(qr + f, vr), 16));
        _mm512_storeu_si512(p, _mm512_add_epi16(_mm512_loadu_si512(p), both));
    }
    return f;
}
#endif

// One channel of one tap over a chunk, starting at ring sample `pos`;
// targets past the ring's end continue at its start. `bounded`: every
// product lies inside the 32-bit range.
template <int Stride>
void tapstream(std::int16_t* out, std::int32_t ring, std::int32_t pos, const double* q, std::int32_t n, double gain,
               bool bounded, bool narrow = false) {
    pos &= ring - 1;
    std::int32_t split = (ring - pos + Stride - 1) / Stride;  // first frame whose target wraps
    if (split > n) split = n;
    std::int32_t f = 0;
#if defined(__AVX512F__)
    if (bounded) f = addbounded<Stride>(out, pos, q, 0, split, gain, narrow);
#else
    (void)bounded;
    (void)narrow;
#endif
    addstream<Stride>(out, pos, q, f, split, gain);
    if (split < n) {
        f = split;
#if defined(__AVX512F__)
        if (bounded) f = addbounded<Stride>(out, pos - ring, q, split, n, gain, narrow);
#endif
        addstream<Stride>(out, pos - ring, q, f, n, gain);
    }
}

// A tap with equal left and right delays: its two contributions per frame
// are adjacent samples, added together as one interleaved run. Only where
// the run does not wrap; `at` is the left target of frame 0.
void addpair(std::int16_t* out, std::int32_t at, const double* ql, const double* qr, std::int32_t n, double gl,
             double gr, bool bounded) {
#if defined(__AVX512F__)
    const __m512d vl = _mm512_set1_pd(gl);
    const __m512d vr = _mm512_set1_pd(gr);
#elif defined(__AVX2__)
    const __m256d vl = _mm256_set1_pd(gl);
    const __m256d vr = _mm256_set1_pd(gr);
#else
    const __m128d vl = _mm_set1_pd(gl);
    const __m128d vr = _mm_set1_pd(gr);
#endif
    std::int32_t f = 0;
#if defined(__AVX512F__)
    if (bounded) f = addpairbounded(out, at, ql, qr, n, gl, gr);
#else
    (void)bounded;
#endif
    for (; f + 8 <= n; f += 8) {
        const __m128i tl = contributions(ql + f, vl);
        const __m128i tr = contributions(qr + f, vr);
        std::int16_t* p = out + (at + 2 * f);
        const __m128i lo = _mm_unpacklo_epi16(tl, tr);
        const __m128i hi = _mm_unpackhi_epi16(tl, tr);
#if defined(__AVX2__)
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_add_epi16(o, _mm256_set_m128i(hi, lo)));
#else
        const __m128i olo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i ohi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_add_epi16(olo, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_add_epi16(ohi, hi));
#endif
    }
    for (; f < n; ++f) {
        std::int16_t& l = out[at + 2 * f];
        std::int16_t& r = out[at + 2 * f + 1];
        l = static_cast<std::int16_t>(static_cast<std::uint16_t>(l + wrappedtap(gl * ql[f])));
        r = static_cast<std::int16_t>(static_cast<std::uint16_t>(r + wrappedtap(gr * qr[f])));
    }
}

// The taps of one chunk, early ones (landing in a later frame) or late ones
// (landing in their own frame, after its output is stored).
// `limit`: a gain of smaller magnitude keeps every product of this chunk
// inside the 32-bit range (0 when the drives are not bounded).
template <shape S>
void taps(const echotap* e, std::int32_t noe, const call& c, std::int32_t outpos, const double* ql,
          const double* qr, std::int32_t n, bool late, double limit) {
    const auto bounded = [limit](float g) { return std::fabs(static_cast<double>(g)) < limit; };
    const auto narrow = [limit](float g) { return std::fabs(static_cast<double>(g)) < limit / 65536.0; };
    for (std::int32_t j = 0; j < noe; ++j) {
        const echotap& tap = e[j];
        if constexpr (outchannels<S> == 1) {
            if ((tap.ldelay == 0) == late) {
                tapstream<1>(c.out, c.ringsamples, outpos + tap.ldelay, ql, n, tap.lgain, bounded(tap.lgain),
                             narrow(tap.lgain));
            }
        } else {
            const std::int32_t pairat = (outpos + tap.ldelay) & (c.ringsamples - 1);
            if (tap.ldelay == tap.rdelay && (tap.ldelay < 2) == late && (tap.rdelay == 0) == late &&
                pairat + 2 * n <= c.ringsamples) {
                addpair(c.out, pairat, ql, qr, n, tap.lgain, tap.rgain, bounded(tap.lgain) && bounded(tap.rgain));
                continue;
            }
            if ((tap.ldelay < 2) == late) {
                tapstream<2>(c.out, c.ringsamples, outpos + tap.ldelay, ql, n, tap.lgain, bounded(tap.lgain));
            }
            if ((tap.rdelay == 0) == late) {
                tapstream<2>(c.out, c.ringsamples, outpos + 1 + tap.rdelay, qr, n, tap.rgain, bounded(tap.rgain));
            }
        }
    }
}

// Saturating 16-bit sums, output += input.
inline void addsaturated(const std::int16_t* in, std::int16_t* out, std::int32_t count) {
    std::int32_t m = 0;
    for (; m + 8 <= count; m += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + m));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + m), _mm_adds_epi16(w, a));
    }
    for (; m < count; ++m) out[m] = saturated16(std::int32_t{out[m]} + std::int32_t{in[m]});
}

// The dry mix of one chunk: output = input x dry / 100 + wet, saturated.
// With dry 100 the dry term is the input exactly (input x 100 and its
// quotient by 100 are exact), and the sum of two integers is exact: the
// output is the saturated 16-bit sum. With dry 0 it is the wet sample.
template <shape S>
void drymixchunk(const std::int16_t* in, std::int16_t* out, std::int32_t n, double dry) {
    constexpr bool samelayout = S == shape::mono || S == shape::crossed || S == shape::separate;
    if (dry == 0.0) return;
    if constexpr (samelayout) {
        if (dry == 100.0) {
            addsaturated(in, out, n * outchannels<S>);
            return;
        }
    }
    if constexpr (samelayout) {
        const std::int32_t count = n * outchannels<S>;
        for (std::int32_t m = 0; m < count; ++m) {
            out[m] = saturatedsample(static_cast<double>(in[m]) * dry / 100.0 + static_cast<double>(out[m]));
        }
    } else if constexpr (S == shape::downmix) {
        for (std::int32_t f = 0; f < n; ++f) {
            const std::int32_t a = (std::int32_t{in[2 * f]} + std::int32_t{in[2 * f + 1]}) / 2;
            out[f] = saturatedsample(static_cast<double>(a) * dry / 100.0 + static_cast<double>(out[f]));
        }
    } else {
        // The dry term is truncated on its own, then added as an integer.
        for (std::int32_t f = 0; f < n; ++f) {
            const std::int32_t d = truncatedfinite(static_cast<double>(in[f]) * dry / 100.0);
            const auto l = static_cast<std::uint32_t>(out[2 * f]) + static_cast<std::uint32_t>(d);
            const auto r = static_cast<std::uint32_t>(out[2 * f + 1]) + static_cast<std::uint32_t>(d);
            out[2 * f] = saturated16(static_cast<std::int32_t>(l));
            out[2 * f + 1] = saturated16(static_cast<std::int32_t>(r));
        }
    }
}

// The plain kernel's scratch: a chunk's network input and drives.
struct plainscratch {
    alignas(64) double xl[CHUNK];
    alignas(64) double xr[CHUNK];
    alignas(64) double ql[CHUNK];
    alignas(64) double qr[CHUNK];
};
static_assert(sizeof(plainscratch) + 63 <= PLAINSCRATCH);

template <shape S>
void plainhalf(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x) {
    constexpr int och = outchannels<S>;
    constexpr int ich = inchannels<S>;
    const call c(p, r, r.bc == 0, och);
    plainscratch& m = laidout<plainscratch>(x);
    double* const xl = m.xl;
    double* const xr = m.xr;
    double* const ql = m.ql;
    double* const qr = m.qr;
    const double drivebound = S == shape::crossed ? (std::fabs(c.wd) + std::fabs(c.wc)) * 1.000001 : 1.0;
    for (std::int32_t f0 = 0; f0 < c.frames; f0 += CHUNK) {
        const std::int32_t n = c.frames - f0 < CHUNK ? c.frames - f0 : CHUNK;
        const std::int32_t frame = c.firstframe + f0;
        const std::int16_t* in = c.in + frame * ich;
        std::int16_t* out = c.out + frame * och;
        networkinput<S>(in, n, c, xl, xr);
        const double* dl = nullptr;
        const double* dr = nullptr;
        filter<S>(xl, xr, n, c.damp, s, ql, qr, dl, dr);
        // Drives that are the network input are bounded by it: input samples,
        // or their cross-mix (with a margin for its rounding).
        const double limit = dl == xl ? 2147483648.0 / (32768.0 * drivebound) : 0.0;
        taps<S>(e, noe, c, frame * och, dl, dr, n, false, limit);
        drymixchunk<S>(in, out, n, c.dry);
        taps<S>(e, noe, c, frame * och, dl, dr, n, true, limit);
    }
}

// The plain kernel over a stretch, in two steps (see `stretch`): per chunk
// the recurrence, then the taps into later frames into `wet` and those into
// their own frame into `late`; the dry mix waits for `finishstretch`.
template <shape S>
void scatterstretch(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s,
                    scratch& x) {
    constexpr int och = outchannels<S>;
    constexpr int ich = inchannels<S>;
    const call wet(p, rings{t.in, t.wet, t.frames, t.ringframes, 1}, false, och);
    // Every target in `late` is in its own frame: its ring is never wrapped,
    // and a part of a stretch may be any number of frames.
    const call late(p, rings{t.in, t.late, t.frames, t.ringframes, 1}, false, och);
    plainscratch& m = laidout<plainscratch>(x);
    double* const xl = m.xl;
    double* const xr = m.xr;
    double* const ql = m.ql;
    double* const qr = m.qr;
    const double drivebound = S == shape::crossed ? (std::fabs(wet.wd) + std::fabs(wet.wc)) * 1.000001 : 1.0;
    for (std::int32_t f0 = 0; f0 < t.frames; f0 += CHUNK) {
        const std::int32_t n = t.frames - f0 < CHUNK ? t.frames - f0 : CHUNK;
        networkinput<S>(t.in + f0 * ich, n, wet, xl, xr);
        const double* dl = nullptr;
        const double* dr = nullptr;
        filter<S>(xl, xr, n, wet.damp, s, ql, qr, dl, dr);
        const double limit = dl == xl ? 2147483648.0 / (32768.0 * drivebound) : 0.0;
        taps<S>(e, noe, wet, f0 * och, dl, dr, n, false, limit);
        if (t.late != nullptr) taps<S>(e, noe, late, f0 * och, dl, dr, n, true, limit);
    }
}

// 16-bit sums that wrap, out += add.
inline void addwrapped(std::int16_t* out, const std::int16_t* add, std::int32_t count) {
    auto* o = reinterpret_cast<std::uint16_t*>(out);
    const auto* a = reinterpret_cast<const std::uint16_t*>(add);
    for (std::int32_t i = 0; i < count; ++i) o[i] = static_cast<std::uint16_t>(o[i] + a[i]);
}

template <shape S>
void finishstretch(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes) {
    constexpr int och = outchannels<S>;
    addwrapped(t.wet, carry, carryframes * och);
    drymixchunk<S>(t.in, t.wet, t.frames, static_cast<double>(p.dry));
    if (t.late != nullptr) addwrapped(t.wet, t.late, t.frames * och);
}

// ---------------------------------------------------------------------------
// The feedback kernel. Its saturating single-precision tap additions do not
// commute: a target takes its contributions by source ascending, then in list
// order, left before right. A half is processed in chunks no longer than the
// shortest distance (in frames) of any tap that lands in a later frame, so no
// target inside a chunk has its source there: the serial loop reads each wet
// sample complete. After a chunk, its contributions are applied entry by
// entry, sorted by target offset descending (source ascending) and then by
// list order, each entry vectorized over consecutive targets. Taps that land
// in their own frame are applied in the serial loop, as the reference does.
// The mono-to-stereo layout's taps wrap and commute, like the plain kernel's.

constexpr std::int32_t MAXENTRIES = 512;  // more taps than this run the reference
constexpr std::int32_t MINCHUNK = 8;      // shorter tap distances run the reference

struct entry {
    std::int32_t offset;  // target sample relative to the source frame's first sample
    std::int32_t order;   // list order, left before right
    float gain;
    bool right;           // driven by the right chain
};

// Offset descending, then list order: the order a target takes its contributions in.
inline bool before(const entry& a, const entry& b) {
    return a.offset != b.offset ? a.offset > b.offset : a.order < b.order;
}

template <shape S>
constexpr bool sameframe(std::int32_t offset) {
    return outchannels<S> == 1 ? offset == 0 : offset < 2;
}

// The taps that land in their own frame, in list order: few, if any.
struct sameframetaps {
    std::int32_t count = 0;
    std::int32_t index[MAXENTRIES / 2];
};

// The entries that land in a later frame, sorted; -1 when the fast kernel
// does not apply. `distance` gets the shortest frame distance among them.
template <shape S>
std::int32_t sortedentries(const echotap* e, std::int32_t noe, entry* out, std::int32_t& distance,
                           sameframetaps& same) {
    constexpr int och = outchannels<S>;
    std::int32_t count = 0;
    distance = INT32_MAX;
    const auto add = [&](std::int32_t offset, std::int32_t order, float gain, bool right) {
        if (sameframe<S>(offset)) {
            if (same.count == 0 || same.index[same.count - 1] != order / 2) same.index[same.count++] = order / 2;
            return;
        }
        const std::int32_t d = offset / och;
        distance = d < distance ? d : distance;
        entry x{offset, order, gain, right};
        std::int32_t i = count++;
        while (i > 0 && before(x, out[i - 1])) {
            out[i] = out[i - 1];
            --i;
        }
        out[i] = x;
    };
    if (noe > MAXENTRIES / 2) return -1;
    for (std::int32_t j = 0; j < noe; ++j) {
        add(e[j].ldelay, 2 * j, e[j].lgain, false);
        if constexpr (och == 2) add(1 + e[j].rdelay, 2 * j + 1, e[j].rgain, S != shape::monotostereo);
    }
    return count;
}

// Eight saturating contributions in single precision: sum = n x gain + o,
// then truncated and saturated, which clamping first does exactly: max(s, lo)
// returns lo (its second operand) for a NaN, as the rule's -32768.
#if defined(__AVX2__)
inline __m256i saturate8(__m256i o32, const float* n, __m256 g) {
    __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(n), g), _mm256_cvtepi32_ps(o32));
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-32768.0F)), _mm256_set1_ps(32767.0F));
    return _mm256_cvttps_epi32(v);
}
#else
inline __m128i saturate4(__m128i o32, const float* n, __m128 g) {
    __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(n), g), _mm_cvtepi32_ps(o32));
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-32768.0F)), _mm_set1_ps(32767.0F));
    return _mm_cvttps_epi32(v);
}
#endif

// out[at + Stride x s] takes the saturating contribution of n[s] x gain, for s in [s0, s1).
template <int Stride>
void saturatingrun(std::int16_t* out, std::int32_t at, const float* n, std::int32_t s0, std::int32_t s1, float gain) {
    std::int32_t s = s0;
    constexpr std::int32_t span = Stride == 1 ? 0 : 1;  // as in addstream: stay inside the ring
#if defined(__AVX2__)
    const __m256 g = _mm256_set1_ps(gain);
    for (; s + 8 + span <= s1; s += 8) {
        std::int16_t* p = out + (at + Stride * s);
        if constexpr (Stride == 1) {
            const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m256i r = saturate8(_mm256_cvtepi16_epi32(o), n + s, g);
            const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
        } else {
            // Sixteen samples, every other one ours: the low half of each 32-bit lane.
            const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i r = saturate8(_mm256_srai_epi32(_mm256_slli_epi32(o, 16), 16), n + s, g);
            const __m256i keep = _mm256_and_si256(o, _mm256_set1_epi32(static_cast<int>(0xFFFF0000U)));
            const __m256i mine = _mm256_and_si256(r, _mm256_set1_epi32(0xFFFF));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_or_si256(keep, mine));
        }
    }
#else
    const __m128 g = _mm_set1_ps(gain);
    for (; s + 4 + span <= s1; s += 4) {
        std::int16_t* p = out + (at + Stride * s);
        if constexpr (Stride == 1) {
            const __m128i o = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            const __m128i r = saturate4(_mm_srai_epi32(_mm_unpacklo_epi16(o, o), 16), n + s, g);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(r, r));
        } else {
            const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i r = saturate4(_mm_srai_epi32(_mm_slli_epi32(o, 16), 16), n + s, g);
            const __m128i keep = _mm_and_si128(o, _mm_set1_epi32(static_cast<int>(0xFFFF0000U)));
            const __m128i mine = _mm_and_si128(r, _mm_set1_epi32(0xFFFF));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(keep, mine));
        }
    }
#endif
    for (; s < s1; ++s) {
        std::int16_t& o = out[at + Stride * s];
        o = static_cast<std::int16_t>(saturated(truncated(n[s] * gain + static_cast<float>(o))));
    }
}

template <int Stride>
void saturatingstream(std::int16_t* out, std::int32_t ring, std::int32_t pos, const float* n, std::int32_t count,
                      float gain) {
    pos &= ring - 1;
    std::int32_t split = (ring - pos + Stride - 1) / Stride;
    if (split > count) split = count;
    saturatingrun<Stride>(out, pos, n, 0, split, gain);
    if (split < count) saturatingrun<Stride>(out, pos - ring, n, split, count, gain);
}

// The stereo-input layouts' entries as runs. Entries of even offset land on
// left samples and those of odd offset on right ones, so the two sets never
// meet and commute with each other; within each, the sorted order holds. A
// left-driven entry of offset o and a right-driven one of offset o + 1 (a
// tap with the same delay on both channels) can then go as one run over
// consecutive samples, left and right drives interleaved.
enum class runkind : std::int8_t { left, right, both };

struct taprun {
    std::int32_t offset;  // of the first target sample
    float gain;           // of the left sample, for a run over both
    float rightgain;
    runkind kind;
};

// `even` and `odd`: room for count entries each.
inline std::int32_t stereoruns(const entry* entries, std::int32_t count, taprun* runs, const entry** even,
                               const entry** odd) {
    std::int32_t ne = 0;
    std::int32_t no = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        if ((entries[i].offset & 1) == 0) {
            even[ne++] = &entries[i];
        } else {
            odd[no++] = &entries[i];
        }
    }
    const auto single = [](const entry& x) {
        return taprun{x.offset, x.gain, 0.0F, x.right ? runkind::right : runkind::left};
    };
    std::int32_t n = 0;
    std::int32_t i = 0;
    std::int32_t k = 0;
    while (i < ne || k < no) {
        if (i < ne && k < no && odd[k]->offset == even[i]->offset + 1 && !even[i]->right && odd[k]->right) {
            runs[n++] = taprun{even[i]->offset, even[i]->gain, odd[k]->gain, runkind::both};
            ++i;
            ++k;
        } else if (i < ne && (k == no || even[i]->offset >= odd[k]->offset)) {
            runs[n++] = single(*even[i++]);
        } else {
            runs[n++] = single(*odd[k++]);
        }
    }
    return n;
}

// out[at + s] takes the saturating contribution of n[s] x the gain of its
// channel, for s in [s0, s1): left gain at even s, right at odd (s0 even).
inline void saturatingpairrun(std::int16_t* out, std::int32_t at, const float* n, std::int32_t s0, std::int32_t s1,
                              float leftgain, float rightgain) {
    std::int32_t s = s0;
#if defined(__AVX512F__) && defined(__AVX512BW__)
    // Sixteen at a time: the sum, clamped, truncated; the 16-bit narrowing
    // saturates, which the clamp has made exact.
    const __m512 g16 = _mm512_setr_ps(leftgain, rightgain, leftgain, rightgain, leftgain, rightgain, leftgain,
                                      rightgain, leftgain, rightgain, leftgain, rightgain, leftgain, rightgain,
                                      leftgain, rightgain);
    for (; s + 16 <= s1; s += 16) {
        std::int16_t* p = out + (at + s);
        const __m512i o = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(n + s), g16), _mm512_cvtepi32_ps(o));
        v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(-32768.0F)), _mm512_set1_ps(32767.0F));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtsepi32_epi16(_mm512_cvttps_epi32(v)));
    }
#endif
#if defined(__AVX2__)
    const __m256 g = _mm256_setr_ps(leftgain, rightgain, leftgain, rightgain, leftgain, rightgain, leftgain, rightgain);
    for (; s + 8 <= s1; s += 8) {
        std::int16_t* p = out + (at + s);
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m256i r = saturate8(_mm256_cvtepi16_epi32(o), n + s, g);
        const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
    }
#else
    const __m128 g = _mm_setr_ps(leftgain, rightgain, leftgain, rightgain);
    for (; s + 4 <= s1; s += 4) {
        std::int16_t* p = out + (at + s);
        const __m128i o = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i r = saturate4(_mm_srai_epi32(_mm_unpacklo_epi16(o, o), 16), n + s, g);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(r, r));
    }
#endif
    for (; s < s1; ++s) {
        std::int16_t& o = out[at + s];
        o = static_cast<std::int16_t>(saturated(truncated(n[s] * ((s & 1) == 0 ? leftgain : rightgain) + static_cast<float>(o))));
    }
}

inline void saturatingpairstream(std::int16_t* out, std::int32_t ring, std::int32_t pos, const float* n,
                                 std::int32_t count, float leftgain, float rightgain) {
    pos &= ring - 1;
    std::int32_t split = ring - pos;
    if (split > count) split = count;
    saturatingpairrun(out, pos, n, 0, split, leftgain, rightgain);
    if (split < count) saturatingpairrun(out, pos - ring, n, split, count, leftgain, rightgain);
}

// Drives of both channels, interleaved, as floats.
inline void interleaveddrives(const float* nl, const float* nr, float* both, std::int32_t n) {
    for (std::int32_t f = 0; f < n; ++f) {
        both[2 * f] = nl[f];
        both[2 * f + 1] = nr[f];
    }
}

struct chains {
    double al, ar, divl, divr;
};

// A value already within the 32-bit range, rounded toward zero; a value in
// (-1, 0) may give -0. With SSE4.1 this stays in a floating-point register,
// off the round trip through an integer one that would lengthen the serial path.
inline double chop(double v) {
#if defined(__SSE4_1__)
    return std::trunc(v);
#else
    return static_cast<double>(static_cast<std::int32_t>(v));
#endif
}

// chop(v) as the integer round trip gives it: adding +0 turns -0 into +0.
inline double towardzero(double v) { return chop(v) + 0.0; }

// truncated(v) as a double.
inline double truncatedvalue(double v) {
    v = v > -2147483648.0 ? v : -2147483648.0;  // a NaN becomes the lower limit
    v = v < 2147483647.0 ? v : 2147483647.0;
    return towardzero(v);
}

// The 16-bit limits of a number.
inline double limited(double v) {
    v = v > -32768.0 ? v : -32768.0;
    return v < 32767.0 ? v : 32767.0;
}

// saturated(truncated(v)) as a double.
inline double saturatedvalue(double v) { return towardzero(limited(v)); }

inline std::int16_t sample(double whole) { return static_cast<std::int16_t>(static_cast<std::int32_t>(whole)); }

// saturated(addwrap(w, d)) for a whole-number sum s = w + d, exact in a
// double: the 32-bit wrap first, then the 16-bit limits.
inline double saturatedwrap(double s) {
    s = s >= 2147483648.0 ? s - 4294967296.0 : s;
    s = s < -2147483648.0 ? s + 4294967296.0 : s;
    return limited(s);
}

// With dry 100 the dry term is the corrected input itself: it is a whole
// number, times 100 exact, divided by 100 exact. That takes a product and a
// division off the serial path.
template <bool FullDry>
inline double dryterm(double a, double dry) {
    if constexpr (FullDry) {
        return a;
    } else {
        return a * dry / 100.0;
    }
}

// The corrected input, truncated(in - dc), in two forms: `chain` for the
// output sample on the DC estimate's serial path, `value` for every other use.
// Where the chunk is known to keep the estimate far inside the 32-bit range
// (Bounded), the limits cannot apply and the rounding alone is left on the
// path. The chain may then be -0; it only ever meets a whole wet sample, and
// -0 + w is what +0 + w is.
struct corrected {
    double chain;
    double value;
};

template <bool Bounded>
inline corrected correctedinput(double in, double dc) {
    if constexpr (Bounded) {
        const double c = chop(in - dc);
        return {c, c + 0.0};
    } else {
        const double v = truncatedvalue(in - dc);
        return {v, v};
    }
}

// The output sample, saturated(truncated(dry term + w)). With the full dry
// term the sum is already whole (and never -0), so only the limits apply.
template <bool FullDry>
inline double outputsample(const corrected& a, double w, double dry) {
    if constexpr (FullDry) {
        return limited(a.chain + w);
    } else {
        return saturatedvalue(dryterm<false>(a.value, dry) + w);
    }
}

// Whether the DC estimates stay within 2^30 for n frames: each step moves
// one by at most 32768 / |dcdiv|. False for a NaN or an infinity anywhere.
inline bool boundedchunk(double divl, double divr, bool stereo, double dcdiv, std::int32_t n) {
    const double reach = static_cast<double>(n) * (32768.0 / std::fabs(dcdiv));
    const double limit = 1073741824.0;
    return std::fabs(divl) + reach < limit && (!stereo || std::fabs(divr) + reach < limit);
}

// The DC estimate's step y / dcdiv is the longest on its serial path. For
// the whole samples y the full dry term gives, y x (r + rl), r + rl the
// reciprocal of dcdiv in two parts, the low product fused into the high one,
// is the correctly rounded quotient for every dcdiv tried: two short steps
// on the path in place of the division's one long one. Where it is for every
// one of the 65536 samples, checked once per dcdiv, the division is left
// out; without FMA hardware it never is. r is rounded toward zero so that
// rl has its sign: 0 x r + 0 x rl is then the zero that 0 / dcdiv gives.
struct quotient {
    double d;
    double r;   // 1 / d, toward zero
    double rl;  // what r leaves off, rounded
};

inline double byreciprocal(double y, const quotient& q) { return std::fma(y, q.r, y * q.rl); }

inline bool reciprocalexact(double d, quotient& q) {
#if defined(__FMA__)
    q.d = d;
    q.r = 1.0 / d;
    q.rl = std::fma(-q.r, d, 1.0) / d;
    if (q.rl != 0.0 && std::signbit(q.rl) != std::signbit(q.r)) {
        q.r = std::nextafter(q.r, 0.0);
        q.rl = std::fma(-q.r, d, 1.0) / d;
    }
    bool exact = true;
    for (std::int32_t y = -32768; y <= 32767; ++y) {
        const double v = static_cast<double>(y);
        const double a = byreciprocal(v, q);
        const double b = v / d;
        exact = exact && std::memcmp(&a, &b, sizeof a) == 0;
    }
    return exact;
#else
    q = {d, 0.0, 0.0};
    return false;
#endif
}

// The last dcdiv checked on this thread: a job has one.
inline bool exactquotient(double d, quotient& q) {
    struct checked {
        quotient q{0.0, 0.0, 0.0};
        bool exact = false;
        bool any = false;
    };
    thread_local checked last;
    if (!last.any || std::memcmp(&last.q.d, &d, sizeof d) != 0) {
        last.exact = reciprocalexact(d, last.q);
        last.any = true;
    }
    q = last.q;
    return last.exact;
}

template <bool Reciprocal>
inline double dcstep(double y, const quotient& q) {
    if constexpr (Reciprocal) {
        return byreciprocal(y, q);
    } else {
        return y / q.d;
    }
}

// The serial loop of one chunk of a mono-input layout: the whole per-frame
// arithmetic of the reference, with only the same-frame taps. Drives go to
// nl (truncated, as floats) or, in the mono-to-stereo layout, q (clamped).
template <shape S, bool SecondHalf, bool FullDry, bool Bounded, bool Reciprocal>
void feedbackserial(const echotap* e, const sameframetaps& same, const call& c, const quotient& dq,
                    const std::int16_t* in, std::int16_t* out, std::int32_t n, chains& k, float* nl, double* q) {
    const double fb = static_cast<double>(c.feedback);
    // In registers for the loop: through the reference they would be stored
    // and reloaded on the serial path every sample.
    double al = k.al;
    double ar = k.ar;
    double divl = k.divl;
    double divr = k.divr;
    for (std::int32_t f = 0; f < n; ++f) {
        if constexpr (S == shape::mono || S == shape::downmix) {
            const corrected a = correctedinput<Bounded>(static_cast<double>(monoinput<S == shape::downmix>(in, f)), divl);
            const double w = out[f];
            al = lowpass(w * fb / 100.0 + a.value, al, c.damp);
            const double drive = clamped(al);
            const double y = outputsample<FullDry>(a, w, c.dry);
            out[f] = sample(y);
            divl = dcstep<Reciprocal>(y, dq) + divl;
            for (std::int32_t i = 0; i < same.count; ++i) saturatingtap(out[f], e[same.index[i]].lgain, drive);
            nl[f] = static_cast<float>(truncated(drive));
        } else if constexpr (S == shape::monotostereo) {
            const corrected a = correctedinput<Bounded>(static_cast<double>(in[f]), divl);
            const std::int32_t wl = out[2 * f];
            const std::int32_t wr = out[2 * f + 1];
            al = lowpass(static_cast<double>(wl + wr) * fb / 100.0 + a.value, al, c.damp);
            const double drive = clamped(al);
            // The dry term is truncated on its own (a whole number: with dry
            // 100 it is the corrected input), then added in 32 bits. That
            // sum cannot wrap when it is the bounded corrected input.
            constexpr bool nowrap = FullDry && Bounded;
            const double d = FullDry ? a.chain : truncatedvalue(a.value * c.dry / 100.0);
            const double yl = nowrap ? limited(static_cast<double>(wl) + d) : saturatedwrap(static_cast<double>(wl) + d);
            out[2 * f] = sample(yl);
            if constexpr (!SecondHalf) divl = dcstep<Reciprocal>(yl, dq) + divl;
            const double yr = nowrap ? limited(static_cast<double>(wr) + d) : saturatedwrap(static_cast<double>(wr) + d);
            out[2 * f + 1] = sample(yr);
            if constexpr (SecondHalf) divl = dcstep<Reciprocal>(yr, dq) + divl;
            for (std::int32_t i = 0; i < same.count; ++i) {
                const echotap& t = e[same.index[i]];
                if (t.ldelay < 2) wraptap(out[2 * f + t.ldelay], t.lgain, drive);
                if (t.rdelay == 0) wraptap(out[2 * f + 1], t.rgain, drive);
            }
            q[f] = drive;
        }
    }
    k = {al, ar, divl, divr};
}

// Scratch of a stereo chunk: what the serial loop reads, made beforehand.
struct stereoscratch {
    alignas(64) double in[2 * CHUNK];   // the input samples
    alignas(64) double wet[2 * CHUNK];  // the wet samples, as the frame starts
    alignas(64) double fed[2 * CHUNK];  // their feedback terms
    alignas(64) double ql[CHUNK];       // the clamped drives
    alignas(64) double qr[CHUNK];
};

// Clamped drives (a NaN passes) truncated by the worker's rule, as the floats
// the tap additions take. The hardware's truncation gives the rule's lower
// limit for a NaN, and the rest is in range.
inline void drivefloats(const double* q, float* n, std::int32_t count) {
    std::int32_t i = 0;
#if defined(__AVX512F__)
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(n + i, _mm256_cvtepi32_ps(_mm512_cvttpd_epi32(_mm512_loadu_pd(q + i))));
#endif
#if defined(__AVX2__)
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(n + i, _mm_cvtepi32_ps(_mm256_cvttpd_epi32(_mm256_loadu_pd(q + i))));
#endif
    for (; i + 2 <= count; i += 2) {
        _mm_storel_pi(reinterpret_cast<__m64*>(n + i), _mm_cvtepi32_ps(_mm_cvttpd_epi32(_mm_loadu_pd(q + i))));
    }
    for (; i < count; ++i) n[i] = static_cast<float>(_mm_cvttsd_si32(_mm_set_sd(q[i])));
}

// The stereo-input layouts. Nothing the serial loop reads depends on the
// chunk's own outputs but through the DC estimates: every target inside a
// chunk has its source before it, so the wet samples as each frame starts are
// those at the start of the chunk. Their conversions and feedback terms are
// made beforehand and the drives converted afterwards, in loops that
// vectorize, leaving the loop between them with the recurrences alone.
template <shape S>
void stereoprepare(const call& c, const std::int16_t* in, const std::int16_t* out, std::int32_t n, stereoscratch& x) {
    const double fb = static_cast<double>(c.feedback);
    const std::int32_t samples = 2 * n;
    for (std::int32_t i = 0; i < samples; ++i) {
        x.in[i] = in[i];
        x.wet[i] = out[i];
        if constexpr (S == shape::crossed) {
            // The cross-mixed layout feeds back in integers: the fraction is lost.
            x.fed[i] = static_cast<double>(mulwrap(out[i], c.feedback) / 100);
        } else {
            x.fed[i] = static_cast<double>(out[i]) * fb / 100.0;
        }
    }
}

template <shape S, bool FullDry, bool Bounded, bool Reciprocal>
void stereorecurse(const echotap* e, const sameframetaps& same, const call& c, const quotient& dq, std::int16_t* out,
                   std::int32_t n, chains& k, stereoscratch& x) {
    double al = k.al;
    double ar = k.ar;
    double divl = k.divl;
    double divr = k.divr;
    for (std::int32_t f = 0; f < n; ++f) {
        const corrected inl = correctedinput<Bounded>(x.in[2 * f], divl);
        const corrected inr = correctedinput<Bounded>(x.in[2 * f + 1], divr);
        double xl;
        double xr;
        if constexpr (S == shape::crossed) {
            xl = std::fma(inr.value, c.wc, inl.value * c.wd) + x.fed[2 * f];
            xr = std::fma(inl.value, c.wc, inr.value * c.wd) + x.fed[2 * f + 1];
        } else {
            xl = x.fed[2 * f] + inl.value;
            xr = x.fed[2 * f + 1] + inr.value;
        }
        al = lowpass(xl, al, c.damp);
        ar = lowpass(xr, ar, c.damp);
        const double ql = clamped(al);
        const double qr = clamped(ar);
        x.ql[f] = ql;
        x.qr[f] = qr;
        const double yl = outputsample<FullDry>(inl, x.wet[2 * f], c.dry);
        out[2 * f] = sample(yl);
        divl = dcstep<Reciprocal>(yl, dq) + divl;
        const double yr = outputsample<FullDry>(inr, x.wet[2 * f + 1], c.dry);
        out[2 * f + 1] = sample(yr);
        divr = dcstep<Reciprocal>(yr, dq) + divr;
        for (std::int32_t i = 0; i < same.count; ++i) {
            const echotap& t = e[same.index[i]];
            if (t.ldelay < 2) saturatingtap(out[2 * f + t.ldelay], t.lgain, ql);
            if (t.rdelay == 0) saturatingtap(out[2 * f + 1], t.rgain, qr);
        }
    }
    k = {al, ar, divl, divr};
}

template <shape S>
void stereorecursion(const echotap* e, const sameframetaps& same, const call& c, std::int16_t* out, std::int32_t n,
                     chains& k, stereoscratch& x) {
    const bool bounded = boundedchunk(k.divl, k.divr, true, c.dcdiv, n);
    quotient dq{c.dcdiv, 0.0, 0.0};
    if (c.dry != 100.0) {
        bounded ? stereorecurse<S, false, true, false>(e, same, c, dq, out, n, k, x)
                : stereorecurse<S, false, false, false>(e, same, c, dq, out, n, k, x);
    } else if (exactquotient(c.dcdiv, dq)) {
        bounded ? stereorecurse<S, true, true, true>(e, same, c, dq, out, n, k, x)
                : stereorecurse<S, true, false, true>(e, same, c, dq, out, n, k, x);
    } else {
        bounded ? stereorecurse<S, true, true, false>(e, same, c, dq, out, n, k, x)
                : stereorecurse<S, true, false, false>(e, same, c, dq, out, n, k, x);
    }
}

template <shape S, bool SecondHalf, bool FullDry>
void monochunk(const echotap* e, const sameframetaps& same, const call& c, const std::int16_t* in,
               std::int16_t* out, std::int32_t n, chains& k, float* nl, double* q) {
    const bool bounded = boundedchunk(k.divl, k.divr, false, c.dcdiv, n);
    quotient dq{c.dcdiv, 0.0, 0.0};
    if (FullDry && exactquotient(c.dcdiv, dq)) {
        bounded ? feedbackserial<S, SecondHalf, FullDry, true, FullDry>(e, same, c, dq, in, out, n, k, nl, q)
                : feedbackserial<S, SecondHalf, FullDry, false, FullDry>(e, same, c, dq, in, out, n, k, nl, q);
    } else {
        bounded ? feedbackserial<S, SecondHalf, FullDry, true, false>(e, same, c, dq, in, out, n, k, nl, q)
                : feedbackserial<S, SecondHalf, FullDry, false, false>(e, same, c, dq, in, out, n, k, nl, q);
    }
}

// A chunk's contributions to later frames, entry by entry.
template <shape S>
void chunktaps(const call& c, const entry* entries, std::int32_t count, std::int32_t frame, const float* nl,
               const float* nr, const double* q, std::int32_t n) {
    constexpr int och = outchannels<S>;
    for (std::int32_t i = 0; i < count; ++i) {
        const entry& x = entries[i];
        const std::int32_t pos = frame * och + x.offset;
        if constexpr (S == shape::monotostereo) {
            tapstream<2>(c.out, c.ringsamples, pos, q, n, x.gain, false);
        } else if constexpr (och == 1) {
            saturatingstream<1>(c.out, c.ringsamples, pos, nl, n, x.gain);
        } else {
            saturatingstream<2>(c.out, c.ringsamples, pos, x.right ? nr : nl, n, x.gain);
        }
    }
}

constexpr bool stereoinput(shape s) { return s == shape::crossed || s == shape::separate; }

// The stereo-input layouts' contributions of a chunk, run by run.
inline void stereotaps(const call& c, const taprun* runs, std::int32_t nruns, std::int32_t frame, const float* nl,
                       const float* nr, float* both, std::int32_t n) {
    bool interleaved = false;
    for (std::int32_t i = 0; i < nruns; ++i) {
        const taprun& x = runs[i];
        const std::int32_t pos = frame * 2 + x.offset;
        if (x.kind == runkind::both) {
            if (!interleaved) interleaveddrives(nl, nr, both, n);
            interleaved = true;
            saturatingpairstream(c.out, c.ringsamples, pos, both, 2 * n, x.gain, x.rightgain);
        } else {
            saturatingstream<2>(c.out, c.ringsamples, pos, x.kind == runkind::right ? nr : nl, n, x.gain);
        }
    }
}

// The feedback kernel's scratch: a chunk's drives, the stereo-input
// layouts' arrays, and the plan of the call.
struct feedbackscratch {
    alignas(64) float nl[CHUNK];
    alignas(64) float nr[CHUNK];
    alignas(64) double q[CHUNK];
    alignas(64) float both[2 * CHUNK];
    stereoscratch stereo;
    entry entries[MAXENTRIES];
    taprun runs[MAXENTRIES];
    const entry* even[MAXENTRIES];
    const entry* odd[MAXENTRIES];
};
static_assert(sizeof(feedbackscratch) + 63 <= FEEDBACKSCRATCH);

template <shape S, bool SecondHalf>
void feedbackhalf(const jobparams& p, const echotap* e, const sameframetaps& same, const rings& r, state& s,
                  std::int32_t count, std::int32_t chunk, std::int32_t nruns, feedbackscratch& m) {
    constexpr int och = outchannels<S>;
    constexpr int ich = inchannels<S>;
    const call c(p, r, SecondHalf, och);
    float* const nl = m.nl;
    float* const nr = m.nr;
    double* const q = m.q;
    float* const both = m.both;
    const entry* const entries = m.entries;
    const taprun* const runs = m.runs;
    chains k{s.al, s.ar, s.divl, s.divr};
    for (std::int32_t f0 = 0; f0 < c.frames; f0 += chunk) {
        const std::int32_t n = c.frames - f0 < chunk ? c.frames - f0 : chunk;
        const std::int32_t frame = c.firstframe + f0;
        const std::int16_t* in = c.in + frame * ich;
        std::int16_t* out = c.out + frame * och;
        if constexpr (stereoinput(S)) {
            stereoprepare<S>(c, in, out, n, m.stereo);
            stereorecursion<S>(e, same, c, out, n, k, m.stereo);
            drivefloats(m.stereo.ql, nl, n);
            drivefloats(m.stereo.qr, nr, n);
            stereotaps(c, runs, nruns, frame, nl, nr, both, n);
        } else {
            if (p.dry == 100) {
                monochunk<S, SecondHalf, true>(e, same, c, in, out, n, k, nl, q);
            } else {
                monochunk<S, SecondHalf, false>(e, same, c, in, out, n, k, nl, q);
            }
            chunktaps<S>(c, entries, count, frame, nl, nr, q, n);
        }
    }
    s.al = k.al;
    s.ar = k.ar;
    s.divl = k.divl;
    s.divr = k.divr;
}

// The chunk length for a job: at most the shortest distance of a tap that
// lands in a later frame; 0 where the fast kernel does not apply.
template <shape S>
std::int32_t chunkplan(const echotap* e, std::int32_t noe, std::int32_t bl, entry* entries, std::int32_t& count,
                       sameframetaps& same, std::int32_t& distance) {
    distance = 0;
    count = sortedentries<S>(e, noe, entries, distance, same);
    if (count < 0) return 0;
    std::int32_t chunk = CHUNK < bl ? CHUNK : bl;
    if (count > 0) {
        if (distance < MINCHUNK) return 0;
        chunk = distance < chunk ? distance : chunk;
    }
    return chunk;
}

template <shape S>
bool feedbackshape(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x) {
    feedbackscratch& m = laidout<feedbackscratch>(x);
    sameframetaps same;
    std::int32_t count = 0;
    std::int32_t distance = 0;
    const std::int32_t chunk = chunkplan<S>(e, noe, r.bl, m.entries, count, same, distance);
    if (chunk == 0) return false;
    const std::int32_t nruns = stereoinput(S) ? stereoruns(m.entries, count, m.runs, m.even, m.odd) : 0;
    r.bc != 0 ? feedbackhalf<S, false>(p, e, same, r, s, count, chunk, nruns, m)
              : feedbackhalf<S, true>(p, e, same, r, s, count, chunk, nruns, m);
    return true;
}

// Whether the plain kernel mixes the channels. A cross-mix of 0 gives each
// chain its own input exactly (x 1, plus a zero that turns no integer into
// -0): the drives of the separate layout, without the mix or its -0 check.
bool crosses(const jobparams& p) { return p.separate == 0 && p.cross != 0; }

}  // namespace

void plain(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x) {
    if (p.stereoout == 0) {
        p.stereoin == 0 ? plainhalf<shape::mono>(p, e, noe, r, s, x) : plainhalf<shape::downmix>(p, e, noe, r, s, x);
    } else if (p.stereoin == 0) {
        plainhalf<shape::monotostereo>(p, e, noe, r, s, x);
    } else if (crosses(p)) {
        plainhalf<shape::crossed>(p, e, noe, r, s, x);
    } else {
        plainhalf<shape::separate>(p, e, noe, r, s, x);
    }
}

void scatter(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s, scratch& x) {
    if (p.stereoout == 0) {
        p.stereoin == 0 ? scatterstretch<shape::mono>(p, e, noe, t, s, x)
                        : scatterstretch<shape::downmix>(p, e, noe, t, s, x);
    } else if (p.stereoin == 0) {
        scatterstretch<shape::monotostereo>(p, e, noe, t, s, x);
    } else if (crosses(p)) {
        scatterstretch<shape::crossed>(p, e, noe, t, s, x);
    } else {
        scatterstretch<shape::separate>(p, e, noe, t, s, x);
    }
}

void finish(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes) {
    if (p.stereoout == 0) {
        p.stereoin == 0 ? finishstretch<shape::mono>(p, t, carry, carryframes)
                        : finishstretch<shape::downmix>(p, t, carry, carryframes);
    } else if (p.stereoin == 0) {
        finishstretch<shape::monotostereo>(p, t, carry, carryframes);
    } else if (p.separate == 0) {
        finishstretch<shape::crossed>(p, t, carry, carryframes);
    } else {
        finishstretch<shape::separate>(p, t, carry, carryframes);
    }
}

bool reciprocaldcstep(float dcdiv) {
    quotient q{0.0, 0.0, 0.0};
    return reciprocalexact(static_cast<double>(dcdiv), q);
}

bool feedback(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x) {
    if (p.stereoout == 0) {
        return p.stereoin == 0 ? feedbackshape<shape::mono>(p, e, noe, r, s, x)
                               : feedbackshape<shape::downmix>(p, e, noe, r, s, x);
    }
    if (p.stereoin == 0) return feedbackshape<shape::monotostereo>(p, e, noe, r, s, x);
    if (p.separate == 0) return feedbackshape<shape::crossed>(p, e, noe, r, s, x);
    return feedbackshape<shape::separate>(p, e, noe, r, s, x);
}

}  // namespace vaultrine::kernel::VAULTRINE_ISA
