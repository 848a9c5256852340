// One render: an input through the worker into an output, as the command,
// its batch mode and the studio all run it. The caller decides how progress,
// notes and stopping reach the user; the render itself prints nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cli/command.h"

namespace vaultrine::cli {

struct renderhooks {
    // The share of the whole run done (0..1) and a stable stage label.
    std::function<void(double fraction, const std::string& stage)> progress;
    // A note or warning for the user: one line, without the "vaultrine: " prefix.
    std::function<void(const std::string& line)> note;
    // Polled often; once true, the worker is asked to stop and the render
    // ends with failure(EXIT_INTERRUPTED), leaving every file as it was.
    std::function<bool()> stop;
    // Polled once stopping: true stops the worker at once, not at its next block.
    std::function<bool()> stopnow;
};

struct renderresult {
    std::string output;  // where it went, as named
    std::string format;  // "WAV, Signed 16 bit PCM"
    int channels = 0;
    int rate = 0;
    std::int64_t frames = 0;  // output frames
    std::int64_t ringoutframes = 0; // of those, the frames after the input
    double seconds = 0;       // wall time of the whole render
    std::uint64_t inputclipped = 0;   // input samples beyond full scale
    std::uint64_t outputclipped = 0;  // output samples at full scale
    std::uint64_t outputwrapped = 0;  // output samples that wrapped around 16 bits
    std::uint64_t outputsamples = 0;
    // The ring-out cut at its last sound: "ring-out: 4.21 s kept, 6.10 s of
    // digital silence dropped"; empty when nothing was dropped. Part of the
    // summary, which -q leaves out.
    std::string ringout;
};

// Runs r (INPUT OUTPUT, or OUTPUT with --impulse). Throws failure.
renderresult render(const request& r, const renderhooks& hooks);

}  // namespace vaultrine::cli
