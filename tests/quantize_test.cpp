// Decoded samples to 16 bits: exact levels, saturation and its count, and a
// dither that is reproducible and does what dither is for.
#include "cli/quantize.h"
#include "cli/samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace vaultrine::cli {
namespace {

std::vector<std::int16_t> quantize(const std::vector<double>& in, int channels, bool dither,
                                   quantcounts* counts = nullptr) {
    quantizer q(channels, dither);
    std::vector<std::int16_t> out(in.size());
    q.convert(in.data(), out.data(), in.size() / static_cast<std::size_t>(channels));
    if (counts) *counts = q.counts();
    return out;
}

TEST(quantize, values_keep_their_level_and_beyond_full_scale_counts) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        double v;
        std::int16_t out;
        bool clipped, invalid;
    } rows[] = {
        {"zero", 0.0, 0, false, false},
        {"minus zero", -0.0, 0, false, false},
        {"one LSB", 1.0 / 32768, 1, false, false},
        {"minus one LSB", -1.0 / 32768, -1, false, false},
        {"half an LSB ties to even: 0", 0.5 / 32768, 0, false, false},
        {"one and a half LSB ties to even: 2", 1.5 / 32768, 2, false, false},
        {"minus half an LSB ties to even: 0", -0.5 / 32768, 0, false, false},
        {"just above half an LSB", std::nextafter(0.5 / 32768, 1.0), 1, false, false},
        {"24-bit 0x123456", 0x123456 / 8388608.0, 4660, false, false},  // 0x1234.56 rounds down
        {"24-bit 0x1234C0", 0x1234C0 / 8388608.0, 4661, false, false},  // 0x1234.C0 rounds up
        {"24-bit 0x123480 ties to even", 0x123480 / 8388608.0, 4660, false, false},
        {"24-bit 0x123580 ties to even", 0x123580 / 8388608.0, 4662, false, false},
        {"24-bit full scale", 8388607 / 8388608.0, 32767, false, false},
        {"24-bit negative full scale", -1.0, -32768, false, false},
        {"float -12 dBFS peak", 0.25, 8192, false, false},
        {"float 0.1", 0.1, 3277, false, false},
        {"float -0.1", -0.1, -3277, false, false},
        {"float 1.0 is full scale, not beyond", 1.0, 32767, false, false},
        {"float just beyond 1.0", std::nextafter(1.0, 2.0), 32767, true, false},
        {"float 1.8", 1.8, 32767, true, false},
        {"float just beyond -1.0", std::nextafter(-1.0, -2.0), -32768, true, false},
        {"float -3", -3.0, -32768, true, false},
        {"huge", 1e300, 32767, true, false},
        {"infinity", inf, 32767, true, false},
        {"minus infinity", -inf, -32768, true, false},
        {"NaN", nan, 0, false, true},
        {"negative NaN", -nan, 0, false, true},
        {"denormal", 4.9e-324, 0, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        quantcounts ref;
        EXPECT_EQ(quantizesample(row.v, 0.0, ref), row.out);
        EXPECT_EQ(ref.clipped, row.clipped ? 1 : 0);
        EXPECT_EQ(ref.invalid, row.invalid ? 1 : 0);
        quantcounts fast;
        const auto out = quantize({row.v}, 1, false, &fast);
        EXPECT_EQ(out[0], row.out);
        EXPECT_EQ(fast.clipped, ref.clipped);
        EXPECT_EQ(fast.invalid, ref.invalid);
    }
}

TEST(quantize, dither_at_full_scale_saturates_uncounted) {
    // 1.0 and -1.0 with any dither stay at the limits and never count; just
    // beyond them every sample counts, dither or not.
    for (bool dither : {false, true}) {
        SCOPED_TRACE(dither);
        std::vector<double> in(20000);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = i % 2 == 0 ? 1.0 : -1.0;
        quantcounts c;
        const auto out = quantize(in, 2, dither, &c);
        EXPECT_EQ(c.clipped, 0);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_GE(std::abs(static_cast<int>(out[i])), 32766) << i;  // dither moves by at most one step
        }
        for (double& v : in) v *= 1.0001;
        quantize(in, 2, dither, &c);
        EXPECT_EQ(c.clipped, 20000);
    }
}

// Values of every kind, for comparing the fast loops with the reference.
std::vector<double> mixture(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> wide(-1.2, 1.2);
    std::uniform_int_distribution<int> i24(-8388608, 8388607);
    const double specials[] = {0.0,
                               -0.0,
                               1.0,
                               -1.0,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               0.5 / 32768,
                               -0.5 / 32768,
                               32767.5 / 32768,
                               -32768.5 / 32768,
                               1e-300};
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (rng() % 4) {
            case 0: v[i] = wide(rng); break;
            case 1: v[i] = i24(rng) / 8388608.0; break;
            case 2: v[i] = specials[rng() % std::size(specials)]; break;
            default: v[i] = (static_cast<double>(rng() % 65536) - 32768.0 + 0.5) / 32768; break;  // ties
        }
    }
    return v;
}

TEST(quantize, fast_loops_match_the_reference_however_the_input_is_cut) {
    for (int channels : {1, 2, 3}) {
        for (bool dither : {false, true}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, dither " << dither);
            const std::size_t frames = 9001;
            const auto in = mixture(frames * static_cast<std::size_t>(channels), 7U + static_cast<unsigned>(channels));
            quantcounts ref;
            std::vector<std::int16_t> want(in.size());
            for (std::size_t f = 0; f < frames; ++f) {
                for (int c = 0; c < channels; ++c) {
                    const std::size_t i = f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
                    want[i] = quantizesample(in[i], dither ? tpdf(c, f) : 0.0, ref);
                }
            }
            // Whole, and in uneven pieces: the dither follows the frame, not the call.
            quantizer q(channels, dither);
            std::vector<std::int16_t> got(in.size());
            std::size_t at = 0;
            for (std::size_t piece = 1; at < frames; piece = piece * 3 + 1) {
                const std::size_t n = std::min(piece, frames - at);
                q.convert(in.data() + at * static_cast<std::size_t>(channels),
                          got.data() + at * static_cast<std::size_t>(channels), n);
                at += n;
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(q.counts().clipped, ref.clipped);
            EXPECT_EQ(q.counts().invalid, ref.invalid);
            EXPECT_GT(ref.clipped, 0);
            EXPECT_GT(ref.invalid, 0);
            EXPECT_EQ(q.frames(), frames);
        }
    }
}

std::uint64_t fnv(const std::vector<std::int16_t>& s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (std::int16_t v : s) {
        for (int b = 0; b < 2; ++b) {
            h ^= static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> (8 * b));
            h *= 1099511628211ULL;
        }
    }
    return h;
}

TEST(quantize, dither_gives_the_same_bytes_on_every_run_and_none_when_off) {
    // A quiet ramp at a quarter LSB per frame.
    std::vector<double> in(2 * 50000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = (static_cast<double>(i / 2) * 0.25 - 3000.0) / 32768;
    const auto a = quantize(in, 2, true);
    const auto b = quantize(in, 2, true);
    EXPECT_EQ(a, b);
    // Pinned: the streams are fixed by their keys, on every machine.
    EXPECT_EQ(fnv(a), 0x6b27825d4f36d6eeULL) << std::hex << fnv(a);
    EXPECT_EQ(tpdf(0, 0), -0x1.24dc5488p-3) << std::hexfloat << tpdf(0, 0);
    EXPECT_EQ(tpdf(1, 12345), -0x1.be94314p-5) << std::hexfloat << tpdf(1, 12345);

    // The two channels are dithered differently.
    int differ = 0;
    for (std::size_t f = 0; f < 50000; ++f) differ += a[2 * f] != a[2 * f + 1] ? 1 : 0;
    EXPECT_GT(differ, 10000);

    // Off: values on the 16-bit grid come through unchanged, the rest rounded.
    std::vector<double> grid(4000);
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = (static_cast<double>(i) * 16 - 32768.0) / 32768;
    const auto plain = quantize(grid, 1, false);
    for (std::size_t i = 0; i < grid.size(); ++i) ASSERT_EQ(plain[i], static_cast<int>(i) * 16 - 32768) << i;
    const auto dithered = quantize(grid, 1, true);
    EXPECT_NE(dithered, plain);
    const auto ramp = quantize(in, 2, false);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(ramp[i], std::nearbyint(in[i] * 32768)) << i;
}

TEST(quantize, dither_is_triangular_with_mean_zero_and_independent) {
    const std::size_t n = 1 << 20;
    const int bins = 20;
    std::vector<double> hist(bins, 0.0);
    double sum = 0, sq = 0, lag = 0, across = 0;
    double prev = 0;
    for (std::size_t f = 0; f < n; ++f) {
        const double d = tpdf(0, f);
        ASSERT_GT(d, -1.0);
        ASSERT_LT(d, 1.0);
        sum += d;
        sq += d * d;
        lag += d * prev;
        across += d * tpdf(1, f);
        prev = d;
        hist[static_cast<std::size_t>((d + 1.0) / 2.0 * bins)] += 1;
    }
    const double mean = sum / n;
    EXPECT_NEAR(mean, 0.0, 0.002);
    EXPECT_NEAR(sq / n, 1.0 / 6.0, 0.001);  // two uniforms of variance 1/12
    EXPECT_NEAR(lag / n, 0.0, 0.002);       // white
    EXPECT_NEAR(across / n, 0.0, 0.002);    // channels independent
    // The triangle 1 - |x| on (-1, 1): the expected share of each bin.
    for (int b = 0; b < bins; ++b) {
        const double lo = -1.0 + 2.0 * b / bins, hi = lo + 2.0 / bins;
        auto cdf = [](double x) { return x < 0 ? (1 + x) * (1 + x) / 2 : 1 - (1 - x) * (1 - x) / 2; };
        const double want = (cdf(hi) - cdf(lo)) * n;
        EXPECT_NEAR(hist[static_cast<std::size_t>(b)], want, 0.02 * want + 200) << "bin " << b;
    }
}

// Amplitude of the component at `hz` in a signal of whole cycles.
double amplitude(const std::vector<double>& x, double hz, double rate) {
    std::complex<double> acc = 0;
    for (std::size_t i = 0; i < x.size(); ++i) acc += x[i] * std::polar(1.0, -2 * std::numbers::pi * hz * i / rate);
    return 2 * std::abs(acc) / static_cast<double>(x.size());
}

TEST(quantize, dither_turns_the_distortion_of_a_quiet_sine_into_flat_noise) {
    // A -90 dBFS 1 kHz sine at 48 kHz: about one LSB peak. Rounded, it becomes
    // a three-level wave full of harmonics; dithered, its error is noise.
    const double rate = 48000;
    const std::size_t n = 48000;
    const double peak = std::pow(10.0, -90.0 / 20);
    std::vector<double> in(n), exact(n);
    for (std::size_t i = 0; i < n; ++i) {
        in[i] = peak * std::sin(2 * std::numbers::pi * 1000 * i / rate);
        exact[i] = in[i] * 32768;
    }
    for (bool dither : {false, true}) {
        SCOPED_TRACE(dither ? "dither" : "rounded");
        const auto q = quantize(in, 1, dither);
        std::vector<double> out(n), error(n);
        double errsig = 0, sig = 0, err = 0;
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = q[i];
            error[i] = q[i] - exact[i];
            errsig += error[i] * exact[i];
            sig += exact[i] * exact[i];
            err += error[i] * error[i];
        }
        const double correlation = errsig / std::sqrt(sig * err);
        double worst = 0;
        for (int h = 2; h <= 10; ++h) worst = std::max(worst, amplitude(out, 1000.0 * h, rate));
        // The level of the sine itself stays (in LSB).
        EXPECT_NEAR(amplitude(out, 1000, rate), peak * 32768, dither ? 0.03 : 0.3);
        if (!dither) {
            EXPECT_GT(worst, 0.1);  // the 3rd harmonic alone is about a third of an LSB
            EXPECT_GT(std::abs(correlation), 0.1);
            continue;
        }
        // Noise: each bin's amplitude is about 1/sqrt(n) = 0.005 LSB.
        EXPECT_LT(worst, 0.02);
        EXPECT_LT(std::abs(correlation), 0.02);
        EXPECT_NEAR(err / n, 0.25, 0.01);  // TPDF (1/6) plus rounding (1/12)
        // Flat: a white error has no correlation from one sample to the next
        // (nor at the sine's period, where a distortion would show).
        for (std::size_t lag = 1; lag <= 60; ++lag) {
            double c = 0;
            for (std::size_t i = lag; i < n; ++i) c += error[i] * error[i - lag];
            EXPECT_NEAR(c / err, 0.0, 0.02) << "lag " << lag;
        }
    }
}

// Deeper outputs (a resampled render at -b 24 or 32): the same rule at
// 2^(bits-1), left-justified in 32 bits, the dither from the same streams.
TEST(quantize, a_deeper_output_keeps_levels_and_counts_as_sixteen_bits_do) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const int bits : {24, 32}) {
        SCOPED_TRACE(bits);
        const std::int64_t top = std::int64_t{1} << (bits - 1);
        const int shift = 32 - bits;
        const auto justified = [&](std::int64_t v) {
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift);
        };
        const struct {
            double in;
            std::int64_t out;
            bool clipped, invalid;
        } rows[] = {
            {0.0, 0, false, false},        {0.5, top / 2, false, false},  {-0.5, -top / 2, false, false},
            {1.0, top - 1, false, false},  {-1.0, -top, false, false},    {1.5, top - 1, true, false},
            {-7.0, -top, true, false},     {nan, 0, false, true},
            // Every 16-bit step lands exactly: s / 32768 is s x 2^(bits-16).
            {-12345.0 / 32768, -12345 * (top >> 15), false, false},
            {32767.0 / 32768, 32767 * (top >> 15), false, false},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.in);
            widequantizer q(1, bits, false);
            std::int32_t out = 1;
            q.convert(&row.in, &out, 1);
            EXPECT_EQ(out, justified(row.out));
            EXPECT_EQ(q.counts().clipped, row.clipped ? 1 : 0);
            EXPECT_EQ(q.counts().invalid, row.invalid ? 1 : 0);
        }
        // Dithered: each channel's stream as the 16-bit quantizer draws it,
        // one LSB of this depth, going on across calls.
        const std::vector<double> in(2 * 300, 0.25);
        widequantizer q(2, bits, true);
        std::vector<std::int32_t> out(in.size());
        q.convert(in.data(), out.data(), 100);
        q.convert(in.data() + 200, out.data() + 200, 200);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double d = tpdf(static_cast<int>(i % 2), i / 2);
            EXPECT_EQ(out[i], justified(static_cast<std::int64_t>(std::nearbyint(0.25 * static_cast<double>(top) + d))))
                << i;
        }
    }
    EXPECT_THROW(widequantizer(1, 16, false), std::invalid_argument);
}

TEST(quantize, a_quantizer_needs_a_channel) {
    EXPECT_THROW(quantizer(0, false), std::invalid_argument);
    EXPECT_THROW(quantizer(-2, true), std::invalid_argument);
}

TEST(quantize, full_scale_samples_are_counted) {
    const std::vector<std::int16_t> s = {0, 32767, -32768, 32766, -32767, 32767, 1, -1, -32768};
    EXPECT_EQ(countfullscale(s.data(), s.size()), 4);
    EXPECT_EQ(countfullscale(s.data(), 0), 0);
    std::vector<std::int16_t> all(100001, -32768);
    EXPECT_EQ(countfullscale(all.data(), all.size()), 100001);
}

}  // namespace
}  // namespace vaultrine::cli

// The byte-order conversions between the stages, on every 16-bit value and
// at lengths that leave the vector loops a tail: each sample keeps its value,
// and the counted conversion counts exactly the samples at full scale.
namespace vaultrine::cli {
namespace {

TEST(samples, byte_order_round_trips_every_value_and_counts_full_scale) {
    std::vector<std::int16_t> all;
    for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<std::int16_t>(v));
    for (int v = 0; v < 5; ++v) all.push_back(32767), all.push_back(-32768);
    for (const std::size_t n : {all.size(), all.size() - 1, std::size_t{31}, std::size_t{7}, std::size_t{0}}) {
        SCOPED_TRACE(n);
        std::vector<std::uint16_t> big(n + 1, 0xABCD);
        tobigendian(all.data(), big.data(), n);
        EXPECT_EQ(big[n], 0xABCD) << "written past the end";
        std::uint64_t want = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto u = static_cast<std::uint16_t>(all[i]);
            ASSERT_EQ(big[i], static_cast<std::uint16_t>(u << 8 | u >> 8)) << "sample " << i;
            want += all[i] == 32767 || all[i] == -32768 ? 1 : 0;
        }
        std::vector<std::int16_t> back(n + 1, 77);
        EXPECT_EQ(frombigendiancounted(big.data(), back.data(), n), want);
        EXPECT_EQ(back[n], 77) << "written past the end";
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n), all.begin()));
        EXPECT_EQ(fullscalebigendian(big.data(), n), want);
        EXPECT_EQ(fullscale(all.data(), n), want);
        // The same through bytes of no alignment.
        std::vector<std::uint8_t> bytes(2 * n + 3, 0xEE);
        tobigendianbytes(all.data(), bytes.data() + 1, n);
        EXPECT_EQ(bytes[0], 0xEE);
        EXPECT_EQ(bytes[2 * n + 1], 0xEE) << "written past the end";
        EXPECT_EQ(std::memcmp(bytes.data() + 1, big.data(), 2 * n), 0);
        std::vector<std::int16_t> fromb(n + 1, 77);
        frombigendianbytes(bytes.data() + 1, fromb.data(), n);
        EXPECT_EQ(fromb[n], 77) << "written past the end";
        EXPECT_TRUE(std::equal(fromb.begin(), fromb.begin() + static_cast<std::ptrdiff_t>(n), all.begin()));
    }
}

// A jump is two samples of a channel more than 32767 apart; the 16-bit
// test must agree with the plain difference on every pair near the edges
// and wherever in a run the jump lies.
TEST(samples, a_jump_is_found_exactly_where_samples_lie_more_than_32767_apart) {
    std::vector<int> values;
    for (int v = -32768; v <= 32767; v += 257) values.push_back(v);
    for (const int edge : {-32768, -16384, -1, 0, 1, 16383, 16384, 32767}) {
        for (int d = -3; d <= 3; ++d) {
            if (edge + d >= -32768 && edge + d <= 32767) values.push_back(edge + d);
        }
    }
    for (const int a : values) {
        for (const int b : values) {
            const bool want = std::abs(b - a) > 32767;
            const std::int16_t pair[2] = {static_cast<std::int16_t>(a), static_cast<std::int16_t>(b)};
            ASSERT_EQ(anyjump(pair, 2, 1), want) << a << " to " << b;
            std::uint16_t big[2];
            tobigendian(pair, big, 2);
            ASSERT_EQ(anyjumpbigendian(big, 2, 1), want) << a << " to " << b;
        }
    }
    for (const std::size_t stride : {std::size_t{1}, std::size_t{2}}) {
        for (std::size_t at = stride; at < 70; ++at) {
            std::vector<std::int16_t> run(70, 100);
            run[at] = -32000;
            run[at - stride] = 1000;  // 33000 apart: one jump, at `at`
            for (std::size_t i = at + stride; i < run.size(); i += stride) run[i] = -32000;
            SCOPED_TRACE(testing::Message() << "stride " << stride << ", at " << at);
            EXPECT_TRUE(anyjump(run.data(), run.size(), stride));
            EXPECT_FALSE(anyjump(run.data(), at, stride));
            std::vector<std::uint16_t> big(run.size());
            tobigendian(run.data(), big.data(), run.size());
            EXPECT_TRUE(anyjumpbigendian(big.data(), big.size(), stride));
            EXPECT_FALSE(anyjumpbigendian(big.data(), at, stride));
        }
    }
}

}  // namespace
}  // namespace vaultrine::cli
