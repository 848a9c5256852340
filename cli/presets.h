// Presets: named echo networks, built in or read from a JSON file.
//
// A preset file is one JSON object; every key is optional:
//   {"description": "...", "taps": ["110ms:0.45", "300ms:0.6:x,0ms:0"],
//    "dry": 100, "feedback": 0, "damp": 0.2, "cross": 0, "separate": false,
//    "dcdiv": 4410, "bpm": 120, "ringout": true, "channels": 2}
// Taps use the syntax of --tap.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/knobs.h"
#include "cli/network.h"

namespace vaultrine::cli {

// How deep a preset's lists and objects may nest: ours need three, and the
// JSON library's recursive parts (dump, copy) must not run out of stack.
inline constexpr std::size_t JSONDEPTH = 64;

struct preset {
    std::string name;
    std::string json;
};

const std::vector<preset>& builtinpresets();

// Applies a built-in preset, or a file when `name` ends in ".json" or names a
// path. Returns its description. Throws failure(EXIT_USAGE).
std::string applypreset(network& n, const std::string& name);

// Applies preset JSON text; `where` names it in messages.
std::string applypresettext(network& n, const std::string& text, const std::string& where);

// The network as a preset file holds it: its taps' texts and every knob that
// is set, so that it reads back as the same network.
nlohmann::ordered_json presetjson(const network& n);

// Throws failure(EXIT_USAGE) when a value lies outside what the command takes.
void checknetwork(const network& n);

// Knob values as given, in any order.
using knobvalues = std::vector<std::pair<const knob*, double>>;

// The options over a preset's network (or the defaults), as the command
// puts them: taps given (none: the preset's stay) replace the preset's, the
// knobs are set in the table's order, the last given of a knob winning;
// then the whole is checked (checknetwork).
void overpreset(network& n, std::vector<tap> taps, const knobvalues& values);

}  // namespace vaultrine::cli
