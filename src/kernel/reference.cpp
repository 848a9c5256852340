/*
 * Hands its arguments unchanged to one of two kernels.
 */
#include "kernel/layouts.h"

namespace vaultrine::kernel {

void reference(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s) {
    if (p.feedback == 0) {
        plain(p, e, noe, r, s);
    } else {
        // Any nonzero value lands here, not just 1.
        feedback(p, e, noe, r, s);
    }
}

}  // namespace vaultrine::kernel
