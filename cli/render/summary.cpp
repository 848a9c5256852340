/*
 * Turns the counts and lengths of a finished run into the warnings, the ring-out note and the
 * ring-out length of its result. Under --strict, refusenans has to run before the output is
 * sealed; otherwise countednotices tells of the same NaN samples as a warning afterwards.
 */
#include "cli/render/summary.h"

#include <algorithm>
#include <cmath>

#include "cli/failure.h"
#include "cli/text.h"
#include "cli/warnings.h"

namespace vaultrine::cli {

std::vector<notice> countednotices(const plan& p, const runcounts& c) {
    std::vector<notice> out;
    const auto warn = [&](const std::optional<std::string>& line) {
        if (line) out.push_back({notice::level::warning, *line});
    };
    const auto insamples = static_cast<std::int64_t>(p.inframes) * p.sourcechannels;
    if (const auto nans = inputnans(p.inname, static_cast<std::int64_t>(c.inputnans), insamples)) {
        warn(*nans + ": taken as silence");
    }
    warn(inputclipping(static_cast<std::int64_t>(c.inputclipped), insamples));
    // The impulse is a full-scale burst, warned of ahead: its own wraps and
    // peak are no fault of an input.
    if (!p.impulse) {
        warn(outputwrapping(static_cast<std::int64_t>(c.outputwrapped), static_cast<std::int64_t>(c.outputsamples),
                            p.job.p, p.wl.taps));
        warn(outputclipping(static_cast<std::int64_t>(c.outputfullscale), static_cast<std::int64_t>(c.outputsamples)));
    }
    // Outside the impulse's exception: a resampled burst that clips is still told.
    if (p.resampled()) warn(resampleclipping(p.outrate, c.resampleclipped, c.resampledsamples));
    return out;
}

void refusenans(const plan& p, std::uint64_t count) {
    if (!p.strict) return;
    const auto insamples = static_cast<std::int64_t>(p.inframes) * p.sourcechannels;
    if (const auto told = inputnans(p.inname, static_cast<std::int64_t>(count), insamples)) {
        throw failure(EXIT_INPUT, *told);
    }
}

std::string ringoutkept(const plan& p, std::int64_t kept) {
    if (kept >= p.totalframes) return {};
    const int rate = p.rate;
    const auto span = [rate](std::int64_t frames) {
        // Under a millisecond: at 44100 Hz, 44 frames (44000 < 44100) are told as frames, 45 as a
        // duration.
        if (frames * 1000 < rate) return std::to_string(frames) + (frames == 1 ? " frame" : " frames");
        return durationtext(static_cast<double>(frames) / rate);
    };
    return "ring-out: " + span(kept - p.inframes) + " kept, " + span(p.totalframes - kept) + " of digital silence dropped";
}

std::int64_t ringoutframes(const plan& p, std::int64_t outframes) {
    if (p.impulse) return 0;
    // Rounded just as resampler::outframes does, so an output with no ring-out comes to exactly 0.
    // At 44100 Hz to 48000 Hz, 44100 input frames span 48000; an output of 72000 then has 24000 of
    // ring-out.
    const std::int64_t inputspan =
        p.resampled() ? std::llround(static_cast<double>(p.inframes) * p.outrate / p.rate) : p.inframes;
    return std::max<std::int64_t>(outframes - inputspan, 0);
}

}  // namespace vaultrine::cli
