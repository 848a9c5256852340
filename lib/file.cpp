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

// The samples into OUTPUT's format: as they are, or in the worker's own
// order where the format is the worker's own stream.
void encode(cli::encoder& enc, const std::vector<std::int16_t>& samples, int channels, std::vector<std::uint16_t>& raw) {
    if (samples.empty()) return;
    const auto frames = static_cast<std::int64_t>(samples.size()) / channels;
    if (!enc.asitcomes()) {
        enc.write(samples.data(), frames);
        return;
    }
    raw.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        raw[i] = static_cast<std::uint16_t>(((v & 0xFF) << 8) | (v >> 8));
    }
    enc.writeraw(raw.data(), frames);
}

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
        cli::encoder enc({made.fd(), made.base(), made.direct() && !made.seekable(), p.totalframes, &cancel}, p.format,
                         p.channels, p.rate, p.tags, p.shown, p.job.header.data());
        for (const cli::notice& each : p.opened) notices.push_back(each.line());

        // The input through a stream, its output into the encoder as it comes.
        options so;
        so.threads = o.threads;
        so.name = input;
        stream st(n, p.inchannels, p.rate, so);
        std::vector<std::int16_t> piece(static_cast<std::size_t>(cli::CHUNK * p.inchannels));
        std::vector<std::uint16_t> raw;
        std::uint64_t fullscale = 0;
        std::int64_t left = p.inframes, shortby = 0;
        while (left > 0) {
            const std::int64_t want = std::min(cli::CHUNK, left);
            std::int64_t got = shortby > 0 ? 0 : in.read(piece.data(), want);
            if (got < want) {
                // The input gave less than it said: the rest is silence.
                if (shortby == 0) shortby = left - got;
                std::fill(piece.begin() + got * p.inchannels, piece.begin() + want * p.inchannels, 0);
                got = want;
            }
            const std::vector<std::int16_t> out = st.push(piece.data(), static_cast<std::size_t>(got));
            fullscale += static_cast<std::uint64_t>(cli::countfullscale(out.data(), out.size()));
            encode(enc, out, p.channels, raw);
            left -= got;
            const double done = static_cast<double>(p.inframes - left) / static_cast<double>(std::max<std::int64_t>(p.totalframes, 1));
            if (o.progress && !o.progress(done)) throw cli::failure(cli::EXIT_INTERRUPTED, "interrupted; nothing was written");
        }
        result done = st.finish();
        fullscale += static_cast<std::uint64_t>(cli::countfullscale(done.samples.data(), done.samples.size()));
        encode(enc, done.samples, p.channels, raw);
        if (shortby > 0) {
            const std::string told = p.inname + " ended early: " +
                                     cli::durationtext(static_cast<double>(p.inframes - shortby) / p.rate) + " of " +
                                     cli::durationtext(static_cast<double>(p.inframes) / p.rate) +
                                     " could be read; the rest is silence";
            if (p.strict) throw cli::failure(cli::EXIT_INPUT, told);
            notices.push_back("warning: " + told);
        }
        made.seal(enc.finish(p.totalframes));
        made.commit();

        result out;
        out.channels = p.channels;
        out.rate = p.rate;
        out.frames = p.totalframes;
        out.inputclipped = in.clipped();
        out.outputclipped = fullscale;
        const auto samples = static_cast<std::int64_t>(p.totalframes) * p.channels;
        if (const auto line = cli::inputclipping(static_cast<std::int64_t>(out.inputclipped), p.inframes * p.inchannels)) {
            notices.push_back("warning: " + *line);
        }
        if (const auto line = cli::outputclipping(static_cast<std::int64_t>(fullscale), samples)) {
            notices.push_back("warning: " + *line);
        }
        out.notices = std::move(notices);
        return out;
    });
}

}  // namespace vaultrine
