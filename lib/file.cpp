// A file into a file as the command makes it: the command's decoder, plan,
// product and encoder, with the worker's driver in the caller's process
// where the command runs the worker: a stream (the library's file render),
// or the whole input in memory on the calling thread (the batch's).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "cli/audio.h"
#include "cli/command.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/quantize.h"
#include "cli/render/input.h"
#include "cli/render/pipes.h"
#include "cli/render/plan.h"
#include "cli/render/stages.h"
#include "cli/render/summary.h"
#include "cli/samples.h"
#include "cli/text.h"
#include "cli/warnings.h"
#include "controller/controller.h"
#include "lib/inprocess.h"
#include "lib/settings.h"

namespace vaultrine {

namespace {

// The engine's samples into OUTPUT: resampled where -r asks, in the worker's
// own order where the format is the worker's own stream, else as they are.
class framesout {
public:
    framesout(cli::encoder& enc, int channels, cli::resampledout* resampled)
        : enc_(enc), channels_(channels), resampled_(resampled) {}
    void write(const std::int16_t* samples, std::int64_t frames) {
        if (frames == 0) return;
        if (resampled_ != nullptr) {
            resampled_->write(enc_, samples, frames);
        } else if (enc_.asitcomes()) {
            const auto count = static_cast<std::size_t>(frames * channels_);
            raw_.resize(count);
            cli::tobigendian(samples, raw_.data(), count);
            enc_.writeraw(raw_.data(), frames);
        } else {
            enc_.write(samples, frames);
        }
    }
    void write(const std::vector<std::int16_t>& samples) {
        write(samples.data(), static_cast<std::int64_t>(samples.size()) / channels_);
    }

private:
    cli::encoder& enc_;
    int channels_;
    cli::resampledout* resampled_;
    std::vector<std::uint16_t> raw_;
};

// What an engine made of the input: the frames kept (its ring-out cut at
// the last sound), as OUTPUT's encoder was given them, and its counts.
struct made {
    std::int64_t kept = 0;
    std::uint64_t fullscale = 0;
    std::uint64_t wrapped = 0;
    std::int64_t shortby = 0;  // frames the input gave less than it said
};

// The plan's input, read from the decoder and echoed, its output written.
using engine = std::function<made(const cli::plan&, cli::decoder&, const cli::inputfacts&, framesout&)>;

bool stopped(const cli::renderhooks& h) { return h.stop && h.stop(); }

// `r` (INPUT OUTPUT) rendered as cli::render renders it, through `e`: the
// same notices through hooks.note, in the same order, the same failures
// and the same bytes. An input of more than `most` samples is not
// rendered: none, before OUTPUT is opened.
std::optional<cli::renderresult> renderwith(const cli::request& r, const cli::renderhooks& hooks, std::size_t most,
                                            const engine& e) {
    const auto started = std::chrono::steady_clock::now();
    const auto say = [&](const std::string& line) {
        if (hooks.note) hooks.note(line);
    };
    const auto stop = [&] { return stopped(hooks); };

    // INPUT, read far enough to know its length exactly, in a private
    // directory of this render's own.
    const controller::exchange x;
    const cli::fdcloser spooldir(::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (spooldir.fd < 0) throw cli::failure(cli::EXIT_WORKER, "cannot open the private directory " + x.dir().string());
    std::optional<cli::decoder> in;
    const cli::shape s = cli::readinput(r, spooldir.fd, in, hooks);
    cli::inputfacts facts = cli::factsof(*in);
    // Fed from memory: never read where they lie.
    facts.inplace.reset();
    facts.plainbigendian = false;
    if (static_cast<std::uint64_t>(facts.frames) * static_cast<std::uint64_t>(facts.channels) > most) return std::nullopt;

    const cli::plan p = cli::makeplan(r, s, &facts);
    for (const cli::notice& each : p.notices) say(each.line());
    if (p.refused) throw *p.refused;

    cli::product result(p.output, {r.noclobber, r.followlinks}, spooldir.fd,
                        [&] { return cli::streamable(p.format, p.channels, p.rate, p.tags); }, stop);
    const std::atomic<bool> cancel{false};
    cli::encoder enc({result.fd(), result.base(), result.direct() && !result.seekable(), p.outframes, &cancel}, p.format,
                     p.channels, p.outrate, p.tags, p.shown, p.resampled() ? nullptr : p.job.header.data());
    std::optional<cli::resampledout> resampled;
    if (p.resampled()) resampled.emplace(p.rate, p.outrate, p.channels, r.bits, r.dither);
    framesout put(enc, p.channels, resampled ? &*resampled : nullptr);
    for (const cli::notice& each : p.opened) say(each.line());

    const made m = e(p, *in, facts, put);
    if (stop()) throw cli::failure(cli::EXIT_INTERRUPTED, "interrupted; nothing was written");
    // The engine cuts its ring-out at the last sound. Where OUTPUT's header
    // has promised its length already, the silence is written; where the
    // format is the worker's own stream, whose header told the whole
    // length, it is written and then cut with the header, as the command
    // cuts the worker's own.
    const bool cut = !enc.promiseslength();
    if (!cut || enc.asitcomes()) {
        const std::vector<std::int16_t> silence(static_cast<std::size_t>(cli::CHUNK * p.channels), 0);
        for (std::int64_t at = m.kept, now = 0; at < p.totalframes; at += now) {
            now = std::min(cli::CHUNK, p.totalframes - at);
            put.write(silence.data(), now);
        }
    }
    if (cut && enc.asitcomes()) enc.keepthere(m.kept);
    const std::int64_t kept = cut ? m.kept : p.totalframes;
    if (resampled) resampled->finish(enc);
    if (m.shortby > 0) {
        const std::string told = p.inname + " ended early: " +
                                 cli::durationtext(static_cast<double>(p.inframes - m.shortby) / p.rate) + " of " +
                                 cli::durationtext(static_cast<double>(p.inframes) / p.rate) +
                                 " could be read; the rest is silence";
        if (p.strict) throw cli::failure(cli::EXIT_INPUT, told);
        say("warning: " + told);
    }
    cli::refusenans(p, in->nans());
    if (hooks.progress) hooks.progress(1.0, "Writing");
    const std::int64_t outframes = resampled ? resampled->written() : kept;
    result.seal(enc.finish(outframes));
    if (stop()) throw cli::failure(cli::EXIT_INTERRUPTED, "interrupted; nothing was written");
    result.commit();

    cli::renderresult out;
    out.output = p.output;
    out.format = p.format.name;
    out.channels = p.channels;
    out.rate = p.outrate;
    out.frames = outframes;
    out.ringoutframes = cli::ringoutframes(p, outframes);
    cli::runcounts counts;
    counts.inputclipped = in->clipped();
    counts.inputnans = in->nans();
    counts.outputwrapped = m.wrapped;
    counts.outputfullscale = m.fullscale;
    counts.outputsamples = static_cast<std::uint64_t>(kept) * static_cast<std::uint64_t>(p.channels);
    if (resampled) {
        counts.resampleclipped = resampled->clipped();
        counts.resampledsamples = outframes * p.channels;
    }
    out.inputclipped = counts.inputclipped;
    out.outputclipped = counts.outputfullscale;
    out.outputwrapped = counts.outputwrapped;
    out.outputsamples = counts.outputsamples;
    for (const cli::notice& each : cli::countednotices(p, counts)) say(each.line());
    out.ringout = cli::ringoutkept(p, kept);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

// The input's `frames` frames from the decoder into `to`; what it gives
// less than it said is silence. Gives the frames missing.
std::int64_t readinto(cli::decoder& in, std::int16_t* to, std::int64_t frames, int channels) {
    const std::int64_t got = in.read(to, frames);
    if (got >= frames) return 0;
    std::fill(to + got * channels, to + frames * channels, 0);
    return frames - got;
}

}  // namespace

namespace library {

std::optional<cli::renderresult> renderinprocess(const cli::request& r, const cli::renderhooks& hooks,
                                                 std::size_t most) {
    return renderwith(r, hooks, most, [&](const cli::plan& p, cli::decoder& in, const cli::inputfacts& facts, framesout& put) {
        made m;
        std::vector<std::int16_t> samples(static_cast<std::size_t>(p.inframes) * static_cast<std::size_t>(p.sourcechannels));
        for (std::int64_t at = 0; at < p.inframes && m.shortby == 0; at += cli::CHUNK) {
            const std::int64_t want = std::min(cli::CHUNK, p.inframes - at);
            if (const std::int64_t missing = readinto(in, samples.data() + at * p.sourcechannels, want, p.sourcechannels)) {
                m.shortby = p.inframes - at - want + missing;
            }
            if (stopped(hooks)) throw cli::failure(cli::EXIT_INTERRUPTED, "interrupted; nothing was written");
        }
        options o;
        o.name = p.inname;
        o.progress = [&](double f) {
            if (hooks.progress) hooks.progress(f, "Echoing");
            return !stopped(hooks);
        };
        const counted c = renderplan(p, &facts, samples.data(), o);
        put.write(c.out.samples);
        m.kept = c.out.frames;
        m.fullscale = c.out.outputclipped;
        m.wrapped = c.wrapped;
        return m;
    });
}

}  // namespace library

result renderfile(const network& n, const std::string& input, const std::string& output, const fileoptions& o) {
    return library::translated([&] {
        library::checkthreads(o.threads);
        cli::request r = library::requestof(n.settings());
        r.files = {input, output};
        // Named as the command names them, before anything is opened.
        r.inputtype = o.inputtype.empty() ? "" : cli::checkedtype(o.inputtype, "-t");
        r.outputtype = o.outputtype.empty() ? "" : cli::checkedtype(o.outputtype, "-t");
        r.noclobber = o.noclobber;
        r.strict = o.strict;
        if (o.bits != 16 && o.bits != 24 && o.bits != 32) {
            throw cli::failure(cli::EXIT_USAGE, "-b takes 16, 24 or 32 bits per sample, not '" + std::to_string(o.bits) + "'");
        }
        r.bits = o.bits;
        if (o.rate != 0) {
            if (const auto broken = cli::breaksrule(o.rate, cli::RATERULE)) throw cli::failure(cli::EXIT_USAGE, "-r " + *broken);
            r.outrate = o.rate;
        }
        std::vector<std::string> notices;
        cli::renderhooks hooks;
        hooks.note = [&](const std::string& line) { notices.push_back(line); };

        // The input through a stream, its output into the encoder as it comes.
        const std::optional<cli::renderresult> done = renderwith(
            r, hooks, SIZE_MAX, [&](const cli::plan& p, cli::decoder& in, const cli::inputfacts&, framesout& put) {
                options so;
                so.threads = o.threads;
                so.name = input;
                stream st(n, p.sourcechannels, p.rate, so);
                std::vector<std::int16_t> piece(static_cast<std::size_t>(cli::CHUNK * p.sourcechannels));
                made m;
                for (std::int64_t left = p.inframes; left > 0;) {
                    const std::int64_t want = std::min(cli::CHUNK, left);
                    if (m.shortby > 0) {
                        std::fill(piece.begin(), piece.end(), 0);
                    } else if (const std::int64_t missing = readinto(in, piece.data(), want, p.sourcechannels)) {
                        m.shortby = left - want + missing;
                    }
                    put.write(st.push(piece.data(), static_cast<std::size_t>(want)));
                    left -= want;
                    const double share = static_cast<double>(p.inframes - left) /
                                         static_cast<double>(std::max<std::int64_t>(p.totalframes, 1));
                    if (o.progress && !o.progress(share)) {
                        throw cli::failure(cli::EXIT_INTERRUPTED, "interrupted; nothing was written");
                    }
                }
                const result last = st.finish();
                put.write(last.samples);
                m.kept = last.frames;
                m.fullscale = last.outputclipped;
                m.wrapped = last.outputwrapped;
                return m;
            });
        result out;
        out.channels = done->channels;
        out.rate = done->rate;
        out.frames = done->frames;
        out.inputclipped = done->inputclipped;
        out.outputclipped = done->outputclipped;
        out.outputwrapped = done->outputwrapped;
        out.ringout = done->ringout;
        out.notices = std::move(notices);
        return out;
    });
}

}  // namespace vaultrine
