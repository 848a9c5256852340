// The route of one render: from its plan and OUTPUT's facts, where the
// worker's source comes from and where its destination goes. Pure: no I/O.
//
// Big-endian 16-bit samples in a file, with no picture to draw, are read by
// the worker where they lie, when no silence is to follow them, or when the
// worker's own ring-out (a block of silence, or as many frames again for an
// input shorter than a block) is long enough: what it adds past the
// network's ring-out is cut. The worker's own AIFF it writes into OUTPUT's
// temporary itself, read back behind it for the count of full-scale samples.
// Either way a stage and a pipe fewer.
#pragma once

#include <cstdint>

#include "cli/render/plan.h"

namespace vaultrine::cli {

// What OUTPUT is, once opened.
struct outputfacts {
    bool direct = false;     // written as the result is made (a stream, or standard output on a file)
    bool seekable = false;   // direct, and a file
    bool workerstream = false;  // its format is the worker's own stream (the encoder's asitcomes())
};

enum class sourceway {
    none,     // the impulse: the worker makes its own
    inplace,  // the worker reads INPUT's descriptor where the samples lie
    raw,      // through a pipe, as they lie (big-endian 16 bits)
    swapped,  // through a pipe, as they lie but swapped in place (little-endian 16 bits)
    decoded,  // through a pipe, decoded to 16 bits
};

enum class destinationway {
    workerwrites,  // into OUTPUT's temporary, read back behind it
    pipe,          // through a pipe to the command's writer
};

struct route {
    sourceway source = sourceway::none;
    int sourcefd = -1;             // inplace: INPUT's descriptor
    std::int32_t sourceoffset = 0; // inplace: where its samples start
    destinationway destination = destinationway::pipe;
    bool drainraw = false;         // pipe: the samples go to the encoder as they come
    int workertail = 0;            // the worker's own ring-out (jobparams::tail)
    std::int32_t datalen = 0;      // the source's bytes (jobparams::datalen)
    // Frames taken from the worker's output: what its own ring-out adds
    // past the network's is dropped (a pipe) or cut (workerwrites).
    std::int64_t keepframes = INT64_MAX;
    int sparecpus = 0;  // the decoder, the encoder's reader and its writer
    bool piped() const { return source != sourceway::none && source != sourceway::inplace; }
};

// `in`: none for the impulse.
route chooseroute(const plan& p, const inputfacts* in, const outputfacts& out);

// The plan's job with the route's source, destination, tail and length.
controller::job jobfor(const plan& p, const route& rt);

}  // namespace vaultrine::cli
