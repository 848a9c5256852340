// What the streaming command writes, through the real executables: levels
// kept exactly, dither that repeats, tails that ring out, clipping counted,
// tags kept, damaged input named, and nothing written to $TMPDIR but what the
// worker must have.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "controller/aiff.h"
#include "support/command.h"

namespace vaultrine::testing {
namespace {

using namespace std::chrono_literals;

constexpr double PI = 3.14159265358979323846;

double rmsdb(const std::vector<double>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += s[i] * s[i];
    return 10.0 * std::log10(std::max(sum / double(to - from), 1e-30));
}

std::vector<double> scaled(const std::vector<std::int16_t>& s) {
    std::vector<double> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = s[i] / 32768.0;
    return out;
}

// A stereo sine at `peak` (full scale 1.0).
std::vector<double> sine(double peak, double hz, int rate, double seconds, int channels = 2) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<double> s(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) s[i * channels + c] = peak * std::sin(2 * PI * hz * double(i) / rate + c);
    }
    return s;
}

// True when some line holds `number` as a word of its own.
bool mentions(const std::vector<std::string>& lines, std::uint64_t number) {
    const std::string n = std::to_string(number);
    for (const std::string& l : lines) {
        for (std::size_t at = l.find(n); at != std::string::npos; at = l.find(n, at + 1)) {
            const bool before = at == 0 || !std::isdigit(static_cast<unsigned char>(l[at - 1]));
            const std::size_t end = at + n.size();
            const bool after = end == l.size() || (!std::isdigit(static_cast<unsigned char>(l[end])) && l[end] != '.');
            if (before && after) return true;
        }
    }
    return false;
}

TEST(streaming, levels_of_float_vorbis_and_opus_inputs_are_kept) {
    workdir w;
    const struct {
        const char* name;
        const char* file;
        int format;
        int rate;
        double peak;
    } rows[] = {
        {"float WAV at -12 dBFS", "q.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 0.25},
        {"double WAV at -20 dBFS", "d.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 44100, 0.1},
        {"Ogg Vorbis at -12 dBFS", "q.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 0.25},
        {"Opus at -12 dBFS", "q.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 0.25},
        {"24-bit FLAC at -6 dBFS", "q.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 0.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writelevels(w / row.file, row.format, 2, row.rate, sine(row.peak, 440, row.rate, 1.0));
        const outcome o = runcli({"-q", "--tap", "250ms:0.3", "--no-ringout", (w / row.file).string(),
                                  (w / "o.wav").string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        // Up to the first echo the output is the input as decoded, sample
        // for sample; lossy codecs decode to what they decode to.
        const std::vector<double> in = readlevels(w / row.file);
        const std::vector<double> out = scaled(readaudio(w / "o.wav").samples);
        const std::size_t from = static_cast<std::size_t>(0.05 * row.rate) * 2;
        const std::size_t to = static_cast<std::size_t>(0.24 * row.rate) * 2;
        ASSERT_GE(out.size(), to);
        EXPECT_NEAR(rmsdb(out, from, to), rmsdb(in, from, to), 0.1);
        EXPECT_NEAR(rmsdb(out, from, to), 20 * std::log10(row.peak / std::sqrt(2.0)), 0.2);
        EXPECT_TRUE(linesof(o.err, "vaultrine: warning: ").empty()) << o.err;  // no clipping
    }
}

TEST(streaming, a_float_input_beyond_full_scale_clips_at_full_scale_and_counts_it) {
    workdir w;
    // Peaks at 1.8: every sample is well inside or well beyond full scale.
    std::vector<double> s = sine(1.8, 50, 8000, 0.5, 1);
    for (double& v : s) v = std::abs(v) < 1.1 && std::abs(v) > 0.9 ? v * 0.8 : v;
    std::uint64_t beyond = 0;
    for (double v : s) beyond += std::abs(v) > 1.0 ? 1 : 0;
    writelevels(w / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000, s);
    const outcome o = runcli({"--tap", "400ms:0.1", "--no-ringout", "--no-dither", (w / "loud.wav").string(),
                              (w / "o.wav").string()});
    ASSERT_EQ(o.rc, 0) << o.err;
    const audio a = readaudio(w / "o.wav");
    ASSERT_GE(a.samples.size(), 3000U);
    for (std::size_t i = 0; i < 3000; ++i) {
        const double want = std::clamp(std::nearbyint(s[i] * 32768.0), -32768.0, 32767.0);
        ASSERT_EQ(a.samples[i], want) << "sample " << i << " of " << s[i];
    }
    EXPECT_TRUE(mentions(linesof(o.err, "vaultrine: warning: "), beyond)) << "want " << beyond << " in: " << o.err;
}

TEST(streaming, dither_repeats_byte_for_byte_and_is_off_with_no_dither) {
    workdir w;
    // A quiet 24-bit sine: its low byte is what dither is for.
    std::vector<int> fine;
    for (int i = 0; i < 20000; ++i) {
        for (int c = 0; c < 2; ++c) fine.push_back(static_cast<int>(std::lround(300.0 * 256 * std::sin(0.01 * i + c))) << 8);
    }
    writeaudio(w / "in24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, fine);
    writeaudio(w / "in16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, fine);
    const auto run = [&](const std::string& in, const std::string& out, bool dither) {
        std::vector<std::string> args = {"-q", "--tap", "400ms:0.5", (w / in).string(), (w / out).string()};
        if (!dither) args.insert(args.begin(), "--no-dither");
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, 0) << o.err;
        return readaudio(w / out).samples;
    };
    const auto a = run("in24.wav", "a.wav", true);
    run("in24.wav", "b.wav", true);
    EXPECT_EQ(slurptext(w / "a.wav"), slurptext(w / "b.wav"));
    const auto plain = run("in24.wav", "c.wav", false);
    const auto sixteen = run("in16.wav", "d.wav", true);
    const auto sixteenin = readaudio(w / "in16.wav").samples;

    // Before the first echo (400 ms) the output is the input.
    const std::size_t dry = 17000 * 2;
    ASSERT_GE(a.size(), dry);
    ASSERT_GE(plain.size(), dry);
    ASSERT_GE(sixteen.size(), dry);
    std::size_t differ = 0;
    double bias = 0;
    for (std::size_t i = 0; i < dry; ++i) {
        const double exact = fine[i] / 65536.0;
        const auto nearest = static_cast<std::int16_t>(std::floor(exact + 0.5));
        ASSERT_LE(std::abs(plain[i] - exact), 0.5) << "--no-dither rounds to the nearest; sample " << i;
        ASSERT_EQ(sixteen[i], sixteenin[i]) << "16 bits are not dithered; sample " << i << " of " << sixteen.size() << "/" << sixteenin.size();
        ASSERT_LE(std::abs(a[i] - exact), 2.0) << "sample " << i;
        differ += a[i] != nearest ? 1 : 0;
        bias += a[i] - exact;
    }
    EXPECT_GT(differ, dry / 10) << "dithered samples differ from the nearest in " << differ << " of " << dry;
    EXPECT_LT(std::abs(bias / dry), 0.05);
}

// A decaying pluck, then silence.
std::vector<double> pluck(int rate, double seconds, int channels) {
    std::vector<double> s(static_cast<std::size_t>(seconds * rate) * channels, 0.0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(0.2 * rate); ++i) {
        for (int c = 0; c < channels; ++c) {
            s[i * channels + c] = 0.7 * std::exp(-double(i) / (0.04 * rate)) * std::sin(2 * PI * 330 * i / rate + c);
        }
    }
    return s;
}

TEST(streaming, echoes_ring_out_until_they_die_away) {
    workdir w;
    const struct {
        const char* name;
        std::vector<std::string> net;
        int rate;
        int channels;
        double seconds;
        double atleast;  // seconds of output
    } rows[] = {
        {"full feedback", {"--tap", "300ms:0.8", "--feedback", "100"}, 44100, 1, 1.0, 1.75},
        {"canyon", {"--preset", "canyon"}, 44100, 2, 2.0, 3.22},
        {"damped feedback, stereo", {"--tap", "120ms:0.6,170ms:0.5:x", "--feedback", "80", "--damp", "0.4"}, 22050, 2,
         0.5, 0.67},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writelevels(w / "pluck.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, row.channels, row.rate,
                    pluck(row.rate, row.seconds, row.channels));
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), row.net.begin(), row.net.end());
        args.push_back((w / "pluck.wav").string());
        args.push_back((w / "o.wav").string());
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio a = readaudio(w / "o.wav");
        EXPECT_GE(a.frames, static_cast<std::int64_t>(row.atleast * row.rate));
        // Its last 50 ms are below -80 dBFS: the tail is not cut.
        const std::vector<double> s = scaled(a.samples);
        const std::size_t last = static_cast<std::size_t>(0.05 * row.rate) * row.channels;
        ASSERT_GT(s.size(), last);
        EXPECT_LT(rmsdb(s, s.size() - last, s.size()), -80.0) << a.frames << " frames";
        EXPECT_LE(a.frames, static_cast<std::int64_t>(31.0 * row.rate + row.seconds * row.rate));
    }
}

TEST(streaming, a_tap_longer_than_the_input_is_heard_in_full) {
    workdir w;
    const struct {
        const char* delay;
        double seconds;  // of the delay
        int rate;
        double input;
    } rows[] = {{"1.5s", 1.5, 44100, 1.0}, {"20s", 20.0, 8000, 2.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.delay);
        const std::size_t n = static_cast<std::size_t>(row.input * row.rate);
        std::vector<double> in(n);
        for (std::size_t i = 0; i < n; ++i) in[i] = 0.5 * std::sin(2 * PI * 220 * i / row.rate);
        writelevels(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, row.rate, in);
        const outcome o = runcli({"-q", "--tap", std::string(row.delay) + ":0.8", (w / "in.wav").string(),
                                  (w / "o.wav").string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio a = readaudio(w / "o.wav");
        const auto d = static_cast<std::size_t>(row.seconds * row.rate);
        ASSERT_GE(a.samples.size(), d + n) << "the echo is cut";
        const audio src = readaudio(w / "in.wav");
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(a.samples[d + i], 0.8 * src.samples[i], 1.01) << "echo sample " << i;
        }
    }
}

// A stream many times longer than the buffers between the stages (and the
// pipe's capacity), each output sample against the plain network's formula:
// with a quarter's gain on a half-scale input nothing wraps or saturates, so
// out[n] = in[n] + trunc(in[n - d] / 4) exactly. Both ways in: a WAV, whose
// samples are converted, and a 16-bit AIFF, whose bytes go as they lie.
TEST(streaming, a_long_stream_keeps_every_sample_through_the_stages) {
    workdir w;
    const int rate = 44100;
    const std::size_t frames = 20 * rate + 123;
    std::vector<int> in(frames * 2);
    std::uint32_t seed = 12345;
    for (int& v : in) {
        seed = seed * 1664525U + 1013904223U;
        v = static_cast<int>(static_cast<unsigned>(static_cast<std::int16_t>((seed >> 16) % 32768 - 16384)) << 16);
    }
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, in);
    writeaudio(w / "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, rate, in);
    const std::size_t d = rate / 4;  // 250 ms
    for (const char* name : {"in.wav", "in.aiff"}) {
        SCOPED_TRACE(name);
        const std::string out = std::string("o") + fs::path(name).extension().string();
        const outcome o = runcli({"-q", "--tap", "250ms:0.25", "--no-ringout", (w / name).string(), (w / out).string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio a = readaudio(w / out);
        ASSERT_EQ(a.frames, static_cast<std::int64_t>(frames));
        for (std::size_t i = 0; i < frames * 2; ++i) {
            const int x = in[i] >> 16;
            const int echo = i >= 2 * d ? static_cast<int>(std::trunc((in[i - 2 * d] >> 16) * 0.25)) : 0;
            ASSERT_EQ(a.samples[i], x + echo) << "sample " << i << " of frame " << i / 2;
        }
    }
}

TEST(streaming, output_clipping_is_counted_as_the_samples_at_full_scale) {
    workdir w;
    const struct {
        const char* name;
        std::vector<std::string> net;
        double peak;
        const char* output;  // an AIFF the worker writes itself, read back behind it
    } rows[] = {
        {"feedback saturates", {"--tap", "250ms:0.6", "--feedback", "60"}, 0.9, "o.wav"},
        {"plain taps that wrap", {"--tap", "5ms:0.6", "--tap", "7ms:0.6"}, 0.891, "o.wav"},
        {"quiet: nothing to count", {"--tap", "250ms:0.3", "--feedback", "20"}, 0.2, "o.wav"},
        {"feedback saturates, AIFF", {"--tap", "250ms:0.6", "--feedback", "60"}, 0.9, "o.aiff"},
        {"plain taps that wrap, AIFF", {"--tap", "5ms:0.6", "--tap", "7ms:0.6", "--no-ringout"}, 0.891, "o.aiff"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writelevels(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, sine(row.peak, 100, 44100, 1.0));
        std::vector<std::string> args = row.net;  // not -q: its warnings are what is looked at
        args.push_back((w / "in.wav").string());
        args.push_back((w / row.output).string());
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio a = readaudio(w / row.output);
        std::uint64_t full = 0;
        for (std::int16_t s : a.samples) full += s == 32767 || s == -32768 ? 1 : 0;
        const auto warnings = linesof(o.err, "vaultrine: warning: ");
        if (full == 0) {
            for (const std::string& l : warnings) EXPECT_EQ(l.find("clip"), std::string::npos) << l;
        } else {
            EXPECT_TRUE(mentions(warnings, full)) << "want " << full << " of " << a.samples.size() << " in: " << o.err;
        }
    }
}

// A stereo FLAC of 20000 frames with a title, an artist and an album.
void writetagged(const fs::path& file) {
    SNDFILE* f = openwrite(file, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100);
    ASSERT_NE(f, nullptr);
    sf_set_string(f, SF_STR_TITLE, "Night Train");
    sf_set_string(f, SF_STR_ARTIST, "The Echoes");
    sf_set_string(f, SF_STR_ALBUM, "Delays");
    const auto s = widened(testsignal(20000, 2));
    sf_writef_int(f, s.data(), 20000);
    sf_close(f);
}

TEST(streaming, tags_reach_the_output_and_sox_reads_them) {
    workdir w;
    writetagged(w / "tagged.flac");
    for (const char* out : {"o.flac", "o.ogg"}) {
        SCOPED_TRACE(out);
        const outcome o = runcli({"-q", "--tap", "100ms:0.3", (w / "tagged.flac").string(), (w / out).string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        std::string tags = shell("sox --i -a " + quoted((w / out).string()));
        for (char& c : tags) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(tags.find("title=night train"), std::string::npos) << tags;
        EXPECT_NE(tags.find("artist=the echoes"), std::string::npos) << tags;
        EXPECT_NE(tags.find("album=delays"), std::string::npos) << tags;
    }
}

TEST(streaming, a_truncated_input_is_warned_and_an_error_with_strict) {
    workdir w;
    writewav(w / "full.wav", 44100, 2);
    const std::string full = slurptext(w / "full.wav");
    writefile(w / "cut.wav", full.substr(0, 100000));
    // A data chunk that claims about 4 GB.
    std::string claims = full;
    const auto data = claims.find("data");
    ASSERT_NE(data, std::string::npos);
    claims.replace(data + 4, 4, std::string("\x00\xff\xff\xff", 4));
    writefile(w / "claims.wav", claims);
    for (const char* in : {"cut.wav", "claims.wav"}) {
        SCOPED_TRACE(in);
        const outcome o = runcli({"--tap", "10ms:0.3", (w / in).string(), (w / "o.wav").string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        const auto warnings = linesof(o.err, "vaultrine: warning: ");
        ASSERT_EQ(warnings.size(), 1U) << o.err;
        // It says how much there was.
        const std::int64_t frames = std::string(in) == "cut.wav" ? (100000 - 44) / 4 : 44100;
        const audio a = readaudio(w / "o.wav");
        EXPECT_GE(a.frames, frames);
        EXPECT_NE(warnings[0].find(std::string(in)), std::string::npos) << warnings[0];

        fs::remove(w / "o.wav");
        const outcome strict = runcli({"-q", "--strict", "--tap", "10ms:0.3", (w / in).string(), (w / "o.wav").string()});
        EXPECT_EQ(strict.rc, 2);
        EXPECT_TRUE(onefailureline(strict.err));
        EXPECT_FALSE(fs::exists(w / "o.wav"));
    }
    EXPECT_EQ(w.names(), (std::set<std::string>{"full.wav", "cut.wav", "claims.wav"}));
}

// Standard input is kept whole before it is read, so a header's promise is
// checked there too: a file cut short says so on a pipe in the same words
// as by name, only with the name the user gave. The sizes a stream's writer
// leaves when it cannot know the length (ffmpeg's, sox's) promise nothing on
// a pipe.
TEST(streaming, a_piped_input_cut_short_is_told_as_the_named_one_is) {
    workdir w;
    writewav(w / "full.wav", 44100, 2);
    writeaudio(w / "full.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, widened(testsignal(8000, 1)));
    const std::string wav = slurptext(w / "full.wav");
    const auto data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    std::string unknown = wav;
    unknown.replace(data + 4, 4, std::string("\xff\xff\xff\xff", 4));
    // What sox writes to a pipe, cut short: its header holds sox's mark.
    const auto sox = [&](const std::string& type) {
        return shell("sox -n -r 44100 -c 2 -b 16 -t " + type + " - synth 1 sine 440 2>/dev/null | head -c 100000");
    };
    const struct {
        const char* name;
        std::string bytes;
        const char* told;  // after "NAME ", or "" for nothing to say on a pipe
    } rows[] = {
        {"cut.wav", wav.substr(0, 100000), "ends before its header says: it holds 567 ms of the 1.00 s it promises"},
        {"cut.aiff", slurptext(w / "full.aiff").substr(0, 6000),
         "ends before its header says: it holds 372 ms of the 1.00 s it promises"},
        {"unknown.wav", unknown, ""},
        {"sox.wav", sox("wav"), ""},
        {"sox.aiff", sox("aiff"), ""},
    };
    for (const auto& row : rows) {
        writefile(w / row.name, row.bytes);
        const std::string in = (w / row.name).string();
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (strict ? " --strict" : ""));
            const std::string options = std::string(strict ? "--strict " : "") + "--tap 10ms:0.3";
            int rc = -1;
            shell("cat " + quoted(in) + " | " + quoted(cli()) + " " + options + " - " +
                      quoted((w / "o.wav").string()) + " 2>" + quoted((w / "err").string()),
                  &rc);
            const std::string err = besidesresult(consoletext(w / "err"));
            fs::remove(w / "err");
            const bool made = fs::exists(w / "o.wav");
            fs::remove(w / "o.wav");
            if (*row.told == '\0') {
                EXPECT_EQ(rc, 0) << err;
                EXPECT_EQ(err, "");
                continue;
            }
            const std::string line = std::string(strict ? "vaultrine: " : "vaultrine: warning: ") + "- " + row.told + "\n";
            EXPECT_EQ(rc, strict ? 2 : 0) << err;
            EXPECT_EQ(err, line);
            EXPECT_EQ(made, !strict);
            // By name: the same line, with that name.
            std::vector<std::string> args = {"--tap", "10ms:0.3", in, (w / "o.wav").string()};
            if (strict) args.insert(args.begin(), "--strict");
            const outcome named = runcli(args);
            fs::remove(w / "o.wav");
            EXPECT_EQ(named.rc, rc);
            EXPECT_EQ(besidesresult(named.err), std::string(strict ? "vaultrine: " : "vaultrine: warning: ") + in + " " + row.told + "\n");
        }
    }
}

// The private directories under $TMPDIR while a run goes on: only small
// files, no audio, in a directory only the user can enter, named with the
// command's pid.
TEST(streaming, tmpdir_holds_no_audio_and_nothing_after_the_run) {
    workdir w;
    workdir tmp("vaultrine-tmp");
    std::vector<int> fine;
    for (int i = 0; i < 44100 * 20; ++i) {
        fine.push_back((i % 5000) * 1000);
        fine.push_back(-(i % 3000) * 1000);
    }
    writeaudio(w / "in24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, fine);
    std::atomic<bool> done{false};
    std::uintmax_t largest = 0;
    std::set<std::string> privates;
    bool private0700 = true;
    std::thread watch([&] {
        while (!done) {
            for (const std::string& d : namesin(tmp.dir)) {
                privates.insert(d);
                std::error_code ec;
                const auto st = fs::symlink_status(tmp.dir / d, ec);
                if (ec) continue;
                if (fs::is_directory(st) && (st.permissions() & fs::perms::all) != fs::perms::owner_all) {
                    private0700 = false;
                }
                for (const std::string& f : namesin(tmp.dir / d)) {
                    const auto s = fs::symlink_status(tmp.dir / d / f, ec);
                    if (ec || !fs::is_regular_file(s)) continue;
                    const std::uintmax_t size = fs::file_size(tmp.dir / d / f, ec);
                    if (!ec) largest = std::max(largest, size);  // it may be gone meanwhile
                }
            }
        }
    });
    launch l;
    l.args = {"-q", "--tap", "100ms:0.5", "--damp", "0.3", (w / "in24.wav").string(), (w / "o.flac").string()};
    l.env = {"TMPDIR=" + tmp.dir.string()};
    l.out = w / "stdout";
    l.err = w / "stderr";
    const pid_t pid = spawn(l);
    const int rc = waitexit(pid);
    done = true;
    watch.join();
    EXPECT_EQ(rc, 0) << slurptext(w / "stderr");
    EXPECT_LT(largest, 64U * 1024) << "a file of " << largest << " bytes in $TMPDIR";
    EXPECT_TRUE(private0700);
    for (const std::string& d : privates) EXPECT_NE(d.find(std::to_string(pid)), std::string::npos) << d;
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

TEST(streaming, nothing_is_left_in_tmpdir_after_success_failure_or_ctrl_c) {
    const struct {
        const char* name;
        std::vector<std::string> args;  // {dir} is the work directory
        std::vector<std::string> env;
        int rc;
        std::chrono::milliseconds interrupt;  // 0: none
    } rows[] = {
        {"success", {"{dir}/in.wav", "{dir}/out.flac"}, {}, 0, 0ms},
        {"output directory missing", {"{dir}/in.wav", "{dir}/none/out.wav"}, {}, 3, 0ms},
        {"input unreadable", {"{dir}/out.flac", "{dir}/o.wav"}, {}, 2, 0ms},
        {"worker refuses", {"{dir}/in.wav", "{dir}/out.wav"}, {"VAULTRINE_WORKER=/bin/false"}, 4, 0ms},
        {"Ctrl-C", {"--impulse", "--mono", "--rate", "8000", "--length", "108000s", "{dir}/out.wav"}, {}, 130, 150ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        workdir w;
        workdir tmp("vaultrine-tmp");
        writewav(w / "in.wav", 8000, 2);
        writefile(w / "out.flac", "not audio");
        const auto place = [&](std::string s) {
            const auto at = s.find("{dir}");
            return at == std::string::npos ? s : s.replace(at, 5, w.dir.string());
        };
        launch l;
        l.args = {"-q", "--tap", "10ms:0.5"};
        for (const auto& a : row.args) l.args.push_back(place(a));
        l.env = row.env;
        l.env.push_back("TMPDIR=" + tmp.dir.string());
        l.out = w / "stdout";
        l.err = w / "stderr";
        const pid_t pid = spawn(l);
        if (row.interrupt.count() > 0) {
            std::this_thread::sleep_for(row.interrupt);
            ::kill(pid, SIGINT);
        }
        EXPECT_EQ(waitexit(pid), row.rc) << slurptext(w / "stderr");
        EXPECT_TRUE(fs::is_empty(tmp.dir)) << *namesin(tmp.dir).begin();
    }
}

// The command with its standard output on a pipe, read to the end.
struct piped {
    int rc = -1;
    std::string out, err;
};

piped runpiped(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    workdir logs("vaultrine-logs");
    launch l;
    l.args = args;
    l.outfd = ::fcntl(p[1], F_DUPFD, 3);  // kept across exec; the child's own copy
    l.err = logs / "err";
    const pid_t pid = spawn(l);
    ::close(l.outfd);
    ::close(p[1]);
    piped r;
    char buf[65536];
    for (ssize_t got; (got = ::read(p[0], buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        r.out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(p[0]);
    r.rc = waitexitfor(pid, 60s);
    r.err = consoletext(logs / "err");
    return r;
}

// A pipe gets what a file gets: the header a seeking writer finishes with
// comes first, worked out from the length, and the samples follow as the
// worker makes them; FLAC and Ogg are written in order by libsndfile.
TEST(streaming, a_pipe_gets_the_bytes_a_file_gets) {
    enum alike { bytes, samples, frames };  // what the pipe's and the file's have alike
    workdir w;
    writetagged(w / "tagged.flac");
    writewav(w / "plain.wav", 20000, 2);
    writewav(w / "mono.wav", 9000, 1);
    const struct {
        const char* type;
        const char* in;
        alike same;
    } rows[] = {
        {"wav", "tagged.flac", bytes},   {"wav", "mono.wav", bytes},       {"aiff", "tagged.flac", bytes},
        {"aiff", "plain.wav", bytes},    {"caf", "tagged.flac", bytes},    {"w64", "plain.wav", bytes},
        {"rf64", "tagged.flac", bytes},  {"wavex", "tagged.flac", bytes},  {"au", "plain.wav", bytes},
        {"nist", "mono.wav", bytes},     {"voc", "plain.wav", bytes},      {"paf", "plain.wav", bytes},
        {"mat4", "plain.wav", bytes},    {"raw", "plain.wav", bytes},      {"flac", "tagged.flac", samples},
        {"mat5", "plain.wav", samples},  // its header holds the second it was made
        {"mp3", "plain.wav", frames},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " from " + row.in);
        // A ring-out of a set length: the model's would end a file at its last sound.
        const std::vector<std::string> network = {"-q", "--tap", "100ms:0.4", "--tap", "30ms:0.3", "--damp", "0.3",
                                                  "--tail", "300ms", (w / row.in).string(), "-t", row.type};
        std::vector<std::string> args = network;
        args.push_back((w / "file").string());
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        args = network;
        args.push_back("-");
        const piped p = runpiped(args);
        ASSERT_EQ(p.rc, 0) << p.err;
        const std::string file = slurptext(w / "file");
        const fs::path piped = w / (std::string("piped.") + row.type);
        writefile(piped, p.out);
        if (row.same == bytes) {
            EXPECT_EQ(p.out.size(), file.size());
            EXPECT_TRUE(p.out == file) << "the bytes differ";
        } else if (row.same == samples) {
            EXPECT_EQ(readaudio(piped).samples, readaudio(w / "file").samples);
            if (std::string(row.in) == "tagged.flac") {
                const std::string tags = shell("sox --i -a " + quoted(piped.string()));
                EXPECT_NE(tags.find("Night Train"), std::string::npos) << tags;
            }
        } else {
            // An MP3 on a pipe goes without LAME's tag frame, which its
            // encoder can only fill in by seeking back: its placeholder, a
            // frame of nothing, would sound as 1152 frames of silence. What
            // is left decodes to the file's length, the coder's delay (1105
            // frames) and the last frame's padding.
            // (No frame at 44.1 kHz is shorter than 104 bytes; a tag frame
            // has its "Info" at 36.)
            // libsndfile's reader stops a VBR stream with no Xing frame where
            // its first frame's bitrate puts the end, so the frames are
            // counted as the command decodes them (libmpg123, to the last).
            ASSERT_GE(p.out.size(), 104U);
            EXPECT_NE(p.out.substr(4, 100), std::string(100, '\0')) << "it starts with an empty frame";
            const auto decoded = [&](const fs::path& mp3) {
                const fs::path wav = w / "decoded.wav";
                const outcome d = runcli({"-q", "--tap", "1ms:0", "--no-ringout", mp3.string(), wav.string()});
                EXPECT_EQ(d.rc, 0) << d.err;
                return readaudio(wav).frames;
            };
            const std::int64_t want = readaudio(w / "file").frames;
            const std::int64_t got = decoded(piped);
            EXPECT_GE(got, want);
            EXPECT_LE(got, want + 2 * 1152) << "the file's " << want;
        }
    }
}

// Big-endian 16-bit samples in a file, with no silence to follow them, the
// worker reads where they lie; its own AIFF it writes into OUTPUT's
// temporary itself. Either way the bytes are those of the way through pipes:
// a WAV of the same samples in, standard output on a pipe out. The worker,
// started through a script, shows what it was given.
TEST(streaming, the_worker_reads_and_writes_aiff_in_place_with_the_bytes_of_the_pipes) {
    workdir w;
    writefile(w / "worker",
              "#!/bin/sh\n{ readlink /proc/$$/fd/3; readlink /proc/$$/fd/4; } >" + quoted((w / "fds").string()) +
                  "\nexec " + quoted(worker()) + " \"$@\"\n",
              fs::perms(0755));
    const struct {
        const char* name;
        int channels;
        std::size_t frames;
    } inputs[] = {{"stereo", 2, 30000}, {"mono", 1, 30000}, {"short", 2, 3000}};
    for (const auto& i : inputs) {
        const auto samples = widened(testsignal(i.frames, i.channels));
        writeaudio(w / (std::string(i.name) + ".aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, i.channels, 44100, samples);
        writeaudio(w / (std::string(i.name) + ".wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, i.channels, 44100, samples);
    }
    // Tags go into OUTPUT's header, which libsndfile writes.
    for (const char* ext : {".aiff", ".wav"}) {
        SNDFILE* f = openwrite(w / (std::string("titled") + ext),
                               (ext[1] == 'a' ? SF_FORMAT_AIFF : SF_FORMAT_WAV) | SF_FORMAT_PCM_16, 1, 44100);
        ASSERT_NE(f, nullptr);
        sf_set_string(f, SF_STR_TITLE, "Night Train");
        const auto s = widened(testsignal(30000, 1));
        sf_writef_int(f, s.data(), 30000);
        sf_close(f);
    }
    // The worker's own AIFF, whose samples stand 2 bytes into their chunk.
    ASSERT_EQ(runcli({"-q", "--tap", "10ms:0.3", (w / "stereo.wav").string(), (w / "own.aiff").string()}).rc, 0);
    const audio own = readaudio(w / "own.aiff");
    writeaudio(w / "own.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, widened(own.samples));
    const std::vector<std::string> taps = {"--tap", "100ms:0.4", "--tap", "30ms:0.3", "--damp", "0.3"};
    const std::vector<std::string> short30 = {"--tap", "30ms:0.3", "--damp", "0.3"};  // a block of 4096 frames
    const struct {
        const char* in;
        std::vector<std::string> args;
        bool readthere;  // the worker reads the input itself
        const char* out;
        bool writesthere;  // and writes OUTPUT's temporary
    } rows[] = {
        {"stereo", {"--no-ringout"}, true, "o.aiff", true},
        {"mono", {"--no-ringout"}, true, "o.aiff", true},
        {"own", {"--no-ringout"}, true, "o.aiff", true},
        // The worker's own ring-out, a block, cut to the network's.
        {"stereo", {}, true, "o.aiff", true},
        {"mono", {"--tail", "0.15s"}, true, "o.aiff", true},
        // Rings out for longer than a block: the silence is fed.
        {"stereo", {"--feedback", "60"}, false, "o.aiff", true},
        {"stereo", {"--tail", "2s"}, false, "o.aiff", true},
        // Shorter than a block: the worker's ring-out is as long as the input.
        {"short", short30, true, "o.aiff", true},
        {"short", {}, false, "o.aiff", true},
        // The worker's own ring-out cut on the way.
        {"stereo", {}, true, "o.wav", false},
        {"short", short30, true, "o.wav", false},
        {"stereo", {"--no-ringout"}, true, "o.wav", false},
        {"titled", {"--no-ringout"}, true, "o.aiff", false},
    };
    for (const auto& row : rows) {
        std::string shown = std::string(row.in) + " to " + row.out;
        for (const auto& a : row.args) shown += " " + a;
        SCOPED_TRACE(shown);
        std::vector<std::string> network = {"-q"};
        const bool owntaps = !row.args.empty() && row.args[0] == "--tap";
        if (!owntaps) network.insert(network.end(), taps.begin(), taps.end());
        network.insert(network.end(), row.args.begin(), row.args.end());
        const fs::path input = w / (std::string(row.in) + ".aiff");
        std::vector<std::string> args = network;
        args.push_back(input.string());
        args.push_back((w / row.out).string());
        const outcome o = runcli(args, {"VAULTRINE_WORKER=" + (w / "worker").string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        const std::string fds = slurptext(w / "fds");
        const auto newline = fds.find('\n');
        ASSERT_NE(newline, std::string::npos) << fds;
        const std::string source = fds.substr(0, newline);
        const std::string destination = fds.substr(newline + 1);
        EXPECT_EQ(source.rfind("pipe:", 0) != 0, row.readthere) << source;
        if (row.readthere) {
            EXPECT_EQ(fs::path(source).filename(), input.filename()) << source;
        }
        EXPECT_EQ(destination.rfind("pipe:", 0) != 0, row.writesthere) << destination;

        args = network;
        args.push_back((w / (std::string(row.in) + ".wav")).string());
        args.push_back("-t");
        args.push_back(fs::path(row.out).extension().string().substr(1));
        args.push_back("-");
        const piped p = runpiped(args);
        ASSERT_EQ(p.rc, 0) << p.err;
        const std::string file = slurptext(w / row.out);
        if (p.out.size() == file.size()) {
            EXPECT_TRUE(p.out == file) << "the bytes differ";
            continue;
        }
        // The file's ring-out ends at its last sound; the pipe's header
        // promised the planned length, silence after that sound.
        const fs::path whole = w / ("piped" + fs::path(row.out).extension().string());
        writefile(whole, p.out);
        const audio cut = readcomplete(w / row.out);
        const audio planned = readcomplete(whole);
        ASSERT_LT(cut.frames, planned.frames);
        EXPECT_TRUE(std::equal(cut.samples.begin(), cut.samples.end(), planned.samples.begin()));
        EXPECT_TRUE(std::all_of(planned.samples.begin() + static_cast<std::ptrdiff_t>(cut.samples.size()),
                                planned.samples.end(), [](std::int16_t s) { return s == 0; }));
        if (fs::path(row.out).extension() == ".aiff") {
            // The worker's own AIFF, its header made for the frames kept.
            const auto head = controller::aiffheader(cut.channels, cut.frames, 44100);
            const std::string expected = std::string(head.begin(), head.end()) +
                                         p.out.substr(head.size(), 2 + cut.samples.size() * 2);
            EXPECT_TRUE(file == expected) << "the bytes differ";
        }
    }
}

// Standard output on a file (> out.flac) is written in place, from where the
// descriptor stands, so that FLAC still gets its length and checksum; one
// opened for appending (>>) is written front to back.
TEST(streaming, standard_output_on_a_file_is_written_in_place) {
    workdir w;
    writewav(w / "in.wav", 20000, 2);
    const std::string cli = quoted(vaultrine::testing::cli()) + " -q --tap 100ms:0.4 " + quoted((w / "in.wav").string());
    const auto at = [&](const char* name) { return quoted((w / name).string()); };
    for (const char* type : {"flac", "wav", "mp3"}) {
        SCOPED_TRACE(type);
        const std::string t = type;
        ASSERT_EQ(shell(cli + " -t " + t + " " + at("file") + " && echo ok"), "ok\n");
        ASSERT_EQ(shell(cli + " -t " + t + " - >" + at("out") + " && echo ok"), "ok\n");
        // MP3s from libsndfile's LAME differ from run to run: only their samples' count is compared.
        if (t != "mp3") {
            EXPECT_TRUE(slurptext(w / "out") == slurptext(w / "file")) << "the bytes differ";
        }
        const audio file = readaudio(w / "file");
        const audio out = readaudio(w / "out");
        EXPECT_EQ(out.frames, file.frames);
    }
    // After what is already there, and followed by more.
    ASSERT_EQ(shell("{ printf head; " + cli + " -t wav -; printf tail; } >" + at("framed") + " && echo ok"), "ok\n");
    ASSERT_EQ(shell(cli + " -t wav " + at("file") + " && echo ok"), "ok\n");
    EXPECT_TRUE(slurptext(w / "framed") == "head" + slurptext(w / "file") + "tail");
    writefile(w / "appended", "head");
    ASSERT_EQ(shell(cli + " -t wav - >>" + at("appended") + " && echo ok"), "ok\n");
    EXPECT_TRUE(slurptext(w / "appended") == "head" + slurptext(w / "file"));

    // Stopped half-way, the file is left as the shell gave it.
    writefile(w / "stopped", "head");
    launch l;
    l.args = {"--impulse", "--tap", "100f:0.5", "--mono", "--rate", "8000", "--length", "108000s", "-t", "wav", "-"};
    l.outfd = ::open((w / "stopped").c_str(), O_WRONLY);
    ASSERT_EQ(::lseek(l.outfd, 4, SEEK_SET), 4);
    l.err = w / "stderr";
    const pid_t pid = spawn(l);
    ::close(l.outfd);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (fs::file_size(w / "stopped") < 100000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(fs::file_size(w / "stopped"), 100000U);
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitexitfor(pid, 20s), 130);
    EXPECT_EQ(consoletext(w / "stderr"), "vaultrine: interrupted; nothing was written\n");
    EXPECT_EQ(slurptext(w / "stopped"), "head");
}

TEST(streaming, ctrl_c_ends_the_wait_for_a_fifos_reader) {
    workdir w;
    workdir tmp("vaultrine-tmp");
    writewav(w / "in.wav", 8000, 2);
    ASSERT_EQ(::mkfifo((w / "out.fifo").c_str(), 0600), 0);
    launch l;
    l.args = {"-q", "--tap", "10ms:0.5", (w / "in.wav").string(), "-t", "wav", (w / "out.fifo").string()};
    l.env = {"TMPDIR=" + tmp.dir.string()};
    l.err = w / "stderr";
    const pid_t pid = spawn(l);
    // Until it waits in open() for a reader (where the kernel does not
    // say, a while is as good).
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (slurptext(wchan) != "wait_for_partner" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitexitfor(pid, 20s), 130);
    EXPECT_EQ(consoletext(w / "stderr"), "vaultrine: interrupted; nothing was written\n");
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

// The command writing w/in.wav as a WAV into `fifo` (made here), in a
// group of its own, and the first 64 KiB it gave the reader, whose end is
// left open in `fd` (-1 when it could not be opened).
pid_t echointofifo(const workdir& w, const workdir& tmp, const fs::path& fifo, int& fd, std::string& first) {
    fd = -1;
    if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
    launch l;
    l.args = {"-q", "--tap", "100ms:0.5", "--no-ringout", (w / "in.wav").string(), "-t", "wav", fifo.string()};
    l.env = {"TMPDIR=" + tmp.dir.string()};
    l.err = w / "stderr";
    l.owngroup = true;
    const pid_t pid = spawn(l);
    fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    while (fd >= 0 && first.size() < 65536) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        first.append(buf, static_cast<std::size_t>(got));
    }
    return pid;
}

// An OUTPUT that is a FIFO: its reader has the header and the first samples
// while the worker is still at work, and nothing of it waits in $TMPDIR.
// When the reader stops taking it, Ctrl-C still ends the run at once.
TEST(streaming, a_fifo_is_written_while_the_worker_runs_and_a_stop_ends_it) {
    workdir w;
    workdir tmp("vaultrine-tmp");
    writewav(w / "in.wav", 44100 * 60, 2);
    const fs::path fifo = w / "out.fifo";
    int fd = -1;
    std::string first;
    const pid_t pid = echointofifo(w, tmp, fifo, fd, first);
    ASSERT_GT(pid, 0);
    ASSERT_GE(fd, 0);
    ASSERT_GE(first.size(), 44U);
    // The header already holds the whole length.
    const auto word = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(first[at])) | std::uint32_t(std::uint8_t(first[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(first[at + 2])) << 16 | std::uint32_t(std::uint8_t(first[at + 3])) << 24;
    };
    EXPECT_EQ(first.substr(0, 4), "RIFF");
    EXPECT_EQ(word(4), 44100U * 60 * 4 + 36);
    // Its worker still runs, and the command holds no file in $TMPDIR but its private directory's own.
    bool worker = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
            worker = worker || ppid == pid;
        }
    }
    EXPECT_TRUE(worker);
    std::uintmax_t largest = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const fs::path to = fs::read_symlink(e.path(), ec);
        if (ec || to.string().rfind(tmp.dir.string(), 0) != 0) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            largest = std::max<std::uintmax_t>(largest, static_cast<std::uintmax_t>(st.st_size));
        }
    }
    EXPECT_LT(largest, 64U * 1024) << "a file of " << largest << " bytes in $TMPDIR";
    // The reader takes no more; Ctrl-C.
    ::kill(-pid, SIGINT);
    EXPECT_EQ(waitexitfor(pid, 20s, true), 130);
    ::close(fd);
    EXPECT_EQ(consoletext(w / "stderr"), "vaultrine: interrupted; " + fifo.string() + " is cut short\n");
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

// Ctrl-C the moment a FIFO's reader has stopped taking the output: the
// writer may be about to begin a write, where one wake is lost. Run after
// run, each ends with 130 (the race lost the wake in about 1 run of 30).
TEST(streaming, ctrl_c_ends_a_run_whose_reader_stopped_every_time) {
    workdir w;
    workdir tmp("vaultrine-tmp");
    writewav(w / "in.wav", 44100 * 20, 2);
    for (int run = 0; run < 24; ++run) {
        SCOPED_TRACE(run);
        const fs::path fifo = w / ("out" + std::to_string(run) + ".fifo");
        int fd = -1;
        std::string first;
        const pid_t pid = echointofifo(w, tmp, fifo, fd, first);
        ASSERT_GT(pid, 0);
        ASSERT_GE(fd, 0);
        ::kill(-pid, SIGINT);
        EXPECT_EQ(waitexitfor(pid, 10s, true), 130);
        ::close(fd);
        EXPECT_EQ(consoletext(w / "stderr"), "vaultrine: interrupted; " + fifo.string() + " is cut short\n");
    }
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

}  // namespace
}  // namespace vaultrine::testing
