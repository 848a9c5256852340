// The command line's own pieces: times, taps, the translation into the
// worker's echo list, presets, options, the output-length rule, the bar.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/audio.h"
#include "cli/batch.h"
#include "cli/command.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/network.h"
#include "cli/plot.h"
#include "cli/presets.h"
#include "cli/progress.h"
#include "cli/show.h"
#include "cli/streamlayout.h"
#include "cli/types.h"
#include "controller/controller.h"
#include "kernel/kernel.h"

namespace vaultrine::cli {
namespace {

using unit = duration::unit;

// Runs `f` and turns the outcome into a number the tests can compare: the `code` of the `failure`
// it threw, or -1 when it returned normally. An exception of another type is not caught here; it
// passes through and googletest reports it as a failed test.
int usagecode(const std::function<void()>& f) {
    try {
        f();
    } catch (const failure& e) {
        return e.code;
    }
    return -1;
}

TEST(times, parse_each_unit_and_refuse_the_rest) {
    const struct {
        const char* text;
        unit u;
        // Counted in the unit `u`, before a rate or tempo comes in. A note value is a fraction of
        // a whole note: 1/4. is 0.25 * 1.5 = 0.375, and 1/8t is two thirds of 0.125.
        double value;
    } good[] = {
        {"250ms", unit::ms, 250},   {"0.5ms", unit::ms, 0.5}, {"1.5s", unit::s, 1.5},  {"0s", unit::s, 0},
        {"4410f", unit::frames, 4410}, {"1/8", unit::note, 0.125}, {"1/4.", unit::note, 0.375},
        {"1/8t", unit::note, 0.125 * 2 / 3}, {"3/16", unit::note, 0.1875},
    };
    for (const auto& row : good) {
        SCOPED_TRACE(row.text);
        const duration d = parseduration(row.text);
        EXPECT_EQ(d.u, row.u);
        // Compared to within a few units in the last place, because a value such as 0.125 * 2 / 3
        // has no exact binary form.
        EXPECT_DOUBLE_EQ(d.value, row.value);
    }
    // Near misses: a number without a unit, a unit without a number, a sign, a space before the
    // unit, a part of a frame, a note over zero, and the words nan and inf, which the C library's
    // number readers would accept.
    for (const char* text : {"", "250", "ms", "-5ms", "+5ms", "2.5f", "1/0", "/8", "1/8x", "nanms", "5 ms",
                             "infs", "1/4.."}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(usagecode([&] { parseduration(text); }), EXIT_USAGE);
    }
}

TEST(times, convert_to_frames_at_a_rate_and_tempo) {
    const struct {
        const char* text;
        double rate;
        // Left empty where the time is not a note value, since ms, s and f convert with the rate
        // alone.
        std::optional<double> bpm;
        // A whole note is four beats. So 1/4 at 120 bpm is one beat of 0.5 s, or 22050 frames at
        // 44100 Hz, and 1/8t at 100 bpm is a third of a 0.6 s beat, 0.2 s, or 9600 frames at 48000
        // Hz.
        std::int64_t frames;
    } rows[] = {
        {"250ms", 44100, {}, 11025}, {"10ms", 22050, {}, 221},  // 220.5 rounds away from zero
        {"3ms", 22050, {}, 66},      {"1.5s", 48000, {}, 72000}, {"4410f", 8000, {}, 4410},
        {"1/4", 44100, 120, 22050},  {"1/8", 44100, 120, 11025}, {"1/4.", 44100, 120, 33075},
        {"1/8t", 48000, 100, 9600},  {"1/1", 1000, 60, 4000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The last argument is the longest result allowed, in frames. 1 << 28 is far above these
        // rows, so only the conversion and its rounding are tested here.
        EXPECT_EQ(durationframes(parseduration(row.text), row.rate, row.bpm, 1 << 28), row.frames);
    }
    // The text parses without a tempo; it is the conversion to frames that needs one and refuses.
    EXPECT_EQ(usagecode([] { durationframes(parseduration("1/8"), 44100, {}, 1 << 28); }), EXIT_USAGE);
    // The limit itself is still allowed: 3 s at 1000 Hz is 3000 frames, refused when the limit is
    // 2999 and accepted when it is 3000.
    EXPECT_EQ(usagecode([] { durationframes(parseduration("3s"), 1000, {}, 2999); }), EXIT_USAGE);
    EXPECT_EQ(durationframes(parseduration("3s"), 1000, {}, 3000), 3000);
}

// Every time reads its number as every other number is read: decimals and
// exponents alike, and the same refusals whatever the spelling.
TEST(times, take_the_number_syntax_of_every_option) {
    // What counts is the value, not the spelling: 1e3f is a whole 1000 frames and passes, while
    // 1e-1f is 0.1 of a frame and is refused just as 2.5f is. A number too large for a double,
    // 1e400, gets the same general message as a malformed one.
    const struct {
        const char* text;
        double rate;
        std::int64_t frames;  // -1: refused with `message`
        const char* message;
    } rows[] = {
        {"1e2ms", 44100, 4410, ""},
        {"1E2ms", 44100, 4410, ""},
        {"2.5e2ms", 48000, 12000, ""},
        {"1e3ms", 1000, 1000, ""},
        {"1e-1s", 44100, 4410, ""},
        {"0.1s", 44100, 4410, ""},
        {"1e0s", 8000, 8000, ""},
        {"4.41e3f", 8000, 4410, ""},
        {"1e3f", 44100, 1000, ""},
        {"0e5ms", 44100, 0, ""},
        {"1e3s", 1000, -1, "'1e3s' is too long: at most 100.000 s here"},
        {"1000s", 1000, -1, "'1000s' is too long: at most 100.000 s here"},
        {"1.5e5f", 1000, -1, "'1.5e5f' is too long: at most 100.000 s here"},
        {"1e400ms", 44100, -1,
         "'1e400ms': a time is a number with ms, s or f (frames), or a note value such as 1/8, 1/4. or 1/8t"},
        {"-1e2ms", 44100, -1,
         "'-1e2ms': a time is a number with ms, s or f (frames), or a note value such as 1/8, 1/4. or 1/8t"},
        {"1e", 44100, -1,
         "'1e': a time is a number with ms, s or f (frames), or a note value such as 1/8, 1/4. or 1/8t"},
        {"1ems", 44100, -1,
         "'1ems': a time is a number with ms, s or f (frames), or a note value such as 1/8, 1/4. or 1/8t"},
        {"1e-1f", 44100, -1, "'1e-1f': frames are a whole number"},
        {"2.5f", 44100, -1, "'2.5f': frames are a whole number"},
        {"1e2", 44100, -1, "'1e2' is a time without a unit: did you mean 1e2ms?"},
        {"250", 44100, -1, "'250' is a time without a unit: did you mean 250ms?"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Both start at the outcome the other kind of row expects. A refused time leaves `frames`
        // at -1 and fills `message`; an accepted one sets `frames` and leaves `message` empty. The
        // two checks below thus serve both kinds.
        std::int64_t frames = -1;
        std::string message;
        try {
            // The limit is 100000 frames, and the refusal states it as a time at the row's rate.
            // At 1000 Hz that is 100.000 s, so 1e3s, which is 1000000 frames, is too long.
            frames = durationframes(parseduration(row.text), row.rate, {}, 100 * 1000);
        } catch (const failure& e) {
            EXPECT_EQ(e.code, EXIT_USAGE);
            message = e.what();
        }
        EXPECT_EQ(frames, row.frames);
        EXPECT_EQ(message, row.message);
    }
}

// A tap is a delay followed by an optional gain and an optional x for crossing, in either order,
// joined by colons. One such part serves both channels; two parts split by a comma are left, then
// right. A gain left out becomes DEFAULTGAIN.
TEST(taps, parse_both_channels_or_each) {
    const struct {
        const char* text;
        const char* ldelay;
        float lgain;
        bool lcross;
        const char* rdelay;
        float rgain;
        bool rcross;
    } rows[] = {
        {"250ms", "250ms", DEFAULTGAIN, false, "250ms", DEFAULTGAIN, false},
        {"250ms:0.3", "250ms", 0.3F, false, "250ms", 0.3F, false},
        {"250ms:-0.3:x", "250ms", -0.3F, true, "250ms", -0.3F, true},
        {"250ms:x:0.3", "250ms", 0.3F, true, "250ms", 0.3F, true},
        {"250ms:x", "250ms", DEFAULTGAIN, true, "250ms", DEFAULTGAIN, true},
        {"1/8:0.5,1/4:0.25:x", "1/8", 0.5F, false, "1/4", 0.25F, true},
        {"10f:1,0ms:0", "10f", 1.0F, false, "0ms", 0.0F, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const tap t = parsetap(row.text);
        // The delay keeps the text it was given, so it can be compared without a rate or tempo.
        EXPECT_EQ(t.left.delay.text, row.ldelay);
        // Gains are compared exactly: the parsed text has to give the same float as the literal in
        // the table.
        EXPECT_EQ(t.left.gain, row.lgain);
        EXPECT_EQ(t.left.cross, row.lcross);
        EXPECT_EQ(t.right.delay.text, row.rdelay);
        EXPECT_EQ(t.right.gain, row.rgain);
        EXPECT_EQ(t.right.cross, row.rcross);
    }
    // Besides bad delays this covers a second gain or a second x in one part, a gain out of range,
    // an empty side next to a comma, a colon with nothing after it, and a third part.
    for (const char* text : {"", "250", "250ms:abc", "250ms:0.5:0.6", "250ms:x:x", "250ms:200", "250ms,", ",250ms",
                             "250ms:", "250ms:0.5,1s,2s", "250ms:nan"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(usagecode([&] { parsetap(text); }), EXIT_USAGE);
    }
}

TEST(taps, largest_delay_moves_last_and_the_rest_keep_their_order) {
    const struct {
        const char* name;
        // The fields are left delay, left gain, right delay, right gain. Gains play no part in the
        // order and are left at 0.
        std::vector<echotap> taps;
        // Indexes into `taps` in their new order. {1, 2, 0} means that the first tap moved to the
        // end and the other two closed up.
        std::vector<std::size_t> order;
    } rows[] = {
        {"already last", {{1, 0, 2, 0}, {5, 0, 9, 0}}, {0, 1}},
        {"first", {{90, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}}, {1, 2, 0}},
        {"middle, by its right delay", {{3, 0, 0, 0}, {0, 0, 50, 0}, {7, 0, 7, 0}}, {0, 2, 1}},
        {"equals: the last of them stays", {{9, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 9, 0}}, {0, 1, 2}},
        {"equals before a smaller one", {{9, 0, 0, 0}, {9, 0, 0, 0}, {1, 0, 0, 0}}, {0, 2, 1}},
        {"one", {{4, 0, 0, 0}}, {0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A tap counts by the larger of its two delays, so {0, 0, 50, 0} counts as 50. If several
        // share the largest value, the last of those is the one that moves: of 9, 9, 1 the second
        // 9 goes behind the 1, which gives {0, 2, 1}.
        EXPECT_EQ(largestlast(row.taps), row.order);
    }
}

// Builds a network from tap texts and leaves its other fields at their defaults. A text that
// doesn't parse throws from here, before the code under test is reached.
network withtaps(std::vector<const char*> texts) {
    network n;
    for (const char* t : texts) n.taps.push_back(parsetap(t));
    return n;
}

TEST(taps, convert_to_output_samples_in_worker_order) {
    const struct {
        const char* name;
        std::vector<const char*> taps;
        double rate;
        bool stereo;
        // Delays here are output samples, not frames. In stereo a frame is two interleaved
        // samples, so 100 frames become 200. A crossing echo lands on the other channel's sample
        // of that frame: one later from left to right, 201, and one earlier from right to left,
        // 199. At 0 frames the earlier one would be -1, so it moves on a whole frame, to 1.
        std::vector<echotap> list;
        // The smallest power of two above the longest delay in the list. A delay of 64 therefore
        // needs 128, and 442 needs 512. In mono the right part is dropped first, so the 300f in
        // the first row doesn't count.
        std::int32_t bl;
    } rows[] = {
        {"mono: frames, the left part only", {"100f:0.5,300f:0.2"}, 8000, false, {{100, 0.5F, 0, 0}}, 128},
        {"stereo: two samples a frame", {"100f:0.5,30f:0.25"}, 8000, true, {{200, 0.5F, 60, 0.25F}}, 256},
        {"stereo crossing: left onto right, right onto left, same frames", {"100f:0.5:x"}, 8000, true,
         {{201, 0.5F, 199, 0.5F}}, 256},
        {"a crossing right side at 0 frames lands one frame on", {"4f,0f:1:x"}, 8000, true, {{8, 0.5F, 1, 1.0F}}, 16},
        {"ms at a rate, longest last", {"10ms:0.5", "3ms:0.3,5ms:-0.2:x"}, 22050, true,
         {{132, 0.3F, 219, -0.2F}, {442, 0.5F, 442, 0.5F}}, 512},
        {"a delay of exactly a power of two doubles the block", {"64f:1"}, 1000, false, {{64, 1.0F, 0, 0}}, 128},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Follow the row with 10ms at 22050 Hz: 220.5 frames round to 221, or 442 samples, the
        // longest, so that tap goes last. The other one has 3ms as 66 frames, or 132 samples, and
        // 5ms as 110 frames, or 220 samples, less one for crossing to the left: 219.
        const workerlist w = toworker(withtaps(row.taps), row.rate, row.stereo);
        // Stops the test here if the sizes differ, since the loop below indexes both lists by the
        // same number.
        ASSERT_EQ(w.taps.size(), row.list.size());
        for (std::size_t i = 0; i < w.taps.size(); ++i) {
            EXPECT_EQ(w.taps[i].ldelay, row.list[i].ldelay) << i;
            EXPECT_EQ(w.taps[i].lgain, row.list[i].lgain) << i;
            EXPECT_EQ(w.taps[i].rdelay, row.list[i].rdelay) << i;
            EXPECT_EQ(w.taps[i].rgain, row.list[i].rgain) << i;
        }
        EXPECT_EQ(w.bl, row.bl);
    }
}

// These taps parse without trouble; it is only as a whole network, with a rate and a channel
// count, that they can't be run. The length limit counts samples: at 44100 Hz 3500s is 154350000
// frames, which would fit under 2^28 = 268435456 in mono but is 308700000 samples in stereo.
TEST(taps, networks_the_worker_cannot_run_are_usage_errors) {
    const struct {
        const char* name;
        network n;
        bool stereo;
    } rows[] = {
        {"no taps", network{}, true},
        {"all delays 0", withtaps({"0ms", "0f:0.3"}), false},
        {"crossing with mono output", withtaps({"10ms:0.5:x"}), false},
        {"beyond 2^28 samples", withtaps({"7000s"}), false},
        {"beyond 2^28 samples in stereo", withtaps({"3500s"}), true},
        {"a note without tempo", withtaps({"1/8"}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only `toworker` runs inside the check. The tap texts were parsed when the table was
        // built.
        EXPECT_EQ(usagecode([&] { toworker(row.n, 44100, row.stereo); }), EXIT_USAGE);
    }
}

TEST(outputlength, follows_the_ring_out_rule) {
    const struct {
        std::int64_t frames;
        std::int32_t bl;
        bool tail;
        std::int64_t out;
    } rows[] = {
        {5000, 1024, false, 5000}, {5000, 1024, true, 6024}, {1024, 1024, true, 2048}, {1023, 1024, true, 2046},
        {600, 1024, true, 1200},   {0, 1024, true, 0},       {0, 1024, false, 0},     {1, 2, true, 2},
    };
    for (const auto& row : rows) {
        // With a tail the output grows by one block, but by no more than the input's own length:
        // 5000 frames and a block of 1024 give 6024, while 600 frames give 1200 and an empty input
        // stays empty. Without a tail the length is unchanged.
        EXPECT_EQ(controller::outputframes(row.frames, row.bl, row.tail), row.out)
            << row.frames << " " << row.bl << " " << row.tail;
    }
    const std::pair<std::int32_t, std::int32_t> blocks[] = {{1, 2}, {1000, 1024}, {1023, 1024}, {1024, 2048},
                                                            {(1 << 28) - 1, 1 << 28}};
    // The block is the smallest power of two strictly greater than the delay, so 1023 gives 1024
    // but 1024 already gives 2048. The last pair is the largest delay whose block is still 1 <<
    // 28.
    for (const auto& [m, bl] : blocks) EXPECT_EQ(controller::blocklength(m), bl) << m;
}

TEST(presets, every_built_in_one_runs_at_common_rates) {
    for (const preset& p : builtinpresets()) {
        SCOPED_TRACE(p.name);
        network n;
        // Fills `n` from the preset and returns the preset's description.
        const std::string description = applypreset(n, p.name);
        EXPECT_FALSE(description.empty());
        EXPECT_NO_THROW(checknetwork(n));
        for (double rate : {8000.0, 44100.0, 96000.0}) {
            // A channel count of 0 means that the preset leaves the choice to the input. Stereo is
            // then the harder case to fit, as it doubles the delays in samples, and it is the one
            // in which crossing taps are allowed.
            const bool stereo = n.channels != 1;
            EXPECT_NO_THROW(toworker(n, rate, stereo)) << rate;
        }
    }
    // A name that is not built in is refused as a usage error, like a mistyped option.
    network n;
    EXPECT_EQ(usagecode([&] { applypreset(n, "cathedral"); }), EXIT_USAGE);
}

TEST(presets, files_set_what_they_name_and_refuse_mistakes) {
    network n;
    // The last argument is only the name by which messages call the text; no file is read.
    applypresettext(n, R"({"taps": ["1/8:0.4", "1/4:0.2:x"], "bpm": 90, "feedback": 30, "channels": 2,
                          "separate": true, "ringout": false, "dcdiv": 1000})",
                    "test");
    EXPECT_EQ(n.taps.size(), 2U);
    EXPECT_EQ(n.bpm, 90.0);
    EXPECT_EQ(n.feedback, 30);
    EXPECT_EQ(n.channels, 2);
    EXPECT_TRUE(n.separate);
    EXPECT_FALSE(n.ringout);
    EXPECT_EQ(n.dcdiv, 1000.0F);
    EXPECT_EQ(n.dry, 100);  // untouched
    // Valid JSON is not enough: the text has to be an object, its keys have to be known ones, and
    // the values have to be of the right kind and in range. The tap texts inside go through the
    // tap parser, so "1" fails for want of a unit.
    for (const char* text : {"[1]", "{", R"({"tap": ["1ms"]})", R"({"taps": "1ms"})", R"({"taps": ["1"]})",
                             R"({"dry": "loud"})", R"({"dry": 1.5})", R"({"channels": 3})"}) {
        SCOPED_TRACE(text);
        // A new network for each text, so that nothing set by one row can reach the next.
        network m;
        EXPECT_EQ(usagecode([&] { applypresettext(m, text, "test"); }), EXIT_USAGE);
    }
}

// Parses a command line that is expected to be accepted and returns its request. The program name
// goes in front because the parser gets its arguments in the form `main` does. A refusal throws
// out of here and fails the calling test.
request parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vaultrine");
    const parsed p = parsecommand(static_cast<int>(args.size()), args.data());
    // An ASSERT can't be used in a function that returns a value, so the absence of a request is
    // recorded here and an empty one is returned to let the caller go on.
    EXPECT_TRUE(p.req.has_value());
    return p.req.value_or(request{});
}

TEST(options, given_ones_override_the_preset_wherever_they_stand) {
    // --damp stands before --preset and --dry after it, yet both win over the preset. The preset's
    // values therefore can't simply be applied at the point where the option stands.
    const request r = parse({"--damp", "0.5", "--preset", "canyon", "--dry", "70", "in.wav", "out.wav"});
    EXPECT_EQ(r.net.damp, 0.5F);
    EXPECT_EQ(r.net.dry, 70);
    EXPECT_EQ(r.net.feedback, 50);  // the preset's
    EXPECT_EQ(r.net.taps.size(), 2U);
    EXPECT_EQ(r.files, (std::vector<std::string>{"in.wav", "out.wav"}));

    const request t = parse({"--preset", "room", "--tap", "5ms", "--tap", "9ms:0.1", "--no-ringout", "--mono", "a", "b"});
    // The --tap options take the place of the preset's list as a whole, so exactly the two given
    // here remain.
    ASSERT_EQ(t.net.taps.size(), 2U);  // replaced, not added
    EXPECT_EQ(t.net.taps[1].text, "9ms:0.1");
    EXPECT_FALSE(t.net.ringout);
    EXPECT_EQ(t.net.channels, 1);

    const std::string file = ::testing::TempDir() + "vaultrine-preset.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the next line has it read as a preset.
    std::ofstream(file) << R"({"taps": ["30ms:0.7"], "feedback": 20})";
    // The same option takes a built-in name or the path of a JSON file. `file` has to live on
    // while its `c_str()` is in use.
    const request f = parse({"--preset", file.c_str(), "--feedback", "10", "a", "b"});
    EXPECT_EQ(f.net.feedback, 10);
    EXPECT_EQ(f.net.taps.at(0).text, "30ms:0.7");
}

// Options that clash are refused as well as bad values: --mono with --stereo, --cross with
// --separate, --ringout with --no-ringout, and --length or --rate where there is no --impulse.
TEST(options, mistakes_are_usage_errors) {
    const std::vector<std::vector<const char*>> rows = {
        {"--frobnicate", "a", "b"},
        {"--tap", "250", "a", "b"},
        {"--tap", "1ms", "a"},
        {"--tap", "1ms", "a", "b", "c"},
        {"--impulse", "--tap", "1ms", "a", "b"},
        {"--tap", "1ms", "--length", "2s", "a", "b"},
        {"--tap", "1ms", "--rate", "8000", "a", "b"},
        {"--impulse", "--tap", "1ms", "--rate", "10", "a"},
        {"--tap", "1ms", "--mono", "--stereo", "a", "b"},
        {"--tap", "1ms", "--ringout", "--no-ringout", "a", "b"},
        {"--tap", "1ms", "--damp", "1.5", "a", "b"},
        {"--tap", "1ms", "--cross", "101", "a", "b"},
        {"--tap", "1ms", "--cross", "20", "--separate", "a", "b"},
        {"--tap", "1ms", "--feedback", "50", "--dcdiv", "0", "a", "b"},
        {"--tap", "1ms", "--dry", "loud", "a", "b"},
        {"--preset", "nosuch", "a", "b"},
        {"--preset", "/nonexistent/p.json", "a", "b"},
    };
    // Each row is copied, since the program name is inserted into it below.
    for (auto args : rows) {
        std::string line;
        for (const char* a : args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        args.insert(args.begin(), "vaultrine");
        EXPECT_EQ(usagecode([&] { parsecommand(static_cast<int>(args.size()), args.data()); }), EXIT_USAGE);
    }
}

// The message a failing call gives, or "" when it does not fail.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const failure& e) {
        return e.what();
    }
    return "";
}

// The message with which a command line is refused, or "" when it is accepted. Unlike `parse`, it
// takes both outcomes, so the tables below can mix them.
std::string parsemessage(std::vector<const char*> args) {
    args.insert(args.begin(), "vaultrine");
    return message([&] { parsecommand(static_cast<int>(args.size()), args.data()); });
}

TEST(options, every_number_is_read_alike_and_refused_naming_its_range) {
    const struct {
        std::vector<const char*> args;
        // Part of the expected message. A number that is out of range or not whole appears bare in
        // it, as in 50.5, while text that is no finite number is quoted, as in 'lots' or 'nan'.
        const char* says;  // "" for accepted
    } rows[] = {
        {{"--feedback", "50.5"}, "--feedback takes a whole percentage from -1000 to 1000, not 50.5"},
        {{"--feedback", "1e9"}, "--feedback takes a whole percentage from -1000 to 1000, not 1e9"},
        {{"--feedback", "10000"}, "--feedback takes a whole percentage from -1000 to 1000, not 10000"},
        {{"--feedback", "lots"}, "--feedback takes a whole percentage from -1000 to 1000, not 'lots'"},
        {{"--feedback", "5e1"}, ""},
        {{"--feedback", "-1000"}, ""},
        {{"--dry", "70.0"}, ""},
        {{"--dry", "nan"}, "--dry takes a whole percentage from -1000 to 1000, not 'nan'"},
        {{"--dry", "+5"}, "--dry takes a whole percentage"},
        {{"--cross", "100.5"}, "--cross takes a whole percentage from 0 to 100, not 100.5"},
        {{"--damp", "2.5e-1"}, ""},
        {{"--damp", "1.01"}, "--damp takes a number from 0 to 1, not 1.01"},
        {{"--damp", "-inf"}, "--damp takes a number from 0 to 1, not '-inf'"},
        {{"--bpm", "0.5"}, "--bpm takes a tempo in beats per minute from 1 to 1000, not 0.5"},
        {{"--bpm", "1.2e2"}, ""},
        {{"--feedback", "20", "--dcdiv", "0"}, "--dcdiv takes a number other than 0 from -1000000000 to 1000000000"},
        {{"--impulse", "--rate", "44100.5"}, "--rate takes a whole number of Hz from 1000 to 768000, not 44100.5"},
        {{"--impulse", "--rate", "4.8e4"}, ""},
        {{"-j", "0", "-o", "dir"}, "-j takes a whole number of jobs from 1 to 1024, not 0"},
        {{"-j", "2.5", "-o", "dir"}, "-j takes a whole number of jobs from 1 to 1024, not 2.5"},
        {{"-j", "4"}, "-j runs many files at once: give them with -o DIR"},
        {{"--tap", "250"}, "'250' is a time without a unit: did you mean 250ms?"},
        {{"--tap", "0.5:0.3"}, "'0.5' is a time without a unit: did you mean 0.5ms?"},
        {{"--tap", "1s:2e2"}, "tap '1s:2e2' takes a gain from -100 to 100, not 200"},
        {{"--tap", "1s:-2.5e-1"}, ""},
        {{"--tail", "250"}, "'250' is a time without a unit: did you mean 250ms?"},
    };
    for (const auto& row : rows) {
        std::vector<const char*> args = row.args;
        // Rows that don't begin with a tap get a good one, so the missing network is not what the
        // line is refused for.
        if (std::string(args[0]) != "--tap") args.insert(args.begin(), {"--tap", "10ms"});
        args.push_back("a.wav");
        // An impulse run takes one file and the others get two, so the number of files is right
        // either way. Comparing with a `std::string` makes `std::find` compare the text rather
        // than the pointers.
        if (std::find(args.begin(), args.end(), std::string("--impulse")) == args.end()) args.push_back("b.wav");
        std::string line;
        for (const char* a : args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        const std::string said = parsemessage(args);
        // An accepted line has to be tested for equality: `find("")` succeeds in any string, so
        // the search below would pass whatever was said.
        if (*row.says == '\0') {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(row.says), std::string::npos) << said;
        }
    }
}

// Repeating an option is no mistake: the later value replaces the earlier one, for --preset too,
// and a repeated switch such as -q is harmless. --dry 40 also holds against the preset that is
// named after it.
TEST(options, the_last_of_a_repeated_option_counts_and_slips_are_named_in_our_words) {
    const request r = parse({"--tap", "1ms", "--dry", "30", "--dry", "40", "-q", "-q", "--preset", "room", "--preset",
                             "slapback", "a", "b"});
    EXPECT_EQ(r.net.dry, 40);
    EXPECT_EQ(r.preset, "slapback");
    const struct {
        std::vector<const char*> args;
        const char* says;
    } rows[] = {
        {{"--tap", "1ms", "--dry"}, "--dry needs a PERCENT after it (see vaultrine --help)"},
        {{"--tap"}, "--tap needs a TAP after it (see vaultrine --help)"},
        {{"--tap", "1ms", "--frobnicate", "a", "b"}, "no option --frobnicate (see vaultrine --help)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.says);
        // The whole message is compared here, so no wording of the option library's own can stand
        // before or after it.
        EXPECT_EQ(parsemessage(row.args), row.says);
    }
}

TEST(options, the_wrong_number_of_files_says_what_is_expected) {
    const struct {
        std::vector<const char*> args;
        const char* says;
    } rows[] = {
        {{}, "give INPUT and OUTPUT, or INPUT... -o DIR (see vaultrine --help)"},
        {{"in.wav"}, "give OUTPUT after INPUT in.wav, or -o DIR"},
        {{"a.wav", "b.wav", "c.wav"}, "3 files given: expected INPUT and OUTPUT; for many inputs give -o DIR"},
        {{"--impulse", "a.wav", "b.wav"}, "--impulse takes one file, OUTPUT; 2 files given"},
        {{"--impulse"}, "--impulse takes one file, OUTPUT; 0 files given"},
        {{"-o", "out"}, "-o DIR takes one or more INPUT files, and none is given"},
        {{"-o", "out", "a.wav", "-"}, "-o DIR takes INPUT files by name"},
        {{"-o", "out", "--impulse", "a.wav"}, "-o takes INPUT files; --impulse writes one OUTPUT"},
        {{"-o", "out", "--plot", "p.svg", "a.wav"}, "--plot draws one run; give it without -o"},
    };
    for (const auto& row : rows) {
        std::vector<const char*> args = row.args;
        // With a good tap in front, the files are the only thing left to refuse.
        args.insert(args.begin(), {"--tap", "10ms"});
        SCOPED_TRACE(args.size());
        const std::string said = parsemessage(args);
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
    }
    // With --show a line is complete without an OUTPUT, and even without an INPUT.
    EXPECT_EQ(parsemessage({"--tap", "1ms", "--show"}), "");
    EXPECT_EQ(parsemessage({"--tap", "1ms", "--show", "in.wav"}), "");
    EXPECT_EQ(parse({"--tap", "1ms", "-o", "out", "a.wav", "b.wav", "c.wav"}).files.size(), 3U);
}

// A -t belongs to the next file on the line, so in a run with two files it sets the input's type
// or the output's depending on where it stands. With -o the files on the line are inputs, yet -t
// names the format of the outputs wherever it stands. With --impulse the one file is the output.
TEST(options, a_type_names_the_format_of_the_file_after_it_as_in_sox) {
    const struct {
        std::vector<const char*> args;
        // "" means that no type was given for that side.
        const char* input;
        const char* output;
    } rows[] = {
        {{"-t", "raw", "-", "out.wav"}, "raw", ""},
        {{"in.wav", "-t", "flac", "-"}, "", "flac"},
        {{"--type", "aiff", "a", "--type=ogg", "b"}, "aiff", "ogg"},
        {{"a", "b", "-t", "opus"}, "", "opus"},  // no file after it: the output's
        {{"-o", "dir", "-t", "flac", "a.wav", "b.wav"}, "", "flac"},
        {{"-o", "dir", "a.wav", "b.wav", "-t", "flac"}, "", "flac"},
        {{"--input-type", "w64", "a", "-t", "wav", "b"}, "w64", "wav"},
        {{"--impulse", "-t", "caf", "out"}, "", "caf"},
        {{"-tmp3", "a", "b"}, "mp3", ""},
    };
    for (const auto& row : rows) {
        std::vector<const char*> args = row.args;
        args.insert(args.begin(), {"--tap", "10ms"});
        SCOPED_TRACE(args.size());
        const request r = parse(args);
        EXPECT_EQ(r.inputtype, row.input);
        EXPECT_EQ(r.outputtype, row.output);
    }
    // Each file can have one format: two -t options with no file between them, a -t before INPUT
    // beside --input-type, and two different types under -o are refused as contradictions.
    const struct {
        std::vector<const char*> args;
        const char* says;
    } wrong[] = {
        {{"-t", "xyz", "a", "b"}, "-t takes a format name (see vaultrine --list-types), not 'xyz'"},
        {{"--input-type", "mp4", "a", "b"}, "--input-type takes a format name"},
        {{"-t", "wav", "-t", "flac", "a", "b"}, "followed by another -t"},
        {{"-o", "d", "-t", "wav", "a", "-t", "flac", "b"}, "two formats for the outputs, wav and flac"},
        {{"--input-type", "wav", "-t", "flac", "a", "b"}, "two formats for INPUT"},
    };
    for (const auto& row : wrong) {
        std::vector<const char*> args = row.args;
        args.insert(args.begin(), {"--tap", "10ms"});
        SCOPED_TRACE(row.says);
        const std::string said = parsemessage(args);
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
    }
}

TEST(options, one_list_of_types_for_parsing_help_and_the_formats) {
    for (const char* name : {"wav", "aiff", "flac", "ogg", "opus", "mp3", "caf", "au", "w64", "rf64", "raw", "nist"}) {
        EXPECT_NE(findtype(name), nullptr) << name;
    }
    // Opus has no container of its own here: it is a subtype inside Ogg, which is why the type
    // entry needs both a major format and a subtype.
    EXPECT_EQ(findtype("opus")->major, SF_FORMAT_OGG);
    EXPECT_EQ(findtype("opus")->subtype, SF_FORMAT_OPUS);
    EXPECT_EQ(findtype("wav")->major, SF_FORMAT_WAV);  // not NIST's or WAVEX's, which share its extension
    // The temporary vector lives until the end of this statement, long enough for the call. What
    // is used afterwards is the text held in the result.
    const parsed help = parsecommand(2, std::vector<const char*>{"vaultrine", "--help"}.data());
    const parsed listed = parsecommand(2, std::vector<const char*>{"vaultrine", "--list-types"}.data());
    std::string oneline;
    for (const filetype& t : filetypes()) {
        SCOPED_TRACE(t.name);
        // Every name listed, the parser takes and the formats know, for input and output.
        EXPECT_EQ(parsemessage({"--tap", "1ms", "-t", t.name.c_str(), "a", "b"}), "");
        EXPECT_NE(inputformatfor(t.name), 0);
        // "-" has no file extension, so the format can come only from the type name.
        EXPECT_NO_THROW(outputformatfor("-", t.name));
        EXPECT_NE(help.print.find(" " + t.name), std::string::npos);
        oneline += t.name + "\n";
    }
    // --list-types prints the bare names, one a line, in the order of `filetypes()`, with nothing
    // before or after them.
    EXPECT_EQ(listed.print, oneline);
    // Aliases of the same list, in any case.
    for (const char* alias : {"aif", "vorbis", "FLAC"}) EXPECT_EQ(parsemessage({"--tap", "1ms", "-t", alias, "a", "b"}), "");
    // A type outside the list has to be refused, or the checks above would also pass for a parser
    // that takes any word.
    EXPECT_NE(parsemessage({"--tap", "1ms", "-t", "mp4", "a", "b"}), "");
}

// A laid-out file, its samples silence: libsndfile reads it back without
// them ever being made, so even a header for hours of audio can be checked.
struct laidfile {
    // Borrowed, not copied: the layout has to outlive this object and every read made through it.
    const streamlayout* l;
    // Counted in bytes, not in samples or frames: the length of the silent stretch between the
    // head and the trail.
    sf_count_t samples;
    // The current position in bytes from the start of the file. The seek, read and tell callbacks
    // below share it.
    sf_count_t at = 0;
    sf_count_t size() const { return static_cast<sf_count_t>(l->head.size() + l->trail.size()) + samples; }
};

// The callbacks in the order libsndfile's struct lays down: length, seek, read, write, tell. The
// `void*` each receives is the pointer given to `sf_open_virtual`, here a `laidfile`. Writing
// takes nothing and returns 0, since the file is only read.
SF_VIRTUAL_IO laidio = {
    [](void* u) { return static_cast<laidfile*>(u)->size(); },
    [](sf_count_t offset, int whence, void* u) {
        auto* f = static_cast<laidfile*>(u);
        // The base is the start, the current position or the end of the file. Seeking to the end
        // is how a reader gets at tags in the trail without passing through the silence.
        f->at = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : f->size()) + offset;
        return f->at;
    },
    [](void* ptr, sf_count_t count, void* u) {
        auto* f = static_cast<laidfile*>(u);
        const auto head = static_cast<sf_count_t>(f->l->head.size());
        sf_count_t n = 0;
        // Stops at the end of the file, so the count returned falls short of the one asked for,
        // which is how libsndfile learns that the data has run out.
        for (; n < count && f->at < f->size(); ++n, ++f->at) {
            // A byte is 0 unless it falls in the head or the trail. With a head of 44 bytes and 4
            // bytes of samples, positions 0 to 43 come from the head, 44 to 47 are silence, and 48
            // is the first byte of the trail.
            std::uint8_t b = 0;
            if (f->at < head) b = f->l->head[static_cast<std::size_t>(f->at)];
            if (f->at >= head + f->samples) b = f->l->trail[static_cast<std::size_t>(f->at - head - f->samples)];
            static_cast<std::uint8_t*>(ptr)[n] = b;
        }
        return n;
    },
    [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
    [](void* u) { return static_cast<laidfile*>(u)->at; },
};

TEST(streamlayout, the_header_made_first_holds_the_length) {
    const std::vector<tag> tags = {{SF_STR_TITLE, "Night Train"}, {SF_STR_ARTIST, "The Echoes"}};
    const struct {
        int format;
        int channels;
        // 26460000 frames are ten minutes at 44100 Hz. 1200000000 stereo frames of 16 bits are
        // 4800000000 bytes, more than a 32-bit size field can hold, so that length is tried only
        // with W64, RF64 and CAF, which have 64-bit sizes.
        std::int64_t frames;
    } rows[] = {
        {SF_FORMAT_WAV, 2, 0},           {SF_FORMAT_WAV, 1, 1},         {SF_FORMAT_WAV, 2, 26460000},
        {SF_FORMAT_AIFF, 2, 12345},      {SF_FORMAT_CAF, 2, 12345},     {SF_FORMAT_AU, 1, 12345},
        {SF_FORMAT_W64, 2, 1200000000},  {SF_FORMAT_RF64, 2, 1200000000}, {SF_FORMAT_CAF, 2, 1200000000},
        {SF_FORMAT_WAVEX, 2, 54321},     {SF_FORMAT_VOC, 1, 777},
    };
    for (const auto& row : rows) {
        const int format = row.format | SF_FORMAT_PCM_16;
        SCOPED_TRACE(formatname(format) + ", " + std::to_string(row.channels) + " channel(s), " +
                     std::to_string(row.frames) + " frames");
        // The length is an argument because the head is made before any audio: a stream can't be
        // rewound to fill in the sizes afterwards.
        const auto l = layoutfor(format, row.channels, 44100, tags, row.frames);
        // Has to stop the test, as the next line takes the address of the layout inside the
        // optional.
        ASSERT_TRUE(l.has_value());
        // Two bytes for each 16-bit sample of each channel. The product is 64 bits wide because
        // `frames` is, which the longest rows need.
        laidfile f{&*l, row.frames * row.channels * 2};
        // Zeroed because libsndfile wants `format` to be 0 when it opens a file for reading,
        // unless the file is raw.
        SF_INFO info{};
        SNDFILE* back = sf_open_virtual(&laidio, SFM_READ, &info, &f);
        ASSERT_NE(back, nullptr) << sf_strerror(nullptr);
        // The audio carries no mark of where it ends, so a right count here shows that the sizes
        // in the head, the trail and the whole file agree.
        EXPECT_EQ(info.frames, row.frames);
        EXPECT_EQ(info.channels, row.channels);
        // The mask leaves the container and the sample coding and drops the byte-order bits, which
        // a reader may report as well.
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), format);
        // The text belongs to the open handle, so it has to be compared before `sf_close`.
        const char* title = sf_get_string(back, SF_STR_TITLE);
        // The title is required only of these two containers. The WAV rows include one with no
        // frames and one with a single frame, so the tags must be found next to little or no
        // audio.
        if (row.format == SF_FORMAT_WAV || row.format == SF_FORMAT_AIFF) {
            ASSERT_NE(title, nullptr);
            EXPECT_STREQ(title, "Night Train");
        }
        sf_close(back);
    }
    // What cannot be laid out: codes that are not plain 16-bit words.
    for (const int format : {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_OGG | SF_FORMAT_VORBIS,
                             SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, SF_FORMAT_SDS | SF_FORMAT_PCM_16}) {
        SCOPED_TRACE(formatname(format));
        // The container matters as well as the coding: FLAC and SDS are refused although PCM_16 is
        // asked for, since neither stores its samples as plain words.
        EXPECT_FALSE(layoutfor(format, 1, 44100, {}, 1000).has_value());
    }
}

TEST(options, help_teaches_and_version_names_the_build) {
    const parsed help = parsecommand(2, std::vector<const char*>{"vaultrine", "--help"}.data());
    const std::string& h = help.print;
    std::size_t usages = 0;
    // Counts every place where the text occurs; going on from `at + 1` keeps the search from
    // finding the same one again.
    for (std::size_t at = h.find("Usage:"); at != std::string::npos; at = h.find("Usage:", at + 1)) ++usages;
    EXPECT_EQ(usages, 1U) << h;
    for (const char* says : {"Examples:", "-1000..1000", "0..100", "0 bright .. 1 silent", "1..1000", "-100..100",
                             "at most 30 s", "Advanced:", "--dcdiv X", "--separate", "--input-type", "--verbose",
                             "--tail TIME", "--no-dither", "--strict", "-t,--type TYPE", "-n,--no-clobber",
                             "-o,--output-dir DIR", "-j,--jobs N", "opus", "130"}) {
        EXPECT_NE(h.find(says), std::string::npos) << says;
    }
    // CLI11's own help lists the options that clash with one another under this word; the
    // program's help is to leave that out.
    EXPECT_EQ(h.find("Excludes"), std::string::npos);
    EXPECT_EQ(h.find("\n\n\n"), std::string::npos) << h;  // one blank line between parts
    EXPECT_LT(h.find("Echo network:"), h.find("Advanced:"));
    EXPECT_GT(h.find("--dcdiv X"), h.find("Advanced:"));  // the internal knobs stand apart
    std::size_t widest = 0;
    // Walks the text line by line. `end` is the newline that closes the line, or the end of the
    // text when the last line has none, and the next line begins just after it.
    for (std::size_t at = 0, end; at < h.size(); at = end + 1) {
        end = h.find('\n', at);
        if (end == std::string::npos) end = h.size();
        widest = std::max(widest, end - at);
    }
    // Counted in bytes and without the newline, so a full line just fills a terminal of 80
    // columns.
    EXPECT_LE(widest, 80U);

    const parsed version = parsecommand(2, std::vector<const char*>{"vaultrine", "--version"}.data());
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the text begins with the program's name and version.
    EXPECT_EQ(version.print.rfind(std::string("vaultrine ") + VERSION + "\n", 0), 0U) << version.print;
    // The kernels are those in use on the machine running the test, so the name is asked for
    // rather than written out.
    EXPECT_NE(version.print.find(std::string("echo kernels: ") + kernel::nameof(kernel::currentpath())),
              std::string::npos)
        << version.print;
    EXPECT_NE(version.print.find(sf_version_string()), std::string::npos) << version.print;
    EXPECT_NE(version.print.find("CLI11 2."), std::string::npos) << version.print;
    EXPECT_NE(version.print.find("nlohmann-json 3."), std::string::npos) << version.print;
}

TEST(presets, mistakes_name_the_file_the_line_and_the_key_in_our_words) {
    const struct {
        const char* text;
        const char* says;
    } rows[] = {
        {"{\n  \"taps\": [\"1ms\"],\n  \"feedback\": 50.5\n}",
         "p.json:3: \"feedback\" takes a whole percentage from -1000 to 1000, not 50.5"},
        {"{\n  \"dry\": 80,\n\n  \"dry\": 90\n}", "p.json:4: \"dry\" is given twice (first on line 2)"},
        {"{\"taps\": [\"1ms\"], \"x\": {\"a\": 1, \"a\": 2}}", "p.json:1: \"a\" is given twice"},
        {"{\n  \"dry\": 80,\n  \"damp\" 0.5\n}", "p.json:3: not valid JSON at column 10"},
        {"{\n  \"dry\": 80,\n", "p.json:3: not valid JSON at column 1, where the text ends"},
        {"{\n\n  \"tap\": [\"1ms\"]}", "p.json:3: unknown key \"tap\" (a preset takes description, taps,"},
        {"{\"taps\": \"1ms\"}", "p.json:1: \"taps\" is a list of tap texts"},
        {"{\"taps\": [1]}", "p.json:1: \"taps\" holds tap texts"},
        {"{\n \"taps\": [\"250\"]}", "p.json:2: \"taps\": '250' is a time without a unit: did you mean 250ms?"},
        {"{\"dry\": \"loud\"}", "p.json:1: \"dry\" takes a whole percentage from -1000 to 1000, not \"loud\""},
        {"{\"channels\": 3}", "p.json:1: \"channels\" takes a whole number of channels from 1 to 2, not 3"},
        {"{\"separate\": 1}", "p.json:1: \"separate\" is true or false, not 1"},
        {"{\"description\": 5}", "p.json:1: \"description\" is a text, not 5"},
        {"[1]", "p.json: a preset is a JSON object"},
        {"{\"damp\": 1e400}", "p.json:1: not valid JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        network n;
        const std::string said = message([&] { applypresettext(n, row.text, "p.json"); });
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
        // The JSON library puts this word into its own messages; its presence would mean that one
        // had reached the user unchanged.
        EXPECT_EQ(said.find("json.exception"), std::string::npos) << said;
    }
}

// Nesting is refused before the JSON library's recursive parts (dump, copy)
// meet it: 300,000 levels overflowed the stack. 64 levels are still read.
TEST(presets, deep_nesting_is_refused_and_many_keys_read_in_linear_time) {
    // Repeats `open` and `close` around `inner`, so nested("[", "", "]", 3) gives [[[]]]. One
    // repeat can hold more than one level: "[{" adds two.
    const auto nested = [](const std::string& open, const std::string& inner, const std::string& close, int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += inner;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    const int deep = 300000;
    const struct {
        std::string text;
        // The limit counts the preset's own levels. The outer object and the taps list are 2, so
        // 62 more make 64 and are read, then refused as no tap texts, while 63 more make 65 and
        // are refused for their depth. A text that is nested lists from the start is also refused
        // for depth, not for lacking an object.
        const char* says;
    } rows[] = {
        {"{\"taps\": [" + nested("[", "", "]", deep) + "]}", "p.json:1: lists and objects nest deeper than 64 levels"},
        {"{\"taps\": " + nested("{\"a\": ", "1", "}", deep) + "}", "p.json:1: lists and objects nest deeper than 64"},
        {"{\n\"dry\": 5,\n\"x\": " + nested("[{\"a\": ", "1", "}]", deep) + "}", "p.json:3: lists and objects nest deeper"},
        {nested("[", "", "]", deep), "p.json:1: lists and objects nest deeper than 64"},
        // 64 levels with the preset's own: read, and refused for what they hold.
        {"{\"taps\": [" + nested("[", "", "]", 62) + "]}", "p.json:1: \"taps\" holds tap texts"},
        {"{\"taps\": [" + nested("[", "", "]", 63) + "]}", "p.json:1: lists and objects nest deeper than 64"},
    };
    for (const auto& row : rows) {
        // Only the start of the text, since some rows run to hundreds of thousands of characters.
        SCOPED_TRACE(row.text.substr(0, 40));
        network n;
        const std::string said = message([&] { applypresettext(n, row.text, "p.json"); });
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
    }
    // 200,000 keys, one a line, took over a minute when each key's line was
    // counted from the start of the text.
    std::string many = "{\"x\": {\n";
    // The keys all differ, so none can be refused as repeated before the end, and each stands on a
    // line of its own. They sit inside "x", which is itself unknown, so the text is read to its
    // end and then refused.
    for (int i = 0; i < 200000; ++i) many += (i == 0 ? "" : ",\n") + std::string("\"k") + std::to_string(i) + "\": 0";
    many += "},\n\"y\": 1}";
    const auto started = std::chrono::steady_clock::now();
    network n;
    const std::string said = message([&] { applypresettext(n, many, "p.json"); });
    // A wide bound, so that a slow machine passes while work that grows with the square of the
    // number of keys does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(said.find("p.json:1: unknown key \"x\""), std::string::npos) << said;
}

TEST(show, speaks_the_users_units_and_the_workers_only_when_asked) {
    // Takes a command line through the steps of a run at 48000 Hz without opening a file: parse
    // it, settle the output's channels, convert the taps, describe the result. `stereoin` stands
    // in for what the input file would say.
    const auto shown = [](std::vector<const char*> args, bool stereoin) {
        const request r = parse(args);
        // 1 or 2 channels given on the line or in a preset decide; 0 means that the output follows
        // the input.
        const bool stereoout = r.net.channels != 0 ? r.net.channels == 2 : stereoin;
        const workerlist wl = toworker(r.net, 48000, stereoout);
        return describe(r, 48000, stereoin, stereoout, wl, defaultdcdiv(48000), r.net.ringout);
    };
    const std::string plain = shown({"--tap", "110ms:0.45,120ms:0.25:x", "a", "b"}, true);
    EXPECT_NE(plain.find("network: 1 tap, stereo, 48000 Hz"), std::string::npos) << plain;
    EXPECT_NE(plain.find("left 110 ms at 0.45"), std::string::npos) << plain;
    EXPECT_NE(plain.find("right 120 ms at 0.25 onto left"), std::string::npos) << plain;
    EXPECT_NE(plain.find("until the echoes die away"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("ldelay"), std::string::npos) << plain;
    // 110 ms at 48000 Hz are 5280 frames, or 10560 interleaved samples. The plain text must not
    // show that number; with -v, below, it appears as `ldelay`.
    EXPECT_EQ(plain.find("10560"), std::string::npos) << plain;  // 110 ms in interleaved samples

    const std::string crossed = shown({"--tap", "110ms", "--cross", "20", "-v", "--tail", "2s", "a", "b"}, true);
    EXPECT_NE(crossed.find("cross-mixed stereo"), std::string::npos) << crossed;
    EXPECT_NE(crossed.find("ring-out 2s after the input"), std::string::npos) << crossed;
    EXPECT_NE(crossed.find("ldelay     10560"), std::string::npos) << crossed;
    EXPECT_NE(shown({"--tap", "110ms", "--separate", "a", "b"}, true).find("separate stereo"), std::string::npos);
    EXPECT_NE(shown({"--tap", "1ms", "--mono", "a", "b"}, true).find("stereo mixed down to mono"), std::string::npos);
    EXPECT_NE(shown({"--tap", "1ms", "--no-ringout", "a", "b"}, false).find("no ring-out"), std::string::npos);
}

TEST(progress, bar_shows_the_share_of_blocks_done) {
    // The arguments are the total number of blocks and the number still to do, so (4, 1) is three
    // quarters done. A total of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(donefraction(4, 4), 0.0);
    EXPECT_EQ(donefraction(4, 1), 0.75);
    EXPECT_EQ(donefraction(4, 0), 1.0);
    EXPECT_EQ(donefraction(4, -1), 1.0);  // the count some end states leave
    EXPECT_EQ(donefraction(0, 0), 0.0);
    // The width counts the cells between the brackets. The percentage is padded to three digits,
    // so the stage name doesn't shift as it grows.
    EXPECT_EQ(barline(0.5, "Processing", 10), "[#####-----]  50%  Processing");
    EXPECT_EQ(barline(1.0, "Finished", 4), "[####] 100%  Finished");
}

TEST(progress, the_line_fits_the_terminal_and_never_reaches_its_last_column) {
    const struct {
        double fraction;
        const char* stage;
        // The width of the terminal. The line takes up at most one column less: at 40, the
        // brackets, the percentage, the gaps and "Echoing" leave 23 cells, and half of them, 11.5,
        // rounds to 12 filled. When there is no room for a useful bar it is dropped, then the
        // stage name is cut. A fraction above 1 shows as 100%.
        int columns;
        const char* line;
    } rows[] = {
        {0.5, "Echoing", 80, "[################################-------------------------------]  50%  Echoing"},
        {0.5, "Echoing", 40, "[############-----------]  50%  Echoing"},
        {1.0, "Finished", 40, "[######################] 100%  Finished"},
        {0.25, "Echoing", 22, "[#----]  25%  Echoing"},
        {0.25, "Echoing", 20, " 25%  Echoing"},  // no room for a bar
        {0.25, "Echoing", 10, " 25%  Ech"},
        {1.7, "Echoing", 20, "100%  Echoing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.columns);
        const std::string line = fittedline(row.fraction, row.stage, row.columns);
        EXPECT_EQ(line, row.line);
        // A character in the last column can make a terminal wrap, and the next redraw would then
        // start on another line. The text is plain ASCII, so its bytes are its columns.
        EXPECT_LT(static_cast<int>(line.size()), row.columns);
    }
}

// libsndfile keeps one last error for the process: files opened at once on
// many threads, as a batch opens them, each fail with their own message.
TEST(batch, inputs_opened_at_once_fail_with_their_own_words) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("vaultrine-opens-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Begins as a WAV file does but has no valid header after that, so opening it must fail.
    std::ofstream(dir / "broken.wav") << "RIFF but nothing a decoder could read";
    {
        SF_INFO info{};
        // For writing, libsndfile needs the rate, the channels and the format filled in before the
        // open.
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open((dir / "good.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const short samples[100] = {};
        sf_writef_short(f, samples, 100);
        sf_close(f);
    }
    const std::string broken = (dir / "broken.wav").string(), good = (dir / "good.wav").string();
    const std::string expected = "cannot read " + broken + ": Format not recognised.";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Neighbouring threads take different files at the same step, so failing and
                // succeeding opens overlap, which is when one thread could pick up another's
                // message.
                const std::string& name = (i + t) % 2 == 0 ? broken : good;
                try {
                    const decoder d(openinput(name), name, 0, -1, true);
                    // Reached only when nothing was thrown, which for the broken file is an error.
                    if (name == broken) ++wrong;
                } catch (const failure& f) {
                    // The good file must not fail at all, and the broken one must fail with
                    // exactly its own message, not one left by another thread.
                    if (name != broken || f.what() != expected) ++wrong;
                }
            }
        });
    }
    // The threads use the names and the counter by reference, so they have to end before the count
    // is read and the directory removed.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    fs::remove_all(dir);
}

// What a dead run left in a directory is swept by the next that uses it,
// and again by a later one once a second has passed, but not by every file
// of a batch in between.
TEST(batch, leftovers_of_dead_runs_are_swept_at_most_once_a_second) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vaultrine-sweep-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const pid_t child = ::fork();
    // `_exit` leaves at once, without running exit handlers or flushing the output buffers copied
    // from the parent, which would print the test's text twice.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);  // a pid no one has now
    // Makes a directory named as a run with the dead child's process id would have named it. There
    // is a file inside, so the sweep has to empty it before it can remove it.
    const auto leftover = [&](const char* tail) {
        const fs::path p = dir / (".vt." + std::to_string(child) + "." + tail);
        fs::create_directory(p);
        std::ofstream(p / "piece") << "x";
        return p;
    };
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const fs::path first = leftover("aaaaaa");
    // Returns how many leftovers it removed. This is the first sweep of the directory, so it is
    // not held back.
    EXPECT_EQ(controller::removestalesoon(fd, ".vt."), 1);
    EXPECT_FALSE(fs::exists(first));
    const fs::path second = leftover("bbbbbb");
    // Less than a second after the first sweep nothing is looked at, so the new leftover stays and
    // the count is 0.
    EXPECT_EQ(controller::removestalesoon(fd, ".vt."), 0);
    EXPECT_TRUE(fs::exists(second));
    // Just over the second that has to pass between two sweeps of one directory.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(controller::removestalesoon(fd, ".vt."), 1);
    EXPECT_FALSE(fs::exists(second));
    ::close(fd);
    fs::remove_all(dir);
}

// The batch counts the CPUs it may run on, not the machine's: under
// `taskset -c 0,1` that is 2.
TEST(batch, the_cpus_are_those_of_the_affinity) {
    // Kept to find out which CPUs are allowed and to restore the setting afterwards.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    const int all = CPU_COUNT(&before);
    EXPECT_EQ(usablecpus(), static_cast<unsigned>(all));
    std::vector<int> mine;
    // Picks CPUs from those allowed at the start. Numbers 0 and 1 can't be assumed, as the test
    // may itself run under a restricted set.
    for (int c = 0; c < CPU_SETSIZE && mine.size() < 2; ++c) {
        if (CPU_ISSET(c, &before)) mine.push_back(c);
    }
    for (const int n : {1, 2}) {
        // With only one CPU allowed, the case of two can't be set up and is passed over.
        if (static_cast<int>(mine.size()) < n) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int i = 0; i < n; ++i) CPU_SET(mine[static_cast<std::size_t>(i)], &some);
        // A process id of 0 means the calling thread, so `usablecpus` has to be called from this
        // same thread to see the change.
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(usablecpus(), static_cast<unsigned>(n));
        // Restored in each round, so the next round and the tests that follow start with the full
        // set.
        ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    }
}

TEST(batch, outputs_are_named_after_inputs_and_codes_rank_interruption_first) {
    request r;
    r.outdir = "out";
    EXPECT_EQ(batchoutput(r, "in/take 1.wav"), "out/take 1.wav");
    EXPECT_EQ(batchoutput(r, "noext"), "out/noext");
    r.outputtype = "flac";
    // Only the last extension is replaced, and the input's directory is dropped. With no type
    // given, as above, the file name is kept as it is, even without an extension.
    EXPECT_EQ(batchoutput(r, "a/b.c.wav"), "out/b.c.flac");
    r.outputtype = "nist";  // the type's file extension, not its name
    EXPECT_EQ(batchoutput(r, "a.aiff"), "out/a.wav");
    r.outputtype = "vorbis";  // an alias: its container's
    EXPECT_EQ(batchoutput(r, "a.aiff"), "out/a.ogg");
    r.outputtype = "opus";
    EXPECT_EQ(batchoutput(r, "a.aiff"), "out/a.opus");

    // The larger code wins in either order, so 130, the code of an interruption, outranks the
    // others and a later success doesn't hide an earlier failure.
    const struct {
        int a, b, worst;
    } rows[] = {{0, 0, 0}, {0, 2, 2}, {3, 2, 3}, {1, 4, 4}, {4, 130, 130}, {130, 0, 130}, {2, 1, 2}};
    for (const auto& row : rows) EXPECT_EQ(worstcode(row.a, row.b), row.worst) << row.a << " " << row.b;
}

TEST(plot, ticks_and_labels_fit_the_span) {
    const struct {
        // The steps are 1, 2 or 5 times a power of ten, chosen so that these spans get from five
        // to eight intervals: 1.5 s at 0.2 s makes 7.5, and 60 s at 10 s makes 6.
        double seconds, step;
        const char* label;  // of the third tick
    } rows[] = {{6.0, 1.0, "2 s"}, {3.0, 0.5, "1.0 s"}, {1.5, 0.2, "0.4 s"}, {0.05, 0.01, "20 ms"}, {60, 10, "20 s"}};
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(tickstep(row.seconds), row.step) << row.seconds;
        // The first tick is at 0, so the third is at twice the step. The label's decimals and unit
        // follow the step: 1 s is written "1.0 s" when the step is 0.5, and a step of 0.01 s gives
        // milliseconds, "20 ms".
        EXPECT_EQ(timelabel(2 * row.step, row.step), row.label) << row.seconds;
    }
}

}  // namespace
}  // namespace vaultrine::cli
