// Decoded samples to the worker's 16-bit samples, exactly.
//
// Input is interleaved doubles with full scale at +-1.0, as libsndfile reads
// every format with normalisation on: float files as they are, integer ones
// divided by 2^(bits-1). A sample v becomes v x 32768, rounded to the nearest
// (ties to even), or with TPDF dither added first; the result saturates to
// -32768..32767. So a 24-bit value keeps its level to the 16-bit step and
// float 0.25 stays 0.25.
//
// What counts:
//   clipped  v > 1.0 or v < -1.0 (infinities too): the value lies beyond full
//            scale and saturates. +1.0 itself becomes 32767, the nearest the
//            format holds, uncounted; nor does dither pushing a value at full
//            scale past 32767 count: that saturation is the dither's own.
//   invalid  NaN: becomes 0.
//
// Dither is the usual "1 LSB TPDF": the sum of two independent uniform
// variables, each one LSB wide, so it spans -1..+1 LSB with a triangular
// density and mean 0. It comes from a counter-based generator (SplitMix64 of
// a fixed per-channel key and the sample's frame number), so the same input
// gives the same bytes on every run and machine however it is cut into calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultrine::cli {

struct quantcounts {
    std::int64_t clipped = 0;
    std::int64_t invalid = 0;
};

// The dither of channel `channel` at frame `frame`, in LSB: in (-1, 1).
double tpdf(int channel, std::uint64_t frame);

// One sample, the readable way; the quantizer must give the same. `dither`
// is added in LSB (0 for none).
std::int16_t quantizesample(double v, double dither, quantcounts& counts);

class quantizer {
public:
    // channels: samples per frame, 1 or more (1 or 2 in practice); throws
    // std::invalid_argument otherwise.
    quantizer(int channels, bool dither);

    // Converts `frames` interleaved frames from `in` to `out`; the dither
    // streams go on from where the previous call stopped.
    void convert(const double* in, std::int16_t* out, std::size_t frames);

    const quantcounts& counts() const { return counts_; }
    std::uint64_t frames() const { return frame_; }  // converted so far
    int channels() const { return channels_; }
    bool dithers() const { return dither_; }

private:
    int channels_;
    bool dither_;
    std::uint64_t frame_ = 0;
    quantcounts counts_;
};

// The same for a deeper output: `bits` (17..32) per sample, scaled by
// 2^(bits-1), the dither one LSB of that depth from the same streams,
// saturated to its range and left-justified in 32 bits, as libsndfile's int
// samples are.
class widequantizer {
public:
    widequantizer(int channels, int bits, bool dither);
    void convert(const double* in, std::int32_t* out, std::size_t frames);
    const quantcounts& counts() const { return counts_; }

private:
    int channels_;
    int bits_;
    bool dither_;
    std::uint64_t frame_ = 0;
    quantcounts counts_;
};

// Samples at full scale (32767 or -32768): the output's clipping report.
std::int64_t countfullscale(const std::int16_t* samples, std::size_t count);

}  // namespace vaultrine::cli
