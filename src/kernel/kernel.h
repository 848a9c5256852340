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

#include <cstddef>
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

// The fast kernels' working memory: arrays too big for the stack of a thread
// that may have a small one. A thread that runs a kernel needs its own while
// it does: scratchbytes(p) bytes for a job's kernels, of any alignment, its
// contents never read before they are written. The reference needs none.
struct scratch;
std::size_t scratchbytes(const jobparams& p);

// The straightforward kernels, one loop per layout and pass: the reference
// every faster kernel must match bit for bit.
void reference(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s);

// The kernels the worker runs: the fast ones where their preconditions hold,
// the reference elsewhere. Every path gives the same bytes.
void run(const jobparams& p, const echotap* e, std::int32_t noe, const rings& r, state& s, scratch& x);

// The plain kernel over a stretch of the stream, apart from the frames before
// it, in two steps. Its tap additions wrap, so they commute: what the
// stretch's own frames add can be summed before the frames before it are
// known, as long as every sample takes each contribution of an earlier frame
// before its dry mix and those of its own frame after it.
// A stretch may also be taken in consecutive parts, as its input arrives:
// each part scattered from the state the one before left, and finished once
// its frames are scattered (the carry with the first).
struct stretch {
    const std::int16_t* in;  // the stretch's input frames
    std::int16_t* wet;       // cleared; ringframes frames
    std::int16_t* late;      // cleared; frames frames; null when no tap lands in its own frame
    std::int32_t frames;     // any number
    std::int32_t ringframes; // a power of two of at least frames + bl
};

// `scatter`: runs the filter from `s` over the stretch, adding every tap
// contribution of frame f to a later frame into `wet` (at f + delay, past
// the stretch's end too) and to its own frame into `late`.
void scatter(const jobparams& p, const echotap* e, std::int32_t noe, const stretch& t, state& s, scratch& x);
// `finish`: adds `carry` (the wet past the end of the stretch before,
// carryframes frames), then mixes the input in and adds `late`: `wet` then
// holds the stretch's finished output.
void finish(const jobparams& p, const stretch& t, const std::int16_t* carry, std::int32_t carryframes);
// The filter alone over `frames` input frames: the state they leave.
void warm(const jobparams& p, const std::int16_t* in, std::int32_t frames, state& s);
// Whether any tap lands in its own frame (so `late` is needed).
bool sameframetap(const jobparams& p, const echotap* e, std::int32_t noe);

// Whether the current path's feedback kernel takes the DC estimate's step
// y / dcdiv as a product by the reciprocal, without dividing (with dry 100).
bool reciprocaldcstep(float dcdiv);

// Instruction-set paths of the fast kernels; `reference` runs the reference only.
enum class path { reference, baseline, avx2, avx512 };
const char* nameof(path p);
std::vector<path> availablepaths();  // what this machine can run
bool usepath(path p);                // for tests and benchmarks; false if unavailable
path currentpath();                  // the best available unless usepath chose

}  // namespace vaultrine::kernel
