/*
 * Turns written ranges into an echo network drawn at random but repeatably from a seed and a name.
 * The range texts are split and checked first, singly or from a JSON file, and any found wrong
 * ends in a usage failure naming its source. Drawing then copies a base network, appends one tap
 * per range and may set the feedback. Values are taken in a fixed order from one stream, so the
 * same inputs give the same network.
 */
#include "cli/randomnetwork.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cli/failure.h"
#include "cli/knobs.h"
#include "cli/presets.h"
#include "cli/text.h"

namespace vaultrine::cli {

namespace {

using json = nlohmann::json;

[[noreturn]] void bad(const std::string& what) { throw failure(EXIT_USAGE, what); }

// "LO..HI" split at its "..", or one value for both ends.
std::pair<std::string_view, std::string_view> ends(std::string_view text) {
    // The views point into the caller's text. An empty end, as in "5..", is left for the number or
    // duration parser to judge.
    const std::size_t at = text.find("..");
    if (at == std::string_view::npos) return {text, text};
    return {text.substr(0, at), text.substr(at + 2)};
}

// A delay in the unit it is drawn in: milliseconds, or frames.
double drawnunit(const duration& d) { return d.u == duration::unit::s ? d.value * 1000.0 : d.value; }

// SplitMix64: a small generator whose sequence is the same on every platform
// and library (the standard distributions are not).
std::uint64_t mix(std::uint64_t x) {
    // The added constant matters: the xor and multiply steps alone would map 0 to 0.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Each uniform() call moves the state on one step, even when lo equals hi, so adding, dropping or
// reordering calls changes every later value.
class draws {
public:
    draws(std::uint64_t seed, std::string_view name) {
        std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a of the name
        // The cast keeps bytes above 127 from being sign-extended where char is signed, which
        // would make the hash differ between platforms.
        for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        state_ = mix(mix(seed) ^ h);
    }
    double uniform(double lo, double hi) {  // in [lo, hi]
        state_ += 0x9e3779b97f4a7c15ULL;
        // The top 53 bits fit a double exactly, so u is in [0, 1). The sum below can still round
        // up to hi, hence the closed range.
        const double u = static_cast<double>(mix(state_) >> 11) * 0x1.0p-53;
        return lo + (hi - lo) * u;
    }

private:
    std::uint64_t state_ = 0;
};

std::string trimmed(double v, const char* format) {
    std::string s = fmt(format, v);
    // Only zeros after a point may go: "0.450" becomes "0.45" and "110.0" becomes "110", but "100"
    // must stay.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

}  // namespace

numberrange parserange(std::string_view text, const numberrule& rule, const std::string& what) {
    numberrange r;
    r.text = std::string(text);
    const auto [lo, hi] = ends(text);
    r.lo = parsenumber(what, lo, rule);
    r.hi = parsenumber(what, hi, rule);
    if (r.lo > r.hi) bad(what + " takes a range LO..HI with LO at most HI, not " + r.text);
    return r;
}

taprange parsetaprange(std::string_view text, const std::string& what) {
    taprange t;
    t.text = std::string(text);
    const std::string help = what + " takes DELAY..DELAY[:GAIN..GAIN][:x], such as 80ms..400ms:0.2..0.6, not '" +
                             t.text + "'";
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    // Only a last "x" counts, and taking it off first lets "80ms:x" pass as a delay without gains.
    // A lone "x" leaves no parts, which the next check must find before it looks at parts[0].
    if (!parts.empty() && parts.back() == "x") {
        t.cross = true;
        parts.pop_back();
    }
    if (parts.empty() || parts.size() > 2 || parts[0].empty() || text.find(',') != std::string_view::npos) bad(help);
    const auto [lo, hi] = ends(parts[0]);
    try {
        t.lo = parseduration(lo);
        t.hi = parseduration(hi);
    } catch (const failure& f) {
        bad(what + ": " + f.what());
    }
    // Must come before the ends are compared, since drawnunit would pass a note value off as
    // milliseconds.
    if (t.lo.u == duration::unit::note || t.hi.u == duration::unit::note) {
        bad(what + " draws times, not note values: give ms, s or f (" + t.text + ")");
    }
    // Frames and times can't be ordered without a sample rate; "80ms..1s" is fine, as both become
    // milliseconds.
    if ((t.lo.u == duration::unit::frames) != (t.hi.u == duration::unit::frames)) {
        bad(what + ": both ends in frames, or both in ms or s (" + t.text + ")");
    }
    if (drawnunit(t.lo) > drawnunit(t.hi)) bad(what + " takes a range LO..HI with LO at most HI, not " + t.text);
    if (parts.size() == 2) {
        const numberrange g = parserange(parts[1], GAINRULE, what + "'s gain");
        t.gainlo = g.lo;
        t.gainhi = g.hi;
    }
    return t;
}

randomranges readranges(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) bad("cannot read the ranges file " + file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Ours nest two levels; anything deeper is refused before the parser's
    // recursive parts meet it.
    std::size_t depth = 0;
    // Depth goes up at each opening bracket and down at each closing one, so level 64 passes and
    // the 65th throws. Returning true keeps every value.
    const auto bounded = [&](int, json::parse_event_t e, json&) {
        if (e == json::parse_event_t::object_start || e == json::parse_event_t::array_start) ++depth;
        if (e == json::parse_event_t::object_end || e == json::parse_event_t::array_end) --depth;
        if (depth > JSONDEPTH) bad(file + ": lists and objects nest deeper than " + std::to_string(JSONDEPTH) + " levels");
        return true;
    };
    json j;
    try {
        j = json::parse(text, bounded);
    } catch (const json::exception&) {
        bad(file + ": not valid JSON");
    }
    if (!j.is_object()) bad(file + ": ranges are a JSON object, {\"taps\": [\"80ms..400ms:0.2..0.6\"], ...}");
    randomranges r;
    for (const auto& [key, v] : j.items()) {
        if (key == "taps") {
            if (!v.is_array()) bad(file + ": \"taps\" is a list of tap ranges, [\"80ms..400ms:0.2..0.6\", ...]");
            for (const json& t : v) {
                if (!t.is_string()) bad(file + ": \"taps\" holds texts such as \"80ms..400ms:0.2..0.6\"");
                r.taps.push_back(parsetaprange(t.get<std::string>(), file + ": \"taps\""));
            }
        } else if (key == "feedback") {
            // A bare number goes through its text, so 30 is read as "30", a range with both ends
            // 30. Other types give an empty text and are refused like "".
            const std::string range = v.is_string() ? v.get<std::string>() : v.is_number() ? v.dump() : "";
            if (range.empty()) bad(file + ": \"feedback\" is a range such as \"0..50\"");
            // The rule comes from the knob table, so both ends obey the limits of the knob itself.
            for (const knob& k : knobs()) {
                if (std::string_view(k.key) == "feedback") r.feedback = parserange(range, k.rule, file + ": \"feedback\"");
            }
        } else {
            bad(file + ": unknown key \"" + key + "\" (ranges take taps, feedback)");
        }
    }
    return r;
}

network drawnetwork(const network& base, const randomranges& ranges, std::uint64_t seed, std::string_view name) {
    network n = base;
    draws d(seed, name);
    for (const taprange& t : ranges.taps) {
        const double at = d.uniform(drawnunit(t.lo), drawnunit(t.hi));
        // Looking at lo alone is enough, as parsetaprange lets frames through only at both ends.
        // Times are kept to a tenth of a millisecond: 123.456 becomes "123.5ms".
        const std::string delay = t.lo.u == duration::unit::frames ? trimmed(std::round(at), "%.0f") + "f"
                                                                   : trimmed(std::round(at * 10.0) / 10.0, "%.1f") + "ms";
        const double gain = std::round(d.uniform(t.gainlo, t.gainhi) * 1000.0) / 1000.0;
        // Going through text gives a drawn tap the same parsing as a typed one, with the rounded
        // values as its only values.
        n.taps.push_back(parsetap(delay + ":" + trimmed(gain, "%.3f") + (t.cross ? ":x" : "")));
    }
    // Drawn after the taps, so adding or removing a feedback range leaves the taps of a given seed
    // unchanged.
    if (ranges.feedback) {
        // Each whole percentage of the range alike.
        const double lo = ranges.feedback->lo, hi = ranges.feedback->hi;
        // For 0..50 the draw spans 0 to 51 and floor gives 0 to 50, so 25.5 becomes 25. min
        // catches a draw that lands on 51 itself.
        n.feedback = static_cast<int>(std::min(hi, lo + std::floor(d.uniform(0, hi - lo + 1))));
    }
    return n;
}

}  // namespace vaultrine::cli
