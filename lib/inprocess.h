// The command's render of INPUT into OUTPUT in this process, without a
// worker process: for the batch, which runs many at once on threads of its
// own.
#pragma once

#include <cstddef>
#include <optional>

#include "cli/command.h"
#include "cli/engine.h"

namespace vaultrine::library {

// What the batch renders in memory: inputs of up to 4 Mi samples (47 s of
// 44.1 kHz stereo, 4.3 min of 16 kHz mono), some 30 MiB a render at most
// with the output and its ring-out; longer ones go to the worker.
inline constexpr std::size_t BATCHINMEMORY = std::size_t{1} << 22;

// `r` (INPUT OUTPUT) as cli::render(r, hooks) renders it, byte for byte,
// with its notices, progress, stop and failures, but on the calling thread
// alone, the whole input in memory. An input of more than `most` samples is
// left to the worker: none, before OUTPUT is opened. Throws cli::failure.
std::optional<cli::renderresult> renderinprocess(const cli::request& r, const cli::renderhooks& hooks, std::size_t most);

}  // namespace vaultrine::library
