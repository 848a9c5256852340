/*
 * Describes the settings of an echo network as rows of data and small functions, so that code
 * walking the table can read, store and print a value without knowing the field behind it. Values
 * travel through get and set as doubles, and set converts them to the field's own type. A get that
 * returns nothing means the value is unset. None of these functions checks a range: the rule in
 * the row has to be applied before set is called.
 */
#include "cli/knobs.h"

#include "cli/text.h"

namespace vaultrine::cli {

namespace {

// Rows of one help group need not stand together: bpm and channels belong to the network group but
// come after the advanced rows, because the table follows the preset file's order.
const char* const NETWORK = "Echo network";
const char* const INOUT = "Input and output";
const char* const ADVANCED = "Advanced";

// The fourth value is true in the rules worded as whole numbers, whose set functions cast to int
// and would drop a fraction. The fifth is true only in dcdiv's rule, which is worded to exclude 0.
constexpr numberrule PERCENT{"a whole percentage", -1000, 1000, true};
// Fills the rule of a flag. Its 0 to 0 is not a range to test a flag by, since a flag that is on
// reads as 1.
constexpr numberrule NORULE{nullptr, 0, 0};

std::string percent(const char* name, int v) { return std::string(name) + " " + std::to_string(v) + " %"; }

}  // namespace

// The lambdas capture nothing, which lets them convert to the plain function pointers a knob
// holds. Fields a row leaves out keep their defaults: without .shown it is a values knob, and
// without .fallback it has no default value. That last case is dcdiv, bpm and channels, the same
// three whose get can return nothing.
const std::vector<knob>& knobs() {
    static const std::vector<knob> all = {
        {.key = "dry",
         .flag = false,
         .rule = PERCENT,
         .option = "--dry",
         .valuename = "PERCENT",
         .help = "the input in the output, -1000..1000 (100)",
         .helpgroup = NETWORK,
         .fallback = 100,
         .show = [](const network& n, const showing&) { return percent("dry", n.dry); },
         .get = [](const network& n) -> std::optional<double> { return n.dry; },
         .set = [](network& n, double v) { n.dry = static_cast<int>(v); }},
        {.key = "feedback",
         .flag = false,
         .rule = PERCENT,
         .option = "--feedback",
         .valuename = "PERCENT",
         .help = "echoes fed back in, -1000..1000 (0)",
         .helpgroup = NETWORK,
         .fallback = 0,
         .show = [](const network& n, const showing&) { return percent("feedback", n.feedback); },
         .get = [](const network& n) -> std::optional<double> { return n.feedback; },
         .set = [](network& n, double v) { n.feedback = static_cast<int>(v); }},
        {.key = "damp",
         .flag = false,
         .rule = {"a number", 0, 1},
         .option = "--damp",
         .valuename = "X",
         .help = "darkens the echoes: 0 bright .. 1 silent (0)",
         .helpgroup = NETWORK,
         .fallback = 0,
         .show = [](const network& n, const showing&) { return "damp " + fmt("%g", n.damp); },
         .get = [](const network& n) -> std::optional<double> { return n.damp; },
         .set = [](network& n, double v) { n.damp = static_cast<float>(v); }},
        {.key = "cross",
         .flag = false,
         .rule = {"a whole percentage", 0, 100, true},
         .option = "--cross",
         .valuename = "PERCENT",
         .help = "the other channel in each one's echoes, 0..100 (0)",
         .helpgroup = NETWORK,
         .fallback = 0,
         // Only where there are two channels to mix.
         .show = [](const network& n, const showing& s) {
             // With cross at 30, stereo to stereo gives "cross 30 %"; mono on either side gives
             // the empty string, which leaves the knob out.
             return s.stereoin && s.stereoout ? percent("cross", n.cross) : std::string();
         },
         .get = [](const network& n) -> std::optional<double> { return n.cross; },
         .set = [](network& n, double v) { n.cross = static_cast<int>(v); }},
        {.key = "separate",
         .flag = true,
         .rule = NORULE,
         .switches = {{"--separate", 1, "keep stereo channels apart in the worker"}},
         .helpgroup = ADVANCED,
         .fallback = 0,
         .shown = knobshown::layout,
         .get = [](const network& n) -> std::optional<double> { return n.separate ? 1 : 0; },
         .set = [](network& n, double v) { n.separate = v != 0; }},
        {.key = "monotostereo",
         .flag = true,
         .rule = NORULE,
         .switches = {{"--mono-to-stereo",
                       1,
                       "mono input to stereo through the worker's own layout,\n"
                       "not as dual mono: its feedback sums both channels,\n"
                       "about twice the loop gain"}},
         .helpgroup = ADVANCED,
         .fallback = 0,
         .shown = knobshown::layout,
         .get = [](const network& n) -> std::optional<double> { return n.monotostereo ? 1 : 0; },
         .set = [](network& n, double v) { n.monotostereo = v != 0; }},
        {.key = "dcdiv",
         .flag = false,
         .rule = {"a number other than 0", -1e9, 1e9, false, true},
         .option = "--dcdiv",
         .valuename = "X",
         .help = "divisor of the DC guard with feedback, not 0\n(rate / 10)",
         .helpgroup = ADVANCED,
         // The guard acts only in the feedback kernel; shown is what the
         // worker gets, the default included.
         .show = [](const network& n, const showing& s) {
             // Feedback decides here, not whether a divisor was given: at feedback 0 even an
             // explicit one is left out. With feedback 30 and a divisor of 4410 the words are "DC
             // guard 4410".
             return n.feedback != 0 ? "DC guard " + fmt("%g", s.dcdiv) : std::string();
         },
         .get = [](const network& n) -> std::optional<double> {
             // Unset has to stay distinct from a number, so that the default can still be worked
             // out from the rate.
             if (!n.dcdiv) return std::nullopt;
             return *n.dcdiv;
         },
         .set = [](network& n, double v) { n.dcdiv = static_cast<float>(v); }},
        {.key = "bpm",
         .flag = false,
         .rule = {"a tempo in beats per minute", 1, 1000},
         .option = "--bpm",
         .valuename = "BPM",
         .help = "tempo for note values, 1..1000",
         .helpgroup = NETWORK,
         .shown = knobshown::ownline,
         .show = [](const network& n, const showing&) {
             return n.bpm ? "tempo " + fmt("%g", *n.bpm) + " bpm" : std::string();
         },
         .get = [](const network& n) { return n.bpm; },
         .set = [](network& n, double v) { n.bpm = v; }},
        {.key = "ringout",
         .flag = true,
         .rule = NORULE,
         .switches = {{"--no-ringout", 0, "end the output where the input ends"},
                      {"--ringout", 1, "ring out (the default; overrides a preset)"}},
         .bothgiven = "--ringout and --no-ringout: give one",
         .helpgroup = INOUT,
         .fallback = 1,
         .shown = knobshown::ringout,
         .get = [](const network& n) -> std::optional<double> { return n.ringout ? 1 : 0; },
         .set = [](network& n, double v) { n.ringout = v != 0; }},
        {.key = "channels",
         .flag = false,
         .rule = {"a whole number of channels", 1, 2, true},
         .switches = {{"--mono", 1, "mono output (stereo input is mixed down)"},
                      {"--stereo", 2, "stereo output (mono input goes to both sides)"}},
         .bothgiven = "--mono and --stereo: give one",
         .helpgroup = NETWORK,
         .shown = knobshown::layout,
         // 0: as the input.
         .get = [](const network& n) -> std::optional<double> {
             // The field's 0 lies outside the rule's 1 to 2, so it is reported as unset and not as
             // a value that could be stored again under the rule.
             if (n.channels == 0) return std::nullopt;
             return n.channels;
         },
         .set = [](network& n, double v) { n.channels = static_cast<int>(v); }},
    };
    return all;
}

// Description and taps are not knobs and are put in by hand; a new row in the table joins the list
// by itself.
std::string presetkeys() {
    std::string keys = "description, taps";
    // The std::string is needed because a literal and a char pointer cannot be added.
    for (const knob& k : knobs()) keys += std::string(", ") + k.key;
    return keys;
}

}  // namespace vaultrine::cli
