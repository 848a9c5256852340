// The numeric rules every kernel step is written against. Each is a function
// so that no out-of-range double ever meets a plain cast.
#pragma once

#include <cstdint>

namespace vaultrine::kernel {

// Toward zero into 32 bits; beyond the range the nearest limit, NaN the lower one.
inline std::int32_t truncated(double v) {
    if (v != v) return INT32_MIN;
    if (v >= 2147483648.0) return INT32_MAX;
    if (v <= -2147483649.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

inline std::int32_t saturated(std::int32_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }

// The low 16 bits, read as signed.
inline std::int16_t wrapped(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

// A NaN passes unchanged.
inline double clamped(double v) { return v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v; }

// 32-bit sums and products that wrap as the hardware does, without overflow.
inline std::int32_t addwrap(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t mulwrap(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// The one-pole low-pass: X - (X - state) x damp, each step rounded.
inline double lowpass(double x, double state, double damp) { return x - (x - state) * damp; }

}  // namespace vaultrine::kernel
