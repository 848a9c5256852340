// The numeric rules every kernel step is written against. Each is a function
// so that no out-of-range double ever meets a plain cast.
#pragma once

#include <cstdint>

// Always inlined: the fast kernels are compiled once per instruction set, and
// an out-of-line copy built for one set must never serve another.
#define VAULTRINE_INLINE [[gnu::always_inline]] inline

namespace vaultrine::kernel {

// Toward zero into 32 bits; beyond the range the nearest limit, NaN the lower one.
VAULTRINE_INLINE std::int32_t truncated(double v) {
    if (v != v) return INT32_MIN;
    if (v >= 2147483648.0) return INT32_MAX;
    if (v <= -2147483649.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

VAULTRINE_INLINE std::int32_t saturated(std::int32_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }

// The low 16 bits, read as signed.
VAULTRINE_INLINE std::int16_t wrapped(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

// A NaN passes unchanged.
VAULTRINE_INLINE double clamped(double v) { return v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v; }

// 32-bit sums and products that wrap as the hardware does, without overflow.
VAULTRINE_INLINE std::int32_t addwrap(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
VAULTRINE_INLINE std::int32_t mulwrap(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// The one-pole low-pass: X - (X - state) x damp, each step rounded.
VAULTRINE_INLINE double lowpass(double x, double state, double damp) { return x - (x - state) * damp; }

}  // namespace vaultrine::kernel
