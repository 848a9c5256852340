// A render in memory: the command's plan and route for the input's facts,
// the worker's job run through a memory host, and its end judged as the
// command judges a worker's end.
#include <algorithm>
#include <climits>
#include <exception>
#include <optional>

#include "cli/failure.h"
#include "cli/presets.h"
#include "cli/quantize.h"
#include "cli/render/judge.h"
#include "cli/render/plan.h"
#include "cli/render/route.h"
#include "cli/render/stages.h"
#include "cli/render/summary.h"
#include "cli/render/wraps.h"
#include "cli/samples.h"
#include "cli/text.h"
#include "cli/warnings.h"
#include "control/entry.h"
#include "lib/memoryhost.h"
#include "lib/settings.h"

namespace vaultrine {

error::error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}

network::network() : s_(std::make_unique<state>()) {}
network::network(const network& other) : s_(std::make_unique<state>(*other.s_)) {}
network& network::operator=(const network& other) {
    if (this != &other) *s_ = *other.s_;
    return *this;
}
network::network(network&&) noexcept = default;
network& network::operator=(network&&) noexcept = default;
network::~network() = default;

const network::state& network::settings() const {
    static const state defaults;
    return s_ ? *s_ : defaults;
}

namespace {

const cli::knob* knobnamed(std::string_view key) {
    for (const cli::knob& k : cli::knobs()) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

}  // namespace

network& network::preset(std::string_view name) {
    return library::translated([&]() -> network& {
        // A moved-from network is empty again.
        if (!s_) s_ = std::make_unique<state>();
        cli::network n;
        const std::string given(name);
        std::string description = cli::applypreset(n, given);
        s_->base = std::move(n);
        s_->preset = given;
        s_->description = std::move(description);
        return *this;
    });
}

network& network::tap(std::string_view text) {
    return library::translated([&]() -> network& {
        if (!s_) s_ = std::make_unique<state>();
        s_->taps.push_back(cli::parsetap(text));
        return *this;
    });
}

network& network::set(std::string_view key, double value) {
    return library::translated([&]() -> network& {
        if (!s_) s_ = std::make_unique<state>();
        const cli::knob* k = knobnamed(key);
        if (k == nullptr) {
            std::string keys;
            for (const cli::knob& each : cli::knobs()) keys += (keys.empty() ? "" : ", ") + std::string(each.key);
            throw cli::failure(cli::EXIT_USAGE, "no knob \"" + std::string(key) + "\" (a network has " + keys + ")");
        }
        // Named as the command names it: by its option where it has one.
        const std::string name = k->option != nullptr ? k->option : k->key;
        if (k->flag) {
            if (value != 0 && value != 1) {
                throw cli::failure(cli::EXIT_USAGE, name + " is 0 or 1, not " + cli::fmt("%g", value));
            }
        } else if (const auto broken = cli::breaksrule(value, k->rule)) {
            throw cli::failure(cli::EXIT_USAGE, name + " " + *broken);
        }
        s_->knobs.emplace_back(k, value);
        return *this;
    });
}

network& network::tail(std::string_view time) {
    return library::translated([&]() -> network& {
        if (!s_) s_ = std::make_unique<state>();
        s_->tail = cli::parseduration(time);
        return *this;
    });
}

network& network::dither(bool on) {
    if (!s_) s_ = std::make_unique<state>();
    s_->dither = on;
    return *this;
}

namespace library {

void checkthreads(int threads) {
    if (threads < 1) throw cli::failure(cli::EXIT_USAGE, "a render takes 1 thread or more, not " + std::to_string(threads));
}

cli::request requestof(const network::state& s) {
    cli::request r;
    r.preset = s.preset;
    r.presetdescription = s.description;
    r.net = s.base;
    cli::overpreset(r.net, s.taps, s.knobs);
    // The last ringout given is the one that counts.
    bool noringout = false;
    for (const auto& [given, value] : s.knobs) {
        if (std::string_view(given->key) == "ringout") noringout = value == 0;
        if (std::string_view(given->key) == "monotostereo") r.monotostereogiven = value != 0;
    }
    r.dither = s.dither;
    if (s.tail) {
        if (noringout) {
            throw cli::failure(cli::EXIT_USAGE, "--tail sets the ring-out and --no-ringout stops it: give one");
        }
        r.tail = s.tail;
        r.net.ringout = true;  // as the command's --tail does over a preset
    }
    // The output is memory: a format of any rate and length.
    r.outputtype = "raw";
    return r;
}

namespace {

// 4 MiB of output, about 24 s of stereo at 44.1 kHz: below it one thread
// rendered faster here than the threaded driver on any number (bench/).
constexpr std::size_t LEASTTHREADED = std::size_t{1} << 21;

struct watching {
    memoryhost* host = nullptr;
    const std::function<bool(double)>* progress = nullptr;
    std::exception_ptr thrown;
};

void watch(void* context, const char* text, std::uint32_t flag, std::int32_t left) {
    auto& w = *static_cast<watching*>(context);
    if (w.progress == nullptr || !*w.progress || w.thrown || flag != CLOCK || std::string_view(text) != "Reading") {
        return;
    }
    const std::int32_t total = w.host->total();
    const double done = total > 0 ? 1.0 - static_cast<double>(left) / total : 0.0;
    try {
        if (!(*w.progress)(std::clamp(done, 0.0, 1.0))) w.host->setbits(ABORT);
    } catch (...) {
        // Not through the worker's driver, whose threads must be joined: after it.
        w.thrown = std::current_exception();
        w.host->setbits(ABORT);
    }
}

// The wraps in `out` of the worker's input `in` (`frames` of the plan's
// inchannels, none for the impulse), told in pieces as the command's
// stages tell them: each piece's input before its output.
std::uint64_t wrapsin(const cli::plan& p, const std::int16_t* in, const result& out) {
    cli::wrapcounter wraps(p.channels, p.inchannels, p.inframes);
    std::vector<std::uint16_t> fed(static_cast<std::size_t>(cli::CHUNK * p.inchannels));
    for (std::int64_t at = 0; at < out.frames; at += cli::CHUNK) {
        const std::int64_t now = std::min(cli::CHUNK, out.frames - at);
        const std::int64_t input = in == nullptr ? 0 : std::clamp<std::int64_t>(p.inframes - at, 0, now);
        if (input > 0) {
            cli::tobigendian(in + at * p.inchannels, fed.data(), static_cast<std::size_t>(input * p.inchannels));
            wraps.fed(fed.data(), static_cast<std::size_t>(input));
        }
        wraps.made(out.samples.data() + at * p.channels, static_cast<std::size_t>(now));
    }
    return wraps.wrapped();
}

}  // namespace

outputsource outputstorage = nullptr;

// The plan's job run on `in` (the input's own channels; none for the
// impulse); the output of its totalframes frames, judged, its ring-out cut
// at its last sound as the command's file is.
counted renderplan(const cli::plan& p, const cli::inputfacts* facts, const std::int16_t* in, const options& o) {
    const cli::route rt = cli::chooseroute(p, facts, {});
    const controller::job job = cli::jobfor(p, rt);
    // A mono input to a stereo network goes to the worker as dual mono.
    std::vector<std::int16_t> twice;
    if (in != nullptr && p.sourcechannels != p.inchannels) {
        twice.resize(static_cast<std::size_t>(p.inframes) * 2);
        std::copy(in, in + p.inframes, twice.begin());
        cli::duplicateinplace(twice.data(), static_cast<std::size_t>(p.inframes));
        in = twice.data();
    }
    counted c;
    result& out = c.out;
    out.channels = p.channels;
    out.rate = p.rate;
    out.frames = std::min(p.totalframes, rt.keepframes);
    const std::size_t samples = static_cast<std::size_t>(out.frames) * static_cast<std::size_t>(p.channels);
    if (outputstorage != nullptr) out.samples = outputstorage(samples);
    out.samples.assign(samples, 0);

    memoryjob mj;
    mj.jobfile = job.bytes();
    mj.in = in;
    mj.insamples = in == nullptr ? 0 : static_cast<std::size_t>(p.inframes) * static_cast<std::size_t>(p.inchannels);
    mj.out = out.samples.data();
    mj.outsamples = out.samples.size();
    mj.threads = o.threads;
    mj.leastthreaded = LEASTTHREADED;
    memoryhost host(mj);
    watching w{&host, &o.progress, nullptr};
    const int rc = runworker(host, watch, &w);
    if (w.thrown) std::rethrow_exception(w.thrown);

    const cli::workerend end{rc, host.flags(), host.text(), host.console()};
    // Named as the plan names OUTPUT: the batch's file, or "the output" in memory.
    const cli::judgement j = cli::judge(end, {p.inname, p.output, p.shown, p.wl.bl, p.channels, false});
    if (j.is == cli::judgement::verdict::interrupted) {
        throw cli::failure(cli::EXIT_INTERRUPTED, "interrupted; nothing was written");
    }
    if (j.is == cli::judgement::verdict::failed) throw *j.fault;
    if (host.written() < out.samples.size()) {
        throw cli::failure(cli::EXIT_WORKER, "the worker wrote " + std::to_string(host.written()) + " of " +
                                                 std::to_string(out.samples.size()) + " samples");
    }
    // Only a network whose sums can wrap is watched for wraps.
    if (cli::wrapcheck(job.p, job.taps).wraps) c.wrapped = wrapsin(p, in, out);
    out.outputclipped = static_cast<std::uint64_t>(cli::countfullscale(out.samples.data(), out.samples.size()));
    std::int64_t kept = 0;
    cli::silencetrim trim(p.channels, p.trimfloor);
    trim.pass(out.samples.data(), out.frames, [&](const std::int16_t*, std::int64_t frames) { kept += frames; });
    out.ringout = cli::ringoutkept(p, kept);
    out.frames = kept;
    out.samples.resize(static_cast<std::size_t>(kept) * static_cast<std::size_t>(p.channels));
    return c;
}

namespace {

// The plan's notices, then what the run counted.
std::vector<std::string> noticesof(const cli::plan& p, const counted& c) {
    std::vector<std::string> notices;
    for (const cli::notice& each : p.notices) notices.push_back(each.line());
    for (const cli::notice& each : p.opened) notices.push_back(each.line());
    cli::runcounts counts;
    counts.inputclipped = c.out.inputclipped;
    counts.inputnans = c.inputnans;
    counts.outputwrapped = c.wrapped;
    counts.outputfullscale = c.out.outputclipped;
    counts.outputsamples = c.out.samples.size();
    for (const cli::notice& each : cli::countednotices(p, counts)) notices.push_back(each.line());
    return notices;
}

// A buffer of `frames` frames of `channels` as the command takes a file of
// them: the plan, then the job; `wide` when it came finer than 16 bits.
result renderbuffer(const network& n, const std::int16_t* samples, std::size_t frames, int channels, int rate,
                    const options& o, const std::optional<cli::quantcounts>& wide, const char* format) {
    checkthreads(o.threads);
    const cli::request r = [&] {
        cli::request q = requestof(n.settings());
        q.files = {o.name, "the output"};
        return q;
    }();
    const cli::shape s = cli::shapeof(r, o.name, std::pair(rate, channels));
    if (frames > static_cast<std::size_t>(s.most)) throw cli::failure(cli::EXIT_INPUT, o.name + " is too long: " + s.limit);
    cli::inputfacts f;
    f.rate = rate;
    f.channels = channels;
    f.frames = static_cast<std::int64_t>(frames);
    f.finer = wide.has_value();
    f.dithered = wide.has_value() && r.dither;
    f.format = format;
    f.plain16 = !wide.has_value();
    const cli::plan p = cli::makeplan(r, s, &f);
    if (p.refused) throw *p.refused;
    counted c = renderplan(p, &f, samples, o);
    c.out.inputclipped = wide ? static_cast<std::uint64_t>(wide->clipped) : 0;
    c.inputnans = wide ? static_cast<std::uint64_t>(wide->invalid) : 0;
    c.out.outputwrapped = c.wrapped;
    c.out.notices = noticesof(p, c);
    return std::move(c.out);
}

void checksamples(const void* samples, std::size_t frames, const options& o) {
    if (samples == nullptr && frames > 0) throw cli::failure(cli::EXIT_INPUT, o.name + " has no samples to read");
}

}  // namespace
}  // namespace library

result render(const network& n, const std::int16_t* samples, std::size_t frames, int channels, int rate,
              const options& o) {
    return library::translated([&] {
        library::checksamples(samples, frames, o);
        return library::renderbuffer(n, samples, frames, channels, rate, o, std::nullopt, "");
    });
}

namespace library {
namespace {

// Samples with full scale at +-1.0, reduced as the command reduces a float
// file of that width, then rendered as 16-bit ones.
template <class sample>
result renderwide(const network& n, const sample* samples, std::size_t frames, int channels, int rate,
                  const options& o, const char* format) {
    checksamples(samples, frames, o);
    // The channels are checked before a sample is converted.
    cli::request r = requestof(n.settings());
    const cli::shape s = cli::shapeof(r, o.name, std::pair(rate, channels));
    if (frames > static_cast<std::size_t>(s.most)) throw cli::failure(cli::EXIT_INPUT, o.name + " is too long: " + s.limit);
    std::vector<std::int16_t> reduced(frames * static_cast<std::size_t>(channels));
    cli::quantizer q(channels, r.dither);
    std::vector<double> wide;
    constexpr std::size_t PIECE = 65536;
    for (std::size_t at = 0; at < frames; at += PIECE) {
        const std::size_t now = std::min(PIECE, frames - at);
        const sample* from = samples + at * static_cast<std::size_t>(channels);
        wide.assign(from, from + now * static_cast<std::size_t>(channels));
        q.convert(wide.data(), reduced.data() + at * static_cast<std::size_t>(channels), now);
    }
    return renderbuffer(n, reduced.data(), frames, channels, rate, o, q.counts(), format);
}

}  // namespace
}  // namespace library

result render(const network& n, const float* samples, std::size_t frames, int channels, int rate, const options& o) {
    return library::translated([&] { return library::renderwide(n, samples, frames, channels, rate, o, "32 bit float"); });
}

result render(const network& n, const double* samples, std::size_t frames, int channels, int rate, const options& o) {
    return library::translated([&] { return library::renderwide(n, samples, frames, channels, rate, o, "64 bit float"); });
}

result impulse(const network& n, int rate, std::string_view length, const options& o) {
    return library::translated([&] {
        library::checkthreads(o.threads);
        cli::request r = library::requestof(n.settings());
        if (r.tail) throw cli::failure(cli::EXIT_USAGE, "--tail applies to an INPUT; give --impulse a --length");
        r.impulse = true;
        r.files = {"the output"};
        // Named as the caller gave it: the argument, not the command's option.
        if (const auto broken = cli::breaksrule(rate, cli::RATERULE)) {
            throw cli::failure(cli::EXIT_USAGE, "rate " + *broken);
        }
        r.rate = rate;
        if (!length.empty()) r.length = cli::parseduration(length);
        const cli::shape s = cli::shapeof(r, "the impulse", std::nullopt);
        const cli::plan p = cli::makeplan(r, s, nullptr);
        if (p.refused) throw *p.refused;
        library::counted c = library::renderplan(p, nullptr, nullptr, o);
        c.out.outputwrapped = c.wrapped;
        c.out.notices = library::noticesof(p, c);
        return std::move(c.out);
    });
}

}  // namespace vaultrine
