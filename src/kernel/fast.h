// The fast kernels of each instruction set, and the choice between them.
#pragma once

#include "kernel/kernel.h"

namespace vaultrine::kernel {

#define VAULTRINE_FAST_ENTRIES \
    void plain(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s); \
    /* false when its preconditions fail: the reference must run instead */                       \
    bool feedback(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s);          \
    void scatter(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s);         \
    void finish(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes); \
    bool reciprocaldcstep(float dcdiv);

namespace baseline {
VAULTRINE_FAST_ENTRIES
}
namespace avx2 {
VAULTRINE_FAST_ENTRIES
}
namespace avx512 {
VAULTRINE_FAST_ENTRIES
}

#undef VAULTRINE_FAST_ENTRIES

}  // namespace vaultrine::kernel
