// The kernels' scratch for code that calls them directly, as a driver
// allocates it with the job.
#pragma once

#include <cstddef>
#include <vector>

#include "control/jobfile.h"
#include "kernel/kernel.h"

namespace vaultrine::testing {

class kernelscratch {
public:
    explicit kernelscratch(const jobparams& p) : bytes_(kernel::scratchbytes(p)) {}
    kernel::scratch& get() { return *reinterpret_cast<kernel::scratch*>(bytes_.data()); }

private:
    std::vector<std::byte> bytes_;
};

}  // namespace vaultrine::testing
