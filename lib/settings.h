// What a library network holds: the command's request in pieces, each
// checked when it is given, put together as the command puts its options
// together (the preset first, then the taps and knobs over it).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "cli/failure.h"
#include "cli/knobs.h"
#include "cli/network.h"
#include "cli/render/plan.h"
#include "vaultrine/vaultrine.hpp"

namespace vaultrine {

struct network::state {
    std::string preset;  // as given; empty: none
    std::string description;
    cli::network base;   // the preset's network, or the defaults
    std::vector<cli::tap> taps;
    std::vector<std::pair<const cli::knob*, double>> knobs;  // in the order given; the last of a knob wins
    std::optional<cli::duration> tail;
    bool dither = true;
};

namespace library {

// The command's request for these settings. Throws cli::failure.
cli::request requestof(const network::state& s);

// Throws cli::failure(EXIT_USAGE) for a budget of no thread.
void checkthreads(int threads);

// A render's result and the wraps it counted.
struct counted {
    result out;
    std::uint64_t wrapped = 0;
    std::uint64_t inputnans = 0;  // float samples taken as silence
};

// Where renders take their output's storage from, when set. A caller that
// frees outputs in bulk (the Python module, whose arrays own theirs) keeps
// their storage for the next renders: a heap would give it back to the
// system, and the next render would fault it in again a page at a time.
// Given the samples wanted, it returns a vector of any contents, or an empty
// one. Set once, before any render.
using outputsource = std::vector<std::int16_t> (*)(std::size_t samples);
extern outputsource outputstorage;

// The plan's job run in memory on `in` (frames of the input's own channels;
// none for the impulse): its output judged, counted, and its ring-out cut at
// the last sound as the command's file is. Throws cli::failure.
counted renderplan(const cli::plan& p, const cli::inputfacts* facts, const std::int16_t* in, const options& o);

// `run()`, with the command's failure thrown as the library's error.
template <class body>
auto translated(body&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const cli::failure& f) {
        throw error(f.code, f.what());
    }
}

}  // namespace library
}  // namespace vaultrine
