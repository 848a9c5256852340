// The 54-byte AIFF header a controller hands the worker for its destination.
//
// The worker writes the header, two zero bytes, then the samples, so the
// sound-data chunk declares an offset of 2: the zero bytes belong to it and
// the samples start at byte 56.
#pragma once

#include <array>
#include <cstdint>

#include "control/jobfile.h"

namespace vaultrine::controller {

inline constexpr std::uint32_t SAMPLESTART = AIFFZ + 2;

// A header for `frames` frames of 16-bit samples. Sizes beyond what AIFF's
// 32-bit fields hold say as much as they can: check aiffholds() before
// writing such a file.
std::array<std::uint8_t, AIFFZ> aiffheader(int channels, std::int64_t frames, double rate);
bool aiffholds(int channels, std::int64_t frames);

}  // namespace vaultrine::controller
