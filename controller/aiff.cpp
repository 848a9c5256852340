/*
 * Builds the AIFF header field by field in big-endian order for 16-bit samples, with each chunk
 * size derived from the frame count, which is first cut down to what 32 bits can describe.
 */
#include "controller/aiff.h"

#include <cmath>
#include <cstring>

namespace vaultrine::controller {

namespace {

void put16(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

// IEEE 754 80-bit extended, as AIFF stores the sample rate.
void putextended(std::uint8_t* at, double v) {
    std::memset(at, 0, 10);
    if (!(v > 0.0) || !std::isfinite(v)) return;
    int exponent = 0;
    const double mantissa = std::frexp(v, &exponent);  // v = mantissa x 2^exponent, mantissa in [0.5, 1)
    // The mantissa's top bit is always set, as this format stores its leading 1. For 44100 frexp
    // gives exponent 16, so the bytes are 40 0E AC 44 and then zeros.
    const auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 64));
    put16(at, static_cast<std::uint32_t>(exponent - 1 + 16383));
    for (int i = 0; i < 8; ++i) at[2 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
}

}  // namespace

bool aiffholds(int channels, std::int64_t frames) {
    // The bound on frames keeps the product within 64 bits; the 58 leaves room for both size
    // fields, 48 + data and 10 + data.
    return frames >= 0 && frames <= UINT32_MAX && 58 + frames * channels * 2 <= std::int64_t{UINT32_MAX};
}

std::array<std::uint8_t, AIFFZ> aiffheader(int channels, std::int64_t frames, double rate) {
    std::array<std::uint8_t, AIFFZ> h{};
    // Without this cut the 32-bit size would wrap. A negative count ends up here too.
    if (!aiffholds(channels, frames)) frames = (std::int64_t{UINT32_MAX} - 58) / (2 * channels);
    const auto data = static_cast<std::uint32_t>(frames * channels * 2);
    std::uint8_t* at = h.data();
    std::memcpy(at, "FORM", 4);
    putbe32(at + 4, 48 + data);  // the file after this field
    std::memcpy(at + 8, "AIFF", 4);
    std::memcpy(at + 12, "COMM", 4);
    putbe32(at + 16, 18);
    put16(at + 20, static_cast<std::uint32_t>(channels));
    putbe32(at + 22, static_cast<std::uint32_t>(frames));
    put16(at + 26, 16);
    putextended(at + 28, rate);
    std::memcpy(at + 38, "SSND", 4);
    putbe32(at + 42, 8 + 2 + data);
    putbe32(at + 46, 2);  // offset: the two zero bytes
    putbe32(at + 50, 0);  // block size
    return h;
}

}  // namespace vaultrine::controller
