#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/failure.h"
#include "cli/presets.h"

namespace vaultrine::cli {

namespace {

const char* const usage = R"(Usage:
  vaultrine [options] INPUT OUTPUT     echo INPUT into OUTPUT
  vaultrine --impulse [options] OUTPUT the network's response to a short burst
)";

const char* const footer = R"(
Taps (--tap, repeatable; the order is kept, coinciding echoes add in it):
  DELAY[:GAIN][:x]          the same for both channels; GAIN defaults to 0.5
  LEFT,RIGHT                one such part per channel, e.g. 250ms:0.5,310ms:0.4
  x                         the echo lands on the other channel (ping-pong)
  With mono output only the left part counts.
Times (tap delays, --length):
  250ms  1.5s  4410f        milliseconds, seconds, frames
  1/8  1/4.  1/8t  3/16     note values at --bpm (a quarter note is one beat;
                            '.' dotted, 't' triplet)
Defaults: dry 100 %, feedback 0 %, damp 0 (bright), cross 0 %, ring-out on,
  output channels as the input (stereo for --impulse); with feedback, dcdiv is
  a tenth of the sample rate, a DC guard near 1.6 Hz that nobody hears.
Presets: options on the command line override the preset, wherever they
  stand; --tap replaces its taps. --list-presets shows them, --show prints the
  network that would run.
OUTPUT's extension picks its format: .aiff .wav .flac .ogg .opus .mp3 .caf ...
Exit codes: 0 done, 1 usage, 2 input, 3 output, 4 worker, 130 interrupted.
)";

}  // namespace

parsed parsecommand(int argc, const char* const* argv) {
    CLI::App app{std::string("vaultrine: a multi-tap echo for audio files.\n\n") + usage, "vaultrine"};
    app.footer(footer);
    app.set_help_flag("-h,--help", "print this help and exit");

    request r;
    std::vector<std::string> taps;
    std::string length;
    int dry = 0, feedback = 0, cross = 0;
    float damp = 0, dcdiv = 0;
    double bpm = 0;
    bool ringon = false, ringoff = false, separate = false, mono = false, stereo = false, version = false;
    int rate = 0;

    auto* tapopt = app.add_option("--tap", taps, "an echo tap, DELAY[:GAIN][:x] or LEFT,RIGHT (repeatable)")
                       ->allow_extra_args(false)
                       ->type_name("TAP");
    auto* presetopt = app.add_option("-p,--preset", r.preset, "a built-in preset or a FILE.json")->type_name("NAME");
    auto* dryopt = app.add_option("--dry", dry, "percent of the input in the output (100)")->type_name("PERCENT");
    auto* fbopt =
        app.add_option("--feedback", feedback, "percent of the echoes fed back into the network (0)")->type_name("PERCENT");
    auto* dampopt = app.add_option("--damp", damp, "darkens the echoes: 0 bright .. 1 silent (0)")->type_name("X");
    auto* crossopt =
        app.add_option("--cross", cross, "percent of the other channel in each channel's echoes (0)")->type_name("PERCENT");
    auto* sepopt = app.add_flag("--separate", separate, "keep stereo channels apart (no cross-mix)");
    auto* dcopt = app.add_option("--dcdiv", dcdiv, "divisor of the DC guard in feedback mode (rate / 10)")->type_name("X");
    auto* ringopt = app.add_flag("--ringout", ringon, "let the echoes ring out for one block after the input (on)");
    auto* noringopt = app.add_flag("--no-ringout", ringoff, "stop the output where the input ends");
    ringopt->excludes(noringopt);
    auto* monoopt = app.add_flag("--mono", mono, "mono output (stereo input is mixed down)");
    auto* stereoopt = app.add_flag("--stereo", stereo, "stereo output (mono input goes to both sides)");
    monoopt->excludes(stereoopt);
    auto* bpmopt = app.add_option("--bpm", bpm, "tempo for note-value delays")->type_name("BPM");
    app.add_flag("--impulse", r.impulse, "render the response to a built-in burst instead of an input");
    auto* lengthopt = app.add_option("--length", length, "length of the --impulse output (2s)")->type_name("TIME");
    auto* rateopt = app.add_option("--rate", rate, "sample rate of the --impulse output (44100)")->type_name("HZ");
    std::string tail;
    auto* tailopt = app.add_option("--tail", tail, "ring out for exactly this long after the input")->type_name("TIME");
    bool nodither = false;
    app.add_flag("--no-dither", nodither, "round to 16 bits instead of dithering");
    app.add_flag("--strict", r.strict, "a damaged input is an error");
    app.add_option("-t,--type", r.outputtype, "the output's format, over its extension (wav, flac, ...)")
        ->type_name("TYPE");
    app.add_option("--input-type", r.inputtype, "the input's format, where its data cannot tell")->type_name("TYPE");
    app.add_flag("-n,--no-clobber", r.noclobber, "refuse to replace an existing OUTPUT");
    app.add_option("-o,--output-dir", r.outdir, "echo every INPUT into DIR under its own name")->type_name("DIR");
    app.add_option("-j,--jobs", r.jobs, "renders at once with -o (default: one per core)")->type_name("N");
    app.add_flag("-v,--verbose", r.verbose, "say more: the worker's own numbers");
    app.add_option("--plot", r.plot, "also draw the result as an SVG picture")->type_name("FILE.svg");
    app.add_flag("-q,--quiet", r.quiet, "no progress bar and no summary line");
    app.add_flag("--show", r.show, "print the network that would run, and stop");
    app.add_flag("--list-presets", r.listpresets, "list the built-in presets");
    app.add_flag("-V,--version", version, "print the version and exit");
    app.add_option("files", r.files, "INPUT OUTPUT, or OUTPUT with --impulse")->type_name("FILE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, app.help()};
    } catch (const CLI::ParseError& e) {
        throw failure(EXIT_USAGE, std::string(e.what()) + " (see vaultrine --help)");
    }
    if (version) return {std::nullopt, std::string("vaultrine ") + VERSION + "\n"};

    if (!r.preset.empty()) r.presetdescription = applypreset(r.net, r.preset);
    network& n = r.net;
    if (tapopt->count() > 0) {
        n.taps.clear();
        for (const std::string& t : taps) n.taps.push_back(parsetap(t));
    }
    if (dryopt->count() > 0) n.dry = dry;
    if (fbopt->count() > 0) n.feedback = feedback;
    if (dampopt->count() > 0) n.damp = damp;
    if (crossopt->count() > 0) n.cross = cross;
    if (sepopt->count() > 0) n.separate = separate;
    if (dcopt->count() > 0) n.dcdiv = dcdiv;
    if (ringopt->count() > 0) n.ringout = true;
    if (noringopt->count() > 0) n.ringout = false;
    if (bpmopt->count() > 0) n.bpm = bpm;
    if (mono) n.channels = 1;
    if (stereo) n.channels = 2;
    (void)presetopt;
    checknetwork(n);

    r.dither = !nodither;
    if (tailopt->count() > 0) {
        if (r.impulse) throw failure(EXIT_USAGE, "--tail applies to an INPUT; give --impulse a --length");
        if (noringopt->count() > 0) throw failure(EXIT_USAGE, "--tail sets the ring-out and --no-ringout stops it: give one");
        r.tail = parseduration(tail);
    }
    if (lengthopt->count() > 0) {
        if (!r.impulse) throw failure(EXIT_USAGE, "--length applies to --impulse only");
        r.length = parseduration(length);
    }
    if (rateopt->count() > 0) {
        if (!r.impulse) throw failure(EXIT_USAGE, "--rate applies to --impulse only; the input keeps its rate");
        if (rate < 1000 || rate > 768000) throw failure(EXIT_USAGE, "--rate lies from 1000 to 768000 Hz");
        r.rate = rate;
    }
    if (r.listpresets) return {r, ""};
    if (!r.outdir.empty()) {
        if (r.impulse) throw failure(EXIT_USAGE, "-o takes INPUT files; --impulse writes one OUTPUT");
        if (r.files.empty()) throw failure(EXIT_USAGE, "-o DIR needs at least one INPUT (see vaultrine --help)");
        if (r.jobs < 0) throw failure(EXIT_USAGE, "-j takes a number of renders, 1 or more");
        return {r, ""};
    }
    const std::size_t want = r.impulse ? 1 : 2;
    if (r.show ? r.files.size() > want : r.files.size() != want) {
        throw failure(EXIT_USAGE, r.impulse ? "--impulse takes one file, OUTPUT (see vaultrine --help)"
                                            : "give INPUT and OUTPUT (see vaultrine --help)");
    }
    return {r, ""};
}

}  // namespace vaultrine::cli
