/*
 * Runs one request over many input files: it plans an output path per input, renders the files on
 * several threads, reports each result and returns one exit code for the lot. The plan and the
 * manifest's name are checked before anything is created, so a clash of names ends the batch
 * before any file is rendered. The threads draw file indexes from one atomic counter and share the
 * progress bar, standard error and the tallies under one mutex. A failed file doesn't end the
 * batch; its code is folded into the worst one seen. A stop signal lets the files not yet begun be
 * recorded as stopped instead of rendered.
 */
#include "cli/batch.h"

#include <sched.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/audio.h"
#include "cli/engine.h"
#include "cli/failure.h"
#include "cli/manifest.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "cli/types.h"

namespace vaultrine::cli {

namespace fs = std::filesystem;

namespace {

// Below one second it gives whole milliseconds, else one decimal: 0.25 gives "250 ms", 3.14 gives
// "3.1 s".
std::string seconds(double s) {
    char buf[32];
    if (s < 1.0) {
        std::snprintf(buf, sizeof buf, "%.0f ms", s * 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f s", s);
    }
    return buf;
}

// The name a path is known by in a comparison: the same file however named.
fs::path canonicalname(const fs::path& p) {
    // weakly_canonical resolves links in the part of the path that exists, so an output not yet
    // written can be compared too. If it fails, the comparison rests on the spelling of the
    // absolute path alone.
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(p, ec);
    return ec ? fs::absolute(p).lexically_normal() : c;
}

// The extension of a type's files; an alias (vorbis, aif) is named as the
// container it stands for.
std::string extensionfor(const std::string& type) {
    if (const filetype* t = findtype(type)) return t->extension;
    // Only the container bits are kept, so the alias matches the table's entry for that container
    // with no subtype of its own.
    const int major = inputformatfor(type) & SF_FORMAT_TYPEMASK;
    for (const filetype& f : filetypes()) {
        if (f.major == major && f.subtype == 0) return f.extension;
    }
    return type;
}

}  // namespace

// Only the last extension is replaced: with a TYPE whose extension is flac, "a.b.wav" becomes
// "a.b.flac" in DIR. Without a TYPE the input's name is kept whole.
fs::path batchoutput(const request& r, const std::string& input) {
    fs::path name = fs::path(input).filename();
    if (!r.outputtype.empty()) {
        name.replace_extension("." + extensionfor(r.outputtype));
    }
    return fs::path(r.outdir) / name;
}

// Returns one output per input, in the same order; runbatch() and checkmanifest() index both lists
// with the same i.
std::vector<fs::path> batchplan(const request& r) {
    std::vector<fs::path> out;
    std::map<fs::path, std::size_t> taken;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const std::string& in = r.files[i];
        const fs::path o = batchoutput(r, in);
        // A path ending in a slash has an empty filename, which would leave DIR itself as the
        // output.
        if (fs::path(in).filename().empty()) {
            throw failure(EXIT_USAGE, "-o DIR takes files by name, and " + in + " names none");
        }
        std::error_code ec;
        // equivalent() also catches two hard links to one file, which differ as canonical paths.
        // An output that doesn't exist yet makes it return false, and `ec` keeps it from throwing.
        if (canonicalname(in) == canonicalname(o) || fs::equivalent(in, o, ec)) {
            throw failure(EXIT_USAGE, in + " would be written onto itself as " + o.string() +
                                          ": give -o another DIR, or -t another TYPE");
        }
        // emplace() leaves an existing entry alone, so on a clash `at` still holds the index of
        // the earlier input and the message can name both. Inputs x/a.wav and y/a.wav clash this
        // way.
        const auto [at, fresh] = taken.emplace(canonicalname(o), i);
        if (!fresh) {
            throw failure(EXIT_USAGE, r.files[at->second] + " and " + in + " would both be written to " + o.string() +
                                          ": give them one at a time, or rename one");
        }
        out.push_back(o);
    }
    return out;
}

// Counts the processors this process may run on, which can be fewer than the machine has.
// hardware_concurrency() may return 0, so the fallback is held to at least 1.
unsigned usablecpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

// An interruption outranks every other code whatever its number; otherwise the larger number wins.
int worstcode(int a, int b) {
    if (a == EXIT_INTERRUPTED || b == EXIT_INTERRUPTED) return EXIT_INTERRUPTED;
    return std::max(a, b);
}

namespace {

// A manifest never takes the place of an input or an output.
void checkmanifest(const request& r, const std::vector<fs::path>& outputs) {
    if (r.manifest.empty()) return;
    const fs::path m = canonicalname(r.manifest);
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        if (m == canonicalname(r.files[i]) || m == canonicalname(outputs[i])) {
            throw failure(EXIT_USAGE, "--manifest " + r.manifest + " would be written over " +
                                          (m == canonicalname(r.files[i]) ? r.files[i] : outputs[i].string()) +
                                          ": give it another name");
        }
    }
}

// "19 of 20 files done, 1 failed (exit 2), in 3.1 s".
std::string summaryline(std::size_t count, std::size_t done, std::size_t failed, std::size_t stopped, int worstfailure,
                        double wall) {
    const std::string of = std::to_string(done) + " of " + std::to_string(count) + (count == 1 ? " file" : " files");
    std::string summary;
    if (stopped > 0) {
        summary = "interrupted: " + of + " done, " + std::to_string(stopped) + " stopped or not started";
    } else {
        summary = of + " done";
    }
    if (failed > 0) summary += ", " + std::to_string(failed) + " failed (exit " + std::to_string(worstfailure) + ")";
    return summary + ", in " + seconds(wall);
}

}  // namespace

int runbatch(const request& r, const inprocessrender& inprocess) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<fs::path> outputs = batchplan(r);
    checkmanifest(r, outputs);
    std::optional<manifest> record;
    if (std::error_code ec; !fs::is_directory(r.outdir, ec)) {
        fs::create_directories(r.outdir, ec);
        if (ec) throw failure(EXIT_OUTPUT, "cannot create the directory " + r.outdir + ": " + ec.message());
    }
    // After DIR, so that the manifest may lie in it.
    if (!r.manifest.empty()) record.emplace(r.manifest);
    // Comes before the threads start, since they poll stopsignals() both between files and through
    // the render hooks.
    catchstopsignals();

    const std::size_t count = r.files.size();
    std::vector<manifestentry> entries(count);
    const unsigned cpus = usablecpus();
    // A request for more jobs than processors or files is cut down: 20 files with 16 jobs asked
    // for on 8 processors run 8 threads. With r.jobs at 0 the processor count stands in.
    const std::size_t jobs = std::min<std::size_t>({count, r.jobs > 0 ? static_cast<std::size_t>(r.jobs) : cpus, cpus});

    std::mutex lock;  // the bar, standard error and the tallies below
    progressbar bar(!r.quiet && ::isatty(STDERR_FILENO) == 1);
    std::vector<double> share(count, 0.0);
    std::size_t ended = 0, done = 0, failed = 0, stopped = 0;
    int worst = EXIT_OK;
    int worstfailure = EXIT_OK;  // of the files that failed, not counting a stop
    // Call with `lock` held, as with redraw(): neither takes it, and std::mutex can't be locked
    // twice by one thread.
    const auto say = [&](const std::string& line) {
        if (bar.shown()) {
            bar.print("vaultrine: " + line);
        } else {
            std::fprintf(stderr, "vaultrine: %s\n", line.c_str());
        }
    };
    // Each file weighs the same whatever its length: of four files, one ended and one half done
    // give 1.5 / 4 = 0.375.
    const auto redraw = [&] {
        double sum = 0;
        for (double s : share) sum += s;
        bar.show(sum / static_cast<double>(count), std::to_string(ended) + " of " + std::to_string(count) + " files");
    };
    const auto stopping = [] { return stopsignals() > 0; };

    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add hands each index to exactly one thread. After a stop the loop keeps drawing
        // indexes, so that every remaining file gets its manifest entry.
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            const std::string& input = r.files[i];
            manifestentry& entry = entries[i];  // this thread's alone until the join
            entry.input = input;
            entry.output = outputs[i].string();
            if (stopping()) {
                const std::lock_guard<std::mutex> held(lock);
                ++stopped;
                ++ended;
                worst = worstcode(worst, EXIT_INTERRUPTED);
                entry.status = "stopped";
                entry.code = EXIT_INTERRUPTED;
                entry.message = "not started";
                continue;
            }
            // A copy narrowed to one input and one output, so that threads never alter the shared
            // request.
            request one = r;
            one.files = {input, outputs[i].string()};
            one.outdir.clear();
            one.manifest.clear();
            renderhooks hooks;
            // The hooks take `lock` themselves, so the render has to run without it held. `i` is
            // captured by value because the loop variable moves on.
            hooks.progress = [&, i](double fraction, const std::string&) {
                const std::lock_guard<std::mutex> held(lock);
                share[i] = std::clamp(fraction, 0.0, 1.0);
                redraw();
            };
            hooks.note = [&, i](const std::string& line) {
                const std::lock_guard<std::mutex> held(lock);
                // Kept for the manifest even when quiet silences the line on standard error.
                entries[i].warnings.push_back(line);
                if (!r.quiet) say(r.files[i] + ": " + line);  // errors only
            };
            hooks.stop = stopping;
            hooks.stopnow = [] { return stopsignals() > 1; };  // a second Ctrl-C
            int code = EXIT_OK;
            std::string line;
            std::string took;  // told, but not in the manifest, which the same batch makes alike
            // Nothing may escape the thread function, or std::terminate would end the whole batch.
            // Choosing the network is inside too, so a failure there costs only this file.
            try {
                one.net = networkfor(r, input);
                entry.net = one.net;
                std::optional<renderresult> inhere;
                // An empty result means the file wasn't rendered in process, and render() takes it
                // instead.
                if (inprocess) inhere = inprocess(one, hooks);
                const renderresult res = inhere ? std::move(*inhere) : render(one, hooks);
                entry.frames = res.frames;
                entry.ringout = res.ringoutframes;
                entry.wrapped = res.outputwrapped;
                entry.clipped = res.outputclipped;
                char audio[96];
                std::snprintf(audio, sizeof audio, " (%s, %d Hz, %.2f s)", res.channels == 2 ? "stereo" : "mono",
                              res.rate, res.rate > 0 ? static_cast<double>(res.frames) / res.rate : 0.0);
                line = "wrote " + res.output + audio;
                took = " in " + seconds(res.seconds);
            } catch (const failure& f) {
                code = f.code;
                line = f.what();
            } catch (const std::exception& e) {
                code = EXIT_WORKER;
                line = e.what();
            }
            const std::lock_guard<std::mutex> held(lock);
            entry.status = code == EXIT_OK ? "done" : code == EXIT_INTERRUPTED ? "stopped" : "failed";
            entry.code = code;
            entry.message = line;
            line += took;
            // A failed or stopped file counts as complete too, so the bar can still reach its end.
            share[i] = 1.0;
            ++ended;
            worst = worstcode(worst, code);
            if (code == EXIT_OK) {
                ++done;
                if (!r.quiet) say(input + ": " + line);
            } else if (code == EXIT_INTERRUPTED) {
                ++stopped;
                // Stops and failures are told even when quiet, unlike successes.
                say(input + ": " + line);
            } else {
                ++failed;
                worstfailure = std::max(worstfailure, code);
                say(input + ": " + line);
            }
            redraw();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < jobs; ++j) threads.emplace_back(work);
    // Once all have joined, the entries and tallies are read without the lock.
    for (std::thread& t : threads) t.join();

    bar.clear();
    if (record) {
        try {
            // Entries stand in the order of the inputs, not the order they finished. A failed
            // write leaves the rendered outputs in place but still counts towards the exit code.
            record->write(entries);
        } catch (const failure& f) {
            std::fprintf(stderr, "vaultrine: %s\n", f.what());
            worst = worstcode(worst, f.code);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string summary = summaryline(count, done, failed, stopped, worstfailure, wall);
    if (!r.quiet || worst != EXIT_OK) std::fprintf(stderr, "vaultrine: %s\n", summary.c_str());
    return worst;
}

}  // namespace vaultrine::cli
