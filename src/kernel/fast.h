// The fast kernels of each instruction set, and the choice between them.
#pragma once

#include <cstddef>

#include "kernel/kernel.h"

namespace vaultrine::kernel {

// Bytes of scratch the fast kernels take (see `scratchbytes`), with room to
// align it: the plain kernel's arrays of a chunk; the feedback kernel's, with
// the stereo-input layouts' and the plan of a call. fastcore.h checks that
// its layouts fit.
constexpr std::size_t PLAINSCRATCH = (128 << 10) + 64;
constexpr std::size_t FEEDBACKSCRATCH = (376 << 10) + 64;

#define VAULTRINE_FAST_ENTRIES \
    void plain(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x); \
    /* false when its preconditions fail: the reference must run instead */                                  \
    bool feedback(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x); \
    void scatter(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s, scratch& x); \
    void finish(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes);   \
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
