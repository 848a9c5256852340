// -r before OUTPUT: the render resampled to OUTPUT's rate, back at its depth
// with the command's dither; refusals name the rate to give.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "support/command.h"

namespace vaultrine::testing {
namespace {

// A sine of `hz` at `level` (full scale 1), mono, 16 bits.
void writesine(const fs::path& file, int rate, double hz, double level, double seconds) {
    // The fraction of a frame is dropped; 2.0 seconds at 44100 Hz give 88200 frames.
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<int> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The 16-bit value sits in the upper half of the int, since libsndfile scales int samples
        // to the full 32 bits. At level 0.5 the value before the shift is at most 16384.
        s[i] = static_cast<int>(std::lround(level * 32767.0 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate))) << 16;
    }
    writeaudio(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate, s);
}

struct measured {
    // Stays 0 when the window holds fewer than two rising crossings, so silence fails a frequency
    // check and does not divide by zero.
    double hz = 0;
    double rms = 0;
};

// The middle half of the first channel, away from the filter's edges: its
// frequency from the rising zero crossings, and its RMS level.
measured measure(const std::vector<double>& levels, int channels, int rate) {
    // The levels are interleaved, so frame i of the first channel is at i * channels.
    const std::size_t frames = levels.size() / static_cast<std::size_t>(channels);
    // With 96000 frames the window runs from 24000 up to, not including, 72000. It needs at least
    // two frames: with fewer it is empty and the RMS comes out as 0/0.
    const std::size_t from = frames / 4, to = frames * 3 / 4;
    std::size_t first = 0, last = 0, crossings = 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double v = levels[i * channels];
        sum += v * v;
        // The test on `from` keeps both samples of the pair inside the window, and keeps i - 1
        // from wrapping when the window starts at frame 0.
        if (i > from && levels[(i - 1) * channels] < 0 && v >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    measured m;
    // N crossings enclose N - 1 periods. A 1000 Hz sine at 48000 Hz crosses every 48 frames, so
    // 1000 crossings span 47952 frames, and 999 * 48000 / 47952 is 1000.
    if (crossings > 1) m.hz = static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
    m.rms = std::sqrt(sum / static_cast<double>(to - from));
    return m;
}

TEST(resample, a_sine_keeps_its_length_frequency_and_level_at_the_new_rate) {
    workdir w;
    writesine(w / "sine.wav", 44100, 1000.0, 0.5, 2.0);
    // A sine's RMS is its peak over the square root of two, here about 0.354.
    const double rms = 0.5 / std::sqrt(2.0);
    // The local name hides the function cli() even inside its own initializer, hence the qualified
    // call.
    const std::string cli = quoted(vaultrine::testing::cli()) + " -q --tap 10ms:0 --no-ringout " +
                            quoted((w / "sine.wav").string());
    const struct {
        const char* name;
        std::string args;  // after INPUT; OUT is the file
        int rate;
        int subtype;
        bool lossy;
    } rows[] = {
        {"WAV at 48 kHz", "-r 48000 OUT.wav", 48000, SF_FORMAT_PCM_16, false},
        {"WAV at 48k, sox's way of writing it", "-r 48k OUT.wav", 48000, SF_FORMAT_PCM_16, false},
        {"24-bit WAV at 96 kHz", "-b 24 -r 96000 OUT.wav", 96000, SF_FORMAT_PCM_24, false},
        {"FLAC down to 22.05 kHz", "-r 22050 OUT.flac", 22050, SF_FORMAT_PCM_16, false},
        {"WAV down a pipe, its length promised", "-r 48000 -t wav - | cat >OUT.wav", 48000, SF_FORMAT_PCM_16, false},
        {"Opus at 48 kHz", "-r 48000 OUT.opus", 48000, SF_FORMAT_OPUS, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string args = row.args;
        // What follows OUT becomes the extension, so OUT has to be in the last word of a row: "-r
        // 48k OUT.wav" writes o.wav in the workdir.
        const std::size_t at = args.find("OUT");
        const fs::path out = w / ("o" + args.substr(at + 3));
        args.replace(at, 3, (w / "o").string());
        int rc = -1;
        const std::string err = shell(cli + " " + args + " 2>&1", &rc);
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(err, "");
        // libsndfile wants the struct zeroed before a read. The file is opened here just for its
        // header; the samples come from readlevels.
        SF_INFO info{};
        SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        sf_close(f);
        EXPECT_EQ(info.samplerate, row.rate);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, row.subtype);
        int channels = 0;
        const std::vector<double> levels = readlevels(out, &channels);
        const auto frames = static_cast<std::int64_t>(levels.size()) / channels;
        const std::int64_t expected = std::llround(2.0 * row.rate);
        if (row.lossy) {
            // Allows 1920 frames either way, which is 40 ms at 48 kHz; the other formats must hit
            // the length exactly.
            EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(expected), 2 * 960.0);
        } else {
            EXPECT_EQ(frames, expected);
        }
        const measured m = measure(levels, channels, row.rate);
        EXPECT_NEAR(m.hz, 1000.0, 1.0);
        // The difference in decibels: 0.01 dB is a ratio of about 1.001, and the 0.5 dB allowed to
        // the lossy row about 1.06.
        EXPECT_NEAR(20 * std::log10(m.rms / rms), 0.0, row.lossy ? 0.5 : 0.01);
    }
}

// The resampled samples' dither is the command's: the same bytes on every
// run, and --no-dither rounds instead; a filter's overshoot past full
// scale is counted and told.
TEST(resample, dither_repeats_and_clipping_is_told) {
    workdir w;
    writesine(w / "sine.wav", 44100, 440.0, 0.25, 0.5);
    const std::vector<std::string> net = {"--tap", "10ms:0", "--no-ringout", (w / "sine.wav").string(), "-r", "48000"};
    // Extra options go in front and OUTPUT is added last, so that -r 48000 always stands between
    // INPUT and OUTPUT, where it sets the output's rate.
    const auto run = [&](const std::string& out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = net;
        args.insert(args.begin(), extra.begin(), extra.end());
        args.push_back((w / out).string());
        return runcli(args);
    };
    ASSERT_EQ(run("a.wav").rc, 0);
    ASSERT_EQ(run("b.wav").rc, 0);
    ASSERT_EQ(run("c.wav", {"--no-dither"}).rc, 0);
    EXPECT_TRUE(slurptext(w / "a.wav") == slurptext(w / "b.wav"));
    const audio a = readcomplete(w / "a.wav");
    const audio c = readcomplete(w / "c.wav");
    ASSERT_EQ(a.samples.size(), c.samples.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        differ += a.samples[i] != c.samples[i] ? 1 : 0;
        // Dither may move a sample to a neighbouring step and no further, so the two renderings
        // never lie more than one apart.
        EXPECT_LE(std::abs(a.samples[i] - c.samples[i]), 1);
    }
    // Half a second at 48 kHz is 24000 samples, so more than 6000 must differ; were --dither off
    // in both runs, none would.
    EXPECT_GT(differ, a.samples.size() / 4) << "dither moves many samples by one step";

    // A square at full scale: the resampled edges ring past it.
    std::vector<int> square(22050);
    // 22 frames up and 22 down make a period of 44 frames, about 1002 Hz, between the two extremes
    // of 16 bits.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 22 % 2 == 0 ? 32767 : -32768) << 16;
    writeaudio(w / "square.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, square);
    // Run without -q, since the warning on standard error is what is checked.
    const outcome o = runcli({"--tap", "10ms:0", "--no-ringout", (w / "square.wav").string(), "-r", "48000",
                              (w / "sq.wav").string()});
    ASSERT_EQ(o.rc, 0) << o.err;
    const auto told = linesof(o.err, "vaultrine: warning: resampled to 48000 Hz, the output clips: ");
    ASSERT_EQ(told.size(), 1U) << o.err;
    // 22050 frames at 44100 Hz last half a second, which is 24000 at 48 kHz. The total is pinned,
    // but the number of clipped samples is left open.
    EXPECT_NE(told[0].find(" of 24000 samples ("), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(") lie beyond full scale and were saturated"), std::string::npos) << told[0];
}

// --impulse at -r alone is rendered at that rate, byte for byte what --rate
// gives; only --rate and -r apart render at the one and resample to the other.
TEST(resample, the_impulse_is_rendered_at_the_rate_asked) {
    workdir w;
    const std::vector<std::string> net = {"-q", "--impulse", "--tap", "250ms:0.5", "--tap", "1/8:0.3", "--bpm", "96",
                                          "--feedback", "30", "--damp", "0.4"};
    const auto run = [&](const std::vector<std::string>& rates, const std::string& out) {
        std::vector<std::string> args = net;
        args.insert(args.end(), rates.begin(), rates.end());
        args.push_back((w / out).string());
        const outcome o = runcli(args);
        // The lambda returns a value, which rules out ASSERT_*; a failed run is noted and the
        // reading still goes ahead.
        EXPECT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.err, "");
        return readcomplete(w / out);
    };
    const audio at44 = run({"--rate", "44100"}, "44.wav");
    const audio at48 = run({"--rate", "48000"}, "48.wav");
    ASSERT_EQ(at48.rate, 48000);
    // The length the 44.1 kHz render has once resampled, rounded to a whole frame.
    const auto resampled = std::llround(static_cast<double>(at44.frames) * 48000 / 44100);
    ASSERT_NE(at48.frames, resampled) << "the case must tell a render at 48 kHz from a resampled one";
    const struct {
        const char* name;
        std::vector<std::string> rates;
        bool rendered;  // at 48 kHz; else at 44.1 kHz and resampled
    } rows[] = {
        {"-r alone", {"-r", "48000"}, true},
        {"-r alone, in kHz", {"-r", "48k"}, true},
        {"--rate alone", {"--rate", "48000"}, true},
        {"both, equal", {"--rate", "48000", "-r", "48000"}, true},
        {"both, -r first", {"-r", "48000", "--rate", "48000"}, true},
        {"both, apart", {"--rate", "44100", "-r", "48000"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const audio a = run(row.rates, "h.wav");
        EXPECT_EQ(a.rate, 48000);
        EXPECT_EQ(a.frames, row.rendered ? at48.frames : resampled);
        // Checks both ways: a row rendered at 48 kHz must match 48.wav byte for byte, and the
        // resampled one must not. Each row overwrites h.wav.
        EXPECT_EQ(slurptext(w / "h.wav") == slurptext(w / "48.wav"), row.rendered);
    }
}

TEST(resample, refusals_name_the_rate_to_give) {
    workdir w;
    writesine(w / "44k.wav", 44100, 440.0, 0.25, 0.2);
    writesine(w / "22k.wav", 22050, 440.0, 0.25, 0.2);
    writesine(w / "96k.wav", 96000, 440.0, 0.25, 0.2);
    const struct {
        std::vector<std::string> args;
        // In these rows 3 goes with a format that cannot hold the rate, and 1 with a misplaced or
        // malformed -r. For instance 44.1005k is 44100.5 Hz, not a whole number, and 2000k is
        // 2000000, above the upper bound.
        int rc;
        std::string says;
    } rows[] = {
        {{"IN44", "OUT.opus"}, 3, "Opus holds 8, 12, 16, 24 or 48 kHz only, and this audio is at 44100 Hz (give -r 48000 "
                                   "to resample it, or choose another format)"},
        {{"IN22", "OUT.opus"}, 3, "and this audio is at 22050 Hz (give -r 24000 to resample it"},
        {{"IN44", "-r", "44100", "OUT.opus"}, 3, "and this audio is at 44100 Hz (give -r 48000"},
        {{"IN96", "OUT.mp3"}, 3,
         "MPEG Layer III holds 8, 11.025, 12, 16, 22.05, 24, 32, 44.1 or 48 kHz only, and this audio "
         "is at 96000 Hz (give -r 48000 to resample it"},
        // A header that keeps the rate to its own resolution: refused before the run, not on reading it back.
        {{"--mono", "IN44", "OUT.sds"}, 3,
         "SDS (Midi Sample Dump Standard) cannot hold 44100 Hz exactly (it would read back as 44101 Hz): give -r "
         "48000 to resample it, or choose another format"},
        {{"-r", "48000", "IN44", "OUT.wav"}, 1,
         "-r before INPUT: vaultrine takes the input's rate from INPUT; give -r RATE before OUTPUT to resample the output"},
        {{"IN44", "-r", "500", "OUT.wav"}, 1, "-r takes a whole number of Hz from 1000 to 768000, not 500"},
        {{"IN44", "-r", "2000k", "OUT.wav"}, 1, "-r takes a whole number of Hz from 1000 to 768000, not '2000k'"},
        {{"IN44", "-r", "44.1005k", "OUT.wav"}, 1, "-r takes a whole number of Hz from 1000 to 768000, not '44.1005k'"},
        {{"IN44", "-r", "fast", "OUT.wav"}, 1, "-r takes a whole number of Hz from 1000 to 768000, not 'fast'"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"--tap", "10ms:0.5"};
        std::string shown;
        // Taken by value because the placeholders are replaced in the copy, which leaves the table
        // as written.
        for (std::string a : row.args) {
            if (a == "IN44") a = (w / "44k.wav").string();
            if (a == "IN22") a = (w / "22k.wav").string();
            if (a == "IN96") a = (w / "96k.wav").string();
            // A test for the prefix only, so the extension after OUT survives into the path.
            if (a.rfind("OUT", 0) == 0) a = (w / a).string();
            shown += " " + a;
            args.push_back(a);
        }
        SCOPED_TRACE(shown);
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, row.rc) << o.err;
        EXPECT_TRUE(onefailureline(o.err)) << o.err;
        // A substring match: several rows give only the part of the message that tells them apart,
        // such as the suggested rate.
        EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
        // Just the three inputs may remain after each refusal, so neither an OUTPUT nor a
        // temporary file was left behind.
        EXPECT_EQ(w.names(), (std::set<std::string>{"44k.wav", "22k.wav", "96k.wav"}));
    }
}

}  // namespace
}  // namespace vaultrine::testing
