/*
 * Works out everything a render needs to know before the worker starts. The input's rate and
 * channels, or the request's where there is no input, give the layout; the layout gives the
 * worker's network and the most frames one run can take. The plan is then filled in from these:
 * the job's parameters first, since the ring-out model and the loop gain are computed from them,
 * then the lengths, and last the output format and the job's header, which depend on the lengths.
 * Notices gather on the way, and a failure ends the filling but is kept in the plan.
 */
#include "cli/render/plan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>

#include "cli/tail.h"
#include "cli/text.h"
#include "cli/warnings.h"
#include "controller/aiff.h"

namespace vaultrine::cli {

namespace fs = std::filesystem;

layout layoutof(const request& r, int inrate, int inchannels) {
    const network& n = r.net;
    layout l{};
    // The impulse asked for at -r alone is rendered at that rate: resampled,
    // its taps would fall between samples and its click ring before it.
    const int asked = r.impulse && r.outrate ? *r.outrate : 44100;
    // An input's own rate wins; without an input, the request's rate comes before the one chosen
    // above.
    l.rate = inchannels != 0 ? inrate : r.rate.value_or(asked);
    // The network's channel count decides if it is set, then the input's, and with neither the
    // output is stereo.
    l.stereoout = n.channels != 0 ? n.channels == 2 : inchannels != 0 ? inchannels == 2 : true;
    // A mono input under a stereo output is fed to both sides, unless mono-to-stereo is on. With
    // no channel count set, a mono input gives a mono output, and this stays false.
    l.dualmono = inchannels == 1 && l.stereoout && !n.monotostereo;
    l.stereoin = inchannels != 0 ? inchannels == 2 || l.dualmono : l.stereoout;
    // Below 5 Hz a tenth of the rate rounds to 0, which the worker refuses.
    l.dcdiv = n.dcdiv.value_or(std::max(1.0F, defaultdcdiv(l.rate)));
    return l;
}

shape shapeof(const request& r, const std::string& inname, const std::optional<std::pair<int, int>>& ratechannels) {
    if (ratechannels) {
        const auto [rate, channels] = *ratechannels;
        if (channels < 1 || channels > 2) {
            throw failure(EXIT_INPUT,
                          inname + " has " + std::to_string(channels) + " channels; vaultrine takes mono or stereo");
        }
        if (rate < 1) throw failure(EXIT_INPUT, inname + " has no sample rate");
        // A header may claim any rate; the ring-out model's length grows with
        // it. Beyond what --rate takes no audio is recorded.
        if (rate > RATERULE.hi) {
            throw failure(EXIT_INPUT, inname + " has a sample rate of " + std::to_string(rate) +
                                          " Hz; vaultrine takes at most " +
                                          std::to_string(static_cast<int>(RATERULE.hi)) + " Hz");
        }
    }
    shape s;
    // A channel count of 0 tells layoutof that there is no input to follow.
    s.l = ratechannels ? layoutof(r, ratechannels->first, ratechannels->second) : layoutof(r, 0, 0);
    s.wl = toworker(r.net, s.l.rate, s.l.stereoout);
    // The worker's data length is a 32-bit count of bytes, two to a sample. Two input channels
    // leave 2147483647 / 4 = 536870911 frames, one channel 1073741823.
    s.most = INT32_MAX / (2 * s.l.inchannels());
    s.limit = "one run takes at most " + durationtext(static_cast<double>(s.most) / s.l.rate) + " at " +
              std::to_string(s.l.rate) + " Hz (" +
              (s.l.dualmono ? "mono, fed as dual mono" : s.l.stereoin ? "stereo" : "mono") + "), ring-out included";
    return s;
}

namespace {

// The plan's body: throws its first failure, after the notices before it.
void planinto(plan& pl, const request& r, const inputfacts* in) {
    const network& n = r.net;
    // Notices keep the order they are said in, and those said before a failure stay in the plan.
    const auto say = [&](notice::level is, const std::string& text) { pl.notices.push_back({is, text}); };
    const auto warn = [&](const std::string& text) { say(notice::level::warning, text); };
    const int rate = pl.rate;
    const std::int64_t most = pl.s.most;

    const workerlist& wl = pl.wl;
    pl.inframes = in ? in->frames : 0;
    const std::int64_t inframes = pl.inframes;
    if (in && in->promised) {
        const std::string told = pl.inname + " ends before its header says: it holds " +
                                 durationtext(static_cast<double>(inframes) / rate) + " of the " +
                                 durationtext(static_cast<double>(*in->promised) / rate) + " it promises";
        if (r.strict) throw failure(EXIT_INPUT, told);
        warn(told);
    }

    std::vector<duration> times;
    for (const std::optional<duration>& d : {r.tail, r.length}) {
        if (d) times.push_back(*d);
    }
    for (const std::string& line : idleoptions(n, pl.s.l.stereoout, times)) warn(line);
    if (r.monotostereogiven && n.monotostereo && in != nullptr && in->channels == 2) {
        warn("--mono-to-stereo does nothing: the input is stereo");
    } else if (r.monotostereogiven && n.monotostereo && !pl.s.l.stereoout) {
        warn("--mono-to-stereo does nothing: the output is mono");
    }
    if (r.seed && !r.random.any()) warn("--seed does nothing: no network is drawn (--random-tap, --random-feedback)");

    controller::job& job = pl.job;
    if (r.impulse && r.burstside >= 0 && !pl.s.l.stereoin) {
        throw failure(EXIT_USAGE, std::string("--burst ") + (r.burstside == 0 ? "left" : "right") +
                                      " needs two input channels: the impulse is mono here");
    }
    // -1 means no single side. A side is kept only for an impulse with two input channels;
    // testmode below is set only for an impulse without one.
    pl.burstside = r.impulse && pl.s.l.stereoin ? r.burstside : -1;
    job.p.testmode = r.impulse && pl.burstside < 0 ? 1 : 0;
    job.p.tail = 0;  // the ring-out is the silence fed after the input
    job.p.feedback = n.feedback;
    job.p.dry = n.dry;
    job.p.stereoout = pl.s.l.stereoout ? 1 : 0;
    job.p.stereoin = pl.s.l.stereoin ? 1 : 0;
    job.p.cross = n.cross;
    job.p.separate = n.separate ? 1 : 0;
    job.p.damp = n.damp;
    job.p.dcdiv = pl.s.l.dcdiv;
    job.taps = wl.taps;

    if (r.impulse) {
        pl.totalframes =
            r.length ? durationframes(*r.length, rate, n.bpm, most) : impulseframes(job.p, wl.taps, rate);
        // The burst stands in the first block only when the output spans one.
        pl.trimfloor = pl.totalframes;
        if (pl.totalframes < wl.bl) {
            throw failure(EXIT_USAGE, "--length " + r.length->text + " is too short: at least " +
                                          durationtext(wl.bl / static_cast<double>(rate)) + " for this network");
        }
    } else {
        std::optional<ringout> ring;
        if (!n.ringout) {
            pl.tailframes = 0;
        } else if (r.tail) {
            pl.tailframes = durationframes(*r.tail, rate, n.bpm, most);
        } else {
            // The model reads the parameters filled in above, so this cannot move ahead of them.
            ring = tail(job.p, wl.taps, rate, inframes);
            pl.tailframes = ring->frames;
        }
        if (!ring) {
            // An output of a set length: the loop still matters inside it.
            ring.emplace();
            ring->loopgain = loopgain(job.p, wl.taps);
            if (ring->loopgain >= 1.0) ring->end = tailend::loopgain;
        }
        // The second argument is true only when the length came from the model and not from the
        // user. A ring-out that was merely capped is a note, anything else a warning.
        if (const auto line = loopwarning(*ring, n.ringout && !r.tail)) {
            say(ring->end == tailend::capped ? notice::level::note : notice::level::warning, *line);
        }
        if (const auto line = dcwarning(*ring, job.p, wl.taps, rate)) warn(*line);
        // Where the user set the end, whatever the network would still sound after it is warned
        // of; a modelled ring-out needs no such check.
        if (!n.ringout || r.tail) {
            const std::string why = !n.ringout ? "ring-out is off" : "--tail " + r.tail->text;
            for (const std::string& line : beyondend(n, rate, pl.s.l.stereoout, inframes, pl.tailframes, why)) {
                warn(line);
            }
        }
        pl.totalframes = inframes + pl.tailframes;
        pl.trimfloor = pl.totalframes;
        // Only a modelled ring-out brings the floor below the end. With 44100 input frames, a
        // longest of 22050 and a tail of 100000 it stands at 66150; the smaller of the two is
        // taken so that it cannot pass the end.
        if (n.ringout && !r.tail) pl.trimfloor = inframes + std::min(ring->longest, pl.tailframes);
    }
    // This covers both branches, and has to come before the header and the byte count below, which
    // rely on the total being within the limit.
    if (pl.totalframes > most) throw failure(EXIT_INPUT, pl.inname + " is too long: " + pl.s.limit);
    preflight(job.p, wl.taps, rate, n.dcdiv.has_value(), pl.totalframes);
    // A render counts the wraps its output has and tells them after the
    // run; a warning ahead of it would be about inputs louder than this one.
    if (const auto line = overflowwarning(job.p, wl.taps); line && r.impulse) warn(*line);

    pl.format = atdepth(outputformatfor(pl.output, r.outputtype), r.bits, pl.output);
    pl.outrate = r.outrate.value_or(rate);
    // Rounded to the nearest frame: 100000 frames from 44100 to 48000 Hz become 108844.
    pl.outframes = pl.resampled() ? std::llround(static_cast<double>(pl.totalframes) * pl.outrate / rate)
                                  : pl.totalframes;
    // Asked with the output's own rate and frames, which differ from the engine's when the output
    // is resampled.
    checkcapacity(pl.format, pl.output, pl.channels, pl.outrate, pl.outframes);
    // The extension is compared as written, so FILE.SVG is refused too.
    if (pl.plot && fs::path(r.plot).extension() != ".svg") {
        throw failure(EXIT_USAGE, "--plot writes an SVG picture: give a FILE.svg");
    }
    if (in && in->finer) {
        pl.opened.push_back({notice::level::note, pl.inname + " (" + in->format + ") is " +
                                                      (in->dithered ? "dithered" : "rounded") + " to 16 bits"});
    }
    // The header speaks of the engine's frames and rate, not of the resampled output's.
    job.header = controller::aiffheader(pl.channels, pl.totalframes, rate);
    // Bytes of input with the ring-out's silence counted in: 66150 stereo frames give 264600. The
    // total was held to the limit above, so the cast to 32 bits loses nothing.
    job.p.datalen = static_cast<std::int32_t>(pl.totalframes * 2 * pl.inchannels);
}

}  // namespace

plan makeplan(const request& r, const shape& s, const inputfacts* in) {
    plan pl;
    pl.s = s;
    pl.wl = s.wl;
    pl.rate = s.l.rate;
    pl.channels = s.l.channels();
    pl.inchannels = s.l.inchannels();
    pl.sourcechannels = s.l.sourcechannels();
    pl.impulse = r.impulse;
    pl.inname = r.impulse ? std::string("the impulse") : r.files.front();
    pl.output = r.files.back();
    pl.shown = pl.output == "-" ? std::string("standard output") : pl.output;
    pl.tags = in ? in->tags : std::vector<tag>{};
    pl.plot = !r.plot.empty();
    pl.strict = r.strict;
    // What is set above does not depend on the checks, so a refused plan still has its names,
    // shape and rate, along with the notices said so far. Nothing is thrown for a failure from
    // here on: the caller has to look at refused before it uses the lengths or the job, which may
    // be only partly filled.
    try {
        planinto(pl, r, in);
    } catch (const failure& f) {
        pl.refused = f;
    }
    return pl;
}

}  // namespace vaultrine::cli
