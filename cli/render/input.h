// INPUT as a render reads it: opened, read far enough to know its length
// exactly, and what the decoder then knows of it.
#pragma once

#include <optional>

#include "cli/audio.h"
#include "cli/command.h"
#include "cli/engine.h"
#include "cli/render/plan.h"

namespace vaultrine::cli {

// INPUT opened (none for the impulse) into `in` and read far enough to know
// its length exactly; the shape of the run. A damaged input is warned of
// through hooks.note (an error with --strict), a stop is an interruption.
// Throws failure.
shape readinput(const request& r, int spooldir, std::optional<decoder>& in, const renderhooks& hooks);

// What the decoder knows of INPUT, once its length is exact.
inputfacts factsof(const decoder& in);

}  // namespace vaultrine::cli
