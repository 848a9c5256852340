// What the page draws and plays of an audio file: its shape as columns of
// lowest and highest sample, and a 16-bit WAV copy for the browser's player
// (which plays neither AIFF nor every format libsndfile reads).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaultrine::studio {

struct soundinfo {
    int channels = 0;
    int rate = 0;
    std::int64_t frames = 0;
    std::string format;  // "WAV, Signed 16 bit PCM"
};

// Throws refused(415) when libsndfile cannot read it.
soundinfo infoof(const std::string& file);

struct shape {
    soundinfo info;
    int columns = 0;
    // Per channel, per column: the extremes in -1..1.
    std::vector<std::vector<float>> low, high;
    std::vector<double> peakdb;  // per channel, dBFS (-inf for silence)
    std::uint64_t fullscale = 0; // samples at 16-bit full scale
};

// `columns` from 1 to 16384; a column never spans less than one frame.
shape shapeof(const std::string& file, int columns);

// Writes a 16-bit PCM WAV with the same samples (as libsndfile reads them).
void wavcopy(const std::string& from, const std::string& to);

}  // namespace vaultrine::studio
