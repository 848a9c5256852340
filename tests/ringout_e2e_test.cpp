// The ring-out after the input, as OUTPUT gets it: a file ends with the
// last sound of the echoes, a stream that promised its length keeps it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>

#include "support/command.h"

namespace vaultrine::testing {
namespace {

constexpr int RATE = 44100;

// A pluck: a decaying sine, then `silence` frames of nothing; in every channel.
void writepluck(const fs::path& file, std::int64_t pluck, std::int64_t silence, int channels = 1) {
    std::vector<int> s(static_cast<std::size_t>((pluck + silence) * channels));
    for (std::int64_t i = 0; i < pluck; ++i) {
        const double v = 24000.0 * std::exp(-6.0 * static_cast<double>(i) / pluck) * std::sin(0.07 * i);
        for (int c = 0; c < channels; ++c) {
            s[static_cast<std::size_t>(i * channels + c)] = static_cast<int>(std::lround(v)) << 16;
        }
    }
    writeaudio(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, RATE, s);
}

// As the note writes a span.
std::string span(std::int64_t frames) {
    const double seconds = static_cast<double>(frames) / RATE;
    char text[32];
    if (frames * 1000 < RATE) {
        std::snprintf(text, sizeof text, "%lld frame%s", static_cast<long long>(frames), frames == 1 ? "" : "s");
    } else if (seconds < 1.0) {
        std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000);
    } else {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    }
    return text;
}

std::int64_t lastsound(const audio& a) {
    for (std::size_t i = a.samples.size(); i > 0; --i) {
        if (a.samples[i - 1] != 0) return static_cast<std::int64_t>((i - 1) / a.channels + 1);
    }
    return 0;
}

TEST(ringout, a_file_ends_with_the_last_sound_a_promised_stream_keeps_its_length) {
    workdir w;
    // Feedback on a pluck at the input's end: the echoes sound on well past
    // the longest delay, and die long before the model's worst case.
    const std::int64_t inframes = 4000;
    writepluck(w / "pluck.wav", 3000, 1000);
    // The same pluck with two seconds of silence after it: the echoes die
    // inside the input, which is kept whole, and the longest delay after it.
    writepluck(w / "early.wav", 3000, 2 * RATE);
    const std::int64_t longest = 4410;
    const std::string in = (w / "pluck.wav").string();
    const std::string cli = quoted(vaultrine::testing::cli());
    const std::string opts = " --stereo --tap 100ms:0.4 --tap 30ms:0.2,45ms:0.2:x --feedback 40 --damp 0.3 ";

    // The planned length, as a stream with its header first gets it.
    ASSERT_EQ(shell(cli + " -q" + opts + quoted(in) + " -t wav - | cat >" + quoted((w / "whole.wav").string()) + " && echo ok"),
              "ok\n");
    const audio whole = readcomplete(w / "whole.wav");
    ASSERT_EQ(whole.channels, 2);
    const std::int64_t sound = lastsound(whole);
    ASSERT_GT(sound, inframes + longest) << "the fixture's echoes must outlast the longest delay";
    ASSERT_LT(sound, whole.frames) << "the fixture's model ring-out must end in digital silence";
    const std::string trimnote = "vaultrine: note: ring-out: " + span(sound - inframes) + " kept, " +
                                 span(whole.frames - sound) + " of digital silence dropped";

    const struct {
        const char* name;
        std::string line;  // a shell line; OUT is where the result lands
        std::string out;
        bool trimmed;
        std::int64_t frames;  // when not trimmed; 0: the planned length
    } cases[] = {
        {"a WAV file", cli + opts + quoted(in) + " OUT", "out.wav", true, 0},
        {"the worker's own AIFF, cut and its header rewritten", cli + opts + quoted(in) + " OUT", "out.aiff", true, 0},
        {"FLAC", cli + opts + quoted(in) + " OUT", "out.flac", true, 0},
        {"standard output on a file, finished by seeking", cli + opts + quoted(in) + " -t wav - >OUT", "out.wav",
         true, 0},
        {"a FLAC stream, which promises no length", cli + opts + quoted(in) + " -t flac - | cat >OUT", "out.flac",
         true, 0},
        {"a WAV stream, its length in the header first", cli + opts + quoted(in) + " -t wav - | cat >OUT",
         "out.wav", false, 0},
        {"the worker's AIFF down a pipe", cli + opts + quoted(in) + " -t aiff - | cat >OUT", "out.aiff", false, 0},
        {"--tail asks for a length", cli + opts + "--tail 2s " + quoted(in) + " OUT", "out.wav", false,
         inframes + 2 * RATE},
        {"no ring-out", cli + opts + "--no-ringout " + quoted(in) + " OUT", "out.wav", false, inframes},
        {"echoes that die inside the input", cli + opts + quoted((w / "early.wav").string()) + " OUT", "out.wav",
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = w / ("case-" + c.out);
        std::string line = c.line;
        line.replace(line.find("OUT"), 3, quoted(out.string()));
        int rc = -1;
        const std::string err = shell("{ " + line + "; } 2>&1", &rc);
        ASSERT_EQ(rc, 0) << err;
        const audio a = readaudio(out);
        const auto notes = linesof(err, "vaultrine: note: ");
        // FLAC down a pipe has no length in its header.
        if (std::string(c.name).find("FLAC stream") == std::string::npos) {
            EXPECT_EQ(a.frames, a.declared);
        }
        const bool early = std::string(c.name).find("inside the input") != std::string::npos;
        if (early) {
            EXPECT_EQ(a.frames, 3000 + 2 * RATE + longest);
            EXPECT_EQ(notes.size(), 1U) << err;
            EXPECT_EQ(err.rfind("vaultrine: note: ring-out: " + span(longest) + " kept, ", 0), 0U) << err;
            continue;
        }
        const std::int64_t expected = c.trimmed ? sound : c.frames != 0 ? c.frames : whole.frames;
        EXPECT_EQ(a.frames, expected);
        EXPECT_EQ(notes, c.trimmed ? std::vector<std::string>{trimnote} : std::vector<std::string>{}) << err;
        // What is kept is the render itself, to its last frame.
        const auto n = static_cast<std::size_t>(std::min(a.frames, whole.frames) * 2);
        ASSERT_GE(a.samples.size(), n);
        EXPECT_TRUE(std::equal(a.samples.begin(), a.samples.begin() + static_cast<std::ptrdiff_t>(n),
                               whole.samples.begin()));
        if (c.trimmed) {
            EXPECT_EQ(lastsound(a), a.frames) << "the last frame kept sounds";
        }
    }
}

// The feedback presets on a stereo pluck: each file ends at its last sound, past
// the longest delay after the input (canyon's 1210 ms, room's 59 ms).
TEST(ringout, feedback_presets_end_a_file_at_their_last_sound) {
    workdir w;
    writepluck(w / "pluck.wav", 3000, 1000, 2);
    const std::string cli = quoted(vaultrine::testing::cli());
    const std::string in = quoted((w / "pluck.wav").string());
    const struct {
        const char* preset;
        std::int64_t longest;
    } rows[] = {{"canyon", 53361}, {"room", 2602}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.preset);
        const std::string net = cli + " -q --preset " + row.preset + " " + in;
        ASSERT_EQ(shell(net + " -t wav - | cat >" + quoted((w / "whole.wav").string()) + " && echo ok"), "ok\n");
        ASSERT_EQ(shell(net + " " + quoted((w / "cut.wav").string()) + " && echo ok"), "ok\n");
        const audio whole = readcomplete(w / "whole.wav");
        const audio cut = readcomplete(w / "cut.wav");
        EXPECT_LT(cut.frames, whole.frames);
        EXPECT_EQ(cut.frames, std::max(lastsound(whole), 4000 + row.longest));
        EXPECT_TRUE(std::equal(cut.samples.begin(), cut.samples.end(), whole.samples.begin()));
    }
}

// --tail over a preset with no ring-out is that ring-out, as --ringout
// would give it; with --no-ringout it is refused.
TEST(ringout, a_tail_over_a_preset_without_one_rings_out) {
    workdir w;
    writepluck(w / "pluck.wav", 3000, 1000);
    writefile(w / "dry.json", R"json({"taps": ["10ms:0.5"], "ringout": false})json");
    const std::string preset = (w / "dry.json").string(), in = (w / "pluck.wav").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::int64_t frames;  // 0: refused
    } rows[] = {
        {"the preset alone ends with the input", {}, 4000},
        {"a tail rings out", {"--tail", "1000f"}, 5000},
        {"as with --ringout", {"--ringout", "--tail", "1000f"}, 5000},
        {"--no-ringout with it is refused", {"--no-ringout", "--tail", "1000f"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"-q", "--preset", preset};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {in, (w / "out.wav").string()});
        const outcome o = runcli(args);
        if (row.frames == 0) {
            EXPECT_EQ(o.rc, 1);
            EXPECT_EQ(o.err, "vaultrine: --tail sets the ring-out and --no-ringout stops it: give one\n");
            continue;
        }
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(readcomplete(w / "out.wav").frames, row.frames);
    }
}

}  // namespace
}  // namespace vaultrine::testing
