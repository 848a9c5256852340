// The plan of one render: what the input's facts and the request make of it
// (the layout, the worker's job, the lengths, the output's format and the
// notices for the user), before anything is opened. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/audio.h"
#include "cli/command.h"
#include "cli/failure.h"
#include "cli/network.h"
#include "controller/controller.h"

namespace vaultrine::cli {

// What the decoder knows of INPUT once its length is exact.
struct inputfacts {
    int rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    std::optional<std::int64_t> promised;  // more frames than it holds, as its header says
    bool finer = false;                    // finer than 16 bits: reduced
    bool dithered = false;                 // and dithered, not rounded
    std::string format;                    // libsndfile's name of its format
    std::vector<tag> tags;
    bool plain16 = false;                  // 16-bit samples handed over as they lie
    bool plainbigendian = false;           // in the worker's order
    // Big-endian 16-bit samples in a file that holds them all: its
    // descriptor and the samples' offset, the worker's source as it lies.
    std::optional<std::pair<int, std::int64_t>> inplace;
};

// The run's rate, channels and DC divisor: the input's where there is one
// (`inchannels` 0: none, or the impulse), else the request's (the impulse's
// --rate, or its -r where no --rate is given). A mono input
// to stereo output is fed to the worker as dual mono, each sample on both
// channels, so that it sounds as the same file in two channels would; only
// --mono-to-stereo takes the worker's mono-to-stereo layout, whose feedback
// sums both output channels into one network input.
struct layout {
    int rate;
    bool stereoin, stereoout;  // the worker's
    bool dualmono = false;     // a mono input, fed as stereoin
    float dcdiv;
    int channels() const { return stereoout ? 2 : 1; }
    int inchannels() const { return stereoin ? 2 : 1; }
    int sourcechannels() const { return dualmono ? 1 : inchannels(); }  // the input's own
};

layout layoutof(const request& r, int inrate, int inchannels);

// The layout, the worker's echo list and what one job takes, from the
// input's rate and channels (none: the impulse): its source data is at most
// 2^31 - 1 bytes. Known before a stream is read. Throws failure(EXIT_INPUT)
// for an input of other than one or two channels, or no rate, and
// failure(EXIT_USAGE) for a network the worker cannot run.
struct shape {
    layout l{};
    workerlist wl;
    std::int64_t most = 0;  // frames
    std::string limit;      // "one run takes at most ..."
};
shape shapeof(const request& r, const std::string& inname, const std::optional<std::pair<int, int>>& ratechannels);

// A note or warning for the user, printed by the caller.
struct notice {
    enum class level { note, warning };
    level is = level::warning;
    std::string text;
    std::string line() const { return (is == level::note ? "note: " : "warning: ") + text; }
};

struct plan {
    shape s;
    int rate = 0, channels = 0, inchannels = 0;  // inchannels: the worker's
    int sourcechannels = 0;                      // the input's own (dual mono: 1)
    std::string inname;  // as named, or "the impulse"
    bool impulse = false;
    // The impulse's burst on one input channel (0 left, 1 right), a source
    // the command makes; -1: the worker's own burst, on every channel.
    int burstside = -1;
    workerlist wl;  // the shape's
    // The worker's job: parameters (tail 0, datalen for a source fed in
    // full), taps and header; the route sets its source and destination.
    controller::job job;
    std::int64_t inframes = 0, tailframes = 0, totalframes = 0;
    // Where the model's ring-out may be cut at the last sound: never before
    // the input's end plus the longest delay. totalframes: never (a --tail
    // given, no ring-out, the impulse).
    std::int64_t trimfloor = 0;
    // OUTPUT's rate and length: the engine's, or resampled (-r) to another.
    int outrate = 0;
    std::int64_t outframes = 0;
    bool resampled() const { return outrate != rate; }
    std::string output;  // as named
    std::string shown;   // "standard output" for "-"
    formatinfo format;
    std::vector<tag> tags;
    bool plot = false;
    bool strict = false;
    // In today's order: said before OUTPUT is opened, then once it is.
    std::vector<notice> notices;
    std::vector<notice> opened;
    // The first failure, in today's order; the notices before it stand.
    std::optional<failure> refused;
};

// `in`: none for the impulse.
plan makeplan(const request& r, const shape& s, const inputfacts* in);

}  // namespace vaultrine::cli
