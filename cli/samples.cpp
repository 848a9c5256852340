#include "cli/samples.h"

namespace vaultrine::cli {

void tobigendian(const std::int16_t* in, std::uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = __builtin_bswap16(static_cast<std::uint16_t>(in[i]));
}

void frombigendian(const std::uint16_t* in, std::int16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(__builtin_bswap16(in[i]));
}

}  // namespace vaultrine::cli
