#include "cli/samples.h"

namespace vaultrine::cli {

void tobigendian(const std::int16_t* in, std::uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = __builtin_bswap16(static_cast<std::uint16_t>(in[i]));
}

std::uint64_t frombigendian(const std::uint16_t* in, std::int16_t* out, std::size_t n) {
    std::uint64_t fullscale = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(__builtin_bswap16(in[i]));
        out[i] = v;
        // One compare for both ends: 32767 and -32768 land on 0 and 1.
        fullscale += static_cast<std::uint16_t>(v + 32769) <= 1 ? 1U : 0U;
    }
    return fullscale;
}

}  // namespace vaultrine::cli
