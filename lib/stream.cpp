// A render fed as it goes. The worker's job is planned for the longest input
// one run takes, so that its driver reads the caller's pieces as a stream
// does; once the input's length is known the plan is made again for it: its
// ring-out's silence is fed, then silence as far as two blocks past the
// output's end (the driver writes a block once it has read the next), then
// the end. The driver, short of its input, stops there; what it wrote is
// the whole job's output to that point, because every sample depends only
// on the ones before it. The ring-out is cut at its last sound as a render's
// is: that cut never comes before the input's end, so all of it lies in
// what finish() gives.
#include <algorithm>
#include <climits>
#include <thread>

#include "cli/failure.h"
#include "cli/quantize.h"
#include "cli/render/judge.h"
#include "cli/render/plan.h"
#include "cli/render/route.h"
#include "cli/render/stages.h"
#include "cli/render/summary.h"
#include "cli/render/wraps.h"
#include "cli/samples.h"
#include "cli/warnings.h"
#include "control/entry.h"
#include "lib/settings.h"
#include "lib/streamhost.h"

namespace vaultrine {

struct stream::state {
    std::string name;
    cli::request r;
    cli::shape s;
    int sourcechannels = 0;  // the caller's
    int inchannels = 0;      // the worker's: 2 for a mono input fed as dual mono
    int outchannels = 0, rate = 0;
    std::int32_t bl = 0;
    std::int64_t inframes = 0;
    std::size_t given = 0;  // output samples handed out
    std::uint64_t fullscale = 0;
    // Where the sums can wrap: the input told as it is fed, the output as
    // it is handed out (whole frames: a split one waits in `splitframe`).
    std::unique_ptr<cli::wrapcounter> wraps;
    std::vector<std::uint16_t> fedbigendian;
    std::vector<std::int16_t> splitframe;
    std::vector<std::int16_t> twice;  // a dual-mono piece
    std::unique_ptr<library::streamhost> host;
    std::thread driver;
    int rc = -1;
    bool over = false;

    // The input room: a few pieces of the driver's reads, whatever the block.
    static constexpr std::size_t ROOM = 1 << 16;

    void stop() {
        if (!driver.joinable()) return;
        host->Stopreads(0);
        driver.join();
    }
    ~state() { stop(); }

    // The worker's end, where it came before the output did.
    [[noreturn]] void failed() {
        stop();
        const cli::workerend end{rc, host->flags(), host->text(), host->console()};
        const cli::judgement j = cli::judge(end, {name, "the output", "the output", bl, outchannels, false});
        if (j.is == cli::judgement::verdict::failed) throw *j.fault;
        throw cli::failure(cli::EXIT_WORKER, "the worker ended the stream before its end");
    }

    std::vector<std::int16_t> handout(std::size_t most) {
        std::vector<std::int16_t> out;
        host->take(out);
        if (out.size() > most - given) out.resize(most - given);
        given += out.size();
        fullscale += static_cast<std::uint64_t>(cli::countfullscale(out.data(), out.size()));
        if (wraps) made(out);
        return out;
    }

    void made(const std::vector<std::int16_t>& out) {
        const auto ch = static_cast<std::size_t>(outchannels);
        if (splitframe.empty() && out.size() % ch == 0) {
            wraps->made(out.data(), out.size() / ch);
            return;
        }
        splitframe.insert(splitframe.end(), out.begin(), out.end());
        const std::size_t whole = splitframe.size() / ch;
        wraps->made(splitframe.data(), whole);
        splitframe.erase(splitframe.begin(), splitframe.begin() + static_cast<std::ptrdiff_t>(whole * ch));
    }

    // The caller's frames to the worker (and to the wrap count first).
    bool feed(const std::int16_t* samples, std::size_t frames) {
        if (inchannels != sourcechannels) {
            twice.resize(frames * 2);
            std::copy(samples, samples + frames, twice.begin());
            cli::duplicateinplace(twice.data(), frames);
            samples = twice.data();
        }
        const std::size_t count = frames * static_cast<std::size_t>(inchannels);
        if (wraps) {
            fedbigendian.resize(count);
            cli::tobigendian(samples, fedbigendian.data(), count);
            wraps->fed(fedbigendian.data(), frames);
        }
        return host->feed(samples, count);
    }
};

namespace {

cli::inputfacts factsof(int rate, int channels, std::int64_t frames) {
    cli::inputfacts f;
    f.rate = rate;
    f.channels = channels;
    f.frames = frames;
    f.plain16 = true;
    return f;
}

}  // namespace

stream::stream(const network& n, int channels, int rate, const options& o) : s_(std::make_unique<state>()) {
    library::translated([&] {
        library::checkthreads(o.threads);
        state& st = *s_;
        st.name = o.name;
        st.r = library::requestof(n.settings());
        st.r.files = {o.name, "the output"};
        st.s = cli::shapeof(st.r, o.name, std::pair(rate, channels));
        st.rate = rate;
        st.sourcechannels = channels;
        // The job's own settings do not depend on the input's length.
        const cli::inputfacts f = factsof(rate, channels, 0);
        const cli::plan p = cli::makeplan(st.r, st.s, &f);
        if (p.refused) throw *p.refused;
        st.inchannels = p.inchannels;
        st.outchannels = p.channels;
        st.bl = p.wl.bl;
        controller::job job = cli::jobfor(p, cli::chooseroute(p, &f, {}));
        // Its length is told at the end, as a silent frame past it.
        if (cli::wrapcheck(job.p, job.taps).wraps) {
            st.wraps = std::make_unique<cli::wrapcounter>(p.channels, p.inchannels, INT64_MAX);
        }
        const auto datalen = static_cast<std::int32_t>(st.s.most * 2 * p.inchannels);
        job.source("/dev/fd/3", 0, datalen);
        library::memoryjob mj;
        mj.jobfile = job.bytes();
        mj.threads = std::max(1, o.threads - 1);  // the stream's own thread is the driver's caller
        st.host = std::make_unique<library::streamhost>(mj, state::ROOM);
        library::streamhost* h = st.host.get();
        int* rc = &st.rc;
        st.driver = std::thread([h, rc] {
            *rc = runworker(*h);
            h->finished();
        });
    });
}

stream::stream(stream&&) noexcept = default;
stream& stream::operator=(stream&&) noexcept = default;
stream::~stream() = default;

int stream::channels() const { return s_ ? s_->outchannels : 0; }

std::vector<std::int16_t> stream::push(const std::int16_t* samples, std::size_t frames) {
    return library::translated([&] {
        if (!s_ || s_->over) throw cli::failure(cli::EXIT_USAGE, "the stream is over: nothing more can be pushed");
        state& st = *s_;
        if (samples == nullptr && frames > 0) throw cli::failure(cli::EXIT_INPUT, st.name + " has no samples to read");
        if (frames > static_cast<std::size_t>(st.s.most - st.inframes)) {
            throw cli::failure(cli::EXIT_INPUT, st.name + " is too long: " + st.s.limit);
        }
        // In pieces, so that a dual-mono copy stays small.
        constexpr std::size_t PIECE = 65536;
        for (std::size_t at = 0; at < frames; at += PIECE) {
            const std::size_t now = std::min(PIECE, frames - at);
            if (!st.feed(samples + at * static_cast<std::size_t>(st.sourcechannels), now)) st.failed();
        }
        st.inframes += static_cast<std::int64_t>(frames);
        return st.handout(SIZE_MAX);
    });
}

result stream::finish() {
    return library::translated([&] {
        if (!s_ || s_->over) throw cli::failure(cli::EXIT_USAGE, "the stream is over: it was finished");
        state& st = *s_;
        st.over = true;
        const cli::inputfacts f = factsof(st.rate, st.sourcechannels, st.inframes);
        const cli::plan p = cli::makeplan(st.r, st.s, &f);
        if (p.refused) {
            st.stop();
            throw *p.refused;
        }
        if (st.wraps) {
            const std::vector<std::uint16_t> silence(static_cast<std::size_t>(st.inchannels), 0);
            st.wraps->fed(silence.data(), 1);
        }
        // Silence through the block after the one that holds the output's end.
        const std::int64_t blocks = (p.totalframes + st.bl - 1) / st.bl + 1;
        const std::int64_t fed = std::min(std::max(blocks * st.bl, p.totalframes), st.s.most);
        st.host->end((fed - st.inframes) * st.inchannels);
        const auto total = static_cast<std::size_t>(p.totalframes) * static_cast<std::size_t>(st.outchannels);
        st.host->awaitwritten(total);
        if (st.host->written() < total) {
            if (st.driver.joinable()) st.driver.join();
            st.failed();
        }
        result out;
        const auto before = static_cast<std::int64_t>(st.given) / st.outchannels;
        out.samples = st.handout(total);
        st.stop();
        // Cut as the render's output is; the frames handed out before lie
        // before the cut.
        std::int64_t kept = before;
        cli::silencetrim trim(st.outchannels, p.trimfloor - before);
        trim.pass(out.samples.data(), static_cast<std::int64_t>(out.samples.size()) / st.outchannels,
                  [&](const std::int16_t*, std::int64_t frames) { kept += frames; });
        out.samples.resize(static_cast<std::size_t>(kept - before) * static_cast<std::size_t>(st.outchannels));
        out.channels = st.outchannels;
        out.rate = st.rate;
        out.frames = kept;
        out.outputclipped = st.fullscale;
        out.outputwrapped = st.wraps ? st.wraps->wrapped() : 0;
        out.ringout = cli::ringoutkept(p, kept);
        std::vector<std::string> notices;
        for (const cli::notice& each : p.notices) notices.push_back(each.line());
        cli::runcounts counts;
        counts.outputwrapped = out.outputwrapped;
        counts.outputfullscale = out.outputclipped;
        counts.outputsamples = static_cast<std::uint64_t>(kept) * static_cast<std::uint64_t>(st.outchannels);
        for (const cli::notice& each : cli::countednotices(p, counts)) notices.push_back(each.line());
        out.notices = std::move(notices);
        return out;
    });
}

}  // namespace vaultrine
