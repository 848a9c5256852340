// --plot: the picture of a render, from the shapes its stages drew. Pure.
#pragma once

#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/plot.h"
#include "cli/render/plan.h"

namespace vaultrine::cli {

// The SVG: the impulse response with each tap side marked where it lands,
// or the input's and the output's waveforms. `input`: none for the impulse.
// `frames`: the length drawn, the output's (engine) frames.
std::string pictureof(const request& r, const plan& p, std::optional<envelope> input, envelope output,
                      std::int64_t frames);

}  // namespace vaultrine::cli
