/*
 * Defines the command line of vaultrine: its help, its options, and the steps that turn what was
 * typed into one request. CLI11 writes some values straight into the request and others as text
 * into a commandline object, which the read functions convert after parsing. Their order matters:
 * the preset comes before the taps and knobs laid over it, the random ranges look at the taps
 * given, and formats and rates are matched to files once the number of files is accepted. Faults
 * leave as usage failures, while help, version and type list come back as text without a request.
 */
#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <deque>
#include <regex>
#include <nlohmann/json.hpp>

#include "cli/audio.h"
#include "cli/command.h"
#include "cli/failure.h"
#include "cli/knobs.h"
#include "cli/presets.h"
#include "cli/types.h"
#include "kernel/kernel.h"

namespace vaultrine::cli {

namespace {

const char* const description = "vaultrine: a multi-tap echo for audio files.\n\n";

const char* const usage = R"(Usage: vaultrine [options] INPUT OUTPUT
       vaultrine [options] INPUT... -o DIR
       vaultrine --impulse [options] OUTPUT
       vaultrine studio [--port N] [--no-open] [DIR]
INPUT or OUTPUT - is standard input or output (-t names its format).

Examples:
  vaultrine --tap 250ms:0.5 in.wav out.wav
      one echo, a quarter second late, at half the level
  vaultrine --preset pingpong song.flac song-echo.flac
      a built-in network (--list-presets shows them)
  vaultrine --tap 1/4.:0.4:x --bpm 96 --feedback 30 --damp 0.4 in.wav out.wav
      a dotted quarter at 96 bpm on the other side, repeating, darkening
  vaultrine --preset room -j 4 -o echoed *.wav
      every file into echoed/ under its own name, four at a time
  sox in.mp3 -t wav - | vaultrine --preset slapback - -t flac - >out.flac
      from standard input to standard output, as FLAC
  vaultrine --impulse --preset canyon --length 6s canyon.wav --plot canyon.svg
      the network's response to a short burst, and a picture of it
  vaultrine studio ~/music
      design an echo in the browser, by looking and listening

)";

// Repeats limits and defaults that the code holds elsewhere, such as the gain's range in GAINRULE,
// its default in DEFAULTGAIN and the time forms parseduration reads. A change there needs one here
// too, since nothing ties the two together.
const char* const footer = R"(Taps (--tap, repeatable; the order is kept, coinciding echoes add in it):
  DELAY[:GAIN][:x]          the same for both channels; GAIN -100..100 (0.5)
  LEFT,RIGHT                one such part per channel, e.g. 250ms:0.5,310ms:0.4
  x                         the echo lands on the other channel (ping-pong)
  With mono output only the left part counts.
Times (tap delays, --tail, --length):
  250ms  1.5s  4410f        milliseconds, seconds, frames
  1/8  1/4.  1/8t  3/16     note values at --bpm (a quarter note is one beat;
                            '.' dotted, 't' triplet)
Numbers: decimals or exponents (0.25, 1e3); percentages are whole.
Ring-out: after the input the echoes ring on until they die away below one
  LSB, for at most 30 s past the longest delay when they never do (feedback
  of 100 % or more); a file ends at the ring-out's last sound (a stream whose
  header states its length keeps it); --tail sets the time, --no-ringout ends
  the output with the input.
Defaults: dry 100 %, feedback 0 %, damp 0 (bright), cross 0 %, output
  channels as the input (stereo for --impulse), inputs finer than 16 bits
  dithered (TPDF); with feedback, dcdiv is a tenth of the sample rate, a DC
  guard near 1.6 Hz that nobody hears.
Presets: options on the command line override the preset, wherever they
  stand; --tap replaces its taps.
Formats: OUTPUT's extension picks its format unless -t names one. Like sox's,
  -t TYPE applies to the file after it; with -o, or after the last file, it
  names the outputs'. With -o each output is DIR/INPUT's name, its extension
  that of TYPE.
)";

const char* const exitcodes = R"(Exit codes: 0 done, 1 usage, 2 input, 3 output, 4 worker, 130 interrupted;
  a batch exits with its worst: 130 when interrupted, else the highest.
)";

// "  TYPE: aiff, au, ...", wrapped at 78 columns.
std::string typeshelp() {
    std::string out, line = "  TYPE:";
    const std::string all = typenames();
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        const std::string word = all.substr(at, end - at);
        // The 1 stands for the space put before the word. A full line moves to `out` and the next
        // starts with an indent; the last line is still in `line` when the loop ends, so the
        // return adds it.
        if (line.size() + 1 + word.size() > 78) {
            out += line + "\n";
            line = "   ";
        }
        line += " " + word;
        // After the last word `end` is the length of the text, so `at` goes one past it and the
        // loop stops.
        at = end + 1;
    }
    return out + line + "\n";
}

// One usage block of our own, option names with their value's name and no
// CLI11 annotations.
class helpformat : public CLI::Formatter {
public:
    std::string make_description(const CLI::App*) const override { return description; }
    std::string make_usage(const CLI::App*, std::string) const override { return usage; }
    std::string make_positionals(const CLI::App*) const override { return ""; }
    std::string make_option_opts(const CLI::Option* o) const override {
        // A type size of 0 marks a flag, which takes no value and so gets no value name after it.
        return o->get_type_size() == 0 ? "" : " " + o->get_type_name();
    }
    std::string make_group(std::string name, bool, std::vector<const CLI::Option*> opts) const override {
        std::string out = name + ":\n";
        for (const CLI::Option* o : opts) out += make_option(o, false);
        return out;
    }
    std::string make_footer(const CLI::App*) const override { return footer + typeshelp() + exitcodes; }
};

std::string versiontext() {
    char libs[160];
    std::snprintf(libs, sizeof libs, "%s, CLI11 %s, nlohmann-json %d.%d.%d\n", sf_version_string(), CLI11_VERSION,
                  NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
    return std::string("vaultrine ") + VERSION + "\n" + "echo kernels: " +
           kernel::nameof(kernel::currentpath()) + " (the instruction set the worker's kernels use here)\n" + libs;
}

[[noreturn]] void bad(const std::string& what) { throw failure(EXIT_USAGE, what); }

}  // namespace

std::string checkedtype(const std::string& name, const char* option) {
    // Whatever the audio layer maps to a format (the list and its aliases).
    try {
        // Called for its throw; what it returns is dropped. The name goes back unchanged, so the
        // request keeps the text as typed, and the failure is reworded to name the option at
        // fault.
        inputformatfor(name);
    } catch (const failure&) {
        bad(std::string(option) + " takes a format name (see vaultrine --list-types), not '" + name + "'");
    }
    return name;
}

namespace {

// Sox's rule: -t names the format of the file argument after it; with -o,
// or with no file after it, the outputs'.
void placetypes(const CLI::App& app, const CLI::Option* typeopt, const CLI::Option* filesopt, request& r) {
    // The parse order holds an entry for each time an option or a file was met, so walking it
    // beside the results shows which file a type stands before. For `-t mp3 a -t wav b` perfile
    // becomes mp3, wav: the first is INPUT's, the second OUTPUT's. A file with no -t directly
    // before it keeps an empty entry.
    const std::vector<std::string> types = typeopt->results();
    std::size_t nexttype = 0, file = 0;
    std::optional<std::string> pending;
    std::vector<std::optional<std::string>> perfile(r.files.size());
    for (const CLI::Option* o : app.parse_order()) {
        if (o == typeopt && nexttype < types.size()) {
            if (pending) bad("-t " + *pending + " is followed by another -t before any file: give one");
            pending = checkedtype(types[nexttype++], "-t");
        } else if (o == filesopt && file < perfile.size()) {
            perfile[file++] = pending;
            pending.reset();
        }
    }
    // Naming the same type twice is accepted, two different ones are refused. The field may hold a
    // value before the first call here, because parsecommand reads --input-type earlier.
    const auto setonce = [](std::string& field, const std::string& type, const char* what) {
        if (!field.empty() && field != type) {
            bad(std::string("two formats for ") + what + ", " + field + " and " + type + ": give one");
        }
        field = type;
    };
    // A type still pending here stood after the last file, or there were no files at all.
    if (pending) setonce(r.outputtype, *pending, "the output");
    for (std::size_t i = 0; i < perfile.size(); ++i) {
        if (!perfile[i]) continue;
        if (!r.outdir.empty()) {
            // With -o the files are inputs, yet a type before any of them is taken for the
            // outputs, so `-o out -t flac a.wav` writes FLAC.
            setonce(r.outputtype, *perfile[i], "the outputs");
        } else if (r.impulse || i > 0) {
            // With --impulse the one file is OUTPUT, so index 0 is an output there; in a plain run
            // index 0 is INPUT.
            setonce(r.outputtype, *perfile[i], "OUTPUT");
        } else {
            setonce(r.inputtype, *perfile[i], "INPUT");
        }
    }
}

// "48000", or in kHz as sox takes it: "48k", "44.1k".
int parserate(const std::string& text) {
    if (!text.empty() && text.back() == 'k') {
        const std::optional<double> k = readnumber(std::string_view(text).substr(0, text.size() - 1));
        // The rule is applied to the value in Hz: 48k is judged as 48000, while 0.5k is 500 and
        // falls below the lower bound of 1000. The message below still quotes the text with its k.
        if (k && !breaksrule(*k * 1000, RATERULE)) return static_cast<int>(*k * 1000);
        bad("-r takes " + ruletext(RATERULE) + ", not '" + text + "'");
    }
    return static_cast<int>(parsenumber("-r", text, RATERULE));
}

// Sox's rule for -r: like -t, it applies to the file after it, and OUTPUT's
// is the rate it is resampled to. INPUT's rate is its own.
void placerate(const CLI::App& app, const CLI::Option* rateopt, const CLI::Option* filesopt, request& r) {
    if (rateopt->count() == 0) return;
    std::size_t files = 0;
    bool beforeinput = false;
    for (const CLI::Option* o : app.parse_order()) {
        if (o == filesopt) ++files;
        // Overwritten at each -r, so the last one decides. In `-r 48k in -r 96k out` it stands
        // after INPUT, and 96k, the last result, becomes the output's rate.
        if (o == rateopt) beforeinput = files == 0;
    }
    // With -o or --impulse the place of -r is not checked, since no single INPUT stands beside
    // OUTPUT there and the rate can only be meant for what is written.
    if (beforeinput && r.outdir.empty() && !r.impulse && r.files.size() > 1) {
        bad("-r before INPUT: vaultrine takes the input's rate from INPUT; give -r RATE before OUTPUT to resample the "
            "output");
    }
    r.outrate = parserate(rateopt->results().back());
}

// A knob's options, as given on the command line.
struct knobgiven {
    const knob* k;
    CLI::Option* valueopt = nullptr;
    std::string value{};
    std::vector<CLI::Option*> switchopts{};  // as k->switches
};

// The options of the knobs in `group`: those that take a value first, then
// the switches, as the help has always listed them.
void addknobs(CLI::App& app, const char* group, std::deque<knobgiven>& given) {
    for (const bool switches : {false, true}) {
        for (const knob& k : knobs()) {
            if (std::string_view(k.helpgroup) != group) continue;
            if (!switches && k.option) {
                // CLI11 keeps a reference to `g.value` for the time of parsing. A deque leaves its
                // elements where they are when another is added at the end; a vector could move
                // them and leave that reference dangling.
                knobgiven& g = given.emplace_back(knobgiven{.k = &k});
                g.valueopt = app.add_option(k.option, g.value, k.help)->type_name(k.valuename)->group(group);
            }
            if (switches && !k.switches.empty()) {
                // A knob that has both a value option and switches gets a second entry here.
                // readknobs therefore goes through the whole list for each knob and does not stop
                // at the first match.
                knobgiven& g = given.emplace_back(knobgiven{.k = &k});
                for (const knobswitch& sw : k.switches) g.switchopts.push_back(app.add_flag(sw.option, sw.help)->group(group));
            }
        }
    }
}

// The knobs given on the command line. Values are read in the table's
// order, so the first bad one is the one named.
knobvalues readknobs(const std::deque<knobgiven>& given) {
    knobvalues out;
    for (const knob& k : knobs()) {
        for (const knobgiven& g : given) {
            if (g.k != &k) continue;
            // An option that was not given adds nothing to the list, so what the preset says about
            // that knob is not overridden by a default.
            if (g.valueopt && g.valueopt->count() > 0) out.emplace_back(&k, parsenumber(k.option, g.value, k.rule));
            for (std::size_t i = 0; i < g.switchopts.size(); ++i) {
                // Relies on switchopts having been filled in the order of k.switches, so that
                // index i means the same switch in both.
                if (g.switchopts[i]->count() > 0) out.emplace_back(&k, k.switches[i].value);
            }
        }
    }
    return out;
}

// Goes from the special runs to the plain one: the batch and impulse branches return, so the tests
// at the end can take a plain run of INPUT and OUTPUT for granted. placetypes and placerate depend
// on the counts accepted here.
void checkfilecount(const request& r) {
    const std::size_t n = r.files.size();
    const std::string see = " (see vaultrine --help)";
    const std::string given = std::to_string(n) + (n == 1 ? " file given" : " files given");
    if (!r.manifest.empty() && r.outdir.empty()) bad("--manifest records a batch: give it with -o DIR");
    if (!r.outdir.empty()) {
        if (r.impulse) bad("-o takes INPUT files; --impulse writes one OUTPUT");
        if (!r.plot.empty()) bad("--plot draws one run; give it without -o");
        if (n == 0) bad("-o DIR takes one or more INPUT files, and none is given" + see);
        for (const std::string& f : r.files) {
            if (f == "-") bad("-o DIR takes INPUT files by name; - (standard input) has none to echo under");
        }
        return;
    }
    if (r.impulse) {
        // With --show nothing is rendered, so --impulse may then go without its OUTPUT; a plain
        // run with --show may likewise have fewer than two files.
        if (n != 1 && !(r.show && n == 0)) bad("--impulse takes one file, OUTPUT; " + given + see);
        return;
    }
    if (r.show && n <= 2) return;
    if (n == 2) return;
    if (n == 0) bad("give INPUT and OUTPUT, or INPUT... -o DIR" + see);
    if (n == 1) bad("give OUTPUT after INPUT " + r.files[0] + ", or -o DIR" + see);
    bad(given + ": expected INPUT and OUTPUT; for many inputs give -o DIR" + see);
}

// What the command line gives, as it gives it: the options' texts (CLI11
// writes into them, so this stays where it is made) and the options whose
// presence or place counts.
struct commandline {
    // Declaring the copy constructor, even as deleted, suppresses the implicit default one, so it
    // has to be asked for.
    commandline() = default;
    commandline(const commandline&) = delete;
    commandline& operator=(const commandline&) = delete;

    std::vector<std::string> taps, types, outrates, randomtaps;
    // Numbers and times are kept as text, so that they are read after parsing by the same
    // functions as the rest, with the same rules and wording, and not converted by CLI11.
    std::string rate, jobs, tail, length, inputtype, bits, burst;
    std::string randomfeedback, randomfile, seed;
    std::deque<knobgiven> knobs;
    bool version = false, nodither = false, listtypes = false;
    // Null until addoptions has run. The functions that read the options dereference these
    // pointers without a test, so an option added to this list must also be assigned in one of the
    // add functions.
    CLI::Option* filesopt = nullptr;
    CLI::Option* tailopt = nullptr;
    CLI::Option* typeopt = nullptr;
    CLI::Option* bitsopt = nullptr;
    CLI::Option* outrateopt = nullptr;
    CLI::Option* jobsopt = nullptr;
    CLI::Option* lengthopt = nullptr;
    CLI::Option* rateopt = nullptr;
    CLI::Option* burstopt = nullptr;
    CLI::Option* inputtypeopt = nullptr;
};

void ingroup(const char* name, CLI::Option* o) { o->group(name); }

bool given(const CLI::Option* o) { return o->count() > 0; }

void addnetworkoptions(CLI::App& app, request& r, commandline& cl) {
    const char* net = "Echo network";
    // A list option would by default take the words after it as further values, so `--tap 250ms
    // in.wav out.wav` would swallow the files. With extra arguments off, one --tap takes one value
    // and can still be repeated.
    ingroup(net, app.add_option("--tap", cl.taps, "an echo: DELAY[:GAIN][:x] or LEFT,RIGHT (repeatable)")
                     ->allow_extra_args(false)
                     ->type_name("TAP"));
    ingroup(net, app.add_option("-p,--preset", r.preset, "a built-in network or a FILE.json")->type_name("NAME"));
    addknobs(app, net, cl.knobs);
}

void addiooptions(CLI::App& app, request& r, commandline& cl) {
    const char* io = "Input and output";
    cl.tailopt = app.add_option("--tail", cl.tail,
                                "ring out exactly this long after the input\n(default: until the echoes die away "
                                "below one\nLSB, at most 30 s past the longest delay)")
                     ->type_name("TIME");
    addknobs(app, io, cl.knobs);
    auto* ditheropt =
        app.add_flag("--no-dither", cl.nodither, "round inputs finer than 16 bits, and resampled\nsamples, to the nearest (default: TPDF dither)");
    auto* strictopt = app.add_flag("--strict", r.strict, "a damaged input is an error, not a warning");
    // One value per -t is also what placetypes counts on when it pairs types with places.
    cl.typeopt = app.add_option("-t,--type", cl.types, "the format of the file after it, or of the outputs")
                     ->type_name("TYPE")
                     ->allow_extra_args(false);
    cl.bitsopt = app.add_option("-b,--bits", cl.bits, "OUTPUT's bits per sample: 16, 24 or 32 (16)")->type_name("N");
    // Kept as a list, so that an -r before INPUT and another before OUTPUT are both recorded;
    // placerate uses the last.
    cl.outrateopt = app.add_option("-r", cl.outrates,
                                   "before OUTPUT: resample it to this rate (48000, 48k);\n--impulse without "
                                   "--rate is rendered at it")
                        ->type_name("HZ")
                        ->allow_extra_args(false);
    auto* clobberopt = app.add_flag("-n,--no-clobber", r.noclobber, "refuse to replace an existing OUTPUT");
    auto* plotopt = app.add_option("--plot", r.plot, "also draw the result as an SVG picture")->type_name("FILE.svg");
    auto* quietopt = app.add_flag("-q,--quiet", r.quiet, "print nothing but errors");
    for (CLI::Option* o : {cl.tailopt, ditheropt, strictopt, cl.typeopt, cl.bitsopt, cl.outrateopt, clobberopt, plotopt,
                           quietopt}) {
        ingroup(io, o);
    }
}

void addbatchoptions(CLI::App& app, request& r, commandline& cl) {
    const char* batch = "Many files";
    ingroup(batch, app.add_option("-o,--output-dir", r.outdir, "echo every INPUT into DIR under its own name")
                       ->type_name("DIR"));
    cl.jobsopt = app.add_option("-j,--jobs", cl.jobs, "renders at once, 1..1024 (default: one per core)")->type_name("N");
    ingroup(batch, cl.jobsopt);
    auto* manifestopt =
        app.add_option("--manifest", r.manifest, "one JSON line per file: its network, what became\nof it")
            ->type_name("FILE.jsonl");
    auto* randomtapopt = app.add_option("--random-tap", cl.randomtaps,
                                        "a tap drawn for each file (repeatable):\nDELAY..DELAY[:GAIN..GAIN][:x]")
                             ->allow_extra_args(false)
                             ->type_name("RANGE");
    auto* randomfeedbackopt =
        app.add_option("--random-feedback", cl.randomfeedback, "a feedback drawn for each file, LO..HI")->type_name("RANGE");
    auto* randomfileopt =
        app.add_option("--random", cl.randomfile, "ranges from a JSON file:\n{\"taps\": [...], \"feedback\": \"LO..HI\"}")
            ->type_name("FILE.json");
    auto* seedopt = app.add_option("--seed", cl.seed, "which networks the ranges give (0); a file's\nnetwork depends on "
                                                      "its name and the seed")
                        ->type_name("N");
    for (CLI::Option* o : {manifestopt, randomtapopt, randomfeedbackopt, randomfileopt, seedopt}) ingroup(batch, o);
}

void addimpulseoptions(CLI::App& app, request& r, commandline& cl) {
    const char* imp = "Impulse response";
    ingroup(imp, app.add_flag("--impulse", r.impulse, "render the response to a built-in burst, no INPUT"));
    cl.lengthopt = app.add_option("--length", cl.length, "its length (2s, at least a block)")->type_name("TIME");
    cl.rateopt = app.add_option("--rate", cl.rate, "its sample rate, 1000..768000 (-r, else 44100)")->type_name("HZ");
    cl.burstopt = app.add_option("--burst", cl.burst, "the burst into one input channel: left or right (both)")
                      ->type_name("CHANNEL");
    ingroup(imp, cl.lengthopt);
    ingroup(imp, cl.rateopt);
    ingroup(imp, cl.burstopt);
}

void addinfooptions(CLI::App& app, request& r, commandline& cl) {
    const char* info = "Information";
    // Replaces the help flag CLI11 adds by itself, which puts it into this group. When given, it
    // surfaces as the CallForHelp that parsearguments catches.
    ingroup(info, app.set_help_flag("-h,--help", "print this help and exit"));
    ingroup(info, app.add_flag("--show", r.show, "print the network that would run, and stop"));
    ingroup(info, app.add_flag("--list-presets", r.listpresets, "list the built-in presets"));
    ingroup(info, app.add_flag("-V,--version", cl.version, "print the version and exit"));
}

void addadvancedoptions(CLI::App& app, request& r, commandline& cl) {
    const char* adv = "Advanced";
    addknobs(app, adv, cl.knobs);
    cl.inputtypeopt =
        app.add_option("--input-type", cl.inputtype, "the input's format, where its data cannot tell")->type_name("TYPE");
    auto* verboseopt = app.add_flag("-v,--verbose", r.verbose, "say more: --show adds the worker's echo list");
    auto* typesopt = app.add_flag("--list-types", cl.listtypes, "list the TYPE names, one a line");
    for (CLI::Option* o : {cl.inputtypeopt, verboseopt, typesopt}) ingroup(adv, o);
}

// The help lists the groups, and the options in each, in the order they
// are added here.
void addoptions(CLI::App& app, request& r, commandline& cl) {
    // Hidden: the usage block tells the files. Made first, so that no empty
    // group stands last in the help.
    cl.filesopt = app.add_option("files", r.files, "INPUT OUTPUT, OUTPUT with --impulse, INPUT... with -o")
                   ->type_name("FILE")
                   ->group("");
    addnetworkoptions(app, r, cl);
    addiooptions(app, r, cl);
    addbatchoptions(app, r, cl);
    addimpulseoptions(app, r, cl);
    addinfooptions(app, r, cl);
    addadvancedoptions(app, r, cl);

    // An option given twice takes its last value, as in sox and most tools
    // (a script's defaults can be overridden by appending to them).
    for (CLI::Option* o : app.get_options()) {
        // Runs after the options have been added, as one added later would miss it. List options
        // such as --tap expect more than one item and are left out: taking their last value would
        // drop all taps but one.
        if (o->get_items_expected_max() <= 1) o->take_last();
    }
}

// The arguments parsed, CLI11's complaints told in our words. False when
// the help was asked for.
bool parsearguments(CLI::App& app, int argc, const char* const* argv) {
    // CallForHelp and ExtrasError derive from ParseError, so their handlers have to stand before
    // the general one to be reached.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return false;
    } catch (const CLI::ExtrasError&) {
        std::string word;
        for (const std::string& w : app.remaining()) {
            // Names the last leftover that starts with a dash, or the first leftover when none
            // does: `a --foo` is reported as the option --foo, `a b` as the argument a.
            if (word.empty() || w.rfind('-', 0) == 0) word = w;
        }
        if (word.rfind('-', 0) == 0) bad("no option " + word + " (see vaultrine --help)");
        bad("unexpected argument " + word + " (see vaultrine --help)");
    } catch (const CLI::ParseError& e) {
        // "--dry: 1 required PERCENT missing" in our words.
        static const std::regex missing("^(\\S+): 1 required (\\S+) missing$");
        std::smatch m;
        const std::string what = e.what();
        // "--dry: 1 required PERCENT missing" becomes "--dry needs a PERCENT after it". A message
        // of another form goes through in CLI11's own words, with the pointer to the help added.
        if (std::regex_match(what, m, missing)) bad(m[1].str() + " needs a " + m[2].str() + " after it (see vaultrine --help)");
        bad(what + " (see vaultrine --help)");
    }
    return true;
}

std::string typelist() {
    std::string out;
    for (const filetype& t : filetypes()) out += t.name + "\n";
    return out;
}

// A knob's two switches (--mono and --stereo) contradict each other.
void refuseswitchpairs(const std::deque<knobgiven>& knobs) {
    for (const knobgiven& g : knobs) {
        // Counts the switches that were given, not how often: --mono twice counts as one and
        // passes, --mono with --stereo counts as two and is refused.
        const auto count = std::count_if(g.switchopts.begin(), g.switchopts.end(), given);
        if (count > 1) bad(g.k->bothgiven);
    }
}

// The preset, then the taps and knobs given over it.
void readnetwork(request& r, const commandline& cl) {
    if (!r.preset.empty()) r.presetdescription = applypreset(r.net, r.preset);
    std::vector<tap> giventaps;
    // Taps are parsed before the knobs are read, so with a fault in both it is the tap that gets
    // reported.
    for (const std::string& t : cl.taps) giventaps.push_back(parsetap(t));
    const knobvalues given = readknobs(cl.knobs);
    // Noted separately, because the merged network no longer tells whether the value came from the
    // command line or from the preset.
    r.monotostereogiven = std::any_of(given.begin(), given.end(), [](const auto& g) {
        return std::string_view(g.first->key) == "monotostereo" && g.second != 0;
    });
    overpreset(r.net, std::move(giventaps), given);
}

// The ranges a batch draws each file's network from: the file's, then the
// options over it, and the seed.
void readbatchranges(const CLI::App& app, request& r, const commandline& cl) {
    // Has to run after readnetwork: further down it clears the taps that the preset has put into
    // `r.net`.
    if (!cl.randomfile.empty()) r.random = readranges(cl.randomfile);
    if (!cl.randomtaps.empty()) {
        // Ranges on the command line replace the file's whole list of taps and do not add to it.
        r.random.taps.clear();
        for (const std::string& t : cl.randomtaps) r.random.taps.push_back(parsetaprange(t, "--random-tap"));
    }
    if (app.count("--random-feedback") > 0) {
        // The feedback knob is looked up for its rule, so that a drawn feedback has the same
        // bounds as one given with --feedback.
        for (const knob& k : knobs()) {
            if (std::string_view(k.key) == "feedback") {
                r.random.feedback = parserange(cl.randomfeedback, k.rule, "--random-feedback");
            }
        }
    }
    // Drawn taps stand in for the preset's; given ones stay beside them.
    if (!r.random.taps.empty() && cl.taps.empty()) r.net.taps.clear();
    if (app.count("--seed") > 0) {
        // The upper bound is 2^53 - 1. Up to there a double holds every whole number exactly, so a
        // seed read through parsenumber keeps all its digits.
        r.seed = static_cast<std::uint64_t>(parsenumber("--seed", cl.seed, {"a whole number", 0, 9007199254740991.0, true}));
    }
}

// The ring-out and the impulse: options that apply to one kind of run
// only, refused on the other.
void readringoutandimpulse(const CLI::App& app, request& r, const commandline& cl) {
    if (given(cl.tailopt)) {
        if (r.impulse) bad("--tail applies to an INPUT; give --impulse a --length");
        // Asked for by name, because commandline keeps no pointer to this option. CLI11 throws
        // when the app has no option of that name, so renaming it means changing this line as
        // well.
        if (app.count("--no-ringout") > 0) bad("--tail sets the ring-out and --no-ringout stops it: give one");
        // Setting the ring-out below works because readnetwork has already run; the other way
        // round, a preset could switch it off again.
        r.tail = parseduration(cl.tail);
        // A ring-out of that length, over a preset that has none.
        r.net.ringout = true;
    }
    if (given(cl.lengthopt)) {
        if (!r.impulse) bad("--length applies to --impulse only");
        r.length = parseduration(cl.length);
    }
    if (given(cl.burstopt)) {
        if (!r.impulse) bad("--burst applies to --impulse only");
        if (cl.burst != "left" && cl.burst != "right" && cl.burst != "both") {
            bad("--burst takes left, right or both, not '" + cl.burst + "'");
        }
        // 0 is left, 1 is right, and -1 stands for both. The text has been checked above, so the
        // last case can only be "both".
        r.burstside = cl.burst == "left" ? 0 : cl.burst == "right" ? 1 : -1;
    }
    if (given(cl.rateopt)) {
        if (!r.impulse) bad("--rate applies to --impulse only; the input keeps its rate");
        // Goes to parsenumber directly, so the k that -r takes is refused here: 44100 or 4.41e4
        // will do, 44.1k will not. The rule asks for a whole number up to 768000, which the cast
        // to int keeps intact.
        r.rate = static_cast<int>(parsenumber("--rate", cl.rate, RATERULE));
    }
}

void readoutputdepth(request& r, const commandline& cl) {
    if (!given(cl.bitsopt)) return;
    // Compares text and not numbers, so "16.0" is refused although its value fits. The conversion
    // below then sees one of three known strings and cannot throw.
    if (cl.bits != "16" && cl.bits != "24" && cl.bits != "32") {
        bad("-b takes 16, 24 or 32 bits per sample, not '" + cl.bits + "'");
    }
    r.bits = std::stoi(cl.bits);
}

void readjobs(request& r, const commandline& cl) {
    if (!given(cl.jobsopt)) return;
    // Checked before the number is read, so -j without -o is reported as such even if its value is
    // bad too.
    if (r.outdir.empty()) bad("-j runs many files at once: give them with -o DIR");
    r.jobs = static_cast<int>(parsenumber("-j", cl.jobs, JOBSRULE));
}

}  // namespace

// The options are read in a fixed order, so that of two faults the same
// one is always named first.
parsed parsecommand(int argc, const char* const* argv) {
    CLI::App app{"", "vaultrine"};
    app.formatter(std::make_shared<helpformat>());
    app.get_formatter()->column_width(26);
    // Both objects are bound into the app by reference, so they have to be made before addoptions
    // and stay in place until parsing and reading are done.
    request r;
    commandline cl;
    addoptions(app, r, cl);
    // Help, version and type list return before the option texts are read, so a malformed tap
    // beside --version does not get in the way.
    if (!parsearguments(app, argc, argv)) return {std::nullopt, app.help()};
    if (cl.version) return {std::nullopt, versiontext()};
    if (cl.listtypes) return {std::nullopt, typelist()};

    refuseswitchpairs(cl.knobs);
    readnetwork(r, cl);
    readbatchranges(app, r, cl);
    r.dither = !cl.nodither;
    readringoutandimpulse(app, r, cl);
    readoutputdepth(r, cl);
    readjobs(r, cl);
    // Listing presets needs no files, so it returns before they are counted. The taps, knobs and
    // ranges above have been checked by then, and a fault in them is still reported.
    if (r.listpresets) return {r, ""};
    // Comes before placetypes, which compares a -t standing before INPUT with this value and
    // refuses two that differ.
    if (given(cl.inputtypeopt)) r.inputtype = checkedtype(cl.inputtype, "--input-type");
    // Comes before the two place functions, which take the first file for INPUT and a later one
    // for OUTPUT without checking how many there are.
    checkfilecount(r);
    placetypes(app, cl.typeopt, cl.filesopt, r);
    placerate(app, cl.outrateopt, cl.filesopt, r);
    return {r, ""};
}

}  // namespace vaultrine::cli
