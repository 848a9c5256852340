// The command line of `vaultrine`, and the run it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "cli/network.h"
#include "cli/randomnetwork.h"

namespace vaultrine::cli {

inline constexpr char VERSION[] = "0.1.0";

struct request {
    network net;
    std::string preset;  // as given
    std::string presetdescription;
    bool impulse = false;
    std::optional<duration> length;
    std::optional<int> rate;
    // The impulse drawn as an input of this rate and these channels would be
    // rendered (its layout and the burst on its channels): the studio's
    // preview of a source. Over `rate`.
    std::optional<std::pair<int, int>> impulselike;
    // --burst left (0) or right (1): the impulse's burst on that input
    // channel alone, to see where each channel's echoes land; -1: both.
    int burstside = -1;
    bool monotostereogiven = false;  // --mono-to-stereo given, not a preset's: told when it does nothing
    std::vector<std::string> files;  // INPUT OUTPUT, OUTPUT with --impulse, INPUT... with -o
    std::optional<duration> tail;    // --tail: the ring-out after the input, as given
    bool dither = true;              // off: reductions to 16 bits round to the nearest
    bool strict = false;             // a damaged input is an error, not a warning
    std::string inputtype;           // -t before INPUT: its format, where the data cannot tell
    std::string outputtype;          // -t before OUTPUT (or -o): its format, over the extension
    int bits = 16;                   // -b: OUTPUT's bits per sample, where its format has a depth
    std::optional<int> outrate;      // -r before OUTPUT: its rate, resampled to
    bool noclobber = false;          // an existing OUTPUT is refused
    bool followlinks = true;         // off: a link as OUTPUT is refused, never followed
    std::string outdir;              // -o DIR: each INPUT into DIR under its own name
    int jobs = 0;                    // -j: renders at once in a batch; 0: one per core
    randomranges random;             // --random-tap, --random-feedback, --random FILE.json
    std::optional<std::uint64_t> seed;  // --seed: which networks those draw (0)
    std::string manifest;            // --manifest FILE.jsonl: a batch's record
    bool verbose = false;
    std::string plot;
    bool quiet = false;
    bool show = false;
    bool listpresets = false;
};

struct parsed {
    std::optional<request> req;  // none: `print` is all there is to do
    std::string print;           // help or version, for standard output
};

// Throws failure(EXIT_USAGE) for anything the command does not take.
parsed parsecommand(int argc, const char* const* argv);

// `name` as `option` (-t) takes it: a format's name or alias, else
// failure(EXIT_USAGE).
std::string checkedtype(const std::string& name, const char* option);

// The request for one INPUT of `r`: its network drawn from r's ranges, if
// any, for that file's name.
network networkfor(const request& r, const std::string& input);

// Runs a request; returns the exit code. Throws failure.
int runcommand(const request& r);

}  // namespace vaultrine::cli
