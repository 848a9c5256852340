// One run of the command: read the input, compose the job, drive the worker,
// and put the result in place only once it is complete.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli/audio.h"
#include "cli/command.h"
#include "cli/engine.h"
#include "cli/failure.h"
#include "cli/plot.h"
#include "cli/presets.h"
#include "cli/progress.h"
#include "cli/show.h"
#include "cli/signals.h"
#include "control/entry.h"
#include "controller/aiff.h"
#include "controller/controller.h"

namespace vaultrine::cli {

namespace fs = std::filesystem;

namespace {

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}


// A file in OUTPUT's directory that is removed unless it is put in place.
class pendingfile {
public:
    // Creates it, which also proves the directory writable.
    explicit pendingfile(const fs::path& target) : target_(target) {
        const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        std::string pattern = (dir / ("." + target.filename().string() + ".vaultrine-XXXXXX")).string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const int fd = ::mkstemp(buf.data());
        if (fd < 0) {
            throw failure(EXIT_OUTPUT, "cannot write in " + dir.string() + ": " + std::strerror(errno));
        }
        ::close(fd);
        path_ = buf.data();
    }
    pendingfile(const pendingfile&) = delete;
    pendingfile& operator=(const pendingfile&) = delete;
    ~pendingfile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }

    // Renames it into place, with the mode a new file would get.
    void commit() {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(path_.c_str(), 0666 & ~mask);
        if (::rename(path_.c_str(), target_.c_str()) != 0) {
            throw failure(EXIT_OUTPUT, "cannot put " + target_.string() + " in place: " + std::strerror(errno));
        }
        path_.clear();
    }

private:
    fs::path target_;
    fs::path path_;
};

// Links in the exchange directory, removed before the directory is.
class links {
public:
    fs::path add(const fs::path& at, const fs::path& to) {
        fs::create_symlink(to, at);
        made_.push_back(at);
        return at;
    }
    ~links() {
        for (const auto& l : made_) ::unlink(l.c_str());
    }

private:
    std::vector<fs::path> made_;
};

[[noreturn]] void interrupted() {
    throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written");
}

std::string timetext(double seconds) { return seconds < 1.0 ? fmt("%.0f ms", seconds * 1000) : fmt("%.2f s", seconds); }

// One clear line for each way the worker can end a job that is not "Finished".
failure jobfailure(const std::string& text, const std::string& input, const std::string& output, std::int32_t bl,
                   int channels) {
    if (text == "Could not open source file!") return {EXIT_INPUT, "the worker could not open " + input};
    if (text == "Read error!") return {EXIT_INPUT, input + " ended early while it was read (was it changed meanwhile?)"};
    if (text == "Could not open destination file!") return {EXIT_OUTPUT, "the worker could not create " + output};
    if (text == "Write error!") return {EXIT_OUTPUT, "writing " + output + " failed (is the disk full?)"};
    if (text == "Sub: Out of mem!") {
        const double mib = static_cast<double>(bl) * 2 * 2 * (channels + 2) / (1024.0 * 1024.0);
        return {EXIT_WORKER, "the worker has no memory for its rings (about " + fmt("%.0f", mib) + " MiB)"};
    }
    if (text == "Out of memory!") return {EXIT_WORKER, "the worker has no memory for the echo list"};
    return {EXIT_WORKER, "the worker refused the job: " + text};
}

std::string endedhow(int rc) {
    if (rc > 128) return "killed by signal " + std::to_string(rc - 128) + ", " + strsignal(rc - 128);
    return "exit code " + std::to_string(rc);
}

}  // namespace

renderresult render(const request& r, const renderhooks& hooks) {
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = [&] { return hooks.stop && hooks.stop(); };
    const auto note = [&](const std::string& s) {
        if (hooks.note) hooks.note("note: " + s);
    };
    const network& n = r.net;

    std::optional<inputfile> in;
    if (!r.impulse && !r.files.empty()) {
        in = probeinput(r.files.front());
        if (in->channels > 2) {
            throw failure(EXIT_INPUT, in->path.string() + " has " + std::to_string(in->channels) +
                                          " channels; vaultrine takes mono or stereo");
        }
    }
    const int rate = in ? in->rate : r.rate.value_or(44100);
    const bool stereoout = n.channels != 0 ? n.channels == 2 : in ? in->channels == 2 : true;
    const bool stereoin = in ? in->channels == 2 : stereoout;
    const int channels = stereoout ? 2 : 1;
    const workerlist wl = toworker(n, rate, stereoout);
    const bool tail = !r.impulse && n.ringout;
    const float dcdiv = n.dcdiv.value_or(defaultdcdiv(rate));

    std::int64_t frames = 0;
    if (r.impulse) {
        // The burst stands in the first block only when the input spans one.
        const std::int64_t most = INT32_MAX / (2 * channels);
        frames = r.length ? durationframes(*r.length, rate, n.bpm, most) : std::max<std::int64_t>(2LL * rate, wl.bl);
        if (frames < wl.bl) {
            throw failure(EXIT_USAGE, "--length " + r.length->text + " is shorter than the network's block of " +
                                          std::to_string(wl.bl) + " frames (" + timetext(wl.bl / double(rate)) + ")");
        }
    } else if (in) {
        frames = in->frames;
    }
    const std::int64_t datalen = frames * 2 * (stereoin ? 2 : 1);
    if (datalen > INT32_MAX) {
        throw failure(EXIT_INPUT, (in ? in->path.string() : std::string("the impulse")) + " is too long: at most " +
                                      std::to_string(INT32_MAX / (2 * (stereoin ? 2 : 1))) + " frames");
    }
    const std::int64_t outframes = controller::outputframes(frames, wl.bl, tail);


    const fs::path output = r.files.back();
    const outputformat format = formatfor(output, channels, rate);
    if (std::error_code ec; fs::is_directory(output, ec)) {
        throw failure(EXIT_OUTPUT, output.string() + " is a directory; give a file name");
    }
    if (!r.plot.empty() && fs::path(r.plot).extension() != ".svg") {
        throw failure(EXIT_USAGE, "--plot writes an SVG picture: give a FILE.svg");
    }
    pendingfile result(output);
    std::optional<pendingfile> picture;
    if (!r.plot.empty()) picture.emplace(fs::path(r.plot));

    controller::exchange x;
    links made;
    controller::job job;
    job.p.testmode = r.impulse ? 1 : 0;
    job.p.tail = tail ? 1 : 0;
    job.p.feedback = n.feedback;
    job.p.dry = n.dry;
    job.p.stereoout = stereoout ? 1 : 0;
    job.p.stereoin = stereoin ? 1 : 0;
    job.p.cross = n.cross;
    job.p.separate = n.separate ? 1 : 0;
    job.p.damp = n.damp;
    job.p.dcdiv = dcdiv;
    job.taps = wl.taps;
    job.header = controller::aiffheader(channels, static_cast<std::uint32_t>(outframes), rate);

    if (in && in->sampleoffset) {
        const fs::path src = made.add(x.dir() / "source", fs::absolute(in->path));
        job.source(src.string(), static_cast<std::int32_t>(*in->sampleoffset), static_cast<std::int32_t>(datalen));
    } else if (in) {
        if (in->finer) note(in->path.string() + " (" + in->formatname + ") is rounded to 16 bits");
        const fs::path raw = x.dir() / "source.raw";
        if (!writeraw(*in, raw, stopped)) interrupted();
        job.source(raw.string(), 0, static_cast<std::int32_t>(datalen));
    } else {
        job.p.datalen = static_cast<std::int32_t>(datalen);
    }
    const fs::path outdir = fs::absolute(result.path()).parent_path();
    const fs::path workerout =
        format.direct ? made.add(x.dir() / "output", outdir) / result.path().filename() : x.dir() / "echo.aiff";
    job.destination(workerout.string());
    if (stopped()) interrupted();

    const fs::path worker = controller::findworker(fs::canonical("/proc/self/exe"));
    if (::access(worker.c_str(), X_OK) != 0) throw failure(EXIT_WORKER, "cannot find the worker " + worker.string());
    x.writejob(job.bytes());
    controller::statusfile status = x.createstatus(START);
    controller::workerprocess w(worker, x.dir(), true, {}, true);
    bool aborted = false;
    bool killed = false;
    for (bool ended = false;; ended = w.poll(20)) {
        if (stopped() && !aborted) {
            status.setbits(ABORT);
            aborted = true;
        }
        if (stopsignals() > 1 && !killed && !ended) {
            ::kill(w.pid(), SIGKILL);  // a second Ctrl-C: stop now
            killed = true;
        }
        const std::uint32_t flags = status.flags();
        if ((flags & STARTED) != 0) {
            if (hooks.progress) {
                hooks.progress(donefraction(status.total(), status.progress()), aborted ? "Stopping" : status.text());
            }
        }
        if (ended) break;
    }
    const int rc = w.wait();
    const std::uint32_t flags = status.flags();
    const std::string text = status.text();
    if (rc == EXIT_INTAKEFAILED) {
        std::string console = w.console();
        for (char& c : console) c = c == '\n' ? ' ' : c;
        while (!console.empty() && console.back() == ' ') console.pop_back();
        throw failure(EXIT_WORKER, "the worker refused the job: " + console +
                                       ((flags & ERROR) != 0 ? " (" + text + ")" : ""));
    }
    const bool finished = rc == 0 && (flags & FIN) != 0;
    if (stopped()) {
        if (finished || killed) interrupted();
        throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written (the worker was " + endedhow(rc) + ")");
    }
    if (!finished) {
        throw failure(EXIT_WORKER, "the worker ended without finishing the job (" + endedhow(rc) + ")");
    }
    if (text == "Interrupted") interrupted();
    const std::string inname = in ? in->path.string() : "the input";
    if ((flags & ERROR) != 0) throw jobfailure(text, inname, output.string(), wl.bl, channels);
    if (text != "Finished") throw failure(EXIT_WORKER, "the worker ended with '" + text + "'");

    if (!format.direct) {
        if (!convertaiff(workerout, result.path(), format, stopped)) interrupted();
    }
    if (picture) {
        const std::int64_t span = std::max<std::int64_t>(outframes, 1);
        std::vector<lanegroup> groups;
        std::vector<marker> markers;
        if (r.impulse) {
            groups.push_back({"impulse response", envelopeof(workerout, span, PLOTCOLUMNS)});
            // Each side of a tap marks where it lands.
            for (std::size_t i = 0; i < n.taps.size(); ++i) {
                const tap& t = n.taps[i];
                const std::string label = std::to_string(i + 1);
                const auto at = [&](const tapside& s) {
                    return static_cast<double>(durationframes(s.delay, rate, n.bpm, MAXDELAY)) / rate;
                };
                if (!stereoout) {
                    markers.push_back({at(t.left), label, 0});
                    continue;
                }
                if (t.left.gain != 0.0F) markers.push_back({at(t.left), label, t.left.cross ? 1 : 0});
                if (t.right.gain != 0.0F) markers.push_back({at(t.right), label, t.right.cross ? 0 : 1});
            }
        } else {
            groups.push_back({"input: " + in->path.filename().string(), envelopeof(in->path, span, PLOTCOLUMNS)});
            groups.push_back({"output: " + output.filename().string(), envelopeof(workerout, span, PLOTCOLUMNS)});
        }
        const std::string title = "vaultrine " + (r.preset.empty() ? std::string() : "--preset " + r.preset + ": ") +
                                  (r.impulse ? "impulse response" : in->path.filename().string() + " -> " +
                                                                        output.filename().string());
        std::ofstream svg(picture->path(), std::ios::binary | std::ios::trunc);
        svg << plotsvg(title, rate, span, groups, markers);
        svg.close();
        if (!svg) throw failure(EXIT_OUTPUT, "cannot write " + r.plot);
    }
    if (stopped()) interrupted();
    result.commit();
    if (picture) picture->commit();
    renderresult out;
    out.output = output.string();
    out.format = format.name;
    out.channels = channels;
    out.rate = rate;
    out.frames = outframes;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

namespace {

// --show: the network that would run, for the input given (or assumed).
int shownetwork(const request& r) {
    std::optional<inputfile> in;
    if (!r.impulse && !r.files.empty()) in = probeinput(r.files.front());
    const network& n = r.net;
    const int rate = in ? in->rate : r.rate.value_or(44100);
    const bool stereoout = n.channels != 0 ? n.channels == 2 : in ? in->channels == 2 : true;
    const bool stereoin = in ? in->channels == 2 : stereoout;
    const workerlist wl = toworker(n, rate, stereoout);
    const float dcdiv = n.dcdiv.value_or(defaultdcdiv(rate));
    std::fputs(describe(r, rate, stereoin, stereoout, wl, dcdiv, !r.impulse && n.ringout).c_str(), stdout);
    if (!in && !r.impulse) std::fputs("(no INPUT given: assumed stereo at 44100 Hz)\n", stdout);
    return EXIT_OK;
}

}  // namespace

int runcommand(const request& r) {
    if (r.listpresets) {
        std::fputs(listpresets().c_str(), stdout);
        return EXIT_OK;
    }
    if (r.show) return shownetwork(r);
    catchstopsignals();
    progressbar bar(!r.quiet && ::isatty(STDERR_FILENO) == 1);
    renderhooks hooks;
    hooks.progress = [&](double fraction, const std::string& stage) { bar.show(fraction, stage); };
    hooks.note = [&](const std::string& line) {
        bar.clear();
        std::fprintf(stderr, "vaultrine: %s\n", line.c_str());
    };
    hooks.stop = [] { return stopsignals() > 0; };
    renderresult done;
    try {
        done = render(r, hooks);
    } catch (...) {
        bar.clear();
        throw;
    }
    bar.done();
    if (!r.quiet) {
        std::fprintf(stderr, "vaultrine: wrote %s: %s, %s, %d Hz, %lld frames (%s) in %.1f s\n", done.output.c_str(),
                     done.format.c_str(), done.channels == 2 ? "stereo" : "mono", done.rate,
                     static_cast<long long>(done.frames), timetext(static_cast<double>(done.frames) / done.rate).c_str(),
                     done.seconds);
        if (!r.plot.empty()) std::fprintf(stderr, "vaultrine: plot %s\n", r.plot.c_str());
    }
    return EXIT_OK;
}

}  // namespace vaultrine::cli
