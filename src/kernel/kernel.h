// The echo kernel: turns one half of the input ring into finished output and
// scatters the echoes ahead into the output ring.
//
//                         dry/100
//   in ──┬─(- dc)──────────[x]─────────────────┐
//        │   ▲                                 ▼
//        │   │                 wet ──────────>(+)── sat ──┬──> out[i]
//        │   │ divl += y/dcdiv  │ feedback/100            │
//        │   └──────────────────┼─────────────────────────┘
//        │                     [x]
//        ▼                      ▼
//   (cross-mix) ─────────────> (+) ──> low-pass ──> clamp ──┬─[g0]─> out[i+d0]
//                                     state al/ar            ├─[g1]─> out[i+d1]
//                                     x-(x-s)*damp           └─[gn]─> out[i+dn]
//
// The plain kernel (feedback 0) has no DC path, no feedback and no clamp; its
// taps wrap. The feedback kernel's taps saturate in single precision, but in
// the mono-to-stereo layout, where they wrap. The output ring `out` holds, at
// and ahead of the half being processed, the tap contributions of earlier
// samples: the "wet" signal.
//
// One call processes one half: `bc` not 0 the first, `bc` 0 the second. Taps
// of the first half land inside the ring; those of the second wrap to its start.
#pragma once

#include <cstdint>
#include <vector>

#include "control/jobfile.h"

namespace vaultrine::kernel {

// Filter state and DC estimate; start at 0.0, never reset during a job.
struct state {
    double al = 0.0;
    double ar = 0.0;
    double divl = 0.0;
    double divr = 0.0;
};

// The rings of one call; ring lengths in frames, as the stream engine has them.
struct rings {
    const std::int16_t* inbuf;
    std::int16_t* outbuf;
    std::int32_t bl;   // frames per half
    std::int32_t blb;  // frames per ring
    std::int32_t bc;   // half selector
};

// The straightforward kernels, one loop per layout and pass: the reference
// every faster kernel must match bit for bit.
void reference(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s);

// The kernels the worker runs: the fast ones where their preconditions hold,
// the reference elsewhere. Every path gives the same bytes.
void run(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s);

// Instruction-set paths of the fast kernels; `reference` runs the reference only.
enum class path { reference, baseline, avx2, avx512 };
const char* nameof(path p);
std::vector<path> availablepaths();  // what this machine can run
bool usepath(path p);                // for tests and benchmarks; false if unavailable
path currentpath();                  // the best available unless usepath chose

}  // namespace vaultrine::kernel
