// One render, streamed: a decoder thread feeds the worker's source through a
// pipe, the worker echoes, an encoder thread reads its destination through a
// second pipe and writes OUTPUT's format into an unnamed temporary. All three
// run at once; OUTPUT is put in place only when everything is complete. The
// parts are in cli/render/: the plan (plan.h), the route it takes
// (route.h), the stages (stages.h) and the judgement of the worker's end
// (judge.h); here they are put in order.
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

controller::spawnoptions spawnfor(const route& rt, const std::optional<bytepipe>& source, int resultfd,
                                  const bytepipe& destination) {
    controller::spawnoptions spawn;
    spawn.owngroup = true;
    spawn.diewithparent = true;
    spawn.sparecpus = rt.sparecpus;
    if (source) spawn.inherit.push_back({3, source->r.fd});
    if (rt.source == sourceway::inplace) spawn.inherit.push_back({3, rt.sourcefd});
    spawn.inherit.push_back({4, rt.destination == destinationway::workerwrites ? resultfd : destination.w.fd});
    return spawn;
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

}  // namespace

renderresult render(const request& r, const renderhooks& hooks) {
    const auto started = std::chrono::steady_clock::now();
    ignorebrokenpipes();
    catchwakesignal();
    const calls c{hooks};
    const auto stopped = [&] { return c.stopped(); };

    // INPUT, read far enough to know its length exactly.
    controller::exchange x;
    const fdcloser spooldir(::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (spooldir.fd < 0) throw failure(EXIT_WORKER, "cannot open the private directory " + x.dir().string());
    std::optional<decoder> in;
    const shape s = readinput(r, spooldir.fd, in, hooks);
    const std::optional<inputfacts> facts = in ? std::optional(factsof(*in)) : std::nullopt;
    const inputfacts* const known = facts ? &*facts : nullptr;

    // The plan: its notices, then its failure.
    const plan p = makeplan(r, s, known);
    for (const notice& n : p.notices) c.say(n.line());
    if (p.refused) throw *p.refused;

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
    // Once a stream has had some of the result, a stop cuts it short.
    const auto interruptedhere = [&] {
        if (result.direct() && !result.seekable() && enc.emitted() > 0) {
            throw failure(EXIT_INTERRUPTED, "interrupted; " + p.shown + " is cut short");
        }
        interrupted();
    };
    for (const notice& n : p.opened) c.say(n.line());

    // The model's ring-out ends with its last sound, unless a stream's
    // header has promised its length already.
    const std::int64_t trimfrom = p.trimfloor < p.totalframes && !enc.promiseslength() ? p.trimfloor : INT64_MAX;

    // The route, and the worker's job.
    route rt = chooseroute(p, known, {result.direct(), result.seekable(), enc.asitcomes()});
    fdcloser burst;
    if (p.burstside >= 0) {
        burst.fd = burstsource(spooldir.fd, p);
        rt.source = sourceway::inplace;
        rt.sourcefd = burst.fd;
    }
    const bool workerwrites = rt.destination == destinationway::workerwrites;
    const fs::path worker = controller::findworker(fs::canonical("/proc/self/exe"));
    if (::access(worker.c_str(), X_OK) != 0) throw failure(EXIT_WORKER, "cannot find the worker " + worker.string());
    if (stopped()) interrupted();
    const controller::job job = jobfor(p, rt);
    x.writejob(job.bytes());
    controller::statusfile status = x.createstatus(START);

    // The pipes and the feeder's buffers (they stay until the worker, their
    // reader, is gone), the worker, then the stages.
    std::optional<envelopebuilder> inshape, outshape;
    if (picture) {
        if (in) inshape.emplace(p.sourcechannels, std::max<std::int64_t>(p.totalframes, 1), PLOTCOLUMNS);
        outshape.emplace(p.channels, std::max<std::int64_t>(p.totalframes, 1), PLOTCOLUMNS);
    }
    // Only a network whose sums can wrap is watched for wraps.
    std::optional<wrapcounter> wraps;
    if (wrapcheck(job.p, job.taps).wraps) {
        wraps.emplace(p.channels, p.inchannels, p.inframes);
        if (rt.source == sourceway::inplace) wraps->inplace(rt.sourcefd, rt.sourceoffset);
    }
    wrapcounter* const counting = wraps ? &*wraps : nullptr;
    std::optional<bytepipe> source;
    if (rt.piped()) source.emplace();
    std::optional<feeder> feed;
    if (source) {
        feed.emplace(*in, *source, rt.source, p.sourcechannels, p.inchannels, p.inframes, p.tailframes,
                     inshape ? &*inshape : nullptr);
    }
    bytepipe destination;
    controller::workerprocess w(worker, x.dir(), spawnfor(rt, source, result.fd(), destination));
    if (source) source->r.reset();
    destination.w.reset();
    handoff pieces(workerwrites ? 0 : 4, static_cast<std::size_t>(CHUNK * p.channels));
    std::optional<readbehind> behind;  // what the worker wrote: counted, written back, its progress told
    std::optional<drain> drained;
    std::optional<writer> written;
    g.attach(w.pid(), pieces);
    const stagegroup::teardown down(g);
    if (feed) {
        feed->countwraps(counting);
        feed->start(g);
    }
    if (workerwrites) {
        behind.emplace(result.fd(), p.shown, p.totalframes, p.channels, enc).countwraps(counting);
        behind->start(g);
    } else {
        drained.emplace(destination.r, pieces, p.channels, rt.drainraw, rt.keepframes).countwraps(counting);
        drained->start(g);
        written.emplace(pieces, enc, outshape ? &*outshape : nullptr, p.channels, trimfrom,
                        resampled ? &*resampled : nullptr)
            .start(g);
    }

    // The worker watched to its end, then the stages joined: the last may
    // still be handing pieces to a slow reader, and a stop meanwhile ends it.
    const watched seen = watchworker(
        w, status, g,
        {stopped, [&] { return c.stopnow(); }, [&](double f, const std::string& l) { c.progress(f, l); }},
        p.totalframes);
    bool aborted = seen.aborted;
    g.workerended = true;
    const int rc = w.wait();
    if (seen.killed) g.cancel = true;  // nothing reads or feeds the pipes any more
    const std::int64_t shortby = feed ? feed->join().shortby : 0;
    g.awaitlast([&] {
        if (stopped()) {
            g.cancel = true;
            aborted = true;
        }
    });
    const std::uint64_t outputfullscale = behind ? behind->join().fullscale : drained->join().fullscale;
    std::int64_t kept = p.totalframes;
    if (written) kept = written->join().kept;
    if (behind && trimfrom != INT64_MAX) kept = std::max(behind->join().sounding, trimfrom);

    // The judgement of the run.
    const workerend end{rc, status.flags(), status.text(), w.console()};
    if (stopped() || aborted) interruptedhere();
    if (const std::optional<failure> f = g.first()) throw *f;
    const judgement j = judge(end, {p.inname, p.output, p.shown, p.wl.bl, p.channels, workerwrites});
    if (j.is == judgement::verdict::interrupted) interruptedhere();
    abide(j, p, result, shortby, c);
    if (in) refusenans(p, in->nans());

    // Every product complete, and only then any of them put in place.
    c.progress(1.0, "Writing");
    const std::int64_t outframes = resampled ? resampled->written() : kept;
    seal(result, enc, p, rt, kept, outframes, picture ? &*picture : nullptr, r.plot, [&] {
        return pictureof(r, p, inshape ? std::optional(inshape->take(kept)) : std::nullopt, outshape->take(kept), kept);
    });
    if (stopped()) interruptedhere();
    result.commit();
    if (picture) picture->commit();
    runcounts counts;
    counts.inputclipped = in ? in->clipped() : 0;
    counts.inputnans = in ? in->nans() : 0;
    counts.outputwrapped = wraps ? wraps->wrapped() : 0;
    counts.outputfullscale = outputfullscale;
    if (resampled) {
        counts.resampleclipped = resampled->clipped();
        counts.resampledsamples = outframes * p.channels;
    }
    renderresult out = resultof(p, kept, outframes, counts, c);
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
