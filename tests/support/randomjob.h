// Random whole jobs of the worker, for runs compared with one another: every
// layout, both kernels, delays up to a block's worth of a segment, inputs
// from empty to a few segments, music-like with stretches of silence.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/inprocess.h"

namespace vaultrine::testing {

// Music-like input with stretches of digital silence, which keep a damped
// filter's state apart from any guess for as long as they last.
inline std::vector<std::int16_t> signal(std::mt19937& rng, std::size_t samples, bool silences) {
    std::vector<std::int16_t> v(samples);
    std::uniform_int_distribution<int> amp(500, 30000);
    double phase = 0.0;
    const double step = std::uniform_real_distribution<double>(0.001, 0.2)(rng);
    const int a = amp(rng);
    std::size_t i = 0;
    while (i < v.size()) {
        const std::size_t run = std::uniform_int_distribution<std::size_t>(1000, 200000)(rng);
        const bool quiet = silences && std::bernoulli_distribution(0.4)(rng);
        for (std::size_t j = 0; j < run && i < v.size(); ++j, ++i) {
            phase += step;
            const int noise = std::uniform_int_distribution<int>(-300, 300)(rng);
            v[i] = quiet ? 0 : static_cast<std::int16_t>(a * std::sin(phase) * 0.9 + noise);
        }
    }
    return v;
}

struct jobspec {
    int stereoin, stereoout, separate, feedback, tail, testmode;
    std::int32_t cross, dry;
    float damp;
    std::vector<echotap> taps;
    std::vector<std::int16_t> input;
    std::int32_t offset;
};

inline void apply(const jobspec& j, inprocess& r) {
    r.job.p.stereoin = j.stereoin;
    r.job.p.stereoout = j.stereoout;
    r.job.p.separate = j.separate;
    r.job.p.feedback = j.feedback;
    r.job.p.dcdiv = 441.0F;
    r.job.p.tail = j.tail;
    r.job.p.cross = j.cross;
    r.job.p.dry = j.dry;
    r.job.p.damp = j.damp;
    r.job.taps = j.taps;
    r.source(j.input, j.offset);
    if (j.testmode != 0) {
        r.job.p.testmode = 1;
        r.host.files.erase("src");
    }
}

inline jobspec randomjob(std::mt19937& rng, bool feedback) {
    jobspec j{};
    const int layout = std::uniform_int_distribution<int>(0, 4)(rng);
    j.stereoout = layout >= 2 ? 1 : 0;
    j.stereoin = layout == 1 || layout >= 3 ? 1 : 0;
    j.separate = layout == 4 ? 1 : 0;
    j.feedback = feedback ? std::uniform_int_distribution<int>(-90, 90)(rng) | 1 : 0;
    j.tail = std::bernoulli_distribution(0.5)(rng) ? 1 : 0;
    j.testmode = std::bernoulli_distribution(0.1)(rng) ? 1 : 0;
    j.cross = std::uniform_int_distribution<int>(0, 100)(rng);
    j.dry = std::bernoulli_distribution(0.5)(rng) ? 100 : std::uniform_int_distribution<int>(-150, 150)(rng);
    const float damps[] = {0.0F, 0.3F, 0.5F, 0.9F, 0.99F, 0.999F, 0.99999F, 1.0F, -0.4F};
    j.damp = std::bernoulli_distribution(0.3)(rng) ? std::uniform_real_distribution<float>(0.0F, 1.0F)(rng)
                                                   : damps[std::uniform_int_distribution<int>(0, 8)(rng)];
    // Largest delays from a few frames to a block's worth of a segment, often
    // the longest the block allows (its taps reach the last frame of the next).
    const std::int32_t top = 1 << std::uniform_int_distribution<int>(2, 17)(rng);
    const std::int32_t maxdelay =
        std::bernoulli_distribution(0.4)(rng) ? top - 1 : std::uniform_int_distribution<std::int32_t>(1, top)(rng);
    const int ntaps = std::uniform_int_distribution<int>(1, 6)(rng);
    std::int32_t bl = 1;
    while (bl <= maxdelay) bl *= 2;
    std::uniform_int_distribution<std::int32_t> delay(0, bl - 1);
    std::uniform_real_distribution<float> gain(-0.9F, 0.9F);
    for (int t = 0; t + 1 < ntaps; ++t) j.taps.push_back({delay(rng) % (maxdelay + 1), gain(rng), delay(rng) % (maxdelay + 1), gain(rng)});
    j.taps.push_back({maxdelay, gain(rng), std::uniform_int_distribution<std::int32_t>(0, maxdelay)(rng), gain(rng)});
    // Up to a few segments (of 64 Ki to 128 Ki frames), or short.
    const int chin = j.stereoin + 1;
    std::size_t frames = std::uniform_int_distribution<std::size_t>(0, 600000)(rng);
    if (std::bernoulli_distribution(0.15)(rng)) frames = std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(bl) * 2)(rng);
    j.input = signal(rng, frames * static_cast<std::size_t>(chin), std::bernoulli_distribution(0.5)(rng));
    j.offset = std::uniform_int_distribution<std::int32_t>(0, 3)(rng) * 2;
    return j;
}

}  // namespace vaultrine::testing
