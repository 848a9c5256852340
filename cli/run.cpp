// One render, streamed: a decoder thread feeds the worker's source through a
// pipe, the worker echoes, an encoder thread reads its destination through a
// second pipe and writes OUTPUT's format into an unnamed temporary. All three
// run at once; OUTPUT is put in place only when everything is complete. The
// parts are in cli/render/: the plan (plan.h), the route it takes
// (route.h), the stages (stages.h), the worker run between them
// (pipeline.h) and the judgement of the worker's end (judge.h); here they
// are put in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "cli/audio.h"
#include "cli/command.h"
#include "cli/engine.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/plot.h"
#include "cli/presets.h"
#include "cli/progress.h"
#include "cli/render/input.h"
#include "cli/render/judge.h"
#include "cli/render/picture.h"
#include "cli/render/pipeline.h"
#include "cli/render/pipes.h"
#include "cli/render/plan.h"
#include "cli/render/route.h"
#include "cli/render/stages.h"
#include "cli/render/summary.h"
#include "cli/show.h"
#include "cli/signals.h"
#include "cli/text.h"
#include "cli/warnings.h"
#include "controller/aiff.h"
#include "controller/controller.h"

namespace vaultrine::cli {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void interrupted() { throw failure(EXIT_INTERRUPTED, "interrupted; nothing was written"); }

// The caller's hooks, each one optional.
struct calls {
    const renderhooks& h;
    bool stopped() const { return h.stop && h.stop(); }
    bool stopnow() const { return h.stopnow && h.stopnow(); }
    void say(const std::string& line) const {
        if (h.note) h.note(line);
    }
    void progress(double f, const std::string& stage) const {
        if (h.progress) h.progress(f, stage);
    }
};

// The worker's test burst, which its test mode writes on every input
// channel; `--burst` puts it on one, as a source of the command's.
constexpr std::int16_t BURST[16] = {2048, 8192,   15000,  28000,  32000,  25000,  17000,  4096,
                                    0,    -3000,  -10000, -23000, -30000, -24000, -12000, -5000};

// That source: big-endian stereo samples, the burst in the first frames (as
// many as the worker's would take, a block at most) on one channel, sparse
// silence to the end. Unlinked at once: only its descriptor stays.
int burstsource(int dir, const plan& p) {
    const char name[] = "burst";
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw failure(EXIT_WORKER, std::string("cannot make the burst: ") + std::strerror(errno));
    ::unlinkat(dir, name, 0);
    fdcloser f(fd);
    unsigned char bytes[sizeof BURST * 2] = {};
    const std::int64_t frames = std::min<std::int64_t>({16, p.wl.bl, p.totalframes});
    for (std::int64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::uint16_t>(BURST[i]);
        bytes[4 * i + 2 * p.burstside] = static_cast<unsigned char>(v >> 8);
        bytes[4 * i + 2 * p.burstside + 1] = static_cast<unsigned char>(v & 0xff);
    }
    const auto length = static_cast<std::size_t>(frames * 4);
    if (::pwrite(fd, bytes, length, 0) != static_cast<ssize_t>(length) || ::ftruncate(fd, p.totalframes * 4) != 0) {
        throw failure(EXIT_WORKER, std::string("cannot make the burst: ") + std::strerror(errno));
    }
    f.fd = -1;
    return fd;
}

// A pipe of a few pages costs a wake-up of its reader each few pages.
void growpipe(const product& result) {
    if (!result.direct()) return;
    struct stat st {};
    if (::fstat(result.fd(), &st) == 0 && S_ISFIFO(st.st_mode) && ::fcntl(result.fd(), F_GETPIPE_SZ) < PIPESIZE) {
        ::fcntl(result.fd(), F_SETPIPE_SZ, PIPESIZE);
    }
}

// The judgement carried out: a failure thrown, or an input that gave less
// than it said warned (an error with --strict).
void abide(const judgement& j, const plan& p, const product& result, std::int64_t shortby, const calls& c) {
    if (j.is == judgement::verdict::failed) {
        if (const int e = j.askwhy ? writeerror(result.fd()) : 0; e != 0) {
            throw failure(EXIT_OUTPUT, "cannot write " + p.shown + ": " + std::strerror(e));
        }
        throw *j.fault;
    }
    if (shortby > 0) {
        const std::string told = p.inname + " ended early: " +
                                 durationtext(static_cast<double>(p.inframes - shortby) / p.rate) + " of " +
                                 durationtext(static_cast<double>(p.inframes) / p.rate) +
                                 " could be read; the rest is silence";
        if (p.strict) throw failure(EXIT_INPUT, told);
        c.say("warning: " + told);
    }
}

// OUTPUT made complete (cut to the network's ring-out where the worker wrote
// its own) and sealed, then the plot. Throws failure(EXIT_OUTPUT).
void seal(product& result, encoder& enc, const plan& p, const route& rt, std::int64_t kept, std::int64_t outframes,
          product* picture, const std::string& plot, const std::function<std::string()>& svgof) {
    if (rt.workertail != 0 && rt.destination == destinationway::workerwrites) {
        const off_t size =
            static_cast<off_t>(controller::SAMPLESTART) + static_cast<off_t>(p.totalframes) * p.channels * 2;
        if (::ftruncate(result.fd(), size) != 0) {
            throw failure(EXIT_OUTPUT, "cannot write " + p.shown + ": " + std::strerror(errno));
        }
    }
    if (rt.destination == destinationway::workerwrites) enc.keepthere(kept);
    result.seal(enc.finish(outframes));
    if (picture == nullptr) return;
    const std::string svg = svgof();
    for (std::size_t at = 0; at < svg.size();) {
        const ssize_t put = ::pwrite(picture->fd(), svg.data() + at, svg.size() - at, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw failure(EXIT_OUTPUT, "cannot write " + plot + ": " + std::strerror(errno));
        at += static_cast<std::size_t>(put);
    }
    picture->seal(static_cast<off_t>(svg.size()));
}

// The result, and the clipping lines it calls for.
// `kept`: the engine's frames, among which the counts were made;
// `outframes`: OUTPUT's, resampled or not.
renderresult resultof(const plan& p, std::int64_t kept, std::int64_t outframes, runcounts counts, const calls& c) {
    renderresult out;
    out.output = p.output;
    out.format = p.format.name;
    out.channels = p.channels;
    out.rate = p.outrate;
    out.frames = outframes;
    out.ringoutframes = ringoutframes(p, outframes);
    counts.outputsamples = static_cast<std::uint64_t>(kept) * static_cast<std::uint64_t>(p.channels);
    out.inputclipped = counts.inputclipped;
    out.outputclipped = counts.outputfullscale;
    out.outputwrapped = counts.outputwrapped;
    out.outputsamples = counts.outputsamples;
    for (const notice& n : countednotices(p, counts)) c.say(n.line());
    return out;
}

// Once a stream has had some of the result, a stop cuts it short.
[[noreturn]] void interruptedafter(const product& result, const encoder& enc, const plan& p) {
    if (result.direct() && !result.seekable() && enc.emitted() > 0) {
        throw failure(EXIT_INTERRUPTED, "interrupted; " + p.shown + " is cut short");
    }
    interrupted();
}

// The private directory, where spools, the burst and OUTPUT's temporary go.
int openprivate(const controller::exchange& x) {
    const int fd = ::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw failure(EXIT_WORKER, "cannot open the private directory " + x.dir().string());
    return fd;
}

// The plan: its notices, then its failure.
plan planned(const request& r, const shape& s, const inputfacts* known, const calls& c) {
    plan p = makeplan(r, s, known);
    for (const notice& n : p.notices) c.say(n.line());
    if (p.refused) throw *p.refused;
    return p;
}

// The route OUTPUT allows. The impulse's burst on one channel is a file of
// the command's, `burst`, which the worker reads where it lies.
route routefor(const plan& p, const inputfacts* known, const product& result, const encoder& enc, int spooldir,
               fdcloser& burst) {
    route rt = chooseroute(p, known, {result.direct(), result.seekable(), enc.asitcomes()});
    if (p.burstside >= 0) {
        burst.fd = burstsource(spooldir, p);
        rt.source = sourceway::inplace;
        rt.sourcefd = burst.fd;
    }
    return rt;
}

// The worker installed beside this command.
fs::path workerbeside() {
    const fs::path worker = controller::findworker(fs::canonical("/proc/self/exe"));
    if (::access(worker.c_str(), X_OK) != 0) throw failure(EXIT_WORKER, "cannot find the worker " + worker.string());
    return worker;
}

// The judgement of the run, in the order of what outranks what: a stop, a
// stage's failure, the worker's end, then what INPUT gave.
void judgerun(const pipelineend& ran, const stagegroup& g, const plan& p, const route& rt, const product& result,
              const encoder& enc, const decoder* in, const calls& c) {
    if (c.stopped() || ran.aborted) interruptedafter(result, enc, p);
    if (const std::optional<failure> f = g.first()) throw *f;
    const bool workerwrites = rt.destination == destinationway::workerwrites;
    const judgement j = judge(ran.worker, {p.inname, p.output, p.shown, p.wl.bl, p.channels, workerwrites});
    if (j.is == judgement::verdict::interrupted) interruptedafter(result, enc, p);
    abide(j, p, result, ran.shortby, c);
    if (in) refusenans(p, in->nans());
}

// What the stages fill, kept past them: the plot's shapes of the input and
// the output, and, only for a network whose sums can wrap, the count of
// wraps.
struct stagetallies {
    std::optional<envelopebuilder> in, out;
    std::optional<wrapcounter> wrapcount;

    stagetallies(const plan& p, const route& rt, const controller::job& job, bool plotted, bool input) {
        if (plotted) {
            if (input) in.emplace(p.sourcechannels, std::max<std::int64_t>(p.totalframes, 1), PLOTCOLUMNS);
            out.emplace(p.channels, std::max<std::int64_t>(p.totalframes, 1), PLOTCOLUMNS);
        }
        if (wrapcheck(job.p, job.taps).wraps) {
            wrapcount.emplace(p.channels, p.inchannels, p.inframes);
            if (rt.source == sourceway::inplace) wrapcount->inplace(rt.sourcefd, rt.sourceoffset);
        }
    }
    envelopebuilder* inshape() { return in ? &*in : nullptr; }
    envelopebuilder* outshape() { return out ? &*out : nullptr; }
    wrapcounter* wraps() { return wrapcount ? &*wrapcount : nullptr; }
};

runcounts countsof(const pipelineend& ran, const plan& p, const decoder* in, const wrapcounter* wraps,
                   const resampledout* resampled, std::int64_t outframes) {
    runcounts counts;
    counts.inputclipped = in ? in->clipped() : 0;
    counts.inputnans = in ? in->nans() : 0;
    counts.outputwrapped = wraps ? wraps->wrapped() : 0;
    counts.outputfullscale = ran.outputfullscale;
    if (resampled) {
        counts.resampleclipped = resampled->clipped();
        counts.resampledsamples = outframes * p.channels;
    }
    return counts;
}

}  // namespace

renderresult render(const request& r, const renderhooks& hooks) {
    const auto started = std::chrono::steady_clock::now();
    ignorebrokenpipes();
    catchwakesignal();
    const calls c{hooks};
    const auto stopped = [&] { return c.stopped(); };

    // INPUT, read far enough to know its length exactly.
    controller::exchange x;
    const fdcloser spooldir(openprivate(x));
    std::optional<decoder> in;
    const shape s = readinput(r, spooldir.fd, in, hooks);
    const std::optional<inputfacts> facts = in ? std::optional(factsof(*in)) : std::nullopt;
    const inputfacts* const known = facts ? &*facts : nullptr;
    decoder* const input = in ? &*in : nullptr;
    const plan p = planned(r, s, known, c);

    // OUTPUT and the plot opened; a 16-bit AIFF is the worker's own stream,
    // but the plot wants the samples themselves.
    product result(p.output, {r.noclobber, r.followlinks}, spooldir.fd, [&] { return streamable(p.format, p.channels, p.rate, p.tags); },
                   stopped);
    growpipe(result);
    std::optional<product> picture;
    if (p.plot) picture.emplace(r.plot, productrules{r.noclobber, r.followlinks}, spooldir.fd, std::function<bool()>{}, stopped);
    stagegroup g;
    encoder enc({result.fd(), result.base(), result.direct() && !result.seekable(), p.outframes, &g.cancel},
                p.format, p.channels, p.outrate, p.tags, p.shown,
                picture || p.resampled() ? nullptr : p.job.header.data());
    std::optional<resampledout> resampled;
    if (p.resampled()) resampled.emplace(p.rate, p.outrate, p.channels, r.bits, r.dither);
    for (const notice& n : p.opened) c.say(n.line());

    // The model's ring-out ends with its last sound, unless a stream's
    // header has promised its length already.
    const std::int64_t trimfrom = p.trimfloor < p.totalframes && !enc.promiseslength() ? p.trimfloor : INT64_MAX;

    // The route, and the worker's job.
    fdcloser burst;
    const route rt = routefor(p, known, result, enc, spooldir.fd, burst);
    const fs::path worker = workerbeside();
    if (stopped()) interrupted();
    const controller::job job = jobfor(p, rt);
    x.writejob(job.bytes());
    controller::statusfile status = x.createstatus(START);

    // The stages run, the worker between them; what they fill outlives them.
    stagetallies tallies(p, rt, job, picture.has_value(), input != nullptr);
    resampledout* const resampling = resampled ? &*resampled : nullptr;
    const pipelineparts parts{p, rt, input, result.fd(), enc, resampling, tallies.inshape(), tallies.outshape(),
                              tallies.wraps(), trimfrom};
    const pipelineend ran = runpipeline(
        parts, g, worker, x.dir(), status,
        {stopped, [&] { return c.stopnow(); }, [&](double f, const std::string& l) { c.progress(f, l); }});
    judgerun(ran, g, p, rt, result, enc, input, c);

    // Every product complete, and only then any of them put in place.
    c.progress(1.0, "Writing");
    const std::int64_t kept = ran.kept;
    const std::int64_t outframes = resampled ? resampled->written() : kept;
    seal(result, enc, p, rt, kept, outframes, picture ? &*picture : nullptr, r.plot, [&] {
        return pictureof(r, p, tallies.in ? std::optional(tallies.in->take(kept)) : std::nullopt, tallies.out->take(kept),
                         kept);
    });
    if (stopped()) interruptedafter(result, enc, p);
    result.commit();
    if (picture) picture->commit();
    renderresult out = resultof(p, kept, outframes, countsof(ran, p, input, tallies.wraps(), resampling, outframes), c);
    out.ringout = ringoutkept(p, kept);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

namespace {

// --show: the network that would run, for the input given (or assumed).
int shownetwork(const request& r) {
    int inrate = 0;
    int inchannels = 0;
    if (!r.impulse && !r.files.empty()) {
        const controller::exchange x;  // where a stream is kept while it is read
        const fdcloser spool(::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const decoder in(openinput(r.files.front()), r.files.front(), inputformatfor(r.inputtype), spool.fd, r.dither);
        inrate = in.rate();
        inchannels = in.channels();
    }
    const network& n = r.net;
    const layout l = layoutof(r, inrate, inchannels);
    const workerlist wl = toworker(n, l.rate, l.stereoout);
    std::fputs(describe(r, l.rate, l.stereoin, l.stereoout, wl, l.dcdiv, !r.impulse && n.ringout, l.dualmono).c_str(),
               stdout);
    if (inchannels == 0 && !r.impulse) {
        std::fputs(n.channels == 0 ? "(no INPUT given: assumed stereo at 44100 Hz)\n" : "(no INPUT given: assumed 44100 Hz)\n",
                   stdout);
    }
    return EXIT_OK;
}

}  // namespace

network networkfor(const request& r, const std::string& input) {
    if (!r.random.any()) return r.net;
    return drawnetwork(r.net, r.random, r.seed.value_or(0), fs::path(input).filename().string());
}

int runcommand(const request& given) {
    request r = given;
    if (!r.files.empty()) r.net = networkfor(r, r.files.front());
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
        if (r.quiet) return;  // errors only
        bar.clear();
        std::fprintf(stderr, "vaultrine: %s\n", line.c_str());
    };
    hooks.stop = [] { return stopsignals() > 0; };
    hooks.stopnow = [] { return stopsignals() > 1; };
    renderresult done;
    try {
        done = render(r, hooks);
    } catch (...) {
        bar.clear();
        throw;
    }
    bar.done();
    if (!r.quiet) {
        if (!done.ringout.empty()) std::fprintf(stderr, "vaultrine: note: %s\n", done.ringout.c_str());
        std::fprintf(stderr, "vaultrine: wrote %s: %s, %s, %d Hz, %lld frames (%s) in %.1f s\n",
                     done.output == "-" ? "standard output" : done.output.c_str(),
                     done.format.c_str(), done.channels == 2 ? "stereo" : "mono", done.rate,
                     static_cast<long long>(done.frames), durationtext(static_cast<double>(done.frames) / done.rate).c_str(),
                     done.seconds);
        if (!r.plot.empty()) std::fprintf(stderr, "vaultrine: plot %s\n", r.plot.c_str());
    }
    return EXIT_OK;
}

}  // namespace vaultrine::cli
