// A file into a file as the command makes it: the command's decoder, plan,
// product and encoder, with a stream in the caller's process where the
// command runs the worker's.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "cli/audio.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/quantize.h"
#include "cli/render/pipes.h"
#include "cli/render/plan.h"
#include "cli/render/stages.h"
#include "cli/render/summary.h"
#include "cli/samples.h"
#include "cli/text.h"
#include "cli/warnings.h"
#include "controller/controller.h"
#include "lib/settings.h"

namespace vaultrine {

namespace {

cli::inputfacts factsof(const cli::decoder& in) {
    cli::inputfacts f;
    f.rate = in.rate();
    f.channels = in.channels();
    f.frames = in.frames();
    f.promised = in.promised();
    f.finer = in.finer();
    f.dithered = in.dithered();
    f.format = in.format();
    f.tags = in.tags();
    f.plain16 = in.plain16();
    return f;
}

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

}  // namespace

result renderfile(const network& n, const std::string& input, const std::string& output, const fileoptions& o) {
    return library::translated([&] {
        library::checkthreads(o.threads);
        cli::request r = library::requestof(n.settings());
        r.files = {input, output};
        r.inputtype = o.inputtype;
        r.outputtype = o.outputtype;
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

        // INPUT, read far enough to know its length exactly, in a private
        // directory of this render's own.
        const controller::exchange x;
        const cli::fdcloser spooldir(::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (spooldir.fd < 0) throw cli::failure(cli::EXIT_WORKER, "cannot open the private directory " + x.dir().string());
        cli::decoder in(cli::openinput(input), input, cli::inputformatfor(r.inputtype), spooldir.fd, r.dither);
        const cli::shape s = cli::shapeof(r, input, std::pair(in.rate(), in.channels()));
        if (!in.exact() && !in.spool(spooldir.fd, s.most, {})) {
            throw cli::failure(cli::EXIT_INPUT, input + " is too long: " + s.limit);
        }
        const cli::inputfacts facts = factsof(in);
        const cli::plan p = cli::makeplan(r, s, &facts);
        for (const cli::notice& each : p.notices) notices.push_back(each.line());
        if (p.refused) throw *p.refused;

        cli::product made(p.output, r.noclobber, spooldir.fd,
                          [&] { return cli::streamable(p.format, p.channels, p.rate, p.tags); });
        const std::atomic<bool> cancel{false};
        cli::encoder enc({made.fd(), made.base(), made.direct() && !made.seekable(), p.outframes, &cancel}, p.format,
                         p.channels, p.outrate, p.tags, p.shown, p.resampled() ? nullptr : p.job.header.data());
        std::optional<cli::resampledout> resampled;
        if (p.resampled()) resampled.emplace(p.rate, p.outrate, p.channels, r.bits, r.dither);
        framesout put(enc, p.channels, resampled ? &*resampled : nullptr);
        for (const cli::notice& each : p.opened) notices.push_back(each.line());

        // The input through a stream, its output into the encoder as it comes.
        options so;
        so.threads = o.threads;
        so.name = input;
        stream st(n, p.sourcechannels, p.rate, so);
        std::vector<std::int16_t> piece(static_cast<std::size_t>(cli::CHUNK * p.sourcechannels));
        std::int64_t left = p.inframes, shortby = 0;
        while (left > 0) {
            const std::int64_t want = std::min(cli::CHUNK, left);
            std::int64_t got = shortby > 0 ? 0 : in.read(piece.data(), want);
            if (got < want) {
                // The input gave less than it said: the rest is silence.
                if (shortby == 0) shortby = left - got;
                std::fill(piece.begin() + got * p.sourcechannels, piece.begin() + want * p.sourcechannels, 0);
                got = want;
            }
            put.write(st.push(piece.data(), static_cast<std::size_t>(got)));
            left -= got;
            const double done = static_cast<double>(p.inframes - left) / static_cast<double>(std::max<std::int64_t>(p.totalframes, 1));
            if (o.progress && !o.progress(done)) throw cli::failure(cli::EXIT_INTERRUPTED, "interrupted; nothing was written");
        }
        const result done = st.finish();
        put.write(done.samples);
        // The stream cuts its ring-out at the last sound. Where OUTPUT's
        // header has promised its length already, the silence is written;
        // where the format is the worker's own stream, whose header told the
        // whole length, it is written and then cut with the header, as the
        // command cuts the worker's own.
        const bool cut = !enc.promiseslength();
        if (!cut || enc.asitcomes()) {
            const std::vector<std::int16_t> silence(static_cast<std::size_t>(cli::CHUNK * p.channels), 0);
            for (std::int64_t at = done.frames, now = 0; at < p.totalframes; at += now) {
                now = std::min(cli::CHUNK, p.totalframes - at);
                put.write(silence.data(), now);
            }
        }
        if (cut && enc.asitcomes()) enc.keepthere(done.frames);
        const std::int64_t kept = cut ? done.frames : p.totalframes;
        if (resampled) resampled->finish(enc);
        if (shortby > 0) {
            const std::string told = p.inname + " ended early: " +
                                     cli::durationtext(static_cast<double>(p.inframes - shortby) / p.rate) + " of " +
                                     cli::durationtext(static_cast<double>(p.inframes) / p.rate) +
                                     " could be read; the rest is silence";
            if (p.strict) throw cli::failure(cli::EXIT_INPUT, told);
            notices.push_back("warning: " + told);
        }
        const std::int64_t outframes = resampled ? resampled->written() : kept;
        made.seal(enc.finish(outframes));
        made.commit();

        result out;
        out.channels = p.channels;
        out.rate = p.outrate;
        out.frames = outframes;
        out.inputclipped = in.clipped();
        out.outputclipped = done.outputclipped;
        out.outputwrapped = done.outputwrapped;
        out.ringout = cli::ringoutkept(p, kept);
        cli::runcounts counts;
        counts.inputclipped = out.inputclipped;
        counts.outputwrapped = out.outputwrapped;
        counts.outputfullscale = out.outputclipped;
        counts.outputsamples = static_cast<std::uint64_t>(kept) * static_cast<std::uint64_t>(p.channels);
        if (resampled) {
            counts.resampleclipped = resampled->clipped();
            counts.resampledsamples = outframes * p.channels;
        }
        for (const cli::notice& each : cli::countednotices(p, counts)) notices.push_back(each.line());
        out.notices = std::move(notices);
        return out;
    });
}

}  // namespace vaultrine
