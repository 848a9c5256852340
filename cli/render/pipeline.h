// The worker between its stages, for one render: the pipes made, the
// worker spawned on them, the stages started around it (the feeder before
// it; the drain and the writer, or the reader behind it, after), then all
// of them watched and joined. What the stages fill (OUTPUT's encoder, the
// plot's shapes, the wrap count) belongs to the caller and outlives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "cli/audio.h"
#include "cli/plot.h"
#include "cli/render/judge.h"
#include "cli/render/plan.h"
#include "cli/render/route.h"
#include "cli/render/stages.h"
#include "cli/render/wraps.h"
#include "controller/controller.h"

namespace vaultrine::cli {

// What the stages read from and write into.
struct pipelineparts {
    const plan& p;
    const route& rt;
    decoder* in;          // INPUT; none for the impulse
    int resultfd;         // OUTPUT's, where the worker writes it itself
    encoder& enc;
    resampledout* resampled;
    envelopebuilder* inshape;   // the plot's input, or none
    envelopebuilder* outshape;  // the plot's output, or none
    wrapcounter* wraps;         // none: the network cannot wrap
    std::int64_t trimfrom;      // where the ring-out may end at its last sound
};

// Where the run ended, the worker's end to be judged.
struct pipelineend {
    workerend worker;
    bool aborted = false;             // a stop came, and the run was cut
    std::int64_t shortby = 0;         // frames INPUT gave less than it said
    std::uint64_t outputfullscale = 0;
    std::int64_t kept = 0;            // the engine's frames kept in OUTPUT
};

// Runs the worker `executable` on the job in `exchangedir` to its end.
// Throws failure where a pipe, the worker or a stage cannot be made; a
// stage's own failure is kept by `g`.
pipelineend runpipeline(const pipelineparts& parts, stagegroup& g, const std::filesystem::path& executable,
                        const std::filesystem::path& exchangedir, controller::statusfile& status,
                        const watchhooks& hooks);

}  // namespace vaultrine::cli
