// The engine's 16-bit samples at another rate, through libsoxr: its very
// high quality (a passband to 91 % of Nyquist, 175 dB of rejection, linear
// phase), one thread, so the same input gives the same samples on every run.
// What comes out is interleaved doubles at full scale +-1.0, unquantized:
// the caller takes them back to its bit depth (quantizer, widequantizer).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vaultrine::cli {

class resampler {
public:
    // Throws failure(EXIT_OUTPUT) where libsoxr refuses the rates.
    resampler(double inrate, double outrate, int channels);
    resampler(const resampler&) = delete;
    resampler& operator=(const resampler&) = delete;
    ~resampler();

    // `frames` more input frames; what is ready is appended to `out`.
    void push(const std::int16_t* in, std::int64_t frames, std::vector<double>& out);
    // The input has ended: the filter's delay drained, then as many frames
    // as make round(frames pushed x outrate / inrate) in all.
    void finish(std::vector<double>& out);

    // The output length of `frames` input frames.
    std::int64_t outframes(std::int64_t frames) const;

private:
    void take(const void* in, std::size_t frames, std::vector<double>& out);
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace vaultrine::cli
