#include "cli/samples.h"

namespace vaultrine::cli {

void tobigendian(const std::int16_t* in, std::uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = __builtin_bswap16(static_cast<std::uint16_t>(in[i]));
}

void frombigendian(const std::uint16_t* in, std::int16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(__builtin_bswap16(in[i]));
}

std::uint64_t fullscalebigendian(const std::uint16_t* in, std::size_t n) {
    std::uint64_t count = 0;
    // One compare for both ends: 32767 and -32768 land on 0 and 1.
    for (std::size_t i = 0; i < n; ++i) count += static_cast<std::uint16_t>(__builtin_bswap16(in[i]) + 32769) <= 1 ? 1U : 0U;
    return count;
}

}  // namespace vaultrine::cli
