// How long the echoes ring out after the input ends.
//
// The network is modelled as the kernels define it, linearly and in double
// precision (no truncation, saturation or wrap): corrected input, dry mix,
// feedback of the wet sample, cross-mix, the damping low-pass, the taps as
// the worker's echo list routes them (a crossing side on the other channel)
// and, with feedback, the DC estimate. From its impulse response h, from each
// input channel to each output channel, the worst a full-scale input of F
// frames can still make of output frame t after its end is 32768 x the sum
// of |h[j]| for t < j <= t + F, summed over the input channels; the tail is
// the first t from which that stays below one LSB.
#pragma once

#include <cstdint>
#include <vector>

#include "control/jobfile.h"

namespace vaultrine::cli {

inline constexpr double TAILCAP = 30.0;  // seconds beyond the longest delay, by default

// How a tail was decided.
enum class tailend {
    died,      // the response fell below one LSB
    loopgain,  // the loop keeps 1 or more of each round trip: it never dies; capped
    capped,    // still sounding at the cap
    runaway,   // the DC guard's own loop grows (see dcwarning); capped
};

struct ringout {
    std::int64_t frames = 0;  // to run on after the input's last frame
    tailend end = tailend::died;
    double loopgain = 0;       // see loopgain(); 0 without feedback
    std::int64_t longest = 0;  // the longest delay, in frames
};

// What one round trip through the feedback loop keeps at most: |feedback| /
// 100 x the largest gain of the damping filter x the spectral radius of the
// channels' summed |tap gains| (a crossing tap moves its share to the other
// channel; mono-to-stereo feeds both channels back into one). With gains of
// one sign and feedback of that sign it is the loop's gain at DC, exact: at 1
// or more the loop never dies away. Otherwise it bounds the gain at every
// frequency, and a loop below it may still die; tail() then finds out.
double loopgain(const jobparams& p, const std::vector<echotap>& taps);

// One side of a tap as it lands: `offset` frames after the frame whose tap
// drive (the damping filter of channel `from`) makes it, on output channel
// `to` (0 left or mono, 1 right). Mono-to-stereo has one filter, 0.
struct taproute {
    std::int64_t offset;
    double gain;
    int from;
    int to;
};
std::vector<taproute> taproutes(const jobparams& p, const std::vector<echotap>& taps);

// The longest delay of a worker-ordered echo list, in frames.
std::int64_t longestdelay(const jobparams& p, const std::vector<echotap>& taps);

// The ring-out for the job `p` (feedback, dry, damp, cross, separate,
// stereoin, stereoout, dcdiv) with the worker-ordered `taps` at `rate`, after
// an input of `inframes` frames (a full-scale input charges the network, the
// DC guard above all, only for as long as it lasts): never shorter than the
// longest delay, never longer than the longest delay plus `capseconds`.
inline constexpr std::int64_t ANYLENGTH = INT64_MAX / 4;  // an input of any length
ringout tail(const jobparams& p, const std::vector<echotap>& taps, double rate, std::int64_t inframes = ANYLENGTH,
             double capseconds = TAILCAP);

// Output frames of the impulse render (test mode) by the same rule: the
// worker's built-in burst, then its ring-out after an input of that length;
// and at least one block (bl frames), since the burst stands in the input
// only when that spans a block.
inline constexpr std::int64_t BURSTFRAMES = 16;
std::int64_t impulseframes(const jobparams& p, const std::vector<echotap>& taps, double rate,
                           double capseconds = TAILCAP);

}  // namespace vaultrine::cli
