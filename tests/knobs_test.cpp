// The network's knobs: each one is reachable as a preset key, as an option
// and in --show, and each option's range message is the table's.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <vector>

#include "cli/command.h"
#include "cli/failure.h"
#include "cli/knobs.h"
#include "cli/presets.h"

namespace vaultrine::cli {
namespace {

// One setting of each knob away from what a network has without it. A knob
// added to the table without a row here fails every_knob_has_a_case.
struct knobcase {
    const char* key;
    const char* json;                 // its preset value
    std::vector<const char*> option;  // the same on the command line
    // What knob::get is expected to give, so switches are numbers too: true is 1, and
    // --no-ringout, like false in a preset, is 0.
    double value;                     // what both set
};

const std::vector<knobcase>& cases() {
    // Each option list holds whole words, as argv would have them: two for an option with a value,
    // one for a bare switch.
    static const std::vector<knobcase> all = {
        {"dry", "90", {"--dry", "90"}, 90},
        {"feedback", "40", {"--feedback", "40"}, 40},
        {"damp", "0.5", {"--damp", "0.5"}, 0.5},
        {"cross", "50", {"--cross", "50"}, 50},
        {"separate", "true", {"--separate"}, 1},
        {"monotostereo", "true", {"--mono-to-stereo"}, 1},
        {"dcdiv", "300", {"--dcdiv", "300"}, 300},
        {"bpm", "96", {"--bpm", "96"}, 96},
        {"ringout", "false", {"--no-ringout"}, 0},
        {"channels", "1", {"--mono"}, 1},
    };
    return all;
}

const knob& knobnamed(const std::string& key) {
    for (const knob& k : knobs()) {
        if (key == k.key) return k;
    }
    throw std::logic_error("no knob " + key);
}

request parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vaultrine");
    const parsed p = parsecommand(static_cast<int>(args.size()), args.data());
    // Thrown as logic_error because parsemessage catches failure alone: a command line that yields
    // no request ends the test instead of passing for a refusal.
    if (!p.req) throw std::logic_error("nothing to run");
    return *p.req;
}

// The message args are refused with, or an empty string where they are taken, so an option wrongly
// accepted shows as a mismatch with the expected words.
std::string parsemessage(std::vector<const char*> args) {
    try {
        parse(std::move(args));
    } catch (const failure& e) {
        return e.what();
    }
    return "";
}

std::string helptext() {
    const char* argv[] = {"vaultrine", "--help"};
    return parsecommand(2, argv).print;
}

TEST(knobs, every_knob_has_a_key_an_option_and_a_place_in_show) {
    std::set<std::string> keys, options;
    const std::string help = helptext();
    for (const knob& k : knobs()) {
        SCOPED_TRACE(k.key);
        // ASSERT, since a null key would go into a std::string on the next line.
        ASSERT_NE(k.key, nullptr);
        EXPECT_TRUE(keys.insert(k.key).second) << "a second knob with this key";
        // The comma and space tie the match to the start of a list entry, so a key that is merely
        // the tail of another is not enough. The first entry of the list could not be found this
        // way.
        EXPECT_NE(presetkeys().find(std::string(", ") + k.key), std::string::npos);
        EXPECT_TRUE(k.option || !k.switches.empty()) << "no option";
        std::vector<const char*> mine;
        if (k.option) mine.push_back(k.option);
        for (const knobswitch& sw : k.switches) mine.push_back(sw.option);
        for (const char* o : mine) {
            EXPECT_TRUE(options.insert(o).second) << o << " belongs to two knobs";
            // Two spaces before and one after make it a whole option in the help's layout: --dry
            // would not be found in a longer name that starts with it.
            EXPECT_NE(help.find(std::string("  ") + o + " "), std::string::npos) << o << " is not in --help";
        }
        if (k.option) {
            EXPECT_NE(k.valuename, nullptr);
        }
        if (k.switches.size() > 1) {
            EXPECT_NE(k.bothgiven, nullptr);
        }
        EXPECT_EQ(k.flag, k.rule.what == nullptr) << "a number has a rule, a flag none";
        const bool ownwords = k.shown == knobshown::values || k.shown == knobshown::ownline;
        EXPECT_EQ(ownwords, k.show != nullptr) << "words on a --show line, or a place in the layout or ring-out";
        EXPECT_NE(k.get, nullptr);
        EXPECT_NE(k.set, nullptr);
    }
}

TEST(knobs, every_knob_has_a_case) {
    std::set<std::string> covered;
    for (const knobcase& c : cases()) covered.insert(c.key);
    for (const knob& k : knobs()) EXPECT_TRUE(covered.count(k.key)) << k.key << " has no row in cases()";
    // A set counts two rows for one knob once. With each knob found above, equal sizes leave no
    // room for a row whose key the table lacks.
    EXPECT_EQ(covered.size(), knobs().size()) << "a row for a knob that is gone";
}

TEST(knobs, a_preset_key_and_its_option_set_the_same_value) {
    for (const knobcase& c : cases()) {
        SCOPED_TRACE(c.key);
        const knob& k = knobnamed(c.key);
        // Without this, a case equal to the default would pass below even if neither the key nor
        // the option did anything.
        EXPECT_NE(k.get(network{}), std::optional<double>(c.value)) << "the case sets what is there already";

        network fromfile;
        applypresettext(fromfile, std::string("{\"") + c.key + "\": " + c.json + "}", "test");
        EXPECT_EQ(k.get(fromfile), std::optional<double>(c.value));

        std::vector<const char*> args = c.option;
        // --impulse with an output name makes a complete request without an input file; the line
        // is parsed here and not run.
        args.insert(args.end(), {"--impulse", "out.wav"});
        EXPECT_EQ(k.get(parse(args).net), std::optional<double>(c.value));

        // A network that does not set it has the table's value.
        EXPECT_EQ(k.get(parse({"--impulse", "out.wav"}).net), k.fallback);
    }
}

TEST(knobs, options_and_keys_refuse_a_value_out_of_range_in_the_tables_words) {
    for (const knob& k : knobs()) {
        if (k.flag) continue;
        SCOPED_TRACE(k.key);
        // Past either end, and a fraction where a whole number is needed.
        std::vector<double> wrong = {k.rule.lo - 1, k.rule.hi + 1};
        // Inside the range, so the whole-number rule has to be what refuses it: 0.5 for a lo of 0.
        if (k.rule.whole) wrong.push_back(k.rule.lo + 0.5);
        if (k.rule.nonzero) wrong.push_back(0);
        for (const double v : wrong) {
            char text[64];
            std::snprintf(text, sizeof text, "%.15g", v);
            // The preset and the option must both refuse in these words. text is also what is
            // handed to them, so the number told back is the one given, such as -1 for a lo of 0.
            const std::string takes = " takes " + ruletext(k.rule) + ", not " + text;
            network n;
            try {
                applypresettext(n, std::string("{\"") + k.key + "\": " + text + "}", "p.json");
                ADD_FAILURE() << k.key << " " << text << " is taken from a preset";
            } catch (const failure& e) {
                EXPECT_EQ(e.what(), "p.json:1: \"" + std::string(k.key) + "\"" + takes);
            }
            if (k.option) {
                EXPECT_EQ(parsemessage({k.option, text, "--impulse", "out.wav"}), k.option + takes);
            }
        }
        if (k.option) {
            EXPECT_EQ(parsemessage({k.option, "many", "--impulse", "out.wav"}),
                      std::string(k.option) + " takes " + ruletext(k.rule) + ", not 'many'");
        }
    }
}

TEST(knobs, two_switches_of_one_knob_are_refused) {
    for (const knob& k : knobs()) {
        if (k.switches.size() < 2) continue;
        SCOPED_TRACE(k.key);
        EXPECT_EQ(parsemessage({k.switches[0].option, k.switches[1].option, "--impulse", "out.wav"}), k.bothgiven);
        // The other order too, so the refusal does not hang on which switch comes last.
        EXPECT_EQ(parsemessage({k.switches[1].option, k.switches[0].option, "--impulse", "out.wav"}), k.bothgiven);
    }
}

// --show of the real command on a stereo input: its standard output, or a
// failure with its exit code.
std::string show(const std::vector<const char*>& args, const std::string& input) {
    // VAULTRINE_CLI_PATH must be a string literal to join the text after it. The case's words
    // follow the base network, so the feedback row gives 40 after 30 and has to change what is
    // shown. The words reach a shell unquoted, so none may hold a space.
    std::string line = VAULTRINE_CLI_PATH " --show --tap 100ms --feedback 30";
    for (const char* a : args) line += std::string(" ") + a;
    line += " " + input + " 2>&1";
    FILE* p = ::popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    // The "exit" in front makes a failed run miss the "network: " start the test looks for; the
    // command's own message, merged in by 2>&1, follows it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "exit " + std::to_string(status) + ": " + out;
    return out;
}

TEST(knobs, each_knob_changes_what_show_prints) {
    const auto inputof = [](int channels) {
        const std::string input = ::testing::TempDir() + "vaultrine-knobs" + std::to_string(channels) + ".wav";
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(input.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        // Samples of all channels, 8820 for stereo, while sf_writef_short below counts the 4410
        // frames, a tenth of a second.
        const std::vector<short> frames(static_cast<std::size_t>(channels) * 4410, 1000);
        sf_writef_short(f, frames.data(), 4410);
        sf_close(f);
        return input;
    };
    const std::string input = inputof(2);
    // A knob of a mono input to stereo output only is seen there.
    const std::string mono = inputof(1);

    const std::string plain = show({}, input);
    // Stops here if the plain run fails, since the cases would otherwise be compared with an error
    // text. rfind from 0 asks whether the text starts so.
    ASSERT_EQ(plain.rfind("network: ", 0), 0U) << plain;
    // This baseline has --stereo as the monotostereo run does, so the two differ by
    // --mono-to-stereo alone.
    const std::string plainmono = show({"--stereo"}, mono);
    for (const knobcase& c : cases()) {
        SCOPED_TRACE(c.key);
        const bool monoonly = std::string(c.key) == "monotostereo";
        std::vector<const char*> args = c.option;
        if (monoonly) args.push_back("--stereo");
        const std::string shown = show(args, monoonly ? mono : input);
        // An error text would differ from the baseline as well, so the run must first be seen to
        // succeed.
        EXPECT_EQ(shown.rfind("network: ", 0), 0U) << shown;
        EXPECT_NE(shown, monoonly ? plainmono : plain) << "--show does not tell " << c.key;
    }
}

}  // namespace
}  // namespace vaultrine::cli
