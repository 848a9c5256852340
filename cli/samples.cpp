#include "cli/samples.h"

#include <cstring>

namespace vaultrine::cli {

// Built for AVX2 as well as for the baseline, chosen when the program loads:
// byte swaps are a shuffle a register at a time there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define VAULTRINE_WIDE __attribute__((target_clones("avx2", "default")))
#else
#define VAULTRINE_WIDE
#endif

// One compare for both ends: 32767 and -32768 land on 0 and 1.
inline unsigned atfullscale(std::uint16_t native) { return static_cast<std::uint16_t>(native + 32769) <= 1 ? 1U : 0U; }

VAULTRINE_WIDE void tobigendian(const std::int16_t* in, std::uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = __builtin_bswap16(static_cast<std::uint16_t>(in[i]));
}

VAULTRINE_WIDE void tobigendianbytes(const std::int16_t* __restrict in, std::uint8_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t big = __builtin_bswap16(static_cast<std::uint16_t>(in[i]));
        std::memcpy(out + 2 * i, &big, 2);
    }
}

VAULTRINE_WIDE void frombigendianbytes(const std::uint8_t* __restrict in, std::int16_t* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t big;
        std::memcpy(&big, in + 2 * i, 2);
        out[i] = static_cast<std::int16_t>(__builtin_bswap16(big));
    }
}

VAULTRINE_WIDE void swapinplace(std::uint16_t* samples, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) samples[i] = __builtin_bswap16(samples[i]);
}

VAULTRINE_WIDE std::uint64_t fullscalebigendian(const std::uint16_t* in, std::size_t n) {
    std::uint32_t count = 0;  // n is at most 2^31
    for (std::size_t i = 0; i < n; ++i) count += atfullscale(__builtin_bswap16(in[i]));
    return count;
}

VAULTRINE_WIDE std::uint64_t fullscale(const std::int16_t* in, std::size_t n) {
    std::uint64_t total = 0;
    // A 32-bit count a register wide, emptied before it can wrap.
    constexpr std::size_t PIECE = std::size_t{1} << 31;
    for (std::size_t at = 0; at < n; at += PIECE) {
        const std::size_t end = n - at < PIECE ? n : at + PIECE;
        std::uint32_t count = 0;
        for (std::size_t i = at; i < end; ++i) count += atfullscale(static_cast<std::uint16_t>(in[i]));
        total += count;
    }
    return total;
}

// The output's samples in native order, counting those at full scale on the way.
VAULTRINE_WIDE std::uint64_t frombigendiancounted(const std::uint16_t* in, std::int16_t* out, std::size_t n) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t v = __builtin_bswap16(in[i]);
        out[i] = static_cast<std::int16_t>(v);
        count += atfullscale(v);
    }
    return count;
}

// Bit 15 set where b - a lies beyond +-32767, worked in 16 bits so that a
// register holds twice the samples it would in 32: the 16-bit difference
// overflowed (a and b of opposite signs, the difference of b's sign), or it
// came to -32768.
inline std::uint16_t jumpbit(std::uint16_t a, std::uint16_t b) {
    const auto d = static_cast<std::uint16_t>(b - a);
    return static_cast<std::uint16_t>(((a ^ b) & (b ^ d)) | (d == 0x8000 ? 0x8000 : 0));
}

VAULTRINE_WIDE bool anyjump(const std::int16_t* in, std::size_t n, std::size_t stride) {
    std::uint16_t any = 0;
    for (std::size_t i = stride; i < n; ++i) {
        any |= jumpbit(static_cast<std::uint16_t>(in[i - stride]), static_cast<std::uint16_t>(in[i]));
    }
    return (any & 0x8000) != 0;
}

VAULTRINE_WIDE bool anyjumpbigendian(const std::uint16_t* in, std::size_t n, std::size_t stride) {
    std::uint16_t any = 0;
    for (std::size_t i = stride; i < n; ++i) any |= jumpbit(__builtin_bswap16(in[i - stride]), __builtin_bswap16(in[i]));
    return (any & 0x8000) != 0;
}

namespace {

template <typename T>
void spread(T* samples, std::size_t frames) {
    // From the end, so that no sample is overwritten before it is read.
    for (std::size_t i = frames; i-- > 0;) {
        samples[2 * i + 1] = samples[i];
        samples[2 * i] = samples[i];
    }
}

}  // namespace

void duplicateinplace(std::int16_t* samples, std::size_t frames) { spread(samples, frames); }
void duplicateinplace(std::uint16_t* samples, std::size_t frames) { spread(samples, frames); }

}  // namespace vaultrine::cli
