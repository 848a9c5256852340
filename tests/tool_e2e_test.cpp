// The command as a Unix tool, through the real executables: batches, the GNU
// parallel recipe, the progress bar on a narrow terminal, the man page, the
// bash completion and what `cmake --install` puts where.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "support/command.h"

namespace vaultrine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build tree the command under test came from, found by its CMake
// cache, and the sources it was built from: the docs and the installed tree
// that go with it. Empty for a command outside any build tree.
const fs::path& buildtree() {
    static const fs::path tree = [] {
        if (cli() == VAULTRINE_CLI_PATH) return fs::path(VAULTRINE_BUILD_DIR);
        for (fs::path d = fs::weakly_canonical(cli()).parent_path(); !d.empty(); d = d.parent_path()) {
            if (fs::exists(d / "CMakeCache.txt")) return d;
            if (d == d.parent_path()) break;
        }
        return fs::path();
    }();
    return tree;
}

const fs::path& sourcetree() {
    static const fs::path tree = []() -> fs::path {
        if (cli() == VAULTRINE_CLI_PATH) return VAULTRINE_SOURCE_DIR;
        if (buildtree().empty()) return {};
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (const std::string& line : lines(slurptext(buildtree() / "CMakeCache.txt"))) {
            if (line.rfind(key, 0) == 0) return line.substr(key.size());
        }
        return {};
    }();
    return tree;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Twenty inputs of their own, the eighth not audio at all.
struct twenty {
    workdir w;
    std::vector<std::string> inputs;
    static constexpr std::size_t broken = 7;
    twenty() {
        fs::create_directory(w / "in");
        for (std::size_t i = 0; i < 20; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "in/take%02zu.wav", i);
            inputs.push_back((w / name).string());
            if (i == broken) {
                std::ofstream(inputs.back()) << "not a sound";
            } else {
                writewav(inputs.back(), 3000 + 100 * i, 1 + static_cast<int>(i % 2), 8000, static_cast<int>(i));
            }
        }
    }
};

const std::vector<std::string> network = {"--tap", "10ms:0.5", "--tap", "3ms:0.3,5ms:-0.2:x", "--feedback", "20",
                                          "--damp", "0.2"};

TEST(batch, twenty_files_four_at_a_time_one_broken) {
    twenty t;
    std::vector<std::string> args = network;
    for (const char* a : {"-j", "4", "-o"}) args.emplace_back(a);
    args.push_back((t.w / "out").string());
    args.insert(args.end(), t.inputs.begin(), t.inputs.end());
    const outcome o = runcli(args);
    EXPECT_EQ(o.rc, 2) << o.err;  // the broken input's code, the worst

    // One line per file, in the order they ended, then the summary.
    const auto said = lines(o.err);
    ASSERT_EQ(said.size(), 21U) << o.err;
    for (std::size_t i = 0; i < t.inputs.size(); ++i) {
        SCOPED_TRACE(t.inputs[i]);
        const auto line = std::find_if(said.begin(), said.end(), [&](const std::string& l) {
            return l.rfind("vaultrine: " + t.inputs[i] + ": ", 0) == 0;
        });
        ASSERT_NE(line, said.end()) << o.err;
        if (i == twenty::broken) {
            EXPECT_TRUE(has(*line, "cannot read")) << *line;
        } else {
            EXPECT_TRUE(has(*line, ": wrote " + (t.w / "out" / fs::path(t.inputs[i]).filename()).string())) << *line;
        }
    }
    EXPECT_EQ(said.back().rfind("vaultrine: 19 of 20 files done, 1 failed (exit 2), in ", 0), 0U) << said.back();

    // The others are done, each as its own single run would have made it.
    std::set<std::string> expected;
    for (std::size_t i = 0; i < t.inputs.size(); ++i) {
        if (i != twenty::broken) expected.insert(fs::path(t.inputs[i]).filename().string());
    }
    EXPECT_EQ(t.w.names("out"), expected);
    for (std::size_t i : {0, 5, 19}) {
        SCOPED_TRACE(i);
        std::vector<std::string> single = network;
        single.push_back("-q");
        single.push_back(t.inputs[i]);
        single.push_back((t.w / "single.wav").string());
        ASSERT_EQ(runcli(single).rc, 0);
        const audio a = readcomplete(t.w / "out" / fs::path(t.inputs[i]).filename());
        const audio b = readcomplete(t.w / "single.wav");
        EXPECT_EQ(a.channels, 1 + static_cast<int>(i % 2));
        EXPECT_EQ(a.frames, b.frames);
        EXPECT_EQ(a.samples, b.samples);
    }
}

TEST(batch, a_type_names_the_outputs_format_and_quiet_keeps_only_failures) {
    twenty t;
    std::vector<std::string> args = network;
    for (const char* a : {"-q", "-o"}) args.emplace_back(a);
    args.push_back((t.w / "flac").string());
    args.emplace_back("-t");
    args.emplace_back("flac");
    args.push_back(t.inputs[1]);
    args.push_back(t.inputs[2]);
    const outcome o = runcli(args);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(t.w.names("flac"), (std::set<std::string>{"take01.flac", "take02.flac"}));
    EXPECT_EQ(readcomplete(t.w / "flac" / "take01.flac").format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);

    args.back() = t.inputs[twenty::broken];
    const outcome failed = runcli(args);
    EXPECT_EQ(failed.rc, 2);
    const auto said = lines(failed.err);  // quiet: the failure and the summary, no line for the good one
    ASSERT_EQ(said.size(), 2U) << failed.err;
    EXPECT_TRUE(has(said[0], t.inputs[twenty::broken] + ": cannot read")) << failed.err;
    EXPECT_TRUE(has(said[1], "1 of 2 files done, 1 failed (exit 2)")) << failed.err;
}

TEST(batch, refuses_outputs_onto_inputs_or_onto_each_other_before_anything_runs) {
    workdir w;
    fs::create_directories(w / "a");
    fs::create_directories(w / "b");
    writewav(w / "a" / "x.wav", 2000, 1, 8000, 1);
    writewav(w / "b" / "x.wav", 2000, 1, 8000, 2);
    writewav(w / "a" / "y.wav", 2000, 1, 8000, 3);
    fs::create_symlink(w / "a", w / "alias");
    const std::string a = (w / "a").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } rows[] = {
        {"its own directory", {"-o", a, a + "/y.wav", a + "/x.wav"}, "/y.wav would be written onto itself"},
        {"through a link to it", {"-o", (w / "alias").string(), a + "/x.wav"}, "would be written onto itself"},
        {"two inputs of one name", {"-o", (w / "out").string(), a + "/x.wav", (w / "b" / "x.wav").string()},
         "would both be written to"},
        {"one input twice", {"-o", (w / "out").string(), a + "/y.wav", a + "/y.wav"}, "would both be written to"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--tap", "5ms"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, 1);
        EXPECT_TRUE(has(o.err, row.says)) << o.err;
        EXPECT_EQ(lines(o.err).size(), 1U) << o.err;
        EXPECT_EQ(w.names("a"), (std::set<std::string>{"x.wav", "y.wav"}));
        EXPECT_FALSE(fs::exists(w / "out"));
    }
    // A DIR that cannot be a directory is the output's failure, before any render.
    std::ofstream(w / "file") << "";
    const outcome notdir = runcli({"--tap", "5ms", "-o", (w / "file").string(), a + "/x.wav"});
    EXPECT_EQ(notdir.rc, 3);
    EXPECT_TRUE(has(notdir.err, "cannot create the directory " + (w / "file").string())) << notdir.err;
    EXPECT_EQ(lines(notdir.err).size(), 1U) << notdir.err;
    // Another type is another name: the same directory is then fine.
    const outcome typed = runcli({"-q", "--tap", "5ms", "-o", a, "-t", "aiff", a + "/x.wav"});
    EXPECT_EQ(typed.rc, 0) << typed.err;
    EXPECT_EQ(w.names("a"), (std::set<std::string>{"x.wav", "x.aiff", "y.wav"}));
}

// A worker that does the job and then takes two seconds more.
std::string slowworker(const workdir& w) {
    {
        std::ofstream slow(w / "slowworker");
        slow << "#!/bin/sh\n" << quoted(worker()) << " \"$@\"\nrc=$?\nsleep 2\nexit $rc\n";
    }
    fs::permissions(w / "slowworker", fs::perms::owner_all);
    return "VAULTRINE_WORKER=" + (w / "slowworker").string();
}

// The "in X s" a line ends with.
double secondsin(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"( in ([0-9.]+) (s|ms)$)"))) return -1;
    return std::stod(m[1].str()) / (m[2].str() == "ms" ? 1000.0 : 1.0);
}

TEST(batch, times_are_wall_times_and_renders_overlap) {
    workdir w;
    const std::string env = slowworker(w);
    writewav(w / "a.wav", 2000, 1, 8000, 1);
    writewav(w / "b.wav", 2000, 2, 8000, 2);
    // One file: the summary counts the whole run, the worker's two seconds too.
    const outcome one = runcli({"--tap", "5ms", (w / "a.wav").string(), (w / "one.wav").string()}, {env});
    ASSERT_EQ(one.rc, 0) << one.err;
    const auto onesaid = lines(one.err);
    const auto wrote = std::find_if(onesaid.begin(), onesaid.end(),
                                    [](const std::string& l) { return l.rfind("vaultrine: wrote ", 0) == 0; });
    ASSERT_NE(wrote, onesaid.end()) << one.err;
    EXPECT_GE(secondsin(*wrote), 2.0) << one.err;
    // Two at once: each line and the summary at least two seconds, the
    // summary less than the four that one after the other would take.
    const auto started = std::chrono::steady_clock::now();
    const outcome two = runcli({"--tap", "5ms", "-j", "2", "-o", (w / "out").string(), (w / "a.wav").string(),
                                (w / "b.wav").string()},
                               {env});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(two.rc, 0) << two.err;
    const auto said = lines(two.err);
    ASSERT_EQ(said.size(), 3U) << two.err;
    for (const std::string& line : said) EXPECT_GE(secondsin(line), 2.0) << line;
    EXPECT_LT(secondsin(said.back()), 3.9) << two.err;
    EXPECT_LE(secondsin(said.back()), wall + 0.05) << two.err;
}

// Every render of the batch is still running when Ctrl-C comes.
TEST(batch, ctrl_c_stops_every_render_and_starts_no_more) {
    workdir w;
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        inputs.push_back((w / ("in" + std::to_string(i) + ".wav")).string());
        writewav(inputs.back(), 2000, 1, 8000, i);
    }
    const std::string env = slowworker(w);
    std::vector<std::string> args = {"--tap", "5ms", "-j", "2", "-o", (w / "out").string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const pid_t pid = startcli(args, w / "stdout", w / "stderr", {env}, true);
    std::this_thread::sleep_for(500ms);
    const auto sent = std::chrono::steady_clock::now();
    ::kill(-pid, SIGINT);  // as a terminal's Ctrl-C: the whole foreground group
    const int rc = waitexit(pid);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    const std::string err = slurptext(w / "stderr");
    EXPECT_EQ(rc, 130) << err;
    EXPECT_LT(took, 5.0);  // six files two at a time would take six seconds more
    EXPECT_TRUE(has(err, "vaultrine: interrupted: 0 of 6 files done, 6 stopped or not started")) << err;
    EXPECT_TRUE(w.names("out").empty());
}

// In a batch every line about one input names it, whoever has something to
// say: the plan (an idle option), the decoder (a dithered input, a damaged
// MP3), the count after the run (clipping).
TEST(batch, every_note_and_warning_names_its_file) {
    workdir w;
    writeaudio(w / "deep.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 8000, widened(testsignal(4000, 1), 0x1234));
    std::vector<std::int16_t> square(8000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 != 0 ? 30000 : -30000;
    writeaudio(w / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, widened(square));
    SNDFILE* f = openwrite(w / "whole.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100);
    if (f == nullptr) GTEST_SKIP() << "libsndfile writes no MPEG here";
    const auto signal = widened(testsignal(44100 * 2, 1));
    sf_writef_int(f, signal.data(), 44100 * 2);
    sf_close(f);
    std::string holed = slurptext(w / "whole.mp3");
    std::fill(holed.begin() + static_cast<long>(holed.size() / 3), holed.begin() + static_cast<long>(holed.size() / 3 + 2000),
              '\0');
    writefile(w / "holed.mp3", holed);
    const std::vector<std::string> inputs = {(w / "deep.flac").string(), (w / "loud.wav").string(),
                                             (w / "holed.mp3").string()};
    std::vector<std::string> args = {"--bpm",      "90", "--tap", "10ms:0.9", "--tap", "20ms:0.9", "--feedback",
                                     "10",         "-j", "3",     "-o",       (w / "out").string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const outcome o = runcli(args);
    EXPECT_EQ(o.rc, 0) << o.err;
    const std::vector<std::string> said = lines(o.err);
    ASSERT_FALSE(said.empty());
    std::map<std::string, int> about;
    for (std::size_t i = 0; i + 1 < said.size(); ++i) {
        const auto named = std::find_if(inputs.begin(), inputs.end(), [&](const std::string& in) {
            return said[i].rfind("vaultrine: " + in + ": ", 0) == 0;
        });
        EXPECT_NE(named, inputs.end()) << said[i];
        if (named != inputs.end()) ++about[*named];
    }
    EXPECT_EQ(said.back().rfind("vaultrine: 3 of 3 files done", 0), 0U) << o.err;
    // Each has its "wrote" line and its idle --bpm at least.
    for (const std::string& in : inputs) EXPECT_GE(about[in], 2) << in << "\n" << o.err;
    EXPECT_TRUE(has(o.err, inputs[0] + ": note: ")) << o.err;
    EXPECT_TRUE(has(o.err, inputs[2] + ": warning: " + inputs[2] + " is damaged: ")) << o.err;
    EXPECT_TRUE(has(o.err, inputs[1] + ": warning: the output clips")) << o.err;
}

// The lines of a manifest, each one JSON object.
std::vector<nlohmann::json> manifestof(const fs::path& file) {
    std::vector<nlohmann::json> out;
    const std::string text = slurptext(file);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    for (const std::string& line : lines(text)) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Each file of a batch is what `vaultrine IN OUT` makes of it with the same
// options: the same bytes, the same notes and warnings (in the manifest) and
// the same exit code, whichever way the batch renders it; a broken file
// fails alone.
TEST(batch, each_file_is_what_a_single_run_makes_of_it) {
    workdir w;
    writeaudio(w / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, widened(testsignal(24000, 1, 1)));
    writeaudio(w / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, widened(testsignal(30000, 2, 2)));
    writeaudio(w / "deep.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 32000, widened(testsignal(20000, 2, 3), 0x2345));
    writeaudio(w / "low.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, widened(testsignal(9000, 1, 4)));
    std::vector<double> levels(16000);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = ((i / 3000) % 2 != 0 ? 1.3 : 0.6) * std::sin(0.02 * i);
    writelevels(w / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, levels);
    std::vector<std::int16_t> loud = testsignal(16000, 2, 5);
    for (std::int16_t& v : loud) v = static_cast<std::int16_t>(std::clamp(v * 8 / 5, -32768, 32767));
    writeaudio(w / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 16000, widened(loud));
    writefile(w / "broken.wav", "RIFF but nothing a decoder could read");
    const std::vector<std::string> names = {"mono.wav", "stereo.wav", "deep.flac", "low.aiff",
                                            "float.wav", "loud.wav", "broken.wav"};

    const std::vector<std::vector<std::string>> optionsets = {
        {"--tap", "250ms:0.5", "--tap", "1/8:0.3:x", "--bpm", "100", "--feedback", "30", "--damp", "0.3"},
        {"--tap", "80ms:0.5", "--bpm", "100"},                                                // an idle --bpm's note
        {"--preset", "canyon"},                                                               // a ring-out cut
        {"--tap", "50ms:0.9", "--tap", "100ms:0.8", "--tap", "150ms:0.7"},                   // sums that wrap
        {"--preset", "pingpong", "-b", "24"},                                                 // mono to stereo, 24 bits
        {"--tap", "100ms:0.6", "--stereo", "-t", "flac"},                                     // into another type
    };
    for (std::size_t k = 0; k < optionsets.size(); ++k) {
        const std::vector<std::string>& opts = optionsets[k];
        SCOPED_TRACE(::testing::PrintToString(opts));
        const fs::path dir = w / ("batch" + std::to_string(k));
        std::vector<std::string> args = opts;
        args.insert(args.end(), {"-j", "3", "--manifest", (w / ("m" + std::to_string(k) + ".jsonl")).string(), "-o",
                                 dir.string()});
        for (const std::string& n : names) args.push_back((w / n).string());
        const outcome batch = runcli(args);
        const std::vector<nlohmann::json> m = manifestof(w / ("m" + std::to_string(k) + ".jsonl"));
        ASSERT_EQ(m.size(), names.size());
        int worst = 0, done = 0, failed = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const fs::path made = m[i]["output"].get<std::string>();
            const fs::path single = w / ("single" + std::to_string(k)) / made.filename();
            fs::create_directories(single.parent_path());
            std::vector<std::string> one;
            for (const std::string& o : opts) {
                if (o != "-t" && o != "flac") one.push_back(o);
            }
            one.push_back((w / names[i]).string());
            one.push_back(single.string());
            const outcome run = runcli(one);
            EXPECT_EQ(m[i]["code"], run.rc) << run.err;
            worst = std::max(worst, run.rc);
            ++(run.rc == 0 ? done : failed);
            // Its notes and warnings, as the batch recorded them.
            std::vector<std::string> told;
            for (const std::string& line : lines(run.err)) {
                if (line.rfind("vaultrine: wrote ", 0) == 0 || line.rfind("vaultrine: note: ring-out: ", 0) == 0) continue;
                if (run.rc == 0) told.push_back(line.substr(11));
            }
            EXPECT_EQ(m[i]["warnings"].get<std::vector<std::string>>(), told);
            if (run.rc != 0) {
                EXPECT_TRUE(has(batch.err, "vaultrine: " + (w / names[i]).string() + ": " + lines(run.err).back().substr(11)))
                    << batch.err;
                EXPECT_FALSE(fs::exists(made));
                continue;
            }
            EXPECT_TRUE(slurptext(made) == slurptext(single)) << "the batch's " << made << " differs";
        }
        EXPECT_EQ(batch.rc, worst) << batch.err;
        EXPECT_GE(failed, 1);  // the broken file, whatever the options
        EXPECT_TRUE(has(batch.err, std::to_string(done) + " of 7 files done, " + std::to_string(failed) +
                                       " failed (exit " + std::to_string(worst) + ")"))
            << batch.err;
    }
}

// A file longer than the batch renders in memory goes to the worker: the
// same bytes and lines as a single run, beside a short one rendered in the
// batch's own process.
TEST(batch, a_long_file_goes_to_the_worker_with_the_same_bytes) {
    workdir w;
    writeaudio(w / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, widened(testsignal(44100 * 50, 2, 1)));
    writeaudio(w / "short.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, widened(testsignal(44100, 2, 2)));
    const std::vector<std::string> opts = {"--tap", "120ms:0.5", "--feedback", "20"};
    std::vector<std::string> args = opts;
    args.insert(args.end(), {"-o", (w / "out").string(), (w / "long.wav").string(), (w / "short.wav").string()});
    const outcome batch = runcli(args);
    ASSERT_EQ(batch.rc, 0) << batch.err;
    for (const char* name : {"long.wav", "short.wav"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> one = opts;
        one.insert(one.end(), {(w / name).string(), (w / (std::string("single-") + name)).string()});
        const outcome run = runcli(one);
        ASSERT_EQ(run.rc, 0) << run.err;
        EXPECT_TRUE(slurptext(w / "out" / name) == slurptext(w / (std::string("single-") + name)));
    }
}

// Mono clips made stereo, so that a crossing tap has another side to land on.
const std::vector<std::string> ranges = {"--random-tap", "80ms..400ms:0.2..0.6", "--random-tap", "5ms..30ms:0.3..0.8:x",
                                         "--random-feedback", "0..50", "--stereo"};

// Every input, in the order given, with what became of it; the network it
// records, given back as a preset, renders the same file.
TEST(batch, the_manifest_records_each_file_and_the_network_that_made_it) {
    twenty t;
    const std::vector<std::string> inputs(t.inputs.begin() + 5, t.inputs.begin() + 10);  // the broken one among them
    std::vector<std::string> args = ranges;
    for (const char* a : {"--seed", "11", "-j", "3", "--damp", "0.3", "--manifest"}) args.emplace_back(a);
    args.push_back((t.w / "out" / "m.jsonl").string());  // in DIR, which the batch makes
    args.emplace_back("-o");
    args.push_back((t.w / "out").string());
    args.insert(args.end(), inputs.begin(), inputs.end());
    const outcome o = runcli(args);
    EXPECT_EQ(o.rc, 2) << o.err;
    const std::vector<nlohmann::json> m = manifestof(t.w / "out" / "m.jsonl");
    ASSERT_EQ(m.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        const nlohmann::json& e = m[i];
        const fs::path output = t.w / "out" / fs::path(inputs[i]).filename();
        EXPECT_EQ(e["input"], inputs[i]);
        EXPECT_EQ(e["output"], output.string());
        EXPECT_EQ(e["wrapped"], 0);
        ASSERT_EQ(e["network"]["taps"].size(), 2U) << e;
        EXPECT_EQ(e["network"]["damp"], 0.3);
        if (inputs[i] == t.inputs[twenty::broken]) {
            EXPECT_EQ(e["status"], "failed");
            EXPECT_EQ(e["code"], 2);
            EXPECT_TRUE(has(e["message"].get<std::string>(), "cannot read")) << e;
            EXPECT_EQ(e["frames"], 0);
            continue;
        }
        EXPECT_EQ(e["status"], "done");
        EXPECT_EQ(e["code"], 0);
        EXPECT_EQ(e["message"].get<std::string>().rfind("wrote " + output.string() + " (", 0), 0U) << e;
        const audio made = readcomplete(output);
        const audio in = readcomplete(inputs[i]);
        EXPECT_EQ(e["frames"], made.frames);
        EXPECT_EQ(e["ringout"], made.frames - in.frames);
        EXPECT_GT(e["ringout"].get<std::int64_t>(), 0);
        std::int64_t fullscale = 0;
        for (const std::int16_t v : made.samples) fullscale += v == 32767 || v == -32768;
        EXPECT_EQ(e["clipped"], fullscale);

        std::ofstream(t.w / "net.json") << e["network"].dump();
        const outcome again = runcli({"-q", "--preset", (t.w / "net.json").string(), inputs[i], (t.w / "again.wav").string()});
        ASSERT_EQ(again.rc, 0) << again.err;
        EXPECT_EQ(readcomplete(t.w / "again.wav").samples, made.samples);
    }
}

// A product like OUTPUT: refused before anything runs where it cannot be
// written or would land on a file of the batch; the old file after a kill;
// after Ctrl-C a complete one that says what was stopped.
TEST(batch, the_manifest_is_the_old_file_or_a_complete_new_one) {
    workdir w;
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) {
        inputs.push_back((w / ("in" + std::to_string(i) + ".wav")).string());
        writewav(inputs.back(), 2000, 1, 8000, i);
    }
    const auto batch = [&](const std::string& manifest) {
        std::vector<std::string> args = {"--tap", "5ms", "-j", "2", "--manifest", manifest, "-o", (w / "out").string()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return args;
    };
    const struct {
        std::string manifest;
        int rc;
        const char* told;
    } refused[] = {
        {(w / "nowhere" / "m.jsonl").string(), 3, "nowhere"},
        {inputs[1], 1, "--manifest "},
        {(w / "out" / "in2.wav").string(), 1, "--manifest "},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.manifest);
        const outcome o = runcli(batch(row.manifest));
        EXPECT_EQ(o.rc, row.rc) << o.err;
        EXPECT_TRUE(onefailureline(o.err));
        EXPECT_TRUE(has(o.err, row.told)) << o.err;
        EXPECT_FALSE(fs::exists(w / "out" / "in0.wav"));
    }

    writefile(w / "m.jsonl", "old\n");
    const std::string env = slowworker(w);
    std::set<std::string> before = w.names();
    before.insert("out");  // the batch's own, made before its first render
    workdir logs;
    for (const int sig : {SIGKILL, SIGINT}) {
        SCOPED_TRACE(sig);
        const pid_t pid = startcli(batch((w / "m.jsonl").string()), logs / "stdout", logs / "stderr", {env}, true);
        std::this_thread::sleep_for(500ms);
        ::kill(-pid, sig);
        const int rc = waitexit(pid);
        if (sig == SIGKILL) {
            EXPECT_EQ(slurptext(w / "m.jsonl"), "old\n");
            EXPECT_EQ(w.names(), before);
            continue;
        }
        EXPECT_EQ(rc, 130) << slurptext(logs / "stderr");
        const std::vector<nlohmann::json> m = manifestof(w / "m.jsonl");
        ASSERT_EQ(m.size(), inputs.size());
        for (const nlohmann::json& e : m) {
            EXPECT_EQ(e["status"], "stopped") << e;
            EXPECT_EQ(e["code"], 130) << e;
        }
    }
}

// The network a file gets depends on the seed and its name: not on -j, nor
// on the other files of the run, so that a batch split over many runs (or
// GNU parallel) draws what one batch would.
TEST(batch, random_networks_are_drawn_from_the_seed_and_the_name_alone) {
    workdir w;
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) names.push_back("in/clip" + std::to_string(i) + ".wav");
    const auto run = [&](const std::string& where, const std::vector<std::string>& files, std::vector<std::string> args) {
        fs::create_directories(w / where / "in");
        for (const std::string& f : files) {
            if (!fs::exists(w / where / f)) writewav(w / where / f, 3000, 1, 8000, static_cast<int>(f[7] - '0'));
        }
        for (const char* a : {"--manifest", "m.jsonl", "-o", "out"}) args.emplace_back(a);
        args.insert(args.end(), files.begin(), files.end());
        launch l;
        l.args = args;
        l.cwd = (w / where).string();
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, 0) << o.err;
        return manifestof(w / where / "m.jsonl");
    };
    std::vector<std::string> seven = ranges;
    seven.insert(seven.end(), {"--seed", "7"});
    std::vector<std::string> one = seven, eight = seven;
    one.insert(one.end(), {"-j", "1"});
    eight.insert(eight.end(), {"-j", "8"});
    const auto serial = run("serial", names, one);
    const auto wide = run("wide", names, eight);
    EXPECT_EQ(slurptext(w / "serial" / "m.jsonl"), slurptext(w / "wide" / "m.jsonl"));
    for (const std::string& f : names) {
        EXPECT_EQ(slurptext(w / "serial" / "out" / fs::path(f).filename()),
                  slurptext(w / "wide" / "out" / fs::path(f).filename()))
            << f;
    }
    // Two of the files alone, the other way round: the same networks.
    const auto some = run("some", {names[5], names[2]}, eight);
    ASSERT_EQ(some.size(), 2U);
    EXPECT_EQ(some[0]["network"], serial[5]["network"]);
    EXPECT_EQ(some[1]["network"], serial[2]["network"]);
    // The same ranges from a file draw the same.
    writefile(w / "ranges.json",
              R"({"taps": ["80ms..400ms:0.2..0.6", "5ms..30ms:0.3..0.8:x"], "feedback": "0..50"})");
    const auto fromfile = run("file", names, {"--random", (w / "ranges.json").string(), "--seed", "7", "--stereo"});
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fromfile[i]["network"], serial[i]["network"]) << i;

    // Each draw within its ranges, the files' networks apart, another seed another draw.
    std::vector<std::string> other = ranges;
    other.insert(other.end(), {"--seed", "8"});
    const auto reseeded = run("reseeded", names, other);
    std::set<std::string> networks;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const nlohmann::json& net = serial[i]["network"];
        networks.insert(net.dump());
        EXPECT_NE(reseeded[i]["network"], net);
        ASSERT_EQ(net["taps"].size(), 2U);
        std::smatch m;
        const std::string slow = net["taps"][0], quick = net["taps"][1];
        ASSERT_TRUE(std::regex_match(slow, m, std::regex(R"(([0-9.]+)ms:([0-9.]+))"))) << slow;
        EXPECT_GE(std::stod(m[1]), 80.0);
        EXPECT_LE(std::stod(m[1]), 400.0);
        EXPECT_GE(std::stod(m[2]), 0.2);
        EXPECT_LE(std::stod(m[2]), 0.6);
        ASSERT_TRUE(std::regex_match(quick, m, std::regex(R"(([0-9.]+)ms:([0-9.]+):x)"))) << quick;
        EXPECT_GE(std::stod(m[1]), 5.0);
        EXPECT_LE(std::stod(m[1]), 30.0);
        EXPECT_GE(net["feedback"].get<int>(), 0);
        EXPECT_LE(net["feedback"].get<int>(), 50);
    }
    EXPECT_EQ(networks.size(), names.size());
}

TEST(batch, random_ranges_are_refused_in_our_words) {
    workdir w;
    writewav(w / "a.wav", 2000, 1, 8000);
    writefile(w / "unknown.json", R"({"taps": ["10ms..20ms"], "dry": "0..50"})");
    writefile(w / "deep.json", std::string(100, '[') + std::string(100, ']'));
    const struct {
        std::vector<std::string> args;
        const char* told;
    } rows[] = {
        {{"--random-tap", "400ms..80ms"}, "--random-tap takes a range LO..HI with LO at most HI, not 400ms..80ms"},
        {{"--random-tap", "1/8..1/4"}, "--random-tap draws times, not note values"},
        {{"--random-tap", "10ms..400f"}, "both ends in frames, or both in ms or s"},
        {{"--random-tap", "10ms..20ms:0.5..200"}, "--random-tap's gain takes a gain from -100 to 100, not 200"},
        {{"--random-tap", "10ms..20ms,30ms"}, "--random-tap takes DELAY..DELAY[:GAIN..GAIN][:x]"},
        {{"--random-tap", "10..20ms"}, "is a time without a unit"},
        {{"--random-feedback", "60..20"}, "--random-feedback takes a range LO..HI with LO at most HI, not 60..20"},
        {{"--random-feedback", "0..2000"}, "--random-feedback takes a whole percentage from -1000 to 1000, not 2000"},
        {{"--random", (w / "unknown.json").string()}, "unknown key \"dry\""},
        {{"--random", (w / "deep.json").string()}, "nest deeper than 64 levels"},
        {{"--random", (w / "none.json").string()}, "cannot read the ranges file"},
        {{"--seed", "-1", "--random-feedback", "0..5"}, "--seed takes a whole number"},
        {{"--manifest", "m.jsonl"}, "--manifest records a batch: give it with -o DIR"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.told);
        std::vector<std::string> args = row.args;
        args.push_back((w / "a.wav").string());
        args.push_back((w / "o.wav").string());
        const outcome o = runcli(args);
        EXPECT_EQ(o.rc, 1) << o.err;
        EXPECT_TRUE(onefailureline(o.err));
        EXPECT_TRUE(has(o.err, row.told)) << o.err;
    }
    EXPECT_FALSE(fs::exists(w / "o.wav"));
}

// The recipe of the README and the man page, on local job slots instead of
// ssh hosts: the same outputs as a batch, parallel's exit code the number
// of files that failed and its job log each file's own code.
TEST(batch, the_gnu_parallel_recipe_runs_files_as_jobs) {
    twenty t;
    std::string words;
    for (const std::string& a : network) words += " " + quoted(a);
    std::string files;
    for (const std::string& in : t.inputs) files += " " + quoted(in);
    int rc = -1;
    shell("cd " + quoted(t.w.dir.string()) + " && parallel --sshlogin 4/: --joblog jobs.log --transferfile {} " +
           "--return echoed/{/} --cleanup " + quoted(cli()) + " -q" + words + " -j 1 -o echoed {} :::" + files +
           " 2>/dev/null",
       &rc);
    EXPECT_EQ(rc, 1);  // one job failed

    const auto log = lines(slurptext(t.w / "jobs.log"));
    ASSERT_EQ(log.size(), 21U);
    for (std::size_t i = 1; i < log.size(); ++i) {
        // Seq Host Starttime JobRuntime Send Receive Exitval Signal Command
        std::vector<std::string> cols;
        std::size_t at = 0;
        for (int c = 0; c < 8; ++c) {
            const std::size_t tab = log[i].find('\t', at);
            cols.push_back(log[i].substr(at, tab - at));
            at = tab + 1;
        }
        const bool isbroken = has(log[i], t.inputs[twenty::broken]);
        EXPECT_EQ(cols[6], isbroken ? "2" : "0") << log[i];
    }

    std::vector<std::string> args = network;
    for (const char* a : {"-q", "-o"}) args.emplace_back(a);
    args.push_back((t.w / "batch").string());
    args.insert(args.end(), t.inputs.begin(), t.inputs.end());
    EXPECT_EQ(runcli(args).rc, 2);
    EXPECT_EQ(t.w.names("echoed"), t.w.names("batch"));
    EXPECT_EQ(t.w.names("echoed").size(), 19U);
    for (const std::string& name : t.w.names("batch")) {
        EXPECT_EQ(slurptext(t.w / "echoed" / name), slurptext(t.w / "batch" / name)) << name;
    }
    EXPECT_EQ(t.w.names("in").size(), 20U);  // --cleanup removes nothing on the local machine
}

// -t as in sox, through the real command: each names the format of the file
// after it, over an extension or for a pipe.
TEST(types, each_names_the_format_of_the_file_after_it) {
    workdir w;
    writewav(w / "in.wav", 3000, 2, 22050, 4);
    const std::string in = (w / "in.wav").string();
    ASSERT_EQ(runcli({"-q", "--tap", "10ms:0.4", in, (w / "plain.wav").string()}).rc, 0);
    const audio plain = readcomplete(w / "plain.wav");
    const struct {
        const char* name;
        std::string line;  // a shell line; the result lands in w/out
        int major;
    } rows[] = {
        {"over an extension", quoted(cli()) + " -q --tap 10ms:0.4 " + quoted(in) + " -t flac out", SF_FORMAT_FLAC},
        {"--type= over an extension", quoted(cli()) + " -q --tap 10ms:0.4 " + quoted(in) + " --type=aiff out",
         SF_FORMAT_AIFF},
        {"standard output", quoted(cli()) + " -q --tap 10ms:0.4 " + quoted(in) + " -t wav - >out", SF_FORMAT_WAV},
        {"from standard input to standard output",
         "cat " + quoted(in) + " | " + quoted(cli()) + " -q --tap 10ms:0.4 -t wav - -t caf - >out", SF_FORMAT_CAF},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = -1;
        shell("cd " + quoted(w.dir.string()) + " && " + row.line, &rc);
        ASSERT_EQ(rc, 0);
        const audio out = readcomplete(w / "out");
        EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, row.major);
        EXPECT_EQ(out.samples, plain.samples);
        fs::remove(w / "out");
    }
}

// A small terminal: carriage return, clear to the end of the line, line feed,
// and a wrap when a character is written past the last column.
struct terminal {
    int columns;
    std::vector<std::string> rows{""};
    std::size_t col = 0;
    int wraps = 0;
    int returns = 0;
    std::size_t widest = 0;  // the longest row any draw left
    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\r') {
                col = 0;
                ++returns;
            } else if (c == '\n') {
                rows.emplace_back();
                col = 0;
            } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end]))) ++end;
                if (end < bytes.size() && bytes[end] == 'K') rows.back().resize(std::min(rows.back().size(), col));
                i = end;
            } else {
                if (static_cast<int>(col) >= columns) {
                    ++wraps;
                    rows.emplace_back();
                    col = 0;
                }
                std::string& row = rows.back();
                if (row.size() <= col) row.resize(col + 1, ' ');
                row[col++] = c;
                widest = std::max(widest, row.size());
            }
        }
    }
};

struct ptyrun {
    int master = -1;
    pid_t pid = -1;
    // TERM is set, whatever the suite's own environment says.
    explicit ptyrun(const std::vector<std::string>& args, unsigned short columns, const char* term = "xterm") {
        std::vector<std::string> words{cli()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : words) argv.push_back(a.data());
        argv.push_back(nullptr);
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = columns;
        pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            ::setenv("TERM", term, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // What the terminal got so far; empty once its last user is gone.
    std::string read() {
        char buf[4096];
        for (;;) {
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return "";  // EIO once the terminal's last user is gone
            return std::string(buf, static_cast<std::size_t>(got));
        }
    }
    void resize(unsigned short columns) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = columns;
        ::ioctl(master, TIOCSWINSZ, &ws);
    }
    ~ptyrun() {
        if (master >= 0) ::close(master);
    }
};

// Each redraw of the bar: a carriage return, the line, a clear to the end
// (an erase is the return and the clear alone; text lines end in a newline).
std::vector<std::string> bardraws(const std::string& all) {
    std::vector<std::string> out;
    for (std::size_t at = all.find('\r'); at != std::string::npos; at = all.find('\r', at + 1)) {
        const std::size_t end = all.find_first_of("\r\n", at + 1);
        const std::string segment = all.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        const std::size_t clear = segment.find("\033[K");
        if (clear == std::string::npos || clear == 0) continue;
        out.push_back(segment.substr(0, clear));
    }
    return out;
}

const std::vector<std::string> longimpulse = {"--impulse", "--tap", "100f:0.5", "--mono", "--rate", "8000", "--length",
                                              "5400s"};

TEST(progress, fits_a_terminal_40_columns_wide_and_redraws_in_place) {
    workdir w;
    std::vector<std::string> args = longimpulse;
    args.push_back((w / "imp.aiff").string());
    ptyrun p(args, 40);
    ASSERT_GE(p.pid, 0);
    terminal screen{40};
    std::string all;
    for (std::string got; !(got = p.read()).empty();) {
        all += got;
        screen.feed(got);
    }
    EXPECT_EQ(waitexit(p.pid), 0) << all;
    // The bar only ever took its own row: no wrap, redrawn many times.
    EXPECT_GT(screen.returns, 3) << all;
    const auto bar = std::find_if(screen.rows.begin(), screen.rows.end(),
                                  [](const std::string& r) { return r.rfind('[', 0) == 0; });
    ASSERT_NE(bar, screen.rows.end()) << all;
    EXPECT_EQ(*bar, "[######################] 100%  Finished");
    EXPECT_EQ(bar->size(), 39U);
    EXPECT_EQ(std::next(bar)->rfind("vaultrine: wrote ", 0), 0U) << all;
    // Only the summary after it is longer than a row, as any text may be.
    EXPECT_EQ(std::count_if(screen.rows.begin(), bar, [](const std::string& r) { return !r.empty(); }), 0) << all;
    for (const std::string& drawn : bardraws(all)) EXPECT_LE(drawn.size(), 39U) << drawn;
}

// As wide as the terminal allows: every redraw fills its row but the last
// column, at any width.
TEST(progress, spans_the_terminal_at_every_width) {
    for (const unsigned short columns : {60, 120, 200}) {
        SCOPED_TRACE(columns);
        workdir w;
        std::vector<std::string> args = longimpulse;
        args.push_back((w / "imp.aiff").string());
        ptyrun p(args, columns);
        ASSERT_GE(p.pid, 0);
        terminal screen{columns};
        std::string all;
        for (std::string got; !(got = p.read()).empty();) {
            all += got;
            screen.feed(got);
        }
        EXPECT_EQ(waitexit(p.pid), 0) << all;
        const std::string full = "[" + std::string(columns - 18U, '#') + "] 100%  Finished";
        EXPECT_NE(std::find(screen.rows.begin(), screen.rows.end(), full), screen.rows.end()) << all;
        const std::vector<std::string> draws = bardraws(all);
        EXPECT_GT(draws.size(), 3U) << all;
        for (const std::string& drawn : draws) EXPECT_EQ(drawn.size(), columns - 1U) << drawn;
    }
}

TEST(progress, a_dumb_terminal_gets_no_escapes) {
    workdir w;
    std::vector<std::string> args = longimpulse;
    args.push_back((w / "imp.aiff").string());
    ptyrun p(args, 40, "dumb");
    ASSERT_GE(p.pid, 0);
    std::string all;
    for (std::string got; !(got = p.read()).empty();) all += got;
    EXPECT_EQ(waitexit(p.pid), 0) << all;
    EXPECT_EQ(all.find('\033'), std::string::npos) << all;
    EXPECT_GT(std::count(all.begin(), all.end(), '\r'), 3) << all;
    terminal screen{40};
    screen.feed(all);
    EXPECT_NE(std::find(screen.rows.begin(), screen.rows.end(), "[######################] 100%  Finished"),
              screen.rows.end())
        << all;
}

TEST(progress, a_batch_draws_one_bar_under_its_lines_and_erases_it) {
    twenty t;
    std::vector<std::string> args = network;
    for (const char* a : {"-j", "4", "-o"}) args.emplace_back(a);
    args.push_back((t.w / "out").string());
    args.insert(args.end(), t.inputs.begin(), t.inputs.end());
    ptyrun p(args, 40);
    ASSERT_GE(p.pid, 0);
    std::string all;
    for (std::string got; !(got = p.read()).empty();) all += got;
    EXPECT_EQ(waitexit(p.pid), 2) << all;
    // Drawn at 40 columns; what stays on a screen wide enough not to wrap
    // the lines is the lines alone, the bar erased.
    const auto draws = bardraws(all);
    EXPECT_FALSE(draws.empty()) << all;
    for (const std::string& drawn : draws) EXPECT_LE(drawn.size(), 39U) << drawn;
    terminal screen{1000};
    screen.feed(all);
    std::vector<std::string> rows = screen.rows;
    rows.erase(std::remove(rows.begin(), rows.end(), ""), rows.end());
    ASSERT_EQ(rows.size(), 21U) << all;
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                [&](const std::string& r) { return r.rfind("vaultrine: " + t.inputs[i] + ": ", 0) == 0; }),
                  1)
            << t.inputs[i];
    }
    EXPECT_EQ(rows.back().rfind("vaultrine: 19 of 20 files done, 1 failed (exit 2)", 0), 0U) << rows.back();
}

TEST(progress, follows_the_terminal_when_it_narrows) {
    workdir w;
    std::vector<std::string> args = longimpulse;
    args.push_back((w / "imp.wav").string());
    ptyrun p(args, 60);
    ASSERT_GE(p.pid, 0);
    std::string all;
    bool narrowed = false;
    std::size_t resizedat = 0;
    for (std::string got; !(got = p.read()).empty();) {
        all += got;
        if (!narrowed && has(all, "%  ")) {  // the first draw, at 60 columns
            p.resize(30);
            narrowed = true;
            resizedat = all.size();
        }
    }
    EXPECT_EQ(waitexit(p.pid), 0) << all;
    ASSERT_TRUE(narrowed) << all;
    // The last draw, after the change: within 29 columns.
    const std::size_t end = all.find("\r\n", resizedat);
    ASSERT_NE(end, std::string::npos) << all;
    const std::size_t start = all.rfind('\r', end - 1);
    std::string last = all.substr(start + 1, end - start - 1);
    if (const std::size_t clear = last.find("\033[K"); clear != std::string::npos) last.resize(clear);
    EXPECT_EQ(last, "[############] 100%  Finished");
}

// The options the help lists, long and short.
std::set<std::string> helpoptions(std::vector<std::string> before = {}) {
    std::set<std::string> out;
    const std::regex option(R"((^|[ ,])(--?[a-zA-Z][-a-zA-Z]*))");
    before.emplace_back("--help");
    for (const std::string& line : lines(runcli(before).out)) {
        if (line.rfind("  -", 0) != 0) continue;
        const std::string names = line.substr(0, line.find("  ", 2));
        for (std::sregex_iterator m(names.begin(), names.end(), option), e; m != e; ++m) out.insert((*m)[2]);
    }
    return out;
}

// What the README's first command runs: the demo input through its preset
// must come out with no warning, and the network's headroom is told only
// when this input wrapped.
TEST(docs, the_demo_warns_of_nothing) {
    const fs::path maker = besidecli("vaultrine-demo-input");
    if (!fs::exists(maker)) GTEST_SKIP() << "no vaultrine-demo-input beside " << cli();
    workdir w;
    ASSERT_EQ(shell(quoted(maker.string()) + " " + quoted((w / "in.wav").string()) + " 2>&1"), "");
    const outcome o = runcli({"--preset", "pingpong", (w / "in.wav").string(), (w / "echo.wav").string()});
    EXPECT_EQ(o.rc, 0);
    EXPECT_FALSE(has(o.err, "warning")) << o.err;
}

// -q: nothing but errors, whatever a run has to say on its way (a note on a
// 24-bit input, warnings on gains that wrap, an idle --bpm, clipping, the
// plot's line), one file or many.
TEST(batch, quiet_prints_nothing_but_errors) {
    workdir w;
    writeaudio(w / "deep.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 8000, widened(testsignal(4000, 1), 0x1234));
    writewav(w / "loud.wav", 4000, 2, 8000);
    std::ofstream(w / "broken.wav") << "not a sound";
    const std::vector<std::string> talkative = {"-q", "--bpm", "100", "--tap", "10ms:0.9", "--tap", "20ms:0.9"};
    const struct {
        const char* what;
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> said;  // each line starts so
    } rows[] = {
        {"one file", {"deep.flac", "out.wav"}, 0, {}},
        {"one file and its plot", {"--plot", "p.svg", "loud.wav", "out.wav"}, 0, {}},
        {"a batch", {"-o", "many", "deep.flac", "loud.wav"}, 0, {}},
        {"a missing file", {"missing.wav", "out.wav"}, 2, {"vaultrine: cannot read missing.wav"}},
        {"a batch with a broken file",
         {"-o", "some", "deep.flac", "broken.wav"},
         2,
         {"vaultrine: broken.wav: cannot read", "vaultrine: 1 of 2 files done, 1 failed (exit 2)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        launch l;
        l.args = talkative;
        l.args.insert(l.args.end(), row.args.begin(), row.args.end());
        l.cwd = w.dir.string();
        const outcome o = runcli(l);
        EXPECT_EQ(o.rc, row.rc) << o.err;
        const std::vector<std::string> said = lines(o.err);
        ASSERT_EQ(said.size(), row.said.size()) << o.err;
        for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i].rfind(row.said[i], 0), 0U) << said[i];
    }
    // On a terminal, no bar either: the terminal gets nothing.
    std::vector<std::string> args = longimpulse;
    args.insert(args.begin(), "-q");
    args.push_back((w / "imp.aiff").string());
    ptyrun p(args, 80);
    ASSERT_GE(p.pid, 0);
    std::string all;
    for (std::string got; !(got = p.read()).empty();) all += got;
    EXPECT_EQ(waitexit(p.pid), 0) << all;
    EXPECT_EQ(all, "");
}

TEST(docs, the_man_page_renders_without_warnings_and_has_every_option) {
    if (sourcetree().empty()) GTEST_SKIP() << cli() << " is in no build tree: whose docs are unknown";
    const std::string page = (sourcetree() / "doc" / "vaultrine.1").string();
    EXPECT_EQ(shell("MANWIDTH=80 man --warnings -l " + quoted(page) + " 2>&1 >/dev/null"), "");
    const std::string text = shell("MANWIDTH=80 MAN_KEEP_FORMATTING= man -l " + quoted(page) + " 2>/dev/null | col -b");
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"}) {
        EXPECT_TRUE(has(text, std::string("\n") + section + "\n")) << section;
    }
    const std::set<std::string> options = helpoptions();
    EXPECT_GT(options.size(), 30U);
    for (const std::string& o : options) EXPECT_TRUE(has(text, o)) << o;
    for (const std::string& o : helpoptions({"studio"})) EXPECT_TRUE(has(text, o)) << "studio " << o;
    EXPECT_TRUE(has(text, "vaultrine studio [--port N] [--no-open] [DIR]")) << text;
    EXPECT_TRUE(has(text, "parallel --sshlogin")) << text;
    EXPECT_TRUE(has(text, "130")) << text;
}

// What bash completion offers for a command line; the last word is the one
// being completed. It runs in `dir`.
std::vector<std::string> completions(const fs::path& script, const fs::path& dir, const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& word : words) array += " " + quoted(word);
    const std::string line = "cd " + quoted(dir.string()) + " && bash --norc --noprofile -c " +
                             quoted("source " + quoted(script.string()) + "; COMP_WORDS=(" + array +
                                    "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                    "; _vaultrine; printf '%s\\n' \"${COMPREPLY[@]}\"") +
                             " 2>/dev/null";
    auto out = lines(shell(line));
    out.erase(std::remove(out.begin(), out.end(), ""), out.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t formatcount() { return lines(runcli({"--list-types"}).out).size(); }

void completeslikeauser(const fs::path& script, const std::string& command) {
    workdir w;
    std::ofstream(w / "song.wav") << "";
    std::ofstream(w / "mine.json") << "{}";
    fs::create_directory(w / "takes");
    using list = std::vector<std::string>;
    EXPECT_EQ(completions(script, w.dir, {command, "--preset", ""}),
              (list{"canyon", "mine.json", "pingpong", "room", "slapback", "takes"}));
    EXPECT_EQ(completions(script, w.dir, {command, "-p", "s"}), (list{"slapback"}));
    EXPECT_EQ(completions(script, w.dir, {command, "--preset", "=", "c"}), (list{"canyon"}));  // --preset=c
    EXPECT_EQ(completions(script, w.dir, {command, "--type", "="}).size(), formatcount());
    EXPECT_EQ(completions(script, w.dir, {command, "--tap", "250ms", "--preset", "room", "s"}), (list{"song.wav"}));
    EXPECT_EQ(completions(script, w.dir, {command, "--preset", "room", ""}), (list{"mine.json", "song.wav", "takes"}));
    EXPECT_EQ(completions(script, w.dir, {command, "-o", ""}), (list{"takes"}));
    EXPECT_EQ(completions(script, w.dir, {command, "-t", "o"}), (list{"ogg", "opus"}));
    EXPECT_EQ(completions(script, w.dir, {command, "--feedback", ""}), list{});
    EXPECT_EQ(completions(script, w.dir, {command, "st"}), (list{"studio"}));
    EXPECT_EQ(completions(script, w.dir, {command, "s"}), (list{"song.wav", "studio"}));
    EXPECT_EQ(completions(script, w.dir, {command, "studio", ""}), (list{"takes"}));
    EXPECT_EQ(completions(script, w.dir, {command, "studio", "--port", ""}), list{});
    EXPECT_EQ(completions(script, w.dir, {command, "studio", "--no-open", "-"}),
              (list{"--help", "--no-open", "--port", "-h"}));
    EXPECT_EQ(completions(script, w.dir, {command, "--tap", "1ms", "st"}), list{});  // only as the first word
    EXPECT_EQ(completions(script, w.dir, {command, "--no-"}), (list{"--no-clobber", "--no-dither", "--no-ringout"}));
    // Every option the help lists, and nothing it does not.
    const std::set<std::string> options = helpoptions();
    list offered = completions(script, w.dir, {command, "-"});
    offered.erase(std::remove(offered.begin(), offered.end(), "-"), offered.end());
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), options);
}

TEST(docs, bash_completion_offers_options_presets_types_and_files) {
    if (sourcetree().empty()) GTEST_SKIP() << cli() << " is in no build tree: whose docs are unknown";
    completeslikeauser(sourcetree() / "doc" / "vaultrine.bash-completion", cli());
}

TEST(docs, cmake_install_puts_the_command_the_man_page_and_the_completion_in_place) {
    if (sourcetree().empty()) GTEST_SKIP() << cli() << " is in no build tree to install";
    workdir w;
    int rc = -1;
    shell("cmake --install " + quoted(buildtree().string()) + " --prefix " + quoted((w / "usr").string()) + " >/dev/null 2>&1",
       &rc);
    ASSERT_EQ(rc, 0);
    const fs::path usr = w / "usr";
    EXPECT_EQ(slurptext(usr / "share" / "man" / "man1" / "vaultrine.1"), slurptext(sourcetree() / "doc" / "vaultrine.1"));
    const fs::path completion = usr / "share" / "bash-completion" / "completions" / "vaultrine";
    EXPECT_EQ(slurptext(completion), slurptext(sourcetree() / "doc" / "vaultrine.bash-completion"));
    ASSERT_TRUE(fs::exists(usr / "bin" / "vaultrine"));
    EXPECT_TRUE(fs::exists(usr / "bin" / "vaultrine-worker"));
    EXPECT_TRUE(fs::exists(usr / "bin" / "vaultrine-studio"));
    // The installed pieces work together: the command starts the studio
    // beside it, man finds the page by name, the completion asks the
    // installed command for its presets.
    EXPECT_TRUE(has(shell(quoted((usr / "bin" / "vaultrine").string()) + " studio --help 2>&1"), "vaultrine studio"));
    EXPECT_TRUE(has(shell("MANPATH=" + quoted((usr / "share" / "man").string()) + " MANWIDTH=80 man vaultrine 2>/dev/null"),
                    "multi-tap echo"));
    completeslikeauser(completion, (usr / "bin" / "vaultrine").string());
    // Without the studio beside it, the command says so, in one line.
    fs::remove(usr / "bin" / "vaultrine-studio");
    int studiorc = -1;
    const std::string said = shell(quoted((usr / "bin" / "vaultrine").string()) + " studio --help 2>&1", &studiorc);
    EXPECT_EQ(studiorc, 4) << said;
    const std::string missing = (fs::canonical(usr / "bin") / "vaultrine-studio").string();
    EXPECT_EQ(said.rfind("vaultrine: cannot start the studio " + missing, 0), 0U)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Where /proc cannot tell the command where it lives (here: unmounted in a
// namespace of its own), `vaultrine studio` refuses, and never runs a
// vaultrine-studio planted in the current directory.
TEST(docs, the_studio_is_never_taken_from_the_current_directory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs /proc itself";
#endif
    workdir w;
    {
        std::ofstream planted(w / "vaultrine-studio");
        planted << "#!/bin/sh\ntouch " << quoted((w / "ran").string()) << "\n";
    }
    fs::permissions(w / "vaultrine-studio", fs::perms::owner_all);
    const std::string without = "unshare -m sh -c 'umount -l /proc && ";
    if (shell(without + "echo unmounted' 2>&1") != "unmounted\n") GTEST_SKIP() << "no mount namespace of our own here";
    int rc = -1;
    const std::string said =
        shell("cd " + quoted(w.dir.string()) + " && " + without + "exec " + quoted(cli()) + " studio --help' 2>&1", &rc);
    EXPECT_FALSE(fs::exists(w / "ran"));
    EXPECT_EQ(rc, 4) << said;
    EXPECT_TRUE(has(said, "vaultrine: cannot start the studio: cannot find this program")) << said;
}

TEST(docs, version_names_the_kernels_and_the_libraries) {
    const outcome o = runcli({"--version"});
    EXPECT_EQ(o.rc, 0);
    const auto said = lines(o.out);
    ASSERT_EQ(said.size(), 3U) << o.out;
    EXPECT_EQ(said[0], "vaultrine 0.1.0");
    EXPECT_TRUE(std::regex_search(said[1], std::regex("^echo kernels: (reference|baseline|avx2|avx512) "))) << said[1];
    EXPECT_TRUE(std::regex_search(said[2], std::regex(R"(^libsndfile-1\.\d+\.\d+, CLI11 \d+\.\d+\.\d+, nlohmann-json \d+\.\d+\.\d+$)")))
        << said[2];
}

}  // namespace
}  // namespace vaultrine::testing
