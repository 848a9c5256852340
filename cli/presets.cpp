#include "cli/presets.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cli/failure.h"

namespace vaultrine::cli {

namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& what) { throw failure(EXIT_USAGE, what); }

void percent(const char* name, int v, int lo, int hi) {
    if (v < lo || v > hi) {
        bad(std::string(name) + " " + std::to_string(v) + " lies outside " + std::to_string(lo) + ".." +
            std::to_string(hi));
    }
}

int integer(const json& v, const std::string& key, const std::string& where) {
    if (!v.is_number_integer() || v.get<long long>() < -1000000 || v.get<long long>() > 1000000) {
        bad(where + ": " + key + " is a whole number");
    }
    return static_cast<int>(v.get<long long>());
}

}  // namespace

const std::vector<preset>& builtinpresets() {
    static const std::vector<preset> all = {
        {"slapback", R"json({"description": "one quick, bright repeat, as from a tape machine (110 ms)",
                         "taps": ["110ms:0.45"], "damp": 0.15})json"},
        {"pingpong", R"json({"description": "repeats of the mix that bounce right, left, right every 250 ms",
                         "channels": 2, "cross": 50,
                         "taps": ["250ms:0.6:x,0ms:0", "500ms:0.45,0ms:0", "750ms:0.34:x,0ms:0",
                                  "1000ms:0.25,0ms:0", "1250ms:0.19:x,0ms:0"],
                         "damp": 0.2})json"},
        {"canyon", R"json({"description": "far walls: long, darkening repeats that spread and die away over seconds",
                       "channels": 2,
                       "taps": ["430ms:0.55,510ms:0.55", "1210ms:0.3:x"],
                       "feedback": 50, "damp": 0.5})json"},
        {"room", R"json({"description": "a damped room: dense early reflections and a short, soft tail",
                     "taps": ["11ms:0.5,13ms:0.5", "19ms:0.4:x", "27ms:0.35,31ms:0.35", "37ms:0.3:x",
                              "43ms:0.25,47ms:0.25", "59ms:0.2:x"],
                     "channels": 2, "feedback": 35, "damp": 0.65, "dry": 90})json"},
    };
    return all;
}

std::string applypresettext(network& n, const std::string& text, const std::string& where) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        bad(where + ": not valid JSON (" + e.what() + ")");
    }
    if (!j.is_object()) bad(where + ": a preset is a JSON object");
    std::string description;
    try {
        for (const auto& [key, v] : j.items()) {
            if (key == "description") {
                description = v.get<std::string>();
            } else if (key == "taps") {
                if (!v.is_array()) bad(where + ": taps is a list of tap texts");
                n.taps.clear();
                for (const auto& t : v) n.taps.push_back(parsetap(t.get<std::string>()));
            } else if (key == "dry") {
                n.dry = integer(v, key, where);
            } else if (key == "feedback") {
                n.feedback = integer(v, key, where);
            } else if (key == "cross") {
                n.cross = integer(v, key, where);
            } else if (key == "damp" || key == "dcdiv" || key == "bpm") {
                const double d = v.get<double>();
                if (!std::isfinite(d) || std::fabs(d) > 1e9) bad(where + ": " + key + " out of range");
                if (key == "damp") n.damp = static_cast<float>(d);
                if (key == "dcdiv") n.dcdiv = static_cast<float>(d);
                if (key == "bpm") n.bpm = d;
            } else if (key == "separate") {
                n.separate = v.get<bool>();
            } else if (key == "ringout") {
                n.ringout = v.get<bool>();
            } else if (key == "channels") {
                n.channels = integer(v, key, where);
                if (n.channels != 1 && n.channels != 2) bad(where + ": channels is 1 or 2");
            } else {
                bad(where + ": unknown key '" + key + "'");
            }
        }
    } catch (const json::exception& e) {
        bad(where + ": a value has the wrong type (" + e.what() + ")");
    } catch (const failure& f) {
        if (std::string(f.what()).rfind(where, 0) == 0) throw;
        bad(where + ": " + f.what());
    }
    return description;
}

std::string applypreset(network& n, const std::string& name) {
    const bool file = name.size() > 5 && name.substr(name.size() - 5) == ".json";
    if (!file && name.find('/') == std::string::npos) {
        for (const preset& p : builtinpresets()) {
            if (p.name == name) return applypresettext(n, p.json, "preset " + name);
        }
        std::string names;
        for (const preset& p : builtinpresets()) names += (names.empty() ? "" : ", ") + p.name;
        bad("no preset '" + name + "' (built in: " + names + "; or give a FILE.json)");
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) bad("cannot read the preset file " + name);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return applypresettext(n, text, name);
}

void checknetwork(const network& n) {
    percent("dry", n.dry, -1000, 1000);
    percent("feedback", n.feedback, -1000, 1000);
    percent("cross", n.cross, 0, 100);
    if (n.separate && n.cross != 0) bad("--cross mixes the channels and --separate keeps them apart: give one");
    if (!(n.damp >= 0.0F && n.damp <= 1.0F)) bad("damp " + std::to_string(n.damp) + " lies outside 0..1");
    if (n.dcdiv && (!std::isfinite(*n.dcdiv) || *n.dcdiv == 0.0F)) bad("dcdiv must be a number other than 0");
    if (n.bpm && !(*n.bpm >= 1.0 && *n.bpm <= 1000.0)) bad("bpm lies outside 1..1000");
    if (n.channels != 0 && n.channels != 1 && n.channels != 2) bad("channels is 1 or 2");
}

}  // namespace vaultrine::cli
