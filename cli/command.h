// The command line of `vaultrine`, and the run it asks for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/network.h"

namespace vaultrine::cli {

inline constexpr char VERSION[] = "0.1.0";

struct request {
    network net;
    std::string preset;  // as given
    std::string presetdescription;
    bool impulse = false;
    std::optional<duration> length;
    std::optional<int> rate;
    std::vector<std::string> files;  // INPUT OUTPUT, or OUTPUT with --impulse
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

// Runs a request; returns the exit code. Throws failure.
int runcommand(const request& r);

}  // namespace vaultrine::cli
