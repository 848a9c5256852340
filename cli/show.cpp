/*
 * Turns a request and the worker's echo list into text for the user, and lists the built-in
 * presets as option strings. describe goes from the general to the particular: preset, layout,
 * knobs, taps and, when verbose, the worker's own numbers. It and asoptions walk the knobs()
 * table, so a knob's row there decides whether and how it appears. The strings are returned, not
 * printed.
 */
#include "cli/show.h"
#include "cli/text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/knobs.h"
#include "cli/presets.h"

namespace vaultrine::cli {

namespace {

// The order of the tests matters: dual mono comes with stereoin set, so it must be caught before
// the stereo cases, and separate wins over any cross value.
std::string layoutname(bool stereoin, bool stereoout, bool dualmono, const network& n) {
    if (!stereoout) return stereoin ? "stereo mixed down to mono" : "mono";
    if (dualmono) return "mono as dual mono";
    if (!stereoin) return "mono to stereo";
    if (n.separate) return "separate stereo";
    return n.cross > 0 ? "cross-mixed stereo" : "stereo";
}

// The time is worked back from the delay in frames, not taken from the user's words: 441 frames at
// 44100 Hz give "10.000", shown as "10".
std::string sidetext(const tapside& s, double rate, std::optional<double> bpm, bool stereoout, bool left) {
    const double ms = static_cast<double>(durationframes(s.delay, rate, bpm, MAXDELAY)) / rate * 1000.0;
    std::string t = fmt("%.3f", ms);
    while (t.back() == '0') t.pop_back();
    // "%.3f" puts a point before the zeros, so the loop above stops there at the latest and
    // "100.000" keeps the zeros of its whole part.
    if (t.back() == '.') t.pop_back();
    std::string out = t + " ms at " + fmt("%g", s.gain);
    if (stereoout && s.cross) out += left ? " onto right" : " onto left";
    return out;
}

std::string ringouttext(const request& r, bool tail) {
    if (!tail) return "no ring-out";
    if (r.tail) return "ring-out " + r.tail->text + " after the input";
    return "ring-out until the echoes die away below one LSB (at most 30 s past the longest delay)";
}

// The options that set what `n` sets beyond the taps: " --feedback 35 --stereo".
// The loop and its colour come first, then the rest in the table's order.
std::string asoptions(const network& n) {
    // Pointers into the table let the second pass tell by address which knobs are already placed,
    // so knobs() must hand back the same table at each call.
    std::vector<const knob*> order;
    for (const char* key : {"feedback", "damp", "cross", "dry"}) {
        for (const knob& k : knobs()) {
            if (key == std::string_view(k.key)) order.push_back(&k);
        }
    }
    for (const knob& k : knobs()) {
        if (std::find(order.begin(), order.end(), &k) == order.end()) order.push_back(&k);
    }
    std::string out;
    for (const knob* k : order) {
        const std::optional<double> v = k->get(n);
        // A knob with no value or at its fallback is left out, so the line holds only what differs
        // from the defaults.
        if (!v || v == k->fallback) continue;
        if (k->option) {
            out += std::string(" ") + k->option + " " + fmt("%g", *v);
            continue;
        }
        // Without an option of its own, a knob is written as the switch whose value equals it
        // exactly; if none does, nothing is added.
        for (const knobswitch& sw : k->switches) {
            if (sw.value == *v) out += std::string(" ") + sw.option;
        }
    }
    return out;
}

}  // namespace

std::string describe(const request& r, double rate, bool stereoin, bool stereoout, const workerlist& wl, float dcdiv,
                     bool tail, bool dualmono) {
    const network& n = r.net;
    std::string s;
    if (!r.preset.empty()) s += "preset " + r.preset + (r.presetdescription.empty() ? "" : ": " + r.presetdescription) + "\n";
    const std::size_t count = n.taps.size();
    s += "network: " + std::to_string(count) + (count == 1 ? " tap, " : " taps, ") +
         layoutname(stereoin, stereoout, dualmono, n) + ", " + std::to_string(static_cast<long long>(rate)) + " Hz" +
         (r.impulse ? std::string(", impulse response") : "\n  " + ringouttext(r, tail)) + "\n";
    const showing context{stereoin, stereoout, dcdiv};
    std::string values;
    for (const knob& k : knobs()) {
        if (k.shown != knobshown::values) continue;
        // Empty words drop the knob together with its comma; the indent goes before the first knob
        // that has something to say.
        const std::string words = k.show(n, context);
        if (!words.empty()) values += (values.empty() ? "  " : ", ") + words;
    }
    s += values + "\n";
    for (const knob& k : knobs()) {
        if (k.shown != knobshown::ownline) continue;
        if (const std::string words = k.show(n, context); !words.empty()) s += "  " + words + "\n";
    }
    for (std::size_t i = 0; i < count; ++i) {
        const tap& t = n.taps[i];
        char line[320];
        if (stereoout) {
            std::snprintf(line, sizeof line, "  tap %2zu  %-22s left %-28s right %s\n", i + 1, t.text.c_str(),
                          sidetext(t.left, rate, n.bpm, true, true).c_str(),
                          sidetext(t.right, rate, n.bpm, true, false).c_str());
        } else {
            std::snprintf(line, sizeof line, "  tap %2zu  %-22s %s\n", i + 1, t.text.c_str(),
                          sidetext(t.left, rate, n.bpm, false, true).c_str());
        }
        s += line;
    }
    if (!r.verbose) return s;
    s += "worker: dcdiv " + fmt("%g", dcdiv) + (n.feedback == 0 ? " (acts with feedback only)" : "") + ", block " +
         std::to_string(wl.bl) + " frames (" + fmt("%.3f s", wl.bl / rate) + "); echo list in samples of the output:\n";
    for (std::size_t i = 0; i < wl.taps.size(); ++i) {
        const echotap& e = wl.taps[i];
        char line[160];
        // wl.order[i] is the index of the tap that echo i belongs to; adding 1 matches the tap
        // numbers printed above.
        std::snprintf(line, sizeof line, "  %2zu  ldelay %9d  lgain %9.6g  rdelay %9d  rgain %9.6g  (tap %zu)\n", i + 1,
                      e.ldelay, static_cast<double>(e.lgain), e.rdelay, static_cast<double>(e.rgain), wl.order[i] + 1);
        s += line;
    }
    return s;
}

std::string listpresets() {
    std::string s;
    for (const preset& p : builtinpresets()) {
        // A new network for each preset keeps one preset's settings out of the next one's options.
        network n;
        const std::string d = applypresettext(n, p.json, p.name);
        char head[160];
        std::snprintf(head, sizeof head, "%-10s %s\n", p.name.c_str(), d.c_str());
        s += head;
        std::string taps;
        for (const tap& t : n.taps) taps += " --tap " + t.text;
        // substr(1) drops the space before the first " --tap", which needs at least one tap in the
        // preset.
        s += "           " + taps.substr(1) + asoptions(n) + "\n";
    }
    return s;
}

}  // namespace vaultrine::cli
