// The real `vaultrine` and `vaultrine-worker`, on audio files made here and
// read back by libsndfile and by sox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "controller/aiff.h"
#include "controller/controller.h"
#include "support/command.h"
#include "support/inprocess.h"
#include "support/model.h"

namespace vaultrine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The samples the real worker writes for a job composed here by hand. This
// build's worker, whose job format the job is in: the reference a command
// under test (VAULTRINE_TEST_CLI) is held to.
std::vector<std::int16_t> workeroutput(controller::job job, const std::vector<std::int16_t>& input) {
    // Runs the worker without the command: the samples go to src.raw, the job names that file and
    // dst.aiff, and the worker is started on the exchange's directory once source, job and status
    // file are in place. The caller sets the parameters, datalen included, and the taps; source
    // and destination are added here to a copy, so a caller can use its job again for another
    // input.
    controller::exchange x;
    // The bytes bigendian() returns live until the end of this statement, within which the string
    // copies them. The unnamed stream is closed there as well, so the file is complete before the
    // worker opens it. Sizes are in bytes: 6000 samples make 12000.
    std::ofstream(x.dir() / "src.raw", std::ios::binary) << std::string(
        reinterpret_cast<const char*>(bigendian(input).data()), input.size() * 2);
    job.source((x.dir() / "src.raw").string(), 0, static_cast<std::int32_t>(input.size() * 2));
    job.destination((x.dir() / "dst.aiff").string());
    x.writejob(job.bytes());
    controller::statusfile status = x.createstatus(START);
    controller::workerprocess w(VAULTRINE_WORKER_PATH, x.dir());
    EXPECT_EQ(w.wait(), 0);
    EXPECT_EQ(status.text(), "Finished");
    const std::string d = slurptext(x.dir() / "dst.aiff");
    // The first 56 bytes are passed over and the rest read as big-endian samples. A shorter file
    // gives no samples, as the unsigned d.size() - 56 would otherwise wrap around to a huge
    // length.
    if (d.size() < 56) return {};
    return frombigendian(reinterpret_cast<const std::uint8_t*>(d.data()) + 56, d.size() - 56);
}

// The command has to turn its options into the very job worked out by hand below. The worker's
// result for that job is first compared with the model's, so a disagreement between those two is
// seen apart from one in the command's own job or file handling. The AIFF is then read by
// libsndfile and, independently, by sox.
TEST(command, wav_in_aiff_out_matches_the_hand_made_job) {
    workdir w;
    const auto input = testsignal(3000, 2);
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, widened(input));
    // A tail of one block, fed to the worker as silence, is the worker's own ring-out.
    const outcome o = runcli({"-q", "--tap", "10ms:0.5", "--tap", "3ms:0.3,5ms:-0.2:x", "--cross", "30", "--damp",
                              "0.25", "--dry", "80", "--tail", "512f", (w / "in.wav").string(),
                              (w / "out.aiff").string()});
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "");

    // 10 ms at 22050 Hz is 221 frames, 442 samples; 3 ms 66 frames; 5 ms 110
    // frames crossing onto the left: 2 x 110 - 1. The longest goes last.
    controller::job job;
    // dcdiv is a tenth of the sample rate, 22050 / 10, just as the 8000 Hz jobs further down have
    // 800. An entry of job.taps holds the left delay and gain, then the right ones, with delays
    // counted in interleaved samples. The pair of 3 and 5 ms comes first although it was the
    // second --tap.
    job.p.stereoin = job.p.stereoout = 1;
    job.p.tail = 1;
    job.p.cross = 30;
    job.p.damp = 0.25F;
    job.p.dry = 80;
    job.p.dcdiv = 2205.0F;
    job.taps = {{132, 0.3F, 219, -0.2F}, {442, 0.5F, 442, 0.5F}};
    // The tail is no part of datalen: that counts the 12000 bytes of input, while the 512 frames
    // after them come from p.tail. The output must therefore have 3512 frames.
    const std::int64_t frames = 3000 + 512;
    job.p.datalen = static_cast<std::int32_t>(input.size() * 2);
    const auto expected = workeroutput(job, input);
    EXPECT_EQ(expected, modeloutput(job.p, job.taps, input));

    const audio a = readaudio(w / "out.aiff");
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.rate, 22050);
    EXPECT_EQ(a.frames, frames);
    EXPECT_EQ(a.samples, expected);

    // sox, reading on its own.
    const std::string file = (w / "out.aiff").string();
    EXPECT_EQ(shell("sox --i -c " + file), "2\n");
    EXPECT_EQ(shell("sox --i -r " + file), "22050\n");
    EXPECT_EQ(shell("sox --i -s " + file), std::to_string(frames) + "\n");
    // -B asks sox for big-endian samples, the order that frombigendian() takes apart, whatever the
    // byte order of the machine.
    const std::string raw = shell("sox " + file + " -t raw -e signed-integer -b 16 -B - 2>/dev/null");
    EXPECT_EQ(frombigendian(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), expected);
    EXPECT_EQ(w.names(), (std::set<std::string>{"in.wav", "out.aiff"}));
}

// Feeds one signal through many containers and holds the results to a single base render. The
// network has --no-dither because dither would alter the samples of the 24-bit rows, and a tail
// given in frames so that the length is known: 2500 + 1024 = 3524.
TEST(command, input_and_output_formats_give_the_same_samples) {
    workdir w;
    const auto input = testsignal(2500, 2);
    const std::vector<std::string> network = {"--tap", "7ms:0.4", "--tap", "2ms:0.6:x", "--feedback", "30",
                                              "--damp", "0.1", "--tail", "1024f", "--no-dither"};
    const auto run = [&](const std::string& in, const std::string& out) {
        std::vector<std::string> args = network;
        args.push_back((w / in).string());
        args.push_back((w / out).string());
        return runcli(args);
    };
    writeaudio(w / "base.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, widened(input));
    ASSERT_EQ(run("base.wav", "base.aiff").rc, 0);
    const audio base = readaudio(w / "base.aiff");
    EXPECT_EQ(base.frames, 2500 + 1024);

    // 24-bit values whose low byte rounds away: -127..127 around each 16-bit
    // sample, never the half step, where rounding goes to the even neighbour.
    std::vector<int> fine = widened(input);
    // The shift puts the offset into the byte just below the 16-bit sample. At i = 0 it is -127 x
    // 256 = -32512, short of 32768, half a 16-bit step, so rounding returns the plain sample. As
    // 37 and 255 share no factor, any 255 samples in a row meet each offset once.
    for (std::size_t i = 0; i < fine.size(); ++i) fine[i] += static_cast<int>((i * 37 % 255) - 127) << 8;
    // `exact` asks for the base render's samples and `note` for the message that the input was
    // rounded. They are separate because a 24-bit file is told as rounded and still ends up exact.
    // A `format` of 0 means that no input is written: that row reads base.wav again.
    const struct {
        const char* name;
        const char* in;
        int format;
        std::vector<int> samples;
        const char* out;
        bool exact;
        bool note;
    } rows[] = {
        {"16-bit AIFF, read in place", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, widened(input), "o.aiff", true, false},
        {"little-endian AIFC", "in.aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, widened(input), "o.wav",
         true, false},
        {"W64", "in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, widened(input), "o.aiff", true, false},
        {"RF64", "in.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, widened(input), "o.wav", true, false},
        {"WAVEX", "inx.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, widened(input), "o.wav", true, false},
        {"big-endian CAF", "in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, widened(input), "o.wav", true,
         false},
        {"little-endian CAF", "inle.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, widened(input), "o.aiff",
         true, false},
        {"AU", "in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, widened(input), "o.wav", true, false},
        {"16-bit FLAC to FLAC", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, widened(input), "o.flac", true, false},
        {"24-bit WAV, rounded", "in24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, fine, "o.aiff", true, true},
        {"24-bit FLAC, rounded", "in24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, fine, "o.aiff", true, true},
        {"16-bit ALAC, lossless", "inalac.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, widened(input), "o.wav", true, false},
        {"24-bit ALAC, rounded", "inalac24.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_24, fine, "o.aiff", true, true},
        {"float WAV", "inf.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, widened(input), "o.aiff", false, true},
        {"Ogg Vorbis out", "base.wav", 0, {}, "o.ogg", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.format != 0) writeaudio(w / row.in, row.format, 2, 44100, row.samples);
        const outcome o = run(row.in, row.out);
        ASSERT_EQ(o.rc, 0) << o.err;
        // Compared as two booleans, so a note where none is due fails just as a missing one does.
        EXPECT_EQ(o.err.find("rounded to 16 bits") != std::string::npos, row.note) << o.err;
        const audio a = readaudio(w / row.out);
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.rate, 44100);
        EXPECT_EQ(a.frames, base.frames);
        if (row.exact) {
            EXPECT_EQ(a.samples, base.samples);
        }
        // Several rows write o.wav or o.aiff; removing the file keeps a later row from reading
        // this result.
        fs::remove(w / row.out);
    }
}

// A float file's NaN samples are taken as silence and told with their count
// (an error under --strict, which writes nothing); its infinities clip to
// full scale and count among the input's clipped samples. So the file reads
// as the same one with 0 and +-2 in their places, single or in a batch.
TEST(command, nan_in_a_float_input_is_silence_told_and_refused_under_strict) {
    workdir w;
    // Writes one waveform whose odd samples come from the caller, so that the NaN file and its
    // reference differ nowhere else: three samples including the very last, and two neighbours of
    // opposite sign. The ASSERT_ macros return from this lambda, not from the test around it.
    const auto writefloat = [&](const fs::path& file, float nan, float inf) {
        std::vector<float> x(4000);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.25F * std::sin(static_cast<float>(i) * 0.3F);
        x[100] = x[1000] = x[3999] = nan;
        x[2000] = inf;
        x[2001] = -inf;
        SNDFILE* f = openwrite(file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size())), static_cast<sf_count_t>(x.size()));
        sf_close(f);
    };
    fs::create_directories(w / "ref");
    writefloat(w / "nan.wav", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity());
    // 2 lies beyond full scale and so clips to the same value as an infinity, and 0 is silence.
    // The render of this file is what the one with NaN must give, byte for byte.
    writefloat(w / "ref" / "nan.wav", 0.0F, 2.0F);
    // Rounded, not dithered: dither would move the zeros standing for NaN.
    const std::vector<std::string> net = {"--tap", "50ms:0.5", "--no-dither"};
    ASSERT_EQ(runcli({"--tap", "50ms:0.5", "--no-dither", (w / "ref" / "nan.wav").string(), (w / "ref.wav").string()}).rc, 0);
    const std::string nans = "nan.wav has NaN (not a number) in 3 of 4000 samples (0.075 %)";
    // IN, OUT and DIR are placeholders filled in row by row. Under --strict a row has no `out`,
    // its code is 2, and the same sentence comes as an error: without the word "warning" and
    // without the closing words on silence.
    const struct {
        const char* name;
        std::vector<std::string> args;  // after the network
        const char* out;                // what it writes, if it does
        int rc;
        const char* says;               // before the NaN line
        const char* then;               // after it
    } rows[] = {
        {"one file", {"IN", "OUT"}, "out.wav", 0, "vaultrine: warning: ", ": taken as silence"},
        {"a batch", {"IN", "-o", "DIR"}, "dir/nan.wav", 0, "vaultrine: IN: warning: ", ": taken as silence"},
        {"one file, --strict", {"--strict", "IN", "OUT"}, nullptr, 2, "vaultrine: ", ""},
        {"a batch, --strict", {"--strict", "IN", "-o", "DIR"}, nullptr, 2, "vaultrine: IN: ", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = net;
        for (const std::string& a : row.args) {
            args.push_back(a == "IN" ? (w / "nan.wav").string() : a == "OUT" ? (w / "out.wav").string()
                                                          : a == "DIR" ? (w / "dir").string() : a);
        }
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, row.rc) << o.err;
        std::string says = row.says;
        // A batch names the input at the head of the line and again in the sentence. This
        // replacement gives the first path; the directory put before `nans` below gives the
        // second.
        if (const auto at = says.find("IN"); at != std::string::npos) says.replace(at, 2, (w / "nan.wav").string());
        const std::string line = says + w.dir.string() + "/" + nans + row.then;
        const std::vector<std::string> told = linesof(o.err, line);
        EXPECT_EQ(told.size(), 1U) << o.err;
        if (!told.empty()) {
            // The whole line is compared, so extra words after the percentage would fail the
            // strict rows.
            EXPECT_EQ(told[0], line);
        }
        if (row.out != nullptr) {
            EXPECT_EQ(linesof(o.err, says + "the input clips: 2 of 4000 samples").size(), 1U) << o.err;
            // The comparison sits inside EXPECT_TRUE, so a failure does not print the bytes of two
            // WAV files.
            EXPECT_TRUE(slurptext(w / row.out) == slurptext(w / "ref.wav"));
        } else {
            EXPECT_FALSE(fs::exists(w / "out.wav"));
            // The batch's directory may or may not have been made before the refusal; what counts
            // is that it holds nothing.
            EXPECT_TRUE(!fs::exists(w / "dir") || fs::is_empty(w / "dir"));
        }
        fs::remove(w / "out.wav");
        fs::remove_all(w / "dir");
    }
}

// Holds --impulse to the model in its test mode, which is given no input samples. One row is a
// mono network with feedback and damping, the other a stereo one whose echoes change sides.
TEST(command, impulse_renders_the_worker_test_mode) {
    workdir w;
    // In interleaved samples a crossing tap of 20 frames lands one sample further from the left
    // channel, 2 x 20 + 1 = 41, and one nearer from the right, 2 x 20 - 1 = 39. Mono delays are
    // plain frames with nothing on the right. Taps are listed by delay, so 37 stands before 100
    // against the order of the options.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int stereo;
        std::vector<echotap> taps;
        std::int32_t frames;
    } rows[] = {
        {"mono feedback", {"--tap", "100f:0.5", "--tap", "37f:-0.3", "--feedback", "40", "--damp", "0.2", "--mono",
                           "--rate", "8000", "--length", "1000f"},
         0, {{37, -0.3F, 0, 0}, {100, 0.5F, 0, 0}}, 1000},
        {"stereo ping-pong", {"--tap", "20f:0.5:x", "--rate", "8000", "--length", "64f"}, 1, {{41, 0.5F, 39, 0.5F}}, 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"-q", "--impulse"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back((w / "imp.wav").string());
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        jobparams p{};
        p.testmode = 1;
        p.stereoin = p.stereoout = row.stereo;
        p.dry = 100;
        // Feedback and damping are options of the mono row alone, hence the choice by `stereo`.
        // datalen is the length asked for in bytes: 1000 x 2 x 1 = 2000 for the mono row and 64 x
        // 2 x 2 = 256 for the stereo one.
        p.feedback = row.stereo ? 0 : 40;
        p.damp = row.stereo ? 0.0F : 0.2F;
        p.dcdiv = 800.0F;
        p.datalen = row.frames * 2 * (row.stereo + 1);
        const audio a = readaudio(w / "imp.wav");
        EXPECT_EQ(a.rate, 8000);
        EXPECT_EQ(a.channels, row.stereo + 1);
        EXPECT_EQ(a.frames, row.frames);
        EXPECT_EQ(a.samples, modeloutput(p, row.taps, {}));
        if (row.stereo) {
            // Index 6 is the left sample of frame 3, at two samples a frame.
            EXPECT_EQ(a.samples.at(6), 28000);  // the burst, on both sides
        }
    }
    // A length of 100 frames ends where the network's one echo would begin, so it is refused as a
    // usage error. The message gives the least length in milliseconds although delay and length
    // were both given in frames.
    const outcome shortone = runcli({"--impulse", "--mono", "--tap", "100f", "--length", "100f", (w / "imp.wav").string()});
    EXPECT_EQ(shortone.rc, 1);
    EXPECT_NE(shortone.err.find("too short: at least 3 ms for this network"), std::string::npos) << shortone.err;
}

// --burst puts the worker's burst into one input channel: each side's
// echoes, ping-pong ones included, are seen apart.
TEST(command, impulse_burst_goes_into_one_channel) {
    // The model's test mode is not used here. The burst is laid by hand into one channel of an
    // otherwise silent input and passed to the model as ordinary samples; --burst must give the
    // same output.
    workdir w;
    const std::int16_t burst[16] = {2048, 8192,   15000,  28000,  32000,  25000,  17000,  4096,
                                    0,    -3000,  -10000, -23000, -30000, -24000, -12000, -5000};
    const std::vector<echotap> taps = {{41, 0.5F, 39, 0.5F}};  // 20f:0.5:x, each side onto the other
    for (const int side : {0, 1}) {
        SCOPED_TRACE(side == 0 ? "left" : "right");
        const outcome o = runcli({"-q", "--impulse", "--burst", side == 0 ? "left" : "right", "--tap", "20f:0.5:x",
                                  "--rate", "8000", "--length", "64f", (w / "imp.wav").string()});
        ASSERT_EQ(o.rc, 0) << o.err;
        jobparams p{};
        p.stereoin = p.stereoout = 1;
        p.dry = 100;
        p.dcdiv = 800.0F;
        p.datalen = 64 * 4;
        std::vector<std::int16_t> in(64 * 2, 0);
        // Frame f's sample for this side is at 2f + side, so the other channel stays silent. The
        // 64 frames of two 16-bit samples are the 64 x 4 = 256 bytes of datalen.
        for (int f = 0; f < 16; ++f) in[static_cast<std::size_t>(2 * f + side)] = burst[f];
        const audio a = readaudio(w / "imp.wav");
        ASSERT_EQ(a.frames, 64);
        EXPECT_EQ(a.samples, modeloutput(p, taps, in));
        // burst[3], 28000, is followed through the network: delayed by 20 frames at a gain of 0.5
        // it returns as 14000 in frame 23, at index 2 x 23 + 1 = 47 for a burst on the left and 46
        // for one on the right. The checks for 0 show that neither burst nor echo leaks to the
        // wrong side.
        EXPECT_EQ(a.samples.at(2 * 3 + side), 28000);  // the burst, on its side
        EXPECT_EQ(a.samples.at(2 * 3 + 1 - side), 0);
        EXPECT_EQ(a.samples.at(2 * (20 + 3) + 1 - side), 14000);  // its echo, on the other side
        EXPECT_EQ(a.samples.at(2 * (20 + 3) + side), 0);
    }
    // Both is the worker's own burst, byte for byte.
    ASSERT_EQ(runcli({"-q", "--impulse", "--burst", "both", "--tap", "250ms:0.5", "--feedback", "40", "--length", "1s",
                      (w / "both.wav").string()}).rc, 0);
    // The same network without --burst, so the two files show that "both" is the default.
    ASSERT_EQ(runcli({"-q", "--impulse", "--tap", "250ms:0.5", "--feedback", "40", "--length", "1s",
                      (w / "own.wav").string()}).rc, 0);
    EXPECT_EQ(slurptext(w / "both.wav"), slurptext(w / "own.wav"));
    // Refused: a mono impulse, an INPUT's render, another word.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {{"--impulse", "--mono", "--burst", "left"}, "--burst left needs two input channels: the impulse is mono here"},
        {{"--burst", "left", (w / "in.wav").string()}, "--burst applies to --impulse only"},
        {{"--impulse", "--burst", "up"}, "--burst takes left, right or both, not 'up'"},
    };
    // Written before the first refusal is run, so that a missing input cannot be the reason the
    // second row fails.
    writewav(w / "in.wav", 100, 2);
    for (const auto& row : refusals) {
        std::vector<std::string> args = row.args;
        // A valid tap goes in front of the row's options, so that the lack of a network is not
        // what gets refused.
        args.insert(args.begin(), {"--tap", "10ms"});
        args.push_back((w / "x.wav").string());
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.err, "vaultrine: " + row.says + "\n");
    }
    EXPECT_FALSE(fs::exists(w / "x.wav"));
}

TEST(command, a_preset_with_an_override_is_that_network) {
    workdir w;
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, widened(testsignal(4000, 1)));
    const std::string in = (w / "in.wav").string();
    // --dry stands before --preset here and after it in the --show run below, so the override has
    // to hold in either order. b.wav spells the same network out by hand. c.wav is the preset left
    // alone: it must differ, or --dry would have had no effect on a.wav.
    ASSERT_EQ(runcli({"-q", "--dry", "50", "--preset", "slapback", in, (w / "a.wav").string()}).rc, 0);
    ASSERT_EQ(runcli({"-q", "--tap", "110ms:0.45", "--damp", "0.15", "--dry", "50", in, (w / "b.wav").string()}).rc, 0);
    ASSERT_EQ(runcli({"-q", "--preset", "slapback", in, (w / "c.wav").string()}).rc, 0);
    EXPECT_EQ(readaudio(w / "a.wav").samples, readaudio(w / "b.wav").samples);
    EXPECT_NE(readaudio(w / "a.wav").samples, readaudio(w / "c.wav").samples);
    EXPECT_EQ(readaudio(w / "a.wav").channels, 1);

    const outcome shown = runcli({"--preset", "slapback", "--dry", "50", "--show", in});
    EXPECT_EQ(shown.rc, 0);
    EXPECT_NE(shown.out.find("dry 50 %"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("110 ms at 0.45"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("ldelay"), std::string::npos) << shown.out;  // the worker's units only with -v
    const outcome verbose = runcli({"--preset", "slapback", "--show", "-v", in});
    // A mono file has one sample to a frame, so 0.110 x 16000 = 1760 is not doubled as it would be
    // in a stereo job.
    EXPECT_NE(verbose.out.find("ldelay      1760"), std::string::npos) << verbose.out;  // 110 ms at 16 kHz
    EXPECT_NE(runcli({"--list-presets"}).out.find("pingpong"), std::string::npos);
}

// A preset file nested 300,000 levels deep crashed the command (SIGSEGV).
TEST(command, a_deeply_nested_preset_is_a_usage_error_of_one_line) {
    // Two shapes of nesting are tried: lists within lists, and objects whose one member is the
    // next object, closed around a 1. Both are well-formed JSON, so the depth is the one thing
    // there is to refuse.
    workdir w;
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, widened(testsignal(4000, 1)));
    const int deep = 300000;
    const std::string rows[] = {
        "{\"taps\": [" + std::string(deep, '[') + std::string(deep, ']') + "]}",
        [&] {
            std::string s = "{\"taps\": ";
            for (int i = 0; i < deep; ++i) s += "{\"a\":";
            return s + "1" + std::string(deep, '}') + "}";
        }(),
    };
    for (const std::string& text : rows) {
        writefile(w / "deep.json", text);
        const outcome o = runcli({"--preset", (w / "deep.json").string(), (w / "in.wav").string(), (w / "out.wav").string()});
        EXPECT_EQ(o.rc, 1) << o.err;
        EXPECT_EQ(o.err, "vaultrine: " + (w / "deep.json").string() + ":1: lists and objects nest deeper than 64 levels\n");
        EXPECT_FALSE(fs::exists(w / "out.wav"));
    }
}

TEST(command, failures_are_one_line_with_their_code_and_touch_nothing) {
    // Execute permission for the small shell scripts that some rows put in the worker's place.
    const auto exec = fs::perms::owner_all;
    // `prepare` can replace the good input, put a file or directory in the way, or add a script to
    // run as the worker. The codes sort the failures: 1 for the command line, 2 for the input, 3
    // for the output and 4 for the worker. `says` is a part of the message, not the whole line.
    const struct {
        const char* name;
        std::function<void(const workdir&)> prepare;
        std::vector<std::string> args;  // {dir} stands for the work directory
        std::vector<std::string> env;
        int rc;
        const char* says;
    } rows[] = {
        {"unreadable input", [](const workdir& w) { writefile(w / "in.wav", "this is no audio"); },
         {"{dir}/in.wav", "{dir}/out.wav"}, {}, 2, "cannot read"},
        {"missing input", [](const workdir&) {}, {"{dir}/none.wav", "{dir}/out.wav"}, {}, 2, "No such file"},
        {"three channels",
         [](const workdir& w) {
             writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 8000, widened(testsignal(100, 3)));
         },
         {"{dir}/in.wav", "{dir}/out.wav"}, {}, 2, "has 3 channels"},
        {"output directory missing", [](const workdir&) {}, {"{dir}/in.wav", "{dir}/nodir/out.wav"}, {}, 3,
         "cannot write in"},
        {"output directory unwritable, even for root", [](const workdir&) {}, {"{dir}/in.wav", "/proc/out.wav"}, {}, 3,
         "cannot write in /proc"},
        {"output directory is a file", [](const workdir& w) { writefile(w / "file", ""); },
         {"{dir}/in.wav", "{dir}/file/out.wav"}, {}, 3, "cannot write in"},
        {"OUTPUT is a directory", [](const workdir& w) { fs::create_directory(w / "dir.wav"); },
         {"{dir}/in.wav", "{dir}/dir.wav"}, {}, 3, "is a directory"},
        {"plot directory missing", [](const workdir&) {}, {"--plot", "{dir}/nodir/p.svg", "{dir}/in.wav", "{dir}/out.wav"},
         {}, 3, "cannot write in"},
        {"unknown output extension", [](const workdir&) {}, {"{dir}/in.wav", "{dir}/out.xyz"}, {}, 3,
         "cannot tell a format"},
        {"a container without 16-bit PCM", [](const workdir&) {}, {"{dir}/in.wav", "-t", "xi", "{dir}/out.xi"}, {}, 3,
         "holds no 16-bit PCM"},
        // Not a format of ours: libsndfile would put its resource fork, "._",
        // in the current directory.
        {"Sound Designer 2 output", [](const workdir&) {}, {"{dir}/in.wav", "{dir}/out.sd2"}, {}, 3,
         "cannot tell a format"},
        {"Sound Designer 2 by type", [](const workdir&) {}, {"{dir}/in.wav", "-t", "sd2", "-"}, {}, 1,
         "takes a format name"},
        {"unknown option", [](const workdir&) {}, {"--frobnicate", "{dir}/in.wav", "{dir}/out.wav"}, {}, 1,
         "frobnicate"},
        {"bad tap", [](const workdir&) {}, {"--tap", "250", "{dir}/in.wav", "{dir}/out.wav"}, {}, 1, "'250'"},
        {"no worker", [](const workdir&) {}, {"{dir}/in.wav", "{dir}/out.wav"}, {"VAULTRINE_WORKER=/nonexistent"}, 4,
         "cannot find the worker"},
        {"worker refuses the job",
         [=](const workdir& w) {
             writefile(w / "worker", "#!/bin/sh\necho 'Could not open the tempfile!'\nexit 20\n", exec);
         },
         {"{dir}/in.wav", "{dir}/out.wav"}, {"VAULTRINE_WORKER={dir}/worker"}, 4,
         "the worker refused the job: Could not open the tempfile!"},
        {"worker dies without FIN", [=](const workdir& w) { writefile(w / "worker", "#!/bin/sh\nkill -9 $$\n", exec); },
         {"{dir}/in.wav", "{dir}/out.wav"}, {"VAULTRINE_WORKER={dir}/worker"}, 4,
         "without finishing the job (killed by signal 9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        workdir w;
        writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, widened(testsignal(500, 1)));
        // An earlier result with known content: a failing run that opened it for writing would
        // leave something other than "keep". It comes before prepare(), as does the good input, so
        // that a row may overwrite either.
        writefile(w / "out.wav", "keep");
        row.prepare(w);
        // Taken after prepare(), so that the files a row adds are expected and a name that turns
        // up later is a leftover of the run.
        const auto before = w.names();
        const auto place = [&](std::string s) {
            // Replaces the first {dir}, which is 5 characters long; no string in the table holds
            // more than one.
            const auto at = s.find("{dir}");
            return at == std::string::npos ? s : s.replace(at, 5, w.dir.string());
        };
        std::vector<std::string> args = {"--tap", "10ms:0.5"};
        for (const auto& a : row.args) args.push_back(place(a));
        launch l;
        l.args = args;
        for (const auto& e : row.env) l.env.push_back(place(e));
        l.cwd = w.dir.string();  // where a failure might leave something
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, row.rc);
        EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
        // The prefix at the very start and one line break in the whole text: the message is a
        // single line of the command's own, with nothing from the worker or a library beside it.
        EXPECT_EQ(o.err.rfind("vaultrine: ", 0), 0U) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(slurptext(w / "out.wav"), "keep");
        EXPECT_EQ(w.names(), before);
    }
}

// Little- and big-endian fields of a header written by hand.
std::string le(std::uint64_t v, int bytes) {
    // Lowest byte first: le(44100, 4) takes 0xAC44 apart into 44 AC 00 00. A value wider than
    // `bytes` loses its upper part.
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}
std::string be(std::uint64_t v, int bytes) {
    // The same bytes from the top down: be(44100, 4) gives 00 00 AC 44.
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// A mono 16-bit WAV of `frames` frames of silence whose header claims `rate`.
std::string wavclaiming(std::uint32_t rate, std::uint32_t frames) {
    // The size after RIFF counts what follows it: 4 for WAVE, 24 for the fmt chunk with its header
    // and 8 for the header of data make 36, so 100 frames give 236. The byte rate is multiplied in
    // 64 bits, as twice a large 32-bit rate could wrap around before le() takes its four bytes.
    return "RIFF" + le(36 + 2 * frames, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
           le(2ULL * rate, 4) + le(2, 2) + le(16, 2) + "data" + le(2 * frames, 4) + std::string(2 * frames, '\0');
}

// The same as an AIFF, its rate an 80-bit extended float, as AIFF has it.
std::string aiffclaiming(double rate, std::uint32_t frames) {
    // The extended format stores its leading 1 as a bit of its own and biases the exponent by
    // 16383. For 768000, frexp gives m = 0.732 and e = 20: the exponent field is 16383 + 19 =
    // 16402. m x 2^64 lies from 2^63 up to but not including 2^64, so its top bit is set and it
    // fits the 8 bytes.
    int e = 0;
    const double m = std::frexp(rate, &e);  // rate = m 2^e, m in [0.5, 1)
    const std::string extended = be(static_cast<std::uint64_t>(16383 + e - 1), 2) +
                                 be(static_cast<std::uint64_t>(std::ldexp(m, 64)), 8);
    // COMM's 18 bytes are 2 + 4 + 2 + 10, the last for the rate. SSND counts 8 bytes for its two
    // zero fields ahead of the samples, and FORM counts the 4 letters of AIFF and both chunks.
    // With two bytes a frame the chunks have even sizes and need no padding.
    const std::string comm = "COMM" + be(18, 4) + be(1, 2) + be(frames, 4) + be(16, 2) + extended;
    const std::string ssnd = "SSND" + be(8 + 2 * frames, 4) + be(0, 4) + be(0, 4) + std::string(2 * frames, '\0');
    return "FORM" + be(4 + comm.size() + ssnd.size(), 4) + "AIFF" + comm + ssnd;
}

// A header may claim any rate: beyond what --rate takes, the input is refused
// in Hz before the ring-out model is sized by it.
TEST(command, a_sample_rate_beyond_audio_is_refused_in_hz) {
    // 768000 and 768001 are the two sides of the limit, in Hz. The rows at the limit must render
    // and keep their rate, which shows that it is passed on as it is and not lowered to something
    // smaller.
    const struct {
        const char* name;
        std::string bytes;
        int rc;
        const char* says;  // after "vaultrine: PATH"; "" for a run that is done
    } rows[] = {
        {"in.wav", wavclaiming(400000000, 100), 2, " has a sample rate of 400000000 Hz; vaultrine takes at most 768000 Hz"},
        {"in.wav", wavclaiming(768001, 100), 2, " has a sample rate of 768001 Hz; vaultrine takes at most 768000 Hz"},
        {"in.wav", wavclaiming(768000, 100), 0, ""},
        // libsndfile reads a rate beyond its integers as 800 MHz.
        {"in.aiff", aiffclaiming(2.2e63, 100), 2, " has a sample rate of 800000000 Hz; vaultrine takes at most 768000 Hz"},
        {"in.aiff", aiffclaiming(768000, 100), 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.says);
        workdir w;
        writefile(w / row.name, row.bytes);
        const std::string in = (w / row.name).string();
        // Feedback: the model would follow the loop for 30 s at that rate.
        const outcome o = runcli({"-q", "--tap", "10ms:0.5", "--feedback", "90", in, (w / "out.wav").string()});
        EXPECT_EQ(o.rc, row.rc) << o.err;
        if (row.rc != 0) {
            EXPECT_EQ(o.err, "vaultrine: " + in + row.says + "\n");
            EXPECT_FALSE(fs::exists(w / "out.wav"));
        } else {
            EXPECT_EQ(readaudio(w / "out.wav").rate, 768000);
        }
    }
}

// A long impulse run (hours at 8 kHz, a block of 128 frames) to stop half-way.
struct longrun {
    // Two tests share this run. The constructor starts the command without waiting for it,
    // writing() holds the test until the worker is busy, and the destructor ends what a failed
    // ASSERT leaves running. A test that has waited for the command itself sets pid to -1, because
    // the number may by then belong to another process.
    workdir w;
    workdir tmp;  // the command's TMPDIR, so its private directory can be watched
    pid_t pid = -1;
    longrun() {
        writefile(w / "out.aiff", "keep");
        // 108000 s are 30 hours of audio, so the run is not over by the time a test sends its
        // signal. One test signals the group through -pid, which needs the command to lead a
        // process group of its own; otherwise the signal would find no such group.
        pid = startcli({"--impulse", "--tap", "100f:0.5", "--mono", "--rate", "8000", "--length", "108000s",
                        (w / "out.aiff").string()},
                       w / "stdout", w / "stderr", {"TMPDIR=" + tmp.dir.string()}, true);
    }
    // Waits until the worker has written some blocks.
    bool writing() {
        // The wait ends after 20 s with false, at which the tests stop; the destructor then clears
        // up.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            // The result has no name until it is complete: watch what the worker has written.
            if (const pid_t child = worker(); child > 0) {
                // wchar in /proc/PID/io counts the bytes a process has passed to its write calls.
                // With more than 100000 of them the worker is well into the samples, so the signal
                // sent next falls in the middle of the render and not at its start. The 7 skips
                // "wchar: " itself.
                const std::string io = slurptext("/proc/" + std::to_string(child) + "/io");
                const auto at = io.find("wchar: ");
                if (at != std::string::npos && std::stoll(io.substr(at + 7)) > 100000) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The command starts the worker itself, so its pid is found by walking /proc for a process
    // whose parent is `pid`. The first match is returned, or -1 if there is none. Callers must
    // test for that before they signal: kill() takes -1 as every process it has permission to
    // signal.
    pid_t worker() const {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = slurptext(e.path() / "stat");
            // The program's name stands in parentheses in stat and may itself hold spaces or a
            // parenthesis. Parsing therefore starts after the last one, where the state letter and
            // the parent's pid follow.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
                return static_cast<pid_t>(std::stol(e.path().filename().string()));
            }
        }
        return -1;
    }
    ~longrun() {
        // The worker is killed first: once the command is dead, its child is given another parent
        // and worker() could no longer find it. waitexit() comes last and collects the command, so
        // that no zombie stays behind.
        if (pid > 0) {
            if (const pid_t child = worker(); child > 0) ::kill(child, SIGKILL);
            ::kill(pid, SIGKILL);
            waitexit(pid);
        }
    }
};

TEST(command, sigint_during_a_long_run_interrupts_it_and_leaves_output_untouched) {
    longrun r;
    ASSERT_TRUE(r.writing());
    // The clock is read before the signal goes out, so the limit of 10 s covers the whole way: the
    // worker's end, the clean-up and the command's own exit.
    const auto sent = std::chrono::steady_clock::now();
    ::kill(-r.pid, SIGINT);  // as a terminal's Ctrl-C: the whole foreground group
    const int rc = waitexit(r.pid);
    r.pid = -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(rc, 130);
    EXPECT_LT(seconds, 10.0);  // it stopped at a block boundary, not at the end of 30 hours
    // The worker saw ABORT, not the signal: it ended the job itself.
    EXPECT_EQ(consoletext(r.w / "stderr"), "vaultrine: interrupted; nothing was written\n");
    // The earlier output keeps its text, the work directory holds just the two captured streams
    // beside it, and the command's private directory under TMPDIR is gone.
    EXPECT_EQ(slurptext(r.w / "out.aiff"), "keep");
    EXPECT_EQ(r.w.names(), (std::set<std::string>{"out.aiff", "stdout", "stderr"}));
    EXPECT_TRUE(fs::is_empty(r.tmp.dir));
}

TEST(command, a_worker_killed_mid_run_is_a_failure_and_leaves_no_half_file) {
    longrun r;
    ASSERT_TRUE(r.writing());
    // The signal goes to the worker alone this time, and the command has to notice the death by
    // itself. The ASSERT before it keeps a failed lookup, -1, from turning into a signal to every
    // process within reach.
    const pid_t worker = r.worker();
    ASSERT_GT(worker, 0);
    ::kill(worker, SIGKILL);
    const int rc = waitexit(r.pid);
    r.pid = -1;
    EXPECT_EQ(rc, 4);
    EXPECT_NE(slurptext(r.w / "stderr").find("without finishing the job (killed by signal 9"), std::string::npos)
        << slurptext(r.w / "stderr");
    EXPECT_EQ(slurptext(r.w / "out.aiff"), "keep");
    EXPECT_EQ(r.w.names(), (std::set<std::string>{"out.aiff", "stdout", "stderr"}));
    EXPECT_TRUE(fs::is_empty(r.tmp.dir));
}

// A stereo MP3 holds the echo (libsndfile's writer of 16-bit stereo MPEG
// encodes stack garbage for half of each buffer), and the same options give
// the same bytes on every run; mono, which that writer got right, too.
TEST(command, an_mp3_holds_the_echo_and_the_same_bytes_every_run) {
    workdir w;
    // Opening an MPEG file for writing tells whether this libsndfile has an MP3 encoder. Without
    // one the test is skipped rather than failed.
    SNDFILE* probe = openwrite(w / "probe.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100);
    if (probe == nullptr) GTEST_SKIP() << "libsndfile writes no MPEG here";
    sf_close(probe);
    for (const int channels : {2, 1}) {
        SCOPED_TRACE(channels);
        writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, 44100,
                   widened(testsignal(44100, channels)));
        const std::vector<std::string> net = {"-q", "--tap", "100ms:0.5", (w / "in.wav").string()};
        const auto run = [&](const std::string& out) {
            std::vector<std::string> args = net;
            args.push_back((w / out).string());
            const outcome o = runcli(args);
            EXPECT_EQ(o.rc, 0) << o.err;
        };
        // The WAV of the same network is the reference for the content. The MP3 is made twice
        // under two names, since a comparison of bytes needs both files at once.
        run("want.wav");
        run("one.mp3");
        run("two.mp3");
        EXPECT_EQ(slurptext(w / "one.mp3"), slurptext(w / "two.mp3")) << "the same options gave other bytes";
        const audio want = readaudio(w / "want.wav");
        const audio got = readaudio(w / "one.mp3");
        // An ASSERT, because the loop below indexes both lists of samples by the WAV's size.
        ASSERT_EQ(got.frames, want.frames);
        double signal = 0, noise = 0;
        for (std::size_t i = 0; i < want.samples.size(); ++i) {
            // Worked out in double: a difference can reach 65535, whose square does not fit an
            // int.
            const double d = static_cast<double>(got.samples[i]) - want.samples[i];
            signal += static_cast<double>(want.samples[i]) * want.samples[i];
            noise += d * d;
        }
        // A lossy file never matches sample by sample, so the error is measured against the
        // signal: 20 dB means that its power is less than a hundredth of the signal's. Garbage as
        // loud as the sound itself would bring the ratio down to about 0 dB.
        EXPECT_GT(10 * std::log10(signal / noise), 20.0) << "the MP3 does not hold the echo";
    }
}

// libmpg123 prints notes of its own on a damaged stream ("Note: Trying to
// resync...", "Warning: Xing stream size off ..."): none may reach the user
// but as the command's own lines. The MP3s are libsndfile's, damaged here.
TEST(command, a_damaged_mp3_is_told_in_the_commands_own_lines) {
    workdir w;
    SNDFILE* f = openwrite(w / "whole.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100);
    if (f == nullptr) GTEST_SKIP() << "libsndfile writes no MPEG here";
    const auto signal = widened(testsignal(44100 * 2, 1));
    sf_writef_int(f, signal.data(), 44100 * 2);
    sf_close(f);
    const std::string whole = slurptext(w / "whole.mp3");
    // The size matters to the damage done next: a hole of 2000 bytes that starts a third of the
    // way in ends before two thirds only if the file has at least 6000. Sound frames are thus left
    // on both sides of it.
    ASSERT_GT(whole.size(), 6000U);
    std::string holed = whole;  // zeros over a third: the decoder gives up its resync
    std::fill(holed.begin() + static_cast<long>(whole.size() / 3),
              holed.begin() + static_cast<long>(whole.size() / 3 + 2000), '\0');
    writefile(w / "holed.mp3", holed);
    writefile(w / "cut.mp3", whole.substr(0, whole.size() / 2 + 37));  // mid-frame, short of its Xing length
    // The same in a WAV (format tag 0x55), which libsndfile also decodes through libmpg123.
    const auto inwav = [](const std::string& mp3) {
        // Within this lambda the name hides the le() defined earlier in the file; it puts the
        // lowest byte first in the same way.
        const auto le = [](std::uint32_t v, int n) {
            std::string out;
            for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
            return out;
        };
        // The 12 counts the bytes of the five fields after it, 2 + 4 + 2 + 2 + 2, which follow the
        // 18 bytes of the common part. The chunk is therefore 30 bytes long. The sizes written for
        // fmt, data and RIFF are taken from the strings themselves, so they stay right if a field
        // is added.
        const std::string fmt = le(0x55, 2) + le(1, 2) + le(44100, 4) + le(16000, 4) + le(1, 2) + le(0, 2) + le(12, 2) +
                                le(1, 2) + le(2, 4) + le(418, 2) + le(1, 2) + le(1393, 2);
        const std::string body = "WAVE" + std::string("fmt ") + le(static_cast<std::uint32_t>(fmt.size()), 4) + fmt +
                                 "data" + le(static_cast<std::uint32_t>(mp3.size()), 4) + mp3;
        return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
    };
    writefile(w / "holed-mp3.wav", inwav(holed));
    // The same hole is a warning with code 0 in a normal run and an error with code 2 under
    // --strict, while the file cut short passes in both modes. A piped row gives "-" as its input
    // and the file on standard input, so its message names "-" where the others name the file.
    const struct {
        const char* file;
        bool piped, strict;
        int rc;
        const char* told;  // in a line of ours; "" for nothing in particular
    } rows[] = {
        {"holed.mp3", false, false, 0, "holed.mp3 is damaged: "},  // a warning
        {"holed.mp3", true, false, 0, " - is damaged: "},
        {"holed.mp3", false, true, 2, "holed.mp3 is damaged: "},  // the error
        {"cut.mp3", false, false, 0, ""},
        {"cut.mp3", true, true, 0, ""},
        {"whole.mp3", false, true, 0, ""},
        {"holed-mp3.wav", false, false, 0, "holed-mp3.wav is damaged: "},
        {"holed-mp3.wav", true, false, 0, " - is damaged: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.piped ? " on a pipe" : "") + (row.strict ? " --strict" : ""));
        launch l;
        l.args = {"--tap", "100ms:0.3"};
        if (row.strict) l.args.push_back("--strict");
        l.args.push_back(row.piped ? "-" : (w / row.file).string());
        l.args.push_back((w / "o.wav").string());
        if (row.piped) l.in = (w / row.file).string();
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, row.rc) << o.err;
        // Each line of stderr has to carry the command's prefix, so one stray line from the
        // decoder fails the row even when the expected message is there too.
        for (const std::string& line : lines(o.err)) EXPECT_EQ(line.rfind("vaultrine: ", 0), 0U) << line;
        EXPECT_NE(o.err.find(row.told), std::string::npos) << o.err;
        if (row.rc != 0) {
            EXPECT_TRUE(onefailureline(o.err));
        }
    }
}

// An option that changes nothing in the run is told, once, before it starts.
TEST(command, options_that_do_nothing_are_told) {
    workdir w;
    writewav(w / "mono.wav", 4000, 1, 8000);
    writewav(w / "stereo.wav", 4000, 2, 8000);
    const std::string bpm = "vaultrine: warning: --bpm does nothing: no tap is a note value";
    const std::string cross = "vaultrine: warning: --cross does nothing: the output is mono";
    const std::string seed =
        "vaultrine: warning: --seed does nothing: no network is drawn (--random-tap, --random-feedback)";
    const std::string instereo = "vaultrine: warning: --mono-to-stereo does nothing: the input is stereo";
    const std::string outmono = "vaultrine: warning: --mono-to-stereo does nothing: the output is mono";
    // Many rows come in pairs, the option idle in one and at work in the other: --cross is told
    // for a mono output but not once --stereo is given, and --bpm counts as used when a tap or the
    // tail is a note value. `told` lists the warnings in the order they must appear, --bpm before
    // --cross.
    const struct {
        std::vector<std::string> args;  // INPUT and OUTPUT follow, but for --impulse
        const char* input;
        std::vector<std::string> told;
    } rows[] = {
        {{"--tap", "100ms"}, "mono.wav", {}},
        {{"--bpm", "120", "--tap", "100ms"}, "mono.wav", {bpm}},
        {{"--bpm", "120", "--tap", "1/8"}, "mono.wav", {}},
        {{"--bpm", "120", "--tap", "100ms", "--tail", "1/4"}, "mono.wav", {}},
        {{"--bpm", "120", "--tap", "100ms,1/8"}, "mono.wav", {bpm}},  // mono output: the right side is not heard
        {{"--bpm", "120", "--tap", "100ms,1/8"}, "stereo.wav", {}},
        {{"--cross", "40", "--tap", "100ms"}, "mono.wav", {cross}},
        {{"--cross", "40", "--tap", "100ms", "--stereo"}, "mono.wav", {}},
        {{"--cross", "40", "--tap", "100ms", "--mono"}, "stereo.wav", {cross}},
        {{"--preset", "pingpong"}, "mono.wav", {}},
        {{"--preset", "pingpong", "--mono", "--tap", "100ms"}, "stereo.wav", {cross}},
        {{"--bpm", "90", "--cross", "30", "--tap", "50ms"}, "mono.wav", {bpm, cross}},
        {{"--impulse", "--mono", "--cross", "20", "--tap", "10ms", "--length", "1s"}, nullptr, {cross}},
        {{"--impulse", "--bpm", "100", "--tap", "10ms", "--length", "1/1"}, nullptr, {}},
        {{"--seed", "3", "--tap", "10ms"}, "mono.wav", {seed}},
        {{"--seed", "3", "--random-feedback", "0..20", "--tap", "10ms"}, "mono.wav", {}},
        {{"--mono-to-stereo", "--stereo", "--tap", "10ms"}, "mono.wav", {}},
        {{"--mono-to-stereo", "--tap", "10ms"}, "stereo.wav", {instereo}},
        {{"--mono-to-stereo", "--tap", "10ms"}, "mono.wav", {outmono}},  // the input's channels: mono
        {{"--mono-to-stereo", "--mono", "--tap", "10ms"}, "stereo.wav", {instereo}},
        {{"--impulse", "--mono-to-stereo", "--tap", "10ms", "--length", "1s"}, nullptr, {}},
        {{"--impulse", "--mono-to-stereo", "--mono", "--tap", "10ms", "--length", "1s"}, nullptr, {outmono}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = row.args;
        std::string trace;
        for (const std::string& a : args) trace += a + " ";
        SCOPED_TRACE(trace + (row.input != nullptr ? row.input : ""));
        // An impulse has no input file, so a null `input` leaves that argument out.
        if (row.input != nullptr) args.push_back((w / row.input).string());
        args.push_back((w / "o.wav").string());
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, 0) << o.err;
        std::vector<std::string> told;
        for (const std::string& line : lines(o.err)) {
            // Warnings that begin with an option's name are collected; others, such as one on
            // clipping, are not at issue here. Comparing the lists whole catches a missing line, a
            // repeated one and one too many alike.
            if (line.rfind("vaultrine: warning: --", 0) == 0) told.push_back(line);
        }
        EXPECT_EQ(told, row.told) << o.err;
    }
}

// Standard output is named in words where the result is told, as in the
// other messages.
TEST(command, the_result_on_standard_output_is_told_by_that_name) {
    workdir w;
    writewav(w / "in.wav", 4000, 1, 8000);
    launch l;
    l.args = {"--tap", "10ms", (w / "in.wav").string(), "-t", "wav", "-"};
    // With standard output sent to a file, the audio can be read back and stderr holds the
    // messages alone.
    l.out = (w / "out.wav").string();
    const outcome o = runcli(l);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err.rfind("vaultrine: wrote standard output: WAV", 0), 0U) << o.err;
    // 10 ms at 8000 Hz are 80 frames: the 4000 of the input and then the last of the single echo.
    EXPECT_EQ(readaudio(w / "out.wav").frames, 4080);
}

TEST(command, audio_is_not_written_to_a_terminal) {
    workdir w;
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, widened(testsignal(500, 1)));
    // argv points into these strings, so `words` must not change while it is in use. execv wants
    // pointers to writable characters with a null after the last, which is why data() is taken
    // from non-const strings. The list is built before the fork, leaving the child nothing to do
    // but exec.
    std::vector<std::string> words{cli(), "--tap", "10ms:0.5", (w / "in.wav").string(), "-t", "wav", "-"};
    std::vector<char*> argv;
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    // forkpty gives the child a new terminal as its standard input, output and error. `master` is
    // the other end, so what the command writes to either stream ends up in `screen`.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string screen;
    char buf[4096];
    // The terminal is read to its end before the child is waited for: a child blocked on a full
    // terminal buffer would not exit. A read broken off by a signal is no end of output, so EINTR
    // goes round again.
    for (ssize_t got; (got = ::read(master, buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;  // EIO once the terminal's last user is gone
        screen.append(buf, static_cast<std::size_t>(got));
    }
    ::close(master);
    // Code 3, as for the other failures of the output. The expected text ends in a carriage return
    // and a line feed because the terminal adds the former to each line feed written.
    EXPECT_EQ(waitexit(pid), 3) << screen;
    EXPECT_EQ(screen,
              "vaultrine: standard output is a terminal: send the audio to a file or a pipe (> out.wav, | play -)\r\n");
}

TEST(command, progress_bar_on_a_terminal_one_line_otherwise) {
    workdir w;
    // One command line is run twice, on a terminal of its own and then with its output captured,
    // so that the terminal alone accounts for the difference.
    const std::vector<std::string> args = {"--impulse", "--tap", "100f:0.5", "--mono", "--rate", "8000",
                                           "--length", "1800s", (w / "imp.aiff").string()};
    std::vector<std::string> words{cli()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string screen;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(master, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO once the terminal's last user is gone
        screen.append(buf, static_cast<std::size_t>(got));
    }
    ::close(master);
    EXPECT_EQ(waitexit(pid), 0) << screen;
    // The bar is drawn again and again on the same line after a carriage return. When full it has
    // 62 marks: the opening bracket, the marks and the 16 characters from the closing bracket to
    // the end of "Finished" make 1 + 62 + 16 = 79, one short of the 80 columns.
    EXPECT_NE(screen.find("\r["), std::string::npos) << screen;
    // A terminal that tells no width is taken as 80 columns wide.
    EXPECT_NE(screen.find("[" + std::string(62, '#') + "] 100%  Finished"), std::string::npos) << screen;
    EXPECT_NE(screen.find("vaultrine: wrote"), std::string::npos) << screen;

    // Away from a terminal there is no carriage return at all, and stderr is the single line that
    // names the result. With -q, as in the last check, that line goes too.
    const outcome plain = runcli(args);
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_EQ(plain.err.rfind("vaultrine: wrote ", 0), 0U) << plain.err;
    EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 1) << plain.err;
    EXPECT_EQ(runcli({"-q", "--impulse", "--tap", "1f", "--length", "1s", (w / "q.wav").string()}).err, "");
}

TEST(command, plot_shows_input_and_output_or_the_impulse_response) {
    workdir w;
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, widened(testsignal(8000, 2)));
    ASSERT_EQ(runcli({"-q", "--preset", "pingpong", "--plot", (w / "p.svg").string(), (w / "in.wav").string(),
                      (w / "out.wav").string()})
                  .rc,
              0);
    const std::string svg = slurptext(w / "p.svg");
    EXPECT_EQ(svg.rfind("<svg", 0), 0U);
    // The labels carry the file names without their directories, although the command was given
    // full paths.
    EXPECT_NE(svg.find("input: in.wav"), std::string::npos);
    EXPECT_NE(svg.find("output: out.wav"), std::string::npos);
    EXPECT_NE(svg.find(" s</text>"), std::string::npos);  // time labels
    // Each M starts a new stroke in an SVG path. A stereo input and a stereo output make four
    // lanes, so 400 of them are 100 a lane: a rough bound, which a plot without its waveforms does
    // not reach.
    EXPECT_EQ(std::count(svg.begin(), svg.end(), 'M') >= 4 * 100, true);  // envelope columns in four lanes

    ASSERT_EQ(runcli({"-q", "--impulse", "--tap", "250ms:0.5:x", "--tap", "500ms:0.3", "--rate", "8000", "--plot",
                      (w / "i.svg").string(), (w / "i.wav").string()})
                  .rc,
              0);
    const std::string imp = slurptext(w / "i.svg");
    EXPECT_NE(imp.find("impulse response"), std::string::npos);
    EXPECT_NE(imp.find("stroke-dasharray"), std::string::npos);  // where the taps land
}

// A mono file sounds as the same file in two identical channels: the same
// bytes, the same ring-out and the same lines, whatever way the samples
// take to the worker (swapped, as they lie, decoded for a plot, rounded).
TEST(command, a_mono_input_to_stereo_renders_as_its_dual_mono_file) {
    workdir w;
    const auto mono = testsignal(12000, 1);
    std::vector<std::int16_t> dual;
    // Each sample twice in a row is the interleaved form of two identical channels: 12000 mono
    // samples become 24000.
    for (const std::int16_t v : mono) dual.insert(dual.end(), {v, v});
    std::vector<int> fine = widened(mono);
    // The same offsets as in the test of formats, below half a 16-bit step. The doubled list is
    // made from the result, so both of its channels hold the same 24-bit value and round alike.
    for (std::size_t i = 0; i < fine.size(); ++i) fine[i] += static_cast<int>((i * 37 % 255) - 127) << 8;
    std::vector<int> finedual;
    for (const int v : fine) finedual.insert(finedual.end(), {v, v});
    const int PCM16 = SF_FORMAT_PCM_16;
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* in;
        int format;
        const char* out;
    } rows[] = {
        {"plain taps, half dry, cross-mixed",
         {"--stereo", "--tap", "7ms:0.4", "--tap", "3ms:0.3,5ms:-0.2:x", "--dry", "50", "--cross", "30"},
         "in.wav",
         SF_FORMAT_WAV | PCM16,
         "out.wav"},
        {"room, as the AIFF lies", {"--preset", "room"}, "in.aiff", SF_FORMAT_AIFF | PCM16, "out.aiff"},
        {"canyon", {"--preset", "canyon"}, "in.wav", SF_FORMAT_WAV | PCM16, "out.flac"},
        {"pingpong, plotted", {"--preset", "pingpong", "--plot", "p.svg"}, "in.wav", SF_FORMAT_WAV | PCM16, "out.wav"},
        {"a looping feedback, a set tail", {"--stereo", "--tap", "20ms:0.9", "--feedback", "120", "--tail", "300ms"},
         "in.aiff", SF_FORMAT_AIFF | PCM16, "out.wav"},
        {"24 bits, rounded", {"--preset", "room", "--no-dither"}, "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         "out.wav"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The 24-bit row needs the fine values: the widened 16-bit ones have a low byte of zero,
        // so nothing would be rounded.
        const bool fineinput = (row.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24;
        std::map<std::string, outcome> got;
        for (const std::string side : {"mono", "dual"}) {
            // Each side runs in its own directory with the same relative names. Their messages can
            // then be compared as they are, whereas full paths would make the two texts differ. It
            // is emptied first, so no row sees the files of the one before.
            const fs::path dir = w / side;
            fs::remove_all(dir);
            fs::create_directory(dir);
            const bool one = side == "mono";
            writeaudio(dir / row.in, row.format, one ? 1 : 2, 16000,
                       fineinput ? (one ? fine : finedual) : widened(one ? mono : dual));
            launch l;
            l.args = {"-q"};
            l.args.insert(l.args.end(), row.args.begin(), row.args.end());
            l.args.insert(l.args.end(), {row.in, row.out});
            l.cwd = dir.string();
            got[side] = runcli(l);
            ASSERT_EQ(got[side].rc, 0) << got[side].err;
        }
        // The warnings (a loop, wrapping taps) and the ring-out's length are the dual file's too.
        EXPECT_EQ(got["mono"].err, got["dual"].err);
        EXPECT_TRUE(slurptext(w / "mono" / row.out) == slurptext(w / "dual" / row.out)) << "the output's bytes differ";
        const audio a = readaudio(w / "mono" / row.out);
        // Two equal files could still both be mono or cut short. The layout is checked for that
        // reason: two channels, and more frames than the 12000 of the input, so the ring-out is
        // there.
        EXPECT_EQ(a.channels, 2);
        EXPECT_GT(a.frames, 12000);
    }
}

// The worker's own mono-to-stereo layout stays there by name: the job it
// runs is the hand-made one with a mono input; without the option the job
// is the stereo one with every sample twice.
TEST(command, mono_to_stereo_is_the_workers_layout_by_option) {
    workdir w;
    const auto mono = testsignal(3000, 1);
    std::vector<std::int16_t> dual;
    for (const std::int16_t v : mono) dual.insert(dual.end(), {v, v});
    writeaudio(w / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, widened(mono));
    const std::vector<std::string> network = {"-q", "--stereo", "--tap", "10ms:0.5", "--tap", "3ms:0.3",
                                              "--feedback", "40", "--dry", "50", "--tail", "512f"};
    // Both passes of the loop use this job; stereoin, datalen and the samples fed are what
    // changes. A tap given without a separate right side has the same delay and gain in both
    // halves of its entry: 10 ms are 221 frames, 442 samples, on the left and on the right.
    controller::job job;
    job.p.stereoout = 1;
    job.p.tail = 1;
    job.p.feedback = 40;
    job.p.dry = 50;
    job.p.dcdiv = 2205.0F;
    job.taps = {{132, 0.3F, 132, 0.3F}, {442, 0.5F, 442, 0.5F}};
    for (const bool summed : {true, false}) {
        SCOPED_TRACE(summed ? "--mono-to-stereo" : "dual mono");
        std::vector<std::string> args = network;
        if (summed) args.push_back("--mono-to-stereo");
        args.insert(args.end(), {(w / "in.wav").string(), (w / "out.wav").string()});
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        // With the option the worker gets the 3000 mono samples, 6000 bytes, and stereoin 0;
        // without it the doubled list, 12000 bytes, and stereoin 1. datalen has to follow the list
        // that is fed. The output has 3512 frames both times, as the length in frames does not
        // depend on the layout.
        job.p.stereoin = summed ? 0 : 1;
        const std::vector<std::int16_t>& fed = summed ? mono : dual;
        job.p.datalen = static_cast<std::int32_t>(fed.size() * 2);
        const audio a = readaudio(w / "out.wav");
        EXPECT_EQ(a.frames, 3000 + 512);
        EXPECT_TRUE(a.samples == workeroutput(job, fed)) << "not the worker's samples for this job";
    }
    // The two differ: the summed loop is the louder.
    const outcome shown = runcli({"--show", "--mono-to-stereo", "--stereo", "--tap", "10ms", (w / "in.wav").string()});
    EXPECT_NE(shown.out.find("mono to stereo"), std::string::npos) << shown.out;
    EXPECT_NE(runcli({"--show", "--stereo", "--tap", "10ms", (w / "in.wav").string()}).out.find("mono as dual mono"),
              std::string::npos);
}

// Sums that wrap around are told as wraps, with the scale that avoids them;
// clipping is the word for saturation alone.
TEST(command, wrapped_sums_are_told_apart_from_clipping) {
    workdir w;
    std::vector<std::int16_t> sine(4410), square(4410);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        // 441 Hz at 44100 Hz has a period of 100 samples, the same as the square with its two
        // halves of 50. The sine peaks at 30000, so a gain of 1.5 asks for 45000, which wraps
        // around in 16 bits to 45000 - 65536 = -20536.
        sine[i] = static_cast<std::int16_t>(std::lround(30000.0 * std::sin(2 * M_PI * 441.0 * i / 44100.0)));
        square[i] = (i / 50) % 2 == 0 ? 32767 : -32768;
    }
    writeaudio(w / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, widened(sine));
    writeaudio(w / "square.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, widened(square));
    // 20 s of a second of each in turn, as an AIFF the worker reads in
    // place: its input is read for the count well ahead of the output.
    std::vector<std::int16_t> turns;
    // A second holds ten rounds of the 4410 samples, and even seconds take the sine, odd ones the
    // square. The file has 882000 samples, so a count that looked at the wrong stretch of the
    // input would take one waveform for the other.
    for (int second = 0; second < 20; ++second) {
        for (int i = 0; i < 44100; ++i) turns.push_back((second % 2 == 0 ? sine : square)[static_cast<std::size_t>(i) % 4410]);
    }
    writeaudio(w / "turns.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100, widened(turns));
    // 1.5 x 0.66 = 0.99 brings the gain just under full scale, and 20 log10(0.66) is -3.6 dB.
    const std::string scale = "scale every gain by 0.66 or less (-3.6 dB)";
    // The same gain of 1.5 leads to both outcomes: without feedback the sum wraps, with feedback
    // it saturates, except in the worker's mono-to-stereo layout, where the feedback sum wraps as
    // well. --dry 0 leaves the echo alone in the output, so the overflow comes from the tap's gain
    // and not from the input added to it.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* in;
        bool wraps;  // a wrap line, its count that of the file's jumps
        bool clips;
    } rows[] = {
        {"a tap gain past full scale", {"--tap", "10ms:1.5", "--dry", "0"}, "sine.wav", true, false},
        {"the same with feedback saturates", {"--tap", "10ms:1.5", "--dry", "0", "--feedback", "10"}, "sine.wav",
         false, true},
        {"neither", {"--tap", "10ms:0.5"}, "sine.wav", false, false},
        // The square's own edges jump across the range, and its sums saturate.
        {"a full-scale square, echoes in range", {"--tap", "10ms:0.3"}, "square.wav", false, true},
        {"the worker's mono-to-stereo feedback wraps",
         {"--stereo", "--mono-to-stereo", "--tap", "10ms:1.5", "--dry", "0", "--feedback", "10"}, "sine.wav", true,
         false},
        {"as dual mono it saturates", {"--stereo", "--tap", "10ms:1.5", "--dry", "0", "--feedback", "10"}, "sine.wav",
         false, true},
        {"read in place, sine and square in turn", {"--tap", "10ms:1.5", "--dry", "0"}, "turns.aiff", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The count below reads the input at each frame of the output, so the output must not run
        // longer than the input; --no-ringout keeps the tail away.
        std::vector<std::string> args = {"--no-ringout"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {(w / row.in).string(), (w / "out.wav").string()});
        const outcome o = runcli(args);
        ASSERT_EQ(o.rc, 0) << o.err;
        const audio in = readaudio(w / row.in);
        const audio out = readaudio(w / "out.wav");
        // The file's jumps of more than 32767 where the input did not jump so.
        std::int64_t jumps = 0;
        for (int c = 0; c < out.channels; ++c) {
            // Counts the wraps from the two files alone, to hold the command's number against. A
            // sum that wraps leaps across more than half the range from one sample to the next, as
            // from 32000 to -32000, while one that saturates stays at its end. The inputs are
            // mono, so x is indexed by frame for either output channel.
            int before = 0, inbefore = 0;
            for (std::int64_t f = 0; f < out.frames; ++f) {
                const int y = out.samples[static_cast<std::size_t>(f * out.channels + c)];
                const int x = in.samples[static_cast<std::size_t>(f)];
                // The condition on x leaves out leaps that the input makes at the same frame, such
                // as the edges of the square from 32767 to -32768.
                jumps += std::abs(y - before) > 32767 && std::abs(x - inbefore) <= 32767 ? 1 : 0;
                before = y;
                inbefore = x;
            }
        }
        // The number is part of the text looked for, so a warning with a different count is not
        // found and the row fails.
        const std::vector<std::string> wrapped = linesof(o.err, "vaultrine: warning: " + std::to_string(jumps) +
                                                                    " samples wrapped around");
        // Looks for a wrap warning with whatever number, for the rows that must have none: a
        // search by the exact count could miss one there.
        const std::vector<std::string> anywrap = linesof(o.err, "vaultrine: warning: ");
        const auto told = std::count_if(anywrap.begin(), anywrap.end(), [](const std::string& l) {
            return l.find("wrapped around") != std::string::npos;
        });
        if (row.wraps) {
            // Makes sure that the row does wrap in earnest; with a count of 0 the comparison of
            // numbers would show little.
            EXPECT_GT(jumps, 100);
            ASSERT_EQ(wrapped.size(), 1U) << o.err;
            // The share is in percent of all output samples, channels included, at three
            // significant digits. The full sentence is then compared, down to the advice on the
            // gain.
            char share[32];
            std::snprintf(share, sizeof share, "%.3g", 100.0 * static_cast<double>(jumps) /
                                                           static_cast<double>(out.frames * out.channels));
            EXPECT_EQ(wrapped[0], "vaultrine: warning: " + std::to_string(jumps) + " samples wrapped around (" + share +
                                      " % of the output): the echoes overflowed 16 bits; " + scale);
        } else {
            EXPECT_EQ(told, 0) << o.err;
        }
        // Wraps and clips are judged apart and in both directions: a row that wraps also fails if
        // the command calls it clipping.
        EXPECT_EQ(o.err.find("the output clips: ") != std::string::npos, row.clips) << o.err;
        fs::remove(w / "out.wav");
    }
}

}  // namespace
}  // namespace vaultrine::testing
