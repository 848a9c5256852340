// The library: its render in memory against the worker (the random jobs the
// threaded driver is held to) and against the command (the corpus's kinds
// of case, byte for byte, with the same notices); its thread budget, small
// stacks, concurrent renders, and its failures in the command's words
// through C++ and C.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/entry.h"
#include "lib/memoryhost.h"
#include "support/harness.h"
#include "support/randomjob.h"
#include "vaultrine/vaultrine.h"
#include "vaultrine/vaultrine.hpp"

namespace vaultrine::testing {
namespace {

// A job through the library's host, as the worker would run it on a file.
struct memoryrun {
    // Interleaved output samples. The vector gets its full size before the run, and the host
    // writes through a raw pointer into it, so it must not be resized while the host exists.
    std::vector<std::int16_t> out;
    std::string text;
    // The host's own count of samples written. The test holds it to the expected size as well as
    // comparing the samples, since the length of out is fixed by the caller and would not show a
    // short write.
    std::size_t written = 0;
    // True when the host has no live blocks and no open files once the worker has returned.
    bool clean = false;
};

// Composes the job with the same apply() the serial run uses, then gives the worker a host over
// plain memory instead of files. Only the host and the thread count differ from the serial run, so
// a difference in the bytes comes from one of those two.
memoryrun runinmemory(const jobspec& j, std::size_t outsamples, std::int32_t threads) {
    inprocess shaped;  // the job as the worker's own tests compose it
    apply(j, shaped);
    memoryrun r;
    // A filler other than silence: with zeros, a stretch the worker never wrote could pass for
    // correct quiet output.
    r.out.assign(outsamples, 0x5A5A);
    library::memoryjob mj;
    mj.jobfile = shaped.job.bytes();
    // Input and output go in as bare pointers with counts, so j.input and r.out both have to
    // outlive the host. Both do: j belongs to the caller, and r is declared before the host.
    mj.in = j.input.data();
    mj.insamples = j.input.size();
    mj.out = r.out.data();
    mj.outsamples = r.out.size();
    mj.threads = threads;
    library::memoryhost host(mj);
    // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions can only be used in
    // functions that return void. After a failure the rest is still collected, and the caller's
    // checks report it too.
    EXPECT_EQ(runworker(host), EXIT_JOBRUN);
    r.text = host.text();
    r.written = host.written();
    // Read after the worker has returned but while the host still exists, so what is counted is
    // what the worker itself failed to give back.
    r.clean = host.liveblocks() == 0 && host.openfiles() == 0;
    return r;
}

// Each random job runs once serially for a reference, then through the memory host at five thread
// counts. All five are compared with that one reference, so the output may not depend on the
// number of threads.
TEST(library, the_memory_host_gives_the_workers_bytes_for_random_jobs) {
    // A fixed seed, so a failing job number names the same job on the next run. Another draw from
    // rng added ahead of the loop would change all the jobs.
    std::mt19937 rng(20270102);
    for (int n = 0; n < 24; ++n) {
        // The flag is true for n = 3, 7, 11, 15, 19 and 23: six of the 24 jobs.
        const jobspec j = randomjob(rng, n % 4 == 3);
        SCOPED_TRACE("job " + std::to_string(n) + ": layout " + std::to_string(j.stereoin) + std::to_string(j.stereoout) +
                     std::to_string(j.separate) + ", feedback " + std::to_string(j.feedback) + ", tail " +
                     std::to_string(j.tail) + ", test mode " + std::to_string(j.testmode) + ", frames " +
                     std::to_string(j.input.size()));
        inprocess serial;
        apply(j, serial);
        serial.run();
        // An ASSERT, since a reference that did not finish would make all the comparisons below
        // meaningless.
        ASSERT_EQ(serial.host.text(), "Finished");
        const std::vector<std::int16_t> expected = serial.output();
        for (const std::int32_t threads : {1, 3, 4, 6, 16}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            // The buffer is exactly as long as the serial output, so the memory run has no spare
            // room beyond the samples it should write.
            const memoryrun got = runinmemory(j, expected.size(), threads);
            EXPECT_EQ(got.text, "Finished");
            EXPECT_EQ(got.written, expected.size());
            // Compared inside EXPECT_TRUE, so a mismatch prints one short message and not the
            // contents of two long vectors.
            EXPECT_TRUE(got.out == expected) << "the output differs";
            EXPECT_TRUE(got.clean) << "a block or a file left behind";
        }
    }
}

// The command's options, as the library is given them: the same words.
vaultrine::network networkof(const std::vector<std::string>& words) {
    // Translates option words into calls on the network. Errors raised by those calls pass
    // straight through to the caller, which is why the refusal test builds its network inside the
    // try block.
    vaultrine::network n;
    // The index moves a second time inside the branches that take a value. A value is fetched with
    // at(), so an option left without one throws std::out_of_range instead of reading past the
    // end.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--tap") {
            n.tap(words.at(++i));
        } else if (w == "--preset") {
            n.preset(words.at(++i));
        } else if (w == "--tail") {
            n.tail(words.at(++i));
        } else if (w == "--mono" || w == "--stereo") {
            // Both words set the one knob, so if a list held both, the later one would be the last
            // set.
            n.set("channels", w == "--mono" ? 1 : 2);
        } else if (w == "--no-ringout") {
            n.set("ringout", 0);
        } else if (w == "--separate") {
            n.set("separate", 1);
        } else if (w == "--mono-to-stereo") {
            n.set("monotostereo", 1);
        } else if (w == "--no-dither") {
            n.dither(false);
        } else {
            // Any other word is taken as a knob with a number after it: "--feedback", "30" becomes
            // set("feedback", 30.0). An option without a value needs its own branch above, or it
            // would swallow the next word here.
            n.set(w.substr(2), std::stod(words.at(++i)));
        }
    }
    return n;
}

// What the command printed on the way (with -q: warnings and notes only),
// without its prefix.
std::vector<std::string> noticesof(const std::string& err) {
    // Keeps the order of the lines, which matters because the tests compare notices as lists and
    // take the last one as the error.
    std::vector<std::string> out;
    for (const std::string& l : lines(err)) {
        // rfind with position 0 can only match at the start, so this is a "begins with" test. The
        // prefix has 11 characters: "vaultrine: no samples" gives "no samples". Lines without the
        // prefix are dropped.
        if (l.rfind("vaultrine: ", 0) == 0) out.push_back(l.substr(11));
    }
    return out;
}

// What a case must show besides the command's bytes, so that the table
// holds what it is meant to.
enum class shows { nothing, wraps, cut, dualmono };

// One row of the comparison: the same words go to the command as arguments and to the library
// through networkof, with one input file and its samples in memory.
struct commandcase {
    const char* name;
    const char* input;  // stereo.wav, mono.wav, loud.wav, float.wav
    // Command-line words. A name ending in .json stands for a file in the test's work directory
    // and is turned into its full path before use.
    std::vector<std::string> words;
    shows also = shows::nothing;
};

// The command's lines on the way and its ring-out note (the summary's, so
// without -q), as the library tells them apart.
struct toldbycommand {
    std::vector<std::string> notices;
    // Empty when the command printed no ring-out note, to match a result whose ringout is empty.
    std::string ringout;
};
// Sorts the command's lines into the shape of the library's result: the "wrote" summary is
// dropped, since the result has no counterpart that is compared with it, the ring-out note goes to
// its own field, and the rest stay in order as notices.
toldbycommand toldof(const std::string& err) {
    toldbycommand t;
    for (const std::string& line : noticesof(err)) {
        if (line.rfind("wrote ", 0) == 0) continue;
        if (line.rfind("note: ring-out: ", 0) == 0) {
            // Cuts only "note: ", which is 6 characters, so the text kept still begins with
            // "ring-out: " as the library's does.
            t.ringout = line.substr(6);
        } else {
            t.notices.push_back(line);
        }
    }
    return t;
}

// The case's mark on the result.
void expectshown(shows also, const vaultrine::result& got, int inchannels) {
    // The cases compare two outputs with each other, so both could be right about the wrong thing.
    // This checks that a case meant to wrap, cut or widen really did so; without it, a changed
    // default could leave the case testing nothing.
    switch (also) {
        case shows::nothing: break;
        case shows::wraps: EXPECT_GT(got.outputwrapped, 0U) << "no wrap in a case of wraps"; break;
        case shows::cut: EXPECT_FALSE(got.ringout.empty()) << "no ring-out cut in a case of one"; break;
        // Needs both halves: a mono input and a stereo result. A stereo input with a stereo result
        // would not exercise the widening at all.
        case shows::dualmono:
            EXPECT_EQ(inchannels, 1);
            EXPECT_EQ(got.channels, 2);
            break;
    }
}

// Each case is rendered twice from the same words: by the command from a file, and by the library
// from the samples that file was written from. Samples, channel count, frames, notices and
// ring-out must all agree, and the case must show its mark.
TEST(library, renders_give_the_commands_bytes_and_notices) {
    const std::vector<std::string> plain = {"--tap", "250ms:0.5", "--tap", "375ms:0.3,410ms:0.25"};
    const std::vector<std::string> tempo = {"--tap", "250ms:0.5:x", "--tap", "1/4.:0.3", "--bpm", "96",
                                            "--feedback", "30", "--damp", "0.4"};
    // Takes the first list by value, so the shared lists plain and tempo stay as they are for the
    // cases after.
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<commandcase> cases = {
        {"plain taps, stereo", "stereo.wav", plain},
        {"plain taps, mono", "mono.wav", plain},
        {"stereo to mono", "stereo.wav", with(plain, {"--mono"})},
        {"mono to stereo, cross", "mono.wav", with(plain, {"--stereo", "--cross", "40"}), shows::dualmono},
        {"separate channels", "stereo.wav", {"--tap", "250ms:0.5", "--tap", "375ms:0.3:x", "--separate", "--damp", "0.2"}},
        {"tempo taps with feedback", "stereo.wav", tempo},
        {"tempo taps with feedback, mono to stereo", "mono.wav", with(tempo, {"--stereo"}), shows::dualmono},
        {"a preset with its ring-out", "mono.wav", {"--preset", "canyon"}, shows::cut},
        {"a preset with its ring-out, mono to stereo", "mono.wav", {"--preset", "pingpong"}, shows::dualmono},
        {"a preset, --tail within its block", "stereo.wav", {"--preset", "canyon", "--tail", "1.5s"}},
        {"a preset, --tail beyond its block", "stereo.wav", {"--preset", "room", "--tail", "5s"}},
        {"no ring-out", "stereo.wav", {"--preset", "pingpong", "--no-ringout"}},
        {"a preset file under options", "stereo.wav", {"--preset", "mine.json", "--feedback", "10"}},
        {"a tail over a preset without ring-out", "stereo.wav", {"--preset", "dry.json", "--tail", "1s"}},
        {"--mono-to-stereo on a stereo input, told", "stereo.wav", {"--mono-to-stereo", "--tap", "250ms:0.5"}},
        {"a capped loop", "mono.wav", {"--tap", "200ms:1", "--feedback", "100"}},
        {"sums that wrap", "loud.wav", {"--tap", "50ms:0.9", "--tap", "100ms:0.8", "--tap", "150ms:0.7"}, shows::wraps},
        {"float input, dithered", "float.wav", plain},
        {"float input, rounded", "float.wav", with(plain, {"--no-dither"})},
        {"float input, feedback, to stereo", "float.wav", with(tempo, {"--stereo"})},
        {"float input with NaN and infinities", "nan.wav", plain},
    };

    workdir w("vaultrine-library");
    const int rate = 32000;
    // At 32000 Hz this is 1.5 seconds, so each of the taps in plain and tempo comes back well
    // within the input.
    const std::size_t frames = 48000;
    const std::vector<std::int16_t> stereo = testsignal(frames, 2, 1);
    const std::vector<std::int16_t> mono = testsignal(frames, 1, 2);
    std::vector<std::int16_t> loud(frames * 2);
    for (std::size_t i = 0; i < loud.size(); ++i) {
        // The integer division i / 2 gives both samples of a frame the same value: indexes 0 and 1
        // use frame 0, 2 and 3 use frame 1. The peak of 32000 still fits in 16 bits, so it is the
        // sum with the taps that overflows and not the input.
        loud[i] = static_cast<std::int16_t>(std::lround(32000.0 * std::sin(0.02 * static_cast<double>(i / 2))));
    }
    // Past full scale now and then, as a float file may be.
    std::vector<float> floats(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Of every 12000 frames the last 4000 have the higher level: frame 7999 gives 1 % 3 = 1
        // and 0.7, frame 8000 gives 2 and 1.25. So the input has stretches past full scale and
        // stretches within it.
        floats[i] = static_cast<float>(((i / 4000) % 3 == 2 ? 1.25 : 0.7) * std::sin(0.013 * static_cast<double>(i)));
    }
    writeaudio(w / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, widened(stereo));
    writeaudio(w / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate, widened(mono));
    writeaudio(w / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, widened(loud));
    // Each float converts to double without loss, so the file and the array given to the library
    // start from the same values.
    writelevels(w / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, std::vector<double>(floats.begin(), floats.end()));
    // Taken as silence and told, or clipped and counted, as in a file.
    std::vector<float> nans = floats;
    // The four special values all lie within the 48000 frames, and the rest equals the ordinary
    // float input, so this case differs from "float input, dithered" only at those places.
    nans[10] = nans[20000] = std::numeric_limits<float>::quiet_NaN();
    nans[30000] = std::numeric_limits<float>::infinity();
    nans[30001] = -std::numeric_limits<float>::infinity();
    writelevels(w / "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, std::vector<double>(nans.begin(), nans.end()));
    // Sets feedback 20 while its case also passes --feedback 10, so the case shows whether options
    // given after a preset file win in the same way on both sides.
    writefile(w / "mine.json", R"({"taps": ["180ms:0.4", "270ms:0.3:x"], "feedback": 20, "damp": 0.3, "channels": 2})");
    writefile(w / "dry.json", R"({"taps": ["180ms:0.4"], "ringout": false})");

    for (const commandcase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the cases are const and the preset file names are rewritten next.
        std::vector<std::string> words = c.words;
        for (std::string& word : words) {
            // Only these two names are paths; built-in presets such as canyon must stay bare
            // words. The rewritten words go to both sides, so both open the same file.
            if (word == "mine.json" || word == "dry.json") word = (w / word).string();
        }
        const fs::path in = w / c.input;
        const fs::path out = w / "out.wav";
        std::vector<std::string> args = words;
        args.push_back(in.string());
        args.push_back(out.string());
        // Run without -q, because the ring-out note that toldof looks for belongs to the summary.
        const outcome run = runcli(args);
        ASSERT_EQ(run.rc, 0) << run.err;
        const audio expected = readcomplete(out);

        const vaultrine::network n = networkof(words);
        vaultrine::options o;
        // Notices may name the input, so the library is told the path that the command was given;
        // otherwise the lists of notices could not match word for word.
        o.name = in.string();
        const std::string input = c.input;
        // Picks the array behind the case's file. The pointer type picks the float or the 16-bit
        // overload, and the channel count must match the one the file was written with. Any name
        // not listed falls through to the stereo signal.
        const vaultrine::result got =
            input == "float.wav"    ? vaultrine::render(n, floats.data(), frames, 1, rate, o)
            : input == "nan.wav"    ? vaultrine::render(n, nans.data(), frames, 1, rate, o)
            : input == "mono.wav"   ? vaultrine::render(n, mono.data(), frames, 1, rate, o)
            : input == "loud.wav"   ? vaultrine::render(n, loud.data(), frames, 2, rate, o)
                                    : vaultrine::render(n, stereo.data(), frames, 2, rate, o);
        EXPECT_EQ(got.channels, expected.channels);
        EXPECT_EQ(got.rate, rate);
        EXPECT_EQ(got.frames, expected.frames);
        // A difference in length stops the test here, ahead of the comparison of the samples.
        ASSERT_EQ(got.samples.size(), expected.samples.size());
        EXPECT_TRUE(got.samples == expected.samples) << "the samples differ";

        // The same lines in the same order, but that the command names a
        // file's format as libsndfile does.
        toldbycommand told = toldof(run.err);
        for (std::string& line : told.notices) {
            const std::string format = " (WAV (Microsoft), 32 bit float)";
            if (const auto at = line.find(format); at != std::string::npos) line.replace(at, format.size(), " (32 bit float)");
        }
        EXPECT_EQ(got.notices, told.notices);
        EXPECT_EQ(got.ringout, told.ringout);
        // The number of input channels: the three named files were written with one, stereo.wav
        // and loud.wav with two.
        expectshown(c.also, got, input == "mono.wav" || input == "float.wav" || input == "nan.wav" ? 1 : 2);
    }
}

// Threads of this process now.
int threadsnow() {
    // On Linux, /proc/self/task holds one entry for each thread of the process. The error_code
    // forms are used so that a failed read ends the loop without throwing; with no such directory
    // the count is 0.
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator e("/proc/self/task", ec), end; !ec && e != end; e.increment(ec)) ++n;
    return n;
}

// Renders on threads of the test, each with its budget, while the threads
// of the process are counted: never more than the budgets add up to.
TEST(library, concurrent_renders_stay_within_their_budgets_and_agree) {
    // Long enough for many segments: a driver asked for more threads than
    // its budget would find work for them.
    const std::size_t frames = 44100 * 30;
    const std::vector<std::int16_t> in = testsignal(frames, 2, 3);
    // The two networks differ only by feedback, so that renders of both kinds can overlap in the
    // threads below.
    vaultrine::network plain;
    plain.tap("250ms:0.5").tap("375ms:0.3,410ms:0.25").set("damp", 0.3);
    vaultrine::network fed = plain;
    fed.set("feedback", 40);
    // The references are rendered one after the other before any other render starts, so they show
    // what each network gives when it runs alone.
    const vaultrine::result plainone = vaultrine::render(plain, in.data(), frames, 2, 44100);
    const vaultrine::result fedone = vaultrine::render(fed, in.data(), frames, 2, 44100);

    // The budgets add up to 16, with a budget of 1 among them.
    const std::vector<int> budgets = {1, 2, 3, 4, 6};
    int sum = 0;
    for (const int b : budgets) sum += b;
    std::atomic<bool> done{false};
    // The highest count seen. It comes from samples taken every 200 microseconds or so, not from a
    // record of every thread started.
    std::atomic<int> most{0};
    const int before = threadsnow();
    std::thread counter([&] {
        while (!done.load()) {
            // The load and the store are two separate steps, which is enough because only this
            // thread writes most. A second writer could lose a higher count between them.
            most = std::max(most.load(), threadsnow());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> renders;
    // Ints and not bools: std::vector<bool> packs its elements into shared words, so threads
    // writing neighbouring ones would race. Here each thread touches its own element only, and the
    // results are read after the joins.
    std::vector<int> agreed(budgets.size(), 0);
    for (std::size_t i = 0; i < budgets.size(); ++i) {
        // The index is captured by value, since the loop changes it while the thread runs. All
        // else is by reference and lives until the threads are joined.
        renders.emplace_back([&, i] {
            vaultrine::options o;
            o.threads = budgets[i];
            for (int round = 0; round < 2; ++round) {
                // Neighbouring threads start with different networks: thread 0 renders plain then
                // fed, thread 1 fed then plain. State shared between renders would show up as
                // samples that disagree.
                const bool feedback = (i + round) % 2 == 1;
                const vaultrine::result r = vaultrine::render(feedback ? fed : plain, in.data(), frames, 2, 44100, o);
                agreed[i] += r.samples == (feedback ? fedone : plainone).samples ? 1 : 0;
            }
        });
    }
    // The renders are joined before done is set, so the counter keeps sampling for as long as any
    // of them runs.
    for (std::thread& t : renders) t.join();
    done = true;
    counter.join();
    for (std::size_t i = 0; i < budgets.size(); ++i) EXPECT_EQ(agreed[i], 2) << "budget " << budgets[i];
    // The test's own: this thread and the counter, already counted before.
    EXPECT_LE(most.load(), before + sum) << "threads at most, with budgets adding up to " << sum;
    std::printf("[ library  ] %d threads at most for budgets adding up to %d (%d before)\n", most.load(), sum, before);
}

// A thread with a small stack, as a plugin host or a pool may give one.
void onsmallstack(const std::function<void()>& body) {
    // Plain pthreads are used because std::thread offers no way to choose a stack size.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t t;
    // A copy on the heap, because pthread_create passes one void pointer only. The new thread
    // takes ownership and deletes it after the call.
    auto* call = new std::function<void()>(body);
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* c) -> void* {
                      // Runs on the small stack. The body must not let an exception out: nothing
                      // here catches it, and it would end the process, not the test.
                      auto* f = static_cast<std::function<void()>*>(c);
                      (*f)();
                      delete f;
                      return nullptr;
                  },
                  call),
              0);
    // Waits for the body to finish, which is what lets callers pass lambdas that capture their
    // locals by reference.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// Renders the same network once on the test's own stack and once on a 256 KiB one, for each of the
// four pairs of feedback and thread count, and compares the samples.
TEST(library, renders_run_on_a_thread_with_a_256_KiB_stack) {
    // Long enough for the threaded driver where threads are allowed.
    const std::size_t frames = 44100 * 30;
    const std::vector<std::int16_t> in = testsignal(frames, 2, 4);
    for (const int feedback : {0, 35}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE("feedback " + std::to_string(feedback) + ", " + std::to_string(threads) + " threads");
            vaultrine::network n;
            n.preset("room").set("feedback", feedback);
            vaultrine::options o;
            o.threads = threads;
            const vaultrine::result expected = vaultrine::render(n, in.data(), frames, 2, 44100, o);
            std::vector<std::int16_t> got;
            // The result is moved out through got, since the helper returns nothing. If the thread
            // was never started, got stays empty and the comparison below fails as well.
            onsmallstack([&] { got = vaultrine::render(n, in.data(), frames, 2, 44100, o).samples; });
            EXPECT_TRUE(got == expected.samples);
        }
    }
}

// Three runs for each thread count: one that records the progress, one whose callback asks for a
// stop, and one whose callback throws. The last two must end as an exception in the calling code.
TEST(library, progress_is_told_and_a_stop_ends_the_render) {
    const std::size_t frames = 44100 * 20;
    const std::vector<std::int16_t> in = testsignal(frames, 1, 5);
    vaultrine::network n;
    n.tap("100ms:0.5");
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<double> seen;
        vaultrine::options o;
        o.threads = threads;
        o.progress = [&](double f) {
            // The vector has no lock, so this relies on calls to the progress function never
            // overlapping, whatever the thread count.
            seen.push_back(f);
            return true;
        };
        vaultrine::render(n, in.data(), frames, 1, 44100, o);
        // Guards front() and back() below against an empty vector, and shows that there are at
        // least three calls, which the stop at the third call in the next run depends on.
        ASSERT_GT(seen.size(), 2U);
        // Equal neighbours are allowed; only a step backwards fails.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GE(seen.front(), 0.0);
        EXPECT_LE(seen.back(), 1.0);

        int calls = 0;
        // Returns true for calls 1 and 2, then false at call 3, so the stop comes while the render
        // is under way and not at its first report.
        o.progress = [&](double) { return ++calls < 3; };
        try {
            vaultrine::render(n, in.data(), frames, 1, 44100, o);
            ADD_FAILURE() << "a stopped render finished";
        } catch (const vaultrine::error& e) {
            EXPECT_EQ(e.code(), 130);
            EXPECT_STREQ(e.what(), "interrupted; nothing was written");
        }
        // Thrown from the callback: after the driver's threads have ended.
        o.progress = [](double) -> bool { throw std::runtime_error("from the callback"); };
        // The exception must arrive with its own type, not wrapped in the library's error.
        EXPECT_THROW(vaultrine::render(n, in.data(), frames, 1, 44100, o), std::runtime_error);
    }
}

// What the command says for the same words, and what the library says.
struct refusal {
    // One set of words that the command must refuse, with the channel count of the input, since
    // some refusals depend on it: a crossing tap is refused on mono.
    const char* name;
    std::vector<std::string> words;
    int channels;
};

// Takes the command's last line and exit code as the truth, then holds the C++ exception and the C
// status and message to them. None of the expected texts is written out here, so rewording a
// message in one place only makes the test fail.
TEST(library, refusals_are_the_commands_in_cpp_and_c) {
    const std::vector<refusal> cases = {
        {"a time without its unit", {"--tap", "250"}, 2},
        {"a percentage that is not whole", {"--tap", "250ms:0.5", "--feedback", "50.5"}, 2},
        {"a damp out of range", {"--tap", "250ms:0.5", "--damp", "1.5"}, 2},
        {"no such preset", {"--preset", "cathedral"}, 2},
        {"a note value without a tempo", {"--tap", "1/4:0.5"}, 2},
        {"cross and separate", {"--tap", "250ms:0.5", "--cross", "20", "--separate"}, 2},
        {"a crossing tap on mono", {"--tap", "250ms:0.5:x"}, 1},
        {"three channels", {"--tap", "250ms:0.5"}, 3},
        {"--tail and --no-ringout", {"--tap", "250ms:0.5", "--tail", "1s", "--no-ringout"}, 2},
    };
    workdir w("vaultrine-library");
    const std::size_t frames = 8000;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = w / "in.wav";
        // The same file is written anew for each case, with that case's channel count.
        writeaudio(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.channels, 8000, widened(testsignal(frames, c.channels)));
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        args.push_back(in.string());
        args.push_back((w / "out.wav").string());
        const outcome run = runcli(args);
        ASSERT_NE(run.rc, 0);
        const std::vector<std::string> said = noticesof(run.err);
        ASSERT_FALSE(said.empty());
        // The last line is the error itself; warnings or notes may have been printed before it.
        const std::string expected = said.back();

        const std::vector<std::int16_t> samples = testsignal(frames, c.channels);
        vaultrine::options o;
        o.name = in.string();
        try {
            // Building the network belongs inside the try: a bad value may be refused by a setter,
            // while a conflict that depends on the input can only be found by the render.
            const vaultrine::network n = networkof(c.words);
            vaultrine::render(n, samples.data(), frames, c.channels, 8000, o);
            ADD_FAILURE() << "the library took it";
        } catch (const vaultrine::error& e) {
            EXPECT_EQ(e.what(), expected);
            // The error's code is the command's exit status, so the two share one set of numbers.
            EXPECT_EQ(e.code(), run.rc);
        }

        // Through C: the first call that fails gives the code and the text.
        vaultrine_network* cn = nullptr;
        ASSERT_EQ(vaultrine_network_new(&cn), VAULTRINE_OK);
        int status = VAULTRINE_OK;
        // Stops at the first call that fails, because a later call could replace the message that
        // is to be compared.
        for (std::size_t i = 0; i < c.words.size() && status == VAULTRINE_OK; ++i) {
            const std::string& word = c.words[i];
            if (word == "--tap") status = vaultrine_tap(cn, c.words[++i].c_str());
            else if (word == "--preset") status = vaultrine_preset(cn, c.words[++i].c_str());
            else if (word == "--tail") status = vaultrine_tail(cn, c.words[++i].c_str());
            else if (word == "--separate") status = vaultrine_set(cn, "separate", 1);
            else if (word == "--no-ringout") status = vaultrine_set(cn, "ringout", 0);
            else status = vaultrine_set(cn, word.substr(2).c_str(), std::stod(c.words[++i]));
        }
        vaultrine_result* r = nullptr;
        // Every setter accepted its value, so the refusal has to come from the render.
        if (status == VAULTRINE_OK) {
            // As the command names its input.
            status = vaultrine_render(cn, samples.data(), frames, c.channels, 8000, 1, nullptr, nullptr, &r);
            // A refused render must leave the caller's pointer null, so there is no result to
            // free.
            EXPECT_EQ(r, nullptr);
            const std::string text = vaultrine_message();
            const auto at = expected.find(in.string());
            // The C call takes no name for the input and says "the input" instead. The path in the
            // command's text is swapped for those words on a copy; a text that does not mention
            // the path is compared as it is.
            EXPECT_EQ(at == std::string::npos ? expected : std::string(expected).replace(at, in.string().size(), "the input"), text);
        } else {
            EXPECT_EQ(vaultrine_message(), expected);
        }
        EXPECT_EQ(status, run.rc);
        vaultrine_network_free(cn);
    }
}

// Goes through the C functions in the order a caller would: a render held to the C++ one, calls
// with bad arguments, then a stream. One network serves all of it.
TEST(library, the_c_interface_renders_and_refuses_what_it_is_not_given) {
    const std::vector<std::int16_t> in = testsignal(16000, 1, 6);
    vaultrine_network* n = nullptr;
    ASSERT_EQ(vaultrine_network_new(&n), VAULTRINE_OK);
    ASSERT_EQ(vaultrine_tap(n, "125ms:0.5"), VAULTRINE_OK);
    ASSERT_EQ(vaultrine_set(n, "feedback", 30), VAULTRINE_OK);
    vaultrine_result* r = nullptr;
    ASSERT_EQ(vaultrine_render(n, in.data(), 16000, 1, 16000, 2, nullptr, nullptr, &r), VAULTRINE_OK) << vaultrine_message();
    // Count is in samples and frames is per channel; they are equal here only because the output
    // is mono.
    EXPECT_EQ(vaultrine_result_count(r), static_cast<std::size_t>(vaultrine_result_frames(r)));
    vaultrine::network same;
    same.tap("125ms:0.5").set("feedback", 30);
    const vaultrine::result expected = vaultrine::render(same, in.data(), 16000, 1, 16000);
    // Must hold before the std::equal below, which takes its length from the C++ result and would
    // read past a shorter C one.
    ASSERT_EQ(vaultrine_result_frames(r), expected.frames);
    EXPECT_EQ(vaultrine_result_channels(r), 1);
    EXPECT_EQ(vaultrine_result_rate(r), 16000);
    EXPECT_TRUE(std::equal(expected.samples.begin(), expected.samples.end(), vaultrine_result_samples(r)));
    EXPECT_EQ(vaultrine_result_notices(r), expected.notices.size());
    // Notices are numbered from 0, so the count itself is the first index past the end, and it
    // must give null.
    EXPECT_EQ(vaultrine_result_notice(r, vaultrine_result_notices(r)), nullptr);
    EXPECT_EQ(vaultrine_result_outputwrapped(r), expected.outputwrapped);
    // Makes sure that the next comparison is between two real texts and not two empty ones.
    EXPECT_FALSE(expected.ringout.empty());
    EXPECT_STREQ(vaultrine_result_ringout(r), expected.ringout.c_str());
    vaultrine_result_free(r);

    // A call made wrongly on purpose, with the status and the exact message it must leave behind.
    struct misuse {
        const char* name;
        std::function<int()> call;
        int status;
        const char* message;
    };
    const std::vector<misuse> cases = {
        {"no network", [&] { return vaultrine_tap(nullptr, "1s"); }, VAULTRINE_USAGE, "no network given"},
        {"no place for the result", [&] { return vaultrine_render(n, in.data(), 16000, 1, 16000, 1, nullptr, nullptr, nullptr); },
         VAULTRINE_USAGE, "no place for the result given"},
        {"no samples", [&] { return vaultrine_render(n, nullptr, 100, 1, 16000, 1, nullptr, nullptr, &r); },
         VAULTRINE_INPUT, "the input has no samples to read"},
        {"no threads", [&] { return vaultrine_render(n, in.data(), 16000, 1, 16000, 0, nullptr, nullptr, &r); },
         VAULTRINE_USAGE, "a render takes 1 thread or more, not 0"},
        {"an unknown knob", [&] { return vaultrine_set(n, "wet", 1); }, VAULTRINE_USAGE,
         "no knob \"wet\" (a network has dry, feedback, damp, cross, separate, monotostereo, dcdiv, bpm, ringout, channels)"},
        {"a flag of 2", [&] { return vaultrine_set(n, "separate", 2); }, VAULTRINE_USAGE, "separate is 0 or 1, not 2"},
        {"a rate below the command's", [&] { return vaultrine_impulse(n, 500, nullptr, 1, nullptr, nullptr, &r); },
         VAULTRINE_USAGE, "rate takes a whole number of Hz from 1000 to 768000, not 500"},
        {"a rate of none", [&] { return vaultrine_render(n, in.data(), 16000, 1, 0, 1, nullptr, nullptr, &r); },
         VAULTRINE_INPUT, "the input has no sample rate"},
    };
    // The network is used again by the stream below and must still give the samples rendered
    // before these calls, so a refused setting may not change it.
    for (const misuse& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_STREQ(vaultrine_message(), c.message);
    }
    // A stream through C: the render's bytes.
    vaultrine_stream* st = nullptr;
    ASSERT_EQ(vaultrine_stream_new(n, 1, 16000, 2, &st), VAULTRINE_OK) << vaultrine_message();
    std::vector<std::int16_t> streamed;
    // 16000 is not a multiple of 3000: five pushes of 3000 are followed by one of 1000, which the
    // std::min provides. With one channel, at serves as both the frame and the sample offset.
    for (std::size_t at = 0; at < 16000; at += 3000) {
        ASSERT_EQ(vaultrine_stream_push(st, in.data() + at, std::min<std::size_t>(3000, 16000 - at), &r), VAULTRINE_OK);
        EXPECT_EQ(vaultrine_result_count(r), static_cast<std::size_t>(vaultrine_result_frames(r)));
        streamed.insert(streamed.end(), vaultrine_result_samples(r), vaultrine_result_samples(r) + vaultrine_result_count(r));
        // Each push hands over a new result that the caller owns, so it is freed before r is
        // overwritten by the next.
        vaultrine_result_free(r);
    }
    ASSERT_EQ(vaultrine_stream_finish(st, &r), VAULTRINE_OK) << vaultrine_message();
    // After finish, frames is the total for the whole stream, while the samples in the result are
    // only those not yet handed out by the pushes.
    EXPECT_EQ(vaultrine_result_frames(r), expected.frames);
    streamed.insert(streamed.end(), vaultrine_result_samples(r), vaultrine_result_samples(r) + vaultrine_result_count(r));
    EXPECT_TRUE(streamed == expected.samples);
    vaultrine_result_free(r);
    // A stream can be finished once; the second call is refused and the stream still has to be
    // freed.
    EXPECT_EQ(vaultrine_stream_finish(st, &r), VAULTRINE_USAGE);
    EXPECT_STREQ(vaultrine_message(), "the stream is over: it was finished");
    vaultrine_stream_free(st);

    // More than one job takes is refused before any of it is read or any
    // room for it is made.
    for (const int floats : {0, 1}) {
        // 2147483648 samples, while the array behind the pointer has 16000. The call is valid only
        // because the length is checked before any sample is read.
        const std::size_t toomany = std::size_t{1} << 31;
        const int status = floats != 0 ? vaultrine_render_float(n, reinterpret_cast<const float*>(in.data()), toomany, 1,
                                                                 16000, 1, nullptr, nullptr, &r)
                                       : vaultrine_render(n, in.data(), toomany, 1, 16000, 1, nullptr, nullptr, &r);
        EXPECT_EQ(status, VAULTRINE_INPUT);
        // Compared as a prefix only, since the message goes on to state the limit.
        EXPECT_EQ(std::string(vaultrine_message()).rfind("the input is too long: one run takes at most ", 0), 0U)
            << vaultrine_message();
    }
    vaultrine_network_free(n);
}

TEST(library, the_impulse_is_the_commands) {
    workdir w("vaultrine-library");
    const std::vector<std::vector<std::string>> cases = {
        {"--preset", "canyon", "--length", "3s"},
        {"--tap", "250ms:0.5", "--feedback", "40"},
        {"--mono", "--rate", "22050", "--tap", "1/8:0.6", "--tap", "1/4:0.3", "--bpm", "120"},
    };
    for (const auto& words : cases) {
        std::vector<std::string> args = {"-q", "--impulse"};
        args.insert(args.end(), words.begin(), words.end());
        args.push_back((w / "imp.wav").string());
        const outcome run = runcli(args);
        ASSERT_EQ(run.rc, 0) << run.err;
        const audio expected = readcomplete(w / "imp.wav");
        // Splits the command's words: --length and --rate are arguments of the library's impulse
        // call and not knobs of the network, so they must not reach networkof.
        std::vector<std::string> networkwords;
        std::string length;
        // Used when a case has no --rate, and has to be the command's own default for those cases
        // to match.
        int rate = 44100;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] == "--length") {
                length = words[++i];
            } else if (words[i] == "--rate") {
                rate = std::stoi(words[++i]);
            } else {
                networkwords.push_back(words[i]);
            }
        }
        const vaultrine::result got = vaultrine::impulse(networkof(networkwords), rate, length);
        EXPECT_EQ(got.channels, expected.channels);
        EXPECT_TRUE(got.samples == expected.samples);
        EXPECT_EQ(got.notices, noticesof(run.err));
    }
}

// A stream's output, whatever the pieces it is fed in, is the render's of
// the whole input.
TEST(library, a_stream_gives_the_renders_bytes_in_pieces_of_any_size) {
    // One way to feed a stream: the network's words, the input's size and the sizes of the pieces.
    // The same input is also rendered whole for comparison.
    struct streamcase {
        const char* name;
        std::vector<std::string> words;
        int channels;
        // May be 0, as in "nothing at all": then no push is made and finish alone must give what
        // the render of an empty input gives.
        std::size_t frames;
        std::vector<std::size_t> pieces;  // taken in turn
        int threads;
        shows also = shows::nothing;
        double gain = 1;  // on the test signal
    };
    const std::vector<streamcase> cases = {
        {"plain taps, stereo, in blocks", {"--tap", "250ms:0.5", "--tap", "375ms:0.3,410ms:0.25"}, 2, 44100 * 3, {4096}, 1},
        {"plain taps, mono, in odd pieces", {"--tap", "250ms:0.5", "--damp", "0.3"}, 1, 44100 * 2, {1, 7, 999, 12345}, 1},
        {"a preset with its ring-out", {"--preset", "canyon"}, 1, 44100, {65536}, 2, shows::cut},
        {"mono to stereo, in odd pieces", {"--stereo", "--tap", "250ms:0.5", "--feedback", "30"}, 1, 44100, {1, 777, 5000}, 1,
         shows::dualmono},
        {"a preset's ring-out, mono to stereo", {"--preset", "pingpong"}, 1, 30000, {4096}, 3, shows::cut},
        {"sums that wrap", {"--tap", "50ms:0.9", "--tap", "100ms:0.8", "--tap", "150ms:0.7"}, 2, 44100, {333, 4096}, 1,
         shows::wraps, 1.6},
        {"--tail", {"--preset", "room", "--tail", "2s"}, 2, 30000, {300}, 1},
        {"no ring-out", {"--preset", "pingpong", "--no-ringout"}, 2, 44100 * 2, {44100}, 1},
        {"shorter than a block", {"--tap", "400ms:0.5", "--feedback", "30"}, 2, 5000, {1000}, 1},
        {"nothing at all", {"--tap", "100ms:0.5"}, 1, 0, {1}, 1},
        {"30 s, threads for the driver", {"--tap", "250ms:0.5", "--tap", "1/8:0.4", "--bpm", "100"}, 2, 44100 * 30,
         {100000, 3}, 6},
    };
    for (const streamcase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> in = testsignal(c.frames, c.channels, 7);
        // With gain 1 the signal is unchanged. With 1.6 a sample of 20480 becomes 32768, one past
        // the top, and is held at 32767; without the clamp the cast would flip its sign.
        for (std::int16_t& v : in) v = static_cast<std::int16_t>(std::clamp<long>(std::lround(v * c.gain), -32768, 32767));
        const vaultrine::network n = networkof(c.words);
        // Rendered with the default options while the stream uses the case's thread count, so the
        // thread count may not matter either.
        const vaultrine::result whole = vaultrine::render(n, in.data(), c.frames, c.channels, 44100);
        vaultrine::options o;
        o.threads = c.threads;
        vaultrine::stream s(n, c.channels, 44100, o);
        // Checked before any push: the stream must know its output channels from the network and
        // the input's channels alone.
        EXPECT_EQ(s.channels(), whole.channels);
        std::vector<std::int16_t> got;
        std::size_t most = 0;  // output held back at most, in frames past the input
        // Piece sizes are used in rotation: {1, 7, 999, 12345} covers 13352 frames and then starts
        // again at 1. The position moves in the body by what was really pushed, and the last piece
        // is cut to what is left.
        for (std::size_t at = 0, k = 0; at < c.frames; ++k) {
            const std::size_t now = std::min(c.pieces[k % c.pieces.size()], c.frames - at);
            // The position counts frames, so it is multiplied by the input's channels to find the
            // sample; the length given to push is in frames.
            const std::vector<std::int16_t> out = s.push(in.data() + at * static_cast<std::size_t>(c.channels), now);
            got.insert(got.end(), out.begin(), out.end());
            at += now;
            // Output is divided by the output's channels, which may be two for a mono input. The
            // subtraction is unsigned: output running ahead of the input would turn into a huge
            // number and fail the bound checked for the long case.
            most = std::max(most, at - got.size() / static_cast<std::size_t>(whole.channels));
        }
        const vaultrine::result rest = s.finish();
        got.insert(got.end(), rest.samples.begin(), rest.samples.end());
        // The totals in the last result cover the whole stream, though its samples are only the
        // rest, so they are compared directly with the whole render's.
        EXPECT_EQ(rest.frames, whole.frames);
        EXPECT_EQ(rest.outputclipped, whole.outputclipped);
        EXPECT_EQ(rest.outputwrapped, whole.outputwrapped);
        EXPECT_EQ(rest.ringout, whole.ringout);
        EXPECT_EQ(rest.notices, whole.notices);
        expectshown(c.also, rest, c.channels);
        ASSERT_EQ(got.size(), whole.samples.size());
        EXPECT_TRUE(got == whole.samples) << "the samples differ";
        // A finished stream refuses further input, even a push of no frames.
        EXPECT_THROW(s.push(in.data(), 0), vaultrine::error);
        // Output comes back while the input is still being pushed: what is
        // held back is the input's room and what the driver reads ahead (the
        // threaded one whole segments, more of them when it is starved of
        // CPU: over a third of 30 s on a loaded machine), never the input.
        if (c.frames >= 44100 * 30) {
            EXPECT_LT(most, c.frames);
        }
        std::printf("[ library  ] %s: output held back at most %zu frames\n", c.name, most);
    }
}

// Destroys streams that were never finished, and compares the number of threads with the number
// before. The destructor has to wait for its thread: one still winding down would be counted.
TEST(library, a_stream_left_unfinished_ends_its_thread) {
    const std::vector<std::int16_t> in = testsignal(44100, 2, 8);
    const int before = threadsnow();
    for (const int threads : {1, 6}) {
        vaultrine::options o;
        o.threads = threads;
        vaultrine::network n;
        // The two rounds differ in feedback as well as in threads, 0 with one thread and 20 with
        // six.
        n.tap("200ms:0.5").set("feedback", threads == 1 ? 0 : 20);
        {
            vaultrine::stream s(n, 2, 44100, o);
            // The stream has work in hand when the scope closes without a finish.
            s.push(in.data(), 44100);
        }
        EXPECT_EQ(threadsnow(), before);
        // Created and destroyed with nothing pushed, so its thread has to end without ever having
        // had input. The check after the loop covers this one.
        vaultrine::stream never(n, 2, 44100, o);
    }
    EXPECT_EQ(threadsnow(), before);
}

// A file into a file: the command's bytes, for inputs and outputs of the
// corpus's kinds.
TEST(library, a_file_render_writes_the_commands_bytes) {
    // One row of the file comparison. The command and the library read the same input and each
    // write an output of their own, which must match to the last byte.
    struct filecase {
        const char* name;
        std::vector<std::string> words;
        const char* input;
        const char* output;
        shows also = shows::nothing;
        int bits = 16;  // -b
        int rate = 0;   // -r before OUTPUT
    };
    const std::vector<std::string> plain = {"--tap", "250ms:0.5", "--tap", "375ms:0.3,410ms:0.25"};
    const std::vector<std::string> tempo = {"--tap", "250ms:0.5:x", "--tap", "1/4.:0.3", "--bpm", "96",
                                            "--feedback", "30", "--damp", "0.4"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<filecase> cases = {
        {"WAV to WAV", plain, "stereo.wav", "out.wav"},
        {"WAV to the worker's own AIFF", plain, "stereo.wav", "out.aiff"},
        {"AIFF to AIFF, a preset's --tail", {"--preset", "canyon", "--tail", "1.5s"}, "stereo.aiff", "out.aiff"},
        {"mono AIFF to CAF", plain, "mono.aiff", "out.caf"},
        {"24 bits, dithered, to W64", plain, "tone24.flac", "out.w64"},
        {"tempo taps to FLAC", tempo, "stereo.wav", "out.flac"},
        {"float to FLAC, no ring-out", {"--preset", "pingpong", "--no-ringout"}, "float.wav", "out.flac"},
        {"a tagged FLAC to AIFF", plain, "tagged.flac", "out.aiff"},
        {"a file cut short", plain, "short.wav", "out.wav"},
        {"a preset's ring-out cut, to the worker's own AIFF", {"--preset", "canyon"}, "stereo.wav", "out.aiff", shows::cut},
        {"a preset's ring-out cut, to FLAC", {"--preset", "room"}, "stereo.aiff", "out.flac", shows::cut},
        {"mono to stereo, to WAV", {"--preset", "pingpong"}, "mono.aiff", "out.wav", shows::dualmono},
        {"mono to stereo, to AIFF", with(plain, {"--stereo"}), "mono.aiff", "out.aiff", shows::dualmono},
        {"sums that wrap", {"--tap", "50ms:0.9", "--tap", "100ms:0.8", "--tap", "150ms:0.7"}, "loud.wav", "out.wav",
         shows::wraps},
        {"24 bits out", plain, "stereo.wav", "out.flac", shows::nothing, 24},
        {"32 bits out, a ring-out cut", {"--preset", "canyon"}, "mono.aiff", "out.wav", shows::cut, 32},
        {"resampled to 44.1 kHz, 24 bits", tempo, "stereo.wav", "out.wav", shows::nothing, 24, 44100},
        {"resampled to 16 kHz, a ring-out cut", {"--preset", "canyon"}, "mono.aiff", "out.aiff", shows::cut, 16, 16000},
    };
    workdir w("vaultrine-library");
    const int rate = 32000;
    writeaudio(w / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, widened(testsignal(40000, 2, 1)));
    writeaudio(w / "stereo.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, rate, widened(testsignal(40000, 2, 2)));
    writeaudio(w / "mono.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, rate, widened(testsignal(40000, 1, 3)));
    writeaudio(w / "tone24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 48000, widened(testsignal(40000, 2, 4), 0x3300));
    std::vector<double> levels(30000);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = 0.8 * std::sin(0.01 * static_cast<double>(i));
    writelevels(w / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, levels);
    {
        SNDFILE* f = openwrite(w / "tagged.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, rate);
        ASSERT_NE(f, nullptr);
        // The title is set before any samples go in, because libsndfile writes a FLAC file's tags
        // ahead of its audio.
        sf_set_string(f, SF_STR_TITLE, "a title");
        const std::vector<int> samples = widened(testsignal(20000, 2, 5));
        sf_writef_int(f, samples.data(), 20000);
        sf_close(f);
    }
    {
        std::vector<std::int16_t> loud = testsignal(30000, 2, 6);
        // Computed as int, so the product cannot overflow: 30000 * 8 / 5 is 48000, which is then
        // held at 32767.
        for (std::int16_t& v : loud) v = static_cast<std::int16_t>(std::clamp(v * 8 / 5, -32768, 32767));
        writeaudio(w / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, widened(loud));
    }
    const std::string whole = slurptext(w / "stereo.wav");
    // Cuts by bytes, so the header stays whole and only audio is lost. The same file is rendered
    // here without strict and refused further down with it.
    writefile(w / "short.wav", whole.substr(0, whole.size() * 2 / 3));  // its header promises more

    for (const filecase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = w / c.input;
        // The two outputs differ only in the start of their names and keep the same extension.
        // Cases with the same output name overwrite each other's files, so each pair is read back
        // within its own round.
        const fs::path bycommand = w / (std::string("command-") + c.output);
        const fs::path bylibrary = w / (std::string("library-") + c.output);
        std::vector<std::string> args = c.words;
        args.push_back(in.string());
        // The options are left out for 16 bits and a rate of 0, so those cases also hold the
        // command's defaults to these values in the library's options.
        if (c.bits != 16) args.insert(args.end(), {"-b", std::to_string(c.bits)});
        if (c.rate != 0) args.insert(args.end(), {"-r", std::to_string(c.rate)});
        args.push_back(bycommand.string());
        const outcome run = runcli(args);
        ASSERT_EQ(run.rc, 0) << run.err;
        vaultrine::fileoptions o;
        o.bits = c.bits;
        o.rate = c.rate;
        const vaultrine::result got = vaultrine::renderfile(networkof(c.words), in.string(), bylibrary.string(), o);
        // Whole files are compared, headers and tags included, not just the samples.
        const std::string expected = slurptext(bycommand), made = slurptext(bylibrary);
        EXPECT_EQ(made.size(), expected.size());
        EXPECT_TRUE(made == expected) << "the files differ";
        // The frames reported are those in the written file, so for the resampled cases they count
        // frames at the new rate.
        EXPECT_EQ(got.frames, readaudio(bycommand).frames);
        // Named as the command names them, but for the output's name.
        toldbycommand told = toldof(run.err);
        // The two sides wrote to different paths, so the command's path is replaced by the
        // library's in any notice that mentions it.
        for (std::string& line : told.notices) {
            if (const auto at = line.find(bycommand.string()); at != std::string::npos) {
                line.replace(at, bycommand.string().size(), bylibrary.string());
            }
        }
        EXPECT_EQ(got.notices, told.notices);
        EXPECT_EQ(got.ringout, told.ringout);
        // Only the dualmono check reads the channel count, and in this table its cases use
        // mono.aiff.
        expectshown(c.also, got, std::string(c.input).rfind("mono", 0) == 0 ? 1 : 2);
    }

    // Through C, the same file.
    vaultrine_network* cn = nullptr;
    ASSERT_EQ(vaultrine_network_new(&cn), VAULTRINE_OK);
    ASSERT_EQ(vaultrine_preset(cn, "room"), VAULTRINE_OK);
    vaultrine_result* r = nullptr;
    ASSERT_EQ(vaultrine_render_file(cn, (w / "stereo.wav").c_str(), (w / "c.flac").c_str(), 3, &r), VAULTRINE_OK)
        << vaultrine_message();
    // The samples went to the file, so the result holds the figures and no samples.
    EXPECT_EQ(vaultrine_result_count(r), 0U);
    vaultrine_result_free(r);
    // The output named here already exists from the render above and is compared below, so a
    // failed render must leave it as it was.
    EXPECT_EQ(vaultrine_render_file(cn, (w / "nothere.wav").c_str(), (w / "c.flac").c_str(), 1, &r), VAULTRINE_INPUT);
    vaultrine_network_free(cn);
    vaultrine::renderfile(networkof({"--preset", "room"}), (w / "stereo.wav").string(), (w / "cpp.flac").string());
    EXPECT_TRUE(slurptext(w / "c.flac") == slurptext(w / "cpp.flac"));

    // Refused as the command refuses, OUTPUT left as it was.
    writefile(w / "kept.wav", "not to be replaced");
    {
        const fs::path big = w / "big.wav";
        writeaudio(big, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, widened(testsignal(44100 * 10, 2, 6)));
        vaultrine::fileoptions stopping;
        std::vector<double> seen;
        // Lets the first report pass and stops at the second: the size is 1 after the first
        // push_back and 2 after the second.
        stopping.progress = [&](double f) {
            seen.push_back(f);
            return seen.size() < 2;
        };
        try {
            vaultrine::renderfile(networkof({"--tap", "100ms:0.5"}), big.string(), (w / "kept.wav").string(), stopping);
            ADD_FAILURE() << "a stopped render finished";
        } catch (const vaultrine::error& e) {
            EXPECT_EQ(e.code(), 130);
        }
        // Exactly two: once the callback has asked for a stop it must not be called again.
        EXPECT_EQ(seen.size(), 2U);
        EXPECT_GT(seen.front(), 0.0);
        EXPECT_LT(seen.back(), 1.0);
        EXPECT_EQ(slurptext(w / "kept.wav"), "not to be replaced");
        // The full listing of the work directory, so a temporary file left by the stopped render
        // would show up as an extra name. A new input, or an output name not used before, has to
        // be added here as well.
        EXPECT_EQ(w.names(), (std::set<std::string>{"big.wav", "c.flac", "command-out.aiff", "command-out.caf",
                                                    "command-out.flac", "command-out.w64", "command-out.wav", "cpp.flac",
                                                    "float.wav", "kept.wav", "library-out.aiff", "library-out.caf",
                                                    "library-out.flac", "library-out.w64", "library-out.wav",
                                                    "loud.wav", "mono.aiff", "short.wav", "stereo.aiff", "stereo.wav",
                                                    "tagged.flac", "tone24.flac"}))
            << "a stopped render left something behind";
    }
    vaultrine::fileoptions keep;
    keep.noclobber = true;
    // Each pair holds the command's arguments and the library call meant to be refused in the same
    // way; -n goes with noclobber and --strict with strict. All three name the same existing
    // output file.
    const std::vector<std::pair<std::vector<std::string>, std::function<void()>>> refusals = {
        {{"-n", "--tap", "100ms:0.5", (w / "stereo.wav").string(), (w / "kept.wav").string()},
         [&] { vaultrine::renderfile(networkof({"--tap", "100ms:0.5"}), (w / "stereo.wav").string(), (w / "kept.wav").string(), keep); }},
        {{"--tap", "100ms:0.5", (w / "nothere.wav").string(), (w / "kept.wav").string()},
         [&] { vaultrine::renderfile(networkof({"--tap", "100ms:0.5"}), (w / "nothere.wav").string(), (w / "kept.wav").string()); }},
        {{"--strict", "--tap", "100ms:0.5", (w / "short.wav").string(), (w / "kept.wav").string()},
         [&] {
             vaultrine::fileoptions strict;
             strict.strict = true;
             vaultrine::renderfile(networkof({"--tap", "100ms:0.5"}), (w / "short.wav").string(), (w / "kept.wav").string(), strict);
         }},
    };
    for (const auto& [words, call] : refusals) {
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), words.begin(), words.end());
        const outcome run = runcli(args);
        ASSERT_NE(run.rc, 0);
        try {
            call();
            ADD_FAILURE() << "the library took it";
        } catch (const vaultrine::error& e) {
            EXPECT_EQ(e.code(), run.rc);
            // The command's line is kept with its prefix here, so the prefix is put in front of
            // the library's text before comparing. The last such line is the error.
            EXPECT_EQ("vaultrine: " + std::string(e.what()), linesof(run.err, "vaultrine: ").back());
        }
        // Checked after both the command and the library have been refused, so neither may have
        // touched the existing file.
        EXPECT_EQ(slurptext(w / "kept.wav"), "not to be replaced");
    }
}

}  // namespace
}  // namespace vaultrine::testing
