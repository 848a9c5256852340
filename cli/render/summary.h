// What a render tells once its output is made: the clipping and wrapping it
// counted, and the ring-out it cut. The command prints them; the library
// hands them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/render/plan.h"

namespace vaultrine::cli {

// What the run counted: `outputsamples` in the frames kept.
struct runcounts {
    std::uint64_t inputclipped = 0;
    std::uint64_t inputnans = 0;  // taken as silence
    std::uint64_t outputwrapped = 0;
    std::uint64_t outputfullscale = 0;
    std::uint64_t outputsamples = 0;
    // Resampled (-r): what lay beyond full scale of OUTPUT's samples.
    std::int64_t resampleclipped = 0;
    std::int64_t resampledsamples = 0;
};

// The warnings for the counts, in the command's order (none of wraps or
// clipping for the impulse, whose burst is warned of ahead).
std::vector<notice> countednotices(const plan& p, const runcounts& c);

// An input's NaN samples are taken as silence, and told; under --strict
// they fail the run (EXIT_INPUT) before OUTPUT is put in place, as a
// damaged input does.
void refusenans(const plan& p, std::uint64_t count);

// "ring-out: 4.21 s kept, 6.10 s of digital silence dropped"; less than a
// millisecond in frames. Empty when nothing was dropped.
std::string ringoutkept(const plan& p, std::int64_t kept);

// OUTPUT's frames past the input's span (at OUTPUT's rate); none for the
// impulse.
std::int64_t ringoutframes(const plan& p, std::int64_t outframes);

}  // namespace vaultrine::cli
