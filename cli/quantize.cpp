#include "cli/quantize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "cli/samples.h"

namespace vaultrine::cli {

namespace {

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

// SplitMix64's output function: a counter through it is a good stream.
[[gnu::always_inline]] inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Fixed per-channel keys: the streams are the same on every run.
inline std::uint64_t keyof(int channel) {
    return mix64(0x5641554C54524E45ULL + static_cast<std::uint64_t>(channel) * GOLDEN);
}

// Two independent 32-bit uniforms from one draw; their difference, scaled to
// LSB, is triangular on (-1, 1). Every step is exact. Each half becomes a
// double through the bits of 2^52 + u, which vectorizes where a conversion
// from an unsigned integer would not.
[[gnu::always_inline]] inline double ditherof(std::uint64_t z) {
    constexpr std::uint64_t two52 = 0x4330000000000000ULL;
    const double hi = std::bit_cast<double>(two52 | (z >> 32)) - 0x1p52;
    const double lo = std::bit_cast<double>(two52 | (z & 0xFFFFFFFFULL)) - 0x1p52;
    return (hi - lo) * 0x1p-32;
}

[[gnu::always_inline]] inline std::uint64_t drawof(std::uint64_t key, std::uint64_t frame) {
    return mix64(key + (frame + 1) * GOLDEN);
}

// The fast form of quantizesample: no branches, so the loops vectorize.
// Clamping to the integer limits before rounding gives what saturating after
// it would, rounding being monotone; adding and taking away 1.5 x 2^52 rounds
// a value of this size to the nearest integer, ties to even.
[[gnu::always_inline]] inline std::int16_t fastsample(double v, double d, std::int64_t& clipped,
                                                      std::int64_t& invalid) {
    clipped += static_cast<std::int64_t>((v > 1.0) | (v < -1.0));
    invalid += static_cast<std::int64_t>(v != v);
    double s = v * 32768.0 + d;
    s = s > 32767.0 ? 32767.0 : s;
    s = s < -32768.0 ? -32768.0 : s;
    s = s == s ? s : 0.0;
    const double r = (s + 0x1.8p52) - 0x1.8p52;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(r));
}

template <int C, bool Dither>
[[gnu::always_inline]] inline void convertfixed(const double* __restrict in, std::int16_t* __restrict out,
                                                std::size_t frames, std::uint64_t first, quantcounts& counts) {
    static_assert(C == 1 || C == 2);
    const std::uint64_t key0 = keyof(0);
    const std::uint64_t key1 = keyof(1);
    std::int64_t clipped = 0;
    std::int64_t invalid = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double d0 = Dither ? ditherof(drawof(key0, first + f)) : 0.0;
        out[C * f] = fastsample(in[C * f], d0, clipped, invalid);
        if constexpr (C == 2) {
            const double d1 = Dither ? ditherof(drawof(key1, first + f)) : 0.0;
            out[C * f + 1] = fastsample(in[C * f + 1], d1, clipped, invalid);
        }
    }
    counts.clipped += clipped;
    counts.invalid += invalid;
}

// The loops vectorize with AVX2 (not with the baseline's SSE2), and AVX-512
// multiplies the generator's 64-bit words in one step: built for each,
// chosen when the program loads.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VAULTRINE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VAULTRINE_CLONES
#endif

VAULTRINE_CLONES void mono(const double* in, std::int16_t* out, std::size_t frames, std::uint64_t first,
                           quantcounts& counts) {
    convertfixed<1, false>(in, out, frames, first, counts);
}
VAULTRINE_CLONES void monodither(const double* in, std::int16_t* out, std::size_t frames, std::uint64_t first,
                                 quantcounts& counts) {
    convertfixed<1, true>(in, out, frames, first, counts);
}
VAULTRINE_CLONES void stereo(const double* in, std::int16_t* out, std::size_t frames, std::uint64_t first,
                             quantcounts& counts) {
    convertfixed<2, false>(in, out, frames, first, counts);
}
VAULTRINE_CLONES void stereodither(const double* in, std::int16_t* out, std::size_t frames, std::uint64_t first,
                                   quantcounts& counts) {
    convertfixed<2, true>(in, out, frames, first, counts);
}

}  // namespace

double tpdf(int channel, std::uint64_t frame) { return ditherof(drawof(keyof(channel), frame)); }

std::int16_t quantizesample(double v, double dither, quantcounts& counts) {
    if (std::isnan(v)) {
        counts.invalid += 1;
        return 0;
    }
    if (v > 1.0 || v < -1.0) counts.clipped += 1;
    const double s = std::nearbyint(v * 32768.0 + dither);
    if (s > 32767.0) return 32767;
    if (s < -32768.0) return -32768;
    return static_cast<std::int16_t>(s);
}

quantizer::quantizer(int channels, bool dither) : channels_(channels), dither_(dither) {
    if (channels < 1) throw std::invalid_argument("a quantizer needs at least one channel");
}

void quantizer::convert(const double* in, std::int16_t* out, std::size_t frames) {
    if (channels_ == 1) {
        dither_ ? monodither(in, out, frames, frame_, counts_) : mono(in, out, frames, frame_, counts_);
    } else if (channels_ == 2) {
        dither_ ? stereodither(in, out, frames, frame_, counts_) : stereo(in, out, frames, frame_, counts_);
    } else {
        const auto cs = static_cast<std::size_t>(channels_);
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < cs; ++c) {
                const double d = dither_ ? tpdf(static_cast<int>(c), frame_ + f) : 0.0;
                out[f * cs + c] = quantizesample(in[f * cs + c], d, counts_);
            }
        }
    }
    frame_ += frames;
}

widequantizer::widequantizer(int channels, int bits, bool dither) : channels_(channels), bits_(bits), dither_(dither) {
    if (channels < 1 || bits < 17 || bits > 32) throw std::invalid_argument("a wide quantizer needs channels and 17..32 bits");
}

void widequantizer::convert(const double* in, std::int32_t* out, std::size_t frames) {
    const double scale = std::ldexp(1.0, bits_ - 1);
    const auto cs = static_cast<std::size_t>(channels_);
    const int shift = 32 - bits_;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < cs; ++c) {
            const double v = in[f * cs + c];
            std::int64_t q = 0;
            if (std::isnan(v)) {
                counts_.invalid += 1;
            } else {
                if (v > 1.0 || v < -1.0) counts_.clipped += 1;
                const double d = dither_ ? tpdf(static_cast<int>(c), frame_ + f) : 0.0;
                const double s = std::nearbyint(std::clamp(v * scale + d, -scale, scale - 1.0));
                q = static_cast<std::int64_t>(s);
            }
            out[f * cs + c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(q) << shift);
        }
    }
    frame_ += frames;
}

std::int64_t countfullscale(const std::int16_t* samples, std::size_t count) {
    return static_cast<std::int64_t>(fullscale(samples, count));
}

}  // namespace vaultrine::cli
