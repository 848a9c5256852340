// What the command says before the worker starts: echoes that cannot be
// heard or will misbehave (one line each, in the user's units, without the
// "vaultrine: " prefix), and jobs the worker would refuse, as failures in
// the user's terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/network.h"
#include "cli/tail.h"
#include "cli/text.h"
#include "control/jobfile.h"

namespace vaultrine::cli {

// Taps whose first echo lands at or after the output's end, so that they
// are never heard: the output ends `after` frames after the input's
// `inframes` (0 with ring-out off). `why` says what ends it ("ring-out is
// off", "--tail 500ms") and closes each line in brackets. With mono output
// only a tap's left side counts, as in the worker's list.
std::vector<std::string> beyondend(const network& n, double rate, bool stereoout, std::int64_t inframes,
                                   std::int64_t after, std::string_view why);

// Options that change nothing in this run, one line each: --bpm when no time
// is a note value (of the taps' sides that count, and `times`: --tail,
// --length), --cross when the output is mono.
std::vector<std::string> idleoptions(const network& n, bool stereoout, const std::vector<duration>& times);

// A feedback loop that keeps 1 or more of each round trip: it grows (above
// 1) or never dies away (1). `automatic`: the ring-out is the automatic one,
// capped at `capseconds` beyond the longest delay, which the line says.
// Also a loop that dies but not within the cap. Nothing otherwise.
std::optional<std::string> loopwarning(const ringout& r, bool automatic, double capseconds = TAILCAP);

// Whether the echoes can leave the 16-bit range on a full-scale input where
// the worker wraps them around: tap additions of the plain network (feedback
// 0), and of the feedback network's mono-to-stereo layout. Elsewhere the
// feedback kernel saturates (clipping, which the output's count reports).
//
// A sample's wet part is the sum of every tap contribution landing on it,
// each G x Q truncated, Q being the tap drive, which lies in -32768..32767;
// the sum wraps exactly when its true value leaves the range, so the worst
// case adds each contribution at its extreme. A tap of no delay adds onto
// the output after its dry mix, which then counts too.
struct overflow {
    bool wraps = false;
    double sum = 0;   // summed |gains| landing on the worst channel
    int channel = 0;  // that channel: 0 left (or mono), 1 right
    // The largest common scale of all gains, in hundredths rounded down,
    // that keeps every channel inside; 0: none does.
    double factor = 1;
};
overflow wrapcheck(const jobparams& p, const std::vector<echotap>& taps);

// The line for wrapcheck's finding, suggesting the scale; nothing when safe.
std::optional<std::string> overflowwarning(const jobparams& p, const std::vector<echotap>& taps);

// Throws failure in the user's terms for a job the worker would refuse:
// with feedback a DC divisor of 0 (EXIT_USAGE; when `dcdivgiven` is false it
// came from the default, a tenth of a rate below 5 Hz), more than one job's
// 2^31 bytes of samples for `jobframes` input frames, input and fed silence
// together (EXIT_INPUT, the limit as a duration at `rate`), and an echo list
// outside the worker's rules (EXIT_USAGE).
void preflight(const jobparams& p, const std::vector<echotap>& taps, double rate, bool dcdivgiven,
               std::int64_t jobframes);

// The feedback kernel's DC guard subtracts its running estimate of the
// output's offset from the input, so the guard is a loop of its own: from
// the estimate through the corrected input and the dry path at once, and
// through the echoes later, back to the estimate. When that loop grows
// (tail() finds the model's estimate growing: a negative --dry, or negative
// gains with little dry), every offset grows until the output is pinned at
// its limit. The line says so, and what settles it: --dcdiv of the other
// sign when the model settles with it, else a higher --dry. Nothing unless
// `r` (tail() of this network at `rate`) ended in a runaway.
std::optional<std::string> dcwarning(const ringout& r, const jobparams& p, const std::vector<echotap>& taps,
                                     double rate);

// The clipping reports, after the job: `count` of `samples` output samples
// at full scale (frombigendiancounted), or input samples beyond it (quantizer's
// clipped count). Nothing when the count is 0.
std::optional<std::string> outputclipping(std::int64_t count, std::int64_t samples);
std::optional<std::string> inputclipping(std::int64_t count, std::int64_t samples);
// Input samples that are NaN (quantizer's invalid count): the fault, which
// a warning goes on to say they were taken as silence.
std::optional<std::string> inputnans(const std::string& input, std::int64_t count, std::int64_t samples);
// Resampled samples beyond full scale, saturated (the filter's overshoot).
std::optional<std::string> resampleclipping(int rate, std::int64_t count, std::int64_t samples);

// The wrap report, after the job: `count` of `samples` output samples
// wrapped around (cli/render/wraps.h), with the scale of every gain that
// keeps the echoes of `p` and `taps` inside (wrapcheck's). Nothing when the
// count is 0.
std::optional<std::string> outputwrapping(std::int64_t count, std::int64_t samples, const jobparams& p,
                                          const std::vector<echotap>& taps);


}  // namespace vaultrine::cli
