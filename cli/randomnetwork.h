// Networks drawn at random, one per file, from ranges the user gives
// (--random-tap 80ms..400ms:0.2..0.6, --random-feedback 0..50, or a JSON file
// of them), for making many differently echoed copies of a data set. A
// file's network depends on the seed and the file's name alone, never on
// the order the files are rendered in, how many run at once, or which other
// files are in the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/network.h"

namespace vaultrine::cli {

// "80ms..400ms:0.2..0.6[:x]": a delay between two times (ms, s or frames,
// not note values) and a gain between two factors; either may be one value,
// the gain may be left out (0.5).
struct taprange {
    duration lo, hi;
    double gainlo = DEFAULTGAIN, gainhi = DEFAULTGAIN;
    bool cross = false;
    std::string text;
};

// A whole-number or decimal range "LO..HI" (or one value) under `rule`.
struct numberrange {
    double lo = 0, hi = 0;
    std::string text;
};

struct randomranges {
    std::vector<taprange> taps;           // replace the preset's taps, after any --tap
    std::optional<numberrange> feedback;  // percent
    bool any() const { return !taps.empty() || feedback.has_value(); }
};

// Throw failure(EXIT_USAGE) naming `what` (the option, or the file and key).
taprange parsetaprange(std::string_view text, const std::string& what);
numberrange parserange(std::string_view text, const numberrule& rule, const std::string& what);

// A JSON object {"taps": ["80ms..400ms:0.2..0.6", ...], "feedback": "0..50"}.
// Throws failure(EXIT_USAGE).
randomranges readranges(const std::string& file);

// `base` with the drawn taps appended (after its own, which --tap gave) and
// the drawn feedback, for the file named `name` (its name without the
// directory). The drawn taps are written as tap texts, so that the network
// reads back exactly from them.
network drawnetwork(const network& base, const randomranges& ranges, std::uint64_t seed, std::string_view name);

}  // namespace vaultrine::cli
