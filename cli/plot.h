// --plot: an SVG picture of waveforms over time, one lane per channel, with a
// time axis, so a reader sees at a glance where the echoes fall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaultrine::cli {

// The smallest and largest sample of each pixel column, per channel.
struct envelope {
    std::int64_t frames = 0;  // frames the source held
    int channels = 0;
    std::vector<std::vector<std::int16_t>> lo, hi;  // [channel][column]
};

// Builds an envelope from samples as they stream past: columns evenly cover
// `spanframes` frames; frames beyond are left out. Kept finer than that, so
// that a result that ends early (a ring-out cut at its last sound) can be
// drawn over its own length instead: take(shown).
class envelopebuilder {
public:
    envelopebuilder(int channels, std::int64_t spanframes, int columns);
    void add(const std::int16_t* interleaved, std::int64_t frames);
    envelope take();
    envelope take(std::int64_t shown);  // the columns cover the first `shown` frames

private:
    static constexpr int FINER = 16;
    envelope e_;  // FINER bins a column
    std::int64_t span_;
    int columns_;
    std::int64_t at_ = 0;
};

struct lanegroup {
    std::string label;  // "input", "output", "impulse response"
    envelope env;
};

// A dashed line at a time, across one lane (counted over all groups).
struct marker {
    double seconds;
    std::string label;
    int lane;
};

inline constexpr int PLOTCOLUMNS = 900;

std::string plotsvg(const std::string& title, double rate, std::int64_t spanframes,
                    const std::vector<lanegroup>& groups, const std::vector<marker>& markers);

// A step of 1, 2 or 5 times a power of ten that gives a handful of ticks.
double tickstep(double seconds);
std::string timelabel(double seconds, double step);

}  // namespace vaultrine::cli
