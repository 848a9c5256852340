// The echo network's knobs: every value of a network other than its taps,
// each with its preset key, its command-line option, its range and its place
// in --show. The options, the preset reader, --show and the studio all read
// this one table, so that a knob is added here and nowhere else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/network.h"

namespace vaultrine::cli {

// An option that sets a knob to one value, without an argument (--mono).
struct knobswitch {
    const char* option;
    double value;
    const char* help;
};

// Where --show writes a knob.
enum class knobshown {
    values,   // on the line "  dry 100 %, feedback 0 %, damp 0, ..."
    ownline,  // on a line of its own, "  tempo 120 bpm"
    layout,   // in the layout's name: "separate stereo", "mono to stereo"
    ringout,  // in the ring-out's line, or "no ring-out"
};

// What --show knows beyond the network itself.
struct showing {
    bool stereoin = false;
    bool stereoout = false;
    float dcdiv = 0;  // the divisor the worker gets, given or not
};

struct knob {
    const char* key;   // the preset file's key and the studio's name
    bool flag;         // true or false; otherwise a number under `rule`
    numberrule rule;   // a number's range; none for a flag
    const char* option = nullptr;     // an option taking a value ("--feedback"), or none
    const char* valuename = nullptr;  // the help's name for its value ("PERCENT")
    const char* help = nullptr;
    std::vector<knobswitch> switches{};  // options that set it without a value, in the help's order
    const char* bothgiven = nullptr;     // the message for two switches at once
    const char* helpgroup = nullptr;     // the help's group
    std::optional<double> fallback{};    // a network's value when nothing sets it; none: unset
    knobshown shown = knobshown::values;
    // Its words on its --show line ("feedback 30 %"), or "" where it is not
    // shown; for values and ownline knobs.
    std::string (*show)(const network&, const showing&) = nullptr;
    std::optional<double> (*get)(const network&) = nullptr;  // none: unset
    void (*set)(network&, double) = nullptr;
};

// In the preset file's order, which is also the order values are read from
// the command line.
const std::vector<knob>& knobs();

// The preset keys: "description, taps, dry, feedback, ...".
std::string presetkeys();

}  // namespace vaultrine::cli
