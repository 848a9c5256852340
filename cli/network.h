// The echo network as the user describes it (delays in ms, s, frames or note
// values, gains, channels), and its translation into the worker's echo list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/jobfile.h"

namespace vaultrine::cli {

// What a numeric option or preset key takes. Every one is read the same way
// (decimals, exponents: 30, 0.25, 1e3) and refused in the same words:
// "--feedback takes a whole percentage from -1000 to 1000, not 50.5".
// The network's own (dry, feedback, ...) are in cli/knobs.h.
struct numberrule {
    const char* what;  // "a whole percentage"
    double lo, hi;
    bool whole = false;
    bool nonzero = false;
};

inline constexpr numberrule RATERULE{"a whole number of Hz", 1000, 768000, true};
inline constexpr numberrule GAINRULE{"a gain", -100, 100};
inline constexpr numberrule JOBSRULE{"a whole number of jobs", 1, 1024, true};

// "a whole percentage from -1000 to 1000"
std::string ruletext(const numberrule& rule);

// A whole string as a finite number, or nothing ("+", "inf", "nan", "1e" and
// spaces are refused).
std::optional<double> readnumber(std::string_view text);

// Nothing when `v` keeps the rule; else "takes RULE, not V".
std::optional<std::string> breaksrule(double v, const numberrule& rule);

// `text` read under `rule`; failure(EXIT_USAGE) "NAME takes RULE, not TEXT".
double parsenumber(std::string_view name, std::string_view text, const numberrule& rule);

// A time as written: "250ms", "1.5s", "4410f", or a note value "1/8", "1/4."
// (dotted), "1/8t" (triplet) that needs a tempo.
struct duration {
    enum class unit { ms, s, frames, note };
    unit u = unit::ms;
    double value = 0;  // in its unit; a note value in whole notes, dots and triplets applied
    std::string text;
};

// Throws failure(EXIT_USAGE) on anything else.
duration parseduration(std::string_view text);

// Frames at `rate`, rounded to the nearest; a note value needs `bpm`
// (a quarter note is one beat). Throws failure(EXIT_USAGE) beyond `limit`.
std::int64_t durationframes(const duration& d, double rate, std::optional<double> bpm, std::int64_t limit);

inline constexpr float DEFAULTGAIN = 0.5F;

// One channel's half of a tap: where it lands and how loud; `cross` puts it
// onto the other channel (ping-pong).
struct tapside {
    duration delay;
    float gain = DEFAULTGAIN;
    bool cross = false;
};

struct tap {
    tapside left, right;
    std::string text;
};

// "DELAY[:GAIN][:x]" for both channels, or "LEFT,RIGHT" with one such part each.
tap parsetap(std::string_view text);

struct network {
    std::vector<tap> taps;
    int dry = 100;
    int feedback = 0;
    float damp = 0.0F;
    int cross = 0;
    bool separate = false;
    std::optional<float> dcdiv;  // unset: defaultdcdiv(rate)
    std::optional<double> bpm;
    bool ringout = true;
    int channels = 0;  // output channels; 0: as the input
    // A mono input to stereo output through the worker's mono-to-stereo
    // layout, whose feedback sums both channels, rather than as dual mono.
    bool monotostereo = false;
};

// The divisor of the feedback kernel's DC estimate when none is given: a
// tenth of the sample rate. The estimate then acts as a high-pass near 1.6 Hz
// that settles in about a tenth of a second: it keeps a DC offset from
// building up in the feedback loop and leaves everything audible alone.
float defaultdcdiv(double rate);

// The echo list in worker units, in the order the worker needs.
struct workerlist {
    std::vector<echotap> taps;
    std::vector<std::size_t> order;  // order[i]: the user's index of taps[i]
    std::int32_t bl = 0;              // block length in frames
};

// Moves the entry with the largest delay (the last of equals) to the end and
// keeps the user's order otherwise; returns the new order of indices.
std::vector<std::size_t> largestlast(const std::vector<echotap>& taps);

// Converts delays to samples of the output ring (two per frame with stereo
// output; a crossing side lands on the other channel's sample of the same
// frame offset) and orders the list. Throws failure(EXIT_USAGE) for a network
// the worker cannot run.
workerlist toworker(const network& n, double rate, bool stereoout);

// The largest delay the worker takes, in samples of the output ring.
inline constexpr std::int64_t MAXDELAY = (std::int64_t{1} << 28) - 1;

}  // namespace vaultrine::cli
