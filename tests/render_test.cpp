// The render's pure parts: the plan, the route it takes and the judgement of
// the worker's end, each as a table.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/plot.h"
#include "cli/render/judge.h"
#include "cli/render/plan.h"
#include "cli/render/route.h"
#include "cli/render/wraps.h"
#include "control/entry.h"
#include "control/status.h"

using namespace vaultrine;
using namespace vaultrine::cli;

namespace {

static_assert(WORKER_INTAKEFAILED == EXIT_INTAKEFAILED, "the controller's copy of the worker's exit code");

request requested(std::vector<std::string> words) {
    std::vector<const char*> args{"vaultrine"};
    for (const std::string& w : words) args.push_back(w.c_str());
    const vaultrine::cli::parsed p = parsecommand(static_cast<int>(args.size()), args.data());
    EXPECT_TRUE(p.req.has_value());
    return p.req.value_or(request{});
}

// A 16-bit input of `frames` frames at 44.1 kHz; big-endian in a file unless
// `little`, which then lies where the worker can read it.
inputfacts plain(int channels, std::int64_t frames, bool little = false) {
    inputfacts f;
    f.rate = 44100;
    f.channels = channels;
    f.frames = frames;
    f.format = little ? "WAV (Microsoft), Signed 16 bit PCM" : "AIFF (Apple/SGI), Signed 16 bit PCM";
    f.plain16 = true;
    f.plainbigendian = !little;
    if (!little) f.inplace = std::pair<int, std::int64_t>{7, 54};
    return f;
}

plan planned(const request& r, const inputfacts* in) {
    const shape s = shapeof(r, r.impulse ? "the impulse" : r.files.front(),
                            in ? std::optional(std::pair(in->rate, in->channels)) : std::nullopt);
    return makeplan(r, s, in);
}

const outputfacts AIFFFILE{false, false, true};    // the worker's own stream, into a temporary
const outputfacts OTHERFILE{false, false, false};  // WAV, or an AIFF with tags
const outputfacts PIPE{true, false, true};         // an AIFF on a pipe
const outputfacts ONFILE{true, true, true};        // standard output on a file

}  // namespace

// Every row of streaming.the_worker_reads_and_writes_aiff_in_place_with_the_bytes_of_the_pipes,
// which checks the same through a wrapper worker reading /proc, and more.
TEST(route, takes_the_input_in_place_and_lets_the_worker_write_where_it_can) {
    const std::vector<std::string> taps = {"--tap", "100ms:0.4", "--tap", "30ms:0.3", "--damp", "0.3"};
    const std::vector<std::string> short30 = {"--tap", "30ms:0.3", "--damp", "0.3"};
    const inputfacts stereo = plain(2, 30000), mono = plain(1, 30000), shortin = plain(2, 3000);
    inputfacts wav = plain(2, 30000, true);
    inputfacts flac = plain(2, 30000);
    flac.plain16 = false;
    flac.inplace.reset();
    const struct {
        const char* name;
        const inputfacts* in;
        std::vector<std::string> args;
        const char* out;
        outputfacts o;
        sourceway source;
        destinationway destination;
        int workertail;
        int sparecpus;
    } rows[] = {
        {"stereo, no ring-out", &stereo, {"--no-ringout"}, "o.aiff", AIFFFILE, sourceway::inplace,
         destinationway::workerwrites, 0, 0},
        {"mono, no ring-out", &mono, {"--no-ringout"}, "o.aiff", AIFFFILE, sourceway::inplace,
         destinationway::workerwrites, 0, 0},
        // The worker's own ring-out, a block, cut to the network's.
        {"stereo, ring-out", &stereo, {}, "o.aiff", AIFFFILE, sourceway::inplace, destinationway::workerwrites, 1, 0},
        {"mono, --tail 0.15s", &mono, {"--tail", "0.15s"}, "o.aiff", AIFFFILE, sourceway::inplace,
         destinationway::workerwrites, 1, 0},
        // Rings out for longer than a block: the silence is fed.
        {"stereo, feedback", &stereo, {"--feedback", "60"}, "o.aiff", AIFFFILE, sourceway::raw,
         destinationway::workerwrites, 0, 1},
        {"stereo, --tail 2s", &stereo, {"--tail", "2s"}, "o.aiff", AIFFFILE, sourceway::raw,
         destinationway::workerwrites, 0, 1},
        // Shorter than a block: the worker's ring-out is as long as the input.
        {"short, one short tap", &shortin, short30, "o.aiff", AIFFFILE, sourceway::inplace,
         destinationway::workerwrites, 1, 0},
        {"short", &shortin, {}, "o.aiff", AIFFFILE, sourceway::raw, destinationway::workerwrites, 0, 1},
        // The worker's own ring-out cut on the way.
        {"stereo to WAV", &stereo, {}, "o.wav", OTHERFILE, sourceway::inplace, destinationway::pipe, 1, 2},
        {"short to WAV", &shortin, short30, "o.wav", OTHERFILE, sourceway::inplace, destinationway::pipe, 1, 2},
        {"stereo to WAV, no ring-out", &stereo, {"--no-ringout"}, "o.wav", OTHERFILE, sourceway::inplace,
         destinationway::pipe, 0, 2},
        // Tags: the encoder writes the header, so the AIFF is not the worker's stream.
        {"titled", &mono, {"--no-ringout"}, "o.aiff", OTHERFILE, sourceway::inplace, destinationway::pipe, 0, 2},
        // Little-endian samples are swapped on their way; anything else decoded.
        {"WAV", &wav, {"--no-ringout"}, "o.aiff", AIFFFILE, sourceway::swapped, destinationway::workerwrites, 0, 1},
        {"FLAC", &flac, {"--no-ringout"}, "o.aiff", AIFFFILE, sourceway::decoded, destinationway::workerwrites, 0,
         1},
        // The plot wants the samples: decoded, and the AIFF not the worker's stream.
        {"plot", &stereo, {"--no-ringout", "--plot", "p.svg"}, "o.aiff", OTHERFILE, sourceway::decoded,
         destinationway::pipe, 0, 3},
        {"plot of a WAV", &wav, {"--plot", "p.svg"}, "o.wav", OTHERFILE, sourceway::decoded, destinationway::pipe, 0,
         3},
        // A pipe or standard output gets the stream from the command's writer.
        {"AIFF to a pipe", &stereo, {"--no-ringout"}, "-", PIPE, sourceway::inplace, destinationway::pipe, 0, 2},
        {"AIFF to a pipe, ring-out", &stereo, {}, "-", PIPE, sourceway::inplace, destinationway::pipe, 1, 2},
        {"WAV to a pipe, fed", &wav, {}, "-", PIPE, sourceway::swapped, destinationway::pipe, 0, 3},
        {"AIFF onto a file", &stereo, {"--no-ringout"}, "-", ONFILE, sourceway::inplace, destinationway::pipe, 0, 2},
        // A mono input to stereo goes as dual mono, made on the way; the
        // worker's own mono-to-stereo layout reads it where it lies.
        {"mono to stereo, dual mono", &mono, {"--no-ringout", "--stereo"}, "o.aiff", AIFFFILE, sourceway::raw,
         destinationway::workerwrites, 0, 1},
        {"mono to stereo, the worker's layout", &mono, {"--no-ringout", "--stereo", "--mono-to-stereo"}, "o.aiff",
         AIFFFILE, sourceway::inplace, destinationway::workerwrites, 0, 0},
        // The impulse has no source.
        {"impulse", nullptr, {"--impulse"}, "o.aiff", AIFFFILE, sourceway::none, destinationway::workerwrites, 0, 0},
        {"impulse to WAV", nullptr, {"--impulse"}, "o.wav", OTHERFILE, sourceway::none, destinationway::pipe, 0, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> words = {"-q"};
        const bool owntaps = !row.args.empty() && row.args[0] == "--tap";
        if (!owntaps) words.insert(words.end(), taps.begin(), taps.end());
        words.insert(words.end(), row.args.begin(), row.args.end());
        if (row.in != nullptr) words.push_back("in.aiff");
        if (std::string(row.out) == "-") words.insert(words.end(), {"-t", "aiff"});
        words.push_back(row.out);
        const request r = requested(words);
        const plan p = planned(r, row.in);
        ASSERT_FALSE(p.refused) << p.refused->what();
        const route rt = chooseroute(p, row.in, row.o);
        EXPECT_EQ(rt.source, row.source);
        EXPECT_EQ(rt.destination, row.destination);
        EXPECT_EQ(rt.workertail, row.workertail);
        EXPECT_EQ(rt.sparecpus, row.sparecpus);
        EXPECT_EQ(rt.drainraw, row.o.workerstream);
        EXPECT_EQ(rt.keepframes, row.workertail != 0 ? p.totalframes : INT64_MAX);
        EXPECT_EQ(rt.piped(), row.source != sourceway::none && row.source != sourceway::inplace);
        if (rt.source == sourceway::inplace) {
            EXPECT_EQ(rt.sourcefd, 7);
            EXPECT_EQ(rt.sourceoffset, 54);
        }
        // The source's bytes: the input alone where the worker rings out itself.
        const std::int64_t fed = p.totalframes * 2 * p.inchannels;
        const std::int64_t own = p.inframes * 2 * p.inchannels;
        EXPECT_EQ(rt.datalen, row.workertail != 0 ? own : fed);
        const controller::job job = jobfor(p, rt);
        EXPECT_EQ(job.p.tail, row.workertail);
        EXPECT_EQ(job.p.datalen, rt.datalen);
    }
}

// A mono input to stereo is planned as its dual-mono file: the same job,
// ring-out and notices; by option, the worker's mono-to-stereo layout.
TEST(plan, a_mono_input_to_stereo_is_its_dual_mono_files_job) {
    const inputfacts mono = plain(1, 30000), dual = plain(2, 30000);
    const std::vector<std::vector<std::string>> networks = {
        {"--preset", "room"},
        {"--preset", "canyon"},
        {"--stereo", "--tap", "20ms:0.9", "--feedback", "120"},
        {"--stereo", "--tap", "10ms:0.8", "--tap", "20ms:0.7", "--dry", "50"},
    };
    for (const auto& n : networks) {
        SCOPED_TRACE(n[1]);
        std::vector<std::string> words = n;
        words.insert(words.end(), {"in.aiff", "o.wav"});
        const plan m = planned(requested(words), &mono);
        const plan d = planned(requested(words), &dual);
        ASSERT_FALSE(m.refused);
        EXPECT_TRUE(m.s.l.dualmono);
        EXPECT_EQ(m.inchannels, 2);
        EXPECT_EQ(m.sourcechannels, 1);
        EXPECT_EQ(d.sourcechannels, 2);
        EXPECT_EQ(m.job.bytes(), d.job.bytes());
        EXPECT_EQ(m.tailframes, d.tailframes);
        std::vector<std::string> ml, dl;
        for (const notice& x : m.notices) ml.push_back(x.line());
        for (const notice& x : d.notices) dl.push_back(x.line());
        EXPECT_EQ(ml, dl);

        words.insert(words.begin(), "--mono-to-stereo");
        const plan own = planned(requested(words), &mono);
        EXPECT_FALSE(own.s.l.dualmono);
        EXPECT_EQ(own.job.p.stereoin, 0);
        EXPECT_EQ(own.job.p.stereoout, 1);
        EXPECT_EQ(own.sourcechannels, 1);
    }
    // Mono output stays mono; the option has nothing to choose there.
    const plan out = planned(requested({"--tap", "10ms", "in.aiff", "o.wav"}), &mono);
    EXPECT_FALSE(out.s.l.dualmono);
    EXPECT_EQ(out.job.p.stereoin, 0);
    EXPECT_EQ(out.job.p.stereoout, 0);
}

TEST(plan, says_its_notices_in_order_and_keeps_them_before_its_failure) {
    inputfacts in = plain(2, 30000);
    in.promised = 60000;
    in.finer = true;
    in.dithered = true;
    {
        const plan p = planned(requested({"--tap", "100ms:0.9", "--tap", "1s:0.5", "--no-ringout", "in.aiff", "o.wav"}),
                               &in);
        ASSERT_FALSE(p.refused);
        ASSERT_GE(p.notices.size(), 2U);
        EXPECT_EQ(p.notices.front().line().rfind("warning: in.aiff ends before its header says", 0), 0U);
        // The tap past the output's end.
        EXPECT_EQ(p.notices.back().line().rfind("warning: tap '1s:0.5' echoes 1.00 s after the sound", 0), 0U)
            << p.notices.back().line();
        ASSERT_EQ(p.opened.size(), 1U);
        EXPECT_EQ(p.opened[0].line(), "note: in.aiff (AIFF (Apple/SGI), Signed 16 bit PCM) is dithered to 16 bits");
        EXPECT_EQ(p.totalframes, 30000);
        EXPECT_EQ(p.format.name.rfind("WAV", 0), 0U);
    }
    {
        const plan p = planned(requested({"--tap", "100ms", "--strict", "in.aiff", "o.wav"}), &in);
        ASSERT_TRUE(p.refused);
        EXPECT_EQ(p.refused->code, EXIT_INPUT);
        EXPECT_TRUE(p.notices.empty());
        EXPECT_TRUE(p.opened.empty());
    }
    {
        const plan p = planned(requested({"--tap", "100ms", "--plot", "p.png", "in.aiff", "o.wav"}), &in);
        ASSERT_TRUE(p.refused);
        EXPECT_EQ(p.refused->code, EXIT_USAGE);
        ASSERT_FALSE(p.notices.empty());  // the promise broken, said before the failure
        EXPECT_TRUE(p.opened.empty());
    }
    {
        in.promised.reset();
        const plan p = planned(requested({"--tap", "100ms", "in.aiff", "o.opus"}), &in);
        ASSERT_TRUE(p.refused);
        EXPECT_EQ(p.refused->code, EXIT_OUTPUT);
    }
    {
        const plan p = planned(requested({"--tap", "100ms", "--impulse", "--length", "1ms", "o.wav"}), nullptr);
        ASSERT_TRUE(p.refused);
        EXPECT_EQ(p.refused->code, EXIT_USAGE);
    }
    EXPECT_THROW(shapeof(requested({"--tap", "100ms", "in.aiff", "o.wav"}), "in.aiff", std::pair(44100, 3)), failure);
    EXPECT_THROW(shapeof(requested({"--tap", "100ms", "in.aiff", "o.wav"}), "in.aiff", std::pair(0, 2)), failure);
}

// Where the ring-out may end early, OUTPUT's rate and length, its depth.
TEST(plan, sets_where_a_ring_out_may_end_and_what_output_holds) {
    const inputfacts in = plain(2, 30000);
    const std::vector<std::string> feedback = {"--tap", "100ms:0.5", "--feedback", "40"};
    const auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> all = feedback;
        all.insert(all.end(), words.begin(), words.end());
        return all;
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool trimmable;
        int outrate;
        int subtype;
    } rows[] = {
        {"the model's ring-out", with({"in.aiff", "o.wav"}), true, 44100, SF_FORMAT_PCM_16},
        {"--tail", with({"--tail", "3s", "in.aiff", "o.wav"}), false, 44100, SF_FORMAT_PCM_16},
        {"no ring-out", with({"--no-ringout", "in.aiff", "o.wav"}), false, 44100, SF_FORMAT_PCM_16},
        {"the impulse", with({"--impulse", "o.wav"}), false, 44100, SF_FORMAT_PCM_16},
        {"-r 48000", with({"in.aiff", "-r", "48000", "o.wav"}), true, 48000, SF_FORMAT_PCM_16},
        {"-b 24 -r 96k", with({"in.aiff", "-b", "24", "-r", "96k", "o.flac"}), true, 96000, SF_FORMAT_PCM_24},
        {"-b 32", with({"-b", "32", "in.aiff", "o.caf"}), true, 44100, SF_FORMAT_PCM_32},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const request r = requested(row.args);
        const plan p = planned(r, r.impulse ? nullptr : &in);
        ASSERT_FALSE(p.refused) << p.refused->what();
        if (row.trimmable) {
            // Never inside the input, never before the longest delay after it.
            EXPECT_EQ(p.trimfloor, 30000 + 4410);
            EXPECT_LT(p.trimfloor, p.totalframes);
        } else {
            EXPECT_EQ(p.trimfloor, p.totalframes);
        }
        EXPECT_EQ(p.outrate, row.outrate);
        EXPECT_EQ(p.outframes, std::llround(static_cast<double>(p.totalframes) * row.outrate / 44100));
        EXPECT_EQ(p.format.format & SF_FORMAT_SUBMASK, row.subtype);
    }
}

// A plot drawn over a result that ended early: its columns cover the
// frames kept, as one made for that length would have them.
TEST(plot, an_envelope_is_drawn_over_the_length_kept) {
    std::vector<std::int16_t> ramp(1600);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 7 % 3001 - 1500);
    const auto built = [&](std::int64_t span, std::int64_t frames) {
        envelopebuilder b(1, span, 10);
        b.add(ramp.data(), frames);
        return b;
    };
    // The builder keeps 16 bins a column, here of 10 frames: a length whose
    // columns are whole bins is drawn exactly; any other holds at least
    // each column's own peaks.
    for (const std::int64_t kept : {1600, 800, 400, 200, 160, 37, 1}) {
        SCOPED_TRACE(kept);
        envelopebuilder whole = built(1600, 1600);
        const envelope cut = whole.take(kept);
        envelopebuilder alone = built(kept, kept);
        const envelope expected = alone.take();
        if (kept % 100 == 0) {
            EXPECT_EQ(cut.lo, expected.lo);
            EXPECT_EQ(cut.hi, expected.hi);
            continue;
        }
        for (std::size_t j = 0; j < 10; ++j) {
            EXPECT_LE(cut.lo[0][j], expected.lo[0][j]) << j;
            EXPECT_GE(cut.hi[0][j], expected.hi[0][j]) << j;
        }
    }
}

TEST(judge, turns_the_workers_end_into_a_result_or_one_failure) {
    using verdict = judgement::verdict;
    const jobnames names{"in.aiff", "o.aiff", "o.aiff", 4096, 2, false};
    jobnames writes = names;
    writes.workerwrites = true;
    const struct {
        const char* name;
        workerend end;
        const jobnames& job;
        verdict is;
        int code;
        std::string what;
        bool askwhy;
    } rows[] = {
        {"finished", {0, FIN, "Finished", ""}, names, verdict::finished, 0, "", false},
        {"intake", {WORKER_INTAKEFAILED, ERROR, "Bad job", "line one\nline two\n"}, names, verdict::failed,
         EXIT_WORKER, "the worker refused the job: line one line two (Bad job)", false},
        {"intake, no text", {WORKER_INTAKEFAILED, 0, "", "no job\n"}, names, verdict::failed, EXIT_WORKER,
         "the worker refused the job: no job", false},
        {"not finished", {0, 0, "", ""}, names, verdict::failed, EXIT_WORKER,
         "the worker ended without finishing the job (exit code 0)", false},
        {"exit code", {3, FIN, "Finished", ""}, names, verdict::failed, EXIT_WORKER,
         "the worker ended without finishing the job (exit code 3)", false},
        {"killed", {128 + 9, 0, "", ""}, names, verdict::failed, EXIT_WORKER,
         "the worker ended without finishing the job (killed by signal 9, Killed)", false},
        {"interrupted", {0, FIN, "Interrupted", ""}, names, verdict::interrupted, 0, "", false},
        {"open source", {0, FIN | ERROR, "Could not open source file!", ""}, names, verdict::failed, EXIT_INPUT,
         "the worker could not open in.aiff", false},
        {"read", {0, FIN | ERROR, "Read error!", ""}, names, verdict::failed, EXIT_INPUT,
         "in.aiff ended early while it was read", false},
        {"open destination", {0, FIN | ERROR, "Could not open destination file!", ""}, names, verdict::failed,
         EXIT_OUTPUT, "the worker could not create o.aiff", false},
        {"write, a pipe", {0, FIN | ERROR, "Write error!", ""}, names, verdict::failed, EXIT_OUTPUT,
         "writing o.aiff failed", false},
        {"write, the file itself", {0, FIN | ERROR, "Write error!", ""}, writes, verdict::failed, EXIT_OUTPUT,
         "writing o.aiff failed", true},
        {"rings", {0, FIN | ERROR, "Sub: Out of mem!", ""}, names, verdict::failed, EXIT_WORKER,
         "the worker has no memory for its rings (about 0 MiB)", false},
        {"list", {0, FIN | ERROR, "Out of memory!", ""}, names, verdict::failed, EXIT_WORKER,
         "the worker has no memory for the echo list", false},
        {"other error", {0, FIN | ERROR, "Odd!", ""}, names, verdict::failed, EXIT_WORKER,
         "the worker refused the job: Odd!", false},
        {"other end", {0, FIN, "Odd", ""}, names, verdict::failed, EXIT_WORKER, "the worker ended with 'Odd'", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const judgement j = judge(row.end, row.job);
        EXPECT_EQ(j.is, row.is);
        EXPECT_EQ(j.askwhy, row.askwhy);
        ASSERT_EQ(j.fault.has_value(), row.is == verdict::failed);
        if (j.fault) {
            EXPECT_EQ(j.fault->code, row.code);
            EXPECT_EQ(std::string(j.fault->what()), row.what);
        }
    }
    // The rings' memory, in MiB: two rings of the block per channel and two more.
    EXPECT_EQ(std::string(jobfailure("Sub: Out of mem!", "i", "o", 1 << 20, 2).what()),
              "the worker has no memory for its rings (about 16 MiB)");
}

// An unnamed file of a 54-byte header and the big-endian samples `fed`, as
// the worker reads an input in place; -1 if it cannot be made.
int inputinplace(const std::vector<std::uint16_t>& fed) {
    char name[] = "/tmp/vaultrine-wraps.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return -1;
    ::unlink(name);
    const std::string head(54, 'h');
    const auto bytes = static_cast<ssize_t>(fed.size() * 2);
    if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
        ::write(fd, fed.data(), fed.size() * 2) != bytes) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The wrap count: jumps of more than half the 16-bit range in the output
// where the input feeding that channel did not jump so, told in pieces.
TEST(wraps, counts_the_outputs_own_jumps_across_the_range) {
    using samples = std::vector<std::int16_t>;
    const struct {
        const char* name;
        int channels, inchannels;
        samples in, out;  // interleaved; `out` may run past `in` (the ring-out)
        std::uint64_t wrapped;
    } rows[] = {
        {"a wrap and its way back", 1, 1, {0, 0, 0, 0}, {30000, -30000, -29000, 31000}, 2},
        {"a step of exactly 32767 is no wrap", 1, 1, {0, 0, 0}, {0, 32767, 0}, 0},
        {"from the silence before the first frame", 1, 1, {0, 0}, {-32768, -32768}, 1},
        {"the input jumped there too: the dry path", 1, 1, {32767, -32768, -32768}, {32767, -32768, -32768}, 0},
        {"the input jumped a frame earlier", 1, 1, {0, 32767, -32768, -32768}, {0, 0, 32767, -32768}, 1},
        {"into the ring-out's silence from -32768", 1, 1, {0, -32768}, {0, -32768, 0, 0}, 0},
        {"in the ring-out", 1, 1, {0}, {0, 20000, -20000}, 1},
        {"stereo: each channel its own", 2, 2, {0, 32767, 0, -32768}, {30000, 32767, -30000, -32768}, 1},
        {"mixed down: the mix is what feeds it", 1, 2, {32767, 32767, -32768, -32768, -32768, 32767},
         {32767, -32768, 0}, 0},
        {"mono to both sides", 2, 1, {32767, -32768, -32768}, {32767, 32767, -32768, -32768, 0, -32768}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto frames = [](const samples& s, int channels) { return s.size() / static_cast<std::size_t>(channels); };
        const std::size_t inframes = frames(row.in, row.inchannels);
        const std::size_t outframes = frames(row.out, row.channels);
        std::vector<std::uint16_t> fed(row.in.size());
        for (std::size_t i = 0; i < fed.size(); ++i) {
            fed[i] = __builtin_bswap16(static_cast<std::uint16_t>(row.in[i]));
        }
        // Fed whole and told one frame at a time, or both a frame at a time.
        for (const bool piecewise : {false, true}) {
            SCOPED_TRACE(piecewise ? "a frame at a time" : "whole");
            wrapcounter w(row.channels, row.inchannels, static_cast<std::int64_t>(inframes));
            for (std::size_t f = 0; f < inframes; f += piecewise ? 1 : inframes) {
                w.fed(fed.data() + f * static_cast<std::size_t>(row.inchannels), piecewise ? 1 : inframes);
            }
            for (std::size_t f = 0; f < outframes; ++f) {
                w.made(row.out.data() + f * static_cast<std::size_t>(row.channels), 1);
            }
            EXPECT_EQ(w.wrapped(), row.wrapped);
        }
        // The input read where it lies, the output big-endian.
        const int fd = inputinplace(fed);
        ASSERT_GE(fd, 0);
        wrapcounter w(row.channels, row.inchannels, static_cast<std::int64_t>(inframes));
        w.inplace(fd, 54);
        std::vector<std::uint16_t> out(row.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = __builtin_bswap16(static_cast<std::uint16_t>(row.out[i]));
        w.madebigendian(out.data(), outframes);
        EXPECT_EQ(w.wrapped(), row.wrapped) << "in place";
        ::close(fd);
    }
}

// An input read where it lies is read on a thread of its own, a few seconds
// ahead of the output: over many of those seconds, with the output told in
// pieces of any size, the count is the one of the input fed in order.
TEST(wraps, an_input_read_in_place_counts_as_one_fed_in_order) {
    constexpr std::size_t FRAMES = 1'500'000;  // 34 s at 44.1 kHz: several leads
    std::vector<std::int16_t> in(FRAMES, 0), out;
    for (std::size_t f = 0; f < FRAMES; ++f) {
        // A full-scale square for a second in three: its jumps are the dry path's.
        if ((f / 44100) % 3 == 1) in[f] = (f / 50) % 2 == 0 ? 32767 : -32768;
    }
    out = in;
    std::uint64_t placed = 0;
    for (std::size_t f = 100; f + 1 < FRAMES; f += 4999) {
        if (in[f] != 0 || in[f + 1] != 0 || in[f - 1] != 0) continue;
        out[f] = 30000, out[f + 1] = -30000;  // one wrap, and back to silence
        ++placed;
    }
    std::vector<std::uint16_t> fed(FRAMES), made(FRAMES);
    for (std::size_t i = 0; i < FRAMES; ++i) {
        fed[i] = __builtin_bswap16(static_cast<std::uint16_t>(in[i]));
        made[i] = __builtin_bswap16(static_cast<std::uint16_t>(out[i]));
    }
    wrapcounter inorder(1, 1, FRAMES);
    inorder.fed(fed.data(), FRAMES);
    inorder.made(out.data(), FRAMES);
    ASSERT_EQ(inorder.wrapped(), placed);

    const int fd = inputinplace(fed);
    ASSERT_GE(fd, 0);
    for (const std::size_t piece : {std::size_t{131072}, std::size_t{777}, FRAMES}) {
        SCOPED_TRACE(piece);
        wrapcounter w(1, 1, FRAMES);
        w.inplace(fd, 54);
        for (std::size_t f = 0; f < FRAMES; f += piece) w.madebigendian(made.data() + f, std::min(piece, FRAMES - f));
        EXPECT_EQ(w.wrapped(), placed);
    }
    // Given up early, as a stopped run gives it up: the reader is not waited for.
    {
        wrapcounter w(1, 1, FRAMES);
        w.inplace(fd, 54);
        w.madebigendian(made.data(), 1000);
    }
    ::close(fd);
}
