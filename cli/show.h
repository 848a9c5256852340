// What --show and --list-presets print: the network in the user's units
// and in the worker's, and the built-in presets.
#pragma once

#include <string>

#include "cli/command.h"

namespace vaultrine::cli {

// `dualmono`: a mono input fed to the worker as stereo (stereoin then set).
std::string describe(const request& r, double rate, bool stereoin, bool stereoout, const workerlist& wl, float dcdiv,
                     bool tail, bool dualmono = false);
std::string listpresets();

}  // namespace vaultrine::cli
