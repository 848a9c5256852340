// How a file of a given format and length looks when written front to back.
//
// libsndfile finishes most headers by seeking back once the samples are in
// (WAV, AIFF, CAF, W64, ...), so it refuses to write them to a pipe. But a
// render's length is known before its first sample: libsndfile is asked to
// write that many frames of nothing into memory, which gives the header it
// would finish with and whatever it puts after the samples. Between the two
// go the samples themselves, 16-bit words in the format's byte order. A
// format is laid out so only where a short probe, written both ways, comes
// out byte for byte the same.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cli/audio.h"

namespace vaultrine::cli {

struct streamlayout {
    std::vector<std::uint8_t> head;   // up to the first sample
    std::vector<std::uint8_t> trail;  // after the last
    bool bigendian = false;           // the samples' byte order
};

// The layout of a 16-bit file of `format` holding `frames` frames, or none
// where its samples are not plain words (a compressed code) or libsndfile
// writes anything among them.
std::optional<streamlayout> layoutfor(int format, int channels, int rate, const std::vector<tag>& tags,
                                      std::int64_t frames);

}  // namespace vaultrine::cli
